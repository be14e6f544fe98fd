/*
 * Runs the meter effect inside a started sound engine and checks the levels it measures and the
 * game-parameter values that come out of its registry. MeterTest brings the memory, stream and
 * sound engines up and down around each of its tests, and its helpers create and terminate meters
 * through a counting allocator. A level travels from a Buffer through Process into the meter, then
 * on AuCallGlobalCallbacks through the registry to Record, which appends it to g_written. The
 * tests on parameters and on MeasureLevel need no engine and run outside the fixture.
 */
#include "engine/soundengine/core/global_callbacks.h"
#include "engine/soundengine/core/memory_hooks.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "engine/soundengine/plugins/builtin_plugins.h"
#include "engine/soundengine/plugins/meter.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace NMeterTest
{
struct Written
{
    u32 gameParameter;
    u64 gameObject;
    f32 value;
};
// Global because Record is installed as a plain function pointer and has no object to write to.
// SetUp empties it, so the counts a test checks hold only its own writes.
std::vector<Written> g_written;
void Record(u32 gameParameter, u64 gameObject, f32 value) { g_written.push_back({gameParameter, gameObject, value}); }

// Serves as both the effect context and the voice info it returns, so a meter given one finds a
// game object id. Tests that pass a null context instead get their values written under
// kAuMeterGlobalObject.
class VoiceContext : public CAuEffectPluginContext, public CAuVoiceInfo
{
public:
    explicit VoiceContext(u64 object) : m_object(object) {}
    CAuVoiceInfo* GetVoiceInfo() override { return this; }
    u64 GetGameObjectId() const override { return m_object; }

private:
    u64 m_object;
};

// Meters register with the running engine: it is started over the lower engine (no threads, the caller renders),
// and the game-parameter writes are recorded.
class MeterTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Has to come before the engine's Init: SDL reads this variable when it opens audio, and
        // the dummy driver lets the tests run on a machine with no sound device.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // Taken before the memory manager starts, so that TearDown can compare the count after
        // everything has been shut down again.
        m_liveBefore = AuStandInHookLiveBlocks();
        AuMemSettings memory{20};
        ASSERT_EQ(AU::MemoryMgr::Init(&memory), kAuSuccess);
        ASSERT_NE(CAuStreamMgr::Create(), nullptr);
        AuInstallLowerEngine(AuLowerEnginePipeline());
        AuEngineInitSettings settings{};
        AuEnginePlatformSettings platform{};
        AU::SoundEngine::GetDefaultInitSettings(&settings);
        AU::SoundEngine::GetDefaultPlatformInitSettings(&platform);
        // With both threads off, the registry's pass happens when a test calls
        // AuCallGlobalCallbacks, which keeps the number of entries in g_written predictable.
        settings.bankThread = 0;
        settings.audioThread = 0;
        settings.mainOutputKind = kAuOutputTimer;
        settings.defaultPoolSize = 1 << 20;
        platform.lowerEnginePoolSize = 1 << 20;
        ASSERT_EQ(AU::SoundEngine::Init(&settings, &platform), kAuSuccess);
        g_written.clear();
        AuSetMeterValueWriter(&Record);
    }
    void TearDown() override
    {
        // Any meter still registered is terminated and collected.
        for (auto& [meter, params] : m_meters)
        {
            meter->Term(m_allocator);
            params->Term(m_allocator);
        }
        // Term leaves a registered meter allocated until this pass, so the checks for a vanished
        // registry and zero live blocks hold only after it. The engine must still be running here.
        AuCallGlobalCallbacks(0);
        EXPECT_FALSE(CAuMeterRegistry::Exists());
        EXPECT_EQ(m_allocator.live, 0);
        AuSetMeterValueWriter(nullptr);
        // The sound engine, stream manager and memory manager stop in the reverse of the order
        // they were started, since each was set up on top of the one before. The hook's block
        // count is compared last, once all of them have released their memory.
        AU::SoundEngine::Term();
        CAuStreamMgr::Instance()->Destroy();
        AU::MemoryMgr::Term();
        AuInstallLowerEngine(nullptr);
        EXPECT_EQ(AuStandInHookLiveBlocks(), m_liveBefore);
    }
    // A meter on the given game parameter and context, with one parameter changed before Init when asked.
    CAuMeterFX* AddMeter(u32 gameParameter, CAuEffectPluginContext* context, CAuMeterFXParams** outParams = nullptr)
    {
        auto* params = static_cast<CAuMeterFXParams*>(CreateMeterFXParams(m_allocator));
        params->Init(m_allocator, nullptr, 0);
        // Set before Init, so the meter is already bound to its game parameter when Init runs.
        params->gameParameter = gameParameter;
        auto* meter = static_cast<CAuMeterFX*>(CreateMeterFX(m_allocator));
        AuPcmFormat format{48000, AuStandardLayout(0x3), 0};
        EXPECT_EQ(meter->Init(m_allocator, context, params, &format), kAuSuccess);
        m_meters.emplace_back(meter, params);
        // These are the same parameters the meter was initialised with, not a copy. Tests change
        // attack, release or hold through this pointer after Init, and the next Process call
        // follows the new values.
        if (outParams)
            *outParams = params;
        return meter;
    }
    // Ends one meter in the middle of a test. The entry is erased from m_meters so that TearDown
    // does not call Term on the same pair again, and the loop returns at once because erase
    // invalidates the iterator.
    void Terminate(CAuMeterFX* meter)
    {
        for (auto it = m_meters.begin(); it != m_meters.end(); ++it)
        {
            if (it->first == meter)
            {
                meter->Term(m_allocator);
                it->second->Term(m_allocator);
                m_meters.erase(it);
                return;
            }
        }
    }

    i64 m_liveBefore = 0;
    TestAllocator m_allocator;
    std::vector<std::pair<CAuMeterFX*, CAuMeterFXParams*>> m_meters;
};

