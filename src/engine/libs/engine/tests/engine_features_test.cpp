#include "animation/anim_command_list.h"
#include "animation/anim_tree.h"
#include "animation/animation_system.h"
#include "containers/small_block_allocator.h"
#include "containers/testing/test_support.h"
#include "engine/engine.h"
#include "engine/tests/engine_test_support.h"
#include "features/animation_feature.h"
#include "features/attachment_feature.h"
#include "features/physics_feature.h"
#include "nodes/model_node.h"
#include "nodes/physics_node.h"
#include "nodes/scene_container.h"
#include "nodes/testing/headless_scene.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"
#include "physics/skeleton.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngineTest;

namespace
{
constexpr CSymbol64 kBendChain = ZYR_SYM("engine_test_bend_chain");
constexpr u32 kSceneHasAnimation = 0x1;
// Scene asset flags of a model with animation, physics and bounds from its bodies.
constexpr u32 kScenePhysicsChain = 0x07;
// The scene asset bit that keeps the physics skeleton from the animation.
constexpr u32 kSceneSkeletonNotDriven = 0x08;
// Load options: stay in the world, body creation.
constexpr u32 kOptionsInWorld = 0x12;
constexpr f32 kDt = 1.0f / 60.0f;
// The bend reaches 45 degrees after this long and holds.
constexpr f64 kBendSeconds = 2.0;
constexpr f32 kQuarterPi = 0.78539816f;

// The bend angle of joint 1 at a time in microseconds.
f32 BendAngle(i64 microseconds)
{
    const f64 t = static_cast<f64>(microseconds) / 1e6;
    return static_cast<f32>(std::fmin(t / kBendSeconds, 1.0) * kQuarterPi);
}

// The evaluator root of a tree that bends joint 1 about z, turning joint 2 with it, up to 45 degrees and holds
// there.
class CBender : public CAnimTreeInstance
{
public:
    i32 Advance(i64 microseconds, u64&) override
    {
        m_time += microseconds;
        return 1;
    }
    i32 ComputeRootMotion(i32) override { return 0; }
    void Evaluate(SAnimEvalContext& context) override
    {
        if (SAnimCallbackOp* step = context.list->AppendCallback(-1))
            *step = {&Bend, this, 0};
    }

private:
    static void Bend(CAnimPose& pose, const SValidityMask*, void* user, u64)
    {
        const f32 a = BendAngle(static_cast<CBender*>(user)->m_time);
        CTransform joint = pose.GetTransform(1);
        joint.rotation = {0.0f, 0.0f, std::sin(a / 2), std::cos(a / 2)};
        pose.SetTransform(1, joint);
    }

    i64 m_time = 0;
};

class CBendTree : public CAnimTree, public CPresenceTagged
{
public:
    CBendTree() : bender(*new (m_storage) CBender()) { instance = &bender; }
    CBender& bender;

private:
    alignas(CBender) u8 m_storage[sizeof(CBender)];
};

class CFeatureEngine : public CEngine
{
public:
    CSceneContainer* Scene() const { return m_sceneContainer; }
    CEnginePhysicsWorld* Physics() const { return m_physicsWorld; }
};

// The reference pose of joint j after microseconds of bending: joint 1 at (0, 1, 0) turned by the bend angle
// about z, joint 2 one unit further along, turned with it.
CTransform ReferenceJoint(u32 j, i64 microseconds)
{
    const f32 a = BendAngle(microseconds);
    CTransform t;
    if (j == 0)
        return t;
    t.rotation = {0.0f, 0.0f, std::sin(a / 2), std::cos(a / 2)};
    t.translation = j == 1 ? CVector3{0.0f, 1.0f, 0.0f} : CVector3{-std::sin(a), 1.0f + std::cos(a), 0.0f};
    return t;
}

// The mean of a body's particle positions.
CVector3 BodyCentre(const CPhBody& body)
{
    CVector3 sum = {0.0f, 0.0f, 0.0f};
    for (u64 i = 0; i < body.positions.iused; ++i)
        sum = sum + body.positions[i];
    return sum * (1.0f / static_cast<f32>(body.positions.iused));
}

f32 Distance(const CVector3& a, const CVector3& b)
{
    const CVector3 d = a - b;
    return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}

// Joint 2's model-space position and the attachment node's world position, per frame.
struct SFrameRecord
{
    CVector3 joint;
    CVector3 attached;
};

// Plays the bend on a loaded model's animation feature.
void PlayBend(CModel& model)
{
    auto* animation = static_cast<CAnimationFeature*>(model.GetAnimationFeature());
    ASSERT_NE(animation, nullptr);
    void* memory = GetAnimTreesAllocator().Allocate(sizeof(CBendTree));
    ASSERT_NE(memory, nullptr);
    auto* tree = new (memory) CBendTree();
    animation->GetController().GetPrimaryGroup().AddTree(tree);
    animation->GetController().GetPrimaryGroup().SetMainTree(tree->GetHandle());
}

// How a driven run treats the models' physics skeletons.
enum class EDrive
{
    // The animation drives the skeleton.
    Driven,
    // The scene asset's bit 3 keeps the skeleton from the animation.
    SceneKeepsSkeleton,
    // The physics feature is suspended.
    Suspended,
};

class EngineFeatures : public CErrorDbTest
{
protected:
    void TearDown() override
    {
        SetEngineCapacities(&EngineTestData().capacities);
        SetPathDb(EngineTestData().pathDb);
        CErrorDbTest::TearDown();
    }

