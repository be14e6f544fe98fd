/*
 * Runs an instant replay against a recorder fed by the fixture scene and a screen kept in maps,
 * then reads the outcome from those maps and from the viewer's fields. The recorder must be
 * recording, with a clip header written, before frames are captured; the fixture's SetUp does
 * both. A typical test captures frames up to a match clock, calls Update to synchronise, calls
 * Start to write the titles and the replcam value, and calls Update again to show the replay. The
 * rules for who gets a replay are checked apart, without a scene.
 */
#include "containers/testing/test_support.h"
#include "game/qorvale/replay/instant_replay.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_viewer.h"
#include "game/qorvale/replay/tests/replay_fixture_source.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace
{
using namespace NZyrEngine;
using namespace NZyrQorReplayTest;

// The "ingame" screen's values in a map.
class CScreen : public IQorInstantReplayScreen
{
public:
    bool Exists() override { return exists; }
    // A missing key gives def and adds nothing to the map, so a mere read by the replay cannot
    // make a key appear in the count() checks.
    f32 GetFloat(const char* key, f32 def) override
    {
        auto found = floats.find(key);
        return found != floats.end() ? found->second : def;
    }
    void SetFloat(const char* key, f32 value) override { floats[key] = value; }
    void SetBool(const char* key, bool value) override { bools[key] = value; }
    void SetInt(const char* key, i64 value) override { ints[key] = value; }
    void SetString(const char* key, const char* value) override { strings[key] = value; }

    bool exists = true;
    std::map<std::string, f32> floats;
    std::map<std::string, bool> bools;
    std::map<std::string, i64> ints;
    std::map<std::string, std::string> strings;
};

// Indexes the table without a range check, so slot must be 0-7; a slot of -1 or 8, as some tests
// pass to Start, must not get here.
const char* NameOf(u64 slot)
{
    static const char* const s_names[8] = {"Ann", "Bo", "Cy", "Di", "Ed", "Fay", "Gus", "Hal"};
    return s_names[slot];
}

class CInstantReplayTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        recorder = std::make_unique<CQorRecorder>(&source);
        recorder->BeginRecording();
        recorder->WriteClipHeader("ROUND", 0);
        // These two values shape the results below: replcam is expected to become the 3.0 given
        // here, and the replay time to lie 5 s behind the match clock.
        screen.floats["replduration"] = 3.0f;
        screen.floats["reploffset"] = 5.0f;
    }
    void TearDown() override
    {
        recorder->StopRecording();
        recorder.reset();
        CErrorDbTest::TearDown();
    }
    // Captures frames every half second up to the match clock (seconds).
    void RecordUntil(f32 clock)
    {
        // next survives between calls, so a later call goes on where the last one stopped: after
        // RecordUntil(60) a call with 61 captures just 60.5 and 61.0. Steps of 0.5 are exact in
        // floating point, so the times do not drift.
        for (; next <= clock; next += 0.5f)
            ASSERT_TRUE(recorder->CaptureFrame(SQorFrameStats{}, next));
    }

    CFixtureSource source;
    std::unique_ptr<CQorRecorder> recorder;
    CScreen screen;
    f32 next = 0.5f;
};

TEST(InstantReplayRulesTest, WhoGetsAReplay)
{
    EXPECT_TRUE(IsInstantReplayEnabled(true, 1));
    EXPECT_FALSE(IsInstantReplayEnabled(true, 2)) << "two local players: none";
    EXPECT_FALSE(IsInstantReplayEnabled(false, 1));
    EXPECT_TRUE(ShouldReplayDeath(1, 1, true, false));
    EXPECT_FALSE(ShouldReplayDeath(1, 1, true, true)) << "no death replays in form_ball";
    EXPECT_FALSE(ShouldReplayDeath(2, 1, true, false));
    EXPECT_FALSE(ShouldReplayDeath(1, 1, false, false));
    // Equal slots are not enough: -1 on both sides means no player.
    EXPECT_FALSE(ShouldReplayDeath(-1, -1, true, false));
}

