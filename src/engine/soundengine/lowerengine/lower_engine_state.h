#pragma once

#include "engine/soundengine/lowerengine/output_sink.h"
#include "os/sync.h"

#include <atomic>

namespace NZyrEngine
{
// The lower engine's module-wide state (internal to the lower engine's sources).
struct AuLowerEngineModule
{
    // Keep-alive mode: read by the "AU Suspended" thread, written by the audio thread (and Term).
    std::atomic<bool> keepAlive{false};
    u64 keepAliveThread = 0;
    // The tick (ms) the keep-alive thread counts its periods from: taken when the thread is started, so wakes do not
    // depend on when the new thread first runs.
    u32 keepAliveStartMs = 0;
    std::atomic<u64> keepAliveWakes{0};
    // Set by device notices on any thread, taken by the next count on the audio thread.
    std::atomic<bool> deviceChanged{false};
    // The audio thread's wake event (given by the core), used from the keep-alive thread and the system sink's
    // callback too.
    std::atomic<SysEventHandle*> wakeEvent{nullptr};
    CAuOutputSink* waitSink = nullptr;
    u32 lastStarvationFrame = 0;
    AuSinkFactory mainFactory = nullptr;
    void* mainFactoryContext = nullptr;
    AuChannelLayout mainLayout = 0;
    class CAuVoice* voices = nullptr;
    u32 voiceCount = 0;
    class CAuVoice* pendingVoices = nullptr;
    u32 pendingCount = 0;
    void (*frameHook)(void*) = nullptr;
    void* frameHookUser = nullptr;
};

AuLowerEngineModule& AuLowerModule();
} // namespace NZyrEngine
