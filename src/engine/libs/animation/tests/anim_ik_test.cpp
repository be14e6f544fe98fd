/*
 * Checks the solvers that adjust a finished pose: two-bone IK, target blend, aim, twist and
 * relative transform, and the counted set-up of the IK cache. A test fills an operation with joint
 * indices, weights and pointers to sources or sinks, runs the solver on a model-space pose, and
 * compares joints with positions worked out by hand or with a snapshot taken before. Many checks
 * look at joints the operation does not name, since a solver must either carry a subtree along
 * rigidly or leave it alone. The solvers take scratch memory from the calling thread's stack
 * allocator, so one is installed before they run.
 */
#include "animation/anim_ik.h"
#include "animation/tests/anim_test_support.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "tools/anim_writer/anim_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <pthread.h>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrEngine::NAnimWriter;

namespace
{
// Holds its own copy of the transform. The operation points at this object, so a test can change t
// between two solves without setting up the operation again.
class CFixedSource : public CAnimTransformSource
{
public:
    explicit CFixedSource(const CTransform& value) : t(value) {}
    void GetTransform(CTransform& out) override { out = t; }
    CTransform t;
};

// Appends on each call, so the number of entries also shows how often a solver reported.
class CRecordingSink : public CAnimTransformSink
{
public:
    void SetTransform(const CTransform& in) override { received.push_back(in); }
    std::vector<CTransform> received;
};

// A chain root (0,0,0) -> middle (1,0,0) -> end (1,1,0) -> tip (1,1,1), with a side branch (1,0,-1) under the
// middle, in model space, identity rotations, and a model-space pose of it; the thread gets a stack allocator for the solvers' scratch.
class IkSolvers : public CAnimLoaderTest
{
protected:
    void SetUp() override
    {
        CAnimLoaderTest::SetUp();
        ASSERT_TRUE(stack.Init(stackBytes.data(), nullptr, GetStandardAllocator(0), stackBytes.size(), "ik", 64));
        ASSERT_TRUE(SetThreadStackAllocator(&stack));
        SSkeleton s = MakeSkeleton(5, 4, false);
        // The second number is the parent, -1 for the root. Joints 2 and 4 share parent 1, which
        // provides the side branch; LinkJoints runs once the parents are in place.
        s.joints = {{0x2000, -1, 0, 0}, {0x2001, 0, 0, 0}, {0x2002, 1, 0, 0}, {0x2003, 2, 0, 0}, {0x2004, 1, 0, 0}};
        LinkJoints(&s.joints);
        // Offsets from the parent, so model positions are sums along the chain: joint 3 stands at
        // (1,0,0) + (0,1,0) + (0,0,1) = (1,1,1).
        const f32 locals[5][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}};
        for (int i = 0; i < 5; ++i)
            s.transforms[i] = {0, 0, 0, 1, locals[i][0], locals[i][1], locals[i][2], 1};
        ASSERT_EQ(LoadSkeleton(&skeleton, WriteSkeleton(s)), kOk);
        const SSkeletonData& data = skeleton.GetData();
        // Sized from the reference pose's own channel counts, so that ResetPose can copy the
        // default pose into it.
        ASSERT_TRUE(pose.Allocate(data.reference.reals.count, data.reference.transforms.count,
                                  data.reference.transformnus.count, data.reference.symbols.count));
        pose.skeleton = &data;
        ResetPose();
    }
    // The solvers write into the pose in place, so a test that solves several cases calls this
    // between them. The pose needs its skeleton by then, because going to model space follows the
    // parents.
    void ResetPose()
    {
        pose.CopyFrom(skeleton.GetDefaultPose());
        pose.SetSpace(kPoseSpaceModel);
    }
    void TearDown() override
    {
        SetThreadStackAllocator(nullptr);
        CAnimLoaderTest::TearDown();
    }
    // Joint transforms start at the usage offset within the pose, which need not be 0.
    CTransform Joint(u32 j) { return pose.GetTransform(skeleton.GetData().GetUsageOffset(kUsageJoint) + j); }
    std::vector<CTransform> Joints()
    {
        std::vector<CTransform> all;
        for (u32 j = 0; j < 5; ++j)
            all.push_back(Joint(j));
        return all;
    }
    // The local transform of j relative to its parent p.
    CTransform Local(u32 p, u32 j)
    {
        // Multiplying by the parent's inverse on the left takes the parent out: joint 2 at (1,1,0)
        // under joint 1 at (1,0,0) gives (0,1,0). Equal results before and after a solve mean that
        // j was carried along rigidly.
        CTransform inverse = Joint(p);
        inverse.Invert();
        CTransform local = Joint(j);
        local.PreMultiply(inverse);
        return local;
    }

