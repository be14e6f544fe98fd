// The body's prediction step at the start of a zone step and its finalisation at the end.
#include "memory/stack_allocator.h"
#include "physics/particle_geometry.h"
#include "physics/particle_moments.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kRestSnapSpeed = 0.005f;
// The contact getters compare a length, a squared length or a weight sum with this before dividing
// by it, and return a fallback below it.
constexpr f32 kTinyLength = 1.1920929e-7f;
constexpr f32 kTeleportBoundsMargin = 0.001f;
constexpr f32 kKinematicBoundsMargin = 0.02f;

// v as a row vector times M.
CVector3 RowTimes(const CVector3& v, const CMatrix33& M)
{
    CVector3 r = v;
    r.MulMatrix33(M);
    return r;
}

// The zone frame's rotation of the step, with the body's local frame rotation first when it has one.
CMatrix33 FrameRotation(const CPhBody& body, const CPhZone* z)
{
    const CMatrix33 delta = z != nullptr ? z->frameDeltaRotation : CMatrix33{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    if ((body.params.behaviourFlags & CPhBody::kBehaviourLocalFrame) == 0)
        return delta;
    CMatrix33 L;
    QuatToMatrix33(&L, body.localFrame.rotation);
    CMatrix33 M;
    // A row vector meets the left factor first, so L has to stand before delta for the local
    // rotation to act before the zone's.
    CMatrix33::Multiply(&M, L, delta);
    return M;
}
} // namespace

