// Things striking compounds and shots striking things: thresholds and weapons that cannot break objects fall
// through to the shot's "other" row, loose objects hurt compounds only when thrown, a thrown player is hurt by the
// compound and its thrower credited, platforms deal 1, carried compounds deal nothing, and the on-hit behaviours.
#include "game/qorvale/server/rules/impacts.h"
#include "game/qorvale/server/tests/action_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Builds collision events by hand and gives them to the collision rules, either straight to one
// handler or through Dispatch, then checks compound health, player damage and the impact messages.
// Crate makes a registered compound, Shot a projectile fired from slot 0, and Strike the contact
// and event that join two entities. No physics step runs, so the speed of an impact is the one
// passed to Strike. Dispatch depends on the rules having their server and their registered table,
// which SetUp provides.
constexpr const char* kImpactWeapons = R"({
    "breaker": {"break_objects": true, "bounce_vel": 6.0, "onhit": {"other": "bounce", "breakable": "stop"}},
    "soft": {"onhit": {"other": "destroy"}}
})";

// The two amounts go opposite ways when a thrown player hits a compound: the compound loses 4 and
// the player takes 7. With every modifier at 1.0 these reach the totals unscaled.
constexpr const char* kImpactForm = R"({
    "damage": {"modifiers": {"damage": 1.0, "stun": 1.0, "daze": 1.0, "transferred": 1.0, "cooldown": 1.0,
                             "tribloss": 1.0},
               "max_damage": 100.0},
    "compounds": {"damage": 4.0},
    "thrown_into_compound": {"damage": 7.0}
})";

class CImpactTest : public CActionTest
{
protected:
    const char* Weapons() const override { return kImpactWeapons; }
    const char* Powers() const override { return R"({"speed": {"duration": 5.0}})"; }
    std::string CommonExtra() const override
    {
        // Each row sets the least speed for one kind of striker. Only the npc row names a damage,
        // 2; the platform and thrown rows name none, and the tests expect 1 from them. t_gift has
        // just 2 health so that a single shot can break it.
        return R"("compounddamage": {"wood": {"shot": {"minspeed": 5.0}, "npc": {"minspeed": 1.0, "damage": 2.0},
                                              "platform": {"minspeed": 3.0}, "thrown": {"minspeed": 1.0}}},
                  "assets": {"t_crate": {"compound": {"health": 10.0, "damage": {"type": "wood"}}},
                             "t_prize": {"compound": {"health": 10.0, "damage": {"type": "wood"},
                                         "player_power": "speed"}},
                             "t_gift": {"compound": {"health": 2.0, "damage": {"type": "wood"},
                                        "player_power": "speed"}}},)";
    }
    void SetUp() override
    {
        CActionTest::SetUp();
        watcher->Listen("SQorTribImpact");
        watcher->Listen("SQorDamageCompound");
        rules.server = server;
        rules.RegisterRules();
    }
    SQorEntity* Crate(const CVector3& at, const char* asset = "t_crate")
    {
        SQorEntity* entity = Make("actor|npc", at); // registration makes it a compound
        // The asset name has to be in place before Register, because the compound's settings are
        // found under that asset.
        std::strncpy(entity->assetName, asset, sizeof(entity->assetName) - 1);
        entity->createdTime = 0;
        EXPECT_TRUE(server->compounds.Register(entity));
        return entity;
    }
    f32 Health(const SQorEntity* crate) { return server->compounds.RecordOf(crate)->health; }
    // The event of A striking B with A's velocity before the contact.
    SQorCollisionEvent Strike(SQorEntity* a, SQorEntity* b, const CVector3& velocity)
    {
        // The rules judge an impact by the velocity from before the contact. Setting only the
        // current velocity would leave the impact without its speed.
        Body(a)->previousLinearVelocity = velocity;
        CPhZone* zone = server->GetZone();
        // The contact is made directly in the zone, since no step is run to find it.
        const u32 index = zone->FindOrCreateContact(Body(a)->self, Body(b)->self);
        EXPECT_NE(index, kPhNoIndex);
        CPhContact* contact = zone->contacts.At(index);
        contact->point = (Body(a)->centre + Body(b)->centre) * 0.5f;
        contact->normal = {1.0f, 0.0f, 0.0f};
        SQorCollisionEvent event;
        event.record.contact = contact->self;
        // The zone may hold the pair in either order, so side tells which body of the contact
        // belongs to a: 0 for bodyA, 1 for the other.
        event.record.side = contact->bodyA.IsSameItem(Body(a)->self) ? 0 : 1;
        event.idA = a->id;
        event.idB = b->id;
        event.entityA = a;
        event.entityB = b;
        return event;
    }
    // A shot of count tribs from slot 0 (armed with weapon) at at.
    SQorEntity* Shot(const char* weapon, u32 count, const CVector3& at)
    {
        const std::string form = std::string(R"({"fire": {"primary": ")") + weapon + "\"}}";
        // Slot 0 is seated once and then reused, so the weapon argument counts only for the first
        // shot of a test, and not at all if the test has already seated slot 0 itself.
        if (server->GetPlayer(0) == nullptr)
            Seat(0, 1, form.c_str(), {50.0f, 0.0f, 0.0f});
        STribProjectile* record = server->match.tribsPool.CreateProjectile(at, {0, 0, 0}, {0, 0, 0}, 0.0f, count, 0);
        EXPECT_NE(record, nullptr);
        return server->FindEntity(record->entityId);
    }
    // Gives the impact kinds in order of arrival since the start of the test, so later
    // expectations repeat the earlier ones. The kind is the low four bits of the first byte.
    std::vector<u8> Kinds()
    {
        std::vector<u8> kinds;
        for (const auto& message : Received("SQorTribImpact"))
            kinds.push_back(static_cast<u8>(message.bytes[0] & 0xF));
        return kinds;
    }

    CQorCollisionRules rules;
};

