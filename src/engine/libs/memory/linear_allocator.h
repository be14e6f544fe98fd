#pragma once

#include "base/types.h"
#include "memory/allocator.h"

namespace NZyrEngine
{
// A bump allocator over one block from a backing allocator: each request
// advances the used offset, single frees do nothing, and the owner discards
// everything at once with Reset. Used by one thread at a time; it never locks.
class CLinearAllocator : public CAllocator
{
public:
    CLinearAllocator() = default;
    ~CLinearAllocator() override;

    // Takes capacity bytes from backing, aligned to granularity (0 or a power of two; every size is then rounded
    // up to a multiple of it), and links under backing as name ("Linear Allocator" when null). False, and
    // nothing set, when the arguments are unusable or backing cannot supply the block.
    bool Init(CAllocator* backing, u64 capacity, u64 granularity, const char* name);
    // Returns the block to the backing allocator and detaches.
    void Release();
    // Discards every allocation: the next one starts at the base again.
    void Reset();

    // The next size bytes (rounded to the granularity); null, counted as a failure, when they do not fit.
    void* Allocate(u64 size) override;
    // A null block allocates; an existing block cannot grow: null, nothing changed.
    void* Reallocate(void* block, u64 size) override;
    // Not supported: null.
    void* AllocateZeroed(u64 count, u64 size) override;
    // Not supported: null.
    void* ReallocateZeroed(void* block, u64 count, u64 size) override;
    // The next size bytes from a multiple of alignment (a power of two); null, counted as a failure, when they
    // do not fit.
    void* AllocateAligned(u64 alignment, u64 size) override;
    // Does nothing: memory comes back only with Reset.
    void Free(void* block) override;
    // Does nothing: memory comes back only with Reset.
    void FreeAligned(void* block) override;
    // Bytes handed out since the last Reset.
    u64 GetUsedBytes() override;
    // Bytes still available.
    u64 GetFreeBytes() override;
    // Fills base, used, free, total, largest request, granularity and name (the counters as 0); returns the name.
    const char* GetStats(SAllocatorStats* stats) override;
    // Nothing to check.
    void Validate() override;
    // True when [pointer, pointer + size) lies inside the block.
    bool Owns(const void* pointer, u64 size) override;

    // Start of the block, null before set-up.
    void* GetBase() const { return m_base; }
    // Size of the block in bytes.
    u64 GetCapacity() const { return m_capacity; }
    // Requests refused because they did not fit.
    u64 GetFailureCount() const { return m_failures; }

private:
    void* Take(u64 padding, u64 size);

    u8* m_base = nullptr;
    u64 m_used = 0;
    u64 m_capacity = 0;
    u64 m_granularity = 0;
    CAllocator* m_backing = nullptr;
    u64 m_failures = 0;
};
} // namespace NZyrEngine
