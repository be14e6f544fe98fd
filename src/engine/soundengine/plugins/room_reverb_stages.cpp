/*
 * Supplies the signal stages of a reverb and the rules that size and tune them. In RunUnit the
 * four ring delays are read, each is damped by a one-pole filter, and the results are added to the
 * outputs and fed back with the input through a matrix that keeps their energy. SetDecay prepares
 * this: it holds the decay time, limits the damping ratio against the fourth line, then has Design
 * turn both into filter gains. Init must have succeeded before processing, and the processing
 * loops rely on each position staying below its length between calls.
 */
#include "engine/soundengine/plugins/room_reverb_stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
AuResult CAuSampleDelay::Init(CAuPluginAllocator& allocator, u32 samples)
{
    length = samples < 4 ? 4u : samples;
    position = 0;
    // 5 samples reserve 8 floats, while the ring still wraps at 5. The sum is done in 64 bits so
    // that a length near the top of u32 cannot wrap round to a tiny allocation.
    ring = static_cast<f32*>(allocator.Malloc(sizeof(f32) * ((u64{length} + 3) & ~u64{3})));
    if (!ring)
        return kAuInsufficientMemory;
    Reset();
    return kAuSuccess;
}

void CAuSampleDelay::Term(CAuPluginAllocator& allocator)
{
    allocator.Free(ring);
    ring = nullptr;
    length = 0;
}

void CAuSampleDelay::Reset()
{
    if (ring)
        std::memset(ring, 0, sizeof(f32) * length);
    position = 0;
}

void CAuSampleDelay::ProcessInPlace(f32* samples, u32 count)
{
    Process(samples, samples, count);
}

void CAuSampleDelay::Process(const f32* input, f32* output, u32 count)
{
    // Work runs in stretches up to the ring's end: the stretch of the ring comes out and the input goes in.
    u32 done = 0;
    while (done < count)
    {
        // Position is below length, so a run is at least 1 and the loop ends. With length 5,
        // position 3 and count 4 it does 2 samples, wraps, then does 2 more and leaves position at
        // 2.
        const u32 run = std::min(count - done, length - position);
        f32* r = ring + position;
        // In place, the swap needs no scratch buffer; the two copies would overwrite the input
        // before it was stored. Buffers that differ must not overlap at all, as memcpy demands.
        if (input == output)
            std::swap_ranges(r, r + run, output + done);
        else
        {
            std::memcpy(output + done, r, sizeof(f32) * run);
            std::memcpy(r, input + done, sizeof(f32) * run);
        }
        done += run;
        position += run;
        if (position == length)
            position = 0;
    }
}

AuResult CAuAllpassFilter::Init(CAuPluginAllocator& allocator, u32 samples, f32 g)
{
    length = samples < 1 ? 1u : samples;
    coefficient = g;
    ring = static_cast<f32*>(allocator.Malloc(sizeof(f32) * 2 * u64{length}));
    if (!ring)
        return kAuInsufficientMemory;
    Reset();
    return kAuSuccess;
}

void CAuAllpassFilter::Term(CAuPluginAllocator& allocator)
{
    allocator.Free(ring);
    ring = nullptr;
}

void CAuAllpassFilter::Reset()
{
    if (ring)
        std::memset(ring, 0, sizeof(f32) * 2 * length);
    position = 0;
}

void CAuAllpassFilter::ProcessInPlace(f32* samples, u32 count)
{
    const f32 g = coefficient;
    u32 done = 0;
    while (done < count)
    {
        const u32 run = std::min(count - done, length - position);
        f32* pair = ring + 2 * position;
        f32* x = samples + done;
        for (u32 i = 0; i < run; ++i)
        {
            const f32 in = x[i];
            // Both delayed values are read before the pair is overwritten, because the slot is
            // reused for the current sample. With D = 1 and g = 0.5 an impulse of 1 comes out as
            // 0.5, 0.75, -0.375.
            const f32 y = g * in + pair[2 * i] - g * pair[2 * i + 1];
            pair[2 * i] = in;
            pair[2 * i + 1] = y;
            x[i] = y;
        }
        done += run;
        position += run;
        if (position == length)
            position = 0;
    }
}

