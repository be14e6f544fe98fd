/*
 * Builds small skeletons out of boxes and bare joint pairs, and checks them stage by stage: set-up
 * and release, sleeping, pose fit and write-back, the pair solver, phase jobs, projection,
 * skinning and pose exchange. A fixture test adds boxes to the shared handles list, describes
 * attachments that name those boxes by slot, makes a skeleton, disturbs it, runs one step and
 * reads joints, contact records or the phase trace. Slots count from the start of handles, so
 * loops that build fresh boxes per round clear it first. The solver tests mostly need no world:
 * they run a fast path and a plain path from equal copies and compare the results to the bit.
 */
#include "physics/tests/skeleton_test_support.h"

#include "physics/joint_solver.h"
#include "physics/skeleton_joint.h"
#include "physics/tests/same_bits.h"
#include "physics/tests/thread_ring.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Plays several parts below: the marker in skin matrices that have not been prepared, the
// dominance of a joint held by a fixed body, its negative as the dominance of a joint with no
// active attachment, and a bad centre fed to the solver.
constexpr f32 kInfinity = std::numeric_limits<f32>::infinity();

// The axis comes first here, while QuatFromAxisAngle takes the angle first. The axis should have
// unit length: callers pass unit vectors such as (0.6, 0.8, 0) or divide by the length themselves.
CVector4 AxisAngle(const CVector3& axis, f32 angle)
{
    CVector4 q;
    QuatFromAxisAngle(&q, angle, axis);
    return q;
}

// A quaternion and its negative are the same rotation, so one with negative w is negated first and
// the angle comes out between 0 and pi. Without that, a turn of 0.6 stored with the opposite sign
// could read as about 5.68.
f32 AngleOf(const CVector4& q)
{
    f32 angle = 0.0f;
    CVector3 axis;
    QuatToAxisAngle(q.w < 0.0f ? CVector4{-q.x, -q.y, -q.z, -q.w} : q, &angle, &axis);
    return angle;
}

// The list of phases a skeleton ran since the trace was cleared.
std::vector<EPhJointPhase> Phases(const SPhJointPhaseTrace& t)
{
    // Entries are read up to count only, in the order in which the phases were started, so
    // comparing the result with a literal list checks both which phases ran and their sequence.
    std::vector<EPhJointPhase> out;
    for (u32 i = 0; i < t.count; ++i)
        out.push_back(t.entries[i].phase);
    return out;
}

using CSkeletonSetupTest = CSkeletonTest;

// Kinds 0 and 2 come out simulated and kind 1 does not. The single joint has neither a parent nor
// an attachment, so no body can influence the flags: what is read is the effect of the kind and
// the defaults of set-up, with body joints off and one iteration.
TEST_F(CSkeletonSetupTest, KindDecidesTheSimulatedFlagAndSetUpLeavesItsDefaults)
{
    for (u32 kind : {0u, 1u, 2u})
    {
        SPhSkeletonDesc desc;
        desc.joints.Add(MakeJointDesc(kPhDescNone, 0, 0, {0, 0, 0}));
        desc.order.Add(0u);
        desc.kind = kind;
        CPhSkeleton* s = MakeSkeleton(desc);
        EXPECT_EQ((s->skeletonFlags & CPhSkeleton::kFlagSimulated) != 0, kind != 1) << kind;
        EXPECT_NE(s->skeletonFlags & CPhSkeleton::kFlagBodyJointsOff, 0u);
        EXPECT_EQ(s->skeletonFlags & (CPhSkeleton::kFlagPoseBlend | CPhSkeleton::kFlagJacobi |
                                      CPhSkeleton::kFlagSkinPrepared | CPhSkeleton::kFlagHasBodies),
                  0u);
        EXPECT_EQ(s->iterations, 1);
    }
}

TEST_F(CSkeletonSetupTest, ChildrenAreListedInDescendingOrderAndSkinArraysHoldTheMarker)
{
    SPhSkeletonDesc desc;
    desc.joints.Add(MakeJointDesc(SPhJointDesc::kJointParentFrame, 0, 0, {0, 0, 0}));
    for (u32 i = 1; i < 4; ++i)
        desc.joints.Add(MakeJointDesc(0, 0, 0, {f32(i), 0, 0}));
    desc.order = CArray<u32>(32);
    // Joint 2 is visited before joint 1 on purpose. Prepending children in visiting order would
    // give 3, 1, 2 and appending would give 2, 1, 3, so the expected 3, 2, 1 shows that the
    // sibling list follows joint indices and not this order.
    for (u32 i : {0u, 2u, 1u, 3u})
        desc.order.Add(i);
    CPhSkeleton* s = MakeSkeleton(desc);
    ASSERT_EQ(s->joints.Count(), 4u);
    std::vector<i32> children;
    for (CPhJoint* c = s->joints[0].firstChild; c != nullptr; c = c->nextSibling)
        children.push_back(c->index);
    EXPECT_EQ(children, (std::vector<i32>{3, 2, 1}));
    EXPECT_EQ(s->joints[2].depth, 1);
    for (u64 i = 0; i < 4; ++i)
    {
        // The twelve floats of a skin matrix are three rows of four. The marker sits at the start
        // of each row, at elements 0, 4 and 8, and the other nine are zero, so a matrix that was
        // never prepared can be told from a computed one, whose elements are finite.
        for (int g = 0; g < 3; ++g)
        {
            EXPECT_EQ(s->skinCurrent[i].m[g * 4], kInfinity);
            EXPECT_EQ(s->skinPrevious[i].m[g * 4], kInfinity);
            for (int k = 1; k < 4 && g * 4 + k < 12; ++k)
                EXPECT_EQ(s->skinCurrent[i].m[g * 4 + k], 0.0f);
        }
        for (f32 v : s->skinDelta[i].m)
            EXPECT_EQ(v, 0.0f);
        for (f32 v : s->skinOutput[i].m)
            EXPECT_EQ(v, 0.0f);
    }
}

// Links are counted per attachment, not per body: slot 0 is named by two attachments, so the box
// gets two linkedItems entries and a count of 2, and the release has to take back both. Removing
// just one entry per body would leave a link to a released skeleton.
TEST_F(CSkeletonSetupTest, ABodyNamedTwiceIsLinkedAndUnlinkedTwice)
{
    const SPhItemHandle box = AddBox({0, 0, 0});
    const SPhItemHandle kinematic = AddBox({2, 0, 0}, CPhBody::kStateKinematic);
    SPhSkeletonDesc desc;
    desc.attachments.Add(MakeAttachment(0, {0.5f, 0.5f, 0.5f}));
    desc.attachments.Add(MakeAttachment(0, {0.5f, 0.5f, 0.5f}));
    desc.attachments.Add(MakeAttachment(1, {2.5f, 0.5f, 0.5f}));
    desc.joints.Add(MakeJointDesc(SPhJointDesc::kJointParentFrame, 0, 3, {0.5f, 1.0f, 0.5f}));
    desc.order.Add(0u);
    desc.kind = 1;
    CPhSkeleton* s = MakeSkeleton(desc);
    EXPECT_EQ(Body(box)->linkCount, 2);
    ASSERT_EQ(Body(box)->linkedItems.Count(), 2u);
    EXPECT_EQ(Body(box)->linkedItems[1].index, s->self.index);
    EXPECT_EQ(Body(box)->skeleton.index, s->self.index);
    // A kinematic body is bound but not linked.
    EXPECT_EQ(Body(kinematic)->linkCount, 0);
    EXPECT_EQ(Body(kinematic)->skeleton.index, s->self.index);
    // The object is still read after its release, which empties the joints array and clears the
    // bodies' back references; the slot's memory itself stays readable here.
    s->Release();
    EXPECT_EQ(Body(box)->linkCount, 0);
    EXPECT_TRUE(Body(box)->linkedItems.IsEmpty());
    EXPECT_EQ(Body(box)->skeleton.index, kPhNoIndex);
    EXPECT_TRUE(s->joints.IsEmpty());
}

TEST_F(CSkeletonSetupTest, ABodyThatChangesKindAfterSetUpIsUnlinkedOnlyIfItWasLinked)
{
    // Linked while free, kinematic by the release; and the other way round.
    const SPhItemHandle box = AddBox({0, 0, 0});
    const SPhItemHandle kinematic = AddBox({2, 0, 0}, CPhBody::kStateKinematic);
    SPhSkeletonDesc desc;
    desc.attachments.Add(MakeAttachment(0, {0.5f, 0.5f, 0.5f}));
    desc.attachments.Add(MakeAttachment(1, {2.5f, 0.5f, 0.5f}));
    desc.joints.Add(MakeJointDesc(SPhJointDesc::kJointParentFrame, 0, 2, {0.5f, 1.0f, 0.5f}));
    desc.order.Add(0u);
    CPhSkeleton* s = MakeSkeleton(desc);
    ASSERT_EQ(Body(box)->linkCount, 1);
    ASSERT_EQ(Body(kinematic)->linkCount, 0);
    // The flags are swapped after set-up so that they contradict what set-up did. A release going
    // by the current flags would leave the box linked, as it now looks kinematic, and would take a
    // link from the other body that it never had, bringing its count below zero. What was linked
    // has to be remembered from set-up.
    Body(box)->params.stateFlags |= CPhBody::kStateKinematic;
    Body(kinematic)->params.stateFlags &= ~CPhBody::kStateKinematic;
    s->Release();
    EXPECT_EQ(Body(box)->linkCount, 0);
    EXPECT_TRUE(Body(box)->linkedItems.IsEmpty());
    EXPECT_EQ(Body(kinematic)->linkCount, 0);
    EXPECT_TRUE(Body(kinematic)->linkedItems.IsEmpty());
}

// A body has one skeleton handle, and the later set-up overwrites it. Releasing the first skeleton
// may therefore clear the handle only if it still names that skeleton, or the second would lose
// its body. The link count is separate: it reaches 0 once both have been released.
TEST_F(CSkeletonSetupTest, ReleasingASkinnedSkeletonLeavesABodyBoundToAnotherOne)
{
    const SPhItemHandle box = AddBox({0, 0, 0});
    SPhSkeletonDesc desc;
    desc.attachments.Add(MakeAttachment(0, {0.5f, 0.5f, 0.5f}));
    desc.joints.Add(MakeJointDesc(SPhJointDesc::kJointParentFrame, 0, 1, {0.5f, 1.0f, 0.5f}));
    desc.order.Add(0u);
    desc.kind = 1;
    const SPhItemHandle first = MakeSkeleton(desc)->self;
    const SPhItemHandle second = MakeSkeleton(desc)->self;
    ASSERT_TRUE(Body(box)->skeleton.IsSameItem(second));
    PhGetSkeleton(first)->Release();
    EXPECT_TRUE(Body(box)->skeleton.IsSameItem(second));
    PhGetSkeleton(second)->Release();
    EXPECT_EQ(Body(box)->skeleton.index, kPhNoIndex);
    EXPECT_EQ(Body(box)->linkCount, 0);
}

// Three calls, one per condition. An awake skeleton returns without touching its bodies, so stamp
// 7 survives; a sleeping but disabled one stays asleep; once it is enabled, the same call clears
// the flag and sets the body's stamp to 0, which stands for awake.
TEST_F(CSkeletonSetupTest, WakeResumesOnlyASleepingActiveSkeleton)
{
    SPhSkeletonDesc desc;
    BuildChain(1, &desc);
    CPhSkeleton* s = MakeSkeleton(desc);
    CPhBody* b = Body(handles[0]);
    b->sleepStamp = 7;
    s->Wake();
    EXPECT_EQ(b->sleepStamp, 7u);
    s->skeletonFlags |= CPhSkeleton::kFlagAsleep;
    s->SetEnabledFlag(false);
    s->Wake();
    EXPECT_NE(s->skeletonFlags & CPhSkeleton::kFlagAsleep, 0u);
    s->SetEnabledFlag(true);
    s->Wake();
    EXPECT_EQ(s->skeletonFlags & CPhSkeleton::kFlagAsleep, 0u);
    EXPECT_EQ(b->sleepStamp, 0u);
}

TEST_F(CSkeletonSetupTest, AWakingBodyWakesItsSkeleton)
{
    SPhSkeletonDesc desc;
    BuildChain(2, &desc);
    CPhSkeleton* s = MakeSkeleton(desc);
    s->skeletonFlags |= CPhSkeleton::kFlagAsleep;
    Body(handles[1])->sleepStamp = 3;
    // Only body 0 is told to wake. Body 1 shares nothing with it but the skeleton, so its stamp
    // can drop from 3 to 0 only by way of the skeleton, whose own asleep flag has to be set for it
    // to pass the wake on.
    Body(handles[0])->WakeLinked();
    EXPECT_EQ(s->skeletonFlags & CPhSkeleton::kFlagAsleep, 0u);
    // The skeleton in turn woke its other sleeping body.
    EXPECT_EQ(Body(handles[1])->sleepStamp, 0u);
}

