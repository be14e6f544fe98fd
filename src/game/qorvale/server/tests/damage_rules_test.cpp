// The damage model, explosions, player hits and landings: table values by strength, trib loss and reward, daze
// and stun, curves, condemnation, blast radii and strengths, the explosion message and queue, the cone distance,
// charges, shields, overkill, shots, drop-in landings and collecting.
#include "game/qorvale/server/rules/body_query.h"
#include "game/qorvale/server/rules/cone_blast.h"
#include "game/qorvale/server/rules/proximity.h"
#include "game/qorvale/server/tests/rules_test_support.h"

#include <cmath>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// A radius pair is [inner, outer], and a plain number is the outer radius with an inner one of 0.
// A damage pair is [value at full strength, value at strength 0]. The empty "self" table in t_land
// matters: it spares the source of the blast, whereas t_hurtself has no such table and hurts its
// source too.
constexpr const char* kWeapons = R"({
    "t_land": {"blast": {"physics_force": {"radius": [1, 5], "duration": 0.1, "strength": 3.0},
                         "damage": {"self": {}, "foe": {"damage": 10.0, "transferred_up": 2.0,
                                                        "transferred_out": 4.0}}},
               "impulse_scale": 0.1},
    "t_hurtself": {"blast": {"physics_force": {"radius": 5}, "damage": {"player": {"damage": 4.0}}}},
    "t_plain": {"blast": {"physics_force": {"radius": 5, "duration": 0.1},
                          "damage": {"foe": {"damage": [10.0, 2.0]}, "object": {"transferred_out": 4}}}},
    "t_one": {"blast": {"physics_force": {"radius": [2]}}},
    "t_fx": {"damage": {"object": {"dealer_event": "swing", "target_event": "crack", "transferred": 3.0}}},
    "t_zero": {"blast": {"physics_force": {"radius": [3, 3], "duration": 0},
                         "damage": {"player": {"damage": 3.0}}}},
    "postmatch_small_blast": {"blast": {"physics_force": {"radius": 1}}},
    "postmatch_large_blast": {"blast": {"physics_force": {"radius": 2}}},
    "gun": {"damage": {"transferred": [1, 4, 10, 4], "damage": [1, 30, 10, 30], "stun": [1, 0, 10, 0]}}
})";

// Many expected numbers below come from this form: the damage limit of 100, the daze meter of 10,
// the condemn times 5 and 1, the charge damage of 30 and the shield damage of 7. Changing one of
// them changes the tests that use it.
constexpr const char* kForm = R"({
    "damage": {"modifiers": {"damage": 1.0, "stun": 1.0, "daze": 1.0, "transferred": 1.0, "cooldown": 1.0,
                             "tribloss": 1.0},
               "max_damage": 100.0},
    "daze": {"meter": 10.0, "stuntime": 2.0, "recovery": 1.0},
    "deal_damage": {"tribreward_mul": 0.5, "tribreward_abs": 1.0},
    "condemn": {"maxtime": 5.0, "mintime": 1.0},
    "spawn": {"impact": "t_land", "impact_anim": "land"},
    "grab": {"ground_angle": 30.0},
    "collectables": {"max_tribs": 50},
    "fire": {"primary": "gun"},
    "curve": [[0.0, {"damage": 0.0, "spin": 0.0}], [10.0, {"damage": 10.0, "stun": 1.0, "spin": 90.0}],
              [20.0, {"damage": 30.0, "stun": 3.0, "spin": 180.0}]],
    "shield": {"perfect": [0.8, 0.2], "damage": [[0.0, {"damage": 7.0, "transferred": 5.0}]]},
    "charge": {"player": {"damage": [[0.0, {"damage": 30.0, "transferred": 10.0}]], "perfect": [0.9, 1.0]}}
})";

// Adds the collision rules to the base fixture and supplies the weapon, power and collectable
// texts that it asks for. The rules hold on to the server, so they are started after the base
// SetUp and reset before the base TearDown.
class CDamageTest : public CRulesTest
{
protected:
    const char* Weapons() const override { return kWeapons; }
    const char* Powers() const override
    {
        // The pair [20, 0] makes shotgun damage to a foe equal to 20 times the strength, which the
        // cone blast test relies on.
        return R"({"shotgun": {"damage": {"foe": {"damage": [20.0, 0.0]}, "friend": {"damage": 1.0}}}})";
    }
    std::string CommonExtra() const override
    {
        return R"("collectable": {"player_frag": {"healing": 5.0}, "trib": {"healing": 1.0}},)";
    }
    void SetUp() override
    {
        CRulesTest::SetUp();
        rules.Init(server);
    }
    void TearDown() override
    {
        rules.Reset();
        CRulesTest::TearDown();
    }
    // The explosion's data starts 16 bytes into the message. Bytes 8 to 15, ahead of it, hold the
    // symbol given as the cause.
    f32 Inner(const CTestPeer::SMessage& m) { return ReadAt<f32>(m.bytes, 16 + 12); }
    f32 Outer(const CTestPeer::SMessage& m) { return ReadAt<f32>(m.bytes, 16 + 28); }
    CQorCollisionRules rules;
};

// Spilled tribs: count and reward of the last spill.
u32 g_spilled = 0;
// Kept in globals because the hook is a plain function. Nothing resets them between tests, so a
// test must cause a spill before it reads them.
u32 g_reward = 0;
void RecordSpill(CQorServer*, u64, u32 count, u32, u32 reward, u32)
{
    g_spilled = count;
    g_reward = reward;
}
} // namespace

// The pair [a, b] gives b * (1 - strength) + a * strength, so [10, 2] at 0.5 is 1 + 5 = 6. A plain
// number ignores the strength, be it written as a whole number or a real, and a missing key gives
// 0.
TEST_F(CDamageTest, TableValuesBlendPairsByStrengthAndKeepPlainNumbers)
{
    CJson db;
    const char* text = R"({"k": {"pair": [10, 2], "plain": 10.0, "whole": 10}})";
    ASSERT_EQ(db.ParseText(text, std::strlen(text)), kOk);
    ASSERT_EQ(db.BuildCache(), kOk);
    struct SCase
    {
        const char* name;
        f32 strength;
        f32 expected;
    };
    for (const SCase& c : {SCase{"pair", 1.0f, 10.0f}, SCase{"pair", 0.0f, 2.0f}, SCase{"pair", 0.5f, 6.0f},
                           SCase{"plain", 0.0f, 10.0f}, SCase{"whole", 0.3f, 10.0f}, SCase{"missing", 1.0f, 0.0f}})
        EXPECT_FLOAT_EQ(QorRealOrBlend(db, Sym("k"), c.name, c.strength), c.expected) << c.name << " " << c.strength;
}

