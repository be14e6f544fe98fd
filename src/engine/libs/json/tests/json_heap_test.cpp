// The JSON heap: installing and releasing it, and never letting values of
// one heap reach the other.
#include "memory/fast_allocator.h"
#include "memory/testing/test_allocator.h"
#include "json/json.h"
#include "json/tests/json_test_support.h"

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// One count for each bin: the installs below pass 5 and 10 as bounds, and 10 - 5 + 1 = 6 is the
// bin count the first test expects. Change the bounds and this array together.
constexpr u64 kBlockCounts[6] = {512, 256, 64, 32, 16, 16};

// The heap is reached through static CJson calls, so it is shared by all databases and outlasts a
// test body unless it is released. Each test therefore starts and must end in heap mode 0.
class JsonHeapTest : public CJsonTest
{
protected:
    // Databases declared in a test body are destroyed before this runs, so no value should still
    // hold the heap here. Tests that released the heap themselves also pass, because a release
    // with nothing installed returns kOk.
    void TearDown() override
    {
        // A failed test must not leave its heap to the next one.
        ErrCode code = CJson::ReleaseHeap();
        // The code is released before the base fixture goes down, since its record lives in the
        // error database which that fixture provides.
        EXPECT_EQ(code, kOk);
        ReleaseError(&code);
        CJsonTest::TearDown();
    }
    // A member rather than a local of the test body, so that it outlives the release in TearDown,
    // when the heap still gives its memory back.
    CTestAllocator m_parent;
};

TEST_F(JsonHeapTest, ValuesAndCachesComeFromTheInstalledHeap)
{
    ASSERT_EQ(CJson::GetHeapMode(), 0u);
    ASSERT_EQ(CJson::InstallHeap(1, 5, 10, kBlockCounts, &m_parent, 0), kOk);
    EXPECT_EQ(CJson::GetHeapMode(), 1u);
    CFastAllocator* heap = CJson::GetHeap();
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap->GetName(), "Json Fast Heap");
    EXPECT_EQ(heap->GetParent(), &m_parent);
    EXPECT_FALSE(heap->IsLocking());
    EXPECT_EQ(heap->GetBinCount(), 6u);
    // Installing leaves one live parent allocation, which goes away only with the successful
    // ReleaseHeap below.
    EXPECT_EQ(m_parent.live, 1);
    {
        // The inner scope destroys db before the byte counts are compared with zero and the heap
        // is released for good.
        CJson db;
        Load(db, R"({"a":{"b":[1,2,3]},"s":"text"})");
        const u64 afterLoad = heap->GetUsedBytes();
        EXPECT_GT(afterLoad, 0u);
        ASSERT_EQ(db.BuildCache(), kOk);
        // The cache may land in the bins or in a block from the parent, so the sum of both
        // counters has to grow, whichever was used.
        EXPECT_GT(heap->GetUsedBytes() + heap->GetBackingBlockCount(), afterLoad);
        EXPECT_EQ(db.GetInt("a|b[2]", 0), 3);

        // The heap stays while anything allocated from it is alive.
        const ErrCode code = CJson::ReleaseHeap();
        EXPECT_TRUE(IsError(code, kCodeError, "still alive"));
        Release(code);
        EXPECT_EQ(CJson::GetHeap(), heap);
        EXPECT_EQ(CJson::GetHeapMode(), 1u);
        // Back to exactly the figure after loading: the cache returns all it took, and the
        // document keeps its own share.
        db.DropCache();
        EXPECT_EQ(heap->GetUsedBytes(), afterLoad);
    }
    EXPECT_EQ(heap->GetUsedBytes(), 0u);
    EXPECT_EQ(heap->GetBackingBlockCount(), 0u);
    ASSERT_EQ(CJson::ReleaseHeap(), kOk);
    EXPECT_EQ(CJson::GetHeapMode(), 0u);
    EXPECT_EQ(CJson::GetHeap(), nullptr);
    EXPECT_EQ(m_parent.live, 0);

    // Back on the C runtime heap, databases work as before.
    CJson db;
    Load(db, R"({"a":1})");
    EXPECT_EQ(db.GetInt("a", 0), 1);
}

TEST_F(JsonHeapTest, LargeValuesGoToTheParentAndHoldTheHeapToo)
{
    ASSERT_EQ(CJson::InstallHeap(1, 5, 10, kBlockCounts, &m_parent, 1), kOk);
    EXPECT_TRUE(CJson::GetHeap()->IsLocking());
    {
        CJson db;
        // 5000 characters do not fit a bin, so the heap forwards the request to the parent. Such
        // blocks are counted apart from the bins, and the refusal below has a message of its own
        // for them.
        ASSERT_EQ(db.SetString("long", std::string(5000, 'x').c_str()), kOk);
        EXPECT_GT(CJson::GetHeap()->GetBackingBlockCount(), 0u);
        const ErrCode code = CJson::ReleaseHeap();
        EXPECT_TRUE(IsError(code, kCodeError, "large blocks"));
        Release(code);
    }
    EXPECT_EQ(CJson::ReleaseHeap(), kOk);
    EXPECT_EQ(m_parent.live, 0);
}

