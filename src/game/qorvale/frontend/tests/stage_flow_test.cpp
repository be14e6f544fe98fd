// A stage's course (the credits', the lab's) through its states and cues, and the camera pose handed to scripts.
#include "game/qorvale/frontend/screen_values.h"
#include "game/qorvale/frontend/stage_flow.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Records what the credits asked of the scene, the fader and the sound player.
class CCreditsHost final : public IQorStageHost
{
public:
    bool IsFaderWaiting() override { return faderWaiting; }
    void FadeIn() override { log.push_back("fade in"); }
    void FadeOut() override { log.push_back("fade out"); }
    // Cue names go into the same log as the other calls, so one comparison checks their order
    // against the fades.
    void PostSound(const char* event) override { log.push_back(event); }
    void StopMenuReplay() override { log.push_back("stop replay"); }
    // Only counted, so a queued script leaves no entry in the log that the tests compare.
    void QueueScript() override { ++queued; }
    void ApplyLevelSettings() override { log.push_back("level settings"); }
    bool IsReadyToCount() override { return readyToCount; }
    void OnReady() override { log.push_back("ready"); }
    void StepScene(f32) override { ++steps; }
    void SyncScene(f32) override { ++syncs; }

    bool faderWaiting = true;
    bool readyToCount = true;
    int queued = 0;
    int steps = 0;
    int syncs = 0;
    std::vector<std::string> log;
};

// Drives a credits flow against a screen database and a recording host. Tests set values the way
// the screen's script would, run frames, then read the flow's state and the host's log.
class CreditsFlowTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(m_screens.Make("credits").SetReal("ready_delay", 0.5), 0); }

    // One front-end frame of dt seconds, as the front end runs its three steps.
    void Frame(f32 dt)
    {
        // The update comes first, so the dt handed to ProcessMiddle is first seen by the update of
        // the next frame.
        m_flow.UpdateFrontEnd();
        m_flow.ProcessMiddle(dt);
        m_flow.FrameSync();
    }

    // Through loading into the running state.
    void Start()
    {
        Frame(0.1f); // load requested
        ASSERT_TRUE(m_screens.GetBool("credits", "load_scheduled", false));
        Frame(0.1f); // running (the middle step of the frame before set the time)
        ASSERT_EQ(m_flow.GetState(), CQorStageFlow::kRunning);
    }

    bool Logged(const char* entry) const
    {
        for (const std::string& e : m_host.log)
            if (e == entry)
                return true;
        return false;
    }

    CQorScreenValues m_screens;
    CCreditsHost m_host;
    // Declared last because it holds pointers to the two members above: they are built before it
    // and destroyed after it.
    CQorStageFlow m_flow{&m_screens, &m_host, "credits", "credits"};
};

TEST_F(CreditsFlowTest, WaitsForTheFaderThenLoadsRunsAndFadesInOnce)
{
    m_host.faderWaiting = false;
    Frame(0.1f);
    EXPECT_EQ(m_host.queued, 0) << "nothing until the screen has faded out";
    m_host.faderWaiting = true;
    Start();
    EXPECT_TRUE(Logged("stop replay"));
    EXPECT_EQ(m_host.queued, 1);
    EXPECT_EQ(m_screens.GetActive(), "credits");
    for (int i = 0; i < 10; ++i)
        Frame(0.1f);
    // Comparing the whole log also proves that each entry came once and that the begin cue follows
    // the fade-in.
    EXPECT_EQ(m_host.log,
              (std::vector<std::string>{"stop replay", "fade in", "level settings", "events|credits|begin", "ready"}));
    EXPECT_GT(m_flow.GetElapsed(), 0.5f);
    EXPECT_GT(m_host.steps, 0);
    EXPECT_GT(m_host.syncs, 0);
}

TEST_F(CreditsFlowTest, AZeroDelayFadesInOnTheFirstFrameWithTime)
{
    ASSERT_EQ(m_screens.Find("credits")->SetReal("ready_delay", 0.0), 0);
    // Frames of no length still carry the flow into kRunning, so the states before it don't depend
    // on time.
    Frame(0.0f);
    Frame(0.0f);
    ASSERT_EQ(m_flow.GetState(), CQorStageFlow::kRunning);
    Frame(0.0f);
    EXPECT_FALSE(Logged("fade in")) << "no time has run";
    // Two frames, because the time of the first reaches UpdateFrontEnd only in the second.
    Frame(0.02f);
    Frame(0.02f);
    EXPECT_TRUE(Logged("fade in"));
}

