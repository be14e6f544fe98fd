#include "engine/soundengine/plugins/parametric_eq.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
        for (auto& band : params->bands)
            band.enabled = 0;
        params->processLfe = processLfe ? 1 : 0;
        fx = static_cast<CAuParametricEQFX*>(CreateParametricEQFX(allocator));
        AuPcmFormat format{48000, layout, 0};
        result = fx->Init(allocator, nullptr, params, &format);
    }
    ~EqFixture()
    {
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

void Set(CAuPluginParams& params, u16 id, f32 value) { ASSERT_EQ(params.SetParameter(id, &value, 4), kAuSuccess); }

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
    Set(params, 5, 4.7f);
    EXPECT_EQ(params.bands[1].type, kAuEQLowShelf);
    EXPECT_EQ(params.dirty[1], 1);
    EXPECT_EQ(params.dirty[0], 0);
    Set(params, 14, std::nanf(""));
    EXPECT_EQ(params.bands[2].enabled, 0);
    Set(params, 14, -0.5f);
    EXPECT_EQ(params.bands[2].enabled, 1);
    params.dirty[2] = 0;
    Set(params, 15, -6.0f);
    EXPECT_EQ(params.outputLevelDb, -6.0f);
    EXPECT_EQ(params.dirty[2], 0);
    const u8 off = 0;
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
    EXPECT_EQ(eqClone->dirty[0], 1);
    clone->Term(allocator);
    EXPECT_EQ(allocator.live, 0);
}

TEST(ParametricEq, BankBlockIsReadInFieldOrder)
{
    u8 block[kAuEQBlockBytes] = {};
    auto put = [&](u32 at, const void* v, u32 n) { std::memcpy(block + at, v, n); };
    const i32 types[3] = {kAuEQHighPass, kAuEQNotch, 9};
    for (u32 b = 0; b < 3; ++b)
    {
        const f32 gain = -3.0f * b, frequency = 100.0f + b, q = 0.5f + b;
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
    EXPECT_EQ(eq.fx->ProcessedChannels(), 5u);
    Set(*eq.params, 15, -6.0f);
    std::vector<f32> samples(6 * 64, 1.0f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x60F), kAuDataReady, 64, 64};
    eq.fx->Process(buffer);
    const f32 target = std::pow(10.0f, -6.0f / 20.0f);
    for (u32 c = 0; c < 5; ++c)
        for (u32 i = 0; i < 64; ++i)
            ASSERT_NEAR(samples[c * 64 + i], 1.0f + static_cast<f32>(i) * (target - 1.0f) / 64.0f, 1e-6f) << c << " " << i;
    for (u32 i = 0; i < 64; ++i)
        EXPECT_EQ(samples[5 * 64 + i], 1.0f);
    EXPECT_NEAR(eq.fx->CurrentGain(), 0.501187f, 1e-6f);

    // A boosted peak filters the five channels and not the LFE.
    Set(*eq.params, 6, 12.0f);   // band 2 gain
    Set(*eq.params, 7, 1000.0f); // band 2 frequency
    Set(*eq.params, 9, 1.0f);    // band 2 on
    std::vector<f32> tone(6 * 1024);
    const std::vector<f32> sine = Sine(1024, 1000.0f);
    for (u32 c = 0; c < 6; ++c)
        std::copy(sine.begin(), sine.end(), tone.begin() + c * 1024);
    AuPluginBuffer toneBuffer{tone.data(), AuStandardLayout(0x60F), kAuDataReady, 1024, 1024};
    eq.fx->Process(toneBuffer);
    f32 peak = 0.0f;
    for (u32 i = 512; i < 1024; ++i)
        peak = std::max(peak, std::fabs(tone[i]));
    EXPECT_NEAR(peak, 0.5f * target * 3.98f, 0.05f); // +12 dB at the centre, then the -6 dB level
    EXPECT_TRUE(std::equal(sine.begin(), sine.end(), tone.begin() + 5 * 1024));
}

TEST(ParametricEq, UnknownTypesPassAndHighFrequenciesAreHeld)
{
    EqFixture eq(AuStandardLayout(0x4));
    ASSERT_EQ(eq.result, kAuSuccess);
    eq.params->bands[0] = {42, 6.0f, 1000.0f, 1.0f, 1};
    eq.params->dirty[0] = 1;
    std::vector<f32> v = Sine(256, 440.0f), original = v;
    AuPluginBuffer buffer{v.data(), AuStandardLayout(0x4), kAuDataReady, 256, 256};
    eq.fx->Process(buffer);
    EXPECT_EQ(v, original);

    EqFixture high(AuStandardLayout(0x4)), held(AuStandardLayout(0x4));
    for (EqFixture* f : {&high, &held})
    {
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
    CAuParametricEQFX fx;
    AuPcmFormat format{48000, AuStandardLayout(0x3), 0};
    EXPECT_EQ(fx.Init(failing, nullptr, &params, &format), kAuInsufficientMemory);
}
} // namespace
} // namespace NZyrEngine
