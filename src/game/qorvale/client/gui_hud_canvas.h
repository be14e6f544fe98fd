// The match HUD's canvas over the debug GUI: each pushed viewport draws into that viewport's host window when no
// other window is open (the GUI's catch-all, behind every window), else opens a full-viewport overlay window that
// takes no input and has no background (a viewport pushed again inside itself reuses what is open), and everything
// the HUD draws goes straight into that window's draw list. Layout and sub windows are the canvas's own: each moves
// the origin of what is drawn in it and clips it to its rectangle (the library's windows are not moved). Text is
// drawn at the cursor in the current font, its shadow first when one is pushed, and moves the cursor down a line.
// It draws only while a GUI frame is open, and also while the debug GUI is hidden. Sprite cells draw from their
// sheet's GUI texture when it is loaded, else as rectangles of the cell's size in its tint; sectors are filled in
// the tint only. Layout rectangles are kept per configuration object, key and viewport region (reading one walks a
// dozen JSON paths), so a configuration must not change while the canvas may still see it: ForgetLayouts drops
// them (the owner calls it when the HUDs' configurations go). Sizes of short texts are kept by GUI context, font,
// font size and text, so a font must not change its glyphs under the same context (ForgetLayouts drops these
// too). Rounded rectangles and circles keep the mesh the library made for their size and draw list settings and
// are drawn again by moving it. Main thread only.
#pragma once

#include "game/qorvale/client/hud_canvas.h"

struct ImDrawList;

namespace NZyrEngine
{
class CQorGuiHudCanvas final : public IQorHudCanvas
{
public:
    // Makes name's sheet known to GetSpriteSheet (a full table of 16 keeps the earlier sheets; false then).
    bool AddSpriteSheet(const char* name, const SQorSpriteSheet& sheet);

    // Drops every kept layout rectangle, text size and shape mesh.
    void ForgetLayouts();

    SQorSpriteSheet GetSpriteSheet(const char* name) override;
    void BeginLayout(const char* window, const CJson& config, const char* layoutKey, f32 origin[2]) override;
    void EndLayout() override;
    void BeginSubWindow(const char* name, const f32 (&position)[2], const f32 (&size)[2]) override;
    void EndSubWindow() override;
    void DrawCell(const SQorSpriteSheet& sheet, const SQorCellDraw& draw) override;
    void DrawCellRotated(const SQorSpriteSheet& sheet, const i32 (&cell)[2], const f32 (&centre)[2], f32 angle,
                         f32 opacity) override;
    void DrawCellSector(const SQorSpriteSheet& sheet, const i32 (&cell)[2], const f32 (&centre)[2], f32 angle0,
                        f32 angle1, f32 scale) override;
    void DrawTriangle(const f32 (&a)[2], const f32 (&b)[2], const f32 (&c)[2], SQorRgba8 colour) override;
    void DrawCircle(const f32 (&centre)[2], f32 radius, u32 segments, SQorRgba8 colour) override;
    void DrawRect(const f32 (&corner)[2], const f32 (&size)[2], f32 rounding, SQorRgba8 colour) override;
    void PushFont(CSymbol64 font) override;
    void PopFont() override;
    void CalcTextSize(const char* text, f32 size[2]) override;
    void SetCursorPos(const f32 (&position)[2]) override;
    void Text(const char* text, SQorRgba8 colour) override;
    void PushTextShadow(bool on, const f32 (&offset)[2], SQorRgba8 colour) override;
    void PopTextShadow() override;
    void PushRenderScale(f32 x, f32 y) override;
    void PopRenderScale() override;
    void PushViewport(u64 viewIndex) override;
    void PopViewport() override;
    void GetViewportSize(f32 size[2]) override;
    void SetViewportFade(u64 viewIndex, f32 factor) override;

