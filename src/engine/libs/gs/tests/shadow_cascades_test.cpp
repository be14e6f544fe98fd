/*
 * Checks how the shadow system divides a view's depth range into up to four cascades and places
 * each of them for a light. The fixture gives every view the same camera looking down +z, and
 * CollectLight takes the light through request, collection and frame tick until it holds slot 0.
 * Some tests then ask only for split distances, cascade counts or refresh flags. Others run
 * SetupCascades and examine the matrices and the constant block it leaves. Depth reduction is
 * imitated by handing over a made-up read-back copy together with a dispatch count.
 */
#include "gs/canvas.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"
#include "gs_test_support.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Allowed distance from a whole texel, measured in texels, which absorbs the rounding of the
// matrix products.
constexpr f32 kTexelTolerance = 2e-2f;

// 48 read-back floats: each of the z, x, y blocks with its 8 minimum and 8 maximum candidates; the bounds given
// are spread among the candidates (the others hold values inside the range), a negative minimum means "nothing
// written" (the cleared 1 and 0).
void MakeReadback(f32 out[48], const f32 lo[3], const f32 hi[3])
{
    for (u32 b = 0; b < 3; ++b)
        for (u32 i = 0; i < 8; ++i)
        {
            // Zero is a valid lower bound, so only a negative one marks the block as empty; its
            // upper bound is then ignored.
            const bool empty = lo[b] < 0.0f;
            // With bounds 0.19 and 0.59 the minimum candidates are 0.20, 0.21, 0.22, 0.19, 0.24
            // and so on, the maximum candidates 0.58, 0.57 and so on with 0.59 at index 5. Code
            // that looks at just the first or last candidate gets a wrong bound.
            out[b * 16 + i] = empty ? 1.0f : (i == 3 ? lo[b] : lo[b] + 0.01f * static_cast<f32>(i + 1));
            out[b * 16 + 8 + i] = empty ? 0.0f : (i == 5 ? hi[b] : hi[b] - 0.01f * static_cast<f32>(i + 1));
        }
}

class ShadowCascadesTest : public CNullGraphicsTest
{
protected:
    void SetUp() override
    {
        CNullGraphicsTest::SetUp();
        StartWithOneOutput();
        GetRenderSettings().preset.maxViewports = 4;
        // The parameters are registered by address, so a test that edits m_params changes what the
        // shadow system works with next. TearDown clears the pointer before the fixture is
        // destroyed.
        SetCurrentRenderParams(&m_params);
        ASSERT_EQ(m_shadows.CreateResources(nullptr), kOk);
        ASSERT_EQ(m_renderer.Create(false), kOk);
        PlaceCamera({0.0f, 0.0f, 0.0f}, 1.0f);
        m_renderer.EndFrame();
        m_shadows.SetRenderer(&m_renderer);
        InitDefaultLightRecord(m_record);
        // The light refers to memory owned by the fixture, which therefore has to live as long as
        // the light is in use.
        m_light.record = m_record;
        m_light.localDirection = {0.0f, -0.8f, 0.6f};
    }
    void TearDown() override
    {
        EXPECT_EQ(m_shadows.ReleaseResources(), kOk);
        m_renderer.Release();
        SetCurrentRenderParams(nullptr);
        CNullGraphicsTest::TearDown();
    }

    // Every viewport looks down +z from position (near 1, far 101, unless near is given).
    void PlaceCamera(const CVector3& position, f32 nearPlane)
    {
        CMatrix33 rotation{};
        rotation.m[0] = rotation.m[4] = rotation.m[8] = 1.0f;
        CMatrix44 view;
        MakeViewMatrix(&view, rotation, position);
        CMatrix44 projection;
        // A near plane of 0 would make the perspective matrix degenerate, so the projection uses
        // at least 0.01, while SetMonoView still receives the 0 that the split code must cope
        // with.
        MakePerspectiveFov(&projection, 1.0f, 16.0f / 9.0f, std::max(nearPlane, 0.01f), 101.0f);
        for (u32 v = 0; v < m_renderer.GetViewCount(); ++v)
            m_renderer.SetMonoView(v, view, projection, nearPlane, 101.0f);
    }

