/*
 * Builds a named heap over one block from a parent allocator and takes it down again. The block
 * belongs to the parent but the heap object to standard allocator 0, so DestroySubHeap needs the
 * parent used at creation. A failed creation returns null with the error set and keeps neither.
 */
#include "engine/engine_memory.h"

#include "containers/error.h"
#include "memory/heap_mgr_allocator.h"

namespace NZyrEngine
{
CHeapMgrAllocator* CreateSubHeap(CAllocator* parent, u64 bytes, const char* name, ErrCode* error)
{
    CAllocator* owner = GetStandardAllocator(0);
    void* memory = parent != nullptr ? parent->Allocate(bytes) : nullptr;
    CHeapMgrAllocator* heap = memory != nullptr ? NewWith<CHeapMgrAllocator>(owner) : nullptr;
    if (heap == nullptr)
    {
        // Memory is non-null here only when the heap object's own allocation failed.
        if (memory != nullptr)
            parent->Free(memory);
        *error = ZYR_RAISE(kCodeError, "Out of memory for the %llu bytes of heap \"%s\"",
                           static_cast<unsigned long long>(bytes), name);
        return nullptr;
    }
    if (!heap->Init(parent, memory, bytes, name, nullptr))
    {
        DeleteWith(owner, heap);
        parent->Free(memory);
        *error = ZYR_RAISE(kCodeError, "Heap \"%s\" could not be created over %llu bytes", name,
                           static_cast<unsigned long long>(bytes));
        return nullptr;
    }
    *error = kOk;
    return heap;
}

void DestroySubHeap(CHeapMgrAllocator* heap, CAllocator* parent)
{
    if (heap == nullptr)
        return;
    // Read before Release, so the free below doesn't depend on what the heap still holds.
    void* memory = heap->GetMemoryBase();
    heap->Release();
    if (memory != nullptr)
        parent->Free(memory);
    DeleteWith(GetStandardAllocator(0), heap);
}
} // namespace NZyrEngine
