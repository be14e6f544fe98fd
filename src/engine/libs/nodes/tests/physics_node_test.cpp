/*
 * Checks how a physics node swaps transforms with bodies in a fake physics world, and how it
 * finds, owns and gives up a zone. A test builds the world, puts nodes in a tree, binds bodies by
 * handle, then drives a push from the root (nodes to bodies) or a pull (bodies to nodes) and reads
 * the fakes' plain fields. Flag bits on the nodes steer both directions: one bit opens the way
 * down to children, others force, teleport or block. The later tests install a task kernel and
 * show that splitting children into jobs changes neither coverage nor results. The jobs need a
 * stack allocator on the calling thread, which the fixture installs for each test.
 */
#include "nodes/physics_node.h"
#include "nodes/testing/fake_physics_world.h"
#include "nodes/tests/node_kind_test_support.h"
#include "nodes/tests/node_type_test_support.h"
#include "nodes/tests/scene_test_support.h"

#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "os/frame_clock.h"
#include "os/task_kernel.h"
#include "os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A 3-D node that notes the pushes and pulls that reach it.
class CProbe : public CNode3D
{
public:
    void UpdateWorldTransform(const CTransform& parentWorld, u32 force, u32 pass) override
    {
        // Everything is noted before the base call, so a hook sees the arguments of this push and
        // runs before the node's own subtree is visited.
        ++pushes;
        lastWorld = parentWorld;
        lastForce = force;
        lastPass = pass;
        if (hook)
            hook(this);
        CNode3D::UpdateWorldTransform(parentWorld, force, pass);
    }
    void PullTransformFromPhysics(const CTransform& toParent) override
    {
        ++pulls;
        lastToParent = toParent;
        CNode3D::PullTransformFromPhysics(toParent);
    }
    // Atomic because a push may reach the probe on a worker thread. The pull count is a plain int,
    // as the probes are pulled only where no kernel is installed.
    std::atomic<int> pushes{0};
    int pulls = 0;
    CTransform lastWorld;
    CTransform lastToParent;
    // 99 is a force and pass that no test passes in, so a probe that was never reached cannot look
    // like one that was pushed.
    u32 lastForce = 99;
    u32 lastPass = 99;
    // A plain function pointer carries no captures, so a hook tells probes apart by their index
    // and keeps its results in globals.
    void (*hook)(CProbe*) = nullptr;
    int index = 0;
};

// A stack allocator for the test's thread, which the jobs' records come from.
class CPhysicsNodeTest : public CNodeKindTest
{
protected:
    void SetUp() override
    {
        CNodeKindTest::SetUp();
        m_block.resize(1 << 16);
        // An ASSERT that fails here returns from SetUp at once, so the thread is never given an
        // allocator that did not initialise.
        ASSERT_TRUE(m_stack.Init(m_block.data(), nullptr, GetStandardAllocator(0), m_block.size(), "test", 256));
        ASSERT_TRUE(SetThreadStackAllocator(&m_stack));
    }
    void TearDown() override
    {
        // Counted before the allocator is released: an entry left at this point means that a push
        // or pull returned without popping a job record.
        EXPECT_EQ(m_stack.GetEntryCount(), 0u) << "every job record was popped";
        // The thread lets go of the allocator before its memory is released, so nothing on this
        // thread can allocate from it in between.
        SetThreadStackAllocator(nullptr);
        m_stack.Release();
        CNodeKindTest::TearDown();
    }

    // Declared before the allocator that works inside it, so that it is destroyed after it,
    // members being destroyed in reverse order.
    std::vector<u8> m_block;
    CStackAllocator m_stack;
};

// A task kernel of two workers made current for a scope.
class CKernelScope
{
public:
    // A constructor cannot use ASSERT, which returns a value-less return, so failure is kept in ok
    // and each test that makes a scope checks it. The kernel becomes current only if it
    // initialised.
    explicit CKernelScope(u32 syncCounters = 64)
    {
        ok = kernel.Init(1024, 1024, 1024, syncCounters, 2, true) == kOk;
        if (ok)
            SetTaskScheduler(&kernel);
    }
    ~CKernelScope()
    {
        if (!ok)
            return;
        // The kernel stops being current before it shuts down, so no later push can hand it jobs.
        // A live sync counter here would mean that some batch was started and its counter not
        // given back.
        SetTaskScheduler(nullptr);
        EXPECT_EQ(kernel.GetLiveSyncCounters(), 0);
        kernel.Shutdown();
    }
    CKernelScope(const CKernelScope&) = delete;
    CKernelScope& operator=(const CKernelScope&) = delete;

    CTaskScheduler kernel;
    bool ok = false;
};

// A new body of world in zone (none for null), bound to node.
CFakeBody& BindNewBody(CFakeWorld* world, CPhysicsNode* node, CFakeZone* zone = nullptr)
{
    // The body lives in the world, so the returned reference is good only while the world is.
    const SPhItemHandle handle = world->AddBody(zone);
    node->BindBody(handle);
    return world->Body(handle);
}

// The angle is in radians: kPi * 0.5f is a quarter turn.
CVector4 AxisAngle(f32 angle, const CVector3& axis)
{
    CVector4 q;
    QuatFromAxisAngle(&q, angle, axis);
    return q;
}

