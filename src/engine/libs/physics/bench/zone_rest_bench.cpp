// Boxes resting on a floor: the zone frame with its collision pipeline against Bullet's discrete dynamics world
// (box shapes, sequential impulse solver). A pile of boxes in columns 1.5 units apart with 1.2 units between
// layers falls onto the floor; sleeping is off on both sides. Each iteration is one 1/60 s step; after the run the
// counters give the deepest particle (corner) below the floor over the run. The damped pile adds contact
// damping (0.3 against the floor and between boxes) against Bullet's per-body damping of the same factor; the
// damping phase alone is timed over a pile's contacts at 1 to n threads.
#include "physics/bench/bench_bullet_pile.h"
#include "physics/bench/bench_kernel.h"
#include "physics/bench/bench_label_clock.h"
#include "physics/bench/bench_pile_zone.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_phase_clock.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/ph_zone_query.h"
#include "physics/tests/test_mesh.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kStepUs = 16667;
constexpr f32 kStepSeconds = 1.0f / 60.0f;
constexpr u32 kColumns = 10;

// The place of box i: columns on a 10 x 10 lattice, layers upward.
CVector3 PileSlot(u32 i)
{
    const u32 column = i % (kColumns * kColumns);
    const u32 layer = i / (kColumns * kColumns);
    return {1.5f * f32(column % kColumns), 0.2f + 1.2f * f32(layer), 1.5f * f32(column / kColumns)};
}

struct SOurPile : SBenchPileZone
{
    explicit SOurPile(u32 boxes) : SBenchPileZone(kStepUs)
    {
        std::vector<CVector3> slots;
        for (u32 i = 0; i < boxes; ++i)
            slots.push_back(PileSlot(i));
        floor = AddFloorAndBoxes(slots);
    }
    f32 Lowest()
    {
        f32 low = 1e9f;
        for (u32 index : boxIndices)
            for (const CVector3& p : Zone()->bodies.At(index)->positions)
                low = std::min(low, p.y);
        return low;
    }
    u32 floor = 0;
};

struct SBulletPile : SBenchBulletPile
{
    explicit SBulletPile(u32 boxes) : box({0.5f, 0.5f, 0.5f})
    {
        for (u32 i = 0; i < boxes; ++i)
        {
            const CVector3 p = PileSlot(i);
            AddUnitMassBody(&box, {p.x + 0.5f, p.y + 0.5f, p.z + 0.5f});
        }
    }
    // The lowest box corner.
    f32 Lowest()
    {
        f32 low = 1e9f;
        for (u64 i = 1; i < rigid.size(); ++i)
        {
            const btTransform& t = rigid[i]->getWorldTransform();
            for (u32 c = 0; c < 8; ++c)
            {
                const btVector3 corner((c & 1) ? 0.5f : -0.5f, (c & 2) ? 0.5f : -0.5f, (c & 4) ? 0.5f : -0.5f);
                low = std::min(low, static_cast<f32>((t * corner).y()));
            }
        }
        return low;
    }
    btBoxShape box;
};

// Arguments: boxes, threads (ours only; the calling thread included).
void BM_RestingPile_Ours(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(1)) - 1);
    SOurPile pile(static_cast<u32>(state.range(0)));
    f32 deepest = 0.0f;
    for (auto _ : state)
    {
        pile.world->Step(kStepUs);
        state.PauseTiming();
        deepest = std::min(deepest, pile.Lowest());
        state.ResumeTiming();
    }
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["below_floor"] = -deepest;
    state.counters["hash"] = pile.PositionHash();
}

// Where a pile's step goes on the calling thread, by zone job label (see CPhLabelClock): the counters give the
// costliest labels in milliseconds per step and the slowest single step. Arguments: boxes, threads.
void BM_RestingPile_OursByLabel(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(1)) - 1);
    SOurPile pile(static_cast<u32>(state.range(0)));
    CPhLabelClock clock;
    f64 slowest = 0.0;
    for (auto _ : state)
    {
        const CPhLabelClock::TClock::time_point start = CPhLabelClock::TClock::now();
        pile.world->Step(kStepUs);
        clock.EndStep();
        slowest = std::max(slowest, std::chrono::duration<f64>(CPhLabelClock::TClock::now() - start).count());
    }
    clock.Report(state, 16);
    state.counters["slowest_step_ms"] = slowest * 1000.0;
}

