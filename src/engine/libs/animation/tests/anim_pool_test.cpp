/*
 * Checks the slot pool by allocating, freeing, clearing and then reading back indices, addresses
 * and links. Free slots are reused, but iteration follows the order of allocation rather than of
 * index, which InOrder makes visible. A second constructor argument of 0 lets the pool pass 100
 * slots, while 32 caps it.
 */
#include "containers/pool.h"
#include "animation/anim_tree.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;

namespace
{
std::vector<u32> InOrder(const CPool<f32>& pool)
{
    std::vector<u32> order;
    // kNone both starts and ends the walk, so an empty pool gives an empty list.
    for (u32 i = pool.Next(CPool<f32>::kNone); i != CPool<f32>::kNone; i = pool.Next(i))
        order.push_back(i);
    return order;
}

TEST(AnimPool, AFreedSlotIsReusedAndGoesLast)
{
    CPool<f32> pool(32, 0);
    const u32 a = pool.Allocate();
    const u32 b = pool.Allocate();
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    *pool.At(b) = 2.5f;
    // Free returns the slot that followed the freed one in use order, here 1 after 0.
    EXPECT_EQ(pool.Free(a), b);
    EXPECT_EQ(pool.Allocate(), 0u);
    EXPECT_EQ(InOrder(pool), (std::vector<u32>{1, 0}));
    EXPECT_EQ(*pool.At(1), 2.5f);
    EXPECT_EQ(pool.GetUsedCount(), 2u);
}

TEST(AnimPool, BadFreesChangeNothing)
{
    CPool<f32> pool(32, 0);
    pool.Allocate();
    pool.Allocate();
    pool.Allocate();
    EXPECT_EQ(pool.Free(1), 2u);
    // In turn: already freed, never handed out, far out of range, and the sentinel itself.
    for (u32 bad : {1u, 3u, 1000u, CPool<f32>::kNone})
        EXPECT_EQ(pool.Free(bad), CPool<f32>::kNone) << bad;
    EXPECT_EQ(InOrder(pool), (std::vector<u32>{0, 2}));
    EXPECT_TRUE(pool.IsValid(2));
    EXPECT_FALSE(pool.IsValid(1));
}

TEST(AnimPool, PagesGrowStablyAndClearReusesThem)
{
    CPool<f32> pool(32, 0);
    std::vector<f32*> addresses;
    for (u32 i = 0; i < 100; ++i)
    {
        ASSERT_EQ(pool.Allocate(), i);
        addresses.push_back(pool.At(i));
        *pool.At(i) = static_cast<f32>(i);
    }
    // Compared only after all growth, since adding slots must not move earlier elements.
    for (u32 i = 0; i < 100; ++i)
        EXPECT_EQ(pool.At(i), addresses[i]);
    EXPECT_EQ(pool.Clear(), 100u);
    EXPECT_EQ(pool.GetUsedCount(), 0u);
    EXPECT_TRUE(InOrder(pool).empty());
    EXPECT_EQ(pool.Allocate(), 0u);
    EXPECT_EQ(pool.At(0), addresses[0]);
    for (u32 i = 1; i < 40; ++i)
        EXPECT_EQ(pool.Allocate(), i);
    EXPECT_EQ(pool.At(39), addresses[39]);
}

TEST(AnimPool, TheTreePoolRefusesAThirtyThirdTree)
{
    CPool<CAnimTree*> trees(32, 32);
    for (u32 i = 0; i < 32; ++i)
        ASSERT_EQ(trees.Allocate(), i);
    EXPECT_EQ(trees.Allocate(), CPool<CAnimTree*>::kNone);
    // The cap counts slots in use, so one free makes room for exactly one more.
    trees.Free(5);
    EXPECT_EQ(trees.Allocate(), 5u);
    EXPECT_EQ(trees.Allocate(), CPool<CAnimTree*>::kNone);
}
} // namespace