TEST_F(CDamageTest, TribLossRewardsTheDealerAndDazeStunsOnTheThirdHitWithABoundedSpin)
{
    SQorPlayerRecord* victim = Seat(1, 1, kForm);
    Seat(2, 2, kForm);
    GetRuleHooks().spillTribs = &RecordSpill;
    victim->tribs = 7;
    SQorDamageValues loss;
    // Half of 7 tribs is 3.5, and 4 are lost: the victim keeps 3 and the spill hook is told of 4.
    loss.triblossmul = 0.5f;
    server->ApplyPlayerDamage(Sym("throw"), victim, 1, {0, 0, 0}, {0, 0, 0}, loss, 2, true, true, false);
    EXPECT_EQ(victim->tribs, 3u);
    EXPECT_EQ(g_spilled, 4u);
    EXPECT_EQ(g_reward, 2u);
    EXPECT_NE(victim->flags & SQorPlayerRecord::kKnocked, 0u);

    SQorDamageValues daze;
    // Each hit adds 4 to the daze total against a meter of 10. Two hits make 8 and leave the
    // victim awake, and the third makes 12 and stuns it.
    daze.daze = 4.0f;
    server->ApplyPlayerDamage(Sym("throw"), victim, 1, {0, 0, 0}, {0, 0, 0}, daze, 2, true, true, false);
    server->ApplyPlayerDamage(Sym("throw"), victim, 1, {0, 0, 0}, {0, 0, 0}, daze, 2, true, true, false);
    EXPECT_EQ(victim->stunTime, 0.0f);
    CPhBody* body = Body(server->FindEntity(victim->entityId));
    server->ApplyPlayerDamage(Sym("throw"), victim, 1, {1, 0, 0}, {0, 0, 200}, daze, 2, true, true, false);
    EXPECT_FLOAT_EQ(victim->stunTime, 3.0f) << "recovery 1 + stun time 2";
    EXPECT_FLOAT_EQ(victim->stunSpinTime, 2.0f);
    const CVector3 w = body->GetAngularVelocity();
    // The spin comes to 30 pi, about 94.25 radians per second, although the push is as strong as
    // 200. The linear velocity still takes the whole 200.
    EXPECT_NEAR(std::sqrt(Dot(w, w)), 94.24778f, 0.05f);
    EXPECT_NEAR(body->linearVelocity.z, 200.0f, 1e-3f);
    // Further daze is not counted while stunned.
    server->ApplyPlayerDamage(Sym("throw"), victim, 1, {0, 0, 0}, {0, 0, 0}, daze, 2, true, true, false);
    // Three counted hits of 4 make 12. The fourth hit landed during the stun and would have made
    // it 16.
    EXPECT_FLOAT_EQ(victim->dazeTotal, 12.0f);
    const auto damages = Received("SQorPlayerDamage");
    ASSERT_FALSE(damages.empty());
    EXPECT_EQ(damages[0].bytes.size(), 32u);
    // The message names the dealer's slot first and the victim's slot after it.
    EXPECT_EQ(ReadAt<u32>(damages[0].bytes, 0), 2u);
    EXPECT_EQ(ReadAt<u32>(damages[0].bytes, 4), 1u);
}

TEST_F(CDamageTest, DamageOutsidePlayDoesNothingAndAPostMatchTableHitAppliesNothing)
{
    SQorPlayerRecord* victim = Seat(1, 1, kForm);
    SQorDamageValues hit;
    hit.damage = 10.0f;
    // The two refusals are checked on separate paths: a direct hit after the round, then a whole
    // damage table after the match. The table would deal 4 through its player entry if it were
    // applied.
    server->matchState = kMatchStatePostRound;
    server->ApplyPlayerDamage(Sym("throw"), victim, 1, {0, 0, 0}, {0, 0, 0}, hit, 8, true, true, false);
    EXPECT_EQ(victim->damageTotal, 0.0f);
    server->matchState = kMatchStatePostMatch;
    // The bar in the key steps into a nested object, here the blast object inside t_hurtself. An
    // empty symbol comes back when nothing was applied.
    EXPECT_EQ(server->ApplyDamageTable(Sym("spawn"), ~0ull, server->weaponsConfig, Sym("t_hurtself|blast"),
                                       server->FindEntity(victim->entityId), {0, 1, 0}, {1, 0, 0}, {1, 0, 0}, 1.0f,
                                       true),
              CSymbol64());
    EXPECT_EQ(victim->damageTotal, 0.0f);
    EXPECT_TRUE(Received("SQorPlayerDamage").empty());
}

TEST_F(CDamageTest, CurvesBracketAndBlendByTheLookupValue)
{
    Seat(1, 1, kForm);
    struct SCase
    {
        f32 value;
        bool interpolate;
        f32 damage;
        f32 stun;
        f32 spin;
    };
    // The form's curve has rows at 0, 10 and 20. With blending, 15 lies halfway between the last
    // two: damage (10 + 30) / 2 = 20, stun 2 and spin 135 degrees. Without blending the lower row
    // is used as it stands. Values beyond either end take the end row. The factor 0.017453292
    // turns the form's degrees into the radians that the lookup returns.
    const SCase cases[] = {
        {15.0f, true, 20.0f, 2.0f, 135.0f * 0.017453292f},
        {25.0f, true, 30.0f, 3.0f, 180.0f * 0.017453292f},
        {-5.0f, true, 0.0f, 0.0f, 0.0f},
        {-5.0f, false, 0.0f, 0.0f, 0.0f},
        {10.0f, true, 10.0f, 1.0f, 90.0f * 0.017453292f},
        {15.0f, false, 10.0f, 1.0f, 90.0f * 0.017453292f},
    };
    for (const SCase& c : cases)
    {
        const SQorDamageValues v = server->LookupDamageCurve(1, Sym("curve"), 0.0f, 1.0f, c.value, c.interpolate);
        EXPECT_FLOAT_EQ(v.damage, c.damage) << c.value << " " << c.interpolate;
        EXPECT_FLOAT_EQ(v.stun, c.stun) << c.value;
        EXPECT_NEAR(v.spin, c.spin, 1e-5f) << c.value;
    }
}

