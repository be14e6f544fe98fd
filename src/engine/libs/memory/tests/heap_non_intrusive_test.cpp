/*
 * Checks a page heap whose bookkeeping sits outside the memory it hands out. The fixture supplies
 * 32 pages of caller memory, while descriptors and growth slabs come through a manager that draws
 * on the test arena. Small requests are expected as slots in a shared page, larger ones as runs of
 * whole pages, and freed pages must join up again. Errors, reports and dumps are read back from
 * the captured message callbacks, which SetUp clears before each test.
 */
#include "memory/heap_manager.h"
#include "memory/tests/heap_test_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace NZyrEngine;
using namespace NZyrEngine::HeapMgr;
using namespace NZyrEngine::HeapTest;

namespace
{
constexpr u64 kPage = cHeapNonIntrusive::kPageSize;

// A non-intrusive heap over an aligned block of caller memory, its page
// descriptors in a binned heap of the same manager.
class NonIntrusiveHeapTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The arena has to be open before the manager gets its callbacks, because with no base
        // they refuse every request.
        SArena::Open();
        SMessages::Install();
        m_manager.SetSystemCallbacks(SArena::Callbacks());
        ASSERT_TRUE(m_manager.Initialize(cMemoryManager::kResizable, 0, false, nullptr));
        m_descriptors = m_manager.CreateHeap(0x40000, "Descriptors", nullptr);
        ASSERT_NE(m_descriptors, nullptr);
        m_memory = static_cast<u8*>(std::aligned_alloc(kPage, kMemoryBytes));
    }
    void TearDown() override
    {
        // Shutdown comes first, while the arena is still mapped and the caller's block still
        // exists, since a test may leave its heap undestroyed.
        m_manager.Shutdown();
        std::free(m_memory);
        HeapMgr::SetMessageCallbacks({nullptr, nullptr, nullptr});
        SArena::Close();
    }

    cHeapNonIntrusive* MakeHeap(SNIHeapParams params = {})
    {
        return m_manager.CreateNIHeap(m_memory, m_descriptors, kMemoryBytes, "Pages", &params);
    }

    // A whole number of pages, as std::aligned_alloc wants a size that is a multiple of the
    // alignment.
    static constexpr u64 kMemoryBytes = 32 * kPage;
    cMemoryManager m_manager;
    cHeap* m_descriptors = nullptr;
    u8* m_memory = nullptr;
};

TEST_F(NonIntrusiveHeapTest, SmallRequestsShareAPageInPowerOfTwoSlots)
{
    cHeapNonIntrusive* heap = MakeHeap();
    ASSERT_NE(heap, nullptr);
    // The page descriptors live in the descriptor heap, at 1,024-byte alignment.
    const auto descriptorBlocks = CheckLayout(m_descriptors);
    ASSERT_EQ(descriptorBlocks.size(), 1u);
    EXPECT_EQ(descriptorBlocks[0].type, cHeap::kBlockDescriptor);
    EXPECT_EQ(descriptorBlocks[0].address % 1024, 0u);
    u8* a = static_cast<u8*>(heap->Allocate(1, 0));
    u8* b = static_cast<u8*>(heap->Allocate(64, 0));
    u8* c = static_cast<u8*>(heap->Allocate(65, 0));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, m_memory);
    EXPECT_EQ(b, a + 64);
    EXPECT_EQ(heap->GetBlockSize(a), 64u);
    EXPECT_EQ(heap->GetBlockSize(c), 128u);
    // 128-byte slots take a page of their own.
    EXPECT_EQ(c, m_memory + kPage);
    // Usage counts whole slots, not requested bytes: 64 + 64 + 128 = 256, although only 1 + 64 +
    // 65 = 130 were asked for.
    EXPECT_EQ(heap->GetUsedBytes(), 256u);
    heap->Free(a);
    EXPECT_EQ(heap->Allocate(10, 0), a);
    heap->Free(a);
    heap->Free(b);
    heap->Free(c);
    SAllocatorStats stats = {};
    heap->GetStats(&stats);
    EXPECT_EQ(stats.liveAllocations, 0u);
    // One free block of the full size means that both slot pages went back and merged with the
    // untouched pages.
    EXPECT_EQ(stats.largestFreeBlock, kMemoryBytes);
    EXPECT_EQ(stats.totalBytes, kMemoryBytes);
    EXPECT_STREQ(heap->GetName(), "Pages");
}

