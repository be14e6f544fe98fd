/*
 * Checks how render passes are ordered by phase and which defaults the render work records start
 * with. The sort works on a list of pass pointers and a scratch array that it leaves empty; with
 * too little scratch it must still give the same stable order. The sort tests therefore compare
 * full, short and failed scratch storage, and use a counting allocator to see that the storage is
 * returned.
 */
#include "gs/render_work_records.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Passes named by letter with their phases; the list points into the fixture's storage.
struct SPassList
{
    // Sized once in the constructor and not grown afterwards, because the list holds addresses of
    // these elements and a reallocation would leave them dangling. A memberwise copy of the struct
    // would likewise point into the source's storage.
    std::vector<CGRenderPass> passes;
    std::vector<CGRenderPass*> list;

    explicit SPassList(const std::vector<u32>& phases) : passes(phases.size())
    {
        for (u64 i = 0; i < phases.size(); ++i)
        {
            passes[i].phase = phases[i];
            list.push_back(&passes[i]);
        }
    }
    std::string Order() const
    {
        std::string out;
        // Subtracting the base address gives the pass's original index, which becomes its letter:
        // phases {1, 0, 2, 1, 0} read "BEADC" once sorted, since B and E have phase 0, A and D
        // phase 1, and C phase 2.
        for (const CGRenderPass* pass : list)
            out += static_cast<char>('A' + (pass - passes.data()));
        return out;
    }
};

void SortWithScratch(SPassList& passes, CAllocator* allocator, u64 capacity)
{
    CScratchArray<CGRenderPass*> scratch;
    // A failed assertion returns from this helper only, so the caller still goes on to its own
    // checks. Reset must also succeed for a capacity of 0, which the empty list asks for.
    ASSERT_TRUE(scratch.Reset(allocator, capacity));
    SortRenderPassesByPhase(passes.list.data(), scratch, passes.list.size());
    // The sort takes the scratch over: the caller's array has to come back with no storage, or its
    // destructor would still have something to free.
    EXPECT_EQ(scratch.allocator, nullptr);
    EXPECT_EQ(scratch.data, nullptr);
    EXPECT_EQ(scratch.count, 0u);
    EXPECT_EQ(scratch.capacity, 0u);
}

TEST(RenderPassSort, OrdersByPhaseKeepingTheOrderOfEqualPhases)
{
    CTestAllocator allocator;
    struct SCase
    {
        std::vector<u32> phases;
        const char* order;
    };
    // Phases compare as unsigned: 0xFFFFFFFF puts B last in "DCAB", where a signed comparison
    // would put it first.
    const SCase cases[] = {
        {{1, 0, 2, 1, 0}, "BEADC"},
        {{0, 0, 1, 1, 1, 1, 2, 2}, "ABCDEFGH"},
        {{}, ""},
        {{2}, "A"},
        {{3, 0xFFFFFFFFu, 2, 0}, "DCAB"},
        {{2, 2, 2, 1, 1, 1, 0, 0, 0}, "GHIDEFABC"},
    };
    for (const SCase& c : cases)
    {
        SPassList passes(c.phases);
        SortWithScratch(passes, &allocator, c.phases.size());
        EXPECT_EQ(passes.Order(), c.order);
    }
    EXPECT_EQ(allocator.live, 0);
}

TEST(RenderPassSort, RandomListsMatchAStableSortByPhase)
{
    CTestAllocator allocator;
    // The fixed seed makes each run sort the same lists, so a failure can be repeated.
    std::mt19937 random(84);
    for (u32 round = 0; round < 300; ++round)
    {
        const u32 n = random() % 101;
        std::vector<u32> phases(n);
        // About one phase in four spans the full 32 bits; the others are 0 to 2, which gives many
        // duplicates and so exposes a sort that is not stable.
        for (u32& phase : phases)
            phase = random() % 4 == 0 ? random() : random() % 3;
        SPassList passes(phases);
        std::vector<CGRenderPass*> expected = passes.list;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const CGRenderPass* a, const CGRenderPass* b) { return a->phase < b->phase; });
        // A full scratch merges; a short one (its storage could not be had) sorts in place.
        SPassList shortScratch(phases);
        SortWithScratch(passes, &allocator, n);
        SortWithScratch(shortScratch, &allocator, n / 2);
        ASSERT_EQ(passes.list, expected) << "n = " << n;
        // The two lists point into different vectors, so their pointers can't be compared; the
        // indices of the passes can.
        std::vector<u64> expectedIndex;
        for (const CGRenderPass* pass : expected)
            expectedIndex.push_back(pass - passes.passes.data());
        std::vector<u64> shortIndex;
        for (const CGRenderPass* pass : shortScratch.list)
            shortIndex.push_back(pass - shortScratch.passes.data());
        ASSERT_EQ(shortIndex, expectedIndex) << "n = " << n;
    }
    EXPECT_EQ(allocator.live, 0);
}

