#pragma once

#include <pthread.h>

namespace NZyrEngine
{
// A recursive lock that one thread may enter several times, over a pthread mutex.
class CCriticalSection
{
public:
    CCriticalSection()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&m_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~CCriticalSection() { pthread_mutex_destroy(&m_mutex); }
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    // Blocks until the calling thread holds the lock.
    void Enter() { pthread_mutex_lock(&m_mutex); }
    // Takes the lock only when it is free or already held by this thread.
    bool TryEnter() { return pthread_mutex_trylock(&m_mutex) == 0; }
    // Releases one level of the lock.
    void Leave() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

// Holds a critical section for the life of the scope, also during unwinding.
class CCriticalSectionScope
{
public:
    explicit CCriticalSectionScope(CCriticalSection& cs) : m_cs(&cs) { cs.Enter(); }
    ~CCriticalSectionScope()
    {
        if (m_cs)
            m_cs->Leave();
    }
    CCriticalSectionScope(CCriticalSectionScope&& other) noexcept : m_cs(other.m_cs) { other.m_cs = nullptr; }
    CCriticalSectionScope(const CCriticalSectionScope&) = delete;
    CCriticalSectionScope& operator=(const CCriticalSectionScope&) = delete;

private:
    CCriticalSection* m_cs;
};
} // namespace NZyrEngine
