/*
 * Hands out memory from one 64-byte-aligned block by moving a cursor forward, and gets it back by
 * walking a list of fences that live inside the block itself. A request first drops released
 * fences from the front of the list, then checks the gap between the cursor and the oldest live
 * fence, and wraps to the start if the tail is too short. With no live fence the cursor restarts
 * at the base, so an allocation made without one lasts only until the next request. A scope adds a
 * fence and can undo everything after it.
 */
#include "memory/ring_buffer.h"

#include "memory/allocator_set.h"

#include <new>

namespace NZyrEngine
{
namespace
{
constexpr u64 kRingGranule = 64;
} // namespace

CRingBuffer::~CRingBuffer()
{
    Release();
}

bool CRingBuffer::Init(u64 size, u32 flags)
{
    // Releasing first means that a failed Init leaves an empty ring, not the old one.
    Release();
    m_flags = flags;
    if (size > ~0ull - (kRingGranule - 1))
        return false;
    // Rounds up to the granule: 100 becomes (100 + 63) & ~63 = 128. The check above keeps the
    // addition from wrapping round to a tiny size.
    const u64 rounded = (size + kRingGranule - 1) & ~(kRingGranule - 1);
    CAllocator* system = GetStandardAllocator(0);
    if (system == nullptr || rounded == 0)
        return false;
    void* memory = system->AllocateAligned(kRingGranule, rounded);
    if (memory == nullptr)
        return false;
    m_allocator = system;
    m_size = rounded;
    m_base = static_cast<u8*>(memory);
    m_end = m_base + rounded;
    m_cursor = m_base;
    m_oldest = m_base;
    m_firstFence = nullptr;
    m_lastFence = nullptr;
    return true;
}

void CRingBuffer::Release()
{
    if (m_base != nullptr && m_size != 0 && m_allocator != nullptr)
        m_allocator->FreeAligned(m_base);
    m_allocator = nullptr;
    m_base = nullptr;
    m_end = nullptr;
    m_cursor = nullptr;
    m_oldest = nullptr;
    m_firstFence = nullptr;
    m_lastFence = nullptr;
    m_size = 0;
}

void CRingBuffer::Reset()
{
    m_cursor = m_base;
    m_oldest = m_base;
    m_firstFence = nullptr;
    m_lastFence = nullptr;
}

void CRingBuffer::Reclaim()
{
    // The acquire load pairs with the release decrement in ReleaseRingFence, so another thread's
    // last accesses come before any reuse. The walk stops at the first live fence; released ones
    // behind it wait their turn.
    while (m_firstFence != nullptr && m_firstFence->refCount.load(std::memory_order_acquire) == 0)
        m_firstFence = m_firstFence->next;
    if (m_firstFence == nullptr)
    {
        m_cursor = m_base;
        m_lastFence = nullptr;
    }
    m_oldest = m_firstFence != nullptr ? reinterpret_cast<u8*>(m_firstFence) : m_base;
}

void* CRingBuffer::TryAllocate(u64 size, u64 alignment, i32* status)
{
    Reclaim();
    if (alignment == 0)
        alignment = 1;
    // An alignment that is not a power of two can never be met.
    if ((alignment & (alignment - 1)) != 0)
    {
        *status = kRingStatusTooLarge;
        return nullptr;
    }
    const u64 address = reinterpret_cast<u64>(m_cursor);
    // The outer mask turns a full step into none: with alignment 16, an address ending in 0x48
    // gives 8, and one ending in 0x40 gives 16 & 15 = 0.
    const u64 padding = (alignment - (address & (alignment - 1))) & (alignment - 1);
    u64 need = 0;
    if (__builtin_add_overflow(size, padding, &need) || need >= m_size)
    {
        *status = kRingStatusTooLarge;
        return nullptr;
    }
    const u64 roomToEnd = static_cast<u64>(m_end - m_cursor);
    if (need > roomToEnd)
    {
        *status = (m_oldest == m_base || m_oldest > m_cursor) ? kRingStatusFull : kRingStatusWrap;
        return nullptr;
    }
    // The cursor must stay strictly below the oldest fence, since equality would look like an
    // empty gap. With the cursor at offset 128 and the fence at 512, 383 bytes fit and 384 do not.
    const bool reachesLive = m_oldest > m_cursor && need >= static_cast<u64>(m_oldest - m_cursor);
    const bool meetsLiveAtWrap = need == roomToEnd && m_oldest == m_base;
    if (reachesLive || meetsLiveAtWrap)
    {
        *status = kRingStatusFull;
        return nullptr;
    }
    u8* result = m_cursor + padding;
    m_cursor += need;
    *status = kRingStatusDone;
    return result;
}

void* CRingBuffer::Allocate(u64 size, u64 alignment, i32* outStatus)
{
    i32 status = kRingStatusDone;
    void* result = TryAllocate(size, alignment, &status);
    if (status == kRingStatusWrap)
    {
        Reclaim();
        // The second Reclaim may already have emptied the ring and moved the cursor. Otherwise
        // wrapping is allowed only while the live region lies at or behind the cursor and leaves
        // room at the base.
        if (m_cursor != m_base && m_oldest <= m_cursor && m_oldest != m_base)
            m_cursor = m_base;
        result = TryAllocate(size, alignment, &status);
    }
    if (outStatus != nullptr)
        *outStatus = status;
    return result;
}

SRingBufferFence* CRingBuffer::AllocFence(i32* outStatus)
{
    if (m_stateFlags & kStateScopeOpen)
    {
        if (outStatus != nullptr)
            *outStatus = kRingStatusClosed;
        return nullptr;
    }
    void* memory = Allocate(sizeof(SRingBufferFence), alignof(SRingBufferFence), outStatus);
    if (memory == nullptr)
        return nullptr;
    SRingBufferFence* fence = new (memory) SRingBufferFence;
    fence->refCount.store(1, std::memory_order_relaxed);
    fence->id = m_nextFenceId++;
    fence->next = nullptr;
    if (m_lastFence != nullptr)
        m_lastFence->next = fence;
    else
        m_firstFence = fence;
    m_lastFence = fence;
    return fence;
}

void CRingBufferScope::Open(CRingBuffer* target)
{
    status = kRingStatusDone;
    committedSize = 0;
    ring = target;
    // Must be read before AllocFence, which appends the new fence to the list.
    previousLastFence = target->m_lastFence;
    fence = target->AllocFence(&status);
    if (fence != nullptr)
        target->m_stateFlags |= CRingBuffer::kStateScopeOpen;
}

void* CRingBufferScope::Commit()
{
    if (status != kRingStatusDone || fence == nullptr)
        return nullptr;
    if (committedSize == 0)
    {
        u8* start = reinterpret_cast<u8*>(fence);
        // After a wrap both pieces count: in a 1024-byte ring with the fence at 896 and the cursor
        // at 128, the distance is 128 + 128 = 256, including any tail skipped by the wrap.
        const u64 distance = ring->m_cursor > start ? static_cast<u64>(ring->m_cursor - start)
                                                    : static_cast<u64>(ring->m_end - start) +
                                                          static_cast<u64>(ring->m_cursor - ring->m_base);
        // The fence alone takes 64 bytes, so a committed scope never reads as uncommitted.
        committedSize = distance > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(distance);
    }
    return fence;
}

void CRingBufferScope::Close()
{
    if (fence == nullptr)
        return;
    ring->m_stateFlags &= ~CRingBuffer::kStateScopeOpen;
    if (status != kRingStatusDone || committedSize == 0)
    {
        // If the scope's fence is the oldest, the earlier ones have been reclaimed and
        // previousLastFence may point at reused memory, so the list is simply emptied.
        if (fence == ring->m_firstFence || ring->m_firstFence == nullptr)
        {
            ring->m_firstFence = nullptr;
            ring->m_lastFence = nullptr;
        }
        else
        {
            ring->m_lastFence = previousLastFence;
            if (previousLastFence != nullptr)
                previousLastFence->next = nullptr;
        }
        ring->m_cursor = reinterpret_cast<u8*>(fence);
    }
    // A second Close, or the destructor after Close, finds nothing left to do.
    fence = nullptr;
}
} // namespace NZyrEngine
