/*
 * Checks the ownership, growth and failure rules of the raw memory block, the growable array built
 * on it, and the fixed-capacity scratch array. The tests hand a counting allocator to the
 * container, run an operation, and then compare both the container's public fields and the
 * allocator's counters. Setting `failAfter` to 0 makes the next request fail, and -1 turns the
 * failures off again. Most array tests start from `Make` and read the result back through `Items`.
 * The allocator is declared before the containers that use it, because their destructors still
 * hand memory back to it.
 */
#include "containers/array.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Copies the elements out through `begin()` and `end()`, so a whole array is compared with one
// expected vector and no spare capacity gets into the comparison.
template <class T> std::vector<T> Items(const CArray<T>& array)
{
    return std::vector<T>(array.begin(), array.end());
}

// Starts with no capacity, so the first `Add` allocates `growStep` elements: three values with the
// default step give a capacity of 32. The array keeps a pointer to `allocator`, which must
// therefore outlive the returned array.
CArray<int> Make(CTestAllocator& allocator, std::initializer_list<int> values, u64 growStep = 32)
{
    CArray<int> array(SArrayParams{0, growStep, &allocator});
    for (int v : values)
        array.Add(v);
    return array;
}

TEST(MemBlock, FreshBlockHasTheEmptyMarkerAndTouchesNoAllocator)
{
    CTestAllocator allocator;
    {
        CMemBlock block(&allocator);
        EXPECT_EQ(block.mem, EmptyBlockMarker());
        EXPECT_EQ(block.size, 0u);
        EXPECT_EQ(block.allocator, &allocator);
    }
    // The block's scope has closed by now, so the zero covers its destructor as well as its
    // constructor.
    EXPECT_EQ(allocator.Calls(), 0u);
}

TEST(MemBlock, ResizeKeepsContentsZeroesTheTailAndFreesAtZero)
{
    CTestAllocator allocator;
    CMemBlock block(10, &allocator);
    ASSERT_TRUE(block.HasStorage());
    // A non-zero pattern tells bytes that were carried over apart from the zeroed tail, which
    // starts at index 10.
    std::memset(block.mem, 0x7F, 10);
    ASSERT_TRUE(block.Resize(20));
    const auto* bytes = static_cast<const u8*>(block.mem);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(bytes[i], 0x7F);
    for (int i = 10; i < 20; ++i)
        EXPECT_EQ(bytes[i], 0);
    // Resizing to zero has to go through one more `Reallocate` call. The later `live` check shows
    // that this call gave the memory back.
    const u64 reallocations = allocator.reallocations;
    ASSERT_TRUE(block.Resize(0));
    EXPECT_EQ(allocator.reallocations, reallocations + 1);
    EXPECT_EQ(block.mem, EmptyBlockMarker());
    EXPECT_EQ(block.size, 0u);
    EXPECT_EQ(allocator.live, 0);
}

TEST(MemBlock, FailedResizeKeepsTheOldBlock)
{
    CTestAllocator allocator;
    CMemBlock block(8, &allocator);
    // Eight bytes take the seven letters and the terminator, which the string comparison at the
    // end depends on.
    std::memcpy(block.mem, "abcdefg", 8);
    void* old = block.mem;
    allocator.failAfter = 0;
    EXPECT_FALSE(block.Resize(64));
    EXPECT_EQ(block.mem, old);
    EXPECT_EQ(block.size, 8u);
    EXPECT_STREQ(static_cast<const char*>(block.mem), "abcdefg");
}

TEST(MemBlock, FailedResetLeavesNoStorageAndCopiesNothing)
{
    CTestAllocator allocator;
    allocator.failAfter = 0;
    // A constructor has no result to return, so `HasStorage()` is how a caller learns that the
    // allocation failed. The size is 0 then, not the 32 that was asked for.
    CMemBlock block(32, &allocator);
    EXPECT_FALSE(block.HasStorage());
    EXPECT_EQ(block.size, 0u);
    CMemBlock copy(block);
    EXPECT_FALSE(copy.HasStorage());
}

