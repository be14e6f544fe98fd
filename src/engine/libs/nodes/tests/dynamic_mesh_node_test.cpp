// The dynamic mesh node over a recording mesh: the factory hook, the counts that hide the mesh, the world matrix
// it draws at, its table entry and the mesh's release.
#include "containers/error.h"
#include "nodes/dynamic_mesh_node.h"
#include "numerics/matrix.h"
#include "scene_test_support.h"

#include <vector>

namespace NZyrEngine
{
namespace
{
struct SCalls
{
    // One number per draw, vertex count * 1000 + index count: 4 and 6 are stored as 4006. The two
    // can be told apart while the index count is below 1000.
    std::vector<u64> draws;
    CMatrix44 world{};
    u32 shadows = 0;
    u32 cascades = 0;
    u32 releases = 0;
};
// A global, because the factory is a plain function without context and releases must still be
// countable after the node is gone.
SCalls g_calls;

class CRecordingMesh final : public IDynamicMesh
{
public:
    void* GetVertexData() override { return nullptr; }
    void* GetIndexData() override { return nullptr; }
    void Draw(void*, u64 vertexCount, u64 indexCount, const CMatrix44& world) override
    {
        g_calls.draws.push_back(vertexCount * 1000 + indexCount);
        g_calls.world = world;
    }
    void DrawShadow(void*, u32) override { ++g_calls.shadows; }
    void DrawCascadeShadow(void*) override { ++g_calls.cascades; }
    ErrCode Release() override
    {
        ++g_calls.releases;
        return kOk;
    }
};

// A vertex capacity of 0 gives null together with kOk, so a caller can tell the failure from the
// pointer alone.
IDynamicMesh* MakeRecordingMesh(const SDynamicMeshCreation& creation, ErrCode* result)
{
    *result = kOk;
    return creation.vertexCapacity != 0 ? new CRecordingMesh : nullptr;
}

class DynamicMeshNodeTest : public CSceneTest
{
protected:
    void SetUp() override
    {
        CSceneTest::SetUp();
        // Calls recorded by an earlier test would otherwise add to this one's counts.
        g_calls = {};
        SetDynamicMeshFactory(&MakeRecordingMesh);
    }
    void TearDown() override
    {
        SetDynamicMeshFactory(nullptr);
        CSceneTest::TearDown();
    }
};

TEST_F(DynamicMeshNodeTest, NothingDrawsWhileACountIsZero)
{
    CDynamicMeshNode node;
    SDynamicMeshCreation creation;
    creation.vertexCapacity = 10;
    ASSERT_EQ(node.CreateMesh(creation), kOk);
    // Both counts zero, then one at a time: a single zero must stop all three ways of drawing.
    const u64 counts[][2] = {{0, 0}, {3, 0}, {0, 3}};
    for (const auto& c : counts)
    {
        node.vertexCount = c[0];
        node.indexCount = c[1];
        node.Render(nullptr);
        node.RenderShadow(nullptr, 1);
        node.RenderCascadeShadow(nullptr);
    }
    EXPECT_TRUE(g_calls.draws.empty());
    EXPECT_EQ(g_calls.shadows + g_calls.cascades, 0u);
    node.vertexCount = 4;
    node.indexCount = 6;
    node.Render(nullptr);
    node.RenderShadow(nullptr, 1);
    node.RenderCascadeShadow(nullptr);
    EXPECT_EQ(g_calls.draws, (std::vector<u64>{4006}));
    EXPECT_EQ(g_calls.shadows, 1u);
    EXPECT_EQ(g_calls.cascades, 1u);
}

TEST_F(DynamicMeshNodeTest, ItDrawsAtItsWorldMatrixWidenedToFourByFour)
{
    CNode3D parent;
    CDynamicMeshNode node;
    node.SetParent(&parent);
    EXPECT_EQ(node.GetSceneSlot().kind, static_cast<u32>(kSceneKindDynamicMesh));
    node.SetPosition({1.0f, 2.0f, 3.0f});
    // The expected matrix is the container's, so it is computed after the move and before the
    // draw.
    m_container.UpdateWorldMatrices(nullptr);
    SDynamicMeshCreation creation;
    creation.vertexCapacity = 10;
    ASSERT_EQ(node.CreateMesh(creation), kOk);
    // Both counts must be non-zero, or Render would draw nothing.
    node.vertexCount = 1;
    node.indexCount = 1;
    node.Render(nullptr);
    ASSERT_EQ(g_calls.draws.size(), 1u);
    const CMatrix34* world = node.GetContainerWorldMatrix();
    ASSERT_NE(world, nullptr);
    // The container's matrix has three entries a row and the drawn one four, so the translation
    // row starts at 9 in one and at 12 in the other. The added column is 0, with 1 in the last
    // row.
    EXPECT_EQ(g_calls.world.m[12], world->m[9]);
    EXPECT_EQ(g_calls.world.m[14], world->m[11]);
    EXPECT_EQ(g_calls.world.m[3], 0.0f);
    EXPECT_EQ(g_calls.world.m[15], 1.0f);
    node.SetParent(nullptr);
}

TEST_F(DynamicMeshNodeTest, TheMeshIsReleasedOnceAndAFailedFactoryLeavesNone)
{
    {
        CDynamicMeshNode node;
        SDynamicMeshCreation creation;
        creation.vertexCapacity = 10;
        ASSERT_EQ(node.CreateMesh(creation), kOk);
        ASSERT_EQ(node.CreateMesh(creation), kOk) << "a second mesh replaces the first";
        EXPECT_EQ(g_calls.releases, 1u);
        // A failed creation still gives up the mesh held before: the count goes to 2 and GetMesh
        // returns null.
        creation.vertexCapacity = 0;
        ErrCode failed = node.CreateMesh(creation);
        EXPECT_NE(failed, kOk);
        ReleaseError(&failed);
        EXPECT_EQ(node.GetMesh(), nullptr);
        EXPECT_EQ(g_calls.releases, 2u);
    }
    // The node was destroyed at the brace above with no mesh left, so the count must not move.
    EXPECT_EQ(g_calls.releases, 2u);
    SetDynamicMeshFactory(nullptr);
    CDynamicMeshNode orphan;
    ErrCode none = orphan.CreateMesh(SDynamicMeshCreation{});
    EXPECT_NE(none, kOk) << "no graphics side";
    ReleaseError(&none);
}
} // namespace
} // namespace NZyrEngine