    std::vector<u8> stackBytes = std::vector<u8>(1 << 16);
    CStackAllocator stack;
    CSkeletonResource skeleton;
    CAnimPose pose;
};

void ExpectNear(const CVector3& a, const CVector3& b, f32 tolerance = 1e-4f)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// A quaternion and its negative are the same rotation, hence the absolute value. The dot product
// is the cosine of half the angle between the two, so a tolerance of 1e-4 lets about 1.6 degrees
// through.
void ExpectSameRotation(const CVector4& a, const CVector4& b, f32 tolerance = 1e-4f)
{
    EXPECT_NEAR(std::fabs(Dot4(a, b)), 1.0f, tolerance);
}

// Compares bytes, so even a joint that was recomputed to nearly the same value counts as changed.
void ExpectUnchanged(const std::vector<CTransform>& before, const std::vector<CTransform>& after)
{
    ASSERT_EQ(before.size(), after.size());
    for (size_t j = 0; j < before.size(); ++j)
    {
        EXPECT_EQ(std::memcmp(&before[j], &after[j], sizeof(CTransform)), 0) << "joint " << j;
    }
}

TEST_F(IkSolvers, TwoBoneReachesOrStretchesTowardTheTarget)
{
    struct SCase
    {
        CVector3 target;
        CVector3 middle;
        CVector3 end;
    };
    const f32 r2 = std::sqrt(2.0f);
    // Both bones have length 1. The first target is √2 away, just as the end already is, so the
    // chain only turns by -45 degrees about z. The second is 3 away, beyond the reach of 2, so the
    // chain straightens and stops at (2,0,0). In the third the middle sits halfway to the target,
    // √(1 - 0.5) off the line.
    const SCase cases[] = {
        {{r2, 0, 0}, {r2 / 2, -r2 / 2, 0}, {r2, 0, 0}},
        {{3, 0, 0}, {1, 0, 0}, {2, 0, 0}},
        // Out of the root-middle plane: the middle bends on the side the chain already bent toward.
        {{0, 0, r2}, {0.5f, -0.5f, r2 / 2}, {0, 0, r2}},
    };
    for (const SCase& c : cases)
    {
        ResetPose();
        CTransform t;
        t.translation = c.target;
        CFixedSource target(t);
        SAnimTwoBoneIKOp op;
        op.root = 0;
        op.middle = 1;
        op.end = 2;
        op.positionWeight = 1;
        op.target = &target;
        // Taken before the solve. The side branch hangs from the middle and the tip from the end;
        // neither is named in the operation, yet both must move with their parents.
        const CTransform tipLocal = Local(2, 3);
        const CTransform sideLocal = Local(1, 4);
        SolveTwoBoneIK(pose, op);
        ExpectNear(Local(1, 4).translation, sideLocal.translation);
        ExpectSameRotation(Local(1, 4).rotation, sideLocal.rotation);
        ExpectNear(Joint(0).translation, {0, 0, 0});
        ExpectNear(Joint(1).translation, c.middle);
        ExpectNear(Joint(2).translation, c.end);
        // The end keeps its model rotation (rotation weight 0) and the tip follows it.
        const CTransform tipAfter = Local(2, 3);
        ExpectNear(tipAfter.translation, tipLocal.translation);
    }
}