TEST(MemBlock, CopyAndAssignGoThroughTheirOwnAllocators)
{
    CTestAllocator first, second;
    CMemBlock source(4, &first);
    std::memcpy(source.mem, "xyz", 4);
    CMemBlock copy(source);
    EXPECT_EQ(copy.allocator, &first);
    EXPECT_STREQ(static_cast<const char*>(copy.mem), "xyz");
    // The target starts larger than the source and on another allocator, so the checks show that
    // `Assign` takes over the size (16 becomes 4) but not the allocator.
    CMemBlock target(16, &second);
    target.Assign(source);
    EXPECT_EQ(target.allocator, &second);
    EXPECT_EQ(target.size, 4u);
    EXPECT_STREQ(static_cast<const char*>(target.mem), "xyz");
}

TEST(Array, FreshArrayHasNoStorageAndDestroysWithoutAllocatorCalls)
{
    CTestAllocator allocator;
    {
        // The parameters are the starting capacity, the growth step and the allocator. A starting
        // capacity of 0 delays the first allocation until something is added.
        CArray<u64> array(SArrayParams{0, 32, &allocator});
        EXPECT_EQ(array.block.mem, EmptyBlockMarker());
        EXPECT_EQ(array.block.size, 0u);
        EXPECT_EQ(array.Capacity(), 0u);
        EXPECT_EQ(array.Count(), 0u);
        EXPECT_EQ(array.expand, 32u);
    }
    EXPECT_EQ(allocator.Calls(), 0u);
}

TEST(Array, GrowsByTheStepThenDoubles)
{
    CTestAllocator allocator;
    CArray<u64> array(SArrayParams{0, 32, &allocator});
    // Pairs of element count and expected capacity. Growth adds the larger of the step and the
    // current capacity: the 33rd element gives 32 + 32 = 64, and the 65th gives 64 + 64 = 128.
    const std::pair<u64, u64> steps[] = {{1, 32}, {32, 32}, {33, 64}, {64, 64}, {65, 128}};
    u64 added = 0;
    for (const auto& [count, capacity] : steps)
    {
        // `added` carries over between steps, so a step adds just the elements still lacking. Each
        // value equals its index, which lets the last loop detect an element lost or misplaced in
        // a move.
        while (added < count)
            array.Add(added++);
        EXPECT_EQ(array.Capacity(), capacity) << "after " << count;
        EXPECT_EQ(array.block.size, capacity * sizeof(u64));
    }
    for (u64 i = 0; i < added; ++i)
        ASSERT_EQ(array[i], i);
}

TEST(Array, AppendCopiesGrowsByTheLargestOfStepCapacityAndNeed)
{
    CTestAllocator allocator;
    CArray<int> array(SArrayParams{4, 32, &allocator});
    array.Add(1);
    array.Add(2);
    array.Add(3);
    const int value = 9;
    // Three elements plus five copies need 8 places, 4 more than the capacity of 4. The growth is
    // the largest of the step (32), the capacity (4) and the need (4), so the new capacity is 4 +
    // 32 = 36.
    ASSERT_TRUE(array.AppendCopies(&value, 5));
    EXPECT_EQ(array.Capacity(), 36u);
    EXPECT_EQ(Items(array), (std::vector<int>{1, 2, 3, 9, 9, 9, 9, 9}));
}

