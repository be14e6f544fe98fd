#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// Converts a colour (r, g, b) to (hue, saturation, value), the hue a fraction of a turn in [0, 1).
void RgbToHsv(CVector3* hsv, const CVector3& rgb);

// The finest mip level that a texture of texel density density needs at distance (world units), 0 or more.
i32 MipLevelForDistance(f32 density, f32 distance);
} // namespace NZyrEngine
