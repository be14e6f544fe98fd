// The server object: its flags, a failed configuration, its accessor slots, the message-name registry, the
// statistics layouts and the frame order as the game runs it.
#include "containers/message_names.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include "os/task_kernel.h"
#include "physics/tests/thread_ring.h"

#include <chrono>
#include <filesystem>
#include <thread>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Checks the server object from construction to the end of a match: its flags and accessors, the
// statistics sets, the state it reports to the lobby, and which steps a frame runs in which match
// state. Each test that needs a server makes one, puts the match state and round fields in place
// by hand, then calls a single operation or a whole frame. Results are read from counters on the
// server's hooks, from messages a peer received, from captured log lines and from the lobby's
// session data. Hook counters add up over calls, so tests compare running totals or reset them
// first.
class CServerObjectTest : public CServerTest
{
};
} // namespace

TEST_F(CServerObjectTest, OfflineAndOnlineServersCarryOppositeFlags)
{
    MakeServer(true);
    EXPECT_NE(server->flags & 0x80u, 0u);
    EXPECT_EQ(server->flags & 0x8000u, 0u);
    EXPECT_NE(server->flags & kQorEnvServer, 0u);
    EXPECT_EQ(server->matchState, 0);
    // The first server is deleted before the broadcaster it used, and both are gone before
    // MakeServer runs again.
    DeleteFromCurrent(server);
    server = nullptr;
    CBroadcaster::Destroy(&broadcaster);

    MakeServer(false);
    EXPECT_EQ(server->flags & 0x80u, 0u);
    EXPECT_NE(server->flags & 0x8000u, 0u);
}

TEST_F(CServerObjectTest, MissingScreenStatsLeavesAFailedServerThatAnswersNothing)
{
    // The file has to be gone before MakeServer, because the configuration is loaded while the
    // server is made.
    std::filesystem::remove(m_json + "/screen_stats.json");
    MakeServer();
    EXPECT_EQ(server->matchState, 11);
    EXPECT_GE(CLogCapture::Count(kLogError, "screen_stats.json"), 1u) << "the failed load is reported";
    CTestPeer* peer = AddPeer("client", 0);
    peer->SendClientReady();
    PumpFor(10);
    for (u32 i = 0; i < kQorServerHandlerCount; ++i)
        EXPECT_EQ(GetServerHandlerCalls(i), 0u) << "no listener is registered";
    // Frames must not bring a failed server back: state 11 holds through all five, and the peer
    // hears nothing.
    for (int i = 0; i < 5; ++i)
        Frame();
    EXPECT_EQ(server->matchState, 11);
    EXPECT_TRUE(peer->received.empty());
}

TEST_F(CServerObjectTest, AccessorSlotsAnswerTheirNeutralValuesOutsideTheSlots)
{
    MakeServer();
    ASSERT_NE(server->AddPlayer(2, 5, 77, false), nullptr);
    EXPECT_EQ(server->AddPlayer(2, 1, 78, false), nullptr) << "a taken slot stays as it was";
    EXPECT_EQ(server->GetPlayerTeam(2), 5);
    EXPECT_EQ(server->GetPlayerTeam(3), -1) << "empty slot";
    EXPECT_EQ(server->GetPlayerTeam(8), -1) << "slot 8, where the base answers 8";
    EXPECT_EQ(server->GetPlayerEntity(9), nullptr);
    EXPECT_STREQ(server->GetPlayerFormText(8), "");
    EXPECT_EQ(server->GetPlayerClass(8), 0u);
    // Three fields packed in one word: 3 from bit 1, 42 from bit 9 and 7 from bit 25. Slot 1 has
    // no player, so these accessors read the loadout alone and need no player record.
    server->match.loadouts[1].packed = (3ull << 1) | (42ull << 9) | (7ull << 25);
    EXPECT_EQ(server->GetPlayerClass(1), 3u);
    EXPECT_EQ(server->GetPlayerBits9to24(1), 42u);
    EXPECT_EQ(server->GetPlayerBits25to40(1), 7u);

    struct SCase
    {
        const char* gameType;
        int team;
    };
    // The answer depends on the game type's symbol; form_ball counts as a team game although its
    // name does not say so.
    for (const SCase& c :
         {SCase{"team_deathmatch", 1}, SCase{"form_ball", 1}, SCase{"deathmatch", 0}, SCase{"practice", 0}})
    {
        server->match.gameType = CSymbol64(CSymbol64::HashString(c.gameType));
        EXPECT_EQ(server->IsTeamGameType(), c.team) << c.gameType;
    }
}

