#pragma once

#include "base/types.h"

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace NZyrEngine
{
// Small writers of RIFF/WAVE media for the tests, independent of the parser they test.
namespace NRiffTest
{
// Builds RIFF files chunk by chunk, independent of the parser.
class RiffWriter
{
public:
    explicit RiffWriter(const char* form = "WAVE")
    {
        Append("RIFF", 4);
        U32(0);
        Append(form, 4);
    }
    // Chunks only, for the inside of a list.
    struct Bare
    {
    };
    explicit RiffWriter(Bare) {}
    RiffWriter& Chunk(const char* id, const std::vector<u8>& body, bool pad = true)
    {
        Append(id, 4);
        U32(static_cast<u32>(body.size()));
        bytes.insert(bytes.end(), body.begin(), body.end());
        if (pad && (body.size() & 1))
            bytes.push_back(0);
        return *this;
    }
    // A chunk header declaring size bytes, with no body (for data chunks that run past the bytes given).
    RiffWriter& Header(const char* id, u32 size)
    {
        Append(id, 4);
        U32(size);
        return *this;
    }
    void Append(const void* p, size_t n) { bytes.insert(bytes.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n); }
    void U32(u32 v) { Append(&v, 4); }
    std::vector<u8> bytes;
};

inline std::vector<u8> Le(std::initializer_list<u32> words)
{
    std::vector<u8> out;
    for (u32 w : words)
        for (u32 b = 0; b < 4; ++b)
            out.push_back(static_cast<u8>(w >> (8 * b)));
    return out;
}

// An extensible-format chunk: tag, channels, rate, block align, bits, channel mask.
inline std::vector<u8> Format(u16 tag, u16 channels, u32 rate, u16 blockAlign, u16 bits, u32 mask)
{
    std::vector<u8> f(24, 0);
    std::memcpy(&f[0], &tag, 2);
    std::memcpy(&f[2], &channels, 2);
    std::memcpy(&f[4], &rate, 4);
    const u32 bytesPerSecond = rate * blockAlign;
    std::memcpy(&f[8], &bytesPerSecond, 4);
    std::memcpy(&f[12], &blockAlign, 2);
    std::memcpy(&f[14], &bits, 2);
    f[16] = 6;
    std::memcpy(&f[20], &mask, 4);
    return f;
}

inline std::vector<u8> Cues(std::initializer_list<std::pair<u32, u32>> points)
{
    std::vector<u8> body = Le({static_cast<u32>(points.size())});
    for (auto [id, position] : points)
    {
        const std::vector<u8> point = Le({id, position, 0x61746164, 0, 0, position});
        body.insert(body.end(), point.begin(), point.end());
    }
    return body;
}

inline std::vector<u8> Label(u32 id, const char* text)
{
    std::vector<u8> body = Le({id});
    body.insert(body.end(), text, text + std::strlen(text) + 1);
    return body;
}

// A sampler chunk with loopCount loops, extra sampler-data bytes before the first loop's fields.
inline std::vector<u8> Sampler(u32 loopCount, u32 extra, u32 start, u32 end)
{
    std::vector<u8> body = Le({0, 0, 0, 60, 0, 0, 0, loopCount, extra});
    body.resize(body.size() + extra, 0xEE);
    const std::vector<u8> loop = Le({1, 0, start, end, 0, 0});
    body.insert(body.end(), loop.begin(), loop.end());
    return body;
}

} // namespace NRiffTest
} // namespace NZyrEngine
