// The contact stage on real bodies: bumps, charge collisions, creatures and the ball, attach pairs and the trib
// projectiles' autotarget.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include "game/qorvale/environment/qor_match_link.h"
#include "numerics/random.h"
#include "physics/field_items.h"
#include "physics/ph_body.h"

#include <cmath>

namespace NZyrQorTest
{
namespace
{
// Bit of a player's words[0] that makes a meeting with an opponent a charge collision. The tests
// set it on slot 0 only, so the player in slot 0 is the one who charges.
constexpr u32 kCharging = 1u << 3;

// A test calls Make to write the configuration and build the environment, places unit cubes with
// Cube, and sets teams, state words or records directly on m_common. It then samples the contact
// spheres, moves bodies, runs one stage and compares body centres and record counts. Sampling
// comes before the stage because the stage works on the sampled spheres. Tests that go through
// several cases build a new environment for each, so no record or push carries over.
class QorContact : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        m_json = UseScratchData();
    }
    // The files are written before the environment is constructed, since that is when they are
    // read. std::to_string turns 1.0f into 1.000000, which stays a real literal; the configuration
    // tests show that integer literals are not taken as reals. The text in extra is pasted in
    // behind the contact object, so it has to begin with a comma.
    void Make(f32 strength = 1.0f, const std::string& extra = "")
    {
        WriteJson(m_json, "common_config.json",
                  R"({"contact": {"sphere_strength": )" + std::to_string(strength) + "}" + extra + "}");
        WriteJson(m_json, "weapons_definition.json", R"({"trib": {"autotarget": 5.0, "autotarget_angle": 90.0}})");
        m_common = std::make_unique<CTestCommon>(1, 0);
    }
    // The position is the cube's lower corner, so a cube made at x = 1.5 has its centre at 2.0,
    // which the expected values below count on. Without a slot the result is a plain body with an
    // entity; with one it becomes a player.
    SQorEntity* Cube(const CVector3& at, i64 slot = -1)
    {
        SQorEntity* entity = AddBodyEntity(m_common.get(), m_cubes.Make(m_common->GetZone(), at));
        if (slot >= 0)
        {
            // The slot and the entity have to name each other, and the form and class must be in
            // place before BuildPlayerConfig, which builds the player's configuration from them.
            entity->playerSlot = static_cast<u64>(slot);
            m_common->playerIds[slot] = entity->id;
            m_common->forms[slot] = R"({"fire": {"primary": "trib"}})";
            m_common->classes[slot] = 99;
            EXPECT_TRUE(m_common->BuildPlayerConfig(static_cast<u64>(slot)));
        }
        return entity;
    }
    static CPhBody* Root(SQorEntity* entity) { return PhGetBody(entity->GetRootBodyHandle()); }
    // Samples, lets a and b run into each other (b standing), then runs the contact stage.
    void Meet(SQorEntity* a, SQorEntity* b)
    {
        m_common->SampleContactSpheres(true);
        Root(a)->AddLinearVelocity({-1.0f, 0.0f, 0.0f}, false);
        // The callers place a at 1.5 and b at 0, so the centres close from 1.5 to 1.4 apart. Two
        // unit cubes have bounding radii of about 0.87 each, 1.73 together, so the spheres
        // overlap.
        Root(a)->Displace({-0.1f, 0.0f, 0.0f}, false);
        (void)b;
        m_common->RunContactSpheres();
    }

    std::string m_json;
    CCubeMaker m_cubes;
    // Null until Make has run; Cube and Meet need it. Being declared last, it is destroyed before
    // m_cubes.
    std::unique_ptr<CTestCommon> m_common;
};

