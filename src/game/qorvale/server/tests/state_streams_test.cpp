// The state streams a match peer receives in the playing state, the player state record's encodings and refresh,
// and the held entities of the physics step.
#include "game/qorvale/server/player_state.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "physics/ph_body.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Reads a field of the packed record by byte offset. The copy is needed because fields need not be
// aligned for their type, such as the u64 at offset 140. The offset is not checked, so offset plus
// size must stay within the record.
template <class T> T StateAt(const SQorPlayerState& state, u64 offset)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const u8*>(state.words) + offset, sizeof(T));
    return value;
}

// The creation hook is a free function and cannot see the fixture, so the fixture lends its cube
// maker here from SetUp to TearDown. Creating an entity through the hook outside that span would
// go through a null pointer.
CCubeMaker* g_cubes = nullptr;

// Creation with a falling cube body, so that the entity has something to send.
u64 CreateCubeEntity(CQorServer* server, const char*, CSymbol64 asset, const char* kind, const CVector3& position,
                     const CVector4&)
{
    SQorEntity* entity = AddBodyEntity(server, g_cubes->Make(server->GetZone(), position, true));
    if (entity == nullptr)
        return ~0ull;
    entity->assetSymbol = asset;
    CopyString64(entity->category, kind);
    // Microseconds of the server clock; the integration delay of a held entity is measured from
    // this, which is why the hold test below overwrites it.
    entity->createdTime = server->clockMicros;
    return entity->id;
}

class CStreamsTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        g_cubes = &m_cubes;
        // This must follow the base SetUp, which resets the hooks and would undo it. The base
        // TearDown resets them again, so the replacement does not leak into other tests.
        GetServerHooks().createEntityLocal = &CreateCubeEntity;
    }
    void TearDown() override
    {
        // The server goes first, so the cube maker stays reachable through the hook for as long as
        // the server exists.
        CServerTest::TearDown();
        g_cubes = nullptr;
    }
    // Puts the server straight into the playing state without the phases before it, so a test
    // controls what is present when the streams are first sent.
    void StartPlaying()
    {
        server->matchState = kMatchStatePlaying;
        server->match.roundTime = 0.0f;
    }
    u64 Cube(const CVector3& at)
    {
        u64 id = ~0ull;
        // The kind begins with "actor" to match the one filter of the test configuration, which
        // feeds the "everything" pool; the cube can then be picked for entity updates.
        server->CreateEntity(&id, "", CSymbol64(CSymbol64::HashString("cube")), "actor|npc|debris", at, {0, 0, 0, 1},
                             {0, 0, 0}, {0, 0, 0}, false, false, false, -1, false);
        return id;
    }

    CCubeMaker m_cubes;
};
} // namespace

TEST_F(CStreamsTest, PlayingStateSendsClockThenSimulation)
{
    MakeServer();
    u64 id = 0;
    CTestPeer* peer = AddPeer("client", 0, &id);
    server->AddPlayer(0, 0, id, false);
    StartPlaying();
    // The two values differ so that their order in the message shows: element 1 is expected at
    // offset 4 and element 0 at offset 8.
    server->tiltParameters[0] = 0.5f;
    server->tiltParameters[1] = 2.0f;
    Frame();
    PumpFor(5);
    // Without this check a missing timestamp, with index -1, would pass the order check that
    // follows.
    ASSERT_GE(peer->FirstIndexOf("SQorUpdateTimestamp"), 0);
    EXPECT_LT(peer->FirstIndexOf("SQorUpdateTimestamp"), peer->FirstIndexOf("SQorUpdateSim"));
    const std::vector<u8> sim = peer->Of("SQorUpdateSim")[0].bytes;
    ASSERT_EQ(sim.size(), 164u);
    EXPECT_EQ(ReadAt<f32>(sim, 4), 2.0f) << "sensitivity first";
    EXPECT_EQ(ReadAt<f32>(sim, 8), 0.5f);
    EXPECT_EQ(ReadAt<f64>(sim, 20), 1.0) << "platform matrix, row order";
    EXPECT_EQ(ReadAt<f32>(sim, 144), 1.0f);
    EXPECT_EQ(ReadAt<f32>(sim, 152), 0.0f);
    // The gravity vector from common_config.json fills the end of the message from offset 152, so
    // its y component is at 156.
    EXPECT_EQ(ReadAt<f32>(sim, 156), -9.80665f);
    EXPECT_EQ(peer->Of("SQorUpdateSim")[0].key, ZYR_SYM("simulation").Value());
    // Both messages open with the same time word, which ties the simulation state to the clock
    // sent just before it.
    EXPECT_EQ(ReadAt<u32>(peer->Of("SQorUpdateTimestamp")[0].bytes, 0), ReadAt<u32>(sim, 0));
}

