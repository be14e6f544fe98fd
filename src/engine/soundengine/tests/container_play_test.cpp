// Posted events of banks written by our tool play through containers onto the null voices.

#include "bank_fixture.h"
#include "tools/bank_writer/container_writer.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/random_sequence_container.h"
#include "engine/soundengine/hierarchy/sound_node.h"
#include "engine/soundengine/testing/null_lower_engine.h"
#include "engine/soundengine/testing/null_voices.h"

#include <gtest/gtest.h>

#include <deque>

namespace NZyrEngine
{
namespace
{
constexpr u64 kObjectA = 100;
constexpr u64 kObjectB = 101;
constexpr u32 kTone = 0x7777;
constexpr u32 kBank = 0x2222;
constexpr u32 kContainer = 70;
constexpr u32 kPlayAction = 80;
constexpr u32 kStopAction = 81;
constexpr u32 kPauseAction = 82;
constexpr u32 kResumeAction = 83;
const u32 kPlayEvent = BW::NameId("Play_Container");
const u32 kStopEvent = BW::NameId("Stop_Container");
const u32 kPauseEvent = BW::NameId("Pause_Container");
const u32 kResumeEvent = BW::NameId("Resume_Container");

struct SEnd
{
    u32 kind;
    u32 playingId;
};
std::vector<SEnd> g_ends;
void RecordEnd(u32 kind, AuCallbackInfo* info) { g_ends.push_back({kind, info->playingId}); }

class ContainerPlay : public AuBankFixture
{
protected:
    void SetUp() override
    {
        AuBankFixture::SetUp();
        g_ends.clear();
        AuSetVoiceCommandSink(&m_voices);
        AuNullPipelineSetVoices(&m_voices);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObjectA), kAuSuccess);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObjectB), kAuSuccess);
    }
    void TearDown() override
    {
        AuNullPipelineSetVoices(nullptr);
        AuSetVoiceCommandSink(nullptr);
        AuBankFixture::TearDown();
    }
    // Three sounds 51-53 of a 20 ms tone under the container item, with events that play, stop, pause and resume
    // the container on an object.
    AuResult LoadWith(const BW::SItem& container, std::vector<BW::SItem> extra = {})
    {
        std::vector<BW::SItem> items;
        for (u32 id : {51u, 52u, 53u})
            items.push_back({BW::kItemSound, BW::SoundPayload({.id = id, .sourceId = kTone, .mediaSize = 1000})});
        items.push_back(container);
        for (BW::SItem& item : extra)
            items.push_back(std::move(item));
        const std::vector<std::tuple<u32, u16, u32, std::vector<u8>>> actions = {
            {kPlayAction, 0x0403, kPlayEvent, BW::PlayPart(kBank)},
            {kStopAction, 0x0103, kStopEvent, BW::ExceptionsPart({})},
            {kPauseAction, 0x0203, kPauseEvent, BW::PausePart(1, {})},
            {kResumeAction, 0x0303, kResumeEvent, BW::ResumePart(0, {})}};
        for (const auto& [id, type, event, part] : actions)
        {
            items.push_back({BW::kItemAction, BW::ActionPayload({id, type, kContainer, 0, {}, {}, part})});
            items.push_back({BW::kItemEvent, BW::EventPayload(event, {id})});
        }
        m_banks.push_back(BW::CBankBuilder()
                              .Header(kBank)
                              .Media({{kTone, BW::ToneWave(440.0f, 20)}})
                              .Hierarchy(items)
                              .Aligned());
        return Load(m_banks.back());
    }
    static BW::SItem Container(const BW::SRandomSequence& container)
    {
        return {BW::kItemRandomSequence, BW::RandomSequencePayload(container)};
    }
    static BW::SRandomSequence Sequence(u8 flags = 0)
    {
        return {.id = kContainer, .playMode = 1, .flags = flags, .children = {51, 52, 53},
                .playlist = {{51, 50}, {52, 50}, {53, 50}}};
    }
    // The sound node ids that started a voice since the last call, in start order.
    std::vector<u32> Started()
    {
        std::vector<u32> ids;
        const auto& log = m_voices.Log();
        for (; m_seen < log.size(); ++m_seen)
            if (log[m_seen].startOffset >= 0)
                ids.push_back(log[m_seen].node->Id());
        return ids;
    }
    // Posts the play event on an object and renders one frame: the sound ids that started.
    std::vector<u32> PlayOnce(u64 object)
    {
        EXPECT_NE(AU::SoundEngine::PostEvent(kPlayEvent, object), 0u);
        Render();
        return Started();
    }
    template <typename T> static T* Find(u32 id)
    {
        CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(id, false);
        if (found)
            found->Release();
        return static_cast<T*>(found);
    }

    CAuNullVoices m_voices;
    size_t m_seen = 0;
    std::deque<BW::CAlignedBank> m_banks;
};