// The countdown starts at maxtime 5 and the player can die once mintime 1 has passed, that is from
// 4 downwards. Condemning again at 4.5 does nothing, as just 0.5 has gone by. At 3.9 it is 1.1,
// and the player is taken out of play.
TEST_F(CDamageTest, ACondemnedPlayerIsOnlyCheckedAgainAndDiesOnceItsLeastTimeHasPassed)
{
    SQorPlayerRecord* victim = Seat(1, 1, kForm);
    server->CondemnPlayer(victim, 1, false);
    EXPECT_NE(victim->flags & SQorPlayerRecord::kCondemned, 0u);
    EXPECT_FLOAT_EQ(victim->condemnCountdown, 5.0f);
    // Condemnation fills the damage up to the form's limit of 100, whatever the total was before.
    EXPECT_FLOAT_EQ(victim->damageTotal, 100.0f);
    victim->condemnCountdown = 4.5f;
    server->CondemnPlayer(victim, 1, false);
    EXPECT_FLOAT_EQ(victim->condemnCountdown, 4.5f) << "a second condemnation does not restart the countdown";
    EXPECT_EQ(victim->flags & SQorPlayerRecord::kOutOfPlay, 0u);
    victim->condemnCountdown = 3.9f;
    server->CondemnPlayer(victim, 1, false);
    EXPECT_NE(victim->flags & SQorPlayerRecord::kOutOfPlay, 0u);
    const auto deaths = Received("SQorPlayerDeath");
    ASSERT_EQ(deaths.size(), 1u);
    // The upper byte of the first 16 bits holds the cause of death.
    EXPECT_EQ(ReadAt<u16>(deaths[0].bytes, 0) >> 8, 3);
}

TEST_F(CDamageTest, BlastRadiiComeFromANumberOrAPair)
{
    struct SCase
    {
        const char* key;
        f32 inner;
        f32 outer;
    };
    // The blasts go off at x = 50 with nobody seated, so the messages are all there is to check.
    // In t_one the array has a single element: it is read as the inner radius, and the outer one
    // falls back to 1, smaller than the inner.
    for (const SCase& c : {SCase{"t_plain", 0.0f, 5.0f}, SCase{"t_land", 1.0f, 5.0f}, SCase{"t_one", 2.0f, 1.0f}})
        server->Explode(~0ull, &server->weaponsConfig, Sym(c.key), {50, 0, 0}, Sym("spawn"), 1.0f);
    const auto explosions = Received("SQorExplosion");
    ASSERT_EQ(explosions.size(), 3u);
    EXPECT_EQ(Inner(explosions[0]), 0.0f);
    EXPECT_EQ(Outer(explosions[0]), 5.0f);
    EXPECT_EQ(Inner(explosions[1]), 1.0f);
    EXPECT_EQ(Outer(explosions[1]), 5.0f);
    EXPECT_EQ(Inner(explosions[2]), 2.0f);
    EXPECT_EQ(Outer(explosions[2]), 1.0f);
}

// t_zero sets two traps at once. A duration of 0 must keep the blast out of the zone without
// losing the message, and equal radii of 3 would make a falloff that divides by inner minus outer
// divide by zero.
TEST_F(CDamageTest, AnExplosionWithoutDurationStillSendsItsMessageAndHitsAPlayerOnceWithEqualRadii)
{
    SQorPlayerRecord* victim = Seat(1, 1, kForm, {1, 0, 0});
    SQorEntity* form = server->FindEntity(victim->entityId);
    // A second body of the form inside the blast: the form is hit once, through its root body.
    const SPhItemHandle extra = m_cubes.Make(server->GetZone(), {-1, 0, 0}, true);
    form->bodySet->bodies.Add(extra);
    // The new body must carry the form's id as its owner. The body query then meets the same form
    // twice, and the damage must still be dealt once.
    form->SetBodiesOwnerId(form->id);
    const u64 blastsBefore = server->GetZone()->blasts.Count();
    server->Explode(~0ull, &server->weaponsConfig, Sym("t_zero"), {0, 0, 0}, Sym("spawn"), 1.0f);
    EXPECT_EQ(server->GetZone()->blasts.Count(), blastsBefore);
    const auto explosions = Received("SQorExplosion");
    ASSERT_EQ(explosions.size(), 1u);
    EXPECT_EQ(explosions[0].bytes.size(), 128u);
    EXPECT_EQ(ReadAt<u32>(explosions[0].bytes, 16 + 92), 0x2Eu);
    // A division by the zero gap between the radii would show up here as not a number.
    EXPECT_FALSE(std::isnan(ReadAt<f32>(explosions[0].bytes, 16 + 32)));
    EXPECT_FLOAT_EQ(victim->damageTotal, 3.0f) << "strength 1 within equal radii; hit once";
    ASSERT_EQ(Received("SQorPlayerDamage").size(), 1u);

    // The counterpart: t_plain lasts 0.1, so exactly one blast is added to the zone.
    server->Explode(~0ull, &server->weaponsConfig, Sym("t_plain"), {0, 0, 0}, Sym("spawn"), 1.0f);
    EXPECT_EQ(server->GetZone()->blasts.Count(), blastsBefore + 1);
}

// Both requests share a place and differ in weapon and cause. The cause symbol, at byte 8 of each
// message, shows which one went off first. One call must empty the whole queue.
TEST_F(CDamageTest, QueuedExplosionsGoOffInRequestOrderInOneSubStep)
{
    server->QueueExplosion(~0ull, &server->weaponsConfig, Sym("t_one"), {50, 0, 0}, Sym("first"), 1.0f);
    server->QueueExplosion(~0ull, &server->weaponsConfig, Sym("t_plain"), {50, 0, 0}, Sym("second"), 1.0f);
    GetServerHooks().detonateExplosions(server);
    EXPECT_TRUE(server->pendingExplosions.IsEmpty());
    const auto explosions = Received("SQorExplosion");
    ASSERT_EQ(explosions.size(), 2u);
    EXPECT_EQ(ReadAt<u64>(explosions[0].bytes, 8), Sym("first").Value());
    EXPECT_EQ(ReadAt<u64>(explosions[1].bytes, 8), Sym("second").Value());
}

