/*
 * Keeps the tables of built-in nodes and expressions and enters them into the script registries.
 * The tables are the single source: the exported name lists are taken from them, and registration
 * walks them in order, hashing each name into the symbol it is registered under. Adding a node
 * therefore means a new row, a higher count in the header and one more element in the name list.
 */
#include "script/builtin_nodes.h"

#include "containers/symbol64.h"
#include "script/builtin_expressions.h"
#include "script/debug_nodes.h"
#include "script/particle_effect_node.h"
#include "script/scene_nodes.h"
#include "script/script_registry.h"

namespace NZyrEngine
{
namespace
{
struct SBuiltInNode
{
    // Its hash is the registry key, so renaming a node changes the symbol that finds it.
    const char* name;
    ScriptNodeExecuteFn executor;
    ScriptNodeInspectFn inspector;
};

struct SBuiltInExpression
{
    const char* name;
    ScriptExpressionFn function;
};

// More rows than the count do not compile, but fewer would leave a row with null pointers at the
// end.
constexpr SBuiltInNode kNodes[kBuiltInScriptNodeCount] = {
    {"DebugPrintNode", &ExecuteDebugPrintNode, &InspectDebugPrintNode},
    {"Debug3DTextNode", &ExecuteDebug3DTextNode, &InspectDebug3DTextNode},
    {"DebugPrintIntegerNode", &ExecuteDebugPrintIntegerNode, &InspectDebugPrintIntegerNode},
    {"DebugPrintRealNode", &ExecuteDebugPrintRealNode, &InspectDebugPrintRealNode},
    {"DebugPrintReal2Node", &ExecuteDebugPrintReal2Node, &InspectDebugPrintReal2Node},
    {"DebugPrintReal3Node", &ExecuteDebugPrintReal3Node, &InspectDebugPrintReal3Node},
    {"DebugPrintReal4Node", &ExecuteDebugPrintReal4Node, &InspectDebugPrintReal4Node},
    {"DebugPrintSymbolNode", &ExecuteDebugPrintSymbolNode, &InspectDebugPrintSymbolNode},
    {"DelayNode", &ExecuteDelayNode, &InspectDelayNode},
    {"ParticleEffectNode", &ExecuteParticleEffectNode, &InspectParticleEffectNode},
    {"RandomDelayNode", &ExecuteRandomDelayNode, &InspectRandomDelayNode},
    {"SetAnimatedRealNode", &ExecuteSetAnimatedRealNode, &InspectSetAnimatedRealNode},
    {"ModifyMeshSetNode", &ExecuteModifyMeshSetNode, &InspectModifyMeshSetNode},
};

constexpr SBuiltInExpression kExpressions[kBuiltInScriptExpressionCount] = {
    {"EqualExpression", &EqualExpression},
    {"SinExpression", &SinExpression},
    {"CosExpression", &CosExpression},
    {"PrintRealExpression", &PrintRealExpression},
    {"GenerateUniqueNameExpression", &GenerateUniqueNameExpression},
    {"ActiveViewportMaskExpression", &ActiveViewportMaskExpression},
};
} // namespace

// Written out by index, so it has to grow with the table; a missing element would be a null name.
const char* const kBuiltInScriptNodeNames[kBuiltInScriptNodeCount] = {
    kNodes[0].name, kNodes[1].name, kNodes[2].name,  kNodes[3].name,  kNodes[4].name,  kNodes[5].name, kNodes[6].name,
    kNodes[7].name, kNodes[8].name, kNodes[9].name, kNodes[10].name, kNodes[11].name, kNodes[12].name,
};

const char* const kBuiltInScriptExpressionNames[kBuiltInScriptExpressionCount] = {
    kExpressions[0].name, kExpressions[1].name, kExpressions[2].name,
    kExpressions[3].name, kExpressions[4].name, kExpressions[5].name,
};

bool RegisterBuiltInScriptNodes()
{
    bool ok = true;
    // The registration stands left of the && so that it runs even after an earlier failure; with
    // ok first, one failure would skip all the rest.
    for (const SBuiltInNode& node : kNodes)
        ok = RegisterScriptNode(NSymbolDetail::HashConst(node.name, CSymbol64::kEmpty), node.executor,
                                node.inspector) &&
             ok;
    for (const SBuiltInExpression& expression : kExpressions)
        ok = RegisterScriptExpression(NSymbolDetail::HashConst(expression.name, CSymbol64::kEmpty),
                                      expression.function) &&
             ok;
    return ok;
}
} // namespace NZyrEngine