TEST_F(QorContact, SameTeamPlayersOnlyBumpWhileOpponentsMakeAChargeCollision)
{
    for (bool sameTeam : {true, false})
    {
        Make();
        SQorEntity* a = Cube({1.5f, 0.0f, 0.0f}, 0);
        SQorEntity* b = Cube({0.0f, 0.0f, 0.0f}, 1);
        // The charge bit is set in both rounds, so the teams alone decide between a bump and a
        // charge collision.
        m_common->states[0].words[0] = kCharging;
        m_common->teams[0] = 1;
        m_common->teams[1] = sameTeam ? 1 : 2;
        const f32 before = Root(a)->centre.x - Root(b)->centre.x;
        Meet(a, b);
        const f32 after = Root(a)->centre.x - Root(b)->centre.x;
        if (sameTeam)
        {
            EXPECT_EQ(m_common->chargeCollisions.Count(), 0u);
            EXPECT_GT(after, before - 0.1f + 1e-3f) << "the bump pushed the two apart";
            // b starts at 0.5 and is pushed toward -x by half of what the gap regained: if the gap
            // went back from 1.4 to 1.5, b would be at 0.45.
            EXPECT_NEAR(Root(b)->centre.x, 0.5f - (after - (before - 0.1f)) * 0.5f, 1e-3f) << "equal shares";
        }
        else
        {
            ASSERT_EQ(m_common->chargeCollisions.Count(), 1u);
            EXPECT_EQ(m_common->chargeCollisions[0].startTime, -1) << "a live record";
            // The gap stays at 1.4, the result of the move in Meet alone.
            EXPECT_NEAR(after, before - 0.1f, 1e-5f) << "a charge is not bumped";
        }
        // Destroyed here because the assignment in Make would otherwise build the next environment
        // while this one still exists.
        m_common.reset();
    }
}

TEST_F(QorContact, TheBallIsOnlyPushedWhilePendingAttacksAreOff)
{
    Make();
    SQorEntity* player = Cube({1.5f, 0.0f, 0.0f}, 0);
    SQorEntity* ball = Cube({0.0f, 0.0f, 0.0f});
    // The ball is an ordinary cube without a slot; this id alone makes it the ball.
    m_common->ballId = ball->id;
    m_common->states[0].words[0] = kCharging;
    const CVector3 ballBefore = Root(ball)->centre;
    Meet(player, ball);
    EXPECT_EQ(m_common->chargeCollisions.Count(), 0u);
    // 2.0 less the 0.1 moved in Meet, so the stage itself added nothing to the player.
    EXPECT_NEAR(Root(player)->centre.x, 1.9f, 1e-5f) << "only the ball's sphere moves";
    EXPECT_LT(Root(ball)->centre.x, ballBefore.x - 1e-3f);
}

TEST_F(QorContact, TwoCreaturesSplitThePushAndAFinishedRecordBlocksThePair)
{
    for (bool finished : {false, true})
    {
        Make();
        SQorEntity* a = Cube({1.5f, 0.0f, 0.0f});
        SQorEntity* b = Cube({0.0f, 0.0f, 0.0f});
        // Plain entities take part in the stage only once they are tracked. No move is needed
        // here, because the cubes already overlap where they were placed.
        ASSERT_TRUE(m_common->TrackNpcSphere(a->id));
        ASSERT_TRUE(m_common->TrackNpcSphere(b->id));
        if (finished)
        {
            SQorChargeCollision* record = m_common->AddChargeCollision();
            // The ids are entered with b first, the reverse of the order in which the creatures
            // were made, so a record has to match its pair either way round.
            record->idA = b->id;
            record->idB = a->id;
            record->startTime = SQorChargeCollision::kOver;
        }
        const CVector3 ca = Root(a)->centre;
        const CVector3 cb = Root(b)->centre;
        m_common->SampleContactSpheres(true);
        m_common->RunContactSpheres();
        const f32 da = Root(a)->centre.x - ca.x;
        const f32 db = Root(b)->centre.x - cb.x;
        if (finished)
        {
            EXPECT_EQ(da, 0.0f);
            EXPECT_EQ(db, 0.0f);
        }
        else
        {
            EXPECT_GT(da, 1e-3f);
            EXPECT_NEAR(da, -db, 1e-5f);
        }
        m_common.reset();
    }
}

