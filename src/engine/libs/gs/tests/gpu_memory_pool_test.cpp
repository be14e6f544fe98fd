/*
 * Tests a memory pool that reserves one block from a source allocator and serves smaller blocks
 * from it through its own heap. The fixture initialises the pool with two counting allocators, one
 * for bookkeeping and one for the reserved block, and checks at the end that the block was given
 * back. The tests cover alignment, copies that keep the tail of the old bytes, repeated frees,
 * exhaustion, threads and a failed Init. Growing and shrinking return a new block and leave the
 * old one for the caller to free.
 */
#include "gs/gpu_memory_pool.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kPoolBytes = 16ull << 20;

// A pool over a small block of a counting allocator, on the process's heap manager.
class GpuMemoryPoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Remembered so that TearDown shuts the heap manager down only if it was not running
        // before this test.
        m_wasRunning = IsHeapManagerInitialized();
        ASSERT_TRUE(InitHeapManager(true));
        m_pool = new CGGpuMemoryPool(&m_bookkeeping);
        ASSERT_TRUE(m_pool->Init(kPoolBytes, &m_source));
    }
    void TearDown() override
    {
        // The pool gives back its block before the live count is read, and the heap manager goes
        // last because the pool's heap depends on it.
        m_pool->Shutdown();
        delete m_pool;
        EXPECT_EQ(m_source.live, 0) << "the reserved block was not given back";
        if (!m_wasRunning)
            ShutdownHeapManager();
    }

    static void Fill(u8* block, u64 size, u8 seed)
    {
        // The step of 7 is odd, so the bytes repeat only every 256. A copy from a wrong offset
        // therefore differs unless it is off by a multiple of 256.
        for (u64 i = 0; i < size; ++i)
            block[i] = static_cast<u8>(seed + i * 7);
    }

    bool m_wasRunning = false;
    CTestAllocator m_bookkeeping;
    CTestAllocator m_source;
    CGGpuMemoryPool* m_pool = nullptr;
};

TEST_F(GpuMemoryPoolTest, BlocksComeFromTheReservedBlockAtTheirAlignment)
{
    // Init took the whole pool in one aligned allocation; the blocks below are carved from it.
    EXPECT_EQ(m_source.alignedAllocations, 1u);
    EXPECT_STREQ(m_pool->GetHeap().GetName(), "System.GpuMemoryPool");
    for (const u64 alignment : {16ull, 256ull, 4096ull})
    {
        void* block = m_pool->Allocate(1000, alignment);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<u64>(block) % alignment, 0u);
        EXPECT_TRUE(m_pool->GetHeap().Owns(block, 1000));
        m_pool->Free(block);
    }
    EXPECT_EQ(m_pool->GetLiveBlockCount(), 0u);
}

TEST_F(GpuMemoryPoolTest, GrowKeepsTheOldBytesAtTheTail)
{
    u8* old = static_cast<u8*>(m_pool->Allocate(1000, 16));
    ASSERT_NE(old, nullptr);
    Fill(old, 1000, 3);
    u8* grown = static_cast<u8*>(m_pool->GrowKeepTail(1000, old, 4000, 16));
    ASSERT_NE(grown, nullptr);
    EXPECT_NE(grown, old);
    // The old 1000 bytes end where the new block ends: 4000 - 1000 = 3000.
    EXPECT_EQ(std::memcmp(grown + 3000, old, 1000), 0);
    // The old block is still the caller's.
    EXPECT_EQ(m_pool->GetLiveBlockCount(), 2u);
    m_pool->Free(old);
    m_pool->Free(grown);
}

TEST_F(GpuMemoryPoolTest, ShrinkKeepsTheOldTail)
{
    u8* old = static_cast<u8*>(m_pool->Allocate(4000, 16));
    ASSERT_NE(old, nullptr);
    Fill(old, 4000, 11);
    u8* shrunk = static_cast<u8*>(m_pool->ShrinkKeepTail(4000, old, 1000, 16));
    ASSERT_NE(shrunk, nullptr);
    // The last 1000 of the 4000 old bytes are kept, so they start at offset 3000 of the old block.
    EXPECT_EQ(std::memcmp(shrunk, old + 3000, 1000), 0);
    m_pool->Free(shrunk);
    m_pool->Free(old);
}

TEST_F(GpuMemoryPoolTest, ASecondFreeOfABlockIsIgnored)
{
    void* a = m_pool->Allocate(512, 16);
    void* b = m_pool->Allocate(512, 16);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const u64 used = m_pool->GetHeap().GetUsedBytes();
    m_pool->Free(a);
    EXPECT_EQ(m_pool->GetHeap().GetUsedBytes(), used - 512) << "freed at once";
    m_pool->Free(a);
    m_pool->Free(nullptr);
    int foreign = 0;
    // An address the pool did not hand out, here a local variable, must be ignored like null.
    m_pool->Free(&foreign);
    EXPECT_EQ(m_pool->GetHeap().GetUsedBytes(), used - 512);
    EXPECT_EQ(m_pool->GetLiveBlockCount(), 1u);
    // The freed address may be handed out again and is then live once more.
    void* again = m_pool->Allocate(512, 16);
    EXPECT_EQ(m_pool->GetLiveBlockCount(), 2u);
    m_pool->Free(again);
    m_pool->Free(b);
    EXPECT_EQ(m_pool->GetLiveBlockCount(), 0u);
}