TEST_F(CPhysicsNodeTest, TypeAndDefaults)
{
    CPhysicsNode node;
    ExpectDirect3DKind(node, CPhysicsNode::kTypeSymbol);
    // An unbound handle has an empty kind, no index in either field and serial 0. Later tests look
    // at the index alone to tell that a zone was dropped.
    for (const SPhItemHandle* h : {&node.GetZoneHandle(), &node.GetBodyHandle()})
    {
        EXPECT_TRUE(h->kind.IsEmpty());
        EXPECT_EQ(h->index, kPhNoIndex);
        EXPECT_EQ(h->zone, kPhNoIndex);
        EXPECT_EQ(h->serial, 0u);
    }
    EXPECT_EQ(node.GetLinearVelocity().x, 0.0f);
    EXPECT_EQ(node.GetPushTransform().scale, 1.0f);
    EXPECT_EQ(node.GetPullTransform().rotation.w, 1.0f);
    // The cast checks the node's kind: a physics node comes back as itself, a plain 3-D node as
    // null.
    EXPECT_EQ(CPhysicsNode::AsPhysics(&node), &node);
    CNode3D plain;
    EXPECT_EQ(CPhysicsNode::AsPhysics(&plain), nullptr);
}

TEST_F(CPhysicsNodeTest, OnlyAChangedValueMarksTheTransformChanged)
{
    CPhysicsNode node;
    node.SetPosition({1.0f, 2.0f, 3.0f});
    node.SetRotation(AxisAngle(0.5f, {0, 1, 0}));
    node.ClearFlags(CNode::kFlagTransformChanged);
    struct SCase
    {
        CVector3 position;
        CVector4 rotation;
        bool changed;
    };
    const CVector4 same = AxisAngle(0.5f, {0, 1, 0});
    // Each row departs from the base pose in at most one place. Negating w alone gives the
    // opposite turn, not the same rotation written with other signs, so it has to count as a
    // change.
    const SCase cases[] = {
        {{1.0f, 2.0f, 3.0f}, same, false},
        {{1.0f, 2.0f, 3.5f}, same, true},
        {{1.0f, 2.0f, 3.0f}, {same.x, same.y, same.z, -same.w}, true},
        {{NAN, 2.0f, 3.0f}, same, true},
    };
    for (const SCase& c : cases)
    {
        // Back to the base pose with the bit cleared, so that each case is judged by its own two
        // calls and not by what the case before left in the row.
        node.SetPosition({1.0f, 2.0f, 3.0f});
        node.SetRotation(same);
        node.ClearFlags(CNode::kFlagTransformChanged);
        node.SetPosition(c.position);
        node.SetRotation(c.rotation);
        EXPECT_EQ((node.GetFlags() & CNode::kFlagTransformChanged) != 0, c.changed);
    }
    // A NaN row value differs from itself, so setting it again still counts as a change.
    node.ClearFlags(CNode::kFlagTransformChanged);
    node.SetPosition({NAN, 2.0f, 3.0f});
    EXPECT_TRUE(node.GetFlags() & CNode::kFlagTransformChanged);
}

TEST_F(CPhysicsNodeTest, BindingAndMovingABodyKeepBit4OnTheChainsAbove)
{
    CFakeWorld world;
    CNode3D top;
    CNode3D left;
    CNode3D right;
    CPhysicsNode sibling;
    CPhysicsNode node;
    // The tree is top over left, right and sibling, with node under left. Only left and top lie
    // above node, so right shows that the mark does not spread sideways.
    left.SetParent(&top);
    right.SetParent(&top);
    sibling.SetParent(&top);
    node.SetParent(&left);
    node.BindBody(world.AddBody(nullptr));
    const u32 nodeBits = CNode::kFlagPhysicsBody | CNode::kFlagTransformChanged | CNode::kFlagClassDefined;
    // Binding also marks the transform as changed, so the next push carries the node's pose to the
    // new body even if nobody moves the node.
    EXPECT_EQ(node.GetFlags() & nodeBits, nodeBits);
    EXPECT_FALSE(node.GetFlags() & CNode::kFlagPhysicsTransform) << "binding marks the chain above, not the node";
    EXPECT_TRUE(left.GetFlags() & CNode::kFlagPhysicsTransform);
    EXPECT_TRUE(top.GetFlags() & CNode::kFlagPhysicsTransform);
    EXPECT_FALSE(right.GetFlags() & CNode::kFlagPhysicsTransform);

    // The old chain is cleared up to the first ancestor that still has a child in the push and pull.
    sibling.BindBody(world.AddBody(nullptr));
    node.SetFlags(CNode::kFlagForcePush);
    // Moving the node clears left, which has no bound child any more. The walk stops at top,
    // because sibling still needs it, and the new chain through right is marked. A pending forced
    // push is dropped on the way.
    node.SetParent(&right);
    EXPECT_FALSE(node.GetFlags() & CNode::kFlagForcePush);
    EXPECT_FALSE(left.GetFlags() & CNode::kFlagPhysicsTransform);
    EXPECT_TRUE(right.GetFlags() & CNode::kFlagPhysicsTransform);
    EXPECT_TRUE(top.GetFlags() & CNode::kFlagPhysicsTransform);

    // With no bound sibling left the walk clears the whole old chain.
    sibling.SetParent(nullptr);
    node.SetParent(nullptr);
    EXPECT_FALSE(right.GetFlags() & CNode::kFlagPhysicsTransform);
    EXPECT_FALSE(top.GetFlags() & CNode::kFlagPhysicsTransform);
    left.SetParent(nullptr);
    right.SetParent(nullptr);
}

