/*
 * Covers a page arena and the paged list built on it. The arena cuts one block of memory into
 * equal pages and hands them out through an atomic counter, while a list links its pages into a
 * binary tree and finds elements by index. A list gets its pages either from an arena, giving the
 * element size on each call, or from an allocator, with the size fixed at construction. Cutting or
 * releasing the arena advances its generation, which makes lists bound earlier stale. Running out
 * of memory must give null and leave both arena and list as they were.
 */
#include "containers/paged_list.h"

#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A page begins with two child pointers, and this reads one of them straight from memory. The
// argument must be 0 or 1.
void* Child(void* page, int which)
{
    return static_cast<void**>(page)[which];
}

// Read afresh on each use, because another Setup may replace the memory block.
u8* Start(const CPageArena& arena)
{
    return static_cast<u8*>(arena.memory.mem);
}

TEST(PageArena, SetupCutsTheMemoryIntoPages)
{
    CTestAllocator allocator;
    {
        // The inner scope destroys the arena before the last check that no block is still
        // allocated.
        CPageArena arena;
        ASSERT_TRUE(arena.Setup(10000, 4096, &allocator));
        EXPECT_EQ(arena.maxPages, 2u); // 10000 / 4112
        // The stride is the page's 4096 usable bytes plus a 16-byte header.
        EXPECT_EQ(arena.GetPageStride(), 4112u);
        EXPECT_EQ(arena.TakePage(), Start(arena));
        EXPECT_EQ(arena.TakePage(), Start(arena) + 4112);
        EXPECT_EQ(arena.TakePage(), nullptr);
        // The refused third request did not push the counter past the number of pages.
        EXPECT_EQ(arena.taken.load(), 2u);

        // Setting it up again discards every page and frees the old memory.
        ASSERT_TRUE(arena.Setup(5000, 1000, &allocator));
        EXPECT_EQ(allocator.live, 1);
        // 5000 bytes at a stride of 1016 give 4 whole pages, and the remainder goes unused.
        EXPECT_EQ(arena.maxPages, 4u);
        EXPECT_EQ(arena.taken.load(), 0u);

        // A size of zero is a valid setup: it succeeds, frees the old block and leaves an arena
        // without pages.
        ASSERT_TRUE(arena.Setup(0, 1000, &allocator));
        EXPECT_EQ(arena.maxPages, 0u);
        EXPECT_EQ(arena.TakePage(), nullptr);
        EXPECT_EQ(allocator.live, 0);
    }
    EXPECT_EQ(allocator.live, 0);
}

TEST(PageArena, AFailedSetupLeavesTheArenaAsItWas)
{
    CTestAllocator allocator;
    CPageArena arena;
    // 8224 bytes are exactly two pages of 4112.
    ASSERT_TRUE(arena.Setup(8224, 4096, &allocator));
    void* memory = arena.memory.mem;
    ASSERT_NE(arena.TakePage(), nullptr);
    allocator.failAllocate = true;
    // Setup has to obtain the new block before it gives up the old one. Otherwise this failure
    // would lose the page already handed out.
    EXPECT_FALSE(arena.Setup(100000, 4096, &allocator));
    EXPECT_EQ(arena.memory.mem, memory);
    EXPECT_EQ(arena.maxPages, 2u);
    EXPECT_EQ(arena.taken.load(), 1u);
    EXPECT_EQ(arena.TakePage(), Start(arena) + 4112);
}

TEST(PageArena, EverySetupCutAndReleaseAdvancesTheGeneration)
{
    CTestAllocator allocator;
    CPageArena arena;
    EXPECT_EQ(arena.generation, CPageArena::kNoGeneration);
    ASSERT_TRUE(arena.Setup(10000, 4096, &allocator));
    // The first setup moves the generation from its "never set up" mark to 0.
    EXPECT_EQ(arena.generation, 0u);
    ASSERT_NE(arena.TakePage(), nullptr);
    // Cut anew into 2,048-byte pages: 10000 / 2064 pages, none taken.
    arena.Recut(2048);
    EXPECT_EQ(arena.generation, 1u);
    EXPECT_EQ(arena.maxPages, 4u);
    EXPECT_EQ(arena.taken.load(), 0u);
    EXPECT_EQ(arena.TakePage(), Start(arena));
    EXPECT_EQ(arena.TakePage(), Start(arena) + 2064);
    // The generation never takes the value that marks an arena never set up.
    arena.generation = CPageArena::kNoGeneration - 1;
    arena.Recut(4096);
    // Advancing from the last ordinary value skips the mark and wraps to 0. Landing on the mark
    // would make a used arena look as if it had never been set up.
    EXPECT_EQ(arena.generation, 0u);
    EXPECT_EQ(arena.maxPages, 2u);
    arena.Release();
    EXPECT_EQ(arena.generation, 1u);
    EXPECT_EQ(arena.maxPages, 0u);
    EXPECT_EQ(allocator.live, 0);
    // Cutting an arena without memory gives no pages.
    arena.Recut(64);
    EXPECT_EQ(arena.maxPages, 0u);
    EXPECT_EQ(arena.TakePage(), nullptr);
}

