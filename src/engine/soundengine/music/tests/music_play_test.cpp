// Music played through posted events: clips start at their samples as playback instances, playlists chain their
// segments at sync points, switch containers follow their states, and the game hears of entries, bars and beats.
// The null pipeline's voice log tells each clip's track node, the frame it started in and its offset in that frame.

#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/playing_manager.h"
#include "engine/soundengine/hierarchy/play_request.h"
#include "engine/soundengine/music/music_scheduler.h"
#include "music_fixture.h"

#include <limits>
#include <map>

namespace NZyrEngine
{
namespace
{
using namespace MusicTest;

constexpr u64 kObject = 77;
constexpr u32 kFrame = 1024;

struct SCall
{
    u32 kind;
    u32 frame;
    std::string cue;
};
std::vector<SCall> g_calls;
void RecordCall(u32 kind, AuCallbackInfo* info)
{
    std::string cue;
    if (kind == AuCallbackKind_MusicCue)
    {
        const char* name = static_cast<AuMusicCallbackInfo*>(info)->cueName;
        cue = name ? name : "(none)";
    }
    // The music runs before its frame renders: the frame it belongs to is the one after the last rendered.
    g_calls.push_back({kind, AuEngine().frameCount + 1, cue});
}

// The playlist-select answer: the index to put in place of the pick (the child count leaves it), or stop.
u32 g_selectIndex = 0;
u32 g_selectStop = 0;
u32 g_selectCalls = 0;
void Select(u32 kind, AuCallbackInfo* info)
{
    if (kind != AuCallbackKind_PlaylistSelect)
        return;
    auto* select = static_cast<AuPlaylistSelectCallbackInfo*>(info);
    ++g_selectCalls;
    select->index = g_selectIndex;
    select->stop = g_selectCalls >= 3 ? g_selectStop : 0;
}

class MusicPlay : public MusicFixture
{
protected:
    void SetUp() override
    {
        MusicFixture::SetUp();
        g_calls.clear();
        m_voices.SetDefaultLength(480000);
        ASSERT_EQ(AU::SoundEngine::RegisterGameObj(kObject), kAuSuccess);
    }
    // Posts the event and renders until the music's first frame has rendered: that frame's number.
    u32 Post(u32 event, u32 flags = 0)
    {
        m_playingId = AU::SoundEngine::PostEvent(event, kObject, flags, flags ? &RecordCall : nullptr, nullptr);
        EXPECT_NE(m_playingId, 0u);
        Render();
        return AuEngine().frameCount;
    }
    f32 PitchOf(u32 nodeId) const
    {
        for (const SAuNullVoiceFrame& line : m_voices.Log())
            if (line.node && line.node->Id() == nodeId)
                return line.pitchCents;
        return -99999.0f;
    }
    // Plays a 4 s segment (id trackId - 1) whose switch track trackId has a low sub-track (state group + 1, the
    // default) and a high one (group + 2), each one clip over the whole segment, changing at a bar with the given
    // fade-out of the old sub-track; sets the high state 20 frames in and renders 100 frames more. The first frame.
    u32 PlayLowThenHighSwitchTrack(u32 group, u32 trackId, u32 event, u32 sourceFadeMs)
    {
        EXPECT_EQ(g_auStateManager->AddStateGroup(group), kAuSuccess);
        BW::SMusicTrack track;
        track.id = trackId;
        track.sources = {{0x00010001, 0, 5, 0, 0}, {0x00010001, 0, 6, 0, 0}};
        track.clips = {{0, 5, 0, 0, 0, 4000}, {1, 6, 0, 0, 0, 4000}};
        track.subTracks = 2;
        track.mode = 3;
        track.switchTrack.group = group;
        track.switchTrack.defaultValue = group + 1;
        track.switchTrack.values = {group + 1, group + 2};
        track.switchTrack.syncKind = 2;
        track.switchTrack.sourceFadeMs = sourceFadeMs;
        EXPECT_EQ(LoadItems({{BW::kItemMusicTrack, BW::MusicTrackPayload(track)},
                             {BW::kItemMusicSegment, Segment(trackId - 1, 4000, {{1, 0, ""}, {2, 4000, ""}}, {trackId})}}),
                  kAuSuccess);
        EXPECT_EQ(LoadItems(PlayEvent(trackId - 1, event)), kAuSuccess);
        const u32 first = Post(event);
        Render(20);
        EXPECT_EQ(AU::SoundEngine::SetState(group, group + 2), kAuSuccess);
        Render(100);
        return first;
    }
    u32 m_playingId = 0;
};

TEST_F(MusicPlay, ClipsOfASegmentStartAtTheirSamples)
{
    // Track 21: a clip at 0 and one at 30 ms (1,440 samples); track 22: a clip at 45.5 ms (2,184 samples).
    ASSERT_EQ(LoadItems(
                  {{BW::kItemMusicTrack, Track(21, {{0, 5, 0, 0, 0, 20}, {0, 5, 30, 0, 0, 20}})},
                   {BW::kItemMusicTrack, Track(22, {{0, 6, 45.5, 0, 0, 20}})},
                   {BW::kItemMusicSegment, Segment(20, 1000, {{1, 0, ""}, {2, 1000, ""}}, {21, 22})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(20, 0xE20)), kAuSuccess);
    const u32 first = Post(0xE20);
    Render(4);
    EXPECT_EQ(Starts(21, first), (std::vector<i64>{0, 1440}));
    EXPECT_EQ(Starts(22, first), (std::vector<i64>{2184}));
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 1u);
}

TEST_F(MusicPlay, ThePreEntryPlaysFirstAndTheSegmentEndsAfterItsPostExit)
{
    // Entry at 100 ms, exit at 200 ms, 300 ms in all; a clip at the segment's start and one at the entry cue.
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(31, {{0, 5, 0, 0, 0, 20}, {0, 5, 100, 0, 0, 20}})},
                         {BW::kItemMusicSegment, Segment(30, 300, {{1, 100, ""}, {2, 200, ""}}, {31})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(30, 0xE30)), kAuSuccess);
    const u32 first = Post(0xE30, AuCallbackKind_EndOfEvent | AuCallbackKind_MusicEntry | AuCallbackKind_MusicExit);
    Render(20);
    EXPECT_EQ(Starts(31, first), (std::vector<i64>{0, 4800}));
    // Entry in the frame holding sample 4,800, exit in the one holding 9,600; the play ends after 14,400.
    std::map<u32, u32> frameOf;
    for (const SCall& call : g_calls)
        frameOf[call.kind] = call.frame - first;
    EXPECT_EQ(frameOf[AuCallbackKind_MusicEntry], 4800u / kFrame);
    EXPECT_EQ(frameOf[AuCallbackKind_MusicExit], 9600u / kFrame);
    ASSERT_EQ(frameOf.count(AuCallbackKind_EndOfEvent), 1u);
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 0u);
}

