/*
 * Checks an allocator that cuts aligned pages into blocks of equal size, with one size class per
 * multiple of the granularity. A page moves between the list of its class, the full list and the
 * free pages, and the tests follow it through GetClassPage, GetFullPageCount and GetFreePageCount.
 * The fixture uses two counting allocators: m_backing supplies page memory, m_owner is the current
 * allocator. A fixture test calls Start before it allocates and frees what it took; TearDown then
 * shuts down and expects no live allocation in either.
 */
#include "containers/small_block_allocator.h"
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Must be a power of two, since PageOf masks with kPage - 1.
constexpr u64 kPage = 0x40000;
constexpr u64 kMax = 0x10000;
// kMax / kGranularity gives 16 classes, indexes 0 to 15. A class 15 page has 0x40000 / 0x10000 = 4
// blocks, one of them taken by the header, so three allocations fill it; several tests count on
// this.
constexpr u64 kGranularity = 4096;

// The animation heap's shape: 256 KiB pages, classes of 4 to 64 KiB; the page manager and lock come from a
// counting owner allocator made current for the test.
class SmallBlockAllocator : public ::testing::Test
{
protected:
    void Start(u64 preAllocated, bool releaseEmpty)
    {
        // preAllocated pages are set aside at once. releaseEmpty decides whether the other pages
        // return to m_backing when they empty or stay on as free pages.
        ASSERT_TRUE(
            m_sba.Init(&m_backing, "Animation Trees SBA", kPage, kMax, kGranularity, preAllocated, releaseEmpty));
    }
    void TearDown() override
    {
        m_sba.Shutdown();
        EXPECT_EQ(m_backing.live, 0);
        EXPECT_EQ(m_owner.live, 0);
    }
    // Pages are aligned to their own size, so clearing the low 18 bits of a block address gives
    // its page: 0x7C1000 becomes 0x7C0000.
    static u8* PageOf(void* block) { return reinterpret_cast<u8*>(reinterpret_cast<uintptr_t>(block) & ~(kPage - 1)); }
    std::vector<std::string> Report()
    {
        CStringTable table;
        m_sba.PrintStats(&table);
        std::vector<std::string> lines;
        for (u32 i = 0; i < table.Count(); ++i)
            lines.emplace_back(table.Get(i));
        return lines;
    }

    CTestAllocator m_owner;
    // Declared after m_owner and before m_sba: members are built in this order and destroyed in
    // reverse, so m_owner outlives the scope that points to it and stays current for the whole
    // life of m_sba.
    CAllocatorScope m_scope{&m_owner};
    CTestAllocator m_backing;
    CSmallBlockAllocator m_sba;
};

TEST_F(SmallBlockAllocator, RequestsRoundUpToTheGranularity)
{
    Start(4, false);
    struct SCase
    {
        u64 size;
        u64 classIndex;
    };
    // The class index is the rounded size / 4096 - 1: 4097 rounds up to 8192 and gives class 1,
    // while 65535 and 65536 share class 15.
    for (const SCase& c : {SCase{1, 0}, SCase{4096, 0}, SCase{4097, 1}, SCase{65535, 15}, SCase{65536, 15}})
    {
        void* block = m_sba.Allocate(c.size);
        ASSERT_NE(block, nullptr) << c.size;
        // Looked up before the Free below, which empties the page and takes it off its class list.
        const CSmallBlockAllocator::SPage* page = m_sba.GetClassPage(c.classIndex);
        ASSERT_NE(page, nullptr) << c.size;
        EXPECT_EQ(PageOf(block), reinterpret_cast<const u8*>(page)) << c.size;
        m_sba.Free(block);
    }
    EXPECT_EQ(m_sba.Allocate(0), nullptr);
    EXPECT_EQ(m_backing.alignedAllocations, 1u); // only the set-aside block
}

TEST_F(SmallBlockAllocator, AFreshPageReservesItsHeaderBlocks)
{
    Start(1, false);
    auto* first = static_cast<u8*>(m_sba.Allocate(100));
    const CSmallBlockAllocator::SPage* page = m_sba.GetClassPage(0);
    ASSERT_NE(page, nullptr);
    // The header occupies block 0, so the first allocation starts 4096 bytes in. The header also
    // counts as used: one allocation gives a usedCount of 2 out of 0x40000 / 4096 = 64.
    EXPECT_EQ(first, reinterpret_cast<const u8*>(page) + 4096);
    EXPECT_EQ(page->blockCount, 64u);
    EXPECT_EQ(page->usedCount, 2u);
    EXPECT_EQ(page->marker, CSmallBlockAllocator::kPageMarker);
    void* second = m_sba.Allocate(4096);
    EXPECT_EQ(second, first + 4096);
    m_sba.Free(first);
    m_sba.Free(second);
}

