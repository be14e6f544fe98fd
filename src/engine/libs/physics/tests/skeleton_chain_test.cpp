#include "physics/joint_solver.h"
#include "physics/tests/skeleton_test_support.h"
#include "physics/tests/thread_ring.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A chain of three boxes hanging from its skeleton's frame under gravity, stepped by the world at 60 steps per
// second; on 1 worker or on several.
class CSkeletonChainTest : public CSkeletonTest, public ::testing::WithParamInterface<u32>
{
protected:
    void SetUp() override
    {
        CSkeletonTest::SetUp();
        ASSERT_TRUE(stack.ok);
        ASSERT_TRUE(ring.ok);
        ASSERT_TRUE(workers.ok);
        Zone()->medium.airDensity = Zone()->medium.waterDensity = 0.0f;
        world->SetGravity({0.0f, -10.0f, 0.0f});
    }
    void TearDown() override
    {
        workers.Stop();
        CSkeletonTest::TearDown();
    }
    // A dynamic box from a descriptor, its rest layout at corner in skeleton rest space.
    void AddDynamicBox(const CVector3& corner)
    {
        STestMesh& mesh = meshes.emplace_back();
        MakeUnitCube(&mesh);
        for (CVector3& p : mesh.rest)
            p.Add(corner);
        mesh.Finish();
        SPhBodyDescriptor& desc = descs.emplace_back();
        desc.params.meshDescriptor = &mesh.desc;
        desc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy;
        desc.params.featureFlags = 0x20 | 0x40;
        desc.params.mass = desc.params.inverseMass = 1.0f;
        desc.params.timeScale = 1.0f;
        desc.params.pinResponse = 1.0f;
        const u32 index = Zone()->CreateBody();
        CPhBody* body = Zone()->bodies.At(index);
        ASSERT_EQ(body->Create(&desc), kOk);
        body->Place(&desc, SPhPlacement(), false);
        body->Activate(false);
        handles.Add(body->self);
    }
    // Largest distance of a joint origin from its anchor, and true when every relative rotation keeps its limits.
    f32 LargestGap(bool* withinLimits)
    {
        CPhSkeleton* s = Skeleton();
        f32 gap = 0.0f;
        *withinLimits = true;
        for (const CPhJoint& j : s->joints)
        {
            CTransform frame;
            j.GetParentFrame(&frame);
            CVector3 anchor;
            QuatRotateVector(&anchor, j.driveTarget.translation, frame.rotation);
            anchor.Add(frame.translation);
            const f32 d = Length(anchor - j.pose.translation);
            gap = d > gap ? d : gap;
            CVector4 relative;
            QuatMultiply(&relative, QuatConjugate(frame.rotation), j.pose.rotation);
            const CVector4 before = relative;
            PhClampAxisAngles(&relative, j.limitX + 1e-3f, j.limitY + 1e-3f, j.limitZ + 1e-3f);
            if (std::fabs(Dot4(before, relative)) < 1.0f - 1e-6f)
                *withinLimits = false;
        }
        return gap;
    }

    CThreadStack stack;
    CThreadRing ring;
    CTestWorkers workers{GetParam()};
    std::deque<SPhBodyDescriptor> descs;
};

TEST_P(CSkeletonChainTest, AHangingChainHoldsItsJointsWithinTheirLimits)
{
    SPhSkeletonDesc desc;
    for (u32 i = 0; i < 3; ++i)
    {
        AddDynamicBox({0.0f, -static_cast<f32>(i + 1), 0.0f});
        desc.attachments.Add(MakeAttachment(i, {0.5f, -static_cast<f32>(i) - 0.5f, 0.5f}));
        SPhJointDesc j = MakeJointDesc(i == 0 ? SPhJointDesc::kJointParentFrame : i - 1, i, 1,
                                       {0.5f, -static_cast<f32>(i), 0.5f});
        j.limitX = j.limitY = j.limitZ = 0.5f;
        desc.joints.Add(j);
        desc.order.Add(i);
    }
    CPhSkeleton* s = MakeSkeleton(desc);
    // The zone frame runs one solver iteration: the skeleton iterates its joints itself.
    s->iterations = 8;
    ASSERT_NE(s->skeletonFlags & CPhSkeleton::kFlagProjectable, 0u);
    ASSERT_EQ(s->skeletonFlags & CPhSkeleton::kFlagKinematic, 0u);
    const u64 stepUs = 16667;
    for (u32 k = 0; k < 120; ++k)
        world->Step(stepUs);
    const f32 startY = Zone()->bodies.At(handles[2].index)->centre.y;
    for (u32 k = 0; k < 30; ++k)
    {
        world->Step(stepUs);
        bool within = false;
        EXPECT_LT(LargestGap(&within), 1e-3f) << "step " << k;
        EXPECT_TRUE(within) << "step " << k;
    }
    // The chain hangs where it was: it neither fell nor drifted.
    EXPECT_NEAR(Zone()->bodies.At(handles[2].index)->centre.y, startY, 1e-2f);
    EXPECT_NEAR(startY, -2.5f, 0.05f);
}

