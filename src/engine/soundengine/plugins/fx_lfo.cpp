/*
 * Generates low-frequency modulation curves for effects, with one oscillator per channel.
 * CAuFxLfoSet::Allocate derives a start phase for each channel from the layout and spread mode and
 * seeds the oscillators; Update later changes rate, shape and smoothing while they keep their
 * place in the cycle. Generate fills a block from the stored phase and filter memory and normally
 * saves both for the next block. Phase is held in radians for the sine and in cycles for the other
 * shapes, so code touching it must know the waveform.
 */
#include "engine/soundengine/plugins/fx_lfo.h"

#include "engine/soundengine/core/au_random.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kLfoTwoPi = 6.2831855f;
constexpr f32 kLfoHalfPi = 1.5707964f;
constexpr f32 kLfoPi = 3.1415927f;

// Odd polynomial for sin on [0, pi/2].
f32 SinePoly(f32 x)
{
    const f32 x2 = x * x;
    // Close to exact at the upper end too: pi/2 gives about 1.0. Outside the range the error
    // grows, so callers fold the phase first.
    return x * (0.9999966f + x2 * (-0.16664828f + x2 * (0.008306325f - 0.00018363654f * x2)));
}

f32 Period(u32 waveform) { return waveform == kAuLfoSine ? kLfoTwoPi : 1.0f; }

// Samples of a segment ending at boundary, from the phase at increment 1 / t, within the samples left.
u32 SegmentSamples(f32 boundary, f32 phase, f32 t, u32 left)
{
    // Rounding up lets the last sample land on or just past the boundary: from 0.1 to 0.5 at
    // increment 0.25 is 0.4 * 4 = 1.6, so 2 samples, ending at 0.6.
    const f32 count = std::ceil((boundary - phase) * t);
    // Written as a negation so that NaN also yields 0, as does a phase already past the boundary.
    if (!(count > 0.0f))
        return 0;
    // Compared as floats before the cast, because a very slow oscillator gives counts too large
    // for u32.
    return count >= static_cast<f32>(left) ? left : static_cast<u32>(count);
}
} // namespace

f32 AuFxLfoSmoothingFeedback(f32 sampleRate, const AuFxLfoParams& params)
{
    f32 s = params.smoothing;
    if (!(s > 0.0f) || !(sampleRate > 0.0f))
        return 0.0f;
    if (s > 1.0f)
        s = 1.0f;
    // A zero or negative frequency would put the corner at infinity; a tiny positive one keeps the filter defined
    // (the oscillator itself stays frozen).
    double f = params.frequency;
    if (!(f > 1e-6))
        f = 1e-6;
    const double nyquist = 0.5 * sampleRate;
    // w is (f / nyquist) to the power s, so the corner slides geometrically from Nyquist at s = 0
    // to f at s = 1. At 48000 Hz with f = 2.4 and s = 0.5, w is 0.01 and the corner 240 Hz.
    const double w = std::exp(-double{s} * std::log(nyquist / f));
    const double c = std::cos(2.0 * 3.141592653589793 * w * nyquist / sampleRate);
    const double k = 2.0 - c;
    const double b = std::sqrt(k * k - 1.0) - k;
    return std::isfinite(b) ? static_cast<f32>(b) : 0.0f;
}

void CAuFxLfo::Configure(f32 sampleRate, const AuFxLfoParams& params)
{
    const f32 feedback = AuFxLfoSmoothingFeedback(sampleRate, params);
    // A gain of 1 + feedback passes a constant unchanged: feedback -0.9 gives y = 0.1 * x + 0.9 *
    // y, which settles at x.
    SetParams(sampleRate, params, 1.0f + feedback, feedback);
}

void CAuFxLfo::SetParams(f32 sampleRate, const AuFxLfoParams& params, f32 gain, f32 feedback)
{
    f32 inc = sampleRate > 0.0f ? params.frequency / sampleRate : 0.0f;
    // At most a quarter cycle per sample: every segment makes progress and a value overshoots its segment by
    // less than a quarter cycle, so the shapes' formulas stay bounded. NaN stops the oscillator.
    if (!(inc == inc))
        inc = 0.0f;
    if (inc > 0.25f)
        inc = 0.25f;
    if (inc < -0.25f)
        inc = -0.25f;
    // Converted after the clamp, so the limit is a quarter cycle in either unit.
    if (params.waveform == kAuLfoSine)
        inc *= kLfoTwoPi;
    increment = inc;
    g = gain;
    b = feedback;
    // Compared before waveform is overwritten below: the old phase is rescaled to keep its place
    // in the cycle, so pi on a sine becomes 0.5 on a triangle.
    const bool wasSine = waveform == kAuLfoSine;
    const bool isSine = params.waveform == kAuLfoSine;
    if (wasSine && !isSine)
        phase *= 0.15915494f;
    else if (!wasSine && isSine)
        phase *= kLfoTwoPi;
    waveform = params.waveform;
}

