// The HUD canvas over the debug GUI on the GUI's test display: what each call leaves in the overlay window's draw
// list, read back as vertex positions and colours.
#include "game/qorvale/client/gui_hud_canvas.h"

#include "containers/error.h"
#include "containers/error_db.h"
#include "game/qorvale/ui_sheet.h"
#include "gui/gui.h"
#include "gui/gui_windows.h"
#include "gui/testing/draw_list_colours.h"
#include "gui/testing/gui_test_graphics.h"
#include "json/json.h"
#include "memory/testing/test_allocator.h"
#include "resource/resource_instance.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace NZyrEngine;

namespace
{
using SBox = NZyrGui::SColourBox;
using NZyrGui::VerticesOf;

// Google Test builds a new fixture for each test, so m_canvas starts freshly constructed every
// time. The tests draw through HudFrame, then read the vertices back from the window's draw list
// after the frame has ended. The allocator and the graphics are members, so they outlive the
// Shutdown in TearDown that ends the GUI they were handed to.
class CGuiHudCanvasTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The display size must be set before Init and the first frame. The fade test relies on
        // these numbers, since it expects view 4 to span 0 to 1920 and 0 to 1080.
        m_graphics.width = 1920;
        m_graphics.height = 1080;
        // A fatal failure here makes Google Test skip the test body, but TearDown still runs.
        ASSERT_TRUE(NZyrGui::Init(&m_allocator, nullptr, &m_graphics, "qorhud_canvas_tests", nullptr, nullptr));
    }
    void TearDown() override { NZyrGui::Shutdown(); }

    // One GUI frame whose body draws in view 4 (the whole display) through the canvas, as the HUD does.
    void HudFrame(const std::function<void()>& body)
    {
        NZyrGui::BeginFrame();
        // This assertion leaves HudFrame and not the calling test, which goes on to its own
        // checks.
        ASSERT_TRUE(NZyrGui::IsFrameOpen());
        // The depth is taken before PushViewport and compared after PopViewport, so a scope left
        // open by either the canvas or the body fails the test that drew it.
        const u64 depth = NZyrGui::GetScopeDepth();
        m_canvas.PushViewport(4);
        body();
        m_canvas.PopViewport();
        EXPECT_EQ(NZyrGui::GetScopeDepth(), depth) << "every scope the canvas opened is closed";
        NZyrGui::EndFrame();
    }
    // The draw list a HUD frame draws into: with no other window open, the host window of view 4.
    static const ImDrawList* Overlay() { return ListOf("<$vpx host 4"); }
    // The canvas's own overlay window of view 4 (opened only over another window).
    static const ImDrawList* OwnOverlay()
    {
        char name[32];
        CQorGuiHudCanvas::OverlayName(4, name);
        return ListOf(name);
    }
    static const ImDrawList* ListOf(const char* name)
    {
        // The lookup finds a window by name even after its frame has ended, which is what lets
        // tests read the list after EndFrame. A null result means that no window of that name has
        // been made, and one test relies on this to show that the HUD opened none.
        const ImGuiWindow* window = ImGui::FindWindowByName(name);
        return window != nullptr ? window->DrawList : nullptr;
    }

    CTestAllocator m_allocator;
    NZyrGui::CTestGuiGraphics m_graphics;
    CQorGuiHudCanvas m_canvas;
};

TEST_F(CGuiHudCanvasTest, AFilledRectangleLandsAtItsPlaceInItsColour)
{
    // The empty frame opens the host window of view 4 once, so the measured frame draws into a
    // window that already exists. Most tests here start the same way.
    HudFrame([] {});
    HudFrame([&] { m_canvas.DrawRect({100.0f, 50.0f}, {40.0f, 20.0f}, 0.0f, {10, 200, 30, 255}); });
    const SBox box = VerticesOf(Overlay(), IM_COL32(10, 200, 30, 255));
    // Without rounding the rectangle is one quad with no anti-aliased edge, so its four corners
    // can be compared directly: 100 + 40 = 140 across and 50 + 20 = 70 down.
    ASSERT_EQ(box.count, 4u);
    EXPECT_FLOAT_EQ(box.x0, 100.0f);
    EXPECT_FLOAT_EQ(box.y0, 50.0f);
    EXPECT_FLOAT_EQ(box.x1, 140.0f);
    EXPECT_FLOAT_EQ(box.y1, 70.0f);
}

