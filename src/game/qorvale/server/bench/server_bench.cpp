// The hosted server's cost and bandwidth, each against its baseline in one run:
// - the server's whole frame (network step with the budgeted entity stream to every peer, update, physics step,
//   bot step) at 1 and 8 players (each on its own loopback peer) over 100, 1,000 and 5,000 falling cubes, against
//   the bare environment's frame (entity update and physics step) over twins of the same cubes stepped in the
//   same iterations; the server's share is (server - bare) / server;
// - datagram bytes per second to one client over two seconds of cubes falling, with the update pools at capacity
//   64 and 512, against every body's raw 60-byte state (8-byte key, 13 reals) sent each frame through the same
//   broadcaster;
// - the level set-up with 200 placed assets on the deferred fiber (frames it spans, its worst frame) against
//   making the same 200 entities in one call; the target is a worst frame under a tenth of the one call;
// - the rankings of 8 players (overall, within alliance, alliances and the ranking order) against std::stable_sort
//   of the same 8 (score, slot) pairs alone.
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr f32 kFrame = 1.0f / 60.0f;

// The tests' harness used outside a test: data files in a scratch tree, the server on a loopback broadcaster.
class CHarness : public CServerTest
{
public:
    explicit CHarness(u32 capacity)
    {
        CServerTest::SetUp();
        std::string config = kTestCommonConfig;
        const std::string from = R"("capacity": 64)";
        config.replace(config.find(from), from.size(), "\"capacity\": " + std::to_string(capacity));
        WriteJson(m_json, "common_config.json", config);
        MakeServer();
    }
    ~CHarness() override { CServerTest::TearDown(); }
    void TestBody() override {}

    // players peers, each holding one slot.
    void AddPlayers(u32 players)
    {
        for (u32 slot = 0; slot < players; ++slot)
        {
            u64 id = 0;
            AddPeer("peer", slot, &id);
            server->AddPlayer(slot, slot, id, false);
            peerIds.push_back(id);
        }
    }
    void AddCubes(SQorEnvironment* environment, u32 count)
    {
        for (u32 i = 0; i < count; ++i)
        {
            const CVector3 at = {static_cast<f32>(i % 20) * 2.0f, 3.0f + static_cast<f32>(i / 400) * 2.0f,
                                 static_cast<f32>((i / 20) % 20) * 2.0f};
            SQorEntity* entity = AddBodyEntity(environment, m_cubes.Make(environment->GetZone(), at, true));
            CopyString64(entity->category, "actor|npc|debris");
        }
    }
    void ServerFrame()
    {
        server->NetworkStep(kFrame);
        server->Update(kFrame);
        server->StepPhysics(kFrame);
        server->PostBotPlayers(kFrame, &m_frameCounter);
        server->SyncBotPlayers();
    }
    void PumpPeers() { Pump(); }
    using CServerTest::broadcaster;
    using CServerTest::PumpFor;
    using CServerTest::server;

    std::vector<u64> peerIds;
    CCubeMaker m_cubes;
};

// Each iteration runs one server frame and one bare frame over twins of the same cubes, timed apart.
void BM_ServerShare(benchmark::State& state)
{
    CBenchWorld world(0);
    CHarness harness(64);
    const u32 cubes = static_cast<u32>(state.range(1));
    harness.AddPlayers(static_cast<u32>(state.range(0)));
    harness.AddCubes(harness.server, cubes);
    CTestCommon bare(1, kQorEnvServer | kQorEnvCommon);
    harness.AddCubes(&bare, cubes);
    harness.server->matchState = kMatchStatePlaying;
    harness.server->match.roundTime = 0.0f;
    f64 serverSeconds = 0.0;
    f64 bareSeconds = 0.0;
    for (auto _ : state)
    {
        const auto t0 = std::chrono::steady_clock::now();
        harness.ServerFrame();
        const auto t1 = std::chrono::steady_clock::now();
        bare.UpdateEntities(kFrame);
        bare.AdvancePhysics(kFrame);
        const auto t2 = std::chrono::steady_clock::now();
        serverSeconds += std::chrono::duration<f64>(t1 - t0).count();
        bareSeconds += std::chrono::duration<f64>(t2 - t1).count();
        state.PauseTiming();
        harness.PumpPeers();
        state.ResumeTiming();
    }
    const f64 frames = static_cast<f64>(state.iterations());
    state.counters["server_ms"] = serverSeconds / frames * 1000.0;
    state.counters["bare_ms"] = bareSeconds / frames * 1000.0;
    state.counters["server_share"] = serverSeconds > 0.0 ? (serverSeconds - bareSeconds) / serverSeconds : 0.0;
}

