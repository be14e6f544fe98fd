#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/game_object_registry.h"
#include "engine/soundengine/core/global_managers.h"
#include "bounded_wait.h"
#include "engine_fixture.h"
#include "os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Runs on the engine with its audio thread.
class AudioThreadRun : public AuEngineFixture
{
protected:
    u8 AudioThread() const override { return 1; }

    // Waits until check holds; past the wait limit the test fails instead of hanging.
    template <typename Check> static void WaitFor(Check check)
    {
        ASSERT_TRUE(AuWaitUntil(check, [] { CSysThread::YieldSlice(); })) << "the awaited state never came";
    }
    static u32 RegisteredObjects()
    {
        CCriticalSectionScope hold(AuGlobalLock());
        return g_auGameObjectRegistry->Count();
    }
};

TEST_F(AudioThreadRun, RunsNamedAndRendersWhenWoken)
{
    CAuAudioThread& thread = g_auAudioManager->Thread();
    ASSERT_TRUE(thread.IsRunning());
    // The thread starts as if its wait had timed out: one render step, then it sleeps (the timer output has no
    // device, so it waits without a time limit).
    WaitFor([&] { return thread.Steps() >= 1; });
    const u64 tid = AuAudioThreadId();
    ASSERT_NE(tid, kNoThreadId);
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "AU::EventManage");
    EXPECT_EQ(AuNullPipelineStats().outputStarts, 1u);

    AU::SoundEngine::RegisterGameObj(33);
    const u64 before = thread.Steps();
    AU::SoundEngine::RenderAudio();
    // The step counter moves only after a whole step: once it has, the registration queued before the wake-up
    // has been handled.
    WaitFor([&] { return thread.Steps() > before; });
    EXPECT_EQ(RegisteredObjects(), 2u);
}

TEST_F(AudioThreadRun, ThreadsPostWhileTheAudioThreadRenders)
{
    MakeEvent(8, {{0x0102, 0}, {0x0102, 1500}});
    std::atomic<u32> posted{0};
    std::vector<std::thread> threads;
    for (u64 t = 0; t < 4; ++t)
        threads.emplace_back([t, &posted] {
            for (u64 i = 0; i < 200; ++i)
            {
                AU::SoundEngine::RegisterGameObj(1 + t * 1000 + i);
                if (AU::SoundEngine::PostEvent(8, kAuGlobalGameObject) != 0)
                    posted.fetch_add(1);
                if (i % 16 == 0)
                    AU::SoundEngine::RenderAudio();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    AU::SoundEngine::RenderAudio();
    WaitFor([] { return RegisteredObjects() == 801; });
    // Each post launches its first action while it is processed and its second one frame later.
    WaitFor([&] {
        AU::SoundEngine::RenderAudio();
        CCriticalSectionScope hold(AuGlobalLock());
        return m_launches.size() == 2u * posted.load();
    });
    EXPECT_EQ(posted.load(), 800u);
    CCriticalSectionScope hold(AuGlobalLock());
    EXPECT_EQ(g_auPlayingManager->ActiveCount(), 0u);
}

TEST_F(AudioThreadRun, EndCallbacksRunOnTheAudioThreadAndCanBeCancelled)
{
    static std::atomic<u64> callbackThread{0};
    static std::atomic<u32> calls{0};
    callbackThread = 0;
    calls = 0;
    MakeEvent(9, {{0x0102, 0}});
    MakeEvent(10, {{0x0102, 50 * 1024}});
    auto callback = [](u32, AuCallbackInfo*) {
        callbackThread = CSysThread::GetCurrentId();
        calls.fetch_add(1);
    };
    AU::SoundEngine::PostEvent(9, kAuGlobalGameObject, 1, callback);
    const u32 cancelled = AU::SoundEngine::PostEvent(10, kAuGlobalGameObject, 1, callback);
    AU::SoundEngine::RenderAudio();
    WaitFor([] { return calls.load() == 1; });
    EXPECT_EQ(callbackThread.load(), AuAudioThreadId());
    AU::SoundEngine::CancelEventCallbacks(cancelled);
    AU::SoundEngine::ExecuteActionOnEvent(10, AuActionOnEventType_Stop);
    AU::SoundEngine::RenderAudio();
    WaitFor([] {
        CCriticalSectionScope hold(AuGlobalLock());
        return g_auPlayingManager->ActiveCount() == 0;
    });
    EXPECT_EQ(calls.load(), 1u);
}

TEST_F(AudioThreadRun, AWaitTimeOutRunsARenderStepUnwoken)
{
    AU::SoundEngine::Term();
    AuNullPipelineSetWaitMs(1);
    ASSERT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuSuccess);
    // Nobody signals the event: every step after the first comes from a time-out.
    WaitFor([] { return g_auAudioManager->Thread().Steps() >= 5; });
    // The audio thread counts frames under the global lock: read them under it too.
    WaitFor([] {
        CCriticalSectionScope hold(AuGlobalLock());
        return AuNullPipelineStats().framesRendered >= 5;
    });
}

TEST_F(AudioThreadRun, StopWaitsForTheCurrentRenderStep)
{
    static std::atomic<bool> inStep{false};
    static std::atomic<bool> finished{false};
    inStep = false;
    finished = false;
    // A global callback that runs inside a render step and takes its time.
    auto slow = [](u32 flag) {
        if (flag != 0)
            return;
        inStep = true;
        CThread::Sleep(20);
        finished = true;
    };
    AU::SoundEngine::RegisterGlobalCallback(slow);
    AU::SoundEngine::RegisterGameObj(3);
    AU::SoundEngine::RenderAudio();
    WaitFor([] { return inStep.load(); });
    g_auAudioManager->Stop();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(g_auAudioManager->Thread().IsRunning());
    AU::SoundEngine::UnregisterGlobalCallback(slow);
}

TEST_F(AudioThreadRun, WithoutTheSettingNoThreadIsMade)
{
    AU::SoundEngine::Term();
    m_settings.audioThread = 0;
    AuNullPipelineResetStats();
    ASSERT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuSuccess);
    EXPECT_FALSE(g_auAudioManager->Thread().IsRunning());
    EXPECT_EQ(AuNullPipelineStats().outputStarts, 1u) << "the outputs start on the Init thread";
    g_auAudioManager->Stop();
    EXPECT_FALSE(g_auAudioManager->Thread().IsRunning());
}
} // namespace
} // namespace NZyrEngine
