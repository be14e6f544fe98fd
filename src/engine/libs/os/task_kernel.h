#pragma once

#include "base/critical_section.h"
#include "base/types.h"
#include "containers/array.h"
#include "os/sync.h"
#include "os/task_counter.h"
#include "os/task_queue.h"
#include "os/thread.h"

#include <atomic>

namespace NZyrEngine
{
class CTaskScheduler;

// Number of global queues: 0 urgent, 1 ordinary (spread over the contexts), 2 low, 3 workers only.
constexpr u32 kTaskGlobalQueueCount = 4;
// Category of a task-kernel set-up that could not get its memory or its threads.
inline constexpr const char* kTaskKernelSetupError = "Task Kernel: set-up failed";

// The numcores setting when the configuration has none: one less than the logical processors.
i64 DefaultTaskNumcores(u32 processorCount);
// Worker threads for processorCount logical processors and the numcores setting: min(max(1, C - 2), max(1, N)).
u32 ComputeTaskWorkerCount(u32 processorCount, i64 numcores);

// The one gate on which idle workers sleep and which submissions open. Every
// wake that finds the gate closed starts a new round; a sleeper waits for the
// round after the one in which it closed the gate, so that a wake is never
// undone by another worker closing the gate again before the sleeper looked.
class CTaskGate
{
public:
    CTaskGate() = default;
    CTaskGate(const CTaskGate&) = delete;
    CTaskGate& operator=(const CTaskGate&) = delete;

    // Opens the gate (its state after set-up).
    void Init();
    // Closes the gate ahead of a wait and returns the current round; a wake from now on opens it again. The caller
    // then looks for work once more before it waits.
    u64 Close();
    // Sleeps until a wake has ended the given round, looking again at least every 16 ms.
    void Wait(u64 round);
    // Opens the gate and wakes every sleeping worker; costs one read when it is already open.
    void Wake();
    // True while the gate is open.
    bool IsOpen() const { return m_open.load(std::memory_order_seq_cst) != 0; }
    // The number of workers inside Wait. A worker counted here leaves only after a wake has ended its round.
    u32 GetSleeperCount() const { return m_sleepers.load(std::memory_order_acquire); }

private:
    CCriticalSection m_section;
    CSysCondition m_condition;
    std::atomic<i32> m_open{0};
    std::atomic<u32> m_sleepers{0};
    u64 m_round = 0;
};

// A thread's task-kernel context: one per worker and one for the thread that
// set the scheduler up (the main thread). A context is used by its own thread;
// other threads only push into its local queue or steal from it.
class CTaskKernel
{
public:
    // Bit 0 of the flags: this is the main thread's context, which submits through the scheduler.
    static constexpr u32 kFlagMainThread = 1;
    // Bit 1 of the flags: a task taken from a queue is being handled.
    static constexpr u32 kFlagRunning = 2;

    CTaskKernel() : m_serviceList(32) {}
    CTaskKernel(const CTaskKernel&) = delete;
    CTaskKernel& operator=(const CTaskKernel&) = delete;

    // Queues a task from a worker: to the local queue of context workerIndex when it is not -1, else queue 1 to this
    // context's local queue, else to the scheduler's global queue; 1 when queued, 0 when the queue was full or the
    // target does not exist (the done counter is then as before).
    int Submit(TaskEntryFn entry, void* data, u64 argument, std::atomic<u64>* doneCounter,
               std::atomic<u64>* waitCounter, i32 workerIndex, u32 workerMask, u32 queueIndex, const char* label,
               u32 tagWord);
    // Runs at most one task from the service list; 1 when it ran one, else 0. The task's done counter is lowered
    // before it returns.
    int RunOne();
    // Runs queued tasks until counter (when not null) reaches 0; never sleeps. The label names the wait.
    void WaitForCounter(const std::atomic<u64>* counter, const char* label);
    // True when any queue of the service list holds a task (counting pushes that are still under way).
    bool HasQueuedTasks() const;

    // The scheduler that owns this context.
    CTaskScheduler* GetScheduler() const { return m_scheduler; }
    // The context's own queue, which other contexts also push into and steal from.
    CTaskQueue* GetLocalQueue() { return &m_local; }
    // 0 to workers - 1 for the workers, the worker count for the main thread.
    u32 GetIndex() const { return m_index; }
    // kFlagMainThread and kFlagRunning; meaningful on the context's own thread.
    u32 GetFlags() const { return m_flags; }
    // True for the main thread's context.
    bool IsMainThread() const { return (m_flags & kFlagMainThread) != 0; }
    // The queues in the order this context services them.
    const CArray<CTaskQueue*>& GetServiceList() const { return m_serviceList; }

private:
    friend class CTaskScheduler;
    friend class CTaskKernelThread;