TEST_F(IkSolvers, TwoBoneWithoutWeightOrWithDegenerateInputLeavesThePose)
{
    const std::vector<CTransform> before = Joints();
    CTransform t;
    // About 1.24 from the root and so within reach: where the pose stays put below, it is not
    // because the target is too far.
    t.translation = {1.2f, 0.3f, 0};
    CFixedSource target(t);
    SAnimTwoBoneIKOp op;
    op.root = 0;
    op.middle = 1;
    op.end = 2;
    op.target = &target;
    // Weights 0, then weights taken from a target left at scale 1.
    SolveTwoBoneIK(pose, op);
    ExpectUnchanged(before, Joints());
    // With weightsFromTarget set, the ones in these two fields do not count; the target's scale of
    // 1 stands for no weight.
    op.positionWeight = 1;
    op.rotationWeight = 1;
    op.weightsFromTarget = 1;
    SolveTwoBoneIK(pose, op);
    ExpectUnchanged(before, Joints());
    // Target on the root, and a pole parallel to the root-target line: nothing moves, nothing turns NaN.
    op.weightsFromTarget = 0;
    target.t.translation = {0, 0, 0};
    // A target on the root leaves no direction to turn the chain toward.
    SolveTwoBoneIK(pose, op);
    ExpectUnchanged(before, Joints());
    target.t.translation = {1.2f, 0, 0};
    CTransform p;
    p.translation = {1, 0, 0};
    CFixedSource pole(p);
    op.pole = &pole;
    // The pole lies on the x axis together with the root and the target, so the three span no
    // plane for the middle to bend in.
    SolveTwoBoneIK(pose, op);
    ExpectUnchanged(before, Joints());
    // A position weight that is not a number counts as none: the rotation step alone runs, and no joint turns
    // NaN.
    op.pole = nullptr;
    target.t.translation = {1.2f, 0.3f, 0};
    // Every ordered comparison with NaN is false, so a guard that returns on weight <= 0 would let
    // this value through and spread it over the subtree.
    op.positionWeight = std::nanf("");
    op.rotationWeight = 1;
    SolveTwoBoneIK(pose, op);
    for (const CTransform& joint : Joints())
    {
        const f32 parts[] = {joint.translation.x, joint.translation.y, joint.translation.z, joint.rotation.x,
                             joint.rotation.y,    joint.rotation.z,    joint.rotation.w,    joint.scale};
        for (f32 part : parts)
            EXPECT_TRUE(std::isfinite(part));
    }
    ExpectNear(Joint(2).translation, before[2].translation);
    // The rotation step may have rewritten joints with rounding, and the next check compares bytes
    // with the first snapshot.
    ResetPose();
    op.positionWeight = 1;
    // A joint index outside the pose.
    op.end = 9;
    // The pose has five joints; weights and target are usable again, so the index alone has to
    // stop the solver.
    SolveTwoBoneIK(pose, op);
    ExpectUnchanged(before, Joints());
}

TEST_F(IkSolvers, TwoBoneWithAJointBetweenMiddleAndEndPlacesTheEndUnderItsOwnParent)
{
    // Middle 1, end 3 (a grandchild of the middle through 2): the end reaches the target and keeps its place
    // relative to its own parent.
    CTransform t;
    t.translation = {1.5f, 0.5f, 1.0f};
    CFixedSource target(t);
    SAnimTwoBoneIKOp op;
    op.root = 0;
    op.middle = 1;
    op.end = 3;
    op.positionWeight = 1;
    op.target = &target;
    // Measured against joint 2, the end's real parent, not against the middle. The target is √3.5
    // ≈ 1.87 from the root, within the reach of 1 + √2 ≈ 2.41, so the end can land on it exactly.
    const CTransform endLocal = Local(2, 3);
    SolveTwoBoneIK(pose, op);
    ExpectNear(Joint(3).translation, t.translation);
    ExpectNear(Local(2, 3).translation, endLocal.translation);
    ExpectSameRotation(Local(2, 3).rotation, endLocal.rotation);
}