TEST_F(QorContact, AZeroSphereStrengthClearsThePushesAndMovesNothing)
{
    Make(0.0f);
    SQorEntity* a = Cube({1.5f, 0.0f, 0.0f});
    SQorEntity* b = Cube({0.0f, 0.0f, 0.0f});
    m_common->TrackNpcSphere(a->id);
    m_common->TrackNpcSphere(b->id);
    const CVector3 ca = Root(a)->centre;
    m_common->SampleContactSpheres(true);
    m_common->RunContactSpheres();
    EXPECT_EQ(Root(a)->centre.x, ca.x);
    // The spheres overlap as in the test above, but at strength 0 the stage must leave no push
    // behind for a later one to apply.
    EXPECT_EQ(m_common->npcSpheres[0].sphere.pushACount, 0.0f);
    // A creature whose entity went is dropped at the next stage.
    m_common->RemoveEntity(a->id);
    m_common->RunContactSpheres();
    // This player's centre is at 9.5 against 0.5 for the remaining creature, far out of reach.
    // Players are not counted among the creature spheres, so the one entry left is b's.
    SQorEntity* p = Cube({9.0f, 0.0f, 0.0f}, 0);
    (void)p;
    m_common->RunContactSpheres();
    EXPECT_EQ(m_common->npcSpheres.Count(), 1u);
}

// The projectile belongs to slot 0, and only the team of the player in slot 1 changes between the
// rounds: team 1 is the owner's own and must leave the path untouched.
TEST_F(QorContact, ProjectilesBendOnlyTowardOtherTeams)
{
    for (int targetTeam : {1, 2})
    {
        Make();
        Cube({0.0f, 0.0f, -20.0f}, 0);
        Cube({2.0f, 0.0f, 0.0f}, 1);
        SQorEntity* trib = Cube({-0.5f, 0.0f, -3.0f});
        std::snprintf(trib->category, sizeof(trib->category), "actor|npc|trib|projectile");
        // Ties the projectile to slot 0, whose team and weapon settings then apply to it.
        m_common->owners.push_back({trib->id, 0});
        m_common->teams[0] = 1;
        m_common->teams[1] = targetTeam;
        m_common->SampleContactSpheres(true);
        m_common->SampleContactSpheres(false);
        CPhBody* body = Root(trib);
        // The flight is the way from previousCentre to centre. Setting both equal before the move
        // makes it exactly one unit along z. The target then lies 2.5 across and 2 ahead, about
        // 3.2 away and 51 degrees off the path, which the settings 5.0 and 90.0 admit.
        body->previousCentre = body->centre;
        body->Displace({0.0f, 0.0f, 1.0f}, false);
        const CVector3 before = body->centre;
        m_common->AutotargetTribProjectiles();
        if (targetTeam == 1)
            EXPECT_EQ(Length(body->centre - before), 0.0f);
        else
            EXPECT_GT(body->centre.x, before.x + 1e-3f) << "bent toward the target";
        m_common.reset();
    }
}

