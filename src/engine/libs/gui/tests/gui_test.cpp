#include "gui/gui.h"
#include "gui/gui_scopes.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace NZyrGui
{
namespace
{
// A GUI with one frame open for each test.
class GuiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Create());
        ASSERT_TRUE(NewFrame(1.0f / 60.0f));
    }
    void TearDown() override { Destroy(); }
    const f32 m_black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
};

TEST_F(GuiTest, AHiddenGuiOpensNothingUnlessAScopeForcesItVisible)
{
    SetHidden(true);
    EXPECT_FALSE(IsDrawing());
    EXPECT_FALSE(Begin("w", nullptr, 0));
    EXPECT_EQ(GetScopeDepth(), 0u);
    End(); // closes nothing, and the library sees no unmatched End
    BeginVisibleGui();
    EXPECT_TRUE(IsDrawing());
    EXPECT_TRUE(Begin("w", nullptr, 0));
    ASSERT_EQ(GetScopeDepth(), 1u);
    EXPECT_STREQ(GetScopeName(0), "End");
    // An end of another kind leaves the window open; its own end closes it.
    EndChild();
    EXPECT_EQ(GetScopeDepth(), 1u);
    End();
    EXPECT_EQ(GetScopeDepth(), 0u);
    EndVisibleGui();
    // A hide scope hides a shown GUI.
    SetHidden(false);
    BeginHideGui();
    EXPECT_FALSE(IsDrawing());
    EndHideGui();
    EXPECT_TRUE(IsDrawing());
}

TEST_F(GuiTest, CountersHaveTheirOwnLowerBounds)
{
    BeginHideGui();
    EndHideGui();
    EndHideGui();
    EXPECT_EQ(GetHideGuiCount(), -1);
    BeginCursorBalancedOverride();
    BeginCursorBalancedOverride();
    for (int i = 0; i < 3; ++i)
        EndCursorBalancedOverride();
    EXPECT_EQ(GetCursorBalancedOverrideCount(), 0);
}

TEST_F(GuiTest, PanelsDrawWhileHiddenAndRecordTheirPlacement)
{
    SetHidden(true);
    EXPECT_TRUE(BeginPanel("p", {0, 0}, {0, 0}, m_black, 0, false, false, false, false));
    EXPECT_EQ(GetVisibleGuiCount(), 1);
    EXPECT_EQ(GetTextShadowDepth(), 1u);
    EXPECT_EQ(GetFontDepth(), 1u);
    EXPECT_EQ(GetLastWindowPosition().x, 0.0f);
    EXPECT_EQ(GetLastWindowSize().y, 0.0f);
    f32 background[4];
    GetLastBackground(background);
    EXPECT_EQ(background[3], 1.0f);
    EndPanel();
    EXPECT_EQ(GetVisibleGuiCount(), 0);
    EXPECT_EQ(GetTextShadowDepth(), 0u);
    EXPECT_EQ(GetScopeDepth(), 0u);

    // Anchor (1, 1): the panel's bottom right corner at the client area's bottom right, then the offset.
    (void)BeginRelativePanel("r", {1.0f, 1.0f}, {-10.0f, 5.0f}, {100.0f, 50.0f}, m_black, 0, false, false);
    EXPECT_FLOAT_EQ(GetLastWindowPosition().x, 1920.0f - 100.0f - 10.0f);
    EXPECT_FLOAT_EQ(GetLastWindowPosition().y, 1080.0f - 50.0f + 5.0f);
    EndPanel();

    // Without a GUI a canvas opens nothing, but its end still balances the counter.
    SetEnabled(false);
    BeginCanvas("c", {0, 0}, {10, 10}, false, 0);
    EXPECT_EQ(GetScopeDepth(), 0u);
    EndCanvas();
    EXPECT_EQ(GetVisibleGuiCount(), 0);
}

TEST_F(GuiTest, KeyCaptureTakesTheFirstKeyThatGoesDown)
{
    BeginWaitingForKeyboard();
    EXPECT_EQ(GetCapturedKey(), kNoKey);
    EndFrame();
    SetKeyDown(17, true);
    SetKeyDown(30, true);
    ASSERT_TRUE(NewFrame(1.0f / 60.0f));
    EXPECT_EQ(GetCapturedKey(), 17u);
    EndFrame();
    SetKeyDown(3, true);
    ASSERT_TRUE(NewFrame(1.0f / 60.0f));
    EXPECT_EQ(GetCapturedKey(), 17u) << "the first key stays";
    EndWaitingForKeyboard();
    EXPECT_FALSE(IsWaitingForKeyboard());

    // The hide toggle flips the hidden flag while auto-hide is on; alt keys count even while hidden.
    EndFrame();
    SetKeyDown(kKeyHideToggle, true);
    SetKeyDown(kKeyLeftAlt, true);
    ASSERT_TRUE(NewFrame(1.0f / 60.0f));
    EXPECT_TRUE(IsHidden());
    EXPECT_TRUE(IsAltKeyDown());
}

