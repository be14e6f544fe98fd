/*
 * Checks an allocator that stacks blocks in a buffer it is given and records them in a table taken
 * from a second allocator. The fixture supplies a 4 KiB buffer and a counting allocator, and the
 * tests read the result from block addresses, the entry count and the failure count. The table
 * holds a sentinel besides the blocks and counts 0 once the last live block goes. Freed entries
 * below a live block wait until the blocks above them are popped. Later tests cover set-up
 * failures, the stack registered for a thread, and blocks that are freed with their C++ scope.
 */
#include "memory/stack_allocator.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kBlockBytes = 4096;

// A stack allocator over a 64-byte-aligned block of 4 KiB, its table on a counting allocator.
class StackAllocator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The size is a multiple of the alignment, as aligned_alloc expects: 4096 is 64 * 64.
        m_block = static_cast<u8*>(std::aligned_alloc(64, kBlockBytes));
        ASSERT_TRUE(m_stack.Init(m_block, nullptr, &m_backing, kBlockBytes, "Scratch"));
    }
    void TearDown() override
    {
        // The table goes back before the count is read, and the buffer is freed last because the
        // allocator works in it.
        m_stack.Release();
        EXPECT_EQ(m_backing.live, 0);
        std::free(m_block);
    }
    u8* At(u64 offset) const { return m_block + offset; }
    // The first address at or above offset that is a multiple of alignment; the block itself is only
    // 64-byte aligned, so wider boundaries fall wherever the buffer happens to lie.
    u8* AlignedAt(u64 offset, u64 alignment) const
    {
        // Rounds the address, not the offset, and needs a power of two: with 256, an address
        // ending in 0x48 moves up to the next one ending in 0x00.
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(m_block) + offset;
        return reinterpret_cast<u8*>((address + alignment - 1) & ~(alignment - 1));
    }

    CTestAllocator m_backing;
    u8* m_block = nullptr;
    CStackAllocator m_stack;
};

TEST_F(StackAllocator, SizesRoundToFourAndBlocksFollowEachOther)
{
    // 10 bytes take 12 and 1 byte takes 4, which puts the third block at 16.
    EXPECT_EQ(m_stack.PushBlock(10, 0), At(0));
    EXPECT_EQ(m_stack.PushBlock(1, 0), At(12));
    EXPECT_EQ(m_stack.Allocate(4), At(16));
    EXPECT_EQ(m_stack.GetEntryCount(), 4u); // the sentinel and three blocks
}

