// Dynamic meshes on the null device over materials and shader sets from our writer: the lists their draws go to,
// the refused material types, the shadow submissions and what Draw uploads.
#include "dyn_instance_fixture.h"

#include "gs/draw_data_set.h"
#include "gs/dynamic_mesh.h"
#include "numerics/matrix.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Gives a test one shader set, materials of types 0, 1 and 2, a position and texcoord layout and a
// mesh that has not been created yet. The tests create m_mesh themselves through Create, and
// TearDown releases it whether or not they have already done so.
class DynamicMeshTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        AddDynInstanceShaderSet(m_table);
        // No test loads a mesh under these names; the tests use the materials called
        // "dyn/material" plus the type number.
        for (u16 type : {0, 1, 2})
            AddDynInstanceMesh(m_table, ("unused/" + std::to_string(type)).c_str(), type);
        // The shared pass materials the shadow and prepass draws use.
        ASSERT_EQ(m_depth.LoadAndActivate(AssetSym("dyn/material1")), kOk);
        SGDrawDefaultMaterials defaults;
        defaults.depth = &m_depth;
        defaults.opaquePrepass = &m_depth;
        SetDrawDefaultMaterials(defaults);
        MakePositionTexcoordLayout(&m_layout);
    }
    void TearDown() override
    {
        EXPECT_EQ(m_mesh.Release(), kOk);
        // The defaults hold a pointer to m_depth, so they are cleared before that material is
        // unloaded. The mesh goes first of all.
        SetDrawDefaultMaterials({});
        EXPECT_EQ(m_depth.DeactivateAndUnload(), kOk);
        CGraphicsAssetTest::TearDown();
    }
    // Creates m_mesh with room for 8 vertices and 12 indices, sizes the upload test counts on. On
    // failure the text of the error record is copied to m_message; a code without a record leaves
    // it empty.
    ErrCode Create(u16 type, u32 noDepthTest = 0, u32 castsShadows = 0, u32 indexSize = 2)
    {
        SGDynamicMeshDesc desc;
        desc.material = AssetSym(("dyn/material" + std::to_string(type)).c_str());
        desc.vertexCapacity = 8;
        desc.indexCapacity = 12;
        desc.indexSize = indexSize;
        desc.noDepthTest = noDepthTest;
        desc.castsShadows = castsShadows;
        const ErrCode code = m_mesh.Create(m_layout, desc);
        m_message = code != kOk && Record(code) != nullptr ? Record(code)->GetMessage() : "";
        return code;
    }
    // Lists the buckets in the order of submission, so the comparisons check the order of the
    // entries as well as their targets.
    static std::vector<u32> Buckets(const CGDrawCollector& job)
    {
        std::vector<u32> out;
        for (u64 i = 0; i < job.entries.Count(); ++i)
            out.push_back(job.entries[i].bucket);
        return out;
    }

    CGMaterial m_depth;
    SGVertexLayout m_layout;
    CGDynamicMesh m_mesh;
    std::string m_message;
};

const CMatrix44 kIdentity{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};

TEST_F(DynamicMeshTest, MaterialTypesChooseTheLists)
{
    struct SCase
    {
        u16 type;
        u32 noDepthTest;
        std::vector<u32> buckets;
    };
    // A type 1 material puts one draw into two lists, 27 and 28, and the depth test flag changes
    // nothing. For type 2 the flag moves the single entry from list 29 to list 13.
    const SCase cases[] = {
        {1, 0, {27, 28}},
        {1, 1, {27, 28}},
        {2, 0, {29}},
        {2, 1, {13}},
    };
    for (const SCase& c : cases)
    {
        ASSERT_EQ(Create(c.type, c.noDepthTest), kOk) << m_message;
        CGDrawCollector job;
        m_mesh.Draw(&job, 3, 3, kIdentity);
        EXPECT_EQ(Buckets(job), c.buckets) << "type " << c.type << " no depth test " << c.noDepthTest;
        // The same mesh object serves all cases, so it is released before the next Create.
        EXPECT_EQ(m_mesh.Release(), kOk);
    }
}

TEST_F(DynamicMeshTest, OtherMaterialTypesAreRefusedByName)
{
    EXPECT_NE(Create(0), kOk);
    EXPECT_EQ(m_message, "Dynamic meshes don't support Deferred Opaque materials, only basic opaque and transparent "
                         "materials");
    // Zero flags on the main binding show that the refusal left no half-made draw state behind.
    EXPECT_FALSE(m_mesh.GetMainBinding().GetFlags() != 0) << "nothing was prepared";
}

