/*
 * Implements two script node types on top of the shared executor template, plus the mesh-set mask
 * logic that one of them uses. Each Start step copies its pins out of the raw data block, resolves
 * actor and attachment to a scene node, and passes that node to an installed lookup to reach the
 * graphics or animation side. The mesh-set node does all its work in Start. The animator node
 * keeps its controller and animator index in the run-time part of the block, where Update and Stop
 * find them again.
 */
#include "script/scene_nodes.h"

#include "containers/error.h"
#include "containers/symbol64.h"
#include "script/scene_node_data.h"
#include "script/script_node.h"
#include "script/script_pins.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
using enum EScriptPinType;

ScriptMeshSetLookupFn g_meshSetLookup = nullptr;
ScriptAnimatorLookupFn g_animatorLookup = nullptr;

// Copying the bytes avoids any alignment demand on data; T must be trivially copyable.
template <class T> T LoadPins(const u8* data)
{
    T pins;
    std::memcpy(&pins, data, sizeof(T));
    return pins;
}

template <class T> void StorePins(u8* data, const T& pins)
{
    std::memcpy(data, &pins, sizeof(T));
}

// Sets every bit of every active mask to on.
void FillActiveMasks(const SMeshSetView& view, bool on)
{
    for (u32 v = 0; v < view.viewportCount; ++v)
        for (u64& word : view.activeMasks[v])
            word = on ? ~0ull : 0ull;
}

// ModifyMeshSetNode: the pins, then the owner pointer at 32. A start step only.
struct SModifyMeshSetNode
{
    // The pins end here: attachment starts at 24 and takes 8 bytes. Construct writes only the pins
    // because the executor itself stores the owner pointer at this offset.
    static constexpr i32 kRuntimeOffset = 32;
    static void Construct(u8* data) { StorePins(data, SModifyMeshSetNodeData{}); }
    static void Start(u8* data, u64 extra)
    {
        const auto pins = LoadPins<SModifyMeshSetNodeData>(data);
        CNode3D* target =
            ResolveScriptActor(data + kRuntimeOffset, pins.actor.Value(), pins.attachment.Value(), extra);
        SMeshSetView view{};
        // The order matters: the lookup is called only with a resolved target, and view is used
        // only after the lookup has filled it.
        if (target == nullptr || g_meshSetLookup == nullptr || !g_meshSetLookup(target, &view))
            return;
        ApplyMeshSetRequest(view, pins.name.Value(), pins.deactivate, pins.exclusive);
    }
};

// SetAnimatedRealNode's run-time part at 40: owner, controller, animator index (-1 none), start seconds.
struct SAnimatedRealRuntime
{
    // Must stay the first field, since ResolveScriptActor reads the record pointer from the head
    // of the run-time part.
    SScriptNodeState* owner;
    IScriptRealAnimators* controller;
    i64 animator;
    f32 start;
};
// Three 8-byte fields and a 4-byte float make 28 bytes, padded to 32; the block needs that much
// room after the pins.
static_assert(sizeof(SAnimatedRealRuntime) == 32);

struct SSetAnimatedRealNode
{
    static constexpr i32 kRuntimeOffset = sizeof(SSetAnimatedRealNodeData);
    static void Construct(u8* data)
    {
        StorePins(data, SSetAnimatedRealNodeData{});
        StoreRuntime(data, SAnimatedRealRuntime{nullptr, nullptr, -1, 0.0f});
    }
    static SAnimatedRealRuntime LoadRuntime(const u8* data)
    {
        SAnimatedRealRuntime runtime;
        std::memcpy(&runtime, data + kRuntimeOffset, sizeof(runtime));
        return runtime;
    }
    static void StoreRuntime(u8* data, const SAnimatedRealRuntime& runtime)
    {
        std::memcpy(data + kRuntimeOffset, &runtime, sizeof(runtime));
    }
    static void Start(u8* data, u64 extra)
    {
        const auto pins = LoadPins<SSetAnimatedRealNodeData>(data);
        // Loaded before anything changes so that storing the whole struct back keeps the owner
        // pointer.
        SAnimatedRealRuntime runtime = LoadRuntime(data);
        CNode3D* target =
            ResolveScriptActor(data + kRuntimeOffset, pins.actor.Value(), pins.attachment.Value(), extra);
        IScriptRealAnimators* controller =
            target != nullptr && g_animatorLookup != nullptr ? g_animatorLookup(target) : nullptr;
        // Without a controller the constructed values (null, -1) remain, so Update answers false
        // and Stop does nothing.
        if (controller != nullptr)
        {
            i64 animator = -1;
            const ErrCode status =
                controller->StartRealAnimator(pins.channelId.Value(), pins.behavior, pins.value, 0.0f, &animator);
            ReportError(status, kLogError);
            // A failed start leaves both fields at their "none" values, so later steps never use
            // an index the controller did not grant.
            runtime.controller = status == kOk ? controller : nullptr;
            runtime.animator = status == kOk ? animator : -1;
        }
        runtime.start = ScriptNow();
        StoreRuntime(data, runtime);
    }
    // First runs in the same executor call as Start. The pins are read afresh each time, so a
    // changed value or duration takes effect on the next update. The value is written before the
    // time test, so even a duration of 0 sets it once; with start 10 and duration 2 the node runs
    // until 12.
    static bool Update(u8* data)
    {
        const SAnimatedRealRuntime runtime = LoadRuntime(data);
        if (runtime.controller == nullptr || runtime.animator == -1)
            return false;
        const auto pins = LoadPins<SSetAnimatedRealNodeData>(data);
        runtime.controller->SetRealAnimatorValue(runtime.animator, pins.value, 1.0f);
        return ScriptTimeRemains(ScriptNow(), runtime.start, pins.duration);
    }
    static void Stop(u8* data)
    {
        SAnimatedRealRuntime runtime = LoadRuntime(data);
        if (runtime.controller == nullptr || runtime.animator == -1)
            return;
        runtime.controller->ReleaseRealAnimator(runtime.animator, LoadPins<SSetAnimatedRealNodeData>(data).persistent,
                                                0.0f);
        // Clearing the handle makes a repeated stop harmless: the executor leaves the record's
        // state unchanged on finishing, so a stop request can still arrive afterwards.
        runtime.controller = nullptr;
        runtime.animator = -1;
        StoreRuntime(data, runtime);
    }
};

