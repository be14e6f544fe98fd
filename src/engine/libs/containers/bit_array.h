#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CAllocator;

// A fixed set of bits over u64 words taken from an allocator: bit i is bit
// i mod 64 of word i / 64. Reset sizes it; it never grows by itself.
class CBitArray
{
public:
    CAllocator* allocator = nullptr;
    u64* words = nullptr;
    u64 wordCapacity = 0;
    u64 wordCount = 0;
    u64 bitCount = 0;

    CBitArray() = default;
    ~CBitArray() { Release(); }
    CBitArray(const CBitArray&) = delete;
    CBitArray& operator=(const CBitArray&) = delete;

    // Frees the old words, then takes n / 64 + 1 zeroed words from owner for n bits (n = 0 only frees); false
    // (the set then empty) when owner is null or gives no memory.
    bool Reset(CAllocator* owner, u64 n);
    // Gives the words back to their allocator and clears every field.
    void Release();

    // True when bit i is set; false past the bit count.
    bool Test(u64 i) const { return i < bitCount && (words[i >> 6] >> (i & 63)) & 1u; }
    // Sets bit i; nothing past the bit count.
    void Set(u64 i)
    {
        if (i < bitCount)
            words[i >> 6] |= 1ull << (i & 63);
    }
    // Clears bit i; nothing past the bit count.
    void Clear(u64 i)
    {
        if (i < bitCount)
            words[i >> 6] &= ~(1ull << (i & 63));
    }
    // The highest set bit below index into *out; false when none is set below it.
    bool FindLastSetBelow(u64 index, u64* out) const;
    // The lowest set bit at or above index into *out; false when none is set from there on.
    bool FindFirstSetFrom(u64 index, u64* out) const;
};
} // namespace NZyrEngine
