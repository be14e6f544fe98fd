// Body state records against plain copies of the same state, each pair in one run:
// - pack on a server and apply on a client, records per second, against a baseline that makes the same lookups
//   (entity, root body, the client's motion target) and copies 13 raw reals (position, rotation vector, velocity,
//   angular velocity, contact value);
// - the client's apply job over 1,000 records at 1, 2, 4 and all workers;
// - bytes per body per update of 100 cubes falling and then resting over 300 steps, sent keyed by header through
//   the UDP broadcaster on loopback at detail 0, 0.5 and 1, against a raw 60-byte record (8-byte header, 13 reals)
//   through the same broadcaster: the record's own bytes and the compressed datagram bytes (counters).
#include "broadcast/tests/broadcast_test_support.h"
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/environment/qor_body_update.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"
#include "os/task_kernel.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr u64 kUpdateEntity = ZYR_SYM("SQorUpdateEntity").Value();

// Quantisation steps of the four detail levels (coarse to fine) and of the contact values.
void SetQuanta(SQorNetworkQuanta* q)
{
    const f32 pos[4] = {0.05f, 0.02f, 0.005f, 0.001f};
    const f32 ori[4] = {0.05f, 0.02f, 0.005f, 0.001f};
    const f32 vel[4] = {0.1f, 0.05f, 0.01f, 0.002f};
    const f32 avl[4] = {0.1f, 0.05f, 0.01f, 0.002f};
    for (u32 i = 0; i < 4; ++i)
    {
        q->pos[i] = pos[i];
        q->ori[i] = ori[i];
        q->vel[i] = vel[i];
        q->avl[i] = avl[i];
    }
    q->contactFullMag = q->contactDebrisMag = q->contactPos = q->contactNormalY = 0.01f;
    q->contactNormalAzimuth[0] = q->contactNormalAzimuth[1] = 0.01f;
}

// A world, an optional kernel of workers, and a server and a client with count cubes each (the same ids), the
// server's cubes in a 10-wide grid 5 units up.
class CPairScope
{
public:
    CPairScope(u32 count, u32 workers) : m_world(workers)
    {
        server = std::make_unique<CTestCommon>(1, kQorEnvServer | kQorEnvCommon);
        client = std::make_unique<CTestCommon>(1, kQorEnvClient | kQorEnvCommon);
        SetQuanta(&server->networkQuanta);
        SetQuanta(&client->networkQuanta);
        for (u32 i = 0; i < count; ++i)
        {
            const CVector3 at = {f32(i % 10) * 3.0f, 5.0f, f32(i / 10) * 3.0f};
            SQorEntity* sent = AddBodyEntity(server.get(), m_cubes.Make(server->GetZone(), at, true));
            SQorEntity* shown = AddBodyEntity(client.get(), m_cubes.Make(client->GetZone(), at, true));
            if (sent == nullptr || shown == nullptr || sent->id != shown->id)
                std::abort();
            ids.push_back(sent->id);
        }
    }
    ~CPairScope()
    {
        client.reset();
        server.reset();
    }

    std::unique_ptr<CTestCommon> server;
    std::unique_ptr<CTestCommon> client;
    std::vector<u64> ids;

private:
    CBenchWorld m_world;
    CCubeMaker m_cubes;
};

// The raw state a baseline copies: 13 reals.
struct SRawState
{
    f32 values[13];
};

// The baseline's server end: the entity and its root body found, 13 reals copied out.
bool PackRaw(SQorEnvironment* server, u64 id, SRawState* out)
{
    const SQorEntity* entity = server->FindEntity(id);
    const CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return false;
    const CVector3 spin = body->GetAngularVelocity();
    const f32 values[13] = {body->centre.x,         body->centre.y,         body->centre.z,
                            body->orientation.x,    body->orientation.y,    body->orientation.z,
                            body->linearVelocity.x, body->linearVelocity.y, body->linearVelocity.z,
                            spin.x,                 spin.y,                 spin.z,
                            0.0f};
    std::memcpy(out->values, values, sizeof(values));
    return true;
}

// The baseline's client end: the entity, its root body and its motion target found (made on first use), the 13
// reals copied into the newest state under the entity's motion lock.
bool ApplyRaw(SQorEnvironment* client, u64 id, const SRawState& raw)
{
    SQorEntity* entity = client->FindEntity(id);
    const CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return false;
    std::atomic_ref<u32> lock(entity->motion.motionLock);
    for (u32 expected = 0; !lock.compare_exchange_weak(expected, 1, std::memory_order_acquire); expected = 0)
    {
    }
    CArray<SQorMotionTarget>& targets = entity->motion.targets;
    SQorMotionTarget* target = nullptr;
    for (u64 i = 0; i < targets.Count() && target == nullptr; ++i)
        if (targets[i].body.IsSameItem(body->self))
            target = &targets[i];
    if (target == nullptr)
    {
        SQorMotionTarget fresh = {};
        fresh.body = body->self;
        target = targets.Add(fresh);
    }
    std::memcpy(&target->newest, raw.values, sizeof(raw.values));
    lock.store(0, std::memory_order_release);
    return true;
}