TEST_F(CServerObjectTest, MessageNamesResolveAndAnUnregisteredIdPrintsAsUnknown)
{
    const char* name = nullptr;
    ASSERT_TRUE(GetMessageName(ZYR_SYM("SQorCreateEntity").Value(), &name));
    EXPECT_STREQ(name, "SQorCreateEntity");
    ASSERT_TRUE(GetMessageName(ZYR_SYM("SNSRefreshProfileFromServer").Value(), &name));
    EXPECT_STREQ(name, "SNSRefreshProfileFromServer");
    EXPECT_FALSE(GetMessageName(ZYR_SYM("SQorNoSuchMessage").Value(), &name));
    EXPECT_STREQ(MessageNameOf(ZYR_SYM("SQorNoSuchMessage").Value()), MessageNameOf(ZYR_SYM("SQorNorThisOne").Value()))
        << "unknown ids share the registry's name for unknown messages";
}

TEST_F(CServerObjectTest, StatisticsLayoutsHoldTheirCountersInOrder)
{
    CQorStatSet match;
    ASSERT_TRUE(match.InitMatchStats());
    EXPECT_FALSE(match.InitMatchStats()) << "a set is built once";
    u32 n = 0;
    for (const CQorStatCounter* c = match.First(); c != nullptr; c = c->next)
        ++n;
    EXPECT_EQ(n, 57u);
    EXPECT_STREQ(match.First()->name, "TeamRank");
    const CQorStatCounter* streak = match.Find(ZYR_SYM("SurvivalStreak_avg"));
    ASSERT_NE(streak, nullptr);
    // A counter is found both by its full name and without the suffix. The suffix goes with the
    // mode: _avg is an average here, and _max a maximum in the profile set below.
    EXPECT_EQ(streak, match.Find(ZYR_SYM("SurvivalStreak")));
    EXPECT_EQ(streak->kind, kStatKindFloat);
    EXPECT_EQ(streak->mode, kStatModeAverage);

    CQorStatSet profile;
    ASSERT_TRUE(profile.InitProfileStats());
    n = 0;
    const CQorStatCounter* last = nullptr;
    // Counts the list and remembers its tail, so that both the length and the final position of
    // PrestigeRank are pinned.
    for (const CQorStatCounter* c = profile.First(); c != nullptr; c = c->next, ++n)
        last = c;
    EXPECT_EQ(n, 81u);
    EXPECT_STREQ(last->name, "PrestigeRank");
    EXPECT_EQ(profile.Find(ZYR_SYM("PlayScore_max"))->mode, kStatModeMax);

    // One merge gives value 4 and count 1; the copy has to carry both, since a lost count would
    // change how later values combine.
    match.Find(ZYR_SYM("Kills"))->MergeInt(4);
    const CQorStatSet copy(match);
    ASSERT_NE(copy.Find(ZYR_SYM("Kills")), nullptr);
    EXPECT_EQ(copy.Find(ZYR_SYM("Kills"))->GetInt(), 4);
    EXPECT_EQ(copy.Find(ZYR_SYM("Kills"))->count, 1u);
}

