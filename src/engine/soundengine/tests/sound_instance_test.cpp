/*
 * Exercises one playing instance without an engine or a real voice. Play, pause, resume, stop and
 * seek calls go straight to a CAuSoundInstance, which reports to its voice through a sink that
 * merely logs the commands, and places its fades in a transition list. Run moves the frame count
 * on and updates that list, so fades progress only when a test asks for it. The tests then read
 * the instance's state, its factors and the logged commands. MarkVoiceRunning stands for a voice
 * that has started, which changes how a stop behaves.
 */
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/transition.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Records the commands an instance gives its voice.
struct SCommandLog : IAuVoiceCommandSink
{
    // Accepts every command, so no test here sees an instance whose voice refuses one.
    AuResult PostVoiceCommand(CAuSoundInstance*, AuVoiceCommand command, u32) override
    {
        commands.push_back(command);
        return kAuSuccess;
    }
    void DropInstance(CAuSoundInstance*) override {}
    std::vector<AuVoiceCommand> commands;
};

constexpr AuInstanceFade kNoFade{0, 4};
// A frame of 1,024 samples at 48 kHz lasts 21.33 ms, so this 100 ms fade is still under way after
// 4 frames (85.3 ms) and over after 5 (106.7 ms).
constexpr AuInstanceFade kFade100{100, 4};

class SoundInstance : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        ASSERT_EQ(m_list.Init(4), kAuSuccess);
    }
    void TearDown() override
    {
        // The instance goes before the list, because it holds a pointer to the list and may still
        // have a fade in it.
        m_instance.reset();
        m_list.Term();
        AuPoolFixture::TearDown();
    }
    // Creates the shared instance at the first call and returns the same one afterwards.
    CAuSoundInstance& Instance()
    {
        if (!m_instance)
            m_instance = std::make_unique<CAuSoundInstance>(nullptr, 1, 7, 50.0f, &m_log, &m_list);
        return *m_instance;
    }
    void Run(u32 frames)
    {
        // The engine's global frame count is advanced, not a local one, so fades started by later
        // calls begin at the current frame.
        for (u32 i = 0; i < frames; ++i)
            m_list.Update(++AuEngine().frameCount);
    }

    // Declared before the instance, so the log and the list are destroyed after it.
    SCommandLog m_log;
    CAuTransitionList m_list;
    std::unique_ptr<CAuSoundInstance> m_instance;
};

TEST_F(SoundInstance, PausesNestAndTheMatchingResumePlays)
{
    CAuSoundInstance& instance = Instance();
    ASSERT_EQ(instance.Play(kNoFade, false, false), kAuSuccess);
    // Two pauses need two resumes. The first resume lowers the count from 2 to 1 and sends
    // nothing, so the log holds one pause and one resume.
    instance.Pause(kNoFade);
    instance.Pause(kNoFade);
    instance.Resume(kNoFade, false);
    EXPECT_TRUE(instance.IsPaused());
    EXPECT_EQ(instance.PauseCount(), 1u);
    EXPECT_EQ(instance.PauseFactor(), 0.0f);
    instance.Resume(kNoFade, false);
    EXPECT_FALSE(instance.IsPaused());
    EXPECT_EQ(instance.PauseFactor(), 1.0f);
    EXPECT_EQ(m_log.commands, (std::vector<AuVoiceCommand>{AuVoiceCommand_Play, AuVoiceCommand_Pause, AuVoiceCommand_Resume}));

    instance.Pause(kNoFade);
    instance.Pause(kNoFade);
    // With true as its last argument, a single resume clears the whole count, here from 2 to 0.
    instance.Resume(kNoFade, true);
    EXPECT_FALSE(instance.IsPaused());
    EXPECT_EQ(instance.PauseCount(), 0u);
}

TEST_F(SoundInstance, PauseFadeEndsPausedWithoutASecondCommand)
{
    CAuSoundInstance& instance = Instance();
    instance.Play(kNoFade, false, false);
    instance.MarkVoiceRunning();
    instance.Pause(kFade100);
    // The pause takes effect when its fade has run out, not when it is asked for.
    EXPECT_FALSE(instance.IsPaused());
    Run(5);
    EXPECT_TRUE(instance.IsPaused());
    EXPECT_EQ(instance.PauseFade(), nullptr);
    EXPECT_EQ(m_log.commands, std::vector<AuVoiceCommand>{AuVoiceCommand_Play});
}

