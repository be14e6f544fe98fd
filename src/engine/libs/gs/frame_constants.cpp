/*
 * Fills the shader constant block from the render parameters and settings, writing values at fixed
 * byte offsets that the shaders' layout has to match. SetFrameConstantDefaults sets the starting
 * state and BuildFrameConstants then updates the block in place, so what a build skips keeps its
 * earlier value, such as the random values while paused. Slots for alternate effect groups take
 * the main parameters when the group is off, and a group that is on also counts towards the
 * alternate flags worked out near the end. UpdateViewDepthConstants works separately, on a view's
 * own block.
 */
#include "gs/frame_constants.h"

#include "gs/render_constants.h"
#include "gs/render_settings.h"
#include "gs/render_work_records.h"
#include "io/render_params.h"
#include "numerics/random.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Stands in the outline range slots for a range that is not set.
constexpr f32 kLargestFloat = std::numeric_limits<f32>::max();

// Writes count floats at a byte offset of the block.
void Floats(u8* block, u32 offset, const f32* values, u32 count)
{
    std::memcpy(block + offset, values, count * sizeof(f32));
}

void Float(u8* block, u32 offset, f32 value)
{
    // Copying bytes avoids forming a float pointer into a byte array, so neither alignment nor
    // aliasing rules are broken.
    std::memcpy(block + offset, &value, sizeof value);
}

void Word(u8* block, u32 offset, u32 value)
{
    std::memcpy(block + offset, &value, sizeof value);
}

u32 ReadWord(const u8* block, u32 offset)
{
    u32 value = 0;
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

// A colour's three channels times an intensity, then the fourth value as stored.
void ScaledColour(u8* block, u32 offset, const f32 colour[4], f32 intensity)
{
    const f32 out[4] = {colour[0] * intensity, colour[1] * intensity, colour[2] * intensity, colour[3]};
    Floats(block, offset, out, 4);
}

// The nine unit directions of the block: z spread evenly, azimuth stepped by the golden angle.
void PutDirections(u8* block)
{
    for (u32 i = 0; i < 9; ++i)
    {
        // The heights run from -8/9 for i = 0 through 0 for i = 4 to 8/9 for i = 8, so no
        // direction points straight along z.
        const f64 z = (2.0 * i + 1.0) / 9.0 - 1.0;
        const f64 azimuth = i * 137.50776 * 3.14159265358979323846 / 180.0;
        // The radius of the circle at height z, which makes the direction's length 1.
        const f64 r = std::sqrt(1.0 - z * z);
        const f32 direction[4] = {static_cast<f32>(r * std::cos(azimuth)), static_cast<f32>(r * std::sin(azimuth)),
                                  static_cast<f32>(z), 0.0f};
        // Nine directions of 16 bytes fill 784 to 927 and end right where the outline values
        // begin.
        Floats(block, 784 + i * 16, direction, 4);
    }
}

// The fog group (main or alternate) as the block stores its main copy: colours scaled by their intensities.
void PutFog(u8* block, const CFogParams& fog)
{
    // The group fills the 64 bytes from 176 to 239, the stretch BuildFrameConstants copies when
    // there is no alternate fog. Distances are not scaled.
    ScaledColour(block, 176, fog.colour, fog.intensity);
    Floats(block, 192, fog.distances, 4);
    ScaledColour(block, 208, fog.colourB, fog.intensityB);
    ScaledColour(block, 224, fog.colourC, fog.intensityC);
}

void PutOutlines(u8* block, const COutlineParams& outline)
{
    if (!IsOutlinePassEnabled())
    {
        // With the pass off only the intensity is zeroed; the other outline values keep what the
        // block held.
        Float(block, 928, 0.0f);
        return;
    }
    Float(block, 928, outline.intensity);
    Float(block, 932, 1.0f - std::clamp(outline.value26, 0.0f, 1.0f));
    // The angle is in degrees and is measured from the vertical: 0 gives the offset (0, -length),
    // and 90 gives (-length, 0).
    const f32 q = 1.5707964f - outline.offsetAngle * 0.017453292f;
    Float(block, 936, outline.offsetLength * -std::cos(q));
    Float(block, 940, outline.offsetLength * -std::sin(q));
    for (u32 i = 0; i < 4; ++i)
    {
        const f32* c = outline.colours[i];
        // Colour channels are converted from sRGB, while the fourth value is stored unchanged.
        const f32 linear[4] = {SrgbToLinear(c[0]), SrgbToLinear(c[1]), SrgbToLinear(c[2]), c[3]};
        Floats(block, 944 + i * 16, linear, 4);
    }
    for (u32 i = 0; i < 4; ++i)
    {
        // A range whose flag is clear is left alone and relies on the caller having filled its
        // slots with the largest float beforehand.
        if ((outline.flags & (1u << i)) == 0)
            continue;
        const f32 low = outline.ranges[i][0];
        const f32 high = outline.ranges[i][1];
        // Stores the inverse width and the upper end: a range of 10 to 20 gives 0.1 and 20. The
        // test prevents a division by zero for an empty range, whose inverse width then stays at
        // the largest float.
        if (high > low)
            Float(block, 1008 + i * 4, 1.0f / (high - low));
        Float(block, 1024 + i * 4, high);
    }
}
} // namespace

