#pragma once

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "engine/soundengine/tests/pool_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace NZyrEngine
{
namespace NLowerEngineTest
{
inline std::atomic<u32> g_now{1000};
inline u32 TestClock() { return g_now.load(); }

// A device's sink from an outside factory that records what it is handed. The test sets how many buffers it
// takes, whether it reports the device lost, and whether the next one can be made at all.
struct SinkControl
{
    u32 freeBuffers = 2;
    bool lost = false;
    bool failCreate = false;
    bool starved = false;
    u32 created = 0;
    u32 terminated = 0;
    std::vector<std::vector<f32>> submitted;
    u32 silences = 0;
};

class RecordingSink : public CAuOutputSink
{
public:
    explicit RecordingSink(SinkControl* control) : CAuOutputSink(kAuSinkWasapi), m_control(control) {}
    ~RecordingSink() override { ++m_control->terminated; }
    AuResult Init(CAuPluginAllocator& allocator, void*, AuPcmFormat* format) override
    {
        if (AuLayoutChannels(format->layout) == 0)
            format->layout = AuStandardLayout(0x3);
        m_layout = format->layout;
        return AllocMixBuffer(allocator);
    }
    AuResult CountFreeBuffers(u32* count) override
    {
        if (m_control->lost)
            return kAuFail;
        *count = m_control->freeBuffers;
        return kAuSuccess;
    }
    u32 GetWaitMs() override { return 1; }
    bool HasStarved() override { return m_control->starved && !m_cleared; }
    void ClearStarved() override { m_cleared = true; }
    void SubmitMix() override
    {
        m_control->submitted.emplace_back(m_mix.data, m_mix.data + m_mix.validFrames * AuLayoutChannels(m_layout));
    }
    void SubmitSilence() override { ++m_control->silences; }
    bool Cleared() const { return m_cleared; }

private:
    SinkControl* m_control;
    bool m_cleared = false;
};

inline CAuOutputSink* MakeRecordingSink(CAuPluginAllocator& allocator, AuChannelLayout, void* context)
{
    auto* control = static_cast<SinkControl*>(context);
    if (control->failCreate)
        return nullptr;
    ++control->created;
    return AuPluginNew<RecordingSink>(allocator, control);
}

// A memory manager, the stream manager and the engine's default settings, on a test clock; the lower engine is
// driven by hand, as the audio manager's step would.
class LowerEngineTest : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        ASSERT_NE(CAuStreamMgr::Create(), nullptr);
        g_now = 1000;
        AuSetTickSource(&TestClock);
        AuEngineState& engine = AuEngine();
        engine.settings = AuEngineInitSettings{};
        engine.settings.samplesPerFrame = 1024;
        engine.settings.mainOutputKind = kAuOutputTimer;
        engine.platform = AuEnginePlatformSettings{};
        engine.platform.refillCount = 4;
        engine.platform.lowerEnginePoolSize = 1 << 20;
        engine.platform.audioThreadStackSize = 65536;
        CAuLowerEngine::SetMainSinkFactory(nullptr, nullptr);
    }
    void TearDown() override
    {
        CAuLowerEngine::Term();
        CAuLowerEngine::DestroyPool();
        CAuLowerEngine::SetMainSinkFactory(nullptr, nullptr);
        CAuStreamMgr::Instance()->Destroy();
        AuSetTickSource(nullptr);
        AuPoolFixture::TearDown();
    }
    // Renders one frame the way the audio manager does, counting it.
    void Render()
    {
        CAuLowerEngine::RenderFrame();
        ++AuEngine().frameCount;
    }
    void InitWithFactory(SinkControl& control)
    {
        CAuLowerEngine::SetMainSinkFactory(&MakeRecordingSink, &control);
        AuEngine().settings.mainOutputKind = kAuOutputCoreAudio;
        ASSERT_EQ(CAuLowerEngine::Init(), kAuSuccess);
    }
    // What the factory's sinks (the main device's, a secondary's) record: they outlive the test's body, as
    // tear-down terminates the last sinks.
    SinkControl m_sinkControl;
    SinkControl m_secondSinkControl;
};

} // namespace NLowerEngineTest
} // namespace NZyrEngine
