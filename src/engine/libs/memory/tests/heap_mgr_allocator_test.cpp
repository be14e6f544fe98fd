#include "memory/heap_mgr_allocator.h"
#include "memory/tests/heap_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>

using namespace NZyrEngine;
using namespace NZyrEngine::HeapTest;

namespace
{
std::vector<std::string> g_reported;

void Capture(const char* line)
{
    g_reported.emplace_back(line);
}

bool Reported(const std::string& text)
{
    for (const std::string& line : g_reported)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// The process's heap manager as the engine starts it, with its texts captured.
class HeapMgrAllocatorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_wasRunning = IsHeapManagerInitialized();
        ASSERT_TRUE(InitHeapManager(true));
        g_reported.clear();
        SetHeapReportFunction(Capture);
        ASSERT_TRUE(m_heap.Init(nullptr, nullptr, 0x400000, "Test Heap", nullptr));
    }
    void TearDown() override
    {
        m_heap.Release();
        SetHeapReportFunction(nullptr);
        if (!m_wasRunning)
            ShutdownHeapManager();
    }

    bool m_wasRunning = false;
    CHeapMgrAllocator m_heap;
};

TEST_F(HeapMgrAllocatorTest, BlocksAreSixteenByteAlignedWithAThirtyTwoBytePayloadAtLeast)
{
    EXPECT_EQ(m_heap.Allocate(0), nullptr);
    EXPECT_EQ(m_heap.AllocateAligned(64, 0), nullptr);
    u8* a = static_cast<u8*>(m_heap.Allocate(1));
    u8* b = static_cast<u8*>(m_heap.Allocate(1));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a + 64);
    EXPECT_EQ(m_heap.GetBlockSize(a), 1u);
    void* aligned = m_heap.AllocateAligned(8, 24);
    EXPECT_EQ(Address(aligned) % 16, 0u);
    void* page = m_heap.AllocateAligned(4096, 10);
    EXPECT_EQ(Address(page) % 4096, 0u);
    EXPECT_EQ(m_heap.AllocateAligned(24, 10), nullptr);
    EXPECT_EQ(m_heap.GetUsedBytes(), 1u + 1 + 24 + 10);
    m_heap.Free(a);
    m_heap.Free(b);
    m_heap.FreeAligned(aligned);
    m_heap.FreeAligned(page);
    m_heap.Free(nullptr);
    EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
}

TEST_F(HeapMgrAllocatorTest, ZeroingSlotsZeroWhatTheCallerDidNotHaveBefore)
{
    u8* block = static_cast<u8*>(m_heap.Allocate(10));
    std::memset(block, 0xFF, 10);
    u8* grown = static_cast<u8*>(m_heap.ReallocateZeroed(block, 1, 30));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(grown[i], i < 10 ? 0xFF : 0) << i;
    // Shrunk and grown again: the bytes past the shrunk size read 0 too.
    std::memset(grown, 0xEE, 30);
    EXPECT_EQ(m_heap.Reallocate(grown, 8), grown);
    u8* regrown = static_cast<u8*>(m_heap.ReallocateZeroed(grown, 6, 5));
    ASSERT_NE(regrown, nullptr);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(regrown[i], i < 8 ? 0xEE : 0) << i;
    EXPECT_EQ(m_heap.ReallocateZeroed(regrown, 0, 5), nullptr);
    u8* fresh = static_cast<u8*>(m_heap.ReallocateZeroed(nullptr, 4, 4));
    ASSERT_NE(fresh, nullptr);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(fresh[i], 0);
    std::memset(fresh, 0xAA, 16);
    m_heap.Free(fresh);
    // The block just freed comes back zeroed.
    u8* zeroed = static_cast<u8*>(m_heap.AllocateZeroed(2, 8));
    EXPECT_EQ(zeroed, fresh);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(zeroed[i], 0);
    m_heap.Free(zeroed);
    EXPECT_EQ(m_heap.AllocateZeroed(1ull << 40, 1ull << 40), nullptr);
    EXPECT_EQ(m_heap.ReallocateZeroed(nullptr, 1ull << 40, 1ull << 40), nullptr);
}

TEST_F(HeapMgrAllocatorTest, AnAllocatorWithoutAHeapServesNothing)
{
    CHeapMgrAllocator never;
    EXPECT_EQ(never.Allocate(16), nullptr);
    EXPECT_EQ(never.AllocateAligned(64, 16), nullptr);
    EXPECT_EQ(never.AllocateZeroed(1, 16), nullptr);
    EXPECT_EQ(never.Reallocate(nullptr, 16), nullptr);
    EXPECT_EQ(never.ReallocateZeroed(nullptr, 1, 16), nullptr);
    u8 outside[64];
    never.Free(outside);
    EXPECT_EQ(never.Reallocate(outside, 16), nullptr);
    EXPECT_EQ(never.GetBlockSize(outside), 0u);
    EXPECT_EQ(never.GetUsedBytes(), 0u);
    never.Validate();
    // A name that is taken leaves the allocator without a heap as well.
    CHeapMgrAllocator duplicate;
    EXPECT_FALSE(duplicate.Init(nullptr, nullptr, 0x200000, "Test Heap", nullptr));
    EXPECT_EQ(duplicate.GetHeap(), nullptr);
    EXPECT_STREQ(duplicate.GetName(), "Test Heap");
    EXPECT_EQ(duplicate.Allocate(16), nullptr);
    duplicate.Free(outside);
    EXPECT_TRUE(g_reported.empty());
}

