/*
 * Exercises the engine's life cycle: construction, Init, frames, pausing and Shutdown. A subclass
 * that records its step calls shows when frames run and in what order, while the other tests read
 * the getters before and after each transition. Frames run only between a successful Init and
 * Shutdown, and Shutdown brings back the constructed values except for the pause bits. The process
 * clock is global state, so tests that install one have to leave it null for the next.
 */
#include "containers/testing/test_support.h"
#include "engine/engine.h"
#include "engine/engine_events.h"
#include "engine/record_list.h"
#include "engine/tests/engine_test_support.h"
#include "os/frame_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngineTest;

namespace
{
// Records the order in which a frame calls its steps.
class CRecordingEngine : public CEngine
{
public:
    // Grows by ten entries a frame and is not emptied between frames, so tests clear it themselves
    // when they need a fresh start.
    std::vector<std::string> steps;
    // The overrides do not call the base class, so a frame here records names without doing the
    // engine's work. A new frame step needs an override here too, or it goes unrecorded.
    void UpdateTransforms() override { steps.push_back("UpdateTransforms"); }
    void BeginFrame() override { steps.push_back("BeginFrame"); }
    void Simulation() override { steps.push_back("Simulation"); }
    void SimulationAfter() override { steps.push_back("SimulationAfter"); }
    void UpdateSystems() override { steps.push_back("UpdateSystems"); }
    void UpdateDebugGui() override { steps.push_back("UpdateDebugGui"); }
    void UpdateGraphicsDevice() override { steps.push_back("UpdateGraphicsDevice"); }
    void ReservedStep() override { steps.push_back("ReservedStep"); }
    void RenderBefore() override { steps.push_back("RenderBefore"); }
    void Render() override { steps.push_back("Render"); }
};

class EngineTest : public CErrorDbTest
{
};

// Compares the members that construction and the state reset set with their constructed values.
void ExpectConstructedState(const CEngine& engine)
{
    // The state flags are not compared here because pause bits survive Shutdown; tests that depend
    // on them check them separately.
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_FALSE(engine.IsQuitRequested());
    EXPECT_EQ(engine.GetWindowTracking(), 1u);
    EXPECT_TRUE(engine.IsWindowActive());
    EXPECT_EQ(engine.GetWindowMode(), 0u);
    EXPECT_FALSE(engine.IsInFrame());
    EXPECT_FLOAT_EQ(engine.GetFrameTimeSetting(), 0.033f);
    EXPECT_EQ(engine.GetEvents(), nullptr);
    EXPECT_EQ(engine.GetRecordList(), nullptr);
    EXPECT_EQ(engine.GetRenderer(), nullptr);
    EXPECT_EQ(engine.GetOwnClock(), nullptr);
    EXPECT_FALSE(engine.IsAltEnterToggleOn());
    EXPECT_FALSE(engine.IsQuitOnEscapeOn());
    EXPECT_FALSE(engine.StartedExclusive());
    EXPECT_STREQ(engine.GetSettings().name, "engine");
    EXPECT_EQ(engine.GetSettings().modeFlags, 405u);
    EXPECT_EQ(engine.GetSettings().featureFlags, 0x241u);
}

TEST_F(EngineTest, AFrameRunsTheStepsInTheirFixedOrderOnlyWhileRunning)
{
    CRecordingEngine engine;
    // Before Init both ways of running frames must return without calling a step.
    engine.RunFrameSteps();
    engine.RunFrames(3);
    EXPECT_TRUE(engine.steps.empty());
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    EXPECT_TRUE(engine.IsRunning());
    engine.RunFrameSteps();
    // This is the call order within one frame, which differs from the order in which the recorder
    // declares its overrides.
    const std::vector<std::string> expected = {
        "UpdateSystems",        "BeginFrame",      "UpdateDebugGui", "Simulation",   "UpdateTransforms",
        "UpdateGraphicsDevice", "SimulationAfter", "ReservedStep",   "RenderBefore", "Render"};
    EXPECT_EQ(engine.steps, expected);
    EXPECT_EQ(engine.GetFrameCount(), 1u);
    ASSERT_EQ(engine.Shutdown(), 0);
    // Emptying the list first means that an entry found below can only come from the call made
    // after Shutdown.
    engine.steps.clear();
    engine.RunFrameSteps();
    EXPECT_TRUE(engine.steps.empty());
}

TEST_F(EngineTest, RunFramesRunsWholeFramesAndIgnoresTheQuitFlag)
{
    CRecordingEngine engine;
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    engine.RunFrames(0);
    EXPECT_TRUE(engine.steps.empty());
    // The flag is a request for whoever drives the loop; RunFrames takes an explicit count and
    // still completes it.
    engine.RequestQuit();
    engine.RunFrames(3);
    // Three frames of ten steps each, so no frame was cut short.
    EXPECT_EQ(engine.steps.size(), 30u);
    EXPECT_EQ(engine.GetFrameCount(), 3u);
    ASSERT_EQ(engine.Shutdown(), 0);
}

TEST_F(EngineTest, QuitRequestIsLatched)
{
    CEngine engine;
    EXPECT_FALSE(engine.IsQuitRequested());
    engine.RequestQuit();
    EXPECT_TRUE(engine.IsQuitRequested());
}

TEST_F(EngineTest, AFreshEngineHoldsTheDefaultsAndNoServices)
{
    CEngine engine;
    ExpectConstructedState(engine);
    EXPECT_EQ(engine.GetStateFlags(), 0u);
}

TEST_F(EngineTest, InitWithoutSettingsFailsAndLeavesTheEngineStopped)
{
    CRecordingEngine engine;
    EXPECT_TRUE(IsError(engine.Init(nullptr, 0), kCodeError, "no settings"));
    EXPECT_FALSE(engine.IsRunning());
    engine.RunFrameSteps();
    EXPECT_TRUE(engine.steps.empty());
    // Shutdown must also succeed on an engine whose Init failed, so callers can clean up without
    // tracking how far it got.
    EXPECT_EQ(engine.Shutdown(), 0);
    ExpectConstructedState(engine);
}

TEST_F(EngineTest, InitTwiceIsRefused)
{
    CEngine engine;
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    EXPECT_TRUE(IsError(engine.Init(&settings, 0), kCodeError, "initialised already"));
    // The refused call leaves the first start intact, and a single Shutdown is enough to end it.
    EXPECT_TRUE(engine.IsRunning());
    EXPECT_EQ(engine.Shutdown(), 0);
}

TEST_F(EngineTest, InitDerivesItsSwitchesFromTheSettings)
{
    struct SCase
    {
        bool graphics;
        u64 features;
        u32 windowMode;
        u32 vr;
        u32 tracking;
        bool altEnter;
        bool escape;
        bool physics;
        bool exclusive;
    };
    // Tracking comes out as 1 only in the first row, with graphics on and feature bit 0x1 set; the
    // second row has the same bits but no graphics. Window mode 1 starts exclusive, mode 2 does
    // not. The fourth row sets 0x2, 0x4 and 0x20 and gets Alt+Enter, Escape and physics; the last
    // has 0x2 alone with VR on and gets none of them.
    const SCase cases[] = {
        {true, 0x241, 0, 0, 1, false, false, false, false}, {false, 0x241, 0, 0, 0, false, false, false, false},
        {true, 0x240, 1, 0, 0, false, false, false, true},  {true, 0x2 | 0x4 | 0x20, 2, 0, 0, true, true, true, false},
        {true, 0x2, 0, 1, 0, false, false, false, false},
    };
    for (const SCase& c : cases)
    {
        // A new engine for each row keeps the switches of one case from carrying over into the
        // next.
        CEngine engine;
        SEngineSettings settings = TestSettings(0, 0, c.graphics);
        settings.featureFlags = c.features;
        settings.windowMode = c.windowMode;
        settings.renderPreset.vr = c.vr;
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        EXPECT_EQ(engine.GetWindowTracking(), c.tracking);
        EXPECT_EQ(engine.IsAltEnterToggleOn(), c.altEnter);
        EXPECT_EQ(engine.IsQuitOnEscapeOn(), c.escape);
        EXPECT_EQ(engine.IsPhysicsEnabled(), c.physics);
        EXPECT_EQ(engine.StartedExclusive(), c.exclusive);
        EXPECT_EQ(engine.GetWindowMode(), c.windowMode);
        EXPECT_EQ(engine.IsVrEnabled(), c.vr != 0);
        // The record list exists exactly when the row asks for graphics.
        EXPECT_EQ(engine.GetRecordList() != nullptr, c.graphics);
        EXPECT_EQ(engine.Shutdown(), 0);
    }
}

TEST_F(EngineTest, ShutdownRestoresTheConstructedStateButKeepsTheStateBits)
{
    CEngine engine;
    SEngineSettings settings = TestSettings(0, 0x10 | 0x6, true);
    settings.windowMode = kWindowModeExclusive;
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    EXPECT_NE(engine.GetEvents(), nullptr);
    ASSERT_NE(engine.GetRecordList(), nullptr);
    EXPECT_EQ(engine.GetRecordList()->GetFlags(), kRecordListCreated | kRecordListFeatureFlag);
    // These calls move members away from their constructed values, such as the frame time from
    // 0.033 to 2.0, so the comparison after Shutdown shows a real reset.
    engine.Pause(kPauseSimulation, 0);
    engine.SetFrameTimeSetting(2.0f);
    engine.SetWindowTracking(0);
    ASSERT_EQ(engine.Shutdown(), 0);
    ExpectConstructedState(engine);
    // The pause made before Shutdown is still recorded, so an engine started again would begin
    // with its simulation paused.
    EXPECT_EQ(engine.GetStateFlags(), kEngineStateSimulationPaused);
}

TEST_F(EngineTest, InitMakesAClockOnlyWhenNoneExistsAndShutdownRemovesOnlyItsOwn)
{
    // A clock left registered by an earlier test would make Init adopt it, and the ownership
    // checks below would fail.
    ASSERT_EQ(GetProcessClock(), nullptr);
    {
        CEngine engine;
        const SEngineSettings settings = TestSettings(0, 0, false);
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        ASSERT_NE(engine.GetOwnClock(), nullptr);
        EXPECT_EQ(GetProcessClock(), engine.GetOwnClock());
        ASSERT_EQ(engine.Shutdown(), 0);
        EXPECT_EQ(GetProcessClock(), nullptr);
    }
    CClock hostClock;
    SetProcessClock(&hostClock);
    CEngine engine;
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    // A null own clock means that the engine uses the host's clock and must not remove it at
    // Shutdown.
    EXPECT_EQ(engine.GetOwnClock(), nullptr);
    ASSERT_EQ(engine.Shutdown(), 0);
    EXPECT_EQ(GetProcessClock(), &hostClock);
    // The host clock is a local object, so it has to be unregistered before it is destroyed;
    // otherwise the global pointer would dangle into later tests.
    SetProcessClock(nullptr);
}

TEST_F(EngineTest, AHostEventsObjectIsUsedAndOutlivesShutdown)
{
    // Declared before the engine, so it is destroyed after it and the engine never holds a pointer
    // to a dead object.
    CEngineEvents hostEvents;
    CEngine engine;
    SEngineSettings settings = TestSettings(0, 0, false);
    settings.events = &hostEvents;
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    EXPECT_EQ(engine.GetEvents(), &hostEvents);
    EXPECT_EQ(hostEvents.GetEngine(), &engine);
    ASSERT_EQ(engine.Shutdown(), 0);
    EXPECT_EQ(engine.GetEvents(), nullptr);
    // Still alive: the engine did not delete it.
    hostEvents.RequestStep();
    EXPECT_EQ(hostEvents.ConsumeStepRequest(), 1);
}

TEST_F(EngineTest, PauseKindsSetAndClearTheirBits)
{
    struct SStep
    {
        bool pause;
        u32 kind;
        u32 expected;
    };
    // Each step starts from the flags the previous one left. Kind 1 owns bit 2, kind 2 owns bit 4,
    // and kind 0 stands for both, hence 6. In the first script, clearing kind 1 from 6 leaves 4,
    // and clearing kind 2 then leaves 0. Clearing a kind that is not set changes nothing, nor does
    // the unknown kind 7.
    const std::vector<std::vector<SStep>> scripts = {
        {{true, 0, 6}, {false, 1, 4}, {false, 2, 0}},
        {{true, 1, 2}, {false, 0, 0}},
        {{true, 1, 2}, {false, 2, 2}},
        {{true, 2, 4}, {true, 7, 4}, {false, 7, 4}},
    };
    for (const std::vector<SStep>& script : scripts)
    {
        CEngine engine;
        for (const SStep& step : script)
        {
            if (step.pause)
                engine.Pause(step.kind, 0);
            else
                engine.Unpause(step.kind, 0);
            EXPECT_EQ(engine.GetStateFlags(), step.expected);
        }
    }
    CEngine engine;
    engine.Pause(kPauseBoth, 0);
    EXPECT_EQ(engine.IsPaused(kPauseBoth), 1);
    EXPECT_EQ(engine.IsPaused(kPauseSimulation), 1);
    EXPECT_EQ(engine.IsPaused(kPauseSecond), 1);
    // Both pause bits are set at this point, yet an unknown kind still reports not paused.
    EXPECT_EQ(engine.IsPaused(3), 0);
    engine.Unpause(kPauseSecond, 0);
    // Asking for both kinds needs both bits, so clearing one makes this 0 while the simulation
    // alone still counts as paused.
    EXPECT_EQ(engine.IsPaused(kPauseBoth), 0);
    EXPECT_EQ(engine.IsPaused(kPauseSimulation), 1);
}

TEST_F(EngineTest, PausingTheSimulationPausesTheCanvasAndPostsTheSoundEvents)
{
    CTestEngine engine;
    const SEngineSettings settings = TestSettings(0, 0, true);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    engine.LinkAll(true);
    engine.Pause(kPauseSecond, 11);
    EXPECT_FALSE(engine.canvas.paused);
    engine.Pause(kPauseSimulation, 12);
    EXPECT_TRUE(engine.canvas.paused);
    // Lifting the second kind must not wake the canvas, because the canvas follows the simulation
    // pause alone.
    engine.Unpause(kPauseSecond, 13);
    EXPECT_TRUE(engine.canvas.paused);
    engine.Unpause(kPauseSimulation, 14);
    EXPECT_FALSE(engine.canvas.paused);
    // Sound events are posted for both kinds, unlike the canvas change, and carry the number
    // passed to each call, in call order.
    const std::vector<std::string> expected = {"pause:11", "pause:12", "resume:13", "resume:14"};
    EXPECT_EQ(engine.sound.events, expected);
    EXPECT_EQ(engine.Shutdown(), 0);
}

TEST_F(EngineTest, ThePausedSimulationStopsTheClocksGameTime)
{
    CEngine engine;
    const SEngineSettings settings = TestSettings(0, 0, false);
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    CClock* clock = GetProcessClock();
    ASSERT_NE(clock, nullptr);
    // Ticks are given as offsets from the clock's own start, so the result does not depend on how
    // fast the test runs.
    const u64 start = clock->timer.startMicroseconds;
    clock->TickAt(start + 1000);
    const u64 gameTime = clock->gameTime;
    EXPECT_GT(gameTime, 0u);
    engine.Pause(kPauseSimulation, 0);
    clock->TickAt(start + 2000);
    // The tick at 2000 falls within the pause: game time stays where the tick at 1000 left it,
    // while total time moves on.
    EXPECT_EQ(clock->gameTime, gameTime);
    EXPECT_GT(clock->totalTime, gameTime);
    engine.Unpause(kPauseSimulation, 0);
    clock->TickAt(start + 3000);
    // Game time grows again on the first tick after the pause ends.
    EXPECT_GT(clock->gameTime, gameTime);
    EXPECT_EQ(engine.Shutdown(), 0);
    // Shutdown also withdraws the clock's pause query, so a clock that ticks later has no link
    // back to a stopped engine.
    EXPECT_EQ(GetClockPauseQuery(), nullptr);
}
} // namespace