TEST_F(CInstantReplayTest, GoalPlaysFromTheOffsetBehindTheMatchClock)
{
    CQorInstantReplay replay(recorder.get(), &screen, true);
    RecordUntil(60.0f);
    replay.Update(1.0f / 60.0f, 60.0f);
    EXPECT_EQ(replay.GetPendingSync(), 0u) << "synchronised once the recorder holds frames";
    EXPECT_FALSE(replay.IsShown());
    replay.Start(2, -1, 77, false, &NameOf);
    EXPECT_EQ(screen.floats["replcam"], 3.0f);
    EXPECT_EQ(screen.strings["replayseq_0|text"], "Cy");
    EXPECT_EQ(screen.ints["titleset"], kQorTitleGoalByPlayer);
    replay.Update(1.0f / 60.0f, 60.0f);
    EXPECT_TRUE(replay.IsShown());
    // 60 s less the offset of 5 s is 55 s; the tolerance is the half second between captured
    // frames.
    EXPECT_NEAR(replay.GetViewer()->currentTime, 55.0f, 0.5f);
    RecordUntil(61.0f);
    replay.Update(1.0f / 60.0f, 61.0f);
    EXPECT_NEAR(replay.GetViewer()->currentTime, 56.0f, 0.5f) << "it advances with the match clock";
    screen.floats["replcam"] = 0.0f;
    replay.Update(1.0f / 60.0f, 61.5f);
    EXPECT_FALSE(replay.IsShown());
}

TEST_F(CInstantReplayTest, DeathWithoutAKillerFollowsTheLocalPlayer)
{
    CQorInstantReplay replay(recorder.get(), &screen, true);
    RecordUntil(10.0f);
    replay.Update(1.0f / 60.0f, 10.0f);
    // Slot 8 is past the eight players, so no killer's name can be shown and the text falls to the
    // second argument, slot 1, which is "Bo".
    replay.Start(8, 1, -1, true, &NameOf);
    EXPECT_EQ(screen.ints["titleset"], kQorTitleKilled);
    EXPECT_EQ(screen.strings["replayseq_0|text"], "Bo");
    EXPECT_EQ(replay.GetViewer()->focusPlayer, 1);
    EXPECT_EQ(replay.GetViewer()->viewerFlags & CQorViewer::kRecordedCamera, 0u) << "the follow camera";
    replay.Start(3, 1, -1, true, &NameOf);
    EXPECT_EQ(screen.ints["titleset"], kQorTitleKilledByPlayer);
    EXPECT_NE(replay.GetViewer()->viewerFlags & CQorViewer::kRecordedCamera, 0u);
}

TEST_F(CInstantReplayTest, GoalWithoutScorerOrBallWritesNoTitle)
{
    CQorInstantReplay replay(recorder.get(), &screen, true);
    // Nothing has been captured at this point, yet Start still writes replcam; only the title
    // depends on having a scorer or a ball.
    replay.Start(-1, -1, -1, false, &NameOf);
    EXPECT_EQ(screen.floats["replcam"], 3.0f);
    EXPECT_EQ(screen.ints.count("titleset"), 0u);
    replay.Start(-1, -1, 40, false, &NameOf);
    EXPECT_EQ(screen.ints["titleset"], kQorTitleGoal);
    EXPECT_EQ(replay.GetViewer()->focusEntity, 40);
}

TEST_F(CInstantReplayTest, DisabledOrWithoutScreenNothingRuns)
{
    CQorInstantReplay replay(recorder.get(), &screen, false);
    replay.Start(2, -1, -1, false, &NameOf);
    EXPECT_EQ(screen.floats.count("replcam"), 0u);
    // Set by hand because the disabled Start wrote nothing. The same value then shows the replay
    // once it is enabled, with no further Start.
    screen.floats["replcam"] = 2.0f;
    RecordUntil(5.0f);
    replay.Update(1.0f / 60.0f, 5.0f);
    EXPECT_FALSE(replay.IsShown());
    replay.SetEnabled(true);
    replay.Update(1.0f / 60.0f, 5.0f);
    EXPECT_TRUE(replay.IsShown());
    replay.SetEnabled(false);
    replay.Update(1.0f / 60.0f, 5.0f);
    EXPECT_FALSE(replay.IsShown()) << "switched off while running: hidden at the next update";
    screen.exists = false;
    replay.SetEnabled(true);
    replay.Start(2, -1, -1, false, &NameOf);
    EXPECT_EQ(screen.ints.count("titleset"), 0u);
}

TEST_F(CInstantReplayTest, GoingAwaySetsTheAbortFlag)
{
    {
        // The inner scope ends the replay's life before the check, so the flag can only come from
        // its destructor; screen and recorder outlive it.
        CQorInstantReplay replay(recorder.get(), &screen, true);
        EXPECT_EQ(screen.bools.count("replabort"), 0u);
    }
    EXPECT_TRUE(screen.bools["replabort"]);
}
} // namespace