// Splits the velocities into mean, spin and remainder, damps each part by its own factor, then
// moves the body by its drive and, in free motion, by the damped velocities. A kinematic body with
// radius in free motion moves as one rigid pose instead. Afterwards it may compute
// angularCorrection, which FinalizeStep applies, and may recentre the body.
void CPhBody::DampAndPredict()
{
    const CPhZone* z = Zone();
    const u32 zoneBodyFlags = z != nullptr ? z->bodyFlags : 0;
    const bool teleported = (params.stateFlags & kStateTeleported) != 0;
    const bool freeMotion = (params.stateFlags & kStateFluidForces) != 0;
    // A teleported body takes the zone's elapsed time and its whole drive (J = 1) at once; others
    // take one dt and the stepRatio share. Without a zone W is 0, so velocities move nothing.
    const f32 W = z == nullptr ? 0.0f : (teleported ? z->elapsedSeconds : z->dt);
    const f32 J = teleported || z == nullptr ? 1.0f : z->stepRatio;
    const f32 w = GetSimulationWeight();
    // A simulation weight below 1 sets a least damping that even the ignore-damping flag does not
    // lift: at weight 0.25 each factor is at least 0.75.
    const f32 floor = 1.0f - w;
    const bool ignoreDamping = (zoneBodyFlags & CPhZone::kBodyFlagIgnoreDamping) != 0;
    const f32 kL = ignoreDamping ? floor : std::fmax(floor, linearDamping);
    const f32 kA = ignoreDamping ? floor : std::fmax(floor, angularDamping);
    // A collapsing body keeps only its share of the deformation velocity, whatever the zone's damping rules.
    const f32 share = GetCollapseShare();
    // A share of 0.3 makes the factor at least 0.7, and a share of 0 makes it at least 1, so no
    // deformation velocity is kept.
    const f32 kR = std::fmax(ignoreDamping ? floor : std::fmax(floor, deformationDamping), 1.0f - share);
    if (share > 0.0f)
        collapseFlags &= ~kCollapseFull;
    const u64 n = positions.iused < velocities.iused ? positions.iused : velocities.iused;
    const SPhVec3Span x = SPhVec3Span::Packed(positions.Data(), n);
    const SPhVec3Span v = SPhVec3Span::Packed(velocities.Data(), n);
    CVector3 meanV;
    PhWeightedCentroid(&meanV, v, {});
    CVector3 omega;
    // Both fits must read positions and velocities before the loops below change them; the
    // undamped omega is needed again for the angular correction.
    PhFitAngularVelocity(&omega, x, v, {});
    // After a teleport the step-start bounds are rebuilt around the sweepStart points instead of
    // being copied from bounds.
    if (!teleported)
        stepStartBounds = bounds;
    else
        PhBoundsDop(&stepStartBounds, SPhVec3Span::Packed(sweepStart.Data(), sweepStart.iused), kTeleportBoundsMargin,
                    {});
    if (!teleported)
    {
        previousCentre = centre;
        previousReferenceCentre = referenceCentre;
    }
    previousOrientation = orientation;
    previousFrame = frame;
    const f32 stepScale = GetStepScale();
    // The per-particle contact records keep their stamps: a stamp is the iteration word of the last contact made
    // on the particle, and the word only grows, so a stamp of an earlier step lies below the bound of every later
    // iteration (the first iteration of a step evaluates every record anyway). Clearing them would only write
    // (and, in a zone of thousands of bodies, miss) their cache lines; past the word's wrap an old stamp asks for
    // one evaluation more, whose outcome is the same.
    if (IsKinematicWithRadius() && freeMotion)
    {
        for (u64 i = 0; i < n; ++i)
            sweepStart[i] = positions[i];
        const f32 t = stepScale * W;
        kinematicLinearVelocity = meanV * (1.0f - kL);
        kinematicAngularVelocity = omega * (1.0f - kA);
        centre = centre + kinematicLinearVelocity * t + driveOffset * J;
        CVector4 spin;
        QuatFromRotationVector(&spin, kinematicAngularVelocity * t);
        CVector4 turn;
        QuatMultiply(&turn, driveRotation, spin);
        CVector4 q;
        // The product goes to q first because orientation is still an input. Centre and
        // orientation must both be final before ApplyRigidPose is called.
        QuatMultiply(&q, turn, orientation);
        orientation = q;
        ApplyRigidPose(1.0f, false);
    }
    else
    {
        // Bodies in free motion take the drive offset only when the zone's flag asks for it; the
        // others always take it.
        const bool translate = (zoneBodyFlags & CPhZone::kBodyFlagDriveFreeBodies) != 0 || !freeMotion;
        const CVector3 qv = QuatVectorPart(driveRotation);
        for (u64 i = 0; i < n; ++i)
        {
            const CVector3 r = positions[i] - referenceCentre;
            const CVector3 u = velocities[i] - meanV;
            const CVector3 rho = Cross(omega, r);
            // u consists of the rigid spin rho and the deformation u - rho. The bracket equals rho
            // * (1 - kA) + (u - rho) * (1 - kR), so kA = 0.5 with kR = 1 leaves half the spin and
            // no deformation.
            velocities[i] = meanV * (1.0f - kL) + (u - (rho * kA + (u - rho) * kR));
            // A teleported body keeps its old sweepStart, which IntegratePositionsAt later uses as
            // the start of its blend.
            if (!teleported)
                sweepStart[i] = positions[i];
            const CVector3 d = positions[i] - centre;
            // Rotates d by the unit quaternion without building a matrix: d + 2w(q x d) + 2q x (q
            // x d), where t already carries the factor 2.
            const CVector3 t = Cross(qv, d) * 2.0f;
            const CVector3 turned = d + t * driveRotation.w + Cross(qv, t);
            // Takes the J share of the straight line to the turned position: with J = 0.5 the
            // particle ends halfway along the chord, not on the arc.
            positions[i].Add((turned + centre - positions[i]) * J);
            if (translate)
                positions[i].Add(driveOffset * J);
            if (freeMotion)
                positions[i].Add(velocities[i] * (W * stepScale));
        }
    }
    previousDriveOffset = driveOffset;
    // The drive is used up by this step; left in place it would be applied again by the next call.
    driveOffset = {0.0f, 0.0f, 0.0f};
    driveRotation = kQuatIdentity;
    if (!teleported && angularCorrectionGain > 0.0f && z != nullptr)
    {
        // The goals below are built from referenceCentre and orientation, so both are refreshed
        // after the particles have moved.
        UpdateCentre();
        FitOrientation();
        const CMatrix33 M = FrameRotation(*this, z);
        const f32 f = z->elapsedRatio;
        const SPhVec3Span rest = ActiveFittingRest();
        const u64 m = rest.count < n ? rest.count : n;
        // Goal positions and velocities in scratch from the thread's stack allocator.
        CStackBlock block(sizeof(CVector3) * 2 * m);
        CVector3* goal = static_cast<CVector3*>(block.data);
        // Cleared before the scratch test, so that a failed allocation or an empty rest shape
        // leaves no stale correction.
        angularCorrection = {0.0f, 0.0f, 0.0f};
        if (goal != nullptr && m != 0)
        {
            // One block holds both arrays, m goals and then m goal velocities, hence its size of
            // two vectors per particle.
            CVector3* goalVelocity = goal + m;
            for (u64 i = 0; i < m; ++i)
            {
                CVector3 posed;
                QuatRotateVector(&posed, rest.At(i) * scale, orientation);
                // The goal lies the share f of the way from the sweep start to the particle's
                // place in the rigid pose; f = 0.25 goes a quarter of the way.
                goal[i] = sweepStart[i] * (1.0f - f) + (referenceCentre + posed) * f;
                // Mixes old and measured velocity by f and takes out the pending correction, much
                // as FinalizeStep does for free motion.
                const CVector3 u = previousVelocities[i] * (1.0f - f) +
                                   ((goal[i] - sweepStart[i]) * z->elapsedRate - velocityCorrections[i]) * f;
                goalVelocity[i] = RowTimes(u, M);
            }
            CVector3 omegaGoal;
            PhFitAngularVelocity(&omegaGoal, SPhVec3Span::Packed(goal, m), SPhVec3Span::Packed(goalVelocity, m), {});
            // The gap between the spin measured before damping and the spin of the goals, both in
            // the frame turned by M, scaled by the gain.
            angularCorrection = (RowTimes(omega, M) - omegaGoal) * angularCorrectionGain;
            const f32 l = Length(angularCorrection);
            // Caps the length but keeps the axis: a length of 4 with a limit of 2 is scaled by
            // 0.5.
            if (l > maxAngularCorrection)
                angularCorrection = angularCorrection * (maxAngularCorrection / l);
        }
        if ((params.behaviourFlags & kBehaviourRecentre) == 0)
            return;
    }
    // A teleport or a pending request recentres the body unless the no-recentre flag is set; in
    // that case the request bit is not cleared here.
    if ((!teleported && (params.behaviourFlags & kBehaviourRecentre) == 0) ||
        (params.behaviourFlags & kBehaviourNoRecentre) != 0)
        return;
    params.behaviourFlags &= ~kBehaviourRecentre;
    UpdateCentre();
    FitOrientation();
    const SPhVec3Span rest = ActiveFittingRest();
    if (anchorParticle >= 0 && !freeMotion && static_cast<u64>(anchorParticle) < rest.count &&
        static_cast<u64>(anchorParticle) < n)
    {
        // Chooses centre so that centre plus the anchor's turned rest point is exactly the anchor
        // particle's position.
        CVector3 r;
        QuatRotateVector(&r, rest.At(static_cast<u64>(anchorParticle)), orientation);
        centre = positions[static_cast<u64>(anchorParticle)] - r;
    }
    ApplyRigidPose(1.0f, false);
}

