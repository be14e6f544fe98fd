#include "gs/render_settings.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
SRenderSettings g_renderSettings;

// Viewports of each split-screen layout: single, two side by side, three aspect-fixed singles, two halves
// (vertical, horizontal, uneven), four quarters and three (two above, one below).
constexpr u32 kViewportCounts[] = {1, 2, 1, 1, 1, 2, 2, 2, 4, 3};
} // namespace

f32 SRenderPreset::GetVREyeScale() const
{
    // NaN fails both tests and reads as 0.
    if (vrEyeScale >= 1.0f)
        return 1.0f;
    return vrEyeScale > 0.0f ? vrEyeScale : 0.0f;
}

u32 SRenderPreset::GetAppliedCascadeSetCount() const
{
    return std::min(cascadeSetCount, 2u);
}

u32 SRenderPreset::GetAppliedMaxViewports() const
{
    return std::min(maxViewports, 4u);
}

SRenderSettings& GetRenderSettings()
{
    return g_renderSettings;
}

u32 GetAdapterIndex()
{
    return g_renderSettings.preset.adapterIndex;
}

void ResetAdapterIndex()
{
    g_renderSettings.preset.adapterIndex = 0;
}

bool IsWarpDevice()
{
    return g_renderSettings.preset.warpDevice != 0;
}

u32 GetDisplayIndex()
{
    return g_renderSettings.displayIndex;
}

void ResetDisplayIndex()
{
    g_renderSettings.displayIndex = 0;
}

SGDisplayMode GetDisplayMode()
{
    return g_renderSettings.displayMode;
}

void SetDisplayMode(const SGDisplayMode& mode)
{
    g_renderSettings.displayMode = mode;
}

u32 GetVSync()
{
    return std::min(g_renderSettings.vsync, 2u);
}

u32 IsVREnabled()
{
    return g_renderSettings.preset.vr;
}

void SetSamplePositionsSupported()
{
    g_renderSettings.samplePositionsSupported = 1;
}

bool AreSamplePositionsSupported()
{
    return g_renderSettings.samplePositionsSupported != 0;
}

u32 GetViewportCountOfLayout(u32 layout)
{
    return layout < sizeof(kViewportCounts) / sizeof(kViewportCounts[0]) ? kViewportCounts[layout] : 1;
}

u32 GetRenderViewportCount()
{
    return GetViewportCountOfLayout(g_renderSettings.viewportLayout);
}

u32 ActiveViewportMask()
{
    return (1u << GetRenderViewportCount()) - 1u;
}

f32 GetDynamicResolutionGain()
{
    return g_renderSettings.dynamicResolutionGain;
}

u32 GetDynamicResolutionTargetFps()
{
    return g_renderSettings.dynamicResolutionTargetFps;
}

f32 GetDynamicResolutionHeadroom()
{
    return g_renderSettings.dynamicResolutionHeadroom;
}

f32 GetDynamicResolutionMaxScale()
{
    return g_renderSettings.dynamicResolutionMaxScale;
}

f32 GetDynamicResolutionMinScale()
{
    return g_renderSettings.dynamicResolutionMinScale;
}
} // namespace NZyrEngine
