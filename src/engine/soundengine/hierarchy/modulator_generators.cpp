#include "engine/soundengine/hierarchy/modulator_generators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTwoPi = 2.0f * std::numbers::pi_v<f32>;
constexpr f32 kHalfPi = 0.5f * std::numbers::pi_v<f32>;
constexpr i64 kNoRelease = 0x7FFFFFFF;

// Rounds to the nearest multiple of 4 samples, so buffered segments start on whole steps of four.
i64 Round4(i64 samples) { return (samples + 2) & ~i64{3}; }

// sin x on 0..pi/2. The polynomial is summed in two independent halves (Estrin's scheme), which shortens the
// chain of dependent multiplications that one sample a frame waits on.
f32 SinQuarter(f32 x)
{
    const f32 x2 = x * x;
    const f32 x4 = x2 * x2;
    const f32 low = 0.9999966f - 0.16664828f * x2;
    const f32 high = 0.008306325f - 0.00018363654f * x2;
    return x * (low + x4 * high);
}

// The sine's level 0.5 + 0.5 sin p for p on 0..2 pi, without a branch on the quarter: the upper half is the lower
// one negated and each half is symmetric about its middle, so sin p = +-sin(min(a, pi - a)) with a = p mod pi. (Value
// mode takes one sample of many instances whose quarters follow no pattern.)
f32 SineLevel(f32 p)
{
    constexpr f32 kPi = std::numbers::pi_v<f32>;
    const bool upper = p >= kPi;
    const f32 a = upper ? p - kPi : p;
    const f32 half = upper ? -0.5f : 0.5f;
    return 0.5f + half * SinQuarter(std::min(a, kPi - a));
}

f32 Wrap(f32 phase, f32 period)
{
    if (phase >= 0.0f && phase < period)
        return phase;
    // A frame moves the phase by less than a period for every rate an LFO is meant for.
    if (phase >= period && phase < 2.0f * period)
        return phase - period;
    if (!std::isfinite(phase))
        return 0.0f;
    phase = std::fmod(phase, period);
    return phase < 0.0f ? phase + period : phase;
}

// Four samples, in vector registers where there are any.
using F4 = f32 __attribute__((vector_size(16)));

// Writes count samples of the ramp from before by slope per sample. In blocks of 16, the first four samples are
// the closed form before + slope x j and the other twelve step from them by 4, 8 and 12 slopes: one rounding more
// than the closed form, a third of its work.
void Ramp(f32* out, u32 count, f32 before, f32 slope)
{
    const F4 step4 = F4{} + slope * 4.0f;
    const F4 step8 = F4{} + slope * 8.0f;
    const F4 step12 = F4{} + slope * 12.0f;
    // Indices below 2^24 are whole floats: the index stepped by 16 is exact.
    F4 index = {0.0f, 1.0f, 2.0f, 3.0f};
    u32 j = 0;
    for (; j + 16 <= count; j += 16, index += 16.0f)
    {
        const F4 first = before + slope * index;
        const F4 rest[3] = {first + step4, first + step8, first + step12};
        std::memcpy(out + j, &first, sizeof(F4));
        std::memcpy(out + j + 4, &rest[0], sizeof(F4));
        std::memcpy(out + j + 8, &rest[1], sizeof(F4));
        std::memcpy(out + j + 12, &rest[2], sizeof(F4));
    }
    // A frame is far below 2^31 samples: a signed index converts to float in one instruction, the same values.
    for (i32 k = static_cast<i32>(j); k < static_cast<i32>(count); ++k)
        out[k] = before + slope * static_cast<f32>(k);
}

// Walks an envelope's segments over one frame, writing the samples when a buffer is given.
struct SEnvelopeWalk
{
    i64 t;
    u32 left;
    f32 level;
    f32 peak;
    f32* out;
    bool clamp;
    // What the buffer holds (see AuEnvelopeEntry::keepsBuffer; null: not kept), and the frame's first sample.
    AuEnvelopeEntry* held = nullptr;
    const f32* first = nullptr;
    // The segment the last samples lay in: its end, its slope per sample, and whether a frame wholly inside it
    // is a step of the level (not so before the start, whose samples are silent).
    i64 segmentEnd = 0;
    f32 segmentSlope = 0.0f;
    bool steps = false;

