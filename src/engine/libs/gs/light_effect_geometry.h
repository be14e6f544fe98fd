#pragma once

#include "base/types.h"
#include "gs/light_fades.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// Fields of the light record (light_instance.h) that the light effects read, beyond those named there (byte
// offsets). The shaft values share their bytes with the shadow values the light instance names.
namespace NLightEffectField
{
constexpr u64 kShaftFalloff = 56;   // f32
constexpr u64 kShaftParamC = 80;    // f32
constexpr u64 kShaftLength = 84;    // f32
constexpr u64 kShaftParamA = 104;   // f32
constexpr u64 kConeCos = 108;       // f32: cosine of the spot cone's half angle
constexpr u64 kShaftParamB = 112;   // f32
constexpr u64 kShaftQuality = 116;  // f32
constexpr u64 kFade = 136;          // SGDistanceFade
constexpr u64 kShaftConstA = 168;   // f32
constexpr u64 kShaftOffset = 176;   // f32
constexpr u64 kShaftConstB = 180;   // f32
constexpr u64 kIntensity = 184;     // f32
constexpr u64 kShaftConstC = 188;   // f32
constexpr u64 kShaftConstD = 192;   // f32
constexpr u64 kShaftSteps = 200;    // i32
constexpr u64 kGoboTexture = 208;   // CSymbol64, all ones: none
constexpr u64 kAirLightParam = 216; // f32
} // namespace NLightEffectField

// The light flags that pick the shadowed shaft: both bits.
constexpr u32 kLightFlagShaftShadow = 0x404;

static_assert(sizeof(SGDistanceFade) == 24);

// The fade of a light record.
SGDistanceFade LoadLightFade(const u8* record);
// The fade's linear ramps as the shaders take them: in-scale s = 1 / (fadeInEnd − fadeInStart) and bias
// −s × fadeInStart, out-scale t = 1 / (fadeOutStart − fadeOutEnd) and bias −t × fadeOutEnd. A denominator of at
// most 2^-21 in magnitude makes the scale 100000 (in) or −100000 (out), so equal ends give a step.
void GetDistanceFadeRamps(const SGDistanceFade& fade, f32 out[4]);
// A light's bounding sphere: directional lights the largest finite radius around their position; spot lights
// the sphere around the middle of their cone (radius √((tanθ·range)² + (range/2)²), θ = acos(coneCos)); point
// lights (and any other type) their range.
void GetLightBoundingSphere(const u8* record, CVector3* centre, f32* radius);

// The radius around the camera that holds the near plane: the clip-space corner (1, cornerY, 0, 1) by the inverse
// projection, divided by w (0 when w is 0 or the length is not finite).
f32 ClipCornerRadius(const CMatrix44& inverseProjection, f32 cornerY);
// True when a camera's near-plane sphere touches the light's volume: a spot light's cone of length shaftLength ×
// volumeScale, a point light's sphere scaled by volumeScale (strictly), always for a directional light, never for
// another type.
bool IsCameraInLightVolume(const u8* record, const CMatrix44& inverseProjection, const CVector3& cameraPos,
                           f32 volumeScale);

// The 564-byte constant block of light shafts and volumetric lights (slot 3 of the vertex and pixel stages).
constexpr u64 kLightShaftConstantBytes = 564;
struct SGLightShaftConstants
{
    alignas(16) u8 bytes[kLightShaftConstantBytes];
};
// Offsets in the block.
namespace NLightShaftConstant
{
constexpr u64 kWorld = 0;
constexpr u64 kSlantLength = 64;
constexpr u64 kConstA = 68;
constexpr u64 kConstC = 72;
constexpr u64 kConstD = 76;
constexpr u64 kShadowMatrix = 80;
constexpr u64 kPosition = 144;
constexpr u64 kDirection = 160;
constexpr u64 kShape = 176;
constexpr u64 kVolumeAxis2 = 192;
constexpr u64 kVolumeAxis1 = 208;
constexpr u64 kStepScale = 224;
constexpr u64 kStepCount = 228;
constexpr u64 kOffsetSum = 232;
constexpr u64 kParamA = 236;
constexpr u64 kFalloff = 252;
constexpr u64 kOffset = 260;
constexpr u64 kConstB = 264;
constexpr u64 kFadeInFloor = 268;
constexpr u64 kFadeStart = 272;
constexpr u64 kFadeOutFloor = 284;
constexpr u64 kFadeEnd = 288;
constexpr u64 kFadeRamps = 300;
constexpr u64 kPlanes = 320;
constexpr u64 kCorners = 416;
constexpr u64 kColour = 544;
constexpr u64 kShadowMapIndex = 560;
} // namespace NLightShaftConstant
// The block's defaults: identity matrices at 0 and 80, 1.0 at 68, (1, 1, 1, 1) at 544, −1.0 at 560, zeros.
void InitLightShaftConstants(SGLightShaftConstants* out);
// Writes the fade: the floors, the segment's ends and the ramps.
void WriteFadeConstants(SGLightShaftConstants* out, const SGDistanceFade& fade, const CVector3& segStart,
                        const CVector3& segEnd);
// The shaft's block from a light record and its scene instance's values: world matrix, cone slant length,
// shadow matrix and index, shaft parameters, steps rounded up to a multiple of 4, the fall-off (1 /
// falloff^quality when quality is not 0), the fade and colour × intensity.
void FillLightShaftConstants(SGLightShaftConstants* out, const u8* record, const CVector3& segStart,
                             const CVector3& segEnd, i32 shadowMapIndex, const CMatrix44& shadowMatrix,
                             f32 shaftConstA, const CMatrix44& world);

// The 128-byte constant block of air lights.
constexpr u64 kAirLightConstantBytes = 128;
struct SGAirLightConstants
{
    alignas(16) u8 bytes[kAirLightConstantBytes];
};
// Identity at 0, (1, 1, 1) at 96, then the world matrix, position, airLightParam (76), direction, floors, colour
// and the fade ramps (112-124) of the record.
void FillAirLightConstants(SGAirLightConstants* out, const u8* record, const CMatrix44& world);
} // namespace NZyrEngine