TEST_F(HeapMgrAllocatorTest, ASubHeapOwnsTheMemoryItWasMadeOver)
{
    void* own = m_heap.Allocate(100);
    EXPECT_FALSE(m_heap.Owns(own, 1));
    constexpr u64 kBytes = 0x10000;
    u8* memory = static_cast<u8*>(m_heap.Allocate(kBytes));
    ASSERT_NE(memory, nullptr);
    CHeapMgrAllocator sub;
    ASSERT_TRUE(sub.Init(&m_heap, memory, kBytes, "Test Heap.Sub", nullptr));
    EXPECT_EQ(sub.GetParent(), &m_heap);
    EXPECT_EQ(m_heap.GetFirstChild(), &sub);
    EXPECT_EQ(sub.GetMemoryBase(), memory);
    ASSERT_NE(sub.GetHeap(), nullptr);
    EXPECT_TRUE(sub.GetHeap()->IsCallerMemory());
    void* inside = sub.Allocate(200);
    EXPECT_TRUE(sub.Owns(inside, 200));
    EXPECT_TRUE(sub.Owns(memory, kBytes));
    EXPECT_FALSE(sub.Owns(memory + kBytes - 8, 16));
    EXPECT_FALSE(sub.Owns(own, 1));
    // A sub-heap over caller memory goes even with blocks in it, without a report.
    sub.Release();
    EXPECT_EQ(sub.GetHeap(), nullptr);
    EXPECT_EQ(sub.GetParent(), nullptr);
    EXPECT_EQ(m_heap.GetFirstChild(), nullptr);
    EXPECT_TRUE(g_reported.empty());
    // The memory is the parent's again.
    std::memset(memory, 1, kBytes);
    m_heap.Free(memory);
    m_heap.Free(own);
}

TEST_F(HeapMgrAllocatorTest, ReleasingAHeapWithBlocksReportsThemOnRequest)
{
    const bool saved = IsLiveBlockReportOn();
    SetLiveBlockReport(false);
    CHeapMgrAllocator quiet;
    ASSERT_TRUE(quiet.Init(nullptr, nullptr, 0x200000, "Quiet", nullptr));
    ASSERT_NE(quiet.Allocate(20), nullptr);
    quiet.Release();
    EXPECT_EQ(quiet.GetHeap(), nullptr);
    EXPECT_TRUE(g_reported.empty());

    SetLiveBlockReport(true);
    CHeapMgrAllocator kept;
    ASSERT_TRUE(kept.Init(nullptr, nullptr, 0x200000, "Leaky", nullptr));
    void* block = kept.Allocate(20);
    ASSERT_NE(block, nullptr);
    kept.Release();
    EXPECT_EQ(kept.GetHeap(), nullptr);
    EXPECT_TRUE(Reported("Logging Heap: Leaky"));
    EXPECT_TRUE(Reported("Total Allocations: 1"));
    EXPECT_TRUE(Reported("Total Memory Used: 0k (20 bytes)"));
    EXPECT_TRUE(Reported("_Alloc_; Leaky; " + std::to_string(Address(block)) + "; 32; 0; 0; Unknown"));
    // The object can be set up again.
    g_reported.clear();
    ASSERT_TRUE(kept.Init(nullptr, nullptr, 0x200000, "Clean", nullptr));
    kept.Free(kept.Allocate(64));
    kept.Release();
    EXPECT_TRUE(g_reported.empty());
    SetLiveBlockReport(saved);
}

TEST_F(HeapMgrAllocatorTest, ReportsPrintTheHeapFigures)
{
    void* block = m_heap.Allocate(20);
    m_heap.Validate();
    EXPECT_TRUE(Reported("Logging Heap: Test Heap"));
    const std::vector<std::string> expected = {
        "Total Allocations: 1",
        "Total Memory Used: 0k (20 bytes)",
        "Total Memory Used (With Alignment/Padding): 0k (32 bytes)",
        "Total Memory Used in Headers: 0k (32 bytes)",
        "Total Memory Consumed (Including Headers): 0k (64 bytes)",
        "Total Fragments: 0",
        "Heap Size: 4MB ( 4096k (0x4096k) )",
        "Largest Free Block: 4095k (4194144 bytes)",
        "Allow Null Free: No",
        "Default alignment: 16",
        "Minimum allocation size: 32",
        "Allocation Header Size: 32",
        "Free bins:",
        "Size 16bytes - Empty",
        "Size 1k - Empty",
        "Allocation Number (UniqueId) - Address            (HeaderAddr) Size ",
    };
    for (const std::string& line : expected)
        EXPECT_TRUE(Reported(line)) << line;
    EXPECT_TRUE(Reported("_HeapHeadMarker_; Test Heap; 4194304; 0; 16; 32; 0; "));
    m_heap.Free(block);
    g_reported.clear();
    m_heap.Validate();
    EXPECT_TRUE(Reported("No Allocations"));
    EXPECT_TRUE(Reported("Total Allocations: 0"));
}