TEST_F(DynamicMeshTest, ShadowDrawsOnlyWhenCastingShadows)
{
    ASSERT_EQ(Create(1, 0, 0), kOk) << m_message;
    // One collector serves both halves of the test. It is still empty after the first mesh, so
    // entries[0] below must come from the second one.
    CGDrawCollector job;
    m_mesh.SubmitShadowMap(&job, 7);
    m_mesh.SubmitCascadeShadow(&job);
    EXPECT_TRUE(Buckets(job).empty());
    ASSERT_EQ(m_mesh.Release(), kOk);

    ASSERT_EQ(Create(1, 0, 1), kOk) << m_message;
    m_mesh.SubmitShadowMap(&job, 7);
    m_mesh.SubmitCascadeShadow(&job);
    // The entries follow the order of the calls: 39 comes from SubmitShadowMap and 32 from
    // SubmitCascadeShadow. The 7 passed with the shadow map becomes the sort value of its entry.
    EXPECT_EQ(Buckets(job), (std::vector<u32>{39, 32}));
    EXPECT_EQ(job.entries[0].sortValue, 7u) << "the shadow key";
}

TEST_F(DynamicMeshTest, DrawUploadsTheCountedDataClampedToTheCapacities)
{
    ASSERT_EQ(Create(2, 0, 0, 2), kOk) << m_message;
    auto* indices = static_cast<u16*>(m_mesh.GetIndexData());
    // The indices run from 1 to 12, so none is zero and a zero in the uploaded bytes means that
    // nothing was copied there.
    for (u16 i = 0; i < 12; ++i)
        indices[i] = static_cast<u16>(i + 1);
    auto* vertices = static_cast<f32*>(m_mesh.GetVertexData());
    // A vertex is five floats, or 20 bytes. Eight vertices give 40 floats with the values 0 to 39,
    // so the last one in the full buffer is 39.
    for (u32 i = 0; i < 8 * 5; ++i)
        vertices[i] = static_cast<f32>(i);
    CMatrix44 world = kIdentity;
    world.m[12] = 5.0f;
    // Without a collector nothing is submitted, but the data is still uploaded. The counts are two
    // vertices and three indices.
    m_mesh.Draw(nullptr, 2, 3, world);
    const std::vector<u8>* uploaded = CGsNullPlatform::ResourceBytes(m_mesh.GetIndexBuffer().buffer);
    ASSERT_NE(uploaded, nullptr);
    u16 got[6];
    std::memcpy(got, uploaded->data(), sizeof got);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[2], 3);
    EXPECT_EQ(got[3], 0) << "three 2-byte indices, no more";
    const std::vector<u8>* constants = CGsNullPlatform::ResourceBytes(m_mesh.GetObjectConstants().buffer);
    // The object constants begin with two matrices of 64 bytes, the world and the previous world,
    // which puts the object id at byte 128. Element 12 of each matrix holds the translation of 5
    // set above.
    f32 matrices[32];
    std::memcpy(matrices, constants->data(), sizeof matrices);
    EXPECT_EQ(matrices[12], 5.0f);
    EXPECT_EQ(matrices[16 + 12], 5.0f) << "the previous world is the same matrix";
    i32 objectId = 0;
    std::memcpy(&objectId, constants->data() + 128, 4);
    EXPECT_EQ(objectId, -1);

    // Counts past the capacities upload the whole buffers and nothing more.
    m_mesh.Draw(nullptr, 1000, 1000, world);
    const std::vector<u8>* vertexBytes = CGsNullPlatform::ResourceBytes(m_mesh.GetVertexBuffer().buffer);
    ASSERT_EQ(vertexBytes->size(), 8u * 20u);
    // The vertex count of 1000 is cut to 8, so 160 bytes are uploaded and the last float lies at
    // byte 156.
    f32 last = 0;
    std::memcpy(&last, vertexBytes->data() + vertexBytes->size() - 4, 4);
    EXPECT_EQ(last, 39.0f);
}

// TearDown depends on this as well: after a refused Create, or in this very test, it releases an
// m_mesh that holds nothing.
TEST_F(DynamicMeshTest, ReleasingANeverCreatedMeshDoesNothing)
{
    CGDynamicMesh fresh;
    EXPECT_EQ(fresh.Release(), kOk);
    EXPECT_FALSE(fresh.IsCreated());
}
} // namespace
} // namespace NZyrEngine
