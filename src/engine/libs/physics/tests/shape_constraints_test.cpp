#include "physics/tests/body_test_support.h"
#include "physics/tests/thread_ring.h"

#include "memory/testing/test_allocator.h"
#include "os/task_kernel.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_records.h"
#include "physics/ph_scratch.h"
#include "physics/shape_constraints.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

using namespace NZyrEngine;

namespace
{
class CShapeTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        MakeUnitCube(&cube);
    }
    CPhShapeConstraints* NewSet() { return Zone()->shapeConstraints.At(Zone()->CreateShapeConstraints()); }
    CPhBody* Cube() { return Body(MakeBody(cube, 0)); }
    // Runs the whole set on this thread into one accumulator layer.
    std::vector<CVector4> ProjectInline(CPhShapeConstraints* set, const CPhBody* body, f32 stiffness, f32 blend)
    {
        std::vector<CVector4> entries(body->GetParticleCount(), CVector4{0, 0, 0, 0});
        const SPhConstraintAccumulators acc = {entries.data(), body->GetParticleCount(), 1};
        set->ResolveOwner();
        set->ProjectBatch({set, 0, static_cast<u32>(set->clusters.iused), body->scale, stiffness, blend, &acc});
        return entries;
    }

    STestMesh cube;
};

// A quarter turn about z.
const CVector4 kQuarterZ = {0.0f, 0.0f, 0.70710677f, 0.70710677f};

TEST_F(CShapeTest, RigidlyMovedClusterGetsZeroDeltas)
{
    CPhBody* body = Cube();
    CPhShapeConstraints* set = NewSet();
    ASSERT_TRUE(set->BuildWholeBody(body->self));
    ASSERT_EQ(set->clusters.iused, 1u);
    EXPECT_EQ(set->clusters[0].indexCount, 0u);
    EXPECT_EQ(set->clusters[0].memberCount, 8u);
    for (u32 i = 0; i < 8; ++i)
    {
        CVector3 r;
        QuatRotateVector(&r, cube.fitting[i], kQuarterZ);
        body->positions[i] = r + CVector3{3, -1, 2};
    }
    const std::vector<CVector4> e = ProjectInline(set, body, 1.0f, 0.0f);
    for (u32 i = 0; i < 8; ++i)
    {
        EXPECT_NEAR(Length(CVector3{e[i].x, e[i].y, e[i].z}), 0.0f, 1e-5f) << i;
        EXPECT_EQ(e[i].w, 1.0f);
    }
}

TEST_F(CShapeTest, FullBlendPullsTowardThePlacementOrientationAndEveryClusterSumsToZero)
{
    CPhBody* body = Cube();
    CPhShapeConstraints* set = NewSet();
    ASSERT_TRUE(set->BuildWholeBody(body->self));
    for (u32 i = 0; i < 8; ++i)
    {
        CVector3 r;
        QuatRotateVector(&r, cube.fitting[i], kQuarterZ);
        body->positions[i] = r + CVector3{0.5f, 0.5f, 0.5f};
    }
    // Blend 1: the goal is the rest shape as placed (identity), whatever the turn.
    const std::vector<CVector4> e = ProjectInline(set, body, 1.0f, 1.0f);
    CVector3 sum = {0, 0, 0};
    for (u32 i = 0; i < 8; ++i)
    {
        const CVector3 d = {e[i].x, e[i].y, e[i].z};
        const CVector3 moved = body->positions[i] + d;
        EXPECT_NEAR(Length(moved - cube.rest[i]), 0.0f, 1e-5f) << i;
        sum.Add(d);
    }
    EXPECT_NEAR(Length(sum), 0.0f, 1e-5f);
}

