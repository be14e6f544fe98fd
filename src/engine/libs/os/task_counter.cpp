#include "os/task_counter.h"

#include "memory/allocator_set.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr u32 kNoSlot = 0xFFFFFFFFu;

// The pool's free head: slot index in the low 32 bits, a tag raised by every change in the high 32 bits.
constexpr u64 Pack(u32 index, u32 tag)
{
    return (static_cast<u64>(tag) << 32) | index;
}
} // namespace

bool CTaskSlotPool::Init(u32 count, u32 slotSize, CAllocator* allocator)
{
    Free();
    if (count == kNoSlot || slotSize <= kHeaderSize || slotSize % 8 != 0)
        return false;
    if (allocator == nullptr)
        allocator = GetCurrentAllocator();
    if (allocator == nullptr)
        return false;
    if (count != 0)
    {
        const u64 bytes = static_cast<u64>(count) * slotSize;
        void* memory = allocator->Allocate(bytes);
        if (memory == nullptr)
            return false;
        std::memset(memory, 0, bytes);
        m_slots = static_cast<u8*>(memory);
    }
    m_count = count;
    m_slotSize = slotSize;
    m_allocator = allocator;
    for (u32 i = 0; i < count; ++i)
    {
        SHeader* header = new (HeaderAt(i)) SHeader;
        header->link.store(i + 1 < count ? i + 1 : kNoSlot, std::memory_order_relaxed);
        header->taken.store(0, std::memory_order_relaxed);
    }
    m_live.store(0, std::memory_order_relaxed);
    m_head.store(Pack(count != 0 ? 0 : kNoSlot, 0), std::memory_order_release);
    return true;
}

void CTaskSlotPool::Free()
{
    if (m_slots != nullptr)
        m_allocator->Free(m_slots);
    m_slots = nullptr;
    m_count = 0;
    m_slotSize = 0;
    m_allocator = nullptr;
    m_live.store(0, std::memory_order_relaxed);
    m_head.store(Pack(kNoSlot, 0), std::memory_order_release);
}

void* CTaskSlotPool::Take()
{
    u64 head = m_head.load(std::memory_order_acquire);
    for (;;)
    {
        const u32 index = static_cast<u32>(head);
        if (index == kNoSlot)
            return nullptr;
        SHeader* header = HeaderAt(index);
        const u32 next = static_cast<u32>(header->link.load(std::memory_order_relaxed));
        if (m_head.compare_exchange_weak(head, Pack(next, static_cast<u32>(head >> 32) + 1), std::memory_order_acquire,
                                         std::memory_order_acquire))
        {
            header->taken.store(1, std::memory_order_relaxed);
            m_live.fetch_add(1, std::memory_order_relaxed);
            return reinterpret_cast<u8*>(header) + kHeaderSize;
        }
    }
}

u32 CTaskSlotPool::TakeBatch(void** out, u32 count)
{
    if (out == nullptr || count == 0)
        return 0;
    u64 head = m_head.load(std::memory_order_acquire);
    for (;;)
    {
        // The first count slots of the list as it stands; a change of the list meanwhile changes the head's tag and
        // fails the exchange, so a walk over links that changed under it is never used.
        u32 index = static_cast<u32>(head);
        u32 taken = 0;
        while (taken < count && index != kNoSlot)
        {
            out[taken++] = reinterpret_cast<u8*>(HeaderAt(index)) + kHeaderSize;
            index = static_cast<u32>(HeaderAt(index)->link.load(std::memory_order_relaxed));
        }
        if (taken == 0)
            return 0;
        if (m_head.compare_exchange_weak(head, Pack(index, static_cast<u32>(head >> 32) + 1), std::memory_order_acquire,
                                         std::memory_order_acquire))
        {
            for (u32 i = 0; i < taken; ++i)
                reinterpret_cast<SHeader*>(static_cast<u8*>(out[i]) - kHeaderSize)
                    ->taken.store(1, std::memory_order_relaxed);
            m_live.fetch_add(static_cast<i32>(taken), std::memory_order_relaxed);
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
    // A slot given back twice would sit in the free list twice and later be handed to two owners.
    if (header->taken.exchange(0, std::memory_order_relaxed) == 0)
        return false;
    const u32 index = static_cast<u32>((reinterpret_cast<u8*>(header) - m_slots) / m_slotSize);
    m_live.fetch_sub(1, std::memory_order_relaxed);
    u64 head = m_head.load(std::memory_order_relaxed);
    for (;;)
    {
        header->link.store(static_cast<u32>(head), std::memory_order_relaxed);
        if (m_head.compare_exchange_weak(head, Pack(index, static_cast<u32>(head >> 32) + 1), std::memory_order_release,
                                         std::memory_order_relaxed))
            return true;
    }
}
} // namespace NZyrEngine
