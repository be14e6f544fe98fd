/*
 * Drives the fast allocator over a counting backing allocator, so a test can tell whether a
 * request was served from the size classes or passed on. Init takes one backing block for the
 * classes; larger requests, aligned requests and those that an exhausted class cannot serve go to
 * the backing allocator. In the fixture tests TearDown releases the fast allocator and then
 * expects no live backing block, which catches leaks. The later tests set up their own allocators
 * to cover block layout, refused arguments, tiny classes, threads and poisoning.
 */
#include "memory/fast_allocator.h"
#include "memory/heap_manager.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A counting backing allocator that also reports block sizes, as the engine's heaps do.
class CSizedTestAllocator : public CTestAllocator
{
public:
    // The usable size may exceed the requested one, so tests compare sizes of backing blocks with
    // "at least" instead of an exact value.
    u64 GetBlockSize(void* block) override { return block != nullptr ? malloc_usable_size(block) : 0; }
};

// Classes of 32 to 1,024 bytes (shifts 5 to 10) with a few blocks each.
class FastAllocator : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Entry i is the number of blocks in the class of shift 5 + i, so index 0 stands for 32
        // bytes and index 5 for 1,024.
        const u64 counts[6] = {2, 2, 2, 2, 2, 2};
        ASSERT_TRUE(m_fast.Init(&m_backing, "Fast", 5, 10, counts));
    }
    void TearDown() override
    {
        m_fast.Release();
        EXPECT_EQ(m_backing.live, 0);
    }
    // Includes the request Init makes for the classes, so the count is already 1 when a test body
    // starts.
    u64 BackingRequests() const { return m_backing.allocations; }

    // Declared before m_fast and therefore destroyed after it, so the backing allocator outlives
    // its user.
    CSizedTestAllocator m_backing;
    CFastAllocator m_fast;
};

