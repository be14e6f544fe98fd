// The custom-shape job over 8 and 64 characters (a 160-particle root and an arm reaching out of it) at 1, 2, 4 and
// all workers: collapse bounds alone, then with a running ripple and a lumpy shape at half level, against a plain
// loop on the calling thread that blends the same particles toward rest positions placed beforehand (what the
// collapse pass does, without finding the entity, fitting the frame or copying the rest shape). The block, squish
// and bend shape passes are measured alone against the collapse-bounds pass on the same characters. The mixed run
// makes the characters from several root assets in turn, as a crowd of different characters would be.
#include "game/qorvale/deformation/qor_bend_anim.h"
#include "game/qorvale/deformation/qor_block_anim.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_squish_anim.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/environment/qor_environment.h"
#include "json/json.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr char kConfig[] = R"({"collisiontypes": {"RigidExempt": 30},
  "shape": {"rigid_collapse": {"extent": 0.2, "padding": 0.1},
            "lumpy": {"maxdeform": 0.1, "divisions": 4, "smoothrate": 0.5, "smoothiters": 2, "seed": 1}},
  "ripple_animations": {"hit": {"duration": 1000.0, "velocity": 0.001, "magnitude": 0.7, "thickness": 1.0,
                                "falloff": 1.0}},
  "block_animations": {"hold": {"duration": 1000.0, "scale": {"range": [0.9, 1.0], "magnitude": 1.2},
                                "warning": {"range": [2.0, 2.0]}}},
  "squish_animations": {"hold": {"keyframes": [{"duration": 1000.0, "scale": {"strength": 0.5, "horizontal": 1.2,
                                                                               "vertical": [0.8, 1.1]}}]}},
  "bend_animations": {"hold": {"keyframes": [{"duration": 1000.0, "strength": 0.5,
                                              "samples": [[0.0, {"offset": [0.0, 0.0], "flare": 1.0}],
                                                          [1.0, {"offset": [0.3, 0.0], "flare": 1.0}]]}]}}})";

class CDeformScene : public SQorEnvironment
{
public:
    CDeformScene() : SQorEnvironment(nullptr, 1, CSymbol64(CSymbol64::HashString("qor_deform_bench")), ~0u, nullptr)
    {
    }
};

