// Graphics start-up, the display and the raw interface on the offscreen OpenGL device.
#include "containers/testing/test_support.h"
#include "gs/display.h"
#include "gs/engine_formats.h"
#include "gs/gpu_buffer.h"
#include "gs/gpu_textures.h"
#include "gs/light_volume_meshes.h"
#include "gs/graphics_system.h"
#include "gs/platform/gl_device.h"
#include "gs/platform/testing/blob_writer.h"
#include "gs/platform/testing/test_shaders.h"
#include "gs/predefined_states.h"
#include "gs/raw_interface.h"
#include "gs/pass_resources.h"
#include "gs/render_target_pool.h"
#include "gs/texture_views.h"
#include "gs/tests/png_writer.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
// One offscreen platform for the process (the driver stays loaded until exit) with one 64 × 64 output.
CGsGlPlatform* Offscreen()
{
    // Built on the first call and kept in a static pointer, so every test gets the same platform.
    // Its one mode, 64 × 64 at 60, is what the start-up test expects GetDisplayMode to return, so
    // the two must change together.
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// Starts the graphics system afresh for each test and takes it down again; only the platform
// object outlives a test. A test body records through m_raw, presents m_display and then checks
// the bytes from ReadBackBuffer.
class GlGraphicsTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        GetRenderSettings() = SRenderSettings{};
        // The platform and the memory size are set before InitGraphicsSystem, so that start-up
        // runs with them. TearDown undoes these settings in the opposite order of dependence:
        // display, system, platform.
        SetGraphicsPlatform(Offscreen());
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        // A machine without a usable device skips the test instead of failing it. The error is
        // released first, so that it isn't left over when the fixture ends.
        if (code != kOk)
        {
            ReleaseError(&code);
            // The skip returns from SetUp before the display is created and while m_raw is still
            // null. GoogleTest then leaves out the test body but still calls TearDown.
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        ASSERT_EQ(m_display.Create(nullptr, CSymbol64(), 64, 64, kDisplayWindowed), kOk);
        m_raw = GetDefaultRawInterface();
    }
    void TearDown() override
    {
        // The display goes before the system it was created on. This also runs after a skip, so
        // both calls are expected to return kOk even when start-up failed and no display was made.
        EXPECT_EQ(m_display.Release(), kOk);
        EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        GetRenderSettings() = SRenderSettings{};
        CErrorDbTest::TearDown();
    }

    // Returns the back buffer as four bytes per texel, row after row from the top, so texel (x, y)
    // starts at byte (y * 64 + x) * 4. The check is an EXPECT because the fatal ASSERT macros
    // can't be used in a function that returns a value.
    std::vector<u8> ReadBackBuffer()
    {
        std::vector<u8> texels;
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(m_display.GetSwapChain().backBuffer, &texels));
        return texels;
    }

    CGDisplay m_display;
    // Borrowed from the graphics system and not released here. It is set as the last step of
    // SetUp, so it stays null in a skipped test.
    CGRawInterface* m_raw = nullptr;
};

TEST_F(GlGraphicsTest, StartUpFindsTheOutputAndItsDefaultMode)
{
    EXPECT_EQ(gContext.adaptercount, 1u);
    EXPECT_NE(gAdapterNames[0][0], '\0');
    EXPECT_EQ(GetDisplayOutputCount(), 1u);
    // The size, the rate and its divisor are the first four values of the mode given to the
    // platform in Offscreen.
    EXPECT_EQ(GetDisplayMode(), (SGDisplayMode{64, 64, 60, 1}));
}

TEST_F(GlGraphicsTest, AClearedAndPresentedFrameHoldsTheColourEverywhere)
{
    m_raw->BeginFrame(&m_display.GetSwapChain(), true);
    m_raw->ClearRenderTargetView(m_display.mainView, 0.2f, 0.4f, 0.6f, 1.0f);
    m_display.Present(0);
    const std::vector<u8> texels = ReadBackBuffer();
    ASSERT_EQ(texels.size(), 64u * 64u * 4u);
    // Bad texels are counted and checked once, so that a failure gives one number instead of
    // thousands of messages. The expected bytes are the clear colour times 255: 0.2 gives 51, 0.4
    // gives 102, 0.6 gives 153 and 1.0 gives 255.
    u64 wrong = 0;
    for (u64 i = 0; i < texels.size(); i += 4)
        wrong += texels[i] != 51 || texels[i + 1] != 102 || texels[i + 2] != 153 || texels[i + 3] != 255;
    EXPECT_EQ(wrong, 0u);
}

