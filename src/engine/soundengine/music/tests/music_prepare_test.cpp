// Preparing music nodes: a track prepares the media of its in-memory sources; a container prepares the segments its
// stingers and transition rules play besides its children, all or nothing.

#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "music_fixture.h"

namespace NZyrEngine
{
namespace
{
using namespace MusicTest;

class MusicPrepare : public MusicFixture
{
protected:
    // Prepared media are copied into a pool of their own.
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings&) override
    {
        settings.mediaPoolId = AU::MemoryMgr::CreatePool(nullptr, 1 << 16, 64, kAuPoolMemoryFromAlloc, 0);
    }
    // A track whose one clip plays media id (size bytes in memory).
    static std::vector<u8> MediaTrack(u32 id, u32 media)
    {
        BW::SMusicTrack track;
        track.id = id;
        track.sources = {{0x00010001, 0, media, 64, 0}};
        track.clips = {{0, media, 0, 0, 0, 100}};
        return BW::MusicTrackPayload(track);
    }
    static bool Prepared(u32 media) { return g_auBankManager->Media().HasPreparedCopy(media); }
    // A playlist over segment 401 with a stinger playing segment 411 and a rule through segment 421.
    std::vector<BW::SItem> Playlist(u32 id)
    {
        BW::SMusicNode node;
        node.id = id;
        node.children = {401};
        node.stingers = {{0x77, 411, 2, 0, 0, 0}};
        BW::SMusicRule rule;
        rule.hasSegment = true;
        rule.segmentId = 421;
        return {{BW::kItemMusicPlaylist, BW::MusicPlaylistPayload(node, {rule}, {{0, 1, 1, 0, 1}, {401, 2, 0, 0, 1}})}};
    }
};

TEST_F(MusicPrepare, ATrackPreparesItsMediaAndAFailureLeavesNothingPrepared)
{
    // The media in a bank of its own: once it is unloaded, a copy stays exactly while a preparation holds it.
    ASSERT_EQ(LoadItems({}, {{0x7001, std::vector<u8>(64, 1)}}), kAuSuccess);
    const u32 mediaBank = m_bankId;
    const void* mediaMemory = m_banks.back()->Data();
    BW::SMusicTrack both;
    both.id = 431;
    both.sources = {{0x00010001, 0, 0x7001, 64, 0}, {0x00010001, 0, 0x7009, 64, 0}};
    both.clips = {{0, 0x7001, 0, 0, 0, 100}};
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, MediaTrack(430, 0x7001)},
                         {BW::kItemMusicTrack, BW::MusicTrackPayload(both)}}),
              kAuSuccess);
    // Media 0x7009 is in no bank: the track's first source is unprepared again.
    EXPECT_EQ(Node<CAuMusicTrackNode>(431)->PrepareData(), kAuFail);
    CAuMusicTrackNode* track = Node<CAuMusicTrackNode>(430);
    ASSERT_EQ(track->PrepareData(), kAuSuccess);
    EXPECT_TRUE(Prepared(0x7001));
    ASSERT_EQ(track->PrepareData(), kAuSuccess);
    track->UnprepareData();
    ASSERT_EQ(Unload(mediaBank, mediaMemory), kAuSuccess);
    EXPECT_TRUE(Prepared(0x7001)) << "prepared twice, unprepared once";
    track->UnprepareData();
    EXPECT_FALSE(Prepared(0x7001)) << "nothing holds the copy any more";
    track->UnprepareData(); // one more does nothing
}

TEST_F(MusicPrepare, AContainerPreparesItsStingerAndTransitionSegmentsOrNone)
{
    // Media of the stinger's segment and of the child are loaded; the transition segment's (0x7003) is not yet.
    ASSERT_EQ(LoadItems({}, {{0x7001, std::vector<u8>(64, 1)}, {0x7002, std::vector<u8>(64, 2)}}), kAuSuccess);
    const u32 mediaBank = m_bankId;
    const void* mediaMemory = m_banks.back()->Data();
    std::vector<BW::SItem> items = {{BW::kItemMusicTrack, MediaTrack(402, 0x7001)},
                                    {BW::kItemMusicTrack, MediaTrack(412, 0x7002)},
                                    {BW::kItemMusicTrack, MediaTrack(422, 0x7003)},
                                    {BW::kItemMusicSegment, Segment(401, 500, {{1, 0, ""}, {2, 500, ""}}, {402})},
                                    {BW::kItemMusicSegment, Segment(411, 500, {{1, 0, ""}, {2, 500, ""}}, {412})},
                                    {BW::kItemMusicSegment, Segment(421, 500, {{1, 0, ""}, {2, 500, ""}}, {422})}};
    for (const BW::SItem& item : Playlist(400))
        items.push_back(item);
    ASSERT_EQ(LoadItems(items), kAuSuccess);
    CAuMusicPlaylistNode* playlist = Node<CAuMusicPlaylistNode>(400);
    EXPECT_EQ(playlist->PrepareData(), kAuFail);

    // With the transition segment's media loaded too, everything is prepared.
    ASSERT_EQ(LoadItems({}, {{0x7003, std::vector<u8>(64, 3)}}), kAuSuccess);
    const u32 lateBank = m_bankId;
    const void* lateMemory = m_banks.back()->Data();
    ASSERT_EQ(playlist->PrepareData(), kAuSuccess);
    ASSERT_EQ(Unload(mediaBank, mediaMemory), kAuSuccess);
    ASSERT_EQ(Unload(lateBank, lateMemory), kAuSuccess);
    EXPECT_TRUE(Prepared(0x7001));
    EXPECT_TRUE(Prepared(0x7002));
    EXPECT_TRUE(Prepared(0x7003));
    // One unprepare gives everything back, the failed attempt having kept nothing.
    playlist->UnprepareData();
    EXPECT_FALSE(Prepared(0x7001));
    EXPECT_FALSE(Prepared(0x7002));
    EXPECT_FALSE(Prepared(0x7003));
}
// Game-sync preparation: a one-argument switch container prepares the children of prepared values only.
class MusicSyncPrepare : public MusicPrepare
{
protected:
    void Configure(AuEngineInitSettings& settings, AuEnginePlatformSettings& platform) override
    {
        MusicPrepare::Configure(settings, platform);
        settings.gameSyncPreparation = 1;
    }
};

