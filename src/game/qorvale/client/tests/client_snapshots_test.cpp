/*
 * Hands hand-packed message bytes to the client's message dispatch and checks what the client
 * keeps of them: game states, entity fields, script variables, the clock, the winning teams and
 * the physics zone. Tests set the client members they depend on, deliver a payload by message name
 * and read the members back; clock stepping is called directly instead. A game state's slot and
 * team masks travel in the message key, so key and payload have to agree. State carries over
 * between deliveries within a test, so their order matters.
 */
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/client_snapshots.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "physics/ph_zone.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Writes stream payloads independently of the client's readers.
struct SBytes
{
    // Appends sizeof(T) bytes in the machine's own byte order with no padding, so the type named
    // at the call decides the field's width.
    template <class T> void Put(T value)
    {
        const u8* p = reinterpret_cast<const u8*>(&value);
        bytes.insert(bytes.end(), p, p + sizeof(T));
    }
    // Overwrites bytes without growing the buffer, which must already reach offset + sizeof(T).
    template <class T> void PutAt(u64 offset, T value) { std::memcpy(bytes.data() + offset, &value, sizeof(T)); }
    std::vector<u8> bytes;
};

// Holds one client per test, built after the environment is set up and destroyed before it is torn
// down.
class CQorClientSnapshotTest : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        client = std::make_unique<CQorClient>(SQorClientSetup{});
    }
    void TearDown() override
    {
        client.reset();
        CQorEnvTest::TearDown();
    }
    void Deliver(const char* message, const std::vector<u8>& payload, u64 key = ~0ull)
    {
        // An unknown name ends just this helper, not the test, which then goes on with nothing
        // delivered.
        const i32 index = FindClientMessage(CSymbol64(CSymbol64::HashString(message)));
        ASSERT_GE(index, 0);
        DeliverClientMessage(client.get(), static_cast<u32>(index), ~0ull, key, payload.data(), payload.size());
    }
    // A game state of tick with the records of the slots in slotMask (word 0 = 1000 + slot, score share at byte
    // 72 from shares) and the team scores of teamMask (100 + team); short drops bytes from the end.
    void GameState(u32 tick, u32 slotMask, u32 teamMask, const u32* shares = nullptr, u64 shortBy = 0)
    {
        SBytes b;
        b.Put(tick);
        // Slot records and team scores interleave by index. Masks 0x0A and 0x81 give team 0, slot
        // 1, slot 3, team 7: with the tick, 4 + 4 + 172 + 172 + 4 = 356 bytes.
        for (u32 i = 0; i < 8; ++i)
        {
            if ((slotMask & (1u << i)) != 0)
            {
                u32 words[43] = {};
                words[0] = 1000 + i;
                words[18] = shares != nullptr ? shares[i] : 0;
                for (u32 w : words)
                    b.Put(w);
            }
            if ((teamMask & (1u << i)) != 0)
                b.Put<u32>(100 + i);
        }
        b.bytes.resize(b.bytes.size() - shortBy);
        // The slot mask is XORed into the low 32 bits of the symbol's hash and the team mask into
        // the high 32.
        Deliver("SQorGameStateUpdate", b.bytes,
                ZYR_SYM("gamestate").Value() ^ (static_cast<u64>(slotMask) | (static_cast<u64>(teamMask) << 32)));
    }
    // A game state of tick with whole records for the slots given (43 words each) and no team scores.
    void States(u32 tick, const std::vector<std::pair<u32, std::array<u32, 43>>>& records)
    {
        SBytes b;
        b.Put(tick);
        u64 mask = 0;
        // The mask tells which slots are present but not how they were ordered, so callers list
        // each slot once, in ascending order.
        for (const auto& [slot, words] : records)
        {
            mask |= 1ull << slot;
            for (u32 w : words)
                b.Put(w);
        }
        Deliver("SQorGameStateUpdate", b.bytes, ZYR_SYM("gamestate").Value() ^ mask);
    }
    u32 Received() const { return (client->clientFlags & CQorClient::kStatesReceivedMask) >> 1; }

    std::unique_ptr<CQorClient> client;
};

