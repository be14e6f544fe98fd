#pragma once

// Particle-system definitions and curves for tests: a writer of the 1,592-byte record by field offset (with every
// channel inactive and free of curves, no curves, no limit) and of curve assets, independent of the readers.
#include "base/types.h"

#include <cstring>
#include <vector>

namespace NZyrEngine
{
class CParticleDefWriter
{
public:
    CParticleDefWriter() : bytes(1592, 0)
    {
        for (u32 i = 0; i < 16; ++i)
            U64(8 + 8 * i, ~0ull);
        for (u32 c = 0; c < 54; ++c)
            Channel(c, 31, 0, 0);
        U32(1324, 0xFFFFFFFFu);
        Range(1028, 1.0f, 1.0f);     // duration
        Range(1092, 10.0f, 10.0f);   // lifetime
        Range(1108, 1.0f, 1.0f);     // weight
        Range(1116, 1.0f, 1.0f);     // size
        F32(1056, 1.0f);             // scale
        Range(1124, 1.0f, 1.0f);     // red
        Range(1132, 1.0f, 1.0f);     // green
        Range(1140, 1.0f, 1.0f);     // blue
        Range(1148, 1.0f, 1.0f);     // alpha
        Range(1236, 100.0f, 100.0f); // velocity retention, percent
        Range(1244, 100.0f, 100.0f); // spin retention
        for (u32 k = 0; k < 5; ++k)
            U32(1328 + 48 * k + 40, 0xFFFFFFFFu); // animators without input
    }
    CParticleDefWriter& U64(u64 at, u64 v) { return Put(at, v); }
    CParticleDefWriter& U32(u64 at, u32 v) { return Put(at, v); }
    CParticleDefWriter& F32(u64 at, f32 v) { return Put(at, v); }
    CParticleDefWriter& Range(u64 at, f32 lo, f32 hi)
    {
        Put(at, lo);
        return Put(at + 4, hi);
    }
    CParticleDefWriter& Flags(u64 flags) { return Put(0, flags); }
    CParticleDefWriter& Channel(u32 c, u32 curve, u32 op, u32 input, u32 derivative = 0)
    {
        const u32 words[4] = {curve, op, input, derivative};
        std::memcpy(bytes.data() + 136 + 16 * c, words, sizeof words);
        return *this;
    }

    std::vector<u8> bytes;

private:
    template <class T> CParticleDefWriter& Put(u64 at, T v)
    {
        std::memcpy(bytes.data() + at, &v, sizeof v);
        return *this;
    }
};

// A curve asset: key count, keys, first x, last x, a word, flags (1: linear).
inline std::vector<u8> WriteCurve(const std::vector<std::pair<f32, f32>>& keys, u32 flags = 1)
{
    std::vector<u8> out;
    const auto put = [&out](const void* p, size_t n)
    { out.insert(out.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n); };
    const u32 count = static_cast<u32>(keys.size());
    put(&count, 4);
    for (const auto& key : keys)
    {
        put(&key.first, 4);
        put(&key.second, 4);
    }
    const f32 first = keys.empty() ? 0.0f : keys.front().first, last = keys.empty() ? 0.0f : keys.back().first;
    const u32 word = 0;
    put(&first, 4);
    put(&last, 4);
    put(&word, 4);
    put(&flags, 4);
    return out;
}
} // namespace NZyrEngine
