#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/transform.h"
#include "numerics/vector.h"
#include "physics/item_descriptors.h"
#include "physics/ph_item.h"

namespace NZyrEngine
{
// A custom-constraint record of a body's constraint phase, as a constraint event receives it.
struct SPhCustomConstraintRecord
{
    SPhItemHandle event = kPhNullHandle;
    SPhItemHandle body = kPhNullHandle;
    CSymbol64 key;
    // For a constraint's own events (a broken pin: 4 to its first body, 3 to its second): the kind and the item.
    u32 kind = 0;
    SPhItemHandle item = kPhNullHandle;
};

// A callback of the constraint phase: it runs for every custom-constraint
// record of a body that passes the event's key and body filter.
struct CPhConstraintEvent : CPhItem
{
    using Callback = void (*)(const SPhCustomConstraintRecord& record, u64 userValue);
    static constexpr u32 kAnyBody = 0xFFFFFFFFu;

    CPhConstraintEvent() { InitHeader(kPhKindConstraintEvent); }
    // Destruction by the pool: the slot marked free, user value and callback cleared.
    void Release();

    u64 userValue = 0;
    Callback callback = nullptr;
    // The empty symbol matches every record.
    CSymbol64 key;
    // kAnyBody matches every body; another value only bodies that resolve with that constraint filter.
    u32 bodyFilter = kAnyBody;

    // Runs the callback for record when it passes the key and the body filter.
    void Dispatch(const SPhCustomConstraintRecord& record) const;
};

// A pair of spheres, in world space or carried by an attachment (a body, or a
// joint of a skeleton), whose motion between two steps the zone sweeps to
// push bodies. The parameter block's first two members are the current world
// spheres.
struct CPhForceField : CPhItem
{
    // Attachment flags: attachA (attachB) is a skeleton and its joint index names the joint.
    static constexpr u32 kAttachJointA = 0x1000;
    static constexpr u32 kAttachJointB = 0x2000;
    // State flags: the previous state is valid; the spheres are in world space; the previous state is taken from
    // the current one at the next update.
    static constexpr u32 kStatePreviousValid = 0x4;
    static constexpr u32 kStateWorldSpace = 0x40;
    static constexpr u32 kStateReset = 0x80;

    CPhForceField()
    {
        InitHeader(kPhKindForceField);
        params.SetDefaults();
    }
    void Release() {}

    CSymbol64 name;
    SPhItemHandle attachA = kPhNullHandle;
    SPhItemHandle attachB = kPhNullHandle;
    u32 jointA = 0;
    u32 jointB = 0;
    CTransform localTransformA;
    CTransform localTransformB;
    CVector4 localSphereA = {0, 0, 0, 0};
    CVector4 localSphereB = {0, 0, 0, 0};
    CVector3 previousCentreA = {0, 0, 0};
    CVector3 previousCentreB = {0, 0, 0};
    CTransform transform;
    CTransform previousTransform;
    SPhItemHandle handle = kPhNullHandle;
    SPhForceFieldParams params;
    u32 attachFlags = 0;
    u32 stateFlags = 0;
    // Field flags copied from the descriptor's parameter flags (bits 9, 10, 4, 11 to bits 0, 3, 4, 5).
    u32 fieldFlags = 0;
    // The presence tag of the model whose physics asset made the field (0 when none).
    u32 modelTag = 0;

    // Makes the current spheres and placement the previous ones: the next sweep starts here.
    void CommitState();
    // attachA when it is not a joint and resolves as a body, else attachB likewise, else the null handle.
    SPhItemHandle GetAttachedBody() const;
};
} // namespace NZyrEngine
