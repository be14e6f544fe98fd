// The GUI's draw data drawn on the offscreen OpenGL device through the GUI render pass: the pixels it leaves.
#include "containers/testing/test_support.h"
#include "gs/gpu_textures.h"
#include "gs/graphics_system.h"
#include "gs/platform/gl_device.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/raw_interface.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/render_target_set.h"
#include "gs/vertex_layout.h"
#include "gui/gs_gui_graphics.h"
#include "gui/gs_gui_render_target.h"
#include "gui/gui.h"
#include "gui/gui_render.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <array>
#include <vector>

namespace NZyrGui
{
namespace
{
using namespace NZyrEngine;

// The sides differ, so a width and height swapped on the way to the viewport, the scissor or
// GetDisplaySize shows up in the checks.
constexpr u32 kWidth = 64;
constexpr u32 kHeight = 32;

// The platform is made at the first call and kept until the process ends, so the tests share one
// object. TearDown unsets the pointer in the graphics system but does not delete the platform.
CGsGlPlatform* GuiTestPlatform()
{
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// The GUI programs: positions through the row-major transform, colour times the texture.
constexpr const char* kGuiVertex = R"(#version 450
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;
layout(std140, row_major, binding = 0) uniform GuiConstants { mat4 transform; uvec4 vertexOffset; };
out gl_PerVertex { vec4 gl_Position; };
layout(location = 0) out vec2 vUv;
layout(location = 1) out vec4 vColour;
void main() { vUv = uv; vColour = colour; gl_Position = transform * vec4(position, 0.0, 1.0); }
)";
constexpr const char* kGuiPixel = R"(#version 450
layout(binding = 0) uniform sampler2D fontMap;
layout(location = 0) in vec2 vUv;
layout(location = 1) in vec4 vColour;
layout(location = 0) out vec4 colour;
void main() { colour = vColour * texture(fontMap, vUv); }
)";

// The whole chain from Init to a texel runs on a real device here: the body's draw list, the GUI
// pass with the two test shaders, a render target found in the pool by name, and a read-back of
// its texture.
class GlGuiRenderTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        SetGraphicsPlatform(GuiTestPlatform());
        // 4ull << 20 is 4,194,304. The setting outlives the test, so TearDown puts
        // kDefaultGpuMemoryPoolSize back.
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        // Without a device the error code is released and the skip leaves SetUp with m_started
        // still false. TearDown runs after a skip too, and that flag keeps it from releasing
        // things that were not made.
        if (code != kOk)
        {
            ReleaseError(&code);
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        // Set before the asserts that follow: if one of them ends SetUp early, TearDown still
        // shuts the graphics system down.
        m_started = true;
        m_raw = GetDefaultRawInterface();
        // The last number of each input entry is its layout location in kGuiVertex: position 0, uv
        // 1, colour 2. The two must change together. This blob is a member and lives as long as
        // m_vertex, while the pixel blob ends with SetUp.
        m_vertexBlob = WriteTestBlob(0, "gui_test_vs", kGuiVertex,
                                     {{SGVertexLayout::GetSemanticName(kVertexPosition), 0, 0},
                                      {SGVertexLayout::GetSemanticName(kVertexTexCoord), 0, 1},
                                      {SGVertexLayout::GetSemanticName(kVertexColor), 0, 2}},
                                     {{0, 0, 0}});
        const std::vector<u8> pixelBlob = WriteTestBlob(4, "gui_test_ps", kGuiPixel, {}, {{1, 0, 0}});
        ASSERT_EQ(CGRawInterface::CreateVertexShader(m_vertexBlob.data(), m_vertexBlob.size(), &m_vertex), kOk);
        ASSERT_EQ(CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &m_pixel), kOk);
        ASSERT_EQ(m_target.Create(kEngineFormatR8G8B8A8Unorm, kWidth, kHeight, 0, 1, ZYR_SYM("gui target"), 0, 0, 0, 0),
                  kOk);
        // The render target set finds the texture by this symbol: RenderFrame's desc names the
        // same "gui target", so the two strings must match.
        m_pool.RegisterExternalTarget(ZYR_SYM("gui target"), &m_target);
        ASSERT_TRUE(Init(&m_allocator, nullptr, &m_graphics, "gl_gui_tests", nullptr, nullptr));
        ASSERT_TRUE(m_pass.Create(1000, 3000, &m_vertex, m_pixel, m_raw));
        m_pass.SetTargetSize(kWidth, kHeight);
    }
    void TearDown() override
    {
        // What lives on the device goes before the device. The GUI is first, as its font texture
        // was made through m_graphics; then the pass, the set, the target, the pool and the
        // shaders; the graphics system is last, and its result checks the shutdown.
        if (m_started)
        {
            Shutdown();
            m_pass.Release();
            EXPECT_EQ(m_set.Release(), kOk);
            m_target.Release();
            m_pool.DestroyTargets();
            SafeRelease(&m_vertex.data);
            SafeRelease(&m_pixel);
            EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        }
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        CErrorDbTest::TearDown();
    }

    // Renders one GUI frame whose body draws on the foreground list into the target, cleared to blue.
    template <class TBody> u64 RenderFrame(TBody body)
    {
        BeginFrame();
        EXPECT_TRUE(IsFrameOpen());
        body(ImGui::GetForegroundDrawList());
        // The GUI frame has to be closed before Render, which draws the finished lists of that
        // frame. The number of draws it returns lets a test tell an empty frame from one that drew
        // in the wrong place.
        EndFrame();
        m_raw->BeginFrame(nullptr, false);
        SGRenderTargetDesc desc;
        desc.colour[0] = ZYR_SYM("gui target");
        desc.clearMode = kClearColour;
        // Reads back as the bytes 0, 0, 255, 255, the value WrongTexels expects outside the
        // rectangles.
        const f32 blue[4] = {0, 0, 1, 1};
        CGRenderTargetSet::SetClearColour(&desc, 0, blue);
        EXPECT_EQ(m_set.Create(desc, &m_pool, "Gui Test"), kOk);
        m_set.Begin(m_raw, 0, kWidth, kHeight);
        const u64 draws = Render(&m_pass);
        m_set.End(m_raw);
        return draws;
    }
    // Texels inside the rectangle [x0, x1) × [y0, y1) (rows from the top) that are not red, plus those outside
    // that are not blue.
    u64 WrongTexels(std::initializer_list<std::array<u32, 4>> reds)
    {
        // GetResource hands out a reference, given back as soon as the texels are copied. Each
        // array in reds holds x0, x1, y0, y1 in that order, not two corner points.
        IGsResource* texture = nullptr;
        m_target.mainView->GetResource(&texture);
        std::vector<u8> texels;
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(texture, &texels));
        texture->Release();
        // EXPECT_TRUE above does not stop the function, so a failed or short read ends here. The
        // largest u64 cannot equal the 0 the tests ask for, and the loop does not index past the
        // buffer.
        if (texels.size() != kWidth * kHeight * 4)
            return ~0ull;
        u64 wrong = 0;
        for (u32 y = 0; y < kHeight; ++y)
            for (u32 x = 0; x < kWidth; ++x)
            {
                // Lower bounds count and upper bounds do not: {8, 24, 4, 12} covers 16 by 8, or
                // 128 texels. Overlapping rectangles are joined, so a texel in two of them is
                // tested once.
                bool inside = false;
                for (const std::array<u32, 4>& red : reds)
                    inside |= x >= red[0] && x < red[1] && y >= red[2] && y < red[3];
                const u8* t = &texels[(y * kWidth + x) * 4];
                // The channels are compared exactly, without tolerance, and a texel with several
                // wrong channels adds one to the count. A blended edge would therefore fail the
                // test.
                wrong += inside ? t[0] != 255 || t[1] != 0 || t[2] != 0 || t[3] != 255
                                : t[0] != 0 || t[1] != 0 || t[2] != 255 || t[3] != 255;
            }
        return wrong;
    }

    bool m_started = false;
    CGRawInterface* m_raw = nullptr;
    std::vector<u8> m_vertexBlob;
    SGVertexShaderObject m_vertex{};
    IGsShader* m_pixel = nullptr;
    // Declared before m_graphics, which is built with its address and answers the display size
    // from it.
    CGRenderTexture m_target;
    CGRenderTargetPool m_pool;
    CGRenderTargetSet m_set;
    CTestAllocator m_allocator;
    CGsGuiGraphics m_graphics{&m_target};
    CGsGuiRenderTarget m_pass;
};

