// The angle between two directions, as the movement and ball steps use it.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The angle between a and b in radians, in [0, pi]; 0 when either length is 0 or not a number. The cosine is
// formed from the two normalised vectors and clamped to [-1, 1], so rounding never yields NaN.
f32 AngleBetween(const CVector3& a, const CVector3& b);
} // namespace NZyrEngine