TEST_F(MusicPlay, BarsAndBeatsAreCountedInEachSegmentsOwnTime)
{
    // 240 bpm 4/4: a beat of 12,000 samples, a bar of 48,000; 4 s active: 4 bars, 16 beats (the exit line is not
    // counted), user cues at 250 ms and 600 ms.
    ASSERT_EQ(LoadItems({{BW::kItemMusicSegment,
                          Segment(40, 4000, {{1, 0, ""}, {7, 250, "verse"}, {8, 600, ""}, {2, 4000, ""}}, {}, 240.0f)}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(40, 0xE40)), kAuSuccess);
    const u32 first = Post(0xE40, AuCallbackKind_MusicBar | AuCallbackKind_MusicBeat | AuCallbackKind_MusicCue);
    Render(200);
    std::map<u32, u32> counts;
    std::vector<u32> barFrames;
    std::vector<std::string> cues;
    for (const SCall& call : g_calls)
    {
        ++counts[call.kind];
        if (call.kind == AuCallbackKind_MusicBar)
            barFrames.push_back(call.frame - first);
        if (call.kind == AuCallbackKind_MusicCue)
            cues.push_back(call.cue);
    }
    EXPECT_EQ(counts[AuCallbackKind_MusicBar], 4u);
    EXPECT_EQ(counts[AuCallbackKind_MusicBeat], 16u);
    EXPECT_EQ(barFrames, (std::vector<u32>{0, 48000 / kFrame, 96000 / kFrame, 144000 / kFrame}));
    EXPECT_EQ(cues, (std::vector<std::string>{"verse", "(none)"}));
}

// Two segments of 250 ms (entry 0, exit 250 ms = 12,000 samples, 50 ms of post-exit); each has a track whose
// clip starts at the entry cue.
std::vector<BW::SItem> TwoSegments(u32 first, u32 second)
{
    return {{BW::kItemMusicTrack, Track(first + 1, {{0, 5, 0, 0, 0, 20}})},
            {BW::kItemMusicTrack, Track(second + 1, {{0, 6, 0, 0, 0, 20}})},
            {BW::kItemMusicSegment, Segment(first, 300, {{1, 0, ""}, {2, 250, ""}}, {first + 1})},
            {BW::kItemMusicSegment, Segment(second, 300, {{1, 0, ""}, {2, 250, ""}}, {second + 1})}};
}

// A then B: segments b and b + 2 of 1,200 ms (entry cue 0, exit cue 1,000 ms, and B's other markers), each with
// one clip of 1,200 ms at its start (tracks b + 1 and b + 3), in playlist b + 5 under rule from A to B.
std::vector<BW::SItem> AThenBUnderARule(u32 b, BW::SMusicRule rule, const std::vector<BW::SMarker>& otherMarkersOfB = {})
{
    std::vector<BW::SMarker> markersOfB = {{1, 0, ""}};
    markersOfB.insert(markersOfB.end(), otherMarkersOfB.begin(), otherMarkersOfB.end());
    markersOfB.push_back({2, 1000, ""});
    BW::SMusicNode playlist;
    playlist.id = b + 5;
    playlist.children = {b, b + 2};
    rule.sources = {b};
    rule.destinations = {b + 2};
    return {{BW::kItemMusicTrack, Track(b + 1, {{0, 5, 0, 0, 0, 1200}})},
            {BW::kItemMusicTrack, Track(b + 3, {{0, 6, 0, 0, 0, 1200}})},
            {BW::kItemMusicSegment, Segment(b, 1200, {{1, 0, ""}, {2, 1000, ""}}, {b + 1})},
            {BW::kItemMusicSegment, Segment(b + 2, 1200, markersOfB, {b + 3})},
            {BW::kItemMusicPlaylist,
             BW::MusicPlaylistPayload(playlist, {BW::SMusicRule{}, rule},
                                      {{0, 1, 2, 0, 1}, {b, 2, 0, 0, 1}, {b + 2, 3, 0, 0, 1}})}};
}

TEST_F(MusicPlay, APlaylistChainsItsSegmentsAtTheExitCue)
{
    std::vector<BW::SItem> items = TwoSegments(50, 52);
    BW::SMusicNode playlist;
    playlist.id = 55;
    playlist.children = {50, 52};
    // Sequence of the two, looped twice; the default rule: exit cue into the entry cue.
    items.push_back({BW::kItemMusicPlaylist,
                     BW::MusicPlaylistPayload(playlist, {BW::SMusicRule{}},
                                              {{0, 1, 2, 0, 2}, {50, 2, 0, 0, 1}, {52, 3, 0, 0, 1}})});
    ASSERT_EQ(LoadItems(items), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(55, 0xE50)), kAuSuccess);
    const u32 first = Post(0xE50, AuCallbackKind_EndOfEvent);
    Render(80);
    EXPECT_EQ(Starts(51, first), (std::vector<i64>{0, 24000}));
    EXPECT_EQ(Starts(53, first), (std::vector<i64>{12000, 36000}));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 0u);
}

TEST_F(MusicPlay, ARuleFadeOutIsHeardToTheSyncPointAndOneBeginningBeforeTheEntryCueBeginsThereShortened)
{
    // A (entry 0, exit 1,000 ms, a 1,200 ms clip) then B at A's exit cue; the rule fades A out ending at the sync
    // point. 500 ms: A is at full level until 500 ms and falls to the exit cue. 2,000 ms would begin 1,000 ms before
    // A's entry cue: it begins at the cue and lasts 1,000 ms. Frame k of 1,024 samples; the exit cue is at 46.9.
    struct SCase
    {
        u32 fadeMs;
        u32 frame;  // a frame inside the fade
        f32 gain;   // A's level there
    };
    const SCase cases[] = {{500, 20, 1.0f}, {500, 35, 0.5f}, {2000, 0, 1.0f}, {2000, 23, 0.5f}};
    u32 b = 0x700;
    for (const SCase& c : cases)
    {
        b += 0x10;
        BW::SMusicRule fadeOut;
        fadeOut.sourceFadeMs = c.fadeMs;
        std::vector<BW::SItem> items = AThenBUnderARule(b, fadeOut);
        const std::vector<BW::SItem> play = PlayEvent(b + 5, b + 6);
        items.insert(items.end(), play.begin(), play.end());
        ASSERT_EQ(LoadItems(items), kAuSuccess);
        const u32 first = Post(b + 6);
        Render(60);
        EXPECT_EQ(Starts(b + 1, first), (std::vector<i64>{0})) << c.fadeMs;
        EXPECT_EQ(Starts(b + 3, first), (std::vector<i64>{48000})) << c.fadeMs;
        const std::vector<f32> gains = Gains(b + 1);
        ASSERT_GE(gains.size(), 40u) << c.fadeMs << " ms: A sounds through its fade";
        EXPECT_NEAR(gains[c.frame], c.gain, 0.06f) << c.fadeMs << " ms, frame " << c.frame;
        EXPECT_LE(gains.size(), 49u) << "A ends with its fade at the exit cue";
        EXPECT_LT(gains.back(), 0.1f);
    }
}

TEST_F(MusicPlay, ARuleFadeInOffsetAtTheEndsOfItsRangeEntersPastOrBeforeTheDestinationWithoutWrapping)
{
    // A then B at A's exit cue (48,000), B entered at its user cue 9, 500 ms (24,000 samples) past its entry cue,
    // and faded in from an offset the bank may hold at the limits of its range: the cue's position plus the offset
    // must not wrap. Offset 0 starts B's clip at the switch; an offset past B's end plays none of it; one before
    // B's entry cue is held at the entry cue, which falls 24,000 samples before the switch.
    struct SCase
    {
        i32 offsetMs;
        std::vector<i64> bStarts;
    };
    const SCase cases[] = {
        {0, {48000}}, {std::numeric_limits<i32>::max(), {}}, {std::numeric_limits<i32>::min(), {24000}}};
    u32 b = 0x780;
    for (const SCase& c : cases)
    {
        b += 0x10;
        BW::SMusicRule fadeIn;
        fadeIn.destinationFadeMs = 100;
        fadeIn.destinationOffsetMs = c.offsetMs;
        fadeIn.entryKind = 3;
        fadeIn.destinationCue = 9;
        std::vector<BW::SItem> items = AThenBUnderARule(b, fadeIn, {{9, 500, "nine"}});
        const std::vector<BW::SItem> play = PlayEvent(b + 5, b + 6);
        items.insert(items.end(), play.begin(), play.end());
        ASSERT_EQ(LoadItems(items), kAuSuccess);
        const u32 first = Post(b + 6);
        Render(60);
        EXPECT_EQ(Starts(b + 1, first), (std::vector<i64>{0})) << c.offsetMs;
        EXPECT_EQ(Starts(b + 3, first), c.bStarts) << c.offsetMs;
    }
}

