#include "containers/testing/test_support.h"
#include "io/frustum_cull_box_tree.h"
#include "io/tests/box_tree_builder.h"
#include "numerics/frustum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
using NBoxTreeBuilder::BuildTree;
using NBoxTreeBuilder::Node;
void Fill(CFrustumCullBoxTree* tree, const std::vector<SBoxTreeNode>& nodes)
{
    tree->nodes.Clear();
    for (const SBoxTreeNode& node : nodes)
        ASSERT_NE(tree->nodes.Add(node), nullptr);
    tree->Invalidate();
}

// Camera at the origin looking along +z (a left-handed perspective, row vectors).
CFrustum Perspective(f32 zn, f32 zf)
{
    const f32 q = zf / (zf - zn);
    CFrustum f;
    f.SetFromMatrix(CMatrix44{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, q, 1, 0, 0, -zn * q, 0}}, false);
    return f;
}

// A box volume [-h, h]² × [0, depth].
CFrustum Orthographic(f32 h, f32 depth)
{
    CFrustum f;
    f.SetFromMatrix(CMatrix44{{1 / h, 0, 0, 0, 0, 1 / h, 0, 0, 0, 0, 1 / depth, 0, 0, 0, 0, 1}}, false);
    return f;
}

class FrustumCullWalkTest : public CErrorDbTest
{
protected:
    // Walks into a fresh set of wordCount words first filled with junk.
    std::vector<u32> Walk(const CFrustumCullBoxTree& tree, const CFrustum& f, u64 wordCount, bool cascade = false,
                          bool* accepted = nullptr)
    {
        std::vector<u32> words(wordCount + 1, 0xA5A5A5A5u);
        SGVisibilityBits bits{words.data(), wordCount};
        const bool ok = cascade ? tree.CullCascadeFrustum(f, bits) : tree.CullFrustum(f, bits);
        if (accepted != nullptr)
            *accepted = ok;
        // The guard word past the set is never written.
        EXPECT_EQ(words.back(), 0xA5A5A5A5u);
        words.pop_back();
        return words;
    }
};

// The expected bits: every item whose box touches the frustum.
std::vector<u32> BruteForce(const std::vector<CAabb>& boxes, const CFrustum& f, u64 wordCount, bool cascade)
{
    std::vector<u32> words(wordCount, 0);
    for (u32 i = 0; i < boxes.size(); ++i)
        if ((cascade ? f.TestBoxNoNear(boxes[i]) : f.TestBox(boxes[i])) != 0)
            words[i / 32] |= 1u << (i % 32);
    return words;
}

TEST_F(FrustumCullWalkTest, MatchesATestOfEveryLeaf)
{
    for (u32 seed : {1u, 2u, 3u})
    {
        std::vector<CAabb> boxes;
        CFrustumCullBoxTree tree;
        Fill(&tree, BuildTree(700, seed, &boxes));
        const CFrustum views[] = {Perspective(1, 40), Perspective(10, 100), Orthographic(20, 30)};
        for (const CFrustum& f : views)
            for (bool cascade : {false, true})
            {
                const std::vector<u32> got = Walk(tree, f, 23, cascade);
                EXPECT_EQ(got, BruteForce(boxes, f, 23, cascade)) << seed << " " << cascade;
                u32 visible = 0;
                for (u32 w : got)
                    visible += static_cast<u32>(__builtin_popcount(w));
                EXPECT_GT(visible, 0u);
                EXPECT_LT(visible, 700u);
            }
    }
}

TEST_F(FrustumCullWalkTest, ARootInsideAcceptsEveryLeafWithoutTestingThem)
{
    // The leaves' own boxes lie far outside: only a walk that stops testing at the root sets their bits.
    const CAabb inside = {{-1, -1, 5}, {1, 1, 6}};
    const CAabb away = {{500, 500, 500}, {501, 501, 501}};
    CFrustumCullBoxTree tree;
    Fill(&tree, {Node(inside, 1, 2), Node(away, 0, 3), Node(away, 3, 4), Node(away, 0, 0), Node(away, 0, 40)});
    const std::vector<u32> got = Walk(tree, Perspective(1, 100), 3);
    EXPECT_EQ(got, (std::vector<u32>{0x9u, 0x100u, 0u}));
}

TEST_F(FrustumCullWalkTest, AMissedRootLeavesEveryWordZero)
{
    const CAabb behind = {{-1, -1, -10}, {1, 1, -5}};
    const CAabb inside = {{-1, -1, 5}, {1, 1, 6}};
    CFrustumCullBoxTree tree;
    Fill(&tree, {Node(behind, 1, 2), Node(inside, 0, 0), Node(inside, 0, 1)});
    EXPECT_EQ(Walk(tree, Perspective(1, 100), 2), (std::vector<u32>{0u, 0u}));
}