class CDeformWorld
{
public:
    // With assets > 1 the characters are made from that many root assets of the same shape, held apart, taken in
    // turn (character i from asset i % assets), as in a crowd of mixed characters.
    CDeformWorld(u32 count, u32 workers, bool allComponents, bool distinctHeights = false, u32 assets = 1)
        : m_world(workers), m_stackBlock(1 << 20), m_roots(assets), m_desc(assets + 1)
    {
        // The calling thread takes scratch from a stack allocator, as the engine's threads do.
        if (!m_stack.Init(m_stackBlock.data(), nullptr, GetStandardAllocator(0), m_stackBlock.size(), "deform", 256) ||
            !SetThreadStackAllocator(&m_stack))
            std::abort();
        // A 6 x 6 x 5 lattice (180 particles) around the origin, and the arm of the tests. With distinct heights
        // every particle of the lattice is lifted by its own small amount, so no two share a horizontal slice.
        for (int z = 0; z < 5; ++z)
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 6; ++x)
                {
                    const f32 lift = distinctHeights ? static_cast<f32>(m_roots[0].rest.size()) * 1e-3f : 0.0f;
                    m_roots[0].rest.push_back({x * 0.2f - 0.5f, y * 0.2f - 0.5f + lift, z * 0.25f - 0.5f});
                }
        for (STestMesh& root : m_roots)
        {
            root.rest = m_roots[0].rest;
            root.Finish();
        }
        m_arm.rest = {{0.2f, 0.0f, 0.0f}, {0.3f, 0.2f, 0.0f}, {1.5f, 0.0f, 0.1f}, {3.0f, 0.1f, 0.0f}, {2.0f, 0.3f, 0.2f}};
        const u32 tris[3][3] = {{0, 2, 1}, {1, 3, 4}, {0, 4, 3}};
        for (const auto& t : tris)
            m_arm.triangles.push_back(SPhMeshTriangle{{t[0], t[1], t[2]}, {0xFFFFFFFFu, 0, 0}, {}});
        m_arm.Finish();
        // Descriptor 0 is the arm's, 1 + a root asset a's.
        for (u32 i = 0; i < m_desc.size(); ++i)
        {
            m_desc[i].params.meshDescriptor = i == 0 ? &m_arm.desc : &m_roots[i - 1].desc;
            m_desc[i].params.mass = m_desc[i].params.inverseMass = 1.0f;
            m_desc[i].params.timeScale = 1.0f;
            m_desc[i].params.stateFlags = CPhBody::kStateNeverSleeps;
        }
        scene = std::make_unique<CDeformScene>();
        if (scene->commonConfig.ParseText(kConfig, std::strlen(kConfig)) != kOk || scene->commonConfig.BuildCache() != kOk)
            std::abort();
        CPhZone* zone = scene->GetZone();
        for (u32 i = 0; i < count; ++i)
        {
            const CVector3 at = {f32(i % 8) * 8.0f, 10.0f, f32(i / 8) * 8.0f};
            SQorEntity* entity = scene->CreateEntity(~0ull, nullptr);
            entity->bodySet = NewFromCurrent<SQorBodySet>();
            for (int b = 0; b < 2; ++b)
            {
                const u32 index = zone->CreateBody();
                CPhBody* body = zone->bodies.At(index);
                const SPhBodyDescriptor& desc = m_desc[b == 0 ? 1 + i % assets : 0];
                if (body->Create(&desc) != kOk)
                    std::abort();
                SPhPlacement place;
                place.transform.translation = at;
                body->Place(&desc, place, false);
                body->Activate(false);
                entity->bodySet->bodies.Add(zone->bodies.At(index)->self);
            }
            entity->bodySet->rootBody = entity->bodySet->bodies[0];
            entity->fidelity = 0.0f;
            entity->shapeMatching = entity->shapeMatching2 = 0.5f;
            entity->CreateCollapseBounds(scene->commonConfig, "shape|rigid_collapse");
            if (allComponents)
            {
                entity->CreateRandomShape(scene->commonConfig, "shape|lumpy");
                entity->SetRandomShapeLevel(0.5f);
                entity->PlayRipple(scene->commonConfig, "ripple_animations|hit", {0.0f, 1.0f, 0.0f});
            }
            scene->customShapeIds.Add(entity->id);
            // The baseline's targets: every particle's rest position placed where the body stands.
            for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
            {
                CPhBody* body = it.Body();
                body->UpdateFrame();
                const CMatrix34 frame = QorBodyRestFrame(*body, body->orientation);
                u64 n = 0;
                const CVector3* rest = QorBodyRestPositions(*body, &n);
                for (u64 p = 0; p < n; ++p)
                    targets.push_back(QorPlacePoint(rest[p], frame));
                bodies.push_back(body);
            }
        }
    }
    ~CDeformWorld()
    {
        scene.reset();
        SetThreadStackAllocator(nullptr);
        m_stack.Release();
    }

    std::unique_ptr<CDeformScene> scene;
    std::vector<CVector3> targets;
    std::vector<CPhBody*> bodies;

private:
    CBenchWorld m_world;
    std::vector<u8> m_stackBlock;
    CStackAllocator m_stack;
    std::vector<STestMesh> m_roots;
    STestMesh m_arm;
    std::vector<SPhBodyDescriptor> m_desc;
};

// An FNV-1a hash of every particle position's bits after five jobs from the world as built, reported with the
// figures so that runs of changed code can be checked for identical results.
f64 ResultHash(CDeformWorld& world)
{
    for (int pass = 0; pass < 5; ++pass)
        world.scene->RunCustomShapeJob(nullptr);
    u32 hash = 2166136261u;
    for (const CPhBody* body : world.bodies)
        for (u64 p = 0; p < body->GetParticleCount(); ++p)
        {
            u8 bytes[sizeof(CVector3)];
            std::memcpy(bytes, &body->positions[p], sizeof(bytes));
            for (const u8 b : bytes)
                hash = (hash ^ b) * 16777619u;
        }
    return static_cast<f64>(hash);
}

