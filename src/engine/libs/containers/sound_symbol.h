#pragma once

#include "base/types.h"

#include <type_traits>

namespace NZyrEngine
{
// The 32-bit id of a sound name (event, state, switch, trigger, game parameter, bus): the FNV-1 hash of the name
// lower-cased in ASCII (only 'A' to 'Z' are folded), offset basis 2166136261, prime 16777619, each byte multiplied
// in first and then XORed. 0 means none: null and empty text give 0. At most maxLength characters are hashed
// (callers that copy names into fixed buffers pass the buffer's limit).
constexpr u32 MakeSoundSymbol(const char* text, u64 maxLength = ~0ull)
{
    if (text == nullptr || text[0] == '\0')
        return 0;
    u32 hash = 2166136261u;
    for (u64 i = 0; i < maxLength && text[i] != '\0'; ++i)
    {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        hash *= 16777619u;
        hash ^= static_cast<u8>(c);
    }
    return hash;
}
} // namespace NZyrEngine

// Build-time sound id of a name: ZYR_SOUND_SYM("MasterVolume").
#define ZYR_SOUND_SYM(text) (std::integral_constant<::NZyrEngine::u32, ::NZyrEngine::MakeSoundSymbol(text)>::value)
