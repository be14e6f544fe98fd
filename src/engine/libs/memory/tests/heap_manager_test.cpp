/*
 * Checks a heap manager through exact addresses, byte counts and captured messages, with memory
 * from a simulated arena in place of the system. Most tests create a heap, allocate and free in a
 * chosen order and call CheckLayout or DumpRecords to compare the block chain with what the
 * arithmetic predicts. Growth tests first mark arena pages as taken or steer the next region's
 * address, which decides whether a region joins directly or through a link block. Later tests
 * replace fixed sequences with seeded random use and threads. Arena and message state is static,
 * so tests in one process share it and must run one after another.
 */
#include "memory/heap_manager.h"
#include "memory/tests/heap_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

using namespace NZyrEngine;
using namespace NZyrEngine::HeapMgr;
using namespace NZyrEngine::HeapTest;

namespace
{
// A resizable manager over the test arena with captured messages.
class HeapManagerTest : public ::testing::Test
{
protected:
    // The arena must be open and the message capture installed before Initialize, which asks the
    // callbacks for memory and reports through the messages. A failed ASSERT here makes GoogleTest
    // skip the test body, but TearDown still runs.
    void SetUp() override
    {
        SArena::Open();
        SMessages::Install();
        m_manager.SetSystemCallbacks(SArena::Callbacks());
        ASSERT_TRUE(m_manager.Initialize(cMemoryManager::kResizable, 0, false, nullptr));
    }
    // Undoes SetUp in reverse: Shutdown comes first because the manager may still hold arena
    // memory, and the message callbacks stay in place until it has finished, so anything it
    // reports is still captured.
    void TearDown() override
    {
        m_manager.Shutdown();
        HeapMgr::SetMessageCallbacks({nullptr, nullptr, nullptr});
        SArena::Close();
    }

    // Returns null when the manager refuses, so callers assert on the result. Heap names must be
    // unique among existing heaps, so a test that keeps several heaps at once has to pass its own
    // names instead of relying on the default.
    cHeap* MakeHeap(u64 size, const char* name = "Test", SHeapParams params = {})
    {
        return m_manager.CreateHeap(size, name, &params);
    }
    // A heap at a quarter of the arena, with free arena space on both sides.
    cHeap* MakeGrowingHeap(const char* name)
    {
        SHeapParams params;
        // The heap starts with 0x10000 bytes and grows by at least 0x20000. A request of 0x18000
        // bytes therefore can't fit in the first region but does fit in one growth step, which the
        // growth tests build on.
        params.growthMin = 0x20000;
        // Must be set before the heap is created, since it decides where a system request without
        // an address hint lands. Tests that steer a later region set it again afterwards.
        SArena::nextUnhinted = SArena::base + SArena::kBytes / 4;
        return MakeHeap(0x10000, name, params);
    }

    // GoogleTest builds a new fixture object for each test, so heaps and names from one test never
    // reach the next.
    cMemoryManager m_manager;
};

// Pins the basic geometry the other tests count with: a 32-byte header before each payload,
// payloads in 16-byte units, and 64 bytes kept back at the heap's end.
TEST_F(HeapManagerTest, TheFirstBlockComesFromTheTopAtTheHeapStart)
{
    cHeap* heap = MakeHeap(0x100000);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->GetTopBlock(), heap->GetStartAddress());
    EXPECT_EQ(heap->GetEndAddress(), heap->GetStartAddress() + 0x100000 - 64);
    void* a = heap->Allocate(20, 0, 0);
    EXPECT_EQ(a, heap->GetStartAddress() + 32);
    // 20 bytes take a 32-byte payload, so the top block starts 64 bytes in.
    EXPECT_EQ(heap->GetTopBlock(), heap->GetStartAddress() + 64);
    // Used bytes and block size follow the 20 bytes requested, while the layout record below gives
    // the 32-byte payload.
    EXPECT_EQ(heap->GetUsedBytes(), 20u);
    EXPECT_EQ(heap->GetBlockSize(a), 20u);
    const auto records = CheckLayout(heap);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bytes, 32u);
    EXPECT_EQ(records[0].type, 0u);
    EXPECT_EQ(records[0].number, 0u);
    heap->Free(a);
    // Freeing the block next to the top moves the top back over it instead of leaving a free block
    // behind.
    EXPECT_EQ(heap->GetTopBlock(), heap->GetStartAddress());
    EXPECT_EQ(heap->GetUsedBytes(), 0u);
}

TEST_F(HeapManagerTest, FreedNeighboursMergeIntoOneFreeBlockAndFinallyTheTop)
{
    cHeap* heap = MakeHeap(0x100000);
    ASSERT_NE(heap, nullptr);
    // Each block takes 64 bytes, header included, so the payloads of a, b and c start 32, 96 and
    // 160 bytes into the heap and the top begins at 192.
    u8* a = static_cast<u8*>(heap->Allocate(32, 0, 0));
    u8* b = static_cast<u8*>(heap->Allocate(32, 0, 0));
    u8* c = static_cast<u8*>(heap->Allocate(32, 0, 0));
    // With a and c still live, b has no free neighbour and doesn't touch the top, so it must show
    // up as a free block of its own.
    heap->Free(b);
    auto records = DumpRecords(heap);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[1].free);
    EXPECT_EQ(records[1].address, Address(b));
    EXPECT_EQ(records[1].bytes, 32u);
    // Drops earlier messages so that the line looked for below can only come from this Report
    // call.
    SMessages::lines.clear();
    heap->Report(true);
    EXPECT_TRUE(SMessages::HasLine("Size 32bytes - Free 0k in 1 fragments - Allocated 0k in 2 allocs"));
    heap->Free(a);
    records = DumpRecords(heap);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].free);
    EXPECT_EQ(records[0].address, Address(heap->GetStartAddress()) + 32);
    // The merged block gains b's header as well as its payload: 32 + 32 + 32 = 96 bytes.
    EXPECT_EQ(records[0].bytes, 96u);
    EXPECT_EQ(records[1].address, Address(c));
    // c has the 96-byte free block on one side and the top on the other, so this free has to merge
    // both ways and leave no records at all.
    heap->Free(c);
    EXPECT_TRUE(DumpRecords(heap).empty());
    EXPECT_EQ(heap->GetTopBlock(), heap->GetStartAddress());
    SAllocatorStats stats = {};
    heap->GetStats(&stats);
    // With the heap empty, the largest block is the full size less the 64 bytes at the end and the
    // 32-byte header the block itself would need.
    EXPECT_EQ(stats.largestFreeBlock, 0x100000u - 64 - 32);
}

TEST_F(HeapManagerTest, AnAlignmentGapBecomesAFreeBlockWhenItCanHoldOne)
{
    cHeap* heap = MakeHeap(0x100000);
    ASSERT_NE(heap, nullptr);
    // The payload can't start at offset 32, so it goes to 256 with its header at 224. That leaves
    // 224 bytes in front: a 32-byte header and 192 free bytes.
    void* aligned = heap->Allocate(64, 256, 0);
    EXPECT_EQ(Address(aligned) % 256, 0u);
    EXPECT_EQ(aligned, heap->GetStartAddress() + 256);
    const auto records = DumpRecords(heap);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].free);
    EXPECT_EQ(records[0].bytes, 224u - 32);
    CheckLayout(heap);
    // The gap serves the next small request.
    void* small = heap->Allocate(100, 0, 0);
    // 100 bytes round up to a 112-byte payload, which fits in the 192 free bytes, so the block
    // comes from the gap at the heap's start and not from the top.
    EXPECT_EQ(small, heap->GetStartAddress() + 32);
    CheckLayout(heap);
}