TEST_F(CStreamsTest, GameStateCarriesTheRecordsOfThePresentSlotsAndAlliances)
{
    MakeServer();
    u64 id = 0;
    CTestPeer* peer = AddPeer("client", 0, &id);
    StartPlaying();
    // Replaces the state set by StartPlaying, of which only the zero round time remains: the game
    // state is sent after the match too.
    server->matchState = kMatchStatePostMatch;
    server->UpdateNetwork(1.0f / 60.0f);
    PumpFor(5);
    ASSERT_EQ(peer->Of("SQorGameStateUpdate").size(), 1u);
    EXPECT_EQ(peer->Of("SQorGameStateUpdate")[0].bytes.size(), 4u) << "the tick and an empty tail";
    EXPECT_EQ(peer->Of("SQorGameStateUpdate")[0].key, ZYR_SYM("gamestate").Value());

    server->AddPlayer(0, 0, id, false);
    server->AddPlayer(5, 1, ~0ull, true);
    server->match.allianceScores[0] = 11;
    server->match.allianceScores[1] = 22;
    server->match.roundTime = 10.004f;
    server->UpdateNetwork(1.0f / 60.0f);
    PumpFor(5);
    const auto updates = peer->Of("SQorGameStateUpdate");
    ASSERT_EQ(updates.size(), 2u);
    const std::vector<u8>& bytes = updates[1].bytes;
    // Two player records of 172 bytes and two scores of 4 make 352. The tail goes by index, the
    // player before the alliance: slot 0 at 4, alliance 0 at 176, alliance 1 at 180 and slot 5 at
    // 184, ending at 356.
    ASSERT_EQ(bytes.size(), 4u + 352u);
    EXPECT_EQ(ReadAt<i32>(bytes, 0), 1200);
    // The key folds in what the tail contains: 0x21 has bits 0 and 5 for the present slots, and
    // 0x3, shifted by 32, has bits 0 and 1 for the alliances. Updates with a different layout
    // therefore get a different key.
    EXPECT_EQ(updates[1].key, ZYR_SYM("gamestate").Value() ^ (0x3ull << 32) ^ 0x21ull);
    EXPECT_EQ(std::memcmp(bytes.data() + 4, &server->match.playerStates[0], 172), 0);
    EXPECT_EQ(ReadAt<u32>(bytes, 176), 11u);
    EXPECT_EQ(ReadAt<u32>(bytes, 180), 22u) << "alliance 1 comes before slot 5";
    EXPECT_EQ(std::memcmp(bytes.data() + 184, &server->match.playerStates[5], 172), 0);
    ASSERT_EQ(peer->Of("SQorClientPlayerStateUpdate").size(), 1u) << "the bot has no peer";
    EXPECT_EQ(peer->Of("SQorClientPlayerStateUpdate")[0].bytes.size(), 44u);
    EXPECT_EQ(peer->Of("SQorClientPlayerStateUpdate")[0].key, ZYR_SYM("playerstate").Value());
}

TEST_F(CStreamsTest, TickRoundsRoundTimeTo120ths)
{
    MakeServer();
    struct SCase
    {
        f32 seconds;
        i32 tick;
    };
    // Rounding is to the nearest tick: 10.004 s is 1200.48 and gives 1200, 10.005 s is 1200.6 and
    // gives 1201, and -0.004 s is -0.48 and gives 0. A time too large for an i32 gives its lowest
    // value instead of being clamped to the highest.
    for (const SCase& c : {SCase{10.004f, 1200}, SCase{10.005f, 1201}, SCase{0.0f, 0}, SCase{-0.004f, 0},
                           SCase{1e30f, static_cast<i32>(0x80000000u)}})
    {
        server->match.roundTime = c.seconds;
        EXPECT_EQ(server->GameStateTick(), c.tick) << c.seconds;
    }
}

