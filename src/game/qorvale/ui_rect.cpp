/*
 * Turns a layout entry into a pixel rectangle and opens a drawing region on it. ComputeUiRect
 * reads the margins, anchors and paddings, solves the two axes separately with PlaceAxis, then
 * adds the offset and works out the origin. BeginUiRect feeds it the current client area and opens
 * a sub-canvas, which EndUiRect has to close.
 */
#include "game/qorvale/ui_rect.h"

#include "gui/gui_panels.h"
#include "gui/gui_viewports.h"
#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace NZyrEngine
{
namespace NUiRect
{
using NZyrGui::SVec2;

// The number at prefix followed by suffix: a real, or an integer converted; def otherwise. A cached database is
// read through its path symbols.
f32 ReadNumber(const CJson& layout, const char* prefix, const char* suffix, f32 def)
{
    char path[600];
    std::snprintf(path, sizeof(path), "%s%s", prefix, suffix);
    if (layout.cache != nullptr)
    {
        const CSymbol64 symbol = CJson::PathSymbol(path);
        if (layout.GetCachedType(symbol) == kJsonInteger)
            return static_cast<f32>(layout.GetCachedInt(symbol, 0));
        return layout.GetCachedFloat(symbol, def);
    }
    if (layout.GetType(path) == kJsonInteger)
        return static_cast<f32>(layout.GetInt(path, 0));
    return layout.GetFloat(path, def);
}

// Elements [0] to [3] of key, read [1], [0], [3], [2] with [2] defaulting to [0] and [3] to [1].
void ReadQuad(const CJson& layout, const char* prefix, const char* key, f32 (&out)[4], bool clampUnit)
{
    char suffix[32];
    // Elements 0 and 1 have to come before 2 and 3, whose defaults are taken from them: a margin
    // holding just [8, 4] reads as [8, 4, 8, 4].
    const int order[4] = {1, 0, 3, 2};
    for (int k : order)
    {
        std::snprintf(suffix, sizeof(suffix), "|%s[%d]", key, k);
        const f32 def = k >= 2 ? out[k - 2] : 0.0f;
        out[k] = ReadNumber(layout, prefix, suffix, def);
        if (clampUnit)
            out[k] = std::clamp(out[k], 0.0f, 1.0f);
    }
}

f32 Unit(f32 value)
{
    return std::clamp(value, 0.0f, 1.0f);
}

// One axis: start and end of the element from its margin start, inset length, anchors and paddings. Collapses
// an inverted or non-finite span, zeroing the paddings.
void PlaceAxis(f32 margin, f32 inset, f32 anchor1, f32 anchor2, f32& padBefore, f32& padAfter, f32& low, f32& high)
{
    // The Unit factors fade each padding in or out as an anchor moves. With margin 10, inset 200,
    // paddings 20 and 30 and both anchors at 0.5, low is 110 - 20 = 90 and high is 110 + 30 = 140.
    // With both anchors at 0.25, low is 60 - 10 = 50 and high is 60 + 30 + 10 = 100, so the width
    // is still 50, the sum of the paddings.
    low = margin + inset * anchor1 - Unit(2.0f * anchor1) * padBefore - Unit(2.0f * (anchor1 - 0.5f)) * padAfter;
    high = margin + inset * anchor2 + Unit(2.0f * (1.0f - anchor2)) * padAfter + Unit(2.0f * (0.5f - anchor2)) * padBefore;
    // The negated comparison also catches a NaN at either end.
    if (!(high >= low) || !std::isfinite(low) || !std::isfinite(high))
    {
        low = high = (low + high) / 2.0f;
        // The paddings are references, so zeroing them also changes the origin that ComputeUiRect
        // derives from them.
        padBefore = padAfter = 0.0f;
    }
}
} // namespace NUiRect

using namespace NUiRect;

SUiRect ComputeUiRect(const CJson& layout, const char* prefix, SVec2 regionOrigin, SVec2 regionSize)
{
    if (prefix == nullptr)
        prefix = "";
    f32 margin[4] = {};
    f32 location[4] = {};
    f32 padding[4] = {};
    ReadQuad(layout, prefix, "margin", margin, false);
    ReadQuad(layout, prefix, "location", location, true);
    ReadQuad(layout, prefix, "padding", padding, false);
    const f32 insetWidth = regionSize.x - (margin[0] + margin[2]);
    const f32 insetHeight = regionSize.y - (margin[1] + margin[3]);
    f32 x1 = 0.0f;
    f32 x2 = 0.0f;
    f32 y1 = 0.0f;
    f32 y2 = 0.0f;
    PlaceAxis(margin[0], insetWidth, location[0], location[2], padding[0], padding[2], x1, x2);
    PlaceAxis(margin[1], insetHeight, location[1], location[3], padding[1], padding[3], y1, y2);
    const f32 offsetY = ReadNumber(layout, prefix, "|offset[1]", 0.0f);
    const f32 offsetX = ReadNumber(layout, prefix, "|offset[0]", 0.0f);
    SUiRect rect;
    rect.position = {regionOrigin.x + offsetX + x1, regionOrigin.y + offsetY + y1};
    rect.size = {x2 - x1, y2 - y1};
    const f32 originY = ReadNumber(layout, prefix, "|originloc[1]", 0.0f);
    const f32 originX = ReadNumber(layout, prefix, "|originloc[0]", 0.0f);
    // Has to follow PlaceAxis, which may have zeroed the paddings. With width 200, paddings 20 and
    // 30 and an originloc of 0.5, the origin is 0.5 * 150 + 20 = 95.
    rect.origin = {originX * (rect.size.x - padding[0] - padding[2]) + padding[0],
                   originY * (rect.size.y - padding[1] - padding[3]) + padding[1]};
    return rect;
}

SVec2 BeginUiRect(const CJson& layout, const char* prefix)
{
    const SVec2 client = NZyrGui::GetClientSize();
    // Fractions of a pixel are dropped: a client width of 1279.6 is laid out as 1279.
    const SVec2 size = {std::trunc(client.x), std::trunc(client.y)};
    const SUiRect rect = ComputeUiRect(layout, prefix, NZyrGui::GetClientPoint({0.0f, 0.0f}), size);
    NZyrGui::BeginSubCanvas(rect.position, rect.size, false, 0);
    return rect.origin;
}

void EndUiRect()
{
    NZyrGui::EndSubCanvas();
}
} // namespace NZyrEngine