    u32 Span(i64 end) const { return left == 0 || t >= end ? 0 : static_cast<u32>(std::min<i64>(end - t, left)); }
    void Advance(u32 count)
    {
        t += count;
        left -= count;
        if (out)
            out += count;
    }
    // A linear segment from the current level up to end. The slope is asked for only when the frame reaches the
    // segment: most frames lie in one segment, and the others' divisions would be wasted.
    template <typename Slope> void Linear(i64 end, Slope slopeOf)
    {
        const u32 count = Span(end);
        if (count == 0)
            return;
        const f32 slope = slopeOf();
        const f32 before = level;
        if (out)
        {
            Ramp(out, count, before, slope);
            Written();
        }
        level = before + slope * static_cast<f32>(count);
        if (clamp)
            level = std::clamp(level, 0.0f, 1.0f);
        peak = std::max({peak, before, level});
        Advance(count);
        segmentEnd = end;
        segmentSlope = slope;
        steps = true;
    }
    // A flat segment up to end: the level is value, the samples written are sample.
    void Flat(i64 end, f32 value, f32 sample)
    {
        const u32 count = Span(end);
        if (count == 0)
            return;
        if (out)
            Fill(count, sample);
        level = value;
        peak = std::max(peak, sample);
        Advance(count);
        segmentEnd = end;
        // Adding -0 leaves every level as it is, -0 included.
        segmentSlope = -0.0f;
        steps = value == sample;
    }
    // count samples of sample from out on: none when they are the frame's first and the buffer already holds them.
    void Fill(u32 count, f32 sample)
    {
        u32 bits = 0;
        std::memcpy(&bits, &sample, 4);
        if (held && out == first)
        {
            if (held->heldCount >= count && held->heldBits == bits)
                return;
            std::fill(out, out + count, sample);
            held->heldBits = bits;
            held->heldCount = count;
            return;
        }
        std::fill(out, out + count, sample);
        Written();
    }
    // Samples past the frame's first run were written: the held run is cut to where they start.
    void Written()
    {
        if (held)
            held->heldCount = std::min<u32>(held->heldCount, static_cast<u32>(out - first));
    }
};
} // namespace

f32 CAuModulatorGenerators::Period(u32 waveform) { return waveform == kAuLfoSine ? kTwoPi : 1.0f; }