TEST_F(CDamageTest, ABlastDealsDamageByDistanceAndPushesObjectsOutward)
{
    // Seated at x = 60, far outside the radius of 5, so the source takes no part in the blast's
    // effects.
    SQorPlayerRecord* shooter = Seat(2, 2, kForm, {60, 0, 0});
    SQorPlayerRecord* near = Seat(1, 1, kForm, {0, 0, 0});
    // Cubes span [0, 1] from where they are placed.
    SQorPlayerRecord* edge = Seat(3, 1, kForm, {0, 0, 4.4f});
    SQorEntity* crate = Make("actor|npc", {-2.5f, 0, 0});
    const u64 foes = server->Explode(shooter->entityId, &server->weaponsConfig, Sym("t_plain"), {0, 0, 0},
                                     Sym("spawn"), 1.0f);
    // The foes are the two players of the other alliance. The crate is pushed but not counted.
    EXPECT_EQ(foes, 2u);
    EXPECT_FLOAT_EQ(near->damageTotal, 10.0f) << "the blast centre lies inside the cube: full strength";
    // Distance along the horizontal direction to the body's centre (0.5, 4.9) of its nearest corner (0, 4.4).
    const f32 l = 4.4f * 4.9f / std::sqrt(0.25f + 4.9f * 4.9f);
    // Strength runs from 1 at the inner radius 0 to 0 at the outer radius 5. Here l is about
    // 4.377, which gives a strength near 0.125 and a damage of about 1.75 + 1.25 = 3.
    const f32 strength = (l - 5.0f) / (0.0f - 5.0f);
    EXPECT_NEAR(edge->damageTotal, 2.0f * (1.0f - strength) + 10.0f * strength, 1e-4f);
    // The crate spans x from -2.5 to -1.5, so outward from the blast means toward negative x.
    EXPECT_LT(Body(crate)->linearVelocity.x, 0.0f);
}

TEST_F(CDamageTest, ConeDistanceIsZeroInsideAndMeasuresToTheCapsAndTheRim)
{
    const CVector3 o = {0, 0, 0};
    // Length 2 on purpose: the distances expected below hold only if the function takes the
    // direction from the axis and not its length.
    const CVector3 axis = {0, 0, 2};
    // The full opening angle. Half of it has a slope of 0.5, so the cone's radius is half the
    // distance along the axis.
    const f32 angle = 2.0f * std::atan(0.5f);
    EXPECT_EQ(QorConeDistance(o, axis, 0.0f, 1.0f, 10.0f, angle, {0, 0, 5}), 0.0f);
    // The near cap is at 1 and the far cap at 10, so points on the axis at 0.25 and 12 miss by
    // 0.75 and 2.
    EXPECT_FLOAT_EQ(QorConeDistance(o, axis, 0.0f, 1.0f, 10.0f, angle, {0, 0, 0.25f}), 0.75f);
    EXPECT_FLOAT_EQ(QorConeDistance(o, axis, 0.0f, 1.0f, 10.0f, angle, {0, 0, 12}), 2.0f);
    // Beside the cone at z = 4 (rim radius 2 there): the distance to the side line y = z / 2.
    EXPECT_NEAR(QorConeDistance(o, axis, 0.0f, 1.0f, 10.0f, angle, {0, 6, 4}), 4.0f / std::sqrt(1.25f), 1e-4f);
}

TEST_F(CDamageTest, ABombsProximityHealsFriendsArmsOnBombsAndLeavesWhatIsOutsideItsCapsule)
{
    SQorPlayerRecord* inside = Seat(1, 1, kForm, {1, 0, 0});
    // Same alliance and same damage as the player inside, so its distance is the one thing that
    // can spare it.
    SQorPlayerRecord* outside = Seat(2, 1, kForm, {8, 0, 0});
    SQorPlayerRecord* condemned = Seat(3, 1, kForm, {0, 0, 1});
    inside->damageTotal = 3.0f;
    outside->damageTotal = 3.0f;
    condemned->damageTotal = 3.0f;
    condemned->flags |= SQorPlayerRecord::kCondemned;
    SQorEntity* bomb = Make("actor|bomb|sticky", {-1, 0, 0});
    Make("actor|bomb|other", {0, 0, -1.5f});
    SQorProximityVisitor visitor;
    visitor.server = server;
    visitor.bomb = bomb;
    visitor.bombCentre = Body(bomb)->centre;
    // Two spheres, each given as centre and radius, span the capsule. It narrows from radius 1 to
    // 0.5 and covers x from -1.5 to 2.5. The player placed at 1 lies within that reach, the one at
    // 8 does not.
    visitor.spheres[0] = {-0.5f, 0.5f, 0.5f, 1.0f};
    visitor.spheres[1] = {2.0f, 0.5f, 0.5f, 0.5f};
    visitor.ownerAlliance = 1;
    // Each relation to the bomb has its own action. Here friends are healed and bombs are armed.
    visitor.actions[SQorProximityVisitor::kFriend] = ZYR_SYM("heal");
    visitor.actions[SQorProximityVisitor::kBomb] = ZYR_SYM("detonate");
    visitor.healAmount = 5.0f;
    SQorBodyQueryBuffers buffers;
    // The box is built from a sphere of radius 20 and so takes in the player at x = 8 as well.
    // Leaving that player out is the visitor's work, not the query's.
    ASSERT_TRUE(QorVisitBodiesInBox(server->GetZone(), SPhDop18::FromSphere({0, 0, 0}, 20.0f), 7, 0, 0, &buffers,
                                    &QorVisitProximity, &visitor));
    EXPECT_EQ(inside->damageTotal, 0.0f) << "a heal of 5 on 3 leaves 0";
    EXPECT_EQ(outside->damageTotal, 3.0f);
    EXPECT_EQ(condemned->damageTotal, 3.0f) << "a condemned player is not healed";
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::ArmBomb), 2u) << "the bomb itself and the other bomb";
}

