// The engine's special-purpose allocators measured against the C runtime heap (malloc/free) on the pattern each
// one serves: LIFO scratch pushes for the stack allocator, bump-and-reset for the linear allocator, and many
// same-size small blocks for the fast and small-block allocators. Each pair runs the same work per iteration.
// The stack allocator is called directly, as its users do; the others through the CAllocator interface, as the
// engine reaches them (the current allocator, the JSON library's hooks).

#include "containers/small_block_allocator.h"
#include "memory/allocator_set.h"
#include "memory/fast_allocator.h"
#include "memory/linear_allocator.h"
#include "memory/stack_allocator.h"
#include "memory/testing/test_allocator.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

using namespace NZyrEngine;

namespace
{
// ---- Stack allocator: nested scratch blocks pushed and popped in LIFO order ------------------------------------

constexpr u64 kScratchSizes[4] = {96, 512, 40, 256};

void BM_StackScratch(benchmark::State& state)
{
    CTestAllocator backing;
    std::vector<u8> block(1 << 20);
    CStackAllocator stack;
    stack.Init(block.data(), nullptr, &backing, block.size(), "Bench scratch");
    for (auto _ : state)
    {
        void* blocks[4];
        for (int i = 0; i < 4; ++i)
        {
            blocks[i] = stack.PushBlock(kScratchSizes[i], 0);
            static_cast<u8*>(blocks[i])[0] = 1;
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (int i = 3; i >= 0; --i)
            stack.Free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_StackScratch);

void BM_MallocScratch(benchmark::State& state)
{
    for (auto _ : state)
    {
        void* blocks[4];
        for (int i = 0; i < 4; ++i)
        {
            blocks[i] = std::malloc(kScratchSizes[i]);
            static_cast<u8*>(blocks[i])[0] = 1;
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (int i = 3; i >= 0; --i)
            std::free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_MallocScratch);

// ---- Linear allocator: a frame's worth of mixed-size blocks, then one reset ------------------------------------

constexpr int kFrameBlocks = 256;

u64 FrameSize(int i)
{
    return 16 + static_cast<u64>((i * 37) % 480);
}

void BM_LinearFrame(benchmark::State& state)
{
    CTestAllocator backing;
    CLinearAllocator linear;
    linear.Init(&backing, 1 << 20, 16, "Bench frame");
    CAllocator& allocator = linear;
    for (auto _ : state)
    {
        for (int i = 0; i < kFrameBlocks; ++i)
        {
            auto* block = static_cast<u8*>(allocator.Allocate(FrameSize(i)));
            block[0] = 1;
            benchmark::DoNotOptimize(block);
        }
        linear.Reset();
    }
    state.SetItemsProcessed(state.iterations() * kFrameBlocks);
}
BENCHMARK(BM_LinearFrame);

void BM_MallocFrame(benchmark::State& state)
{
    std::vector<void*> blocks(kFrameBlocks);
    for (auto _ : state)
    {
        for (int i = 0; i < kFrameBlocks; ++i)
        {
            blocks[i] = std::malloc(FrameSize(i));
            static_cast<u8*>(blocks[i])[0] = 1;
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (void* block : blocks)
            std::free(block);
    }
    state.SetItemsProcessed(state.iterations() * kFrameBlocks);
}
BENCHMARK(BM_MallocFrame);

// ---- Fast allocator: the JSON heap's classes, many blocks of one size taken and given back ---------------------

constexpr int kSameSizeBlocks = 512;

void BM_FastSameSize(benchmark::State& state)
{
    CTestAllocator backing;
    CFastAllocator fast;
    const u64 counts[6] = {120000, 64000, 16000, 4096, 2048, 1024};
    fast.Init(&backing, "Bench fast heap", 5, 10, counts);
    fast.SetFlags(static_cast<u64>(state.range(1))); // locking on or off
    const u64 size = static_cast<u64>(state.range(0));
    std::vector<void*> blocks(kSameSizeBlocks);
    CAllocator* allocator = &fast;
    benchmark::DoNotOptimize(allocator);
    for (auto _ : state)
    {
        for (void*& block : blocks)
        {
            block = allocator->Allocate(size);
            static_cast<u8*>(block)[0] = 1;
            benchmark::DoNotOptimize(block);
        }
        for (void* block : blocks)
            allocator->Free(block);
    }
    state.SetItemsProcessed(state.iterations() * kSameSizeBlocks);
}
BENCHMARK(BM_FastSameSize)->Args({48, 0})->Args({48, 1})->Args({200, 0});

void BM_MallocSameSize(benchmark::State& state)
{
    const u64 size = static_cast<u64>(state.range(0));
    std::vector<void*> blocks(kSameSizeBlocks);
    for (auto _ : state)
    {
        for (void*& block : blocks)
        {
            block = std::malloc(size);
            static_cast<u8*>(block)[0] = 1;
            benchmark::DoNotOptimize(block);
        }
        for (void* block : blocks)
            std::free(block);
    }
    state.SetItemsProcessed(state.iterations() * kSameSizeBlocks);
}
BENCHMARK(BM_MallocSameSize)->Arg(48)->Arg(200);

// ---- Small-block allocator: the animation heap's shape (4 KiB classes) and a finer one (256-byte blocks) -------

void BM_SmallBlockSameSize(benchmark::State& state)
{
    CTestAllocator backing;
    CAllocatorScope scope(&backing);
    CSmallBlockAllocator sba;
    const u64 size = static_cast<u64>(state.range(0));
    if (size >= 4096)
        sba.Init(&backing, "Bench SBA", 0x40000, 0x10000, 4096, 16, false);
    else
        sba.Init(&backing, "Bench SBA", 0x10000, 1024, 64, 16, false);
    const int count = size >= 4096 ? 128 : kSameSizeBlocks;
    std::vector<void*> blocks(static_cast<u64>(count));
    CAllocator* allocator = &sba;
    benchmark::DoNotOptimize(allocator);
    for (auto _ : state)
    {
        for (void*& block : blocks)
        {
            block = allocator->Allocate(size);
            static_cast<u8*>(block)[0] = 1;
            benchmark::DoNotOptimize(block);
        }
        for (void* block : blocks)
            allocator->Free(block);
    }
    state.SetItemsProcessed(state.iterations() * count);
    sba.Shutdown();
}
BENCHMARK(BM_SmallBlockSameSize)->Arg(4096)->Arg(256);

void BM_MallocSmallBlockPattern(benchmark::State& state)
{
    const u64 size = static_cast<u64>(state.range(0));
    const int count = size >= 4096 ? 128 : kSameSizeBlocks;
    std::vector<void*> blocks(static_cast<u64>(count));
    for (auto _ : state)
    {
        for (void*& block : blocks)
        {
            block = std::malloc(size);
            static_cast<u8*>(block)[0] = 1;
            benchmark::DoNotOptimize(block);
        }
        for (void* block : blocks)
            std::free(block);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_MallocSmallBlockPattern)->Arg(4096)->Arg(256);
} // namespace