    // The light asks for cascades and is collected as cascade light 0.
    void CollectLight()
    {
        // The request has to fall between BeginFrame and the collection, after which the slot is
        // checked. A failing ASSERT leaves only this helper, so the calling test carries on.
        m_shadows.BeginFrame();
        m_shadows.RequestCascadeShadow(&m_light);
        m_shadows.CollectShadowLights(nullptr, 1);
        m_shadows.FrameTick();
        ASSERT_EQ(m_light.shadowSlot, 0);
    }

    // Compares the view depths at which the cascades end. The splits array holds the ends as
    // fractions and is not checked here.
    void ExpectDistances(const f32 expected[4], f32 tolerance)
    {
        f32 splits[4];
        f32 distances[4];
        m_shadows.ComputeSplits(0, splits, distances);
        for (u32 i = 0; i < 4; ++i)
            EXPECT_NEAR(distances[i], expected[i], tolerance) << i;
    }

    SRenderParams m_params;
    CGShadowSystem m_shadows;
    CGRenderer m_renderer;
    alignas(16) u8 m_record[kLightRecordCopyBytes] = {};
    CGLightInstance m_light;
};

TEST_F(ShadowCascadesTest, SplitsBlendLogarithmicAndUniformByLambda)
{
    m_params.shadow.flags = 0;
    // Each value is the mean of the logarithmic and the uniform split of 1 to 101. For the first
    // cascade these are 101^0.25 = 3.170 and 1 + 100 / 4 = 26, which gives 14.585.
    const f32 blended[4] = {14.585f, 30.525f, 53.930f, 101.0f};
    ExpectDistances(blended, 2e-3f);
    // Reduction on, nothing read back yet: the whole range, split logarithmically.
    m_params.shadow.flags = 1;
    CollectLight();
    // With the near plane at 1, cascade i (from 1) ends at 101^(i / 4); the second ends at 101^0.5
    // = 10.050.
    const f32 logarithmic[4] = {3.170f, 10.050f, 31.860f, 101.0f};
    ExpectDistances(logarithmic, 2e-3f);
    // The shadow distance caps the far split.
    m_params.shadow.distance = 51.0f;
    f32 splits[4];
    f32 distances[4];
    m_shadows.ComputeSplits(0, splits, distances);
    EXPECT_NEAR(distances[3], 51.0f, 1e-3f);
}

TEST_F(ShadowCascadesTest, OneCascadeLeavesTheOtherSplitsJustAboveIt)
{
    m_params.shadow.flags = 0;
    SetViewportCascadeCount(0, 1);
    f32 splits[4];
    f32 distances[4];
    m_shadows.ComputeSplits(0, splits, distances);
    EXPECT_FLOAT_EQ(splits[0], 1.0f);
    for (u32 i = 1; i < 4; ++i)
    {
        EXPECT_GT(splits[i], splits[i - 1]);
        // The step is the gap between 1 and the next larger float, so the unused ends are 1 plus
        // one, two and three such gaps: still strictly rising, yet practically at the far end.
        EXPECT_NEAR(splits[i] - splits[0], static_cast<f32>(i) * 1.1920929e-7f, 1e-9f);
    }
    // The count is set by a free function, outside the fixture's members, so it is cleared here to
    // keep it from reaching other tests.
    ClearViewportCascadeCount(0);
}

TEST_F(ShadowCascadesTest, CascadeCountsComeFromTheViewportOrTheParametersClamped)
{
    struct SCase
    {
        u32 viewport;
        i32 params;
        u32 expected;
    };
    // A viewport count of 0 means no choice, and the parameters decide; otherwise the viewport
    // wins, as in {3, 4, 3}. Either source is clamped to 1 to 4: parameters of 0 give 1 and of 9
    // give 4, a viewport count of 7 gives 4.
    const SCase cases[] = {{0, 4, 4}, {0, 2, 2}, {0, 0, 1}, {0, 9, 4}, {3, 4, 3}, {7, 2, 4}};
    for (const SCase& c : cases)
    {
        m_params.shadow.cascadeCount = c.params;
        SetViewportCascadeCount(0, c.viewport);
        EXPECT_EQ(CGShadowSystem::GetCascadeCount(0), c.expected) << c.viewport << " " << c.params;
    }
    ClearViewportCascadeCount(0);
}

