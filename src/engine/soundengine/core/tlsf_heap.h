#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// A Two-Level Segregated Fit heap that lives at the start of the memory it manages.
//
// Every block has an 8-byte size word before its payload (payload size, a multiple of 8, with bit 0 "this block is
// free" and bit 1 "the previous physical block is free"); the 8 bytes before the size word hold a pointer to the
// previous physical block while that block is free (they are the last 8 bytes of its payload). A free block keeps
// its next and previous free pointers in the first 16 bytes of its payload, so the smallest payload is 24 bytes.
// Free blocks sit in 25 x 32 lists by size class: class (0, j) holds sizes 8j..8j+7; a size s of 256 or more with
// highest set bit f is in class (f - 7, (s >> (f - 5)) - 32). Two bitmaps (one bit per first-level class, one word of
// second-level bits per class) find a non-empty list with two lowest-set-bit searches, so allocation and free take
// constant time. The control block (6,536 bytes) holds a null block that every empty list points to, the bitmaps
// and the list heads; with the first block's size word and the closing header's, a heap costs 6,552 bytes.
class AuTlsfHeap
{
public:
    // Bytes of the control block, and the whole overhead of a heap (control block plus two size words).
    static constexpr u64 kControlSize = 6536;
    static constexpr u64 kOverhead = 6552;
    // The smallest memory a heap can be made in.
    static constexpr u64 kMinPoolSize = kOverhead + 24;
    // Number of first-level and second-level classes.
    static constexpr u32 kFirstLevelCount = 25;
    static constexpr u32 kSecondLevelCount = 32;

    // Allocates size bytes (8-aligned); null for 0 bytes, 2^32 bytes or more, or when no free block is large enough.
    void* Malloc(u64 size);
    // Allocates size bytes at a multiple of alignment (a power of two); null as for Malloc.
    void* Memalign(u64 alignment, u64 size);
    // Returns a block to the heap and merges it with free physical neighbours; null is ignored.
    void Free(void* pointer);
    // Payload size in bytes of an allocated block.
    static u64 BlockSize(const void* pointer);

    // The size class (first level, second level) of a payload size, without rounding.
    static void MapSize(u64 size, u32* firstLevel, u32* secondLevel);
    // Walks every physical block: calls visit(payload, size, free) and returns the number of blocks; the closing
    // header is not visited. Used by checks and tests.
    template <typename Visit> u32 Walk(Visit visit) const;

private:
    struct SBlock;
    static u64 AdjustRequest(u64 size);
    SBlock* FindFree(u64 size);
    void RemoveFree(SBlock* block);
    void InsertFree(SBlock* block);
    void* UseBlock(SBlock* block, u64 size);
    SBlock* FirstBlock() const;
    static u64 SizeOf(const SBlock* block);
    static bool IsFree(const SBlock* block);

    // The control block: null block, bitmaps and list heads.
    struct SBlock
    {
        SBlock* prevPhysical;
        u64 size;
        SBlock* nextFree;
        SBlock* prevFree;
    };
    SBlock m_null;
    u32 m_firstLevelBitmap;
    u32 m_secondLevelBitmap[kFirstLevelCount];
    SBlock* m_heads[kFirstLevelCount][kSecondLevelCount];

    friend AuTlsfHeap* tlsf_create(void* memory, u64 bytes);
};

// Makes a heap in bytes of memory (rounded down to 8). A usable size below 24 bytes or of 2^32 bytes or more prints
// "tlsf_create: Pool size must be at least 6576 bytes.\n" on the standard output and gives null.
AuTlsfHeap* tlsf_create(void* memory, u64 bytes);

template <typename Visit> u32 AuTlsfHeap::Walk(Visit visit) const
{
    u32 count = 0;
    const SBlock* block = FirstBlock();
    while (SizeOf(block) != 0)
    {
        const u8* payload = reinterpret_cast<const u8*>(block) + 16;
        visit(payload, SizeOf(block), IsFree(block));
        ++count;
        block = reinterpret_cast<const SBlock*>(payload - 8 + SizeOf(block));
    }
    return count;
}
} // namespace NZyrEngine
