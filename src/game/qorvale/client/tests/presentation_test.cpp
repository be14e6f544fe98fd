// The client's presentation step and the per-player effects: what runs by phase and with graphics, the spawn
// shadow range, the predicted shield, the recording test, healing and power parameters, what a hosted match
// leaves out, the support extents, and a pending attack's collision events firing once.
#include "game/qorvale/client/player_state_bits.h"
#include "game/qorvale/client/tests/client_fixture.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "os/task_kernel.h"
#include "physics/ph_body.h"
#include "physics/tests/thread_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
// Gives each test a client in play with two players, entity ids 100 and 101 in slots 0 and 1.
// Tests edit the game state directly, run the effects, then read the entity parameters and
// recorded events.
class CPresentationTest : public CQorClientTest
{
protected:
    void SetUp() override
    {
        CQorClientTest::SetUp();
        MakeClient();
        Prepare();
    }
    // Kept apart from SetUp so that a derived fixture can change the client between its creation
    // and the making of the players.
    void Prepare()
    {
        client->recordEvents = true;
        client->showsGraphics = true;
        client->phase = CQorClient::kPhasePlaying;
        for (u64 slot : {0, 1})
        {
            // The players stand three units apart, so their unit cubes do not touch.
            SQorEntity* player = AddServerBodyEntity(
                client.get(), 100 + slot, m_cubes.Make(client->GetZone(), {3.0f * static_cast<f32>(slot), 0.0f, 0.0f}, true));
            std::strncpy(player->category, "actor|player", sizeof(player->category) - 1);
            player->playerSlot = slot;
            client->playerIds[slot] = client->activePlayerIds[slot] = player->id;
        }
    }
    SQorEntity* Player(u64 slot) { return client->FindEntity(100 + slot); }
    // Changes the current state only. A test that needs a transition calls NextState first, so the
    // previous state keeps the old bit.
    void SetState(u64 slot, u32 bit, bool on) { SetPlayerStateBit(&client->currentState.players[slot], bit, on); }
    // A new game state: the current one becomes the previous.
    void NextState() { client->previousState = client->currentState; }
    // The default of -1 tells a parameter that was never written from one written as 0.
    f32 Parm(u64 slot, const std::string& name, f32 def = -1.0f)
    {
        return Player(slot)->GetParm(CSymbol64(CSymbol64::HashString(name.c_str())), def);
    }
    std::vector<std::string> EventsOf(u64 slot)
    {
        // Takes the whole log and keeps one slot's share, so the other slots' events are gone
        // after the call. The colon in the prefix keeps id 100 from matching 1000.
        std::vector<std::string> out;
        const std::string prefix = std::to_string(100 + slot) + ":";
        for (const std::string& event : TakeRecordedEvents())
            if (event.compare(0, prefix.size(), prefix) == 0)
                out.push_back(event.substr(prefix.size()));
        return out;
    }

    CCubeMaker m_cubes;
};

TEST_F(CPresentationTest, WithoutGraphicsOrAfterTheRoundNoEffectsRun)
{
    // The cases that must write nothing come first, because a parameter stays on the entity once
    // it is written and would hide a later failure.
    client->showsGraphics = false;
    client->Present();
    EXPECT_EQ(Parm(0, "events|player|parms|can_jump"), -1.0f);
    client->showsGraphics = true;
    for (const u32 phase : {CQorClient::kPhasePostRound, CQorClient::kPhaseEnded, CQorClient::kPhaseChooser})
    {
        client->phase = phase;
        client->Present();
        EXPECT_EQ(Parm(0, "events|player|parms|can_jump"), -1.0f) << phase;
    }
    client->phase = CQorClient::kPhasePlaying;
    client->Present();
    // The value 0 instead of -1 proves that the effects ran this time.
    EXPECT_EQ(Parm(0, "events|player|parms|can_jump"), 0.0f);
}

