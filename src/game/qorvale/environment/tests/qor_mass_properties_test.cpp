// Surface centroid and inertia against closed-form values, and the mass properties of an entity's bodies.
#include "game/qorvale/environment/qor_mass_properties.h"
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// A cube of side 1 centred on centre: 8 corners, 12 triangles (two per face).
struct SCubeSurface
{
    // Bits 0, 1 and 2 of a corner's index choose the upper side in x, y and z: corner 5 (binary
    // 101) is at +x, -y, +z. The face table below depends on this numbering.
    explicit SCubeSurface(const CVector3& centre)
    {
        for (u32 i = 0; i < 8; ++i)
            corners.push_back({centre.x + ((i & 1) ? 0.5f : -0.5f), centre.y + ((i & 2) ? 0.5f : -0.5f),
                               centre.z + ((i & 4) ? 0.5f : -0.5f)});
        // Each row walks around the rim of its face, so splitting it along the diagonal from the
        // first to the third corner covers the face once: {0, 1, 3, 2} gives 0-1-3 and 0-3-2. In
        // plain index order the two triangles would overlap.
        const u32 faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
        for (const auto& f : faces)
        {
            triangles.push_back({f[0], f[1], f[2]});
            triangles.push_back({f[0], f[2], f[3]});
        }
    }
    // The views point into the vectors without owning anything, so the cube has to outlive them.
    SPhStridedView Vertices() const { return {corners.data(), sizeof(CVector3), corners.size()}; }
    SPhStridedView Triangles() const { return {triangles.data(), sizeof(STri), triangles.size()}; }
    struct STri
    {
        u32 v[3];
    };
    std::vector<CVector3> corners;
    std::vector<STri> triangles;
};
} // namespace

TEST(SurfaceMoments, UnitCubeAboutItsCentre)
{
    const SCubeSurface cube({0.0f, 0.0f, 0.0f});
    const CVector3 c = PhSurfaceCentroid(cube.Vertices(), cube.Triangles());
    EXPECT_NEAR(c.x, 0.0f, 1e-6f);
    EXPECT_NEAR(c.y, 0.0f, 1e-6f);
    EXPECT_NEAR(c.z, 0.0f, 1e-6f);
    f64 inertia[9];
    ASSERT_EQ(PhSurfaceInertia(inertia, {0.0f, 0.0f, 0.0f}, cube.Vertices(), cube.Triangles()), 1);
    // For a shell of mass 1 the mean of x^2 is (2 * 1/4 + 4 * 1/12) / 6 = 5/36, and a diagonal
    // entry sums two axes: 5/18. Symmetry makes the rest zero.
    for (u32 r = 0; r < 3; ++r)
        for (u32 k = 0; k < 3; ++k)
            EXPECT_NEAR(inertia[r * 3 + k], r == k ? 5.0 / 18.0 : 0.0, 1e-9) << r << k;
}

TEST(SurfaceMoments, OffsetReferenceAddsTheParallelAxisTerm)
{
    const SCubeSurface cube({1.0f, 2.0f, 0.0f});
    const CVector3 c = PhSurfaceCentroid(cube.Vertices(), cube.Triangles());
    EXPECT_NEAR(c.x, 1.0f, 1e-6f);
    EXPECT_NEAR(c.y, 2.0f, 1e-6f);
    f64 inertia[9];
    ASSERT_EQ(PhSurfaceInertia(inertia, {0.0f, 0.0f, 0.0f}, cube.Vertices(), cube.Triangles()), 1);
    // d = (1, 2, 0): |d|^2 E - d d^T.
    EXPECT_NEAR(inertia[0], 5.0 / 18.0 + 4.0, 1e-6);
    // The yy entry grows by x^2 + z^2 = 1 and the zz entry by x^2 + y^2 = 5.
    EXPECT_NEAR(inertia[4], 5.0 / 18.0 + 1.0, 1e-6);
    EXPECT_NEAR(inertia[8], 5.0 / 18.0 + 5.0, 1e-6);
    // Off the diagonal the term is -x * y = -1 * 2, the same on both sides as the tensor is
    // symmetric.
    EXPECT_NEAR(inertia[1], -2.0, 1e-6);
    EXPECT_NEAR(inertia[3], -2.0, 1e-6);
}

