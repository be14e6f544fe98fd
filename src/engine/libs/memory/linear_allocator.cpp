/*
 * Hands out memory from one backing block by moving an offset forward. Init obtains the block, and
 * Allocate, AllocateAligned and Reallocate with a null block all go through Take, the one place
 * where the offset advances. Poisoning follows the offset: Init poisons the whole block, Take
 * opens each piece it returns, and Reset closes the used part again.
 */
#include "memory/linear_allocator.h"

#include "memory/poison.h"

namespace NZyrEngine
{
namespace
{
constexpr u64 kDefaultBlockAlignment = 16;
}

CLinearAllocator::~CLinearAllocator()
{
    Release();
}

bool CLinearAllocator::Init(CAllocator* backing, u64 capacity, u64 granularity, const char* name)
{
    // Runs before the arguments are checked, so a failed Init also gives up the block held until
    // then.
    Release();
    if (backing == nullptr || (granularity & (granularity - 1)) != 0)
        return false;
    void* base = backing->AllocateAligned(granularity != 0 ? granularity : kDefaultBlockAlignment, capacity);
    if (base == nullptr)
        return false;
    m_base = static_cast<u8*>(base);
    m_used = 0;
    m_capacity = capacity;
    m_granularity = granularity;
    m_backing = backing;
    SetNameAndParent(backing, name != nullptr ? name : "Linear Allocator");
    PoisonRegion(m_base, m_capacity);
    return true;
}

void CLinearAllocator::Release()
{
    if (m_base == nullptr)
        return;
    // Must come before FreeAligned, so that the backing allocator does not get memory back still
    // poisoned from here.
    UnpoisonRegion(m_base, m_capacity);
    if (m_backing != nullptr)
        m_backing->FreeAligned(m_base);
    m_base = nullptr;
    // Used goes with the block so that free bytes never read below zero.
    m_used = 0;
    m_capacity = 0;
    m_granularity = 0;
    m_backing = nullptr;
    Detach();
}

void CLinearAllocator::Reset()
{
    // Needs the old offset, so it precedes clearing it; bytes past the offset are still poisoned.
    PoisonRegion(m_base, m_used);
    m_used = 0;
}

void* CLinearAllocator::Take(u64 padding, u64 size)
{
    if (m_granularity != 0)
    {
        // Rounding up near the top of u64 would wrap to a tiny size. With granularity 16, size 20
        // becomes 35 here and 32 after the mask.
        if (__builtin_add_overflow(size, m_granularity - 1, &size))
        {
            ++m_failures;
            return nullptr;
        }
        size &= ~(m_granularity - 1);
    }
    u64 end = 0;
    // The offset is stored only after these checks, so a refused request leaves it as it was.
    if (__builtin_add_overflow(m_used, padding, &end) || __builtin_add_overflow(end, size, &end) || end > m_capacity)
    {
        ++m_failures;
        return nullptr;
    }
    u8* block = m_base + m_used + padding;
    m_used = end;
    UnpoisonRegion(block, size);
    return block;
}

void* CLinearAllocator::Allocate(u64 size)
{
    return Take(0, size);
}

void* CLinearAllocator::Reallocate(void* block, u64 size)
{
    return block == nullptr ? Take(0, size) : nullptr;
}

void* CLinearAllocator::AllocateZeroed(u64, u64)
{
    return nullptr;
}

void* CLinearAllocator::ReallocateZeroed(void*, u64, u64)
{
    return nullptr;
}

void* CLinearAllocator::AllocateAligned(u64 alignment, u64 size)
{
    if ((alignment & (alignment - 1)) != 0)
    {
        ++m_failures;
        return nullptr;
    }
    u64 padding = 0;
    // The base and the offset are already multiples of a nonzero granularity, so smaller
    // alignments need no padding.
    if (alignment > m_granularity)
    {
        const u64 next = reinterpret_cast<uintptr_t>(m_base) + m_used;
        // With alignment 64 and next 40 past a multiple, padding is 24; the outer mask turns 64
        // into 0 when next is already aligned.
        padding = (alignment - (next & (alignment - 1))) & (alignment - 1);
    }
    return Take(padding, size);
}

void CLinearAllocator::Free(void*) {}

void CLinearAllocator::FreeAligned(void*) {}

u64 CLinearAllocator::GetUsedBytes()
{
    return m_used;
}

u64 CLinearAllocator::GetFreeBytes()
{
    return m_capacity - m_used;
}

const char* CLinearAllocator::GetStats(SAllocatorStats* stats)
{
    if (stats != nullptr)
    {
        stats->baseAddress = reinterpret_cast<uintptr_t>(m_base);
        stats->usedBytes = m_used;
        stats->freeBytes = m_capacity - m_used;
        stats->liveAllocations = 0;
        stats->peakUsedBytes = 0;
        stats->peakLiveAllocations = 0;
        stats->largestFreeBlock = 0;
        stats->totalBytes = m_capacity;
        stats->maxAllocationSize = m_capacity;
        stats->minAllocationSize = 0;
        stats->granularity = m_granularity;
        stats->reserved = 0;
        stats->name = m_name;
    }
    return m_name;
}

void CLinearAllocator::Validate() {}

bool CLinearAllocator::Owns(const void* pointer, u64 size)
{
    if (m_base == nullptr || m_capacity == 0)
        return false;
    const auto p = reinterpret_cast<uintptr_t>(pointer);
    const auto base = reinterpret_cast<uintptr_t>(m_base);
    // Comparing by subtraction avoids a wrap in p + size.
    return p >= base && p - base <= m_capacity && size <= m_capacity - (p - base);
}
} // namespace NZyrEngine
