/*
 * Turns a layout index and a player number into a pixel rectangle, and keeps the process-wide
 * current layout. The rectangle lookup takes its layout as an argument and does not read the
 * current one; only the viewport count depends on the stored value.
 */
#include "gui/split_screen_layout.h"

namespace NZyrEngine
{
namespace
{
constexpr u32 kViewportCounts[kSplitScreenLayoutCount] = {1, 2, 1, 1, 1, 2, 2, 2, 4, 3};

u32 g_layout = 0;

i32 Half(i32 value)
{
    // Values below 4 all give 1, so no half is empty, even in a target of size 0.
    const i32 half = value / 2;
    return half < 2 ? 1 : half;
}

// The largest area of aspect ratio centred in the target.
SSplitScreenRect Letterbox(i32 width, i32 height, double aspect)
{
    SSplitScreenRect rect{0, 0, width, height};
    if (height <= 0 || width <= 0)
        return rect;
    if (static_cast<double>(width) / height > aspect)
    {
        rect.width = static_cast<i32>(height * aspect);
        rect.x = (width - rect.width) / 2;
    }
    else
    {
        // A 1000 x 1000 target at 16:9 keeps its width and gets height 562 (562.5 cut off) and y
        // 219.
        rect.height = static_cast<i32>(width / aspect);
        rect.y = (height - rect.height) / 2;
    }
    return rect;
}
} // namespace

u32 GetLayoutViewportCount(u32 layout)
{
    return layout < kSplitScreenLayoutCount ? kViewportCounts[layout] : 1;
}

SSplitScreenRect GetSplitScreenViewportRect(u32 player, i32 width, i32 height, u32 layout)
{
    const SSplitScreenRect whole{0, 0, width, height};
    if (layout >= kSplitScreenLayoutCount || player >= kViewportCounts[layout])
        return whole;
    const i32 w2 = Half(width);
    const i32 h2 = Half(height);
    const bool second = player != 0;
    switch (layout)
    {
    case 2:
        return Letterbox(width, height, 16.0 / 9.0);
    case 3:
        return Letterbox(width, height, 4.0 / 3.0);
    case 4:
        return Letterbox(width, height, 2.4);
    case 5:
        return {second ? w2 : 0, 0, w2, height};
    case 6:
        return {0, second ? 0 : h2, width, h2};
    case 7:
    {
        const i32 x = static_cast<i32>(width * 3 / 8);
        // Both viewports are 5/8 of the width: at 1920 the first spans 0 to 1200, the second 720
        // to 1920.
        return {second ? (x < 1 ? 0 : x) : 0, second ? 0 : h2, static_cast<i32>(0.625 * width), h2};
    }
    case 8:
        return {(player & 1u) != 0 ? w2 : 0, player < 2 ? h2 : 0, w2, h2};
    case 9:
        if (player > 1)
            return {width / 4, 0, w2, h2};
        return {player == 1 ? w2 : 0, h2, w2, h2};
    default:
        return whole;
    }
}

u32 GetSplitScreenLayout()
{
    return g_layout;
}

void SetSplitScreenLayout(u32 layout)
{
    g_layout = layout < kSplitScreenLayoutCount ? layout : 0;
}

u32 GetViewportCount()
{
    // Needs no range check, as the setter stores 0 for an index past the table.
    return kViewportCounts[g_layout];
}
} // namespace NZyrEngine
