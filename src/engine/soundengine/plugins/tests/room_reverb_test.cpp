#include "engine/soundengine/plugins/room_reverb.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A reverb on a layout; Setup adjusts the parameters before Init.
struct ReverbFixture
{
    explicit ReverbFixture(AuChannelLayout layout, const std::function<void(CAuPluginParams&)>& setup = {},
                           CAuEffectPluginContext* context = nullptr)
    {
        params = CreateRoomReverbFXParams(allocator);
        params->Init(allocator, nullptr, 0);
        if (setup)
            setup(*params);
        fx = static_cast<CAuRoomReverbFX*>(CreateRoomReverbFX(allocator));
        AuPcmFormat format{48000, layout, 0};
        result = fx->Init(allocator, context, params, &format);
        fx->Reset();
    }
    ~ReverbFixture()
    {
        fx->Term(allocator);
        params->Term(allocator);
        EXPECT_EQ(allocator.live, 0);
    }
    CAuRoomReverbFXParams::Values& Values() { return static_cast<CAuRoomReverbFXParams*>(params)->values; }
    TestAllocator allocator;
    CAuPluginParams* params = nullptr;
    CAuRoomReverbFX* fx = nullptr;
    AuResult result = 0;
};

void SetReverbU32(CAuPluginParams& p, u16 id, u32 v)
{
    ASSERT_EQ(p.SetParameter(id, &v, 4), kAuSuccess);
}
void SetReverbU8(CAuPluginParams& p, u16 id, u8 v)
{
    ASSERT_EQ(p.SetParameter(id, &v, 1), kAuSuccess);
}

// Runs frames of a stereo impulse response through the effect, one 1024-frame buffer at a time; returns the left
// output.
std::vector<f32> StereoImpulseResponse(CAuRoomReverbFX& fx, u32 frames)
{
    std::vector<f32> left;
    std::vector<f32> samples(2 * 1024);
    for (u32 done = 0; done < frames; done += 1024)
    {
        std::fill(samples.begin(), samples.end(), 0.0f);
        if (done == 0)
            samples[0] = samples[1024] = 1.0f;
        AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
        fx.Process(buffer);
        left.insert(left.end(), samples.begin(), samples.begin() + 1024);
    }
    return left;
}

TEST(RoomReverb, WidthGivesTheCrossfeedPair)
{
    struct Case
    {
        f32 width, w, wPrime;
    } cases[] = {{180.0f, 1.0f, 0.0f}, {0.0f, 0.707106f, 0.707108f}, {90.0f, 0.853553f, 0.521005f}};
    for (const Case& c : cases)
    {
        f32 w = 0, wp = 0;
        CAuRoomReverbFX::WidthGains(c.width, &w, &wp);
        EXPECT_NEAR(w, c.w, 1e-5f) << c.width;
        EXPECT_NEAR(wp, c.wPrime, 1e-5f) << c.width;
    }
}

TEST(RoomReverb, DefaultsBuildTheNetwork)
{
    ReverbFixture f(AuStandardLayout(0x3));
    ASSERT_EQ(f.result, kAuSuccess);
    EXPECT_EQ(f.fx->TailFrames(), 58800u); // (0.025 + 1.2) x 48000
    EXPECT_EQ(f.fx->UnitCount(), 8u);
    EXPECT_NEAR(f.fx->UnitOutputGain(), 1.0 / std::sqrt(8.0), 1e-6);
    // Lengths are odd, have no small odd factor, differ from one another and are the same in every instance.
    ReverbFixture other(AuStandardLayout(0x3));
    std::set<u32> lengths;
    for (u32 i = 0; i < 4; ++i)
    {
        lengths.insert(f.fx->Diffuser(i).length);
        EXPECT_EQ(f.fx->Diffuser(i).length, other.fx->Diffuser(i).length);
    }
    for (u32 u = 0; u < 8; ++u)
        for (u32 k = 0; k < 4; ++k)
        {
            const u32 n = f.fx->Unit(u).lines[k].length;
            lengths.insert(n);
            EXPECT_EQ(n, other.fx->Unit(u).lines[k].length);
            // 33.28 to 49.92 ms, each up to 2 % longer.
            EXPECT_GE(n, 1597u);
            EXPECT_LE(n, 2445u);
        }
    EXPECT_EQ(lengths.size(), 36u);
    for (u32 n : lengths)
    {
        EXPECT_EQ(n % 2, 1u) << n;
        for (u32 j = 3; j * j <= n; j += 2)
            EXPECT_NE(n % j, 0u) << n << " / " << j;
    }
    // The diffusers run shortest first, from about 4.3 to 15 ms.
    EXPECT_LT(f.fx->Diffuser(0).length, f.fx->Diffuser(3).length);
    EXPECT_GE(f.fx->Diffuser(0).length, 200u);
    EXPECT_LE(f.fx->Diffuser(3).length, 760u);
}

