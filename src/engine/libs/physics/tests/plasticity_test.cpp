/*
 * Checks how a body's rest shape gives way when its particles stray too far from it. Chain builds
 * a four-particle body, the tests displace particles or set velocities, and UpdatePlasticity moves
 * the rest positions, which are compared with the mesh's original fitting shape. The last test
 * also follows a distance constraint set that takes its lengths from the rest shape.
 */
#include "body_test_support.h"

#include "physics/ph_records.h"

#include <cmath>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// Four particles on the x axis; edges (0, 1) and (1, 2), particle 3 on no edge.
class CPlasticityTest : public CBodyTest
{
protected:
    // Appends to the mesh, so a repeated call needs a fresh one first, as the case loop provides.
    CPhBody* Chain()
    {
        for (u32 i = 0; i < 4; ++i)
            mesh.rest.push_back({f32(i), 0.0f, 0.0f});
        mesh.Finish(0);
        const u32 pairs[2][2] = {{0, 1}, {1, 2}};
        records.assign(2 * 48, 0);
        // Only the first 8 bytes of each 48-byte record are filled, with the edge's two particle
        // indices; the rest stays zero.
        for (u32 e = 0; e < 2; ++e)
            std::memcpy(records.data() + e * 48, pairs[e], 8);
        mesh.desc.distanceRecords = {records.data(), 2, 0};
        CPhBody* body = Body(MakeBody(mesh, 0));
        // With a step of one second a deviation and its rate have the same number, so yields
        // compare directly with distances.
        Zone()->dt = 1.0f;
        body->plasticMaxDeviation = 10.0f;
        return body;
    }
    STestMesh mesh;
    std::vector<u8> records;
};

TEST_F(CPlasticityTest, TheRestShapeTakesOverTheDeviationThatPassesTheYield)
{
    struct SCase
    {
        const char* what;
        u32 passes;
        f32 blend, yield, limit, maxDeviation;
        CVector3 change[4];
    };
    // Particle 0 is pushed 0.3 along x, particle 3 0.4 along y (rates 0.3 and 0.4 per second at dt 1).
    const SCase cases[] = {
        {"limit at the yield: all or nothing", 0, 0.0f, 0.35f, 0.1f, 10.0f, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0.4f, 0}}},
        {"graded between yield and limit", 0, 0.0f, 0.1f, 0.5f, 10.0f, {{0.15f, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0.3f, 0}}},
        {"one smoothing pass; no edge keeps its own", 1, 0.5f, 0.05f, 0.0f, 10.0f,
         {{0.15f, 0, 0}, {0.075f, 0, 0}, {0, 0, 0}, {0, 0.4f, 0}}},
        {"clamped to the largest deviation", 0, 0.0f, 0.0f, 0.0f, 0.1f, {{0.1f, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0.1f, 0}}},
    };
    for (const SCase& c : cases)
    {
        mesh = STestMesh();
        CPhBody* body = Chain();
        body->plasticSmoothPasses = c.passes;
        body->plasticBlend = c.blend;
        body->plasticYield = c.yield;
        body->plasticLimit = c.limit;
        body->plasticMaxDeviation = c.maxDeviation;
        body->positions[0].x += 0.3f;
        body->positions[3].y += 0.4f;
        body->UpdatePlasticity(false);
        f32 total = 0.0f;
        for (u32 i = 0; i < 4; ++i)
        {
            ExpectNear(body->restPositions[i] - mesh.fitting[i], c.change[i], c.what);
            total += Length(c.change[i]);
        }
        // The total adds up the lengths of the changes: 0.15 + 0.3 = 0.45 in the graded case.
        EXPECT_NEAR(body->plasticTotal, total, 1e-5f) << c.what;
    }
}

TEST_F(CPlasticityTest, PredictionAdvancesThePositionsByTheVelocities)
{
    CPhBody* body = Chain();
    body->velocities[2] = {0.0f, 0.0f, 0.5f};
    body->UpdatePlasticity(true);
    ExpectNear(body->restPositions[2] - mesh.fitting[2], {0.0f, 0.0f, 0.5f}, "predicted");
    EXPECT_EQ(body->positions[2].z, 0.0f) << "the positions themselves stay";
}

TEST_F(CPlasticityTest, ARestPositionAtTheLargestDeviationStaysOnItsSphere)
{
    CPhBody* body = Chain();
    body->plasticMaxDeviation = 0.1f;
    body->restPositions[0] = mesh.fitting[0] + CVector3{0.1f, 0.0f, 0.0f};
    // The push relative to the displaced rest position is (0, 0.3, 0). Taken over in full it would
    // give (0.1, 0.3, 0), and scaling that to length 0.1 leaves y at about 0.095.
    body->positions[0] = body->positions[0] + CVector3{0.1f, 0.3f, 0.0f};
    body->UpdatePlasticity(false);
    const CVector3 away = body->restPositions[0] - mesh.fitting[0];
    EXPECT_NEAR(Length(away), 0.1f, 1e-6f);
    EXPECT_GT(away.y, 0.09f) << "turned toward the push";
}

TEST_F(CPlasticityTest, TheConstraintSetsFollowOnlyWhenTheRestShapeChanged)
{
    CPhBody* body = Chain();
    body->params.distanceStretchSlack = 0.1f;
    const u32 slot = Zone()->CreateDistanceConstraints();
    CPhDistanceConstraints* set = Zone()->distanceConstraints.At(slot);
    ASSERT_TRUE(set->Build(body->self, 0));
    body->distanceSet1 = slot;
    // A rest shape stretched behind the set's back; a rebuild would adopt it.
    body->restPositions[1].x += 0.5f;
    body->restPositions[2].x += 0.5f;
    // Positions move along with the rest shape, so the deviation is zero and the first update has
    // nothing to take over.
    body->positions[1].x += 0.5f;
    body->positions[2].x += 0.5f;
    body->plasticYield = 0.2f;
    body->UpdatePlasticity(false);
    EXPECT_EQ(body->plasticTotal, 0.0f);
    EXPECT_EQ(Zone()->distanceConstraints.At(slot)->restLengths[0], 1.0f);
    // Particle 3 is on no edge, so its push past the yield cannot alter an edge length itself. It
    // only triggers the rebuild, which then finds edge (0, 1) 1.5 long and divides by 1 plus the
    // slack of 0.1.
    body->positions[3].y += 0.3f;
    body->UpdatePlasticity(false);
    EXPECT_GT(body->plasticTotal, 0.0f);
    EXPECT_NEAR(Zone()->distanceConstraints.At(slot)->restLengths[0], 1.5f / 1.1f, 1e-5f);
}
} // namespace
