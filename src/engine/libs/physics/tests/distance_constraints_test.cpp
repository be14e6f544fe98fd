/*
 * Checks how a set of distance constraints moves pairs of particles back towards their rest
 * lengths. The fixture makes a small body whose descriptor carries the pairs, a set is created in
 * the zone and built from that body, and a projection adds corrections and weights per particle to
 * an accumulator that the tests read. Further tests cover the adaptation of rest lengths to a
 * deformed rest shape, the stiffness of one iteration, the state of a set created after a release,
 * and the split of a large set into jobs.
 */
#include "physics/tests/body_test_support.h"
#include "physics/tests/thread_ring.h"

#include "os/task_kernel.h"
#include "physics/internal_constraints.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_records.h"

#include <cmath>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// Distance records as the descriptor lays them out: 48 bytes each, the two particle indices first.
std::vector<u8> DistanceRecords(const std::vector<std::pair<u32, u32>>& pairs)
{
    // The 40 bytes behind each index pair keep the filler 0xCD, so a correct rest length in a test
    // cannot have been read from a record.
    std::vector<u8> bytes(pairs.size() * 48, 0xCD);
    for (size_t i = 0; i < pairs.size(); ++i)
    {
        const u32 ab[2] = {pairs[i].first, pairs[i].second};
        std::memcpy(bytes.data() + i * 48, ab, sizeof(ab));
    }
    return bytes;
}

class CDistanceTest : public CBodyTest
{
protected:
    // A body of n particles on the x axis (rest spacing 1) with the given pairs as distance records.
    CPhBody* Chain(u32 n, const std::vector<std::pair<u32, u32>>& pairs)
    {
        // The descriptor receives a bare pointer into records, so the bytes live in the fixture
        // and outlast this call. A second call overwrites the mesh and the records of the first.
        mesh.rest.clear();
        for (u32 i = 0; i < n; ++i)
            mesh.rest.push_back({f32(i), 0.0f, 0.0f});
        mesh.Finish(0);
        records = DistanceRecords(pairs);
        mesh.desc.distanceRecords = {records.data(), static_cast<u32>(pairs.size()), 0};
        return Body(MakeBody(mesh, 0));
    }
    CPhDistanceConstraints* NewSet() { return Zone()->distanceConstraints.At(Zone()->CreateDistanceConstraints()); }
    // Projects the set once on this thread into a one-layer accumulator; returns the entries.
    std::vector<CVector4> ProjectInline(CPhDistanceConstraints* set, const CPhBody* body, f32 strength = 1.0f)
    {
        std::vector<CVector4> entries(body->GetParticleCount(), CVector4{0, 0, 0, 0});
        const SPhConstraintAccumulators acc = {entries.data(), body->GetParticleCount(), 1};
        // The batch is put together by hand here, so the owner has to be resolved by hand before
        // it runs.
        set->ResolveOwner();
        // The range from 0 to iused covers the whole set. With the default strength a new set gets
        // stiffness 1, which applies the full correction in a single pass.
        const CPhDistanceConstraints::SBatch batch = {
            set, 0, static_cast<u32>(set->constraints.iused), body->scale, set->IterationStiffness(strength, 1.0f),
            &acc};
        set->ProjectBatch(batch);
        return entries;
    }

    STestMesh mesh;
    std::vector<u8> records;
};

TEST_F(CDistanceTest, BuildTakesPairsAndRestLengthsFromTheDescriptor)
{
    CPhBody* body = Chain(3, {{0, 1}, {0, 2}});
    body->params.distanceStretchSlack = 0.25f;
    CPhDistanceConstraints* set = NewSet();
    ASSERT_TRUE(set->Build(body->self, 2));
    ASSERT_EQ(set->constraints.iused, 2u);
    EXPECT_EQ(set->constraints[1].b, 2u);
    // Particles 0 and 2 rest at x = 0 and x = 2, so the expected length 2 is measured on the rest
    // shape.
    EXPECT_FLOAT_EQ(set->restLengths[1], 2.0f);
    EXPECT_EQ(set->mode, 2);
    EXPECT_EQ(set->stretchSlack, 0.25f);
    EXPECT_EQ(set->parent.index, body->self.index);
    // A pair naming a particle the body lacks builds nothing.
    CPhBody* other = Chain(2, {{0, 5}});
    EXPECT_FALSE(NewSet()->Build(other->self, 0));
}