TEST_F(CImpactTest, ASlowShotOrOneThatCannotBreakFallsThroughToTheOtherRow)
{
    SQorEntity* crate = Crate({2.0f, 0.0f, 0.0f});
    SQorEntity* slow = Shot("breaker", 3, {0.0f, 0.0f, 0.0f});
    // 4 is under the shot row's minspeed of 5, so the crate is left alone even though this weapon
    // can break objects.
    SQorCollisionEvent event = Strike(slow, crate, {4.0f, 0.0f, 0.0f});
    // The result 1 lets the impact go on to the shot's own row; 0 means it has been dealt with
    // here.
    EXPECT_EQ(OnCompoundImpact(&rules, &event), 1);
    EXPECT_FLOAT_EQ(Health(crate), 10.0f);
    // Through the table the shot's "actor" row sends kind 2 and bounces it off ("other": "bounce").
    event = Strike(slow, crate, {4.0f, 0.0f, 0.0f});
    rules.Dispatch(slow->category, crate->category, &event);
    // A single 2 also shows that the direct handler call above sent no message of its own.
    EXPECT_EQ(Kinds(), std::vector<u8>({2}));
    // The shot leaves at the weapon's bounce_vel of 6, not at the 4 it came in with.
    EXPECT_NEAR(Length(Body(slow)->linearVelocity), 6.0f, 1e-3f);

    // Placed five units up, away from the first pair.
    SQorEntity* fast = Shot("breaker", 3, {0.0f, 5.0f, 0.0f});
    SQorEntity* crate2 = Crate({2.0f, 5.0f, 0.0f});
    SQorCollisionEvent hit = Strike(fast, crate2, {8.0f, 0.0f, 0.0f});
    EXPECT_EQ(rules.Dispatch(fast->category, crate2->category, &hit), 0);
    // At speed 8 the shot counts, and each trib takes 1 health: 10 - 3 = 7.
    EXPECT_FLOAT_EQ(Health(crate2), 7.0f) << "the shot's three tribs";
    // The leading 2 is left from the slow shot.
    EXPECT_EQ(Kinds(), std::vector<u8>({2, 1, 0})) << "kind 1, then the burst of its \"stop\"";
}

