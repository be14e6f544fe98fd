#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// A display mode: size in pixels and refresh rate as numerator / denominator hertz.
struct SGDisplayMode
{
    u32 width;
    u32 height;
    u32 refreshNumerator;
    u32 refreshDenominator;

    bool operator==(const SGDisplayMode&) const = default;
};

// The start-up preset of the renderer's settings: sixteen 32-bit fields (vrEyeScale is a real) in this order,
// the same in a host's engine settings and at the head of the render settings; applying it copies them all.
struct SRenderPreset
{
    // Frames go to a VR headset.
    u32 vr = 0;
    // Scale of the VR eye-texture size; read clamped to [0, 1].
    f32 vrEyeScale = 1.0f;
    u32 prepass = 1;
    u32 ambientOcclusion = 1;
    u32 quarterResBloomBlur = 0;
    u32 lightShadows = 1;
    u32 computeBlendShapes = 1;
    u32 solidTransparentDepth = 1;
    u32 fullPrecisionShadowMaps = 0;
    // Cascade matrix sets per viewport; at most 2 apply.
    u32 cascadeSetCount = 1;
    // Viewports the renderer keeps per-view data for; at most 4 apply.
    u32 maxViewports = 1;
    u32 lightCountConstant = 0;
    u32 outlines = 0;
    // Keeps the layout: nothing reads it.
    u32 reserved = 0;
    // 0-based adapter index (from the 1-based -gpu option); the device resets it to 0 when out of range.
    u32 adapterIndex = 0;
    // Create the device on the software rasterizer.
    u32 warpDevice = 0;

    // vrEyeScale clamped to [0, 1]; NaN reads as 0.
    f32 GetVREyeScale() const;
    // cascadeSetCount as applied: at most 2.
    u32 GetAppliedCascadeSetCount() const;
    // maxViewports as applied: at most 4.
    u32 GetAppliedMaxViewports() const;
};
static_assert(sizeof(SRenderPreset) == 64, "sixteen 32-bit fields");

// A viewport's sub-rectangle in fractions of the viewport: x, y, width, height.
struct SGViewportSubRect
{
    f32 x = 0.0f;
    f32 y = 0.0f;
    f32 width = 1.0f;
    f32 height = 1.0f;
};

// Viewports with per-viewport settings.
constexpr u32 kRenderMaxViewports = 4;
// Largest and smallest shadow and cascade map sizes in texels.
constexpr u32 kMaxShadowResolution = 4096;