TEST(PagedList, AListBoundBeforeTheArenaWasCutAgainIsStale)
{
    CTestAllocator allocator;
    CPageArena arena;
    // Sixteen pages, each with 64 usable bytes and a 16-byte header.
    ASSERT_TRUE(arena.Setup(16 * 80, 64, &allocator));
    using TCut = void (*)(CPageArena*, CTestAllocator*);
    // The three ways to invalidate a list: cutting the same memory again, setting up new memory,
    // and releasing it.
    const TCut cuts[] = {
        [](CPageArena* a, CTestAllocator*) { a->Recut(64); },
        [](CPageArena* a, CTestAllocator* alloc) { ASSERT_TRUE(a->Setup(16 * 80, 64, alloc)); },
        [](CPageArena* a, CTestAllocator*) { a->Release(); },
    };
    for (const TCut cut : cuts)
    {
        if (!arena.memory.HasStorage())
        {
            ASSERT_TRUE(arena.Setup(16 * 80, 64, &allocator));
        }
        CPagedList before(&arena);
        // Twenty 4-byte values need two pages, 16 on the first and 4 on the second, so the stale
        // list has more than one page to hide.
        for (u32 i = 0; i < 20; ++i)
            *static_cast<u32*>(before.Add(4)) = i;
        EXPECT_FALSE(before.IsStale());
        ASSERT_EQ(before.GetCount(), 20u);
        cut(&arena, &allocator);
        // The old pages now belong to the new cut (or to nobody): the list shows none and takes none.
        EXPECT_TRUE(before.IsStale());
        EXPECT_EQ(before.GetCount(), 0u);
        EXPECT_EQ(before.GetPageCount(), 0u);
        EXPECT_EQ(before.GetElement(0, 4), nullptr);
        EXPECT_EQ(before.GetPage(0), nullptr);
        EXPECT_EQ(before.GetLastPage(), nullptr);
        EXPECT_EQ(before.Add(4), nullptr);
        EXPECT_EQ(before.AppendPage(), nullptr);
        // The refused Add and AppendPage must not use up pages of the new cut, which belong to
        // lists bound after it.
        EXPECT_EQ(arena.taken.load(), 0u);
        // A list bound after the cut is fresh.
        CPagedList after(&arena);
        EXPECT_FALSE(after.IsStale());
        // After a release there are no pages, so a fresh list has nothing to store into.
        if (arena.maxPages != 0)
        {
            *static_cast<u32*>(after.Add(4)) = 7;
            EXPECT_EQ(*static_cast<u32*>(after.GetElement(0, 4)), 7u);
        }
    }
}

// The tree follows from the page number alone: the parent of page k is page (k - 1) / 2, and the
// low bit of k picks the child pointer. Odd pages therefore hang from child 1 and even pages from
// child 0.
TEST(PagedList, PagesFormAnImplicitBinaryTree)
{
    CTestAllocator allocator;
    CPageArena arena;
    ASSERT_TRUE(arena.Setup(16 * 80, 64, &allocator));
    CPagedList list(&arena);
    EXPECT_EQ(list.GetPage(0), nullptr);
    std::vector<void*> pages;
    for (int k = 0; k < 12; ++k)
    {
        void* page = list.AppendPage();
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(list.GetLastPage(), page);
        pages.push_back(page);
    }
    EXPECT_EQ(list.GetPageCount(), 12u);
    EXPECT_EQ(list.GetPage(0), pages[0]);
    // Page 5 is child 1 of page 2, which is child 0 of the root.
    EXPECT_EQ(Child(pages[0], 0), pages[2]);
    EXPECT_EQ(Child(pages[2], 1), pages[5]);
    EXPECT_EQ(list.GetPage(5), pages[5]);
    for (u64 k = 1; k < pages.size(); ++k)
    {
        EXPECT_EQ(list.GetPage(k), pages[k]) << k;
        // For k = 10 this looks at child 0 of page 4, and for k = 11 at child 1 of page 5.
        EXPECT_EQ(Child(pages[(k - 1) / 2], static_cast<int>(k & 1)), pages[k]) << k;
    }
    EXPECT_EQ(list.GetPage(12), nullptr);
}