TEST_F(NonIntrusiveHeapTest, LargeRequestsTakeRunsThatMergeWhenFreed)
{
    cHeapNonIntrusive* heap = MakeHeap();
    ASSERT_NE(heap, nullptr);
    u8* one = static_cast<u8*>(heap->Allocate(5000, 0));
    u8* three = static_cast<u8*>(heap->Allocate(3 * kPage - 100, 0));
    // The caller's block is aligned to one page only, so where a four-page boundary falls inside
    // it varies; the test checks the remainder, not a fixed offset.
    u8* aligned = static_cast<u8*>(heap->Allocate(kPage, 4 * kPage));
    ASSERT_NE(one, nullptr);
    ASSERT_NE(three, nullptr);
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(one, m_memory);
    EXPECT_EQ(three, m_memory + kPage);
    EXPECT_EQ(Address(aligned) % (4 * kPage), 0u);
    EXPECT_EQ(heap->GetBlockSize(three), 3 * kPage);
    // A whole-heap request cannot be served while runs are taken.
    EXPECT_EQ(heap->Allocate(kMemoryBytes, 0), nullptr);
    heap->Free(three);
    heap->Free(one);
    heap->Free(aligned);
    // This succeeds only if the three runs, freed out of address order, have merged into a single
    // run of 32 pages.
    u8* all = static_cast<u8*>(heap->Allocate(kMemoryBytes, 0));
    EXPECT_EQ(all, m_memory);
    heap->Free(all);
}

TEST_F(NonIntrusiveHeapTest, AHeapAllowedToGrowTakesFurtherSlabs)
{
    SNIHeapParams params;
    params.allowGrowth = true;
    params.growthSize = 0x40000;
    cHeapNonIntrusive* heap = MakeHeap(params);
    ASSERT_NE(heap, nullptr);
    // Taking every page of the first slab forces the next request, however small, into a second
    // one.
    void* big = heap->Allocate(kMemoryBytes, 0);
    ASSERT_NE(big, nullptr);
    void* more = heap->Allocate(2 * kPage, 0);
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(heap->GetSlabCount(), 2u);
    heap->Free(more);
    heap->Free(big);
    const int freesBefore = SArena::frees;
    EXPECT_TRUE(m_manager.DestroyNIHeap(heap));
    // Just the grown slab returns to the arena; the first slab is the caller's memory and stays
    // with the caller.
    EXPECT_EQ(SArena::frees, freesBefore + 1);
    EXPECT_TRUE(CheckLayout(m_descriptors).empty());
}

TEST_F(NonIntrusiveHeapTest, FreesOfUnknownOrFreeBlocksAreReported)
{
    cHeapNonIntrusive* heap = MakeHeap();
    ASSERT_NE(heap, nullptr);
    u8* small = static_cast<u8*>(heap->Allocate(64, 0));
    u8* run = static_cast<u8*>(heap->Allocate(2 * kPage, 0));
    heap->Free(small);
    // Three bad frees follow: a slot already freed, the second page of a live run, and a stack
    // address. Each adds one error and leaves the run allocated.
    heap->Free(small);
    heap->Free(run + kPage);
    int local = 0;
    heap->Free(&local);
    EXPECT_EQ(SMessages::errors.size(), 3u);
    EXPECT_EQ(heap->GetLiveAllocations(), 1u);
    // The heap refuses to be destroyed while the run is live, and stays usable so that the run can
    // still be freed.
    EXPECT_FALSE(m_manager.DestroyNIHeap(heap));
    heap->Free(run);
    EXPECT_TRUE(m_manager.DestroyNIHeap(heap));
}

