/*
 * Checks the default data and GPU resources that render passes share, on a null device whose
 * stored bytes can be read back. The plain data tests call the generators directly and need no
 * device. The others build a resource set inside a fixture that starts the device and makes a
 * render target pool current, because creation registers the random values there. They compare
 * contents, counts and shared pointers, then release the set. Two tests cover failure: a refused
 * texture leaves a gap and creation goes on, while a missing material stops it.
 */
#include "gs/pass_resources.h"

#include "gs/render_target_pool.h"
#include "gs_test_support.h"

#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
TEST(PassResourceData, RandomValuesAreMantissaFractionsOfMt19937SeedZero)
{
    std::vector<f32> values(kRandomValueCount);
    MakeRandomValues(values.data());
    // These two values pin both the seed and the way bits become floats. The loop below checks the
    // half-open range: a bare mantissa fraction can be 0 but cannot reach 1.
    EXPECT_NEAR(values[0], 0.9925132f, 1e-7f);
    EXPECT_NEAR(values[1], 0.5364436f, 1e-7f);
    for (f32 v : values)
        ASSERT_TRUE(v >= 0.0f && v < 1.0f) << v;
}

TEST(PassResourceData, MaskIndicesSkipTheCentreCell)
{
    u16 ring[96];
    u16 full[12];
    // A grid has 4 × 4 vertices, so the cell at corner a uses a, a + 1, a + 5 and a + 4. Eight
    // cells without the centre take 8 × 6 = 48 indices, and the second grid adds 16 to each
    // vertex. The last cell starts at 10, which gives 26 as the final index.
    MakeMultiResMaskIndices(ring, full);
    const u16 first[6] = {0, 1, 5, 5, 4, 0};
    EXPECT_EQ(std::memcmp(ring, first, sizeof first), 0);
    // The fourth cell is a = 4 (a = 3 is past the row end, a = 5 the centre).
    EXPECT_EQ(ring[18], 4);
    const u16 secondGrid[6] = {16, 17, 21, 21, 20, 16};
    EXPECT_EQ(std::memcmp(ring + 48, secondGrid, sizeof secondGrid), 0);
    EXPECT_EQ(ring[95], 26);
    // Index 5 alone is fine, since neighbouring cells share that corner. Only a cell that starts
    // at 5 is the centre, so the first index of the cell is tested too.
    for (u32 i = 0; i < 48; ++i)
        EXPECT_NE(ring[i] == 5 && ring[(i / 6) * 6] == 5, true) << "the centre cell is drawn";
    const u16 quads[12] = {0, 1, 3, 3, 2, 0, 4, 5, 7, 7, 6, 4};
    EXPECT_EQ(std::memcmp(full, quads, sizeof quads), 0);
}

class PassResourcesTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        SetCurrentRenderTargetPool(&m_pool);
    }
    void TearDown() override
    {
        // The pool stops being current first, then gives up its targets while the device still
        // exists. The base TearDown comes last.
        SetCurrentRenderTargetPool(nullptr);
        m_pool.ReleaseTargets();
        CNullGraphicsTest::TearDown();
    }

    // The bytes the null device keeps for the resource behind a view.
    static std::vector<u8> ViewBytes(IGsView* view)
    {
        if (view == nullptr)
            return {};
        IGsResource* resource = nullptr;
        // GetResource hands out a reference, which is released below. The bytes are copied before
        // that, so the result does not depend on the resource staying alive.
        view->GetResource(&resource);
        const std::vector<u8>* bytes = CGsNullPlatform::ResourceBytes(resource);
        std::vector<u8> copy = bytes != nullptr ? *bytes : std::vector<u8>{};
        SafeRelease(&resource);
        return copy;
    }

    CGRenderTargetPool m_pool;
};

TEST_F(PassResourcesTest, BuiltInsHoldTheirDefaultsAndRegisterTheRandomValues)
{
    CGPassResources resources;
    ASSERT_EQ(resources.CreateBuiltInResources(), kOk);

    // Compares addresses: the pool refers to the set's own buffer and texture slot and holds no
    // copies of them.
    EXPECT_EQ(m_pool.FindBuffer(ZYR_SYM("k_random_buffer")), &resources.GetRandomBuffer());
    EXPECT_EQ(m_pool.FindTextureSlot(ZYR_SYM("k_random_texture")), resources.GetRandomTextureSlot());
    const std::vector<u8> buffer = *CGsNullPlatform::ResourceBytes(resources.GetRandomBuffer().buffer);
    const std::vector<u8> texture = ViewBytes(*resources.GetRandomTextureSlot());
    ASSERT_EQ(buffer.size(), kRandomValueCount * 4u);
    EXPECT_EQ(buffer, texture);

    // The first AO lightmap: red 2.5066273 truncated to a half, the rest 0, in both slices.
    const std::vector<u8> ao = ViewBytes(resources.GetLightmapSlots()[1]);
    ASSERT_EQ(ao.size(), 16u);
    u16 halves[8];
    std::memcpy(halves, ao.data(), 16);
    // In a half, 0x4000 is 2.0 and each step above it is 1/512. 0.5066273 × 512 = 259.39, cut to
    // 259 = 0x103, which gives 0x4103. Four channels of 2 bytes in two slices make the 16 bytes.
    const u16 expected[8] = {0x4103, 0, 0, 0, 0x4103, 0, 0, 0};
    EXPECT_EQ(std::memcmp(halves, expected, 16), 0);
    const std::vector<u8> baked = ViewBytes(resources.GetLightmapSlots()[4]);
    EXPECT_EQ(baked, std::vector<u8>(4, 0xFF));

    IGsView* const* volumes = resources.GetDefaultVolumes();
    EXPECT_NE(volumes[0], nullptr);
    // Volume slots may share one view, as 8 does with 0, so a view found in several slots is still
    // one object.
    EXPECT_EQ(volumes[8], volumes[0]);
    EXPECT_NE(volumes[9], volumes[0]);
    EXPECT_NE(resources.GetAmbientCubeSlot(), nullptr);
    EXPECT_NE(resources.GetAmbientBoxSlot(), nullptr);

    EXPECT_EQ(resources.GetConeVertices().Count(), 22u);
    EXPECT_EQ(resources.GetConeIndices().Count(), 120u);
    EXPECT_EQ(resources.GetBoxIndices().Count(), 36u);
    // A faceted sphere with its corners on the radius lies inside the true sphere, so it needs a
    // factor above 1 to enclose it.
    EXPECT_GT(resources.GetSphereScale(), 1.0f);
    EXPECT_EQ(resources.ReleaseResources(), kOk);
    // The slot itself outlives the release and only its content becomes null, so a holder of the
    // slot's address sees the change.
    EXPECT_EQ(*resources.GetRandomTextureSlot(), nullptr);
    EXPECT_EQ(resources.GetLightmapSlots()[1], nullptr);
}