// The middle must lie below the root and the end below the middle, though joints may stand between
// them as in the test above. Both weights are 1 here, so nothing but the hierarchy keeps the pose
// as it was.
TEST_F(IkSolvers, TwoBoneOverJointsThatAreNotOneChainLeavesThePose)
{
    CTransform t;
    t.translation = {1.5f, 0.5f, 0.5f};
    CFixedSource target(t);
    struct SCase
    {
        u32 root;
        u32 middle;
        u32 end;
    };
    // The end outside the root's subtree, the end a sibling of the middle, the middle outside the root's subtree.
    const SCase cases[] = {{2, 3, 4}, {1, 2, 4}, {3, 1, 2}};
    for (const SCase& c : cases)
    {
        ResetPose();
        const std::vector<CTransform> before = Joints();
        SAnimTwoBoneIKOp op;
        op.root = c.root;
        op.middle = c.middle;
        op.end = c.end;
        op.positionWeight = 1;
        op.rotationWeight = 1;
        op.target = &target;
        SolveTwoBoneIK(pose, op);
        ExpectUnchanged(before, Joints());
    }
}

TEST_F(IkSolvers, TargetBlendLandsOnTheTargetAndChildrenFollow)
{
    CTransform t;
    QuatFromAxisAngle(&t.rotation, 0.7f, kUnitZ);
    t.translation = {2, 3, 4};
    t.scale = 1;
    CFixedSource target(t);
    // Give the moved joint a scale so the result's scale 1 shows.
    CTransform end = Joint(2);
    end.scale = 2;
    pose.SetTransform(skeleton.GetData().GetUsageOffset(kUsageJoint) + 2, end);
    // Read after the scale is set, because the offset is measured in the end's scaled frame.
    const CTransform tipLocal = Local(2, 3);
    SAnimTargetBlendOp op;
    op.reference = 1;
    op.moved = 2;
    op.positionWeight = 1;
    op.rotationWeight = 1;
    op.target = &target;
    SolveTargetBlend(pose, op);
    ExpectNear(Joint(2).translation, t.translation);
    ExpectSameRotation(Joint(2).rotation, t.rotation);
    EXPECT_NEAR(Joint(2).scale, 1.0f, 1e-6f);
    const CTransform tipAfter = Local(2, 3);
    ExpectNear(tipAfter.translation, tipLocal.translation);
    ExpectSameRotation(tipAfter.rotation, tipLocal.rotation);
    // The reference joint takes part in the operation but is not moved by it.
    ExpectNear(Joint(1).translation, {1, 0, 0});
}

TEST_F(IkSolvers, AimTurnsOnlyItsJoint)
{
    SAnimAimOp op;
    op.aimed = 1;
    op.aimTarget = 3;
    op.upTarget = 0;
    op.aimAxis = {0, 1, 0};
    op.upAxis = {-1, 0, 0};
    const std::vector<CTransform> before = Joints();
    // Joint 1 at (1,0,0) aims at (1,1,1), so its y axis must point along (0,1,1)/√2, a turn of 45
    // degrees about x. The up target lies along -x, where the up axis already points, and asks for
    // no further turn.
    SolveAim(pose, op);
    CVector3 aimed;
    QuatRotateVector(&aimed, op.aimAxis, Joint(1).rotation);
    CVector3 toTarget = before[3].translation - before[1].translation;
    ExpectNear(aimed, toTarget * (1.0f / Length(toTarget)));
    ExpectNear(Joint(1).translation, before[1].translation);
    // The children of joint 1 keep their model transforms; unlike the IK and blend solvers, aiming
    // does not carry the subtree along.
    for (u32 j : {0u, 2u, 3u, 4u})
        EXPECT_EQ(std::memcmp(&before[j], &Joints()[j], sizeof(CTransform)), 0) << j;
    // Aiming at the joint's own position leaves it alone.
    op.aimTarget = 1;
    // A fresh snapshot, since joint 1 was turned by the first solve. A target at its own position
    // gives a direction of length zero.
    const std::vector<CTransform> again = Joints();
    SolveAim(pose, op);
    ExpectUnchanged(again, Joints());
}