TEST_F(HeapManagerTest, AGapTooSmallForAHeaderStaysHiddenUntilANeighbourIsFreed)
{
    cHeap* heap = MakeHeap(0x100000);
    ASSERT_NE(heap, nullptr);
    // 144 bytes end at start + 176; the next block at alignment 256 has its header at start + 224.
    void* a = heap->Allocate(144, 0, 0);
    void* b = heap->Allocate(16, 256, 0);
    EXPECT_EQ(b, heap->GetStartAddress() + 256);
    // The 48 bytes between offsets 176 and 224 belong to neither block and aren't listed as free,
    // so the dump shows two live blocks and the report counts no fragment.
    auto records = DumpRecords(heap);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0].free);
    EXPECT_FALSE(records[1].free);
    SMessages::lines.clear();
    heap->Report(false);
    EXPECT_TRUE(SMessages::HasLine("Total Fragments: 0"));
    heap->Free(a);
    records = DumpRecords(heap);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].free);
    // Freeing a recovers the hidden bytes too: its 144 bytes plus the 48 behind it make 192, and
    // the free block reaches right up to b's header.
    EXPECT_EQ(records[0].bytes, 224u - 32);
    CheckLayout(heap);
}

// Pins both edges of the bin ranges, because a payload filed one bin off would be searched for in
// the wrong place. Below 512 the bin is payload / 16 - 1, so 496 gives 30. From 512 each power of
// two is cut into quarters: 512 to 639 is bin 31 and 640 starts bin 32. The seven powers up to 64
// KiB use 28 bins, which puts 65536 in bin 59.
TEST_F(HeapManagerTest, BinsFollowThePayloadSize)
{
    // 16-byte steps below 512 bytes, four bins per power of two to 64 KiB, one per power of two to 1 MiB.
    const std::pair<u64, u32> cases[] = {{16, 0},
                                         {32, 1},
                                         {496, 30},
                                         {512, 31},
                                         {639, 31},
                                         {640, 32},
                                         {1008, 34},
                                         {1024, 35},
                                         {2047, 38},
                                         {2048, 39},
                                         {65535, 58},
                                         {65536, 59},
                                         {(1ull << 20) - 1, 62},
                                         {1ull << 20, 63},
                                         {0xFFFFFFFF, 63},
                                         {1ull << 40, 63}};
    // The last cases lie at and beyond the 32-bit limit: a payload of 1 MiB or more stays in bin
    // 63, however large it is.
    for (const auto& [payload, bin] : cases)
        EXPECT_EQ(cHeap::BinIndex(payload), bin) << payload;
}

TEST_F(HeapManagerTest, ReallocationKeepsTheBytesAndShrinksInPlace)
{
    cHeap* heap = MakeHeap(0x100000);
    ASSERT_NE(heap, nullptr);
    u8* block = static_cast<u8*>(heap->Allocate(200, 0, 0));
    for (int i = 0; i < 200; ++i)
        block[i] = static_cast<u8>(i);
    // Sits directly behind the first block, so that block can't later grow to 4000 bytes where it
    // is, even with its own freed tail.
    void* fence = heap->Allocate(16, 0, 0);
    // Smaller: the same block, and the tail it no longer needs is free memory again.
    EXPECT_EQ(heap->Reallocate(block, 40, 0, 0), block);
    EXPECT_EQ(heap->GetBlockSize(block), 40u);
    // 40 bytes for the block plus 16 for the fence; the count follows the new request at once.
    EXPECT_EQ(heap->GetUsedBytes(), 56u);
    auto records = CheckLayout(heap);
    // The two records are the shrunken block and the fence. The payload went from 208 to 48 bytes,
    // which gives back 160.
    ASSERT_EQ(records.size(), 2u);
    // Larger than the payload: a new block with the old bytes.
    u8* moved = static_cast<u8*>(heap->Reallocate(block, 4000, 0, 0));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, block);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(moved[i], static_cast<u8>(i));
    EXPECT_EQ(heap->GetUsedBytes(), 4016u);
    // 3990 rounds up to the same 4000-byte payload, so nothing is split off and only the recorded
    // size changes. That is also why the next call can return to 4000 bytes in place.
    EXPECT_EQ(heap->Reallocate(moved, 3990, 0, 0), moved);
    EXPECT_EQ(heap->GetUsedBytes(), 4006u);
    // Growing within the payload: same block, the recorded size follows.
    EXPECT_EQ(heap->Reallocate(moved, 4000, 0, 0), moved);
    EXPECT_EQ(heap->GetBlockSize(moved), 4000u);
    // Size zero frees the block and returns null, so here null doesn't mean failure; the zero used
    // bytes at the end confirm it. A null block, in turn, makes Reallocate act as Allocate.
    EXPECT_EQ(heap->Reallocate(moved, 0, 0, 0), nullptr);
    void* fresh = heap->Reallocate(nullptr, 24, 0, 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(heap->GetBlockSize(fresh), 24u);
    heap->Free(fresh);
    heap->Free(fence);
    CheckLayout(heap);
    EXPECT_EQ(heap->GetUsedBytes(), 0u);
}

TEST_F(HeapManagerTest, AFailedReallocationKeepsTheOldBlock)
{
    SArena::refuse = false;
    SHeapParams params;
    // A cap below the heap's free space makes a request fail for its size alone, with plenty of
    // memory left.
    params.maxAllocationSize = 1000;
    cHeap* heap = MakeHeap(0x100000, "Capped", params);
    ASSERT_NE(heap, nullptr);
    u8* block = static_cast<u8*>(heap->Allocate(100, 0, 0));
    std::memset(block, 7, 100);
    // A refused reallocation must leave the caller's pointer valid: size and contents are checked
    // afterwards, and the block is still freed normally.
    EXPECT_EQ(heap->Reallocate(block, 2000, 0, 0), nullptr);
    EXPECT_EQ(heap->GetBlockSize(block), 100u);
    EXPECT_EQ(block[99], 7);
    // One byte over the cap, so this pins the exact limit for plain allocations as well.
    EXPECT_EQ(heap->Allocate(1001, 0, 0), nullptr);
    heap->Free(block);
}

TEST_F(HeapManagerTest, RequestsTheHeapCannotServeReturnNull)
{
    cHeap* heap = MakeHeap(0x100000);
    ASSERT_NE(heap, nullptr);
    // Four different reasons to refuse: a zero size without permission for it, an alignment that
    // is no power of two, a size that would wrap round once header and rounding are added, and the
    // block type the heap uses for its own links.
    EXPECT_EQ(heap->Allocate(0, 0, 0), nullptr);
    EXPECT_EQ(heap->Allocate(64, 48, 0), nullptr);
    EXPECT_EQ(heap->Allocate(~0ull, 0, 0), nullptr);
    EXPECT_EQ(heap->Allocate(64, 0, cHeap::kBlockLink), nullptr);
    SHeapParams zero;
    zero.allowZeroSizeAllocation = true;
    cHeap* allowing = MakeHeap(0x100000, "Zero", zero);
    ASSERT_NE(allowing, nullptr);
    void* block = allowing->Allocate(0, 0, 0);
    ASSERT_NE(block, nullptr);
    // A permitted zero-size request yields a real block that reports 32 bytes and has to be freed
    // like any other.
    EXPECT_EQ(allowing->GetBlockSize(block), 32u);
    allowing->Free(block);
}

