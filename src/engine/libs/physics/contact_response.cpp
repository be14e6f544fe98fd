// Preparation and response of the contact records: inelastic impulses with Coulomb friction in units of
// displacement per step, applied at the contact time and carried to the end of the step.
#include "physics/contact_records.h"

#include "memory/allocator.h"
#include "memory/stack_allocator.h"
#include "physics/particle_moments.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kFlt23 = 1.1920929e-7f;
// How far a resolved contact leaves the features apart along the normal (units).
constexpr f32 kContactPush = 0.0003f;

bool HasState(const CPhBody* body, u32 flag)
{
    return (body->params.stateFlags & flag) != 0;
}

void StampRecord(CPhBody* body, u32 particle, u32 stamp)
{
    if (particle < body->contactRecords.iused)
        body->contactRecords[particle].stamp = stamp;
}

// The effective inverse masses of a record from the raw ones: unit masses with the zone's flag; otherwise a side
// that alone is in particle mode counts its whole particle set.
void EffectiveMasses(const CPhZone& zone, const CPhBody& a, const CPhBody& b, bool particleA, bool particleB,
                     f32 rawA, f32 rawB, f32* wA, f32* wB)
{
    *wA = rawA;
    *wB = rawB;
    if ((zone.bodyFlags & CPhZone::kBodyFlagUnitInverseMass) != 0)
    {
        *wA = rawA != 0.0f ? 1.0f : 0.0f;
        *wB = rawB != 0.0f ? 1.0f : 0.0f;
        return;
    }
    if (particleA && !particleB)
        *wA = rawA * static_cast<f32>(a.GetParticleCount());
    else if (particleB && !particleA)
        *wB = rawB * static_cast<f32>(b.GetParticleCount());
}

// How closely a contact's normal must follow gravity for the final steps to treat the lower side as a support.
constexpr f32 kSupportCosine = 0.7f;

// After the passes of a solve (its relaxation and final steps) a contact whose normal runs along gravity moves only
// the upper side: the lower one carries it as if it were fixed. Corrections then travel up a stack one layer per
// wave and never back down, so a stack of n layers settles within n iterations where shared moves would need far
// more than the solve has; the passes before keep sharing the moves by mass. n points toward A.
void SupportFromBelow(const CPhZone& zone, const CPhBody& a, const CPhBody& b, const CVector3& n, f32* wA, f32* wB)
{
    const bool settling = (zone.zoneFlags & CPhZone::kZoneFlagStageFinal) != 0 ||
                          ((zone.zoneFlags & CPhZone::kZoneFlagStageClosing) != 0 &&
                           zone.currentPassIndex >= zone.currentPassCount);
    if (!settling || *wA == 0.0f || *wB == 0.0f)
        return;
    const CVector3 g = a.bodyGravity + b.bodyGravity;
    const f32 g2 = LengthSquared(g);
    if (!(g2 > 0.0f))
        return;
    const f32 up = -Dot(n, g) / std::sqrt(g2);
    if (up > kSupportCosine)
        *wB = 0.0f;
    else if (up < -kSupportCosine)
        *wA = 0.0f;
}

// The friction-limited tangent of a contact and the tangential speed it removes.
struct STangent
{
    CVector3 t;
    f32 o;
    f32 removable;
    // The normal speed the statistics use (m, or its vertical share on a wall under the character rule).
    f32 m;
};

