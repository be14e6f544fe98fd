// Egg fields: the quadratic, the fitted half-axes, pushing particles of the "egg" set onto the surface, friction,
// the guards of empty halves and the fidelity gate.
#include "game/qorvale/deformation/qor_egg_field.h"
#include "game/qorvale/environment/tests/qor_deform_test_support.h"

#include <cmath>

namespace NZyrQorTest
{
namespace
{
// Exercises egg-field collision on small hand-built bodies. Most tests make an egg from a point
// mesh and a drape from loose points in the "egg" group, then build a field from the egg's handle.
// They call PrepareStep, place the drape particles and let PushOut change those positions in
// place. Placement comes after PrepareStep because the positions are measured from stepCentre. The
// first test checks the quadratic solver alone, and the last drives the same push through an
// entity and its fidelity.
constexpr f32 kInf = __builtin_inff();

TEST(QorSolveQuadratic, RootsInAscendingOrderAndTheDegenerateCases)
{
    // Unused root slots must hold infinity. With a = 0 the equation is linear, so 2x - 4 = 0 gives
    // the single root 2. All zeros reports one root, 0, while 0 = 1 reports none. A negative a
    // must not reverse the order: -x^2 + 4 = 0 still gives -2 before 2.
    const struct
    {
        f32 a, b, c;
        u32 count;
        f32 r0, r1;
    } cases[] = {{0, 0, 0, 1, 0.0f, kInf}, {0, 0, 1, 0, kInf, kInf},  {0, 2, -4, 1, 2.0f, kInf},
                 {1, 0, -1, 2, -1.0f, 1.0f}, {1, 0, 1, 0, kInf, kInf}, {-1, 0, 4, 2, -2.0f, 2.0f}};
    for (const auto& c : cases)
    {
        f32 roots[2];
        EXPECT_EQ(SolveQuadratic(c.a, c.b, c.c, roots), c.count) << c.a << " " << c.b << " " << c.c;
        EXPECT_EQ(roots[0], c.r0);
        EXPECT_EQ(roots[1], c.r1);
    }
}

class QorEggField : public CDeformTest
{
protected:
    // Points of a sphere of radius r about the origin: the six axis points and the eight cube diagonals.
    STestMesh& SphereMesh(f32 r)
    {
        std::vector<CVector3> points = {{r, 0, 0}, {-r, 0, 0}, {0, r, 0}, {0, -r, 0}, {0, 0, r}, {0, 0, -r}};
        // A cube corner (k, k, k) lies at sqrt(3) * k from the origin, so this k puts the
        // diagonals at distance r like the axis points.
        const f32 k = r / std::sqrt(3.0f);
        // Bits 0, 1 and 2 of i choose the signs of x, y and z; i = 5 gives (k, -k, k).
        for (int i = 0; i < 8; ++i)
            points.push_back({(i & 1) ? k : -k, (i & 2) ? k : -k, (i & 4) ? k : -k});
        return Mesh(points, {});
    }
    // A body of loose points whose particles all belong to the "egg" set.
    STestMesh& DrapeMesh(const std::vector<CVector3>& points)
    {
        STestMesh& mesh = Mesh(points, {});
        // The group reaches its particles through this index list, so listing each index once puts
        // the whole body in the set.
        for (u16 i = 0; i < points.size(); ++i)
            mesh.groupIndices.push_back(i);
        mesh.groups.push_back(SPhParticleGroup{CSymbol64(CSymbol64::HashString("egg")), 0,
                                               static_cast<u32>(points.size()), 0, 0, {0, 0, 0}, 1.0f});
        mesh.Finish();
        return mesh;
    }
    static constexpr f32 kNoOffsets[2][3] = {{0, 0, 0}, {0, 0, 0}};
};

TEST_F(QorEggField, ASphereGetsSixEqualHalfAxesAndOffsetsWidenThem)
{
    CPhBody* egg = MakeBody(SphereMesh(1.5f));
    const SQorEggField plain(egg->self, kNoOffsets);
    for (f32 h : plain.halfAxes)
        EXPECT_NEAR(h, 1.5f, 1e-4f);
    // Row 0 widens the negative halves and row 1 the positive ones, each in x, y, z order.
    // Half-axis 0 (-x) becomes 1.5 + 0.1 = 1.6 and half-axis 5 (+z) becomes 1.5 + 3.0 = 4.5.
    const f32 offsets[2][3] = {{0.1f, 0.2f, 0.3f}, {1.0f, 2.0f, 3.0f}};
    const SQorEggField wide(egg->self, offsets);
    EXPECT_NEAR(wide.halfAxes[0], 1.6f, 1e-4f);
    EXPECT_NEAR(wide.halfAxes[5], 4.5f, 1e-4f);
    // An octant mixes both rows by its signs: +x takes 1.5 + 1.0 = 2.5, -y takes 1.5 + 0.2 = 1.7.
    EXPECT_NEAR(wide.octantHalf[4].x, 2.5f, 1e-4f) << "octant 4 is +x, -y, -z";
    EXPECT_NEAR(wide.octantHalf[4].y, 1.7f, 1e-4f);
}

TEST_F(QorEggField, ParticlesInsideArePushedOntoTheSurfaceAndThoseOutsideStay)
{
    CPhBody* egg = MakeBody(SphereMesh(1.0f), {0.0f, 2.0f, 0.0f});
    // The first two points lie inside the unit sphere, at 0.5 and about 0.36 from its centre. The
    // third is only 0.0001 outside, so a field that reached slightly too far would move it.
    const std::vector<CVector3> points = {{0.5f, 0.0f, 0.0f}, {0.0f, -0.3f, 0.2f}, {1.0001f, 0.0f, 0.0f},
                                          {0.0f, 0.0f, 2.0f}};
    CPhBody* drape = MakeBody(DrapeMesh(points));
    SQorEggField field(egg->self, kNoOffsets);
    field.PrepareStep();
    // Particles placed about the egg's centre.
    for (u64 i = 0; i < points.size(); ++i)
        drape->positions[i] = field.stepCentre + points[i];
    const std::vector<CVector3> before(drape->positions.begin(), drape->positions.end());
    field.PushOut(*drape);
    for (u64 i = 0; i < 2; ++i)
    {
        const CVector3 d = drape->positions[i] - field.stepCentre;
        EXPECT_NEAR(Length(d), 1.0f, 1e-5f) << "on the surface, friction off";
        // Along the egg's normal: the push keeps the direction from the centre for a sphere.
        const CVector3 was = before[i] - field.stepCentre;
        // This is the length of d along the old direction. With d already of length 1, it is 1
        // only if the direction did not turn.
        EXPECT_NEAR(Dot(d, was) / Length(was), 1.0f, 1e-5f) << i;
    }
    for (u64 i = 2; i < 4; ++i)
        EXPECT_EQ(Distance(drape->positions[i], before[i]), 0.0f) << "outside: not moved";

    // The egg body never pushes its own particles, even with an "egg" set of its own.
    const std::vector<CVector3> eggBefore(egg->positions.begin(), egg->positions.end());
    egg->positions[0] = field.stepCentre;
    field.PushOut(*egg);
    EXPECT_EQ(Distance(egg->positions[0], field.stepCentre), 0.0f);
}

TEST_F(QorEggField, FrictionRemovesTheSlideRelativeToTheEgg)
{
    CPhBody* egg = MakeBody(SphereMesh(1.0f));
    CPhBody* drape = MakeBody(DrapeMesh({{0.0f, 0.5f, 0.0f}}));
    // Large enough that the friction limit does not cut the correction short, so the whole slide
    // is undone.
    drape->dynamicFriction = 1000.0f;
    SQorEggField field(egg->self, kNoOffsets);
    field.FitFrame();
    field.PrepareStep();
    // The positions below are absolute, so the expected numbers hold only with the egg's centre at
    // the origin.
    ASSERT_NEAR(Length(field.stepCentre), 0.0f, 1e-6f);
    drape->positions[0] = {0.0f, 0.5f, 0.0f};
    // The particle was last at (0.3, 0.9, 0) and slid sideways into the egg.
    ASSERT_EQ(drape->sweepStart.Count(), 1u);
    drape->sweepStart[0] = {0.3f, 0.9f, 0.0f};
    field.PushOut(*drape);
    // The normal push takes (0, 0.5) to (0, 1). The slide since the sweep start is -0.3 in x, and
    // friction gives it back, ending at (0.3, 1.0). That is on the tangent plane, slightly outside
    // the sphere.
    EXPECT_NEAR(drape->positions[0].x, 0.3f, 1e-4f) << "the tangential move is undone";
    EXPECT_NEAR(drape->positions[0].y, 1.0f, 1e-4f);
    drape->dynamicFriction = 0.0f;
    // The first push moved the particle, so it is put back to repeat the same contact without
    // friction.
    drape->positions[0] = {0.0f, 0.5f, 0.0f};
    field.PushOut(*drape);
    EXPECT_NEAR(drape->positions[0].x, 0.0f, 1e-5f) << "friction 0: only the normal push";
}

TEST_F(QorEggField, AnEmptyHalfPushesNothingAndStaysFinite)
{
    // A flat egg: no reference point below z = 0, so the -z half has no points and half-axis 0.
    CPhBody* egg = MakeBody(Mesh({{-1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, -1.0f, 0.0f}}, {}));
    CPhBody* drape = MakeBody(DrapeMesh({{0.1f, 0.1f, -0.05f}, {0.1f, 0.1f, 0.05f}}));
    SQorEggField field(egg->self, kNoOffsets);
    EXPECT_EQ(field.halfAxes[2], 0.0f);
    // One sum covers three components: an infinity or NaN in any of them keeps the sum from being
    // finite.
    for (const CVector3& h : field.octantHalf)
        EXPECT_TRUE(std::isfinite(h.x + h.y + h.z));
    field.PrepareStep();
    // The two particles mirror each other across z = 0, so only the first lies in the empty half.
    drape->positions[0] = field.stepCentre + CVector3{0.1f, 0.1f, -0.05f};
    drape->positions[1] = field.stepCentre + CVector3{0.1f, 0.1f, 0.05f};
    const CVector3 below = drape->positions[0];
    field.PushOut(*drape);
    EXPECT_EQ(Distance(drape->positions[0], below), 0.0f) << "a flat octant pushes nothing";
    for (u64 i = 0; i < drape->GetParticleCount(); ++i)
        EXPECT_TRUE(std::isfinite(drape->positions[i].x + drape->positions[i].y + drape->positions[i].z));
}

TEST_F(QorEggField, TheEntityBuildsFieldsForEggBodiesAndActsOnlyAboveFidelityZero)
{
    CPhBody* root = MakeBody(DrapeMesh({{0.2f, 0.0f, 0.0f}, {0.0f, 3.0f, 0.0f}}));
    CPhBody* egg = MakeBody(SphereMesh(1.0f));
    egg->collisionCategory = 1u << 10;
    SQorEntity* entity = Entity(root);
    // The egg must be in the body set before the fields are created from it.
    entity->bodySet->bodies.Add(egg->self);
    entity->CreateEggFieldsFromConfig(m_scene->commonConfig, "shape|eggfield");
    ASSERT_EQ(entity->eggFields.Count(), 1u);
    EXPECT_TRUE(entity->HasEggFields());
    root->positions[0] = egg->centre + CVector3{0.2f, 0.0f, 0.0f};
    root->positions[1] = egg->centre + CVector3{0.0f, 3.0f, 0.0f};
    const CVector3 inside = root->positions[0];
    // The resting case runs first, so the particle is still 0.2 from the centre when the fields
    // are switched on.
    entity->fidelity = 0.0f;
    entity->ApplyEggFields();
    EXPECT_EQ(Distance(root->positions[0], inside), 0.0f) << "fidelity 0: the egg fields rest";
    entity->fidelity = 1.0f;
    entity->FitEggFrames();
    entity->ApplyEggFields();
    // The inner particle has gone from 0.2 to the unit sphere's surface.
    EXPECT_NEAR(Distance(root->positions[0], egg->centre), 1.0f, 1e-4f);
}
} // namespace
} // namespace NZyrQorTest
