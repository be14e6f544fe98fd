// Times of impact of the contact records.
#include "physics/contact_records.h"

#include "numerics/geometry.h"
#include "physics/contact_moving_points.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/sweep_reject.h"
#include "physics/sweep_tests.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Whether early holds at one of the coplanarity times roots[from..2] below limit, tried earliest first (a sweep
// that finds none is left with its test at limit itself).
template <class TEarly> bool EarlyCoplanarTime(const f64 (&roots)[3], u32 from, f32 limit, TEarly&& early)
{
    for (u32 i = from; i < 3; ++i)
    {
        // The break relies on ascending roots. The negated comparison also stops at a NaN, and a
        // root equal to limit is left to the caller's own test there.
        if (!(roots[i] < limit))
            break;
        if (early(roots[i]))
            return true;
    }
    return false;
}

// Whole-step displacement, which the response uses as a velocity with the step as its time unit.
// It does not depend on the contact time.
CVector3 Displacement(const SPhMovingPoint& p)
{
    return {static_cast<f32>(f64(p.end.x) - p.start.x), static_cast<f32>(f64(p.end.y) - p.start.y),
            static_cast<f32>(f64(p.end.z) - p.start.z)};
}

// SPhParticleTriangleContact::StoreTouch, inlined into the record's own tests.
[[gnu::always_inline]] inline void StoreTouchOf(SPhParticleTriangleContact* record, const SPhMovingPoint (&m)[4],
                                                f64 x, const SPhPointOnTriangle& touch, u32 modes)
{
    record->time = static_cast<f32>(x);
    record->velocityA = Displacement(m[0]);
    for (u32 k = 0; k < 3; ++k)
    {
        record->velocityB[k] = Displacement(m[k + 1]);
        record->corners[k] = touch.corners[k];
    }
    record->point = touch.point;
    record->planeOffset = touch.offset;
    // The mode lookup is put off until a touch is stored, so misses never pay for it. kAskModes
    // has every bit set, so it must be replaced before the bits are read below.
    if (modes == SPhParticleTriangleContact::kAskModes)
        modes = (PhIsParticleMode(*record->zone, *record->bodyA) ? 1u : 0u) |
                (PhIsParticleMode(*record->zone, *record->bodyB) ? 2u : 0u);
    record->particleModeA = modes & 1u;
    record->particleModeB = (modes >> 1) & 1u;
    record->projected = touch.projected;
    // Side reads only startDistance, so the normal keeps facing the side the particle started on
    // even when it has crossed the plane by time x.
    record->normal = touch.normal * record->Side();
}
} // namespace

bool PhIsParticleMode(const CPhZone& zone, const CPhBody& body)
{
    if ((zone.bodyFlags & CPhZone::kBodyFlagAllParticleMode) != 0)
        return true;
    // Zero and NaN both fail the two comparisons, so either one selects particle mode.
    if (!(body.rigidityBlend < 0.0f || body.rigidityBlend > 0.0f))
        return true;
    // A period of 0 turns this rule off. With a period of 3, the body is in particle mode from
    // collisionIteration 3 onward.
    return body.particleModePeriod != 0 && zone.collisionIteration >= body.particleModePeriod;
}

f32 PhContactTimeLimit(const CPhZone& zone, const CPhBody& a, const CPhBody& b)
{
    const u32 teleported = CPhBody::kStatePreviousTeleported;
    // One marked body is enough. SubStepFactors uses the same condition to end the response at
    // this fraction, so a contact found within the limit leaves a remaining time that is not
    // negative. It also passes the mark to the sides that respond, which shortens later searches
    // on them.
    if (((a.params.stateFlags | b.params.stateFlags) & teleported) != 0 &&
        (zone.bodyFlags & CPhZone::kBodyFlagFullTeleportCorrection) == 0)
        return PhFrameFraction(zone);
    return 1.0f;
}

f32 SPhParticleTriangleContact::FindTimeOfImpact()
{
    const bool hit = (flags & kFlagFixedTriangle) != 0 ? SweepFixedTriangle() : SweepMovingTriangle();
    // A miss can still leave the state of a rejected, separating touch in the record, so callers
    // must go by the returned value and not by the time field.
    if (!hit)
        return HUGE_VALF;
    flags |= kFlagImpact;
    return time;
}

f32 SPhParticleTriangleContact::FindMovingTimeOfImpactPastReject(const SPhMovingPoint (&m)[4], f32 limit, u32 modes)
{
    if (!SweepMovingPastReject(m, limit, modes))
        return HUGE_VALF;
    flags |= kFlagImpact;
    return time;
}

