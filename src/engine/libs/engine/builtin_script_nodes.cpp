/*
 * Keeps the process-wide script node registry pointer and the built-in names; registration fills
 * the registry passed in, not the published one, so a caller does both steps.
 */
#include "engine/builtin_script_nodes.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
std::atomic<CScriptNodeRegistry*> g_scriptNodeRegistry{nullptr};
} // namespace

// The header's constant fixes the size: an extra name fails to compile, while a missing one leaves
// a null entry for the registration loop.
const char* const kBuiltInScriptNodeNames[kBuiltInScriptNodeCount] = {
    "DebugPrintNode",      "Debug3DTextNode",     "DebugPrintIntegerNode", "DebugPrintRealNode", "DebugPrintReal2Node",
    "DebugPrintReal3Node", "DebugPrintReal4Node", "DebugPrintSymbolNode",  "DelayNode",          "ParticleEffectNode",
    "RandomDelayNode",     "SetAnimatedRealNode", "ModifyMeshSetNode",
};

const char* const kBuiltInScriptExpressionNames[kBuiltInScriptExpressionCount] = {
    "EqualExpression",
    "SinExpression",
    "CosExpression",
    "PrintRealExpression",
    "GenerateUniqueNameExpression",
    "ActiveViewportMaskExpression",
};

CScriptNodeRegistry* GetScriptNodeRegistry()
{
    return g_scriptNodeRegistry.load(std::memory_order_acquire);
}

// Release pairs with the getter's acquire, so a thread that sees the pointer also sees what was
// written to the registry beforehand. Ownership stays outside.
void SetScriptNodeRegistry(CScriptNodeRegistry* registry)
{
    g_scriptNodeRegistry.store(registry, std::memory_order_release);
}

bool RegisterBuiltInScriptNodes(CScriptNodeRegistry* registry)
{
    if (registry == nullptr)
        return false;
    for (const char* name : kBuiltInScriptNodeNames)
        registry->RegisterNode(CSymbol64(NSymbolDetail::HashConst(name, CSymbol64::kEmpty)), name);
    for (const char* name : kBuiltInScriptExpressionNames)
        registry->RegisterExpression(CSymbol64(NSymbolDetail::HashConst(name, CSymbol64::kEmpty)), name);
    return true;
}
} // namespace NZyrEngine
