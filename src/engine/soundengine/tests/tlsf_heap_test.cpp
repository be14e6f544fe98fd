/*
 * Exercises a heap that manages memory handed to it by the caller, from pool limits and size
 * classes to merging, alignment and a long random run. Typically a test makes an arena, lets
 * tlsf_create build the heap inside it, allocates and frees, then walks the blocks to see what is
 * left. The arena must outlive the heap, since control data and payloads both lie in it. A walk
 * that ends in one free block shows that every allocation came back and that neighbours merged.
 */
#include "engine/soundengine/core/tlsf_heap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Memory for a heap, 64-aligned, owned by the test.
struct SArena
{
    // aligned_alloc wants a size that is a multiple of the alignment, so the bytes are rounded up:
    // 6576 becomes 103 * 64 = 6592. The size field keeps the number asked for, not the padded
    // length.
    explicit SArena(u64 bytes) : memory(static_cast<u8*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64))), size(bytes) {}
    ~SArena() { std::free(memory); }
    u8* memory;
    u64 size;
};

struct SBlockInfo
{
    const u8* payload;
    u64 size;
    bool free;
};

// Takes a snapshot in walk order, and the merging test counts on that order running from the
// lowest address up. The next allocation or free makes it stale.
std::vector<SBlockInfo> Blocks(const AuTlsfHeap* heap)
{
    std::vector<SBlockInfo> blocks;
    heap->Walk([&](const u8* payload, u64 size, bool free) { blocks.push_back({payload, size, free}); });
    return blocks;
}

TEST(TlsfHeap, PoolBelowTheMinimumIsRefusedWithTheMessage)
{
    SArena arena(8192);
    testing::internal::CaptureStdout();
    // The arena is larger than the limit, so the refusal comes from the size argument alone, one
    // byte short.
    EXPECT_EQ(tlsf_create(arena.memory, 6575), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tlsf_create: Pool size must be at least 6576 bytes.\n");
}

TEST(TlsfHeap, SmallestPoolHoldsOneTwentyFourBytePayload)
{
    SArena arena(6576);
    AuTlsfHeap* heap = tlsf_create(arena.memory, 6576);
    ASSERT_NE(heap, nullptr);
    std::vector<SBlockInfo> blocks = Blocks(heap);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size, 24u);
    EXPECT_TRUE(blocks[0].free);
    EXPECT_EQ(blocks[0].payload, arena.memory + AuTlsfHeap::kControlSize + 8);
    void* a = heap->Malloc(24);
    ASSERT_NE(a, nullptr);
    // The only block is in use, so even one byte fails. Once freed, it serves the request for 20,
    // which rounds up to 24.
    EXPECT_EQ(heap->Malloc(1), nullptr);
    heap->Free(a);
    EXPECT_NE(heap->Malloc(20), nullptr);
}

TEST(TlsfHeap, SizesMapToTheirClasses)
{
    struct SCase
    {
        u64 size;
        u32 first;
        u32 second;
    };
    // Below 256 the first index is 0 and the second is size / 8. From there each doubling gets its
    // own first index, split into 32 equal steps: 300 gives (300 - 256) / 8 = 5, and 1000 gives
    // (1000 - 512) / 16 = 30, both rounded down.
    const SCase cases[] = {{24, 0, 3}, {255, 0, 31}, {256, 1, 0}, {300, 1, 5}, {511, 1, 31}, {512, 2, 0}, {1000, 2, 30},
                           {65536, 9, 0}, {(u64{1} << 32) - 1, 24, 31}};
    for (const SCase& c : cases)
    {
        u32 first = 99;
        u32 second = 99;
        AuTlsfHeap::MapSize(c.size, &first, &second);
        EXPECT_EQ(first, c.first) << c.size;
        EXPECT_EQ(second, c.second) << c.size;
    }
}

TEST(TlsfHeap, RequestsAreRoundedToEightWithATwentyFourByteMinimum)
{
    SArena arena(1 << 16);
    AuTlsfHeap* heap = tlsf_create(arena.memory, arena.size);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->Malloc(0), nullptr);
    EXPECT_EQ(heap->Malloc(u64{1} << 32), nullptr);
    const std::pair<u64, u64> cases[] = {{1, 24}, {24, 24}, {25, 32}, {100, 104}, {1000, 1000}};
    for (const auto& [asked, payload] : cases)
    {
        void* block = heap->Malloc(asked);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(AuTlsfHeap::BlockSize(block), payload) << asked;
        EXPECT_EQ(reinterpret_cast<u64>(block) % 8, 0u);
    }
}