TEST_F(SmallBlockAllocator, AFullPageMovesToTheFullListAndANewPageIsTaken)
{
    Start(2, false);
    void* blocks[7];
    for (int i = 0; i < 3; ++i)
        blocks[i] = m_sba.Allocate(kMax);
    const CSmallBlockAllocator::SPage* first = m_sba.GetClassPage(15);
    // All four blocks are used, yet the page stays in its class list. It moves to the full list
    // only when the next request finds no room in it, which blocks[3] brings about.
    EXPECT_EQ(first->usedCount, 4u);
    EXPECT_EQ(m_sba.GetFullPageCount(), 0u);
    blocks[3] = m_sba.Allocate(kMax - 1);
    ASSERT_NE(blocks[3], nullptr);
    EXPECT_EQ(m_sba.GetFullPageCount(), 1u);
    EXPECT_NE(m_sba.GetClassPage(15), first);
    EXPECT_EQ(PageOf(blocks[3]), reinterpret_cast<const u8*>(m_sba.GetClassPage(15)));
    EXPECT_EQ(m_sba.GetFreePageCount(), 0u);
    // With both set-aside pages in use the next page comes from the backing allocator.
    for (int i = 4; i < 7; ++i)
        blocks[i] = m_sba.Allocate(kMax);
    // One allocation covers the set-aside pair, the other the third page, which blocks[6] opens
    // after blocks[3] to blocks[5] have filled the second.
    EXPECT_EQ(m_backing.alignedAllocations, 2u);
    EXPECT_EQ(m_sba.GetFullPageCount(), 2u);
    for (void* block : blocks)
        m_sba.Free(block);
    EXPECT_EQ(m_sba.GetFullPageCount(), 0u);
    EXPECT_EQ(m_sba.GetFreePageCount(), 3u);
}

