// Bombs striking players, objects, breakables, platforms and each other: each behaviour of the powers file, an
// attach made once, the friendly test with nobody's alliance, static breakables, pairs of bombs, and events whose
// bomb has no kind or whose contact has gone.
#include "game/qorvale/server/rules/bombs.h"
#include "game/qorvale/server/tests/rules_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Makes bombs and the things they strike, builds collision events by hand and passes them to the
// collision rules, so no physics step has to bring the bodies together. The powers text gives each
// kind of bomb its behaviour by the sort of thing struck, and the kind is taken from the bomb's
// category. Results are read from four places: the bounce and attach messages, the server's list
// of attach pairs, the victim's damage and the bomb's condemned state. Bombs that strike each
// other are handled once per pair, from the side with the lower id.
constexpr const char* kForm = R"({
    "damage": {"modifiers": {"damage": 1.0, "stun": 1.0, "daze": 1.0, "transferred": 1.0, "cooldown": 1.0,
                             "tribloss": 1.0},
               "max_damage": 100.0}
})";

// Each kind's behaviour on a platform is its name; bounces are all or nothing from any approach.
constexpr const char* kPowers = R"({
    "t_detonate": {"impact": {"platform": "detonate"}, "bounce": {"nrm_pct": 1.0, "nrm": [0.0, 100.0]}},
    "t_bounce": {"impact": {"platform": "bounce", "bomb": "bounce"}, "bounce": {"nrm_pct": 1.0, "nrm": [0.0, 100.0]}},
    "t_attach": {"impact": {"platform": "attach"}},
    "t_odd": {"impact": {"platform": "explode"}},
    "t_bd": {"impact": {"bomb": "bouncedamage"}},
    "t_sticky": {"impact": {"player_enemy": "attachdamage", "player_friendly": "detonate",
                            "damage": {"foe": {"damage": 10.0}, "friend": {"damage": 10.0}}}},
    "t_breaker": {"impact": {"breakable_static": "detonate", "breakable_dynamic": "bounce"},
                  "bounce": {"nrm_pct": 1.0, "nrm": [0.0, 100.0]}}
})";

// The fixture holds its own rules object, which gets its server before the rules are registered.
// Messages and attach pairs pile up during a test, so tests compare counts with earlier ones or
// expect the sum so far.
class CBombTest : public CRulesTest
{
protected:
    const char* Powers() const override { return kPowers; }
    void SetUp() override
    {
        CRulesTest::SetUp();
        watcher->Listen("SQorEntityBounce");
        watcher->Listen("SQorEntityAttach");
        rules.server = server;
        rules.RegisterRules();
    }
    // A bomb of kind at at falling with velocity before the contact.
    SQorEntity* Bomb(const char* kind, const CVector3& at, const CVector3& before = {0.0f, -4.0f, 0.0f})
    {
        std::string category = std::string("actor|bomb|") + kind;
        SQorEntity* bomb = Make(category.c_str(), at);
        Body(bomb)->previousLinearVelocity = before;
        return bomb;
    }
    // The event of bomb reporting struck, with their contact at point.
    SQorCollisionEvent Event(SQorEntity* bomb, SQorEntity* struck, const CVector3& point)
    {
        CPhZone* zone = server->GetZone();
        const u32 index = zone->FindOrCreateContact(Body(bomb)->self, Body(struck)->self);
        EXPECT_NE(index, kPhNoIndex);
        CPhContact* contact = zone->contacts.At(index);
        contact->point = point;
        contact->normal = {0.0f, 1.0f, 0.0f};
        SQorCollisionEvent event;
        event.record.contact = contact->self;
        // The contact may hold the two bodies in either order, so side tells which of them is the
        // reporting bomb: 0 for bodyA, 1 for bodyB.
        event.record.side = contact->bodyA.index == Body(bomb)->self.index ? 0 : 1;
        event.idA = bomb->id;
        event.idB = struck->id;
        event.entityA = bomb;
        event.entityB = struck;
        return event;
    }
    CQorCollisionRules rules;

    static bool Condemned(const SQorEntity* bomb)
    {
        // A condemned bomb must also have a countdown of exactly zero, which tells an immediate
        // removal from one that is still to run down.
        return (bomb->flags & SQorEntity::kFlagCondemned) != 0 && bomb->removeCountdown == 0.0f;
    }
};

