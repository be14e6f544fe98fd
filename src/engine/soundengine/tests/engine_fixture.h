#pragma once

#include "engine/soundengine/core/action.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/memory_hooks.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/streaming/stream_mgr.h"
#include "engine/soundengine/testing/null_lower_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace NZyrEngine
{
// One launch of a recording action.
struct SLaunch
{
    u32 actionId;
    u32 frame;
    u32 sampleOffset;
    u64 gameObject;
    u32 playingId;
};

// An action that records its launches.
class CRecordingAction : public CAuAction
{
public:
    CRecordingAction(u32 id, u16 type, u32 delaySamples, std::vector<SLaunch>* log)
        : CAuAction(id, type, delaySamples, 1000 + id), m_log(log)
    {
    }
    void Execute(AuPendingAction& record) override
    {
        m_log->push_back({Id(), AuEngine().frameCount, record.sampleOffset,
                          record.gameObject ? record.gameObject->Id() : ~0ull, record.playingId});
    }

private:
    std::vector<SLaunch>* m_log;
};

// A started engine over the memory manager (20 pools), the stream-manager stand-in and the null pipeline, with the
// bank and audio thread flags 0 and the timer output in single step: one RenderAudio renders one frame of 1,024
// samples at 48 kHz. Tear-down terminates everything and checks that no hook block is left.
class AuEngineFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        // Device notices start SDL's audio subsystem: the dummy driver keeps the tests off the machine's devices.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        m_liveBefore = AuStandInHookLiveBlocks();
        AuMemSettings memory{20};
        ASSERT_EQ(AU::MemoryMgr::Init(&memory), kAuSuccess);
        ASSERT_NE(CAuStreamMgr::Create(), nullptr);
        AuInstallLowerEngine(AuNullPipeline());
        AuNullPipelineSetSingleStep(true, false);
        AuNullPipelineSetTimerMode(true);
        AuNullPipelineFailInit(kAuSuccess);
        AuNullPipelineSetWaitMs(kWaitInfinite);
        AuNullPipelineResetStats();
        AU::SoundEngine::GetDefaultInitSettings(&m_settings);
        AU::SoundEngine::GetDefaultPlatformInitSettings(&m_platform);
        m_settings.bankThread = 0;
        m_settings.audioThread = AudioThread();
        m_settings.mainOutputKind = kAuOutputTimer;
        m_settings.defaultPoolSize = 1 << 20;
        m_platform.lowerEnginePoolSize = 1 << 20;
        Configure(m_settings, m_platform);
        if (StartEngine())
        {
            ASSERT_EQ(AU::SoundEngine::Init(&m_settings, &m_platform), kAuSuccess);
        }
    }
    void TearDown() override
    {
        for (CAuIndexable* object : m_objects)
            object->Release();
        m_objects.clear();
        const bool wasRunning = AuEngine().defaultPool != kAuNoPool;
        AU::SoundEngine::Term();
        if (wasRunning)
        {
            EXPECT_EQ(AuDefaultPoolLeftoverAtTerm(), 0u) << "engine blocks outlived Term in the default pool";
        }
        if (CAuStreamMgr* streams = CAuStreamMgr::Instance())
            streams->Destroy();
        AU::MemoryMgr::Term();
        AuInstallLowerEngine(nullptr);
        EXPECT_EQ(AuStandInHookLiveBlocks(), m_liveBefore) << "a hook block outlived the engine";
    }
    virtual u8 AudioThread() const { return 0; }
    virtual bool StartEngine() const { return true; }
    virtual void Configure(AuEngineInitSettings&, AuEnginePlatformSettings&) {}

    // Makes an event of actions {type, delay in samples}; the fixture releases it at tear-down.
    CAuEvent* MakeEvent(u32 id, std::initializer_list<std::pair<u16, u32>> actions)
    {
        CAuEvent* event = AuNew<CAuEvent>(id);
        event->AddToIndex();
        u32 actionId = id * 100;
        for (const auto& [type, delay] : actions)
        {
            auto* action = AuNew<CRecordingAction>(++actionId, type, delay, &m_launches);
            action->AddToIndex();
            event->AddAction(action);
            action->Release();
        }
        m_objects.push_back(event);
        return event;
    }
    // One RenderAudio: drains the queue and renders one frame.
    static void Render(u32 times = 1)
    {
        for (u32 i = 0; i < times; ++i)
            AU::SoundEngine::RenderAudio();
    }

    AuEngineInitSettings m_settings{};
    AuEnginePlatformSettings m_platform{};
    std::vector<SLaunch> m_launches;
    std::vector<CAuIndexable*> m_objects;
    i64 m_liveBefore = 0;
};
} // namespace NZyrEngine
