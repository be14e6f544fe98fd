/*
 * Checks how a body applies its constraints, first as whole projection passes over a two-particle
 * body, then as the averaging step fed with hand-made accumulators. The fixture supplies a pair at
 * rest length 1, and most tests stretch it to 2, so the error to close is 1. The accumulator tests
 * lay out entries layer after layer, with xyz as a summed correction and w as its weight, and
 * compare the resulting move with the mean worked out by hand. The last test does the same for the
 * velocity sums kept in the contact records.
 */
#include "physics/tests/body_test_support.h"
#include "physics/tests/thread_ring.h"

#include "physics/ph_records.h"

#include <cmath>
#include <cstring>

using namespace NZyrEngine;

namespace
{
class CProjectionTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        ASSERT_TRUE(stack.ok);
        // A pair of particles 1 apart with one distance record.
        pair.rest = {{0, 0, 0}, {1, 0, 0}};
        // The rest positions must be filled in before this call, and the distance record is
        // attached to the finished description.
        pair.Finish(0);
        const u32 ab[2] = {0, 1};
        // Only the first 8 of the 48 bytes are set, to the two particle indices; the rest stay
        // zero.
        record.assign(48, 0);
        std::memcpy(record.data(), ab, sizeof(ab));
        // The description points into the record vector, so the vector must not be resized or
        // freed while bodies are made from this mesh.
        pair.desc.distanceRecords = {record.data(), 1, 0};
    }
    // The pair stretched to length 2 with a distance set of the given stiffness in slot 1.
    CPhBody* StretchedPair(f32 stiffness)
    {
        CPhBody* body = Body(MakeBody(pair, 0));
        body->distanceSet1 = Zone()->CreateDistanceConstraints();
        CPhDistanceConstraints* set = Zone()->distanceConstraints.At(body->distanceSet1);
        EXPECT_TRUE(set->Build(body->self, 0));
        // Written after Build, so the value asked for by the test is the one in force during
        // projection.
        set->stiffness = stiffness;
        // Only particle 1 moves, and only after Build, so the set is built while the particles are
        // still 1 apart.
        body->positions[1] = {2, 0, 0};
        return body;
    }
    f32 Length01(const CPhBody* body) { return Length(body->positions[1] - body->positions[0]); }

    CThreadStack stack;
    STestMesh pair;
    std::vector<u8> record;
};

TEST_F(CProjectionTest, IterationClosesTheErrorAndKeepsTheCentroid)
{
    CPhBody* body = StretchedPair(1.0f);
    body->ProjectInternalConstraints(1.0f);
    EXPECT_NEAR(Length01(body), 1.0f, 1e-6f);
    // Equal shares of the error move the ends from 0 and 2 to 0.5 and 1.5: the sum of x stays 2
    // and the largest single move is 0.5.
    EXPECT_NEAR(body->positions[0].x + body->positions[1].x, 2.0f, 1e-6f);
    EXPECT_NEAR(body->maxCorrection, 0.5f, 1e-6f);
    // The projection must leave nothing behind on the thread stack.
    EXPECT_EQ(stack.Entries(), 0u);
}

TEST_F(CProjectionTest, PeriodsPickTheLastSubStepsAndScaleTheFraction)
{
    struct SCase
    {
        u32 period;
        u32 subStep;
        bool runs;
        f32 fractionScale;
    };
    // With 4 sub-steps, period 3 skips only sub-step 0, and period 2 skips 0 and 1. The fraction
    // grows by the whole quotient: 4 / 2 = 2, but 4 / 3 gives 1. Period 0 runs with the fraction
    // unscaled.
    const SCase cases[] = {{3, 0, false, 0}, {3, 1, true, 1}, {3, 3, true, 1}, {2, 1, false, 0},
                           {2, 2, true, 2},  {2, 3, true, 2}, {0, 0, true, 1}};
    Zone()->subStepCount = 4;
    for (const SCase& c : cases)
    {
        // A fresh body for each case, so the error starts at 1 again. For period 2 the share
        // closed is 1 - 0.5^0.5, about 0.293, which leaves a length near 1.707.
        CPhBody* body = StretchedPair(0.5f);
        body->distancePeriod = c.period;
        Zone()->subStepIndex = c.subStep;
        body->ProjectInternalConstraints(0.25f);
        // Stiffness 1 - 0.5^f closes that share of the error of 1.
        const f32 expected = c.runs ? 2.0f - (1.0f - std::pow(0.5f, 0.25f * c.fractionScale)) : 2.0f;
        EXPECT_NEAR(Length01(body), expected, 1e-5f) << c.period << " " << c.subStep;
    }
}