TEST_F(CBombTest, EachBehaviourOnAPlatform)
{
    struct SCase
    {
        const char* kind;
        bool bounced;
        bool attached;
        bool condemned;
    };
    const SCase cases[] = {
        {"t_detonate", true, false, true}, // a detonation off a platform also bounces
        {"t_bounce", true, false, false},
        {"t_attach", false, true, false},
        {"t_odd", false, false, false},    // an unknown behaviour does nothing
    };
    f32 x = 0.0f;
    for (const SCase& c : cases)
    {
        SQorEntity* platform = Make("level|platform", {x, -1.0f, 0.0f});
        SQorEntity* bomb = Bomb(c.kind, {x, 0.0f, 0.0f});
        // Each case stands 10 units further along, away from the earlier bodies. As x has already
        // moved on, the contact point below uses x - 10.
        x += 10.0f;
        // The counts are taken before the event, so each case checks only what it adds itself.
        const size_t bounces = Received("SQorEntityBounce").size();
        const size_t attaches = Received("SQorEntityAttach").size();
        const u64 pairs = server->attachPairs.Count();
        SQorCollisionEvent event = Event(bomb, platform, {x - 10.0f, -0.5f, 0.0f});
        EXPECT_EQ(rules.Dispatch(bomb->category, platform->category, &event), 0) << c.kind;
        EXPECT_EQ(Received("SQorEntityBounce").size(), bounces + (c.bounced ? 1u : 0u)) << c.kind;
        EXPECT_EQ(Received("SQorEntityAttach").size(), attaches + (c.attached ? 1u : 0u)) << c.kind;
        EXPECT_EQ(server->attachPairs.Count(), pairs + (c.attached ? 1u : 0u)) << c.kind;
        EXPECT_EQ(Condemned(bomb), c.condemned) << c.kind;
        if (c.bounced)
        {
            // The bomb came in at -4 along y, and with nrm_pct at 1 it should leave with nearly
            // the same speed upwards.
            EXPECT_GT(Body(bomb)->linearVelocity.y, 3.0f) << c.kind << ": thrown back up";
        }
        if (c.attached)
        {
            const auto message = Received("SQorEntityAttach").back();
            // The attach message carries the struck entity's id at byte 0, the bomb's at byte 8
            // and the normal in its last 12 bytes, so byte 32 is the normal's y.
            ASSERT_EQ(message.bytes.size(), 40u);
            EXPECT_EQ(ReadAt<u64>(message.bytes, 0), platform->id);
            EXPECT_EQ(ReadAt<u64>(message.bytes, 8), bomb->id);
            EXPECT_FLOAT_EQ(ReadAt<f32>(message.bytes, 32), 1.0f) << "the normal points to the bomb";
            // The newest pair is the last one, with the struck entity as A and the bomb as B, the
            // same order as in the message.
            EXPECT_EQ(server->attachPairs[server->attachPairs.Count() - 1].idA, platform->id);
            EXPECT_EQ(server->attachPairs[server->attachPairs.Count() - 1].idB, bomb->id);
        }
    }
}

TEST_F(CBombTest, AnAttachedBombDoesNotAttachAgainButStillDamages)
{
    SQorPlayerRecord* victim = Seat(1, 1, kForm, {0.0f, -1.0f, 0.0f});
    Seat(2, 2, kForm, {20.0f, 0.0f, 0.0f});
    SQorEntity* form = server->FindEntity(victim->entityId);
    SQorEntity* bomb = Bomb("t_sticky", {0.0f, 0.0f, 0.0f});
    // The owner sits in slot 2 with alliance 2 and the victim has alliance 1, so the strike counts
    // as player_enemy and uses the "foe" damage of 10.
    bomb->ownerSlot = 2;
    SQorCollisionEvent event = Event(bomb, form, {0.0f, -0.5f, 0.0f});
    rules.Dispatch(bomb->category, form->category, &event);
    EXPECT_EQ(server->attachPairs.Count(), 1u);
    EXPECT_FLOAT_EQ(victim->damageTotal, 10.0f);
    // The same bomb reports the same player again. The pair already exists, so no second pair or
    // message is made, but the damage is dealt once more: 10 + 10 = 20.
    event = Event(bomb, form, {0.0f, -0.5f, 0.0f});
    rules.Dispatch(bomb->category, form->category, &event);
    EXPECT_EQ(server->attachPairs.Count(), 1u);
    EXPECT_EQ(Received("SQorEntityAttach").size(), 1u);
    EXPECT_FLOAT_EQ(victim->damageTotal, 20.0f);
    EXPECT_FALSE(Condemned(bomb));
}

TEST_F(CBombTest, NobodysBombOnAPlayerWithoutAllianceIsFriendly)
{
    SQorEntity* stranger = Make("actor|player", {0.0f, -1.0f, 0.0f}); // no seat: alliance -1
    SQorEntity* bomb = Bomb("t_sticky", {0.0f, 0.0f, 0.0f});
    // The bomb has no owner and the player no seat, so both alliances are -1. They compare as
    // equal, which picks the friendly behaviour, detonate, rather than attachdamage.
    bomb->ownerSlot = -1;
    SQorCollisionEvent event = Event(bomb, stranger, {0.0f, -0.5f, 0.0f});
    rules.Dispatch(bomb->category, stranger->category, &event);
    EXPECT_TRUE(Condemned(bomb)) << "player_friendly";
    EXPECT_EQ(server->attachPairs.Count(), 0u);
}

