// The play path of a sound: positioning set-up, the volume threshold and virtual voices under node limits.

#include "container_fixture.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/playing_manager.h"
#include "engine/soundengine/core/started_instances.h"
#include "engine/soundengine/core/state_manager.h"
#include "tools/bank_writer/fx_writer.h"
#include "tools/bank_writer/settings_writer.h"
#include "engine/soundengine/hierarchy/bank_action.h"
#include "engine/soundengine/hierarchy/sound_instance.h"

namespace NZyrEngine::ContainerTest
{
namespace
{
constexpr u32 kSound = 60;
constexpr u32 kSoundAction = 90;
// Event ids are derived from names, so the bank and PostEvent have to use this same value.
const u32 kSoundEvent = BW::NameId("Play_Sound");

class InstancePlay : public ContainerPlay
{
protected:
    // The container bank plus sound 60 as given and an event that plays it.
    AuResult LoadSound(BW::SSound sound)
    {
        // The id, source and media size are overwritten in the local copy, so a test passes only
        // the fields it cares about.
        sound.id = kSound;
        sound.sourceId = kTone;
        sound.mediaSize = 1000;
        return LoadWith(Container(Sequence()),
                        {{BW::kItemSound, BW::SoundPayload(sound)},
                         {BW::kItemAction, BW::ActionPayload({kSoundAction, 0x0403, kSound, 0, {}, {}, BW::PlayPart(kBank)})},
                         {BW::kItemEvent, BW::EventPayload(kSoundEvent, {kSoundAction})}});
    }
    // Reads the outcome from the play action itself, because PostEvent returns a valid playing id
    // even when the play fails later. GetAndAddRef takes a reference, so the result is copied out
    // before Release gives it back.
    static AuResult LastSoundResult()
    {
        auto* play =
            static_cast<CAuBankAction*>(g_auObjectIndex->Table(EAuIndexKind::Action).GetAndAddRef(kSoundAction));
        const AuResult result = play->LastResult();
        play->Release();
        return result;
    }
    // Posting alone does not show the outcome: the render step carries out the event, so results,
    // voice commands and instances can be read once this returns.
    void PlaySound(u64 object = kObjectA)
    {
        ASSERT_NE(AU::SoundEngine::PostEvent(kSoundEvent, object), 0u);
        Render();
    }
    static std::vector<u8> Positioning3d(u32 attenuation)
    {
        // Own positioning, 3D, position source 1 (the game object's), then the attenuation id.
        std::vector<u8> block = {0x09, 1};
        // Low byte first: 0x999 becomes 99 09 00 00, which makes the whole block 09 01 99 09 00
        // 00.
        for (int i = 0; i < 4; ++i)
            block.push_back(static_cast<u8>(attenuation >> (8 * i)));
        return block;
    }
};

TEST_F(InstancePlay, APlayWhoseAttenuationIsNotLoadedFails)
{
    // The bank loads even though it names an attenuation that is nowhere to be found. The missing
    // object shows only when the sound is played, and then neither a voice command nor a started
    // instance is left behind.
    ASSERT_EQ(LoadSound({.positioning = Positioning3d(0x999)}), kAuSuccess);
    PlaySound();
    EXPECT_EQ(LastSoundResult(), kAuFail);
    EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_Play), 0u);
    EXPECT_EQ(g_auStartedInstances->StartedCount(), 0u);
}

TEST_F(InstancePlay, AnInaudiblePlayStartsUnlessItsBehaviourKillsIt)
{
    struct SCase
    {
        u8 behaviour;
        AuResult result;
        // The number of play commands the voices should receive. It is 1 for a virtual play too,
        // since that one starts as well.
        u32 started;
    };
    // Properties are stored as raw 32-bit values, so the float goes in by its bits. At -200 dB the
    // sound is inaudible from the start.
    const u32 volume = BW::FloatBits(-200.0f);
    for (const SCase& c : {SCase{AuBelowThreshold_Continue, kAuSuccess, 1}, SCase{AuBelowThreshold_Kill, 3, 0},
                           SCase{AuBelowThreshold_Virtual, kAuSuccess, 1}})
    {
        SCOPED_TRACE(static_cast<int>(c.behaviour));
        // Each case its own bank: the behaviour is the sound's.
        const u32 before = m_voices.CommandCount(AuVoiceCommand_Play);
        ASSERT_EQ(LoadSound({.properties = {{0, volume}}, .advancedFlags = 0x10, .belowThreshold = c.behaviour}),
                  kAuSuccess);
        PlaySound();
        EXPECT_EQ(LastSoundResult(), c.result);
        // The command count runs on over all the cases, so only the difference belongs to this
        // one.
        EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_Play) - before, c.started);
        ASSERT_EQ(Unload(kBank, m_banks.back().Data()), kAuSuccess);
        // The sound goes with its last instance; the next bank then makes it anew with its own behaviour.
        Render(10);
        ASSERT_EQ(Find<CAuSound>(kSound), nullptr);
    }
}