#if defined(ZYR_PH_PHASE_CLOCK)
// Where a pile's step goes by phase (see CPhPhaseClock), printed as a table after the run: each phase's self
// time on the calling thread, the busy time of its loop jobs on every thread and, for loops, what the workers
// lost to hand-off, claims and waiting (threads x self - busy) and the spread over a loop's participants; per step,
// in milliseconds, over the steps after the first kPhaseWarmSteps. The counters give the collision iterations and
// waves a step. Arguments: boxes, threads (the calling thread included).
constexpr u32 kPhaseWarmSteps = 100;

void BM_RestingPile_OursByPhase(benchmark::State& state)
{
    const u32 threads = static_cast<u32>(state.range(1));
    CKernelScope kernel(threads - 1);
    SOurPile pile(static_cast<u32>(state.range(0)));
    // The pile's contact lists grow over its first steps (their storage then reallocated); the clock times the
    // steps after those.
    for (u32 k = 0; k < kPhaseWarmSteps; ++k)
        pile.world->Step(kStepUs);
    CPhZone* zone = pile.Zone();
    const u64 iterations = zone->collisionIterationsRun;
    const u64 waves = zone->collisionWavesRun;
    CPhPhaseClock clock;
    for (auto _ : state)
    {
        const CPhPhaseScope step("step (unscoped)");
        pile.world->Step(kStepUs);
    }
    const f64 steps = static_cast<f64>(state.iterations());
    state.counters["iterations"] = static_cast<f64>(zone->collisionIterationsRun - iterations) / steps;
    state.counters["waves"] = static_cast<f64>(zone->collisionWavesRun - waves) / steps;
    std::vector<const SPhPhaseTotals*> phases;
    f64 total = 0.0;
    for (u32 k = 0; k < clock.PhaseCount(); ++k)
    {
        phases.push_back(&clock.Phases()[k]);
        total += static_cast<f64>(clock.Phases()[k].selfNs.load()) * 1e-6 / steps;
    }
    std::sort(phases.begin(), phases.end(),
              [](const SPhPhaseTotals* a, const SPhPhaseTotals* b) { return a->selfNs.load() > b->selfNs.load(); });
    std::printf("\n%u thread(s): %.3f ms a step\n%-44s %9s %9s %9s %9s %9s %7s %6s %9s %9s %9s\n", threads, total,
                "phase", "calls", "self ms", "busy ms", "busy cpu", "lost ms", "share", "jobs", "slowest", "mean",
                "join ms");
    for (const SPhPhaseTotals* phase : phases)
    {
        const f64 self = static_cast<f64>(phase->selfNs.load()) * 1e-6 / steps;
        const f64 busy = static_cast<f64>(phase->busyNs.load()) * 1e-6 / steps;
        const f64 busyCpu = static_cast<f64>(phase->busyCpuNs.load()) * 1e-6 / steps;
        const f64 lost = busy != 0.0 && phase->calls.load() != 0 ? f64(threads) * self - busy : 0.0;
        // For loops: participants a call, the slowest participant's busy time against the mean participant's, and
        // how long after the loop's start its last participant began.
        const f64 calls = static_cast<f64>(phase->calls.load());
        const f64 takers = static_cast<f64>(phase->participants.load());
        const f64 perCall = calls != 0.0 ? takers / calls : 0.0;
        const f64 slowest = static_cast<f64>(phase->slowestNs.load()) * 1e-6 / steps;
        const f64 mean = perCall != 0.0 ? busy / perCall : 0.0;
        const f64 join = static_cast<f64>(phase->joinNs.load()) * 1e-6 / steps;
        std::printf("%-44s %9.1f %9.3f %9.3f %9.3f %9.3f %6.2f%% %6.2f %9.3f %9.3f %9.3f\n", phase->name, calls / steps,
                    self, busy, busyCpu, lost, 100.0 * self / total, perCall, slowest, mean, join);
    }
    // Loops are the phases with busy time; the rest ran on the calling thread alone (or waited for one job).
    f64 loops = 0.0;
    f64 busy = 0.0;
    for (const SPhPhaseTotals* phase : phases)
    {
        if (phase->busyNs.load() != 0 && phase->calls.load() != 0)
        {
            loops += static_cast<f64>(phase->selfNs.load()) * 1e-6 / steps;
            busy += static_cast<f64>(phase->busyNs.load()) * 1e-6 / steps;
        }
    }
    std::printf("in loops %.3f ms (busy %.3f, lost %.3f), outside loops %.3f ms (%.2f%%)\n", loops, busy,
                f64(threads) * loops - busy, total - loops, 100.0 * (total - loops) / total);
    state.counters["step_ms"] = total;
    state.counters["serial_ms"] = total - loops;
}
#endif

