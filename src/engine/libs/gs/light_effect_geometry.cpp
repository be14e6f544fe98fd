/*
 * Turns a light's raw byte record into bounds, a camera-in-volume test and the packed constant
 * blocks the light shaders take. Record fields are fetched by byte offset through LoadStored, and
 * the Put helpers copy floats to byte offsets in a block. FillLightShaftConstants starts from
 * InitLightShaftConstants and leaves the fade to WriteFadeConstants, while FillAirLightConstants
 * clears and fills its own smaller block; both fades get their slopes from GetDistanceFadeRamps.
 * Nothing is kept between calls, so results depend on the arguments alone.
 */
#include "gs/light_effect_geometry.h"

#include "gs/light_instance.h"
#include "gs/stored_fields.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kRampGuard = 4.76837158e-7f; // 2^-21
// Shares its name with the block offset NLightShaftConstant::kStepScale. FillLightShaftConstants
// reaches the offset through its alias C; without the qualifier the name would mean this slope.
constexpr f32 kStepScale = 100000.0f;

CVector3 LoadVector3(const u8* record, u64 offset)
{
    return {LoadStored<f32>(record, offset), LoadStored<f32>(record, offset + 4), LoadStored<f32>(record, offset + 8)};
}

// Rounding can leave a cosine just past ±1, where acos gives NaN and would spoil the radii and
// constants derived from it.
f32 ClampCos(f32 c)
{
    return c > 1.0f ? 1.0f : (c < -1.0f ? -1.0f : c);
}

void PutFloats(u8* block, u64 offset, const f32* values, u64 count)
{
    std::memcpy(block + offset, values, count * sizeof(f32));
}

void PutVector(u8* block, u64 offset, const CVector3& v, f32 w)
{
    const f32 values[4] = {v.x, v.y, v.z, w};
    PutFloats(block, offset, values, 4);
}

// Writes 12 bytes and leaves the float behind them alone, so a scalar can be packed there. Reading
// three floats from &v.x relies on x, y and z being contiguous.
void PutVector3(u8* block, u64 offset, const CVector3& v)
{
    PutFloats(block, offset, &v.x, 3);
}

void PutMatrix(u8* block, u64 offset, const CMatrix44& m)
{
    PutFloats(block, offset, m.m, 16);
}
} // namespace

SGDistanceFade LoadLightFade(const u8* record)
{
    SGDistanceFade fade;
    std::memcpy(&fade, record + NLightEffectField::kFade, sizeof fade);
    return fade;
}

// A shader evaluates distance × scale + bias. Fading in from 10 to 20 gives 0.1 and −1, so 0 at 10
// and 1 at 20; fading out from 100 to 120 gives −0.05 and 6, so 1 at 100 and 0 at 120.
void GetDistanceFadeRamps(const SGDistanceFade& fade, f32 out[4])
{
    const f32 in = fade.fadeInEnd - fade.fadeInStart;
    const f32 s = std::fabs(in) <= kRampGuard ? kStepScale : 1.0f / in;
    // Start minus end is negative for an ordinary fade-out, which is why the step replacing a
    // zero-width range is negative too.
    const f32 outDenominator = fade.fadeOutStart - fade.fadeOutEnd;
    const f32 t = std::fabs(outDenominator) <= kRampGuard ? -kStepScale : 1.0f / outDenominator;
    out[0] = s;
    out[1] = -s * fade.fadeInStart;
    out[2] = t;
    out[3] = -t * fade.fadeOutEnd;
}

void GetLightBoundingSphere(const u8* record, CVector3* centre, f32* radius)
{
    const u32 type = LoadStored<u32>(record, kLightType);
    const CVector3 position = LoadVector3(record, kLightPosition);
    const f32 range = LoadStored<f32>(record, kLightRange);
    *centre = position;
    if (type == kLightDirectional)
    {
        *radius = std::numeric_limits<f32>::max();
        return;
    }
    if (type != kLightSpot)
    {
        *radius = range;
        return;
    }
    // The sphere sits halfway down the axis, so the base rim is its farthest point and the apex
    // lies inside. With range 10 and a 45° half angle, across is 10, half is 5 and the radius is
    // √125, about 11.18. The stored direction must have unit length for this to hold.
    const f32 half = range / 2.0f;
    const f32 across = std::tan(std::acos(ClampCos(LoadStored<f32>(record, NLightEffectField::kConeCos)))) * range;
    *centre = position + LoadVector3(record, kLightDirection) * half;
    *radius = std::sqrt(across * across + half * half);
}

