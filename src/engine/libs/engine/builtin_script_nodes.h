// The engine's built-in script nodes and expressions, and the registration
// through which the scripting layer files them: the engine names them, the
// scripting layer binds each name to its executor and pin description (or,
// for an expression, its evaluator).
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
// Numbers of built-in nodes and expressions.
constexpr u32 kBuiltInScriptNodeCount = 13;
constexpr u32 kBuiltInScriptExpressionCount = 6;

// Names of the built-in nodes and expressions, in the order of their registration.
extern const char* const kBuiltInScriptNodeNames[kBuiltInScriptNodeCount];
extern const char* const kBuiltInScriptExpressionNames[kBuiltInScriptExpressionCount];

// The scripting layer's node and expression registries.
class CScriptNodeRegistry
{
public:
    virtual ~CScriptNodeRegistry() = default;
    // Files the node named by symbol (name is its text) with the layer's executor and pin description for it.
    virtual void RegisterNode(CSymbol64 symbol, const char* name) = 0;
    // Files the expression named by symbol (name is its text) with the layer's evaluator for it.
    virtual void RegisterExpression(CSymbol64 symbol, const char* name) = 0;
};

// The process's script node registry, null while no scripting layer is present.
CScriptNodeRegistry* GetScriptNodeRegistry();
// Publishes registry (null withdraws it).
void SetScriptNodeRegistry(CScriptNodeRegistry* registry);

// Registers the built-in nodes, all before the expressions, each under the symbol of its name, with registry;
// false, with nothing registered, when registry is null.
bool RegisterBuiltInScriptNodes(CScriptNodeRegistry* registry);
} // namespace NZyrEngine
