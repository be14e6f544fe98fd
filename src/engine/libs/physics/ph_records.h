#pragma once

#include "base/types.h"
#include "numerics/vector.h"
#include "physics/internal_constraints.h"
#include "physics/medium_params.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/pressure_constraints.h"
#include "physics/field_items.h"
#include "physics/region_event.h"
#include "physics/shape_constraints.h"
#include "physics/skeleton.h"

namespace NZyrEngine
{
// The item records that zones keep in their pools. Each opens with CPhItem,
// is built by its default constructor (the header plus the kind's initial
// state) and is torn down by Release. The records carry the state that the
// world's own operations touch; the bodies, constraint sets, skeletons, pins,
// compounds, force fields, scripts and region events grow their simulation
// state with the code that simulates them.

// A rotation, position and uniform scale.
struct SPhTransform
{
    CVector4 rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    CVector3 position = {0.0f, 0.0f, 0.0f};
    f32 scale = 1.0f;
};

// A group of bodies that move, sleep and break together.
struct CPhCompound : CPhItem
{
    // Compound flag: membership changed this frame.
    static constexpr u32 kFlagMembershipChanged = 0x200;
    // In motion (listed every frame while it has no parent), and advanced after the others; welded; resting.
    static constexpr u32 kFlagInMotion = 0x10;
    static constexpr u32 kFlagAdvanceLast = 0x20;
    static constexpr u32 kFlagWelded = 0x8;
    static constexpr u32 kFlagResting = 0x80;

    CPhCompound() { InitHeader(kPhKindCompound); }
    void Release() {}

    CSymbol64 tag;
    SPhItemHandle root = kPhNullHandle;
    u32 slot = kPhNoIndex;
    f32 strength = 1.0f;
    i32 level = -1;
    f32 scale = 1.0f;
    SPhItemHandle parentCompound = kPhNullHandle;
    u32 compoundFlags = 1;
    f32 damageScale = 1.0f;
    // The last impulse a member body passed on (unscaled), and the share it sent.
    CVector3 lastImpulse = {0.0f, 0.0f, 0.0f};
    CVector3 pendingImpulse = {0.0f, 0.0f, 0.0f};
};

// The lasting contact between two bodies, found again frame after frame by the zone's contact index.
struct CPhContact : CPhItem
{
    // State bits: the contact was disabled before this find; first find since the frame stamp advanced.
    static constexpr u16 kStateWasDisabled = 1u << 0;
    static constexpr u16 kStateFirstFind = 1u << 1;
    static constexpr u16 kNoLink = 0xFFFF;

    CPhContact() { InitHeader(kPhKindContact); }
    void Release() {}

    SPhItemHandle bodyA = kPhNullHandle;
    SPhItemHandle bodyB = kPhNullHandle;
    SPhFeatureRef featureA;
    SPhFeatureRef featureB;
    u32 touchStamp = 0;
    u16 bucketNext = kNoLink;
    u16 state = 0;
    u32 cooldownUs = 0;
    // The frame's averaged point, unit normal and relative velocity, the previous frame's, and the running sums.
    CVector3 point = {0.0f, 0.0f, 0.0f};
    CVector3 normal = {0.0f, 0.0f, 0.0f};
    CVector3 velocity = {0.0f, 0.0f, 0.0f};
    CVector3 previousPoint = {0.0f, 0.0f, 0.0f};
    CVector3 previousNormal = {0.0f, 0.0f, 0.0f};
    CVector3 previousVelocity = {0.0f, 0.0f, 0.0f};
    CVector3 pointSum = {0.0f, 0.0f, 0.0f};
    CVector3 normalSum = {0.0f, 0.0f, 0.0f};
    CVector3 velocitySum = {0.0f, 0.0f, 0.0f};
    f32 weightSum = 0.0f;
};

// A physics script: a volume with its own medium that spawns and moves bodies.
struct CPhScript : CPhItem
{
    CPhScript() { InitHeader(kPhKindScript); }
    void Release() { self.index = kPhNoIndex; }

    CSymbol64 tag;
    CSymbol64 descriptor;
    SPhTransform transform;
    CVector3 boundsMin = {kPhInfinity, kPhInfinity, kPhInfinity};
    CVector3 boundsMax = {-kPhInfinity, -kPhInfinity, -kPhInfinity};
    i16 gridCell = -1;
    SPhItemHandle owner = kPhNullHandle;
    SPhMediumParams medium;
    f32 factors[3] = {0.6f, 0.6f, 0.6f};
};

// A pin that holds two items together.
struct CPhPinConstraint : CPhItem
{
    CPhPinConstraint() { InitHeader(kPhKindPinConstraint); }
    void Release() { self.index = kPhNoIndex; }

    SPhItemHandle itemA = kPhNullHandle;
    SPhItemHandle itemB = kPhNullHandle;
    f64 frame[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    u64 iterations = 2;
};

} // namespace NZyrEngine
