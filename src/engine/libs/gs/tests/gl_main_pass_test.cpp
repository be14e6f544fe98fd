// The main pass's clear on the offscreen OpenGL device: a canvas frame leaves "k_main_pass_map" at the renderer's
// clear colour decoded from sRGB and scaled by the exposure, in half precision; the map is written as
// "main_pass_map.png" in the test's temporary folder to look at.
#include "containers/testing/test_support.h"
#include "gs/canvas.h"
#include "gs/display.h"
#include "gs/graphics_system.h"
#include "gs/platform/gl_device.h"
#include "gs/render_target.h"
#include "gs/tests/gl_canvas_support.h"
#include "gs/tests/png_writer.h"
#include "io/render_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// Brings the graphics system up on an offscreen OpenGL device, presents one canvas frame with
// nothing drawn in it, and checks each channel of the main target against a clear colour worked
// out on the CPU. The render settings, platform and memory setup are global, so SetUp sets them
// and TearDown puts defaults back even after a skip. m_started records whether start-up succeeded
// and so whether there is a canvas and a system to release.
class GlMainPassTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(MainPassPlatform());
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            // The skip returns from SetUp with m_started still false, so the error has to be
            // released first.
            ReleaseError(&code);
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        m_started = true;
    }
    void TearDown() override
    {
        if (m_started)
        {
            // The canvas goes before the system whose device its resources were made on.
            EXPECT_EQ(m_canvas.ReleaseResources(), kOk);
            EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        }
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        GetRenderSettings() = SRenderSettings{};
        CErrorDbTest::TearDown();
    }

    COffscreenCanvas m_canvas;
    bool m_started = false;
};

TEST_F(GlMainPassTest, TheMainClearIsTheExposedLinearColourInHalfPrecision)
{
    SCanvasSettings settings;
    settings.windowRect[2] = 64;
    settings.windowRect[3] = 64;
    ErrCode code = m_canvas.CreateResources(settings);
    ASSERT_EQ(code, kOk) << (code > 0 && Record(code) != nullptr ? std::string(ErrorCategoryName(Record(code)->errorcode)) + ": " + Record(code)->GetMessage() : std::string());
    // 16/255 is about 0.063, above the linear toe of the sRGB curve, so the decode takes the power
    // branch: ((0.0627 + 0.055) / 1.055)^2.4 = 0.00518.
    for (f32& channel : GetRenderSettings().clearColour)
        channel = 16.0f / 255.0f;
    const f32 exposure = 1.5f;
    GetCurrentRenderParams()->exposure.exposure = exposure;
    m_canvas.BeginFrame();
    m_canvas.Present();

    const CGRenderTarget* target = m_canvas.FindOutputTarget(ZYR_SYM("k_main_pass_map"));
    ASSERT_NE(target, nullptr);
    ASSERT_NE(target->mainView, nullptr);
    IGsResource* resource = nullptr;
    target->mainView->GetResource(&resource);
    std::vector<u8> texels;
    const bool read = CGsGlPlatform::ReadTexture(resource, &texels);
    // Released before the assertion, which would otherwise return with the reference still held.
    SafeRelease(&resource);
    ASSERT_TRUE(read);
    const u32 width = static_cast<u32>(target->width);
    const u32 height = static_cast<u32>(target->height);
    // The loop below copies eight bytes per texel without a bounds check and relies on this size.
    ASSERT_EQ(texels.size(), static_cast<u64>(width) * height * 8); // four halves a texel

    // Exposure counts in stops: 2^-1.5 = 0.354, giving about 0.00183 for colour and 0.0222 for
    // alpha.
    const f32 scale = std::exp2(-exposure);
    const f32 colour = 0.0051815f * scale;       // linear(16/255)
    const f32 alpha = (16.0f / 255.0f) * scale;  // alpha is not decoded
    // Counts channels, so one bad texel can add up to four.
    u64 wrong = 0;
    std::vector<u8> image(static_cast<u64>(width) * height * 4);
    for (u64 i = 0; i < static_cast<u64>(width) * height; ++i)
    {
        u16 halves[4];
        std::memcpy(halves, texels.data() + i * 8, 8);
        for (u32 c = 0; c < 4; ++c)
        {
            // The tolerance is relative, expected / 1024: about 1.8e-6 for colour.
            const f32 expected = c < 3 ? colour : alpha;
            // Within one half step of the expected value.
            wrong += std::fabs(HalfValue(halves[c]) - expected) > std::ldexp(expected, -10) ? 1 : 0;
            // The clamp keeps the cast within a byte's range; the expected colour becomes 7 and
            // alpha 90.
            image[i * 4 + c] = static_cast<u8>(std::clamp(HalfValue(halves[c]) * 255.0f * 16.0f, 0.0f, 255.0f));
        }
    }
    EXPECT_EQ(wrong, 0u) << "first texel " << HalfValue(static_cast<u16>(texels[0] | (texels[1] << 8)));
    // Brightened sixteen times to be seen.
    EXPECT_TRUE(WriteRgbaPng(::testing::TempDir() + "main_pass_map.png", width, height, image));
}
} // namespace
} // namespace NZyrEngine
