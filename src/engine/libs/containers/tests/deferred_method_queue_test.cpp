/*
 * Checks how a deferred method queue sets up and gives back its storage: slots, futures, an
 * argument buffer and a pending list. `Init` takes the slot count, the argument bytes and the
 * allocator, and links the unused slots and futures into free lists by index. The tests walk those
 * lists and count live blocks after a release, a failed or repeated `Init`, and destruction.
 */
#include "containers/deferred_method_queue.h"

#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

using namespace NZyrEngine;

namespace
{
bool IsAligned(const void* pointer, uintptr_t alignment)
{
    return reinterpret_cast<uintptr_t>(pointer) % alignment == 0;
}

TEST(DeferredMethodQueue, ReleaseWithoutInitFreesNothing)
{
    CTestAllocator allocator;
    CAllocatorScope scope(&allocator);
    {
        CDeferredMethodQueue queue;
        queue.Release();
        EXPECT_EQ(queue.GetAllocator(), nullptr);
    }
    EXPECT_EQ(allocator.Calls(), 0u);
}

TEST(DeferredMethodQueue, InitLinksTheSlotAndFutureFreeLists)
{
    CTestAllocator allocator;
    {
        auto queue = std::make_unique<CDeferredMethodQueue>();
        ASSERT_TRUE(queue->Init(256, 32768, &allocator));
        EXPECT_EQ(queue->GetAllocator(), &allocator);

        ASSERT_EQ(queue->GetSlotCount(), 256u);
        const SSlotQueueControl& control = queue->GetControl();
        // Slot 0 serves as both head and tail from the start, so the free list begins at slot 1
        // and holds 255 of the 256 slots.
        EXPECT_EQ(control.head.index, 0);
        EXPECT_EQ(control.tail.index, 0);
        EXPECT_EQ(queue->GetSlots()[0].link.index, -1);
        i32 walked = 0;
        // The links must run upward without gaps until -1. Comparing against a counter also stops
        // the walk if they form a loop.
        for (i32 i = control.freeHead.index; i != -1; i = queue->GetSlots()[i].link.index)
            ASSERT_EQ(i, ++walked);
        EXPECT_EQ(walked, 255);

        ASSERT_EQ(queue->GetFutureCount(), 512u);
        walked = 0;
        for (i32 i = queue->GetFutureFreeHead().index; i != -1; i = queue->GetFutures()[i].link.index)
        {
            // Futures keep no entry back, so this list starts at index 0. There are two for each
            // slot, 512 in total.
            ASSERT_EQ(i, walked++);
            EXPECT_FALSE(queue->GetFutures()[i].future.IsLinked());
        }
        EXPECT_EQ(walked, 512);

        EXPECT_EQ(queue->GetPending().Capacity(), 256u);
        EXPECT_EQ(queue->GetPending().Count(), 0u);
        EXPECT_EQ(queue->GetPending().GetAllocator(), &allocator);
        EXPECT_EQ(queue->GetArgumentBytes(), 32768u);
        EXPECT_TRUE(IsAligned(queue->GetArgumentBuffer(), 64));
        EXPECT_TRUE(IsAligned(queue->GetSlots(), 64));

        queue->Release();
        EXPECT_EQ(queue->GetSlots(), nullptr);
        EXPECT_EQ(queue->GetFutures(), nullptr);
        EXPECT_EQ(queue->GetArgumentBuffer(), nullptr);
        // Only the pending list's storage is left until the queue goes away.
        EXPECT_EQ(allocator.live, 1);
    }
    EXPECT_EQ(allocator.live, 0);
}

TEST(DeferredMethodQueue, OneSlotHasNoFreeSlot)
{
    CTestAllocator allocator;
    CDeferredMethodQueue queue;
    ASSERT_TRUE(queue.Init(1, 0, &allocator));
    // The one slot is already the head and tail, which leaves the free list empty. Zero argument
    // bytes give no buffer, and that isn't a failure.
    EXPECT_EQ(queue.GetControl().freeHead.index, -1);
    EXPECT_EQ(queue.GetFutureCount(), 2u);
    EXPECT_EQ(queue.GetArgumentBuffer(), nullptr);
}

TEST(DeferredMethodQueue, BadCountsAreRefused)
{
    CTestAllocator allocator;
    CDeferredMethodQueue queue;
    EXPECT_FALSE(queue.Init(0, 64, &allocator));
    // 2^31 is one more than the largest i32, the type that links the slots.
    EXPECT_FALSE(queue.Init(1ull << 31, 64, &allocator));
    EXPECT_FALSE(queue.Init(4, 64, nullptr));
    EXPECT_EQ(allocator.Calls(), 0u);
    EXPECT_EQ(queue.GetAllocator(), nullptr);
}

TEST(DeferredMethodQueue, AFailedInitHoldsNoStorage)
{
    // Lets 0, 1, 2 or 3 requests succeed before one fails, so `Init` breaks off at a different
    // stage each round.
    for (i64 failAfter = 0; failAfter < 4; ++failAfter)
    {
        SCOPED_TRACE(failAfter);
        CTestAllocator allocator;
        {
            CDeferredMethodQueue queue;
            allocator.failAfter = failAfter;
            EXPECT_FALSE(queue.Init(16, 1024, &allocator));
            EXPECT_EQ(queue.GetAllocator(), nullptr);
            EXPECT_EQ(queue.GetSlots(), nullptr);
            // Checked before the destructor runs: the failed `Init` must have undone its earlier
            // allocations itself.
            EXPECT_EQ(allocator.live, 0);
        }
        EXPECT_EQ(allocator.live, 0);
    }
}

TEST(DeferredMethodQueue, ReinitAndDestructionWithoutReleaseLeakNothing)
{
    CTestAllocator first;
    CTestAllocator second;
    {
        CDeferredMethodQueue queue;
        ASSERT_TRUE(queue.Init(8, 256, &first));
        // A second `Init` needs no `Release` before it. The old storage, the pending list's
        // included, must return to the first allocator.
        ASSERT_TRUE(queue.Init(16, 512, &second));
        EXPECT_EQ(first.live, 0);
        EXPECT_EQ(queue.GetSlotCount(), 16u);
        EXPECT_EQ(queue.GetPending().Capacity(), 16u);
    }
    EXPECT_EQ(first.live, 0);
    EXPECT_EQ(second.live, 0);
}
} // namespace
