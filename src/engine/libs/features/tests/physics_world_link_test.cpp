/*
 * Runs the physics feature against a live physics world instead of a stub link, from writing an
 * asset to reading back bodies, joints and bone matrices. A base fixture publishes the world, the
 * scene link and the physics feature link as shared current state, then gives a parent node a
 * zone; a derived fixture adds a skeleton asset stored under the same symbol. Tests write assets
 * first, build a model under that node, load it, and compare the feature's results with the bodies
 * or skeleton reached through handles. Models have to be gone before the fixture is torn down,
 * because teardown expects an empty zone and then removes the node and the world.
 */
#include "animation/anim_pose.h"
#include "features/animation_feature.h"
#include "features/physics_feature.h"
#include "features/physics_world_link.h"
#include "features/skinning_feature.h"
#include "features/tests/feature_test_support.h"

#include "nodes/physics_node.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/physics_resource.h"
#include "physics/skeleton.h"
#include "tools/physics_writer/physics_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace NZyrEngine;
namespace W = NZyrEngine::NPhysicsWriter;

namespace
{
constexpr CSymbol64 kChain = ZYR_SYM("physics_link_chain");
constexpr u32 kHasAnimation = 0x1;
constexpr u32 kHasPhysics = 0x2;
// Scene flag with two effects checked below: binding turns the skeleton's simulated flag on, and
// Simulation then leaves the joint targets where they were.
constexpr u32 kSkeletonNotDriven = 0x8;
// The skeleton flags the binding writes: simulated, pose blend, body joints off, rotation first, jacobi.
constexpr u32 kBindingBits = 0x3B;
constexpr u32 kBoundsFromBodies = 0x4;
// Passed as a body's mark bits. Such a body stays disabled after loading only while the
// keepDeferred setting is on.
constexpr u32 kStaysPut = 1u << 29;

using W::TetraBody;

// The physics features over a real physics world: a world made current and
// published to the scene, the physics resource type installed, the engine's
// physics link, and a zone-owning physics node the models hang under.
class PhysicsWorldFeature : public CFeatureTest
{
protected:
    // The order matters: the world has to be current and linked to the scene before the node is
    // attached and asks for its zone. TearDown undoes the steps with the zone and node going
    // first, while the world still exists.
    void SetUp() override
    {
        CFeatureTest::SetUp();
        InstallPhysicsResourceType();
        world = new CPhWorld(GetCurrentAllocator());
        SetCurrentPhWorld(world);
        SetScenePhysicsWorld(world->GetSceneLink());
        SetPhysicsFeatureLink(CPhysicsWorldFeatureLink::Get());
        parent = std::make_unique<CPhysicsNode>();
        parent->AttachToRoot();
        ASSERT_EQ(parent->CreateZone(GetCurrentAllocator()), kOk);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the zone may not exist
        // here. Models are locals of the test body and are destroyed before this point, even when
        // an ASSERT returns early, so a body still live here has outlasted its model.
        if (CPhZone* zone = Zone())
        {
            EXPECT_EQ(zone->bodies.GetLiveCount(), 0u) << "every body goes with its model";
        }
        parent->DestroyZone();
        parent.reset();
        SetPhysicsFeatureLink(nullptr);
        // Settings are shared between tests, so the defaults are put back for whichever test runs
        // next.
        SetPhysicsFeatureSettings(SPhysicsFeatureSettings());
        SetScenePhysicsWorld(nullptr);
        SetCurrentPhWorld(nullptr);
        delete world;
        UninstallPhysicsResourceType();
        CFeatureTest::TearDown();
    }
    // Resolves the node's handle afresh on each call, so the result can be null once the zone is
    // gone or if it was never created.
    CPhZone* Zone() const { return PhGetZone(parent->GetZoneHandle()); }

