/*
 * Calls a client's frame steps one at a time and checks what each does by match phase: when server
 * silence stops physics, how queued entity updates are applied, which clocks move and which hooks
 * run. Tests put the client into a state by writing its fields, such as phase and serverPeer,
 * instead of playing a match. Silence is made by moving the fixture's clock by hand. The hooks and
 * the update applier have no captures, so what they record goes to static or global storage that
 * the test clears first.
 */
#include "broadcast/broadcast_wire.h"
#include "game/qorvale/client/client_frame_hooks.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "os/time_source.h"
#include "physics/ph_world.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NZyrQorTest
{
namespace
{
constexpr f32 kClientFrame = 1.0f / 60.0f;

class CQorClientFrameTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        ResetClientWorkers();
        ResetClientFrameHooks();
    }
    void TearDown() override
    {
        // The client goes before the base tear-down, because it was set up on the peer's
        // broadcaster and with the address of device.
        client.reset();
        ResetClientWorkers();
        ResetClientFrameHooks();
        CServerTest::TearDown();
    }
    // A client on a peer connected to the server, with "hud|update_lag" as given.
    void MakeConnectedClient(i64 updateLag, u32 devices = 1)
    {
        WriteJson(m_json, "client_config.json", R"({"hud": {"update_lag": )" + std::to_string(updateLag) + "}}");
        MakeServer(true);
        // The two ids name opposite ends of one connection: peerOnServer is where the server sends
        // to reach this client, and peer->serverPeer is the server as the client addresses it.
        peer = AddPeer("client", 0, &peerOnServer);
        SQorClientSetup setup;
        setup.broadcaster = peer->Broadcaster();
        setup.serverPeer = peer->serverPeer;
        // The local players share one device; these tests need their number, not separate input.
        for (u32 i = 0; i < devices; ++i)
            setup.userDevices.push_back(&device);
        client = std::make_unique<CQorClient>(setup);
    }
    // Moves the clock on with only the client's broadcaster running: the server says nothing.
    void Silence(u64 micros)
    {
        // The server's broadcaster is not run here, so the client sees time pass without hearing
        // anything.
        m_clock.now += micros;
        peer->Broadcaster()->Update();
    }
    // The server says something to the client and both broadcasters run.
    void Hear()
    {
        const u32 word = 0;
        broadcaster->Send(ZYR_SYM("SQorPause").Value(), 0, &word, 4, nullptr, 0, peerOnServer, ~0ull, 1.0f, ~0ull);
        PumpFor(3);
    }
    // Tests compare two readings of this count rather than expect a value.
    u64 Steps() { return GetCurrentPhWorld()->GetStepCount(); }

    CTimelineDevice device;
    CTestPeer* peer = nullptr;
    u64 peerOnServer = ~0ull;
    std::unique_ptr<CQorClient> client;
};

TEST_F(CQorClientFrameTest, ASilentServerFreezesTheLiveWorldUntilItIsHeardAgain)
{
    MakeConnectedClient(500);
    client->phase = CQorClient::kPhasePlaying;
    Hear();
    client->Process(kClientFrame);
    EXPECT_FALSE(client->IsLagging());
    u64 before = Steps();
    client->AdvancePhysics(kClientFrame);
    EXPECT_GT(Steps(), before) << "a heard server lets physics run";

    Silence(400000);
    client->Process(kClientFrame);
    EXPECT_FALSE(client->IsLagging()) << "400 ms is within the allowed 500";
    // Silence runs on from the last message heard, not from the last frame, so this adds to the
    // 400 ms before.
    Silence(200000);
    client->Process(kClientFrame);
    EXPECT_TRUE(client->IsLagging()) << "600 ms of silence";
    before = Steps();
    client->AdvancePhysics(kClientFrame);
    client->PostClientPlayers(kClientFrame);
    EXPECT_EQ(Steps(), before) << "physics stands still while lagging";
    // Post-match is the other phase with physics. No Process has run since the lag was found, so
    // it still holds and the count must stay put.
    client->phase = CQorClient::kPhasePostMatch;
    client->AdvancePhysics(kClientFrame);
    EXPECT_EQ(Steps(), before);

    Hear();
    client->Process(kClientFrame);
    EXPECT_FALSE(client->IsLagging()) << "the next frame that hears the server resumes";
    client->AdvancePhysics(kClientFrame);
    EXPECT_GT(Steps(), before);

    // Outside play and post-match physics never runs, lagging or not.
    client->phase = 6;
    // Read anew, since the resumed step above has moved the count on.
    before = Steps();
    client->AdvancePhysics(kClientFrame);
    EXPECT_EQ(Steps(), before);
}

