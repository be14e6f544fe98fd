/*
 * Builds the engine's locks, events, conditions and thread-local slots on pthreads and atomics.
 * Events and conditions pair a mutex with a state variable and test that state in a loop, so a
 * spurious wake-up doesn't end a wait. Timed waits turn their milliseconds into one absolute
 * deadline up front, so waking early and waiting again doesn't lengthen the total.
 */
#include "os/sync.h"

#include "base/debug.h"
#include "memory/allocator.h"

#include <cerrno>
#include <ctime>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr u64 kCacheLine = 64;

void InitMonotonicCondition(pthread_cond_t* condition)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // This must be the clock DeadlineAfter reads, since timed waits compare the deadline against
    // it. A monotonic clock also keeps changes to the wall time from stretching or cutting waits.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

// The monotonic time milliseconds from now.
timespec DeadlineAfter(u32 milliseconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // A timespec needs its nanoseconds below one second. For 1500 ms at 0.7 s past a second,
    // 1200000000 ns carries over to 2 s more and 200000000 ns. Both addends are below a second, so
    // one carry is enough.
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}
} // namespace

struct SSysEvent
{
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    bool signalled;
    bool manualReset;
};

CSpinLock::CSpinLock(CAllocator* allocator) : m_allocator(allocator), m_word(nullptr)
{
    // The word gets a whole cache line to itself, so writes to neighbouring data don't disturb
    // spinning threads.
    void* block = allocator != nullptr ? allocator->AllocateAligned(kCacheLine, kCacheLine) : nullptr;
    if (block != nullptr)
        m_word = new (block) std::atomic<u32>(0);
}

CSpinLock::CSpinLock(std::atomic<u32>* word) : m_allocator(nullptr), m_word(word)
{
    // The word belongs to the caller, and the null allocator tells the destructor not to free it.
    // Storing 0 frees the lock, so don't construct this over a word that is in use.
    if (m_word != nullptr)
        m_word->store(0, std::memory_order_release);
}

CSpinLock::~CSpinLock()
{
    if (m_word != nullptr && m_allocator != nullptr)
        m_allocator->FreeAligned(m_word);
    m_allocator = nullptr;
    m_word = nullptr;
}

void CSpinLock::Lock()
{
    ZYR_ASSERT(m_word != nullptr);
    if (m_word == nullptr)
        return;
    for (;;)
    {
        // Waiting threads only read, which lets them share the cache line, and try the costlier
        // exchange once the word looks free.
        while (m_word->load(std::memory_order_relaxed) != 0)
        {
        }
        u32 expected = 0;
        if (m_word->compare_exchange_strong(expected, 1, std::memory_order_acquire))
            return;
    }
}

void CSpinLock::Unlock()
{
    ZYR_ASSERT(m_word != nullptr);
    if (m_word != nullptr)
        m_word->store(0, std::memory_order_release);
}

