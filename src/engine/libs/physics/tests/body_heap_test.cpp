// A body step takes no memory from the heap: neither through the engine's allocators nor through the global
// operator new. Built as its own test program because it replaces operator new.
#include "physics/tests/body_test_support.h"
#include "physics/tests/thread_ring.h"

#include "memory/tests/counting_allocator.h"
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
// The world, its zone and every body built on the counting allocator.
class CBodyHeapTest : public CCubeDescriptorTest
{
protected:
    void SetUp() override
    {
        counter = std::make_unique<CBlockCountingAllocator>(GetCurrentAllocator());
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

    std::unique_ptr<CBlockCountingAllocator> counter;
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
    // The counter sees real traffic: a thread without a stack allocator borrows the accumulator buffer of a body
    // past the call's own scratch (2 KiB: 127 particles at one layer), and a small body's needs none.
    ASSERT_EQ(GetThreadStackAllocator(), nullptr);
    STestMesh line;
    for (u32 i = 0; i < 200; ++i)
        line.rest.push_back({0.1f * f32(i), 0.0f, 0.0f});
    line.Finish(0);
    struct SCase
    {
        const char* what;
        const STestMesh* mesh;
        u64 blocks;
    };
    const SCase cases[] = {{"a cube of 8 particles", &cube, 0}, {"a line of 200 particles", &line, 1}};
    for (const SCase& c : cases)
    {
        desc.params.meshDescriptor = &c.mesh->desc;
        CPhBody* body = Make();
        ASSERT_EQ(body->GetParticleCount(), c.mesh->rest.size()) << c.what;
        counter->blocks = 0;
        counter->counting = true;
        body->ProjectInternalConstraints(1.0f);
        counter->counting = false;
        EXPECT_EQ(counter->blocks.load(), c.blocks) << c.what;
    }
}
} // namespace
