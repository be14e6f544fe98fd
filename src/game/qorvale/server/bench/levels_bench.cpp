// The living level's hot paths against their baselines in one run:
// - a compound breaking into 50 fragments (placed, given the compound's motion and blown apart) against creating
//   the same 50 entities alone; µs per break-up;
// - a random ground point over a platform of 2,000 to 20,000 triangles as the server picks it (the upward weight
//   of the platform, then the walk to the drawn triangle) against a cumulative-area table built once and searched
//   by bisection; ns per pick;
// - one step of 100 broken compounds waiting for their space (each blocked, so each step tests them all) against
//   the same 100 free-space queries made directly; µs per step.
#include "game/qorvale/server/rules/surface_points.h"
#include "game/qorvale/server/tests/action_test_support.h"
#include "physics/dop18.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
class CLevelsHarness : public CActionTest
{
public:
    CLevelsHarness() { CActionTest::SetUp(); }
    ~CLevelsHarness() override { CActionTest::TearDown(); }
    void TestBody() override {}
    std::string CommonExtra() const override
    {
        std::string fragments;
        for (u32 i = 0; i < 50; ++i)
        {
            if (i != 0)
                fragments += ",";
            fragments += R"({"name": "t_plank", "offset": [)" + std::to_string(static_cast<f32>(i % 5) - 2.0f) +
                         ", " + std::to_string(static_cast<f32>(i / 5) * 0.2f) + R"(, 0.0]})";
        }
        return R"("assets": {"t_crate": {"compound": {"health": 1.0, "respawn": {"lives": -1, "delay": [1.0, 1.0]},
                  "burst": {"up": [1.0, 2.0], "out": [1.0, 2.0], "variance": 0.5, "spin": 1.0},
                  "fragments": [)" +
               fragments + "]}}},";
    }
    SQorEntity* Crate(const CVector3& at = {0.0f, 0.0f, 0.0f})
    {
        SQorEntity* entity = Make("actor|npc", at);
        std::strncpy(entity->assetName, "t_crate", sizeof(entity->assetName) - 1);
        server->compounds.Register(entity);
        return entity;
    }
    void RemovePlanks()
    {
        for (SQorEntity* plank : OfKind("actor|npc"))
            if (plank->assetSymbol == CSymbol64(CSymbol64::HashString("t_plank")))
                server->RemoveEntity(plank->id);
    }
    // A cube standing at at (in the grids) that blocks a respawn there.
    void Blocker(const CVector3& at)
    {
        CPhBody* body = Body(Make("actor|npc", at));
        body->params.stateFlags |= CPhZone::kFilterCollides;
        // Words that no query leaves out.
        body->collisionCategory = 0;
        body->collisionMask = 0;
    }
    // A fixed platform of about count upward triangles (a grid of unit squares, each two triangles).
    CPhBody* Platform(u32 count)
    {
        const u32 side = static_cast<u32>(std::sqrt(static_cast<f32>(count) / 2.0f));
        for (u32 z = 0; z <= side; ++z)
            for (u32 x = 0; x <= side; ++x)
                m_mesh.rest.push_back({static_cast<f32>(x), 0.0f, static_cast<f32>(z)});
        for (u32 z = 0; z < side; ++z)
            for (u32 x = 0; x < side; ++x)
            {
                const u32 a = z * (side + 1) + x;
                const u32 b = a + side + 1;
                m_mesh.AddTriangle(a, b, a + 1);
                m_mesh.AddTriangle(a + 1, b, b + 1);
            }
        m_mesh.Finish(0);
        m_desc.params.meshDescriptor = &m_mesh.desc;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        m_desc.params.stateFlags = CPhBody::kStateFixed;
        CPhZone* zone = server->GetZone();
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        if (body->Create(&m_desc) != kOk)
            std::abort();
        body->Place(&m_desc, SPhPlacement{}, false);
        body->Activate(true);
        return zone->bodies.At(index);
    }
    using CActionTest::server;

private:
    STestMesh m_mesh;
    SPhBodyDescriptor m_desc;
};

void BM_BreakUpInto50Fragments(benchmark::State& state)
{
    CLevelsHarness harness;
    SQorEntity* crate = harness.Crate();
    for (auto _ : state)
    {
        harness.server->compounds.Break(crate, {1.0f, 0.0f, 0.0f});
        state.PauseTiming();
        harness.RemovePlanks();
        harness.server->compounds.pending.Clear();
        state.ResumeTiming();
    }
}

void BM_Create50EntitiesAlone(benchmark::State& state)
{
    CLevelsHarness harness;
    const CSymbol64 plank(CSymbol64::HashString("t_plank"));
    for (auto _ : state)
    {
        for (u32 i = 0; i < 50; ++i)
        {
            u64 id = ~0ull;
            harness.server->CreateEntity(&id, "Fragment", plank, "actor|npc",
                                         {static_cast<f32>(i % 5) - 2.0f, static_cast<f32>(i / 5) * 0.2f, 0.0f},
                                         kQuatIdentity, {0, 0, 0}, {0, 0, 0}, true, false, true, -1, true);
        }
        state.PauseTiming();
        harness.RemovePlanks();
        state.ResumeTiming();
    }
}
constexpr CVector3 kUp = {0.0f, 1.0f, 0.0f};

