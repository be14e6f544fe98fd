/*
 * Keeps a body's frame (centre, orientation, inertia) in step with its particles and, in the other
 * direction, puts the particles where a given frame wants them. Centroids and a fit against the
 * rest shape lead from particles to frame; ApplyRigidPose leads back. Both share the positions,
 * their sweepStart, and the current and previous frame. The fit measures from referenceCentre, so
 * the centre has to be refreshed before it. The speed limit, the settling test and the shape blend
 * compare positions with sweepStart, so they depend on it still holding the start of the step.
 */
#include "physics/particle_geometry.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include "numerics/shape_match.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f64 kSingularDeterminant = 2.220446049250313e-16;
constexpr f32 kTinyLength = 1.1920929e-7f;
// The speed limit (units per step) of a teleported body and the ceiling of every other.
constexpr f32 kTeleportSpeedLimit = 16.0f;
} // namespace

// Finds where rest-space zero lies in the world. With the centre at (5, 0, 0), an offset of (1, 0,
// 0), scale 2 and no rotation it is (3, 0, 0).
CVector3 CPhBody::GetOrigin() const
{
    const CVector3 o = ActiveCentreOfMassOffset() * scale;
    CVector3 r;
    QuatRotateVector(&r, o, orientation);
    return centre - r;
}

void CPhBody::UpdateCentre()
{
    PhWeightedCentroid(&centre, PositionSpan(), {});
    referenceCentre = centre;
}

void CPhBody::FitOrientation()
{
    const SPhVec3Span rest = ActiveFittingRest();
    // Rest points and particles are paired by index, so the shorter list sets the count. With no
    // pairs the old orientation stays.
    const u64 n = rest.count < positions.iused ? rest.count : positions.iused;
    if (n == 0)
        return;
    CMatrix34 covariance = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
    AccumulateRotationCovariance(&covariance, referenceCentre, SPointArray{positions.Data(), 12, n},
                                 SRestArray{static_cast<const CVector3*>(rest.data), 12});
    QuatFromMatrix34Eigen(&orientation, covariance, &fitState);
}

void CPhBody::UpdateFrame()
{
    // The centre comes first, since the fit subtracts referenceCentre from the particles.
    UpdateCentre();
    FitOrientation();
}

void CPhBody::UpdateMassProperties(bool volumeOn, bool centreOn, bool tensorsOn)
{
    static constexpr CMatrix33 kIdentity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    if (volumeOn)
        UpdateVolume();
    if (centreOn)
        PhWeightedCentroid(&referenceCentre, PositionSpan(), {});
    if (IsKinematicWithoutRadius())
    {
        if (centreOn)
            centre = referenceCentre;
        // Bodies of this kind get unit tensors whatever their particles look like.
        if (tensorsOn)
            inertia = inverseInertia = kIdentity;
        return;
    }
    if (centreOn)
        centre = referenceCentre;
    if (!tensorsOn)
        return;
    if (IsKinematicWithRadius())
    {
        // The proxy inertia belongs to the effect-body code; the orientation is refitted here.
        FitOrientation();
        return;
    }
    CMatrix33d I;
    // The tensor is taken about centre; if centreOn is off, that is the centre already held.
    PhNormalizedInertiaTensor(&I, centre, PositionSpan(), {});
    SetInertiaTensors(I);
}

void CPhBody::SetInertiaTensors(const CMatrix33d& I)
{
    const f64 d = CMatrix33d::Determinant(I);
    CMatrix33d inverse = {{0, 0, 0, 0, 0, 0, 0, 0, 0}};
    // A near-singular tensor, as for particles on one line, gets a zero inverse instead of huge
    // entries. A NaN determinant fails both comparisons and ends the same way.
    if (d > kSingularDeterminant || d < -kSingularDeterminant)
        CMatrix33d::InverseWithDeterminant(I, &inverse, d);
    for (u32 i = 0; i < 9; ++i)
    {
        inertia.m[i] = static_cast<f32>(I.m[i]);
        inverseInertia.m[i] = static_cast<f32>(inverse.m[i]);
    }
}

void CPhBody::UpdateLinearVelocity() { PhWeightedCentroid(&linearVelocity, VelocitySpan(), {}); }

void CPhBody::SetRigidVelocity(const CVector3& omega, const CVector3& pivot, const CVector3& v, f32 keep)
{
    MarkTouched();
    // The mean and angular velocity must be measured before the loop starts to overwrite the
    // velocities.
    CVector3 meanV;
    PhWeightedCentroid(&meanV, VelocitySpan(), {});
    CVector3 meanOmega;
    PhFitAngularVelocity(&meanOmega, PositionSpan(), VelocitySpan(), {});
    linearVelocity = v;
    const u64 n = velocities.iused;
    for (u64 i = 0; i < n; ++i)
    {
        const CVector3& x = positions[i];
        // What remains after removing the present rigid motion is the deformation. keep = 0 drops
        // it for a purely rigid motion, keep = 1 retains it in full under the new one.
        const CVector3 residual = velocities[i] - meanV - Cross(meanOmega, x - referenceCentre);
        velocities[i] = keep * residual + v + Cross(omega, x - pivot);
    }
}