TEST_F(CGuiHudCanvasTest, TextDrawsItsShadowFirstAtTheOffset)
{
    // The shadowed text, its shadow and the later plain text each get a colour of their own,
    // because VerticesOf tells the drawings in the shared list apart by colour alone.
    const SQorRgba8 white{255, 255, 255, 255};
    const SQorRgba8 shadow{0, 0, 0, 160};
    f32 size[2] = {};
    HudFrame([] {});
    HudFrame(
        [&]
        {
            // The text is measured inside the frame because outside one the canvas reports a size
            // of 0. The result bounds the glyph positions checked below.
            m_canvas.CalcTextSize("SCORE", size);
            m_canvas.PushTextShadow(true, {3.0f, 2.0f}, shadow);
            m_canvas.SetCursorPos({300.0f, 200.0f});
            m_canvas.Text("SCORE", white);
            m_canvas.PopTextShadow();
            m_canvas.SetCursorPos({300.0f, 400.0f});
            m_canvas.Text("SCORE", {255, 0, 0, 255});
        });
    EXPECT_GT(size[0], 0.0f);
    EXPECT_GT(size[1], 0.0f);
    const ImDrawList* list = Overlay();
    const SBox text = VerticesOf(list, IM_COL32_WHITE);
    const SBox dark = VerticesOf(list, IM_COL32(0, 0, 0, 160));
    const SBox plain = VerticesOf(list, IM_COL32(255, 0, 0, 255));
    ASSERT_EQ(text.count, 5u * 4u) << "one quad per glyph";
    // This also covers the pop: a shadow drawn under the red text as well would bring the dark
    // vertices to 40 instead of 20.
    ASSERT_EQ(dark.count, text.count);
    EXPECT_EQ(plain.count, text.count) << "the popped shadow is not drawn again";
    EXPECT_GE(text.x0, 300.0f);
    EXPECT_GE(text.y0, 200.0f);
    // The glyph quads have to stay within the measured size, with half a pixel allowed for
    // rounding.
    EXPECT_LE(text.x1, 300.0f + size[0] + 0.5f);
    EXPECT_LE(text.y1, 200.0f + size[1] + 0.5f);
    EXPECT_FLOAT_EQ(dark.x0 - text.x0, 3.0f);
    EXPECT_FLOAT_EQ(dark.y0 - text.y0, 2.0f);
    // Both texts are the same string at the same x, so their tops differ by exactly the cursor's
    // move from y 200 to y 400.
    EXPECT_FLOAT_EQ(plain.y0 - text.y0, 200.0f);
    // The shadow's glyphs come before the text's in the vertex buffer.
    u64 firstShadow = list->VtxBuffer.Size;
    u64 firstText = list->VtxBuffer.Size;
    // Walking backwards leaves the lowest matching index in each variable. The starting value, the
    // buffer size, would mean that no vertex matched, but the counts asserted above rule that out.
    // Order matters because later triangles cover earlier ones, so the shadow has to come first to
    // lie under the text.
    for (int i = list->VtxBuffer.Size - 1; i >= 0; --i)
    {
        if (list->VtxBuffer[i].col == IM_COL32(0, 0, 0, 160))
            firstShadow = static_cast<u64>(i);
        if (list->VtxBuffer[i].col == IM_COL32_WHITE)
            firstText = static_cast<u64>(i);
    }
    EXPECT_LT(firstShadow, firstText);
}

// The sheet names a texture that this test never loads, so DrawCell falls back to a plain
// rectangle. That makes the cell's placement, crop and opacity readable as four corners.
TEST_F(CGuiHudCanvasTest, ShapesAndCellsWithoutALoadedTextureAreFilledInTheirColours)
{
    SQorSpriteSheet sheet;
    sheet.texture = HudSymbol("hud_sheet_texture");
    sheet.columns = sheet.rows = 8.0f;
    sheet.cellWidth = 64.0f;
    sheet.cellHeight = 32.0f;
    ASSERT_TRUE(m_canvas.AddSpriteSheet("hud", sheet));
    EXPECT_FALSE(m_canvas.GetSpriteSheet("other").HasTexture());
    HudFrame([] {});
    HudFrame(
        [&]
        {
            // The sheet was added as "hud" and is fetched as "HUD", so the lookup has to ignore
            // case.
            const SQorSpriteSheet hud = m_canvas.GetSpriteSheet("HUD");
            SQorCellDraw cell;
            cell.centre[0] = 500.0f;
            cell.centre[1] = 300.0f;
            cell.scale = 0.5f;
            cell.opacity = 0.5f;
            cell.tint = {0, 0, 255, 255};
            cell.crop[0] = 0.25f; // a quarter cut from the left
            m_canvas.DrawCell(hud, cell);
            m_canvas.DrawTriangle({10.0f, 10.0f}, {30.0f, 10.0f}, {20.0f, 40.0f}, {255, 255, 0, 255});
            m_canvas.DrawCircle({700.0f, 500.0f}, 25.0f, 16, {0, 255, 255, 255});
        });
    const ImDrawList* list = Overlay();
    // Opacity scales the tint's alpha: 255 * 0.5 = 127.5, which rounds to 128.
    const SBox cell = VerticesOf(list, IM_COL32(0, 0, 255, 128));
    ASSERT_EQ(cell.count, 4u);
    // The 64 by 32 cell at scale 0.5 is 32 by 16, so around the centre (500, 300) it spans x 484
    // to 516 and y 292 to 308. The crop takes a quarter of the 32 pixels, 8, off the left edge and
    // moves it to 492, while the right edge stays in place.
    EXPECT_FLOAT_EQ(cell.x0, 500.0f - 16.0f + 8.0f);
    EXPECT_FLOAT_EQ(cell.x1, 516.0f);
    EXPECT_FLOAT_EQ(cell.y0, 292.0f);
    EXPECT_FLOAT_EQ(cell.y1, 308.0f);
    const SBox triangle = VerticesOf(list, IM_COL32(255, 255, 0, 255));
    // The anti-aliased edge adds outer vertices with zero alpha. They don't match the solid
    // colour, so the count is one per corner, and for the circle below one per segment.
    ASSERT_EQ(triangle.count, 3u);
    // Filled shapes are anti-aliased: their solid vertices sit inside the outline (by up to 2 pixels at a sharp corner).
    EXPECT_NEAR(triangle.y1, 40.0f, 2.0f);
    EXPECT_NEAR(triangle.x0, 10.0f, 2.0f);
    const SBox circle = VerticesOf(list, IM_COL32(0, 255, 255, 255));
    EXPECT_EQ(circle.count, 16u);
    EXPECT_NEAR(circle.x1, 725.0f, 1.0f);
    EXPECT_NEAR(circle.y0, 475.0f, 1.0f);
}

