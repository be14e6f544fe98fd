#pragma once

#include "base/types.h"
#include "os/thread.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace NZyrEngine
{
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
        // The owner doubles as a hint: the spin reads it (keeping the line shared) and tries the mutex only once
        // it looks free.
        for (u32 spin = 0; spin < kSpins; ++spin)
        {
            if (m_owner.load(std::memory_order_relaxed) == std::thread::id() && m_mutex.try_lock())
            {
                Own(self);
                return;
            }
            CSysThread::Pause();
        }
        m_mutex.lock();
        Own(self);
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

    // Looks before sleeping: a few microseconds of pauses, longer than the sections it guards.
    static constexpr u32 kSpins = 64;

private:
    void Own(std::thread::id self)
    {
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }

    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    u32 m_depth = 0;
};
// Holds a lock for the life of the scope.
using CAuLockScope = std::lock_guard<CAuLock>;
} // namespace NZyrEngine
