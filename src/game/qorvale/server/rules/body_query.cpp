// Area queries over a zone's body grids and the cone distance.
#include "game/qorvale/server/rules/body_query.h"

#include "numerics/vector.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Geometry behind the area queries. The box query forwards to the zone, while the cone distance
// works in the plane through the axis and the point, where the cone's outline is made of straight
// segments and this clamped point-to-segment distance is enough.
f32 DistanceToSegment(const CVector3& p, const CVector3& a, const CVector3& b)
{
    const CVector3 ab = b - a;
    const f32 length2 = Dot(ab, ab);
    f32 t = length2 > kEps23 ? Dot(p - a, ab) / length2 : 0.0f;
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    const CVector3 d = p - (a + ab * t);
    return std::sqrt(Dot(d, d));
}
} // namespace

bool QorVisitBodiesInBox(CPhZone* zone, const SPhDop18& dop, u32 categories, u32 maskA, u32 maskB,
                         SQorBodyQueryBuffers* buffers, void (*visit)(void* context, CPhBody* body, u16 part),
                         void* context)
{
    // Category bits are passed on untranslated, so the build must fail if the two sets ever
    // differ.
    static_assert(kQorQueryStatic == CPhZone::kQueryStatic && kQorQueryDynamic == CPhZone::kQueryDynamic &&
                  kQorQuerySleeping == CPhZone::kQuerySleeping && kQorQueryKinematic == CPhZone::kQueryKinematic);
    return zone != nullptr && zone->VisitBodiesInBox(dop, categories & kQorQueryAll, maskA, maskB, buffers, visit,
                                                     context);
}

f32 QorConeDistance(const CVector3& origin, CVector3 axis, f32 apexOffset, f32 nearDistance, f32 farDistance,
                    f32 angle, const CVector3& point)
{
    const f32 axisLength = std::sqrt(Dot(axis, axis));
    axis = axisLength > kEps23 ? axis * (1.0f / axisLength) : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3 apex = origin + axis * apexOffset;
    const CVector3 v = point - apex;
    const f32 l = Dot(v, axis);
    const CVector3 p = v - axis * l;
    const f32 pLength = std::sqrt(Dot(p, p));
    const f32 t = std::tan(angle * 0.5f);
    // Distances along the axis are measured from the apex from here on, because the radius there
    // is the distance times t.
    const f32 nearFromApex = nearDistance - apexOffset;
    const f32 farFromApex = farDistance - apexOffset;
    // Within the opening only the cutting planes count. With the apex at the origin, a 90 degree
    // angle and planes at 1 and 5, a point 7 along and 1 aside is 2 away.
    if (pLength < l * t + kEps23)
    {
        if (l < nearFromApex)
            return nearFromApex - l;
        if (l > farFromApex)
            return l - farFromApex;
        return 0.0f;
    }
    const CVector3 side = pLength > kEps23 ? p * (1.0f / pLength) : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3 nearCentre = origin + axis * nearDistance;
    const CVector3 farCentre = origin + axis * farDistance;
    // r1 and r2 are the ends of the slanted edge on the point's side. In the same cone, a point 3
    // along and 5 aside has r1 = (1, 1), r2 = (5, 5) and q = 0.75, so its nearest edge point is
    // (4, 4) and the distance about 1.41.
    const CVector3 r1 = nearCentre + side * (nearFromApex * t);
    const CVector3 r2 = farCentre + side * (farFromApex * t);
    const CVector3 rim = r2 - r1;
    const f32 rim2 = Dot(rim, rim);
    const f32 q = rim2 > kEps23 ? Dot(point - r1, rim) / rim2 : 0.0f;
    // Before the edge's start the near cap is closest, past its end the far cap.
    if (q < 0.0f)
        return DistanceToSegment(point, nearCentre, r1);
    if (q >= 1.0f)
        return DistanceToSegment(point, r2, farCentre);
    return DistanceToSegment(point, r1, r2);
}
} // namespace NZyrEngine