// Blend 1 with the body placed turned: every cluster of the batch pulls its members onto its own rest shape turned
// by the placement orientation about the cluster's centroid.
TEST_F(CShapeTest, FullBlendPullsEveryClusterOfTheBatchTowardTheTurnedPlacement)
{
    cube.groups.assign(2, SPhParticleGroup{});
    cube.groups[0].first = 0;
    cube.groups[0].count = 4;
    cube.groups[0].flags = SPhParticleGroup::kFlagShapeSet;
    cube.groups[1].first = 4;
    cube.groups[1].count = 4;
    cube.groups[1].flags = SPhParticleGroup::kFlagShapeSet;
    cube.groupIndices = {0, 1, 2, 3, 4, 5, 6, 7};
    cube.groupWeights.assign(8, 1.0f);
    cube.Finish();
    CPhBody* body = Cube();
    CPhShapeConstraints* set = NewSet();
    ASSERT_TRUE(set->BuildFromGroups(body->self));
    ASSERT_EQ(set->clusters.iused, 2u);
    CVector4 placed = {0.2f, -0.5f, 0.4f, 0.7f};
    QuatNormalize(&placed);
    body->placementOrientation = placed;
    // The members sit at a shape turned otherwise and stretched, away from the rest shape.
    for (u32 i = 0; i < 8; ++i)
    {
        CVector3 r;
        QuatRotateVector(&r, cube.rest[i], kQuarterZ);
        body->positions[i] = r * (1.0f + 0.05f * f32(i)) + CVector3{1.5f, -2.0f, 0.25f};
    }
    const std::vector<CVector4> e = ProjectInline(set, body, 1.0f, 1.0f);
    for (u32 g = 0; g < 2; ++g)
    {
        CVector3 restCentre = {0, 0, 0};
        CVector3 centre = {0, 0, 0};
        for (u32 i = 4 * g; i < 4 * g + 4; ++i)
        {
            restCentre.Add(cube.rest[i] * 0.25f);
            centre.Add(body->positions[i] * 0.25f);
        }
        for (u32 i = 4 * g; i < 4 * g + 4; ++i)
        {
            CVector3 goal;
            QuatRotateVector(&goal, cube.rest[i] - restCentre, placed);
            const CVector3 moved = body->positions[i] + CVector3{e[i].x, e[i].y, e[i].z};
            EXPECT_NEAR(Length(moved - (centre + goal)), 0.0f, 2e-5f) << "cluster " << g << " member " << i;
            EXPECT_EQ(e[i].w, 1.0f) << i;
        }
    }
}

TEST_F(CShapeTest, WeightedGroupClusterContributionsSumToZero)
{
    cube.groups.push_back(SPhParticleGroup{});
    cube.groups[0].first = 0;
    cube.groups[0].count = 4;
    cube.groups[0].flags = SPhParticleGroup::kFlagShapeSet;
    cube.groups.push_back(SPhParticleGroup{}); // not a shape group
    cube.groups[1].count = 2;
    cube.groupIndices = {7, 1, 2, 4};
    cube.groupWeights = {0.2f, 1.0f, 3.0f, 0.5f};
    cube.Finish();
    CPhBody* body = Cube();
    CPhShapeConstraints* set = NewSet();
    ASSERT_TRUE(set->BuildFromGroups(body->self));
    ASSERT_EQ(set->clusters.iused, 1u);
    EXPECT_EQ(set->clusters[0].weightCount, 4u);
    body->positions[7] = body->positions[7] + CVector3{0.3f, -0.2f, 0.1f};
    body->positions[2] = body->positions[2] * 1.4f;
    const std::vector<CVector4> e = ProjectInline(set, body, 0.6f, 0.3f);
    CVector3 sum = {0, 0, 0};
    f32 weights = 0.0f;
    for (u32 i = 0; i < 8; ++i)
    {
        sum.Add({e[i].x, e[i].y, e[i].z});
        weights += e[i].w;
    }
    EXPECT_NEAR(Length(sum), 0.0f, 1e-5f);
    EXPECT_EQ(weights, 4.0f);
    EXPECT_GT(std::fabs(e[7].x) + std::fabs(e[2].x), 0.01f);
}

