#pragma once

#include "base/critical_section.h"
#include "base/types.h"

#include <atomic>
#include <pthread.h>

namespace NZyrEngine
{
class CAllocator;

// Scoped hold of a CCriticalSection: enters in the constructor, leaves in the destructor.
using CCriticalSectionLock = CCriticalSectionScope;

// A spin lock over a 32-bit word (0 free, 1 held). The allocator form keeps
// the word alone in a 64-byte block aligned to 64 bytes so that no other data
// shares its cache line.
class CSpinLock
{
public:
    // Takes the word's block from allocator; the word is null when the allocation fails.
    explicit CSpinLock(CAllocator* allocator);
    // Wraps a word that the caller owns and sets it to 0.
    explicit CSpinLock(std::atomic<u32>* word);
    // Returns the block to its allocator (a null word frees nothing).
    ~CSpinLock();
    CSpinLock(const CSpinLock&) = delete;
    CSpinLock& operator=(const CSpinLock&) = delete;

    // Spins until the word reads 0 and changes it from 0 to 1.
    void Lock();
    // Releases the lock by storing 0.
    void Unlock();
    // The lock word; null when its allocation failed.
    std::atomic<u32>* GetWord() const { return m_word; }

private:
    CAllocator* m_allocator;
    std::atomic<u32>* m_word;
};

// A reader/writer lock that is not re-entrant; waiting writers keep new readers out.
class CReadWriteLock
{
public:
    CReadWriteLock();
    ~CReadWriteLock();
    CReadWriteLock(const CReadWriteLock&) = delete;
    CReadWriteLock& operator=(const CReadWriteLock&) = delete;

    // Blocks until the calling thread shares the lock with other readers.
    void LockShared();
    // Releases a shared hold.
    void UnlockShared();
    // Blocks until the calling thread holds the lock alone.
    void LockExclusive();
    // Releases the exclusive hold.
    void UnlockExclusive();

private:
    pthread_rwlock_t m_lock;
};

// Scoped exclusive hold of a CReadWriteLock.
class CSRWExclusiveLock
{
public:
    explicit CSRWExclusiveLock(CReadWriteLock* lock) : m_lock(lock) { m_lock->LockExclusive(); }
    ~CSRWExclusiveLock() { m_lock->UnlockExclusive(); }
    CSRWExclusiveLock(const CSRWExclusiveLock&) = delete;
    CSRWExclusiveLock& operator=(const CSRWExclusiveLock&) = delete;

private:
    CReadWriteLock* m_lock;
};

// Results and the unlimited time-out of CSysEvent::Wait.
constexpr u32 kWaitSignalled = 0;
constexpr u32 kWaitTimeout = 258;
constexpr u32 kWaitFailed = 0xFFFFFFFFu;
constexpr u32 kWaitInfinite = 0xFFFFFFFFu;

struct SSysEvent;
// Slot of an event object; null means none.
using SysEventHandle = SSysEvent*;

// Events: a manual-reset event stays signalled once set; an auto-reset event
// lets one waiter through and becomes unsignalled again.
class CSysEvent
{
public:
    // Creates an event into the slot and returns it (null when it cannot be made); note the argument order.
    static SysEventHandle Create(SysEventHandle* slot, bool initialState, bool manualReset);
    // Destroys the slot's event and clears the slot; an empty slot is ignored.
    static void Close(SysEventHandle* slot);
    // Signals the slot's event.
    static void Set(SysEventHandle* slot);
    // Waits up to milliseconds (kWaitInfinite: no limit): kWaitSignalled, kWaitTimeout, or kWaitFailed for no event.
    static u32 Wait(SysEventHandle* slot, u32 milliseconds);
    // Waits without a time limit.
    static u32 Wait(SysEventHandle* slot) { return Wait(slot, kWaitInfinite); }
};

// A condition variable used together with a CCriticalSection that the
// waiter has entered exactly once.
class CSysCondition
{
public:
    CSysCondition();
    ~CSysCondition();
    CSysCondition(const CSysCondition&) = delete;
    CSysCondition& operator=(const CSysCondition&) = delete;

    // Wakes every thread that waits on the condition.
    void WakeAll();
    // Leaves the section, waits up to milliseconds (kWaitInfinite: no limit) for a wake, enters it again;
    // true when woken, false on time-out.
    bool Wait(CCriticalSection* section, u32 milliseconds);

private:
    pthread_mutex_t m_mutex;
    pthread_cond_t m_condition;
    u64 m_generation = 0;
};

// Thread-local storage slots of the OS.
class CSysTls
{
public:
    // Allocates a slot index into *outSlot; false when the OS has none left.
    static bool AllocSlot(u32* outSlot);
    // Frees a slot index.
    static void FreeSlot(u32 slot);
    // The calling thread's value in a slot (null until set).
    static void* GetValue(u32 slot);
    // Sets the calling thread's value in a slot; false for a bad slot.
    static bool SetValue(u32 slot, void* value);
};
} // namespace NZyrEngine
