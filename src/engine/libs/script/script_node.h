// The executor protocol that every built-in node follows, as one template.
//
// A node type TNode supplies its data-block layout and steps:
//   static constexpr i32 kRuntimeOffset;            where the run-time part begins
//   static void Construct(u8* data);                writes the pin defaults and constructs the run-time part
//   static void Start(u8* data, u64 extra);         optional start step
//   static bool Update(u8* data);                   optional update step; true keeps the node running
//   static void Stop(u8* data);                     optional stop step (on finishing and on a stop request)
// State 0 constructs the block, stores the record's address as the run-time
// part's first field and asks to be called again. State 1 runs the start
// step and goes straight on to state 2 in the same call. State 2 runs the
// update step; with a positive deadline the node finishes once the context's
// time reaches it (the update's answer is ignored), otherwise when the update
// answers false (a node without an update step finishes at once). Finishing
// and state 3 run the stop step and return 0; any other state returns 0.
#pragma once

#include "base/types.h"
#include "script/script_context.h"
#include "script/script_pins.h"

#include <cstring>

namespace NZyrEngine
{
// The record pointer at the head of every run-time part.
inline SScriptNodeState* GetScriptNodeOwner(const u8* runtime)
{
    SScriptNodeState* owner;
    std::memcpy(&owner, runtime, sizeof(owner));
    return owner;
}

// Reads a value of type T at data + offset (data blocks are packed to 4 bytes).
template <class T> T ReadScriptField(const u8* data, i32 offset)
{
    T value;
    std::memcpy(&value, data + offset, sizeof(T));
    return value;
}

// Writes a value of type T at data + offset.
template <class T> void WriteScriptField(u8* data, i32 offset, T value)
{
    std::memcpy(data + offset, &value, sizeof(T));
}

// True while the time since start is below duration (or the comparison is unordered, a NaN): the elapsed-time
// test of the timed nodes.
inline bool ScriptTimeRemains(f32 now, f32 start, f32 duration)
{
    return !(now - start >= duration);
}

// Resolves actor and attachment through the context of the record that the run-time part points to; null without
// an owner record or a resolve callback.
CNode3D* ResolveScriptActor(const u8* runtime, u64 actor, u64 attachment, u64 extra);

// The executor of node type TNode.
template <class TNode> i64 ExecuteScriptNode(SScriptNodeState* state, void*, void*, u64 extra)
{
    u8* data = static_cast<u8*>(state->data);
    // A running node is called on every update: that state is tested first.
    i64 step = state->state;
    if (step == kScriptNodeCreate)
    {
        SScriptNodeState* none = nullptr;
        std::memcpy(data + TNode::kRuntimeOffset, &none, sizeof(none));
        TNode::Construct(data);
        std::memcpy(data + TNode::kRuntimeOffset, &state, sizeof(state));
        state->state = kScriptNodeStart;
        return kScriptNodeRunning;
    }
    if (step == kScriptNodeStart)
    {
        if constexpr (requires { TNode::Start(data, extra); })
            TNode::Start(data, extra);
        state->state = kScriptNodeUpdate;
        step = kScriptNodeUpdate;
    }
    if (step == kScriptNodeUpdate) [[likely]]
    {
        bool running = false;
        if constexpr (requires { TNode::Update(data); })
            running = TNode::Update(data);
        if (state->deadline > 0)
            running = state->context != nullptr && static_cast<i64>(state->context->now) < state->deadline;
        if (running)
            return kScriptNodeRunning;
    }
    else if (step != kScriptNodeStop)
        return kScriptNodeFinished;
    // Finishing and a stop request both run the stop step.
    if constexpr (requires { TNode::Stop(data); })
        TNode::Stop(data);
    return kScriptNodeFinished;
}
} // namespace NZyrEngine

// Defines Execute<name> (the protocol over node type) and Inspect<name> (the inspector over the descriptor array
// pins) in the enclosing namespace.
#define ZYR_SCRIPT_NODE_ENTRIES(name, type, pins)                                                                      \
    i64 Execute##name(SScriptNodeState* state, void* reserved, void* argument, u64 extra)                              \
    {                                                                                                                  \
        return ExecuteScriptNode<type>(state, reserved, argument, extra);                                              \
    }                                                                                                                  \
    void Inspect##name(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter)                   \
    {                                                                                                                  \
        InspectScriptPinsOf<pins>(node, path, kind, offset, setter);                                                   \
    }