TEST_F(CShapeTest, ElementsWithAndWithoutExtras)
{
    std::vector<u8> records(2 * 40, 0xFF);
    const u32 first[5] = {0, 1, 2, 4, 7};
    const u32 second[4] = {1, 3, 5, 7};
    std::memcpy(records.data(), first, sizeof(first));
    std::memcpy(records.data() + 40, second, sizeof(second));
    cube.desc.elementRecords = {records.data(), 2, 0};
    CPhBody* body = Cube();
    CPhShapeConstraints* plain = NewSet();
    ASSERT_TRUE(plain->BuildFromElements(body->self, false));
    ASSERT_EQ(plain->clusters.iused, 2u);
    EXPECT_EQ(plain->clusters[0].memberCount, 4u);
    CPhShapeConstraints* extras = NewSet();
    ASSERT_TRUE(extras->BuildFromElements(body->self, true));
    EXPECT_EQ(extras->clusters[0].memberCount, 5u);
    EXPECT_EQ(extras->clusters[1].memberCount, 4u);
    EXPECT_EQ(extras->memberIndices[4], 7u);
    // Offsets about the cluster's rest centroid: they sum to zero.
    CVector3 sum = {0, 0, 0};
    for (u32 j = 0; j < 5; ++j)
        sum.Add(extras->restOffsets[j]);
    EXPECT_NEAR(Length(sum), 0.0f, 1e-6f);
    // An element naming a particle the body lacks builds nothing.
    const u32 bad[4] = {0, 1, 2, 9};
    std::memcpy(records.data() + 40, bad, sizeof(bad));
    CPhShapeConstraints* refused = NewSet();
    EXPECT_FALSE(refused->BuildFromElements(body->self, false));
    EXPECT_EQ(refused->clusters.iused, 0u);
}

// A build adds to what the set already holds, and a released set builds afresh: a projection reaches every
// cluster that the builds left and no other.
TEST_F(CShapeTest, ASetBuiltAgainProjectsEveryClusterAndAReleasedOneStartsAfresh)
{
    std::vector<u8> records(40, 0xFF);
    const u32 element[4] = {1, 3, 5, 7};
    std::memcpy(records.data(), element, sizeof(element));
    cube.desc.elementRecords = {records.data(), 1, 0};
    CPhBody* body = Cube();
    const u32 index = Zone()->CreateShapeConstraints();
    CPhShapeConstraints* set = Zone()->shapeConstraints.At(index);
    ASSERT_TRUE(set->BuildFromElements(body->self, false));
    ASSERT_TRUE(set->BuildWholeBody(body->self));
    ASSERT_EQ(set->clusters.iused, 2u);
    EXPECT_EQ(set->memberIndices[3], 7u);
    EXPECT_EQ(set->clusters[1].memberCount, 8u);
    for (u32 i = 0; i < 8; ++i)
    {
        CVector3 r;
        QuatRotateVector(&r, cube.fitting[i], kQuarterZ);
        body->positions[i] = r + CVector3{3, -1, 2};
    }
    // Both clusters were moved rigidly: no pull, and the element's members weigh in twice.
    std::vector<CVector4> e = ProjectInline(set, body, 1.0f, 0.0f);
    for (u32 i = 0; i < 8; ++i)
    {
        EXPECT_NEAR(Length(CVector3{e[i].x, e[i].y, e[i].z}), 0.0f, 1e-5f) << i;
        EXPECT_EQ(e[i].w, (i & 1) != 0 ? 2.0f : 1.0f) << i;
    }
    Zone()->shapeConstraints.Free(index);
    CPhShapeConstraints* fresh = NewSet();
    ASSERT_TRUE(fresh->BuildFromElements(body->self, false));
    ASSERT_EQ(fresh->clusters.iused, 1u);
    e = ProjectInline(fresh, body, 1.0f, 0.0f);
    for (u32 i = 0; i < 8; ++i)
        EXPECT_EQ(e[i].w, (i & 1) != 0 ? 1.0f : 0.0f) << i;
}

