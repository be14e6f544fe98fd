#pragma once

#include "base/spin_word.h"
#include "base/types.h"
#include "os/sync.h"
#include "os/task_counter.h"

#include <atomic>

namespace NZyrEngine
{
// A reference to the completion counter of a submitted task group. Every
// handle that points at a counter holds one reference; the release that drops
// the last one returns the counter to its kernel.
struct STaskHandle
{
    CTaskScheduler* kernel = nullptr;
    // Null for an empty handle (nothing was submitted).
    STaskCounter* counter = nullptr;

    STaskHandle() = default;
    // Takes over one reference to counter that the caller already holds.
    STaskHandle(CTaskScheduler* owner, STaskCounter* taken) : kernel(owner), counter(taken) {}
    // Adds a reference to the same counter.
    STaskHandle(const STaskHandle& other) : kernel(other.kernel), counter(other.counter) { AddReference(); }
    // Takes the other handle's reference; the other handle becomes empty.
    STaskHandle(STaskHandle&& other) noexcept : kernel(other.kernel), counter(other.counter)
    {
        other.kernel = nullptr;
        other.counter = nullptr;
    }
    ~STaskHandle() { Release(); }
    // Refers to other's counter (one more reference) after giving up this handle's own.
    STaskHandle& operator=(const STaskHandle& other);
    // Takes other's reference after giving up this handle's own.
    STaskHandle& operator=(STaskHandle&& other) noexcept;

    // Gives up this handle's reference (returning the counter when it was the last) and empties the handle;
    // an empty handle is left alone.
    void Release();

private:
    void AddReference()
    {
        if (counter != nullptr)
            counter->refCount.fetch_add(1, std::memory_order_relaxed);
    }
};

// Holds a spin lock's word for a scope, or, as an unlock scope, gives up a
// held word for the scope and takes it again at its end. Both run their end
// also during unwinding, and only once.
class CSpinLockScope
{
public:
    // Marks the unlock form of the constructors.
    struct SUnlock
    {
    };
    static constexpr SUnlock kUnlock{};

    // Takes the lock's word (spinning while another thread holds it) until the end of the scope.
    explicit CSpinLockScope(CSpinLock& lock) : CSpinLockScope(lock.GetWord()) {}
    // Takes word until the end of the scope; a null word makes an inactive scope.
    explicit CSpinLockScope(std::atomic<u32>* word) : m_lock(word), m_relock(0), m_active(word != nullptr ? 1 : 0)
    {
        if (m_active)
            SpinLockWord(*m_lock);
    }
    // Releases the lock's word, which the caller holds, and takes it again at the end of the scope.
    CSpinLockScope(CSpinLock& lock, SUnlock) : CSpinLockScope(lock.GetWord(), kUnlock) {}
    // Releases word, which the caller holds, and takes it again at the end of the scope.
    CSpinLockScope(std::atomic<u32>* word, SUnlock) : m_lock(word), m_relock(1), m_active(word != nullptr ? 1 : 0)
    {
        if (m_active)
            SpinUnlockWord(*m_lock);
    }
    ~CSpinLockScope() { End(); }
    CSpinLockScope(const CSpinLockScope&) = delete;
    CSpinLockScope& operator=(const CSpinLockScope&) = delete;

    // Ends the scope now: releases the word (lock form) or takes it again (unlock form); later ends do nothing.
    void End()
    {
        if (!m_active)
            return;
        m_active = 0;
        if (m_relock == 0)
            SpinUnlockWord(*m_lock);
        else
            SpinLockWord(*m_lock);
    }
    // True while the end of the scope still has something to do.
    bool IsActive() const { return m_active != 0; }

private:
    std::atomic<u32>* m_lock;
    i32 m_relock;
    i32 m_active;
};
static_assert(sizeof(CSpinLockScope) == 16);

// A spin lock that its owner thread may take again; free when no thread owns it.
class CRecursiveSpinLock
{
public:
    // The owner value of a free lock.
    static constexpr i64 kNoOwner = -1;

    CRecursiveSpinLock() = default;
    CRecursiveSpinLock(const CRecursiveSpinLock&) = delete;
    CRecursiveSpinLock& operator=(const CRecursiveSpinLock&) = delete;

    // Takes the lock for the calling thread, one level deeper when it already owns it; spins otherwise.
    void Acquire();
    // Gives up one level when the calling thread owns the lock, freeing it at the last; otherwise nothing.
    void Release();
    // Thread id of the owner, kNoOwner when free.
    i64 GetOwner() const { return m_owner.load(std::memory_order_acquire); }
    // Levels the owner holds; meaningful on the owner's thread.
    i64 GetDepth() const { return m_depth; }

private:
    std::atomic<i64> m_owner{kNoOwner};
    i64 m_depth = 0;
};

// Holds one level of a recursive spin lock for a scope.
class CRecursiveSpinLockScope
{
public:
    explicit CRecursiveSpinLockScope(CRecursiveSpinLock* lock) : m_lock(lock) { m_lock->Acquire(); }
    ~CRecursiveSpinLockScope() { m_lock->Release(); }
    CRecursiveSpinLockScope(const CRecursiveSpinLockScope&) = delete;
    CRecursiveSpinLockScope& operator=(const CRecursiveSpinLockScope&) = delete;

private:
    CRecursiveSpinLock* m_lock;
};

// Flag of SOwnedBuffer: data came from the thread's current allocator and must be freed.
constexpr u32 kBufferOwned = 1;

// A buffer that may or may not be owned, with a 32-bit value its users keep beside it.
struct SOwnedBuffer
{
    void* data = nullptr;
    u32 value = 0;
    u32 flags = 0;

    SOwnedBuffer() = default;
    SOwnedBuffer(void* block, u32 kept, u32 bufferFlags) : data(block), value(kept), flags(bufferFlags) {}
    // Takes over other's buffer; other becomes empty.
    SOwnedBuffer(SOwnedBuffer&& other) noexcept : data(other.data), value(other.value), flags(other.flags)
    {
        other.data = nullptr;
        other.value = 0;
        other.flags = 0;
    }
    ~SOwnedBuffer() { Release(); }
    SOwnedBuffer(const SOwnedBuffer&) = delete;
    SOwnedBuffer& operator=(const SOwnedBuffer&) = delete;

    // Frees an owned buffer through the calling thread's current allocator, then clears every field.
    void Release();
};

// Clears a pointer to something owned elsewhere; nothing is freed.
template <class T> inline void ZeroPointer(T*& pointer)
{
    pointer = nullptr;
}
} // namespace NZyrEngine
