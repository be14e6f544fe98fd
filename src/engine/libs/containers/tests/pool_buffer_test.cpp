/*
 * Checks buffers that run parallel to a pool: an attached buffer holds one value per pool slot and
 * grows when the pool opens a new slot. Freeing and reusing a slot leaves the buffered value
 * alone, so it can carry something like a generation from one use to the next. A slot may be
 * handed out only once the attached buffer has room for it, or pool and buffer would fall out of
 * step.
 */
#include "containers/pool_buffer.h"
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace
{
// Walks the pool's own chain of used slots: kNone as input asks for the first slot and kNone as
// result ends the walk.
std::vector<u32> Order(const CPool<u64>& pool)
{
    std::vector<u32> out;
    for (u32 i = pool.Next(CPool<u64>::kNone); i != CPool<u64>::kNone; i = pool.Next(i))
        out.push_back(i);
    return out;
}

TEST(PoolBufferTest, ReusedSlotIteratesLastAndKeepsItsBufferedValue)
{
    CPool<u64> pool(32, 0);
    CPoolBuffer<u32> generations(0);
    pool.AttachObserver(&generations);
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(pool.Allocate(), i);
    EXPECT_EQ(generations.Count(), 5u);
    generations[3] = 7;
    // Free returns the slot that follows in iteration order, so a loop can free while it walks.
    // Freeing the last slot returns kNone.
    EXPECT_EQ(pool.Free(3), 4u);
    EXPECT_FALSE(pool.IsValid(3));
    EXPECT_EQ(pool.Allocate(), 3u);
    EXPECT_EQ(Order(pool), (std::vector<u32>{0, 1, 2, 4, 3}));
    EXPECT_EQ(generations[3], 7u);
    EXPECT_EQ(generations.Count(), 5u);
    EXPECT_FALSE(pool.IsValid(1000));
}

TEST(PoolBufferTest, AttachingToAGrownPoolFillsDefaultsAndFollowsGrowth)
{
    CPool<u64> pool(32, 0);
    for (u32 i = 0; i < 40; ++i)
        pool.Allocate();
    // Attached late, the buffer must catch up with 40 existing slots and give each one the
    // default.
    CPoolBuffer<u64> names(~0ull);
    pool.AttachObserver(&names);
    ASSERT_EQ(names.Count(), 40u);
    for (u32 i = 0; i < 40; ++i)
        EXPECT_EQ(names[i], ~0ull);
    pool.Allocate();
    EXPECT_EQ(names.Count(), 41u);
    EXPECT_GT(names.AllocatedBytes(), 0u);

    // Moving to another pool starts it over at that pool's size; destroying it detaches it.
    CPool<u64> other(32, 0);
    other.Allocate();
    other.AttachObserver(&names);
    EXPECT_EQ(names.Count(), 1u);
    pool.Allocate();
    EXPECT_EQ(names.Count(), 1u);
    {
        CPoolBuffer<u8> temporary(1);
        other.AttachObserver(&temporary);
    }
    other.Allocate();
    EXPECT_EQ(names.Count(), 2u);
}
TEST(PoolBufferTest, ASlotIsHandedOutOnlyWhenEveryBufferHoldsIt)
{
    CTestAllocator allocator;
    CAllocatorScope scope(&allocator);
    {
        CPool<u64> pool(4, 0);
        CPoolBuffer<u32> generations(9);
        pool.AttachObserver(&generations);
        for (u32 i = 0; i < 4; ++i)
            ASSERT_EQ(pool.Allocate(), i);
        // Slot 4 opens a new page in the pool and one in the buffer: the buffer's page cannot be had.
        allocator.failAfter = 1;
        // The pool's own page was obtained and the buffer's was not, so the pool has to withdraw
        // the slot and both counts stay at 4.
        EXPECT_EQ(pool.Allocate(), CPool<u64>::kNone);
        EXPECT_EQ(pool.GetUsedCount(), 4u);
        EXPECT_EQ(generations.Count(), 4u);
        allocator.failAfter = -1;
        // Later slots still line up with their buffered values.
        EXPECT_EQ(pool.Allocate(), 4u);
        EXPECT_EQ(pool.Allocate(), 5u);
        ASSERT_EQ(generations.Count(), 6u);
        // The failed attempt left nothing behind: slot 4 starts with the default value.
        EXPECT_EQ(generations[4], 9u);
        generations[5] = 3;
        EXPECT_EQ(pool.Free(5), CPool<u64>::kNone);
        EXPECT_EQ(pool.Allocate(), 5u);
        EXPECT_EQ(generations[5], 3u);
        EXPECT_EQ(Order(pool), (std::vector<u32>{0, 1, 2, 3, 4, 5}));
    }
    EXPECT_EQ(allocator.live, 0);
}
} // namespace
} // namespace NZyrEngine
