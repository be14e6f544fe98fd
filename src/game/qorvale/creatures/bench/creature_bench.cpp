// One glob and 32 prey updating on a level of 1,000 and 10,000 bodies, against the zone step of that level alone
// (the creatures' share of a server step).
#include "game/qorvale/creatures/creature.h"
#include "game/qorvale/environment/bench/qorenv_bench_common.h"
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/environment/qor_match_link.h"
#include "game/qorvale/qorvale.h"
#include "numerics/random.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kPrey = 32;
constexpr f32 kStep = 1.0f / 60.0f;

// A server with one player in play; ground points drawn over the level's square.
class CBenchLink : public IQorMatchLink
{
public:
    i32 GetMatchState() const override { return 5; }
    bool GetServerPlayer(u64 slot, SQorServerPlayerView* out) const override
    {
        if (slot != 0)
            return false;
        out->flags = 1ull << SQorServerPlayerView::kTeamShift;
        out->entityId = playerId;
        return true;
    }
    void ApplyHit(SQorEnvironment*, CSymbol64, u64, const CJson&, CSymbol64, SQorEntity*, const CVector3&,
                  const CVector3&, const CVector3&, f32, u32) override
    {
        ++hits;
    }
    CVector3 PickGroundPoint(const CPhBody*, const char*, f32) override
    {
        return {RandomInRange({0.0f, side}), 0.5f, RandomInRange({0.0f, side})};
    }
    const char* GetEntrantName(u64) const override { return "bench"; }
    CBroadcaster* GetBroadcaster() override { return nullptr; }
    u64 playerId = ~0ull;
    f32 side = 1.0f;
    u64 hits = 0;
};

// A level of count cubes laid on a square under the creatures, a player and the creatures walking on it.
class CCreatureWorld
{
public:
    CCreatureWorld(u32 count, bool fixedLevel) : m_world(0)
    {
        SetThreadRandom(&m_random);
        CQorvale::CreateEnvironmentRegistry();
        common = std::make_unique<CQorBenchCommon>();
        common->flags |= kQorEnvServer;
        common->matchLink = &link;
        u32 side = 1;
        while (side * side < count)
            ++side;
        link.side = static_cast<f32>(side) * 1.5f;
        for (u32 i = 0; i < count; ++i)
            common->AddCubeEntity({static_cast<f32>(i % side) * 1.5f, -1.0f, static_cast<f32>(i / side) * 1.5f},
                                  fixedLevel);
        SQorEntity* player = common->AddCubeEntity({link.side * 0.5f, 0.5f, link.side * 0.5f});
        player->flags |= SQorEntity::kFlagInContact;
        link.playerId = player->id;
        for (u32 i = 0; i <= kPrey; ++i)
        {
            SQorEntity* entity = common->AddCubeEntity({RandomInRange({0.0f, link.side}), 0.5f,
                                                        RandomInRange({0.0f, link.side})});
            entity->flags |= SQorEntity::kFlagInContact;
            creatures.push_back(CreateCreature(i == 0 ? 1 : 2, common.get(), entity->id));
        }
        common->AdvancePhysics(kStep);
    }
    ~CCreatureWorld()
    {
        for (SQorCreature_*& creature : creatures)
            DestroyCreature(creature);
        common.reset();
        CQorvale::DestroyEnvironmentRegistry();
        SetThreadRandom(nullptr);
    }
    std::unique_ptr<CQorBenchCommon> common;
    std::vector<SQorCreature_*> creatures;
    CBenchLink link;

private:
    CBenchWorld m_world;
    CRandom m_random;
};

void BM_Creatures_Update(benchmark::State& state)
{
    CCreatureWorld world(static_cast<u32>(state.range(0)), state.range(1) != 0);
    for (auto _ : state)
        for (SQorCreature_* creature : world.creatures)
            creature->Update(kStep);
    state.SetItemsProcessed(state.iterations() * (kPrey + 1));
}

void BM_Creatures_ZoneStepAlone(benchmark::State& state)
{
    CCreatureWorld world(static_cast<u32>(state.range(0)), state.range(1) != 0);
    for (auto _ : state)
        world.common->AdvancePhysics(kStep);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
} // namespace

// Arguments: level bodies, and 1 for a fixed level (0: every level body dynamic and falling; 10,000 of those take
// seconds a step, so only 1,000).
void LevelArguments(benchmark::internal::Benchmark* b)
{
    b->Args({1000, 1})->Args({10000, 1})->Args({1000, 0});
}
BENCHMARK(BM_Creatures_Update)->Apply(LevelArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Creatures_ZoneStepAlone)->Apply(LevelArguments)->Unit(benchmark::kMicrosecond);
