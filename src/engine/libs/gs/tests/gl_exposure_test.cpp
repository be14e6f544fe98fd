// Exposure on the offscreen OpenGL device: the measured sample, adapted luminance and exposure read back against
// the same arithmetic done here over the source image.
#include "gl_engine_assets_fixture.h"

#include "gs/exposure.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u32 kEngineFormatRgba16Float = 32;
constexpr u32 kDepth32Float = 65;

f32 Luminance(f32 r, f32 g, f32 b)
{
    // The weights sum to 1, so a grey image measures its own level: 4.0 gives 4.0, whose log2 is
    // the 2.0 expected below.
    return 0.2126f * r + 0.7152f * g + 0.0722f * b;
}

class GlExposureTest : public CGlEngineAssetsTest
{
protected:
    void SetUp() override
    {
        CGlEngineAssetsTest::SetUp();
        // GTEST_SKIP in the base class leaves only the base's SetUp, so without this check the
        // code would go on with no device.
        if (IsSkipped())
            return;
        m_raw = GetDefaultRawInterface();
    }
    void TearDown() override
    {
        // The exposure was created with pointers to the source and depth, so it is released before
        // them, and all three before the base shuts the graphics system down.
        m_exposure.ReleaseResources();
        m_source.Release();
        m_depth.ReleaseDepth();
        CGlEngineAssetsTest::TearDown();
    }
    void MakeSource(u32 width, u32 height)
    {
        ASSERT_EQ(m_source.Create(kEngineFormatRgba16Float, width, height, 1, 1, ZYR_SYM("test_source"), 0, 0, 0, 0),
                  kOk);
        ASSERT_EQ(m_depth.CreateDepth(kDepth32Float, width, height, 1, 0, 0, 0, 0, ZYR_SYM("test_depth")), kOk);
        ASSERT_EQ(m_exposure.CreateResources(width, height, false, &m_source, &m_depth), kOk);
    }
    // Clears both inputs to one value each, so every pixel has the same colour and depth and the
    // expected results can be worked out by hand.
    void Fill(f32 r, f32 g, f32 b, f32 depth)
    {
        m_raw->ClearRenderTargetView(m_source.mainView, r, g, b, 1.0f);
        m_raw->context->ClearDepthStencilView(m_depth.depthStencilView, kGsClearDepth, depth, 0);
    }
    std::vector<f32> Read(const CGBuffer& buffer)
    {
        // NaN fails every EXPECT_NEAR, so a staging buffer that could not be made or mapped shows
        // up as a failed test and not as a plausible zero.
        std::vector<f32> values(buffer.count, NAN);
        IGsResource* staging = nullptr;
        CreateStagingBuffer(&staging, buffer.count * 4);
        if (staging == nullptr)
            return values;
        m_raw->context->CopyResource(staging, buffer.buffer);
        SGsMapped mapped{};
        if (!GsFailed(m_raw->context->Map(staging, 0, kGsMapRead, &mapped)))
        {
            std::memcpy(values.data(), mapped.data, values.size() * 4);
            m_raw->context->Unmap(staging, 0);
        }
        staging->Release();
        return values;
    }

    CGRawInterface* m_raw = nullptr;
    CGExposure m_exposure;
    CGRenderTexture m_source;
    CGDepthBuffer m_depth;
};

TEST_F(GlExposureTest, AUniformImageMeasuresItsLuminanceAndAdaptsTowardTheNext)
{
    MakeSource(200, 120); // targets 13 × 8, then 1 × 1 stops: one target
    ASSERT_EQ(m_exposure.GetTargetCount(), 1u);
    CExposureParams params;
    Fill(0.5f, 0.25f, 1.0f, 1.0f);
    const f32 first = Luminance(0.5f, 0.25f, 1.0f);
    // The fifth argument is true where a frame must take its measured value unadapted, and false
    // where it should move from the previous one.
    m_exposure.Render(2, m_raw, params, 0.1f, true, false);
    EXPECT_EQ(m_exposure.GetFrameCounter(2), 1u);
    std::vector<f32> samples = Read(m_exposure.GetSampleBuffer());
    std::vector<f32> adapted = Read(m_exposure.GetAdaptedLuminanceBuffer());
    std::vector<f32> exposure = Read(m_exposure.GetExposureBuffer());
    // The expected slots follow 256 samples per view: view 2 starts at 2 × 256 = 512, and its
    // second frame lands in 513. The luminance is 0.1063 + 0.1788 + 0.0722 = 0.3573, so the sample
    // is about -1.485 and the exposure, log2(0.5 / 0.3573), about 0.485.
    EXPECT_NEAR(samples[512], std::log2(first), 1e-3f);
    EXPECT_NEAR(adapted[2], first, 1e-3f) << "no adaptation in the first frame";
    EXPECT_NEAR(exposure[2], std::log2(0.5f / first), 1e-3f);

    // The next frame adapts: previous + (target − previous)(1 − e^(−t·A)).
    Fill(4.0f, 4.0f, 4.0f, 1.0f);
    m_exposure.Render(2, m_raw, params, 0.1f, false, false);
    EXPECT_EQ(m_exposure.GetFrameCounter(2), 2u);
    samples = Read(m_exposure.GetSampleBuffer());
    adapted = Read(m_exposure.GetAdaptedLuminanceBuffer());
    exposure = Read(m_exposure.GetExposureBuffer());
    // With a step of 0.1 and a rate of 1 the frame covers 1 - e^-0.1, about 9.5 %, of the way:
    // 0.3573 + 3.6427 × 0.0952 is about 0.704, for an exposure near -0.49.
    const f32 expected = first + (4.0f - first) * (1.0f - std::exp(-0.1f));
    EXPECT_NEAR(samples[513], 2.0f, 1e-3f);
    EXPECT_NEAR(adapted[2], expected, 1e-3f);
    EXPECT_NEAR(exposure[2], std::log2(0.5f / expected), 1e-3f);

    // Exposure stays within the parameters' stops.
    Fill(60000.0f, 60000.0f, 60000.0f, 1.0f);
    // Unclamped, 60000 would ask for log2(0.5 / 60000), about -16.9 stops, so the result has to
    // stop at the minimum of -3.
    params.maximum = 1.0f;
    params.minimum = -3.0f;
    m_exposure.Render(2, m_raw, params, 0.1f, true, false);
    EXPECT_NEAR(Read(m_exposure.GetExposureBuffer())[2], -3.0f, 1e-5f);
}

