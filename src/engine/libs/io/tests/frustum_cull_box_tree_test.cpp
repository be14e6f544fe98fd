#include "io/binary_serializer.h"
#include "io/frustum_cull_box_tree.h"
#include "io/mem_stream.h"
#include "io/tests/in_place_writers.h"
#include "io/tests/io_test_support.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace
{
using NInPlaceImages::BoxTreeImage;

class FrustumCullBoxTreeTest : public CErrorDbTest
{
protected:
    // Loads image in place into tree from a persistent memory stream.
    ErrCode Load(CFrustumCullBoxTree* tree, std::vector<u8>* image)
    {
        m_stream.Bind(image->data(), image->size(), true);
        CBinaryStreamSerializerAttach<1> attach(&m_stream);
        return tree->Load(&attach);
    }

    CTestAllocator m_allocator;
    CMemStream m_stream;
};

TEST_F(FrustumCullBoxTreeTest, NodesAreLoadedInPlaceAndBorrowed)
{
    std::vector<u8> image = BoxTreeImage(3, 3);
    CAllocatorScope scope(&m_allocator);
    {
        CFrustumCullBoxTree tree;
        ASSERT_EQ(Load(&tree, &image), kOk);
        EXPECT_EQ(tree.GetNodeCount(), 3u);
        EXPECT_EQ(tree.nodes.Capacity(), 3u);
        EXPECT_TRUE(tree.IsBorrowed());
        EXPECT_EQ(tree.nodes.GetAllocator(), &m_allocator);
        // The nodes are the image's own bytes, right after the count.
        EXPECT_EQ(reinterpret_cast<u8*>(tree.nodes.Data()), image.data() + 4);
        EXPECT_EQ(tree.GetNode(2).bytes[31], 3);
        EXPECT_EQ(m_stream.position, image.size());
    }
    // Neither the load nor the tree's end touched the allocator.
    EXPECT_EQ(m_allocator.Calls(), 0u);
}

TEST_F(FrustumCullBoxTreeTest, ACountOfZeroKeepsThePreviousNodes)
{
    std::vector<u8> first = BoxTreeImage(2, 2);
    std::vector<u8> empty = BoxTreeImage(0, 0);
    CFrustumCullBoxTree tree;
    ASSERT_EQ(Load(&tree, &first), kOk);
    ASSERT_EQ(Load(&tree, &empty), kOk);
    EXPECT_EQ(tree.GetNodeCount(), 2u);
    EXPECT_EQ(reinterpret_cast<u8*>(tree.nodes.Data()), first.data() + 4);
}

TEST_F(FrustumCullBoxTreeTest, ALaterLoadReplacesOwnedAndBorrowedNodes)
{
    CAllocatorScope scope(&m_allocator);
    CFrustumCullBoxTree tree;
    SBoxTreeNode node{};
    ASSERT_NE(tree.nodes.Add(node), nullptr);
    ASSERT_GT(m_allocator.live, 0);

    std::vector<u8> first = BoxTreeImage(4, 4);
    ASSERT_EQ(Load(&tree, &first), kOk);
    // The owned storage was released before the tree borrowed the image.
    EXPECT_EQ(m_allocator.live, 0);
    std::vector<u8> second = BoxTreeImage(1, 1);
    ASSERT_EQ(Load(&tree, &second), kOk);
    EXPECT_EQ(tree.GetNodeCount(), 1u);
    EXPECT_EQ(reinterpret_cast<u8*>(tree.nodes.Data()), second.data() + 4);
    EXPECT_EQ(first[4], 1);

    EXPECT_EQ(tree.Clear(), kOk);
    EXPECT_EQ(tree.GetNodeCount(), 0u);
    EXPECT_FALSE(tree.IsBorrowed());
    EXPECT_EQ(second[4], 1);
}

TEST_F(FrustumCullBoxTreeTest, TruncatedOrLyingDataFailsAndLeavesTheTreeAlone)
{
    std::vector<u8> good = BoxTreeImage(2, 2);
    CFrustumCullBoxTree tree;
    ASSERT_EQ(Load(&tree, &good), kOk);

    struct SCase
    {
        const char* name;
        std::vector<u8> image;
    };
    std::vector<SCase> cases = {
        {"count cut short", std::vector<u8>{5, 0}},
        {"one node more than present", BoxTreeImage(2, 3)},
        {"last node cut",
         []
         {
             std::vector<u8> image = BoxTreeImage(2, 2);
             image.pop_back();
             return image;
         }()},
        {"largest count", BoxTreeImage(1, 0xFFFFFFFFu)},
    };
    for (SCase& c : cases)
    {
        const ErrCode code = Load(&tree, &c.image);
        EXPECT_GT(code, 0) << c.name;
        m_db->Release(code);
        EXPECT_EQ(tree.GetNodeCount(), 2u) << c.name;
        EXPECT_EQ(reinterpret_cast<u8*>(tree.nodes.Data()), good.data() + 4) << c.name;
    }
}

TEST_F(FrustumCullBoxTreeTest, OnlyAnAttachingSerializerCanLoad)
{
    std::vector<u8> image = BoxTreeImage(2, 2);
    m_stream.Bind(image.data(), image.size(), true);
    CTestBinarySerializer reader(kSerializeRead, &m_stream);
    CFrustumCullBoxTree tree;
    const ErrCode code = tree.Load(&reader);
    EXPECT_TRUE(IsError(code, "ZYR:CODE ERROR", "in place"));
    m_db->Release(code);
    EXPECT_EQ(tree.GetNodeCount(), 0u);
}
} // namespace
} // namespace NZyrEngine