void BM_PickSurfacePointWalk(benchmark::State& state)
{
    CLevelsHarness harness;
    const CPhBody* platform = harness.Platform(static_cast<u32>(state.range(0)));
    CRandom random(11);
    CVector3 point;
    for (auto _ : state)
    {
        // As the server picks: the platform's weight, then the walk.
        const f32 weight = UpwardSurfaceWeight(platform, kUp, 0.0f);
        PickWeightedSurfacePoint(&platform, &weight, 1, kUp, 0.0f, random, &point);
        benchmark::DoNotOptimize(point);
    }
}

void BM_PickSurfacePointTable(benchmark::State& state)
{
    CLevelsHarness harness;
    const CPhBody* platform = harness.Platform(static_cast<u32>(state.range(0)));
    const SPhMeshDesc* mesh = platform->params.meshDescriptor;
    // The table: the running sum of twice the areas of the upward triangles, built once.
    std::vector<f32> sums;
    std::vector<u32> ids;
    f32 total = 0.0f;
    for (u32 t = 0; t < mesh->triangles.count; ++t)
    {
        const SPhMeshTriangle& tri = mesh->triangles.data[t];
        const CVector3 a = platform->positions[tri.vertex[0]];
        const CVector3 n = Cross(platform->positions[tri.vertex[1]] - a, platform->positions[tri.vertex[2]] - a);
        if (Dot(n, kUp) < 0.0f)
            continue;
        total += Length(n);
        sums.push_back(total);
        ids.push_back(t);
    }
    CRandom random(11);
    for (auto _ : state)
    {
        const f32 r = total * random.NextFloat();
        const u64 k = static_cast<u64>(std::upper_bound(sums.begin(), sums.end(), r) - sums.begin());
        const SPhMeshTriangle& tri = mesh->triangles.data[ids[std::min<u64>(k, ids.size() - 1)]];
        f32 u = random.NextFloat();
        f32 v = random.NextFloat();
        if (u + v > 1.0f)
        {
            u = 1.0f - u;
            v = 1.0f - v;
        }
        const CVector3 a = platform->positions[tri.vertex[0]];
        const CVector3 point = a + (platform->positions[tri.vertex[1]] - a) * u +
                               (platform->positions[tri.vertex[2]] - a) * v + kUp * kSurfaceLift;
        benchmark::DoNotOptimize(point);
    }
}
// 100 compounds on a line, broken and hidden, each with a cube standing in its space; the compounds.
std::vector<SQorEntity*> BreakBlockedCompounds(CLevelsHarness* harness)
{
    harness->server->GetZone()->gravity = {0.0f, 0.0f, 0.0f};
    std::vector<SQorEntity*> crates;
    for (u32 i = 0; i < 100; ++i)
        crates.push_back(harness->Crate({static_cast<f32>(i) * 3.0f, 0.0f, 0.0f}));
    // Their registrations' contents choices first.
    harness->server->compounds.StepPending(0.0f);
    for (u32 i = 0; i < 100; ++i)
    {
        harness->server->compounds.Break(crates[i], {0.0f, 0.0f, 0.0f});
        harness->RemovePlanks();
        harness->Blocker({static_cast<f32>(i) * 3.0f, 0.0f, 0.0f});
    }
    return crates;
}

void BM_PendingRespawnsBlocked100(benchmark::State& state)
{
    CLevelsHarness harness;
    BreakBlockedCompounds(&harness);
    CQorCompounds& compounds = harness.server->compounds;
    for (SQorCompoundPending& entry : compounds.pending)
        entry.timeLeft = 0.0f;
    const u64 waiting = compounds.pending.Count();
    for (auto _ : state)
    {
        compounds.StepPending(1.0f / 60.0f);
        if (compounds.pending.Count() != waiting || waiting != 100)
        {
            state.SkipWithError(("a blocked compound came back: " + std::to_string(waiting) + " " +
                                 std::to_string(compounds.pending.Count()))
                                    .c_str());
            break;
        }
    }
}

void BM_FreeSpaceQueries100(benchmark::State& state)
{
    CLevelsHarness harness;
    // The same query the respawn makes for each compound: its bodies' bounds and collision words.
    struct SQuery
    {
        SPhDop18 box;
        CVector3 centre;
        f32 radius;
        u32 category;
        u32 group;
    };
    std::vector<SQuery> queries;
    for (SQorEntity* crate : BreakBlockedCompounds(&harness))
    {
        const CPhBody* body = PhGetBody(crate->GetRootBodyHandle());
        const SPhDop18& b = body->bounds;
        const CVector3 low = {b.min[0], b.min[1], b.min[2]};
        const CVector3 high = {b.max[0], b.max[1], b.max[2]};
        queries.push_back({b, (low + high) * 0.5f, 0.5f * Length(high - low), body->collisionCategory,
                           body->collisionGroup});
    }
    for (auto _ : state)
        for (const SQuery& q : queries)
            benchmark::DoNotOptimize(
                harness.server->IsRegionClear(q.box, q.centre, q.radius, q.category, q.group, 0, 1, 0));
}
} // namespace

BENCHMARK(BM_PendingRespawnsBlocked100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreeSpaceQueries100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PickSurfacePointWalk)->Arg(2000)->Arg(20000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_PickSurfacePointTable)->Arg(2000)->Arg(20000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_BreakUpInto50Fragments)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_Create50EntitiesAlone)->Unit(benchmark::kMicrosecond)->Iterations(200);