void AuRoomReverbLineFilter::Design(u32 length, f32 decayTime, f32 r, f32 sampleRate)
{
    // The gain per pass, held at 10^-30 (single precision ends soon after).
    const f32 exponent = std::max(-30.0f, -3.0f * static_cast<f32>(length) / (decayTime * sampleRate));
    // For 4800 samples, 1 s and 48000 Hz the exponent is -0.3 and g is 0.501: ten passes fill the
    // second and multiply to 10^-3, which is 60 dB.
    const f32 g = std::pow(10.0f, exponent);
    // With r = 2 and an exponent of -0.3 this is 0.518. r = 1 gives 0, no damping, and r below 1
    // turns it negative, which favours the highs.
    f32 damping = exponent * 2.3025851f * 0.25f * (1.0f - r * r);
    // Past +-1 the one-pole recursion would ring on or grow.
    damping = damping == damping ? std::clamp(damping, -0.999f, 0.999f) : 0.0f;
    // Highs decaying slower than lows must still decay: the loop gain at Nyquist, (1 - h) g / (1 + h), stays below
    // 1 so that the feedback network (an orthogonal matrix) cannot grow.
    const f32 lowest = (g - 0.999f) / (g + 0.999f);
    // With g = 0.501 lowest is -0.332, where the gain at Nyquist, 1.332 x 0.501 / 0.668, comes to
    // 0.999.
    if (damping < lowest)
        damping = lowest;
    h = damping;
    // The recursion's gain at 0 Hz is inputGain / (1 - h), which is g again, so damping leaves the
    // decay of the lows alone.
    inputGain = (1.0f - damping) * g;
}

AuResult CAuRoomReverbUnit::Init(CAuPluginAllocator& allocator, const u32 lengths[4], f32 decayTime, f32 dampingRatio,
                                 f32 sampleRate)
{
    // A failure leaves the lines allocated so far in place until Term. The filters come last
    // because SetDecay reads the lengths the lines settled on, raised to 4 where shorter.
    // inputDelay is not set up here, and Run does not touch it.
    for (u32 k = 0; k < 4; ++k)
        if (lines[k].Init(allocator, lengths[k]) != kAuSuccess)
            return kAuInsufficientMemory;
    SetDecay(decayTime, dampingRatio, sampleRate);
    return kAuSuccess;
}

void CAuRoomReverbUnit::Term(CAuPluginAllocator& allocator)
{
    for (CAuSampleDelay& line : lines)
        line.Term(allocator);
    inputDelay.Term(allocator);
}

void CAuRoomReverbUnit::Reset()
{
    for (u32 k = 0; k < 4; ++k)
    {
        lines[k].Reset();
        filters[k].state = 0.0f;
    }
    inputDelay.Reset();
}

void CAuRoomReverbUnit::SetDecay(f32 decayTime, f32 dampingRatio, f32 sampleRate)
{
    const f32 t = AuRoomReverb::HeldDecayTime(decayTime);
    // One ratio serves all four lines and is limited against lines[3], so the longest length has
    // to be passed last.
    const f32 r = AuRoomReverb::LimitDampingRatio(lines[3].length, t, dampingRatio, sampleRate);
    for (u32 k = 0; k < 4; ++k)
        filters[k].Design(lines[k].length, t, r, sampleRate);
}

