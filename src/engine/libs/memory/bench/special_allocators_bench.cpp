// The engine's special-purpose allocators measured against the C runtime heap (malloc/free) on the pattern each
// one serves: LIFO scratch pushes for the stack allocator, bump-and-reset for the linear allocator, and many
// same-size small blocks for the fast and small-block allocators. Each pair runs the same work per iteration: the
// same sizes in the same order with the same number of live blocks. The allocators are measured through their own
// class (direct calls, as the stack allocator's users make them) and, where that differs, through the CAllocator
// interface (virtual calls, as the engine reaches the others: the current allocator, the JSON library's hooks).

#include "containers/small_block_allocator.h"
#include "memory/allocator_set.h"
#include "memory/fast_allocator.h"
#include "memory/linear_allocator.h"
#include "memory/stack_allocator.h"
#include "memory/testing/test_allocator.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <malloc.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
// glibc gives the top of its heap back to the system whenever a free leaves more than its trim threshold there,
// and raises that threshold only once a large mapped block has been freed, so the malloc figures would depend on
// which benchmarks happened to run first (a filtered run of the 4 KiB pattern trims on every round). Both
// thresholds are fixed at raised values up front: malloc runs in its steady best case whatever the filter.
const bool g_steadyMalloc = []
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return true;
}();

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

void BM_StackScratchVirtual(benchmark::State& state)
{
    CTestAllocator backing;
    std::vector<u8> block(1 << 20);
    CStackAllocator stack;
    stack.Init(block.data(), nullptr, &backing, block.size(), "Bench scratch");
    CAllocator* allocator = &stack;
    benchmark::DoNotOptimize(allocator);
    for (auto _ : state)
    {
        void* blocks[4];
        for (int i = 0; i < 4; ++i)
        {
            blocks[i] = allocator->Allocate(kScratchSizes[i]);
            static_cast<u8*>(blocks[i])[0] = 1;
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (int i = 3; i >= 0; --i)
            allocator->Free(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_StackScratchVirtual);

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

// Allocates kSameSizeBlocks blocks of size bytes and frees them in the same order; Allocator is the concrete
// class (direct calls) or CAllocator (virtual calls).
template <class Allocator> void SameSizeRounds(benchmark::State& state, Allocator* allocator, u64 size, int count)
{
    std::vector<void*> blocks(static_cast<u64>(count));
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
}

// The same rounds through the allocator's own class, or through the CAllocator interface when kVirtual.
template <bool kVirtual, class Allocator>
void SameSizeRoundsVia(benchmark::State& state, Allocator* allocator, u64 size, int count)
{
    if constexpr (kVirtual)
    {
        CAllocator* base = allocator;
        benchmark::DoNotOptimize(base);
        SameSizeRounds(state, base, size, count);
    }
    else
        SameSizeRounds(state, allocator, size, count);
}

template <bool kVirtual> void BM_FastSameSize(benchmark::State& state)
{
    CTestAllocator backing;
    CFastAllocator fast;
    const u64 counts[6] = {120000, 64000, 16000, 4096, 2048, 1024};
    fast.Init(&backing, "Bench fast heap", 5, 10, counts);
    fast.SetFlags(static_cast<u64>(state.range(1))); // locking on or off
    SameSizeRoundsVia<kVirtual>(state, &fast, static_cast<u64>(state.range(0)), kSameSizeBlocks);
}
BENCHMARK(BM_FastSameSize<true>)->Name("BM_FastSameSize")->Args({48, 0})->Args({48, 1})->Args({200, 0})->Args({200, 1});
BENCHMARK(BM_FastSameSize<false>)
    ->Name("BM_FastSameSizeDirect")
    ->Args({48, 0})
    ->Args({48, 1})
    ->Args({200, 0})
    ->Args({200, 1});

// The C runtime heap behind the same calls as the allocators above.
struct SMallocCalls
{
    void* Allocate(u64 size) { return std::malloc(size); }
    void Free(void* block) { std::free(block); }
};

void BM_MallocSameSize(benchmark::State& state)
{
    SMallocCalls heap;
    SameSizeRounds(state, &heap, static_cast<u64>(state.range(0)), kSameSizeBlocks);
}
BENCHMARK(BM_MallocSameSize)->Arg(48)->Arg(200);

// ---- Small-block allocator: the animation heap's shape (4 KiB classes) and a finer one (256-byte blocks) -------

template <bool kVirtual> void BM_SmallBlockSameSize(benchmark::State& state)
{
    CTestAllocator backing;
    CAllocatorScope scope(&backing);
    CSmallBlockAllocator sba;
    const u64 size = static_cast<u64>(state.range(0));
    if (size >= 4096)
        sba.Init(&backing, "Bench SBA", 0x40000, 0x10000, 4096, 16, false);
    else
        sba.Init(&backing, "Bench SBA", 0x10000, 1024, 64, 16, false);
    SameSizeRoundsVia<kVirtual>(state, &sba, size, size >= 4096 ? 128 : kSameSizeBlocks);
    sba.Shutdown();
}
BENCHMARK(BM_SmallBlockSameSize<true>)->Name("BM_SmallBlockSameSize")->Arg(4096)->Arg(256);
BENCHMARK(BM_SmallBlockSameSize<false>)->Name("BM_SmallBlockSameSizeDirect")->Arg(4096)->Arg(256);

void BM_MallocSmallBlockPattern(benchmark::State& state)
{
    const u64 size = static_cast<u64>(state.range(0));
    SMallocCalls heap;
    SameSizeRounds(state, &heap, size, size >= 4096 ? 128 : kSameSizeBlocks);
}
BENCHMARK(BM_MallocSmallBlockPattern)->Arg(4096)->Arg(256);
} // namespace