    // The overlay window's name of a view index (stable, so the window is reused every frame).
    static void OverlayName(u64 viewIndex, char (&name)[32]);

private:
    // A sheet by the symbol of its name and the name's text (names too long for it are found by symbol only).
    struct SNamedSheet
    {
        CSymbol64 name;
        char text[32] = {};
        SQorSpriteSheet sheet;
    };
    // A layout rectangle of a configuration's key in a viewport region: window position, size and content origin.
    // The key's address and a copy of its text are kept beside its hash: a key passed again at the same address
    // with the same text is found without hashing it.
    struct SKeptLayout
    {
        const CJson* config = nullptr;
        const char* keyAddress = nullptr;
        char keyText[48] = {};
        u64 key = 0;
        f32 region[4] = {};
        f32 rect[6] = {};
    };
    // A rectangle drawn into, in screen pixels: its corner (the origin of what is drawn in it) and size.
    struct SRect
    {
        f32 x = 0.0f;
        f32 y = 0.0f;
        f32 w = 0.0f;
        f32 h = 0.0f;
    };
    // A measured text: the context, font and size it was measured in, and the text (short ones only).
    struct SMeasuredText
    {
        const void* context = nullptr;
        const void* font = nullptr;
        f32 fontSize = 0.0f;
        u32 length = 0;
        char text[32] = {};
        f32 size[2] = {};
        // When the entry was last written (the oldest of a group is replaced).
        u32 stamp = 0;
        // The address the text was last asked by.
        const char* address = nullptr;
    };
    struct SShadow
    {
        bool on = false;
        f32 offset[2] = {};
        SQorRgba8 colour;
    };
    static constexpr u32 kMaxSheets = 16;
    static constexpr u32 kMaxLayouts = 48;
    static constexpr u32 kMaxViewportDepth = 8;
    static constexpr u32 kMaxRectDepth = 32;
    static constexpr u32 kMaxShadowDepth = 8;

    // True while an overlay window is open to draw into.
    bool Drawing() const { return m_depth > 0 && m_depth <= kMaxViewportDepth && m_overlayOpen[m_depth - 1]; }
    // A cell's size in pixels at a scale, over its span.
    static void CellSize(const SQorSpriteSheet& sheet, const i32 (&span)[2], f32 scale, f32 size[2])
    {
        size[0] = sheet.cellWidth * static_cast<f32>(span[0]) * scale;
        size[1] = sheet.cellHeight * static_cast<f32>(span[1]) * scale;
    }
    // A point of the current rectangle in screen pixels.
    f32 ScreenX(f32 x) const { return m_rects[m_rectDepth - 1].x + x; }
    f32 ScreenY(f32 y) const { return m_rects[m_rectDepth - 1].y + y; }
    // Opens a rectangle at position (size) of the current one, clipped to it; CloseRect undoes the last.
    void OpenRect(const f32 (&position)[2], const f32 (&size)[2]);
    void CloseRect();
    // The index of the sheet of that name, -1 when there is none.
    i32 FindSheet(const char* name);
    // One line of text at a screen point in the current font.
    void DrawText(f32 x, f32 y, const char* text, u32 colour);
    // The draw list of the innermost viewport entry's window (only while Drawing).
    ImDrawList* List() const { return m_lists[m_depth - 1]; }
    // A filled shape of a kind and key (sizes, rounding or segment count) in a colour, anchored at a screen point:
    // drawn from its kept mesh moved to the anchor when one is kept for this key and the draw list's settings, else
    // by draw (the library's call), whose mesh is then kept.
    template <typename Draw>
    void DrawKeptShape(u32 kind, const f32 (&key)[3], f32 x, f32 y, u32 colour, const Draw& draw);
    // The GUI texture handle of a sheet's texture (null when none is loaded), kept until the texture table changes.
    void* TextureHandle(CSymbol64 texture);
    // TextureHandle's search of the kept handles (forgotten when generation is not the kept one), else the table's.
    void* FindTextureHandle(CSymbol64 texture, u64 generation);

