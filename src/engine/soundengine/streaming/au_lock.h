#pragma once

#include "base/types.h"
#include "os/thread.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace NZyrEngine
{
// What the threads that found a lock of a family taken went through, counted on the slow path only: the times a
// thread had to wait, the times the spin ran out and it slept, and the nanoseconds from its first failed look to
// holding the lock (for benchmarks).
struct SAuLockStats
{
    std::atomic<u64> contended{0};
    std::atomic<u64> slept{0};
    std::atomic<u64> waitNs{0};
};

// The families of the streaming locks whose waits are counted: the devices' locks over their stream lists, their
// thread locks and the streams' own locks. Counted for the whole process (a lock's record stays its size).
enum class EAuLockFamily : u8
{
    None,
    Device,
    Thread,
    Stream,
    Count
};

// The counts of a family.
inline SAuLockStats& AuLockStats(EAuLockFamily family)
{
    static SAuLockStats stats[static_cast<u32>(EAuLockFamily::Count)];
    return stats[static_cast<u32>(family)];
}

// A recursive lock for the streaming threads' short critical sections (a few hundred instructions: a record
// handed over, a view allocated, a stream picked). A thread that finds it taken spins for a moment before it
// sleeps: the holder is running on another core and lets go within microseconds, while a sleep and the wake that
// ends it cost a system call each and, on a busy machine, tens of microseconds before the sleeper runs again.
// Usable with std::lock_guard, std::unique_lock and std::condition_variable_any (which let go of one level).
class CAuLock
{
public:
    // Takes the lock (again, when this thread holds it already).
    void lock()
    {
        const std::thread::id self = std::this_thread::get_id();
        // Only this thread stores its own id: a relaxed read sees it exactly when this thread holds the lock.
        if (m_owner.load(std::memory_order_relaxed) == self)
        {
            ++m_depth;
            return;
        }
        // The owner doubles as a hint: a look that finds it set tries the mutex only in the spin below, which
        // reads it (keeping the line shared) until it looks free.
        if (m_owner.load(std::memory_order_relaxed) == std::thread::id() && m_mutex.try_lock())
        {
            Own(self);
            return;
        }
        LockContended(self);
    }
    // Takes the lock when it is free or held by this thread: whether it did.
    bool try_lock()
    {
        const std::thread::id self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == self)
        {
            ++m_depth;
            return true;
        }
        if (!m_mutex.try_lock())
            return false;
        Own(self);
        return true;
    }
    // Lets go of one level.
    void unlock()
    {
        if (--m_depth > 0)
            return;
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_mutex.unlock();
    }

    // The lock under the scope's name, for the streaming classes' own CCriticalSection-style calls.
    void Enter() { lock(); }
    void Leave() { unlock(); }

    // Has the lock's waits counted into its family's (None: not counted). Set before the lock is shared.
    void SetFamily(EAuLockFamily family) { m_family = family; }

    // Looks before sleeping: a few microseconds of pauses, longer than the sections it guards.
    static constexpr u32 kSpins = 64;

private:
    // The lock was taken at the first look: spin, then sleep on the mutex, counting the wait.
    void LockContended(std::thread::id self)
    {
        const bool counted = m_family != EAuLockFamily::None;
        const auto from = counted ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        bool slept = true;
        for (u32 spin = 1; spin < kSpins; ++spin)
        {
            CSysThread::Pause();
            if (m_owner.load(std::memory_order_relaxed) == std::thread::id() && m_mutex.try_lock())
            {
                slept = false;
                break;
            }
        }
        if (slept)
            m_mutex.lock();
        Own(self);
        if (!counted)
            return;
        SAuLockStats& stats = AuLockStats(m_family);
        stats.contended.fetch_add(1, std::memory_order_relaxed);
        if (slept)
            stats.slept.fetch_add(1, std::memory_order_relaxed);
        const auto waited = std::chrono::steady_clock::now() - from;
        stats.waitNs.fetch_add(static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
                               std::memory_order_relaxed);
    }

    void Own(std::thread::id self)
    {
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }

    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    u32 m_depth = 0;
    EAuLockFamily m_family = EAuLockFamily::None;
};
// Holds a lock for the life of the scope.
using CAuLockScope = std::lock_guard<CAuLock>;
} // namespace NZyrEngine