TEST(PagedList, ArenaFormFillsPagesBeforeAppending)
{
    CTestAllocator allocator;
    CPageArena arena;
    ASSERT_TRUE(arena.Setup(16777216, 4096, &allocator));
    CPagedList list(&arena);
    u8* first = nullptr;
    for (int i = 0; i < 12; ++i)
    {
        u8* slot = static_cast<u8*>(list.Add(336));
        ASSERT_NE(slot, nullptr);
        if (i == 0)
            first = slot;
        EXPECT_EQ(slot, first + i * 336);
    }
    EXPECT_EQ(list.GetPageCount(), 1u);
    // 4096 / 336 = 12 elements per page: the 13th goes to slot 0 of a new page 1.
    u8* thirteenth = static_cast<u8*>(list.Add(336));
    EXPECT_EQ(list.GetPageCount(), 2u);
    EXPECT_EQ(thirteenth, static_cast<u8*>(list.GetPage(1)) + kPageHeaderBytes);
    EXPECT_EQ(list.GetCount(), 13u);
    EXPECT_EQ(list.GetElement(12, 336), thirteenth);
    EXPECT_EQ(list.GetElement(11, 336), first + 11 * 336);
    // The index equal to the count is already out of range, although the page has room for that
    // element.
    EXPECT_EQ(list.GetElement(13, 336), nullptr);
}

TEST(PagedList, ArenaFormElementsKeepTheirValues)
{
    CTestAllocator allocator;
    CPageArena arena;
    // A page holds 1024 / 8 = 128 values, so 1000 values spread over 8 pages and lookups have to
    // descend the tree.
    ASSERT_TRUE(arena.Setup(64 * 1040, 1024, &allocator));
    CPagedList list(&arena);
    for (u64 i = 0; i < 1000; ++i)
        *static_cast<u64*>(list.Add(sizeof(u64))) = i * 7;
    for (u64 i = 0; i < 1000; ++i)
        ASSERT_EQ(*static_cast<u64*>(list.GetElement(i, sizeof(u64))), i * 7) << i;
}

TEST(PagedList, AnExhaustedArenaRefusesInsteadOfHandingOutMemoryPastItsEnd)
{
    CTestAllocator allocator;
    CPageArena arena;
    // The extra 100 bytes are too few for a fourth page and must never be handed out.
    ASSERT_TRUE(arena.Setup(3 * 4112 + 100, 4096, &allocator));
    ASSERT_EQ(arena.maxPages, 3u);
    CPagedList first(&arena);
    CPagedList second(&arena);
    const u8* begin = Start(arena);
    const u8* end = begin + arena.memory.size;
    int added = 0;
    for (;;)
    {
        // The lists take turns. After eight elements each has filled one page of four, the ninth
        // opens the third page for the first list, and the second list then finds no page left.
        u8* slot = static_cast<u8*>((added % 2 == 0 ? first : second).Add(1024));
        if (slot == nullptr)
            break;
        ASSERT_GE(slot, begin);
        ASSERT_LE(slot + 1024, end);
        ++added;
        // Ends the loop should the arena never refuse.
        ASSERT_LT(added, 100);
    }
    EXPECT_EQ(added, 9); // three pages of four elements, one list stopped at the third page's edge
    EXPECT_EQ(arena.taken.load(), 3u);
    EXPECT_EQ(first.AppendPage(), nullptr);
    EXPECT_EQ(second.Add(1024), nullptr);
    EXPECT_EQ(arena.taken.load(), 3u);
    // The lists stay intact after the refusals.
    EXPECT_EQ(first.GetCount() + second.GetCount(), 9u);
}

TEST(PagedList, ArenaFormRefusesElementsThatDoNotFitAPage)
{
    CTestAllocator allocator;
    CPageArena arena;
    ASSERT_TRUE(arena.Setup(8224, 4096, &allocator));
    CPagedList list(&arena);
    EXPECT_EQ(list.Add(4097), nullptr);
    EXPECT_EQ(list.Add(0), nullptr);
    EXPECT_EQ(arena.taken.load(), 0u);
    // An element as large as the usable part of a page still fits; one byte more was refused above
    // without taking a page.
    EXPECT_NE(list.Add(4096), nullptr);
}

