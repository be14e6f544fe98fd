/*
 * Drives the engine's start, shutdown and global callbacks from outside. The tests call Init
 * themselves, often with altered settings, and then look at the global managers, the pools and the
 * null pipeline's counters. A failed or ended run must leave no managers and no default pool, a
 * second Init must not disturb a running engine, and an engine that was shut down must start again
 * from a fresh state.
 */
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/global_managers.h"
#include "engine/soundengine/core/object_index.h"
#include "engine_fixture.h"

#include <gtest/gtest.h>

namespace NZyrEngine
{
namespace
{
// A fixture that only prepares: the tests call Init themselves.
class EngineStart : public AuEngineFixture
{
protected:
    // Keeps the base fixture from calling Init, so a test can change m_settings and m_platform
    // first.
    bool StartEngine() const override { return false; }
};

// Uses no fixture, because a fixture would already have set up the managers whose absence is
// tested. Init looks for the memory manager first and for the stream manager second, so the two
// errors appear in that order.
TEST(EngineStartup, RefusesWithoutMemoryOrStreamManager)
{
    // Compared again at the end: the refused starts and the memory manager's own Init and Term
    // must free all the blocks they took.
    const i64 before = AuStandInHookLiveBlocks();
    AuInstallLowerEngine(AuNullPipeline());
    EXPECT_EQ(AU::SoundEngine::Init(nullptr, nullptr), kAuMemoryManagerNotInitialized);
    AuMemSettings memory{20};
    ASSERT_EQ(AU::MemoryMgr::Init(&memory), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::Init(nullptr, nullptr), kAuStreamManagerNotInitialized);
    EXPECT_FALSE(AU::SoundEngine::IsInitialized());
    EXPECT_EQ(AuEngine().defaultPool, kAuNoPool);
    EXPECT_EQ(g_auObjectIndex, nullptr);
    EXPECT_EQ(g_auAudioManager, nullptr);
    AU::MemoryMgr::Term();
    AuInstallLowerEngine(nullptr);
    EXPECT_EQ(AuStandInHookLiveBlocks(), before);
}

TEST_F(EngineStart, CallsWhileTheEngineIsDownFailQuietly)
{
    EXPECT_EQ(AU::SoundEngine::RegisterGameObj(5), kAuFail);
    EXPECT_EQ(AU::SoundEngine::PostEvent(1, 5), 0u);
    EXPECT_EQ(AU::SoundEngine::RenderAudio(), kAuFail);
    AU::SoundEngine::StopAll();
    u32 state = 9;
    EXPECT_EQ(AU::SoundEngine::GetState(1, &state), kAuFail);
    // Calls that keep something need the default pool.
    EXPECT_EQ(AU::SoundEngine::RegisterGlobalCallback([](u32) {}), kAuFail);
    EXPECT_EQ(AU::SoundEngine::RegisterPlugin(2, 0, 1, [](void*) -> void* { return nullptr; }, nullptr), kAuFail);
    EXPECT_EQ(AU::SoundEngine::CheckPlatformName("Linux"), kAuFail);
    // After a full start and shutdown, calls must fail just as they did before the first Init.
    ASSERT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuSuccess);
    AU::SoundEngine::Term();
    EXPECT_EQ(AU::SoundEngine::SetState(1, 2), kAuFail);
}

TEST_F(EngineStart, BadFrameSizeFailsAndLeavesNoPool)
{
    m_settings.samplesPerFrame = 1000;
    EXPECT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuInvalidParameter);
    EXPECT_FALSE(AU::SoundEngine::IsInitialized());
    EXPECT_EQ(AuEngine().defaultPool, kAuNoPool);
    EXPECT_EQ(g_auObjectIndex, nullptr);
    // Only the stream manager's pool is left.
    EXPECT_EQ(AU::MemoryMgr::CheckPoolId(0), kAuSuccess);
    EXPECT_EQ(AU::MemoryMgr::CheckPoolId(1), kAuInvalidId);
}

TEST_F(EngineStart, LowerEngineFailureIsReturnedAndEverythingGoes)
{
    // Makes the null pipeline's start fail, so Init has to undo the managers it made before
    // reaching it.
    AuNullPipelineFailInit(kAuFail);
    EXPECT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuFail);
    EXPECT_EQ(AuEngine().defaultPool, kAuNoPool);
    EXPECT_EQ(g_auAudioManager, nullptr);
    EXPECT_EQ(g_auGameObjectRegistry, nullptr);
}

