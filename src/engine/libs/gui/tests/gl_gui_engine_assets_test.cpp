// The debug GUI drawn through the engine archive's own programs ("imgui_vs", "imgui_ps") on the offscreen OpenGL
// device: the archive is built from data/engine_assets.txt, a GUI window with a filled rectangle and text is drawn
// into a render texture and read back; the pointer's arrow sprite is made from the archive's "cursor_arrow" and drawn
// at the pointer.
#include "archive/tests/archive_test_support.h"
#include "gs/canvas.h"
#include "gs/display.h"
#include "gs/display_modes.h"
#include "gs/graphics_globals.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_system.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/render_work_records.h"
#include "gs/shader_set_instance.h"
#include "gs/sprite_renderer.h"
#include "gs/texture_resource.h"
#include "gs/platform/gl_device.h"
#include "gs/raw_interface.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/render_target_set.h"
#include "gs/render_settings.h"
#include "gui/gs_gui_graphics.h"
#include "gui/gs_gui_render_target.h"
#include "gui/gui.h"
#include "gui/gui_engine_link.h"
#include "gui/gui_input.h"
#include "gui/gui_render.h"
#include "gui/ui_pointer.h"
#include "engine/ui_sprites.h"
#include "nodes/node_ui.h"
#include "nodes/scene_container.h"
#include "tools/gfx_writer/engine_gui_assets.h"
#include "memory/testing/test_allocator.h"
#include "tools/archive_writer/archive_script.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kWidth = 128;
constexpr u32 kHeight = 64;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

CGsGlPlatform* Platform()
{
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{128, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

class GlGuiEngineAssetsTest : public CArchiveFixture
{
protected:
    void SetUp() override
    {
        CArchiveFixture::SetUp();
        InstallGraphicsResourceClasses();
        GetRenderSettings() = SRenderSettings{};
        SetGraphicsPlatform(Platform());
        SetGraphicsMemory(16ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            ReleaseError(&code);
            m_skipped = true;
            GTEST_SKIP() << "no offscreen OpenGL 4.5 device on this machine";
        }
        SetTextureStreaming(0, 1);
        m_raw = GetDefaultRawInterface();
        const std::string data = std::string(ZYR_PROJECT_DIR) + "/data";
        std::string summary;
        ASSERT_EQ(RunArchiveScript(ReadText(data + "/engine_assets.txt"), data, scratch.Path(), &summary), 0)
            << summary;
        m_archive = LoadArchive("engine_assets");
        ASSERT_NE(m_archive, nullptr);
        ASSERT_EQ(m_target.Create(kEngineFormatR8G8B8A8Unorm, kWidth, kHeight, 0, 1, ZYR_SYM("gui target"), 0, 0, 0, 0),
                  kOk);
        m_pool.RegisterExternalTarget(ZYR_SYM("gui target"), &m_target);
        ASSERT_TRUE(NZyrGui::Init(&m_allocator, nullptr, &m_graphics, "gl_gui_asset_tests", nullptr, nullptr));
        m_guiStarted = true;
    }
    void TearDown() override
    {
        if (!m_skipped)
        {
            m_pass.ReleaseDraw();
            if (m_guiStarted)
                NZyrGui::Shutdown();
            EXPECT_EQ(m_set.Release(), kOk);
            m_target.Release();
            m_pool.DestroyTargets();
            if (m_archive != nullptr)
                Unload(m_archive);
            EXPECT_EQ(ShutdownGraphicsSystem(), kOk);
        }
        SetGraphicsPlatform(nullptr);
        SetGraphicsMemory(kDefaultGpuMemoryPoolSize, nullptr, nullptr);
        GetRenderSettings() = SRenderSettings{};
        UninstallGraphicsResourceClasses();
        CArchiveFixture::TearDown();
    }

    // One GUI frame: a window at (16, 8) of 96 × 48 with a green background, a red rectangle (24, 16)-(40, 28) on its
    // list and a white "W" at (64, 30); drawn into the target cleared to blue. The number of draws.
    u64 RenderWindowFrame()
    {
        NZyrGui::BeginFrame();
        EXPECT_TRUE(NZyrGui::IsFrameOpen());
        BuildWindow();
        NZyrGui::EndFrame();
        return DrawFrame();
    }
    // The window of the frame tests, on the open GUI frame.
    static void BuildWindow()
    {
        ImGui::SetNextWindowPos(ImVec2(16, 8));
        ImGui::SetNextWindowSize(ImVec2(96, 48));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 255, 0, 255));
        ImGui::Begin("probe", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings);
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(24, 16), ImVec2(40, 28), IM_COL32(255, 0, 0, 255));
        ImGui::SetCursorScreenPos(ImVec2(64, 30));
        ImGui::TextColored(ImVec4(1, 1, 1, 1), "W");
        ImGui::End();
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(2);
    }
    // Draws the closed frame into the target cleared to blue; the number of draws.
    u64 DrawFrame()
    {
        m_raw->BeginFrame(nullptr, false);
        SGRenderTargetDesc desc;
        desc.colour[0] = ZYR_SYM("gui target");
        desc.clearMode = kClearColour;
        const f32 blue[4] = {0, 0, 1, 1};
        CGRenderTargetSet::SetClearColour(&desc, 0, blue);
        EXPECT_EQ(m_set.Release(), kOk);
        EXPECT_EQ(m_set.Create(desc, &m_pool, "Gui Asset Test"), kOk);
        m_set.Begin(m_raw, 0, kWidth, kHeight);
        const u64 draws = NZyrGui::Render(&m_pass);
        m_set.End(m_raw);
        return draws;
    }
    std::vector<u8> ReadTarget()
    {
        IGsResource* texture = nullptr;
        m_target.mainView->GetResource(&texture);
        std::vector<u8> texels;
        EXPECT_TRUE(CGsGlPlatform::ReadTexture(texture, &texels));
        texture->Release();
        return texels;
    }

    bool m_skipped = false;
    bool m_guiStarted = false;
    CGRawInterface* m_raw = nullptr;
    CArchiveResource* m_archive = nullptr;
    CGRenderTexture m_target;
    CGRenderTargetPool m_pool;
    CGRenderTargetSet m_set;
    CTestAllocator m_allocator;
    NZyrGui::CGsGuiGraphics m_graphics{&m_target};
    NZyrGui::CGsGuiRenderTarget m_pass;
};

