/*
 * Checks the constraint that drives a closed surface towards a target volume, using an
 * eight-corner cube of volume 1. The first case calls the volume function on the bare mesh; the
 * others make a body and let Build index its surface into a new set. Cases that look at
 * corrections then project that set directly, with no world step. A projection leaves the
 * positions alone and fills a fresh array, so repeated projections in one case start from the same
 * pose and their results can be compared.
 */
#include "physics/tests/body_test_support.h"

#include "physics/ph_records.h"
#include "physics/pressure_constraints.h"
#include "physics/tests/thread_ring.h"

#include <cmath>

using namespace NZyrEngine;

namespace
{
class CPressureTest : public CBodyTest
{
protected:
    void SetUp() override
    {
        CBodyTest::SetUp();
        MakeUnitCube(&cube);
    }
    CPhPressureConstraints* NewSet() { return Zone()->pressureConstraints.At(Zone()->CreatePressureConstraints()); }
    // Projects every volume of the set once and returns one entry per particle, the correction in
    // xyz and the weight in w. Entries start at zero, so the result is this call's contribution
    // alone. The body's scale is read at the call and its cube is passed beside it: a scale of 2
    // multiplies the target volume by 8.
    std::vector<CVector4> ProjectInline(CPhPressureConstraints* set, const CPhBody* body)
    {
        std::vector<CVector4> entries(body->GetParticleCount(), CVector4{0, 0, 0, 0});
        const SPhConstraintAccumulators acc = {entries.data(), body->GetParticleCount(), 1};
        set->ResolveOwner();
        const f32 s = body->scale;
        set->ProjectBatch({set, 0, static_cast<u32>(set->volumes.iused), s, s * s * s, 1.0f, &acc});
        return entries;
    }
    // The volume of the moved positions (each particle by its accumulated correction).
    f32 VolumeAfter(const CPhPressureConstraints* set, const CPhBody* body, const std::vector<CVector4>& e)
    {
        std::vector<CVector3> moved;
        for (u32 i = 0; i < body->GetParticleCount(); ++i)
            moved.push_back(body->positions[i] + CVector3{e[i].x, e[i].y, e[i].z});
        const CPhPressureConstraints::SVolume& v = set->volumes[0];
        return PhClosedSurfaceVolume(SPhVec3Span::Packed(moved.data(), moved.size()),
                                     set->triangleIndices.Data() + v.triangleStart, v.triangleCount, v.apex);
    }