// The mode bits select collapseWeight and take priority over the lock, which gives 0; otherwise
// collapseTarget counts. The result is held to 0..1: 1.5 gives 1, and a NaN fails the first test
// and gives 0.
f32 CPhBody::GetCollapseShare() const
{
    f32 share = collapseTarget;
    if ((collapseMode & kCollapseModeBits) != 0)
        share = collapseWeight;
    else if ((collapseFlags & kCollapseLock) != 0)
        share = 0.0f;
    return share > 0.0f ? (share < 1.0f ? share : 1.0f) : 0.0f;
}

// Derives velocities from the step's net movement, takes out corrections and contact velocity,
// refreshes mass properties, orientation and bounds, and last resets the flags and values that
// hold for one step. The order matters, because several of those flags are read on the way.
void CPhBody::FinalizeStep(bool zeroVelocities)
{
    const CPhZone* z = Zone();
    const bool K = IsKinematicWithRadius();
    if (K)
    {
        UpdateRest();
        InterpolateToFraction(z != nullptr ? z->elapsedRatio : 1.0f);
    }
    // Read here and cleared only near the end. Unless the body is being stopped, such a body
    // restarts from previousVelocities instead of its displacement.
    const bool T = !K && (params.stateFlags & kStatePreviousTeleported) != 0;
    params.stateFlags &= ~kStateTeleported;
    const f32 s = GetStepScale();
    lastStepScale = s;
    // With a step scale of zero, a = 0 turns the measured velocity and the corrections into zero
    // instead of dividing by zero.
    const f32 a = s != 0.0f ? 1.0f / s : 0.0f;
    f32 f = z != nullptr ? z->elapsedRatio : 1.0f;
    if (T && z != nullptr && (z->bodyFlags & CPhZone::kBodyFlagFullTeleportCorrection) != 0)
        f = 1.0f;
    const f32 rate = z != nullptr ? z->elapsedRate : 0.0f;
    const CVector3 removal = GetNormalContactVector() * (-contactVelocityRemoval * a);
    const bool freeMotion = (params.stateFlags & kStateFluidForces) != 0;
    const bool stop = zeroVelocities || (params.behaviourFlags & kBehaviourStopAtStepEnd) != 0;
    const u64 n = positions.iused < velocities.iused ? positions.iused : velocities.iused;
    meanVelocityCorrection = {0.0f, 0.0f, 0.0f};
    f32 fastest = 0.0f;
    for (u64 i = 0; i < n; ++i)
    {
        CVector3 v;
        if (stop)
            v = previousVelocities[i] = {0.0f, 0.0f, 0.0f};
        else if (T)
            v = previousVelocities[i];
        else
        {
            // Displacement times the elapsed rate, with the step scale divided out: 0.02 at rate
            // 50 and scale 0.5 gives 0.02 * 50 * 2 = 2.
            v = (positions[i] - sweepStart[i]) * (rate * a) + removal;
            if (freeMotion)
                v = previousVelocities[i] * (1.0f - f) + v * f;
        }
        const CVector3 d = velocityCorrections[i] * (f * a);
        meanVelocityCorrection.Add(d);
        v = v - d;
        velocityCorrections[i] = {0.0f, 0.0f, 0.0f};
        if (Length(v) < kRestSnapSpeed)
            v = {0.0f, 0.0f, 0.0f};
        velocities[i] = v;
        // Taken before the angular correction is added further down, so that correction has no say
        // in the rest test.
        fastest = std::fmax(fastest, Dot(v, v));
    }
    if (n != 0)
        meanVelocityCorrection = meanVelocityCorrection * (1.0f / static_cast<f32>(n));
    params.behaviourFlags &= ~(kBehaviourStopAtStepEnd | kBehaviourOneStep);
    UpdateMassProperties(true, true, true);
    if (!T)
    {
        previousLinearVelocity = linearVelocity;
        UpdateLinearVelocity();
        // The conjugate undoes the zone's orientation. linearVelocity is snapped to zero only
        // later, so the acceleration uses the value before the snap.
        const CVector4 back = QuatConjugate(z != nullptr ? z->frameOrientation : kQuatIdentity);
        QuatRotateVector(&linearAcceleration, (linearVelocity - previousLinearVelocity) * (rate * a), back);
    }
    previousCentre = centre;
    previousReferenceCentre = referenceCentre;
    if (Length(linearVelocity) < kRestSnapSpeed)
        linearVelocity = {0.0f, 0.0f, 0.0f};
    const CMatrix33 M = FrameRotation(*this, z);
    for (u64 i = 0; i < n; ++i)
        velocities[i] = RowTimes(velocities[i], M);
    // angularCorrection was built from spins already turned by M, so it has to be added after the
    // rotation above.
    if (angularCorrectionGain != 0.0f)
        for (u64 i = 0; i < n; ++i)
            velocities[i].Add(Cross(angularCorrection, positions[i] - referenceCentre));
    angularCorrection = {0.0f, 0.0f, 0.0f};
    // fastest is a square, so the limit is squared too: 0.1 compares as 0.01. One particle at or
    // above it resets the timer; otherwise the timer grows by the elapsed microseconds times the
    // step scale, and without a zone it stands still.
    if (fastest >= params.restSpeed * params.restSpeed)
        restTimer = 0;
    else if (z != nullptr)
        restTimer += static_cast<u32>(ScaledTicks(static_cast<f32>(z->elapsedMicroseconds) * s, 0xFFFFFFFFu));
    FitOrientation();
    if (K)
    {
        // K implies a descriptor, so there is no null test. A radius of 0.05 and a contact margin
        // of 0.01 give a total margin of 0.08.
        const SPhKinematicDesc* k = params.kinematicDescriptor;
        PhBoundsDop(&bounds, PositionSpan(), k->particleRadius + k->contactMargin + kKinematicBoundsMargin, {});
    }
    else
    {
        ComputeBounds(&bounds, -1);
    }
    // All three bounds leave the step equal, and they must be set before the zone takes its copy.
    previousBounds = stepStartBounds = bounds;
    if (CPhZone* owner = Zone())
        owner->CopyBodyBounds(*this);
    if ((params.stateFlags & kStateRestShapeUpdate) != 0)
        UpdatePlasticity(false);
    params.stateFlags &= ~kStatePreviousTeleported;
    // FrameRotation above reads this flag and localFrame, so both may be reset only after it has
    // run.
    params.behaviourFlags &= ~kBehaviourLocalFrame;
    stepFactor = kPhInfinity;
    localFrame = CTransform();
}

