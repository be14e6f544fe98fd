/*
 * Checks the effects' low-frequency oscillator: its waveforms, smoothing, depth glide, channel
 * phase spread and the set that holds one oscillator per channel. Tests build a parameter block,
 * place the phase with SetInitialPhase and then call Generate, which advances the phase left in
 * the object. The phase unit depends on the waveform, radians for the sine and fractions of a
 * cycle for the triangle, so expected phases and increments differ between tests. Starting angles
 * are passed in degrees.
 */
#include "engine/soundengine/plugins/fx_lfo.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
AuFxLfoParams Params(u32 waveform, f32 frequency)
{
    return {waveform, frequency, 0.0f, 0.5f, 0.0f, 0.0f, 0};
}

std::vector<f32> Generate(CAuFxLfo& lfo, u32 n, f32 depth = 1.0f, f32 pulseWidth = 0.5f)
{
    // The -99 fill is far outside the waveforms' range, so a sample that Generate does not write
    // can be told apart from a real value.
    std::vector<f32> out(n, -99.0f);
    // The same depth is passed as target and as starting value, so there is no glide and the
    // waveform appears at a constant height.
    lfo.Generate(out.data(), n, depth, depth, pulseWidth);
    return out;
}

TEST(Lfo, SineAdvancesBeforeItsFirstValue)
{
    CAuFxLfo lfo{};
    lfo.SetInitialPhase(48000.0f, Params(kAuLfoSine, 1.0f), 0.0f);
    const std::vector<f32> out = Generate(lfo, 48000);
    // The first value is already one step in: sin(2 pi / 48000) = 1.309e-4. Index 11999 is
    // therefore step 12000, exactly a quarter of the cycle.
    EXPECT_NEAR(out[0], 1.309e-4f, 1e-7f);
    EXPECT_NEAR(out[11999], 1.0f, 1e-5f);
    EXPECT_NEAR(out[23999], 0.0f, 1e-3f);
    EXPECT_NEAR(out[35999], -1.0f, 1e-5f);
    // One whole cycle: the phase comes back near 0 (within the single-precision drift of 48,000 steps).
    EXPECT_LT(std::fmod(lfo.phase + 1e-2f, 6.2831855f), 2e-2f);
}

TEST(Lfo, TriangleStartsAtZeroRisingAndSquareHoldsItsPulseWidth)
{
    CAuFxLfo triangle{};
    triangle.SetInitialPhase(48000.0f, Params(kAuLfoTriangle, 100.0f), 0.0f);
    // The triangle counts its phase in cycles and crosses zero on the way up at 0.25, so 0 degrees
    // is stored as 0.25.
    EXPECT_FLOAT_EQ(triangle.phase, 0.25f);
    const std::vector<f32> t = Generate(triangle, 480);
    // The triangle climbs from 0 to 1 in a quarter cycle, so each step adds 4 x 100 / 48000 =
    // 0.00833 and the peak comes after 120 steps, at index 119.
    EXPECT_NEAR(t[0], 4.0f * 100.0f / 48000.0f, 1e-5f);
    EXPECT_GT(t[1], t[0]);
    EXPECT_NEAR(t[119], 1.0f, 1e-3f);

    CAuFxLfo square{};
    square.SetInitialPhase(48000.0f, Params(kAuLfoSquare, 100.0f), 0.0f);
    const std::vector<f32> s = Generate(square, 480 * 4, 1.0f, 0.25f);
    u32 high = 0;
    for (f32 v : s)
    {
        ASSERT_TRUE(v == 1.0f || v == -1.0f) << v;
        high += v > 0.0f;
    }
    // Four cycles of 480 samples at a pulse width of 0.25 give 4 x 120 = 480 high samples. The
    // tolerance of 8 allows two samples per cycle for rounding at the edges.
    EXPECT_NEAR(static_cast<f64>(high), 480.0, 8.0);
}

