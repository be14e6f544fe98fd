// Spawning the round's players on the ring and reviving them on it.
#include "game/qorvale/server/tests/server_test_support.h"
#include "numerics/random.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// A human in slot 0 (alliance 0) and bots in slots 3 and 5 (alliances 1 and 0); the ring is the default one
// (radius 10 at height 20).
class CSpawningTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        // The generator goes in before MakeServer, so the server is built and later torn down with
        // it installed; TearDown takes it out last because it points to a member of this fixture.
        ASSERT_TRUE(SetThreadRandom(&m_random));
        MakeServer();
        u64 id = 0;
        peer = AddPeer("a", 0, &id);
        server->AddPlayer(0, 0, id, false);
        server->AddPlayer(3, 1, ~0ull, true);
        server->AddPlayer(5, 0, ~0ull, true);
        for (u32 slot : {3u, 5u})
            server->match.lobbySlots[slot].words[0] = 3;
        for (u32 slot : {0u, 3u, 5u})
            std::strcpy(server->match.loadouts[slot].text, R"({"form": 1})");
        // The class number sits above the lowest bit of the word; after spawning, slot 3's "Class"
        // stat must read 4.
        server->match.loadouts[3].packed = 4u << 1;
    }
    void TearDown() override
    {
        CServerTest::TearDown();
        SetThreadRandom(nullptr);
    }
    // Slot 3's player as a cube at (0, -5, 0), in play, with a kill height of -2, a kill time of 0.5 s and a kill
    // radius of 30; its body.
    CPhBody* CubeBelowTheKillHeight()
    {
        // The cube lies 3 below the kill height but only 5 from the origin, well inside the radius
        // of 30, so only the fall rule can take the player out.
        SQorEntity* entity = AddBodyEntity(server, m_cubes.Make(server->GetZone(), {0, -5, 0}));
        server->GetPlayer(3)->entityId = entity->id;
        server->matchState = kMatchStatePlaying;
        server->killVolume[1] = -2.0f;
        server->killVolume[2] = 0.5f;
        server->killVolume[3] = 30.0f;
        return PhGetBody(entity->GetRootBodyHandle());
    }
    CTestPeer* peer = nullptr;
    CRandom m_random{1234};
    CCubeMaker m_cubes;
};

// Brings an angle into (-pi, pi] by whole turns. The difference of two wrapped angles can be a
// turn off: going from 3.0 to -2.7 gives -5.7, which becomes 0.583, the real step of about 33
// degrees.
f32 Wrap(f32 angle)
{
    while (angle <= -kPi)
        angle += 2.0f * kPi;
    while (angle > kPi)
        angle -= 2.0f * kPi;
    return angle;
}
} // namespace

