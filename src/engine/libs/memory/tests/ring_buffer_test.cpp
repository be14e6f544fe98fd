/*
 * Checks how a byte ring hands out memory behind a moving cursor and when it may reuse memory that
 * fences protect. A fixture puts a counting allocator behind the ring. The tests steer the cursor
 * to chosen offsets, ask for sizes on either side of a limit, and compare addresses, status codes
 * and the fence list. Fences live inside the ring itself, 64 bytes each in these layouts, and a
 * released one lets later requests reuse what it covered. Scopes pair a fence with a commit or a
 * rewind, and the last test releases fences on a second thread.
 */
#include "memory/allocator_set.h"
#include "memory/ring_buffer.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Makes a counting test allocator the default allocator for one test.
class RingBufferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The set is reached through free functions and outlives a fixture, so one left behind by
        // an earlier test stops this one here.
        ASSERT_EQ(GetAllocatorSet(), nullptr);
        InitAllocatorSet(nullptr);
        // With one allocator in every slot, the ring's block shows up in the same counters
        // whichever slot it is drawn from.
        CAllocator* slots[kStandardAllocatorCount];
        for (CAllocator*& slot : slots)
            slot = &m_allocator;
        InstallAllocatorSet(slots);
    }
    void TearDown() override
    {
        // The ring must give its block back before the count is read, and while the allocator set
        // is still installed.
        m_ring.Release();
        EXPECT_EQ(m_allocator.live, 0);
        ClearAllocatorSet();
    }

    // Offset of an address from the ring's start.
    i64 Offset(const void* p) const { return static_cast<const u8*>(p) - m_ring.GetBase(); }
    // Moves the cursor to offset by allocating filler bytes behind a live fence.
    void FillTo(u64 offset)
    {
        // The cursor can only be moved forward here, so offset must not lie below it. The caller
        // needs a live fence: without one, Allocate restarts at the base and the final check
        // fails.
        const u64 at = static_cast<u64>(m_ring.GetCursor() - m_ring.GetBase());
        ASSERT_LE(at, offset);
        if (offset > at)
        {
            // Alignment 1 adds no padding, so the cursor moves by exactly the difference: from 64,
            // FillTo(256) asks for 192 bytes.
            ASSERT_NE(m_ring.Allocate(offset - at, 1), nullptr);
        }
        ASSERT_EQ(Offset(m_ring.GetCursor()), static_cast<i64>(offset));
    }

    CTestAllocator m_allocator;
    // Declared after the allocator, so it is destroyed first, while the allocator still exists.
    CRingBuffer m_ring;
};

TEST_F(RingBufferTest, InitRoundsTheSizeUpToWholeCacheLinesFromTheDefaultAllocator)
{
    // 100 bytes need two lines of 64, hence the 128 below.
    ASSERT_TRUE(m_ring.Init(100, 0));
    EXPECT_EQ(m_ring.GetSize(), 128u);
    EXPECT_EQ(m_ring.GetEnd() - m_ring.GetBase(), 128);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m_ring.GetBase()) % 64, 0u);
    EXPECT_EQ(m_ring.GetCursor(), m_ring.GetBase());
    EXPECT_EQ(m_ring.GetOldest(), m_ring.GetBase());
    EXPECT_EQ(m_allocator.alignedAllocations, 1u);

    // A second Init gives the first block back instead of losing it.
    ASSERT_TRUE(m_ring.Init(64, 0));
    EXPECT_EQ(m_allocator.alignedFrees, 1u);
    m_ring.Release();
    EXPECT_EQ(m_allocator.alignedFrees, 2u);
    EXPECT_EQ(m_ring.GetBase(), nullptr);
    EXPECT_EQ(m_ring.GetSize(), 0u);
    // A second Release finds no block and must not free again, so the count stays at 2.
    m_ring.Release();
    EXPECT_EQ(m_allocator.alignedFrees, 2u);
}