void CAuModulatorGenerators::WalkEnvelope(AuEnvelopeEntry& entry, u32 n, AuModulatorOutput& output, f32* buffer)
{
    const bool buffered = entry.bufferSize != 0 && buffer;
    if (buffered)
        n = std::min(n, entry.bufferSize);
    const f32 k = entry.attackCurve;
    const f32 sustain = entry.sustainLevel;
    const f32 startLevel = entry.startLevel;
    i64 half = entry.attackSamples / 2;
    i64 decay = entry.decaySamples;
    i64 release = entry.releaseSamples;
    i64 releaseStart = entry.releaseStart < 0 ? 0 : entry.releaseStart;
    if (buffered)
    {
        half = (half + 2) & ~i64{3};
        decay = Round4(decay);
        release = Round4(release);
        if (releaseStart != kNoRelease)
            releaseStart = Round4(releaseStart);
    }
    const i64 start = entry.startOffset & ~3u;
    i64 releaseAt = releaseStart == kNoRelease ? (i64{1} << 62) : start + releaseStart;
    i64 t = i64{entry.elapsed} - n;

    output.state = kAuModulatorRunning;
    output.peak = startLevel;
    output.buffer = buffer;

    // A retrigger starts at the point of the attack that has reached the start level. An attack curve of 1 or more
    // reaches full level at the halfway point, so the shift stops there.
    i64 shift = 0;
    if (startLevel > 0.0f)
    {
        const f32 h = static_cast<f32>(half);
        if (startLevel < k && k > 0.0f)
            shift = static_cast<i64>(startLevel / k * h);
        else if (k >= 1.0f)
            shift = half;
        else
            shift = half + static_cast<i64>((startLevel - k) / (1.0f - k) * h);
        if (buffered)
            shift = Round4(shift);
        t += shift;
        releaseAt += shift;
    }

    SEnvelopeWalk walk{t, n, t == 0 ? startLevel : entry.value, output.peak, buffered ? buffer : nullptr, buffered};
    if (buffered && entry.keepsBuffer)
    {
        walk.held = &entry;
        walk.first = buffer;
    }
    const f32 h = static_cast<f32>(half);
    const i64 t1 = std::min(start + half, releaseAt);
    const i64 t2 = std::min(start + 2 * half, releaseAt);
    const i64 t3 = std::min(t2 + decay, releaseAt);
    const auto decaySlope = [&] { return decay != 0 ? (sustain - 1.0f) / static_cast<f32>(decay) : 0.0f; };

    // Before the start the level holds and the samples are silent.
    walk.Flat(start, walk.level, 0.0f);
    walk.Linear(t1, [&] { return half != 0 ? k / h : 0.0f; });
    walk.Linear(t2, [&] { return half != 0 ? (1.0f - k) / h : 0.0f; });
    walk.Linear(t3, decaySlope);
    const auto running = [&] {
        output.peak = walk.peak;
        output.value = walk.level;
        // A value-mode frame that ends inside a segment keeps it: the frames after it that lie wholly in it step
        // the level by the same slope (RenderEnvelope), giving what this walk would.
        if (!buffered && walk.steps && walk.t < walk.segmentEnd && n != 0)
        {
            entry.segmentStart = entry.elapsed;
            entry.segmentEnd = static_cast<u32>(std::min<i64>(walk.segmentEnd - shift + 1,
                                                              0xFFFFFFFF));
            entry.segmentSlope = walk.segmentSlope;
        }
    };
    // A frame that ends inside the attack or the decay reaches nothing after them.
    if (walk.left == 0)
    {
        running();
        return;
    }

    // The release: from the sustain level, or from wherever the attack stood when it came early. Released above the
    // sustain level (during the decay), a transition brings the level to S - F and the release goes on from there.
    f32 releaseFrom = sustain;
    i64 transition = 0;
    walk.Flat(releaseAt, sustain, sustain);
    if (walk.left == 0)
    {
        running();
        return;
    }
    if (t2 + decay > releaseAt)
    {
        f32 reached = half != 0 ? static_cast<f32>(t2 - t1) * (1.0f - k) / h + static_cast<f32>(t1 - start) * k / h
                                : 1.0f;
        reached -= sustain;
        if (reached <= 0.0f)
        {
            releaseFrom = sustain + reached;
        }
        else
        {
            const f32 slope = decaySlope();
            const i64 limit = slope != 0.0f ? static_cast<i64>(std::min(-reached / slope, 4e18f)) : 0;
            transition = std::min({release, t2 + decay - releaseAt, limit}) / 2;
            if (buffered)
                transition = Round4(transition);
            const f32 w = static_cast<f32>(transition);
            const f32 dropped = release != 0 ? sustain / static_cast<f32>(release) * w : 0.0f;
            walk.Linear(releaseAt + transition,
                        [&] {
                            return transition != 0 ? -(static_cast<f32>(releaseAt - t2) * slope + reached + dropped) / w
                                                   : 0.0f;
                        });
            releaseFrom = sustain - dropped;
        }
    }
    const i64 releaseLeft = release - transition;
    walk.Linear(releaseAt + release,
                [&] { return releaseLeft > 0 ? -releaseFrom / static_cast<f32>(releaseLeft) : 0.0f; });

    if (walk.left != 0)
    {
        if (walk.out)
            walk.Fill(walk.left, 0.0f);
        output.peak = std::max(walk.peak, 0.0f);
        output.value = 0.0f;
        output.state = kAuModulatorFinished;
        return;
    }
    running();
}

