/*
 * Checks the harmonizer at two levels: the phase vocoder that shifts pitch, and the effect that
 * adds up to two shifted voices to the dry signal. Vocoder tests feed tones straight in and look
 * at delay, power at the new pitch and silence past its limit. Effect tests use a fixture that
 * sets parameters before Init and then run planar buffers through Process in place. Sine input is
 * computed from an absolute sample index, so consecutive buffers join without a jump. The voice
 * and channel routing is judged by comparing planes with each other or with the known input.
 */
#include "engine/soundengine/plugins/harmonizer.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A harmonizer on a layout; Setup adjusts the parameters before Init.
struct HarmonizerFixture
{
    explicit HarmonizerFixture(AuChannelLayout layout, const std::function<void(CAuPluginParams&)>& setup = {},
                               CAuEffectPluginContext* context = nullptr)
    {
        params = CreateHarmonizerFXParams(allocator);
        params->Init(allocator, nullptr, 0);
        if (setup)
            setup(*params);
        fx = static_cast<CAuHarmonizerFX*>(CreateHarmonizerFX(allocator));
        AuPcmFormat format{48000, layout, 0};
        result = fx->Init(allocator, context, params, &format);
        // Some tests ask for settings that Init refuses. Reset is then skipped, because it needs
        // what a successful Init has set up; Term still runs in the destructor.
        if (result == kAuSuccess)
            fx->Reset();
    }
    ~HarmonizerFixture()
    {
        fx->Term(allocator);
        params->Term(allocator);
        EXPECT_EQ(allocator.live, 0);
    }
    TestAllocator allocator;
    CAuPluginParams* params = nullptr;
    CAuHarmonizerFX* fx = nullptr;
    AuResult result = 0;
};

// Switches are one byte wide, unlike the four-byte values SetWord sends. A failed ASSERT leaves
// only this helper, so the calling test carries on with its remaining lines.
void SetByte(CAuPluginParams& p, u16 id, u8 v)
{
    ASSERT_EQ(p.SetParameter(id, &v, 1), kAuSuccess);
}
void SetWord(CAuPluginParams& p, u16 id, u32 v)
{
    ASSERT_EQ(p.SetParameter(id, &v, 4), kAuSuccess);
}

f32 Sample(f64 hz, u64 i)
{
    // The index is 64 bits wide and counts from the start of the signal, not of the buffer. The
    // product is formed in double precision, so the phase stays accurate in later buffers.
    return static_cast<f32>(0.5 * std::sin(2.0 * M_PI * hz * static_cast<f64>(i) / 48000.0));
}

