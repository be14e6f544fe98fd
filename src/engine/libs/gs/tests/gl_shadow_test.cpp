// The shadow system's GPU work on the offscreen OpenGL device with the engine's own shaders: a flat depth map
// converted (and blurred) into EVSM moments, and the depth reduction of a scene depth holding two depths over sky.
#include "gl_engine_assets_fixture.h"

#include "gs/predefined_states.h"
#include "gs/raw_interface.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
class GlShadowTest : public CGlEngineAssetsTest
{
protected:
    void CreateCanvas()
    {
        SCanvasSettings settings;
        settings.windowRect[2] = 64;
        settings.windowRect[3] = 64;
        ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
        m_raw = GetDefaultRawInterface();
        CMatrix44 projection;
        MakePerspectiveFov(&projection, 1.0f, 1.0f, 1.0f, 101.0f);
        m_canvas.GetRenderer().SetMonoView(0, IdentityMatrix44(), projection, 1.0f, 101.0f);
    }

    // Writes depth into a rectangle of a depth view (the whole view for a zero size) through the full-screen
    // triangle with a collapsed depth range.
    void WriteDepth(IGsView* depthView, u32 x, u32 y, u32 w, u32 h, f32 depth)
    {
        if (!m_fill.IsLoaded())
        {
            ASSERT_EQ(m_fill.Load("evsmconvert_vs", EGsStage::Vertex), kOk);
        }
        m_raw->context->OMSetRenderTargets(0, nullptr, depthView);
        m_raw->SetDepthStencilState(6);
        m_raw->SetRasterizerState(2, 0);
        m_raw->SetBlendState(0);
        m_raw->ClearInputAssembler();
        m_raw->SetPrimitiveTopology(4);
        m_raw->SetVertexShader(m_fill.GetVertex());
        m_raw->ClearPixelShader();
        m_raw->SetViewport(x, y, w, h, depth, depth);
        m_raw->Draw(3);
        m_raw->ClearRenderTargets(1);
        m_raw->ClearVertexShader();
    }
    void TearDown() override
    {
        EXPECT_EQ(m_fill.Release(), kOk);
        CGlEngineAssetsTest::TearDown();
    }

    CGRawInterface* m_raw = nullptr;
    CGStandaloneShader m_fill;
};

TEST_F(GlShadowTest, AFlatDepthConvertsToTheDocumentedMomentsInEverySampleLevel)
{
    for (u32 msaa : {0u, 2u})
    {
        SCOPED_TRACE(msaa);
        GetRenderSettings() = SRenderSettings{};
        SetShadowResolution(256);
        SetShadowMsaa(msaa);
        CreateCanvas();
        CGRenderTargetPool& pool = m_canvas.GetTargetPool();
        CGDepthBuffer* depth = pool.FindDepthTarget(ZYR_SYM("k_shadow_depth_map0"));
        ASSERT_NE(depth, nullptr);
        // A point 10 units away from a light with near 1 and far 40.
        f32 warp[5];
        MakeEvsmWarp(true, 1.0f, 40.0f, warp);
        const f32 z = warp[0] + warp[1] / 10.0f;
        m_raw->context->ClearDepthStencilView(depth->GetDepthView(false), kGsClearDepth, z, 0);
        m_canvas.GetShadowSystem().FilterLocalMap(m_raw, nullptr, 3, 3.0f, 1.0f, 1.0f, 40.0f);
        EXPECT_TRUE(m_canvas.GetShadowSystem().GetLastFilterPlan().blur);

        // Slices 3 and 2 of the filtered array, each copied into the (2-D) scratch target and read as floats.
        const CGRenderTarget* filtered = pool.FindTarget(ZYR_SYM("k_shadow_map"));
        const CGRenderTarget* scratch = pool.FindTarget(ZYR_SYM("k_temp_evsm_texture"));
        ASSERT_NE(filtered, nullptr);
        ASSERT_NE(scratch, nullptr);
        const auto readSlice = [&](u32 slice, std::vector<f32>* out) {
            IGsResource* source = nullptr;
            filtered->mainView->GetResource(&source);
            m_raw->CopySubresource(source, scratch->mainView, slice, 0, 0, 0);
            SafeRelease(&source);
            IGsResource* copy = nullptr;
            scratch->mainView->GetResource(&copy);
            const bool read = CGsGlPlatform::ReadTextureFloats(copy, out);
            SafeRelease(&copy);
            return read;
        };
        std::vector<f32> texels;
        ASSERT_TRUE(readSlice(3, &texels));
        ASSERT_EQ(texels.size(), 256u * 256u * 4u);
        f32 expected[4];
        EvsmMoments((10.0f - 1.0f) / 39.0f, expected);
        for (u64 texel : {0ull, 255ull, 256ull * 128 + 77, 256ull * 256 - 1})
            for (u32 c = 0; c < 4; ++c)
                EXPECT_NEAR(texels[texel * 4 + c], expected[c], 1e-3f) << "texel " << texel << " channel " << c;
        // Other slices are left alone.
        ASSERT_TRUE(readSlice(2, &texels));
        EXPECT_EQ(texels[0], 0.0f);
        ASSERT_EQ(m_canvas.ReleaseResources(), kOk);
    }
}