TEST_F(CDistanceTest, ErrorsByModeAndSlack)
{
    struct SCase
    {
        i64 mode;
        f32 slack;
        f32 length; // current distance, rest length 1
        f32 moveA;  // correction of particle a along +x
    };
    const SCase cases[] = {
        {0, 0.0f, 1.2f, 0.1f},  {0, 0.0f, 0.8f, -0.1f},  {0, 0.1f, 1.05f, 0.0f}, {0, 0.1f, 0.95f, 0.0f},
        {0, 0.1f, 1.2f, 0.05f}, {0, 0.1f, 0.8f, -0.05f}, {2, 0.0f, 0.8f, 0.0f},  {2, 0.0f, 1.2f, 0.1f},
        {1, 0.0f, 1.2f, 0.0f},  {1, 0.0f, 0.8f, -0.1f},
    };
    CPhBody* body = Chain(2, {{0, 1}});
    for (const SCase& c : cases)
    {
        CPhDistanceConstraints* set = NewSet();
        // The slacks must be in the parameters before Build, which copies them into the set.
        body->params.distanceStretchSlack = body->params.distanceCompressionSlack = c.slack;
        ASSERT_TRUE(set->Build(body->self, static_cast<i32>(c.mode)));
        // Moved only after Build. The next case builds again with this particle still displaced
        // and expects rest length 1 all the same, so Build must not measure current positions.
        body->positions[1] = {c.length, 0.0f, 0.0f};
        const std::vector<CVector4> e = ProjectInline(set, body);
        EXPECT_NEAR(e[0].x, c.moveA, 1e-6f) << c.mode << " " << c.slack << " " << c.length;
        EXPECT_NEAR(e[1].x, -c.moveA, 1e-6f);
        EXPECT_EQ(e[0].w, 1.0f) << "every pair adds a weight";
        EXPECT_EQ(e[1].w, 1.0f);
    }
    CPhDistanceConstraints* inert = NewSet();
    ASSERT_TRUE(inert->Build(body->self, 3));
    // Mode 3 does not even add a weight, unlike a pair that is merely within its slack.
    EXPECT_EQ(ProjectInline(inert, body)[0].w, 0.0f);
}

// At distance zero there is no direction to normalise, so the y axis stands in for it. The error
// is the full rest length 1, about half for each particle, and the bounds of 0.49 leave room for a
// small tolerance.
TEST_F(CDistanceTest, CoincidentParticlesArePushedApartAlongY)
{
    CPhBody* body = Chain(2, {{0, 1}});
    CPhDistanceConstraints* set = NewSet();
    ASSERT_TRUE(set->Build(body->self, 0));
    body->positions[1] = body->positions[0];
    const std::vector<CVector4> e = ProjectInline(set, body);
    EXPECT_LT(e[0].y, -0.49f);
    EXPECT_GT(e[1].y, 0.49f);
    EXPECT_EQ(e[0].x, 0.0f);
    EXPECT_TRUE(std::isfinite(e[0].y));
}

TEST_F(CDistanceTest, RestLengthsFollowThePlasticRestShape)
{
    CPhBody* body = Chain(2, {{0, 1}});
    body->params.distanceStretchSlack = 0.1f;
    CPhDistanceConstraints* set = NewSet();
    ASSERT_TRUE(set->Build(body->self, 0));
    body->restPositions[1] = body->restPositions[0] + CVector3{1.05f, 0, 0};
    set->AdaptRestLengths();
    // A length of 1.05 is still within 1 x 1.1, so the rest length stays.
    EXPECT_FLOAT_EQ(set->restLengths[0], 1.0f);
    body->restPositions[1] = body->restPositions[0] + CVector3{1.5f, 0, 0};
    body->scale = 2.0f; // the adaptation compares unscaled lengths
    set->AdaptRestLengths();
    // Now 1.5 is beyond the limit, and the new rest length is the one whose limit is exactly 1.5:
    // 1.5 / 1.1 is about 1.364.
    EXPECT_FLOAT_EQ(set->restLengths[0], 1.5f / 1.1f);
    // A slack that would divide by zero leaves the stretch side alone.
    set->ResetRestLengths();
    // The rest positions are still 1.5 apart, so the reset restores the built length instead of
    // measuring again.
    EXPECT_EQ(set->restLengths[0], 1.0f);
    set->stretchSlack = -1.0f;
    set->AdaptRestLengths();
    EXPECT_TRUE(std::isfinite(set->restLengths[0]));
    EXPECT_EQ(set->restLengths[0], 1.0f);
}