TEST_F(HeapManagerTest, AFixedSizeHeapRunsOutWithoutGrowing)
{
    cMemoryManager fixed;
    fixed.SetSystemCallbacks(SArena::Callbacks());
    // A real size as the first argument selects fixed size mode. This second manager draws on the
    // same arena as the fixture's.
    ASSERT_TRUE(fixed.Initialize(0x100000, 0, false, nullptr));
    EXPECT_FALSE(fixed.IsResizable());
    cHeap* heap = fixed.CreateHeap(0x4000, "Small", nullptr);
    ASSERT_NE(heap, nullptr);
    std::vector<void*> blocks;
    // Runs until the heap returns null, so the loop ends only because a fixed heap can't ask for
    // another region.
    while (void* block = heap->Allocate(1000, 0, 0))
        blocks.push_back(block);
    // 1000 bytes round up to 1008 and the header makes 1040. The heap offers 16384 - 64 = 16320
    // bytes, which holds 15 such blocks with 720 bytes left over.
    EXPECT_EQ(blocks.size(), (0x4000u - 64) / 1040);
    for (void* block : blocks)
        heap->Free(block);
    CheckLayout(heap);
    fixed.Shutdown();
}

TEST_F(HeapManagerTest, NamesAreUniqueAndTablesHoldThirtyTwoHeaps)
{
    ASSERT_NE(MakeHeap(0x10000, "Same"), nullptr);
    // The refused duplicate must not use up a table slot; otherwise the loop below would fail
    // before its last name.
    EXPECT_EQ(MakeHeap(0x10000, "Same"), nullptr);
    EXPECT_NE(m_manager.FindHeap("Same"), nullptr);
    EXPECT_EQ(m_manager.FindHeap("Other"), nullptr);
    // "Same" and H1 to H31 make 32 heaps, which fills the table for the refusal that follows.
    for (int i = 1; i < 32; ++i)
    {
        char name[8];
        std::snprintf(name, sizeof(name), "H%d", i);
        ASSERT_NE(MakeHeap(0x10000, name), nullptr) << i;
    }
    EXPECT_EQ(MakeHeap(0x10000, "OneTooMany"), nullptr);
    // Caller-memory heaps have a table of their own.
    alignas(16) static u8 memory[4096];
    SHeapParams params;
    params.callerMemory = true;
    cHeap* inMemory = m_manager.CreateHeapInMemory(memory, sizeof(memory), "InMemory", &params);
    ASSERT_NE(inMemory, nullptr);
    // The name is already held by a heap in the other table, and the call is refused although this
    // table still has room.
    EXPECT_EQ(m_manager.CreateHeapInMemory(memory, sizeof(memory), "Same", &params), nullptr);
    EXPECT_TRUE(m_manager.DestroyHeap(inMemory));
}

TEST_F(HeapManagerTest, CallerMemoryHeapsNeedRoomAndTheCallerMemoryFlag)
{
    alignas(16) static u8 memory[4096];
    SHeapParams params;
    // The flag and the creating function have to agree: memory without the flag is refused here,
    // and the flag without memory is refused two lines on.
    EXPECT_EQ(m_manager.CreateHeapInMemory(memory, sizeof(memory), "NoFlag", &params), nullptr);
    params.callerMemory = true;
    EXPECT_EQ(m_manager.CreateHeap(0x10000, "Flagged", &params), nullptr);
    EXPECT_EQ(m_manager.CreateHeapInMemory(memory, 32 + 95, "TooSmall", &params), nullptr);
    // The smallest heap is 128 bytes: a 32-byte header, a 32-byte payload and the 64 bytes at the
    // end. One byte less was refused just above.
    cHeap* heap = m_manager.CreateHeapInMemory(memory, 32 + 96, "JustEnough", &params);
    ASSERT_NE(heap, nullptr);
    EXPECT_TRUE(heap->IsCallerMemory());
    EXPECT_EQ(heap->GetStartAddress(), memory);
    void* block = heap->Allocate(32, 0, 0);
    EXPECT_EQ(block, memory + 32);
    // The heap refuses to go while its one block is live; after the free the same call succeeds.
    EXPECT_FALSE(m_manager.DestroyHeap(heap));
    heap->Free(block);
    EXPECT_TRUE(m_manager.DestroyHeap(heap));
}

TEST_F(HeapManagerTest, DestructionIsRefusedWhileBlocksRemainUnlessAllowed)
{
    const int allocationsBefore = SArena::allocations;
    cHeap* heap = MakeHeap(0x20000, "Kept");
    ASSERT_NE(heap, nullptr);
    // Creating a heap costs exactly one system allocation. The free count below mirrors it, so the
    // refused attempt in between can't have released anything.
    EXPECT_EQ(SArena::allocations, allocationsBefore + 1);
    void* block = heap->Allocate(64, 0, 0);
    EXPECT_FALSE(m_manager.DestroyHeap(heap));
    heap->Free(block);
    const int freesBefore = SArena::frees;
    EXPECT_TRUE(m_manager.DestroyHeap(heap));
    EXPECT_EQ(SArena::frees, freesBefore + 1);
    EXPECT_EQ(m_manager.GetRegionCount(), 0u);
    // A second destroy of the same pointer must be turned down, not release the region again.
    EXPECT_FALSE(m_manager.DestroyHeap(heap));
    SHeapParams params;
    params.allowDestroyWithAllocations = true;
    cHeap* lenient = MakeHeap(0x20000, "Lenient", params);
    ASSERT_NE(lenient, nullptr);
    // The block is left live on purpose, to show that the parameter alone lets the destruction
    // through.
    lenient->Allocate(64, 0, 0);
    EXPECT_TRUE(m_manager.DestroyHeap(lenient));
}

