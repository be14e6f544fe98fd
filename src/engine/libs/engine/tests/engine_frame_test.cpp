/*
 * Checks which steps an engine frame runs, and in what order, by linking recording fakes to the
 * engine and reading back the calls they log. Most tests start the fixture's engine, change one
 * fake or state flag, run frame steps and then look at the shared log, the fakes' counters and the
 * engine's state. Table-driven tests build a new local engine for each row, so no log or window
 * state carries over between rows. Some tests compare the whole log, where an extra or misplaced
 * call fails too, and others only ask whether an entry is present. The window tests call the size
 * check directly instead of running a frame.
 */
#include "containers/testing/test_support.h"
#include "engine/engine.h"
#include "engine/tests/engine_test_support.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngineTest;

namespace
{
// Holds one engine per test. Tests that use only local engines never initialise this one, and its
// shutdown in TearDown must still return 0.
class EngineFrameTest : public CErrorDbTest
{
protected:
    // Initialises the engine with graphics or not and links the fakes; the frame time is 16 ms.
    void Start(u64 extraFeatures, bool graphics, bool withRoots = true)
    {
        const SEngineSettings settings = TestSettings(0, extraFeatures, graphics);
        // A failed ASSERT leaves only this helper, not the test that called it, so the test body
        // goes on after a failed Init.
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        engine.LinkAll(withRoots);
        CTestEngine::SetFrameTime(16000);
    }
    void TearDown() override
    {
        // The engine goes down before the base fixture does, the reverse of the order in which
        // they came up.
        EXPECT_EQ(engine.Shutdown(), 0);
        CErrorDbTest::TearDown();
    }

