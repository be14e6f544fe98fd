// A pile of sphere-effect balls (one particle of radius 0.25 each) falling onto a fixed floor, stepped by the zone
// frame's sphere-effect stage with 3 passes, against Bullet's discrete dynamics world with sphere shapes. Balls
// start in a 10 x 10 lattice of columns, 0.6 units apart, layers 0.6 units apart; sleeping is off on both sides.
// Each iteration is one 1/60 s step; the counters give the steps per second and the share of pairs in the overflow
// list of the last step.
#include "physics/bench/bench_bullet_pile.h"
#include "physics/bench/bench_kernel.h"
#include "physics/bench/bench_pile_zone.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/sphere_pack_support.h"
#include "physics/tests/test_mesh.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kStepUs = 16667;
constexpr f32 kStepSeconds = 1.0f / 60.0f;
constexpr f32 kRadius = 0.25f;
constexpr u32 kColumns = 10;

CVector3 PileSlot(u32 i)
{
    const u32 column = i % (kColumns * kColumns);
    const u32 layer = i / (kColumns * kColumns);
    // Odd layers sit half a spacing over, so that the balls stack into the gaps.
    const f32 shift = (layer & 1) != 0 ? 0.3f : 0.0f;
    return {0.6f * f32(column % kColumns) + shift, 0.3f + 0.6f * f32(layer), 0.6f * f32(column / kColumns) + shift};
}

struct SOurPile : SBenchPileZone
{
    explicit SOurPile(u32 balls) : SBenchPileZone(kStepUs)
    {
        ball.Build({{0.0f, 0.0f, 0.0f}}, kRadius);
        constexpr u32 kMeets = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed |
                               CPhZone::kFilterAcceptsOrdinary | CPhZone::kFilterAcceptsKinematic;
        (void)AddFloor(kMeets);
        std::vector<CVector3> slots;
        for (u32 i = 0; i < balls; ++i)
            slots.push_back(PileSlot(i));
        (void)AddSphereBalls(&ball.desc, slots, kMeets);
    }
    // Pairs of the last step in the overflow list, over all its pairs.
    f64 OverflowShare()
    {
        const SPhSphereEffectStage& stage = Zone()->sphereEffects;
        u64 all = 0;
        for (u64 k = 0; k < stage.bucketCount; ++k)
            all += stage.buckets[k].Count();
        const u64 overflow = stage.bucketCount > SPhSphereEffectStage::kOverflow
                                 ? stage.buckets[SPhSphereEffectStage::kOverflow].Count()
                                 : 0;
        return all != 0 ? f64(overflow) / f64(all) : 0.0;
    }
    STestSpherePack ball;
};

struct SBulletPile : SBenchBulletPile
{
    explicit SBulletPile(u32 balls) : sphere(kRadius)
    {
        for (u32 i = 0; i < balls; ++i)
        {
            const CVector3 p = PileSlot(i);
            AddUnitMassBody(&sphere, {p.x, p.y, p.z});
        }
    }
    btSphereShape sphere;
};

// Arguments: balls, threads (ours only; the calling thread included).
void BM_SphereEffectPile_Ours(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(1)) - 1);
    SOurPile pile(static_cast<u32>(state.range(0)));
    for (auto _ : state)
        pile.world->Step(kStepUs);
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["overflow_share"] = pile.OverflowShare();
}

void BM_SphereEffectPile_Bullet(benchmark::State& state)
{
    SBulletPile pile(static_cast<u32>(state.range(0)));
    for (auto _ : state)
        pile.world.stepSimulation(kStepSeconds, 0);
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
}

void Widths(benchmark::internal::Benchmark* b)
{
    for (i64 balls : {100, 1000})
    {
        for (i64 threads = 1; threads <= i64(FullWidth()); threads *= 2)
            b->Args({balls, threads});
        if ((FullWidth() & (FullWidth() - 1)) != 0)
            b->Args({balls, i64(FullWidth())});
    }
}

BENCHMARK(BM_SphereEffectPile_Ours)->Apply(Widths)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SphereEffectPile_Bullet)->Args({100, 1})->Args({1000, 1})->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