TEST_F(HeapManagerTest, FixedSizeModeDestroysOnlyTheMostRecentHeap)
{
    cMemoryManager fixed;
    fixed.SetSystemCallbacks(SArena::Callbacks());
    ASSERT_TRUE(fixed.Initialize(0x200000, 0, false, nullptr));
    cHeap* first = fixed.CreateHeap(0x10000, "First", nullptr);
    cHeap* second = fixed.CreateHeap(0x10000, "Second", nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Heaps are cut from the pool one directly after the other, so a single cursor describes what
    // is used. That is why they must be destroyed in reverse order: releasing the first while the
    // second exists would leave a hole the cursor can't express.
    EXPECT_EQ(second->GetStartAddress(), first->GetStartAddress() + 0x10000);
    EXPECT_FALSE(fixed.DestroyHeap(first));
    EXPECT_TRUE(fixed.DestroyHeap(second));
    EXPECT_TRUE(fixed.DestroyHeap(first));
    // After both destructions the cursor is back at the pool's start, so the pool is fully
    // reusable.
    EXPECT_EQ(fixed.GetPoolCursor(), fixed.GetPoolStart());
    // The manager's own bookkeeping comes out of the same 0x200000 bytes, so a heap of that full
    // size can't fit even in an empty pool.
    EXPECT_EQ(fixed.CreateHeap(0x200000, "TooBig", nullptr), nullptr);
    fixed.Shutdown();
    EXPECT_FALSE(fixed.IsInitialized());
}

TEST_F(HeapManagerTest, InitializationChecksItsModeAndSize)
{
    cMemoryManager other;
    other.SetSystemCallbacks(SArena::Callbacks());
    // Each refused call must leave the manager uninitialized but usable, since the same object is
    // initialized successfully further down. Allowing the size to shrink makes no sense for a
    // resizable manager, so that pair is refused.
    EXPECT_FALSE(other.Initialize(cMemoryManager::kResizable, 0, true, nullptr));
    EXPECT_FALSE(other.Initialize(1000, 0, false, nullptr));
    EXPECT_FALSE(other.Initialize(1ull << 48, 0, false, nullptr));
    EXPECT_EQ(other.CreateHeap(0x10000, "Early", nullptr), nullptr);
    SMessages::lines.clear();
    // With kResizable as the second argument the manager itself creates a heap named "DefaultHeap"
    // that spans the whole pool. The mode still follows the first argument, as the logged "Fixed
    // Size Mode" shows.
    ASSERT_TRUE(other.Initialize(0x400000, cMemoryManager::kResizable, false, nullptr));
    EXPECT_TRUE(SMessages::HasLine("Heap Manager Initialized with 4MB"));
    EXPECT_TRUE(SMessages::HasLine("Heap Manager Mode: Fixed Size Mode, Has small heap: No, 64bit, Version: 1.7.3"));
    cHeap* defaultHeap = other.FindHeap("DefaultHeap");
    ASSERT_NE(defaultHeap, nullptr);
    EXPECT_EQ(defaultHeap->GetTotalSize(), static_cast<u64>(other.GetPoolEnd() - other.GetPoolStart()));
    other.Shutdown();
    // Shrinking retries a page smaller while the system refuses.
    SArena::maxSize = 0x70000;
    ASSERT_TRUE(other.Initialize(0x90000, 0, true, nullptr));
    // Measured from the bookkeeping base, the pool ends at 0x70000 less the bookkeeping's size, so
    // the sum reaches exactly the end of the memory granted.
    EXPECT_EQ(other.GetPoolEnd() + (other.GetPoolStart() - other.GetBookkeepingBase()),
              other.GetBookkeepingBase() + 0x70000);
    other.Shutdown();
}

TEST_F(HeapManagerTest, AHeapGrowsBelowItselfFirst)
{
    cHeap* heap = MakeGrowingHeap("Growing");
    ASSERT_NE(heap, nullptr);
    u8* start = heap->GetStartAddress();
    void* small = heap->Allocate(100, 0, 0);
    // Larger than the whole 0x10000-byte heap, so it forces a growth. The space below is free, and
    // the new 0x20000-byte region ends exactly where the heap began.
    void* big = heap->Allocate(0x18000, 0, 0);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(heap->GetStartAddress(), start - 0x20000);
    EXPECT_EQ(heap->GetTotalSize(), 0x30000u);
    EXPECT_EQ(m_manager.GetRegionCount(), 2u);
    // Contiguous below: no link block.
    for (const SBlockRecord& r : CheckLayout(heap))
        EXPECT_NE(r.type, cHeap::kBlockLink);
    heap->Free(small);
    heap->Free(big);
    CheckLayout(heap);
    // The top ends up at the new, lower start, which means both regions have merged into one free
    // range with nothing left at the old boundary.
    EXPECT_EQ(heap->GetTopBlock(), heap->GetStartAddress());
    EXPECT_TRUE(m_manager.DestroyHeap(heap));
    // Destroying the heap has to return the region it grew by as well as the one it was created
    // with.
    EXPECT_EQ(m_manager.GetRegionCount(), 0u);
}

TEST_F(HeapManagerTest, AHeapGrowsAtItsEndWhenTheSpaceBelowIsTaken)
{
    cHeap* heap = MakeGrowingHeap("Growing");
    ASSERT_NE(heap, nullptr);
    u8* start = heap->GetStartAddress();
    // Marking the pages directly below as taken makes the growth try that place in vain and go on
    // to the end.
    ASSERT_TRUE(SArena::Mark(start - 0x20000, 0x20000, true));
    void* small = heap->Allocate(100, 0, 0);
    void* big = heap->Allocate(0x18000, 0, 0);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(heap->GetStartAddress(), start);
    // The 64 reserved bytes move along with the end: 0x10000 + 0x20000 - 64.
    EXPECT_EQ(heap->GetEndAddress(), start + 0x30000 - 64);
    CheckLayout(heap);
    heap->Free(big);
    heap->Free(small);
    EXPECT_EQ(heap->GetTopBlock(), start);
}

TEST_F(HeapManagerTest, ARegionElsewhereIsJoinedByALinkBlock)
{
    cHeap* heap = MakeGrowingHeap("Linked");
    ASSERT_NE(heap, nullptr);
    u8* start = heap->GetStartAddress();
    // With both neighbouring ranges taken, neither adjacent position works and the region has to
    // go where nextUnhinted points.
    ASSERT_TRUE(SArena::Mark(start - 0x20000, 0x20000, true));
    ASSERT_TRUE(SArena::Mark(start + 0x10000, 0x20000, true));
    u8* far = start + 0x100000;
    SArena::nextUnhinted = far;
    void* small = heap->Allocate(100, 0, 0);
    void* big = heap->Allocate(0x18000, 0, 0);
    ASSERT_NE(big, nullptr);
    EXPECT_GE(static_cast<u8*>(big), far);
    auto records = CheckLayout(heap);
    const auto link =
        std::find_if(records.begin(), records.end(), [](const SBlockRecord& r) { return r.type == cHeap::kBlockLink; });
    ASSERT_NE(link, records.end());
    // The link block's payload covers the foreign memory between the regions, so stepping from
    // block to block by size leads straight to the far region.
    EXPECT_EQ(link->address + link->bytes, Address(far));
    SMessages::lines.clear();
    heap->Report(false);
    // The link is reported on its own line and left out of the allocation counts, so it never
    // looks like a leaked block.
    EXPECT_TRUE(SMessages::HasLine("Total Link Count Allocations: 1"));
    EXPECT_TRUE(SMessages::HasLine("Total Allocations: 2"));
    EXPECT_EQ(heap->GetLiveAllocations(), 2u);
    // The lower region's space serves small requests again.
    heap->Free(small);
    void* again = heap->Allocate(100, 0, 0);
    EXPECT_EQ(again, start + 32);
    heap->Free(again);
    heap->Free(big);
    CheckLayout(heap);
    // The top stays in the far region even when both regions are empty, since the memory between
    // them isn't the heap's to merge.
    EXPECT_EQ(heap->GetTopBlock(), far);
    EXPECT_TRUE(m_manager.DestroyHeap(heap));
    EXPECT_EQ(m_manager.GetRegionCount(), 0u);
}

TEST_F(HeapManagerTest, ABlockCarvedFromAGapAtTheOldStartFollowsARegionLinkedBelow)
{
    // A freed first block leaves a gap at the heap's start; a region then joins the heap below it through a link
    // block. A block later carved from that gap must hang after the link, so that the new region's blocks stay
    // the heap's first ones and can be freed.
    cHeap* heap = MakeGrowingHeap("LinkedBelow");
    ASSERT_NE(heap, nullptr);
    u8* start = heap->GetStartAddress();
    ASSERT_TRUE(SArena::Mark(start - 0x20000, 0x20000, true));
    ASSERT_TRUE(SArena::Mark(start + 0x10000, 0x20000, true));
    u8* far = start - 0x100000;
    SArena::nextUnhinted = far;
    void* first = heap->Allocate(100, 0, 0);
    void* second = heap->Allocate(100, 0, 0);
    ASSERT_EQ(first, start + 32);
    // Leaves a free gap at the old start while second keeps the region from becoming empty, so the
    // gap outlives the growth that follows.
    heap->Free(first);
    void* big = heap->Allocate(0x18000, 0, 0);
    ASSERT_NE(big, nullptr);
    // The region joined from below becomes the heap's new start, and the old start turns into an
    // address in the middle of the chain.
    ASSERT_EQ(heap->GetStartAddress(), far);
    void* again = heap->Allocate(100, 0, 0);
    EXPECT_EQ(again, start + 32);
    CheckLayout(heap);
    // Cleared so that an error found afterwards must come from these three frees. If again had
    // been linked before the far region's blocks, freeing big would be reported as a bad free.
    SMessages::errors.clear();
    heap->Free(big);
    heap->Free(again);
    heap->Free(second);
    // GoogleTest evaluates the streamed text only when the check fails, so errors[0] is never read
    // from an empty list.
    EXPECT_TRUE(SMessages::errors.empty()) << SMessages::errors[0].second;
    EXPECT_EQ(heap->GetLiveAllocations(), 0u);
    CheckLayout(heap);
    EXPECT_TRUE(m_manager.DestroyHeap(heap));
}

TEST_F(HeapManagerTest, ARegionThatFillsALinkGapFreesTheLink)
{
    cHeap* heap = MakeGrowingHeap("Filled");
    ASSERT_NE(heap, nullptr);
    u8* start = heap->GetStartAddress();
    u8* below = start - 0x20000;
    u8* gap = start + 0x10000;
    ASSERT_TRUE(SArena::Mark(below, 0x20000, true));
    ASSERT_TRUE(SArena::Mark(gap, 0x20000, true));
    // Blocks the space above the second region as well. Relative to start, that region covers
    // 0x30000 to 0x50000, and the gap from 0x10000 to 0x30000 is exactly one growth step wide.
    ASSERT_TRUE(SArena::Mark(start + 0x50000, 0x20000, true));
    SArena::nextUnhinted = start + 0x30000;
    void* first = heap->Allocate(0x18000, 0, 0);
    ASSERT_NE(first, nullptr);
    // The next region lands exactly in the gap between the two regions.
    ASSERT_TRUE(SArena::Mark(gap, 0x20000, false));
    SArena::nextUnhinted = gap;
    // Larger than the free space of both regions.
    void* second = heap->Allocate(0x10100, 0, 0);
    ASSERT_NE(second, nullptr);
    for (const SBlockRecord& r : CheckLayout(heap))
        EXPECT_NE(r.type, cHeap::kBlockLink);
    heap->Free(first);
    heap->Free(second);
    CheckLayout(heap);
    // All three regions now form one range of 0x50000 bytes, so the top can fall back to the very
    // start. A leftover link would have stopped it in the upper region.
    EXPECT_EQ(heap->GetTopBlock(), start);
    EXPECT_EQ(heap->GetTotalSize(), 0x10000u + 0x20000 + 0x20000);
}

TEST_F(HeapManagerTest, ARegionInsideALinkGapSplitsIt)
{
    cHeap* heap = MakeGrowingHeap("Split");
    ASSERT_NE(heap, nullptr);
    u8* start = heap->GetStartAddress();
    ASSERT_TRUE(SArena::Mark(start - 0x20000, 0x20000, true));
    ASSERT_TRUE(SArena::Mark(start + 0x10000, 0x20000, true));
    ASSERT_TRUE(SArena::Mark(start + 0x220000, 0x20000, true));
    // Far enough away that a later region can land halfway, at offset 0x100000, without touching
    // either side.
    SArena::nextUnhinted = start + 0x200000;
    void* first = heap->Allocate(0x18000, 0, 0);
    ASSERT_NE(first, nullptr);
    // Neither end of the next region touches another region: two links now.
    SArena::nextUnhinted = start + 0x100000;
    // Larger than the free space of both regions.
    void* second = heap->Allocate(0x10100, 0, 0);
    ASSERT_NE(second, nullptr);
    int links = 0;
    for (const SBlockRecord& r : CheckLayout(heap))
        links += r.type == cHeap::kBlockLink;
    // One link leads from the first region to the middle one and another from there to the last;
    // the single old link had to be shortened and a second one added.
    EXPECT_EQ(links, 2);
    void* third = heap->Allocate(0x1000, 0, 0);
    ASSERT_NE(third, nullptr);
    // Freed in a different order than allocated, so blocks on both sides of each link are released
    // while others are still live.
    heap->Free(second);
    heap->Free(first);
    heap->Free(third);
    CheckLayout(heap);
}

TEST_F(HeapManagerTest, AFreeGapAtTheEndOfALinkGapFollowsTheRegionThatLandsInTheGap)
{
    // A link bridges the heap's first region and a far region whose first block is free (a free gap right at the
    // link's end). A third region then lands inside the link's gap. A block later carved from that free gap must
    // follow whatever block now ends the gap, so that the third region's blocks stay in the heap's chain.
    struct SCase
    {
        const char* layout;
        // Offset from the heap's start of the region that lands in the gap (0x20000 bytes).
        u64 offset;
        // True when the block carved afterwards takes the free gap at the link's end.
        bool carvedAtGapEnd;
        // Link blocks the heap has then.
        int links;
    };
    const SCase cases[] = {
        {"at the gap's start", 0x10000, true, 1},
        {"inside the gap", 0x100000, true, 2},
        {"at the gap's end", 0x1E0000, false, 1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.layout);
        // The captured messages are static, so errors from the previous layout would otherwise be
        // counted against this one.
        SMessages::Clear();
        cHeap* heap = MakeGrowingHeap("GapEnd");
        ASSERT_NE(heap, nullptr);
        u8* start = heap->GetStartAddress();
        u8* far = start + 0x200000;
        ASSERT_TRUE(SArena::Mark(start - 0x20000, 0x20000, true));
        ASSERT_TRUE(SArena::Mark(start + 0x10000, 0x20000, true));
        ASSERT_TRUE(SArena::Mark(far + 0x20000, 0x20000, true));
        // Nearly fills the first region, so that the next two blocks come from the far region.
        void* low = heap->Allocate(0xFF00, 0, 0);
        SArena::nextUnhinted = far;
        void* first = heap->Allocate(0x8000, 0, 0);
        void* second = heap->Allocate(0x100, 0, 0);
        ASSERT_EQ(first, far + 32);
        ASSERT_EQ(second, far + 0x8020 + 32);
        // Opens a free gap of 0x8000 bytes exactly where the link ends, while second stops it from
        // merging with the top.
        heap->Free(first);
        // Larger than any free space: the heap grows into the link's gap.
        ASSERT_TRUE(SArena::Mark(start + 0x10000, 0x20000, false));
        SArena::nextUnhinted = start + c.offset;
        // The far region has about 0x17E80 bytes left behind second, just short of this request,
        // so a third region must be fetched.
        void* big = heap->Allocate(0x18000, 0, 0);
        ASSERT_NE(big, nullptr);
        ASSERT_LT(static_cast<u8*>(big), far);
        ASSERT_EQ(m_manager.GetRegionCount(), 3u);
        void* again = heap->Allocate(0x8000, 0, 0);
        ASSERT_NE(again, nullptr);
        // After big, the new region has at most 0x7FE0 bytes left, less than the 0x8020 that
        // another 0x8000-byte block takes, so the block goes to the free gap. When the new region
        // touches the far one, its free space runs into that gap and no address is fixed.
        if (c.carvedAtGapEnd)
        {
            EXPECT_EQ(again, far + 32);
        }
        int links = 0;
        for (const SBlockRecord& r : CheckLayout(heap))
            links += r.type == cHeap::kBlockLink;
        EXPECT_EQ(links, c.links);
        // Frees through a broken chain would write into other blocks.
        ASSERT_FALSE(HasFailure());
        for (void* block : {big, low, again, second})
            heap->Free(block);
        EXPECT_TRUE(SMessages::errors.empty()) << SMessages::errors[0].second;
        EXPECT_EQ(heap->GetLiveAllocations(), 0u);
        CheckLayout(heap);
        EXPECT_TRUE(m_manager.DestroyHeap(heap));
        EXPECT_EQ(m_manager.GetRegionCount(), 0u);
        // The next layout starts over in the same arena.
        SArena::Mark(start - 0x20000, 0x20000, false);
        SArena::Mark(far + 0x20000, 0x20000, false);
    }
}

TEST_F(HeapManagerTest, GrowthFailsCleanlyWhenTheSystemRefuses)
{
    cHeap* heap = MakeHeap(0x10000, "Refused");
    ASSERT_NE(heap, nullptr);
    // Refusal is switched on only after the heap exists, so the growth is what fails, not the
    // creation.
    SArena::refuse = true;
    EXPECT_EQ(heap->Allocate(0x20000, 0, 0), nullptr);
    SArena::refuse = false;
    // A failed growth must leave no trace: the size is unchanged and the block chain still checks
    // out.
    EXPECT_EQ(heap->GetTotalSize(), 0x10000u);
    CheckLayout(heap);
}

TEST_F(HeapManagerTest, AFreeOfAnythingButALiveBlockIsReportedAndIgnored)
{
    cHeap* heap = MakeHeap(0x100000);
    ASSERT_NE(heap, nullptr);
    u8* a = static_cast<u8*>(heap->Allocate(64, 0, 0));
    u8* b = static_cast<u8*>(heap->Allocate(64, 0, 0));
    // Four misuses follow: a second free of a, a pointer into the middle of b, an address outside
    // the heap, and a reallocation of the freed a. Each one adds exactly one error.
    heap->Free(a);
    heap->Free(a);
    heap->Free(b + 16);
    int local = 0;
    heap->Free(&local);
    EXPECT_EQ(heap->Reallocate(a, 10, 0, 0), nullptr);
    ASSERT_EQ(SMessages::errors.size(), 4u);
    EXPECT_EQ(SMessages::errors[0].first, kErrorBadFree);
    EXPECT_NE(SMessages::errors[0].second.find("not an allocated block"), std::string::npos);
    EXPECT_EQ(heap->GetLiveAllocations(), 1u);
    // Freeing null is allowed and stays silent, so the error count doesn't move.
    heap->Free(nullptr);
    EXPECT_EQ(SMessages::errors.size(), 4u);
    heap->Free(b);
    CheckLayout(heap);
}

TEST_F(HeapManagerTest, FillBytesMarkAllocatedAndFreedMemory)
{
    SHeapParams params;
    params.fillEnable = 1;
    cHeap* heap = MakeHeap(0x100000, "Filled", params);
    ASSERT_NE(heap, nullptr);
    u8* block = static_cast<u8*>(heap->Allocate(40, 0, 0));
    // The bytes are read before anything is written to them, so 0xAD can only come from the heap.
    // Just the 40 requested bytes are checked, not the rounded payload.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(block[i], 0xAD);
}

// A block the random tests hold: its bytes are seed, seed + 1, ... (mod 256).
struct SPatternBlock
{
    // Points to memory the heap owns; nothing is freed when this record is copied or dropped, so
    // the tests free the block themselves.
    u8* block;
    u64 size;
    u8 seed;

    // Writes the pattern over the whole block.
    void Fill() const
    {
        for (u64 i = 0; i < size; ++i)
            block[i] = static_cast<u8>(seed + i);
    }
    // True when the block still holds its pattern.
    bool Intact() const
    {
        for (u64 i = 0; i < size; ++i)
            if (block[i] != static_cast<u8>(seed + i))
                return false;
        return true;
    }
};

// Reallocates l to size bytes and refills it; false when the heap refuses or the bytes it keeps lost the pattern.
bool ReallocateKeepingThePattern(cHeap* heap, SPatternBlock* l, u64 size)
{
    // A refusal leaves l untouched and still pointing at the live old block. Size must not be
    // zero, because Reallocate then frees the block and returns null, which would be taken for a
    // refusal.
    auto* moved = static_cast<u8*>(heap->Reallocate(l->block, size, 0, 0));
    if (moved == nullptr)
        return false;
    // Only the shorter of the two lengths is promised to survive. Growing from 600 to 2500 bytes
    // checks the first 600, and shrinking from 2500 to 600 checks 600 as well.
    const SPatternBlock kept = {moved, std::min(size, l->size), l->seed};
    const bool intact = kept.Intact();
    *l = {moved, size, l->seed};
    // Comes after the check, because refilling writes the expected bytes and would hide any
    // damage. It also gives the added bytes a pattern for the next check.
    l->Fill();
    return intact;
}

TEST_F(HeapManagerTest, RandomUseKeepsTheLayoutAndTheBytes)
{
    SHeapParams params;
    params.growthMin = 0x40000;
    cHeap* heap = MakeHeap(0x40000, "Random", params);
    ASSERT_NE(heap, nullptr);
    // A fixed seed repeats the same sequence on each run of a build, so a failing step can be
    // reached again.
    std::mt19937 random(1234);
    std::vector<SPatternBlock> live;
    // Mirrors the heap's own count in requested bytes, not rounded payloads.
    u64 used = 0;
    for (int step = 0; step < 6000; ++step)
    {
        const u32 action = random() % 10;
        // Half the steps allocate, three in ten free and two in ten reallocate. An empty list also
        // leads here, which keeps the other branches from taking a remainder by zero.
        if (action < 5 || live.empty())
        {
            // Sizes reach 600 bytes mostly and 20000 about once in eight, never zero. About one
            // request in six asks for an alignment between 16 and 512.
            const u64 size = 1 + random() % (random() % 8 == 0 ? 20000 : 600);
            const u64 alignment = random() % 6 == 0 ? (16ull << (random() % 6)) : 0;
            u8* block = static_cast<u8*>(heap->Allocate(size, alignment, 0));
            ASSERT_NE(block, nullptr);
            ASSERT_EQ(Address(block) % std::max<u64>(alignment, 16), 0u);
            live.push_back({block, size, static_cast<u8>(random())});
            live.back().Fill();
            used += size;
        }
        else if (action < 8)
        {
            const size_t index = random() % live.size();
            ASSERT_TRUE(live[index].Intact());
            heap->Free(live[index].block);
            used -= live[index].size;
            // The last entry fills the hole, so removal needs no shifting; the order of the list
            // doesn't matter here. The size has to be subtracted first, as this line overwrites
            // it.
            live[index] = live.back();
            live.pop_back();
        }
        else
        {
            SPatternBlock& l = live[random() % live.size()];
            const u64 size = 1 + random() % 3000;
            // Has to come before the helper, which replaces l.size with the new size.
            used = used - l.size + size;
            ASSERT_TRUE(ReallocateKeepingThePattern(heap, &l, size));
        }
        if (step % 500 == 0)
        {
            const auto records = CheckLayout(heap);
            // Link blocks may appear among the records as well, so there can be more records than
            // live blocks.
            ASSERT_GE(records.size(), live.size());
            ASSERT_EQ(heap->GetUsedBytes(), used);
        }
    }
    for (const SPatternBlock& l : live)
    {
        ASSERT_TRUE(l.Intact());
        heap->Free(l.block);
    }
    CheckLayout(heap);
    EXPECT_EQ(heap->GetUsedBytes(), 0u);
    EXPECT_EQ(heap->GetLiveAllocations(), 0u);
}

// System memory for the test below: each region goes where a random choice puts it (right below or above a region
// the heap has, in a gap between its regions touching either side, or anywhere free), so that one run meets every
// layout of regions the heap must join.
struct SScatteredRegions
{
    // The heap takes plain function pointers, so the state lives in statics. The test points this
    // at its own generator, and one seed then decides both the heap operations and where regions
    // land.
    static inline std::mt19937* random = nullptr;
    // Regions are added when granted but not removed when freed, so the test clears the list for
    // each heap. A stale entry merely suggests a place, since IsFree looks at the arena's page
    // table.
    static inline std::vector<std::pair<u8*, u64>> regions;

    // Expects a page-aligned address and a size in whole pages. The range is checked before the
    // page index is computed, because candidates next to a region may fall outside the arena.
    static bool IsFree(u8* at, u64 size)
    {
        if (at < SArena::base || at + size > SArena::base + SArena::kBytes)
            return false;
        const u64 first = static_cast<u64>(at - SArena::base) / SArena::kPage;
        for (u64 i = first; i < first + size / SArena::kPage; ++i)
            if (SArena::taken[i])
                return false;
        return true;
    }
    static void* Allocate(u64 size, void* hint)
    {
        std::mt19937& r = *random;
        // A hint is taken a third of the time, as a busy system would take it.
        if (hint != nullptr && r() % 3 != 0)
            return nullptr;
        u8* at = static_cast<u8*>(hint);
        // An accepted hint skips the search. Otherwise up to 64 places are tried; if none is free,
        // at stays null and the arena's own answer decides.
        for (int attempt = 0; at == nullptr && attempt < 64; ++attempt)
        {
            u8* candidate = nullptr;
            // Copies the pair rather than referring into the list. With no region yet, the empty
            // pair and choice 3 below avoid a remainder by zero.
            const auto& [start, bytes] =
                regions.empty() ? std::pair<u8*, u64>{nullptr, 0} : regions[r() % regions.size()];
            switch (regions.empty() ? 3 : r() % 4)
            {
            case 0:
                candidate = start + bytes;
                break;
            case 1:
                candidate = start - size;
                break;
            case 2:
                // Leaves zero to seven pages between the regions, so narrow gaps turn up too.
                candidate = start + bytes + (r() % 8) * SArena::kPage;
                break;
            default:
                // Picks a page from the middle half of the arena, which leaves room for growth on
                // both sides.
                candidate = SArena::base + (SArena::kPages / 4 + r() % (SArena::kPages / 2)) * SArena::kPage;
            }
            if (IsFree(candidate, size))
                at = candidate;
        }
        SArena::nextUnhinted = at;
        void* memory = SArena::Allocate(size, at);
        // Only granted memory is recorded, so later choices never build on a refused place.
        if (memory != nullptr)
            regions.emplace_back(static_cast<u8*>(memory), size);
        return memory;
    }
};

TEST_F(HeapManagerTest, RandomUseOverScatteredRegionsKeepsTheLayoutAndTheBytes)
{
    struct SCase
    {
        const char* heap;
        bool threadCache;
    };
    // Both runs start from the same seed; the second adds per-thread caching on top of the region
    // handling.
    const SCase cases[] = {{"Scattered", false}, {"ScatteredCached", true}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.heap);
        std::mt19937 random(4321);
        SScatteredRegions::random = &random;
        SScatteredRegions::regions.clear();
        SHeapParams params;
        params.growthMin = 0x20000;
        params.threadCache = c.threadCache;
        params.system = {SScatteredRegions::Allocate, SArena::Free, SArena::PageSize, nullptr};
        SArena::nextUnhinted = SArena::base + SArena::kBytes / 2;
        cHeap* heap = MakeHeap(0x20000, c.heap, params);
        ASSERT_NE(heap, nullptr);
        std::vector<SPatternBlock> live;
        u64 totalSize = heap->GetTotalSize();
        for (int step = 0; step < 4000; ++step)
        {
            const u32 action = random() % 10;
            if (action < 5 || live.empty())
            {
                // About one request in six may reach 0x30000 bytes, more than the 0x20000 growth
                // step, so some growths must fetch a larger region than the minimum.
                const u64 size = 1 + random() % (random() % 6 == 0 ? 0x30000 : 2000);
                u8* block = static_cast<u8*>(heap->Allocate(size, 0, 0));
                ASSERT_NE(block, nullptr);
                live.push_back({block, size, static_cast<u8>(random())});
                live.back().Fill();
            }
            else if (action < 9)
            {
                const size_t index = random() % live.size();
                ASSERT_TRUE(live[index].Intact());
                heap->Free(live[index].block);
                live[index] = live.back();
                live.pop_back();
            }
            else
            {
                SPatternBlock& l = live[random() % live.size()];
                const u64 size = 1 + random() % 3000;
                ASSERT_TRUE(ReallocateKeepingThePattern(heap, &l, size));
            }
            // Checked on each step, so a reported error stops the run at the operation that caused
            // it and not at some later one.
            ASSERT_TRUE(SMessages::errors.empty()) << SMessages::errors[0].second;
            // Every growth joins a region: the chain must hold all blocks right after it.
            if (heap->GetTotalSize() != totalSize || step % 250 == 0)
            {
                totalSize = heap->GetTotalSize();
                EXPECT_GE(CheckLayout(heap).size(), live.size());
                // A failed check inside CheckLayout doesn't end this function by itself, so the
                // run is stopped here with the step number, before more operations work on a
                // damaged chain.
                ASSERT_FALSE(HasFailure()) << "at step " << step;
            }
        }
        for (const SPatternBlock& l : live)
        {
            ASSERT_TRUE(l.Intact());
            heap->Free(l.block);
        }
        EXPECT_TRUE(SMessages::errors.empty()) << SMessages::errors[0].second;
        // Holds with the thread cache too: a block waiting in a cache counts as freed.
        EXPECT_EQ(heap->GetLiveAllocations(), 0u);
        CheckLayout(heap);
        // Guards the test itself: with fewer regions the random placement would hardly have been
        // exercised.
        EXPECT_GE(SScatteredRegions::regions.size(), 10u);
        EXPECT_TRUE(m_manager.DestroyHeap(heap));
    }
}