// A GUI texture that loads without data; every loaded one has the same view.
class CViewTexture : public CResourceInstance
{
public:
    // The address of this variable serves as the texture's view, and its value is never read.
    // Because all loaded textures share that address, the draw commands show how much was textured
    // but not by which texture.
    static inline int view = 0;
    // Both arguments are ignored and the load finishes at once, so a texture is ready for the next
    // frame as soon as LoadGuiTexture returns.
    ErrCode Load(CSymbol64, u32) override { return FinishLoad(); }
};

// The table of GUI textures changes between frames: a cell draws with its texture once it is loaded, and as a
// rectangle in its tint again once the table is freed.
TEST_F(CGuiHudCanvasTest, ACellFollowsItsTextureIntoAndOutOfTheTable)
{
    ASSERT_NE(CreateThreadErrorDb(), nullptr);
    // The first function makes the resource for a texture being loaded, and the second gives the
    // view that draw commands carry. They are set outside the fixture's own members, so the test
    // clears them again at its end.
    SetGuiTextureClass({[]() -> std::unique_ptr<CResourceInstance> { return std::make_unique<CViewTexture>(); },
                        [](CResourceInstance*) -> void* { return &CViewTexture::view; }});
    SQorSpriteSheet sheet;
    sheet.texture = CSymbol64(42);
    sheet.columns = sheet.rows = 4.0f;
    sheet.cellWidth = sheet.cellHeight = 32.0f;
    SQorSpriteSheet other = sheet;
    other.texture = CSymbol64(43);
    // The two cells differ in texture, place and tint, so each one's fallback rectangle can be
    // found by colour while the other is already textured. Both sheets are captured by reference
    // and stay unchanged, which leaves the texture table as the one thing that varies between
    // frames.
    const auto drawCells = [&]
    {
        SQorCellDraw cell;
        cell.centre[0] = cell.centre[1] = 100.0f;
        cell.tint = {0, 0, 255, 255};
        m_canvas.DrawCell(sheet, cell);
        cell.centre[0] = 300.0f;
        cell.tint = {0, 255, 0, 255};
        m_canvas.DrawCell(other, cell);
    };
    // The vertices drawn with the texture's view.
    const auto textured = [&]
    {
        // ElemCount counts indices, and a quad is two triangles, so one textured cell adds 6 and
        // two add 12. Summing elements rather than commands keeps the result the same when both
        // cells share one command because their view is the same.
        u64 elements = 0;
        for (const ImDrawCmd& command : Overlay()->CmdBuffer)
            if (command.TextureId == static_cast<ImTextureID>(&CViewTexture::view))
                elements += command.ElemCount;
        return elements;
    };
    HudFrame(drawCells);
    EXPECT_EQ(textured(), 0u);
    EXPECT_EQ(VerticesOf(Overlay(), IM_COL32(0, 0, 255, 255)).count, 4u) << "not loaded: a rectangle";
    ASSERT_EQ(LoadGuiTexture(CSymbol64(42)), kOk);
    HudFrame(drawCells);
    EXPECT_EQ(textured(), 6u) << "one cell from the texture";
    EXPECT_EQ(VerticesOf(Overlay(), IM_COL32(0, 255, 0, 255)).count, 4u) << "the other still a rectangle";
    ASSERT_EQ(LoadGuiTexture(CSymbol64(43)), kOk);
    HudFrame(drawCells);
    EXPECT_EQ(textured(), 12u) << "both cells";
    // The sheets still name the same textures, so the next frame shows whether the canvas notices
    // that the table was emptied instead of drawing with a view it met earlier.
    FreeGuiTextures();
    HudFrame(drawCells);
    EXPECT_EQ(textured(), 0u);
    EXPECT_EQ(VerticesOf(Overlay(), IM_COL32(0, 0, 255, 255)).count, 4u) << "freed: a rectangle again";
    SetGuiTextureClass({});
    ReleaseThreadErrorDb();
}

// The vertices and indices one draw call added to a draw list (indices from the call's first vertex).
struct SMesh
{
    std::vector<ImDrawVert> vertices;
    std::vector<int> indices;
};

// The vertices are copied because the list may move its buffers as it grows, and the canvas's mesh
// has to survive the library drawing after it. Subtracting vertexStart makes the indices start
// from 0: a triangle stored as 40, 41, 42 in a mesh that starts at 40 becomes 0, 1, 2, so two
// meshes from different parts of one list can be compared.
SMesh MeshOf(const ImDrawList& list, int vertexStart, int indexStart)
{
    SMesh mesh;
    for (int v = vertexStart; v < list.VtxBuffer.Size; ++v)
        mesh.vertices.push_back(list.VtxBuffer[v]);
    for (int n = indexStart; n < list.IdxBuffer.Size; ++n)
        mesh.indices.push_back(static_cast<int>(list.IdxBuffer[n]) - vertexStart);
    return mesh;
}

void ExpectSameMesh(const SMesh& drawn, const SMesh& library, const char* what)
{
    // The trace adds the case's name to each failure below, since all cases go through this one
    // function.
    SCOPED_TRACE(what);
    ASSERT_EQ(drawn.vertices.size(), library.vertices.size());
    // Two empty meshes would compare equal, so a case in which nothing was drawn has to fail here.
    ASSERT_FALSE(drawn.vertices.empty());
    EXPECT_EQ(drawn.indices, library.indices);
    for (std::size_t v = 0; v < drawn.vertices.size(); ++v)
    {
        // Positions get a small tolerance because moving a kept mesh to a new place can round
        // differently from computing it there. Indices, texture coordinates and colours don't
        // depend on the place and must match exactly.
        EXPECT_NEAR(drawn.vertices[v].pos.x, library.vertices[v].pos.x, 1e-3f) << v;
        EXPECT_NEAR(drawn.vertices[v].pos.y, library.vertices[v].pos.y, 1e-3f) << v;
        EXPECT_EQ(drawn.vertices[v].uv.x, library.vertices[v].uv.x) << v;
        EXPECT_EQ(drawn.vertices[v].uv.y, library.vertices[v].uv.y) << v;
        EXPECT_EQ(drawn.vertices[v].col, library.vertices[v].col) << v;
    }
}

