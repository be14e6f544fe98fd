// The viewer's panels on the debug GUI's test display: what a frame leaves in a panel's draw list, read back as
// vertex positions and colours.
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/replay/replay_viewer_transport.h"

#include "containers/testing/test_support.h"
#include "gui/gui.h"
#include "gui/testing/draw_list_colours.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <unistd.h>

using namespace NZyrEngine;

namespace
{
using NZyrGui::SColourBox;

// The vertices of one colour in a window's draw list.
SColourBox VerticesOf(const char* window, ImU32 colour)
{
    const ImGuiWindow* found = ImGui::FindWindowByName(window);
    return NZyrGui::VerticesOf(found != nullptr ? found->DrawList : nullptr, colour);
}

// The glyphs a text draws: every character but the spaces, four vertices each.
u32 GlyphVertices(const char* text)
{
    const std::string s = text;
    return static_cast<u32>(4 * (s.size() - static_cast<u64>(std::count(s.begin(), s.end(), ' '))));
}

class CReplayPanelsTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        m_graphics.width = 1920;
        m_graphics.height = 1080;
        ASSERT_TRUE(NZyrGui::Init(&m_allocator, nullptr, &m_graphics, "qorreplay_panels_tests", nullptr, nullptr));
    }
    void TearDown() override
    {
        NZyrGui::Shutdown();
        CErrorDbTest::TearDown();
    }
    // One GUI frame that draws the viewer's error panel.
    static void ErrorPanelFrame(CQorViewer* viewer)
    {
        NZyrGui::BeginFrame();
        ASSERT_TRUE(NZyrGui::IsFrameOpen());
        const u64 depth = NZyrGui::GetScopeDepth();
        viewer->DrawErrorPanel();
        EXPECT_EQ(NZyrGui::GetScopeDepth(), depth) << "every scope the panel opened is closed";
        NZyrGui::EndFrame();
    }

    CTestAllocator m_allocator;
    NZyrGui::CTestGuiGraphics m_graphics;
};

TEST_F(CReplayPanelsTest, TheErrorPanelSitsAtTheBottomCentreWithExitAndTheMessageOfItsLoadState)
{
    const std::string missing = ::testing::TempDir() + "panels_missing_" + std::to_string(getpid()) + ".qrpl";
    CQorViewer viewer(missing.c_str(), 0, 0.0f, 1.0f, 1.0f);
    for (u32 i = 0; i < 200 && viewer.loadState == CQorViewer::kReplayReady; ++i)
        viewer.Update(1.0f / 60.0f);
    ASSERT_EQ(viewer.loadState, CQorViewer::kReplayInvalidFile);

    for (i32 state = CQorViewer::kReplayInvalidFile; state <= CQorViewer::kReplayClipEmpty; ++state)
    {
        viewer.loadState = state;
        ErrorPanelFrame(&viewer);
        ErrorPanelFrame(&viewer);
        // The panel's background: 1,280 x 116, centred, its bottom edge 20 px above the screen's (the library
        // draws an edge's solid vertices half a pixel inside it).
        const SColourBox panel = VerticesOf("error_panel", IM_COL32(0, 0, 0, 0x40));
        ASSERT_GT(panel.count, 0u) << state;
        EXPECT_NEAR(panel.x0, (1920.0f - 1280.0f) / 2.0f, 0.5f) << state;
        EXPECT_NEAR(panel.x1, (1920.0f + 1280.0f) / 2.0f, 0.5f) << state;
        EXPECT_NEAR(panel.y1, 1080.0f - 20.0f, 0.5f) << state;
        EXPECT_NEAR(panel.y0, 1080.0f - 20.0f - 116.0f, 0.5f) << state;
        // EXIT in its red, the message to its right in its own, glyph for glyph.
        const SColourBox exit = VerticesOf("error_panel", IM_COL32(0xFF, 0x20, 0x20, 0xFF));
        const SColourBox message = VerticesOf("error_panel", IM_COL32(0xFF, 0x50, 0x50, 0xFF));
        ASSERT_GT(exit.count, 0u) << state;
        EXPECT_EQ(message.count, GlyphVertices(GetViewerErrorText(state))) << state;
        EXPECT_GE(message.x0, exit.x1 + 146.0f) << state;
        EXPECT_EQ(viewer.loadState, state) << "nothing pressed";
    }
}

TEST_F(CReplayPanelsTest, TheErrorPanelDrawsNothingOutsideAGuiFrame)
{
    const std::string missing = ::testing::TempDir() + "panels_none_" + std::to_string(getpid()) + ".qrpl";
    CQorViewer viewer(missing.c_str(), 0, 0.0f, 1.0f, 1.0f);
    viewer.loadState = CQorViewer::kReplayClipNotFound;
    viewer.DrawErrorPanel();
    EXPECT_EQ(ImGui::FindWindowByName("error_panel"), nullptr);
    EXPECT_EQ(viewer.loadState, CQorViewer::kReplayClipNotFound);
}
} // namespace
