/*
 * Allocates the words of a fixed-size bit set and scans them a whole word at a time for the
 * nearest set bit in either direction. Reset has to succeed before a search can find anything:
 * with a bit count of 0 both searches return before they touch the words.
 */
#include "containers/bit_array.h"

#include "memory/allocator.h"

#include <cstring>

namespace NZyrEngine
{
bool CBitArray::Reset(CAllocator* owner, u64 n)
{
    Release();
    if (n == 0)
        return true;
    if (owner == nullptr)
        return false;
    // For n = 63 this is 1 word and for n = 64 it is 2, so word n / 64 exists even when n is a
    // multiple of 64.
    const u64 k = n / 64 + 1;
    // Aligned for its words: an owner's plain Allocate may hand out blocks aligned to less than 8 bytes.
    u64* storage = static_cast<u64*>(owner->AllocateAligned(alignof(u64), k * sizeof(u64)));
    if (storage == nullptr)
        return false;
    std::memset(storage, 0, k * sizeof(u64));
    allocator = owner;
    words = storage;
    wordCapacity = k;
    wordCount = k;
    bitCount = n;
    return true;
}

void CBitArray::Release()
{
    if (allocator != nullptr && words != nullptr)
        allocator->FreeAligned(words);
    allocator = nullptr;
    words = nullptr;
    wordCapacity = 0;
    wordCount = 0;
    bitCount = 0;
}

bool CBitArray::FindLastSetBelow(u64 index, u64* out) const
{
    if (index > bitCount)
        index = bitCount;
    if (index == 0)
        return false;
    u64 last = index - 1;
    u64 w = last >> 6;
    // Bits at or below last in its word.
    const u32 shift = 63 - static_cast<u32>(last & 63);
    // The two shifts drop the bits above last: for index 6, last is 5, shift is 58 and bits 0 to 5
    // remain.
    u64 word = (words[w] << shift) >> shift;
    for (;;)
    {
        // The test also keeps zero away from __builtin_clzll, whose result for 0 is undefined.
        if (word != 0)
        {
            *out = (w << 6) + 63 - static_cast<u64>(__builtin_clzll(word));
            return true;
        }
        if (w == 0)
            return false;
        word = words[--w];
    }
}

bool CBitArray::FindFirstSetFrom(u64 index, u64* out) const
{
    if (index >= bitCount)
        return false;
    u64 w = index >> 6;
    u64 word = words[w] & (~0ull << (index & 63));
    for (;;)
    {
        if (word != 0)
        {
            const u64 bit = (w << 6) + static_cast<u64>(__builtin_ctzll(word));
            // The last word has positions past bitCount; a hit there means no valid bit is left.
            if (bit >= bitCount)
                return false;
            *out = bit;
            return true;
        }
        if (++w >= wordCount)
            return false;
        word = words[w];
    }
}
} // namespace NZyrEngine
