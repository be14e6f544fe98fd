// Resting stacks of boxes: the zone frame against Bullet's discrete dynamics world (box shapes, sequential impulse
// solver with its default 10 iterations). Two scenes on a floor, sleeping off on both sides, 500 steps of 1/60 s:
// - a square pyramid of 1,240 unit boxes, 15 layers from 15 x 15 at the bottom to one box at the top, every box
//   placed over the shared corners of four below (1.1 units between columns, 0.02 units between layers);
// - a pile of 1,000 unit boxes in ten layers of 10 x 10 columns 1.5 apart, 1.2 units between layers.
// Every box has mass 1 and friction 0.5 against the floor and the other boxes (Bullet multiplies the two bodies'
// coefficients, so each of its bodies gets the square root). Counters, over the steps after the first 300 (the
// scenes have settled by then): depth, how far a box corner reached below the floor or into another box;
// edge_depth, the same with points along the edges (crossing edges); top_drift, how far the pyramid's top box
// ended from where it started, across the floor; hash (ours), a hash of every particle position at the end.
#include "physics/bench/bench_bullet_pile.h"
#include "physics/bench/bench_kernel.h"
#include "physics/bench/bench_label_clock.h"
#include "physics/bench/bench_pile_zone.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/box_depth.h"
#include "physics/tests/test_mesh.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kStepUs = 16667;
constexpr f32 kStepSeconds = 1.0f / 60.0f;
constexpr u32 kSteps = 500;
constexpr u32 kSettleSteps = 300;
constexpr f32 kFriction = 0.5f;

enum EScene : i64
{
    kPyramid,
    kPile
};

// The lowest corners of the scene's boxes, in their order: the pyramid bottom layer first and its top box last.
std::vector<CVector3> Slots(EScene scene)
{
    std::vector<CVector3> slots;
    if (scene == kPyramid)
    {
        constexpr u32 kBase = 15;
        for (u32 layer = 0; layer < kBase; ++layer)
        {
            const u32 side = kBase - layer;
            const f32 offset = 0.55f * f32(layer);
            for (u32 i = 0; i < side * side; ++i)
                slots.push_back(
                    {offset + 1.1f * f32(i % side), 0.01f + 1.02f * f32(layer), offset + 1.1f * f32(i / side)});
        }
        return slots;
    }
    for (u32 i = 0; i < 1000; ++i)
    {
        const u32 column = i % 100;
        slots.push_back({1.5f * f32(column % 10), 0.2f + 1.2f * f32(i / 100), 1.5f * f32(column / 10)});
    }
    return slots;
}

struct SOurStacks : SBenchPileZone
{
    explicit SOurStacks(EScene scene) : SBenchPileZone(kStepUs)
    {
        (void)AddFloorAndBoxes(Slots(scene), kFriction);
        top = Boxes().back().centre;
    }
    std::vector<SOrientedBox> Boxes() { return CubeBodyBoxes(Zone(), boxIndices); }
    void Step() { world->Step(kStepUs); }

    CVector3 top;
};

struct SBulletStacks : SBenchBulletPile
{
    explicit SBulletStacks(EScene scene) : box({0.5f, 0.5f, 0.5f})
    {
        rigid[0]->setFriction(std::sqrt(kFriction));
        for (const CVector3& at : Slots(scene))
        {
            AddUnitMassBody(&box, {at.x + 0.5f, at.y + 0.5f, at.z + 0.5f});
            rigid.back()->setFriction(std::sqrt(kFriction));
        }
        top = Boxes().back().centre;
    }
    std::vector<SOrientedBox> Boxes()
    {
        std::vector<SOrientedBox> boxes;
        for (u64 i = 1; i < rigid.size(); ++i)
        {
            const btTransform& t = rigid[i]->getWorldTransform();
            SOrientedBox b;
            b.centre = {t.getOrigin().x(), t.getOrigin().y(), t.getOrigin().z()};
            for (u32 j = 0; j < 3; ++j)
            {
                const btVector3 axis = t.getBasis().getColumn(static_cast<i32>(j));
                b.axis[j] = {axis.x(), axis.y(), axis.z()};
            }
            boxes.push_back(b);
        }
        return boxes;
    }
    void Step() { world.stepSimulation(kStepSeconds, 0); }

    btBoxShape box;
    CVector3 top;
};

template <class TScene> void Run(benchmark::State& state, TScene* scene);

u32 PositionHash(SOurStacks* scene) { return scene->PositionHash(); }
u32 PositionHash(SBulletStacks*) { return 0; }

template <class TScene> void Run(benchmark::State& state, TScene* scene)
{
    u32 step = 0;
    f32 depth = 0.0f;
    f32 edgeDepth = 0.0f;
    for (auto _ : state)
    {
        scene->Step();
        if (++step <= kSettleSteps)
            continue;
        state.PauseTiming();
        const std::vector<SOrientedBox> boxes = scene->Boxes();
        depth = std::max(depth, DeepestBoxReach(boxes, 0.0f, false));
        edgeDepth = std::max(edgeDepth, DeepestBoxReach(boxes, 0.0f, true));
        state.ResumeTiming();
    }
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["depth"] = depth;
    state.counters["edge_depth"] = edgeDepth;
    if (state.range(0) == kPyramid)
    {
        const CVector3 d = scene->Boxes().back().centre - scene->top;
        state.counters["top_drift"] = std::sqrt(d.x * d.x + d.z * d.z);
    }
    if (const u32 hash = PositionHash(scene); hash != 0)
        state.counters["hash"] = hash;
}

// Arguments: scene, threads (the calling thread included; 1 runs every job on it).
void BM_RestingStacks_Ours(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(1)) - 1);
    SOurStacks scene(static_cast<EScene>(state.range(0)));
    Run(state, &scene);
}

// Where a step of the pyramid goes on the calling thread, by zone job label (see CPhLabelClock): the costliest
// labels in milliseconds per step over the run. Arguments: threads (the calling thread included).
void BM_Pyramid_OursByLabel(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(0)) - 1);
    SOurStacks scene(kPyramid);
    CPhLabelClock clock;
    for (auto _ : state)
    {
        scene.Step();
        clock.EndStep();
    }
    clock.Report(state, 24);
}

// Arguments: scene.
void BM_RestingStacks_Bullet(benchmark::State& state)
{
    SBulletStacks scene(static_cast<EScene>(state.range(0)));
    Run(state, &scene);
}

void Widths(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"scene", "threads"});
    for (i64 scene : {kPyramid, kPile})
        for (i64 threads : {1, 2, 4, 8})
            b->Args({scene, threads});
}

BENCHMARK(BM_RestingStacks_Ours)->Apply(Widths)->Iterations(kSteps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pyramid_OursByLabel)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestingStacks_Bullet)
    ->ArgNames({"scene"})
    ->Args({kPyramid})
    ->Args({kPile})
    ->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
