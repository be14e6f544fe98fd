// The environment's hot paths against their strongest packaged peers, each pair in one run:
// - UpdateEntities over 1,000 and 10,000 entities of one body each (the stand-in frame update reads the body's
//   centre) at 1, 2, 4 and all workers, against TBB's parallel_for (grain 8) and a plain loop doing the same
//   per-entity work;
// - FindEntity over 1,000 and 10,000 ids against absl::flat_hash_map and std::unordered_map.
#include "containers/error_db.h"
#include "containers/shared_registry.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/environment/qor_environment.h"
#include "memory/ring_buffer.h"
#include "nodes/physics_node.h"
#include "os/task_kernel.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/body_test_support.h"

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace NZyrEngine;

namespace
{
class CBenchScene : public SQorEnvironment
{
public:
    CBenchScene() : SQorEnvironment(nullptr, 1, CSymbol64(CSymbol64::HashString("qor_bench")), ~0u, nullptr) {}
};

// A current world, a scene of count entities with one unit cube each, and (optionally) a kernel of workers.
class CSceneScope
{
public:
    CSceneScope(u32 count, u32 workers) : m_world(workers)
    {
        MakeUnitCube(&m_cube);
        m_desc.params.meshDescriptor = &m_cube.desc;
        m_desc.params.featureFlags = 0x20;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        scene = std::make_unique<CBenchScene>();
        CPhZone* zone = scene->GetZone();
        for (u32 i = 0; i < count; ++i)
        {
            const u32 index = zone->CreateBody();
            CPhBody* body = zone->bodies.At(index);
            if (body->Create(&m_desc) != kOk)
                std::abort();
            SPhPlacement place;
            place.transform.translation = {f32(i % 100) * 2.0f, 0.0f, f32(i / 100) * 2.0f};
            body->Place(&m_desc, place, false);
            body->Activate(false);
            SQorEntity* entity = scene->CreateEntity(~0ull, nullptr);
            entity->bodySet = NewFromCurrent<SQorBodySet>();
            entity->bodySet->rootBody = zone->bodies.At(index)->self;
            entity->bodySet->bodies.Add(entity->bodySet->rootBody);
        }
    }
    ~CSceneScope() { scene.reset(); }

    std::unique_ptr<CBenchScene> scene;

private:
    CBenchWorld m_world;
    STestMesh m_cube;
    SPhBodyDescriptor m_desc;
};

// The job the peers run: the update's own per-slot body over the scene's table and result lists.
struct SPeerJob
{
    CMatrix34 identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}};
    SQorUpdateJob job;
    explicit SPeerJob(CBenchScene* scene)
        : job{scene, nullptr, &scene->entities, scene->updateLists, &identity, &kQuatIdentity, 0.016f}
    {
    }
    // Empties the result lists as the update does at its start.
    void Prepare()
    {
        for (SQorIdList& list : job.environment->updateLists)
            list.Prepare(job.table->UsedCount());
    }
};

// Arguments: entities, participating threads (the calling thread included).
void BM_UpdateEntities_Ours(benchmark::State& state)
{
    const u32 threads = static_cast<u32>(state.range(1));
    CSceneScope scope(static_cast<u32>(state.range(0)), threads > 1 ? threads : 0);
    // With w workers the pass has w participants, the caller among them; one worker is the caller alone.
    for (auto _ : state)
        scope.scene->UpdateEntities(0.016f);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UpdateEntities_Tbb(benchmark::State& state)
{
    CSceneScope scope(static_cast<u32>(state.range(0)), 0);
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(state.range(1)));
    SPeerJob peer(scope.scene.get());
    const u32 slots = peer.job.table->SlotCount();
    for (auto _ : state)
    {
        peer.Prepare();
        tbb::parallel_for(tbb::blocked_range<u32>(0, slots, 8),
                          [&peer](const tbb::blocked_range<u32>& r)
                          {
                              for (u32 i = r.begin(); i != r.end(); ++i)
                                  SQorEnvironment::UpdateEntitySlot(peer.job, i);
                          });
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UpdateEntities_PlainLoop(benchmark::State& state)
{
    CSceneScope scope(static_cast<u32>(state.range(0)), 0);
    SPeerJob peer(scope.scene.get());
    const u32 slots = peer.job.table->SlotCount();
    for (auto _ : state)
    {
        peer.Prepare();
        for (u32 i = 0; i < slots; ++i)
            SQorEnvironment::UpdateEntitySlot(peer.job, i);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void UpdateArguments(benchmark::internal::Benchmark* b)
{
    for (i64 count : {1000, 10000})
        for (i64 threads : {1, 2, 4, static_cast<int>(BenchFullWidth())})
            b->Args({count, threads});
}

// Lookups of every id in a shuffled order.
std::vector<u64> ShuffledIds(u64 count)
{
    std::vector<u64> ids(count);
    for (u64 i = 0; i < count; ++i)
        ids[i] = i;
    std::mt19937_64 random(11);
    std::shuffle(ids.begin(), ids.end(), random);
    return ids;
}

void BM_FindEntity_Ours(benchmark::State& state)
{
    const u64 count = static_cast<u64>(state.range(0));
    if (GetThreadErrorDb() == nullptr)
        CreateThreadErrorDb();
    CQorEntityTable table(0, 256);
    for (u64 i = 0; i < count; ++i)
        table.FindOrAdd(i)->id = i;
    // The lookup of a root environment: the table, then the server's client-only test.
    const std::vector<u64> ids = ShuffledIds(count);
    for (auto _ : state)
        for (u64 id : ids)
        {
            SQorEntity* entity = table.Find(id);
            benchmark::DoNotOptimize(entity != nullptr && (entity->flags & SQorEntity::kFlagClientOnly) == 0);
        }
    state.SetItemsProcessed(state.iterations() * static_cast<i64>(count));
}

template <class TMap> void FindInMap(benchmark::State& state)
{
    const u64 count = static_cast<u64>(state.range(0));
    std::vector<std::unique_ptr<SQorEntity>> entities;
    TMap map;
    for (u64 i = 0; i < count; ++i)
    {
        entities.push_back(std::make_unique<SQorEntity>());
        map[i] = entities.back().get();
    }
    const std::vector<u64> ids = ShuffledIds(count);
    for (auto _ : state)
        for (u64 id : ids)
        {
            auto it = map.find(id);
            SQorEntity* entity = it != map.end() ? it->second : nullptr;
            benchmark::DoNotOptimize(entity != nullptr && (entity->flags & SQorEntity::kFlagClientOnly) == 0);
        }
    state.SetItemsProcessed(state.iterations() * static_cast<i64>(count));
}

void BM_FindEntity_AbslFlatHashMap(benchmark::State& state)
{
    FindInMap<absl::flat_hash_map<u64, SQorEntity*>>(state);
}

void BM_FindEntity_StdUnorderedMap(benchmark::State& state)
{
    FindInMap<std::unordered_map<u64, SQorEntity*>>(state);
}
} // namespace

BENCHMARK(BM_UpdateEntities_Ours)->Apply(UpdateArguments)->UseRealTime();
BENCHMARK(BM_UpdateEntities_Tbb)->Apply(UpdateArguments)->UseRealTime();
BENCHMARK(BM_UpdateEntities_PlainLoop)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_FindEntity_Ours)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FindEntity_AbslFlatHashMap)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FindEntity_StdUnorderedMap)->Arg(1000)->Arg(10000);
