#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Render-view numbers index every per-view list and GPU array of the renderer. With K cascade sets (at most 2) and
// V viewports: views 0-15 are the light shadow-map slots; viewport v owns the block from 16 + v × (4K + 1), first
// its cascades (4 per cascade set), then its camera.

// (4K + 1) × V + 16.
u32 GetRenderViewCount();
// The view of cascade split (0-3) of a cascade set of a viewport: 16 + viewport × (4K + 1) + cascade × 4 + split.
u32 GetCascadeViewIndex(u32 viewport, u32 cascade, u32 split);
// The camera view of a viewport: 16 + viewport × (4K + 1) + 4K.
u32 GetMainViewIndex(u32 viewport);
inline u32 GetViewportMainViewIndex(u32 viewport)
{
    return GetMainViewIndex(viewport);
}
} // namespace NZyrEngine