// The viewport host windows draw nothing of their own: only the rectangle differs from the clear colour.
TEST_F(GlGuiRenderTest, AFilledRectangleLandsOnItsPixelsThroughTheFontTexturesWhiteTexel)
{
    // 0xFF0000FF holds alpha in the top byte and red in the lowest, so it is opaque red. The pixel
    // shader multiplies it by the font texture, and exactly 255 comes out only if the rectangle's
    // uv hits a fully white texel.
    ASSERT_GT(RenderFrame([](ImDrawList* list) { list->AddRectFilled(ImVec2(8, 4), ImVec2(24, 12), 0xFF0000FFu); }),
              0u);
    EXPECT_EQ(WrongTexels({{8, 24, 4, 12}}), 0u);
}

// The background list draws first, the foreground list after the host windows' lists: each list's vertices start
// at its own base in the shared buffer.
TEST_F(GlGuiRenderTest, EveryListDrawsItsOwnVertices)
{
    // More than one draw is asked for because the two rectangles lie in different lists. If the
    // second list were drawn from the first one's base, one rectangle would be missing or
    // misplaced and its texels would count as wrong.
    ASSERT_GT(RenderFrame(
                  [](ImDrawList* list)
                  {
                      ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(40, 20), ImVec2(56, 28), 0xFF0000FFu);
                      list->AddRectFilled(ImVec2(8, 4), ImVec2(24, 12), 0xFF0000FFu);
                  }),
              1u);
    EXPECT_EQ(WrongTexels({{8, 24, 4, 12}, {40, 56, 20, 28}}), 0u);
}