// The full-screen triangle is clipped to the viewport, so it fills exactly the viewport's
// rectangle. The rectangle lies off centre on purpose of the check: an image flipped top to bottom
// would have it in rows 40 to 55 and fail.
TEST_F(GlGraphicsTest, ATriangleOverAViewportColoursItsRectangleAndIsTimed)
{
    const std::vector<u8> vertexBlob = WriteTestBlob(0, "fullscreen_vs", kFullscreenTriangleVertex);
    const std::vector<u8> pixelBlob = WriteTestBlob(4, "red_ps", kRedPixel);
    SGVertexShaderObject vertex{};
    IGsShader* pixel = nullptr;
    ASSERT_EQ(CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex), kOk);
    ASSERT_EQ(CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &pixel), kOk);
    SGGpuTimer timer{};
    ASSERT_EQ(CGRawInterface::CreateGpuTimer(&timer), kOk);

    m_raw->BeginFrame(&m_display.GetSwapChain(), true);
    m_raw->ClearRenderTargetView(m_display.mainView, 0.0f, 0.0f, 0.0f, 1.0f);
    m_raw->SetRenderTarget(m_display.mainView);
    m_raw->SetViewport(8, 8, 16, 16, 0.0f, 1.0f);
    m_raw->SetVertexShader(&vertex);
    m_raw->SetPixelShader(pixel);
    m_raw->SetPrimitiveTopology(kTopologyTriangleList);
    // The timer encloses the draw alone, and its result is read after Present, when the frame has
    // been submitted.
    m_raw->BeginGpuTimer(&timer);
    m_raw->Draw(3);
    m_raw->EndGpuTimer(&timer);
    m_display.Present(0);
    EXPECT_GT(m_raw->ReadGpuTimer(&timer), 0.0f);

    const std::vector<u8> texels = ReadBackBuffer();
    u64 wrong = 0;
    for (u32 y = 0; y < 64; ++y)
        for (u32 x = 0; x < 64; ++x)
        {
            // A viewport at 8 with a size of 16 covers texels 8 to 23, since 8 + 16 = 24 is the
            // first one outside. The red channel is enough to tell the red triangle from the black
            // clear.
            const bool inside = x >= 8 && x <= 23 && y >= 8 && y <= 23;
            wrong += texels[(y * 64 + x) * 4] != (inside ? 255 : 0);
        }
    EXPECT_EQ(wrong, 0u);
    CGRawInterface::ReleaseGpuTimer(&timer);
    // The vertex shader object is a plain struct on the stack, so the reference in its data member
    // has to be released by hand, like the pixel shader's.
    SafeRelease(&vertex.data);
    SafeRelease(&pixel);
}

// Draws the full-screen triangle (clockwise on the screen) with a pixel shader over a cleared back buffer, after
// set-up has bound the states under test; the back buffer's texels.
class GlStatesTest : public GlGraphicsTest
{
protected:
    void SetUp() override
    {
        GlGraphicsTest::SetUp();
        // The skip in the base class returns only from the base SetUp, so it has to be tested
        // again here. Without this the samplers would be created with no device.
        if (IsSkipped())
            return;
        ASSERT_EQ(CGRawInterface::CreateStandardSamplers(), kOk);
    }
    void TearDown() override
    {
        // The samplers are released while the graphics system is still up, so this comes before
        // the base TearDown. It also runs after a skip, when no samplers were made, and still
        // expects kOk.
        EXPECT_EQ(CGRawInterface::ReleaseStandardSamplers(), kOk);
        GlGraphicsTest::TearDown();
    }

    // setStates is any callable without arguments. It runs once, between the common set-up and the
    // draw, so what it binds takes precedence over the states left by BeginFrame. Both shaders are
    // created and released within each call, which lets a test call this repeatedly.
    template <typename TSetStates>
    std::vector<u8> DrawOver(const f32 clear[4], const char* pixelText, TSetStates setStates)
    {
        const std::vector<u8> vertexBlob = WriteTestBlob(0, "fullscreen_vs", kFullscreenTriangleVertex);
        const std::vector<u8> pixelBlob = WriteTestBlob(4, "state_ps", pixelText);
        SGVertexShaderObject vertex{};
        IGsShader* pixel = nullptr;
        EXPECT_EQ(CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex), kOk);
        EXPECT_EQ(CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &pixel), kOk);
        m_raw->BeginFrame(&m_display.GetSwapChain(), true);
        m_raw->ClearRenderTargetView(m_display.mainView, clear[0], clear[1], clear[2], clear[3]);
        m_raw->SetRenderTarget(m_display.mainView);
        m_raw->SetViewport(0, 0, 64, 64, 0.0f, 1.0f);
        m_raw->SetVertexShader(&vertex);
        m_raw->SetPixelShader(pixel);
        m_raw->SetPrimitiveTopology(kTopologyTriangleList);
        // This has to come after BeginFrame, which resets the states; states bound before it would
        // be lost and the draw would use the defaults.
        setStates();
        m_raw->Draw(3);
        m_display.Present(0);
        SafeRelease(&vertex.data);
        SafeRelease(&pixel);
        return ReadBackBuffer();
    }
};