TEST_F(MusicPlay, APlaylistRuleWithPostExitPlaysItAndNextBarRulesStartOnTheBar)
{
    std::vector<BW::SItem> items = TwoSegments(60, 62);
    BW::SMusicNode playlist;
    playlist.id = 65;
    playlist.children = {60, 62};
    // 60 -> 62 at the first beat after the entry cue (24,000 samples at 120 bpm: past the exit cue, and taken all
    // the same); 62 -> 60 at the exit cue with post-exit.
    BW::SMusicRule toSecond;
    toSecond.sources = {60};
    toSecond.destinations = {62};
    toSecond.syncKind = 3; // next beat: 24,000 samples, past the 12,000 of the active part, still taken
    BW::SMusicRule toFirst;
    toFirst.sources = {62};
    toFirst.destinations = {60};
    toFirst.playPostExit = 1;
    items.push_back({BW::kItemMusicPlaylist,
                     BW::MusicPlaylistPayload(playlist, {BW::SMusicRule{}, toSecond, toFirst},
                                              {{0, 1, 2, 0, 0}, {60, 2, 0, 0, 1}, {62, 3, 0, 0, 1}})});
    ASSERT_EQ(LoadItems(items), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(65, 0xE60)), kAuSuccess);
    const u32 first = Post(0xE60);
    Render(60);
    const std::vector<i64> firsts = Starts(61, first);
    const std::vector<i64> seconds = Starts(63, first);
    ASSERT_GE(firsts.size(), 2u);
    ASSERT_GE(seconds.size(), 1u);
    EXPECT_EQ(seconds[0], 24000);
    // 62's exit at 24,000 + 12,000; the next 60 starts there (its post-exit plays on under it).
    EXPECT_EQ(firsts[1], 36000);
}

TEST_F(MusicPlay, ATransitionSegmentPlaysBetweenTheTwo)
{
    std::vector<BW::SItem> items = TwoSegments(50, 52);
    // The transition segment: 100 ms from entry to exit (4,800 samples).
    items.push_back({BW::kItemMusicTrack, Track(47, {{0, 7, 0, 0, 0, 20}})});
    items.push_back({BW::kItemMusicSegment, Segment(46, 150, {{1, 0, ""}, {2, 100, ""}}, {47})});
    BW::SMusicNode playlist;
    playlist.id = 45;
    playlist.children = {50, 52};
    BW::SMusicRule through;
    through.sources = {50};
    through.destinations = {52};
    through.hasSegment = true;
    through.segmentId = 46;
    items.push_back({BW::kItemMusicPlaylist,
                     BW::MusicPlaylistPayload(playlist, {BW::SMusicRule{}, through},
                                              {{0, 1, 2, 0, 1}, {50, 2, 0, 0, 1}, {52, 3, 0, 0, 1}})});
    ASSERT_EQ(LoadItems(items), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(45, 0xE45)), kAuSuccess);
    const u32 first = Post(0xE45);
    Render(40);
    EXPECT_EQ(Starts(51, first), (std::vector<i64>{0}));
    EXPECT_EQ(Starts(47, first), (std::vector<i64>{12000}));
    EXPECT_EQ(Starts(53, first), (std::vector<i64>{16800}));
}

TEST_F(MusicPlay, TheGameMayReplaceAPlaylistPickOrEndTheGroup)
{
    std::vector<BW::SItem> items = TwoSegments(50, 52);
    BW::SMusicNode playlist;
    playlist.id = 44;
    playlist.children = {50, 52};
    // An infinite sequence of the two: the game always asks for child 1 and ends the group at its third pick.
    items.push_back({BW::kItemMusicPlaylist,
                     BW::MusicPlaylistPayload(playlist, {BW::SMusicRule{}},
                                              {{0, 1, 2, 0, 0}, {50, 2, 0, 0, 1}, {52, 3, 0, 0, 1}})});
    ASSERT_EQ(LoadItems(items), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(44, 0xE44)), kAuSuccess);
    g_selectIndex = 1;
    g_selectStop = 1;
    g_selectCalls = 0;
    m_playingId = AU::SoundEngine::PostEvent(0xE44, kObject, AuCallbackKind_PlaylistSelect, &Select, nullptr);
    ASSERT_NE(m_playingId, 0u);
    Render();
    const u32 first = AuEngine().frameCount;
    Render(60);
    EXPECT_TRUE(Starts(51, first).empty());
    EXPECT_EQ(Starts(53, first), (std::vector<i64>{0, 12000}));
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 0u);
    // An index equal to the child count leaves the pick as it was.
    g_selectIndex = 2;
    g_selectStop = 0;
    g_selectCalls = 0;
    ASSERT_NE(AU::SoundEngine::PostEvent(0xE44, kObject, AuCallbackKind_PlaylistSelect, &Select, nullptr), 0u);
    Render();
    const u32 second = AuEngine().frameCount;
    Render(30);
    auto since = [&](u32 node) {
        std::vector<i64> starts;
        for (i64 start : Starts(node, second))
            if (start >= 0)
                starts.push_back(start);
        return starts;
    };
    EXPECT_EQ(since(51), (std::vector<i64>{0, 24000}));
    EXPECT_EQ(since(53), (std::vector<i64>{12000}));
}

TEST_F(MusicPlay, ARuleWithAFadeInFadesTheNextSegmentsClipsIn)
{
    std::vector<BW::SItem> items = {
        {BW::kItemMusicTrack, Track(57, {{0, 5, 0, 0, 0, 300}})},
        {BW::kItemMusicTrack, Track(59, {{0, 6, 0, 0, 0, 300}})},
        {BW::kItemMusicSegment, Segment(56, 300, {{1, 0, ""}, {2, 250, ""}}, {57})},
        {BW::kItemMusicSegment, Segment(58, 300, {{1, 0, ""}, {2, 250, ""}}, {59})}};
    BW::SMusicNode playlist;
    playlist.id = 54;
    playlist.children = {56, 58};
    BW::SMusicRule rule;
    rule.destinationFadeMs = 200;
    items.push_back({BW::kItemMusicPlaylist,
                     BW::MusicPlaylistPayload(playlist, {rule}, {{0, 1, 2, 0, 1}, {56, 2, 0, 0, 1}, {58, 3, 0, 0, 1}})});
    ASSERT_EQ(LoadItems(items), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(54, 0xE56)), kAuSuccess);
    Post(0xE56);
    Render(40);
    // The second segment's clip: its level rises over 200 ms (about 9 frames) from near silence.
    std::vector<f32> gains;
    for (const SAuNullVoiceFrame& line : m_voices.Log())
        if (line.node && line.node->Id() == 59)
            gains.push_back(line.gain);
    ASSERT_GE(gains.size(), 12u);
    EXPECT_LT(gains[0], 0.2f);
    EXPECT_LT(gains[4], gains[8]);
    EXPECT_NEAR(gains[11], 1.0f, 1e-3f);
}

