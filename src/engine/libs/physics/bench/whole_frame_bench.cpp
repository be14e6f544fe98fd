// The whole-frame scene (every kind of body and item in one zone, as the whole-frame test builds it) stepped for
// 600 frames of 1/60 s at 1 to n threads of the task kernel, the calling thread included. Each benchmark run
// builds the scene afresh and steps it from the start, so every width steps the same frames; the counter gives
// the steps per second of wall-clock time.
#include "numerics/random.h"
#include "physics/bench/bench_kernel.h"
#include "physics/bench/bench_pile_zone.h"
#include "physics/tests/whole_frame_scene.h"

#include <benchmark/benchmark.h>

#include <thread>

using namespace NZyrEngine;

namespace
{
constexpr u64 kStepUs = 16667;
constexpr u32 kFrames = 600;

// Argument: threads (the calling thread included).
void BM_WholeFrame(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(0)) - 1);
    CRandom random(0x5EED);
    if (!SetThreadRandom(&random))
    {
        state.SkipWithError("no generator for the calling thread");
        return;
    }
    SBenchPileZone zone(kStepUs);
    u32 frame = 0;
    {
        CWholeFrameScene scene;
        if (!scene.Build(zone.Zone()))
        {
            state.SkipWithError(scene.failures.front().c_str());
            SetThreadRandom(nullptr);
            return;
        }
        for (auto _ : state)
        {
            scene.BeforeFrame(frame++);
            zone.world->Step(kStepUs);
        }
    }
    SetThreadRandom(nullptr);
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
}

void Widths(benchmark::internal::Benchmark* b)
{
    const u32 cores = std::thread::hardware_concurrency() > 1 ? std::thread::hardware_concurrency() : 2;
    for (i64 threads = 1; threads <= i64(cores); threads *= 2)
        b->Args({threads});
    if ((cores & (cores - 1)) != 0)
        b->Args({i64(cores)});
}

BENCHMARK(BM_WholeFrame)->Apply(Widths)->Iterations(kFrames)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace
