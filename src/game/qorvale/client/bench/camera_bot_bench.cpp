// The look-at camera's pull-in and the bots' target search against Bullet, each pair in one run:
// - SweepPullIn: a sphere of radius 0.5 swept from a pivot above a terrain of 10,082 triangles (a 71 x 71 grid of
//   bumpy quads, one fixed body) down through it, over 256 fixed random sweeps, against Bullet's convexSweepTest of
//   a btSphereShape over a btBvhTriangleMeshShape of the same triangles (ClosestConvexResultCallback);
// - BotFindTarget: 1,000 to 20,000 unit cubes of "compound" entities scattered over a square, searched within 20
//   units along the bot's view, against a Bullet DBVT broad phase of the same boxes queried by aabbTest over the
//   same box (the cone's part of the sphere) with the same cone and distance scoring.
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/client/look_at_camera.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/environment/qor_entity.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <BulletCollision/CollisionDispatch/btCollisionWorld.h>
#include <BulletCollision/CollisionDispatch/btDefaultCollisionConfiguration.h>
#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btSphereShape.h>
#include <BulletCollision/CollisionShapes/btTriangleMesh.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kGrid = 71; // quads per side: 2 x 71 x 71 = 10,082 triangles
constexpr f32 kCell = 2.0f;
constexpr f32 kSweepRadius = 0.5f;
constexpr u32 kSweeps = 256;

f32 Height(u32 i, u32 j)
{
    return std::sin(static_cast<f32>(i) * 0.37f) * std::cos(static_cast<f32>(j) * 0.23f) * 2.0f;
}

// The terrain as one fixed body of a client's zone, and the same triangles for Bullet.
class CTerrain
{
public:
    CTerrain() : m_world(0)
    {
        const f32 half = kGrid * kCell * 0.5f;
        for (u32 j = 0; j <= kGrid; ++j)
            for (u32 i = 0; i <= kGrid; ++i)
                m_mesh.rest.push_back({i * kCell - half, Height(i, j), j * kCell - half});
        for (u32 j = 0; j < kGrid; ++j)
            for (u32 i = 0; i < kGrid; ++i)
            {
                const u32 a = j * (kGrid + 1) + i;
                const u32 b = a + 1;
                const u32 c = a + kGrid + 1;
                const u32 d = c + 1;
                // Wound so that the normals point down: the camera sweeps down into the terrain's back faces.
                m_mesh.AddTriangle(a, b, c);
                m_mesh.AddTriangle(b, d, c);
            }
        m_mesh.Finish(0);
        m_desc.params.meshDescriptor = &m_mesh.desc;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        m_desc.params.stateFlags = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed |
                                   CPhZone::kFilterAcceptsOrdinary | 0x80000 | CPhBody::kStateFixed |
                                   CPhBody::kStateTrianglesCollide;
        client = std::make_unique<CQorClient>(SQorClientSetup{});
        zone = client->GetZone();
        CPhBody* body = zone->bodies.At(zone->CreateBody());
        if (body->Create(&m_desc) != kOk)
            std::abort();
        SPhPlacement place;
        body->Place(&m_desc, place, false);
        body->Activate(false);
        body->RebuildCellGrids(-1);
        body->InsertIntoGrid();

        for (const SPhMeshTriangle& t : m_mesh.triangles)
        {
            const CVector3& p0 = m_mesh.rest[t.vertex[0]];
            const CVector3& p1 = m_mesh.rest[t.vertex[1]];
            const CVector3& p2 = m_mesh.rest[t.vertex[2]];
            m_bulletMesh.addTriangle({p0.x, p0.y, p0.z}, {p1.x, p1.y, p1.z}, {p2.x, p2.y, p2.z});
        }
        m_shape = std::make_unique<btBvhTriangleMeshShape>(&m_bulletMesh, true);
        m_bulletWorld = std::make_unique<btCollisionWorld>(&m_dispatcher, &m_broadphase, &m_config);
        m_object.setCollisionShape(m_shape.get());
        m_bulletWorld->addCollisionObject(&m_object);
        m_bulletWorld->updateAabbs();

        std::mt19937 random(11);
        std::uniform_real_distribution<f32> across(-half * 0.8f, half * 0.8f);
        for (u32 i = 0; i < kSweeps; ++i)
        {
            const CVector3 pivot = {across(random), 6.0f, across(random)};
            const CVector3 eye = pivot + CVector3{across(random) * 0.05f, -12.0f, across(random) * 0.05f};
            sweeps.push_back({pivot, eye});
        }
    }
    ~CTerrain() { client.reset(); }