CReadWriteLock::CReadWriteLock()
{
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // A waiting writer goes ahead of new readers, so a thread that already holds the shared lock
    // must not take it again: it could deadlock behind that writer.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_lock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

CReadWriteLock::~CReadWriteLock()
{
    pthread_rwlock_destroy(&m_lock);
}

void CReadWriteLock::LockShared()
{
    pthread_rwlock_rdlock(&m_lock);
}

void CReadWriteLock::UnlockShared()
{
    pthread_rwlock_unlock(&m_lock);
}

void CReadWriteLock::LockExclusive()
{
    pthread_rwlock_wrlock(&m_lock);
}

void CReadWriteLock::UnlockExclusive()
{
    pthread_rwlock_unlock(&m_lock);
}

SysEventHandle CSysEvent::Create(SysEventHandle* slot, bool initialState, bool manualReset)
{
    // A failed allocation leaves null in the slot, which Close, Set and Wait each check for.
    SSysEvent* event = new (std::nothrow) SSysEvent;
    if (event != nullptr)
    {
        pthread_mutex_init(&event->mutex, nullptr);
        InitMonotonicCondition(&event->condition);
        event->signalled = initialState;
        event->manualReset = manualReset;
    }
    *slot = event;
    return event;
}

void CSysEvent::Close(SysEventHandle* slot)
{
    SSysEvent* event = *slot;
    if (event == nullptr)
        return;
    // No thread may still be waiting on the event when it is closed.
    pthread_cond_destroy(&event->condition);
    pthread_mutex_destroy(&event->mutex);
    delete event;
    *slot = nullptr;
}

void CSysEvent::Set(SysEventHandle* slot)
{
    SSysEvent* event = *slot;
    if (event == nullptr)
        return;
    pthread_mutex_lock(&event->mutex);
    event->signalled = true;
    // A manual-reset event stays signalled, so all waiters can go. Otherwise one waiter consumes
    // the signal, and waking one is enough. Two Sets before a Wait count as one.
    if (event->manualReset)
        pthread_cond_broadcast(&event->condition);
    else
        pthread_cond_signal(&event->condition);
    pthread_mutex_unlock(&event->mutex);
}

u32 CSysEvent::Wait(SysEventHandle* slot, u32 milliseconds)
{
    SSysEvent* event = *slot;
    if (event == nullptr)
        return kWaitFailed;
    // The deadline goes unused in an infinite wait. With 0 milliseconds it has passed at once, so
    // the call merely polls the event.
    const timespec deadline = DeadlineAfter(milliseconds == kWaitInfinite ? 0 : milliseconds);
    pthread_mutex_lock(&event->mutex);
    while (!event->signalled)
    {
        if (milliseconds == kWaitInfinite)
            pthread_cond_wait(&event->condition, &event->mutex);
        else if (pthread_cond_timedwait(&event->condition, &event->mutex, &deadline) == ETIMEDOUT)
            break;
    }
    // The flag decides, not the reason the loop ended, so a Set that arrives just as the time runs
    // out still counts.
    const bool signalled = event->signalled;
    if (signalled && !event->manualReset)
        event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
    return signalled ? kWaitSignalled : kWaitTimeout;
}

CSysCondition::CSysCondition()
{
    pthread_mutex_init(&m_mutex, nullptr);
    InitMonotonicCondition(&m_condition);
}

CSysCondition::~CSysCondition()
{
    pthread_cond_destroy(&m_condition);
    pthread_mutex_destroy(&m_mutex);
}

void CSysCondition::WakeAll()
{
    pthread_mutex_lock(&m_mutex);
    // Waiters compare this number with the one they read on entry: one that read 7 leaves its loop
    // on seeing 8, and a thread that starts waiting later reads 8 and isn't woken by this call.
    ++m_generation;
    pthread_cond_broadcast(&m_condition);
    pthread_mutex_unlock(&m_mutex);
}

bool CSysCondition::Wait(CCriticalSection* section, u32 milliseconds)
{
    const timespec deadline = DeadlineAfter(milliseconds == kWaitInfinite ? 0 : milliseconds);
    // The generation is read before the section is left, so a wake that follows
    // the caller's last look at the guarded state is never missed.
    pthread_mutex_lock(&m_mutex);
    const u64 generation = m_generation;
    section->Leave();
    while (m_generation == generation)
    {
        if (milliseconds == kWaitInfinite)
            pthread_cond_wait(&m_condition, &m_mutex);
        else if (pthread_cond_timedwait(&m_condition, &m_mutex, &deadline) == ETIMEDOUT)
            break;
    }
    const bool woken = m_generation != generation;
    // The inner mutex is released before the section is entered again. Holding it would deadlock
    // with a thread that owns the section and is locking this mutex in WakeAll or Wait. The caller
    // gets the section back after a timeout too.
    pthread_mutex_unlock(&m_mutex);
    section->Enter();
    return woken;
}

bool CSysTls::AllocSlot(u32* outSlot)
{
    pthread_key_t key;
    // No destructor is registered, so a value left in the slot isn't freed when its thread ends.
    if (pthread_key_create(&key, nullptr) != 0)
        return false;
    *outSlot = static_cast<u32>(key);
    return true;
}

void CSysTls::FreeSlot(u32 slot)
{
    pthread_key_delete(static_cast<pthread_key_t>(slot));
}

void* CSysTls::GetValue(u32 slot)
{
    return pthread_getspecific(static_cast<pthread_key_t>(slot));
}

bool CSysTls::SetValue(u32 slot, void* value)
{
    return pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0;
}
} // namespace NZyrEngine