TEST_F(CStreamsTest, FreePendingAttackIsLeftOutOfItsStream)
{
    MakeServer();
    CTestPeer* peer = AddPeer("client", 0);
    for (u64 i = 0; i < 3; ++i)
    {
        SQorChargeCollision* attack = server->AddChargeCollision();
        attack->idA = 10 + i;
        attack->idB = 20 + i;
        // The middle attack is marked over, so its entry is free although it lies between two live
        // ones; the stream must close the gap.
        attack->startTime = i == 1 ? SQorChargeCollision::kOver : -1;
    }
    server->AddAttachPair()->idA = 77;
    StartPlaying();
    server->UpdateNetwork(1.0f / 60.0f);
    PumpFor(5);
    const auto attacks = peer->Of("SQorUpdatePendingAttacks");
    ASSERT_EQ(attacks.size(), 1u);
    // Two entries of 44 bytes with no header, each with idA at 4 and idB at 12. The 22 in the
    // second entry shows that it is attack 2, not the finished attack 1.
    ASSERT_EQ(attacks[0].bytes.size(), 88u);
    EXPECT_EQ(ReadAt<u64>(attacks[0].bytes, 4), 10u);
    EXPECT_EQ(ReadAt<u64>(attacks[0].bytes, 44 + 12), 22u);
    const auto pairs = peer->Of("SQorUpdateAttachPairs");
    ASSERT_EQ(pairs.size(), 1u);
    ASSERT_EQ(pairs[0].bytes.size(), 56u);
    EXPECT_EQ(ReadAt<u64>(pairs[0].bytes, 0), 77u);
    // Only idA was set on the pair, so this and the values below are the defaults a new pair is
    // sent with.
    EXPECT_EQ(ReadAt<u64>(pairs[0].bytes, 8), ~0ull);
    EXPECT_EQ(ReadAt<i32>(pairs[0].bytes, 20), -1);
    EXPECT_EQ(ReadAt<i32>(pairs[0].bytes, 24), 3);
    EXPECT_EQ(ReadAt<f32>(pairs[0].bytes, 52), 1.0f);
    // Carries and exceptions go out even though the test added none.
    EXPECT_EQ(peer->Of("SQorUpdateCarries").size(), 1u);
    EXPECT_EQ(peer->Of("SQorUpdateExceptions").size(), 1u);
}

TEST_F(CStreamsTest, OfflineServerSendsNoEntityUpdatesNorAttachPairs)
{
    MakeServer(true);
    u64 id = 0;
    CTestPeer* peer = AddPeer("client", 0, &id);
    server->AddPlayer(0, 0, id, false);
    // The pair and the cube give the server something to send, so their missing streams come from
    // the offline mode and not from an empty world.
    server->AddAttachPair();
    Cube({0.0f, 3.0f, 0.0f});
    StartPlaying();
    for (int i = 0; i < 3; ++i)
        Frame();
    PumpFor(5);
    EXPECT_TRUE(peer->Of("SQorUpdateEntity").empty());
    EXPECT_TRUE(peer->Of("SQorUpdateAttachPairs").empty());
    // These streams still arrive, which proves that the peer is connected and that the two empty
    // lists above mean something.
    EXPECT_FALSE(peer->Of("SQorUpdateSim").empty());
    EXPECT_FALSE(peer->Of("SQorUpdateCarries").empty());
    EXPECT_FALSE(peer->Of("SQorGameStateUpdate").empty());
}