namespace
{
// Two forms facing each other on the x axis: A at -1, B at +1, the normal pointing from B to A.
SQorPendingAttack Attack(u64 a, u64 b, u32 flags, f32 speedA, f32 speedB, f32 levelA, f32 levelB)
{
    SQorPendingAttack attack;
    attack.idA = a;
    attack.idB = b;
    // Each flag is a pair of neighbouring bits: the named one is for side A and the next higher
    // one for side B. The callers rely on this with "* 3" for both sides and "<< 1" for B.
    attack.sideFlags = flags;
    attack.pointA = {-0.5f, 0, 0};
    attack.pointB = {0.5f, 0, 0};
    attack.normal = {-1, 0, 0};
    attack.velocityA = {speedA, 0, 0};
    // B's speed is negated, so that positive speeds on both sides mean that the two run toward
    // each other.
    attack.velocityB = {-speedB, 0, 0};
    attack.levelA = levelA;
    attack.levelB = levelB;
    return attack;
}
} // namespace

// With equal levels the faster charger is the stronger one. On a tie A attacks, so B is the
// victim. A spawning side attacks even at speed 1 against 9.
TEST_F(CDamageTest, OfTwoChargersTheStrongerWinsATieGoesToAAndSpawningBeatsCharging)
{
    SQorPlayerRecord* a = Seat(1, 1, kForm, {-1, 0, 0});
    SQorPlayerRecord* b = Seat(2, 2, kForm, {1, 0, 0});
    struct SCase
    {
        const char* what;
        u32 flags;
        f32 speedA;
        f32 speedB;
        SQorPlayerRecord* victim;
    };
    const u32 both = SQorPendingAttack::kChargingA * 3;
    const SCase cases[] = {
        {"B faster", both, 2.0f, 3.0f, a},
        {"a tie", both, 3.0f, 3.0f, b},
        {"A spawning against a faster charger", both | SQorPendingAttack::kSpawningA, 1.0f, 9.0f, b},
    };
    for (const SCase& c : cases)
    {
        // The three cases share the two players, so damage and the spawning flag left by one case
        // must be cleared before the next.
        a->damageTotal = b->damageTotal = 0.0f;
        a->flags &= ~SQorPlayerRecord::kSpawning;
        rules.OnPlayerHitPlayer(Attack(a->entityId, b->entityId, c.flags, c.speedA, c.speedB, 1.0f, 1.0f));
        // The condition comes down to two outcomes: the victim takes the form's charge damage of
        // 30, or 0 when A was spawning.
        EXPECT_FLOAT_EQ(c.victim->damageTotal, c.victim == a && (c.flags & SQorPendingAttack::kSpawningA) == 0
                                                   ? 30.0f
                                                   : (c.flags & SQorPendingAttack::kSpawningA) != 0 ? 0.0f : 30.0f)
            << c.what;
        EXPECT_FLOAT_EQ((c.victim == a ? b : a)->damageTotal, 0.0f) << c.what;
    }
    const auto hits = Received("SQorPlayerHit");
    ASSERT_EQ(hits.size(), 3u);
    // The first 16 bits pack the kind of hit in the lowest four bits, then the attacker's slot,
    // then the victim's slot. Here a charge, kind 2, goes from slot 2 to slot 1.
    EXPECT_EQ(ReadAt<u16>(hits[0].bytes, 0), 2 | 2 << 4 | 1 << 8);
    EXPECT_EQ(ReadAt<u16>(hits[1].bytes, 0), 2 | 1 << 4 | 2 << 8);
    EXPECT_EQ(ReadAt<u16>(hits[2].bytes, 0), 2 | 1 << 4 | 2 << 8) << "the spawning side attacks";
}

TEST_F(CDamageTest, AChargeIntoARaisedShieldHurtsTheChargerAndAPerfectBlockTellsOnlyTheDefender)
{
    u64 chargerPeerId = 0;
    // The charger gets a peer of its own, and the defender is seated on the watcher's peer, whose
    // messages Received reads. That keeps the messages sent to the two players apart.
    CTestPeer* chargerPeer = AddPeer("charger", 1, &chargerPeerId);
    chargerPeer->Listen("SQorPerfectEvent");
    SQorPlayerRecord* charger = Seat(1, 1, kForm, {-1, 0, 0}, chargerPeerId);
    SQorPlayerRecord* defender = Seat(2, 2, kForm, {1, 0, 0}, watcherId);
    // Set to a nonzero value so that the perfect block can be seen to clear it.
    defender->damageCooldown = 4.0f;
    // Shifting the shield flag by one bit moves it from side A to side B, the defender.
    SQorPendingAttack attack = Attack(charger->entityId, defender->entityId,
                                      SQorPendingAttack::kChargingA | SQorPendingAttack::kShieldA << 1, 3.0f, 0.0f,
                                      1.0f, 1.0f);
    // Half a shield lies between the 0.8 and 0.2 of the form's "perfect" pair, which makes the
    // block a perfect one.
    attack.shieldB = 0.5f;
    rules.OnPlayerHitPlayer(attack);
    EXPECT_FLOAT_EQ(charger->damageTotal, 7.0f);
    EXPECT_EQ(defender->damageTotal, 0.0f);
    EXPECT_EQ(defender->damageCooldown, 0.0f);
    EXPECT_EQ(Stat(2, "ShieldPerfect"), 1);
    const auto perfect = Received("SQorPerfectEvent");
    ASSERT_EQ(perfect.size(), 1u);
    EXPECT_EQ(perfect[0].bytes[0], 0x12);
    EXPECT_TRUE(chargerPeer->Of("SQorPerfectEvent").empty()) << "only the defender hears of its perfect block";
    const auto hits = Received("SQorPlayerHit");
    ASSERT_EQ(hits.size(), 1u);
    // The lowest four bits hold the kind of hit: 1 for this shield hit, where a charge gives 2 and
    // a shot 3.
    EXPECT_EQ(ReadAt<u16>(hits[0].bytes, 0) & 0xF, 1);
}