TEST_F(CServerObjectTest, GameFrameRunsTheServerStepsInOrder)
{
    MakeServer(true);
    CQorvale game;
    // The game reaches the server through this link, so it is set before the frame and cleared at
    // the end, ahead of the server's deletion.
    GetQorGameState().links.server = server;
    // Controller slots are plain void pointers. The server's own address merely fills one with
    // something that is not null, so one bot is stepped.
    server->botControllers[3] = server;
    server->matchState = kMatchStatePlaying;
    server->AddPlayer(3, 0, ~0ull, true);
    server->match.roundTime = 0.0f;
    // ProcessEarly comes before Process, as in one game frame; the counts below cover both halves.
    game.ProcessEarly(1.0f / 60.0f);
    game.Process(1.0f / 60.0f);
    // Idle checks go over all eight slots, though only slot 3 has a player.
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::CheckIdle), 8u) << "network step: idle check of every slot";
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::StepPlayer), 1u) << "update: the play sub-step";
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::BotFrameStep), 1u);
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::BotPostStep), 1u);
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::BotPostSync), 1u);
    // Work added to the frame's sync counter has been taken off again by the time Process returns.
    EXPECT_EQ(game.GetMasterSyncCounter()->load(), 0u);
    server->botControllers[3] = nullptr;
    GetQorGameState().links.server = nullptr;
}

TEST_F(CServerObjectTest, OnlineMatchWithoutHumanPlayersEndsInThatFrame)
{
    MakeServer();
    u64 id = 0;
    CTestPeer* peer = AddPeer("client", 1, &id);
    server->AddPlayer(1, 0, id, false);
    server->AddPlayer(4, 1, ~0ull, true);
    server->matchState = kMatchStatePlaying;
    server->match.roundTime = 0.0f;
    Frame();
    EXPECT_EQ(server->matchState, kMatchStatePlaying);
    // One step for each of the two players, the human and the bot.
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::StepPlayer), 2u);

    // Taking the match group from the peer leaves only the bot, and an online match needs a human
    // in it. The peer stays connected, but messages to the match group no longer reach it.
    broadcaster->GetPeerGroups(id) &= ~kQorPeerGroupMatch;
    server->Update(1.0f / 60.0f);
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::EndGame), 1u);
    // The total is still the 2 from the earlier frame, so the check for humans comes before the
    // players are stepped.
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::StepPlayer), 2u) << "no play sub-step in the ending frame";
    EXPECT_EQ(server->matchState, kMatchStateIdle);
    PumpFor(5);
    EXPECT_EQ(peer->Of("SQorServerEndGame").size(), 0u) << "the peer lost the match group";
}

TEST_F(CServerObjectTest, BotJobAddsToTheFrameCounterOtherJobsShare)
{
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    CTaskScheduler kernel;
    ASSERT_EQ(kernel.Init(1024, 256, 256, 64, 3, true), kOk);
    // The scheduler is installed before the server is made, and the bots' job runs on its threads.
    SetTaskScheduler(&kernel);
    MakeServer();
    for (u32 slot = 0; slot < 8; ++slot)
        server->botControllers[slot] = server;
    // Another job of the frame is still counted when the bots' job starts.
    std::atomic<u64> frameCounter{1};
    server->PostBotPlayers(1.0f / 60.0f, &frameCounter);
    // The job runs on other threads, so this polls for up to about ten seconds. It waits for both
    // conditions, because the last post step may be counted before the job has taken itself off
    // the frame counter.
    for (int i = 0; i < 10000 && (GetServerHookCalls(EQorServerHook::BotPostStep) < 8 || frameCounter.load() != 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::BotPostStep), 8u) << "every slot exactly once";
    // The job must add to the counter and subtract its own share. If it stored a value instead,
    // the 1 of the other job would be lost and a frame could end early.
    EXPECT_EQ(frameCounter.load(), 1u) << "the other job's count stays";
    // The slots are emptied before the fixture deletes the server.
    for (void*& controller : server->botControllers)
        controller = nullptr;
    // The global pointer is cleared before the local scheduler shuts down, so nothing can post to
    // a scheduler that is gone.
    SetTaskScheduler(nullptr);
    kernel.Shutdown();
}