namespace
{
// SampleOscillator's work, inlined where value mode takes its one sample a frame.
[[gnu::always_inline]] inline f32 StepOscillator(AuLfoOscillator& oscillator, f32 amplitude, f32 pulseWidth)
{
    const u32 waveform = oscillator.waveform;
    if (waveform > kAuLfoSawDown)
        return 0.0f;
    const f32 period = CAuModulatorGenerators::Period(waveform);
    const f32 increment = oscillator.increment > 1e-8f ? oscillator.increment : 1e-8f;
    const f32 gain = oscillator.gain;
    const f32 feedback = oscillator.feedback;
    const f32 c = amplitude;
    f32 p = oscillator.phase >= 0.0f && oscillator.phase < period ? oscillator.phase : 0.0f;
    f32 y = oscillator.previous;
    f32 out = 0.0f;
    switch (waveform)
    {
    case kAuLfoSine:
        out = SineLevel(p) * c;
        break;
    case kAuLfoTriangle:
        out = y = gain * (p < 0.5f ? 2.0f * p * c : 2.0f * (1.0f - p) * c) - feedback * y;
        break;
    case kAuLfoSquare:
        out = y = gain * (p < std::clamp(pulseWidth, 0.0f, 1.0f) ? c : 0.0f) - feedback * y;
        break;
    case kAuLfoSawUp:
        out = y = gain * p * c - feedback * y;
        break;
    default:
        out = y = gain * (1.0f - p) * c - feedback * y;
        break;
    }
    p += increment;
    if (p >= period)
        p = Wrap(p, period);
    oscillator.phase = p;
    oscillator.previous = y;
    return out;
}
} // namespace

f32 CAuModulatorGenerators::SampleOscillator(AuLfoOscillator& oscillator, f32 amplitude, f32 pulseWidth)
{
    return StepOscillator(oscillator, amplitude, pulseWidth);
}

void CAuModulatorGenerators::RenderOscillator(AuLfoOscillator& oscillator, f32* out, u32 m, f32 startAmplitude,
                                              f32 endAmplitude, f32 pulseWidth)
{
    const u32 waveform = oscillator.waveform;
    if (waveform > kAuLfoSawDown)
    {
        // An unknown waveform has no signal.
        std::fill(out, out + m, 0.0f);
        return;
    }
    const f32 period = Period(waveform);
    // Written so that a not-a-number increment or phase falls back to a still oscillator at phase 0.
    const f32 increment = oscillator.increment > 1e-8f ? oscillator.increment : 1e-8f;
    const f32 step = m != 0 ? (endAmplitude - startAmplitude) / static_cast<f32>(m) : 0.0f;
    const f32 gain = oscillator.gain;
    const f32 feedback = oscillator.feedback;
    const f32 width = std::clamp(pulseWidth, 0.0f, 1.0f);
    f32 c = startAmplitude;
    f32 p = oscillator.phase >= 0.0f && oscillator.phase < period ? oscillator.phase : 0.0f;
    f32 y = oscillator.previous;
    u32 done = 0;
    while (done < m)
    {
        // The run lasts up to the waveform's next corner; its formula is fixed for the whole run.
        u32 segment = 0;
        f32 boundary = 1.0f;
        if (waveform == kAuLfoSine)
        {
            segment = std::min(3u, static_cast<u32>(p / kHalfPi));
            boundary = static_cast<f32>(segment + 1) * kHalfPi;
        }
        else if (waveform == kAuLfoTriangle)
        {
            segment = p < 0.5f ? 0 : 1;
            boundary = segment == 0 ? 0.5f : 1.0f;
        }
        else if (waveform == kAuLfoSquare)
        {
            segment = p < width ? 0 : 1;
            boundary = segment == 0 ? width : 1.0f;
        }
        const f32 steps = std::ceil((boundary - p) / increment);
        const u32 left = m - done;
        const u32 run = !(steps < static_cast<f32>(left)) ? left : (steps < 1.0f ? 1 : static_cast<u32>(steps));
        f32* o = out + done;
        switch (waveform)
        {
        case kAuLfoSine:
            for (u32 j = 0; j < run; ++j, p += increment, c += step)
                o[j] = SineLevel(p) * c;
            break;
        case kAuLfoTriangle:
            for (u32 j = 0; j < run; ++j, p += increment, c += step)
                o[j] = y = gain * (segment == 0 ? 2.0f * p * c : 2.0f * (1.0f - p) * c) - feedback * y;
            break;
        case kAuLfoSquare:
            for (u32 j = 0; j < run; ++j, p += increment, c += step)
                o[j] = y = gain * (segment == 0 ? c : 0.0f) - feedback * y;
            break;
        case kAuLfoSawUp:
            for (u32 j = 0; j < run; ++j, p += increment, c += step)
                o[j] = y = gain * p * c - feedback * y;
            break;
        default:
            for (u32 j = 0; j < run; ++j, p += increment, c += step)
                o[j] = y = gain * (1.0f - p) * c - feedback * y;
            break;
        }
        done += run;
        if (p >= period)
            p = Wrap(p, period);
    }
    oscillator.phase = p;
    oscillator.previous = y;
}