// A stereo buffer of 1,024 frames whose planes hold constant values.
struct Buffer
{
    // Samples are planar: the left channel fills indices 0 to 1023 and the right 1024 to 2047. A
    // smaller valid count leaves the planes filled but marks only the first frames as usable.
    Buffer(f32 left, f32 right, u16 valid = 1024)
    {
        for (u32 i = 0; i < 1024; ++i)
        {
            samples[i] = left;
            samples[1024 + i] = right;
        }
        buffer = {samples, AuStandardLayout(0x3), kAuDataReady, 1024, valid};
    }
    // The buffer member points into this array, so a Buffer has to stay where it was built; a copy
    // would still refer to the first object's samples.
    f32 samples[2048];
    AuPluginBuffer buffer;
};

TEST(MeterParamsTest, BlockAndSingleValues)
{
    TestAllocator allocator;
    CAuPluginParams* params = CreateMeterFXParams(allocator);
    params->Init(allocator, nullptr, 0);
    auto& meter = *static_cast<CAuMeterFXParams*>(params);
    EXPECT_EQ(meter.release, 0.1f);
    EXPECT_EQ(meter.minimum, -48.0f);
    u8 block[kAuMeterBlockBytes];
    const f32 floats[5] = {0.01f, 0.5f, -60.0f, 0.0f, 0.25f};
    std::memcpy(block, floats, 20);
    // The mode is a single byte after five floats, which puts the game parameter id at offset 21.
    // That is not a multiple of four, so it is copied with memcpy rather than written through a
    // u32 pointer.
    block[20] = 3;
    const u32 id = 0xABCD1234;
    std::memcpy(block + 21, &id, 4);
    // One byte short is refused as a whole, before the same block is accepted at its full length.
    EXPECT_EQ(params->SetParameterBlock(block, kAuMeterBlockBytes - 1), kAuInvalidParameter);
    ASSERT_EQ(params->SetParameterBlock(block, kAuMeterBlockBytes), kAuSuccess);
    EXPECT_EQ(meter.attack, 0.01f);
    EXPECT_EQ(meter.minimum, -60.0f);
    EXPECT_EQ(meter.hold, 0.25f);
    EXPECT_EQ(meter.mode, 3u);
    EXPECT_EQ(meter.gameParameter, 0xABCD1234u);
    const f32 value = -20.0f;
    // Id 3 is refused even with a good value, and id 4 is refused with a null one. The accepted
    // ids here are 4 for the minimum and 0x7fff for the game parameter.
    EXPECT_EQ(params->SetParameter(3, &value, 4), kAuInvalidParameter);
    EXPECT_EQ(params->SetParameter(4, nullptr, 4), kAuInvalidParameter);
    ASSERT_EQ(params->SetParameter(4, &value, 4), kAuSuccess);
    EXPECT_EQ(meter.minimum, -20.0f);
    const u32 gameParameter = 77;
    ASSERT_EQ(params->SetParameter(0x7fff, &gameParameter, 4), kAuSuccess);
    EXPECT_EQ(meter.gameParameter, 77u);
    params->Term(allocator);
    EXPECT_EQ(allocator.live, 0);
}