TEST_F(CServerObjectTest, LobbyStatusTellsThePhaseRoundsAndTimeLeftInEveryState)
{
    MakeServer();
    struct SCase
    {
        i32 state;
        i32 pausedFrom;
        u32 phase;
    };
    // A paused match (state 10) derives its phase from the state it was paused in. Paused from 5
    // it reports 2, the same as playing, but paused from 6 or 8 it reports 1, where those states
    // themselves report 3.
    const SCase cases[] = {{0, 0, 0},  {5, 0, 2},  {6, 0, 3},  {8, 0, 3},  {3, 0, 1},
                           {11, 0, 1}, {10, 5, 2}, {10, 0, 0}, {10, 6, 1}, {10, 8, 1}};
    server->match.roundNumber = 3;
    server->match.roundTotal = 40000;
    server->match.roundLength = 60.0f;
    server->match.roundTime = 15.5f;
    for (const SCase& c : cases)
    {
        server->matchState = c.state;
        server->pausedFromState = c.pausedFrom;
        server->UpdateNetwork(1.0f / 60.0f);
        ASSERT_EQ(lobby.sessionData.size(), 8u);
        // The word holds the phase in bits 0 to 1, the round number in bits 2 to 16 and the round
        // total in bits 17 to 31. The time left follows as a float at offset 4.
        const u32 word = ReadAt<u32>(lobby.sessionData, 0);
        EXPECT_EQ(word & 3, c.phase) << c.state << " from " << c.pausedFrom;
        EXPECT_EQ((word >> 2) & 0x7FFF, 3u);
        // 40000 does not fit in 15 bits: 40000 - 32768 = 7232 is what arrives.
        EXPECT_EQ(word >> 17, 40000u & 0x7FFF) << "the total wraps to its low 15 bits";
        // 60 - 15.5 = 44.5 seconds left.
        EXPECT_EQ(ReadAt<f32>(lobby.sessionData, 4), 44.5f);
    }
    // The round has run 30 seconds past its length, so the plain difference would be -30.
    server->match.roundTime = 90.0f;
    server->UpdateNetwork(1.0f / 60.0f);
    EXPECT_EQ(ReadAt<f32>(lobby.sessionData, 4), 0.0f) << "never below 0";
}

TEST_F(CServerObjectTest, EntitiesLeavingTheKillRadiusAreRemovedAfterTheWalk)
{
    MakeServer();
    CTestPeer* peer = AddPeer("client", 0);
    CCubeMaker cubes;
    // The fourth component is the radius. The cubes stand at x = 0, 8, 16 and 24, so the first two
    // are within 10 and the other two are outside.
    server->killVolume[3] = 10.0f;
    u64 ids[4];
    for (u32 i = 0; i < 4; ++i)
    {
        SQorEntity* entity =
            AddBodyEntity(server, cubes.Make(server->GetZone(), {static_cast<f32>(i) * 8.0f, 0.0f, 0.0f}, true));
        ASSERT_NE(entity, nullptr);
        entity->flags |= 1ull << 17;
        ids[i] = entity->id;
    }
    server->matchState = kMatchStatePlaying;
    server->SendEntityUpdates();
    EXPECT_NE(server->FindEntity(ids[0]), nullptr);
    EXPECT_NE(server->FindEntity(ids[1]), nullptr);
    EXPECT_EQ(server->FindEntity(ids[2]), nullptr);
    EXPECT_EQ(server->FindEntity(ids[3]), nullptr);
    PumpFor(5);
    // One destroy message for each removed entity, and none for the two that stay.
    EXPECT_EQ(peer->Of("SQorDestroyEntity").size(), 2u);
}

