// Skinning output of a deformed cloth: the body's particle matrices (deformation frames from edges and triangle
// fans, times the model transform, stored transposed) against a plain loop of the same per-particle products
// over precomputed frames, reported per particle matrix.
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include "memory/allocator_set.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
// An n x n particle cloth with its grid edges, diagonals and triangles, per-particle adjacency, in a one-zone world.
struct SCloth
{
    // The vectors are filled first, and only then does desc take raw pointers into them, so
    // nothing may be appended to them after that point. For n = 32 this gives 1024 particles, 1922
    // triangles and 2945 edges (961 diagonals and 1984 grid edges).
    explicit SCloth(u32 n)
    {
        world = std::make_unique<CPhWorld>(GetCurrentAllocator());
        SetCurrentPhWorld(world.get());
        u32 slot = 0;
        world->CreateZone(&slot);
        CPhZone* zone = world->GetZoneAt(slot);
        (void)zone->Init(1.0f, 2.0f, GetCurrentAllocator());
        for (u32 y = 0; y < n; ++y)
            for (u32 x = 0; x < n; ++x)
                rest.push_back({f32(x), 0.0f, f32(y)});
        // Row-major numbering, matching the order in which rest is filled: with n = 32, (3, 2)
        // becomes 67.
        auto id = [n](u32 x, u32 y) { return y * n + x; };
        for (u32 y = 0; y + 1 < n; ++y)
            for (u32 x = 0; x + 1 < n; ++x)
            {
                // Both triangles of a cell have the same winding and share the diagonal pushed
                // below them; with n = 32 the first cell gives {0, 1, 33} and {0, 33, 32}.
                triangles.push_back(SPhMeshTriangle{{id(x, y), id(x + 1, y), id(x + 1, y + 1)}, {}, {}});
                triangles.push_back(SPhMeshTriangle{{id(x, y), id(x + 1, y + 1), id(x, y + 1)}, {}, {}});
                edges.push_back({{id(x, y), id(x + 1, y + 1)}, {0, 0}});
            }
        for (u32 y = 0; y < n; ++y)
            for (u32 x = 0; x < n; ++x)
            {
                // Linking only to the right and to the next row enters each grid edge once; the
                // last column and last row have no such neighbour.
                if (x + 1 < n)
                    edges.push_back({{id(x, y), id(x + 1, y)}, {0, 0}});
                if (y + 1 < n)
                    edges.push_back({{id(x, y), id(x, y + 1)}, {0, 0}});
            }
        const u32 P = n * n;
        std::vector<std::vector<u32>> byParticleEdges(P), byParticleTriangles(P);
        // Inverts the index lists: an edge lands in the lists of its two ends, a triangle in those
        // of its three corners.
        for (u32 e = 0; e < edges.size(); ++e)
            for (u32 k = 0; k < 2; ++k)
                byParticleEdges[edges[e].particle[k]].push_back(e);
        for (u32 t = 0; t < triangles.size(); ++t)
            for (u32 k = 0; k < 3; ++k)
                byParticleTriangles[triangles[t].vertex[k]].push_back(t);
        for (u32 p = 0; p < P; ++p)
        {
            // The start of a run is the list's size before the run is inserted, so each range must
            // be pushed ahead of its insert. Particle 0 has three edges and two triangles, giving
            // the ranges {0, 3} and {3, 2}.
            edgeRanges.push_back({u32(adjacency.size()), u32(byParticleEdges[p].size())});
            adjacency.insert(adjacency.end(), byParticleEdges[p].begin(), byParticleEdges[p].end());
            triangleRanges.push_back({u32(adjacency.size()), u32(byParticleTriangles[p].size())});
            adjacency.insert(adjacency.end(), byParticleTriangles[p].begin(), byParticleTriangles[p].end());
        }
        desc = {};
        desc.restPositions = {rest.data(), P, 0};
        desc.fittingRestPositions = {rest.data(), P, 0};
        desc.triangles = {triangles.data(), u32(triangles.size()), 0};
        desc.edges = {edges.data(), u32(edges.size()), 0};
        desc.collisionParticleCount = P;
        desc.collisionTriangleCount = u32(triangles.size());
        desc.collisionEdgeCount = u32(edges.size());
        desc.particleEdgeRanges = {edgeRanges.data(), P, 0};
        desc.particleTriangleRanges = {triangleRanges.data(), P, 0};
        desc.adjacencyList = {adjacency.data(), u32(adjacency.size()), 0};
        body = zone->bodies.At(zone->CreateBody());
        body->setupInProgress = 1;
        body->params.meshDescriptor = &desc;
        body->params.skinSlot = 0;
        (void)body->AllocateParticleArrays();
        // The rest sheet is flat, so a height wave of at most 0.3 bends it and makes the frames
        // differ between particles; x = 1, z = 0 is lifted to about 0.193.
        for (u32 i = 0; i < P; ++i)
            body->positions[i] = {rest[i].x, 0.3f * std::sin(0.7f * rest[i].x) * std::cos(0.4f * rest[i].z), rest[i].z};
        body->setupInProgress = 0;
    }
    // This runs before the members are destroyed, so the current-world pointer is already null
    // when the world goes.
    ~SCloth() { SetCurrentPhWorld(nullptr); }