constexpr SScriptPinDesc kModifyMeshSetPins[] = {ScriptPin("name", 0, Symbol), ScriptPin("deactivate", 8, Integer),
                                                 ScriptPin("exclusive", 12, Integer), ScriptPin("actor", 16, Symbol),
                                                 ScriptPin("attachment", 24, Symbol)};
// Offsets must match SSetAnimatedRealNodeData; the last pin, duration, ends at 40, where the
// run-time part begins.
constexpr SScriptPinDesc kSetAnimatedRealPins[] = {
    ScriptPin("actor", 0, Symbol),     ScriptPin("attachment", 8, Symbol), ScriptPin("channelid", 16, Symbol),
    ScriptPin("value", 24, Real),      ScriptPin("behavior", 28, Integer), ScriptPin("persistent", 32, Integer),
    ScriptPin("duration", 36, Real)};
} // namespace

void SetScriptMeshSetLookup(ScriptMeshSetLookupFn lookup)
{
    g_meshSetLookup = lookup;
}

// Affects later starts only; a running node keeps the controller it already obtained.
void SetScriptAnimatorLookup(ScriptAnimatorLookupFn lookup)
{
    g_animatorLookup = lookup;
}

// Lower-bound search that returns the entry's index field, not its table position. For symbols 10,
// 20, 30 and a search for 20, the range shrinks from [0,3) to [0,1) to [1,1), and entry 1 matches.
// A search for 40 ends with low at 3, which the count check rejects before the table is read; an
// empty table ends the same way.
i64 FindMeshSetIndex(const SMeshSetName* names, u64 count, u64 symbol)
{
    u64 low = 0;
    u64 high = count;
    while (low < high)
    {
        const u64 middle = low + (high - low) / 2;
        if (names[middle].symbol < symbol)
            low = middle + 1;
        else
            high = middle;
    }
    return low < count && names[low].symbol == symbol ? static_cast<i64>(names[low].index) : -1;
}

void ApplyMeshSetRequest(const SMeshSetView& view, u64 name, i32 deactivate, i32 exclusive)
{
    if (name == CSymbol64::kEmpty)
    {
        FillActiveMasks(view, deactivate != 0);
        return;
    }
    const i64 found = FindMeshSetIndex(view.names, view.nameCount, name);
    // Tested before any mask is written, so an unknown name changes nothing even with exclusive
    // set. An index of 256 or more would fall outside the four mask words.
    if (found < 0 || found >= kMeshSetMaskBits)
        return;
    // Puts every set into the opposite state first; the loop below then gives the named set the
    // requested one.
    if (exclusive != 0)
        FillActiveMasks(view, deactivate != 0);
    // Set 70, for example, lives in word 1 at bit 6.
    const u64 word = static_cast<u64>(found) / 64;
    const u64 bit = 1ull << (static_cast<u64>(found) % 64);
    if (view.heldMask != nullptr && (view.heldMask[word] & bit) != 0)
        return;
    for (u32 v = 0; v < view.viewportCount; ++v)
    {
        if (deactivate != 0)
            view.activeMasks[v][word] &= ~bit;
        else
            view.activeMasks[v][word] |= bit;
    }
}

// The first argument forms the entry names, which must match the declarations in the header.
ZYR_SCRIPT_NODE_ENTRIES(ModifyMeshSetNode, SModifyMeshSetNode, kModifyMeshSetPins)
ZYR_SCRIPT_NODE_ENTRIES(SetAnimatedRealNode, SSetAnimatedRealNode, kSetAnimatedRealPins)
} // namespace NZyrEngine
