#pragma once

// An allocator for tests that count the blocks a piece of work takes: it forwards every call to the allocator it
// stands in for and counts the blocks handed out while counting is on.
#include "memory/allocator.h"

#include <atomic>

namespace NZyrEngine
{
class CBlockCountingAllocator final : public CAllocator
{
public:
    explicit CBlockCountingAllocator(CAllocator* inner) : m_inner(inner) {}

    void* Allocate(u64 size) override { return Count(m_inner->Allocate(size)); }
    void* Reallocate(void* block, u64 size) override { return Count(m_inner->Reallocate(block, size)); }
    void* AllocateZeroed(u64 count, u64 size) override { return Count(m_inner->AllocateZeroed(count, size)); }
    void* ReallocateZeroed(void* block, u64 count, u64 size) override
    {
        return Count(m_inner->ReallocateZeroed(block, count, size));
    }
    void* AllocateAligned(u64 alignment, u64 size) override { return Count(m_inner->AllocateAligned(alignment, size)); }
    void Free(void* block) override { m_inner->Free(block); }
    void FreeAligned(void* block) override { m_inner->FreeAligned(block); }
    u64 GetUsedBytes() override { return m_inner->GetUsedBytes(); }
    u64 GetFreeBytes() override { return m_inner->GetFreeBytes(); }
    const char* GetStats(SAllocatorStats* stats) override { return m_inner->GetStats(stats); }
    void Validate() override { m_inner->Validate(); }
    u64 GetBlockSize(void* block) override { return m_inner->GetBlockSize(block); }
    bool Owns(const void* pointer, u64 size) override { return m_inner->Owns(pointer, size); }

    // The allocator every call goes to.
    CAllocator* GetInner() const { return m_inner; }

    // Set: the blocks handed out are counted.
    std::atomic<bool> counting{false};
    // The blocks handed out while counting.
    std::atomic<u64> blocks{0};

private:
    void* Count(void* block)
    {
        if (counting.load(std::memory_order_relaxed))
            blocks.fetch_add(1, std::memory_order_relaxed);
        return block;
    }

    CAllocator* m_inner;
};
} // namespace NZyrEngine
