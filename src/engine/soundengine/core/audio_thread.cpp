/*
 * Runs the render loop on a thread of its own: perform a step, then sleep until woken or until the
 * output's wait time runs out. Start creates the thread, or just starts the outputs when the
 * settings ask for none. Stop raises a flag, wakes the thread and joins it.
 */
#include "engine/soundengine/core/audio_thread.h"

#include "containers/logging.h"
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "os/thread.h"

#include <pthread.h>
#include <sched.h>

namespace NZyrEngine
{
namespace
{
std::atomic<u64> g_audioThreadId{kNoThreadId};
std::atomic<bool> g_priorityRefusalLogged{false};

// Raises or lowers the thread's priority. Linux refuses real-time priorities to unprivileged processes: that is
// logged once and ignored, the thread keeps the normal priority.
void ApplyPriority(u64 handle, i32 priority)
{
    if (priority <= 0)
        return;
    sched_param param{};
    // The setting counts up from the policy's lowest priority: with a minimum of 1, a setting of
    // 10 asks for 11.
    param.sched_priority = sched_get_priority_min(SCHED_RR) + priority;
    if (pthread_setschedparam(static_cast<pthread_t>(handle), SCHED_RR, &param) != 0 &&
        !g_priorityRefusalLogged.exchange(true))
        Log(1, 0, "The audio thread keeps the normal priority: the system refuses a higher one.\n");
}
} // namespace

u64 AuAudioThreadId() { return g_audioThreadId.load(std::memory_order_acquire); }

// The manager and the cleared stop flag are set before the thread exists, because Body reads both.
// A refused priority is tolerated, but a refused affinity stops the new thread again and fails the
// start.
u32 CAuAudioThread::Start(CAuAudioManager* manager)
{
    m_manager = manager;
    m_stop.store(false, std::memory_order_release);
    const AuEngineState& engine = AuEngine();
    if (!engine.settings.audioThread)
    {
        AuLowerEngine()->startOutputs();
        return kAuSuccess;
    }
    u64 threadId = kNoThreadId;
    if (!CSysThread::CreateThread(&m_handle, &threadId, &Body, this, "AU::EventManager",
                                  engine.platform.audioThreadStackSize))
    {
        m_handle = 0;
        return kAuFail;
    }
    ApplyPriority(m_handle, engine.platform.audioThreadPriority);
    if (engine.platform.audioThreadAffinity != 0 && !CSysThread::SetAffinity(&m_handle, engine.platform.audioThreadAffinity))
    {
        Stop();
        return kAuFail;
    }
    return kAuSuccess;
}

// The flag is stored before the wake, so a thread in an endless wait gets to see it. Calling this
// with the global lock held can hang, as the thread may need that lock before it can finish.
void CAuAudioThread::Stop()
{
    m_stop.store(true, std::memory_order_release);
    if (m_handle == 0)
        return;
    Wake();
    CSysThread::Join(&m_handle);
    m_handle = 0;
    g_audioThreadId.store(kNoThreadId, std::memory_order_release);
}

void CAuAudioThread::Wake()
{
    if (m_wakeEvent)
        CSysEvent::Set(&m_wakeEvent);
}

u32 CAuAudioThread::Body(void* parameter)
{
    auto* self = static_cast<CAuAudioThread*>(parameter);
    g_audioThreadId.store(CSysThread::GetCurrentId(), std::memory_order_release);
    AuSeedRandom(0);
    const SAuLowerEngineTable* lower = AuLowerEngine();
    lower->startOutputs();
    const void* output = nullptr;
    u32 waitMs = kWaitInfinite;
    {
        CCriticalSectionScope hold(AuGlobalLock());
        output = lower->currentOutput();
        waitMs = lower->outputWaitMs();
    }
    // Start as if the last wait had timed out.
    u32 result = kWaitTimeout;
    while (!self->m_stop.load(std::memory_order_acquire))
    {
        // A timeout renders just as a wake does; another wait result skips the step.
        if (result == kWaitSignalled || result == kWaitTimeout)
        {
            self->m_manager->Perform();
            self->m_steps.fetch_add(1, std::memory_order_acq_rel);
        }
        {
            CCriticalSectionScope hold(AuGlobalLock());
            // The wait time belongs to the current output, so it is read again only when that
            // changes.
            if (lower->currentOutput() != output)
            {
                output = lower->currentOutput();
                waitMs = lower->outputWaitMs();
            }
        }
        result = CSysEvent::Wait(&self->m_wakeEvent, waitMs);
    }
    return 0;
}
} // namespace NZyrEngine