namespace
{
// The unit's loop for Outputs outputs: stretches up to the nearest wrap of any line, so the inner loop reads and
// writes the four rings straight through.
template <u32 Outputs>
void RunUnit(CAuSampleDelay (&lines)[4], AuRoomReverbLineFilter (&filters)[4], const f32* input, f32* out1, f32* out2,
             f32* out3, u32 count)
{
    f32 d0 = filters[0].state, d1 = filters[1].state, d2 = filters[2].state, d3 = filters[3].state;
    const f32 a0 = filters[0].inputGain, a1 = filters[1].inputGain, a2 = filters[2].inputGain,
              a3 = filters[3].inputGain;
    const f32 h0 = filters[0].h, h1 = filters[1].h, h2 = filters[2].h, h3 = filters[3].h;
    u32 done = 0;
    while (done < count)
    {
        u32 run = count - done;
        for (const CAuSampleDelay& line : lines)
            run = std::min(run, line.length - line.position);
        f32* r0 = lines[0].ring + lines[0].position;
        f32* r1 = lines[1].ring + lines[1].position;
        f32* r2 = lines[2].ring + lines[2].position;
        f32* r3 = lines[3].ring + lines[3].position;
        const f32* x = input + done;
        for (u32 j = 0; j < run; ++j)
        {
            // The slot read here is refilled further down in the same step, which makes a line's
            // delay equal to its ring length.
            d0 = a0 * r0[j] + h0 * d0;
            d1 = a1 * r1[j] + h1 * d1;
            d2 = a2 * r2[j] + h2 * d2;
            d3 = a3 * r3[j] + h3 * d3;
            // The three sign patterns are mutually orthogonal, so each output is a different mix
            // of the same lines. x[j] is read after these writes, so the input must not share a
            // buffer with an output.
            out1[done + j] += d0 - d1 + d2 - d3;
            if constexpr (Outputs >= 2)
                out2[done + j] += d0 + d1 - d2 - d3;
            if constexpr (Outputs >= 3)
                out3[done + j] += d0 - d1 - d2 + d3;
            // A Householder reflection of the four, then a rotation by one line.
            const f32 v = x[j] - (d0 + d1 + d2 + d3) * 0.5f;
            // With d0 = 1, the others 0 and no input, v is -0.5 and the rings receive -0.5, -0.5,
            // -0.5 and 0.5: the energy is still 1, so loss comes from the line filters alone.
            r0[j] = v + d1;
            r1[j] = v + d2;
            r2[j] = v + d3;
            r3[j] = v + d0;
        }
        for (CAuSampleDelay& line : lines)
        {
            line.position += run;
            // run never exceeds what is left of a line, so equality is enough to catch the wrap.
            if (line.position == line.length)
                line.position = 0;
        }
        done += run;
    }
    // The next block resumes from these states; without the write-back the filters would jump at
    // block borders.
    filters[0].state = d0;
    filters[1].state = d1;
    filters[2].state = d2;
    filters[3].state = d3;
}
} // namespace

void CAuRoomReverbUnit::Run(const f32* input, f32* out1, f32* out2, f32* out3, u32 count)
{
    // out3 needs out2 as well, since RunUnit<3> writes all three.
    if (out3)
        RunUnit<3>(lines, filters, input, out1, out2, out3, count);
    else if (out2)
        RunUnit<2>(lines, filters, input, out1, out2, nullptr, count);
    else
        RunUnit<1>(lines, filters, input, out1, nullptr, nullptr, count);
}