TEST_F(QorContact, AttachPairsHoldBOnAsFeatureAndGoWhenBTurnsStatic)
{
    Make();
    SQorEntity* a = Cube({0.0f, 0.0f, 0.0f});
    SQorEntity* b = Cube({4.0f, 1.0f, 0.0f});
    SQorAttachPair* pair = m_common->AddAttachPair();
    pair->idA = a->id;
    pair->idB = b->id;
    // With the other fields left at their defaults, the update puts b's centre on the origin of
    // a's frame, wherever b was before; elements 9 and 10 of the matrix are that origin's x and y.
    m_common->UpdateAttachPairs();
    ASSERT_EQ(m_common->attachPairs.Count(), 1u);
    CMatrix34 frame;
    Root(a)->GetBodyFrame(&frame);
    EXPECT_NEAR(Root(b)->centre.x, frame.m[9], 1e-4f);
    EXPECT_NEAR(Root(b)->centre.y, frame.m[10], 1e-4f);
    // A static body can no longer be carried along, so the next update drops the pair instead of
    // moving it.
    Root(b)->params.stateFlags |= CPhBody::kStateFixed;
    m_common->UpdateAttachPairs();
    EXPECT_EQ(m_common->attachPairs.Count(), 0u);
    // The earlier pointer belongs to a record that has been removed, so a new one is fetched.
    pair = m_common->AddAttachPair();
    pair->idA = a->id;
    pair->idB = 999999;
    m_common->UpdateAttachPairs();
    EXPECT_EQ(m_common->attachPairs.Count(), 0u) << "a pair whose entity is gone";
}
// A match owner that only answers its match state.
class CStateLink : public IQorMatchLink
{
public:
    i32 GetMatchState() const override { return state; }
    bool GetServerPlayer(u64, SQorServerPlayerView*) const override { return false; }
    void ApplyHit(SQorEnvironment*, CSymbol64, u64, const CJson&, CSymbol64, SQorEntity*, const CVector3&,
                  const CVector3&, const CVector3&, f32, u32) override
    {
    }
    CVector3 PickGroundPoint(const CPhBody*, const char*, f32) override { return {0.0f, 0.0f, 0.0f}; }
    const char* GetEntrantName(u64) const override { return ""; }
    CBroadcaster* GetBroadcaster() override { return nullptr; }
    i32 state = 5;
};

TEST_F(QorContact, AfterTheMatchAndUnderASoftExceptionChargesBecomeMovesWithoutVelocity)
{
    struct SCase
    {
        const char* name;
        u32 envFlags;
        i32 matchState;
        i32 exception;
        bool charged;
    };
    // Only the first case, in play and without an exception, may record a charge. The match states
    // after play and exception 3 turn the charge into a plain push, while exception 2 suppresses
    // the contact altogether.
    const SCase cases[] = {
        {"server in play", kQorEnvServer, 5, 0, true},      {"server after the match", kQorEnvServer, 8, 0, false},
        {"client ending the match", kQorEnvClient, 7, 0, false}, {"soft exception", kQorEnvServer, 5, 3, false},
        {"no-contact exception", kQorEnvServer, 5, 2, false},
    };
    for (const SCase& c : cases)
    {
        Make();
        CStateLink link;
        link.state = c.matchState;
        m_common->flags |= c.envFlags;
        m_common->matchLink = &link;
        SQorEntity* a = Cube({1.5f, 0.0f, 0.0f}, 0);
        SQorEntity* b = Cube({0.0f, 0.0f, 0.0f}, 1);
        m_common->states[0].words[0] = kCharging;
        m_common->teams[0] = 1;
        m_common->teams[1] = 2;
        if (c.exception != 0)
        {
            SQorCollisionException* e = m_common->AddException(c.exception);
            // Entered with b first although a is the one charging: the exception holds for the
            // pair in either order.
            e->firstId = b->id;
            e->secondId = a->id;
        }
        const f32 bBefore = Root(b)->centre.x;
        m_common->GetZone()->stepRate = 60.0f;
        Meet(a, b);
        EXPECT_EQ(m_common->chargeCollisions.Count(), c.charged ? 1u : 0u) << c.name;
        if (!c.charged && c.exception != 2)
        {
            EXPECT_LT(Root(b)->centre.x, bBefore - 1e-3f) << c.name << ": pushed";
            // b is pushed toward -x, so a correction toward +x cancels the velocity that the move
            // would otherwise leave behind.
            EXPECT_GT(Root(b)->velocityCorrections[0].x, 0.0f) << c.name << ": the move is compensated";
        }
        if (c.exception == 2)
        {
            EXPECT_EQ(Root(b)->centre.x, bBefore) << c.name;
        }
        // The environment holds a pointer to the local link, so it has to go before the link does.
        m_common.reset();
    }
}