TEST_F(GlStatesTest, BlendModeSevenMixesByTheSourceAlpha)
{
    const f32 blue[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    const std::vector<u8> texels = DrawOver(blue, kFaintRedPixel, [this] { m_raw->SetBlendState(7); });
    ASSERT_EQ(texels.size(), 64u * 64 * 4);
    // The centre texel (32, 32) starts at byte (32 * 64 + 32) * 4 = 8320. Red at a source alpha of
    // 0.2 gives 0.2 × 255 = 51, and the blue beneath keeps the other 0.8, which is 204. The
    // tolerance of 1 allows for rounding.
    EXPECT_NEAR(texels[(32 * 64 + 32) * 4 + 0], 51, 1);
    EXPECT_NEAR(texels[(32 * 64 + 32) * 4 + 1], 0, 1);
    EXPECT_NEAR(texels[(32 * 64 + 32) * 4 + 2], 204, 1);
    // Mode 16 writes nothing.
    const std::vector<u8> masked = DrawOver(blue, kRedPixel, [this] { m_raw->SetBlendState(16); });
    // The blue of the clear is unchanged and no red has arrived, although the pixel shader ran
    // with full red.
    EXPECT_EQ(masked[(32 * 64 + 32) * 4 + 0], 0);
    EXPECT_EQ(masked[(32 * 64 + 32) * 4 + 2], 255);
}

TEST_F(GlStatesTest, CullingFollowsTheCounterClockwiseFronts)
{
    const f32 black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    struct SCase
    {
        // First argument of SetRasterizerState, which picks the culling. The second argument stays
        // 0 here; the wireframe test passes 1.
        u32 pair;
        bool drawn;
    };
    // The triangle is clockwise on the screen: a back face under counter-clockwise fronts.
    const SCase cases[] = {{0, false}, {1, true}, {2, true}, {3, false}};
    // Pairs 0 and 3 cull the triangle, and pairs 1 and 2 let it through. The lambda holds c by
    // reference, which is sound because DrawOver calls it before returning.
    for (const SCase& c : cases)
    {
        const std::vector<u8> texels = DrawOver(black, kRedPixel, [this, &c] { m_raw->SetRasterizerState(c.pair, 0); });
        // One texel decides the case: the triangle covers the whole target, so it is either drawn
        // everywhere or culled everywhere.
        EXPECT_EQ(texels[(32 * 64 + 32) * 4], c.drawn ? 255 : 0) << "rasterizer pair " << c.pair;
    }
    // After the frame's state reset the device default (clockwise fronts, back faces culled) draws it.
    const std::vector<u8> texels = DrawOver(black, kRedPixel, [] {});
    EXPECT_EQ(texels[(32 * 64 + 32) * 4], 255);
}

// Works in two draws. The first writes no colour and leaves 1 in the stencil of the left half; the
// second covers the whole target but passes only there. Red must then end exactly at x = 32.
TEST_F(GlStatesTest, DepthStencilEntryNineDrawsExactlyWhereTheStencilHoldsOne)
{
    IGsResource* depth = nullptr;
    ASSERT_EQ(gContext.device->CreateTexture2D({64, 64, 1, 1, kGsFormatD24UnormS8Uint, 1, kGsUsageDefault,
                                                kGsBindDepthStencil},
                                               nullptr, &depth),
              kGsOk);
    IGsView* depthView = nullptr;
    ASSERT_EQ(gContext.device->CreateDepthStencilView(depth, 0, &depthView), kGsOk);
    const std::vector<u8> vertexBlob = WriteTestBlob(0, "fullscreen_vs", kFullscreenTriangleVertex);
    const std::vector<u8> pixelBlob = WriteTestBlob(4, "red_ps", kRedPixel);
    SGVertexShaderObject vertex{};
    IGsShader* pixel = nullptr;
    ASSERT_EQ(CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex), kOk);
    ASSERT_EQ(CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &pixel), kOk);

    m_raw->BeginFrame(&m_display.GetSwapChain(), true);
    m_raw->ClearRenderTargetView(m_display.mainView, 0.0f, 0.0f, 0.0f, 1.0f);
    // The stencil starts at 0, so the right half, which the first draw doesn't touch, fails the
    // later test for 1. Depth starts at the far value 1.
    gContext.context->ClearDepthStencilView(depthView, kGsClearDepth | kGsClearStencil, 1.0f, 0);
    IGsView* colour = m_display.mainView;
    // The context is called directly because colour and depth have to be bound together;
    // SetRenderTarget takes the colour view alone here.
    gContext.context->OMSetRenderTargets(1, &colour, depthView);
    m_raw->SetVertexShader(&vertex);
    m_raw->SetPixelShader(pixel);
    m_raw->SetPrimitiveTopology(kTopologyTriangleList);
    // Pair 2 draws the clockwise triangle, as the culling test shows. A culling pair would drop
    // both draws and leave the stencil at 0.
    m_raw->SetRasterizerState(2, 0);
    // Stencil 1 on the left half, no colour written.
    m_raw->SetViewport(0, 0, 32, 64, 0.0f, 1.0f);
    m_raw->SetBlendState(16);
    m_raw->SetDepthStencilState(7);
    m_raw->Draw(3);
    // The whole target, passing where the stencil holds 1.
    m_raw->SetViewport(0, 0, 64, 64, 0.0f, 1.0f);
    // Colour writes have to be turned on again, or mode 16 from the first draw would hide the
    // second one as well.
    m_raw->SetBlendState(0);
    m_raw->SetDepthStencilState(9);
    m_raw->Draw(3);
    m_display.Present(0);

    const std::vector<u8> texels = ReadBackBuffer();
    u64 wrong = 0;
    for (u32 y = 0; y < 64; ++y)
        for (u32 x = 0; x < 64; ++x)
            wrong += texels[(y * 64 + x) * 4] != (x < 32 ? 255 : 0);
    EXPECT_EQ(wrong, 0u);
    // The depth view is still bound at this point, so the context's state is cleared before the
    // view and its texture are released.
    gContext.context->ClearState();
    SafeRelease(&vertex.data);
    SafeRelease(&pixel);
    depthView->Release();
    depth->Release();
}

// A gradient under an orange at half alpha in each of the 18 blend modes, six tiles of 32 × 32 to a row, written
// as "blend_modes.png" in the test's temporary folder to look at.
TEST_F(GlStatesTest, TheEighteenBlendModesAsTilesOverAGradient)
{
    // Six by three tiles of 32 make a target of 192 × 96. The gradient shader has these two
    // numbers written into its text, so a change of the tile size must be repeated there.
    constexpr u32 kTile = 32;
    constexpr u32 kWidth = kTile * 6;
    constexpr u32 kHeight = kTile * 3;
    const char* kGradient = R"(#version 450
layout(location = 0) out vec4 colour;
void main() { colour = vec4(gl_FragCoord.x / 192.0, gl_FragCoord.y / 96.0, 0.5, 1.0); }
)";
    const char* kOrange = R"(#version 450
