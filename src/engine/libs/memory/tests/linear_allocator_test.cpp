/*
 * Checks an allocator that hands out one backing block from front to back by moving a position
 * forward. Single blocks are never given back: space returns only through Reset, which rewinds the
 * position, or Release, which returns the whole block. The fixture pairs the allocator with a
 * counting backing allocator, and tests call Start first with the granularity they need.
 */
#include "memory/linear_allocator.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NZyrEngine;

namespace
{
constexpr u64 kCapacity = 1024;

class LinearAllocator : public ::testing::Test
{
protected:
    void Start(u64 granularity) { ASSERT_TRUE(m_linear.Init(&m_backing, kCapacity, granularity, "Frame")); }
    void TearDown() override
    {
        // One test has already released by this point, so a second Release must be harmless and
        // must not free the block twice.
        m_linear.Release();
        EXPECT_EQ(m_backing.live, 0);
    }
    u8* At(u64 offset) const { return static_cast<u8*>(m_linear.GetBase()) + offset; }

    // Declared before the linear allocator so that it is destroyed after it and can still take the
    // block back.
    CTestAllocator m_backing;
    CLinearAllocator m_linear;
};

TEST_F(LinearAllocator, GranularityRoundsEverySize)
{
    Start(16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m_linear.GetBase()) % 16, 0u);
    EXPECT_EQ(m_linear.Allocate(1), At(0));
    // 17 rounds up to 32, so this block covers offsets 16 to 47 and the next one starts at 48.
    EXPECT_EQ(m_linear.Allocate(17), At(16));
    EXPECT_EQ(m_linear.Allocate(16), At(48));
    EXPECT_EQ(m_linear.GetUsedBytes(), 64u);
    EXPECT_EQ(m_linear.GetFreeBytes(), kCapacity - 64);
    // An alignment not above the granularity adds no padding.
    EXPECT_EQ(m_linear.AllocateAligned(8, 4), At(64));
}

TEST_F(LinearAllocator, WithoutGranularitySizesAreUsedAsGiven)
{
    Start(0);
    EXPECT_EQ(m_linear.Allocate(3), At(0));
    EXPECT_EQ(m_linear.Allocate(5), At(3));
    auto* aligned = static_cast<u8*>(m_linear.AllocateAligned(64, 8));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
    // The position is 8 here and the base may have any offset from a 64-byte boundary, so 0 to 63
    // bytes of padding are possible. The padding counts as used.
    EXPECT_GT(aligned, At(7));
    EXPECT_LE(aligned, At(8 + 63));
    EXPECT_EQ(m_linear.GetUsedBytes(), static_cast<u64>(aligned - At(0)) + 8);
    EXPECT_EQ(m_linear.AllocateAligned(48, 8), nullptr); // not a power of two
}

TEST_F(LinearAllocator, FreeDoesNothingAndResetStartsOver)
{
    Start(8);
    void* a = m_linear.Allocate(40);
    m_linear.Free(a);
    m_linear.FreeAligned(a);
    EXPECT_EQ(m_linear.GetUsedBytes(), 40u);
    // An existing block cannot be resized, even with room left, while a null pointer makes the
    // call a plain allocation.
    EXPECT_EQ(m_linear.Reallocate(a, 80), nullptr);
    EXPECT_EQ(m_linear.GetUsedBytes(), 40u);
    EXPECT_EQ(m_linear.Reallocate(nullptr, 8), At(40));
    m_linear.Reset();
    EXPECT_EQ(m_linear.GetUsedBytes(), 0u);
    EXPECT_EQ(m_linear.Allocate(8), At(0));
    EXPECT_EQ(m_linear.AllocateZeroed(1, 8), nullptr);
    EXPECT_EQ(m_linear.ReallocateZeroed(nullptr, 1, 8), nullptr);
}