TEST_F(CStreamsTest, TwoLocalPlayersOfOnePeerShareOneRecipient)
{
    MakeServer();
    u64 idA = 0;
    u64 idB = 0;
    CTestPeer* a = AddPeer("a", 0, &idA);
    CTestPeer* b = AddPeer("b", 1, &idB);
    server->AddPlayer(0, 0, idA, false);
    server->AddPlayer(1, 1, idB, false);
    // Slot 2 uses the same peer id as slot 1, as two players on one machine do.
    server->AddPlayer(2, 1, idB, false);
    const u64 cubes[3] = {Cube({0.0f, 4.0f, 0.0f}), Cube({3.0f, 4.0f, 0.0f}), Cube({6.0f, 4.0f, 0.0f})};
    StartPlaying();
    Frame();
    PumpFor(5);
    // One update for each of the three cubes; if slots 1 and 2 counted as separate recipients, b
    // would get six.
    EXPECT_EQ(a->Of("SQorUpdateEntity").size(), 3u);
    EXPECT_EQ(b->Of("SQorUpdateEntity").size(), 3u) << "one recipient for slots 1 and 2";
    for (u64 id : cubes)
    {
        const SQorEntity* entity = server->FindEntity(id);
        ASSERT_NE(entity, nullptr);
        // The stamps are kept by slot, not by peer: the single send to b must stamp both of its
        // slots, or one of them would look as if it had never been updated.
        EXPECT_EQ(entity->playerStamps[1], server->clockMicros);
        EXPECT_EQ(entity->playerStamps[2], server->clockMicros);
        EXPECT_EQ(entity->playerStamps[0], server->clockMicros);
    }
    // Bits 44 to 49 of the key hold the body index, and 63 there means the root body. The shift
    // binds before the mask.
    for (const CTestPeer::SMessage& m : b->Of("SQorUpdateEntity"))
        EXPECT_EQ(m.key >> 44 & 63, 63u) << "the root body";
}

TEST_F(CStreamsTest, ResetPlayerStateAndEncodings)
{
    MakeServer();
    // No player was ever added to slot 4, so this is the record as a reset leaves it.
    const SQorPlayerState& state = server->match.playerStates[4];
    EXPECT_EQ(StateAt<u64>(state, 0), 0x1000000u);
    EXPECT_EQ(StateAt<u64>(state, 8), ~0ull);
    for (u64 offset : {36u, 40u, 104u})
        EXPECT_EQ(StateAt<i32>(state, offset), 63) << offset;
    EXPECT_EQ(StateAt<u64>(state, 140), ~0ull);
    // Sweeps the remaining words up to the id at 140, so a field whose reset value becomes nonzero
    // must be listed above.
    for (u64 offset = 16; offset < 140; offset += 4)
    {
        if (offset != 36 && offset != 40 && offset != 104)
        {
            EXPECT_EQ(StateAt<u32>(state, offset), 0u) << offset;
        }
    }

    struct SAxis
    {
        f32 x;
        i32 encoded;
    };
    // Axes are limited to -1..1, scaled by 127 and cut toward zero: 0.5 gives 63.5 and so 63, -1.2
    // gives -127, and -0.004 gives -0.508 and so 0.
    for (const SAxis& c : {SAxis{0.5f, 63}, SAxis{-1.2f, -127}, SAxis{1.0f, 127}, SAxis{-0.004f, 0}})
        EXPECT_EQ(EncodeAxis127(c.x), c.encoded) << c.x;
    // Levels are rounded where axes are cut: 0.5 * 63 is 31.5 and gives 32. They are not limited
    // either, so a huge value ends at the lowest i32.
    EXPECT_EQ(EncodeLevel63(0.5f), 32);
    EXPECT_EQ(EncodeLevel63(1e30f), static_cast<i32>(0x80000000u));
    EXPECT_EQ(EncodeTime30(0.1f), 3);
    EXPECT_EQ(EncodeDirection255(-1.0f), -255);
}

TEST_F(CStreamsTest, ScoreShareIsRelativeToTheBestPlayer)
{
    MakeServer();
    for (u32 slot : {0u, 1u, 2u})
        server->AddPlayer(slot, slot, ~0ull, true);
    server->PackPlayerStates();
    // The best score is taken as at least 1, which keeps the division defined while all scores are
    // zero.
    for (u32 slot : {0u, 1u, 2u})
        EXPECT_EQ(StateAt<u32>(server->match.playerStates[slot], 72), 0u) << "nobody scored: best is 1";
    server->slotStats[0].Find(ZYR_SYM("PlayScore"))->MergeInt(100);
    server->slotStats[1].Find(ZYR_SYM("PlayScore"))->MergeInt(50);
    server->PackPlayerStates();
    // The share is the score over the best one, scaled to 65535 and cut: 100 of 100 gives 65535,
    // and 50 of 100 gives 32767.5 and so 32767.
    EXPECT_EQ(StateAt<u32>(server->match.playerStates[0], 72), 65535u);
    EXPECT_EQ(StateAt<u32>(server->match.playerStates[1], 72), 32767u);
    EXPECT_EQ(StateAt<u32>(server->match.playerStates[2], 72), 0u);
    EXPECT_EQ(StateAt<u32>(server->match.playerStates[3], 72), 0u) << "an empty slot keeps its record";
}

