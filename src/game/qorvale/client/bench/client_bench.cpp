// The match client's hot paths against their strongest packaged peers, each pair in one run:
// - the "Update Entity" job over 100, 1,000 and 5,000 pending body updates at 1, 2, 4 and all workers, against
//   TBB's parallel_for (grain 4) running the same apply on the same records (refilling the records is not timed);
// - draining 1,000 deferred records (taken one by one and run; the appends before each drain are not timed)
//   against a std::deque of the same records popped in a loop;
// - the eight per-player effects jobs (started and joined) at 1, 2, 4 and all workers, against TBB's parallel_for
//   over the same per-player update;
// - the client's frame (Process, AdvancePhysics, PostClientPlayers) over 100, 1,000 and 5,000 entities made by
//   SQorCreateEntity messages with one pending body update each per frame, against the bare environment frame
//   (UpdateEntities, AdvancePhysics, UpdateEntitiesPost) on the same entities with the same updates written into
//   their bodies' motion targets (refilling the updates, and the bare frame's writing them, is not timed);
// - the same client frame with graphics forced on (one local player, its HUD drawn through the game's canvas in a
//   debug GUI frame on the GUI's test display), beside the frame without graphics.
#include "broadcast/broadcast_wire.h"
#include "game/qorvale/client/bench/creation_message.h"
#include "game/qorvale/client/bot_input_device.h"
#include "game/qorvale/client/client_hud.h"
#include "game/qorvale/client/client_messages.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/gui_hud_canvas.h"
#include "game/qorvale/client/look_at_camera.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "gui/gui.h"
#include "gui/testing/gui_test_graphics.h"
#include "memory/testing/test_allocator.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

using namespace NZyrEngine;

namespace
{
// A client of count entities, each made by the server's SQorCreateEntity message (delivered as its listener would,
// the creations drained), with one unit cube each (the client has no archives to take bodies from) and one pending
// root update per entity.
class CUpdateScope
{
public:
    // device: the one local player's input device (null: no local player).
    CUpdateScope(u32 count, u32 workers, CInputDevice* device = nullptr) : m_world(workers)
    {
        MakeUnitCube(&m_cube);
        m_desc.params.meshDescriptor = &m_cube.desc;
        m_desc.params.featureFlags = 0x20;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        SQorClientSetup setup;
        if (device != nullptr)
            setup.userDevices.push_back(device);
        client = std::make_unique<CQorClient>(setup);
        const i32 creation = FindClientMessage(ZYR_SYM("SQorCreateEntity"));
        if (creation < 0)
            std::abort();
        const CQuietBenchLog quiet;
        for (u32 i = 0; i < count; ++i)
        {
            u8 payload[kBenchCreationBytes];
            MakeBenchCreation(client.get(), i + 1, {f32(i % 100) * 2.0f, 0.0f, f32(i / 100) * 2.0f}, payload);
            DeliverClientMessage(client.get(), static_cast<u32>(creation), client->serverPeer, ~0ull, payload,
                                 sizeof(payload));
        }
        while (client->PerformNextDeferredEvent())
        {
        }
        CPhZone* zone = client->GetZone();
        for (u32 i = 0; i < count; ++i)
        {
            const u32 index = zone->CreateBody();
            CPhBody* body = zone->bodies.At(index);
            if (body->Create(&m_desc) != kOk)
                std::abort();
            SPhPlacement place;
            place.transform.translation = {f32(i % 100) * 2.0f, 0.0f, f32(i / 100) * 2.0f};
            body->Place(&m_desc, place, false);
            body->Activate(false);
            SQorEntity* entity = client->FindEntity(i + 1);
            if (entity == nullptr || entity->bodySet != nullptr)
                std::abort();
            entity->bodySet = NewFromCurrent<SQorBodySet>();
            entity->bodySet->rootBody = zone->bodies.At(index)->self;
            entity->bodySet->bodies.Add(entity->bodySet->rootBody);
            // Position, velocity, orientation and angular velocity of the root, awake.
            SQorEntityBodyUpdate record;
            record.header = (entity->id & SQorEntityBodyUpdate::kIdMask) |
                            (SQorEntityBodyUpdate::kRootPart << SQorEntityBodyUpdate::kPartShift) |
                            SQorEntityBodyUpdate::kAwake;
            record.PushVector(place.transform.translation + CVector3{0.0f, 0.5f, 0.0f}, 0.001f);
            record.PushVector({0.1f, 0.0f, 0.0f}, 0.01f);
            record.PushVector({0.0f, 0.0f, 0.0f}, 0.0005f);
            record.PushVector({0.0f, 0.0f, 0.0f}, 0.01f);
            CQorClient::SPendingEntityUpdate pending;
            pending.key = record.header;
            pending.size = static_cast<u8>(record.TailBytes());
            std::memcpy(pending.state, record.values, record.TailBytes());
            m_records.push_back(pending);
        }
    }
    ~CUpdateScope() { client.reset(); }
    // Puts the pending updates back (the job empties them).
    void Refill() { client->pendingEntityUpdates = m_records; }

