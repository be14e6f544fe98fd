// Actions of banks written by our tool that walk the node tree: stop all but some, break, seek.

#include "container_fixture.h"
#include "engine/soundengine/hierarchy/continuous_instance.h"

namespace NZyrEngine::ContainerTest
{
namespace
{
constexpr u32 kMaster = 10;
constexpr u32 kLoose = 60;
const u32 kPlayLoose = BW::NameId("Play_Loose");
const u32 kStopAllBut = BW::NameId("Stop_All_But_Container");
const u32 kBreak = BW::NameId("Break_Container");
const u32 kSeekHalf = BW::NameId("Seek_Container_Half");
const u32 kSeekMs = BW::NameId("Seek_Container_Ms");

class ActionWalk : public ContainerPlay
{
protected:
    // On master bus 10: the container (as given) and sound 60 beside it; the events of the actions under test.
    AuResult LoadActions(BW::SRandomSequence container)
    {
        container.node.outputBus = kMaster;
        std::vector<BW::SItem> items = {
            {BW::kItemSound,
             BW::SoundPayload({.id = kLoose, .sourceId = kTone, .mediaSize = 1000, .outputBus = kMaster})}};
        // Each row is one action with the event that triggers it: action id, type, target,
        // type-specific part and event id. The stop action has target 0 and names the container as
        // its exception instead.
        const std::vector<std::tuple<u32, u16, u32, std::vector<u8>, u32>> actions = {
            {0x700, 0x0403, kLoose, BW::PlayPart(kBank), kPlayLoose},
            {0x701, 0x0109, 0, BW::ExceptionsPart({{kContainer, 0}}), kStopAllBut},
            {0x702, 0x1C03, kContainer, {}, kBreak},
            {0x703, 0x1E03, kContainer, BW::SeekPart(1, 0.5f, 0.0f, 0.0f, 0), kSeekHalf},
            {0x704, 0x1E03, kContainer, BW::SeekPart(0, 250.0f, -20.0f, -20.0f, 0), kSeekMs}};
        for (const auto& [id, type, target, part, event] : actions)
        {
            items.push_back({BW::kItemAction, BW::ActionPayload({id, type, target, 0, {}, {}, part})});
            items.push_back({BW::kItemEvent, BW::EventPayload(event, {id})});
        }
        return LoadWith(Container(container), std::move(items), {{BW::kItemBus, BW::BusPayload({.id = kMaster})}});
    }
    // The posted event is only a queued message, so the frame rendered here is what carries it
    // out. A failed assertion leaves this helper but not the calling test.
    void Post(u32 event)
    {
        ASSERT_NE(AU::SoundEngine::PostEvent(event, kObjectA), 0u);
        Render();
    }
};

TEST_F(ActionWalk, StopAllButTheListedNodesSparesThemAndWhatLiesBelow)
{
    ASSERT_EQ(LoadActions(Sequence()), kAuSuccess);
    // 480,000 samples last 10 s at 48 kHz, so a voice that disappears here was stopped and did not
    // run out.
    m_voices.SetDefaultLength(480000);
    Post(kPlayEvent);
    Post(kPlayLoose);
    ASSERT_EQ(m_voices.VoiceCount(), 2u);
    Post(kStopAllBut);
    // VoiceCount also counts ended voices, so one more frame lets the stopped one end and be
    // dropped.
    Render();
    EXPECT_EQ(m_voices.VoiceCount(), 1u);
    EXPECT_EQ(Find<CAuSound>(kLoose)->FirstInstance(), nullptr);
    EXPECT_NE(Find<CAuSound>(51)->FirstInstance(), nullptr) << "below the excepted container";
}

TEST_F(ActionWalk, ABreakOnAContinuousContainerEndsItsChainAfterTheItemPlaying)
{
    BW::SRandomSequence looping = Sequence(0x08);
    looping.loopCount = 0; // forever
    ASSERT_EQ(LoadActions(looping), kAuSuccess);
    m_voices.SetDefaultLength(9600); // 200 ms
    const u32 playing = AU::SoundEngine::PostEvent(kPlayEvent, kObjectA, AuCallbackKind_EndOfEvent, RecordEnd);
    Render();
    Post(kBreak);
    EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_BreakLoop), 1u);
    // The cap of 100 frames makes a chain that goes on forever fail the assertion below instead of
    // hanging the test.
    for (int i = 0; i < 100 && g_ends.empty(); ++i)
        Render();
    ASSERT_EQ(g_ends.size(), 1u) << "a chain looping forever ended";
    EXPECT_EQ(g_ends[0].playingId, playing);
    // Item 51 alone in the list shows that the break let the playing item finish and kept the next
    // one from starting.
    EXPECT_EQ(Started(), (std::vector<u32>{51}));
}

TEST_F(ActionWalk, ABreakAlsoEndsAChainWhoseNextItemIsAlreadyOnItsWay)
{
    // A cross-fading chain queues its next item as soon as the first one's length is known.
    BW::SRandomSequence looping = Sequence(0x08);
    looping.loopCount = 0;
    looping.transitionMode = BW::kTransitionCrossFadeLinear;
    looping.transitionMs = 100.0f;
    ASSERT_EQ(LoadActions(looping), kAuSuccess);
    m_voices.SetDefaultLength(9600);
    const u32 playing = AU::SoundEngine::PostEvent(kPlayEvent, kObjectA, AuCallbackKind_EndOfEvent, RecordEnd);
    Render(2);
    // The break must arrive while a follow-up is queued, or this would only repeat the test above.
    // The voice's first rendered frame reports the 200 ms length that the queuing waits for.
    ASSERT_TRUE(static_cast<CAuContinuousInstance*>(Find<CAuSound>(51)->FirstInstance())->FollowUpQueued());
    Post(kBreak);
    for (int i = 0; i < 100 && g_ends.empty(); ++i)
        Render();
    ASSERT_EQ(g_ends.size(), 1u);
    EXPECT_EQ(g_ends[0].playingId, playing);
    EXPECT_EQ(Started(), (std::vector<u32>{51}));
}

TEST_F(ActionWalk, SeeksReachThePlayingItemsByFractionOrTime)
{
    ASSERT_EQ(LoadActions(Sequence()), kAuSuccess);
    m_voices.SetDefaultLength(480000);
    Post(kPlayEvent);
    // The pointer is used across both seeks, which needs an instance that outlasts them; the long
    // default length provides that.
    const CAuSoundInstance* item = Find<CAuSound>(51)->FirstInstance();
    ASSERT_NE(item, nullptr);
    Post(kSeekHalf);
    EXPECT_TRUE(item->SeekIsPercent());
    EXPECT_FLOAT_EQ(item->PendingSeekFraction(), 0.5f);
    Post(kSeekMs);
    EXPECT_FALSE(item->SeekIsPercent());
    // The second seek replaces the first. 250 - 20 = 230 ms at 48 samples per ms gives 11,040
    // frames.
    EXPECT_EQ(item->PendingSeekFrames(), 230u * 48) << "250 ms with the -20 ms offset";
}
} // namespace
} // namespace NZyrEngine::ContainerTest
