// A headless engine runs GUI frames: its update step opens them, the 2-D elements pass closes and draws them.
#include "containers/testing/test_support.h"
#include "engine/tests/engine_test_support.h"
#include "gs/render_pass.h"
#include "gs/render_passes.h"
#include "gui/gui.h"
#include "gui/gui_engine_link.h"
#include "gui/gui_widgets.h"
#include "gui/gui_windows.h"
#include "gui/testing/gui_test_graphics.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace NZyrGui
{
namespace
{
using namespace NZyrEngineTest;

// A test engine whose fakes stand in for every subsystem but the debug GUI its Init started.
class CGuiTestEngine : public CTestEngine
{
public:
    void LinkFakesKeepingGui()
    {
        NZyrEngine::CEngineDebugGui* gui = m_debugGui;
        LinkAll(true);
        m_debugGui = gui;
    }
    NZyrEngine::CEngineDebugGui* GetDebugGui() const { return m_debugGui; }
    // One engine frame's steps in their order, with draw run in the simulation steps and, when pass is given, the
    // 2-D elements pass run in the render step.
    template <class TDraw> void Frame(TDraw draw, NZyrEngine::CGRenderPass* pass)
    {
        UpdateSystems();
        BeginFrame();
        UpdateDebugGui();
        Simulation();
        draw();
        SimulationAfter();
        RenderBefore();
        Render();
        if (pass != nullptr)
            pass->Render(nullptr, nullptr, nullptr, 0);
    }
    ErrCode Shutdown() override
    {
        NZyrEngine::CEngineDebugGui* gui = m_debugGui;
        UnlinkAll();
        m_debugGui = gui;
        return CEngine::Shutdown();
    }
};

class GuiEngineFrameTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        NZyrEngine::InstallEngineDebugGui(&m_link);
    }
    void TearDown() override
    {
        NZyrEngine::InstallEngineDebugGui(nullptr);
        CErrorDbTest::TearDown();
    }

    CTestGuiGraphics m_graphics;
    CRecordingTarget m_target;
    CGuiEngineLink m_link{&m_graphics, &m_target};
};

TEST_F(GuiEngineFrameTest, OnlyARunWithGraphicsAndTheGuiFeatureStartsTheGui)
{
    struct SCase
    {
        bool graphics;
        u64 features;
        bool gui;
    };
    const SCase cases[] = {
        {true, NZyrEngine::kEngineFeatureDebugGui, true},
        {false, NZyrEngine::kEngineFeatureDebugGui, false},
        {true, 0, false},
    };
    for (const SCase& c : cases)
    {
        CGuiTestEngine engine;
        const SEngineSettings settings = TestSettings(0, c.features, c.graphics);
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        EXPECT_EQ(Exists(), c.gui) << c.graphics << " " << c.features;
        EXPECT_EQ(NZyrEngine::GetDebug2DDrawer() != nullptr, c.gui);
        EXPECT_EQ(engine.Shutdown(), 0);
        EXPECT_FALSE(Exists()) << "the engine's shutdown takes the GUI down";
        EXPECT_EQ(NZyrEngine::GetDebug2DDrawer(), nullptr);
    }
}

TEST_F(GuiEngineFrameTest, EngineFramesOpenGuiFramesThatThe2DPassClosesAndDraws)
{
    CGuiTestEngine engine;
    const SEngineSettings settings = TestSettings(0, NZyrEngine::kEngineFeatureDebugGui, true);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    ASSERT_EQ(engine.GetDebugGui(), &m_link);
    engine.LinkFakesKeepingGui();
    CTestEngine::SetFrameTime(16000);
    NZyrEngine::CGRenderPassDebug2D pass;
    for (int frame = 0; frame < 3; ++frame)
    {
        m_target.draws.clear();
        bool open = false;
        engine.Frame(
            [&]
            {
                open = IsFrameOpen();
                if (Begin("engine stats", nullptr, 0))
                    Text("frames");
                End();
            },
            &pass);
        EXPECT_TRUE(open) << "frame " << frame;
        EXPECT_FALSE(IsFrameOpen()) << "the pass closes the frame it draws";
    }
    EXPECT_EQ(ImGui::GetFrameCount(), 3);
    // A window shows from its second frame: the last frame's draws hold its background and text.
    const ImDrawData* data = ImGui::GetDrawData();
    ASSERT_NE(data, nullptr);
    EXPECT_GT(data->TotalVtxCount, 0);
    EXPECT_FALSE(m_target.draws.empty());
    u64 indices = 0;
    for (const CRecordingTarget::SDraw& draw : m_target.draws)
        indices += draw.count;
    EXPECT_EQ(indices, static_cast<u64>(data->TotalIdxCount)) << "every index uploaded is drawn once";

    // Frames whose passes do not run: each engine frame still opens a fresh GUI frame.
    for (int frame = 0; frame < 2; ++frame)
    {
        bool open = false;
        engine.Frame([&] { open = IsFrameOpen(); }, nullptr);
        EXPECT_TRUE(open);
    }
    EXPECT_EQ(ImGui::GetFrameCount(), 5);
    EXPECT_EQ(engine.Shutdown(), 0);
    EXPECT_FALSE(Exists());
}
} // namespace
} // namespace NZyrGui