TEST(RoomReverb, DiffusionSetsTheAllpassCoefficients)
{
    struct Case
    {
        f32 diffusion;
        f32 g[4];
    } cases[] = {{100.0f, {0.61803f, 0.61803f, 0.61803f, 0.61803f}},
                 {50.0f, {0.0f, 0.0f, 0.61803f, 0.61803f}},
                 {10.0f, {0.0f, 0.0f, 0.0f, 0.247212f}},
                 {0.0f, {0.0f, 0.0f, 0.0f, 0.0f}}};
    for (const Case& c : cases)
    {
        ReverbFixture f(AuStandardLayout(0x3), [&](CAuPluginParams& p) { SetFloatParameter(p, 15, c.diffusion); });
        for (u32 i = 0; i < 4; ++i)
            EXPECT_NEAR(f.fx->Diffuser(i).coefficient, c.g[i], 1e-5f) << c.diffusion << " diffuser " << i;
    }
    // A change takes effect at the next buffer.
    ReverbFixture f(AuStandardLayout(0x3));
    SetFloatParameter(*f.params, 15, 50.0f);
    StereoImpulseResponse(*f.fx, 1024);
    EXPECT_EQ(f.fx->Diffuser(0).coefficient, 0.0f);
}

TEST(RoomReverb, CathedralReflectionsLandOnTheirTaps)
{
    ReverbFixture f(AuStandardLayout(0x3),
                    [](CAuPluginParams& p)
                    {
                        SetReverbU32(p, 0, 9);
                        SetFloatParameter(p, 60, -400.0f); // no dry signal
                        SetFloatParameter(p, 62, -400.0f); // no late reverb
                        SetFloatParameter(p, 61, 0.0f);
                    });
    ASSERT_EQ(f.result, kAuSuccess);
    EXPECT_EQ(f.fx->ReflectionPreDelay().length, 3163u);
    const CAuEarlyReflections& er = f.fx->Reflections();
    EXPECT_EQ(er.ringLength, 4740u);
    ASSERT_EQ(er.leftCount, 8u);
    const u32 delays[8] = {0, 72, 144, 216, 288, 4068, 4140, 4212};
    for (u32 t = 0; t < 8; ++t)
        EXPECT_EQ(er.LeftDelay(t), delays[t]) << t;
    // An impulse in both channels: the downmix is (1 + 1) / sqrt(2), and at width 180 the left output is the left
    // reflections alone, each tap's gain at its delay after the pre-delay.
    const std::vector<f32> left = StereoImpulseResponse(*f.fx, 8192);
    const f32 gains[8] = {0.5938f, 0.676f, -0.3875f, 0.2215f, -0.1256f, 0.2293f, 0.2637f, -0.1503f};
    for (u32 t = 0; t < 8; ++t)
        EXPECT_NEAR(left[3163 + delays[t]], std::sqrt(2.0f) * gains[t], 1e-5f) << t;
    f32 elsewhere = 0.0f;
    for (u32 i = 0; i < left.size(); ++i)
        if (std::find(std::begin(delays), std::end(delays), i - 3163) == std::end(delays))
            elsewhere = std::max(elsewhere, std::fabs(left[i]));
    EXPECT_LT(elsewhere, 1e-6f);
}

TEST(RoomReverb, TheLateDecayMatchesTheDecayTime)
{
    for (f32 decay : {0.6f, 1.5f})
    {
        ReverbFixture f(AuStandardLayout(0x3),
                        [&](CAuPluginParams& p)
                        {
                            SetFloatParameter(p, 10, decay);
                            SetFloatParameter(p, 11, 1.0f); // every frequency decays alike
                            SetReverbU8(p, 4, 0);
                            SetFloatParameter(p, 60, -400.0f);
                        });
        const std::vector<f32> y = StereoImpulseResponse(*f.fx, static_cast<u32>(48000 * decay * 1.6f));
        // Schroeder's backward integration of the energy, and the time from -5 to -25 dB scaled to 60 dB.
        std::vector<f64> edc(y.size() + 1, 0.0);
        for (size_t i = y.size(); i-- > 0;)
            edc[i] = edc[i + 1] + static_cast<f64>(y[i]) * y[i];
        size_t at5 = 0, at25 = 0;
        for (size_t i = 0; i < y.size(); ++i)
        {
            const f64 db = 10.0 * std::log10(edc[i] / edc[0]);
            if (!at5 && db <= -5.0)
                at5 = i;
            if (!at25 && db <= -25.0)
                at25 = i;
        }
        ASSERT_GT(at25, at5);
        const f64 rt60 = 3.0 * static_cast<f64>(at25 - at5) / 48000.0;
        EXPECT_NEAR(rt60, decay, 0.1 * decay);
    }
}