layout(location = 0) out vec4 colour;
void main() { colour = vec4(1.0, 0.5, 0.0, 0.5); }
)";
    IGsResource* target = nullptr;
    ASSERT_EQ(gContext.device->CreateTexture2D({kWidth, kHeight, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault,
                                                kGsBindRenderTarget | kGsBindShaderResource},
                                               nullptr, &target),
              kGsOk);
    IGsView* view = nullptr;
    ASSERT_EQ(gContext.device->CreateRenderTargetView(target, &view), kGsOk);
    const std::vector<u8> vertexBlob = WriteTestBlob(0, "fullscreen_vs", kFullscreenTriangleVertex);
    const std::vector<u8> gradientBlob = WriteTestBlob(4, "gradient_ps", kGradient);
    const std::vector<u8> orangeBlob = WriteTestBlob(4, "orange_ps", kOrange);
    SGVertexShaderObject vertex{};
    IGsShader* gradient = nullptr;
    IGsShader* orange = nullptr;
    ASSERT_EQ(CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex), kOk);
    ASSERT_EQ(CGRawInterface::CreatePixelShader(gradientBlob.data(), gradientBlob.size(), &gradient), kOk);
    ASSERT_EQ(CGRawInterface::CreatePixelShader(orangeBlob.data(), orangeBlob.size(), &orange), kOk);

    m_raw->BeginFrame(&m_display.GetSwapChain(), true);
    m_raw->SetRenderTarget(view);
    m_raw->SetVertexShader(&vertex);
    m_raw->SetPrimitiveTopology(kTopologyTriangleList);
    m_raw->SetRasterizerState(2, 0);
    m_raw->SetDepthStencilState(0);
    // The gradient is drawn once over the whole target with blending off, so each tile later
    // starts from known colours.
    m_raw->SetViewport(0, 0, kWidth, kHeight, 0.0f, 1.0f);
    m_raw->SetBlendState(0);
    m_raw->SetPixelShader(gradient);
    m_raw->Draw(3);
    // A copy of the gradient taken before the orange goes over it. The checks below need the
    // colour that lay under each tile, which the blended image no longer holds.
    std::vector<u8> under;
    ASSERT_TRUE(CGsGlPlatform::ReadTexture(target, &under));
    m_raw->SetPixelShader(orange);
    for (u32 mode = 0; mode < kBlendModeCount; ++mode)
    {
        // The remainder gives the column and the quotient the row. Mode 7 lands in column 1, row
        // 1, at (32, 32), and mode 16 in column 4, row 2, at (128, 64).
        m_raw->SetViewport(static_cast<f32>((mode % 6) * kTile), static_cast<f32>((mode / 6) * kTile), kTile, kTile,
                           0.0f, 1.0f);
        m_raw->SetBlendState(mode);
        m_raw->Draw(3);
    }
    std::vector<u8> texels;
    ASSERT_TRUE(CGsGlPlatform::ReadTexture(target, &texels));
    // Reads one channel at the centre of a mode's tile, for mode 16 at (144, 80). The result is an
    // int, so the sums in the checks can pass 255 before they are clamped.
    auto texel = [&](const std::vector<u8>& image, u32 mode, u32 channel) {
        const u32 x = (mode % 6) * kTile + kTile / 2;
        const u32 y = (mode / 6) * kTile + kTile / 2;
        return static_cast<int>(image[(y * kWidth + x) * 4 + channel]);
    };
    // Off: the orange as it is; mode 16 writes nothing; mode 1 adds; mode 7 mixes half and half.
    EXPECT_EQ(texel(texels, 0, 0), 255);
    EXPECT_NEAR(texel(texels, 0, 1), 128, 1);
    const int orangeTexel[3] = {255, 128, 0};
    for (u32 channel = 0; channel < 3; ++channel)
    {
        EXPECT_EQ(texel(texels, 16, channel), texel(under, 16, channel)) << channel;
        // Mode 1 adds the full orange, not weighted by its alpha of 0.5, and the target clamps at
        // 255. At (48, 16) the gradient's red is about 64, so 64 + 255 gives 255, while green is
        // about 44 + 128 = 172.
        EXPECT_NEAR(texel(texels, 1, channel), std::min(255, texel(under, 1, channel) + orangeTexel[channel]), 1)
            << channel;
    }
    // Orange has no blue, so an even mix leaves half of the gradient's blue: 128 becomes 64. Modes
    // other than 0, 1, 7 and 16 aren't checked and can be judged only in the picture.
    EXPECT_NEAR(texel(texels, 7, 2), texel(under, 7, 2) / 2, 1);
    const std::string path = ::testing::TempDir() + "blend_modes.png";
    EXPECT_TRUE(WriteRgbaPng(path, kWidth, kHeight, texels));
    std::printf("blend modes written to %s\n", path.c_str());

    gContext.context->ClearState();
    SafeRelease(&vertex.data);
    SafeRelease(&gradient);
    SafeRelease(&orange);
    view->Release();
    target->Release();
}

