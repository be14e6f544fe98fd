#pragma once

#include <imgui.h>

#include <algorithm>

// What a draw list holds in one colour, for tests that read back what the GUI drew.
namespace NZyrGui
{
// The vertices of one colour: their count and bounding box.
struct SColourBox
{
    unsigned count = 0;
    float x0 = 1e9f;
    float y0 = 1e9f;
    float x1 = -1e9f;
    float y1 = -1e9f;
};

// The vertices of list in colour (nothing for a null list).
inline SColourBox VerticesOf(const ImDrawList* list, ImU32 colour)
{
    SColourBox box;
    if (list == nullptr)
        return box;
    for (const ImDrawVert& v : list->VtxBuffer)
        if (v.col == colour)
        {
            ++box.count;
            box.x0 = std::min(box.x0, v.pos.x);
            box.y0 = std::min(box.y0, v.pos.y);
            box.x1 = std::max(box.x1, v.pos.x);
            box.y1 = std::max(box.y1, v.pos.y);
        }
    return box;
}
} // namespace NZyrGui
