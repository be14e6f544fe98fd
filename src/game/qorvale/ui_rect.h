#pragma once

// Layout rectangles: a screen element placed from a layout entry of a JSON database relative to the current
// viewport region, opened as a borderless region window the element draws into.
//
// The entry under a path prefix holds "margin" [left, top, right, bottom] (pixels inset from the region),
// "location" [x1, y1, x2, y2] (anchor fractions of the inset region, clamped to [0, 1]), "padding" [left, top,
// right, bottom] (pixels around the anchors), "offset" [x, y] and "originloc" [x, y] (the element's origin as a
// fraction of the padded interior). Missing elements default to 0, except that element 2 repeats element 0 and
// element 3 repeats element 1 of margin, location and padding. Numbers may be written as integers or reals.
//
// On each axis an element anchored at 0 keeps its padding inside the region's start, one anchored at 1 inside its
// end, one anchored at 0.5 extends the first padding before the anchor and the second after it. A rectangle whose
// end falls before its start (or is not a number) collapses to the middle of the two with both paddings 0.
#include "gui/gui.h"

namespace NZyrEngine
{
class CJson;

// A placed element: the window's position (in the region's coordinates plus the region's origin) and size, and
// the element's origin relative to the window's top-left.
struct SUiRect
{
    NZyrGui::SVec2 position;
    NZyrGui::SVec2 size;
    NZyrGui::SVec2 origin;
};

// The rectangle of the entry at prefix in a region of size regionSize whose top-left is regionOrigin.
SUiRect ComputeUiRect(const CJson& layout, const char* prefix, NZyrGui::SVec2 regionOrigin, NZyrGui::SVec2 regionSize);
// Places the entry in the current viewport region, begins its region window and returns the element's origin.
NZyrGui::SVec2 BeginUiRect(const CJson& layout, const char* prefix);
// Ends the region window of BeginUiRect.
void EndUiRect();
} // namespace NZyrEngine
