#pragma once

#include "base/types.h"
#include "memory/allocator.h"

#include <atomic>

namespace NZyrEngine
{
// The per-frame pose buffer: one block taken from a backing allocator at set-up
// and handed out front to back in 64-byte granules. Allocation reserves its
// range by a compare-and-swap on the offset, so evaluations on several threads
// may allocate at once; nothing is freed piecewise, and Reset (once a frame,
// while no evaluation runs) empties the whole buffer.
class CLocalLinearAllocator : public CAllocator
{
public:
    static constexpr u64 kGranule = 64;

    CLocalLinearAllocator() = default;
    // Gives the buffer back (Release).
    ~CLocalLinearAllocator() override;
    CLocalLinearAllocator(const CLocalLinearAllocator&) = delete;
    CLocalLinearAllocator& operator=(const CLocalLinearAllocator&) = delete;

    // Takes a buffer of bytes bytes, 64-byte aligned, from backing; an old buffer is released first. False (no
    // buffer, capacity 0) when backing fails.
    bool Setup(CAllocator* backing, u64 bytes);
    // Returns the buffer to its backing allocator and clears every field; nothing without a buffer.
    void Release();
    // Empties the buffer: the next allocation starts at its base.
    void Reset() { m_offset.store(0, std::memory_order_relaxed); }

    // size bytes rounded up to 64 at the next 64-byte boundary; null when the buffer cannot hold them.
    void* Allocate(u64 size) override;
    // Not supported: null.
    void* Reallocate(void* block, u64 size) override;
    // Not supported: null.
    void* AllocateZeroed(u64 count, u64 size) override;
    // Not supported: null.
    void* ReallocateZeroed(void* block, u64 count, u64 size) override;
    // Allocate(size): every block is 64-byte aligned already, whatever alignment asks.
    void* AllocateAligned(u64 alignment, u64 size) override;
    // Nothing: blocks go with Reset.
    void Free(void* block) override;
    // Nothing: blocks go with Reset.
    void FreeAligned(void* block) override;
    // Not tracked: 0.
    u64 GetUsedBytes() override;
    // Not tracked: 0.
    u64 GetFreeBytes() override;
    // Nothing to report: null.
    const char* GetStats(SAllocatorStats* stats) override;
    // Nothing to check.
    void Validate() override;
    // Not tracked: 0.
    u64 GetBlockSize(void* block) override;
    // Not tracked: false.
    bool Owns(const void* pointer, u64 size) override;

    // Bytes handed out since the last Reset.
    u64 GetOffset() const { return m_offset.load(std::memory_order_relaxed); }
    // The buffer's size in bytes; 0 without a buffer.
    u64 GetCapacity() const { return m_capacity; }
    // The buffer's first byte; null without a buffer.
    u8* GetBase() const { return m_base; }

private:
    u8* m_base = nullptr;
    std::atomic<u64> m_offset{0};
    u64 m_capacity = 0;
    CAllocator* m_backing = nullptr;
};
} // namespace NZyrEngine