STangent Friction(const CPhZone& zone, const CPhBody* a, const CPhBody* b, const CVector3& n, const CVector3& vrel)
{
    STangent out;
    const f32 m = Dot(n, vrel);
    out.m = m;
    const CVector3 vt = vrel - n * m;
    out.o = Length(vt);
    if (out.o > kFlt23)
        out.t = vt * (1.0f / out.o);
    else
    {
        out.t = {0.0f, 0.0f, 0.0f};
        out.o = 0.0f;
    }
    f32 V, W;
    if ((zone.bodyFlags & CPhZone::kBodyFlagFrictionless) != 0)
        V = W = 0.0f;
    else if (HasState(a, CPhBody::kStateInfiniteFriction) || HasState(b, CPhBody::kStateInfiniteFriction))
        V = W = HUGE_VALF;
    else if ((b->collisionCategory & a->noFrictionMask) != 0 || (b->noFrictionMask & a->collisionCategory) != 0)
        V = W = 0.0f;
    else
    {
        V = std::fmin(a->staticFriction, b->staticFriction) * -m;
        W = std::fmin(a->dynamicFriction, b->dynamicFriction) * -m;
    }
    out.removable = out.o >= V ? W : out.o;
    // The character rule: a driven character neither slides against its drive nor up a wall.
    const bool aIsCharacter = (a->params.behaviourFlags & CPhBody::kBehaviourCharacter) != 0;
    const bool bIsCharacter = (b->params.behaviourFlags & CPhBody::kBehaviourCharacter) != 0;
    if (!aIsCharacter && !bIsCharacter)
        return out;
    const bool rIsA = aIsCharacter;
    const CPhBody* R = rIsA ? a : b;
    const CPhBody* O = rIsA ? b : a;
    if (!HasState(R, CPhBody::kStateFluidForces) || !(O->IsFixed() || R->params.dominance < O->params.dominance))
        return out;
    if (std::fabs(n.y) > 0.01f)
    {
        const f32 q = Dot(out.t, R->previousDriveOffset);
        if ((rIsA && q < 0.0f) || (!rIsA && q > 0.0f))
            out.removable = out.o;
        return out;
    }
    if ((rIsA && out.t.y > 0.0f) || (!rIsA && out.t.y < 0.0f))
    {
        const f32 ms = n.y * vrel.y;
        const CVector3 u = CVector3{0.0f, vrel.y, 0.0f} - n * ms;
        out.o = Length(u);
        if (out.o > kFlt23)
        {
            out.t = u * (1.0f / out.o);
            out.removable = out.o;
        }
        else
        {
            out.t = {0.0f, 0.0f, 0.0f};
            out.o = out.removable = 0.0f;
        }
        out.m = ms;
    }
    return out;
}

// The sub-step factors of a record: the step ratio and the frame fraction after a teleport (f, e), else 1, 1; the
// sides that respond inherit the teleport mark.
void SubStepFactors(const CPhZone& zone, CPhBody* a, CPhBody* b, bool aResponds, bool bResponds, f32* f, f32* e)
{
    const u32 mark = CPhBody::kStatePreviousTeleported;
    const bool teleported = HasState(a, mark) || HasState(b, mark);
    if (teleported && (zone.bodyFlags & CPhZone::kBodyFlagFullTeleportCorrection) == 0)
    {
        *f = zone.stepRatio;
        *e = PhFrameFraction(zone);
    }
    else
        *f = *e = 1.0f;
    if (teleported)
    {
        if (aResponds)
            a->params.stateFlags |= mark;
        if (bResponds)
            b->params.stateFlags |= mark;
    }
}

// The weight of a contact in the statistics: -S x e' x m, with S the iterations' share of the step rate over the
// zone's time scale.
f32 StatisticsWeight(const CPhZone& zone, f32 remaining, f32 m)
{
    f32 S = (zone.bodyFlags & CPhZone::kBodyFlagPlainSubSteps) != 0
                ? zone.stepRate
                : static_cast<f32>(zone.collisionIterationCount) * zone.stepRate /
                      static_cast<f32>(zone.collisionIteration + 1);
    if (zone.stepScale > 0.0f)
        S /= zone.stepScale;
    return -S * remaining * m;
}

void AddStatistics(SPhContactStatistics* stats, f32 C, const CVector3& point, const CVector3& n,
                   const CVector3& recorded)
{
    stats->point = stats->point + point * C;
    stats->normal = stats->normal + n * C;
    stats->velocity = stats->velocity + recorded * C;
    stats->weight += C;
}