TEST_F(MusicSyncPrepare, ASwitchContainerPreparesTheChildrenOfPreparedValuesAndFollowsThem)
{
    constexpr u32 kGroup = 0x5F01;
    constexpr u32 kA = 0x5F02;
    constexpr u32 kB = 0x5F03;
    ASSERT_EQ(g_auStateManager->AddStateGroup(kGroup), kAuSuccess);
    BW::SMusicNode container;
    container.id = 500;
    container.children = {501, 503, 505};
    BW::SMusicSwitch switching;
    switching.groups = {kGroup};
    switching.groupTypes = {1};
    // Segment 505 plays for no value in particular (the wildcard), 501 for A, 503 for B.
    switching.tree = BW::TreeBytes({BW::Inner(0, 1, 3), BW::Leaf(0, 505), BW::Leaf(kA, 501), BW::Leaf(kB, 503)});
    ASSERT_EQ(LoadItems({{BW::kItemMusicTrack, MediaTrack(502, 0x7101)},
                         {BW::kItemMusicTrack, MediaTrack(504, 0x7102)},
                         {BW::kItemMusicTrack, MediaTrack(506, 0x7103)},
                         {BW::kItemMusicSegment, Segment(501, 500, {{1, 0, ""}, {2, 500, ""}}, {502})},
                         {BW::kItemMusicSegment, Segment(503, 500, {{1, 0, ""}, {2, 500, ""}}, {504})},
                         {BW::kItemMusicSegment, Segment(505, 500, {{1, 0, ""}, {2, 500, ""}}, {506})},
                         {BW::kItemMusicSwitch, BW::MusicSwitchPayload(container, {BW::SMusicRule{}}, switching)}},
                        {{0x7101, std::vector<u8>(64, 1)},
                         {0x7102, std::vector<u8>(64, 2)},
                         {0x7103, std::vector<u8>(64, 3)}}),
              kAuSuccess);
    auto prepared = [this] {
        std::vector<u32> counts;
        for (u32 track : {502u, 504u, 506u})
            counts.push_back(Node<CAuMusicTrackNode>(track)->PreparedCount());
        return counts;
    };
    CAuMusicSwitchNode* node = Node<CAuMusicSwitchNode>(500);
    ASSERT_EQ(g_auStateManager->PrepareValue(1, kGroup, kA, true), kAuSuccess);
    ASSERT_EQ(node->PrepareData(), kAuSuccess);
    EXPECT_EQ(prepared(), (std::vector<u32>{1, 0, 1}));
    ASSERT_EQ(g_auStateManager->PrepareValue(1, kGroup, kB, true), kAuSuccess);
    EXPECT_EQ(prepared(), (std::vector<u32>{1, 1, 1}));
    ASSERT_EQ(g_auStateManager->PrepareValue(1, kGroup, kA, false), kAuSuccess);
    EXPECT_EQ(prepared(), (std::vector<u32>{0, 1, 1}));
    // A second prepare is counted; the last unprepare gives everything back and stops following the values.
    ASSERT_EQ(node->PrepareData(), kAuSuccess);
    node->UnprepareData();
    EXPECT_EQ(prepared(), (std::vector<u32>{0, 1, 1}));
    node->UnprepareData();
    EXPECT_EQ(prepared(), (std::vector<u32>{0, 0, 0}));
    ASSERT_EQ(g_auStateManager->PrepareValue(1, kGroup, kA, true), kAuSuccess);
    EXPECT_EQ(prepared(), (std::vector<u32>{0, 0, 0}));
}
} // namespace
} // namespace NZyrEngine
