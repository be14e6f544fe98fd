/*
 * Plays sound instances on simulated voices and checks when instances, voices, posts and game
 * objects come to an end. A started instance gets a voice that uses up a set length as frames are
 * rendered; its end is queued as an event, and handling that event destroys the instance, which
 * may in turn end the post and call back. The fixture installs its own started list, position
 * repository and playing manager in the engine's global pointers, so these must be in place before
 * a sound starts and cleared afterwards.
 */
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/playing_manager.h"
#include "engine/soundengine/core/position_repository.h"
#include "engine/soundengine/core/started_instances.h"
#include "engine/soundengine/core/transition.h"
#include "engine/soundengine/hierarchy/sound_instance.h"
#include "engine/soundengine/testing/null_voices.h"
#include "pool_fixture.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
struct SEndCall
{
    u32 kind;
    u32 playingId;
    void* cookie;
};
// The callback is a plain function with no link to the fixture, so its calls are collected in a
// global that SetUp empties for each test.
std::vector<SEndCall> g_endCalls;
void RecordEnd(u32 kind, AuCallbackInfo* info)
{
    // The fields are copied out, so the record does not depend on the info structure after the
    // callback returns.
    g_endCalls.push_back({kind, info->playingId, info->cookie});
}

// Instances made as the play path makes them, started and voiced by the null pipeline's voices, and ended through
// the instance event queue.
class NullVoices : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        ASSERT_EQ(m_list.Init(8), kAuSuccess);
        ASSERT_EQ(m_started.Init(), kAuSuccess);
        g_auStartedInstances = &m_started;
        g_auPositionRepository = &m_positions;
        g_auPlayingManager = &m_playing;
        g_endCalls.clear();
    }
    void TearDown() override
    {
        // The started instances go first, while the playing manager, the positions and the fade
        // list still stand. Each global pointer is cleared only after its object has been
        // terminated.
        m_started.Term();
        g_auStartedInstances = nullptr;
        m_playing.Term();
        g_auPlayingManager = nullptr;
        m_positions.Term();
        g_auPositionRepository = nullptr;
        m_list.Term();
        AuPoolFixture::TearDown();
    }
    CAuSoundInstance* Start(u32 playingId, AuInstanceFade fade = {0, 4})
    {
        auto* instance = AuNew<CAuSoundInstance>(nullptr, 1, playingId, 50.0f, &m_voices, &m_list);
        EXPECT_NE(instance, nullptr);
        EXPECT_EQ(instance->Init(), kAuSuccess);
        // Only an instance whose Play succeeded joins the started list, which later destroys it.
        // The returned pointer is therefore good only until the frame in which the sound ends.
        if (instance->Play(fade, false, true) == kAuSuccess)
            m_started.AppendStarted(instance);
        return instance;
    }
    // One render step: fades advance, voices render, then the instance events are handled.
    void Frame()
    {
        const u32 frame = ++AuEngine().frameCount;
        m_list.Update(frame);
        m_voices.RenderFrame(frame, AuEngine().samplesPerFrame);
        // Events are handled after rendering, so a voice that runs out in this frame has its
        // instance destroyed in the same frame.
        m_started.ProcessInstanceEvents();
    }

    CAuTransitionList m_list;
    CAuPositionRepository m_positions;
    CAuPlayingManager m_playing;
    CAuStartedInstances m_started;
    CAuNullVoices m_voices;
};

TEST_F(NullVoices, AHundredMillisecondSoundEndsInItsFifthFrame)
{
    // With frames of 1024 samples, four frames cover 4096 and the fifth renders the remaining 704.
    m_voices.SetLength(11, 4800); // 100 ms at 48 kHz
    CAuSoundInstance* instance = Start(11);
    EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_Play), 1u);
    EXPECT_EQ(m_voices.VoiceCount(), 1u);
    for (u32 frame = 1; frame <= 4; ++frame)
    {
        Frame();
        ASSERT_EQ(m_started.StartedCount(), 1u) << "frame " << frame;
    }
    // This has to be read before the fifth frame, which destroys the instance.
    EXPECT_TRUE(instance->DurationReported());
    Frame();
    EXPECT_EQ(m_started.StartedCount(), 0u);
    EXPECT_EQ(m_voices.VoiceCount(), 0u);
    ASSERT_EQ(m_voices.Log().size(), 5u);
    EXPECT_EQ(m_voices.Log()[0].playingId, 11u);
    EXPECT_EQ(m_voices.Log()[0].gain, 1.0f);
    EXPECT_EQ(m_voices.Log()[4].frame, 5u);
}

TEST_F(NullVoices, ThePostEndsWhenItsLastInstanceIsDestroyed)
{
    int cookie = 0;
    ASSERT_EQ(m_playing.AddPlayingId(21, 0x55, 1, RecordEnd, &cookie, AuCallbackKind_EndOfEvent, nullptr), kAuSuccess);
    m_voices.SetLength(21, 1024);
    Start(21);
    // Both instances share the id and its length of one frame. Pausing the second keeps it from
    // using that up, so the first ends alone.
    CAuSoundInstance* held = Start(21);
    held->Pause({0, 4});
    m_playing.RemovePending(21); // the post itself has been carried out
    Frame();
    EXPECT_EQ(m_started.StartedCount(), 1u);
    EXPECT_TRUE(g_endCalls.empty()) << "one instance of the post still plays";
    held->StopWithFade({0, 4}, true);
    Frame();
    // Two instances have ended by now, but the post reports its end once, after the last of them.
    ASSERT_EQ(g_endCalls.size(), 1u);
    EXPECT_EQ(g_endCalls[0].kind, u32{AuCallbackKind_EndOfEvent});
    EXPECT_EQ(g_endCalls[0].playingId, 21u);
    EXPECT_EQ(g_endCalls[0].cookie, &cookie);
    EXPECT_EQ(m_playing.ActiveCount(), 0u);
}

