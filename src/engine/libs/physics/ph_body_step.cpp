// The body motion interface of game code (teleport, displace, velocity changes) and the body's frame start and
// rest detection in the zone step.
#include "numerics/transform.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/pressure_constraints.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace NZyrEngine
{
namespace
{
// Also compared with squared lengths: the velocity changes below test Dot(d, d), so they drop a
// change shorter than about 3.45e-4, the square root of this value.
constexpr f32 kTinyLength = 1.1920929e-7f;
constexpr f32 kChangedValue = 4.7683716e-07f;
// The speed limit of a frame's start is kSpeedLimitScale / dt (units per second): the body's mean velocity is
// held to it, and a particle's travel over the step (|v| dt) too, so that a particle alone may reach
// kSpeedLimitScale / dt^2.
constexpr f32 kSpeedLimitScale = 16.0f;

// An exact test: even the smallest non-zero offset still moves a body.
bool IsZero(const CVector3& v)
{
    return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f;
}

bool IsFinite(const CVector3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// v scaled down to length limit when longer.
CVector3 ClampLength(const CVector3& v, f32 limit)
{
    // The division is reached only when l exceeds limit, so a zero vector is returned as it is,
    // and an infinite limit leaves finite vectors unscaled. (30, 40, 0) with limit 10 has l = 50
    // and becomes (6, 8, 0).
    const f32 l = Length(v);
    return l > limit ? v * (limit / l) : v;
}
} // namespace

// Moves positions and both centres together with their previous values, so that the jump does not
// show up as motion between centre and previousCentre. The zone, if there is one, stays locked
// from before the wake until the grid and sweep are up to date. stop has an effect only with
// collapseSweep, as it is just handed to ResetSweep. A zero offset still does the work when
// collapseSweep is set.
void CPhBody::Teleport(const CVector3& offset, bool wake, bool collapseSweep, bool stop)
{
    if (IsZero(offset) && !collapseSweep)
        return;
    CPhZone* z = Zone();
    if (z != nullptr)
        z->Lock();
    // While setup is in progress the rest timer and the cell grid validity are left alone;
    // UpdateRest and WakeIfOverlapping keep the same rule.
    if (setupInProgress == 0)
    {
        sleepTimer = 0;
        cellGridsValid = 0;
    }
    if (wake)
        Wake(true, true);
    centre.Add(offset);
    previousCentre = centre;
    referenceCentre.Add(offset);
    previousReferenceCentre = referenceCentre;
    for (u64 i = 0; i < positions.iused; ++i)
    {
        positions[i].Add(offset);
        // A fixed body's sweep starts are its positions.
        if (savedSweepStart == nullptr && i < sweepStart.iused)
            sweepStart[i] = collapseSweep ? centre : positions[i];
    }
    // Must follow the loop above, since the grid entry has to be made from the moved positions.
    InsertIntoGrid();
    if (collapseSweep)
        ResetSweep(stop, nullptr);
    if (z != nullptr)
        z->Unlock();
}

// Shifts positions and centre but leaves previousCentre, referenceCentre and the sweep starts, so
// unlike Teleport the shift counts as motion of the step. With compensateVelocity the velocity
// this motion would stand for is taken out again through velocityCorrections.
void CPhBody::Displace(const CVector3& offset, bool compensateVelocity)
{
    if (IsZero(offset))
        return;
    const CPhZone* z = Zone();
    if (IsAsleep())
    {
        // A sleeping body is marked as touched even when the zone freezes sleepers and the
        // displacement is then refused.
        MarkTouched();
        if (z != nullptr && (z->bodyFlags & CPhZone::kBodyFlagFrozenSleepers) != 0)
            return;
    }
    const u64 n = positions.iused;
    CVector3* p = positions.Data();
    u64 i = 0;
#if defined(__SSE2__)
    // Four particles (twelve packed floats) at a time: the offset repeated in the three phases x y z x / y z x y /
    // z x y z, one add per component as below.
    const __m128 a = _mm_setr_ps(offset.x, offset.y, offset.z, offset.x);
    const __m128 b = _mm_setr_ps(offset.y, offset.z, offset.x, offset.y);
    const __m128 c = _mm_setr_ps(offset.z, offset.x, offset.y, offset.z);
    for (; i + 4 <= n; i += 4)
    {
        // Treats four vectors as twelve consecutive floats, which relies on CVector3 being three
        // floats without padding. With 10 particles this loop moves 8 and the scalar loop below
        // the last 2.
        f32* f = &p[i].x;
        _mm_storeu_ps(f, _mm_add_ps(_mm_loadu_ps(f), a));
        _mm_storeu_ps(f + 4, _mm_add_ps(_mm_loadu_ps(f + 4), b));
        _mm_storeu_ps(f + 8, _mm_add_ps(_mm_loadu_ps(f + 8), c));
    }
#endif
    for (; i < n; ++i)
        p[i].Add(offset);
    if (compensateVelocity && z != nullptr)
    {
        // Turns the offset into a velocity. With stepRate 60, 4 sub-steps and subStepIndex 1 the
        // scaled rate is 60 * 4 / 2 = 120, so an offset of 0.01 changes each correction by -1.2;
        // without the scaling it is -0.6.
        f32 rate = z->stepRate;
        if ((z->bodyFlags & CPhZone::kBodyFlagPlainSubSteps) == 0 &&
            (params.behaviourFlags & kBehaviourSubStepScaling) != 0)
            rate *= static_cast<f32>(z->subStepCount) / static_cast<f32>(z->subStepIndex + 1);
        for (u64 i = 0; i < velocityCorrections.iused; ++i)
            velocityCorrections[i] = velocityCorrections[i] - offset * rate;
    }
    centre.Add(offset);
}

// Adds dv to every particle and to the stored mean, which shifts by the same amount, so no new
// averaging is needed. With alsoPrevious the previous velocities are overwritten by the new ones,
// so that the change does not read as an acceleration between the two.
void CPhBody::AddLinearVelocity(const CVector3& dv, bool alsoPrevious)
{
    if (IsFixed() || velocities.iused == 0 || Dot(dv, dv) < kTinyLength)
        return;
    MarkTouched();
    for (u64 i = 0; i < velocities.iused; ++i)
        velocities[i].Add(dv);
    linearVelocity.Add(dv);
    if (!alsoPrevious)
        return;
    previousLinearVelocity = linearVelocity;
    for (u64 i = 0; i < previousVelocities.iused && i < velocities.iused; ++i)
        previousVelocities[i] = velocities[i];
}

// Each particle keeps what its velocity has beyond the mean and the present spin, and gets the new
// spin on top, which comes to adding Cross(dw, r). For dw = (0, 0, 2) and r = (1, 0, 0) that is
// (0, 2, 0).
void CPhBody::AddAngularVelocity(const CVector3& dw)
{
    if (IsFixed() || velocities.iused == 0 || Dot(dw, dw) < kTinyLength)
        return;
    MarkTouched();
    // The mean must be current before it is split off below.
    UpdateLinearVelocity();
    const CVector3 w = GetAngularVelocity();
    const CVector3 spun = w + dw;
    const u64 n = velocities.iused < positions.iused ? velocities.iused : positions.iused;
    for (u64 i = 0; i < n; ++i)
    {
        const CVector3 r = positions[i] - referenceCentre;
        velocities[i] = linearVelocity + Cross(spun, r) + (velocities[i] - linearVelocity - Cross(w, r));
    }
}

// Applied as a difference, so a target within the small threshold of AddAngularVelocity leaves the
// body unchanged.
void CPhBody::SetAngularVelocity(const CVector3& w)
{
    AddAngularVelocity(w - GetAngularVelocity());
}

// Places every particle at its rest layout point under the given transform and then rebuilds what
// depends on positions: centres, grid entry, orientation and, for a fixed body, the cell grids.
// Velocities are not touched here.
void CPhBody::ResetToTransform(const CVector3& position, const CVector4& rotation)
{
    CTransform at;
    at.rotation = rotation;
    at.translation = position;
    at.scale = scale;
    CVector3 c;
    CTransform::TransformPoint(&c, ActiveCentreOfMassOffset(), at);
    // For a teleported body that is neither fixed nor kinematic with a radius, sweeps start at the
    // transformed centre of mass instead of at the particles' own places.
    const bool collapse = (params.stateFlags & kStateTeleported) != 0 && !IsFixed() && !IsKinematicWithRadius();
    const SPhVec3Span layout = ActiveRestLayout();
    for (u64 i = 0; i < layout.count && i < positions.iused; ++i)
    {
        CTransform::TransformPoint(&positions[i], layout.At(i), at);
        // A fixed body's sweep starts are its positions.
        if (savedSweepStart == nullptr && i < sweepStart.iused)
            sweepStart[i] = collapse ? c : positions[i];
    }
    // Tethers are pulled onto their limit spheres by the secondary constraint pass, which this body has not.
    UpdateCentre();
    // Taken after UpdateCentre, so the reset leaves no centre motion behind.
    previousCentre = centre;
    previousReferenceCentre = referenceCentre;
    InsertIntoGrid();
    if (IsFixed())
    {
        cellGridStamp = 0;
        // Cleared states hold empty bounds, so the rebuild bounds every triangle afresh.
        for (SPhTriangleState& state : triangleStates)
            state = SPhTriangleState{};
        for (SPhFeatureState& state : particleStates)
            state = SPhFeatureState{};
        for (SPhFeatureState& state : edgeStates)
            state = SPhFeatureState{};
        RebuildCellGrids(-1);
        // A fixed body takes the rotation as given, while any other body has its orientation
        // fitted to the particles just placed.
        orientation = placementOrientation = rotation;
    }
    else
    {
        FitOrientation();
    }
    localFrame = CTransform();
    params.behaviourFlags &= ~kBehaviourLocalFrame;
}

// Readies the body for a step: takes over a pending pose, drops non-finite velocities, clamps
// speeds, shifts the velocity history, applies fluid and accumulated forces and empties the force
// sums. Without a zone dt is 0 and both speed limits are infinite.
void CPhBody::BeginFrame()
{
    const CPhZone* z = Zone();
    const f32 dt = z != nullptr ? z->dt : 0.0f;
    CVector3 force = forceSum;
    contactSums[kContactsWithFixed] = contactSums[kContactsWithOthers] = SPhContactSums();
    if ((params.stateFlags & kStateExternalForce) != 0)
        force.Add(externalForce);
    if ((params.behaviourFlags & kBehaviourPendingState) != 0)
    {
        referenceCentre = centre = pendingPosition;
        orientation = pendingOrientation;
        // Comes before the velocity loop, which needs the arms from the centre to the new
        // positions.
        ApplyRigidPose(1.0f, false);
        for (u64 i = 0; i < velocities.iused && i < positions.iused; ++i)
            velocities[i] = pendingLinearVelocity + Cross(pendingAngularVelocity, positions[i] - centre);
        params.behaviourFlags &= ~kBehaviourPendingState;
    }
    // Speed clamp: a particle's travel |v| dt is held to the limit L (so |v| to L / dt), the mean velocity to L.
    const f32 limit = dt > 0.0f ? kSpeedLimitScale / dt : kPhInfinity;
    const f32 particleLimit = dt > 0.0f ? limit / dt : kPhInfinity;
    const u64 n = velocities.iused;
    linearVelocity = {0.0f, 0.0f, 0.0f};
    CVector3 unclamped = {0.0f, 0.0f, 0.0f};
    for (u64 i = 0; i < n; ++i)
    {
        // A velocity that is not finite (left by one bad contact) has no direction to clamp along, and through the
        // restored mean below it would reach every particle of the body: it is dropped.
        if (!IsFinite(velocities[i]))
            velocities[i] = {0.0f, 0.0f, 0.0f};
        // Summed before the particle clamp, so that the true mean can be restored after the loop
        // even if single particles were cut.
        unclamped.Add(velocities[i]);
        velocities[i] = ClampLength(velocities[i], particleLimit);
        linearVelocity.Add(velocities[i]);
        if (i < olderVelocities.iused && i < previousVelocities.iused)
        {
            // The older entry must be written first, or the previous velocity would be lost. Both
            // histories hold the velocities before the mean is corrected.
            olderVelocities[i] = previousVelocities[i];
            previousVelocities[i] = velocities[i];
        }
    }
    // An empty body has no mean velocity to restore.
    if (n != 0)
    {
        const f32 inverseCount = 1.0f / static_cast<f32>(n);
        linearVelocity = linearVelocity * inverseCount;
        // Shifts all particles so that their mean becomes the clamped true mean. With dt = 0.1 the
        // limits are 160 and 1600: speeds 3000 and 0 along x are cut to 1600 and 0 (mean 800), the
        // true mean 1500 is clamped to 160, and the shift of -640 gives 960 and -640, whose mean
        // is 160.
        AddLinearVelocity(ClampLength(unclamped * inverseCount, limit) - linearVelocity, false);
    }
    restVelocityTolerance = 0.0f;
    if ((params.stateFlags & kStateFluidForces) != 0 && (params.stateFlags & kStateTeleported) == 0)
    {
        const SPhMediumParams* medium = GetMedium();
        const CVector3 g = bodyGravity;
        const f32 gl = Length(g);
        // Negative infinity stands for having no surface level, as without a medium or without a
        // gravity direction; such a body takes the single medium branch.
        const f32 level = gl < kTinyLength || medium == nullptr ? -kPhInfinity : medium->valueC;
        if (level != -kPhInfinity && std::isfinite(level))
        {
            // The first argument is the unit vector against gravity; the level test above has
            // already excluded a gravity too small to divide by.
            UpdateSubmersion(g * (-1.0f / gl), level);
            ApplyBuoyancy(g);
        }
        else
        {
            ApplyBuoyancySingleMedium(g);
        }
        restVelocityTolerance = ApplyAccumulatedForces(dt, force) * 0.5f * dt * dt;
        accelerationBase = {0.0f, 0.0f, 0.0f};
    }
    if ((params.stateFlags & kStateTeleported) != 0)
        params.stateFlags |= kStatePreviousTeleported;
    else
        params.stateFlags &= ~kStatePreviousTeleported;
    // Cleared even when the forces were not applied, so a sum does not carry over to a later
    // frame. externalForce is not cleared here and counts again while its flag is set.
    forceSum = torqueSum = {0.0f, 0.0f, 0.0f};
}

// Advances sleepTimer while the body rests and resets it as soon as the body moves or the zone has
// no rest detection. A teleported body keeps its timer as it is.
void CPhBody::UpdateRest()
{
    if ((params.stateFlags & kStateTeleported) != 0)
        return;
    const CPhZone* z = Zone();
    if (z != nullptr && (z->bodyFlags & CPhZone::kBodyFlagNoRestDetection) == 0)
    {
        const f32 t = GetStepScale() * static_cast<f32>(z->elapsedMicroseconds);
        u32 smallest = 0;
        if ((params.behaviourFlags & kBehaviourRestDrift) != 0)
        {
            // The distance covered at sleepSpeed during sleepDelay, which is in microseconds: 0.01
            // and 500000 give 0.005.
            const f32 reach = params.sleepSpeed * static_cast<f32>(params.sleepDelay) * 1e-6f;
            smallest = 0xFFFFFFFFu;
            const u64 n = positions.iused < contactRecords.iused ? positions.iused : contactRecords.iused;
            for (u64 i = 0; i < n; ++i)
            {
                f32* anchor = contactRecords[i].data;
                u32 restTime = 0;
                // The fourth float of a contact record holds the bits of an integer rest time, so
                // it is copied as bytes and not converted.
                std::memcpy(&restTime, &anchor[3], sizeof(restTime));
                const CVector3 a = {anchor[0], anchor[1], anchor[2]};
                if (Length(positions[i] - a) >= reach)
                {
                    anchor[0] = positions[i].x;
                    anchor[1] = positions[i].y;
                    anchor[2] = positions[i].z;
                    restTime = 0;
                }
                else
                {
                    // Added in 64 bits and held at the 32-bit maximum, as a wrap to a small count
                    // would make a long rest look short.
                    const u64 sum = u64{restTime} + ScaledTicks(t, 0xFFFFFFFFu);
                    restTime = sum < 0xFFFFFFFFu ? static_cast<u32>(sum) : 0xFFFFFFFFu;
                }
                std::memcpy(&anchor[3], &restTime, sizeof(restTime));
                // One particle that left its reach has time 0 and brings the minimum to 0; the
                // body then rests only if IsSettled says so.
                smallest = restTime < smallest ? restTime : smallest;
            }
            if (n == 0)
                smallest = 0;
        }
        if (smallest > 0 || IsSettled(std::fmax(params.sleepSpeed * z->dt, kChangedValue)))
        {
            sleepTimer += ScaledTicks(t, u64{1} << 40);
            // A fixed body goes back to its sweep start at every resting step, any other body once
            // its timer has passed sleepDelay.
            if (IsFixed() || sleepTimer > params.sleepDelay)
                RevertToSweepStart();
            return;
        }
    }
    if (setupInProgress == 0)
    {
        sleepTimer = 0;
        cellGridsValid = 0;
    }
}

// Blends in place from the sweep start (x = 0) to the current position (x = 1): from 2 to 6 with x
// = 0.25 gives 3. A second call would blend the already blended positions.
void CPhBody::InterpolateToFraction(f32 x)
{
    for (u64 i = 0; i < positions.iused && i < sweepStart.iused; ++i)
        positions[i] = sweepStart[i] * (1.0f - x) + positions[i] * x;
    centre = previousCentre + (centre - previousCentre) * x;
}

// With conditional set, only a body that may sleep and has rested beyond its limit is put to
// sleep; otherwise it is put to sleep regardless and its rest timer is set past the limit.
void CPhBody::PutToSleep(bool conditional)
{
    const CPhZone* z = Zone();
    const bool qualifies = !IsFixed() && !IsKinematic() && (params.stateFlags & kStateNeverSleeps) == 0 &&
                           restTimer > params.restTimeLimit && z != nullptr &&
                           (z->bodyFlags & CPhZone::kBodyFlagNoSleep) == 0;
    if (!conditional || qualifies)
    {
        const bool wasAwake = !IsAsleep();
        // The grid entry is removed before the stamp changes and made anew after it, so each call
        // sees the matching sleep state. A body already asleep just gets a new stamp.
        if (wasAwake)
            RemoveFromGrid();
        sleepStamp = z != nullptr ? z->stampWords[1] : 1;
        // Zero is kept out of the stamp of a sleeping body.
        if (sleepStamp == 0)
            sleepStamp = 1;
        if (wasAwake)
            EnterGrid();
    }
    if (!conditional)
    {
        params.stateFlags &= ~kStateTouched;
        restTimer = static_cast<u64>(params.restTimeLimit) + 1;
    }
}

void CPhBody::StopAndMarkAtRest()
{
    StopMotion();
    params.stateFlags &= ~kStateTouched;
    // One more than the limit, as the timers are compared with a strict greater-than; widening
    // first keeps the largest limit from wrapping to 0.
    restTimer = static_cast<u64>(params.restTimeLimit) + 1;
    sleepTimer = static_cast<u64>(params.sleepDelay) + 1;
}

// Wakes another simulated body that sleeps, or is kinematic with a radius, when the bounds of the
// given feature overlap and the zone lets the pair collide. An index that is out of range or the
// body's own is ignored.
void CPhBody::WakeIfOverlapping(u16 other, i32 featureIndex)
{
    CPhZone* z = Zone();
    if (z == nullptr || other == self.index || other >= z->bodies.GetUsedCount())
        return;
    CPhBody* candidate = z->bodies.At(other);
    if (candidate->self.index == kPhNoIndex || !candidate->IsSimulated())
        return;
    if (!candidate->IsAsleep() && !candidate->IsKinematicWithRadius())
        return;
    const u32 feature = static_cast<u32>(featureIndex);
    if (!SPhDop18::Overlaps(GetBounds(feature), candidate->GetBounds(feature)) ||
        !z->CanCollide(this, candidate, featureIndex))
        return;
    // In this mode the candidate is woken without resetting its rest timer or cell grids, and even
    // during its setup.
    if (neighbourWakeMode != 0)
    {
        candidate->Wake(false, false);
        return;
    }
    if (candidate->setupInProgress == 0)
    {
        candidate->sleepTimer = 0;
        candidate->cellGridsValid = 0;
        candidate->Wake(true, false);
    }
}

// A body without a valid pressure constraint gets the neutral factor 1.
f32 CPhBody::GetPressureVolumeFactor() const
{
    const CPhZone* z = Zone();
    if (z == nullptr || pressureSet == kPhNoIndex || pressureSet >= z->pressureConstraints.GetUsedCount())
        return 1.0f;
    return z->pressureConstraints.At(pressureSet)->volumeFactor;
}

bool CPhBody::IsPressureEnabled() const
{
    const CPhZone* z = Zone();
    return z != nullptr && pressureSet != kPhNoIndex && pressureSet < z->pressureConstraints.GetUsedCount() &&
           z->pressureConstraints.At(pressureSet)->IsEnabled();
}
} // namespace NZyrEngine
