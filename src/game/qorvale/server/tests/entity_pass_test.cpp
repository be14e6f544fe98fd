// The per-entity pass and the collectables cleanup: over the limit exactly the collectable every player is weighted
// farthest from goes, one a pass; projectiles fly on through the pass; a bomb past its timeout never reacts; a
// thrown object at rest forgets its thrower.
#include "game/qorvale/server/players/entity_pass.h"
#include "game/qorvale/server/tests/action_test_support.h"
#include "physics/ph_body.h"

#include <cmath>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Fixture for the pass over all entities. The two overrides supply the cleanup weights and the
// bomb's power as configuration; each test then places entities by hand, calls RunEntityPass with
// a chosen time step and looks at what is left.
class CEntityPassTest : public CActionTest
{
protected:
    std::string CommonExtra() const override
    {
        // Up to 2 collectables may stay. The text ends in a comma because more members follow it
        // in the common configuration.
        return R"("cleanup": {"limit": 2, "gib": 1.0, "trib": 1.0, "debris": 3.0, "front": 1.0, "side": 2.0,
                              "back": 4.0},
                  "tribspool": {"tribs": [[0, "trib1"]], "scatter": [0.5, 1.0]},)";
    }
    const char* Powers() const override
    {
        return R"({"mine": {"timeout": 1.0, "proximity": {"radius": 5.0, "height": [-2.0, 2.0],
                                                         "player_enemy": "heal", "heal": 60.0}}})";
    }
    // A collectable of kind at at (its body in the default collectable collision type, bit 31).
    SQorEntity* Collectable(const char* kind, const CVector3& at)
    {
        SQorEntity* entity = Make(kind, at);
        Body(entity)->collisionCategory |= 1u << 31;
        return entity;
    }
    // A removed entity may be out of the table already or still be found there with its release
    // under way; both count as gone. It is asked for by id because a pointer might not outlast the
    // pass.
    bool Gone(u64 id)
    {
        const SQorEntity* entity = server->FindEntity(id);
        return entity == nullptr || (entity->flags & SQorEntity::kFlagBeingReleased) != 0;
    }
    // A viewer in slot 0 at the origin looking along +z.
    SQorPlayerRecord* Viewer()
    {
        SQorPlayerRecord* record = Seat(0, 1, "{}", {0, 0, 0});
        // The view direction is read from the player's latest input, as three floats at bytes 28,
        // 32 and 36.
        const f32 forward[3] = {0.0f, 0.0f, 1.0f};
        for (u32 i = 0; i < 3; ++i)
            record->latestInput.Write<f32>(28 + i * 4, forward[i]);
        return record;
    }
};

TEST_F(CEntityPassTest, TheScoreWeighsDistanceByDirectionAndKind)
{
    // The same numbers as in CommonExtra(), so the scores here also explain which entity goes
    // first in the next test.
    const SQorCleanupWeights w = {1.0f, 1.0f, 3.0f, 1.0f, 2.0f, 4.0f};
    const CVector3 o = {0, 0, 0};
    const CVector3 z = {0, 0, 1};
    struct SCase
    {
        CVector3 at;
        f32 kind;
        f32 score;
    };
    // The score is distance x kind x direction. Straight to the side 3 x 2 = 6, behind 2 x 4 = 8,
    // and as debris 8 x 3 = 24. At 45 degrees the weights of side and front are blended by the
    // cosine: 0.293 x 2 + 0.707 x 1 = 1.293, times the distance 2.828 gives about 3.66. At the
    // viewer's own place the score is 0.
    for (const SCase& c : {SCase{{0, 0, 5}, 1.0f, 5.0f}, SCase{{3, 0, 0}, 1.0f, 6.0f}, SCase{{0, 0, -2}, 1.0f, 8.0f},
                           SCase{{0, 0, -2}, 3.0f, 24.0f}, SCase{{2, 0, 2}, 1.0f, std::sqrt(8.0f) * ((1.0f - std::sqrt(0.5f)) * 2.0f + std::sqrt(0.5f))},
                           SCase{{0, 0, 0}, 1.0f, 0.0f}})
        EXPECT_NEAR(CleanupScore(c.at, c.kind, o, z, w), c.score, 1e-4) << c.at.x << " " << c.at.z;
}