TEST_F(CSkeletonSetupTest, TheSkeletonSleepsOnlyWhileEveryHeldBodySleeps)
{
    // Asleep stamps of the chain's two bodies, and whether the frame's start leaves the skeleton asleep.
    const struct
    {
        u32 stamps[2];
        bool asleep;
    } cases[] = {{{0, 0}, false}, {{5, 0}, false}, {{0, 5}, false}, {{5, 5}, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.stamps[0] << " " << c.stamps[1]);
        handles.Clear();
        SPhSkeletonDesc desc;
        BuildChain(2, &desc);
        CPhSkeleton* s = MakeSkeleton(desc);
        for (u32 i = 0; i < 2; ++i)
            Body(handles[i])->sleepStamp = c.stamps[i];
        // The start of the frame works the skeleton's flag out afresh from the stamps of its
        // bodies. One awake body is enough to keep it awake: with {5, 0} the flag stays clear,
        // while joint 0, which holds the sleeping box, still carries kSleepingAttachment and joint
        // 1 does not.
        s->StartFrame();
        EXPECT_EQ((s->skeletonFlags & CPhSkeleton::kFlagAsleep) != 0, c.asleep);
        // A joint still marks its own sleeping attachment.
        for (u32 i = 0; i < 2; ++i)
            EXPECT_EQ(s->joints[i].HasFlag(CPhJoint::kSleepingAttachment), c.stamps[i] != 0) << i;
        s->Release();
    }
}

// --- Joint set-up ---

using CJointSetupTest = CSkeletonTest;

TEST_F(CJointSetupTest, DominanceSelectsTheActiveAttachments)
{
    AddBox({0, 0, 0});
    AddBox({1, 0, 0});
    AddBox({2, 0, 0});
    SPhSkeletonDesc desc;
    for (u32 i = 0; i < 3; ++i)
        desc.attachments.Add(MakeAttachment(i, {f32(i) + 0.5f, 0.5f, 0.5f}));
    desc.joints.Add(MakeJointDesc(SPhJointDesc::kJointParentFrame, 0, 3, {1.5f, 1.0f, 0.5f}));
    desc.order.Add(0u);

    // Equal dominance keeps two; a lower one is dropped.
    Body(handles[2])->params.dominance = 0.5f;
    // Set-up takes the highest dominance among the held bodies as the joint's own and keeps the
    // attachments that reach it. With 1, 1 and 0.5 that is 1, with two attachments active and the
    // third dropped.
    CPhSkeleton* s = MakeSkeleton(desc);
    CPhJoint& j = s->joints[0];
    EXPECT_EQ(j.activeAttachments.Count(), 2u);
    EXPECT_EQ(j.dominance, 1.0f);
    EXPECT_TRUE(j.HasFlag(CPhJoint::kSimulated));
    EXPECT_TRUE(j.HasFlag(CPhJoint::kWeightedFreeAttachment));

    // Zero joint weights everywhere: no active attachment, dominance -inf, not simulated.
    for (const SPhItemHandle& h : handles)
        Body(h)->params.pinResponse = 0.0f;
    // Attachment flags and the active list are refreshed by StartFrame, not when a body's params
    // change, so it has to run after each edit. With no weight anywhere nothing competes and
    // dominance stays at its starting value of minus infinity; kFreeAttachment is still set
    // because free bodies are held, even though they count for nothing.
    j.StartFrame();
    EXPECT_TRUE(j.activeAttachments.IsEmpty());
    EXPECT_EQ(j.dominance, -kInfinity);
    EXPECT_FALSE(j.HasFlag(CPhJoint::kSimulated));
    EXPECT_TRUE(j.HasFlag(CPhJoint::kFreeAttachment));

    // A fixed body outranks the free ones and makes the joint immovable.
    for (const SPhItemHandle& h : handles)
        Body(h)->params.pinResponse = 1.0f;
    // The weights are put back to 1 first, so that the fixed state is the one difference from the
    // first case. It lifts body 1 to infinite dominance, above the 1 and 0.5 of the free boxes,
    // which leaves attachment 1 alone in the list and the joint immovable.
    Body(handles[1])->params.stateFlags |= CPhBody::kStateFixed;
    j.StartFrame();
    ASSERT_EQ(j.activeAttachments.Count(), 1u);
    EXPECT_EQ(j.activeAttachments[0], 1u);
    EXPECT_EQ(j.dominance, kInfinity);
    EXPECT_TRUE(j.HasFlag(CPhJoint::kImmovable));
}

TEST_F(CJointSetupTest, SubsetWeightsMarkPartialWeightsAndWeightTheCentroid)
{
    AddBox({0, 0, 0});
    CPhBody* b = Body(handles[0]);
    // The subset tables run in parallel: entry e names a particle, its weight and its reference
    // point. An attachment picks a range by first and count, so entries 0 and 1 form one subset
    // and entries 2 and 3 another, both over particles 0 and 1 at x = 0 and x = 1.
    const u16 indices[4] = {0, 1, 0, 1};
    const f32 weights[4] = {1.0f, 1.0f, 0.25f, 0.75f};
    const CVector3 refs[4] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}};
    b->jointSubsets = {4, indices, weights, refs};
    struct SCase
    {
        u32 first;
        f32 secondWeight;
        bool partial;
        f32 centroidX;
    };
    // The centroid is the weighted mean of the two particles. Weights 1 and 1 give 1 / 2 = 0.5; 1
    // and 0.999 give 0.999 / 1.999 = 0.49975; 0.25 and 0.75 give 0.75 / 1 = 0.75. Even a weight of
    // 0.999 counts as partial, so the test for full weight has no tolerance that wide.
    const SCase cases[] = {{0, 1.0f, false, 0.5f}, {0, 0.999f, true, 0.4997499f}, {2, 0.75f, true, 0.75f}};
    std::vector<f32> storage(weights, weights + 4);
    for (const SCase& c : cases)
    {
        // Only entry 1 is rewritten, which the third case, starting at entry 2, does not read. The
        // body is handed a pointer into storage, so storage must outlive the skeletons made here
        // and must not be resized while they use it.
        storage[1] = c.secondWeight;
        b->jointSubsets.weights = storage.data();
        SPhSkeletonDesc desc;
        desc.attachments.Add(MakeAttachment(0, {0.5f, 0, 0}, c.first, 2));
        desc.joints.Add(MakeJointDesc(SPhJointDesc::kJointParentFrame, 0, 1, {0.5f, 0, 0}));
        desc.order.Add(0u);
        CPhSkeleton* s = MakeSkeleton(desc);
        CPhJoint& j = s->joints[0];
        EXPECT_EQ(j.HasFlag(CPhJoint::kPartialWeights), c.partial) << c.first << " " << c.secondWeight;
        // One partially weighted joint switches the whole skeleton to Jacobi passes, so the flag
        // has to agree with the joint's kPartialWeights in each case.
        EXPECT_EQ((s->skeletonFlags & CPhSkeleton::kFlagJacobi) != 0, c.partial);
        j.ComputeCentroid(false);
        EXPECT_NEAR(j.com.x, c.centroidX, 1e-6f);
        s->Release();
    }
}

TEST_F(CJointSetupTest, ASubsetOutsideTheBodysTablesSelectsNothing)
{
    AddBox({0, 0, 0});
    CPhBody* b = Body(handles[0]);
    const u16 indices[2] = {0, 40};
    const CVector3 refs[2] = {};
    b->jointSubsets = {2, indices, nullptr, refs};
    // Three ways for a range of two entries to be unusable in tables of two: from 0 it lies within
    // the tables but entry 1 names particle 40, which the box lacks; from 1 it runs one entry past
    // the end; from 5 it begins past the end. Such an attachment is dropped whole, which leaves
    // the joint without anything to simulate.
    for (u32 first : {0u, 1u, 5u})
    {
        SPhSkeletonDesc desc;
        desc.attachments.Add(MakeAttachment(0, {0.5f, 0, 0}, first, 2));
        desc.joints.Add(MakeJointDesc(SPhJointDesc::kJointParentFrame, 0, 1, {0.5f, 0, 0}));
        desc.order.Add(0u);
        CPhSkeleton* s = MakeSkeleton(desc);
        EXPECT_FALSE(s->joints[0].HasFlag(CPhJoint::kSimulated)) << first;
        // The fit and the write-back skip it without touching any particle.
        s->joints[0].FitPose(false);
        // Writing back at the joint's own pose would still add weights to the records if the
        // subset selected any particle, so counts that stay at 0 prove that nothing was touched.
        s->joints[0].Apply(s->joints[0].pose);
        for (const SPhContactRecord& r : b->contactRecords)
            EXPECT_EQ(r.count, 0.0f);
        s->Release();
    }
}

TEST_F(CJointSetupTest, AJointWithoutBodyOrParentIsMeasuredAgainstThePlacement)
{
    SPhSkeletonDesc desc;
    desc.joints.Add(MakeJointDesc(kPhDescNone, 0, 0, {1, 2, 3}));
    desc.order.Add(0u);
    CTransform placement;
    placement.translation = {5, 0, 0};
    // The joint names no parent and holds no body, so the placement itself becomes its parent
    // frame, at x = 5. Its pose is the bind origin carried by that placement, 5 + 1 = 6, and with
    // nothing to move it is not solvable.
    CPhSkeleton* s = MakeSkeleton(desc, placement);
    CTransform frame;
    s->joints[0].GetParentFrame(&frame);
    EXPECT_EQ(frame.translation.x, 5.0f);
    EXPECT_FALSE(s->joints[0].IsSolvable());
    EXPECT_EQ(s->joints[0].pose.translation.x, 6.0f);
}

// --- Pose fit and write-back ---

TEST_F(CJointSetupTest, FitPoseFollowsARigidMotionAndApplyWritesTheTargets)
{
    SPhSkeletonDesc desc;
    BuildChain(1, &desc);
    CPhSkeleton* s = MakeSkeleton(desc);
    CPhJoint& j = s->joints[0];
    j.FitPose(false);
    EXPECT_NEAR(j.pose.translation.x, 0.5f, 1e-5f);
    EXPECT_NEAR(j.pose.translation.y, 0.0f, 1e-5f);
    // Turn the box by 90 degrees about z around its top centre and move it.
    CPhBody* b = Body(handles[0]);
    const CVector4 q = AxisAngle(kUnitZ, 1.5707964f);
    // The pivot is the joint's own origin, at the top centre of the box. The turn therefore leaves
    // the origin where it is and only the shift of 2 along z moves it: the fit has to find (0.5,
    // 0, 2.5), and q as the rotation.
    const CVector3 pivot = {0.5f, 0.0f, 0.5f};
    for (u32 k = 0; k < b->GetParticleCount(); ++k)
    {
        CVector3 r;
        QuatRotateVector(&r, b->positions[k] - pivot, q);
        b->positions[k] = pivot + r + CVector3{0, 0, 2};
    }
    j.FitPose(false);
    EXPECT_NEAR(j.pose.translation.x, 0.5f, 1e-4f);
    EXPECT_NEAR(j.pose.translation.z, 2.5f, 1e-4f);
    // The absolute value is needed because the fit may return either q or its negative, which are
    // the same rotation; a dot product of 1 or -1 both mean agreement.
    EXPECT_NEAR(std::fabs(Dot4(j.pose.rotation, q)), 1.0f, 1e-5f);
    // Apply at the fitted pose: zero displacements, full weights.
    j.Apply(j.pose);
    for (const SPhContactRecord& r : b->contactRecords)
    {
        EXPECT_EQ(r.count, 1.0f);
        EXPECT_NEAR(r.sum[0], 0.0f, 1e-4f);
        EXPECT_NEAR(r.sum[1], 0.0f, 1e-4f);
    }
    // Apply at the rest pose: every particle is pulled back to its rest place.
    for (SPhContactRecord& r : b->contactRecords)
        r = {};
    // Here the records were cleared and the write-back runs at the bind pose while the particles
    // are still turned. A record holds a summed displacement and its weight; with a single joint
    // of weight 1 the sum is the displacement itself, so position plus sum must land on the rest
    // layout.
    CTransform rest = desc.joints[0].bindTransform;
    j.Apply(rest);
    const SPhVec3Span layout = b->ActiveRestLayout();
    for (u32 k = 0; k < b->GetParticleCount(); ++k)
    {
        const SPhContactRecord& r = b->contactRecords[k];
        EXPECT_NEAR(b->positions[k].x + r.sum[0], layout.At(k).x, 1e-4f);
        EXPECT_NEAR(b->positions[k].y + r.sum[1], layout.At(k).y, 1e-4f);
        EXPECT_NEAR(b->positions[k].z + r.sum[2], layout.At(k).z, 1e-4f);
    }
}

