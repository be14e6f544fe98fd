// The pieces of a compound's break-up: debris counts and tilts, fragments placed without tilt and blown apart, and
// a break by a grab that leaves the fragments the compound's motion and answers the nearest carryable one.
#include "game/qorvale/server/tests/action_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Breaks registered compounds through Break and BreakAt, then inspects the pieces that appear.
// While a test runs, the server's createEntityLocal hook points at CreatePiece, which gives each
// piece a cube body and notes the orientation asked for in g_rotations under the piece's id. The
// tests then compare those orientations, the body positions and the velocities with the asset data
// from CommonExtra. The hook is a plain function, so it reaches the fixture's cube maker through
// this pointer, which is set only between SetUp and TearDown.
CCubeMaker* g_pieceCubes = nullptr;
std::map<u64, CVector4> g_rotations; // the orientation each entity was made with

// Creation with a cube body that keeps the orientation asked for; fragments are carryable.
u64 CreatePiece(CQorServer* server, const char* name, CSymbol64 asset, const char* kind, const CVector3& position,
                const CVector4& rotation)
{
    SQorEntity* entity = AddBodyEntity(server, g_pieceCubes->Make(server->GetZone(), position, true));
    // Tests tell pieces apart by this symbol, for example t_chip debris or t_plank fragments.
    entity->assetSymbol = asset;
    std::strncpy(entity->category, kind, sizeof(entity->category) - 1);
    entity->SetBodiesOwnerId(entity->id);
    if (std::strcmp(name, "Fragment") == 0)
        entity->flags |= 1ull << 19;
    // The cube maker is given no rotation, so the tilt a test checks is read from this map and not
    // from the body.
    g_rotations[entity->id] = rotation;
    return entity->id;
}

class CCompoundPiecesTest : public CActionTest
{
protected:
    void SetUp() override
    {
        CActionTest::SetUp();
        g_pieceCubes = &m_pieceCubes;
        g_rotations.clear();
        GetServerHooks().createEntityLocal = &CreatePiece;
    }
    void TearDown() override
    {
        // The base teardown runs while the pointer is still set, so the hook keeps a valid cube
        // maker until the end.
        CActionTest::TearDown();
        g_pieceCubes = nullptr;
    }
    CCubeMaker m_pieceCubes;
    std::string CommonExtra() const override
    {
        return R"("assets": {
            "t_pile": {"compound": {"health": 1.0,
                "debris": [{"asset": "t_chip", "count": [1, 3], "radius": [0.0, 0.5]},
                           {"asset": "t_none", "count": [0, 0]}]}},
            "t_crate": {"compound": {"health": 1.0, "burst": {"up": 5.0, "out": [1.0, 2.0]},
                "fragments": [{"name": "t_plank", "offset": [1.0, 0.0, 0.0]},
                              {"name": "t_plank", "offset": [-1.0, 0.0, 0.0], "burst": {"up": 0.0}},
                              {"name": "t_plank", "offset": [0.0, 0.0, 3.0]}]}}},)";
    }
    SQorEntity* Compound(const char* asset, const CVector3& at)
    {
        SQorEntity* entity = Make("actor|npc", at);
        std::strncpy(entity->assetName, asset, sizeof(entity->assetName) - 1);
        entity->createdTime = 0;
        EXPECT_TRUE(server->compounds.Register(entity));
        return entity;
    }
    // Angle (radians) between two orientations.
    static f32 AngleBetweenTurns(const CVector4& a, const CVector4& b)
    {
        // A quaternion and its negative are the same orientation, hence the absolute value. A
        // quarter turn against the identity gives d = 0.7071 and an angle of 2 * 0.7854 = 1.5708.
        const f32 d = std::fabs(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w);
        // Rounding can lift d slightly above 1, where acos returns NaN, so it is capped. The
        // result lies between 0 and pi.
        return 2.0f * std::acos(std::fmin(1.0f, d));
    }
};