TEST_F(StackAllocator, FreeingInAnyOrderEmptiesTheTable)
{
    // Runs through all six orders. For 0, 1, 2 the first two calls just mark entries, and freeing
    // the top block then pops all three.
    std::vector<int> order = {0, 1, 2};
    do
    {
        void* blocks[3] = {m_stack.Allocate(8), m_stack.Allocate(20), m_stack.Allocate(3)};
        for (int i : order)
            m_stack.Free(blocks[i]);
        EXPECT_EQ(m_stack.GetEntryCount(), 0u) << order[0] << order[1] << order[2];
        EXPECT_EQ(m_stack.Allocate(4), At(0));
        m_stack.Free(At(0));
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(StackAllocator, FreeingALowerBlockOnlyMarksIt)
{
    void* lower = m_stack.Allocate(16);
    m_stack.Allocate(16);
    m_stack.Free(lower);
    EXPECT_EQ(m_stack.GetEntryCount(), 3u);
    // The 16 freed bytes at the bottom are not reused while a block lies above them, so the next
    // block starts at 32.
    EXPECT_EQ(m_stack.Allocate(4), At(32));
    // A pointer that is no block start matches nothing.
    m_stack.Free(At(2));
    m_stack.FreeBlock(nullptr, false);
    EXPECT_EQ(m_stack.GetEntryCount(), 4u);
}

TEST_F(StackAllocator, AlignedPushesStartOnTheBoundary)
{
    m_stack.Allocate(12);
    // From 12 the start moves up to 64, and the 8 bytes end at 72, where the next search begins.
    EXPECT_EQ(m_stack.AllocateAligned(64, 8), At(64));
    u8* wide = static_cast<u8*>(m_stack.PushBlock(4, 256));
    EXPECT_EQ(wide, AlignedAt(64 + 8, 256)); // above the 8-byte block at 64
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 256, 0u);
    // An alignment that is not a power of two is refused.
    EXPECT_EQ(m_stack.PushBlock(4, 48), nullptr);
}

TEST_F(StackAllocator, ZeroByteBlockCountsAsFreedAndGoesWithTheNextPop)
{
    void* live = m_stack.Allocate(8);
    // Takes an entry but no bytes, so the next block gets the same address.
    void* empty = m_stack.Allocate(0);
    EXPECT_EQ(empty, At(8));
    void* top = m_stack.Allocate(4);
    EXPECT_EQ(top, At(8));
    m_stack.Free(top);
    EXPECT_EQ(m_stack.GetEntryCount(), 2u); // the zero-byte entry went with the pop
    m_stack.Free(live);
    EXPECT_EQ(m_stack.GetEntryCount(), 0u);
}

TEST_F(StackAllocator, UnwindReleasesTheBlockAndEverythingAboveIt)
{
    void* first = m_stack.Allocate(8);
    void* second = m_stack.Allocate(8);
    m_stack.Allocate(8);
    m_stack.Allocate(8);
    // With true, the block goes together with the two above it, live or not, leaving the sentinel
    // and the first block.
    m_stack.FreeBlock(second, true);
    EXPECT_EQ(m_stack.GetEntryCount(), 2u);
    EXPECT_EQ(m_stack.Allocate(4), At(8));
    m_stack.FreeBlock(first, true);
    EXPECT_EQ(m_stack.GetEntryCount(), 0u);
}

TEST_F(StackAllocator, ReallocateOnlyResizesTheTopBlock)
{
    void* lower = m_stack.Allocate(8);
    void* top = m_stack.Allocate(8);
    // A block above would be overwritten if this one grew, so the call returns null and changes
    // nothing.
    EXPECT_EQ(m_stack.Reallocate(lower, 64), nullptr);
    EXPECT_EQ(m_stack.GetEntryCount(), 3u);
    std::memcpy(top, "abcdefgh", 8);
    void* grown = m_stack.Reallocate(top, 40);
    // Nothing freed lies below the top block, so it grows in place, from 8 to 48.
    EXPECT_EQ(grown, top);
    EXPECT_EQ(std::memcmp(grown, "abcdefgh", 8), 0);
    EXPECT_EQ(m_stack.Allocate(4), At(48));
    // Size 0 frees; a null block pushes.
    EXPECT_EQ(m_stack.Reallocate(At(48), 0), nullptr);
    EXPECT_EQ(m_stack.Reallocate(nullptr, 4), At(48));
}

TEST_F(StackAllocator, ReallocateMovesTheBytesWhenTheBlockStartsLower)
{
    // Below the top block lies a freed entry: the resized block starts at the base, and its bytes come along.
    void* lower = m_stack.Allocate(32);
    char* top = static_cast<char*>(m_stack.Allocate(16));
    std::memcpy(top, "0123456789abcdef", 16);
    m_stack.Free(lower);
    // The freed 32 bytes are given up first, so the block restarts at 0 and its 16 bytes must be
    // copied down from 32.
    void* moved = m_stack.Reallocate(top, 24);
    ASSERT_EQ(moved, At(0));
    EXPECT_EQ(std::memcmp(moved, "0123456789abcdef", 16), 0);
    EXPECT_EQ(m_stack.GetEntryCount(), 2u);

    // Alignment padding below the top block is given up the same way.
    m_stack.Free(moved);
    m_stack.Allocate(4);
    char* aligned = static_cast<char*>(m_stack.AllocateAligned(64, 8));
    ASSERT_EQ(aligned, reinterpret_cast<char*>(At(64)));
    std::memcpy(aligned, "payload!", 8);
    // Reallocate does not keep the alignment: the block slides from 64 down to 4, right behind the
    // first block.
    void* shrunk = m_stack.Reallocate(aligned, 6);
    ASSERT_EQ(shrunk, At(4));
    EXPECT_EQ(std::memcmp(shrunk, "payloa", 6), 0);
}

TEST_F(StackAllocator, ReallocateThatDoesNotFitKeepsTheBlock)
{
    char* top = static_cast<char*>(m_stack.Allocate(16));
    std::memcpy(top, "keep", 4);
    EXPECT_EQ(m_stack.Reallocate(top, kBlockBytes + 4), nullptr);
    // Rounding this size up to a multiple of 4 would wrap to 0, so it must count as a failure and
    // not as a request to free.
    EXPECT_EQ(m_stack.Reallocate(top, ~0ull), nullptr);
    EXPECT_EQ(m_stack.GetFailureCount(), 2u);
    EXPECT_EQ(m_stack.GetEntryCount(), 2u);
    EXPECT_EQ(std::memcmp(top, "keep", 4), 0);
    EXPECT_EQ(m_stack.Allocate(4), At(16));
}

TEST_F(StackAllocator, OverflowReturnsNullAndIsCounted)
{
    EXPECT_EQ(m_stack.Allocate(kBlockBytes + 1), nullptr);
    EXPECT_EQ(m_stack.GetEntryCount(), 0u);
    EXPECT_EQ(m_stack.Allocate(~0ull - 1), nullptr);
    // The next multiple of 2^63 lies far beyond the buffer, so even 4 bytes cannot be placed.
    EXPECT_EQ(m_stack.AllocateAligned(1ull << 63, 4), nullptr);
    EXPECT_EQ(m_stack.GetFailureCount(), 3u);
    // The whole block fits exactly; one more byte does not.
    EXPECT_EQ(m_stack.Allocate(kBlockBytes - 8), At(0));
    EXPECT_EQ(m_stack.Allocate(8), At(kBlockBytes - 8));
    EXPECT_EQ(m_stack.Allocate(1), nullptr);
    EXPECT_EQ(m_stack.GetFailureCount(), 4u);
}

TEST(StackAllocatorTable, AFullTableRefusesFurtherBlocks)
{
    CTestAllocator backing;
    std::vector<u8> block(256);
    CStackAllocator stack;
    // Four entries leave room for three blocks beside the sentinel. They use 12 of 256 bytes, so
    // the refusal below comes from the table and not from the buffer.
    ASSERT_TRUE(stack.Init(block.data(), nullptr, &backing, block.size(), "Small table", 4));
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(stack.Allocate(4), nullptr);
    EXPECT_EQ(stack.Allocate(4), nullptr);
    EXPECT_EQ(stack.GetFailureCount(), 1u);
    EXPECT_EQ(stack.GetEntryCount(), 4u);
    stack.Release();
    EXPECT_EQ(backing.live, 0);
}

TEST(StackAllocatorSetUp, FailsCleanlyWhenTheTableCannotBeHad)
{
    std::vector<u8> block(256);
    {
        CTestAllocator backing;
        // The table is the first thing requested from the backing allocator, so Init fails there
        // and the object must stay usable as an empty one.
        backing.failAfter = 0;
        CStackAllocator stack;
        EXPECT_FALSE(stack.Init(block.data(), nullptr, &backing, block.size(), "No table"));
        EXPECT_EQ(backing.live, 0);
        EXPECT_EQ(stack.Allocate(4), nullptr);
        EXPECT_FALSE(stack.Owns(block.data(), 1));
    }
    CTestAllocator backing;
    CStackAllocator stack;
    EXPECT_FALSE(
        stack.Init(block.data(), nullptr, &backing, block.size(), "Too many", CStackAllocator::kMaxEntries + 1));
    EXPECT_FALSE(stack.Init(nullptr, nullptr, &backing, 64, "No block"));
}

TEST_F(StackAllocator, OwnsStatsNameAndRelease)
{
    EXPECT_TRUE(m_stack.Owns(At(0), kBlockBytes));
    EXPECT_TRUE(m_stack.Owns(At(kBlockBytes - 1), 1));
    // The whole range has to lie inside the buffer: the last byte is owned, but not two bytes
    // starting there.
    EXPECT_FALSE(m_stack.Owns(At(kBlockBytes - 1), 2));
    EXPECT_FALSE(m_stack.Owns(m_block - 1, 1));
    SAllocatorStats stats = {};
    stats.usedBytes = 77;
    EXPECT_STREQ(m_stack.GetStats(&stats), "Scratch");
    EXPECT_EQ(stats.totalBytes, kBlockBytes);
    EXPECT_STREQ(stats.name, "Scratch");
    EXPECT_EQ(stats.usedBytes, 77u); // fields it does not know stay untouched
    // This allocator answers the zeroed calls with null, although there is plenty of room for 8
    // bytes.
    EXPECT_EQ(m_stack.AllocateZeroed(1, 8), nullptr);
    EXPECT_EQ(m_stack.ReallocateZeroed(nullptr, 1, 8), nullptr);
    EXPECT_EQ(m_backing.alignedAllocations, 1u); // the entry table
    // TearDown calls Release once more, so a second call has to be harmless.
    m_stack.Release();
    EXPECT_EQ(m_backing.live, 0);
    EXPECT_EQ(m_stack.GetName(), nullptr);
    EXPECT_FALSE(m_stack.Owns(At(0), 1));
}

TEST(ThreadStackAllocator, EachThreadHasItsOwnAndStackBlocksUseIt)
{
    CTestAllocator backing;
    std::vector<u8> block(1024);
    CStackAllocator stack;
    ASSERT_TRUE(stack.Init(block.data(), nullptr, &backing, block.size(), "Thread scratch"));
    ASSERT_TRUE(SetThreadStackAllocator(&stack));
    EXPECT_EQ(GetThreadStackAllocator(), &stack);
    {
        // A stack block draws from the stack registered for its thread and frees itself at the end
        // of its scope, so the inner one goes before the outer one.
        CStackBlock outer(10);
        EXPECT_EQ(outer.data, block.data());
        EXPECT_EQ(outer.size, 10u);
        CStackBlock inner(4);
        // The outer block's 10 bytes were rounded to 12.
        EXPECT_EQ(inner.data, block.data() + 12);
        EXPECT_EQ(stack.GetEntryCount(), 3u);
    }
    EXPECT_EQ(stack.GetEntryCount(), 0u);
    {
        // 2048 bytes do not fit in 1024. The size is 0 as well, so a caller can test either field.
        CStackBlock tooBig(2048);
        EXPECT_EQ(tooBig.data, nullptr);
        EXPECT_EQ(tooBig.size, 0u);
    }
    // Starts out non-null, so the null seen after the join must have been written by the thread.
    CStackAllocator* seen = &stack;
    std::thread(
        [&]
        {
            seen = GetThreadStackAllocator();
            CStackBlock none(8);
            EXPECT_EQ(none.data, nullptr);
        })
        .join();
    EXPECT_EQ(seen, nullptr);
    // The stack is a local object, so it must be unregistered before it goes out of scope.
    SetThreadStackAllocator(nullptr);
}

#if defined(ZYR_ASAN)
// With AddressSanitizer on, a freed block is poisoned even while it merely waits below a live one.
// The write goes through a volatile pointer so that the compiler cannot drop it.
TEST(StackAllocatorDeathTest, UseAfterFreeIsCaught)
{
    EXPECT_DEATH(
        {
            CTestAllocator backing;
            std::vector<u8> block(256);
            CStackAllocator stack;
            stack.Init(block.data(), nullptr, &backing, block.size(), "Poisoned");
            auto* lower = static_cast<volatile u8*>(stack.Allocate(16));
            stack.Allocate(16);
            stack.Free(const_cast<u8*>(lower));
            lower[0] = 1;
        },
        "use-after-poison");
}
#endif
} // namespace
