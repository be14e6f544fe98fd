#pragma once

#include "physics/tests/body_test_support.h"
#include "physics/tests/thread_ring.h"

#include "physics/ph_records.h"

namespace NZyrEngine
{
// The most collision iterations one solve of the zone can run, from its pass and step counts and the bound on its
// uncounted re-runs.
inline u64 MostCollisionIterationsPerSolve(const CPhZone& zone)
{
    const u64* counts = zone.passCounts;
    return counts[0] * counts[6] + counts[6] + (counts[4] + counts[5] + CPhZone::kMaxUncountedReruns) * counts[7];
}

// A zone stepped by the world: rigid cubes dropped from rest, no damping, no medium.
class CZoneFrameTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        ASSERT_TRUE(stack.ok);
        MakeUnitCube(&cube);
        desc.params.meshDescriptor = &cube.desc;
        desc.params.featureFlags = 0x20;
        desc.params.mass = desc.params.inverseMass = 1.0f;
        desc.params.timeScale = 1.0f;
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
        world->SetGravity({0.0f, -10.0f, 0.0f});
    }
    u32 Drop(const CVector3& at, u32 stateFlags = 0)
    {
        // Gravity acts through the body's force phase.
        desc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy | stateFlags;
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        EXPECT_EQ(body->Create(&desc), kOk);
        SPhPlacement place;
        place.transform.translation = at;
        body->Place(&desc, place, false);
        body->Activate(false);
        return index;
    }
    f32 Y(u32 index) { return Zone()->bodies.At(index)->centre.y; }
    void Frames(u32 n, u64 us = 40000)
    {
        for (u32 k = 0; k < n; ++k)
            world->Step(us);
    }

    CThreadStack stack;
    STestMesh cube;
    SPhBodyDescriptor desc;
};

} // namespace NZyrEngine
