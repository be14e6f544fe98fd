// Shield block: the sphere-to-cube rule with shear, the block axes, strength, contact and pins, the recovery dip,
// child offsets and the shape pass on a cube.
#include "game/qorvale/deformation/qor_block_anim.h"
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_simd.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/tests/qor_deform_test_support.h"
#include "nodes/node3d.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace NZyrQorTest
{
namespace
{
class QorBlockAnim : public CDeformTest
{
protected:
    void SetUp() override
    {
        CDeformTest::SetUp();
        m_root = MakeBody(RootMesh());
        m_entity = Entity(m_root);
        m_entity->CreateBlockAnim();
    }
    SQorBlockAnim& Play(const char* name = "shield", f32 angle = 1.5707964f)
    {
        const std::string path = std::string("block_animations|") + name;
        m_entity->PlayBlock(m_scene->commonConfig, path.c_str(), angle);
        return *m_entity->GetBlockAnim();
    }
    CPhBody* m_root = nullptr;
    SQorEntity* m_entity = nullptr;
};

CVector3 Row(const CMatrix33& m, int i)
{
    return {m.m[i * 3], m.m[i * 3 + 1], m.m[i * 3 + 2]};
}

TEST_F(QorBlockAnim, RestPointsGoFromTheSphereOntoTheCubeAndShearAlongForward)
{
    SQorBlockAnim block(*m_entity);
    block.shapeFactor = 1.0f;
    block.appliedScale = 1.0f;
    const struct
    {
        f32 shape, scale, shear;
        CVector3 rest, want;
    } cases[] = {
        {1.0f, 1.0f, 0.0f, {1.0f, 1.0f, 0.0f}, {1.41421356f, 1.41421356f, 0.0f}},
        {1.0f, 1.0f, 0.0f, {2.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}},  // on an axis: unchanged
        {1.0f, 1.0f, 0.0f, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {0.0f, 2.0f, 0.0f, {1.0f, 1.0f, 0.0f}, {2.0f, 2.0f, 0.0f}},  // no cube: only the scale
        {0.5f, 1.0f, 0.0f, {1.0f, 1.0f, 0.0f}, {1.20710678f, 1.20710678f, 0.0f}},
        {1.0f, 1.0f, 0.5f, {0.0f, 1.0f, 0.0f}, {0.0f, 1.0f, 0.5f}},  // forward += up x shear
    };
    for (const auto& c : cases)
    {
        block.shapeFactor = c.shape;
        block.appliedScale = c.scale;
        block.shear = c.shear;
        EXPECT_NEAR(Distance(block.DeformPoint(c.rest), c.want), 0.0f, 1e-5f) << c.rest.x << " " << c.rest.y;
    }
}

TEST_F(QorBlockAnim, TheSideAxisIsAcrossTheVelocityOrPerpendicularToUpWithoutOne)
{
    SQorBlockAnim block(*m_entity);
    m_root->linearVelocity = {0.0f, 0.0f, 0.0f};
    block.ComputeFrame(*m_root, {0.0f, 1.0f, 0.0f});
    EXPECT_NEAR(Distance(Row(block.basis, 0), {0.0f, 0.0f, 1.0f}), 0.0f, 1e-6f);
    EXPECT_NEAR(Distance(Row(block.basis, 2), {-1.0f, 0.0f, 0.0f}), 0.0f, 1e-6f);
    m_root->linearVelocity = {0.0f, 3.0f, 0.0f};
    block.ComputeFrame(*m_root, {0.0f, 1.0f, 0.0f});
    EXPECT_NEAR(Distance(Row(block.basis, 0), {0.0f, 0.0f, 1.0f}), 0.0f, 1e-6f) << "velocity along up";
    m_root->linearVelocity = {2.0f, 0.0f, 0.0f};
    block.ComputeFrame(*m_root, {0.0f, 1.0f, 0.0f});
    EXPECT_NEAR(Distance(Row(block.basis, 2), {1.0f, 0.0f, 0.0f}), 0.0f, 1e-6f) << "forward is the motion";
    block.ComputeFrame(*m_root, {0.0f, 0.0f, 0.0f});
    EXPECT_NEAR(Distance(Row(block.basis, 1), {0.0f, 1.0f, 0.0f}), 0.0f, 1e-6f) << "no up: the identity";
}

TEST_F(QorBlockAnim, HalfStrengthHalvesTheDurationAndTheScaleSwing)
{
    SQorBlockAnim& block = Play();
    EXPECT_TRUE(m_entity->IsBlockActive());
    m_entity->SetBlockStrength(0.5f);
    EXPECT_NEAR(block.duration, 1.0f, 1e-6f);
    block.Update(0.1f);
    EXPECT_NEAR(block.scaleFactor, 0.5f * 1.5f + 0.5f, 1e-6f);
    EXPECT_NEAR(m_entity->GetBlockVisualScale(), 1.25f, 1e-6f);
    m_entity->SetBlockStrength(0.0f);
    EXPECT_FALSE(m_entity->IsBlockActive());
}

TEST_F(QorBlockAnim, AirborneBlocksTakeNoContactNoPinsAndNoShear)
{
    m_entity->flags &= ~SQorEntity::kFlagStanding;
    m_root->linearVelocity = {1.0f, 0.0f, 0.0f};
    SQorBlockAnim& block = Play();
    for (int i = 0; i < 30; ++i)
    {
        block.Update(1.0f / 60.0f);
        EXPECT_EQ(block.shear, 0.0f);
    }
    EXPECT_TRUE(block.pins.IsEmpty());
    EXPECT_FALSE(m_entity->IsBlockPinned());
}

TEST_F(QorBlockAnim, GroundContactPinsTheBottomAfterTheDelayUntilTheContactIsReset)
{
    m_entity->flags |= SQorEntity::kFlagStanding;
    m_entity->groundNormal = {0.0f, 1.0f, 0.0f};
    SQorBlockAnim& block = Play();
    block.Update(0.05f);
    EXPECT_TRUE(m_entity->IsBlockPinned());
    EXPECT_TRUE(block.pins.IsEmpty()) << "within the pin delay";
    block.Update(0.1f);
    block.Update(0.01f);
    EXPECT_EQ(block.pins.Count(), 4u) << "the cube's bottom face";
    EXPECT_TRUE(GetEntityHooks().isBlockPinned(m_entity));
    GetEntityHooks().releaseBlockPin(m_entity);
    EXPECT_FALSE(m_entity->IsBlockPinned());
    EXPECT_TRUE(block.pins.IsEmpty());
}

TEST_F(QorBlockAnim, AfterTheBlockTheVisualScaleDipsOnceToTheRecoveryScale)
{
    SQorBlockAnim& block = Play();
    m_entity->FinishBlock();
    EXPECT_FALSE(m_entity->IsBlockActive());
    EXPECT_NEAR(m_entity->GetBlockVisualScale(), 1.0f, 1e-6f);
    block.Update(0.5f);
    EXPECT_NEAR(m_entity->GetBlockVisualScale(), 0.8f, 1e-6f) << "half the recovery time";
    block.Update(0.6f);
    EXPECT_NEAR(m_entity->GetBlockVisualScale(), 1.0f, 1e-6f);
    Play("plain");
    m_entity->FinishBlock();
    block.Update(0.3f);
    EXPECT_EQ(m_entity->GetBlockVisualScale(), 1.0f) << "recovery time 0";
}

TEST_F(QorBlockAnim, AChildWithoutAMatchingAttachmentTakesItsBaseOffsetTimesTheShape)
{
    SQorEntity* child = Entity(MakeBody(RootMesh(), {3.0f, 0.0f, 0.0f}));
    child->blockScaleOffset = 0.3f;
    m_entity->children.Add(child->id);
    SQorBlockAnim& block = Play();
    ASSERT_EQ(block.attachmentScales.Count(), 1u) << "a zero scale adds no record";
    block.Update(0.1f);
    EXPECT_NEAR(child->blockChildOffset, 0.3f, 1e-6f);
    m_entity->FinishBlock();
    block.Update(0.1f);
    EXPECT_EQ(child->blockChildOffset, 0.0f);
}

TEST_F(QorBlockAnim, TheShapePassBlowsTheCubeOutAboutItsCentre)
{
    m_entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
    m_root->UpdateCentre();
    const CVector3 before = m_root->centre;
    SQorBlockAnim& block = Play();
    block.Update(0.01f);
    ASSERT_NEAR(block.shapeFactor, 1.0f, 1e-6f);
    m_entity->PrepareCustomShape();
    f32 low = 1e9f, high = -1e9f;
    for (u64 i = 0; i < m_root->GetParticleCount(); ++i)
    {
        const CVector3& p = m_root->positions[i];
        ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
        low = std::fmin(low, p.y);
        high = std::fmax(high, p.y);
    }
    // Corners at distance sqrt(3)/2 go to the cube of that half size, times the scale factor 1.5.
    EXPECT_NEAR(high - low, std::sqrt(3.0f) * 1.5f, 1e-4f);
    m_root->UpdateCentre();
    EXPECT_NEAR(Distance(m_root->centre, before), 0.0f, 1e-4f);
}
// The placed points and cube factors a pass keeps per particle follow its inputs: another rest-to-block transform
// (a block started in another orientation) or rest positions changed in place take them afresh, as a block that
// never kept any does.
TEST_F(QorBlockAnim, KeptPlacedPointsFollowANewTransformAndNewRestPositions)
{
    std::vector<CVector3> points;
    for (int i = 0; i < 23; ++i)
    {
        const f32 angle = 0.9f * static_cast<f32>(i);
        const f32 distance = 0.05f + static_cast<f32>(i) / 30.0f;
        points.push_back({distance * std::cos(angle), static_cast<f32>(i % 5) * 0.2f - 0.4f, distance * std::sin(angle)});
    }
    const CJson& config = m_scene->commonConfig;
    CPhBody* body = MakeBody(Mesh(points, {}));
    SQorEntity* entity = Entity(body);
    entity->CreateCollapseBounds(config, "rigid_collapse");
    entity->CreateBlockAnim();
    entity->PlayBlock(config, "block_animations|shield", 1.5707964f);
    entity->UpdateDeformableShapes(0.25f);
    SQorBlockAnim& block = *entity->GetBlockAnim();
    ASSERT_TRUE(block.IsActive());
    entity->PrepareCustomShape();
    ASSERT_FALSE(block.particleMemo.IsEmpty());
    u64 restCount = 0;
    auto* rest = const_cast<CVector3*>(QorBodyRestPositions(*body, &restCount));
    ASSERT_EQ(restCount, points.size());
    struct SCase
    {
        const char* name;
        std::function<void()> change;
    };
    const SCase cases[] = {
        // A quarter turn about z: the old up becomes the side.
        {"transform", [&] { block.restToBlock = {{0, 1, 0, -1, 0, 0, 0, 0, 1, 0.1f, 0, 0}}; }},
        // Particles inside the groups of four, not the remainder.
        {"rest",
         [&]
         {
             rest[5].x += 0.05f;
             rest[9].y -= 0.1f;
             rest[18].z += 0.2f;
         }},
    };
    for (const SCase& c : cases)
    {
        const auto kept = ShapeTwiceFromOneStart(body, entity, [](int) {});
        c.change();
        const auto out = ShapeTwiceFromOneStart(body, entity,
                                                [&](int run)
                                                {
                                                    if (run == 1)
                                                        block.particleMemo.Clear();
                                                });
        EXPECT_FALSE(SameBits(out[0], kept[0])) << c.name << " changes the shape";
        EXPECT_TRUE(SameBits(out[0], out[1])) << c.name;
    }
}
#if defined(ZYR_QOR_DEFORM_SIMD)
using QorShapeLoops = CDeformTest;

// The block, squish, bend and lumpy-shape passes give the same bits with their four-lane loops in the
// three-operand encoding as in the build's own, on a body whose particles have heights and distances of their own
// (the squish's indents and the bend's slices are taken fresh on the first pass and read back from their memos on
// the second). The lumpy shape runs under a ripple whose band covers the body, so its rest shape is rippled too and
// the body is re-centred from the sums of its particles.
TEST_F(QorShapeLoops, TheThreeOperandEncodingGivesTheSameBits)
{
    if (!QorVexLanesAllowed().load() || !QorRunsVexLanes())
        GTEST_SKIP() << "the machine has no three-operand encoding";
    std::vector<CVector3> points;
    for (int i = 0; i < 63; ++i)
    {
        const f32 angle = 0.7f * static_cast<f32>(i);
        const f32 distance = 0.05f + static_cast<f32>(i) / 70.0f;
        points.push_back({distance * std::cos(angle), static_cast<f32>(i) / 63.0f - 0.5f, distance * std::sin(angle)});
    }
    const CJson& config = m_scene->commonConfig;
    for (const char* pass : {"block", "squish", "bend", "lumpy"})
    {
        CPhBody* body = MakeBody(Mesh(points, {}));
        SQorEntity* entity = Entity(body);
        entity->CreateCollapseBounds(config, "rigid_collapse");
        entity->CreateBlockAnim();
        entity->CreateSquishAnim();
        entity->CreateBendAnim();
        if (std::strcmp(pass, "block") == 0)
            entity->PlayBlock(config, "block_animations|shield", 1.5707964f);
        else if (std::strcmp(pass, "squish") == 0)
            entity->PlaySquish(config, "squish_animations|ring", 0);
        else if (std::strcmp(pass, "bend") == 0)
            entity->PlayBend(config, "bend_animations|lean", 0);
        else
        {
            entity->CreateRandomShape(config, "lumps|smooth");
            entity->PlayRipple(config, "ripple_animations|hit", {0.0f, 1.0f, 0.0f});
        }
        entity->UpdateDeformableShapes(0.25f);
        if (std::strcmp(pass, "lumpy") == 0)
        {
            // The ripple's front has come up from below the body, its band over it; the level is set after the
            // updates, which would ramp it toward its target.
            entity->UpdateDeformableShapes(1.6f);
            entity->SetRandomShapeLevel(0.5f);
        }
        ASSERT_EQ(body->GetParticleCount(), points.size());
        const std::vector<CVector3> start(body->positions.Data(), body->positions.Data() + points.size());
        const auto out = ShapeTwiceFromOneStart(body, entity, [](int run) { QorVexLanesAllowed().store(run == 1); });
        QorVexLanesAllowed().store(true);
        EXPECT_FALSE(SameBits(out[0], start)) << pass << " moves the body";
        EXPECT_TRUE(SameBits(out[0], out[1])) << pass;
    }
}
#endif
} // namespace
} // namespace NZyrQorTest

namespace NZyrQorTest
{
namespace
{
TEST_F(QorBlockAnim, TheBlockNodeHangsUnderThePhysicsNodeUntilTheComponentsGo)
{
    auto* node = static_cast<CNode3D*>(m_entity->blockNode);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetParent(), m_scene->GetPhysicsNode());
    m_entity->CreateGrowthAnim();
    m_entity->CreateBendAnim();
    m_entity->CreateSquishAnim();
    m_entity->CreateBlockAnim();
    EXPECT_EQ(m_entity->blockNode, node) << "a new block keeps the node";
    EXPECT_NE(m_entity->GetGrowthAnim(), nullptr) << "a new block leaves the other components";
    EXPECT_NE(m_entity->GetBendAnim(), nullptr);
    m_entity->ReleaseDeformation();
    EXPECT_EQ(m_entity->blockNode, nullptr);
    for (const void* slot : m_entity->deformation)
        EXPECT_EQ(slot, nullptr);
}
} // namespace
} // namespace NZyrQorTest
