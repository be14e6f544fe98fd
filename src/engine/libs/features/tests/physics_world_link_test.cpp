#include "features/physics_feature.h"
#include "features/physics_world_link.h"
#include "features/tests/feature_test_support.h"

#include "nodes/physics_node.h"
#include "physics/ph_body.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"
#include "physics/physics_resource.h"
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
constexpr u32 kHasPhysics = 0x2;
constexpr u32 kBoundsFromBodies = 0x4;
constexpr u32 kStaysPut = 1u << 29;

using W::TetraBody;

// The physics features over a real physics world: a world made current and
// published to the scene, the physics resource type installed, the engine's
// physics link, and a zone-owning physics node the models hang under.
class PhysicsWorldFeature : public CFeatureTest
{
protected:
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
        if (CPhZone* zone = Zone())
        {
            EXPECT_EQ(zone->bodies.GetLiveCount(), 0u) << "every body goes with its model";
        }
        parent->DestroyZone();
        parent.reset();
        SetPhysicsFeatureLink(nullptr);
        SetPhysicsFeatureSettings(SPhysicsFeatureSettings());
        SetScenePhysicsWorld(nullptr);
        SetCurrentPhWorld(nullptr);
        delete world;
        UninstallPhysicsResourceType();
        CFeatureTest::TearDown();
    }
    CPhZone* Zone() const { return PhGetZone(parent->GetZoneHandle()); }

    // Writes the physics asset and the scene values of the chain and makes a model for it under the node.
    std::unique_ptr<CModel> MakeModel(const std::vector<W::SBody>& bodies, u32 sceneFlags = kHasPhysics)
    {
        W::SAsset asset;
        asset.bodies = bodies;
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
    static CPhysicsFeature* Physics(CModel& model) { return static_cast<CPhysicsFeature*>(model.GetPhysicsFeature()); }
    static std::vector<CPhBody*> Bodies(CModel& model)
    {
        std::vector<CPhBody*> out;
        for (const SPhItemHandle& handle : Physics(model)->GetInstance()->bodies)
            out.push_back(PhGetBody(handle));
        return out;
    }

    CPhWorld* world = nullptr;
    std::unique_ptr<CPhysicsNode> parent;
};

TEST_F(PhysicsWorldFeature, ThreeBodiesLoadAtTheEighthCallBoundToTheMainBodyAndOutOfTheWorld)
{
    auto model = MakeModel({TetraBody({0, 0, 0}), TetraBody({0, 2, 0}, 1.0f, CPhysicsFeature::kBodyMainMark),
                            TetraBody({0, 4, 0})});
    int calls = 0;
    for (int i = 0; i < 40 && !model->IsLoaded(); ++i)
    {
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
    EXPECT_TRUE(parent->GetBodyHandle().IsSameItem(bodies[1]->self));
    EXPECT_EQ(feature->GetFeatureFlags() & CPhysicsFeature::kFlagInWorld, 0u);
    for (u32 i = 0; i < 3; ++i)
    {
        ASSERT_NE(bodies[i], nullptr);
        EXPECT_FALSE(bodies[i]->IsEnabled()) << i;
        EXPECT_EQ(bodies[i]->modelTag, model->GetTag()) << i;
        EXPECT_NEAR(bodies[i]->centre.y, 2.0f * static_cast<f32>(i), 1e-4f) << i;
    }

    ASSERT_EQ(feature->AddToWorld(1, 1), kOk);
    for (CPhBody* body : Bodies(*model))
        EXPECT_TRUE(body->IsEnabled());
    EXPECT_NE(feature->GetFeatureFlags() & CPhysicsFeature::kFlagInWorld, 0u);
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
    ASSERT_EQ(model->Load(kChain, Options(0x12)), kOk);
    CPhysicsFeature* feature = Physics(*model);
    ASSERT_NE(feature->GetFeatureFlags() & CPhysicsFeature::kFlagInWorld, 0u);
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
    auto model = MakeModel({TetraBody({0, 0, 0})});
    CPhysicsAssetInstance* instance = CPhysicsWorldFeatureLink::Get()->CreateInstance();
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->Load(kChain, 1), kOk);
    instance->zone = SPhItemHandle();
    EXPECT_TRUE(IsError(instance->Activate(), kDataError, "zone"));
    EXPECT_FALSE(instance->IsActivated());
    EXPECT_TRUE(instance->bodies.IsEmpty());
    EXPECT_EQ(Zone()->bodies.GetLiveCount(), 0u);
    EXPECT_EQ(instance->Unload(1), kOk);
    EXPECT_FALSE(instance->IsLoaded());
    CPhysicsWorldFeatureLink::Get()->DestroyInstance(instance);
}
} // namespace