TEST_F(EngineStart, SmallPoolSizeMeansSixteenMebibytes)
{
    // A pool of 64 bytes is too small to be used, so the engine takes its default size instead.
    m_settings.defaultPoolSize = 64;
    ASSERT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuSuccess);
    AuPoolStats stats{};
    AU::MemoryMgr::GetPoolStats(AuEngine().defaultPool, &stats);
    // That is 16 MiB less 6,552 bytes, or 16,770,664.
    EXPECT_EQ(stats.reservedBytes, 16777216u - 6552u);
}

TEST_F(EngineStart, SampleRateChoiceOneRunsAt24kHz)
{
    m_platform.sampleRateChoice = 1;
    m_platform.refillCount = 1;
    ASSERT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuSuccess);
    EXPECT_EQ(AuEngine().sampleRate, 24000u);
    // A frame of 1,024 samples at 24 kHz lasts 42.67 ms, which is cut to whole milliseconds.
    EXPECT_EQ(AuEngine().msPerFrame, 42u);
    // The effective settings are written back.
    EXPECT_EQ(m_platform.refillCount, 4u);
    EXPECT_EQ(m_settings.mainOutput.channelConfig, 0x3002u);
}

TEST_F(EngineStart, SecondInitIsRefusedAndTheEngineRunsOn)
{
    ASSERT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuSuccess);
    // Remembered to show that the refused Init neither replaces nor rebuilds the running manager.
    CAuAudioManager* manager = g_auAudioManager;
    EXPECT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuFail);
    EXPECT_TRUE(AU::SoundEngine::IsInitialized());
    EXPECT_EQ(g_auAudioManager, manager);
    EXPECT_EQ(AU::SoundEngine::RegisterGameObj(5), kAuSuccess);
    Render();
    // The two objects are the engine's own object 0 and the newly registered 5.
    EXPECT_EQ(g_auGameObjectRegistry->Count(), 2u);
}

TEST_F(EngineStart, InitTermInitSucceedsAndTermLeavesOnlyTheStreamPool)
{
    ASSERT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::RegisterGameObj(7), kAuSuccess);
    Render();
    AU::SoundEngine::Term();
    EXPECT_FALSE(AU::SoundEngine::IsInitialized());
    EXPECT_EQ(AuEngine().defaultPool, kAuNoPool);
    EXPECT_EQ(g_auLowerEnginePool, kAuNoPool);
    ASSERT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuSuccess);
    // The counter spans both runs, while the engine's frame count starts again at 0.
    EXPECT_EQ(AuNullPipelineStats().initCalls, 2u);
    EXPECT_EQ(AuEngine().frameCount, 0u);
    // Game object 0 exists again with every listener; 7 is gone with the old registry.
    CAuGameObject* engineObject = g_auGameObjectRegistry->GetObjectAndAddRef(0);
    ASSERT_NE(engineObject, nullptr);
    EXPECT_EQ(engineObject->ListenerMask(), 255u);
    // The lookup added a reference, which has to be returned; the lookup of 7 below finds nothing
    // and so leaves none to release.
    engineObject->Release();
    EXPECT_EQ(g_auGameObjectRegistry->GetObjectAndAddRef(7), nullptr);
}

TEST_F(EngineStart, GlobalCallbacksRunEachFrameAndOnceWithOneAtTerm)
{
    // Static, because the callbacks are lambdas without captures and can reach no ordinary local.
    // It outlives the test, hence the clear before use.
    static std::vector<std::pair<int, u32>> calls;
    calls.clear();
    ASSERT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuSuccess);
    auto first = [](u32 flag) { calls.push_back({1, flag}); };
    auto second = [](u32 flag) { calls.push_back({2, flag}); };
    EXPECT_EQ(AU::SoundEngine::RegisterGlobalCallback(first), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::RegisterGlobalCallback(second), kAuSuccess);
    Render();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair<int, u32>{2, 0})) << "last registered first";
    // Once removed, the callback is unknown, so removing it a second time fails.
    EXPECT_EQ(AU::SoundEngine::UnregisterGlobalCallback(second), kAuSuccess);
    EXPECT_EQ(AU::SoundEngine::UnregisterGlobalCallback(second), kAuFail);
    // One frame gave two calls with flag 0. Shutdown adds a single call with flag 1, to the
    // callback that is still registered.
    AU::SoundEngine::Term();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], (std::pair<int, u32>{1, 1}));
}
} // namespace
} // namespace NZyrEngine