TEST_F(SmallBlockAllocator, FreeingAPageInAnyOrderMergesItsRangesAndFreesThePage)
{
    Start(1, false);
    // Sorted to begin with, because next_permutation stops after the last order and would
    // otherwise skip the earlier ones.
    std::vector<int> order = {0, 1, 2};
    do
    {
        void* blocks[3] = {m_sba.Allocate(kMax), m_sba.Allocate(kMax), m_sba.Allocate(kMax)};
        // page is read again after it has emptied. That works because the allocator keeps this
        // set-aside page as a free page, with its header and ranges still in place.
        auto* page = reinterpret_cast<const CSmallBlockAllocator::SPage*>(PageOf(blocks[0]));
        for (int i : order)
            m_sba.Free(blocks[i]);
        // Blocks 1 to 3 must join into one range whatever the order. With 0, 2, 1 the first two
        // frees leave the ranges 1-1 and 3-3, and freeing block 2 has to close the gap.
        ASSERT_EQ(page->ranges.Count(), 1u);
        EXPECT_EQ(page->ranges[0].first, 1u);
        EXPECT_EQ(page->ranges[0].last, 3u);
        EXPECT_EQ(m_sba.GetClassPage(15), nullptr);
        EXPECT_EQ(m_sba.GetFreePageCount(), 1u);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(SmallBlockAllocator, APageThatRegainsAFreeBlockFollowsTheCurrentPage)
{
    Start(3, false);
    void* full[3];
    for (void*& block : full)
        block = m_sba.Allocate(kMax);
    void* current = m_sba.Allocate(kMax); // moves the first page to the full list
    const CSmallBlockAllocator::SPage* currentPage = m_sba.GetClassPage(15);
    m_sba.Free(full[1]);
    EXPECT_EQ(m_sba.GetFullPageCount(), 0u);
    EXPECT_EQ(m_sba.GetClassPage(15), currentPage);
    EXPECT_EQ(reinterpret_cast<u8*>(currentPage->next), PageOf(full[0]));
    // The freed block is found again once the current page fills up.
    void* more[2] = {m_sba.Allocate(kMax), m_sba.Allocate(kMax)};
    // more filled the current page, so this request goes on to the page behind it, whose one free
    // block is full[1]. That block is live again, so the loop below frees each of the six blocks
    // once.
    EXPECT_EQ(m_sba.Allocate(kMax), full[1]);
    for (void* block : {full[0], full[1], full[2], current, more[0], more[1]})
        m_sba.Free(block);
    EXPECT_EQ(m_sba.GetFreePageCount(), 3u);
}

TEST_F(SmallBlockAllocator, RequestsAboveTheLargestSizeAreRefused)
{
    Start(1, false);
    EXPECT_EQ(m_sba.Allocate(kMax + 1), nullptr);
    // Rounding this size up to the granularity would wrap around to 0, so the refusal must not
    // rest on the rounded size.
    EXPECT_EQ(m_sba.Allocate(~0ull), nullptr);
    void* block = m_sba.Allocate(10);
    EXPECT_EQ(m_sba.Reallocate(block, kMax + 1), nullptr);
    // The refused Reallocate left the old block allocated, so the only page is still in use.
    EXPECT_EQ(m_sba.GetFreePageCount(), 0u);
    m_sba.Free(block);
}

TEST_F(SmallBlockAllocator, ForeignAndRepeatedFreesChangeNothing)
{
    Start(1, false);
    void* a = m_sba.Allocate(10);
    void* b = m_sba.Allocate(10);
    const CSmallBlockAllocator::SPage* page = m_sba.GetClassPage(0);
    m_sba.Free(a);
    m_sba.Free(a);
    // Neither this address nor the next is one that Allocate returned: this one lies inside a
    // block, the next is block 0, the header.
    m_sba.Free(static_cast<u8*>(b) + 8);
    m_sba.Free(reinterpret_cast<u8*>(const_cast<CSmallBlockAllocator::SPage*>(page)));
    // liveCount leaves the header out and usedCount includes it, so with only b allocated they are
    // 1 and 2.
    EXPECT_EQ(page->liveCount, 1u);
    EXPECT_EQ(page->usedCount, 2u);
    m_sba.Free(b);
    EXPECT_EQ(m_sba.GetFreePageCount(), 1u);
}

TEST_F(SmallBlockAllocator, EmptiedPagesGoBackWhenAskedExceptSetAsideOnes)
{
    Start(1, true);
    void* first = m_sba.Allocate(kMax);
    void* blocks[3];
    for (void*& block : blocks)
        block = m_sba.Allocate(kMax); // the third opens a page from the backing allocator
    EXPECT_EQ(m_backing.alignedAllocations, 2u);
    m_sba.Free(blocks[2]);
    // blocks[2] was alone on the page from m_backing, so that page empties and is returned. The
    // set-aside page empties further down and becomes a free page instead, leaving this count at
    // 1.
    EXPECT_EQ(m_backing.alignedFrees, 1u);
    m_sba.Free(first);
    m_sba.Free(blocks[0]);
    m_sba.Free(blocks[1]);
    EXPECT_EQ(m_backing.alignedFrees, 1u);
    EXPECT_EQ(m_sba.GetFreePageCount(), 1u);
}

TEST_F(SmallBlockAllocator, ReallocateMovesTheBytesAndKeepsTheBlockOnFailure)
{
    Start(0, false);
    auto* block = static_cast<char*>(m_sba.Allocate(100));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "animation", 10);
    // 10000 bytes need class 2, blocks of 12288, so the bytes move to a second page.
    auto* grown = static_cast<char*>(m_sba.Reallocate(block, 10000));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "animation");
    EXPECT_EQ(m_sba.GetClassPage(0), nullptr); // the old page emptied
    void* other = m_sba.Allocate(20000);       // takes the emptied page back: no free page is left
    ASSERT_NE(other, nullptr);
    // Makes m_backing fail from here on. 30000 bytes need class 7, which has no page, so
    // Reallocate cannot get a block and must leave the old one as it was.
    m_backing.failAfter = 0;
    EXPECT_EQ(m_sba.Reallocate(grown, 30000), nullptr);
    EXPECT_STREQ(grown, "animation");
    m_backing.failAfter = -1;
    m_sba.Free(other);
    // Size 0 acts as a free: the result is null and the class 2 page empties.
    EXPECT_EQ(m_sba.Reallocate(grown, 0), nullptr);
    EXPECT_EQ(m_sba.GetClassPage(2), nullptr);
    EXPECT_EQ(m_sba.AllocateAligned(16, 16), nullptr);
    void* fresh = m_sba.Reallocate(nullptr, 5);
    EXPECT_NE(fresh, nullptr);
    m_sba.Free(fresh);
}

