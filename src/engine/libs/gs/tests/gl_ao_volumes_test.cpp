// AO volumes on the offscreen OpenGL device: a box over a flat depth plane darkens the ambient-occlusion target
// exactly as the occlusion computed here says; without volumes the target is cleared, and once switched off the
// clear runs one frame more.
#include "gl_engine_assets_fixture.h"

#include "gs/lighting_manager.h"
#include "lighting_test_lights.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u32 kAOFormatRg8 = 5;
constexpr u32 kAOFormatRgba16 = 28;
constexpr u32 kAOFormatRgb10A2 = 45;
constexpr u32 kAODepthFormat = 65;
// Twice the low resolution on each axis, so one low-resolution texel covers a 2 × 2 block of
// pixels.
constexpr u32 kAOFull = 64;
constexpr u32 kAOLow = 32;
constexpr f32 kAOPlane = 0.5f;

class GlAOVolumesTest : public CGlEngineAssetsTest
{
protected:
    void SetUp() override
    {
        CGlEngineAssetsTest::SetUp();
        // A skip in the base fixture does not leave this function, so the return keeps the device
        // calls below from running.
        if (IsSkipped())
            return;
        m_raw = GetDefaultRawInterface();
        ASSERT_EQ(m_lowAO.Create(kAOFormatRg8, kAOLow, kAOLow, 1, 1, ZYR_SYM("t_low_ao"), 1, 0, 0, 0), kOk);
        ASSERT_EQ(m_lowDepth.Create(kAOFormatRgba16, kAOLow, kAOLow, 1, 1, ZYR_SYM("t_low_depth"), 1, 0, 0, 0), kOk);
        ASSERT_EQ(m_ao.Create(kAOFormatRg8, kAOFull, kAOFull, 1, 1, ZYR_SYM("t_ao"), 1, 0, 0, 0), kOk);
        ASSERT_EQ(m_normals.Create(kAOFormatRgb10A2, kAOFull, kAOFull, 1, 1, ZYR_SYM("t_normals"), 0, 0, 0, 0), kOk);
        ASSERT_EQ(m_depth.CreateDepth(kAODepthFormat, kAOFull, kAOFull, 1, 0, 0, 0, 0, ZYR_SYM("t_depth")), kOk);
        // The whole depth buffer holds 0.5, which under the identity matrices below puts each
        // pixel at view depth 0.5.
        m_raw->context->ClearDepthStencilView(m_depth.depthStencilView, kGsClearDepth, kAOPlane, 0);
        SGAOTargets targets;
        targets.lowResAO = &m_lowAO;
        targets.lowResOpaqueDepth = &m_lowDepth;
        targets.ambientOcclusion = &m_ao;
        targets.vertexNormals = &m_normals;
        // One depth buffer serves both roles, so both read the same plane.
        targets.nonMsaaDepth = &m_depth;
        targets.defaultDepth = &m_depth;
        m_manager.SetAOTargets(targets);
        // The second argument is the switch that the last test turns off.
        m_manager.SetAOVolumes(true, true, 128);
        ASSERT_EQ(m_manager.CreateResources(1, kAOFull, kAOFull), kOk);
        // Identity view and projection: view positions are (ndc x, ndc y, depth).
        SGLightingView view;
        view.view = Identity44();
        view.inverseProjection = Identity44();
        view.width = kAOFull;
        view.height = kAOFull;
        m_manager.SetView(0, view);
        m_manager.ResetFrame();
    }
    void TearDown() override
    {
        if (m_started)
        {
            EXPECT_EQ(m_manager.ReleaseResources(), kOk);
        }
        // The manager was given pointers to these textures, so they are released after its own
        // resources.
        for (CGRenderTexture* t : {&m_lowAO, &m_lowDepth, &m_ao, &m_normals})
            t->Release();
        m_depth.ReleaseDepth();
        CGlEngineAssetsTest::TearDown();
    }
    std::vector<f32> ReadAO()
    {
        std::vector<f32> texels;
        IGsResource* resource = nullptr;
        // GetResource hands out a reference, which SafeRelease gives back after the read.
        m_ao.mainView->GetResource(&resource);
        EXPECT_TRUE(CGsGlPlatform::ReadTextureFloats(resource, &texels));
        SafeRelease(&resource);
        return texels;
    }
    // Uploads the volumes added so far, so it belongs after AddAOVolume and before
    // RenderAOVolumes.
    void Frame() { m_manager.UploadFrameData(m_raw); }

    CGRawInterface* m_raw = nullptr;
    CGLightingManager m_manager;
    CGRenderTexture m_lowAO;
    CGRenderTexture m_lowDepth;
    CGRenderTexture m_ao;
    CGRenderTexture m_normals;
    CGDepthBuffer m_depth;
};

