// Music items read from banks: layouts, derived values, and refusals of records that do not hold together.

#include "engine/soundengine/music/music_time.h"
#include "music_fixture.h"

#include <cmath>
#include <limits>
#include <set>

namespace NZyrEngine
{
namespace
{
using namespace MusicTest;

class MusicBank : public MusicFixture
{
};

TEST_F(MusicBank, ATrackWithoutClipsHasNoSubTrackCountField)
{
    BW::SMusicTrack track;
    track.id = 300;
    track.lookAheadMs = 10;
    // Written without the count: the automation count follows the clip count at once.
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, BW::MusicTrackPayload(track)}}), kAuSuccess);
    CAuMusicTrackNode* node = Node<CAuMusicTrackNode>(300);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->ClipCount(), 0u);
    EXPECT_EQ(node->SubTrackCount(), 0u);
    EXPECT_EQ(node->Category(), AuNodeCategory_MusicTrack);
}

TEST_F(MusicBank, ClipsAreTrimmedWrappedOrDropped)
{
    // {play at, begin trim, end trim, duration} in ms -> kept, start, length, source offset (samples at 48 kHz).
    struct SCase
    {
        f64 playAt, begin, end, duration;
        bool kept;
        i32 start, length, offset;
    };
    const SCase cases[] = {
        {0, 0, 0, 100, true, 0, 4800, 0},
        {50, 10, -20, 100, true, 2880, 3360, 480},
        // A negative begin trim loops the source in front: the offset wraps into [0, duration).
        {100, -30, 0, 100, true, 3360, 6240, 3360},
        {0, -250, 0, 100, true, -12000, 16800, 2400},
        // End trim + duration not past the begin trim: nothing plays.
        {0, 50, -50, 100, false, 0, 0, 0},
        {0, 0, -100, 100, false, 0, 0, 0},
    };
    u32 id = 310;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(id);
        ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(id, {{0, 77, c.playAt, c.begin, c.end, c.duration}})}}),
                  kAuSuccess);
        CAuMusicTrackNode* node = Node<CAuMusicTrackNode>(id);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->ClipCount(), c.kept ? 1u : 0u);
        if (c.kept)
        {
            EXPECT_EQ(node->Clip(0).start, c.start);
            EXPECT_EQ(node->Clip(0).length, c.length);
            EXPECT_EQ(node->Clip(0).sourceDuration, 4800);
            EXPECT_EQ(node->Clip(0).sourceOffset, c.offset);
        }
        ++id;
    }
}

TEST_F(MusicBank, AClipOfASourceWithoutLengthStartsAtItsBeginning)
{
    // A begin trim modulo a duration of 0 samples would divide by zero.
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(320, {{0, 77, 0, -5, 10, 0.001}})}}), kAuSuccess);
    CAuMusicTrackNode* node = Node<CAuMusicTrackNode>(320);
    ASSERT_EQ(node->ClipCount(), 1u);
    EXPECT_EQ(node->Clip(0).sourceDuration, 0);
    EXPECT_EQ(node->Clip(0).sourceOffset, 0);
}

TEST_F(MusicBank, SubTracksAreChosenByTheTracksMode)
{
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(330, {{0, 5, 0, 0, 0, 10}}, 3, AuMusicTrack_Sequence)},
                         {BW::kItemMusicTrack, Track(331, {{0, 5, 0, 0, 0, 10}}, 3, AuMusicTrack_Normal)},
                         {BW::kItemMusicTrack, Track(332, {{0, 5, 0, 0, 0, 10}}, 3, AuMusicTrack_Random)}}),
              kAuSuccess);
    CAuMusicTrackNode* sequence = Node<CAuMusicTrackNode>(330);
    std::vector<u32> order;
    for (u32 i = 0; i < 4; ++i)
        order.push_back(sequence->ChooseSubTrack());
    EXPECT_EQ(order, (std::vector<u32>{0, 1, 2, 0}));
    EXPECT_EQ(Node<CAuMusicTrackNode>(331)->ChooseSubTrack(), 0u);
    std::set<u32> seen;
    for (u32 i = 0; i < 100; ++i)
        seen.insert(Node<CAuMusicTrackNode>(332)->ChooseSubTrack());
    EXPECT_EQ(seen, (std::set<u32>{0, 1, 2}));
}

