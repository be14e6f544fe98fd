/*
 * Plays two looping clips, blended half and half, on models stepped through the engine's scene
 * phases, and compares the result with a pose worked out separately on a pose stack. Run starts an
 * engine, loads the skeleton and clips, gives each model a tree and an attachment, then steps
 * frames; after each step Reference computes the expected joints for that time. The pose, the
 * joint matrix translations and the attachment node are all held to that one result. Skeleton,
 * clips and reference stack are fixture members, but Run loads and releases them while its engine
 * is up.
 */
#include "animation/anim_controller.h"
#include "animation/anim_set_resource.h"
#include "animation/anim_tree.h"
#include "animation/animation_system.h"
#include "animation/testing/loop_tree.h"
#include "containers/small_block_allocator.h"
#include "containers/testing/test_support.h"
#include "engine/engine.h"
#include "engine/tests/engine_test_support.h"
#include "features/animation_feature.h"
#include "features/attachment_feature.h"
#include "nodes/model_node.h"
#include "nodes/node3d.h"
#include "nodes/testing/headless_scene.h"
#include "nodes/scene_container.h"
#include "nodes/scene_node_tables.h"
#include "os/task_kernel.h"
#include "resource/resource_instance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngineTest;

namespace
{
// Has to match the joint count of the engine_test_j40 skeleton: the linked and attached last joint
// is addressed as kJoints - 1, index 39.
constexpr u32 kJoints = 40;
// The scene asset of the animated models: animation only.
constexpr u32 kSceneHasAnimation = 0x1;

class CAnimEngine : public CEngine
{
public:
    CSceneContainer* Scene() const { return m_sceneContainer; }
    CTaskScheduler* Scheduler() const { return m_taskScheduler; }
};

class EngineAnimation : public CErrorDbTest
{
protected:
    void TearDown() override
    {
        // Puts the shared test capacities and path database back, so the next test starts from
        // them whatever an engine run left set.
        SetEngineCapacities(&EngineTestData().capacities);
        SetPathDb(EngineTestData().pathDb);
        CErrorDbTest::TearDown();
    }

    // The reference pose at time: the default pose with both clips sampled and blended, in model space.
    void Reference(i64 time, std::vector<CTransform>* out)
    {
        CPoseStack& stack = *reference;
        CAnimPose& base = stack.GetBaseView();
        base.CopyFrom(skeleton.Get()->GetDefaultPose());
        // The cursors start at zero on each call, so no sampling state carries over from the
        // reference of an earlier frame.
        u16 cursors[512] = {};
        stack.SampleClip(LoopSample(set.Get()->GetClip(0), time, cursors), -1);
        EXPECT_TRUE(stack.PushPoses(1));
        stack.SampleClip(LoopSample(set.Get()->GetClip(1), time, cursors), -1);
        // After the push, slot -1 is the pushed pose with clip 1 and slot -2 is the base pose with
        // clip 0. The blend has to land in slot -2, because the pop drops the other one and the
        // code below reads the base.
        stack.Blend(0.5f, -2, -1);
        stack.Pop(1);
        // The skeleton's link drives the last joint's angle a (degrees) from real 0 through its curve.
        const SSkeletonData& data = skeleton.Get()->GetData();
        CTransform last = base.GetTransform(kJoints - 1);
        f32 a = 0;
        f32 b = 0;
        f32 c = 0;
        QuatToEulerAngles(last.rotation, &a, &b, &c);
        // The curve gives degrees and the Euler functions take radians: a curve value of 90
        // becomes about 1.5708. The other two angles keep what the blended rotation held.
        a = data.curves[0].Evaluate(base.GetReal(0)) * 0.017453292f;
        QuatFromEulerAngles(&last.rotation, a, b, c);
        base.SetTransform(kJoints - 1, last);
        // The conversion to model space comes after the link, which sets an angle of the joint's
        // own rotation in the space the clips were sampled in.
        base.SetSpace(kPoseSpaceModel);
        stack.NormalizeRotations(0);
        stack.ResetToBase();
        out->clear();
        for (u64 j = 0; j < kJoints; ++j)
            out->push_back(base.GetTransform(j));
    }