// Rounded rectangles and circles drawn again in the same size come from the mesh kept from their first draw: each
// must be the library's own mesh at its place and in its colour, and a new size or a list drawing without
// anti-aliasing gets a mesh of its own.
TEST_F(CGuiHudCanvasTest, RepeatedRoundedRectanglesAndCirclesAreTheLibrarysMeshesAtTheirPlaces)
{
    HudFrame([] {});
    HudFrame(
        [&]
        {
            // Inside the body the current window is the one PushViewport selected, so the canvas
            // and the library append to the same list under the same flags.
            ImDrawList& list = *GImGui->CurrentWindow->DrawList;
            // Each case: drawn through the canvas, then by the library at the same place, both meshes compared.
            const auto compare =
                [&](const char* what, const std::function<void()>& canvasDraw, const std::function<void()>& libraryDraw)
            {
                // The starts are read again before the library draws, so that each mesh holds just
                // the vertices its own call appended.
                int vertexStart = list.VtxBuffer.Size;
                int indexStart = list.IdxBuffer.Size;
                canvasDraw();
                const SMesh drawn = MeshOf(list, vertexStart, indexStart);
                vertexStart = list.VtxBuffer.Size;
                indexStart = list.IdxBuffer.Size;
                libraryDraw();
                ExpectSameMesh(drawn, MeshOf(list, vertexStart, indexStart), what);
            };
            const auto rect = [&](f32 x, f32 y, f32 w, f32 h, f32 r, SQorRgba8 c)
            {
                // The returned function outlives this call, so the place, size and colour are
                // captured by value. The list is captured by reference because both kinds of
                // drawing have to append to the real one.
                return [=, &list, this](bool library)
                {
                    if (library)
                        list.AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), IM_COL32(c.r, c.g, c.b, c.a), r);
                    else
                        m_canvas.DrawRect({x, y}, {w, h}, r, c);
                };
            };
            const auto circle = [&](f32 x, f32 y, f32 radius, SQorRgba8 c)
            {
                return [=, &list, this](bool library)
                {
                    if (library)
                        list.AddCircleFilled(ImVec2(x, y), radius, IM_COL32(c.r, c.g, c.b, c.a), 16);
                    else
                        m_canvas.DrawCircle({x, y}, radius, 16, c);
                };
            };
            const auto both = [&](const char* what, const std::function<void(bool)>& draw)
            {
                compare(
                    what, [&] { draw(false); }, [&] { draw(true); });
            };
            // The order of the cases matters. This one is the first draw of the 16 by 6 size, the
            // next repeats that size at a fractional place in another colour, and the one after
            // changes the width to 9.5, which needs a different mesh.
            both("first pip", rect(100.0f, 50.0f, 16.0f, 6.0f, 3.0f, {255, 255, 255, 128}));
            both("same pip elsewhere", rect(317.5f, 70.25f, 16.0f, 6.0f, 3.0f, {0, 218, 187, 255}));
            both("a part-filled pip", rect(334.5f, 70.25f, 9.5f, 6.0f, 3.0f, {0, 218, 187, 40}));
            both("a name plate", rect(40.0f, 900.0f, 120.0f, 24.0f, 4.0f, {200, 40, 40, 255}));
            both("first icon disc", circle(500.0f, 400.0f, 16.0f, {10, 20, 30, 255}));
            both("same disc elsewhere", circle(1620.75f, 10.5f, 16.0f, {10, 20, 30, 77}));
            both("a larger disc", circle(800.0f, 400.0f, 25.0f, {1, 2, 3, 255}));
            const ImDrawListFlags flags = list.Flags;
            // The pip and disc sizes used next have already been drawn with anti-aliasing. Without
            // it the library's mesh has no outer edge vertices, so reusing the kept mesh would
            // already fail on the vertex count.
            list.Flags &= ~ImDrawListFlags_AntiAliasedFill;
            both("a pip without anti-aliasing", rect(600.0f, 600.0f, 16.0f, 6.0f, 3.0f, {9, 9, 9, 255}));
            both("a disc without anti-aliasing", circle(700.0f, 600.0f, 16.0f, {9, 9, 9, 255}));
            list.Flags = flags;
            // The size returns once more after its plain variant was drawn, which shows that the
            // plain mesh is not handed out when the flag is set again.
            both("the pip anti-aliased again", rect(5.0f, 5.0f, 16.0f, 6.0f, 3.0f, {255, 255, 255, 255}));
            // A disc first drawn at an endless place leaves no mesh that would put the next one there too.
            m_canvas.DrawCircle({std::numeric_limits<f32>::infinity(), 5.0f}, 7.0f, 16, {1, 1, 1, 255});
            // Radius 7 is not used earlier, so the draw at infinity is the first of its size.
            // Subtracting an infinite centre from infinite positions gives no usable offsets, and
            // a mesh kept from them would spoil this disc.
            both("a disc after one at an endless place", circle(40.0f, 40.0f, 7.0f, {2, 2, 2, 255}));
        });
}

