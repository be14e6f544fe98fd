/*
 * Tests the path of a draw from queued job to sorted order: depth keys are computed, jobs are
 * distributed into lists per viewport, and each list is sorted through an index order rather than
 * by moving items. Key expectations come mostly from a separate double-precision formula, so the
 * engine's arithmetic is not tested against itself. The set tests share a fixture with four
 * viewports, and must distribute before they sort or read. The remaining tests cover reuse of
 * pooled job records and the fixed list id tables.
 */
#include "containers/testing/test_support.h"
#include "gs/draw_lists.h"
#include "os/task_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace NZyrEngine
{
namespace
{
const CVector3 kOrigin{0.0f, 0.0f, 0.0f};
const CVector3 kAlongZ{0.0f, 0.0f, 1.0f};

// The key by the rule, computed independently in double precision.
u32 ReferenceKey(i32 priority, f64 along, f64 radius, f64 farPlane)
{
    // Widened to 64 bits first, because adding 128 to the largest i32 would overflow. Priorities
    // outside -128..127 saturate, so -200 gives level 0 and 200 gives 255.
    const u32 level = static_cast<u32>(std::clamp<i64>(static_cast<i64>(priority) + 128, 0, 255));
    // Maps -farPlane..farPlane onto 0..1, with the camera plane at 0.5. For along 25, radius 5 and
    // far plane 100 this is 30 / 200 + 0.5 = 0.65.
    const f64 depth = std::clamp((along + radius) / (2.0 * farPlane) + 0.5, 0.0, 1.0);
    return level << 24 | static_cast<u32>(depth * 16777215.0);
}

TEST(DrawDepthKeyTest, PriorityAndDepthTable)
{
    struct SCase
    {
        i32 priority;
        f32 z;
        f32 radius;
        u32 key;
    };
    // The camera sits at the origin looking along z, so z is the depth itself. The extreme i32
    // priorities must give the same keys as 200 and -200, since both ends clamp.
    const SCase cases[] = {
        {0, 0.0f, 0.0f, ReferenceKey(0, 0, 0, 100)},
        {0, 500.0f, 0.0f, 128u << 24 | 0xFFFFFFu},
        {-200, 0.0f, 0.0f, ReferenceKey(-200, 0, 0, 100)},
        {200, 0.0f, 0.0f, 255u << 24 | (ReferenceKey(0, 0, 0, 100) & 0xFFFFFF)},
        {0, -500.0f, 0.0f, 128u << 24},
        {5, 25.0f, 5.0f, ReferenceKey(5, 25, 5, 100)},
        {std::numeric_limits<i32>::max(), 0.0f, 0.0f, 255u << 24 | (ReferenceKey(0, 0, 0, 100) & 0xFFFFFF)},
        {std::numeric_limits<i32>::min(), 0.0f, 0.0f, ReferenceKey(-200, 0, 0, 100)},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ComputeDrawDepthKey(c.priority, {{0.0f, 0.0f, c.z}, c.radius}, kOrigin, kAlongZ, 100.0f), c.key)
            << c.priority << " " << c.z;
    // Half of 16777215 is 8388607.5, and the cast truncates it to 0x7FFFFF rather than rounding
    // up.
    EXPECT_EQ(ComputeDrawDepthKey(0, {{0.0f, 0.0f, 0.0f}, 0.0f}, kOrigin, kAlongZ, 100.0f) & 0xFFFFFF, 0x7FFFFFu);
}

TEST(DrawDepthKeyTest, NaNDepthGivesDepthBitsZero)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // The expected value is written out because ReferenceKey cannot supply it: std::clamp passes
    // NaN through, and casting that to an integer is undefined.
    EXPECT_EQ(ComputeDrawDepthKey(0, {{nan, 0.0f, 0.0f}, 1.0f}, kOrigin, kAlongZ, 100.0f), 128u << 24);
    // Far plane 0 with the centre on the camera plane: 0 / 0.
    EXPECT_EQ(ComputeDrawDepthKey(0, {{0.0f, 0.0f, 0.0f}, 0.0f}, kOrigin, kAlongZ, 0.0f), 128u << 24);
}

TEST(DrawListTest, SortIsDescendingStableAndSkipsShortLists)
{
    CGDrawList list;
    const u32 one = 7;
    ASSERT_TRUE(AppendToDrawList(&list, nullptr, &one));
    SortDrawList(&list);
    EXPECT_EQ(list.keys[0], 7u) << "a single entry is not sorted and its key not complemented";
    EXPECT_EQ(list.currentOrder, &list.orderA);

    ClearDrawList(&list);
    const u32 keys[] = {5, 9, 5, 0xFFFFFFFFu, 1, 9};
    int items[6];
    for (u32 i = 0; i < 6; ++i)
        ASSERT_TRUE(AppendToDrawList(&list, &items[i], &keys[i]));
    SortDrawList(&list);
    // Positions in queue order, largest key first. Equal keys keep their queue order: the two 9s
    // come out as 1, 5 and the two 5s as 0, 2.
    const u32 expected[] = {3, 1, 5, 0, 2, 4};
    ASSERT_EQ(list.currentOrder->Count(), 6u);
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ((*list.currentOrder)[i], expected[i]) << i;
    EXPECT_EQ(list.items[(*list.currentOrder)[0]], &items[3]);
}

class DrawListSetTest : public CErrorDbTest
{
protected:
    // Two cameras looking at each other along z from -50 and +50.
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_TRUE(m_set.Create(4));
        // Position, view direction and far plane. A point at z = -25 is 25 ahead of camera 0 and
        // 75 ahead of camera 1, so the same item gets a different key in each viewport.
        m_cameras[0] = {{0.0f, 0.0f, -50.0f}, {0.0f, 0.0f, 1.0f}, 100.0f};
        m_cameras[1] = {{0.0f, 0.0f, 50.0f}, {0.0f, 0.0f, -1.0f}, 100.0f};
        m_cameras[2] = m_cameras[0];
        m_cameras[3] = m_cameras[0];
    }

    CGDrawListSet m_set;
    SGDrawCamera m_cameras[4];
};

