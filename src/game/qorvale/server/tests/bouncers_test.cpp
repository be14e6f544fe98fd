// The ball on a platform (once a sub-step), bouncers (settings by what touched them, their share of the reaction
// and its ripple, the pause until the delay passes or the two part) and compounds striking players.
#include "game/qorvale/server/players/interaction_windows.h"
#include "game/qorvale/server/rules/bouncers.h"
#include "game/qorvale/server/rules/collision_rules.h"
#include "game/qorvale/server/tests/rules_test_support.h"
#include "json/json.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr const char* kObjects = R"({
    "ball": {"bounce": {"nrm_pct": 1.0, "nrm": [0.0, 100.0]}},
    "pad": {"object": {"bounce": {"nrm_pct": 1.0, "nrm": [0.0, 100.0]}, "entity_pct": 1.0, "delay": 0.5},
            "player": {"bounce": {"nrm_pct": 2.0, "nrm": [0.0, 100.0]}, "entity_pct": 2.0, "bouncer_pct": 0.5,
                       "ripple": "wobble", "delay": 0.5}}
})";

class CBouncerTest : public CRulesTest
{
protected:
    std::string CommonExtra() const override { return R"("assets": {"t_pad": {"object_data": "pad"}},)"; }
    void SetUp() override
    {
        CRulesTest::SetUp();
        watcher->Listen("SQorEntityBounce");
        ASSERT_EQ(server->objectsConfig.ParseText(kObjects, std::strlen(kObjects)), kOk);
        ASSERT_EQ(server->objectsConfig.BuildCache(), kOk);
        rules.server = server;
        rules.RegisterRules();
    }
    // The event of reporter touching other at point.
    SQorCollisionEvent Event(SQorEntity* reporter, SQorEntity* other, const CVector3& point)
    {
        CPhZone* zone = server->GetZone();
        const u32 index = zone->FindOrCreateContact(Body(reporter)->self, Body(other)->self);
        EXPECT_NE(index, kPhNoIndex);
        CPhContact* contact = zone->contacts.At(index);
        contact->point = point;
        contact->normal = {0.0f, 1.0f, 0.0f};
        SQorCollisionEvent event;
        event.record.contact = contact->self;
        event.record.side = contact->bodyA.IsSameItem(Body(reporter)->self) ? 0 : 1;
        event.idA = reporter->id;
        event.idB = other->id;
        event.entityA = reporter;
        event.entityB = other;
        return event;
    }
    // A bouncer pad at the origin and something of category falling on it from above.
    SQorEntity* Pad()
    {
        SQorEntity* pad = Make("actor|bouncer", {0.0f, 0.0f, 0.0f});
        std::strncpy(pad->assetName, "t_pad", sizeof(pad->assetName) - 1);
        return pad;
    }
    SQorEntity* Falling(const char* category)
    {
        SQorEntity* object = Make(category, {0.0f, 1.1f, 0.0f});
        Body(object)->previousLinearVelocity = {0.0f, -4.0f, 0.0f};
        return object;
    }

    CQorCollisionRules rules;
};

TEST_F(CBouncerTest, TheBallBouncesOnAPlatformOnceASubStep)
{
    SQorEntity* ball = Falling("actor|npc|ball");
    SQorEntity* platform = Make("level|platform", {0.0f, 0.0f, 0.0f});
    SQorCollisionEvent event = Event(ball, platform, {0.0f, 0.5f, 0.0f});
    EXPECT_EQ(rules.Dispatch(ball->category, platform->category, &event), 0);
    EXPECT_EQ(rules.Dispatch(ball->category, platform->category, &event), 0);
    EXPECT_EQ(Received("SQorEntityBounce").size(), 1u);
    EXPECT_NEAR(Body(ball)->linearVelocity.y, 4.0f, 1e-4f);
    rules.Process(); // the next sub-step
    EXPECT_EQ(rules.Dispatch(ball->category, platform->category, &event), 0);
    EXPECT_EQ(Received("SQorEntityBounce").size(), 2u);
}

