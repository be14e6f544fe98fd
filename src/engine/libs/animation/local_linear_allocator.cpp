/*
 * Hands out memory from one block by advancing an atomic offset. Setup obtains the block from a
 * backing allocator, Allocate reserves ranges of it, and Release returns it whole. Single blocks
 * are not given back, so the free functions do nothing, and the resizing, zeroing and statistics
 * calls return null or zero.
 */
#include "animation/local_linear_allocator.h"

namespace NZyrEngine
{
CLocalLinearAllocator::~CLocalLinearAllocator()
{
    Release();
}

bool CLocalLinearAllocator::Setup(CAllocator* backing, u64 bytes)
{
    // Releasing first returns the block of an earlier Setup, and leaves the object empty if this
    // one fails.
    Release();
    if (backing == nullptr || bytes == 0)
        return false;
    m_base = static_cast<u8*>(backing->AllocateAligned(kGranule, bytes));
    if (m_base == nullptr)
        return false;
    m_backing = backing;
    m_capacity = bytes;
    m_offset.store(0, std::memory_order_relaxed);
    return true;
}

void CLocalLinearAllocator::Release()
{
    if (m_base != nullptr)
        m_backing->FreeAligned(m_base);
    m_base = nullptr;
    m_backing = nullptr;
    m_capacity = 0;
    m_offset.store(0, std::memory_order_relaxed);
}

void* CLocalLinearAllocator::Allocate(u64 size)
{
    // Checking size before rounding matters: a size close to the u64 limit would wrap to a small
    // rounded value.
    if (m_base == nullptr || size > m_capacity)
        return nullptr;
    const u64 rounded = (size + kGranule - 1) & ~(kGranule - 1);
    // Relaxed ordering is enough: the offset only reserves disjoint ranges, and the frame's Reset is ordered
    // against the evaluations by the engine's frame synchronisation.
    u64 offset = m_offset.load(std::memory_order_relaxed);
    do
    {
        // Comparing with the space left avoids an overflowing sum, and offset never passes
        // m_capacity. If kGranule were 16 and the capacity 100, a request for 90 would take 96,
        // and the next for 1 would need 16 of the remaining 4 and fail. A failed exchange reloads
        // offset, so the test is repeated with the current value.
        if (rounded > m_capacity - offset)
            return nullptr;
    } while (!m_offset.compare_exchange_weak(offset, offset + rounded, std::memory_order_relaxed));
    return m_base + offset;
}

void* CLocalLinearAllocator::Reallocate(void*, u64)
{
    return nullptr;
}

void* CLocalLinearAllocator::AllocateZeroed(u64, u64)
{
    return nullptr;
}

void* CLocalLinearAllocator::ReallocateZeroed(void*, u64, u64)
{
    return nullptr;
}

void* CLocalLinearAllocator::AllocateAligned(u64, u64 size)
{
    return Allocate(size);
}

void CLocalLinearAllocator::Free(void*) {}

void CLocalLinearAllocator::FreeAligned(void*) {}

u64 CLocalLinearAllocator::GetUsedBytes()
{
    return 0;
}

u64 CLocalLinearAllocator::GetFreeBytes()
{
    return 0;
}

const char* CLocalLinearAllocator::GetStats(SAllocatorStats*)
{
    return nullptr;
}

void CLocalLinearAllocator::Validate() {}

u64 CLocalLinearAllocator::GetBlockSize(void*)
{
    return 0;
}

bool CLocalLinearAllocator::Owns(const void*, u64)
{
    return false;
}
} // namespace NZyrEngine