TEST_F(GuiTest, ArcImageDrawsTheWedgeInsideItsRectangle)
{
    ASSERT_TRUE(Begin("w", nullptr, 0));
    const u64 quarter = ArcImage(nullptr, {0, 0}, {1, 1}, {0, 0}, {100, 100}, {50, 50}, 0.0f, 1.5707964f, 0.0f,
                                 0xFFFFFFFFu, 0xFF0000FFu);
    EXPECT_GT(quarter, 0u);
    const u64 full = ArcImage(nullptr, {0, 0}, {1, 1}, {0, 0}, {100, 100}, {50, 50}, 0.0f, 6.2831855f, 0.3f,
                              0xFFFFFFFFu, 0);
    EXPECT_GT(full, quarter);
    EXPECT_EQ(ArcImage(nullptr, {0, 0}, {1, 1}, {0, 0}, {100, 100}, {50, 50}, 1.0f, 1.0f, 0.0f, 0xFFFFFFFFu, 0), 0u);
    End();
    SetHidden(true);
    EXPECT_EQ(ArcImage(nullptr, {0, 0}, {1, 1}, {0, 0}, {100, 100}, {50, 50}, 0.0f, 1.0f, 0.0f, 0xFFFFFFFFu, 0), 0u);
}

TEST_F(GuiTest, ArcImageDrawsAtMostOneTurnAndNothingForAnglesThatAreNotFinite)
{
    ASSERT_TRUE(Begin("w", nullptr, 0));
    auto arc = [](f32 start, f32 end) {
        return ArcImage(nullptr, {0, 0}, {1, 1}, {0, 0}, {100, 100}, {50, 50}, start, end, 0.0f, 0xFFFFFFFFu,
                        0xFF0000FFu);
    };
    const f32 turn = 6.2831855f;
    const u64 full = arc(0.0f, turn);
    EXPECT_GT(full, 0u);
    // A sweep of many turns covers the same wedge as one turn, in either direction, and takes no longer to draw.
    EXPECT_EQ(arc(0.0f, 1000.0f * turn), full);
    EXPECT_EQ(arc(0.0f, -1000.0f * turn), arc(0.0f, -turn));
    EXPECT_EQ(arc(0.0f, 1.0e30f), full);
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    EXPECT_EQ(arc(0.0f, inf), 0u);
    EXPECT_EQ(arc(-inf, 0.0f), 0u);
    EXPECT_EQ(arc(0.0f, nan), 0u);
    EXPECT_EQ(arc(nan, 1.0f), 0u);
    EXPECT_EQ(ArcImage(nullptr, {0, 0}, {1, 1}, {0, 0}, {100, 100}, {50, 50}, 0.0f, 1.0f, nan, 0xFFFFFFFFu, 0), 0u);
    End();
}

TEST_F(GuiTest, ScopesLeftOpenCloseAtTheEndOfTheFrame)
{
    ASSERT_TRUE(Begin("outer", nullptr, 0));
    BeginGroup();
    BeginSubCanvas({5, 5}, {20, 20}, false, 0xFF00FF00u);
    EXPECT_EQ(GetScopeDepth(), 3u);
    EndFrame();
    EXPECT_EQ(GetScopeDepth(), 0u);
    EXPECT_EQ(GetVisibleGuiCount(), 0);
}

TEST_F(GuiTest, InputTheLibraryWouldStopOnIsRefused)
{
    EXPECT_FALSE(Begin("", nullptr, 0));
    EXPECT_FALSE(BeginPopupModal("", nullptr, 0));
    EXPECT_FALSE(BeginPanel("", {0, 0}, {10, 10}, m_black, 0, false, false, false, false));
    EndPanel();
    BeginCanvas(nullptr, {0, 0}, {10, 10}, false, 0);
    EndCanvas();
    EXPECT_EQ(GetScopeDepth(), 0u);
    EXPECT_EQ(GetVisibleGuiCount(), 0);
    // Internal window kinds in the flags and unknown mouse buttons.
    EXPECT_TRUE(Begin("w", nullptr, (1 << 24) | (1 << 26) | (1 << 27)));
    EXPECT_FALSE(BeginPopupContextItem("item", 99));
    EXPECT_FALSE(BeginPopupContextWindow(false, nullptr, -3));
    End();
    EXPECT_EQ(GetScopeDepth(), 0u);
}

TEST_F(GuiTest, InputActionMapsByIndexOrTheActiveOne)
{
    SetInputActionValue(2, 4, 0.5f);
    SetInputActionValue(0, 4, 0.25f);
    EXPECT_EQ(GetInputActionValue(2, 4), 0.5f);
    EXPECT_EQ(GetInputActionValue(-1, 4), 0.25f);
    SetActiveInputIndex(2);
    EXPECT_EQ(GetInputActionValue(99, 4), 0.5f);
    EXPECT_EQ(GetInputActionValue(2, kInputActionCount), 0.0f);
    SetActiveInputIndex(kInputMapCount);
    EXPECT_EQ(GetInputActionValue(-1, 4), 0.0f) << "an active index out of range names no map";
}
} // namespace
} // namespace NZyrGui
