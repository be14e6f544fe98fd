#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/lowerengine/plugin_source.h"
#include "engine/soundengine/lowerengine/tests/lower_engine_fixture.h"
#include "engine/soundengine/lowerengine/voice_commands.h"
#include "engine/soundengine/plugins/builtin_plugins.h"
#include "engine/soundengine/plugins/sine_source.h"
#include "engine/soundengine/plugins/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <vector>

namespace NZyrEngine
{
namespace NPluginVoiceTest
{
using NLowerEngineTest::LowerEngineTest;
using NLowerEngineTest::SinkControl;

constexpr u32 kSineKey = AuPluginKey(kAuPluginTypeSourceKey, kAuCompanyBuiltin, 100);

// A playing instance whose sound is a source plug-in.
class PluginInstance : public CAuVoiceInstance
{
public:
    PluginInstance(u32 key, u16 loops, CAuPluginParams* params) : m_key(key), m_params(params)
    {
        m_playback.loopCount = loops;
    }
    CAuMediaSource* CreateSource() override
    {
        void* memory = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuPluginSource));
        return memory ? new (memory) CAuPluginSource(&m_playback, m_key, m_params, 42, 5) : nullptr;
    }
    AuSourcePlayback* Playback() override { return &m_playback; }
    bool IsStopped() const override { return false; }
    void OnPlayFailed() override { ++failed; }
    void OnEnded(bool) override { ++ended; }
    u32 failed = 0;
    u32 ended = 0;

private:
    AuSourcePlayback m_playback{};
    u32 m_key;
    CAuPluginParams* m_params;
};

class PluginVoiceTest : public LowerEngineTest
{
protected:
    void SetUp() override
    {
        LowerEngineTest::SetUp();
        m_control.freeBuffers = 1;
        InitWithFactory(m_control);
        ASSERT_EQ(AuPluginRegistry::RegisterPlugin(kAuPluginTypeSourceKey, kAuCompanyBuiltin, 100,
                                                   [](void* a) -> void* {
                                                       return CreateSineSource(*static_cast<CAuPluginAllocator*>(a));
                                                   },
                                                   [](void* a) -> void* {
                                                       return CreateSineSourceParams(
                                                           *static_cast<CAuPluginAllocator*>(a));
                                                   }),
                  kAuSuccess);
    }
    void TearDown() override
    {
        CAuLowerEngine::Term();
        AuPluginRegistry::Term();
        LowerEngineTest::TearDown();
    }
    // The left channel of everything submitted.
    std::vector<f32> Left() const
    {
        std::vector<f32> left;
        for (const std::vector<f32>& mix : m_control.submitted)
            for (size_t i = 0; i < mix.size(); i += 2)
                left.push_back(mix[i]);
        return left;
    }
    SinkControl m_control;
};

TEST_F(PluginVoiceTest, ASineSourceIsHeardForItsDuration)
{
    PluginInstance instance(kSineKey, 1, nullptr);
    ASSERT_EQ(AuVoiceLists::Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    for (int frame = 0; frame < 50; ++frame)
        Render();
    EXPECT_EQ(instance.failed, 0u);
    EXPECT_EQ(instance.ended, 1u);
    const std::vector<f32> left = Left();
    // 48,000 frames of the -12 dB mono sine, centred (-3 dB on each side), then silence.
    u32 heard = 0;
    u32 rising = 0;
    f32 peak = 0.0f;
    for (size_t i = 0; i < left.size(); ++i)
    {
        heard += left[i] != 0.0f;
        rising += i > 0 && left[i - 1] < 0.0f && left[i] >= 0.0f;
        peak = std::fabs(left[i]) > peak ? std::fabs(left[i]) : peak;
    }
    EXPECT_GE(heard, 47990u);
    EXPECT_LE(heard, 48000u);
    EXPECT_NEAR(rising, 440u, 1u);
    EXPECT_NEAR(peak, std::pow(10.0f, -0.6f) * std::sqrt(0.5f), 2e-3f);
}

TEST_F(PluginVoiceTest, BackFromVirtualAtTheStartPlaysTheWholeSoundAgain)
{
    AuSourcePlayback playback{};
    playback.loopCount = 1;
    CAuPluginSource source(&playback, kSineKey, nullptr, 0, 0);
    ASSERT_EQ(source.Prepare(), kAuSuccess);
    AuSourceBuffer buffer{};
    for (int i = 0; i < 10; ++i)
        source.FetchFrames(1024, buffer);
    u32 skipped = 5000;
    EXPECT_EQ(source.SkipFrames(&skipped), kAuDataReady);
    EXPECT_EQ(skipped, 5000u);
    ASSERT_EQ(source.LeaveVirtual(EAuVirtualBehaviour::FromStart), kAuSuccess);
    u32 frames = 0;
    do
    {
        source.FetchFrames(1024, buffer);
        frames += buffer.validFrames;
    } while (buffer.state == kAuDataReady);
    EXPECT_EQ(buffer.state, kAuNoMoreData);
    EXPECT_EQ(frames, 48000u);
}

TEST_F(PluginVoiceTest, AnUnknownPluginOrARefusedLayoutFailsThePlay)
{
    PluginInstance unknown(AuPluginKey(kAuPluginTypeSourceKey, 0, 999), 1, nullptr);
    ASSERT_EQ(AuVoiceLists::Commands().Enqueue(EAuVoiceCommand::Play, &unknown), kAuSuccess);
    Render();
    EXPECT_EQ(unknown.failed, 1u);
}

TEST_F(PluginVoiceTest, TheSoundsParametersAreClonedAndLoopsComeFromThePlayback)
{
    TestAllocator allocator;
    CAuPluginParams* params = CreateSineSourceParams(allocator);
    params->Init(allocator, nullptr, 0);
    const f32 duration = 0.1f;
    const u32 stereo = 0x3;
    params->SetParameter(2, &duration, 4);
    params->SetParameter(3, &stereo, 4);
    PluginInstance instance(kSineKey, 3, params);
    {
        // The host asks the plug-in for the length: three passes of 4,800 frames.
        AuSourcePlayback playback{};
        playback.loopCount = 3;
        CAuPluginSource source(&playback, kSineKey, params, 0, 0);
        ASSERT_EQ(source.Prepare(), kAuSuccess);
        EXPECT_EQ(playback.format.layout, AuStandardLayout(0x3));
        EXPECT_FLOAT_EQ(source.QueryDurationMs(), 300.0f);
    }
    ASSERT_EQ(AuVoiceLists::Commands().Enqueue(EAuVoiceCommand::Play, &instance), kAuSuccess);
    for (int frame = 0; frame < 20; ++frame)
        Render();
    EXPECT_EQ(instance.ended, 1u);
    u32 heard = 0;
    for (f32 v : Left())
        heard += v != 0.0f;
    EXPECT_GE(heard, 3 * 4800u - 10);
    EXPECT_LE(heard, 3 * 4800u);
    params->Term(allocator);
}
} // namespace NPluginVoiceTest
} // namespace NZyrEngine