TEST_F(CQorClientSnapshotTest, TicksReadAsSignedCountsOfAHundredTwentiethSecond)
{
    struct SCase
    {
        u32 tick;
        f32 seconds;
    };
    // 0xFFFFFF88 is -120 as a signed count, hence -1 s. A 120th of -2147483648 is about
    // -17895697.07, which rounds to -17895698 because floats of that size are 2 apart.
    const SCase cases[] = {{120, 1.0f}, {0, 0.0f}, {0x80000000u, -17895698.0f}, {0xFFFFFF88u, -1.0f}};
    for (const SCase& c : cases)
    {
        GameState(c.tick, 0, 0);
        EXPECT_FLOAT_EQ(client->currentState.time, c.seconds) << c.tick;
    }
}

TEST_F(CQorClientSnapshotTest, RecordsGoToTheirSlotsAndTeamsAndShortTailsAreDroppedWhole)
{
    client->currentState.players[2].words[5] = 77;
    GameState(240, 0, 0);
    EXPECT_EQ(client->currentState.players[2].words[5], 77u) << "empty masks keep every record";
    EXPECT_EQ(Received(), 1u);

    // 0x0A is slots 1 and 3, 0x81 is teams 0 and 7. Tick 360 is 3 s, and the 2 s state of tick 240
    // moves to previousState.
    GameState(360, 0x0A, 0x81);
    EXPECT_EQ(client->currentState.players[1].words[0], 1001u);
    EXPECT_EQ(client->currentState.players[3].words[0], 1003u);
    EXPECT_EQ(client->currentState.players[2].words[5], 77u);
    EXPECT_EQ(client->currentState.teamScores[0], 100u);
    EXPECT_EQ(client->currentState.teamScores[7], 107u);
    EXPECT_EQ(client->previousState.time, 2.0f) << "the block before this update";
    EXPECT_EQ(Received(), 2u);

    const u32 untouched = client->currentState.players[4].words[0];
    // Slot 4 and team 0 need 4 + 172 + 4 = 180 bytes and 179 arrive. The length has to be refused
    // before the current state is copied to previousState, or that would change too.
    GameState(480, 0x10, 0x01, nullptr, 1);
    EXPECT_FLOAT_EQ(client->currentState.time, 3.0f) << "a tail one byte short changes nothing";
    EXPECT_EQ(client->currentState.players[4].words[0], untouched);
    EXPECT_FLOAT_EQ(client->previousState.time, 2.0f);
    GameState(600, 0, 0);
    EXPECT_EQ(Received(), 2u) << "the count saturates at 2";
}