TEST_F(CStreamsTest, HealthLevelOfAFormWithoutDamageLimitIsFull)
{
    MakeServer();
    SQorPlayerRecord* record = server->AddPlayer(0, 0, ~0ull, true);
    record->damageTotal = 25.0f;
    server->PackPlayerStates();
    // With no limit there is nothing to measure the 25 points of damage against, so the level
    // stays at its top value of 63.
    EXPECT_EQ(server->match.playerStates[0].LevelB(), 63) << "no limit configured";
    CopyString1024(*reinterpret_cast<char(*)[1024]>(server->match.loadouts[0].text),
                   R"({"damage": {"max_damage": 100.0}})");
    // The limit reaches the server through the configuration built from the loadout text, so the
    // text must be written before this call and the call made before packing.
    ASSERT_TRUE(server->BuildPlayerConfig(0));
    server->PackPlayerStates();
    // 25 of 100 damage leaves 0.75, and 0.75 * 63 = 47.25 is packed as 47.
    EXPECT_EQ(server->match.playerStates[0].LevelB(), 47);
}

TEST_F(CStreamsTest, EntityPlacedByTheLevelIsHeldStillUntilItsIntegrationDelay)
{
    MakeServer();
    const u64 id = Cube({0.0f, 5.0f, 0.0f});
    SQorEntity* entity = server->FindEntity(id);
    // With creation at 0 and the configured integration_delay of 0.5 s, the entity is due at
    // 500000 microseconds; the clock is set by hand to 0.1 s and then to exactly that moment.
    entity->createdTime = 0;
    server->heldEntities.Add(id);
    server->clockMicros = 100000;
    StartPlaying();
    CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
    for (int i = 0; i < 10; ++i)
    {
        server->StepPhysics(1.0f / 60.0f);
        // The cube is a falling one, so gravity would show here after a single step if it were not
        // held.
        EXPECT_EQ(body->linearVelocity.y, 0.0f);
    }
    EXPECT_EQ(server->heldEntities.Count(), 1u);
    // Reaching the delay exactly is enough: this step takes the entity off the held list.
    server->clockMicros = 500000;
    server->StepPhysics(1.0f / 60.0f);
    EXPECT_EQ(server->heldEntities.Count(), 0u);
}

TEST_F(CStreamsTest, RefreshDerivesTheAbilityBitsFromTheRecord)
{
    MakeServer();
    SQorPlayerRecord* record = server->AddPlayer(0, 0, ~0ull, true);
    const u64 id = Cube({0.0f, 2.0f, 0.0f});
    // The record needs an entity because a pending attack names its parties by entity id; the last
    // check of this test relies on it.
    record->entityId = id;
    const u64 ready = (1ull << 36) | (1ull << 40);
    struct SCase
    {
        const char* what;
        u64 flags;
        f32 actionCooldown;
        f32 shieldCooldown;
        f32 vacuumDelay;
        bool charge;
        bool shield;
        bool vacuum;
    };
    // Two cases lift a block instead of adding one: a shield already raised (bit 18) stays
    // available during its cooldown but rules out a charge, and the magnet (bit 26) cancels the
    // vacuum delay.
    const SCase cases[] = {
        {"free", ready, 0.0f, 0.0f, 0.0f, true, true, true},
        {"charge not ready again", 1ull << 40, 0.0f, 0.0f, 0.0f, false, true, true},
        {"action cooldown", ready, 0.5f, 0.0f, 0.0f, false, false, true},
        {"shield cooling down", ready, 0.0f, 1.0f, 0.0f, true, false, true},
        {"shield raised while cooling down", ready | (1ull << 18), 0.0f, 1.0f, 0.0f, false, true, true},
        {"vacuum delay", ready, 0.0f, 0.0f, 0.2f, true, true, false},
        {"vacuum delay with magnet", ready | (1ull << 26), 0.0f, 0.0f, 0.2f, true, true, true},
        {"out of play", ready | SQorPlayerRecord::kOutOfPlay, 0.0f, 0.0f, 0.0f, false, false, false},
    };
    for (const SCase& c : cases)
    {
        // Keeps the low six bits the record already has and replaces the rest, so no flag of one
        // case carries over to the next.
        record->flags = (record->flags & 0x3F) | c.flags;
        record->actionCooldown = c.actionCooldown;
        record->shieldCooldown = c.shieldCooldown;
        record->vacuumDelay = c.vacuumDelay;
        server->PackPlayerStates();
        // The first word of the record shows charge in bit 31, shield in bit 34 and vacuum in bit
        // 35.
        const u64 bits = StateAt<u64>(server->match.playerStates[0], 0);
        EXPECT_EQ((bits >> 31) & 1, c.charge ? 1u : 0u) << c.what;
        EXPECT_EQ((bits >> 34) & 1, c.shield ? 1u : 0u) << c.what;
        EXPECT_EQ((bits >> 35) & 1, c.vacuum ? 1u : 0u) << c.what;
    }
    // The last case left all the timers at zero, so with the ready flags back only the new attack
    // can take the charge bit away.
    record->flags = (record->flags & 0x3F) | ready;
    server->AddChargeCollision()->idA = id;
    server->PackPlayerStates();
    EXPECT_EQ((StateAt<u64>(server->match.playerStates[0], 0) >> 31) & 1, 0u) << "in a live pending attack";
}

