/*
 * Checks the heaps that stand behind the standard allocator slots by the time the tests run. The
 * tests look at how slots map to heaps, at the heap sizes against the linked configuration, and at
 * growth and use from several threads. They work on the process-wide allocators, so each block
 * taken must be given back.
 */
#include "containers/memory_system.h"
#include "memory/allocator_set.h"
#include "memory/heap_mgr_allocator.h"

#include <gtest/gtest.h>

#include <thread>

using namespace NZyrEngine;

namespace
{
TEST(EngineHeaps, FillTheAllocatorSetBeforeMain)
{
    ASSERT_TRUE(IsMemorySystemUp());
    ASSERT_EQ(GetMemoryBackEnd(), kMemoryBackEndHeaps);
    EXPECT_TRUE(IsHeapManagerInitialized());
    // Slots 0 to 4 have heaps of their own and the rest share: 5 and 7 use slot 0's, while 6, 8
    // and 9 use slot 1's. Names alone wouldn't prove the sharing, so the pointers are compared
    // below.
    const char* const names[kStandardAllocatorCount] = {"System", "GPU", "Texture", "Shared", "External",
                                                        "System", "GPU", "System",  "GPU",    "GPU"};
    for (u32 slot = 0; slot < kStandardAllocatorCount; ++slot)
    {
        auto* heap = dynamic_cast<CHeapMgrAllocator*>(GetStandardAllocator(slot));
        ASSERT_NE(heap, nullptr) << slot;
        EXPECT_STREQ(heap->GetName(), names[slot]) << slot;
        ASSERT_NE(heap->GetHeap(), nullptr) << slot;
        EXPECT_STREQ(heap->GetHeap()->GetName(), names[slot]);
    }
    for (u32 slot : {5u, 7u})
        EXPECT_EQ(GetStandardAllocator(slot), GetStandardAllocator(0));
    for (u32 slot : {6u, 8u, 9u})
        EXPECT_EQ(GetStandardAllocator(slot), GetStandardAllocator(1));
    EXPECT_EQ(GetCurrentAllocator(), GetStandardAllocator(0));
    // The GPU heap keeps one small block from start-up on.
    EXPECT_GE(static_cast<CHeapMgrAllocator*>(GetStandardAllocator(1))->GetHeap()->GetLiveAllocations(), 1u);
}

TEST(EngineHeaps, TakeTheirMemoryFromTheSystemAtTheLinkedSizes)
{
    const SMemoryConfig& config = GetLinkedMemoryConfig();
    for (u32 slot = 0; slot < kEngineHeapCount; ++slot)
    {
        auto* heap = static_cast<CHeapMgrAllocator*>(GetStandardAllocator(slot));
        // No memory base is set, so `Owns` has no range to compare with and answers false even for
        // a block this heap has just handed out.
        EXPECT_EQ(heap->GetMemoryBase(), nullptr);
        EXPECT_GE(heap->GetHeap()->GetTotalSize(), config.heapSizes[slot]) << slot;
        void* block = heap->Allocate(64);
        ASSERT_NE(block, nullptr);
        EXPECT_FALSE(heap->Owns(block, 64));
        EXPECT_FALSE(heap->Owns(heap->GetHeap()->GetStartAddress(), 1));
        heap->Free(block);
    }
}

TEST(EngineHeaps, ServeEveryThreadAndGrowBeyondTheirFirstRegion)
{
    CAllocator* system = GetStandardAllocator(0);
    const u64 before = static_cast<CHeapMgrAllocator*>(system)->GetHeap()->GetTotalSize();
    // One byte more than the heap's whole present size can't fit in what it has, so the request
    // forces it to grow.
    const u64 size = before + 1;
    void* big = nullptr;
    // One thread allocates and another frees. Joining at once makes the write to `big` visible
    // before it is read here.
    std::thread([&] { big = system->Allocate(size); }).join();
    ASSERT_NE(big, nullptr);
    // Writing the last byte shows that the block is backed by memory along its full length.
    static_cast<u8*>(big)[size - 1] = 1;
    EXPECT_GT(static_cast<CHeapMgrAllocator*>(system)->GetHeap()->GetTotalSize(), before);
    std::thread([&] { system->Free(big); }).join();
}
} // namespace