// A report function that keeps its lines in blocks of the heap being reported.
CHeapMgrAllocator* g_reportHeap = nullptr;
u32 g_reportBlocks = 0;

void CaptureIntoHeap(const char* line)
{
    const u64 length = std::strlen(line) + 1;
    void* copy = g_reportHeap->Allocate(length);
    if (copy != nullptr)
    {
        std::memcpy(copy, line, length);
        ++g_reportBlocks;
    }
    g_reportHeap->Free(copy);
}

TEST_F(HeapMgrAllocatorTest, AReportFunctionMayUseTheHeapItReports)
{
    // The thread has a cache of this heap, which a report holds while it prints.
    m_heap.Free(m_heap.Allocate(100));
    m_heap.Free(m_heap.Allocate(5000));
    void* held = m_heap.Allocate(40);
    g_reportHeap = &m_heap;
    g_reportBlocks = 0;
    SetHeapReportFunction(CaptureIntoHeap);
    m_heap.Validate();
    SetHeapReportFunction(Capture);
    EXPECT_GT(g_reportBlocks, 10u);
    m_heap.Free(held);
    EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
    EXPECT_EQ(m_heap.GetHeap()->GetLiveAllocations(), 0u);
}

TEST_F(HeapMgrAllocatorTest, ErrorsReachTheReportFunction)
{
    u8* block = static_cast<u8*>(m_heap.Allocate(64));
    m_heap.Free(block + 16);
    ASSERT_EQ(g_reported.size(), 1u);
    EXPECT_EQ(g_reported[0].rfind("Heap Manager reports error 1: Free of 0x", 0), 0u) << g_reported[0];
    EXPECT_NE(g_reported[0].find("in heap Test Heap: not an allocated block"), std::string::npos);
    m_heap.Free(block);
}

TEST_F(HeapMgrAllocatorTest, StatisticsDescribeTheHeap)
{
    void* a = m_heap.Allocate(100);
    void* b = m_heap.Allocate(50);
    m_heap.Free(a);
    SAllocatorStats stats = {};
    stats.reserved = 77;
    EXPECT_STREQ(m_heap.GetStats(&stats), "Test Heap");
    EXPECT_STREQ(stats.name, "Test Heap");
    EXPECT_EQ(stats.usedBytes, 50u);
    EXPECT_EQ(stats.liveAllocations, 1u);
    EXPECT_EQ(stats.peakUsedBytes, 150u);
    EXPECT_EQ(stats.peakLiveAllocations, 2u);
    EXPECT_EQ(stats.totalBytes, 0x400000u);
    EXPECT_EQ(stats.freeBytes, 0x400000u - 32 - 50 - 64);
    EXPECT_EQ(stats.freeBytes, m_heap.GetFreeBytes());
    EXPECT_EQ(stats.minAllocationSize, 32u);
    EXPECT_EQ(stats.maxAllocationSize, 0u);
    EXPECT_EQ(stats.granularity, 16u);
    EXPECT_EQ(stats.baseAddress, Address(m_heap.GetHeap()->GetStartAddress()));
    EXPECT_EQ(stats.reserved, 77u);
    m_heap.Free(b);
}

TEST_F(HeapMgrAllocatorTest, ThreadsShareAnAllocator)
{
    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    std::vector<void*> handover[4];
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    const u64 size = 16 + (i * 37 + t * 11) % 900;
                    u8* block = static_cast<u8*>(m_heap.Allocate(size));
                    if (block == nullptr)
                    {
                        ++damaged;
                        continue;
                    }
                    std::memset(block, t, size);
                    if (i % 2 == 0)
                        handover[t].push_back(block);
                    else
                    {
                        for (u64 j = 0; j < size; ++j)
                            damaged += block[j] != t;
                        m_heap.Free(block);
                    }
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    // Blocks freed by another thread than the one that took them.
    threads.clear();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (void* block : handover[(t + 1) % 4])
                    m_heap.Free(block);
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
}

