/*
 * Checks the starting values of render target records, arenas and render settings, with no
 * graphics device involved. The settings test writes to the one object that GetRenderSettings
 * returns by reference, so it assigns a default SRenderSettings before its checks and again after
 * its changes.
 */
#include "gs/render_settings.h"
#include "gs/render_target.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
TEST(RenderTargetTest, NewRenderTexturesAndDepthBuffersAreEmpty)
{
    CGDepthBuffer depth;
    // Reading through the base reference lets one depth buffer cover both the inherited texture
    // fields and its own views.
    CGRenderTexture& texture = depth;
    EXPECT_EQ(texture.width, 1u);
    EXPECT_EQ(texture.height, 1u);
    EXPECT_EQ(texture.depth, 0u);
    EXPECT_EQ(texture.format, 67u);
    EXPECT_EQ(texture.forceArrayView, 5u);
    EXPECT_EQ(texture.name, CSymbol64());
    EXPECT_EQ(texture.mainView, nullptr);
    EXPECT_EQ(texture.shaderResourceView, nullptr);
    EXPECT_EQ(texture.memorySourceA, nullptr);
    for (IGsView* view : texture.sliceViews)
        EXPECT_EQ(view, nullptr);
    EXPECT_EQ(depth.depthStencilView, nullptr);
    EXPECT_EQ(depth.readOnlyViews[2], nullptr);
}

TEST(RenderTargetTest, ArenaSetWithoutBlocksReleasesNothing)
{
    RenderTargetArenas arenas;
    arenas.Release();
    EXPECT_EQ(arenas.GetBlockA(), nullptr);
    EXPECT_NE(arenas.GetArena(16), nullptr);
    arenas.ResetAll();
}

TEST(RenderSettingsTest, AccessorDefaultsAndViewportMasks)
{
    GetRenderSettings() = SRenderSettings{};
    EXPECT_FLOAT_EQ(GetDynamicResolutionGain(), 0.2f);
    EXPECT_EQ(GetDynamicResolutionTargetFps(), 60u);
    EXPECT_FLOAT_EQ(GetDynamicResolutionHeadroom(), 0.05f);
    EXPECT_FLOAT_EQ(GetDynamicResolutionMaxScale(), 1.0f);
    EXPECT_FLOAT_EQ(GetDynamicResolutionMinScale(), 0.5f);
    // Indexed by viewportLayout. Layout 8 expects 0xF, the four lowest bits, and layout 9 expects
    // 0x7, the three lowest.
    const u32 masks[] = {0x1, 0x3, 0x1, 0x1, 0x1, 0x3, 0x3, 0x3, 0xF, 0x7};
    for (u32 layout = 0; layout < 10; ++layout)
    {
        GetRenderSettings().viewportLayout = layout;
        EXPECT_EQ(ActiveViewportMask(), masks[layout]) << "layout " << layout;
    }
    // 10 is the first value past the table and counts as no viewports.
    EXPECT_EQ(GetViewportCountOfLayout(10), 0u);
    // The stored 7 is out of range, and the accessor reads it back as 2.
    GetRenderSettings().vsync = 7;
    EXPECT_EQ(GetVSync(), 2u);
    GetRenderSettings() = SRenderSettings{};
}
} // namespace
} // namespace NZyrEngine
