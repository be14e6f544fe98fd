/*
 * Tests the collector that gathers draw entries and bounding spheres, the key sort of a draw list,
 * and the function that packs a priority and a depth into one 32-bit key. The collector tests add
 * items and read the entries and spheres back, because the bucket, view mask, priority and sort
 * value of an entry are what later stages go by. One test has four threads add through the locked
 * calls and joins them before reading. The last two check key order and the numeric edges of
 * depth.
 */
#include "gs/draw_lists.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
TEST(DrawCollectorTest, ShadowProducersRedirectTheSecondCascade)
{
    CGDrawCollector collector;
    int item = 0;
    struct SCase
    {
        // The geometry path moves bucket 30 to 33 and leaves 31 alone, while the instanced path
        // turns both 31 and 6 into 34. Without the second-cascade flag the bucket passes through
        // unchanged.
        bool instanced;
        u16 bucket;
        bool secondCascade;
        u16 expected;
    } cases[] = {
        {false, 30, true, 33}, {false, 30, false, 30}, {false, 31, true, 31},
        {true, 31, true, 34},  {true, 6, true, 34},    {true, 31, false, 31},
    };
    for (const SCase& c : cases)
    {
        collector.Clear();
        ASSERT_TRUE(c.instanced ? collector.AddInstanced(&item, c.bucket, 0x5, c.secondCascade)
                                : collector.AddGeometry(77, &item, c.bucket, 0x5, c.secondCascade));
        ASSERT_EQ(collector.entries.Count(), 1u);
        const SGDrawEntry& e = collector.entries[0];
        EXPECT_EQ(e.bucket, c.expected) << c.bucket << " " << c.instanced;
        EXPECT_EQ(e.item, &item);
        EXPECT_EQ(e.viewMask, 0x5);
        EXPECT_EQ(e.priority, 0);
        // AddInstanced takes no sort value, so its entries hold 0, while the 77 given to
        // AddGeometry comes through.
        EXPECT_EQ(e.sortValue, c.instanced ? 0u : 77u);
    }
}

TEST(DrawCollectorTest, ConvenienceAddsAndClearKeepsStorage)
{
    CGDrawCollector collector;
    int item = 0;
    ASSERT_TRUE(collector.AddUnsorted(8, &item, 0x3));
    ASSERT_TRUE(collector.AddAllViews(1234, &item, 6));
    ASSERT_TRUE(collector.Add(12, &item, 0x1, -7, 0xFFFFFFFFu));
    EXPECT_EQ(collector.entries[0].sortValue, 0xFFFFFFFFu) << "the sort value is widened without sign";
    EXPECT_EQ(collector.entries[1].viewMask, 0xFFFF);
    EXPECT_EQ(collector.entries[1].sortValue, 1234u);
    EXPECT_EQ(collector.entries[2].priority, -7);
    EXPECT_EQ(collector.AddSphere({1, 2, 3}, 4), 0u);
    EXPECT_EQ(collector.AddSphereLocked({5, 6, 7}, 8), 1u);
    EXPECT_EQ(collector.spheres[1].radius, 8.0f);

    // The data pointer is taken before Clear so that the add afterwards can show the same memory
    // is reused rather than allocated again.
    const SGDrawEntry* storage = collector.entries.Data();
    collector.Clear();
    EXPECT_EQ(collector.entries.Count(), 0u);
    EXPECT_EQ(collector.spheres.Count(), 0u);
    ASSERT_TRUE(collector.AddUnsorted(8, &item, 1));
    EXPECT_EQ(collector.entries.Data(), storage);
}