    // Runs frames frames of the engine's scene steps (as a frame with graphics runs them) over models bending
    // chains under a physics node at (3, 0, 0) on an engine of workers workers; the records of the first model.
    void Run(u32 workers, u32 models, u32 frames, u32 suspendAt, std::vector<SFrameRecord>* records)
    {
        CFeatureEngine engine;
        SEngineSettings settings = TestSettings(kEngineModeThreadHooks, 0, false);
        settings.workerCap = workers;
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        CSceneContainer& container = *engine.Scene();
        CSceneNodeTables& tables = *container.GetNodeTables();
        CHeadlessSceneFactory scenes;
        scenes.assets[kBendChain.Value()].flags = kSceneHasAnimation;
        SetModelSceneFactory(&scenes);
        {
            CPhysicsNode holder;
            holder.AttachToRoot();
            holder.SetPosition({3.0f, 0.0f, 0.0f});
            std::deque<CNode3D> children;
            std::deque<CModel> scene(models);
            for (CModel& model : scene)
            {
                model.SetParent(&holder);
                ASSERT_EQ(model.Load(kBendChain, CModelLoadOptions()), kOk);
                PlayBend(model);
                auto* attachments = static_cast<CAttachmentFeature*>(model.GetAttachmentFeature());
                CNode3D* node = nullptr;
                ASSERT_EQ(attachments->AddJointAttachment(2, &node), kOk);
                children.emplace_back().SetFlags(CNode::kFlagNotOwned);
                children.back().SetParent(node);
            }
            const i64 step = static_cast<i64>(static_cast<f64>(kDt) * 1e6);
            for (u32 frame = 1; frame <= frames; ++frame)
            {
                if (frame == suspendAt)
                {
                    for (CModel& model : scene)
                        model.GetAnimationFeature()->SetFeatureFlags(CModelFeature::kFlagSuspended);
                }
                tables.SimulationBefore(kDt);
                tables.Simulation(kDt);
                container.UpdateWorldMatrices(GetCurrentAllocator());
                tables.SimulationAfter(kDt);
                ResetAnimationFrame();
                // The reference: joint 1 at (0, 1, 0) turned by a about z, joint 2 one unit further along.
                const u32 advanced = suspendAt != 0 && frame >= suspendAt ? suspendAt - 1 : frame;
                const f32 a = BendAngle(step * advanced);
                const CVector3 expected = {-std::sin(a), 1.0f + std::cos(a), 0.0f};
                for (CModel& model : scene)
                {
                    CTransform joint;
                    auto* animation = static_cast<CAnimationFeature*>(model.GetAnimationFeature());
                    ASSERT_TRUE(animation->GetPoseJointTransform(2, &joint));
                    ASSERT_NEAR(joint.translation.x, expected.x, 1e-5f) << "frame " << frame;
                    ASSERT_NEAR(joint.translation.y, expected.y, 1e-5f) << "frame " << frame;
                    const CNode3D* node = static_cast<CAttachmentFeature*>(model.GetAttachmentFeature())->GetNode(0);
                    const CVector3 attached = CNode3D::GetWorldTransform(node).translation;
                    // The node's world place is the model's transform applied to the pose joint.
                    ASSERT_NEAR(attached.x, 3.0f + expected.x, 1e-5f) << "frame " << frame;
                    ASSERT_NEAR(attached.y, expected.y, 1e-5f) << "frame " << frame;
                    if (&model == &scene.front())
                        records->push_back({joint.translation, attached});
                }
            }
            for (CModel& model : scene)
                EXPECT_EQ(model.Unload(), kOk);
        }
        SetModelSceneFactory(nullptr);
        ASSERT_EQ(engine.Shutdown(), 0);
    }