TEST_F(CCompoundPiecesTest, DebrisComesInItsCountRangeTiltedUpToAHalfTurn)
{
    std::vector<u64> counts(4, 0);
    f32 largestTilt = 0.0f;
    for (u32 round = 0; round < 40; ++round)
    {
        SQorEntity* pile = Compound("t_pile", {0.0f, 0.0f, 0.0f});
        const u64 before = OfKind("actor|npc").size();
        server->compounds.Break(pile, {0.0f, 0.0f, 0.0f});
        const std::vector<SQorEntity*> now = OfKind("actor|npc");
        const u64 made = now.size() - before;
        ASSERT_GE(made, 1u);
        // These bounds must come before the counter: counts has slots 0 to 3, and a failed ASSERT
        // leaves the test before a larger number could index past them.
        ASSERT_LE(made, 3u);
        ++counts[made];
        for (SQorEntity* piece : now)
        {
            if (piece->assetSymbol == Sym("t_chip"))
                largestTilt = std::fmax(largestTilt, AngleBetweenTurns(g_rotations[piece->id], kQuatIdentity));
            // Clearing the pieces keeps one round's debris out of the next round's count.
            server->DestroyEntity(piece->id);
        }
    }
    EXPECT_GT(counts[1], 0u);
    // Seeing both 1 and 3 shows that the count range includes its two ends.
    EXPECT_GT(counts[3], 0u);
    EXPECT_GT(largestTilt, 0.1f) << "tilted without randori";
    EXPECT_LE(largestTilt, 3.1416f);
}

TEST_F(CCompoundPiecesTest, FragmentsSitInTheCompoundUntiltedAndAreBlownApart)
{
    SQorEntity* crate = Compound("t_crate", {0.0f, 0.0f, 0.0f});
    // Taken before the break, while the crate and its body still exist.
    const CVector3 origin = Body(crate)->GetOrigin();
    server->compounds.Break(crate, {0.0f, 0.0f, 0.0f});
    std::vector<SQorEntity*> planks;
    for (SQorEntity* e : OfKind("actor|npc"))
        if (e->assetSymbol == Sym("t_plank"))
            planks.push_back(e);
    ASSERT_EQ(planks.size(), 3u);
    for (SQorEntity* plank : planks)
    {
        EXPECT_LT(AngleBetweenTurns(g_rotations[plank->id], kQuatIdentity), 1e-3f) << "no randori: no tilt";
        const CVector3 offset = Body(plank)->GetOrigin() - origin;
        const CVector3 v = Body(plank)->linearVelocity;
        // Picks out the plank placed at x = -1, the one whose own burst has an up of 0 in place of
        // the compound's 5.
        if (std::fabs(offset.x + 1.0f) < 1e-3f)
        {
            EXPECT_NEAR(v.y, 0.0f, 1e-3f) << "its own burst: no lift";
        }
        else
        {
            EXPECT_NEAR(v.y, 5.0f, 1e-3f) << "the compound's up";
        }
    }
}

TEST_F(CCompoundPiecesTest, ABreakByAGrabKeepsTheMotionAndAnswersTheNearestCarryableFragment)
{
    SQorEntity* crate = Compound("t_crate", {0.0f, 0.0f, 0.0f});
    // The crate must be moving before the break, so that the planks have a motion to take over.
    Body(crate)->AddLinearVelocity({2.0f, 0.0f, 0.0f}, false);
    const CVector3 origin = Body(crate)->GetOrigin();
    // The point lies 0.2 from the plank at z = 3 and about 3.35 from the two at x = 1 and x = -1,
    // so the answer is unambiguous.
    const u64 nearest = server->compounds.BreakAt(crate, origin + CVector3{0.0f, 0.0f, 3.2f});
    ASSERT_NE(nearest, ~0ull);
    SQorEntity* fragment = server->FindEntity(nearest);
    ASSERT_NE(fragment, nullptr);
    EXPECT_NEAR(Body(fragment)->GetOrigin().z - origin.z, 3.0f, 1e-3f);
    for (SQorEntity* plank : OfKind("actor|npc"))
        if (plank->assetSymbol == Sym("t_plank"))
        {
            EXPECT_NEAR(Body(plank)->linearVelocity.x, 2.0f, 1e-3f) << "the compound's motion only";
            // The asset's burst has an up of 5, so a lift of 0 shows that a break by a grab leaves
            // the burst out.
            EXPECT_NEAR(Body(plank)->linearVelocity.y, 0.0f, 1e-3f);
        }
}
} // namespace
