/*
 * Keeps one process-wide record of renderer settings and answers questions about it. Start-up code
 * copies a preset in, setters then change single fields, and getters or combined tests read the
 * result. Limits are applied on writing, on reading, or both, since GetRenderSettings also hands
 * out the record for direct changes. Several features depend on others, so the combined tests give
 * the effective state where a raw field gives only the request. There is no locking, and a preset
 * applied late overwrites the fields it covers.
 */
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

// x clamped into [low, high]; NaN gives low.
f32 ClampReal(f32 x, f32 low, f32 high)
{
    // Written as a negated comparison because a comparison with NaN is false: NaN takes this
    // branch, whereas x < low would let it through to be returned unchanged.
    if (!(x >= low))
        return low;
    return x > high ? high : x;
}
} // namespace

// Limits on reading and leaves the field alone, so a stored 1.5 reads as 1 here while vrEyeScale
// still holds 1.5.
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

// The reference is mutable, and writes through it skip the limits in the setters. That is why some
// getters, such as GetVSync and GetCascadeSetCount, limit the value again.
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

// Limited here as well as in SetVSync, because the field can also be written through
// GetRenderSettings.
u32 GetVSync()
{
    return std::min(g_renderSettings.vsync, 2u);
}

u32 IsVREnabled()
{
    return g_renderSettings.preset.vr;
}

// A one-way switch: it only ever stores 1, and applying a preset leaves it alone because the field
// lies outside the preset.
void SetSamplePositionsSupported()
{
    g_renderSettings.samplePositionsSupported = 1;
}

bool AreSamplePositionsSupported()
{
    return g_renderSettings.samplePositionsSupported != 0;
}

// The bound comes from the table's own size, so adding a layout to the table extends the accepted
// range by itself.
u32 GetViewportCountOfLayout(u32 layout)
{
    return layout < sizeof(kViewportCounts) / sizeof(kViewportCounts[0]) ? kViewportCounts[layout] : 0;
}

u32 GetViewportCount()
{
    return GetViewportCountOfLayout(g_renderSettings.viewportLayout);
}