    CTestEngine engine;
};

TEST_F(EngineFrameTest, AFullFrameWithGraphicsCallsEverySubsystemInOrder)
{
    Start(0x20 | 0x4, true);
    engine.RunFrameSteps();
    // The comparison is exact, so adding, dropping or moving a step in the frame means changing
    // this list. Physics steps before the scene's simulation, and the output is resized and laid
    // out before the canvas renders.
    const CallLog expected = {
        "gui.BeginFrame",
        "input.Refresh",
        "input.Poll",
        "device.UpdateTextureStreaming",
        "canvas.BeginFrame",
        "scene.SimulationBefore",
        "ui.Update",
        "gui.Update",
        "physicsRoot.UpdateWorldTransform",
        "physics.Step",
        "scene.Simulation",
        "canvas.Simulate",
        "particles.Apply",
        "device.SyncTextureStreaming",
        "scene.SimulationAfter",
        "canvas.SimulateAfter",
        "sound.Update",
        "canvas.SetOutputSize",
        "ui.SetSizeAndLayout",
        "canvas.Render",
        "animation.ResetFrameScratch",
        "canvas.Present",
        "sprites.Forget",
        "window.Pump",
    };
    EXPECT_EQ(engine.log, expected);
    EXPECT_TRUE(engine.physics.identityParent);
    EXPECT_EQ(engine.physics.arguments[0], 0);
    EXPECT_EQ(engine.physics.arguments[1], 1);
    // The step is in microseconds: the 16000 set by Start reaches physics unchanged.
    EXPECT_EQ(engine.physics.stepped, 16000u);
    EXPECT_FALSE(engine.IsInFrame());
    EXPECT_FALSE(engine.IsQuitRequested());
}

TEST_F(EngineFrameTest, WithoutGraphicsOnlyTheNonGraphicsWorkRunsAndPhysicsStepsWithoutItsRoot)
{
    // The physics root exists only with graphics; the world still steps.
    Start(0x20 | 0x4, false, false);
    // A closed window and a pressed escape would both ask to quit if the window were pumped.
    // Without graphics the pump does not run, so neither is noticed.
    engine.window.alive = false;
    engine.window.escape = true;
    engine.RunFrameSteps();
    const CallLog expected = {"gui.BeginFrame", "input.Refresh",   "input.Poll",  "gui.Update",
                              "physics.Step",   "particles.Apply", "sound.Update"};
    EXPECT_EQ(engine.log, expected);
    EXPECT_FALSE(engine.IsQuitRequested());
    EXPECT_EQ(engine.CheckWindowSize(), 0);
    EXPECT_EQ(engine.canvas.recreateQueries, 0u);
    // Without graphics a resize succeeds but does nothing, so the mode stays 0 although borderless
    // was asked for.
    EXPECT_EQ(engine.Resize(640, 480, kWindowModeBorderless), 0);
    EXPECT_EQ(engine.GetWindowMode(), 0u);
}

TEST_F(EngineFrameTest, APausedSimulationSkipsPhysicsAndSceneSimulationButStillRenders)
{
    Start(0x20, true);
    engine.Pause(kPauseSimulation, 0);
    engine.RunFrameSteps();
    // The pause also drops the after phase of scene and canvas, while the before phase in the next
    // list still runs.
    for (const char* skipped : {"physics.Step", "physicsRoot.UpdateWorldTransform", "scene.Simulation",
                                "canvas.Simulate", "scene.SimulationAfter", "canvas.SimulateAfter"})
        EXPECT_FALSE(engine.Has(skipped)) << skipped;
    for (const char* done :
         {"scene.SimulationBefore", "ui.Update", "canvas.Render", "canvas.Present", "particles.Apply", "sound.Update"})
        EXPECT_TRUE(engine.Has(done)) << done;
    EXPECT_EQ(engine.physics.stepped, 0u);
}

TEST_F(EngineFrameTest, ASuspendedEngineBeginsButNeverRendersAndStillPumpsTheWindow)
{
    Start(0x20, true);
    engine.SetStateFlags(kEngineStateSuspended, true);
    // The closed window is noticed only by the pump, so the quit request expected below shows that
    // the pump runs while suspended.
    engine.window.alive = false;
    engine.RunFrameSteps();
    for (const char* skipped : {"scene.SimulationBefore", "ui.Update", "physics.Step", "scene.Simulation",
                                "scene.SimulationAfter", "canvas.Render", "canvas.Present"})
        EXPECT_FALSE(engine.Has(skipped)) << skipped;
    for (const char* done : {"canvas.BeginFrame", "particles.Apply", "sound.Update", "sprites.Forget", "window.Pump"})
        EXPECT_TRUE(engine.Has(done)) << done;
    // No query means that the suspended frame never got as far as asking the canvas whether its
    // output must be recreated.
    EXPECT_EQ(engine.canvas.recreateQueries, 0u);
    EXPECT_TRUE(engine.IsQuitRequested());
}

TEST_F(EngineFrameTest, TheSmallestFrameTimeRunsTheSimulationPhasesButNotTheBeforePhase)
{
    Start(0, true);
    // This is the boundary value: the before phase needs a step longer than the minimum, while the
    // simulation and after phases accept the minimum itself. The step of 0 further down stops
    // those as well.
    GetProcessClock()->stepSeconds = kEngineMinFrameSeconds;
    engine.RunFrameSteps();
    EXPECT_FALSE(engine.Has("scene.SimulationBefore"));
    EXPECT_FALSE(engine.Has("ui.Update"));
    EXPECT_TRUE(engine.Has("scene.Simulation"));
    EXPECT_TRUE(engine.Has("scene.SimulationAfter"));
    // Has looks through the whole log, so entries left from the first pass would break the
    // negative checks below.
    engine.log.clear();
    GetProcessClock()->stepSeconds = 0.0f;
    engine.RunFrameSteps();
    EXPECT_FALSE(engine.Has("scene.Simulation"));
    EXPECT_FALSE(engine.Has("canvas.Simulate"));
    EXPECT_FALSE(engine.Has("scene.SimulationAfter"));
}

TEST_F(EngineFrameTest, TransformsNeedTheThreadsStackAllocator)
{
    Start(0, true);
    // The first update must run with no allocator set on this thread; it then returns without
    // touching the scene.
    ASSERT_EQ(GetThreadStackAllocator(), nullptr);
    engine.UpdateTransforms();
    EXPECT_FALSE(engine.Has("scene.UpdateWorldTransforms"));
    CStackAllocator stack;
    std::vector<u8> block(4096);
    ASSERT_TRUE(stack.Init(block.data(), nullptr, GetStandardAllocator(0), block.size(), "test", 16));
    ASSERT_TRUE(SetThreadStackAllocator(&stack));
    engine.UpdateTransforms();
    const CallLog expected = {"scene.UpdateWorldTransforms", "scene.ClearRenderedMark"};
    // The exact match also shows that the earlier call without an allocator added nothing to the
    // log.
    EXPECT_EQ(engine.log, expected);
    // The allocator and its block are locals, so the thread must let go of them before the test
    // returns; the engine is shut down only later, in TearDown.
    SetThreadStackAllocator(nullptr);
}

TEST_F(EngineFrameTest, InputRefreshIsSkippedByTheFeatureBitOrConnectedMotionControllersInVr)
{
    struct SCase
    {
        u64 features;
        u32 vr;
        u32 controllers;
        bool refresh;
        const char* poll;
    };
    // Three controllers without VR keep the refresh, but one controller with VR drops it, so both
    // conditions are needed. Bit 0x80 drops it alone, and 0x800 with VR changes the kind of poll
    // and leaves the refresh on.
    const SCase cases[] = {
        {0, 0, 3, true, "input.Poll"},
        {0x80, 0, 0, false, "input.Poll"},
        {0x800, 1, 0, true, "input.PollWithWindow"},
        {0, 1, 1, false, "input.Poll"},
    };
    for (const SCase& c : cases)
    {
        CTestEngine local;
        SEngineSettings settings = TestSettings(0, c.features, false);
        settings.renderPreset.vr = c.vr;
        ASSERT_EQ(local.Init(&settings, 0), 0);
        local.LinkAll(false);
        local.misc.motionControllers = c.controllers;
        local.UpdateSystems();
        EXPECT_EQ(local.Has("input.Refresh"), c.refresh) << c.features;
        EXPECT_TRUE(local.Has(c.poll)) << c.features;
        EXPECT_EQ(local.Shutdown(), 0);
    }
}

TEST_F(EngineFrameTest, TheSystemUpdateTicksTheClockUnlessTheHostDrivesIt)
{
    for (const bool hostDrives : {false, true})
    {
        CEngine local;
        SEngineSettings settings = TestSettings(0, 0, false);
        // The test settings already carry the host-drives flag, so only the other case has to
        // change them.
        if (!hostDrives)
            settings.modeFlags &= ~kEngineModeHostDrivesClock;
        ASSERT_EQ(local.Init(&settings, 0), 0);
        CClock* clock = GetProcessClock();
        // Zero marks a clock that has not ticked: a tick stores a start time other than 0, and a
        // clock driven by the host keeps the 0.
        clock->timer.startMicroseconds = 0;
        local.UpdateSystems();
        EXPECT_EQ(clock->timer.startMicroseconds != 0, !hostDrives);
        EXPECT_EQ(local.Shutdown(), 0);
    }
}

TEST_F(EngineFrameTest, AltEnterTogglesBetweenWindowedAndTheFullScreenKindTheSettingsStartedIn)
{
    struct SCase
    {
        u32 startMode;
        u32 currentMode;
        u32 expected;
        bool selectsOutput;
    };
    // From windowed (0) the toggle goes to the mode the settings started in, or to 2 if they
    // started windowed: start 1 gives 1, start 0 gives 2. From any full-screen row it goes back to
    // 0, and only entering full screen selects an output.
    const SCase cases[] = {
        {1, 0, 1, true}, {0, 0, 2, true}, {2, 0, 2, true}, {1, 1, 0, false}, {0, 2, 0, false},
    };
    for (const SCase& c : cases)
    {
        CTestEngine local;
        SEngineSettings settings = TestSettings(0, 0x1 | 0x2, true);
        settings.windowMode = c.startMode;
        ASSERT_EQ(local.Init(&settings, 0), 0);
        local.LinkAll(true);
        // Puts the engine in the row's current mode, which may differ from the one it started in.
        ASSERT_EQ(local.Resize(100, 100, c.currentMode), 0);
        // With no recreation pending, a mode change can come only from the key press.
        local.canvas.needsRecreate = false;
        local.window.altEnter = true;
        local.log.clear();
        EXPECT_EQ(local.CheckWindowSize(), 0);
        EXPECT_EQ(local.GetWindowMode(), c.expected) << c.startMode << " " << c.currentMode;
        EXPECT_EQ(local.Has("device.SelectOutput"), c.selectsOutput);
        EXPECT_EQ(local.Shutdown(), 0);
    }
}

TEST_F(EngineFrameTest, TheWindowCheckResizesToTheClientAreaAndTheUiRootFollows)
{
    Start(0x1, true);
    engine.window.client[2] = 800.0f;
    engine.window.client[3] = 600.0f;
    EXPECT_EQ(engine.CheckWindowSize(), 0);
    EXPECT_EQ(engine.canvas.askedWidth, 800u);
    EXPECT_EQ(engine.canvas.askedHeight, 600u);
    EXPECT_FLOAT_EQ(engine.uiRoot.width, 800.0f);
    EXPECT_FLOAT_EQ(engine.uiRoot.height, 600.0f);

    // A minimised window (zero height), an unneeded recreation and a stopped tracking never resize.
    engine.log.clear();
    // Each step below blocks the resize by one condition alone, and the one before it is restored
    // first. The log is not cleared in between, so the single check at the end covers all four
    // calls.
    engine.window.client[3] = 0.0f;
    EXPECT_EQ(engine.CheckWindowSize(), 0);
    engine.window.client[3] = -5.0f;
    EXPECT_EQ(engine.CheckWindowSize(), 0);
    engine.window.client[3] = 600.0f;
    engine.canvas.needsRecreate = false;
    EXPECT_EQ(engine.CheckWindowSize(), 0);
    engine.canvas.needsRecreate = true;
    engine.SetWindowTracking(0);
    EXPECT_EQ(engine.CheckWindowSize(), 0);
    EXPECT_FALSE(engine.Has("canvas.SetOutputSize"));
}

TEST_F(EngineFrameTest, AFailedResizeKeepsTheModeAndTheUiRootAndIsReturned)
{
    Start(0x1, true);
    engine.canvas.resizeError = ZYR_RAISE(kCodeError, "output refused");
    const ErrCode code = engine.Resize(640, 480, kWindowModeBorderless);
    EXPECT_TRUE(IsError(code, kCodeError, "output refused"));
    // The new mode is taken over only once the canvas has accepted the size, so a refusal leaves
    // the old mode 0 and the UI layout as they were.
    EXPECT_EQ(engine.GetWindowMode(), 0u);
    EXPECT_FALSE(engine.Has("ui.SetSizeAndLayout"));
}

TEST_F(EngineFrameTest, ExclusiveFullScreenLosingActivationPassesWindowedAndMinimisesOnce)
{
    // Start has no way to set the window mode, so this test initialises the engine itself.
    SEngineSettings settings = TestSettings(0, 0x1, true);
    settings.windowMode = kWindowModeExclusive;
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    engine.LinkAll(true);
    engine.window.active = true;
    EXPECT_EQ(engine.CheckWindowSize(), 0);
    EXPECT_EQ(engine.canvas.askedMode, kWindowModeExclusive);
    // From here on, only the loss of activation can cause a request to the canvas.
    engine.canvas.needsRecreate = false;
    engine.window.active = false;
    EXPECT_EQ(engine.CheckWindowSize(), 0);
    EXPECT_EQ(engine.canvas.askedMode, kWindowModeWindowed);
    // Only the canvas is told windowed; the engine's own mode stays exclusive.
    EXPECT_EQ(engine.GetWindowMode(), kWindowModeExclusive);
    EXPECT_EQ(engine.CheckWindowSize(), 0);
    // Two checks have run with the window inactive, yet the count is 1: the window is minimised on
    // the change, not on each check.
    EXPECT_EQ(engine.window.minimized, 1u);
    EXPECT_FALSE(engine.IsWindowActive());
}

TEST_F(EngineFrameTest, EscapeQuitsUnlessTheDebugGuiHoldsTheKeyboard)
{
    struct SCase
    {
        u64 features;
        bool escape;
        bool guiFocus;
        bool quits;
    };
    // Escape quits only with feature bit 0x4 set and the keyboard not held by the GUI; each later
    // row breaks one condition of the first.
    const SCase cases[] = {
        {0x4, true, false, true},
        {0x4, true, true, false},
        {0x0, true, false, false},
        {0x4, false, false, false},
    };
    for (const SCase& c : cases)
    {
        CTestEngine local;
        const SEngineSettings settings = TestSettings(0, c.features, true);
        ASSERT_EQ(local.Init(&settings, 0), 0);
        local.LinkAll(true);
        local.window.escape = c.escape;
        local.misc.guiFocus = c.guiFocus;
        // The frame is open between these two calls. The quit request is read after Render, since
        // the window is pumped at its end.
        local.RenderBefore();
        EXPECT_TRUE(local.IsInFrame());
        local.Render();
        EXPECT_FALSE(local.IsInFrame());
        EXPECT_EQ(local.IsQuitRequested(), c.quits);
        EXPECT_EQ(local.Shutdown(), 0);
    }
}

TEST_F(EngineFrameTest, AnActiveHeadsetBeginsAndReceivesTheFrame)
{
    Start(0, true);
    engine.vr.active = true;
    engine.SetStateFlags(kEngineStateSuspended, true);
    engine.RenderBefore();
    engine.Render();
    // The headset's begin takes the place of the canvas's, and its submit comes before the window
    // is pumped. Suspending the engine keeps the scene, UI and canvas rendering out of the list.
    const CallLog expected = {"vr.BeginFrame", "sprites.Forget", "vr.Submit", "window.Pump"};
    EXPECT_EQ(engine.log, expected);
}

TEST_F(EngineFrameTest, AnErrorOfTheSoundUpdateIsReportedAndTheFrameGoesOn)
{
    // Raises a new error on each update in place of the fake's logging.
    class CFailingSound : public CFakeSound
    {
    public:
        using CFakeSound::CFakeSound;
        ErrCode Update(f32) override { return ZYR_RAISE(kCodeError, "sound update failed"); }
    };
    Start(0, true);
    CFailingSound failing(&engine.log);
    engine.SetSoundPlayer(&failing);
    engine.RunFrameSteps();
    // An empty error database shows that the engine released the error after reporting it; the
    // window pump, the frame's last step, shows that nothing was cut short.
    EXPECT_EQ(m_db->GetUsedCount(), 0u);
    EXPECT_TRUE(engine.Has("window.Pump"));
}
} // namespace
