// The per-frame motion of one chooser slot or lineup entry: its wait, where it stands (on the ring, or moving to
// its lineup place), when it turns to the camera, its pose strength, its facing and its spin. The physics side
// (the body's stiffness, contact coefficients, facing target and angular velocity) is applied by the caller from
// the result.
#pragma once

#include "base/types.h"
#include "game/qorvale/frontend/chooser_lineup.h"
#include "game/qorvale/frontend/chooser_ring.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// What a slot's step gives its form's body.
struct SQorSlotMotion
{
    bool waiting = false;                       // the interval still runs: nothing else happened
    bool turnedToCamera = false;                // post "events|player|chooser|lineup_face_camera" this frame
    CVector4 facing = {0.0f, 0.0f, 0.0f, 1.0f}; // the body's facing quaternion (orientation target)
    f32 stiffness = 0.0f;                       // shape stiffness; contact scale and coefficients take 1 - stiffness
    CVector3 angularVelocity = {0.0f, 0.0f, 0.0f};
};

// What the step needs of its chooser.
struct SQorSlotContext
{
    const CQorChooserSettings* settings = nullptr;
    const SQorChooserRing* ring = nullptr;
    u64 slotCount = 0;
    u64 selected = 0;
    bool chosen = false;
    CVector3 cameraPosition = {0.0f, 0.0f, 0.0f};
};

// One frame (dt seconds) of a slot whose form's body centre is bodyCentre. In the preshow phase (the settings'
// phase) the slot is a lineup entry; otherwise a form slot on the ring when its index is below the slot count.
SQorSlotMotion StepChooserSlot(SQorChooserSlot* slot, const SQorSlotContext& context, const CVector3& bodyCentre,
                               f32 dt);
// The facing of a form at centre toward the camera: rows right, up and toward-camera (zero when they coincide).
CVector4 ChooserFacingToward(const CVector3& centre, const CVector3& cameraPosition);
// True when a lineup entry is tagged with its player's name: its turn delay has run out and it is a match slot.
bool IsLineupEntryTagged(const SQorChooserSlot& entry);
} // namespace NZyrEngine