SGFrameConstants::SGFrameConstants()
{
    SetFrameConstantDefaults(values);
}

void SetFrameConstantDefaults(u8* block)
{
    // Clears the block first, so offsets not named below start at zero, including the alternate
    // flag at 600 that BuildFrameConstants reads before writing.
    std::memset(block, 0, kRenderConstantBytes);
    Word(block, 12, IsAmbientOcclusionEnabled() ? 1 : 0);
    Float(block, 104, 1.0f);
    Float(block, 108, 1.0f);
    Float(block, 676, 10.0f);
    Float(block, 680, 100.0f);
    const f32 ambient[8] = {1.0f, 0.0f, 0.33f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    Floats(block, 704, ambient, 8);
    PutDirections(block);
    Float(block, 928, 1.0f);
    Float(block, 932, 0.5f);
    Float(block, 936, -1.5f);
    Float(block, 940, -1.5f);
    // Four outline colours of four floats each, set to opaque white; the next loop marks the four
    // ranges as unset.
    for (u32 offset = 944; offset < 1008; offset += 4)
        Float(block, offset, 1.0f);
    for (u32 offset = 1008; offset < 1040; offset += 4)
        Float(block, offset, kLargestFloat);
}

f32 ToneMappingCurve(f32 a, f32 b, f32 c, f32 d, f32 x)
{
    // A filmic curve as a ratio of two quadratics. The 0.03333333 subtracted below is 0.01 / 0.3,
    // so for a nonzero d the curve passes through 0 at x = 0.
    const f32 denominator = (a * x + b) * x + d * 0.3f;
    // Happens for instance when a, b and d are all zero; returning 1 avoids an infinite or NaN
    // constant.
    if (denominator == 0.0f)
        return 1.0f;
    return ((a * x + c * b) * x + d * 0.01f) / denominator - 0.03333333f;
}

f32 SrgbToLinear(f32 c)
{
    // The standard sRGB decoding with its divisions folded into factors: 0.9478673 is 1 / 1.055
    // and 0.07739938 is 1 / 12.92. Negative input takes the linear branch, so pow gets no negative
    // base.
    if (c > 0.04045f)
        return std::pow(c * 0.9478673f + 0.0521327f, 2.4f);
    return c * 0.07739938f;
}

f32 RandomSigned(CRandom* random)
{
    const u32 r = random->NextU32();
    // The low 23 random bits become the mantissa of a float in [1, 2), without a division.
    const f32 f = std::bit_cast<f32>((r & 0x007FFFFFu) | 0x3F800000u);
    // The top bit picks the sign. The result lies in [-1, 0) or (0, 1] and is never 0: r = 0 gives
    // -1, and 0x80000000 gives 1.
    return (r & 0x80000000u) != 0 ? 2.0f - f : f - 2.0f;
}

void BuildFrameConstants(SGFrameConstants* constants, const SRenderParams& p, bool paused)
{
    u8* b = constants->values;
    const SRenderSettings& settings = GetRenderSettings();
    // Scales the depth-of-field strengths below, so that they follow the current rendering
    // resolution.
    const f32 scale = IsDynamicResolutionEnabled() ? GetDynamicResolutionScale() : GetResolutionScale();
    const f32 limit = settings.dofStrengthLimit;
    const bool bloom = settings.bloom != 0;
    const bool flares = AreLensFlaresEnabled();
    bool altWanted = false;
    // An alternate group's values when its flag is set (and the extra condition holds).
    const auto alt = [&altWanted](u32 flags, bool extra = true) {
        // Besides answering, the call records that an alternate group is wanted, so each group has
        // to be asked before the flags at 600 are worked out.
        const bool on = (flags & 1u) != 0 && extra;
        altWanted |= on;
        return on;
    };

    Word(b, 8, 0);
    Word(b, 12, IsAmbientOcclusionEnabled() ? 1 : 0);
    for (u32 i = 0; i < 3; ++i)
    {
        // Each ambient colour is four floats with its intensity last. The three results go to 20,
        // 32 and 48, so bytes 44 to 47 are not written here.
        const f32* c = &p.ambient.colours[i * 4];
        const f32 scaled[3] = {c[0] * c[3], c[1] * c[3], c[2] * c[3]};
        Floats(b, i == 0 ? 20 : (i == 1 ? 32 : 48), scaled, 3);
    }

    // Depth of field.
    const f32 strength = std::min(std::max(std::min((p.dof.strength + p.dof.strengthOffset) * scale, limit), 0.0f),
                                  1.0f);
    // The scaled sum is capped by the setting first and then held in [0, 1]: 0.8 plus an offset of
    // 0.4 at scale 0.5 gives 0.6, unless the limit is lower.
    Float(b, 60, strength);
    // The focus distance and its offset shift all four distances together and leave their spacing
    // alone.
    const f32 d = p.dof.distance + p.dof.distanceOffset;
    const f32 distances[4] = {p.dof.distances[0] + d, p.dof.distances[1] + d, p.dof.distances[2] + d,
                              p.dof.distances[3] + d};
    Floats(b, 64, distances, 4);
    if (alt(p.altDof.flags))
    {
        Float(b, 324, std::min(p.altDof.dof.strength * scale, limit));
        const f32 e = p.altDof.dof.distance;
        const f32 altDistances[4] = {p.altDof.dof.distances[0] + e, p.altDof.dof.distances[1] + e,
                                     p.altDof.dof.distances[2] + e, p.altDof.dof.distances[3] + e};
        Floats(b, 328, altDistances, 4);
    }
    else
    {
        Float(b, 324, strength);
        Floats(b, 328, distances, 4);
    }

    // Chromatic aberration.
    const f32* ab = p.chromAber.values;
    // The seven main values are scattered: the first four at 80, the sixth and seventh at 96 and
    // 100, the fifth at 632. The alternate copy at 640 holds all seven in order.
    Floats(b, 80, ab, 4);
    Float(b, 96, ab[5]);
    Float(b, 100, ab[6]);
    Float(b, 632, ab[4]);
    Floats(b, 640, alt(p.altChromAber.flags) ? p.altChromAber.aberration.values : ab, 7);

    // Tone mapping and exposure.
    const f32* curve = p.toneMapping.curve;
    // Evaluates the curve once at the white point on the CPU, with the same four parameters that
    // are stored at 112.
    Float(b, 104, ToneMappingCurve(curve[0], curve[1], curve[2], curve[3], p.toneMapping.whitePoint));
    Float(b, 108, p.toneMapping.op == 7 ? 1.46f : 1.0f);
    Floats(b, 112, curve, 4);
    Float(b, 128, p.toneMapping.whitePoint);
    Float(b, 132, p.exposure.exposure);
    Float(b, 136, (p.exposure.flags & 1u) != 0 ? 1.0f : 0.0f);
    Float(b, 140, p.exposure.value2 * 0.5f);
    Float(b, 144, p.exposure.minimum);
    Float(b, 148, p.exposure.maximum);
    Float(b, 152, p.exposure.value7);

    // Bloom.
    Float(b, 156, bloom ? p.bloom.intensity : 0.0f);
    Float(b, 164, p.bloom.value2);
    Float(b, 168, p.bloom.value4);
    // With bloom switched off in the settings the alternate group counts as not wanted, and both
    // intensities become 0.
    const bool altBloom = alt(p.altBloom.flags, bloom);
    Float(b, 384, altBloom ? p.altBloom.intensity : (bloom ? p.bloom.intensity : 0.0f));
    Float(b, 388, altBloom ? p.altBloom.value2 : p.bloom.value2);

    // Fog.
    Float(b, 172, p.fog.value20 * 0.02f);
    // Must come before the fallback below, which copies the finished main fog out of the block.
    PutFog(b, p.fog);
    Float(b, 320, p.fog.blur);
    if (alt(p.altFog.flags))
    {
        const CFogParams& fog = p.altFog.fog;
        Floats(b, 416, fog.colour, 4);
        Floats(b, 432, fog.distances, 4);
        Floats(b, 448, fog.colourB, 4);
        Floats(b, 464, fog.colourC, 4);
        Float(b, 484, fog.blur);
    }
    else
    {
        // Copies the 64 bytes PutFog wrote, so the colours arrive already multiplied by their
        // intensities.
        std::memmove(b + 416, b + 176, 64);
        Float(b, 484, p.fog.blur);
    }

    // Screen tint.
    const CScreenTintParams& tint = p.screenTint;
    const f32 tinted[3] = {tint.colour[0] * tint.intensity, tint.colour[1] * tint.intensity,
                           tint.colour[2] * tint.intensity};
    Floats(b, 240, tinted, 3);
    Floats(b, 252, tint.values, 5);
    const CScreenTintParams& altTint = p.altScreenTint.tint;
    // This group is switched by flag bit 1, not bit 0 as the others are, so it cannot use alt and
    // has to update altWanted itself.
    const bool useAltTint = (altTint.flags & 2u) != 0;
    altWanted |= useAltTint;
    const CScreenTintParams& chosen = useAltTint ? altTint : tint;
    const f32 tintValues[8] = {chosen.colour[0], chosen.colour[1], chosen.colour[2], chosen.values[0],
                               chosen.values[1], chosen.values[2], chosen.values[3], chosen.values[4]};
    Floats(b, 496, tintValues, 8);
    Floats(b, 544, &tint.shifts[0], 3);
    Float(b, 556, tint.value19);
    Floats(b, 560, &tint.shifts[3], 3);
    Floats(b, 576, &tint.shifts[6], 3);
    Word(b, 588, tint.flags & 1u);

    // Tessellation and lens effects.
    Floats(b, 272, p.tesselation.values, 5);
    Float(b, 292, p.lensFlare.value0);
    Float(b, 296, flares ? p.lensFlare.value1 : 0.0f);
    // Lens dirt is tied to the flare: a flare value of zero or less turns it off.
    Float(b, 300, p.lensFlare.value1 <= 0.0f ? 0.0f : p.lensDirt.value0);
    Float(b, 304, p.lensDirt.value1);
    Float(b, 308, p.vignette.value0);
    Float(b, 312, p.vignette.value1);
    Float(b, 316, p.distortion.amount);
    const bool altFlare = alt(p.altLensFlare.flags, flares);
    Float(b, 392, altFlare ? p.altLensFlare.value1 : p.lensFlare.value0);
    Float(b, 396, altFlare ? p.altLensFlare.value2 : p.lensFlare.value1);
    if (alt(p.altLensDirt.flags))
    {
        Float(b, 400, p.altLensFlare.value2 <= 0.0f ? 0.0f : p.altLensDirt.dirt.value0);
        Float(b, 404, p.altLensDirt.dirt.value1);
    }
    else
    {
        Float(b, 400, p.lensDirt.value0);
        Float(b, 404, p.lensDirt.value1);
    }
    u32 altDistortionFlags = 0;
    // The flags are stored as four separate bytes and are gathered into one word for alt to test.
    std::memcpy(&altDistortionFlags, p.altDistortion.distortion.flagBytes, 4);
    Float(b, 488, alt(altDistortionFlags) ? p.altDistortion.distortion.amount : p.distortion.amount);
    const bool altVignette = alt(p.altVignette.flags);
    Float(b, 624, altVignette ? p.altVignette.vignette.value0 : p.vignette.value0);
    Float(b, 628, altVignette ? p.altVignette.vignette.value1 : p.vignette.value1);
    Floats(b, 344, p.filmGrain.values, 3);
    Floats(b, 528, alt(p.altFilmGrain.flags) ? p.altFilmGrain.grain.values : p.filmGrain.values, 3);

    // Motion blur, shadows, ambient values, brightness.
    Float(b, 356, p.motionBlur.strength);
    Float(b, 360, p.motionBlur.value2);
    Float(b, 676, p.shadow.value6);
    // What is left of the scaled shadow distance beyond value6: a distance of 100 at setting 0.5
    // with value6 at 10 gives 40.
    Float(b, 680, p.shadow.distance * settings.cascadeDistance - p.shadow.value6);
    Floats(b, 704, &p.ambient.values[0], 8);
    // A bias of 0 gives a factor of 1, and 0.2 gives 0.9.
    Float(b, 608, 1.0f - 0.5f * settings.brightnessBias);
    Float(b, 492, p.altExposure.exposure);
    // A NaN alternate exposure compares unequal to zero but counts as zero.
    altWanted |= p.altExposure.exposure != 0.0f && !std::isnan(p.altExposure.exposure);

    // Random values, renewed only while the simulation runs.
    if (CRandom* random = GetThreadRandom(); random != nullptr && !paused)
        for (u32 i = 0; i < 4; ++i)
            Float(b, 368 + i * 4, RandomSigned(random));

    // Alternate-effects flags: the previous frame's alternate geometry or a wanted alternate group.
    const bool active = (ReadWord(b, 600) != 0 || altWanted) && (p.altFx.flags & 1u) != 0;
    // The word at 600 is input as well as output: its old value was read just above. Once set, it
    // keeps the flag up on later builds even if no group is wanted, until altFx loses its first
    // flag bit or something else writes 0 there.
    Word(b, 600, active ? 1 : 0);
    Word(b, 604, active && (p.altFx.flags & 2u) != 0 ? 1 : 0);

    // Has to run before PutOutlines, which skips ranges that are not flagged; otherwise a range
    // switched off since the last build would keep its old numbers.
    for (u32 offset = 1008; offset < 1040; offset += 4)
        Float(b, offset, kLargestFloat);
    PutOutlines(b, p.outline);
}

void UpdateViewDepthConstants(SGViewData* view)
{
    u8* block = view->constants.values;
    f32 nearPlane = 0.0f;
    f32 farPlane = 0.0f;
    std::memcpy(&nearPlane, block + 1488, 4);
    std::memcpy(&farPlane, block + 1492, 4);
    const f32 depth = farPlane - nearPlane;
    // Equal planes would divide by zero, and an infinite or NaN difference would spread into both
    // results; in these cases the two stored terms stay as they were.
    if (!(depth != 0.0f) || !std::isfinite(depth))
        return;
    const f32 r = 1.0f / depth;
    // The two depth terms of a perspective projection, where depth is the first plus the second
    // divided by view z. Planes at 1 and 5 give 1.25 and -1.25, so z = 1 maps to 0 and z = 5 to 1.
    Float(block, 1496, r * farPlane);
    Float(block, 1500, -(nearPlane * farPlane * r));
}
} // namespace NZyrEngine
