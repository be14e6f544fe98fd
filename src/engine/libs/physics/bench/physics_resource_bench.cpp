// Physics assets: reading a 1,000-body asset against a plain memcpy of its bytes, and an instance's Activate of
// 1,000 soft boxes (8 particles, 12 triangles, 18 edges; a distance set and a whole-body shape set each) at 1 ..
// all cores against Bullet building and adding 1,000 btSoftBody boxes of the same nodes and faces. The figure of
// the second pair is bodies per second.
#include "physics/bench/bench_kernel.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/physics_resource_instance.h"

#include "io/mem_stream.h"
#include "tools/physics_writer/physics_writer.h"

#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <BulletDynamics/ConstraintSolver/btSequentialImpulseConstraintSolver.h>
#include <BulletSoftBody/btSoftBodyHelpers.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;
namespace W = NZyrEngine::NPhysicsWriter;

namespace
{
// Both sides build this many bodies per pass, and both rate counters use it, so their figures
// compare directly.
constexpr u32 kBodies = 1000;
// The bits of the index give the corner: bit 0 is x, bit 1 is y, bit 2 is z, so corner 5 is {1, 0,
// 1}.
constexpr f32 kCorners[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
// Corners go round each face in ring order, so a cut from the first to the third corner gives two
// triangles with the same winding.
constexpr u32 kFaces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};

// The length is passed explicitly because raw floats and indices contain zero bytes, which would
// end a string built from the pointer alone.
std::string Bytes(const void* p, u64 n)
{
    return std::string(static_cast<const char*>(p), n);
}

// A soft unit box as the asset stores it: rest particles about their centroid, triangles, edges.
W::SBody SoftBox(f32 x)
{
    W::SBody body;
    body.presence = 1;
    body.data.emplace();
    std::string rest;
    // Subtracting the centroid turns corner 0 into (-0.5, -0.5, -0.5). Each particle takes 12
    // bytes, 96 for the box.
    for (const auto& c : kCorners)
    {
        const f32 p[3] = {c[0] - 0.5f, c[1] - 0.5f, c[2] - 0.5f};
        rest += Bytes(p, sizeof(p));
    }
    std::string triangles;
    std::string edges;
    u32 triangleCount = 0;
    u32 edgeCount = 0;
    // Each face adds two triangles, its diagonal and only its first two sides. With the corner
    // order in kFaces, those 6 x 2 sides hit each of the cube's 12 edges exactly once, which with
    // 6 diagonals makes 18 edges. Reordering a face's corners could repeat one edge and lose
    // another.
    for (const auto& f : kFaces)
    {
        const u32 tris[2][3] = {{f[0], f[1], f[2]}, {f[0], f[2], f[3]}};
        for (const auto& t : tris)
        {
            // A triangle record is three u32 indices followed by 40 zero bytes, 52 bytes in all.
            triangles += Bytes(t, 12) + std::string(40, '\0');
            ++triangleCount;
        }
        // Edge records: two end particles, then the face's triangles beside it (the diagonal has both).
        const u32 first = triangleCount - 2;
        // Both triangles of the face are already counted here: after the second face triangleCount
        // is 4, so first is 2 and the diagonal names triangles 2 and 3. The two sides belong to
        // the first triangle only and carry 0xFFFFFFFF in the last word.
        const u32 sides[3][4] = {
            {f[0], f[1], first, 0xFFFFFFFFu}, {f[1], f[2], first, 0xFFFFFFFFu}, {f[0], f[2], first, first + 1}};
        for (const auto& e : sides)
        {
            edges += Bytes(e, 16);
            ++edgeCount;
        }
    }
    body.data->arrays[0] = {8, rest};
    body.data->arrays[1] = {triangleCount, triangles};
    body.data->arrays[5] = {8, rest};
    body.data->arrays[6] = {8, rest};
    body.data->arrays[10] = {edgeCount, edges};
    // The image repeats the element counts of arrays 0, 1 and 10: 8, 12 and 18. A change to the
    // box has to keep both places equal.
    W::PutImageU32(&body.data->image, 64, 8);
    W::PutImageU32(&body.data->image, 68, triangleCount);
    W::PutImageU32(&body.data->image, 72, edgeCount);
    W::PutImageF32(&body.data->image, 88, 0.87f);
    // A distance set and a whole-body shape set (flag word B bits 0 and 4).
    W::PutImageU32(&body.image, 140, 0x1 | 0x10);
    // x is the only value that differs from one body to the next.
    W::PutImageF32(&body.image, 848, x);
    return body;
}

const std::string& Asset()
{
    // Built once, on the first call, and then shared. The benchmarks call Asset() ahead of their
    // loops, so the writer's cost stays out of the timings.
    static const std::string image = []
    {
        W::SAsset asset;
        for (u32 i = 0; i < kBodies; ++i)
            asset.bodies.push_back(SoftBox(2.0f * static_cast<f32>(i)));
        return W::WriteAsset(asset);
    }();
    return image;
}

void BM_ReadAsset_Ours(benchmark::State& state)
{
    // A private copy, so the shared asset stays as written whatever happens to these bytes.
    std::string image = Asset();
    SPhResourceData set;
    for (auto _ : state)
    {
        CMemStream stream;
        stream.Bind(image.data(), image.size(), true);
        if (set.Read(&stream) != kOk)
        {
            state.SkipWithError("the asset did not read");
            return;
        }
        benchmark::DoNotOptimize(set.bodies.Data());
        // Emptying the set is part of the timed pass, so the figure covers releasing the data as
        // well as reading it.
        set.Reset();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * image.size()));
}