    std::unique_ptr<CPhWorld> world;
    std::vector<CVector3> rest;
    std::vector<SPhMeshTriangle> triangles;
    std::vector<SPhMeshEdge> edges;
    std::vector<SPhIndexRange> edgeRanges, triangleRanges;
    std::vector<u32> adjacency;
    SPhMeshDesc desc;
    CPhBody* body = nullptr;
};

// Three axis rows, then the translation (4, 5, 6). The rows are a quarter turn about y that takes
// x to z and z to -x.
const CMatrix34 kTransform = {{0, 0, 1, 0, 1, 0, -1, 0, 0, 4, 5, 6}};

void BM_BodySkinning(benchmark::State& state)
{
    SCloth cloth(static_cast<u32>(state.range(0)));
    const u64 P = cloth.desc.collisionParticleCount;
    // Twelve floats a particle: three rows of four.
    std::vector<f32> buffer(12 * P);
    for (auto _ : state)
    {
        cloth.body->WritePhysicsSkinning(buffer.data(), P, kTransform);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * P));
}

// The same frame-times-transform products and transposed stores over frames computed once beforehand.
void BM_PlainProductLoop(benchmark::State& state)
{
    SCloth cloth(static_cast<u32>(state.range(0)));
    const u64 P = cloth.desc.collisionParticleCount;
    std::vector<CMatrix34> frames(P, CMatrix34{});
    // Accumulating must come before finishing, and both stay outside the timed loop so that it
    // measures only products and stores.
    cloth.body->AccumulateEdgeFrames(frames.data());
    cloth.body->FinishParticleFrames(frames.data());
    std::vector<f32> buffer(12 * P);
    for (auto _ : state)
    {
        for (u64 i = 0; i < P; ++i)
        {
            CMatrix34 M;
            CMatrix34::Multiply(&M, frames[i], kTransform);
            f32* e = buffer.data() + 12 * i;
            for (u32 j = 0; j < 3; ++j)
            {
                // Column j of M becomes row j of the output, with the translation last: for M
                // equal to kTransform, row 0 is (0, 0, -1, 4).
                e[4 * j] = M.m[j];
                e[4 * j + 1] = M.m[3 + j];
                e[4 * j + 2] = M.m[6 + j];
                e[4 * j + 3] = M.m[9 + j];
            }
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * P));
}
} // namespace

// The argument is the side of the cloth, so these runs write 1024 and 16384 matrices an iteration.
BENCHMARK(BM_BodySkinning)->Arg(32)->Arg(128);
BENCHMARK(BM_PlainProductLoop)->Arg(32)->Arg(128);
BENCHMARK_MAIN();