    // Runs frames frames of the scene's phases over models models on an engine of workers workers and checks
    // every model's pose against the reference after each frame.
    void Run(u32 workers, u32 models, u32 frames)
    {
        CAnimEngine engine;
        SEngineSettings settings = TestSettings(kEngineModeThreadHooks, 0, false);
        settings.workerCap = workers;
        ASSERT_EQ(engine.Init(&settings, 0), 0);
        ASSERT_EQ(skeleton.LoadAndActivate(ZYR_SYM("engine_test_j40")), kOk);
        ASSERT_EQ(set.LoadAndActivate(ZYR_SYM("engine_test_j40_loops")), kOk);
        // Built on the data of the loaded skeleton, so it can be created no earlier than this and
        // has to go before the skeleton is unloaded.
        reference = std::make_unique<CPoseStack>();
        ASSERT_TRUE(reference->Init(&skeleton.Get()->GetData()));
        CSceneNodeTables& tables = *engine.Scene()->GetNodeTables();
        CHeadlessSceneFactory scenes;
        scenes.assets[ZYR_SYM("engine_test_j40").Value()].flags = kSceneHasAnimation;
        SetModelSceneFactory(&scenes);
        {
            // Locals are destroyed in reverse order, so the models go before these children. A
            // deque keeps its elements in place as it grows, which the parent links need.
            std::deque<CNode3D> children;
            std::deque<CModel> scene(models);
            for (CModel& model : scene)
            {
                model.AttachToRoot();
                ASSERT_EQ(model.Load(ZYR_SYM("engine_test_j40"), CModelLoadOptions()), kOk);
                auto* feature = static_cast<CAnimationFeature*>(model.GetAnimationFeature());
                ASSERT_NE(feature, nullptr);
                CAnimController& c = feature->GetController();
                void* memory = GetAnimTreesAllocator().Allocate(sizeof(CLoopTree));
                ASSERT_NE(memory, nullptr);
                // Built in place in memory from the animation trees' allocator, so a plain delete
                // would not match it; nothing here frees the tree after AddTree.
                auto* tree = new (memory) CLoopTree(set.Get()->GetClip(0), set.Get()->GetClip(1));
                c.GetPrimaryGroup().AddTree(tree);
                c.GetPrimaryGroup().SetMainTree(tree->GetHandle());
                // A node on the last joint, kept by a child of its own.
                auto* attachments = static_cast<CAttachmentFeature*>(model.GetAttachmentFeature());
                ASSERT_NE(attachments, nullptr);
                CNode3D* node = nullptr;
                ASSERT_EQ(attachments->AddJointAttachment(kJoints - 1, &node), kOk);
                // The deque owns the child, so it is flagged as not owned before it gets a parent.
                children.emplace_back().SetFlags(CNode::kFlagNotOwned);
                children.back().SetParent(node);
            }
            const f32 dt = 1.0f / 60.0f;
            // The cast cuts 16666.67 microseconds to 16666. The reference time is a multiple of
            // this cut step, so frame 3000 stands at 49,998,000 microseconds rather than at 50
            // seconds.
            const i64 step = static_cast<i64>(dt * 1e6f);
            std::vector<CTransform> expected;
            for (u32 frame = 1; frame <= frames; ++frame)
            {
                tables.Simulation(dt);
                tables.SimulationAfter(dt);
                ResetAnimationFrame();
                Reference(step * frame, &expected);
                for (CModel& model : scene)
                {
                    auto* feature = static_cast<CAnimationFeature*>(model.GetAnimationFeature());
                    const CAnimPose& pose = feature->GetController().GetPose();
                    // Elements 12 to 14 of each matrix are compared below as its translation; the
                    // rotation elements are not.
                    const CMatrix44* joints = model.GetJointMatrices();
                    ASSERT_NE(joints, nullptr);
                    for (u32 j = 0; j < kJoints; ++j)
                    {
                        const CTransform t = pose.GetTransform(j);
                        // Rotations are compared by component, so a quaternion of opposite sign
                        // would fail even though it describes the same turn.
                        const f32 d[8] = {t.rotation.x - expected[j].rotation.x, t.rotation.y - expected[j].rotation.y,
                                          t.rotation.z - expected[j].rotation.z, t.rotation.w - expected[j].rotation.w,
                                          t.translation.x - expected[j].translation.x,
                                          t.translation.y - expected[j].translation.y,
                                          t.translation.z - expected[j].translation.z, t.scale - expected[j].scale};
                        for (f32 v : d)
                            ASSERT_LE(std::fabs(v), 1e-5f) << "frame " << frame << " joint " << j;
                        // The joint matrices the scene's effects receive hold the same pose.
                        ASSERT_LE(std::fabs(joints[j].m[12] - expected[j].translation.x), 1e-5f);
                        ASSERT_LE(std::fabs(joints[j].m[13] - expected[j].translation.y), 1e-5f);
                        ASSERT_LE(std::fabs(joints[j].m[14] - expected[j].translation.z), 1e-5f);
                    }
                    // The attachment node follows the last joint.
                    const auto* attachments = static_cast<CAttachmentFeature*>(model.GetAttachmentFeature());
                    // Each model got one attachment, hence index 0. Its local transform is
                    // compared directly with the model-space joint.
                    const CTransformRTS* local = attachments->GetNode(0)->GetLocalTransform();
                    const CVector3& want = expected[kJoints - 1].translation;
                    ASSERT_LE(std::fabs(local->translation.x - want.x), 1e-5f) << "frame " << frame;
                    ASSERT_LE(std::fabs(local->translation.y - want.y), 1e-5f) << "frame " << frame;
                    ASSERT_LE(std::fabs(local->translation.z - want.z), 1e-5f) << "frame " << frame;
                }
            }
            for (CModel& model : scene)
                EXPECT_EQ(model.Unload(), kOk);
        }
        // The factory is a local of this function, so the engine's pointer to it is cleared first.
        // The reference stack then goes before the skeleton it was built on, and both resources
        // before the engine.
        SetModelSceneFactory(nullptr);
        reference.reset();
        EXPECT_EQ(set.DeactivateAndUnload(), kOk);
        EXPECT_EQ(skeleton.DeactivateAndUnload(), kOk);
        ASSERT_EQ(engine.Shutdown(), 0);
    }

    CResourceInstanceT<CSkeletonResource> skeleton;
    CResourceInstanceT<CAnimSetResource> set;
    std::unique_ptr<CPoseStack> reference;
};

TEST_F(EngineAnimation, AModelBlendingTwoLoopsShowsTheReferencePoseEveryFrameOnOneWorker)
{
    Run(1, 1, 3000);
}

TEST_F(EngineAnimation, AModelBlendingTwoLoopsShowsTheReferencePoseEveryFrameOnSeveralWorkers)
{
    Run(4, 1, 3000);
}

TEST_F(EngineAnimation, AHundredModelsEvaluateTogetherOnTheWorkers)
{
    Run(4, 100, 60);
}
} // namespace