TEST_F(SoundInstance, StopWhilePausedOrPausingIsImmediate)
{
    CAuSoundInstance& paused = Instance();
    paused.Play(kNoFade, true, false);
    // Nothing can be heard of a paused instance, so the 100 ms fade is skipped and the stop is
    // complete when the call returns.
    paused.StopWithFade(kFade100, true);
    EXPECT_TRUE(paused.IsStopped());
    EXPECT_EQ(paused.PlayFade(), nullptr);

    // A local instance is destroyed when the test body ends, before tear-down ends the list it
    // points to.
    CAuSoundInstance pausing(nullptr, 1, 8, 50.0f, &m_log, &m_list);
    pausing.Play(kNoFade, false, false);
    pausing.MarkVoiceRunning();
    pausing.Pause(kFade100);
    // One frame leaves the pause fade about a fifth of the way through.
    Run(1);
    pausing.StopWithFade(kFade100, true);
    EXPECT_TRUE(pausing.IsStopped());
    EXPECT_EQ(pausing.PauseFade(), nullptr);
    // Once stopped, resume has nothing to act on.
    pausing.Resume(kNoFade, true);
    EXPECT_EQ(m_log.commands.back(), AuVoiceCommand_Play);
}

TEST_F(SoundInstance, ZeroLengthStop)
{
    // Before the voice started: at once.
    CAuSoundInstance& early = Instance();
    early.Play(kNoFade, false, false);
    // MarkVoiceRunning has not been called, so there is no sounding voice to wait for.
    early.StopWithFade(kNoFade, false);
    EXPECT_TRUE(early.IsStopped());

    // A running voice without a fade and without a quiet stop: only the request is marked.
    CAuSoundInstance running(nullptr, 1, 8, 50.0f, &m_log, &m_list);
    running.Play(kNoFade, false, false);
    running.MarkVoiceRunning();
    running.StopWithFade(kNoFade, false);
    EXPECT_TRUE(running.StopRequested());
    EXPECT_FALSE(running.IsStopped());
    // With a quiet stop it is silenced and stopped.
    running.StopWithFade(kNoFade, true);
    EXPECT_TRUE(running.IsStopped());
    EXPECT_EQ(running.PlayStopFactor(), 0.0f);
    EXPECT_EQ(running.Parameters().Gain(), 0.0f);
}

TEST_F(SoundInstance, StopDuringFadeInTurnsThatFadeDown)
{
    CAuSoundInstance& instance = Instance();
    instance.Play(kFade100, false, false);
    // Kept to show by its address that the later stop reuses this transition. It must not be read
    // once the fade has ended.
    const CAuTransition* fadeIn = instance.PlayFade();
    ASSERT_NE(fadeIn, nullptr);
    EXPECT_TRUE(instance.IsFadingIn());
    instance.MarkVoiceRunning();
    // Two frames are 42.7 ms of 100, which leaves the factor strictly between silence and full.
    Run(2);
    const f32 reached = instance.PlayStopFactor();
    EXPECT_GT(reached, 0.0f);
    EXPECT_LT(reached, 1.0f);

    instance.StopWithFade(kFade100, true);
    // The stop turns the running transition towards 0 from the level it has reached, so the volume
    // does not jump.
    EXPECT_EQ(instance.PlayFade(), fadeIn);
    EXPECT_EQ(fadeIn->Word(), kAuFadeWordStop);
    EXPECT_EQ(fadeIn->Target(), 0.0f);
    EXPECT_FALSE(instance.IsStopped());
    Run(1);
    EXPECT_LT(instance.PlayStopFactor(), reached);
    Run(5);
    EXPECT_TRUE(instance.IsStopped());
    EXPECT_EQ(instance.PlayStopFactor(), 0.0f);
    EXPECT_EQ(instance.PlayFade(), nullptr);
}

