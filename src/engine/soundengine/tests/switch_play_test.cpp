// Switch containers of banks written by our tool: what plays for the current value and what changes with it.

#include "container_fixture.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/hierarchy/bank_action.h"
#include "engine/soundengine/hierarchy/switch_container.h"

namespace NZyrEngine::ContainerTest
{
namespace
{
const u32 kSurface = BW::NameId("surface");
const u32 kGrass = BW::NameId("grass");
const u32 kStone = BW::NameId("stone");
// No container here has an entry for sand, so it serves as a current value that the bank does not
// list.
const u32 kSand = BW::NameId("sand");

class SwitchPlay : public ContainerPlay
{
protected:
    // Grass lists 51 and 53, stone 52 and 53; 53 continues across changes.
    static BW::SSwitchContainer Surface(u8 follow, std::vector<BW::SSwitchChild> settings = {})
    {
        // Appended after the caller's own settings, which is why the parameter is taken by value.
        // The tests pass settings for 51 or 52 only, so 53 is listed once.
        settings.push_back({.id = 53, .continueAcross = true});
        return {.id = kContainer, .group = kSurface, .follow = follow, .children = {51, 52, 53},
                .entries = {{kGrass, {51, 53}}, {kStone, {52, 53}}}, .settings = settings};
    }
    static BW::SItem Item(const BW::SSwitchContainer& container)
    {
        return {BW::kItemSwitch, BW::SwitchPayload(container)};
    }
    // GetAndAddRef hands out a counted reference, so the result is read before Release gives that
    // reference back. The play action must be loaded, as the pointer is used at once.
    static AuResult LastPlayResult()
    {
        auto* play = static_cast<CAuBankAction*>(g_auObjectIndex->Table(EAuIndexKind::Action).GetAndAddRef(kPlayAction));
        const AuResult result = play->LastResult();
        play->Release();
        return result;
    }
    // The render lets the change take effect before the caller looks at Started() or at the
    // voices. A failed assertion here leaves only this helper, not the test that called it.
    static void SetSurface(u32 value, u64 object = kObjectA)
    {
        ASSERT_EQ(AU::SoundEngine::SetSwitch(kSurface, value, object), kAuSuccess);
        Render();
    }
};

TEST_F(SwitchPlay, TheCurrentValuesChildrenPlayAndAValueWithoutEntryPlaysNothing)
{
    ASSERT_EQ(LoadWith(Item(Surface(0))), kAuSuccess);
    SetSurface(kStone);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{52, 53}));
    EXPECT_EQ(PlayOnce(kObjectB), std::vector<u32>{}) << "another object has no value and there is no default";
    // Having nothing to play for a value is a success. An entry whose only child is skipped is
    // different: the play-first-only test expects kAuFail for it.
    EXPECT_EQ(LastPlayResult(), kAuSuccess);
    SetSurface(kSand);
    EXPECT_EQ(PlayOnce(kObjectA), std::vector<u32>{});
    EXPECT_EQ(LastPlayResult(), kAuSuccess);
}

TEST_F(SwitchPlay, AValueWithoutEntryFallsBackToTheDefault)
{
    BW::SSwitchContainer container = Surface(0);
    // Sand has no entry, so the entry of grass is used in its place, which gives 51 and 53.
    container.defaultValue = kGrass;
    ASSERT_EQ(LoadWith(Item(container)), kAuSuccess);
    SetSurface(kSand);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51, 53}));
}

TEST_F(SwitchPlay, AChangeStopsTheOldChildrenStartsTheNewAndSparesThoseThatContinue)
{
    // 51 stops with a 500 ms fade-out when its value goes.
    ASSERT_EQ(LoadWith(Item(Surface(1, {{.id = 51, .onChange = 1, .fadeOutMs = 500}}))), kAuSuccess);
    // Long voices: whatever ends within the next renders was ended by the change and did not
    // simply run out.
    m_voices.SetDefaultLength(480000);
    SetSurface(kGrass);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51, 53}));
    const CAuSound* fading = Find<CAuSound>(51);
    const CAuSound* continuing = Find<CAuSound>(53);
    SetSurface(kStone);
    EXPECT_EQ(Started(), (std::vector<u32>{52})) << "53 plays on; 52 starts";
    ASSERT_NE(fading->FirstInstance(), nullptr) << "the fade-out takes 500 ms";
    EXPECT_TRUE(fading->FirstInstance()->StopRequested());
    ASSERT_NE(continuing->FirstInstance(), nullptr);
    EXPECT_FALSE(continuing->FirstInstance()->StopRequested());
    // 30 renders outlast the fade-out. By then 51 has lost its instance, and the two voices left
    // are 52 and 53.
    Render(30);
    EXPECT_EQ(fading->FirstInstance(), nullptr);
    EXPECT_EQ(m_voices.VoiceCount(), 2u);
    // The same value again changes nothing.
    SetSurface(kStone);
    EXPECT_TRUE(Started().empty());
}

TEST_F(SwitchPlay, ChildrenWithoutAFadeOutPlayToTheirEndAfterAChange)
{
    ASSERT_EQ(LoadWith(Item(Surface(1))), kAuSuccess);
    m_voices.SetDefaultLength(480000);
    SetSurface(kGrass);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51, 53}));
    SetSurface(kStone);
    // Without a fade-out setting for 51, the change breaks its loop and requests no stop. 53 is
    // listed under both values and gets no such command, hence a count of one.
    EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_BreakLoop), 1u) << "51 ends after what plays now";
    EXPECT_FALSE(Find<CAuSound>(51)->FirstInstance()->StopRequested());
}

