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

#include <gtest/gtest.h>

#include <cmath>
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

// Joint 2's model-space position and the attachment node's world position, per frame.
struct SFrameRecord
{
    CVector3 joint;
    CVector3 attached;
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
                auto* animation = static_cast<CAnimationFeature*>(model.GetAnimationFeature());
                ASSERT_NE(animation, nullptr);
                void* memory = GetAnimTreesAllocator().Allocate(sizeof(CBendTree));
                ASSERT_NE(memory, nullptr);
                auto* tree = new (memory) CBendTree();
                animation->GetController().GetPrimaryGroup().AddTree(tree);
                animation->GetController().GetPrimaryGroup().SetMainTree(tree->GetHandle());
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
};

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