    // RunOne for the kernel's own loops: with holdDone, the done counter of the task run is not lowered at once but
    // held back in this context, so that a run of tasks that share a counter lowers it once.
    // Held decrements are given back before a task with another counter runs and before a task is parked or put
    // back; the caller gives them back (ReleaseHeldDone) once its looks find nothing to run. Until then a task with
    // the same counter runs or this loop looks for the next one, so the counter cannot reach 0 any earlier without
    // them. *sawTasks (when given) is set when it found none to run but took tasks it had to park or put back.
    int RunNext(bool holdDone, bool* sawTasks = nullptr);
    // Gives back the held decrements of the done counter.
    void ReleaseHeldDone()
    {
        if (m_heldCount != 0)
        {
            m_heldCounter->fetch_sub(m_heldCount, std::memory_order_acq_rel);
            m_heldCount = 0;
        }
        m_heldCounter = nullptr;
    }

    CTaskScheduler* m_scheduler = nullptr;
    CTaskQueue m_local;
    CTaskQueue* m_parking = nullptr;
    CArray<CTaskQueue*> m_serviceList;
    u32 m_index = 0;
    // Written for every task: kept off the cache lines that other threads read.
    u8 m_padBefore[64] = {};
    u32 m_flags = 0;
    // The done counter whose decrements this context holds back, and how many.
    std::atomic<u64>* m_heldCounter = nullptr;
    u64 m_heldCount = 0;
    u8 m_padAfter[44] = {};
};

// A worker thread named "Task Kernel" with its embedded context.
class CTaskKernelThread : public CThread
{
public:
    // A worker that sleeps on gate when idle (never when gate is null).
    explicit CTaskKernelThread(CTaskGate* gate) : m_gate(gate) {}
    // Returns "Task Kernel".
    const char* GetName() const override;
    // The worker loop: runs tasks until asked to stop, then empties its own local queue.
    void Run() override;

    // Asks the worker to end once its local queue holds nothing it can run; does not wait.
    void RequestStop() { m_stopRequested.store(1, std::memory_order_seq_cst); }
    // The worker's context.
    CTaskKernel* GetContext() { return &m_context; }

private:
    bool ShouldRun() const { return KeepRunning() && m_stopRequested.load(std::memory_order_seq_cst) == 0; }
    void RunLoop();

    CTaskKernel m_context;
    CTaskGate* m_gate;
    std::atomic<i32> m_stopRequested{0};
};

// The task kernel: a fixed pool of worker threads running short tasks to
// completion from lock-free queues, with four global queues, a local queue
// per context and a parking queue for tasks that wait on a counter.
class CTaskScheduler
{
public:
    static constexpr u32 kFlagInitialised = 1;
    // Submissions to queue 1 from outside the workers go round the contexts' local queues.
    static constexpr u32 kFlagSpread = 2;
    // Idle workers sleep on the gate and submissions wake it.
    static constexpr u32 kFlagGate = 4;

    CTaskScheduler() = default;
    // Shuts the kernel down when it is running.
    ~CTaskScheduler();
    CTaskScheduler(const CTaskScheduler&) = delete;
    CTaskScheduler& operator=(const CTaskScheduler&) = delete;

    // Sets the kernel up on the calling thread, which becomes its main thread, and starts workerCount workers.
    // Capacities are in queue slots (each queue holds one task less); the task-counter pool gets localCapacity
    // counters per context. Fails with an error code for bad arguments, a second set-up, or missing memory or
    // threads, leaving nothing behind.
    ErrCode Init(u32 globalCapacity, u32 localCapacity, u32 parkingCapacity, u32 syncCounterCount, u32 workerCount,
                 bool gate);
    // Sets or clears the spread flag.
    void SetSpread(bool spread);
    // On the calling thread, runs tasks until the four global queues are empty, yielding between tasks.
    void DrainGlobalQueues();
    // Stops and joins every worker (each first empties its local queue) and releases everything Init made.
    void Shutdown();

    // Queues a task from a thread that is not a worker: to context workerIndex's local queue when it is not -1,
    // else queue 1 in rotation over the local queues while spreading, else to global queue queueIndex; wakes the
    // gate. 1 when queued, 0 when the queue was full or the target does not exist (the done counter is then as
    // before).
    int Submit(TaskEntryFn entry, void* data, u64 argument, std::atomic<u64>* doneCounter,
               std::atomic<u64>* waitCounter, i32 workerIndex, u32 workerMask, u32 queueIndex, const char* label,
               u32 tagWord);
    // Queues tasks[0..count) from a thread that is not a worker as Submit queues each of them (same target rule,
    // one rotation step per task while spreading), all with the done counter of tasks[0], which every task must
    // carry: the counter is raised once by count and the gate woken once. Returns how many tasks were queued, in
    // order; a full queue stops the batch there and the counter is lowered by the tasks not queued.
    u32 SubmitBatch(const STaskDesc* tasks, u32 count, i32 workerIndex, u32 queueIndex);
    // True when counter is null or 0.
    static bool IsCounterDone(const std::atomic<u64>* counter)
    {
        return counter == nullptr || counter->load(std::memory_order_acquire) == 0;
    }