TEST_F(RingBufferTest, ARingWithoutMemoryRefusesEveryRequest)
{
    // At 0 the allocator refuses the very first request, which leaves the ring without a block.
    m_allocator.failAfter = 0;
    EXPECT_FALSE(m_ring.Init(4096, 0));
    i32 status = -1;
    // Even one byte is reported as too large, not as full: a ring of size 0 has nothing that a
    // released fence could give back.
    EXPECT_EQ(m_ring.Allocate(1, 1, &status), nullptr);
    EXPECT_EQ(status, kRingStatusTooLarge);
    EXPECT_EQ(m_ring.AllocFence(&status), nullptr);
    EXPECT_EQ(status, kRingStatusTooLarge);
}

TEST_F(RingBufferTest, RequestsAsLargeAsTheRingOrWithABadAlignmentNeverFit)
{
    ASSERT_TRUE(m_ring.Init(1024, 0));
    i32 status = -1;
    // The ring is empty here, and still a request of its whole size is refused: the limit lies one
    // byte below the size.
    EXPECT_EQ(m_ring.Allocate(1024, 1, &status), nullptr);
    EXPECT_EQ(status, kRingStatusTooLarge);
    struct SCase
    {
        u64 size;
        u64 alignment;
        i32 status;
    };
    // Each case starts behind a fence at the base and one byte, so the cursor sits at 65.
    const SCase cases[] = {
        {1024, 1, kRingStatusTooLarge}, {958, 1, kRingStatusDone},      {959, 0, kRingStatusFull},
        {960, 64, kRingStatusFull},     {961, 64, kRingStatusTooLarge}, {~0ull, 64, kRingStatusTooLarge},
        {16, 3, kRingStatusTooLarge},   {16, 48, kRingStatusTooLarge},  {16, 64, kRingStatusDone},
    };
    // With 1024 bytes and the cursor at 65, 958 bytes end at 1023 and fit, while 959 would end on
    // the fence at the wrap. The too-large limit counts the worst padding: 960 + 63 is 1023 and
    // might fit in an empty ring, 961 + 63 is 1024 and never can. ~0ull checks that adding the
    // padding does not wrap to a small number. Alignment 0 acts like 1; 3 and 48 are no powers of
    // two.
    for (const SCase& c : cases)
    {
        m_ring.Reset();
        ASSERT_NE(m_ring.AllocFence(), nullptr);
        ASSERT_NE(m_ring.Allocate(1, 1), nullptr);
        // Reset for each case, so the status of the previous one cannot pass for this one.
        status = -1;
        void* p = m_ring.Allocate(c.size, c.alignment, &status);
        EXPECT_EQ(status, c.status) << c.size << " at " << c.alignment;
        EXPECT_EQ(p != nullptr, c.status == kRingStatusDone);
        // A refused request must leave the cursor at 65. The aligned success skips 63 bytes to
        // reach 128 and ends at 144, which is 65 + 16 + 63.
        EXPECT_EQ(Offset(m_ring.GetCursor()),
                  c.status == kRingStatusDone ? 65 + static_cast<i64>(c.size) + (c.alignment == 64 ? 63 : 0) : 65);
    }
}

TEST_F(RingBufferTest, AlignedRequestsArePaddedFromTheCursor)
{
    ASSERT_TRUE(m_ring.Init(1024, 0));
    ASSERT_NE(m_ring.AllocFence(), nullptr);
    ASSERT_NE(m_ring.Allocate(3, 1), nullptr);
    // The cursor stands at 64 + 3 = 67, and the next multiple of 16 is 80.
    void* p = m_ring.Allocate(8, 16);
    EXPECT_EQ(Offset(p), 80);
    EXPECT_EQ(Offset(m_ring.GetCursor()), 88);
}

TEST_F(RingBufferTest, WithoutFencesEveryRequestRestartsAtTheBase)
{
    ASSERT_TRUE(m_ring.Init(1024, 0));
    void* a = m_ring.Allocate(100, 1);
    // No fence protects the first 100 bytes, so this request gets the same address. Memory that
    // must survive the next Allocate needs a live fence in front of it.
    void* b = m_ring.Allocate(200, 1);
    EXPECT_EQ(a, m_ring.GetBase());
    EXPECT_EQ(b, m_ring.GetBase());
    EXPECT_EQ(Offset(m_ring.GetCursor()), 200);
}