    f32 BulletSweep(const CVector3& from, const CVector3& to)
    {
        btSphereShape sphere(kSweepRadius);
        btTransform start;
        btTransform end;
        start.setIdentity();
        end.setIdentity();
        start.setOrigin({from.x, from.y, from.z});
        end.setOrigin({to.x, to.y, to.z});
        btCollisionWorld::ClosestConvexResultCallback result(start.getOrigin(), end.getOrigin());
        m_bulletWorld->convexSweepTest(&sphere, start, end, result);
        return result.hasHit() ? result.m_closestHitFraction : 1.0f;
    }

    std::unique_ptr<CQorClient> client;
    CPhZone* zone = nullptr;
    std::vector<std::pair<CVector3, CVector3>> sweeps;

private:
    CBenchWorld m_world;
    STestMesh m_mesh;
    SPhBodyDescriptor m_desc;
    btTriangleMesh m_bulletMesh;
    std::unique_ptr<btBvhTriangleMeshShape> m_shape;
    btDefaultCollisionConfiguration m_config;
    btCollisionDispatcher m_dispatcher{&m_config};
    btDbvtBroadphase m_broadphase;
    std::unique_ptr<btCollisionWorld> m_bulletWorld;
    btCollisionObject m_object;
};

void BM_SweepPullIn_Ours(benchmark::State& state)
{
    CTerrain terrain;
    u64 i = 0;
    f32 sum = 0.0f;
    for (auto _ : state)
    {
        const auto& sweep = terrain.sweeps[i++ % kSweeps];
        sum += SQorLookAtCamera::SweepPullIn(terrain.zone, sweep.first, sweep.second, kSweepRadius, 1u, 0u);
    }
    benchmark::DoNotOptimize(sum);
    state.counters["mean_fraction"] = sum / static_cast<f32>(state.iterations());
}

void BM_SweepPullIn_Bullet(benchmark::State& state)
{
    CTerrain terrain;
    u64 i = 0;
    f32 sum = 0.0f;
    for (auto _ : state)
    {
        const auto& sweep = terrain.sweeps[i++ % kSweeps];
        sum += terrain.BulletSweep(sweep.first, sweep.second);
    }
    benchmark::DoNotOptimize(sum);
    state.counters["mean_fraction"] = sum / static_cast<f32>(state.iterations());
}

constexpr f32 kSearchRange = 20.0f;

// count compound cubes over a square whose side grows with the count (about one per 4 square units), the bot's
// own cube at the origin looking along +x; the same boxes in a Bullet DBVT broad phase.
class CCrowd
{
public:
    explicit CCrowd(u32 count) : m_world(0)
    {
        MakeUnitCube(&m_cube);
        m_desc.params.meshDescriptor = &m_cube.desc;
        m_desc.params.featureFlags = 0x20;
        m_desc.params.mass = m_desc.params.inverseMass = 1.0f;
        m_desc.params.timeScale = 1.0f;
        client = std::make_unique<CQorClient>(SQorClientSetup{});
        CPhZone* zone = client->GetZone();
        const f32 side = std::sqrt(static_cast<f32>(count) * 4.0f);
        std::mt19937 random(5);
        std::uniform_real_distribution<f32> across(-side * 0.5f, side * 0.5f);
        // The broad phase keeps pointers to the ids: no reallocation.
        ids.reserve(count + 1);
        centres.reserve(count + 1);
        for (u32 i = 0; i <= count; ++i)
        {
            const CVector3 at = i == 0 ? CVector3{-0.5f, -0.5f, -0.5f} : CVector3{across(random), 0.0f, across(random)};
            const u32 index = zone->CreateBody();
            CPhBody* body = zone->bodies.At(index);
            if (body->Create(&m_desc) != kOk)
                std::abort();
            SPhPlacement place;
            place.transform.translation = at;
            body->Place(&m_desc, place, false);
            body->Activate(false);
            body->InsertIntoGrid();
            SQorEntity* entity = client->CreateEntity(~0ull, nullptr);
            entity->bodySet = NewFromCurrent<SQorBodySet>();
            entity->bodySet->rootBody = body->self;
            entity->bodySet->bodies.Add(body->self);
            entity->SetBodiesOwnerId(entity->id);
            std::strncpy(entity->category, i == 0 ? "actor|player" : "prop|compound", sizeof(entity->category) - 1);
            const CVector3 centre = at + CVector3{0.5f, 0.5f, 0.5f};
            centres.push_back(centre);
            ids.push_back(static_cast<i64>(entity->id));
            if (i == 0)
            {
                client->playerIds[1] = client->activePlayerIds[1] = entity->id;
                continue;
            }
            auto* proxy = m_broadphase.createProxy({at.x, at.y, at.z}, {at.x + 1, at.y + 1, at.z + 1}, 0, &ids.back(),
                                                   1, 1, nullptr);
            (void)proxy;
        }
        bot = std::make_unique<SQorLocalPlayer>(client.get(), nullptr, nullptr, 1, SQorPlayerLink{});
        const f32 forward[3] = {1.0f, 0.0f, 0.0f};
        std::memcpy(bot->currentInput.forward, forward, sizeof(forward));
    }
    ~CCrowd()
    {
        bot.reset();
        client.reset();
    }

