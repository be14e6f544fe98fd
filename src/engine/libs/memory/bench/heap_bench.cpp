// The heap manager against the C library's malloc, mimalloc, jemalloc and tcmalloc on
// a game-shaped mix: sizes from 16 bytes to 64 KiB (most of them small),
// blocks that live for a random while, and a quarter of the frees done by
// another thread than the one that allocated. Each allocator runs in a child
// process of its own, so that its peak resident memory is its own. jemalloc
// cannot be loaded at run time (its thread-local storage is static), so it is
// linked, which makes it the process's malloc: the C library's allocator is
// reached through its own entry points. tcmalloc (gperftools' minimal build) is
// loaded at run time like mimalloc and called through tc_malloc/tc_free.
#include "memory/heap_mgr_allocator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NZyrEngine;

extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* block);
#if defined(ZYR_HAVE_JEMALLOC)
extern "C" void* mallocx(size_t size, int flags);
extern "C" void dallocx(void* block, int flags);
#endif

namespace
{
constexpr int kMaxThreads = 4;
constexpr u64 kOpsPerThread = 1'000'000;
constexpr u64 kLiveSlots = 4096;
constexpr u64 kHandOverBatch = 64;

// The allocator under test, as two plain functions.
struct SAllocatorUnderTest
{
    void* (*allocate)(u64 size);
    void (*free)(void* block);
};

CHeapMgrAllocator* g_heap = nullptr;
void* (*g_libraryMalloc)(size_t) = nullptr;
void (*g_libraryFree)(void*) = nullptr;

SAllocatorUnderTest MakeGlibc()
{
    // The heap manager keeps the memory it has taken, so the C library may keep its own too: with raised
    // thresholds it neither trims its heaps nor maps blocks of its own, and runs in its steady best case.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return {[](u64 size) { return __libc_malloc(size); }, [](void* block) { __libc_free(block); }};
}

SAllocatorUnderTest MakeJemalloc()
{
#if defined(ZYR_HAVE_JEMALLOC)
    return {[](u64 size) { return mallocx(size, 0); }, [](void* block) { dallocx(block, 0); }};
#else
    return {nullptr, nullptr};
#endif
}

SAllocatorUnderTest MakeHeapManager()
{
    InitHeapManager(true);
    static CHeapMgrAllocator heap;
    heap.Init(nullptr, nullptr, 0x10000000, "Bench", nullptr);
    g_heap = &heap;
    return {[](u64 size) { return g_heap->Allocate(size); }, [](void* block) { g_heap->Free(block); }};
}

// A library loaded on its own, so that its malloc does not replace the process's.
SAllocatorUnderTest MakeLibrary(const char* file, const char* mallocName, const char* freeName)
{
    void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return {nullptr, nullptr};
    g_libraryMalloc = reinterpret_cast<void* (*)(size_t)>(dlsym(library, mallocName));
    g_libraryFree = reinterpret_cast<void (*)(void*)>(dlsym(library, freeName));
    if (g_libraryMalloc == nullptr || g_libraryFree == nullptr)
        return {nullptr, nullptr};
    return {[](u64 size) { return g_libraryMalloc(size); }, [](void* block) { g_libraryFree(block); }};
}

u64 NextRandom(u64& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// 60% of 16-128 bytes, 25% up to 1 KiB, 12% up to 8 KiB, 3% up to 64 KiB.
u64 MixSize(u64 random)
{
    const u64 pick = random % 100;
    const u64 spread = random >> 8;
    if (pick < 60)
        return 16 + spread % 113;
    if (pick < 85)
        return 129 + spread % 896;
    if (pick < 97)
        return 1025 + spread % 7168;
    return 8193 + spread % 57344;
}

// Blocks handed to a thread for it to free.
struct SInbox
{
    std::mutex lock;
    std::vector<void*> blocks;
};

void RunThread(const SAllocatorUnderTest& allocator, int index, int threadCount, SInbox* inboxes)
{
    std::vector<void*> slots(kLiveSlots, nullptr);
    std::vector<void*> outgoing;
    std::vector<void*> incoming;
    u64 state = 0x9E3779B97F4A7C15ull * static_cast<u64>(index + 1);
    SInbox& next = inboxes[(index + 1) % threadCount];
    SInbox& mine = inboxes[index];
    for (u64 op = 0; op < kOpsPerThread; ++op)
    {
        const u64 random = NextRandom(state);
        void*& slot = slots[random % kLiveSlots];
        if (slot != nullptr)
        {
            if ((random >> 40) % 4 == 0)
                outgoing.push_back(slot);
            else
                allocator.free(slot);
        }
        const u64 size = MixSize(NextRandom(state));
        u8* block = static_cast<u8*>(allocator.allocate(size));
        block[0] = 1;
        block[size - 1] = 1;
        slot = block;
        if (outgoing.size() == kHandOverBatch)
        {
            std::lock_guard<std::mutex> guard(next.lock);
            next.blocks.insert(next.blocks.end(), outgoing.begin(), outgoing.end());
            outgoing.clear();
        }
        if (op % kHandOverBatch == 0)
        {
            {
                std::lock_guard<std::mutex> guard(mine.lock);
                incoming.swap(mine.blocks);
            }
            for (void* handed : incoming)
                allocator.free(handed);
            incoming.clear();
        }
    }
    for (void* block : slots)
        if (block != nullptr)
            allocator.free(block);
    {
        std::lock_guard<std::mutex> guard(next.lock);
        next.blocks.insert(next.blocks.end(), outgoing.begin(), outgoing.end());
    }
}

u64 StatusKiB(const char* field)
{
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    u64 value = 0;
    const size_t length = std::strlen(field);
    while (status != nullptr && std::fgets(line, sizeof(line), status) != nullptr)
        if (std::strncmp(line, field, length) == 0)
            value = std::strtoull(line + length + 1, nullptr, 10);
    if (status != nullptr)
        std::fclose(status);
    return value;
}

struct SResult
{
    double seconds;
    double peakMiB;
    int ok;
};

// In a child process: sets the allocator up, runs the mix on every thread and reports.
SResult RunChild(SAllocatorUnderTest (*make)(), int threadCount)
{
    int channel[2];
    if (pipe(channel) != 0)
        return {0, 0, 0};
    const pid_t child = fork();
    if (child == 0)
    {
        close(channel[0]);
        SResult result = {0, 0, 0};
        const SAllocatorUnderTest allocator = make();
        if (allocator.allocate != nullptr)
        {
            const u64 baseline = StatusKiB("VmRSS:");
            SInbox inboxes[kMaxThreads];
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> threads;
            for (int t = 0; t < threadCount; ++t)
                threads.emplace_back(RunThread, std::cref(allocator), t, threadCount, inboxes);
            for (std::thread& thread : threads)
                thread.join();
            for (SInbox& inbox : inboxes)
                for (void* block : inbox.blocks)
                    allocator.free(block);
            result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            result.peakMiB = static_cast<double>(StatusKiB("VmHWM:") - baseline) / 1024.0;
            result.ok = 1;
        }
        [[maybe_unused]] const ssize_t written = write(channel[1], &result, sizeof(result));
        _exit(0);
    }
    close(channel[1]);
    SResult result = {0, 0, 0};
    if (read(channel[0], &result, sizeof(result)) != static_cast<ssize_t>(sizeof(result)))
        result.ok = 0;
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return result;
}

void RunMix(benchmark::State& state, SAllocatorUnderTest (*make)())
{
    for (auto _ : state)
    {
        const int threadCount = static_cast<int>(state.range(0));
        const SResult result = RunChild(make, threadCount);
        if (!result.ok)
        {
            state.SkipWithError("allocator not available");
            return;
        }
        state.SetIterationTime(result.seconds);
        state.counters["ops_per_s"] = static_cast<double>(2 * kOpsPerThread * threadCount) / result.seconds;
        state.counters["peak_rss_MiB"] = result.peakMiB;
    }
}

void BM_GameMix_HeapManager(benchmark::State& state)
{
    RunMix(state, MakeHeapManager);
}
void BM_GameMix_GlibcMalloc(benchmark::State& state)
{
    RunMix(state, MakeGlibc);
}
void BM_GameMix_Mimalloc(benchmark::State& state)
{
    RunMix(state, [] { return MakeLibrary("libmimalloc.so.2", "mi_malloc", "mi_free"); });
}
void BM_GameMix_Jemalloc(benchmark::State& state)
{
    RunMix(state, MakeJemalloc);
}
void BM_GameMix_Tcmalloc(benchmark::State& state)
{
    RunMix(state, [] { return MakeLibrary("libtcmalloc_minimal.so.4", "tc_malloc", "tc_free"); });
}
} // namespace

BENCHMARK(BM_GameMix_HeapManager)
    ->Arg(1)
    ->Arg(kMaxThreads)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameMix_GlibcMalloc)
    ->Arg(1)
    ->Arg(kMaxThreads)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameMix_Mimalloc)
    ->Arg(1)
    ->Arg(kMaxThreads)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameMix_Jemalloc)
    ->Arg(1)
    ->Arg(kMaxThreads)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GameMix_Tcmalloc)
    ->Arg(1)
    ->Arg(kMaxThreads)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