// Draws a 4 × 4 texture 1:1 onto a 4 × 4 target through the point-clamp sampler; the target's texels.
std::vector<u8> DrawTextureOneToOne(CGRawInterface* raw, IGsView* texture)
{
    // Fragment coordinates lie at texel centres, so dividing by 4 gives 0.125, 0.375, 0.625 and
    // 0.875, the centres of the four source texels. Each output texel therefore reads its own
    // counterpart with no blending of neighbours.
    const char* kSample = R"(#version 450
layout(binding = 0) uniform sampler2D image;
layout(location = 0) out vec4 colour;
void main() { colour = texture(image, gl_FragCoord.xy / 4.0); }
)";
    const std::vector<u8> vertexBlob = WriteTestBlob(0, "fullscreen_vs", kFullscreenTriangleVertex);
    const std::vector<u8> pixelBlob = WriteTestBlob(4, "sample_ps", kSample, {}, {{1, 0, 0}});
    SGVertexShaderObject vertex{};
    IGsShader* pixel = nullptr;
    EXPECT_EQ(CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex), kOk);
    EXPECT_EQ(CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &pixel), kOk);
    IGsResource* target = nullptr;
    IGsView* targetView = nullptr;
    EXPECT_EQ(gContext.device->CreateTexture2D({4, 4, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault,
                                                kGsBindRenderTarget},
                                               nullptr, &target),
              kGsOk);
    EXPECT_EQ(gContext.device->CreateRenderTargetView(target, &targetView), kGsOk);
    // There is no swap chain, since the draw goes to a small target of its own and nothing is
    // presented.
    raw->BeginFrame(nullptr, false);
    raw->SetRenderTarget(targetView);
    raw->SetViewport(0, 0, 4, 4, 0.0f, 1.0f);
    raw->SetRasterizerState(2, 0);
    raw->SetBlendState(0);
    raw->SetDepthStencilState(0);
    raw->SetVertexShader(&vertex);
    raw->SetPixelShader(pixel);
    raw->SetPrimitiveTopology(kTopologyTriangleList);
    // Slot 0 for both the texture and the sampler matches binding 0 of the combined sampler in the
    // shader. The texture view still belongs to the caller.
    gContext.context->SetShaderResources(EGsStage::Pixel, 0, 1, &texture);
    gContext.context->SetSamplers(EGsStage::Pixel, 0, 1, &gSamplerPointClamp);
    raw->Draw(3);
    std::vector<u8> texels;
    EXPECT_TRUE(CGsGlPlatform::ReadTexture(target, &texels));
    // A second frame start resets the bindings made above, before the target is released here and
    // the texture by the caller.
    raw->BeginFrame(nullptr, false);
    SafeRelease(&vertex.data);
    SafeRelease(&pixel);
    SafeRelease(&targetView);
    SafeRelease(&target);
    return texels;
}

// The cube, the cone and the sphere of the light volumes drawn in wireframe from an oblique view, side by side, and
// written as "light_volumes.png" in the test's temporary folder to look at. Each covers the middle of its tile with
// lines, not with a filled shape.
TEST_F(GlStatesTest, TheLightVolumeMeshesInWireframe)
{
    const char* kPositionVertex = R"(#version 450
layout(location = 3) in vec3 position;
out gl_PerVertex { vec4 gl_Position; };
void main() { gl_Position = vec4(position, 1.0); }
)";
    const std::vector<u8> vertexBlob = WriteTestBlob(0, "position_vs", kPositionVertex, {{"POSITION", 0, 3}});
    const std::vector<u8> pixelBlob = WriteTestBlob(4, "red_ps", kRedPixel);
    SGVertexShaderObject vertex{};
    IGsShader* pixel = nullptr;
    ASSERT_EQ(CGRawInterface::CreateVertexShader(vertexBlob.data(), vertexBlob.size(), &vertex), kOk);
    ASSERT_EQ(CGRawInterface::CreatePixelShader(pixelBlob.data(), pixelBlob.size(), &pixel), kOk);
    // The single element starts at offset 0 and holds three floats, 12 bytes, which is the stride
    // used for the vertex buffer below. Its semantic name and index match the input declared in
    // the vertex blob.
    const SGsInputElementDesc element{"POSITION", 0, 6 /* R32G32B32_FLOAT */, 0, 0, 0, 0};
    IGsState* layout = nullptr;
    ASSERT_FALSE(
        GsFailed(gContext.device->CreateInputLayout(&element, 1, vertexBlob.data(), vertexBlob.size(), &layout)));

    constexpr u32 kTile = 64;
    // One image of 192 × 64 texels that collects the three tiles, because the back buffer is
    // overwritten for each mesh.
    std::vector<u8> image(3 * kTile * kTile * 4, 0);
    for (u32 mesh = 0; mesh < 3; ++mesh)
    {
        // The builders receive bare pointers without a size, so these lengths have to be large
        // enough for each mesh. A finer sphere would need them raised.
        std::vector<SGLightVolumeVertex> vertices(64);
        std::vector<u16> indices(256);
        // The builders advance the cursors, which start at 0 and so end as the vertex and index
        // counts. The cube builder takes the index cursor first and the other two the vertex
        // cursor first; both are u16, so the compiler won't notice a swap.
        u16 vertexCursor = 0;
        u16 indexCursor = 0;
        f32 scale = 1.0f;
        if (mesh == 0)
            BuildUnitCubeMesh(indexCursor, vertexCursor, vertices.data(), indices.data());
        else if (mesh == 1)
            BuildConeMesh(vertexCursor, indexCursor, vertices.data(), indices.data(), &scale);
        else
            BuildSphereMesh(vertexCursor, indexCursor, vertices.data(), indices.data(), &scale, 8);
        // Centred, turned 0.6 about y and 0.5 about x, fitted into the tile (orthographic).
        for (u32 v = 0; v < vertexCursor; ++v)
        {
            // Works on a copy, because the result is written back to the same element. The cube is
            // moved by half a unit on each axis, the cone by half a unit along z, and the sphere
            // stays where it is.
            SGLightVolumeVertex p = vertices[v];
            if (mesh == 0)
                p = {p.x - 0.5f, p.y - 0.5f, p.z - 0.5f};
            else if (mesh == 1)
                p = {p.x, p.y, p.z - 0.5f};
            // The turn about y gives x and z, and the turn about x then uses that new z. The cube
            // corner (1, 1, 1) is centred to (0.5, 0.5, 0.5), turned to x = 0.695 and y = 0.376,
            // and scaled by 0.8 to (0.556, 0.301).
            const f32 x = p.x * std::cos(0.6f) + p.z * std::sin(0.6f);
            const f32 z = -p.x * std::sin(0.6f) + p.z * std::cos(0.6f);
            const f32 y = p.y * std::cos(0.5f) - z * std::sin(0.5f);
            const f32 fit = mesh == 0 ? 0.8f : 0.6f;
            // The depth is a constant 0.5 because the vertex shader passes positions straight
            // through as clip coordinates; this keeps all vertices between the near and far
            // planes.
            vertices[v] = {x * fit, y * fit, 0.5f};
        }
        CGBuffer vertexBuffer;
        CGBuffer indexBuffer;
        // The vertex buffer takes its size in bytes, the index buffer a count and the size of one
        // index. The 2 has to agree with the u16 vector and with kGsFormatR16Uint at the draw.
        vertexBuffer.CreateVertexBuffer(vertexCursor * 12u, 0, 0, vertices.data(), "light volume vertices");
        indexBuffer.CreateIndexBuffer(indexCursor, 2, 0, 0, indices.data(), "light volume indices");
        ASSERT_NE(vertexBuffer.buffer, nullptr);
        ASSERT_NE(indexBuffer.buffer, nullptr);

        m_raw->BeginFrame(&m_display.GetSwapChain(), true);
        m_raw->ClearRenderTargetView(m_display.mainView, 0.0f, 0.0f, 0.0f, 1.0f);
        m_raw->SetRenderTarget(m_display.mainView);
        m_raw->SetViewport(0, 0, kTile, kTile, 0.0f, 1.0f);
        m_raw->SetVertexShader(&vertex);
        m_raw->SetPixelShader(pixel);
        m_raw->SetRasterizerState(2, 1); // no culling, wireframe
        m_raw->context->IASetInputLayout(layout);
        const u32 stride = 12;
        const u32 offset = 0;
        m_raw->context->IASetVertexBuffers(0, 1, &vertexBuffer.buffer, &stride, &offset);
        m_raw->context->IASetIndexBuffer(indexBuffer.buffer, kGsFormatR16Uint, 0);
        m_raw->context->IASetPrimitiveTopology(kGsTopologyTriangleList);
        m_raw->context->DrawIndexed(indexCursor, 0, 0);
        m_display.Present(0);
        const std::vector<u8> texels = ReadBackBuffer();
        // The buffers are local to this pass of the loop, so they are unbound before they go out
        // of scope.
        gContext.context->ClearState();

        u32 lit = 0;
        for (u32 y = 0; y < kTile; ++y)
            for (u32 x = 0; x < kTile; ++x)
            {
                // Copies the texel into its mesh's column of the wide image, whose rows are 192
                // texels long. For mesh 1, texel (0, 1) goes to 192 + 64 = 256, which is byte
                // 1024.
                const u8* texel = &texels[(y * kTile + x) * 4];
                lit += texel[0] > 128;
                std::memcpy(&image[((y * 3 * kTile) + mesh * kTile + x) * 4], texel, 4);
            }
        // More than 100 lit texels show that lines were drawn at all, and fewer than 2048, half of
        // the tile, that the triangles weren't filled.
        EXPECT_GT(lit, 100u) << "mesh " << mesh;
        EXPECT_LT(lit, kTile * kTile / 2) << "mesh " << mesh << " looks filled";
        EXPECT_EQ(texels[(32 * kTile + 1) * 4], 0u) << "the tile's edge stays clear";
    }
    const std::string path = ::testing::TempDir() + "light_volumes.png";
    EXPECT_TRUE(WriteRgbaPng(path, 3 * kTile, kTile, image));
    std::printf("light volumes written to %s\n", path.c_str());
    SafeRelease(&layout);
    SafeRelease(&vertex.data);
    SafeRelease(&pixel);
}

