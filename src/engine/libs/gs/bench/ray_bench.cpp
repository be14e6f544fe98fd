// Nearest-hit and occlusion rays per second over prebuilt hierarchies of 10k, 100k and 1M random triangles, from
// 1 to N threads: our two-wide hierarchy (built by our tool's builder, cast through the scene holder) against
// CGAL's AABB tree and Bullet's btBvhTriangleMeshShape over the same triangles, each its own hierarchy. Rays
// start inside the cloud in random unit directions; Bullet casts them as segments of 1,000 units. Our kernel
// culls back faces (as the scene data asks); CGAL and Bullet test both faces.
#include "gs/ray_kernel.h"
#include "gs/scene_bvh.h"
#include "tools/gfx_writer/ray_hierarchy_writer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#if ZYR_HAVE_CGAL
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Simple_cartesian.h>
#endif
#if ZYR_HAVE_BULLET
#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleMesh.h>
#include <BulletCollision/NarrowPhaseCollision/btRaycastCallback.h>
#endif

using namespace NZyrEngine;

namespace
{
constexpr u32 kRaysPerIteration = 1024;

struct SRays
{
    // Each ray is six floats: the origin in 0 to 2, the unit direction in 3 to 5.
    std::vector<std::array<f32, 6>> rays;
};

std::vector<SGfxRayTriangle> Soup(u32 count)
{
    std::mt19937 rng(count);
    // The cloud's half-width grows with the cube root of the count, so triangle density stays the
    // same: 50 for 10,000 triangles, about 108 for 100,000 and about 232 for a million.
    const f32 range = 50.0f * std::cbrt(count / 10000.0f);
    std::uniform_real_distribution<f32> centre(-range, range), edge(-2.0f, 2.0f);
    std::vector<SGfxRayTriangle> triangles(count);
    for (u32 i = 0; i < count; ++i)
    {
        const f32 c[3] = {centre(rng), centre(rng), centre(rng)};
        // Each corner lies within 2 units of the shared centre on every axis, so triangles stay
        // small against the cloud.
        for (auto& p : triangles[i].p)
            for (int a = 0; a < 3; ++a)
                p[a] = c[a] + edge(rng);
        triangles[i].keyLow = static_cast<i32>(i);
        triangles[i].keyHigh = 0;
    }
    return triangles;
}

SRays MakeRays(u32 count, u32 triangles)
{
    std::mt19937 rng(7);
    // Must match the range in Soup, or the origins would not fill the same cube as the triangles.
    const f32 range = 50.0f * std::cbrt(triangles / 10000.0f);
    std::uniform_real_distribution<f32> pos(-range, range), dir(-1.0f, 1.0f);
    SRays out;
    while (out.rays.size() < count)
    {
        f32 d[3] = {dir(rng), dir(rng), dir(rng)};
        const f32 len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // Dropping points outside the unit sphere keeps directions uniform instead of bunched
        // towards the cube's corners: (0.9, 0.9, 0.9) has length 1.56 and is redrawn. Very short
        // vectors are dropped too, as they scale up badly.
        if (len < 0.1f || len > 1.0f)
            continue;
        const f32 o[3] = {pos(rng), pos(rng), pos(rng)};
        // Renormalised until the length is 1 within the kernel's tolerance: an unbounded ray.
        f32 n[3] = {d[0] / len, d[1] / len, d[2] / len};
        const f32 l2 = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // The bound is 2^-22, twice the float epsilon. A direction that misses it is discarded and
        // a whole new ray is drawn, origin included.
        if (std::fabs(l2 - 1.0f) > 2.384185791015625e-07f)
            continue;
        out.rays.push_back({o[0], o[1], o[2], n[0], n[1], n[2]});
    }
    return out;
}

// Scenes are built once per size and shared by every benchmark and thread.
struct SScene
{
    std::vector<SGfxRayTriangle> triangles;
    SRays rays;
    // The holder is wired to pointers into these bytes, so they must stay unchanged for as long as
    // the holder is used.
    CGfxBytes ours;
    SSceneBVH* holder = nullptr;
#if ZYR_HAVE_CGAL
    using K = CGAL::Simple_cartesian<double>;
    using Iterator = std::vector<K::Triangle_3>::const_iterator;
    using Primitive = CGAL::AABB_triangle_primitive<K, Iterator>;
    using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, Primitive>>;
    // The tree's primitives keep iterators into this vector, so it must be full before the tree is
    // made and must not be resized after.
    std::vector<K::Triangle_3> cgalTriangles;
    std::unique_ptr<Tree> cgal;
#endif
#if ZYR_HAVE_BULLET
    // The shape refers to the mesh without owning it. Declaring the mesh first means the shape is
    // destroyed before it.
    std::unique_ptr<btTriangleMesh> bulletMesh;
    std::unique_ptr<btBvhTriangleMeshShape> bullet;
#endif
};

SScene& Scene(u32 count)
{
    static std::mutex lock;
    static std::map<u32, std::unique_ptr<SScene>> scenes;
    // The lock is held for the whole build, so threads that ask for the same scene wait until it
    // is complete instead of building their own.
    std::lock_guard<std::mutex> guard(lock);
    // Indexing creates a null entry for a new size. Each scene sits behind its own pointer, so
    // references already handed out survive later insertions.
    std::unique_ptr<SScene>& scene = scenes[count];
    if (scene != nullptr)
        return *scene;
    scene = std::make_unique<SScene>();
    scene->triangles = Soup(count);
    // 65,536 rays, which must match the 0xFFFF mask the benchmarks use to wrap their index.
    scene->rays = MakeRays(1 << 16, count);
    // The section starts 16-byte aligned in a vector's storage.
    scene->ours = WriteRayHierarchySection(BuildRayHierarchy(scene->triangles));
    // The section holds the triangle size at 0, triangles at 16, the node size at 16 + t, nodes at
    // 32 + t and the root at 32 + t + n. With t = 480 and n = 256 the nodes start at 512 and the
    // root is read at 768.
    SSceneBVHData data;
    const u8* base = scene->ours.data();
    u32 t = 0, n = 0;
    std::memcpy(&t, base, 4);
    data.triangles = {const_cast<u8*>(base + 16), t, nullptr};
    std::memcpy(&n, base + 16 + t, 4);
    data.nodes = {const_cast<u8*>(base + 32 + t), n, nullptr};
    std::memcpy(&data.root, base + 32 + t + n, 4);
    SSceneBVH::Create(&scene->holder);
    if (SSceneBVH::Wire(&scene->holder, data) != kOk)
        std::abort();
#if ZYR_HAVE_CGAL
    for (const SGfxRayTriangle& tri : scene->triangles)
        scene->cgalTriangles.emplace_back(SScene::K::Point_3(tri.p[0][0], tri.p[0][1], tri.p[0][2]),
                                          SScene::K::Point_3(tri.p[1][0], tri.p[1][1], tri.p[1][2]),
                                          SScene::K::Point_3(tri.p[2][0], tri.p[2][1], tri.p[2][2]));
    scene->cgal = std::make_unique<SScene::Tree>(scene->cgalTriangles.cbegin(), scene->cgalTriangles.cend());
    // Built here explicitly, because CGAL otherwise builds the tree on the first query, which
    // would fall inside the timed loop.
    scene->cgal->build();
#endif
#if ZYR_HAVE_BULLET
    // 32-bit indices are needed: a million triangles with three vertices each far exceed what 16
    // bits can address.
    scene->bulletMesh = std::make_unique<btTriangleMesh>(true, false);
    // The last argument turns off the search for duplicate vertices, so each triangle keeps its
    // own three.
    for (const SGfxRayTriangle& tri : scene->triangles)
        scene->bulletMesh->addTriangle(btVector3(tri.p[0][0], tri.p[0][1], tri.p[0][2]),
                                       btVector3(tri.p[1][0], tri.p[1][1], tri.p[1][2]),
                                       btVector3(tri.p[2][0], tri.p[2][1], tri.p[2][2]), false);
    // The two flags ask for quantised bounds and for the hierarchy to be built now, outside the
    // timed loop.
    scene->bullet = std::make_unique<btBvhTriangleMeshShape>(scene->bulletMesh.get(), true, true);
#endif
    return *scene;
}

u64 FirstRay(const benchmark::State& state)
{
    // Spreads the threads over the shared rays: thread 0 starts at ray 0, thread 3 at 23,757.
    return static_cast<u64>(state.thread_index()) * 7919;
}

void OursNearest(benchmark::State& state)
{
    // Fetched before the loop, so building the scene is never timed.
    SScene& scene = Scene(static_cast<u32>(state.range(0)));
    u64 r = FirstRay(state), hits = 0;
    for (auto _ : state)
        for (u32 i = 0; i < kRaysPerIteration; ++i, ++r)
        {
            // The index runs on across iterations and wraps at 65,536, so 64 iterations go once
            // through every ray.
            const auto& ray = scene.rays.rays[r & 0xFFFF];
            SSceneRayHit hit;
            hits += static_cast<u64>(SSceneBVH::CastRay(&scene.holder, {{ray[0], ray[1], ray[2]}, {ray[3], ray[4], ray[5]}}, &hit));
        }
    // Using the total keeps the compiler from discarding the casts as dead work.
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kRaysPerIteration);
}