TEST_F(ShadowCascadesTest, ANearPlaneAtZeroWithNothingReducedSplitsUniformly)
{
    m_params.shadow.flags = 1;
    // A logarithmic split needs the ratio of far to near, which does not exist for a near depth of
    // 0. The ends expected instead are even quarters of the range: 25.25, 50.5, 75.75 and 101.
    PlaceCamera({0.0f, 0.0f, 0.0f}, 0.0f);
    CollectLight();
    f32 splits[4];
    f32 distances[4];
    m_shadows.ComputeSplits(0, splits, distances);
    for (u32 i = 0; i < 4; ++i)
    {
        ASSERT_TRUE(std::isfinite(splits[i])) << i;
        EXPECT_NEAR(distances[i], 101.0f * static_cast<f32>(i + 1) / 4.0f, 1e-3f);
    }
}

TEST_F(ShadowCascadesTest, ReadBackDepthRangeTightensTheSplits)
{
    m_params.shadow.flags = 1;
    CollectLight();
    f32 values[48];
    // Reduced depths are fractions of the range 1 to 101, so 0.19 means view depth 1 + 0.19 × 100
    // = 20 and 0.59 means 60.
    const f32 lo[3] = {0.19f, -1.0f, -1.0f};
    const f32 hi[3] = {0.59f, 0.0f, 0.0f};
    MakeReadback(values, lo, hi);
    // Latency 2: after one dispatch (count 1) the copy written first, copy 0, is read.
    m_shadows.SetReductionCopy(0, 0, values);
    // The copy is already filled, but with no dispatch counted it must be ignored and the minimum
    // stay at 0.
    m_shadows.SetDispatchCount(0);
    f32 minimum[3];
    f32 maximum[3];
    m_shadows.ReadReduction(0, minimum, maximum);
    EXPECT_EQ(minimum[0], 0.0f) << "read before the latency has passed";
    m_shadows.SetDispatchCount(1);
    m_shadows.ReadReduction(0, minimum, maximum);
    EXPECT_NEAR(minimum[0], 0.19f, 1e-6f);
    EXPECT_NEAR(maximum[0], 0.59f, 1e-6f);
    // Splits between view depths 20 and 60, logarithmic.
    const f32 expected[4] = {20.0f * std::pow(3.0f, 0.25f), 20.0f * std::pow(3.0f, 0.5f),
                             20.0f * std::pow(3.0f, 0.75f), 60.0f};
    ExpectDistances(expected, 1e-3f);

    // A frame that saw only sky leaves the blocks cleared: the whole range.
    const f32 none[3] = {-1.0f, -1.0f, -1.0f};
    // Cleared blocks give a minimum of 1 and a maximum of 0, an inverted range that must come back
    // as 0 to 1 and not reach the split code.
    MakeReadback(values, none, hi);
    m_shadows.SetReductionCopy(0, 0, values);
    m_shadows.ReadReduction(0, minimum, maximum);
    EXPECT_EQ(minimum[0], 0.0f);
    EXPECT_EQ(maximum[0], 1.0f);
}

TEST_F(ShadowCascadesTest, StaggeringSkipsTheOuterCascadesOnAlternateFrames)
{
    m_params.shadow.flags = 0;
    SetCascadeStagger(1);
    struct SCase
    {
        u64 frame;
        u32 refreshed[4];
    };
    // Frame 0 refreshes all four cascades. After that the odd frames 1 and 7 leave out cascade 3,
    // and the even frame 2 leaves out cascade 2; cascades 0 and 1 are refreshed in every case.
    const SCase cases[] = {{0, {1, 1, 1, 1}}, {1, {1, 1, 1, 0}}, {2, {1, 1, 0, 1}}, {7, {1, 1, 1, 0}}};
    for (const SCase& c : cases)
    {
        m_shadows.SetFrameNumber(c.frame);
        for (u32 j = 0; j < 4; ++j)
            EXPECT_EQ(m_shadows.IsCascadeRefreshed(j), c.refreshed[j]) << c.frame << " " << j;
    }
    // No skipping with depth reduction, two viewports, staggering off or a history reset.
    m_shadows.SetFrameNumber(2);
    // Frame 2 would skip cascade 2, so a 1 shows that the exemption works. Each condition is
    // undone before the next is set, which keeps the checks independent; the history reset comes
    // last because nothing here undoes it.
    m_params.shadow.flags = 1;
    EXPECT_EQ(m_shadows.IsCascadeRefreshed(2), 1u);
    m_params.shadow.flags = 0;
    SetViewportLayout(1);
    EXPECT_EQ(m_shadows.IsCascadeRefreshed(2), 1u);
    SetViewportLayout(0);
    SetCascadeStagger(0);
    EXPECT_EQ(m_shadows.IsCascadeRefreshed(2), 1u);
    SetCascadeStagger(1);
    m_renderer.ResetViewHistory(0);
    EXPECT_EQ(m_shadows.IsCascadeRefreshed(2), 1u);
    EXPECT_EQ(m_shadows.GetReadbackLatency(), 1u);
}