// Each thread owns its list and shares just the arena, so the claim of a page is the one step that
// has to be atomic.
TEST(PagedList, ThreadsTakeEveryArenaPageExactlyOnce)
{
    CTestAllocator allocator;
    CPageArena arena;
    constexpr u64 kPages = 400;
    ASSERT_TRUE(arena.Setup(kPages * 80, 64, &allocator));
    constexpr int kThreads = 4;
    // Each thread appends to its own vector, so the results need no lock.
    std::vector<std::vector<void*>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                CPagedList list(&arena);
                while (void* page = list.AppendPage())
                    taken[t].push_back(page);
            });
    for (std::thread& thread : threads)
        thread.join();
    std::set<void*> all;
    for (const auto& pages : taken)
        all.insert(pages.begin(), pages.end());
    // 400 pages were taken in all, so a page given out twice would leave fewer than 400 distinct
    // addresses.
    EXPECT_EQ(all.size(), kPages);
    // Each thread ends on a refused request, and none of those may count as a taken page.
    EXPECT_EQ(arena.taken.load(), kPages);
}

TEST(PagedList, ResetKeepsPagesForReuse)
{
    CTestAllocator allocator;
    {
        CPagedList list(&allocator, 4, 16);
        // Four 16-byte elements plus the 16-byte header.
        EXPECT_EQ(list.GetPageBytes(), 80u);
        void* pages[3];
        for (void*& page : pages)
            page = list.AppendPage();
        ASSERT_NE(pages[2], nullptr);
        EXPECT_EQ(allocator.allocations, 3u);
        list.Reset();
        // A reset list that has pages keeps the first one as its current page, so the page count
        // falls to 1 and not to 0, while the element count does become 0.
        EXPECT_EQ(list.GetPageCount(), 1u);
        EXPECT_EQ(list.GetLastPage(), pages[0]);
        EXPECT_EQ(list.GetCount(), 0u);
        // Pages 1 and 2 are still linked in the tree and come back in their old order without a
        // new allocation.
        EXPECT_EQ(list.AppendPage(), pages[1]);
        EXPECT_EQ(list.AppendPage(), pages[2]);
        EXPECT_EQ(allocator.allocations, 3u);
        EXPECT_NE(list.AppendPage(), nullptr);
        EXPECT_EQ(allocator.allocations, 4u);
        // Reset again below the kept pages: FreeAll must still find every page of the tree.
        list.Reset();
    }
    // The list's destructor freed all four pages, though the page count stood at 1 after the
    // reset.
    EXPECT_EQ(allocator.live, 0);
    EXPECT_EQ(allocator.frees, 4u);
}

TEST(PagedList, AllocatorFormElementsAreFoundByIndex)
{
    CTestAllocator allocator;
    CPagedList list(&allocator, 4, 16);
    for (u64 i = 0; i < 10; ++i)
    {
        auto* slot = static_cast<u64*>(list.Add());
        ASSERT_NE(slot, nullptr);
        slot[0] = i;
        slot[1] = ~i;
    }
    EXPECT_EQ(list.GetCount(), 10u);
    EXPECT_EQ(list.GetPageCount(), 3u);
    for (u64 i = 0; i < 10; ++i)
    {
        const auto* slot = static_cast<const u64*>(list.GetElement(i));
        // Element 9 lies on page 9 / 4 = 2 in slot 1, so it starts 16 + 16 = 32 bytes into that
        // page.
        EXPECT_EQ(slot, reinterpret_cast<const u64*>(static_cast<u8*>(list.GetPage(i / 4)) + 16 + (i % 4) * 16));
        EXPECT_EQ(slot[0], i);
        EXPECT_EQ(slot[1], ~i);
    }
    EXPECT_EQ(list.GetElement(10), nullptr);
    list.FreeAll();
    EXPECT_EQ(allocator.live, 0);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.GetPage(0), nullptr);
}

TEST(PagedList, AFailedAllocationLeavesTheListUnchanged)
{
    CTestAllocator allocator;
    CPagedList list(&allocator, 2, 16);
    ASSERT_NE(list.Add(), nullptr);
    ASSERT_NE(list.Add(), nullptr);
    allocator.failAllocate = true;
    // Two elements fill the only page, so this third one needs a page that cannot be allocated.
    EXPECT_EQ(list.Add(), nullptr);
    EXPECT_EQ(list.AppendPage(), nullptr);
    EXPECT_EQ(list.GetPageCount(), 1u);
    EXPECT_EQ(list.GetCount(), 2u);

    CPagedList withoutAllocator(nullptr, 2, 16);
    // A null allocator counts as having no memory: requests are refused instead of crashing.
    EXPECT_EQ(withoutAllocator.AppendPage(), nullptr);
    EXPECT_EQ(withoutAllocator.Add(), nullptr);
}
} // namespace