// What both response kernels derive from a prepared record: the particle and full impulses (friction included),
// the sub-step factors, the remaining fraction of the step and the stamp; the statistics' normal speed.
struct SResponse
{
    CVector3 pPart;
    CVector3 pFull;
    f32 f;
    f32 remaining;
    f32 m;
    u32 stamp;
};

SResponse BeginResponse(CPhZone* zone, CPhBody* a, CPhBody* b, const CVector3& n, const CVector3& vrel, f32 kParticle,
                        f32 kFull, f32 wA, f32 wB, f32 time)
{
    SResponse r;
    r.stamp = zone->collisionStepStamp & 0x7FFFFFFFu;
    const STangent tangent = Friction(*zone, a, b, n, vrel);
    f32 d0 = std::fmin(tangent.removable, tangent.o);
    if ((zone->bodyFlags & CPhZone::kBodyFlagNoFrictionRemoval) != 0)
        d0 = 0.0f;
    // An inelastic contact only stops approach: sides that already move apart along the normal keep their motion
    // (no normal impulse and no friction).
    const f32 approach = Dot(n, vrel);
    const CVector3 impulse = approach < 0.0f ? n * approach + tangent.t * d0 : CVector3{0.0f, 0.0f, 0.0f};
    r.pPart = kParticle != 0.0f ? impulse * (1.0f / kParticle) : CVector3{0.0f, 0.0f, 0.0f};
    r.pFull = kFull != 0.0f ? impulse * (1.0f / kFull) : CVector3{0.0f, 0.0f, 0.0f};
    f32 e;
    SubStepFactors(*zone, a, b, wA > 0.0f, wB > 0.0f, &r.f, &e);
    r.remaining = e - time;
    r.m = tangent.m;
    return r;
}

// A side's targets applied: particle mode moves the given particles to (1 - f) sweep start + f target; rigid mode
// moves the whole body by the rigid contact motion and blends the touching particles' targets in by the body's
// rigidity blend.
template <u32 N>
void MoveSide(CPhBody* body, bool particleMode, const u32 (&particles)[N], const CVector3 (&targets)[N],
              const CVector3& point, const CVector3& dv, f32 x, f32 remaining, f32 f, u32 stamp,
              const CMatrix33& invInertia, const CVector3& push)
{
    if (particleMode)
    {
        for (u32 k = 0; k < N; ++k)
        {
            const u32 i = particles[k];
            body->positions[i] = body->sweepStart[i] * (1.0f - f) + targets[k] * f;
            StampRecord(body, i, stamp);
        }
        return;
    }
    const u32 n = body->GetParticleCount();
    const u64 bytes = sizeof(CVector3) * u64(n);
    CStackBlock block(bytes);
    void* buffer = block.data;
    CAllocator* fallback = buffer == nullptr ? body->storageAllocator : nullptr;
    if (fallback != nullptr)
        buffer = fallback->Allocate(bytes);
    if (buffer == nullptr)
        return;
    CVector3* copy = static_cast<CVector3*>(buffer);
    std::memcpy(copy, body->positions.Data(), bytes);
    for (u32 k = 0; k < N; ++k)
        copy[particles[k]] = targets[k];
    body->ApplyRigidContactMotion(point, dv, x, remaining, stamp, invInertia, push);
    const f32 M = body->rigidityBlend;
    for (u32 i = 0; i < n; ++i)
        body->positions[i] = (copy[i] * (1.0f - M) + body->positions[i] * M) * f + body->sweepStart[i] * (1.0f - f);
    CVector3 c;
    PhWeightedCentroid(&c, body->PositionSpan(), {});
    body->centre = body->referenceCentre = c;
    if (fallback != nullptr)
        fallback->Free(buffer);
}
} // namespace