TEST_F(RingBufferTest, ALiveFenceAtTheBaseKeepsTheRingFromWrapping)
{
    ASSERT_TRUE(m_ring.Init(1024, 0));
    SRingBufferFence* fence = m_ring.AllocFence();
    ASSERT_EQ(fence, reinterpret_cast<SRingBufferFence*>(m_ring.GetBase()));
    FillTo(1000);
    i32 status = -1;
    // 1000 + 100 passes the end at 1024, and the live fence at the base leaves no room to wrap
    // into.
    EXPECT_EQ(m_ring.Allocate(100, 1, &status), nullptr);
    EXPECT_EQ(status, kRingStatusFull);
    EXPECT_EQ(Offset(m_ring.GetCursor()), 1000);
    // Exactly filling up to the end would make the cursor meet the live fence at the wrap.
    EXPECT_EQ(m_ring.Allocate(24, 1, &status), nullptr);
    EXPECT_EQ(status, kRingStatusFull);
    // 23 bytes stop at 1023, one short of the end, so the cursor stays distinct from the fence.
    EXPECT_NE(m_ring.Allocate(23, 1, &status), nullptr);
    EXPECT_EQ(status, kRingStatusDone);

    // Released, the fence gives the whole ring back.
    ReleaseRingFence(fence);
    // The fence list is read after this request, which finds no live fence and starts over at the
    // base.
    EXPECT_EQ(m_ring.Allocate(100, 1, &status), m_ring.GetBase());
    EXPECT_EQ(m_ring.GetFirstFence(), nullptr);
    EXPECT_EQ(m_ring.GetLastFence(), nullptr);
}

TEST_F(RingBufferTest, ReleasingTheOldestFenceMovesTheLiveRegionAndLetsTheCursorWrap)
{
    ASSERT_TRUE(m_ring.Init(1024, 0));
    SRingBufferFence* first = m_ring.AllocFence();
    FillTo(256);
    SRingBufferFence* second = m_ring.AllocFence();
    ASSERT_EQ(Offset(second), 256);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->id, first->id + 1);
    // The first fence now covers offsets 0 to 256, the second one 256 to 960, with 64 bytes left
    // before the end.
    FillTo(960);

    ReleaseRingFence(first);
    i32 status = -1;
    // 100 bytes do not fit before the end; the memory before the second fence is free again.
    void* wrapped = m_ring.Allocate(100, 1, &status);
    EXPECT_EQ(status, kRingStatusDone);
    EXPECT_EQ(wrapped, m_ring.GetBase());
    EXPECT_EQ(m_ring.GetOldest(), reinterpret_cast<u8*>(second));
    EXPECT_EQ(m_ring.GetFirstFence(), second);

    // Behind the wrapped cursor, the live fence bounds what fits.
    EXPECT_EQ(m_ring.Allocate(156, 1, &status), nullptr);
    EXPECT_EQ(status, kRingStatusFull);
    EXPECT_NE(m_ring.Allocate(155, 1, &status), nullptr);

    ReleaseRingFence(second);
    // With no live fence left, the 900 bytes start at the base although the cursor was at 255.
    EXPECT_EQ(m_ring.Allocate(900, 1, &status), m_ring.GetBase());
}

TEST_F(RingBufferTest, AWrapThatStillFindsNoRoomReportsFull)
{
    ASSERT_TRUE(m_ring.Init(1024, 0));
    SRingBufferFence* first = m_ring.AllocFence();
    FillTo(128);
    SRingBufferFence* second = m_ring.AllocFence();
    FillTo(960);
    ReleaseRingFence(first);
    i32 status = -1;
    // 960 + 200 passes the end, and after a wrap only the 128 bytes before the second fence are
    // free. The released first fence leaves the list even though the request fails.
    EXPECT_EQ(m_ring.Allocate(200, 1, &status), nullptr);
    EXPECT_EQ(status, kRingStatusFull);
    EXPECT_EQ(m_ring.GetFirstFence(), second);
}