    // Writes the physics asset and the scene values of the chain and makes a model for it under the node.
    std::unique_ptr<CModel> MakeModel(const std::vector<W::SBody>& bodies, u32 sceneFlags = kHasPhysics)
    {
        W::SAsset asset;
        asset.bodies = bodies;
        return MakeModel(asset, sceneFlags);
    }
    // The model is returned unloaded, so the caller chooses between Load and LoadStep and picks
    // the options. Each call writes under the same symbol, which lets a loop replace the asset for
    // its next case; the previous model is unloaded before that happens. The model gets a plain
    // pointer to the node, so the node must outlive it.
    std::unique_ptr<CModel> MakeModel(const W::SAsset& asset, u32 sceneFlags)
    {
        WriteAsset(kAssetVariantPrimary, CPhysicsResource::GetFileTypeOf(kAssetVariantPrimary),
                   CPhysicsResource::GetVersionOf(), kChain, W::WriteAsset(asset));
        SceneAsset(kChain, sceneFlags);
        auto model = std::make_unique<CModel>(1u);
        model->SetParent(parent.get());
        return model;
    }
    static CModelLoadOptions Options(u32 bits)
    {
        CModelLoadOptions options;
        options.optionBits = bits;
        return options;
    }
    // Usable only once loading has created the physics feature; before that GetPhysicsFeature can
    // return null.
    static CPhysicsFeature* Physics(CModel& model) { return static_cast<CPhysicsFeature*>(model.GetPhysicsFeature()); }
    // Resolves the handles in the instance's order, which the tests rely on matching the order of
    // bodies in the asset. The pointers are borrowed and must not be used after the model unloads.
    static std::vector<CPhBody*> Bodies(CModel& model)
    {
        std::vector<CPhBody*> out;
        for (const SPhItemHandle& handle : Physics(model)->GetInstance()->bodies)
            out.push_back(PhGetBody(handle));
        return out;
    }

