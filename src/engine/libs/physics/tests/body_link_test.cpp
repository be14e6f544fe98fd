#include "physics/tests/body_test_support.h"
#include "physics/tests/thread_ring.h"

#include "nodes/physics_node.h"
#include "nodes/scene_container.h"
#include "physics/body_step_harness.h"
#include "physics/ph_body_link.h"
#include "physics/ph_world_link.h"

#include <cmath>

using namespace NZyrEngine;

namespace
{
// Bodies of a real world seen through the scene's interface.
class CBodyLinkTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        MakeUnitCube(&cube);
        link = world->GetSceneLink();
        SetScenePhysicsWorld(link);
    }
    void TearDown() override
    {
        SetScenePhysicsWorld(nullptr);
        CBodyTest::TearDown();
    }

    STestMesh cube;
    IScenePhysicsWorld* link = nullptr;
};

TEST_F(CBodyLinkTest, OnlyLiveBodiesResolveAndAViewOutlivesThePoolsGrowth)
{
    const SPhItemHandle handle = MakeBody(cube, 0, {5, 0, 0});
    IScenePhysicsBody* view = ResolvePhysicsBody(handle);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetParticleCount(), 8u);
    EXPECT_EQ(view->GetParticlePosition(7).x, 6.0f);
    EXPECT_EQ(view->GetParticlePosition(8).x, 0.0f) << "past the particle count";

    SPhItemHandle wrongKind = handle;
    wrongKind.kind = kPhKindZone;
    SPhItemHandle stale = handle;
    ++stale.serial;
    SPhItemHandle otherZone = handle;
    otherZone.zone = 77;
    for (const SPhItemHandle& h : {kPhNullHandle, wrongKind, stale, otherZone})
        EXPECT_EQ(link->GetBody(h), nullptr);

    // The pool's records move when it grows: the view follows the handle, not the record.
    const CPhBody* before = Body(handle);
    ASSERT_TRUE(Zone()->bodies.Reserve(Zone()->bodies.GetCapacity() * 2));
    ASSERT_NE(Body(handle), before);
    EXPECT_EQ(view->GetParticlePosition(7).x, 6.0f);
    view->SetAnchorOffset({0, 2, 0});
    EXPECT_EQ(Body(handle)->driveOffset.y, 2.0f);

    // Two views taken one after the other are both usable.
    const SPhItemHandle second = MakeBody(cube, CPhBody::kStateFixed, {-5, 0, 0});
    IScenePhysicsBody* a = ResolvePhysicsBody(handle);
    IScenePhysicsBody* b = ResolvePhysicsBody(second);
    EXPECT_FALSE(a->IsFixed());
    EXPECT_TRUE(b->IsFixed());

    // A destroyed body no longer resolves, and a view still held reads zeros and changes nothing.
    Body(handle)->Destroy();
    EXPECT_EQ(ResolvePhysicsBody(handle), nullptr);
    EXPECT_EQ(view->GetParticleCount(), 0u);
    EXPECT_FALSE(view->IsEnabled());
    view->SetLinearVelocity({1, 0, 0});
    view->Teleport({1, 0, 0}, 1, 1, 0);
    EXPECT_EQ(view->GetZone(), nullptr);
}