void CPhBody::ApplyRigidContactMotion(const CVector3& point, const CVector3& dv, f32 x, f32 remaining, u32 stamp,
                                      const CMatrix33& invInertia, const CVector3& push)
{
    const CVector3 cx = previousCentre + (centre - previousCentre) * x;
    CVector3 omega = Cross(point - cx, dv);
    omega.MulMatrix33(invInertia);
    omega = omega * (1.0f - params.shapeStiffness);
    const u32 n = GetParticleCount();
    for (u32 i = 0; i < n; ++i)
    {
        const CVector3 step = positions[i] - sweepStart[i];
        const CVector3 q = sweepStart[i] + step * x;
        positions[i] = q + push + (step + dv + Cross(omega, q - cx)) * remaining;
        StampRecord(this, i, stamp);
    }
    centre = cx + (centre - previousCentre + dv) * remaining;
}

f32 SPhParticleTriangleContact::Prepare()
{
    CVector3::Barycentric(projected, corners[0], corners[1], corners[2], &u, &v, &w);
    relativeVelocity = velocityA - (velocityB[0] * u + velocityB[1] * v + velocityB[2] * w);
    EffectiveMasses(*zone, *bodyA, *bodyB, particleModeA != 0, particleModeB != 0, rawInverseMassA, rawInverseMassB,
                    &wA, &wB);
    SupportFromBelow(*zone, *bodyA, *bodyB, normal, &wA, &wB);
    kFull = kParticle = 0.0f;
    if (wA != 0.0f)
    {
        kParticle = kFull = wA;
        if (particleModeA == 0)
            kFull += bodyA->AngularResponse(time, point, normal, wA, &inverseInertiaA);
    }
    if (wB != 0.0f)
    {
        const f32 b2 = (u * u + v * v + w * w) * wB;
        kParticle += b2;
        kFull += particleModeB != 0 ? b2 : wB + bodyB->AngularResponse(time, point, normal, wB, &inverseInertiaB);
    }
    return kFull;
}

void SPhParticleTriangleContact::Resolve()
{
    const CVector3 n = normal;
    const SResponse r = BeginResponse(zone, bodyA, bodyB, n, relativeVelocity, kParticle, kFull, wA, wB, time);
    const CVector3 recorded =
        recordedVelocity[0] - (recordedVelocity[1] * u + recordedVelocity[2] * v + recordedVelocity[3] * w);
    // A particle that moves away from the triangle reports nothing.
    if (r.m <= 0.0f)
        AddStatistics(&statistics, StatisticsWeight(*zone, r.remaining, r.m), point, n, recorded);
    if (wA > 0.0f)
    {
        const CVector3 vA = velocityA - r.pPart * wA;
        const u32 particles[1] = {particleIndex};
        const CVector3 targets[1] = {point + vA * r.remaining + n * kContactPush};
        MoveSide(bodyA, particleModeA != 0, particles, targets, point, -(r.pFull * wA), time, r.remaining, r.f,
                 r.stamp, inverseInertiaA, n * kContactPush);
    }
    if (wB > 0.0f)
    {
        const f32 weights[3] = {u, v, w};
        const u32 particles[3] = {triangleVertices[0], triangleVertices[1], triangleVertices[2]};
        CVector3 targets[3];
        for (u32 k = 0; k < 3; ++k)
            targets[k] = corners[k] + (velocityB[k] + r.pPart * (weights[k] * wB)) * r.remaining - n * kContactPush;
        MoveSide(bodyB, particleModeB != 0, particles, targets, point, r.pFull * wB, time, r.remaining, r.f, r.stamp,
                 inverseInertiaB, -(n * kContactPush));
    }
}

void SPhParticleTriangleContact::Solve()
{
    Prepare();
    Resolve();
    if (time < earliestTime)
    {
        earliestTime = time;
        earliestWeights[0] = u;
        earliestWeights[1] = v;
        earliestWeights[2] = w;
    }
}