TEST_F(HeapMgrAllocatorTest, FreedSmallBlocksComeBackAndTheFiguresStayExact)
{
    void* keep = m_heap.Allocate(500);
    void* a = m_heap.Allocate(40);
    void* tail = m_heap.Allocate(16);
    m_heap.Free(a);
    // The thread's next request of that payload gets the same block, with its new size.
    void* b = m_heap.Allocate(48);
    EXPECT_EQ(b, a);
    EXPECT_EQ(m_heap.GetBlockSize(b), 48u);
    m_heap.Free(b);
    SAllocatorStats stats = {};
    m_heap.GetStats(&stats);
    EXPECT_EQ(stats.usedBytes, 516u);
    EXPECT_EQ(stats.liveAllocations, 2u);
    EXPECT_EQ(m_heap.GetHeap()->GetLiveAllocations(), 2u);
    g_reported.clear();
    m_heap.GetHeap()->Dump(nullptr, false);
    EXPECT_TRUE(Reported("_Free_; Test Heap; " + std::to_string(Address(a)) + "; 48; 0; "));
    m_heap.Free(tail);
    m_heap.Free(keep);
    EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
}

TEST_F(HeapMgrAllocatorTest, ASecondFreeOfACachedBlockIsReportedAndIgnored)
{
    // A 16-byte class and a size class above 1 KiB (3,000 and 2,900 bytes share the 3,072-byte class).
    const std::pair<u64, u64> cases[] = {{64, 64}, {3000, 2900}};
    for (const auto& [size, otherSize] : cases)
    {
        SCOPED_TRACE(size);
        g_reported.clear();
        void* keep = m_heap.Allocate(64);
        void* a = m_heap.Allocate(size);
        m_heap.Free(a);
        m_heap.Free(a);
        ASSERT_EQ(g_reported.size(), 1u);
        EXPECT_NE(g_reported[0].find("not an allocated block"), std::string::npos);
        // The block is handed out once only.
        void* first = m_heap.Allocate(size);
        void* second = m_heap.Allocate(otherSize);
        EXPECT_NE(first, second);
        m_heap.Free(first);
        m_heap.Free(second);
        m_heap.Free(keep);
        EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
        EXPECT_EQ(g_reported.size(), 1u);
    }
}

TEST_F(HeapMgrAllocatorTest, AFreeOfABlockTheHeapHasMergedAwayIsReportedAndIgnored)
{
    void* keep = m_heap.Allocate(64);
    void* a = m_heap.Allocate(64);
    void* b = m_heap.Allocate(64);
    void* tail = m_heap.Allocate(64);
    m_heap.Free(b);
    m_heap.Free(a);
    // The statistics give both cached blocks back: a first, then b, whose header stays inside the merged gap.
    EXPECT_EQ(m_heap.GetUsedBytes(), 128u);
    m_heap.Free(b);
    ASSERT_EQ(g_reported.size(), 1u);
    EXPECT_NE(g_reported[0].find("not an allocated block"), std::string::npos);
    // The gap is handed out once only.
    void* first = m_heap.Allocate(64);
    void* second = m_heap.Allocate(64);
    EXPECT_NE(first, second);
    EXPECT_EQ(m_heap.GetUsedBytes(), 256u);
    for (void* block : {first, second, tail, keep})
        m_heap.Free(block);
    EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
    EXPECT_EQ(g_reported.size(), 1u);
}

TEST_F(HeapMgrAllocatorTest, BlocksCachedByEndedThreadsGoBackToTheHeap)
{
    CHeapMgrAllocator heap;
    ASSERT_TRUE(heap.Init(nullptr, nullptr, 0x200000, "Threads", nullptr));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&heap]
            {
                std::vector<void*> blocks;
                for (u64 i = 0; i < 300; ++i)
                    blocks.push_back(heap.Allocate(16 + i % 200));
                for (void* block : blocks)
                    heap.Free(block);
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(heap.GetHeap()->GetLiveAllocations(), 0u);
    // Nothing is left to report when the heap goes.
    heap.Release();
    EXPECT_TRUE(g_reported.empty());
}

TEST_F(HeapMgrAllocatorTest, LargerFreedBlocksAreKeptBackButTheFiguresStayExact)
{
    void* keep = m_heap.Allocate(100);
    void* big = m_heap.Allocate(5000);
    void* tail = m_heap.Allocate(100);
    m_heap.Free(big);
    // A second free of a kept-back block is refused like that of any block already freed.
    m_heap.Free(big);
    ASSERT_EQ(g_reported.size(), 1u);
    EXPECT_NE(g_reported[0].find("not an allocated block"), std::string::npos);
    // The thread's next request from the heap gives it back first, so that its space serves.
    EXPECT_EQ(m_heap.Allocate(4990), big);
    m_heap.Free(big);
    SAllocatorStats stats = {};
    m_heap.GetStats(&stats);
    EXPECT_EQ(stats.usedBytes, 200u);
    EXPECT_EQ(stats.liveAllocations, 2u);
    g_reported.clear();
    m_heap.GetHeap()->Dump(nullptr, false);
    // The 5,000-byte block had its size class's payload, 5,120 bytes, and all of it is free again.
    EXPECT_TRUE(Reported("_Free_; Test Heap; " + std::to_string(Address(big)) + "; 5120; 0; "));
    m_heap.Free(tail);
    m_heap.Free(keep);
    EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
}