// Power of a frequency in samples by Goertzel's recursion.
f64 PowerAt(const std::vector<f32>& x, size_t from, size_t count, f64 hz)
{
    // The recursion is a resonator tuned to hz. The result grows with the square of the length:
    // amplitude 0.5 over 8192 samples gives about (0.5 x 4096)^2 = 4.2 million, so only powers
    // over equal counts can be compared.
    const f64 c = 2.0 * std::cos(2.0 * M_PI * hz / 48000.0);
    f64 s1 = 0.0, s2 = 0.0;
    for (size_t i = from; i < from + count; ++i)
    {
        const f64 s = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// Runs a mono tone through one vocoder channel at ratio, 1024 frames a call.
std::vector<f32> Shift(f32 ratio, f64 hz, u32 buffers, u32 window = 1024)
{
    TestAllocator allocator;
    CAuPhaseVocoder vocoder;
    // The order is Init, Reset, PrimeInput, then Process. The scratch array passed to each Process
    // call holds one window.
    EXPECT_EQ(vocoder.Init(allocator, 1, 48000, window), kAuSuccess);
    vocoder.Reset();
    vocoder.PrimeInput();
    std::vector<f32> in(1024), scratch(window), out;
    for (u32 b = 0; b < buffers; ++b)
    {
        for (u32 i = 0; i < 1024; ++i)
            in[i] = Sample(hz, u64{b} * 1024 + i);
        std::vector<f32> block(1024);
        EXPECT_EQ(vocoder.Process(in.data(), 1024, false, 0, block.data(), ratio, scratch.data()), kAuDataReady);
        out.insert(out.end(), block.begin(), block.end());
    }
    vocoder.Term(allocator);
    EXPECT_EQ(allocator.live, 0);
    return out;
}

TEST(PhaseVocoder, UnisonGivesTheInputBackDelayed)
{
    const std::vector<f32> out = Shift(1.0f, 1000.0, 16);
    // The best lag over a steady stretch, and the error left there.
    f64 best = 1e30;
    u32 bestLag = 0;
    // Each lag is scored by its squared error over 4096 samples. The stretch starts at 8192 so
    // that the start-up is over, and i - lag stays at 4097 or more, so the unsigned subtraction
    // cannot wrap.
    for (u32 lag = 0; lag < 4096; ++lag)
    {
        f64 error = 0.0;
        for (u32 i = 8192; i < 12288; ++i)
        {
            const f64 d = out[i] - Sample(1000.0, i - lag);
            error += d * d;
        }
        if (error < best)
        {
            best = error;
            bestLag = lag;
        }
    }
    f64 energy = 0.0;
    for (u32 i = 8192; i < 12288; ++i)
        energy += static_cast<f64>(Sample(1000.0, i)) * Sample(1000.0, i);
    // The priming of N + N / 4 samples and the analysis put the output well behind the input.
    EXPECT_GE(bestLag, 1024u);
    // The root of error energy over signal energy is the relative RMS error, so less than 5 % of
    // the tone's level may be left over.
    EXPECT_LT(std::sqrt(best / energy), 0.05) << "lag " << bestLag;
}

TEST(PhaseVocoder, RatiosMoveTheTone)
{
    struct Case
    {
        f32 ratio;
        f64 from, to;
    } cases[] = {{2.0f, 440.0, 880.0}, {0.5f, 880.0, 440.0}, {1.5f, 600.0, 900.0}, {0.25f, 1600.0, 400.0}};
    for (const Case& c : cases)
    {
        const std::vector<f32> out = Shift(c.ratio, c.from, 24);
        // Measuring starts at sample 12288, half way through the 24 buffers, when the vocoder has
        // settled. Both powers use the same stretch, so their ratio is fair.
        const f64 moved = PowerAt(out, 12288, 8192, c.to), stayed = PowerAt(out, 12288, 8192, c.from);
        EXPECT_GT(moved, 50.0 * stayed) << c.ratio;
        // A fair share of the tone's power arrives at the new pitch. Away from unison the bins' phases keep the
        // relation of the first analysis frame (the primed silence), so some is lost where lobes meet out of phase.
        std::vector<f32> reference(8192);
        for (u32 i = 0; i < 8192; ++i)
            reference[i] = Sample(c.to, i);
        EXPECT_GT(moved, (c.ratio >= 0.5f ? 0.1 : 0.01) * PowerAt(reference, 0, 8192, c.to)) << c.ratio;
    }
}

TEST(PhaseVocoder, OutputPastTheHopBoundIsSilence)
{
    // A 64-sample window has hops of 16: a 4096-frame call would need 256 of them.
    TestAllocator allocator;
    CAuPhaseVocoder vocoder;
    ASSERT_EQ(vocoder.Init(allocator, 1, 48000, 64), kAuSuccess);
    vocoder.Reset();
    vocoder.PrimeInput();
    // The output starts as NaN, so a sample that the vocoder leaves unwritten fails the finite
    // check. The input is a constant 0.5, so the zeros at the end cannot come from a silent
    // source.
    std::vector<f32> in(4096, 0.5f), out(4096, std::nanf("")), scratch(64);
    vocoder.Process(in.data(), 4096, false, 0, out.data(), 1.0f, scratch.data());
    for (f32 v : out)
        ASSERT_TRUE(std::isfinite(v));
    for (u32 i = 3000; i < 4096; ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
    vocoder.Term(allocator);
}

TEST(PhaseVocoder, FastFunctionsAgreeWithTheLibrary)
{
    // The range stops short of pi on both sides: at pi itself the angle could come back as -pi,
    // and the comparison would fail on a correct result.
    for (f32 a = -3.1f; a <= 3.1f; a += 0.05f)
    {
        EXPECT_NEAR(AuMath::FastSin(a), std::sin(a), 0.0011f) << a;
        EXPECT_NEAR(AuMath::FastAtan2(std::sin(a), std::cos(a)), a, 0.0051f) << a;
    }
    EXPECT_FLOAT_EQ(AuMath::FastAtan2(-1.0f, 0.0f), -1.5707963f);
    // With both arguments 0 there is no angle and a plain division would give NaN, so the result
    // is pinned to 0.
    EXPECT_EQ(AuMath::FastAtan2(0.0f, 0.0f), 0.0f);
}

TEST(Harmonizer, WindowSizesTheFftCannotUseAreRefused)
{
    // 1023 and 1026 are not multiples of 4. 60, 0 and 65536 are, and are still refused, while 64
    // is accepted below. No voice is switched on here, so the window is checked whether or not it
    // would be used.
    for (u32 window : {1023u, 1026u, 60u, 0u, 65536u})
    {
        HarmonizerFixture f(AuStandardLayout(0x3), [&](CAuPluginParams& p) { SetWord(p, 5, window); });
        EXPECT_EQ(f.result, kAuFail) << window;
    }
    HarmonizerFixture ok(AuStandardLayout(0x3),
                         [](CAuPluginParams& p)
                         {
                             SetWord(p, 5, 64);
                             SetByte(p, 6, 1);
                         });
    EXPECT_EQ(ok.result, kAuSuccess);
}

TEST(Harmonizer, ShortBuffersPassUntouched)
{
    HarmonizerFixture f(AuStandardLayout(0x3),
                        [](CAuPluginParams& p)
                        {
                            // A voice is on and a -6 dB level is set, so any processing of the 31
                            // frames would show in the comparison.
                            SetByte(p, 6, 1);
                            SetFloatParameter(p, 3, -6.0f);
                        });
    std::vector<f32> samples(2 * 256);
    for (u32 i = 0; i < samples.size(); ++i)
        samples[i] = std::sin(0.1f * static_cast<f32>(i));
    const std::vector<f32> before = samples;
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 256, 31};
    f.fx->Process(buffer);
    EXPECT_EQ(samples, before);
    EXPECT_EQ(buffer.validFrames, 31);
}

TEST(Harmonizer, InputModesPickTheProcessedChannels)
{
    struct Case
    {
        u32 mode;
        u8 lfe;
        u32 mask;
        // Expected number of channels fed to the voices. In 5.1, mode 0 takes five without the LFE
        // and six with it. Mode 6 takes one of the two stereo channels, although both receive the
        // voices.
        u32 processed;
    } cases[] = {{0, 0, 0x60F, 5}, {0, 1, 0x60F, 6}, {1, 0, 0x60F, 1}, {2, 0, 0x60F, 2},
                 {4, 0, 0x60F, 4}, {5, 1, 0x60F, 6}, {6, 0, 0x3, 1},   {3, 0, 0x3, 2}};
    for (const Case& c : cases)
    {
        HarmonizerFixture f(AuStandardLayout(c.mask),
                            [&](CAuPluginParams& p)
                            {
                                SetWord(p, 0, c.mode);
                                SetByte(p, 1, c.lfe);
                                SetByte(p, 6, 1);
                            });
        EXPECT_EQ(f.fx->ProcessedChannels(), c.processed) << "mode " << c.mode << " lfe " << int{c.lfe};
        EXPECT_TRUE(f.fx->Processing());
    }
}

// Runs buffers of a stereo input (left a tone, right silence) through the effect; returns the outputs.
std::vector<f32> RunStereo(CAuHarmonizerFX& fx, u32 buffers, f64 leftHz = 700.0)
{
    std::vector<f32> all;
    std::vector<f32> samples(2 * 1024);
    for (u32 b = 0; b < buffers; ++b)
    {
        for (u32 i = 0; i < 1024; ++i)
        {
            samples[i] = Sample(leftHz, u64{b} * 1024 + i);
            samples[1024 + i] = 0.0f;
        }
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
        fx.Process(buffer);
        // Each call adds 2048 samples, the left plane and then the right, so frame i of buffer b
        // is at b x 2048 + i on the left and 1024 further on the right.
        all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
}

TEST(Harmonizer, ModeSixSendsTheLeftVoicesToTheRight)
{
    HarmonizerFixture f(AuStandardLayout(0x3),
                        [](CAuPluginParams& p)
                        {
                            SetWord(p, 0, 6);
                            SetByte(p, 6, 1);
                            // 1200 cents are one octave, so the voice plays at twice the input
                            // pitch.
                            SetFloatParameter(p, 7, 1200.0f);
                        });
    const std::vector<f32> out = RunStereo(*f.fx, 8);
    f64 rightEnergy = 0.0;
    for (u32 b = 0; b < 8; ++b)
        for (u32 i = 0; i < 1024; ++i)
        {
            const u64 at = u64{b} * 2048;
            // Left: the dry tone plus the wet signal; right: silence plus the same wet signal.
            ASSERT_NEAR(out[at + i] - Sample(700.0, u64{b} * 1024 + i), out[at + 1024 + i], 1e-6f) << b << " " << i;
            rightEnergy += static_cast<f64>(out[at + 1024 + i]) * out[at + 1024 + i];
        }
    // Without this bound a silent effect would pass the comparison above. The input tone's own
    // energy over the 8 buffers is 8192 x 0.125 = 1024, so the voice needs about a tenth of it.
    EXPECT_GT(rightEnergy, 100.0);
    // Mode 2 on the same input processes each side alone: the silent right stays silent.
    HarmonizerFixture two(AuStandardLayout(0x3),
                          [](CAuPluginParams& p)
                          {
                              SetWord(p, 0, 2);
                              SetByte(p, 6, 1);
                          });
    const std::vector<f32> separate = RunStereo(*two.fx, 4);
    for (u32 b = 0; b < 4; ++b)
        for (u32 i = 0; i < 1024; ++i)
            ASSERT_EQ(separate[u64{b} * 2048 + 1024 + i], 0.0f);
}

TEST(Harmonizer, SyncDryDelaysEveryChannelByTheWindowOnlyWhileAVoicePlays)
{
    for (u8 enabled : {0, 1})
    {
        HarmonizerFixture f(AuStandardLayout(0x3),
                            [&](CAuPluginParams& p)
                            {
                                SetWord(p, 0, 6);
                                SetByte(p, 2, 1);
                                SetWord(p, 5, 1000); // rounds down to 1000, a multiple of 4
                                SetByte(p, 6, enabled);
                                SetFloatParameter(p, 8, -400.0f); // the voice is silent
                            });
        ASSERT_EQ(f.result, kAuSuccess);
        // In mode 6 channel 1 is not fed to the voices, yet its dry signal is delayed too;
        // otherwise the two sides would drift 1000 frames apart. With the voice off there is no
        // delay line.
        EXPECT_EQ(f.fx->DryDelay(1).length, enabled ? 1000u : 0u);
        std::vector<f32> samples(2 * 1024);
        for (u32 i = 0; i < 2048; ++i)
            samples[i] = static_cast<f32>(i + 1);
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
        f.fx->Process(buffer);
        // Frames 999 and 1000 lie on either side of the delay's end, where an error of one frame
        // would appear.
        for (u32 c = 0; c < 2; ++c)
            for (u32 i : {0u, 999u, 1000u, 1023u})
            {
                const f32 expected = !enabled   ? static_cast<f32>(c * 1024 + i + 1)
                                     : i < 1000 ? 0.0f
                                                : static_cast<f32>(c * 1024 + i - 1000 + 1);
                EXPECT_NEAR(samples[c * 1024 + i], expected, 1e-3f) << int{enabled} << " " << c << " " << i;
            }
    }
}

TEST(Harmonizer, AuxBusesLoseTheDryAndFilterChangesStayWithTheirVoice)
{
    class AuxContext : public CAuEffectPluginContext
    {
    public:
        // This answer makes the effect drop its dry signal. The context is declared before the
        // fixture, so it outlives the effect that was given it.
        bool IsOnAuxBus() const override { return true; }
    } aux;
    HarmonizerFixture f(
        AuStandardLayout(0x4),
        [](CAuPluginParams& p)
        {
            SetByte(p, 6, 1);
            // Voice 2 uses voice 1's ids plus 7: 6 and 13 switch the voices on, 8 and 15 set their
            // gains, 9 and 16 their filters.
            SetByte(p, 13, 1);
            SetFloatParameter(p, 9, 4.0f);  // voice 1 low-pass
            SetFloatParameter(p, 16, 5.0f); // voice 2 high-pass
            SetFloatParameter(p, 8, -400.0f);
            SetFloatParameter(p, 15, -400.0f);
        },
        &aux);
    ASSERT_EQ(f.result, kAuSuccess);
    std::vector<f32> samples(1024, 0.5f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 1024, 1024};
    f.fx->Process(buffer);
    // The voices are at -400 dB, a factor of 1e-20, so anything above the tolerance would have to
    // be dry signal.
    for (f32 v : samples)
        ASSERT_NEAR(v, 0.0f, 1e-12f); // no dry signal and silent voices
    const int live = f.allocator.live;
    SetFloatParameter(*f.params, 16, 0.0f);
    std::fill(samples.begin(), samples.end(), 0.5f);
    // The parameter change alone frees nothing here; the count is compared after the next Process
    // call has picked it up.
    f.fx->Process(buffer);
    EXPECT_EQ(f.allocator.live, live - 1); // voice 2's filter states are gone; voice 1's stay
}

TEST(Harmonizer, AfterTheInputEndsTheVoicesRingOutForTwelveWindows)
{
    HarmonizerFixture f(AuStandardLayout(0x4),
                        [](CAuPluginParams& p)
                        {
                            SetWord(p, 5, 256);
                            SetByte(p, 6, 1);
                            SetFloatParameter(p, 7, 700.0f);
                        });
    std::vector<f32> samples(1024);
    for (u32 b = 0; b < 4; ++b)
    {
        for (u32 i = 0; i < 1024; ++i)
            samples[i] = Sample(500.0, u64{b} * 1024 + i);
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuDataReady, 1024, 1024};
        f.fx->Process(buffer);
    }
    // 12 x 256 = 3072 frames: three padded buffers, the last of them letting the end through.
    std::vector<AuResult> states;
    f64 lastEnergy = 1.0, firstEnergy = 0.0;
    for (u32 b = 0; b < 3; ++b)
    {
        // validFrames is 0, so the voices' old output still lying in samples does not count as new
        // input. State and length are set afresh for each call because Process overwrites both.
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x4), kAuNoMoreData, 1024, 0};
        f.fx->Process(buffer);
        EXPECT_EQ(buffer.validFrames, 1024);
        states.push_back(buffer.state);
        f64 energy = 0.0;
        // The first call's energy is kept apart, and each later one replaces the last. The
        // starting values 1.0 and 0.0 would fail the checks below if they were never overwritten.
        for (f32 v : samples)
            energy += static_cast<f64>(v) * v;
        (b == 0 ? firstEnergy : lastEnergy) = energy;
    }
    // While the tail lasts, the effect turns the end state back into data ready, which keeps the
    // caller asking for more. Only the buffer that completes the 3072 frames reports the end.
    EXPECT_EQ(states, (std::vector<AuResult>{kAuDataReady, kAuDataReady, kAuNoMoreData}));
    EXPECT_GT(firstEnergy, 1.0); // the voice's latency still holds the tone
    EXPECT_LT(lastEnergy, 1e-6);
}