TEST_F(CBodyLinkTest, TheViewsOperationsReachTheRecord)
{
    const SPhItemHandle handle = MakeBody(cube, CPhBody::kStateFluidForces);
    CPhBody* body = Body(handle);
    IScenePhysicsBody* view = link->GetBody(handle);
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->IsEnabled());
    EXPECT_TRUE(view->IsVelocityDriven());
    EXPECT_FALSE(view->IsAsleep());
    EXPECT_EQ(view->GetZone(), ResolvePhysicsZone(Zone()->self));
    EXPECT_EQ(view->GetAnchorParticle(), -1);
    body->anchorParticle = 3;
    EXPECT_EQ(view->GetAnchorParticle(), 3);

    // The orientation turns the body through its pending drive rotation: q times the fitted rotation's inverse.
    const f32 h = std::sqrt(0.5f);
    body->orientation = {0, h, 0, h};
    view->SetOrientation({0, 0, 0, 1});
    EXPECT_NEAR(body->driveRotation.y, -h, 1e-6f);
    EXPECT_NEAR(body->driveRotation.w, h, 1e-6f);
    EXPECT_EQ(view->GetOrientation().w, 1.0f);
    EXPECT_EQ(view->GetShapeFitRotation().y, h);
    EXPECT_TRUE(body->params.stateFlags & CPhBody::kStateTouched);

    // Touch restarts the sleep countdown unless the body is being set up.
    for (i32 setup : {0, 1})
    {
        body->sleepTimer = 500;
        body->setupInProgress = setup;
        view->Touch();
        EXPECT_EQ(body->sleepTimer, setup != 0 ? 500u : 0u);
    }
    body->setupInProgress = 0;

    // Velocities in units (radians) per second.
    view->SetLinearVelocity({1, 2, 3});
    EXPECT_NEAR(Length(body->linearVelocity - CVector3{1, 2, 3}), 0.0f, 1e-6f);
    EXPECT_NEAR(Length(body->velocities[5] - CVector3{1, 2, 3}), 0.0f, 1e-6f);
    view->AddLinearVelocity({1, 0, 0});
    EXPECT_NEAR(view->GetLinearVelocity().x, 2.0f, 1e-6f);
    view->SetAngularVelocity({0, 4, 0});
    EXPECT_NEAR(Length(view->GetAngularVelocity() - CVector3{0, 4, 0}), 0.0f, 1e-4f);
    view->AddAngularVelocity({0, 1, 0});
    EXPECT_NEAR(view->GetAngularVelocity().y, 5.0f, 1e-4f);

    view->SetTimeFactor(2.0f);
    EXPECT_EQ(body->params.timeScale, 2.0f);
    const CVector3 origin = view->GetOrigin();
    view->Teleport({0, 10, 0}, 1, 0, 0);
    EXPECT_NEAR(view->GetOrigin().y - origin.y, 10.0f, 1e-5f);
    EXPECT_EQ(Zone()->threadLock.owner.load(), kNoThreadId);
}

// A scene container current for a scope, for the physics nodes.
class CSceneScope
{
public:
    CSceneScope()
    {
        ok = container.Init() == kOk;
        if (ok)
            SetSceneContainer(&container);
    }
    ~CSceneScope()
    {
        if (!ok)
            return;
        SetSceneContainer(nullptr);
        container.Shutdown();
    }
    CSceneScope(const CSceneScope&) = delete;
    CSceneScope& operator=(const CSceneScope&) = delete;

    CSceneContainer container;
    bool ok = false;
};

TEST_F(CBodyLinkTest, APhysicsNodePushesARealBodyAndPullsItsPose)
{
    CSceneScope scene;
    ASSERT_TRUE(scene.ok);
    CThreadStack stack;
    ASSERT_TRUE(stack.ok);
    CPhBodyStepHarness::SetTimes(Zone(), 0.02f, 0.02f);
    // A body that is moved, not integrated by its own velocities: the node drives it.
    const SPhItemHandle handle = MakeBody(cube, 0);
    const u32 index = handle.index;
    const CVector3 start = Body(handle)->GetOrigin();
    {
        CPhysicsNode node;
        node.BindBody(handle);
        node.SetPosition({3.0f, 1.0f, -2.0f});
        CPhysicsNode::PushFromRoot(&node);
        EXPECT_NEAR(Length(Body(handle)->driveOffset - (CVector3{3.0f, 1.0f, -2.0f} - start)), 0.0f, 1e-6f);
        CPhBodyStepHarness::Step(Zone(), &index, 1, {0, 0, 0});
        EXPECT_NEAR(Length(Body(handle)->GetOrigin() - CVector3{3.0f, 1.0f, -2.0f}), 0.0f, 1e-5f);

        // Game code moves the body; the pull brings the node after it.
        Body(handle)->Teleport({0, 5, 0}, true, false, false);
        node.SyncFromPhysics();
        EXPECT_NEAR(Length(node.GetLocalTransform()->translation - CVector3{3.0f, 6.0f, -2.0f}), 0.0f, 1e-5f);
    }
}
} // namespace
