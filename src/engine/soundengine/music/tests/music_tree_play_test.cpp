// Music played through its context tree, seen in the null pipeline's voice log: clips and items end their voices at
// their sample inside the frame, pauses and stops fade through the tree, and a streamed clip starts its instance its
// look-ahead before its audio.

#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/hierarchy/play_request.h"
#include "engine/soundengine/music/music_scheduler.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "engine/soundengine/tests/stream_test_io.h"
#include "music_fixture.h"

#include <limits>

namespace NZyrEngine
{
namespace
{
using namespace MusicTest;

constexpr u64 kTreeObject = 78;
constexpr u32 kTreeFrame = 1024;

class MusicTreePlay : public MusicFixture
{
protected:
    void SetUp() override
    {
        MusicFixture::SetUp();
        m_voices.SetDefaultLength(480000);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kTreeObject), kAuSuccess);
    }
    // Posts the event and renders the music's first frame: that frame's number.
    u32 Post(u32 event)
    {
        EXPECT_NE(AU::SoundEngine::PostEvent(event, kTreeObject), 0u);
        Render();
        return AuEngine().frameCount;
    }
    // The sample (from the frame given as 0) at which each of a node's voices was stopped inside a frame.
    std::vector<i64> Stops(u32 nodeId, u32 firstFrame) const
    {
        std::vector<i64> stops;
        for (const SAuNullVoiceFrame& line : Lines(nodeId))
            if (line.stopOffset >= 0)
                stops.push_back((i64{line.frame} - i64{firstFrame}) * kTreeFrame + line.stopOffset);
        return stops;
    }
    // Runs a node action on the music node under the engine's lock.
    template <typename T> void Act(u32 node, u32 kind, i32 fadeMs)
    {
        CCriticalSectionScope hold(AuGlobalLock());
        AuActionParams params;
        params.kind = kind;
        params.fade.timeMs = fadeMs;
        Node<T>(node)->ExecuteAction(params);
    }
};

TEST_F(MusicTreePlay, ClipsEndAtTheirSampleInsideTheFrame)
{
    // Clips of 30 ms (1,440 samples) and 45.5 ms (2,184 samples) from the segment's start.
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(201, {{0, 5, 0, 0, 0, 30}})},
                         {BW::kItemMusicTrack, Track(202, {{0, 6, 0, 0, 0, 45.5}})},
                         {BW::kItemMusicSegment, Segment(200, 1000, {{1, 0, ""}, {2, 1000, ""}}, {201, 202})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(200, 0xF00)), kAuSuccess);
    const u32 first = Post(0xF00);
    Render(4);
    EXPECT_EQ(Stops(201, first), (std::vector<i64>{1440}));
    EXPECT_EQ(Stops(202, first), (std::vector<i64>{2184}));
    // Each voice rendered up to the frame of its stop and no further.
    EXPECT_EQ(Lines(201).size(), 2u);
    EXPECT_EQ(Lines(202).size(), 3u);
}

TEST_F(MusicTreePlay, APlaylistStepStopsThePreviousSegmentAtItsExitCueSample)
{
    // Segment 211: exit cue at 1,010 ms (48,480 samples, 352 into frame 47) and 500 ms of post-exit, one clip over
    // all of it; the rule moves on at the exit cue without the post-exit.
    std::vector<BW::SItem> items = {
        {BW::kItemMusicTrack, Track(212, {{0, 5, 0, 0, 0, 1510}})},
        {BW::kItemMusicTrack, Track(214, {{0, 6, 0, 0, 0, 300}})},
        {BW::kItemMusicSegment, Segment(211, 1510, {{1, 0, ""}, {2, 1010, ""}}, {212})},
        {BW::kItemMusicSegment, Segment(213, 300, {{1, 0, ""}, {2, 300, ""}}, {214})}};
    BW::SMusicNode playlist;
    playlist.id = 210;
    playlist.children = {211, 213};
    items.push_back({BW::kItemMusicPlaylist,
                     BW::MusicPlaylistPayload(playlist, {BW::SMusicRule{}},
                                              {{0, 1, 2, 0, 1}, {211, 2, 0, 0, 1}, {213, 3, 0, 0, 1}})});
    ASSERT_EQ(LoadItems(items), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(210, 0xF10)), kAuSuccess);
    const u32 first = Post(0xF10);
    Render(60);
    EXPECT_EQ(Stops(212, first), (std::vector<i64>{48480}));
    ASSERT_FALSE(Starts(214, first).empty());
    EXPECT_EQ(Starts(214, first)[0], 48480);
}

