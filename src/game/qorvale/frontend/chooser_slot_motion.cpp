/*
 * Advances one slot by a frame and returns what its body should do. A wait has to run out first,
 * then the place is updated, and only then do the turn delay and the pose strength move on; in the
 * preshow a form must also come near its place before they do. Blends, velocities and timers stay
 * in the slot between calls, so a slot is stepped once per frame.
 */
#include "game/qorvale/frontend/chooser_slot_motion.h"

#include "game/qorvale/replay/replay_viewer_transport.h"
#include "numerics/matrix.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
CVector4 ChooserFacingToward(const CVector3& centre, const CVector3& cameraPosition)
{
    const CVector3 d = NormaliseOrZero(cameraPosition - centre);
    const CVector3 right = NormaliseOrZero(Cross(kUnitY, d));
    const CVector3 up = Cross(d, right);
    // A camera straight above or below the centre gives no right axis either, so the identity is
    // returned there too. A camera along +z gives right +x and up +y, which is the identity as
    // well.
    if (LengthSquared(right) == 0.0f)
        return {0.0f, 0.0f, 0.0f, 1.0f};
    CMatrix33 rows;
    const CVector3 axes[3] = {right, up, d};
    for (u64 r = 0; r < 3; ++r)
    {
        rows.m[r * 3 + 0] = axes[r].x;
        rows.m[r * 3 + 1] = axes[r].y;
        rows.m[r * 3 + 2] = axes[r].z;
    }
    CVector4 q;
    QuatFromMatrix33(&q, rows);
    QuatNormalize(&q);
    return q;
}

SQorSlotMotion StepChooserSlot(SQorChooserSlot* slot, const SQorSlotContext& context, const CVector3& bodyCentre,
                               f32 dt)
{
    SQorSlotMotion motion;
    const CQorChooserSettings& settings = *context.settings;
    const bool preshow = settings.GetPhase() == kChooserPhasePreshow;
    slot->interval = std::max(0.0f, slot->interval - dt);
    // The frame that uses up the interval carries on below with its whole dt.
    if (slot->interval != 0.0f)
    {
        motion.waiting = true;
        return motion;
    }
    if (slot->index < context.slotCount && !preshow)
    {
        const f32 target = context.chosen && slot->index != context.selected ? 1.0f : 0.0f;
        SmoothCriticallyDamped(&slot->awayBlend, &slot->awayVelocity, target, dt, settings.ReadPlain("away_smooth"));
        slot->position =
            GetChooserRingPosition(*context.ring, settings, slot->index, context.slotCount, slot->awayBlend);
        // Leaves the smoothing branch no distance to cover until someone sets a new target.
        slot->target = slot->position;
    }
    else
    {
        SmoothVectorCriticallyDamped(&slot->position, &slot->positionVelocity, slot->target, dt,
                                     settings.ReadPreshowPlain("smooth"));
    }
    bool pose = true;
    if (preshow && Length(slot->position - slot->target) >= settings.ReadPreshowPlain("turnprox"))
        pose = false;
    if (pose && slot->turnDelay != 0.0f)
    {
        slot->turnDelay = std::max(0.0f, slot->turnDelay - dt);
        // Reached once per delay, because a delay of 0 skips this block. With 0.03 left and dt
        // 0.02, the first frame holds the pose; the second reports the turn and starts the pose.
        if (slot->turnDelay == 0.0f)
            motion.turnedToCamera = true;
        else
            pose = false;
    }
    if (pose)
        SmoothCriticallyDamped(&slot->poseStrength, &slot->poseVelocity, slot->poseTarget, dt, slot->poseSmoothing);
    motion.facing = ChooserFacingToward(bodyCentre, context.cameraPosition);
    motion.stiffness = slot->poseStrength;
    motion.angularVelocity = slot->spin;
    // Damped after the copy above, so the body gets the spin as it stood before this frame's
    // decay.
    SmoothVectorCriticallyDamped(&slot->spin, &slot->spinVelocity, {0.0f, 0.0f, 0.0f}, dt,
                                 settings.ReadPlain("spin_time"));
    return motion;
}

bool IsLineupEntryTagged(const SQorChooserSlot& entry)
{
    return entry.turnDelay <= 0.0f && entry.matchSlot >= 0 && entry.matchSlot < 8;
}
} // namespace NZyrEngine
