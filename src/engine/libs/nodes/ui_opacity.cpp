/*
 * Keeps a running opacity product for each open UI level in a fixed array, with an index to the
 * current one. A push copies the parent's product into the next slot, a multiply changes the
 * current slot alone, and a pop just steps back, which brings the parent's value back unchanged. A
 * multiply at depth 0 changes the root itself, and no pop undoes that.
 */
#include "nodes/ui_opacity.h"

#include "containers/error.h"

namespace NZyrEngine
{
namespace
{
// The opacity stack; only the main thread, which draws the UI, uses it.
f32 g_opacity[kOpacityStackSize] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f,
                                    1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
u32 g_opacityDepth = 0;

// v clamped to [0, 1]; NaN gives 0.
f32 Saturate(f32 v)
{
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}
} // namespace

ErrCode PushOpacity()
{
    // Slot 31 is the last, so a push at depth 31 is refused: 31 + 1 >= 32.
    if (g_opacityDepth + 1 >= kOpacityStackSize)
        return ZYR_RAISE(kCodeError, "Opacity stack overflow: UI nesting deeper than %u levels", kOpacityStackSize - 1);
    ++g_opacityDepth;
    g_opacity[g_opacityDepth] = g_opacity[g_opacityDepth - 1];
    return kOk;
}

void MultiplyOpacity(const f32* factor)
{
    g_opacity[g_opacityDepth] = Saturate(g_opacity[g_opacityDepth] * *factor);
}

void GetOpacity(f32* out)
{
    *out = g_opacity[g_opacityDepth];
}

ErrCode PopOpacity()
{
    if (g_opacityDepth == 0)
        return ZYR_RAISE(kCodeError, "Opacity stack underflow: pop without a matching push");
    --g_opacityDepth;
    return kOk;
}
} // namespace NZyrEngine
