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
    return CQorBlend2Ex(centre)(x);
}

CQorBlend2Ex::CQorBlend2Ex(f32 centre)
{
    constexpr f32 kTiny = 1.1920928955078125e-7f; // 2^-23, BlendPowerRatio's floor
    m_centre = Clamp(centre, 0.0f, 0.9999f);
    m_power = 2.0f * (1.0f / (1.0f - m_centre)) - 1.0f;
    const f32 high = 1.0f - m_centre;
    m_lowUsed = m_centre >= kTiny;
    m_highUsed = high >= kTiny;
    m_lowBase = m_lowUsed ? std::pow(m_centre, m_power - 1.0f) : 0.0f;
    m_highBase = m_highUsed ? std::pow(high, m_power - 1.0f) : 0.0f;
}

f32 CQorBlend2Ex::operator()(f32 x) const
{
    x = Clamp(x, 0.0f, 1.0f);
    // BlendPowerRatio with the divisor taken once: 0 where its y is too small.
    f32 r;
    if (x >= m_centre)
        r = 1.0f - (m_highUsed ? std::pow(1.0f - x, m_power) / m_highBase : 0.0f);
    else
        r = m_lowUsed ? std::pow(x, m_power) / m_lowBase : 0.0f;
    return Clamp(r, 0.0f, 1.0f);
}
} // namespace NZyrEngine
