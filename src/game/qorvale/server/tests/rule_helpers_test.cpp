// The small helpers of the rules: the activity tracker, the in-place reset of a player record and the rigid motion
// of a body.
#include "game/qorvale/server/rules/body_motion.h"
#include "game/qorvale/server/tests/rules_test_support.h"

#include <cmath>

using namespace NZyrEngine;
using namespace NZyrQorTest;

TEST(CActivityTrackerTest, AConstantInputIsIdleAndAMovingOneIsNot)
{
    SQorActivityTracker tracker;
    tracker.Configure(0.1f, 0.5f, 1, 3);
    ASSERT_EQ(tracker.ring.Count(), 4u);
    ASSERT_EQ(tracker.levels.Count(), 3u);
    // 40 updates of 0.25 make 10 in all, long enough for the activity of the first samples to fade
    // before the level is checked.
    for (int i = 0; i < 40; ++i)
        tracker.Update(0.3f, 0.3f, 0.25f);
    EXPECT_LT(tracker.activityLevel, 1e-3f);
    EXPECT_GT(tracker.idleTime, 2.0f) << "idle time grows by a period per quiet sample";

    // The input changes sign on each update, so no two neighbouring samples agree. Activity must
    // set the idle time back to exactly zero, not merely stop its growth.
    for (int i = 0; i < 8; ++i)
        tracker.Update(i % 2 == 0 ? 1.0f : -1.0f, 0.0f, 0.25f);
    EXPECT_GT(tracker.activityLevel, 0.1f);
    EXPECT_EQ(tracker.idleTime, 0.0f);
}

TEST(CActivityTrackerTest, NoPeriodOrNoRingNeitherHangsNorFails)
{
    // With all sizes zero there is no ring to write to, yet the last input is still kept and the
    // idle time stays at 0.
    SQorActivityTracker unsized;
    unsized.Configure(0.0f, 0.0f, 0, 0);
    for (int i = 0; i < 5; ++i)
        unsized.Update(1.0f, 2.0f, 0.1f);
    EXPECT_EQ(unsized.lastInput.x, 1.0f);
    EXPECT_EQ(unsized.idleTime, 0.0f);

    SQorActivityTracker unpaced;
    unpaced.Configure(1.0f, 0.0f, 0, 2);
    // An update of zero length comes first, so a division by elapsed time would show up as NaN in
    // the level.
    unpaced.Update(0.5f, 0.5f, 0.0f);
    unpaced.Update(0.5f, 0.5f, 0.1f);
    EXPECT_FALSE(std::isnan(unpaced.activityLevel));
}

namespace
{
class CRuleHelpersTest : public CRulesTest
{
};
} // namespace

TEST_F(CRuleHelpersTest, AResetRecordKeepsItsSlotAllianceAndFormOnly)
{
    SQorPlayerRecord* record = Seat(5, 3, "{}");
    const u64 form = record->entityId;
    record->damageTotal = 40.0f;
    record->tribs = 9;
    record->flags |= SQorPlayerRecord::kCondemned | SQorPlayerRecord::kShieldRaised;
    record->connection.dropped = true;
    server->ResetPlayerRecord(record);
    EXPECT_EQ(record->Slot(), 5u);
    EXPECT_EQ(record->Alliance(), 3u);
    EXPECT_EQ(record->entityId, form);
    EXPECT_EQ(record->damageTotal, 0.0f);
    EXPECT_EQ(record->tribs, 0u);
    // The low six bits are masked out. All others must equal kOutOfPlay exactly, so the two flags
    // set above are gone and a reset player is not yet in play.
    EXPECT_EQ(record->flags & ~0x3Full, SQorPlayerRecord::kOutOfPlay);
    // A null record is accepted and does nothing.
    server->ResetPlayerRecord(nullptr);
}

TEST_F(CRuleHelpersTest, ARigidMotionSpinsTheParticlesAboutTheCentreWithoutTheAxisPart)
{
    SQorEntity* crate = Make("actor|npc", {0, 0, 0});
    CPhBody* body = Body(crate);
    // The offsets below are measured from the centre, so it has to match the particles before the
    // motion is set.
    body->UpdateCentre();
    QorSetRigidMotion(body, {1, 0, 0}, {0, 2, 1}, {0, 0, 1}, 0.0f);
    EXPECT_EQ(body->linearVelocity.x, 1.0f);
    for (u64 i = 0; i < body->positions.Count(); ++i)
    {
        const CVector3 r = body->positions[i] - body->centre;
        // For r = (0.5, 0.5, 0.5) the cross product is (0.5, 0.5, -1). With the linear part the
        // particle moves at (1.5, 0.5, 0), since the -1 along the z axis is dropped.
        const CVector3 w = Cross(CVector3{0, 2, 1}, r);
        EXPECT_NEAR(body->velocities[i].x, 1.0f + w.x, 1e-5f) << i;
        EXPECT_NEAR(body->velocities[i].y, w.y, 1e-5f) << i;
        EXPECT_NEAR(body->velocities[i].z, 0.0f, 1e-5f) << "no part along the axis";
    }
}