TEST_F(CJointSetupTest, BatchedPoseFitsGiveEachJointTheBitsOfItsOwnFit)
{
    // Chains of one to eleven boxes, each box turned about its own axis and its particles pushed off the rigid shape
    // so that its eigen solve sweeps; every other joint first fitted once so that its basis starts warm. Fitting
    // the joints in one batch leaves every pose, centre, tensor and basis as fitting them one by one does.
    for (const u32 n : {1u, 2u, 3u, 8u, 9u, 11u})
    {
        SCOPED_TRACE(n);
        handles.Clear();
        SPhSkeletonDesc desc;
        BuildChain(n, &desc);
        CPhSkeleton* s = MakeSkeleton(desc);
        for (u32 i = 0; i < n; ++i)
        {
            // Odd joints are fitted before their particles move, so their basis is already close
            // to a solution of an earlier shape, while even joints start from what set-up left.
            // The batch thus mixes warm and cold starts.
            if (i % 2 == 1)
                s->joints[i].FitPose(false);
            CPhBody* b = Body(handles[i]);
            const CVector3 axis = {1.0f, 0.3f * static_cast<f32>(i), -0.5f};
            const CVector4 q = AxisAngle(axis * (1.0f / Length(axis)), 0.2f + 0.25f * static_cast<f32>(i));
            const CVector3 pivot = {0.5f, -static_cast<f32>(i) - 0.5f, 0.5f};
            for (u32 k = 0; k < b->GetParticleCount(); ++k)
            {
                CVector3 r;
                QuatRotateVector(&r, b->positions[k] - pivot, q);
                // The push depends on the particle, from 0 to 0.04 in steps of 0.01: for joint 0,
                // particle 1 gets 7 % 5 = 2, so 0.02. Uneven pushes bend the box out of its rigid
                // shape, so no rotation fits it exactly and the eigen solve has real work.
                const f32 push = 0.01f * static_cast<f32>((k * 7 + i) % 5);
                b->positions[k] = pivot + r + CVector3{push, -push, 0.5f * push};
            }
        }
        // A fit reads fitBasis as its starting point and writes it back. The bases are saved
        // before the single fits so that the batched fits can begin from the same ones; otherwise
        // they would start from the finished result and take other steps, with other rounding.
        std::vector<CMatrix44d> bases;
        for (u32 i = 0; i < n; ++i)
            bases.push_back(s->joints[i].fitBasis);
        struct SFit
        {
            CTransform pose;
            CVector3 com;
            CMatrix33d inertia, inverseInertia;
            CMatrix44d basis;
        };
        auto fitOf = [](const CPhJoint& j) { return SFit{j.pose, j.com, j.inertia, j.inverseInertia, j.fitBasis}; };
        std::vector<SFit> alone;
        for (u32 i = 0; i < n; ++i)
        {
            s->joints[i].FitPose(false);
            alone.push_back(fitOf(s->joints[i]));
        }
        std::vector<CPhJoint*> joints;
        for (u32 i = 0; i < n; ++i)
        {
            s->joints[i].fitBasis = bases[i];
            // The pose left by the single fit is wiped, so a joint that the batch passed over
            // shows up as a mismatch instead of agreeing with its old value.
            s->joints[i].pose = CTransform();
            joints.push_back(&s->joints[i]);
        }
        CPhJoint::FitPoses(joints.data(), n, false);
        for (u32 i = 0; i < n; ++i)
        {
            const SFit batched = fitOf(s->joints[i]);
            EXPECT_EQ(std::memcmp(&batched.pose.translation, &alone[i].pose.translation, sizeof(CVector3)), 0) << i;
            EXPECT_EQ(std::memcmp(&batched.pose.rotation, &alone[i].pose.rotation, sizeof(CVector4)), 0) << i;
            EXPECT_EQ(std::memcmp(&batched.com, &alone[i].com, sizeof(CVector3)), 0) << i;
            EXPECT_EQ(std::memcmp(&batched.inertia, &alone[i].inertia, sizeof(CMatrix33d)), 0) << i;
            EXPECT_EQ(std::memcmp(&batched.inverseInertia, &alone[i].inverseInertia, sizeof(CMatrix33d)), 0) << i;
            EXPECT_EQ(std::memcmp(&batched.basis, &alone[i].basis, sizeof(CMatrix44d)), 0) << i;
        }
        s->Release();
    }
}

// --- Solver ---

TEST(CJointSolverTest, AxisLimitsClampEachAxisAngle)
{
    CVector4 q = AxisAngle(kUnitX, 30.0f * kPi / 180.0f);
    const f32 ten = 10.0f * kPi / 180.0f;
    // A turn of 30 degrees about x tilts both y and z by 30 degrees, and a limit of 10 has to
    // bring it back to 10 about the same axis. The in-limit case below is compared exactly, as the
    // clamp must leave such a quaternion alone and not rebuild it with fresh rounding.
    PhClampAxisAngles(&q, ten, ten, ten);
    const CVector4 expected = AxisAngle(kUnitX, ten);
    EXPECT_NEAR(std::fabs(Dot4(q, expected)), 1.0f, 1e-6f);
    // Inside the limits nothing changes.
    CVector4 inside = AxisAngle(kUnitY, 0.1f);
    const CVector4 before = inside;
    PhClampAxisAngles(&inside, ten, ten, ten);
    EXPECT_EQ(inside.x, before.x);
    EXPECT_EQ(inside.w, before.w);
}

// The clamp with every axis angle taken by its arc cosine, as the solver did before it learnt to pass over axes
// surely inside their limits: the reference the clamp must equal bit for bit.
void ClampTakingEveryArcCosine(CVector4* q, f32 a, f32 b, f32 c)
{
    // Each round measures how far x, y and z are tilted from where they were, averages the turns
    // that would bring the offenders to their limits, and applies that mean. For 30 degrees about
    // x with limits of 10, y and z each ask for -20 about x, the mean is -20, and 10 remain. Turns
    // about mixed axes disturb one another, hence further rounds, at most eight.
    for (int round = 0; round < 8; ++round)
    {
        CMatrix33 m;
        QuatToMatrix33(&m, *q);
        auto at = [&](int r, int col) { return m.m[r * 3 + col]; };
        const f32 limits[3] = {a, b, c};
        f32 sum[3] = {0, 0, 0};
        int n = 0;
        for (int i = 0; i < 3; ++i)
        {
            const f32 v = at(i, i);
            // Rounding can leave a diagonal entry slightly outside -1 to 1, where the arc cosine
            // is NaN, so it is clamped first. A NaN entry fails both comparisons and goes through
            // as NaN.
            const f32 angle = std::acos(v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v));
            // Written as a negated "greater than" so that a NaN angle or a NaN limit also skips
            // the axis. With "angle <= limit" a NaN would fall through and spread into the
            // correction.
            if (!(angle > limits[i]))
                continue;
            const int j = (i + 1) % 3;
            const int k = (i + 2) % 3;
            // This is the sine of the tilt, the length of the off-axis part of the row. Dividing
            // the excess by it makes the added vector exactly as long as the excess. When it is
            // close to zero the axis is unmoved or fully reversed and gives no direction to turn
            // in, so the axis is passed over.
            const f32 s = std::sqrt(at(i, k) * at(i, k) + at(i, j) * at(i, j));
            if (s > kEps23)
            {
                const f32 f = (angle - limits[i]) / s;
                sum[j] += f * at(i, k);
                sum[k] -= f * at(i, j);
                ++n;
            }
        }
        if (n == 0)
            return;
        // The mean, not the sum: in the 30 degree example the two requests of -20 would otherwise
        // add up to -40 and overshoot to -10.
        const f32 mean = 1.0f / static_cast<f32>(n);
        CVector4 turn;
        QuatFromRotationVector(&turn, CVector3{sum[0] * mean, sum[1] * mean, sum[2] * mean});
        CVector4 out;
        QuatMultiply(&out, turn, *q);
        *q = out;
    }
}

// Rotations about assorted axes at angles just inside, on and just past each limit (and far from them), against
// limits that are tight, wide, zero, negative, infinite and NaN: the clamp equals the reference to the last bit.
TEST(CJointSolverTest, AxisClampPassingOverAxesInsideTheirLimitsKeepsEveryBit)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 limits[][3] = {{0.3f, 0.3f, 0.3f},   {0.05f, 1.2f, 0.7f}, {0.0f, 0.5f, 3.2f},  {-0.1f, 0.2f, 0.4f},
                             {inf, 0.25f, 1e-30f}, {nan, 0.6f, 0.6f},   {3.14159f, 2.0f, 1.0f}};
    const CVector3 axes[] = {{1, 0, 0}, {0, 1, 0}, {0.6f, 0.8f, 0.0f}, {0.267f, -0.535f, 0.802f}, {-0.1f, 0.2f, 0.97f}};
    u32 clamped = 0;
    for (const auto& l : limits)
        for (const CVector3& axis : axes)
            for (f32 angle = -3.1f; angle <= 3.1f; angle += 0.0137f)
                for (const f32 near : {0.0f, 1e-6f, -1e-6f, 3e-4f, -3e-4f})
                {
                    const f32 a = angle + near;
                    CVector4 q = {axis.x * std::sin(0.5f * a), axis.y * std::sin(0.5f * a), axis.z * std::sin(0.5f * a),
                                  std::cos(0.5f * a)};
                    // Some of the listed axes are only roughly of unit length, such as (-0.1, 0.2,
                    // 0.97), so the quaternion is normalised before use. Both clamps then start
                    // from the same bits.
                    QuatNormalize(&q);
                    CVector4 fast = q, reference = q;
                    PhClampAxisAngles(&fast, l[0], l[1], l[2]);
                    ClampTakingEveryArcCosine(&reference, l[0], l[1], l[2]);
                    ASSERT_EQ(std::memcmp(&fast, &reference, sizeof(fast)), 0) << "angle " << a << " limits " << l[0]
                                                                                << " " << l[1] << " " << l[2];
                    // Counts the inputs the clamp changed. Out of roughly 79,000 combinations more
                    // than 1000 must be changed, or the bitwise match could come from a clamp that
                    // does nothing.
                    clamped += std::memcmp(&fast, &q, sizeof(q)) != 0 ? 1 : 0;
                }
    // Both sides of the limits were seen.
    EXPECT_GT(clamped, 1000u);
}

// Quaternions no rotation comes out as (not of unit length, zero, huge, tiny, with a NaN or an infinity) against the
// same limits: the clamp still equals the reference to the bit, NaN for NaN.
TEST(CJointSolverTest, AxisClampOfOddQuaternionsKeepsEveryBit)
{
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 limits[][3] = {{0.3f, 0.3f, 0.3f}, {0.05f, 1.2f, 0.7f}, {inf, 0.25f, 1e-30f}, {nan, 0.6f, 0.6f}};
    const CVector4 quats[] = {{0.1f, 0.2f, 0.3f, 1.5f},  {0.5f, -0.4f, 0.3f, 0.2f}, {0, 0, 0, 0},
                              {0, 0, 0, -1},             {1e20f, 0, 0, 1},          {1e-20f, 2e-20f, 0, 1},
                              {nan, 0.1f, 0.1f, 0.9f},   {0.1f, 0.1f, 0.1f, nan},   {0.2f, inf, 0.0f, 0.5f},
                              {0.02f, 0.9f, -0.3f, 0.3f}, {-0.7f, 0.1f, 0.7f, -0.1f}};
    u32 clamped = 0;
    for (const auto& l : limits)
        for (const CVector4& q : quats)
        {
            CVector4 fast = q, reference = q;
            PhClampAxisAngles(&fast, l[0], l[1], l[2]);
            ClampTakingEveryArcCosine(&reference, l[0], l[1], l[2]);
            // NaN results may differ in sign or payload between two ways of computing them, so a
            // NaN is allowed to match any NaN here; other values must still agree to the bit.
            EXPECT_TRUE(SameBitsOrBothNaN<f32>(fast, reference))
                << q.x << " " << q.y << " " << q.z << " " << q.w << " limits " << l[0] << " " << l[1] << " " << l[2];
            clamped += std::memcmp(&fast, &q, sizeof(q)) != 0 ? 1 : 0;
        }
    // Some of them were clamped, some not.
    EXPECT_GT(clamped, 5u);
    // There are 4 limit sets and 11 quaternions, 44 pairs in all. The two bounds make sure that
    // both outcomes occur: more than 5 pairs changed and at least 5 left alone.
    EXPECT_LT(clamped, 40u);
}

TEST(CJointSolverTest, ACorrectionTurnIsBoundedByArcTangent)
{
    SPhJointBodyState side;
    side.Reset();
    side.inverseMass = 0.0f;
    // theta = (p - centre) x lambda = (1, 0, 0) x (0, 10, 0) = (0, 0, 10).
    side.ApplyCorrectionAtPoint({1, 0, 0}, {0, 10, 0});
    EXPECT_NEAR(AngleOf(side.pose.rotation), std::atan(10.0f), 1e-5f);
}

TEST(CJointSolverTest, EqualSidesShareThePositionErrorAndCloseIt)
{
    SPhJointPair pair;
    pair.sideA.Reset();
    pair.sideB.Reset();
    for (SPhJointBodyState* s : {&pair.sideA, &pair.sideB})
    {
        s->active = 1;
        s->mass = s->inverseMass = 1.0f;
        // Points on the centres: no turn, pure translation.
    }
    pair.sideB.pose.translation = {2, 0, 0};
    pair.sideB.centre = {2, 0, 0};
    pair.anchor = {0, 0, 0};
    // The points coincide with the centres, so there is no lever arm and the correction is a pure
    // shift. Equal masses split the gap of 2 evenly, and both sides meet at x = 1.
    pair.SolvePosition();
    EXPECT_NEAR(pair.sideA.pose.translation.x, 1.0f, 1e-6f);
    EXPECT_EQ(pair.sideB.pose.translation.x, pair.sideA.pose.translation.x);
    // Only one side movable: it takes the whole gap.
    pair.sideA.active = 0;
    pair.sideB.pose.translation = {0, 3, 0};
    pair.sideB.centre = {0, 3, 0};
    pair.SolvePosition();
    EXPECT_EQ(pair.sideB.pose.translation.y, pair.sideA.pose.translation.y);
    EXPECT_NEAR(pair.sideA.pose.translation.x, 1.0f, 1e-6f);
}

// A side with a turned, non-diagonal inertia (and its inverse), away from its pivot.
SPhJointBodyState SkewedSide(const CVector3& at, const CVector3& centre, f32 mass, const CVector4& rotation)
{
    SPhJointBodyState side;
    side.Reset();
    side.active = 1;
    side.mass = mass;
    side.inverseMass = 1.0f / mass;
    side.pose.translation = at;
    side.pose.rotation = rotation;
    side.centre = centre;
    side.inertia = {{2.0, 0.3, -0.1, 0.3, 1.5, 0.2, -0.1, 0.2, 1.0}};
    // The tensor is turned into place before it is inverted, so the inverse belongs to the turned
    // inertia. Tests that change a mass or tensor afterwards leave the matching inverse as it was
    // built here.
    PhRotateTensor(&side.inertia, rotation);
    PhInvertTensor(side.inertia, &side.inverseInertia, true);
    return side;
}