TEST_F(MusicPlay, ASwitchRuleFadeOutEndsTheSourceAtTheSyncPoint)
{
    constexpr u32 kGroup = 0x5711;
    constexpr u32 kCalm = 0x5712;
    constexpr u32 kAction = 0x5713;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kGroup), kAuSuccess);
    // Segments of 4 s at 120 bpm (bars of 96,000 samples), each one long clip; the move at the next bar fades the
    // calm segment out over the 500 ms before it (72,000 to 96,000: frames 70.3 to 93.75 of 1,024).
    BW::SMusicNode container;
    container.id = 85;
    container.children = {80, 82};
    BW::SMusicRule rule;
    rule.syncKind = 2;
    rule.sourceFadeMs = 500;
    BW::SMusicSwitch switching;
    switching.groups = {kGroup};
    switching.groupTypes = {1};
    switching.tree = BW::TreeBytes({BW::Inner(0, 1, 2), BW::Leaf(kCalm, 80), BW::Leaf(kAction, 82)});
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(81, {{0, 5, 0, 0, 0, 4000}})},
                         {BW::kItemMusicTrack, Track(83, {{0, 6, 0, 0, 0, 4000}})},
                         {BW::kItemMusicSegment, Segment(80, 4000, {{1, 0, ""}, {2, 4000, ""}}, {81})},
                         {BW::kItemMusicSegment, Segment(82, 4000, {{1, 0, ""}, {2, 4000, ""}}, {83})},
                         {BW::kItemMusicSwitch, BW::MusicSwitchPayload(container, {rule}, switching)}}),
              kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kCalm), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(85, 0xE85)), kAuSuccess);
    const u32 first = Post(0xE85);
    Render(20);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kAction), kAuSuccess);
    Render(100);
    EXPECT_EQ(Starts(83, first), (std::vector<i64>{96000}));
    const std::vector<f32> calm = Gains(81);
    ASSERT_GE(calm.size(), 90u);
    EXPECT_NEAR(calm[65], 1.0f, 1e-3f);
    EXPECT_NEAR(calm[82], 0.5f, 0.06f);
    EXPECT_LE(calm.size(), 96u) << "the calm segment ends with its fade at the bar";
    EXPECT_LT(calm.back(), 0.1f);
}

TEST_F(MusicPlay, ASwitchContainerMovesToTheOtherSegmentAtTheNextBar)
{
    constexpr u32 kGroup = 0x5701;
    constexpr u32 kCalm = 0x5702;
    constexpr u32 kAction = 0x5703;
    constexpr u32 kAlsoCalm = 0x5704;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kGroup), kAuSuccess);
    // Segments of 4 s at 120 bpm (a bar of 96,000 samples), each with a clip every 500 ms.
    std::vector<BW::SMusicClip> calmClips;
    std::vector<BW::SMusicClip> actionClips;
    for (u32 i = 0; i < 8; ++i)
    {
        calmClips.push_back({0, 5, 500.0 * i, 0, 0, 100});
        actionClips.push_back({0, 6, 500.0 * i, 0, 0, 100});
    }
    BW::SMusicNode container;
    container.id = 75;
    container.children = {70, 72};
    BW::SMusicRule rule;
    rule.syncKind = 2; // next bar
    BW::SMusicSwitch switching;
    switching.groups = {kGroup};
    switching.groupTypes = {1};
    switching.tree =
        BW::TreeBytes({BW::Inner(0, 1, 3), BW::Leaf(kCalm, 70), BW::Leaf(kAction, 72), BW::Leaf(kAlsoCalm, 70)});
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(71, calmClips)},
                         {BW::kItemMusicTrack, Track(73, actionClips)},
                         {BW::kItemMusicSegment, Segment(70, 4000, {{1, 0, ""}, {2, 4000, ""}}, {71})},
                         {BW::kItemMusicSegment, Segment(72, 4000, {{1, 0, ""}, {2, 4000, ""}}, {73})},
                         {BW::kItemMusicSwitch, BW::MusicSwitchPayload(container, {rule}, switching)}}),
              kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kCalm), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(75, 0xE70)), kAuSuccess);
    const u32 first = Post(0xE70);
    // A state that names the segment already playing changes nothing (the node continues to play).
    Render(9);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kAlsoCalm), kAuSuccess);
    // 40 frames in (40,960 samples), the state changes: the next bar is at 96,000.
    Render(30);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kAction), kAuSuccess);
    Render(120);
    const std::vector<i64> calm = Starts(71, first);
    const std::vector<i64> action = Starts(73, first);
    // Calm plays its clips at 0 and 24,000, 48,000, 72,000; action takes over at the bar.
    EXPECT_EQ(calm, (std::vector<i64>{0, 24000, 48000, 72000}));
    ASSERT_GE(action.size(), 3u);
    EXPECT_EQ(action[0], 96000);
    EXPECT_EQ(action[1], 120000);
}

TEST_F(MusicPlay, ASwitchContainerInsideASwitchContainerPlaysTheChildItsGroupsName)
{
    constexpr u32 kOuter = 0x5901;
    constexpr u32 kInner = 0x5902;
    constexpr u32 kOn = 0x5903;
    constexpr u32 kX = 0x5904;
    constexpr u32 kY = 0x5905;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kOuter), kAuSuccess);
    ASSERT_EQ(g_auStateManager->AddStateGroup(kInner), kAuSuccess);
    BW::SMusicNode inner;
    inner.id = 152;
    inner.children = {153, 155};
    BW::SMusicSwitch innerSwitch;
    innerSwitch.groups = {kInner};
    innerSwitch.groupTypes = {1};
    innerSwitch.tree = BW::TreeBytes({BW::Inner(0, 1, 2), BW::Leaf(kX, 153), BW::Leaf(kY, 155)});
    BW::SMusicNode outer;
    outer.id = 151;
    outer.children = {152};
    BW::SMusicSwitch outerSwitch;
    outerSwitch.groups = {kOuter};
    outerSwitch.groupTypes = {1};
    outerSwitch.tree = BW::TreeBytes({BW::Inner(0, 1, 1), BW::Leaf(kOn, 152)});
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(154, {{0, 5, 0, 0, 0, 20}})},
                         {BW::kItemMusicTrack, Track(156, {{0, 6, 0, 0, 0, 20}})},
                         {BW::kItemMusicSegment, Segment(153, 500, {{1, 0, ""}, {2, 500, ""}}, {154})},
                         {BW::kItemMusicSegment, Segment(155, 500, {{1, 0, ""}, {2, 500, ""}}, {156})},
                         {BW::kItemMusicSwitch, BW::MusicSwitchPayload(inner, {BW::SMusicRule{}}, innerSwitch)},
                         {BW::kItemMusicSwitch, BW::MusicSwitchPayload(outer, {BW::SMusicRule{}}, outerSwitch)}}),
              kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kOuter, kOn), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kInner, kY), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(151, 0xEE0)), kAuSuccess);
    const u32 first = Post(0xEE0);
    Render(3);
    EXPECT_TRUE(Starts(154, first).empty());
    EXPECT_EQ(Starts(156, first), (std::vector<i64>{0}));
}

TEST_F(MusicPlay, ASwitchRuleWithATransitionSegmentPlaysItAtTheSyncPointAndTheDestinationAtItsExit)
{
    constexpr u32 kGroup = 0x5A01;
    constexpr u32 kCalm = 0x5A02;
    constexpr u32 kAction = 0x5A03;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kGroup), kAuSuccess);
    BW::SMusicNode container;
    container.id = 165;
    container.children = {160, 162};
    BW::SMusicRule rule;
    rule.syncKind = 2;
    rule.hasSegment = true;
    rule.segmentId = 166;
    BW::SMusicSwitch switching;
    switching.groups = {kGroup};
    switching.groupTypes = {1};
    switching.tree = BW::TreeBytes({BW::Inner(0, 1, 2), BW::Leaf(kCalm, 160), BW::Leaf(kAction, 162)});
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(161, {{0, 5, 0, 0, 0, 100}})},
                         {BW::kItemMusicTrack, Track(163, {{0, 6, 0, 0, 0, 100}})},
                         {BW::kItemMusicTrack, Track(167, {{0, 7, 0, 0, 0, 100}})},
                         {BW::kItemMusicSegment, Segment(160, 4000, {{1, 0, ""}, {2, 4000, ""}}, {161})},
                         {BW::kItemMusicSegment, Segment(162, 4000, {{1, 0, ""}, {2, 4000, ""}}, {163})},
                         {BW::kItemMusicSegment, Segment(166, 600, {{1, 0, ""}, {2, 500, ""}}, {167})},
                         {BW::kItemMusicSwitch, BW::MusicSwitchPayload(container, {rule}, switching)}}),
              kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kCalm), kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(165, 0xEF0)), kAuSuccess);
    const u32 first = Post(0xEF0);
    Render(30);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kAction), kAuSuccess);
    Render(100);
    // The transition segment at the bar (96,000); the destination at its exit cue, 500 ms (24,000) later.
    EXPECT_EQ(Starts(161, first), (std::vector<i64>{0}));
    EXPECT_EQ(Starts(167, first), (std::vector<i64>{96000}));
    EXPECT_EQ(Starts(163, first), (std::vector<i64>{120000}));
}