TEST_F(CBouncerTest, ABouncerWithoutAShareBouncesOnceUntilTheDelayOrTheyPart)
{
    SQorEntity* pad = Pad();
    SQorEntity* crate = Falling("actor|npc");
    SQorCollisionEvent event = Event(pad, crate, {0.0f, 0.5f, 0.0f});
    EXPECT_EQ(rules.Dispatch(pad->category, crate->category, &event), 0);
    EXPECT_NEAR(Body(crate)->linearVelocity.y, 4.0f, 1e-4f);
    EXPECT_EQ(Length(Body(pad)->linearVelocity), 0.0f) << "no share: no impulse";
    EXPECT_TRUE(Received("SQorPlayRipple").empty());
    ASSERT_EQ(server->collisionExceptions.Count(), 1u);
    EXPECT_EQ(server->collisionExceptions[0].kind, 1);

    // Touching again (either way round) while the pair is excepted does nothing.
    rules.Dispatch(pad->category, crate->category, &event);
    EXPECT_EQ(Received("SQorEntityBounce").size(), 1u);
    server->collisionExceptions[0].firstId = crate->id;
    server->collisionExceptions[0].secondId = pad->id;
    rules.Dispatch(pad->category, crate->category, &event);
    EXPECT_EQ(Received("SQorEntityBounce").size(), 1u);

    StepCollisionExceptions(*server, 0.6f); // the delay has passed
    EXPECT_EQ(server->collisionExceptions.Count(), 0u);
    rules.Dispatch(pad->category, crate->category, &event);
    EXPECT_EQ(Received("SQorEntityBounce").size(), 2u);
}

TEST_F(CBouncerTest, APlayerTakesItsOwnSettingsAndTheBouncerTakesItsShareWithARipple)
{
    SQorEntity* pad = Pad();
    SQorEntity* form = Falling("actor|player");
    SQorCollisionEvent event = Event(pad, form, Body(pad)->centre + CVector3{0.0f, 0.5f, 0.0f});
    rules.Dispatch(pad->category, form->category, &event);
    // The bounce adds 8 up; entity_pct 2 doubles it.
    EXPECT_NEAR(Body(form)->linearVelocity.y, 16.0f, 1e-3f);
    EXPECT_LT(Body(pad)->linearVelocity.y, 0.0f) << "pushed back down by half the bounce";
    const auto ripples = Received("SQorPlayRipple");
    ASSERT_EQ(ripples.size(), 1u);
    ASSERT_EQ(ripples[0].bytes.size(), 28u);
    EXPECT_EQ(ReadAt<u64>(ripples[0].bytes, 0), pad->id);
    EXPECT_EQ(ReadAt<u64>(ripples[0].bytes, 8), Sym("wobble").Value());
    EXPECT_LT(ReadAt<f32>(ripples[0].bytes, 20), 0.0f) << "from the contact towards the pad's centre";

    // A bomb has no entry of its own: the object settings.
    SQorEntity* bomb = Make("actor|bomb|t_x", {5.0f, 1.1f, 0.0f});
    Body(bomb)->previousLinearVelocity = {0.0f, -4.0f, 0.0f};
    SQorEntity* pad2 = Pad();
    SQorCollisionEvent other = Event(pad2, bomb, {5.0f, 0.5f, 0.0f});
    rules.Dispatch(pad2->category, bomb->category, &other);
    EXPECT_NEAR(Body(bomb)->linearVelocity.y, 4.0f, 1e-3f);
}

TEST_F(CBouncerTest, FixedCollectableOrUnconfiguredTouchesAreIgnored)
{
    SQorEntity* pad = Pad();
    SQorEntity* trib = Falling("actor|npc|trib");
    trib->flags |= SQorEntity::kFlagCollectable;
    SQorCollisionEvent event = Event(pad, trib, {0.0f, 0.5f, 0.0f});
    rules.Dispatch(pad->category, trib->category, &event);

    SQorEntity* plain = Make("actor|bouncer", {10.0f, 0.0f, 0.0f}); // no asset data
    SQorEntity* crate = Make("actor|npc", {10.0f, 1.1f, 0.0f});
    Body(crate)->previousLinearVelocity = {0.0f, -4.0f, 0.0f};
    SQorCollisionEvent unconfigured = Event(plain, crate, {10.0f, 0.5f, 0.0f});
    rules.Dispatch(plain->category, crate->category, &unconfigured);

    // The contact's body on the reporting side must be the bouncer's.
    SQorCollisionEvent wrongSide = Event(pad, crate, {0.0f, 0.5f, 0.0f});
    wrongSide.record.side ^= 1u;
    rules.Dispatch(pad->category, crate->category, &wrongSide);

    EXPECT_TRUE(Received("SQorEntityBounce").empty());
    EXPECT_EQ(server->collisionExceptions.Count(), 0u);
}

