/*
 * Sets up the ring of cells and passes pointers through it without locks. Reset frees an earlier
 * ring before it takes the new one, and Release leaves a capacity of 0, at which Push and Pop fail
 * at once. Both write plain fields, so no other thread may use the queue while they run. The tail
 * and head counters only give out positions; the value itself is handed over through the sequence
 * number of its cell.
 */
#include "containers/lock_free_queue.h"

#include "memory/allocator.h"
#include "memory/allocator_set.h"

#include <new>

namespace NZyrEngine
{
bool CLockFreeQueue::Reset(u32 slots, CAllocator* allocator)
{
    Release();
    if (slots < 2)
        return false;
    m_allocator = allocator != nullptr ? allocator : GetCurrentAllocator();
    const u32 capacity = slots - 1;
    void* memory = m_allocator != nullptr ? m_allocator->AllocateAligned(64, u64(capacity) * sizeof(SCell)) : nullptr;
    if (memory == nullptr)
        return false;
    m_cells = static_cast<SCell*>(memory);
    for (u32 i = 0; i < capacity; ++i)
    {
        new (&m_cells[i]) SCell;
        // With 4 cells, cell 1 starts at 1, a push at position 1 makes it 2, and the pop stores 1
        // + 4 = 5, the next position that maps to cell 1.
        m_cells[i].sequence.store(i, std::memory_order_relaxed);
        m_cells[i].value = nullptr;
    }
    m_capacity = capacity;
    m_tail.store(0, std::memory_order_relaxed);
    m_head.store(0, std::memory_order_relaxed);
    return true;
}

void CLockFreeQueue::Release()
{
    if (m_cells != nullptr)
        m_allocator->FreeAligned(m_cells);
    m_cells = nullptr;
    m_capacity = 0;
}

bool CLockFreeQueue::Push(void* value)
{
    if (m_capacity == 0)
        return false;
    u64 position = m_tail.load(std::memory_order_relaxed);
    for (;;)
    {
        SCell& cell = m_cells[position % m_capacity];
        const u64 sequence = cell.sequence.load(std::memory_order_acquire);
        if (sequence == position)
        {
            // A failed exchange loads the current tail into position, so the loop simply tries
            // again from there.
            if (m_tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
            {
                cell.value = value;
                cell.sequence.store(position + 1, std::memory_order_release);
                return true;
            }
        }
        else if (sequence < position)
            return false;
        else
            position = m_tail.load(std::memory_order_relaxed);
    }
}

bool CLockFreeQueue::Pop(void** value)
{
    if (m_capacity == 0)
        return false;
    u64 position = m_head.load(std::memory_order_relaxed);
    for (;;)
    {
        SCell& cell = m_cells[position % m_capacity];
        // A head cell that is claimed but not yet published also makes Pop return false, even when
        // later cells are filled.
        const u64 sequence = cell.sequence.load(std::memory_order_acquire);
        if (sequence == position + 1)
        {
            if (m_head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
            {
                *value = cell.value;
                cell.sequence.store(position + m_capacity, std::memory_order_release);
                return true;
            }
        }
        else if (sequence < position + 1)
            return false;
        else
            position = m_head.load(std::memory_order_relaxed);
    }
}
} // namespace NZyrEngine