    std::unique_ptr<CQorClient> client;

private:
    CBenchWorld m_world;
    STestMesh m_cube;
    SPhBodyDescriptor m_desc;
    std::vector<CQorClient::SPendingEntityUpdate> m_records;
};

u32 FullWidth()
{
    const u32 cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores : 2;
}

// Arguments: pending updates, participating threads (the calling thread included).
void BM_UpdateEntityJob_Ours(benchmark::State& state)
{
    const u32 threads = static_cast<u32>(state.range(1));
    CUpdateScope scope(static_cast<u32>(state.range(0)), threads > 1 ? threads : 0);
    CQorClient* client = scope.client.get();
    const u32 count = static_cast<u32>(state.range(0));
    for (auto _ : state)
    {
        state.PauseTiming();
        scope.Refill();
        state.ResumeTiming();
        QorParallelFor(
            GetTaskScheduler(), [client](u32 i) { ApplyPendingEntityUpdate(client, i); }, count,
            CQorClient::kUpdateEntityChunk, "CQorClient::Process - Update Entity");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UpdateEntityJob_Tbb(benchmark::State& state)
{
    CUpdateScope scope(static_cast<u32>(state.range(0)), 0);
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(state.range(1)));
    CQorClient* client = scope.client.get();
    const u32 count = static_cast<u32>(state.range(0));
    for (auto _ : state)
    {
        state.PauseTiming();
        scope.Refill();
        state.ResumeTiming();
        tbb::parallel_for(tbb::blocked_range<u32>(0, count, CQorClient::kUpdateEntityChunk),
                          [client](const tbb::blocked_range<u32>& r)
                          {
                              for (u32 i = r.begin(); i != r.end(); ++i)
                                  ApplyPendingEntityUpdate(client, i);
                          });
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void UpdateArguments(benchmark::internal::Benchmark* b)
{
    for (i64 count : {100, 1000, 5000})
        for (i64 threads : {1, 2, 4, static_cast<int>(FullWidth())})
            b->Args({count, threads});
}

constexpr u32 kDrainRecords = 1000;
constexpr u64 kDrainPayload = 24;

// What each drained record does: adds its first argument word to a sum.
void AddTag(void* target, const u8* arguments, const u8*, u64)
{
    u64 tag;
    std::memcpy(&tag, arguments, 8);
    *static_cast<u64*>(target) += tag;
}

void BM_DeferredDrain_Ours(benchmark::State& state)
{
    CBenchWorld world(0);
    CQorClient client(SQorClientSetup{});
    u64 sum = 0;
    const u8 payload[kDrainPayload] = {};
    for (auto _ : state)
    {
        state.PauseTiming();
        for (u64 i = 0; i < kDrainRecords; ++i)
        {
            u8 arguments[32] = {};
            std::memcpy(arguments, &i, 8);
            CQorCommon::AppendDeferredEvent(client.GetDeferredEventQueue(), &sum, {&AddTag, 0}, arguments, payload,
                                            sizeof(payload));
        }
        state.ResumeTiming();
        while (client.PerformNextDeferredEvent())
        {
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kDrainRecords);
}

// The peer: the same record (callback, arguments, payload) in a std::deque, popped from the front.
struct SDequeRecord
{
    SQorBoundCallback callback;
    void* target;
    u8 arguments[32];
    u8 payload[kDrainPayload];
};

void BM_DeferredDrain_StdDeque(benchmark::State& state)
{
    std::deque<SDequeRecord> queue;
    u64 sum = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (u64 i = 0; i < kDrainRecords; ++i)
        {
            SDequeRecord record = {{&AddTag, 0}, &sum, {}, {}};
            std::memcpy(record.arguments, &i, 8);
            queue.push_back(record);
        }
        state.ResumeTiming();
        while (!queue.empty())
        {
            const SDequeRecord record = queue.front();
            queue.pop_front();
            record.callback.function(static_cast<u8*>(record.target) + record.callback.adjustment, record.arguments,
                                     record.payload, kDrainPayload);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kDrainRecords);
}
constexpr f32 kFrameStep = 1.0f / 60.0f;

void BM_ClientFrame_Ours(benchmark::State& state)
{
    CUpdateScope scope(static_cast<u32>(state.range(0)), 0);
    CQorClient* client = scope.client.get();
    // A live world whose server is in the same program (never silent): the frame moves its entities and steps the
    // physics as the bare frame does.
    client->phase = CQorClient::kPhasePlaying;
    client->serverPeer = kPeerIdSelf;
    const auto frame = [client]
    {
        client->Process(kFrameStep);
        client->AdvancePhysics(kFrameStep);
        client->PostClientPlayers(kFrameStep);
    };
    // One frame untimed: each entity's first update makes its motion target, once.
    scope.Refill();
    frame();
    for (auto _ : state)
    {
        state.PauseTiming();
        scope.Refill();
        state.ResumeTiming();
        frame();
    }
    if (client->IsLagging())
        state.SkipWithError("the client counted its server as silent and stood still");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ClientFrame_BareEnvironment(benchmark::State& state)
{
    CUpdateScope scope(static_cast<u32>(state.range(0)), 0);
    SQorEnvironment* environment = scope.client.get();
    CQorClient* client = scope.client.get();
    const auto frame = [environment]
    {
        environment->UpdateEntities(kFrameStep);
        environment->SQorEnvironment::AdvancePhysics(kFrameStep);
        environment->UpdateEntitiesPost(kFrameStep);
    };
    const auto apply = [&scope, client]
    {
        scope.Refill();
        for (u32 i = 0; i < client->pendingEntityUpdates.size(); ++i)
            ApplyPendingEntityUpdate(client, i);
        client->pendingEntityUpdates.clear();
    };
    // One frame untimed, as the client's frame has.
    apply();
    frame();
    for (auto _ : state)
    {
        // The same body updates land in the bodies' motion targets, untimed: the client's own work is what the
        // pair compares, the bodies' motion and physics are the same in both.
        state.PauseTiming();
        apply();
        state.ResumeTiming();
        frame();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The HUD the graphics frame draws: smart tags and the widgets of a running round.
constexpr const char* kFrameHudConfig = R"({
  "smarttags": {"fadetime": 0.3, "small_transit": 0.2, "small_tag_dist": 100.0, "recover_time": 0.2},
  "awaremarkers": {"near_dist": 5.0, "far_dist": 40.0, "min_scale": 0.5, "max_scale": 1.0, "min_alpha": 0.4,
                   "max_alpha": 1.0, "icon_radius": 20.0, "pointer_length": 8.0, "pointer_angle": 30.0},
  "round_info": {"sequence": {"layers": [{"name": "roundn", "text": ""}, {"name": "roundt", "text": ""}]}},
  "team_and_score_readout": {"sequence": {"layers": [{"name": "player", "text": ""}, {"name": "score", "text": ""}]}}
})";

// The frame of BM_ClientFrame_Ours with graphics forced on: one local player (slot 0, on a bot device) whose HUD
// draws through the game's canvas, the first eight entities the eight slots' players; each frame runs inside a
// debug GUI frame on the GUI's test display and ends with the presentation step.
void BM_ClientFrameGraphics_Ours(benchmark::State& state)
{
    CQorBotInputDevice device(0);
    CUpdateScope scope(static_cast<u32>(state.range(0)), 0, &device);
    CQorClient* client = scope.client.get();
    CTestAllocator guiAllocator;
    NZyrGui::CTestGuiGraphics graphics;
    graphics.width = 1280;
    graphics.height = 720;
    NZyrGui::Init(&guiAllocator, nullptr, &graphics, "qorclient_bench", nullptr, nullptr);
    CQorGuiHudCanvas canvas;
    client->phase = CQorClient::kPhasePlaying;
    client->serverPeer = kPeerIdSelf;
    client->showsGraphics = true;
    client->hudCanvas = &canvas;
    client->roundLength = 120.0f;
    // The first eight bodies placed (x = 0, 2, ..., 14 on the row z = 0) are the players of slots 0-7.
    client->GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) {
        const CPhBody* body = PhGetBody(entity.GetRootBodyHandle());
        const u64 slot = body != nullptr ? static_cast<u64>(body->centre.x / 2.0f + 0.5f) : 8;
        if (body != nullptr && body->centre.z < 1.0f && slot < 8)
        {
            entity.playerSlot = slot;
            client->playerIds[slot] = client->activePlayerIds[slot] = entity.id;
            client->roundSlotWords[slot] = 1;
            client->slotTeams[slot] = static_cast<i32>(slot);
        }
    });
    const std::string path = (std::filesystem::temp_directory_path() / "qorclient_bench_hud.json").string();
    std::ofstream(path) << kFrameHudConfig;
    if (client->localPlayers.empty())
    {
        state.SkipWithError("the client made no local player");
        NZyrGui::Shutdown();
        return;
    }
    client->localPlayers[0]->hud = std::make_unique<SQorPlayerHud>(*client, *client->localPlayers[0], &canvas,
                                                                    path.c_str());
    std::filesystem::remove(path);
    // The local player looks over the first row of players from behind it.
    SQorLookAtCamera* camera = client->localPlayers[0]->lookAtCamera.get();
    if (camera != nullptr)
    {
        camera->eye[0] = 7.0f;
        camera->eye[1] = 3.0f;
        camera->eye[2] = -15.0f;
    }
    for (auto _ : state)
    {
        state.PauseTiming();
        scope.Refill();
        state.ResumeTiming();
        NZyrGui::BeginFrame();
        client->Process(kFrameStep);
        client->AdvancePhysics(kFrameStep);
        client->PostClientPlayers(kFrameStep);
        client->PostSync();
        client->Present();
        NZyrGui::EndFrame();
    }
    if (client->IsLagging())
        state.SkipWithError("the client counted its server as silent and stood still");
    state.counters["hud_frames"] = static_cast<double>(client->localPlayers[0]->hud->frames);
    state.counters["tags"] = static_cast<double>(client->localPlayers[0]->hud->hud.smartTags.tags.Count());
    state.SetItemsProcessed(state.iterations() * state.range(0));
    client->localPlayers[0]->hud.reset();
    client->hudCanvas = nullptr;
    NZyrGui::Shutdown();
}

// The eight per-player effects jobs: a client with graphics and eight player cubes (the first 100 entities of an
// update scope), started and joined each iteration, against TBB's parallel_for over the same eight slots calling
// the same per-player update.
void BM_EffectsJobs_Ours(benchmark::State& state)
{
    const u32 threads = static_cast<u32>(state.range(0));
    CUpdateScope scope(8, threads > 1 ? threads : 0);
    CQorClient* client = scope.client.get();
    client->showsGraphics = true;
    u64 slot = 0;
    client->GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) {
        if (slot < 8)
        {
            entity.playerSlot = slot;
            client->playerIds[slot++] = entity.id;
        }
    });
    for (auto _ : state)
    {
        client->StartEffectsJobs();
        client->FinishEffectsJobs();
    }
    state.SetItemsProcessed(state.iterations() * 8);
}

void BM_EffectsJobs_Tbb(benchmark::State& state)
{
    CUpdateScope scope(8, 0);
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(state.range(0)));
    CQorClient* client = scope.client.get();
    u64 slot = 0;
    client->GetRootEntityTable().ForEach([&](u64, SQorEntity& entity) {
        if (slot < 8)
        {
            entity.playerSlot = slot;
            client->playerIds[slot++] = entity.id;
        }
    });
    for (auto _ : state)
    {
        tbb::parallel_for(tbb::blocked_range<u32>(0, 8, 1),
                          [client](const tbb::blocked_range<u32>& r)
                          {
                              for (u32 i = r.begin(); i != r.end(); ++i)
                                  if (SQorEntity* entity = client->GetPlayerEntity(i))
                                      client->UpdatePlayerEffects(entity, PhGetBody(entity->GetRootBodyHandle()),
                                                                  client->currentState.players[i],
                                                                  client->previousState.players[i]);
                          });
        benchmark::DoNotOptimize(client->BuildContactMask());
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
} // namespace

BENCHMARK(BM_ClientFrame_Ours)->Arg(100)->Arg(1000)->Arg(5000)->UseRealTime();
BENCHMARK(BM_ClientFrame_BareEnvironment)->Arg(100)->Arg(1000)->Arg(5000)->UseRealTime();
BENCHMARK(BM_ClientFrameGraphics_Ours)->Arg(1000)->UseRealTime();
BENCHMARK(BM_UpdateEntityJob_Ours)->Apply(UpdateArguments)->UseRealTime();
BENCHMARK(BM_UpdateEntityJob_Tbb)->Apply(UpdateArguments)->UseRealTime();
BENCHMARK(BM_DeferredDrain_Ours);
BENCHMARK(BM_DeferredDrain_StdDeque);
BENCHMARK(BM_EffectsJobs_Ours)->Arg(1)->Arg(2)->Arg(4)->Arg(static_cast<int>(FullWidth()))->UseRealTime();
BENCHMARK(BM_EffectsJobs_Tbb)->Arg(1)->Arg(2)->Arg(4)->Arg(static_cast<int>(FullWidth()))->UseRealTime();
