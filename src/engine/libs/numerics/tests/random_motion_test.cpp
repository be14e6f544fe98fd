/*
 * Drives CRandomMotion tick by tick and checks the path of its current value between random
 * targets. Init picks a phase from the starting value; Update then waits out a delay or advances a
 * move, drawing a new target when none is in progress. Targets come from three ranges, often
 * narrowed to a single point so that the target is known despite the random draw. The fixture
 * installs the thread's generator before any motion runs.
 */
#include "numerics/random_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace NZyrEngine;

namespace
{
// gtest builds a new fixture for each test, so every test starts the same random sequence from
// seed 2024.
class RandomMotionTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(SetThreadRandom(&random)); }
    // Runs before the random member is destroyed, so the thread is not left with a dangling
    // pointer.
    void TearDown() override { SetThreadRandom(nullptr); }

    // Runs ticks until the value reaches the target of the move in progress (at most limit ticks); the values seen.
    static std::vector<f32> RunMove(CRandomMotion* m, int limit = 10000)
    {
        std::vector<f32> values;
        // segmentsLeft is 0 between moves, so the loop condition means something only after one
        // tick has started a move. No delay may be pending: a waiting tick leaves segmentsLeft at
        // 0 and the result would be a single value.
        m->Update();
        values.push_back(m->current);
        while (m->segmentsLeft != 0 && int(values.size()) < limit)
        {
            m->Update();
            values.push_back(m->current);
        }
        return values;
    }

    CRandom random{2024};
};

TEST_F(RandomMotionTest, InitChoosesTheFirstPhaseFromTheStartingValue)
{
    struct SCase
    {
        f32 value;
        i32 alternate;
        u8 phase;
    };
    const SFloatRange a = {0.0f, 1.0f}, b = {2.0f, 3.0f}, c = {4.0f, 5.0f};
    // Range bounds count as inside: 2.0 and 3.0 both give phase 1. Elsewhere the alternate flag
    // matters: 4.5 gives 2 with it and 3 without, 0.5 gives 0 and 1.
    const SCase cases[] = {{2.0f, 1, 1}, {3.0f, 1, 1}, {2.5f, 0, 1}, {4.5f, 1, 2},
                           {4.5f, 0, 3}, {0.5f, 1, 0}, {0.5f, 0, 1}, {9.0f, 1, 0}};
    for (const SCase& s : cases)
    {
        CRandomMotion m;
        m.Init(s.value, a, b, c, {1.0f, 1.0f}, {1.0f, 1.0f}, 0, s.alternate);
        EXPECT_EQ(m.phase, s.phase) << s.value << " " << s.alternate;
        EXPECT_EQ(m.current, s.value);
        EXPECT_EQ(m.segEnd, s.value);
        EXPECT_EQ(m.segmentsLeft, 0);
        EXPECT_EQ(m.delay, 0.0f);
    }
}

TEST_F(RandomMotionTest, ConstantSpeedStopsExactlyOnEachTarget)
{
    CRandomMotion m;
    // Starts inside rangeB; not alternating, so the targets are C, A, C, A, ...
    m.Init(0.5f, {0.0f, 0.0f}, {0.0f, 1.0f}, {10.0f, 10.0f}, {0.3f, 0.3f}, {1.0f, 1.0f}, CRandomMotion::kConstantSpeed,
           0);
    for (f32 target : {10.0f, 0.0f, 10.0f})
    {
        const f32 from = m.current;
        const std::vector<f32> values = RunMove(&m);
        ASSERT_EQ(m.target, target);
        EXPECT_EQ(values.back(), target); // the last step snaps to the end exactly
        const f32 step = (values[0] - from);
        EXPECT_GT(std::fabs(step), 0.0f);
        EXPECT_LE(std::fabs(step), 0.3f + 1e-5f);
        for (size_t i = 1; i + 1 < values.size(); ++i)
            EXPECT_NEAR(values[i] - values[i - 1], step, 1e-4f) << "step " << i;
        // The tick count is distance over speed, rounded up: 0.5 to 10 takes ceil(9.5 / 0.3) = 32
        // ticks, and each later move of 10 takes 34.
        EXPECT_EQ(values.size(), size_t(std::ceil(std::fabs(target - from) / 0.3f)));
    }
}

TEST_F(RandomMotionTest, ATargetEqualToTheValueStartsNoMoveAndTheNextTickDrawsAgain)
{
    CRandomMotion m;
    // Alternating from rangeB: the first target comes from rangeC, which holds only the current value.
    m.Init(2.0f, {7.0f, 7.0f}, {1.0f, 3.0f}, {2.0f, 2.0f}, {0.5f, 0.5f}, {1.0f, 1.0f}, CRandomMotion::kConstantSpeed,
           1);
    // This delay is charged even though no move takes place: three idle ticks use it up and the
    // fourth draws again.
    m.delayC = {3.0f, 3.0f};
    m.Update();
    EXPECT_EQ(m.current, 2.0f);
    EXPECT_EQ(m.segmentsLeft, 0);
    EXPECT_EQ(m.delay, 3.0f);
    for (int i = 0; i < 3; ++i)
    {
        m.Update();
        EXPECT_EQ(m.current, 2.0f);
    }
    EXPECT_EQ(m.delay, 0.0f);
    m.Update(); // phase 2: a target from rangeB, which moves
    EXPECT_GE(m.target, 1.0f);
    EXPECT_LE(m.target, 3.0f);
    EXPECT_NE(m.current, 2.0f);
    EXPECT_LE(std::fabs(m.current - 2.0f), 0.5f);
}