void BM_RestingPile_Bullet(benchmark::State& state)
{
    SBulletPile pile(static_cast<u32>(state.range(0)));
    f32 deepest = 0.0f;
    for (auto _ : state)
    {
        pile.world.stepSimulation(kStepSeconds, 0);
        state.PauseTiming();
        deepest = std::min(deepest, pile.Lowest());
        state.ResumeTiming();
    }
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["below_floor"] = -deepest;
}

// Short downward rays onto the boxes of a pile lying on its lattice (one step taken, so every box is in the
// grids): one cast per iteration, cycling over the boxes. Argument: boxes.
void BM_PileRayCast_Ours(benchmark::State& state)
{
    CKernelScope kernel(0);
    SOurPile pile(static_cast<u32>(state.range(0)));
    pile.world->Step(kStepUs);
    u32 next = 0;
    u32 hits = 0;
    for (auto _ : state)
    {
        const CVector3 top = PileSlot(next) + CVector3{0.5f, 0.0f, 0.5f};
        SPhZoneQuery query(top + CVector3{0.0f, 2.0f, 0.0f}, top + CVector3{0.0f, -0.5f, 0.0f});
        pile.Zone()->RayCast(&query);
        hits += query.hitBody != SPhZoneQuery::kNoBody ? 1 : 0;
        next = next + 1 < pile.boxIndices.size() ? next + 1 : 0;
    }
    state.counters["casts/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["hit_share"] = static_cast<f64>(hits) / static_cast<f64>(state.iterations());
}

void BM_PileRayCast_Bullet(benchmark::State& state)
{
    SBulletPile pile(static_cast<u32>(state.range(0)));
    pile.world.stepSimulation(kStepSeconds, 0);
    u32 next = 0;
    u32 hits = 0;
    for (auto _ : state)
    {
        const CVector3 top = PileSlot(next) + CVector3{0.5f, 0.0f, 0.5f};
        const btVector3 from(top.x, top.y + 2.0f, top.z);
        const btVector3 to(top.x, top.y - 0.5f, top.z);
        btCollisionWorld::ClosestRayResultCallback result(from, to);
        pile.world.rayTest(from, to, result);
        hits += result.hasHit() ? 1 : 0;
        next = next + 1 < pile.rigid.size() - 1 ? next + 1 : 0;
    }
    state.counters["casts/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["hit_share"] = static_cast<f64>(hits) / static_cast<f64>(state.iterations());
}

constexpr f32 kDamping = 0.3f;

// Arguments: boxes, threads (ours only). The pile's contacts damp their boxes from the first touch on.
void BM_DampedPile_Ours(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(1)) - 1);
    SOurPile pile(static_cast<u32>(state.range(0)));
    for (u32 index : pile.boxIndices)
    {
        SPhBodyZoneState& z = pile.Zone()->bodies.At(index)->zoneState;
        z.dampingFixed = z.dampingMoving = kDamping;
    }
    f32 deepest = 0.0f;
    for (auto _ : state)
    {
        pile.world->Step(kStepUs);
        state.PauseTiming();
        deepest = std::min(deepest, pile.Lowest());
        state.ResumeTiming();
    }
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["below_floor"] = -deepest;
    state.counters["contacts"] = static_cast<f64>(pile.Zone()->contacts.GetLiveCount());
}