TEST_F(MusicPlay, SpeedReachesTheClipsAsPitchAndHurriesTheClock)
{
    // Property 54 = 2 on the segment: clips at 0 and 1 s play at 1 s / 2 = 24,000 output samples, +1,200 cents.
    BW::SMusicNode node;
    node.id = 80;
    node.children = {81};
    node.meter.overrides = 1;
    node.node.properties = {{54, BW::FloatBits(2.0f)}};
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(81, {{0, 5, 0, 0, 0, 20}, {0, 5, 1000, 0, 0, 20}})},
                         {BW::kItemMusicSegment,
                          BW::MusicSegmentPayload(node, 2000, {{1, 0, ""}, {2, 2000, ""}})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(80, 0xE80)), kAuSuccess);
    const u32 first = Post(0xE80);
    Render(40);
    const std::vector<i64> starts = Starts(81, first);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], 24000);
    EXPECT_NEAR(PitchOf(81), 1200.0f, 0.01f);
}

TEST_F(MusicPlay, AStingerPlaysOnTopAtTheNextBarAndNotTwiceWithinItsDontRepeatTime)
{
    constexpr u32 kTrigger = 0x7777;
    // The playing segment (120 bpm, a bar of 96,000 samples) carries a stinger: segment 112 at the next bar, not
    // again within 1 s of it. The stinger's clip starts 100 ms after its entry cue, which is 50 ms in.
    BW::SMusicNode node;
    node.id = 110;
    node.children = {111};
    node.meter.overrides = 1;
    node.stingers = {{kTrigger, 112, 2, 0, 1000, 0}};
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(111, {{0, 5, 0, 0, 0, 20}})},
                         {BW::kItemMusicTrack, Track(113, {{0, 6, 150, 0, 0, 20}})},
                         {BW::kItemMusicSegment, BW::MusicSegmentPayload(node, 8000, {{1, 0, ""}, {2, 8000, ""}})},
                         {BW::kItemMusicSegment, Segment(112, 500, {{1, 50, ""}, {2, 450, ""}}, {113})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(110, 0xEB0)), kAuSuccess);
    const u32 first = Post(0xEB0);
    Render(9);
    ASSERT_EQ(AU::SoundEngine::PostTrigger(kTrigger, kObject), kAuSuccess);
    Render(2);
    ASSERT_EQ(AU::SoundEngine::PostTrigger(kTrigger, kObject), kAuSuccess);
    Render(100);
    EXPECT_EQ(Starts(113, first), (std::vector<i64>{96000 + 4800}));
    // Past the don't-repeat time (from the bar) the trigger plays it again, at the bar after.
    Render(40);
    ASSERT_EQ(AU::SoundEngine::PostTrigger(kTrigger, kObject), kAuSuccess);
    Render(60);
    EXPECT_EQ(Starts(113, first), (std::vector<i64>{96000 + 4800, 192000 + 4800}));
    // A trigger without a stinger does nothing.
    ASSERT_EQ(AU::SoundEngine::PostTrigger(0x7778, kObject), kAuSuccess);
    Render();
}

TEST_F(MusicPlay, AStingersClipHangsInThePlaysTreeSoTheFadedStopOfThePlayReachesIt)
{
    constexpr u32 kTrigger = 0x7779;
    // Segment 150 (120 bpm, bars of 96,000 samples) carries a stinger: segment 152 at the next bar, whose 2 s clip
    // (track 153) is still playing when the play is stopped with a 100 ms fade a little later.
    BW::SMusicNode node;
    node.id = 150;
    node.children = {151};
    node.meter.overrides = 1;
    node.stingers = {{kTrigger, 152, 2, 0, 0, 0}};
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(151, {{0, 5, 0, 0, 0, 8000}})},
                         {BW::kItemMusicTrack, Track(153, {{0, 6, 0, 0, 0, 2000}})},
                         {BW::kItemMusicSegment, BW::MusicSegmentPayload(node, 8000, {{1, 0, ""}, {2, 8000, ""}})},
                         {BW::kItemMusicSegment, Segment(152, 2000, {{1, 0, ""}, {2, 2000, ""}}, {153})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(150, 0xEC0)), kAuSuccess);
    const u32 first = Post(0xEC0);
    Render(9);
    ASSERT_EQ(AU::SoundEngine::PostTrigger(kTrigger, kObject), kAuSuccess);
    Render(100);
    ASSERT_EQ(Starts(153, first), (std::vector<i64>{96000}));
    const auto gains = [this](u32 track) {
        std::vector<f32> out;
        for (const SAuNullVoiceFrame& line : m_voices.Log())
            if (line.node && line.node->Id() == track)
                out.push_back(line.gain);
        return out;
    };
    const size_t before = gains(153).size();
    ASSERT_GE(before, 4u);
    {
        CCriticalSectionScope hold(AuGlobalLock());
        AuActionParams params;
        params.kind = AuNodeAction_Stop;
        params.fade.timeMs = 100;
        Node<CAuMusicSegmentNode>(150)->ExecuteAction(params);
    }
    Render(30);
    const std::vector<f32> stinger = gains(153);
    const std::vector<f32> segment = gains(151);
    // Full level until the stop, then the stinger's clip falls with the segment's over about five frames and goes
    // with the play, 1.8 s before its own end.
    EXPECT_NEAR(stinger[before - 1], 1.0f, 1e-3f);
    ASSERT_GT(stinger.size(), before + 1);
    EXPECT_LE(stinger.size(), before + 7);
    EXPECT_LT(stinger[stinger.size() - 2], 0.5f);
    ASSERT_GE(segment.size(), 2u);
    EXPECT_LT(segment[segment.size() - 2], 0.5f);
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 0u);
}