TEST(TlsfHeap, NeighboursMergeInEitherOrderOfFreeing)
{
    for (bool firstThenSecond : {true, false})
    {
        SArena arena(1 << 14);
        AuTlsfHeap* heap = tlsf_create(arena.memory, arena.size);
        void* a = heap->Malloc(100);
        void* b = heap->Malloc(200);
        // Keeps the pair apart from the free tail of the heap. Without it, freeing b would merge
        // with the tail and the sizes below would not hold.
        void* guard = heap->Malloc(64);
        ASSERT_TRUE(a && b && guard);
        heap->Free(firstThenSecond ? a : b);
        heap->Free(firstThenSecond ? b : a);
        std::vector<SBlockInfo> blocks = Blocks(heap);
        // One merged free block of both payloads plus a header, the guard, and the rest of the heap.
        ASSERT_EQ(blocks.size(), 3u);
        EXPECT_TRUE(blocks[0].free);
        EXPECT_EQ(blocks[0].size, 104u + 200u + 8u);
        EXPECT_FALSE(blocks[1].free);
        heap->Free(guard);
        blocks = Blocks(heap);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].size, arena.size - AuTlsfHeap::kOverhead);
    }
}

TEST(TlsfHeap, FoundBlocksAreAlwaysLargeEnough)
{
    // A free block of class (1, 5) that is smaller than a request of the same class must not be handed out for it.
    SArena arena(1 << 14);
    AuTlsfHeap* heap = tlsf_create(arena.memory, arena.size);
    void* small = heap->Malloc(296);
    // Stops the freed 296-byte block from merging with the tail, so it stays in its class. 296 and
    // 300 share that class, as 40 / 8 and 44 / 8 both give 5.
    void* guard = heap->Malloc(24);
    heap->Free(small);
    void* big = heap->Malloc(300);
    ASSERT_NE(big, nullptr);
    EXPECT_NE(big, small);
    EXPECT_GE(AuTlsfHeap::BlockSize(big), 300u);
    heap->Free(guard);
    heap->Free(big);
}

TEST(TlsfHeap, MemalignGivesAlignedBlocksAndKeepsTheHeapWhole)
{
    SArena arena(1 << 18);
    AuTlsfHeap* heap = tlsf_create(arena.memory, arena.size);
    std::vector<void*> blocks;
    for (u64 alignment : {8u, 16u, 32u, 64u, 128u, 4096u})
    {
        for (u64 size : {1u, 24u, 100u, 1000u})
        {
            void* block = heap->Memalign(alignment, size);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<u64>(block) % alignment, 0u) << alignment << " " << size;
            EXPECT_GE(AuTlsfHeap::BlockSize(block), size);
            // All 24 blocks stay live together, so a block shorter than promised would have its
            // neighbour damaged by this fill.
            std::memset(block, 0xAB, size);
            blocks.push_back(block);
        }
    }
    for (void* block : blocks)
        heap->Free(block);
    std::vector<SBlockInfo> all = Blocks(heap);
    // Space split off to reach an alignment has to merge back too, or more than one block would
    // remain.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].free);
}

TEST(TlsfHeap, RandomTraceKeepsBlocksDisjointAndFreesBackToOneBlock)
{
    SArena arena(1 << 20);
    AuTlsfHeap* heap = tlsf_create(arena.memory, arena.size);
    std::mt19937 random(7);
    std::vector<std::pair<u8*, u64>> live;
    for (int step = 0; step < 20000; ++step)
    {
        // A free is forced above 300 live blocks, so there are never more than 301.
        if (!live.empty() && (random() % 2 == 0 || live.size() > 300))
        {
            const size_t index = random() % live.size();
            auto [block, size] = live[index];
            // The fill byte comes from the block's own address: one ending in 0x340 is filled with
            // 0x34. Neighbouring blocks start at least 32 bytes apart, so their bytes differ and
            // an overlap shows.
            for (u64 i = 0; i < size; ++i)
                ASSERT_EQ(block[i], static_cast<u8>(reinterpret_cast<u64>(block) >> 4)) << "overwritten block";
            heap->Free(block);
            // Order in live does not matter, so the last entry fills the hole instead of shifting
            // the rest.
            live[index] = live.back();
            live.pop_back();
            continue;
        }
        const u64 size = 1 + random() % 4000;
        auto* block = static_cast<u8*>(random() % 4 == 0 ? heap->Memalign(64, size) : heap->Malloc(size));
        // A full or fragmented heap may refuse a request here, which is no failure of the test.
        if (!block)
            continue;
        std::memset(block, static_cast<u8>(reinterpret_cast<u64>(block) >> 4), size);
        live.push_back({block, size});
    }
    for (auto& [block, size] : live)
        heap->Free(block);
    std::vector<SBlockInfo> all = Blocks(heap);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].size, arena.size - AuTlsfHeap::kOverhead);
}
} // namespace
} // namespace NZyrEngine
