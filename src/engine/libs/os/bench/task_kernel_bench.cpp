// The task kernel against named peers in one run: empty-task submit-and-wait
// cost per task at 1..W workers against a plain mutex-and-condition-variable
// pool and TBB's task_group; fork-join latency (a flat fan-out of small tasks
// and a recursive split) against TBB; and the kernel's queue against a
// mutex-guarded std::deque, with the cost of one cache line handed between two
// threads beside them.

#include "os/task_kernel.h"

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Tasks per measured batch of the empty-task benchmarks.
constexpr u64 kBatch = 1000;

// Workers of the fork-join benchmarks: with the waiting thread, four threads, the cores tools/bench.sh pins to.
constexpr u32 kForkJoinWorkers = 3;

// Explicit worker counts, whatever the machine: one, one less than four pinned cores, and more workers than cores.
void WorkerCounts(benchmark::internal::Benchmark* bench)
{
    bench->Arg(1)->Arg(3)->Arg(6);
}

// A kernel set up as the engine sets it up, with workers workers.
class CBenchKernel
{
public:
    explicit CBenchKernel(u32 workers)
    {
        m_ok = m_kernel.Init(100000, 10000, 100000, 50000, workers, true) == kOk;
        m_kernel.SetSpread(true);
        m_main = GetThreadTaskKernel();
    }
    ~CBenchKernel() { m_kernel.Shutdown(); }
    bool Ok() const { return m_ok; }
    CTaskScheduler& Kernel() { return m_kernel; }
    CTaskKernel* Main() { return m_main; }

private:
    CTaskScheduler m_kernel;
    CTaskKernel* m_main = nullptr;
    bool m_ok = false;
};

void EmptyTask(CTaskKernel*, STaskDesc*) {}

// ---- Empty tasks: submit a batch, wait for it -------------------------------------------------

void BM_KernelEmptyTasks(benchmark::State& state)
{
    CBenchKernel bench(static_cast<u32>(state.range(0)));
    if (!bench.Ok())
    {
        state.SkipWithError("kernel set-up failed");
        return;
    }
    std::atomic<u64> done{0};
    for (auto _ : state)
    {
        for (u64 i = 0; i < kBatch; ++i)
            bench.Kernel().Submit(EmptyTask, nullptr, 0, &done, nullptr, kTaskNoWorker, kTaskAnyWorker, 1, "empty",
                                  0x800000ffu);
        bench.Main()->WaitForCounter(&done, "<sync>");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_KernelEmptyTasks)->Apply(WorkerCounts)->UseRealTime();

// A plain thread pool: one deque under a mutex, a condition variable for the workers and one for the waiter.
class CMutexPool
{
public:
    using Fn = void (*)(void*);

    explicit CMutexPool(u32 workers)
    {
        for (u32 i = 0; i < workers; ++i)
            m_threads.emplace_back([this] { Loop(); });
    }
    ~CMutexPool()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_work.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }
    void Submit(Fn fn, void* arg)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back({fn, arg});
            ++m_pending;
        }
        m_work.notify_one();
    }
    void WaitAll()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return m_pending == 0; });
    }

private:
    struct STask
    {
        Fn fn;
        void* arg;
    };
    void Loop()
    {
        for (;;)
        {
            STask task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_work.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
                if (m_tasks.empty())
                    return;
                task = m_tasks.front();
                m_tasks.pop_front();
            }
            task.fn(task.arg);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (--m_pending == 0)
                m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_idle;
    std::deque<STask> m_tasks;
    u64 m_pending = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

void PlainEmpty(void*) {}

void BM_MutexPoolEmptyTasks(benchmark::State& state)
{
    CMutexPool pool(static_cast<u32>(state.range(0)));
    for (auto _ : state)
    {
        for (u64 i = 0; i < kBatch; ++i)
            pool.Submit(PlainEmpty, nullptr);
        pool.WaitAll();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MutexPoolEmptyTasks)->Apply(WorkerCounts)->UseRealTime();

// TBB with the same width: the workers plus the waiting thread, which also runs tasks.
void BM_TbbEmptyTasks(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0)) + 1;
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(width));
    tbb::task_arena arena(width);
    arena.execute(
        [&]
        {
            for (auto _ : state)
            {
                tbb::task_group group;
                for (u64 i = 0; i < kBatch; ++i)
                    group.run([] {});
                group.wait();
            }
        });
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_TbbEmptyTasks)->Apply(WorkerCounts)->UseRealTime();

// ---- Fork-join latency -----------------------------------------------------------------------

// Small tasks of a fan-out: a few hundred nanoseconds of arithmetic each.
constexpr u64 kFanOut = 64;
constexpr u32 kSmallWork = 200;

u64 SmallWork(u64 seed)
{
    u64 x = seed | 1;
    for (u32 i = 0; i < kSmallWork; ++i)
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x;
}

void SmallTask(CTaskKernel*, STaskDesc* task)
{
    benchmark::DoNotOptimize(SmallWork(task->argument));
}

void BM_KernelForkJoinFlat(benchmark::State& state)
{
    CBenchKernel bench(kForkJoinWorkers);
    if (!bench.Ok())
    {
        state.SkipWithError("kernel set-up failed");
        return;
    }
    std::atomic<u64> done{0};
    for (auto _ : state)
    {
        for (u64 i = 0; i < kFanOut; ++i)
            bench.Kernel().Submit(SmallTask, nullptr, i, &done, nullptr, kTaskNoWorker, kTaskAnyWorker, 1, "fork", 0);
        bench.Main()->WaitForCounter(&done, "<sync>");
    }
}
BENCHMARK(BM_KernelForkJoinFlat)->UseRealTime();