TEST_F(CQorClientSnapshotTest, PlayerRecordsReachTheirEntitiesAndAnsweredRequestsStartTheRecovery)
{
    WriteJson(UseScratchData(), "client_config.json", R"({"game": {"prediction_recovery": {"time": 0.25}}})");
    CTimelineDevice device;
    SQorClientSetup setup;
    setup.userDevices = {&device};
    // The fixture's client was built before this config was written and without a device. Building
    // another one afterwards gives a client with one local player.
    client = std::make_unique<CQorClient>(setup);
    ASSERT_EQ(client->localPlayers.size(), 1u);
    SQorLocalPlayer* local = client->localPlayers[0];
    SQorEntity* own = client->CreateEntity(~0ull, nullptr);
    SQorEntity* other = client->CreateEntity(~0ull, nullptr);
    ASSERT_TRUE(own != nullptr && other != nullptr);
    client->playerIds[0] = own->id;
    client->playerIds[3] = other->id;
    client->playerConfigs[3] = NewFromCurrent<CJson>();
    const char* config = R"({"spawn": {"query": 2.5}, "nav": {"query": 7}})";
    ASSERT_EQ(client->playerConfigs[3]->ParseText(config, std::strlen(config)), kOk);

    // Slot 0: jump number 5 and power number 2 taken; slot 3 spawning, levels 63 and 21, up axis, a quarter turn.
    std::array<u32, 43> mine = {};
    // Word 1 carries the taken jump number from bit 4 and the power number from bit 8; the buttons
    // carry the requested numbers from bits 25 and 29. A request counts as answered when the
    // numbers match.
    mine[1] = (5u << 4) | (2u << 8);
    std::array<u32, 43> theirs = {};
    theirs[0] = 1u << 24;
    // Levels are in 63rds and vector parts in 255ths, so 63 reads as 1, 21 as a third and 255 as
    // 1.
    theirs[9] = 63;
    theirs[10] = 21;
    theirs[12] = 255;
    theirs[15] = 401; // 401 / 255 radians about y

    struct SCase
    {
        const char* what;
        u64 buttons;     // the local player's buttons before the update
        u64 keptButtons; // the request bits left after it
        bool recovering; // the entity recovers afterwards
        f32 weight;
        f32 recoveryTime;
    };
    constexpr u64 kJump = SQorPlayerInput::kJumpRequest;
    constexpr u64 kPower = SQorPlayerInput::kPowerRequest;
    // The cases share one entity and run in order: the last leaves the recovery flag set, so those
    // expecting no recovery must come first. In the first, jump 5 and power 2 lose their request
    // bits but keep their numbers, while the shot in bit 21 still holds recovery back.
    const SCase cases[] = {
        {"a shot still waits: the prediction holds", kJump | (5ull << 25) | (1ull << 21) | kPower | (2ull << 29),
         (5ull << 25) | (1ull << 21) | (2ull << 29), false, 0.0f, 0.0f},
        {"a jump of another number still waits", kJump | (6ull << 25), kJump | (6ull << 25), false, 0.0f, 0.0f},
        {"all answered: recovery starts", kJump | (5ull << 25), 5ull << 25, true, 0.0f, 0.25f},
    };
    for (const SCase& c : cases)
    {
        local->currentInput.buttons = c.buttons;
        States(1, {{0, mine}, {3, theirs}});
        EXPECT_EQ(local->currentInput.buttons, c.keptButtons) << c.what;
        EXPECT_EQ((own->flags & SQorEntity::kFlagStutterRecovery) != 0, c.recovering) << c.what;
        EXPECT_EQ(own->blendWeight, c.weight) << c.what;
        EXPECT_EQ(own->recoveryTime, c.recoveryTime) << c.what;
    }
    // No request is left waiting, so a restarted recovery would put the weight back to 0; the
    // half-way value would reveal it.
    own->blendWeight = 0.5f;
    States(2, {{0, mine}});
    EXPECT_EQ(own->blendWeight, 0.5f) << "a recovery under way goes on";

    EXPECT_EQ(other->queryValue, 2.5f) << "a spawning player's spawn query";
    EXPECT_EQ(own->queryValue, 0.0f) << "no slot configuration";
    EXPECT_FLOAT_EQ(other->stateLevels[0], 1.0f);
    EXPECT_FLOAT_EQ(other->stateLevels[1], 21.0f / 63.0f);
    EXPECT_FLOAT_EQ(other->stateVector.y, 1.0f);
    // The quaternion holds the sine and cosine of half the angle, here about 0.786 of 1.573
    // radians.
    const f32 half = 401.0f / 255.0f * 0.5f;
    EXPECT_NEAR(other->stateOrientation.y, std::sin(half), 1e-6f);
    EXPECT_NEAR(other->stateOrientation.w, std::cos(half), 1e-6f);
    theirs[0] = 0;
    States(3, {{3, theirs}});
    EXPECT_EQ(other->queryValue, 7.0f) << "in play the navigation query";
}

