// The zone frame against Bullet's world step: boxes of 8 particles and soft blobs of 162 particles falling apart
// (no pair meets), stepped at 1/60 s. Ours runs at 1 to n threads of the task kernel; Bullet's step is serial.
// The bodies are the same in both: boxes as rigid bodies and blobs as soft bodies of equal node count, with every
// collision filtered out.
#include "physics/bench/bench_kernel.h"
#include "physics/bench/bench_label_clock.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include <BulletSoftBody/btSoftBodyHelpers.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <memory>
#include <utility>
#include <vector>

using namespace NZyrEngine;

namespace
{
// 1/60 s is 16666.67 microseconds, rounded up here to a whole number; Bullet takes the same step
// in seconds.
constexpr u64 kStepUs = 16667;
constexpr f32 kStepSeconds = 1.0f / 60.0f;

// A sphere of 162 particles and 320 triangles: an icosahedron split twice, on the unit sphere.
void MakeBlob(STestMesh* m)
{
    // The golden ratio, about 1.618: with it the twelve corners below are all equally far from the
    // origin (about 1.902) and the edges are all 2 long.
    const f32 t = (1.0f + std::sqrt(5.0f)) * 0.5f;
    std::vector<CVector3> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                               {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<u32, 3>> faces = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                             {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                             {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                             {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    // Each round cuts a triangle into four and adds one vertex per edge: 12, 42, then 162
    // vertices, and 20, 80, then 320 triangles.
    for (u32 split = 0; split < 2; ++split)
    {
        // Two triangles share each edge, so the map hands the second one the midpoint made for the
        // first. Without it the first round would add 60 vertices instead of 30 and the surface
        // would fall apart into separate triangles.
        std::map<std::pair<u32, u32>, u32> middle;
        auto mid = [&](u32 a, u32 b)
        {
            // Neighbours walk a shared edge in opposite directions, so the smaller index goes
            // first: (11, 5) and (5, 11) both give {5, 11}.
            const std::pair<u32, u32> key = {a < b ? a : b, a < b ? b : a};
            const auto found = middle.find(key);
            if (found != middle.end())
                return found->second;
            v.push_back((v[a] + v[b]) * 0.5f);
            return middle[key] = static_cast<u32>(v.size() - 1);
        };
        std::vector<std::array<u32, 3>> next;
        for (const auto& f : faces)
        {
            const u32 ab = mid(f[0], f[1]);
            const u32 bc = mid(f[1], f[2]);
            const u32 ca = mid(f[2], f[0]);
            // Three corner triangles and the middle one, all wound like their parent.
            next.push_back({f[0], ab, ca});
            next.push_back({f[1], bc, ab});
            next.push_back({f[2], ca, bc});
            next.push_back({ab, bc, ca});
        }
        faces = std::move(next);
    }
    // Midpoints lie inside the sphere, on the chords, so every vertex is pushed out to radius 1
    // once the splitting is done.
    for (CVector3& p : v)
        m->rest.push_back(p * (1.0f / Length(p)));
    for (const auto& f : faces)
        m->AddTriangle(f[0], f[1], f[2]);
    m->Finish();
}

// Our side: a world with one zone stepped at 1/60 s under gravity (0, -10, 0), bodies laid out 3 units apart.
struct SOurScene
{
    SOurScene(u32 boxes, u32 blobs)
    {
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        world->CreateZone(&slot);
        (void)Zone()->Init(1.0f, 2.0f, GetCurrentAllocator());
        world->SetGravity({0.0f, -10.0f, 0.0f});
        world->SetMinStepUs(kStepUs);
        // The bodies carry the fluid-force and buoyancy flags, and zero densities give them a
        // medium without mass.
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
        MakeUnitCube(&cube);
        MakeBlob(&blob);
        Add(&cube, boxes, 1.0f);
        Add(&blob, blobs, 0.5f);
    }
    ~SOurScene()
    {
        // The world goes first, while it is still the current one and while the meshes its bodies
        // were described with are alive; member order alone would destroy cube and blob before it.
        world.reset();
        SetCurrentPhWorld(nullptr);
    }
    CPhZone* Zone() { return world->GetZoneAt(slot); }
    void Add(const STestMesh* mesh, u32 count, f32 stiffness)
    {
        SPhBodyDescriptor desc;
        // Points into the caller's mesh, which is why the meshes are members of the scene and not
        // locals.
        desc.params.meshDescriptor = &mesh->desc;
        // The whole-body shape set, one projection per pass.
        desc.params.featureFlags = 0x10;
        desc.params.shapeStiffness1 = stiffness;
        desc.params.constraintIterations = 1;
        desc.params.mass = desc.params.inverseMass = 1.0f;
        desc.params.timeScale = 1.0f;
        desc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy;
        // The side of the smallest square grid that holds them all: 1000 bodies give 32. A count
        // of zero gives side 0, but then the loop never divides by it.
        const u32 side = static_cast<u32>(std::ceil(std::sqrt(static_cast<f32>(count))));
        for (u32 i = 0; i < count; ++i)
        {
            const u32 index = Zone()->CreateBody();
            CPhBody* body = Zone()->bodies.At(index);
            (void)body->Create(&desc);
            SPhPlacement at;
            // Every body gets a height of its own, since placed keeps counting across both Add
            // calls. In a batch of 1000 placed first, body 33 stands at (3, 99, 3).
            at.transform.translation = {3.0f * f32(i % side), 3.0f * f32(placed++), 3.0f * f32(i / side)};
            body->Place(&desc, at, false);
            body->Activate(false);
        }
    }
    std::unique_ptr<CPhWorld> world;
    u32 slot = 0;
    u32 placed = 0;
    STestMesh cube;
    STestMesh blob;
};

// Bullet's side: the same bodies with every collision filtered out (group 1, mask 0).
struct SBulletScene
{
    SBulletScene(u32 boxes, u32 blobs)
        : dispatcher(&configuration), world(&dispatcher, &broadphase, &solver, &configuration), box({0.5f, 0.5f, 0.5f})
    {
        world.setGravity({0.0f, -10.0f, 0.0f});
        // Bullet's soft bodies read gravity from the world info, which the world's setGravity
        // leaves alone, so it is set in both places.
        world.getWorldInfo().m_gravity = {0.0f, -10.0f, 0.0f};
        btVector3 inertia;
        box.calculateLocalInertia(1.0f, inertia);
        const u32 side = static_cast<u32>(std::ceil(std::sqrt(static_cast<f32>(boxes))));
        for (u32 i = 0; i < boxes; ++i)
        {
            btTransform at;
            at.setIdentity();
            at.setOrigin({3.0f * f32(i % side), 3.0f * f32(i), 3.0f * f32(i / side)});
            // Bullet keeps raw pointers to the motion states and bodies; growing these vectors
            // moves only the owning pointers, not the objects.
            motions.push_back(std::make_unique<btDefaultMotionState>(at));
            rigid.push_back(std::make_unique<btRigidBody>(1.0f, motions.back().get(), &box, inertia));
            // A body put to sleep would drop out of the step's work and flatter the timing.
            rigid.back()->setActivationState(DISABLE_DEACTIVATION);
            // Bullet pairs two bodies only if each one's group is in the other's mask; with mask 0
            // that never holds.
            world.addRigidBody(rigid.back().get(), 1, 0);
        }
        STestMesh mesh;
        MakeBlob(&mesh);
        std::vector<btScalar> points;
        // The helper wants flat arrays: 486 coordinates and 960 indices for the blob, while its
        // last argument counts triangles.
        for (const CVector3& p : mesh.rest)
            points.insert(points.end(), {p.x, p.y, p.z});
        std::vector<int> triangles;
        for (const SPhMeshTriangle& t : mesh.triangles)
            triangles.insert(triangles.end(), {int(t.vertex[0]), int(t.vertex[1]), int(t.vertex[2])});
        for (u32 i = 0; i < blobs; ++i)
        {
            btSoftBody* sb = btSoftBodyHelpers::CreateFromTriMesh(world.getWorldInfo(), points.data(), triangles.data(),
                                                                  static_cast<int>(mesh.triangles.size()));
            // Heights carry on above the boxes, as the running count does in our scene.
            sb->translate({3.0f * f32(i), 3.0f * f32(boxes + i), 0.0f});
            sb->setTotalMass(1.0f);
            sb->m_materials[0]->m_kLST = 0.5f;
            world.addSoftBody(sb, 1, 0);
            soft.push_back(sb);
        }
    }
    // Bodies leave the world before they are freed, because the world still holds pointers to
    // them. The soft bodies are raw pointers owned here, so each is also deleted.
    ~SBulletScene()
    {
        for (btSoftBody* sb : soft)
        {
            world.removeSoftBody(sb);
            delete sb;
        }
        for (auto& body : rigid)
            world.removeRigidBody(body.get());
    }
    btSoftBodyRigidBodyCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher;
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    // Built from the addresses of the four members above, so it must stay declared after them; it
    // is then also destroyed before them.
    btSoftRigidDynamicsWorld world;
    btBoxShape box;
    std::vector<std::unique_ptr<btDefaultMotionState>> motions;
    std::vector<std::unique_ptr<btRigidBody>> rigid;
    std::vector<btSoftBody*> soft;
};

// Arguments: boxes, blobs, threads (ours only; the calling thread included).
void BM_ZoneFrame_Ours(benchmark::State& state)
{
    // The calling thread works too, so the kernel is given one thread fewer; the kernel is
    // declared first so that it outlives the scene.
    CKernelScope kernel(static_cast<u32>(state.range(2)) - 1);
    SOurScene scene(static_cast<u32>(state.range(0)), static_cast<u32>(state.range(1)));
    for (auto _ : state)
        scene.world->Step(kStepUs);
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
}

// Time per step of each zone job label (the span from its dispatch to the next dispatch or wait of the frame), at
// the given thread count: the counters name the costliest labels in milliseconds per step.
void BM_ZoneFrame_OursByLabel(benchmark::State& state)
{
    CKernelScope kernel(static_cast<u32>(state.range(2)) - 1);
    SOurScene scene(static_cast<u32>(state.range(0)), static_cast<u32>(state.range(1)));
    CPhLabelClock clock;
    for (auto _ : state)
    {
        scene.world->Step(kStepUs);
        // Closes the step's last label span, so it must follow every Step.
        clock.EndStep();
    }
    clock.Report(state, 6);
}

void BM_ZoneFrame_Bullet(benchmark::State& state)
{
    SBulletScene scene(static_cast<u32>(state.range(0)), static_cast<u32>(state.range(1)));
    // With zero substeps allowed, Bullet takes exactly one step of the given length instead of
    // saving up time for fixed steps.
    for (auto _ : state)
        scene.world.stepSimulation(kStepSeconds, 0);
    state.counters["steps/s"] = benchmark::Counter(static_cast<f64>(state.iterations()), benchmark::Counter::kIsRate);
}

void Scenes(benchmark::internal::Benchmark* b, bool threaded)
{
    const i64 scenes[3][2] = {{1000, 0}, {4000, 0}, {0, 100}};
    for (const auto& s : scenes)
    {
        // Bullet's step is serial, so one entry per scene is enough; the 1 only fills the threads
        // argument.
        if (!threaded)
        {
            b->Args({s[0], s[1], 1});
            continue;
        }
        for (i64 threads = 1; threads <= i64(FullWidth()); threads *= 2)
            b->Args({s[0], s[1], threads});
        // The doubling loop misses a full width that is not a power of two: at 12 it gives 1, 2,
        // 4, 8, and this adds 12. At 16 the test is zero, as the loop has already added it.
        if ((FullWidth() & (FullWidth() - 1)) != 0)
            b->Args({s[0], s[1], i64(FullWidth())});
    }
}

// Rates use wall-clock time, because the CPU time of the calling thread would leave out the work
// of the other threads.
BENCHMARK(BM_ZoneFrame_Ours)->Apply([](benchmark::internal::Benchmark* b) { Scenes(b, true); })
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZoneFrame_OursByLabel)
    ->Args({4000, 0, 1})
    ->Args({0, 100, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZoneFrame_Bullet)->Apply([](benchmark::internal::Benchmark* b) { Scenes(b, false); })
    ->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
