// The music director: start and end with the sound engine, state changes deferred to musical boundaries, and the
// callbacks of a frame that crosses segments.

#include "engine/soundengine/core/global_callbacks.h"
#include "music_fixture.h"

namespace NZyrEngine
{
namespace
{
using namespace MusicTest;

constexpr u64 kDirectorObject = 78;
constexpr u32 kGroup = 0x6601;
constexpr u32 kStateA = 0x6602;
constexpr u32 kStateB = 0x6603;

std::vector<u32> g_kinds;
void RecordKind(u32 kind, AuCallbackInfo*) { g_kinds.push_back(kind); }

class MusicDirector : public MusicFixture
{
protected:
    void SetUp() override
    {
        MusicFixture::SetUp();
        g_kinds.clear();
        m_voices.SetDefaultLength(480000);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kDirectorObject), kAuSuccess);
        ASSERT_EQ(g_auStateManager->AddStateGroup(kGroup), kAuSuccess);
    }
};

TEST_F(MusicDirector, ASecondInitKeepsTheFirstSettings)
{
    // The fixture started the engine with no settings: a scale of 1.
    EXPECT_EQ(AuMusicEngineLookAheadScale(), 1.0f);
    AuMusicEngineSettings settings;
    AU::MusicEngine::FillDefaultSettings(&settings);
    EXPECT_EQ(settings.lookAheadScale, 1.0f);
    settings.lookAheadScale = 2.0f;
    EXPECT_EQ(AU::MusicEngine::Init(&settings), kAuSuccess);
    EXPECT_EQ(AuMusicEngineLookAheadScale(), 1.0f);
    // A streamed source's look-ahead of 300 ms is 14,400 samples at that scale.
    BW::SMusicTrack track;
    track.id = 1201;
    track.sources = {{0x00010001, 1, 5, 0, 0}};
    track.clips = {{0, 5, 0, 0, 0, 1000}};
    track.lookAheadMs = 300;
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, BW::MusicTrackPayload(track)}}), kAuSuccess);
    EXPECT_EQ(Node<CAuMusicTrackNode>(1201)->LookAheadAt(4800), 14400);
}

TEST_F(MusicDirector, TheLastGlobalCallbackEndsTheDirectorWithoutAdvancing)
{
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(1211, {{0, 5, 0, 0, 0, 20}, {0, 5, 30, 0, 0, 20}})},
                         {BW::kItemMusicSegment, Segment(1210, 1000, {{1, 0, ""}, {2, 1000, ""}}, {1211})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(1210, 0xE121)), kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(0xE121, kDirectorObject), 0u);
    Render();
    ASSERT_EQ(CAuMusicDirector::PlayCount(), 1u);
    const size_t voices = m_voices.Log().size();
    {
        CCriticalSectionScope hold(AuGlobalLock());
        CAuMusicDirector::OnAudioFrame(1);
    }
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 0u);
    EXPECT_FALSE(AU::MusicEngine::IsActive());
    // The clip at 30 ms (in the second frame) never started.
    Render(3);
    size_t started = 0;
    for (size_t i = voices; i < m_voices.Log().size(); ++i)
        started += m_voices.Log()[i].startOffset >= 0 ? 1 : 0;
    EXPECT_EQ(started, 0u);
}

TEST_F(MusicDirector, AStateChangeWithNoMusicPlayingAppliesAtOnce)
{
    {
        CCriticalSectionScope hold(AuGlobalLock());
        EXPECT_FALSE(CAuMusicDirector::OnStateChange(kGroup, kStateA));
    }
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kStateA), kAuSuccess);
    Render();
    EXPECT_EQ(g_auStateManager->GetState(kGroup), kStateA);
}

TEST_F(MusicDirector, StateChangesWaitForTheNextBarAndTheNewerOfOneGroupWins)
{
    // The segment's track changes with the group only at a bar (sync kind 2): 120 bpm, a bar of 96,000 samples.
    BW::SMusicTrack track;
    track.id = 1221;
    track.sources = {{0x00010001, 0, 5, 0, 0}};
    track.clips = {{0, 5, 0, 0, 0, 100}};
    track.node.statesAndCurves = BW::StateSyncBlock(kGroup, 2);
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, BW::MusicTrackPayload(track)},
                         {BW::kItemMusicSegment, Segment(1220, 4000, {{1, 0, ""}, {2, 4000, ""}}, {1221})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(1220, 0xE122)), kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(0xE122, kDirectorObject), 0u);
    Render(10);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kStateA), kAuSuccess);
    Render();
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kStateB), kAuSuccess);
    Render();
    EXPECT_EQ(g_auStateManager->GetState(kGroup), 0u);
    EXPECT_EQ(CAuMusicDirector::DeferredCount(), 2u);
    // The bar is in the 94th frame of the play (sample 96,000): both come due there; B, the newer, supersedes A.
    Render(80);
    EXPECT_EQ(g_auStateManager->GetState(kGroup), 0u);
    Render(5);
    EXPECT_EQ(g_auStateManager->GetState(kGroup), kStateB);
    EXPECT_EQ(CAuMusicDirector::DeferredCount(), 0u);
}