// The one process-wide record of the renderer's settings: the start-up preset, then what the game's graphics
// options, the display and the device write. Plain data; the setters below clamp.
struct SRenderSettings
{
    SRenderPreset preset;
    f32 dynamicScale = 1.0f;
    // Present interval wanted: 0, 1 or 2.
    u32 vsync = 1;
    u32 customResolve = 1;
    u32 temporalAA = 1;
    u32 vrTemporalResolve = 1;
    f32 resolveHistoryWeight = 0.85f;
    f32 resolveHistoryWeightMax = 0.98f;
    u32 shadowPass = 1;
    u32 depthReductionLatency = 2;
    u32 cascadeBlurScaling = 1;
    u32 cascadeStagger = 1;
    f32 shadowFilterScale = 1.0f;
    f32 cascadeSplitLambda = 0.5f;
    u32 shadowConstant = 1;
    u32 shadowResolution = 512;
    u32 cascadeResolution = 1024;
    f32 cascadeDistance = 1.0f;
    u32 cascadeStaggerSkip = 1;
    u32 splitScreenLightShadows = 1;
    u32 minShadowResolution = 256;
    u32 minCascadeResolution = 256;
    u32 shadowMsaa = 2;
    f32 resolutionScale = 1.0f;
    f32 dynamicResolutionMinScale = 0.5f;
    SGViewportSubRect viewportSubRects[kRenderMaxViewports];
    // Scale x, y of each viewport.
    f32 viewportScales[kRenderMaxViewports][2] = {{1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}};
    f32 viewportFades[kRenderMaxViewports] = {1.0f, 1.0f, 1.0f, 1.0f};
    f32 dynamicResolutionMaxScale = 1.0f;
    u32 dynamicResolutionTargetFps = 60;
    f32 dynamicResolutionHeadroom = 0.05f;
    f32 dynamicResolutionGain = 0.2f;
    u32 dynamicResolutionSteps = 40;
    u32 dof = 1;
    u32 dofFullPath = 1;
    f32 dofStrengthLimit = 1.0f;
    u32 motionBlur = 1;
    u32 autoExposure = 1;
    u32 volumetrics = 1;
    u32 lensFlares = 1;
    u32 upscaleFilter = 1;
    u32 aoVolumes = 1;
    u32 bloom = 1;
    f32 resolveBlend = 0.5f;
    f32 resolveBlendMax = 0.85f;
    f32 compositeScale = 1.0f;
    f32 brightnessBias = 0.0f;
    // MSAA level: 0, 1, 2 → 1, 2, 4 samples.
    u32 msaa = 0;
    // Split-screen layout index 0-9.
    u32 viewportLayout = 0;
    // 0: the render parameters' cascade count.
    u32 viewportCascadeCounts[kRenderMaxViewports] = {};
    u32 dynamicResolution = 0;
    f32 vrCompositeOffset = 0.0f;
    u32 nvidiaExtensions = 0;
    // 0-based display (output) index (from the 1-based -display option).
    u32 displayIndex = 0;
    // The requested full-screen mode; zero width or height means not chosen.
    SGDisplayMode displayMode{};
    u32 samplePositionsSupported = 0;
    // The colour a frame starts from, red, green, blue, alpha in [0, 1].
    f32 clearColour[4] = {0.0f, 0.0f, 0.0f, 1.0f};
};

// The process-wide active render settings (main thread).
SRenderSettings& GetRenderSettings();

// 0-based adapter index.
u32 GetAdapterIndex();
// Sets the adapter index to 0.
void ResetAdapterIndex();
// The software-rasterizer flag.
bool IsWarpDevice();
// 0-based display index.
u32 GetDisplayIndex();
// Sets the display index to 0.
void ResetDisplayIndex();
// The requested display mode (zeros: not chosen).
SGDisplayMode GetDisplayMode();
void SetDisplayMode(const SGDisplayMode& mode);
// The vsync setting clamped to 0-2.
u32 GetVSync();
// Non-zero while rendering for a VR headset.
u32 IsVREnabled();
// Records that programmable sample positions can be used.
void SetSamplePositionsSupported();
bool AreSamplePositionsSupported();

// Screen viewports of a split-screen layout 0-9 (0 for a layout past the table).
u32 GetViewportCountOfLayout(u32 layout);
// Screen viewports of the current layout.
u32 GetViewportCount();
// A bit per viewport of the current layout: (1 << count) − 1.
u32 ActiveViewportMask();

f32 GetDynamicResolutionGain();
u32 GetDynamicResolutionTargetFps();
f32 GetDynamicResolutionHeadroom();
f32 GetDynamicResolutionMaxScale();
f32 GetDynamicResolutionMinScale();

// Copies a preset, then shadow 512, cascade 1024, cascade sets at most 2 and viewports at most 4.
void ApplyRenderPreset(const SRenderPreset& preset);
// Copies a preset and forces the headset's values (no AO, one viewport, MSAA level 1, temporal resolve, ...).
void ApplyVRRenderPreset(const SRenderPreset& preset);

