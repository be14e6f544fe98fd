// The particle record sort against std::stable_sort and std::sort of the same records by descending key, and
// vertex generation of 5,000 particles at grid side 4 (time per particle in the counter).
#include "gs/graphics_system.h"
#include "gs/particle_records.h"
#include "gs/platform/null_device.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/particle_vertices.h"
#include "gs/procedural_particle_renderer.h"
#include "gs/render_work_records.h"
#include "os/task_kernel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
// The fixed seed gives the same records on every call, so each sort is measured on identical
// input.
std::vector<SGParticleRenderRecord> Records(u64 n)
{
    std::mt19937 random(31);
    std::uniform_real_distribution<f32> key(0.0f, 10000.0f);
    std::vector<SGParticleRenderRecord> out(n);
    for (u64 i = 0; i < n; ++i)
    {
        out[i] = {};
        out[i].sortKey = key(random);
        // The x position carries the record's original index, so records stay distinguishable
        // after sorting.
        out[i].position[0] = static_cast<f32>(i);
        out[i].size = 0.5f;
        out[i].rectMax[0] = out[i].rectMax[1] = out[i].rectScale = 1.0f;
        out[i].rotation[3] = 1.0f;
    }
    return out;
}

// The strict comparison puts the largest key first and returns false both ways for equal keys, as
// the standard sorts require.
bool Farther(const SGParticleRenderRecord& a, const SGParticleRenderRecord& b)
{
    return a.sortKey > b.sortKey;
}

// Sorts a fresh copy of the same records each iteration (the copy untimed).
template <class Sort> void RunSort(benchmark::State& state, Sort sort)
{
    const std::vector<SGParticleRenderRecord> source = Records(static_cast<u64>(state.range(0)));
    std::vector<SGParticleRenderRecord> work;
    for (auto _ : state)
    {
        state.PauseTiming();
        // Without a fresh copy, every iteration after the first would sort records already in
        // order. The assignment reuses the storage from the earlier iteration, so the sort works
        // on the same block each time.
        work = source;
        state.ResumeTiming();
        sort(work.data(), work.data() + work.size());
        benchmark::DoNotOptimize(work.data());
    }
}

void BM_SortParticleRecords(benchmark::State& state)
{
    // Adapts the begin/end pair to the pointer and count that SortParticleRecords takes.
    RunSort(state, [](SGParticleRenderRecord* b, SGParticleRenderRecord* e) {
        SortParticleRecords(b, static_cast<u64>(e - b));
    });
}
BENCHMARK(BM_SortParticleRecords)->Arg(5000)->Arg(100000);

void BM_StdStableSort(benchmark::State& state)
{
    RunSort(state, [](SGParticleRenderRecord* b, SGParticleRenderRecord* e) { std::stable_sort(b, e, Farther); });
}
BENCHMARK(BM_StdStableSort)->Arg(5000)->Arg(100000);

void BM_StdSort(benchmark::State& state)
{
    RunSort(state, [](SGParticleRenderRecord* b, SGParticleRenderRecord* e) { std::sort(b, e, Farther); });
}
BENCHMARK(BM_StdSort)->Arg(5000)->Arg(100000);