// Two seconds of play to one client; raw: every body's 60-byte state each frame instead of the server's streams.
void RunBytes(benchmark::State& state, u32 capacity, bool raw)
{
    constexpr u32 kFrames = 120;
    const u32 cubes = static_cast<u32>(state.range(0));
    f64 bytesPerSecond = 0.0;
    u64 offered = 0;
    for (auto _ : state)
    {
        CBenchWorld world(0);
        CHarness harness(capacity);
        harness.AddPlayers(1);
        harness.AddCubes(harness.server, cubes);
        harness.server->matchState = kMatchStatePlaying;
        harness.server->match.roundTime = 0.0f;
        CBroadcaster* broadcaster = harness.broadcaster;
        const u64 peer = harness.peerIds[0];
        harness.PumpFor(5);
        const u64 before = broadcaster->GetStat(1, 1, 2, peer);
        for (u32 frame = 0; frame < kFrames; ++frame)
        {
            if (raw)
            {
                harness.server->StepPhysics(kFrame);
                harness.server->entities.ForEach(
                    [&](u64 id, SQorEntity& entity)
                    {
                        const CPhBody* body = PhGetBody(entity.GetRootBodyHandle());
                        if (body == nullptr)
                            return;
                        f32 values[13] = {body->centre.x,
                                          body->centre.y,
                                          body->centre.z,
                                          0,
                                          0,
                                          0,
                                          body->linearVelocity.x,
                                          body->linearVelocity.y,
                                          body->linearVelocity.z,
                                          0,
                                          0,
                                          0,
                                          0};
                        broadcaster->Send(ZYR_SYM("SQorUpdateEntity").Value(), 0, nullptr, 0, values, sizeof(values),
                                          peer, id, 1.0f, ~0ull);
                        offered += 8 + sizeof(values);
                    });
            }
            else
                harness.ServerFrame();
            harness.PumpPeers();
        }
        bytesPerSecond = static_cast<f64>(broadcaster->GetStat(1, 1, 2, peer) - before) / (kFrames * kFrame);
    }
    state.counters["bytes_per_second"] = bytesPerSecond;
    // What the raw run handed to the broadcaster; the wire figure is what the transport's budget let through.
    if (raw)
        state.counters["offered_bytes_per_second"] = static_cast<f64>(offered) / (kFrames * kFrame);
}

void BM_ClientBytes_Capacity64(benchmark::State& state)
{
    RunBytes(state, 64, false);
}
void BM_ClientBytes_Capacity512(benchmark::State& state)
{
    RunBytes(state, 512, false);
}
void BM_ClientBytes_Raw60(benchmark::State& state)
{
    RunBytes(state, 64, true);
}
} // namespace

// The same unordered scores each iteration (the rankings never keep an order between calls; the baseline sorts a
// fresh copy).
constexpr i64 kRankScores[8] = {3, 9, 1, 9, 4, 7, 0, 5};

void BM_ComputeRankings8(benchmark::State& state)
{
    CHarness harness(64);
    for (u32 slot = 0; slot < 8; ++slot)
    {
        harness.server->AddPlayer(slot, slot % 3, ~0ull, true);
        harness.server->slotStats[slot].Find(ZYR_SYM("PlayScore"))->SetInt(kRankScores[slot]);
    }
    for (auto _ : state)
    {
        harness.server->ComputeRankings();
        benchmark::DoNotOptimize(harness.server->rankingOrder);
    }
}