    // Owned by the fixture: created in SetUp and deleted in TearDown, after the current-world and
    // scene pointers to it are cleared.
    CPhWorld* world = nullptr;
    // Reset explicitly in TearDown, since leaving it to the fixture's destructor would destroy the
    // node after the world.
    std::unique_ptr<CPhysicsNode> parent;
};

TEST_F(PhysicsWorldFeature, ThreeBodiesLoadAtTheEighthCallBoundToTheMainBodyAndOutOfTheWorld)
{
    auto model = MakeModel({TetraBody({0, 0, 0}), TetraBody({0, 2, 0}, 1.0f, CPhysicsFeature::kBodyMainMark),
                            TetraBody({0, 4, 0})});
    int calls = 0;
    // The cap of 40 turns a load that never finishes into a failed IsLoaded check instead of an
    // endless loop.
    for (int i = 0; i < 40 && !model->IsLoaded(); ++i)
    {
        // Sampled before the step, because the step itself may change the load state. Only calls
        // that begin in the physics state with the feature already present count towards the
        // eight, so the call that creates the feature is left out.
        const bool counted = model->GetLoadState() == CModel::kLoadPhysics && model->GetPhysicsFeature() != nullptr;
        ASSERT_EQ(model->LoadStep(kChain, Options(0x02)), kOk);
        calls += counted ? 1 : 0;
    }
    ASSERT_TRUE(model->IsLoaded());
    EXPECT_EQ(calls, 8);
    CPhysicsFeature* feature = Physics(*model);
    ASSERT_EQ(Zone()->bodies.GetLiveCount(), 3u);
    const std::vector<CPhBody*> bodies = Bodies(*model);
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_EQ(feature->GetMainBody().index, bodies[1]->self.index);
    // Loading also hands the main body to the parent node, so the node and the feature must name
    // the same item.
    EXPECT_TRUE(parent->GetBodyHandle().IsSameItem(bodies[1]->self));
    EXPECT_EQ(feature->GetFeatureFlags() & CPhysicsFeature::kFlagInWorld, 0u);
    for (u32 i = 0; i < 3; ++i)
    {
        ASSERT_NE(bodies[i], nullptr);
        EXPECT_FALSE(bodies[i]->IsEnabled()) << i;
        EXPECT_EQ(bodies[i]->modelTag, model->GetTag()) << i;
        // The bodies were written at y 0, 2 and 4, so body i is expected at 2 * i. This also
        // confirms that the instance keeps the asset's order.
        EXPECT_NEAR(bodies[i]->centre.y, 2.0f * static_cast<f32>(i), 1e-4f) << i;
    }

    ASSERT_EQ(feature->AddToWorld(1, 1), kOk);
    for (CPhBody* body : Bodies(*model))
        EXPECT_TRUE(body->IsEnabled());
    EXPECT_NE(feature->GetFeatureFlags() & CPhysicsFeature::kFlagInWorld, 0u);
    // Adding a model that is already in the world succeeds, so callers need not check the flag
    // first.
    EXPECT_EQ(feature->AddToWorld(1, 1), kOk);
    ASSERT_EQ(feature->RemoveFromWorld(1), kOk);
    for (CPhBody* body : Bodies(*model))
        EXPECT_FALSE(body->IsEnabled());

    EXPECT_EQ(model->Unload(), kOk);
    EXPECT_EQ(Zone()->bodies.GetLiveCount(), 0u);
}

TEST_F(PhysicsWorldFeature, TheMainBodyIsTheLastMarkedOneElseTheFirstFallback)
{
    const u32 main = CPhysicsFeature::kBodyMainMark;
    const u32 fallback = CPhysicsFeature::kBodyMainFallbackMark;
    const struct
    {
        u32 marks[3];
        // Index of the body that should win, with 3, one past the last index, meaning no main
        // body. The cases in turn: the later of two main marks wins (2), the earlier of two
        // fallback marks wins (1), a main mark beats a fallback that comes before it (1), and no
        // marks give a handle that resolves to null.
        u32 expected;
    } cases[] = {{{main, 0, main}, 2}, {{0, fallback, fallback}, 1}, {{fallback, main, 0}, 1}, {{0, 0, 0}, 3}};
    for (const auto& c : cases)
    {
        auto model = MakeModel({TetraBody({0, 0, 0}, 1.0f, c.marks[0]), TetraBody({3, 0, 0}, 1.0f, c.marks[1]),
                                TetraBody({6, 0, 0}, 1.0f, c.marks[2])});
        ASSERT_EQ(model->Load(kChain, Options(0x02)), kOk);
        const std::vector<CPhBody*> bodies = Bodies(*model);
        const SPhItemHandle& mainBody = Physics(*model)->GetMainBody();
        if (c.expected < 3)
        {
            EXPECT_TRUE(mainBody.IsSameItem(bodies[c.expected]->self)) << c.expected;
        }
        else
        {
            EXPECT_EQ(PhGetBody(mainBody), nullptr);
        }
        EXPECT_EQ(model->Unload(), kOk);
    }
}

TEST_F(PhysicsWorldFeature, BodiesThatStayPutAreLeftOutOfTheWorldWhenDeferredBodiesAreKept)
{
    // The settings are applied before the model is made and loaded. The unmarked first body is
    // enabled in both rounds, which shows that the setting affects only the marked one.
    for (const bool keepDeferred : {true, false})
    {
        SCOPED_TRACE(keepDeferred);
        SPhysicsFeatureSettings settings;
        settings.keepDeferred = keepDeferred;
        SetPhysicsFeatureSettings(settings);
        auto model = MakeModel({TetraBody({0, 0, 0}), TetraBody({3, 0, 0}, 1.0f, kStaysPut)});
        ASSERT_EQ(model->Load(kChain, Options(0x12)), kOk);
        const std::vector<CPhBody*> bodies = Bodies(*model);
        EXPECT_TRUE(bodies[0]->IsEnabled());
        EXPECT_EQ(bodies[1]->IsEnabled(), !keepDeferred);
        EXPECT_EQ(model->Unload(), kOk);
    }
}

TEST_F(PhysicsWorldFeature, TheSphereEnclosesTheBodiesAndInViewMarksTheSimulatedOnes)
{
    auto model = MakeModel({TetraBody({0, 0, 0}), TetraBody({4, 0, 0}), TetraBody({4, 3, 0})},
                           kHasPhysics | kBoundsFromBodies);
    // With these options the bodies are in the world as soon as Load returns, with no AddToWorld
    // call; the tests that load with 0x02 find them still outside.
    ASSERT_EQ(model->Load(kChain, Options(0x12)), kOk);
    CPhysicsFeature* feature = Physics(*model);
    ASSERT_NE(feature->GetFeatureFlags() & CPhysicsFeature::kFlagInWorld, 0u);
    // Called by hand because no frame loop runs here; the scene sphere is read only after this
    // update.
    feature->SimulationAfter();
    const SSceneSphere sphere = SceneOf(*model)->GetLocalSphere();
    // The node (and so the model and the zone) sits at the origin: model space is zone space.
    for (CPhBody* body : Bodies(*model))
    {
        for (u64 i = 0; i < body->positions.iused; ++i)
        {
            const CVector3 p = body->positions[i];
            const CVector3 d = {p.x - sphere.x, p.y - sphere.y, p.z - sphere.z};
            EXPECT_LE(std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z), sphere.radius + 1e-4f);
        }
    }
    // Tetrahedra of circumradius √3 at x 0 and 4: the box of their spheres is centred at (2, 1.5, 0).
    EXPECT_NEAR(sphere.x, 2.0f, 1e-4f);
    // In y the body spheres reach from 0 - 1.732 to 3 + 1.732, whose midpoint is 1.5. In x they
    // reach from -1.732 to 5.732, whose midpoint is 2.
    EXPECT_NEAR(sphere.y, 1.5f, 1e-4f);