TEST_F(MusicTreePlay, AFadedPauseLowersTheMusicWhileItRunsOnThenAFadedResumeBringsItBack)
{
    // A long clip from the start and a short one at 40 ms (1,920 samples, in the second frame).
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(221, {{0, 5, 0, 0, 0, 2000}})},
                         {BW::kItemMusicTrack, Track(222, {{0, 6, 40, 0, 0, 500}})},
                         {BW::kItemMusicSegment, Segment(220, 2000, {{1, 0, ""}, {2, 2000, ""}}, {221, 222})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(220, 0xF20)), kAuSuccess);
    Post(0xF20);
    Act<CAuMusicSegmentNode>(220, AuNodeAction_Pause, 100);
    Render(12);
    const std::vector<f32> gains = Gains(221);
    // Full level, then a fall over five frames of 1,024 samples to silence, where it stays paused.
    ASSERT_EQ(gains.size(), 13u);
    EXPECT_NEAR(gains[0], 1.0f, 1e-3f);
    EXPECT_NEAR(gains[1], 0.8f, 1e-3f);
    EXPECT_NEAR(gains[3], 0.4f, 1e-3f);
    for (u32 i = 5; i < gains.size(); ++i)
        EXPECT_EQ(gains[i], 0.0f) << i;
    // The music ran on during the fade: the second clip started, already below full level.
    const std::vector<SAuNullVoiceFrame> second = Lines(222);
    ASSERT_FALSE(second.empty());
    EXPECT_LT(second[0].gain, 1.0f);
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 1u);
    const size_t before = Lines(221).size();
    Act<CAuMusicSegmentNode>(220, AuNodeAction_Resume, 100);
    Render(12);
    const std::vector<f32> after = Gains(221, before);
    ASSERT_GE(after.size(), 8u);
    EXPECT_LT(after[0], 0.5f);
    EXPECT_LT(after[1], after[3]);
    EXPECT_NEAR(after.back(), 1.0f, 1e-3f);
}