TEST_F(CShapeTest, RestOffsetsRefreshAndReset)
{
    CPhBody* body = Cube();
    CPhShapeConstraints* set = NewSet();
    ASSERT_TRUE(set->BuildWholeBody(body->self));
    for (u32 i = 0; i < 8; ++i)
        body->restPositions[i] = body->restPositions[i] * 2.0f;
    set->RefreshRestOffsets();
    EXPECT_FLOAT_EQ(set->restOffsets[7].x, 2.0f * cube.fitting[7].x);
    EXPECT_FLOAT_EQ(set->builtOffsets[7].x, cube.fitting[7].x);
    set->ResetRestOffsets();
    EXPECT_FLOAT_EQ(set->restOffsets[7].x, cube.fitting[7].x);
}

// Neighbour ranges and shape groups name their own slices of their lists: ranges or groups that name more entries
// in all than the list holds (overlapping slices, which would let a small asset build clusters quadratic in its size)
// are refused with nothing built; slices that share no entry are accepted.
TEST_F(CShapeTest, OverlappingMemberSlicesAreRefused)
{
    struct SCase
    {
        const char* what;
        bool groups;
        u32 listLength;  // entries in the list
        u32 secondFirst; // where the second slice of two entries starts (the first is at 0)
        bool accepted;
    };
    const SCase cases[] = {{"neighbour ranges apart", false, 4, 2, true},
                           {"neighbour ranges overlapping", false, 3, 1, false},
                           {"shape groups apart", true, 4, 2, true},
                           {"shape groups overlapping", true, 3, 0, false}};
    // The bodies keep pointing at their meshes until the zone goes.
    STestMesh meshes[4];
    std::vector<u32> ranges[4];
    std::vector<u32> neighbours[4];
    for (u32 i = 0; i < 4; ++i)
    {
        const SCase& c = cases[i];
        STestMesh& mesh = meshes[i];
        MakeUnitCube(&mesh);
        ranges[i] = {0, 2, c.secondFirst, 2};
        for (u32 k = 0; k < c.listLength; ++k)
            neighbours[i].push_back(k + 1);
        if (c.groups)
        {
            for (u32 first : {0u, c.secondFirst})
            {
                SPhParticleGroup group{};
                group.first = first;
                group.count = 2;
                group.flags = SPhParticleGroup::kFlagShapeSet;
                mesh.groups.push_back(group);
            }
            for (u32 k = 0; k < c.listLength; ++k)
            {
                mesh.groupIndices.push_back(static_cast<u16>(k + 1));
                mesh.groupWeights.push_back(1.0f);
            }
        }
        mesh.Finish();
        if (!c.groups)
        {
            mesh.desc.neighbourRanges = {ranges[i].data(), static_cast<u32>(ranges[i].size()), 0};
            mesh.desc.neighbourList = {neighbours[i].data(), static_cast<u32>(neighbours[i].size()), 0};
        }
        CPhBody* body = Body(MakeBody(mesh, 0));
        CPhShapeConstraints* set = NewSet();
        const bool built = c.groups ? set->BuildFromGroups(body->self) : set->BuildNeighbourhoods(body->self);
        EXPECT_EQ(built, c.accepted) << c.what;
        if (!c.accepted)
            EXPECT_EQ(set->clusters.iused, 0u) << c.what;
        else
            EXPECT_EQ(set->clusters.iused, c.groups ? 2u : 8u) << c.what;
    }
}