// The inverse projection takes the corner to view space, where the camera is the origin, so the
// length after the divide is the corner's distance from the camera.
f32 ClipCornerRadius(const CMatrix44& inverseProjection, f32 cornerY)
{
    CVector4 corner;
    CMatrix44::TransformVector4(&corner, {1.0f, cornerY, 0.0f, 1.0f}, inverseProjection);
    const f32 w = corner.w;
    if (w == 0.0f)
        return 0.0f;
    const f32 r = Length(CVector3{corner.x / w, corner.y / w, corner.z / w});
    // A radius of 0 makes the volume test treat the camera as a point instead of passing infinity
    // or NaN on.
    return std::isfinite(r) ? r : 0.0f;
}

bool IsCameraInLightVolume(const u8* record, const CMatrix44& inverseProjection, const CVector3& cameraPos,
                           f32 volumeScale)
{
    const u32 type = LoadStored<u32>(record, kLightType);
    if (type == kLightDirectional)
        return true;
    const f32 r = ClipCornerRadius(inverseProjection, -1.0f);
    if (type == kLightSpot)
    {
        const CVector3 apex = LoadVector3(record, kLightPosition);
        // The cone tested ends at the shaft length, not at the light's range that
        // GetLightBoundingSphere uses.
        const f32 length = LoadStored<f32>(record, NLightEffectField::kShaftLength) * volumeScale;
        const CVector3 end = apex + LoadVector3(record, kLightDirection) * length;
        const f32 cosAngle = ClampCos(LoadStored<f32>(record, NLightEffectField::kConeCos));
        return SphereIntersectsCone(apex, end, cosAngle, std::sin(std::acos(cosAngle)), cameraPos, r);
    }
    if (type != kLightPoint)
        return false;
    CVector3 centre;
    f32 radius;
    GetLightBoundingSphere(record, &centre, &radius);
    // Comparing squares avoids a square root. Radius 10, scale 1.1 and near radius 0.5 reach 11.5,
    // so the camera is inside while its squared distance is below 132.25.
    const f32 reach = radius * volumeScale + r;
    return reach * reach > LengthSquared(cameraPos - centre);
}

void InitLightShaftConstants(SGLightShaftConstants* out)
{
    std::memset(out->bytes, 0, sizeof out->bytes);
    const CMatrix44 identity = IdentityMatrix44();
    PutMatrix(out->bytes, NLightShaftConstant::kWorld, identity);
    PutMatrix(out->bytes, NLightShaftConstant::kShadowMatrix, identity);
    StoreStored<f32>(out->bytes, NLightShaftConstant::kConstA, 1.0f);
    PutVector(out->bytes, NLightShaftConstant::kColour, {1.0f, 1.0f, 1.0f}, 1.0f);
    StoreStored<f32>(out->bytes, NLightShaftConstant::kShadowMapIndex, -1.0f);
}

// The floors sit directly in front of the segment ends (268 and 272, 284 and 288), so the ends are
// written as three floats; a fourth would overwrite the out floor or the first ramp value.
void WriteFadeConstants(SGLightShaftConstants* out, const SGDistanceFade& fade, const CVector3& segStart,
                        const CVector3& segEnd)
{
    f32 ramps[4];
    GetDistanceFadeRamps(fade, ramps);
    StoreStored<f32>(out->bytes, NLightShaftConstant::kFadeInFloor, fade.fadeInFloor);
    PutVector3(out->bytes, NLightShaftConstant::kFadeStart, segStart);
    StoreStored<f32>(out->bytes, NLightShaftConstant::kFadeOutFloor, fade.fadeOutFloor);
    PutVector3(out->bytes, NLightShaftConstant::kFadeEnd, segEnd);
    PutFloats(out->bytes, NLightShaftConstant::kFadeRamps, ramps, 4);
}

