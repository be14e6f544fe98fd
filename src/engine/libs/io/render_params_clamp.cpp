/*
 * Forces a render-parameter set into range in place, field by field, through three float helpers:
 * a lower bound, a closed range and a pair ordered by its minimum. ClampRenderParams is the entry
 * point. Fog, film grain and screen tint have routines of their own because each occurs twice,
 * once in the main set and once in an alternate one. Values are overwritten without any report, so
 * a caller that needs the originals must copy them first.
 */
#include "io/render_params_clamp.h"

#include "io/render_params.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
// Lower bound only; NaN gives the bound.
void AtLeast(f32& value, f32 low)
{
    // The test is negated because every ordered comparison with NaN is false; value < low would
    // let a NaN through.
    if (!(value >= low))
        value = low;
}

// [low, high]; NaN gives low.
void Within(f32& value, f32 low, f32 high)
{
    // NaN is caught by this first branch, so the upper test below only sees real numbers.
    if (!(value >= low))
        value = low;
    else if (value > high)
        value = high;
}

// A colour: every channel at least 0, the last one at most 1.
void ClampColour(f32 (&colour)[4])
{
    // This loop must run before the cap on the last channel: std::min(NaN, 1.0f) returns its first
    // argument, so a NaN has to be 0 by then.
    for (f32& channel : colour)
        AtLeast(channel, 0.0f);
    colour[3] = std::min(colour[3], 1.0f);
}

// The maximum of a pair raised to the minimum (a NaN maximum becomes the minimum).
void Ordered(f32 minimum, f32& maximum)
{
    if (!(maximum >= minimum))
        maximum = minimum;
}

void ClampFog(CFogParams& fog)
{
    ClampColour(fog.colour);
    // The minimum wins: distances 50 and 20 become 50 and 50.
    Ordered(fog.distances[0], fog.distances[1]);
    Ordered(fog.distances[2], fog.distances[3]);
    ClampColour(fog.colourB);
    ClampColour(fog.colourC);
    AtLeast(fog.blur, 0.0f);
    Within(fog.value20, 0.0f, 2.0f);
}

void ClampFilmGrain(CFilmGrainParams& grain)
{
    Within(grain.values[0], 0.0f, 1.0f);
    Within(grain.values[1], 0.0f, 1.0f);
    // The lower bound is above zero, so a size of 0 comes out as 0.001.
    Within(grain.values[2], 0.001f, 110000.0f);
}

// The tint's colour and values at least 0; the alternate tint leaves its intensity and shifts unranged.
void ClampScreenTint(CScreenTintParams& tint, bool main)
{
    for (f32& channel : tint.colour)
        AtLeast(channel, 0.0f);
    for (f32& value : tint.values)
        AtLeast(value, 0.0f);
    if (!main)
        return;
    AtLeast(tint.intensity, 0.0f);
    for (f32& shift : tint.shifts)
        Within(shift, -1.0f, 1.0f);
}
} // namespace

// params must not be null. A second run with the same largestNear changes nothing further.
void ClampRenderParams(SRenderParams* params, f32 largestNear)
{
    SRenderParams& p = *params;
    if (!(p.shadow.distance >= largestNear))
        p.shadow.distance = largestNear;

    if (p.dofQuality.count == 0)
        p.dofQuality.count = 1;
    AtLeast(p.bokeh.value1, 0.0f);
    AtLeast(p.bokeh.value2, 0.0f);
    // The unsigned cast makes one std::min cover both ends: -1 turns into 4294967295 and ends as
    // 7, so negative values land on the largest operator, not on 0.
    p.toneMapping.op = static_cast<i32>(std::min(static_cast<u32>(p.toneMapping.op), 7u));
    for (f32& value : p.toneMapping.curve)
        AtLeast(value, 0.0f);
    AtLeast(p.toneMapping.whitePoint, 0.0f);

    AtLeast(p.exposure.value2, 0.0001f);
    Ordered(p.exposure.minimum, p.exposure.maximum);
    AtLeast(p.exposure.value5, 0.0f);
    // The value is unsigned, so only the upper end needs a test.
    p.exposure.value6 = std::min(p.exposure.value6, 255u);

    AtLeast(p.bloom.value4, 0.0f);
    ClampFog(p.fog);

    AtLeast(p.motionBlur.strength, 0.0f);
    Within(p.motionBlur.value2, 0.0f, 32.0f);
    Within(p.motionBlur.value3, 0.0f, 1.0f);

    AtLeast(p.ssao.values[0], 0.0001f);
    AtLeast(p.ssao.values[1], 0.0001f);
    AtLeast(p.ssao.values[2], 0.0f);
    AtLeast(p.ssao.values[3], 0.0f);
    // Index 4 is passed over on purpose of range: it has none here and keeps its value.
    AtLeast(p.ssao.values[5], 0.00001f);

    ClampScreenTint(p.screenTint, true);

    AtLeast(p.shadow.value6, 0.00001f);
    // Same cast as for the tone-mapping operator: a negative quality ends as 6.
    p.fxaa.quality = static_cast<i32>(std::min(static_cast<u32>(p.fxaa.quality), 6u));
    Within(p.tesselation.values[0], 0.0f, 1.0f);
    Within(p.tesselation.values[1], 0.0f, 1.0f);
    AtLeast(p.tesselation.values[2], 1.0f);
    AtLeast(p.tesselation.values[3], 0.0f);
    AtLeast(p.tesselation.values[4], 0.0f);
    AtLeast(p.lensFlare.value0, 0.0f);
    AtLeast(p.lensFlare.value1, 0.0f);
    AtLeast(p.lensDirt.value0, 0.0f);
    AtLeast(p.lensDirt.value1, 0.0f);
    ClampFilmGrain(p.filmGrain);
    AtLeast(p.outline.intensity, 0.0f);

    Within(p.altDof.dof.strength, 0.0f, 1.0f);
    ClampFog(p.altFog.fog);
    ClampScreenTint(p.altScreenTint.tint, false);
    AtLeast(p.altLensFlare.value1, 0.0f);
    AtLeast(p.altLensFlare.value2, 0.0f);
    AtLeast(p.altLensDirt.dirt.value0, 0.0f);
    AtLeast(p.altLensDirt.dirt.value1, 0.0f);
    Within(p.altDistortion.distortion.amount, -1.0f, 1.0f);
    AtLeast(p.altVignette.vignette.value0, 0.001f);
    ClampFilmGrain(p.altFilmGrain.grain);

    Within(p.dof.strength, 0.0f, 1.0f);
    p.lensBokeh.shape = std::min(p.lensBokeh.shape, 7u);
    for (f32& value : p.lensBokeh.values)
        AtLeast(value, 0.0f);
    Within(p.distortion.amount, -1.0f, 1.0f);
    AtLeast(p.vignette.value0, 0.001f);
}
} // namespace NZyrEngine