TEST_F(MusicTreePlay, AStreamedClipStartsItsInstanceItsLookAheadEarlyWithTheAudioAtTheClipsStart)
{
    constexpr u32 kFile = 0x5151;
    CTestResolver resolver;
    CBlockingHook hook;
    ASSERT_TRUE(resolver.AddFile(kFile, 400000));
    AuIODeviceSettings settings{};
    AU::StreamMgr::GetDefaultDeviceSettings(&settings);
    settings.ioMemorySize = 64 * 1024;
    settings.granularity = 4096;
    settings.poolAttributes = kAuPoolMemoryFromAlloc;
    const i32 device = AU::StreamMgr::CreateDevice(settings, &hook);
    ASSERT_GE(device, 0);
    resolver.deviceId = static_cast<u32>(device);
    AU::StreamMgr::SetFileLocationResolver(&resolver);
    // A streamed source (no prefetched start) with 300 ms (14,400 samples) of look-ahead, its clip at 500 ms
    // (24,000 samples); the same with its start prefetched in the bank, and an in-memory clip, start with their
    // audio.
    BW::SMusicTrack streamed;
    streamed.id = 231;
    streamed.sources = {{0x00010001, 2, kFile, 400000, 0}};
    streamed.clips = {{0, kFile, 500, 0, 0, 1000}};
    streamed.lookAheadMs = 300;
    BW::SMusicTrack prefetched = streamed;
    prefetched.id = 233;
    prefetched.sources[0].streamType = 1;
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, BW::MusicTrackPayload(streamed)},
                         {BW::kItemMusicTrack, BW::MusicTrackPayload(prefetched)},
                         {BW::kItemMusicTrack, Track(232, {{0, 6, 500, 0, 0, 1000}})},
                         {BW::kItemMusicSegment, Segment(230, 2000, {{1, 0, ""}, {2, 2000, ""}}, {231, 232, 233})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(230, 0xF30)), kAuSuccess);
    const u32 first = Post(0xF30);
    Render(30);
    const std::vector<SAuNullVoiceFrame> lines = Lines(231);
    ASSERT_FALSE(lines.empty());
    // The instance comes in the frame holding 9,600 (24,000 - 14,400), its audio 14,784 samples into it.
    EXPECT_EQ(lines[0].frame - first, 9600u / kTreeFrame);
    EXPECT_EQ((i64{lines[0].frame} - first) * kTreeFrame + lines[0].startOffset, 24000);
    for (u32 node : {232u, 233u})
    {
        ASSERT_FALSE(Lines(node).empty()) << node;
        EXPECT_EQ(Lines(node)[0].frame - first, 24000u / kTreeFrame) << node;
    }
    // The segment ends at 2 s, and with it the streamed voice.
    Render(80);
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 0u);
    AU::StreamMgr::SetFileLocationResolver(nullptr);
    EXPECT_EQ(AU::StreamMgr::DestroyDevice(static_cast<u32>(device)), kAuSuccess);
}
TEST_F(MusicTreePlay, ClipAutomationMovesTheLevelOfItsOwnClipOnly)
{
    // Clip 0 rises from -1 to 0 (factor 0 to 1) over its first 100 ms; clip 1, later on the same track, has a
    // fade-out curve from 1 to 0 over 50 ms starting 50 ms in; the clip on the other track has none.
    BW::SMusicTrack track;
    track.id = 241;
    track.sources = {{0x00010001, 0, 5, 0, 0}};
    track.clips = {{0, 5, 0, 0, 0, 300}, {0, 5, 400, 0, 0, 200}};
    track.automation = {{0, 0, {{0.0f, -1.0f, 4}, {100.0f, 0.0f, 4}}}, {1, 4, {{50.0f, 1.0f, 4}, {100.0f, 0.0f, 4}}}};
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, BW::MusicTrackPayload(track)},
                         {BW::kItemMusicTrack, Track(242, {{0, 6, 0, 0, 0, 300}})},
                         {BW::kItemMusicSegment, Segment(240, 1000, {{1, 0, ""}, {2, 1000, ""}}, {241, 242})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(240, 0xF40)), kAuSuccess);
    const u32 first = Post(0xF40);
    Render(30);
    std::vector<f32> rising;
    std::vector<f32> falling;
    for (const SAuNullVoiceFrame& line : Lines(241))
        (line.frame - first < 400 * 48 / kTreeFrame ? rising : falling).push_back(line.gain);
    // The curve is applied at each frame's end: 1,024 of 4,800 samples after the first frame.
    ASSERT_GE(rising.size(), 8u);
    EXPECT_NEAR(rising[0], 1024.0f / 4800.0f, 1e-3f);
    EXPECT_NEAR(rising[2], 3072.0f / 4800.0f, 1e-3f);
    EXPECT_NEAR(rising[6], 1.0f, 1e-6f);
    // The later clip: full until 50 ms into it (2,400 samples), then falling to silence by 100 ms.
    ASSERT_GE(falling.size(), 6u);
    EXPECT_NEAR(falling[0], 1.0f, 1e-6f);
    EXPECT_LT(falling[3], 1.0f);
    EXPECT_NEAR(falling[5], 0.0f, 1e-6f);
    for (const SAuNullVoiceFrame& line : Lines(242))
        ASSERT_NEAR(line.gain, 1.0f, 1e-6f);
}
TEST_F(MusicTreePlay, ASwitchRuleThatNamesAPlaylistItemStartsThePlaylistThere)
{
    constexpr u32 kGroup = 0x5A01;
    constexpr u32 kCalm = 0x5A02;
    constexpr u32 kAction = 0x5A03;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kGroup), kAuSuccess);
    // Calm: segment 250 of 500 ms. Action: playlist 260, a sequence looped twice over segments 261 (item 2) and 263
    // (item 3); the rule into it names item 3.
    BW::SMusicNode playlist;
    playlist.id = 260;
    playlist.children = {261, 263};
    BW::SMusicRule rule;
    rule.jumpTo = 3;
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(251, {{0, 5, 0, 0, 0, 100}})},
                         {BW::kItemMusicTrack, Track(262, {{0, 6, 0, 0, 0, 100}})},
                         {BW::kItemMusicTrack, Track(264, {{0, 7, 0, 0, 0, 100}})},
                         {BW::kItemMusicSegment, Segment(250, 500, {{1, 0, ""}, {2, 500, ""}}, {251})},
                         {BW::kItemMusicSegment, Segment(261, 500, {{1, 0, ""}, {2, 500, ""}}, {262})},
                         {BW::kItemMusicSegment, Segment(263, 500, {{1, 0, ""}, {2, 500, ""}}, {264})},
                         {BW::kItemMusicPlaylist,
                          BW::MusicPlaylistPayload(playlist, {BW::SMusicRule{}},
                                                   {{0, 1, 2, 0, 2}, {261, 2, 0, 0, 1}, {263, 3, 0, 0, 1}})},
                         StateSwitch(270, {250, 260}, kGroup, {{kCalm, 250}, {kAction, 260}}, rule)}),
              kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kCalm), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(270, 0xF50)), kAuSuccess);
    const u32 first = Post(0xF50);
    Render(4);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kAction), kAuSuccess);
    Render(60);
    // At the calm segment's exit cue (24,000) the playlist (looped twice) starts with item 3, then goes on to its
    // second pass.
    ASSERT_FALSE(Starts(264, first).empty());
    ASSERT_FALSE(Starts(262, first).empty());
    EXPECT_EQ(Starts(264, first)[0], 24000);
    EXPECT_EQ(Starts(262, first)[0], 48000);
}
TEST_F(MusicTreePlay, ASwitchEntersItsDestinationWhereTheRulesEntryKindSays)
{
    // Source A (4 s, clips every 500 ms) switches to B at the next bar (96,000). B has a clip at 250 ms (track X),
    // one at 1,100 ms (track Y) just after its user cue 9 at 1,000 ms, and one at 2,250 ms (track Z).
    struct SCase
    {
        u16 entryKind;
        u32 cueFilter;
        u8 playPreEntry;
        std::vector<i64> x; // starts of X, Y and Z from the first frame
        std::vector<i64> y;
        std::vector<i64> z;
        u32 fadeInMs = 0;
        i32 fadeInOffsetMs = 0;
    };
    const SCase cases[] = {
        // Entry cue: B from its start at the bar.
        {0, 0, 0, {108000}, {148800}, {204000}},
        // Same time: B from where A stands at the switch (96,000 into it): only Z is still ahead.
        {1, 0, 0, {}, {}, {108000}},
        // Random user cue of id 9 (the only one): B from 48,000.
        {3, 9, 0, {}, {100800}, {156000}},
        // Last exit position without a position given: the entry cue.
        {4, 0, 0, {108000}, {148800}, {204000}},
        // Cue 9 faded in from an offset at the end of its range: entered past its end, B plays nothing (the cue's
        // position plus the offset must not wrap).
        {3, 9, 0, {}, {}, {}, 100, std::numeric_limits<i32>::max()},
    };
    u32 id = 300;
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.entryKind);
        const u32 group = 0x5B00 + id;
        const u32 stay = group + 1;
        const u32 move = group + 2;
        ASSERT_EQ(g_auStateManager->AddStateGroup(group), kAuSuccess);
        std::vector<BW::SMusicClip> aClips;
        for (u32 i = 0; i < 8; ++i)
            aClips.push_back({0, 5, 500.0 * i, 0, 0, 100});
        BW::SMusicRule rule;
        rule.syncKind = 2;
        rule.entryKind = test.entryKind;
        rule.destinationCue = test.cueFilter;
        rule.playPreEntry = test.playPreEntry;
        rule.destinationFadeMs = test.fadeInMs;
        rule.destinationOffsetMs = test.fadeInOffsetMs;
        ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(id + 3, aClips)},
                             {BW::kItemMusicTrack, Track(id + 4, {{0, 6, 250, 0, 0, 100}})},
                             {BW::kItemMusicTrack, Track(id + 5, {{0, 7, 1100, 0, 0, 100}})},
                             {BW::kItemMusicTrack, Track(id + 6, {{0, 8, 2250, 0, 0, 100}})},
                             {BW::kItemMusicSegment, Segment(id + 1, 4000, {{1, 0, ""}, {2, 4000, ""}}, {id + 3})},
                             {BW::kItemMusicSegment,
                              Segment(id + 2, 4000, {{1, 0, ""}, {9, 1000, "nine"}, {2, 4000, ""}},
                                      {id + 4, id + 5, id + 6})},
                             StateSwitch(id, {id + 1, id + 2}, group, {{stay, id + 1}, {move, id + 2}}, rule)}),
                  kAuSuccess);
        ASSERT_EQ(AU::SoundEngine::SetState(group, stay), kAuSuccess);
        ASSERT_EQ(LoadItems(PlayEvent(id, 0xF60 + id)), kAuSuccess);
        const u32 first = Post(0xF60 + id);
        Render(20);
        ASSERT_EQ(AU::SoundEngine::SetState(group, move), kAuSuccess);
        Render(200);
        EXPECT_EQ(Starts(id + 4, first), test.x);
        EXPECT_EQ(Starts(id + 5, first), test.y);
        EXPECT_EQ(Starts(id + 6, first), test.z);
        CCriticalSectionScope hold(AuGlobalLock());
        AuActionParams stop;
        stop.kind = AuNodeAction_Stop;
        Node<CAuMusicSwitchNode>(id)->ExecuteAction(stop);
        id += 10;
    }
}
TEST_F(MusicTreePlay, ASwitchInsideASwitchFollowsItsOwnGroupByItsOwnRules)
{
    constexpr u32 kOuter = 0x5D01;
    constexpr u32 kInner = 0x5D02;
    constexpr u32 kOn = 0x5D03;
    constexpr u32 kX = 0x5D04;
    constexpr u32 kY = 0x5D05;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kOuter), kAuSuccess);
    ASSERT_EQ(g_auStateManager->AddStateGroup(kInner), kAuSuccess);
    // Inner switch 282 moves at the next beat (24,000 samples at 120 bpm), the outer one only at an exit cue.
    BW::SMusicRule innerRule;
    innerRule.syncKind = 3;
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(284, {{0, 5, 0, 0, 0, 2000}})},
                         {BW::kItemMusicTrack, Track(286, {{0, 6, 0, 0, 0, 2000}})},
                         {BW::kItemMusicSegment, Segment(283, 2000, {{1, 0, ""}, {2, 2000, ""}}, {284})},
                         {BW::kItemMusicSegment, Segment(285, 2000, {{1, 0, ""}, {2, 2000, ""}}, {286})},
                         StateSwitch(282, {283, 285}, kInner, {{kX, 283}, {kY, 285}}, innerRule),
                         StateSwitch(281, {282}, kOuter, {{kOn, 282}})}),
              kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kOuter, kOn), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kInner, kX), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(281, 0xF70)), kAuSuccess);
    const u32 first = Post(0xF70);
    Render(4);
    ASSERT_EQ(AU::SoundEngine::SetState(kInner, kY), kAuSuccess);
    Render(30);
    // X from the start, stopped at the beat where Y comes in.
    ASSERT_FALSE(Lines(284).empty());
    EXPECT_EQ(Lines(284)[0].frame, first);
    EXPECT_EQ(Stops(284, first), (std::vector<i64>{24000}));
    ASSERT_FALSE(Starts(286, first).empty());
    EXPECT_EQ(Starts(286, first)[0], 24000);
}
TEST_F(MusicTreePlay, ASeekOfASwitchContainerEntersItsChildAtThePositionSought)
{
    constexpr u32 kGroup = 0x5E01;
    constexpr u32 kOn = 0x5E02;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kGroup), kAuSuccess);
    // Segment 292 (4 s) has clips at 1 s and 3 s; the switch moves at once.
    BW::SMusicRule rule;
    rule.syncKind = 0;
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(293, {{0, 5, 1000, 0, 0, 100}, {0, 5, 3000, 0, 0, 100}})},
                         {BW::kItemMusicSegment, Segment(292, 4000, {{1, 0, ""}, {2, 4000, ""}}, {293})},
                         StateSwitch(290, {292}, kGroup, {{kOn, 292}}, rule)}),
              kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kOn), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(290, 0xF80)), kAuSuccess);
    const u32 first = Post(0xF80);
    Render(4);
    {
        CCriticalSectionScope hold(AuGlobalLock());
        AuActionParams seek;
        seek.kind = AuNodeAction_Seek;
        seek.seekValue = 2500.0f;
        Node<CAuMusicSwitchNode>(290)->ExecuteAction(seek);
    }
    Render(40);
    // From the seek at 5,120 the segment plays from 2.5 s: its 3 s clip 24,000 samples later, its 1 s clip never.
    EXPECT_EQ(Starts(293, first), (std::vector<i64>{5 * 1024 + 24000}));
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 1u);
}
TEST_F(MusicTreePlay, ANestedSwitchChangeWaitsForTheTransitionAboveIt)
{
    constexpr u32 kOuter = 0x6001;
    constexpr u32 kFirst = 0x6002;
    constexpr u32 kSecond = 0x6003;
    constexpr u32 kP = 0x6004;
    constexpr u32 kQ = 0x6005;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kOuter), kAuSuccess);
    ASSERT_EQ(g_auStateManager->AddStateGroup(kSecond), kAuSuccess);
    // The outer switch moves from segment 331 to switch 332 at 331's exit cue (96,000); switch 332 plays 333 for
    // P and 335 for Q and moves at the next bar (96,000 samples).
    BW::SMusicRule innerRule;
    innerRule.syncKind = 2;
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(341, {{0, 5, 0, 0, 0, 100}})},
                         {BW::kItemMusicTrack, Track(343, {{0, 6, 0, 0, 0, 100}})},
                         {BW::kItemMusicTrack, Track(345, {{0, 7, 0, 0, 0, 100}})},
                         {BW::kItemMusicSegment, Segment(331, 2000, {{1, 0, ""}, {2, 2000, ""}}, {341})},
                         {BW::kItemMusicSegment, Segment(333, 4000, {{1, 0, ""}, {2, 4000, ""}}, {343})},
                         {BW::kItemMusicSegment, Segment(335, 4000, {{1, 0, ""}, {2, 4000, ""}}, {345})},
                         StateSwitch(332, {333, 335}, kSecond, {{kP, 333}, {kQ, 335}}, innerRule),
                         StateSwitch(330, {331, 332}, kOuter, {{kFirst, 331}, {kSecond, 332}})}),
              kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kOuter, kFirst), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kSecond, kP), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(330, 0xF90)), kAuSuccess);
    const u32 first = Post(0xF90);
    Render(4);
    ASSERT_EQ(AU::SoundEngine::SetState(kOuter, kSecond), kAuSuccess);
    Render(4);
    // The inner switch's group changes while the move into it is still to come.
    ASSERT_EQ(AU::SoundEngine::SetState(kSecond, kQ), kAuSuccess);
    Render(200);
    // The outer move happens as decided, P first; Q follows at P's next bar.
    EXPECT_EQ(Starts(343, first), (std::vector<i64>{96000}));
    EXPECT_EQ(Starts(345, first), (std::vector<i64>{192000}));
}
TEST_F(MusicTreePlay, APlayWithATransitionTimeFadesTheMusicIn)
{
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(351, {{0, 5, 0, 0, 0, 1000}})},
                         {BW::kItemMusicSegment, Segment(350, 1000, {{1, 0, ""}, {2, 1000, ""}}, {351})}}),
              kAuSuccess);
    // The play action carries a transition time of 100 ms.
    ASSERT_EQ(LoadItems({{BW::kItemAction,
                          BW::ActionPayload({0xFA1, 0x0403, 350, 0, {{15, 100}}, {}, BW::PlayPart(m_bankId + 1)})},
                         {BW::kItemEvent, BW::EventPayload(0xFA0, {0xFA1})}}),
              kAuSuccess);
    Post(0xFA0);
    Render(8);
    const std::vector<f32> gains = Gains(351);
    // From silence up over five frames of 1,024 samples, then full.
    ASSERT_GE(gains.size(), 8u);
    EXPECT_LT(gains[0], 0.25f);
    EXPECT_LT(gains[1], gains[3]);
    EXPECT_NEAR(gains[7], 1.0f, 1e-6f);
}
} // namespace
} // namespace NZyrEngine