TEST(MeterLevelTest, PeakAndRmsOverEveryChannelClampedToTheRange)
{
    CAuMeterFXParams params;
    Buffer quiet(0.5f, -0.8f);
    // The louder channel decides, by magnitude: -0.8 beats 0.5 and gives about -1.94 dB. Constant
    // samples have equal peak and RMS, so the second check expects the same number in mode 1.
    EXPECT_NEAR(CAuMeterFX::MeasureLevel(quiet.buffer, params), 20.0f * std::log10(0.8f), 1e-4f);
    params.mode = 1;
    EXPECT_NEAR(CAuMeterFX::MeasureLevel(quiet.buffer, params), 20.0f * std::log10(0.8f), 1e-4f);
    // RMS of a full-scale sine on one channel: -3.01 dB.
    Buffer sine(0.0f, 0.0f);
    // A period of 64 frames fits 16 times into 1,024, so the mean square is 0.5 and the result
    // does not depend on a partial cycle. The silent right channel must not pull the level down:
    // averaging both would give -6.02 dB.
    for (u32 i = 0; i < 1024; ++i)
        sine.samples[i] = std::sin(2.0f * 3.14159265f * static_cast<f32>(i) / 64.0f);
    EXPECT_NEAR(CAuMeterFX::MeasureLevel(sine.buffer, params), -3.0103f, 1e-3f);
    // An amplitude of 4 is about +12.04 dB and is held at the default maximum of 6.
    Buffer loud(4.0f, 0.0f);
    EXPECT_EQ(CAuMeterFX::MeasureLevel(loud.buffer, params), 6.0f);
    Buffer silent(0.0f, 0.0f);
    EXPECT_EQ(CAuMeterFX::MeasureLevel(silent.buffer, params), -48.0f);
    // The planes hold full-scale samples but no frame is valid, so the level is the minimum and
    // not 0 dB.
    Buffer empty(1.0f, 1.0f, 0);
    EXPECT_EQ(CAuMeterFX::MeasureLevel(empty.buffer, params), -48.0f);
}

TEST_F(MeterTest, HoldKeepsThePeakForTheHoldTimeThenDrops)
{
    CAuMeterFXParams* params = nullptr;
    CAuMeterFX* meter = AddMeter(1, nullptr, &params);
    params->hold = 0.1f;
    // A release time of zero means no slope limit, so once the hold ends the level drops to the
    // floor within one buffer.
    params->release = 0.0f;
    Buffer loud(0.5f, 0.5f);
    meter->Process(loud.buffer);
    const f32 peak = 20.0f * std::log10(0.5f);
    EXPECT_NEAR(meter->OutputLevel(), peak, 1e-4f);
    // Buffers of 21.3 ms: four silent ones are inside 0.1 s, the fifth ends the hold.
    for (u32 i = 0; i < 4; ++i)
    {
        Buffer silent(0.0f, 0.0f);
        meter->Process(silent.buffer);
        EXPECT_NEAR(meter->OutputLevel(), peak, 1e-4f) << i;
    }
    Buffer silent(0.0f, 0.0f);
    meter->Process(silent.buffer);
    EXPECT_EQ(meter->OutputLevel(), -48.0f);
}

TEST_F(MeterTest, AttackAndReleaseLimitTheSlopeToTenDecibelsPerTime)
{
    CAuMeterFXParams* params = nullptr;
    CAuMeterFX* meter = AddMeter(1, nullptr, &params);
    params->attack = 0.1f;
    params->release = 0.2f;
    const f32 dt = 1024.0f / 48000.0f;
    Buffer loud(1.0f, 1.0f);
    meter->Process(loud.buffer);
    // One buffer lasts 21.33 ms, so an attack of 0.1 s allows a rise of 2.13 dB, from the floor at
    // -48 to about -45.87.
    EXPECT_NEAR(meter->OutputLevel(), -48.0f + dt / 0.1f * 10.0f, 1e-4f);
    // With no hold the output falls at the release rate.
    params->attack = 0.0f;
    meter->Process(loud.buffer);
    EXPECT_NEAR(meter->OutputLevel(), 0.0f, 1e-5f);
    Buffer silent(0.0f, 0.0f);
    meter->Process(silent.buffer);
    // From 0 dB, a release of 0.2 s lets the level fall 1.07 dB in one buffer.
    EXPECT_NEAR(meter->OutputLevel(), -dt / 0.2f * 10.0f, 1e-4f);
}

TEST_F(MeterTest, EndedInputIsPaddedUntilTheLevelReachesTheFloor)
{
    CAuMeterFXParams* params = nullptr;
    CAuMeterFX* meter = AddMeter(1, nullptr, &params);
    params->release = 0.05f; // 4.27 dB per buffer
    Buffer loud(1.0f, 1.0f, 100);
    loud.samples[500] = 7.0f; // past the valid frames: must be zeroed
    loud.buffer.state = kAuNoMoreData;
    meter->Process(loud.buffer);
    EXPECT_EQ(loud.buffer.state, kAuDataReady);
    EXPECT_EQ(loud.buffer.validFrames, 1024);
    EXPECT_EQ(loud.samples[500], 0.0f);
    u32 buffers = 0;
    for (;;)
    {
        Buffer tail(0.0f, 0.0f, 0);
        tail.buffer.state = kAuNoMoreData;
        meter->Process(tail.buffer);
        ++buffers;
        // While the level is above the floor, Process turns kAuNoMoreData into kAuDataReady to
        // keep the voice alive. Eleven buffers fall 46.9 dB and the twelfth passes 48, is held at
        // the minimum and leaves the state alone.
        if (tail.buffer.state == kAuNoMoreData)
            break;
        ASSERT_LT(buffers, 100u);
    }
    EXPECT_EQ(buffers, 12u); // 48 dB at 4.27 dB per buffer
    EXPECT_EQ(meter->OutputLevel(), -48.0f);
}