TEST_F(MusicBank, SegmentMarkersAndMeterAreConvertedToSamples)
{
    ASSERT_EQ(LoadItems({{BW::kItemMusicSegment,
                          Segment(400, 2500, {{1, 250, "in"}, {2, 1000, ""}, {3, 2250, "out"}}, {}, 90.0f)}}),
              kAuSuccess);
    CAuMusicSegmentNode* segment = Node<CAuMusicSegmentNode>(400);
    ASSERT_NE(segment, nullptr);
    EXPECT_EQ(segment->Duration(), 120000);
    EXPECT_EQ(segment->PreEntryDuration(), 12000);
    EXPECT_EQ(segment->ActiveDuration(), 96000);
    EXPECT_EQ(segment->PostExitDuration(), 12000);
    ASSERT_EQ(segment->MarkerCount(), 3u);
    EXPECT_STREQ(segment->Marker(0).name, "in");
    // A name of length 0 is no name.
    EXPECT_EQ(segment->Marker(1).name, nullptr);
    const AuMusicMeter& meter = segment->GetMeter();
    // 60 / 90 s a beat at 48 kHz, four to the bar.
    EXPECT_EQ(meter.beat, 32000);
    EXPECT_EQ(meter.bar, 128000);
}

TEST_F(MusicBank, AMeterThatDoesNotOverrideOrHasNoBeatLengthLeavesTheParentsMeter)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct SCase
    {
        u8 overrides;
        f32 tempo;
        u8 beatValue;
    };
    // Override 0 with the bytes present; tempos of 0, below 0 or NaN and a beat value of 0 would make the beat
    // infinite or negative.
    const SCase cases[] = {{0, 120.0f, 4}, {1, 0.0f, 4}, {1, -60.0f, 4}, {1, nan, 4}, {1, 120.0f, 0}};
    u32 id = 410;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(id);
        BW::SMusicNode child;
        child.id = id;
        child.meter.tempo = c.tempo;
        child.meter.beatValue = c.beatValue;
        child.meter.overrides = c.overrides;
        BW::SMusicNode parent;
        parent.id = id + 100;
        parent.children = {id};
        parent.meter.tempo = 60.0f;
        parent.meter.overrides = 1;
        ASSERT_EQ(LoadItems({{BW::kItemMusicSegment, BW::MusicSegmentPayload(child, 1000, {{1, 0, ""}, {2, 500, ""}})},
                             {BW::kItemMusicPlaylist, BW::MusicPlaylistPayload(parent, {}, {})}}),
                  kAuSuccess);
        CAuMusicSegmentNode* segment = Node<CAuMusicSegmentNode>(id);
        ASSERT_NE(segment, nullptr);
        EXPECT_FALSE(segment->HasOwnMeter());
        EXPECT_EQ(segment->GetMeter().beat, 48000);
        ++id;
    }
}

TEST_F(MusicBank, RuleLookupTakesTheLastMatchingRuleAndElseTheFirst)
{
    BW::SMusicNode node;
    node.id = 500;
    std::vector<BW::SMusicRule> rules(3);
    rules[0].syncKind = 7;
    rules[1].sources = {0xFFFFFFFFu};
    rules[1].destinations = {42, 7};
    rules[1].syncKind = 2;
    rules[2].sources = {9, 3};
    rules[2].destinations = {42};
    rules[2].syncKind = 3;
    ASSERT_EQ(LoadItems({{BW::kItemMusicPlaylist, BW::MusicPlaylistPayload(node, rules, {})}}), kAuSuccess);
    auto* playlist = Node<CAuMusicPlaylistNode>(500);
    ASSERT_NE(playlist, nullptr);
    struct SCase
    {
        u32 source, destination, kind;
    };
    const SCase cases[] = {{3, 42, 3}, {1, 42, 2}, {123, 7, 2}, {3, 8, 7}, {0, 0, 7}};
    for (const SCase& c : cases)
    {
        const AuMusicTransitionRule* rule = playlist->FindRule(c.source, c.destination);
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->source.syncKind, c.kind) << c.source << " -> " << c.destination;
    }
}