TEST_F(CSpawningTest, PlayersStandEvenlyOnTheRingFromMinusPiAndAreAnnounced)
{
    // Slot 5's loadout fills its whole block: its entity is made but not announced.
    std::memset(server->match.loadouts[5].text, 'x', sizeof(server->match.loadouts[5].text));
    server->SpawnPlayers(3);
    PumpFor(5);
    const u32 slots[3] = {0, 3, 5};
    for (u32 j = 0; j < 3; ++j)
    {
        const SQorPlayerRecord* record = server->GetPlayer(slots[j]);
        const SQorEntity* entity = server->FindEntity(record->entityId);
        ASSERT_NE(entity, nullptr) << slots[j];
        // The players are spread by their order among the present slots, not by slot number: slot
        // 0 stands at (-10, 20, 0), slot 3 at -60 degrees near (5, 20, -8.66) and slot 5 at 60
        // degrees near (5, 20, 8.66).
        const f32 angle = -kPi + static_cast<f32>(j) * 2.0f * kPi / 3.0f;
        EXPECT_NEAR(entity->spawnPosition.x, std::cos(angle) * 10.0f, 1e-4f) << slots[j];
        EXPECT_NEAR(entity->spawnPosition.y, 20.0f, 1e-4f);
        EXPECT_NEAR(entity->spawnPosition.z, std::sin(angle) * 10.0f, 1e-4f) << slots[j];
        EXPECT_EQ(entity->ownerSlot, static_cast<i32>(slots[j]));
        EXPECT_STREQ(entity->category, "actor|player");
        EXPECT_NE(record->flags & SQorPlayerRecord::kHasEntity, 0u);
        EXPECT_EQ(record->flags & SQorPlayerRecord::kOutOfPlay, 0u);
        // A server without the local user gives the form its deformation components.
        EXPECT_NE(entity->GetCollapseBounds(), nullptr);
        EXPECT_NE(entity->GetStretchAnim(), nullptr);
        EXPECT_NE(entity->GetBlockAnim(), nullptr);
        EXPECT_NE(entity->GetSecondSquishAnim(), nullptr);
        EXPECT_NE(entity->GetBendAnim(), nullptr);
        EXPECT_NE(entity->GetRandomShape(), nullptr);
    }
    EXPECT_EQ(server->GetStatInt(3, ZYR_SYM("Class")), 4);

    const auto created = peer->Of("SQorCreatePlayer");
    // Slot 5's text has no terminating zero left in its block, so only slots 0 and 3 are
    // announced, and in that order: created[0] is slot 0 and created[1] is slot 3.
    ASSERT_EQ(created.size(), 2u) << "slot 5's loadout is too long to announce";
    const char* loadout = R"({"form": 1})";
    // A fixed part of 65 bytes, then the loadout text with its terminator: 65 + 11 + 1 = 77 here.
    EXPECT_EQ(created[0].bytes.size(), 65u + std::strlen(loadout) + 1);
    EXPECT_EQ(ReadAt<u64>(created[0].bytes, 0), server->GetPlayer(0)->entityId);
    EXPECT_EQ(ReadAt<i32>(created[0].bytes, 60), -1);
    // The last byte of the fixed part packs the slot in the low bits and the alliance from bit 4
    // up, so 3 and 1 give 19.
    EXPECT_EQ(created[1].bytes[64], 3u | (1u << 4)) << "slot 3, team 1";
    EXPECT_STREQ(reinterpret_cast<const char*>(created[0].bytes.data() + 65), loadout);
    // A missing SQorPlayersPrepared fails here as well, since its index would be -1.
    EXPECT_GT(peer->FirstIndexOf("SQorPlayersPrepared"), peer->FirstIndexOf("SQorCreatePlayer"));
}

TEST_F(CSpawningTest, RevivesMoveOnByThirtyToSixtyDegreesAndAreAnnounced)
{
    CCubeMaker cubes;
    SQorPlayerRecord* record = server->GetPlayer(3);
    // Without an entity nothing happens.
    server->RevivePlayer(record, 3);
    // The pumping gives a wrongly sent message time to arrive; without it the empty list would
    // prove nothing.
    PumpFor(3);
    EXPECT_TRUE(peer->Of("SQorRevivePlayer").empty());

    record->entityId = AddBodyEntity(server, cubes.Make(server->GetZone(), {0, 0, 0}))->id;
    // Set by hand so that the check after the loop shows that reviving clears it.
    record->flags |= SQorPlayerRecord::kOutOfPlay;
    server->match.roundTime = 12.0f;
    f32 previous = server->lastReviveAngle;
    // Twenty steps of 30 to 60 degrees cover at least 600 degrees, so the angle passes the -pi/pi
    // seam at least once and the range checks below see it wrap.
    for (int i = 0; i < 20; ++i)
    {
        server->RevivePlayer(record, 3);
        const f32 step = Wrap(server->lastReviveAngle - previous);
        EXPECT_GE(step, kPi / 6.0f - 1e-5f);
        EXPECT_LT(step, kPi / 3.0f + 1e-5f);
        EXPECT_GT(server->lastReviveAngle, -kPi - 1e-5f);
        EXPECT_LE(server->lastReviveAngle, kPi + 1e-5f);
        previous = server->lastReviveAngle;
    }
    EXPECT_EQ(record->flags & SQorPlayerRecord::kOutOfPlay, 0u);
    EXPECT_EQ(record->reviveRoundTime, 12.0f);
    PumpFor(5);
    const auto revived = peer->Of("SQorRevivePlayer");
    // One message for each revive: none came from the early call without an entity, and repeated
    // revives of the same slot are not merged.
    ASSERT_EQ(revived.size(), 20u);
    EXPECT_EQ(revived[0].bytes.size(), 16u);
    EXPECT_EQ(ReadAt<u32>(revived[0].bytes, 0) & 7u, 3u);
    EXPECT_NE(ReadAt<u32>(revived[0].bytes, 0) & (1u << 6), 0u);
}