TEST_F(DrawListSetTest, TableHasThirtyFiveListsPerViewportAndTenShared)
{
    // 35 lists for each of 4 viewports plus 10 shared ones make 150. Ids 35 to 44 resolve to the
    // same list whatever the viewport, while an id or viewport out of range yields null.
    EXPECT_EQ(m_set.GetListCount(), 150u);
    EXPECT_EQ(m_set.Get(35, 0), m_set.Get(35, 3));
    EXPECT_NE(m_set.Get(8, 0), m_set.Get(8, 1));
    EXPECT_EQ(m_set.Get(8, 4), nullptr);
    EXPECT_EQ(m_set.Get(45, 0), nullptr);
}

TEST_F(DrawListSetTest, DistributionKeysPerViewportAndDropsOrSharesByMask)
{
    CGDrawJob job;
    int near0 = 0, shared = 0, dropped = 0, opaque = 0;
    const u32 bounds = AddDrawBounds(&job, {{0.0f, 0.0f, -25.0f}, 0.0f});
    // The fields are item, list id, viewport mask, priority and sort value. For a depth-sorted
    // list the sort value is an index into the job's bounds; for lists 6 and 40 below it becomes
    // the key unchanged.
    ASSERT_TRUE(AddDrawItem(&job, {&near0, kDrawListTransparents, 0x3, 0, bounds}));
    ASSERT_TRUE(AddDrawItem(&job, {&shared, 40, 0xF, 0, 77}));
    ASSERT_TRUE(AddDrawItem(&job, {&dropped, 6, 0x0, 0, 1}));
    ASSERT_TRUE(AddDrawItem(&job, {&opaque, 6, 0x2, 0, 1234}));
    ASSERT_TRUE(AddDrawItem(&job, {&opaque, kDrawListTransparents, 0x1, 0, kDrawKeyNoBounds}));
    CGDrawJob* jobs[] = {&job};
    ASSERT_TRUE(m_set.Distribute(jobs, 1, 2, m_cameras));

    ASSERT_EQ(m_set.GetCount(kDrawListTransparents, 0), 2u);
    ASSERT_EQ(m_set.GetCount(kDrawListTransparents, 1), 1u);
    EXPECT_EQ(m_set.Get(kDrawListTransparents, 0)->keys[0], ReferenceKey(0, 25, 0, 100));
    EXPECT_EQ(m_set.Get(kDrawListTransparents, 1)->keys[0], ReferenceKey(0, 75, 0, 100));
    EXPECT_EQ(m_set.Get(kDrawListTransparents, 0)->keys[1], kDrawKeyNoBounds);
    // The mask names several viewports, yet a shared list receives the item once.
    EXPECT_EQ(m_set.GetCount(40, 0), 1u);
    EXPECT_EQ(m_set.Get(40, 0)->keys[0], 77u);
    EXPECT_EQ(m_set.GetCount(6, 0), 0u);
    ASSERT_EQ(m_set.GetCount(6, 1), 1u);
    EXPECT_EQ(m_set.Get(6, 1)->keys[0], 1234u);
    // Viewports past the active count get nothing.
    EXPECT_EQ(m_set.GetCount(kDrawListTransparents, 2), 0u);
}

TEST_F(DrawListSetTest, BoundsIndexPastTheRecordCountsAsNone)
{
    CGDrawJob job;
    int item = 0;
    // The job has no bounds records, so index 5 must fall back to the no-bounds key instead of
    // reading past the end.
    ASSERT_TRUE(AddDrawItem(&job, {&item, 12, 0x1, 0, 5}));
    CGDrawJob* jobs[] = {&job};
    ASSERT_TRUE(m_set.Distribute(jobs, 1, 1, m_cameras));
    EXPECT_EQ(m_set.Get(12, 0)->keys[0], kDrawKeyNoBounds);
}

