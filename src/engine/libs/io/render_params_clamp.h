#pragma once

#include "base/types.h"

namespace NZyrEngine
{
struct SRenderParams;

// The renderer's per-frame sanitising of a render-parameter set, run before the frame constants are built.
// First the shadow distance is raised to at least largestNear (the largest near-plane distance of the active
// viewports, in world units); then every ranged field is brought into its range: colours and intensities to at
// least 0, fractions into [0, 1], signed directions into [-1, 1], grain sizes into [0.001, 110000],
// enumerations capped at their largest value, a count of 0 raised to 1, and each (minimum, maximum) pair
// ordered by raising the maximum to the minimum. A NaN in a ranged float becomes its range's lower bound (a
// maximum of a pair becomes the minimum). Fields without a range are left as they are.
void ClampRenderParams(SRenderParams* params, f32 largestNear);
} // namespace NZyrEngine
