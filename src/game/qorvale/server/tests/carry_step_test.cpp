// The grab step, the slam, the struggle of a carried player and the release driven through the per-player step:
// a slam rises through its intro, falls and grabs on landing; wiggles and presses keep a struggle active, idling
// earns only the idle rate, enough points escape; a pending attack or a vanished partner ends the carry.
#include "game/qorvale/server/players/player_carry.h"
#include "game/qorvale/server/players/player_step.h"
#include "game/qorvale/server/tests/action_test_support.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// One 60 Hz step. Expected points are written as a rate times this value, so an active step earns
// 10 / 60, about 0.167.
constexpr f32 kCarryDt = 1.0f / 60.0f;

// Carrier and carried share this form, so it doesn't matter whose settings the code reads. The two
// separate speeds differ, so a test can tell which one was applied. At 10 points a second an
// escape takes ten seconds, which is why the escape test sets the points by hand.
constexpr const char* kCarriedForm = R"({"grab": {"carried": {"escapepoints": 100.0, "strugglepoints": 10.0,
    "idlepoints": 1.0, "graceperiod": 1.0, "timetoidle": 1.0, "wiggledist": 0.5},
    "carry": {"player_separate_speed": 6.0, "object_separate_speed": 2.0}}})";

// Each test calls StepServerPlayer by hand and moves the clock, flags or input itself, so one call
// is one step with known input. Results are read from the records, the bodies and the carry events
// the watcher received.
class CCarryStepTest : public CActionTest
{
protected:
    void SetUp() override
    {
        CActionTest::SetUp();
        watcher->Listen("SQorPlayerCarryEvent");
    }
    // Slot 0 carries slot 1 (enemies, two units apart; the carried one a human, whose input stays as sent).
    void CarryPlayer()
    {
        carrier = Seat(0, 1, kCarriedForm, {0, 0, 0});
        carried = Seat(1, 2, kCarriedForm, {0, 2, 0}, 77);
        server->BeginGrab(0, server->FindEntity(carried->entityId), false);
        // Fatal assertions need a helper that returns void, so the records are handed over through
        // the members.
        ASSERT_EQ(carrier->carriedId, carried->entityId);
        ASSERT_NE(carried->flags & SQorPlayerRecord::kCarried, 0u);
    }
    // The stick of the carried player this step (the last one becomes the previous).
    void Stick(SQorPlayerRecord* record, f32 forward, f32 right, u64 buttons = 0)
    {
        // The copy has to come before the writes, or both inputs would be equal and the stick
        // would show no travel. Two calls without a step between them set both ends of the travel.
        record->previousInput = record->latestInput;
        record->latestInput.Write<f32>(0, forward);
        record->latestInput.Write<f32>(4, right);
        record->latestInput.SetFlags(buttons);
    }
    u16 LastKind()
    {
        // 0xFFFF means no event arrived; it matches none of the kinds the tests expect.
        const std::vector<CTestPeer::SMessage> events = Received("SQorPlayerCarryEvent");
        return events.empty() ? 0xFFFF : At<u16>(events.back().bytes, 0);
    }
    SQorPlayerRecord* carrier = nullptr;
    SQorPlayerRecord* carried = nullptr;
};

// The clock and the contact flag drive the phases: the intro ends by time, the fall by contact.
// The grab stays pending throughout and is resolved only at the end.
TEST_F(CCarryStepTest, ASlamRisesThroughItsIntroFallsAndGrabsOnLanding)
{
    SQorPlayerRecord* record = Seat(0, 1, R"({"grab": {"ground_angle": 180.0,
        "slam": {"enabled": true, "intro": 0.1, "rise": 3.0, "fall": 7.0}}})");
    SQorEntity* entity = server->FindEntity(record->entityId);
    CPhBody* body = Body(entity);
    // Off the ground, the press starts a slam; setting the same flag again further down acts as
    // the landing.
    entity->flags &= ~SQorEntity::kFlagInContact;
    server->clockMicros = 1000;
    record->latestInput.SetFlags(1ull << 2);
    StepServerPlayer(server, record, kCarryDt);
    EXPECT_NE(record->flags & SQorPlayerRecord::kSlamming, 0u);
    EXPECT_NE(record->flags & SQorPlayerRecord::kGrabPending, 0u);
    EXPECT_EQ(record->carry.grabResolveTime, 1000u);
    // The step's velocity change is read only after this call, here and in the other tests that
    // check a speed.
    body->UpdateLinearVelocity();
    EXPECT_NEAR(body->linearVelocity.y, 3.0f, 1e-4) << "rising";
    EXPECT_TRUE(Received("SQorPlayerCarryEvent").empty());

    // 150000 microseconds is 0.15 s, past the 0.1 s intro, so the rise gives way to the fall.
    server->clockMicros = 1000 + 150000;
    StepServerPlayer(server, record, kCarryDt);
    EXPECT_NE(record->flags & SQorPlayerRecord::kSlamFalling, 0u);
    body->UpdateLinearVelocity();
    EXPECT_NEAR(body->linearVelocity.y, -7.0f, 1e-4) << "falling";

    entity->flags |= SQorEntity::kFlagInContact;
    server->clockMicros += 16000;
    StepServerPlayer(server, record, kCarryDt);
    EXPECT_EQ(record->flags & (SQorPlayerRecord::kGrabPending | SQorPlayerRecord::kSlamFalling), 0u);
    EXPECT_EQ(LastKind(), 0x0801u) << "resolved on landing, nothing caught";
}

