// The engine's debug print nodes and delay nodes. Print nodes with a value
// log "[DEBUGPRINT] <message> <value>" on every update until their duration
// of game time has passed; the two inert print nodes accept their pins and
// finish. The delay nodes wait a fixed or a randomly drawn number of seconds
// of game time, so neither advances while the simulation is paused.
#pragma once

#include "base/types.h"
#include "script/script_context.h"

namespace NZyrEngine
{
// The update step of DelayNode on its data block: true while its time has not passed since its start.
bool UpdateDelayNode(const u8* data);

// Executors and inspectors, one pair per node.
i64 ExecuteDebugPrintNode(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectDebugPrintNode(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
i64 ExecuteDebug3DTextNode(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectDebug3DTextNode(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
i64 ExecuteDebugPrintIntegerNode(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectDebugPrintIntegerNode(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
i64 ExecuteDebugPrintRealNode(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectDebugPrintRealNode(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
i64 ExecuteDebugPrintReal2Node(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectDebugPrintReal2Node(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
i64 ExecuteDebugPrintReal3Node(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectDebugPrintReal3Node(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
i64 ExecuteDebugPrintReal4Node(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectDebugPrintReal4Node(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
i64 ExecuteDebugPrintSymbolNode(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectDebugPrintSymbolNode(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
i64 ExecuteDelayNode(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectDelayNode(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
i64 ExecuteRandomDelayNode(SScriptNodeState* state, void* reserved, void* argument, u64 extra);
void InspectRandomDelayNode(u64 node, const char* path, u32 kind, i32* offset, ScriptPinSetterFn* setter);
} // namespace NZyrEngine