TEST_F(CServerObjectTest, PostMatchConstraintPullsPlayersBackOntoTheirCircle)
{
    MakeServer();
    CCubeMaker cubes;
    struct SCase
    {
        const char* what;
        u64 flags;
        f32 offset;
        f32 expectedDistance;
    };
    // The offset is the horizontal distance from the anchor before the call, and the circle has a
    // radius of 3: a landed player at 5 is pulled to 3. Where 0.0001 is expected, the body ends
    // practically on the anchor.
    const SCase cases[] = {
        {"on the circle", SQorPlayerRecord::kPostMatchLanded, 3.0f, 3.0f},
        {"outside", SQorPlayerRecord::kPostMatchLanded, 5.0f, 3.0f},
        {"not landed: held at the anchor", 0, 2.0f, 0.0001f},
        {"kicked: free", SQorPlayerRecord::kPostMatchKicked, 5.0f, 5.0f},
        {"kicked and held", SQorPlayerRecord::kPostMatchKicked | SQorPlayerRecord::kPostMatchHeld, 5.0f, 0.0001f},
    };
    u32 slot = 0;
    for (const SCase& c : cases)
    {
        SQorPlayerRecord* record = server->AddPlayer(slot, 0, ~0ull, true);
        // Players stand 20 units apart, so that no body touches another.
        SQorEntity* entity =
            AddBodyEntity(server, cubes.Make(server->GetZone(), {static_cast<f32>(slot) * 20.0f, 1.0f, 0.0f}, true));
        // The record must name its entity, since GetPlayerBody finds the body through the slot.
        record->entityId = entity->id;
        record->flags |= c.flags;
        CPhBody* body = PhGetBody(entity->GetRootBodyHandle());
        // The centre is brought up to date before it is read; the anchor below is measured from
        // it.
        body->UpdateCentre();
        // The anchor hangs at height 50, far above the body at about 1, so any vertical pull would
        // show in the height check below.
        record->postMatchAnchor = {body->centre.x - c.offset, 50.0f, body->centre.z};
        ++slot;
    }
    server->matchState = kMatchStatePostMatch;
    server->ApplyPostMatchConstraint();
    slot = 0;
    for (const SCase& c : cases)
    {
        const SQorPlayerRecord* record = server->GetPlayer(slot++);
        CPhBody* body = server->GetPlayerBody(record->Slot());
        body->UpdateCentre();
        const f32 dx = body->centre.x - record->postMatchAnchor.x;
        const f32 dz = body->centre.z - record->postMatchAnchor.z;
        EXPECT_NEAR(std::sqrt(dx * dx + dz * dz), c.expectedDistance, 1e-3f) << c.what;
        EXPECT_NEAR(body->centre.y, 1.0f, 0.6f) << c.what << ": no vertical pull";
    }
}

TEST_F(CServerObjectTest, UpdateRunsTheStepOfTheMatchStateAndTheClockOnlyInPlay)
{
    MakeServer(true);
    server->AddPlayer(0, 0, ~0ull, true);
    server->match.roundTime = 0.0f;
    struct SCase
    {
        i32 state;
        u64 phaseSteps;
        u64 playSteps;
    };
    // State 5 runs only the play step, state 8 runs both, and 0, 7, 10 and 11 run neither; the
    // other states run only their phase step.
    const SCase cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 0},  {5, 0, 1},
                           {6, 1, 0}, {7, 0, 0}, {8, 1, 1}, {9, 1, 0}, {10, 0, 0}, {11, 0, 0}};
    for (const SCase& c : cases)
    {
        // Counters keep adding up, so each case starts from zero.
        ResetServerHooks();
        server->matchState = c.state;
        server->Update(1.0f / 60.0f);
        EXPECT_EQ(GetServerHookCalls(EQorServerHook::StepPhase), c.phaseSteps) << c.state;
        // The post-match show's reduced play step runs the per-player steps too.
        EXPECT_EQ(GetServerHookCalls(EQorServerHook::StepPlayer), c.playSteps) << c.state;
    }

    ResetServerHooks();
    server->matchState = kMatchStatePostRound;
    // Taken after the loop, since the states tried there may have moved the word already.
    const u32 word = server->matchWord;
    server->Update(1.0f / 60.0f);
    EXPECT_EQ(server->matchWord, word) << "no match clock outside play and the post-match";
    server->matchState = kMatchStatePlaying;
    server->Update(1.0f / 60.0f);
    // Lets measurable time pass on the stopwatch between the two updates, so the clock cannot
    // still read 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server->Update(1.0f / 60.0f);
    // The word counts updates in play, one for each call, however much time went by between them.
    EXPECT_EQ(server->matchWord, word + 2);
    EXPECT_GT(server->clockMicros, 0u) << "the clock follows the match stopwatch";
}
