// The game's debug GUI link over a real GUI layer: the splash panel and its image inside a GUI frame, nothing
// outside one, and the scripts' UI switches.
#include "game/qorvale/gui_layer_link.h"
#include "gui/gui.h"
#include "gui/gui_input.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

namespace NZyrEngine
{
namespace
{
class GuiLayerLink : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(NZyrGui::Init(&m_allocator, nullptr, &m_graphics, "qor_gui_link", nullptr, nullptr)); }
    void TearDown() override { NZyrGui::Shutdown(); }

    CTestAllocator m_allocator;
    NZyrGui::CTestGuiGraphics m_graphics;
    CQorGuiLayerLink m_link;
};

constexpr f32 kFractions[2] = {0.5f, 0.5f};
constexpr f32 kSize[2] = {10000.0f, 10000.0f};
constexpr f32 kColour[4] = {0.37f, 0.67f, 0.77f, 1.0f};
constexpr f32 kCentre[2] = {960.0f, 540.0f};
constexpr f32 kImageSize[2] = {1920.0f, 1080.0f};
constexpr f32 kUv[4] = {0.0f, 0.0f, 1.0f, 1.0f};

TEST_F(GuiLayerLink, TheSplashPanelAndImageAreDrawnOnlyInsideAFrame)
{
    // Outside a frame nothing is opened, and the close that follows is harmless.
    EXPECT_FALSE(m_link.BeginPanel("init_phase", kFractions, kSize, kColour, "sansbold24"));
    m_link.DrawImage(&m_graphics, kCentre, kImageSize, kUv);
    m_link.EndPanel();

    NZyrGui::BeginFrame();
    EXPECT_TRUE(m_link.BeginPanel("init_phase", kFractions, kSize, kColour, "sansbold24"));
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ASSERT_NE(window, nullptr);
    const int before = window->DrawList->VtxBuffer.Size;
    m_link.DrawImage(&m_graphics, kCentre, kImageSize, kUv);
    EXPECT_GT(window->DrawList->VtxBuffer.Size, before) << "the image adds its quad";
    m_link.EndPanel();
    NZyrGui::EndFrame();
    ImGuiWindow* panel = ImGui::FindWindowByName("init_phase");
    ASSERT_NE(panel, nullptr);
    EXPECT_GT(panel->Size.x, 0.0f);
}

TEST_F(GuiLayerLink, ScriptUiSwitchesTheScriptsOnAndTheCursorOff)
{
    EXPECT_FALSE(m_link.IsScriptDrawingOn());
    NZyrGui::SetCursorEnabled(true);
    m_link.EnableScriptUi();
    EXPECT_TRUE(m_link.IsScriptDrawingOn());
    EXPECT_TRUE(m_link.IsScriptInputOn());
    NZyrGui::HideGui();
    EXPECT_FALSE(NZyrGui::IsCursorActive()) << "the mouse no longer drives a hidden GUI";
}
} // namespace
} // namespace NZyrEngine