void BM_PackApply_Ours(benchmark::State& state)
{
    CPairScope scope(static_cast<u32>(state.range(0)), 0);
    SQorEntityBodyUpdate record;
    for (auto _ : state)
        for (u64 id : scope.ids)
        {
            record = SQorEntityBodyUpdate();
            PackEntityBodyUpdate(&record, scope.server->FindEntity(id), false, 1.0f, 0.5f, ~0ull);
            record.cursor = 0;
            benchmark::DoNotOptimize(ApplyEntityBodyUpdate(&record, scope.client.get()));
        }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PackApply_RawCopy(benchmark::State& state)
{
    CPairScope scope(static_cast<u32>(state.range(0)), 0);
    SRawState raw;
    for (auto _ : state)
        for (u64 id : scope.ids)
        {
            PackRaw(scope.server.get(), id, &raw);
            benchmark::DoNotOptimize(ApplyRaw(scope.client.get(), id, raw));
        }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Arguments: records, participating threads (the calling thread included).
void BM_ApplyJob(benchmark::State& state)
{
    const u32 count = static_cast<u32>(state.range(0));
    const u32 threads = static_cast<u32>(state.range(1));
    CPairScope scope(count, threads > 1 ? threads : 0);
    std::vector<SQorEntityBodyUpdate> records(count);
    for (u32 i = 0; i < count; ++i)
        PackEntityBodyUpdate(&records[i], scope.server->FindEntity(scope.ids[i]), false, 1.0f, 0.5f, ~0ull);
    std::vector<SQorEntityBodyUpdate> work(count);
    SQorEnvironment* client = scope.client.get();
    for (auto _ : state)
    {
        work = records;
        QorParallelFor(
            GetTaskScheduler(), [&work, client](u32 i) { ApplyEntityBodyUpdate(&work[i], client); },
            count, 16, "ApplyBodyUpdates");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ApplyJobArguments(benchmark::internal::Benchmark* b)
{
    for (i64 threads : {1, 2, 4, static_cast<int>(BenchFullWidth())})
        b->Args({1000, threads});
}

// Bytes per body per update over the broadcaster: 100 cubes fall for 150 steps and lie still for 150 more (the
// server's bodies are stopped and marked at rest); each step every body's state is sent keyed by its header
// (ours at the detail of the run, or the raw 60-byte record keyed by id) and both stations are stepped.
// Counters: record bytes and datagram bytes per body update.
void RunWire(benchmark::State& state, bool raw)
{
    const f32 detail = static_cast<f32>(state.range(0)) / 2.0f;
    constexpr u32 kBodies = 100;
    constexpr u32 kSteps = 300;
    u64 recordBytes = 0;
    u64 wireBytes = 0;
    u64 updates = 0;
    for (auto _ : state)
    {
        CPairScope scope(kBodies, 0);
        SManualClock clock;
        CTestStation serverStation("server", &clock, false);
        CTestStation clientStation("client", &clock, true);
        serverStation.Listen(kMsgConnect);
        clientStation.Listen(kMsgConnect);
        const u64 toClient = serverStation.broadcaster->Connect(clientStation.Address(), nullptr, nullptr);
        auto step = [&]
        {
            clock.now += 12000;
            serverStation.broadcaster->Update();
            clientStation.broadcaster->Update();
        };
        for (int i = 0; i < 100 && clientStation.Seen(kMsgConnect).empty(); ++i)
            step();
        serverStation.broadcaster->ResetStats();
        const u64 before = serverStation.broadcaster->GetStat(1, 1, 2, toClient);
        for (u32 s = 0; s < kSteps; ++s)
        {
            if (s < kSteps / 2)
                scope.server->AdvancePhysics(1.0f / 30.0f);
            else if (s == kSteps / 2)
                for (u64 id : scope.ids)
                    if (CPhBody* body = PhGetBody(scope.server->FindEntity(id)->GetRootBodyHandle()))
                    {
                        body->StopAndMarkAtRest();
                        body->sleepStamp = 1;
                    }
            for (u64 id : scope.ids)
            {
                if (raw)
                {
                    SRawState state13;
                    PackRaw(scope.server.get(), id, &state13);
                    serverStation.broadcaster->Send(kUpdateEntity, 0, nullptr, 0, state13.values, sizeof(state13),
                                                    toClient, id, 1.0f, 0);
                    recordBytes += 8 + sizeof(state13);
                }
                else
                {
                    SQorEntityBodyUpdate record;
                    PackEntityBodyUpdate(&record, scope.server->FindEntity(id), false, detail, 0.5f, ~0ull);
                    serverStation.broadcaster->Send(kUpdateEntity, 0, nullptr, 0, record.values, record.TailBytes(),
                                                    toClient, record.header, 1.0f, 0);
                    recordBytes += 8 + record.TailBytes();
                }
                ++updates;
            }
            step();
        }
        wireBytes += serverStation.broadcaster->GetStat(1, 1, 2, toClient) - before;
    }
    state.counters["record_bytes_per_update"] = static_cast<f64>(recordBytes) / static_cast<f64>(updates);
    state.counters["wire_bytes_per_update"] = static_cast<f64>(wireBytes) / static_cast<f64>(updates);
}

void BM_WireBytes_Ours(benchmark::State& state)
{
    RunWire(state, false);
}

void BM_WireBytes_Raw60(benchmark::State& state)
{
    RunWire(state, true);
}
} // namespace

BENCHMARK(BM_PackApply_Ours)->Arg(100)->Arg(1000);
BENCHMARK(BM_PackApply_RawCopy)->Arg(100)->Arg(1000);
BENCHMARK(BM_ApplyJob)->Apply(ApplyJobArguments)->UseRealTime();
// Argument: detail x 2 (0, 0.5, 1).
BENCHMARK(BM_WireBytes_Ours)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WireBytes_Raw60)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