    // Takes a task counter (count 1, state 0), or null when the pool is empty.
    STaskCounter* NewTaskCounter();
    // Takes up to count task counters (each count 1, state 0) with one pool change into out; returns how many.
    u32 NewTaskCounters(STaskCounter** out, u32 count);
    // Returns a task counter (state 4); null and counters that are not taken from this pool are ignored.
    void FreeTaskCounter(STaskCounter* counter);
    // Takes a sync counter set to 0, or null when the pool is empty.
    std::atomic<u64>* AllocSyncCounter();
    // Returns a sync counter; null and counters that are not taken from this pool are ignored.
    void FreeSyncCounter(std::atomic<u64>* counter);

    // Opens the gate when it is enabled.
    void WakeGate()
    {
        if (GetFlags() & kFlagGate)
            m_gate.Wake();
    }

    // kFlagInitialised, kFlagSpread and kFlagGate.
    u32 GetFlags() const { return m_flags.load(std::memory_order_relaxed); }
    // True between a successful Init and Shutdown.
    bool IsInitialised() const { return (GetFlags() & kFlagInitialised) != 0; }
    // Worker threads running.
    u32 GetWorkerCount() const { return static_cast<u32>(m_threads.Count()); }
    // Contexts: the workers' in worker order, then the main thread's.
    u32 GetContextCount() const { return static_cast<u32>(m_contexts.Count()); }
    // The context of an index, or null past the last.
    CTaskKernel* GetContext(u32 index) const { return index < m_contexts.Count() ? m_contexts[index] : nullptr; }
    // The worker thread of an index, or null past the last.
    CTaskKernelThread* GetWorker(u32 index) const { return index < m_threads.Count() ? m_threads[index] : nullptr; }
    // Global queue 0 to 3, or null for another index.
    CTaskQueue* GetGlobalQueue(u32 index) { return index < kTaskGlobalQueueCount ? &m_global[index] : nullptr; }
    // The queue where tasks wait for their wait counter.
    CTaskQueue* GetParkingQueue() { return &m_parking; }
    // The gate idle workers sleep on.
    CTaskGate* GetGate() { return &m_gate; }
    // Task and sync counters taken and not yet returned.
    i32 GetLiveTaskCounters() const { return m_taskCounters.GetLiveCount(); }
    i32 GetLiveSyncCounters() const { return m_syncCounters.GetLiveCount(); }
    // Sizes of the two counter pools.
    u32 GetTaskCounterCount() const { return m_taskCounters.GetCount(); }
    u32 GetSyncCounterCount() const { return m_syncCounters.GetCount(); }

private:
    friend class CTaskKernel;

    // The queue a submission goes to, or null (reported) when the worker or queue index names none.
    CTaskQueue* ResolveTarget(const CTaskKernel* submitter, i32 workerIndex, u32 queueIndex, bool spread);
    int PushTask(CTaskQueue* target, const STaskDesc& task);
    bool BuildContexts(u32 localCapacity);
    void ReleaseAll();

    std::atomic<u32> m_flags{0};
    // Written by every spread submission: kept off the cache lines of the queues that every thread reads.
    u8 m_padBefore[64] = {};
    std::atomic<u32> m_rotation{0};
    u8 m_padAfter[60] = {};
    CTaskQueue m_global[kTaskGlobalQueueCount];
    CTaskQueue m_parking;
    CTaskGate m_gate;
    CArray<CTaskKernelThread*> m_threads;
    CArray<CTaskKernel*> m_contexts;
    CTaskSlotPool m_syncCounters;
    CTaskSlotPool m_taskCounters;
    // The allocator that was current at Init: queues, pools and workers come from it and go back to it.
    CAllocator* m_allocator = nullptr;
    // The default allocator that gave the main thread's context.
    CAllocator* m_mainAllocator = nullptr;
    CTaskKernel* m_mainContext = nullptr;
};

// The process's current scheduler (the one the engine made), or null.
CTaskScheduler* GetTaskScheduler();
// Makes scheduler the process's current scheduler (null clears it).
void SetTaskScheduler(CTaskScheduler* scheduler);
// The calling thread's task-kernel context (workers and the main thread have one), or null.
CTaskKernel* GetThreadTaskKernel();
} // namespace NZyrEngine
