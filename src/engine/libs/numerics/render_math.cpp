#include "numerics/render_math.h"

#include <cmath>

namespace NZyrEngine
{
void RgbToHsv(CVector3* hsv, const CVector3& rgb)
{
    const f32 value = std::fmax(rgb.x, std::fmax(rgb.y, rgb.z));
    const f32 chroma = value - std::fmin(rgb.x, std::fmin(rgb.y, rgb.z));
    if (chroma == 0.0f)
    {
        *hsv = {0.0f, 0.0f, value};
        return;
    }
    f32 hue = 0.0f;
    if (rgb.x == value)
        hue = (rgb.y - rgb.z) / chroma;
    else if (rgb.y == value)
        hue = (rgb.z - rgb.x) / chroma + 2.0f;
    else
        hue = (rgb.x - rgb.y) / chroma + 4.0f;
    hue /= 6.0f;
    hue -= std::floor(hue);
    *hsv = {hue, chroma / value, value};
}

i32 MipLevelForDistance(f32 density, f32 distance)
{
    // 1080 screen lines spread over the view's height at that distance, 1.376382 units per unit of distance.
    constexpr f32 kScreenLines = 1080.0f;
    constexpr f32 kViewExtent = 1.376382f;
    // Far beyond any texture's mip chain; keeps absurd inputs inside the integer range.
    constexpr f32 kMaxLevel = 1024.0f;
    const f32 ratio = kScreenLines / (std::fmax(distance, 0.000001f) * kViewExtent);
    const f32 level = std::ceil(std::fmax(0.0f, 0.5f * std::log2(density * ratio * ratio)));
    return static_cast<i32>(std::fmin(level, kMaxLevel));
}
} // namespace NZyrEngine
