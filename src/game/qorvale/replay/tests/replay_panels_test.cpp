// The viewer's panels on the debug GUI's test display: what a frame leaves in a panel's draw list, read back as
// vertex positions and colours.
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/replay/replay_viewer_transport.h"

#include "containers/testing/test_support.h"
#include "engine/testing/value_input_device.h"
#include "game/qorvale/replay/tests/replay_test_writer.h"
#include "gui/gui.h"
#include "gui/gui_input.h"
#include "gui/testing/draw_list_colours.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

using namespace NZyrEngine;

namespace
{
using NZyrGui::SColourBox;
using namespace NZyrQorReplayTest;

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

// A viewer of one 6 s clip (61 frames, 1/10 s apart) with three named players, played through the transport panel
// in GUI frames; the viewer's actions read a test pad (control n drives action n).
class CTransportPanelTest : public CReplayPanelsTest
{
protected:
    void SetUp() override
    {
        CReplayPanelsTest::SetUp();
        CReplayBytes file;
        for (u32 i = 0; i <= 60; ++i)
        {
            const u64 frame = file.BeginFrame(i, 0.1f * static_cast<f32>(i));
            const f32 position[3] = {static_cast<f32>(i), 0.0f, 0.0f};
            const f32 zero[3] = {0.0f, 0.0f, 0.0f};
            // Ann (slot 0) charges from 2.5 s to 3.5 s and jumps from 4 s to the end, her stick full up; every
            // frame's CPU time is its index mod 10 ms and it sends 100 bytes in the first 3 s, 20 after.
            u16 bits = 0;
            if (i >= 25 && i < 35)
                bits |= GetInputLane(0).bit;
            if (i >= 40)
                bits |= GetInputLane(4).bit;
            file.SetPlayer(0, zero, zero, bits);
            file.bytes[frame + 80 + 24] = 127;
            u8 stats[40] = {};
            stats[6] = static_cast<u8>(i % 10);
            stats[24 + 2 * 2] = i < 30 ? 100 : 20;
            file.SetStats(stats);
            file.AddEntity(5, 6, position, zero, 0, {});
            file.EndFrame({});
        }
        file.Finish(TrailerText({{61, 16, 0.0f, 6.0f}}, 251660291,
                                ", \"name\": \"Round 1\", \"player_name\": [\"Ann\", \"\", \"Cy\", \"Dee\"], "
                                "\"players_count\": 3"));
        ASSERT_TRUE(WriteBytes(m_path, file.bytes));
        m_viewer = std::make_unique<CQorViewer>(m_path.c_str(), 0, 0.0f, 6.0f, 1.0f);
        m_viewer->viewerFlags &= ~CQorViewer::kPlaying;
        for (u32 i = 0; i < 2000 && !(m_viewer->IsReady() && m_viewer->currentClip == 0); ++i)
            m_viewer->Update(1.0f / 60.0f);
        ASSERT_TRUE(m_viewer->IsReady());
        for (u32 action = 0; action < kViewerActionCount; ++action)
            ASSERT_TRUE(m_viewer->GetActionMap().BindDevice(CSymbol64(static_cast<u64>(action)), &m_pad,
                                                            static_cast<i32>(action)));
    }
    void TearDown() override
    {
        m_viewer.reset();
        std::remove(m_path.c_str());
        CReplayPanelsTest::TearDown();
    }
    // One frame of seconds: the pad's actions read, then the panel drawn.
    void Frame(f32 seconds = 1.0f / 60.0f)
    {
        m_viewer->GetActionMap().Update(static_cast<u64>(seconds * 1.0e6f));
        m_viewer->frameTime = seconds;
        NZyrGui::BeginFrame();
        const u64 depth = NZyrGui::GetScopeDepth();
        m_viewer->DrawGui();
        EXPECT_EQ(NZyrGui::GetScopeDepth(), depth) << "every scope the panel opened is closed";
        NZyrGui::EndFrame();
    }
    // A press of action: down for one frame, then up for one.
    void Press(u32 action)
    {
        m_pad.values[action] = 1.0f;
        Frame();
        m_pad.values[action] = 0.0f;
        Frame();
    }