// Where a cascade map holds no caster its depth stays at the clear value 1: that converts to the moments of the
// far end (t = 1), unshadowed, not to those of an occluder at the light.
TEST_F(GlShadowTest, AClearedCascadeMapConvertsToTheMomentsOfItsFarEnd)
{
    CreateCanvas();
    CGRenderTargetPool& pool = m_canvas.GetTargetPool();
    CGDepthBuffer* depth = pool.FindDepthTarget(ZYR_SYM("k_cascade_depth_map0"));
    ASSERT_NE(depth, nullptr);
    m_raw->context->ClearDepthStencilView(depth->GetDepthView(false), kGsClearDepth, 1.0f, 0);
    m_canvas.GetShadowSystem().FilterCascadeMap(m_raw, nullptr, 0, 1, 0, 0.0f, 0);

    const CGRenderTarget* filtered = pool.FindTarget(ZYR_SYM("k_shadow_map_cascade"));
    const CGRenderTarget* scratch = pool.FindTarget(ZYR_SYM("k_temp_cascade_evsm_texture"));
    ASSERT_NE(filtered, nullptr);
    ASSERT_NE(scratch, nullptr);
    IGsResource* source = nullptr;
    filtered->mainView->GetResource(&source);
    m_raw->CopySubresource(source, scratch->mainView, 1, 0, 0, 0);
    SafeRelease(&source);
    IGsResource* copy = nullptr;
    scratch->mainView->GetResource(&copy);
    std::vector<f32> texels;
    const bool read = CGsGlPlatform::ReadTextureFloats(copy, &texels);
    SafeRelease(&copy);
    ASSERT_TRUE(read);
    const u64 side = static_cast<u64>(filtered->width);
    ASSERT_EQ(texels.size(), side * side * 4);
    f32 expected[4];
    EvsmMoments(1.0f, expected);
    for (const u64 texel : {u64{0}, side * (side / 2) + 9, side * side - 1})
        for (u32 c = 0; c < 4; ++c)
            EXPECT_NEAR(texels[texel * 4 + c], expected[c], 1e-3f) << "texel " << texel << " channel " << c;
}

TEST_F(GlShadowTest, TheDepthReductionFindsTheRangeOfTheDepthsOverSky)
{
    GetRenderSettings().preset.ambientOcclusion = 0;
    CreateCanvas();
    CGShadowSystem& shadows = m_canvas.GetShadowSystem();
    alignas(16) u8 record[kLightRecordCopyBytes] = {};
    InitDefaultLightRecord(record);
    CGLightInstance sun;
    sun.record = record;
    sun.localDirection = {0.0f, -1.0f, 0.0f};
    shadows.BeginFrame();
    shadows.RequestCascadeShadow(&sun);
    shadows.CollectShadowLights(nullptr, 0);
    m_canvas.GetRenderer().EndFrame();
    ASSERT_EQ(shadows.GetReadbackLatency(), 2u);
    shadows.FrameTick();

    CGDepthBuffer* depth = m_canvas.GetTargetPool().FindDepthTarget(ZYR_SYM("k_default_depth"));
    ASSERT_NE(depth, nullptr);
    IGsView* view = depth->GetDepthView(false);
    // Sky everywhere, then view depth 20 in one corner and 60 in another (depth = 1.01 − 1.01 / v).
    m_raw->context->ClearDepthStencilView(view, kGsClearDepth, 1.0f, 0);
    WriteDepth(view, 0, 0, 16, 16, 1.01f - 1.01f / 20.0f);
    WriteDepth(view, 40, 30, 20, 20, 1.01f - 1.01f / 60.0f);
    shadows.DispatchDepthReduction(m_raw, 0);
    shadows.FrameTick();
    EXPECT_EQ(shadows.GetDispatchCount(), 1u);
    f32 splits[4];
    f32 distances[4];
    shadows.ComputeSplits(0, splits, distances);
    f32 minimum[3];
    f32 maximum[3];
    shadows.ReadReduction(0, minimum, maximum);
    EXPECT_NEAR(minimum[0], 0.19f, 1e-4f);
    EXPECT_NEAR(maximum[0], 0.59f, 1e-4f);
    EXPECT_NEAR(distances[3], 60.0f, 1e-2f);
    EXPECT_NEAR(distances[0], 20.0f * std::pow(3.0f, 0.25f), 1e-2f);

    // Sky alone: the whole range.
    m_raw->context->ClearDepthStencilView(view, kGsClearDepth, 1.0f, 0);
    shadows.DispatchDepthReduction(m_raw, 0);
    shadows.FrameTick();
    shadows.ComputeSplits(0, splits, distances);
    shadows.ReadReduction(0, minimum, maximum);
    EXPECT_EQ(minimum[0], 0.0f);
    EXPECT_EQ(maximum[0], 1.0f);
}
} // namespace
} // namespace NZyrEngine
