/*
 * Drives the link between the game and the renderer, then reads the results back from the global
 * render settings and through the link's own getters. Out-of-range input is included, to pin down
 * where values are limited. The settings, gContext and the current renderer and parameters are
 * shared by the whole process, so the fixture resets the settings around each test, and a test
 * that installs a local object takes it out again before the object dies.
 */
#include "engine/engine_settings.h"
#include "game/qorvale/graphics_link.h"
#include "gs/canvas.h"
#include "gs/graphics_context.h"
#include "gs/render_settings.h"
#include "gs/renderer.h"

#include <gtest/gtest.h>

#include <memory>

namespace NZyrEngine
{
namespace
{
class GraphicsLinkTest : public ::testing::Test
{
protected:
    void SetUp() override { GetRenderSettings() = SRenderSettings{}; }
    void TearDown() override
    {
        GetRenderSettings() = SRenderSettings{};
        // The frame time lives outside the render settings, so it has to be reset by itself.
        gContext.frametime = 0;
    }

    CQorDeviceGraphicsLink m_link;
};

TEST_F(GraphicsLinkTest, RenderPresetChoosesAdapterAndSoftwareDevice)
{
    SRenderPreset preset;
    preset.adapterIndex = 2;
    preset.warpDevice = 1;
    preset.maxViewports = 4;
    m_link.SetRenderPreset(preset);
    EXPECT_EQ(GetAdapterIndex(), 2u);
    EXPECT_TRUE(IsWarpDevice());
    EXPECT_EQ(GetRenderSettings().preset.maxViewports, 4u);
}

TEST_F(GraphicsLinkTest, RendererVideoSettingsReachTheRenderSettingsThroughTheirSetters)
{
    SQorRendererVideoSettings video;
    video.msaa = 2;
    video.shadowResolution = 1024;
    // Above the limit, so it reads back as 4096; likewise a vsync of 5 becomes 2 and a target of 0
    // frames per second becomes 1.
    video.cascadeResolution = 9000;
    video.resolutionScale = 0.75f;
    video.dynamicResolutionMinScale = 0.6f;
    // The scale in use is not set here, yet it must drop to this new maximum if it was higher.
    video.dynamicResolutionMaxScale = 0.7f;
    video.dynamicResolutionTargetFps = 0;
    video.dynamicResolution = 1;
    video.vsync = 5;
    video.depthOfFieldStrength = 0.29f;
    ApplyRendererVideoSettings(video);
    EXPECT_EQ(GetMsaa(), 2u);
    EXPECT_EQ(GetShadowResolution(), 1024u);
    EXPECT_EQ(GetCascadeResolution(), 4096u);
    EXPECT_FLOAT_EQ(GetResolutionScale(), 0.75f);
    EXPECT_FLOAT_EQ(GetDynamicResolutionScale(), 0.7f) << "the kept scale moves within the new bounds";
    EXPECT_EQ(GetRenderSettings().dynamicResolutionTargetFps, 1u);
    EXPECT_TRUE(IsDynamicResolutionEnabled());
    EXPECT_EQ(GetVSync(), 2u);
    EXPECT_FLOAT_EQ(GetRenderSettings().dofStrengthLimit, 0.29f);
}

TEST_F(GraphicsLinkTest, GameColourBecomesTheClearColour)
{
    const f32 colour[4] = {16.0f / 255.0f, 16.0f / 255.0f, 16.0f / 255.0f, 1.0f};
    m_link.ResetRenderDefaults(colour);
    // Exact equality holds because the colour is copied without conversion.
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(GetRenderSettings().clearColour[i], colour[i]);

    // The current render parameters return to their defaults.
    auto params = std::make_unique<SRenderParams>();
    // A value other than the default 2, so that the reset can be seen.
    params->toneMapping.op = 5;
    SetCurrentRenderParams(params.get());
    m_link.ResetRenderDefaults(colour);
    EXPECT_EQ(params->toneMapping.op, 2);
    // The parameters are freed at the end of the test, so the global pointer must be cleared
    // first.
    SetCurrentRenderParams(nullptr);
}

TEST_F(GraphicsLinkTest, DisplayFrameTimeAndDeviceFlag)
{
    GetRenderSettings().displayIndex = 1;
    EXPECT_EQ(m_link.GetDisplayIndexInUse(), 1u);
    gContext.frametime = 16667;
    EXPECT_EQ(m_link.GetGraphicsFrameTime(), 16667u);
    gContext.frametime = 1ull << 40; // a stalled frame does not wrap around
    // The time is held at the largest 32-bit value; plain truncation of 1 << 40 would give 0.
    EXPECT_EQ(m_link.GetGraphicsFrameTime(), 0xFFFFFFFFu);
    {
        // A renderer that has measured no frame yet: GPU time 0, whatever the wall clock says.
        CGRenderer renderer;
        SetCurrentRenderer(&renderer);
        // The frame time in gContext is still 1 << 40, so a 0 shows that the current renderer's
        // time takes its place.
        EXPECT_EQ(m_link.GetGraphicsFrameTime(), 0u);
        // The renderer dies with this block, so it must not stay the current one.
        SetCurrentRenderer(nullptr);
    }
    EXPECT_EQ(m_link.GetDeviceFlags() & CQorDeviceGraphicsLink::kDeviceFrameFlag, 8u);
    m_link.ClearDeviceFrameFlag();
    EXPECT_EQ(m_link.GetDeviceFlags() & CQorDeviceGraphicsLink::kDeviceFrameFlag, 0u);
    m_link.SetViewportScale(2, 0.5f, 0.25f);
    m_link.SetViewportScale(9, 3.0f, 3.0f); // no such viewport
    EXPECT_EQ(m_link.GetViewportScale(2, 1), 0.25f);
    // Viewport 1 was never set and still reads the default of 1, so neither call above spilled
    // into it.
    EXPECT_EQ(m_link.GetViewportScale(1, 0), 1.0f);
}
} // namespace
} // namespace NZyrEngine