TEST_F(CQorClientSnapshotTest, TheInGameScriptGetsTheTwoTeamScoresAndTheWholeSecondsLeftRoundedUp)
{
    CScriptHostScope scripts;
    // Both variables start at -1, which is also GetInteger's fallback here, so the expected values
    // have to come from the update.
    CSquirrelScript* script = scripts.Load("ingame", "score <- [-1, -1];\ntimeleft <- -1;\n");
    ASSERT_NE(script, nullptr);

    const f32 length = 120.0f;
    // The round length is a float at byte 20 of the raw match info. With the stamp equal to the
    // clock, the time left is simply 120 - 30.4 = 89.6 s.
    std::memcpy(client->matchInfo + 20, &length, 4);
    client->roundTimestamp = client->clockMicros;
    GameState(3648, 0, 0x03); // 30.4 s; team scores 100 and 101
    EXPECT_EQ(script->GetInteger("score[0]", -1, true), 100);
    EXPECT_EQ(script->GetInteger("score[1]", -1, true), 101);
    EXPECT_EQ(script->GetInteger("timeleft", -1, true), 90) << "89.6 s rounded up";
    EXPECT_EQ(client->scriptTimeLeft, 90u);
    GameState(120 * 200, 0, 0);
    EXPECT_EQ(script->GetInteger("timeleft", -1, true), 0) << "never below 0";
}

TEST_F(CQorClientSnapshotTest, TheClockStepsTowardTheTimestampNearbyAndJumpsFromFarAway)
{
    ASSERT_EQ(client->physicsStepMicros, 33333u);
    const u32 stamp = 1000000;
    // The clock aims half a physics step past the stamp: 33333 / 2 = 16666 in whole microseconds.
    const u32 target = stamp + 16666;
    struct SCase
    {
        u32 clock;
        u32 after;
        bool jumped;
    };
    const SCase cases[] = {
        {stamp + 50000, stamp + 51000, false},   // ahead of the target: still moves on 1,000 us
        {stamp + 16000, target, false},          // 666 us short: reaches the target
        {stamp + 10000, stamp + 11000, false},   // far short: 1,000 us
        {stamp + 200000, target, true},          // outside the window: jumps
        {stamp, target, true},                   // not past the stamp: jumps
    };
    for (const SCase& c : cases)
    {
        client->roundTimestamp = stamp;
        client->clockMicros = c.clock;
        // A jump sets clockBase to the target and a step leaves it at 1. That tells the second
        // case apart from the jumps, since its clock ends on the target too.
        client->clockBase = 1;
        client->ResyncClock();
        EXPECT_EQ(client->clockMicros, c.after) << c.clock - stamp;
        EXPECT_EQ(client->clockBase, c.jumped ? target : 1u) << c.clock - stamp;
    }
}

TEST_F(CQorClientSnapshotTest, OnlyTheFirstTimestampOfAFrameCounts)
{
    SBytes first;
    first.Put<u32>(400000);
    SBytes second;
    second.Put<u32>(900000);
    Deliver("SQorUpdateTimestamp", first.bytes);
    Deliver("SQorUpdateTimestamp", second.bytes);
    EXPECT_EQ(client->roundTimestamp, 400000u);
    EXPECT_EQ(client->clockMicros, 400000u + 16666u);
    // Ends the frame; without this call the next timestamp would be ignored like the second one
    // above.
    client->PostClientPlayers(0.0f);
    Deliver("SQorUpdateTimestamp", second.bytes);
    EXPECT_EQ(client->roundTimestamp, 900000u);
}

