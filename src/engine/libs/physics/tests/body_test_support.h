#pragma once

#include "physics/body_descriptor.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include "memory/allocator_set.h"
#include "os/tests/os_test_support.h"

#include <gtest/gtest.h>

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

// A world made current with one zone (cell size 1) for body tests.
class CBodyTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        world = new CPhWorld(GetCurrentAllocator());
        SetCurrentPhWorld(world);
        u32 slot = 0;
        ASSERT_NE(world->CreateZone(&slot), nullptr);
        zoneSlot = slot;
        ASSERT_EQ(Zone()->Init(1.0f, 2.0f, GetCurrentAllocator()), kOk);
    }
    void TearDown() override
    {
        SetCurrentPhWorld(nullptr);
        delete world;
        CErrorDbTest::TearDown();
    }
    CPhZone* Zone() { return world->GetZoneAt(zoneSlot); }

    // A body on mesh with the given state flags, its particles at the rest positions moved by offset, mass
    // properties and orientation derived, not in any grid yet. Pointers to bodies stay valid until the next
    // creation.
    SPhItemHandle MakeBody(const STestMesh& mesh, u32 stateFlags, const CVector3& offset = {0, 0, 0},
                           const SPhKinematicDesc* kinematic = nullptr)
    {
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        body->setupInProgress = 1;
        body->params.meshDescriptor = &mesh.desc;
        body->params.kinematicDescriptor = kinematic;
        body->params.stateFlags = stateFlags;
        EXPECT_TRUE(body->AllocateParticleArrays());
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
        {
            body->positions[i] = mesh.rest[i] + offset;
            body->sweepStart[i] = body->positions[i];
            if (i < body->restPositions.iused)
                body->restPositions[i] = mesh.fitting[i];
        }
        body->savedMass = body->params.mass;
        body->savedInverseMass = body->params.inverseMass;
        if (!body->IsFixedClustered())
        {
            body->UpdateMassProperties(true, true, true);
            body->FitOrientation();
        }
        body->previousCentre = body->centre;
        body->previousReferenceCentre = body->referenceCentre;
        body->previousOrientation = body->orientation;
        if (body->IsFixed())
            body->Freeze();
        body->CreateCellGrids();
        body->setupInProgress = 0;
        body->SetEnabledFlag(true);
        return body->self;
    }

    CPhBody* Body(const SPhItemHandle& h) { return PhGetBody(h); }

    CPhWorld* world = nullptr;
    u32 zoneSlot = 0;
};

// Unit cubes made from a descriptor (distance records over the cube's edges; no sets, no state flags, unit mass,
// 4 constraint iterations until a test changes desc).
class CCubeDescriptorTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        MakeUnitCube(&cube);
        AddEdgeDistanceRecords(&cube, &records);
        desc.params.meshDescriptor = &cube.desc;
        desc.params.stateFlags = 0;
        desc.params.featureFlags = 0;
        desc.params.mass = 1.0f;
        desc.params.inverseMass = 1.0f;
        desc.params.constraintIterations = 4;
    }
    // Creates, places (at placement) and activates a body from desc.
    CPhBody* Make(const SPhPlacement& placement = {}, bool startFixed = false)
    {
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        EXPECT_EQ(body->Create(&desc), kOk);
        body->Place(&desc, placement, startFixed);
        body->Activate(false);
        return body;
    }

    STestMesh cube;
    std::vector<u8> records;
    SPhBodyDescriptor desc;
};
} // namespace NZyrEngine