    feature->SetInView(1);
    for (CPhBody* body : Bodies(*model))
        EXPECT_NE(body->params.featureFlags & CPhysicsFeature::kBody2InView, 0u);
    feature->SetInView(0);
    for (CPhBody* body : Bodies(*model))
        EXPECT_EQ(body->params.featureFlags & CPhysicsFeature::kBody2InView, 0u);
    EXPECT_EQ(model->Unload(), kOk);
}

TEST_F(PhysicsWorldFeature, AnInstanceWhoseZoneDoesNotResolveKeepsNothing)
{
    // This model is never loaded. It is made for its side effect of writing the asset that the
    // instance below loads by symbol.
    auto model = MakeModel({TetraBody({0, 0, 0})});
    CPhysicsAssetInstance* instance = CPhysicsWorldFeatureLink::Get()->CreateInstance();
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->Load(kChain, 1), kOk);
    // A default handle names no zone, so Activate has nowhere to create bodies and must fail
    // without leaving a partial set behind.
    instance->zone = SPhItemHandle();
    EXPECT_TRUE(IsError(instance->Activate(), kDataError, "zone"));
    EXPECT_FALSE(instance->IsActivated());
    EXPECT_TRUE(instance->bodies.IsEmpty());
    EXPECT_EQ(Zone()->bodies.GetLiveCount(), 0u);
    // A failed Activate does not undo Load, so the instance still has to be unloaded before it
    // goes back to the link that created it.
    EXPECT_EQ(instance->Unload(1), kOk);
    EXPECT_FALSE(instance->IsLoaded());
    CPhysicsWorldFeatureLink::Get()->DestroyInstance(instance);
}

// The chain held by its skeleton, with the animation skeleton of the same symbol.
class PhysicsWorldSkeleton : public PhysicsWorldFeature
{
protected:
    // Both assets have to be written before Load, which finds them under the one symbol. The
    // result is checked with EXPECT because GoogleTest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    std::unique_ptr<CModel> LoadChain(u32 sceneFlags, const NAnimWriter::SSkeleton& bones = ChainSkeleton(1.0f))
    {
        WriteSkeletonAsset(kChain, bones);
        auto model = MakeModel(W::MakeChain3Asset(), sceneFlags);
        EXPECT_EQ(model->Load(kChain, Options(0x12)), kOk);
        return model;
    }
    // Gives the skeleton the feature is bound to, which is null when the scene has no animation;
    // callers check it before use.
    static CPhSkeleton* Skeleton(CModel& model) { return PhGetSkeleton(Physics(model)->GetSkeleton()); }
    static CAnimPose& Pose(CModel& model)
    {
        // The test stands in for the evaluation that writes the controller's pose.
        return const_cast<CAnimPose&>(*static_cast<CAnimationFeature*>(model.GetAnimationFeature())->GetPose());
    }
};