TEST_F(GlGuiRenderTest, AClipRectangleBecomesTheScissor)
{
    ASSERT_GT(RenderFrame(
                  [](ImDrawList* list)
                  {
                      // The clip (16, 6)-(64, 32) cuts the rectangle (8, 4)-(24, 12) down to (16,
                      // 6)-(24, 12): 48 red texels are left of 128.
                      list->PushClipRect(ImVec2(16, 6), ImVec2(64, 32));
                      list->AddRectFilled(ImVec2(8, 4), ImVec2(24, 12), 0xFF0000FFu);
                      list->PopClipRect();
                  }),
              0u);
    EXPECT_EQ(WrongTexels({{16, 24, 6, 12}}), 0u);
}

TEST_F(GlGuiRenderTest, TheGraphicsServicesAnswerTheDisplayTexturesAndCountedDrawData)
{
    u32 width = 0;
    u32 height = 0;
    ASSERT_TRUE(m_graphics.GetDisplaySize(&width, &height));
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    CGsGuiGraphics noDisplay;
    EXPECT_FALSE(noDisplay.GetDisplaySize(&width, &height)) << "no display given and no canvas";

    // Four bytes for each of 3 by 2 texels, 24 in all.
    const std::vector<u8> pixels(4 * 3 * 2, 0xFF);
    void* texture = m_graphics.CreateTexture(3, 2, kFontTextureFormat, pixels.data(), "t");
    ASSERT_NE(texture, nullptr);
    GetTextureSize(static_cast<IGsView*>(texture), &width, &height);
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(height, 2u);
    EXPECT_EQ(m_graphics.CreateTexture(0, 2, kFontTextureFormat, pixels.data(), "t"), nullptr);
    // Bound first and released while still bound, so the check after the release shows that the
    // global slot does not keep a dangling texture.
    m_graphics.SetGlobalTexture(kFontTextureBinding, texture);
    EXPECT_EQ(m_graphics.GetGlobalTexture(kFontTextureBinding), texture);
    m_graphics.ReleaseTexture(texture);
    EXPECT_EQ(m_graphics.GetGlobalTexture(kFontTextureBinding), nullptr) << "a released texture is unbound";

    // Init acquired "imgui" once; the same symbol shares its entry, another gets its own.
    const i64 gui = m_graphics.AcquireDrawData(kGuiDrawDataSymbol);
    EXPECT_EQ(m_graphics.GetDrawDataCount(gui), 2u);
    const i64 other = m_graphics.AcquireDrawData("other");
    EXPECT_NE(other, gui);
    // The count goes from 2 to 1 here and to 0 in Shutdown. The further release below must stay at
    // 0 and leave the count of "other" alone. TearDown calls Shutdown once more, which does
    // nothing by then.
    m_graphics.ReleaseDrawData(gui);
    Shutdown();
    EXPECT_EQ(m_graphics.GetDrawDataCount(gui), 0u) << "the GUI's shutdown gives back its count";
    m_graphics.ReleaseDrawData(gui);
    EXPECT_EQ(m_graphics.GetDrawDataCount(gui), 0u) << "releasing past zero changes nothing";
    EXPECT_EQ(m_graphics.GetDrawDataCount(other), 1u);
}

TEST_F(GlGuiRenderTest, RefusedArgumentsMakeNothing)
{
    // A pass of its own, so the refusals do not touch the fixture's working m_pass. The four calls
    // fail for a zero count, a missing vertex shader, a missing pixel shader and a count of 2^40;
    // afterwards the pass must still look as if it had not been created.
    CGsGuiRenderTarget pass;
    EXPECT_FALSE(pass.Create(0, 10, &m_vertex, m_pixel, m_raw));
    EXPECT_FALSE(pass.Create(10, 10, nullptr, m_pixel, m_raw));
    EXPECT_FALSE(pass.Create(10, 10, &m_vertex, nullptr, m_raw));
    EXPECT_FALSE(pass.Create(1ull << 40, 10, &m_vertex, m_pixel, m_raw));
    EXPECT_EQ(pass.GetVertexCapacity(), 0u);
    void* v = nullptr;
    void* i = nullptr;
    EXPECT_FALSE(pass.MapBuffers(&v, &i));
}
} // namespace
} // namespace NZyrGui
