#include "script/squirrel_heap.h"

#include "memory/allocator_set.h"
#include "memory/fast_allocator.h"
#include "squirrel/squirrel.h"

#include <atomic>
#include <cstring>
#include <new>

namespace NZyrEngine
{
namespace
{
CFastAllocator* g_squirrelHeap = nullptr;
CAllocator* g_squirrelHeapParent = nullptr;
// Counts the heaps made: blocks a thread keeps belong to the heap of the count they were kept under.
std::atomic<u64> g_heapSerial{0};

// Free blocks of the classes up to 2^(kKeptShifts - 1) bytes that a thread keeps, at most kKeptPerClass and
// kKeptBytesPerClass of each: a VM frees and makes objects all the time, and the heap's lock costs an atomic
// exchange at every call. The byte bound leaves the large classes, which have few blocks, to the other threads.
constexpr u64 kKeptShifts = 16;
constexpr u32 kKeptPerClass = 32;
constexpr u64 kKeptBytesPerClass = 16384;

constexpr u32 KeptLimitOf(u64 shift)
{
    const u64 fitting = kKeptBytesPerClass >> shift;
    return fitting < kKeptPerClass ? static_cast<u32>(fitting) : kKeptPerClass;
}

// The blocks one thread keeps out of the heap, which counts them as in use. A kept block is marked free (a second
// free of it is ignored) and its first 8 bytes hold the next one's address. They go back to the heap when the
// thread ends, and before the heap goes for the thread that destroys it; a thread that finds blocks of an older
// heap forgets them.
struct SKeptBlocks
{
    u64 serial = 0;
    u8* heads[kKeptShifts] = {};
    u32 counts[kKeptShifts] = {};

    ~SKeptBlocks() { GiveBack(); }
    // Returns every block to the heap, or forgets them when that heap is gone. Rare: kept out of the hooks.
    __attribute__((noinline)) void GiveBack()
    {
        CFastAllocator* heap = g_squirrelHeap;
        const bool live = heap != nullptr && serial == g_heapSerial.load(std::memory_order_relaxed);
        for (u64 shift = 0; shift < kKeptShifts; ++shift)
        {
            u8* block = heads[shift];
            heads[shift] = nullptr;
            counts[shift] = 0;
            while (live && block != nullptr)
            {
                UnpoisonRegion(block, u64(1) << shift);
                u8* next = nullptr;
                std::memcpy(&next, block, sizeof(next));
                CFastAllocator::MarkBlockLive(block);
                heap->CFastAllocator::Free(block);
                block = next;
            }
        }
    }
};
thread_local SKeptBlocks t_kept;

// The hooks look the heap up at every call, so they never outlive it. They name the fast allocator's own
// operations, which inline here, rather than going through the allocator interface's table.
void* AllocateFromHeap(SQUnsignedInteger size)
{
    CFastAllocator* heap = g_squirrelHeap;
    if (heap == nullptr)
        return nullptr;
    // Sizes for the backing allocator give shift 0, whose list stays empty.
    const u64 shift = heap->ClassShiftOfSize(size);
    if (shift < kKeptShifts)
    {
        SKeptBlocks& kept = t_kept;
        u8* block = kept.heads[shift];
        if (block != nullptr && kept.serial == g_heapSerial.load(std::memory_order_relaxed))
        {
            UnpoisonRegion(block, u64(1) << shift);
            std::memcpy(&kept.heads[shift], block, sizeof(u8*));
            --kept.counts[shift];
            CFastAllocator::MarkBlockLive(block);
            return block;
        }
    }
    return heap->CFastAllocator::Allocate(size);
}

void FreeToHeap(void* block, SQUnsignedInteger)
{
    CFastAllocator* heap = g_squirrelHeap;
    if (block == nullptr || heap == nullptr)
        return;
    const u64 shift = heap->ClassShiftOfBlock(block);
    if (shift != 0 && shift < kKeptShifts)
    {
        SKeptBlocks& kept = t_kept;
        const u64 serial = g_heapSerial.load(std::memory_order_relaxed);
        if (kept.serial != serial)
        {
            kept.GiveBack(); // blocks of an older heap: forgotten
            kept.serial = serial;
        }
        if (kept.counts[shift] < KeptLimitOf(shift))
        {
            std::memcpy(block, &kept.heads[shift], sizeof(u8*));
            kept.heads[shift] = static_cast<u8*>(block);
            ++kept.counts[shift];
            // Marked free, so that a second free of it finds a free block and is ignored.
            CFastAllocator::MarkBlockKept(block);
            PoisonRegion(block, u64(1) << shift);
            return;
        }
    }
    heap->CFastAllocator::Free(block);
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
    g_heapSerial.fetch_add(1, std::memory_order_relaxed);
    sq_setmemoryhooks(&AllocateFromHeap, &FreeToHeap);
    return true;
}

void ShutdownSquirrelFastHeap()
{
    if (g_squirrelHeap == nullptr)
        return;
    sq_setmemoryhooks(nullptr, nullptr);
    t_kept.GiveBack();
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
