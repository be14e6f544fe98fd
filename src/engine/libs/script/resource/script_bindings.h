// The bindings table that a compiled script-node module receives from its
// export "setup_bindings": the program fills the lookups (entries 0-2) and
// the empty hook (entry 11), the module fills its entry points. The program
// clears the table before the call and skips every entry the module left
// null. The layout (23 pointer-sized entries) is a binary contract.
#pragma once

#include "base/types.h"
#include "script/script_context.h"

#include <cstddef>

namespace NZyrEngine
{
// The event record handed to a module's PostEvent.
struct SScriptEvent
{
    u64 event;
    u64 symbol1;
    u64 symbol2;
    u16 value16;
    u16 padding[3];
    u64 symbol3;
    u64 value64;
};
static_assert(sizeof(SScriptEvent) == 48 && offsetof(SScriptEvent, symbol3) == 32);

using ScriptFindNodeFn = ScriptNodeExecuteFn (*)(u64 symbol);
using ScriptFindExpressionFn = ScriptExpressionFn (*)(u64 symbol);
using ScriptInspectPinFn = void (*)(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
using ScriptOnStartFn = void (*)(SScriptContext* context, u32 seed);
using ScriptContextFn = void (*)(SScriptContext* context);
using ScriptSignalFn = void (*)(SScriptContext* context, u64 symbol);
using ScriptSetParameterFn = void (*)(SScriptContext* context, u64 name, u64 type, const void* value);
using ScriptGetNodeCountFn = i32 (*)(void* resource, SScriptContext* context);
using ScriptPostEventFn = void (*)(SScriptContext* context, const SScriptEvent* event);
using ScriptQueryCountFn = void (*)(u64 name, void** out, i32* count);
using ScriptHookFn = void (*)();

// The table; entries 7, 8, 12-14, 17-19 and 22 are not used by the program.
struct SScriptBindings
{
    ScriptFindNodeFn findNode;             // 0, program
    ScriptFindExpressionFn findExpression; // 1, program
    ScriptInspectPinFn inspectPin;         // 2, program
    ScriptOnStartFn onStart;               // 3
    ScriptContextFn onActivateBegin;       // 4
    ScriptSignalFn onActivateSignal;       // 5
    ScriptContextFn onActivateEnd;         // 6
    void* unused7[2];                      // 7, 8
    ScriptContextFn onDeactivate;          // 9
    ScriptContextFn onUpdate;              // 10
    ScriptHookFn emptyHook;                // 11, program
    void* unused12[3];                     // 12 - 14
    ScriptSetParameterFn setParameter;     // 15
    ScriptGetNodeCountFn getNodeCount;     // 16
    void* unused17[3];                     // 17 - 19
    ScriptPostEventFn postEvent;           // 20
    ScriptQueryCountFn queryCount;         // 21
    void* unused22;                        // 22
};
static_assert(sizeof(SScriptBindings) == 23 * 8 && offsetof(SScriptBindings, postEvent) == 20 * 8);
static_assert(offsetof(SScriptBindings, setParameter) == 15 * 8 && offsetof(SScriptBindings, emptyHook) == 11 * 8);

// The module export's signature and name.
using ScriptSetupBindingsFn = void (*)(SScriptBindings* bindings);
inline constexpr const char* kScriptSetupBindingsName = "setup_bindings";
} // namespace NZyrEngine