TEST_F(CStreamsTest, HeldActionsShowOnlyWhileThePlayerCanAct)
{
    MakeServer();
    SQorPlayerRecord* record = server->AddPlayer(0, 0, ~0ull, true);
    // Six action bits are set in each input, bits 7 to 12 of the latest and 1 to 6 of the current
    // one; the record shows two groups of six, at bits 46 and 53.
    record->latestInput.SetFlags(0x3Full << 7);
    record->currentInput.SetFlags(0x3Full << 1);
    server->PackPlayerStates();
    EXPECT_EQ((StateAt<u64>(server->match.playerStates[0], 0) >> 46) & 0x3F, 0x3Fu);
    EXPECT_EQ((StateAt<u64>(server->match.playerStates[0], 0) >> 53) & 0x3F, 0x3Fu);
    // Each flag alone must clear the group at bit 46 while the group at bit 53 stays as it was.
    for (u64 flag : {SQorPlayerRecord::kCondemned, SQorPlayerRecord::kOutOfPlay, SQorPlayerRecord::kSpawning})
    {
        record->flags = (record->flags & 0x3F) | flag;
        server->PackPlayerStates();
        EXPECT_EQ((StateAt<u64>(server->match.playerStates[0], 0) >> 46) & 0x3F, 0u) << flag;
        EXPECT_EQ((StateAt<u64>(server->match.playerStates[0], 0) >> 53) & 0x3F, 0x3Fu) << flag;
    }
}

TEST_F(CStreamsTest, GroundQueryHeightFollowsTheSpawningBit)
{
    MakeServer();
    SQorPlayerRecord* record = server->AddPlayer(0, 0, ~0ull, true);
    record->entityId = Cube({0.0f, 2.0f, 0.0f});
    CopyString1024(*reinterpret_cast<char(*)[1024]>(server->match.loadouts[0].text),
                   R"({"spawn": {"query": 4.5}, "nav": {"query": 1.5}, "charge": {"blocks_fire": true}})");
    ASSERT_TRUE(server->BuildPlayerConfig(0));
    record->flags |= SQorPlayerRecord::kSpawning | SQorPlayerRecord::kShootReleased;
    // A running charge recovery together with "blocks_fire" makes the next refresh drop the
    // shoot-released latch set above.
    record->chargeRecovery = 0.5f;
    server->PackPlayerStates();
    // Packing the states also writes to the entity: the probe length is "spawn.query" while the
    // spawning bit is set, and "nav.query" at the first refresh after it is cleared.
    EXPECT_EQ(server->FindEntity(record->entityId)->groundProbeLength, 4.5f);
    EXPECT_EQ(record->flags & SQorPlayerRecord::kShootReleased, 0u) << "charging blocks the fire latch";
    record->flags &= ~SQorPlayerRecord::kSpawning;
    server->PackPlayerStates();
    EXPECT_EQ(server->FindEntity(record->entityId)->groundProbeLength, 1.5f);
}