// Layout 9 has 3 viewports, giving (1 << 3) - 1 = 7, bits 0 to 2. A layout past the table has 0
// viewports and gives an empty mask. The table's largest count is 4, so the shift stays far below
// the 32-bit width.
u32 ActiveViewportMask()
{
    return (1u << GetViewportCount()) - 1u;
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

// Besides the preset, only the two shadow sizes are reset. Fields outside it, such as msaa,
// motionBlur or temporalAA, keep their values, so this does not undo what ApplyVRRenderPreset
// forced there.
void ApplyRenderPreset(const SRenderPreset& preset)
{
    SRenderSettings& s = g_renderSettings;
    s.preset = preset;
    s.shadowResolution = 512;
    s.cascadeResolution = 1024;
    // The copy above brought in the raw counts; these two lines replace them with the limited
    // ones, so they must come after it.
    s.preset.cascadeSetCount = preset.GetAppliedCascadeSetCount();
    s.preset.maxViewports = preset.GetAppliedMaxViewports();
}

// The copy has to come first, since the forced values below overwrite parts of it. Fields not
// forced, such as prepass, vrEyeScale and the adapter index, stay as the caller's preset gives
// them.
void ApplyVRRenderPreset(const SRenderPreset& preset)
{
    SRenderSettings& s = g_renderSettings;
    s.preset = preset;
    s.shadowResolution = 512;
    s.cascadeResolution = 1024;
    // Reaches further than its own field: with this at 0, IsAmbientOcclusionEnabled is false,
    // which also turns off AreAOVolumesEnabled, IsAltFXEnabled and IsMotionBlurEnabled and makes
    // GetDepthReductionLatency return at least 2.
    s.preset.ambientOcclusion = 0;
    s.preset.fullPrecisionShadowMaps = 0;
    s.preset.quarterResBloomBlur = 1;
    s.preset.computeBlendShapes = 1;
    s.preset.cascadeSetCount = 1;
    s.preset.maxViewports = 1;
    s.cascadeBlurScaling = 0;
    s.dof = 0;
    s.motionBlur = 0;
    // customResolve, temporalAA and vrTemporalResolve are three of the four conditions of
    // IsVRTemporalResolve. The fourth, preset.vr, is not forced here and must be set in the
    // caller's preset.
    s.customResolve = 1;
    s.temporalAA = 1;
    // This is a level, not a sample count: 1 means 2 samples and makes IsMsaaEnabled true.
    s.msaa = 1;
    s.resolveHistoryWeight = 0.95f;
    s.resolveBlend = 0.5f;
    s.resolveBlendMax = 0.85f;
    s.vrTemporalResolve = 1;
    s.compositeScale = 1.0f;
    s.brightnessBias = 0.0f;
    s.vrCompositeOffset = 0.0f;
}

bool IsPrepassEnabled()
{
    return g_renderSettings.preset.prepass != 0;
}

// The ambientOcclusion field alone is not enough; without the prepass this is false whatever the
// field says.
bool IsAmbientOcclusionEnabled()
{
    return IsPrepassEnabled() && g_renderSettings.preset.ambientOcclusion != 0;
}

bool IsAltFXEnabled()
{
    return IsVREnabled() == 0 && IsAmbientOcclusionEnabled();
}

// While the prepass is on, exactly one of this and IsAmbientOcclusionEnabled is true; while it is
// off, both are false.
bool IsDepthOnlyPrepass()
{
    return IsPrepassEnabled() && g_renderSettings.preset.ambientOcclusion == 0;
}

bool AreAOVolumesEnabled()
{
    return IsAmbientOcclusionEnabled() && g_renderSettings.aoVolumes != 0;
}

// Needs ambient occlusion, and through it the prepass, so motionBlur can be 1 while this returns
// false.
bool IsMotionBlurEnabled()
{
    return g_renderSettings.motionBlur != 0 && IsAmbientOcclusionEnabled();
}

bool AreLensFlaresEnabled()
{
    return g_renderSettings.lensFlares != 0 && IsVREnabled() == 0;
}

bool UseDesktopPostEffects()
{
    return IsVREnabled() == 0;
}

bool IsVRTemporalResolve()
{
    const SRenderSettings& s = g_renderSettings;
    return s.preset.vr != 0 && s.temporalAA != 0 && s.customResolve != 0 && s.vrTemporalResolve != 0;
}

bool IsBlendShapeComputeEnabled()
{
    return g_renderSettings.preset.computeBlendShapes != 0;
}

bool IsOutlinePassEnabled()
{
    return g_renderSettings.preset.outlines != 0;
}

bool IsSolidTransparentDepthEnabled()
{
    return g_renderSettings.preset.solidTransparentDepth != 0;
}

// Two separate switches must both be on; clearing either one stops the staggering.
bool IsCascadeStaggerEnabled()
{
    return g_renderSettings.cascadeStagger != 0 && g_renderSettings.cascadeStaggerSkip != 0;
}

bool IsMsaaEnabled()
{
    return g_renderSettings.msaa != 0;
}

bool AreLightShadowsEnabled()
{
    return g_renderSettings.preset.lightShadows != 0;
}

bool GetQuarterResBloomBlur()
{
    return g_renderSettings.preset.quarterResBloomBlur != 0;
}

bool GetFullPrecisionShadowMaps()
{
    return g_renderSettings.preset.fullPrecisionShadowMaps != 0;
}

bool GetLightCountConstant()
{
    return g_renderSettings.preset.lightCountConstant != 0;
}

bool IsShadowPassEnabled()
{
    return g_renderSettings.shadowPass != 0;
}

bool IsDynamicResolutionEnabled()
{
    return g_renderSettings.dynamicResolution != 0;
}

// A setting of 0 gives 0 with ambient occlusion on but 2 with it off; a setting of 3 gives 3
// either way.
u32 GetDepthReductionLatency()
{
    const u32 latency = g_renderSettings.depthReductionLatency;
    return IsAmbientOcclusionEnabled() ? latency : std::max(latency, 2u);
}

f32 GetVREyeScale()
{
    return g_renderSettings.preset.GetVREyeScale();
}

// Keeps the upper limit from falling below the base blend: with resolveBlend 0.9 and
// resolveBlendMax 0.85 this returns 0.9.
f32 GetResolveBlendMax()
{
    return std::max(g_renderSettings.resolveBlendMax, g_renderSettings.resolveBlend);
}

u32 GetCascadeSetCount()
{
    return g_renderSettings.preset.GetAppliedCascadeSetCount();
}

u32 GetMaxViewportCount()
{
    return g_renderSettings.preset.GetAppliedMaxViewports();
}

u32 GetMaxShadowResolution()
{
    return kMaxShadowResolution;
}

u32 GetMsaa()
{
    return g_renderSettings.msaa;
}

void SetMsaa(u32 level)
{
    g_renderSettings.msaa = level;
}

u32 GetViewportLayout()
{
    return g_renderSettings.viewportLayout;
}

// Stored unchecked; the range test happens on reading, in GetViewportCountOfLayout.
void SetViewportLayout(u32 layout)
{
    g_renderSettings.viewportLayout = layout;
}

void SetVSync(u32 interval)
{
    g_renderSettings.vsync = std::min(interval, 2u);
}

void SetDisplayIndex(u32 index)
{
    g_renderSettings.displayIndex = index;
}

f32 GetDynamicResolutionScale()
{
    return g_renderSettings.dynamicScale;
}

// The limits are read at the time of the call, and changing them later does not adjust the stored
// scale, so set them first. With minimum 0.8 and maximum 0.5, a scale of 0.7 is raised to 0.8 and
// then cut to 0.5.
void SetDynamicResolutionScale(f32 scale)
{
    SRenderSettings& s = g_renderSettings;
    // The maximum wins over the minimum when they cross.
    const f32 raised = scale >= s.dynamicResolutionMinScale ? scale : s.dynamicResolutionMinScale;
    s.dynamicScale = raised <= s.dynamicResolutionMaxScale ? raised : s.dynamicResolutionMaxScale;
}

f32 GetResolutionScale()
{
    return g_renderSettings.resolutionScale;
}

void SetResolutionScale(f32 scale)
{
    g_renderSettings.resolutionScale = ClampReal(scale, 0.01f, 1.0f);
}

// Not compared with the maximum; SetDynamicResolutionScale settles the case where the two cross.
void SetDynamicResolutionMin(f32 scale)
{
    g_renderSettings.dynamicResolutionMinScale = ClampReal(scale, 0.01f, 1.0f);
}

void SetDynamicResolutionMax(f32 scale)
{
    g_renderSettings.dynamicResolutionMaxScale = ClampReal(scale, 0.01f, 1.0f);
}

void SetDynamicResolutionTargetFps(u32 fps)
{
    g_renderSettings.dynamicResolutionTargetFps = std::max(fps, 1u);
}

void SetDynamicResolution(u32 on)
{
    g_renderSettings.dynamicResolution = on;
}

u32 GetShadowResolution()
{
    return g_renderSettings.shadowResolution;
}

// The cap is applied last, so 4096 holds even if minShadowResolution is larger. 100 becomes 256
// with the default minimum, 5000 becomes 4096, and 300 stays 300, as nothing rounds to a power of
// two.
void SetShadowResolution(u32 texels)
{
    g_renderSettings.shadowResolution =
        std::min(std::max(texels, g_renderSettings.minShadowResolution), kMaxShadowResolution);
}

u32 GetCascadeResolution()
{
    return g_renderSettings.cascadeResolution;
}

// Has its own minimum, minCascadeResolution, but shares the upper limit with the other shadow
// maps.
void SetCascadeResolution(u32 texels)
{
    g_renderSettings.cascadeResolution =
        std::min(std::max(texels, g_renderSettings.minCascadeResolution), kMaxShadowResolution);
}

u32 GetShadowMsaa()
{
    return g_renderSettings.shadowMsaa;
}

void SetShadowMsaa(u32 level)
{
    g_renderSettings.shadowMsaa = std::min(level, 2u);
}

f32 GetShadowFilterScale()
{
    return g_renderSettings.shadowFilterScale;
}

// NaN fails the test and stores 0. There is no upper limit.
void SetShadowFilterScale(f32 scale)
{
    g_renderSettings.shadowFilterScale = scale > 0.0f ? scale : 0.0f;
}

void SetCascadeDistance(f32 distance)
{
    g_renderSettings.cascadeDistance = distance;
}

void SetShadowPassEnabled(u32 on)
{
    g_renderSettings.shadowPass = on;
}

void SetCascadeStagger(u32 on)
{
    g_renderSettings.cascadeStagger = on;
}

void SetCascadeStaggerSkip(u32 on)
{
    g_renderSettings.cascadeStaggerSkip = on;
}

void SetShadowConstant(u32 value)
{
    g_renderSettings.shadowConstant = value;
}

void SetSplitScreenLightShadows(u32 on)
{
    g_renderSettings.splitScreenLightShadows = on;
}

void SetCustomResolve(u32 on)
{
    g_renderSettings.customResolve = on;
}

void SetTemporalAA(u32 on)
{
    g_renderSettings.temporalAA = on;
}

void SetMotionBlur(u32 on)
{
    g_renderSettings.motionBlur = on;
}

void SetAutoExposure(u32 on)
{
    g_renderSettings.autoExposure = on;
}

void SetVolumetrics(u32 on)
{
    g_renderSettings.volumetrics = on;
}

void SetLensFlares(u32 on)
{
    g_renderSettings.lensFlares = on;
}

void SetUpscaleFilter(u32 on)
{
    g_renderSettings.upscaleFilter = on;
}

void SetAOVolumes(u32 on)
{
    g_renderSettings.aoVolumes = on;
}

void SetBloom(u32 on)
{
    g_renderSettings.bloom = on;
}

void SetDepthOfField(u32 on)
{
    g_renderSettings.dof = on;
}

void SetDepthOfFieldFullPath(u32 on)
{
    g_renderSettings.dofFullPath = on;
}

void SetDepthOfFieldStrengthLimit(f32 limit)
{
    g_renderSettings.dofStrengthLimit = ClampReal(limit, 0.0f, 1.0f);
}

// Quality 2 turns the effect on with limit 0.6; quality 0 turns it off and puts the limit back to
// 1. dofFullPath is not touched.
void ApplyDepthOfFieldQuality(u32 quality)
{
    static constexpr f32 kLimits[] = {1.0f, 0.29f, 0.6f, 1.0f};
    // Leaves before either write, so the switch and the limit change together or not at all, and
    // the table index below stays within its four entries.
    if (quality > 3)
        return;
    SetDepthOfField(quality != 0 ? 1 : 0);
    SetDepthOfFieldStrengthLimit(kLimits[quality]);
}

void SetNvidiaExtensionsAvailable()
{
    g_renderSettings.nvidiaExtensions = 1;
}

void SetViewportSubRect(u32 viewport, const SGViewportSubRect& rect)
{
    if (viewport < kRenderMaxViewports)
        g_renderSettings.viewportSubRects[viewport] = rect;
}

// A default SGViewportSubRect covers the whole viewport: origin 0, 0 and size 1, 1.
SGViewportSubRect GetViewportSubRect(u32 viewport)
{
    return viewport < kRenderMaxViewports ? g_renderSettings.viewportSubRects[viewport] : SGViewportSubRect{};
}

void SetViewportScale(u32 viewport, f32 scaleX, f32 scaleY)
{
    if (viewport >= kRenderMaxViewports)
        return;
    g_renderSettings.viewportScales[viewport][0] = scaleX;
    g_renderSettings.viewportScales[viewport][1] = scaleY;
}

// Both outputs are written even for an unknown viewport, so neither pointer may be null.
void GetViewportScale(u32 viewport, f32* scaleX, f32* scaleY)
{
    const bool known = viewport < kRenderMaxViewports;
    *scaleX = known ? g_renderSettings.viewportScales[viewport][0] : 1.0f;
    *scaleY = known ? g_renderSettings.viewportScales[viewport][1] : 1.0f;
}

void SetViewportFade(u32 viewport, f32 fade)
{
    if (viewport < kRenderMaxViewports)
        g_renderSettings.viewportFades[viewport] = ClampReal(fade, 0.0f, 1.0f);
}

f32 GetViewportFade(u32 viewport)
{
    return viewport < kRenderMaxViewports ? g_renderSettings.viewportFades[viewport] : 1.0f;
}

void SetViewportCascadeCount(u32 viewport, u32 count)
{
    if (viewport < kRenderMaxViewports)
        g_renderSettings.viewportCascadeCounts[viewport] = count;
}

// Zero is the stored mark for no override, which returns the viewport to the render parameters'
// cascade count.
void ClearViewportCascadeCount(u32 viewport)
{
    SetViewportCascadeCount(viewport, 0);
}

// An unknown viewport reads 0, the same answer as a known one without an override.
u32 GetViewportCascadeCount(u32 viewport)
{
    return viewport < kRenderMaxViewports ? g_renderSettings.viewportCascadeCounts[viewport] : 0;
}
} // namespace NZyrEngine