TEST_F(CQorClientSnapshotTest, EqualLeadersBothWinAndAnAllZeroFirstUpdateHasNoWinner)
{
    for (u32 slot = 0; slot < 3; ++slot)
    {
        client->roundSlotWords[slot] = 1;
        // Slots 0 and 1 play for teams 0 and 1, while slot 2's team 9 has no bit in the result.
        client->slotTeams[slot] = static_cast<i32>(slot == 2 ? 9 : slot);
    }
    const u32 zero[8] = {};
    GameState(1, 0x07, 0, zero);
    EXPECT_EQ(client->GetWinningTeams(), 0u) << "all eight tied at once: no winner";
    const u32 tied[8] = {500, 500, 9000};
    GameState(2, 0x07, 0, tied);
    EXPECT_EQ(client->GetWinningTeams(), 0x3u) << "slot 2's team 9 counts for no team";
    // Slot 2 is not in this update and keeps its 9000, which still does not count; 501 beats 500,
    // so just bit 1 is set.
    const u32 lead[8] = {500, 501};
    GameState(3, 0x03, 0, lead);
    EXPECT_EQ(client->GetWinningTeams(), 0x2u);
}

TEST_F(CQorClientSnapshotTest, TheSimulationMovesTheWorldAndANonFiniteOneIsDropped)
{
    client->phase = CQorClient::kPhasePlaying;
    SBytes sim;
    // Zero-filled to full size so that PutAt can place fields by offset: timestamp at 0, world
    // offset from 92, rotation quaternion from 104, time scale at 144, step scale at 148, gravity
    // from 152.
    sim.bytes.resize(kQorUpdateSimBytes, 0);
    sim.PutAt<u32>(0, 700000);
    sim.PutAt<f32>(92, 1.0f);
    sim.PutAt<f32>(96, 2.0f);
    sim.PutAt<f32>(100, 3.0f);
    const f32 h = std::sqrt(0.5f);
    sim.PutAt<f32>(104, 0.0f);
    sim.PutAt<f32>(108, h);
    sim.PutAt<f32>(112, 0.0f);
    sim.PutAt<f32>(116, h);
    sim.PutAt<f32>(144, 0.5f);
    sim.PutAt<f32>(148, 0.0f);
    sim.PutAt<f32>(152, -20.0f);

    // Each bad copy spoils one field of the good message. Both are delivered first, while the
    // stamp and the time scale still have their starting values, so a partial update would show.
    SBytes bad = sim;
    bad.PutAt<f32>(108, std::numeric_limits<f32>::quiet_NaN());
    Deliver("SQorUpdateSim", bad.bytes);
    EXPECT_EQ(client->roundTimestamp, ~0u) << "dropped before the timestamp";
    EXPECT_EQ(client->timeScale, 1.0f);
    SBytes infiniteGravity = sim;
    infiniteGravity.PutAt<f32>(160, std::numeric_limits<f32>::infinity());
    Deliver("SQorUpdateSim", infiniteGravity.bytes);
    EXPECT_EQ(client->timeScale, 1.0f);

    Deliver("SQorUpdateSim", sim.bytes);
    EXPECT_EQ(client->roundTimestamp, 700000u);
    EXPECT_EQ(client->timeScale, 0.5f);
    EXPECT_EQ(client->worldOffset.y, 2.0f);
    EXPECT_NEAR(client->worldRotation[1], h, 1e-6);
    EXPECT_NEAR(client->worldRotation[3], h, 1e-6);
    CPhZone* zone = client->GetZone();
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(zone->stepScale, 0.001f) << "never below a thousandth";
    EXPECT_EQ(zone->gravity.x, -20.0f);
    EXPECT_EQ(zone->transform.transform.translation.z, 3.0f);
    EXPECT_NE(zone->zoneFlags & CPhZone::kZoneFlagMovingZone, 0u);

    // Outside play the same message puts both scales back to 1 rather than leaving 0.5 and 0.001
    // in force.
    client->phase = 6;
    Deliver("SQorUpdateSim", sim.bytes);
    EXPECT_EQ(client->timeScale, 1.0f) << "scales apply only while playing";
    EXPECT_EQ(zone->stepScale, 1.0f);
}
} // namespace
} // namespace NZyrQorTest
