// Sync points, entry positions and meter lines of segments.

#include "music_fixture.h"

#include <set>

namespace NZyrEngine
{
namespace
{
using namespace MusicTest;

// Asks loaded segments where music may switch and checks the sample positions and cue ids they
// answer. The fixture loads a metered segment, a copy of it whose bars have no beats, and one with
// only an entry and an exit cue. FindSyncPoint and ChooseEntryPosition take the cue and position
// by pointer, and the cue goes in as a filter and comes back as the cue found, so the tests set
// these variables again between calls. The expected numbers are samples at 48 per millisecond.
constexpr u32 kEntry = 1;
constexpr u32 kUserA = 5;
constexpr u32 kUserB = 6;
constexpr u32 kExit = 2;

// 120 bpm 4/4 (beat 24,000, bar 96,000 samples), a grid of 250 ms from 100 ms; entry at 0, user cues at 24,000 and
// 60,000, exit at 144,000, 24,000 samples of post-exit.
class MusicSync : public MusicFixture
{
protected:
    // Payload times are in milliseconds: the cue at 1,250 becomes 60,000 samples, and the length
    // of 3,500 becomes 168,000, which leaves 24,000 after the exit cue at 144,000.
    void SetUp() override
    {
        MusicFixture::SetUp();
        BW::SMusicNode node;
        node.id = 900;
        node.meter.tempo = 120.0f;
        node.meter.gridMs = 250.0;
        node.meter.gridOffsetMs = 100.0;
        node.meter.overrides = 1;
        // Copied once the meter is filled in, so this segment keeps the same tempo and grid and
        // differs only in its id and its beats per bar.
        BW::SMusicNode barless = node;
        barless.id = 901;
        barless.meter.beatsPerBar = 0;
        ASSERT_EQ(LoadItems({{BW::kItemMusicSegment,
                              BW::MusicSegmentPayload(node, 3500,
                                                      {{kEntry, 0, ""}, {kUserA, 500, "a"}, {kUserB, 1250, "b"},
                                                       {kExit, 3000, ""}})},
                             {BW::kItemMusicSegment, BW::MusicSegmentPayload(barless, 3500, {{kEntry, 0, ""},
                                                                                             {kExit, 3000, ""}})},
                             {BW::kItemMusicSegment, Segment(902, 1000, {{kEntry, 0, ""}, {kExit, 1000, ""}})}}),
                  kAuSuccess);
        m_segment = Node<CAuMusicSegmentNode>(900);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use m_segment
        // without a check of their own.
        ASSERT_NE(m_segment, nullptr);
    }
    CAuMusicSegmentNode* m_segment = nullptr;
};

TEST_F(MusicSync, SyncPointsOfEveryKind)
{
    struct SCase
    {
        i32 a;
        u32 kind;
        u32 cueIn;
        bool exclusive;
        AuResult result;
        i32 position;
        u32 cueOut;
    };
    // The exit cue limits the line kinds as well: from 96,001 the next bar line would be 192,000,
    // past 144,000, so kind 2 fails although the position itself is inside the segment.
    const SCase cases[] = {
        {100, 0, 0, false, kAuSuccess, 100, 0},
        // Next bar: 0 at 0, the following bar when exclusive; past the exit cue nothing.
        {0, 2, 0, false, kAuSuccess, 0, 0},
        {0, 2, 0, true, kAuSuccess, 96000, 0},
        {1, 2, 0, false, kAuSuccess, 96000, 0},
        {96000, 2, 0, false, kAuSuccess, 96000, 0},
        {96001, 2, 0, false, kAuFail, 0, 0},
        {24001, 3, 0, false, kAuSuccess, 48000, 0},
        // Grid lines at 4,800 + k * 12,000.
        {0, 1, 0, false, kAuSuccess, 4800, 0},
        {4800, 1, 0, true, kAuSuccess, 16800, 0},
        {4801, 1, 0, false, kAuSuccess, 16800, 0},
        // Cues: any, filtered, none matching gives the exit cue.
        {1, 4, 0, false, kAuSuccess, 24000, kUserA},
        {1, 4, kUserB, false, kAuSuccess, 60000, kUserB},
        {1, 4, 99, false, kAuSuccess, 144000, kExit},
        {0, 4, 0, false, kAuSuccess, 0, kEntry},
        {0, 4, 0, true, kAuSuccess, 24000, kUserA},
        // User cues: strictly after, never entry or exit.
        {24000, 5, 0, false, kAuSuccess, 60000, kUserB},
        {60000, 5, 0, false, kAuFail, 0, 0},
        {0, 6, 0, false, kAuSuccess, 0, kEntry},
        {0, 6, 0, true, kAuFail, 0, 0},
        {5, 6, 0, false, kAuFail, 0, 0},
        {5, 7, 0, false, kAuSuccess, 144000, kExit},
        {5, 8, 0, false, kAuFail, 0, 0},
    };
    for (const SCase& c : cases)
    {
        // A fresh copy for each row, because the call overwrites the filter with the id it found.
        // Kinds that look for no cue leave the 0 passed in.
        u32 cue = c.cueIn;
        i32 position = 0;
        ASSERT_EQ(m_segment->FindSyncPoint(c.a, c.kind, &cue, c.exclusive, &position), c.result)
            << "a " << c.a << " kind " << c.kind;
        // Position and cue are compared on success only; the zeros in the failing rows are not
        // expectations.
        if (c.result == kAuSuccess)
        {
            EXPECT_EQ(position, c.position) << "a " << c.a << " kind " << c.kind;
            EXPECT_EQ(cue, c.cueOut) << "a " << c.a << " kind " << c.kind;
        }
    }
}

TEST_F(MusicSync, PastTheExitCueOrBeforeTheEntryEveryKindFails)
{
    // One sample outside either end. Even kind 0, which inside the segment returns the position it
    // was given, fails here.
    for (i32 a : {144001, -1})
        for (u32 kind = 0; kind <= 7; ++kind)
        {
            u32 cue = 0;
            i32 position = 0;
            EXPECT_EQ(m_segment->FindSyncPoint(a, kind, &cue, false, &position), kAuFail) << a << " " << kind;
        }
}

TEST_F(MusicSync, ABarOfNoLengthIsTheNextSample)
{
    auto* barless = Node<CAuMusicSegmentNode>(901);
    u32 cue = 0;
    i32 position = 0;
    // With a bar length of 0 there is no line to round up to, so 10 gives 11, and the exclusive
    // search goes one sample further to 12.
    ASSERT_EQ(barless->FindSyncPoint(10, 2, &cue, false, &position), kAuSuccess);
    EXPECT_EQ(position, 11);
    ASSERT_EQ(barless->FindSyncPoint(10, 2, &cue, true, &position), kAuSuccess);
    EXPECT_EQ(position, 12);
}

TEST_F(MusicSync, BoundariesInAWindowAreCutToTheActivePart)
{
    struct SCase
    {
        i32 a, n;
        u32 bars, beats, grids;
    };
    const SCase cases[] = {
        {0, 1024, 1, 1, 0},
        {95000, 1024, 1, 1, 0},
        {95999, 1, 0, 0, 0},
        {-500, 1024, 1, 1, 0},
        {-2000, 1000, 0, 0, 0},
        {4800, 1, 0, 0, 1},
        {0, 48001, 1, 3, 4},
        // The exit cue ends the window: no line at 144,000 itself.
        {143500, 1024, 0, 0, 0},
        {144000, 1024, 0, 0, 0},
    };
    for (const SCase& c : cases)
    {
        u32 bars = 0, beats = 0, grids = 0;
        m_segment->CountBoundaries(m_segment->GetMeter(), c.a, c.n, &bars, &beats, &grids);
        EXPECT_EQ(bars, c.bars) << c.a << "+" << c.n;
        EXPECT_EQ(beats, c.beats) << c.a << "+" << c.n;
        EXPECT_EQ(grids, c.grids) << c.a << "+" << c.n;
    }
}

TEST_F(MusicSync, TheNearestMarkerIsNeverTheExitAndTiesGoEarlier)
{
    EXPECT_EQ(m_segment->NearestMarker(30000), 24000);
    // 42,000 lies 18,000 samples from both user cues, so this is the tie. 200,000 below is nearest
    // to the exit cue, which is passed over for 60,000.
    EXPECT_EQ(m_segment->NearestMarker(42000), 24000);
    EXPECT_EQ(m_segment->NearestMarker(200000), 60000);
    EXPECT_EQ(m_segment->NearestMarker(-100), 0);
}

TEST_F(MusicSync, EntryPositions)
{
    u32 cue = 0;
    i32 position = 0;
    // Entry cue: position as passed, the entry's id.
    m_segment->ChooseEntryPosition(0, 0, 0, &cue, &position);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(cue, kEntry);
    // Random user cue: one of the two user cues, never entry or exit.
    std::set<i32> seen;
    // With two cues equally likely, 64 draws practically never miss one of them, so the comparison
    // of the whole set below is stable.
    for (u32 i = 0; i < 64; ++i)
    {
        position = 0;
        m_segment->ChooseEntryPosition(3, 0, 0, &cue, &position);
        seen.insert(position);
        EXPECT_TRUE(cue == kUserA || cue == kUserB);
    }
    EXPECT_EQ(seen, (std::set<i32>{24000, 60000}));
    // Match source cue: the source's cue filters the markers.
    position = 0;
    // Both filters are given: with the 0x10 bit set the source's kUserB wins over kUserA.
    m_segment->ChooseEntryPosition(3 | 0x10, kUserA, kUserB, &cue, &position);
    EXPECT_EQ(position, 60000);
    EXPECT_EQ(cue, kUserB);
    // A segment with only entry and exit: a random user cue is the entry.
    auto* plain = Node<CAuMusicSegmentNode>(902);
    position = 0;
    // cue still holds kUserB from the call above, so kEntry can only have been written by this
    // call.
    plain->ChooseEntryPosition(3, 0, 0, &cue, &position);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(cue, kEntry);
    u32 found = 0;
    i32 at = 0;
    // The fall-back to the entry belongs to ChooseEntryPosition; a plain search for a user cue in
    // the same segment fails.
    EXPECT_EQ(plain->FindSyncPoint(0, 5, &found, false, &at), kAuFail);
    found = 0;
    ASSERT_EQ(plain->FindSyncPoint(1, 4, &found, false, &at), kAuSuccess);
    EXPECT_EQ(found, kExit);
}
} // namespace
} // namespace NZyrEngine
