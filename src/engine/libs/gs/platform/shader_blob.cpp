/*
 * Parses a shader blob front to back in one pass, with a cursor that shrinks as it reads, and
 * stops at the first field that does not fit. Each length decides where the next field starts, so
 * fields can only be taken in layout order. The text views in the result point into the caller's
 * bytes, which must outlive them.
 */
#include "gs/platform/shader_blob.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Slots per table: 14 constant buffers, 128 textures, 8 unordered-access views.
constexpr u32 kSlotLimits[kGsBindingKindCount] = {14, 128, 8};

class CBlobCursor
{
public:
    CBlobCursor(const u8* bytes, u64 size) : m_at(bytes), m_left(size) {}

    // Built from single bytes, so host byte order and alignment do not matter: a text of odd
    // length shifts every later integer.
    bool ReadU32(u32* out)
    {
        if (m_left < 4)
            return false;
        *out = static_cast<u32>(m_at[0]) | (static_cast<u32>(m_at[1]) << 8) | (static_cast<u32>(m_at[2]) << 16) |
               (static_cast<u32>(m_at[3]) << 24);
        m_at += 4;
        m_left -= 4;
        return true;
    }

    // A length-prefixed byte string of at most limit bytes.
    bool ReadText(u64 limit, std::string_view* out)
    {
        u32 length = 0;
        if (!ReadU32(&length) || length > limit || length > m_left)
            return false;
        *out = std::string_view(reinterpret_cast<const char*>(m_at), length);
        m_at += length;
        m_left -= length;
        return true;
    }

    u64 Left() const { return m_left; }

private:
    const u8* m_at;
    u64 m_left;
};
} // namespace

bool ReadShaderBlob(const void* bytes, u64 size, EGsStage stage, SGsShaderBlob* out)
{
    if (bytes == nullptr || out == nullptr)
        return false;
    CBlobCursor cursor(static_cast<const u8*>(bytes), size);
    u32 magic = 0;
    u32 stageValue = 0;
    if (!cursor.ReadU32(&magic) || magic != kShaderBlobMagic || !cursor.ReadU32(&stageValue) ||
        stageValue != static_cast<u32>(stage))
        return false;
    out->stage = stage;
    // The GLSL length has no limit of its own (~0ull); the bytes left bound it.
    if (!cursor.ReadText(kShaderBlobMaxName, &out->name) || !cursor.ReadText(~0ull, &out->glsl) || out->glsl.empty())
        return false;
    if (out->glsl.find('\0') != std::string_view::npos)
        return false;
    // The count is checked before the loop because it bounds the index into a fixed array.
    if (!cursor.ReadU32(&out->inputCount) || out->inputCount > kShaderBlobMaxInputs)
        return false;
    for (u32 i = 0; i < out->inputCount; ++i)
    {
        SGsBlobInput& input = out->inputs[i];
        if (!cursor.ReadText(kShaderBlobMaxSemantic, &input.semantic) || input.semantic.empty() ||
            !cursor.ReadU32(&input.semanticIndex) || !cursor.ReadU32(&input.location))
            return false;
    }
    if (!cursor.ReadU32(&out->bindingCount) || out->bindingCount > kShaderBlobMaxBindings)
        return false;
    for (u32 i = 0; i < out->bindingCount; ++i)
    {
        SGsBlobBinding& binding = out->bindings[i];
        u32 kind = 0;
        // The kind must be checked before it indexes kSlotLimits. Constant buffer slot 13 passes,
        // 14 is refused.
        if (!cursor.ReadU32(&kind) || kind >= kGsBindingKindCount || !cursor.ReadU32(&binding.slot) ||
            binding.slot >= kSlotLimits[kind] || !cursor.ReadU32(&binding.glBinding))
            return false;
        binding.kind = static_cast<EGsBindingKind>(kind);
    }
    return cursor.Left() == 0;
}
} // namespace NZyrEngine
