// The living level's break-up against its baseline in one run: a compound breaking into 50 fragments (placed,
// given the compound's motion and blown apart) against creating the same 50 entities alone; µs per break-up.
#include "game/qorvale/server/tests/action_test_support.h"
#include "physics/ph_body.h"

#include <benchmark/benchmark.h>

#include <string>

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
    SQorEntity* Crate()
    {
        SQorEntity* entity = Make("actor|npc", {0.0f, 0.0f, 0.0f});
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
    using CActionTest::server;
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
} // namespace

BENCHMARK(BM_BreakUpInto50Fragments)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_Create50EntitiesAlone)->Unit(benchmark::kMicrosecond)->Iterations(200);