TEST_F(IkSolvers, TwistHandsAWeightedShareToTheTwistJoint)
{
    // Joint 2 turns 60 degrees about x in its local frame; joint 3 gets half of it.
    pose.SetSpace(kPoseSpaceLocal);
    const u32 first = skeleton.GetData().GetUsageOffset(kUsageJoint);
    CTransform local = pose.GetTransform(first + 2);
    QuatFromAxisAngle(&local.rotation, 60.0f * kPi / 180.0f, kUnitX);
    pose.SetTransform(first + 2, local);
    pose.SetSpace(kPoseSpaceModel);
    f32 sign = 1;
    SAnimTwistOp op;
    op.signState = &sign;
    op.source = 2;
    op.twistA = 3;
    op.sourceAxis = kUnitX;
    op.weight = 1;
    op.axisA = kUnitX;
    op.weightA = 0.5f;
    // 60 degrees × weight 1 × weightA 0.5 gives joint 3 a twist of 30 degrees. Its translation
    // stays as it was.
    SolveTwist(pose, op);
    CVector4 expected;
    QuatFromAxisAngle(&expected, 30.0f * kPi / 180.0f, kUnitX);
    ExpectSameRotation(Local(2, 3).rotation, expected);
    ExpectNear(Local(2, 3).translation, {0, 0, 1});
    EXPECT_EQ(sign, 1.0f);
}

TEST_F(IkSolvers, PastAHalfTurnTheTwistKeepsTheRememberedDirectionBelowFullWeight)
{
    const u32 first = skeleton.GetData().GetUsageOffset(kUsageJoint);
    // Turns joint 2 locally by degrees about x and brings the pose back to model space.
    auto twistSource = [&](f32 degrees) {
        // The last solve also wrote the twist joints, so the pose starts afresh. The sign lives
        // outside and carries over from one solve to the next, which is what this test is about.
        ResetPose();
        pose.SetSpace(kPoseSpaceLocal);
        CTransform local = pose.GetTransform(first + 2);
        QuatFromAxisAngle(&local.rotation, degrees * kPi / 180.0f, kUnitX);
        pose.SetTransform(first + 2, local);
        pose.SetSpace(kPoseSpaceModel);
    };
    f32 sign = -1;
    SAnimTwistOp op;
    op.signState = &sign;
    op.source = 2;
    op.twistA = 3;
    op.twistB = 4;
    op.sourceAxis = kUnitX;
    op.weight = 1;
    op.axisA = kUnitX;
    op.weightA = 0.5f;
    op.axisB = kUnitX;
    op.weightB = 1;
    twistSource(30);
    SolveTwist(pose, op);
    // A plain turn of 30 degrees replaces the remembered -1 with its own direction.
    EXPECT_EQ(sign, 1.0f);
    twistSource(-170);
    SolveTwist(pose, op);
    EXPECT_EQ(sign, 1.0f);
    // -170 degrees is the same turn as +190, which in the remembered positive direction is past a
    // half turn. The half share is therefore taken from 180 and gives +90: neither -85, which
    // would flip the joint over, nor 95.
    CVector4 halfOfHalfTurn;
    QuatFromAxisAngle(&halfOfHalfTurn, kPi / 2, kUnitX);
    ExpectSameRotation(Local(2, 3).rotation, halfOfHalfTurn);
    // At full weight the twist is handed on as it is, without regard to the remembered direction.
    CVector4 raw;
    QuatFromAxisAngle(&raw, -170.0f * kPi / 180.0f, kUnitX);
    ExpectSameRotation(Local(1, 4).rotation, raw);
}