TEST_F(PhysicsWorldSkeleton, BindingWritesTheSceneBitsIntoTheSkeletonFlagsAndKeepsTheDerivedOnes)
{
    const u32 simulated = CPhSkeleton::kFlagSimulated;
    const u32 bodyJointsOff = CPhSkeleton::kFlagBodyJointsOff;
    const u32 rotationFirst = CPhSkeleton::kFlagRotationFirst;
    const u32 jacobi = CPhSkeleton::kFlagJacobi;
    // Body joints are off unless 0x40 is set, and the other bits each switch on one flag. For
    // example 0x78 is 0x08 + 0x10 + 0x20 + 0x40, which gives simulated, rotation first and jacobi
    // with body joints left on. No case expects the pose blend bit, so the mask also checks that
    // it is clear.
    const struct
    {
        u32 sceneBits;
        u32 expected;
    } cases[] = {
        {0, bodyJointsOff},
        {kSkeletonNotDriven, simulated | bodyJointsOff},
        {0x10, rotationFirst | bodyJointsOff},
        {0x20, jacobi | bodyJointsOff},
        {0x40, 0},
        {0x78, simulated | rotationFirst | jacobi},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.sceneBits);
        auto model = LoadChain(kHasAnimation | kHasPhysics | c.sceneBits);
        CPhSkeleton* skeleton = Skeleton(*model);
        ASSERT_NE(skeleton, nullptr);
        EXPECT_TRUE(Physics(*model)->GetSkeleton().IsSameItem(Physics(*model)->GetInstance()->skeletons[0]));
        EXPECT_EQ(skeleton->skeletonFlags & kBindingBits, c.expected);
        // Every joint holds a free body with a joint weight: the set-up's derived bit stays.
        EXPECT_NE(skeleton->skeletonFlags & CPhSkeleton::kFlagProjectable, 0u);
        EXPECT_EQ(model->Unload(), kOk);
    }
    // Without an animation feature nothing is bound and the set-up's flags stay.
    auto model = LoadChain(kHasPhysics);
    EXPECT_EQ(PhGetSkeleton(Physics(*model)->GetSkeleton()), nullptr);
    const CPhSkeleton* skeleton = PhGetSkeleton(Physics(*model)->GetInstance()->skeletons[0]);
    ASSERT_NE(skeleton, nullptr);
    // The set-up alone leaves the simulated flag on. The first case above expects it off for scene
    // bits of 0, so binding has to clear bits as well as set them.
    EXPECT_EQ(skeleton->skeletonFlags & kBindingBits, simulated | bodyJointsOff);
    EXPECT_EQ(model->Unload(), kOk);
}

