#pragma once

#include "base/types.h"

// The split-screen layouts of the screen: ten layouts by index, each with its number of player viewports and the
// rectangle of each viewport in a target of a given size (pixels, y measured from the bottom), and the layout the
// renderer uses now. Layouts 0 and 1 are the whole target, 2 to 4 the largest 16:9, 4:3 and 2.4:1 area centred in
// it, 5 two side by side, 6 two stacked, 7 a wide top viewport over a narrow second one, 8 four quarters, 9 two
// halves on top and one below. Halves are integer halves raised to 1 when below 2.
namespace NZyrEngine
{
constexpr u32 kSplitScreenLayoutCount = 10;

struct SSplitScreenRect
{
    i32 x = 0;
    i32 y = 0;
    i32 width = 0;
    i32 height = 0;
};

// Player viewports of a layout (1 for an index past the table).
u32 GetLayoutViewportCount(u32 layout);
// The rectangle of player viewport player of layout in a width x height target; the whole target for a layout
// past the table or a player the layout does not have.
SSplitScreenRect GetSplitScreenViewportRect(u32 player, i32 width, i32 height, u32 layout);

// The layout in use (0 at start) and its viewport count.
u32 GetSplitScreenLayout();
void SetSplitScreenLayout(u32 layout);
u32 GetViewportCount();
} // namespace NZyrEngine
