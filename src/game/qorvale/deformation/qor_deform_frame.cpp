#include "game/qorvale/deformation/qor_deform_frame.h"

#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_simd.h"
#include "game/qorvale/deformation/qor_ripple_anim.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_environment.h"
#include "game/qorvale/environment/qor_spring.h"
#include "containers/fixed_string.h"
#include "json/json.h"
#include "memory/stack_allocator.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

#if defined(ZYR_QOR_DEFORM_SIMD)
#include <immintrin.h>
#endif

namespace NZyrEngine
{
namespace
{
bool Skipped(const SQorEntity* entity)
{
    return entity == nullptr || (entity->flags & (SQorEntity::kFlagBeingReleased | SQorEntity::kFlagDestroying)) != 0;
}

// The collision category bit of bodies every shape pass leaves alone (the same default bit as the environment's
// other collision-type lookups).
u32 ExemptMask(const SQorEnvironment* environment)
{
    static const CSymbol64 kPath = CJson::PathSymbol("collisiontypes|RigidExempt");
    const i64 bit = environment->commonConfig.GetCachedInt(kPath, 31);
    return 1u << (static_cast<u64>(bit) & 31u);
}

// ExemptMask through the bounds' memo: a configuration's cached state cannot change without a new cache generation
// (and no two cached states share one), so the mask read under one generation stands for every pass under it.
// Without a cache (generation 0) it is read every time.
u32 ExemptMaskFor(SQorCollapseBounds& bounds, const SQorEnvironment* environment)
{
    const u64 generation = environment->commonConfig.CacheGeneration();
    if (generation == 0)
        return ExemptMask(environment);
    if (bounds.exemptGeneration != generation)
    {
        bounds.exemptMask = ExemptMask(environment);
        bounds.exemptGeneration = generation;
    }
    return bounds.exemptMask;
}

// The body handle h names, looked up in zone (the live zone of slot zoneSlot) when h lives there: the same record
// PhGetBody finds, without going through the world's zone table again.
CPhBody* ResolveIn(CPhZone* zone, u32 zoneSlot, const SPhItemHandle& h)
{
    if (zone != nullptr && h.index != kPhNoIndex && h.zone == zoneSlot)
        return zone->bodies.Resolve(h);
    return PhGetBody(h);
}

// QorBodyKey.
inline u64 KeyOf(const CPhBody& body)
{
    return (static_cast<u64>(body.self.serial) << 32) | body.self.index;
}

// The rest shape a pass deforms body from and the count of particles it covers (n > 0), or null when the pass leaves
// the body alone: a fixed body, a kinematic one with a radius, one not simulated, or no rest shape or particles. The
// rest shape is the body's collapsed one when bounds hold it, else its descriptor's (*layout set true).
inline const CVector3* RestShapeOf(const SQorCollapseBounds& bounds, const CPhBody& body, const CPhZone* zone,
                                   bool inFrame, u64* n, bool* layout)
{
    if (body.IsFixed() || (body.IsKinematic() && body.IsKinematicWithRadius()) || !body.IsSimulatedIn(zone, inFrame))
        return nullptr;
    u64 restCount = 0;
    const CVector3* rest = bounds.shapes.IsEmpty() ? nullptr : bounds.FindCollapsedByKey(KeyOf(body), &restCount);
    *layout = rest == nullptr;
    if (rest == nullptr)
    {
        const SPhVec3Span restLayout = body.ActiveRestLayout();
        rest = static_cast<const CVector3*>(restLayout.data);
        restCount = restLayout.count;
    }
    const u64 particles = body.GetParticleCount();
    *n = restCount < particles ? restCount : particles;
    return *n != 0 ? rest : nullptr;
}

// Hands a rest shape from RestShapeOf, used where it lies, to rule: a descriptor's rest layout as one.
inline void WriteRestShape(IQorDeformRule& rule, CPhBody& body, const CVector3* rest, u64 n, bool layout)
{
    if (layout)
        rule.WriteBodyFromLayout(body, rest, n);
    else
        rule.WriteBody(body, rest, n);
}

#if defined(ZYR_QOR_DEFORM_SIMD)
// QorSumLanes in the three-operand encoding, which reads unaligned particles straight into its adds (the same
// additions, so the same bits).
__attribute__((target("avx"))) CVector3 SumLanesVex(const CVector3* p, u64 n)
{
    return QorSumLanes(p, n);
}

// QorSumLanes with its six four-float sums held as three eight-float ones, [a0 | b0], [c0 | a1] and [b1 | c1]: each
// float of a group of eight particles goes to the same lane of the same sum as there, in the same order, and the
// last group of four to the first three four-float sums alone; then the same closing additions.
__attribute__((target("avx2"))) CVector3 SumLanesWide(const CVector3* p, u64 n)
{
    __m256 ab0 = _mm256_setzero_ps();
    __m256 ca = _mm256_setzero_ps();
    __m256 bc1 = _mm256_setzero_ps();
    const f32* f = &p->x;
    u64 i = 0;
    for (; i + 8 <= n; i += 8)
    {
        ab0 = _mm256_add_ps(ab0, _mm256_loadu_ps(f + 3 * i));
        ca = _mm256_add_ps(ca, _mm256_loadu_ps(f + 3 * i + 8));
        bc1 = _mm256_add_ps(bc1, _mm256_loadu_ps(f + 3 * i + 16));
    }
    __m128 c0 = _mm256_castps256_ps128(ca);
    if (i + 4 <= n)
    {
        ab0 = _mm256_add_ps(ab0, _mm256_loadu_ps(f + 3 * i));
        c0 = _mm_add_ps(c0, _mm_loadu_ps(f + 3 * i + 8));
        i += 4;
    }
    alignas(16) f32 l[3][4];
    _mm_store_ps(l[0], _mm_add_ps(_mm256_castps256_ps128(ab0), _mm256_extractf128_ps(ca, 1)));
    _mm_store_ps(l[1], _mm_add_ps(_mm256_extractf128_ps(ab0, 1), _mm256_castps256_ps128(bc1)));
    _mm_store_ps(l[2], _mm_add_ps(c0, _mm256_extractf128_ps(bc1, 1)));
    CVector3 sum = {(l[0][0] + l[0][3]) + (l[1][2] + l[2][1]), (l[0][1] + l[1][0]) + (l[1][3] + l[2][2]),
                    (l[0][2] + l[1][1]) + (l[2][0] + l[2][3])};
    for (; i < n; ++i)
        sum = sum + p[i];
    return sum;
}
#endif

// The body's centre (and reference centre) := the mean of its particles, as its UpdateCentre sets them, summed
// four particles at a time.
void UpdateCentreOf(CPhBody& body)
{
#if defined(ZYR_QOR_DEFORM_SIMD)
    const u64 n = body.positions.Count();
    const CVector3* p = body.positions.Data();
    static const bool wide = __builtin_cpu_supports("avx2") != 0;
    const CVector3 sum = QorRunsVexLanes() ? (wide ? SumLanesWide(p, n) : SumLanesVex(p, n)) : QorSumLanes(p, n);
    body.centre = n != 0 ? sum * (1.0f / static_cast<f32>(n)) : CVector3{0.0f, 0.0f, 0.0f};
    body.referenceCentre = body.centre;
#else
    body.UpdateCentre();
#endif
}
} // namespace

CQorDeformScratch::CQorDeformScratch(u64 n)
{
    m_stack = GetThreadStackAllocator();
    if (m_stack != nullptr && n != 0)
    {
        // The unaligned push (the allocator's inline path) starts the block at the top, which is where the aligned
        // push would start it whenever the top is already aligned; only a misaligned top takes the aligned push.
        void* block = m_stack->PushBlock(n * sizeof(CVector3), 0);
        if (block != nullptr && reinterpret_cast<uintptr_t>(block) % alignof(CVector3) != 0)
        {
            m_stack->Free(block);
            block = m_stack->PushBlock(n * sizeof(CVector3), alignof(CVector3));
        }
        m_data = static_cast<CVector3*>(block);
    }
    if (m_data == nullptr)
    {
        m_stack = nullptr;
        if (n != 0 && m_fallback.Reset(n))
            m_data = m_fallback.Data();
    }
}

CQorDeformScratch::~CQorDeformScratch()
{
    if (m_stack != nullptr && m_data != nullptr)
        m_stack->Free(m_data);
}

f32 QorDeformSetting(const CJson& configuration, const char* path, const char* key, i64 i, i64 j)
{
    char full[512];
    if (i < 0)
        FormatString512(full, "%s|%s", path, key);
    else
        FormatString512(full, "%s|%s[%lld][%lld]", path, key, static_cast<long long>(i), static_cast<long long>(j));
    const f32 value = configuration.GetCachedFloat(CJson::PathSymbol(full), 0.0f);
    if (!std::isfinite(value))
        return 0.0f;
    return value < -kQorMaxDeformSetting ? -kQorMaxDeformSetting
                                         : (value > kQorMaxDeformSetting ? kQorMaxDeformSetting : value);
}

CMatrix34 QorBodyRestFrame(const CPhBody& body, const CVector4& q)
{
    // The reference point is read first, so that the matrix is made in registers (no call in between) and written
    // once, in three blocks of four floats: its callers read it so, and a block read of smaller writes would wait
    // for them to reach the cache.
    const CVector3 reference = QorBodyReferencePoint(body);
    CMatrix33 r;
    QuatToMatrix33(&r, q);
    CMatrix34 m;
    for (int i = 0; i < 9; ++i)
        m.m[i] = r.m[i] * body.scale;
    m.m[9] = m.m[10] = m.m[11] = 0.0f;
    const CVector3 d = QorPlacePoint(reference, m);
    m.m[9] = body.centre.x - d.x;
    m.m[10] = body.centre.y - d.y;
    m.m[11] = body.centre.z - d.z;
#if defined(ZYR_QOR_DEFORM_SIMD)
    CMatrix34 out;
    for (int b = 0; b < 3; ++b)
        _mm_storeu_ps(out.m + 4 * b, _mm_setr_ps(m.m[4 * b], m.m[4 * b + 1], m.m[4 * b + 2], m.m[4 * b + 3]));
    return out;
#else
    return m;
#endif
}

CVector3 QorBodyReferencePoint(const CPhBody& body)
{
    return body.ActiveCentreOfMassOffset();
}

const CVector3* QorBodyRestPositions(const CPhBody& body, u64* count)
{
    const SPhVec3Span rest = body.ActiveRestLayout();
    *count = rest.count;
    return static_cast<const CVector3*>(rest.data);
}

CVector3 QorPerpendicular(const CVector3& n)
{
    const f32 ax = std::fabs(n.x);
    const f32 ay = std::fabs(n.y);
    const f32 az = std::fabs(n.z);
    CVector3 u;
    if (ax <= ay && ax <= az)
        u = {0.0f, -n.z, n.y};
    else if (ay <= az)
        u = {-n.z, 0.0f, n.x};
    else
        u = {-n.y, n.x, 0.0f};
    return u * (1.0f / Length(u));
}

u64 QorBodyKey(const CPhBody& body)
{
    return KeyOf(body);
}

f32 QorPerIterationWeight(f32 weight, u64 iterations)
{
    if (weight >= 1.0f)
        return 1.0f;
    if (!(weight > 0.0f))
        return 0.0f;
    const u64 n = iterations != 0 ? iterations : 1;
    return 1.0f - std::pow(1.0f - weight, 1.0f / static_cast<f32>(n));
}

u64 QorZoneIterations(const CPhBody& body) { return QorZoneIterationsIn(body.Zone()); }

u64 QorZoneIterationsIn(const CPhZone* zone)
{
    const u64 n = zone != nullptr ? zone->passCounts[0] : 1;
    return n != 0 ? n : 1;
}

void QorApplyToBody(SQorCollapseBounds& bounds, IQorDeformRule& rule, CPhBody& body, const CMatrix34* placement,
                    const SQorRippleAnim* ripple, const CVector3& reference)
{
    QorApplyToBodyIn(bounds, rule, body, body.Zone(), placement, ripple, reference);
}

void QorApplyToBodyIn(SQorCollapseBounds& bounds, IQorDeformRule& rule, CPhBody& body, const CPhZone* zone,
                      const CMatrix34* placement, const SQorRippleAnim* ripple, const CVector3& reference)
{
    const bool inFrame = zone != nullptr && (zone->zoneFlags & CPhZone::kZoneFlagInFrame) != 0;
    u64 n = 0;
    bool layout = false;
    const CVector3* rest = RestShapeOf(bounds, body, zone, inFrame, &n, &layout);
    if (rest == nullptr)
        return;
    // Without a placement or ripples the rest shape is used where it lies.
    if (placement == nullptr && (ripple == nullptr || ripple->IsEmpty()))
    {
        WriteRestShape(rule, body, rest, n, layout);
        return;
    }
    CQorDeformScratch scratch(n);
    CVector3* placed = scratch.Data();
    if (placed == nullptr)
        return;
    if (placement != nullptr)
        for (u64 i = 0; i < n; ++i)
            placed[i] = QorPlacePoint(rest[i], *placement);
    else
        std::memcpy(placed, rest, n * sizeof(CVector3));
    if (ripple != nullptr)
        ripple->ApplyAroundCentre(reference, placed, n);
    rule.WriteBody(body, placed, n);
}

void QorApplyToEntityBodies(SQorCollapseBounds& bounds, IQorDeformRule& rule, bool recentre, SQorEntity* entity,
                            CPhBody* root, CPhZone* rootZone)
{
    if (entity == nullptr)
    {
        entity = bounds.FindEntity();
        root = nullptr;
    }
    if (root == nullptr)
        rootZone = nullptr;
    if (entity == nullptr || entity->environment == nullptr)
        return;
    if (root == nullptr)
        root = PhGetBody(entity->GetRootBodyHandle());
    if (root == nullptr || root->IsAsleep())
        return;
    SQorEnvironment* environment = entity->environment;
    const u32 exempt = ExemptMaskFor(bounds, environment);
    const auto isExempt = [exempt](const CPhBody* body) { return (body->collisionCategory & exempt) != 0; };
    CVector3 before = root->centre;
    if (recentre)
    {
        UpdateCentreOf(*root);
        before = root->centre;
    }
    // The root's zone, looked up once: the entity's bodies that live in the same zone slot share it.
    CPhZone* zone = rootZone != nullptr ? rootZone : root->Zone();
    const u32 zoneSlot = root->self.zone;
    const auto zoneOf = [zone, zoneSlot](const CPhBody& body) { return body.self.zone == zoneSlot ? zone : body.Zone(); };
    const f32 level = 1.0f - QorClamp(entity->fidelity, 0.0f, 1.0f);
    const u64 iterations = QorZoneIterationsIn(zone);
    // Ripples take the scratch path of QorApplyToBodyIn about the root's reference point; without them each body's
    // rest shape goes to the rule where it lies.
    const SQorRippleAnim* ripple = entity->GetRippleAnim();
    if (ripple != nullptr && ripple->IsEmpty())
        ripple = nullptr;
    const CVector3 reference = ripple != nullptr ? QorBodyReferencePoint(*root) : CVector3{0.0f, 0.0f, 0.0f};
    const bool inFrame = zone != nullptr && (zone->zoneFlags & CPhZone::kZoneFlagInFrame) != 0;
    const auto shape = [&](CPhBody& body)
    {
        if (ripple != nullptr || body.self.zone != zoneSlot)
        {
            QorApplyToBodyIn(bounds, rule, body, zoneOf(body), nullptr, ripple, reference);
            return;
        }
        u64 n = 0;
        bool layout = false;
        const CVector3* rest = RestShapeOf(bounds, body, zone, inFrame, &n, &layout);
        if (rest != nullptr)
            WriteRestShape(rule, body, rest, n, layout);
    };

    // The entity's bodies are resolved once for the pass (and the recentring), one lookup per handle, the handles
    // that resolve in the order of the entity's list (as its iterator gives them); with more bodies than kept the
    // pass walks the list with the iterator.
    constexpr u64 kKept = 16;
    CPhBody* kept[kKept];
    u64 keptCount = 0;
    bool allKept = true;
    if (const CArray<SPhItemHandle>* handles = entity->GetPhysicsLists().bodies)
        for (const SPhItemHandle& h : *handles)
            if (CPhBody* body = ResolveIn(zone, zoneSlot, h); body != nullptr)
            {
                if (keptCount == kKept)
                {
                    allKept = false;
                    break;
                }
                kept[keptCount++] = body;
            }
    const auto forEachBody = [&](auto&& visit)
    {
        if (allKept)
        {
            for (u64 b = 0; b < keptCount; ++b)
                visit(kept[b]);
            return;
        }
        for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
            if (CPhBody* body = it.Body(); body != nullptr)
                visit(body);
    };

    bounds.weight = bounds.rootWeight.Get(entity->shapeMatching, iterations) * level;
    if (!isExempt(root))
        shape(*root);
    bounds.weight = bounds.bodyWeight.Get(entity->shapeMatching2, iterations) * level;
    forEachBody(
        [&](CPhBody* body)
        {
            if (body != root && !isExempt(body))
                shape(*body);
        });

    CVector3 shift = {0.0f, 0.0f, 0.0f};
    if (recentre)
    {
        UpdateCentreOf(*root);
        shift = before - root->centre;
        // Exempt bodies keep their particles: they took no part in the pass, so they are not moved back either.
        forEachBody(
            [&](CPhBody* body)
            {
                if (!isExempt(body))
                    body->Displace(shift, false);
            });
    }

    // Attached children take the same pass in the parent's rest space.
    for (const u64 id : entity->children)
    {
        SQorEntity* child = environment->FindEntity(id);
        if (Skipped(child))
            continue;
        for (SQorBodyIterator it = child->BodiesBegin(); !it.AtEnd(); it.Next())
        {
            CPhBody* body = it.Body();
            if (body == nullptr || isExempt(body))
                continue;
            shape(*body);
            if (recentre)
                body->Displace(shift, false);
        }
    }
}
} // namespace NZyrEngine
