#pragma once

#include "memory/allocator.h"

namespace NZyrEngine
{
using MemHeap = void*;

// Table of memory back-end operations; a null entry is an operation the back-end lacks.
struct SMemoryOps
{
    void* (*allocate)(MemHeap heap, u64 size);
    void* (*reallocate)(MemHeap heap, void* block, u64 size);
    void* (*allocateZeroed)(MemHeap heap, u64 count, u64 size);
    void* (*reallocateZeroed)(MemHeap heap, void* block, u64 count, u64 size);
    void* (*allocateAligned)(MemHeap heap, u64 alignment, u64 size);
    void (*free)(MemHeap heap, void* block);
    void (*freeAligned)(MemHeap heap, void* block);
    MemHeap (*createHeap)(void* memory, u64 size, const char* name);
    void (*destroyHeap)(MemHeap heap);
    void (*check)(MemHeap heap, const char* name);
    u64 (*usedBytes)(MemHeap heap);
    void (*statistics)(MemHeap heap, SAllocatorStats* stats);
};

// Clears the table and fills entries 1-7 with the C runtime heap.
void FillRuntimeMemoryOps(SMemoryOps* ops);

// An allocator that forwards every request to the back-end table of the
// global memory context under the global memory lock word.
class CSharedAllocator : public CAllocator
{
public:
    CSharedAllocator() = default;
    ~CSharedAllocator() override;

    // Names and links the allocator and creates its back-end heap when the table can.
    void Init(CAllocator* parent, void* memory, u64 size, const char* name);
    // Destroys the back-end heap, detaches, and forgets the table.
    void Release();

    void* Allocate(u64 size) override;
    void* Reallocate(void* block, u64 size) override;
    void* AllocateZeroed(u64 count, u64 size) override;
    void* ReallocateZeroed(void* block, u64 count, u64 size) override;
    void* AllocateAligned(u64 alignment, u64 size) override;
    void Free(void* block) override;
    void FreeAligned(void* block) override;
    u64 GetUsedBytes() override;
    u64 GetFreeBytes() override;
    const char* GetStats(SAllocatorStats* stats) override;
    void Validate() override;

private:
    const SMemoryOps* m_ops = nullptr;
    MemHeap m_heap = nullptr;
};

// Back-end 1: one CSharedAllocator over the C runtime heap in all ten slots,
// made the calling thread's current allocator.
void CreateRuntimeAllocators();
// Tears down what CreateRuntimeAllocators made and clears the allocator set.
void DestroyRuntimeAllocators();
} // namespace NZyrEngine