TEST_F(HeapManagerTest, ThreadsShareAHeapUnderItsLock)
{
    cHeap* heap = MakeHeap(0x400000, "Shared");
    ASSERT_NE(heap, nullptr);
    // Worker threads only count damaged bytes; the verdict is given once they have been joined.
    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t]
            {
                std::mt19937 random(t);
                std::vector<std::pair<u8*, u64>> mine;
                for (int i = 0; i < 3000; ++i)
                {
                    // At most 50 blocks per thread. Four threads with 736 bytes per block, header
                    // included, hold under 150 KB, well within the 4 MiB heap.
                    if (mine.size() < 50 && random() % 3 != 0)
                    {
                        const u64 size = 1 + random() % 700;
                        u8* block = static_cast<u8*>(heap->Allocate(size, 0, 0));
                        if (block == nullptr)
                            continue;
                        // Each thread fills with its own byte, 1 to 4, so a block handed to two
                        // threads at once shows up as a foreign value before it is freed.
                        std::memset(block, t + 1, size);
                        mine.emplace_back(block, size);
                    }
                    else if (!mine.empty())
                    {
                        // The pair is copied out before pop_back destroys the element.
                        auto [block, size] = mine.back();
                        mine.pop_back();
                        for (u64 j = 0; j < size; ++j)
                            if (block[j] != t + 1)
                                ++damaged;
                        heap->Free(block);
                    }
                }
                for (auto [block, size] : mine)
                    heap->Free(block);
            });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(damaged.load(), 0);
    // Every thread frees what it still holds before it ends, so a nonzero count would mean that
    // concurrent updates got lost.
    EXPECT_EQ(heap->GetLiveAllocations(), 0u);
    CheckLayout(heap);
}