u32 Workers(i64 threads)
{
    return threads > 1 ? static_cast<u32>(threads) : 0;
}

void BM_CustomShape_Bounds(benchmark::State& state)
{
    CDeformWorld world(static_cast<u32>(state.range(0)), Workers(state.range(1)), false);
    state.counters["hash"] = ResultHash(world);
    for (auto _ : state)
        world.scene->RunCustomShapeJob(nullptr);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CustomShape_AllComponents(benchmark::State& state)
{
    CDeformWorld world(static_cast<u32>(state.range(0)), Workers(state.range(1)), true);
    state.counters["hash"] = ResultHash(world);
    for (auto _ : state)
        world.scene->RunCustomShapeJob(nullptr);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// BM_CustomShape_Bounds with the characters made from range(2) root assets in turn.
void BM_CustomShape_MixedBounds(benchmark::State& state)
{
    CDeformWorld world(static_cast<u32>(state.range(0)), Workers(state.range(1)), false, false,
                       static_cast<u32>(state.range(2)));
    state.counters["hash"] = ResultHash(world);
    for (auto _ : state)
        world.scene->RunCustomShapeJob(nullptr);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CustomShape_PlainBlendLoop(benchmark::State& state)
{
    CDeformWorld world(static_cast<u32>(state.range(0)), 0, false);
    const f32 w = QorPerIterationWeight(0.5f, 6);
    for (auto _ : state)
    {
        const CVector3* target = world.targets.data();
        for (CPhBody* body : world.bodies)
        {
            const u64 n = body->GetParticleCount();
            for (u64 p = 0; p < n; ++p)
                body->positions[p] = body->positions[p] * (1.0f - w) + target[p] * w;
            target += n;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One shape pass over 64 characters on the calling thread: range(0) 0 the collapse-bounds pass, 1 the block's,
// 2 the squish's, 3 the bend's (each component running with the settings "hold"); range(1) 1 gives every root
// particle a height of its own (the bend then evaluates a slice per particle, not per lattice layer).
void BM_ShapePass(benchmark::State& state)
{
    CDeformWorld world(64, 0, false, state.range(1) != 0);
    const CJson& config = world.scene->commonConfig;
    std::vector<SQorEntity*> entities;
    for (const u64 id : world.scene->customShapeIds)
    {
        SQorEntity* entity = world.scene->FindEntity(id);
        entities.push_back(entity);
        entity->CreateBlockAnim();
        entity->CreateSquishAnim();
        entity->CreateBendAnim();
        if (state.range(0) == 1)
            entity->PlayBlock(config, "block_animations|hold", 1.5707964f);
        if (state.range(0) == 2)
            entity->PlaySquish(config, "squish_animations|hold", 0);
        if (state.range(0) == 3)
            entity->PlayBend(config, "bend_animations|hold", 0);
        entity->UpdateDeformableShapes(1.0f / 60.0f);
    }
    for (auto _ : state)
    {
        for (SQorEntity* entity : entities)
        {
            if (state.range(0) == 0)
                entity->GetCollapseBounds()->ApplyShape();
            else
                entity->PrepareCustomShape();
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 64);
}

void Arguments(benchmark::internal::Benchmark* b)
{
    const u32 cores = std::thread::hardware_concurrency();
    for (i64 count : {8, 64})
        for (i64 threads : {i64{1}, i64{2}, i64{4}, static_cast<i64>(cores > 1 ? cores : 2)})
            b->Args({count, threads});
}
} // namespace

BENCHMARK(BM_CustomShape_Bounds)->Apply(Arguments)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CustomShape_AllComponents)->Apply(Arguments)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CustomShape_MixedBounds)
    ->ArgsProduct({{64}, {1, 4}, {1, 4, 6, 12}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_CustomShape_PlainBlendLoop)->Args({8, 1})->Args({64, 1})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ShapePass)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMicrosecond)->UseRealTime();