TEST_F(QorContact, ChargesSpreadAlongCarriesWhenAttacksCarry)
{
    for (bool spread : {false, true})
    {
        Make(1.0f, spread ? R"(, "attack_carries": true)" : "");
        SQorEntity* a = Cube({1.5f, 0.0f, 0.0f}, 0);
        SQorEntity* b = Cube({0.0f, 0.0f, 0.0f}, 1);
        // The load sits 3 above its carrier, more than 3.3 from b and out of reach of its sphere,
        // so a record naming it can only come through the carry.
        SQorEntity* load = Cube({1.5f, 3.0f, 0.0f});
        SQorCarry* carry = m_common->AddCarry();
        carry->carrierId = a->id;
        carry->carriedId = load->id;
        m_common->TrackNpcSphere(load->id);
        m_common->states[0].words[0] = kCharging;
        m_common->teams[0] = 1;
        m_common->teams[1] = 2;
        Meet(a, b);
        ASSERT_EQ(m_common->chargeCollisions.Count(), spread ? 2u : 1u);
        if (spread)
        {
            // The record of the hit itself comes first and the one for the carried body follows,
            // against the same opponent.
            EXPECT_EQ(m_common->chargeCollisions[1].idA, load->id);
            EXPECT_EQ(m_common->chargeCollisions[1].idB, b->id);
        }
        m_common.reset();
    }
}

