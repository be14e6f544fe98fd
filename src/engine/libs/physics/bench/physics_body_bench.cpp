// Body kernels per particle (bounds, centroid, inertia tensor, angular velocity fit) against a plain scalar loop
// over the same arrays, and building the cell grids of 10^5 triangles in two clustered level bodies against
// building Bullet's BVH triangle mesh over the same triangles.
#include "physics/particle_moments.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include "memory/allocator_set.h"

#include <BulletCollision/CollisionShapes/btBvhTriangleMeshShape.h>
#include <BulletCollision/CollisionShapes/btTriangleMesh.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A world with one zone, made current for the benchmark's lifetime.
struct SWorld
{
    SWorld()
    {
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        u32 slot = 0;
        world->CreateZone(&slot);
        zone = world->GetZoneAt(slot);
        (void)zone->Init(1.0f, 2.0f, GetCurrentAllocator());
    }
    // Members are destroyed after this body has run, so the current-world pointer is already null
    // when the world goes.
    ~SWorld() { SetCurrentPhWorld(nullptr); }
    std::unique_ptr<CPhWorld> world;
    // Points into the world, which owns the zone.
    CPhZone* zone = nullptr;
};

// Meshes of 8 to 162 random particles, one per body.
struct SBodies
{
    explicit SBodies(CPhZone* zone)
    {
        // The fixed seed gives the vectorised and the scalar benchmark the same bodies, about 85
        // particles each on average.
        std::mt19937 random(7);
        std::uniform_real_distribution<f32> coord(-1.0f, 1.0f);
        std::uniform_int_distribution<u32> size(8, 162);
        // Sized once, before any address is taken: the bodies keep pointers to elements of meshes,
        // and the descriptors point into rest. Growing meshes later would leave the bodies with
        // stale pointers.
        meshes.resize(kBodies);
        rest.resize(kBodies);
        for (u32 b = 0; b < kBodies; ++b)
        {
            const u32 n = size(random);
            for (u32 i = 0; i < n; ++i)
                rest[b].push_back({coord(random), coord(random), coord(random)});
            SPhMeshDesc& d = meshes[b];
            d = {};
            d.restPositions = {rest[b].data(), n, 0};
            d.fittingRestPositions = {rest[b].data(), n, 0};
            const u32 index = zone->CreateBody();
            CPhBody* body = zone->bodies.At(index);
            // The allocation takes no count of its own, so the descriptor with its n rest
            // positions has to be in place first. The loop below then writes n entries.
            body->params.meshDescriptor = &d;
            body->AllocateParticleArrays();
            for (u32 i = 0; i < n; ++i)
            {
                body->positions[i] = rest[b][i];
                body->velocities[i] = {coord(random), coord(random), coord(random)};
            }
            particles += n;
            handles.push_back(body->self);
        }
    }
    static constexpr u32 kBodies = 1000;
    std::vector<SPhMeshDesc> meshes;
    std::vector<std::vector<CVector3>> rest;
    std::vector<SPhItemHandle> handles;
    // Total over all bodies, the divisor for the time per particle.
    u64 particles = 0;
};