TEST_F(CPresentationTest, TheShadowRangeWidensWhileALocalPlayerSpawns)
{
    struct SCase
    {
        f32 level;
        f32 raised;
    };
    // A range of 120 is raised to 300 while the player spawns. One of 500 is already wider and
    // keeps its value, yet the raise still counts as a write.
    for (const SCase& c : {SCase{120.0f, 300.0f}, SCase{500.0f, 500.0f}})
    {
        SCOPED_TRACE(c.level);
        client->levelShadowDistance = c.level;
        // A new renderer record starts the write count afresh for each case.
        client->renderer = {};
        client->renderer.shadowCascadeDistance = c.level;
        SetState(0, kStateSpawning, true);
        client->Present();
        EXPECT_EQ(client->renderer.shadowCascadeDistance, c.raised);
        client->Present();
        EXPECT_EQ(client->renderer.writes, 1u) << "kept raised without writing again";
        SetState(0, kStateSpawning, false);
        client->Present();
        EXPECT_EQ(client->renderer.shadowCascadeDistance, c.level);
        // One write raised the range and one restored it. The presents in between and after add
        // none, as the client writes only on a change.
        EXPECT_EQ(client->renderer.writes, 2u);
        client->Present();
        EXPECT_EQ(client->renderer.writes, 2u);
    }
}

TEST_F(CPresentationTest, ARequestedShieldShowsAtOnceUnlessTheStateShowsItAlready)
{
    SQorLocalPlayer* player = client->localPlayers[0];
    // Bit 20 of the buttons is the shield request. It stays held for the rest of the test.
    player->currentInput.buttons |= 1ull << 20;
    client->Present();
    const SQorPlayerStateView shown(client->currentState.players[0]);
    EXPECT_TRUE(shown.Has(kStateShielding));
    EXPECT_TRUE(shown.Has(kStateShieldPredicted));
    // Wipes the first prediction. With the shield already in the state, the same held button must
    // not mark it as predicted.
    client->currentState.players[0] = {};
    SetState(0, kStateShielding, true);
    client->Present();
    EXPECT_FALSE(SQorPlayerStateView(client->currentState.players[0]).Has(kStateShieldPredicted));
}

TEST_F(CPresentationTest, FramesAreRecordedOnlyInPlayWithAClipAndTwoGameStates)
{
    client->recorderClipOpen = true;
    // The number of received states is a bit field inside clientFlags, so the old count is masked
    // out before the new one goes in and the other flags survive.
    client->clientFlags = (client->clientFlags & ~CQorClient::kStatesReceivedMask) | (1u << CQorClient::kStatesReceivedShift);
    EXPECT_FALSE(client->IsRecordingFrames());
    // Two states are the least that allow recording. The clip is then closed to show that the
    // count alone is not enough.
    client->clientFlags = (client->clientFlags & ~CQorClient::kStatesReceivedMask) | (2u << CQorClient::kStatesReceivedShift);
    EXPECT_TRUE(client->IsRecordingFrames());
    client->recorderClipOpen = false;
    EXPECT_FALSE(client->IsRecordingFrames());
}

TEST_F(CPresentationTest, HealingFollowsARiseFromAPositiveHealthOnly)
{
    struct SStep
    {
        i32 health;
        f32 healing;
        std::vector<std::string> events;
    };
    // The rise from 0 to 40 is no healing because it starts from zero. 40 to 50 sets the parameter
    // and plays the begin event, the next equal value plays the end event once, and the last step
    // is quiet.
    const SStep steps[] = {{0, 0.0f, {}},
                           {40, 0.0f, {}},
                           {50, 1.0f, {"events|player|healbegin"}},
                           {50, 0.0f, {"events|player|healend"}},
                           {50, 0.0f, {}}};
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(step.health);
        // Must come before the health is written, so that the previous state holds the last step's
        // health.
        NextState();
        // Word 26 of a player's state is the health.
        client->currentState.players[0].words[26] = static_cast<u32>(step.health);
        client->StartEffectsJobs();
        // The parameters are read only after this call, since the effects jobs may run on worker
        // threads.
        client->FinishEffectsJobs();
        EXPECT_EQ(Parm(0, "events|player|parms|healing"), step.healing);
        EXPECT_EQ(EventsOf(0), step.events);
    }
}