// The tensor turn's vector paths (SSE2 and, on a CPU with it, AVX) against its portable one: the same bits for tensors of mixed magnitudes and
// signs turned by rotations of assorted angles (and by a matrix that is no rotation), and the turn is M^T·I·M.
TEST(CJointSolverTest, TheVectorTensorTurnMatchesThePortableOneBitForBit)
{
    const CMatrix33d tensors[] = {
        {{2.0, 0.3, -0.1, 0.3, 1.5, 0.2, -0.1, 0.2, 1.0}},
        {{1e-9, 3e-12, -7e-11, 3e-12, 4e-9, 1e-13, -7e-11, 1e-13, 2e-9}},
        {{1e6, -2.5e5, 3.1e4, -2.5e5, 7e5, -1.2e3, 3.1e4, -1.2e3, 9e5}},
        {{0.1, 0.7, -0.3, -0.2, 0.5, 0.9, 0.4, -0.6, 0.8}},
    };
    // The second and third matrices are a rotation and a general one, and the last is far from any
    // rotation. Together with the unsymmetric fourth tensor they give every entry its own value,
    // so a path that assumed symmetry or swapped rows and columns would show.
    const f64 matrices[][9] = {
        {1, 0, 0, 0, 1, 0, 0, 0, 1},
        {0.36, 0.48, -0.8, -0.8, 0.6, 0.0, 0.48, 0.64, 0.6},
        {0.1234567, -0.9876543, 0.0999, 0.555, 0.0777, -0.828, 0.8222, 0.1357, 0.5531},
        {2.0, -1.0, 0.5, 0.25, 3.0, -0.75, -1.5, 0.125, 1.0},
    };
    for (const CMatrix33d& tensor : tensors)
    {
        for (const auto& m : matrices)
        {
            CMatrix33d vector = tensor;
            CMatrix33d portable = tensor;
            PhTurnTensor(&vector, m);
            PhTurnTensorPortable(&portable, m);
            EXPECT_EQ(std::memcmp(vector.m, portable.m, sizeof(vector.m)), 0);
            // Each vector path the build and CPU have, on its own.
            CMatrix33d sse2 = tensor;
            // Returns false where the build or processor lacks this path, and the copy is then not
            // compared. The same holds for the AVX calls below, so what is covered depends on the
            // machine the test runs on.
            if (PhTurnTensorSse2(&sse2, m))
            {
                EXPECT_EQ(std::memcmp(sse2.m, portable.m, sizeof(sse2.m)), 0);
            }
            CMatrix33d avx = tensor;
            if (PhTurnTensorAvx(&avx, m))
            {
                EXPECT_EQ(std::memcmp(avx.m, portable.m, sizeof(avx.m)), 0);
            }
            // Two tensors by one rotation: each as the single turn gives it, the second a different tensor.
            CMatrix33d pair[2] = {tensor, tensors[0]};
            CMatrix33d secondPortable = tensors[0];
            PhTurnTensorPortable(&secondPortable, m);
            PhTurnTensors(&pair[0], &pair[1], m);
            EXPECT_EQ(std::memcmp(pair[0].m, portable.m, sizeof(portable.m)), 0);
            EXPECT_EQ(std::memcmp(pair[1].m, secondPortable.m, sizeof(secondPortable.m)), 0);
            CMatrix33d avxPair[2] = {tensor, tensors[0]};
            if (PhTurnTensorsAvx(&avxPair[0], &avxPair[1], m))
            {
                EXPECT_EQ(std::memcmp(avxPair[0].m, portable.m, sizeof(portable.m)), 0);
                EXPECT_EQ(std::memcmp(avxPair[1].m, secondPortable.m, sizeof(secondPortable.m)), 0);
            }
            // The first entry worked by hand: sum over k, l of m[k*3] * I[k*3+l] * m[l*3].
            f64 expected = 0.0;
            for (int k = 0; k < 3; ++k)
                for (int l = 0; l < 3; ++l)
                    expected += m[k * 3] * tensor.m[k * 3 + l] * m[l * 3];
            // The tolerance grows with the magnitudes involved: for the tensor of 1e6 and the
            // identity it is about 2e-6, while for the tiny tensor it stays near 1e-12. A fixed
            // bound would be too tight for one or meaningless for the other.
            EXPECT_NEAR(vector.m[0], expected, 1e-12 * (std::fabs(expected) + tensor.m[0] + 1.0));
        }
    }
}

// The turn by a quaternion (on a CPU with AVX, built and turned in one AVX function) against its plain steps: the
// float rotation matrix of q widened to double and turned by the matrix turn, to the bit, for one tensor and for two, on
// tensors of mixed magnitudes and quaternions of assorted angles, one not of unit length and one with a NaN.
TEST(CJointSolverTest, TheQuaternionTensorTurnMatchesItsPlainStepsBitForBit)
{
    const CMatrix33d tensors[] = {
        {{2.0, 0.3, -0.1, 0.3, 1.5, 0.2, -0.1, 0.2, 1.0}},
        {{1e-9, 3e-12, -7e-11, 3e-12, 4e-9, 1e-13, -7e-11, 1e-13, 2e-9}},
        {{1e6, -2.5e5, 3.1e4, -2.5e5, 7e5, -1.2e3, 3.1e4, -1.2e3, 9e5}},
    };
    const CVector4 rotations[] = {
        kQuatIdentity,
        AxisAngle(kUnitZ, 0.3f),
        AxisAngle({0.6f, 0.0f, 0.8f}, -2.7f),
        AxisAngle({0.48f, 0.6f, 0.64f}, 1e-6f),
        {0.3f, -0.4f, 0.5f, 0.9f},
        {0.1f, std::numeric_limits<f32>::quiet_NaN(), 0.0f, 1.0f},
    };
    for (const CVector4& q : rotations)
    {
        CMatrix33 r;
        QuatToMatrix33(&r, q);
        f64 m[9];
        // The matrix is formed in float and then widened, not computed in double. A path that
        // built it in double would be more exact but would differ in the low bits, which this
        // comparison would report.
        for (int e = 0; e < 9; ++e)
            m[e] = r.m[e];
        for (const CMatrix33d& tensor : tensors)
        {
            CMatrix33d plain = tensor;
            PhTurnTensor(&plain, m);
            CMatrix33d plainPair[2] = {tensor, tensors[0]};
            PhTurnTensors(&plainPair[0], &plainPair[1], m);
            CMatrix33d one = tensor;
            PhRotateTensor(&one, q);
            CMatrix33d two[2] = {tensor, tensors[0]};
            PhRotateTensors(&two[0], &two[1], q);
            EXPECT_EQ(std::memcmp(one.m, plain.m, sizeof(plain.m)), 0) << q.x << " " << q.y << " " << q.z;
            EXPECT_EQ(std::memcmp(two, plainPair, sizeof(two)), 0) << q.x << " " << q.y << " " << q.z;
        }
    }
}

// The solve's in-place rotation vector against QuatToRotationVector: every bit equal where w is 1, above it, just
// below it, negative, below the tiny-rotation bound, and non-finite, and on random quaternions near and far from
// the identity.
TEST(CJointSolverTest, InPlaceRotationVectorMatchesTheLibraryBitForBit)
{
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 belowOne = std::nextafter(1.0f, 0.0f);
    std::vector<CVector4> quats = {{0, 0, 0, 1},        {1e-8f, 0, 0, 1},       {0, -3e-8f, 1e-9f, 1},
                                   {1e-21f, 0, 0, 1},   {1e-8f, 0, 0, 1.0001f}, {2e-4f, 0, 0, belowOne},
                                   {-0.0f, 0.0f, -0.0f, 1}, {0.6f, 0, 0, 0.8f},  {0, 0.8f, 0, -0.6f},
                                   {0.1f, 0.2f, 0.3f, -1.5f}, {inf, 0, 0, 1},    {0, 0, nan, 1},
                                   {0.1f, 0, 0, nan},   {1e30f, 1e30f, 0, 1}};
    u32 seed = 777u;
    auto next = [&seed] {
        // A fixed seed gives the same sequence on each run. The low 8 bits are dropped and the
        // upper 24, which a float holds exactly, are mapped to the range from -1 up to but not
        // including 1.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<f32>(seed >> 8) / 16777216.0f * 2.0f - 1.0f;
    };
    for (int i = 0; i < 20000; ++i)
    {
        // The vector part shrinks by powers of two, from scale 1 at i = 0 to 2^-31 at i = 31, and
        // then starts over, which walks the inputs from large turns down to tiny ones. One in
        // three is normalised; the others keep w at exactly 1, with a length of 1 or slightly
        // more.
        const f32 scale = std::ldexp(1.0f, -(i % 32));
        CVector4 q = {next() * scale, next() * scale, next() * scale, 1.0f};
        if (i % 3 == 0)
            QuatNormalize(&q);
        quats.push_back(q);
    }
    for (const CVector4& q : quats)
    {
        const CVector3 library = QuatToRotationVector(q);
        const CVector3 inPlace = PhJointRotationVector(q);
        EXPECT_EQ(std::memcmp(&library, &inPlace, sizeof(library)), 0) << q.x << " " << q.y << " " << q.z << " " << q.w;
    }
}

// The pivot rotation's pass-over of a zero error against the plain turn that forms both inverses: the same bits
// in both sides and the relative rotation, on targets with zero, one-ulp and real errors, for sides of ordinary
// and of extreme or non-finite masses, tensors and offsets (where the pass-over must leave the plain path to it).
TEST(CJointSolverTest, PivotRotationPassesOverAZeroErrorBitForBit)
{
    constexpr f32 inf = std::numeric_limits<f32>::infinity();
    constexpr f64 nan = std::numeric_limits<f64>::quiet_NaN();
    struct SCase
    {
        const char* name;
        // A plain function pointer, so the edits cannot capture. They can still use inf and nan
        // because those are constexpr; making them ordinary constants computed at run time would
        // stop this from compiling.
        void (*edit)(SPhJointPair*);
    };
    const SCase cases[] = {
        {"ordinary", [](SPhJointPair*) {}},
        {"only B moves", [](SPhJointPair* p) { p->sideA.active = 0; }},
        {"only A moves", [](SPhJointPair* p) { p->sideB.active = 0; }},
        {"tiny B mass", [](SPhJointPair* p) { p->sideB.mass = 1e-35f; }},
        {"huge A mass", [](SPhJointPair* p) { p->sideA.mass = 1e36f; }},
        {"huge tensor", [](SPhJointPair* p) { p->sideA.inertia.m[4] = 1e35; }},
        {"bound tensor", [](SPhJointPair* p) { p->sideB.inertia.m[0] = 1e30; }},
        // Its adjugate overflows: the plain turn's inverse holds NaN, and so do its turns.
        {"enormous tensor", [](SPhJointPair* p) { p->sideA.inertia.m[0] = p->sideA.inertia.m[4] = 1e300; }},
        {"NaN tensor", [](SPhJointPair* p) { p->sideB.inertia.m[1] = nan; }},
        {"zero tensor", [](SPhJointPair* p) { p->sideA.inertia = {{0, 0, 0, 0, 0, 0, 0, 0, 0}}; }},
        {"far centre", [](SPhJointPair* p) { p->sideA.centre = {3e38f, 0, 0}; }},
        {"infinite centre", [](SPhJointPair* p) { p->sideB.centre = {0, inf, 0}; }},
        {"negative mass", [](SPhJointPair* p) { p->sideB.mass = -1.0f; }},
        {"only B moves, enormous tensor",
         [](SPhJointPair* p) {
             p->sideA.active = 0;
             p->sideB.inertia.m[0] = p->sideB.inertia.m[4] = 1e300;
         }},
        {"only A moves, enormous tensor",
         [](SPhJointPair* p) {
             p->sideB.active = 0;
             p->sideA.inertia.m[4] = p->sideA.inertia.m[8] = 1e300;
         }},
        {"only A moves, infinite centre",
         [](SPhJointPair* p) {
             p->sideB.active = 0;
             p->sideA.centre = {0, 0, inf};
         }},
    };
    int passedOver = 0;
    for (const SCase& c : cases)
        for (int t = 0; t < 4; ++t)
            for (const bool direct : {false, true})
            {
                SPhJointPair pair;
                pair.sideA = SkewedSide({0, 0, 0}, {0.2f, -0.6f, 0.1f}, 2.0f, AxisAngle(kUnitZ, 0.3f));
                pair.sideB = SkewedSide({0.3f, -1.1f, 0.2f}, {0.1f, -1.7f, 0.3f}, 1.0f, AxisAngle(kUnitX, -0.5f));
                c.edit(&pair);
                CVector4 target;
                // Target 0 is the relative rotation the sides already have; target 1 moves its x
                // by one float step; target 2 turns it by 0.4; target 3 is nearly the identity and
                // so far from the present rotation. Rounding may make the error of target 0
                // nonzero, which is why it is measured below and not assumed.
                QuatMultiply(&target, QuatConjugate(pair.sideA.pose.rotation), pair.sideB.pose.rotation);
                if (t == 1)
                    target.x = std::nextafter(target.x, 1.0f);
                else if (t == 2)
                    QuatMultiply(&target, AxisAngle({0.6f, 0.8f, 0.0f}, 0.4f), target);
                else if (t == 3)
                    target = AxisAngle(kUnitY, 1e-9f);
                // Whether the error vector is zero, as the solve finds it.
                CVector4 e, at;
                QuatMultiply(&at, pair.sideA.pose.rotation, target);
                // The error is the turn that takes B from its present rotation to where A and the
                // target want it. It is negated when w is negative, to take the short way round,
                // and the pass-over applies only if all three components are exactly zero.
                QuatMultiply(&e, at, QuatConjugate(pair.sideB.pose.rotation));
                const CVector3 v = QuatToRotationVector(e.w < 0.0f ? CVector4{-e.x, -e.y, -e.z, -e.w} : e);
                passedOver += (v.x == 0.0f && v.y == 0.0f && v.z == 0.0f) ? 1 : 0;
                // Both solves start from copies of one pair, so differences can come only from the
                // path taken. Centres and tensors are compared along with the poses, since later
                // steps read them.
                SPhJointPair fast = pair, plain = pair;
                fast.SolveRotationAboutPivot(target, direct);
                plain.SolveRotationAboutPivotPlain(target, direct);
                for (int k = 0; k < 2; ++k)
                {
                    const SPhJointBodyState& f = k == 0 ? fast.sideA : fast.sideB;
                    const SPhJointBodyState& p = k == 0 ? plain.sideA : plain.sideB;
                    EXPECT_EQ(std::memcmp(&f.pose.translation, &p.pose.translation, sizeof(CVector3)), 0)
                        << c.name << " target " << t << " side " << k;
                    EXPECT_EQ(std::memcmp(&f.pose.rotation, &p.pose.rotation, sizeof(CVector4)), 0)
                        << c.name << " target " << t << " side " << k;
                    EXPECT_EQ(std::memcmp(&f.centre, &p.centre, sizeof(CVector3)), 0) << c.name << " " << t;
                    EXPECT_EQ(std::memcmp(f.inertia.m, p.inertia.m, sizeof(f.inertia.m)), 0) << c.name << " " << t;
                    EXPECT_EQ(std::memcmp(f.inverseInertia.m, p.inverseInertia.m, sizeof(f.inertia.m)), 0)
                        << c.name << " " << t;
                }
                EXPECT_EQ(std::memcmp(&fast.relativeRotation, &plain.relativeRotation, sizeof(CVector4)), 0)
                    << c.name << " target " << t;
            }
    // The zero-error targets did reach the pass-over.
    EXPECT_GT(passedOver, 0);
}

