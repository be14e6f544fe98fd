// The full-screen effects chain on the offscreen OpenGL device with the engine's own "fs_*" materials: a flat
// scene colour comes out of the tone mapping as the operator's curve over its value at the white point, FXAA
// leaves a flat image as it is, and the copy that stands in for depth of field leaves "k_dof" equal to its source.
#include "gl_engine_assets_fixture.h"

#include "gs/canvas.h"
#include "gs/frame_constants.h"
#include "gs/render_passes.h"
#include "gs/render_target.h"
#include "gs/bloom_blur.h"
#include "gs/graphics_globals.h"
#include "gs/lens_flares.h"
#include "gs/raw_interface.h"
#include "gs/tests/png_writer.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The sRGB transfer curve, linear near black and a power above. A linear 0.5 encodes to about
// 0.735, or 187.5 as a byte.
f64 EncodeSrgb(f64 c)
{
    return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

class GlFullScreenChainTest : public CGlEngineAssetsTest
{
protected:
    // Returns the target's bytes in its own format, so the size depends on the target: 8 bytes per
    // texel for "k_main_pass_map", 4 for "k_tone_mapped". An unknown name records a failure and
    // gives an empty vector, so callers check the size before they index. The reference taken by
    // GetResource is given back after the read.
    std::vector<u8> Texels(const char* name)
    {
        const CGRenderTarget* target = m_canvas.FindOutputTarget(CSymbol64(CSymbol64::HashString(name)));
        EXPECT_NE(target, nullptr) << name;
        std::vector<u8> texels;
        if (target == nullptr)
            return texels;
        IGsResource* resource = nullptr;
        target->mainView->GetResource(&resource);
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(resource, &texels));
        SafeRelease(&resource);
        return texels;
    }
    // A 64 × 64 canvas whose main pass clears to grey c (sRGB); the chain must be ready. Motion blur needs
    // ambient occlusion.
    void Create(f32 c, u32 ambientOcclusion = 0)
    {
        GetRenderSettings().preset.ambientOcclusion = ambientOcclusion;
        const f32 clear[4] = {c, c, c, 1.0f};
        std::memcpy(GetRenderSettings().clearColour, clear, sizeof clear);
        SCanvasSettings settings;
        settings.windowRect[2] = 64;
        settings.windowRect[3] = 64;
        ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
        // The pass is looked up by class symbol, so the test does not depend on its position, and
        // the symbol match is what makes the static_cast valid.
        for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
            if (m_canvas.GetRenderer().GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassFullscreenEffects"))
                m_pass = static_cast<const CGRenderPassFullscreenEffects*>(m_canvas.GetRenderer().GetPass(i));
        ASSERT_NE(m_pass, nullptr);
        ASSERT_TRUE(m_pass->IsChainReady()) << "every fs_* shader compiles and links";
    }
    // No draw items are added between the two calls, so the scene is nothing but the clear colour.
    // Targets are read back after Present.
    void Frame()
    {
        m_canvas.BeginFrame();
        m_canvas.Present();
    }

    // Owned by the canvas's renderer; each new canvas needs a new lookup.
    const CGRenderPassFullscreenEffects* m_pass = nullptr;
};

TEST_F(GlFullScreenChainTest, AFlatColourIsToneMappedByTheCurveOverItsWhitePointAndFxaaKeepsIt)
{
    for (const f32 grey : {0.2f, 0.5f, 0.8f})
    {
        SCOPED_TRACE(grey);
        Create(grey);
        Frame();
        ASSERT_EQ(m_pass->GetChain().GetLastKeys()[kFsToneMapped], 0x2018u);
        const std::vector<u8> main = Texels("k_main_pass_map");
        ASSERT_EQ(main.size(), 64u * 64u * 8u);
        u16 half[4];
        std::memcpy(half, main.data(), 8);
        // The curve's input is read back from the map, not computed from the grey, so whatever
        // happens to the colour before tone mapping stays out of the expectation. One texel is
        // enough because the scene is flat.
        const f32 x = HalfValue(half[0]);
        const CToneMappingParams& tone = m_canvas.GetRenderParams().toneMapping;
        // Dividing by the curve at the white point makes an input equal to the white point come
        // out as exactly 1, or byte 255; brighter inputs are clamped to that.
        const f32 fw = ToneMappingCurve(tone.curve[0], tone.curve[1], tone.curve[2], tone.curve[3], tone.whitePoint);
        const f32 fx = ToneMappingCurve(tone.curve[0], tone.curve[1], tone.curve[2], tone.curve[3], x);
        const f64 expected = 255.0 * EncodeSrgb(std::clamp(static_cast<f64>(fx) / fw, 0.0, 1.0));
        const std::vector<u8> toneMapped = Texels("k_tone_mapped");
        ASSERT_EQ(toneMapped.size(), 64u * 64u * 4u);
        for (u64 i = 0; i < toneMapped.size(); i += 4)
            for (u64 ch = 0; ch < 3; ++ch)
                ASSERT_NEAR(toneMapped[i + ch], expected, 1.0) << "texel " << i / 4;
        EXPECT_EQ(Texels("k_viewport_target"), toneMapped) << "FXAA leaves a flat image as it is";
        // The next grey builds a new canvas, so this one is released first. TearDown releases
        // again and expects kOk from that too.
        ASSERT_EQ(m_canvas.ReleaseResources(), kOk);
    }
}

TEST_F(GlFullScreenChainTest, DepthOfFieldDisabledCopiesItsSource)
{
    Create(0.6f, 1);
    m_canvas.GetRenderParams().motionBlur.strength = 1.0f;
    Frame();
    ASSERT_EQ(m_pass->GetChain().GetLastKeys()[kFsDofDisabled], 0x8u);
    const std::vector<u8> dof = Texels("k_dof");
    // Two failed reads would both be empty and compare equal, so emptiness is ruled out first. The
    // check for a value above zero below does the same for two black images.
    ASSERT_FALSE(dof.empty());
    EXPECT_EQ(dof, Texels("k_dof_src"));
    u16 half[4];
    std::memcpy(half, dof.data(), 8);
    EXPECT_GT(HalfValue(half[0]), 0.0f) << "the resolved scene reached \"k_dof\"";
}
TEST_F(GlFullScreenChainTest, DepthOfFieldKeepsAFlatImageFlat)
{
    Create(0.6f, 1);
    m_canvas.GetRenderParams().dof.strength = 0.9f;
    m_canvas.GetRenderParams().lensBokeh.shape = 5;
    Frame();
    // A plain copy would also keep the image flat, so the test first makes sure that the effect
    // was drawn.
    ASSERT_TRUE(m_pass->GetChain().DrewDepthOfField()) << "every depth-of-field shader compiles and links";
    std::vector<f32> source;
    std::vector<f32> dof;
    for (const auto& [name, out] : {std::pair{"k_dof_src", &source}, std::pair{"k_dof", &dof}})
    {
        const CGRenderTarget* target = m_canvas.FindOutputTarget(CSymbol64(CSymbol64::HashString(name)));
        ASSERT_NE(target, nullptr);
        IGsResource* resource = nullptr;
        target->mainView->GetResource(&resource);
        ASSERT_TRUE(CGsGlPlatform::ReadTextureFloats(resource, out));
        SafeRelease(&resource);
    }
    ASSERT_EQ(dof.size(), source.size());
    // The tolerance is relative, 0.0005 for a source of 0.5. A black source would shrink it to
    // zero and let black match black.
    ASSERT_GT(source[0], 0.0f);
    for (u64 i = 0; i < dof.size(); i += 4)
        for (u64 ch = 0; ch < 3; ++ch)
            ASSERT_NEAR(dof[i + ch], source[i + ch], source[i + ch] * 1e-3f) << "texel " << i / 4;
}

TEST_F(GlFullScreenChainTest, EveryEffectRunsInATwoViewFrameWrittenAsAPicture)
{
    // Two views with bloom (compute blur), lens flares, depth of field and motion blur on; the frame is written
    // as "fullscreen_chain_two_views.png" in the test's temporary folder to look at.
    GetRenderSettings().preset.maxViewports = 2;
    GetRenderSettings().lensFlares = 1;
    SetViewportLayout(5);
    const f32 clear[4] = {0.7f, 0.5f, 0.3f, 1.0f};
    std::memcpy(GetRenderSettings().clearColour, clear, sizeof clear);
    SCanvasSettings settings;
    settings.windowRect[2] = 160;
    settings.windowRect[3] = 90;
    ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
        if (m_canvas.GetRenderer().GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassFullscreenEffects"))
            m_pass = static_cast<const CGRenderPassFullscreenEffects*>(m_canvas.GetRenderer().GetPass(i));
    ASSERT_NE(m_pass, nullptr);
    ASSERT_TRUE(m_pass->IsChainReady());
    SRenderParams& params = m_canvas.GetRenderParams();
    // Negative values brighten by powers of two, so -2 multiplies the scene by 4.
    params.exposure.exposure = -2.0f;
    // Sets one bit and keeps the other default bits.
    params.bloom.value0 |= 1u;
    params.lensFlare.value1 = 1.0f;
    params.dof.strength = 0.8f;
    params.motionBlur.strength = 1.0f;
    Frame();
    Frame();
    const CGFullScreenChain& chain = m_pass->GetChain();
    EXPECT_TRUE(chain.DrewLensFlares());
    EXPECT_TRUE(chain.DrewDepthOfField());
    EXPECT_GT(chain.GetLastComputeBlurPasses(), 0u);
    EXPECT_EQ(chain.GetLastKeys()[kFsMotionBlur], 0x8u);
    const std::vector<u8> pixels = Texels("k_back_buffer");
    ASSERT_EQ(pixels.size(), 160u * 90u * 4u);
    // Only shows that the first byte was written; how the effects look is judged from the picture.
    EXPECT_NE(pixels[0], 0u);
    EXPECT_TRUE(WriteRgbaPng(::testing::TempDir() + "fullscreen_chain_two_views.png", 160, 90, pixels));
}

TEST_F(GlFullScreenChainTest, OneWhiteTexelThroughTheComputeBlurGivesTheOuterProductOfTheWeights)
{
    Create(0.5f);
    CGBloomBlur blur;
    // The first and third names are the same target, so the result is read from the very texture
    // that received the white texel.
    ASSERT_EQ(blur.Create("k_bloom_src", "k_hi_res_bloom_blur", "k_bloom_src"), kOk);
    const CGRenderTarget* bloom = m_canvas.FindOutputTarget(ZYR_SYM("k_bloom_src"));
    ASSERT_NE(bloom, nullptr);
    ASSERT_EQ(bloom->width, 32u);
    IGsResource* bloomResource = nullptr;
    bloom->mainView->GetResource(&bloomResource);
    CGRawInterface* raw = GetDefaultRawInterface();
    const f32 zero[4] = {};
    // Everything but the one texel must be zero, or its light would add to the weights being
    // measured.
    raw->context->ClearRenderTargetView(bloom->mainView, zero);
    // (1, 1, 1) in R11G11B10F (exponent 15, no mantissa, in each channel), copied into the middle.
    const u32 white = 0x3C0u | (0x3C0u << 11) | (0x1E0u << 22);
    const SGsSubresourceData data{&white, 4};
    IGsResource* texel = nullptr;
    ASSERT_EQ(gContext.device->CreateTexture({2, 1, 1, 1, 1, 1, 26, 1, kGsUsageDefault, kGsBindShaderResource, 0, 0},
                                             &data, &texel),
              kGsOk);
    // From (16, 16) a reach of 8 covers 8 to 24, inside the 32 × 32 target, so no border clips the
    // kernel.
    raw->context->CopySubresourceRegion(bloomResource, 0, 16, 16, 0, texel, 0, nullptr);
    SafeRelease(&texel);

    blur.Render(raw, 1, 5.0f, 32, 32);
    std::vector<f32> texels;
    ASSERT_TRUE(CGsGlPlatform::ReadTextureFloats(bloomResource, &texels));
    SafeRelease(&bloomResource);
    ASSERT_EQ(texels.size(), 32u * 32u * 4u);
    f32 w[17];
    // The same 5.0 as in Render, with 17 weights for offsets -8 to 8, so w[8] is the centre. The
    // edge is the centre times e^(-64/50), about 0.278: 0.0875 becomes 0.0243. These fixed numbers
    // check the weights themselves, since the loop below would accept a wrong set used on both
    // sides.
    GaussianWeights(5.0f, 17, w);
    EXPECT_NEAR(w[8], 0.0875447f, 1e-6f);
    EXPECT_NEAR(w[0], 0.0243407f, 1e-6f);
    for (u32 y = 0; y < 32; ++y)
        for (u32 x = 0; x < 32; ++x)
        {
            const i32 dx = static_cast<i32>(x) - 16;
            const i32 dy = static_cast<i32>(y) - 16;
            const bool inside = std::abs(dx) <= 8 && std::abs(dy) <= 8;
            // Column 8 has dx = -8 and uses w[0]; column 25 has dx = 9 and lies outside. Outside,
            // the tolerance is also zero, so the texel must be exactly black.
            const f32 expected = inside ? w[dx + 8] * w[dy + 8] : 0.0f;
            const f32* got = &texels[(static_cast<u64>(y) * 32 + x) * 4];
            // Two roundings to R11G11B10F: 6 mantissa bits for red and green, 5 for blue.
            ASSERT_NEAR(got[0], expected, expected * 2.0f / 64.0f) << x << "," << y;
            ASSERT_NEAR(got[1], expected, expected * 2.0f / 64.0f) << x << "," << y;
            ASSERT_NEAR(got[2], expected, expected * 2.0f / 32.0f) << x << "," << y;
        }
    // The centre texel is w[8] squared, 0.0875447 × 0.0875447.
    EXPECT_NEAR(texels[(16 * 32 + 16) * 4], 0.00766408f, 0.00766408f / 32.0f);
    blur.Release();
}
TEST_F(GlFullScreenChainTest, TwoViewsAreCompositedIntoTheirRectanglesOfTheBackBuffer)
{
    // Layout 7 on 320 x 180: view 0 (200 x 90) above on the left, view 1 (200 x 90) below on the right. Both
    // views see the same flat scene; view 1 is faded to half, so the two rectangles differ.
    GetRenderSettings().preset.ambientOcclusion = 0;
    GetRenderSettings().preset.maxViewports = 2;
    SetViewportLayout(7);
    GetRenderSettings().viewportFades[1] = 0.5f;
    // 16 / 255 comes back as byte 16, which makes the uncovered background easy to recognise
    // below.
    const f32 clear[4] = {16.0f / 255.0f, 16.0f / 255.0f, 16.0f / 255.0f, 1.0f};
    std::memcpy(GetRenderSettings().clearColour, clear, sizeof clear);
    SCanvasSettings settings;
    settings.windowRect[2] = 320;
    settings.windowRect[3] = 180;
    ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
    // The scene is the clear colour brightened 64 times.
    m_canvas.GetRenderParams().exposure.exposure = -6.0f;
    Frame();
    const std::vector<u8> pixels = Texels("k_back_buffer");
    ASSERT_EQ(pixels.size(), 320u * 180u * 4u);
    const auto at = [&pixels](u32 x, u32 y) {
        const u8* p = &pixels[(static_cast<u64>(y) * 320 + x) * 4];
        return std::array<u8, 4>{p[0], p[1], p[2], p[3]};
    };
    // The first and last pixels each lie in a different view, and serve as the reference for its
    // whole rectangle.
    const std::array<u8, 4> a = at(0, 0);
    const std::array<u8, 4> b = at(319, 179);
    const std::array<u8, 4> background{16, 16, 16, 255};
    EXPECT_NE(a, background);
    EXPECT_NE(a, b);
    // The fade halves the stored byte: 200 becomes 100, where halving linear light would leave
    // about 146.
    EXPECT_NEAR(b[0], a[0] * 0.5, 1.0) << "the fade of view 1";
    for (u32 y = 0; y < 90; ++y)
        for (u32 x = 0; x < 200; ++x)
            ASSERT_EQ(at(x, y), a) << x << "," << y;
    // View 1 ends at the lower right corner, so it starts at 320 - 200 = 120 and 180 - 90 = 90.
    for (u32 y = 90; y < 180; ++y)
        for (u32 x = 120; x < 320; ++x)
            ASSERT_EQ(at(x, y), b) << x << "," << y;
    // (250, 40) is right of view 0 and above view 1; (60, 150) is below view 0 and left of view 1.
    // Neither view covers them, so they keep the clear colour without the brightening.
    EXPECT_EQ(at(250, 40), background);
    EXPECT_EQ(at(60, 150), background);
}
} // namespace
} // namespace NZyrEngine