void FillLightShaftConstants(SGLightShaftConstants* out, const u8* record, const CVector3& segStart,
                             const CVector3& segEnd, i32 shadowMapIndex, const CMatrix44& shadowMatrix,
                             f32 shaftConstA, const CMatrix44& world)
{
    using namespace NLightEffectField;
    namespace C = NLightShaftConstant;
    // Must come first, because it clears the whole block. The volume axes, planes and corners are
    // not set below and stay zero.
    InitLightShaftConstants(out);
    u8* b = out->bytes;
    PutMatrix(b, C::kWorld, world);
    const f32 range = LoadStored<f32>(record, kLightRange);
    const f32 coneCos = LoadStored<f32>(record, kConeCos);
    const f32 tangent = std::tan(std::acos(ClampCos(coneCos)));
    // This is the length of the cone's side, range / cosθ: range 10 and cosine 0.8 give tangent
    // 0.75 and √156.25 = 12.5.
    StoreStored<f32>(b, C::kSlantLength, std::sqrt(range * range * tangent * tangent + range * range));
    StoreStored<f32>(b, C::kConstA, shaftConstA);
    StoreStored<f32>(b, C::kConstC, LoadStored<f32>(record, kShaftConstC));
    StoreStored<f32>(b, C::kConstD, LoadStored<f32>(record, kShaftConstD));
    PutMatrix(b, C::kShadowMatrix, shadowMatrix);
    PutVector(b, C::kPosition, LoadVector3(record, kLightPosition), 1.0f);
    PutVector(b, C::kDirection, LoadVector3(record, kLightDirection), 0.0f);
    const f32 shape[4] = {LoadStored<f32>(record, kShaftLength), coneCos, 0.0f, 0.0f};
    PutFloats(b, C::kShape, shape, 4);
    const i32 rawSteps = LoadStored<i32>(record, kShaftSteps);
    // Integer division rounds up to the next multiple of 4, so 10 becomes 13 / 4 * 4 = 12. The
    // 64-bit type keeps the + 3 from overflowing near the largest i32, and zero or negative counts
    // give 0 steps with a step scale of 0 instead of a division by zero.
    const i64 steps = rawSteps <= 0 ? 0 : (static_cast<i64>(rawSteps) + 3) / 4 * 4;
    StoreStored<f32>(b, C::kStepScale, steps == 0 ? 0.0f : 1.0f / static_cast<f32>(steps));
    StoreStored<f32>(b, C::kStepCount, static_cast<f32>(steps));
    const f32 offset = LoadStored<f32>(record, kShaftOffset);
    StoreStored<f32>(b, C::kOffsetSum, offset + LoadStored<f32>(record, kShaftParamC));
    const f32 quality = LoadStored<f32>(record, kShaftQuality);
    const f32 params[4] = {LoadStored<f32>(record, kShaftParamA), coneCos, LoadStored<f32>(record, kShaftParamB),
                           quality};
    PutFloats(b, C::kParamA, params, 4);
    const f32 falloff = LoadStored<f32>(record, kShaftFalloff);
    // Falloff 2 with quality 3 stores 1 / 8 = 0.125; quality 0 stores the falloff unchanged.
    StoreStored<f32>(b, C::kFalloff, quality != 0.0f ? 1.0f / std::pow(falloff, quality) : falloff);
    StoreStored<f32>(b, C::kOffset, offset);
    StoreStored<f32>(b, C::kConstB, LoadStored<f32>(record, kShaftConstB));
    WriteFadeConstants(out, LoadLightFade(record), segStart, segEnd);
    const f32 intensity = LoadStored<f32>(record, kIntensity);
    PutVector(b, C::kColour, LoadVector3(record, kLightColour) * intensity, 1.0f);
    StoreStored<f32>(b, C::kShadowMapIndex, static_cast<f32>(shadowMapIndex));
}

void FillAirLightConstants(SGAirLightConstants* out, const u8* record, const CMatrix44& world)
{
    u8* b = out->bytes;
    std::memset(b, 0, sizeof out->bytes);
    PutMatrix(b, 0, world);
    PutVector3(b, 64, LoadVector3(record, kLightPosition));
    StoreStored<f32>(b, 76, LoadStored<f32>(record, NLightEffectField::kAirLightParam));
    PutVector3(b, 80, LoadVector3(record, kLightDirection));
    const SGDistanceFade fade = LoadLightFade(record);
    StoreStored<f32>(b, 92, fade.fadeInFloor);
    // Unlike the shaft's colour, this one is not multiplied by the record's intensity.
    PutVector3(b, 96, LoadVector3(record, kLightColour));
    StoreStored<f32>(b, 108, fade.fadeOutFloor);
    f32 ramps[4];
    GetDistanceFadeRamps(fade, ramps);
    PutFloats(b, 112, ramps, 4);
}
} // namespace NZyrEngine
