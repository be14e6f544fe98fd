/*
 * Checks the shared signal blocks: the fast power of ten, the biquad filter, gain ramps and
 * mixing, the effect tail and the decibel conversion. The biquad is tested in two separate ways:
 * its block processing against a plain recursion that uses the filter's own coefficients, and its
 * design by evaluating those coefficients at chosen frequencies. Inputs come from a seeded
 * generator, so a failure repeats with the same samples.
 */
#include "engine/soundengine/plugins/dsp_blocks.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <vector>

namespace NZyrEngine
{
namespace
{

// The plain recursion in double precision, the reference the block form must meet.
std::vector<f32> Reference(const f32* coef, const std::vector<f32>& in)
{
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    std::vector<f32> out;
    for (f32 x : in)
    {
        // The feedback terms are added, so coefficients 3 and 4 already carry their negated sign;
        // Magnitude subtracts them in its denominator for the same reason.
        const double y = coef[0] * double{x} + coef[1] * x1 + coef[2] * x2 + coef[3] * y1 + coef[4] * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        out.push_back(static_cast<f32>(y));
    }
    return out;
}

std::vector<f32> Noise(u32 n, u32 seed)
{
    std::vector<f32> v(n);
    for (u32 i = 0; i < n; ++i)
    {
        // The sequence wraps modulo 2^32 by unsigned overflow. Its top 24 bits, less 2^23 and
        // divided by 2^23, give values in [-1, 1) that f32 holds exactly.
        seed = seed * 1664525u + 1013904223u;
        v[i] = static_cast<f32>(static_cast<i32>(seed >> 8) - (1 << 23)) / static_cast<f32>(1 << 23);
    }
    return v;
}

TEST(FastPow10, MatchesTheQuadraticAndStaysFinite)
{
    // The expected values are those of the approximation, not of the true power: 0.999039 instead
    // of 1 at 0, and 0.500668 instead of 0.501187 at -6 dB.
    EXPECT_NEAR(AuMath::FastPow10(0.0f), 0.999039f, 1e-6f);
    EXPECT_NEAR(AuMath::FastPow10(-0.15f), 0.70882f, 1e-5f);
    EXPECT_NEAR(AuMath::FastPow10(-6.0f * 0.05f), 0.500668f, 1e-5f);
    EXPECT_EQ(AuMath::FastPow10(-38.0f), 0.0f);
    EXPECT_EQ(AuMath::FastPow10(std::nanf("")), 0.0f);
    // A huge exponent is held at a large finite value, so later arithmetic does not start from
    // infinity.
    EXPECT_TRUE(std::isfinite(AuMath::FastPow10(1e9f)));
    EXPECT_GT(AuMath::FastPow10(1e9f), 1e37f);
}

TEST(Biquad, BlockFormEqualsTheRecursionAtEveryAlignment)
{
    CAuBiquadFilter filter;
    filter.ComputeCoefficients(kAuBiquadPeaking, 48000.0f, 1000.0f, 9.0f, 2.0f);
    // Sixteen-byte alignment makes the offset alone decide where the aligned groups begin; the
    // longest case, 3 + 40 floats, fits in 64.
    alignas(16) f32 storage[64];
    // Offsets 0-3 floats past a 16-byte boundary, lengths around the group of four; 5 frames 8 bytes past the
    // boundary take 2 singly, no block, then 3 singly.
    for (u32 offset = 0; offset < 4; ++offset)
        for (u32 frames : {0u, 1u, 3u, 5u, 8u, 13u, 40u})
        {
            const std::vector<f32> in = Noise(frames, offset * 100 + frames);
            std::copy(in.begin(), in.end(), storage + offset);
            // The reference starts from zero history, so the filter must too, or the previous case
            // would leak into this one.
            filter.ResetStates();
            filter.Process(storage + offset, frames);
            const std::vector<f32> want = Reference(filter.Coefficients(), in);
            for (u32 i = 0; i < frames; ++i)
                EXPECT_NEAR(storage[offset + i], want[i], 2e-5f) << "offset " << offset << " frames " << frames << " i " << i;
        }
}

TEST(Biquad, ChannelStatesContinueAcrossCallsAndAllocationFailsCleanly)
{
    TestAllocator allocator;
    CAuBiquadFilter filter;
    filter.ComputeCoefficients(kAuBiquadLowPass, 48000.0f, 2000.0f, 0.0f, 0.7f);
    allocator.fail = true;
    // After a failed allocation the filter must report no states, and the same object must then be
    // able to allocate again.
    EXPECT_EQ(filter.AllocChannelStates(allocator, 2), kAuInsufficientMemory);
    EXPECT_FALSE(filter.HasChannelStates());
    allocator.fail = false;
    ASSERT_EQ(filter.AllocChannelStates(allocator, 2), kAuSuccess);
    EXPECT_EQ(filter.ChannelStateCount(), 2u);

    const std::vector<f32> in = Noise(96, 7);
    alignas(16) f32 whole[96];
    alignas(16) f32 split[96];
    std::copy(in.begin(), in.end(), whole);
    std::copy(in.begin(), in.end(), split);
    filter.ProcessChannel(whole, 96, 0);
    // Splitting at 37 ends inside a group of four and starts the second part off a 16-byte
    // boundary. The result matches the unbroken run only if the channel's history is carried
    // across. The two runs use different channels, so their histories stay apart.
    filter.ProcessChannel(split, 37, 1);
    filter.ProcessChannel(split + 37, 59, 1);
    for (u32 i = 0; i < 96; ++i)
        EXPECT_NEAR(split[i], whole[i], 1e-5f) << i;
    filter.FreeChannelStates(allocator);
    EXPECT_EQ(allocator.live, 0);
}

// Gain of a designed section at frequency f, from its coefficients.
double Magnitude(const f32* c, double f, double fs)
{
    const double w = 2 * 3.141592653589793 * f / fs;
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2 * w);
    // Evaluates the transfer function on the unit circle at angle w, where its absolute value is
    // the gain for a steady sine.
    return std::abs((double{c[0]} + double{c[1]} * z1 + double{c[2]} * z2) / (1.0 - double{c[3]} * z1 - double{c[4]} * z2));
}

TEST(Biquad, DesignedShapesHaveTheirGains)
{
    // Each row gives a design and the frequency at which to measure it: peaks at their centre,
    // shelves far inside the shelf, passes at the cutoff, where half power is -3.0103 dB. The -200
    // of the notch is a marker for a very deep cut, not an exact level.
    struct Case
    {
        u32 kind;
        f32 frequency, gainDb, q;
        double at, wantDb;
    } cases[] = {
        {kAuBiquadPeaking, 1000, 12, 1, 1000, 12},
        {kAuBiquadPeaking, 1000, 0, 1, 3000, 0},
        {kAuBiquadLowShelf, 500, -6, 1, 20, -6},
        {kAuBiquadHighShelf, 4000, 6, 1, 20000, 6},
        {kAuBiquadLowPass, 2000, 0, 1, 2000, -3.0103},
        {kAuBiquadLowPass, 2000, 0, 1, 20, 0},
        {kAuBiquadHighPass, 2000, 0, 1, 2000, -3.0103},
        {kAuBiquadBandPass, 1000, 0, 2, 1000, 0},
        {kAuBiquadNotch, 1000, 0, 2, 1000, -200},
    };
    for (const Case& c : cases)
    {
        CAuBiquadFilter filter;
        filter.ComputeCoefficients(c.kind, 48000.0f, c.frequency, c.gainDb, c.q);
        // The floor of 1e-10 keeps the logarithm finite at a perfect null and corresponds to -200
        // dB.
        const double db = 20 * std::log10(std::max(Magnitude(filter.Coefficients(), c.at, 48000), 1e-10));
        if (c.wantDb < -100)
        {
            // Rounded coefficients leave a small residue in the null, so the notch only has to be
            // below -60 dB.
            EXPECT_LT(db, -60) << "kind " << c.kind;
        }
        else
        {
            EXPECT_NEAR(db, c.wantDb, 0.05) << "kind " << c.kind; // the fast power of ten's error
        }
    }
}

TEST(Biquad, OutOfRangeParametersAreHeldToDesignableValues)
{
    CAuBiquadFilter high, clamped;
    // 30000 Hz lies above half the rate and is held at 0.45 of the rate, 21600 Hz, so both designs
    // must agree bit for bit.
    high.ComputeCoefficients(kAuBiquadLowPass, 48000.0f, 30000.0f, 0.0f, 1.0f);
    clamped.ComputeCoefficients(kAuBiquadLowPass, 48000.0f, 21600.0f, 0.0f, 1.0f);
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(high.Coefficients()[i], clamped.Coefficients()[i]);

    // Zero or negative frequency and Q, an unknown kind and NaN gain all design finite sections.
    struct Case
    {
        u32 kind;
        f32 frequency, gainDb, q;
    } cases[] = {{kAuBiquadPeaking, 0.0f, 6.0f, 1.0f},  {kAuBiquadBandPass, 1000.0f, 0.0f, 0.0f},
                 {kAuBiquadPeaking, -5.0f, 6.0f, -1.0f}, {kAuBiquadLowShelf, 100.0f, std::nanf(""), 1.0f},
                 {kAuBiquadHighShelf, 100.0f, 1e30f, 1.0f}, {7, 1000.0f, 6.0f, 1.0f}};
    for (const Case& c : cases)
    {
        CAuBiquadFilter filter;
        filter.ComputeCoefficients(c.kind, 48000.0f, c.frequency, c.gainDb, c.q);
        std::vector<f32> in = Noise(64, 3);
        // Running noise through the section shows up bad coefficients as well as a recursion that
        // blows up.
        filter.Process(in.data(), 64);
        for (f32 v : in)
            ASSERT_TRUE(std::isfinite(v)) << "kind " << c.kind;
    }
    CAuBiquadFilter unknown;
    unknown.ComputeCoefficients(9, 48000.0f, 1000.0f, 6.0f, 1.0f);
    std::vector<f32> in = Noise(16, 5), out = in;
    unknown.Process(out.data(), 16);
    // An unknown kind has to pass the signal through unchanged, not merely stay finite.
    EXPECT_EQ(out, in);
}

TEST(Gains, ConstantRampedAndMixed)
{
    std::vector<f32> v = Noise(16, 9), same = v;
    AuDsp::ApplyGain(v.data(), 1.0f, 16);
    EXPECT_EQ(v, same);
    AuDsp::ApplyGain(v.data(), 0.5f, 16);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(v[i], same[i] * 0.5f);

    std::vector<f32> ones(8, 1.0f);
    AuDsp::ApplyGainRamp(ones.data(), 0.0f, 1.0f, 8);
    // The first sample gets the start gain and the end gain is never reached: eight samples step
    // by 1/8 and stop at 0.875, leaving 1 for the first sample of the next buffer.
    EXPECT_EQ(ones, (std::vector<f32>{0, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f}));
    std::vector<f32> three(3, 1.0f);
    AuDsp::ApplyGainRamp(three.data(), 0.0f, 0.75f, 3);
    EXPECT_EQ(three, (std::vector<f32>{0, 0.25f, 0.5f}));

    std::vector<f32> dst(37, 1.0f), src(37, 2.0f);
    // 1 x 0.5 + 2 x 0.25 = 1 at every sample; 37 is no multiple of four, so the leftover samples
    // are covered too.
    AuDsp::MixRamped(dst.data(), src.data(), 0.5f, 0.5f, 0.25f, 0.25f, 37);
    for (f32 x : dst)
        EXPECT_EQ(x, 1.0f);
    std::vector<f32> a(4, 1.0f), b(4, 1.0f);
    AuDsp::MixRamped(a.data(), b.data(), 1.0f, 0.0f, 0.0f, 1.0f, 4);
    EXPECT_EQ(a, (std::vector<f32>{1, 1, 1, 1})); // a crossfade of equal signals
}

TEST(EffectTail, RunsItsLengthAfterTheInputEnds)
{
    std::vector<f32> samples(2 * 1024, 1.0f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
    AuEffectTail tail;
    tail.Update(buffer, 4800);
    // The largest u32 marks a tail that has not started, because the input is still running.
    EXPECT_EQ(tail.remaining, 0xFFFFFFFFu);
    EXPECT_EQ(buffer.state, kAuDataReady);

    // The input ends half-way through a buffer: the rest is zeroed, the tail starts with what remains.
    buffer.state = kAuNoMoreData;
    buffer.validFrames = 1000;
    tail.Update(buffer, 4800);
    // The 24 frames missing from this buffer are already filled by the tail and come off its
    // length.
    EXPECT_EQ(tail.remaining, 4800u - 24u);
    EXPECT_EQ(buffer.validFrames, 1024);
    // Zeroing works per plane: the second starts at 1024, so its padding ends at 1024 + 1023 while
    // its last valid sample, 1024 + 999, is kept.
    EXPECT_EQ(samples[1000], 0.0f);
    EXPECT_EQ(samples[1024 + 1023], 0.0f);
    EXPECT_EQ(samples[1024 + 999], 1.0f);

    AuEffectTail fresh;
    // 4800 less 1024 for each buffer. The fifth has only 704 frames left to cover, so it brings
    // the counter to 0 and reports the end itself.
    const u32 want[] = {3776, 2752, 1728, 704, 0};
    for (u32 step = 0; step < 5; ++step)
    {
        buffer.state = kAuNoMoreData;
        // Update rewrites the state and the frame count, so both are set again to imitate an input
        // that stays finished.
        buffer.validFrames = 0;
        fresh.Update(buffer, 4800);
        EXPECT_EQ(fresh.remaining, want[step]);
        EXPECT_EQ(buffer.state, step < 4 ? kAuDataReady : kAuNoMoreData) << step;
    }
    // Spent: nothing more, the effect ends.
    buffer.state = kAuNoMoreData;
    buffer.validFrames = 0;
    fresh.Update(buffer, 4800);
    EXPECT_EQ(buffer.validFrames, 0);
    EXPECT_EQ(buffer.state, kAuNoMoreData);

    // A longer tail set while it runs extends the counter by the difference.
    AuEffectTail grown;
    buffer.state = kAuNoMoreData;
    buffer.validFrames = 0;
    grown.Update(buffer, 2048);
    buffer.state = kAuNoMoreData;
    buffer.validFrames = 0;
    grown.Update(buffer, 4096);
    // The first call leaves 1024; the longer tail adds 4096 - 2048 = 2048, and the second buffer
    // uses up 1024, leaving 2048.
    EXPECT_EQ(grown.remaining, 2048u - 1024u + 2048u - 1024u);
}
} // namespace

TEST(AuMathDbToLinear, GainsAboveUnityAreInversesOfTheFastPower)
{
    struct Case
    {
        f32 db;
        f32 linear;
        f32 tolerance;
    };
    // A positive level is the reciprocal of the fast power at its negative, so 6 dB gives about
    // 1.9973. Levels far out of range must hit 0 or 65535 exactly, and NaN gives 0, hence the zero
    // tolerances.
    const Case cases[] = {
        {6.0f, 1.0f / 0.500668f, 1e-4f}, {0.0f, 0.999039f, 1e-6f}, {-6.0f, 0.500668f, 1e-5f},
        {-741.0f, 0.0f, 0.0f},           {741.0f, 65535.0f, 0.0f}, {NAN, 0.0f, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(AuMath::DbToLinear(c.db), c.linear, c.tolerance) << c.db;
}
} // namespace NZyrEngine