bool SPhParticleTriangleContact::SweepMovingTriangle()
{
    SPhMovingPoint m[4];
    GetMovingPoints(m);
    // A particle that stays clear of the triangle over the whole step fails every test below (and a failed test
    // stores nothing): the coplanarity times are not needed. The fixed-plane sweep is cheaper than this reject.
    if (PhPointTriangleApart(m[0], m[1], m[2], m[3]))
        return false;
    return SweepMovingPastReject(m);
}

bool SPhParticleTriangleContact::SweepMovingPastReject(const SPhMovingPoint (&m)[4], f32 limit, u32 modes)
{
    // Any negative limit asks for the computed one; 0 is a real limit. Both coplanar times and the
    // end test must use the same value.
    if (limit < 0.0f)
        limit = PhContactTimeLimit(*zone, *bodyA, *bodyB);
    f64 roots[3];
    PhCoplanarityRoots(m[0], m[1], m[2], m[3], roots);
    // The end test runs only when no coplanar time was accepted, and it does not ask Separates: a
    // particle still within tolerance there is an impact even while leaving.
    return SweepCoplanarTimes(m, roots, 0, limit, modes) || TestMovingAtTime(m, limit, modes);
}

bool SPhParticleTriangleContact::SweepCoplanarTimes(const SPhMovingPoint (&m)[4], const f64 (&roots)[3], u32 from,
                                                    f32 limit, u32 modes)
{
    return EarlyCoplanarTime(roots, from, limit,
                             [&](f64 x) { return TestMovingAtTime(m, x, modes) && !Separates(); });
}

f32 SPhParticleTriangleContact::FindFixedTimeOfImpact(f32 limit, u32 modes)
{
    if (!SweepFixedTriangle(limit, modes))
        return HUGE_VALF;
    flags |= kFlagImpact;
    return time;
}

bool SPhParticleTriangleContact::SweepFixedTriangle(f32 limit, u32 modes)
{
    if (limit < 0.0f)
        limit = PhContactTimeLimit(*zone, *bodyA, *bodyB);
    // The particle and corners are gathered once for both tests: a test stores only into the record.
    SPhMovingPoint m[4];
    GetMovingPoints(m);
    // The triangle does not move in the step, so its end positions serve for the whole sweep.
    const CVector3& v0 = m[1].end;
    const CVector3& v1 = m[2].end;
    const CVector3& v2 = m[3].end;
    CVector3 n = Cross(v1 - v0, v2 - v0);
    const f32 len = Length(n);
    // A degenerate triangle has no plane: only the end test, which refuses it.
    if (len > 0.0f)
    {
        n = n * (1.0f / len);
        const f32 d = Dot(n, v0);
        const f64 c = startDistance;
        // The signed distance runs linearly from c at time 0 to c - e at time 1, so it reaches
        // zero at c / e. From 2 to -2, e is 4 and tau 0.5; from 1 to 3, e is -2 and tau -0.5,
        // which is refused below. When e is almost zero the particle moves parallel to the plane,
        // and tau falls back to 1.
        const f64 e = c - (f64(Dot(n, m[0].end)) - d);
        const f64 tau = std::fabs(e) > kEps52 ? c / e : 1.0;
        if (tau >= 0.0 && tau < limit && TestMovingAtTime(m, tau, modes) && !Separates())
            return true;
    }
    return TestMovingAtTime(m, limit, modes);
}

bool SPhParticleTriangleContact::TestAtTime(f64 x)
{
    SPhMovingPoint m[4];
    GetMovingPoints(m);
    return TestMovingAtTime(m, x);
}

bool SPhParticleTriangleContact::TestMovingAtTime(const SPhMovingPoint (&m)[4], f64 x, u32 modes)
{
    // Most tests of a pile miss: the state is worked out in locals and stored only on a hit, so a miss reads the
    // particles and leaves the record's far fields untouched.
    SPhPointOnTriangle touch;
    if (!PhPointOnTriangleAtTime(m, x, &touch))
        return false;
    StoreTouchOf(this, m, x, touch, modes);
    return true;
}

void SPhParticleTriangleContact::StoreTouch(const SPhMovingPoint (&m)[4], f64 x, const SPhPointOnTriangle& touch,
                                            u32 modes)
{
    StoreTouchOf(this, m, x, touch, modes);
}

f32 SPhParticleTriangleContact::Side() const
{
    // A start half a tolerance behind the plane still counts as the front, while one a full
    // tolerance behind gives -1. A degenerate triangle, with distance 0, gives the front.
    return startDistance <= -kPhContactTolerance ? -1.0f : 1.0f;
}

