// Posted events of banks written by our tool play through random and sequence containers onto the null voices.

#include "container_fixture.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/hierarchy/random_sequence_container.h"

namespace NZyrEngine::ContainerTest
{
namespace
{
TEST_F(ContainerPlay, ASequencePlaysItsItemsInTurnPerObject)
{
    ASSERT_EQ(LoadWith(Container(Sequence())), kAuSuccess);
    std::vector<u32> a;
    // Five plays over three items make the sequence wrap once. Every id that started is collected,
    // so a play that starts two sounds or none also spoils the comparison.
    for (int i = 0; i < 5; ++i)
        for (u32 id : PlayOnce(kObjectA))
            a.push_back(id);
    EXPECT_EQ(a, (std::vector<u32>{51, 52, 53, 51, 52}));
    EXPECT_EQ(PlayOnce(kObjectB), (std::vector<u32>{51})) << "another object starts its own sequence";
}

TEST_F(ContainerPlay, APingPongSequenceTurnsAtBothEnds)
{
    // Flag 0x04 makes the sequence run back instead of wrapping. The end items are not repeated at
    // the turn: after 53 comes 52, and after 51 comes 52 again.
    ASSERT_EQ(LoadWith(Container(Sequence(0x04))), kAuSuccess);
    std::vector<u32> a;
    for (int i = 0; i < 7; ++i)
        for (u32 id : PlayOnce(kObjectA))
            a.push_back(id);
    EXPECT_EQ(a, (std::vector<u32>{51, 52, 53, 52, 51, 52, 53}));
}

TEST_F(ContainerPlay, AGlobalSequenceSharesOnePositionAcrossObjects)
{
    // Flag 0x10 moves the position from the object to the container, so object B continues with 52
    // where it would otherwise begin at 51.
    ASSERT_EQ(LoadWith(Container(Sequence(0x10))), kAuSuccess);
    std::vector<u32> ids;
    for (u64 object : {kObjectA, kObjectB, kObjectA})
        for (u32 id : PlayOnce(object))
            ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<u32>{51, 52, 53}));
}

TEST_F(ContainerPlay, ARandomContainerNeverPicksAWeightOfZero)
{
    ASSERT_EQ(LoadWith(Container({.id = kContainer, .playMode = 0, .flags = 0x00, .children = {51, 52, 53},
                                  .playlist = {{51, 50}, {52, 0}, {53, 50}}})),
              kAuSuccess);
    // Weighted containers are those whose playlist carries weights other than the default.
    std::vector<int> counts(3);
    for (int i = 0; i < 60; ++i)
    {
        const std::vector<u32> ids = PlayOnce(kObjectA);
        // Exactly one sound must start per play; the check also guards the ids[0] read below,
        // which an empty result would make invalid.
        ASSERT_EQ(ids.size(), 1u);
        // Ids 51 to 53 map to counts 0 to 2, so counts[1] belongs to sound 52 with its weight of
        // zero. Over 60 plays the other two, equally weighted, are practically certain to come up.
        ++counts[ids[0] - 51];
        Render(2); // let the 20 ms tone end so the voice count stays low
    }
    EXPECT_EQ(counts[1], 0);
    EXPECT_GT(counts[0], 0);
    EXPECT_GT(counts[2], 0);
}

TEST_F(ContainerPlay, AStopOnTheContainerReachesThePlayingChildAndEndsThePost)
{
    ASSERT_EQ(LoadWith(Container(Sequence())), kAuSuccess);
    m_voices.SetDefaultLength(48000); // one second: the voice outlives the test unless stopped
    // Only this post registers a callback, so g_ends can hold nothing but its end; the stop posts
    // below leave no entry.
    const u32 playing = AU::SoundEngine::PostEvent(kPlayEvent, kObjectA, AuCallbackKind_EndOfEvent, RecordEnd);
    ASSERT_NE(playing, 0u);
    Render(2);
    ASSERT_EQ(m_voices.VoiceCount(), 1u);
    // A stop for another object does nothing; one for the object ends the voice and the post.
    ASSERT_NE(AU::SoundEngine::PostEvent(kStopEvent, kObjectB), 0u);
    Render(2);
    EXPECT_EQ(m_voices.VoiceCount(), 1u);
    ASSERT_NE(AU::SoundEngine::PostEvent(kStopEvent, kObjectA), 0u);
    Render(2);
    EXPECT_EQ(m_voices.VoiceCount(), 0u);
    // One entry in total also shows that the stop posted for object B did not end this post early.
    ASSERT_EQ(g_ends.size(), 1u);
    EXPECT_EQ(g_ends[0].playingId, playing);
    EXPECT_EQ(Find<CAuRandomSequenceContainer>(kContainer)->Activity(), nullptr) << "nothing plays below any more";
}

TEST_F(ContainerPlay, PauseAndResumeOnTheContainerHoldAndReleaseTheChild)
{
    ASSERT_EQ(LoadWith(Container(Sequence())), kAuSuccess);
    m_voices.SetDefaultLength(48000);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, kObjectA), 0u);
    Render(2);
    ASSERT_NE(AU::SoundEngine::PostEvent(kPauseEvent, kObjectA), 0u);
    Render();
    // A new sequence starts at its first item, so 51 is the child to watch. Pause and resume are
    // aimed at the container, and the state is read from the sound's own instance.
    const CAuSound* sound = Find<CAuSound>(51);
    ASSERT_NE(sound->FirstInstance(), nullptr);
    EXPECT_TRUE(sound->FirstInstance()->IsPaused());
    ASSERT_NE(AU::SoundEngine::PostEvent(kResumeEvent, kObjectA), 0u);
    Render();
    EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_Resume), 1u);
    EXPECT_FALSE(sound->FirstInstance()->IsPaused());
}