TEST_F(SwitchPlay, APlayFirstOnlyChildPlaysOnceInARowAndAgainAfterAChange)
{
    BW::SSwitchContainer container = Surface(0, {{.id = 52, .firstOnly = true}});
    // One child for each value, so that skipping 52 leaves the entry of stone with nothing to
    // play.
    container.entries = {{kGrass, {51}}, {kStone, {52}}};
    ASSERT_EQ(LoadWith(Item(container)), kAuSuccess);
    SetSurface(kStone);
    std::vector<AuResult> results;
    std::vector<u32> played;
    auto play = [&] {
        for (u32 id : PlayOnce(kObjectA))
            played.push_back(id);
        results.push_back(LastPlayResult());
    };
    for (int i = 0; i < 3; ++i)
        play();
    // A play of 51 under grass comes in between, after which 52 may play under stone again.
    SetSurface(kGrass);
    play();
    SetSurface(kStone);
    play();
    // Five plays give three ids: stone plays 52, then twice nothing, grass plays 51, and stone
    // plays 52 again.
    EXPECT_EQ(played, (std::vector<u32>{52, 51, 52}));
    EXPECT_EQ(results, (std::vector<AuResult>{kAuSuccess, kAuFail, kAuFail, kAuSuccess, kAuSuccess}))
        << "an entry whose only child is skipped gives 2";
}

TEST_F(SwitchPlay, AChildTwiceUnderOneValueFailsTheItem)
{
    BW::SSwitchContainer container = Surface(0);
    // The duplicate is refused while the bank loads, so no event has to be posted to see it.
    container.entries = {{kGrass, {51, 51}}};
    EXPECT_EQ(LoadWith(Item(container)), kAuInvalidSwitchType);
}

TEST_F(SwitchPlay, AStopForOnePlayingIdForgetsOnlyItsRememberedPlays)
{
    ASSERT_EQ(LoadWith(Item(Surface(1))), kAuSuccess);
    m_voices.SetDefaultLength(480000);
    SetSurface(kGrass);
    // Two posts on the same object: the container remembers one play for each and tells them apart
    // by playing id.
    const u32 first = AU::SoundEngine::PostEvent(kPlayEvent, kObjectA, AuCallbackKind_EndOfEvent, RecordEnd);
    const u32 second = AU::SoundEngine::PostEvent(kPlayEvent, kObjectA, AuCallbackKind_EndOfEvent, RecordEnd);
    Render();
    EXPECT_EQ(Started(), (std::vector<u32>{51, 53, 51, 53}));
    auto* container = Find<CAuSwitchContainer>(kContainer);
    ASSERT_EQ(container->RememberedPlays(), 2u);
    {
        // The action goes straight to the container and not through an event, so the test takes
        // the global lock itself.
        CCriticalSectionScope hold(AuGlobalLock());
        AuActionParams stop;
        // Setting the playing id narrows the stop to the first post; the sounds of the second go
        // on.
        stop.playingId = first;
        container->ExecuteAction(stop);
    }
    Render(2);
    EXPECT_EQ(container->RememberedPlays(), 1u);
    ASSERT_EQ(g_ends.size(), 1u) << "the first post ends: its sounds stopped and the container let it go";
    EXPECT_EQ(g_ends[0].playingId, first);
    // A change now starts the new children for the second post alone; 53 of the second post plays on, since the
    // object's last value is kept while one of its plays is remembered.
    SetSurface(kStone);
    EXPECT_EQ(Started(), (std::vector<u32>{52}));
    EXPECT_EQ(Find<CAuSound>(52)->FirstInstance()->PlayingId(), second);
}

TEST_F(SwitchPlay, AfterAPauseNewChildrenStartPausedAndAfterAResumeTheyPlay)
{
    ASSERT_EQ(LoadWith(Item(Surface(1))), kAuSuccess);
    m_voices.SetDefaultLength(480000);
    SetSurface(kGrass);
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51, 53}));
    ASSERT_NE(AU::SoundEngine::PostEvent(kPauseEvent, kObjectA), 0u);
    Render();
    SetSurface(kStone);
    // 52 is the one child that starts with this change, and it starts paused. 53 belongs to both
    // values, so it needs no new voice.
    EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_PlayPaused), 1u);
    ASSERT_NE(AU::SoundEngine::PostEvent(kResumeEvent, kObjectA), 0u);
    Render();
    SetSurface(kGrass);
    EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_PlayPaused), 1u);
    EXPECT_EQ(m_voices.CommandCount(AuVoiceCommand_Play), 3u) << "51 and 53 at first, 51 again after the resume";
}

TEST_F(SwitchPlay, AStateGroupContainerFollowsTheGlobalState)
{
    const u32 mood = BW::NameId("mood");
    {
        // The group is added before its state is set, since a state set on an unknown group is not
        // kept.
        CCriticalSectionScope hold(AuGlobalLock());
        ASSERT_EQ(g_auStateManager->AddStateGroup(mood), kAuSuccess);
    }
    // With groupKind 1 the container reads a state group. Its value holds for all objects, so
    // SetState takes no object id, yet the play on object A still follows it.
    ASSERT_EQ(LoadWith(Item({.id = kContainer, .groupKind = 1, .group = mood, .follow = 1, .children = {51, 52},
                             .entries = {{kGrass, {51}}, {kStone, {52}}}})),
              kAuSuccess);
    m_voices.SetDefaultLength(480000);
    ASSERT_EQ(AU::SoundEngine::SetState(mood, kGrass), kAuSuccess);
    Render();
    EXPECT_EQ(PlayOnce(kObjectA), (std::vector<u32>{51}));
    ASSERT_EQ(AU::SoundEngine::SetState(mood, kStone), kAuSuccess);
    Render();
    EXPECT_EQ(Started(), (std::vector<u32>{52}));
}
} // namespace
} // namespace NZyrEngine::ContainerTest
