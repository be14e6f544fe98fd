// The contact stage on real bodies: bumps, charge collisions, creatures and the ball, attach pairs and the trib
// projectiles' autotarget.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include "numerics/random.h"
#include "physics/ph_body.h"

namespace NZyrQorTest
{
namespace
{
constexpr u32 kCharging = 1u << 3;

class QorContact : public CQorEnvTest
{
protected:
    void SetUp() override
    {
        CQorEnvTest::SetUp();
        m_json = UseScratchData();
    }
    void Make(f32 strength = 1.0f, const std::string& extra = "")
    {
        WriteJson(m_json, "common_config.json",
                  R"({"contact": {"sphere_strength": )" + std::to_string(strength) + "}" + extra + "}");
        WriteJson(m_json, "weapons_definition.json", R"({"trib": {"autotarget": 5.0, "autotarget_angle": 90.0}})");
        m_common = std::make_unique<CTestCommon>(1, 0);
    }
    SQorEntity* Cube(const CVector3& at, i64 slot = -1)
    {
        SQorEntity* entity = AddBodyEntity(m_common.get(), m_cubes.Make(m_common->GetZone(), at));
        if (slot >= 0)
        {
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
        Root(a)->Displace({-0.1f, 0.0f, 0.0f}, false);
        (void)b;
        m_common->RunContactSpheres();
    }

    std::string m_json;
    CCubeMaker m_cubes;
    std::unique_ptr<CTestCommon> m_common;
};

TEST_F(QorContact, SameTeamPlayersOnlyBumpWhileOpponentsMakeAChargeCollision)
{
    for (bool sameTeam : {true, false})
    {
        Make();
        SQorEntity* a = Cube({1.5f, 0.0f, 0.0f}, 0);
        SQorEntity* b = Cube({0.0f, 0.0f, 0.0f}, 1);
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
            EXPECT_NEAR(Root(b)->centre.x, 0.5f - (after - (before - 0.1f)) * 0.5f, 1e-3f) << "equal shares";
        }
        else
        {
            ASSERT_EQ(m_common->chargeCollisions.Count(), 1u);
            EXPECT_EQ(m_common->chargeCollisions[0].startTime, -1) << "a live record";
            EXPECT_NEAR(after, before - 0.1f, 1e-5f) << "a charge is not bumped";
        }
        m_common.reset();
    }
}

TEST_F(QorContact, TheBallIsOnlyPushedWhilePendingAttacksAreOff)
{
    Make();
    SQorEntity* player = Cube({1.5f, 0.0f, 0.0f}, 0);
    SQorEntity* ball = Cube({0.0f, 0.0f, 0.0f});
    m_common->ballId = ball->id;
    m_common->states[0].words[0] = kCharging;
    const CVector3 ballBefore = Root(ball)->centre;
    Meet(player, ball);
    EXPECT_EQ(m_common->chargeCollisions.Count(), 0u);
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
        ASSERT_TRUE(m_common->TrackNpcSphere(a->id));
        ASSERT_TRUE(m_common->TrackNpcSphere(b->id));
        if (finished)
        {
            SQorChargeCollision* record = m_common->AddChargeCollision();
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
    EXPECT_EQ(m_common->npcSpheres[0].sphere.pushACount, 0.0f);
    // A creature whose entity went is dropped at the next stage.
    m_common->RemoveEntity(a->id);
    m_common->RunContactSpheres();
    SQorEntity* p = Cube({9.0f, 0.0f, 0.0f}, 0);
    (void)p;
    m_common->RunContactSpheres();
    EXPECT_EQ(m_common->npcSpheres.Count(), 1u);
}

TEST_F(QorContact, ProjectilesBendOnlyTowardOtherTeams)
{
    for (int targetTeam : {1, 2})
    {
        Make();
        Cube({0.0f, 0.0f, -20.0f}, 0);
        Cube({2.0f, 0.0f, 0.0f}, 1);
        SQorEntity* trib = Cube({-0.5f, 0.0f, -3.0f});
        std::snprintf(trib->category, sizeof(trib->category), "actor|npc|trib|projectile");
        m_common->owners.push_back({trib->id, 0});
        m_common->teams[0] = 1;
        m_common->teams[1] = targetTeam;
        m_common->SampleContactSpheres(true);
        m_common->SampleContactSpheres(false);
        CPhBody* body = Root(trib);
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
    m_common->UpdateAttachPairs();
    ASSERT_EQ(m_common->attachPairs.Count(), 1u);
    CMatrix34 frame;
    Root(a)->GetBodyFrame(&frame);
    EXPECT_NEAR(Root(b)->centre.x, frame.m[9], 1e-4f);
    EXPECT_NEAR(Root(b)->centre.y, frame.m[10], 1e-4f);
    Root(b)->params.stateFlags |= CPhBody::kStateFixed;
    m_common->UpdateAttachPairs();
    EXPECT_EQ(m_common->attachPairs.Count(), 0u);
    pair = m_common->AddAttachPair();
    pair->idA = a->id;
    pair->idB = 999999;
    m_common->UpdateAttachPairs();
    EXPECT_EQ(m_common->attachPairs.Count(), 0u) << "a pair whose entity is gone";
}
} // namespace
} // namespace NZyrQorTest