TEST_F(NonIntrusiveHeapTest, FreedOrInteriorSlotsHaveNoSizeAndDoNotReallocate)
{
    cHeapNonIntrusive* heap = MakeHeap();
    ASSERT_NE(heap, nullptr);
    u8* a = static_cast<u8*>(heap->Allocate(100, 0));
    u8* b = static_cast<u8*>(heap->Allocate(100, 0));
    ASSERT_EQ(b, a + 128);
    heap->Free(a);
    // The page still holds b: a freed slot and a pointer inside b are no blocks.
    EXPECT_EQ(heap->GetBlockSize(a), 0u);
    EXPECT_EQ(heap->GetBlockSize(b + 64), 0u);
    EXPECT_EQ(heap->GetBlockSize(b), 128u);
    // Both calls fail whether the new size would fit the 128-byte slot (50) or not (500). They
    // account for the two errors, so the size queries above report none.
    EXPECT_EQ(heap->Reallocate(a, 50, 0), nullptr);
    EXPECT_EQ(heap->Reallocate(b + 64, 500, 0), nullptr);
    EXPECT_EQ(SMessages::errors.size(), 2u);
    EXPECT_EQ(heap->GetLiveAllocations(), 1u);
    EXPECT_EQ(heap->GetUsedBytes(), 128u);
    heap->Free(b);
    EXPECT_EQ(heap->GetUsedBytes(), 0u);
    EXPECT_TRUE(m_manager.DestroyNIHeap(heap));
}

TEST_F(NonIntrusiveHeapTest, ReportAndDumpDescribeSlotsAndRuns)
{
    cHeapNonIntrusive* heap = MakeHeap();
    ASSERT_NE(heap, nullptr);
    heap->Allocate(100, 0);
    heap->Allocate(3 * kPage, 0);
    // Drops anything printed during setup, so that the matches below can come only from the
    // report.
    SMessages::lines.clear();
    heap->Report(true);
    EXPECT_TRUE(SMessages::HasLine("Logging Non Intrusive Heap: Pages"));
    EXPECT_TRUE(SMessages::HasLine("Number of Slabs: 1"));
    EXPECT_TRUE(SMessages::HasLine("Heap Size: 0MB (256k (0x100k))"));
    EXPECT_TRUE(SMessages::HasLine("Total Allocations: 2"));
    const auto records = DumpRecords(heap);
    int allocated = 0;
    u64 freeBytes = 0;
    for (const SBlockRecord& r : records)
    {
        allocated += !r.free;
        freeBytes += r.free ? r.bytes : 0;
    }
    EXPECT_EQ(allocated, 2);
    // The unused slots of the small page count as free too: 262,144 - 128 - 24,576 = 237,440
    // bytes.
    EXPECT_EQ(freeBytes, kMemoryBytes - 128 - 3 * kPage);
}

TEST_F(NonIntrusiveHeapTest, RandomUseKeepsTheBytes)
{
    cHeapNonIntrusive* heap = MakeHeap();
    ASSERT_NE(heap, nullptr);
    // A fixed seed repeats the same sequence on each run of a build, so a failing step can be
    // reproduced.
    std::mt19937 random(7);
    std::vector<std::pair<u8*, u64>> live;
    for (int step = 0; step < 3000; ++step)
    {
        // The empty check also keeps the modulo by live.size() below from dividing by zero.
        if (random() % 2 == 0 || live.empty())
        {
            const u64 size = 1 + random() % (random() % 4 == 0 ? 20000 : 2000);
            u8* block = static_cast<u8*>(heap->Allocate(size, 0));
            if (block == nullptr)
                continue;
            // The fill byte comes from the size, so it need not be stored: a 300-byte block holds
            // 300 & 0xFF = 44 throughout.
            std::memset(block, static_cast<int>(size & 0xFF), size);
            live.emplace_back(block, size);
        }
        else
        {
            const size_t index = random() % live.size();
            auto [block, size] = live[index];
            for (u64 i = 0; i < size; ++i)
                ASSERT_EQ(block[i], static_cast<u8>(size & 0xFF));
            heap->Free(block);
            // Order in the list does not matter, so the last entry fills the gap instead of
            // shifting the rest.
            live[index] = live.back();
            live.pop_back();
        }
    }
    for (auto [block, size] : live)
        heap->Free(block);
    SAllocatorStats stats = {};
    heap->GetStats(&stats);
    EXPECT_EQ(stats.largestFreeBlock, kMemoryBytes);
    EXPECT_EQ(stats.usedBytes, 0u);
}
} // namespace