TEST_F(SmallBlockAllocator, ReportListsFullPagesAndClassUsage)
{
    Start(2, false);
    std::vector<void*> blocks;
    for (int i = 0; i < 61; ++i) // 62 of 64 blocks used with the header: 96.9%
        blocks.push_back(m_sba.Allocate(4000));
    blocks.push_back(m_sba.Allocate(20000)); // 2 of 12: 16.7%
    // A page holds 262144 / 20480 = 12 whole blocks of the second class; one allocation and the
    // header make 2 used, which is 40 KiB. The nearly full 4096 class gets no Used line.
    const std::vector<std::string> expected = {
        "== Small Block Allocator Stats ==",
        "",
        "FullPageCount : 0",
        "",
        "Blocksize 4096:",
        "| Usage: 248.00/256.00 (KiB)",
        "Blocksize 20480:",
        "|    Used: (16.67%) 2/12",
        "| Usage: 40.00/256.00 (KiB)",
    };
    EXPECT_EQ(Report(), expected);
    SAllocatorStats stats = {};
    EXPECT_STREQ(m_sba.GetStats(&stats), "Animation Trees SBA");
    EXPECT_EQ(stats.maxAllocationSize, kMax);
    EXPECT_EQ(stats.minAllocationSize, 4u);
    EXPECT_NE(stats.baseAddress, 0u);
    for (void* block : blocks)
        m_sba.Free(block);
}

TEST(SmallBlockAllocatorSetUp, RefusesUnusableShapesAndMissingMemory)
{
    CTestAllocator owner, backing;
    CAllocatorScope scope(&owner);
    CSmallBlockAllocator sba;
    EXPECT_FALSE(sba.Init(&backing, "x", 1000, 64, 16, 0, false));   // page size not a power of two
    EXPECT_FALSE(sba.Init(&backing, "x", 4096, 100, 16, 0, false));  // maximum not a multiple of the granularity
    EXPECT_FALSE(sba.Init(&backing, "x", 4096, 4096, 16, 0, false)); // no block of the largest class fits
    EXPECT_FALSE(sba.Init(&backing, "x", 1 << 20, 64, 8, 0, false)); // block indexes above 16 bits
    EXPECT_FALSE(sba.Init(nullptr, "x", 4096, 64, 16, 0, false));
    backing.failAfter = 1; // the class table is had, the set-aside pages are not
    EXPECT_FALSE(sba.Init(&backing, "x", 4096, 64, 16, 4, false));
    // A failed Init gives back whatever it had obtained, and the object then refuses requests.
    EXPECT_EQ(backing.live, 0);
    EXPECT_EQ(owner.live, 0);
    EXPECT_EQ(sba.Allocate(16), nullptr);
    {
        CAllocatorScope none(nullptr);
        // Lets backing succeed again, so the missing current allocator is the one thing left that
        // can make Init fail.
        backing.failAfter = -1;
        EXPECT_FALSE(sba.Init(&backing, "x", 4096, 64, 16, 0, false)); // no current allocator for the lock
    }
}

TEST(SmallBlockAllocatorThreads, TheLockKeepsConcurrentUsersApart)
{
    CTestAllocator owner, backing;
    CAllocatorScope scope(&owner);
    CSmallBlockAllocator sba;
    ASSERT_TRUE(sba.Init(&backing, "Shared SBA", 4096, 256, 32, 2, true));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < 300; ++round)
                {
                    u8* blocks[6];
                    for (int i = 0; i < 6; ++i)
                    {
                        // Sizes 20 to 220 round up to 32, 64, 128, 160, 192 and 224, so the
                        // threads compete for pages of six classes. The smallest request is 20
                        // bytes, so the 20 bytes written fit every block.
                        blocks[i] = static_cast<u8*>(sba.Allocate(static_cast<u64>(20 + 40 * i)));
                        if (blocks[i] != nullptr)
                            std::memset(blocks[i], t * 8 + i, 20);
                    }
                    for (int i = 0; i < 6; ++i)
                    {
                        // i stays below 8, so t * 8 + i is a different mark for each thread and
                        // block, at most 29. A block handed to two threads at once can show up as
                        // a foreign mark at either end.
                        if (blocks[i] == nullptr || blocks[i][0] != t * 8 + i || blocks[i][19] != t * 8 + i)
                            ++mismatches;
                        sba.Free(blocks[i]);
                    }
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(sba.GetFullPageCount(), 0u);
    // 256 / 32 = 8 classes, and each must have lost its pages once all blocks are freed.
    for (u64 c = 0; c < 8; ++c)
        EXPECT_EQ(sba.GetClassPage(c), nullptr);
    sba.Shutdown();
    EXPECT_EQ(backing.live, 0);
    EXPECT_EQ(owner.live, 0);
}
} // namespace
