// The full-screen effects chain on the recording null device with the engine's own "fs_*" materials: which steps
// run each frame and with which permutation keys, and where the last two steps draw.
#include "gs_asset_test_support.h"

#include "gs/canvas.h"
#include "gs/predefined_states.h"
#include "gs/render_passes.h"
#include "gs/render_target.h"
#include "gs/viewport_layout.h"
#include "tools/gfx_writer/engine_pass_assets.h"

#include <array>
#include <cstring>
#include <utility>

namespace NZyrEngine
{
namespace
{
// Each test calls Create, changes settings or parameters, runs Frame and then inspects the chain's
// keys, the passes or the calls recorded by the null device. The canvas lives in the fixture but
// is built by Create, because some settings have to be chosen before its resources are made.
class FullScreenChainTest : public CGraphicsAssetTest
{
protected:
    void SetUp() override
    {
        CGraphicsAssetTest::SetUp();
        // Saved before a test can touch the settings, and put back only after the canvas has been
        // released.
        m_saved = GetRenderSettings();
        AddEnginePassAssets(&m_table);
    }
    void TearDown() override
    {
        // Also runs after tests that have released the canvas themselves, so a second release must
        // return kOk as well. It comes before the base TearDown because the canvas was created on
        // the base fixture's null device.
        EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
        GetRenderSettings() = m_saved;
        CGraphicsAssetTest::TearDown();
    }
    // Tests set VR, MSAA, lens flares and the quarter-resolution blur before this call, while
    // intensities, bloom and the resolution scale are changed between frames.
    void Create()
    {
        SCanvasSettings settings;
        settings.window = m_null.AddWindow(0, 0, 160, 90);
        settings.windowRect[2] = 160;
        settings.windowRect[3] = 90;
        ASSERT_EQ(m_canvas.CreateResources(settings), kOk);
        // The pass is found by its class symbol and not by a fixed index, so adding or reordering
        // passes does not disturb the tests. The symbol match is what makes the static_cast valid.
        for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
            if (m_canvas.GetRenderer().GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassFullscreenEffects"))
                m_pass = static_cast<CGRenderPassFullscreenEffects*>(m_canvas.GetRenderer().GetPass(i));
        ASSERT_NE(m_pass, nullptr);
        ASSERT_TRUE(m_pass->IsChainReady()) << "every step's material and permutations load from the engine assets";
        // The chain's own dispatches are counted: the exposure measurement that runs inside it and the prepass's
        // AO volume clear stay off.
        CGSceneServices& services = m_canvas.GetSceneServices();
        services.GetExposure().SetEnabled(false);
        services.GetLightingManager().SetAOVolumes(false, false, 0);
        services.GetLightingManager().UpdateAOVolumesState();
    }
    // One frame; the keys of the last view's chain.
    const u32* Frame()
    {
        // Clearing first makes every later CountCalls or scan of the calls cover exactly one
        // frame. In the keys returned, 0 stands for a step that did not run.
        m_null.ClearCalls();
        m_canvas.BeginFrame();
        m_canvas.Present();
        return m_pass->GetChain().GetLastKeys();
    }
    const CGRenderTarget* OutputOf(EGFullScreenStep step) const
    {
        return m_pass->GetChain().GetStep(step).GetBinding().GetColourTarget(0);
    }
    const CGRenderTarget* Target(const char* name)
    {
        // The name is hashed at run time because it arrives as a plain string. Callers check the
        // result against null before they read from it.
        return m_canvas.FindOutputTarget(CSymbol64(CSymbol64::HashString(name)));
    }

    CCanvasDisplay m_canvas;
    // Points into the renderer of m_canvas, so it is valid only until ReleaseResources. Tests that
    // create the canvas twice set it to null in between; otherwise the null check in Create could
    // pass on the old pointer.
    CGRenderPassFullscreenEffects* m_pass = nullptr;
    SRenderSettings m_saved;
};

TEST_F(FullScreenChainTest, DefaultFrameToneMapsIntoTheToneMappedTargetThenFxaaIntoTheViewport)
{
    Create();
    const u32* keys = Frame();
    EXPECT_EQ(keys[kFsToneMapped], 0x2018u) << "operator 2, the plain path: no flares, outlines or distortion";
    EXPECT_EQ(keys[kFsToneMapViewport], 0u);
    EXPECT_EQ(keys[kFsFxaa], 0x400u) << "FXAA quality 4";
    // Without this check the comparison of the FXAA output below could succeed on two null
    // pointers.
    ASSERT_NE(Target("k_viewport_target"), nullptr);
    EXPECT_EQ(OutputOf(kFsToneMapped), Target("k_tone_mapped"));
    EXPECT_EQ(OutputOf(kFsFxaa), Target("k_viewport_target"));
    // No motion blur by default: the source is the resolve map and neither blur nor the copy to "k_dof" runs.
    EXPECT_EQ(keys[kFsMotionBlur], 0u);
    EXPECT_EQ(keys[kFsDofDisabled], 0u);
    // Bloom: threshold, two downsamples, two passes of the blur, two upscales.
    EXPECT_EQ(keys[kFsBloomThreshold], 0x8u);
    EXPECT_EQ(keys[kFsBloomBlurV], 0x10u);
    EXPECT_EQ(keys[kFsBloomUpscale1], 0x8u);
    // The count with bloom comes from the second frame, so work done only in a canvas's first
    // frame cannot enter the difference. Turning bloom off must then remove 1 + 2 + 4 + 2 = 9
    // draws.
    Frame();
    const u64 withBloom = m_null.CountCalls("DrawInstanced");
    GetRenderSettings().bloom = 0;
    keys = Frame();
    EXPECT_EQ(keys[kFsBloomThreshold], 0u);
    EXPECT_EQ(withBloom - m_null.CountCalls("DrawInstanced"), 9u) << "threshold, 2 downsamples, 2 × 2 blurs, 2 upscales";
}

TEST_F(FullScreenChainTest, ToneMappingAndFxaaKeysFollowTheSettingsAndParameters)
{
    struct SCase
    {
        const char* what;
        i32 fxaaQuality;
        i32 toneOperator;
        f32 outline;
        u32 toneKey;
        u32 fxaaKey;
    };
    // For qualities 4 and 6 the FXAA key is the bit at quality + 6: 0x400 and 0x1000. Quality 0
    // has a copy bit of its own, 0x100000. In the tone-mapping key, 0x8 is common to all cases,
    // operator 2 adds 0x10, operator 5 adds 0x400, and the plain path adds 0x2000.
    const SCase cases[] = {
        {"FXAA quality 0 copies", 0, 2, 0.0f, 0x2018, 0x100000},
        {"quality 6", 6, 2, 0.0f, 0x2018, 0x1000},
        {"operator 0", 4, 0, 0.0f, 0x2008, 0x400},
        {"operator 5", 4, 5, 0.0f, 0x2408, 0x400},
        {"an outline leaves the plain path", 4, 2, 1.0f, 0x18, 0x400},
        {"an outline of 2^-21 does not", 4, 2, 4.7683716e-7f, 0x2018, 0x400},
    };
    Create();
    for (const SCase& c : cases)
    {
        SRenderParams& params = m_canvas.GetRenderParams();
        params.fxaa.quality = c.fxaaQuality;
        params.toneMapping.op = c.toneOperator;
        // The threshold for leaving the plain path is strict: at exactly 2^-21 the key stays
        // 0x2018, and at 1.0 it loses 0x2000 and becomes 0x18.
        std::memcpy(reinterpret_cast<u8*>(&params) + 552, &c.outline, 4);
        const u32* keys = Frame();
        EXPECT_EQ(keys[kFsToneMapped], c.toneKey) << c.what;
        EXPECT_EQ(keys[kFsFxaa], c.fxaaKey) << c.what;
    }
}

TEST_F(FullScreenChainTest, InVrToneMappingWritesTheViewportTargetAndFxaaDoesNotRun)
{
    // Set before Create so that the canvas is already built for VR.
    GetRenderSettings().preset.vr = 1;
    Create();
    ASSERT_FALSE(UseDesktopPostEffects());
    const u32* keys = Frame();
    EXPECT_EQ(keys[kFsToneMapped], 0u);
    EXPECT_EQ(keys[kFsFxaa], 0u);
    EXPECT_EQ(keys[kFsToneMapViewport] & kFsKeyVr, kFsKeyVr);
    // The mask keeps bits 3 to 12, so this compares the operator part (0x18, as for operator 2 on
    // the desktop) and leaves out the plain-path bit 0x2000 and the VR bit checked above.
    EXPECT_EQ(keys[kFsToneMapViewport] & 0x1FF8u, 0x18u);
}

TEST_F(FullScreenChainTest, MsaaSourceSetsItsBit)
{
    // Has to come before Create, which makes the targets. The device may still refuse, hence the
    // test of IsMsaaEnabled afterwards.
    SetMsaa(1);
    Create();
    if (!IsMsaaEnabled())
        GTEST_SKIP() << "the null device gives no multisampled targets here";
    // The default key 0x2018 with bit 21, 0x200000, added for the multisampled source.
    EXPECT_EQ(Frame()[kFsToneMapped], 0x202018u);
}

TEST_F(FullScreenChainTest, MotionBlurCopiesWhileAHistoryIsResetAndBlursThroughTheTilesAfter)
{
    Create();
    m_canvas.GetRenderParams().motionBlur.strength = 1.0f;
    // A new view's history counts as reset: copy, no tiles.
    const u32* keys = Frame();
    EXPECT_EQ(keys[kFsMotionBlur], 0x100000u);
    EXPECT_EQ(keys[kFsVelocityTiles2], 0u);
    EXPECT_EQ(keys[kFsDofDisabled], 0x8u) << "the blurred image reaches \"k_dof\" through the copy";
    // The second frame has a history, so the velocity tiles are built at both sizes, the neighbour
    // maximum is taken and the blur itself replaces the copy.
    keys = Frame();
    EXPECT_EQ(keys[kFsVelocityTiles2], 0x10u);
    EXPECT_EQ(keys[kFsVelocityTiles32], 0x8u);
    EXPECT_EQ(keys[kFsVelocityNeighbourMax], 0x8u);
    EXPECT_EQ(keys[kFsMotionBlur], 0x8u);
    // A reset in the middle of a run must behave like a new view: the next frame copies again and
    // builds no tiles, although the blur strength is unchanged.
    m_canvas.GetRenderer().ResetViewHistory(0);
    keys = Frame();
    EXPECT_EQ(keys[kFsMotionBlur], 0x100000u);
    EXPECT_EQ(keys[kFsVelocityTiles2], 0u);
}

TEST_F(FullScreenChainTest, BloomAtExactly2ToTheMinus23IsSkipped)
{
    Create();
    SRenderParams& params = m_canvas.GetRenderParams();
    // 1.1920929e-7 is 2^-23, and the comparison is strict, so this exact value still counts as no
    // bloom. Raising the main intensity alone to 2.0e-7 is enough to bring the threshold step
    // back.
    params.bloom.intensity = 1.1920929e-7f;
    params.altBloom.intensity = 1.1920929e-7f;
    EXPECT_EQ(Frame()[kFsBloomThreshold], 0u);
    params.bloom.intensity = 2.0e-7f;
    EXPECT_EQ(Frame()[kFsBloomThreshold], 0x8u);
    params.bloom.value3 = 0; // no blur passes: the downsamples and upscales still run
    const u32* keys = Frame();
    EXPECT_EQ(keys[kFsBloomBlurH], 0u);
    EXPECT_EQ(keys[kFsBloomDownsample1], 0x8u);
    EXPECT_EQ(keys[kFsBloomUpscale1], 0x8u);
}
TEST_F(FullScreenChainTest, TheComputeBloomBlurDispatchesRowsThenColumnsPerPass)
{
    struct SCase
    {
        u32 quarter;
        i32 passes;
        u32 dispatches;
        bool downsampled;
    };
    // Each pass is two dispatches, rows and then columns: 2 passes give 4, 1 gives 2, and 0 gives
    // none. The downsample and upscale depend on the resolution and not on the number of passes.
    const SCase cases[] = {
        {0, 2, 4, false}, // half resolution: the threshold target is blurred in place
        {1, 0, 0, true},  // quarter resolution, no passes: still downsampled and upscaled
        {1, 1, 2, true},
    };
    for (const SCase& c : cases)
    {
        // Labels a failure with its case: 2, 10 or 11.
        SCOPED_TRACE(c.quarter * 10 + c.passes);
        GetRenderSettings().preset.quarterResBloomBlur = c.quarter;
        Create();
        SRenderParams& params = m_canvas.GetRenderParams();
        // Bit 0 of this value selects the compute blur in place of the pixel-shader blur, so the
        // pixel blur's key must be 0 below.
        params.bloom.value0 |= 1u;
        params.bloom.value3 = c.passes;
        const u32* keys = Frame();
        EXPECT_EQ(m_null.CountCalls("Dispatch"), c.dispatches);
        EXPECT_EQ(keys[kFsBloomBlurH], 0u) << "no pixel blur";
        EXPECT_EQ(keys[kFsBloomDownsample0] != 0, c.downsampled);
        EXPECT_EQ(keys[kFsBloomUpscale1] != 0, c.downsampled);
        EXPECT_EQ(keys[kFsBloomDownsample1], 0u);
        // With no passes nothing is dispatched, so the constants are checked only for the other
        // cases. The height at quarter resolution is 90 / 4 rounded down to 22. Row 8 is the
        // centre of the 17 taps and holds the same value that GaussianWeights gives for sigma 5.
        const SGBloomBlurConstants& constants = m_pass->GetChain().GetBloomBlur().GetConstants();
        if (c.passes != 0)
        {
            // 160 × 90 at half (quarter) resolution; sigma 5 by default.
            EXPECT_EQ(constants.width, c.quarter != 0 ? 40u : 80u);
            EXPECT_EQ(constants.height, c.quarter != 0 ? 22u : 45u);
            EXPECT_NEAR(constants.weights[8][0], 0.0875447f, 1e-6f);
            EXPECT_EQ(constants.weights[0][3], constants.weights[16][0]);
        }
        // The setting is applied through Create, so every case needs a new canvas, and the old one
        // has to be released first.
        ASSERT_EQ(m_canvas.ReleaseResources(), kOk);
        m_pass = nullptr;
    }
}

TEST_F(FullScreenChainTest, TheChainIsMadeAgainWithTheCanvas)
{
    GetRenderSettings().lensFlares = 1;
    Create();
    ASSERT_EQ(m_canvas.ReleaseResources(), kOk);
    m_pass = nullptr;
    // Drops whatever the first creation and the release wrote, so that each line left after the
    // second Create counts as a failure and is shown with its text. Lens flares are switched on so
    // that their resources are made twice as well.
    CapturedLog().clear();
    Create();
    for (const auto& [level, text] : CapturedLog())
        ADD_FAILURE() << text;
    EXPECT_TRUE(m_pass->GetChain().GetLensFlares().IsCreated());
}

// The viewport composite on the same canvas (160 x 90).
class ViewportCompositeTest : public FullScreenChainTest
{
protected:
    // Returns null when the renderer has no such pass. The lookup is repeated on each call, so no
    // pointer is kept past a release of the canvas.
    const CGRenderPassViewport* Composite()
    {
        for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
            if (m_canvas.GetRenderer().GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassViewport"))
                return static_cast<const CGRenderPassViewport*>(m_canvas.GetRenderer().GetPass(i));
        return nullptr;
    }
    // The composite's last scissor rectangle (left, top, right, bottom), as the device was given it.
    std::array<u64, 4> LastScissor()
    {
        // The rectangle comes from the pass's own record and is then matched with the device
        // calls: some RSSetScissorRects of this frame must carry the same four edges in arguments
        // 1 to 4. A wrong record would therefore fail here and not mislead the caller.
        const SGsRect r = Composite()->GetLastScissor();
        std::array<u64, 4> rect{static_cast<u64>(r.left), static_cast<u64>(r.top), static_cast<u64>(r.right),
                                static_cast<u64>(r.bottom)};
        bool given = false;
        for (const SGsCall& call : m_null.Calls())
            given |= std::strcmp(call.name, "RSSetScissorRects") == 0 && call.args[1] == rect[0] &&
                     call.args[2] == rect[1] && call.args[3] == rect[2] && call.args[4] == rect[3];
        EXPECT_TRUE(given);
        return rect;
    }
};

TEST_F(ViewportCompositeTest, AViewAtHalfScaleIsUpscaledByTheCubicFilterWithinItsRenderedPart)
{
    // A non-zero bias makes the first constant tell: 1 - 0.5 x 0.5 = 0.75, where no bias would
    // give 1.
    GetRenderSettings().brightnessBias = 0.5f;
    Create();
    const CGRenderPassViewport* composite = Composite();
    ASSERT_NE(composite, nullptr);
    ASSERT_NE(composite->GetCubicShader(), nullptr) << "the composite shaders load from the engine assets";
    Frame();
    EXPECT_FALSE(composite->LastWasCubic()) << "rendered at its rectangle's size";
    EXPECT_EQ(composite->GetLastConstants()[0], 0.75f) << "1 - 0.5 x the brightness bias";
    EXPECT_EQ(composite->GetLastConstants()[8], 1.0f);
    EXPECT_EQ(LastScissor(), (std::array<u64, 4>{0, 0, 160, 90}));

    GetRenderSettings().resolutionScale = 0.5f;
    Frame();
    EXPECT_TRUE(composite->LastWasCubic());
    const CGRenderTarget* target = Target("k_viewport_target");
    ASSERT_NE(target, nullptr);
    const SGSize render = GetViewportRenderSize(0, {160, 90});
    // Only part of the target is rendered at half scale. The limits passed to the shader lie half
    // a texel inside that part, so filtering does not pick up texels beyond it. A rendered width
    // of 80 in a target of 160, for example, would give 79.5 / 160 = 0.496875.
    ASSERT_LT(render.width, static_cast<i32>(target->width));
    EXPECT_FLOAT_EQ(composite->GetLastConstants()[8], (render.width - 0.5f) / static_cast<f32>(target->width));
    EXPECT_FLOAT_EQ(composite->GetLastConstants()[9], (render.height - 0.5f) / static_cast<f32>(target->height));
    bool boundCubic = false;
    for (const SGsCall& call : m_null.Calls())
        boundCubic |= std::strcmp(call.name, "SetShader") == 0 &&
                      call.args[1] == reinterpret_cast<u64>(composite->GetCubicShader());
    EXPECT_TRUE(boundCubic);

    // The upscale filter off: the plain shader.
    GetRenderSettings().upscaleFilter = 0;
    Frame();
    EXPECT_FALSE(composite->LastWasCubic());
}

TEST_F(ViewportCompositeTest, ARectangleReachingOutsideGetsAClampedScissor)
{
    Create();
    // Half the width, moved right by half: the right half lies outside the back buffer.
    SetViewportSubRect(0, SGViewportSubRect{0.75f, 0.0f, 0.5f, 1.0f});
    Frame();
    // The left edge is 0.75 x 160 = 120. The right edge would be 120 + 80 = 200 and is clamped to
    // the back buffer's 160.
    EXPECT_EQ(LastScissor(), (std::array<u64, 4>{120, 0, 160, 90}));
    // The rectangle is set through a free function and not on the canvas, so the full view is put
    // back by hand for later tests.
    SetViewportSubRect(0, SGViewportSubRect{0.0f, 0.0f, 1.0f, 1.0f});
}

TEST(DepthOfFieldNames, TiersAndShaderNames)
{
    struct SCase
    {
        f32 strength;
        u32 tier;
    };
    // Both limits are strict: above 0.6 is high, above 0.3 is medium, and the rest is low. The
    // pairs on either side of each limit pin this down.
    for (const SCase& c : {SCase{1.0f, kDofTierHigh}, SCase{0.61f, kDofTierHigh}, SCase{0.6f, kDofTierMedium},
                           SCase{0.31f, kDofTierMedium}, SCase{0.3f, kDofTierLow}, SCase{0.0f, kDofTierLow}})
        EXPECT_EQ(DofTierOfStrength(c.strength), c.tier) << c.strength;
    char name[64];
    // The shape is written with two digits, so 5 becomes "05". The far-only part is added after
    // the tier.
    DofGatherShaderName(5, kDofTierHigh, false, name, sizeof name);
    EXPECT_STREQ(name, "dofgather_ps_05_hi");
    DofGatherShaderName(0, kDofTierLow, true, name, sizeof name);
    EXPECT_STREQ(name, "dofgather_ps_00_low_faronly");
    // The second argument is an exponent: 1 gives msaa2x and 2 gives msaa4x.
    DofStageShaderName("dofcomposite_ps", 2, true, true, false, name, sizeof name);
    EXPECT_STREQ(name, "dofcomposite_ps_msaa4x_altfx_fogblur");
    // The third argument is true here too, yet the far-only name holds just the MSAA and far-only
    // parts.
    DofStageShaderName("dofdownscale_ps", 1, true, false, true, name, sizeof name);
    EXPECT_STREQ(name, "dofdownscale_ps_msaa2x_faronly");
}

TEST_F(FullScreenChainTest, DepthOfFieldGathersThroughTheShapeAtTheTierOfItsStrength)
{
    Create();
    const CGDepthOfField& dof = m_pass->GetChain().GetDepthOfField();
    ASSERT_TRUE(dof.IsCreated());
    SRenderParams& params = m_canvas.GetRenderParams();
    Frame();
    EXPECT_FALSE(m_pass->GetChain().DrewDepthOfField()) << "strength 0, no fog blur";
    struct SCase
    {
        f32 strength;
        u32 shape;
        u32 tier;
    };
    // 0.6 and 0.3 sit exactly on the tier limits and fall to the lower tier. The shaders are
    // compared by pointer, so shape and tier must both have reached the choice.
    for (const SCase& c : {SCase{0.6f, 5, kDofTierMedium}, SCase{0.3f, 2, kDofTierLow}, SCase{0.9f, 5, kDofTierHigh}})
    {
        params.dof.strength = c.strength;
        params.lensBokeh.shape = c.shape;
        const u32* keys = Frame();
        ASSERT_TRUE(m_pass->GetChain().DrewDepthOfField()) << c.strength;
        EXPECT_EQ(keys[kFsDofDisabled], 0u) << "no copy while depth of field runs";
        EXPECT_EQ(dof.GetLastChoice().gather, dof.GetGatherShader(c.shape, c.tier, false)) << c.strength;
        EXPECT_EQ(dof.GetLastChoice().downscale, dof.GetDownscaleShader(0, false, false));
        EXPECT_TRUE(dof.GetLastChoice().nearMask);
        EXPECT_EQ(m_null.CountCalls("Dispatch"), 2u) << "the near mask and its dilation";
        EXPECT_EQ(keys[kFsToneMapped] & kFsKeyPlainToneMap, 0u) << "depth of field leaves the plain path";
    }
}

TEST_F(FullScreenChainTest, WithoutTheFullPathTheFarOnlyShadersRunAndNoComputeShader)
{
    // Without the full path there is no near mask, so the two dispatches of the ordinary case
    // disappear. The shape is left at its default, which is 0.
    GetRenderSettings().dofFullPath = 0;
    Create();
    const CGDepthOfField& dof = m_pass->GetChain().GetDepthOfField();
    m_canvas.GetRenderParams().dof.strength = 0.9f;
    Frame();
    ASSERT_TRUE(m_pass->GetChain().DrewDepthOfField());
    EXPECT_EQ(dof.GetLastChoice().downscale, dof.GetFarOnlyDownscaleShader(0));
    EXPECT_EQ(dof.GetLastChoice().gather, dof.GetGatherShader(0, kDofTierHigh, true));
    EXPECT_FALSE(dof.GetLastChoice().nearMask);
    EXPECT_EQ(m_null.CountCalls("Dispatch"), 0u);
}

TEST_F(FullScreenChainTest, FogBlurAloneRunsTheDepthOfFieldChain)
{
    Create();
    SRenderParams& params = m_canvas.GetRenderParams();
    // The depth-of-field strength stays 0 throughout, so only the fog can start the chain. It
    // takes a blur amount and a non-zero fourth colour value together, and the setting switched
    // off below overrides both.
    params.fog.blur = 0.5f;
    params.fog.colour[3] = 0.0f;
    Frame();
    EXPECT_FALSE(m_pass->GetChain().DrewDepthOfField()) << "fog blur needs the fog colour's fourth value";
    params.fog.colour[3] = 1.0f;
    Frame();
    EXPECT_TRUE(m_pass->GetChain().DrewDepthOfField());
    GetRenderSettings().dof = 0;
    Frame();
    EXPECT_FALSE(m_pass->GetChain().DrewDepthOfField()) << "the depth-of-field setting off";
}

TEST_F(FullScreenChainTest, OutlinesRunAboveTheirThresholdWithTheKeyOfTheColoursInUse)
{
    GetRenderSettings().preset.outlines = 1;
    Create();
    CGRenderPassOutlines* outlines = nullptr;
    for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
        if (m_canvas.GetRenderer().GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassOutlines"))
            outlines = static_cast<CGRenderPassOutlines*>(m_canvas.GetRenderer().GetPass(i));
    ASSERT_NE(outlines, nullptr);
    const CGRenderTarget* outlineTarget = Target("k_outline_target");
    ASSERT_NE(outlineTarget, nullptr);
    // Argument 0 is the number of views and argument 1 the first one. The count is checked first
    // so that a call binding no colour target cannot match.
    const auto boundOutlineTarget = [&] {
        for (const SGsCall& call : m_null.Calls())
            if (std::strcmp(call.name, "OMSetRenderTargets") == 0 && call.args[0] >= 1 &&
                call.args[1] == reinterpret_cast<u64>(outlineTarget->mainView))
                return true;
        return false;
    };
    COutlineParams& outline = m_canvas.GetRenderParams().outline;
    outline.intensity = 4.7683716e-7f; // 2^-21: nothing at all
    Frame();
    EXPECT_EQ(outlines->GetLastKey(), 0u);
    EXPECT_FALSE(boundOutlineTarget());
    outline.intensity = 1.0f;
    const u32* keys = Frame();
    // Colour i sets bit 10 + i, next to the common 0x8: all four give 0x3C08. Clearing the fourth
    // component of colours 0 and 2 removes 0x400 and 0x1000 and leaves 0x2808.
    EXPECT_EQ(outlines->GetLastKey(), 0x3C08u) << "the four default colours are all in use";
    EXPECT_TRUE(boundOutlineTarget());
    EXPECT_EQ(keys[kFsToneMapped] & kFsKeyPlainToneMap, 0u) << "outlines leave the plain tone-mapping path";
    outline.colours[0][3] = 0.0f;
    outline.colours[2][3] = 0.0f;
    Frame();
    EXPECT_EQ(outlines->GetLastKey(), 0x2808u);
}

TEST_F(FullScreenChainTest, TheDepthDownscaleWritesTheLowResolutionDepthOfTheToggle)
{
    Create();
    const CGRenderPassLowresTransparents* lowres = nullptr;
    for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
        if (m_canvas.GetRenderer().GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassLowresTransparents"))
            lowres = static_cast<const CGRenderPassLowresTransparents*>(m_canvas.GetRenderer().GetPass(i));
    ASSERT_NE(lowres, nullptr);
    ASSERT_TRUE(lowres->GetDepthDownscale(0).IsCreated());
    // The canvas flips the toggle every frame; the downscale follows it.
    i32 previous = -1;
    for (u32 frame = 0; frame < 3; ++frame)
    {
        Frame();
        const u64 toggle = m_canvas.GetTargetPool().GetLowResDepthToggle();
        ASSERT_EQ(lowres->GetLastDownscale(), static_cast<i32>(toggle)) << frame;
        EXPECT_NE(lowres->GetLastDownscale(), previous) << frame;
        previous = lowres->GetLastDownscale();
        const CGRenderTarget* written = lowres->GetDepthDownscale(static_cast<u32>(toggle)).GetBinding().GetDepthTarget();
        EXPECT_EQ(written, Target(toggle == 0 ? "k_lowres_depth0" : "k_lowres_depth1"));
    }
}

TEST_F(FullScreenChainTest, TheTwoDimensionalPassesProjectTheOutputWithItsOriginTopLeft)
{
    Create();
    Frame();
    struct SCase
    {
        const char* cls;
        f32 y;       // the y scale
        f32 yOffset; // where row 0 lands
        f32 z;
        f32 zOffset;
    };
    // x runs from -1 at column 0 to 160 x 2 / 160 - 1 = 1 at the right edge for both passes. In
    // the first, row 0 lands at y = 1 and row 90 at -1; in the debug pass row 0 lands at -1 and y
    // grows from there. The first also maps z from -1..1 to 0..1, while the debug pass negates it.
    const SCase cases[] = {
        {"CGRenderPass2D", -2.0f / 90.0f, 1.0f, 0.5f, 0.5f},
        {"CGRenderPassDebug2D", 2.0f / 90.0f, -1.0f, -1.0f, 0.0f},
    };
    for (const SCase& c : cases)
    {
        CGRenderPass* pass = nullptr;
        for (u32 i = 0; i < m_canvas.GetRenderer().GetPassCount(); ++i)
            if (m_canvas.GetRenderer().GetPass(i)->GetClassSymbol() == CSymbol64(CSymbol64::HashString(c.cls)))
                pass = m_canvas.GetRenderer().GetPass(i);
        ASSERT_NE(pass, nullptr) << c.cls;
        f32 m[16];
        // The matrix starts at offset 64 of the pass constants, with its translation in elements
        // 12 to 14.
        std::memcpy(m, pass->binding.GetPassConstants() + 64, sizeof m);
        EXPECT_FLOAT_EQ(m[0], 2.0f / 160.0f) << c.cls;
        EXPECT_FLOAT_EQ(m[5], c.y) << c.cls;
        EXPECT_FLOAT_EQ(m[10], c.z) << c.cls;
        EXPECT_EQ(m[12], -1.0f) << c.cls;
        EXPECT_EQ(m[13], c.yOffset) << c.cls;
        EXPECT_FLOAT_EQ(m[14], c.zOffset) << c.cls;
        EXPECT_EQ(m[15], 1.0f) << c.cls;
    }
}

TEST_F(FullScreenChainTest, LightShaftAndAirLightListsWithoutDrawsChangeNoState)
{
    Create();
    Frame();
    const CGRenderTarget* lowres = Target("k_lowres_transparents");
    ASSERT_NE(lowres, nullptr);
    // The calls while the low-resolution target is bound: lists 12 and 19 set their states, lists 20-24 (empty)
    // set none, so the additive blend 11 and the front-culling rasterizer never appear.
    bool bound = false;
    u32 blendsWhileBound = 0;
    u32 additive = 0;
    for (const SGsCall& call : m_null.Calls())
    {
        if (std::strcmp(call.name, "OMSetRenderTargets") == 0)
            bound = call.args[0] >= 1 && call.args[1] == reinterpret_cast<u64>(lowres->mainView);
        else if (bound && std::strcmp(call.name, "OMSetBlendState") == 0)
        {
            ++blendsWhileBound;
            additive += call.args[0] == reinterpret_cast<u64>(gBlendStates[11]) ? 1 : 0;
        }
    }
    // Guards the check below: if the target had never been bound, finding no additive blend would
    // prove nothing.
    EXPECT_GT(blendsWhileBound, 0u) << "the pass drew its first lists";
    EXPECT_EQ(additive, 0u);
}

TEST(LensFlareWeights, GaussianWeightsAreNormalised)
{
    // Sized for the largest tap count used here, 65.
    f32 w[65];
    // By hand: the outer taps weigh exp(-1 / (2 x 0.45^2)) = 0.0847 against 1 in the centre.
    // Divided by the sum 1.1693 this gives 0.0724 and 0.8552.
    GaussianWeights(0.45f, 3, w);
    EXPECT_NEAR(w[0], 0.0724f, 5e-5f);
    EXPECT_NEAR(w[1], 0.8552f, 5e-5f);
    EXPECT_EQ(w[0], w[2]);
    GaussianWeights(5.0f, 17, w);
    EXPECT_NEAR(w[8], 0.0875447f, 1e-6f);
    EXPECT_NEAR(w[0], 0.0243407f, 1e-6f);
    for (const auto& [sigma, taps] : {std::pair{8.6f, 65u}, {2.3f, 33u}, {8.5f, 51u}})
    {
        GaussianWeights(sigma, taps, w);
        // Summed in double precision so that adding up to 65 floats does not use up the tolerance.
        f64 sum = 0.0;
        for (u32 i = 0; i < taps; ++i)
            sum += w[i];
        EXPECT_NEAR(sum, 1.0, 1e-6) << sigma;
    }
}

TEST_F(FullScreenChainTest, LensFlaresSplatTheGlowsThenTheGhostsIntoTheFlareMap)
{
    GetRenderSettings().lensFlares = 1;
    Create();
    const CGLensFlares& flares = m_pass->GetChain().GetLensFlares();
    ASSERT_TRUE(flares.IsCreated());
    // The setting alone creates the resources; drawing also needs an intensity. The comma operator
    // makes the frame run before the question is asked.
    EXPECT_FALSE((Frame(), m_pass->GetChain().DrewLensFlares())) << "flare intensity 0: no flares";
    m_canvas.GetRenderParams().lensFlare.value1 = 1.0f;
    const u32* keys = Frame();
    ASSERT_TRUE(m_pass->GetChain().DrewLensFlares());
    EXPECT_EQ(keys[kFsFlareThreshold], 0x8u);
    EXPECT_EQ(keys[kFsFlareDownscale], 0x8008u);
    EXPECT_EQ(keys[kFsToneMapped] & kFsKeyPlainToneMap, 0u) << "flares leave the plain path";
    // The last splat: the four ghosts at their axis positions, added.
    u32 count = 0;
    u32 blend = 0;
    // Only the last splat is kept, so finding the four ghosts in it also shows that they are drawn
    // after the glows.
    const CGLensFlares::SSplat* splat = flares.GetLastSplat(&count, &blend);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(blend, 1u);
    const f32 positions[4] = {-1.8f, -0.84f, -0.56f, -1.21f};
    // The fourth component of a splat's colour carries its position along the axis and is not an
    // alpha value.
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(splat[i].colour[3], positions[i]);
    EXPECT_EQ(splat[2].colour[0], 1.111972f);
    // The last gather is glow B's vertical one: 17 taps.
    u32 taps = 0;
    flares.GetLastWeights(&taps);
    EXPECT_EQ(taps, 17u);
    // The splats are drawn with flaresplat_1 (the glows) and flaresplat_4 (the ghosts), into the flare map.
    u64 splat1 = 0;
    u64 splat4 = 0;
    for (const SGsCall& call : m_null.Calls())
        if (std::strcmp(call.name, "SetShader") == 0 && call.args[0] == static_cast<u64>(EGsStage::Pixel))
        {
            // Each comparison adds 0 or 1, which gives the number of times either shader was bound
            // in this frame.
            splat1 += call.args[1] == reinterpret_cast<u64>(flares.GetSplatShader(1));
            splat4 += call.args[1] == reinterpret_cast<u64>(flares.GetSplatShader(4));
        }
    EXPECT_EQ(splat1, 3u);
    EXPECT_EQ(splat4, 1u);
    // Then the flare map's mips, once.
    ASSERT_NE(flares.GetFlareMap(), nullptr);
    // The mips are generated once for the finished map and not after each of the four splats.
    EXPECT_EQ(m_null.CountCalls("GenerateMips"), 1u);
    EXPECT_EQ(m_null.LastCall("GenerateMips")->args[0], reinterpret_cast<u64>(flares.GetFlareMap()->shaderResourceView));
}
} // namespace
} // namespace NZyrEngine