    // The mesh of a filled shape as the library drew it once, relative to its anchor: the rounded rectangles and
    // circles of the HUD repeat in a few sizes, and each is drawn again by moving its mesh. The library's vertices
    // of a filled shape all take the white pixel's texture point and either the colour or the colour at alpha 0.
    static constexpr u32 kMaxShapeVertices = 64;
    static constexpr u32 kMaxShapeIndices = 192;
    struct SKeptShape
    {
        u32 kind = 0;
        f32 key[3] = {};
        // The draw list settings the mesh was made under.
        const void* shared = nullptr;
        i32 listFlags = 0;
        f32 maxError = 0.0f;
        f32 white[2] = {};
        u32 vertexCount = 0;
        u32 indexCount = 0;
        f32 positions[kMaxShapeVertices][2] = {};
        // Whether the vertex takes the colour (else the colour at alpha 0).
        bool solid[kMaxShapeVertices] = {};
        u16 indices[kMaxShapeIndices] = {};
    };
    static constexpr u32 kMaxKeptShapes = 16;
    SKeptShape m_shapes[kMaxKeptShapes];
    u32 m_shapeCount = 0;
    u32 m_shapeNext = 0;
    SNamedSheet m_sheets[kMaxSheets];
    u32 m_sheetCount = 0;
    // Names asked for lately that have no sheet (forgotten when a sheet is added).
    static constexpr u32 kMaxMissing = 8;
    char m_missing[kMaxMissing][32] = {};
    u32 m_missingNext = 0;
    // The widgets ask by the same few constant names every frame: each answer is kept with the address and a
    // copy of the name it was asked by (sheet -1: none), so that a name asked again at its address costs one
    // comparison. Forgotten when a sheet is added.
    struct SAskedSheet
    {
        const char* address = nullptr;
        char text[32] = {};
        i32 sheet = -1;
    };
    static constexpr u32 kMaxAsked = 16;
    SAskedSheet m_asked[kMaxAsked];
    u32 m_askedNext = 0;
    SKeptLayout m_layouts[kMaxLayouts];
    // The layout last found for a key address (by a hash of it): its index + 1, 0 for none.
    static constexpr u32 kLayoutAddresses = 32;
    u32 m_layoutAt[kLayoutAddresses] = {};
    // The widgets measure the same few names and numbers every frame: kept in groups of four by a hash of the text.
    static constexpr u32 kMeasuredSlots = 64;
    static constexpr u32 kMeasuredGroup = 4;
    SMeasuredText m_measured[kMeasuredSlots];
    // Most texts are asked for at the same address every frame: the entry last found for an address (by a hash of
    // it), used while the entry still holds the text at that address.
    static constexpr u32 kMeasuredAddresses = 32;
    SMeasuredText* m_measuredAt[kMeasuredAddresses] = {};
    u32 m_measureStamp = 0;
    u32 m_layoutCount = 0;
    u32 m_layoutNext = 0;
    bool m_overlayOpen[kMaxViewportDepth] = {};
    // The entry reuses the overlay of the entry below it (the same view pushed again).
    bool m_overlayReused[kMaxViewportDepth] = {};
    // The entry draws into its viewport's host window instead of an overlay window of its own.
    bool m_overlayHosted[kMaxViewportDepth] = {};
    u64 m_overlayView[kMaxViewportDepth] = {};
    // The draw list each entry draws into (its overlay's or its host's), read when it is pushed.
    ImDrawList* m_lists[kMaxViewportDepth] = {};
    // The rectangle depth to return to when the entry is popped.
    u32 m_viewportRectDepth[kMaxViewportDepth] = {};
    // The viewport's client region (corner and whole size in pixels), read when it is pushed: layouts are placed in
    // it.
    f32 m_viewportRegion[kMaxViewportDepth][4] = {};
    u32 m_depth = 0;
    SRect m_rects[kMaxRectDepth];
    u32 m_rectDepth = 0;
    // Rectangles opened past kMaxRectDepth (ignored, but counted so that their closes balance).
    u32 m_rectOverflow = 0;
    SShadow m_shadows[kMaxShadowDepth];
    u32 m_shadowDepth = 0;
    // The fonts pushed while drawing; a font pushed over itself is not pushed to the GUI again.
    struct SFont
    {
        CSymbol64 font;
        bool pushed = false;
    };
    static constexpr u32 kMaxFontDepth = 16;
    SFont m_fonts[kMaxFontDepth];
    u32 m_fontDepth = 0;
    f32 m_cursor[2] = {};
    // Texture handles by texture symbol, valid while the texture table's generation is the one kept.
    struct SKeptTexture
    {
        CSymbol64 texture;
        void* handle = nullptr;
    };
    static constexpr u32 kMaxKeptTextures = 8;
    SKeptTexture m_textures[kMaxKeptTextures];
    u32 m_textureCount = 0;
    u32 m_lastTexture = 0;
    u64 m_textureGeneration = 0;
};
} // namespace NZyrEngine