// Capability tests combining fields.
bool IsPrepassEnabled();
bool IsAmbientOcclusionEnabled();
bool IsAltFXEnabled();
bool IsDepthOnlyPrepass();
bool AreAOVolumesEnabled();
bool IsMotionBlurEnabled();
bool AreLensFlaresEnabled();
bool UseDesktopPostEffects();
bool IsVRTemporalResolve();
bool IsBlendShapeComputeEnabled();
bool IsOutlinePassEnabled();
bool IsSolidTransparentDepthEnabled();
bool IsCascadeStaggerEnabled();
bool IsMsaaEnabled();
bool AreLightShadowsEnabled();
bool GetQuarterResBloomBlur();
bool GetFullPrecisionShadowMaps();
bool GetLightCountConstant();
bool IsShadowPassEnabled();
bool IsDynamicResolutionEnabled();
// Frames of cascade depth-reduction latency: at least 2 unless the prepass and AO are both on.
u32 GetDepthReductionLatency();
// vrEyeScale clamped to [0, 1].
f32 GetVREyeScale();
// max(resolveBlendMax, resolveBlend).
f32 GetResolveBlendMax();
u32 GetCascadeSetCount();
u32 GetMaxViewportCount();
u32 GetMaxShadowResolution();

u32 GetMsaa();
void SetMsaa(u32 level);
u32 GetViewportLayout();
// Any value; layouts past 9 have no viewports.
void SetViewportLayout(u32 layout);
void SetVSync(u32 interval);
void SetDisplayIndex(u32 index);
f32 GetDynamicResolutionScale();
// Clamped into [dynamic minimum, dynamic maximum]; NaN reads as the minimum.
void SetDynamicResolutionScale(f32 scale);
f32 GetResolutionScale();
// Clamped into [0.01, 1]; NaN reads as 0.01.
void SetResolutionScale(f32 scale);
void SetDynamicResolutionMin(f32 scale);
void SetDynamicResolutionMax(f32 scale);
// At least 1.
void SetDynamicResolutionTargetFps(u32 fps);
void SetDynamicResolution(u32 on);
u32 GetShadowResolution();
// Clamped into [256, 4096] (the minimum setting, then the maximum).
void SetShadowResolution(u32 texels);
u32 GetCascadeResolution();
void SetCascadeResolution(u32 texels);
u32 GetShadowMsaa();
// At most 2.
void SetShadowMsaa(u32 level);
f32 GetShadowFilterScale();
// At least 0 (NaN reads as 0).
void SetShadowFilterScale(f32 scale);
void SetCascadeDistance(f32 distance);
void SetShadowPassEnabled(u32 on);
void SetCascadeStagger(u32 on);
void SetCascadeStaggerSkip(u32 on);
void SetShadowConstant(u32 value);
void SetSplitScreenLightShadows(u32 on);
void SetCustomResolve(u32 on);
void SetTemporalAA(u32 on);
void SetMotionBlur(u32 on);
void SetAutoExposure(u32 on);
void SetVolumetrics(u32 on);
void SetLensFlares(u32 on);
void SetUpscaleFilter(u32 on);
void SetAOVolumes(u32 on);
void SetBloom(u32 on);
void SetDepthOfField(u32 on);
void SetDepthOfFieldFullPath(u32 on);
// Clamped into [0, 1].
void SetDepthOfFieldStrengthLimit(f32 limit);
// The quality option "dof": 0 off, 1-3 on with limits 0.29, 0.6, 1; other values change nothing.
void ApplyDepthOfFieldQuality(u32 quality);
void SetNvidiaExtensionsAvailable();
// Per-viewport settings of viewport 0-3; an index past 3 changes nothing and reads the defaults.
void SetViewportSubRect(u32 viewport, const SGViewportSubRect& rect);
SGViewportSubRect GetViewportSubRect(u32 viewport);
void SetViewportScale(u32 viewport, f32 scaleX, f32 scaleY);
void GetViewportScale(u32 viewport, f32* scaleX, f32* scaleY);
// Clamped into [0, 1] (NaN reads as 0).
void SetViewportFade(u32 viewport, f32 fade);
f32 GetViewportFade(u32 viewport);
void SetViewportCascadeCount(u32 viewport, u32 count);
void ClearViewportCascadeCount(u32 viewport);
u32 GetViewportCascadeCount(u32 viewport);
} // namespace NZyrEngine
