/*
 * Checks who owns the node storage of a CBoxTree: nodes added one by one are allocated and must be
 * given back, while attached nodes are borrowed and must be left alone. The fixture puts a
 * counting allocator in scope, and the tests compare its live, frees or Calls() figures around
 * Clear, Reset and destruction. Trees are built while that scope is active, since they draw on the
 * allocator they were constructed under.
 */
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"
#include "numerics/box_tree.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace
{
SBoxTreeNode Node(u8 tag)
{
    SBoxTreeNode node{};
    node.bytes[0] = tag;
    node.bytes[31] = static_cast<u8>(~tag);
    return node;
}

class BoxTreeTest : public ::testing::Test
{
protected:
    CTestAllocator m_allocator;
    // Declared after m_allocator so that it is destroyed first: the scope ends while the allocator
    // it points at still exists.
    CAllocatorScope m_scope{&m_allocator};
};

TEST_F(BoxTreeTest, OwnedNodesComeFromTheConstructionAllocatorAndClearReleasesThem)
{
    auto* tree = new CBoxTree();
    EXPECT_EQ(tree->GetNodeCount(), 0u);
    for (u8 i = 0; i < 40; ++i)
        ASSERT_NE(tree->nodes.Add(Node(i)), nullptr);
    EXPECT_EQ(tree->GetNodeCount(), 40u);
    EXPECT_EQ(tree->GetNode(39).bytes[0], 39);
    EXPECT_GT(m_allocator.live, 0);
    EXPECT_FALSE(tree->IsBorrowed());

    EXPECT_EQ(tree->Clear(), kOk);
    EXPECT_EQ(tree->GetNodeCount(), 0u);
    EXPECT_EQ(tree->nodes.Capacity(), 0u);
    // Read before the delete, so the zero comes from Clear alone.
    EXPECT_EQ(m_allocator.live, 0);
    delete tree;
}

TEST_F(BoxTreeTest, DestroyingATreeFreesOwnedNodes)
{
    {
        CBoxTree tree;
        for (u8 i = 0; i < 3; ++i)
            ASSERT_NE(tree.nodes.Add(Node(i)), nullptr);
        EXPECT_GT(m_allocator.live, 0);
    }
    EXPECT_EQ(m_allocator.live, 0);
}

TEST_F(BoxTreeTest, BorrowedNodesAreNeverFreedByClearOrDestruction)
{
    std::vector<SBoxTreeNode> data = {Node(1), Node(2), Node(3)};
    {
        CBoxTree tree;
        tree.nodes.AttachExternal(data.data(), data.size());
        EXPECT_TRUE(tree.IsBorrowed());
        EXPECT_EQ(tree.GetNode(2).bytes[0], 3);
        const u64 callsBefore = m_allocator.Calls();
        EXPECT_EQ(tree.Clear(), kOk);
        EXPECT_EQ(m_allocator.Calls(), callsBefore);
        EXPECT_EQ(tree.GetNodeCount(), 0u);
        EXPECT_FALSE(tree.IsBorrowed());
        EXPECT_EQ(tree.nodes.Data(), nullptr);

        // Clear dropped the first attachment; attaching again makes the destructor meet borrowed
        // nodes too.
        tree.nodes.AttachExternal(data.data(), data.size());
    }
    EXPECT_EQ(m_allocator.frees, 0u);
    EXPECT_EQ(data[0].bytes[0], 1);
}

TEST_F(BoxTreeTest, ResetForgetsStorageWithoutTouchingIt)
{
    // Storage that is not the tree's: a reset must neither free nor read it.
    alignas(SBoxTreeNode) static u8 foreign[64];
    CBoxTree tree;
    tree.nodes.AttachExternal(reinterpret_cast<SBoxTreeNode*>(foreign), 2);
    const u64 callsBefore = m_allocator.Calls();
    EXPECT_EQ(tree.Reset(), kOk);
    EXPECT_EQ(m_allocator.Calls(), callsBefore);
    EXPECT_EQ(tree.GetNodeCount(), 0u);
    EXPECT_EQ(tree.nodes.Capacity(), 0u);
    EXPECT_EQ(tree.nodes.Data(), nullptr);
    EXPECT_EQ(tree.nodes.block.size, 0u);
    EXPECT_FALSE(tree.IsBorrowed());
}
} // namespace
} // namespace NZyrEngine
