/*
 * Implements the give-back side of three holders: a counted task reference, a lock its owner may
 * retake, and a buffer that may need freeing. Copy assignment goes through a temporary into move
 * assignment, which calls Release first. Releasing a handle or buffer also empties it, so a second
 * release does nothing.
 */
#include "os/scoped_handles.h"

#include "memory/allocator_set.h"
#include "os/thread.h"

namespace NZyrEngine
{
STaskHandle& STaskHandle::operator=(const STaskHandle& other)
{
    if (&other != this)
    {
        // The new reference is taken first, so that assigning a handle to a copy of itself keeps the counter alive.
        STaskHandle copy(other);
        *this = static_cast<STaskHandle&&>(copy);
    }
    return *this;
}

STaskHandle& STaskHandle::operator=(STaskHandle&& other) noexcept
{
    if (&other != this)
    {
        Release();
        kernel = other.kernel;
        counter = other.counter;
        other.kernel = nullptr;
        other.counter = nullptr;
    }
    return *this;
}

void STaskHandle::Release()
{
    // fetch_sub returns the earlier count, so 1 means this was the last reference.
    if (counter != nullptr && counter->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        TaskKernelFreeTaskCounter(kernel, counter);
    kernel = nullptr;
    counter = nullptr;
}

void CRecursiveSpinLock::Acquire()
{
    const i64 me = static_cast<i64>(CSysThread::GetCurrentId());
    for (;;)
    {
        // Only this thread ever stores its own id, so a match can't be stale and m_depth needs no
        // atomic access.
        if (m_owner.load(std::memory_order_acquire) == me)
        {
            ++m_depth;
            return;
        }
        // A failed exchange overwrites expected, so it is set anew on each pass.
        i64 expected = kNoOwner;
        if (m_owner.compare_exchange_weak(expected, me, std::memory_order_acquire, std::memory_order_relaxed))
        {
            m_depth = 1;
            return;
        }
        __builtin_ia32_pause();
    }
}

void CRecursiveSpinLock::Release()
{
    const i64 me = static_cast<i64>(CSysThread::GetCurrentId());
    if (m_owner.load(std::memory_order_relaxed) != me)
        return;
    if (--m_depth == 0)
    {
        i64 expected = me;
        m_owner.compare_exchange_strong(expected, kNoOwner, std::memory_order_release, std::memory_order_relaxed);
    }
}

void SOwnedBuffer::Release()
{
    if ((flags & kBufferOwned) != 0 && data != nullptr)
    {
        CAllocator* allocator = GetCurrentAllocator();
        if (allocator != nullptr)
            allocator->Free(data);
    }
    data = nullptr;
    value = 0;
    flags = 0;
}
} // namespace NZyrEngine
