// Grabbing and throwing: the candidate score, who may be grabbed, the line of sight, the miss event, carries of
// the ball and the perfect-throw window.
#include "game/qorvale/server/rules/grab_visitor.h"
#include "game/qorvale/server/tests/action_test_support.h"

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Set on each entity a test offers for grabbing, players included, so that a refusal comes from
// the rule under test.
constexpr u64 kCarryable = 1ull << 19;

// The player and object shapes are equal, so a difference between grabbing players and objects
// comes from the rules and not from reach. The two compressions differ, so their sum shows which
// ones were used.
constexpr const char* kGrabber = R"({
    "grab": {"player_shape": {"from": {"offset": 0.0, "radius": 2.0, "height": -2.0},
                              "to": {"offset": 6.0, "radius": 2.0, "height": 2.0},
                              "cutoff": 0.0, "lookat_priority": 2.0},
             "object_shape": {"from": {"offset": 0.0, "radius": 2.0, "height": -2.0},
                              "to": {"offset": 6.0, "radius": 2.0, "height": 2.0},
                              "cutoff": 0.0, "lookat_priority": 2.0},
             "cooldown": {"action": 0.5},
             "carry": {"compression": 0.5, "object_compression": 0.25}},
    "throw": {"perfect": [0.4, 0.6]}
})";

// SetUp seats a grabber at the origin in slot 0. Find only searches, while BeginGrab and Throw are
// called directly with a chosen entity, so each stage is tested without the one before it.
class CCarryTest : public CActionTest
{
protected:
    void SetUp() override
    {
        CActionTest::SetUp();
        for (const char* name : {"SQorPlayerCarryEvent", "SQorBallInteract"})
            watcher->Listen(name);
        grabber = Seat(0, 1, kGrabber, {0, 0, 0}, watcherId);
        const CPhBody* body = Body(server->FindEntity(grabber->entityId));
        // No player step runs before the searches, so the sphere is filled in by hand, as a point
        // at the body's centre.
        server->playerSpheres[0].centre = body->centre;
        server->playerSpheres[0].radius = 0.0f;
        grabberCentre = body->centre;
    }
    // A carryable entity of category whose centre sits dz ahead of the grabber's.
    SQorEntity* Ahead(const char* category, f32 dz)
    {
        SQorEntity* entity = Make(category, {0, 0, dz});
        entity->flags |= kCarryable;
        return entity;
    }
    SQorEntity* Find()
    {
        // A new visitor for each search, so no candidate is left over from the last one.
        SQorGrabVisitor query;
        return server->FindGrabTarget(&query, 0, false);
    }
    SQorPlayerRecord* grabber = nullptr;
    CVector3 grabberCentre = {0, 0, 0};
};

// The score is a squared distance in which the part along the axis is scaled by the weight when
// ahead and divided by it when behind. With 0.5, four ahead gives (4 * 0.5)^2 = 4 and four behind
// gives (4 / 0.5)^2 = 64. Sideways distance is unscaled, so (3, 0, 4) gives 9 + 4 = 13. The lower
// score wins.
TEST_F(CCarryTest, TheScoreWeighsTheAxisByItsFactor)
{
    SQorInteractionShape shape = {};
    shape.toCentre = {0, 0, 1};
    shape.lookAtWeight = 0.5f;
    struct SCase
    {
        CVector3 at;
        f32 score;
    };
    const SCase cases[] = {{{0, 0, 4}, 4.0f}, {{0, 0, -4}, 64.0f}, {{3, 0, 0}, 9.0f}, {{3, 0, 4}, 13.0f}};
    for (const SCase& c : cases)
        EXPECT_FLOAT_EQ(QorGrabScore({0, 0, 0}, c.at, shape), c.score) << c.at.x << " " << c.at.z;
}