TEST_F(FastAllocator, RequestsGoToTheSmallestClassThatFits)
{
    struct SCase
    {
        u64 size;
        u64 blockSize;
    };
    const SCase cases[] = {{1, 32}, {8, 32}, {32, 32}, {33, 64}, {100, 128}, {1024, 1024}};
    for (const SCase& c : cases)
    {
        const u64 before = BackingRequests();
        void* block = m_fast.Allocate(c.size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(m_fast.GetBlockSize(block), c.blockSize) << c.size;
        EXPECT_EQ(BackingRequests(), before) << c.size;
        m_fast.Free(block);
    }
    // Above the largest class the request goes to the backing allocator with an 8-byte header.
    void* large = m_fast.Allocate(1025);
    ASSERT_NE(large, nullptr);
    // One request from Init and one for the large block.
    EXPECT_EQ(BackingRequests(), 2u);
    EXPECT_GE(m_fast.GetBlockSize(large), 1025u);
    EXPECT_EQ(m_fast.GetBackingBlockCount(), 1u);
    m_fast.Free(large);
    EXPECT_EQ(m_fast.GetBackingBlockCount(), 0u);
    EXPECT_EQ(m_backing.frees, 1u);
}

TEST_F(FastAllocator, AnExhaustedClassFallsBackWithoutBorrowing)
{
    void* a = m_fast.Allocate(20);
    void* b = m_fast.Allocate(20);
    // The class holds two blocks, so this third request misses and is served by the backing
    // allocator although the 64-byte class still has room.
    void* c = m_fast.Allocate(20);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(m_fast.GetMissCount(0), 1u);
    EXPECT_EQ(m_fast.GetBackingBlockCount(), 1u);
    EXPECT_EQ(m_fast.GetUsedBytes(), 64u); // only the two 32-byte blocks; the 64-byte class is untouched
    for (void* block : {a, b, c})
        m_fast.Free(block);
    EXPECT_EQ(m_fast.GetUsedBytes(), 0u);
    // All twelve class blocks are free again: 2 * 2,016 = 4,032 bytes. The backing block never
    // counts here.
    EXPECT_EQ(m_fast.GetFreeBytes(), 2u * (32 + 64 + 128 + 256 + 512 + 1024));
}

TEST_F(FastAllocator, ZeroSizeBlockIsSharedAndHarmless)
{
    void* zero = m_fast.Allocate(0);
    EXPECT_EQ(m_fast.Allocate(0), zero);
    EXPECT_EQ(m_fast.GetBlockSize(zero), 0u);
    m_fast.Free(zero);
    m_fast.Free(nullptr);
    EXPECT_EQ(m_fast.GetUsedBytes(), 0u);
    EXPECT_EQ(m_fast.Allocate(0), zero);
}

TEST_F(FastAllocator, FreedBlocksComeBackLastInFirstOut)
{
    void* a = m_fast.Allocate(16);
    void* b = m_fast.Allocate(16);
    m_fast.Free(a);
    m_fast.Free(b);
    // b was freed last, so it heads the free list and is handed out before a.
    EXPECT_EQ(m_fast.Allocate(16), b);
    EXPECT_EQ(m_fast.Allocate(16), a);
    m_fast.Free(a);
    m_fast.Free(b);
}

namespace
{
// The heap manager's error callback, through which a fast allocator reports the blocks it refuses.
std::vector<std::string> g_fastErrors;
// Joins number and text with a space, giving strings such as "1 Free of 0x..." that the test
// matches from the start.
void CaptureFastError(u32 number, const char* text)
{
    g_fastErrors.push_back(std::to_string(number) + " " + text);
}
} // namespace

TEST_F(FastAllocator, ABlockOfAnotherFastAllocatorIsRefusedAndReported)
{
    // Same classes over the same backing allocator: only the bin header's owner tells the blocks apart.
    CFastAllocator other;
    const u64 counts[6] = {2, 2, 2, 2, 2, 2};
    ASSERT_TRUE(other.Init(&m_backing, "Other", 5, 10, counts));
    const HeapMgr::SMessageCallbacks saved = HeapMgr::GetMessageCallbacks();
    HeapMgr::SetMessageCallbacks({nullptr, CaptureFastError, nullptr});
    g_fastErrors.clear();
    // Runs once with locking and once without, so that both modes must refuse the foreign block.
    for (u64 flags : {CAllocator::kFlagLocking, u64{0}})
    {
        SCOPED_TRACE(flags);
        m_fast.SetFlags(flags);
        void* foreign = other.Allocate(100);
        ASSERT_NE(foreign, nullptr);
        m_fast.Free(foreign);
        EXPECT_EQ(m_fast.Reallocate(foreign, 40), nullptr);
        // Neither allocator's figures moved, and this one's class hands out only its own blocks.
        EXPECT_EQ(other.GetUsedBytes(), 128u);
        EXPECT_EQ(m_fast.GetUsedBytes(), 0u);
        // Takes both blocks of the 128-byte class. Had the refused block been put on this free
        // list, one of them would be foreign; had a block been lost, the miss count of class 2
        // (shift 5 + 2 = 7) would rise.
        void* own[2] = {m_fast.Allocate(100), m_fast.Allocate(100)};
        EXPECT_NE(own[0], foreign);
        EXPECT_NE(own[1], foreign);
        EXPECT_EQ(m_fast.GetMissCount(2), 0u);
        EXPECT_EQ(m_fast.ClassShiftOfBlock(foreign), 0u);
        EXPECT_EQ(m_fast.ClassShiftOfBlock(own[0]), 7u);
        m_fast.Free(own[0]);
        m_fast.Free(own[1]);
        other.Free(foreign);
        EXPECT_EQ(other.GetUsedBytes(), 0u);
    }
    HeapMgr::SetMessageCallbacks(saved);
    // Two rounds with two refusals each. Free comes before Reallocate in a round, so even entries
    // name Free and odd ones Reallocate.
    ASSERT_EQ(g_fastErrors.size(), 4u);
    for (size_t i = 0; i < g_fastErrors.size(); ++i)
    {
        EXPECT_EQ(g_fastErrors[i].rfind(i % 2 == 0 ? "1 Free of 0x" : "1 Reallocate of 0x", 0), 0u) << g_fastErrors[i];
        EXPECT_NE(g_fastErrors[i].find(" in fast heap Fast: a block of another allocator"), std::string::npos)
            << g_fastErrors[i];
    }
    // Its class block counts as live in m_backing, which TearDown expects to have none left.
    other.Release();
}

TEST_F(FastAllocator, ReallocateAlwaysMovesAndKeepsTheBytes)
{
    char* small = static_cast<char*>(m_fast.Allocate(32));
    for (int i = 0; i < 32; ++i)
        small[i] = static_cast<char>('a' + i % 26);
    char* grown = static_cast<char*>(m_fast.Reallocate(small, 100));
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(grown, small);
    EXPECT_EQ(m_fast.GetBlockSize(grown), 128u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(grown[i], 'a' + i % 26);
    // Just the new 128-byte block is in use, so the old 32-byte one was freed by the move.
    EXPECT_EQ(m_fast.GetUsedBytes(), 128u);

    // Into and out of the backing allocator.
    char* large = static_cast<char*>(m_fast.Reallocate(grown, 4000));
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(std::memcmp(large, "abcdefghij", 10), 0);
    EXPECT_EQ(m_fast.GetUsedBytes(), 0u);
    char* back = static_cast<char*>(m_fast.Reallocate(large, 10));
    EXPECT_EQ(std::memcmp(back, "abcdefghij", 10), 0);
    EXPECT_EQ(m_fast.GetBackingBlockCount(), 0u);

    // Size 0 frees and gives the zero-size block.
    EXPECT_EQ(m_fast.Reallocate(back, 0), m_fast.Allocate(0));
    EXPECT_EQ(m_fast.GetUsedBytes(), 0u);
}

TEST_F(FastAllocator, FailedBackingRequestsGiveNullAndKeepTheOldBlock)
{
    char* block = static_cast<char*>(m_fast.Allocate(500));
    std::memcpy(block, "still here", 11);
    // Set after Init, so the classes exist and only requests above 1,024 bytes run into the
    // failure.
    m_backing.failAllocate = true;
    EXPECT_EQ(m_fast.Allocate(5000), nullptr);
    EXPECT_EQ(m_fast.Reallocate(block, 5000), nullptr);
    EXPECT_STREQ(block, "still here");
    EXPECT_EQ(m_fast.GetBackingBlockCount(), 0u);
    m_fast.Free(block);
}

TEST_F(FastAllocator, AlignedBlocksGoStraightToTheBackingAllocator)
{
    // 40 bytes would fit the 64-byte class, but an aligned request skips the classes whatever its
    // size.
    void* block = m_fast.AllocateAligned(256, 40);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 256, 0u);
    EXPECT_EQ(m_backing.alignedAllocations, 1u);
    EXPECT_EQ(m_fast.GetBackingBlockCount(), 1u);
    m_fast.FreeAligned(block);
    m_fast.FreeAligned(nullptr);
    // Still 1 after two calls: the null block was not passed on.
    EXPECT_EQ(m_backing.alignedFrees, 1u);
    EXPECT_EQ(m_fast.GetBackingBlockCount(), 0u);
}

TEST_F(FastAllocator, StatsNameAndTree)
{
    SAllocatorStats stats = {};
    EXPECT_STREQ(m_fast.GetStats(&stats), "Fast");
    EXPECT_EQ(stats.totalBytes, m_fast.GetBinsBlockSize());
    EXPECT_EQ(m_fast.GetParent(), &m_backing);
    EXPECT_EQ(m_fast.GetBinCount(), 6u);
    EXPECT_EQ(m_fast.AllocateZeroed(1, 8), nullptr);
    EXPECT_EQ(m_fast.ReallocateZeroed(nullptr, 1, 8), nullptr);
}

TEST(FastAllocatorSetUp, JsonClassesTakeOneBlockOfTheExpectedSize)
{
    CSizedTestAllocator backing;
    CFastAllocator fast;
    const u64 counts[6] = {120000, 64000, 16000, 4096, 2048, 1024};
    ASSERT_TRUE(fast.Init(&backing, "Json Fast Heap", 5, 10, counts));
    // Blocks take 13,129,728 bytes, their 207,168 headers of 8 bytes take 1,657,344, and six class
    // records of 24 bytes take 144; together 14,787,216.
    EXPECT_EQ(fast.GetBinsBlockSize(), 14787216u);
    EXPECT_EQ(backing.allocations, 1u);
    EXPECT_EQ(fast.GetFreeBytes(),
              120000u * 32 + 64000u * 64 + 16000u * 128 + 4096u * 256 + 2048u * 512 + 1024u * 1024);
    // Setting up again releases the old block first.
    const u64 small[2] = {1, 1};
    ASSERT_TRUE(fast.Init(&backing, "Json Fast Heap", 5, 6, small));
    EXPECT_EQ(backing.live, 1);
    EXPECT_EQ(fast.GetBinsBlockSize(), (32 + 8) + 24 + (64 + 8) + 24u);
}

TEST(FastAllocatorSetUp, FailsCleanlyWhenTheBackingHeapCannotSupplyTheBlock)
{
    CSizedTestAllocator backing;
    backing.failAllocate = true;
    CFastAllocator fast;
    const u64 counts[6] = {4, 4, 4, 4, 4, 4};
    EXPECT_FALSE(fast.Init(&backing, "Fast", 5, 10, counts));
    EXPECT_EQ(fast.GetBinsBlockSize(), 0u);
    EXPECT_EQ(fast.GetBinCount(), 0u);
    // Without classes or backing every request is refused instead of touching memory.
    EXPECT_EQ(fast.Allocate(16), nullptr);
    EXPECT_EQ(fast.AllocateAligned(16, 16), nullptr);
    EXPECT_EQ(fast.Allocate(0), fast.Allocate(0));
    EXPECT_EQ(fast.GetUsedBytes(), 0u);
}

TEST(FastAllocatorSetUp, RefusesUnusableShiftsAndCounts)
{
    CSizedTestAllocator backing;
    CFastAllocator fast;
    const u64 counts[25] = {};
    EXPECT_FALSE(fast.Init(&backing, "Fast", 6, 5, counts));
    EXPECT_FALSE(fast.Init(&backing, "Fast", 0, 24, counts)); // 25 classes
    // Shifts 5 to 40 would mean 36 classes, more than counts has entries, so the refusal must come
    // before counts is read that far.
    EXPECT_FALSE(fast.Init(&backing, "Fast", 5, 40, counts));
    EXPECT_FALSE(fast.Init(nullptr, "Fast", 5, 6, counts));
    const u64 tooMany[1] = {0x80000000ull};
    EXPECT_FALSE(fast.Init(&backing, "Fast", 5, 5, tooMany));
    // The refusals above happen before any memory is requested.
    EXPECT_EQ(backing.allocations, 0u);
    // Classes below 8 bytes still hold 8-byte blocks.
    const u64 tiny[2] = {3, 3};
    ASSERT_TRUE(fast.Init(&backing, "Tiny", 0, 1, tiny));
    void* block = fast.Allocate(1);
    EXPECT_EQ(fast.GetBlockSize(block), 8u);
    fast.Free(block);
}

TEST(FastAllocatorSetUp, ClassesOfEightBytesAndBelowTakeBackTheirOwnBlocks)
{
    struct SCase
    {
        u64 smallest;
        u64 largest;
    };
    // Shifts 0 to 3 all give 8-byte blocks, so a block's size alone does not tell its class. With
    // one block per class, a block returned to the wrong class would make the next request miss.
    for (const SCase& c : {SCase{2, 2}, SCase{0, 3}, SCase{2, 4}, SCase{3, 3}})
    {
        CSizedTestAllocator backing;
        CFastAllocator fast;
        u64 counts[5] = {1, 1, 1, 1, 1};
        ASSERT_TRUE(fast.Init(&backing, "Tiny", c.smallest, c.largest, counts)) << c.smallest << c.largest;
        for (u64 shift = c.smallest; shift <= c.largest; ++shift)
        {
            void* block = fast.Allocate(1ull << shift);
            ASSERT_NE(block, nullptr);
            fast.Free(block);
            // The one block of the class comes back: no request reaches the backing allocator.
            EXPECT_EQ(fast.Allocate(1ull << shift), block) << c.smallest << c.largest << shift;
            fast.Free(block);
        }
        EXPECT_EQ(fast.GetUsedBytes(), 0u);
        EXPECT_EQ(backing.allocations, 1u) << c.smallest << c.largest;
    }
}

TEST(FastAllocatorThreads, LockingKeepsConcurrentUsersApart)
{
    CSizedTestAllocator backing;
    CFastAllocator fast;
    const u64 counts[3] = {64, 64, 64};
    // At most 4 threads hold 8 blocks each. Sizes run from 16 to 184 in steps of 24, so five of
    // the eight fit the classes and 136, 160 and 184 go to the backing allocator; both paths run
    // concurrently.
    ASSERT_TRUE(fast.Init(&backing, "Shared fast", 5, 7, counts));
    ASSERT_TRUE(fast.IsLocking());
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < 500; ++round)
                {
                    u8* blocks[8];
                    for (int i = 0; i < 8; ++i)
                    {
                        blocks[i] = static_cast<u8*>(fast.Allocate(static_cast<u64>(16 + 24 * i)));
                        // The value differs for each thread and slot and peaks at 3 * 16 + 7 = 55,
                        // so it fits a byte. A block given to two holders at once would show the
                        // other's value. 16 bytes fit even the smallest request.
                        std::memset(blocks[i], t * 16 + i, 16);
                    }
                    for (int i = 0; i < 8; ++i)
                    {
                        if (blocks[i][0] != t * 16 + i || blocks[i][15] != t * 16 + i)
                            ++mismatches;
                        fast.Free(blocks[i]);
                    }
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(fast.GetUsedBytes(), 0u);
    EXPECT_EQ(fast.GetBackingBlockCount(), 0u);
}

#if defined(ZYR_ASAN)
TEST(FastAllocatorDeathTest, UseAfterFreeIsCaught)
{
    // The statement runs in a child process, so the crash does not end the test run. The freed
    // block still lies inside the live class block, so it is the poisoning that makes the write an
    // error; volatile keeps the compiler from dropping that write.
    EXPECT_DEATH(
        {
            CSizedTestAllocator backing;
            CFastAllocator fast;
            const u64 counts[1] = {4};
            fast.Init(&backing, "Poisoned", 5, 5, counts);
            auto* block = static_cast<volatile u8*>(fast.Allocate(24));
            fast.Free(const_cast<u8*>(block));
            block[3] = 1;
        },
        "use-after-poison");
}
#endif
} // namespace