TEST_F(MusicPlay, AStingerOnASegmentASwitchDropsIsAskedForAgainOnTheDestination)
{
    // A state switch plays playlist P (segments A then A2, 2 s each, 120 bpm) or segment B. P's stinger plays
    // segment S at the next entry cue, looking one segment ahead: triggered 0.5 s in, it is scheduled on A2's entry
    // (96,000). A change at 0.64 s moves to B at the next beat (48,000) and drops A2: the stinger stops there and
    // is asked for again, landing on B's entry. Without its look-ahead it never finds A2, so nothing is cut.
    constexpr u32 base = 0x9E00;
    constexpr u32 kGroup = 0x9E80;
    constexpr u32 kCalm = 0x9E81;
    constexpr u32 kAction = 0x9E82;
    constexpr u32 kTrigger = 0x9E83;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kGroup), kAuSuccess);
    struct SCase
    {
        u32 lookAhead;
        std::vector<i64> stinger;
    };
    const SCase cases[] = {{1, {48000}}, {0, {}}};
    u32 offset = 0;
    for (const SCase& c : cases)
    {
        const u32 b = base + offset;
        offset += 0x20;
        BW::SMusicNode playlist;
        playlist.id = b + 9;
        playlist.children = {b + 1, b + 3};
        playlist.stingers = {{kTrigger, b + 7, 6, 0, 0, c.lookAhead}};
        BW::SMusicRule rule;
        rule.syncKind = 3; // next beat
        std::vector<BW::SItem> items = {
            {BW::kItemMusicTrack, Track(b + 2, {{0, 5, 0, 0, 0, 100}})},
            {BW::kItemMusicTrack, Track(b + 4, {{0, 6, 0, 0, 0, 100}})},
            {BW::kItemMusicTrack, Track(b + 6, {{0, 7, 0, 0, 0, 100}})},
            {BW::kItemMusicTrack, Track(b + 8, {{0, 8, 0, 0, 0, 100}})},
            {BW::kItemMusicSegment, Segment(b + 1, 2000, {{1, 0, ""}, {2, 2000, ""}}, {b + 2})},
            {BW::kItemMusicSegment, Segment(b + 3, 2000, {{1, 0, ""}, {2, 2000, ""}}, {b + 4})},
            {BW::kItemMusicSegment, Segment(b + 5, 4000, {{1, 0, ""}, {2, 4000, ""}}, {b + 6})},
            {BW::kItemMusicSegment, Segment(b + 7, 500, {{1, 0, ""}, {2, 450, ""}}, {b + 8})},
            {BW::kItemMusicPlaylist,
             BW::MusicPlaylistPayload(playlist, {BW::SMusicRule{}},
                                      {{0, 1, 2, 0, 1}, {b + 1, 2, 0, 0, 1}, {b + 3, 3, 0, 0, 1}})},
            StateSwitch(b + 10, {b + 9, b + 5}, kGroup, {{kCalm, b + 9}, {kAction, b + 5}}, rule)};
        const std::vector<BW::SItem> play = PlayEvent(b + 10, b + 11);
        items.insert(items.end(), play.begin(), play.end());
        ASSERT_EQ(LoadItems(items), kAuSuccess);
        ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kCalm), kAuSuccess);
        const u32 first = Post(b + 11);
        Render(24);
        ASSERT_EQ(AU::SoundEngine::PostTrigger(kTrigger, kObject), kAuSuccess);
        Render(6);
        ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kAction), kAuSuccess);
        Render(150);
        EXPECT_EQ(Starts(b + 8, first), c.stinger) << "look-ahead " << c.lookAhead;
        EXPECT_EQ(Starts(b + 2, first), (std::vector<i64>{0}));
        EXPECT_TRUE(Starts(b + 4, first).empty()) << "A2 was dropped";
        EXPECT_EQ(Starts(b + 6, first), (std::vector<i64>{48000}));
        ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kCalm), kAuSuccess);
        Render(2);
    }
}

// A track (base + 1) whose MIDI clip (events below, media base + 3) plays sound base through property 56; segment
// base + 2 of segmentMs (its exit cue) at 120 bpm with the speed given.
std::vector<BW::SItem> MidiSegment(u32 base, f64 clipMs, f32 speed, i32 segmentMs = 2000)
{
    BW::SMusicTrack track;
    track.id = base + 1;
    track.trackFlags = 0x02; // the track names its own MIDI target
    track.sources = {{0x00100001, 0, base + 3, 0, 0}};
    track.clips = {{0, base + 3, 0, 0, 0, clipMs}};
    track.node.properties = {{56, base}};
    BW::SMusicNode segment;
    segment.id = base + 2;
    segment.children = {base + 1};
    segment.meter.overrides = 1;
    segment.node.properties = {{54, BW::FloatBits(speed)}};
    return {{BW::kItemSound, BW::SoundPayload({.id = base, .sourceId = 5, .mediaSize = 0})},
            {BW::kItemMusicTrack, BW::MusicTrackPayload(track)},
            {BW::kItemMusicSegment,
             BW::MusicSegmentPayload(segment, segmentMs, {{1, 0, ""}, {2, static_cast<f64>(segmentMs), ""}})}};
}

TEST_F(MusicPlay, AMidiClipPlaysItsTargetAtTheNotesFrames)
{
    // Notes at 0 and 500 ms (480 ticks a quarter at 120 bpm), each held 250 ms.
    const std::vector<u8> notes = BW::MidiClip(480, 120.0f, {0x00, 0x90, 60, 100, 0x81, 0x70, 0x80, 60, 0, 0x81,
                                                             0x70, 0x90, 62, 100, 0x81, 0x70, 0x80, 62, 0});
    struct SCase
    {
        f64 clipMs;
        f32 speed;
        std::vector<i64> starts;
        i32 segmentMs = 2000;
    };
    // At speed 2 the events come at half their offsets; a clip cut at 400 ms sends no note-on past it, nor does a
    // clip whose segment ends at 400 ms (the segment's stop reaches the clip through the context tree).
    const SCase cases[] = {
        {1000, 1.0f, {0, 24000}}, {1000, 2.0f, {0, 12000}}, {400, 1.0f, {0}}, {1000, 1.0f, {0}, 400}};
    u32 base = 0x9A00;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.clipMs);
        std::vector<BW::SItem> items = MidiSegment(base, c.clipMs, c.speed, c.segmentMs);
        std::vector<BW::SItem> play = PlayEvent(base + 2, base + 4);
        items.insert(items.end(), play.begin(), play.end());
        ASSERT_EQ(LoadItems(items, {{base + 3, notes}}), kAuSuccess);
        const u32 first = Post(base + 4);
        Render(40);
        EXPECT_EQ(Starts(base, first), c.starts);
        base += 0x10;
    }
    // The note-offs stopped what the notes started.
    EXPECT_EQ(m_voices.VoiceCount(), 0u);
}

TEST_F(MusicPlay, AMidiClipCutWhileANoteSoundsStillSendsTheNoteOffsPastTheCut)
{
    // A clip cut at 240 ms: note 60 from 0 to 250 ms (240 ticks), note 62 from 244.8 ms (235 ticks) to 255 ms. The
    // note-on past the cut is not sent; the note-off past it is, so the note that sounded ends.
    const std::vector<u8> notes = BW::MidiClip(
        480, 120.0f, {0x00, 0x90, 60, 100, 0x81, 0x6B, 0x90, 62, 100, 0x05, 0x80, 60, 0, 0x05, 0x80, 62, 0});
    constexpr u32 base = 0x9B00;
    std::vector<BW::SItem> items = MidiSegment(base, 240, 1.0f);
    const std::vector<BW::SItem> play = PlayEvent(base + 2, base + 4);
    items.insert(items.end(), play.begin(), play.end());
    ASSERT_EQ(LoadItems(items, {{base + 3, notes}}), kAuSuccess);
    const u32 first = Post(base + 4);
    Render(5);
    EXPECT_EQ(m_voices.VoiceCount(), 1u) << "note 60 sounds up to the cut";
    Render(20);
    EXPECT_EQ(Starts(base, first), (std::vector<i64>{0}));
    EXPECT_EQ(m_voices.VoiceCount(), 0u) << "its note-off at 250 ms came after the cut at 240 ms";
}