// Point and vector are summed as passed, while the getters divide by the summed weight. A true
// mean therefore needs them already multiplied by weight: x = 2 at weight 1 and x = 4 at weight 3
// go in as 2 and 12 and give 14 / 4 = 3.5.
void CPhBody::AddContactReport(bool withFixed, const CVector3& point, const CVector3& normal, const CVector3& vector,
                               f32 weight)
{
    SPhContactSums& sums = contactSums[withFixed ? kContactsWithFixed : kContactsWithOthers];
    sums.point.Add(point);
    sums.normal.Add(normal);
    sums.vector.Add(vector);
    sums.weight += weight;
}

// Normalises the summed normals of both groups. Opposite normals cancel, and the result is then
// the zero vector rather than a unit one, so callers must allow for it.
CVector3 CPhBody::GetContactNormal() const
{
    const CVector3 N = contactSums[kContactsWithFixed].normal + contactSums[kContactsWithOthers].normal;
    const f32 l = Length(N);
    return l > kTinyLength ? N * (1.0f / l) : CVector3{0.0f, 0.0f, 0.0f};
}

// Keeps only the part of the mean contact vector that lies along the contact normal; it is zero
// without contact weight or without a normal. The negated test also sends a NaN weight to the zero
// result.
CVector3 CPhBody::GetNormalContactVector() const
{
    const f32 S = contactSums[kContactsWithFixed].weight + contactSums[kContactsWithOthers].weight;
    if (!(S > kTinyLength))
        return {0.0f, 0.0f, 0.0f};
    const CVector3 mean = (contactSums[kContactsWithFixed].vector + contactSums[kContactsWithOthers].vector) * (1.0f / S);
    const CVector3 n = GetContactNormal();
    return n * Dot(n, mean);
}