TEST_F(CQorClientFrameTest, WithoutAnAllowedLagAnySilenceLagsAndAnUnknownServerAlways)
{
    MakeConnectedClient(0);
    Hear();
    Silence(1000);
    client->Process(kClientFrame);
    EXPECT_TRUE(client->IsLagging()) << "1 ms over 0";
    client->serverPeer = kPeerIdSelf;
    // Ten seconds would be far over the limit of 0, so only the self id can keep the client from
    // lagging.
    Silence(10000000);
    client->Process(kClientFrame);
    EXPECT_FALSE(client->IsLagging()) << "a hosted client hears itself";
    EXPECT_EQ(client->GetServerSilenceMilliseconds(), 0.0f);
    // With a peer id it has no connection to, the client reports infinite silence, which is over
    // any finite limit.
    client->serverPeer = 0x7777;
    EXPECT_TRUE(std::isinf(client->GetServerSilenceMilliseconds()));
    client->Process(kClientFrame);
    EXPECT_TRUE(client->IsLagging());
}

// How often each pending index was applied (from task workers).
std::array<std::atomic<u32>, 16> g_appliedIndexes;

TEST_F(CQorClientFrameTest, PendingEntityUpdatesAreAppliedOnceEachAndEmptied)
{
    MakeConnectedClient(500, 2);
    EXPECT_EQ(QorParallelJobCount(9, CQorClient::kUpdateEntityChunk, 8), 2u)
        << "9 updates in chunks of 4 over 8 workers: 3 jobs, the caller takes one";
    for (std::atomic<u32>& count : g_appliedIndexes)
        count.store(0);
    // The applier may run on several workers at once, hence the atomic adds.
    SetEntityUpdateApplier([](CQorClient*, u32 index) { g_appliedIndexes[index].fetch_add(1); });
    client->pendingEntityUpdates.resize(9);
    client->Process(kClientFrame);
    // Goes past the nine queued updates to all 16 counters, so that an index beyond the end of the
    // queue would show as well.
    for (u32 i = 0; i < g_appliedIndexes.size(); ++i)
        EXPECT_EQ(g_appliedIndexes[i].load(), i < 9 ? 1u : 0u) << i;
    EXPECT_EQ(client->appliedUpdateCount, 9u);
    EXPECT_TRUE(client->pendingEntityUpdates.empty());
    EXPECT_EQ(client->flags & kQorEnvViewCountMask, 2u) << "two local players";
    // The queue is now empty: the count is set anew by each frame rather than summed, and index 0
    // keeps its single application.
    client->Process(kClientFrame);
    EXPECT_EQ(client->appliedUpdateCount, 0u);
    EXPECT_EQ(g_appliedIndexes[0].load(), 1u);
}

TEST_F(CQorClientFrameTest, TheClockFollowsRealTimeOnlyInPlayPostMatchAndAwards)
{
    MakeConnectedClient(500);
    client->timeScale = 0.5f;
    struct SCase
    {
        u32 phase;
        bool moves;
    };
    const SCase cases[] = {{5, true}, {6, false}, {7, true}, {8, true}, {4, false}, {0, false}};
    for (const SCase& c : cases)
    {
        client->phase = c.phase;
        // The start value tells a moved clock from an untouched one. A running clock is taken from
        // clockBase and so reaches at least 1000000, while a stopped one stays at 123.
        client->clockMicros = 123;
        client->clockBase = 1000000;
        client->clockBaseTime = GetTimeMicroseconds();
        client->roundTime = 0.0f;
        // The returned time is scaled in every phase, 0.1 * 0.5 = 0.05, while roundTime below
        // takes the unscaled 0.1. Halving a float is exact, so plain equality holds.
        EXPECT_EQ(client->ProcessEarly(0.1f), 0.05f);
        EXPECT_EQ(client->clockMicros >= 1000000, c.moves) << c.phase;
        EXPECT_EQ(client->roundTime, c.moves ? 0.1f : 0.0f) << c.phase;
    }
}