TEST_F(CPhysicsNodeTest, ZonesAreCreatedOwnedInheritedAndDestroyed)
{
    CFakeWorld world;
    CPhysicsNode owner;
    CAllocator* allocator = GetStandardAllocator(0);
    ASSERT_EQ(owner.CreateZone(allocator), kOk);
    CFakeZone& zone = world.Zone(owner.GetZoneHandle());
    EXPECT_EQ(zone.parameter0, 12.0f);
    EXPECT_EQ(zone.parameter1, 2.0f);
    EXPECT_EQ(zone.allocator, allocator);
    // The request bit for creation must be gone once CreateZone returns, which leaves the zone
    // ready for use.
    EXPECT_FALSE(zone.requestFlags & IScenePhysicsZone::kRequestFlagCreated);
    EXPECT_EQ(owner.GetZoneHandle().serial, zone.handle.serial);
    EXPECT_FALSE(owner.GetFlags() & CNode::kFlagInheritedZone);
    // A node holds one zone handle, so creating over an owned zone is an error and the world still
    // counts one zone.
    EXPECT_TRUE(IsError(owner.CreateZone(allocator), kCodeError, "owns zone"));
    EXPECT_EQ(world.zones.size(), 1u) << "a second zone would have lost the first";

    // Directly under a physics node with a zone; under plain nodes, the nearest physics ancestor above them.
    CNode3D middle;
    CNode3D lower;
    middle.SetParent(&owner);
    lower.SetParent(&middle);
    CPhysicsNode node;
    node.SetParent(&owner);
    EXPECT_EQ(node.GetZoneHandle().serial, zone.handle.serial);
    EXPECT_TRUE(node.GetFlags() & CNode::kFlagInheritedZone);
    // The search climbs through lower and middle, which are not physics nodes, and takes the zone
    // of owner.
    node.SetParent(&lower);
    EXPECT_EQ(ResolvePhysicsZone(node.GetZoneHandle()), &zone);
    EXPECT_TRUE(node.GetFlags() & CNode::kFlagInheritedZone);
    // Under a physics node without a live zone: the walk starts above it.
    CPhysicsNode empty;
    empty.SetParent(&owner);
    // Empty only inherited its zone from owner, so this forgets the handle and leaves the zone
    // alive. That gives a physics parent with no zone to hand down.
    empty.DestroyZone();
    ASSERT_EQ(ResolvePhysicsZone(empty.GetZoneHandle()), nullptr);
    node.SetParent(&empty);
    EXPECT_EQ(ResolvePhysicsZone(node.GetZoneHandle()), &zone);

    // Away from every physics node: without a body the zone is dropped, with one it is kept.
    CNode3D elsewhere;
    node.SetParent(&elsewhere);
    EXPECT_EQ(node.GetZoneHandle().index, kPhNoIndex);
    EXPECT_FALSE(node.GetFlags() & CNode::kFlagInheritedZone);
    node.SetParent(&owner);
    // The body sits in this zone, so the node must keep the handle after it leaves the physics
    // nodes. The inherited bit stays too, as the node still does not own the zone.
    node.BindBody(world.AddBody(&zone));
    node.SetParent(&elsewhere);
    EXPECT_EQ(ResolvePhysicsZone(node.GetZoneHandle()), &zone);
    EXPECT_TRUE(node.GetFlags() & CNode::kFlagInheritedZone);

    // A node that owns a zone keeps it under another zone's node.
    CPhysicsNode second;
    ASSERT_EQ(second.CreateZone(allocator), kOk);
    const SPhItemHandle own = second.GetZoneHandle();
    // Reparenting replaces inherited zones only. Replacing an owned one would leave its creator
    // without the handle needed to destroy it.
    second.SetParent(&owner);
    EXPECT_EQ(second.GetZoneHandle().serial, own.serial);
    EXPECT_FALSE(second.GetFlags() & CNode::kFlagInheritedZone);

    // Destroying an inherited zone only forgets it; the owner destroys its own.
    node.SetParent(&owner);
    // The inherited bit decides between forgetting and destroying, so the order matters here: the
    // child lets go while the zone lives, then the owner ends it.
    node.DestroyZone();
    EXPECT_EQ(node.GetZoneHandle().index, kPhNoIndex);
    EXPECT_TRUE(zone.alive);
    owner.DestroyZone();
    EXPECT_FALSE(zone.alive);
    EXPECT_EQ(owner.GetZoneHandle().index, kPhNoIndex);
    for (CNode* n : {static_cast<CNode*>(&node), static_cast<CNode*>(&second), static_cast<CNode*>(&empty),
                     static_cast<CNode*>(&lower), static_cast<CNode*>(&middle)})
        n->SetParent(nullptr);
}

// A world whose zones refuse their set-up with a given error.
class CRefusingWorld : public CFakeWorld
{
public:
    // Lets the base world make the zone, then plants the error in the newest entry, so creation
    // succeeds and the set-up that follows it fails. A null zone is passed on untouched.
    IScenePhysicsZone* CreateZone() override
    {
        IScenePhysicsZone* zone = CFakeWorld::CreateZone();
        if (zone != nullptr)
            zones.back().initResult = error;
        return zone;
    }
    ErrCode error = kOk;
};

TEST_F(CPhysicsNodeTest, ZoneCreationFailuresLeaveNothingBehind)
{
    CPhysicsNode node;
    EXPECT_TRUE(IsError(node.CreateZone(nullptr), kCodeError, "no physics world"));
    // Destroying must be harmless on a node that has no zone, even when there is no physics world
    // at all.
    node.DestroyZone();
    CRefusingWorld world;
    world.refuse = true;
    EXPECT_TRUE(IsError(node.CreateZone(nullptr), kCodeError, "could not create"));
    world.refuse = false;
    // The set-up error has to reach the caller with its own code, kDataError, and not be turned
    // into the general kCodeError of the cases above.
    world.error = ZYR_RAISE(kDataError, "zone set-up failed");
    EXPECT_TRUE(IsError(node.CreateZone(nullptr), kDataError, "set-up failed"));
    // One zone in the list shows that the refused attempt added none and that the failed set-up
    // was not tried again.
    ASSERT_EQ(world.zones.size(), 1u);
    EXPECT_FALSE(world.zones[0].alive) << "a zone that could not be set up is destroyed again";
    EXPECT_EQ(node.GetZoneHandle().index, kPhNoIndex);
    EXPECT_FALSE(node.GetFlags() & CNode::kFlagInheritedZone);
}