    // Runs frames frames of an engine frame's steps with gravity on over models bending physics chains, each under
    // its own body node at (3 k, 0, 0) in one zone, on an engine of workers workers. Each frame checks, of every
    // model, that a driven skeleton's joints are the model's transform of the pose the animation evaluated the
    // frame before (else that no joint target was touched), that the bodies rest in the bend from frame settleFrame
    // on, and that the model's sphere encloses its bodies; centres gets every body's centre per frame.
    void RunDriven(u32 workers, u32 models, u32 frames, EDrive drive, u32 settleFrame,
                   std::vector<std::vector<CVector3>>* centres)
    {
        CFeatureEngine engine;
        SEngineSettings settings = TestSettings(kEngineModeThreadHooks, kEngineFeaturePhysics, false);
        settings.workerCap = workers;
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        CSceneContainer& container = *engine.Scene();
        CSceneNodeTables& tables = *container.GetNodeTables();
        CHeadlessSceneFactory scenes;
        scenes.assets[kBendChain.Value()].flags =
            kScenePhysicsChain | (drive == EDrive::SceneKeepsSkeleton ? kSceneSkeletonNotDriven : 0u);
        SetModelSceneFactory(&scenes);
        {
            CPhysicsNode zoneNode;
            zoneNode.AttachToRoot();
            ASSERT_EQ(zoneNode.CreateZone(GetCurrentAllocator()), kOk);
            std::deque<CPhysicsNode> holders(models);
            std::deque<CModel> scene(models);
            std::vector<std::vector<CTransform>> restTargets;
            for (u32 k = 0; k < models; ++k)
            {
                holders[k].SetParent(&zoneNode);
                holders[k].SetPosition({3.0f * static_cast<f32>(k), 0.0f, 0.0f});
                scene[k].SetParent(&holders[k]);
                CModelLoadOptions options;
                options.optionBits = kOptionsInWorld;
                ASSERT_EQ(scene[k].Load(kBendChain, options), kOk);
                PlayBend(scene[k]);
                auto* physics = static_cast<CPhysicsFeature*>(scene[k].GetPhysicsFeature());
                if (drive == EDrive::Suspended)
                    physics->SetFeatureFlags(CModelFeature::kFlagSuspended);
                const CPhSkeleton* skeleton = PhGetSkeleton(physics->GetSkeleton());
                ASSERT_NE(skeleton, nullptr);
                ASSERT_EQ(skeleton->joints.Count(), 3u);
                restTargets.emplace_back();
                for (const CPhJoint& joint : skeleton->joints)
                    restTargets.back().push_back(joint.driveTarget);
            }
            const i64 step = static_cast<i64>(static_cast<f64>(kDt) * 1e6);
            std::vector<CTransform> placed(models);
            // A failed check ends the frames; the models are unloaded and the engine shut down all the same.
            for (u32 frame = 1; frame <= frames && !testing::Test::HasFatalFailure(); ++frame)
            {
                tables.SimulationBefore(kDt);
                engine.Physics()->Step(static_cast<u64>(step));
                tables.Simulation(kDt);
                // The model transforms the skeletons were driven with, before the frame's transform update.
                for (u32 k = 0; k < models; ++k)
                    placed[k] = CNode3D::GetWorldTransform(&scene[k]);
                container.UpdateWorldMatrices(GetCurrentAllocator());
                tables.SimulationAfter(kDt);
                ResetAnimationFrame();
                centres->emplace_back();
                for (u32 k = 0; k < models && !testing::Test::HasFatalFailure(); ++k)
                {
                    SCOPED_TRACE(testing::Message() << "frame " << frame << " model " << k);
                    CheckDrivenModel(scene[k], placed[k], restTargets[k], drive, step * (frame - 1),
                                     frame >= settleFrame, &centres->back());
                }
            }
            for (CModel& model : scene)
                EXPECT_EQ(model.Unload(), kOk);
            EXPECT_EQ(PhGetZone(zoneNode.GetZoneHandle())->bodies.GetLiveCount(), 0u);
            zoneNode.DestroyZone();
        }
        SetModelSceneFactory(nullptr);
        ASSERT_EQ(engine.Shutdown(), 0);
    }