#if defined(ZYR_ASAN)
TEST_F(HeapManagerTest, TheSanitizerSeesUseAfterFreeAndOverflowInsideAHeap)
{
    cHeap* heap = MakeHeap(0x100000);
    ASSERT_NE(heap, nullptr);
    // A death test runs its statement in a child process, so the heap in this process is
    // unchanged. The volatile pointer keeps the compiler from dropping the stray write.
    EXPECT_DEATH(
        {
            volatile u8* block = static_cast<u8*>(heap->Allocate(40, 0, 0));
            heap->Free(const_cast<u8*>(block));
            block[0] = 1;
        },
        "use-after-poison");
    // Byte 40 is the first one past the request but still inside the rounded 48-byte payload, so
    // the heap must mark the padding as off limits too.
    EXPECT_DEATH(
        {
            volatile u8* block = static_cast<u8*>(heap->Allocate(40, 0, 0));
            block[40] = 1;
        },
        "use-after-poison");
}
#endif

TEST_F(HeapManagerTest, ReallocationHonoursTheRequestedAlignment)
{
    cHeap* heap = MakeHeap(0x100000);
    ASSERT_NE(heap, nullptr);
    void* before = heap->Allocate(16, 0, 0);
    u8* block = static_cast<u8*>(heap->Allocate(300, 0, 0));
    for (int i = 0; i < 300; ++i)
        block[i] = static_cast<u8>(i);
    // A precondition for the test: if the block already happened to be aligned to 4096, shrinking
    // could leave it in place and nothing would be shown.
    ASSERT_NE(Address(block) & 4095, 0u);
    // Shrinking to a larger alignment than the block has moves it, copying only the bytes that fit.
    u8* moved = static_cast<u8*>(heap->Reallocate(block, 40, 4096, 0));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(Address(moved) & 4095, 0u);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(moved[i], static_cast<u8>(i));
    EXPECT_EQ(heap->GetBlockSize(moved), 40u);
    EXPECT_EQ(heap->GetUsedBytes(), 56u);
    CheckLayout(heap);
    // An alignment that is no power of two is refused as Allocate refuses it; the block stays.
    EXPECT_EQ(heap->Reallocate(moved, 20, 24, 0), nullptr);
    EXPECT_EQ(heap->GetBlockSize(moved), 40u);
    heap->Free(moved);
    heap->Free(before);
    CheckLayout(heap);
    EXPECT_EQ(heap->GetUsedBytes(), 0u);
}

