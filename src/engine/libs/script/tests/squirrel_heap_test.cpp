#include "memory/fast_allocator.h"
#include "script/squirrel_heap.h"
#include "squirrel/squirrel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Opens a VM, fills and drops tables and arrays, and closes it: blocks of every class come and go.
void ChurnVm()
{
    HSQUIRRELVM vm = sq_open(1024);
    ASSERT_NE(vm, nullptr);
    for (int i = 0; i < 50; ++i)
    {
        sq_newtable(vm);
        for (int k = 0; k < 8; ++k)
        {
            sq_pushinteger(vm, k);
            sq_newarray(vm, k * 20);
            ASSERT_EQ(sq_newslot(vm, -3, SQFalse), SQ_OK);
        }
        sq_poptop(vm);
    }
    sq_close(vm);
}

// Allows one step of another thread at a time.
class CTurns
{
public:
    void Give(int turn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_turn = turn;
        m_changed.notify_all();
    }
    void Await(int turn)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_turn == turn; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_turn = 0;
};

class SquirrelHeapTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts)); }
    void TearDown() override { ShutdownSquirrelFastHeap(); }
};

TEST_F(SquirrelHeapTest, EverySizeGetsABlockOfItsOwnClassWhileFreedBlocksOfEveryClassWait)
{
    CFastAllocator* heap = GetSquirrelFastHeap();
    // Frees leave a block of each class (and a large one) waiting for reuse.
    const SQUnsignedInteger sizes[] = {1, 31, 32, 33, 64, 65, 200, 1024, 1025, 2048, 2049, 5000};
    std::vector<void*> blocks;
    for (const SQUnsignedInteger size : sizes)
        blocks.push_back(sq_vm_malloc(size));
    for (void* block : blocks)
        sq_vm_free(block, 0);
    const u64 backingBefore = heap->GetBackingBlockCount();
    EXPECT_EQ(backingBefore, 0u) << "large blocks go back to the backing allocator at once";
    // Largest first, so that a block handed out to a smaller class than its own would show.
    for (int i = static_cast<int>(sizeof(sizes) / sizeof(sizes[0])) - 1; i >= 0; --i)
    {
        const SQUnsignedInteger size = sizes[i];
        void* block = sq_vm_malloc(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(heap->ClassShiftOfBlock(block), heap->ClassShiftOfSize(size)) << size;
        EXPECT_GE(heap->GetBlockSize(block), size) << size;
        sq_vm_free(block, size);
    }
}

TEST_F(SquirrelHeapTest, FreedBlocksAThreadKeepsTakeAtMostSixteenKilobytesOfEachClass)
{
    CFastAllocator* heap = GetSquirrelFastHeap();
    const SQUnsignedInteger sizes[] = {32, 500, 2048};
    for (const SQUnsignedInteger size : sizes)
    {
        const u64 usedBefore = heap->GetUsedBytes();
        std::vector<void*> blocks;
        for (int i = 0; i < 64; ++i)
            blocks.push_back(sq_vm_malloc(size));
        for (void* block : blocks)
            sq_vm_free(block, size);
        EXPECT_LE(heap->GetUsedBytes() - usedBefore, 16384u) << size;
    }
}

TEST_F(SquirrelHeapTest, ABlockFreedTwiceIsHandedOutOnce)
{
    CFastAllocator* heap = GetSquirrelFastHeap();
    // A class the thread keeps many blocks of, and one it keeps few of.
    const SQUnsignedInteger sizes[] = {32, 2048};
    for (const SQUnsignedInteger size : sizes)
    {
        const u64 usedBefore = heap->GetUsedBytes();
        void* block = sq_vm_malloc(size);
        ASSERT_NE(block, nullptr);
        sq_vm_free(block, size);
        sq_vm_free(block, size); // the second free must be ignored
        void* first = sq_vm_malloc(size);
        void* second = sq_vm_malloc(size);
        EXPECT_NE(first, second) << size;
        sq_vm_free(first, size);
        sq_vm_free(second, size);
        EXPECT_LE(heap->GetUsedBytes() - usedBefore, 16384u) << size;
    }
}

TEST_F(SquirrelHeapTest, AThreadGivesItsFreedBlocksBackWhenItEnds)
{
    CFastAllocator* heap = GetSquirrelFastHeap();
    const u64 usedBefore = heap->GetUsedBytes();
    std::thread worker([] { ChurnVm(); });
    worker.join();
    EXPECT_EQ(heap->GetUsedBytes(), usedBefore);
}

TEST_F(SquirrelHeapTest, BlocksFreedUnderAnEarlierHeapAreNeverHandedOutByTheNextOne)
{
    CTurns turns;
    void* fromNewHeap = nullptr;
    u64 usedBeforeAllocation = 0;
    u64 usedAfterAllocation = 0;
    std::thread worker(
        [&]
        {
            // Blocks of every class freed here wait on this thread for reuse ...
            ChurnVm();
            turns.Give(1);
            turns.Await(2);
            // ... but the heap they came from is gone: a request must be served by the new heap.
            usedBeforeAllocation = GetSquirrelFastHeap()->GetUsedBytes();
            fromNewHeap = sq_vm_malloc(100);
            usedAfterAllocation = GetSquirrelFastHeap()->GetUsedBytes();
            sq_vm_free(fromNewHeap, 100);
        });
    turns.Await(1);
    ShutdownSquirrelFastHeap();
    ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
    const u64 usedAtStart = GetSquirrelFastHeap()->GetUsedBytes();
    turns.Give(2);
    worker.join();
    ASSERT_NE(fromNewHeap, nullptr);
    EXPECT_EQ(usedAfterAllocation - usedBeforeAllocation, 128u);
    EXPECT_EQ(GetSquirrelFastHeap()->GetUsedBytes(), usedAtStart);
}
} // namespace
} // namespace NZyrEngine
