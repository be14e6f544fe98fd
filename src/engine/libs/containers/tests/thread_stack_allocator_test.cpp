/*
 * Checks that a stack allocator published on one thread is not seen by another, while both go
 * through a single slot record found in the shared registry. Scratch blocks taken on each thread
 * must come from that thread's own memory and be released at scope end.
 */
#include "containers/shared_registry.h"
#include "containers/thread_stack_allocator.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
TEST(ThreadStackAllocator, PublishedInTheRegistryAndSeparatePerThread)
{
    CTestAllocator backing;
    std::vector<u8> mainBlock(512), workerBlock(512);
    CStackAllocator mainStack, workerStack;
    ASSERT_TRUE(mainStack.Init(mainBlock.data(), nullptr, &backing, mainBlock.size(), "Main scratch"));
    ASSERT_TRUE(workerStack.Init(workerBlock.data(), nullptr, &backing, workerBlock.size(), "Worker scratch"));

    ASSERT_TRUE(PublishThreadStackAllocator(&mainStack));
    EXPECT_EQ(GetThreadStackAllocator(), &mainStack);
    CSharedRegistry* registry = GetSharedRegistry();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->FindPointer(ZYR_SYM("CStackAllocator"), 0), GetStackAllocatorTlsSlotRecord());
    const u64 uses = GetStackAllocatorTlsSlotRecord()->useCount;

    // Written by the worker and read only after join, so no lock is needed. A failed assertion in
    // the lambda leaves just the lambda, and the null here then fails the later address check.
    void* workerData = nullptr;
    std::thread(
        [&]
        {
            EXPECT_EQ(GetThreadStackAllocator(), nullptr);
            ASSERT_TRUE(PublishThreadStackAllocator(&workerStack));
            CStackBlock scratch(24);
            workerData = scratch.data;
        })
        .join();
    EXPECT_EQ(workerData, workerBlock.data());
    EXPECT_EQ(workerStack.GetEntryCount(), 0u);
    EXPECT_EQ(GetStackAllocatorTlsSlotRecord()->useCount, uses); // one slot for every thread
    {
        CStackBlock scratch(24);
        EXPECT_EQ(scratch.data, mainBlock.data());
    }
    EXPECT_EQ(mainStack.GetEntryCount(), 0u);
    ASSERT_TRUE(PublishThreadStackAllocator(nullptr));
    EXPECT_EQ(GetThreadStackAllocator(), nullptr);
}
} // namespace
