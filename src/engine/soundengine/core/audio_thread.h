#pragma once

#include "base/types.h"
#include "os/sync.h"

#include <atomic>

namespace NZyrEngine
{
class CAuAudioManager;

// The audio thread "AU::EventManage" (Linux keeps 15 characters of a thread's name): it sleeps on the auto-reset
// wake event and runs the audio manager's render step each time it is woken or its wait times out. Without the
// audio thread setting no thread is made and RenderAudio renders on the caller.
class CAuAudioThread
{
public:
    // Starts the thread (or, without the audio-thread setting, only tells the outputs to start): 1, or 2.
    u32 Start(CAuAudioManager* manager);
    // Sets the stop flag; a running thread is woken and joined after its current render step.
    void Stop();
    // Signals the wake event when there is one.
    void Wake();
    bool IsRunning() const { return m_handle != 0; }
    // Render steps the thread has run.
    u64 Steps() const { return m_steps.load(std::memory_order_acquire); }

    SysEventHandle m_wakeEvent = nullptr;

private:
    static u32 Body(void* parameter);
    CAuAudioManager* m_manager = nullptr;
    std::atomic<bool> m_stop{false};
    std::atomic<u64> m_steps{0};
    u64 m_handle = 0;
};

// The audio thread's id (kNoThreadId when none runs).
u64 AuAudioThreadId();
} // namespace NZyrEngine