TEST_F(RingBufferTest, ResetAbandonsEveryFence)
{
    ASSERT_TRUE(m_ring.Init(1024, 0));
    ASSERT_NE(m_ring.AllocFence(), nullptr);
    FillTo(500);
    m_ring.Reset();
    EXPECT_EQ(m_ring.GetFirstFence(), nullptr);
    EXPECT_EQ(m_ring.GetCursor(), m_ring.GetBase());
    // 1000 bytes would not fit beside a live fence, so this shows that the unreleased fence no
    // longer counts.
    EXPECT_EQ(m_ring.Allocate(1000, 1), m_ring.GetBase());
}

TEST_F(RingBufferTest, ACommittedScopeKeepsItsFenceAndData)
{
    ASSERT_TRUE(m_ring.Init(4096, 0));
    SRingBufferFence* before = m_ring.AllocFence();
    FillTo(192);
    // The scope's fence goes in at 192 and is linked behind the earlier one, which it remembers
    // for a rewind.
    CRingBufferScope scope;
    scope.Open(&m_ring);
    ASSERT_NE(scope.fence, nullptr);
    EXPECT_EQ(Offset(scope.fence), 192);
    EXPECT_EQ(scope.previousLastFence, before);
    i32 status = -1;
    // While a scope is open, the ring refuses other fences with a status of its own; plain
    // Allocate calls still work.
    EXPECT_EQ(m_ring.AllocFence(&status), nullptr);
    EXPECT_EQ(status, kRingStatusClosed);
    ASSERT_NE(m_ring.Allocate(100, 1, &scope.status), nullptr);
    EXPECT_EQ(scope.Commit(), scope.fence);
    // The committed size includes the fence: 64 + 100 = 164, so the cursor ends at 192 + 164 =
    // 356.
    EXPECT_EQ(scope.committedSize, 164u);
    SRingBufferFence* kept = scope.fence;
    scope.Close();
    EXPECT_EQ(m_ring.GetStateFlags(), 0u);
    EXPECT_EQ(m_ring.GetLastFence(), kept);
    EXPECT_EQ(before->next, kept);
    EXPECT_EQ(Offset(m_ring.GetCursor()), 356);
    EXPECT_NE(m_ring.AllocFence(&status), nullptr);
}

TEST_F(RingBufferTest, AnUncommittedOrFailedScopeRewindsToItsFence)
{
    ASSERT_TRUE(m_ring.Init(4096, 0));
    SRingBufferFence* before = m_ring.AllocFence();
    FillTo(128);
    // The first round closes without a commit, the second commits after a failed request. Both
    // must end with the cursor back at 128 and the earlier fence last.
    for (int failed = 0; failed < 2; ++failed)
    {
        CRingBufferScope scope;
        scope.Open(&m_ring);
        ASSERT_NE(scope.fence, nullptr);
        ASSERT_NE(m_ring.Allocate(100, 1, &scope.status), nullptr);
        if (failed)
        {
            // The failure is written into the scope's own status, which is what makes Commit
            // return null.
            EXPECT_EQ(m_ring.Allocate(8000, 1, &scope.status), nullptr);
            EXPECT_EQ(scope.Commit(), nullptr);
        }
        scope.Close();
        EXPECT_EQ(Offset(m_ring.GetCursor()), 128);
        EXPECT_EQ(m_ring.GetLastFence(), before);
        EXPECT_EQ(before->next, nullptr);
        EXPECT_EQ(m_ring.GetStateFlags(), 0u);
    }

    // A scope that was the ring's only fence leaves the ring without fences.
    ReleaseRingFence(before);
    CRingBufferScope scope;
    scope.Open(&m_ring);
    ASSERT_EQ(m_ring.GetFirstFence(), scope.fence);
    scope.Close();
    EXPECT_EQ(m_ring.GetFirstFence(), nullptr);
    EXPECT_EQ(m_ring.GetLastFence(), nullptr);
}