TEST_F(CCarryTest, AMissStillSetsTheLockoutsAndTellsTheMatch)
{
    EXPECT_EQ(Find(), nullptr);
    // A null target is a valid call and means the grab caught nothing; the cooldown still starts,
    // at cooldown.action.
    server->BeginGrab(0, nullptr, false);
    EXPECT_FLOAT_EQ(grabber->actionCooldown, 0.5f);
    const std::vector<CTestPeer::SMessage> events = Received("SQorPlayerCarryEvent");
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].bytes.size(), 22u);
    EXPECT_EQ(At<u16>(events[0].bytes, 0), 0x801u);
    // All ones is the id for nobody, in the event as in carriedId.
    EXPECT_EQ(At<u64>(events[0].bytes, 14), ~0ull);
    EXPECT_EQ(grabber->carriedId, ~0ull);
}

TEST_F(CCarryTest, PlayersAreGrabbedOnlyWhenEnemiesInPlay)
{
    SQorPlayerRecord* mate = Seat(1, 1, "{}", {0, 0, 3});
    server->FindEntity(mate->entityId)->flags |= kCarryable;
    EXPECT_EQ(Find(), nullptr);
    // Unseat clears the grabber too, so it is seated again and the pointer renewed. It returns to
    // the same spot, so the sphere from SetUp still fits.
    server->RemoveEntity(mate->entityId);
    Unseat();
    grabber = Seat(0, 1, kGrabber, {0, 0, 0}, watcherId);
    // The enemy stands exactly where the team mate stood, so only the team differs.
    SQorPlayerRecord* enemy = Seat(1, 2, "{}", {0, 0, 3});
    SQorEntity* enemyForm = server->FindEntity(enemy->entityId);
    enemyForm->flags |= kCarryable;
    server->matchState = kMatchStatePreShow;
    EXPECT_EQ(Find(), nullptr);
    server->matchState = kMatchStatePlaying;
    EXPECT_EQ(Find(), enemyForm);
    // Still an enemy and still in play, so the flag alone rules it out.
    enemy->flags |= SQorPlayerRecord::kCondemned;
    EXPECT_EQ(Find(), nullptr);
    // Objects are grabbed in any state.
    server->matchState = kMatchStatePreShow;
    SQorEntity* crate = Ahead("actor|npc|crate", 2);
    EXPECT_EQ(Find(), crate);
}

// Finding the far crate once the near one is gone proves it was in reach all along and had lost on
// score. The wall at 2.5 then stands between it and the grabber.
TEST_F(CCarryTest, TheNearerCandidateWinsButNeverOneBehindAWall)
{
    SQorEntity* near = Ahead("actor|npc|crate", 4);
    SQorEntity* far = Ahead("actor|npc|crate", 5.5f);
    EXPECT_EQ(Find(), near);
    server->RemoveEntity(near->id);
    EXPECT_EQ(Find(), far);
    Make("level|wall", {0, 0, 2.5f});
    EXPECT_EQ(Find(), nullptr);
}

TEST_F(CCarryTest, TheBallReportsItsGrabAndItsThrow)
{
    SQorEntity* ball = Ahead("actor|npc|ball", 2);
    // The server knows the ball by this id, so it must be set before the grab for the ball's own
    // events to be sent.
    server->ballId = ball->id;
    server->BeginGrab(0, ball, false);
    EXPECT_EQ(grabber->carriedId, ball->id);
    const std::vector<CTestPeer::SMessage> grab = Received("SQorPlayerCarryEvent");
    ASSERT_EQ(grab.size(), 1u);
    // This is 0x801, the same kind as a miss; only the id at byte 14 tells the two apart.
    EXPECT_EQ(At<u16>(grab[0].bytes, 0), 1u | 8u << 8);
    EXPECT_EQ(At<u64>(grab[0].bytes, 14), ball->id);
    grabber->throwKind = Sym("throw|long");
    EXPECT_EQ(server->Throw(grabber, 0, 0.0f, ball), 1u);
    EXPECT_EQ(ball->ownerSlot, 0);
    const std::vector<CTestPeer::SMessage> touches = Received("SQorBallInteract");
    ASSERT_EQ(touches.size(), 2u);
    // Bits 8 to 11 hold the type of touch: 2 for the grab, then 3 for the throw.
    EXPECT_EQ((At<u32>(touches[0].bytes, 0) >> 8) & 0xF, 2u);
    EXPECT_EQ((At<u32>(touches[1].bytes, 0) >> 8) & 0xF, 3u);
}