    // The same search on Bullet's broad phase: boxes overlapping the sphere's box, scored by centre.
    i64 BulletSearch(const SQorBotTargetWeights& weights)
    {
        struct SCallback : btBroadphaseAabbCallback
        {
            CCrowd* crowd;
            const SQorBotTargetWeights* weights;
            f32 best = 0.0f;
            i64 bestId = -1;
            bool process(const btBroadphaseProxy* proxy) override
            {
                const i64* id = static_cast<const i64*>(proxy->m_clientObject);
                const btVector3 c = (proxy->m_aabbMin + proxy->m_aabbMax) * 0.5f;
                const CVector3 offset = {c.x(), c.y(), c.z()};
                const f32 d = Length(offset);
                const f32 dot = d > 0.0f ? offset.x / d : 0.0f;
                const f32 score =
                    SQorLocalPlayer::BotTargetScore(weights->compoundScore, d, kSearchRange, dot, *weights);
                if (score > best)
                {
                    best = score;
                    bestId = *id;
                }
                return true;
            }
        } callback;
        callback.crowd = this;
        callback.weights = &weights;
        // The same query box as ours: the cone's part of the sphere.
        CVector3 lo;
        CVector3 hi;
        QorBotSearchBounds({0.0f, 0.0f, 0.0f}, kSearchRange, {1.0f, 0.0f, 0.0f}, weights.minDot, &lo, &hi);
        m_broadphase.aabbTest({lo.x, lo.y, lo.z}, {hi.x, hi.y, hi.z}, callback);
        return callback.bestId;
    }

    std::unique_ptr<CQorClient> client;
    std::unique_ptr<SQorLocalPlayer> bot;
    std::vector<CVector3> centres;
    std::vector<i64> ids;

private:
    CBenchWorld m_world;
    STestMesh m_cube;
    SPhBodyDescriptor m_desc;
    btDbvtBroadphase m_broadphase;
};

void BM_BotFindTarget_Ours(benchmark::State& state)
{
    CCrowd crowd(static_cast<u32>(state.range(0)));
    const SQorBotTargetWeights weights;
    i64 found = 0;
    for (auto _ : state)
        found += crowd.bot->BotFindTarget(kSearchRange, weights);
    benchmark::DoNotOptimize(found);
}

void BM_BotFindTarget_Bullet(benchmark::State& state)
{
    CCrowd crowd(static_cast<u32>(state.range(0)));
    const SQorBotTargetWeights weights;
    i64 found = 0;
    for (auto _ : state)
        found += crowd.BulletSearch(weights);
    benchmark::DoNotOptimize(found);
}
} // namespace

BENCHMARK(BM_SweepPullIn_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepPullIn_Bullet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotFindTarget_Ours)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BotFindTarget_Bullet)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);