// Sets the frame alone and leaves the particles where they are; MoveToPose moves them too.
void CPhBody::SetFrameState(const CVector3& c, const CVector4& q, bool resetPrevious)
{
    referenceCentre = centre = c;
    orientation = q;
    if (resetPrevious)
    {
        previousCentre = previousReferenceCentre = c;
        previousOrientation = q;
    }
}

void CPhBody::MoveToPose(const CVector3& c, const CVector4& q, f32 weight, bool resetSweep)
{
    referenceCentre = centre = c;
    orientation = q;
    ApplyRigidPose(weight, resetSweep);
}

void CPhBody::ApplyRigidPose(f32 weight, bool resetSweep)
{
    const SPhVec3Span rest = ActiveFittingRest();
    const u64 n = rest.count < positions.iused ? rest.count : positions.iused;
    if (n == 0)
        return;
    CMatrix33 M;
    QuatToMatrix33(&M, orientation);
    for (f32& m : M.m)
        m *= scale;
    CVector3 sum = {0.0f, 0.0f, 0.0f};
    for (u64 i = 0; i < n; ++i)
    {
        CVector3 g = rest.At(i);
        g.MulMatrix33(M);
        // weight is the share of the pose: 0.25 keeps three quarters of the old position. The rest
        // offset g already carries rotation and scale, and its sum is scaled by the same weight
        // for the shift below.
        positions[i] = positions[i] * (1.0f - weight) + (g + centre) * weight;
        sum.Add(g);
    }
    // The posed rest offsets are shifted to average zero, so the centroid lands on centre.
    const CVector3 mean = sum * (weight / static_cast<f32>(n));
    for (u64 i = 0; i < n; ++i)
    {
        positions[i] = positions[i] - mean;
        if (resetSweep)
            sweepStart[i] = positions[i];
    }
    // With full weight the particles sit on the given pose. Otherwise they lie between two shapes,
    // so the frame is measured again, before the previous frame is copied from it.
    if (weight != 1.0f)
    {
        UpdateCentre();
        FitOrientation();
    }
    if (resetSweep)
    {
        previousCentre = centre;
        previousReferenceCentre = centre;
        previousOrientation = orientation;
    }
}

// Puts back positions and both centres; orientation and velocities stay as they are.
void CPhBody::RevertToSweepStart()
{
    centre = previousCentre;
    referenceCentre = previousReferenceCentre;
    for (u64 i = 0; i < positions.iused; ++i)
        positions[i] = sweepStart[i];
}

void CPhBody::StopMotion()
{
    for (u64 i = 0; i < velocities.iused; ++i)
        velocities[i] = {0.0f, 0.0f, 0.0f};
    // The previous velocity is cleared too, so no sudden change is left between the two values.
    linearVelocity = previousLinearVelocity = linearAcceleration = {0.0f, 0.0f, 0.0f};
}

void CPhBody::ResetSweep(bool stop, const CVector3* target)
{
    // The teleported mark makes ClampSpeedAndExtent use the fixed teleport limit and skip the
    // extent limit.
    params.stateFlags |= kStateTouched | kStateTeleported;
    params.behaviourFlags &= ~kBehaviourLocalFrame;
    localFrame = CTransform();
    if (stop)
        StopMotion();
    const bool skin = params.meshDescriptor != nullptr && params.meshDescriptor->HasSkinData();
    if (skin && ((params.stateFlags & kStateSkinDriven) != 0 || IsKinematicWithoutRadius()))
    {
        // A body driven by its skin only notes that a reset is due and returns; target is not used
        // and the sweep stays unchanged.
        params.behaviourFlags |= kBehaviourSkinResetPending;
        return;
    }
    if (target != nullptr)
        previousReferenceCentre = previousCentre = *target;
    else
        previousCentre = previousReferenceCentre;
    // A fixed body's sweep starts are its positions: collapsing them would move the body.
    if (savedSweepStart != nullptr)
        return;
    // The sweep starts collapse to a single point, the previous centre chosen above.
    for (u64 i = 0; i < sweepStart.iused; ++i)
        sweepStart[i] = previousReferenceCentre;
}