void CAuFxLfo::SetInitialPhase(f32 sampleRate, const AuFxLfoParams& params, f32 degrees)
{
    Configure(sampleRate, params);
    const f32 unit = Period(params.waveform);
    f32 p = std::isfinite(degrees) ? std::fmod(degrees, 360.0f) * 0.0027777778f * unit : 0.0f;
    // Moves the start to the rising zero crossing, as the sine has at 0 degrees: a triangle at
    // 0.25 gives 4 * 0.25 - 1 = 0, a rising saw at 0.5 gives 2 * 0.5 - 1 = 0.
    if (params.waveform == kAuLfoTriangle)
        p += 0.25f;
    else if (params.waveform == kAuLfoSawUp)
        p += 0.5f;
    // Brings the sum back into one period: a rising saw at 270 degrees is 0.75 + 0.5 = 1.25, hence
    // 0.25.
    if (p < 0.0f)
        p += unit;
    if (p >= unit)
        p -= unit;
    phase = std::fmod(p, unit);
}

void CAuFxLfo::Generate(f32* out, u32 n, f32 newDepth, f32 oldDepth, f32 pulseWidth)
{
    // Nothing is written to out for an unknown waveform.
    if (waveform > kAuLfoSawDown || n == 0)
        return;
    // The depth steps before each sample is written, so the block ends on newDepth: 0 to 1 over 4
    // samples gives 0.25, 0.5, 0.75, 1.
    const f32 step = (newDepth - oldDepth) / static_cast<f32>(n);
    f32 d = oldDepth;
    // The floor keeps 1 / inc finite for a stopped oscillator. Negative increments land on it too.
    const f32 inc = increment > 1e-8f ? increment : 1e-8f;
    const f32 t = 1.0f / inc;
    const f32 period = Period(waveform);
    f32 p = phase;
    if (!(p >= 0.0f && p < period))
        p = std::isfinite(p) ? std::fmod(std::fabs(p), period) : 0.0f;
    f32 filtered = y;
    if (!(pulseWidth >= 0.0f))
        pulseWidth = 0.0f;
    if (pulseWidth > 1.0f)
        pulseWidth = 1.0f;

    u32 written = 0;
    // Runs count samples of one segment: advance, glide the depth, write value(phase, depth).
    auto run = [&](f32 boundary, auto value) {
        // Segments run in order and share p and written, so a block that starts mid-cycle gets 0
        // samples from those already passed.
        const u32 count = SegmentSamples(boundary, p, t, n - written);
        for (u32 i = 0; i < count; ++i)
        {
            p += inc;
            d += step;
            out[written++] = value(p, d);
        }
    };
    auto smooth = [&](f32 target) {
        // One-pole low-pass whose memory carries over between segments. The sine branch does not
        // use it.
        filtered = g * target - b * filtered;
        return filtered;
    };
    while (written < n)
    {
        switch (waveform)
        {
        case kAuLfoSine:
            // Each quarter is folded onto [0, pi/2] for SinePoly, with the sign flipped in the
            // second half.
            run(kLfoHalfPi, [](f32 x, f32 depth) { return depth * SinePoly(x); });
            run(kLfoPi, [](f32 x, f32 depth) { return depth * SinePoly(kLfoPi - x); });
            run(kLfoPi + kLfoHalfPi, [](f32 x, f32 depth) { return -depth * SinePoly(x - kLfoPi); });
            run(kLfoTwoPi, [](f32 x, f32 depth) { return -depth * SinePoly(kLfoTwoPi - x); });
            break;
        case kAuLfoTriangle:
            run(0.5f, [&](f32 x, f32 depth) { return smooth((4.0f * x - 1.0f) * depth); });
            run(1.0f, [&](f32 x, f32 depth) { return smooth(((1.0f - x) * 4.0f - 1.0f) * depth); });
            break;
        case kAuLfoSquare:
            // At pulse width 0 this segment gets no samples and the output heads for -depth
            // throughout.
            run(pulseWidth, [&](f32, f32 depth) { return smooth(depth); });
            run(1.0f, [&](f32, f32 depth) { return smooth(-depth); });
            break;
        case kAuLfoSawUp:
            run(1.0f, [&](f32 x, f32 depth) { return smooth((2.0f * x - 1.0f) * depth); });
            break;
        default:
            run(1.0f, [&](f32 x, f32 depth) { return smooth((1.0f - 2.0f * x) * depth); });
            break;
        }
        // Subtracting the period keeps the overshoot, so the rate does not drift. A block that
        // fills mid-cycle keeps its phase.
        if (written < n || p >= period)
            p -= period;
        // Rounding can end the last segment just short of the period, which would leave a slightly
        // negative phase.
        if (p < 0.0f)
            p = 0.0f;
    }
    // A stopped oscillator saves nothing, so the next block starts from the same phase and filter
    // memory.
    if (increment == 0.0f)
        return;
    y = filtered;
    increment = inc;
    phase = std::fmod(p, period);
}