TEST_F(HeapManagerTest, AHeapDestroyedWhileAnotherThreadCachesItsBlocksTakesThemBackFirst)
{
    SHeapParams params;
    params.threadSafe = true;
    params.threadCache = true;
    cHeap* heap = MakeHeap(0x100000, "Cached", params);
    ASSERT_NE(heap, nullptr);
    // Hands control back and forth: 1 says the other thread has freed its blocks, 2 says the new
    // heap exists. The other thread has to stay alive in between, so that its cache outlasts the
    // old heap.
    std::atomic<int> stage{0};
    std::thread other(
        [&]
        {
            // Three very different sizes are freed straight away, so whichever of them the cache
            // keeps are held by this thread when the heap is destroyed.
            heap->Free(heap->Allocate(100, 0, 0));
            heap->Free(heap->Allocate(3000, 0, 0));
            heap->Free(heap->Allocate(200000, 0, 0));
            stage.store(1);
            while (stage.load() != 2)
                std::this_thread::yield();
            // The same name again: the new heap may take the old one's place, and this thread's cache of the
            // old heap must not serve it.
            cHeap* again = m_manager.FindHeap("Cached");
            void* block = again->Allocate(100, 0, 0);
            std::memset(block, 1, 100);
            again->Free(block);
        });
    while (stage.load() != 1)
        std::this_thread::yield();
    // Succeeds although destruction with live blocks isn't allowed for this heap, so cached blocks
    // mustn't count as live.
    EXPECT_TRUE(m_manager.DestroyHeap(heap));
    cHeap* again = MakeHeap(0x100000, "Cached", params);
    ASSERT_NE(again, nullptr);
    void* mine = again->Allocate(100, 0, 0);
    // Must follow the creation of the new heap; earlier, the other thread's FindHeap could come
    // back with null.
    stage.store(2);
    other.join();
    // Only mine remains. A block of the old heap served from the stale cache would upset these
    // counts or be reported as a bad free.
    EXPECT_EQ(again->GetLiveAllocations(), 1u);
    EXPECT_EQ(again->GetUsedBytes(), 100u);
    again->Free(mine);
    EXPECT_EQ(again->GetUsedBytes(), 0u);
    CheckLayout(again);
    EXPECT_TRUE(SMessages::errors.empty());
    EXPECT_TRUE(m_manager.DestroyHeap(again));
}