TEST_F(ShadowCascadesTest, StableCascadesStayOnTheTexelGridAsTheCameraMoves)
{
    m_params.shadow.flags = 0;
    SetCascadeStagger(1);
    CollectLight();
    // Clip space spans -1 to 1 across the map, so half the resolution converts clip units to
    // texels.
    const f32 texels = static_cast<f32>(GetCascadeResolution()) * 0.5f;
    CMatrix44 first[4];
    for (f32 step : {0.0f, 0.013f, 0.029f})
    {
        PlaceCamera({step, 0.5f * step, 0.0f}, 1.0f);
        m_shadows.SetupCascades(0, &m_light);
        for (u32 j = 0; j < 4; ++j)
        {
            const CMatrix44& m = *m_shadows.GetCascadeMatrix(0, 0, j);
            // The world origin serves as a fixed point. If it falls on a whole texel for each
            // camera position, the grid has moved by whole texels only and shadow edges do not
            // crawl.
            CVector3 origin;
            CMatrix44::TransformPoint(&origin, {0.0f, 0.0f, 0.0f}, m);
            const f32 x = origin.x * texels;
            const f32 y = origin.y * texels;
            EXPECT_NEAR(x, std::round(x), kTexelTolerance) << step << " " << j;
            EXPECT_NEAR(y, std::round(y), kTexelTolerance) << step << " " << j;
            // Step 0 comes first and stores the reference matrices that the later steps are
            // compared with.
            if (step == 0.0f)
                first[j] = m;
            // The sphere's radius does not change with the move: same projection scale.
            EXPECT_EQ(m.m[0] == first[j].m[0] || std::fabs(m.m[0] - first[j].m[0]) < 1e-6f, true);
        }
    }
}

TEST_F(ShadowCascadesTest, CascadeZeroMapsItsSliceIntoTheUnitSquareAndOthersStepFromIt)
{
    m_params.shadow.flags = 0;
    CollectLight();
    m_shadows.SetupCascades(0, &m_light);
    const u8* block = m_shadows.GetViewConstants(0)->block;
    f32 distances[4];
    // Each split occupies the first float of its own 16 bytes.
    for (u32 i = 0; i < 4; ++i)
        std::memcpy(&distances[i], block + kShadowViewSplits + i * 16, 4);
    EXPECT_NEAR(distances[3], 101.0f, 1e-3f);
    u32 count;
    std::memcpy(&count, block + kShadowViewCascadeCount, 4);
    EXPECT_EQ(count, 4u);
    // A world point inside cascade 1's slice: through cascade 0's texture matrix, then its offset and scale, it
    // must land where cascade 1's own texture matrix puts it.
    CMatrix44 texture0;
    // The block holds the matrix transposed, so row r, column c is read from element c * 4 + r.
    for (u32 r = 0; r < 4; ++r)
        for (u32 c = 0; c < 4; ++c)
            std::memcpy(&texture0.m[r * 4 + c], block + kShadowViewCascadeMatrix + (c * 4 + r) * 4, 4);
    // The camera is at the origin, so this point has view depth 20, between the first two ends of
    // 14.585 and 30.525.
    const CVector3 world{1.0f, 2.0f, 20.0f};
    CVector3 in0;
    CMatrix44::TransformPoint(&in0, world, texture0);
    for (u32 j = 1; j < 4; ++j)
    {
        f32 offset[4];
        f32 scale[4];
        std::memcpy(offset, block + kShadowViewCascadeOffsets + j * 16, 16);
        std::memcpy(scale, block + kShadowViewCascadeScales + j * 16, 16);
        CMatrix44 clip = *m_shadows.GetCascadeMatrix(0, 0, j);
        CVector3 own;
        CMatrix44::TransformPoint(&own, world, clip);
        // From clip to texture space, x and y are halved and shifted into 0 to 1, y is also
        // flipped because texture rows run downwards, and depth stays as it is.
        const f32 expected[3] = {own.x * 0.5f + 0.5f, own.y * -0.5f + 0.5f, own.z};
        // The offset is added before scaling; swapping the two steps would give a different point.
        const f32 stepped[3] = {(in0.x + offset[0]) * scale[0], (in0.y + offset[1]) * scale[1],
                                (in0.z + offset[2]) * scale[2]};
        for (u32 c = 0; c < 3; ++c)
            EXPECT_NEAR(stepped[c], expected[c], 1e-3f) << j << " " << c;
        EXPECT_GT(scale[3], 1.0f) << "the filter margin";
    }
}