struct SProfileCase
{
    i32 type;
    f32 from, to;
};

TEST_F(RandomMotionTest, EveryProfileReachesItsTargetMonotonically)
{
    // A full ramp between 0 and speed 1 at 0.1 per tick covers about 1² / (2 · 0.1) = 5 units, so
    // the moves of 0.5 are too short to hold one.
    const SProfileCase cases[] = {
        {CRandomMotion::kAccelerateThenCruise, 0.0f, 10.0f},
        {CRandomMotion::kAccelerateThenCruise, 10.0f, 0.0f},
        {CRandomMotion::kCruiseThenDecelerate, 0.0f, 10.0f},
        {CRandomMotion::kCruiseThenDecelerate, 10.0f, 0.0f},
        {CRandomMotion::kTrapezoid, 0.0f, 10.0f},
        {CRandomMotion::kTrapezoid, 10.0f, 0.0f},
        {CRandomMotion::kTrapezoid, 0.0f, 0.5f},
        {CRandomMotion::kCruiseThenDecelerate, 0.0f, 0.5f},
        {CRandomMotion::kAccelerateWhenRising, 0.0f, 10.0f},
        {CRandomMotion::kAccelerateWhenRising, 10.0f, 0.0f},
        {CRandomMotion::kDecelerateWhenRising, 0.0f, 10.0f},
        {CRandomMotion::kDecelerateWhenRising, 10.0f, 0.0f},
    };
    for (const SProfileCase& c : cases)
    {
        CRandomMotion m;
        // The start lies outside rangeC, so without alternation the first target comes from
        // rangeC, which holds only c.to.
        m.Init(c.from, {0.0f, 0.0f}, {-100.0f, -100.0f}, {c.to, c.to}, {1.0f, 1.0f}, {0.1f, 0.1f}, c.type, 0);
        const std::vector<f32> values = RunMove(&m);
        ASSERT_EQ(m.target, c.to) << c.type;
        EXPECT_EQ(values.back(), c.to) << c.type << " " << c.from << " " << c.to;
        const f32 dir = c.to > c.from ? 1.0f : -1.0f;
        f32 previous = c.from;
        f32 fastest = 0.0f;
        for (f32 v : values)
        {
            // Multiplying by dir lets one inequality serve both directions: falling from 10 to 9
            // gives (9 − 10) · −1 = 1.
            ASSERT_GE((v - previous) * dir, -1e-5f) << c.type; // never moves backwards
            ASSERT_LE((v - c.to) * dir, 1e-5f) << c.type;      // never overshoots
            fastest = std::fmax(fastest, std::fabs(v - previous));
            previous = v;
        }
        EXPECT_LE(fastest, 1.0f + 1e-3f) << c.type; // the speed range caps every step
    }
}

TEST_F(RandomMotionTest, AccelerationShowsInTheFirstSteps)
{
    CRandomMotion m;
    m.Init(0.0f, {0.0f, 0.0f}, {-1.0f, -1.0f}, {50.0f, 50.0f}, {1.0f, 1.0f}, {0.1f, 0.1f},
           CRandomMotion::kAccelerateThenCruise, 0);
    const std::vector<f32> values = RunMove(&m);
    EXPECT_LT(values[0], values[1] - values[0]); // speeding up
    EXPECT_LT(values[1] - values[0], values[2] - values[1]);
    const size_t n = values.size();
    // The last step is left out because it may be shortened to land on the target.
    EXPECT_NEAR(values[n - 2] - values[n - 3], 1.0f, 0.05f); // cruising at the end
}

TEST_F(RandomMotionTest, UnknownTypesAndZeroSpeedNeverProduceNonFiniteValues)
{
    CRandomMotion unknown;
    unknown.Init(1.0f, {0.0f, 0.0f}, {5.0f, 5.0f}, {9.0f, 9.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}, 17, 0);
    for (int i = 0; i < 20; ++i)
    {
        unknown.Update();
        ASSERT_EQ(unknown.current, 1.0f);
    }
    CRandomMotion still;
    // Distance over speed would be 8 / 0 here, yet the value has to stay at 1.
    still.Init(1.0f, {0.0f, 0.0f}, {5.0f, 5.0f}, {9.0f, 9.0f}, {0.0f, 0.0f}, {0.0f, 0.0f},
               CRandomMotion::kConstantSpeed, 0);
    for (int i = 0; i < 20; ++i)
    {
        still.Update();
        ASSERT_TRUE(std::isfinite(still.current));
        ASSERT_EQ(still.current, 1.0f);
    }
}
} // namespace