// The two orders of a joint correction, once with every tensor carried along and once carrying only the tensors
// a later step reads: the poses must not differ in a single bit, whichever sides move.
// Sides of unequal mass, centre, turn and live tensors: both moving, a two-sided position solve leaves each side as
// correcting it alone (B first, then A, by the opposite impulse) and then closing the gap does, to the bit.
TEST(CJointSolverTest, TwoSidedPositionSolveCorrectsEachSideAsAlone)
{
    struct SCase
    {
        f32 massA;
        f32 massB;
        f32 turnA;
        f32 turnB;
        u32 live;
    };
    const SCase cases[] = {{2.0f, 1.0f, 0.3f, -0.5f, SPhJointBodyState::kLiveBoth},
                           {1.0f, 2.0f, 0.3f, -0.5f, SPhJointBodyState::kLiveBoth},
                           {0.25f, 7.0f, -1.2f, 0.9f, SPhJointBodyState::kLiveInertia},
                           {3.0f, 0.5f, 2.5f, 0.1f, SPhJointBodyState::kLiveInverse},
                           {1.0f, 1.0f, 0.0f, 0.7f, 0}};
    for (const SCase& c : cases)
    {
        SPhJointPair pair;
        pair.sideA = SkewedSide({0, 0, 0}, {0.2f, -0.6f, 0.1f}, c.massA, AxisAngle(kUnitZ, c.turnA));
        pair.sideB = SkewedSide({0.3f, -1.1f, 0.2f}, {0.1f, -1.7f, 0.3f}, c.massB, AxisAngle(kUnitX, c.turnB));
        // The mask says which tensors a side keeps up to date while it turns. It is set before the
        // copies are taken, so the hand-worked steps carry or leave the same tensors as the pair
        // solve does.
        pair.sideA.liveTensors = pair.sideB.liveTensors = c.live;
        pair.anchor = {0.1f, -1.0f, 0.05f};
        SPhJointBodyState a = pair.sideA;
        SPhJointBodyState b = pair.sideB;
        pair.SolvePosition();

        CVector3 pA;
        QuatRotateVector(&pA, pair.anchor, a.pose.rotation);
        pA.Add(a.pose.translation);
        CVector3 lambda;
        // The impulse is computed once, from the state of both sides before either moves. Applying
        // it to B first and then working out a new one for A would give another result.
        PhJointPointCorrection(&lambda, b.pose.translation, pA, b.centre, a.centre, b.inverseMass, a.inverseMass,
                               b.inverseInertia, a.inverseInertia);
        b.ApplyCorrectionAtPoint(b.pose.translation, lambda);
        a.ApplyCorrectionAtPoint(pA, -lambda);
        // The anchor is worked out again because correcting A has moved and turned it. What gap
        // remains, since the turns are bounded and not linear, is closed by plain shifts.
        QuatRotateVector(&pA, pair.anchor, a.pose.rotation);
        pA.Add(a.pose.translation);
        const CVector3 g = pA - b.pose.translation;
        const f32 sum = a.inverseMass + b.inverseMass;
        // The rest of the gap is shared by inverse mass: with masses 2 and 1 the inverses are 0.5
        // and 1, so B moves two thirds of it and A one third the other way.
        b.Translate(g * (b.inverseMass / sum));
        a.Translate(g * (-a.inverseMass / sum));

        for (int k = 0; k < 2; ++k)
        {
            SCOPED_TRACE(testing::Message() << "side " << k << " masses " << c.massA << " " << c.massB);
            const SPhJointBodyState& solved = k == 0 ? pair.sideA : pair.sideB;
            const SPhJointBodyState& alone = k == 0 ? a : b;
            EXPECT_EQ(std::memcmp(&solved.pose.translation, &alone.pose.translation, sizeof(CVector3)), 0);
            EXPECT_EQ(std::memcmp(&solved.pose.rotation, &alone.pose.rotation, sizeof(CVector4)), 0);
            EXPECT_EQ(std::memcmp(&solved.centre, &alone.centre, sizeof(CVector3)), 0);
            EXPECT_EQ(std::memcmp(&solved.inertia, &alone.inertia, sizeof(CMatrix33d)), 0);
            EXPECT_EQ(std::memcmp(&solved.inverseInertia, &alone.inverseInertia, sizeof(CMatrix33d)), 0);
        }
        // Both sides turned: the case is not a pure translation.
        EXPECT_LT(std::fabs(Dot4(pair.sideA.pose.rotation, AxisAngle(kUnitZ, c.turnA))), 1.0f - 1e-7f);
        EXPECT_LT(std::fabs(Dot4(pair.sideB.pose.rotation, AxisAngle(kUnitX, c.turnB))), 1.0f - 1e-7f);
    }
}

TEST(CJointSolverTest, TensorsNoLaterStepReadsCanBeLeftBehind)
{
    struct SCase
    {
        i32 activeA;
        i32 activeB;
        bool rotationFirst;
    };
    const SCase cases[] = {{1, 1, false}, {1, 1, true}, {0, 1, false}, {1, 0, false}, {0, 1, true}, {1, 0, true}};
    const CVector4 target = AxisAngle({0.6f, 0.8f, 0.0f}, 0.4f);
    for (const SCase& c : cases)
    {
        SPhJointPair pairs[2];
        for (SPhJointPair& pair : pairs)
        {
            pair.sideA = SkewedSide({0, 0, 0}, {0.2f, -0.6f, 0.1f}, 2.0f, AxisAngle(kUnitZ, 0.3f));
            pair.sideB = SkewedSide({0.3f, -1.1f, 0.2f}, {0.1f, -1.7f, 0.3f}, 1.0f, AxisAngle(kUnitX, -0.5f));
            pair.sideA.active = c.activeA;
            pair.sideB.active = c.activeB;
            pair.anchor = {0, -1, 0};
        }
        auto live = [](SPhJointPair* pair, u32 mask) { pair->sideA.liveTensors = pair->sideB.liveTensors = mask; };
        if (c.rotationFirst)
        {
            pairs[0].SolveRotation(target);
            pairs[0].SolvePosition();
            // The position solve that follows divides by the inverse tensors, so the rotation step
            // must carry those along, but nothing reads the plain inertia any more. Before the
            // last step the mask drops to 0, as no step comes after it.
            live(&pairs[1], SPhJointBodyState::kLiveInverse);
            pairs[1].SolveRotation(target);
            live(&pairs[1], 0);
            pairs[1].SolvePosition();
        }
        else
        {
            pairs[0].SolvePosition();
            pairs[0].SolveRotationAboutPivot(target, false);
            // In this order the second step turns about the pivot and starts from the plain
            // inertia, so that is the tensor the position step has to carry. Swapping this mask
            // with the one in the other branch would leave the second step with a tensor of the
            // old orientation.
            live(&pairs[1], SPhJointBodyState::kLiveInertia);
            pairs[1].SolvePosition();
            live(&pairs[1], 0);
            pairs[1].SolveRotationAboutPivot(target, false);
        }
        for (int k = 0; k < 2; ++k)
        {
            const SPhJointBodyState& full = k == 0 ? pairs[0].sideA : pairs[0].sideB;
            const SPhJointBodyState& lean = k == 0 ? pairs[1].sideA : pairs[1].sideB;
            const f32 a[7] = {full.pose.translation.x, full.pose.translation.y, full.pose.translation.z,
                              full.pose.rotation.x,    full.pose.rotation.y,    full.pose.rotation.z,
                              full.pose.rotation.w};
            const f32 b[7] = {lean.pose.translation.x, lean.pose.translation.y, lean.pose.translation.z,
                              lean.pose.rotation.x,    lean.pose.rotation.y,    lean.pose.rotation.z,
                              lean.pose.rotation.w};
            for (int e = 0; e < 7; ++e)
                EXPECT_EQ(a[e], b[e]) << "side " << k << " element " << e << " case " << c.activeA << c.activeB
                                      << c.rotationFirst;
        }
        // The case turned its moving side: the solve is not a no-op.
        const bool b = c.activeB != 0;
        // Picks a side that is allowed to move: B if it is active, otherwise A. The other one may
        // rightly still have its starting rotation.
        const CVector4 before = b ? AxisAngle(kUnitX, -0.5f) : AxisAngle(kUnitZ, 0.3f);
        EXPECT_LT(std::fabs(Dot4((b ? pairs[0].sideB : pairs[0].sideA).pose.rotation, before)), 1.0f - 1e-4f);
    }
}

// Each pair step leaving the relative rotation as it was (for a caller that reads it no more) against the same step
// updating it: both sides the same to the bit (NaN payloads too) and the relative rotation untouched, on sides that
// both move or one moves, of finite and non-finite tensors and centres, and targets with zero and real errors.
TEST(CJointSolverTest, LeavingTheRelativeRotationKeepsBothSidesToTheBit)
{
    constexpr f64 nan = std::numeric_limits<f64>::quiet_NaN();
    struct SCase
    {
        const char* name;
        void (*edit)(SPhJointPair*);
    };
    const SCase cases[] = {
        {"both move", [](SPhJointPair*) {}},
        {"only B moves", [](SPhJointPair* p) { p->sideA.active = 0; }},
        {"only A moves", [](SPhJointPair* p) { p->sideB.active = 0; }},
        {"NaN tensors", [](SPhJointPair* p) { p->sideB.inertia.m[1] = p->sideB.inverseInertia.m[4] = nan; }},
        {"infinite centre", [](SPhJointPair* p) { p->sideA.centre = {0, kInfinity, 0}; }},
    };
    enum class EStep
    {
        Position,
        Rotation,
        Pivot,
        DirectPivot,
    };
    const EStep steps[] = {EStep::Position, EStep::Rotation, EStep::Pivot, EStep::DirectPivot};
    // Its squared length is about 0.89, so no product of unit rotations can equal it. If it is
    // still there afterwards, the step did not write the relative rotation.
    const CVector4 marker = {0.125f, -0.25f, 0.5f, 0.75f};
    int turned = 0;
    for (const SCase& c : cases)
        for (const EStep step : steps)
            for (const bool zeroError : {true, false})
            {
                SCOPED_TRACE(testing::Message() << c.name << ", step " << static_cast<int>(step) << ", zero error "
                                                << zeroError);
                SPhJointPair pair;
                pair.sideA = SkewedSide({0, 0, 0}, {0.2f, -0.6f, 0.1f}, 2.0f, AxisAngle(kUnitZ, 0.3f));
                pair.sideB = SkewedSide({0.3f, -1.1f, 0.2f}, {0.1f, -1.7f, 0.3f}, 1.0f, AxisAngle(kUnitX, -0.5f));
                pair.anchor = {0.1f, -1.0f, 0.05f};
                c.edit(&pair);
                CVector4 target;
                QuatMultiply(&target, QuatConjugate(pair.sideA.pose.rotation), pair.sideB.pose.rotation);
                if (!zeroError)
                    QuatMultiply(&target, AxisAngle({0.6f, 0.8f, 0.0f}, 0.4f), target);
                pair.relativeRotation = marker;
                SPhJointPair updated = pair, left = pair;
                auto run = [&](SPhJointPair* p, EPhRelativeRotation relative) {
                    switch (step)
                    {
                    case EStep::Position:
                        p->SolvePosition(relative);
                        break;
                    case EStep::Rotation:
                        p->SolveRotation(target, relative);
                        break;
                    case EStep::Pivot:
                    case EStep::DirectPivot:
                        p->SolveRotationAboutPivot(target, step == EStep::DirectPivot, relative);
                        break;
                    }
                };
                run(&updated, EPhRelativeRotation::Update);
                run(&left, EPhRelativeRotation::Leave);
                for (int k = 0; k < 2; ++k)
                {
                    const SPhJointBodyState& u = k == 0 ? updated.sideA : updated.sideB;
                    const SPhJointBodyState& l = k == 0 ? left.sideA : left.sideB;
                    // The last argument demands equal NaN payloads too. That is fair here because
                    // both runs go through the same arithmetic and differ only in the final write.
                    EXPECT_TRUE(SameBitsOrBothNaN<f32>(u.pose, l.pose, false)) << "side " << k;
                    EXPECT_TRUE(SameBitsOrBothNaN<f32>(u.centre, l.centre, false)) << "side " << k;
                    EXPECT_TRUE(SameBitsOrBothNaN<f64>(u.inertia, l.inertia, false)) << "side " << k;
                    EXPECT_TRUE(SameBitsOrBothNaN<f64>(u.inverseInertia, l.inverseInertia, false)) << "side " << k;
                    const SPhJointBodyState& before = k == 0 ? pair.sideA : pair.sideB;
                    turned += std::memcmp(&u.pose, &before.pose, sizeof(CTransform)) != 0 ? 1 : 0;
                }
                EXPECT_EQ(std::memcmp(&left.relativeRotation, &marker, sizeof(CVector4)), 0);
                CVector4 relative;
                // In Update mode the stored value has to be the rotation of B seen from A, formed
                // from the poses after the step, not the value from before it or the target.
                QuatMultiply(&relative, QuatConjugate(updated.sideA.pose.rotation), updated.sideB.pose.rotation);
                EXPECT_TRUE(SameBitsOrBothNaN<f32>(updated.relativeRotation, relative));
            }
    // The steps moved sides: the comparison is not of untouched poses.
    EXPECT_GT(turned, 40);
}