TEST_F(InstancePlay, AVirtualVoiceLeavesItsPlaceUnderTheNodeLimitAndTakesItBackOnReturn)
{
    // A limit of one over all objects; the instances that must give way are stopped.
    ASSERT_EQ(LoadSound({.advancedFlags = 0x1C, .instanceLimit = 1, .belowThreshold = AuBelowThreshold_Kill}),
              kAuSuccess);
    // Long enough that no voice ends by itself in the few steps rendered here. Otherwise the final
    // count of one could come from a sound that had simply finished.
    m_voices.SetDefaultLength(480000);
    CAuSound* sound = Find<CAuSound>(kSound);
    PlaySound(kObjectA);
    CAuSoundInstance* first = sound->FirstInstance();
    ASSERT_NE(first, nullptr);
    constexpr u32 kSecondPost = 0x7777;
    {
        // Everything in one step of the audio thread: the per-frame limit pass does not run in between.
        CCriticalSectionScope hold(AuGlobalLock());
        // Raises two counters, the engine-wide one and the one in this sound's activity. The
        // second call must not raise either again, or a single uncount would leave them at 1.
        first->CountAsVirtualVoice();
        first->CountAsVirtualVoice(); // counted once
        EXPECT_EQ(g_auStartedInstances->VirtualCount(), 1u);
        EXPECT_EQ(sound->Activity()->virtualCount, 1u);
        // The request below goes straight to the sound and not through PostEvent, so its playing
        // id has to be registered by hand, here for object B. RemovePending takes the registration
        // back at the end of the block.
        ASSERT_EQ(g_auPlayingManager->AddPlayingId(kSecondPost, kSoundEvent, kObjectB, nullptr, nullptr, 0, nullptr),
                  kAuSuccess);
        AuPlayRequest request;
        request.playingId = kSecondPost;
        // One instance is playing and one of those is virtual, so none counts against the limit of
        // 1 and the newcomer gets in without stopping anything.
        EXPECT_EQ(sound->HandlePlayRequest(request), kAuSuccess) << "the virtual one takes no place";
        // A new instance goes to the front of the sound's list, so FirstInstance now returns the
        // newcomer. That is why the first one had to be remembered earlier.
        CAuSoundInstance* second = sound->FirstInstance();
        ASSERT_NE(second, first);
        EXPECT_FALSE(first->IsStopping());
        EXPECT_FALSE(second->IsStopping());
        // Passing true applies the limit again on return: two instances now count against a limit
        // of 1.
        first->UncountVirtualVoice(true);
        EXPECT_EQ(g_auStartedInstances->VirtualCount(), 0u);
        EXPECT_EQ(sound->Activity()->virtualCount, 0u);
        // Comparing the two flags for inequality demands that exactly one is stopping, and leaves
        // open which of them it is.
        EXPECT_NE(first->IsStopping(), second->IsStopping()) << "back under the limit, one of the two gives way";
        g_auPlayingManager->RemovePending(kSecondPost);
    }
    // Stopping is not immediate. A few steps let the stopped instance go, leaving one voice and a
    // playing count of 1.
    Render(3);
    EXPECT_EQ(m_voices.VoiceCount(), 1u);
    EXPECT_EQ(sound->PlayingCount(), 1);
}

TEST_F(InstancePlay, PlayingAFeedbackNodeStartsNothingAndSucceeds)
{
    // Goes into the feedback node as the source for a device. The node takes the id kSound, so the
    // usual play action targets it, and LastSoundResult works unchanged.
    BW::SSound deviceSource;
    deviceSource.sourceId = kTone;
    deviceSource.mediaSize = 1000;
    ASSERT_EQ(LoadWith(Container(Sequence()),
                       {{BW::kItemFeedbackNode, BW::FeedbackNodePayload(kSound, {{1, 2, -3.0f, deviceSource}})},
                        {BW::kItemAction, BW::ActionPayload({kSoundAction, 0x0403, kSound, 0, {}, {}, BW::PlayPart(kBank)})},
                        {BW::kItemEvent, BW::EventPayload(kSoundEvent, {kSoundAction})}}),
              kAuSuccess);
    PlaySound();
    EXPECT_EQ(LastSoundResult(), kAuSuccess);
    EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_Play), 0u);
    EXPECT_EQ(g_auStartedInstances->StartedCount(), 0u);
}