// Runs four kernels on each body. The centroid feeds the inertia tensor, while the angular
// velocity fit is given just positions and velocities and has to find its own centroid and tensor.
void BM_BodyKernels(benchmark::State& state)
{
    SWorld w;
    SBodies bodies(w.zone);
    for (auto _ : state)
        for (const SPhItemHandle& h : bodies.handles)
        {
            const CPhBody* body = PhGetBody(h);
            SPhDop18 dop;
            body->ComputeBounds(&dop, -1);
            CVector3 c;
            PhWeightedCentroid(&c, body->PositionSpan(), {});
            CMatrix33d inertia;
            PhInertiaTensor(&inertia, c, body->PositionSpan(), {});
            CVector3 omega;
            PhFitAngularVelocity(&omega, body->PositionSpan(), body->VelocitySpan(), {});
            benchmark::DoNotOptimize(dop);
            benchmark::DoNotOptimize(inertia);
            benchmark::DoNotOptimize(omega);
        }
    // An inverted rate is seconds per particle, which the console prints with an SI suffix: 85
    // million particles in 0.85 s show as 10n.
    state.counters["ns_per_particle"] = benchmark::Counter(
        static_cast<f64>(state.iterations() * bodies.particles), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BodyKernels)->Unit(benchmark::kMicrosecond);

// The same work as a plain loop over the same arrays: nine-axis bounds, centroid, tensor, and the fit (centroid,
// tensor, inverse, momentum) written out.
void BM_BodyKernelsScalarPeer(benchmark::State& state)
{
    SWorld w;
    SBodies bodies(w.zone);
    for (auto _ : state)
        for (const SPhItemHandle& h : bodies.handles)
        {
            const CPhBody* body = PhGetBody(h);
            const CVector3* x = body->positions.Data();
            const CVector3* v = body->velocities.Data();
            const u64 n = body->positions.iused;
            f32 lo[9], hi[9];
            for (u32 a = 0; a < 9; ++a)
            {
                // Infinite starting values let the first particle set both ends of every axis.
                lo[a] = INFINITY;
                hi[a] = -INFINITY;
            }
            for (u64 i = 0; i < n; ++i)
            {
                // The nine axes are the three coordinates, the three pairwise sums and the three
                // pairwise differences. A minimum and a maximum on each make 18 bounds.
                const f32 p[9] = {x[i].x, x[i].y, x[i].z, x[i].x + x[i].y, x[i].x + x[i].z, x[i].y + x[i].z,
                                  x[i].x - x[i].y, x[i].x - x[i].z, x[i].y - x[i].z};
                for (u32 a = 0; a < 9; ++a)
                {
                    lo[a] = std::fmin(lo[a], p[a]);
                    hi[a] = std::fmax(hi[a], p[a]);
                }
            }
            // The first pass stands for the separate centroid and tensor calls. The second repeats
            // them as the opening of the angular velocity fit, so the loop does the same work as
            // the four kernels.
            for (u32 pass = 0; pass < 2; ++pass)
            {
                f32 cx = 0, cy = 0, cz = 0;
                for (u64 i = 0; i < n; ++i)
                {
                    cx += x[i].x;
                    cy += x[i].y;
                    cz += x[i].z;
                }
                // Bodies hold at least 8 particles, so n is not zero here.
                const f32 inv = 1.0f / static_cast<f32>(n);
                cx *= inv;
                cy *= inv;
                cz *= inv;
                // Six distinct entries of a symmetric tensor with unit mass per particle: the
                // diagonal first, then xy, xz and yz, which are subtracted because products of
                // inertia enter with a minus sign. A particle at (1, 2, 0) from the centroid adds
                // 4, 1 and 5 to the diagonal and -2 to xy.
                f64 t[6] = {};
                for (u64 i = 0; i < n; ++i)
                {
                    const f32 rx = x[i].x - cx, ry = x[i].y - cy, rz = x[i].z - cz;
                    t[0] += ry * ry + rz * rz;
                    t[1] += rz * rz + rx * rx;
                    t[2] += ry * ry + rx * rx;
                    t[3] -= rx * ry;
                    t[4] -= rx * rz;
                    t[5] -= ry * rz;
                }
                // Without this the compiler could drop the first pass, whose tensor nothing else
                // reads.
                benchmark::DoNotOptimize(t);
                if (pass == 1)
                {
                    // Spreads the six entries over the full matrix; each off-diagonal one appears
                    // twice.
                    const CMatrix33d I = {{t[0], t[3], t[4], t[3], t[1], t[5], t[4], t[5], t[2]}};
                    CMatrix33d Iinv;
                    CMatrix33d::Inverse(I, &Iinv);
                    f32 l[3] = {};
                    for (u64 i = 0; i < n; ++i)
                    {
                        const f32 rx = x[i].x - cx, ry = x[i].y - cy, rz = x[i].z - cz;
                        // Sums r x v. The mean velocity need not be subtracted, because the
                        // offsets from the centroid add up to zero and cancel its share.
                        l[0] += ry * v[i].z - rz * v[i].y;
                        l[1] += rz * v[i].x - rx * v[i].z;
                        l[2] += rx * v[i].y - ry * v[i].x;
                    }
                    f32 omega[3];
                    for (u32 k = 0; k < 3; ++k)
                        omega[k] = static_cast<f32>(l[0] * Iinv.m[k] + l[1] * Iinv.m[3 + k] + l[2] * Iinv.m[6 + k]);
                    // Angular velocity is the inverse tensor times the angular momentum. The
                    // inverse is symmetric too, so reading it by columns gives the same result as
                    // by rows.
                    benchmark::DoNotOptimize(omega);
                }
            }
            benchmark::DoNotOptimize(lo);
            benchmark::DoNotOptimize(hi);
        }
    state.counters["ns_per_particle"] = benchmark::Counter(
        static_cast<f64>(state.iterations() * bodies.particles), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BodyKernelsScalarPeer)->Unit(benchmark::kMicrosecond);

// A terrain of quads: 50,000 triangles per level body, 10 clusters of 5,000 each.
struct SLevel
{
    static constexpr u32 kSide = 158; // 158 x 158 quads = 49,928 quads; the first 25,000 make 50,000 triangles
    static constexpr u32 kTriangles = 50000;
    static constexpr u32 kClusters = 10;

    // The random heights start from the same seed in each level, so two levels differ just by
    // their offset along x.
    explicit SLevel(f32 offsetX)
    {
        std::mt19937 random(3);
        std::uniform_real_distribution<f32> height(0.0f, 0.4f);
        // A row of kSide quads needs one point more than it has quads, hence the inclusive limits.
        for (u32 z = 0; z <= kSide; ++z)
            for (u32 x = 0; x <= kSide; ++x)
                points.push_back({offsetX + 0.5f * f32(x), height(random), 0.5f * f32(z)});
        for (u32 q = 0; triangles.size() < kTriangles; ++q)
        {
            const u32 x = q % kSide, z = q / kSide;
            const u32 a = z * (kSide + 1) + x, b = a + 1, c = a + kSide + 1, d = c + 1;
            triangles.push_back(SPhMeshTriangle{{a, b, c}, {}, {}});
            triangles.push_back(SPhMeshTriangle{{b, d, c}, {}, {}});
        }
        for (u32 k = 0; k < kClusters; ++k)
        {
            SPhMeshCluster cluster = {};
            // The last cluster starts at triangle 45,000, which still fits in 16 bits. More than
            // 65,536 triangles per level would not.
            cluster.firstTriangle = static_cast<u16>(k * (kTriangles / kClusters));
            cluster.triangleCount = static_cast<u16>(kTriangles / kClusters);
            // Every cluster gets the same box around the whole level. The points span 158 x 0.5 =
            // 79 along x and z, inside the 80 given here.
            cluster.bounds = SPhDop18::FromBox({offsetX, 0, 0}, {offsetX + 80.0f, 0.4f, 80.0f});
            clusters.push_back(cluster);
        }
        mesh = {};
        mesh.restPositions = {points.data(), static_cast<u32>(points.size()), 0};
        mesh.triangles = {triangles.data(), static_cast<u32>(triangles.size()), 0};
        mesh.clusters = {clusters.data(), static_cast<u32>(clusters.size()), 0};
        mesh.collisionTriangleCount = kTriangles;
    }
    std::vector<CVector3> points;
    std::vector<SPhMeshTriangle> triangles;
    std::vector<SPhMeshCluster> clusters;
    // Refers to the three vectors above, so a copied level would still describe the original's
    // data.
    SPhMeshDesc mesh;
};

void BM_BuildCellGrids(benchmark::State& state)
{
    SWorld w;
    // The elements are constructed in place, so the pointers in each mesh stay valid. The second
    // level starts at x = 100, clear of the first one, which ends at 79.
    SLevel levels[2] = {SLevel(0.0f), SLevel(100.0f)};
    std::vector<SPhItemHandle> handles;
    for (SLevel& level : levels)
    {
        CPhBody* body = w.zone->bodies.At(w.zone->CreateBody());
        body->params.meshDescriptor = &level.mesh;
        body->params.stateFlags = CPhBody::kStateFixed;
        body->AllocateParticleArrays();
        for (u32 i = 0; i < level.points.size(); ++i)
            body->positions[i] = level.points[i];
        // Grids are created once, outside the timing; the loop below measures rebuilding them.
        body->CreateCellGrids();
        handles.push_back(body->self);
    }
    // Raised before each single rebuild, so the first one runs with 2 and the two bodies do not
    // share a value within an iteration.
    u32 stamp = 1;
    for (auto _ : state)
        for (const SPhItemHandle& h : handles)
        {
            CPhBody* body = PhGetBody(h);
            // A new zone stamp re-bounds every triangle, as a full rebuild does.
            w.zone->cellGridStamp = ++stamp;
            body->RebuildCellGrids(-1);
        }
    // Two levels of 50,000 make 100,000 triangles per iteration.
    state.SetItemsProcessed(state.iterations() * 2 * SLevel::kTriangles);
}
BENCHMARK(BM_BuildCellGrids)->Unit(benchmark::kMillisecond);

void BM_BuildCellGridsBulletPeer(benchmark::State& state)
{
    SLevel levels[2] = {SLevel(0.0f), SLevel(100.0f)};
    for (auto _ : state)
        for (SLevel& level : levels)
        {
            // Bullet reads both arrays in place through the strides. This needs the three vertex
            // indices to come first in SPhMeshTriangle as 32-bit integers, and CVector3 to begin
            // with three values of btScalar's type.
            btTriangleIndexVertexArray arrays(static_cast<int>(level.triangles.size()),
                                              reinterpret_cast<int*>(level.triangles.data()),
                                              static_cast<int>(sizeof(SPhMeshTriangle)),
                                              static_cast<int>(level.points.size()),
                                              reinterpret_cast<btScalar*>(level.points.data()),
                                              static_cast<int>(sizeof(CVector3)));
            // The last argument makes the constructor build the tree, so creating the shape is the
            // work being timed; the one before it asks for quantised bounds. The shape keeps a
            // pointer to arrays, which is declared first and so outlives it.
            btBvhTriangleMeshShape shape(&arrays, true, true);
            benchmark::DoNotOptimize(shape.getOptimizedBvh());
        }
    state.SetItemsProcessed(state.iterations() * 2 * SLevel::kTriangles);
}
BENCHMARK(BM_BuildCellGridsBulletPeer)->Unit(benchmark::kMillisecond);
} // namespace