TEST_F(GlStatesTest, TexturesReadBackThroughThePointClampSampler)
{
    // The bytes run 1, 5, 9 up to 63 * 4 + 1 = 253, so no value repeats and none overflows. A
    // swapped channel, row or texel would therefore show in the exact comparison below.
    std::vector<u8> rgba(64);
    for (u32 i = 0; i < 64; ++i)
        rgba[i] = static_cast<u8>(i * 4 + 1);
    IGsView* view = nullptr;
    CreateTexture2D(&view, 4, 4, nullptr, 9, 1, 0, 0, 0, 1, 0, 0, 0, 0, rgba.data());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(DrawTextureOneToOne(m_raw, view), rgba);
    view->Release();

    struct SCase
    {
        // Engine format code passed to CreateTexture2D. The data must fill a 4 × 4 image in that
        // format: 8 bytes for the BC1 block, 64 for four bytes per texel.
        u32 code;
        std::vector<u8> data;
        u8 expected[3];
    };
    const SCase cases[] = {
        // One BC1 block: colour 0 is 565 red (31, 0, 0), colour 1 black, every index 0.
        {49, {0x00, 0xF8, 0x00, 0x00, 0, 0, 0, 0}, {255, 0, 0}},
        // sRGB 128 is linear 0.216, written to an 8-bit target as 55.
        {13, std::vector<u8>(64, 128), {55, 55, 55}},
    };
    for (const SCase& c : cases)
    {
        CreateTexture2D(&view, 4, 4, nullptr, c.code, 1, 0, 0, 0, 1, 0, 0, 0, 0, c.data.data());
        ASSERT_NE(view, nullptr) << c.code;
        const std::vector<u8> texels = DrawTextureOneToOne(m_raw, view);
        ASSERT_EQ(texels.size(), 64u);
        // Looks at texel (2, 1), which starts at byte 24; each case's image is a single colour, so
        // one texel will do. The tolerance of 1 covers the rounding of the conversion.
        for (u32 channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(texels[(1 * 4 + 2) * 4 + channel], c.expected[channel], 1) << "code " << c.code;
        view->Release();
    }
}

TEST_F(GlStatesTest, EveryEngineFormatMakesItsTexturesOnOpenGl)
{
    // Each colour code is tried as a 2-D texture with data, a cube array without data and a volume
    // with data. The code in each message tells which format failed, as the loop goes on after a
    // failure.
    for (u32 code = 0; code < kEngineFormatFirstDepth; ++code)
    {
        const bool compressed = IsEngineFormatBlockCompressed(code);
        // Four 4 × 4 images' worth of zero bytes covers either form.
        const std::vector<u8> zeros(16 * 16 * 4, 0);
        IGsView* view = nullptr;
        CreateTexture2D(&view, 4, 4, nullptr, code, 1, 0, 0, 0, 1, 0, 0, 0, 0, zeros.data());
        EXPECT_NE(view, nullptr) << "2-D texture of code " << code;
        SafeRelease(&view);
        CreateTexture2D(&view, 4, 4, nullptr, code, 1, 0, 0, 1, 2, 0, 0, 0, 0, nullptr);
        EXPECT_NE(view, nullptr) << "cube array of code " << code;
        SafeRelease(&view);
        CreateTexture3D(&view, 4, 4, 2, nullptr, 1, code, 0, 0, 0, 0, zeros.data());
        // Block-compressed formats are expected to give no volume, and the others must give one.
        // The comparison fails in both directions, so a compressed volume that suddenly works is
        // reported too.
        EXPECT_EQ(view != nullptr, !compressed) << "volume of code " << code;
        SafeRelease(&view);
    }
    for (u32 code = kEngineFormatFirstDepth; code <= kEngineFormatLastDepth; ++code)
    {
        IGsView* target = nullptr;
        IGsView* depth = nullptr;
        IGsView* stencil = nullptr;
        IGsView* readOnly[3] = {};
        CreateDepthBuffer(&target, 8, 8, 1, &depth, &stencil, nullptr, readOnly, nullptr, code, 1, 0, 0, nullptr);
        EXPECT_NE(target, nullptr) << "depth code " << code;
        EXPECT_NE(depth, nullptr) << "depth code " << code;
        // Codes 64 and 66 are the depth formats expected to have a separate stencil view; for the
        // others it must stay null.
        EXPECT_EQ(stencil != nullptr, code == 64 || code == 66) << "depth code " << code;
        for (IGsView* view : readOnly)
            EXPECT_NE(view, nullptr) << "depth code " << code;
        // The depth and stencil views are released one by one, while ReleaseDepthBuffer takes the
        // target and the read-only views.
        SafeRelease(&depth);
        SafeRelease(&stencil);
        ReleaseDepthBuffer(&target, readOnly, nullptr);
    }
}

TEST_F(GlStatesTest, TargetAndUnorderedViewsOfTexturesReadBackThroughMaps)
{
    // A drawable sRGB texture cleared through a linear target view of its storage reads back the stored bytes.
    IGsView* shaderView = nullptr;
    CreateTexture2D(&shaderView, 4, 4, nullptr, 13, 1, 0, 1, 0, 1, 0, 0, 0, 0, nullptr);
    ASSERT_NE(shaderView, nullptr);
    IGsView* target = nullptr;
    // Code 9 views the same storage without sRGB conversion. Through an sRGB view the clear would
    // be encoded on the way in, and 0.2 would be stored as about 124 instead of 51.
    CreateTargetView(&target, shaderView, 9, "cleared");
    ASSERT_NE(target, nullptr);
    const f32 colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    gContext.context->ClearRenderTargetView(target, colour);
    IGsResource* texture = nullptr;
    // GetResource hands over a reference of its own, which is why texture is released separately
    // from the view.
    shaderView->GetResource(&texture);
    IGsResource* readBack = nullptr;
    u32 rowPitch = 0;
    CreateReadbackTexture(&readBack, 4, 4, &rowPitch, 9);
    ASSERT_NE(readBack, nullptr);
    m_raw->CopyResource(readBack, texture);
    SGMappedResource holder{readBack};
    u32 mappedPitch = 0;
    const auto* bytes = static_cast<const u8*>(MapForRead(&holder, &mappedPitch));
    ASSERT_NE(bytes, nullptr);
    // Four texels of four bytes fill a row without padding. The offsets below rely on this: 3 * 16
    // + 2 * 4 = 56 is texel (2, 3).
    EXPECT_EQ(mappedPitch, 16u);
    EXPECT_EQ(bytes[3 * 16 + 2 * 4 + 0], 51);
    EXPECT_EQ(bytes[3 * 16 + 2 * 4 + 1], 102);
    EXPECT_EQ(bytes[3 * 16 + 2 * 4 + 2], 153);
    // The mapping is ended before the resource is released. The holder is used again for the
    // second texture below.
    UnmapResource(&holder);
    SafeRelease(&readBack);
    SafeRelease(&texture);
    SafeRelease(&target);
    SafeRelease(&shaderView);

    // An unordered-access view of an R32_UINT texture cleared with a value reads it back everywhere.
    CreateTexture2D(&shaderView, 4, 4, nullptr, 33, 1, 0, 0, 0, 1, 1, 0, 0, 0, nullptr);
    ASSERT_NE(shaderView, nullptr);
    IGsView* unordered = nullptr;
    CreateViewUAV(&unordered, shaderView, "cleared_uav");
    ASSERT_NE(unordered, nullptr);
    m_raw->ClearUAVUint(unordered, 42);
    shaderView->GetResource(&texture);
    CreateReadbackTexture(&readBack, 4, 4, &rowPitch, 33);
    ASSERT_NE(readBack, nullptr);
    m_raw->CopyResource(readBack, texture);
    holder.resource = readBack;
    // No row pitch is asked for here, so reading 16 values in one run relies on rows of 4 × 4
    // bytes without padding.
    const auto* values = static_cast<const u32*>(MapForRead(&holder));
    ASSERT_NE(values, nullptr);
    u32 wrong = 0;
    for (u32 i = 0; i < 16; ++i)
        wrong += values[i] != 42;
    EXPECT_EQ(wrong, 0u);
    UnmapResource(readBack);
    SafeRelease(&readBack);
    SafeRelease(&texture);
    SafeRelease(&unordered);
    SafeRelease(&shaderView);
}

TEST_F(GlStatesTest, AFourSampleTargetClearedAndResolvedReadsTheClearColour)
{
    IGsView* shaderView = nullptr;
    u64 size = 0;
    // The 2 near the end asks for four samples, as the reported size confirms: 8 × 8 texels × 4
    // bytes × 4 samples = 1024 bytes.
    CreateTexture2D(&shaderView, 8, 8, &size, 9, 1, 0, 1, 0, 1, 0, 0, 2, 0, nullptr);
    ASSERT_NE(shaderView, nullptr);
    EXPECT_EQ(size, 8u * 8 * 4 * 4);
    IGsResource* multisampled = nullptr;
    shaderView->GetResource(&multisampled);
    IGsView* targetView = nullptr;
    // The view's dimension must be the multisampled one to match the texture, so the full
    // description is given instead of calling CreateRenderTargetView.
    ASSERT_EQ(gContext.device->CreateTextureView(multisampled, EGsViewKind::RenderTarget,
                                                 {kGsFormatR8G8B8A8Unorm, EGsViewDimension::Texture2DMultisample, 0, 1,
                                                  0, 1, 0},
                                                 &targetView),
              kGsOk);
    IGsResource* resolved = nullptr;
    ASSERT_EQ(gContext.device->CreateTexture2D({8, 8, 1, 1, kGsFormatR8G8B8A8Unorm, 1, kGsUsageDefault,
                                                kGsBindRenderTarget},
                                               nullptr, &resolved),
              kGsOk);
    const f32 colour[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    gContext.context->ClearRenderTargetView(targetView, colour);
    // The resolve reduces the four samples of each texel to one. All four hold the clear colour,
    // so the result is that colour unchanged: 51, 102, 153.
    gContext.context->ResolveSubresource(resolved, 0, multisampled, 0, kGsFormatR8G8B8A8Unorm);
    std::vector<u8> texels;
    ASSERT_TRUE(CGsGlPlatform::ReadTexture(resolved, &texels));
    u64 wrong = 0;
    for (u32 i = 0; i < 64; ++i)
        wrong += texels[i * 4] != 51 || texels[i * 4 + 1] != 102 || texels[i * 4 + 2] != 153;
    EXPECT_EQ(wrong, 0u);
    resolved->Release();
    targetView->Release();
    multisampled->Release();
    shaderView->Release();
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
TEST_F(GlGraphicsTest, PassResourcesMakeEveryDefaultTextureIncludingTheVolumes)
{
    CGRenderTargetPool pool;
    // The pool is made current before the resources are created and stays so until they have been
    // released.
    SetCurrentRenderTargetPool(&pool);
    {
        // The inner block ends the life of the resources before the pool is taken away below.
        CGPassResources resources;
        ASSERT_EQ(resources.CreateBuiltInResources(), kOk);
        for (u32 i = 0; i < kDefaultVolumeCount; ++i)
            EXPECT_NE(resources.GetDefaultVolumes()[i], nullptr) << "volume " << i;
        EXPECT_NE(*resources.GetRandomTextureSlot(), nullptr);
        EXPECT_NE(resources.GetAmbientCubeSlot(), nullptr);
        EXPECT_NE(resources.GetAmbientBoxSlot(), nullptr);
        EXPECT_NE(resources.GetLightmapSlots()[1], nullptr);
        EXPECT_NE(resources.GetLightmapSlots()[4], nullptr);
        EXPECT_EQ(resources.ReleaseResources(), kOk);
    }
    // The global pointer refers to a local object, so it is cleared before the pool goes out of
    // scope.
    SetCurrentRenderTargetPool(nullptr);
    pool.ReleaseTargets();
}

TEST_F(GlGraphicsTest, RenderTargetPoolMakesTheWholeDefaultSetWithMsaa)
{
    // Multisampling and outlines are both set before CreateTargets, because the checks below
    // depend on targets made with them.
    SetMsaa(2);
    GetRenderSettings().preset.outlines = 1;
    CGRenderTargetPool pool;
    ErrCode code = pool.CreateTargets(320, 180);
    EXPECT_EQ(code, kOk);
    // Passes the code on to be reported after the check, so a failure leaves its details as well
    // as the failed comparison.
    ReportError(code);
    // With multisampling on, the outline target must also have a view to resolve into.
    EXPECT_NE(pool.FindRenderTexture(ZYR_SYM("k_outline_target"))->resolveView, nullptr);
    // The pool returns the address of a slot, so there are two things to check: that the name is
    // known, and that the slot holds a view.
    IGsView* const* white = pool.FindTextureSlot(ZYR_SYM("k_velocity_tiles"));
    ASSERT_NE(white, nullptr);
    EXPECT_NE(*white, nullptr);
    // Resizes the existing pool without destroying it first, so the targets made at 320 × 180 have
    // to be replaced cleanly by ones for 200 × 100.
    code = pool.Resize(200, 100);
    EXPECT_EQ(code, kOk);
    ReportError(code);
    pool.DestroyTargets();
}
} // namespace
} // namespace NZyrEngine