TEST_F(HeapMgrAllocatorTest, FreedBlocksUpTo64KiBComeBackForAnyRequestOfTheirSizeClass)
{
    // Above 1 KiB a block's payload is its size class's: eight classes per power of two.
    struct SCase
    {
        u64 first;
        u64 second;
        bool sameBlock;
    };
    const SCase cases[] = {
        {1025, 1152, true},   // both in the 1,152-byte class
        {1153, 1100, false},  // 1,280-byte class, then 1,152
        {5000, 4610, true},   // both in the 5,120-byte class
        {2048, 2049, false},  // 2,048, then 2,304
        {60000, 61440, true}, // both in the 61,440-byte class
        {65536, 65537, false} // the second is past the cached classes
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.first);
        void* keep = m_heap.Allocate(100);
        void* a = m_heap.Allocate(c.first);
        void* tail = m_heap.Allocate(100);
        m_heap.Free(a);
        void* b = m_heap.Allocate(c.second);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b == a, c.sameBlock);
        EXPECT_EQ(m_heap.GetBlockSize(b), c.second);
        static_cast<u8*>(b)[c.second - 1] = 1;
        SAllocatorStats stats = {};
        m_heap.GetStats(&stats);
        EXPECT_EQ(stats.usedBytes, 200 + c.second);
        EXPECT_EQ(stats.liveAllocations, 3u);
        for (void* block : {b, tail, keep})
            m_heap.Free(block);
        EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
        EXPECT_EQ(m_heap.GetHeap()->GetLiveAllocations(), 0u);
    }
    EXPECT_TRUE(g_reported.empty());
}

TEST_F(HeapMgrAllocatorTest, ASizeClassBlockReallocatesInPlaceWithinItsPayload)
{
    void* keep = m_heap.Allocate(100);
    void* a = m_heap.Allocate(3000); // payload 3,072
    void* tail = m_heap.Allocate(100);
    EXPECT_EQ(m_heap.Reallocate(a, 3072), a);
    EXPECT_EQ(m_heap.GetBlockSize(a), 3072u);
    // Shrunk below 1 KiB, the block gives its tail back to the heap.
    EXPECT_EQ(m_heap.Reallocate(a, 100), a);
    EXPECT_EQ(m_heap.GetUsedBytes(), 300u);
    void* inTail = m_heap.Allocate(2000);
    EXPECT_GT(Address(inTail), Address(a));
    EXPECT_LT(Address(inTail), Address(tail));
    for (void* block : {inTail, a})
        m_heap.Free(block);
    // Once the caches are back in the heap, the whole gap serves the first size again.
    EXPECT_EQ(m_heap.GetUsedBytes(), 200u);
    EXPECT_EQ(m_heap.Allocate(3000), a);
    for (void* block : {a, tail, keep})
        m_heap.Free(block);
    EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
    EXPECT_TRUE(g_reported.empty());
}

TEST_F(HeapMgrAllocatorTest, ACacheFullOfLargerBlocksStillKeepsSmallOnes)
{
    CHeapMgrAllocator heap;
    ASSERT_TRUE(heap.Init(nullptr, nullptr, 0x1000000, "Full Cache", nullptr));
    void* small = heap.Allocate(100);
    // Eight blocks of every size class from 8 KiB to 64 KiB: more than the cache keeps of each class, and more
    // payload than it keeps above 1 KiB. Then eight of every class from 512 bytes to 1 KiB and 32 of 32 bytes,
    // which take up whatever room the larger ones left, to the last 32 bytes.
    std::vector<void*> blocks;
    for (u64 size = 8192; size <= 65536; size += size < 16384 ? 1024 : (size < 32768 ? 2048 : 4096))
        for (int i = 0; i < 8; ++i)
            blocks.push_back(heap.Allocate(size));
    for (u64 size = 512; size <= 1024; size += 16)
        for (int i = 0; i < 8; ++i)
            blocks.push_back(heap.Allocate(size));
    for (int i = 0; i < 32; ++i)
        blocks.push_back(heap.Allocate(32));
    for (void* block : blocks)
    {
        ASSERT_NE(block, nullptr);
        heap.Free(block);
    }
    heap.Free(small);
    // The small block rests in its class, from where the thread gets it back without the heap.
    EXPECT_EQ(heap.GetHeap()->AllocateCached(100), small);
    EXPECT_EQ(heap.GetUsedBytes(), 100u);
    heap.Free(small);
    EXPECT_EQ(heap.GetUsedBytes(), 0u);
    EXPECT_EQ(heap.GetHeap()->GetLiveAllocations(), 0u);
    heap.Release();
    EXPECT_TRUE(g_reported.empty());
}