TEST(SurfaceMoments, EmptyOrFlatSurfacesFallBack)
{
    const SCubeSurface cube({3.0f, 0.0f, 0.0f});
    // The 7 is a marker: with no triangles the function returns 0 and must leave the output as it
    // was.
    f64 inertia[9] = {7.0};
    EXPECT_EQ(PhSurfaceInertia(inertia, {0.0f, 0.0f, 0.0f}, cube.Vertices(), {}), 0);
    EXPECT_EQ(inertia[0], 7.0);
    // Without any area to weight by, the centroid falls back to the mean of the vertices, which
    // for the corners is the cube's centre.
    const CVector3 mean = PhSurfaceCentroid(cube.Vertices(), {});
    EXPECT_NEAR(mean.x, 3.0f, 1e-6f);
    // Degenerate triangles (all on one corner) have no area; out-of-range indices are skipped.
    const u32 flat[2][3] = {{0, 0, 0}, {0, 9, 1}};
    const SPhStridedView triangles = {flat, sizeof(flat[0]), 2};
    EXPECT_EQ(PhSurfaceInertia(inertia, {0.0f, 0.0f, 0.0f}, cube.Vertices(), triangles), 0);
    EXPECT_NEAR(PhSurfaceCentroid(cube.Vertices(), triangles).x, 3.0f, 1e-6f);
    // With no vertices either there is nothing to average, and the result is zero and not 0 / 0.
    EXPECT_EQ(PhSurfaceCentroid({}, {}).x, 0.0f);
}

// Only the tests on entities need the environment; the surface tests above work on plain arrays.
class CMassPropertiesTest : public CQorEnvTest
{
};

TEST_F(CMassPropertiesTest, EntityBodiesGiveMassCentreAndTensor)
{
    CTestScene scene;
    CCubeMaker cubes;
    SQorEntity* entity = AddBodyEntity(&scene, cubes.Make(scene.GetZone(), {2.0f, 0.0f, 0.0f}));
    ASSERT_NE(entity, nullptr);
    // Added straight to the body set, so the entity has a second body besides the one it was made
    // with.
    entity->bodySet->bodies.Add(cubes.Make(scene.GetZone(), {-3.0f, 0.0f, 0.0f}));
    const SQorMassProperties p = entity->ComputeMassProperties(nullptr);
    EXPECT_FLOAT_EQ(p.mass, 2.0f);
    // Cubes span [2, 3] and [-3, -2]: centres 2.5 and -2.5.
    EXPECT_NEAR(p.centre.x, 0.0f, 1e-5f);
    EXPECT_NEAR(p.centre.y, 0.5f, 1e-5f);
    // The cubes are apart along x only, which adds nothing about the x axis. About y each adds
    // 2.5^2 = 6.25 for its unit mass.
    EXPECT_NEAR(p.inertia[0], 2.0 * 5.0 / 18.0, 1e-4);
    EXPECT_NEAR(p.inertia[4], 2.0 * (5.0 / 18.0 + 6.25), 1e-4);

    // A given centre replaces the computed one before the tensor is taken.
    const CVector3 given = {2.5f, 0.5f, 0.5f};
    const SQorMassProperties q = entity->ComputeMassProperties(&given);
    EXPECT_EQ(q.centre.x, 2.5f);
    // The given centre is that of the first cube, which adds no offset term. The second lies 5
    // away and adds 25.
    EXPECT_NEAR(q.inertia[4], 5.0 / 18.0 + (5.0 / 18.0 + 25.0), 1e-4);

    SQorEntity* empty = scene.CreateEntity(~0ull, nullptr);
    // An entity without bodies gives all zeros, and even the given centre is not taken over.
    const SQorMassProperties none = empty->ComputeMassProperties(&given);
    EXPECT_EQ(none.mass, 0.0f);
    EXPECT_EQ(none.centre.x, 0.0f);
}

TEST_F(CMassPropertiesTest, StopBodyMotionStopsEveryBody)
{
    CTestScene scene;
    CCubeMaker cubes;
    SQorEntity* entity = AddBodyEntity(&scene, cubes.Make(scene.GetZone(), {0.0f, 0.0f, 0.0f}));
    entity->bodySet->bodies.Add(cubes.Make(scene.GetZone(), {4.0f, 0.0f, 0.0f}));
    // Both bodies get a velocity first, so that stopping just the first one would be noticed.
    for (u64 i = 0; i < 2; ++i)
        entity->GetBodyByIndex(i)->linearVelocity = {1.0f, 2.0f, 3.0f};
    entity->StopBodyMotion();
    for (u64 i = 0; i < 2; ++i)
        EXPECT_EQ(entity->GetBodyByIndex(i)->linearVelocity.y, 0.0f);
}