TEST_F(CDamageTest, OverkillTrimsTheDamageThatWouldPassTheLimit)
{
    SQorPlayerRecord* a = Seat(1, 1, kForm, {-1, 0, 0});
    SQorPlayerRecord* b = Seat(2, 2, kForm, {1, 0, 0});
    a->overkillLimit = 20.0f;
    a->overkillMultiplier = 0.5f;
    // The charge of 30 would bring the total to 110. The excess of 11 is taken off the damage,
    // which leaves 19 and a total of 99. That is one below the limit, so the victim is not
    // condemned.
    b->damageTotal = 80.0f;
    rules.OnPlayerHitPlayer(Attack(a->entityId, b->entityId, SQorPendingAttack::kChargingA, 3.0f, 0.0f, 1.0f, 1.0f));
    EXPECT_FLOAT_EQ(b->damageTotal, 99.0f) << "x = 30 + 80 - 100 + 1 = 11: damage 19";
    EXPECT_EQ(b->flags & SQorPlayerRecord::kCondemned, 0u);
    const auto hits = Received("SQorPlayerHit");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_FLOAT_EQ(ReadAt<f32>(hits[0].bytes, 6), 19.0f);
    // What was trimmed comes back as push: the transferred value of 10 is multiplied by 1 + 11 *
    // 0.5 = 6.5, which gives 65.
    EXPECT_FLOAT_EQ(ReadAt<f32>(hits[0].bytes, 10), 10.0f * (1.0f + 11.0f * 0.5f));
}

TEST_F(CDamageTest, ShotsDamageFoesAndNeverCondemnWithoutShotsKill)
{
    SQorPlayerRecord* shooter = Seat(2, 2, kForm, {5, 0, 0});
    SQorPlayerRecord* victim = Seat(1, 1, kForm, {0, 0, 0});
    victim->damageTotal = 90.0f;
    // Static, so that the lambda below can use it without a capture and still turn into the plain
    // function pointer that the hook needs. It is assigned on its own line because a static
    // initialiser would run just once.
    static SQorProjectileView s_projectile;
    s_projectile = {2, 5, shooter->entityId};
    GetRuleHooks().getProjectile = [](CQorServer*, u64, SQorProjectileView* out)
    {
        *out = s_projectile;
        return true;
    };
    SQorEntity* shot = Make("actor|npc|trib|projectile", {1, 0, 0});
    SQorCollisionEvent event;
    event.idA = victim->entityId;
    event.idB = shot->id;
    event.entityA = server->FindEntity(victim->entityId);
    event.entityB = shot;
    EXPECT_EQ(rules.OnShotHitPlayer(&event), 0);
    // The total stops at the form's limit of 100 and the player is still not condemned, which a
    // charge that reached the limit could bring about.
    EXPECT_FLOAT_EQ(victim->damageTotal, 100.0f);
    EXPECT_EQ(victim->flags & SQorPlayerRecord::kCondemned, 0u);
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::TribImpact), 1u);
    const auto hits = Received("SQorPlayerHit");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(ReadAt<u16>(hits[0].bytes, 0), 3 | 2 << 4 | 1 << 8);
    EXPECT_EQ(ReadAt<u64>(hits[0].bytes, 30), shooter->entityId);

    // A condemned player hit once its least time has passed dies.
    victim->flags |= SQorPlayerRecord::kCondemned;
    // A countdown of 3 out of 5 means that 2 have passed, more than the least time of 1, so this
    // hit kills.
    victim->condemnCountdown = 3.0f;
    rules.OnShotHitPlayer(&event);
    EXPECT_NE(victim->flags & SQorPlayerRecord::kOutOfPlay, 0u);
    const auto deaths = Received("SQorPlayerDeath");
    ASSERT_EQ(deaths.size(), 1u);
    EXPECT_EQ(ReadAt<u16>(deaths[0].bytes, 0) >> 8, CQorServer::kDeathCondemned);
    // The victim is put back in play, so that being out of play is not what stops the next shot.
    victim->flags &= ~SQorPlayerRecord::kOutOfPlay;

    // A team mate's shot does nothing.
    s_projectile.ownerSlot = 3;
    Seat(3, 1, kForm, {9, 0, 0});
    victim->damageTotal = 0.0f;
    rules.OnShotHitPlayer(&event);
    EXPECT_EQ(victim->damageTotal, 0.0f);
}

TEST_F(CDamageTest, ADropInLandingOnAnotherPlayerBlastsOnceAndTheLandersSelfTableSparesIt)
{
    // Placed 1.5 above the other player. Cubes are one unit high, so there is a gap of 0.5 between
    // them, and the contact is made by hand below.
    SQorPlayerRecord* lander = Seat(1, 1, kForm, {0, 1.5f, 0});
    SQorPlayerRecord* below = Seat(2, 2, kForm, {0, 0, 0});
    lander->flags |= SQorPlayerRecord::kSpawning;
    const u32 contact = server->GetZone()->FindOrCreateContact(Body(server->FindEntity(lander->entityId))->self,
                                                               Body(server->FindEntity(below->entityId))->self);
    ASSERT_NE(contact, kPhNoIndex);
    SQorCollisionEvent first;
    first.record.contact = server->GetZone()->contacts.At(contact)->self;
    first.idA = lander->entityId;
    first.idB = below->entityId;
    first.entityA = server->FindEntity(lander->entityId);
    first.entityB = server->FindEntity(below->entityId);
    // The physics can report one touch from either side, so the same contact is sent a second time
    // with ids and entities swapped. The first event clears the spawning flag, and the second then
    // finds no landing left to play.
    SQorCollisionEvent second = first;
    std::swap(second.idA, second.idB);
    std::swap(second.entityA, second.entityB);
    rules.Dispatch("actor|player", "actor|player", &first);
    rules.Dispatch("actor|player", "actor|player", &second);
    EXPECT_EQ(Received("SQorExplosion").size(), 1u);
    EXPECT_EQ(lander->flags & SQorPlayerRecord::kSpawning, 0u);
    EXPECT_NE(lander->flags & SQorPlayerRecord::kLandingPlayed, 0u);
    EXPECT_FLOAT_EQ(below->damageTotal, 10.0f);
    EXPECT_EQ(lander->damageTotal, 0.0f) << "the empty self table spares the lander";
}