TEST_F(CPresentationTest, APowerChangeClearsTheOldPowersParametersAndEquipsTheNew)
{
    // The state carries only the hash of a power, while its parameter paths end in its name, so
    // both names must be registered first.
    client->SetSymbolName(CSymbol64(CSymbol64::HashString("alpha")), "alpha");
    client->SetSymbolName(CSymbol64(CSymbol64::HashString("beta")), "beta");
    auto power = [this](const char* name) {
        const u64 symbol = CSymbol64::HashString(name);
        // The 64-bit hash spans words 2 and 3, hence the copy by bytes.
        std::memcpy(&client->currentState.players[0].words[2], &symbol, 8);
    };
    power("alpha");
    SetState(0, kStatePowerActive, true);
    client->StartEffectsJobs();
    client->FinishEffectsJobs();
    EXPECT_EQ(Parm(0, "events|player|parms|powerup|active|alpha"), 1.0f);
    // The first round goes from an active alpha to an active beta, the second from beta to an
    // alpha that is equipped but not active.
    for (const bool active : {true, false})
    {
        SCOPED_TRACE(active);
        // Moves the power of the last round into the previous state. Without it the client would
        // see no change and have no old power to clear.
        NextState();
        power(active ? "beta" : "alpha");
        SetState(0, kStatePowerActive, active);
        client->StartEffectsJobs();
        client->FinishEffectsJobs();
        const char* old = active ? "alpha" : "beta";
        const char* now = active ? "beta" : "alpha";
        // Both parameters of the old power must drop to 0, else two powers would show as equipped
        // at once.
        EXPECT_EQ(Parm(0, std::string("events|player|parms|powerup|equipped|") + old), 0.0f);
        EXPECT_EQ(Parm(0, std::string("events|player|parms|powerup|active|") + old), 0.0f);
        EXPECT_EQ(Parm(0, std::string("events|player|parms|powerup|equipped|") + now), 1.0f);
        EXPECT_EQ(Parm(0, std::string("events|player|parms|powerup|active|") + now), active ? 1.0f : 0.0f);
        EXPECT_EQ(Parm(0, "events|player|parms|powerup|isequipped"), 1.0f);
        EXPECT_EQ(Parm(0, "events|player|parms|powerup|isactive"), active ? 1.0f : 0.0f);
    }
}

TEST_F(CPresentationTest, ASupportExtentIsTheParticlesReachAlongTheEntitysAxes)
{
    client->StartEffectsJobs();
    client->FinishEffectsJobs();
    // The unit cube about its centre.
    const char* names[8] = {"right", "left", "up", "down", "fwd", "back", "grav", "ngrav"};
    // A cube with sides of 1 reaches 0.5 from its centre each way. Left, down and back are
    // negative because they are measured along the right, up and forward axes.
    const f32 expected[8] = {0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 1.0f, 0.0f};
    for (u32 i = 0; i < 8; ++i)
        EXPECT_NEAR(Parm(0, std::string("events|player|parms|support|") + names[i]), expected[i], 1e-5f) << names[i];
}

TEST_F(CPresentationTest, APendingAttackFiresItsCollisionEventsOnceOnItsFirstFrame)
{
    // The attack stays in the list for all three frames, so a second event would mean that it
    // fires again while pending.
    SQorChargeCollision* attack = client->AddChargeCollision();
    attack->idA = 101;
    attack->idB = 100;
    std::vector<std::string> played;
    for (int frame = 0; frame < 3; ++frame)
    {
        client->StartEffectsJobs();
        client->FinishEffectsJobs();
        for (const std::string& event : EventsOf(0))
            if (event.find("collision") != std::string::npos)
                played.push_back(event);
    }
    EXPECT_EQ(played, std::vector<std::string>{"events|player|collision|enemy"});
    client->chargeCollisions.Clear();
    client->StartEffectsJobs();
    client->FinishEffectsJobs();
    // With the list empty, the next run must leave no contact bit behind.
    EXPECT_EQ(client->contactMask, 0u);
}

