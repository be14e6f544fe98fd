// Steps of N soft blobs of 162 particles (an icosphere: 320 triangles, 480 edges) held by a distance set over the
// edges, a whole-body shape set and a pressure set, 4 constraint iterations, falling apart from each other with no
// floor, against Bullet's btSoftBody pressure blobs of the same nodes and links with 4 position iterations and
// pose matching. The figure is particle-iterations per second: N x 162 x 4 per step. Bullet's soft bodies step on
// one thread, so it runs once per N; ours runs at 1 .. all cores.
#include "physics/bench/bench_kernel.h"
#include "physics/body_descriptor.h"
#include "physics/body_step_harness.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include "containers/shared_registry.h"
#include "memory/allocator_set.h"
#include "memory/ring_buffer.h"
#include "memory/stack_allocator.h"
#include "os/task_kernel.h"

#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <BulletDynamics/ConstraintSolver/btSequentialImpulseConstraintSolver.h>
#include <BulletSoftBody/btSoftBodyHelpers.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Both solvers and the reported counter use this value, so changing it keeps the comparison even.
constexpr u32 kIterations = 4;
constexpr f32 kStep = 0.02f;

// A unit icosphere subdivided twice: 162 vertices, 320 triangles, 480 edges.
struct SIcosphere
{
    // Starts from the 12 corners and 20 faces of an icosahedron and splits each face into four
    // twice: faces go 20, 80, 320 and vertices 12, 42, 162. The edges are collected from the
    // finished faces.
    SIcosphere()
    {
        // The golden ratio, about 1.618, which makes all edges of the base solid equal. Add() then
        // scales the corners to unit length.
        const f32 t = (1.0f + std::sqrt(5.0f)) * 0.5f;
        const f32 base[12][3] = {{-1, t, 0}, {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                 {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
        for (const auto& p : base)
            Add({p[0], p[1], p[2]});
        triangles = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                     {11, 10, 2}, {10, 7, 6}, {7, 1, 8},   {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                     {3, 8, 9},  {4, 9, 5},  {2, 4, 11},  {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
        for (int level = 0; level < 2; ++level)
        {
            // Shared by one level's faces, so that the two triangles on an edge get one midpoint
            // between them. Without it the vertices would be doubled and the surface would fall
            // apart into loose triangles.
            std::map<std::pair<u32, u32>, u32> middles;
            auto middle = [&](u32 a, u32 b)
            {
                // Neighbouring faces walk their common edge in opposite directions, so the key
                // puts the smaller index first.
                const std::pair<u32, u32> key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
                auto found = middles.find(key);
                if (found != middles.end())
                    return found->second;
                // The midpoint is computed into a temporary before Add() grows the vector, so a
                // reallocation cannot invalidate its inputs.
                const u32 index = Add((vertices[a] + vertices[b]) * 0.5f);
                middles[key] = index;
                return index;
            };
            std::vector<std::array<u32, 3>> finer;
            for (const auto& f : triangles)
            {
                const u32 ab = middle(f[0], f[1]);
                const u32 bc = middle(f[1], f[2]);
                const u32 ca = middle(f[2], f[0]);
                // Three corner triangles and the central one, all wound like their parent, so the
                // surface keeps a consistent facing.
                finer.push_back({f[0], ab, ca});
                finer.push_back({f[1], bc, ab});
                finer.push_back({f[2], ca, bc});
                finer.push_back({ab, bc, ca});
            }
            // Replaced after the loop has ended, because the loop iterates over the old list.
            triangles = finer;
        }
        std::map<std::pair<u32, u32>, bool> seen;
        for (const auto& f : triangles)
            for (u32 k = 0; k < 3; ++k)
            {
                const u32 a = f[k];
                const u32 b = f[(k + 1) % 3];
                // emplace reports true just for the first sight of an edge, so each goes in once:
                // 320 x 3 / 2 = 480.
                if (seen.emplace(a < b ? std::make_pair(a, b) : std::make_pair(b, a), true).second)
                    edges.push_back({a, b});
            }
    }
    // Projects the point onto the unit sphere and returns its index. The point must not be the
    // origin, whose length of zero would be divided by.
    u32 Add(const CVector3& p)
    {
        vertices.push_back(p * (1.0f / Length(p)));
        return static_cast<u32>(vertices.size() - 1);
    }

    std::vector<CVector3> vertices;
    std::vector<std::array<u32, 3>> triangles;
    std::vector<std::array<u32, 2>> edges;
};

// Built on first use and shared by both solvers. Descriptors point straight into its vertices, so
// it has to stay unchanged.
const SIcosphere& Sphere()
{
    static const SIcosphere sphere;
    return sphere;
}

// The blob's mesh descriptor over the icosphere (centred on the origin, so the fitting rest is the rest).
struct SBlobMesh
{
    // The descriptor refers to this object's own vectors and to the shared sphere. The object must
    // outlive its users, and a copy's descriptor would still point into the original.
    SBlobMesh()
    {
        const SIcosphere& s = Sphere();
        for (const auto& f : s.triangles)
        {
            SPhMeshTriangle t = {};
            t.vertex[0] = f[0];
            t.vertex[1] = f[1];
            t.vertex[2] = f[2];
            triangles.push_back(t);
        }
        for (const auto& e : s.edges)
        {
            SPhMeshEdge edge = {};
            edge.particle[0] = e[0];
            edge.particle[1] = e[1];
            // The edges carry no links to their neighbouring triangles; the marker says so,
            // whereas the zero from the initialiser would name triangle 0.
            edge.triangle[0] = edge.triangle[1] = SPhMeshEdge::kNoTriangle;
            edges.push_back(edge);
            // A distance record here is 48 bytes: two 32-bit particle indices followed by 40 zero
            // bytes. All 480 records take 23,040 bytes.
            const u32 ab[2] = {e[0], e[1]};
            records.insert(records.end(), reinterpret_cast<const u8*>(ab), reinterpret_cast<const u8*>(ab) + 8);
            records.resize(records.size() + 40, 0);
        }
        const u32 n = static_cast<u32>(s.vertices.size());
        desc = {};
        desc.restPositions = {s.vertices.data(), n, 0};
        desc.fittingRestPositions = desc.restPositions;
        desc.restAboutCentre = desc.restPositions;
        // The pointers are taken after the loops above, since a later push_back could move the
        // storage.
        desc.triangles = {triangles.data(), static_cast<u32>(triangles.size()), 0};
        desc.edges = {edges.data(), static_cast<u32>(edges.size()), 0};
        desc.distanceRecords = {records.data(), static_cast<u32>(edges.size()), 0};
        desc.collisionParticleCount = n;
        desc.collisionTriangleCount = static_cast<u32>(triangles.size());
        desc.collisionEdgeCount = static_cast<u32>(edges.size());
        desc.centreOfMassOffset = {0.0f, 0.0f, 0.0f};
        desc.restExtent = 1.0f;
        desc.surfaceFlags = SPhMeshDesc::kFlagClosedSurface;
    }

    std::vector<SPhMeshTriangle> triangles;
    std::vector<SPhMeshEdge> edges;
    std::vector<u8> records;
    SPhMeshDesc desc;
};

// The library multiplies the value by the iteration count and divides by the time, so it is given
// per step: 10 blobs make 10 x 162 x 4 = 6,480.
void SetParticleIterations(benchmark::State& state, u64 blobs)
{
    state.counters["particle_iterations"] = benchmark::Counter(
        static_cast<f64>(blobs * Sphere().vertices.size() * kIterations), benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: blobs, threads (the calling thread included).
void BM_Blobs_Ours(benchmark::State& state)
{
    const u32 blobs = static_cast<u32>(state.range(0));
    const u32 threads = static_cast<u32>(state.range(1));
    CKernelScope scope(threads - 1);
    CPhWorld world(GetCurrentAllocator());
    SetCurrentPhWorld(&world);
    u32 slot = 0;
    world.CreateZone(&slot);
    CPhZone* zone = world.GetZoneAt(slot);
    if (zone == nullptr || zone->Init(4.0f, 2.0f, GetCurrentAllocator()) != kOk)
    {
        state.SkipWithError("no zone");
        return;
    }
    zone->medium.airDensity = zone->medium.waterDensity = 0.0f;
    CPhBodyStepHarness::SetTimes(zone, kStep, kStep);
    SBlobMesh mesh;
    // One descriptor and one mesh serve every blob; they differ just in placement.
    SPhBodyDescriptor desc;
    desc.params.meshDescriptor = &mesh.desc;
    desc.params.stateFlags = CPhBody::kStateFluidForces;
    desc.params.featureFlags = 0x1 | 0x8 | 0x10;
    desc.params.mass = desc.params.inverseMass = 1.0f;
    desc.params.constraintIterations = kIterations;
    // These stiffnesses have their counterparts on the Bullet side: pressure 1.0 against kPR,
    // shape 0.1 against kMT.
    desc.params.distanceStiffness1 = desc.params.pressureStiffness = 1.0f;
    desc.params.shapeStiffness1 = 0.1f;
    std::vector<u32> bodies;
    for (u32 i = 0; i < blobs; ++i)
    {
        const u32 index = zone->CreateBody();
        CPhBody* body = zone->bodies.At(index);
        if (body->Create(&desc) != kOk)
        {
            state.SkipWithError("no body");
            return;
        }
        SPhPlacement at;
        // Rows of 32 at a spacing of 3, which leaves a gap of 1 between spheres of radius 1. Blob
        // 40 stands at x = 24, z = 3; the division by 32 is done on integers before the
        // conversion.
        at.transform.translation = {3.0f * f32(i % 32), 0.0f, 3.0f * f32(i / 32)};
        body->Place(&desc, at, false);
        body->Activate(false);
        bodies.push_back(index);
    }
    // State carries over from step to step, so the blobs keep falling through the whole run.
    for (auto _ : state)
        CPhBodyStepHarness::Step(zone, bodies.data(), blobs, {0.0f, -10.0f, 0.0f});
    SetParticleIterations(state, blobs);
    SetCurrentPhWorld(nullptr);
}

// Arguments: blobs.
void BM_Blobs_Bullet(benchmark::State& state)
{
    const u32 blobs = static_cast<u32>(state.range(0));
    const SIcosphere& s = Sphere();
    std::vector<btScalar> vertices;
    for (const CVector3& p : s.vertices)
        vertices.insert(vertices.end(), {p.x, p.y, p.z});
    std::vector<int> triangles;
    for (const auto& f : s.triangles)
        triangles.insert(triangles.end(), {int(f[0]), int(f[1]), int(f[2])});
    // The world keeps pointers to these four objects. Declaring it last means it is destroyed
    // first.
    btSoftBodyRigidBodyCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btSoftRigidDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    world.setGravity(btVector3(0, -10, 0));
    btSoftBodyWorldInfo& info = world.getWorldInfo();
    // Soft bodies read gravity from this info structure rather than from the world's own setting,
    // so both are set.
    info.m_gravity = btVector3(0, -10, 0);
    info.m_sparsesdf.Initialize();
    std::vector<btSoftBody*> bodies;
    for (u32 i = 0; i < blobs; ++i)
    {
        btSoftBody* body = btSoftBodyHelpers::CreateFromTriMesh(info, vertices.data(), triangles.data(),
                                                                static_cast<int>(s.triangles.size()));
        body->m_cfg.piterations = kIterations;
        body->m_cfg.kPR = 1.0f;
        body->m_cfg.kMT = 0.1f;
        // Takes the current nodes as the reference frame for pose matching, without which kMT has
        // no effect; the volume part stays off.
        body->setPose(false, true);
        body->setTotalMass(1.0f);
        body->translate(btVector3(3.0f * f32(i % 32), 0.0f, 3.0f * f32(i / 32)));
        world.addSoftBody(body);
        bodies.push_back(body);
    }
    // The counter assumes 162 particles per blob, so a mesh with other nodes or links would make
    // the figures incomparable. One body is enough to check, as all are built from the same
    // arrays; the empty test guards the index.
    if (bodies.empty() || bodies[0]->m_nodes.size() != int(s.vertices.size()) ||
        bodies[0]->m_links.size() != int(s.edges.size()))
    {
        state.SkipWithError("the Bullet blob differs in nodes or links");
        return;
    }
    // Zero substeps makes Bullet advance once by exactly kStep. Otherwise it would cut the 0.02 s
    // into its default 1/60 s steps and carry over the rest.
    for (auto _ : state)
        world.stepSimulation(kStep, 0);
    SetParticleIterations(state, blobs);
    // The world does not own its soft bodies, so each is taken out before it is deleted.
    for (btSoftBody* body : bodies)
    {
        world.removeSoftBody(body);
        delete body;
    }
}

// Covers each thread count from 1 to full width, so 8 cores give 3 x 8 = 24 runs.
void OursArguments(benchmark::internal::Benchmark* b)
{
    for (i64 blobs : {10, 100, 1000})
        for (i64 threads = 1; threads <= i64(FullWidth()); ++threads)
            b->Args({blobs, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
} // namespace

BENCHMARK(BM_Blobs_Ours)->Apply(OursArguments);
BENCHMARK(BM_Blobs_Bullet)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