TEST(Array, InsertRemoveAndFill)
{
    CTestAllocator allocator;
    const int v = 0;
    struct SCase
    {
        const char* name;
        // The lambdas capture nothing, so that they convert to a plain function pointer. The value
        // to insert or fill with comes in as the second argument instead.
        void (*edit)(CArray<int>&, const int*);
        std::vector<int> expected;
    };
    // Each edit starts from {1, 2, 3} with the value 0. The pointer form of `InsertAt` places that
    // many copies of one value, not a run read from the pointer. Indexes and counts past the end
    // are clamped: inserting at 7 appends, and filling 10 from index 1 writes indexes 1 and 2.
    // `RemoveSwap(0)` moves the last element into the gap, which gives {3, 2} and gives up the
    // order.
    const SCase cases[] = {
        {"insert two in the middle", [](CArray<int>& a, const int* x) { a.InsertAt(1, x, 2); }, {1, 0, 0, 2, 3}},
        {"insert past the end appends", [](CArray<int>& a, const int* x) { a.InsertAt(7, x, 1); }, {1, 2, 3, 0}},
        {"insert one keeps order", [](CArray<int>& a, const int*) { a.InsertAt(0, 5); }, {5, 1, 2, 3}},
        {"remove more than there are", [](CArray<int>& a, const int*) { a.RemoveAt(1, 5); }, {1}},
        {"remove past the end", [](CArray<int>& a, const int*) { a.RemoveAt(3, 1); }, {1, 2, 3}},
        {"remove the middle", [](CArray<int>& a, const int*) { a.RemoveAt(1, 1); }, {1, 3}},
        {"remove-swap the first", [](CArray<int>& a, const int*) { a.RemoveSwap(0); }, {3, 2}},
        {"remove-swap the last", [](CArray<int>& a, const int*) { a.RemoveSwap(2); }, {1, 2}},
        {"fill clamps to the count", [](CArray<int>& a, const int* x) { a.Fill(1, x, 10); }, {1, 0, 0}},
        {"fill past the count", [](CArray<int>& a, const int* x) { a.Fill(3, x, 2); }, {1, 2, 3}},
    };
    for (const SCase& c : cases)
    {
        CArray<int> array = Make(allocator, {1, 2, 3});
        c.edit(array, &v);
        EXPECT_EQ(Items(array), c.expected) << c.name;
    }
    EXPECT_EQ(allocator.live, 0);
}

TEST(Array, ResetSetsAnExactCapacity)
{
    CTestAllocator allocator;
    CArray<int> array = Make(allocator, {1, 2, 3, 4, 5});
    // The arguments are the new count and a minimum capacity, and the larger of the two becomes
    // the capacity. It isn't rounded up to the growth step: 10 stays 10 although `expand` is 32.
    ASSERT_TRUE(array.Reset(10, 0));
    EXPECT_EQ(array.Capacity(), 10u);
    EXPECT_EQ(array.Count(), 10u);
    ASSERT_TRUE(array.Reset(3, 10));
    EXPECT_EQ(array.Capacity(), 10u);
    EXPECT_EQ(array.Count(), 3u);
    EXPECT_EQ(array.expand, 32u);
    // Zero for both gives the storage back and restores the empty marker, so `live` is 0 while the
    // array still exists.
    ASSERT_TRUE(array.Reset(0, 0));
    EXPECT_EQ(array.Capacity(), 0u);
    EXPECT_EQ(array.block.mem, EmptyBlockMarker());
    EXPECT_EQ(allocator.live, 0);
}

TEST(Array, ShrinkToFitReportsTheBytesGivenBack)
{
    CTestAllocator allocator;
    CArray<u64> array(SArrayParams{0, 32, &allocator});
    for (u64 i = 0; i < 3; ++i)
        array.Add(i);
    // The first `Add` reserved 32 elements of 8 bytes, 256 in total. Three elements use 24, so 232
    // bytes are given back.
    EXPECT_EQ(array.ShrinkToFit(), 232u);
    EXPECT_EQ(array.Capacity(), 3u);
    EXPECT_EQ(array.ShrinkToFit(), 0u);
    u64 lent[4] = {1, 2, 3, 4};
    // Lent memory isn't the array's to give back, so the call reports zero.
    array.AttachExternal(lent, 2);
    EXPECT_EQ(array.ShrinkToFit(), 0u);
}