void OursOcclusion(benchmark::State& state)
{
    SScene& scene = Scene(static_cast<u32>(state.range(0)));
    u64 r = FirstRay(state), hits = 0;
    for (auto _ : state)
        for (u32 i = 0; i < kRaysPerIteration; ++i, ++r)
        {
            const auto& ray = scene.rays.rays[r & 0xFFFF];
            raykernel::STraversalRay t{};
            for (int a = 0; a < 3; ++a)
            {
                t.origin[a] = ray[a];
                t.direction[a] = ray[3 + a];
                // A zero component, negative zero included, is replaced by the smallest normal
                // float. Its reciprocal is then about 8.5e37 rather than infinity, which could
                // turn into NaN when multiplied by zero.
                t.reciprocal[a] = 1.0f / (ray[3 + a] == 0.0f ? 1.1754943508222875e-38f : ray[3 + a]);
            }
            // An infinite far limit lets a triangle at any distance block the ray.
            t.farT = INFINITY;
            hits += scene.holder->traverser->Occluded(t) ? 1 : 0;
        }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kRaysPerIteration);
}

#if ZYR_HAVE_CGAL
void CgalNearest(benchmark::State& state)
{
    SScene& scene = Scene(static_cast<u32>(state.range(0)));
    u64 r = FirstRay(state), hits = 0;
    for (auto _ : state)
        for (u32 i = 0; i < kRaysPerIteration; ++i, ++r)
        {
            const auto& ray = scene.rays.rays[r & 0xFFFF];
            const SScene::K::Ray_3 query(SScene::K::Point_3(ray[0], ray[1], ray[2]),
                                         SScene::K::Vector_3(ray[3], ray[4], ray[5]));
            // The result is an optional that is empty on a miss, so it counts as 0 or 1.
            hits += scene.cgal->first_intersection(query) ? 1 : 0;
        }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kRaysPerIteration);
}

