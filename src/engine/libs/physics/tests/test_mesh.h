#pragma once

#include "physics/body_descriptor.h"

#include <vector>

namespace NZyrEngine
{
// A mesh descriptor built in code: rest particles, triangles, edges and clusters held in vectors that the
// descriptor's array references point at. The fitting rest positions (and the rest shape about the centre of mass)
// are the rest positions about their centroid.
struct STestMesh
{
    std::vector<CVector3> rest;
    std::vector<CVector3> fitting;
    std::vector<SPhMeshTriangle> triangles;
    std::vector<SPhMeshEdge> edges;
    std::vector<SPhMeshCluster> clusters;
    std::vector<SPhParticleGroup> groups;
    std::vector<u16> groupIndices;
    std::vector<f32> groupWeights;
    SPhMeshDesc desc = {};

    // Points the descriptor at the vectors; collision counts = the full counts.
    void Finish(u32 surfaceFlags = SPhMeshDesc::kFlagClosedSurface)
    {
        CVector3 c = {0, 0, 0};
        for (const CVector3& p : rest)
            c.Add(p);
        if (!rest.empty())
            c = c * (1.0f / static_cast<f32>(rest.size()));
        fitting.clear();
        f32 extent = 0.0f;
        for (const CVector3& p : rest)
        {
            fitting.push_back(p - c);
            extent = Length(p - c) > extent ? Length(p - c) : extent;
        }
        desc = {};
        desc.restPositions = {rest.data(), static_cast<u32>(rest.size()), 0};
        desc.fittingRestPositions = {fitting.data(), static_cast<u32>(fitting.size()), 0};
        desc.restAboutCentre = desc.fittingRestPositions;
        desc.triangles = {triangles.data(), static_cast<u32>(triangles.size()), 0};
        desc.edges = {edges.data(), static_cast<u32>(edges.size()), 0};
        desc.clusters = {clusters.data(), static_cast<u32>(clusters.size()), 0};
        desc.groups = {groups.data(), static_cast<u32>(groups.size()), 0};
        desc.groupIndices = {groupIndices.data(), static_cast<u32>(groupIndices.size()), 0};
        desc.groupWeights = {groupWeights.data(), static_cast<u32>(groupWeights.size()), 0};
        desc.collisionParticleCount = static_cast<u32>(rest.size());
        desc.collisionTriangleCount = static_cast<u32>(triangles.size());
        desc.collisionEdgeCount = static_cast<u32>(edges.size());
        desc.centreOfMassOffset = c;
        desc.restExtent = extent;
        desc.surfaceFlags = surfaceFlags;
    }

    void AddTriangle(u32 a, u32 b, u32 c) { triangles.push_back(SPhMeshTriangle{{a, b, c}, {}, {}}); }
};

// The unit cube [0, 1]^3: 8 corners, 12 outward triangles, 18 edges (12 sides and 6 face diagonals).
inline void MakeUnitCube(STestMesh* m)
{
    for (u32 i = 0; i < 8; ++i)
        m->rest.push_back({f32(i & 1), f32((i >> 1) & 1), f32((i >> 2) & 1)});
    const u32 faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& f : faces)
    {
        m->AddTriangle(f[0], f[1], f[2]);
        m->AddTriangle(f[0], f[2], f[3]);
    }
    const u32 sides[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (const auto& s : sides)
        m->edges.push_back({{s[0], s[1]}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}});
    for (const auto& f : faces)
        m->edges.push_back({{f[0], f[2]}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}});
    m->Finish();
}

// One distance record per edge of mesh (48 bytes each: the two particles, then zeros) kept in records, which the
// mesh's descriptor points at.
inline void AddEdgeDistanceRecords(STestMesh* mesh, std::vector<u8>* records)
{
    for (const SPhMeshEdge& e : mesh->edges)
    {
        const u32 ab[2] = {e.particle[0], e.particle[1]};
        records->insert(records->end(), reinterpret_cast<const u8*>(ab), reinterpret_cast<const u8*>(ab) + 8);
        records->resize(records->size() + 40, 0);
    }
    mesh->desc.distanceRecords = {records->data(), static_cast<u32>(mesh->edges.size()), 0};
}

} // namespace NZyrEngine