TEST_F(CDistanceTest, IterationStiffness)
{
    CPhDistanceConstraints set;
    set.stiffness = 0.5f;
    // The result follows 1 - (1 - stiffness * strength)^t, with t the second argument. Here 0.5 *
    // 2 = 1, which leaves no error whatever t is; a strength of 0 gives 0.
    EXPECT_EQ(set.IterationStiffness(2.0f, 0.25f), 1.0f);
    EXPECT_EQ(set.IterationStiffness(0.0f, 0.25f), 0.0f);
    EXPECT_FLOAT_EQ(set.IterationStiffness(1.0f, 0.5f), 1.0f - std::sqrt(0.5f));
    // Two applications at half the frame leave the error of one at the whole frame.
    const f32 s = set.IterationStiffness(1.0f, 0.5f);
    EXPECT_FLOAT_EQ((1.0f - s) * (1.0f - s), 1.0f - set.IterationStiffness(1.0f, 1.0f));
}

TEST_F(CDistanceTest, ReleasedSetStartsFresh)
{
    CPhBody* body = Chain(2, {{0, 1}});
    const u32 index = Zone()->CreateDistanceConstraints();
    CPhDistanceConstraints* set = Zone()->distanceConstraints.At(index);
    ASSERT_TRUE(set->Build(body->self, 0));
    set->stiffness = 0.3f;
    Zone()->distanceConstraints.Free(index);
    CPhDistanceConstraints* again = Zone()->distanceConstraints.At(Zone()->CreateDistanceConstraints());
    // Neither the stiffness 0.3, the pair nor the owner of the freed set may show up in a newly
    // created one.
    EXPECT_EQ(again->stiffness, 1.0f);
    EXPECT_EQ(again->constraints.iused, 0u);
    EXPECT_EQ(again->ResolveOwner(), nullptr);
}

// 300 pairs go out as a job of 256 and one of 44; the layers of the threads add up to the one-thread result.
TEST_F(CDistanceTest, ProjectionJobsMatchTheInlineResult)
{
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    std::vector<std::pair<u32, u32>> pairs;
    // The two indices of a pair never coincide, since 6i + 1 is odd and so no multiple of 100. The
    // pattern repeats after 100 steps, so each particle occurs three times as first and three
    // times as second.
    for (u32 i = 0; i < 300; ++i)
        pairs.push_back({i % 100, (i * 7 + 1) % 100});
    CPhBody* body = Chain(100, pairs);
    for (u32 i = 0; i < 100; ++i)
        body->positions[i] = {f32(i) * 1.1f, f32(i % 3) * 0.1f, 0.0f};
    CPhDistanceConstraints* set = NewSet();
    ASSERT_TRUE(set->Build(body->self, 0));
    const std::vector<CVector4> inlineResult = ProjectInline(set, body, 0.7f);

    CLayeredKernel kernel(3, 100);
    ASSERT_TRUE(kernel.ok);
    const SPhConstraintAccumulators acc = {kernel.entries.data(), 100, kernel.layers};
    const u32 fences = ring.ring.GetNextFenceId();
    set->Project(1.0f, &acc, 0.7f);
    // The entries may only be read once the jobs have finished, hence the wait before the sums.
    WaitForPhaseCounter(&body->jobCounter, "<sync>");
    EXPECT_EQ(ring.ring.GetNextFenceId() - fences, 2u);
    // Every pair weighs on both its particles once.
    f32 weights = 0.0f;
    for (const CVector4& e : inlineResult)
        weights += e.w;
    // 300 pairs with two particles each give 600, or 6 per particle.
    EXPECT_EQ(weights, 600.0f);
    for (u32 i = 0; i < 100; ++i)
    {
        const CVector4 sum = kernel.Sum(i);
        // Adding in another order changes the rounding, so the corrections get a tolerance; the
        // weights are small whole numbers and must match exactly.
        EXPECT_NEAR(sum.x, inlineResult[i].x, 1e-5f) << i;
        EXPECT_NEAR(sum.y, inlineResult[i].y, 1e-5f) << i;
        EXPECT_EQ(sum.w, inlineResult[i].w) << i;
    }
}
} // namespace