TEST_F(MusicPlay, ASwitchThatCutsASegmentStopsItsMidiClipAtTheCut)
{
    // A switch container plays a 4 s segment whose 4 s MIDI clip has notes at 0, 1 and 3 s. A state change at
    // 640 ms moves to the other segment at the next bar (2 s): the note at 3 s is not played.
    constexpr u32 base = 0x9C00;
    constexpr u32 kGroup = 0x9C80;
    constexpr u32 kCalm = 0x9C81;
    constexpr u32 kAction = 0x9C82;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kGroup), kAuSuccess);
    const std::vector<u8> notes =
        BW::MidiClip(480, 120.0f, {0x00, 0x90, 60, 100, 0x81, 0x70, 0x80, 60, 0, 0x85, 0x50, 0x90, 62, 100, 0x81,
                                   0x70, 0x80, 62, 0, 0x8D, 0x10, 0x90, 64, 100, 0x81, 0x70, 0x80, 64, 0});
    std::vector<BW::SItem> items = MidiSegment(base, 4000, 1.0f, 4000);
    BW::SMusicRule rule;
    rule.syncKind = 2; // next bar
    items.push_back({BW::kItemMusicTrack, Track(base + 6, {{0, 6, 0, 0, 0, 100}})});
    items.push_back({BW::kItemMusicSegment, Segment(base + 7, 4000, {{1, 0, ""}, {2, 4000, ""}}, {base + 6})});
    items.push_back(StateSwitch(base + 5, {base + 2, base + 7}, kGroup, {{kCalm, base + 2}, {kAction, base + 7}}, rule));
    const std::vector<BW::SItem> play = PlayEvent(base + 5, base + 4);
    items.insert(items.end(), play.begin(), play.end());
    ASSERT_EQ(LoadItems(items, {{base + 3, notes}}), kAuSuccess);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kCalm), kAuSuccess);
    const u32 first = Post(base + 4);
    Render(30);
    ASSERT_EQ(AU::SoundEngine::SetState(kGroup, kAction), kAuSuccess);
    Render(130);
    EXPECT_EQ(Starts(base, first), (std::vector<i64>{0, 48000}));
    EXPECT_EQ(Starts(base + 6, first), (std::vector<i64>{96000}));
    EXPECT_EQ(m_voices.VoiceCount(), 0u) << "every note started was stopped";
}

TEST_F(MusicPlay, APausedPlayHoldsItsMidiNotesAndTheirNextNotesWait)
{
    // Notes at 0 and 500 ms, each held 250 ms. Paused 5 frames in, the first note's voice is held until the resume
    // 20 frames later; the second note comes those 20 frames late.
    const std::vector<u8> notes = BW::MidiClip(480, 120.0f, {0x00, 0x90, 60, 100, 0x81, 0x70, 0x80, 60, 0, 0x81,
                                                             0x70, 0x90, 62, 100, 0x81, 0x70, 0x80, 62, 0});
    constexpr u32 base = 0x9D00;
    std::vector<BW::SItem> items = MidiSegment(base, 1000, 1.0f);
    const std::vector<BW::SItem> play = PlayEvent(base + 2, base + 4);
    items.insert(items.end(), play.begin(), play.end());
    ASSERT_EQ(LoadItems(items, {{base + 3, notes}}), kAuSuccess);
    const u32 first = Post(base + 4);
    Render(5);
    CAuMusicSegmentNode* segment = Node<CAuMusicSegmentNode>(base + 2);
    auto act = [segment](u32 kind) {
        AuActionParams params;
        params.kind = kind;
        CCriticalSectionScope hold(AuGlobalLock());
        segment->ExecuteAction(params);
    };
    ASSERT_EQ(m_voices.VoiceCount(), 1u);
    act(AuNodeAction_Pause);
    Render(20);
    EXPECT_EQ(m_voices.PausedCount(), 1u) << "the sounding note is held";
    act(AuNodeAction_Resume);
    Render(1);
    EXPECT_EQ(m_voices.PausedCount(), 0u);
    Render(40);
    EXPECT_EQ(Starts(base, first), (std::vector<i64>{0, 24000 + 20 * i64{kFrame}}));
    EXPECT_EQ(m_voices.VoiceCount(), 0u);
}

TEST_F(MusicPlay, AMidiClipsNotesReachTheirTargetWithTheirPitchAndFilter)
{
    // Notes 60 then 67 on a target that tracks notes from root 60 (MIDI flags: supplies tracking, tracking on) and
    // accepts notes up to 70 after a transposition of +2: 62 plays 200 cents up, 69 plays 900 cents up.
    const std::vector<u8> notes = BW::MidiClip(
        480, 120.0f,
        {0x00, 0x90, 60, 100, 0x81, 0x70, 0x80, 60, 0, 0x81, 0x70, 0x90, 67, 100, 0x81, 0x70, 0x80, 67, 0});
    constexpr u32 base = 0x9B00;
    std::vector<BW::SItem> items = MidiSegment(base, 1000, 1.0f);
    items[0] = {BW::kItemSound, BW::SoundPayload({.id = base,
                                                  .sourceId = 5,
                                                  .mediaSize = 0,
                                                  .priorityFlags = 0x18,
                                                  .properties = {{45, 60}, {47, 2}, {50, 70}}})};
    std::vector<BW::SItem> play = PlayEvent(base + 2, base + 4);
    items.insert(items.end(), play.begin(), play.end());
    ASSERT_EQ(LoadItems(items, {{base + 3, notes}}), kAuSuccess);
    const u32 first = Post(base + 4);
    Render(40);
    std::vector<f32> pitches;
    for (const SAuNullVoiceFrame& line : m_voices.Log())
        if (line.node && line.node->Id() == base && line.startOffset >= 0)
            pitches.push_back(line.pitchCents);
    EXPECT_EQ(Starts(base, first), (std::vector<i64>{0, 24000}));
    EXPECT_EQ(pitches, (std::vector<f32>{200.0f, 900.0f}));

    // Above the highest note the filter refuses the second note: only the first plays.
    items[0] = {
        BW::kItemSound,
        BW::SoundPayload({.id = base + 0x10, .sourceId = 5, .mediaSize = 0, .properties = {{47, 2}, {50, 65}}})};
    std::vector<BW::SItem> second = MidiSegment(base + 0x10, 1000, 1.0f);
    second[0] = items[0];
    play = PlayEvent(base + 0x12, base + 0x14);
    second.insert(second.end(), play.begin(), play.end());
    ASSERT_EQ(LoadItems(second, {{base + 0x13, notes}}), kAuSuccess);
    const u32 later = Post(base + 0x14);
    Render(40);
    EXPECT_EQ(Starts(base + 0x10, later), (std::vector<i64>{0}));
    EXPECT_EQ(m_voices.VoiceCount(), 0u);
}

TEST_F(MusicPlay, ThePositionOfAPlayCanBeReadWhenItsPostAskedForIt)
{
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(121, {{0, 5, 0, 0, 0, 20}})},
                         {BW::kItemMusicSegment, Segment(120, 1200, {{1, 100, ""}, {2, 1000, ""}}, {121})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(120, 0xEC8)), kAuSuccess);
    const u32 asked = AU::SoundEngine::PostEvent(0xEC8, kObject, kAuPostFlagMusicPosition, &RecordCall, nullptr);
    const u32 plain = AU::SoundEngine::PostEvent(0xEC8, kObject);
    Render(11);
    AuMusicPositionInfo info{};
    i64 stamp = 0;
    ASSERT_EQ(AU::MusicEngine::GetPlayingSegmentInfo(asked, &info, &stamp), kAuSuccess);
    // Ten frames in when the last frame began: 10,240 samples from the start, 5,440 past the entry cue.
    EXPECT_EQ(info.positionMs, 113);
    EXPECT_EQ(info.preEntryMs, 100);
    EXPECT_EQ(info.activeMs, 900);
    EXPECT_EQ(info.postExitMs, 200);
    EXPECT_GT(stamp, 0);
    EXPECT_EQ(AU::MusicEngine::GetPlayingSegmentInfo(plain, &info, nullptr), kAuFail);
    // The entry goes with the play.
    Render(60);
    EXPECT_EQ(AU::MusicEngine::GetPlayingSegmentInfo(asked, &info, nullptr), kAuFail);
}

