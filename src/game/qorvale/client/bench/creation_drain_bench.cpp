// The client's deferred creations under the frame budget: 100 queued SQorCreateEntity creations drained by the
// deferred-event fiber with its 0.003 s budget a frame, against the same 100 run in one go. Each drain starts from an
// empty entity table, as a round's does (the entities of the last drain are removed and the table's pages freed
// outside the timing). The frame run reports its worst frame (wall and thread CPU time), the budget, the mean cost of
// one creation and the worst time to queue the 100 (the entity table's nodes for them are made there), in seconds, so
// that "no frame exceeds the budget by more than one creation" reads as worst_frame <= budget + creation.
#include "game/qorvale/client/bench/creation_message.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/bench/qorenv_bench_world.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>

using namespace NZyrEngine;

namespace
{
constexpr u32 kCreations = 100;
constexpr f32 kBudget = 0.003f;

// Queues kCreations creations of plain props (ids from first), each a 65-byte SQorCreateEntity payload.
void QueueCreations(CQorClient* client, u64 first)
{
    for (u64 i = 0; i < kCreations; ++i)
    {
        u8 payload[kBenchCreationBytes];
        MakeBenchCreation(client, first + i, {static_cast<f32>(i % 10) * 2.0f, 1.0f, static_cast<f32>(i / 10) * 2.0f},
                          payload);
        (void)QueueClientWorker(client, EQorClientWorker::CreateEntity, payload, sizeof(payload), sizeof(payload));
    }
}

// Removes the kCreations entities from first on and frees the entity table's pages: the next drain starts empty.
void RemoveCreations(CQorClient* client, u64 first)
{
    for (u64 i = 0; i < kCreations; ++i)
        (void)client->RemoveEntity(first + i);
    client->GetRootEntityTable().Clear();
}

using CClock = std::chrono::steady_clock;

f64 Seconds(CClock::time_point from, CClock::time_point to)
{
    return std::chrono::duration<f64>(to - from).count();
}

// The calling thread's CPU time (s): a frame measured with it leaves out the time the thread was preempted.
f64 ThreadSeconds()
{
    timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<f64>(now.tv_sec) + static_cast<f64>(now.tv_nsec) * 1e-9;
}

// The fiber's frames: each a resume with the budget, until the queue is empty.
void BM_CreationDrain_Frames(benchmark::State& state)
{
    CBenchWorld world(0);
    const CQuietBenchLog quiet;
    CQorClient client(SQorClientSetup{});
    u64 first = 1;
    f64 worst = 0.0;
    f64 worstCpu = 0.0;
    f64 worstQueue = 0.0;
    f64 frames = 0.0;
    f64 total = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        const CClock::time_point queueStart = CClock::now();
        QueueCreations(&client, first);
        worstQueue = std::max(worstQueue, Seconds(queueStart, CClock::now()));
        state.ResumeTiming();
        while (client.HasDeferredEvents())
        {
            const CClock::time_point start = CClock::now();
            const f64 startCpu = ThreadSeconds();
            client.deferredBudget = kBudget;
            client.deferredFiber.Resume();
            const f64 frame = Seconds(start, CClock::now());
            worst = std::max(worst, frame);
            worstCpu = std::max(worstCpu, ThreadSeconds() - startCpu);
            total += frame;
            frames += 1.0;
        }
        state.PauseTiming();
        RemoveCreations(&client, first);
        first += kCreations;
        state.ResumeTiming();
    }
    state.counters["worst_frame_s"] = worst;
    state.counters["worst_frame_cpu_s"] = worstCpu;
    state.counters["budget_s"] = kBudget;
    state.counters["worst_queue_s"] = worstQueue;
    state.counters["creation_s"] = total / (static_cast<f64>(state.iterations()) * kCreations);
    state.counters["frames_per_drain"] = frames / static_cast<f64>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kCreations);
}

// The same creations run in one go, one after the other.
void BM_CreationDrain_AllAtOnce(benchmark::State& state)
{
    CBenchWorld world(0);
    const CQuietBenchLog quiet;
    CQorClient client(SQorClientSetup{});
    u64 first = 1;
    for (auto _ : state)
    {
        state.PauseTiming();
        QueueCreations(&client, first);
        state.ResumeTiming();
        while (client.PerformNextDeferredEvent())
        {
        }
        state.PauseTiming();
        RemoveCreations(&client, first);
        first += kCreations;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCreations);
}
} // namespace

BENCHMARK(BM_CreationDrain_Frames)->UseRealTime();
BENCHMARK(BM_CreationDrain_AllAtOnce)->UseRealTime();
