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
};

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
    f32 t = 1.0f;
    CVector3 centre;
    CVector3 normal;
    if (SweepSphereVsTriangle(a, b, c, sweep->start, sweep->motion, sweep->radius, &t, &centre, &normal) && t > 0.0f &&
        t < sweep->nearest)
        sweep->nearest = t;
}
} // namespace

f32 SQorLookAtCamera::SweepPullIn(CPhZone* zone, const CVector3& from, const CVector3& to, f32 radius,
                                  u32 categoryBits, u32 excludeMask)
{
    const CVector3 motion = to - from;
    const f32 length = Length(motion);
    if (zone == nullptr || !std::isfinite(length) || !std::isfinite(Length(from)) || !(radius >= 0.0f) ||
        !(radius < kLongestSweep) || !(length < kLongestSweep))
        return 1.0f;
    if (!(length > 0.0f))
        return 1.0f;
    const SPhDop18 volume = SPhDop18::Merge(SPhDop18::FromSphere(from, radius), SPhDop18::FromSphere(to, radius));
    SSweep sweep = {zone, from, motion, radius, 1.0f};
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