void CPhBody::ClampSpeedAndExtent()
{
    const CPhZone* z = Zone();
    const u64 n = positions.iused;
    if (n == 0)
        return;
    const bool teleported = (params.stateFlags & kStateTeleported) != 0;
    if (z == nullptr || (z->zoneFlags & 0x4000) == 0)
    {
        f32 largest = 0.0f;
        for (u64 i = 0; i < n; ++i)
        {
            // Speed is judged by the particle that moved furthest since the sweep start.
            const f32 d = Length(positions[i] - sweepStart[i]);
            largest = d > largest ? d : largest;
        }
        const f32 speed = largest * (z != nullptr ? PhFrameFraction(*z) : 1.0f);
        f32 limit = kTeleportSpeedLimit;
        if (!teleported)
        {
            // The lowest of the ceiling, the body's own limit and the zone's limit applies.
            limit = params.maxSpeed < limit ? params.maxSpeed : limit;
            if (z != nullptr && z->limitA < limit)
                limit = z->limitA;
        }
        if (speed > limit)
        {
            // One factor for all particles keeps the form of the motion: a speed of 4 against a
            // limit of 2 halves each displacement.
            const f32 f = limit / speed;
            for (u64 i = 0; i < n; ++i)
                positions[i] = sweepStart[i] + (positions[i] - sweepStart[i]) * f;
        }
    }
    // The clamp may have moved the particles, and the extent test below measures from this centre.
    PhWeightedCentroid(&referenceCentre, PositionSpan(), {});
    if (teleported)
        return;
    f32 extent = params.maxExtent;
    if (z != nullptr && z->limitB < extent)
        extent = z->limitB;
    const f32 R = extent * scale * ActiveRestExtent();
    CVector3 moved = {0.0f, 0.0f, 0.0f};
    bool any = false;
    for (u64 i = 0; i < n; ++i)
    {
        const CVector3 d = positions[i] - referenceCentre;
        const f32 l = Length(d);
        if (l > R)
        {
            // A particle too far out is pulled back along its own direction onto the sphere of
            // radius R. If one of four is moved by -2 along x, the correction below adds 0.5 to
            // all four.
            const CVector3 onSphere = referenceCentre + d * (R / l);
            moved.Add(onSphere - positions[i]);
            positions[i] = onSphere;
            any = true;
        }
    }
    if (!any)
        return;
    // The moves are spread back over every particle, so the centroid stays where it was.
    const CVector3 shift = moved * (1.0f / static_cast<f32>(n));
    for (u64 i = 0; i < n; ++i)
        positions[i] = positions[i] - shift;
}

u64 CPhBody::ScaledTicks(f32 microseconds, u64 limit)
{
    // The negated test turns NaN and negative values into 0. The limit is compared before the
    // cast, because converting a float that does not fit the integer is undefined; fractions are
    // cut off, so 2.9 gives 2.
    if (!(microseconds > 0.0f))
        return 0;
    return microseconds >= static_cast<f32>(limit) ? limit : static_cast<u64>(microseconds);
}

f32 CPhBody::GetStepScale() const
{
    const CPhZone* z = Zone();
    if (z == nullptr)
        return params.timeScale;
    f32 s = params.timeScale * z->stepScale;
    // Inside a frame the scale follows the actual step: a stepFactor of 0.005 for a requestDt of
    // 0.01 halves it. The tests keep out a division by zero and an unset factor that is not
    // finite.
    if ((z->zoneFlags & CPhZone::kZoneFlagInFrame) != 0 && std::isfinite(stepFactor) && z->requestDt > 0.0f)
        s *= stepFactor / z->requestDt;
    return s;
}

// Settled means that no particle moved further than tolerance and, if a velocity tolerance is set,
// that none strayed from the path its previous velocity predicts. A body without particles is
// settled.
bool CPhBody::IsSettled(f32 tolerance) const
{
    const CPhZone* z = Zone();
    const f32 l = restVelocityTolerance;
    const f32 k = GetStepScale() * (z != nullptr ? z->dt : 0.0f);
    for (u64 i = 0; i < positions.iused; ++i)
    {
        const CVector3 d = positions[i] - sweepStart[i];
        if (Length(d) > tolerance)
            return false;
        if (l > kTinyLength && i < previousVelocities.iused && Length(d - previousVelocities[i] * k) > l)
            return false;
    }
    return true;
}