TEST_F(CPhysicsNodeTest, APushMovesTheBodyOnlyWhenForced)
{
    CFakeWorld world;
    CPhysicsNode owner;
    ASSERT_EQ(owner.CreateZone(nullptr), kOk);
    CFakeZone& zone = world.Zone(owner.GetZoneHandle());
    owner.SetPosition({100.0f, 0.0f, 0.0f});
    CPhysicsNode node;
    node.SetParent(&owner);
    const SPhItemHandle handle = world.AddBody(&zone);
    CFakeBody& body = world.Body(handle);
    // Chosen off zero so that the anchor offset differs from the node's position: a target of (2,
    // 3, 4) less an origin of (1, 1, 1) gives (1, 2, 3).
    body.origin = {1.0f, 1.0f, 1.0f};
    node.BindBody(handle);
    const CVector4 turn = AxisAngle(kPi * 0.5f, {0, 1, 0});
    node.SetPosition({2.0f, 3.0f, 4.0f});
    node.SetRotation(turn);

    CPhysicsNode::PushFromRoot(&owner);
    // The body follows the node in zone space: the owner's own place is the zone's, not the body's.
    ExpectNear3(GetReferencePosition(body), (CVector3{2.0f, 3.0f, 4.0f}));
    // The offset is the plain difference in zone space. It is not turned by the quarter turn that
    // the same push gives to the orientation.
    ExpectNear3(body.anchorOffset, (CVector3{1.0f, 2.0f, 3.0f}));
    ExpectSameRotation(body.orientation, turn);
    EXPECT_EQ(body.teleports, 0);
    EXPECT_FALSE(node.GetFlags() & CNode::kFlagTransformChanged);
    EXPECT_FALSE(owner.GetFlags() & CNode::kFlagTransformChanged);
    // The owner's world position goes to the zone's current transform, and the moved flag records
    // that it changed.
    EXPECT_EQ(zone.current.transform.translation.x, 100.0f);
    EXPECT_TRUE(zone.flags & IScenePhysicsZone::kZoneFlagMoved);

    // Nothing changed: nothing is pushed.
    const int touches = body.touches;
    // The flag is cleared by hand so that a push which touched the zone would show by setting it
    // again.
    zone.flags = 0;
    CPhysicsNode::PushFromRoot(&owner);
    EXPECT_EQ(body.touches, touches);
    EXPECT_EQ(zone.flags, 0u);

    // Bit 10 forces one push; bit 11 also resets the zone's history.
    owner.SetFlags(CNode::kFlagForcePush | CNode::kFlagResetHistory);
    // The moved flag is set first so that its clearing can be seen. Resetting the history makes
    // the previous transform equal to the current one, which leaves no movement to report.
    zone.flags = IScenePhysicsZone::kZoneFlagMoved;
    CPhysicsNode::PushFromRoot(&owner);
    EXPECT_GT(body.touches, touches) << "a forced owner forces its subtree";
    EXPECT_EQ(zone.previous.transform.translation.x, 100.0f);
    EXPECT_FALSE(zone.flags & IScenePhysicsZone::kZoneFlagMoved);
    EXPECT_FALSE(owner.GetFlags() & CNode::kFlagResetHistory);

    // A fixed or disabled body is left alone.
    for (int i = 0; i < 2; ++i)
    {
        // The first round has a fixed, enabled body and the second a free, disabled one, so each
        // condition has to stop the push by itself.
        body.fixed = i == 0;
        body.enabled = i == 0;
        const CVector3 offset = body.anchorOffset;
        // The z value differs per round, so the node really changes each time. A push that went
        // through would set the offset's x to 8, which is 9 less the origin's 1.
        node.SetPosition({9.0f, 9.0f, static_cast<f32>(i)});
        CPhysicsNode::PushFromRoot(&owner);
        EXPECT_EQ(body.anchorOffset.x, offset.x);
    }
    node.SetParent(nullptr);
}

TEST_F(CPhysicsNodeTest, ATeleportJumpsTheBodyWithZeroVelocityUnderItsZoneLock)
{
    CFakeWorld world;
    CPhysicsNode owner;
    ASSERT_EQ(owner.CreateZone(nullptr), kOk);
    CFakeZone& zone = world.Zone(owner.GetZoneHandle());
    // An anchor of -1 means no particle, and the body's own reference position is placed. An
    // anchor of 1 places particle 1 instead, which starts ten units from particle 0.
    for (i32 anchor : {-1, 1})
    {
        SCOPED_TRACE(anchor);
        CPhysicsNode node;
        node.SetParent(&owner);
        const SPhItemHandle handle = world.AddBody(&zone);
        CFakeBody& body = world.Body(handle);
        body.origin = {1.0f, 0.0f, 0.0f};
        body.particles = {{0.0f, 0.0f, 0.0f}, {10.0f, 0.0f, 0.0f}};
        body.anchor = anchor;
        body.anchorOffset = {0.0f, 0.5f, 0.0f};
        // Velocities start off zero so that the zeroes expected after the teleport must have been
        // written by it.
        body.linear = {3.0f, 0.0f, 0.0f};
        body.angular = {0.0f, 1.0f, 0.0f};
        node.BindBody(handle);
        node.SetFlags(CNode::kFlagTeleport);
        node.SetPosition({5.0f, 5.0f, 5.0f});
        CPhysicsNode::PushFromRoot(&owner);
        EXPECT_EQ(body.teleports, 1);
        // The fake notes at the moment of the teleport whether the zone's lock was held. The owner
        // check below then shows that it was released afterwards.
        EXPECT_TRUE(body.lockHeldAtTeleport);
        EXPECT_EQ(body.teleportWake, 1u);
        EXPECT_EQ(body.teleportCollapse, 1u);
        EXPECT_EQ(zone.lock.owner.load(), kNoThreadId) << "the lock is given back";
        const CVector3 anchorPoint = anchor < 0 ? GetReferencePosition(body) : GetAnchorPosition(body, 1);
        ExpectNear3(anchorPoint, (CVector3{5.0f, 5.0f, 5.0f}));
        EXPECT_EQ(body.anchorOffset.y, 0.5f) << "a teleport moves the body, not the anchor";
        EXPECT_EQ(body.linear.x, 0.0f);
        EXPECT_EQ(body.angular.y, 0.0f);
        // The teleport bit is used up by one push. If it stayed, every later move would jump the
        // body and kill its velocity.
        EXPECT_FALSE(node.GetFlags() & CNode::kFlagTeleport);

        // Without bit 12 only the anchor offset changes.
        node.SetPosition({6.0f, 5.0f, 5.0f});
        CPhysicsNode::PushFromRoot(&owner);
        EXPECT_EQ(body.teleports, 1);
        ExpectNear3(anchor < 0 ? GetReferencePosition(body) : GetAnchorPosition(body, 1), (CVector3{6.0f, 5.0f, 5.0f}));
        // The body stays where the teleport left it, so going from x = 5 to x = 6 shows up as an
        // offset that grows from 0 to 1.
        EXPECT_NEAR(body.anchorOffset.x, 1.0f, 1e-6f);
        node.SetParent(nullptr);
    }
}