TEST_F(CSpawningTest, TheBoundsCheckKillsBelowTheKillHeightOrBeyondTheRadiusAndRevivesAfterTheDelay)
{
    SQorPlayerRecord* record = server->GetPlayer(3);
    CPhBody* body = CubeBelowTheKillHeight();
    // The fall time adds up over the checks: four of 0.1 s give 0.4 s, and the fifth reaches the
    // kill time of 0.5 s.
    for (int i = 0; i < 4; ++i)
        GetServerHooks().checkBounds(server, 3, 0.1f);
    EXPECT_EQ(record->flags & SQorPlayerRecord::kOutOfPlay, 0u) << "0.4 s below is not yet the kill time";
    GetServerHooks().checkBounds(server, 3, 0.1f);
    ASSERT_NE(record->flags & SQorPlayerRecord::kOutOfPlay, 0u);
    // No respawn delay without a class configuration: the next check revives.
    GetServerHooks().checkBounds(server, 3, 0.1f);
    EXPECT_EQ(record->flags & SQorPlayerRecord::kOutOfPlay, 0u);

    // Beyond the radius only once spawning is over.
    body->centre = {40.0f, 5.0f, 0.0f};
    // The body now stands at height 5, above the kill height, so only its distance of 40 against
    // the radius of 30 counts; the spawning flag must hold that rule off.
    record->flags |= SQorPlayerRecord::kSpawning;
    GetServerHooks().checkBounds(server, 3, 0.1f);
    EXPECT_EQ(record->flags & SQorPlayerRecord::kOutOfPlay, 0u);
    record->flags &= ~SQorPlayerRecord::kSpawning;
    GetServerHooks().checkBounds(server, 3, 0.1f);
    EXPECT_NE(record->flags & SQorPlayerRecord::kOutOfPlay, 0u);
    PumpFor(5);
    const auto deaths = peer->Of("SQorPlayerDeath");
    ASSERT_EQ(deaths.size(), 2u);
    // The word holds the killer in the low four bits (8 for none), the dead slot in the next four
    // and the cause from bit 8: 8 + 3 * 16 + 2 * 256 = 0x0238. The fall came first, so it is cause
    // 2 and leaving the radius is cause 1.
    EXPECT_EQ(ReadAt<u16>(deaths[0].bytes, 0), 0x0238u) << "no killer, slot 3, cause 2";
    EXPECT_EQ(ReadAt<u16>(deaths[1].bytes, 0), 0x0138u) << "cause 1";
    // Only the fall was followed by another check; the second death is the last check of the test,
    // so it brings no revive.
    EXPECT_EQ(peer->Of("SQorRevivePlayer").size(), 1u);
}

TEST_F(CSpawningTest, ARisingPlayerBelowTheKillHeightGathersNoFallTime)
{
    SQorPlayerRecord* record = server->GetPlayer(3);
    CPhBody* body = CubeBelowTheKillHeight();
    body->AddLinearVelocity({0.0f, 4.0f, 0.0f}, false);
    // Ten checks make 1 s, twice the kill time, so the player would be dead if upward motion did
    // not stop the count.
    for (int i = 0; i < 10; ++i)
        GetServerHooks().checkBounds(server, 3, 0.1f);
    EXPECT_EQ(record->belowKillHeight, 0.0f);
    EXPECT_EQ(record->flags & SQorPlayerRecord::kOutOfPlay, 0u);
    // Added to the earlier 4, this leaves a downward speed of 4 at the same place, so the
    // direction alone starts the count.
    body->AddLinearVelocity({0.0f, -8.0f, 0.0f}, false);
    GetServerHooks().checkBounds(server, 3, 0.1f);
    EXPECT_FLOAT_EQ(record->belowKillHeight, 0.1f) << "falling again";
}