TEST_F(GlGuiEngineAssetsTest, AWindowWithARectangleAndTextIsDrawnThroughTheArchivesProgramsAtItsPlace)
{
    m_pass.CreateOnFirstDraw(200000, 500000);
    {
        CArchiveSelect select(&m_archive->archive);
        ASSERT_GT(RenderWindowFrame(), 0u);
    }
    EXPECT_EQ(m_pass.GetVertexCapacity(), 200000u) << "made at the first draw";
    const std::vector<u8> texels = ReadTarget();
    ASSERT_EQ(texels.size(), kWidth * kHeight * 4u);
    const auto at = [&](u32 x, u32 y) { return &texels[(y * kWidth + x) * 4]; };
    const auto is = [&](u32 x, u32 y, u8 r, u8 g, u8 b) {
        const u8* t = at(x, y);
        return t[0] == r && t[1] == g && t[2] == b && t[3] == 255;
    };
    u64 wrong = 0;
    u64 white = 0;
    for (u32 y = 0; y < kHeight; ++y)
        for (u32 x = 0; x < kWidth; ++x)
        {
            const bool inWindow = x >= 16 && x < 112 && y >= 8 && y < 56;
            const bool inRect = x >= 24 && x < 40 && y >= 16 && y < 28;
            // The glyph's cell: ProggyClean's "W" is 7 × 13 pixels from the cursor.
            const bool inGlyph = x >= 64 && x < 72 && y >= 30 && y < 44;
            if (inGlyph)
            {
                const u8* t = at(x, y);
                // Anti-aliased edges blend white over green; the rest of the cell is the background.
                white += t[0] == 255 && t[1] == 255 && t[2] == 255;
                wrong += !(t[1] == 255 && t[2] == t[0]);
            }
            else if (inRect)
                wrong += !is(x, y, 255, 0, 0);
            else if (inWindow)
                wrong += !is(x, y, 0, 255, 0);
            else
                wrong += !is(x, y, 0, 0, 255);
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GE(white, 8u) << "the glyph's strokes are drawn from the font texture";
}

TEST_F(GlGuiEngineAssetsTest, WithoutTheProgramsNothingIsDrawnUntilThePassIsReleasedAndTheArchiveIsThere)
{
    m_pass.CreateOnFirstDraw(1000, 3000);
    // No archive selected: the programs are missing, the frame is built and dropped, and the failure is not
    // retried every frame.
    EXPECT_EQ(RenderWindowFrame(), 0u);
    EXPECT_EQ(m_pass.GetVertexCapacity(), 0u);
    {
        CArchiveSelect select(&m_archive->archive);
        EXPECT_EQ(RenderWindowFrame(), 0u) << "a failed pass stays failed until it is released";
        m_pass.ReleaseDraw();
        EXPECT_GT(RenderWindowFrame(), 0u);
    }
    EXPECT_EQ(m_pass.GetVertexCapacity(), 1000u);
    // Released, the pass is made again at the next draw.
    m_pass.ReleaseDraw();
    EXPECT_EQ(m_pass.GetVertexCapacity(), 0u);
}

TEST_F(GlGuiEngineAssetsTest, ThePointersArrowComesFromTheArchiveAndIsDrawnAtThePointer)
{
    CArchiveSelect select(&m_archive->archive);
    CGSpriteRenderer* sprites = GetSpriteRenderer();
    ASSERT_NE(sprites, nullptr);
    CGProceduralVertexRing ring;
    ASSERT_NE(ring.Create(1u << 20), nullptr);
    sprites->ring = &ring;
    sprites->BeginFrame();
    ring.BeginFrame();
    SetUISpriteRenderer(GetEngineUISpriteRenderer());
    // The cursor node keeps its position in the current scene container's rows.
    CSceneContainer container;
    ASSERT_EQ(container.Init(4), kOk);
    SetSceneContainer(&container);
    {
        NZyrGui::CUIPointer pointer;
        const i32 window[4] = {0, 0, static_cast<i32>(kWidth), static_cast<i32>(kHeight)};
        ASSERT_EQ(pointer.Create(nullptr, window, window, 0xFFFFFFFFu), kOk);
        ASSERT_NE(pointer.cursor, nullptr);
        // The mouse at window (40, 20): the cursor's tip at client (40, kHeight − 20), y from the bottom.
        pointer.OnInput({40.0f, NZyrGui::kPointerX});
        pointer.OnInput({20.0f, NZyrGui::kPointerY});
        pointer.ShowCursor();
        CGDrawCollector queue;
        pointer.cursor->Render(&queue);
        ASSERT_EQ(queue.entries.Count(), 1u);
        EXPECT_EQ(queue.entries[0].bucket, kDrawListTransparents2D) << "the arrow's material blends";
        ring.Upload();
        m_raw->BeginFrame(nullptr, false);
        SGRenderTargetDesc desc;
        desc.colour[0] = ZYR_SYM("gui target");
        desc.clearMode = kClearColour;
        const f32 blue[4] = {0, 0, 1, 1};
        CGRenderTargetSet::SetClearColour(&desc, 0, blue);
        ASSERT_EQ(m_set.Create(desc, &m_pool, "Pointer Test"), kOk);
        // The 2-D pass's projection: x 0..width to −1..1, y 0..height to −1..1 (origin bottom left).
        const f32 projection[16] = {2.0f / kWidth, 0, 0, 0, 0, 2.0f / kHeight, 0, 0, 0, 0, -1, 0, -1, -1, 0, 1};
        std::memcpy(m_set.GetPassConstants() + 64, projection, sizeof projection);
        m_set.Begin(m_raw, 0, kWidth, kHeight);
        sprites->BeginDraws(m_raw);
        sprites->Draw(m_raw, *static_cast<SGSpriteDraw*>(queue.entries[0].item));
        m_set.End(m_raw);
    }
    SetSceneContainer(nullptr);
    container.Shutdown();
    SetUISpriteRenderer(nullptr);
    sprites->ring = nullptr;
    sprites->BeginFrame();

    const std::vector<u8> texels = ReadTarget();
    ASSERT_EQ(texels.size(), kWidth * kHeight * 4u);
    const std::vector<u8> arrow = CursorArrowTexels();
    u64 wrong = 0;
    u64 opaque = 0;
    for (u32 y = 0; y < kHeight; ++y)
        for (u32 x = 0; x < kWidth; ++x)
        {
            const u8* t = &texels[(y * kWidth + x) * 4];
            u8 want[4] = {0, 0, 255, 255};
            if (x >= 40 && x < 40 + kCursorEdge && y >= 20 && y < 20 + kCursorEdge)
            {
                const u8* a = &arrow[((y - 20) * kCursorEdge + (x - 40)) * 4];
                if (a[3] == 255)
                {
                    want[0] = a[0];
                    want[1] = a[1];
                    want[2] = a[2];
                    ++opaque;
                }
            }
            wrong += t[0] != want[0] || t[1] != want[1] || t[2] != want[2] || t[3] != want[3];
        }
    EXPECT_GT(opaque, 100u);
    EXPECT_EQ(wrong, 0u) << "the arrow's texels at the pointer, tip at its top left, the clear colour elsewhere";
}

// A canvas over an offscreen display of kWidth × kHeight (the device's stand-in back buffer).
class CGuiTestCanvas : public CCanvas
{
public:
    ~CGuiTestCanvas() override
    {
        if (const ErrCode code = ReleaseResources(); code != kOk)
            ReportError(code);
        if (const ErrCode code = ReleaseOutput(); code != kOk)
            ReportError(code);
    }
    CGRenderTarget* GetOutput() override { return m_made ? &m_display : nullptr; }

protected:
    ErrCode CreateOutput(const SCanvasSettings&, u64* width, u64* height) override
    {
        if (const ErrCode code = m_display.Create(nullptr, ZYR_SYM("k_back_buffer"), kWidth, kHeight, kDisplayWindowed);
            code != kOk)
            return code;
        m_made = true;
        *width = m_display.width;
        *height = m_display.height;
        return kOk;
    }
    ErrCode ReleaseOutput() override
    {
        if (!m_made)
            return kOk;
        m_made = false;
        return m_display.Release();
    }
    const SGSwapChain* GetOutputSwapChain() const override { return m_made ? &m_display.GetSwapChain() : nullptr; }

private:
    CGDisplay m_display;
    bool m_made = false;
};

// A whole canvas frame as a graphics run draws it: the engine link installs the GUI as the 2-D elements pass's
// drawer, the GUI's pass is made from the archive at the first draw, and the pointer's sprite, queued in a job
// record of the canvas's renderer, is drawn over the GUI's window in the back buffer.
class GlGuiCanvasFrameTest : public GlGuiEngineAssetsTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(GlGuiCanvasFrameTest, AFrameOfTheCanvasDrawsTheGuiIntoTheBackBufferAndThePointerOverIt)
{
    CArchiveSelect select(&m_archive->archive);
    NZyrGui::Shutdown();
    m_guiStarted = false;
    // With a scene container the cursor node keeps its position in a row; without one (as in a program that makes
    // none) the link places the sprite at the pointer.
    CSceneContainer container;
    ASSERT_EQ(container.Init(4), kOk);
    if (GetParam())
        SetSceneContainer(&container);
    SetUISpriteRenderer(GetEngineUISpriteRenderer());
    {
        CGuiTestCanvas canvas;
        const ErrCode created = canvas.CreateResources(SCanvasSettings{});
        ASSERT_EQ(created, kOk);
        NZyrGui::CGuiEngineLink link(&m_graphics, &m_pass);
        m_pass.CreateOnFirstDraw(1000, 3000);
        ASSERT_TRUE(link.Init(&m_allocator, nullptr, "gl_gui_frame_tests", nullptr, nullptr));
        // The GUI's own pointer, made by its start.
        NZyrGui::CUIPointer* pointer = NZyrGui::GetUIPointer();
        ASSERT_NE(pointer, nullptr);
        ASSERT_NE(pointer->cursor, nullptr);
        EXPECT_EQ(pointer->cursor->GetLocalTransform() != nullptr, GetParam());
        const i32 window[4] = {0, 0, static_cast<i32>(kWidth), static_cast<i32>(kHeight)};
        pointer->SetWindowRects(window, window);

        canvas.BeginFrame();
        link.BeginFrame();
        BuildWindow();
        // The mouse at window (80, 10), over the GUI's window.
        pointer->OnInput({80.0f, NZyrGui::kPointerX});
        pointer->OnInput({10.0f, NZyrGui::kPointerY});
        pointer->ShowCursor();
        const u32 jobs = canvas.GetRenderer().GetJobPool().GetUsedCount();
        link.SubmitPointer();
        link.SubmitPointer();
        EXPECT_EQ(canvas.GetRenderer().GetJobPool().GetUsedCount(), jobs + 1) << "once per graphics frame";
        canvas.Present();
        EXPECT_FALSE(NZyrGui::IsFrameOpen()) << "the drawer closed the frame";
        EXPECT_EQ(m_pass.GetVertexCapacity(), 1000u);

        IGsResource* resource = nullptr;
        canvas.GetOutput()->mainView->GetResource(&resource);
        std::vector<u8> texels;
        ASSERT_TRUE(CGsGlPlatform::ReadTexture(resource, &texels));
        SafeRelease(&resource);
        ASSERT_EQ(texels.size(), kWidth * kHeight * 4u);
        const std::vector<u8> arrow = CursorArrowTexels();
        u64 wrong = 0;
        u64 opaque = 0;
        for (u32 y = 8; y < 56; ++y)
            for (u32 x = 16; x < 112; ++x)
            {
                if (x >= 64 && x < 72 && y >= 30 && y < 44)
                    continue; // the glyph
                u8 want[4] = {0, 255, 0, 255};
                if (x >= 24 && x < 40 && y >= 16 && y < 28)
                    want[0] = 255, want[1] = 0;
                if (x >= 80 && y < 10 + kCursorEdge && y >= 10)
                    if (const u8* a = &arrow[((y - 10) * kCursorEdge + (x - 80)) * 4]; a[3] == 255)
                    {
                        want[0] = a[0];
                        want[1] = a[1];
                        want[2] = a[2];
                        ++opaque;
                    }
                const u8* t = &texels[(y * kWidth + x) * 4];
                wrong += t[0] != want[0] || t[1] != want[1] || t[2] != want[2] || t[3] != want[3];
            }
        EXPECT_GT(opaque, 100u);
        EXPECT_EQ(wrong, 0u) << "the window, its rectangle and the arrow over them";
        link.Shutdown();
        EXPECT_EQ(m_pass.GetVertexCapacity(), 0u) << "the link's shutdown gave back the pass";
    }
    SetUISpriteRenderer(nullptr);
    SetSceneContainer(nullptr);
    container.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutSceneContainer, GlGuiCanvasFrameTest, ::testing::Bool());

TEST(GuiDisplayModeTest, TheResolutionRatioIsTheConfiguredOrPreferredModeOverTheMonitorsLargest)
{
    NZyrGui::CGsGuiGraphics graphics;
    const SGDisplayMode modes[] = {{1280, 720, 60, 1}, {1920, 1080, 60, 1}, {2560, 1600, 60, 1}};
    const SGDisplayOutputModes outputs[] = {{0, 3}};
    StoreDisplayModeList(modes, 3, outputs, 1);
    const struct
    {
        u32 display;
        SGDisplayMode configured;
        f32 x;
        f32 y;
    } cases[] = {
        {0, {1280, 720, 60, 1}, 0.5f, 0.45f},
        {0, {0, 0, 0, 0}, 0.75f, 0.675f}, // the preferred 1920 × 1080
        {1, {1280, 720, 60, 1}, 1.0f, 1.0f}, // an output without modes
    };
    for (const auto& c : cases)
    {
        GetRenderSettings().displayIndex = c.display;
        SetDisplayMode(c.configured);
        f32 x = 0.0f;
        f32 y = 0.0f;
        graphics.GetResolutionRatio(&x, &y);
        EXPECT_FLOAT_EQ(x, c.x) << c.configured.width;
        EXPECT_FLOAT_EQ(y, c.y) << c.configured.width;
    }
    FreeDisplayModeList();
    GetRenderSettings() = SRenderSettings{};
    EXPECT_EQ(graphics.GetDisplayMode(), 0) << "no canvas, no display";
}
} // namespace
} // namespace NZyrEngine