TEST_F(SoundInstance, PlayWithoutFadeKeepsFullFactor)
{
    CAuSoundInstance& instance = Instance();
    instance.Play(kNoFade, false, true);
    EXPECT_EQ(instance.PlayStopFactor(), 1.0f);
    EXPECT_EQ(instance.PlayFade(), nullptr);
    // A play without a fade must not put a transition in the list.
    EXPECT_EQ(m_list.Count(0), 0u);
}

TEST_F(SoundInstance, SeekByTimeInWholeFramesPerMillisecond)
{
    struct SCase
    {
        u32 rate;
        u32 ms;
        u32 frames;
    };
    // 89,478,486 ms (24.85 hours) at 48 kHz is 2^32 + 32 frames: held at the largest count, not wrapped to 32.
    const SCase cases[] = {
        {48000, 1000, 48000},
        {44100, 1000, 44000},
        {48000, 89478485, 4294967280u},
        {48000, 89478486, 0xFFFFFFFFu},
        {48000, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    CAuSoundInstance& instance = Instance();
    for (const SCase& c : cases)
    {
        AuSetOutputTiming(c.rate, 1024);
        instance.SeekToTime(c.ms, true);
        EXPECT_EQ(instance.PendingSeekFrames(), c.frames) << c.ms << " ms at " << c.rate;
        EXPECT_TRUE(instance.SeekPending());
        EXPECT_FALSE(instance.SeekIsPercent());
        EXPECT_TRUE(instance.SeekSnaps());
    }
    instance.SeekToPercent(0.25f, false);
    EXPECT_TRUE(instance.SeekIsPercent());
    EXPECT_EQ(instance.PendingSeekFraction(), 0.25f);
    // Five seeks by time and one by percent, each sending one command.
    EXPECT_EQ(m_log.commands.size(), 6u);
    EXPECT_EQ(m_log.commands.back(), AuVoiceCommand_Seek);
    // The output timing is global, so the 48 kHz setting is put back for other tests.
    AuSetOutputTiming(48000, 1024);
}

TEST_F(SoundInstance, StartOffsetIsTakenOnce)
{
    CAuSoundInstance& instance = Instance();
    // A result of -1 means that no offset is waiting, which differs from an offset of 0.
    EXPECT_EQ(instance.TakePendingStartOffset(), -1);
    instance.SetPendingStartOffset(448);
    EXPECT_EQ(instance.TakePendingStartOffset(), 448);
    EXPECT_EQ(instance.TakePendingStartOffset(), -1);
}

TEST_F(SoundInstance, BreakLoopLeavesOneLoop)
{
    CAuSoundInstance& instance = Instance();
    instance.SetLoopCount(5);
    instance.BreakLoop();
    // One is left rather than 0, so the pass being played can finish.
    EXPECT_EQ(instance.LoopCount(), 1);
    EXPECT_EQ(m_log.commands, std::vector<AuVoiceCommand>{AuVoiceCommand_BreakLoop});
}

TEST_F(SoundInstance, LimitStopRecordsItsReasonOnce)
{
    CAuSoundInstance& instance = Instance();
    instance.Play(kNoFade, false, false);
    instance.MarkVoiceRunning();
    instance.StopForLimit(AuLimitStop_VoiceLimit);
    EXPECT_TRUE(instance.IsStopped());
    EXPECT_EQ(instance.StopReason(), AuLimitStop_VoiceLimit);
    // The instance is already stopped, so the later limit must not overwrite the reason that
    // really ended it.
    instance.StopForLimit(AuLimitStop_NodeOrBus);
    EXPECT_EQ(instance.StopReason(), AuLimitStop_VoiceLimit);
}

TEST_F(SoundInstance, SerialsGrowWithEachInstance)
{
    // Instance() creates its object when called, so this line has to come before the second one is
    // built.
    CAuSoundInstance& first = Instance();
    CAuSoundInstance second(nullptr, 1, 8, 50.0f, &m_log, &m_list);
    EXPECT_GT(second.Serial(), first.Serial());
}
} // namespace
} // namespace NZyrEngine