TEST_F(CPhysicsNodeTest, AVelocityDrivenBodyTakesTheNodesVelocityInWorldSpace)
{
    CFakeWorld world;
    CPhysicsNode parent;
    parent.SetRotation(AxisAngle(kPi * 0.5f, {0, 1, 0}));
    CPhysicsNode node;
    node.SetParent(&parent);
    CFakeBody& body = BindNewBody(&world, &node);
    body.velocityDriven = true;
    // The starting velocities differ from the expected ones on both counts, so the push must
    // replace them and not add to them.
    body.linear = {1.0f, 0.0f, 0.0f};
    body.angular = {0.0f, 2.0f, 0.0f};
    node.SetLinearVelocity({0.0f, 0.0f, 2.0f});
    node.SetAngularVelocity({1.0f, 0.0f, 0.0f});
    CPhysicsNode::PushFromRoot(&parent);
    // The parent's quarter turn about y maps +z to +x and +x to -z.
    ExpectNear3(body.linear, (CVector3{2.0f, 0.0f, 0.0f}));
    ExpectNear3(body.angular, (CVector3{0.0f, 0.0f, -1.0f}));
    node.SetParent(nullptr);
}

TEST_F(CPhysicsNodeTest, UnscaledTimeCompensatesTheClocksScaleWithinBounds)
{
    struct SCase
    {
        f32 scale;
        f32 factor;
    };
    // The factor behaves as one over the scale, held between 0.001 and 1000. A scale of 0.5 gives
    // 2, 1e6 would give 1e-6 and is raised to 0.001, and 1e-9 would give 1e9 and is cut to 1000.
    // Zero and NaN give the upper bound and a negative scale the lower one, so the result is
    // finite and positive for each row.
    const SCase cases[] = {{0.5f, 2.0f},    {1.0f, 1.0f},   {1e6f, 0.001f},   {0.0f, 1000.0f},
                           {-2.0f, 0.001f}, {NAN, 1000.0f}, {1e-9f, 1000.0f}, {INFINITY, 0.001f}};
    for (const SCase& c : cases)
        EXPECT_EQ(CPhysicsNode::UnscaledTimeFactor(c.scale), c.factor) << c.scale;

    CFakeWorld world;
    CClock& clock = m_clock;
    CPhysicsNode parent;
    CPhysicsNode node;
    node.SetParent(&parent);
    const SPhItemHandle handle = world.AddBody(nullptr);
    node.BindBody(handle);
    CPhysicsNode::PushFromRoot(&parent);
    EXPECT_EQ(world.Body(handle).timeFactor, -1.0f) << "without bit 5 the factor is not touched";
    node.SetFlags(CNode::kFlagUnscaledTime);
    for (f32 scale : {0.5f, 0.0f})
    {
        clock.timeScale = scale;
        // The node has not moved since the last push, so the factor must be refreshed by unforced
        // pushes too; otherwise a change of clock scale would go unnoticed by a resting node.
        CPhysicsNode::PushFromRoot(&parent);
        EXPECT_EQ(world.Body(handle).timeFactor, CPhysicsNode::UnscaledTimeFactor(scale));
        EXPECT_TRUE(std::isfinite(world.Body(handle).timeFactor));
    }
    node.SetParent(nullptr);
}

