/*
 * Works out, from the current layout, where each viewport lies in the output and how large it is
 * rendered. GetViewportOffset and GetViewportSize give the unscaled place, from which two separate
 * paths lead on. GetViewportRect applies the sub-rectangle to give the place on screen;
 * ScaledViewportSize applies the viewport scale and feeds the render sizes, the shared target size
 * and the texture scales. Nothing is cached, so results follow the settings from call to call.
 */
#include "gs/viewport_layout.h"

#include "gs/render_settings.h"
#include "gs/vr_hooks.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
namespace
{
i32 Half(i32 n)
{
    return n / 2;
}

i32 AtLeast1(i32 n)
{
    // Keeps halves and fitted sides from collapsing to 0 on tiny outputs: Half(1) is 0 and becomes
    // 1.
    return n > 1 ? n : 1;
}

// A float truncated toward zero into i32 range (NaN gives 0), so that huge or NaN scales stay defined.
i32 Truncate(f32 x)
{
    // Only NaN differs from itself.
    if (!(x == x))
        return 0;
    // The largest float below 2^31. Converting a float outside the range of i32 is undefined in
    // C++, so the limits are tested before the cast.
    if (x >= 2147483520.0f)
        return 2147483520;
    if (x <= -2147483520.0f)
        return -2147483520;
    return static_cast<i32>(x);
}

// a + b held to the range of i32 (a sub-rectangle's offset far out of range must not wrap round).
i32 SaturatingAdd(i32 a, i32 b)
{
    const i64 sum = static_cast<i64>(a) + b;
    return static_cast<i32>(std::clamp<i64>(sum, INT32_MIN, INT32_MAX));
}

i32 FloorHalfUp(f32 x)
{
    // Halves go up for negative values too: 2.5 gives 3 and -2.5 gives -2.
    return Truncate(std::floor(x + 0.5f));
}

f32 AspectOfLayout(u32 layout)
{
    // Callers pass only layouts 2, 3 and 4, so the last value belongs to layout 4.
    return layout == 2 ? 1.7777778f : layout == 3 ? 1.3333334f : 2.4f;
}

// The two eyes side by side: sum of widths, larger height.
SGSize VREyesSize()
{
    SGSize left{};
    SGSize right{};
    GetVREyeSize(0, &left.width, &left.height);
    GetVREyeSize(1, &right.width, &right.height);
    return {left.width + right.width, std::max(left.height, right.height)};
}

// Viewport i's size after its scale.
SGSize ScaledViewportSize(u32 i, SGSize output)
{
    // Starts from the layout size, not from GetViewportRect, so a sub-rectangle does not change
    // the render size. The product truncates: 541 × 0.5 gives 270.
    const SGSize size = GetViewportSize(i, output, GetViewportLayout());
    f32 sx = 1.0f;
    f32 sy = 1.0f;
    GetViewportScale(i, &sx, &sy);
    return {Truncate(static_cast<f32>(size.width) * sx), Truncate(static_cast<f32>(size.height) * sy)};
}
} // namespace

SGRect FitAspectRect(f32 aspect, SGSize output)
{
    const f32 w = static_cast<f32>(output.width);
    const f32 h = static_cast<f32>(output.height);
    SGRect rect{0, 0, output.width, output.height};
    // An output wider than the aspect keeps its height and loses width, otherwise the reverse. For
    // 16:9, 2560 × 1080 gives 1920 × 1080 at x = 320, and 1920 × 1200 gives 1920 × 1080 at y = 60.
    if (w / h > aspect)
        rect.width = FloorHalfUp(h * aspect);
    else
        rect.height = FloorHalfUp(w / aspect);
    rect.width = AtLeast1(rect.width);
    rect.height = AtLeast1(rect.height);
    rect.x = (output.width - rect.width) / 2;
    rect.y = (output.height - rect.height) / 2;
    return rect;
}

SGSize GetViewportOffset(u32 i, SGSize output, u32 layout)
{
    if (IsVREnabled() != 0)
        return {0, 0};
    const i32 w = output.width;
    const i32 h = output.height;
    switch (layout)
    {
    case 2:
    case 3:
    case 4:
    {
        const SGRect fit = FitAspectRect(AspectOfLayout(layout), output);
        return {fit.x, fit.y};
    }
    case 5:
        return {i == 0 ? 0 : AtLeast1(Half(w)), 0};
    case 6:
        // y grows upwards, so the offset of half the height puts viewport 0 in the upper half.
        return {0, i == 0 ? AtLeast1(Half(h)) : 0};
    case 7:
        // The second viewport starts at 3/8 of the width and is 5/8 wide, so it ends at the right
        // edge: 720 + 1200 = 1920. The product is taken in 64 bits because 3 × w could overflow
        // i32.
        return {static_cast<i32>(std::max<i64>((i == 0 ? 0 : 3 * static_cast<i64>(w)) / 8, 0)),
                i == 0 ? AtLeast1(Half(h)) : 0};
    case 8:
        // Viewports 0 and 1 form the top row, and odd indices take the right column.
        return {(i & 1) != 0 ? AtLeast1(Half(w)) : 0, i < 2 ? AtLeast1(Half(h)) : 0};
    case 9:
        if (i < 2)
            return {(i & 1) != 0 ? AtLeast1(Half(w)) : 0, AtLeast1(Half(h))};
        // The third viewport is centred in the bottom row: in a 1920 output it starts at 480 and
        // is 960 wide.
        return {Half(AtLeast1(Half(w))), 0};
    default:
        return {0, 0};
    }
}

