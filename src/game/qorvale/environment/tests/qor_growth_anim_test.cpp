// Growth animation: reproducible pops, the ramp of the corner scales, normalised factors, the octant weighting
// of rest points, the end, missing settings, and the entity's rest-shape rebuild.
#include "game/qorvale/deformation/qor_growth_anim.h"
#include "game/qorvale/environment/tests/qor_deform_test_support.h"

#include <algorithm>
#include <cmath>

namespace NZyrQorTest
{
namespace
{
// Checks a growth animation on its own and then through an entity that applies it to a body's rest
// shape. Starting it from named settings and a seed fixes the pops and evaluates the corners at
// time zero. Advancing it moves the elapsed time and re-evaluates the scale and factor of the
// corners, and the factors then stretch rest points in place. Some tests write the timing fields
// directly, so they need an explicit evaluation, or a changed rest scale, before the corners
// follow.
class QorGrowthAnim : public CDeformTest
{
protected:
    SQorGrowthAnim Started(const char* name, i32 seed)
    {
        SQorGrowthAnim growth;
        const std::string path = std::string("growth_animations|") + name;
        growth.Start(m_scene->commonConfig, path.c_str(), seed);
        return growth;
    }
};

// Averages the first n values; n must be above zero, since the sum is divided by it. With n = 4 it
// covers just the leading corners of a larger array.
f32 Mean(const f32* values, int n)
{
    f32 sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += values[i];
    return sum / static_cast<f32>(n);
}

TEST_F(QorGrowthAnim, OneSeedGivesTheSamePopsAtDistinctCandidateStarts)
{
    const SQorGrowthAnim a = Started("rampage", 1234);
    const SQorGrowthAnim b = Started("rampage", 1234);
    const SQorGrowthAnim c = Started("rampage", 99);
    // Gathered over the corners, because two seeds may agree on a single corner without drawing
    // the same set.
    bool differs = false;
    std::vector<int> used;
    for (int k = 0; k < SQorGrowthAnim::kCorners; ++k)
    {
        EXPECT_EQ(a.popStart[k], b.popStart[k]);
        EXPECT_EQ(a.popScale[k], b.popScale[k]);
        EXPECT_EQ(a.popEnd[k], b.popEnd[k]);
        differs = differs || a.popStart[k] != c.popStart[k] || a.popScale[k] != c.popScale[k];
        // span = ramp-in 1 - longest pop 0.2
        const f32 j = a.popStart[k] / (0.8f / 9.0f);
        // Dividing a start by the candidate spacing must give a whole index. Ten candidates split
        // the 0.8 span into nine gaps, so index 9 starts at 0.8 and a pop shorter than 0.2 still
        // ends within the ramp-in of 1.
        EXPECT_NEAR(j, std::round(j), 1e-4f);
        used.push_back(static_cast<int>(std::round(j)));
        EXPECT_GE(a.popScale[k], 0.1f);
        EXPECT_LT(a.popScale[k], 0.3f);
        EXPECT_GE(a.popEnd[k] - a.popStart[k], 0.1f - 1e-6f);
        EXPECT_LT(a.popEnd[k] - a.popStart[k], 0.2f);
    }
    // std::unique only finds neighbouring duplicates, so the indices are sorted first; this also
    // puts the lowest and highest at the ends for the range checks.
    std::sort(used.begin(), used.end());
    EXPECT_EQ(std::unique(used.begin(), used.end()), used.end()) << "each candidate at most once";
    EXPECT_GE(used.front(), 0);
    EXPECT_LE(used.back(), 9);
    EXPECT_TRUE(differs) << "another seed draws other pops";
}

TEST_F(QorGrowthAnim, WithoutPopsEveryCornerRampsFromTheRestScaleToTheBaseScale)
{
    SQorGrowthAnim growth = Started("smooth", 5);
    for (const f32 c : growth.cornerScale)
        EXPECT_NEAR(c, 1.0f, 1e-6f) << "t = 0: the rest scale";
    growth.Advance(0.5f);
    // v = 2 x 0.5, w = v / 2: (1 - 0.5) x 1 + 0.5 x 1 = 1
    EXPECT_NEAR(growth.cornerScale[3], 1.0f, 1e-5f);
    growth.Advance(0.5f);
    for (const f32 c : growth.cornerScale)
        EXPECT_NEAR(c, 2.0f, 1e-6f) << "end of the ramp-in: the base scale";
    EXPECT_NEAR(growth.GetScale(), 2.0f, 1e-6f);
    // Elapsed time is now 0.5 + 0.5 + 1.5 = 2.5. The way back is a plain blend, (2 + 1) / 2 = 1.5,
    // unlike the ramp-in, which gave 1 at its half-way point.
    growth.Advance(1.5f);
    EXPECT_TRUE(growth.IsRampingOut());
    EXPECT_NEAR(growth.cornerScale[0], 1.5f, 1e-5f) << "half way back to the rest scale (linear curve)";
}

TEST_F(QorGrowthAnim, FactorsAverageOneAndAnAxisPointTakesItsFourCorners)
{
    SQorGrowthAnim growth = Started("rampage", 42);
    for (int step = 0; step < 25; ++step)
    {
        growth.Advance(0.05f);
        EXPECT_NEAR(Mean(growth.cornerFactor, 8), 1.0f, 1e-5f) << growth.elapsed;
        // Made anew in each step because the points are scaled in place; reused ones would
        // accumulate the factors of earlier steps.
        CVector3 p[] = {{2.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
        growth.ApplyToRestShape(p, 2);
        // With y and z at zero the point weighs the four corners on its +x side equally, and those
        // are corners 0 to 3.
        EXPECT_NEAR(p[0].x, 2.0f * Mean(growth.cornerFactor, 4), 1e-5f);
        EXPECT_EQ(p[1].x, 0.0f) << "the reference point stays";
    }
}

TEST_F(QorGrowthAnim, PastTheTotalTheScaleIsOneAndRestShapesAreLeftAlone)
{
    SQorGrowthAnim growth = Started("rampage", 42);
    growth.Advance(1.9f);
    const f32 before = growth.cornerScale[5];
    growth.Advance(1.0f);
    EXPECT_TRUE(growth.IsFinished());
    EXPECT_EQ(growth.GetScale(), 1.0f);
    // Shows that the kept scale is not 1, so the next check can tell keeping the corners from
    // resetting them.
    EXPECT_NE(growth.cornerScale[5], 1.0f);
    EXPECT_EQ(growth.cornerScale[5], before) << "the last evaluation before the end is kept";
    CVector3 p = {1.0f, -2.0f, 0.5f};
    growth.ApplyToRestShape(&p, 1);
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(p.y, -2.0f);
}

TEST_F(QorGrowthAnim, MissingSettingsLeaveEveryCornerAtTheRestScale)
{
    SQorGrowthAnim growth = Started("empty", 3);
    EXPECT_TRUE(growth.IsFinished());
    EXPECT_EQ(growth.GetScale(), 1.0f);
    for (const f32 f : growth.cornerFactor)
        EXPECT_EQ(f, 1.0f) << "a zero mean gives factors 1";
    // A ramp with no base and no pops: 0 / 0 reads as no growth.
    growth.rampIn = 1.0f;
    growth.elapsed = 0.5f;
    growth.restScale = 1.5f;
    // Evaluated directly, as the fields were set by hand; advancing would also move the elapsed
    // time.
    growth.Evaluate();
    for (int k = 0; k < 8; ++k)
    {
        EXPECT_EQ(growth.cornerScale[k], 1.5f);
        EXPECT_EQ(growth.cornerFactor[k], 1.0f);
    }
}

TEST_F(QorGrowthAnim, TheSameRestScaleDoesNotReEvaluate)
{
    SQorGrowthAnim growth = Started("smooth", 5);
    growth.elapsed = 1.2f; // holding: corners would be 2
    // The rest scale is already 1, so the call does nothing and the corners still hold their
    // values from time zero, despite the changed elapsed time.
    growth.SetRestScale(1.0f);
    EXPECT_NEAR(growth.cornerScale[0], 1.0f, 1e-6f);
    // A different rest scale does evaluate, at 1.2. While holding, the corners take the base scale
    // 2, whatever the rest scale is.
    growth.SetRestScale(3.0f);
    EXPECT_NEAR(growth.cornerScale[0], 2.0f, 1e-6f);
}

TEST_F(QorGrowthAnim, TheEntityReshapesRestShapesWhileItRunsAndRestoresThemAfter)
{
    CPhBody* root = MakeBody(RootMesh());
    SQorEntity* entity = Entity(root);
    entity->fidelity = 1.0f;
    EXPECT_EQ(entity->GetGrowthScale(), 1.0f);
    EXPECT_EQ(entity->GetGrowthDuration(), SQorEntity::kInfinity);
    entity->CreateGrowthAnim();
    // Copied before the growth plays, since the updates rewrite the body's own rest positions.
    const std::vector<CVector3> rest(root->restPositions.begin(), root->restPositions.end());
    entity->PlayGrowth(m_scene->commonConfig, "growth_animations|rampage", 11);
    EXPECT_TRUE(entity->IsGrowthActive());
    // 0.6 falls inside the ramp-in of 1, so the corners differ and some points must move.
    entity->UpdateDeformableShapes(0.6f);
    f32 moved = 0.0f;
    for (u64 i = 0; i < rest.size(); ++i)
        moved = std::fmax(moved, Distance(root->restPositions[i], rest[i]));
    EXPECT_GT(moved, 0.01f);
    entity->FinishGrowth();
    // The rest positions are compared after one more update, which runs with the growth already
    // finished.
    entity->UpdateDeformableShapes(0.01f);
    EXPECT_FALSE(entity->IsGrowthActive());
    for (u64 i = 0; i < rest.size(); ++i)
        EXPECT_NEAR(Distance(root->restPositions[i], rest[i]), 0.0f, 1e-6f);
}
} // namespace
} // namespace NZyrQorTest
