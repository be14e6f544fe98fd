// Fuzz target for pin binding and the game's value formatting. The first byte
// is the value kind (any value, so kinds above 6 come up), the next four an
// integer and the next four a real for the formatters, the fifth the flags of
// SecondsToTime; the rest is a pin path. The path is bound on every
// registered node: a bound pin must lie inside the node's pin block, and its
// setter is applied to a block of exactly that size, so that a write past it
// is caught.
#include "containers/symbol64.h"
#include "containers/testing/fuzz_error_db.h"
#include "game/qorvale/script_formatting.h"
#include "game/qorvale/script_nodes.h"
#include "script/builtin_nodes.h"
#include "script/script_pins.h"
#include "script/script_registry.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Every registered node with the size of its pin block (where its run-time part begins).
struct SNodeBlock
{
    const char* name;
    i32 pinBytes;
};

constexpr SNodeBlock kNodes[] = {
    {"DebugPrintNode", 24},
    {"Debug3DTextNode", 40},
    {"DebugPrintIntegerNode", 16},
    {"DebugPrintRealNode", 16},
    {"DebugPrintReal2Node", 24},
    {"DebugPrintReal3Node", 24},
    {"DebugPrintReal4Node", 32},
    {"DebugPrintSymbolNode", 24},
    {"DelayNode", 4},
    {"ParticleEffectNode", 168},
    {"RandomDelayNode", 8},
    {"SetAnimatedRealNode", 40},
    {"ModifyMeshSetNode", 32},
    {"QorScriptNodeShowMesh", 64},
    {"QorScriptNodePlaySound", 24},
    {"QorScriptNodeSetSoundParm", 24},
    {"QorScriptNodeSetSoundSwitch", 24},
    {"QorScriptNodeSetMaterialParm", 32},
    {"QorScriptNodeSetParm", 88},
    {"QorScriptNodeSendEvent", 80},
    {"QorScriptNodeSetHidden", 72},
    {"QorScriptNodeEnableSceneSet", 32},
    {"QorScriptNodeRumble", 16},
    {"QorScriptNodeRumbleDirect", 12},
    {"QorScriptNodeCameraShake", 24},
    {"QorScriptNodeSetSmartTagHidden", 4},
    {"QorScriptNodeSetFullScreenBloom", 16},
    {"QorScriptNodeSetFullScreenChromAber", 40},
    {"QorScriptNodeSetFullScreenExposure", 16},
    {"QorScriptNodeSetFullScreenTint", 32},
    {"QorScriptNodeSetFullScreenVignette", 24},
};

// The registries with every node, made on the first input and destroyed at process exit, before the memory
// system goes down.
bool RegisterOnce()
{
    struct SRegistries
    {
        bool made = CreateScriptRegistries() && RegisterBuiltInScriptNodes() && RegisterQorScriptNodes();
        ~SRegistries() { DestroyScriptRegistries(); }
    };
    static SRegistries registries;
    return registries.made;
}

// A source value good for every kind: 8 bytes that are also the start of a string, or a pointer to one.
void ApplySetter(ScriptPinSetterFn setter, i32 offset, i32 pinBytes, u32 kind)
{
    std::vector<u8> block(static_cast<size_t>(pinBytes));
    static const char text[] = "fuzzvalue";
    const char* pointer = text;
    const void* source = kind == static_cast<u32>(EScriptValueKind::StringPointer) ? static_cast<const void*>(&pointer)
                                                                                   : static_cast<const void*>(text);
    setter(block.data(), offset, source);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzThreadErrorDb();
    FuzzCheck(RegisterOnce());
    if (size < 10)
        return 0;
    const u32 kind = data[0];
    i32 integer;
    f32 real;
    std::memcpy(&integer, data + 1, 4);
    std::memcpy(&real, data + 5, 4);
    const u8 flags = data[9];
    const std::string path(reinterpret_cast<const char*>(data + 10), size - 10);

    for (const SNodeBlock& node : kNodes)
    {
        i32 offset = -1;
        ScriptPinSetterFn setter = nullptr;
        InspectScriptNodePin(NSymbolDetail::HashConst(node.name, CSymbol64::kEmpty), path.c_str(), kind, &offset,
                             &setter);
        FuzzCheck(setter != nullptr);
        FuzzCheck(offset >= 0 && offset + 4 <= node.pinBytes);
        if (setter != &ScriptEmptySetter)
            ApplySetter(setter, offset, node.pinBytes, kind);
    }

    char out[64];
    // The second integer comes from the real where it fits one; converting one that does not is undefined.
    const i32 fromReal = std::fabs(real) < 2.0e9f ? static_cast<i32>(real) : 0;
    FormatIntToString({integer, fromReal}, out);
    FuzzCheck(std::strlen(out) < 64);
    FormatRealToString(&real, out);
    FuzzCheck(std::strlen(out) < 64);
    FormatSecondsToTime({real, u8(flags & 1), u8(flags & 2), u8(flags & 4), u8(flags & 8)}, out);
    FuzzCheck(std::strlen(out) < 64);
    return 0;
}
