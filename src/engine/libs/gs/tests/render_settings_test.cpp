/*
 * Pins down the rules of the global render settings: which values the setters clamp, which getters
 * depend on other settings, and what presets overwrite. Setters write into the one object behind
 * GetRenderSettings, and the tests read it back through getters or directly. Several getters work
 * out their answer at read time, so a stored value and the value reported can differ.
 */
#include "gs/render_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// The settings are shared by the whole process, so they return to their defaults before and after
// each test and nothing carries over.
class RenderSettingsSetterTest : public ::testing::Test
{
protected:
    void SetUp() override { GetRenderSettings() = SRenderSettings{}; }
    void TearDown() override { GetRenderSettings() = SRenderSettings{}; }
};

TEST_F(RenderSettingsSetterTest, ShadowAndCascadeResolutionsClampToTheirRange)
{
    struct SCase
    {
        u32 in;
        u32 out;
    };
    // The range is 256 to 4096. The case ~0u must end at 4096: taken as a signed -1 it would end
    // at 256 instead.
    for (const SCase c : {SCase{100, 256}, SCase{5000, 4096}, SCase{1024, 1024}, SCase{0, 256}, SCase{~0u, 4096}})
    {
        SetShadowResolution(c.in);
        SetCascadeResolution(c.in);
        EXPECT_EQ(GetShadowResolution(), c.out) << c.in;
        EXPECT_EQ(GetCascadeResolution(), c.out) << c.in;
    }
}

TEST_F(RenderSettingsSetterTest, ScalesClampAndNaNReadsAsTheLowerBound)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct SCase
    {
        f32 in;
        f32 out;
    };
    // NaN compares false with everything, so a plain min and max clamp may pass it on; here it has
    // to come out as the lower bound, 0.01.
    for (const SCase c : {SCase{0.0f, 0.01f}, SCase{3.0f, 1.0f}, SCase{0.5f, 0.5f}, SCase{nan, 0.01f},
                          SCase{-std::numeric_limits<f32>::infinity(), 0.01f}})
    {
        SetResolutionScale(c.in);
        EXPECT_FLOAT_EQ(GetResolutionScale(), c.out) << c.in;
    }
    // These two form the range for the dynamic scale and so are set first: 0.2 rises to 0.5, 0.9
    // falls to 0.8, and NaN again takes the minimum.
    SetDynamicResolutionMin(0.5f);
    SetDynamicResolutionMax(0.8f);
    for (const SCase c : {SCase{0.2f, 0.5f}, SCase{0.9f, 0.8f}, SCase{0.6f, 0.6f}, SCase{nan, 0.5f}})
    {
        SetDynamicResolutionScale(c.in);
        EXPECT_FLOAT_EQ(GetDynamicResolutionScale(), c.out) << c.in;
    }
    SetViewportFade(2, -1.0f);
    EXPECT_EQ(GetViewportFade(2), 0.0f);
    SetViewportFade(2, 7.0f);
    EXPECT_EQ(GetViewportFade(2), 1.0f);
    SetViewportFade(1, nan);
    EXPECT_EQ(GetViewportFade(1), 0.0f);
    SetShadowFilterScale(nan);
    EXPECT_EQ(GetShadowFilterScale(), 0.0f);
}

TEST_F(RenderSettingsSetterTest, IntegerSettersClamp)
{
    SetVSync(3);
    EXPECT_EQ(GetVSync(), 2u);
    SetShadowMsaa(5);
    EXPECT_EQ(GetShadowMsaa(), 2u);
    SetDynamicResolutionTargetFps(0);
    EXPECT_EQ(GetRenderSettings().dynamicResolutionTargetFps, 1u);
}

TEST_F(RenderSettingsSetterTest, ViewportIndicesPastThreeChangeNothing)
{
    // A snapshot of the whole object, so the byte compare also catches a write that strays into a
    // neighbouring setting.
    const SRenderSettings before = GetRenderSettings();
    SetViewportFade(4, 0.5f);
    SetViewportScale(4, 2.0f, 2.0f);
    SetViewportSubRect(7, {0.5f, 0.5f, 0.5f, 0.5f});
    SetViewportCascadeCount(4, 3);
    EXPECT_EQ(std::memcmp(&before, &GetRenderSettings(), sizeof before), 0);
    // Reads past the last viewport give fixed answers: full fade and no cascades.
    EXPECT_EQ(GetViewportFade(4), 1.0f);
    EXPECT_EQ(GetViewportCascadeCount(99), 0u);
}