TEST_F(HeapMgrAllocatorTest, AMissedRequestRefillsItsClassFromFreeGapsWithoutCountingThem)
{
    // Seventeen blocks, the odd ones freed; the statistics give them back to the heap as eight gaps.
    std::vector<void*> run;
    for (int i = 0; i < 17; ++i)
        run.push_back(m_heap.Allocate(100));
    std::set<void*> gaps;
    for (int i = 1; i < 17; i += 2)
    {
        m_heap.Free(run[i]);
        gaps.insert(run[i]);
    }
    SAllocatorStats stats = {};
    m_heap.GetStats(&stats);
    ASSERT_EQ(stats.usedBytes, 900u);
    // A request the cache cannot serve takes one gap and puts the others in the thread's cache, uncounted.
    void* first = m_heap.Allocate(100);
    EXPECT_EQ(gaps.count(first), 1u);
    m_heap.GetStats(&stats);
    EXPECT_EQ(stats.usedBytes, 1000u);
    EXPECT_EQ(stats.liveAllocations, 10u);
    EXPECT_EQ(stats.peakUsedBytes, 1700u);
    EXPECT_EQ(stats.peakLiveAllocations, 17u);
    // The statistics gave them back; the next miss refills again, and the thread's requests of the class are then
    // served by its cache until the gaps are used up (a refill never takes the top block).
    std::set<void*> handedOut = {first, m_heap.Allocate(100)};
    for (int i = 0; i < 6; ++i)
    {
        void* block = m_heap.GetHeap()->AllocateCached(100);
        ASSERT_NE(block, nullptr);
        handedOut.insert(block);
    }
    EXPECT_EQ(m_heap.GetHeap()->AllocateCached(100), nullptr);
    EXPECT_EQ(handedOut, gaps);
    m_heap.GetStats(&stats);
    EXPECT_EQ(stats.usedBytes, 1700u);
    EXPECT_EQ(stats.liveAllocations, 17u);
    EXPECT_EQ(stats.peakUsedBytes, 1700u);
    for (int i = 0; i < 17; i += 2)
        m_heap.Free(run[i]);
    for (void* block : handedOut)
        m_heap.Free(block);
    EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
    EXPECT_EQ(m_heap.GetHeap()->GetLiveAllocations(), 0u);
    EXPECT_TRUE(g_reported.empty());
}

TEST_F(HeapMgrAllocatorTest, PeakFiguresCountBlocksInTheThreadsCacheAsFreed)
{
    void* a = m_heap.Allocate(500);
    m_heap.Free(a);
    // From the heap: the cached block is not in use any more.
    void* b = m_heap.Allocate(5000);
    SAllocatorStats stats = {};
    m_heap.GetStats(&stats);
    EXPECT_EQ(stats.peakUsedBytes, 5000u);
    EXPECT_EQ(stats.peakLiveAllocations, 1u);
    // From the cache, past the peak, and back into it before the figures are asked for.
    void* d = m_heap.Allocate(500);
    m_heap.Free(d);
    void* c = m_heap.Allocate(510);
    EXPECT_EQ(c, d);
    m_heap.Free(c);
    m_heap.GetStats(&stats);
    EXPECT_EQ(stats.peakUsedBytes, 5510u);
    EXPECT_EQ(stats.peakLiveAllocations, 2u);
    // Growth in place after a free into the cache.
    c = m_heap.Allocate(500);
    m_heap.Free(c);
    EXPECT_EQ(m_heap.Reallocate(b, 5100), b);
    m_heap.GetStats(&stats);
    EXPECT_EQ(stats.usedBytes, 5100u);
    EXPECT_EQ(stats.peakUsedBytes, 5510u);
    m_heap.Free(b);
    EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
}

TEST_F(HeapMgrAllocatorTest, APeakCountsNoBlockAnotherThreadHasFreedIntoItsCache)
{
    // Another thread frees its block into its cache and stays alive holding it there; this thread's
    // allocations from the heap and from its cache must not count that block as still in use.
    std::atomic<int> stage{0};
    std::thread other(
        [&]
        {
            m_heap.Free(m_heap.Allocate(500));
            stage.store(1);
            while (stage.load() != 2)
                std::this_thread::yield();
        });
    while (stage.load() != 1)
        std::this_thread::yield();
    void* a = m_heap.Allocate(500);
    SAllocatorStats stats = {};
    m_heap.GetStats(&stats);
    EXPECT_EQ(stats.peakUsedBytes, 500u);
    EXPECT_EQ(stats.peakLiveAllocations, 1u);
    // From this thread's cache, past the peak.
    m_heap.Free(a);
    void* b = m_heap.Allocate(300);
    m_heap.Free(b);
    void* c = m_heap.Allocate(800);
    void* d = m_heap.Allocate(500);
    EXPECT_EQ(d, a);
    m_heap.GetStats(&stats);
    EXPECT_EQ(stats.peakUsedBytes, 1300u);
    EXPECT_EQ(stats.peakLiveAllocations, 2u);
    stage.store(2);
    other.join();
    m_heap.Free(c);
    m_heap.Free(d);
    m_heap.GetStats(&stats);
    EXPECT_EQ(stats.usedBytes, 0u);
    EXPECT_EQ(stats.peakUsedBytes, 1300u);
    EXPECT_TRUE(g_reported.empty());
}