TEST(Array, LentStorageIsNeverFreedGrownOrKept)
{
    CTestAllocator allocator;
    // Both buffers sit outside the inner scope so that they can still be read after the arrays are
    // destroyed.
    int fixed[4] = {};
    int view[3] = {7, 8, 9};
    {
        // The arrays below name no allocator, so the scope supplies the current one for any
        // storage of their own.
        CAllocatorScope scope(&allocator);
        CArray<int> a;
        // `AttachFixed` lends room for four elements but starts with none in use, while
        // `AttachExternal` further down takes its three as already filled.
        a.AttachFixed(fixed, 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_NE(a.Add(i), nullptr);
        // Lent storage cannot grow: the fifth element is refused and the first four stay.
        EXPECT_EQ(a.Add(4), nullptr);
        EXPECT_EQ(Items(a), (std::vector<int>{0, 1, 2, 3}));
        CArray<int> b;
        b.AttachExternal(view, 3);
        EXPECT_EQ(Items(b), (std::vector<int>{7, 8, 9}));
        // The reset fails, yet it still lets go of the lent buffer. What remains is a null pointer
        // and cleared flags, not the empty marker.
        ASSERT_FALSE(b.Reset(10, 0));
        EXPECT_EQ(b.Count(), 0u);
        EXPECT_EQ(b.Capacity(), 0u);
        EXPECT_EQ(b.block.mem, nullptr);
        EXPECT_EQ(b.flags, 0u);
        // Dropped lent storage behaves like the empty marker: the next growth allocates.
        EXPECT_NE(b.Add(1), nullptr);
        EXPECT_EQ(b.Capacity(), 32u);
    }
    // The elements were written into the caller's own buffer, and the viewed one kept its contents
    // when the array dropped it.
    EXPECT_EQ(fixed[3], 3);
    EXPECT_EQ(view[0], 7);
    EXPECT_EQ(allocator.live, 0);
}

TEST(Array, FailedGrowthKeepsTheOldBlock)
{
    CTestAllocator allocator;
    CArray<int> array = Make(allocator, {1, 2, 3}, 4);
    // With a step of 4, the fourth element fills the array, so each operation that follows needs
    // to grow.
    array.Add(4);
    void* old = array.block.mem;
    allocator.failAfter = 0;
    EXPECT_EQ(array.Add(5), nullptr);
    const int v = 6;
    EXPECT_FALSE(array.AppendCopies(&v, 3));
    // The growth must succeed before any element is shifted. An insert that shifted first would
    // leave a damaged array behind when it failed.
    EXPECT_FALSE(array.InsertAt(0, &v, 1));
    EXPECT_EQ(array.block.mem, old);
    EXPECT_EQ(array.Capacity(), 4u);
    EXPECT_EQ(Items(array), (std::vector<int>{1, 2, 3, 4}));
    // Once requests succeed again the same array goes on from its old state: 4 + 4 gives a
    // capacity of 8.
    allocator.failAfter = -1;
    EXPECT_NE(array.Add(5), nullptr);
    EXPECT_EQ(array.Capacity(), 8u);
}

TEST(Array, CapacityOverflowIsRefused)
{
    CTestAllocator allocator;
    CArray<u64> array(SArrayParams{0, 32, &allocator});
    // About 2^62 elements of 8 bytes would need nearly 2^65 bytes, more than a u64 can hold. The
    // request is refused before the allocator is called, as the call count shows.
    EXPECT_FALSE(array.Reserve(~0ull / 4));
    EXPECT_EQ(array.Capacity(), 0u);
    EXPECT_EQ(allocator.Calls(), 0u);
}

TEST(Array, ReserveThatWouldRunPastTheCountLimitIsRefused)
{
    // The count in use plus the request wraps round when the request is near the u64 limit.
    CTestAllocator allocator;
    CArray<int> array = Make(allocator, {1, 2, 3});
    const u64 capacity = array.Capacity();
    const int v = 9;
    // With 3 elements in use, the first three requests wrap the sum to 2, 1 and 0, which would
    // seem to fit the capacity of 32. The last is 2^64 - 30: its sum of 2^64 - 27 doesn't wrap,
    // but the size in bytes would.
    for (const u64 k : {~0ull, ~0ull - 1, ~0ull - 2, ~0ull - capacity + 3})
    {
        EXPECT_FALSE(array.Reserve(k)) << k;
        EXPECT_FALSE(array.AppendCopies(&v, k)) << k;
        EXPECT_FALSE(array.InsertAt(1, &v, k)) << k;
    }
    EXPECT_EQ(array.Capacity(), capacity);
    EXPECT_EQ(Items(array), (std::vector<int>{1, 2, 3}));
}

// Moves every grown block to fresh memory and scribbles over the old one before freeing it, so that a read
// through a pointer into the old storage shows.
class CMovingAllocator : public CTestAllocator
{
public:
    void* Reallocate(void* block, u64 size) override
    {
        // A first allocation and a release to zero go to the base class, which keeps the live
        // count. The path below swaps one live block for another, so that count needs no change.
        if (block == nullptr || size == 0)
            return CTestAllocator::Reallocate(block, size);
        ++reallocations;
        // The new block is taken while the old one is still held, so the two addresses are sure to
        // differ.
        void* moved = std::malloc(size);
        if (moved == nullptr)
            return nullptr;
        // The usable size may exceed what was asked for, so the copy is limited to the smaller of
        // the old and new sizes. The call is valid just for blocks that came from the malloc
        // family.
        const u64 old = malloc_usable_size(block);
        std::memcpy(moved, block, old < size ? old : size);
        std::memset(block, 0xDD, old);
        std::free(block);
        return moved;
    }
};

TEST(Array, ByteArraysFillWithTheirOwnByteAndTakeUnwrittenRuns)
{
    CMovingAllocator allocator;
    CArray<u8> bytes(SArrayParams{0, 4, &allocator});
    const u8 seven = 7;
    ASSERT_TRUE(bytes.AppendCopies(&seven, 3));
    // The first three copies fit the first step of 4. Six more need 9 places, so the storage moves
    // while the argument still points at an element in the old block.
    ASSERT_TRUE(bytes.AppendCopies(&bytes[1], 6)) << "the value lives in the storage that moves";
    EXPECT_EQ(bytes.Count(), 9u);
    for (u64 i = 0; i < bytes.Count(); ++i)
        EXPECT_EQ(bytes[i], 7u) << i;
    // The returned run is already counted, but its contents are the caller's to write. It begins
    // at index 9, so `run[4]` is `bytes[13]`.
    u8* run = bytes.AppendUnwritten(5);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run, bytes.Data() + 9);
    EXPECT_EQ(bytes.Count(), 14u);
    for (u8 i = 0; i < 5; ++i)
        run[i] = i;
    EXPECT_EQ(bytes[13], 4u);

    CTestAllocator failing;
    CArray<u8> refused(SArrayParams{0, 4, &failing});
    failing.failAfter = 0;
    EXPECT_EQ(refused.AppendUnwritten(3), nullptr);
    EXPECT_EQ(refused.Count(), 0u);
}