TEST_F(CPhysicsNodeTest, APullTakesTheBodysPoseAndVelocitiesIntoTheParentsSpace)
{
    CFakeWorld world;
    CPhysicsNode owner;
    ASSERT_EQ(owner.CreateZone(nullptr), kOk);
    owner.SetPosition({100.0f, 0.0f, 0.0f});
    CPhysicsNode node;
    node.SetParent(&owner);
    const SPhItemHandle handle = world.AddBody(&world.Zone(owner.GetZoneHandle()));
    CFakeBody& body = world.Body(handle);
    body.origin = {3.0f, 0.0f, 0.0f};
    body.anchorOffset = {0.0f, 1.0f, 0.0f};
    body.orientation = AxisAngle(0.4f, {1, 0, 0});
    body.linear = {1.0f, 0.0f, 0.0f};
    body.angular = {0.0f, 0.0f, 1.0f};
    node.BindBody(handle);

    // From the zone owner: its children live in zone space.
    owner.SyncFromPhysics();
    // The origin (3, 0, 0) plus the offset (0, 1, 0) gives (3, 1, 0). The owner's own 100 does not
    // enter, because its pull starts from an identity transform.
    ExpectNear3(node.GetLocalTransform()->translation, (CVector3{3.0f, 1.0f, 0.0f}));
    ExpectSameRotation(node.GetLocalTransform()->rotation, body.orientation);
    EXPECT_FALSE(node.GetFlags() & CNode::kFlagTransformChanged) << "a pulled pose is not pushed back";
    EXPECT_EQ(owner.GetPullTransform().translation.x, 0.0f);

    // From the node itself, in an inherited zone: through the inverse of its parent's world transform.
    node.SyncFromPhysics();
    // The parent stands at x = 100 in the world, so the body's 3 becomes 3 - 100 = -97. The
    // starting node of a pull therefore decides the space in which the pose is read.
    ExpectNear3(node.GetLocalTransform()->translation, (CVector3{-97.0f, 1.0f, 0.0f}));

    // A toParent that turns: the velocities turn with it.
    CTransform toParent;
    // The turn takes +x to -z and +z to +x. The linear velocity (1, 0, 0) becomes (0, 0, -1), the
    // angular (0, 0, 1) becomes (1, 0, 0), and the position (3, 1, 0) becomes (0, 1, -3).
    toParent.rotation = AxisAngle(kPi * 0.5f, {0, 1, 0});
    node.PullTransformFromPhysics(toParent);
    ExpectNear3(node.GetLinearVelocity(), (CVector3{0.0f, 0.0f, -1.0f}));
    ExpectNear3(node.GetAngularVelocity(), (CVector3{1.0f, 0.0f, 0.0f}));
    ExpectNear3(node.GetLocalTransform()->translation, (CVector3{0.0f, 1.0f, -3.0f}));

    // With an anchor particle the node follows that particle.
    body.particles = {{0.0f, 0.0f, 0.0f}, {7.0f, 0.0f, 0.0f}};
    // The particle takes the place of the body's origin while the offset still applies: (7, 0, 0)
    // plus (0, 1, 0).
    body.anchor = 1;
    node.PullTransformFromPhysics(CTransform());
    ExpectNear3(node.GetLocalTransform()->translation, (CVector3{7.0f, 1.0f, 0.0f}));
    node.SetParent(nullptr);
}

TEST_F(CPhysicsNodeTest, ABodyThatCannotBePulledLeavesTheRowAlone)
{
    CFakeWorld world;
    struct SCase
    {
        bool enabled, fixed, asleep, noPull;
    };
    // Each row has a single reason against pulling: disabled, fixed, asleep, or the node's own
    // bit. A check left out of the pull fails exactly one row.
    const SCase cases[] = {{false, false, false, false},
                           {true, true, false, false},
                           {true, false, true, false},
                           {true, false, false, true}};
    for (const SCase& c : cases)
    {
        CPhysicsNode node;
        CFakeBody& body = BindNewBody(&world, &node);
        body.origin = {5.0f, 5.0f, 5.0f};
        body.enabled = c.enabled;
        body.fixed = c.fixed;
        body.asleep = c.asleep;
        if (c.noPull)
            node.SetFlags(CNode::kFlagNoPull);
        node.SetPosition({1.0f, 0.0f, 0.0f});
        node.PullTransformFromPhysics(CTransform());
        EXPECT_EQ(node.GetLocalTransform()->translation.x, 1.0f);
        // Binding set the changed bit, and the pull clears it even though it took no pose from the
        // body.
        EXPECT_FALSE(node.GetFlags() & CNode::kFlagTransformChanged);
    }
}

TEST_F(CPhysicsNodeTest, ThePulledRotationFollowsTheStiffnessAndTheUprightBit)
{
    CFakeWorld world;
    const CVector4 orientation = AxisAngle(0.3f, {0, 0, 1});
    CVector4 tilted;
    // Tilted joins a heading of 0.7 about y with a pitch of 0.3 about x, so keeping the node
    // upright should leave the heading alone.
    QuatMultiply(&tilted, AxisAngle(0.7f, {0, 1, 0}), AxisAngle(0.3f, {1, 0, 0}));
    // Forward axis within 1e-7 of vertical.
    const CVector4 vertical = AxisAngle(-kPi * 0.5f, {1, 0, 0});
    struct SCase
    {
        f32 stiffness;
        f32 second;
        bool upright;
        CVector4 shapeFit;
        CVector4 expected;
    };
    // Stiffness below 1 selects the shape fit as it is, with or without the upright bit. At
    // stiffness 1 the orientation is used, unless the second stiffness is below 1 and the upright
    // bit is set; then only the heading of the shape fit is kept. A vertical forward axis has no
    // heading to keep, so the result falls back to identity.
    const SCase cases[] = {
        {1.0f, 0.5f, false, tilted, orientation},
        {1.0f, 1.0f, true, tilted, orientation},
        {0.5f, 1.0f, false, tilted, tilted},
        {0.5f, 0.5f, true, tilted, tilted},
        {1.0f, 0.5f, true, tilted, AxisAngle(0.7f, {0, 1, 0})},
        {1.0f, 0.5f, true, vertical, kQuatIdentity},
    };
    for (const SCase& c : cases)
    {
        CPhysicsNode node;
        CFakeBody& body = BindNewBody(&world, &node);
        body.orientation = orientation;
        body.shapeFit = c.shapeFit;
        body.stiffness = c.stiffness;
        body.secondStiffness = c.second;
        if (c.upright)
            node.SetFlags(CNode::kFlagKeepUpright);
        node.PullTransformFromPhysics(CTransform());
        ExpectSameRotation(node.GetLocalTransform()->rotation, c.expected);
    }
}