TEST_F(PhysicsWorldSkeleton, EveryJointIsTargetedAtTheModelTransformOfItsPoseJoint)
{
    // A bent uniform chain, and a skeleton of per-axis scales whose joints take the largest of their three.
    NAnimWriter::SSkeleton perAxis = NAnimWriter::MakeSkeleton(3, 7, true);
    for (const bool nonUniform : {false, true})
    {
        SCOPED_TRACE(nonUniform);
        auto model = LoadChain(kHasAnimation | kHasPhysics, nonUniform ? perAxis : ChainSkeleton(1.0f));
        CPhSkeleton* skeleton = Skeleton(*model);
        ASSERT_NE(skeleton, nullptr);
        CVector4 turn;
        QuatFromAxisAngle(&turn, 0.5f, {0.0f, 0.0f, 1.0f});
        // Expected pose per joint. The uniform round bends the pose and writes it back, while the
        // per-axis round only reads it and reduces three scales to one: scales of (1, 3, 2) would
        // count as 3.
        std::vector<CTransform> posed(3);
        for (u64 i = 0; i < 3; ++i)
        {
            if (nonUniform)
            {
                const CTransformRTS t = Pose(*model).GetTransformNU(i);
                posed[i].rotation = t.rotation;
                posed[i].translation = t.translation;
                posed[i].scale = std::fmax(t.scale.x, std::fmax(t.scale.y, t.scale.z));
                continue;
            }
            posed[i] = Pose(*model).GetTransform(i);
            posed[i].rotation = turn;
            Pose(*model).SetTransform(i, posed[i]);
        }
        // The model stands a little aside of its node, turned a quarter about z and scaled.
        CVector4 quarter;
        QuatFromAxisAngle(&quarter, 1.5707963f, {0.0f, 0.0f, 1.0f});
        model->SetPosition({1.0f, 2.0f, 0.0f});
        model->SetRotation(quarter);
        model->SetScale({2.0f, 2.0f, 2.0f});
        // Reads the pose and the model transform set above and writes the joint targets, so both
        // must be in place before this call.
        Physics(*model)->Simulation(1.0f / 60.0f);
        for (u64 i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(i);
            const CPhJoint& joint = skeleton->joints[i];
            // The expected position applies the model's scale of 2, then its quarter turn, then
            // its offset of (1, 2, 0). A pose joint at (0, 1, 0) becomes (0, 2, 0), then (-2, 0,
            // 0), and ends at (-1, 2, 0).
            const CVector3 e = posed[i].translation;
            // The quarter turn about z carries (x, y, z) to (-y, x, z).
            ExpectNear3(joint.pose.translation, {1.0f - 2.0f * e.y, 2.0f + 2.0f * e.x, 2.0f * e.z});
            EXPECT_NEAR(joint.pose.scale, 2.0f * posed[i].scale, 1e-5f);
            // The joint turns a probe as the pose joint does, then the model.
            CVector3 viaPose;
            // Rotations are compared by what they do to a vector, because a quaternion and its
            // negation describe the same turn and a comparison by component could fail for equal
            // rotations.
            QuatRotateVector(&viaPose, {1.0f, 0.5f, 0.25f}, posed[i].rotation);
            CVector3 viaJoint;
            QuatRotateVector(&viaJoint, {1.0f, 0.5f, 0.25f}, joint.pose.rotation);
            ExpectNear3(viaJoint, {-viaPose.y, viaPose.x, viaPose.z});
            // Without bodies of their own the joints are given the model's placement.
            ExpectNear3(joint.placement.translation, {1.0f, 2.0f, 0.0f});
        }
        EXPECT_EQ(model->Unload(), kOk);
    }
}

TEST_F(PhysicsWorldSkeleton, TheSceneBitASuspendedFeatureAndJointBodiesEachKeepWhatTheyKeep)
{
    enum EKeep
    {
        kSceneBit,
        kSuspended,
        kJointBodies,
    };
    for (const EKeep keep : {kSceneBit, kSuspended, kJointBodies})
    {
        SCOPED_TRACE(static_cast<int>(keep));
        auto model = LoadChain(kHasAnimation | kHasPhysics | (keep == kSceneBit ? kSkeletonNotDriven : 0));
        CPhSkeleton* skeleton = Skeleton(*model);
        ASSERT_NE(skeleton, nullptr);
        if (keep == kSuspended)
            Physics(*model)->SetFeatureFlags(CModelFeature::kFlagSuspended);
        // Set by hand after loading, so that Simulation treats the joints as having bodies of
        // their own and does not overwrite their placement with the model's.
        if (keep == kJointBodies)
            skeleton->skeletonFlags |= CPhSkeleton::kFlagHasBodies;
        struct SKept
        {
            CTransform placement;
            CTransform pose;
        };
        // Copied by value before the model moves, since the joints are updated in place.
        std::vector<SKept> before;
        for (const CPhJoint& joint : skeleton->joints)
            before.push_back({joint.placement, joint.pose});
        model->SetPosition({0.0f, 0.0f, 4.0f});
        Physics(*model)->Simulation(1.0f / 60.0f);
        for (u64 i = 0; i < 3; ++i)
        {
            const CPhJoint& joint = skeleton->joints[i];
            // The placement stays in every case; only joint bodies let the targets follow the model.
            EXPECT_EQ(joint.placement.translation.z, before[i].placement.translation.z) << i;
            // The moved target is computed, so it gets a tolerance. Values that must not be
            // written are compared exactly, so that even a tiny update shows up.
            if (keep == kJointBodies)
                EXPECT_NEAR(joint.pose.translation.z, 4.0f, 1e-5f) << i;
            else
                EXPECT_EQ(joint.pose.translation.z, before[i].pose.translation.z) << i;
        }
        EXPECT_EQ(model->Unload(), kOk);
    }
}

