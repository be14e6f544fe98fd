#include "engine/soundengine/streaming/stream_task.h"

#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/streaming/io_device.h"
#include "engine/soundengine/streaming/stream_mgr.h"

#include "os/thread.h"

#include <chrono>
#include <cwchar>

namespace NZyrEngine
{
void CAuWaitEvent::Set()
{
    if (Post())
        WakeSleepers();
}

bool CAuWaitEvent::Post()
{
    // Either the waiter's count of sleepers is seen here, or the waiter sees the event set before it sleeps (both
    // sides order their store before their load).
    m_set.store(true, std::memory_order_seq_cst);
    return m_sleepers.load(std::memory_order_seq_cst) != 0;
}

void CAuWaitEvent::WakeSleepers()
{
    // A waiter counted by Post either sleeps already (it counts itself and checks the event under the mutex) or
    // holds the mutex until it does: taking it orders the notice after its sleep.
    std::lock_guard hold(m_mutex);
    m_changed.notify_all();
}

void CAuWaitEvent::Reset() { m_set.store(false, std::memory_order_seq_cst); }

void CAuWaitEvent::Wait() { WaitFor(std::chrono::microseconds::max()); }

bool CAuWaitEvent::WaitFor(std::chrono::microseconds limit)
{
    // The data a client waits for is usually a transfer already under way, done within microseconds: a short spin
    // first spares both sides a sleep and a wake (which cost more than the wait on a busy machine).
    const auto start = std::chrono::steady_clock::now();
    const auto spinUntil = start + std::chrono::microseconds(kSpinMicroseconds);
    for (u32 spins = 1;; ++spins)
    {
        if (m_set.load(std::memory_order_acquire))
            return true;
        CSysThread::Pause();
        if (spins % 64 == 0 && std::chrono::steady_clock::now() >= spinUntil)
            break;
    }
    std::unique_lock hold(m_mutex);
    m_sleepers.fetch_add(1, std::memory_order_seq_cst);
    const auto isSet = [&] { return m_set.load(std::memory_order_seq_cst); };
    bool set = true;
    if (limit == std::chrono::microseconds::max())
        m_changed.wait(hold, isSet);
    else
        set = m_changed.wait_until(hold, start + limit, isSet);
    m_sleepers.fetch_sub(1, std::memory_order_relaxed);
    return set;
}

void AuFreePendingOpen(AuPendingOpen* open)
{
    if (!open)
        return;
    if (open->name)
        AU::MemoryMgr::Free(AuStreamPool(), open->name);
    AU::MemoryMgr::Free(AuStreamPool(), open);
}

CAuStreamTask::CAuStreamTask(CAuIODevice* device, AuStreamFileDesc* desc, u32 blockSize, u8 flags)
    : m_desc(desc), m_device(device), m_blockSize(blockSize), m_flags(flags)
{
    m_lock.SetFamily(EAuLockFamily::Stream);
    Stamp();
}

CAuStreamTask::~CAuStreamTask()
{
    AuFreePendingOpen(m_pendingOpen);
    if (m_name)
        AU::MemoryMgr::Free(AuStreamPool(), m_name);
    if (m_desc)
    {
        if (Has(kAuStreamFileOpen))
            m_device->Hook()->CloseFile(m_desc);
        AU::MemoryMgr::Free(AuStreamPool(), m_desc);
    }
}

void CAuStreamTask::OnFileOpened() { SetFlag(kAuStreamFileOpen, true); }

AuPendingOpen* CAuStreamTask::TakePendingOpen()
{
    CAuLockScope hold(m_lock);
    AuPendingOpen* open = m_pendingOpen;
    m_pendingOpen = nullptr;
    return open;
}

AuResult CAuStreamTask::SetName(const wchar_t* name)
{
    CAuLockScope hold(m_lock);
    if (m_name)
        AU::MemoryMgr::Free(AuStreamPool(), m_name);
    m_name = nullptr;
    if (!name)
        return kAuSuccess;
    const size_t length = std::wcslen(name) + 1;
    m_name = static_cast<wchar_t*>(AU::MemoryMgr::Malloc(AuStreamPool(), length * sizeof(wchar_t)));
    if (!m_name)
        return kAuInsufficientMemory;
    std::wmemcpy(m_name, name, length);
    return kAuSuccess;
}

void CAuStreamTask::SetFlag(u8 flag, bool on)
{
    // Most calls (every re-evaluation) leave the bit as it was: no write then, so the line the I/O thread's
    // selection reads stays shared. Another bit changing meanwhile does not change this one.
    if (Has(flag) == on)
        return;
    if (on)
        m_flags.fetch_or(flag, std::memory_order_acq_rel);
    else
        m_flags.fetch_and(static_cast<u8>(~flag), std::memory_order_acq_rel);
}

void CAuStreamTask::Signal(bool on)
{
    if (Has(kAuStreamSignalled) == on)
    {
        // Still asking, maybe for more than before: the thread may have found nothing to do for this stream and be
        // waiting for a change, which this is.
        if (on)
            m_device->Wake();
        return;
    }
    SetFlag(kAuStreamSignalled, on);
    m_device->ChangeSignalled(Has(kAuStreamAutomatic), on);
    m_device->Trace(CAuIODevice::ETrace::Signalled, this, 0.0f, on ? 1 : 0);
}

void CAuStreamTask::Stamp() { m_lastActivity.store(AuPerformanceCounter(), std::memory_order_relaxed); }
} // namespace NZyrEngine