void CAuModulatorGenerators::RenderLfo(const AuLfoEntry& entry, u32 n, AuModulatorOutput& output, f32* buffer)
{
    // The oscillator is worked on in place in the output, field by field once copied: a store into one field
    // followed by a copy of the whole record would stall the copy on every instance.
    const f32 period = Period(entry.oscillator.waveform);
    output.oscillator = entry.oscillator;
    AuLfoOscillator& oscillator = output.oscillator;
    const f32 startPhase = Wrap(oscillator.phase, period);
    const f32 startPrevious = oscillator.previous;
    oscillator.phase = startPhase;
    output.state = kAuModulatorRunning;

    const i64 elapsed = entry.elapsed;
    const i64 attack = entry.depthAttackSamples;
    const f32 depth = entry.depth;
    const i64 before = std::max<i64>(elapsed - n, 0);
    const f32 d0 = before < attack ? static_cast<f32>(before) * depth / static_cast<f32>(attack) : depth;
    if (entry.bufferSize != 0 && buffer && n != 0)
    {
        const u32 m = std::min(n, entry.bufferSize);
        const f32 d1 = elapsed < attack ? static_cast<f32>(elapsed) * depth / static_cast<f32>(attack) : depth;
        RenderOscillator(oscillator, buffer, m, d0, d1, entry.pulseWidth);
        output.buffer = buffer;
        output.value = buffer[m - 1];
        output.peak = d1;
    }
    else
    {
        // Only the frame's last sample is needed: the phase jumps to it.
        output.buffer = nullptr;
        if (n > 1)
            oscillator.phase = Wrap(oscillator.phase + static_cast<f32>(n - 1) * oscillator.increment, period);
        const f32 value = StepOscillator(oscillator, d0, entry.pulseWidth);
        output.value = value;
        output.peak = value;
    }
    // A still oscillator (frequency 0) keeps its phase (and its filter's state).
    if (entry.oscillator.increment != 0.0f)
    {
        oscillator.phase = Wrap(oscillator.phase, period);
    }
    else
    {
        oscillator.phase = startPhase;
        oscillator.previous = startPrevious;
    }
}

void CAuModulatorGenerators::SetUpOscillator(AuLfoOscillator& oscillator, f32 rate, const AuOscillatorSettings& settings,
                                             bool changePhase, f32 phaseDegrees)
{
    const bool sine = settings.waveform == kAuLfoSine;
    oscillator.increment = settings.frequency / rate * (sine ? kTwoPi : 1.0f);
    if (settings.smoothing == 0.0f)
    {
        oscillator.gain = 1.0f;
        oscillator.feedback = 0.0f;
    }
    else
    {
        const f32 w = std::numbers::pi_v<f32> * std::pow(settings.frequency / (rate * 0.5f), settings.smoothing);
        const f32 b = 2.0f - std::cos(w);
        const f32 mu = std::sqrt(b * b - 1.0f) - b;
        oscillator.gain = 1.0f + mu;
        oscillator.feedback = mu;
    }
    const bool wasSine = oscillator.waveform == kAuLfoSine;
    if (wasSine != sine)
        oscillator.phase = sine ? oscillator.phase * kTwoPi : oscillator.phase / kTwoPi;
    oscillator.waveform = settings.waveform;
    if (!changePhase)
        return;
    const f32 period = Period(settings.waveform);
    f32 x = period * phaseDegrees / 360.0f;
    if (settings.waveform == kAuLfoTriangle)
        x += 0.25f;
    else if (settings.waveform == kAuLfoSawUp)
        x += 0.5f;
    oscillator.phase = Wrap(x, period);
}
} // namespace NZyrEngine
