#pragma once

#include "physics/body_descriptor.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/tests/test_mesh.h"

#include "memory/allocator_set.h"
#include "os/tests/os_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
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

// Expects a and b to agree within 1e-5 on every axis.
inline void ExpectNear(const CVector3& a, const CVector3& b, const char* what)
{
    EXPECT_NEAR(a.x, b.x, 1e-5f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-5f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-5f) << what;
}
} // namespace NZyrEngine
