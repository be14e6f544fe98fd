// The built-in nodes that switch a model's mesh sets (ModifyMeshSetNode) and
// drive one real animation channel of a model (SetAnimatedRealNode), and the
// views of the graphics scene and the animation controller they act through.
// The graphics and animation layers install the lookups that turn a resolved
// scene node into those views; without a lookup the nodes find no target and
// do nothing, while still running through their states.
#pragma once

#include "base/types.h"
#include "script/script_context.h"

namespace NZyrEngine
{
class CNode3D;

// Bits per mesh-set mask and the 64-bit words of one.
constexpr u32 kMeshSetMaskBits = 256;
constexpr u32 kMeshSetMaskWords = kMeshSetMaskBits / 64;

// One entry of a scene's mesh-set name table (sorted by symbol, as unsigned 64-bit values).
struct SMeshSetName
{
    u64 symbol;
    u32 index;
};

// A model scene's mesh-set state: one active mask per viewport (bit k set: set k is drawn there), the held mask
// (bit k set while another node holds set k) and the name table.
struct SMeshSetView
{
    u64 (*activeMasks)[kMeshSetMaskWords];
    u32 viewportCount;
    const u64* heldMask;
    const SMeshSetName* names;
    u64 nameCount;
};

// Fills view with the mesh-set state of the model that target is; false when target has none.
using ScriptMeshSetLookupFn = bool (*)(CNode3D* target, SMeshSetView* view);
// Installs the mesh-set lookup (null removes it).
void SetScriptMeshSetLookup(ScriptMeshSetLookupFn lookup);

// The real channel animators of a model's animation controller.
class IScriptRealAnimators
{
public:
    // Starts an animator on channel with behavior (1 and 2 honoured, others as 0), a value and a fade time in
    // seconds; *animator receives its index. 0 or the controller's error code.
    virtual ErrCode StartRealAnimator(u64 channel, i32 behavior, f32 value, f32 fade, i64* animator) = 0;
    // Stores value and weight into the animator and marks the controller for re-evaluation (under its lock).
    virtual void SetRealAnimatorValue(i64 animator, f32 value, f32 weight) = 0;
    // Releases the animator, keeping its value when persistent is not 0, fading over fade seconds.
    virtual void ReleaseRealAnimator(i64 animator, i32 persistent, f32 fade) = 0;

protected:
    ~IScriptRealAnimators() = default;
};

// The animation controller of the model that target is, null when it has no animation feature.
using ScriptAnimatorLookupFn = IScriptRealAnimators* (*)(CNode3D* target);
// Installs the animation lookup (null removes it).
void SetScriptAnimatorLookup(ScriptAnimatorLookupFn lookup);

// Index of the mesh set named symbol in a sorted name table, -1 when absent.
i64 FindMeshSetIndex(const SMeshSetName* names, u64 count, u64 symbol);
// The mesh-set switch of ModifyMeshSetNode's start step on a scene's state (see the node's steps).
void ApplyMeshSetRequest(const SMeshSetView& view, u64 name, i32 deactivate, i32 exclusive);

i64 ExecuteModifyMeshSetNode(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectModifyMeshSetNode(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
i64 ExecuteSetAnimatedRealNode(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectSetAnimatedRealNode(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
} // namespace NZyrEngine