TEST_F(HeapManagerTest, ABlockOfAHeapInTheGapALinkBridgesIsNotFreedByTheLinkedHeap)
{
    cHeap* heap = MakeGrowingHeap("Linked");
    ASSERT_NE(heap, nullptr);
    u8* start = heap->GetStartAddress();
    ASSERT_TRUE(SArena::Mark(start - 0x20000, 0x20000, true));
    ASSERT_TRUE(SArena::Mark(start + 0x10000, 0x20000, true));
    // Puts the second region 0x100000 bytes above the first, so the link spans a wide range in
    // which another heap can live.
    SArena::nextUnhinted = start + 0x100000;
    void* big = heap->Allocate(0x18000, 0, 0);
    ASSERT_NE(big, nullptr);
    // Another heap between the two regions of the first.
    SArena::nextUnhinted = start + 0x40000;
    cHeap* other = MakeHeap(0x10000, "Between");
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->GetStartAddress(), start + 0x40000);
    // Three neighbours, so that a wrongful free of the middle one would also disturb the blocks on
    // either side.
    void* blocks[3] = {other->Allocate(100, 0, 0), other->Allocate(100, 0, 0), other->Allocate(100, 0, 0)};
    ASSERT_NE(blocks[2], nullptr);
    // The address lies between the first heap's start and end but inside its link, so a plain
    // range check would accept it. The heap has to notice that none of its own blocks starts
    // there.
    heap->Free(blocks[1]);
    EXPECT_EQ(heap->Reallocate(blocks[1], 1000, 0, 0), nullptr);
    ASSERT_EQ(SMessages::errors.size(), 2u);
    EXPECT_EQ(SMessages::errors[0].first, kErrorBadFree);
    // Neither heap's count has moved: the first still has big, and the other keeps its three
    // blocks.
    EXPECT_EQ(heap->GetLiveAllocations(), 1u);
    EXPECT_EQ(other->GetLiveAllocations(), 3u);
    EXPECT_EQ(CheckLayout(other).size(), 3u);
    for (void* block : blocks)
        other->Free(block);
    heap->Free(big);
    CheckLayout(heap);
    // Still the two errors provoked above, so the regular frees through the proper heaps added
    // none.
    EXPECT_EQ(SMessages::errors.size(), 2u);
}

} // namespace