// Eight copies of one ragdoll (a root hanging from the frame with three children, two of which have children of
// their own) at the same place, stepped with Jacobi joint passes: a joint's correction averages its own solve and
// those of its children, which run in different jobs, so the copies stay bit-identical only when that average is
// summed in the same order whichever job finishes first.
TEST_P(CSkeletonChainTest, CopiesOfABranchedRagdollStayBitIdenticalWithJacobiPasses)
{
    constexpr u32 kCopies = 8;
    constexpr u32 kJoints = 7;
    constexpr u32 kParents[kJoints] = {SPhJointDesc::kJointParentFrame, 0, 1, 0, 3, 0, 5};
    const CVector3 corners[kJoints] = {{0, -1, 0}, {-2, -3, 0}, {-2, -5, 0}, {0, -3, 0},
                                       {0, -5, 0}, {2, -3, 0},  {2, -5, 0}};
    std::vector<std::vector<u32>> bodies(kCopies);
    for (u32 c = 0; c < kCopies; ++c)
    {
        handles.Clear();
        SPhSkeletonDesc desc;
        for (u32 i = 0; i < kJoints; ++i)
        {
            AddDynamicBox(corners[i]);
            desc.attachments.Add(MakeAttachment(i, corners[i] + CVector3{0.5f, 0.5f, 0.5f}));
            SPhJointDesc j = MakeJointDesc(kParents[i], i, 1, corners[i] + CVector3{0.5f, 1.0f, 0.5f});
            j.limitX = j.limitY = j.limitZ = 0.6f;
            desc.joints.Add(j);
            desc.order.Add(i);
        }
        CPhSkeleton* s = MakeSkeleton(desc);
        s->iterations = 4;
        s->skeletonFlags |= CPhSkeleton::kFlagJacobi;
        for (const SPhItemHandle& h : handles)
            bodies[c].push_back(h.index);
        // A sideways push on the lowest bodies, so that the joints have work beyond gravity.
        for (u32 i : {2u, 6u})
        {
            CPhBody* b = Zone()->bodies.At(bodies[c][i]);
            b->SetRigidVelocity({0.0f, 0.0f, 0.0f}, b->centre, {3.0f, 0.0f, 1.0f}, 0.0f);
        }
    }
    for (u32 k = 0; k < 30; ++k)
    {
        world->Step(16667);
        for (u32 c = 1; c < kCopies; ++c)
            for (u32 i = 0; i < kJoints; ++i)
            {
                const CPhBody* a = Zone()->bodies.At(bodies[0][i]);
                const CPhBody* b = Zone()->bodies.At(bodies[c][i]);
                ASSERT_EQ(a->positions.Count(), b->positions.Count());
                ASSERT_EQ(std::memcmp(a->positions.Data(), b->positions.Data(), a->positions.Count() * sizeof(CVector3)), 0)
                    << "copy " << c << ", joint " << i << ", step " << k;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, CSkeletonChainTest, ::testing::Values(0u, 3u));

// The joints' writes into the bodies' contact records, from a zone's skeleton pass on the fixture's workers and on
// the calling thread alone (no scheduler: no record lock is taken), compared to the bit.
class CJointRecordTest : public CSkeletonChainTest
{
protected:
    struct SSetUp
    {
        const char* name;
        u32 skeletons;
        // The last skeleton's first joint also holds the previous skeleton's last body.
        bool sharedBody;
    };
    // The skeletons and bodies of one scene.
    struct SScene
    {
        std::vector<CPhSkeleton*> skeletons;
        std::vector<SPhItemHandle> bodies;
    };
    // Sums and counts of every contact record of a scene, then its joint poses.
    struct SSnapshot
    {
        std::vector<f32> records;
        std::vector<CTransform> poses;
    };

    // Chains of three boxes side by side, each pushed a little differently; a shared body is held by two
    // skeletons, whose joints then add to its records from two threads at once.
    SScene Build(const SSetUp& setUp)
    {
        SScene scene;
        SPhItemHandle last = kPhNullHandle;
        for (u32 c = 0; c < setUp.skeletons; ++c)
        {
            handles.Clear();
            SPhSkeletonDesc desc;
            const bool share = setUp.sharedBody && c + 1 == setUp.skeletons && c != 0;
            const f32 x = 2.0f * static_cast<f32>(share ? c - 1 : c);
            u32 slot = 0;
            if (share)
            {
                handles.Add(last);
                desc.attachments.Add(MakeAttachment(slot++, {x + 0.5f, -2.5f, 0.5f}));
            }
            for (u32 i = 0; i < 3; ++i)
            {
                const f32 top = share ? -3.0f - static_cast<f32>(i) : -static_cast<f32>(i);
                AddDynamicBox({x, top - 1.0f, 0.0f});
                desc.attachments.Add(MakeAttachment(slot++, {x + 0.5f, top - 0.5f, 0.5f}));
                scene.bodies.push_back(handles[handles.Count() - 1]);
            }
            for (u32 i = 0; i < 3; ++i)
            {
                // With a shared body joint 0 holds it and the chain's first box (two attachments).
                const u32 first = share && i != 0 ? i + 1 : i;
                const f32 top = share ? (i == 0 ? -2.0f : -3.0f - static_cast<f32>(i)) : -static_cast<f32>(i);
                desc.joints.Add(MakeJointDesc(i == 0 ? SPhJointDesc::kJointParentFrame : i - 1, first,
                                              share && i == 0 ? 2 : 1, {x + 0.5f, top, 0.5f}));
                desc.order.Add(i);
            }
            CPhSkeleton* s = MakeSkeleton(desc);
            s->iterations = 2;
            scene.skeletons.push_back(s);
            last = handles[handles.Count() - 1];
            for (u32 k = 0; k < Body(last)->GetParticleCount(); ++k)
                Body(last)->positions[k].Add({0.05f * static_cast<f32>(c + 1), 0.1f, -0.02f * static_cast<f32>(c)});
        }
        return scene;
    }
    // Clears the scene's records, runs the zone's skeleton pass, snapshots the scene and puts its skeletons to
    // sleep, so that later passes leave it alone.
    SSnapshot Project(const SScene& scene)
    {
        for (const SPhItemHandle& h : scene.bodies)
            for (SPhContactRecord& r : Body(h)->contactRecords)
                r.sum[0] = r.sum[1] = r.sum[2] = r.count = 0.0f;
        Zone()->ProjectSkeletons(false);
        SSnapshot out;
        for (const SPhItemHandle& h : scene.bodies)
            for (const SPhContactRecord& r : Body(h)->contactRecords)
            {
                EXPECT_EQ(r.lock, 0u);
                out.records.insert(out.records.end(), {r.sum[0], r.sum[1], r.sum[2], r.count});
            }
        for (CPhSkeleton* s : scene.skeletons)
        {
            for (const CPhJoint& j : s->joints)
                out.poses.push_back(j.pose);
            s->skeletonFlags |= CPhSkeleton::kFlagAsleep;
        }
        return out;
    }
};

TEST_P(CJointRecordTest, JointsAddTheSameBitsWithAndWithoutTheRecordLock)
{
    const SSetUp setUps[] = {
        {"lone chain", 1, false},
        {"six chains", 6, false},
        {"twelve chains, each run by one worker", 12, false},
        {"two chains sharing a body", 2, true},
        {"five chains, the last two sharing a body", 5, true},
    };
    for (const SSetUp& setUp : setUps)
    {
        SCOPED_TRACE(setUp.name);
        const SSnapshot onWorkers = Project(Build(setUp));
        bool wrote = false;
        for (u64 i = 3; i < onWorkers.records.size(); i += 4)
            wrote = wrote || onWorkers.records[i] != 0.0f;
        EXPECT_TRUE(wrote) << "no joint wrote a record";

        // The same scene again, its pass on the calling thread alone.
        CTaskScheduler* scheduler = GetTaskScheduler();
        SetTaskScheduler(nullptr);
        const SSnapshot alone = Project(Build(setUp));
        SetTaskScheduler(scheduler);

        ASSERT_EQ(onWorkers.records.size(), alone.records.size());
        EXPECT_EQ(std::memcmp(onWorkers.records.data(), alone.records.data(), alone.records.size() * sizeof(f32)), 0);
        ASSERT_EQ(onWorkers.poses.size(), alone.poses.size());
        for (u64 i = 0; i < alone.poses.size(); ++i)
            EXPECT_EQ(std::memcmp(&onWorkers.poses[i], &alone.poses[i], sizeof(CTransform)), 0) << "joint " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, CJointRecordTest, ::testing::Values(0u, 1u, 3u));
} // namespace