TEST_F(QorContact, AChargingPlayersBodyTakesItsBlendedConstraintOverrides)
{
    Make();
    SQorEntity* a = Cube({0.0f, 0.0f, 0.0f}, 0);
    SQorEntity* b = Cube({5.0f, 0.0f, 0.0f}, 1);
    m_common->forms[0] = R"({"charge": {"weak": {"collision": {"constraint_overrides": {"shape": 0.2, "fem": 0.4}}},
        "strong": {"collision": {"constraint_overrides": {"shape": 0.8, "fem": 1.0}}}}})";
    // Cube has already built a configuration from its own form, so the new form has no effect
    // until this second build.
    ASSERT_TRUE(m_common->BuildPlayerConfig(0));
    m_common->states[0].words[27] = 21; // a third of the way to strong
    SQorChargeCollision* record = m_common->AddChargeCollision();
    record->idA = a->id;
    // No entity has this id: a live record that names the player on side A is enough for the
    // overrides to apply. b stands 5 away and touches nobody.
    record->idB = 777;
    m_common->SampleContactSpheres(true);
    // The blend weight is 1/3: 0.2 + 0.6 / 3 = 0.4 for the shape value, and 0.4 + 0.6 / 3 = 0.6
    // for the next one.
    EXPECT_NEAR(Root(a)->shapeOverride, 0.4f, 1e-5f);
    EXPECT_NEAR(Root(a)->femOverride, 0.6f, 1e-5f);
    EXPECT_EQ(Root(a)->clusterOverride, 0.0f) << "a missing key reads 0";
    EXPECT_EQ(Root(b)->shapeOverride, 1.0f) << "no charge: unchanged";
    record->startTime = SQorChargeCollision::kOver;
    m_common->SampleContactSpheres(false);
    EXPECT_EQ(Root(a)->shapeOverride, 1.0f) << "a finished record gives the defaults back";
}
TEST_F(QorContact, CollectableSpheresSitOnTheRootBodyAndFollowTheInclusionBit)
{
    // The type numbers are bit positions: 3 gives 0x8 for inclusion and 5 gives 0x20 for
    // collectable.
    Make(1.0f, R"(, "collisiontypes": {"Inclusion": 3, "Collectable": 5})");
    SQorEntity* entity = Cube({2.0f, 0.0f, 0.0f});
    CPhZone* zone = m_common->GetZone();
    CPhForceField* fields[2];
    for (CPhForceField*& field : fields)
    {
        field = zone->forceFields.At(zone->CreateForceField());
        entity->bodySet->forceFields.Add(field->self);
    }
    fields[0]->params.words72[1] = 0x8;        // holds the inclusion bit: gains the collectable bit
    fields[1]->params.words72[1] = 0x20 | 0x1; // does not: loses it
    m_common->PlaceCollectableSpheres(entity);
    // 0x8 gains 0x20 and becomes 0x28; 0x21 has no 0x8, loses 0x20 and becomes 0x1. Other bits
    // stay as they were.
    EXPECT_EQ(fields[0]->params.words72[1], 0x28u);
    EXPECT_EQ(fields[1]->params.words72[1], 0x1u);
    const CPhBody* root = Root(entity);
    for (CPhForceField* field : fields)
    {
        EXPECT_NE(field->stateFlags & CPhForceField::kStateWorldSpace, 0u);
        EXPECT_EQ(field->directA.x, root->centre.x);
        EXPECT_NEAR(field->directB.w, 0.8660254f, 1e-5f) << "the cube's bounding radius";
    }
    // With both flags set the call has to return before it touches the mask; otherwise 0x8 would
    // become 0x28 again.
    m_common->flags |= kQorEnvClient | kQorEnvHosting;
    fields[0]->params.words72[1] = 0x8;
    m_common->PlaceCollectableSpheres(entity);
    EXPECT_EQ(fields[0]->params.words72[1], 0x8u) << "a hosting client leaves the server's fields alone";
}
TEST_F(QorContact, EqualStrengthsShareThePushByInverseMassAndHalvesWithoutMass)
{
    for (f32 inverse : {3.0f, 0.0f})
    {
        Make();
        SQorEntity* a = Cube({1.5f, 0.0f, 0.0f});
        SQorEntity* b = Cube({0.0f, 0.0f, 0.0f});
        Root(a)->params.inverseMass = inverse;
        // In the first round the inverse masses are 3 and 1, so a takes 3 / (3 + 1) = 0.75 of the
        // push. In the second both are 0, the sum cannot be divided by, and each side takes half.
        Root(b)->params.inverseMass = inverse == 0.0f ? 0.0f : 1.0f;
        m_common->TrackNpcSphere(a->id);
        m_common->TrackNpcSphere(b->id);
        const f32 ca = Root(a)->centre.x;
        const f32 cb = Root(b)->centre.x;
        m_common->SampleContactSpheres(true);
        m_common->RunContactSpheres();
        const f32 da = Root(a)->centre.x - ca;
        // Subtracted the other way round than for a, since b moves toward -x; both distances are
        // then positive and add up to the whole push.
        const f32 db = cb - Root(b)->centre.x;
        ASSERT_GT(da + db, 1e-3f);
        EXPECT_NEAR(da / (da + db), inverse == 0.0f ? 0.5f : 0.75f, 1e-4f) << inverse;
        m_common.reset();
    }
}