// The eight jobs on four workers, with the local player presenting meanwhile, leave every player the parameters
// and events they leave on one thread.
TEST_F(CPresentationTest, TheEffectsJobsOnWorkersMatchOneThread)
{
    // The fixture has made slots 0 and 1, and these six bring the count to eight.
    for (u64 slot = 2; slot < 8; ++slot)
    {
        SQorEntity* player = AddServerBodyEntity(
            client.get(), 100 + slot, m_cubes.Make(client->GetZone(), {3.0f * static_cast<f32>(slot), 0.0f, 0.0f}, true));
        player->playerSlot = slot;
        client->playerIds[slot] = client->activePlayerIds[slot] = player->id;
    }
    const auto run = [&]
    {
        std::vector<std::string> out;
        for (u64 frame = 0; frame < 3; ++frame)
        {
            NextState();
            for (u64 slot = 0; slot < 8; ++slot)
            {
                // The health climbs by the slot number each frame: slot 3 goes 10, 13, 16 while
                // slot 0 stays at 10. Both healing and steady players are thus in each run.
                client->currentState.players[slot].words[26] = static_cast<u32>(10 + frame * slot);
                // Neighbouring slots differ and each slot flips on every frame, so the slam bit
                // changes for all players.
                SetState(slot, kStateSlam, (frame + slot) % 2 == 0);
            }
            client->Present();
        }
        for (u64 slot = 0; slot < 8; ++slot)
            for (const char* name : {"events|player|parms|healing", "events|player|parms|damage",
                                     "events|player|parms|support|up", "events|player|parms|dist_to_local"})
                out.push_back(std::to_string(Parm(slot, name)));
        std::vector<std::string> events = TakeRecordedEvents();
        // Workers may record events in any order, so only the sorted lists can be compared. The
        // parameters above are already read in slot order.
        std::sort(events.begin(), events.end());
        out.insert(out.end(), events.begin(), events.end());
        return out;
    };
    const std::vector<std::string> alone = run();
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CTaskScheduler kernel;
    ASSERT_EQ(kernel.Init(1024, 256, 256, 64, 4, true), kOk);
    SetTaskScheduler(&kernel);
    // The second run must start as the first did, with both states empty and the healing
    // parameter, which the first run leaves raised on some players, back at 0.
    client->currentState = {};
    client->previousState = {};
    for (u64 slot = 0; slot < 8; ++slot)
        Player(slot)->SetParm(CSymbol64(CSymbol64::HashString("events|player|parms|healing")), 0.0f);
    const std::vector<std::string> shared = run();
    // The scheduler is a local, so it is detached before it shuts down and nothing later can reach
    // it.
    SetTaskScheduler(nullptr);
    kernel.Shutdown();
    EXPECT_EQ(alone, shared);
}

// Repeats the steps of its base, whose SetUp would already have made the players, so that the
// hosting flag is set before Prepare.
class CHostedPresentationTest : public CPresentationTest
{
protected:
    void SetUp() override
    {
        CQorClientTest::SetUp();
        MakeClient();
        client->flags |= kQorEnvHosting;
        Prepare();
    }
};

