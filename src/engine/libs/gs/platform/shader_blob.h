#pragma once

#include "gs/platform/gs_api.h"

#include <string_view>

namespace NZyrEngine
{
// A shader stage's code as both devices take it. Layout, all integers little-endian u32:
//   magic "ZGSB", stage (EGsStage), name length, name bytes, GLSL 4.50 text length, text bytes,
//   vertex input count, per input {semantic length, semantic bytes, semantic index, GLSL location},
//   binding count, per binding {kind (EGsBindingKind), per-stage slot, GLSL binding}.
// The reader checks every length against the bytes that remain, so any byte string either parses into views
// of the blob or is refused; nothing is copied.
constexpr u32 kShaderBlobMagic = 0x4253475Au;
constexpr u32 kShaderBlobMaxName = 63;
constexpr u32 kShaderBlobMaxInputs = 32;
constexpr u32 kShaderBlobMaxBindings = 64;
constexpr u32 kShaderBlobMaxSemantic = 63;

// Which per-stage slot table a binding reads.
enum class EGsBindingKind : u32
{
    ConstantBuffer = 0,
    // A texture with the sampler of the same slot.
    Texture = 1,
    UnorderedAccess = 2,
};
constexpr u32 kGsBindingKindCount = 3;

struct SGsBlobInput
{
    std::string_view semantic;
    u32 semanticIndex;
    u32 location;
};

struct SGsBlobBinding
{
    EGsBindingKind kind;
    u32 slot;
    u32 glBinding;
};

struct SGsShaderBlob
{
    EGsStage stage;
    std::string_view name;
    std::string_view glsl;
    u32 inputCount;
    SGsBlobInput inputs[kShaderBlobMaxInputs];
    u32 bindingCount;
    SGsBlobBinding bindings[kShaderBlobMaxBindings];
};

// Reads a blob that must be of the given stage; false (out unspecified) for anything malformed: a wrong magic or
// stage, a length past the end, an empty text, a name or semantic too long, too many inputs or bindings, an
// unknown binding kind, a slot past its table, or bytes left over.
bool ReadShaderBlob(const void* bytes, u64 size, EGsStage stage, SGsShaderBlob* out);
} // namespace NZyrEngine