TEST_F(MusicDirector, AFrameCrossingTwoSegmentsPostsTheCallbacksOfBoth)
{
    // Two segments of 10 ms (480 samples) in a playlist: one frame holds both.
    BW::SMusicNode playlist;
    playlist.id = 1235;
    playlist.children = {1230, 1232};
    ASSERT_EQ(LoadItems({{BW::kItemMusicSegment, Segment(1230, 10, {{1, 0, ""}, {2, 10, ""}})},
                         {BW::kItemMusicSegment, Segment(1232, 10, {{1, 0, ""}, {2, 10, ""}})},
                         {BW::kItemMusicPlaylist,
                          BW::MusicPlaylistPayload(playlist, {BW::SMusicRule{}},
                                                   {{0, 1, 2, 0, 1}, {1230, 2, 0, 0, 1}, {1232, 3, 0, 0, 1}})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(1235, 0xE123)), kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(0xE123, kDirectorObject,
                                         AuCallbackKind_MusicEntry | AuCallbackKind_MusicExit | AuCallbackKind_MusicBar,
                                         &RecordKind, nullptr),
              0u);
    Render();
    const std::vector<u32> expected = {AuCallbackKind_MusicEntry, AuCallbackKind_MusicBar, AuCallbackKind_MusicExit,
                                       AuCallbackKind_MusicEntry, AuCallbackKind_MusicBar, AuCallbackKind_MusicExit};
    EXPECT_EQ(g_kinds, expected);
}

TEST_F(MusicDirector, APlaylistThatNeverYieldsASegmentEnds)
{
    // Leaves name segments that are not loaded: the first scheduling ends the playlist and nothing plays.
    BW::SMusicNode playlist;
    playlist.id = 1240;
    ASSERT_EQ(LoadItems({{BW::kItemMusicPlaylist,
                          BW::MusicPlaylistPayload(playlist, {}, {{0, 1, 1, 0, 0}, {0xBAD, 2, 0, 0, 1}})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(1240, 0xE124)), kAuSuccess);
    ASSERT_NE(AU::SoundEngine::PostEvent(0xE124, kDirectorObject), 0u);
    Render(3);
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 0u);
}
// Records the values of the group it follows.
struct SFollower final : CAuGroupListener
{
    void GroupChanged(u32 value, const AuGameParamKey&, const AuOverrideCheck*) override { values.push_back(value); }
    std::vector<u32> values;
};

TEST_F(MusicDirector, AGroupListenerFollowsOneGroupAtATime)
{
    constexpr u32 kStates = 0x5C01;
    constexpr u32 kSwitches = 0x5C02;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kStates), kAuSuccess);
    SFollower follower;
    ASSERT_EQ(follower.SubscribeGroup(kStates, 1), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kStates, 0x11), kAuSuccess);
    Render();
    EXPECT_EQ(CAuGroupListener::GroupValue({}, kStates, 1), 0x11u);
    // Following a switch group leaves the state group.
    ASSERT_EQ(follower.SubscribeGroup(kSwitches, 0), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kStates, 0x12), kAuSuccess);
    Render();
    ASSERT_EQ(g_auSwitchManager->SetSwitch(kSwitches, 0x21, nullptr), kAuSuccess);
    EXPECT_EQ(CAuGroupListener::GroupValue({}, kSwitches, 0), 0x21u);
    // Group 0 only leaves; a type other than switch or state is refused.
    EXPECT_EQ(follower.SubscribeGroup(0, 0), kAuSuccess);
    ASSERT_EQ(g_auSwitchManager->SetSwitch(kSwitches, 0x22, nullptr), kAuSuccess);
    EXPECT_EQ(follower.SubscribeGroup(kStates, 2), kAuInvalidParameter);
    ASSERT_EQ(AU::SoundEngine::SetState(kStates, 0x13), kAuSuccess);
    Render();
    EXPECT_EQ(follower.values, (std::vector<u32>{0x11, 0x21}));
    follower.UnsubscribeGroup();
}
} // namespace
} // namespace NZyrEngine