TEST_F(CBombTest, ABreakableWithoutRootBodyOrWithAFixedOneIsStatic)
{
    // This compound keeps its root body and counts as dynamic. The kind bounces off dynamic
    // breakables and detonates on static ones, so the outcome shows which way the strike was
    // sorted.
    SQorEntity* moving = Make("actor|compound", {0.0f, -1.0f, 0.0f});
    SQorEntity* bomb = Bomb("t_breaker", {0.0f, 0.0f, 0.0f});
    SQorCollisionEvent event = Event(bomb, moving, {0.0f, -0.5f, 0.0f});
    rules.Dispatch(bomb->category, moving->category, &event);
    EXPECT_FALSE(Condemned(bomb)) << "a dynamic breakable: bounced";
    EXPECT_EQ(Received("SQorEntityBounce").size(), 1u);

    SQorEntity* rootless = Make("actor|npc|compound", {10.0f, -1.0f, 0.0f});
    SQorEntity* second = Bomb("t_breaker", {10.0f, 0.0f, 0.0f});
    SQorCollisionEvent other = Event(second, rootless, {10.0f, -0.5f, 0.0f});
    // The root body is taken away only after the event is built, because Event needs the struck
    // entity's body to make the contact.
    rootless->bodySet->rootBody = kPhNullHandle;
    rules.Dispatch(second->category, rootless->category, &other);
    EXPECT_TRUE(Condemned(second));
}

TEST_F(CBombTest, PairsOfBombsPartOrGoTogether)
{
    SQorEntity* a = Bomb("t_bounce", {0.0f, 0.0f, 0.0f}, {4.0f, 0.0f, 0.0f});
    SQorEntity* b = Bomb("t_bounce", {2.0f, 0.0f, 0.0f}, {-4.0f, 0.0f, 0.0f});
    // Ids decide which bomb's record is handled, so the pair is sorted by id instead of relying on
    // the order in which the bombs were made.
    SQorEntity* first = a->id < b->id ? a : b;
    SQorEntity* second = first == a ? b : a;
    SQorCollisionEvent reverse = Event(second, first, {1.0f, 0.0f, 0.0f});
    EXPECT_EQ(OnBombBomb(&rules, &reverse), 0);
    EXPECT_EQ(Received("SQorEntityBounce").size(), 0u) << "the record of the greater id is left alone";
    SQorCollisionEvent event = Event(first, second, {1.0f, 0.0f, 0.0f});
    OnBombBomb(&rules, &event);
    // One handled record bounces both bombs, which gives one message for each. Handling the other
    // record as well would bounce them twice.
    EXPECT_EQ(Received("SQorEntityBounce").size(), 2u);
    // The bombs met at 4 and -4 along x, so each leaves with its direction turned round and most
    // of its speed kept.
    EXPECT_LT(Body(a)->linearVelocity.x, -3.0f) << "a leaves away from b";
    EXPECT_GT(Body(b)->linearVelocity.x, 3.0f) << "b leaves away from a";

    SQorEntity* c = Bomb("t_bd", {10.0f, 0.0f, 0.0f});
    SQorEntity* d = Bomb("t_bd", {12.0f, 0.0f, 0.0f});
    // The ids are kept because both bombs are gone after the call, and their pointers must not be
    // read again.
    const u64 idC = c->id;
    const u64 idD = d->id;
    SQorCollisionEvent both = Event(c->id < d->id ? c : d, c->id < d->id ? d : c, {11.0f, 0.0f, 0.0f});
    OnBombBomb(&rules, &both);
    EXPECT_EQ(server->FindLiveEntity(idC), nullptr);
    EXPECT_EQ(server->FindLiveEntity(idD), nullptr);
}

TEST_F(CBombTest, ABombWithoutKindOrAGoneContactDoesNothing)
{
    // A kind needs a third part that is not empty, after a second part that is exactly "bomb";
    // "bombs" does not pass for it.
    EXPECT_EQ(QorBombKind("actor|bomb"), nullptr);
    EXPECT_EQ(QorBombKind("actor|bomb|"), nullptr);
    EXPECT_EQ(QorBombKind("actor|bombs|x"), nullptr);
    EXPECT_STREQ(QorBombKind("actor|bomb|t_attach"), "t_attach");

    SQorEntity* platform = Make("level|platform", {0.0f, -1.0f, 0.0f});
    SQorEntity* bare = Make("actor|bomb", {0.0f, 0.0f, 0.0f});
    SQorCollisionEvent event = Event(bare, platform, {0.0f, -0.5f, 0.0f});
    // A bomb without a kind has no behaviour to look up, so the dispatch must simply return and
    // leave no attach pair behind.
    rules.Dispatch(bare->category, platform->category, &event);

    SQorEntity* bomb = Bomb("t_attach", {5.0f, 0.0f, 0.0f});
    SQorCollisionEvent stale = Event(bomb, platform, {5.0f, -0.5f, 0.0f});
    // This kind attaches to platforms, as the first test shows, so the missing contact is the only
    // thing that can stop it here.
    stale.record.contact = kPhNullHandle;
    rules.Dispatch(bomb->category, platform->category, &stale);
    EXPECT_EQ(server->attachPairs.Count(), 0u);
    EXPECT_TRUE(Received("SQorEntityAttach").empty());
}
} // namespace
