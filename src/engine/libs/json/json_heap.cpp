// The JSON heap: where jansson's values and the databases' caches come from.
// jansson allocates from the C runtime heap until a fast heap is installed.
// Blocks of one heap must never be given to the other, so the heap changes
// only while nothing allocated from the heap being left is alive: C-heap
// values are counted, and the fast heap knows its own live blocks.
#include "containers/error.h"
#include "json/json.h"
#include "json/json_internal.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr const char* kJsonFastHeapName = "Json Fast Heap";

u32 g_heapMode = 0;
CFastAllocator* g_fastHeap = nullptr;
// The allocator the fast heap object itself came from.
CAllocator* g_fastHeapOwner = nullptr;
// jansson blocks taken from the C runtime heap and not yet given back.
std::atomic<i64> g_runtimeBlocks{0};

void* RuntimeAllocate(size_t size)
{
    void* block = std::malloc(size);
    if (block != nullptr)
        g_runtimeBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void RuntimeFree(void* block)
{
    if (block == nullptr)
        return;
    g_runtimeBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}

void* FastAllocate(size_t size)
{
    return g_fastHeap->Allocate(size);
}

void FastFree(void* block)
{
    g_fastHeap->Free(block);
}

// jansson counts its C-heap blocks from the start, before any value exists.
struct SRuntimeHooks
{
    SRuntimeHooks() { json_set_alloc_funcs(&RuntimeAllocate, &RuntimeFree); }
};
SRuntimeHooks g_runtimeHooks;
} // namespace

namespace NJsonDetail
{
CFastAllocator* FastHeap()
{
    return g_fastHeap;
}
} // namespace NJsonDetail

ErrCode CJson::InstallHeap(u32 mode, u64 smallestShift, u64 largestShift, const u64* blockCounts, CAllocator* parent,
                           i32 locking)
{
    if (mode > 1)
        return ZYR_RAISE(kCodeError, "Json Heap: unknown heap mode %u.", mode);
    if (g_fastHeap != nullptr)
        return ZYR_RAISE(kCodeError, "Json Heap: a fast heap is installed already.");
    if (mode == 0)
    {
        g_heapMode = 0;
        return kOk;
    }
    const i64 runtimeBlocks = g_runtimeBlocks.load(std::memory_order_relaxed);
    if (runtimeBlocks != 0)
        return ZYR_RAISE(kCodeError, "Json Heap: %lld blocks of JSON values from the C runtime heap are still alive.",
                         static_cast<long long>(runtimeBlocks));
    CAllocator* owner = GetCurrentAllocator();
    void* memory = owner != nullptr ? owner->Allocate(sizeof(CFastAllocator)) : nullptr;
    if (memory == nullptr)
        return ZYR_RAISE(kCodeError, "Json Heap: no memory for the fast heap.");
    auto* heap = new (memory) CFastAllocator();
    if (!heap->Init(parent, kJsonFastHeapName, smallestShift, largestShift, blockCounts))
    {
        heap->~CFastAllocator();
        owner->Free(memory);
        return ZYR_RAISE(kCodeError, "Json Heap: the fast heap could not be set up (classes 2^%llu to 2^%llu).",
                         static_cast<unsigned long long>(smallestShift), static_cast<unsigned long long>(largestShift));
    }
    heap->SetFlags(locking != 0 ? CAllocator::kFlagLocking : 0);
    g_fastHeap = heap;
    g_fastHeapOwner = owner;
    g_heapMode = 1;
    json_set_alloc_funcs(&FastAllocate, &FastFree);
    return kOk;
}

ErrCode CJson::ReleaseHeap()
{
    if (g_fastHeap == nullptr)
    {
        g_heapMode = 0;
        return kOk;
    }
    const u64 usedBytes = g_fastHeap->GetUsedBytes();
    const u64 largeBlocks = g_fastHeap->GetBackingBlockCount();
    if (usedBytes != 0 || largeBlocks != 0)
        return ZYR_RAISE(
            kCodeError, "Json Heap: %llu bytes of small blocks and %llu large blocks of the fast heap are still alive.",
            static_cast<unsigned long long>(usedBytes), static_cast<unsigned long long>(largeBlocks));
    json_set_alloc_funcs(&RuntimeAllocate, &RuntimeFree);
    g_fastHeap->~CFastAllocator();
    g_fastHeapOwner->Free(g_fastHeap);
    g_fastHeap = nullptr;
    g_fastHeapOwner = nullptr;
    g_heapMode = 0;
    return kOk;
}

u32 CJson::GetHeapMode()
{
    return g_heapMode;
}

CFastAllocator* CJson::GetHeap()
{
    return g_fastHeap;
}
} // namespace NZyrEngine