// The window is 0.4 to 0.6 with both ends included, and only short and long throws can be perfect:
// a spin at 0.5 is in the middle and still earns nothing. The crate is never grabbed, since Throw
// is given the entity.
TEST_F(CCarryTest, BothEdgesOfThePerfectWindowArePerfect)
{
    SQorEntity* crate = Ahead("actor|npc|crate", 2);
    struct SCase
    {
        const char* kind;
        f32 level;
        i32 perfectEvent;
    };
    const SCase cases[] = {{"throw|short", 0.4f, 0x30}, {"throw|short", 0.6f, 0x30}, {"throw|long", 0.4f, 0x20},
                           {"throw|long", 0.61f, -1},   {"throw|long", 0.39f, -1},  {"throw|spin", 0.5f, -1}};
    i64 total = 0;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.kind);
        // Each case must see only its own messages; the stats are not cleared and run on, hence
        // the total.
        watcher->received.clear();
        grabber->throwKind = Sym(c.kind);
        ASSERT_EQ(server->Throw(grabber, 0, c.level, crate), 1u);
        EXPECT_EQ(Stat(0, "ThrowPlayerTotal"), ++total);
        const std::vector<CTestPeer::SMessage> perfect = Received("SQorPerfectEvent");
        if (c.perfectEvent < 0)
            EXPECT_TRUE(perfect.empty());
        else
        {
            ASSERT_EQ(perfect.size(), 1u);
            EXPECT_EQ(perfect[0].bytes, std::vector<u8>{static_cast<u8>(c.perfectEvent)});
        }
    }
    // Short throws count as lobs and long ones as tosses. Both short throws were perfect, but only
    // one of the three long ones.
    EXPECT_EQ(Stat(0, "ThrowPlayerLobPerfect"), 2);
    EXPECT_EQ(Stat(0, "ThrowPlayerTossPerfect"), 1);
    EXPECT_EQ(Stat(0, "ThrowPlayerToss"), 3);
}
TEST_F(CCarryTest, ACarryIsRecordedWithItsCompressionAndNoCollision)
{
    SQorEntity* crate = Ahead("actor|npc|crate", 2);
    // Any slot but -1 will do, so that the grab is seen to clear the owner.
    crate->ownerSlot = 3;
    server->BeginGrab(0, crate, false);
    ASSERT_EQ(server->carries.Count(), 1u);
    EXPECT_EQ(server->carries[0].carrierId, grabber->entityId);
    EXPECT_EQ(server->carries[0].carriedId, crate->id);
    EXPECT_EQ(crate->ownerSlot, -1);
    CVector3 centre;
    f32 radius = 0.0f;
    Body(crate)->GetBoundingSphere(&centre, &radius);
    // Both cubes have the same radius: 0.5 of the carrier's and 0.25 of the crate's, pushed against gravity.
    const std::vector<CTestPeer::SMessage> events = Received("SQorPlayerCarryEvent");
    ASSERT_EQ(events.size(), 1u);
    // 0.5 + 0.25 = 0.75 of the shared radius; using the carrier's compression for both would give
    // a full radius.
    EXPECT_NEAR(At<f32>(events[0].bytes, 6), 0.75f * radius, 1e-5f);
    // While carried, the crate must not collide with its carrier, so the pair is excepted.
    EXPECT_TRUE(server->GetZone()->exceptionSet.HasPair(Body(server->FindEntity(grabber->entityId))->self,
                                                        Body(crate)->self, 0xFFFF));
}
} // namespace