// n neighbourhood clusters (one per particle of a ring of n): every whole batch of 8 goes out as a job and the rest
// runs on the calling thread, but a set of one batch, whole or not, runs on the calling thread alone; either way the
// layers add up to the inline sum.
// One batch over a whole ring of neighbourhood clusters, fewer, as many as or more than a batch's centres, leaves
// the same bits in the layer as projecting each cluster in a batch of its own, with and without a blend towards the
// placement.
TEST_F(CShapeTest, AWholeBatchMatchesEachClusterProjectedAloneBitForBit)
{
    for (const u32 n : {3u, 8u, 9u, 20u})
        for (const f32 blend : {0.0f, 0.4f, 1.0f})
        {
            SCOPED_TRACE(testing::Message() << n << " clusters, blend " << blend);
            STestMesh line;
            std::vector<u32> ranges;
            std::vector<u32> neighbours;
            for (u32 i = 0; i < n; ++i)
            {
                line.rest.push_back({f32(i), f32(i % 2), f32(i % 3) * 0.5f});
                ranges.push_back(static_cast<u32>(neighbours.size()));
                ranges.push_back(1 + i % 3);
                for (u32 k = 1; k <= 1 + i % 3; ++k)
                    neighbours.push_back((i + k) % n);
            }
            line.Finish(0);
            line.desc.neighbourRanges = {ranges.data(), static_cast<u32>(ranges.size()), 0};
            line.desc.neighbourList = {neighbours.data(), static_cast<u32>(neighbours.size()), 0};
            CPhBody* body = Body(MakeBody(line, 0));
            for (u32 i = 0; i < n; ++i)
                body->positions[i] = {f32(i) * 1.1f, f32(i % 3) * 0.4f - 0.3f, f32(i % 2) * 0.2f + f32(i % 5) * 0.07f};
            body->placementOrientation = CVector4{0.1f, -0.3f, 0.2f, 0.9f};
            QuatNormalize(&body->placementOrientation);
            CPhShapeConstraints* set = NewSet();
            ASSERT_TRUE(set->BuildNeighbourhoods(body->self));
            ASSERT_EQ(set->clusters.iused, n);
            std::vector<CVector4> whole(n, CVector4{0.25f, -0.5f, 1.0f, 0.0f});
            std::vector<CVector4> alone = whole;
            set->ResolveOwner();
            set->ResetRestOffsets();
            const SPhConstraintAccumulators wholeAcc = {whole.data(), n, 1};
            set->ProjectBatch({set, 0, n, body->scale, 0.7f, blend, &wholeAcc});
            set->ResetRestOffsets();
            const SPhConstraintAccumulators aloneAcc = {alone.data(), n, 1};
            for (u32 c = 0; c < n; ++c)
                set->ProjectBatch({set, c, 1, body->scale, 0.7f, blend, &aloneAcc});
            ASSERT_EQ(std::memcmp(whole.data(), alone.data(), n * sizeof(CVector4)), 0);
            // Every particle took corrections.
            for (u32 i = 0; i < n; ++i)
                EXPECT_GT(whole[i].w, 0.0f) << i;
        }
}

TEST_F(CShapeTest, ProjectionJobsMatchTheInlineResult)
{
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    const struct
    {
        u32 n;
        u32 jobs;
    } cases[] = {{20, 2}, {9, 1}, {8, 0}, {5, 0}};
    for (const auto& c : cases)
    {
        STestMesh line;
        std::vector<u32> ranges;
        std::vector<u32> neighbours;
        for (u32 i = 0; i < c.n; ++i)
        {
            line.rest.push_back({f32(i), f32(i % 2), 0.0f});
            ranges.push_back(static_cast<u32>(neighbours.size()));
            ranges.push_back(2);
            neighbours.push_back((i + 1) % c.n);
            neighbours.push_back((i + 2) % c.n);
        }
        line.Finish(0);
        line.desc.neighbourRanges = {ranges.data(), static_cast<u32>(ranges.size()), 0};
        line.desc.neighbourList = {neighbours.data(), static_cast<u32>(neighbours.size()), 0};
        CPhBody* body = Body(MakeBody(line, 0));
        for (u32 i = 0; i < c.n; ++i)
            body->positions[i] = {f32(i) * 1.1f, f32(i % 3) * 0.4f, f32(i % 2) * 0.2f};
        CPhShapeConstraints* set = NewSet();
        ASSERT_TRUE(set->BuildNeighbourhoods(body->self));
        ASSERT_EQ(set->clusters.iused, c.n);
        EXPECT_EQ(set->clusters[3].memberCount, 3u);
        body->SetShapeStiffness(0.0f);
        const std::vector<CVector4> inlineResult = ProjectInline(set, body, 1.0f, 0.0f);
        set->ResetRestOffsets(); // fresh fit bases

        CLayeredKernel kernel(3, c.n);
        ASSERT_TRUE(kernel.ok);
        const SPhConstraintAccumulators acc = {kernel.entries.data(), c.n, kernel.layers};
        const u32 fences = ring.ring.GetNextFenceId();
        set->Project(1.0f, &acc, 1.0f);
        WaitForPhaseCounter(&body->jobCounter, "<sync>");
        EXPECT_EQ(ring.ring.GetNextFenceId() - fences, c.jobs) << c.n << " clusters";
        for (u32 i = 0; i < c.n; ++i)
        {
            const CVector4 sum = kernel.Sum(i);
            EXPECT_NEAR(sum.x, inlineResult[i].x, 1e-4f) << c.n << " clusters, particle " << i;
            EXPECT_NEAR(sum.y, inlineResult[i].y, 1e-4f) << c.n << " clusters, particle " << i;
            EXPECT_EQ(sum.w, 3.0f) << c.n << " clusters, particle " << i;
        }
    }
}