void BM_StableSort8(benchmark::State& state)
{
    std::pair<f32, u32> fresh[8];
    for (u32 slot = 0; slot < 8; ++slot)
        fresh[slot] = {static_cast<f32>(kRankScores[slot]), slot};
    for (auto _ : state)
    {
        std::pair<f32, u32> entries[8];
        std::copy(fresh, fresh + 8, entries);
        benchmark::DoNotOptimize(entries);
        std::stable_sort(entries, entries + 8, [](const auto& a, const auto& b) { return a.first > b.first; });
        benchmark::DoNotOptimize(entries);
    }
}

// Arguments: players, entities.
constexpr u32 kPlacedAssets = 200;

// The 200 placed crates of a level (each its own name), their names registered with the server.
std::vector<SQorPlacedAsset> PlaceCrates(CQorServer* server)
{
    std::vector<SQorPlacedAsset> placed;
    for (u32 i = 0; i < kPlacedAssets; ++i)
    {
        SQorPlacedAsset asset;
        asset.asset = CSymbol64(CSymbol64::HashString("t_crate"));
        const std::string name = "crate_" + std::to_string(i);
        asset.name = CSymbol64(CSymbol64::HashString(name.c_str()));
        server->SetSymbolName(asset.name, name.c_str());
        asset.position = {static_cast<f32>(i % 20), 1.0f, static_cast<f32>(i / 20)};
        placed.push_back(asset);
    }
    server->SetSymbolName(CSymbol64(CSymbol64::HashString("t_crate")), "t_crate");
    return placed;
}

// Each iteration queues the set-up and runs the deferred fiber once a frame until it is done.
void BM_LevelSetUp200(benchmark::State& state)
{
    CBenchWorld world(0);
    CHarness harness(64);
    CMapGameData data;
    CListScene scene;
    harness.server->match.platform = CSymbol64(CSymbol64::HashString("t_arena"));
    data.strings["platforms|#" + std::to_string(harness.server->match.platform.Value()) + "|name"] = "Arena";
    scene.assets = PlaceCrates(harness.server);
    SetQorGameData(&data);
    SetQorPlacedAssetSource(&scene);
    // One set-up first, untimed: the first failed level load sets up the error records and the log.
    harness.server->ReloadLevel(false);
    while (harness.server->HasDeferredEvents())
        harness.server->RunFibers(0.003f);
    f64 worst = 0.0;
    f64 frames = 0.0;
    for (auto _ : state)
    {
        harness.server->ReloadLevel(false);
        for (bool first = true; first || harness.server->HasDeferredEvents(); first = false)
        {
            const auto t0 = std::chrono::steady_clock::now();
            harness.server->RunFibers(0.003f);
            worst = std::max(worst, std::chrono::duration<f64>(std::chrono::steady_clock::now() - t0).count());
            frames += 1.0;
        }
    }
    state.counters["frames"] = frames / static_cast<f64>(state.iterations());
    state.counters["worst_frame_ms"] = worst * 1000.0;
    SetQorGameData(nullptr);
    SetQorPlacedAssetSource(nullptr);
}

// The same 200 entities made and announced in one call.
void BM_CreateEntities200(benchmark::State& state)
{
    CBenchWorld world(0);
    CHarness harness(64);
    const std::vector<SQorPlacedAsset> placed = PlaceCrates(harness.server);
    for (const SQorPlacedAsset& asset : placed)
        harness.server->SpawnPlacedAsset(asset);
    harness.server->GetRootEntityTable().Clear();
    for (auto _ : state)
    {
        for (const SQorPlacedAsset& asset : placed)
            harness.server->SpawnPlacedAsset(asset);
        state.PauseTiming();
        harness.server->GetRootEntityTable().Clear();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_LevelSetUp200)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateEntities200)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerShare)
    ->Args({1, 100})
    ->Args({8, 100})
    ->Args({1, 1000})
    ->Args({8, 1000})
    ->Args({1, 5000})
    ->Args({8, 5000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientBytes_Capacity64)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientBytes_Capacity512)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeRankings8)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_StableSort8)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ClientBytes_Raw60)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