f32 CPhBody::AngularResponse(f32 t, const CVector3& point, const CVector3& direction, f32 scaleValue,
                             CMatrix33* J) const
{
    const CVector3 c = previousCentre + (centre - previousCentre) * t;
    *J = CMatrix33{{0, 0, 0, 0, 0, 0, 0, 0, 0}};
    // At a shape stiffness of 1 or more, or with a singular tensor, J stays zero and so does the
    // result: the body then shows no angular response.
    if (params.shapeStiffness < 1.0f)
    {
        CMatrix33d I;
        const SPhLerpSpan lerp = {SPhVec3Span::Packed(sweepStart.Data(), sweepStart.iused), PositionSpan(), t};
        PhNormalizedInertiaTensorLerp(&I, c, lerp, {});
        const f64 d = CMatrix33d::Determinant(I);
        if (d > kSingularDeterminant || d < -kSingularDeterminant)
        {
            CMatrix33d inverse;
            CMatrix33d::InverseWithDeterminant(I, &inverse, d);
            for (u32 i = 0; i < 9; ++i)
                J->m[i] = static_cast<f32>(inverse.m[i]);
        }
    }
    // The lever arm runs from the centre at time t to the point, so a direction through the centre
    // gives zero.
    const CVector3 k = Cross(point - c, direction);
    CVector3 Jk = k;
    Jk.MulMatrix33(*J);
    return scaleValue * Dot(k, Jk);
}
} // namespace NZyrEngine

namespace NZyrEngine
{
void CPhBody::RefreshFrame(bool resetPrevious)
{
    UpdateMassProperties(true, true, true);
    if (resetPrevious)
    {
        previousCentre = centre;
        previousReferenceCentre = referenceCentre;
    }
    // The fit follows the mass properties because those refresh referenceCentre.
    FitOrientation();
    InsertIntoGrid();
}

void CPhBody::BlendToTargetShape(f32 exponent)
{
    const CPhZone* z = Zone();
    const SPhMeshDesc* mesh = params.meshDescriptor;
    if (z == nullptr || mesh == nullptr)
        return;
    f32 a = z->stepRatio;
    f32 b = PhFrameFraction(*z);
    const u64 k = z->collisionIteration + 1;
    // At least one pass is assumed, so the divisions below are defined.
    const u64 N = z->passCounts[0] != 0 ? z->passCounts[0] : 1;
    if ((z->zoneFlags & 0x1000) == 0 && (params.behaviourFlags & kBehaviourSubStepScaling) != 0)
    {
        // In pass k = 2 of N = 4, a is halved and b doubled, which leaves their product unchanged.
        a = a * static_cast<f32>(k) / static_cast<f32>(N);
        b = b * static_cast<f32>(N) / static_cast<f32>(k);
    }
    CMatrix44 T;
    CTransform::ToMatrix44(placement, &T);
    const u64 n = positions.iused < mesh->restPositions.count ? positions.iused : mesh->restPositions.count;
    f32 largest = 0.0f;
    auto blend = [&](u64 f, f32 h) {
        // y is the particle's position at the fraction b of its sweep. The target is mixed in
        // there, and a then maps the result back; with h = 0 and a * b = 1 the particle returns to
        // where it was.
        const CVector3 y = sweepStart[f] * (1.0f - b) + positions[f] * b;
        CVector3 t;
        CMatrix44::TransformPoint(&t, mesh->restPositions.data[f], T);
        const CVector3 zPoint = y * (1.0f - h) + t * h;
        positions[f] = sweepStart[f] * (1.0f - a) + zPoint * a;
        const f32 d = LengthSquared(y - positions[f]);
        largest = d > largest ? d : largest;
    };
    for (u32 g = 0; g < mesh->groups.count; ++g)
    {
        const SPhParticleGroup& group = mesh->groups.data[g];
        if ((group.flags & SPhParticleGroup::kFlagTargetBlend) == 0)
            continue;
        for (u32 m = 0; m < group.count; ++m)
        {
            const u64 at = static_cast<u64>(group.first) + m;
            if (at >= mesh->groupIndices.count)
                break;
            const u16 f = mesh->groupIndices.data[at];
            const f32 w = at < mesh->groupWeights.count ? mesh->groupWeights.data[at] : 1.0f;
            // The weight is compounded: 0.5 with an exponent of 2 gives 1 - 0.25 = 0.75. Weights
            // of one or more bypass pow, whose base would turn negative above one.
            if (f < n)
                blend(f, w >= 1.0f ? 1.0f : 1.0f - std::pow(1.0f - w, exponent));
        }
    }
    const u64 period = params.targetBlendPeriod;
    // A period of 0 blends in each pass, otherwise in the last passes only: with N = 10 and a
    // period of 3, iterations 7, 8 and 9. Particles of the groups above are then blended a second
    // time.
    if ((params.behaviourFlags & kBehaviourTargetBlendAll) != 0 && (period == 0 || z->collisionIteration + period >= N))
        for (u64 f = 0; f < n; ++f)
            blend(f, params.targetBlendWeight);
    const f32 root = std::sqrt(largest);
    // The record only rises here, so it keeps the largest correction over several calls.
    maxCorrection = root > maxCorrection ? root : maxCorrection;
}
} // namespace NZyrEngine