TEST_F(CreditsFlowTest, BackBeforeTheFadeInEndsWithoutTheBeginCue)
{
    Start();
    // Start ran two frames, 0.2 s of the 0.5 s delay, so the fade-in is still to come.
    m_screens.SetBool("credits", "command_back", true);
    Frame(0.1f);
    EXPECT_EQ(m_flow.GetState(), CQorStageFlow::kEnding);
    EXPECT_FALSE(m_screens.GetBool("credits", "command_back", true)) << "the command is taken";
    Frame(0.1f);
    EXPECT_EQ(m_flow.GetState(), CQorStageFlow::kUnloading);
    EXPECT_TRUE(m_screens.GetBool("credits", "unload_scheduled", false));
    Frame(0.1f);
    EXPECT_EQ(m_flow.GetState(), CQorStageFlow::kUnloading) << "until the script has unloaded";
    // The test plays the script's part here: clearing the flag reports the unload as done.
    m_screens.SetBool("credits", "unload_scheduled", false);
    Frame(0.1f);
    EXPECT_TRUE(m_flow.IsFinished());
    EXPECT_TRUE(Logged("events|credits|end"));
    EXPECT_TRUE(Logged("fade out"));
    EXPECT_FALSE(Logged("events|credits|begin"));
}

TEST_F(CreditsFlowTest, AbortWhileRunningSkipsTheEndCue)
{
    Start();
    for (int i = 0; i < 8; ++i)
        Frame(0.1f);
    m_flow.Abort();
    // Abort changes the state at once, without a frame and without a stop in kEnding.
    EXPECT_EQ(m_flow.GetState(), CQorStageFlow::kUnloading);
    m_screens.SetBool("credits", "unload_scheduled", false);
    Frame(0.1f);
    EXPECT_TRUE(m_flow.IsFinished());
    EXPECT_FALSE(Logged("events|credits|end"));
}

TEST_F(CreditsFlowTest, WithoutTheScreenTheCreditsStayIdle)
{
    m_screens.Remove("credits");
    for (int i = 0; i < 3; ++i)
        Frame(0.1f);
    m_flow.Abort();
    EXPECT_EQ(m_flow.GetState(), CQorStageFlow::kStarting);
    EXPECT_EQ(m_host.queued, 0);
    EXPECT_EQ(m_host.steps + m_host.syncs, 0);
}

TEST(LabStageFlowTest, ReadyTimeCountsOnlyOnceEveryFormIsThere)
{
    CQorScreenValues screens;
    // An integer here, where the credits use a real: the delay has to be read from either.
    ASSERT_EQ(screens.Make("lab").SetInt("ready_delay", 1), 0);
    CCreditsHost host;
    host.readyToCount = false;
    CQorStageFlow flow(&screens, &host, "lab", "lab");
    for (int i = 0; i < 30; ++i)
    {
        flow.UpdateFrontEnd();
        flow.ProcessMiddle(0.1f);
    }
    EXPECT_EQ(flow.GetState(), CQorStageFlow::kRunning);
    // 3 s have been handed in, yet none may count; exact equality holds because nothing was added
    // to zero.
    EXPECT_EQ(flow.GetElapsed(), 0.0f);
    host.readyToCount = true;
    for (int i = 0; i < 30; ++i)
    {
        flow.UpdateFrontEnd();
        flow.ProcessMiddle(0.1f);
    }
    int fadeIns = 0;
    for (const std::string& entry : host.log)
        fadeIns += entry == "fade in" ? 1 : 0;
    EXPECT_EQ(fadeIns, 1);
    EXPECT_EQ(host.log.back(), "ready");
    EXPECT_EQ(host.log[host.log.size() - 2], "events|lab|begin");
    screens.SetBool("lab", "command_back", true);
    // One update is enough for the end cue; no ProcessMiddle is needed after the command.
    flow.UpdateFrontEnd();
    EXPECT_EQ(host.log.back(), "events|lab|end");
}

TEST(CreditsCameraTest, PoseAxesAreTheRotatedUnitAxes)
{
    const f32 position[3] = {1.0f, 2.0f, 3.0f};
    // 90 degrees about y: X goes to -Z, Z goes to X.
    const f32 h = std::sqrt(0.5f);
    // A quaternion in x, y, z, w order holds the half angle: sin 45 = cos 45 = 0.7071 = h.
    const f32 q[4] = {0.0f, h, 0.0f, h};
    const SQorCreditsCameraPose pose = MakeCreditsCameraPose(position, q);
    // Row by row: the position unchanged, then X, Y and Z after the turn; Y is the axis and stays.
    const f32 want[4][3] = {{1, 2, 3}, {0, 0, -1}, {0, 1, 0}, {1, 0, 0}};
    const f32* got[4] = {pose.p, pose.r, pose.u, pose.f};
    for (u64 row = 0; row < 4; ++row)
        for (u64 i = 0; i < 3; ++i)
            EXPECT_NEAR(got[row][i], want[row][i], 1e-6f) << row << " " << i;
}
} // namespace
} // namespace NZyrEngine