TEST_F(CImpactTest, AWeaponWithoutBreakObjectsDealsNothingAndDestroysItsShot)
{
    Seat(0, 1, R"({"fire": {"primary": "soft"}})", {50.0f, 0.0f, 0.0f});
    SQorEntity* crate = Crate({2.0f, 0.0f, 0.0f});
    SQorEntity* shot = Shot("soft", 2, {0.0f, 0.0f, 0.0f});
    // The id is copied now because the entity is gone after the dispatch.
    const u64 id = shot->id;
    // Speed 8 is above the threshold of 5, so the lack of break_objects is what keeps the crate
    // whole.
    SQorCollisionEvent event = Strike(shot, crate, {8.0f, 0.0f, 0.0f});
    rules.Dispatch(shot->category, crate->category, &event);
    EXPECT_FLOAT_EQ(Health(crate), 10.0f);
    EXPECT_EQ(Kinds(), std::vector<u8>({2, 0})) << "kind 2, then the burst of its \"destroy\"";
    EXPECT_EQ(server->FindLiveEntity(id), nullptr);
}

TEST_F(CImpactTest, ASingleTribShotIsReleasedThenBounced)
{
    SQorEntity* shot = Shot("breaker", 1, {0.0f, 0.0f, 0.0f});
    SQorEntity* wall = Make("level|platform", {2.0f, 0.0f, 0.0f});
    // Strike sets only the velocity before the contact, so the current one is given here as well.
    Body(shot)->AddLinearVelocity({5.0f, 0.0f, 0.0f}, false);
    SQorCollisionEvent event = Strike(shot, wall, {5.0f, 0.0f, 0.0f});
    rules.Dispatch(shot->category, wall->category, &event);
    EXPECT_STREQ(shot->category, "actor|npc|trib") << "released";
    EXPECT_EQ(Kinds(), std::vector<u8>({2, 0})) << "the impact, then the release";
    // The sign is turned round and the size comes from bounce_vel: 5 in, 6 out.
    EXPECT_NEAR(Body(shot)->linearVelocity.x, -6.0f, 1e-3f) << "bounced back at bounce_vel";
}

TEST_F(CImpactTest, LooseObjectsHurtCompoundsOnlyWhenThrownAndPlatformsDealOne)
{
    SQorEntity* crate = Crate({2.0f, 0.0f, 0.0f});
    SQorEntity* rock = Make("actor|npc", {0.0f, 0.0f, 0.0f});
    // 3 is above the minspeed of 1 in both the npc and the thrown row, so only the absence of an
    // owner spares the crate.
    SQorCollisionEvent event = Strike(rock, crate, {3.0f, 0.0f, 0.0f});
    EXPECT_EQ(OnCompoundImpact(&rules, &event), 0);
    EXPECT_FLOAT_EQ(Health(crate), 10.0f) << "nobody threw it";
    Seat(1, 1, kImpactForm, {40.0f, 0.0f, 0.0f});
    rock->ownerSlot = 1;
    event = Strike(rock, crate, {3.0f, 0.0f, 0.0f});
    OnCompoundImpact(&rules, &event);
    // The thrown row names no damage, so 1 is dealt: 10 - 1 = 9.
    EXPECT_FLOAT_EQ(Health(crate), 9.0f);

    SQorEntity* platform = Make("level|platform", {2.0f, -2.0f, 0.0f});
    // The crate is now the striker, falling at 2 and then at 4 against the platform row's minspeed
    // of 3. Only the second fall costs it 1, from 9 to 8.
    SQorCollisionEvent slow = Strike(crate, platform, {0.0f, -2.0f, 0.0f});
    EXPECT_EQ(OnNpcCompoundPlatform(&rules, &slow), 1) << "below the platform threshold";
    SQorCollisionEvent fall = Strike(crate, platform, {0.0f, -4.0f, 0.0f});
    EXPECT_EQ(OnNpcCompoundPlatform(&rules, &fall), 0);
    EXPECT_FLOAT_EQ(Health(crate), 8.0f);
}

