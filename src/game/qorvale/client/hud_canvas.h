// What the match HUD draws through: sprite-sheet cells, text, layout windows, render scales, viewports and their
// fade. The game's GUI link implements it over the debug GUI; tests record the calls. Positions are pixels in the
// current window; every sprite is centred on its position. Main thread only.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

#include <algorithm>

namespace NZyrEngine
{
class CJson;

// A sheet of equal cells of one texture: the empty texture symbol means no sprite.
struct SQorSpriteSheet
{
    CSymbol64 texture;
    f32 columns = 0.0f;
    f32 rows = 0.0f;
    f32 cellWidth = 0.0f;
    f32 cellHeight = 0.0f;

    bool HasTexture() const { return !texture.IsEmpty(); }
};

// An RGBA8 colour as four bytes: red, green, blue, alpha.
struct SQorRgba8
{
    u8 r = 255;
    u8 g = 255;
    u8 b = 255;
    u8 a = 255;

    bool operator==(const SQorRgba8& other) const = default;
};

// One cell drawing: the first cell (column, row), the cells it spans, the centre, scale, opacity (0-1), tint and
// the fractions cut from the left, top, right and bottom edges.
struct SQorCellDraw
{
    i32 cell[2] = {0, 0};
    i32 span[2] = {1, 1};
    f32 centre[2] = {0.0f, 0.0f};
    f32 scale = 1.0f;
    f32 opacity = 1.0f;
    SQorRgba8 tint;
    f32 crop[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

class IQorHudCanvas
{
public:
    virtual ~IQorHudCanvas() = default;
    // The sheet of a name in the UI data; the empty sheet for an unknown or empty name.
    virtual SQorSpriteSheet GetSpriteSheet(const char* name) = 0;
    // Opens a window placed by the layout object at layoutKey of config; writes the origin of its content.
    virtual void BeginLayout(const char* window, const CJson& config, const char* layoutKey, f32 origin[2]) = 0;
    virtual void EndLayout() = 0;
    // A plain sub-window at a position of the viewport, of a size in pixels.
    virtual void BeginSubWindow(const char* name, const f32 (&position)[2], const f32 (&size)[2]) = 0;
    virtual void EndSubWindow() = 0;
    virtual void DrawCell(const SQorSpriteSheet& sheet, const SQorCellDraw& draw) = 0;
    // One cell rotated by angle radians about its centre.
    virtual void DrawCellRotated(const SQorSpriteSheet& sheet, const i32 (&cell)[2], const f32 (&centre)[2], f32 angle,
                                 f32 opacity) = 0;
    // The sector of a cell from angle0 to angle1 radians (clockwise from the top).
    virtual void DrawCellSector(const SQorSpriteSheet& sheet, const i32 (&cell)[2], const f32 (&centre)[2], f32 angle0,
                                f32 angle1, f32 scale) = 0;
    // Filled shapes: a triangle, a circle of a number of segments, a rectangle at its top-left corner with
    // rounded corners.
    virtual void DrawTriangle(const f32 (&a)[2], const f32 (&b)[2], const f32 (&c)[2], SQorRgba8 colour) = 0;
    virtual void DrawCircle(const f32 (&centre)[2], f32 radius, u32 segments, SQorRgba8 colour) = 0;
    virtual void DrawRect(const f32 (&corner)[2], const f32 (&size)[2], f32 rounding, SQorRgba8 colour) = 0;
    // Fonts by symbol of their name.
    virtual void PushFont(CSymbol64 font) = 0;
    virtual void PopFont() = 0;
    // Width and height of a text in the current font, in pixels.
    virtual void CalcTextSize(const char* text, f32 size[2]) = 0;
    virtual void SetCursorPos(const f32 (&position)[2]) = 0;
    virtual void Text(const char* text, SQorRgba8 colour) = 0;
    virtual void PushTextShadow(bool on, const f32 (&offset)[2], SQorRgba8 colour) = 0;
    virtual void PopTextShadow() = 0;
    virtual void PushRenderScale(f32 x, f32 y) = 0;
    virtual void PopRenderScale() = 0;
    // Selects the viewport of a view index for what follows.
    virtual void PushViewport(u64 viewIndex) = 0;
    virtual void PopViewport() = 0;
    virtual void GetViewportSize(f32 size[2]) = 0;
    // The brightness factor of a view's viewport, clamped to [0, 1] (1 normal, 0 black).
    virtual void SetViewportFade(u64 viewIndex, f32 factor) = 0;
};

// Draws one cell (column, row), spanning spanColumns x 1 cells, centred on (x, y).
void DrawHudCell(IQorHudCanvas& canvas, const SQorSpriteSheet& sheet, i32 column, i32 row, f32 x, f32 y,
                 f32 scale = 1.0f, f32 opacity = 1.0f, SQorRgba8 tint = {}, i32 spanColumns = 1);
// The symbol of a name (letters folded to lower case).
inline CSymbol64 HudSymbol(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

// An RGBA word (red in the low byte) as bytes, its alpha replaced by alpha (0-1) x 255 rounded (inline: the tags
// colour every shape with it).
inline SQorRgba8 HudColourWithAlpha(u32 rgba, f32 alpha)
{
    const f32 a = std::clamp(alpha, 0.0f, 1.0f) * 255.0f + 0.5f;
    return SQorRgba8{static_cast<u8>(rgba), static_cast<u8>(rgba >> 8), static_cast<u8>(rgba >> 16),
                     static_cast<u8>(a)};
}

// printf-style formatting into a buffer of size bytes where cutting the text short is intended (paths, names,
// numbers); always zero-terminated for a size above 0.
void HudFormatInto(char* out, u64 size, const char* format, ...) __attribute__((format(printf, 3, 4)));
template <u64 N, typename... A> void HudFormat(char (&out)[N], const char* format, A... args)
{
    HudFormatInto(out, N, format, args...);
}

// Appends to the text of length length in out (size bytes): n in decimal with at least minDigits digits (zeros
// in front), or a text. The result is cut short to fit and zero-terminated for a size above 0; the new length is
// returned. The widgets format their numbers every frame, so these avoid printf.
u64 HudAppendUnsigned(char* out, u64 size, u64 length, u64 n, u32 minDigits = 1);
u64 HudAppendText(char* out, u64 size, u64 length, const char* text);

// Reads "<path>[0]".."<path>[3]" as the red, green, blue and alpha bytes; def where the path is absent.
SQorRgba8 ReadJsonColour(const CJson& json, const char* path, SQorRgba8 def);
} // namespace NZyrEngine