TEST_F(CBouncerTest, AnEnemysCompoundIsAHazardAnythingElseACompoundImpact)
{
    SQorPlayerRecord* player = Seat(1, 1, "{}", {0.0f, 0.0f, 0.0f});
    Seat(2, 2, "{}", {20.0f, 0.0f, 0.0f});
    Seat(3, 1, "{}", {40.0f, 0.0f, 0.0f});
    SQorEntity* form = server->FindEntity(player->entityId);
    SQorEntity* crate = Make("actor|npc|compound", {1.2f, 0.0f, 0.0f});
    GetRuleHooks().applyHazard = [](CQorCollisionRules*, SQorCollisionEvent*, u32 mode)
    {
        EXPECT_EQ(mode, 1u);
        CountRuleHookCall(EQorRuleHook::ApplyHazard);
    };
    // The compound impact ends the dispatch here (the player-object row would follow a stand-in's 1).
    GetRuleHooks().compoundImpact = [](CQorCollisionRules*, SQorCollisionEvent*)
    {
        CountRuleHookCall(EQorRuleHook::CompoundImpact);
        return 0;
    };
    struct SCase
    {
        i32 owner;
        u64 hazards;
        u64 impacts;
    };
    const SCase cases[] = {{2, 1, 0}, {3, 0, 1}, {1, 0, 1}, {-1, 0, 1}};
    for (const SCase& c : cases)
    {
        crate->ownerSlot = c.owner;
        const u64 hazards = GetRuleHookCalls(EQorRuleHook::ApplyHazard);
        const u64 impacts = GetRuleHookCalls(EQorRuleHook::CompoundImpact);
        SQorCollisionEvent event = Event(form, crate, {0.6f, 0.0f, 0.0f});
        rules.Dispatch(form->category, crate->category, &event);
        EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::ApplyHazard) - hazards, c.hazards) << c.owner;
        EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::CompoundImpact) - impacts, c.impacts) << c.owner;
    }
}
} // namespace

namespace
{
class CRampageBounceTest : public CRulesTest
{
protected:
    std::string CommonExtra() const override { return R"("min_bounce_speed": 2.0, "bounce_scale": [0.0, 4.0],)"; }
};

TEST_F(CRampageBounceTest, TheClosingPartIsTakenGivenOrSharedAndPartingBodiesAreLeftAlone)
{
    struct SCase
    {
        u32 mode;
        CVector3 velocityA;
        CVector3 velocityB;
        f32 strength;
        CVector3 a;
        CVector3 b;
    };
    // A at x 0, B at x 2, both moving at their hit velocities; the direction is the x axis.
    const SCase cases[] = {
        // B closes at 4: p = (-4, 0, 0). Mode 0 stops B (its weight by its own speed, 1).
        {0, {0, 0, 0}, {-4, 0, 0}, 4.0f, {0, 0, 0}, {0, 0, 0}},
        // A closes at 4: mode 1 stops A, the mirror of mode 0.
        {1, {4, 0, 0}, {0, 0, 0}, 4.0f, {0, 0, 0}, {0, 0, 0}},
        // Mode 2 shares it by mass: equal masses swap their closing speeds.
        {2, {0, 0, 0}, {-4, 0, 0}, 4.0f, {-4, 0, 0}, {0, 0, 0}},
        // A slow bump is raised to min_bounce_speed 2; the weights are those of its own speed 1 (0.25).
        {2, {0, 0, 0}, {-1, 0, 0}, 2.0f, {-0.5f, 0, 0}, {-0.5f, 0, 0}},
        // Parting bodies: nothing.
        {2, {0, 0, 0}, {4, 0, 0}, 0.0f, {0, 0, 0}, {4, 0, 0}},
    };
    f32 z = 0.0f;
    for (const SCase& c : cases)
    {
        SQorEntity* a = Make("actor|npc", {0.0f, 0.0f, z});
        SQorEntity* b = Make("actor|npc", {2.0f, 0.0f, z});
        z += 10.0f;
        Body(a)->AddLinearVelocity(c.velocityA, false);
        Body(b)->AddLinearVelocity(c.velocityB, false);
        const f32 strength = GetRuleHooks().rampageBounce(server, c.velocityA, c.velocityB, Body(a), Body(b),
                                                          {1.0f, 0.0f, 0.0f}, c.mode, 8, 8);
        EXPECT_NEAR(strength, c.strength, 1e-4f) << c.mode;
        EXPECT_NEAR(Body(a)->linearVelocity.x, c.a.x, 1e-4f) << c.mode << " " << c.velocityB.x;
        EXPECT_NEAR(Body(b)->linearVelocity.x, c.b.x, 1e-4f) << c.mode << " " << c.velocityB.x;
    }
}
} // namespace