TEST(RoomReverb, DryLevelChangesRampOverTheFirstBlock)
{
    ReverbFixture f(AuStandardLayout(0x3),
                    [](CAuPluginParams& p)
                    {
                        SetReverbU8(p, 4, 0);
                        SetFloatParameter(p, 62, -400.0f);
                    });
    std::vector<f32> samples(2 * 1024, 0.5f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
    f.fx->Process(buffer);
    EXPECT_NEAR(samples[700], 0.5f, 1e-6f);
    SetFloatParameter(*f.params, 60, -6.0f);
    std::fill(samples.begin(), samples.end(), 0.5f);
    f.fx->Process(buffer);
    const f64 end = std::pow(10.0, -6.0 / 20.0);
    for (u32 i : {0u, 64u, 128u, 255u})
        EXPECT_NEAR(samples[i], 0.5 * (1.0 + i / 256.0 * (end - 1.0)), 1e-5) << i;
    for (u32 i : {256u, 600u, 1023u})
        EXPECT_NEAR(samples[i], 0.5 * end, 1e-5) << i;
}

TEST(RoomReverb, LayoutsWithoutAPathPassUnprocessed)
{
    for (AuChannelLayout layout : {AuStandardLayout(0x1), AuMakeLayout(2, 0, 0)})
    {
        ReverbFixture f(layout);
        std::vector<f32> samples(2 * 512);
        for (u32 i = 0; i < samples.size(); ++i)
            samples[i] = std::sin(0.1f * static_cast<f32>(i));
        const std::vector<f32> before = samples;
        AuPluginBuffer buffer{samples.data(), layout, kAuDataReady, 512, 512};
        f.fx->Process(buffer);
        EXPECT_EQ(samples, before);
    }
}

TEST(RoomReverb, SurroundLayoutsReachEverySpeaker)
{
    // mask, the planes that get reverb
    struct Case
    {
        u32 mask;
        bool frontOnlyLevels;
    } cases[] = {{0x7, true}, {0x603, false}, {0x60F, false}, {0x63F, false}, {0xC, false}};
    for (const Case& c : cases)
    {
        const AuChannelLayout layout = AuStandardLayout(c.mask);
        ReverbFixture f(layout,
                        [](CAuPluginParams& p)
                        {
                            SetFloatParameter(p, 60, -400.0f);
                            SetFloatParameter(p, 53, 0.0f);
                            SetFloatParameter(p, 50, -6.0f);
                        });
        const u32 channels = AuLayoutChannels(layout);
        std::vector<f32> samples(channels * 1024, 0.0f);
        f32 peak[8] = {};
        for (u32 round = 0; round < 8; ++round)
        {
            std::fill(samples.begin(), samples.end(), 0.0f);
            if (round == 0)
                samples[0] = 1.0f;
            AuPluginBuffer buffer{samples.data(), layout, kAuDataReady, 1024, 1024};
            f.fx->Process(buffer);
            for (u32 ch = 0; ch < channels; ++ch)
                for (u32 i = 0; i < 1024; ++i)
                    peak[ch] = std::max(peak[ch], std::fabs(samples[ch * 1024 + i]));
        }
        for (u32 ch = 0; ch < channels; ++ch)
        {
            EXPECT_GT(peak[ch], 1e-4f) << std::hex << c.mask << " plane " << ch;
        }
        if (c.frontOnlyLevels)
        {
            EXPECT_EQ(f.Values().frontLevel, 1.0f); // 3.x: front and rear read back as 0 dB
        }
    }
}

TEST(RoomReverb, BadStructuresAreRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(CAuPluginParams&)> setup;
        AuResult result;
    } cases[] = {
        {"pattern past the table", [](CAuPluginParams& p) { SetReverbU32(p, 0, 31); }, kAuFail},
        {"no units", [](CAuPluginParams& p) { SetReverbU32(p, 14, 0); }, kAuFail},
        {"span past 16 bits",
         [](CAuPluginParams& p)
         {
             SetReverbU32(p, 0, 8);
             SetFloatParameter(p, 2, 400.0f);
         },
         kAuFail},
        {"one unit", [](CAuPluginParams& p) { SetReverbU32(p, 14, 1); }, kAuSuccess},
        {"decay of 0", [](CAuPluginParams& p) { SetFloatParameter(p, 10, 0.0f); }, kAuSuccess},
    };
    for (const Case& c : cases)
    {
        ReverbFixture f(AuStandardLayout(0x3), c.setup);
        EXPECT_EQ(f.result, c.result) << c.name;
        if (f.result != kAuSuccess)
            continue;
        const std::vector<f32> y = StereoImpulseResponse(*f.fx, 4096);
        for (f32 v : y)
            ASSERT_TRUE(std::isfinite(v)) << c.name;
    }
    // A structure change that fails leaves the buffer as it was and is retried.
    ReverbFixture f(AuStandardLayout(0x3));
    SetReverbU32(*f.params, 0, 40);
    std::vector<f32> samples(2 * 256, 0.25f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 256, 256};
    f.fx->Process(buffer);
    EXPECT_EQ(samples, std::vector<f32>(2 * 256, 0.25f));
    EXPECT_EQ(f.Values().structureChanged, 1);
    SetReverbU32(*f.params, 0, 2);
    f.fx->Process(buffer);
    EXPECT_EQ(f.Values().structureChanged, 0);
}