TEST_F(IkSolvers, RelativeTransformReportsWithoutChangingThePose)
{
    const std::vector<CTransform> before = Joints();
    CRecordingSink sink;
    CTransform frame;
    QuatFromAxisAngle(&frame.rotation, kPi / 2, kUnitZ);
    frame.translation = {10, 0, 0};
    // The scale must not stretch the offset between the joints: if it did, the second result would
    // be (7,0,0) instead of (9,0,0).
    frame.scale = 3;
    CFixedSource source(frame);
    SAnimRelativeTransformOp op;
    op.jointA = 1;
    op.jointB = 2;
    op.sink = &sink;
    // Without a source the sink receives joint 1's own model position (1,0,0), not the offset
    // (0,1,0) from joint 1 to joint 2.
    SolveRelativeTransform(pose, op);
    op.source = &source;
    SolveRelativeTransform(pose, op);
    ExpectUnchanged(before, Joints());
    ASSERT_EQ(sink.received.size(), 2u);
    ExpectNear(sink.received[0].translation, {1, 0, 0});
    EXPECT_EQ(sink.received[0].scale, 1.0f);
    // b sits one unit along y from a; in the source's frame (turned 90 degrees) that is -x from (10, 0, 0).
    ExpectNear(sink.received[1].translation, {9, 0, 0});
}

// A chain of 20,000 joints, each one unit above its parent, solved on a thread with a 256 KiB stack (as job
// threads have): the solvers carry the subtree along without a stack frame per level.
class IkDeepChain : public CAnimLoaderTest
{
};

TEST_F(IkDeepChain, TargetBlendCarriesADeepChainOnASmallStack)
{
    constexpr u32 kJoints = 20000;
    SSkeleton s = MakeSkeleton(kJoints, 3, false);
    for (u32 i = 0; i < kJoints; ++i)
    {
        s.joints[i].parent = static_cast<i32>(i) - 1;
        s.transforms[i] = {0, 0, 0, 1, 0, i == 0 ? 0.0f : 1.0f, 0, 1};
    }
    LinkJoints(&s.joints);
    CSkeletonResource skeleton;
    ASSERT_EQ(LoadSkeleton(&skeleton, WriteSkeleton(s)), kOk);
    const SSkeletonData& data = skeleton.GetData();
    CAnimPose pose;
    ASSERT_TRUE(pose.Allocate(data.reference.reals.count, data.reference.transforms.count,
                              data.reference.transformnus.count, data.reference.symbols.count));
    pose.skeleton = &data;
    pose.CopyFrom(skeleton.GetDefaultPose());
    pose.SetSpace(kPoseSpaceModel);

    // 4 MiB of scratch leaves about 209 bytes per joint. The depth of the chain is meant to cost
    // memory here and not on the thread's own stack.
    std::vector<u8> scratch(4u << 20);
    CStackAllocator threadStack;
    ASSERT_TRUE(threadStack.Init(scratch.data(), nullptr, GetStandardAllocator(0), scratch.size(), "deep", 64));
    CTransform t;
    t.translation = {5, 1, 0};
    CFixedSource target(t);
    SAnimTargetBlendOp op;
    op.reference = 0;
    op.moved = 1;
    op.positionWeight = 1;
    op.rotationWeight = 1;
    op.target = &target;
    // Points at locals of this test, which stay valid because the thread is joined before they go
    // out of scope.
    struct SJob
    {
        CStackAllocator* stack;
        CAnimPose* pose;
        const SAnimTargetBlendOp* op;
    } job{&threadStack, &pose, &op};
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // 256 KiB over 20,000 levels is about 13 bytes per level, too little for a call frame, so a
    // solver that recursed into children would overflow.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 << 10), 0);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        auto* j = static_cast<SJob*>(argument);
        // The stack allocator is set per thread, so the new thread needs its own call and clears
        // it again before it ends.
        SetThreadStackAllocator(j->stack);
        SolveTargetBlend(*j->pose, *j->op);
        SetThreadStackAllocator(nullptr);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    const u32 first = data.GetUsageOffset(kUsageJoint);
    ExpectNear(pose.GetTransform(first + 1).translation, {5, 1, 0});
    // Moving joint 1 from x = 0 to x = 5 shifts the whole chain below it. Near 19,999 neighbouring
    // floats are about 0.002 apart, so the tolerance of 1e-4 accepts nothing but the exact height.
    ExpectNear(pose.GetTransform(first + kJoints - 1).translation, {5, static_cast<f32>(kJoints - 1), 0});
}

