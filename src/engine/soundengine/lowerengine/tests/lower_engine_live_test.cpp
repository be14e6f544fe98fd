/*
 * Runs the public sound engine on top of the real lower engine, from start-up to shutdown, with a
 * sink that only counts frames. Start-up is first tried without a memory manager and must fail
 * without creating a pool or device. Then the memory manager, the stream manager and the sink
 * factory are set up in that order, and each RenderAudio call makes as many frames as the sink
 * reports free buffers. Shutdown undoes this with the engine first and the memory manager after
 * the stream manager.
 */
#include "engine/soundengine/core/memory_hooks.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/streaming/stream_mgr.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace NZyrEngine
{
namespace NLowerEngineLiveTest
{
struct Counter
{
    u32 freeBuffers = 3;
    u32 frames = 0;
};

class CountingSink : public CAuOutputSink
{
public:
    explicit CountingSink(Counter* counter) : CAuOutputSink(kAuSinkWasapi), m_counter(counter) {}
    AuResult Init(CAuPluginAllocator& allocator, void*, AuPcmFormat* format) override
    {
        // The sink picks the layout itself and writes it into the caller's format; the test later
        // finds it in the main output settings.
        format->layout = AuStandardLayout(0x3F);
        m_layout = format->layout;
        return AllocMixBuffer(allocator);
    }
    AuResult CountFreeBuffers(u32* count) override
    {
        *count = m_counter->freeBuffers;
        return kAuSuccess;
    }
    u32 GetWaitMs() override { return 1; }
    // Nothing is playing in this test, so frames arrive as silence and are counted here.
    void SubmitSilence() override { ++m_counter->frames; }

private:
    // Borrowed from the test, which terminates the engine before its counter goes out of scope.
    Counter* m_counter;
};

CAuOutputSink* MakeCountingSink(CAuPluginAllocator& allocator, AuChannelLayout, void* context)
{
    return AuPluginNew<CountingSink>(allocator, static_cast<Counter*>(context));
}

// The sound engine started over the lower engine itself: the caller renders, the main device's sink decides how
// many frames each render makes.
TEST(LowerEngineLiveTest, TheEngineRendersAsManyFramesAsTheDeviceTakes)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Compared again at the very end, so a block the engine fails to free makes the test fail.
    const i64 liveBefore = AuStandInHookLiveBlocks();
    AuInstallLowerEngine(AuLowerEnginePipeline());
    AuEngineInitSettings settings{};
    AuEnginePlatformSettings platform{};
    AU::SoundEngine::GetDefaultInitSettings(&settings);
    AU::SoundEngine::GetDefaultPlatformInitSettings(&platform);
    settings.bankThread = 0;
    settings.audioThread = 0;
    settings.defaultPoolSize = 1 << 20;
    platform.lowerEnginePoolSize = 1 << 20;
    platform.refillCount = 1; // written back as 4
    // Without the memory manager the engine refuses before the lower engine is asked.
    EXPECT_EQ(AU::SoundEngine::Init(&settings, &platform), kAuMemoryManagerNotInitialized);
    EXPECT_EQ(g_auLowerEnginePool, kAuNoPool);
    // Asked alone, the lower engine refuses too and creates nothing.
    EXPECT_EQ(CAuLowerEngine::Init(), kAuFail);
    EXPECT_EQ(g_auLowerEnginePool, kAuNoPool);
    EXPECT_EQ(CAuOutputDevice::Head(), nullptr);

    AuMemSettings memory{20};
    ASSERT_EQ(AU::MemoryMgr::Init(&memory), kAuSuccess);
    ASSERT_NE(CAuStreamMgr::Create(), nullptr);
    Counter counter;
    CAuLowerEngine::SetMainSinkFactory(&MakeCountingSink, &counter);
    ASSERT_EQ(AU::SoundEngine::Init(&settings, &platform), kAuSuccess);
    EXPECT_EQ(platform.refillCount, 4);
    EXPECT_EQ(settings.mainOutput.channelConfig, AuStandardLayout(0x3F));
    EXPECT_EQ(AuEngine().msPerFrame, 21u);
    // A quarter of 21 ms with the remainder dropped.
    EXPECT_EQ(AuEngine().quarterFrameTime, 5u);
    ASSERT_EQ(AU::SoundEngine::RenderAudio(), kAuSuccess);
    // The sink does not lower freeBuffers as frames come in, so exactly three frames means the
    // count is taken once per render.
    EXPECT_EQ(counter.frames, 3u);
    counter.freeBuffers = 0;
    ASSERT_EQ(AU::SoundEngine::RenderAudio(), kAuSuccess);
    // A full device is not an error: the call succeeds and makes no frame.
    EXPECT_EQ(counter.frames, 3u);
    EXPECT_FALSE(CAuLowerEngine::KeepAliveOn());

    AU::SoundEngine::Term();
    CAuLowerEngine::SetMainSinkFactory(nullptr, nullptr);
    EXPECT_EQ(g_auLowerEnginePool, kAuNoPool);
    EXPECT_EQ(CAuOutputDevice::Head(), nullptr);
    CAuStreamMgr::Instance()->Destroy();
    AU::MemoryMgr::Term();
    AuInstallLowerEngine(nullptr);
    EXPECT_EQ(AuStandInHookLiveBlocks(), liveBefore);
}
} // namespace NLowerEngineLiveTest
} // namespace NZyrEngine
