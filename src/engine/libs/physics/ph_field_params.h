#pragma once

#include "base/types.h"
#include "nodes/physics_node_link.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The record in which a zone keeps its blasts (timed explosion impulses) and
// through which the body advance hands any force field to the field
// evaluation: two spheres (centre and radius), strength and shape of the
// push, who it acts on, and for a blast its blend target, duration, the time
// left and the item that caused it.
struct SPhFieldParams
{
    // Flags.
    static constexpr u32 kFlagCapsule = 0x1;
    static constexpr u32 kFlagOrdinaryBodies = 0x2;
    static constexpr u32 kFlagFixedBodies = 0x4;
    static constexpr u32 kFlagKinematicBodies = 0x8;
    static constexpr u32 kFlagContainment = 0x10;
    static constexpr u32 kFlagBlendSphereB = 0x20;
    static constexpr u32 kFlagIgnoreResponse = 0x40;
    static constexpr u32 kFlagUnlimitedRange = 0x80;
    static constexpr u32 kFlagUnitMass = 0x100;

    CVector4 sphereA = {0.0f, 0.0f, 0.0f, 0.0f};
    CVector4 sphereB = {0.0f, 0.0f, 0.0f, 0.0f};
    // Signed strength (negative pulls) and decay exponent.
    f32 strength = 0.0f;
    f32 decay = 0.0f;
    // For a blast its duration at creation, then the current time slice (seconds).
    f32 timeScale = 0.0f;
    // Radial spread angle (radians).
    f32 spread = 0.0f;
    CVector3 linear = {0.0f, 0.0f, 0.0f};
    f32 linearRange[2] = {0.0f, 0.0f};
    f32 linearSpread = 0.0f;
    u32 category = 0;
    u32 mask = 0;
    u32 layerCategory = 0;
    u32 layerMask = 0;
    u32 layer = 0;
    u32 flags = 0;
    // The caller's words, kept but not read by the zone.
    u32 extra[4] = {0, 0, 0, 0};
    // A blast's blend target of sphere B, duration and remaining time (seconds), and its cause.
    CVector4 endSphereB = {0.0f, 0.0f, 0.0f, 0.0f};
    f32 duration = 0.0f;
    f32 remaining = 0.0f;
    SPhItemHandle source;
};

// A constraint notification: its kind (4 a pin's, 3 the copy for the pin's second body), the event item and the
// body it is handed to, the constraint and its descriptor symbol.
struct SPhConstraintNotification
{
    static constexpr u32 kKindPin = 4;
    static constexpr u32 kKindPinSecond = 3;
    u32 kind = 0;
    i32 extra = -1;
    SPhItemHandle eventItem;
    SPhItemHandle body;
    SPhItemHandle constraint;
    u64 symbol = 0;
};
} // namespace NZyrEngine
