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
    // State flags after a reset.
    static constexpr u32 kStateInitial = 0x1 | 0x8;
    // Item flags beside enabled (bit 0): disabled; acts on bodies in the body advance (field list A); containment
    // pass; takes part in the solver's force-field pass (field list B).
    static constexpr u32 kFlagDisabled = 0x2;
    static constexpr u32 kFlagAdvance = 0x8;
    static constexpr u32 kFlagContainmentPass = 0x10;
    static constexpr u32 kFlagSolverPass = 0x20;

    CPhForceField()
    {
        InitHeader(kPhKindForceField);
        Reset();
    }
    // Destruction by the pool: unregisters from the skeleton its joint ends hang on, then the default state (the
    // pool frees the slot).
    void Release();
    // The default state: default parameters, no attachments, local data of each end offset 0 and radius 1,
    // identity frames, previous centres 0, no joints, state flags 0x1 | 0x8.
    void Reset();

    CSymbol64 name;
    SPhItemHandle attachA = kPhNullHandle;
    SPhItemHandle attachB = kPhNullHandle;
    // Joint indices of the skeleton attachments (kPhNoIndex: none).
    u32 jointA = kPhNoIndex;
    u32 jointB = kPhNoIndex;
    // The local data of each end: the translation is the sphere's offset in the attachment frame and the scale its
    // radius.
    CTransform localTransformA;
    CTransform localTransformB;
    CVector4 localSphereA = {0, 0, 0, 0};
    CVector4 localSphereB = {0, 0, 0, 0};
    // The world spheres (centre, radius) used while kStateWorldSpace is set.
    CVector4 directA = {0, 0, 0, 0};
    CVector4 directB = {0, 0, 0, 0};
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
    // Registers the field with the skeleton its joint ends hang on (once, also with both ends on it); nothing
    // without a joint end or when the skeleton does not resolve.
    void RegisterWithSkeleton() const;
    // Start of the zone frame: marks the joints that the ends hang on (joint flag 0x40), so that their skeleton
    // keeps their world frames up to date.
    void MarkJoints() const;
    // Recomputes the world spheres in params from the attachments (the direct spheres with kStateWorldSpace); end
    // A's attachment frame becomes transform. While the previous state is not valid, or is to be reset, or a body
    // attachment was teleported, the previous centres (and end A's placement) are taken from the current ones. An
    // end whose attachment does not resolve keeps its sphere.
    void UpdateFrames();
    // attachA when it is not a joint and resolves as a body, else attachB likewise, else the null handle.
    SPhItemHandle GetAttachedBody() const;
};
} // namespace NZyrEngine