TEST(Array, AddingOrInsertingOneOfItsOwnElementsCopiesTheRightValue)
{
    CMovingAllocator allocator;
    // Full: the add moves the storage that the value lives in.
    CArray<int> grown = Make(allocator, {1, 2, 3, 4}, 4);
    ASSERT_EQ(grown.Capacity(), 4u);
    ASSERT_NE(grown.Add(grown[1]), nullptr);
    // Five elements are in use and the capacity is 8, so five more move the storage a second time
    // with the argument inside it.
    ASSERT_TRUE(grown.AppendCopies(&grown[2], 5));
    EXPECT_EQ(Items(grown), (std::vector<int>{1, 2, 3, 4, 2, 3, 3, 3, 3, 3}));

    // With room left: the insert shifts the value's element up before copying it.
    CArray<int> shifted = Make(allocator, {1, 2, 3}, 32);
    // Two copies of the value 2 go in front, giving {2, 2, 1, 2, 3}. The next call inserts the 3
    // from index 4 at index 1, although the shift moves that element to index 5.
    ASSERT_TRUE(shifted.InsertAt(0, &shifted[1], 2));
    ASSERT_TRUE(shifted.InsertAt(1, shifted[4]));
    EXPECT_EQ(Items(shifted), (std::vector<int>{2, 3, 2, 1, 2, 3}));

    // Elements that are not trivially copied take the same care.
    struct SValue
    {
        int v = 0;
        explicit SValue(int value = 0) : v(value) {}
        SValue(const SValue& other) : v(other.v) {}
        // Overwriting the value makes a copy taken from an already destroyed element show up as
        // -1.
        ~SValue() { v = -1; }
    };
    CArray<SValue> values(SArrayParams{0, 2, &allocator});
    values.Add(SValue(1));
    values.Add(SValue(2));
    // The step of 2 is used up, so this add grows the array and gives {1, 2, 1}. The insert then
    // finds room for one more and shifts in place, which gives {2, 1, 2, 1}.
    ASSERT_NE(values.Add(values[0]), nullptr);
    ASSERT_TRUE(values.InsertAt(0, &values[1], 1));
    ASSERT_EQ(values.Count(), 4u);
    EXPECT_EQ(values[0].v, 2);
    EXPECT_EQ(values[1].v, 1);
    EXPECT_EQ(values[2].v, 2);
    EXPECT_EQ(values[3].v, 1);
}