TEST(Harmonizer, TheBlockSetsEveryParameter)
{
    std::vector<u8> block(kAuHarmonizerBlockBytes, 0);
    // The one-byte switches leave the later fields at unaligned offsets such as 26 and 30, so
    // values are copied in as bytes.
    auto put = [&](u32 at, const void* v) { std::memcpy(&block[at], v, 4); };
    // A voice takes 1 + 6 x 4 = 25 bytes, so voice 2 starts at offset 25 with its switch and the
    // shared settings start at 50.
    block[25] = 1;
    const f32 cents = -1200.0f, gainDb = -6.0f, q = 2.0f, dry = -20.0f;
    const u32 type = 4, mode = 6, window = 512;
    put(26, &cents);
    put(30, &gainDb);
    put(34, &type);
    put(46, &q);
    put(50, &mode);
    put(54, &dry);
    put(62, &window);
    block[67] = 1;
    TestAllocator allocator;
    auto* params = static_cast<CAuHarmonizerFXParams*>(CreateHarmonizerFXParams(allocator));
    ASSERT_EQ(params->Init(allocator, block.data(), static_cast<u32>(block.size())), kAuSuccess);
    const auto& v = params->values;
    EXPECT_EQ(v.voices[1].enable, 1);
    // Pitch is stored as a ratio, 2^(-1200 / 1200) = 0.5. Levels are stored as linear factors, so
    // -20 dB becomes 0.1.
    EXPECT_FLOAT_EQ(v.voices[1].pitch, 0.5f);
    EXPECT_NEAR(v.voices[1].gain, 0.501187f, 1e-5f);
    EXPECT_EQ(v.voices[1].filterType, 4);
    EXPECT_EQ(v.voices[1].filterQ, 2.0f);
    EXPECT_EQ(v.inputMode, 6u);
    EXPECT_NEAR(v.dryLevel, 0.1f, 1e-6f);
    EXPECT_EQ(v.windowSize, 512u);
    EXPECT_EQ(v.syncDry, 1);
    // Loading a block marks the low 24 bits as changed, not just those of the fields that differ
    // from the defaults.
    EXPECT_EQ(params->dirty, 0xFFFFFFu);
    EXPECT_EQ(params->SetParameter(3, nullptr, 4), kAuInvalidParameter);
    params->Term(allocator);
}

TEST(Harmonizer, InitWithoutMemoryFails)
{
    TestAllocator allocator;
    CAuPluginParams* params = CreateHarmonizerFXParams(allocator);
    params->Init(allocator, nullptr, 0);
    const u8 on = 1;
    // With a voice switched on, Init has to ask for memory, and the failing allocator then makes
    // it report the shortage. The effect object itself was created earlier, so Term still has
    // something to release.
    params->SetParameter(6, &on, 1);
    CAuEffectPlugin* fx = CreateHarmonizerFX(allocator);
    allocator.fail = true;
    AuPcmFormat format{48000, AuStandardLayout(0x3), 0};
    EXPECT_EQ(fx->Init(allocator, nullptr, params, &format), kAuInsufficientMemory);
    allocator.fail = false;
    fx->Term(allocator);
    params->Term(allocator);
    EXPECT_EQ(allocator.live, 0);
}
} // namespace
} // namespace NZyrEngine