TEST_F(CGuiHudCanvasTest, AViewportFadeVeilsTheWholeViewInBlack)
{
    HudFrame([] {});
    HudFrame([&] { m_canvas.SetViewportFade(4, 0.25f); });
    // A fade of 0.25 leaves a quarter of the brightness, so the black veil has alpha 0.75 * 255 =
    // 191.25, stored as 191.
    SBox veil = VerticesOf(Overlay(), IM_COL32(0, 0, 0, 191));
    ASSERT_EQ(veil.count, 4u);
    EXPECT_FLOAT_EQ(veil.x0, 0.0f);
    EXPECT_FLOAT_EQ(veil.y0, 0.0f);
    EXPECT_FLOAT_EQ(veil.x1, 1920.0f);
    EXPECT_FLOAT_EQ(veil.y1, 1080.0f);
    HudFrame([&] { m_canvas.SetViewportFade(4, 1.0f); });
    EXPECT_EQ(Overlay()->VtxBuffer.Size, 0) << "full brightness draws no veil";
}

TEST_F(CGuiHudCanvasTest, ALayoutWindowMovesWhatIsDrawnInIt)
{
    CJson config;
    const char text[] = R"({"box": {"offset": [30, 40], "location": [0, 0, 0, 0], "padding": [0, 0, 100, 50]}})";
    // Braced initialisers are evaluated from left to right, so the text is parsed before the cache
    // is built from it.
    ErrCode codes[2] = {config.ParseText(text, std::strlen(text)), config.BuildCache()};
    for (ErrCode& code : codes)
        ASSERT_EQ(code, 0);
    // The starting value of -1 is a place BeginLayout has to overwrite: the origin is its output,
    // the point within the layout window where content starts.
    f32 origin[2] = {-1.0f, -1.0f};
    HudFrame([] {});
    HudFrame(
        [&]
        {
            m_canvas.BeginLayout("box", config, "box", origin);
            m_canvas.DrawRect({origin[0], origin[1]}, {5.0f, 5.0f}, 0.0f, {1, 2, 3, 255});
            m_canvas.EndLayout();
            m_canvas.DrawRect({0.0f, 0.0f}, {5.0f, 5.0f}, 0.0f, {4, 5, 6, 255});
        });
    const SBox inside = VerticesOf(Overlay(), IM_COL32(1, 2, 3, 255));
    const SBox after = VerticesOf(Overlay(), IM_COL32(4, 5, 6, 255));
    ASSERT_EQ(inside.count, 4u);
    // Coordinates passed inside the layout are relative to its window, so the corner lands at the
    // configured offset plus the origin that was drawn at.
    EXPECT_FLOAT_EQ(inside.x0, 30.0f + origin[0]);
    EXPECT_FLOAT_EQ(inside.y0, 40.0f + origin[1]);
    ASSERT_EQ(after.count, 4u);
    EXPECT_FLOAT_EQ(after.x0, 0.0f) << "the overlay is back in place after the layout";
    EXPECT_FLOAT_EQ(after.y0, 0.0f);
}

// The layout rectangle of the same key in two configurations, and after ForgetLayouts of a changed one.
TEST_F(CGuiHudCanvasTest, KeptLayoutsBelongToTheirConfigurationUntilForgotten)
{
    const auto parse = [](CJson& json, const char* text)
    {
        ErrCode codes[2] = {json.ParseText(text, std::strlen(text)), json.BuildCache()};
        for (ErrCode& code : codes)
            EXPECT_EQ(code, 0);
    };
    CJson first;
    CJson second;
    parse(first, R"({"box": {"offset": [30, 40], "padding": [0, 0, 100, 50]}})");
    parse(second, R"({"box": {"offset": [300, 400], "padding": [0, 0, 100, 50]}})");
    // Returns where a rectangle drawn at the layout's origin ends up on the display. The window
    // name and the key stay the same in every call, so the configuration is the one thing that can
    // tell the layouts apart.
    const auto cornerOf = [&](const CJson& config)
    {
        f32 origin[2];
        HudFrame(
            [&]
            {
                m_canvas.BeginLayout("box", config, "box", origin);
                m_canvas.DrawRect({origin[0], origin[1]}, {5.0f, 5.0f}, 0.0f, {1, 2, 3, 255});
                m_canvas.EndLayout();
            });
        const SBox box = VerticesOf(Overlay(), IM_COL32(1, 2, 3, 255));
        EXPECT_EQ(box.count, 4u);
        return std::pair<f32, f32>(box.x0, box.y0);
    };
    HudFrame([] {});
    EXPECT_EQ(cornerOf(first), std::make_pair(30.0f, 40.0f));
    EXPECT_EQ(cornerOf(second), std::make_pair(300.0f, 400.0f));
    // Asking for the first configuration again shows that the second one's layout did not take its
    // place under the shared key.
    EXPECT_EQ(cornerOf(first), std::make_pair(30.0f, 40.0f));
    // The new text goes into the same CJson object, so neither its address nor the key shows that
    // anything changed. That is why ForgetLayouts has to come before the next draw.
    parse(first, R"({"box": {"offset": [70, 80], "padding": [0, 0, 100, 50]}})");
    m_canvas.ForgetLayouts();
    EXPECT_EQ(cornerOf(first), std::make_pair(70.0f, 80.0f));
}

// The clip rectangle of the draw command that holds the first vertex of a colour.
ImVec4 ClipOf(const ImDrawList* list, ImU32 colour)
{
    // Each index counts from its command's VtxOffset, so the offset is added before the vertex is
    // looked up. The walk goes in drawing order and stops at the first match.
    for (const ImDrawCmd& command : list->CmdBuffer)
        for (u32 i = command.IdxOffset; i < command.IdxOffset + command.ElemCount; ++i)
            if (list->VtxBuffer[list->IdxBuffer[i] + command.VtxOffset].col == colour)
                return command.ClipRect;
    // A colour that was not drawn gives a rectangle of -1s, which matches none of the expected
    // clips.
    return ImVec4(-1.0f, -1.0f, -1.0f, -1.0f);
}