    std::string m_path = ::testing::TempDir() + "panels_transport_" + std::to_string(getpid()) + ".qrpl";
    std::unique_ptr<CQorViewer> m_viewer;
    CValueInputDevice m_pad;
};

TEST_F(CTransportPanelTest, ThePanelShowsPlayOrStopAndSlidesBelowTheScreenWhileTheMouseIsAway)
{
    // Frames without time leave the panel where it starts, its bottom edge on the screen's.
    Frame(0.0f);
    Frame(0.0f);
    const SColourBox panel = VerticesOf("transport_panel", IM_COL32(0, 0, 0, 0x40));
    ASSERT_GT(panel.count, 0u);
    EXPECT_NEAR(panel.x0, (1920.0f - 1280.0f) / 2.0f, 0.5f);
    EXPECT_NEAR(panel.x1, (1920.0f + 1280.0f) / 2.0f, 0.5f);
    EXPECT_NEAR(panel.y1, 1080.0f, 0.5f);
    // Stopped: PLAY in its blue and the two step buttons; playing: STOP in its green and no steps.
    EXPECT_GT(VerticesOf("transport_panel", IM_COL32(0x99, 0x99, 0xFF, 0xFF)).count, 0u);
    const u32 stoppedSteps = VerticesOf("transport_panel", IM_COL32(0x60, 0x60, 0x30, 0xFF)).count;
    EXPECT_GT(stoppedSteps, 0u);
    m_pad.values[kViewerTogglePlay] = 1.0f;
    Frame(0.0f);
    m_pad.values[kViewerTogglePlay] = 0.0f;
    Frame(0.0f);
    EXPECT_NE(m_viewer->viewerFlags & CQorViewer::kPlaying, 0u);
    EXPECT_EQ(VerticesOf("transport_panel", IM_COL32(0x99, 0x99, 0xFF, 0xFF)).count, 0u);
    EXPECT_GT(VerticesOf("transport_panel", IM_COL32(0x99, 0xCC, 0x99, 0xFF)).count, 0u);
    EXPECT_LT(VerticesOf("transport_panel", IM_COL32(0x60, 0x60, 0x30, 0xFF)).count, stoppedSteps)
        << "no frame steps while playing";
    // The speed selector in its green, gone with Raw Frames.
    EXPECT_GT(VerticesOf("transport_panel", IM_COL32(0x00, 0x66, 0x00, 0xFF)).count, 0u);
    m_viewer->viewerFlags |= CQorViewer::kRawFrames;
    Frame(0.0f);
    EXPECT_EQ(VerticesOf("transport_panel", IM_COL32(0x00, 0x66, 0x00, 0xFF)).count, 0u);

    // The mouse is not over the screen: the panel slides to 116 + 5 px below the edge.
    Frame(0.1f);
    const f32 after = m_viewer->transportSlide.offset;
    EXPECT_GT(after, 0.0f);
    EXPECT_LT(after, 121.0f);
    for (int i = 0; i < 60; ++i)
        Frame(0.1f);
    EXPECT_NEAR(m_viewer->transportSlide.offset, 121.0f, 0.05f);
}

TEST_F(CTransportPanelTest, HeldFrameForwardStepsOnceThenEveryFrameFromHalfASecond)
{
    m_viewer->currentTime = 1.0f;
    m_pad.values[kViewerFrameForward] = 1.0f;
    Frame(0.1f);
    EXPECT_NEAR(m_viewer->currentTime, 1.0f + 1.0f / 60.0f, 1e-5f) << "the press steps once";
    for (int i = 0; i < 3; ++i)
        Frame(0.1f);
    EXPECT_NEAR(m_viewer->currentTime, 1.0f + 1.0f / 60.0f, 1e-5f) << "no repeat before half a second";
    Frame(0.1f);
    Frame(0.1f);
    EXPECT_GT(m_viewer->currentTime, 1.0f + 1.5f / 60.0f) << "held half a second: a step every frame";
    const f32 before = m_viewer->currentTime;
    Frame(0.1f);
    EXPECT_NEAR(m_viewer->currentTime, before + 1.0f / 60.0f, 1e-5f);
    m_pad.values[kViewerFrameForward] = 0.0f;
    Frame(0.1f);
    EXPECT_NEAR(m_viewer->currentTime, before + 1.0f / 60.0f, 1e-5f) << "released: no step";
}

TEST_F(CTransportPanelTest, FocusActionsWalkTheNamedPlayersAndShowTheirRecordedCamera)
{
    m_viewer->SetEpicCamera();
    Frame();
    EXPECT_EQ(GetViewerCameraMode(*m_viewer), kViewerCameraEpic);
    m_viewer->focusListIndex = 0;
    Press(kViewerFocusPlayerPrev);
    EXPECT_EQ(m_viewer->focusListIndex, 2) << "from the first to the last of the three the clip counts";
    EXPECT_EQ(m_viewer->focusPlayer, 3) << "Dee's slot";
    EXPECT_EQ(GetViewerCameraMode(*m_viewer), kViewerCameraRecorded);
    Press(kViewerFocusPlayerNext);
    EXPECT_EQ(m_viewer->focusPlayer, 0) << "after the last, the first";
    // The camera actions: Epic, then the third free camera, then the recorded one; each stays while nothing
    // else is pressed.
    Press(kViewerEpicCam);
    EXPECT_EQ(GetViewerCameraMode(*m_viewer), kViewerCameraEpic);
    Press(kViewerFreeCam1 + 2);
    EXPECT_EQ(GetViewerCameraMode(*m_viewer), kViewerCameraFree);
    EXPECT_EQ(m_viewer->freeCamera, 2);
    Frame();
    EXPECT_EQ(m_viewer->freeCamera, 2);
    Press(kViewerRecordedCam);
    EXPECT_EQ(GetViewerCameraMode(*m_viewer), kViewerCameraRecorded);
}

TEST_F(CTransportPanelTest, SpeedActionsStopAtTheEndsAndTheSliderClampsTheTime)
{
    m_viewer->playSpeed = 0.3f;
    Frame();
    EXPECT_EQ(m_viewer->playSpeed, 0.25f) << "a speed between steps snaps down";
    for (int i = 0; i < 8; ++i)
        Press(kViewerSpeedUp);
    EXPECT_EQ(m_viewer->playSpeed, 8.0f);
    Press(kViewerSpeedDown);
    EXPECT_EQ(m_viewer->playSpeed, 4.0f);
    Press(kViewerPerformancePanel);
    EXPECT_NE(m_viewer->viewerFlags & CQorViewer::kPerformance, 0u);
    m_viewer->currentTime = 9.0f;
    Frame();
    EXPECT_EQ(m_viewer->currentTime, 6.0f) << "the slider keeps the time inside the clip";
}

TEST_F(CTransportPanelTest, NothingIsDrawnWhileTheFileLoadsOrAfterExit)
{
    CQorViewer loading(m_path.c_str(), 0, 0.0f, 6.0f, 1.0f);
    ASSERT_TRUE(loading.IsLoading());
    NZyrGui::BeginFrame();
    loading.DrawGui();
    NZyrGui::EndFrame();
    EXPECT_EQ(ImGui::FindWindowByName("transport_panel"), nullptr);
    EXPECT_EQ(ImGui::FindWindowByName("error_panel"), nullptr);
    m_viewer->loadState = CQorViewer::kReplayExit;
    Frame();
    EXPECT_EQ(ImGui::FindWindowByName("transport_panel"), nullptr);
}

// The input display rides on the transport panel; Ann's charge from 2.5 s to 3.5 s is a bar in the top lane placed
// on the 3 s around the current time; her jump held to the last frame is drawn up to that frame.
TEST_F(CTransportPanelTest, TheInputDisplayDrawsTheFocusedPlayersPressesInTheirLanes)
{
    m_viewer->viewerFlags |= CQorViewer::kInputs;
    m_viewer->focusListIndex = 0;
    m_viewer->currentTime = 3.0f;
    Frame(0.0f);
    Frame(0.0f);
    EXPECT_EQ(m_viewer->focusPlayer, 0);
    const SColourBox panel = VerticesOf("input_display_panel", IM_COL32(0, 0, 0, 0x40));
    ASSERT_GT(panel.count, 0u);
    EXPECT_NEAR(panel.y1, 1080.0f - 116.0f, 0.5f) << "on top of the transport panel";
    EXPECT_NEAR(panel.x1 - panel.x0, 1080.0f, 1.0f);
    // The panel's origin: its background's solid vertices lie half a pixel inside its edges.
    const f32 left = panel.x0 - 0.5f;
    const f32 top = panel.y0 - 0.5f;
    const SColourBox charge = VerticesOf("input_display_panel", IM_COL32(0xFF, 0x50, 0x50, 0xFF));
    ASSERT_GT(charge.count, 0u);
    EXPECT_NEAR(charge.y0, top + 5.0f, 0.01f);
    EXPECT_NEAR(charge.y1, top + 17.0f, 0.01f);
    EXPECT_NEAR(charge.x0, left + MapLaneX(2.5f, 3.0f, 1076.0f), 0.01f);
    EXPECT_NEAR(charge.x1, left + MapLaneX(3.5f, 3.0f, 1076.0f), 0.01f);
    // Ann's jump lane; the window at 5 s reaches the clip's end at 6 s, where the held jump ends.
    m_viewer->currentTime = 5.0f;
    Frame(0.0f);
    const SColourBox jump = VerticesOf("input_display_panel", IM_COL32(0x34, 0x59, 0x59, 0xFF));
    ASSERT_GT(jump.count, 0u);
    EXPECT_NEAR(jump.y0, top + 61.0f, 0.01f);
    EXPECT_NEAR(jump.x0, left + MapLaneX(4.0f, 5.0f, 1076.0f), 0.01f);
    EXPECT_NEAR(jump.x1, left + MapLaneX(6.0f, 5.0f, 1076.0f), 0.01f);
    EXPECT_EQ(VerticesOf("input_display_panel", IM_COL32(0xFF, 0x50, 0x50, 0xFF)).count, 0u) << "charge is out of view";
    // The stick trail: up is full, so every sample is drawn at full alpha.
    EXPECT_GT(VerticesOf("input_display_panel", IM_COL32(0xFF, 0xFF, 0xFF, 0xFF)).count, 0u);
}

TEST_F(CTransportPanelTest, WithoutAFocusedPlayerTheInputDisplayShowsOnlyItsGrid)
{
    m_viewer->viewerFlags |= CQorViewer::kInputs;
    m_viewer->currentTime = 3.0f;
    Frame(0.0f);
    m_viewer->focusPlayer = -1;
    NZyrGui::BeginFrame();
    m_viewer->DrawInputDisplay(0.0f);
    NZyrGui::EndFrame();
    NZyrGui::BeginFrame();
    m_viewer->DrawInputDisplay(0.0f);
    NZyrGui::EndFrame();
    EXPECT_GT(VerticesOf("input_display_panel", IM_COL32(0xFF, 0xFF, 0xFF, 0x40)).count, 0u) << "the grid";
    EXPECT_EQ(VerticesOf("input_display_panel", IM_COL32(0xFF, 0x50, 0x50, 0xFF)).count, 0u);
    EXPECT_EQ(VerticesOf("input_display_panel", IM_COL32(0xFF, 0xFF, 0xFF, 0xFF)).count,
              GlyphVertices("chargeshieldshootgrabjumppower"))
        << "the lane labels and no stick trail";
}

// The performance panel waits above the screen until Performance is set, then slides in to 20 px below the top;
// its axis sliders keep their values within bounds.
TEST_F(CTransportPanelTest, ThePerformancePanelSlidesInWithPerformanceAndKeepsItsAxesInBounds)
{
    m_viewer->currentTime = 3.0f;
    Frame(0.1f);
    EXPECT_EQ(ImGui::FindWindowByName("performance_panel"), nullptr) << "hidden above the screen";
    m_viewer->viewerFlags |= CQorViewer::kPerformance;
    for (int i = 0; i < 60; ++i)
        Frame(0.1f);
    EXPECT_NEAR(m_viewer->performanceSlide.offset, 20.0f, 0.05f);
    const SColourBox panel = VerticesOf("performance_panel", IM_COL32(0, 0, 0, 0xA0));
    ASSERT_GT(panel.count, 0u);
    EXPECT_NEAR(panel.y0, 20.5f, 0.5f);
    EXPECT_NEAR(panel.x1 - panel.x0, 1200.0f, 1.0f);
    // The CPU plot line in white and the sent bandwidth in its colour.
    EXPECT_GT(VerticesOf("performance_panel", IM_COL32(0xCC, 0xCC, 0xFF, 0xFF)).count, 0u);
    const struct
    {
        f32 range;
        f32 window;
        f32 keptRange;
        f32 keptWindow;
    } cases[] = {{0.0f, 0.01f, 1.0f, 0.1f}, {150.0f, 10.0f, 99.0f, 6.0f}, {42.4f, 2.5f, 42.0f, 2.5f}};
    for (const auto& c : cases)
    {
        m_viewer->plotRange = c.range;
        m_viewer->plotWindow = c.window;
        Frame(0.0f);
        EXPECT_EQ(m_viewer->plotRange, c.keptRange) << c.range;
        EXPECT_NEAR(m_viewer->plotWindow, c.keptWindow, 1e-6f) << c.window;
    }
}
// The check marks of the boxes a window drew, in drawing order: the centre of each run of vertices in the check
// mark's colour (its fringe is the same colour, transparent).
std::vector<NZyrGui::SVec2> CheckMarksOf(const char* window)
{
    std::vector<NZyrGui::SVec2> marks;
    const ImGuiWindow* found = ImGui::FindWindowByName(window);
    if (found == nullptr)
        return marks;
    const ImU32 mark = ImGui::GetColorU32(ImGuiCol_CheckMark);
    const auto isMark = [&](const ImDrawVert& v) { return (v.col & ~IM_COL32_A_MASK) == (mark & ~IM_COL32_A_MASK); };
    const ImVector<ImDrawVert>& vertices = found->DrawList->VtxBuffer;
    for (int i = 0; i < vertices.Size;)
    {
        if (!isMark(vertices[i]))
        {
            ++i;
            continue;
        }
        f32 x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
        for (; i < vertices.Size && isMark(vertices[i]); ++i)
        {
            x0 = std::min(x0, vertices[i].pos.x);
            y0 = std::min(y0, vertices[i].pos.y);
            x1 = std::max(x1, vertices[i].pos.x);
            y1 = std::max(y1, vertices[i].pos.y);
        }
        marks.push_back({(x0 + x1) / 2.0f, (y0 + y1) / 2.0f});
    }
    return marks;
}

// The performance panel's toggles clicked with the mouse as the window's events give it to the GUI (the cursor's
// position from the window's bottom and its left button), the modifiers held through the viewer's ControlKey and
// ShiftKey actions: a plain click toggles one box, Shift solos it, Control gives all twelve timings (the unlisted
// ones too) the clicked state.
TEST_F(CTransportPanelTest, ClicksOnThePlotTogglesWithShiftSoloAndWithControlSetEveryTiming)
{
    m_viewer->currentTime = 3.0f;
    m_viewer->viewerFlags |= CQorViewer::kPerformance;
    NZyrGui::SGuiCursor* cursor = NZyrGui::GetCursor();
    ASSERT_NE(cursor, nullptr);
    cursor->x = 1.0f;
    cursor->y = 1.0f;
    for (int i = 0; i < 60; ++i)
        Frame(0.1f);
    Frame(0.0f);
    // Every box starts checked: one check mark per listed category.
    std::vector<u64> listed;
    for (u64 c = SQorPlotToggles::kTimings; c < SQorPlotToggles::kBandwidth; ++c)
        if (!GetPlotCategory(c).hidden)
            listed.push_back(c);
    const u64 timings = listed.size();
    ASSERT_GT(timings, 4u);
    // The timing boxes come first; the panel's fixed height clips what follows the counts plot.
    const std::vector<NZyrGui::SVec2> boxes = CheckMarksOf("performance_panel");
    ASSERT_GE(boxes.size(), timings);
    const auto click = [&](u64 category, u32 modifier)
    {
        const u64 at = static_cast<u64>(std::find(listed.begin(), listed.end(), category) - listed.begin());
        ASSERT_LT(at, boxes.size());
        cursor->x = boxes[at].x;
        cursor->y = 1080.0f - boxes[at].y;
        if (modifier != kViewerActionCount)
            m_pad.values[modifier] = 1.0f;
        cursor->buttons[0] = true;
        Frame(0.0f);
        cursor->buttons[0] = false;
        Frame(0.0f);
        if (modifier != kViewerActionCount)
            m_pad.values[modifier] = 0.0f;
        cursor->x = 1.0f;
        cursor->y = 1.0f;
        Frame(0.0f);
    };
    const auto timingsOn = [&]
    {
        u64 on = 0;
        for (u64 c = SQorPlotToggles::kTimings; c < SQorPlotToggles::kBandwidth; ++c)
            on += m_viewer->plotToggles.on[c] ? 1 : 0;
        return on;
    };
    const u64 second = listed[1];
    const u64 fifth = listed[4];

    // A plain click: that box alone.
    click(second, kViewerActionCount);
    EXPECT_FALSE(m_viewer->plotToggles.on[second]);
    EXPECT_EQ(timingsOn(), 11u);
    EXPECT_EQ(CheckMarksOf("performance_panel").size(), boxes.size() - 1) << "its check mark is gone";
    // Shift: the clicked timing alone stays on; the other plots keep theirs.
    click(fifth, kViewerShiftKey);
    EXPECT_TRUE(m_viewer->plotToggles.on[fifth]);
    EXPECT_EQ(timingsOn(), 1u);
    for (u64 c = SQorPlotToggles::kCounts; c < SQorPlotToggles::kTimings; ++c)
        EXPECT_TRUE(m_viewer->plotToggles.on[c]) << c;
    // Control on an unchecked box: it turns on and every timing with it.
    click(second, kViewerControlKey);
    EXPECT_EQ(timingsOn(), 12u);
    // Control on a checked box: every timing off.
    click(fifth, kViewerControlKey);
    EXPECT_EQ(timingsOn(), 0u);
    for (u64 c = SQorPlotToggles::kBandwidth; c < SQorPlotToggles::kTotal; ++c)
        EXPECT_TRUE(m_viewer->plotToggles.on[c]) << "another plot's boxes stay: " << c;
    // Control's axis held below its threshold is no Control: a plain toggle.
    m_pad.values[kViewerControlKey] = 0.3f;
    click(second, kViewerActionCount);
    m_pad.values[kViewerControlKey] = 0.0f;
    EXPECT_EQ(timingsOn(), 1u);
    EXPECT_TRUE(m_viewer->plotToggles.on[second]);
}

// With "Full Round" the bandwidth rates are the whole clip's and stay put while the time is scrubbed; without it
// they follow the plotted window (100 bytes a frame in the first half, 20 in the second).
TEST_F(CTransportPanelTest, FullRoundRatesStaySteadyWhileScrubbing)
{
    EXPECT_NE(m_viewer->viewerFlags & CQorViewer::kFullRound, 0u) << "the viewer starts with Full Round";
    m_viewer->viewerFlags = (m_viewer->viewerFlags | CQorViewer::kPerformance) & ~CQorViewer::kFullRound;
    m_viewer->plotWindow = 2.0f;
    for (int i = 0; i < 60; ++i)
        Frame(0.1f);
    const auto shownAt = [&](f32 time)
    {
        m_viewer->currentTime = time;
        Frame(0.0f);
        return m_viewer->shownRates[2];
    };
    const u64 early = shownAt(1.0f);
    const u64 late = shownAt(5.0f);
    EXPECT_GT(early, late) << "the window's rate follows the traffic";
    EXPECT_EQ(early, 8u) << "100 bytes every 0.1 s";

    m_viewer->viewerFlags |= CQorViewer::kFullRound;
    const u64 whole = shownAt(0.0f);
    EXPECT_EQ(whole, m_viewer->clipRates[2]);
    EXPECT_GT(whole, late);
    EXPECT_LT(whole, early);
    for (f32 t = 0.0f; t <= 6.0f; t += 0.25f)
        EXPECT_EQ(shownAt(t), whole) << "scrubbed to " << t;
    // Played through at 4X, frame by frame, it shows the same.
    m_viewer->playSpeed = 4.0f;
    m_viewer->viewerFlags |= CQorViewer::kPlaying;
    m_viewer->currentTime = 0.0f;
    for (int i = 0; i < 30; ++i)
    {
        m_viewer->Update(1.0f / 30.0f);
        Frame(1.0f / 30.0f);
        EXPECT_EQ(m_viewer->shownRates[2], whole) << "frame " << i;
    }
    EXPECT_GT(m_viewer->currentTime, 3.0f);
}
} // namespace