TEST(Lfo, SmoothingRoundsTheSquaresCorners)
{
    AuFxLfoParams params = Params(kAuLfoSquare, 2.0f);
    params.smoothing = 1.0f;
    CAuFxLfo lfo{};
    lfo.SetInitialPhase(48000.0f, params, 0.0f);
    EXPECT_LT(lfo.b, 0.0f);
    // A gain of 1 + b, with b negative, gives the one-pole filter unity gain at rest, so smoothing
    // rounds the square without changing its settled height.
    EXPECT_NEAR(lfo.g, 1.0f + lfo.b, 1e-7f);
    const std::vector<f32> out = Generate(lfo, 24000);
    // A one-pole low-pass at 2 Hz: the first values creep up from 0 instead of jumping to the depth.
    EXPECT_GT(out[0], 0.0f);
    EXPECT_LT(out[0], 0.01f);
    for (u32 i = 1; i < 12000; ++i)
        ASSERT_GE(out[i], out[i - 1]);
    // The high half lasts 12000 samples, about 3.14 time constants of a 2 Hz low-pass, so the
    // curve has reached only about 0.96.
    EXPECT_LT(out[11999], 1.0f);
}

TEST(Lfo, WaveformChangeKeepsThePositionInTheCycle)
{
    CAuFxLfo lfo{};
    lfo.SetInitialPhase(48000.0f, Params(kAuLfoSine, 10.0f), 90.0f);
    EXPECT_NEAR(lfo.phase, 1.5707964f, 1e-6f);
    lfo.SetParams(48000.0f, Params(kAuLfoTriangle, 10.0f), 1.0f, 0.0f);
    // The sine's pi / 2 radians become 0.25 of a cycle, and the increment changes to cycles per
    // sample with it.
    EXPECT_NEAR(lfo.phase, 0.25f, 1e-6f);
    EXPECT_NEAR(lfo.increment, 10.0f / 48000.0f, 1e-9f);
}

TEST(Lfo, DepthGlidesAcrossTheBuffer)
{
    CAuFxLfo lfo{};
    lfo.SetInitialPhase(48000.0f, Params(kAuLfoSquare, 1.0f), 0.0f);
    std::vector<f32> out(512);
    // The depth argument order is target first, then starting value: here from 0 to 1. A pulse
    // width of 1 keeps the square high, so the output is the glide itself, from 1 / 512 up to 1.
    lfo.Generate(out.data(), 512, 1.0f, 0.0f, 1.0f);
    for (u32 i = 0; i < 512; ++i)
        EXPECT_NEAR(out[i], static_cast<f32>(i + 1) / 512.0f, 1e-5f);
}

TEST(Lfo, FrozenAtZeroFrequencyAndSilentForUnknownWaveforms)
{
    CAuFxLfo lfo{};
    lfo.SetInitialPhase(48000.0f, Params(kAuLfoSawUp, 0.0f), 45.0f);
    const CAuFxLfo before = lfo;
    Generate(lfo, 1024);
    // Comparing the raw bytes covers the whole state, so not only the phase but everything else
    // must stay as it was.
    EXPECT_EQ(std::memcmp(&before, &lfo, sizeof lfo), 0);

    CAuFxLfo unknown{};
    unknown.SetInitialPhase(48000.0f, Params(9, 5.0f), 0.0f);
    for (f32 v : Generate(unknown, 16))
        EXPECT_EQ(v, -99.0f);

    // Frequencies that are not finite or far above the rate still produce bounded values (the last value of a
    // segment may overshoot it by up to one step).
    for (f32 f : {std::nanf(""), INFINITY, 1e9f, -30.0f})
        for (u32 w = 0; w < 5; ++w)
        {
            CAuFxLfo odd{};
            AuFxLfoParams params = Params(w, f);
            params.smoothing = 0.5f;
            odd.SetInitialPhase(48000.0f, params, 0.0f);
            for (f32 v : Generate(odd, 256))
                ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 2.0f) << f << " waveform " << w;
        }
}