// The cluster pull's vector path against its portable one, to the last bit: with and without indices, weights,
// scratch and rigid goals, over positions of mixed magnitudes, a rotation of no special angle and a layer that
// already holds sums (so the adds themselves are compared).
TEST(CClusterCorrectionsTest, TheVectorPathMatchesThePortableOneBitForBit)
{
    constexpr u32 kParticles = 9;
    const CVector3 x[kParticles] = {{0.1f, -2.3f, 7.7f},      {1e-7f, 3.25f, -0.0f},   {123.456f, 0.001f, -9.5f},
                                    {-4.2f, 4.2f, 1e5f},      {0.333f, 0.667f, 0.999f}, {-1e-3f, -1e-3f, 2e-3f},
                                    {5.5f, -6.25f, 0.125f},   {3e3f, -2e-4f, 17.0f},    {-0.7f, 0.9f, -1.1f}};
    const CVector3 offsets[kParticles] = {{0.5f, 0.5f, -0.5f},  {-0.5f, 0.5f, 0.5f},  {1.25f, -0.75f, 0.1f},
                                          {-2.0f, 0.3f, 0.0f},  {0.01f, 9.0f, -3.0f}, {1e-6f, -1e-6f, 4.0f},
                                          {7.0f, 7.0f, 7.0f},   {-0.2f, -0.4f, 0.6f}, {0.0f, 0.0f, 1.0f}};
    const u16 indices[6] = {8, 0, 3, 7, 2, 5};
    const f32 weights[kParticles] = {0.25f, 1.0f, 0.7f, 3.5f, 1e-3f, 0.9f, 0.5f, 2.0f, 0.125f};
    CVector4 q = {0.1f, -0.7f, 0.3f, 0.6f};
    QuatNormalize(&q);
    struct SCase
    {
        bool indexed;
        bool weighted;
        bool scratch;
        bool rigid;
        u32 n;
    };
    const SCase cases[] = {
        {false, false, true, false, kParticles}, {true, false, true, false, 6}, {true, true, true, false, 6},
        {false, true, false, false, kParticles}, {true, true, false, true, 6},  {false, false, true, true, 1},
        {true, true, true, false, 1},
    };
    for (const SCase& c : cases)
    {
        SPhIndexWeights members;
        members.count = c.n;
        members.indices = c.indexed ? indices : nullptr;
        members.weights = c.weighted ? weights : nullptr;
        SPhClusterGoals goals;
        goals.centre = {0.4f, -1.3f, 2.9f};
        QuatToMatrix33(&goals.rotation, q);
        goals.scale = 1.0625f;
        goals.stiffness = 0.37f;
        goals.rigid = c.rigid;
        CVector4 vector[kParticles], portable[kParticles], scratch[kParticles];
        for (u32 i = 0; i < kParticles; ++i)
            vector[i] = portable[i] = {0.3f * f32(i), -1.7f, 1e-4f * f32(i), f32(i)};
        PhAddClusterCorrections(vector, x, offsets, members, c.n, goals, c.scratch ? scratch : nullptr);
        PhAddClusterCorrectionsPortable(portable, x, offsets, members, c.n, goals, c.scratch ? scratch : nullptr);
        EXPECT_EQ(std::memcmp(vector, portable, sizeof(vector)), 0)
            << "indexed " << c.indexed << " weighted " << c.weighted << " scratch " << c.scratch << " rigid "
            << c.rigid << " n " << c.n;
        // Each member's entry gained exactly one weight, and only members' entries changed.
        for (u32 i = 0; i < kParticles; ++i)
        {
            bool member = false;
            for (u32 j = 0; j < c.n; ++j)
                member = member || (c.indexed ? indices[j] : j) == i;
            EXPECT_EQ(vector[i].w, f32(i) + (member ? 1.0f : 0.0f));
        }
    }
}
// Where a projection's scratch comes from: the record itself up to its inline size, else the thread's stack
// allocator, else the fallback, else nothing; each is given back when the scratch goes, and an inline request
// leaves the thread's stack untouched.
TEST(CPhScratchTest, SmallRequestsStayInlineAndLargerOnesTakeTheStackThenTheFallback)
{
    enum class ESource
    {
        Inline,
        Stack,
        Fallback,
        None
    };
    struct SCase
    {
        const char* what;
        u64 bytes;
        bool threadStack;
        bool fallback;
        ESource expected;
    };
    const SCase cases[] = {
        {"one byte", 1, true, true, ESource::Inline},
        {"exactly the inline size", 256, true, true, ESource::Inline},
        {"inline without any allocator", 256, false, false, ESource::Inline},
        {"one byte past inline", 257, true, true, ESource::Stack},
        {"past inline, no thread stack", 257, false, true, ESource::Fallback},
        {"larger than the thread stack", 1 << 20, true, true, ESource::Fallback},
        {"larger than the thread stack, no fallback", 1 << 20, true, false, ESource::None},
        {"past inline, nothing", 4096, false, false, ESource::None},
    };
    for (const SCase& c : cases)
    {
        std::unique_ptr<CThreadStack> stack = c.threadStack ? std::make_unique<CThreadStack>() : nullptr;
        ASSERT_TRUE(stack == nullptr || stack->ok) << c.what;
        const u64 entriesBefore = stack != nullptr ? stack->Entries() : 0;
        CTestAllocator fallback;
        {
            CPhScratch<256> scratch(c.bytes, c.fallback ? &fallback : nullptr);
            const bool fromStack =
                scratch.data != nullptr && GetThreadStackAllocator() != nullptr &&
                GetThreadStackAllocator()->Owns(scratch.data, c.bytes);
            const ESource source = scratch.IsInline()             ? ESource::Inline
                                   : fromStack                    ? ESource::Stack
                                   : fallback.live != 0           ? ESource::Fallback
                                   : scratch.data == nullptr      ? ESource::None
                                                                  : ESource::Inline;
            EXPECT_EQ(source, c.expected) << c.what;
            if (scratch.data != nullptr)
            {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(scratch.data) % 16, 0u) << c.what;
                std::memset(scratch.data, 0x5a, c.bytes);
            }
            if (stack != nullptr && c.expected != ESource::Stack)
            {
                EXPECT_EQ(stack->Entries(), entriesBefore) << c.what;
            }
        }
        EXPECT_EQ(fallback.live, 0) << c.what;
        EXPECT_EQ(fallback.allocations, c.expected == ESource::Fallback ? 1u : 0u) << c.what;
        if (stack != nullptr)
        {
            EXPECT_EQ(stack->Entries(), entriesBefore) << c.what;
        }
    }
}
} // namespace
