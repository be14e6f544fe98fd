// Bend animation: the slice rule along a sampled spine, flare, sticky pins, serials and the shape pass on a cube.
#include "game/qorvale/deformation/qor_bend_anim.h"
#include "game/qorvale/deformation/qor_block_anim.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_random_shape.h"
#include "game/qorvale/deformation/qor_squish_anim.h"
#include "game/qorvale/environment/tests/qor_deform_test_support.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrQorTest
{
namespace
{
class QorBendAnim : public CDeformTest
{
protected:
    void SetUp() override
    {
        CDeformTest::SetUp();
        m_root = MakeBody(RootMesh());
        m_entity = Entity(m_root);
        m_entity->CreateBendAnim();
    }
    SQorBendAnim& Play(const char* name, i32 serial = 0)
    {
        const std::string path = std::string("bend_animations|") + name;
        m_entity->PlayBend(m_scene->commonConfig, path.c_str(), serial);
        return *m_entity->GetBendAnim();
    }
    // The started bend with the unit cube's height range -0.5 to 0.5, identity frames, full weight, keyframe 0.
    SQorBendAnim& Ready(const char* name)
    {
        SQorBendAnim& bend = Play(name);
        EXPECT_NEAR(bend.minHeight, -0.5f, 1e-6f);
        EXPECT_NEAR(bend.maxHeight, 0.5f, 1e-6f);
        bend.weight = 1.0f;
        bend.curve = 0.0f;
        bend.bodyScale = 1.0f;
        return bend;
    }
    // A body of the given points under an entity of its own with collapse bounds, playing the "lean" bend a quarter
    // second in, after one shape pass.
    SQorEntity* LeanBendOver(const std::vector<CVector3>& points, CPhBody** body)
    {
        *body = MakeBody(Mesh(points, {}));
        SQorEntity* entity = Entity(*body);
        entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
        entity->CreateBendAnim();
        entity->PlayBend(m_scene->commonConfig, "bend_animations|lean", 0);
        entity->UpdateDeformableShapes(0.25f);
        entity->PrepareCustomShape();
        return entity;
    }
    CPhBody* m_root = nullptr;
    SQorEntity* m_entity = nullptr;
};

TEST_F(QorBendAnim, OneSampleMovesEverySliceToItsPointAndScalesOnlyTheSide)
{
    SQorBendAnim& bend = Ready("one");
    // height -0.5 + (0.5 + 0.1) x 1, forward 0.25 x 1, side x 2, whatever the particle's height and depth
    for (const CVector3 rest : {CVector3{0.3f, 0.2f, 0.4f}, CVector3{-0.1f, -0.5f, -0.3f}})
        EXPECT_NEAR(Distance(bend.DeformPoint({9.0f, 9.0f, 9.0f}, rest), {rest.x * 2.0f, 0.1f, 0.25f}), 0.0f, 1e-5f)
            << rest.y;
}

TEST_F(QorBendAnim, ALeaningSpineCarriesTheTopForwardByHalfTheHeight)
{
    SQorBendAnim& bend = Ready("lean");
    EXPECT_NEAR(Distance(bend.DeformPoint({}, {0.0f, 0.5f, 0.0f}), {0.0f, 0.5f, 0.5f}), 0.0f, 1e-5f);
    EXPECT_NEAR(Distance(bend.DeformPoint({}, {0.0f, -0.5f, 0.0f}), {0.0f, -0.5f, 0.0f}), 0.0f, 1e-5f);
    bend.weight = 0.5f;
    EXPECT_NEAR(Distance(bend.DeformPoint({2.0f, 0.5f, 0.0f}, {0.0f, 0.5f, 0.0f}), {1.0f, 0.5f, 0.25f}), 0.0f, 1e-5f);
}

TEST_F(QorBendAnim, FlareZeroCollapsesSlicesOntoTheSpine)
{
    SQorBendAnim& bend = Ready("flat");
    for (const CVector3 rest : {CVector3{0.3f, 0.2f, 0.4f}, CVector3{-0.5f, 0.5f, 0.5f}})
    {
        const CVector3 p = bend.DeformPoint({}, rest);
        EXPECT_NEAR(p.x, 0.0f, 1e-6f);
        EXPECT_NEAR(p.z, 0.0f, 1e-6f);
    }
}

TEST_F(QorBendAnim, PinsOfAPinKeyframeStayUntilTheBendEnds)
{
    m_entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
    SQorBendAnim& bend = Play("pinned", 5);
    EXPECT_EQ(m_entity->GetBendSerial(), 5);
    ASSERT_EQ(bend.keyframes.Count(), 3u);
    EXPECT_EQ(bend.keyframes[2].flags & SQorBendKey::kPin, SQorBendKey::kPin);
    EXPECT_EQ(bend.keyframes[2].strength, 0.5f) << "a missing strength repeats the previous keyframe";
    bend.Update(0.05f);
    m_entity->PrepareCustomShape();
    EXPECT_TRUE(bend.pins.IsEmpty());
    bend.Update(0.1f);
    m_entity->PrepareCustomShape();
    EXPECT_EQ(bend.pins.Count(), 4u);
    bend.Update(0.1f);
    m_entity->PrepareCustomShape();
    EXPECT_EQ(bend.pins.Count(), 4u);
    bend.Update(0.1f);
    EXPECT_FALSE(m_entity->IsBendActive()) << "elapsed may pass the total";
    m_entity->FinishBend();
    EXPECT_TRUE(bend.pins.IsEmpty());
}

TEST_F(QorBendAnim, TheShapePassLeansTheCubeAndStaysFinite)
{
    m_entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
    for (const char* name : {"bare", "lean"})
    {
        Play(name);
        ASSERT_TRUE(m_entity->IsBendActive()) << name;
        for (int step = 0; step < 60; ++step)
        {
            m_entity->UpdateDeformableShapes(1.0f / 120.0f);
            m_entity->PrepareCustomShape();
        }
        f32 top = 0.0f, bottom = 0.0f;
        for (u64 i = 0; i < m_root->GetParticleCount(); ++i)
        {
            const CVector3& p = m_root->positions[i];
            ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << name;
            (p.y > m_root->centre.y ? top : bottom) += p.z;
        }
        if (std::string(name) == "lean")
            EXPECT_GT(top - bottom, 0.5f) << "the top leans forward";
        else
            EXPECT_NEAR(top - bottom, 0.0f, 1e-4f) << "the unbent spine";
    }
}
TEST_F(QorBendAnim, EachParticleTakesItsOwnSliceWhetherItsHeightIsSharedOrNot)
{
    // Rings at seven shared heights and a spiral of particles at heights of their own.
    std::vector<CVector3> points;
    for (int i = 0; i < 70; ++i)
    {
        const f32 angle = 0.7f * static_cast<f32>(i);
        const f32 height = i < 42 ? -0.5f + static_cast<f32>(i % 7) / 6.0f : -0.5f + static_cast<f32>(i - 42) / 27.3f;
        points.push_back({0.4f * std::cos(angle), height, 0.4f * std::sin(angle)});
    }
    CPhBody* body = nullptr;
    SQorEntity* entity = LeanBendOver(points, &body);
    SQorBendAnim& bend = *entity->GetBendAnim();
    // The next pass from these positions: every particle bent by its own rest position, then the body moved back
    // so that its centre stays.
    body->UpdateCentre();
    const CVector3 before = body->centre;
    u64 n = 0;
    const CVector3* rest = QorBodyRestPositions(*body, &n);
    ASSERT_EQ(n, points.size());
    const SQorBendAnim::SSpineCursors cursors = bend.SeekSpines();
    std::vector<CVector3> want;
    CVector3 sum = {0.0f, 0.0f, 0.0f};
    for (u64 i = 0; i < n; ++i)
    {
        want.push_back(bend.DeformPointFrom(cursors, body->positions[i], rest[i]));
        sum = sum + want.back();
    }
    const CVector3 shift = before - sum * (1.0f / static_cast<f32>(n));
    entity->PrepareCustomShape();
    f32 spread = 0.0f;
    for (u64 i = 0; i < n; ++i)
    {
        EXPECT_NEAR(Distance(body->positions[i], want[i] + shift), 0.0f, 1e-5f) << i;
        spread = std::fmax(spread, std::fabs(want[i].z - want[0].z));
    }
    EXPECT_GT(spread, 0.1f) << "the slices lean by different amounts";
}

// The shape passes keep what they evaluated from pass to pass (the lumpy field at each rest position, the squish's
// indent by distance, the bend's slices by height, the block's placed points and cube factors): two characters given the same animation, one keeping its memo
// and one made to start it afresh before every pass, stay the same to the bit while the animation moves on (the
// per-particle slices and indents included, read back from the second pass of a step).
TEST_F(QorBendAnim, PassesFromAKeptMemoEqualPassesFromAFreshOne)
{
    // Rings at seven shared heights and distances, and a spiral of particles with their own (71 particles: groups
    // of four and a remainder).
    std::vector<CVector3> points;
    for (int i = 0; i < 71; ++i)
    {
        const f32 angle = 0.7f * static_cast<f32>(i);
        const f32 height = i < 42 ? -0.5f + static_cast<f32>(i % 7) / 6.0f : -0.5f + static_cast<f32>(i - 42) / 28.3f;
        const f32 radius = i < 42 ? 0.4f : 0.2f + 0.01f * static_cast<f32>(i - 42);
        points.push_back({radius * std::cos(angle), height, radius * std::sin(angle)});
    }
    STestMesh& mesh = Mesh(points, {});
    const CJson& config = m_scene->commonConfig;
    struct SCase
    {
        const char* name;
        void (*play)(SQorEntity*, const CJson&);
        void (*forget)(SQorEntity*);
    };
    const SCase cases[] = {
        {"bend",
         [](SQorEntity* e, const CJson& c)
         {
             e->CreateBendAnim();
             e->PlayBend(c, "bend_animations|sway", 0);
         },
         [](SQorEntity* e)
         {
             e->GetBendAnim()->sliceMemo.Clear();
             e->GetBendAnim()->sliceMemoSlices.Clear();
             e->GetBendAnim()->particleSlices.Clear();
         }},
        {"squish",
         [](SQorEntity* e, const CJson& c)
         {
             e->CreateSquishAnim();
             e->PlaySquish(c, "squish_animations|ring", 0);
         },
         [](SQorEntity* e)
         {
             e->GetSquishAnim()->indentMemo.Clear();
             e->GetSquishAnim()->indentMemoUsed = 0;
             e->GetSquishAnim()->particleIndents.Clear();
         }},
        {"block",
         [](SQorEntity* e, const CJson& c)
         {
             e->CreateBlockAnim();
             e->PlayBlock(c, "block_animations|shield", 1.5707964f);
         },
         [](SQorEntity* e) { e->GetBlockAnim()->particleMemo.Clear(); }},
        {"lumpy",
         [](SQorEntity* e, const CJson& c)
         {
             e->CreateRandomShape(c, "lumps|plain");
             e->SetRandomShapeLevel(1.0f);
         },
         // A smoothing pass of rate 0 leaves the field as it is and drops the memo.
         [](SQorEntity* e) { e->GetRandomShape()->Smooth(0.0f); }},
    };
    for (const SCase& c : cases)
    {
        CPhBody* bodies[2] = {MakeBody(mesh), MakeBody(mesh)};
        SQorEntity* entities[2] = {Entity(bodies[0]), Entity(bodies[1])};
        for (SQorEntity* entity : entities)
        {
            entity->CreateCollapseBounds(config, "rigid_collapse");
            c.play(entity, config);
        }
        for (int step = 0; step < 16; ++step)
        {
            for (SQorEntity* entity : entities)
                entity->UpdateDeformableShapes(1.0f / 30.0f);
            // Several passes a step, as the solver's iterations run them: later ones read what the first kept.
            for (int pass = 0; pass < 3; ++pass)
            {
                c.forget(entities[1]);
                for (SQorEntity* entity : entities)
                    entity->PrepareCustomShape();
                for (u64 i = 0; i < points.size(); ++i)
                    ASSERT_EQ(std::memcmp(&bodies[0]->positions[i], &bodies[1]->positions[i], sizeof(CVector3)), 0)
                        << c.name << " step " << step << " pass " << pass << " particle " << i;
            }
        }
        EXPECT_GT(Distance(bodies[0]->positions[0], points[0]), 1e-3f) << c.name << ": the pass moved the body";
    }
}
// The bent points a pass keeps per particle follow the bend's frames: a new entity frame or body rotation (a
// restart in another orientation) takes them afresh, as a bend that never kept any does.
TEST_F(QorBendAnim, KeptBentPointsFollowANewFrame)
{
    std::vector<CVector3> points;
    // Three heights, so that the slices of one pass leave the memo room for the next.
    for (int i = 0; i < 23; ++i)
        points.push_back({0.03f * static_cast<f32>(i % 7) - 0.1f, 0.4f * static_cast<f32>(i % 3) - 0.4f,
                          0.02f * static_cast<f32>(i % 5)});
    CPhBody* body = nullptr;
    SQorEntity* entity = LeanBendOver(points, &body);
    SQorBendAnim& bend = *entity->GetBendAnim();
    ASSERT_FALSE(bend.particleSlices.IsEmpty());
    // A quarter turn about y for the entity and about x for the body.
    bend.entityFrame = {{0, 0, -1, 0, 1, 0, 1, 0, 0}};
    bend.bodyRotation = {{1, 0, 0, 0, 0, 1, 0, -1, 0}};
    const std::vector<CVector3> start(body->positions.Data(), body->positions.Data() + body->GetParticleCount());
    const auto out = ShapeTwiceFromOneStart(body, entity,
                                            [&](int run)
                                            {
                                                if (run == 1)
                                                    bend.particleSlices.Clear();
                                            });
    EXPECT_FALSE(SameBits(out[0], start));
    EXPECT_TRUE(SameBits(out[0], out[1]));
}
} // namespace
} // namespace NZyrQorTest
