#pragma once

#include "base/types.h"
#include "numerics/vector.h"
#include "physics/compound.h"
#include "physics/field_items.h"
#include "physics/internal_constraints.h"
#include "physics/medium_params.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/physics_script.h"
#include "physics/pin_constraint.h"
#include "physics/pressure_constraints.h"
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


} // namespace NZyrEngine
