// The pending-attack windows and the collision exceptions: a fresh attack opens its window at the clock (also
// across the clock's wrap), stays open for the participants' charge durations and is resolved and removed after;
// a cancelled one goes at once; exceptions end when timed out, when an entity is gone or when their bodies part.
#include "game/qorvale/server/players/interaction_windows.h"
#include "game/qorvale/server/tests/action_test_support.h"

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Adds pending attacks and collision exceptions straight to the server's lists, steps them by hand
// and checks which entries remain. Attack windows are timed by the server's clock in microseconds,
// which the tests move themselves, while exceptions count down by the step time they are given.
// The collision rules must be set up on the server first, which SetUp does.
class CInteractionWindowsTest : public CActionTest
{
protected:
    std::string CommonExtra() const override { return R"("collision": {"default": {"duration": 0.2}},)"; }
    void SetUp() override
    {
        CActionTest::SetUp();
        server->collisionRules.Init(server);
    }
    SQorChargeCollision* Attack(u64 a, u64 b)
    {
        SQorChargeCollision* attack = server->AddChargeCollision();
        attack->idA = a;
        attack->idB = b;
        return attack;
    }
};

// Either duration differs from the common 0.2, so the window found shows which setting was used.
constexpr const char* kDurations = R"({"charge": {"weak": {"collision": {"duration": 0.1}},
                                                 "strong": {"collision": {"duration": 0.5}}}})";

TEST_F(CInteractionWindowsTest, AWindowOpensAtTheClockAndClosesAfterTheLongerDuration)
{
    SQorPlayerRecord* a = Seat(0, 1, kDurations, {0, 0, 0});
    SQorPlayerRecord* b = Seat(1, 2, kDurations, {1, 0, 0});
    a->charge.level = 63;
    a->flags |= 1ull << 16;
    b->flags |= SQorPlayerRecord::kGrabbing | SQorPlayerRecord::kGrabPending;
    // The clock is 32 bits wide. Adding 400000 to a start 100000 below its maximum gives 299999,
    // so a plain comparison with the start would go wrong; the elapsed time must be taken modulo
    // 2^32.
    server->clockMicros = 0xFFFFFFFFu - 100000u; // the window spans the clock's wrap
    Attack(a->entityId, b->entityId);
    StepPendingAttacks(*server);
    ASSERT_EQ(server->chargeCollisions.Count(), 1u);
    EXPECT_EQ(server->chargeCollisions[0].startTime, static_cast<i64>(0xFFFFFFFFu - 100000u));
    EXPECT_EQ(b->flags & (SQorPlayerRecord::kGrabbing | SQorPlayerRecord::kGrabPending), 0u) << "grab dropped";
    EXPECT_NEAR(PendingAttackWindow(*server, a->entityId, b->entityId, 1.0f, 0.0f), 0.5f, 1e-6);
    server->clockMicros += 400000u;
    StepPendingAttacks(*server);
    EXPECT_EQ(server->chargeCollisions.Count(), 1u) << "0.4 s of 0.5 s";
    server->clockMicros += 200000u;
    StepPendingAttacks(*server);
    EXPECT_EQ(server->chargeCollisions.Count(), 0u) << "resolved after 0.6 s";
}

TEST_F(CInteractionWindowsTest, CancelledAttacksGoAtOnceAndOthersUseTheCommonWindow)
{
    SQorEntity* crate = Make("object|crate", {0, 0, 0});
    SQorEntity* rock = Make("object|rock", {1, 0, 0});
    Attack(crate->id, rock->id)->startTime = SQorChargeCollision::kOver;
    // -1 marks an attack whose window has not opened yet, so the step opens it at the current
    // clock. Standing right after the cancelled entry, it would be passed over if the removal
    // moved the list on by one too many.
    Attack(crate->id, rock->id)->startTime = -1;
    StepPendingAttacks(*server);
    ASSERT_EQ(server->chargeCollisions.Count(), 1u) << "the cancelled one dropped, the next one examined";
    EXPECT_NEAR(PendingAttackWindow(*server, crate->id, rock->id, 0.0f, 0.0f), 0.2f, 1e-6);
    // 0.3 s is past the common window of 0.2 s.
    server->clockMicros += 300000u;
    StepPendingAttacks(*server);
    EXPECT_EQ(server->chargeCollisions.Count(), 0u);
}

TEST_F(CInteractionWindowsTest, ExceptionsEndTimedOutGoneOrParted)
{
    SQorEntity* a = Make("object|a", {0, 0, 0});
    SQorEntity* b = Make("object|b", {0.5f, 0, 0});
    SQorEntity* far = Make("object|far", {50, 0, 0});
    // Adds an exception for the pair x, y with the given time left; kInfinity never runs out.
    const auto add = [&](u64 x, u64 y, f32 time)
    {
        SQorCollisionException* e = server->AddException(2);
        e->firstId = x;
        e->secondId = y;
        e->time = time;
    };
    // Five entries, of which the first step keeps the two for a and b, whose bodies still overlap.
    // The second step brings the 0.1 s entry to its end, 0.05 + 0.05, and the endless one remains.
    add(a->id, b->id, 0.1f);
    add(a->id, b->id, SQorEntity::kInfinity);
    add(a->id, far->id, SQorEntity::kInfinity);
    add(far->id, a->id, 5.0f); // parted with time left
    // No entity has the id 999, so this entry counts as gone whatever its time.
    add(a->id, 999, SQorEntity::kInfinity);
    StepCollisionExceptions(*server, 0.05f);
    ASSERT_EQ(server->collisionExceptions.Count(), 2u) << "the parted (timed or not) and the gone ones";
    StepCollisionExceptions(*server, 0.05f);
    ASSERT_EQ(server->collisionExceptions.Count(), 1u) << "timed out";
    EXPECT_EQ(server->collisionExceptions[0].time, SQorEntity::kInfinity);
}
} // namespace
