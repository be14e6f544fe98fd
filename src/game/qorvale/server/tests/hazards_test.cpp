// Thrown objects striking players: an enemy's object hurts and is told with SQorHazard, a friend's or a shielded
// player's is shrugged off, a resting object pushes along no direction, and a loose object bounces back.
#include "game/qorvale/server/rules/hazards.h"
#include "game/qorvale/server/tests/rules_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr const char* kForm = R"({
    "damage": {"modifiers": {"damage": 1.0, "stun": 1.0, "daze": 1.0, "transferred": 1.0, "cooldown": 1.0,
                             "tribloss": 1.0},
               "max_damage": 100.0},
    "thrown_object": {"damage": 10.0}
})";

class CHazardTest : public CRulesTest
{
protected:
    std::string CommonExtra() const override
    {
        return R"("assets": {"t_crate": {"compound": {"health": 5.0}},
                             "t_prize": {"compound": {"health": 5.0, "player_power": "speed"}}},)";
    }
    void SetUp() override
    {
        CRulesTest::SetUp();
        watcher->Listen("SQorHazard");
        victim = Seat(1, 1, kForm, {0.0f, 0.0f, 0.0f});
        Seat(2, 2, kForm, {20.0f, 0.0f, 0.0f});
        Seat(3, 1, kForm, {40.0f, 0.0f, 0.0f});
    }
    // An object owned by owner flying at the victim from +x with speed.
    SQorEntity* Thrown(i32 owner, f32 speed)
    {
        SQorEntity* object = Make("actor|npc", {2.0f, 0.0f, 0.0f});
        object->ownerSlot = owner;
        Body(object)->AddLinearVelocity({-speed, 0.0f, 0.0f}, true);
        return object;
    }
    void Strike(SQorEntity* object, u32 mode)
    {
        SQorCollisionEvent event;
        event.entityA = server->FindEntity(victim->entityId);
        event.entityB = object;
        event.idA = victim->entityId;
        event.idB = object->id;
        ApplyThrownHazard(server, &event, mode);
    }

    SQorPlayerRecord* victim = nullptr;
};

TEST_F(CHazardTest, AnEnemysObjectHurtsAndIsTold)
{
    SQorEntity* object = Thrown(2, 6.0f);
    Strike(object, 2);
    EXPECT_GT(victim->damageTotal, 0.0f);
    const auto hazards = Received("SQorHazard");
    ASSERT_EQ(hazards.size(), 1u);
    ASSERT_EQ(hazards[0].bytes.size(), 1u);
    EXPECT_EQ(hazards[0].bytes[0], 1u);
    // The loose object leaves along the line between them with the player's approach speed (here 0).
    EXPECT_NEAR(Length(Body(object)->linearVelocity), 0.0f, 1e-4f);
}

TEST_F(CHazardTest, FriendsOwnAndShieldedStrikesAreShruggedOff)
{
    Strike(Thrown(3, 6.0f), 2); // same alliance
    Strike(Thrown(1, 6.0f), 2); // the victim's own
    Strike(Thrown(-1, 6.0f), 2); // nobody's
    victim->flags |= SQorPlayerRecord::kShieldRaised;
    Strike(Thrown(2, 6.0f), 2); // an enemy's, on a raised shield
    EXPECT_EQ(victim->damageTotal, 0.0f);
    EXPECT_TRUE(Received("SQorHazard").empty());
    EXPECT_NE(victim->flags & SQorPlayerRecord::kShieldRaised, 0u);
}

TEST_F(CHazardTest, ARestingObjectStillHurtsWithoutADirection)
{
    SQorEntity* object = Thrown(2, 0.0f);
    Strike(object, 2);
    EXPECT_GT(victim->damageTotal, 0.0f);
    const CVector3 v = Body(server->FindEntity(victim->entityId))->linearVelocity;
    EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
    EXPECT_EQ(Received("SQorHazard").size(), 1u);
}

TEST_F(CHazardTest, AThrownCompoundBreaksAndOneHoldingAPowerNeverHurts)
{
    struct SCase
    {
        const char* asset;
        bool hurts;
    };
    const SCase cases[] = {{"t_crate", true}, {"t_prize", false}};
    for (const SCase& c : cases)
    {
        victim->damageTotal = 0.0f;
        SQorEntity* compound = Thrown(2, 6.0f);
        std::strncpy(compound->assetName, c.asset, sizeof(compound->assetName) - 1);
        ASSERT_TRUE(server->compounds.Register(compound));
        server->compounds.StepPending(0.0f); // its contents
        const u64 id = compound->id;
        Strike(compound, 1);
        EXPECT_EQ(victim->damageTotal > 0.0f, c.hurts) << c.asset;
        // Either way the compound breaks (no lives: it goes).
        EXPECT_EQ(server->FindEntity(id), nullptr) << c.asset;
    }
    EXPECT_EQ(Received("SQorHazard").size(), 1u);
}
} // namespace
