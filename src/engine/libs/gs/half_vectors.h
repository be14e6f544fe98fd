#pragma once

#include "base/types.h"

#include <cstring>

namespace NZyrEngine
{
// A 32-bit float as IEEE half bits, truncating the mantissa: magnitudes of 65536 and beyond (also infinities and
// NaNs) give ±65504 (0x7BFF), magnitudes below 2^-15 give 0 without sign. Denormal halves are not made.
inline u16 FloatToHalf(f32 value)
{
    u32 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const u32 sign = (bits >> 16) & 0x8000u;
    const u32 magnitude = bits & 0x7FFFFFFFu;
    if (magnitude >= 0x47800000u) // 65536.0
        return static_cast<u16>(sign | 0x7BFFu);
    if (magnitude < 0x38000000u) // 2^-15
        return 0;
    // Shifting the exponent into the half's place and rebiasing (127 - 15) is one 32-bit add after the shift.
    return static_cast<u16>(sign | (((magnitude << 3) + 0x40000000u) >> 16));
}

// Two halves (x, y).
class CHalf2
{
public:
    u16 x;
    u16 y;

    CHalf2() : x(FloatToHalf(0.0f)), y(FloatToHalf(0.0f)) {}
    CHalf2(f32 fx, f32 fy) : x(FloatToHalf(fx)), y(FloatToHalf(fy)) {}
};

// Three halves (x, y, z).
class CHalf3
{
public:
    u16 x;
    u16 y;
    u16 z;

    CHalf3(f32 fx, f32 fy, f32 fz) : x(FloatToHalf(fx)), y(FloatToHalf(fy)), z(FloatToHalf(fz)) {}
};

// Four halves (x, y, z, w).
class CHalf4
{
public:
    u16 x;
    u16 y;
    u16 z;
    u16 w;

    CHalf4() : x(FloatToHalf(0.0f)), y(FloatToHalf(0.0f)), z(FloatToHalf(0.0f)), w(FloatToHalf(0.0f)) {}
    CHalf4(f32 fx, f32 fy, f32 fz, f32 fw)
        : x(FloatToHalf(fx)), y(FloatToHalf(fy)), z(FloatToHalf(fz)), w(FloatToHalf(fw))
    {
    }
};

// Converts four floats to halves into out[0..3] (the truncating conversion of FloatToHalf).
inline void PackHalf4(u16 out[4], f32 x, f32 y, f32 z, f32 w)
{
    out[0] = FloatToHalf(x);
    out[1] = FloatToHalf(y);
    out[2] = FloatToHalf(z);
    out[3] = FloatToHalf(w);
}
} // namespace NZyrEngine