TEST_F(HeapMgrAllocatorTest, LargerBlocksFreedByOtherThreadsGoBackToTheHeap)
{
    // Blocks up to 64 KiB go from thread to thread; nothing is left over when the threads end.
    std::vector<void*> handover[4];
    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (u64 i = 0; i < 300; ++i)
                {
                    const u64 size = 1000 + (i * 4099 + static_cast<u64>(t) * 977) % 64000;
                    u8* block = static_cast<u8*>(m_heap.Allocate(size));
                    if (block == nullptr)
                    {
                        ++damaged;
                        continue;
                    }
                    block[0] = static_cast<u8>(t);
                    block[size - 1] = static_cast<u8>(t);
                    if (i % 3 == 0)
                        handover[t].push_back(block);
                    else
                        m_heap.Free(block);
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    threads.clear();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (void* block : handover[(t + 1) % 4])
                    m_heap.Free(block);
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(m_heap.GetHeap()->GetLiveAllocations(), 0u);
    EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
    EXPECT_TRUE(g_reported.empty());
}

TEST_F(HeapMgrAllocatorTest, FiguresTakenWhileOtherThreadsUseTheirCachesStayExact)
{
    // Threads allocate and free small and larger blocks through their caches while another thread keeps taking
    // the heap's figures: every figure is taken with the caches given back, so the used bytes
    // it sees are those of the blocks the threads hold at that moment, never less than 0 and never torn.
    std::atomic<bool> stop{false};
    std::atomic<int> damaged{0};
    std::atomic<int> badFigures{0};
    std::thread reader(
        [&]
        {
            while (!stop.load())
            {
                SAllocatorStats stats = {};
                m_heap.GetStats(&stats);
                // Each worker holds at most 16 blocks of at most 3,000 bytes.
                if (m_heap.GetUsedBytes() > 3 * 16 * 3000 || m_heap.GetHeap()->GetLiveAllocations() > 3 * 16)
                    ++badFigures;
            }
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back(
            [&, t]
            {
                void* held[16] = {};
                for (u64 i = 0; i < 20000; ++i)
                {
                    void*& slot = held[(i * 7 + static_cast<u64>(t)) % 16];
                    if (slot != nullptr)
                        m_heap.Free(slot);
                    const u64 size = 16 + (i * 131 + static_cast<u64>(t) * 17) % (i % 8 == 0 ? 3000 : 500);
                    slot = m_heap.Allocate(size);
                    if (slot == nullptr)
                        ++damaged;
                }
                for (void* block : held)
                    m_heap.Free(block);
            });
    for (std::thread& thread : threads)
        thread.join();
    stop.store(true);
    reader.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(badFigures.load(), 0);
    EXPECT_EQ(m_heap.GetHeap()->GetLiveAllocations(), 0u);
    EXPECT_EQ(m_heap.GetUsedBytes(), 0u);
    EXPECT_TRUE(g_reported.empty());
}

TEST_F(HeapMgrAllocatorTest, TheParametersCanAskForANonIntrusiveHeap)
{
    constexpr u64 kBytes = 16 * HeapMgr::cHeapNonIntrusive::kPageSize;
    void* memory = m_heap.AllocateAligned(HeapMgr::cHeapNonIntrusive::kPageSize, kBytes);
    ASSERT_NE(memory, nullptr);
    const SManagedHeapParams params = {0, 0, 0, 1, m_heap.GetHeap()};
    CHeapMgrAllocator pages;
    ASSERT_TRUE(pages.Init(&m_heap, memory, kBytes, "Pages", &params));
    EXPECT_EQ(pages.GetHeap(), nullptr);
    ASSERT_NE(pages.GetNonIntrusiveHeap(), nullptr);
    void* small = pages.Allocate(10);
    EXPECT_EQ(small, memory);
    EXPECT_EQ(pages.GetBlockSize(small), 64u);
    u8* zeroed = static_cast<u8*>(pages.AllocateZeroed(3, 1000));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(zeroed[2999], 0);
    void* moved = pages.Reallocate(small, 500);
    EXPECT_EQ(pages.GetBlockSize(moved), 512u);
    SAllocatorStats stats = {};
    EXPECT_STREQ(pages.GetStats(&stats), "Pages");
    EXPECT_EQ(stats.totalBytes, kBytes);
    pages.Free(moved);
    pages.Free(zeroed);
    pages.Release();
    EXPECT_TRUE(g_reported.empty());
    m_heap.FreeAligned(memory);
}

TEST_F(HeapMgrAllocatorTest, WithoutTheLockingFlagTheAllocatorStillServes)
{
    m_heap.SetFlags(0);
    void* block = m_heap.Allocate(40);
    EXPECT_NE(block, nullptr);
    m_heap.Free(block);
    m_heap.SetFlags(CAllocator::kFlagLocking);
}

TEST(HeapManagerStartUp, IsRefusedNothingAndShutsDownCleanly)
{
    if (IsHeapManagerInitialized())
        GTEST_SKIP() << "the process runs on the heap manager";
    ASSERT_TRUE(InitHeapManager(true));
    HeapMgr::cMemoryManager* manager = HeapMgr::GetCurrentManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->IsResizable());
    EXPECT_EQ(manager->GetPageSize(), kSystemPageSize);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(manager->GetBookkeepingBase()) % kSystemPageSize, 0u);
    CHeapMgrAllocator heap;
    ASSERT_TRUE(heap.Init(nullptr, nullptr, 1, "Tiny", nullptr));
    EXPECT_EQ(heap.GetHeap()->GetTotalSize(), kSystemPageSize);
    // Beyond its first region the heap grows by further system regions.
    void* big = heap.Allocate(3 * kSystemPageSize);
    ASSERT_NE(big, nullptr);
    std::memset(big, 1, 3 * kSystemPageSize);
    EXPECT_GT(heap.GetHeap()->GetTotalSize(), 3 * kSystemPageSize);
    heap.Free(big);
    heap.Release();
    ShutdownHeapManager();
    EXPECT_EQ(HeapMgr::GetCurrentManager(), nullptr);
    EXPECT_FALSE(heap.Init(nullptr, nullptr, 0x1000, "Late", nullptr));
}

// The kernel's flags of the mapping that holds address, from /proc/self/smaps ("" when none holds it).
std::string MappingFlags(const void* address)
{
    std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
    if (smaps == nullptr)
        return "";
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    std::string flags;
    char line[512];
    while (std::fgets(line, sizeof(line), smaps) != nullptr)
    {
        unsigned long long start = 0;
        unsigned long long end = 0;
        if (std::sscanf(line, "%llx-%llx ", &start, &end) == 2)
            inside = at >= start && at < end;
        else if (inside && std::strncmp(line, "VmFlags:", 8) == 0)
        {
            flags = line + 8;
            break;
        }
    }
    std::fclose(smaps);
    return flags;
}

// Whether this kernel offers transparent huge pages to regions that ask for them and shows the advice in a
// mapping's flags: a probe mapping of our own, advised directly, must show it.
bool HugePagesOnRequest()
{
    std::FILE* mode = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (mode == nullptr)
        return false;
    char text[128] = {};
    const bool read = std::fgets(text, sizeof(text), mode) != nullptr;
    std::fclose(mode);
    if (!read || std::strstr(text, "[never]") != nullptr)
        return false;
    void* probe = mmap(nullptr, kSystemPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED)
        return false;
    const bool shown =
        madvise(probe, kSystemPageSize, MADV_HUGEPAGE) == 0 && MappingFlags(probe).find(" hg") != std::string::npos;
    munmap(probe, kSystemPageSize);
    return shown;
}

TEST(SystemRegions, AskForHugePagesWithAndWithoutAHint)
{
    if (!HugePagesOnRequest())
        GTEST_SKIP() << "no transparent huge pages on this kernel";
    void* region = AllocateSystemRegion(2 * kSystemPageSize, nullptr);
    ASSERT_NE(region, nullptr);
    EXPECT_NE(MappingFlags(region).find(" hg"), std::string::npos) << MappingFlags(region);
    EXPECT_NE(MappingFlags(static_cast<u8*>(region) + kSystemPageSize).find(" hg"), std::string::npos);
    void* above = static_cast<u8*>(region) + 2 * kSystemPageSize;
    if (void* next = AllocateSystemRegion(kSystemPageSize, above))
    {
        EXPECT_NE(MappingFlags(next).find(" hg"), std::string::npos) << MappingFlags(next);
        FreeSystemRegion(next, kSystemPageSize);
    }
    FreeSystemRegion(region, 2 * kSystemPageSize);
}

TEST(SystemRegions, AreAlignedAndPlacedAtAFreeHintOnly)
{
    void* region = AllocateSystemRegion(kSystemPageSize, nullptr);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region) % kSystemPageSize, 0u);
    std::memset(region, 1, 4096);
    // The region's own place is taken; the one right above it is usually free.
    EXPECT_EQ(AllocateSystemRegion(kSystemPageSize, region), nullptr);
    void* above = static_cast<u8*>(region) + kSystemPageSize;
    void* next = AllocateSystemRegion(kSystemPageSize, above);
    if (next != nullptr)
    {
        EXPECT_EQ(next, above);
        FreeSystemRegion(next, kSystemPageSize);
    }
    EXPECT_EQ(AllocateSystemRegion(kSystemPageSize, static_cast<u8*>(region) + 4096), nullptr);
    EXPECT_EQ(AllocateSystemRegion(0, nullptr), nullptr);
    FreeSystemRegion(region, kSystemPageSize);
}
} // namespace