TEST(RenderPassSort, AScratchCopyHasStorageOfItsOwnOrIsEmpty)
{
    CTestAllocator allocator;
    CAllocatorScope scope(&allocator);
    CScratchArray<CGRenderPass*> source;
    ASSERT_TRUE(source.Reset(&allocator, 4));
    CGRenderPass a;
    source.Push(&a);
    CScratchArray<CGRenderPass*> copy;
    CopyScratchArray(copy, source);
    EXPECT_EQ(copy.allocator, &allocator);
    EXPECT_NE(copy.data, source.data);
    // The copy takes over the capacity of 4, not just room for the one element in use.
    EXPECT_EQ(copy.capacity, 4u);
    ASSERT_EQ(copy.count, 1u);
    EXPECT_EQ(copy.data[0], &a);

    CScratchArray<CGRenderPass*> empty;
    CScratchArray<CGRenderPass*> emptyCopy;
    CopyScratchArray(emptyCopy, empty);
    EXPECT_EQ(emptyCopy.allocator, nullptr);
    EXPECT_EQ(emptyCopy.data, nullptr);
    EXPECT_EQ(emptyCopy.count | emptyCopy.capacity, 0u);

    // Without storage the copy is empty, and a sort through it still orders the list.
    allocator.failAllocate = true;
    // Set only now, after the source has its storage, so that the failure falls on the copy's
    // request.
    allocator.failAfter = 0;
    CScratchArray<CGRenderPass*> failed;
    CopyScratchArray(failed, source);
    EXPECT_EQ(failed.data, nullptr);
    EXPECT_EQ(failed.capacity, 0u);
    // B and D share phase 1 and must keep their order without any scratch, which gives C, B, D, A.
    SPassList passes({2, 1, 0, 1});
    SortRenderPassesByPhase(passes.list.data(), failed, 4);
    EXPECT_EQ(passes.Order(), "CBDA");
}

TEST(RenderWorkRecords, NewRecordsStartEmptyWithTheirDefaults)
{
    const CGDrawList list;
    // The pointer refers to a member of the same object, so a memberwise copy of a list would
    // still point at the source's orderA.
    EXPECT_EQ(list.currentOrder, &list.orderA);
    for (u64 count : {list.orderA.Count(), list.orderB.Count(), list.keys.Count(), list.items.Count()})
        EXPECT_EQ(count, 0u);

    CGDrawCollector collector;
    EXPECT_TRUE(collector.entries.IsEmpty());
    EXPECT_TRUE(collector.spheres.IsEmpty());
    ASSERT_NE(collector.entries.Add(SGDrawEntry{}), nullptr);
    EXPECT_EQ(collector.entries.Capacity(), 512u);
    ASSERT_NE(collector.spheres.Add(CSphere{}), nullptr);
    EXPECT_EQ(collector.spheres.Capacity(), 512u);

    const SGViewData view;
    EXPECT_FLOAT_EQ(view.nearClip, 0.1f);
    EXPECT_FLOAT_EQ(view.farClip, 1000.0f);
    EXPECT_EQ(view.viewChanged, 0u);
    EXPECT_EQ(view.constantBuffer.format, 67u);
    EXPECT_EQ(view.constantBuffer.kind, kBufferNone);
    EXPECT_EQ(view.constantBuffer.buffer, nullptr);
    // Pins the byte size of the constants, so a change in their layout that alters the size fails
    // here.
    EXPECT_EQ(sizeof view.constants, 1548u);
    // Elements 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so each matrix must start as the
    // identity.
    for (const auto& eyes : view.matrices)
        for (const CMatrix44& matrix : eyes)
            for (u32 i = 0; i < 16; ++i)
                ASSERT_EQ(matrix.m[i], i % 5 == 0 ? 1.0f : 0.0f);

    // The default phase is 1, not 0, so a pass left at its default sorts after those of phase 0.
    const CGRenderPass pass;
    EXPECT_EQ(pass.phase, 1u);
}
} // namespace
