/*
 * Checks CPhBody::TestPenetration on pairs of bodies made from small meshes in one zone. The
 * fixture builds a unit cube mesh before each test; the tests turn it, or a needle of their own,
 * into colliding bodies and ask one body of a pair about the other. When the second argument is
 * true, disjoint bounds may end the test early. A body marked as teleported has its edges tested
 * at sweepStart instead of at positions.
 */
#include "body_test_support.h"

using namespace NZyrEngine;

namespace
{
constexpr u32 kColliding = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsOrdinary;

// Unit cubes and needles (two particles, one edge, no triangle) that may collide.
class CPenetrationTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        MakeUnitCube(&cube);
    }
    // The mesh must come in empty: rest is replaced but the edge is appended, so a second use
    // would leave two edges.
    SPhItemHandle Needle(STestMesh* mesh, const CVector3& from, const CVector3& to)
    {
        mesh->rest = {from, to};
        mesh->edges.push_back({{0, 1}, {SPhMeshEdge::kNoTriangle, SPhMeshEdge::kNoTriangle}});
        mesh->Finish(0);
        return MakeBody(*mesh, kColliding);
    }
    STestMesh cube;
};

TEST_F(CPenetrationTest, EdgesThroughAndOntoTrianglesPenetrate)
{
    struct SCase
    {
        const char* what;
        CVector3 from, to;
        bool expected;
    };
    // The cube's top face is z = 1. The tolerance lies between 5e-5 and 2e-4 and holds for the far
    // end only, so swapping the ends turns true into false. In the last case x + y = 2.00005 along
    // the needle, which is 0.00005 / sqrt 2 = 3.5e-5 from the edge at x = y = 1.
    const SCase cases[] = {
        {"through the top face", {0.3f, 0.6f, 2.0f}, {0.3f, 0.6f, 0.5f}, true},
        {"ending 5e-5 above the top face", {0.3f, 0.6f, 2.0f}, {0.3f, 0.6f, 1.00005f}, true},
        {"its near end first, 5e-5 above", {0.3f, 0.6f, 1.00005f}, {0.3f, 0.6f, 2.0f}, false},
        {"ending 2e-4 above the top face", {0.3f, 0.6f, 2.0f}, {0.3f, 0.6f, 1.0002f}, false},
        {"beside the cube", {1.5f, 0.5f, 2.0f}, {1.5f, 0.5f, -1.0f}, false},
        {"passing 3.5e-5 from a side edge", {1.50005f, 0.5f, 0.5f}, {0.5f, 1.50005f, 0.5f}, true},
    };
    const SPhItemHandle box = MakeBody(cube, kColliding);
    for (const SCase& c : cases)
    {
        STestMesh mesh;
        const SPhItemHandle needle = Needle(&mesh, c.from, c.to);
        // A pair the filter refuses also answers false, so without this check the negative cases
        // could pass for the wrong reason.
        ASSERT_TRUE(Zone()->CanCollide(Body(needle), Body(box), -1));
        EXPECT_EQ(Body(needle)->TestPenetration(Body(box), false, CPhBody::kWholeBody), c.expected) << c.what;
        // The pair answers alike in either order.
        EXPECT_EQ(Body(box)->TestPenetration(Body(needle), false, CPhBody::kWholeBody), c.expected) << c.what;
        Zone()->RemoveItemNow(EPhItemKind::Body, needle.index);
    }
}

TEST_F(CPenetrationTest, BoundsDisjointOnOneDiagonalAxisEndTheTest)
{
    const SPhItemHandle box = MakeBody(cube, kColliding);
    STestMesh mesh;
    // The bounds see the positions: within the cube's box on x, y and z, but 0.1 beyond it on x + y. The edges
    // are tested where the teleported needle started, straight through the cube.
    const SPhItemHandle needle = Needle(&mesh, {1.6f, 0.5f, 0.5f}, {0.5f, 1.6f, 0.5f});
    CPhBody* n = Body(needle);
    n->params.stateFlags |= CPhBody::kStateTeleported;
    n->sweepStart[0] = {0.5f, 0.5f, -1.0f};
    n->sweepStart[1] = {0.5f, 0.5f, 2.0f};
    EXPECT_TRUE(n->TestPenetration(Body(box), false, CPhBody::kWholeBody));
    // Same pair, same edges: only the bounds check differs. Both ends have x + y = 2.1, above the
    // cube's highest value of 2.
    EXPECT_FALSE(n->TestPenetration(Body(box), true, CPhBody::kWholeBody));
    // Moved onto the diagonal's overlap the bounds let the test through.
    n->positions[0] = {1.4f, 0.5f, 0.5f};
    // Both ends now have x + y = 1.9, inside the cube's range.
    n->positions[1] = {0.5f, 1.4f, 0.5f};
    EXPECT_TRUE(n->TestPenetration(Body(box), true, CPhBody::kWholeBody));
}

TEST_F(CPenetrationTest, OverlappingCubesPenetrateAndSeparateOnesDoNot)
{
    const SPhItemHandle a = MakeBody(cube, kColliding);
    const SPhItemHandle b = MakeBody(cube, kColliding, {0.5f, 0.4f, 0.3f});
    const SPhItemHandle c = MakeBody(cube, kColliding, {1.0f + 2e-4f, 0.0f, 0.0f});
    EXPECT_TRUE(Body(a)->TestPenetration(Body(b), true, CPhBody::kWholeBody));
    EXPECT_FALSE(Body(a)->TestPenetration(Body(c), true, CPhBody::kWholeBody)) << "resting 2e-4 apart";
    // A pair the filter refuses is never tested.
    Body(b)->params.stateFlags &= ~CPhZone::kFilterCollides;
    // These two overlapped above, so only the cleared bit can turn the answer to false.
    EXPECT_FALSE(Body(a)->TestPenetration(Body(b), true, CPhBody::kWholeBody));
}

TEST_F(CPenetrationTest, ATeleportedBodyIsTestedAtItsSweepStart)
{
    const SPhItemHandle a = MakeBody(cube, kColliding);
    const SPhItemHandle b = MakeBody(cube, kColliding, {3.0f, 0.0f, 0.0f});
    CPhBody* moved = Body(b);
    // The cube stands at x from 3 to 4; its sweep start covers 0.5 to 1.5 and so overlaps the
    // first cube, which spans 0 to 1.
    for (u32 i = 0; i < 8; ++i)
        moved->sweepStart[i] = moved->positions[i] - CVector3{2.5f, 0.0f, 0.0f};
    EXPECT_FALSE(Body(a)->TestPenetration(moved, false, CPhBody::kWholeBody));
    moved->params.stateFlags |= CPhBody::kStateTeleported;
    EXPECT_TRUE(Body(a)->TestPenetration(moved, false, CPhBody::kWholeBody));
}
} // namespace