TEST_F(LinearAllocator, RunningOutReturnsNullAndIsCounted)
{
    Start(0);
    EXPECT_EQ(m_linear.Allocate(kCapacity - 10), At(0));
    EXPECT_EQ(m_linear.Allocate(11), nullptr);
    // With 1,014 bytes used, adding the largest u64 would wrap round to 1,013 and seem to fit, so
    // the check must not rely on that sum.
    EXPECT_EQ(m_linear.Allocate(~0ull), nullptr);
    // Padding that does not fit fails as well, and takes nothing.
    EXPECT_EQ(m_linear.AllocateAligned(512, 1), nullptr);
    EXPECT_EQ(m_linear.GetFailureCount(), 3u);
    EXPECT_EQ(m_linear.GetUsedBytes(), kCapacity - 10);
    EXPECT_EQ(m_linear.Allocate(10), At(kCapacity - 10));
    EXPECT_EQ(m_linear.GetFreeBytes(), 0u);
}

TEST_F(LinearAllocator, StatsOwnsAndTree)
{
    Start(32);
    m_linear.Allocate(40);
    SAllocatorStats stats;
    // Filling with 0xFF exposes any checked field that GetStats leaves unwritten, including those
    // expected to be zero.
    std::memset(&stats, 0xFF, sizeof(stats));
    EXPECT_STREQ(m_linear.GetStats(&stats), "Frame");
    EXPECT_EQ(stats.baseAddress, reinterpret_cast<uintptr_t>(m_linear.GetBase()));
    EXPECT_EQ(stats.usedBytes, 64u);
    EXPECT_EQ(stats.freeBytes, kCapacity - 64);
    EXPECT_EQ(stats.liveAllocations, 0u);
    EXPECT_EQ(stats.largestFreeBlock, 0u);
    EXPECT_EQ(stats.totalBytes, kCapacity);
    EXPECT_EQ(stats.maxAllocationSize, kCapacity);
    EXPECT_EQ(stats.minAllocationSize, 0u);
    EXPECT_EQ(stats.granularity, 32u);
    EXPECT_EQ(m_linear.GetParent(), &m_backing);
    EXPECT_TRUE(m_linear.Owns(At(0), kCapacity));
    // Same length but one byte further on, so the range ends one byte past the block.
    EXPECT_FALSE(m_linear.Owns(At(1), kCapacity));
    EXPECT_FALSE(m_linear.Owns(At(0) - 1, 1));
}

TEST_F(LinearAllocator, ReleaseReturnsTheBlockAndLeavesNothingToHandOut)
{
    Start(16);
    m_linear.Allocate(100);
    m_linear.Release();
    EXPECT_EQ(m_backing.alignedFrees, 1u);
    EXPECT_EQ(m_linear.GetBase(), nullptr);
    EXPECT_EQ(m_linear.GetName(), nullptr);
    EXPECT_EQ(m_linear.GetFreeBytes(), 0u);
    EXPECT_EQ(m_linear.Allocate(1), nullptr);
}

TEST(LinearAllocatorSetUp, DefaultNameAndCleanFailure)
{
    CTestAllocator backing;
    {
        // The inner scope ends the allocator's life without a Release call, so the destructor must
        // return the block.
        CLinearAllocator linear;
        ASSERT_TRUE(linear.Init(&backing, 64, 0, nullptr));
        EXPECT_STREQ(linear.GetName(), "Linear Allocator");
    }
    EXPECT_EQ(backing.live, 0);
    // Makes the backing allocator refuse, after which a failed Init must leave no base, no name
    // and nothing to allocate.
    backing.failAfter = 0;
    CLinearAllocator linear;
    EXPECT_FALSE(linear.Init(&backing, 64, 16, "Nothing"));
    EXPECT_EQ(linear.GetBase(), nullptr);
    EXPECT_EQ(linear.GetName(), nullptr);
    EXPECT_EQ(linear.Allocate(1), nullptr);
    EXPECT_FALSE(linear.Init(&backing, 64, 24, "Odd granularity"));
}
} // namespace
