// The engine's six script expressions: a float equality test, sine, cosine,
// a pass-through print, a unique-name generator and the mask of the active
// screen viewports. Each reads its inputs through the module's read callback
// (an input the module does not supply keeps its initial value), computes and
// writes one output through the write callback; none keeps state.
#pragma once

#include "base/types.h"
#include "script/script_context.h"

namespace NZyrEngine
{
// Answers the number of screen viewports of the current layout.
using ScriptViewportCountFn = u32 (*)();
// Installs the viewport count query (null: one full-screen viewport, as without graphics).
void SetScriptViewportCountQuery(ScriptViewportCountFn query);

// The symbol of the prefix's name followed by eight lower-case hex digits of seed ^ word40 ^ word16 of the record.
u64 MakeUniqueNameSymbol(u64 prefix, const void* record);

void EqualExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
void SinExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
void CosExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
void PrintRealExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
void GenerateUniqueNameExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
void ActiveViewportMaskExpression(void* record, u64 id, ScriptValueWriteFn write, ScriptValueReadFn read);
} // namespace NZyrEngine