// Which of the frame's outside steps one whole client frame calls, by phase (two local players, never lagging).
TEST_F(CQorClientFrameTest, EachPhaseRunsItsOwnScreenAndOnlyPlayDrivesThePlayers)
{
    using H = EQorClientFrameHook;
    const H columns[] = {H::UpdateChooserEnvironment,
                         H::ChooserFrame,
                         H::TransitionFrame,
                         H::PostMatchFrame,
                         H::AwardsFrame,
                         H::UpdateDisasters,
                         H::PlayerPlayingStep,
                         H::CosmeticsAndCollectables,
                         H::PlayerMaterials,
                         H::PlatformEvents,
                         H::PlayerPostMatchStep,
                         H::PredictPendingShot};
    struct SCase
    {
        u32 phase;
        bool chooserEnvironment;
        std::array<u64, 12> calls; // in the order of columns
    };
    // A 2 is one call for each of the two local players. PredictPendingShot is the one column
    // called in every row. The chooser environment is set in the rows for phases 0, 1 and 4 but
    // updated only in 0 and 4.
    const SCase cases[] = {
        {0, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},  // idle
        {0, true, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},   // idle, chooser environment shown
        {1, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},   // round prepared
        {2, false, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},  // chooser
        {3, false, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2}},  // transition
        {4, true, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},   // show
        {5, false, {0, 0, 0, 0, 0, 1, 2, 1, 8, 1, 0, 2}},  // playing
        {6, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},  // post-round
        {7, false, {0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 2, 2}},  // post-match
        {8, false, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2}},  // awards
        {9, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},  // ended
        {10, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}, // leaving
    };
    MakeConnectedClient(500, 2);
    // A client that hears itself has no silence, so lag cannot alter the counts of a row.
    client->serverPeer = kPeerIdSelf;
    SQorEnvironment chooser(nullptr, 0, CSymbol64(), 0, nullptr);
    for (const SCase& c : cases)
    {
        ResetClientFrameHooks();
        client->phase = c.phase;
        client->chooserEnvironment = c.chooserEnvironment ? &chooser : nullptr;
        client->ProcessEarly(kClientFrame);
        client->Process(kClientFrame);
        client->AdvancePhysics(kClientFrame);
        client->PostClientPlayers(kClientFrame);
        client->PostSync();
        EXPECT_FALSE(client->IsLagging());
        for (u64 i = 0; i < c.calls.size(); ++i)
            EXPECT_EQ(GetClientFrameHookCalls(columns[i]), c.calls[i])
                << "phase " << c.phase << (c.chooserEnvironment ? " with chooser" : "") << ", column " << i;
    }
    // The client lives until TearDown, but chooser ends with this test, so the pointer must not
    // stay behind.
    client->chooserEnvironment = nullptr;
}

TEST_F(CQorClientFrameTest, EntitiesGetTheirClientUpdateOldestFirst)
{
    static std::vector<u64> s_order;
    s_order.clear();
    MakeConnectedClient(500);
    GetClientFrameHooks().entityClientUpdate = [](CQorClient*, SQorEntity* entity) { s_order.push_back(entity->id); };
    std::vector<u64> made;
    // Comparing the whole list with the ids in creation order also shows that no entity is updated
    // twice or left out.
    for (u32 i = 0; i < 4; ++i)
        made.push_back(client->CreateEntity(~0ull, nullptr)->id);
    client->UpdateAllEntities();
    EXPECT_EQ(s_order, made);
}

// Records the post jobs' players (from task workers).
struct SPostJobs
{
    static void On(SQorLocalPlayer* player, f32 seconds)
    {
        // Post jobs of different players can run at the same time, so the lock guards both the
        // list and lastSeconds.
        std::lock_guard<std::mutex> lock(mutex);
        players.push_back(player);
        lastSeconds = seconds;
    }
    static inline std::mutex mutex;
    static inline std::vector<SQorLocalPlayer*> players;
    static inline f32 lastSeconds = 0.0f;
};

