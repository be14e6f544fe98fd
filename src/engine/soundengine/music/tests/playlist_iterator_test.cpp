// Playlist iteration: loops, sequence and random groups, avoid-repeat and shuffle.

#include "engine/soundengine/music/playlist_iterator.h"
#include "music_fixture.h"

#include <cstdlib>
#include <map>
#include <set>

namespace NZyrEngine
{
namespace
{
using namespace MusicTest;

// Builds small playlists, walks them with the iterator and compares the order of the leaves.
// Playlist loads a root group over numbered leaves, and Walk starts an iterator on it and collects
// leaf indices until the playlist ends or a limit is reached. Tests of nested groups, leaf loops
// and seeks into a group load their own item lists, and the seek tests drive the iterator by hand.
// Where the order is random, the tests check what must hold for every order, or counts within wide
// bounds.
class PlaylistIterator : public MusicFixture
{
protected:
    // A playlist of a root group over leaves of segments 1001.. (loop count of the root as given).
    CAuMusicPlaylistNode* Playlist(u32 id, u32 mode, u32 children, u16 loops, u16 avoidRepeat, u8 shuffle,
                                   const std::vector<u32>& weights = {})
    {
        BW::SMusicNode node;
        node.id = id;
        // Items form one flat list in which a group has segment id 0 and is followed by its
        // children. The root is item 1 and the leaves are items 10, 11 and so on; the seek tests
        // rely on these ids.
        std::vector<BW::SPlaylistItem> items = {{0, 1, children, mode, loops, 0, 0, 50000, avoidRepeat, shuffle}};
        for (u32 i = 0; i < children; ++i)
            items.push_back({1001 + i, 10 + i, 0, 0, 1, 0, 0, i < weights.size() ? weights[i] : 50000});
        // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(LoadItems({{BW::kItemMusicPlaylist, BW::MusicPlaylistPayload(node, {}, items)}}), kAuSuccess);
        return Node<CAuMusicPlaylistNode>(id);
    }
    // The leaf indices the iterator walks, at most max of them.
    static std::vector<u32> Walk(CAuMusicPlaylistNode* node, u32 max)
    {
        CAuMusicPlaylistIterator iterator;
        std::vector<u32> order;
        // A failed start gives an empty list, which the callers' comparisons then report.
        if (iterator.Start(node, 0) != kAuSuccess)
            return order;
        // The limit is what ends a playlist that loops forever. Segment id 0 also ends the walk,
        // before the unsigned subtraction of 1001 could wrap.
        while (iterator.HasNext() && iterator.SegmentId() != 0 && order.size() < max)
        {
            // Read before advancing: Start already stands on the first leaf.
            order.push_back(iterator.SegmentId() - 1001);
            iterator.Advance();
        }
        return order;
    }
};

TEST_F(PlaylistIterator, ASequenceOfThreeLoopedTwicePlaysEachInTurnAndEnds)
{
    // The limit of 20 is well above the six leaves expected, so it is the iterator that ends the
    // walk.
    CAuMusicPlaylistNode* node = Playlist(1100, AuMusicPlaylist_SequenceContinuous, 3, 2, 0, 0);
    EXPECT_EQ(Walk(node, 20), (std::vector<u32>{0, 1, 2, 0, 1, 2}));
}

TEST_F(PlaylistIterator, AnInfiniteSequenceGoesOnAndALeafLoopRepeatsIt)
{
    // A loop count of 0 means without end; the limit cuts the walk off in its third pass.
    CAuMusicPlaylistNode* node = Playlist(1101, AuMusicPlaylist_SequenceContinuous, 2, 0, 0, 0);
    EXPECT_EQ(Walk(node, 5), (std::vector<u32>{0, 1, 0, 1, 0}));
    BW::SMusicNode looped;
    looped.id = 1102;
    ASSERT_EQ(LoadItems({{BW::kItemMusicPlaylist,
                          BW::MusicPlaylistPayload(looped, {}, {{0, 1, 2, 0, 1}, {1001, 2, 0, 0, 3}, {1002, 3, 0, 0, 1}})}}),
              kAuSuccess);
    // The leaf's own loop count of 3 is used up before the sequence moves on, and the root's
    // single pass then ends the list.
    EXPECT_EQ(Walk(Node<CAuMusicPlaylistNode>(1102), 10), (std::vector<u32>{0, 0, 0, 1}));
}

TEST_F(PlaylistIterator, RandomWithAvoidRepeatOneOverTwoChildrenAlternates)
{
    std::srand(7);
    // Avoiding the last pick leaves one candidate out of two, so the order must alternate whatever
    // the seed.
    CAuMusicPlaylistNode* node = Playlist(1110, AuMusicPlaylist_RandomContinuous, 2, 0, 1, 0);
    const std::vector<u32> order = Walk(node, 40);
    // Checked first, because the loop below would pass on an empty or one-leaf walk without
    // comparing anything.
    ASSERT_EQ(order.size(), 40u);
    for (size_t i = 1; i < order.size(); ++i)
        ASSERT_NE(order[i], order[i - 1]) << i;
}

TEST_F(PlaylistIterator, ShufflePlaysEachOncePerCycleAndNeverRepeatsAcrossTheSeam)
{
    for (u32 seed : {1u, 2u, 3u, 99u})
    {
        std::srand(seed);
        CAuMusicPlaylistNode* node = Playlist(1120 + seed, AuMusicPlaylist_RandomContinuous, 4, 0, 0, 1);
        const std::vector<u32> order = Walk(node, 40);
        ASSERT_EQ(order.size(), 40u);
        for (size_t cycle = 0; cycle < 10; ++cycle)
        {
            // Four leaves per cycle make 40 picks ten cycles; a set of four values out of four
            // picks means none came twice.
            const std::set<u32> seen(order.begin() + cycle * 4, order.begin() + cycle * 4 + 4);
            EXPECT_EQ(seen.size(), 4u) << "seed " << seed << " cycle " << cycle;
            if (cycle > 0)
            {
                // Avoid-repeat is 0 in this playlist, so the rule across the seam comes from the
                // shuffle itself.
                EXPECT_NE(order[cycle * 4], order[cycle * 4 - 1]) << "seed " << seed << " cycle " << cycle;
            }
        }
    }
}

TEST_F(PlaylistIterator, WeightsDecideHowOftenAndZeroWeightsPickUniformly)
{
    std::srand(11);
    CAuMusicPlaylistNode* weighted =
        Playlist(1130, AuMusicPlaylist_RandomContinuous, 2, 0, 0, 0, {90000, 10000});
    std::map<u32, u32> counts;
    for (u32 pick : Walk(weighted, 2000))
        ++counts[pick];
    // Weights of 90,000 to 10,000 give the first leaf about 1,800 of 2,000 picks. The standard
    // deviation is near 13, so a margin of 150 on either side leaves room for any ordinary run of
    // the generator.
    EXPECT_GT(counts[0], 1650u);
    EXPECT_LT(counts[0], 1950u);
    // Children of weight 0: every child still comes up.
    CAuMusicPlaylistNode* zero = Playlist(1131, AuMusicPlaylist_RandomContinuous, 3, 0, 0, 0, {0, 0, 0});
    // The weights add up to 0 here, so a draw in proportion to them has nothing to choose from,
    // yet the walk must neither stop early nor stay on one leaf.
    const std::vector<u32> order = Walk(zero, 300);
    ASSERT_EQ(order.size(), 300u);
    EXPECT_EQ(std::set<u32>(order.begin(), order.end()).size(), 3u);
}

TEST_F(PlaylistIterator, LoopCountsAreDrawnInsideTheirBounds)
{
    struct SCase
    {
        u16 loops;
        i16 min, max;
        u16 lo, hi;
    };
    // A maximum below the minimum bound leaves the lower bound (no draw modulo a range of 0 or less).
    const SCase cases[] = {{0, -1, 1, 0, 0}, {3, 0, 0, 3, 3}, {3, -1, 1, 2, 4}, {3, -5, 0, 1, 3}, {3, 0, -5, 3, 3},
                           {2, -5, -4, 1, 1}};
    // The bounds are offsets to the loop count: 3 with -1 and 1 gives 2 to 4. A finite count never
    // drops below 1, as 3 with -5 shows, since 0 would mean endless; a count that is 0 already
    // stays 0 whatever its offsets.
    for (const SCase& c : cases)
    {
        AuMusicPlaylistItem item{};
        item.loopCount = c.loops;
        item.loopMin = c.min;
        item.loopMax = c.max;
        std::set<u16> seen;
        // No range holds more than three values, so 200 draws reach both ends in practice. The set
        // is sorted, which makes its first and last elements the lowest and highest draw.
        for (u32 i = 0; i < 200; ++i)
            seen.insert(CAuMusicPlaylistIterator::PickLoopCount(item));
        EXPECT_EQ(*seen.begin(), c.lo) << c.loops << " " << c.min << " " << c.max;
        EXPECT_EQ(*seen.rbegin(), c.hi) << c.loops << " " << c.min << " " << c.max;
    }
}

TEST_F(PlaylistIterator, NestedGroupsAndEmptyGroups)
{
    BW::SMusicNode node;
    node.id = 1140;
    // Root sequence (loop 1): an empty group, a group of two leaves looped twice, a leaf.
    const std::vector<BW::SPlaylistItem> items = {
        {0, 1, 3, 0, 1}, {0, 2, 0, 0, 1}, {0, 3, 2, 0, 2}, {1001, 4, 0, 0, 1}, {1002, 5, 0, 0, 1}, {1003, 6, 0, 0, 1}};
    ASSERT_EQ(LoadItems({{BW::kItemMusicPlaylist, BW::MusicPlaylistPayload(node, {}, items)}}), kAuSuccess);
    // Children follow their group directly, so 1001 and 1002 belong to group 3 and 1003 to the
    // root. The empty group is passed over without showing segment id 0, which would have ended
    // the walk at once.
    EXPECT_EQ(Walk(Node<CAuMusicPlaylistNode>(1140), 20), (std::vector<u32>{0, 1, 0, 1, 2}));
}
TEST_F(PlaylistIterator, AGroupOfAnUnknownKindPlaysAsASequence)
{
    // Found by the fuzzer: a kind past the four known ones was given a random state and read as a sequence.
    CAuMusicPlaylistNode* node = Playlist(1150, 7, 3, 1, 0, 0);
    EXPECT_EQ(Walk(node, 10), (std::vector<u32>{0, 1, 2}));
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// The unnamed namespace reopened above is the same one within this translation unit, so the
// fixture is still visible.
TEST_F(PlaylistIterator, ASeekToAnItemGoesOnFromItAsIfItsGroupHadPickedIt)
{
    // Sequence of three, looped twice: from item 11 (the second leaf) on.
    CAuMusicPlaylistNode* sequence = Playlist(1120, AuMusicPlaylist_SequenceContinuous, 3, 2, 0, 0);
    CAuMusicPlaylistIterator iterator;
    ASSERT_EQ(iterator.Start(sequence, 0), kAuSuccess);
    ASSERT_EQ(iterator.SeekToItem(11), kAuSuccess);
    std::vector<u32> order;
    while (iterator.HasNext() && iterator.SegmentId() != 0 && order.size() < 10)
    {
        order.push_back(iterator.SegmentId() - 1001);
        iterator.Advance();
    }
    // The seek lands in the first of the two passes: 1 and 2 finish it, then the second pass runs
    // in full.
    EXPECT_EQ(order, (std::vector<u32>{1, 2, 0, 1, 2}));
    // An id that is not in the playlist: nothing plays.
    EXPECT_EQ(iterator.SeekToItem(99), kAuFail);
    EXPECT_FALSE(iterator.HasNext());
    iterator.End();

    // Shuffle over four: the item sought opens a new cycle, which then plays each other child once.
    CAuMusicPlaylistNode* shuffle = Playlist(1121, AuMusicPlaylist_RandomContinuous, 4, 0, 0, 1);
    // Repeated because the rest of each cycle is drawn at random. The root loops without end, so
    // the four picks need no HasNext check.
    for (u32 run = 0; run < 20; ++run)
    {
        CAuMusicPlaylistIterator random;
        ASSERT_EQ(random.Start(shuffle, 0), kAuSuccess);
        ASSERT_EQ(random.SeekToItem(12), kAuSuccess);
        std::set<u32> cycle;
        for (u32 i = 0; i < 4; ++i)
        {
            cycle.insert(random.SegmentId() - 1001);
            random.Advance();
        }
        EXPECT_EQ(cycle.size(), 4u) << run;
    }
}

TEST_F(PlaylistIterator, ASeekToAGroupWalksIntoIt)
{
    // Root sequence {leaf 1001, group (id 3) of leaves 1002 and 1003}.
    BW::SMusicNode node;
    node.id = 1122;
    ASSERT_EQ(LoadItems({{BW::kItemMusicPlaylist,
                          BW::MusicPlaylistPayload(node, {},
                                                   {{0, 1, 2, 0, 1},
                                                    {1001, 2, 0, 0, 1},
                                                    {0, 3, 2, 0, 1},
                                                    {1002, 4, 0, 0, 1},
                                                    {1003, 5, 0, 0, 1}})}}),
              kAuSuccess);
    CAuMusicPlaylistIterator iterator;
    ASSERT_EQ(iterator.Start(Node<CAuMusicPlaylistNode>(1122), 0), kAuSuccess);
    EXPECT_EQ(iterator.SegmentId(), 1001u);
    ASSERT_EQ(iterator.SeekToItem(3), kAuSuccess);
    EXPECT_EQ(iterator.SegmentId(), 1002u);
    // ItemId names the leaf reached, not the group 3 that was asked for.
    EXPECT_EQ(iterator.ItemId(), 4u);
    iterator.Advance();
    // The walk goes on inside the group, so the seek has entered it and not merely jumped to its
    // first leaf.
    EXPECT_EQ(iterator.SegmentId(), 1003u);
}
} // namespace
} // namespace NZyrEngine
