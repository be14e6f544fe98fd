/*
 * Runs the shared allocator first on the C runtime's operations and then on a table of counting
 * heap functions. The fixture installs the runtime back-end around each test and takes the
 * allocator from standard slot 0. Its tests cover edge sizes, alignment, zeroing and the queries
 * the runtime does not answer. The last test installs its own table instead and follows one heap
 * from Init to Release.
 */
#include "memory/allocator_set.h"
#include "memory/shared_allocator.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NZyrEngine;

namespace
{
// Installs the C runtime back-end for one test and takes it down afterwards.
class RuntimeAllocators : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The slot is cleared before the back-end is created, so the current allocator the tests
        // see comes from this set-up.
        PublishAllocatorTlsSlot(nullptr, nullptr);
        CreateRuntimeAllocators();
        m_system = GetStandardAllocator(0);
    }
    void TearDown() override
    {
        // Destroying the back-end must also clear the set and the current allocator, or the next
        // test would start with stale pointers.
        DestroyRuntimeAllocators();
        EXPECT_EQ(GetAllocatorSet(), nullptr);
        EXPECT_EQ(GetCurrentAllocator(), nullptr);
    }
    CAllocator* m_system = nullptr;
};

TEST_F(RuntimeAllocators, OneSharedAllocatorFillsEverySlotAndIsCurrent)
{
    ASSERT_NE(m_system, nullptr);
    EXPECT_STREQ(m_system->GetName(), "System");
    for (u32 i = 0; i < kStandardAllocatorCount; ++i)
        EXPECT_EQ(GetStandardAllocator(i), m_system);
    EXPECT_EQ(GetCurrentAllocator(), m_system);
    ASSERT_NE(GetAllocatorSet(), nullptr);
    EXPECT_NE(GetAllocatorSet()->lockWord, nullptr);
    EXPECT_NE(GetAllocatorSet()->ops, nullptr);
}

TEST_F(RuntimeAllocators, ZeroSizesAndNullBlocks)
{
    EXPECT_EQ(m_system->Allocate(0), nullptr);
    m_system->Free(nullptr);
    m_system->FreeAligned(nullptr);
    // AllocateAligned takes the alignment first and the size second, so this asks for 0 bytes.
    EXPECT_EQ(m_system->AllocateAligned(16, 0), nullptr);
    // Reallocating to 0 frees; reallocating null allocates.
    void* block = m_system->Reallocate(nullptr, 24);
    ASSERT_NE(block, nullptr);
    // The null result means freed here, not failed, so the block must not be freed again.
    EXPECT_EQ(m_system->Reallocate(block, 0), nullptr);
}

TEST_F(RuntimeAllocators, AlignedBlocksLieOnTheirBoundary)
{
    // The boundaries go up to 4096, more than an ordinary runtime allocation guarantees.
    for (u64 alignment : {8u, 16u, 64u, 256u, 4096u})
    {
        void* block = m_system->AllocateAligned(alignment, 100);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << alignment;
        std::memset(block, 0xAB, 100);
        // Aligned blocks go back through FreeAligned, the counterpart of AllocateAligned.
        m_system->FreeAligned(block);
    }
    // Adding room for the alignment to this size would pass 2^64, so it must be refused and not
    // wrap to a small block.
    EXPECT_EQ(m_system->AllocateAligned(64, ~0ull - 8), nullptr);
}

TEST_F(RuntimeAllocators, ZeroedOperationsZeroWhatTheCallerGains)
{
    auto* zeroed = static_cast<u8*>(m_system->AllocateZeroed(10, 4));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(zeroed[i], 0);
    // Filled with a non-zero byte, so the loops below can tell the kept 40 bytes from the 360
    // zeroed ones.
    std::memset(zeroed, 0x5A, 40);
    auto* grown = static_cast<u8*>(m_system->ReallocateZeroed(zeroed, 100, 4));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(grown[i], 0x5A);
    for (int i = 40; i < 400; ++i)
        ASSERT_EQ(grown[i], 0) << i;
    // The product ~0ull * 16 overflows 64 bits. The refusal leaves the old block with the caller,
    // which is why it is still freed below.
    EXPECT_EQ(m_system->ReallocateZeroed(grown, ~0ull, 16), nullptr);
    m_system->Free(grown);
}

TEST_F(RuntimeAllocators, StatisticsAreLeftUntouchedByTheRuntimeTable)
{
    SAllocatorStats stats;
    // A known pattern in each byte makes any write by GetStats visible in the comparison.
    std::memset(&stats, 0x11, sizeof(stats));
    SAllocatorStats before = stats;
    EXPECT_STREQ(m_system->GetStats(&stats), "System");
    EXPECT_EQ(std::memcmp(&stats, &before, sizeof(stats)), 0);
    EXPECT_EQ(m_system->GetUsedBytes(), 0u);
    EXPECT_EQ(m_system->GetFreeBytes(), 0u);
    EXPECT_EQ(m_system->GetBlockSize(nullptr), 0u);
    EXPECT_FALSE(m_system->Owns(&stats, 1));
    m_system->Validate();
}

TEST(SharedAllocatorWithHeaps, CreatesAndDestroysItsHeapThroughTheTable)
{
    // The replacement functions are lambdas without captures, as a function pointer needs, so what
    // they touch has to be static.
    static int created = 0, destroyed = 0, checked = 0;
    static SMemoryOps ops;
    // Filled with the runtime's functions first; the assignments below then replace just the
    // heap-related ones.
    FillRuntimeMemoryOps(&ops);
    ops.createHeap = [](void*, u64 size, const char*) -> MemHeap
    {
        ++created;
        // The requested size doubles as the heap handle, so reading 4096 back later proves that
        // the allocator passes its own heap along.
        return reinterpret_cast<MemHeap>(size);
    };
    ops.destroyHeap = [](MemHeap) { ++destroyed; };
    ops.check = [](MemHeap, const char*) { ++checked; };
    ops.usedBytes = [](MemHeap heap) -> u64 { return reinterpret_cast<u64>(heap); };
    ops.statistics = [](MemHeap heap, SAllocatorStats* stats) { stats->totalBytes = reinterpret_cast<u64>(heap); };
    InitAllocatorSet(&ops);
    {
        CSharedAllocator parent;
        CSharedAllocator allocator;
        allocator.Init(&parent, nullptr, 4096, "Heap");
        EXPECT_EQ(allocator.GetParent(), &parent);
        EXPECT_EQ(created, 1);
        EXPECT_EQ(allocator.GetUsedBytes(), 4096u);
        SAllocatorStats stats{};
        EXPECT_STREQ(allocator.GetStats(&stats), "Heap");
        EXPECT_EQ(stats.totalBytes, 4096u);
        allocator.Validate();
        EXPECT_EQ(checked, 1);
        // Release destroys the heap, unlinks the allocator from its parent and leaves it without a
        // table.
        allocator.Release();
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(allocator.GetParent(), nullptr);
        EXPECT_EQ(parent.GetFirstChild(), nullptr);
        // Released: requests find no table.
        EXPECT_EQ(allocator.Allocate(8), nullptr);
    }
    // Still 1 after both destructors have run: an allocator already released does not destroy its
    // heap twice.
    EXPECT_EQ(destroyed, 1);
    ClearAllocatorSet();
}
} // namespace