TEST_F(CImpactTest, APlayerThrownIntoACompoundIsHurtAndItsThrowerCredited)
{
    for (const char* asset : {"t_crate", "t_prize"})
    {
        // Players are seated afresh for each asset, so the damage total starts from zero both
        // times.
        server->ReleasePlayers();
        server->DropPlayerConfigs();
        Seat(2, 2, kImpactForm, {40.0f, 0.0f, 0.0f});
        SQorPlayerRecord* victim = Seat(1, 1, kImpactForm, {0.0f, 0.0f, 0.0f});
        // The thrown flag marks the player as a projectile, and lastDamager names the thrower,
        // here slot 2.
        victim->flags |= SQorPlayerRecord::kThrown;
        victim->lastDamager = 2;
        SQorEntity* crate = Crate({2.0f, 0.0f, 0.0f}, asset);
        // Fills the compound from its asset: t_prize gets its power, while t_crate has none to
        // give.
        server->compounds.SelectContents(crate, server->compounds.RecordOf(crate));
        SQorEntity* form = server->FindEntity(victim->entityId);
        SQorCollisionEvent event = Strike(form, crate, {6.0f, 0.0f, 0.0f});
        EXPECT_EQ(OnCompoundImpact(&rules, &event), 0);
        // 10 - 4 = 6 for both assets; what the compound holds changes only the player's side of
        // the impact.
        EXPECT_FLOAT_EQ(Health(crate), 6.0f) << asset << ": compounds|damage";
        if (std::strcmp(asset, "t_crate") == 0)
        {
            EXPECT_FLOAT_EQ(victim->damageTotal, 7.0f) << "thrown_into_compound|damage";
            // The damage from the compound must leave the thrower as last damager, or the credit
            // would be lost.
            EXPECT_EQ(victim->lastDamager, 2u);
        }
        else
        {
            EXPECT_FLOAT_EQ(victim->damageTotal, 0.0f) << "a compound with contents only takes damage";
        }
    }
}

TEST_F(CImpactTest, CarriedCompoundsDealEachOtherNothing)
{
    SQorEntity* a = Crate({0.0f, 0.0f, 0.0f});
    SQorEntity* b = Crate({2.0f, 0.0f, 0.0f});
    SQorCollisionEvent event = Strike(a, b, {3.0f, 0.0f, 0.0f});
    // The npc row applies to both sides at once: speed 3 is over its minspeed of 1, so each crate
    // loses 2.
    OnCompoundPair(&rules, &event);
    EXPECT_FLOAT_EQ(Health(a), 8.0f);
    EXPECT_FLOAT_EQ(Health(b), 8.0f);
    SQorPlayerRecord* carrier = Seat(1, 1, kImpactForm, {40.0f, 0.0f, 0.0f});
    // Carrying one of the two is enough to spare both, though the strike is the same as before.
    carrier->carriedId = a->id;
    event = Strike(a, b, {3.0f, 0.0f, 0.0f});
    OnCompoundPair(&rules, &event);
    EXPECT_FLOAT_EQ(Health(a), 8.0f);
    EXPECT_FLOAT_EQ(Health(b), 8.0f);
}
} // namespace

namespace
{
TEST_F(CImpactTest, AGoneContactSkipsTheImpact)
{
    SQorEntity* crate = Crate({2.0f, 0.0f, 0.0f});
    SQorEntity* rock = Make("actor|npc", {0.0f, 0.0f, 0.0f});
    rock->ownerSlot = 1;
    SQorCollisionEvent event = Strike(rock, crate, {3.0f, 0.0f, 0.0f});
    // A null handle is what the handlers find when the contact has ended before the event is
    // processed. They must check it before reading the speed or the point, and then return 0 with
    // nothing changed or sent.
    event.record.contact = kPhNullHandle;
    EXPECT_EQ(OnCompoundImpact(&rules, &event), 0);
    EXPECT_EQ(OnProjectileImpact(&rules, &event), 0);
    EXPECT_FLOAT_EQ(Health(crate), 10.0f);
    EXPECT_TRUE(Received("SQorTribImpact").empty());
}
} // namespace

namespace
{
TEST_F(CImpactTest, TheShooterTakesThePowerOfACompoundItsShotBreaks)
{
    SQorEntity* gift = Crate({2.0f, 0.0f, 0.0f}, "t_gift");
    // The contents have to be chosen before the hit, since the power is handed over when the
    // compound breaks.
    server->compounds.SelectContents(gift, server->compounds.RecordOf(gift));
    SQorEntity* shot = Shot("breaker", 3, {0.0f, 0.0f, 0.0f});
    SQorCollisionEvent event = Strike(shot, gift, {8.0f, 0.0f, 0.0f});
    // Three tribs against 2 health break the gift in one impact.
    EXPECT_EQ(OnCompoundImpact(&rules, &event), 0);
    // The power goes to slot 0, the shot's owner, who is far from the gift at x = 50.
    EXPECT_EQ(server->GetPlayer(0)->powerSlot.power, Sym("speed"));
}
} // namespace