TEST_F(MusicBank, PlaylistItemsFormATreeAndBadCountsRefuseTheItem)
{
    BW::SMusicNode node;
    node.id = 600;
    // Root (2 children): a group of two leaves, then a leaf.
    const std::vector<BW::SPlaylistItem> items = {
        {0, 1, 2, 0}, {0, 2, 2, 2, 1, 0, 0, 50000, 1}, {61, 3, 0, 0}, {62, 4, 0, 0, 1, 0, 0, 20000}, {63, 5, 0, 0}};
    ASSERT_EQ(LoadItems({{BW::kItemMusicPlaylist, BW::MusicPlaylistPayload(node, {}, items)}}), kAuSuccess);
    auto* playlist = Node<CAuMusicPlaylistNode>(600);
    ASSERT_EQ(playlist->ItemCount(), 5u);
    const AuMusicPlaylistItem& root = playlist->Item(0);
    ASSERT_EQ(root.childCount, 2u);
    EXPECT_EQ(playlist->ChildOf(root, 0), 1u);
    EXPECT_EQ(playlist->ChildOf(root, 1), 4u);
    EXPECT_TRUE(root.hasSegments);
    EXPECT_FALSE(root.usesWeights);
    EXPECT_TRUE(playlist->Item(1).usesWeights);
    EXPECT_EQ(playlist->Item(3).parent, 1u);

    // Child counts that claim more items than the record holds, and a leaf with children.
    const std::vector<std::vector<BW::SPlaylistItem>> bad = {
        {{0, 1, 3, 0}, {61, 2, 0, 0}},
        {{0, 1, 1, 0}, {0, 2, 0xFFFFFFFFu, 0}},
        {{0, 1, 1, 0}, {61, 2, 1, 0}, {62, 3, 0, 0}},
        {{0, 1, 1, 0}, {61, 2, 0, 0}, {62, 3, 0, 0}},
    };
    u32 id = 610;
    for (const auto& items : bad)
    {
        node.id = id;
        EXPECT_EQ(LoadItems({{BW::kItemMusicPlaylist, BW::MusicPlaylistPayload(node, {}, items)}}), kAuInvalidFile)
            << id;
        EXPECT_EQ(Node<CAuMusicPlaylistNode>(id), nullptr);
        ++id;
    }
}

TEST_F(MusicBank, CountsPastThePayloadRefuseTheItem)
{
    // Each record is cut or has a count no payload could hold; the bank fails with 7 and keeps nothing of it.
    std::vector<u8> segment = Segment(700, 1000, {{1, 0, "a"}, {2, 500, "b"}});
    std::vector<u8> cutSegment(segment.begin(), segment.end() - 3);
    std::vector<u8> hugeMarkers = Segment(701, 1000, {});
    hugeMarkers.resize(hugeMarkers.size() - 4);
    for (u8 b : {0xFF, 0xFF, 0xFF, 0x7F})
        hugeMarkers.push_back(b);
    std::vector<u8> track = Track(702, {{0, 5, 0, 0, 0, 100}});
    // The clip count sits after the source record (id, flags, count 1, 14-byte source).
    std::vector<u8> hugeClips = track;
    hugeClips[4 + 1 + 4 + 14] = 0xFF;
    hugeClips[4 + 1 + 4 + 14 + 3] = 0x7F;
    BW::SMusicNode node;
    node.id = 703;
    std::vector<u8> rules = BW::MusicPlaylistPayload(node, {BW::SMusicRule{}}, {});
    std::vector<u8> cutRules(rules.begin(), rules.end() - 10);
    const std::vector<std::pair<u8, std::vector<u8>>> records = {{BW::kItemMusicSegment, cutSegment},
                                                                 {BW::kItemMusicSegment, hugeMarkers},
                                                                 {BW::kItemMusicTrack, hugeClips},
                                                                 {BW::kItemMusicPlaylist, cutRules}};
    for (const auto& [type, payload] : records)
    {
        EXPECT_EQ(LoadItems({{type, payload}}), kAuInvalidFile) << int(type);
    }
    for (u32 id = 700; id <= 703; ++id)
        EXPECT_EQ(Node<CAuHierarchyNode>(id), nullptr) << id;
}