TEST_F(JsonHeapTest, InstallWaitsUntilNoRuntimeHeapValueIsAlive)
{
    CJson db;
    Load(db, R"({"a":[1,2]})");
    // Switching heaps now would later free the values of db to a heap they did not come from. The
    // refusal comes before the parent is asked for anything, hence zero allocations.
    ErrCode code = CJson::InstallHeap(1, 5, 10, kBlockCounts, &m_parent, 0);
    EXPECT_TRUE(IsError(code, kCodeError, "C runtime heap are still alive"));
    Release(code);
    EXPECT_EQ(CJson::GetHeapMode(), 0u);
    EXPECT_EQ(m_parent.allocations, 0u);
    EXPECT_EQ(db.GetInt("a[1]", 0), 2);

    // The empty path removes the whole document. The db object itself may live on, because only
    // its values block the install.
    ASSERT_EQ(db.Remove(""), kOk);
    ASSERT_EQ(CJson::InstallHeap(1, 5, 10, kBlockCounts, &m_parent, 0), kOk);
    Load(db, R"({"a":[3]})");
    EXPECT_EQ(db.GetInt("a[0]", 0), 3);
    ASSERT_EQ(db.Remove(""), kOk);
}

TEST_F(JsonHeapTest, UnusableSetUpsAreRefused)
{
    ErrCode code = CJson::InstallHeap(2, 5, 10, kBlockCounts, &m_parent, 0);
    EXPECT_TRUE(IsError(code, kCodeError, "unknown heap mode"));
    Release(code);
    // The bounds are swapped here, then the parent is missing, then the parent refuses memory.
    // Each failure must leave mode 0 and no live parent block.
    code = CJson::InstallHeap(1, 10, 5, kBlockCounts, &m_parent, 0);
    EXPECT_TRUE(IsError(code, kCodeError, "could not be set up"));
    Release(code);
    code = CJson::InstallHeap(1, 5, 10, kBlockCounts, nullptr, 0);
    EXPECT_TRUE(IsError(code, kCodeError, "could not be set up"));
    Release(code);
    m_parent.failAllocate = true;
    code = CJson::InstallHeap(1, 5, 10, kBlockCounts, &m_parent, 0);
    EXPECT_TRUE(IsError(code, kCodeError, "could not be set up"));
    Release(code);
    m_parent.failAllocate = false;
    EXPECT_EQ(CJson::GetHeapMode(), 0u);
    EXPECT_EQ(CJson::GetHeap(), nullptr);
    EXPECT_EQ(m_parent.live, 0);

    // Mode 0 needs no bounds, counts or parent, and asking for it while no heap is installed
    // succeeds.
    EXPECT_EQ(CJson::InstallHeap(0, 0, 0, nullptr, nullptr, 0), kOk);
    ASSERT_EQ(CJson::InstallHeap(1, 5, 10, kBlockCounts, &m_parent, 0), kOk);
    // Once a heap is installed even mode 0 is refused, so the way back is ReleaseHeap and not
    // another install.
    for (u32 mode : {0u, 1u})
    {
        code = CJson::InstallHeap(mode, 5, 10, kBlockCounts, &m_parent, 0);
        EXPECT_TRUE(IsError(code, kCodeError, "installed already"));
        Release(code);
    }
    EXPECT_EQ(CJson::GetHeapMode(), 1u);
    EXPECT_EQ(CJson::ReleaseHeap(), kOk);
    EXPECT_EQ(CJson::ReleaseHeap(), kOk);
}

TEST_F(JsonHeapTest, OutOfMemoryKeepsTheOldValue)
{
    ASSERT_EQ(CJson::InstallHeap(1, 5, 10, kBlockCounts, &m_parent, 0), kOk);
    CFastAllocator* heap = CJson::GetHeap();
    CJson db;
    Load(db, R"({"a":"old","n":1})");
    // Take every small block and let the parent refuse the rest.
    m_parent.failAllocate = true;
    std::vector<void*> taken;
    // The parent must refuse before this loop starts, or Allocate would go on with parent blocks
    // after the bins ran out and the loop would not end there.
    for (void* block = heap->Allocate(24); block != nullptr; block = heap->Allocate(24))
        taken.push_back(block);
    // All three writes run while the list is built, before the first pass of the loop. They cover
    // replacing a string, replacing an integer and adding a member.
    for (ErrCode code : {db.SetString("a", "new"), db.SetInt("n", 2), db.SetInt("fresh", 3)})
    {
        EXPECT_TRUE(IsError(code, kDataError));
        Release(code);
    }
    EXPECT_EQ(Text(db), R"({"a":"old","n":1})");
    for (void* block : taken)
        heap->Free(block);
    m_parent.failAllocate = false;
    EXPECT_EQ(db.SetString("a", "new"), kOk);
    EXPECT_STREQ(db.GetString("a", ""), "new");
    ASSERT_EQ(db.Remove(""), kOk);
}
} // namespace
