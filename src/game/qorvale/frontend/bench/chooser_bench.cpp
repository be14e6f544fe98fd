// A chooser frame of 4 local players with 8 forms each (the whole chooser update: camera, ring, input and the
// motion of its 8 slots) in the first round and in the second (new choosers on the same stage), with the heap
// allocations per frame after warm-up as a counter; and the
// "ChooserSolver" pulls of 4 x 8 forms over 1..N participating threads against the same pulls in a plain loop.
// The counting operator new below hands out malloc'd blocks that its operator delete frees; GCC cannot see the
// pairing across the replacement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/frontend/chooser.h"
#include "game/qorvale/frontend/chooser_solver.h"
#include "json/json.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace
{
std::atomic<unsigned long long> g_allocations{0};
} // namespace

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace NZyrEngine
{
namespace
{
constexpr u32 kPlayers = 4;
constexpr u32 kForms = 8;

const char kConfig[] = R"({"chooser":{"default":{"cam_focus":[0,1,0],"cam_focus_sel":[0,1.5,0],"cam_distance":8,
    "cam_distance_sel":5,"cam_pitch":15,"cam_pitch_sel":10,"cam_orient":180,"cam_fov":50,"cam_fov_sel":40,
    "cam_near":0.1,"cam_far":200,"cam_smooth":0.3,"distrib_arclen":2.5,"move_speed":6,"move_smooth":0.2,
    "constraint_maxspeed":2,"constraint_radius":0.4,"constraint_smooth":0.3,"move_delay":0.2,"away_smooth":0.25,
    "away_distfar":2,"away_distnear":1}}})";

// A stage whose forms rest where they are and that drops every event: only the chooser's own work is timed.
class CBenchStage final : public IQorChooserHost
{
public:
    i32 GetPhase() override { return kChooserPhaseChooser; }
    bool HasChooserScreen() override { return true; }
    u64 GetClassCards() override { return 3; }
    bool FindForm(u64 id, CVector3* centre, bool* inContact) override
    {
        if (id >= kForms * kPlayers)
            return false;
        *centre = centres[id];
        *inContact = true;
        return true;
    }
    void ApplySlotMotion(u64, const SQorSlotMotion& motion) override { benchmark::DoNotOptimize(motion); }
    void PostFormEvent(u64, const char*, const CJson*) override {}
    void RemoveEntityTree(u64) override {}
    u64 NextEntityId() override { return nextId++; }
    void SpawnLineupForm(SQorChooserSlot*) override {}
    bool IsFormAnimating(u64) override { return false; }
    void TranslateForm(u64, const CVector3&, bool) override {}
    void TryOut(u64, EQorTryOut, const CJson*, const CVector3&, f32) override {}
    bool CanJump(u64) override { return true; }
    void EndBlock(u64) override {}
    void RotateForm(u64, const CVector4&) override {}
    void Post(const char*, EQorChooserEventSource) override {}
    void StopFormMotion() override {}
    void LoadSlot(SQorChooserSlot* slot, u64) override { slot->entityId = nextId++; }
    void PostEnterFront(const SQorChooserSlot&) override {}
    void PlaySound(const char*) override {}

    u64 nextId = 0;
    CVector3 centres[kForms * kPlayers] = {};
};

// Argument: the round whose choosers are timed. Each round's stage and choosers are made anew, as the client makes
// them when the chooser opens, and run 100 frames before the round starts.
void BM_ChooserFrame(benchmark::State& state)
{
    CJson config;
    // The environment's configuration is cached read-only, as the stage keeps it.
    if (config.ParseText(kConfig, std::strlen(kConfig)) != 0 || config.BuildCache() != 0)
        std::abort();
    std::unique_ptr<CBenchStage> stage;
    std::vector<std::unique_ptr<CQorChooser>> choosers;
    u64 frame = 0;
    const auto step = [&]()
    {
        SQorChooserInput input;
        input.nextPressed = (frame % 30) == 0;
        for (auto& chooser : choosers)
            chooser->Update(input, 1.0f / 60.0f);
        ++frame;
    };
    for (i64 round = 0; round < state.range(0); ++round)
    {
        choosers.clear();
        stage = std::make_unique<CBenchStage>();
        for (u32 p = 0; p < kPlayers; ++p)
        {
            SQorChooserSetup setup;
            setup.config = &config;
            setup.viewport = p;
            setup.matchSlot = p;
            setup.team = p & 1;
            setup.localPlayers = kPlayers;
            setup.formIndex = p;
            setup.loadoutCount = kForms;
            setup.fallNow = true;
            choosers.push_back(std::make_unique<CQorChooser>(stage.get(), setup));
        }
        for (int i = 0; i < 100; ++i)
            step();
    }
    const unsigned long long before = g_allocations.load();
    for (auto _ : state)
        step();
    state.counters["allocations_per_frame"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

// The pulls of one chooser's 8 forms.
void PullForms(const CVector3* centres, const CVector3* slots, CVector3* out)
{
    for (u32 k = 0; k < kForms; ++k)
    {
        const SQorChooserPull pull = ComputeChooserPull(centres[k], slots[k], 0.4f, (k & 3) == 0);
        out[k] = pull.apply ? centres[k] + pull.correction : centres[k];
    }
}

struct SPullData
{
    std::vector<CVector3> centres, slots, out;
    SPullData() : centres(kPlayers * kForms), slots(kPlayers * kForms), out(kPlayers * kForms)
    {
        for (u32 i = 0; i < kPlayers * kForms; ++i)
        {
            centres[i] = {static_cast<f32>(i % 5), 0.5f, static_cast<f32>(i % 3)};
            slots[i] = {static_cast<f32>(i % 7) * 0.5f, 0.0f, 1.0f};
        }
    }
};

// Argument: participating threads (the calling thread included; 1 = no kernel).
void BM_ChooserSolver(benchmark::State& state)
{
    const u32 threads = static_cast<u32>(state.range(0));
    CBenchWorld world(threads > 1 ? threads - 1 : 0);
    SPullData data;
    for (auto _ : state)
    {
        RunChooserSolver(GetTaskScheduler(), kPlayers,
                         [&data](u32 p)
                         { PullForms(&data.centres[p * kForms], &data.slots[p * kForms], &data.out[p * kForms]); });
        benchmark::DoNotOptimize(data.out.data());
    }
}

void BM_ChooserSolverPlainLoop(benchmark::State& state)
{
    SPullData data;
    for (auto _ : state)
    {
        for (u32 p = 0; p < kPlayers; ++p)
            PullForms(&data.centres[p * kForms], &data.slots[p * kForms], &data.out[p * kForms]);
        benchmark::DoNotOptimize(data.out.data());
    }
}

void SolverArguments(benchmark::internal::Benchmark* b)
{
    for (i64 threads : {i64{1}, i64{2}, i64{4}, static_cast<i64>(BenchFullWidth())})
        b->Arg(threads);
}
} // namespace

BENCHMARK(BM_ChooserFrame)->Arg(1)->Arg(2);
BENCHMARK(BM_ChooserSolver)->Apply(SolverArguments)->UseRealTime();
BENCHMARK(BM_ChooserSolverPlainLoop);
} // namespace NZyrEngine