TEST_F(CPhysicsNodeTest, ANodeWithoutBit4HandsNeitherPushNorPullToItsChildren)
{
    CPhysicsNode node;
    CProbe child;
    child.SetParent(&node);
    node.SetFlags(CNode::kFlagTransformChanged);
    // Even a forced push stops at this node, since the missing bit closes the way down. The node's
    // own changed bit is still cleared.
    node.UpdateWorldTransform(CTransform(), 1, 1);
    node.PullTransformFromPhysics(CTransform());
    EXPECT_EQ(child.pushes.load(), 0);
    EXPECT_EQ(child.pulls, 0);
    EXPECT_FALSE(node.GetFlags() & CNode::kFlagTransformChanged);

    // With bit 4 the push carries the parent world times the local transform, and the force and pass.
    node.SetFlags(CNode::kFlagPhysicsTransform);
    node.SetPosition({1.0f, 2.0f, 3.0f});
    node.SetScale({5.0f, 5.0f, 5.0f});
    CTransform world;
    world.translation = {10.0f, 0.0f, 0.0f};
    world.scale = 2.0f;
    // Passing force 0 shows that the node raises it to 1 by itself. The child receives 10 + 2 * 1
    // = 12, 2 * 2 = 4 and 2 * 3 = 6, and the scale stays 2 instead of becoming 10.
    node.UpdateWorldTransform(world, 0, 7);
    ASSERT_EQ(child.pushes.load(), 1);
    EXPECT_EQ(child.lastForce, 1u) << "the changed position forces the push";
    EXPECT_EQ(child.lastPass, 7u);
    ExpectNear3(child.lastWorld.translation, (CVector3{12.0f, 4.0f, 6.0f}));
    EXPECT_EQ(child.lastWorld.scale, 2.0f) << "local scales are not pushed";
    child.SetParent(nullptr);
}

TEST_F(CPhysicsNodeTest, ThereIsNothingToPushWithoutARoot)
{
    // A null root has to be accepted and do nothing; there is no result to check beyond returning.
    CPhysicsNode::PushFromRoot(nullptr);
    CPhysicsNode root;
    CProbe child;
    child.SetParent(&root);
    root.SetFlags(CNode::kFlagPhysicsTransform);
    CPhysicsNode::PushFromRoot(&root);
    // The probe is visited although nothing changed. Force 0 tells it that no ancestor moved, and
    // a push from the root begins with pass 1.
    EXPECT_EQ(child.pushes.load(), 1);
    EXPECT_EQ(child.lastForce, 0u);
    EXPECT_EQ(child.lastPass, 1u);
    child.SetParent(nullptr);
}

// Children handed out in batches: child 0 of the first batch waits until the eleventh child, alone in the second
// batch, has run; children 1 to 9 follow child 0 in the same job.
std::atomic<int> g_sequence{0};
// Set by the eleventh child once its note is written, so child 0 can only draw its sequence number
// after that.
std::atomic<int> g_eleventhDone{0};
struct SBatchNote
{
    int sequence = -1;
    u64 thread = 0;
};
// Needs no lock: each child writes its own slot, and the test reads the slots only after the push
// has returned.
SBatchNote g_notes[11];

// Runs on the thread that pushes the probe. The counter turns the running order into numbers that
// can be compared across threads.
void NoteBatch(CProbe* probe)
{
    if (probe->index == 0)
    {
        // Bounded: a wrong batching fails the expectations below instead of hanging.
        for (int i = 0; i < 2000000 && g_eleventhDone.load() == 0; ++i)
            CSysThread::YieldSlice();
    }
    g_notes[probe->index] = {g_sequence.fetch_add(1), CSysThread::GetCurrentId()};
    if (probe->index == 10)
        g_eleventhDone.store(1);
}

TEST_F(CPhysicsNodeTest, ElevenChildrenGiveTwoJobsOfTenAndOne)
{
    CKernelScope kernel;
    ASSERT_TRUE(kernel.ok);
    // The globals outlive the test, so they are reset to keep a repeated run from starting with
    // the eleventh child already marked as done.
    g_sequence = 0;
    g_eleventhDone = 0;
    CPhysicsNode parent;
    parent.SetFlags(CNode::kFlagPhysicsTransform);
    std::deque<CProbe> probes(11);
    for (int i = 0; i < 11; ++i)
    {
        probes[i].index = i;
        probes[i].hook = &NoteBatch;
        probes[i].SetParent(&parent);
    }
    // The push must not return before its jobs have finished, since the counts and notes are read
    // straight after it.
    parent.UpdateWorldTransform(CTransform(), 0, 1);
    for (const CProbe& p : probes)
        EXPECT_EQ(p.pushes.load(), 1);
    // In a single batch child 0 would wait out its loop and still draw the first number. Only a
    // second job running alongside lets child 10 get ahead.
    EXPECT_LT(g_notes[10].sequence, g_notes[0].sequence) << "the eleventh child ran in a job of its own";
    for (int i = 1; i < 10; ++i)
    {
        // With child 10 done first, no one else draws numbers: it takes 0, child 0 takes 1, and
        // child 9 ends with 10. A gap or a second thread id would mean the first ten were split.
        EXPECT_EQ(g_notes[i].sequence, g_notes[0].sequence + i) << i;
        EXPECT_EQ(g_notes[i].thread, g_notes[0].thread) << i;
    }
    for (CProbe& p : probes)
        p.SetParent(nullptr);
}

void Append(std::vector<f32>* out, const CVector3& v)
{
    out->insert(out->end(), {v.x, v.y, v.z});
}

void Append(std::vector<f32>* out, const CVector4& v)
{
    out->insert(out->end(), {v.x, v.y, v.z, v.w});
}