TEST_F(RenderSettingsSetterTest, PrepassOffTurnsEveryDependentFeatureOff)
{
    SRenderSettings& s = GetRenderSettings();
    // The features below stay switched on in storage; the getters combine them with the prepass.
    // That is why restoring the prepass alone brings the alternate effects back at the end.
    s.preset.prepass = 0;
    s.preset.ambientOcclusion = 1;
    s.aoVolumes = 1;
    s.motionBlur = 1;
    EXPECT_FALSE(IsAltFXEnabled());
    EXPECT_FALSE(IsAmbientOcclusionEnabled());
    EXPECT_FALSE(AreAOVolumesEnabled());
    EXPECT_FALSE(IsMotionBlurEnabled());
    EXPECT_FALSE(IsDepthOnlyPrepass());
    // A stored latency of 0 counts only with the prepass on; without it the getter reports 2.
    s.depthReductionLatency = 0;
    EXPECT_EQ(GetDepthReductionLatency(), 2u);
    s.preset.prepass = 1;
    EXPECT_EQ(GetDepthReductionLatency(), 0u);
    EXPECT_TRUE(IsAltFXEnabled());
}

TEST_F(RenderSettingsSetterTest, PresetsCopyAndCapAndTheVrPresetForcesItsValues)
{
    SRenderPreset preset;
    preset.maxViewports = 9;
    preset.cascadeSetCount = 7;
    preset.ambientOcclusion = 1;
    // Set by hand to show that a preset replaces it: 512 is read afterwards. The oversized counts
    // are capped on the way, 9 viewports to 4 and 7 cascade sets to 2.
    GetRenderSettings().shadowResolution = 2048;
    ApplyRenderPreset(preset);
    EXPECT_EQ(GetMaxViewportCount(), 4u);
    EXPECT_EQ(GetCascadeSetCount(), 2u);
    EXPECT_EQ(GetShadowResolution(), 512u);
    EXPECT_TRUE(IsAltFXEnabled());

    // The same preset still asks for 9 viewports and ambient occlusion, yet the VR path ends with
    // one viewport and no alternate effects.
    preset.vr = 1;
    ApplyVRRenderPreset(preset);
    EXPECT_EQ(GetMaxViewportCount(), 1u);
    EXPECT_EQ(GetMsaa(), 1u);
    EXPECT_FALSE(IsAltFXEnabled());
    EXPECT_FALSE(IsMotionBlurEnabled());
    EXPECT_TRUE(IsVRTemporalResolve());
    EXPECT_FLOAT_EQ(GetRenderSettings().resolveHistoryWeight, 0.95f);
}

TEST_F(RenderSettingsSetterTest, PresetKeepsItsWordPositions)
{
    // Offsets are counted in words of 4 bytes: outlines is word 12, so byte 48. Inserting or
    // reordering fields ahead of these breaks the layout.
    EXPECT_EQ(offsetof(SRenderPreset, outlines), 12u * 4);
    EXPECT_EQ(offsetof(SRenderPreset, adapterIndex), 14u * 4);
    EXPECT_EQ(offsetof(SRenderPreset, warpDevice), 15u * 4);
    EXPECT_EQ(offsetof(SRenderSettings, preset), 0u);
}

TEST_F(RenderSettingsSetterTest, DepthOfFieldQualityMapsToTwoSettings)
{
    struct SCase
    {
        u32 quality;
        u32 dof;
        f32 limit;
    };
    // Quality 0 switches the effect off but leaves the limit at 1; levels 1 to 3 switch it on with
    // a rising limit.
    for (const SCase c : {SCase{0, 0, 1.0f}, SCase{1, 1, 0.29f}, SCase{2, 1, 0.6f}, SCase{3, 1, 1.0f}})
    {
        ApplyDepthOfFieldQuality(c.quality);
        EXPECT_EQ(GetRenderSettings().dof, c.dof) << c.quality;
        EXPECT_FLOAT_EQ(GetRenderSettings().dofStrengthLimit, c.limit) << c.quality;
    }
    ApplyDepthOfFieldQuality(9);
    EXPECT_FLOAT_EQ(GetRenderSettings().dofStrengthLimit, 1.0f);
}

TEST_F(RenderSettingsSetterTest, LayoutsPastTheTableHaveNoViewports)
{
    // Indexed by layout number: layout 8, for example, shows four viewports.
    const u32 counts[] = {1, 2, 1, 1, 1, 2, 2, 2, 4, 3};
    for (u32 layout = 0; layout < 10; ++layout)
        EXPECT_EQ(GetViewportCountOfLayout(layout), counts[layout]) << layout;
    // An unknown layout can be stored, but it yields no viewports and an empty mask rather than a
    // read past the table.
    for (u32 layout : {10u, 255u, ~0u})
    {
        SetViewportLayout(layout);
        EXPECT_EQ(GetViewportCount(), 0u) << layout;
        EXPECT_EQ(ActiveViewportMask(), 0u) << layout;
    }
}
} // namespace
} // namespace NZyrEngine