TEST_F(ContainerPlay, AnInitialDelayOnTheContainerStartsTheChildLater)
{
    // Half a second is 24,000 samples: 23 frames of 1,024 and 448 samples into the next.
    BW::SRandomSequence delayed = Sequence();
    // Property 59 holds the initial delay in seconds, stored as the raw bits of a float.
    delayed.node.properties = {{59, BW::FloatBits(0.5f)}};
    ASSERT_EQ(LoadWith(Container(delayed)), kAuSuccess);
    const u32 start = AuEngine().frameCount;
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, kObjectA), 0u);
    u32 steps = 0;
    // The limit of 40 frames ends the loop when no play command comes, so the step count below
    // fails instead of the test hanging.
    while (m_voices.CommandCount(AuVoiceCommand_Play) == 0 && steps < 40)
    {
        Render();
        ++steps;
    }
    // A delayed play is launched one frame ahead (the continuous look-ahead) and carries the rest as its offset.
    EXPECT_EQ(steps, 22u);
    Render();
    const std::vector<SAuNullVoiceFrame>& log = m_voices.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].frame - start, 23u);
    // The voice is first seen in frame 23 with an offset of 1,472 samples, and 23 x 1,024 + 1,472
    // = 25,024. That is the delay of 24,000 plus one frame, because a post without delay starts in
    // the frame after the count was read.
    EXPECT_EQ((log[0].frame - start) * 1024 + static_cast<u32>(log[0].startOffset), 24u * 1024 + 448)
        << "the voice starts at the same sample as a play action delayed by 500 ms";
    EXPECT_EQ(log[0].node->Id(), 51u);
}

TEST_F(ContainerPlay, AnInitialDelayOfZeroPlaysInTheFrameOfThePost)
{
    BW::SRandomSequence undelayed = Sequence();
    // The property is present with the value zero, which must behave as if there were no delay:
    // the play goes out in the first frame with offset 0, without the look-ahead of a delayed one.
    undelayed.node.properties = {{59, BW::FloatBits(0.0f)}};
    ASSERT_EQ(LoadWith(Container(undelayed)), kAuSuccess);
    const u32 start = AuEngine().frameCount;
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, kObjectA), 0u);
    Render();
    EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_Play), 1u);
    const std::vector<SAuNullVoiceFrame>& log = m_voices.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].frame - start, 1u);
    EXPECT_EQ(log[0].startOffset, 0);
}

TEST_F(ContainerPlay, ChangingASettingAfterAPlayStopsWhatPlaysAndRestartsTheSequence)
{
    ASSERT_EQ(LoadWith(Container(Sequence())), kAuSuccess);
    m_voices.SetDefaultLength(48000);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51}));
    ASSERT_EQ(m_voices.VoiceCount(), 1u);
    {
        // The setter is called directly and not through a posted event, so the test takes the
        // global lock itself. The braces release it before the next frame is rendered.
        CCriticalSectionScope hold(AuGlobalLock());
        Find<CAuRandomSequenceContainer>(kContainer)->SetAvoidRepeatCount(1);
    }
    Render(2);
    EXPECT_EQ(m_voices.VoiceCount(), 0u);
    // Had the position survived the change, this play would start 52.
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51})) << "the position was forgotten";
}

TEST_F(ContainerPlay, ASoundLimitedToOneInstanceGivesWayToTheNewcomer)
{
    // Sound 60 keeps its own limit of one over all objects; without the tie flag the playing instance gives way.
    std::vector<BW::SItem> items = {
        {BW::kItemSound, BW::SoundPayload({.id = 60, .sourceId = kTone, .mediaSize = 1000, .advancedFlags = 0x0C,
                                           .instanceLimit = 1})},
        {BW::kItemAction, BW::ActionPayload({90, 0x0403, 60, 0, {}, {}, BW::PlayPart(kBank)})},
        {BW::kItemEvent, BW::EventPayload(BW::NameId("Play_Limited"), {90})}};
    // The limited sound and its action and event go in as extra items beside the usual container,
    // under ids that the fixture does not use.
    ASSERT_EQ(LoadWith(Container(Sequence()), std::move(items)), kAuSuccess);
    m_voices.SetDefaultLength(48000);
    ASSERT_NE(AU::SoundEngine::PostEvent("Play_Limited", kObjectA), 0u);
    Render();
    ASSERT_NE(AU::SoundEngine::PostEvent("Play_Limited", kObjectB), 0u);
    // The newcomer starts and the older voice is stopped within these two frames; both voices
    // would last a second if left alone.
    Render(2);
    EXPECT_EQ(m_voices.VoiceCount(), 1u) << "the older one was stopped";
    const CAuSound* sound = Find<CAuSound>(60);
    ASSERT_NE(sound->FirstInstance(), nullptr);
    // A single voice alone would not tell which one gave way; the object shows that the survivor
    // is the later post.
    EXPECT_EQ(sound->FirstInstance()->GameObject(), kObjectB);
    EXPECT_EQ(sound->PlayingCount(), 1);
}
} // namespace
} // namespace NZyrEngine::ContainerTest
