/*
 * Builds a blob by appending to one vector in the order the reader takes it: magic, stage, name,
 * GLSL, inputs, bindings. Integers and texts each go through one helper, and a text is its length
 * followed by its bytes. No value is checked, so tests can also write blobs that a device must
 * refuse.
 */
#pragma once

// Writes shader blobs for tests, byte by byte, independent of the reader.
#include "base/types.h"

#include <string>
#include <vector>

namespace NZyrEngine
{
struct SBlobWriterInput
{
    std::string semantic;
    u32 index;
    u32 location;
};

struct SBlobWriterBinding
{
    // A plain number, not EGsBindingKind, so unknown kinds can be written too.
    u32 kind;
    u32 slot;
    u32 glBinding;
};

inline void AppendBlobU32(std::vector<u8>& out, u32 value)
{
    // Lowest byte first on any host: 0x0102 becomes 02 01 00 00.
    for (u32 i = 0; i < 4; ++i)
        out.push_back(static_cast<u8>(value >> (8 * i)));
}

inline void AppendBlobText(std::vector<u8>& out, const std::string& text)
{
    AppendBlobU32(out, static_cast<u32>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// A blob of a stage (0 vertex ... 5 compute) with a name, GLSL text, inputs and bindings.
inline std::vector<u8> WriteTestBlob(u32 stage, const std::string& name, const std::string& glsl,
                                     const std::vector<SBlobWriterInput>& inputs = {},
                                     const std::vector<SBlobWriterBinding>& bindings = {})
{
    std::vector<u8> out;
    // Read as a little-endian u32, these four bytes are kShaderBlobMagic.
    out.insert(out.end(), {'Z', 'G', 'S', 'B'});
    AppendBlobU32(out, stage);
    AppendBlobText(out, name);
    AppendBlobText(out, glsl);
    AppendBlobU32(out, static_cast<u32>(inputs.size()));
    for (const SBlobWriterInput& input : inputs)
    {
        AppendBlobText(out, input.semantic);
        AppendBlobU32(out, input.index);
        AppendBlobU32(out, input.location);
    }
    AppendBlobU32(out, static_cast<u32>(bindings.size()));
    for (const SBlobWriterBinding& binding : bindings)
    {
        AppendBlobU32(out, binding.kind);
        AppendBlobU32(out, binding.slot);
        AppendBlobU32(out, binding.glBinding);
    }
    return out;
}
} // namespace NZyrEngine