TEST(DrawCollectorTest, LockedAddsFromManyThreadsLoseNothing)
{
    CGDrawCollector collector;
    constexpr u32 kThreads = 4;
    constexpr u32 kEach = 3000;
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&collector, t]
            {
                for (u32 i = 0; i < kEach; ++i)
                {
                    // The returned sphere index travels as the sort value of the entry, so two
                    // threads given the same index would show up as a duplicate below.
                    const u64 sphere = collector.AddSphereLocked({0, 0, static_cast<f32>(i)}, 1);
                    collector.AddLocked(8, nullptr, static_cast<u16>(1u << t), 0, static_cast<u32>(sphere));
                }
            });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(collector.entries.Count(), kThreads * kEach);
    ASSERT_EQ(collector.spheres.Count(), kThreads * kEach);
    std::vector<u32> perThread(kThreads, 0);
    std::vector<bool> seen(kThreads * kEach, false);
    for (const SGDrawEntry& e : collector.entries)
    {
        // Thread t wrote the mask 1 << t, so counting trailing zeros gives t back: mask 0x4
        // belongs to thread 2.
        ++perThread[static_cast<u32>(__builtin_ctz(e.viewMask))];
        // This bound must hold before the value is used as an index into the seen vector.
        ASSERT_LT(e.sortValue, kThreads * kEach);
        EXPECT_FALSE(seen[e.sortValue]);
        seen[e.sortValue] = true;
    }
    for (u32 count : perThread)
        EXPECT_EQ(count, kEach);
}

TEST(DrawCollectorTest, SortByKeyOrdersLargestFirstAndComplementsTheKeys)
{
    CGDrawList list;
    int items[3];
    const u32 keys[] = {5, 9, 5};
    for (u32 i = 0; i < 3; ++i)
        ASSERT_TRUE(AppendToDrawList(&list, &items[i], &keys[i]));
    list.SortByKey();
    EXPECT_EQ(list.currentOrder, &list.orderB);
    // Key 9 comes first, and the two equal keys 5 keep the order they were added in, giving 1, 0,
    // 2.
    EXPECT_EQ((*list.currentOrder)[0], 1u);
    EXPECT_EQ((*list.currentOrder)[1], 0u);
    EXPECT_EQ((*list.currentOrder)[2], 2u);
    // The keys stay in append order and are complemented in place; ~9 is smaller than ~5, so
    // ascending order of the stored keys is descending order of the originals.
    EXPECT_EQ(list.keys[0], ~5u);
    EXPECT_EQ(list.keys[1], ~9u);
}

TEST(DrawCollectorTest, DepthKeysAtTheEdges)
{
    const CVector3 eye = {0, 0, 0};
    const CVector3 forward = {0, 0, 1};
    const f32 inf = std::numeric_limits<f32>::infinity();
    struct SCase
    {
        i32 priority;
        CSphere sphere;
        f32 farPlane;
        // The top byte fits priority + 128 clamped to 0..255: 0 gives 0x80, -200 gives 0x00 and
        // 300 gives 0xFF. The low 24 bits hold depth, where half of 0xFFFFFF truncates to
        // 0x7FFFFF, and undefined results such as 0 / 0 end up as 0.
        u32 key;
    } cases[] = {
        {0, {{5, 5, 0}, 0}, 100, 0x807FFFFFu},   // on the eye plane: the middle
        {0, {{0, 0, 0}, 0}, 0, 0x80000000u},     // 0 / 0
        {0, {{0, 0, 3}, 0}, 0, 0x80FFFFFFu},     // in front with far 0: +inf clamps to the top
        {0, {{0, 0, -3}, 0}, 0, 0x80000000u},    // behind with far 0: −inf clamps to 0
        {0, {{0, 0, inf}, 1}, 100, 0x80FFFFFFu}, // infinite centre clamps
        {0, {{0, 0, 1}, inf}, 100, 0x80FFFFFFu}, // infinite radius clamps
        {0, {{0, 0, -inf}, inf}, 100, 0x80000000u}, {-200, {{0, 0, 0}, 0}, 100, 0x007FFFFFu},
        {300, {{0, 0, 0}, 0}, 100, 0xFF7FFFFFu},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(ComputeDrawDepthKey(c.priority, c.sphere, eye, forward, c.farPlane), c.key)
            << c.priority << " " << c.sphere.centre.z << " " << c.sphere.radius << " " << c.farPlane;
}
} // namespace
} // namespace NZyrEngine