void BM_TbbForkJoinFlat(benchmark::State& state)
{
    const int width = static_cast<int>(kForkJoinWorkers) + 1;
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(width));
    tbb::task_arena arena(width);
    arena.execute(
        [&]
        {
            for (auto _ : state)
            {
                tbb::task_group group;
                for (u64 i = 0; i < kFanOut; ++i)
                    group.run([i] { benchmark::DoNotOptimize(SmallWork(i)); });
                group.wait();
            }
        });
}
BENCHMARK(BM_TbbForkJoinFlat)->UseRealTime();

// A recursive split down to 2^depth leaves of small work, each level submitting two halves and waiting for them.
constexpr u32 kSplitDepth = 8;

void SplitTask(CTaskKernel* kernel, STaskDesc* task)
{
    const u64 depth = task->argument;
    if (depth == 0)
    {
        benchmark::DoNotOptimize(SmallWork(depth));
        return;
    }
    std::atomic<u64> done{0};
    kernel->Submit(SplitTask, nullptr, depth - 1, &done, nullptr, kTaskNoWorker, kTaskAnyWorker, 1, "split", 0);
    kernel->Submit(SplitTask, nullptr, depth - 1, &done, nullptr, kTaskNoWorker, kTaskAnyWorker, 1, "split", 0);
    kernel->WaitForCounter(&done, "split");
}

void BM_KernelForkJoinTree(benchmark::State& state)
{
    CBenchKernel bench(kForkJoinWorkers);
    if (!bench.Ok())
    {
        state.SkipWithError("kernel set-up failed");
        return;
    }
    std::atomic<u64> done{0};
    for (auto _ : state)
    {
        bench.Kernel().Submit(SplitTask, nullptr, kSplitDepth, &done, nullptr, kTaskNoWorker, kTaskAnyWorker, 1,
                              "split", 0);
        bench.Main()->WaitForCounter(&done, "<sync>");
    }
}
BENCHMARK(BM_KernelForkJoinTree)->UseRealTime();

void TbbSplit(u32 depth)
{
    if (depth == 0)
    {
        benchmark::DoNotOptimize(SmallWork(depth));
        return;
    }
    tbb::task_group group;
    group.run([depth] { TbbSplit(depth - 1); });
    group.run([depth] { TbbSplit(depth - 1); });
    group.wait();
}

void BM_TbbForkJoinTree(benchmark::State& state)
{
    const int width = static_cast<int>(kForkJoinWorkers) + 1;
    tbb::global_control control(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(width));
    tbb::task_arena arena(width);
    arena.execute(
        [&]
        {
            for (auto _ : state)
                TbbSplit(kSplitDepth);
        });
}
BENCHMARK(BM_TbbForkJoinTree)->UseRealTime();

// ---- Queues ----------------------------------------------------------------------------------

// One push and one pop per iteration on a queue that every benchmark thread shares.
void BM_TaskQueuePushPop(benchmark::State& state)
{
    static CTaskQueue* queue = nullptr;
    if (state.thread_index() == 0)
    {
        queue = new CTaskQueue;
        queue->Init(10000);
    }
    STaskDesc task{};
    task.workerMask = kTaskAnyWorker;
    for (auto _ : state)
    {
        queue->Push(task);
        benchmark::DoNotOptimize(queue->Pop(&task));
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
    {
        delete queue;
        queue = nullptr;
    }
}
BENCHMARK(BM_TaskQueuePushPop)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_MutexDequePushPop(benchmark::State& state)
{
    static std::mutex* mutex = nullptr;
    static std::deque<STaskDesc>* deque = nullptr;
    if (state.thread_index() == 0)
    {
        mutex = new std::mutex;
        deque = new std::deque<STaskDesc>;
    }
    STaskDesc task{};
    task.workerMask = kTaskAnyWorker;
    for (auto _ : state)
    {
        {
            std::lock_guard<std::mutex> lock(*mutex);
            deque->push_back(task);
        }
        std::lock_guard<std::mutex> lock(*mutex);
        if (!deque->empty())
        {
            task = deque->front();
            deque->pop_front();
        }
        benchmark::DoNotOptimize(task);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
    {
        delete deque;
        delete mutex;
        deque = nullptr;
        mutex = nullptr;
    }
}
BENCHMARK(BM_MutexDequePushPop)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// ---- The floor under both queue benchmarks ---------------------------------------------------

// One cache line handed back and forth between two threads: each turn reads the line the other thread wrote last
// and writes it. A push and a pop by alternating threads move at least the queue's tail, head and slot lines
// this way; a mutex whose waiter sleeps lets one thread run on with its lines.
void BM_LineHandOff(benchmark::State& state)
{
    alignas(64) std::atomic<u64> turn{0};
    std::atomic<bool> stop{false};
    std::thread partner(
        [&]
        {
            u64 seen = 1;
            while (!stop.load(std::memory_order_relaxed))
            {
                if (turn.load(std::memory_order_acquire) == seen)
                {
                    turn.store(seen + 1, std::memory_order_release);
                    seen += 2;
                }
            }
        });
    u64 next = 0;
    for (auto _ : state)
    {
        // Two hand-offs an iteration: this thread's write goes over, the partner's comes back.
        turn.store(next + 1, std::memory_order_release);
        next += 2;
        while (turn.load(std::memory_order_acquire) != next)
            ;
    }
    stop.store(true, std::memory_order_relaxed);
    partner.join();
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_LineHandOff)->UseRealTime();
} // namespace