TEST_F(GpuMemoryPoolTest, AnExhaustedPoolAnswersNullAndCopiesNothing)
{
    std::vector<u8> source(4000, 0xAB);
    EXPECT_EQ(m_pool->Allocate(kPoolBytes * 2, 16), nullptr);
    EXPECT_EQ(m_pool->GrowKeepTail(4000, source.data(), kPoolBytes * 2, 16), nullptr);
    // The source really holds 4000 bytes, far less than the 64 MiB claimed. The call must
    // therefore give up when the 32 MiB allocation fails, before it reads anything.
    EXPECT_EQ(m_pool->ShrinkKeepTail(kPoolBytes * 4, source.data(), kPoolBytes * 2, 16), nullptr);
    EXPECT_EQ(m_pool->GetLiveBlockCount(), 0u);
    // Sizes the wrong way round are refused rather than copied past a block.
    EXPECT_EQ(m_pool->GrowKeepTail(4000, source.data(), 1000, 16), nullptr);
    EXPECT_EQ(m_pool->ShrinkKeepTail(1000, source.data(), 4000, 16), nullptr);
    EXPECT_EQ(m_pool->GetLiveBlockCount(), 0u);
    // Filling the pool block by block: every block lies inside the reserved one, and the pool then says no.
    std::vector<void*> blocks;
    // Asks for 40 blocks of 1 MiB from a 16 MiB pool. Fewer than 16 can fit because the heap needs
    // some room for itself, so the checks below use a range, not an exact number.
    for (u32 i = 0; i < 40; ++i)
        if (void* block = m_pool->Allocate(1ull << 20, 16))
            blocks.push_back(block);
    EXPECT_GE(blocks.size(), 8u);
    EXPECT_LT(blocks.size(), 16u);
    for (void* block : blocks)
        EXPECT_TRUE(m_pool->GetHeap().Owns(block, 1ull << 20));
    EXPECT_EQ(m_pool->GrowKeepTail(4000, source.data(), 1ull << 20, 16), nullptr);
    for (void* block : blocks)
        m_pool->Free(block);
}

TEST_F(GpuMemoryPoolTest, BlocksFromManyThreadsAreDistinctAndTabledInAddressOrder)
{
    constexpr u32 kThreads = 8;
    constexpr u32 kPerThread = 1000;
    std::vector<std::vector<void*>> taken(kThreads);
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t, &taken] {
            for (u32 i = 0; i < kPerThread; ++i)
            {
                // Sizes cycle through 64, 80, 96, 112 and 128 bytes, so the 64 bytes stamped with
                // the thread's number fit in the smallest.
                void* block = m_pool->Allocate(64 + (i % 5) * 16, 16);
                if (block != nullptr)
                    std::memset(block, static_cast<int>(t), 64);
                // Each thread writes only to its own vector, so no lock is needed. Null results
                // are stored too and are checked after the join.
                taken[t].push_back(block);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    std::set<void*> distinct;
    for (u32 t = 0; t < kThreads; ++t)
        for (void* block : taken[t])
        {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(*static_cast<u8*>(block), t) << "another thread wrote into this block";
            distinct.insert(block);
        }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
    CArray<CGGpuMemoryPool::SEntry> table;
    ASSERT_EQ(m_pool->CopyBlockTable(&table), kThreads * kPerThread);
    // The set iterates in ascending address order, so walking both together proves that the table
    // is sorted and holds exactly these blocks.
    auto it = distinct.begin();
    for (const CGGpuMemoryPool::SEntry& entry : table)
    {
        EXPECT_EQ(entry.address, reinterpret_cast<u64>(*it++));
        EXPECT_EQ(entry.count, 1u);
    }
    for (void* block : distinct)
        m_pool->Free(block);
    EXPECT_EQ(m_pool->GetLiveBlockCount(), 0u);
}

TEST(GpuMemoryPoolInitTest, ABlockThatCannotBeReservedFailsInitAndLeavesNoHeap)
{
    const bool wasRunning = IsHeapManagerInitialized();
    ASSERT_TRUE(InitHeapManager(true));
    CTestAllocator bookkeeping;
    CTestAllocator source;
    // Makes the source refuse its first allocation, which is the one Init needs for the reserved
    // block.
    source.failAfter = 0;
    {
        // The inner scope destroys the pool before the live counts of both allocators are checked.
        CGGpuMemoryPool pool(&bookkeeping);
        EXPECT_FALSE(pool.Init(kPoolBytes, &source));
        EXPECT_FALSE(pool.IsReady());
        EXPECT_EQ(pool.GetHeap().GetHeap(), nullptr);
        EXPECT_EQ(pool.Allocate(16, 16), nullptr);
        EXPECT_EQ(pool.GrowKeepTail(0, nullptr, 16, 16), nullptr);
        // Shutdown must also be accepted after an Init that failed.
        pool.Shutdown();
    }
    EXPECT_EQ(source.live, 0);
    EXPECT_EQ(bookkeeping.live, 0);
    if (!wasRunning)
        ShutdownHeapManager();
}
} // namespace