    // The checks of one model after a frame: placed is the transform its skeleton was driven with, evaluated the
    // microseconds of bending the animation had evaluated at that point.
    static void CheckDrivenModel(CModel& model, const CTransform& placed, const std::vector<CTransform>& restTargets,
                                 EDrive drive, i64 evaluated, bool settled, std::vector<CVector3>* centres)
    {
        auto* physics = static_cast<CPhysicsFeature*>(model.GetPhysicsFeature());
        const CPhSkeleton* skeleton = PhGetSkeleton(physics->GetSkeleton());
        ASSERT_NE(skeleton, nullptr);
        const CArray<SPhItemHandle>& bodies = physics->GetInstance()->bodies;
        ASSERT_EQ(bodies.Count(), 3u);
        const CTransform& world = CNode3D::GetWorldTransform(&model);
        CTransform toModel = world;
        toModel.Invert();
        const SSceneSphere sphere = model.GetScene()->GetLocalSphere();
        for (u32 j = 0; j < 3; ++j)
        {
            const CPhJoint& joint = skeleton->joints[j];
            if (drive == EDrive::Driven)
            {
                // The joint's pose is the model's transform of the reference joint.
                CVector3 expected;
                CTransform::TransformPoint(&expected, ReferenceJoint(j, evaluated).translation, placed);
                ASSERT_LE(Distance(joint.pose.translation, expected), 1e-5f) << "joint " << j;
            }
            else
            {
                ASSERT_EQ(std::memcmp(&joint.driveTarget, &restTargets[j], sizeof(CTransform)), 0) << "joint " << j;
            }
            const CPhBody* body = PhGetBody(bodies[j]);
            ASSERT_NE(body, nullptr);
            const CVector3 centre = BodyCentre(*body);
            centres->push_back(centre);
            if (settled)
            {
                // Driven bodies rest in the bend; the others where the chain was made.
                CVector3 rest;
                const CTransform reference = ReferenceJoint(j, drive == EDrive::Driven ? evaluated : 0);
                CTransform::TransformPoint(&rest, reference.translation, world);
                ASSERT_LE(Distance(centre, rest), 0.05f) << "body " << j;
            }
            for (u64 i = 0; i < body->positions.iused; ++i)
            {
                CVector3 local;
                CTransform::TransformPoint(&local, body->positions[i], toModel);
                ASSERT_LE(Distance(local, {sphere.x, sphere.y, sphere.z}), sphere.radius + 1e-4f)
                    << "body " << j << " particle " << i;
            }
        }
    }
};

TEST_F(EngineFeatures, ADrivenChainBendsItsBodiesUnderGravityAlikeOnOneAndFourWorkers)
{
    std::vector<std::vector<CVector3>> one;
    std::vector<std::vector<CVector3>> four;
    RunDriven(1, 2, 600, EDrive::Driven, 240, &one);
    RunDriven(4, 2, 600, EDrive::Driven, 240, &four);
    ASSERT_EQ(one.size(), 600u);
    ASSERT_EQ(four.size(), one.size());
    for (size_t f = 0; f < one.size(); ++f)
    {
        ASSERT_EQ(four[f].size(), one[f].size());
        for (size_t b = 0; b < one[f].size(); ++b)
            ASSERT_LE(Distance(one[f][b], four[f][b]), 1e-5f) << "frame " << f + 1 << " body " << b;
    }
}

TEST_F(EngineFeatures, TheSceneBitOrASuspendedFeatureLeavesTheSkeletonToItself)
{
    for (const EDrive drive : {EDrive::SceneKeepsSkeleton, EDrive::Suspended})
    {
        SCOPED_TRACE(static_cast<int>(drive));
        std::vector<std::vector<CVector3>> centres;
        RunDriven(2, 2, 180, drive, 1u << 30, &centres);
        // Nothing bent the chain: its last body stays above its first.
        ASSERT_EQ(centres.size(), 180u);
        EXPECT_NEAR(centres.back()[2].x, centres.back()[0].x, 0.05f);
    }
}

TEST_F(EngineFeatures, AHundredDrivenChainsRunOnEveryWorker)
{
    std::vector<std::vector<CVector3>> centres;
    RunDriven(4, 100, 4, EDrive::Driven, 1u << 30, &centres);
    EXPECT_EQ(centres.size(), 4u);
}

TEST_F(EngineFeatures, ABendingChainCarriesItsAttachmentAndOneAndFourWorkersAgree)
{
    std::vector<SFrameRecord> one;
    std::vector<SFrameRecord> four;
    Run(1, 1, 600, 0, &one);
    Run(4, 25, 600, 0, &four);
    ASSERT_EQ(one.size(), 600u);
    ASSERT_EQ(four.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i)
    {
        ASSERT_NEAR(one[i].attached.x, four[i].attached.x, 1e-5f) << i;
        ASSERT_NEAR(one[i].attached.y, four[i].attached.y, 1e-5f) << i;
    }
    // Held at 45 degrees.
    EXPECT_NEAR(one.back().joint.x, -std::sqrt(0.5f), 1e-5f);
}

TEST_F(EngineFeatures, ASuspendedAnimationFeatureLeavesTheJointsWhereTheyWere)
{
    std::vector<SFrameRecord> records;
    Run(2, 4, 60, 30, &records);
    ASSERT_EQ(records.size(), 60u);
    EXPECT_EQ(records[28].joint.x, records.back().joint.x);
    EXPECT_NE(records[0].joint.x, records[28].joint.x);
}
TEST_F(EngineFeatures, ThePhysicsChainComesFromTheArchiveIntoTheZoneAndTheSphereEnclosesItsBodies)
{
    CFeatureEngine engine;
    SEngineSettings settings = TestSettings(kEngineModeThreadHooks, 0, false);
    settings.workerCap = 2;
    ASSERT_EQ(engine.Init(&settings, 0), 0);
    ASSERT_NE(engine.Physics(), nullptr);
    CSceneContainer& container = *engine.Scene();
    CSceneNodeTables& tables = *container.GetNodeTables();
    CHeadlessSceneFactory scenes;
    scenes.assets[kBendChain.Value()].flags = kScenePhysicsChain;
    SetModelSceneFactory(&scenes);
    {
        CPhysicsNode holder;
        holder.AttachToRoot();
        ASSERT_EQ(holder.CreateZone(GetCurrentAllocator()), kOk);
        std::deque<CModel> models(3);
        for (CModel& model : models)
        {
            model.SetParent(&holder);
            CModelLoadOptions options;
            options.optionBits = kOptionsInWorld;
            ASSERT_EQ(model.Load(kBendChain, options), kOk);
        }
        for (u32 frame = 1; frame <= 30; ++frame)
        {
            tables.SimulationBefore(kDt);
            tables.Simulation(kDt);
            container.UpdateWorldMatrices(GetCurrentAllocator());
            tables.SimulationAfter(kDt);
            engine.Physics()->Step(static_cast<u64>(static_cast<f64>(kDt) * 1e6));
            ResetAnimationFrame();
            for (CModel& model : models)
            {
                auto* physics = static_cast<CPhysicsFeature*>(model.GetPhysicsFeature());
                ASSERT_NE(physics, nullptr);
                ASSERT_NE(physics->GetFeatureFlags() & CPhysicsFeature::kFlagInWorld, 0u);
                const CPhysicsAssetInstance& instance = *physics->GetInstance();
                ASSERT_EQ(instance.bodies.Count(), 3u);
                // The first body carries the main mark: the holder follows it.
                EXPECT_TRUE(physics->GetMainBody().IsSameItem(instance.bodies[0]));
                // The holder sits at the origin with the zone: the model's local sphere is in zone space.
                const SSceneSphere sphere = model.GetScene()->GetLocalSphere();
                for (const SPhItemHandle& handle : instance.bodies)
                {
                    const CPhBody* body = PhGetBody(handle);
                    ASSERT_NE(body, nullptr);
                    EXPECT_TRUE(body->IsEnabled());
                    for (u64 i = 0; i < body->positions.iused; ++i)
                    {
                        const CVector3 d = body->positions[i] - CVector3{sphere.x, sphere.y, sphere.z};
                        ASSERT_LE(std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z), sphere.radius + 1e-4f)
                            << "frame " << frame;
                    }
                }
            }
        }
        for (CModel& model : models)
            EXPECT_EQ(model.Unload(), kOk);
        EXPECT_EQ(PhGetZone(holder.GetZoneHandle())->bodies.GetLiveCount(), 0u);
        holder.DestroyZone();
    }
    SetModelSceneFactory(nullptr);
    ASSERT_EQ(engine.Shutdown(), 0);
}
} // namespace