TEST_F(CDamageTest, APostMatchLandingWithANibbleSetsOffTheSmallBlastOnce)
{
    SQorPlayerRecord* lander = Seat(1, 1, kForm);
    server->matchState = kMatchStatePostMatch;
    // A value of 1 in these bits picks the small blast. The spawning flag is not set here, so the
    // landing rests on these bits alone.
    lander->flags |= 1ull << SQorPlayerRecord::kPostMatchBlastShift;
    SQorEntity* platform = Make("level|platform", {0, -2, 0});
    const u32 contact = server->GetZone()->FindOrCreateContact(Body(server->FindEntity(lander->entityId))->self,
                                                               Body(platform)->self);
    ASSERT_NE(contact, kPhNoIndex);
    SQorCollisionEvent event;
    event.record.contact = server->GetZone()->contacts.At(contact)->self;
    event.idA = lander->entityId;
    event.idB = platform->id;
    event.entityA = server->FindEntity(lander->entityId);
    event.entityB = platform;
    rules.ApplySpawnImpact(1, &event);
    // The same event again: the first call has used up the blast, so no second explosion may
    // follow.
    rules.ApplySpawnImpact(1, &event);
    const auto explosions = Received("SQorExplosion");
    ASSERT_EQ(explosions.size(), 1u);
    // The outer radius tells the blasts apart: 1 for the small one, 2 for the large one and 5 for
    // the form's own landing blast.
    EXPECT_EQ(Outer(explosions[0]), 1.0f) << "postmatch_small_blast";
}

TEST_F(CDamageTest, APlatformTiltedBeyondTheGroundAngleGivesNoLanding)
{
    SQorPlayerRecord* lander = Seat(1, 1, kForm);
    lander->flags |= SQorPlayerRecord::kSpawning;
    SQorEntity* form = server->FindEntity(lander->entityId);
    form->flags |= SQorEntity::kFlagStanding;
    SQorEntity* platform = Make("level|platform", {0, -2, 0});
    SQorCollisionEvent event;
    event.idA = form->id;
    event.idB = platform->id;
    event.entityA = form;
    event.entityB = platform;
    // The tilt is the angle between the up vector and the y axis, and the form allows 30 degrees.
    // At 0.7 radians the touch is ignored and the player goes on spawning.
    form->upVector = {std::sin(0.7f), std::cos(0.7f), 0.0f}; // 40 degrees
    rules.OnPlayerPlatform(&event);
    EXPECT_NE(lander->flags & SQorPlayerRecord::kSpawning, 0u);
    // 0.3 radians is about 17 degrees, within the limit, so the same event now counts as a
    // landing.
    form->upVector = {std::sin(0.3f), std::cos(0.3f), 0.0f};
    rules.OnPlayerPlatform(&event);
    EXPECT_EQ(lander->flags & SQorPlayerRecord::kSpawning, 0u);
}

TEST_F(CDamageTest, AGibTouchedWithoutVacuumingIsKickedAndCollectingHealsDownToZero)
{
    SQorPlayerRecord* record = Seat(1, 1, kForm);
    SQorEntity* gib = Make("actor|npc|gib|small", {1, 0, 0});
    gib->flags |= SQorEntity::kFlagCollectable;
    SQorCollisionEvent event;
    event.idA = record->entityId;
    event.idB = gib->id;
    event.entityA = server->FindEntity(record->entityId);
    event.entityB = gib;
    record->damageTotal = 3.0f;
    rules.OnPlayerNpc(&event);
    EXPECT_EQ(GetRuleHookCalls(EQorRuleHook::KickObject), 1u);
    EXPECT_NE(server->FindEntity(gib->id), nullptr);
    // This flag is the one difference between the two calls: the first kicks the gib and leaves it
    // in the world, the second consumes it.
    record->flags |= SQorPlayerRecord::kVacuuming;
    rules.OnPlayerNpc(&event);
    EXPECT_EQ(server->FindEntity(gib->id), nullptr);
    // Healing stops at 0 and does not turn into negative damage.
    EXPECT_EQ(record->damageTotal, 0.0f);
    EXPECT_EQ(Stat(1, "Consumed"), 1);
    EXPECT_EQ(Received("SQorPlayRipple").size(), 1u);
}

TEST_F(CDamageTest, ABombsKindComesFromItsCategoryAndOnlyAfterTheBombPrefix)
{
    struct SCase
    {
        const char* category;
        bool flag;
        u64 queued;
        const char* kind;
    };
    // The kind is the part of the category after "actor|bomb|". The two shorter categories have no
    // such part, yet they still queue an explosion, with an empty kind. In the last case the flag
    // passed to the call suppresses the explosion altogether.
    const SCase cases[] = {
        {"actor|bomb|sticky", false, 1, "sticky"},
        {"actor|bomb", false, 1, nullptr},
        {"actor|bo", false, 1, nullptr},
        {"actor|bomb|sticky", true, 0, nullptr},
    };
    Seat(4, 1, kForm);
    for (const SCase& c : cases)
    {
        // Cleared for each case, so that the count and element 0 belong to the bomb under test.
        server->pendingExplosions.Clear();
        SQorEntity* bomb = Make(c.category, {2, 0, 0});
        bomb->ownerSlot = 4;
        CQorServer::DetonateBombOnRemoval(bomb, c.flag ? 1 : 0, 0);
        ASSERT_EQ(server->pendingExplosions.Count(), c.queued) << c.category;
        if (c.queued == 0)
            continue;
        const SQorPendingExplosion& request = server->pendingExplosions[0];
        EXPECT_EQ(request.kind, c.kind != nullptr ? Sym(c.kind) : CSymbol64()) << c.category;
        EXPECT_EQ(request.key, request.kind);
        // The explosion is credited to the form of the bomb's owner, slot 4, and not to the bomb,
        // which is being removed.
        EXPECT_EQ(request.sourceId, server->GetPlayer(4)->entityId);
        EXPECT_EQ(request.database, &server->powersConfig);
    }
}

TEST_F(CDamageTest, ALaunchWithoutAnAxisKeepsTheVelocityAcrossTheDirection)
{
    SQorEntity* crate = Make("actor|npc", {0, 0, 0});
    CPhBody* body = Body(crate);
    // Adding the difference to the current velocity sets it to exactly (3, 4, 0).
    body->AddLinearVelocity(CVector3{3, 4, 0} - body->linearVelocity, false);
    CVector3 out;
    // A zero vector stands for no axis.
    CVector3 axis = {0, 0, 0};
    CQorServer::LaunchVelocity(&out, body, 5.0f, 2.0f, 1.0f, {1, 0, 0}, &axis);
    // The results match these sums: along the direction 5 - 2 * 3 = -1, and across it 2 * 4 = 8.
    // The sideways part is scaled and kept, not dropped.
    EXPECT_NEAR(out.x, -1.0f, 1e-4f);
    EXPECT_NEAR(out.y, 8.0f, 1e-4f);
    EXPECT_NEAR(out.z, 0.0f, 1e-4f);
}