void CgalOcclusion(benchmark::State& state)
{
    SScene& scene = Scene(static_cast<u32>(state.range(0)));
    u64 r = FirstRay(state), hits = 0;
    for (auto _ : state)
        for (u32 i = 0; i < kRaysPerIteration; ++i, ++r)
        {
            const auto& ray = scene.rays.rays[r & 0xFFFF];
            const SScene::K::Ray_3 query(SScene::K::Point_3(ray[0], ray[1], ray[2]),
                                         SScene::K::Vector_3(ray[3], ray[4], ray[5]));
            // Asks only whether some triangle is hit, so the search can end at the first one
            // found.
            hits += scene.cgal->do_intersect(query) ? 1 : 0;
        }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kRaysPerIteration);
}
#endif

#if ZYR_HAVE_BULLET
// Keeps the nearest hit (the returned fraction clips the rest of the cast), or stops at the first one.
struct SBulletCallback : btTriangleRaycastCallback
{
    bool anyHit;
    bool hit = false;
    SBulletCallback(const btVector3& from, const btVector3& to, bool any) : btTriangleRaycastCallback(from, to), anyHit(any) {}
    btScalar reportHit(const btVector3&, btScalar fraction, int, int) override
    {
        hit = true;
        // Bullet takes the returned value as the new limit for later hits. The hit's own fraction
        // leaves room only for nearer triangles; 0 leaves room for none.
        return anyHit ? btScalar(0) : fraction;
    }
};

template <bool kAny> void BulletRays(benchmark::State& state)
{
    SScene& scene = Scene(static_cast<u32>(state.range(0)));
    u64 r = FirstRay(state), hits = 0;
    for (auto _ : state)
        for (u32 i = 0; i < kRaysPerIteration; ++i, ++r)
        {
            const auto& ray = scene.rays.rays[r & 0xFFFF];
            const btVector3 from(ray[0], ray[1], ray[2]);
            // The largest cloud is about 464 units wide, or 804 corner to corner, so a 1,000-unit
            // segment from inside it reaches past every triangle.
            const btVector3 to = from + btVector3(ray[3], ray[4], ray[5]) * 1000.0f;
            // A new callback for each ray, since the hit flag and the clipped fraction would
            // otherwise carry over to the next cast.
            SBulletCallback callback(from, to, kAny);
            scene.bullet->performRaycast(&callback, from, to);
            hits += callback.hit ? 1 : 0;
        }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kRaysPerIteration);
}
#endif

void Sizes(benchmark::internal::Benchmark* b)
{
    for (i64 size : {10000, 100000, 1000000})
        b->Arg(size);
    // Gives 1, 2 and 4 threads, so nine runs for each benchmark over the three sizes.
    b->ThreadRange(1, 4)->UseRealTime();
}
} // namespace

BENCHMARK(OursNearest)->Apply(Sizes);
BENCHMARK(OursOcclusion)->Apply(Sizes);
#if ZYR_HAVE_CGAL
BENCHMARK(CgalNearest)->Apply(Sizes);
BENCHMARK(CgalOcclusion)->Apply(Sizes);
#endif
#if ZYR_HAVE_BULLET
BENCHMARK(BulletRays<false>)->Name("BulletNearest")->Apply(Sizes);
BENCHMARK(BulletRays<true>)->Name("BulletOcclusion")->Apply(Sizes);
#endif