SGSize GetViewportSize(u32 i, SGSize output, u32 layout)
{
    (void)i;
    // The index plays no part, as all viewports of a layout share one size; GetViewportOffset
    // alone tells them apart.
    if (IsVREnabled() != 0)
        return VREyesSize();
    const i32 w = output.width;
    const i32 h = output.height;
    switch (layout)
    {
    case 0:
    case 1:
        return output;
    case 2:
    case 3:
    case 4:
    {
        const SGRect fit = FitAspectRect(AspectOfLayout(layout), output);
        return {fit.width, fit.height};
    }
    case 5:
        return {AtLeast1(Half(w)), h};
    case 6:
        return {w, AtLeast1(Half(h))};
    case 7:
        return {AtLeast1(Truncate(static_cast<f32>(w) * 0.625f)), AtLeast1(Half(h))};
    case 8:
    case 9:
        return {AtLeast1(Half(w)), AtLeast1(Half(h))};
    default:
        return {0, 0};
    }
}

SGRect GetViewportRect(u32 i, SGSize output)
{
    const u32 layout = GetViewportLayout();
    const SGSize o = GetViewportOffset(i, output, layout);
    const SGSize s = GetViewportSize(i, output, layout);
    // The sub-rectangle is in fractions of the viewport, not of the output. For layout 5 at 1920 ×
    // 1080, viewport 1 with x = 0.25 and width = 0.5 gives x = 240 + 960 = 1200 and width 480.
    const SGViewportSubRect r = GetViewportSubRect(i);
    const f32 w = static_cast<f32>(s.width);
    const f32 h = static_cast<f32>(s.height);
    return {SaturatingAdd(Truncate(w * r.x), o.width), SaturatingAdd(Truncate(h * r.y), o.height), Truncate(w * r.width),
            Truncate(h * r.height)};
}

SGSize GetViewportRectSize(u32 i, SGSize output)
{
    const SGRect rect = GetViewportRect(i, output);
    return {rect.width, rect.height};
}

void GetViewportRectNormalized(u32 i, SGSize output, f32 out[4])
{
    const SGRect rect = GetViewportRect(i, output);
    // Both output sides must be nonzero for the four results to be finite.
    const f32 w = static_cast<f32>(output.width);
    const f32 h = static_cast<f32>(output.height);
    out[0] = static_cast<f32>(rect.x) / w;
    out[1] = static_cast<f32>(rect.y) / h;
    out[2] = static_cast<f32>(rect.width) / w;
    out[3] = static_cast<f32>(rect.height) / h;
}

f32 GetViewportAspect(u32 i, SGSize output)
{
    const SGSize v = ScaledViewportSize(i, output);
    return static_cast<f32>(v.width) / static_cast<f32>(v.height);
}

SGSize GetViewportRenderSize(u32 i, SGSize output)
{
    const SGSize v = ScaledViewportSize(i, output);
    const f32 f = IsDynamicResolutionEnabled() ? GetDynamicResolutionScale() : GetResolutionScale();
    // Rounded, then raised to even: 540 × 0.75 = 405 becomes 406.
    i32 w = FloorHalfUp(static_cast<f32>(v.width) * f);
    i32 h = FloorHalfUp(static_cast<f32>(v.height) * f);
    w += w % 2 != 0 ? 1 : 0;
    h += h % 2 != 0 ? 1 : 0;
    // The cap comes last, so a scale above 1 never exceeds the scaled viewport size, and an odd
    // size at scale 1 stays odd (961 goes to 962 and back to 961).
    return {std::min(AtLeast1(w), v.width), std::min(AtLeast1(h), v.height)};
}

SGSize GetMaxViewportRenderSize(SGSize output)
{
    // Starting at 1 × 1 keeps the divisions by this size defined, even with no viewports. The
    // resolution scale is left out, so a change of dynamic resolution does not alter the result.
    SGSize largest{1, 1};
    const u32 count = GetViewportCount();
    for (u32 i = 0; i < count; ++i)
    {
        const SGSize v = ScaledViewportSize(i, output);
        largest.width = std::max(largest.width, v.width);
        largest.height = std::max(largest.height, v.height);
    }
    return largest;
}

void GetViewportRenderSizeAndUVScale(u32 i, SGSize output, SGSize* size, f32 out[2])
{
    *size = GetViewportRenderSize(i, output);
    const SGSize m = GetMaxViewportRenderSize(output);
    // With a largest size of 1920 × 1080, a viewport rendered at 960 × 540 gives 0.5 and 0.5.
    out[0] = static_cast<f32>(size->width) / static_cast<f32>(m.width);
    out[1] = static_cast<f32>(size->height) / static_cast<f32>(m.height);
}

void GetViewportUVScale(u32 i, SGSize output, f32 out[2])
{
    SGSize size{};
    GetViewportRenderSizeAndUVScale(i, output, &size, out);
}

bool IsViewportRenderSizeReduced(u32 i, SGSize output)
{
    const SGSize size = GetViewportRenderSize(i, output);
    const SGSize m = GetMaxViewportRenderSize(output);
    return size.width < m.width || size.height < m.height;
}

SGSize ScaleToTarget(SGSize target, SGSize size, SGSize output)
{
    const SGSize m = GetMaxViewportRenderSize(output);
    // The target's ratio to the largest size is applied to each axis by itself: 1280 × 720 against
    // 1920 × 1080, on a 960 × 540 target, gives 640 × 360.
    const f32 rx = static_cast<f32>(target.width) / static_cast<f32>(m.width);
    const f32 ry = static_cast<f32>(target.height) / static_cast<f32>(m.height);
    return {Truncate(static_cast<f32>(size.width) * rx), Truncate(static_cast<f32>(size.height) * ry)};
}
} // namespace NZyrEngine
