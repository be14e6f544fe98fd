// A body step takes no memory from the heap: neither through the engine's allocators nor through the global
// operator new. Built as its own test program because it replaces operator new.
#include "physics/tests/body_test_support.h"
#include "physics/tests/thread_ring.h"

#include "physics/body_step_harness.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace
{
std::atomic<bool> g_counting{false};
std::atomic<unsigned long> g_globalNews{0};

void* CountedNew(std::size_t size)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_globalNews.fetch_add(1, std::memory_order_relaxed);
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
} // namespace

void* operator new(std::size_t size)
{
    return CountedNew(size);
}
void* operator new[](std::size_t size)
{
    return CountedNew(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

using namespace NZyrEngine;

namespace
{
// Forwards to an inner allocator and counts the blocks taken while counting is on.
class CCountingAllocator final : public CAllocator
{
public:
    explicit CCountingAllocator(CAllocator* inner) : m_inner(inner) {}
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

    std::atomic<bool> counting{false};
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

// The world, its zone and every body built on the counting allocator.
class CBodyHeapTest : public CCubeDescriptorTest
{
protected:
    void SetUp() override
    {
        counter = std::make_unique<CCountingAllocator>(GetCurrentAllocator());
        scope = std::make_unique<CAllocatorScope>(counter.get());
        CCubeDescriptorTest::SetUp();
        desc.params.stateFlags = CPhBody::kStateFluidForces | CPhBody::kStateBuoyancy;
        desc.params.featureFlags = 0x1 | 0x8 | 0x10 | 0x20;
        desc.params.constraintIterations = 4;
        // Denser than the air around it: the bodies fall.
        desc.params.mass = 10.0f;
        desc.params.inverseMass = 0.1f;
        Zone()->medium.airDensity = 1.2754f;
        CPhBodyStepHarness::SetTimes(Zone(), 0.02f, 0.02f);
    }
    void TearDown() override
    {
        CCubeDescriptorTest::TearDown();
        scope.reset();
        counter.reset();
    }
    // Blocks taken from the engine's allocators and from operator new over the given steps of bodies.
    std::pair<u64, u64> CountSteps(const std::vector<u32>& bodies, int steps)
    {
        g_globalNews = 0;
        counter->blocks = 0;
        g_counting = true;
        counter->counting = true;
        for (int k = 0; k < steps; ++k)
            CPhBodyStepHarness::Step(Zone(), bodies.data(), static_cast<u32>(bodies.size()), {0, -10, 0});
        counter->counting = false;
        g_counting = false;
        return {counter->blocks.load(), g_globalNews.load()};
    }

    std::unique_ptr<CCountingAllocator> counter;
    std::unique_ptr<CAllocatorScope> scope;
};

TEST_F(CBodyHeapTest, StepsOfAHundredSoftBodiesTakeNoHeapMemory)
{
    CThreadStack stack;
    ASSERT_TRUE(stack.ok);
    std::vector<u32> bodies;
    for (u32 i = 0; i < 100; ++i)
    {
        SPhPlacement at;
        at.transform.translation = {3.0f * f32(i % 10), 0.0f, 3.0f * f32(i / 10)};
        bodies.push_back(Make(at)->self.index);
    }
    // From the very first step on, on the calling thread alone and with workers.
    const auto [engineBlocks, globalNews] = CountSteps(bodies, 3);
    EXPECT_EQ(engineBlocks, 0u);
    EXPECT_EQ(globalNews, 0u);
    {
        CLayeredKernel kernel(3, 1);
        ASSERT_TRUE(kernel.ok);
        CThreadRing ring;
        ASSERT_TRUE(ring.ok);
        const auto [workerEngineBlocks, workerGlobalNews] = CountSteps(bodies, 3);
        EXPECT_EQ(workerEngineBlocks, 0u);
        EXPECT_EQ(workerGlobalNews, 0u);
    }
    // The bodies did step: they fell and kept their shape.
    const CPhBody* body = Zone()->bodies.At(bodies[57]);
    EXPECT_LT(body->centre.y, 0.5f);
    EXPECT_NEAR(Length(body->positions[7] - body->positions[0]), std::sqrt(3.0f), 1e-3f);
}

TEST_F(CBodyHeapTest, ProjectionWithoutAStackAllocatorTakesItsBufferFromTheZone)
{
    // The counter sees real traffic: a thread without a stack allocator borrows the accumulator buffer.
    ASSERT_EQ(GetThreadStackAllocator(), nullptr);
    CPhBody* body = Make();
    counter->blocks = 0;
    counter->counting = true;
    body->ProjectInternalConstraints(1.0f);
    counter->counting = false;
    EXPECT_EQ(counter->blocks.load(), 1u);
}
} // namespace