TEST_F(CJointSetupTest, DriveStiffnessPullsTowardsTheReferenceRotation)
{
    SPhSkeletonDesc desc;
    BuildChain(1, &desc);
    CPhSkeleton* s = MakeSkeleton(desc);
    CPhJoint& j = s->joints[0];
    j.referenceRotation = kQuatIdentity;
    j.driveThreshold = 0.0f;
    struct SCase
    {
        f32 stiffness;
        f32 angle;
    };
    // The stiffness is the share of the way taken towards the reference: from 0.6, full stiffness
    // ends at 0, one half ends at 0.3 and zero stays at 0.6. The last case is given a small
    // threshold as well, which the 0.6 exceeds, and still nothing moves.
    for (const SCase& c : {SCase{1.0f, 0.0f}, SCase{0.5f, 0.3f}, SCase{0.0f, 0.6f}})
    {
        j.driveStiffness = c.stiffness;
        j.driveThreshold = c.stiffness == 0.0f ? 1e-3f : 0.0f;
        CVector4 r = AxisAngle(kUnitY, 0.6f);
        j.ApplyDrive(&r);
        EXPECT_NEAR(AngleOf(r), c.angle, 1e-5f) << c.stiffness;
    }
}

TEST_F(CJointSetupTest, ARootJointMovesOnlyItselfOntoItsAnchor)
{
    SPhSkeletonDesc desc;
    BuildChain(2, &desc);
    CPhSkeleton* s = MakeSkeleton(desc);
    CPhJoint& root = s->joints[0];
    root.FitPose(false);
    s->joints[1].FitPose(false);
    // The root is pulled one unit in x and half a unit in y off its anchor at (0.5, 0, 0.5). Its
    // parent is the skeleton's frame, which takes no share, so the root has to cover the whole
    // distance, and its child's pose is left for the child's own solve.
    root.pose.translation = {1.5f, -0.5f, 0.5f};
    const CTransform child = s->joints[1].pose;
    ASSERT_TRUE(root.IsSolvable());
    root.Solve(1);
    EXPECT_NEAR(root.pose.translation.x, 0.5f, 1e-5f);
    EXPECT_NEAR(root.pose.translation.y, 0.0f, 1e-5f);
    EXPECT_TRUE(root.HasFlag(CPhJoint::kCorrected));
    EXPECT_EQ(s->joints[1].pose.translation.x, child.translation.x);
}

// What a joint's solve writes into the joint and its parent.
struct SSolvedJoint
{
    CTransform pose;
    CMatrix33d inertia;
    CMatrix33d inverseInertia;
    u32 jointFlags = 0;
    CVector3 accPosition;
    CVector3 accRotation;
    f32 accWeight = 0.0f;
    CVector3 toParentPosition;
    CVector3 toParentRotation;
    f32 toParentWeight = 0.0f;

    // The values are given in the order in which the members are declared. A new field needs a
    // place here, in WriteTo and in ExpectSameBits; left out of WriteTo, the second of two solves
    // would start from the result of the first.
    static SSolvedJoint Of(const CPhJoint& j)
    {
        return {j.pose,        j.inertia,          j.inverseInertia,   j.jointFlags,       j.accPosition,
                j.accRotation, j.accWeight,        j.toParentPosition, j.toParentRotation, j.toParentWeight};
    }
    void WriteTo(CPhJoint* j) const
    {
        j->pose = pose;
        j->inertia = inertia;
        j->inverseInertia = inverseInertia;
        j->jointFlags = jointFlags;
        j->accPosition = accPosition;
        j->accRotation = accRotation;
        j->accWeight = accWeight;
        j->toParentPosition = toParentPosition;
        j->toParentRotation = toParentRotation;
        j->toParentWeight = toParentWeight;
    }
};

