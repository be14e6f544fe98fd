// The registration of the engine's built-in script nodes and expressions.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Numbers of built-in nodes and expressions.
constexpr u32 kBuiltInScriptNodeCount = 13;
constexpr u32 kBuiltInScriptExpressionCount = 6;

// Names of the built-in nodes and expressions, in the order of their registration.
extern const char* const kBuiltInScriptNodeNames[kBuiltInScriptNodeCount];
extern const char* const kBuiltInScriptExpressionNames[kBuiltInScriptExpressionCount];

// Registers the 13 nodes (executor and inspector), then the 6 expressions, each under the symbol of its name;
// false when the registries do not exist or memory runs out.
bool RegisterBuiltInScriptNodes();
} // namespace NZyrEngine