void SPhEdgeEdgeContact::Prepare()
{
    UpdateNormal();
    relativeVelocity = GetRelativeDisplacement();
    point = (closestA + closestB) * 0.5f;
    // The normal faces A's side, which the edges' geometry tells; the relative motion only breaks a tie. Facing it
    // against the motion alone would turn it toward B whenever the edges slide along each other or part, and the
    // push that keeps resolved features apart would then drive them into each other.
    if (normal.x == 0.0f && normal.y == 0.0f && normal.z == 0.0f)
    {
        // Parallel edges: across the gap between them, else against the motion.
        const CVector3 gap = closestA - closestB;
        const f32 gapLength = Length(gap);
        const f32 len = Length(relativeVelocity);
        if (gapLength > kFlt23)
            normal = gap * (Dot(gap, ApartDirection()) < 0.0f ? -1.0f / gapLength : 1.0f / gapLength);
        else if (len > kFlt23)
            normal = relativeVelocity * (-1.0f / len);
    }
    else
    {
        const f32 side = Dot(normal, ApartDirection());
        if (side < 0.0f || (side == 0.0f && Dot(normal, relativeVelocity) > 0.0f))
            normal = -normal;
    }
    const bool particleA = (mode & kModeParticleA) != 0;
    const bool particleB = (mode & kModeParticleB) != 0;
    EffectiveMasses(*zone, *bodyA, *bodyB, particleA, particleB, rawInverseMassA, rawInverseMassB, &wA, &wB);
    SupportFromBelow(*zone, *bodyA, *bodyB, normal, &wA, &wB);
    kFull = kParticle = 0.0f;
    if (wA > 0.0f)
    {
        kParticle = (s * s + (1.0f - s) * (1.0f - s)) * wA;
        kFull = particleA ? kParticle : wA + bodyA->AngularResponse(time, point, normal, wA, &inverseInertiaA);
    }
    if (wB > 0.0f)
    {
        const f32 b2 = (t * t + (1.0f - t) * (1.0f - t)) * wB;
        kParticle += b2;
        kFull += particleB ? b2 : wB + bodyB->AngularResponse(time, point, normal, wB, &inverseInertiaB);
    }
}

void SPhEdgeEdgeContact::Resolve()
{
    const CVector3 n = normal;
    const SResponse r = BeginResponse(zone, bodyA, bodyB, n, relativeVelocity, kParticle, kFull, wA, wB, time);
    const CVector3 recorded = (recordedVelocity[0] * (1.0f - s) + recordedVelocity[1] * s) -
                              (recordedVelocity[2] * (1.0f - t) + recordedVelocity[3] * t);
    AddStatistics(&statistics, StatisticsWeight(*zone, r.remaining, r.m), point, n, recorded);
    if (wA > 0.0f)
    {
        const f32 weights[2] = {1.0f - s, s};
        const u32 particles[2] = {edgeA->particle[0], edgeA->particle[1]};
        CVector3 targets[2];
        for (u32 k = 0; k < 2; ++k)
            targets[k] = endsA[k] + (velocityA[k] - r.pPart * (weights[k] * wA)) * r.remaining + n * kContactPush;
        MoveSide(bodyA, (mode & kModeParticleA) != 0, particles, targets, point, -(r.pFull * wA), time, r.remaining,
                 r.f, r.stamp, inverseInertiaA, n * kContactPush);
    }
    if (wB > 0.0f)
    {
        const f32 weights[2] = {1.0f - t, t};
        const u32 particles[2] = {edgeB->particle[0], edgeB->particle[1]};
        CVector3 targets[2];
        for (u32 k = 0; k < 2; ++k)
            targets[k] = endsB[k] + (velocityB[k] + r.pPart * (weights[k] * wB)) * r.remaining - n * kContactPush;
        MoveSide(bodyB, (mode & kModeParticleB) != 0, particles, targets, point, r.pFull * wB, time, r.remaining,
                 r.f, r.stamp, inverseInertiaB, -(n * kContactPush));
    }
}

void SPhEdgeEdgeContact::Solve()
{
    Prepare();
    Resolve();
    if (time < earliestTime)
    {
        earliestTime = time;
        earliestS = s;
        earliestT = t;
    }
}
} // namespace NZyrEngine