TEST_F(CGuiHudCanvasTest, SubWindowsNestTheirOriginsAndClipToTheirRectangles)
{
    HudFrame([] {});
    HudFrame(
        [&]
        {
            m_canvas.BeginSubWindow("outer", {100.0f, 50.0f}, {400.0f, 300.0f});
            m_canvas.BeginSubWindow("inner", {10.0f, 20.0f}, {30.0f, 40.0f});
            m_canvas.DrawRect({1.0f, 2.0f}, {5.0f, 5.0f}, 0.0f, {1, 2, 3, 255});
            m_canvas.EndSubWindow();
            m_canvas.DrawRect({0.0f, 0.0f}, {5.0f, 5.0f}, 0.0f, {4, 5, 6, 255});
            m_canvas.EndSubWindow();
            m_canvas.DrawRect({0.0f, 0.0f}, {5.0f, 5.0f}, 0.0f, {7, 8, 9, 255});
        });
    const ImDrawList* list = Overlay();
    const SBox inner = VerticesOf(list, IM_COL32(1, 2, 3, 255));
    // Origins add up through the nesting: 100 + 10 + 1 = 111 across and 50 + 20 + 2 = 72 down.
    // After each EndSubWindow the next rectangle starts from the enclosing origin again, x 100 in
    // the outer window and x 0 in the view.
    EXPECT_FLOAT_EQ(inner.x0, 111.0f);
    EXPECT_FLOAT_EQ(inner.y0, 72.0f);
    EXPECT_FLOAT_EQ(VerticesOf(list, IM_COL32(4, 5, 6, 255)).x0, 100.0f);
    EXPECT_FLOAT_EQ(VerticesOf(list, IM_COL32(7, 8, 9, 255)).x0, 0.0f);
    const ImVec4 innerClip = ClipOf(list, IM_COL32(1, 2, 3, 255));
    // The clip holds two corners, not a size: the inner window starts at (110, 70) and ends at
    // (110 + 30, 70 + 40) = (140, 110). The outer one ends at (100 + 400, 50 + 300) = (500, 350).
    EXPECT_FLOAT_EQ(innerClip.x, 110.0f);
    EXPECT_FLOAT_EQ(innerClip.y, 70.0f);
    EXPECT_FLOAT_EQ(innerClip.z, 140.0f);
    EXPECT_FLOAT_EQ(innerClip.w, 110.0f);
    const ImVec4 outerClip = ClipOf(list, IM_COL32(4, 5, 6, 255));
    EXPECT_FLOAT_EQ(outerClip.z, 500.0f);
    EXPECT_FLOAT_EQ(outerClip.w, 350.0f);
}

TEST_F(CGuiHudCanvasTest, TheSameViewPushedInsideItselfDrawsIntoItsOpenOverlay)
{
    HudFrame([] {});
    HudFrame(
        [&]
        {
            m_canvas.BeginSubWindow("moved", {100.0f, 100.0f}, {50.0f, 50.0f});
            m_canvas.PushViewport(4);
            m_canvas.DrawRect({1.0f, 2.0f}, {5.0f, 5.0f}, 0.0f, {1, 2, 3, 255});
            // This window is deliberately never ended, so PopViewport has to close it. The
            // EndSubWindow below belongs to "moved", and HudFrame's depth check would catch a
            // scope left over.
            m_canvas.BeginSubWindow("left open", {5.0f, 5.0f}, {5.0f, 5.0f});
            m_canvas.PopViewport();
            m_canvas.DrawRect({1.0f, 2.0f}, {5.0f, 5.0f}, 0.0f, {4, 5, 6, 255});
            m_canvas.EndSubWindow();
        });
    const SBox nested = VerticesOf(Overlay(), IM_COL32(1, 2, 3, 255));
    ASSERT_EQ(nested.count, 4u) << "drawn into the one overlay";
    // The nested push returns to the view's own origin, so x is 1 and not 101. After the pop the
    // "moved" window applies again and the same x lands at 101.
    EXPECT_FLOAT_EQ(nested.x0, 1.0f) << "at the viewport's own origin";
    EXPECT_FLOAT_EQ(VerticesOf(Overlay(), IM_COL32(4, 5, 6, 255)).x0, 101.0f)
        << "the pop closed what the nested viewport left open and nothing more";
}

