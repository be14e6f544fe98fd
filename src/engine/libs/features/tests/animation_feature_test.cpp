/*
 * Loads headless models built on a three-joint chain skeleton and checks what their animation
 * feature does with the scene's bounding box, with frame times and with tree evaluations. A test
 * first edits the scene values registered for the asset, then loads the model, and compares the
 * resulting bounds, recorded time steps or joint matrices with values worked out by hand. Edits to
 * the asset therefore have to come before the load. The last test needs no model and checks how
 * bone matrices are composed from plain transforms.
 */
#include "features/animation_feature.h"
#include "features/tests/feature_test_support.h"

#include "animation/anim_controller.h"
#include "animation/tests/anim_tree_fixtures.h"
#include "animation/anim_tree_group.h"
#include "containers/small_block_allocator.h"
#include "nodes/scene_node_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace NZyrEngine;

namespace
{
constexpr CSymbol64 kChain = ZYR_SYM("feature_chain");
// Scene flag handed to SceneAsset; the models loaded with it here come up with an animation
// feature.
constexpr u32 kHasAnimation = 0x1;

// Keeps each time step it receives, so a test can check both how many steps arrived and how long
// they were.
class CListener : public CAnimTimeListener
{
public:
    void AdvanceTime(i64 microseconds) override { steps.push_back(microseconds); }
    std::vector<i64> steps;
};

class AnimationFeature : public CFeatureTest
{
protected:
    // The base set-up has to come first, since writing the asset relies on the resource world it
    // builds. The step of 5 puts the joints at y = 0, 5 and 10 in model space.
    void SetUp() override
    {
        CFeatureTest::SetUp();
        WriteSkeletonAsset(kChain, ChainSkeleton(5.0f));
    }
    // A loaded model of the chain asset; its animation feature.
    CAnimationFeature* LoadModel(CModel* model)
    {
        // EXPECT rather than ASSERT, because ASSERT only compiles in a function returning void. A
        // failed load is reported but the function still returns, so callers check the pointer for
        // null.
        EXPECT_EQ(model->Load(kChain, CModelLoadOptions()), kOk);
        return static_cast<CAnimationFeature*>(model->GetAnimationFeature());
    }
    // The half-extents travel in the shape's scale. Translation and rotation keep their defaults,
    // which centre the box on its joint; a test overrides them afterwards.
    static SSceneBoxShape Box(u64 joint, CVector3 halfExtents)
    {
        SSceneBoxShape shape;
        shape.parentJoint = CSymbol64(joint);
        shape.scale = halfExtents;
        return shape;
    }
};

TEST_F(AnimationFeature, ABoxOnAJointBoundsTheModelAfterItsLoad)
{
    SHeadlessSceneAsset& asset = SceneAsset(kChain, kHasAnimation);
    asset.hasBoxShape = true;
    asset.boxShape = Box(kChainJoint1, {1.0f, 2.0f, 3.0f});
    CModel model;
    CAnimationFeature* feature = LoadModel(&model);
    ASSERT_NE(feature, nullptr);
    // The shape names its joint by symbol, and the load turns that into the index in the skeleton.
    EXPECT_EQ(feature->GetBoxJoint(), 1u);
    EXPECT_EQ(feature->GetJointCount(), 3u);
    const SSceneBox& box = SceneOf(model)->GetLocalBox();
    // Joint 1 sits at y = 5 and the half-height is 2, so y runs from 3 to 7. The sphere shares the
    // centre, and its radius is the half-diagonal: sqrt(1 + 4 + 9).
    ExpectNear3(box.minimum, {-1.0f, 3.0f, -3.0f});
    ExpectNear3(box.maximum, {1.0f, 7.0f, 3.0f});
    const SSceneSphere& sphere = SceneOf(model)->GetLocalSphere();
    EXPECT_NEAR(sphere.y, 5.0f, 1e-5f);
    EXPECT_NEAR(sphere.radius, std::sqrt(14.0f), 1e-5f);
    // The model's attachment feature came with the animation feature.
    EXPECT_NE(model.GetAttachmentFeature(), nullptr);
}

TEST_F(AnimationFeature, ARotatedBoxOnAScaledJointEnclosesItsCorners)
{
    // Joint 1 at (0, 5, 0) scaled by 2 carries a box turned 90 degrees about z: half-extents (1, 2, 3) become
    // (4, 2, 6) along x, y, z.
    NAnimWriter::SSkeleton s = ChainSkeleton(5.0f);
    // A joint's eight values are rotation, translation and then scale, so index 7 is the scale.
    s.transforms[1][7] = 2.0f;
    WriteSkeletonAsset(kChain, s);
    SHeadlessSceneAsset& asset = SceneAsset(kChain, kHasAnimation);
    asset.hasBoxShape = true;
    asset.boxShape = Box(kChainJoint1, {1.0f, 2.0f, 3.0f});
    asset.boxShape.translation = {0.0f, 0.5f, 0.0f};
    const f32 h = std::sqrt(0.5f);
    // A quaternion in x, y, z, w order: sine and cosine of half of 90 degrees are both sqrt(0.5).
    asset.boxShape.rotation = {0.0f, 0.0f, h, h};
    CModel model;
    ASSERT_NE(LoadModel(&model), nullptr);
    const SSceneBox& box = SceneOf(model)->GetLocalBox();
    // The joint's scale also stretches the shape's offset: 0.5 becomes 1, so the centre is at y =
    // 5 + 1 = 6, and the half-height of 2 gives 4 to 8.
    ExpectNear3(box.minimum, {-4.0f, 4.0f, -6.0f});
    ExpectNear3(box.maximum, {4.0f, 8.0f, 6.0f});
    EXPECT_NEAR(SceneOf(model)->GetLocalSphere().radius, 2.0f * std::sqrt(14.0f), 1e-4f);
}

TEST_F(AnimationFeature, ABoxWithoutItsParentJointFailsTheLoad)
{
    SHeadlessSceneAsset& asset = SceneAsset(kChain, kHasAnimation);
    asset.hasBoxShape = true;
    // The shape is present but names no joint, which is an error and not the same as having no
    // shape at all.
    asset.boxShape = Box(CSymbol64::kEmpty, {1.0f, 1.0f, 1.0f});
    CModel model;
    const ErrCode code = model.Load(kChain, CModelLoadOptions());
    EXPECT_TRUE(IsError(code, kDataError, "No parent joint specified for model bounding box"));
    EXPECT_EQ(model.GetLoadState(), CModel::kLoadFailed);
    EXPECT_EQ(model.Unload(), kOk);
}

TEST_F(AnimationFeature, WithoutABoxShapeTheBoundsAreLeftAlone)
{
    SceneAsset(kChain, kHasAnimation);
    CModel model;
    CAnimationFeature* feature = LoadModel(&model);
    ASSERT_NE(feature, nullptr);
    EXPECT_EQ(feature->GetBoxJoint(), CAnimationFeature::kNoJoint);
    const SSceneBox& box = SceneOf(model)->GetLocalBox();
    // A minimum above the maximum marks a box that nothing has filled yet; the load must not write
    // bounds when there is no shape.
    EXPECT_GT(box.minimum.x, box.maximum.x);
    EXPECT_EQ(SceneOf(model)->GetLocalSphere().radius, 0.0f);
}

TEST_F(AnimationFeature, FrameTimesAdvanceByWholeMicrosecondsUnlessSuspended)
{
    SceneAsset(kChain, kHasAnimation);
    CModel model;
    CAnimationFeature* feature = LoadModel(&model);
    ASSERT_NE(feature, nullptr);
    CListener listener;
    ASSERT_TRUE(feature->GetController().AddTimeListener(1, &listener));
    // Fractions of a microsecond are cut off, not rounded: 1/60 s is 16666.67 microseconds and
    // gives 16666, and 0.4 microseconds gives 0.
    const struct
    {
        f32 seconds;
        i64 microseconds;
    } cases[] = {{0.0000004f, 0},
                 {1.0f / 60.0f, 16666},
                 {0.25f, 250000},
                 // A broken frame time: NaN advances nothing, an infinite one stops at the end of the range.
                 {std::nanf(""), 0},
                 {std::numeric_limits<f32>::infinity(), std::numeric_limits<i64>::max()}};
    for (const auto& c : cases)
    {
        listener.steps.clear();
        model.Simulation(c.seconds);
        // A step of zero is still delivered, so each case must produce exactly one. ASSERT also
        // guards the index on the next line.
        ASSERT_EQ(listener.steps.size(), 1u) << c.seconds;
        EXPECT_EQ(listener.steps[0], c.microseconds) << c.seconds;
    }
    listener.steps.clear();
    feature->SetFeatureFlags(CModelFeature::kFlagSuspended);
    model.Simulation(0.1f);
    EXPECT_TRUE(listener.steps.empty());
}

TEST_F(AnimationFeature, AnEvaluationStoresTheJointMatricesAndASuspendedFeatureIsNotListed)
{
    SceneAsset(kChain, kHasAnimation);
    CModel model;
    model.AttachToRoot();
    CAnimationFeature* feature = LoadModel(&model);
    ASSERT_NE(feature, nullptr);
    // A main tree that asks for an evaluation at every step and adds nothing to the default pose.
    int destroyed = 0;
    // The tree is constructed in place in memory from the animation trees' own allocator, and the
    // test never frees it itself.
    void* memory = GetAnimTreesAllocator().Allocate(sizeof(CTestTree));
    auto* tree = new (memory) CTestTree(&destroyed);
    tree->root.result = 1;
    CAnimController& controller = feature->GetController();
    controller.GetPrimaryGroup().AddTree(tree);
    controller.GetPrimaryGroup().SetMainTree(tree->GetHandle());

    CSceneNodeTables& tables = *container.GetNodeTables();
    // One frame takes two calls: the model's simulation and then the tables' after-simulation
    // pass. The count is read once both have run.
    model.Simulation(1.0f / 60.0f);
    tables.SimulationAfter(1.0f / 60.0f);
    EXPECT_EQ(tree->root.evaluations, 1);
    const CMatrix44* joints = model.GetJointMatrices();
    ASSERT_NE(joints, nullptr);
    // Joint 2 sits at (0, 10, 0) in model space.
    EXPECT_NEAR(joints[2].m[13], 10.0f, 1e-5f);
    EXPECT_NEAR(joints[2].m[0], 1.0f, 1e-5f);

    feature->SetFeatureFlags(CModelFeature::kFlagSuspended);
    model.Simulation(1.0f / 60.0f);
    tables.SimulationAfter(1.0f / 60.0f);
    EXPECT_EQ(tree->root.evaluations, 1);
    // A suspended feature is left out of the pass's list altogether, which is why the evaluation
    // count above stays at 1.
    EXPECT_EQ(tables.GetAnimationFeatures().count, 0u);
    EXPECT_EQ(model.Unload(), kOk);
}

TEST(AnimationFeatureBones, BoneMatricesComposeTheBindInverseWithThePose)
{
    CTransform bindInverse[2];
    CTransform pose[2];
    bindInverse[0].scale = 2.0f;
    pose[0].translation = {1.0f, 2.0f, 3.0f};
    // A bind inverse that moves by (1, 0, 0) under a pose turned 90 degrees about z: x maps to y.
    const f32 h = std::sqrt(0.5f);
    bindInverse[1].translation = {1.0f, 0.0f, 0.0f};
    pose[1].rotation = {0.0f, 0.0f, h, h};
    f32 out[24];
    // Each bone gives 12 floats, three rows of four with the translation last. The bind inverse
    // acts first: bone 0's translation stays (1, 2, 3) and is not doubled by the scale of 2, and
    // bone 1's offset (1, 0, 0) is turned to (0, 1, 0).
    CAnimationFeature::ComposeBoneMatrices(bindInverse, pose, out, 2);
    const f32 expected[24] = {2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0};
    for (int i = 0; i < 24; ++i)
        EXPECT_NEAR(out[i], expected[i], 1e-6f) << i;

    CTransformRTS bindNU;
    CTransformRTS poseNU;
    bindNU.scale = {2.0f, 3.0f, 4.0f};
    poseNU.translation = {1.0f, 2.0f, 3.0f};
    // The variant with a scale per axis: 2, 3 and 4 land on the diagonal. It writes one bone, so
    // only the first 12 floats of out are replaced and compared.
    CAnimationFeature::ComposeBoneMatricesNU(&bindNU, &poseNU, out, 1);
    const f32 expectedNU[12] = {2, 0, 0, 1, 0, 3, 0, 2, 0, 0, 4, 3};
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(out[i], expectedNU[i], 1e-6f) << i;
}
} // namespace