TEST_F(IkDeepChain, JointsPastThePosesTransformsAreNeitherReadNorWritten)
{
    // Five joints in a chain but no joint channels, and a reference pose of two transforms: the solvers work on
    // the two joints the pose holds and leave what lies after its array alone.
    SSkeleton s = MakeSkeleton(5, 4, false);
    for (u32 i = 0; i < 5; ++i)
        s.joints[i].parent = static_cast<i32>(i) - 1;
    LinkJoints(&s.joints);
    // With no joint channels declared, the number of joints in the skeleton says nothing about how
    // many transforms the pose holds.
    for (SSkeletonRig& rig : s.rigs)
        rig.usageCounts[kUsageJoint] = 0;
    s.transforms.resize(2);
    s.transforms[0] = {0, 0, 0, 1, 0, 0, 0, 1};
    s.transforms[1] = {0, 0, 0, 1, 0, 1, 0, 1};
    CSkeletonResource skeleton;
    ASSERT_EQ(LoadSkeleton(&skeleton, WriteSkeleton(s)), kOk);
    ASSERT_EQ(skeleton.GetData().reference.transforms.count, 2u);
    std::vector<u8> stackBytes(1 << 16);
    CStackAllocator stack;
    ASSERT_TRUE(stack.Init(stackBytes.data(), nullptr, GetStandardAllocator(0), stackBytes.size(), "short", 64));
    ASSERT_TRUE(SetThreadStackAllocator(&stack));

    // The pose's two transforms, then three sentinels that belong to someone else.
    std::vector<CTransform> storage(5);
    for (u32 i = 2; i < 5; ++i)
        storage[i].translation = {7, 7, 7};
    CAnimPose pose;
    // Put together by hand instead of with Allocate, so that the sentinels lie directly behind the
    // two transforms the pose is told about.
    pose.skeleton = &skeleton.GetData();
    pose.channels.space = kPoseSpaceModel;
    pose.channels.transforms.mem = reinterpret_cast<u8*>(storage.data());
    pose.channels.transforms.count = 2;
    storage[1].translation = {0, 1, 0};
    CTransform t;
    t.translation = {3, 1, 0};
    CFixedSource target(t);
    SAnimTargetBlendOp op;
    op.reference = 0;
    op.moved = 1;
    op.positionWeight = 1;
    op.rotationWeight = 1;
    op.target = &target;
    // Joints 2 to 4 are below joint 1 in the skeleton. Carrying them along by index would shift
    // the sentinels by 3, from (7,7,7) to (10,7,7).
    SolveTargetBlend(pose, op);
    SetThreadStackAllocator(nullptr);
    ExpectNear(storage[1].translation, {3, 1, 0});
    for (u32 i = 2; i < 5; ++i)
        ExpectNear(storage[i].translation, {7, 7, 7});
}

// Two Init calls need two Release calls: the first leaves the count at 1 and the cache
// initialised, the second clears the flags. A third Release still returns 0, and the unsigned
// count stays at 0 instead of wrapping round.
TEST(AnimIKCache, InitIsCountedAndReleaseEndsAtZero)
{
    CAnimIKCache cache;
    EXPECT_EQ(cache.Init(), 0);
    EXPECT_EQ(cache.GetCapacity(), 128u);
    EXPECT_EQ(cache.Init(), 0);
    EXPECT_EQ(cache.Release(), 0);
    EXPECT_EQ(cache.GetFlags() & CAnimIKCache::kInitialised, CAnimIKCache::kInitialised);
    EXPECT_EQ(cache.GetReferenceCount(), 1u);
    EXPECT_EQ(cache.Release(), 0);
    EXPECT_EQ(cache.GetFlags(), 0u);
    EXPECT_EQ(cache.Release(), 0);
    EXPECT_EQ(cache.GetReferenceCount(), 0u);
}
} // namespace