    STestMesh cube;
};

TEST_F(CPressureTest, CubeVolumeIsOneWhateverTheApex)
{
    std::vector<u16> tri;
    for (const SPhMeshTriangle& t : cube.triangles)
        for (u32 k = 0; k < 3; ++k)
            tri.push_back(static_cast<u16>(t.vertex[k]));
    const SPhVec3Span points = SPhVec3Span::Packed(cube.rest.data(), cube.rest.size());
    for (u16 apex = 0; apex < 8; ++apex)
        EXPECT_NEAR(PhClosedSurfaceVolume(points, tri.data(), 12, apex), 1.0f, 1e-6f) << apex;
    // With no triangles the result is 0, even though apex 0xFFFF names no point of the cube.
    EXPECT_EQ(PhClosedSurfaceVolume(points, tri.data(), 0, 0xFFFF), 0.0f);
}

TEST_F(CPressureTest, BuildPicksTheFirstMostUsedCornerAndMovesItsTrianglesLast)
{
    CPhBody* body = Body(MakeBody(cube, 0));
    CPhPressureConstraints* set = NewSet();
    bool ok = false;
    EXPECT_NEAR(set->Build(body->self, &ok), 1.0f, 1e-6f);
    ASSERT_TRUE(ok);
    const CPhPressureConstraints::SVolume& v = set->volumes[0];
    // Corners 0 and 7 sit on 6 triangles each (the face diagonals start at them); 0 reaches 6 first.
    EXPECT_EQ(v.apex, 0u);
    // Triangles that touch the apex span no volume with it, so 12 - 6 = 6 open ones carry the
    // whole sum.
    EXPECT_EQ(v.openTriangleCount, 6u);
    for (u32 t = 0; t < 12; ++t)
    {
        const u16* c = set->triangleIndices.Data() + 3 * t;
        const bool touches = c[0] == v.apex || c[1] == v.apex || c[2] == v.apex;
        EXPECT_EQ(touches, t >= v.openTriangleCount) << t;
    }
    EXPECT_NEAR(set->restVolumes[0], 1.0f, 1e-6f);
}

TEST_F(CPressureTest, AtRestNothingMovesButEveryCornerIsWeighted)
{
    CThreadStack stack;
    ASSERT_TRUE(stack.ok);
    CPhBody* body = Body(MakeBody(cube, 0));
    CPhPressureConstraints* set = NewSet();
    set->Build(body->self);
    const std::vector<CVector4> e = ProjectInline(set, body);
    for (u32 i = 0; i < 8; ++i)
    {
        EXPECT_NEAR(Length(CVector3{e[i].x, e[i].y, e[i].z}), 0.0f, 1e-6f) << i;
        EXPECT_EQ(e[i].w, 1.0f) << i;
    }
    EXPECT_EQ(stack.Entries(), 0u) << "scratch given back";
}

TEST_F(CPressureTest, WithoutScratchTheCorrectionsAreTheSame)
{
    CPhBody* body = Body(MakeBody(cube, 0));
    CPhPressureConstraints* set = NewSet();
    set->Build(body->self);
    // At rest both runs would give zero corrections and agree trivially; a factor of 1.5 makes
    // them move the corners.
    set->volumeFactor = 1.5f;
    const std::vector<CVector4> bare = ProjectInline(set, body);
    // Declared after the first projection, which therefore ran with no thread stack alive.
    CThreadStack stack;
    ASSERT_TRUE(stack.ok);
    const std::vector<CVector4> scratch = ProjectInline(set, body);
    for (u32 i = 0; i < 8; ++i)
    {
        EXPECT_FLOAT_EQ(bare[i].x, scratch[i].x) << i;
        EXPECT_EQ(bare[i].w, scratch[i].w) << i;
    }
}

TEST_F(CPressureTest, TargetsByFactorScaleAndGradientScale)
{
    CThreadStack stack;
    ASSERT_TRUE(stack.ok);
    CPhBody* body = Body(MakeBody(cube, 0));
    CPhPressureConstraints* set = NewSet();
    set->Build(body->self);
    set->volumeFactor = 2.0f;
    const std::vector<CVector4> inflate = ProjectInline(set, body);
    // Outward along the gradients; the multiplier is taken against the gradient of 6V, so one application makes
    // about a sixth of the way from V to 2V and repeated iterations close the rest.
    EXPECT_LT(inflate[0].x, 0.0f);
    EXPECT_GT(inflate[7].x, 0.0f);
    // Volume is cubic in the positions, so the tolerance takes up the second and third order terms
    // of the step.
    EXPECT_NEAR(VolumeAfter(set, body, inflate), 1.0f + 1.0f / 6.0f, 0.02f);

    set->gradientScale = 2.0f;
    const std::vector<CVector4> halved = ProjectInline(set, body);
    EXPECT_FLOAT_EQ(halved[7].x, inflate[7].x * 0.5f);

    // Positions stay unscaled, so the measured volume is still 1. The earlier error was 2 - 1 = 1
    // and this one is 8 - 1 = 7, hence the factor of 7 below.
    set->volumeFactor = 1.0f;
    set->gradientScale = 1.0f;
    body->scale = 2.0f;
    // Target 8V from volume 1: the step is 7 / S along the gradient.
    const std::vector<CVector4> scaled = ProjectInline(set, body);
    EXPECT_FLOAT_EQ(scaled[7].x, inflate[7].x * 7.0f);
}

TEST_F(CPressureTest, RefusesSurfacesItCannotIndex)
{
    // The cube's corners are 0 to 7, so 8 is the first index past them.
    cube.triangles[3].vertex[1] = 8;
    cube.Finish();
    CPhBody* body = Body(MakeBody(cube, 0));
    CPhPressureConstraints* set = NewSet();
    // Starts true so that the check below proves Build wrote the failure.
    bool ok = true;
    EXPECT_EQ(set->Build(body->self, &ok), 0.0f);
    EXPECT_FALSE(ok);
    EXPECT_EQ(set->volumes.iused, 0u);
}
} // namespace