// A box from (−0.25, −0.25, 0.3) to (0.25, 0.5, 0.7) about the plane, falloff 0.25, strength 0.8.
SGAOVolumeSource Box()
{
    // Zeroed first, so the fields not set below stay at zero.
    SGAOVolumeSource v{};
    v.firstCorner[0] = -0.25f;
    v.firstCorner[1] = -0.25f;
    v.firstCorner[2] = 0.3f;
    v.secondCorner[0] = 0.25f;
    v.secondCorner[1] = 0.5f;
    v.secondCorner[2] = 0.7f;
    v.valueA = 0.25f;
    v.valueD = 0.8f;
    // Both distances lie far beyond view coordinates of −1 to 1, and the expected value below has
    // no fade term.
    v.fadeOutStart = 1000.0f;
    v.fadeOutEnd = 2000.0f;
    return v;
}

TEST_F(GlAOVolumesTest, ABoxDarkensTheTargetAsItsOcclusionSays)
{
    m_manager.AddAOVolume(Box(), 0);
    Frame();
    // The return value tells which pass ran, apart from what it drew.
    EXPECT_EQ(m_manager.RenderAOVolumes(m_raw, 0, 0), EAOVolumePass::Volumes);
    const std::vector<f32> texels = ReadAO();
    ASSERT_EQ(texels.size(), kAOFull * kAOFull * 4u);
    u32 wrong = 0;
    u32 darkened = 0;
    for (u32 y = 0; y < kAOFull; ++y)
        for (u32 x = 0; x < kAOFull; ++x)
        {
            // The low-resolution texel over this pixel samples the centre of its 2 × 2 block.
            const u32 px = (x / 2) * 2 + 1;
            // Both pixels of a pair map to the same sample: x = 10 and x = 11 give px = 11, so vx
            // = 11.5 / 64 · 2 − 1 = −0.640625.
            const u32 py = (y / 2) * 2 + 1;
            const f32 vx = (px + 0.5f) / kAOFull * 2.0f - 1.0f;
            // Rows run downwards while view y runs upwards, hence the flip: py = 1 gives 0.953125,
            // near the top.
            const f32 vy = 1.0f - (py + 0.5f) / kAOFull * 2.0f;
            // Distance outside the box along x, zero between its sides: vx = −0.640625 gives
            // 0.390625, already past the falloff.
            const f32 dx = std::max({-0.25f - vx, 0.0f, vx - 0.25f});
            const f32 dy = std::max({-0.25f - vy, 0.0f, vy - 0.5f});
            const f32 d = std::hypot(dx, dy); // the plane lies inside the box's depth
            // Full strength inside the box, fading linearly to nothing at 0.25: d = 0 leaves 0.2
            // in the target, d = 0.125 leaves 0.6, d = 0.25 leaves 1.
            const f32 occlusion = 0.8f * std::clamp(1.0f - d / 0.25f, 0.0f, 1.0f);
            const f32 expected = 1.0f - occlusion;
            const f32 got = texels[(y * kAOFull + x) * 4];
            // Two steps of an 8-bit channel are allowed for rounding.
            wrong += std::fabs(got - expected) > 2.0f / 255.0f ? 1 : 0;
            darkened += got < 0.99f ? 1 : 0;
        }
    EXPECT_EQ(wrong, 0u);
    // The box alone covers about 16 × 24 = 384 pixels, so 100 is a loose lower bound showing that
    // the pass drew something.
    EXPECT_GT(darkened, 100u);
}

TEST_F(GlAOVolumesTest, WithoutVolumesTheTargetIsClearedAndSwitchingOffClearsOnceMore)
{
    // Dirty the target first with a volume.
    m_manager.AddAOVolume(Box(), 0);
    Frame();
    ASSERT_EQ(m_manager.RenderAOVolumes(m_raw, 0, 0), EAOVolumePass::Volumes);
    m_manager.UpdateAOVolumesState();
    // Drops the volume added above, so the next upload carries none and the pass falls back to
    // clearing.
    m_manager.ResetFrame();
    Frame();
    EXPECT_EQ(m_manager.RenderAOVolumes(m_raw, 0, 0), EAOVolumePass::Clear);
    const std::vector<f32> texels = ReadAO();
    f32 darkest = 1.0f;
    for (size_t i = 0; i < texels.size(); i += 4)
        darkest = std::min(darkest, texels[i]);
    // Exact equality holds because a full channel reads back as exactly 1.
    EXPECT_EQ(darkest, 1.0f);

    m_manager.UpdateAOVolumesState();
    // The switch goes off after the state update, so the manager still counts the frame before as
    // one with volumes and clears once.
    m_manager.SetAOVolumes(true, false, 128);
    EXPECT_EQ(m_manager.RenderAOVolumes(m_raw, 0, 0), EAOVolumePass::Clear) << "the first frame after switching off";
    // This update is the first to see the switch off, so the next call has nothing left to clear.
    m_manager.UpdateAOVolumesState();
    EXPECT_EQ(m_manager.RenderAOVolumes(m_raw, 0, 0), EAOVolumePass::None);
}
} // namespace
} // namespace NZyrEngine