TEST_F(FrustumCullWalkTest, ATreeOfOneLeaf)
{
    CFrustumCullBoxTree tree;
    Fill(&tree, {Node({{-1, -1, 5}, {1, 1, 6}}, 0, 33)});
    EXPECT_EQ(Walk(tree, Perspective(1, 100), 2), (std::vector<u32>{0u, 2u}));
    EXPECT_EQ(Walk(tree, Perspective(10, 100), 2), (std::vector<u32>{0u, 0u}));
    // Shadow cascades ignore the near plane.
    EXPECT_EQ(Walk(tree, Perspective(10, 100), 2, true), (std::vector<u32>{0u, 2u}));
    // An empty tree: all zero.
    CFrustumCullBoxTree empty;
    EXPECT_EQ(Walk(empty, Perspective(1, 100), 2), (std::vector<u32>{0u, 0u}));
}

TEST_F(FrustumCullWalkTest, ItemsPastTheBitSetAreNotWritten)
{
    const CAabb inside = {{-1, -1, 5}, {1, 1, 6}};
    CFrustumCullBoxTree tree;
    Fill(&tree, {Node(inside, 1, 2), Node(inside, 0, 31), Node(inside, 0, 32)});
    EXPECT_EQ(Walk(tree, Perspective(1, 100), 1), (std::vector<u32>{0x80000000u}));
}

TEST_F(FrustumCullWalkTest, BadLinksRefuseTheTreeAndShowEverything)
{
    const CAabb box = {{-1, -1, 5}, {1, 1, 6}};
    const CAabb away = {{500, 500, 500}, {501, 501, 501}};
    struct SCase
    {
        const char* name;
        std::vector<SBoxTreeNode> nodes;
    } cases[] = {
        {"child past the nodes", {Node(box, 1, 3), Node(box, 0, 0), Node(box, 0, 1)}},
        {"child is the root", {Node(box, 1, 0), Node(box, 0, 0)}},
        {"cycle", {Node(box, 1, 2), Node(box, 2, 1), Node(box, 0, 0)}},
        {"shared child", {Node(box, 1, 2), Node(box, 3, 4), Node(box, 3, 4), Node(box, 0, 0), Node(box, 0, 1)}},
        {"shared child below a missed node", {Node(box, 1, 2), Node(away, 3, 3), Node(box, 0, 0), Node(box, 0, 1)}},
    };
    for (const SCase& c : cases)
    {
        CFrustumCullBoxTree tree;
        Fill(&tree, c.nodes);
        bool accepted = true;
        EXPECT_EQ(Walk(tree, Perspective(1, 100), 2, false, &accepted), (std::vector<u32>{~0u, ~0u})) << c.name;
        EXPECT_FALSE(accepted) << c.name;
        EXPECT_FALSE(tree.IsSound()) << c.name;
        // The verdict holds for later walks, also the cascade ones.
        EXPECT_EQ(Walk(tree, Perspective(1, 100), 1, true, &accepted), (std::vector<u32>{~0u})) << c.name;
    }
    // Mended nodes are checked again after an invalidation.
    CFrustumCullBoxTree tree;
    Fill(&tree, {Node(box, 1, 0), Node(box, 0, 0)});
    EXPECT_FALSE(tree.IsSound());
    tree.nodes[0] = Node(box, 0, 5);
    tree.Invalidate();
    EXPECT_TRUE(tree.IsSound());
}

TEST_F(FrustumCullWalkTest, ConcurrentWalksMatchInlineOnes)
{
    std::vector<CAabb> boxes;
    CFrustumCullBoxTree tree;
    Fill(&tree, BuildTree(2000, 7, &boxes));
    constexpr u32 kThreads = 8;
    constexpr u64 kWords = (2000 + 31) / 32;
    // Every thread starts on the unchecked tree, so the first check also runs concurrently.
    std::vector<CFrustum> views;
    for (u32 t = 0; t < kThreads; ++t)
        views.push_back(Perspective(1.0f + static_cast<f32>(t) * 4, 60));
    std::vector<std::vector<u32>> results(kThreads, std::vector<u32>(kWords));
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                SGVisibilityBits bits{results[t].data(), kWords};
                for (int round = 0; round < 20; ++round)
                    tree.CullFrustum(views[t], bits);
            });
    for (std::thread& thread : threads)
        thread.join();
    for (u32 t = 0; t < kThreads; ++t)
        EXPECT_EQ(results[t], Walk(tree, views[t], kWords)) << t;
}
} // namespace
} // namespace NZyrEngine
