/*
 * Checks where viewports lie in an output and how large they are rendered. The queries take the
 * output size as an argument but depend on layout, scales, sub-rectangles and VR state set
 * beforehand, so the tests call the setters first and query afterwards. The fixture puts the
 * shared settings back to their defaults before and after a test.
 */
#include "gs/render_settings.h"
#include "gs/viewport_layout.h"
#include "gs/vr_hooks.h"

#include <gtest/gtest.h>

#include <limits>

namespace NZyrEngine
{
namespace
{
class ViewportLayoutTest : public ::testing::Test
{
protected:
    void SetUp() override { GetRenderSettings() = SRenderSettings{}; }
    void TearDown() override
    {
        GetRenderSettings() = SRenderSettings{};
        InstallVRHooks(nullptr);
    }
};

constexpr SGSize kFullHd{1920, 1080};

TEST_F(ViewportLayoutTest, RectanglesOfTheSplitLayouts)
{
    struct SCase
    {
        u32 layout;
        SGSize output;
        u32 viewport;
        SGRect rect;
    };
    // Layout 7 makes both viewports 5/8 of the width, 1200, and starts the second at 3/8, 720.
    // Layout 2 fits 16:9 into 1920 × 1200, leaving (1200 - 1080) / 2 = 60 at each end.
    const SCase cases[] = {
        {0, kFullHd, 0, {0, 0, 1920, 1080}},   {7, kFullHd, 0, {0, 540, 1200, 540}},
        {7, kFullHd, 1, {720, 0, 1200, 540}},  {9, kFullHd, 0, {0, 540, 960, 540}},
        {9, kFullHd, 1, {960, 540, 960, 540}}, {9, kFullHd, 2, {480, 0, 960, 540}},
        {8, kFullHd, 3, {960, 0, 960, 540}},   {5, kFullHd, 1, {960, 0, 960, 1080}},
        {6, kFullHd, 0, {0, 540, 1920, 540}},  {2, {1920, 1200}, 0, {0, 60, 1920, 1080}},
        {3, kFullHd, 0, {240, 0, 1440, 1080}}, {8, {1, 1}, 3, {1, 0, 1, 1}},
        {8, {1, 1}, 0, {0, 1, 1, 1}},          {10, kFullHd, 0, {0, 0, 0, 0}},
    };
    for (const SCase& c : cases)
    {
        SetViewportLayout(c.layout);
        EXPECT_EQ(GetViewportRect(c.viewport, c.output), c.rect) << "layout " << c.layout << " viewport " << c.viewport;
    }
}

TEST_F(ViewportLayoutTest, SubRectanglesTruncate)
{
    SetViewportLayout(8);
    SetViewportSubRect(1, {0.25f, 0.5f, 0.5f, 0.5f});
    // Half of 1921 × 1081 is cut to 960 × 540, which is both the offset and the size of viewport
    // 1. A quarter of 960 then adds 240, and half of 540 adds 270.
    EXPECT_EQ(GetViewportRect(1, {1921, 1081}), (SGRect{960 + 240, 540 + 270, 480, 270}));
}

TEST_F(ViewportLayoutTest, RenderSizesRoundUpToEvenAndStayWithinTheViewport)
{
    SetResolutionScale(0.5f);
    // 1921 × 0.5 = 960.5 rounds up to 961 and then to the even 962. At full scale 1001 stays odd,
    // since 1002 would exceed the viewport.
    EXPECT_EQ(GetViewportRenderSize(0, {1921, 1081}), (SGSize{962, 542}));
    SetResolutionScale(1.0f);
    EXPECT_EQ(GetViewportRenderSize(0, {1001, 600}), (SGSize{1001, 600}));
    SetDynamicResolution(1);
    SetDynamicResolutionScale(0.5f);
    EXPECT_EQ(GetViewportRenderSize(0, {1000, 600}), (SGSize{500, 300}));
    EXPECT_TRUE(IsViewportRenderSizeReduced(0, {1000, 600}));
    f32 uv[2] = {};
    GetViewportUVScale(0, {1000, 600}, uv);
    EXPECT_FLOAT_EQ(uv[0], 0.5f);
}

TEST_F(ViewportLayoutTest, MaximumRenderSizeIsPerComponentOverViewportsAndScales)
{
    SetViewportLayout(7);
    SetViewportScale(1, 0.5f, 1.0f);
    // Viewport 1 shrinks to 600 wide, but viewport 0 keeps 1200, so the maximum does too.
    EXPECT_EQ(GetMaxViewportRenderSize(kFullHd), (SGSize{1200, 540}));
    SetViewportLayout(8);
    EXPECT_EQ(GetMaxViewportRenderSize(kFullHd), (SGSize{960, 540}));
    SetViewportLayout(9);
    EXPECT_EQ(GetMaxViewportRenderSize(kFullHd), (SGSize{960, 540}));
    SetViewportLayout(12);
    EXPECT_EQ(GetMaxViewportRenderSize(kFullHd), (SGSize{1, 1}));
    SetViewportLayout(0);
    EXPECT_EQ(ScaleToTarget({960, 540}, {1000, 100}, kFullHd), (SGSize{500, 50}));
}

TEST_F(ViewportLayoutTest, VrPlacesEveryViewportAtTheOriginAtTheEyeSize)
{
    GetRenderSettings().preset.vr = 1;
    GetRenderSettings().preset.vrEyeScale = 0.5f;
    for (u32 layout : {0u, 7u, 9u})
    {
        EXPECT_EQ(GetViewportOffset(1, kFullHd, layout), (SGSize{0, 0}));
        EXPECT_EQ(GetViewportSize(1, kFullHd, layout), (SGSize{2 * 664, 802}));
    }
    SGVRHooks hooks;
    hooks.getEyeSize = [](u32 eye, i32* w, i32* h)
    {
        *w = eye == 0 ? 100 : 120;
        *h = eye == 0 ? 90 : 80;
    };
    InstallVRHooks(&hooks);
    // The widths of the two eyes add up to 100 + 120 and the height is the larger one, 90. The eye
    // scale of 0.5 is not applied to sizes from the hook.
    EXPECT_EQ(GetViewportSize(0, kFullHd, 0), (SGSize{220, 90}));
}

TEST_F(ViewportLayoutTest, HugeAndNaNScalesStayDefined)
{
    SetViewportScale(0, 1e30f, std::numeric_limits<f32>::quiet_NaN());
    const SGSize size = GetViewportRenderSize(0, {16384, 16384});
    EXPECT_GE(size.width, 1);
    EXPECT_EQ(size.height, 0);
    // The product 3 × 2147483647 does not fit in 32 bits, so the expected 3/8 offset is computed
    // in 64.
    EXPECT_EQ(GetViewportOffset(1, {2147483647, 100}, 7).width, static_cast<i32>(3ll * 2147483647 / 8));
}

// A sub-rectangle placed far past its viewport sits at the largest position rather than wrapping round to a
// negative one.
TEST_F(ViewportLayoutTest, AFarSubRectangleOffsetStaysAtTheLargestPosition)
{
    SetViewportLayout(8);
    SetViewportSubRect(3, {1e30f, -1e30f, 0.5f, 0.5f});
    const SGRect rect = GetViewportRect(3, {1920, 1080});
    EXPECT_EQ(rect.x, 2147483647);
    // -2147483520 is the float next above -2^31, so the negative side stops there before the
    // viewport's own offset is added.
    EXPECT_EQ(rect.y, -2147483520 + GetViewportOffset(3, {1920, 1080}, 8).height);
    EXPECT_EQ(rect.width, 480);
}
} // namespace
} // namespace NZyrEngine