namespace AuRoomReverb
{
bool ToPrimeLengths(const f32* ms, u32 count, f32 sampleRate, u32* out)
{
    const f32 longest = kLongestStageSeconds * sampleRate;
    for (u32 i = 0; i < count; ++i)
    {
        const f32 samples = std::trunc(ms[i] * 0.001f * sampleRate);
        // Written as a negated range test so that NaN fails too; the upper limit also bounds the
        // cast below. On false, the entries before the failing one are already written.
        if (!(samples >= 0.0f && samples <= longest))
            return false;
        u32 n = static_cast<u32>(samples);
        if ((n & 1) == 0)
            ++n;
        const u32 bound = static_cast<u32>(std::sqrt(static_cast<f64>(n))) + 1;
        for (bool moved = true; moved;)
        {
            moved = false;
            // From 480 samples n starts at 481 = 13 x 37, then passes 483 (by 3) and 485 (by 5)
            // and stops at 487. If the previous length was 487 as well, it goes on to 491.
            for (u32 j = 3; bound > 3 && j < bound && !moved; j += 2)
                moved = n % j == 0;
            if (!moved && i > 0 && n == out[i - 1])
                moved = true;
            if (moved)
                n += 2;
        }
        out[i] = n;
    }
    return true;
}

void ComputeDiffuserLengths(f32 firstMs, f32 ratioPercent, f32 randomPercent, f32 out[4])
{
    Random random{kDiffuserSeed};
    f32 l = firstMs;
    for (u32 i = 0; i < 4; ++i)
    {
        // The variation goes into the stored value and not into l, so it does not build up along
        // the series. 20 ms at 75 percent gives 20, 15, 11.25 and 8.4375 before variation, a
        // falling series that the sort turns round.
        out[i] = l * (1.0f + randomPercent * 0.01f * random.Next());
        l *= ratioPercent * 0.01f;
    }
    std::sort(out, out + 4);
}

void ComputeUnitLineLengths(u32 units, f32 roomSize, f32 roomShape, f32 smallestMean, f32 largestMean,
                            f32 randomPercent, f32 smallestSpread, f32 largestSpread, f32* out)
{
    Random random{kUnitLineSeed};
    const f32 mean = smallestMean + (largestMean - smallestMean) * roomSize * 0.01f;
    const f32 lowest = mean * (smallestSpread + (largestSpread - smallestSpread) * roomShape * 0.01f);
    // A mean of 50 ms and a ratio of 0.5 give lowest 25 and spread 50: two units get eight lines
    // evenly spaced from 25 to 75 before variation.
    const f32 spread = 2.0f * (mean - lowest);
    const u32 lines = 4 * units;
    for (u32 i = 0; i < lines; ++i)
        out[i] = (lowest + static_cast<f32>(i) * spread / static_cast<f32>(lines - 1)) *
                 (1.0f + randomPercent * 0.01f * random.Next());
    // The variation can push a line past its neighbour, so the order is restored here.
    std::sort(out, out + lines);
}

void ComputeUnitInputDelays(u32 units, f32 totalMs, f32 randomPercent, f32 sampleRate, u32* out)
{
    Random random{kUnitDelaySeed};
    for (u32 k = 0; k < units; ++k)
    {
        const f32 ms = totalMs / static_cast<f32>(units) * (1.0f + randomPercent * 0.01f * random.Next());
        const f32 samples = std::trunc(ms * 0.001f * sampleRate);
        // An unusable delay, NaN included, becomes 0 here, where ToPrimeLengths would report
        // failure.
        out[k] = samples >= 0.0f && samples <= kLongestStageSeconds * sampleRate ? static_cast<u32>(samples) : 0u;
    }
}

f32 HeldDecayTime(f32 decayTime)
{
    return decayTime >= 0.001f ? decayTime : 0.001f;
}

f32 LimitDampingRatio(u32 longestLine, f32 decayTime, f32 dampingRatio, f32 sampleRate)
{
    if (!std::isfinite(dampingRatio))
        dampingRatio = 1.0f;
    const f32 log10g4 = std::max(-30.0f, -3.0f * static_cast<f32>(longestLine) / (decayTime * sampleRate));
    const f32 f = log10g4 * 20.0f * 2.3025851f * 0.0125f;
    // f (1 - r^2) is the h that Design would compute for this line. With f = -0.1727 a ratio of 3
    // gives 1.38, so 2.606 is returned, which brings h to 1; Design then clamps it to 0.999.
    if (f * (1.0f - dampingRatio * dampingRatio) > 1.0f)
        return std::sqrt(1.0f - 1.0f / f);
    return std::fabs(dampingRatio);
}
} // namespace AuRoomReverb
} // namespace NZyrEngine
