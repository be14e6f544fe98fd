#pragma once

#include "gui/gui.h"

// Panels and composite widgets the game's menus and HUD are built from. Canvases, panels, sub canvases and
// full-screen panels are forced visible: they draw even while the GUI is hidden. Colours given as u32 are bytes
// R, G, B, A from the lowest up; an outline colour with alpha 0 draws no outline. Image positions are local to the
// current window; the pivot is the image's point (pixels from its top-left) placed on the position.
namespace NZyrEngine
{
class CJson;
}

namespace NZyrGui
{
// The library's texture handle (null: the font texture).
using TextureId = void*;

// A window without decoration at position with size, drawn even while hidden; input only when asked.
void BeginCanvas(const char* name, SVec2 position, SVec2 size, bool receivesInput, u32 background);
void EndCanvas();
// A styled window without title bar, resizing, moving, scroll bars or saved settings, with a text shadow and the
// font of fontId; returns the library's open result. EndPanel closes it.
bool BeginPanel(const char* name, SVec2 position, SVec2 size, const f32 (&background)[4], u64 fontId, bool autoResize,
                bool noFocusOnAppearing, bool noInputs, bool squareCorners);
// BeginPanel placed at fractions of the free client area (0: left or top edge, 1: right or bottom) plus offset;
// an empty client area puts it at the client area's origin plus offset.
bool BeginRelativePanel(const char* name, SVec2 fractions, SVec2 offset, SVec2 size, const f32 (&background)[4],
                        u64 fontId, bool autoResize, bool noFocusOnAppearing);
void EndPanel();
// A sub window of the current window (see BeginSubWindow) with its background colour, drawn even while hidden.
void BeginSubCanvas(SVec2 position, SVec2 size, bool trackMouse, u32 background);
void EndSubCanvas();
// A window covering the current viewport in colour; behindEverything puts a new one behind all windows, else it
// is brought to the front.
void FullScreenPanel(const char* name, u32 colour, bool behindEverything);

// The image's rectangle with each edge moved in by the crop fractions (texture coordinates cut alike); the
// outline follows the uncropped rectangle.
void CenteredImage(TextureId texture, SVec2 uv0, SVec2 uv1, SVec2 position, SVec2 size, SVec2 pivot, u32 colour,
                   u32 outline, const f32 (&crop)[4]);
// The image turned by radians about its pivot.
void RotatedImage(TextureId texture, SVec2 uv0, SVec2 uv1, SVec2 position, SVec2 size, SVec2 pivot, f32 radians,
                  u32 colour, u32 outline);
// The clock wipe: the part of the image between two angles around the pivot (radians, 0 up, clockwise), turned by
// rotation about the pivot. A sweep of a whole turn (start and end coincide) draws nothing. Returns triangles drawn.
u64 ArcImage(TextureId texture, SVec2 uv0, SVec2 uv1, SVec2 position, SVec2 size, SVec2 pivot, f32 startAngle,
             f32 endAngle, f32 rotation, u32 colour, u32 outline);
// A rounded-rectangle outline from position to position + size (window-local) of thickness and corner radius.
void Frame(SVec2 position, SVec2 size, u32 colour, f32 thickness, f32 radius);

// A line chart in a child window: ticks with optional labels (printf formats of one real) and grid lines, and
// each series drawn point to point with y growing upwards, a dot at each segment's start.
struct SGraphChart
{
    SVec2 offset;
    SVec2 size;
    SVec2 padding;
    f32 xMin = 0.0f;
    f32 xMax = 1.0f;
    f32 yMin = 0.0f;
    f32 yMax = 1.0f;
    u32 gridColour = 0xFF808080u;
    i32 xTicks = 0;
    i32 yTicks = 0;
    char xFormat[32] = {};
    char yFormat[32] = {};
    u32 background = 0;
};
struct SGraphSeries
{
    u32 colour = 0xFFFFFFFFu;
    f32 thickness = 1.0f;
    u64 first = 0;
    u64 count = 0;
};
// points holds pointCount (x, y) pairs; a series reaching past them draws nothing.
void Graph(const char* id, const SGraphChart& chart, const SGraphSeries* series, u64 seriesCount, const f32* points,
           u64 pointCount);

// A drop-down choice: a button with the selected item opens a popup listing every item; a click selects one.
// The index is clamped to the last item; with no items the button is empty and the index stays.
void PopupChoice(const char* id, const char* popupName, u32* selected, const char* const* items, u32 count,
                 const u32* buttonColour, const u32* popupColour);
// PopupChoice over the texts of the JSON array at arrayPath: item i is the string at "<arrayPath>[i]<suffix>",
// followed by a space.
void PopupChoiceJson(const char* id, const char* popupName, u32* selected, const NZyrEngine::CJson& json,
                     const char* arrayPath, const char* suffix, const u32* buttonColour, const u32* popupColour);
} // namespace NZyrGui
