/*
 * Checks the three-band equaliser effect, from the way its parameters are stored to the sound it
 * produces. Tests change a parameter set that the effect keeps reading, then call Process on
 * planar buffers and compare samples, gain or coefficients with computed values. A band edit takes
 * effect through its dirty flag, which the setter raises and which a test must raise itself when
 * it assigns a band directly; the output level needs no flag. The last test filters the same noise
 * with the sox program and compares the two results, using small WAVE helpers to exchange the
 * files.
 */
#include "engine/soundengine/plugins/parametric_eq.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace NZyrEngine
{
namespace
{
// One EQ instance on a layout, with its parameters at their defaults and every band off.
struct EqFixture
{
    explicit EqFixture(AuChannelLayout layout, bool processLfe = true)
    {
        params = static_cast<CAuParametricEQFXParams*>(CreateParametricEQFXParams(allocator));
        params->Init(allocator, nullptr, 0);
        // Bands are switched off before Init, so a test hears only the band it turns on itself.
        for (auto& band : params->bands)
            band.enabled = 0;
        params->processLfe = processLfe ? 1 : 0;
        fx = static_cast<CAuParametricEQFX*>(CreateParametricEQFX(allocator));
        AuPcmFormat format{48000, layout, 0};
        result = fx->Init(allocator, nullptr, params, &format);
    }
    ~EqFixture()
    {
        // Term is called only on an effect whose Init succeeded; otherwise the object is just
        // deleted. The parameters go last because the effect was initialised with a pointer to
        // them.
        if (result == kAuSuccess)
            fx->Term(allocator);
        else
            AuPluginDelete(allocator, fx);
        params->Term(allocator);
    }
    TestAllocator allocator;
    CAuParametricEQFXParams* params = nullptr;
    CAuParametricEQFX* fx = nullptr;
    AuResult result = 0;
};

// A sine of amplitude 0.5 at 48 kHz, starting at phase zero.
std::vector<f32> Sine(u32 frames, f32 frequency)
{
    std::vector<f32> v(frames);
    for (u32 i = 0; i < frames; ++i)
        v[i] = 0.5f * std::sin(2.0f * 3.14159265f * frequency * static_cast<f32>(i) / 48000.0f);
    return v;
}

TEST(ParametricEq, ParametersAreStoredAsTheirTypes)
{
    TestAllocator allocator;
    CAuParametricEQFXParams params;
    params.SetDefaults();
    params.dirty[0] = params.dirty[1] = params.dirty[2] = 0;
    // Ids run in fives per band: type, gain, frequency, q, enabled. Id 5 is therefore the type of
    // band index 1, and the float 4.7 has to end up as an integer filter type. Only that band is
    // marked dirty.
    SetFloatParameter(params, 5, 4.7f);
    EXPECT_EQ(params.bands[1].type, kAuEQLowShelf);
    EXPECT_EQ(params.dirty[1], 1);
    EXPECT_EQ(params.dirty[0], 0);
    // Id 14 is 2 * 5 + 4, the switch of band index 2. NaN counts as off, while -0.5 counts as on:
    // the value is tested against zero, not truncated, which would have given 0.
    SetFloatParameter(params, 14, std::nanf(""));
    EXPECT_EQ(params.bands[2].enabled, 0);
    SetFloatParameter(params, 14, -0.5f);
    EXPECT_EQ(params.bands[2].enabled, 1);
    // Cleared again so the next check can show that the output level, id 15, marks no band dirty.
    params.dirty[2] = 0;
    SetFloatParameter(params, 15, -6.0f);
    EXPECT_EQ(params.outputLevelDb, -6.0f);
    EXPECT_EQ(params.dirty[2], 0);
    const u8 off = 0;
    // The LFE switch is passed as one byte here, unlike the four-byte floats of the other ids.
    EXPECT_EQ(params.SetParameter(16, &off, 1), kAuSuccess);
    EXPECT_EQ(params.processLfe, 0);
    const f32 one = 1.0f;
    EXPECT_EQ(params.SetParameter(17, &one, 4), kAuInvalidParameter);
    EXPECT_EQ(params.SetParameter(0xFFFF, &one, 4), kAuInvalidParameter);
    EXPECT_EQ(params.SetParameter(3, nullptr, 4), kAuInvalidParameter);

    CAuPluginParams* clone = params.Clone(allocator);
    ASSERT_NE(clone, nullptr);
    auto* eqClone = static_cast<CAuParametricEQFXParams*>(clone);
    EXPECT_EQ(eqClone->bands[1].type, kAuEQLowShelf);
    // The source has dirty[0] cleared, yet the clone has it set: an effect using the clone has
    // computed no coefficients from it so far.
    EXPECT_EQ(eqClone->dirty[0], 1);
    clone->Term(allocator);
    EXPECT_EQ(allocator.live, 0);
}

TEST(ParametricEq, BankBlockIsReadInFieldOrder)
{
    u8 block[kAuEQBlockBytes] = {};
    auto put = [&](u32 at, const void* v, u32 n) { std::memcpy(block + at, v, n); };
    // Type 9 is no known filter. It is stored as read, without being replaced or refused.
    const i32 types[3] = {kAuEQHighPass, kAuEQNotch, 9};
    for (u32 b = 0; b < 3; ++b)
    {
        const f32 gain = -3.0f * b, frequency = 100.0f + b, q = 0.5f + b;
        // Each band takes 17 bytes: four 4-byte fields and an enabled byte. The bands start at 0,
        // 17 and 34, the level at 51 and the LFE byte at 55. Most fields are unaligned, hence
        // memcpy.
        put(17 * b, &types[b], 4);
        put(17 * b + 4, &gain, 4);
        put(17 * b + 8, &frequency, 4);
        put(17 * b + 12, &q, 4);
        block[17 * b + 16] = static_cast<u8>(b & 1);
    }
    const f32 level = 2.5f;
    put(51, &level, 4);
    block[55] = 0;
    TestAllocator allocator;
    CAuParametricEQFXParams params;
    ASSERT_EQ(params.Init(allocator, block, sizeof block), kAuSuccess);
    EXPECT_EQ(params.bands[1].type, kAuEQNotch);
    EXPECT_EQ(params.bands[2].type, 9);
    EXPECT_EQ(params.bands[2].frequency, 102.0f);
    EXPECT_EQ(params.bands[1].q, 1.5f);
    EXPECT_EQ(params.bands[1].enabled, 1);
    EXPECT_EQ(params.bands[0].enabled, 0);
    EXPECT_EQ(params.outputLevelDb, 2.5f);
    EXPECT_EQ(params.processLfe, 0);
    // A short block changes nothing.
    CAuParametricEQFXParams shortBlock;
    shortBlock.SetDefaults();
    EXPECT_EQ(shortBlock.SetParameterBlock(block, kAuEQBlockBytes - 1), kAuInvalidParameter);
    EXPECT_EQ(shortBlock.bands[0].type, kAuEQLowShelf);
}

TEST(ParametricEq, LfeLeftAloneAndTheOutputLevelGlides)
{
    EqFixture eq(AuStandardLayout(0x60F), false);
    ASSERT_EQ(eq.result, kAuSuccess);
    // Mask 0x60F describes six channels, and with LFE processing off one of them is left out. The
    // LFE is the last plane of the buffer, index 5, which the checks below rely on.
    EXPECT_EQ(eq.fx->ProcessedChannels(), 5u);
    SetFloatParameter(*eq.params, 15, -6.0f);
    std::vector<f32> samples(6 * 64, 1.0f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x60F), kAuDataReady, 64, 64};
    eq.fx->Process(buffer);
    // A level change is spread over one buffer as a straight line. Frame 0 still has the old gain
    // of 1, frame 32 about 0.75, and the target of 0.501 is reached just after frame 63, where the
    // next buffer begins.
    const f32 target = std::pow(10.0f, -6.0f / 20.0f);
    for (u32 c = 0; c < 5; ++c)
        for (u32 i = 0; i < 64; ++i)
            ASSERT_NEAR(samples[c * 64 + i], 1.0f + static_cast<f32>(i) * (target - 1.0f) / 64.0f, 1e-6f) << c << " " << i;
    for (u32 i = 0; i < 64; ++i)
        EXPECT_EQ(samples[5 * 64 + i], 1.0f);
    EXPECT_NEAR(eq.fx->CurrentGain(), 0.501187f, 1e-6f);

    // A boosted peak filters the five channels and not the LFE.
    SetFloatParameter(*eq.params, 6, 12.0f);   // band 2 gain
    SetFloatParameter(*eq.params, 7, 1000.0f); // band 2 frequency
    SetFloatParameter(*eq.params, 9, 1.0f);    // band 2 on
    std::vector<f32> tone(6 * 1024);
    const std::vector<f32> sine = Sine(1024, 1000.0f);
    for (u32 c = 0; c < 6; ++c)
        std::copy(sine.begin(), sine.end(), tone.begin() + c * 1024);
    AuPluginBuffer toneBuffer{tone.data(), AuStandardLayout(0x60F), kAuDataReady, 1024, 1024};
    eq.fx->Process(toneBuffer);
    f32 peak = 0.0f;
    // The first half is skipped to let the filter settle. The expected peak is 0.5 * 0.501 * 3.98,
    // or about 0.997.
    for (u32 i = 512; i < 1024; ++i)
        peak = std::max(peak, std::fabs(tone[i]));
    EXPECT_NEAR(peak, 0.5f * target * 3.98f, 0.05f); // +12 dB at the centre, then the -6 dB level
    EXPECT_TRUE(std::equal(sine.begin(), sine.end(), tone.begin() + 5 * 1024));
}

TEST(ParametricEq, LevelsOutsideSinglePrecisionStayFinite)
{
    // A NaN level read from a bank block at Init, then a level past single precision: silence, then +120 dB.
    TestAllocator allocator;
    CAuParametricEQFXParams params;
    params.SetDefaults();
    // Written to the field before Init, so Init itself has to turn NaN into a gain. The result is
    // zero, and the first buffer comes out as exact silence.
    params.outputLevelDb = std::nanf("");
    auto* fx = static_cast<CAuParametricEQFX*>(CreateParametricEQFX(allocator));
    AuPcmFormat format{48000, AuStandardLayout(0x4), 0};
    ASSERT_EQ(fx->Init(allocator, nullptr, &params, &format), kAuSuccess);
    EXPECT_EQ(fx->CurrentGain(), 0.0f);
    std::vector<f32> v(64, 0.5f);
    AuPluginBuffer buffer{v.data(), AuStandardLayout(0x4), kAuDataReady, 64, 64};
    fx->Process(buffer);
    for (f32 x : v)
        ASSERT_EQ(x, 0.0f);
    // Assigned without any dirty flag, as Process looks at the output level on each call. The gain
    // stops at 10^(120/20) = 1e6, which keeps the products finite.
    params.outputLevelDb = 1e30f;
    fx->Process(buffer);
    EXPECT_EQ(fx->CurrentGain(), 1e6f);
    for (f32 x : v)
        ASSERT_TRUE(std::isfinite(x));
    fx->Term(allocator);
    EXPECT_EQ(allocator.live, 0);
}

TEST(ParametricEq, UnknownTypesPassAndHighFrequenciesAreHeld)
{
    EqFixture eq(AuStandardLayout(0x4));
    ASSERT_EQ(eq.result, kAuSuccess);
    // Assigning the whole band bypasses SetFloatParameter, so dirty has to be raised by hand on
    // the next line. Type 42 is enabled with 6 dB of gain, yet the samples must come back bit for
    // bit.
    eq.params->bands[0] = {42, 6.0f, 1000.0f, 1.0f, 1};
    eq.params->dirty[0] = 1;
    std::vector<f32> v = Sine(256, 440.0f), original = v;
    AuPluginBuffer buffer{v.data(), AuStandardLayout(0x4), kAuDataReady, 256, 256};
    eq.fx->Process(buffer);
    EXPECT_EQ(v, original);

    EqFixture high(AuStandardLayout(0x4)), held(AuStandardLayout(0x4));
    for (EqFixture* f : {&high, &held})
    {
        // 30,000 Hz lies above half the sample rate. It must yield the same five coefficients as
        // 21,600 Hz, which is 0.9 times the 24,000 Hz limit at 48 kHz.
        f->params->bands[0] = {kAuEQLowPass, 0.0f, f == &high ? 30000.0f : 21600.0f, 1.0f, 1};
        f->params->dirty[0] = 1;
        std::vector<f32> s = Sine(64, 440.0f);
        AuPluginBuffer b{s.data(), AuStandardLayout(0x4), kAuDataReady, 64, 64};
        f->fx->Process(b);
    }
    for (u32 i = 0; i < 5; ++i)
        EXPECT_EQ(high.fx->BandFilter(0).Coefficients()[i], held.fx->BandFilter(0).Coefficients()[i]);

    // Out of memory at Init: 52.
    TestAllocator failing;
    failing.fail = true;
    CAuParametricEQFXParams params;
    params.SetDefaults();
    // The effect lives on the stack, so the allocation that fails is one made by Init and not the
    // creation of the object.
    CAuParametricEQFX fx;
    AuPcmFormat format{48000, AuStandardLayout(0x3), 0};
    EXPECT_EQ(fx.Init(failing, nullptr, &params, &format), kAuInsufficientMemory);
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// A mono 32-bit float WAVE file of samples at 48 kHz.
void WriteFloatWav(const std::string& path, const std::vector<f32>& samples)
{
    const u32 data = static_cast<u32>(samples.size() * 4);
    // The header is 46 bytes: 12 for RIFF and WAVE, 8 + 18 for the format chunk and 8 for the data
    // chunk's head. The RIFF size leaves out its own first 8 bytes, giving 38 plus the data.
    std::vector<u8> f(46);
    auto u32At = [&](u32 at, u32 v) { std::memcpy(&f[at], &v, 4); };
    auto u16At = [&](u32 at, u16 v) { std::memcpy(&f[at], &v, 2); };
    std::memcpy(&f[0], "RIFF", 4);
    u32At(4, 38 + data);
    std::memcpy(&f[8], "WAVEfmt ", 8);
    u32At(16, 18);
    u16At(20, 3); // IEEE float
    u16At(22, 1);
    u32At(24, 48000);
    u32At(28, 48000 * 4);
    u16At(32, 4);
    u16At(34, 32);
    u16At(36, 0); // no extension
    std::memcpy(&f[38], "data", 4);
    u32At(42, data);
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(f.data(), 1, f.size(), out);
    std::fwrite(samples.data(), 4, samples.size(), out);
    std::fclose(out);
}

// The float samples of a WAVE file's data chunk (other chunks skipped).
std::vector<f32> ReadFloatWav(const std::string& path)
{
    std::vector<u8> f;
    if (FILE* in = std::fopen(path.c_str(), "rb"))
    {
        u8 buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
            f.insert(f.end(), buffer, buffer + n);
        std::fclose(in);
    }
    // Chunks begin after the 12-byte RIFF header. A file that could not be opened leaves f empty,
    // so the loop never runs and an empty vector is returned, which the caller's size check
    // reports.
    for (size_t at = 12; at + 8 <= f.size();)
    {
        u32 size;
        std::memcpy(&size, &f[at + 4], 4);
        if (std::memcmp(&f[at], "data", 4) == 0)
        {
            // The declared size is limited to the bytes actually present, so a size field larger
            // than the file cannot make the copy read past the end.
            std::vector<f32> out(std::min<size_t>(size, f.size() - at - 8) / 4);
            std::memcpy(out.data(), &f[at + 8], out.size() * 4);
            return out;
        }
        // RIFF chunks are padded to an even length: a 5-byte chunk advances the position by 8 + 5
        // + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return {};
}

TEST(ParametricEq, BandShapesMatchSox)
{
    if (std::system("command -v sox >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox missing";
    const std::string dir = ::testing::TempDir();
    // The process id in the names keeps test runs going on at the same time from overwriting each
    // other's files.
    const std::string in = dir + "/eq_in_" + std::to_string(::getpid()) + ".wav";
    const std::string out = dir + "/eq_out_" + std::to_string(::getpid()) + ".wav";
    std::vector<f32> noise(12000);
    u32 seed = 12345;
    for (f32& s : noise)
    {
        // A fixed seed makes the noise the same on every run. The upper 24 bits, shifted to be
        // centred on zero, give samples between -0.25 and 0.25, which leaves headroom for the 6 dB
        // boosts.
        seed = seed * 1664525u + 1013904223u;
        s = 0.25f * static_cast<f32>(static_cast<i32>(seed >> 8) - (1 << 23)) / static_cast<f32>(1 << 23);
    }
    WriteFloatWav(in, noise);
    // Each case pairs a band setting with the sox effect that should have the same response. The
    // shelves at q 1 are matched by a slope of 1, and the low and high pass at q 1 by a sox Q of
    // 0.7071, the Butterworth value.
    struct Case
    {
        i32 type;
        f32 gainDb, frequency, q;
        std::string sox;
    } cases[] = {
        {kAuEQPeaking, 6.0f, 1000.0f, 2.0f, "equalizer 1000 2q 6"},
        {kAuEQPeaking, -9.0f, 300.0f, 0.7f, "equalizer 300 0.7q -9"},
        {kAuEQLowShelf, 6.0f, 500.0f, 1.0f, "bass 6 500 1s"},
        {kAuEQHighShelf, -4.0f, 4000.0f, 1.0f, "treble -4 4000 1s"},
        {kAuEQLowPass, 0.0f, 2000.0f, 1.0f, "lowpass 2000 0.70710678q"},
        {kAuEQHighPass, 0.0f, 300.0f, 1.0f, "highpass 300 0.70710678q"},
        {kAuEQBandPass, 0.0f, 1500.0f, 3.0f, "bandpass 1500 3q"},
        {kAuEQNotch, 0.0f, 3000.0f, 4.0f, "bandreject 3000 4q"},
    };
    for (const Case& c : cases)
    {
        // The output is requested as 32-bit float because 16-bit rounding would hide differences
        // as small as the ones measured here.
        const std::string command = "sox -q '" + in + "' -e floating-point -b 32 '" + out + "' " + c.sox;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::vector<f32> want = ReadFloatWav(out);
        ASSERT_EQ(want.size(), noise.size()) << c.sox;

        EqFixture eq(AuStandardLayout(0x4));
        ASSERT_EQ(eq.result, kAuSuccess);
        eq.params->bands[0] = {c.type, c.gainDb, c.frequency, c.q, 1};
        eq.params->dirty[0] = 1;
        std::vector<f32> got = noise;
        // Twelve buffers of 1,000 frames: the filter has to carry its state from one call to the
        // next to match sox, which filters the file as one stream. The noise length must stay a
        // multiple of 1,000, as each buffer claims that many frames.
        for (u32 at = 0; at < got.size(); at += 1000)
        {
            AuPluginBuffer buffer{got.data() + at, AuStandardLayout(0x4), kAuDataReady, 1000, 1000};
            eq.fx->Process(buffer);
        }
        f64 signal = 0.0, residual = 0.0;
        for (size_t i = 0; i < got.size(); ++i)
        {
            signal += f64{want[i]} * want[i];
            residual += (f64{got[i]} - want[i]) * (f64{got[i]} - want[i]);
        }
        // Energy of the difference relative to the reference. The limit of -80 dB is a ratio of
        // 1e-8, and the added 1e-30 avoids the logarithm of zero when both results are identical.
        const f64 db = 10.0 * std::log10(residual / signal + 1e-30);
        EXPECT_LT(db, -80.0) << c.sox;
        RecordProperty(c.sox, std::to_string(db));
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
}
} // namespace
} // namespace NZyrEngine