TEST_F(CCarryStepTest, AWiggleOfExactlyTheWiggleDistanceIsOnePress)
{
    CarryPlayer();
    // Five idle seconds is well past grace plus idle time, so earning the active rate below proves
    // the press was counted before the rate was chosen.
    carried->carry.struggleIdleTime = 5.0f;
    Stick(carried, 0.0f, 0.0f);
    // 0.5 is exact in binary, so this tests the boundary itself: travel equal to wiggledist
    // counts, and nothing is left over.
    Stick(carried, 0.5f, 0.0f); // a stick travel of exactly 0.5
    StepServerPlayer(server, carried, kCarryDt);
    EXPECT_EQ(carried->carry.struggleIdleTime, 0.0f) << "counted as a press";
    EXPECT_NEAR(carried->carry.wiggleDistance, 0.0f, 1e-6);
    EXPECT_NEAR(carried->carry.strugglePoints, 10.0f * kCarryDt, 1e-5) << "active rate";
    EXPECT_EQ(carried->damageCooldown, 2.0f * kCarryDt);

    // Only the right axis moves, by 0.25, which is short of 0.5. No press is counted, so the idle
    // time grows from zero by one step.
    Stick(carried, 0.5f, 0.25f); // 0.25 of travel: kept toward the next press
    StepServerPlayer(server, carried, kCarryDt);
    EXPECT_NEAR(carried->carry.wiggleDistance, 0.25f, 1e-6);
    EXPECT_NEAR(carried->carry.struggleIdleTime, kCarryDt, 1e-6);

    // The stick doesn't move, so only the button can have reset the idle time.
    Stick(carried, 0.5f, 0.25f, 1ull << 33); // a shoulder button pressed
    StepServerPlayer(server, carried, kCarryDt);
    EXPECT_EQ(carried->carry.struggleIdleTime, 0.0f);
}

// Each case seats a new pair and runs a single step, so the points show the rate chosen for that
// idle time. For example, 0.9 s plus one step is still within the 1 s grace and earns 10, while
// 1.2 s with no idle time earns 1.
TEST_F(CCarryStepTest, IdleStruggleEarnsTheIdleRateOnlyAfterGraceAndIdleTime)
{
    struct SCase
    {
        const char* timeToIdle;
        f32 idleBefore;
        f32 points;
    };
    // Grace 1 s: with an idle time of 1 s the rate falls from active to idle between 1 and 2 s of idling; with
    // none it drops at once after the grace.
    for (const SCase& c : {SCase{"1.0", 0.2f, 10.0f}, SCase{"1.0", 5.0f, 1.0f}, SCase{"0.0", 0.9f, 10.0f},
                           SCase{"0.0", 1.2f, 1.0f}})
    {
        std::string form = kCarriedForm;
        // 17 is the length of the replaced text, key and value together. If its spelling in
        // kCarriedForm changes, find fails and replace throws.
        form.replace(form.find("\"timetoidle\": 1.0"), 17, std::string("\"timetoidle\": ") + c.timeToIdle);
        carrier = Seat(0, 1, form.c_str(), {0, 0, 0});
        carried = Seat(1, 2, form.c_str(), {0, 2, 0});
        server->BeginGrab(0, server->FindEntity(carried->entityId), false);
        // Set after the grab, so that starting the carry can't overwrite it.
        carried->carry.struggleIdleTime = c.idleBefore;
        StepServerPlayer(server, carried, kCarryDt);
        EXPECT_NEAR(carried->carry.strugglePoints, c.points * kCarryDt, 1e-5) << c.timeToIdle << " " << c.idleBefore;
        // With an idle time of zero the fall from active to idle has no length, and the activity
        // must not become infinite or NaN.
        EXPECT_TRUE(std::isfinite(carried->carry.struggleActivity));
        Unseat();
    }
}

