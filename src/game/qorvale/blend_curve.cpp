#include "game/qorvale/blend_curve.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// x clamped into [low, high]; a NaN gives low.
f32 Clamp(f32 x, f32 low, f32 high)
{
    return x > low ? (x < high ? x : high) : low;
}
} // namespace

f32 BlendPowerRatio(f32 x, f32 y, f32 p)
{
    constexpr f32 kTiny = 1.1920928955078125e-7f; // 2^-23
    if (!(y >= kTiny))
        return 0.0f;
    return std::pow(x, p) / std::pow(y, p - 1.0f);
}

f32 Blend2Ex(f32 x, f32 unused, f32 centre)
{
    static_cast<void>(unused);
    x = Clamp(x, 0.0f, 1.0f);
    const f32 c = Clamp(centre, 0.0f, 0.9999f);
    const f32 p = 2.0f * (1.0f / (1.0f - c)) - 1.0f;
    const f32 r = x >= c ? 1.0f - BlendPowerRatio(1.0f - x, 1.0f - c, p) : BlendPowerRatio(x, c, p);
    return Clamp(r, 0.0f, 1.0f);
}
} // namespace NZyrEngine