TEST_F(CGuiHudCanvasTest, OverAnOpenWindowTheHudOpensAnOverlayOfItsOwn)
{
    // With no window open the HUD draws into the viewport's host and makes no window.
    HudFrame([] {});
    HudFrame([&] { m_canvas.DrawRect({10.0f, 20.0f}, {5.0f, 5.0f}, 0.0f, {7, 7, 7, 255}); });
    EXPECT_EQ(VerticesOf(Overlay(), IM_COL32(7, 7, 7, 255)).count, 4u);
    // Windows stay findable after their frame, so a null here means the overlay was never created,
    // not merely that it is closed.
    EXPECT_EQ(OwnOverlay(), nullptr);
    // Drawn while a debug window is open, the HUD keeps out of that window: it opens its overlay at the same
    // place, and the window is current again after the pop.
    for (int frame = 0; frame < 2; ++frame)
    {
        // HudFrame can't be used here because the panel has to be open before the viewport is
        // pushed. The colour differs from the one above, so vertices left from the earlier frames
        // can't be counted as these.
        NZyrGui::BeginFrame();
        ASSERT_TRUE(NZyrGui::Begin("debug panel", nullptr, 0));
        const ImGuiWindow* panel = GImGui->CurrentWindow;
        m_canvas.PushViewport(4);
        m_canvas.DrawRect({10.0f, 20.0f}, {5.0f, 5.0f}, 0.0f, {8, 8, 8, 255});
        m_canvas.PopViewport();
        EXPECT_EQ(GImGui->CurrentWindow, panel);
        NZyrGui::End();
        NZyrGui::EndFrame();
    }
    const SBox own = VerticesOf(OwnOverlay(), IM_COL32(8, 8, 8, 255));
    EXPECT_EQ(own.count, 4u);
    EXPECT_FLOAT_EQ(own.x0, 10.0f);
    EXPECT_FLOAT_EQ(own.y0, 20.0f);
    EXPECT_EQ(VerticesOf(ListOf("debug panel"), IM_COL32(8, 8, 8, 255)).count, 0u);
    EXPECT_EQ(VerticesOf(Overlay(), IM_COL32(8, 8, 8, 255)).count, 0u);
}

TEST_F(CGuiHudCanvasTest, ALayoutKeyInAReusedBufferIsLookedUpByItsText)
{
    CJson config;
    const char text[] = R"({"a": {"offset": [30, 40], "padding": [0, 0, 100, 50]},
                           "b": {"offset": [300, 400], "padding": [0, 0, 100, 50]}})";
    ErrCode codes[2] = {config.ParseText(text, std::strlen(text)), config.BuildCache()};
    for (ErrCode& code : codes)
        ASSERT_EQ(code, 0);
    // The canvas gets the same address each time while the text behind it changes, so an answer
    // kept by pointer alone would return the layout of the earlier key.
    char key[8] = "a";
    const auto cornerOf = [&]()
    {
        f32 origin[2];
        HudFrame(
            [&]
            {
                m_canvas.BeginLayout("box", config, key, origin);
                m_canvas.DrawRect({origin[0], origin[1]}, {5.0f, 5.0f}, 0.0f, {1, 2, 3, 255});
                m_canvas.EndLayout();
            });
        const SBox box = VerticesOf(Overlay(), IM_COL32(1, 2, 3, 255));
        return std::pair<f32, f32>(box.x0, box.y0);
    };
    HudFrame([] {});
    EXPECT_EQ(cornerOf(), std::make_pair(30.0f, 40.0f));
    std::strcpy(key, "b");
    EXPECT_EQ(cornerOf(), std::make_pair(300.0f, 400.0f));
    // Going back to "a" shows that looking up "b" in the same buffer did not change the layout
    // found for "a".
    std::strcpy(key, "a");
    EXPECT_EQ(cornerOf(), std::make_pair(30.0f, 40.0f));
}

TEST_F(CGuiHudCanvasTest, AFontPushedOverItselfOpensNoScopeAndPopsInBalance)
{
    HudFrame([] {});
    HudFrame(
        [&]
        {
            const u64 before = NZyrGui::GetScopeDepth();
            m_canvas.PushFont(HudSymbol("sansbold16"));
            const u64 one = NZyrGui::GetScopeDepth();
            EXPECT_GT(one, before);
            m_canvas.PushFont(HudSymbol("sansbold16"));
            EXPECT_EQ(NZyrGui::GetScopeDepth(), one) << "the same font again";
            m_canvas.PushFont(HudSymbol("sansbold24"));
            EXPECT_GT(NZyrGui::GetScopeDepth(), one);
            m_canvas.PopFont();
            EXPECT_EQ(NZyrGui::GetScopeDepth(), one);
            m_canvas.PopFont();
            // Three pushes opened two scopes, so the canvas has to remember for each push whether
            // it opened one. Closing a scope here would drop the first font too early and leave
            // the last pop without a match.
            EXPECT_EQ(NZyrGui::GetScopeDepth(), one) << "the repeated push had nothing to pop";
            m_canvas.PopFont();
            EXPECT_EQ(NZyrGui::GetScopeDepth(), before);
        });
}

// Measured sizes are kept: each is the library's for the text at the font size in use, over more texts than a
// group of the kept sizes holds, at two font sizes, texts too long to keep and texts that differ in one character.
TEST_F(CGuiHudCanvasTest, TextSizesAreTheLibrarysForEachTextAndFontSizeHoweverOftenAsked)
{
    std::vector<std::string> texts = {
        "", "SCORE", "SCORE ", std::string(31, 'w'), std::string(32, 'w'), std::string(40, 'i')};
    for (int i = 0; i < 40; ++i)
        texts.push_back("Player " + std::to_string(i));
    u32 compared = 0;
    f32 widths[2] = {};
    HudFrame([] {});
    for (int frame = 0; frame < 2; ++frame)
        HudFrame(
            [&]
            {
                // Returning to scale 1 after 2 shows that a size kept for one font size isn't
                // given out for another. The second frame asks for everything again.
                for (const f32 scale : {1.0f, 2.0f, 1.0f})
                {
                    ImGui::SetWindowFontScale(scale);
                    for (const std::string& text : texts)
                    {
                        f32 size[2] = {-1.0f, -1.0f};
                        m_canvas.CalcTextSize(text.c_str(), size);
                        // The null end measures up to the terminator, false keeps text after "##"
                        // in the measurement, and -1 turns wrapping off.
                        const ImVec2 expected = ImGui::CalcTextSize(text.c_str(), nullptr, false, -1.0f);
                        EXPECT_EQ(size[0], expected.x) << scale << " '" << text << "'";
                        EXPECT_EQ(size[1], expected.y) << scale << " '" << text << "'";
                        if (text == "SCORE")
                            widths[scale > 1.0f ? 1 : 0] = size[0];
                        ++compared;
                    }
                }
                ImGui::SetWindowFontScale(1.0f);
            });
    // There are 6 + 40 = 46 texts, so 2 * 3 * 46 = 276 comparisons must have run. This fails if a
    // frame's body was skipped.
    EXPECT_EQ(compared, 2u * 3u * texts.size());
    EXPECT_GT(widths[1], widths[0]) << "the larger font size measures the same text wider";
}