TEST_F(CQorClientFrameTest, PostJobsRunEachPlayerOnceInPlayWithGraphicsAndPlayerEntitiesFollowTheZone)
{
    SPostJobs::players.clear();
    MakeConnectedClient(500, 3);
    client->serverPeer = kPeerIdSelf;
    GetClientFrameHooks().playerPostJob = &SPostJobs::On;
    static std::vector<std::pair<u64, f32>> s_frames;
    s_frames.clear();
    GetClientFrameHooks().playerZoneFrame = [](SQorEntity* entity, const CMatrix34& frame) {
        s_frames.push_back({entity->id, frame.m[0]});
    };
    SQorEntity* player = client->CreateEntity(~0ull, nullptr);
    client->playerIds[2] = player->id;
    // An id without an entity must be passed over; only slot 2 may yield a frame.
    client->playerIds[5] = 0x1234; // gone
    const f32 h = std::sqrt(0.5f);
    client->GetZone()->transform.transform.rotation = {0.0f, h, 0.0f, h}; // a quarter turn about y
    client->GetZone()->transform.transform.translation = {5.0f, 0.0f, 0.0f};

    std::atomic<u64> frameCounter{0};
    struct SCase
    {
        u32 phase;
        bool graphics;
        std::atomic<u64>* counter;
        u64 jobs;
    };
    // Each of the first three cases lacks one condition: graphics, the playing phase or a counter.
    // Only the last has all three and gets a job for each of its three players.
    const SCase cases[] = {
        {5, false, &frameCounter, 0}, {6, true, &frameCounter, 0}, {5, true, nullptr, 0}, {5, true, &frameCounter, 3}};
    for (const SCase& c : cases)
    {
        SPostJobs::players.clear();
        client->phase = c.phase;
        client->showsGraphics = c.graphics;
        client->PostClientPlayers(kClientFrame, c.counter);
        // The jobs run on after PostClientPlayers returns. Without this wait the list could be
        // read while they still write to it, or a late job could land in the next case.
        NPhDispatchDetail::WaitForJobs(NPhDispatchDetail::UsableScheduler(GetTaskScheduler()), &frameCounter, "<sync>");
        ASSERT_EQ(SPostJobs::players.size(), c.jobs) << c.phase << " " << c.graphics;
    }
    std::vector<SQorLocalPlayer*> sorted = SPostJobs::players;
    // Workers finish in no fixed order, so both lists are sorted. A player run twice or missed
    // still makes them differ.
    std::sort(sorted.begin(), sorted.end());
    std::vector<SQorLocalPlayer*> expected = client->localPlayers;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected) << "each local player once";
    EXPECT_EQ(SPostJobs::lastSeconds, kClientFrame);

    // Four cases give four frames, so the zone frame depends neither on the phase nor on graphics
    // or the counter.
    ASSERT_EQ(s_frames.size(), 4u) << "the one existing player entity, every frame";
    EXPECT_EQ(s_frames[0].first, player->id);
    // With y = w = sqrt(0.5), the first matrix element is 1 - 2 * 0.5 = 0. An unturned zone would
    // give 1.
    EXPECT_NEAR(s_frames[0].second, 0.0f, 1e-6f) << "the zone's rotation, not its offset";
}

TEST_F(CQorClientFrameTest, RecorderStatsCountTheEntitiesAndTheAppliedUpdatesCapped)
{
    MakeConnectedClient(500);
    for (u32 i = 0; i < 3; ++i)
        client->CreateEntity(~0ull, nullptr);
    const u64 entities = client->GetRootEntityTable().UsedCount();
    // The count goes into 16 bits: 70000 would wrap to 4464 and must be capped at 65535, 65535
    // just fits, and 12 passes unchanged.
    for (const u64 applied : {70000ull, 65535ull, 12ull})
    {
        client->appliedUpdateCount = applied;
        u16 counts[3] = {};
        client->FillRecorderStats(counts);
        EXPECT_EQ(counts[0], entities);
        EXPECT_EQ(counts[1], entities);
        EXPECT_EQ(counts[2], std::min<u64>(applied, 65535)) << applied;
        // Filling the stats also takes the count, so updates are not reported twice.
        EXPECT_EQ(client->appliedUpdateCount, 0u);
    }
}
} // namespace
} // namespace NZyrQorTest