TEST_F(ContainerPlay, ASequencePlaysItsItemsInTurnPerObject)
{
    ASSERT_EQ(LoadWith(Container(Sequence())), kAuSuccess);
    std::vector<u32> a;
    for (int i = 0; i < 5; ++i)
        for (u32 id : PlayOnce(kObjectA))
            a.push_back(id);
    EXPECT_EQ(a, (std::vector<u32>{51, 52, 53, 51, 52}));
    EXPECT_EQ(PlayOnce(kObjectB), (std::vector<u32>{51})) << "another object starts its own sequence";
}

TEST_F(ContainerPlay, APingPongSequenceTurnsAtBothEnds)
{
    ASSERT_EQ(LoadWith(Container(Sequence(0x04))), kAuSuccess);
    std::vector<u32> a;
    for (int i = 0; i < 7; ++i)
        for (u32 id : PlayOnce(kObjectA))
            a.push_back(id);
    EXPECT_EQ(a, (std::vector<u32>{51, 52, 53, 52, 51, 52, 53}));
}

TEST_F(ContainerPlay, AGlobalSequenceSharesOnePositionAcrossObjects)
{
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
        ASSERT_EQ(ids.size(), 1u);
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
    delayed.node.properties = {{59, BW::FloatBits(0.5f)}};
    ASSERT_EQ(LoadWith(Container(delayed)), kAuSuccess);
    const u32 start = AuEngine().frameCount;
    ASSERT_NE(AU::SoundEngine::PostEvent(kPlayEvent, kObjectA), 0u);
    u32 steps = 0;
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
    EXPECT_EQ((log[0].frame - start) * 1024 + static_cast<u32>(log[0].startOffset), 24u * 1024 + 448)
        << "the voice starts at the same sample as a play action delayed by 500 ms";
    EXPECT_EQ(log[0].node->Id(), 51u);
}

TEST_F(ContainerPlay, ChangingASettingAfterAPlayStopsWhatPlaysAndRestartsTheSequence)
{
    ASSERT_EQ(LoadWith(Container(Sequence())), kAuSuccess);
    m_voices.SetDefaultLength(48000);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51}));
    ASSERT_EQ(m_voices.VoiceCount(), 1u);
    {
        CCriticalSectionScope hold(AuGlobalLock());
        Find<CAuRandomSequenceContainer>(kContainer)->SetAvoidRepeatCount(1);
    }
    Render(2);
    EXPECT_EQ(m_voices.VoiceCount(), 0u);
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
    ASSERT_EQ(LoadWith(Container(Sequence()), std::move(items)), kAuSuccess);
    m_voices.SetDefaultLength(48000);
    ASSERT_NE(AU::SoundEngine::PostEvent("Play_Limited", kObjectA), 0u);
    Render();
    ASSERT_NE(AU::SoundEngine::PostEvent("Play_Limited", kObjectB), 0u);
    Render(2);
    EXPECT_EQ(m_voices.VoiceCount(), 1u) << "the older one was stopped";
    const CAuSound* sound = Find<CAuSound>(60);
    ASSERT_NE(sound->FirstInstance(), nullptr);
    EXPECT_EQ(sound->FirstInstance()->GameObject(), kObjectB);
    EXPECT_EQ(sound->PlayingCount(), 1);
}
} // namespace
} // namespace NZyrEngine