TEST_F(CGuiHudCanvasTest, ASheetIsFoundByNameInAnyCaseAndOnceAddedAfterAMiss)
{
    SQorSpriteSheet sheet;
    sheet.texture = CSymbol64(7);
    sheet.cellWidth = sheet.cellHeight = 16.0f;
    EXPECT_FALSE(m_canvas.GetSpriteSheet("hud_icons").HasTexture());
    // The repeated miss gives the canvas a chance to answer from what it kept, and the sheet added
    // next has to override that.
    EXPECT_FALSE(m_canvas.GetSpriteSheet("hud_icons").HasTexture()) << "asked again";
    ASSERT_TRUE(m_canvas.AddSpriteSheet("hud_icons", sheet));
    EXPECT_EQ(m_canvas.GetSpriteSheet("hud_icons").texture, CSymbol64(7)) << "the earlier miss is forgotten";
    EXPECT_EQ(m_canvas.GetSpriteSheet("HUD_Icons").texture, CSymbol64(7));
    const std::string longName(40, 'x');
    ASSERT_TRUE(m_canvas.AddSpriteSheet(longName.c_str(), sheet));
    EXPECT_TRUE(m_canvas.GetSpriteSheet(longName.c_str()).HasTexture()) << "a long name by its symbol";
}

// A name asked again at the same address is answered from what was kept for it, unless the text there changed.
TEST_F(CGuiHudCanvasTest, ANameBufferReusedForAnotherNameIsLookedUpByItsNewText)
{
    SQorSpriteSheet icons;
    icons.texture = CSymbol64(7);
    SQorSpriteSheet sprites;
    sprites.texture = CSymbol64(9);
    ASSERT_TRUE(m_canvas.AddSpriteSheet("icons", icons));
    ASSERT_TRUE(m_canvas.AddSpriteSheet("sprites", sprites));
    char name[32] = "icons";
    EXPECT_EQ(m_canvas.GetSpriteSheet(name).texture, CSymbol64(7));
    EXPECT_EQ(m_canvas.GetSpriteSheet(name).texture, CSymbol64(7)) << "asked again at the same address";
    std::strcpy(name, "sprites");
    EXPECT_EQ(m_canvas.GetSpriteSheet(name).texture, CSymbol64(9)) << "the same buffer, another name";
    std::strcpy(name, "absent");
    EXPECT_FALSE(m_canvas.GetSpriteSheet(name).HasTexture());
    // This combines two rules at one address: the changed text has to be noticed, and the new name
    // has to match "icons" whatever its case.
    std::strcpy(name, "ICONS");
    EXPECT_EQ(m_canvas.GetSpriteSheet(name).texture, CSymbol64(7));
    // A sheet added after a miss is found at the address of the miss.
    std::strcpy(name, "absent");
    EXPECT_FALSE(m_canvas.GetSpriteSheet(name).HasTexture());
    ASSERT_TRUE(m_canvas.AddSpriteSheet("absent", sprites));
    EXPECT_EQ(m_canvas.GetSpriteSheet(name).texture, CSymbol64(9));
}

TEST_F(CGuiHudCanvasTest, TheHudDrawsWhileTheDebugGuiIsHiddenAndNothingOutsideAFrame)
{
    // HudFrame asserts that a frame is open, so this also shows that hiding the GUI doesn't stop
    // BeginFrame from opening one.
    NZyrGui::HideGui();
    HudFrame([] {});
    HudFrame([&] { m_canvas.DrawRect({1.0f, 2.0f}, {3.0f, 4.0f}, 0.0f, {9, 9, 9, 255}); });
    EXPECT_EQ(VerticesOf(Overlay(), IM_COL32(9, 9, 9, 255)).count, 4u);
    NZyrGui::ShowGui();
    // Between frames every call is harmless and draws nothing.
    const u64 before = static_cast<u64>(Overlay()->VtxBuffer.Size);
    m_canvas.PushViewport(4);
    f32 size[2] = {-1.0f, -1.0f};
    m_canvas.CalcTextSize("text", size);
    m_canvas.DrawRect({1.0f, 2.0f}, {3.0f, 4.0f}, 0.0f, {9, 9, 9, 255});
    m_canvas.Text("text", {});
    m_canvas.PopViewport();
    m_canvas.PopViewport(); // one too many
    // Outside a frame CalcTextSize still writes its output: the -1 set above becomes 0 instead of
    // being left alone.
    EXPECT_EQ(size[0], 0.0f);
    EXPECT_EQ(static_cast<u64>(Overlay()->VtxBuffer.Size), before);
    HudFrame([&] { m_canvas.DrawRect({1.0f, 2.0f}, {3.0f, 4.0f}, 0.0f, {9, 9, 9, 255}); });
    EXPECT_EQ(VerticesOf(Overlay(), IM_COL32(9, 9, 9, 255)).count, 4u) << "the extra pop left the canvas usable";
}
} // namespace