TEST_F(InstancePlay, ABusDucksAnotherWhileItsSoundsPlay)
{
    // Under master 9, dialogue bus 11 ducks music bus 10 by 6 dB at once and gives it back at once.
    std::vector<BW::SItem> items = {
        {BW::kItemBus, BW::BusPayload({.id = 9})},
        {BW::kItemBus, BW::BusPayload({.id = 10, .parent = 9})},
        {BW::kItemBus, BW::BusPayload({.id = 11, .parent = 9, .ducks = {{10, -6.0f, 0, 0, 4, 0}}})},
        {BW::kItemSound, BW::SoundPayload({.id = kSound, .sourceId = kTone, .mediaSize = 1000, .outputBus = 10})},
        {BW::kItemSound, BW::SoundPayload({.id = 61, .sourceId = kTone, .mediaSize = 1000, .outputBus = 11})},
        {BW::kItemAction, BW::ActionPayload({kSoundAction, 0x0403, kSound, 0, {}, {}, BW::PlayPart(kBank)})},
        {BW::kItemEvent, BW::EventPayload(kSoundEvent, {kSoundAction})},
        {BW::kItemAction, BW::ActionPayload({0x93, 0x0403, 61, 0, {}, {}, BW::PlayPart(kBank)})},
        {BW::kItemEvent, BW::EventPayload(0x9093, {0x93})}};
    ASSERT_EQ(LoadWith(Container(Sequence()), std::move(items)), kAuSuccess);
    const CAuSound* music = Find<CAuSound>(kSound);
    // The length is set for this playing id alone. The music outlasts the test, while the dialogue
    // keeps the short default and ends within it.
    m_voices.SetLength(AU::SoundEngine::PostEvent(kSoundEvent, kObjectA), 480000);
    Render();
    ASSERT_NE(music->FirstInstance(), nullptr);
    // The reference level, taken before any dialogue plays. The checks below are relative to it,
    // so they hold whatever the sound's own level is.
    const f32 alone = music->FirstInstance()->Parameters().Volume();
    ASSERT_NE(AU::SoundEngine::PostEvent(0x9093, kObjectA), 0u); // 100 ms of dialogue
    Render(2);
    // The duck shows up in the parameters of the music instance already playing, not just in those
    // started later.
    EXPECT_NEAR(music->FirstInstance()->Parameters().Volume(), alone - 6.0f, 0.01f);
    Render(8);
    EXPECT_EQ(Find<CAuSound>(61)->FirstInstance(), nullptr) << "the dialogue ended";
    EXPECT_NEAR(music->FirstInstance()->Parameters().Volume(), alone, 0.01f) << "no recovery time: back at once";
}

TEST_F(InstancePlay, UnuseStateActionsTakeTheStateValuesOffTheTargetAndUseStateBringsThemBack)
{
    const u32 mood = BW::NameId("mood");
    const u32 sad = BW::NameId("sad");
    {
        // The state manager is called directly here, so the test takes the global lock itself and
        // gives it back before the bank is loaded.
        CCriticalSectionScope hold(AuGlobalLock());
        ASSERT_EQ(g_auStateManager->AddStateGroup(mood), kAuSuccess);
    }
    // In the state "sad" the sound is 6 dB down.
    std::vector<BW::SItem> items = {
        {BW::kItemState, BW::StatePayload(0x51, {{0, BW::FloatBits(-6.0f)}})},
        {BW::kItemSound, BW::SoundPayload({.id = kSound, .sourceId = kTone, .mediaSize = 1000,
                                           .statesAndCurves = BW::NodeCurvesBlock({}, {{mood, 0, {{sad, 0x51}}}})})},
        {BW::kItemAction, BW::ActionPayload({kSoundAction, 0x0403, kSound, 0, {}, {}, BW::PlayPart(kBank)})},
        {BW::kItemEvent, BW::EventPayload(kSoundEvent, {kSoundAction})}};
    // Builds one action and one event for each pair. The event id is 0x9000 plus the action id, so
    // 0x9091 stops using the state and 0x9092 uses it again.
    for (const auto& [id, type] : {std::pair{0x91u, u16{0x1103}}, std::pair{0x92u, u16{0x1002}}})
    {
        items.push_back({BW::kItemAction, BW::ActionPayload({id, type, kSound, 0, {}, {}, {}})});
        items.push_back({BW::kItemEvent, BW::EventPayload(0x9000 + id, {id})});
    }
    ASSERT_EQ(LoadWith(Container(Sequence()), std::move(items)), kAuSuccess);
    // Set before the sound starts, so the very first volume already includes the state's -6 dB.
    ASSERT_EQ(AU::SoundEngine::SetState(mood, sad), kAuSuccess);
    m_voices.SetDefaultLength(480000);
    PlaySound();
    Render(2);
    // The last log entry holds the voice's most recent volume. It is kept to compare with the
    // level after the state is used again.
    const f32 withState = m_voices.Log().back().volumeDb;
    EXPECT_NEAR(withState, -6.0f, 0.05f);
    ASSERT_NE(AU::SoundEngine::PostEvent(0x9000 + 0x91, kObjectA), 0u);
    Render();
    // The group is still in "sad"; only this sound has stopped following it, so its level rises
    // from -6 to 0 dB.
    EXPECT_FLOAT_EQ(m_voices.Log().back().volumeDb, 0.0f) << "unuse state";
    ASSERT_NE(AU::SoundEngine::PostEvent(0x9000 + 0x92, kObjectA), 0u);
    Render();
    // No SetState comes in between, so the -6 dB returns from the state that stayed current all
    // along.
    EXPECT_FLOAT_EQ(m_voices.Log().back().volumeDb, withState) << "use state";
}
} // namespace
} // namespace NZyrEngine::ContainerTest
