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

// The render settings the device and the display read: the host fills them before graphics start-up; the
// device writes corrected indexes, the chosen display mode and the sample-position flag back.
struct SRenderSettings
{
    SRenderPreset preset;
    // 0-based display (output) index (from the 1-based -display option).
    u32 displayIndex = 0;
    // The requested full-screen mode; zero width or height means not chosen.
    SGDisplayMode displayMode{};
    // Present interval wanted: 0, 1 or 2.
    u32 vsync = 1;
    // Split-screen layout index 0-9.
    u32 viewportLayout = 0;
    u32 samplePositionsSupported = 0;
    f32 dynamicResolutionGain = 0.2f;
    u32 dynamicResolutionTargetFps = 60;
    f32 dynamicResolutionHeadroom = 0.05f;
    f32 dynamicResolutionMaxScale = 1.0f;
    f32 dynamicResolutionMinScale = 0.5f;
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

// Screen viewports of a split-screen layout 0-9 (1 for an unknown layout).
u32 GetViewportCountOfLayout(u32 layout);
// Screen viewports of the current layout.
u32 GetRenderViewportCount();
// A bit per viewport of the current layout: (1 << count) − 1.
u32 ActiveViewportMask();

f32 GetDynamicResolutionGain();
u32 GetDynamicResolutionTargetFps();
f32 GetDynamicResolutionHeadroom();
f32 GetDynamicResolutionMaxScale();
f32 GetDynamicResolutionMinScale();
} // namespace NZyrEngine