TEST_F(RingBufferTest, AScopeLeftWithoutCloseReopensTheRing)
{
    ASSERT_TRUE(m_ring.Init(4096, 0));
    {
        CRingBufferScope scope;
        scope.Open(&m_ring);
        EXPECT_EQ(m_ring.GetStateFlags(), CRingBuffer::kStateScopeOpen);
    }
    // Leaving the block without Close still clears the open state, so the ring accepts fences
    // again.
    EXPECT_EQ(m_ring.GetStateFlags(), 0u);
    EXPECT_NE(m_ring.AllocFence(), nullptr);

    // A scope whose fence could not be made changes nothing when it closes.
    CRingBufferScope blocked;
    CRingBufferScope failed;
    blocked.Open(&m_ring);
    failed.Open(&m_ring);
    EXPECT_EQ(failed.fence, nullptr);
    EXPECT_EQ(failed.status, kRingStatusClosed);
    failed.Close();
    // The failed scope must not clear the state that belongs to the scope still open.
    EXPECT_EQ(m_ring.GetStateFlags(), CRingBuffer::kStateScopeOpen);
}

// A producer fills records behind fences while a consumer checks and releases
// them in order: no record may be overwritten while its fence is live.
TEST_F(RingBufferTest, FencesReleasedOnAnotherThreadGiveMemoryBackWithoutOverwritingLiveRecords)
{
    ASSERT_TRUE(m_ring.Init(8192, 0));
    constexpr int kRecords = 20000;
    struct SPending
    {
        SRingBufferFence* fence;
        u8* data;
        u32 size;
        u8 pattern;
    };
    // Sized up front and never grown, so the consumer can hold a reference into it while the
    // producer fills later entries.
    std::vector<SPending> queue(kRecords);
    std::atomic<int> published{0};
    std::atomic<bool> corrupted{false};
    std::thread consumer(
        [&]
        {
            for (int i = 0; i < kRecords; ++i)
            {
                // The acquire load pairs with the producer's release store: once the count passes
                // i, the entry and the record's bytes are visible here.
                while (published.load(std::memory_order_acquire) <= i)
                    std::this_thread::yield();
                const SPending& p = queue[i];
                for (u32 b = 0; b < p.size; ++b)
                    if (p.data[b] != p.pattern)
                        corrupted.store(true);
                // Released only after the check, because from here on the producer may overwrite
                // the record.
                ReleaseRingFence(p.fence);
            }
        });
    u32 seed = 12345;
    for (int i = 0; i < kRecords; ++i)
    {
        // A fixed seed gives the same sizes in each run: the first step yields 3554416254, whose
        // upper half 54236 gives 1 + 54236 % 700 = 337 bytes.
        seed = seed * 1103515245u + 12345u;
        const u32 size = 1 + (seed >> 16) % 700;
        SRingBufferFence* fence = nullptr;
        u8* data = nullptr;
        for (;;)
        {
            // The fence comes first, since it protects the memory handed out after it.
            fence = m_ring.AllocFence();
            if (fence != nullptr)
            {
                data = static_cast<u8*>(m_ring.Allocate(size, 8));
                if (data != nullptr)
                    break;
                // The record did not fit, so its fence is given up before retrying. Kept live, it
                // would never reach the consumer and would block the ring for good.
                ReleaseRingFence(fence);
            }
            std::this_thread::yield();
        }
        // Patterns repeat only after 256 records, and 8192 bytes hold at most 128 fences of 64
        // bytes, so no two live records share a pattern.
        const u8 pattern = static_cast<u8>(i * 7 + 1);
        std::memset(data, pattern, size);
        queue[i] = {fence, data, size, pattern};
        published.store(i + 1, std::memory_order_release);
    }
    consumer.join();
    EXPECT_FALSE(corrupted.load());
}
} // namespace
