// The look-at camera's pull-in: a sphere swept from the pivot to the unpulled eye against the triangles of the
// zone's bodies near the sweep. The zone's two-stage triangle query (bodies by the zone grids, then triangles by
// each body's own cell grids, each triangle once) hands over the candidates; a triangle whose normal points along
// the sweep (the camera would leave it behind) is skipped, the others are swept against exactly.
#include "game/qorvale/client/look_at_camera.h"

#include "containers/error.h"
#include "numerics/geometry.h"
#include "physics/dop18.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/zone_triangle_query.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// A sweep longer than this, or a sphere wider, is no camera's: refused before any cell is walked.
constexpr f32 kLongestSweep = 1.0e5f;

struct SSweep
{
    const CPhZone* zone;
    CVector3 start;
    CVector3 motion;
    f32 radius;
    f32 nearest;
    // The box the sphere sweeps through.
    CVector3 lo;
    CVector3 hi;
};

CVector3 Min3(const CVector3& a, const CVector3& b, const CVector3& c)
{
    return {std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::min({a.z, b.z, c.z})};
}

CVector3 Max3(const CVector3& a, const CVector3& b, const CVector3& c)
{
    return {std::max({a.x, b.x, c.x}), std::max({a.y, b.y, c.y}), std::max({a.z, b.z, c.z})};
}

// The distance from p to the segment start + [0, 1] × motion.
f32 SegmentDistance(const CVector3& start, const CVector3& motion, const CVector3& p)
{
    const f32 length2 = Dot(motion, motion);
    const f32 t = length2 > 0.0f ? std::clamp(Dot(p - start, motion) / length2, 0.0f, 1.0f) : 0.0f;
    return Length(start + motion * t - p);
}

void TestTriangle(void* context, u16 bodyIndex, u16 triangle)
{
    auto* sweep = static_cast<SSweep*>(context);
    const CPhBody* body = sweep->zone->bodies.At(bodyIndex);
    if (body == nullptr || triangle >= body->triangleShapes.Count())
        return;
    const SPhTriangleShape& shape = body->triangleShapes[triangle];
    const CVector3 ref = sweep->zone->referencePoint;
    const CVector3 a = shape.corner[0] + ref;
    const CVector3 b = shape.corner[1] + ref;
    const CVector3 c = shape.corner[2] + ref;
    if (Dot(Cross(b - a, c - a), sweep->motion) < 0.0f)
        return;
    // Cheap rejections before the exact test: the triangle's box against the swept box, then its bounding sphere
    // against the swept capsule.
    const CVector3 tlo = Min3(a, b, c);
    const CVector3 thi = Max3(a, b, c);
    if (thi.x < sweep->lo.x || thi.y < sweep->lo.y || thi.z < sweep->lo.z || tlo.x > sweep->hi.x ||
        tlo.y > sweep->hi.y || tlo.z > sweep->hi.z)
        return;
    const CVector3 centroid = (a + b + c) * (1.0f / 3.0f);
    const f32 reach =
        std::sqrt(std::max({LengthSquared(a - centroid), LengthSquared(b - centroid), LengthSquared(c - centroid)}));
    if (SegmentDistance(sweep->start, sweep->motion, centroid) > sweep->radius + reach)
        return;
    f32 t = 1.0f;
    CVector3 centre;
    CVector3 normal;
    if (SweepSphereVsTriangle(a, b, c, sweep->start, sweep->motion, sweep->radius, &t, &centre, &normal) && t > 0.0f &&
        t < sweep->nearest)
        sweep->nearest = t;
}
} // namespace

f32 SQorLookAtCamera::SweepPullIn(CPhZone* zone, const CVector3& from, const CVector3& to, f32 radius, u32 categoryBits,
                                  u32 excludeMask)
{
    const CVector3 motion = to - from;
    const f32 length = Length(motion);
    if (zone == nullptr || !std::isfinite(length) || !std::isfinite(Length(from)) || !(radius >= 0.0f) ||
        !(radius < kLongestSweep) || !(length < kLongestSweep))
        return 1.0f;
    if (!(length > 0.0f))
        return 1.0f;
    const SPhDop18 volume = SPhDop18::Merge(SPhDop18::FromSphere(from, radius), SPhDop18::FromSphere(to, radius));
    const CVector3 grow = {radius, radius, radius};
    SSweep sweep = {zone,
                    from,
                    motion,
                    radius,
                    1.0f,
                    CVector3{std::fmin(from.x, to.x), std::fmin(from.y, to.y), std::fmin(from.z, to.z)} - grow,
                    CVector3{std::fmax(from.x, to.x), std::fmax(from.y, to.y), std::fmax(from.z, to.z)} + grow};
    u64 handed = 0;
    constexpr u32 kGrids =
        CPhZone::kQueryStatic | CPhZone::kQueryDynamic | CPhZone::kQuerySleeping | CPhZone::kQueryKinematic;
    ErrCode code = PhQueryTriangles(zone, volume, {&TestTriangle, &sweep}, kGrids, categoryBits, excludeMask, &handed);
    if (code != kOk)
    {
        ReleaseError(&code);
        return 1.0f;
    }
    return sweep.nearest;
}
} // namespace NZyrEngine