TEST_F(MeterTest, RegistryWritesTheLargestLevelPerParameterAndObject)
{
    VoiceContext objectA(5);
    VoiceContext objectB(6);
    CAuMeterFX* quiet = AddMeter(10, &objectA);
    CAuMeterFX* loud = AddMeter(10, &objectA);
    CAuMeterFX* other = AddMeter(10, &objectB);
    CAuMeterFX* bus = AddMeter(11, nullptr);
    // Game parameter 0 stands for no binding: this meter processes audio like the others but adds
    // nothing to the writes.
    CAuMeterFX* unbound = AddMeter(0, nullptr);
    Buffer a(0.1f, 0.1f);
    Buffer b(0.5f, 0.5f);
    quiet->Process(a.buffer);
    loud->Process(b.buffer);
    other->Process(a.buffer);
    bus->Process(b.buffer);
    unbound->Process(b.buffer);
    AuCallGlobalCallbacks(0);
    // Five meters give three writes. The two on parameter 10 and object 5 measure -20 and -6.02 dB
    // and merge into the larger; object 6 and the global bus meter each keep their own.
    ASSERT_EQ(g_written.size(), 3u);
    EXPECT_EQ(g_written[0].gameParameter, 10u);
    EXPECT_EQ(g_written[0].gameObject, 5u);
    EXPECT_NEAR(g_written[0].value, 20.0f * std::log10(0.5f), 1e-4f);
    EXPECT_EQ(g_written[1].gameObject, 6u);
    EXPECT_NEAR(g_written[1].value, -20.0f, 1e-4f);
    EXPECT_EQ(g_written[2].gameParameter, 11u);
    EXPECT_EQ(g_written[2].gameObject, kAuMeterGlobalObject);
}

TEST_F(MeterTest, ATerminatedMeterWritesItsMinimumOnceAndTheRegistryGoesWithTheLast)
{
    CAuMeterFX* meter = AddMeter(10, nullptr);
    Buffer b(0.5f, 0.5f);
    meter->Process(b.buffer);
    EXPECT_TRUE(CAuMeterRegistry::Exists());
    Terminate(meter);
    EXPECT_EQ(m_allocator.live, 1); // kept until the registry's pass
    AuCallGlobalCallbacks(0);
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].value, -48.0f);
    EXPECT_EQ(m_allocator.live, 0);
    EXPECT_FALSE(CAuMeterRegistry::Exists());
    AuCallGlobalCallbacks(0);
    EXPECT_EQ(g_written.size(), 1u);
}

TEST_F(MeterTest, BuiltinTableKeysAndRegistrationOrder)
{
    u32 count = 0;
    const AuBuiltinPluginEntry* entries = AuBuiltinPlugins(&count);
    ASSERT_EQ(count, 14u);
    // The plugin id sits from bit 16 up with the type in the low bits: 0x760003 is id 118 with
    // type 3, and the meter is id 129 with the same type.
    const auto key = [](const AuBuiltinPluginEntry& e) { return AuPluginKey(e.type, kAuCompanyBuiltin, e.id); };
    EXPECT_EQ(key(entries[0]), 0x40001u);   // Vorbis
    EXPECT_EQ(key(entries[8]), 0x760003u);  // RoomReverb
    EXPECT_EQ(key(entries[13]), 0xC80002u); // audio input
    EXPECT_STREQ(entries[5].name, "AUEFFECTID_METER");
    EXPECT_EQ(key(entries[5]), (129u << 16) + 3);
    // The factories registered make working objects through the allocator they are given.
    void* meter = entries[5].create(&m_allocator);
    void* params = entries[5].createParams(&m_allocator);
    ASSERT_NE(meter, nullptr);
    ASSERT_NE(params, nullptr);
    static_cast<CAuPluginParams*>(params)->Init(m_allocator, nullptr, 0);
    AuPluginInfoRecord info{};
    static_cast<CAuEffectPlugin*>(meter)->QueryInfo(&info);
    EXPECT_EQ(info.type, kAuPluginTypeEffect);
    // Neither object is in m_meters, so both must be ended here for the live count in TearDown to
    // reach zero.
    static_cast<CAuEffectPlugin*>(meter)->Term(m_allocator); // never registered: freed at once
    static_cast<CAuPluginParams*>(params)->Term(m_allocator);
}
} // namespace NMeterTest
} // namespace NZyrEngine