TEST(Array, MoveLeavesTheSourceEmptyWithItsAllocator)
{
    CTestAllocator allocator;
    CArray<int> source = Make(allocator, {1, 2});
    CArray<int> target(std::move(source));
    EXPECT_EQ(Items(target), (std::vector<int>{1, 2}));
    // Reading the source after the move is deliberate: it gives up its storage but keeps its
    // allocator, and reports itself as empty.
    EXPECT_EQ(source.GetAllocator(), &allocator);
    EXPECT_EQ(source.Count(), 0u);
    EXPECT_EQ(source.Capacity(), 0u);
    EXPECT_EQ(source.block.size, 0u);
}

TEST(Array, CopyAssignmentCopiesElementsButNotFlags)
{
    CTestAllocator first, second;
    CArray<int> source = Make(first, {4, 5, 6});
    // The flag is set on the source alone, so a zero in the target shows that the assignment
    // leaves it behind.
    source.flags |= kArrayNeedsSort;
    CArray<int> target = Make(second, {1});
    target = source;
    EXPECT_EQ(Items(target), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(target.GetAllocator(), &second);
    EXPECT_EQ(target.flags, 0u);
}

// Elements that allocate: their memory must come from, and return to, the
// allocator of the array that holds them.
TEST(Array, ElementsAreBuiltAndDestroyedUnderTheArrayAllocator)
{
    CTestAllocator outerAllocator;
    {
        CArray<CArray<u32>> outer(SArrayParams{0, 2, &outerAllocator});
        for (u32 i = 0; i < 5; ++i)
        {
            // A null argument builds a default element. The test sets no allocator scope, so the
            // array itself must make its allocator current while it constructs one.
            CArray<u32>* inner = outer.Add(nullptr);
            ASSERT_NE(inner, nullptr);
            EXPECT_EQ(inner->GetAllocator(), &outerAllocator);
            for (u32 j = 0; j <= i; ++j)
                inner->Add(j);
        }
        // The inner arrays hold 1, 2, 3, 4 and 5 values. Removing two from index 1 leaves 1, 4, 5,
        // and the swap removal then puts the last in front: 5, 4.
        outer.RemoveAt(1, 2);
        outer.RemoveSwap(0);
        ASSERT_EQ(outer.Count(), 2u);
        EXPECT_EQ(outer[0].Count(), 5u);
        EXPECT_EQ(outer[1].Count(), 4u);
        CArray<CArray<u32>> copy(outer);
        EXPECT_EQ(copy[0].Count(), 5u);
        EXPECT_EQ(copy[0][4], 4u);
    }
    // The outer array, its copy and their inner arrays are gone, so a zero means that the
    // elements' own memory came back too.
    EXPECT_EQ(outerAllocator.live, 0);
}

TEST(ScratchArray, ResetTakesTheNewStorageBeforeFreeingTheOld)
{
    CTestAllocator first, second;
    CScratchArray<u64> scratch;
    ASSERT_TRUE(scratch.Reset(&first, 8));
    EXPECT_EQ(scratch.capacity, 8u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(scratch.data) % alignof(u64), 0u);
    scratch.Push(42);
    ASSERT_TRUE(scratch.Reset(&second, 4));
    // The old storage must go back to the allocator it came from, although the reset names another
    // one. The pushed 42 isn't carried over.
    EXPECT_EQ(first.alignedFrees, 1u);
    EXPECT_EQ(first.live, 0);
    EXPECT_EQ(scratch.allocator, &second);
    EXPECT_EQ(scratch.count, 0u);
    // A failed reset leaves the old storage in place.
    second.failAfter = 0;
    EXPECT_FALSE(scratch.Reset(&second, 16));
    EXPECT_EQ(scratch.capacity, 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(scratch.Push(i), nullptr);
    // Four pushes fill the capacity kept from before the failed reset. A fifth returns null,
    // because a push doesn't grow the storage.
    EXPECT_EQ(scratch.Push(5), nullptr);
    scratch.Release();
    EXPECT_EQ(second.live, 0);
    EXPECT_EQ(scratch.data, nullptr);
}
} // namespace