void BM_DampedPile_Bullet(benchmark::State& state)
{
    SBulletPile pile(static_cast<u32>(state.range(0)));
    for (u64 i = 1; i < pile.rigid.size(); ++i)
        pile.rigid[i]->setDamping(kDamping, kDamping);
    f32 deepest = 0.0f;
    for (auto _ : state)
    {
        pile.world.stepSimulation(kStepSeconds, 0);
        state.PauseTiming();
        deepest = std::min(deepest, pile.Lowest());
        state.ResumeTiming();
    }
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["below_floor"] = -deepest;
}

// The damping phase alone: 5,000 boxes, each in contact with the floor and with the next box (9,999 box-box and
// 5,000 box-floor contacts), every iteration the three stages over all of them. Arguments: threads.
void BM_ContactDampingPhase(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(0)) - 1);
    SOurPile pile(5000);
    CPhZone* zone = pile.Zone();
    const SPhItemHandle floor = zone->bodies.At(pile.floor)->self;
    for (u64 i = 0; i < pile.boxIndices.size(); ++i)
    {
        CPhBody* box = zone->bodies.At(pile.boxIndices[i]);
        box->zoneState.dampingFixed = box->zoneState.dampingMoving = kDamping;
        for (CVector3& v : box->velocities)
            v = {0.01f * f32(i % 7), -0.02f, 0.0f};
        (void)zone->FindOrCreateContact(box->self, floor);
        if (i + 1 < pile.boxIndices.size())
            (void)zone->FindOrCreateContact(box->self, zone->bodies.At(pile.boxIndices[i + 1])->self);
    }
    for (auto _ : state)
        zone->PrepareContactDamping();
    const f64 contacts = static_cast<f64>(zone->contacts.GetLiveCount());
    state.counters["contacts"] = contacts;
    state.counters["contacts/s"] =
        benchmark::Counter(static_cast<f64>(state.iterations()) * contacts, benchmark::Counter::kIsRate);
}

void Threads(benchmark::internal::Benchmark* b)
{
    for (i64 threads = 1; threads <= i64(FullWidth()); threads *= 2)
        b->Args({threads});
    if ((FullWidth() & (FullWidth() - 1)) != 0)
        b->Args({i64(FullWidth())});
}

void Widths(benchmark::internal::Benchmark* b)
{
    for (i64 boxes : {100, 1000})
    {
        for (i64 threads = 1; threads <= i64(FullWidth()); threads *= 2)
            b->Args({boxes, threads});
        if ((FullWidth() & (FullWidth() - 1)) != 0)
            b->Args({boxes, i64(FullWidth())});
    }
}

// Steps of the resting piles: 500, or ZYR_PILE_STEPS for short profiling runs (hashes compare only at equal steps).
i64 PileSteps()
{
    const char* text = std::getenv("ZYR_PILE_STEPS");
    const i64 steps = text != nullptr ? std::atoll(text) : 0;
    return steps > 0 ? steps : 500;
}

BENCHMARK(BM_RestingPile_Ours)->Apply(Widths)->Iterations(PileSteps())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestingPile_OursByLabel)
    ->Args({1000, 1})
    ->Args({1000, 4})
    ->Args({1000, 8})
    ->Iterations(PileSteps())
    ->Unit(benchmark::kMillisecond)->UseRealTime();
#if defined(ZYR_PH_PHASE_CLOCK)
BENCHMARK(BM_RestingPile_OursByPhase)
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Args({1000, 4})
    ->Iterations(PileSteps())
    ->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
BENCHMARK(BM_RestingPile_Bullet)
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Iterations(PileSteps())
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DampedPile_Ours)->Apply(Widths)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DampedPile_Bullet)->Args({100, 1})->Args({1000, 1})->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PileRayCast_Ours)->Arg(100)->Arg(1000);
BENCHMARK(BM_PileRayCast_Bullet)->Arg(100)->Arg(1000);
BENCHMARK(BM_ContactDampingPhase)->Apply(Threads)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
