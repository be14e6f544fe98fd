// Random lumpy shape: the field's lengths, smoothing, trilinear lookup, clamped settings, the level's spring and
// the shape pass at full and off levels.
#include "game/qorvale/deformation/qor_collapse_bounds.h"
#include "game/qorvale/deformation/qor_deform_frame.h"
#include "game/qorvale/deformation/qor_random_shape.h"
#include "game/qorvale/environment/tests/qor_deform_test_support.h"

#include <cmath>

namespace NZyrQorTest
{
namespace
{
// Checks the offset grid that makes a body lumpy, from its creation out of a named configuration
// through smoothing and lookup to the shape pass. SetLevel and Update decide how strongly the
// shape applies; PrepareCustomShape then moves the root body's particles by the offsets sampled at
// their rest positions. Some tests overwrite the grid by hand, and must then keep the number of
// offsets at divisions cubed.
class QorRandomShape : public CDeformTest
{
protected:
    void SetUp() override
    {
        CDeformTest::SetUp();
        m_root = MakeBody(RootMesh(), {0.0f, 3.0f, 0.0f});
        m_entity = Entity(m_root);
    }
    SQorRandomShape& Make(const char* name)
    {
        m_entity->CreateRandomShape(m_scene->commonConfig, (std::string("lumps|") + name).c_str());
        return *m_entity->GetRandomShape();
    }
    CPhBody* m_root = nullptr;
    SQorEntity* m_entity = nullptr;
};

TEST_F(QorRandomShape, UnsmoothedOffsetsHaveTheConfiguredLengthAndBadCountsAreClamped)
{
    SQorRandomShape& plain = Make("plain");
    ASSERT_EQ(plain.offsets.Count(), 64u);
    for (const CVector3& o : plain.offsets)
        EXPECT_NEAR(Length(o), 0.2f, 1e-5f);
    EXPECT_EQ(Make("negative").divisions, SQorRandomShape::kMinDivisions);
    EXPECT_EQ(Make("huge").divisions, SQorRandomShape::kMaxDivisions);
    // Passes are clamped too: at rate 1 on a 2^3 grid every pass averages 4 cells, and the run ends.
    EXPECT_EQ(Make("endless").offsets.Count(), 8u);
    for (const CVector3& o : m_entity->GetRandomShape()->offsets)
        ASSERT_TRUE(std::isfinite(o.x + o.y + o.z));
}

TEST_F(QorRandomShape, OnePassAtRateOneTakesTheMeanOfThePresentNeighboursAndRateZeroNothing)
{
    SQorRandomShape& shape = Make("plain");
    shape.divisions = 3;
    ASSERT_TRUE(shape.offsets.Reset(27));
    for (CVector3& o : shape.offsets)
        o = {0.0f, 0.0f, 0.0f};
    shape.offsets[13] = {42.0f, 0.0f, 0.0f}; // the centre cell
    shape.Smooth(0.0f);
    EXPECT_EQ(shape.offsets[13].x, 42.0f);
    shape.Smooth(1.0f);
    // 42 is shared by seven cells here and by six below, both whole. The pass must read the values
    // from before it: written in place in index order, cells 4, 10 and 12 would already hold 7 and
    // the centre would get (42 + 21) / 7 = 9.
    EXPECT_NEAR(shape.offsets[13].x, 6.0f, 1e-5f) << "itself and six neighbours";
    EXPECT_NEAR(shape.offsets[12].x, 7.0f, 1e-5f) << "a face cell: itself and five neighbours";
    EXPECT_NEAR(shape.offsets[0].x, 0.0f, 1e-6f) << "a corner does not touch the centre";
}

TEST_F(QorRandomShape, LookupsBeyondTheBoxTakeTheFarCornerAndTheMiddleTakesItsGridPoint)
{
    SQorRandomShape& shape = Make("plain");
    shape.divisions = 3;
    ASSERT_TRUE(shape.offsets.Reset(27));
    for (u64 i = 0; i < 27; ++i)
        shape.offsets[i] = {static_cast<f32>(i), 0.0f, 0.0f};
    shape.boundsMin = {-1.0f, -1.0f, -1.0f};
    shape.boundsMax = {1.0f, 1.0f, 1.0f};
    // Each offset holds its own index and x runs fastest, so a result names the cell read: the far
    // corner is 2 + 3 * 2 + 9 * 2 = 26. Grid points lie at -1, 0 and 1, which puts x = 0.5 halfway
    // between cells 13 and 14.
    EXPECT_EQ(shape.SampleOffset({5.0f, 1.0f, 9.0f}).x, 26.0f);
    EXPECT_EQ(shape.SampleOffset({-5.0f, -1.0f, -9.0f}).x, 0.0f);
    EXPECT_NEAR(shape.SampleOffset({0.0f, 0.0f, 0.0f}).x, 13.0f, 1e-5f);
    EXPECT_NEAR(shape.SampleOffset({0.5f, 0.0f, 0.0f}).x, 13.5f, 1e-5f);
    EXPECT_EQ(shape.SampleOffset({std::nanf(""), -1.0f, -1.0f}).x, 0.0f) << "a NaN clamps to the low side";
}

TEST_F(QorRandomShape, FullLevelGivesTheLumpyShapeAtOnceAndANearZeroLevelNothing)
{
    m_entity->CreateCollapseBounds(m_scene->commonConfig, "rigid_collapse");
    SQorRandomShape& shape = Make("smooth");
    const std::vector<CVector3> before(m_root->positions.begin(), m_root->positions.end());
    // 0.001 is near enough to zero to count as off, and the pass leaves the particles exactly
    // where they were.
    shape.SetLevel(0.001f);
    EXPECT_FALSE(m_entity->IsRandomShapeOn());
    m_entity->PrepareCustomShape();
    for (u64 i = 0; i < before.size(); ++i)
        EXPECT_EQ(Distance(m_root->positions[i], before[i]), 0.0f);

    // 7 is clamped to the full level, as the weight of 1 after the pass shows.
    shape.SetLevel(7.0f);
    EXPECT_TRUE(m_entity->IsRandomShapeFull());
    EXPECT_TRUE(m_entity->IsDeforming());
    // The centre is a stored value, so it is refreshed before this reading and again before the
    // one after the pass.
    m_root->UpdateCentre();
    const CVector3 centre = m_root->centre;
    m_entity->PrepareCustomShape();
    EXPECT_EQ(shape.weight, 1.0f);
    u64 n = 0;
    const CVector3* rest = QorBodyRestPositions(*m_root, &n);
    f32 change = 0.0f;
    for (u64 i = 0; i < n; ++i)
    {
        const CVector3 want = QorPlacePoint(rest[i] + shape.SampleOffset(rest[i]), shape.world);
        // The pass re-centres afterwards, so compare shapes through the offset from the first particle.
        EXPECT_NEAR(Distance(m_root->positions[i] - m_root->positions[0], want - QorPlacePoint(rest[0] +
                             shape.SampleOffset(rest[0]), shape.world)), 0.0f, 1e-4f) << i;
        change += Distance(m_root->positions[i], before[i]);
    }
    // The comparison above would hold as well for a shape that left the body as it was; the summed
    // movement shows that it did not.
    EXPECT_GT(change, 1e-3f);
    m_root->UpdateCentre();
    EXPECT_NEAR(Distance(m_root->centre, centre), 0.0f, 1e-5f) << "the pass keeps the root centre";
}

TEST_F(QorRandomShape, TheLevelRelaxesTowardZeroWithTheRampOutSpring)
{
    SQorRandomShape& shape = Make("plain");
    shape.SetLevel(1.0f);
    shape.Update(0.0f);
    EXPECT_EQ(shape.level, 1.0f) << "a zero step changes nothing";
    f32 previous = shape.level;
    for (int i = 0; i < 30; ++i)
    {
        shape.Update(1.0f / 30.0f);
        // Thirty steps of 1/30 make one second. The level may not rise on the way, and must end
        // below 0.1 without passing under 0.
        EXPECT_LE(shape.level, previous);
        previous = shape.level;
    }
    EXPECT_LT(shape.level, 0.1f);
    EXPECT_GE(shape.level, 0.0f);
    SQorRandomShape& jump = Make("smooth");
    jump.SetLevel(1.0f);
    jump.Update(1.0f / 60.0f);
    EXPECT_EQ(jump.level, 0.0f) << "a ramp time of 0 jumps to the target";
}
} // namespace
} // namespace NZyrQorTest