TEST_F(MusicPlay, ASwitchTrackChangesItsSubTrackAtItsNextSyncPoint)
{
    // Sub-track 0 (low) and 1 (high), each one clip over the whole 4 s segment; the track changes at a bar. No state
    // at first: the default value's sub-track plays; the high state is set 20 frames in.
    const u32 first = PlayLowThenHighSwitchTrack(0x5801, 131, 0xEC4, 0);
    // The high sub-track joins at the bar (96,000), from inside its clip; the low one stops there.
    EXPECT_EQ(Starts(131, first), (std::vector<i64>{0, 96000}));
    // One voice of the track before the bar and one after it: the two overlap only around the change.
    std::map<u32, u32> voicesInFrame;
    for (const SAuNullVoiceFrame& line : m_voices.Log())
        if (line.node && line.node->Id() == 131)
            ++voicesInFrame[line.frame - first];
    EXPECT_EQ(voicesInFrame[50], 1u);
    EXPECT_EQ(voicesInFrame[96000 / kFrame], 2u);
    EXPECT_EQ(voicesInFrame[100], 1u);
    EXPECT_EQ(m_voices.VoiceCount(), 1u);
}

TEST_F(MusicPlay, ASwitchTracksOldSubTrackFadesOutOverItsFadeBeforeTheSyncPoint)
{
    // As above, with a 200 ms (9,600-sample) fade-out ending at the bar: the low sub-track fades from 86,400 to the
    // bar at 96,000 instead of being cut where its fade begins.
    const u32 first = PlayLowThenHighSwitchTrack(0x5811, 136, 0xEC6, 200);
    EXPECT_EQ(Starts(136, first), (std::vector<i64>{0, 96000}));
    // Before the high sub-track comes in (frame 93) every line is the low voice: full level up to the fade's frame
    // (84), then falling frame by frame to near silence at the bar.
    std::vector<f32> low(94, -1.0f);
    std::map<u32, u32> voicesInFrame;
    for (const SAuNullVoiceFrame& line : m_voices.Log())
    {
        if (!line.node || line.node->Id() != 136)
            continue;
        const u32 frame = line.frame - first;
        ++voicesInFrame[frame];
        if (frame < low.size() && frame < 93)
            low[frame] = line.gain;
    }
    EXPECT_NEAR(low[83], 1.0f, 1e-3f);
    for (u32 frame = 85; frame < 92; ++frame)
        EXPECT_LT(low[frame + 1], low[frame]) << frame;
    EXPECT_GT(low[86], 0.5f);
    EXPECT_LT(low[92], 0.25f);
    // The low voice has gone once its fade has ended; the high one plays on alone.
    EXPECT_EQ(voicesInFrame[96], 1u);
    EXPECT_EQ(m_voices.VoiceCount(), 1u);
}

TEST_F(MusicPlay, SpeedsAreHeldAndQuantised)
{
    EXPECT_EQ(CAuMusicScheduler::QuantiseSpeed(10.0f, 1024), 4.0f);
    EXPECT_EQ(CAuMusicScheduler::QuantiseSpeed(0.1f, 1024), 0.25f);
    EXPECT_EQ(CAuMusicScheduler::QuantiseSpeed(1.3f, 1024), 1331.0f / 1024.0f);
    EXPECT_EQ(CAuMusicScheduler::QuantiseSpeed(std::numeric_limits<f32>::quiet_NaN(), 1024), 0.25f);
}

TEST_F(MusicPlay, StopPauseResumeAndSeekReachThePlaysOfTheNode)
{
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(91, {{0, 5, 0, 0, 0, 20}, {0, 5, 500, 0, 0, 20}})},
                         {BW::kItemMusicSegment, Segment(90, 1200, {{1, 0, ""}, {2, 1000, ""}}, {91})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(90, 0xE90)), kAuSuccess);
    const u32 first = Post(0xE90);
    CAuMusicSegmentNode* segment = Node<CAuMusicSegmentNode>(90);
    auto act = [segment](AuActionParams params) {
        CCriticalSectionScope hold(AuGlobalLock());
        segment->ExecuteAction(params);
    };
    AuActionParams pause;
    pause.kind = AuNodeAction_Pause;
    AuActionParams resume;
    resume.kind = AuNodeAction_Resume;
    // Two pauses and one resume stay paused: the clock stands still and the clip at 500 ms waits.
    act(pause);
    act(pause);
    act(resume);
    Render(30);
    EXPECT_EQ(Starts(91, first), (std::vector<i64>{0}));
    // The second resume lets it go on where it stood (one frame in): the clip comes 30 frames late.
    act(resume);
    Render(30);
    EXPECT_EQ(Starts(91, first), (std::vector<i64>{0, 24000 + 30 * i64{kFrame}}));
    CCriticalSectionScope hold(AuGlobalLock());
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 1u);
    // A seek by a fraction of 1.5 goes to 100 %, the exit cue: the post-exit plays on from there.
    AuActionParams seek;
    seek.kind = AuNodeAction_Seek;
    seek.seekRelative = true;
    seek.seekValue = 1.5f;
    segment->ExecuteAction(seek);
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 1u);
    // A seek at or past the exit cue's post-exit fails and stops the play.
    seek.seekRelative = false;
    seek.seekValue = 1200.0f;
    segment->ExecuteAction(seek);
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 0u);
}

TEST_F(MusicPlay, AStopWithAFadeFadesTheClipsOutAndAStopWhilePausedIsImmediate)
{
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(141, {{0, 5, 0, 0, 0, 2000}, {0, 5, 500, 0, 0, 20}})},
                         {BW::kItemMusicSegment, Segment(140, 2000, {{1, 0, ""}, {2, 2000, ""}}, {141})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(140, 0xED0)), kAuSuccess);
    auto act = [this](u32 kind) {
        CCriticalSectionScope hold(AuGlobalLock());
        AuActionParams params;
        params.kind = kind;
        params.fade.timeMs = 100;
        Node<CAuMusicSegmentNode>(140)->ExecuteAction(params);
    };
    const u32 first = Post(0xED0);
    Render(4);
    act(AuNodeAction_Stop);
    Render(20);
    std::vector<f32> gains;
    for (const SAuNullVoiceFrame& line : m_voices.Log())
        if (line.node && line.node->Id() == 141)
            gains.push_back(line.gain);
    // Full level until the stop, then a fall over about five frames; the clip at 500 ms never starts.
    ASSERT_GE(gains.size(), 8u);
    EXPECT_NEAR(gains[3], 1.0f, 1e-3f);
    EXPECT_LT(gains[gains.size() - 2], 0.5f);
    EXPECT_LE(gains.size(), 12u);
    EXPECT_EQ(Starts(141, first), (std::vector<i64>{0}));
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 0u);
    // Paused, the same stop ends the play at once.
    Post(0xED0);
    act(AuNodeAction_Pause);
    Render();
    act(AuNodeAction_Stop);
    EXPECT_EQ(CAuMusicDirector::PlayCount(), 0u);
}

TEST_F(MusicPlay, ASeekBeforeThePreEntryStartsAtThePreEntry)
{
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(101, {{0, 5, 0, 0, 0, 20}, {0, 5, 600, 0, 0, 20}})},
                         {BW::kItemMusicSegment, Segment(100, 1000, {{1, 200, ""}, {2, 1000, ""}}, {101})}}),
              kAuSuccess);
    ASSERT_EQ(LoadItems(PlayEvent(100, 0xEA0)), kAuSuccess);
    Post(0xEA0);
    Render(2);
    const u32 seekFrame = AuEngine().frameCount + 1;
    {
        CCriticalSectionScope hold(AuGlobalLock());
        AuActionParams seek;
        seek.kind = AuNodeAction_Seek;
        seek.seekValue = -5000.0f;
        Node<CAuMusicSegmentNode>(100)->ExecuteAction(seek);
    }
    Render(30);
    // From the seek the segment plays again from its start: its first clip at once, the second 600 ms later.
    EXPECT_EQ(Starts(101, seekFrame), (std::vector<i64>{-3 * i64{kFrame}, 0, 28800}));
}
} // namespace
} // namespace NZyrEngine