void BM_ReadAsset_Memcpy(benchmark::State& state)
{
    const std::string& image = Asset();
    // Allocated before the loop, so that only the copy itself is timed.
    std::vector<char> copy(image.size());
    for (auto _ : state)
    {
        std::memcpy(copy.data(), image.data(), image.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the repeated
        // memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations() * image.size()));
}

class CBenchInstance : public CPhysicsResourceInstance
{
public:
    void Bind(CPhysicsResource* resource)
    {
        // The reference is taken before the instance gets the pointer, and FinishLoad runs last,
        // once the resource is set.
        resource->AddReference();
        SetResource(resource);
        (void)FinishLoad();
    }
};

// Arguments: threads (the calling thread included).
void BM_Activate_Ours(benchmark::State& state)
{
    // The argument counts the calling thread, so 1 means no workers. It must be at least 1, as 0
    // would wrap round in u32.
    CKernelScope scope(static_cast<u32>(state.range(0)) - 1);
    CPhWorld world(GetCurrentAllocator());
    SetCurrentPhWorld(&world);
    u32 slot = 0;
    world.CreateZone(&slot);
    CPhZone* zone = world.GetZoneAt(slot);
    std::string image = Asset();
    CPhysicsResource resource;
    CMemStream streams[kAssetVariantCount];
    // Only the primary variant gets data; the other streams stay unbound.
    streams[kAssetVariantPrimary].Bind(image.data(), image.size(), true);
    // The order matters: the resource loads only after the zone exists and its Init has succeeded.
    if (zone == nullptr || zone->Init(4.0f, 2.0f, GetCurrentAllocator()) != kOk || resource.Load(streams) != kOk)
    {
        state.SkipWithError("no zone or no asset");
        return;
    }
    CBenchInstance instance;
    instance.Bind(&resource);
    instance.zone = zone->self;
    for (auto _ : state)
    {
        if (instance.Activate() != kOk)
        {
            // Leaves the loop rather than the function, so the unloading below still runs.
            state.SkipWithError("Activate failed");
            break;
        }
        // Deactivation is not timed; it puts the instance back so that the next pass activates all
        // bodies again.
        state.PauseTiming();
        (void)instance.Deactivate();
        state.ResumeTiming();
    }
    // The counter is multiplied by the iterations and divided by the time: 1,000 bodies at 2 ms a
    // pass show as 500,000 per second.
    state.counters["bodies"] = benchmark::Counter(kBodies, benchmark::Counter::kIsIterationInvariantRate);
    (void)instance.Unload(0);
    resource.Unload();
    SetCurrentPhWorld(nullptr);
}

void BM_Activate_Bullet(benchmark::State& state)
{
    std::vector<btScalar> vertices;
    for (const auto& c : kCorners)
        vertices.insert(vertices.end(), {c[0] - 0.5f, c[1] - 0.5f, c[2] - 0.5f});
    std::vector<int> triangles;
    for (const auto& f : kFaces)
        triangles.insert(triangles.end(), {int(f[0]), int(f[1]), int(f[2]), int(f[0]), int(f[2]), int(f[3])});
    btSoftBodyRigidBodyCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btSoftRigidDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    btSoftBodyWorldInfo& info = world.getWorldInfo();
    info.m_sparsesdf.Initialize();
    std::vector<btSoftBody*> bodies;
    bodies.reserve(kBodies);
    for (auto _ : state)
    {
        for (u32 i = 0; i < kBodies; ++i)
        {
            // The last argument counts triangles, not indices: 12 triangles use the 36 indices
            // built above.
            btSoftBody* body = btSoftBodyHelpers::CreateFromTriMesh(info, vertices.data(), triangles.data(), 12);
            body->setPose(false, true);
            body->setTotalMass(1.0f);
            body->translate(btVector3(2.0f * static_cast<f32>(i), 0.0f, 0.0f));
            world.addSoftBody(body);
            bodies.push_back(body);
        }
        state.PauseTiming();
        for (btSoftBody* body : bodies)
        {
            // The world holds a pointer to the body, so it is removed before being deleted. This
            // cleanup is untimed, like Deactivate on the other side.
            world.removeSoftBody(body);
            delete body;
        }
        // Drops the deleted pointers but keeps the reserved capacity for the next pass.
        bodies.clear();
        state.ResumeTiming();
    }
    state.counters["bodies"] = benchmark::Counter(kBodies, benchmark::Counter::kIsIterationInvariantRate);
}

void ThreadArguments(benchmark::internal::Benchmark* b)
{
    for (i64 threads = 1; threads <= i64(FullWidth()); ++threads)
        b->Arg(threads);
    // Wall time is what shows the gain from more threads; CPU time of the calling thread would
    // leave out the workers' share.
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
} // namespace

BENCHMARK(BM_ReadAsset_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAsset_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Activate_Ours)->Apply(ThreadArguments);
BENCHMARK(BM_Activate_Bullet)->Unit(benchmark::kMillisecond)->UseRealTime();
