#include "script/squirrel_heap.h"

#include "memory/allocator_set.h"
#include "memory/fast_allocator.h"
#include "squirrel/squirrel.h"

#include <new>

namespace NZyrEngine
{
namespace
{
CFastAllocator* g_squirrelHeap = nullptr;
CAllocator* g_squirrelHeapParent = nullptr;

// The hooks look the heap up at every call, so they never outlive it. They name the fast allocator's own
// operations, which inline here, rather than going through the allocator interface's table.
void* AllocateFromHeap(SQUnsignedInteger size)
{
    return g_squirrelHeap != nullptr ? g_squirrelHeap->CFastAllocator::Allocate(size) : nullptr;
}

void FreeToHeap(void* block, SQUnsignedInteger)
{
    if (block != nullptr && g_squirrelHeap != nullptr)
        g_squirrelHeap->CFastAllocator::Free(block);
}
} // namespace

const u64 kSquirrelHeapBlockCounts[7] = {32768, 16384, 131072, 32768, 8192, 3072, 1024};

bool InitSquirrelFastHeap(u64 minShift, u64 maxShift, const u64* counts)
{
    if (g_squirrelHeap != nullptr)
        return false;
    CAllocator* parent = GetCurrentAllocator();
    if (parent == nullptr)
        return false;
    void* memory = parent->Allocate(sizeof(CFastAllocator));
    if (memory == nullptr)
        return false;
    auto* heap = new (memory) CFastAllocator();
    if (!heap->Init(parent, "Squirrel Fast Heap", minShift, maxShift, counts))
    {
        heap->~CFastAllocator();
        parent->Free(memory);
        return false;
    }
    g_squirrelHeap = heap;
    g_squirrelHeapParent = parent;
    sq_setmemoryhooks(&AllocateFromHeap, &FreeToHeap);
    return true;
}

void ShutdownSquirrelFastHeap()
{
    if (g_squirrelHeap == nullptr)
        return;
    sq_setmemoryhooks(nullptr, nullptr);
    CFastAllocator* heap = g_squirrelHeap;
    g_squirrelHeap = nullptr;
    heap->~CFastAllocator();
    g_squirrelHeapParent->Free(heap);
    g_squirrelHeapParent = nullptr;
}

CFastAllocator* GetSquirrelFastHeap()
{
    return g_squirrelHeap;
}
} // namespace NZyrEngine