TEST_F(CProjectionTest, PrimaryShapeOnlySkipsTheOtherSets)
{
    CPhBody* body = StretchedPair(1.0f);
    body->params.behaviourFlags |= CPhShapeConstraints::kBehaviourRigidGoals;
    body->ProjectInternalConstraints(1.0f);
    // Exact comparison: with this flag the distance set must not touch the positions, even at full
    // stiffness.
    EXPECT_EQ(Length01(body), 2.0f);
    // Shape set 1 still runs: the pair is pulled to its rest shape.
    body->shapeSet1 = Zone()->CreateShapeConstraints();
    // Built while the pair is still 2 long, yet the projection ends at 1, so the goal comes from
    // the rest shape and not from the positions at build time.
    ASSERT_TRUE(Zone()->shapeConstraints.At(body->shapeSet1)->BuildWholeBody(body->self));
    body->ProjectInternalConstraints(1.0f);
    EXPECT_NEAR(Length01(body), 1.0f, 1e-5f);
}

TEST_F(CProjectionTest, FinalizationAveragesAndLeavesUnweightedParticles)
{
    CPhBody* body = StretchedPair(1.0f);
    std::vector<CVector4> entries = {{2, 0, 0, 2}, {5, 0, 0, 0}, {0, 4, 0, 1}, {7, 0, 0, -1}};
    // Two particles and two layers: entries 0 and 2 belong to particle 0, entries 1 and 3 to
    // particle 1. Without written-words both layers are summed.
    const SPhConstraintAccumulators acc = {entries.data(), 2, 2};
    // Copied first, because the finalisation changes the positions in place.
    const CVector3 p0 = body->positions[0];
    const CVector3 p1 = body->positions[1];
    // Particle 0: (2 + 0, 0 + 4) / 3; particle 1: weight -1, left alone.
    const f32 largest = body->FinalizeConstraintsAccumulators(acc, 0);
    EXPECT_FLOAT_EQ(body->positions[0].x, p0.x + 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(body->positions[0].y, p0.y + 4.0f / 3.0f);
    EXPECT_EQ(body->positions[1].x, p1.x);
    // The return value is the length of the largest move: sqrt(2² + 4²) / 3, about 1.49.
    EXPECT_FLOAT_EQ(largest, std::sqrt(20.0f) / 3.0f);
}

TEST_F(CProjectionTest, WrittenLayersAreClearedAtFirstUseAndOnlyTheyAreSummed)
{
    CPhBody* body = StretchedPair(1.0f);
    // Two layers of stale values; only layer 0 (this thread's, no kernel) is written.
    const f32 stale = std::nanf("");
    std::vector<CVector4> entries(4, CVector4{stale, stale, stale, stale});
    u32 written[2] = {0, 0};
    const SPhConstraintAccumulators acc = {entries.data(), 2, 2, written};
    CVector4* layer = acc.Layer();
    EXPECT_EQ(layer, entries.data());
    EXPECT_EQ(written[0], 1u);
    EXPECT_EQ(written[1], 0u);
    EXPECT_EQ(entries[1].w, 0.0f) << "cleared at its first use";
    // Add also raises the weight by 1, which is why the mean further down is 3 / 1.
    SPhConstraintAccumulators::Add(layer, 0, {3, 0, 0});
    EXPECT_EQ(acc.Layer(), layer);
    EXPECT_EQ(entries[0].x, 3.0f) << "not cleared again";
    const CVector3 p0 = body->positions[0];
    body->FinalizeConstraintsAccumulators(acc, 0);
    EXPECT_FLOAT_EQ(body->positions[0].x, p0.x + 3.0f) << "the stale layer 1 is left out";
    // Particle 1 received no correction; its cleared weight of 0 leaves it in place.
    EXPECT_TRUE(std::isfinite(body->positions[1].x));
}

// The finalisation against its definition, bit for bit: per particle the entries of the written layers, in layer
// order, added from zero, the mean added to the position, and the largest move. Up to and past the number of
// written layers the pass lists once, with stale NaN layers left out and a -0 entry over a -0 position (a sum that
// started from the first entry rather than zero would keep the -0).
TEST_F(CProjectionTest, FinalizationSumsTheWrittenLayersInOrderFromZeroHoweverManyAreWritten)
{
    struct SCase
    {
        const char* what;
        u32 layers;
        // Otherwise layer l is stale when l % unwrittenEvery is 1. For 20 layers, 5 drops layers
        // 1, 6, 11 and 16 and leaves 16; 7 drops 1, 8 and 15 and leaves 17.
        u32 unwrittenEvery; // 0: every layer written
        bool writtenWords;
    };
    const SCase cases[] = {
        {"one layer", 1, 0, true},
        {"three layers, the middle one stale", 3, 2, true},
        {"no written-words: every layer counts", 5, 0, false},
        {"sixteen written of twenty", 20, 5, true},
        {"seventeen written of twenty", 20, 7, true},
        {"twenty written", 20, 0, true},
    };
    constexpr u32 kParticles = 5;
    STestMesh five;
    for (u32 i = 0; i < kParticles; ++i)
        five.rest.push_back({f32(i), 0, 0});
    five.Finish(0);
    for (const SCase& c : cases)
    {
        CPhBody* body = Body(MakeBody(five, 0));
        std::vector<u32> written(c.layers, 1);
        for (u32 l = 0; c.unwrittenEvery != 0 && l < c.layers; ++l)
            written[l] = (l % c.unwrittenEvery) == 1 ? 0u : 1u;
        std::vector<CVector4> entries(u64(c.layers) * kParticles);
        for (u32 l = 0; l < c.layers; ++l)
            for (u32 i = 0; i < kParticles; ++i)
            {
                // The values differ by layer and particle, so adding the layers in another order
                // can round differently and fail the bitwise comparison.
                const f32 v = 0.1f * f32(l + 1) + 0.37f * f32(i) - 1e-3f * f32(l * i);
                // The weight i % 3 is 0 for particles 0 and 3, so these two must stay put although
                // their sums are not zero.
                entries[l * kParticles + i] =
                    written[l] != 0 ? CVector4{v, -v * 0.5f, 1e-7f * f32(l), f32(i % 3)} : CVector4{NAN, NAN, NAN, NAN};
            }
        // Particle 4: -0 entries on a -0 position, weight 1 from layer 0 alone.
        for (u32 l = 0; l < c.layers; ++l)
            if (written[l] != 0)
                entries[l * kParticles + 4] = l == 0 ? CVector4{-0.0f, 0.25f, 0.0f, 1.0f} : CVector4{-0.0f, 0, 0, 0};
        // Under IEEE rules 0 + -0 is +0, so a sum begun at zero turns this x into +0, while -0 +
        // -0 would stay -0.
        body->positions[4] = {-0.0f, 1.0f, 2.0f};
        std::vector<CVector3> expected(body->positions.Data(), body->positions.Data() + kParticles);
        f32 largest = 0.0f;
        for (u32 i = 0; i < kParticles; ++i)
        {
            CVector4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
            for (u32 l = 0; l < c.layers; ++l)
            {
                if (c.writtenWords && written[l] == 0)
                    continue;
                const CVector4& e = entries[l * kParticles + i];
                sum = {sum.x + e.x, sum.y + e.y, sum.z + e.z, sum.w + e.w};
            }
            // Written as a negation so that a NaN weight is skipped too, along with zero and
            // negative ones.
            if (!(sum.w > 0.0f))
                continue;
            // Multiplying by the reciprocal can round differently from dividing each component, so
            // this form matters for the bitwise match.
            const CVector3 d = CVector3{sum.x, sum.y, sum.z} * (1.0f / sum.w);
            expected[i].Add(d);
            largest = std::fmax(largest, Dot(d, d));
        }
        const SPhConstraintAccumulators acc = {entries.data(), kParticles, c.layers,
                                               c.writtenWords ? written.data() : nullptr};
        const f32 got = body->FinalizeConstraintsAccumulators(acc, 0);
        // memcmp tells -0 from +0, which == on floats would treat as equal.
        EXPECT_EQ(std::memcmp(body->positions.Data(), expected.data(), sizeof(CVector3) * kParticles), 0) << c.what;
        EXPECT_EQ(got, std::sqrt(largest)) << c.what;
        EXPECT_TRUE(std::signbit(body->positions[4].x) == std::signbit(expected[4].x)) << c.what;
    }
}

TEST_F(CProjectionTest, FinalizationInBatchesMatchesOneThread)
{
    CLayeredKernel kernel(3, 600);
    ASSERT_TRUE(kernel.ok);
    CThreadRing ring;
    ASSERT_TRUE(ring.ok);
    STestMesh many;
    for (u32 i = 0; i < 600; ++i)
        many.rest.push_back({f32(i), 0, 0});
    many.Finish(0);
    CPhBody* body = Body(MakeBody(many, 0));
    // Fills layer 0 only. There are no written-words, so the other layers are summed as well and
    // must contribute nothing.
    for (u32 i = 0; i < 600; ++i)
        kernel.entries[i] = {f32(i % 7), 0, 0, 1};
    const SPhConstraintAccumulators acc = {kernel.entries.data(), 600, kernel.layers};
    // The second argument selects the target: 1 adds the means to the velocities, 0 in the tests
    // above to the positions. The largest value of i % 7 is 6.
    EXPECT_FLOAT_EQ(body->FinalizeConstraintsAccumulators(acc, 1), 6.0f);
    for (u32 i = 0; i < 600; ++i)
        EXPECT_EQ(body->velocities[i].x, f32(i % 7)) << i;
}

TEST_F(CProjectionTest, VelocityAccumulatorsApplyTheMeanAndClearEveryRecord)
{
    CPhBody* body = Body(MakeBody(pair, 0));
    body->contactRecords[0].sum[0] = 3.0f;
    body->contactRecords[0].count = 2.0f;
    // A sum without weight must not reach the velocity, yet it has to be cleared, or it would leak
    // into a later pass.
    body->contactRecords[1].sum[1] = 9.0f; // weight 0
    body->ApplyVelocityAccumulators();
    // 3 / 2 = 1.5, the sum over the count.
    EXPECT_FLOAT_EQ(body->velocities[0].x, 1.5f);
    EXPECT_EQ(body->velocities[1].y, 0.0f);
    EXPECT_EQ(body->contactRecords[1].sum[1], 0.0f);
    EXPECT_EQ(body->contactRecords[0].count, 0.0f);
}
} // namespace
