/*
 * Checks which playback operation a CSound picks when it is started or stopped, how its state
 * follows, and when its end callbacks are dropped, kept or run. CTracingSound replaces the five
 * playback operations with ones that log their name and return a preset code, so a test can
 * compare the log with the resulting state, for failures too. Descriptions and finishing are
 * tested on a plain CSound. Callbacks and the symbol hook are plain functions, so they report
 * through globals. The last test must detach the symbol environment it attaches.
 */
#include "audio/sound.h"
#include "audio/sound_symbols/sound_id.h"
#include "containers/testing/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A sound whose playback operations note their calls and return a chosen code.
class CTracingSound : public CSound
{
public:
    ErrCode Play(f32, i32, i32) override { return Note("Play"); }
    ErrCode Rewind() override { return Note("Rewind"); }
    ErrCode Stop(f32, i32) override { return Note("Stop"); }
    ErrCode Resume(f32, i32) override { return Note("Resume"); }
    ErrCode Pause(f32, i32) override { return Note("Pause"); }
    // Puts the sound in a state as a back-end would.
    void ForceState(u32 state) { m_state = state; }

    // The call is logged before the code is returned, so calls holds failed attempts as well as
    // successful ones.
    ErrCode Note(const char* name)
    {
        calls.push_back(name);
        return failWith;
    }
    std::vector<std::string> calls;
    ErrCode failWith = kOk;
};

class SoundTest : public CErrorDbTest
{
};

TEST_F(SoundTest, StartFollowsTheState)
{
    struct SCase
    {
        u32 state;
        i32 restart;
        std::vector<std::string> calls;
        u32 stateAfter;
    };
    // A playing sound with restart 0 must get no playback call at all, yet Start still returns 1
    // for it; with restart 1 it is rewound and not played anew.
    const SCase cases[] = {
        {CSound::kStateStopped, 0, {"Play"}, CSound::kStatePlaying},
        {CSound::kStatePlaying, 0, {}, CSound::kStatePlaying},
        {CSound::kStatePlaying, 1, {"Rewind"}, CSound::kStatePlaying},
        {CSound::kStatePaused, 0, {"Resume"}, CSound::kStatePlaying},
    };
    for (const SCase& c : cases)
    {
        CTracingSound sound;
        sound.ForceState(c.state);
        // A callback is pending before each start, so the count of 0 below shows that a successful
        // Start empties the list.
        ASSERT_TRUE(sound.AddEndCallback({nullptr, 7}));
        EXPECT_EQ(sound.Start(0.0f, c.restart, 0, 0), 1);
        EXPECT_EQ(sound.calls, c.calls) << "state " << c.state << " restart " << c.restart;
        EXPECT_EQ(sound.GetState(), c.stateAfter);
        EXPECT_NE(sound.GetSoundFlags() & CSound::kFlagStarted, 0u);
        EXPECT_EQ(sound.GetEndCallbackCount(), 0u);
    }
}

TEST_F(SoundTest, AFailingPlaybackKeepsTheStateAndTheCallbacks)
{
    CTracingSound sound;
    sound.failWith = ZYR_RAISE(kCodeError, "no voice");
    sound.AddEndCallback({nullptr, 1});
    // Start answers 0 when playback fails, and the callback added above must survive: the list is
    // emptied only on success.
    EXPECT_EQ(sound.Start(0.0f, 1, 0, 0), 0);
    EXPECT_EQ(sound.GetState(), CSound::kStateStopped);
    EXPECT_EQ(sound.GetEndCallbackCount(), 1u);

    sound.ForceState(CSound::kStatePlaying);
    sound.failWith = ZYR_RAISE(kCodeError, "no stop");
    sound.StopPlaying(0.0f, 0);
    EXPECT_EQ(sound.GetState(), CSound::kStatePlaying);
}

TEST_F(SoundTest, StopPlayingStopsOnlyASoundThatIsNotStopped)
{
    CTracingSound sound;
    sound.StopPlaying(0.0f, 0);
    EXPECT_TRUE(sound.calls.empty());
    sound.Start(0.0f, 0, 0, 0);
    sound.StopPlaying(0.5f, 0);
    EXPECT_EQ(sound.calls, (std::vector<std::string>{"Play", "Stop"}));
    EXPECT_EQ(sound.GetState(), CSound::kStateStopped);
}

TEST_F(SoundTest, DescriptionSetsAndClearsAutoRelease)
{
    CSound sound;
    EXPECT_EQ(sound.SetDescription({42, 1, nullptr}), kOk);
    EXPECT_EQ(sound.GetEventId(), 42u);
    EXPECT_NE(sound.GetSoundFlags() & CSound::kFlagAutoRelease, 0u);
    // The second field drives the auto-release flag both ways: 0 has to clear what the first
    // description set.
    EXPECT_EQ(sound.SetDescription({43, 0, nullptr}), kOk);
    EXPECT_EQ(sound.GetSoundFlags() & CSound::kFlagAutoRelease, 0u);
}

std::vector<u64> g_order;
void NoteCallback(CSound* sound, u64 context)
{
    g_order.push_back(context);
    // A callback that adds another while the list runs does not make the run longer.
    if (context == 3)
        sound->AddEndCallback({&NoteCallback, 9});
}

TEST_F(SoundTest, FinishingRunsTheCallbacksLastFirstAfterStopping)
{
    CSound sound;
    sound.Start(0.0f, 0, 0, 0);
    g_order.clear();
    // Context 3 was added last, so it runs first and adds 9 during the run. The expected order 3,
    // 2, 1 has no 9, which shows that the run covers only the callbacks present when it began.
    for (u64 i = 1; i <= 3; ++i)
        sound.AddEndCallback({&NoteCallback, i});
    sound.FinishPlayback();
    EXPECT_EQ(g_order, (std::vector<u64>{3, 2, 1}));
    EXPECT_EQ(sound.GetState(), CSound::kStateStopped);
}

u32 g_describedId = 0;
const char* DescribeForTest(u32 id)
{
    g_describedId = id;
    return "described";
}

TEST_F(SoundTest, SymbolEnvironmentConvertsAndDescribes)
{
    // With no environment attached, converting a name gives 0 and describing a symbol must simply
    // return.
    EXPECT_EQ(SoundIdFromName(""), 0u);
    DescribeSoundSymbol(5);
    SSoundSymbolEnv* env = AttachSoundSymbolEnv();
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(SoundIdFromName(""), 0u);
    EXPECT_EQ(SoundIdFromName("step"), 1u);
    env->symbolToName = &DescribeForTest;
    DescribeSoundSymbol(0x1234);
    EXPECT_EQ(g_describedId, 0x1234u);
    // Takes the test's function out of the environment before letting go of it.
    env->symbolToName = nullptr;
    DetachSoundSymbolEnv();
}
} // namespace