TEST_F(CCarryStepTest, EnoughPointsEscapeWithSeparationAndTheFullId)
{
    CarryPlayer();
    CPhBody* body = Body(server->FindEntity(carried->entityId));
    body->UpdateLinearVelocity();
    const CVector3 before = body->linearVelocity;
    // Already at escapepoints, so one step is enough; earning them would take 600 active steps.
    carried->carry.strugglePoints = 100.0f;
    StepServerPlayer(server, carried, kCarryDt);
    const std::vector<CTestPeer::SMessage> events = Received("SQorPlayerCarryEvent");
    ASSERT_FALSE(events.empty());
    // 0x102: 2 is the escape and the 1 from bit 8 is the carried player's slot.
    EXPECT_EQ(At<u16>(events.back().bytes, 0), 2u | 0u << 4 | 1u << 8);
    EXPECT_EQ(At<u64>(events.back().bytes, 14), carried->entityId) << "the whole id";
    EXPECT_EQ(carrier->carriedId, ~0ull);
    EXPECT_EQ(carried->carrierId, ~0ull);
    EXPECT_EQ(carried->flags & SQorPlayerRecord::kCarried, 0u);
    EXPECT_EQ(server->carries.Count(), 0u);
    EXPECT_EQ(Stat(1, "CarryEscape"), 1);
    body->UpdateLinearVelocity();
    // The carried player sits two units up the y axis, so the push shows in y. It is
    // player_separate_speed, 6, not the object speed of 2.
    EXPECT_NEAR(body->linearVelocity.y - before.y, 6.0f, 1e-3) << "pushed away from the carrier";
    CPhBody* carrierBody = Body(server->FindEntity(carrier->entityId));
    // The pair leaves the set that kept the two from colliding and goes into the separation set
    // instead.
    EXPECT_FALSE(server->GetZone()->exceptionSet.HasPair(carrierBody->self, body->self, 0xFFFF));
    EXPECT_TRUE(server->GetZone()->separationSet.HasPair(carrierBody->self, body->self, 0xFFFF));
}

// A crate has no player step of its own, so the carrier's step must notice the attack.
TEST_F(CCarryStepTest, APendingAttackOnTheCarriedEntityReleasesWithEscape)
{
    carrier = Seat(0, 1, kCarriedForm, {0, 0, 0});
    SQorEntity* crate = Make("object|crate", {0, 2, 0});
    crate->flags |= 1ull << 19;
    server->BeginGrab(0, crate, false);
    ASSERT_EQ(carrier->carriedId, crate->id);
    SQorChargeCollision* attack = server->AddChargeCollision();
    ASSERT_NE(attack, nullptr);
    attack->idA = 99;
    attack->idB = crate->id;
    attack->startTime = 5;
    CPhBody* body = Body(crate);
    body->UpdateLinearVelocity();
    const f32 before = body->linearVelocity.y;
    StepServerPlayer(server, carrier, kCarryDt);
    EXPECT_EQ(LastKind(), 2u | 0u << 4 | 15u << 8) << "escape, no player caught";
    EXPECT_EQ(carrier->carriedId, ~0ull);
    body->UpdateLinearVelocity();
    // An object leaves at object_separate_speed, 2.
    EXPECT_NEAR(body->linearVelocity.y - before, 2.0f, 1e-3);
}

TEST_F(CCarryStepTest, APendingAttackOnTheCarrierFreesTheCarriedPlayer)
{
    CarryPlayer();
    SQorChargeCollision* attack = server->AddChargeCollision();
    // Here the carrier is idA, whereas the crate above was idB, and it is the carried player who
    // is stepped: either id counts, and either side's step can end the carry.
    attack->idA = carrier->entityId;
    attack->idB = 4242;
    attack->startTime = 5;
    StepServerPlayer(server, carried, kCarryDt);
    EXPECT_EQ(LastKind(), 2u | 0u << 4 | 1u << 8);
    EXPECT_EQ(carried->flags & SQorPlayerRecord::kCarried, 0u);
    EXPECT_EQ(carrier->carriedId, ~0ull);
}

TEST_F(CCarryStepTest, AVanishedPartnerIsLetGoSilently)
{
    carrier = Seat(0, 1, "{}");
    // An id with no entity behind it, set without a grab, stands for a partner that was removed.
    carrier->carriedId = 12345;
    StepServerPlayer(server, carrier, kCarryDt);
    EXPECT_EQ(carrier->carriedId, ~0ull);
    EXPECT_TRUE(Received("SQorPlayerCarryEvent").empty());
}

TEST_F(CCarryStepTest, NeitherSideOfACarryMayVacuum)
{
    CarryPlayer();
    // The carry has to outlast both steps, so the flag is cleared on each side because of the
    // carry and not because it ended.
    for (SQorPlayerRecord* record : {carrier, carried})
    {
        record->flags |= SQorPlayerRecord::kVacuuming;
        StepServerPlayer(server, record, kCarryDt);
        EXPECT_EQ(record->flags & SQorPlayerRecord::kVacuuming, 0u) << record->Slot();
    }
    ReleaseCarry(*server, *carrier, false);
    // Kind 3 sets a plain release apart from an escape, which is 2.
    EXPECT_EQ(LastKind(), 3u | 0u << 4 | 1u << 8);
    StepServerPlayer(server, carried, kCarryDt);
    // Nothing in the test sets the flag again after the loop cleared it, so the release or the
    // step after it has to bring it back.
    EXPECT_NE(carried->flags & SQorPlayerRecord::kVacuuming, 0u);
}
} // namespace