TEST_F(QorContact, AStillProjectileDoesNotStopTheAutotargetOfTheNext)
{
    Make();
    Cube({0.0f, 0.0f, -20.0f}, 0);
    Cube({2.0f, 0.0f, 0.0f}, 1);
    m_common->teams[0] = 1;
    m_common->teams[1] = 2;
    SQorEntity* still = Cube({-0.5f, 0.0f, -3.0f});
    SQorEntity* moving = Cube({-0.5f, 0.0f, -3.0f});
    for (SQorEntity* trib : {still, moving})
    {
        std::snprintf(trib->category, sizeof(trib->category), "actor|npc|trib|projectile");
        m_common->owners.push_back({trib->id, 0});
        // Equal centres mean no flight and so no direction. The still projectile was made first,
        // and skipping it must not end the loop before the moving one is handled.
        Root(trib)->previousCentre = Root(trib)->centre;
    }
    m_common->SampleContactSpheres(true);
    m_common->SampleContactSpheres(false);
    Root(moving)->Displace({0.0f, 0.0f, 1.0f}, false);
    const CVector3 before = Root(moving)->centre;
    m_common->AutotargetTribProjectiles();
    EXPECT_GT(Root(moving)->centre.x, before.x + 1e-3f);
}
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
TEST_F(QorContact, AttachingRecordsThePairAndStopsTheTwoColliding)
{
    Make();
    SQorEntity* host = Cube({0.0f, 0.0f, 0.0f});
    SQorEntity* bomb = Cube({0.0f, 2.0f, 0.0f});
    // AttachBodies is given bodies and finds the entities through these owner ids; without them it
    // records nothing.
    host->SetBodiesOwnerId(host->id); // each body names its entity
    bomb->SetBodiesOwnerId(bomb->id);
    SPhFeatureRef feature;
    feature.index = 3;
    feature.kind = SPhFeatureRef::kKindParticle;
    CVector3 n;
    // Read before attaching, while the host's feature is as the attach will see it, to work out
    // the expected up direction below.
    Root(host)->GetFeatureNormal(&n, feature);
    ASSERT_TRUE(m_common->AttachBodies(Root(host), Root(bomb), feature));
    ASSERT_EQ(m_common->attachPairs.Count(), 1u);
    const SQorAttachPair& pair = m_common->attachPairs[0];
    EXPECT_EQ(pair.idA, host->id);
    EXPECT_EQ(pair.idB, bomb->id);
    EXPECT_EQ(pair.bodyA, 0u);
    EXPECT_EQ(pair.bodyB, 0u);
    // The record stores the feature as two integers, the index followed by the kind.
    EXPECT_EQ(pair.feature[0], 3);
    EXPECT_EQ(pair.feature[1], static_cast<i32>(SPhFeatureRef::kKindParticle));
    EXPECT_TRUE(Root(bomb)->Zone()->exceptionSet.HasPair(Root(bomb)->self, Root(host)->self, 0xFFFF));
    // The upkeep holds the bomb at the orientation the attach chose: its up on a unit normal, else as it was.
    m_common->UpdateAttachPairs();
    Root(bomb)->UpdateFrame();
    CVector3 up;
    QuatRotateVector(&up, {0.0f, 1.0f, 0.0f}, Root(bomb)->orientation);
    // The tolerance is about two float epsilons, so a normal that is even slightly off unit length
    // counts as unusable and the bomb keeps its upright orientation.
    const CVector3 expected = std::fabs(Length(n) - 1.0f) <= 2.4e-7f ? n : CVector3{0.0f, 1.0f, 0.0f};
    EXPECT_NEAR(up.x, expected.x, 1e-3f);
    EXPECT_NEAR(up.y, expected.y, 1e-3f);
    EXPECT_NEAR(up.z, expected.z, 1e-3f);
}

TEST_F(QorContact, AttachingABodyWithoutEntityRecordsNothing)
{
    Make();
    SQorEntity* host = Cube({0.0f, 0.0f, 0.0f});
    host->SetBodiesOwnerId(host->id);
    // Made by the cube maker directly, without AddBodyEntity, so there is no entity for the attach
    // to find. The host is fully set up, which leaves this body as the only cause of the refusal.
    CPhBody* loose = PhGetBody(m_cubes.Make(m_common->GetZone(), {0.0f, 2.0f, 0.0f}));
    EXPECT_FALSE(m_common->AttachBodies(Root(host), loose, SPhFeatureRef()));
    EXPECT_FALSE(m_common->AttachBodies(Root(host), nullptr, SPhFeatureRef()));
    EXPECT_EQ(m_common->attachPairs.Count(), 0u);
}
} // namespace NZyrQorTest