TEST_F(GlExposureTest, TheSampleWindowAveragesTheLastSamples)
{
    MakeSource(64, 64);
    CExposureParams params;
    params.value6 = 2;
    params.flags = 0; // no adaptation: adapted luminance is the window's
    const f32 levels[4] = {1.0f, 2.0f, 4.0f, 8.0f};
    for (u32 frame = 0; frame < 4; ++frame)
    {
        Fill(levels[frame], levels[frame], levels[frame], 1.0f);
        // Later frames pass false here, so it is the cleared flags that keep the earlier levels
        // from being blended in. Averaging 4 and 8 would give 6, or about 5.66 in logs, well away
        // from the 8 expected.
        m_exposure.Render(0, m_raw, params, 0.02f, frame == 0, false);
    }
    // Below 256 frames the window starts at the counter: only the current sample counts.
    EXPECT_NEAR(Read(m_exposure.GetAdaptedLuminanceBuffer())[0], 8.0f, 1e-3f);
}

TEST_F(GlExposureTest, SpheresAddTheirFalloffAtThePixelsTheyCover)
{
    constexpr u32 kSize = 32;
    MakeSource(kSize, kSize);
    ASSERT_EQ(m_exposure.GetTargetCount(), 1u);
    // Identity projection: view positions are (ndc x, ndc y, depth) with the depth plane at 0.5.
    CMatrix44 identity{};
    identity.m[0] = identity.m[5] = identity.m[10] = identity.m[15] = 1.0f;
    m_exposure.SetInverseProjection(identity);
    m_exposure.SetSphereView(identity);
    m_exposure.AddSphere({0.25f, -0.5f, 0.5f}, 0.5f, 3.0f);
    // Depth 0.5 puts each pixel at the sphere's own z, so the distance below needs only x and y.
    Fill(0.25f, 0.25f, 0.25f, 0.5f);
    m_exposure.Render(0, m_raw, CExposureParams{}, 0.02f, true, false);
    EXPECT_EQ(m_exposure.GetSphereCount(), 0u) << "the list empties at the pass";

    // The expectation uses falloff and strength as the sphere's half floats hold them, so their
    // rounding does not count as an error.
    const SExposureSphere s = MakeExposureSphere({0.25f, -0.5f, 0.5f}, 0.5f, 3.0f);
    const f32 k = HalfValue(s.falloff);
    const f32 strength = HalfValue(s.strength);
    // Two levels of 16 × 16 means over equal blocks: the overall mean of the per-pixel logs.
    f64 total = 0.0;
    for (u32 y = 0; y < kSize; ++y)
        for (u32 x = 0; x < kSize; ++x)
        {
            // Samples at pixel centres: column 0 is at -0.96875, and row 0 at +0.96875, because
            // rows run down while y points up.
            const f32 px = (x + 0.5f) / kSize * 2.0f - 1.0f;
            const f32 py = 1.0f - (y + 0.5f) / kSize * 2.0f;
            const f32 d = std::hypot(px - 0.25f, py + 0.5f) * k;
            const f32 l = 0.25f + strength * std::exp(-d * d);
            total += std::log2(std::max(l, 1.0f / 16384.0f));
        }
    const f32 expected = static_cast<f32>(total / (kSize * kSize));
    EXPECT_NEAR(Read(m_exposure.GetSampleBuffer())[0], expected, 2e-3f);
    // Without a sphere the mean would be log2(0.25) = -2. Requiring more than -1.9 keeps the
    // comparison above from passing when the sphere adds next to nothing.
    EXPECT_GT(expected, std::log2(0.25f) + 0.1f) << "the sphere matters";
}

TEST_F(GlExposureTest, ASmallOutputHasNoTargetAndRendersNothing)
{
    MakeSource(31, 31);
    // Each level divides by 16 and rounds up: 31 gives 2 × 2, which is a target, while 16 gives 1
    // × 1, which is not.
    EXPECT_EQ(m_exposure.GetTargetCount(), 1u);
    m_exposure.ReleaseResources();
    ASSERT_EQ(m_exposure.CreateResources(16, 16, false, &m_source, &m_depth), kOk);
    EXPECT_EQ(m_exposure.GetTargetCount(), 0u);
    m_exposure.Render(0, m_raw, CExposureParams{}, 0.02f, false, false);
    // With no target, Render leaves before it counts the frame.
    EXPECT_EQ(m_exposure.GetFrameCounter(0), 0u);
    ASSERT_EQ(m_exposure.CreateTargets(64, 16, true), kOk);
    EXPECT_EQ(m_exposure.GetTargetCount(), 1u) << "stereo starts from half the width: 32 → 2 × 1";
    EXPECT_EQ(m_exposure.GetTarget(0).width, 2u);
}
} // namespace
} // namespace NZyrEngine