TEST_F(PassResourcesTest, LightEffectsGetTheVolumeMeshesAndScales)
{
    CGPassResources resources;
    ASSERT_EQ(resources.CreateBuiltInResources(), kOk);
    SGLightEffectResources effects;
    resources.FillLightEffectResources(&effects);
    EXPECT_EQ(effects.shaftMesh.indexCount, 120u);
    EXPECT_EQ(effects.directionalMesh.indexCount, 6u);
    EXPECT_EQ(effects.volumeMesh.indexCount, 36u);
    EXPECT_EQ(effects.pointMesh.indexCount, SphereMeshIndexCount(8));
    EXPECT_EQ(effects.volumeMesh.indices, &resources.GetLightVolumeIndices(kLightVolumeBox));
    EXPECT_EQ(effects.volumeMesh.input.layout.GetStride(0), 12u);
    EXPECT_EQ(effects.pointAirScale, resources.GetSphereScale());
    EXPECT_EQ(effects.shaftScale, resources.GetConeScale());
    // The effects borrow these indices and point into the set's own data, so they must not be used
    // after ReleaseResources.
    EXPECT_EQ(effects.boxIndices, resources.GetBoxIndices().Data());
    EXPECT_EQ(effects.boxIndexCount, 36u);
    EXPECT_NE(effects.lightShaft, nullptr);
    EXPECT_EQ(resources.ReleaseResources(), kOk);
}

TEST_F(PassResourcesTest, FullScreenGeometryAndMaskBuffers)
{
    CGPassResources resources;
    ASSERT_EQ(resources.CreateGeometry(), kOk);
    const std::vector<u8>* triangle = CGsNullPlatform::ResourceBytes(resources.GetFullScreenVertices(false).buffer);
    ASSERT_NE(triangle, nullptr);
    // Three vertices of five floats are 60 bytes, and the second starts at byte 20. Its position
    // reaches 3 and its texture coordinate 2, so one triangle covers the screen, whose visible
    // part runs from 0 to 1.
    ASSERT_EQ(triangle->size(), 60u);
    f32 second[5];
    std::memcpy(second, triangle->data() + 20, 20);
    const f32 expected[5] = {3, 1, 1, 2, 0};
    EXPECT_EQ(std::memcmp(second, expected, 20), 0);
    EXPECT_EQ(resources.GetFullScreenIndices(true).count, 6u);
    EXPECT_EQ(resources.GetMaskRingIndices().count, 96u);
    EXPECT_EQ(resources.GetMaskFullIndices().count, 12u);
    EXPECT_EQ(resources.ReleaseResources(), kOk);
}

TEST_F(PassResourcesTest, ARefusedTextureIsLeftNullAndCreationGoesOn)
{
    CGPassResources resources;
    // The failure has to be armed before creation starts. The call still returns kOk, so users of
    // a default texture must be ready for null.
    m_null.FailCall("CreateTexture", 1, kGsErrOutOfMemory); // the default 2-D texture
    EXPECT_EQ(resources.CreateBuiltInResources(), kOk);
    EXPECT_EQ(resources.GetDefault2DTexture(), nullptr);
    EXPECT_NE(*resources.GetRandomTextureSlot(), nullptr);
    EXPECT_EQ(resources.ReleaseResources(), kOk);
}

TEST_F(PassResourcesTest, CreatingReleasesTheFirstSetAndStopsAtAMissingMaterial)
{
    CGPassResources resources;
    ASSERT_EQ(resources.CreateBuiltInResources(), kOk);
    // Counted while the first set is alive. The failing call releases that set before it stops, so
    // fewer objects remain afterwards than here.
    const i64 live = m_null.LiveObjects();
    ErrCode code = resources.CreateResources();
    EXPECT_NE(code, kOk); // no "airlight" material in this process
    ReleaseError(&code);
    EXPECT_EQ(*resources.GetRandomTextureSlot(), nullptr);
    EXPECT_EQ(resources.GetDefault2DTexture(), nullptr);
    EXPECT_LT(m_null.LiveObjects(), live);
}
} // namespace
} // namespace NZyrEngine