TEST_F(CEntityPassTest, OverTheLimitExactlyTheFarthestWeightedCollectableGoesEachPass)
{
    Viewer();
    // The scores are front 5, side 3 x 2 = 6, back 2 x 4 = 8 and debris 3 x 3 = 9. With four
    // collectables and a limit of 2, two passes remove one each, the highest score first.
    SQorEntity* front = Collectable("actor|npc|trib", {0, 0, 5});
    SQorEntity* side = Collectable("actor|npc|trib", {3, 0, 0});
    SQorEntity* back = Collectable("actor|npc|trib", {0, 0, -2});
    SQorEntity* debris = Collectable("actor|npc|debris", {0, 0, 3});
    // Ids are kept because the passes release some of these entities.
    const u64 ids[4] = {front->id, side->id, back->id, debris->id};
    RunEntityPass(*server, 1.0f / 60.0f);
    EXPECT_TRUE(Gone(ids[3])) << "debris weighs 3: 9";
    EXPECT_FALSE(Gone(ids[0]) || Gone(ids[1]) || Gone(ids[2]));
    RunEntityPass(*server, 1.0f / 60.0f);
    EXPECT_TRUE(Gone(ids[2])) << "the back one: 8";
    EXPECT_FALSE(Gone(ids[0]) || Gone(ids[1]));
    RunEntityPass(*server, 1.0f / 60.0f);
    EXPECT_FALSE(Gone(ids[0]) || Gone(ids[1])) << "at the limit nothing goes";
}

TEST_F(CEntityPassTest, ProjectilesFlyOnThroughThePass)
{
    Seat(0, 1, "{}");
    STribProjectile* record = server->match.tribsPool.CreateProjectile({0, 0, 5}, {0, 0, 1}, {0, 0, 0}, 0.0f, 1, 0);
    ASSERT_NE(record, nullptr);
    // The first pass leaves 0.25 s, and the second takes 0.3 s, which runs the time out. The
    // entity keeps its id and changes only its category.
    record->timeLeft = 0.5f;
    const u64 id = record->entityId;
    RunEntityPass(*server, 0.25f);
    EXPECT_STREQ(server->FindEntity(id)->category, "actor|npc|trib|projectile");
    RunEntityPass(*server, 0.3f);
    EXPECT_STREQ(server->FindEntity(id)->category, "actor|npc|trib") << "timed out into a loose trib";
}

TEST_F(CEntityPassTest, ABombReactsWithinItsTimeoutAndNeverAfter)
{
    // At distance 1 and height 0 the player is well inside the bomb's radius of 5 and its height
    // range of -2 to 2.
    SQorPlayerRecord* player = Seat(0, 1, "{}", {1, 0, 0});
    SQorEntity* bomb = Make("actor|bomb|mine", {0, 0, 0});
    bomb->createdTime = server->clockMicros;
    // Half a second of the 1 second timeout has passed, so the bomb still reacts: 60 x 0.05 = 3 is
    // taken off the damage of 10.
    server->clockMicros += 500000;
    player->damageTotal = 10.0f;
    RunEntityPass(*server, 0.05f);
    EXPECT_NEAR(player->damageTotal, 7.0f, 1e-4) << "healed by 60 x 0.05";
    // The bomb is now 1.1 seconds old. The player hasn't moved, so only the timeout can keep the
    // damage at 7.
    server->clockMicros += 600000;
    RunEntityPass(*server, 0.05f);
    EXPECT_NEAR(player->damageTotal, 7.0f, 1e-4) << "past the timeout";
}

TEST_F(CEntityPassTest, AThrownObjectAtRestOnTheGroundForgetsItsThrower)
{
    SQorEntity* crate = Make("object|crate", {0, 0, 0});
    crate->ownerSlot = 2;
    // The owner is forgotten only below this speed: at 3 the crate keeps slot 2.
    crate->ownerReleaseSpeed = 1.0f;
    crate->flags |= SQorEntity::kFlagInContact;
    Body(crate)->AddLinearVelocity({3.0f, 0.0f, 0.0f}, false);
    RunEntityPass(*server, 1.0f / 60.0f);
    EXPECT_EQ(crate->ownerSlot, 2) << "still moving";
    // The opposite velocity cancels the first one, which brings the crate to rest, and -1 means no
    // owner.
    Body(crate)->AddLinearVelocity({-3.0f, 0.0f, 0.0f}, false);
    RunEntityPass(*server, 1.0f / 60.0f);
    EXPECT_EQ(crate->ownerSlot, -1);
}
} // namespace
