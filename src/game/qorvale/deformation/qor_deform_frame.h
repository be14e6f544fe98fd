// The skeleton every deformation component's shape pass follows: the blend weights, the bodies that are exempt,
// the rest shape a body is deformed from (its collapsed shape when the entity's collapse bounds hold one, else its
// descriptor's rest positions), the placement of attached children and the re-centring of the entity. A component
// supplies only its per-particle rule (IQorDeformRule); the rest shape it sees is already placed.
//
// Scratch arrays come from the worker's stack allocator (the heap when the thread has none), so a shape pass
// allocates nothing that outlives it. Everything here touches only the one entity it is given, which is what lets
// the custom-shape job run entities on many workers at once.
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
struct SQorEntity;
struct CPhBody;
class CPhZone;
struct SQorCollapseBounds;
struct SQorRippleAnim;
class CStackAllocator;
class CJson;

// n vectors of scratch from the thread's stack allocator (heap fallback), released on scope exit.
class CQorDeformScratch
{
public:
    explicit CQorDeformScratch(u64 n);
    ~CQorDeformScratch();
    CQorDeformScratch(const CQorDeformScratch&) = delete;
    CQorDeformScratch& operator=(const CQorDeformScratch&) = delete;
    CVector3* Data() { return m_data; }

private:
    CStackAllocator* m_stack = nullptr;
    CVector3* m_data = nullptr;
    CArray<CVector3> m_fallback{32};
};

// Largest magnitude a deformation setting may take.
constexpr f32 kQorMaxDeformSetting = 1e6f;
// The real at "<path>|<key>" of configuration (or "<path>|<key>[i][j]" when i is given), 0 when missing or not
// finite, clamped to +-kQorMaxDeformSetting: settings come from players' form text.
f32 QorDeformSetting(const CJson& configuration, const char* path, const char* key, i64 i = -1, i64 j = 0);

// Point p as a row vector through m (p . linear + translation).
inline CVector3 QorPlacePoint(const CVector3& p, const CMatrix34& m)
{
    const f32* a = m.m;
    return {p.x * a[0] + p.y * a[3] + p.z * a[6] + a[9], p.x * a[1] + p.y * a[4] + p.z * a[7] + a[10],
            p.x * a[2] + p.y * a[5] + p.z * a[8] + a[11]};
}
// Row i of m.
inline CVector3 QorMatrixRow(const CMatrix33& m, int i)
{
    return {m.m[i * 3], m.m[i * 3 + 1], m.m[i * 3 + 2]};
}
// v as a row vector through m.
inline CVector3 QorRowTimes(const CVector3& v, const CMatrix33& m)
{
    return {v.x * m.m[0] + v.y * m.m[3] + v.z * m.m[6], v.x * m.m[1] + v.y * m.m[4] + v.z * m.m[7],
            v.x * m.m[2] + v.y * m.m[5] + v.z * m.m[8]};
}
// The frame that puts a body's rest space in the world: rotation q times the body's uniform scale, translated so
// that the rest-space reference point (the centre-of-mass offset) lands on the body's centre.
CMatrix34 QorBodyRestFrame(const CPhBody& body, const CVector4& q);
// The rest-space point that sits at a body's centre.
CVector3 QorBodyReferencePoint(const CPhBody& body);
// The body's rest positions as its active descriptor stores them, and their count (0 without a descriptor).
const CVector3* QorBodyRestPositions(const CPhBody& body, u64* count);
// A unit vector perpendicular to unit n: its smallest component zeroed (ties x before y before z), the other two
// swapped with the first negated, normalised.
CVector3 QorPerpendicular(const CVector3& n);
// A body's key in collapsed-shape lookups: serial in the upper 32 bits, pool index in the lower.
u64 QorBodyKey(const CPhBody& body);
// The weight to apply each of `iterations` times so that they compound to weight: 1 at or above 1, else
// 1 - (1 - weight)^(1 / iterations); weights below 0 or NaN give 0.
f32 QorPerIterationWeight(f32 weight, u64 iterations);
// The iterations per step of the zone the body lives in (at least 1).
u64 QorZoneIterations(const CPhBody& body);
// QorZoneIterations for a zone already looked up (null: 1).
u64 QorZoneIterationsIn(const CPhZone* zone);

// QorPerIterationWeight of the last inputs, kept: a shape pass runs every iteration with the same weight and count.
struct SQorWeightMemo
{
    f32 Get(f32 weight, u64 iterations)
    {
        if (weight != m_weight || iterations != m_iterations)
        {
            m_weight = weight;
            m_iterations = iterations;
            m_value = QorPerIterationWeight(weight, iterations);
        }
        return m_value;
    }

private:
    f32 m_weight = 0.0f;
    u64 m_iterations = 1;
    f32 m_value = 0.0f;
};

// A component's per-particle rule: writes the body's particle positions from n rest positions already placed.
class IQorDeformRule
{
public:
    virtual void WriteBody(CPhBody& body, const CVector3* rest, u64 n) = 0;
    // WriteBody for rest that is the body's rest layout as its descriptor holds it (shared by the bodies made from
    // one asset, and holding still through a shape pass), not a collapsed shape or a scratch copy.
    virtual void WriteBodyFromLayout(CPhBody& body, const CVector3* rest, u64 n) { WriteBody(body, rest, n); }

protected:
    ~IQorDeformRule() = default;
};

// The shared pass over an entity's bodies (root with the root weight, then the others with the body weight, then
// attached children) for rule, with bounds as the rest-shape provider. With recentre the entity's bodies (exempt
// ones excepted) are moved back so that the root centre stays where it was before the pass. A caller that has
// already found the entity and its root body passes them, and may pass the root's zone (null: looked up).
void QorApplyToEntityBodies(SQorCollapseBounds& bounds, IQorDeformRule& rule, bool recentre,
                            SQorEntity* entity = nullptr, CPhBody* root = nullptr, CPhZone* rootZone = nullptr);
// One body: skipped when fixed, kinematic with a radius or not simulated; the rest shape (collapsed when bounds
// hold one) through placement (when given), rippled about reference (with ripple), then rule.
void QorApplyToBody(SQorCollapseBounds& bounds, IQorDeformRule& rule, CPhBody& body, const CMatrix34* placement,
                    const SQorRippleAnim* ripple, const CVector3& reference);
// QorApplyToBody for a caller that has already looked up the body's zone (body.Zone()).
void QorApplyToBodyIn(SQorCollapseBounds& bounds, IQorDeformRule& rule, CPhBody& body, const CPhZone* zone,
                      const CMatrix34* placement, const SQorRippleAnim* ripple, const CVector3& reference);
} // namespace NZyrEngine