void BM_GenerateParticleVertices(benchmark::State& state)
{
    const std::vector<SGParticleRenderRecord> records = Records(5000);
    // Grid side 4 means 4 x 4 = 16 vertices per particle, so 5,000 records need 80,000. The
    // context holds bare pointers into both vectors, so neither may be resized while it is in use.
    std::vector<SGProceduralVertex> out(records.size() * 16);
    SGParticleGenContext context;
    context.records = records.data();
    context.count = records.size();
    context.out = out.data();
    context.look.normalMode = static_cast<u32>(state.range(0));
    for (auto _ : state)
    {
        GenerateParticleVertices(context);
        benchmark::DoNotOptimize(out.data());
    }
    // The rate is particles times iterations over elapsed time, and the inversion turns it into
    // seconds per particle. For 5,000 particles in 50 microseconds that is 1e8 per second,
    // inverted to 1e-8, or 10 ns.
    state.counters["ns_per_particle"] =
        benchmark::Counter(static_cast<double>(records.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}
BENCHMARK(BM_GenerateParticleVertices)->Arg(0)->Arg(1);

// An instance of 100 particles scattered in a box (previous state = current state).
class CBenchParticles : public IGParticleDrawSource
{
public:
    // 200 states are two for each of the 100 particles, laid out as one flat run of floats.
    explicit CBenchParticles(u32 seed) : m_states(200 * kParticleStateWords, 0.0f)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<f32> place(-20.0f, 20.0f);
        for (u32 i = 0; i < 100; ++i)
        {
            const f32 p[3] = {place(random), place(random), place(random)};
            for (u32 k = 0; k < 2; ++k)
            {
                // A particle's two states are adjacent: for particle 3 with k = 1 the state index
                // is 7, scaled by the words per state.
                f32* state = &m_states[(i * 2 + k) * kParticleStateWords];
                std::memcpy(state + NParticleState::kPosition, p, sizeof p);
                state[NParticleState::kSize] = 0.5f;
                state[NParticleState::kRectMax] = state[NParticleState::kRectMax + 1] = 1.0f;
                state[NParticleState::kRectScale] = 1.0f;
                state[NParticleState::kRotation + 3] = 1.0f;
            }
        }
    }
    // Reports the number of states, 200, not of particles. The pointer stays valid for the
    // object's life because the vector is never resized after construction.
    const f32* GetParticleStates(u64* stateCount) const override
    {
        *stateCount = m_states.size() / kParticleStateWords;
        return m_states.data();
    }
    const SGParticleEmitterLook& GetEmitterLook() const override { return m_look; }
    bool IsWorldSpace() const override { return true; }
    // Draws handed to this source are dropped, so the frame's time holds no cost for queuing them.
    void QueueParticleDraw(CGDrawCollector&, const SGParticleDrawJob&) override {}

private:
    std::vector<f32> m_states;
    SGParticleEmitterLook m_look;
};

// A frame of 500 instances of 100 particles on the null device: submit (generation inline for 0 workers, else as
// jobs) and Finish. The 8 MiB ring takes the first instances' vertices; every instance is generated.
void BM_ParticleRendererFrame(benchmark::State& state)
{
    const u32 workers = static_cast<u32>(state.range(0));
    CGsNullPlatform platform;
    platform.AddAdapter("GPU", 0x10DE, 1);
    SetGraphicsPlatform(&platform);
    SetGraphicsMemory(64ull << 20, nullptr, nullptr);
    if (InitGraphicsSystem() != kOk)
    {
        state.SkipWithError("no device");
        return;
    }
    CGProceduralVertexRing ring;
    ring.Create(kFrameVertexRingBytes);
    CTaskScheduler scheduler;
    // With 0 workers the && skips Init altogether, which is why Shutdown below is guarded by the
    // same test.
    if (workers > 0 && scheduler.Init(1024, 1024, 64, 8, workers, true) != kOk)
    {
        state.SkipWithError("no scheduler");
        return;
    }
    CGProceduralParticleRenderer renderer;
    if (renderer.CreateResources(workers > 0 ? &scheduler : nullptr) != kOk)
    {
        state.SkipWithError("no renderer");
        return;
    }
    std::vector<std::unique_ptr<CBenchParticles>> sources;
    // The index is the seed, so each instance has its own scatter, the same on every run.
    for (u32 i = 0; i < 500; ++i)
        sources.push_back(std::make_unique<CBenchParticles>(i));
    SGParticleView view{};
    // Elements 0, 5, 10 and 15 are the diagonal of a 4 x 4 matrix; with the rest zeroed by the
    // braces, both matrices become the identity.
    for (u32 i = 0; i < 4; ++i)
        view.cameraToWorld.m[i * 5] = view.view.m[i * 5] = 1.0f;
    CGDrawCollector collector;
    // The ring starts its frame before the renderer is given it, and Finish is inside the lambda
    // so that its cost is timed along with the submits.
    const auto frame = [&] {
        ring.BeginFrame();
        renderer.BeginFrame(&ring);
        for (const auto& source : sources)
            renderer.Submit(collector, *source, view.view, view);
        renderer.Finish();
    };
    frame(); // the first frame grows the vertex block to the frame's size
    for (auto _ : state)
        frame();
    // A job count of zero, as when generation runs inline, is reported as the 500 instances
    // submitted.
    state.counters["instances"] = static_cast<double>(renderer.GetJobCount() == 0 ? 500 : renderer.GetJobCount());
    (void)renderer.ReleaseResources();
    // The renderer was given the scheduler's address, so its resources are released first; the
    // ring follows, and the graphics system goes last.
    if (workers > 0)
        scheduler.Shutdown();
    ring.Release();
    (void)ShutdownGraphicsSystem();
    // The platform is a local object, so the global pointer to it is cleared before it is
    // destroyed on return.
    SetGraphicsPlatform(nullptr);
}
// Real time is needed because the workers' CPU time is not part of the main thread's.
BENCHMARK(BM_ParticleRendererFrame)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
} // namespace
