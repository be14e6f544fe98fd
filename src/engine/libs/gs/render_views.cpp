/*
 * Numbers the render views in equal blocks per viewport behind the shadow-map slots; the three
 * functions must agree on the block size.
 */
#include "gs/render_views.h"

#include "gs/render_settings.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
constexpr u32 kShadowMapViews = 16;

u32 CascadeSets()
{
    return std::min(GetCascadeSetCount(), 2u);
}
} // namespace

u32 GetRenderViewCount()
{
    return (4 * CascadeSets() + 1) * GetMaxViewportCount() + kShadowMapViews;
}

u32 GetCascadeViewIndex(u32 viewport, u32 cascade, u32 split)
{
    return split + viewport * (4 * CascadeSets() + 1) + cascade * 4 + kShadowMapViews;
}

u32 GetMainViewIndex(u32 viewport)
{
    const u32 k = CascadeSets();
    // With two cascade sets, viewport 1 gives 9 + 8 + 16 = 33.
    return viewport * (4 * k + 1) + 4 * k + kShadowMapViews;
}
} // namespace NZyrEngine