TEST(RoomReverb, OneUnitHasUnityOutputGainAndAuxBusesLoseTheDry)
{
    ReverbFixture single(AuStandardLayout(0x3), [](CAuPluginParams& p) { SetReverbU32(p, 14, 1); });
    EXPECT_EQ(single.fx->UnitOutputGain(), 1.0f);

    class AuxContext : public CAuEffectPluginContext
    {
    public:
        bool IsOnAuxBus() const override { return true; }
    } aux;
    ReverbFixture f(AuStandardLayout(0x3), {}, &aux);
    EXPECT_EQ(f.Values().dryLevel, 0.0f);
    SetFloatParameter(*f.params, 60, 0.0f);
    SetFloatParameter(*f.params, 10, 2.0f);
    std::vector<f32> samples(2 * 256, 0.0f);
    AuPluginBuffer buffer{samples.data(), AuStandardLayout(0x3), kAuDataReady, 256, 256};
    f.fx->Process(buffer);
    EXPECT_EQ(f.Values().dryLevel, 0.0f);
}

TEST(RoomReverb, InitWithoutMemoryFails)
{
    TestAllocator allocator;
    CAuPluginParams* params = CreateRoomReverbFXParams(allocator);
    params->Init(allocator, nullptr, 0);
    CAuEffectPlugin* fx = CreateRoomReverbFX(allocator);
    allocator.fail = true;
    AuPcmFormat format{48000, AuStandardLayout(0x3), 0};
    EXPECT_EQ(fx->Init(allocator, nullptr, params, &format), kAuInsufficientMemory);
    allocator.fail = false;
    fx->Term(allocator);
    params->Term(allocator);
    EXPECT_EQ(allocator.live, 0);
}

TEST(RoomReverb, TheBlockSetsEveryParameter)
{
    std::vector<u8> block(kAuRoomReverbBlockBytes, 0);
    auto putF = [&](u32 at, f32 v) { std::memcpy(&block[at], &v, 4); };
    auto putU = [&](u32 at, u32 v) { std::memcpy(&block[at], &v, 4); };
    putF(0, 2.5f);
    putF(12, 90.0f);
    putF(68, -6.0f); // dry
    putF(76, 0.0f);  // reverb level: 0 dB less 3
    block[80] = 1;
    putU(81, 9);
    putF(85, 10.0f);
    putU(105, 4);
    block[109] = 1;
    putU(110, 1);
    putU(114, 4);
    putF(138, -96.0f);
    putF(174, 40.0f);
    TestAllocator allocator;
    auto* params = static_cast<CAuRoomReverbFXParams*>(CreateRoomReverbFXParams(allocator));
    ASSERT_EQ(params->Init(allocator, block.data(), static_cast<u32>(block.size())), kAuSuccess);
    const auto& v = params->values;
    EXPECT_EQ(v.decayTime, 2.5f);
    EXPECT_EQ(v.width, 90.0f);
    EXPECT_NEAR(v.dryLevel, 0.501187f, 1e-5f);
    EXPECT_NEAR(v.reverbLevel, 0.707946f, 1e-5f);
    EXPECT_EQ(v.reflectionsOn, 1);
    EXPECT_EQ(v.pattern, 9u);
    EXPECT_EQ(v.reverbDelayMs, 10.0f);
    EXPECT_EQ(v.units, 4u);
    EXPECT_EQ(v.filtersOn, 1);
    EXPECT_EQ(v.filters[0].position, 1u);
    EXPECT_EQ(v.filters[0].curve, 4u);
    EXPECT_NEAR(v.inputLfeLevel, 1.5849e-5f, 1e-8f);
    EXPECT_EQ(v.tuning[8], 40.0f);
    EXPECT_EQ(v.structureChanged, 1);
    EXPECT_EQ(params->SetParameterBlock(block.data(), kAuRoomReverbBlockBytes - 1), kAuInvalidParameter);
    EXPECT_EQ(params->SetParameter(10, nullptr, 4), kAuInvalidParameter);
    params->Term(allocator);
}
} // namespace
} // namespace NZyrEngine