// The chain with root slots 3 and 4 on its second and third bodies: past the skeleton's three joints the asset skins
// two more bones. The skinning feature takes them as physics bones, and once the bodies are in the world those two
// entries carry their bodies' frames (translation the body's origin; the model and zone stand at the identity),
// following a body that is moved while the other stays.
TEST_F(PhysicsWorldSkeleton, PhysicsBonesBeyondTheJointsFollowTheirBodies)
{
    WriteSkeletonAsset(kChain, ChainSkeleton(1.0f));
    W::SAsset asset = W::MakeChain3Asset();
    for (u32 b = 1; b < 3; ++b)
    {
        const u32 slot = b + 2;
        // Overwrites four bytes of the body's serialized image with the slot number: 3 for the
        // second body and 4 for the third. The replacement has the same length, so everything
        // after it keeps its offset. This must happen before MakeModel writes the asset.
        asset.bodies[b].image.replace(116, 4, reinterpret_cast<const char*>(&slot), 4);
    }
    auto model = MakeModel(asset, kHasAnimation | kHasPhysics);
    ASSERT_EQ(model->Load(kChain, Options(0x12)), kOk);
    // Three skeleton joints plus the two extra slots. The skinning feature must split the same
    // total into 3 animation bones and 2 physics bones.
    EXPECT_EQ(Physics(*model)->GetInstance()->skinningBones, 5u);
    auto* skinning = static_cast<CSkinningFeature*>(model->GetFeature(kModelFeatureSkinning));
    ASSERT_NE(skinning, nullptr);
    EXPECT_EQ(skinning->GetAnimationBones(), 3u);
    EXPECT_EQ(skinning->GetPhysicsBones(), 2u);
    EXPECT_EQ(skinning->GetTotalBones(), 5u);
    EXPECT_NE(skinning->GetFeatureFlags() & CSkinningFeature::kFlagPhysicsBones, 0u);
    ASSERT_EQ(Physics(*model)->AddToWorld(1, 1), kOk);
    const std::vector<CPhBody*> bodies = Bodies(*model);
    ASSERT_EQ(bodies.size(), 3u);
    ASSERT_TRUE(bodies[1]->IsSimulated());

    // Each bone takes 12 floats, laid out as three rows of four with the translation in the last
    // column. Bone 4 starts at float 48, so its translation is at 51, 55 and 59. The matrix
    // pointer is fetched on every call, so each read sees the current array.
    auto translation = [&](u32 bone) {
        const f32* e = &skinning->GetBoneMatrices()[12 * bone];
        return CVector3{e[3], e[7], e[11]};
    };
    auto expectAt = [&](u32 bone, const CVector3& at) {
        const CVector3 t = translation(bone);
        EXPECT_NEAR(t.x, at.x, 1e-4f) << bone;
        EXPECT_NEAR(t.y, at.y, 1e-4f) << bone;
        EXPECT_NEAR(t.z, at.z, 1e-4f) << bone;
    };
    // Refreshes the bone matrices from the bodies. It has to run again after the teleport,
    // otherwise the checks would read the old frames.
    skinning->SimulationAfter();
    expectAt(3, bodies[1]->GetOrigin());
    expectAt(4, bodies[2]->GetOrigin());
    // Held as values, so they still describe the positions before the teleport once the matrices
    // have been rewritten.
    const CVector3 before = translation(3), moved = translation(4);
    bodies[2]->Teleport({0.5f, 0.0f, -2.0f}, false, false, true);
    skinning->SimulationAfter();
    expectAt(4, bodies[2]->GetOrigin());
    // Checks the offset against the saved position, without relying on what the body reports as
    // its origin.
    expectAt(4, moved + CVector3{0.5f, 0.0f, -2.0f});
    expectAt(3, before);
    EXPECT_EQ(model->Unload(), kOk);
}
} // namespace
