// Player filters, trophy checks and the revive record.
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
class CPlayerFiltersTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        // Two trophies: one with a required value of 10, and one whose empty object leaves the
        // requirement out.
        WriteJson(m_json, "trophy_config.json", R"({"ten_wins": {"required": 10.0}, "any": {}})");
        MakeServer();
        u64 id = 0;
        AddPeer("human", 0, &id);
        // Slot 0: a connected human in play; slot 1: a bot out of play; slot 2: a human whose peer is gone.
        human = server->AddPlayer(0, 0, id, false);
        server->AddPlayer(1, 0, ~0ull, true)->flags |= SQorPlayerRecord::kOutOfPlay;
        server->AddPlayer(2, 1, 4242, false);
        CCubeMaker cubes;
        // Only slot 0 gets an entity with a body; the revive test relies on slot 1 having none.
        SQorEntity* entity = AddBodyEntity(server, cubes.Make(server->GetZone(), {0, 0, 0}, true));
        human->entityId = entity->id;
    }
    SQorPlayerRecord* human = nullptr;
};
} // namespace

TEST_F(CPlayerFiltersTest, FilterBitsAllHaveToHold)
{
    // One filter and the expected answer for slots 0 to 3. Slot 3 has no player in this test, so
    // no filter matches it, not even 0.
    struct SCase
    {
        u32 filter;
        bool slots[4];
    };
    // Set bits are joined with "and": 0x08 matches slots 1 and 2 and 0x40 matches slots 0 and 1,
    // so 0x48 leaves slot 1 alone. 0x08 and 0x10 share no slot, so 0x18 matches nobody.
    const SCase cases[] = {
        {0x00, {true, true, true, false}},   {0x01, {false, true, false, false}},  {0x20, {true, false, true, false}},
        {0x08, {false, true, true, false}},  {0x10, {true, false, false, false}},  {0x18, {false, false, false, false}},
        {0x40, {true, true, false, false}},  {0x80, {false, false, true, false}},  {0x44, {true, false, false, false}},
        {0x48, {false, true, false, false}}, {0x02, {false, false, false, false}},
    };
    for (const SCase& c : cases)
        for (u32 slot = 0; slot < 4; ++slot)
            EXPECT_EQ(server->PlayerMatchesFilter(slot, c.filter), c.slots[slot])
                << std::hex << c.filter << " " << slot;
    // A slot index past the table is refused even by the empty filter.
    EXPECT_FALSE(server->PlayerMatchesFilter(8, 0));
    // Another provider on the lobby entrant swaps the answers of bits 0x02 and 0x04 for slot 0:
    // the filter reads the lobby's id, not the player record.
    lobby.entrants[0].id.provider = 5;
    EXPECT_TRUE(server->PlayerMatchesFilter(0, 0x02));
    EXPECT_FALSE(server->PlayerMatchesFilter(0, 0x04));
}

// The hosting program's own player (its peer is this program) is connected while this program is in the match
// group, so the host's player spawns and plays like any other.
TEST_F(CPlayerFiltersTest, TheHostsOwnPlayerIsConnectedWhileTheHostIsInTheMatchGroup)
{
    server->AddPlayer(3, 2, kPeerIdSelf, false);
    EXPECT_TRUE(server->PlayerMatchesFilter(3, 0x40));
    EXPECT_FALSE(server->PlayerMatchesFilter(3, 0x80));
    // Clearing only the match group bit is enough to turn the host's player from connected (0x40)
    // to not connected (0x80); the record itself is unchanged.
    broadcaster->GetPeerGroups(kPeerIdSelf) &= ~kQorPeerGroupMatch;
    EXPECT_FALSE(server->PlayerMatchesFilter(3, 0x40));
    EXPECT_TRUE(server->PlayerMatchesFilter(3, 0x80));
    broadcaster->GetPeerGroups(kPeerIdSelf) |= kQorPeerGroupMatch;
    server->GetPlayer(3)->connection.dropped = true;
    EXPECT_FALSE(server->PlayerMatchesFilter(3, 0x40)) << "a dropped connection stays dropped";
}

TEST_F(CPlayerFiltersTest, TrophiesAreAwardedAtTheirRequiredValue)
{
    EXPECT_FALSE(server->CheckTrophyValue(0, ZYR_SYM("ten_wins"), 9.5f));
    EXPECT_TRUE(server->CheckTrophyValue(0, ZYR_SYM("ten_wins"), 10.0f));
    EXPECT_TRUE(server->CheckTrophyValue(0, ZYR_SYM("any"), 0.0f)) << "no requirement: any value of 0 or more";
    EXPECT_FALSE(server->CheckTrophyValue(0, ZYR_SYM("any"), -1.0f));
    EXPECT_FALSE(server->CheckTrophyValue(0, ZYR_SYM("any"), std::numeric_limits<f32>::quiet_NaN()));
    EXPECT_FALSE(server->CheckTrophyValue(5, ZYR_SYM("any"), 1.0f)) << "empty slot";
    // One award for each of the two checks that returned true; the refused ones must not reach the
    // hook.
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::AwardTrophy), 2u);

    // 6 in the match and 4 in the profile reach the required 10 only as a sum. The last argument
    // true leaves the sum out, so the same trophy is refused.
    server->slotStats[0].Find(ZYR_SYM("Kills"))->MergeInt(6);
    server->slotProfiles[0].Find(ZYR_SYM("Kills"))->MergeInt(4);
    EXPECT_FALSE(server->CheckTrophyStat(0, ZYR_SYM("ten_wins"), ZYR_SYM("Kills"), true));
    EXPECT_TRUE(server->CheckTrophyStat(0, ZYR_SYM("ten_wins"), ZYR_SYM("Kills"), false));
}

TEST_F(CPlayerFiltersTest, ReviveRecordCarriesSlotTeleportCounterAndPosition)
{
    SQorEntity* entity = server->GetPlayerEntity(0);
    entity->flags |= 5ull << SQorEntity::kTeleportShift;
    u8 record[16];
    server->PackRevivePlayer(record, 0, {1.23456f, -0.00004f, 3e6f});
    const std::vector<u8> bytes(record, record + 16);
    // The slot takes bits 0 to 2, the teleport counter starts at bit 3 and bit 6 says that the
    // player has an entity: 0 + 40 + 64 = 104.
    EXPECT_EQ(ReadAt<u32>(bytes, 0), 0u | (5u << 3) | (1u << 6));
    // Positions are stored as rounded integers in steps of 1/10000: 1.23456 becomes 12345.6 and
    // then 12346, while -0.00004 becomes -0.4 and then 0.
    EXPECT_EQ(ReadAt<i32>(bytes, 4), 12346);
    EXPECT_EQ(ReadAt<i32>(bytes, 8), 0);
    EXPECT_EQ(ReadAt<i32>(bytes, 12), static_cast<i32>(0x80000000u)) << "out of the i32 range";
    server->PackRevivePlayer(record, 1, {0, 0, 0});
    EXPECT_EQ(record[0], 1u) << "without a player entity bit 6 is clear";
}
