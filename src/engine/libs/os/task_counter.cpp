#include "os/task_counter.h"

#include "memory/allocator_set.h"
#include "os/thread.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
// The ring starts on a line of its own after the slots.
constexpr u64 kRingAlign = 64;

// A ring entry: the tag in the high 32 bits, the slot index in the low 32 bits.
constexpr u64 Entry(u32 tag, u32 index)
{
    return (static_cast<u64>(tag) << 32) | index;
}

// The entry's tag against the one expected: 0 when equal, negative when the entry is behind it. Tags are compared
// by their 32-bit difference, so they may wrap.
i32 TagLag(u64 entry, u32 expected)
{
    return static_cast<i32>(static_cast<u32>(entry >> 32) - expected);
}
} // namespace

bool CTaskSlotPool::Init(u32 count, u32 slotSize, CAllocator* allocator)
{
    Free();
    if (count == 0xFFFFFFFFu || slotSize <= kHeaderSize || slotSize % 8 != 0)
        return false;
    if (allocator == nullptr)
        allocator = GetCurrentAllocator();
    if (allocator == nullptr)
        return false;
    if (count != 0)
    {
        const u64 slotBytes = (static_cast<u64>(count) * slotSize + kRingAlign - 1) / kRingAlign * kRingAlign;
        const u64 bytes = slotBytes + static_cast<u64>(count) * sizeof(std::atomic<u64>);
        void* memory = allocator->AllocateAligned(kRingAlign, bytes);
        if (memory == nullptr)
            return false;
        std::memset(memory, 0, slotBytes);
        m_slots = static_cast<u8*>(memory);
        m_ring = reinterpret_cast<std::atomic<u64>*>(m_slots + slotBytes);
    }
    m_count = count;
    m_slotSize = slotSize;
    m_allocator = allocator;
    // Every slot starts free: given back once, in index order, on lap 0.
    for (u32 i = 0; i < count; ++i)
    {
        SHeader* header = new (HeaderAt(i)) SHeader;
        header->taken.store(0, std::memory_order_relaxed);
        new (&m_ring[i]) std::atomic<u64>(Entry(1, i));
    }
    m_head.store(0, std::memory_order_relaxed);
    m_tail.store(count, std::memory_order_release);
    return true;
}

void CTaskSlotPool::Free()
{
    if (m_slots != nullptr)
        m_allocator->FreeAligned(m_slots);
    m_slots = nullptr;
    m_ring = nullptr;
    m_count = 0;
    m_slotSize = 0;
    m_allocator = nullptr;
    m_head.store(0, std::memory_order_relaxed);
    m_tail.store(0, std::memory_order_release);
}

void* CTaskSlotPool::Take()
{
    void* record = nullptr;
    return TakeBatch(&record, 1) != 0 ? record : nullptr;
}

u32 CTaskSlotPool::TakeBatch(void** out, u32 count)
{
    if (out == nullptr || count == 0 || m_count == 0)
        return 0;
    u64 head = m_head.load(std::memory_order_relaxed);
    for (;;)
    {
        // The entries from the head on that hold a slot for their position. They cannot change until the head is
        // moved past them, and only the take that moves it uses what it read.
        u64 index = head % m_count;
        u32 tag = 2 * static_cast<u32>(head / m_count) + 1;
        u32 taken = 0;
        while (taken < count)
        {
            const u64 entry = m_ring[index].load(std::memory_order_acquire);
            const i32 lag = TagLag(entry, tag);
            if (lag != 0)
            {
                // Past the first entry: what was found is taken.
                if (taken != 0)
                    break;
                if (lag < 0)
                {
                    // The first entry waits for its give. The pool is empty unless a give has claimed the position
                    // (the tail is past it): that give stores the entry within a few steps, and the gives that
                    // ended after it wait behind it in the ring, so it is awaited rather than the pool found empty.
                    if (m_tail.load(std::memory_order_acquire) <= head)
                        return 0;
                    CSysThread::Pause();
                }
                // Else the first entry was taken and given again since the head was read: the head has moved on.
                head = m_head.load(std::memory_order_relaxed);
                index = head % m_count;
                tag = 2 * static_cast<u32>(head / m_count) + 1;
                continue;
            }
            out[taken++] = RecordAt(static_cast<u32>(entry));
            if (++index == m_count)
            {
                index = 0;
                tag += 2;
            }
        }
        if (taken == 0)
            return 0;
        if (m_head.compare_exchange_weak(head, head + taken, std::memory_order_acq_rel, std::memory_order_relaxed))
        {
            // The positions are this take's: each entry now waits for the give of its next lap.
            index = head % m_count;
            tag = 2 * static_cast<u32>(head / m_count) + 2;
            for (u32 i = 0; i < taken; ++i)
            {
                m_ring[index].store(Entry(tag, 0), std::memory_order_release);
                if (++index == m_count)
                {
                    index = 0;
                    tag += 2;
                }
            }
            for (u32 i = 0; i < taken; ++i)
                reinterpret_cast<SHeader*>(static_cast<u8*>(out[i]) - kHeaderSize)
                    ->taken.store(1, std::memory_order_relaxed);
            return taken;
        }
    }
}

bool CTaskSlotPool::Contains(const void* record) const
{
    const u8* p = static_cast<const u8*>(record);
    if (m_slots == nullptr || p < m_slots + kHeaderSize)
        return false;
    const u64 offset = static_cast<u64>(p - m_slots) - kHeaderSize;
    return offset % m_slotSize == 0 && offset / m_slotSize < m_count;
}

bool CTaskSlotPool::Give(void* record)
{
    if (!Contains(record))
        return false;
    SHeader* header = reinterpret_cast<SHeader*>(static_cast<u8*>(record) - kHeaderSize);
    // A slot given back twice would sit in the ring twice and later be handed to two owners.
    if (header->taken.exchange(0, std::memory_order_relaxed) == 0)
        return false;
    const u32 slot = static_cast<u32>((reinterpret_cast<u8*>(header) - m_slots) / m_slotSize);
    // No more slots are given than were taken: the position a lap back has been taken, so the ring has room here,
    // though that take may still be emptying the entry.
    const u64 position = m_tail.fetch_add(1, std::memory_order_acq_rel);
    std::atomic<u64>& entry = m_ring[position % m_count];
    const u32 tag = 2 * static_cast<u32>(position / m_count);
    while (TagLag(entry.load(std::memory_order_acquire), tag) < 0)
        CSysThread::Pause();
    entry.store(Entry(tag + 1, slot), std::memory_order_release);
    return true;
}

i32 CTaskSlotPool::GetLiveCount() const
{
    // The head first: the tail never falls behind a head read earlier.
    const u64 head = m_head.load(std::memory_order_acquire);
    const u64 tail = m_tail.load(std::memory_order_acquire);
    const u64 free = tail - head;
    return free >= m_count ? 0 : static_cast<i32>(m_count - free);
}
} // namespace NZyrEngine