// Fills the six sorted lists of four viewports with random items and returns the orders after sorting.
std::vector<std::vector<u32>> SortedOrders(CGDrawListSet* set, const SGDrawCamera* cameras, CTaskScheduler* scheduler,
                                           std::atomic<u64>* counter)
{
    set->Clear();
    CGDrawJob job;
    // The fixed seed gives both calls identical input, without which their orders could not be
    // compared.
    std::mt19937 random(17);
    std::uniform_real_distribution<f32> coordinate(-80.0f, 80.0f);
    for (u32 i = 0; i < 3000; ++i)
    {
        const u32 bounds = AddDrawBounds(&job, {{coordinate(random), coordinate(random), coordinate(random)}, 1.0f});
        const u16 id = static_cast<u16>(kSortedDrawLists[i % kSortedDrawListCount]);
        // The item pointers are only non-null tags and must not be dereferenced. Cycling through
        // the six sorted ids puts 500 items in each list of each viewport.
        AddDrawItem(&job, {reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1)), id, 0xF,
                           static_cast<i32>(random() % 3) - 1, bounds});
    }
    CGDrawJob* jobs[] = {&job};
    set->Distribute(jobs, 1, 4, cameras);
    set->Sort(4, scheduler, counter);
    std::vector<std::vector<u32>> orders;
    for (u32 v = 0; v < 4; ++v)
        for (u32 id : kSortedDrawLists)
        {
            const CGDrawList* list = set->Get(id, v);
            // Copied out, because the next call clears the set. Reading straight after Sort also
            // relies on scheduled sorting being finished when it returns.
            orders.emplace_back(list->currentOrder->begin(), list->currentOrder->end());
        }
    return orders;
}

TEST_F(DrawListSetTest, InlineAndTaskKernelSortsAgree)
{
    const std::vector<std::vector<u32>> inlineOrders = SortedOrders(&m_set, m_cameras, nullptr, nullptr);
    CTaskScheduler scheduler;
    ASSERT_EQ(scheduler.Init(64, 64, 64, 4, 2, true), kOk);
    std::atomic<u64>* counter = scheduler.AllocSyncCounter();
    ASSERT_NE(counter, nullptr);
    const std::vector<std::vector<u32>> taskOrders = SortedOrders(&m_set, m_cameras, &scheduler, counter);
    // The counter goes back to the scheduler that allocated it, so this must come before Shutdown.
    scheduler.FreeSyncCounter(counter);
    scheduler.Shutdown();
    EXPECT_EQ(inlineOrders, taskOrders);
    // And the inline order is by descending complemented-back key.
    const CGDrawList* list = m_set.Get(kDrawListTransparents, 1);
    // Sorting leaves the keys complemented, so ~ restores them: a key of 5 is stored as
    // 0xFFFFFFFA. Neighbours may be equal, hence GE.
    for (u64 i = 1; i < list->currentOrder->Count(); ++i)
        EXPECT_GE(~list->keys[(*list->currentOrder)[i - 1]], ~list->keys[(*list->currentOrder)[i]]);
}

TEST(DrawJobPoolTest, RecordsGrowPastThePoolAtStableAddresses)
{
    CGDrawJobPool pool;
    ASSERT_TRUE(pool.Create(kDrawJobPoolSize));
    std::vector<CGDrawJob*> taken;
    for (u32 i = 0; i < 40; ++i)
    {
        // The raw pointers are kept across later calls, so growth may not move a record already
        // handed out.
        CGDrawJob* job = pool.Acquire();
        ASSERT_NE(job, nullptr) << i;
        ASSERT_TRUE(AddDrawItem(job, {nullptr, 0, 1, 0, i}));
        taken.push_back(job);
    }
    EXPECT_EQ(pool.GetUsedCount(), 40u);
    // Every record is distinct and still holds what was written, after the table grew.
    for (u32 i = 0; i < 40; ++i)
    {
        EXPECT_EQ(pool.GetRecords()[i], taken[i]);
        EXPECT_EQ(taken[i]->entries[0].sortValue, i);
    }
    pool.ResetAll();
    EXPECT_EQ(pool.GetUsedCount(), 0u);
    // Reset keeps the records and hands them out again from the first. Record 24 has not been
    // acquired again, so the reset itself must have emptied it.
    EXPECT_EQ(pool.Acquire(), taken[0]);
    EXPECT_TRUE(taken[24]->entries.IsEmpty());
}

TEST(DrawListTablesTest, MaterialTypesAndShadowLists)
{
    EXPECT_EQ(GetDrawListForMaterialType(4), 8u);
    EXPECT_EQ(GetPrepassListForMaterialType(4), 3u);
    EXPECT_EQ(GetDrawListForMaterialType(14), 35u);
    EXPECT_EQ(GetDrawListForMaterialType(17), kDrawListNone);
    EXPECT_EQ(GetCascadeShadowList(true, true), 32u);
    EXPECT_EQ(GetShadowMapList(false, true), 38u);
    EXPECT_STREQ(GetDrawListName(44), "UI2");
    u64 mask = 0;
    for (u32 id = 0; id < kDrawListIdCount; ++id)
        mask |= IsSortedDrawList(id) ? 1ull << id : 0;
    // Bits 4, 8, 12, 18, 19 and 29, the six sorted ids. The mask is 64 bits wide because ids run
    // past 31.
    EXPECT_EQ(mask, 0x200C1110u);
}
} // namespace
} // namespace NZyrEngine