TEST(Lfo, SpreadModesPlaceTheChannelPhases)
{
    struct Case
    {
        u32 mask;
        i32 mode;
        // Expected offsets in degrees before the initial phase of 10 is added, in plane order with
        // the LFE last. In mode 2 on 5.1 the side and the front/back position each add half the
        // spread: front right 45, rear right 45 + 45 = 90. Stereo has no rear, so the right side
        // gets all 90.
        std::vector<f32> phases;
    } cases[] = {
        {0x3, 0, {0, 90}},
        {0x60F, 0, {0, 90, 45, 0, 90, 0}},            // the LFE slot is left at 0
        {0x63F, 0, {0, 90, 45, 0, 90, 0, 90, 0}},
        {0x607, 1, {0, 0, 0, 90, 90}},
        {0x60F, 2, {0, 45, 22.5f, 45, 90, 22.5f}},
        {0x3, 2, {0, 90}},
        {0x3, 7, {0, 0}},
    };
    for (const Case& c : cases)
    {
        AuFxLfoParams params = Params(kAuLfoSine, 1.0f);
        params.phaseSpread = 90.0f;
        params.spreadMode = c.mode;
        params.initialPhase = 10.0f;
        std::vector<f32> phases(c.phases.size());
        AuFxLfoInitialPhases(AuStandardLayout(c.mask), params, phases.data());
        for (u32 i = 0; i < phases.size(); ++i)
            EXPECT_FLOAT_EQ(phases[i], c.phases[i] + 10.0f) << "mask " << std::hex << c.mask << " mode " << c.mode << " channel " << i;
    }
    AuFxLfoParams random = Params(kAuLfoSine, 1.0f);
    random.phaseSpread = 90.0f;
    random.spreadMode = 3;
    f32 phases[6];
    AuFxLfoInitialPhases(AuStandardLayout(0x60F), random, phases);
    // In the random mode the first channel and the LFE stay at 0; the channels between them must
    // fall within the spread.
    EXPECT_EQ(phases[0], 0.0f);
    EXPECT_EQ(phases[5], 0.0f);
    for (u32 i = 1; i < 5; ++i)
        EXPECT_TRUE(phases[i] >= 0.0f && phases[i] <= 90.0f);
}

TEST(Lfo, SetAllocatesOnePerChannelWithTheSpread)
{
    TestAllocator allocator;
    CAuFxLfoSet set;
    AuFxLfoParams params = Params(kAuLfoSine, 1.0f);
    params.phaseSpread = 90.0f;
    allocator.fail = true;
    EXPECT_EQ(set.Allocate(allocator, AuStandardLayout(0x3), 48000.0f, params), kAuInsufficientMemory);
    // A failed allocation has to leave an empty set, since a count without its array would send
    // later loops through a null pointer.
    EXPECT_EQ(set.count, 0u);
    EXPECT_EQ(set.lfos, nullptr);
    allocator.fail = false;
    ASSERT_EQ(set.Allocate(allocator, AuStandardLayout(0x3), 48000.0f, params), kAuSuccess);
    ASSERT_EQ(set.count, 2u);
    EXPECT_NEAR(set.lfos[1].phase - set.lfos[0].phase, 1.5707964f, 1e-6f);
    params.frequency = 4.0f;
    set.Update(48000.0f, params);
    // Update changes the speed in place: 4 x 2 pi / 48000 radians per sample. The phases are not
    // placed again, so the gap between the channels survives.
    EXPECT_NEAR(set.lfos[1].increment, 4.0f * 6.2831855f / 48000.0f, 1e-8f);
    EXPECT_NEAR(set.lfos[1].phase - set.lfos[0].phase, 1.5707964f, 1e-6f);
    // Allocating again releases the earlier array, and a layout without channels needs none. That
    // is why the live count reaches 0 without a separate release call.
    EXPECT_EQ(set.Allocate(allocator, AuMakeLayout(0, 0, 0), 48000.0f, params), kAuSuccess);
    EXPECT_EQ(set.count, 0u);
    EXPECT_EQ(allocator.live, 0);
}
} // namespace
} // namespace NZyrEngine