TEST_F(ShadowCascadesTest, ACollapsedCascadeKeepsItsLastMatricesAndNothingInfiniteIsWritten)
{
    // Light along the camera's view direction: a cascade of zero depth thickness collapses in light space.
    m_light.localDirection = {0.0f, 0.0f, 1.0f};
    m_params.shadow.flags = 1;
    CollectLight();
    m_shadows.SetDispatchCount(1);
    f32 values[48];
    const f32 lo[3] = {0.1f, -1.0f, -1.0f};
    const f32 hi[3] = {0.6f, 0.0f, 0.0f};
    MakeReadback(values, lo, hi);
    m_shadows.SetReductionCopy(0, 0, values);
    m_shadows.SetupCascades(0, &m_light);
    CMatrix44 before[4];
    for (u32 j = 0; j < 4; ++j)
        before[j] = *m_shadows.GetCascadeMatrix(0, 0, j);
    // The earlier state is copied by value, since the second SetupCascades works on the same view
    // and light.
    u8 blockBefore[kShadowViewBytes];
    std::memcpy(blockBefore, m_shadows.GetViewConstants(0)->block, kShadowViewBytes);

    // Every candidate at one depth: the whole range, hence every cascade, has no thickness.
    for (u32 i = 0; i < 16; ++i)
        values[i] = 0.3f;
    // The 16 floats just overwritten are the minima and maxima of the z block, so both bounds are
    // now 0.3, view depth 31.
    m_shadows.SetReductionCopy(0, 0, values);
    m_shadows.SetupCascades(0, &m_light);
    for (u32 j = 0; j < 4; ++j)
        EXPECT_FALSE(CMatrix44::NotEqual(*m_shadows.GetCascadeMatrix(0, 0, j), before[j])) << j;
    const u8* block = m_shadows.GetViewConstants(0)->block;
    for (u32 offset = 0; offset < kShadowViewReusedMask; offset += 4)
    {
        f32 value;
        std::memcpy(&value, block + offset, 4);
        // Dividing by the zero thickness would show up here as an infinity or a NaN.
        ASSERT_TRUE(std::isfinite(value)) << offset;
    }
    // 64 bytes cover the scales of four cascades at 16 bytes each, which must stay in step with
    // the kept matrices.
    EXPECT_EQ(std::memcmp(block + kShadowViewCascadeScales, blockBefore + kShadowViewCascadeScales, 64), 0);
}

TEST_F(ShadowCascadesTest, ALightWithoutAShadowIndexIsNotPlaced)
{
    m_params.shadow.flags = 0;
    // With slot -1 there is no matrix to address, so SetupCascades must return with slot 0 still
    // at identity.
    m_light.shadowSlot = -1;
    m_shadows.SetupCascades(0, &m_light);
    EXPECT_FALSE(CMatrix44::NotEqual(*m_shadows.GetCascadeMatrix(0, 0, 0), IdentityMatrix44()));
}
} // namespace
} // namespace NZyrEngine