// Compares raw bytes: 0 and -0 differ, and a NaN equals only one with the same payload. T must be
// trivially copyable and free of padding, whose bytes would otherwise count too.
template <typename T> bool SameBits(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Every field of a and b the same bits; where anyNaN, a NaN matches any NaN.
void ExpectSameBits(const SSolvedJoint& a, const SSolvedJoint& b, const char* what, bool anyNaN = true)
{
    EXPECT_TRUE(SameBitsOrBothNaN<f32>(a.pose, b.pose, anyNaN)) << what;
    EXPECT_TRUE(SameBitsOrBothNaN<f64>(a.inertia, b.inertia, anyNaN)) << what;
    EXPECT_TRUE(SameBitsOrBothNaN<f64>(a.inverseInertia, b.inverseInertia, anyNaN)) << what;
    EXPECT_EQ(a.jointFlags, b.jointFlags) << what;
    EXPECT_TRUE(SameBitsOrBothNaN<f32>(a.accPosition, b.accPosition, anyNaN)) << what;
    EXPECT_TRUE(SameBitsOrBothNaN<f32>(a.accRotation, b.accRotation, anyNaN)) << what;
    EXPECT_TRUE(SameBitsOrBothNaN<f32>(a.accWeight, b.accWeight, anyNaN)) << what;
    EXPECT_TRUE(SameBitsOrBothNaN<f32>(a.toParentPosition, b.toParentPosition, anyNaN)) << what;
    EXPECT_TRUE(SameBitsOrBothNaN<f32>(a.toParentRotation, b.toParentRotation, anyNaN)) << what;
    EXPECT_TRUE(SameBitsOrBothNaN<f32>(a.toParentWeight, b.toParentWeight, anyNaN)) << what;
}

// The solve's quaternion product (with either factor conjugated or neither) and vector rotation against QuatMultiply
// and QuatRotateVector: every bit equal (a NaN for a NaN), on components drawn from signed zeros, subnormals, values whose products overflow, infinities and
// NaN, and on random unit quaternions and vectors.
TEST(CJointSolverTest, QuatProductAndRotationMatchTheLibraryBitForBit)
{
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 pool[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 0.70710677f, -0.3f, 1e-40f, -2e-39f, 3e38f, -3e38f, inf,
                        -inf, nan};
    constexpr u32 kPool = sizeof(pool) / sizeof(pool[0]);
    u32 seed = 4242u;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    auto fromPool = [&] { return pool[next() % kPool]; };
    auto random = [&] { return static_cast<f32>(next()) / 16777216.0f * 2.0f - 1.0f; };
    auto quat = [&](bool special) {
        if (special)
            return CVector4{fromPool(), fromPool(), fromPool(), fromPool()};
        CVector4 q = {random(), random(), random(), random()};
        QuatNormalize(&q);
        return q;
    };
    // Which inputs are special repeats every 12 rounds. Over four rounds a and b are both special,
    // only b, only a, then neither; the vector is special in each third round. As 3 and 4 share no
    // factor, each mix comes up again and again.
    for (int i = 0; i < 40000; ++i)
    {
        const CVector4 a = quat(i % 2 == 0);
        const CVector4 b = quat(i % 4 < 2);
        const bool specialVector = i % 3 == 0;
        const CVector3 v = specialVector ? CVector3{fromPool(), fromPool(), fromPool()}
                                         : CVector3{random() * 50.0f, random(), random() * 1e-3f};
        // Kept as a lambda because a streamed message is evaluated only when its assertion fails,
        // so the 40,000 rounds do not pay for formatting.
        auto text = [&] {
            return testing::Message() << "a (" << a.x << " " << a.y << " " << a.z << " " << a.w << ") b (" << b.x
                                      << " " << b.y << " " << b.z << " " << b.w << ") v (" << v.x << " " << v.y
                                      << " " << v.z << ")";
        };
        // Neither, a, b or both conjugated first.
        for (const int conjugated : {0, 1, 2, 3})
        {
            const bool conjugateA = (conjugated & 1) != 0;
            const bool conjugateB = (conjugated & 2) != 0;
            CVector4 product;
            QuatMultiply(&product, conjugateA ? QuatConjugate(a) : a, conjugateB ? QuatConjugate(b) : b);
            ASSERT_TRUE(SameBitsOrBothNaN<f32>(product, PhJointQuatProduct(a, conjugateA, b, conjugateB)))
                << text() << " conjugated " << conjugated;
        }
        CVector3 rotated;
        QuatRotateVector(&rotated, v, b);
        ASSERT_TRUE(SameBitsOrBothNaN<f32>(rotated, PhJointRotatedVector(v, b))) << text();
    }
}

// Joints of unequal masses and skewed tensors with limits inactive, clamping or zero (the direct turn), either side,
// both or neither moving, rotation first or position first, a turn of a nanoradian, a parent taking its share, and
// NaN or infinite inputs: the solve's cases, each in both modes.
class CJointSolveTest : public CSkeletonTest
{
protected:
    // Sets a parent and child joint up for each case and mode and runs check on them; check leaves the two joints as
    // it found them.
    void ForEachSolveCase(const std::function<void(CPhJoint* parent, CPhJoint* child, int mode)>& check)
    {
        constexpr f64 nan = std::numeric_limits<f64>::quiet_NaN();
        // A dominance above the other side's keeps that joint still, so 1 against 0 gives a case
        // where just one moves. The turn is the child's rotation about x, and the limit applies to
        // all three axes: a turn of 0.9 against 0.1 has to be clamped, 0.4 against 3 does not.
        struct SCase
        {
            const char* name;
            f32 parentMass;
            f32 childMass;
            f32 parentDominance;
            f32 childDominance;
            f32 limit;
            f32 turn;
            bool rotationFirst;
            bool parentTakesShare;
            void (*edit)(CPhJoint* parent, CPhJoint* child);
        };
        auto none = [](CPhJoint*, CPhJoint*) {};
        const SCase cases[] = {
            {"both move, limits inactive", 2.0f, 1.0f, 0.0f, 0.0f, 3.0f, 0.4f, false, true, none},
            {"both move, limits clamp", 0.3f, 5.0f, 0.0f, 0.0f, 0.1f, 0.9f, false, true, none},
            {"both move, zero limit", 1.0f, 1.5f, 0.0f, 0.0f, 0.0f, 0.6f, false, false, none},
            {"both move, rotation first", 2.0f, 0.7f, 0.0f, 0.0f, 0.2f, 0.5f, true, true, none},
            {"only the child moves", 2.0f, 1.0f, 1.0f, 0.0f, 0.2f, 0.5f, false, false, none},
            {"only the child moves, zero limit", 2.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.5f, false, false, none},
            {"only the parent moves", 2.0f, 1.0f, 0.0f, 1.0f, 0.2f, 0.5f, false, true, none},
            {"only the parent moves, rotation first", 2.0f, 1.0f, 0.0f, 1.0f, 0.2f, 0.5f, true, true, none},
            {"nanoradian turn", 1.0f, 3.0f, 0.0f, 0.0f, 3.0f, 1e-9f, false, true, none},
            {"NaN tensor", 2.0f, 1.0f, 0.0f, 0.0f, 0.2f, 0.5f, false, true,
             [](CPhJoint*, CPhJoint* c) { c->inverseInertia.m[4] = c->inertia.m[1] = nan; }},
            {"infinite centre", 2.0f, 1.0f, 0.0f, 0.0f, 0.2f, 0.5f, false, true,
             [](CPhJoint* p, CPhJoint*) { p->com.y = kInfinity; }},
            {"neither moves", 2.0f, 1.0f, 0.0f, 0.0f, 0.2f, 0.5f, false, true,
             [](CPhJoint* p, CPhJoint* c) {
                 p->jointFlags |= CPhJoint::kImmovable;
                 c->jointFlags |= CPhJoint::kImmovable;
             }},
        };
        SPhSkeletonDesc desc;
        BuildChain(2, &desc);
        CPhSkeleton* s = MakeSkeleton(desc);
        CPhJoint& parent = s->joints[0];
        CPhJoint& child = s->joints[1];
        parent.FitPose(false);
        child.FitPose(false);
        ASSERT_TRUE(child.IsSolvable());
        ASSERT_EQ(child.parentJoint, &parent);
        for (const SCase& c : cases)
            for (const int mode : {0, 1})
            {
                SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
                // The two joints are reused from case to case, so mass, centre and both tensors
                // are rebuilt each time. Otherwise the NaN written by one case would reach the
                // next.
                auto shape = [](CPhJoint* j, f32 mass, const CVector3& com, const CVector4& rotation) {
                    j->mass = mass;
                    j->inverseMass = 1.0f / mass;
                    j->com = com;
                    j->inertia = {{2.0 * mass, 0.3, -0.1, 0.3, 1.5 * mass, 0.2, -0.1, 0.2, mass}};
                    PhRotateTensor(&j->inertia, rotation);
                    PhInvertTensor(j->inertia, &j->inverseInertia, true);
                    j->pose.rotation = rotation;
                };
                shape(&parent, c.parentMass, {0.55f, -0.45f, 0.5f}, AxisAngle({0.6f, 0.0f, 0.8f}, 0.3f));
                shape(&child, c.childMass, {0.45f, -1.6f, 0.52f}, AxisAngle(kUnitX, c.turn));
                parent.pose.translation = {0.5f, 0.02f, 0.5f};
                child.pose.translation = {0.53f, -0.96f, 0.48f};
                // This is the anchor in the parent's frame. The parent is turned and the child
                // sits a few hundredths away from a straight hang, so each case starts with a gap
                // in position as well as an angle.
                child.driveTarget.translation = {0.0f, -1.0f, 0.0f};
                parent.dominance = c.parentDominance;
                child.dominance = c.childDominance;
                child.limitX = child.limitY = child.limitZ = c.limit;
                // Flags left by an earlier case or by set-up are cleared first; the share flag is
                // then given back only where the case asks for it.
                parent.jointFlags &=
                    ~(CPhJoint::kWeightedFreeAttachment | CPhJoint::kCorrected | CPhJoint::kImmovable);
                child.jointFlags &= ~(CPhJoint::kCorrected | CPhJoint::kImmovable);
                if (c.parentTakesShare)
                    parent.jointFlags |= CPhJoint::kWeightedFreeAttachment;
                // The order of the two steps belongs to the skeleton, not to the joint, so it is
                // set or cleared for each case and not just switched on.
                s->skeletonFlags = c.rotationFirst ? (s->skeletonFlags | CPhSkeleton::kFlagRotationFirst)
                                                   : (s->skeletonFlags & ~CPhSkeleton::kFlagRotationFirst);
                // Has to come after the shaping above, which would overwrite an edited tensor,
                // centre or kImmovable flag.
                c.edit(&parent, &child);
                check(&parent, &child, mode);
            }
    }
};

// The joint solve as the processor runs it (its AVX build where there is one) against the baseline build: the same
// bits (NaN for NaN) in the joint and its parent.
TEST_F(CJointSolveTest, TheSolveGivesTheBitsOfItsBaselineBuild)
{
    int moved = 0;
    ForEachSolveCase([&moved](CPhJoint* parentJoint, CPhJoint* childJoint, int mode) {
        CPhJoint& parent = *parentJoint;
        CPhJoint& child = *childJoint;
        const SSolvedJoint parentBefore = SSolvedJoint::Of(parent);
        const SSolvedJoint childBefore = SSolvedJoint::Of(child);

        child.Solve(mode);
        const SSolvedJoint parentSolved = SSolvedJoint::Of(parent);
        const SSolvedJoint childSolved = SSolvedJoint::Of(child);
        // The first solve has changed both joints, so they are put back before the second. Both
        // builds must see the same input, the accumulators included, since a solve may add to
        // them.
        parentBefore.WriteTo(&parent);
        childBefore.WriteTo(&child);
        child.SolvePlain(mode);
        ExpectSameBits(parentSolved, SSolvedJoint::Of(parent), "parent");
        ExpectSameBits(childSolved, SSolvedJoint::Of(child), "child");
        // Depending on the mode, the result may lie in the pose or in the accumulators, so a
        // change in either counts as moved.
        const bool childMoved = !SameBits(childSolved.pose.rotation, childBefore.pose.rotation) ||
                                !SameBits(childSolved.accRotation, childBefore.accRotation);
        moved += childMoved ? 1 : 0;
        parentBefore.WriteTo(&parent);
        childBefore.WriteTo(&child);
    });
    // The solves corrected the joints: the comparison is not of untouched state.
    EXPECT_GE(moved, 16);
}

// The solve reads no field of its pair that LoadPair leaves unset: solving a pair whose other bytes are all zeros or
// all ones gives the bits (NaN payloads too) of solving a default-constructed pair, and the solve as the processor
// runs it (on a pair it leaves unset) gives the same bits, NaN for NaN.
TEST_F(CJointSolveTest, TheSolveReadsNoPairFieldLeftUnset)
{
    ForEachSolveCase([](CPhJoint* parent, CPhJoint* child, int mode) {
        const SSolvedJoint parentBefore = SSolvedJoint::Of(*parent);
        const SSolvedJoint childBefore = SSolvedJoint::Of(*child);
        auto restore = [&] {
            parentBefore.WriteTo(parent);
            childBefore.WriteTo(child);
        };
        SPhJointPair defaults;
        child->LoadPair(&defaults);
        // Loading and then solving an explicit pair gives access to the bytes of the pair, which
        // Solve keeps to itself. The default-constructed pair sets the result that the filled ones
        // have to repeat.
        child->SolvePair(&defaults, mode);
        const SSolvedJoint parentSolved = SSolvedJoint::Of(*parent);
        const SSolvedJoint childSolved = SSolvedJoint::Of(*child);
        for (const unsigned char fill : {0x00, 0xFF})
        {
            SCOPED_TRACE(testing::Message() << "fill " << int(fill));
            restore();
            SPhJointPair unset(kPhUnset);
            // With 0xFF in each byte a float or double field reads as NaN, and with 0x00 as zero.
            // A field used before LoadPair sets it would therefore change the result under at
            // least one fill. The memset has to come before LoadPair, or it would wipe what was
            // loaded.
            std::memset(static_cast<void*>(&unset), fill, sizeof unset);
            child->LoadPair(&unset);
            child->SolvePair(&unset, mode);
            ExpectSameBits(parentSolved, SSolvedJoint::Of(*parent), "parent", false);
            ExpectSameBits(childSolved, SSolvedJoint::Of(*child), "child", false);
        }
        restore();
        child->Solve(mode);
        // Solve may run another build of the same code than SolvePair, so here a NaN may match any
        // NaN, unlike in the filled runs above.
        ExpectSameBits(parentSolved, SSolvedJoint::Of(*parent), "parent, as run");
        ExpectSameBits(childSolved, SSolvedJoint::Of(*child), "child, as run");
        restore();
    });
}

// --- Jobs ---

class CSkeletonJobTest : public CSkeletonTest
{
protected:
    void SetUp() override
    {
        CSkeletonTest::SetUp();
        ASSERT_TRUE(ring.ok);
        scheduler = std::make_unique<CTaskScheduler>();
        ASSERT_EQ(scheduler->Init(1024, 256, 256, 64, 3, true), kOk);
        SetTaskScheduler(scheduler.get());
    }
    void TearDown() override
    {
        // The global pointer is cleared before the scheduler shuts down, so nothing can pick up
        // one that is stopping or gone. The world is torn down last, after the workers that might
        // touch it have ended.
        SetTaskScheduler(nullptr);
        scheduler->Shutdown();
        scheduler.reset();
        CSkeletonTest::TearDown();
    }
    // A skeleton of n free-standing joints, each on its own box.
    CPhSkeleton* MakeRow(u32 n)
    {
        // The boxes stand two units apart and each joint hangs from the frame, so no joint has a
        // child or shares a body. Slot i matches the i-th box only if handles is empty on entry,
        // so a caller making several rows clears it in between.
        SPhSkeletonDesc desc;
        for (u32 i = 0; i < n; ++i)
        {
            AddBox({f32(2 * i), 0, 0});
            desc.attachments.Add(MakeAttachment(i, {f32(2 * i) + 0.5f, 0.5f, 0.5f}));
            desc.joints.Add(MakeJointDesc(SPhJointDesc::kJointParentFrame, i, 1, {f32(2 * i) + 0.5f, 1, 0.5f}));
            desc.order.Add(i);
        }
        return MakeSkeleton(desc);
    }

    CThreadRing ring;
    std::unique_ptr<CTaskScheduler> scheduler;
};

TEST_F(CSkeletonJobTest, FullBatchesBecomeJobsAndTheRemainderRunsHere)
{
    for (u32 n : {4u, 5u})
    {
        CPhSkeleton* s = MakeRow(n);
        SPhJointPhaseTrace trace;
        s->trace = &trace;
        s->RunPhase(EPhJointPhase::Fin);
        // The trace is a local that other threads may still write to through the skeleton. The
        // wait has to come before it is read or unhooked, and the unhooking before it goes out of
        // scope.
        s->WaitForPhases("test");
        s->trace = nullptr;
        ASSERT_GE(trace.count, 1u);
        const SPhJointPhaseTrace::SEntry& e = trace.entries[0];
        EXPECT_EQ(e.jobs, 1u) << n;
        // A batch holds four joints. Four joints make one full batch, queued as a job; of five,
        // joint 4 is left over and runs on the calling thread. The 0xFFFF after it marks the end
        // of the inline list.
        EXPECT_EQ(e.inlineBatches, n == 4 ? 0u : 1u);
        if (n == 5)
        {
            EXPECT_EQ(e.lastInline[0], 4u);
            EXPECT_EQ(e.lastInline[1], 0xFFFFu);
        }
        // The continuation ran once the last batch ended: one iteration done, then the write-back.
        EXPECT_EQ(Phases(trace), (std::vector<EPhJointPhase>{EPhJointPhase::Fin, EPhJointPhase::Apply}));
        EXPECT_EQ(s->pendingBatches.load(), 0);
        s->Release();
        handles.Clear();
    }
}

TEST_F(CSkeletonJobTest, APhaseSelectingNoJointRunsItsContinuationAtOnce)
{
    CPhSkeleton* s = MakeRow(3);
    SPhJointPhaseTrace trace;
    s->trace = &trace;
    // No joint has a child: "odd" selects nothing and hands over to "even" on this thread.
    s->RunPhase(EPhJointPhase::Odd);
    s->WaitForPhases("test");
    s->trace = nullptr;
    ASSERT_GE(trace.count, 2u);
    // With no batch to finish, nothing would ever trigger the next phase from a worker, so the
    // empty phase has to hand over itself. Waiting for a last batch here would hang.
    EXPECT_EQ(trace.entries[0].jobs + trace.entries[0].inlineBatches, 0u);
    EXPECT_EQ(trace.entries[1].phase, EPhJointPhase::Even);
}

TEST_F(CSkeletonJobTest, AClosedRingRunsEveryBatchHereWithTheSameResult)
{
    auto run = [&](bool closed) {
        handles.Clear();
        SPhSkeletonDesc desc;
        BuildChain(9, &desc);
        CPhSkeleton* s = MakeSkeleton(desc);
        s->skeletonFlags |= CPhSkeleton::kFlagJacobi;
        s->iterations = 3;
        for (u32 k = 0; k < Body(handles[0])->GetParticleCount(); ++k)
            Body(handles[0])->positions[k].Add({0.3f, 0.1f, 0});
        SPhJointPhaseTrace trace;
        s->trace = &trace;
        // The scope covers the projection and closes when the lambda returns. While it is open no
        // batch may be queued, which the job count confirms in both directions: none with the ring
        // closed, at least one with it open.
        CRingBufferScope scope;
        if (closed)
            scope.Open(&ring.ring);
        s->ProjectConstraints(1.0f);
        s->trace = nullptr;
        u32 jobs = 0;
        for (u32 i = 0; i < trace.count; ++i)
            jobs += trace.entries[i].jobs;
        EXPECT_EQ(jobs == 0, closed);
        std::vector<CTransform> poses;
        for (const CPhJoint& j : s->joints)
            poses.push_back(j.pose);
        s->Release();
        return poses;
    };
    const std::vector<CTransform> threaded = run(false);
    const std::vector<CTransform> inlined = run(true);
    ASSERT_EQ(threaded.size(), inlined.size());
    for (u64 i = 0; i < threaded.size(); ++i)
    {
        EXPECT_NEAR(threaded[i].translation.x, inlined[i].translation.x, 1e-5f);
        EXPECT_NEAR(threaded[i].translation.y, inlined[i].translation.y, 1e-5f);
        EXPECT_NEAR(threaded[i].rotation.w, inlined[i].rotation.w, 1e-5f);
    }
}

// A loop of the zone over enough skeletons to keep every worker busy lets each skeleton run its phases' batches
// itself; projected one at a time the same skeletons queue their full batches as jobs. Twelve chains of nine
// joints, each bent its own way, on four threads: no job in the zone's loop, jobs one at a time, and the joint
// poses agree bit for bit.
TEST_F(CSkeletonJobTest, SkeletonsSpreadOverTheWorkersRunTheirBatchesThemselvesWithTheResultsOfBatchJobs)
{
    constexpr u32 kChains = 12;
    const auto build = [&](std::vector<CPhSkeleton*>* out)
    {
        for (u32 c = 0; c < kChains; ++c)
        {
            // Cleared for each chain, so that handles[0] below is this chain's top box and the
            // slots of its attachments start from 0.
            handles.Clear();
            SPhSkeletonDesc desc;
            BuildChain(9, &desc);
            CPhSkeleton* s = MakeSkeleton(desc);
            s->iterations = 2;
            for (u32 k = 0; k < Body(handles[0])->GetParticleCount(); ++k)
                Body(handles[0])->positions[k].Add({0.05f * f32(c + 1), 0.1f, -0.02f * f32(c)});
            out->push_back(s);
        }
    };
    const auto posesOf = [](const std::vector<CPhSkeleton*>& list)
    {
        std::vector<CTransform> poses;
        for (const CPhSkeleton* s : list)
            for (const CPhJoint& j : s->joints)
                poses.push_back(j.pose);
        return poses;
    };
    // Sized up front and never grown, because the skeletons hold pointers to its elements while
    // they run.
    std::vector<SPhJointPhaseTrace> traces(kChains);
    std::vector<CPhSkeleton*> spread;
    build(&spread);
    for (u32 c = 0; c < kChains; ++c)
        spread[c]->trace = &traces[c];
    Zone()->ProjectSkeletons(false);
    u32 jobs = 0;
    u32 here = 0;
    for (u32 c = 0; c < kChains; ++c)
    {
        spread[c]->trace = nullptr;
        // The switch that makes a skeleton run its own batches holds only for the zone's loop and
        // must be off again afterwards, or later projections would queue nothing.
        EXPECT_FALSE(spread[c]->batchesHere) << c;
        for (u32 i = 0; i < traces[c].count; ++i)
        {
            jobs += traces[c].entries[i].jobs;
            here += traces[c].entries[i].inlineBatches;
        }
    }
    EXPECT_EQ(jobs, 0u);
    EXPECT_GT(here, 2u * kChains);
    const std::vector<CTransform> spreadPoses = posesOf(spread);
    for (CPhSkeleton* s : spread)
        s->Release();

    std::vector<CPhSkeleton*> alone;
    // The second set starts from the same layouts and the same pushes as the first, each chain
    // with boxes of its own, so the poses can be compared joint by joint.
    build(&alone);
    jobs = 0;
    for (u32 c = 0; c < kChains; ++c)
    {
        SPhJointPhaseTrace trace;
        alone[c]->trace = &trace;
        alone[c]->ProjectConstraints(1.0f);
        alone[c]->trace = nullptr;
        for (u32 i = 0; i < trace.count; ++i)
            jobs += trace.entries[i].jobs;
    }
    // Nine joints make two full batches of four and one joint over, so a phase over the whole
    // chain queues jobs when its skeleton is projected on its own.
    EXPECT_GE(jobs, kChains);
    const std::vector<CTransform> alonePoses = posesOf(alone);
    ASSERT_EQ(spreadPoses.size(), alonePoses.size());
    for (u64 i = 0; i < alonePoses.size(); ++i)
    {
        EXPECT_EQ(std::memcmp(&spreadPoses[i], &alonePoses[i], sizeof(CTransform)), 0) << "joint " << i;
    }
    for (CPhSkeleton* s : alone)
        s->Release();
}

// --- Frame ---

TEST_F(CSkeletonSetupTest, OneIterationRunsPoseSolveAndApplyInEitherOrder)
{
    for (bool jacobi : {false, true})
    {
        handles.Clear();
        SPhSkeletonDesc desc;
        BuildChain(3, &desc);
        CPhSkeleton* s = MakeSkeleton(desc);
        if (jacobi)
            s->skeletonFlags |= CPhSkeleton::kFlagJacobi;
        SPhJointPhaseTrace trace;
        s->trace = &trace;
        s->ProjectConstraints(1.0f);
        s->trace = nullptr;
        using E = EPhJointPhase;
        // A single iteration takes four phases either way. The name of the pose fit phase carries
        // its successor, since finishing a phase starts the next one: the plain order solves odd
        // and then even joints, the Jacobi order projects them all and then finishes, and both end
        // in the write-back.
        const std::vector<E> expected = jacobi ? std::vector<E>{E::PoseFitThenProj, E::Proj, E::Fin, E::Apply}
                                               : std::vector<E>{E::PoseFitThenOdd, E::Odd, E::Even, E::Apply};
        EXPECT_EQ(Phases(trace), expected) << jacobi;
        s->Release();
    }
}

TEST_F(CSkeletonSetupTest, FinalIterationsGateAPlainSkeleton)
{
    struct SCase
    {
        u32 finalIterations;
        std::vector<u32> projected;
    };
    // More final iterations than the loop has projects in every iteration (the count is clamped to the loop).
    const SCase cases[] = {{2, {3, 4}}, {0, {0, 1, 2, 3, 4}}, {6, {0, 1, 2, 3, 4}}, {5, {0, 1, 2, 3, 4}}};
    for (const SCase& c : cases)
    {
        SPhSkeletonDesc desc;
        desc.joints.Add(MakeJointDesc(kPhDescNone, 0, 0, {0, 0, 0}));
        desc.joints[0].finalIterations = c.finalIterations;
        desc.order.Add(0u);
        CPhSkeleton* s = MakeSkeleton(desc);
        std::vector<u32> got;
        for (u32 k = 0; k < 5; ++k)
            if (s->ProjectsInIteration(k, 5))
                got.push_back(k);
        EXPECT_EQ(got, c.projected) << c.finalIterations;
    }
}

TEST_F(CSkeletonSetupTest, AKinematicOrSleepingSkeletonSkipsThePoseFitButResetsReferences)
{
    for (u32 flag : {CPhSkeleton::kFlagKinematic, CPhSkeleton::kFlagAsleep})
    {
        handles.Clear();
        SPhSkeletonDesc desc;
        BuildChain(2, &desc);
        CPhSkeleton* s = MakeSkeleton(desc);
        s->skeletonFlags |= flag;
        s->joints[1].localTarget.rotation = AxisAngle(kUnitX, 0.4f);
        SPhJointPhaseTrace trace;
        s->trace = &trace;
        s->ComputePose();
        s->trace = nullptr;
        EXPECT_EQ(trace.count, 0u);
        // The early way out still copies the target rotation into the reference that the drive
        // pulls towards. Skipping this as well would leave a stale reference for the first frame
        // after waking.
        EXPECT_EQ(s->joints[1].referenceRotation.x, s->joints[1].localTarget.rotation.x);
        s->Release();
    }
}

TEST_F(CSkeletonSetupTest, ProjectionHoldsAChainTogether)
{
    SPhSkeletonDesc desc;
    BuildChain(3, &desc);
    CPhSkeleton* s = MakeSkeleton(desc);
    ASSERT_NE(s->skeletonFlags & CPhSkeleton::kFlagProjectable, 0u);
    ASSERT_EQ(s->skeletonFlags & CPhSkeleton::kFlagKinematic, 0u);
    // Pull the last box away; one projection writes displacements that bring it back towards its joint.
    CPhBody* last = Body(handles[2]);
    for (u32 k = 0; k < last->GetParticleCount(); ++k)
        last->positions[k].Add({0.4f, 0, 0});
    // A record sums displacements and weights, so each particle's correction is the sum divided by
    // its count. The box was moved by +0.4 in x, so the total over its particles has to be clearly
    // negative.
    s->ProjectConstraints(1.0f);
    f32 pull = 0.0f;
    for (const SPhContactRecord& r : last->contactRecords)
        if (r.count > 0.0f)
            pull += r.sum[0] / r.count;
    EXPECT_LT(pull, -0.1f);
}

// --- Skinning and animation exchange ---

TEST_F(CSkeletonSetupTest, SkinningMarksItsFramesAndBlendsTowardsTheBlendJoint)
{
    SPhSkeletonDesc desc;
    BuildChain(2, &desc);
    desc.joints[0].blendJoint = 1;
    CPhSkeleton* s = MakeSkeleton(desc);
    s->joints[1].pose.translation = {0.5f, -1.0f, 4.5f};
    s->PrepareSkinning();
    // The first preparation has no earlier frame to compare with: the previous matrices are not
    // valid yet and the deltas stay zero. The second call turns the first one's result into the
    // previous frame.
    EXPECT_EQ(s->skeletonFlags & (CPhSkeleton::kFlagSkinPrepared | CPhSkeleton::kFlagPreviousSkinValid),
              CPhSkeleton::kFlagSkinPrepared);
    for (f32 v : s->skinDelta[0].m)
        EXPECT_EQ(v, 0.0f);
    s->skinBlend = 0.25f;
    s->PrepareSkinning();
    EXPECT_NE(s->skeletonFlags & CPhSkeleton::kFlagPreviousSkinValid, 0u);
    // Joint 0 blends three quarters of its own matrix with one quarter of joint 1's. Element 11 is
    // the z shift: joint 1 was moved from 0.5 to 4.5, which is 4, so with joint 0 at its bind
    // frame its output holds 0.25 * 4 = 1.
    for (int e = 0; e < 12; ++e)
        EXPECT_NEAR(s->skinOutput[0].m[e], 0.75f * s->skinCurrent[0].m[e] + 0.25f * s->skinCurrent[1].m[e], 1e-6f);
    // Joint 1's skin matrix carries its pose offset from its bind frame; no blend joint: its own matrix.
    EXPECT_NEAR(s->skinCurrent[1].m[11], 4.0f, 1e-6f);
    EXPECT_EQ(s->skinOutput[1].m[11], s->skinCurrent[1].m[11]);
}

TEST_F(CSkeletonSetupTest, TargetPosesSetJointTargetsAndWakeOnlyOnChange)
{
    SPhSkeletonDesc desc;
    BuildChain(2, &desc);
    CPhSkeleton* s = MakeSkeleton(desc);
    s->skeletonFlags |= CPhSkeleton::kFlagKinematic;
    const i32 parents[2] = {-1, 0};
    SPhAnimPoseLayout layout = {0, 0, 1, parents, 2};
    SPhAnimPoseElement elements[2] = {};
    for (u32 i = 0; i < 2; ++i)
    {
        elements[i].rotation = kQuatIdentity;
        elements[i].position = {0.5f, -f32(i), 0.5f};
        // The three scales differ so that the joint's single scale shows where it comes from: of
        // 1, 2 and 0.5 it takes the largest, 2.
        elements[i].scale[0] = 1.0f;
        elements[i].scale[1] = 2.0f;
        elements[i].scale[2] = 0.5f;
    }
    SPhAnimPose pose;
    pose.layout = &layout;
    pose.elements = elements;
    pose.elementCount = 2;
    CPhBody* b = Body(handles[0]);
    s->SetTargetPose(pose, CTransform());
    EXPECT_EQ(s->joints[0].pose.scale, 2.0f);
    // The same pose again: no change, so a sleeping body stays asleep.
    b->sleepStamp = 9;
    s->SetTargetPose(pose, CTransform());
    EXPECT_EQ(b->sleepStamp, 9u);
    // Only bone 1 changes, yet the body checked belongs to joint 0: a change in one target wakes
    // the bodies of the whole skeleton. The repeat before it shows that equal targets wake
    // nothing.
    elements[1].position.x = 0.75f;
    s->SetTargetPose(pose, CTransform());
    EXPECT_EQ(b->sleepStamp, 0u);
}

TEST_F(CSkeletonSetupTest, WritePoseWithoutBodiesUsesTheIdentityRootAndSkipsBadParents)
{
    SPhSkeletonDesc desc;
    BuildChain(3, &desc);
    CPhSkeleton* s = MakeSkeleton(desc);
    CThreadStack stack;
    ASSERT_TRUE(stack.ok);
    // Joint poses are in model space and the output is local to the parent bone. The root is taken
    // against the identity and stays at 5; bone 1 becomes 3 - 5 = -2.
    s->joints[0].pose.translation = {0, 5, 0};
    s->joints[1].pose.translation = {0, 3, 0};
    s->joints[2].pose.translation = {7, 7, 7};
    // Bone 2 names itself as parent: it is left as it was.
    const i32 parents[3] = {-1, 0, 2};
    SPhAnimPoseLayout layout = {0, 0, 0, parents, 3};
    CTransform transforms[3];
    transforms[2].translation = {-1, -1, -1};
    SPhAnimPose pose;
    pose.layout = &layout;
    pose.transforms = transforms;
    pose.transformCount = 3;
    pose.space = SPhAnimPose::kSpaceModel;
    s->WritePose(&pose);
    EXPECT_EQ(pose.space, SPhAnimPose::kSpaceLocal);
    EXPECT_NEAR(transforms[0].translation.y, 5.0f, 1e-6f);
    EXPECT_NEAR(transforms[1].translation.y, -2.0f, 1e-6f);
    EXPECT_EQ(transforms[2].translation.x, -1.0f);
    // Working memory taken from the thread's stack during the call must have been given back by
    // its end, on the path with the skipped bone too.
    EXPECT_EQ(stack.Entries(), 0u);
}
} // namespace
