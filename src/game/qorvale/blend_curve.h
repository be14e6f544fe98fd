// The biased S-shaped blend curve: a pair of power curves meeting at a movable bend point c. Below c the curve is
// x^p / c^(p-1), above it the mirror image about (c, c); p = 2 / (1 - c) - 1, so c = 0 is the identity and c = 0.5
// the cubic ease. Single precision throughout, as the scripts and the deformation animations see it.
#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// x^p / y^(p-1); 0 when y is below 2^-23 or not a number.
f32 BlendPowerRatio(f32 x, f32 y, f32 p);
// The blend of x (clamped to [0, 1]) about centre (clamped to [0, 0.9999]); unused is passed through by the script
// native and has no effect. Always in [0, 1]; a NaN x reads as 0.
f32 Blend2Ex(f32 x, f32 unused, f32 centre);

// Blend2Ex about one centre for many x: the centre's two powers are taken once, and every value is Blend2Ex's to
// the bit.
class CQorBlend2Ex
{
public:
    explicit CQorBlend2Ex(f32 centre);
    // Blend2Ex(x, ., centre).
    f32 operator()(f32 x) const;

private:
    f32 m_centre;
    f32 m_power;
    // c^(p-1) and (1 - c)^(p-1), each used only when its base is at least 2^-23 (BlendPowerRatio gives 0 below).
    f32 m_lowBase;
    f32 m_highBase;
    bool m_lowUsed;
    bool m_highUsed;
};
} // namespace NZyrEngine
