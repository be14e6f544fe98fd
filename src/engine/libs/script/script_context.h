// The records that a running script graph shares with its compiled module:
// the per-instance context, the per-node state record and the function types
// of node executors, node inspectors, expressions and pin setters. Their
// layouts are a binary contract with separately built modules and never
// change; the static asserts below pin every offset.
#pragma once

#include "base/types.h"

#include <cstddef>

namespace NZyrEngine
{
class CNode3D;
struct SScriptNodeState;

// Pin setter: converts the value at source and stores it at data + offset.
using ScriptPinSetterFn = void (*)(void* data, i32 offset, const void* source);
// Node executor: runs the step that state->state names; -1 asks to be called again, 0 means the node finished.
// reserved is never read; extra is handed on to the node's start step.
using ScriptNodeExecuteFn = i64 (*)(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
// Node inspector: where the pin named by a dotted path lives in the node's data block and which setter converts
// a value of kind into it.
using ScriptNodeInspectFn = void (*)(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
// Module callback that reads one input of expression id into value.
using ScriptValueReadFn = void (*)(u64 id, u64 pin, u32 kind, void* value);
// Module callback that writes one output of expression id.
using ScriptValueWriteFn = void (*)(u64 id, u64 pin, u32 kind, const void* value);
// Expression: reads its inputs through read, computes, writes its output through write.
using ScriptExpressionFn = void (*)(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
// Resolves an actor and attachment of the instance's owner to a scene node, null when there is none.
using ScriptResolveFn = CNode3D* (*)(void* user, u64 actor, u64 attachment, u64 extra);
// Memory entries of the context: a block of byteCount bytes from the engine's default allocator, and its return.
using ScriptAllocateFn = void* (*)(void* ignored, u32 byteCount);
using ScriptFreeFn = void (*)(void* ignored, void* block);

// The execution context of one script instance, handed by pointer to every module entry.
struct SScriptContext
{
    // Symbol of the script asset; the empty symbol until the instance starts.
    u64 asset;
    ScriptAllocateFn allocate;
    ScriptFreeFn free;
    u64 moduleWord24;
    ScriptResolveFn resolve;
    void* resolveUser;
    // Random value drawn when the instance starts.
    u32 seed;
    u32 reserved512[3];
    // Frame-clock simulation time at the instance's start, microseconds.
    u64 startTime;
    // The frame clock's last step, microseconds.
    u64 frameStep;
    // Frame-clock simulation time, microseconds; it stands still while the game is paused.
    u64 now;
    u64 moduleWord88;
    // The module's array of node-state records, null until the module sets it.
    SScriptNodeState* nodes;
    u64 moduleWord104;
};

static_assert(sizeof(SScriptContext) == 112);
static_assert(offsetof(SScriptContext, resolve) == 32 && offsetof(SScriptContext, seed) == 48);
static_assert(offsetof(SScriptContext, startTime) == 64 && offsetof(SScriptContext, now) == 80);
static_assert(offsetof(SScriptContext, nodes) == 96);

// States of a node-state record.
constexpr i64 kScriptNodeCreate = 0;
constexpr i64 kScriptNodeStart = 1;
constexpr i64 kScriptNodeUpdate = 2;
constexpr i64 kScriptNodeStop = 3;
// Executor results.
constexpr i64 kScriptNodeRunning = -1;
constexpr i64 kScriptNodeFinished = 0;
// Id of a free node-state record.
constexpr i64 kScriptNodeFreeId = -1;

// One running node, owned by the compiled module; arrays of them have a stride of 104 bytes.
struct SScriptNodeState
{
    SScriptContext* context;
    u64 moduleWord8;
    // The record's id; kScriptNodeFreeId marks a free record.
    i64 id;
    // kScriptNodeCreate .. kScriptNodeStop.
    i64 state;
    u64 moduleWords32[2];
    // Microseconds of context time; 0 or less means no deadline.
    i64 deadline;
    u64 moduleWords56[5];
    // The node's data block: pins, then the node's run-time part.
    void* data;
};

static_assert(sizeof(SScriptNodeState) == 104);
static_assert(offsetof(SScriptNodeState, id) == 16 && offsetof(SScriptNodeState, state) == 24);
static_assert(offsetof(SScriptNodeState, deadline) == 48 && offsetof(SScriptNodeState, data) == 96);

// The fixed value of the context's three reserved words.
constexpr u32 kScriptContextReservedValue = 512;

// Fills a context as an instance's construction does: empty asset, the memory entries, no resolver, seed 0, the
// reserved words 512, times and module words 0.
void InitScriptContext(SScriptContext* context);
// The context's allocate entry: byteCount bytes from the engine's default allocator, null when it cannot.
void* ScriptAllocate(void* ignored, u32 byteCount);
// The context's free entry: returns block to the engine's default allocator; null is ignored.
void ScriptFree(void* ignored, void* block);
// Script-node time: the frame clock's game time as single-precision seconds (0 without a clock).
f32 ScriptNow();
// The shared do-nothing hook that the program puts into a module's bindings table.
void ScriptEmptyHook();
} // namespace NZyrEngine
