#include "os/task_queue.h"

#include "memory/allocator_set.h"

#include <new>

namespace NZyrEngine
{
namespace
{
// Asks for the line at address in the owned state, ahead of a write (a no-op where the processor lacks the hint).
inline void PrefetchForWrite(const void* address)
{
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address, 1, 3);
#endif
}
} // namespace

CTaskQueue::CTaskQueue()
{
    const uintptr_t room = reinterpret_cast<uintptr_t>(m_room);
    m_control = new (reinterpret_cast<void*>((room + 63) & ~static_cast<uintptr_t>(63))) SControl;
    m_control->head.store(0, std::memory_order_relaxed);
    m_control->tail.store(0, std::memory_order_relaxed);
}

CTaskQueue::~CTaskQueue()
{
    Free();
    m_control->~SControl();
}

bool CTaskQueue::Init(u32 capacity, CAllocator* allocator)
{
    Free();
    if (capacity == 0 || capacity > kMaxCapacity)
        return false;
    if (allocator == nullptr)
        allocator = GetCurrentAllocator();
    if (allocator == nullptr)
        return false;
    void* memory = allocator->AllocateAligned(alignof(SSlot), static_cast<u64>(capacity) * sizeof(SSlot));
    if (memory == nullptr)
        return false;
    m_slots = static_cast<SSlot*>(memory);
    for (u32 i = 0; i < capacity; ++i)
        new (&m_slots[i]) SSlot{};
    m_capacity = capacity;
    m_ringSize = capacity - 1;
    m_allocator = allocator;
    Reset();
    return true;
}

void CTaskQueue::Free()
{
    if (m_slots != nullptr)
        m_allocator->FreeAligned(m_slots);
    m_slots = nullptr;
    m_capacity = 0;
    m_ringSize = 0;
    m_allocator = nullptr;
    Reset();
}

void CTaskQueue::Reset()
{
    for (u64 i = 0; i < m_ringSize; ++i)
        m_slots[i].sequence.store(2 * i, std::memory_order_relaxed);
    m_control->head.store(0, std::memory_order_relaxed);
    m_control->tail.store(0, std::memory_order_release);
}

int CTaskQueue::Push(const STaskDesc& task)
{
    if (m_ringSize == 0)
        return 0;
    std::atomic<u64>& tail = m_control->tail;
    u64 position = tail.load(std::memory_order_relaxed);
    SSlot* slot = nullptr;
    for (;;)
    {
        slot = &SlotAt(position);
        // The slot is about to be filled: its line is asked for as owned, so that it comes over once and not once
        // for the look and again for the writes.
        PrefetchForWrite(slot);
        const u64 sequence = slot->sequence.load(std::memory_order_acquire);
        const i64 lag = static_cast<i64>(sequence - 2 * position);
        if (lag == 0)
        {
            // Sequentially consistent: a worker that closes the gate and then counts the queued tasks either
            // counts this one or leaves the gate closed for the submitter's wake to find.
            if (tail.compare_exchange_weak(position, position + 1, std::memory_order_seq_cst,
                                           std::memory_order_relaxed))
                break;
        }
        else if (lag < 0)
            return 0;
        else
            position = tail.load(std::memory_order_relaxed);
    }
    slot->task = task;
    slot->sequence.store(2 * position + 1, std::memory_order_release);
    return 1;
}

int CTaskQueue::Pop(STaskDesc* outTask)
{
    if (m_ringSize == 0)
        return 0;
    std::atomic<u64>& head = m_control->head;
    u64 position = head.load(std::memory_order_relaxed);
    SSlot* slot = nullptr;
    for (;;)
    {
        slot = &SlotAt(position);
        const u64 sequence = slot->sequence.load(std::memory_order_acquire);
        const i64 lag = static_cast<i64>(sequence - (2 * position + 1));
        if (lag == 0)
        {
            if (head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                break;
        }
        else if (lag < 0)
            return 0;
        else
            position = head.load(std::memory_order_relaxed);
    }
    *outTask = slot->task;
    slot->sequence.store(2 * (position + m_ringSize), std::memory_order_release);
    return 1;
}

i64 CTaskQueue::GetCount() const
{
    // The head is read first: the tail never falls behind a head read earlier.
    const u64 head = m_control->head.load(std::memory_order_seq_cst);
    const u64 tail = m_control->tail.load(std::memory_order_seq_cst);
    return static_cast<i64>(tail - head);
}

bool CTaskQueue::HasTask() const
{
    if (m_ringSize == 0)
        return false;
    for (;;)
    {
        const u64 position = m_control->head.load(std::memory_order_acquire);
        const i64 lag =
            static_cast<i64>(SlotAt(position).sequence.load(std::memory_order_acquire) - (2 * position + 1));
        if (lag == 0)
            return true;
        if (lag < 0)
            return false;
        // The head moved on while it was read: look again.
    }
}
} // namespace NZyrEngine