TEST_F(NullVoices, APlayedSoundCountsUnderTheVoiceLimitUntilDestroyed)
{
    // AuPlaySound takes no voices as an argument and uses this global sink. It is reset at the end
    // of the test because m_voices goes away with the fixture.
    AuSetVoiceCommandSink(&m_voices);
    ASSERT_EQ(m_playing.AddPlayingId(22, 0x55, 1, RecordEnd, nullptr, AuCallbackKind_EndOfEvent, nullptr), kAuSuccess);
    m_voices.SetLength(22, 1024);
    EXPECT_EQ(AuPlaySound(nullptr, nullptr, 22, 0), kAuSuccess);
    EXPECT_EQ(AuPlaySound(nullptr, nullptr, 0, 0), kAuFail) << "no playing id";
    EXPECT_EQ(m_started.StartedCount(), 1u);
    EXPECT_EQ(m_started.GlobalLimiter().Count(), 1u);
    m_playing.RemovePending(22);
    Frame();
    EXPECT_EQ(m_started.StartedCount(), 0u);
    EXPECT_EQ(m_started.GlobalLimiter().Count(), 0u);
    EXPECT_EQ(g_endCalls.size(), 1u);
    // A refused play leaves nothing behind.
    m_voices.Refuse(AuVoiceCommand_Play);
    ASSERT_EQ(m_playing.AddPlayingId(23, 0x55, 1, RecordEnd, nullptr, AuCallbackKind_EndOfEvent, nullptr), kAuSuccess);
    EXPECT_EQ(AuPlaySound(nullptr, nullptr, 23, 0), kAuFail);
    EXPECT_EQ(m_started.GlobalLimiter().Count(), 0u);
    EXPECT_EQ(m_playing.ActiveCount(), 1u) << "the post is still pending";
    // No instance was left for this post, so removing the pending mark ends it at once and the
    // callback comes without another frame.
    m_playing.RemovePending(23);
    EXPECT_EQ(g_endCalls.size(), 2u);
    AuSetVoiceCommandSink(nullptr);
}

TEST_F(NullVoices, AGameObjectLetGoWhilePlayingIsFreedWithItsLastInstance)
{
    AuSetVoiceCommandSink(&m_voices);
    m_voices.SetLength(24, 2048);
    auto* object = AuNew<CAuGameObject>(u64{5});
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(AuPlaySound(nullptr, object, 24, 0), kAuSuccess);
    EXPECT_EQ(AuPlaySound(nullptr, object, 24, 0), kAuSuccess);
    // One reference from creation and one for each of the two playing instances.
    EXPECT_EQ(object->RefCount(), 3u);
    object->Release(); // the game lets go of it while its sounds play
    EXPECT_EQ(object->RefCount(), 2u);
    Frame();
    EXPECT_EQ(m_started.StartedCount(), 2u);
    // Both sounds are two frames long, so their references go here. They were the last ones, and
    // the object must not be touched after this.
    Frame();
    EXPECT_EQ(m_started.StartedCount(), 0u);
    // The pool fixture's tear-down finds the object's block gone with the last instance.
    AuSetVoiceCommandSink(nullptr);
}

TEST_F(NullVoices, InitNeedsAPlayingId)
{
    // The third argument is the playing id. Zero is refused by Init, before Play is ever called.
    CAuSoundInstance instance(nullptr, 1, 0, 50.0f, &m_voices, &m_list);
    EXPECT_EQ(instance.Init(), kAuFail);
}

TEST_F(NullVoices, FadeInGainClimbsFrameByFrame)
{
    // The sound is far longer than two frames, so the log shows the fade and not an ending.
    m_voices.SetDefaultLength(48000);
    Start(12, {100, 4});
    Frame();
    Frame();
    ASSERT_EQ(m_voices.Log().size(), 2u);
    // Frame advances the fades before it renders, which is why even the first logged gain is above
    // zero.
    EXPECT_GT(m_voices.Log()[0].gain, 0.0f);
    EXPECT_LT(m_voices.Log()[0].gain, m_voices.Log()[1].gain);
}

TEST_F(NullVoices, PausedVoiceHoldsItsPlaceAndAStopEndsIt)
{
    m_voices.SetLength(13, 2048);
    CAuSoundInstance* instance = Start(13);
    Frame();
    instance->Pause({0, 4});
    // One frame of the sound is left when it is paused. Five more frames would have ended it if a
    // paused voice used up its length; instead it goes on logging at gain 0.
    for (int i = 0; i < 5; ++i)
        Frame();
    EXPECT_EQ(m_started.StartedCount(), 1u);
    EXPECT_EQ(m_voices.Log().back().gain, 0.0f);
    instance->StopWithFade({0, 4}, true);
    // With a zero-length fade the instance counts as stopped at once, but it stays on the started
    // list until the next frame handles its event.
    EXPECT_TRUE(instance->IsStopped());
    Frame();
    EXPECT_EQ(m_started.StartedCount(), 0u);
}

TEST_F(NullVoices, RefusedPlayIsNotStarted)
{
    m_voices.Refuse(AuVoiceCommand_Play);
    auto* instance = AuNew<CAuSoundInstance>(nullptr, 1, 14, 50.0f, &m_voices, &m_list);
    EXPECT_EQ(instance->Play({0, 4}, false, false), kAuFail);
    EXPECT_EQ(m_voices.VoiceCount(), 0u);
    // This instance was never put on the started list, so the test has to free it itself.
    AuDelete(instance);
}
} // namespace
} // namespace NZyrEngine