// A zone owner with 23 bound children of 12 bound grandchildren each: one push, then a pull of moved bodies.
std::vector<f32> RunPushAndPull()
{
    CFakeWorld world;
    TPresencePtr<CPhysicsNode> root = MakeNode<CPhysicsNode>();
    // An empty result stands for failure, as a helper that returns a value cannot use ASSERT. The
    // caller checks the inline run for it, and the size comparison catches it in the others.
    if (root->CreateZone(nullptr) != kOk)
        return {};
    root->SetPosition({100.0f, 0.0f, 0.0f});
    CFakeZone* zone = &world.Zone(root->GetZoneHandle());
    std::vector<CPhysicsNode*> nodes;
    std::vector<CFakeBody*> bodies;
    // This gives 23 + 23 * 12 = 299 nodes. In batches of ten the root's children split into 10, 10
    // and 3, and each set of grandchildren into 10 and 2, so both levels have full and partial
    // batches.
    for (int i = 0; i < 23; ++i)
    {
        CPhysicsNode* child = NewPresence<CPhysicsNode>();
        child->SetParent(root.get());
        const f32 fi = static_cast<f32>(i);
        // Positions and rotations depend on the indices, so a transform that lands on the wrong
        // node or is combined with the wrong parent changes the output.
        child->SetPosition({fi, 1.0f, -fi});
        child->SetRotation(AxisAngle(0.1f * fi, {0, 1, 0}));
        nodes.push_back(child);
        for (int j = 0; j < 12; ++j)
        {
            CPhysicsNode* grandchild = NewPresence<CPhysicsNode>();
            grandchild->SetParent(child);
            const f32 fj = static_cast<f32>(j);
            grandchild->SetPosition({fj, 0.5f * fi, 2.0f});
            grandchild->SetRotation(AxisAngle(0.05f * fj, {1, 0, 0}));
            nodes.push_back(grandchild);
        }
    }
    for (CPhysicsNode* node : nodes)
    {
        const SPhItemHandle handle = world.AddBody(zone);
        // These addresses are kept while more bodies are added, so the world's storage must not
        // move bodies that it already holds.
        bodies.push_back(&world.Body(handle));
        bodies.back()->origin = {0.25f, 0.5f, 0.75f};
        node->BindBody(handle);
    }
    CPhysicsNode::PushFromRoot(root.get());
    std::vector<f32> out;
    // Read before the bodies are moved below, so the push is recorded by itself: 7 values per
    // body, followed after the pull by 11 per node, or 18 * 299 = 5382 in all.
    for (CFakeBody* body : bodies)
    {
        Append(&out, body->anchorOffset);
        Append(&out, body->orientation);
    }
    for (u64 i = 0; i < bodies.size(); ++i)
    {
        bodies[i]->origin = {static_cast<f32>(i), 2.0f, 0.5f * static_cast<f32>(i)};
        bodies[i]->orientation = AxisAngle(0.01f * static_cast<f32>(i), {0, 0, 1});
        bodies[i]->linear = {1.0f, static_cast<f32>(i), 0.0f};
    }
    // One call from the zone owner reaches both levels, so the children's pulls can be split into
    // jobs just as the pushes were.
    root->SyncFromPhysics();
    for (CPhysicsNode* node : nodes)
    {
        Append(&out, node->GetLocalTransform()->translation);
        Append(&out, node->GetLocalTransform()->rotation);
        Append(&out, node->GetLinearVelocity());
        // Added so that the comparison also covers the bit's clearing, which is 0 when the pull
        // has reached the node.
        out.push_back(static_cast<f32>(node->GetFlags() & CNode::kFlagTransformChanged));
    }
    return out;
}

TEST_F(CPhysicsNodeTest, PushAndPullGiveTheSameTransformsWithAndWithoutATaskKernel)
{
    // Runs before any kernel is current, so everything happens on this thread and serves as the
    // reference for the runs below.
    const std::vector<f32> inline_ = RunPushAndPull();
    ASSERT_FALSE(inline_.empty());
    // With a kernel of two workers, and with a kernel whose one sync counter leaves the deeper levels inline.
    for (u32 syncCounters : {64u, 1u})
    {
        SCOPED_TRACE(syncCounters);
        std::vector<f32> withKernel;
        {
            CKernelScope kernel(syncCounters);
            ASSERT_TRUE(kernel.ok);
            // Run in an inner scope, so the nodes and their world are gone before the kernel shuts
            // down, and the kernel is gone before the next round makes its own.
            withKernel = RunPushAndPull();
        }
        ASSERT_EQ(withKernel.size(), inline_.size());
        for (u64 i = 0; i < inline_.size(); ++i)
            ASSERT_EQ(withKernel[i], inline_[i]) << "value " << i;
    }
    // Without a stack allocator on the thread every batch runs inline too.
    SetThreadStackAllocator(nullptr);
    std::vector<f32> noStack;
    {
        CKernelScope kernel;
        ASSERT_TRUE(kernel.ok);
        noStack = RunPushAndPull();
    }
    // Put back so that the fixture tears down with the same allocator in place that it set up.
    SetThreadStackAllocator(&m_stack);
    EXPECT_EQ(noStack, inline_);
}

TEST(CZoneThreadLock, IsRecursiveForItsOwnerAndExcludesOtherThreads)
{
    SPhZoneThreadLock lock;
    LockZoneThread(&lock);
    // The second lock by the same thread must not block; it only raises the count, and each hold
    // needs its own unlock.
    LockZoneThread(&lock);
    EXPECT_EQ(lock.owner.load(), CSysThread::GetCurrentId());
    EXPECT_EQ(lock.count, 2u);
    std::atomic<int> entered{0};
    std::thread other(
        [&]
        {
            // An unlock from a thread that does not own the lock must be ignored. If it counted,
            // the first unlock below could bring the count to zero and let this thread in early.
            UnlockZoneThread(&lock);
            LockZoneThread(&lock);
            entered = 1;
            UnlockZoneThread(&lock);
        });
    UnlockZoneThread(&lock);
    EXPECT_EQ(entered.load(), 0) << "one hold is still kept";
    EXPECT_EQ(lock.owner.load(), CSysThread::GetCurrentId());
    // The last hold has to go before the join, as the other thread may be waiting for the lock and
    // would otherwise never finish.
    UnlockZoneThread(&lock);
    other.join();
    EXPECT_EQ(entered.load(), 1);
    EXPECT_EQ(lock.owner.load(), kNoThreadId);
    // The count is not read through an atomic load, so it is checked after the join, when no other
    // thread can be changing it.
    EXPECT_EQ(lock.count, 0u);
}
} // namespace
