#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/lowerengine/output_sink.h"
#include "engine/soundengine/tests/pool_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace NZyrEngine
{
namespace
{
u32 g_now = 0;
u32 TestClock() { return g_now; }

// Sinks come from the lower engine's pool; here the default pool stands in for it, on a test clock.
class OutputSinkTest : public AuPoolFixture
{
protected:
    void SetUp() override
    {
        AuPoolFixture::SetUp();
        g_auLowerEnginePool = AuEngine().defaultPool;
        g_now = 1000;
        AuSetTickSource(&TestClock);
        AuSetPreferredSinkApi(kAuSinkDummy);
    }
    void TearDown() override
    {
        AuSetTickSource(nullptr);
        g_auLowerEnginePool = kAuNoPool;
        AuPoolFixture::TearDown();
    }
};

// A sink that records what it is handed: the frames submitted and the silences.
class RecordingSink : public CAuOutputSink
{
public:
    explicit RecordingSink(bool failInit) : CAuOutputSink(16), m_failInit(failInit) {}
    AuResult Init(CAuPluginAllocator& allocator, void*, AuPcmFormat* format) override
    {
        if (m_failInit)
            return kAuFail;
        if (AuLayoutChannels(format->layout) == 0)
            format->layout = AuStandardLayout(0x3);
        m_layout = format->layout;
        rate = format->sampleRate;
        return AllocMixBuffer(allocator);
    }
    AuResult CountFreeBuffers(u32* count) override
    {
        *count = 1;
        return kAuSuccess;
    }
    u32 GetWaitMs() override { return 1; }
    void SubmitMix() override { submitted.emplace_back(m_mix.data, m_mix.data + m_mix.validFrames * AuLayoutChannels(m_layout)); }
    void SubmitSilence() override { ++silences; }

    std::vector<std::vector<f32>> submitted;
    u32 silences = 0;
    u32 rate = 0;
    bool m_failInit;
};

CAuOutputSink* MakeRecording(CAuPluginAllocator& allocator, AuChannelLayout, void* context)
{
    return AuPluginNew<RecordingSink>(allocator, context != nullptr);
}

TEST_F(OutputSinkTest, DummySinkKeepsTimeOnTheTickCounter)
{
    CAuOutputSink* sink = CreateSinkForDevice(0, kAuSinkFlagDummy, 0);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->Kind(), kAuSinkDummy);
    EXPECT_EQ(sink->Layout(), AuMakeLayout(2, 1, 0x3)); // no channels asked: stereo
    AuPluginInfoRecord info{};
    sink->QueryInfo(&info);
    EXPECT_EQ(info.type, kAuPluginTypeOutput);
    EXPECT_EQ(info.inPlace, 0);

    u32 count = 99;
    g_now = 1000 + 21;
    ASSERT_EQ(sink->CountFreeBuffers(&count), kAuSuccess);
    EXPECT_EQ(count, 0u); // 21 ms < 21.333 ms
    g_now = 1000 + 70;
    sink->CountFreeBuffers(&count);
    EXPECT_EQ(count, 3u);
    sink->CountFreeBuffers(&count);
    EXPECT_EQ(count, 0u); // 70 - 64 ms accounted: less than one buffer
    g_now = 1000 + 86;
    sink->CountFreeBuffers(&count);
    EXPECT_EQ(count, 1u);

    // The counter wraps: one buffer and a new time base.
    g_now = 5;
    sink->CountFreeBuffers(&count);
    EXPECT_EQ(count, 1u);
    g_now = 5 + 22;
    sink->CountFreeBuffers(&count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(sink->GetWaitMs(), AuEngine().quarterFrameTime);
    sink->Term(AuPluginAllocator());
}

TEST_F(OutputSinkTest, DummySinkPaceHoldsAfterDaysOfTicks)
{
    CAuOutputSink* sink = CreateDummySink(AuStandardLayout(0x3));
    ASSERT_NE(sink, nullptr);
    // 2^24 ms (4.7 hours) and beyond: every 64 ms still counts exactly 3 buffers of 21.333 ms.
    u64 total = 0;
    u32 count = 0;
    for (u32 step = 1; step <= 3000; ++step)
    {
        g_now = 1000 + step * 64 * 100; // 6.4 s per step, 19.2 million ms in all
        sink->CountFreeBuffers(&count);
        total += count;
    }
    EXPECT_EQ(total, 3000u * 300u);
    sink->Term(AuPluginAllocator());
}

TEST_F(OutputSinkTest, FactorySinksGetTheEngineFormatAndMixInterleaved)
{
    AuChannelLayout layout = 0;
    CAuOutputSink* sink = CreateSinkFromFactory(&MakeRecording, &layout, nullptr);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(layout, AuStandardLayout(0x3)); // the sink's own choice comes back
    auto* recording = static_cast<RecordingSink*>(sink);
    EXPECT_EQ(recording->rate, 48000u);

    // A frame without MixIn submits silence; a mixed frame submits the interleaved ramped mix.
    sink->EndFrame();
    EXPECT_EQ(recording->silences, 1u);
    std::vector<f32> planes(2 * 1024);
    for (u32 i = 0; i < 1024; ++i)
    {
        planes[i] = 1.0f;
        planes[1024 + i] = -1.0f;
    }
    AuPluginBuffer buffer{planes.data(), AuStandardLayout(0x3), kAuDataReady, 1024, 1024};
    AuPluginBuffer empty = buffer;
    empty.validFrames = 0;
    sink->MixIn(empty, {1.0f, 1.0f});
    EXPECT_FALSE(sink->FrameHasData());
    sink->MixIn(buffer, {0.0f, 1.0f});
    EXPECT_TRUE(sink->FrameHasData());
    sink->EndFrame();
    EXPECT_FALSE(sink->FrameHasData());
    ASSERT_EQ(recording->submitted.size(), 1u);
    const std::vector<f32>& frame = recording->submitted[0];
    ASSERT_EQ(frame.size(), 2048u);
    EXPECT_EQ(frame[0], 0.0f);
    EXPECT_FLOAT_EQ(frame[2 * 512], 0.5f);
    EXPECT_FLOAT_EQ(frame[2 * 512 + 1], -0.5f);
    sink->Term(AuPluginAllocator());

    // A sink whose Init fails is terminated and nothing is returned (the fixture checks the pool is empty).
    AuChannelLayout other = AuStandardLayout(0x60F);
    int failMarker = 0;
    EXPECT_EQ(CreateSinkFromFactory(&MakeRecording, &other, &failMarker), nullptr);
    EXPECT_EQ(other, AuStandardLayout(0x60F));
}

TEST_F(OutputSinkTest, PreferredApiNarrowsLaterRequests)
{
    // No system sink opens here: a request for XAudio2 only fails but names the API later all-API requests use.
    EXPECT_EQ(CreateSinkForDevice(AuStandardLayout(0x3), kAuSinkXAudio2, 0), nullptr);
    EXPECT_EQ(AuPreferredSinkApi(), kAuSinkXAudio2);
    EXPECT_EQ(CreateSinkForDevice(AuStandardLayout(0x3), 0, 0), nullptr);
    EXPECT_EQ(AuPreferredSinkApi(), kAuSinkXAudio2);
}
} // namespace
} // namespace NZyrEngine
