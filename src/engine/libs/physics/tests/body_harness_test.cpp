/*
 * Steps small groups of soft unit cubes through CPhBodyStepHarness and checks the result against
 * free-fall arithmetic and against repeated runs. The fixture fills one shared descriptor, Blobs
 * creates and places bodies from it, the tests step them by index, and Positions copies their
 * particles out for comparison. SetUp has to finish before Blobs, which reads that descriptor.
 */
#include "physics/tests/body_test_support.h"
#include "physics/tests/thread_ring.h"

#include "physics/body_step_harness.h"
#include "physics/ph_records.h"

#include <cmath>
#include <cstring>

using namespace NZyrEngine;

namespace
{
class CHarnessTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body.
        ASSERT_TRUE(stack.ok);
        MakeUnitCube(&cube);
        AddEdgeDistanceRecords(&cube, &records);
        // The descriptor keeps a pointer into cube, so cube is a fixture member that lasts as long
        // as the test.
        desc.params.meshDescriptor = &cube.desc;
        desc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy;
        desc.params.featureFlags = 0x1 | 0x8 | 0x10;
        desc.params.mass = desc.params.inverseMass = 1.0f;
        desc.params.timeScale = 1.0f;
        desc.params.constraintIterations = 4;
        desc.params.distanceStiffness1 = desc.params.shapeStiffness1 = desc.params.pressureStiffness = 1.0f;
        // With both densities zero the medium adds no lift to the fall, although the buoyancy flag
        // is set.
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
        CPhBodyStepHarness::SetTimes(Zone(), 0.02f, 0.02f);
    }
    // n soft cubes 3 units apart.
    std::vector<u32> Blobs(u32 n)
    {
        std::vector<u32> indices;
        for (u32 i = 0; i < n; ++i)
        {
            const u32 index = Zone()->CreateBody();
            CPhBody* body = Zone()->bodies.At(index);
            // EXPECT, since ASSERT returns without a value and cannot be used in a function that
            // returns a vector.
            EXPECT_EQ(body->Create(&desc), kOk);
            SPhPlacement at;
            at.transform.translation = {3.0f * f32(i), 0, 0};
            body->Place(&desc, at, false);
            body->Activate(false);
            indices.push_back(index);
        }
        return indices;
    }
    std::vector<CVector3> Positions(const std::vector<u32>& bodies)
    {
        std::vector<CVector3> out;
        for (u32 index : bodies)
        {
            const CPhBody* body = Zone()->bodies.At(index);
            out.insert(out.end(), body->positions.begin(), body->positions.end());
        }
        return out;
    }

    CThreadStack stack;
    STestMesh cube;
    std::vector<u8> records;
    SPhBodyDescriptor desc;
};

TEST_F(CHarnessTest, SoftCubesFallKeepingTheirShape)
{
    const std::vector<u32> bodies = Blobs(3);
    for (int k = 0; k < 10; ++k)
        CPhBodyStepHarness::Step(Zone(), bodies.data(), 3, {0, -10, 0});
    for (u32 index : bodies)
    {
        const CPhBody* body = Zone()->bodies.At(index);
        // Velocity changes before position: each step adds -10 * 0.02 = -0.2, so ten steps drop
        // the centre by 0.02 * 0.2 * (1 + ... + 10) = 0.22 from 0.5.
        EXPECT_NEAR(body->centre.y, 0.5f - 0.22f, 1e-4f);
        EXPECT_NEAR(Length(body->positions[7] - body->positions[0]), std::sqrt(3.0f), 1e-4f);
        EXPECT_NEAR(body->linearVelocity.y, -2.0f, 1e-3f);
    }
}

TEST_F(CHarnessTest, OneThreadRepeatsAndWorkersAgree)
{
    auto run = [&](u32 workers)
    {
        std::unique_ptr<CLayeredKernel> kernel;
        std::unique_ptr<CThreadRing> ring;
        if (workers != 0)
        {
            kernel = std::make_unique<CLayeredKernel>(workers, 1);
            ring = std::make_unique<CThreadRing>();
        }
        const std::vector<u32> bodies = Blobs(6);
        // Each body spins differently, from (0, 1, 0) for the first to (2.5, 1, 0) for the last.
        for (u32 i = 0; i < 6; ++i)
            Zone()->bodies.At(bodies[i])->AddAngularVelocity({0.5f * f32(i), 1.0f, 0.0f});
        for (int k = 0; k < 8; ++k)
            CPhBodyStepHarness::Step(Zone(), bodies.data(), 6, {0, -10, 0});
        // Copied out before Destroy, as the particles belong to the bodies.
        const std::vector<CVector3> out = Positions(bodies);
        for (u32 index : bodies)
            Zone()->bodies.At(index)->Destroy();
        return out;
    };
    const std::vector<CVector3> a = run(0);
    const std::vector<CVector3> b = run(0);
    const std::vector<CVector3> c = run(3);
    // The loop indexes all three vectors by a's size, so a mismatch has to stop the test.
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.size(), c.size());
    for (size_t i = 0; i < a.size(); ++i)
    {
        // Two runs without workers must match bit for bit; with three workers a distance of 1e-4
        // is allowed.
        EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(CVector3)), 0) << i;
        EXPECT_NEAR(Length(a[i] - c[i]), 0.0f, 1e-4f) << i;
    }
}
} // namespace