void AuFxLfoInitialPhases(AuChannelLayout layout, const AuFxLfoParams& params, f32* phases)
{
    const u32 count = AuLayoutChannels(layout);
    const u32 mask = AuLayoutMask(layout);
    const f32 s = std::isfinite(params.phaseSpread) ? params.phaseSpread : 0.0f;
    const bool centre = (mask & kAuSpeakerCentre) != 0;
    const bool surround = (mask & (kAuSpeakerBackLeft | kAuSpeakerSideLeft)) != 0;
    const bool sixOrMore = count >= 6;
    for (u32 i = 0; i < count; ++i)
        phases[i] = 0.0f;
    // Drops indices beyond the layout: in mode 0, six channels with a centre and surrounds reach
    // index 6, which does not exist.
    auto set = [&](u32 index, f32 value) {
        if (index < count)
            phases[index] = value;
    };
    switch (params.spreadMode)
    {
    // Left against right: right-hand channels get the full spread, the centre half of it.
    case 0:
    {
        u32 next = 0;
        if (mask & kAuSpeakerFrontRight)
        {
            set(1, s);
            next = 2;
            if (centre)
            {
                set(2, s * 0.5f);
                next = 3;
            }
        }
        if (surround)
        {
            set(next, 0.0f);
            set(next + 1, s);
            if (sixOrMore)
            {
                set(next + 2, 0.0f);
                set(next + 3, s);
            }
        }
        break;
    }
    // Front against back: the fronts stay at 0, and k is the index of the first surround.
    case 1:
        if (surround)
        {
            const u32 k = centre ? 3u : 2u;
            set(k, s);
            set(k + 1, s);
            if (sixOrMore)
            {
                set(k + 2, s * 0.5f);
                set(k + 3, s * 0.5f);
            }
        }
        break;
    case 2:
        if (surround)
        {
            set(1, s * 0.5f);
            u32 k = 2;
            if (centre)
            {
                set(2, s * 0.25f);
                k = 3;
            }
            set(k, s * 0.5f);
            set(k + 1, s);
            if (sixOrMore)
            {
                set(k + 2, s * 0.25f);
                set(k + 3, s * 0.75f);
            }
        }
        else if (mask & (kAuSpeakerFrontLeft | kAuSpeakerFrontRight))
        {
            set(1, s);
            if (centre)
                set(2, s * 0.5f);
        }
        break;
    case 3:
    {
        // Channel 0 keeps 0, and so does the last channel when the layout has an LFE. The factor
        // below is 1 / 32767.
        const u32 k = count - ((mask & kAuSpeakerLfe) && count ? 1u : 0u);
        for (u32 i = 1; i < k; ++i)
            phases[i] = static_cast<f32>(AuRand()) * 3.0518509e-5f * s;
        break;
    }
    default:
        break;
    }
    const f32 initial = std::isfinite(params.initialPhase) ? params.initialPhase : 0.0f;
    for (u32 i = 0; i < count; ++i)
        phases[i] += initial;
}

AuChannelLayout AuFxProcessedLayout(AuChannelLayout layout, bool centre, bool lfe)
{
    u32 count = AuLayoutChannels(layout);
    u32 mask = AuLayoutMask(layout);
    // Requires left, right and centre together, so a mono centre layout keeps its only channel.
    if (!centre && (mask & 0x7) == 0x7 && count)
    {
        mask &= ~kAuSpeakerCentre;
        --count;
    }
    if (!lfe && (mask & kAuSpeakerLfe) && count)
    {
        mask &= ~kAuSpeakerLfe;
        --count;
    }
    return AuMakeLayout(count, AuLayoutKind(layout), mask);
}

AuResult CAuFxLfoSet::Allocate(CAuPluginAllocator& allocator, AuChannelLayout layout, f32 sampleRate,
                               const AuFxLfoParams& params)
{
    // Releases an earlier set first; if the allocation below fails, the set is left empty.
    Free(allocator);
    const u32 channels = AuLayoutChannels(layout);
    if (channels == 0)
        return kAuSuccess;
    auto* array = static_cast<CAuFxLfo*>(allocator.Malloc(sizeof(CAuFxLfo) * channels));
    if (!array)
        return kAuInsufficientMemory;
    f32 phases[256];
    AuFxLfoInitialPhases(layout, params, phases);
    for (u32 i = 0; i < channels; ++i)
    {
        // The memory is raw, and SetInitialPhase reads the old waveform and phase, so they must be
        // zeroed first.
        std::memset(&array[i], 0, sizeof(CAuFxLfo));
        array[i].SetInitialPhase(sampleRate, params, phases[i]);
    }
    lfos = array;
    count = channels;
    return kAuSuccess;
}

void CAuFxLfoSet::Update(f32 sampleRate, const AuFxLfoParams& params)
{
    // Computed once, as all channels share the same settings. Start phases and spread are not
    // applied again here; that takes a new Allocate.
    const f32 feedback = AuFxLfoSmoothingFeedback(sampleRate, params);
    for (u32 i = 0; i < count; ++i)
        lfos[i].SetParams(sampleRate, params, 1.0f + feedback, feedback);
}

void CAuFxLfoSet::Free(CAuPluginAllocator& allocator)
{
    allocator.Free(lfos);
    lfos = nullptr;
    count = 0;
}
} // namespace NZyrEngine