TEST_F(CDamageTest, AFormWithoutADamageLimitReportsAnyHitAsAWholeOne)
{
    // The form has no max_damage, so there is no limit to divide a hit by.
    SQorPlayerRecord* victim = Seat(1, 1, R"({"damage": {"modifiers": {"damage": 1.0}}})");
    SQorDamageValues hit;
    hit.damage = 5.0f;
    server->ApplyPlayerDamage(Sym("throw"), victim, 1, {0, 0, 0}, {0, 0, 0}, hit, 8, true, true, false);
    hit.damage = -5.0f;
    server->ApplyPlayerDamage(Sym("throw"), victim, 1, {0, 0, 0}, {0, 0, 0}, hit, 8, true, true, false);
    const auto damages = Received("SQorPlayerDamage");
    ASSERT_EQ(damages.size(), 2u);
    // This field gives the hit as a share of the damage limit. Without a limit a hit of 5 is
    // reported as 1, and the healing of 5 after it as 0.
    EXPECT_EQ(ReadAt<f32>(damages[0].bytes, 16), 1.0f);
    EXPECT_EQ(ReadAt<f32>(damages[1].bytes, 16), 0.0f);
    EXPECT_EQ(victim->damageTotal, 0.0f);
}

TEST_F(CDamageTest, TheConeBlastHitsWhatReachesIntoTheConeHarderNearerTheShooter)
{
    // Half a unit off on each axis puts the cube's centre on the origin, the tip of the cone. The
    // next two players have their centres on the axis at 2 and 7.
    SQorPlayerRecord* shooter = Seat(1, 1, kForm, {-0.5f, -0.5f, -0.5f});
    SQorPlayerRecord* near = Seat(2, 2, kForm, {1.5f, -0.5f, -0.5f});
    SQorPlayerRecord* far = Seat(3, 2, kForm, {6.5f, -0.5f, -0.5f});
    // Its centre is 6.5 off the axis at x = 3, where a half angle of 30 degrees gives the cone a
    // radius of about 1.7. That is too far for the cube to reach in.
    SQorPlayerRecord* aside = Seat(4, 2, kForm, {2.5f, 6.0f, -0.5f});
    SQorConeBlastVisitor cone;
    cone.server = server;
    cone.shooterId = shooter->entityId;
    cone.axis = {2, 0, 0};
    cone.nearDistance = 0.5f;
    cone.farDistance = 8.0f;
    cone.angle = 1.0471976f; // 60 degrees
    SQorBodyQueryBuffers buffers;
    // The box holds all four players, so it is the visitor that must pass over the shooter and the
    // player at the side.
    ASSERT_TRUE(QorVisitBodiesInBox(server->GetZone(), SPhDop18::FromSphere({4, 0, 0}, 10.0f), kQorQueryAll, 0, 0,
                                    &buffers, &QorVisitConeBlast, &cone));
    EXPECT_EQ(cone.foes, 2u);
    EXPECT_EQ(shooter->damageTotal, 0.0f);
    EXPECT_EQ(aside->damageTotal, 0.0f);
    EXPECT_GT(near->damageTotal, far->damageTotal);
    EXPECT_GT(far->damageTotal, 0.0f);
    // Falloff centre 0 is a straight line: strength = (far + r - distance) / (far + r - near).
    const f32 r = std::sqrt(0.75f);
    // With a distance of 2 the strength is 6.866 / 8.366, about 0.82, which makes roughly 16.4 of
    // the 20 damage.
    EXPECT_NEAR(near->damageTotal, 20.0f * (8.0f + r - 2.0f) / (8.0f + r - 0.5f), 1e-3f);
}

TEST_F(CDamageTest, ALandingBlastWithoutASelfTableHurtsTheLanderThroughThePlayerTable)
{
    std::string form = kForm;
    // The quotes are part of the search, so the whole name is swapped and the JSON stays well
    // formed. The lander's form now uses a blast without a "self" table.
    form.replace(form.find("\"t_land\""), std::strlen("\"t_land\""), "\"t_hurtself\"");
    SQorPlayerRecord* lander = Seat(1, 1, form.c_str(), {0, 1.5f, 0});
    SQorPlayerRecord* below = Seat(2, 2, kForm, {0, 0, 0});
    lander->flags |= SQorPlayerRecord::kSpawning;
    // The spawning flag is cleared as soon as the blast is queued, while the damage waits for the
    // queue to be set off. A second touch in between therefore cannot queue another blast.
    rules.QueueSpawnImpact(1);
    EXPECT_EQ(lander->flags & SQorPlayerRecord::kSpawning, 0u);
    ASSERT_EQ(server->pendingExplosions.Count(), 1u);
    server->DetonateQueuedExplosions();
    // Both players take the 4 of the player table, the lander from its own blast as well.
    EXPECT_FLOAT_EQ(lander->damageTotal, 4.0f);
    EXPECT_FLOAT_EQ(below->damageTotal, 4.0f);
}

TEST_F(CDamageTest, ATablesEffectEventsPlayOnTheDealerAndTheTargetAndAnObjectIsPushed)
{
    SQorPlayerRecord* dealer = Seat(1, 1, kForm, {5, 0, 0});
    SQorEntity* crate = Make("actor|npc", {0, 0, 0});
    const CSymbol64 result = server->ApplyDamageTable(Sym("throw"), dealer->entityId, server->weaponsConfig,
                                                      Sym("t_fx"), crate, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, 1.0f, true);
    EXPECT_EQ(result, CSymbol64()) << "a plain object has no category";
    // The object's transferred value of 3 is applied along the direction (0, 0, 1) and shows up as
    // a velocity of 3 in z.
    EXPECT_NEAR(Body(crate)->linearVelocity.z, 3.0f, 1e-4f);
    const auto effects = Received("SQorEntityFXEvent");
    // One event for each side, the dealer's first. Each message starts with the id of the entity
    // that it plays on, followed by the event's symbol.
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_EQ(ReadAt<u64>(effects[0].bytes, 0), dealer->entityId);
    EXPECT_EQ(ReadAt<u64>(effects[0].bytes, 8), Sym("swing").Value());
    EXPECT_EQ(ReadAt<u64>(effects[1].bytes, 0), crate->id);
    EXPECT_EQ(ReadAt<u64>(effects[1].bytes, 8), Sym("crack").Value());
}