TEST_F(CHostedPresentationTest, AHostedMatchShowsNoShieldOrDeformationButTheThrowStillBegins)
{
    // The previous state keeps zeros in words 20 and 31, so the ids written below count as new.
    NextState();
    SetState(0, kStateShielding, true);
    client->currentState.players[0].words[20] = 3; // a new throw id
    client->currentState.players[0].words[31] = 77; // a new grab resolution
    SetState(0, kStateAirGrab, true);
    client->StartEffectsJobs();
    client->FinishEffectsJobs();
    // The full list is compared, so an event for the shield or the grab would fail here as well.
    EXPECT_EQ(EventsOf(0), std::vector<std::string>{"events|player|throwbegin"});
    EXPECT_FALSE(Player(0)->IsBlockActive());
    EXPECT_FALSE(Player(0)->IsSquishActive());
    EXPECT_FALSE(Player(0)->IsBendActive());
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
// Checks what a local player's visibility pass records for each entity. In the flags, bit 0 means
// on screen and bit 1 hidden behind the level.
class CVisibilityTest : public CPresentationTest
{
protected:
    void SetUp() override
    {
        CPresentationTest::SetUp();
        player = client->localPlayers[0];
        // The eye behind the players, looking along +z.
        player->lookAtCamera->eye[1] = 0.5f;
        player->lookAtCamera->eye[2] = -10.0f;
    }
    SQorVisibility Record(u64 id)
    {
        bool existed = false;
        // The lookup adds a missing record, so the check on existed is what shows that the pass
        // made it. Call UpdateVisibility before this; the result is a copy.
        SQorVisibility* record = player->FindOrAddVisibility(id, &existed);
        EXPECT_TRUE(existed);
        return *record;
    }
    SQorEntity* Wall(const char* category, const CVector3& at)
    {
        SQorEntity* wall = AddServerBodyEntity(client.get(), 300, m_cubes.Make(client->GetZone(), at, true));
        std::strncpy(wall->category, category, sizeof(wall->category) - 1);
        // Ties the wall's bodies to its entity, whose category decides whether it hides anything.
        wall->SetBodiesOwnerId(wall->id);
        return wall;
    }
    SQorLocalPlayer* player = nullptr;
};

TEST_F(CVisibilityTest, PlayersInFrontAreOnScreenAndThoseBehindTheEyeAreNot)
{
    // Slot 0 at z 0 is now behind the eye at z 1, and slot 1 is moved to z 8, ahead of it.
    player->lookAtCamera->eye[2] = 1.0f; // between slot 0 (behind) and slot 1 (ahead)
    PhGetBody(Player(1)->GetRootBodyHandle())->Teleport({0.0f, 0.0f, 8.0f}, false, true, false);
    player->UpdateVisibility();
    EXPECT_EQ(Record(100).flags & 1u, 0u);
    EXPECT_EQ(Record(101).flags & 1u, 1u);
    EXPECT_GT(Record(101).distance, 0.0f);
}

TEST_F(CVisibilityTest, AnAsleepBodyKeepsAFreshRecord)
{
    // A nonzero sleep stamp marks the body as asleep.
    PhGetBody(Player(1)->GetRootBodyHandle())->sleepStamp = 1;
    player->UpdateVisibility();
    const SQorVisibility record = Record(101);
    EXPECT_EQ(record.flags, 0u);
    // An infinite distance is the fresh record's own value; the pass added the record but measured
    // nothing.
    EXPECT_EQ(record.distance, std::numeric_limits<f32>::infinity());
}

TEST_F(CVisibilityTest, ALevelWallHidesAPlayerAndAnotherPlayerDoesNot)
{
    // Slot 1 at x = 3: a wall on its line of sight.
    PhGetBody(Player(1)->GetRootBodyHandle())->Teleport({0.0f, 0.0f, 10.0f}, false, true, false);
    Wall("actor|player", {1.3f, 0.0f, 0.0f});
    player->UpdateVisibility();
    EXPECT_EQ(Record(101).flags & 2u, 0u) << "a player in between hides nothing";
    // The same entity in the same place changes only its category, so the category alone explains
    // the different result.
    std::strncpy(client->FindEntity(300)->category, "level", 63);
    // Drops the records of the first pass, so the next reading cannot come from them.
    player->ClearVisibility();
    player->UpdateVisibility();
    EXPECT_EQ(Record(101).flags & 2u, 2u);
    EXPECT_EQ(Record(100).flags & 2u, 0u);
}
} // namespace
} // namespace NZyrQorTest