bool SPhParticleTriangleContact::Separates() const
{
    f32 a, b, c;
    // The weights are worked out here because u, v and w are not filled until Prepare, which runs
    // after the search.
    CVector3::Barycentric(projected, corners[0], corners[1], corners[2], &a, &b, &c);
    const CVector3 relative = velocityA - (velocityB[0] * a + velocityB[1] * b + velocityB[2] * c);
    // The comparison is strict, so a particle sliding along the triangle, with a product of 0,
    // does not count as separating.
    return Dot(normal, relative) > 0.0f;
}

f32 SPhEdgeEdgeContact::FindTimeOfImpact()
{
    if (!Sweep())
        return HUGE_VALF;
    mode |= kModeImpact;
    return time;
}

bool SPhEdgeEdgeContact::Sweep()
{
    const f32 limit = PhContactTimeLimit(*zone, *bodyA, *bodyB);
    f64 roots[3];
    PhCoplanarityRoots(PhMovingPoint(*bodyA, edgeA->particle[0]), PhMovingPoint(*bodyA, edgeA->particle[1]),
                       PhMovingPoint(*bodyB, edgeB->particle[0]), PhMovingPoint(*bodyB, edgeB->particle[1]), roots);
    // Unlike the particle sweep, the first coplanar time at which the edges touch is taken even if
    // they are parting; Prepare settles the normal's direction later.
    return EarlyCoplanarTime(roots, 0, limit, [this](f64 x) { return TestAtTime(x); }) || TestAtTime(limit);
}

bool SPhEdgeEdgeContact::TestAtTime(f64 x)
{
    const SPhMovingPoint a[2] = {PhMovingPoint(*bodyA, edgeA->particle[0]), PhMovingPoint(*bodyA, edgeA->particle[1])};
    const SPhMovingPoint b[2] = {PhMovingPoint(*bodyB, edgeB->particle[0]), PhMovingPoint(*bodyB, edgeB->particle[1])};
    // The state is written before the distance is known, so a miss overwrites it too. After a
    // successful sweep it belongs to the accepted time, because no test follows a hit.
    time = static_cast<f32>(x);
    for (u32 k = 0; k < 2; ++k)
    {
        velocityA[k] = Displacement(a[k]);
        velocityB[k] = Displacement(b[k]);
        endsA[k] = PhPointAtTime(a[k], x);
        endsB[k] = PhPointAtTime(b[k], x);
    }
    // Only the two particle bits are renewed; kModeImpact is kept.
    mode &= ~(kModeParticleA | kModeParticleB);
    mode |= (PhIsParticleMode(*zone, *bodyA) ? kModeParticleA : 0u) | (PhIsParticleMode(*zone, *bodyB) ? kModeParticleB : 0u);
    PhClosestPointsOfSegments(endsA[0], endsA[1], endsB[0], endsB[1], &closestA, &closestB, &s, &t);
    return Length(closestA - closestB) < kPhContactTolerance;
}

void SPhEdgeEdgeContact::UpdateNormal()
{
    const CVector3 n = Cross(endsA[1] - endsA[0], endsB[1] - endsB[0]);
    const f32 len = Length(n);
    // The length is the product of both edge lengths and the sine of their angle, so very short
    // edges also count as parallel: two of length 0.001 at right angles give 1e-6. Prepare
    // replaces the zero normal with a direction from the gap or the motion.
    normal = len > 1e-5f ? n * (1.0f / len) : CVector3{0.0f, 0.0f, 0.0f};
}

CVector3 SPhEdgeEdgeContact::ApartDirection() const
{
    // A record built without its edges has only the contact-time state.
    if (edgeA == nullptr || edgeB == nullptr)
        return closestA - closestB;
    // Sweep starts are used because resolving a contact changes positions but not sweepStart, so
    // earlier pushes in the step do not alter this gap.
    CVector3 onA, onB;
    f32 sa, tb;
    PhClosestPointsOfSegments(bodyA->sweepStart[edgeA->particle[0]], bodyA->sweepStart[edgeA->particle[1]],
                              bodyB->sweepStart[edgeB->particle[0]], bodyB->sweepStart[edgeB->particle[1]], &onA, &onB,
                              &sa, &tb);
    const CVector3 gap = onA - onB;
    // Below the tolerance the gap is too short to give a reliable side, so the offset between the
    // centres decides.
    return Length(gap) >= kPhContactTolerance ? gap : bodyA->centre - bodyB->centre;
}

CVector3 SPhEdgeEdgeContact::GetRelativeDisplacement() const
{
    // s and t must come from the last TestAtTime. They weight the second end: s = 0.25 takes 0.75
    // of A's first end and 0.25 of its second, the same split Resolve uses for the impulse.
    return (velocityA[0] * (1.0f - s) + velocityA[1] * s) - (velocityB[0] * (1.0f - t) + velocityB[1] * t);
}
} // namespace NZyrEngine
