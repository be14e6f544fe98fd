#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Levels of the process-wide opacity stack of the UI tree (the root plus 31 nested levels).
inline constexpr u32 kOpacityStackSize = 32;

// Enters a UI level whose opacity starts as its parent's; an error code (and no change) when 31 levels are open.
ErrCode PushOpacity();
// Multiplies the current level's opacity by *factor, clamped to [0, 1].
void MultiplyOpacity(const f32* factor);
// Writes the current level's opacity (the product along the path from the root) to *out.
void GetOpacity(f32* out);
// Leaves the current UI level; an error code (and no change) at the root.
ErrCode PopOpacity();
} // namespace NZyrEngine