TEST_F(MusicBank, SegmentsWithPositionsOutOfRangeOrOrderAreRefused)
{
    // Found by the fuzzer: a marker at -2^31 samples overflowed the pre-entry arithmetic.
    const std::vector<std::pair<f64, std::vector<BW::SMarker>>> cases = {
        {1000, {{1, -50, ""}, {2, 500, ""}}},
        {1000, {{1, 0, ""}, {2, 1e12, ""}}},
        {1000, {{1, 600, ""}, {2, 500, ""}}},
        {400, {{1, 0, ""}, {2, 500, ""}}},
        {-1, {{1, 0, ""}}},
    };
    u32 id = 780;
    for (const auto& [duration, markers] : cases)
    {
        EXPECT_EQ(LoadItems({{BW::kItemMusicSegment, Segment(id, duration, markers)}}), kAuInvalidFile) << id;
        ++id;
    }
    // Clip times past six hours are refused too.
    EXPECT_EQ(LoadItems({{BW::kItemMusicTrack, Track(790, {{0, 5, 1e300, 0, 0, 100}})}}), kAuInvalidFile);
}

TEST_F(MusicBank, ContainersTakeOnlyTheirKindsOfChildren)
{
    BW::SMusicNode inner;
    inner.id = 801;
    BW::SMusicNode outer;
    outer.id = 802;
    outer.children = {801};
    // A playlist under a playlist: refused (4), which fails the bank.
    EXPECT_NE(LoadItems({{BW::kItemMusicPlaylist, BW::MusicPlaylistPayload(inner, {}, {})},
                         {BW::kItemMusicPlaylist, BW::MusicPlaylistPayload(outer, {}, {})}}),
              kAuSuccess);
    EXPECT_EQ(Node<CAuHierarchyNode>(802), nullptr);
    // Under a switch container it is taken.
    inner.id = 803;
    outer.id = 804;
    outer.children = {803};
    EXPECT_EQ(LoadItems({{BW::kItemMusicPlaylist, BW::MusicPlaylistPayload(inner, {}, {})},
                         {BW::kItemMusicSwitch, BW::MusicSwitchPayload(outer, {}, {})}}),
              kAuSuccess);
    EXPECT_EQ(Node<CAuHierarchyNode>(803)->Parent(), Node<CAuHierarchyNode>(804));
    // The checks in order: kind, a child with a parent, a child twice, the container itself.
    auto* container = Node<CAuMusicSwitchNode>(804);
    EXPECT_EQ(container->CanAddChild(Node<CAuHierarchyNode>(803)), kAuChildHasAParent);
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, Track(805, {})}}), kAuSuccess);
    EXPECT_EQ(container->CanAddChild(Node<CAuHierarchyNode>(805)), kAuWrongChildKind);
    EXPECT_EQ(container->CanAddChild(container), kAuCannotAddItself);
}

TEST_F(MusicBank, MillisecondsRoundHalfAwayFromZero)
{
    EXPECT_EQ(AuMusicMsToSamples(0.0105), 1);
    EXPECT_EQ(AuMusicMsToSamples(-0.0105), -1);
    EXPECT_EQ(AuMusicMsToSamples(0.0104), 0);
    EXPECT_EQ(AuMusicSamplesToMs(24), 1);
    EXPECT_EQ(AuMusicWholeMsToSamples(-3), -144);
}
} // namespace
} // namespace NZyrEngine