CVector3 CPhBody::GetMeanContactPoint() const
{
    const f32 S = contactSums[kContactsWithFixed].weight + contactSums[kContactsWithOthers].weight;
    if (!(S > kTinyLength))
        return centre;
    return (contactSums[kContactsWithFixed].point + contactSums[kContactsWithOthers].point) * (1.0f / S);
}

// Gives d of the plane n . x + d = 0 through the mean contact point: point (0, 2, 0) with normal
// (0, 1, 0) gives -2. Without contacts it is 0.
f32 CPhBody::GetContactPlaneOffset() const
{
    const f32 S = contactSums[kContactsWithFixed].weight + contactSums[kContactsWithOthers].weight;
    if (!(S > kTinyLength))
        return 0.0f;
    const CVector3 p = (contactSums[kContactsWithFixed].point + contactSums[kContactsWithOthers].point) * (1.0f / S);
    return -Dot(p, GetMeanContactNormal());
}

// Finds the point nearest to the mean contact point on the line through centre along D. With
// centre at the origin, D = (2, 0, 0) and point (3, 4, 0) the factor is 6 / 4 = 1.5 and the result
// (3, 0, 0).
CVector3 CPhBody::ProjectContactPoint() const
{
    const CVector3 D = contactSums[kContactsWithFixed].vector + contactSums[kContactsWithOthers].vector;
    const f32 d2 = LengthSquared(D);
    if (!(d2 >= kTinyLength))
        return centre;
    const CVector3 p = GetMeanContactPoint();
    return centre + D * (Dot(p - centre, D) / d2);
}
} // namespace NZyrEngine
