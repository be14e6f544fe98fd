#include "os/task_kernel.h"

#include "os/crash_reporter.h"

#include "containers/error.h"
#include "containers/shared_registry.h"
#include "containers/symbol64.h"
#include "memory/allocator_set.h"
#include "os/sys_os.h"

#include <cxxabi.h>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr CSymbol64 kTaskKernelSymbol = ZYR_SYM("CTaskKernel");
// Slot sizes of the two counter pools in bytes.
constexpr u32 kTaskCounterSlotSize = 32;
constexpr u32 kSyncCounterSlotSize = 80;
// Empty rounds after which an idle worker gives back the done-counter decrements it holds.
constexpr u32 kIdleRoundsBeforeRelease = 4;
// Empty rounds before an idle worker sleeps on the gate.
constexpr u32 kIdleRoundsBeforeSleep = 1000;
// Empty rounds an idle worker spins through before it yields its time slice between rounds.
constexpr u32 kWorkerSpinRounds = 64;
// Longest spin between two empty rounds, in pauses, of an idle worker and of a waiting thread.
constexpr u32 kWorkerPauseLimit = 32;
constexpr u32 kWaiterPauseLimit = 16;
// Empty rounds of a waiting thread between two yields of its time slice.
constexpr u32 kIdleRoundsBeforeYield = 64;
// Pause between attempts to put back a task into a full queue, in milliseconds.
constexpr u32 kFullQueueRetryMs = 1000;
// Longest condition wait of a sleeping worker before it looks at the gate again, in milliseconds.
constexpr u32 kGateWaitMs = 16;

// The per-thread context slot, shared with plug-in modules under "CTaskKernel": this module's record, and the
// record whose use count this module holds (its own, or the one another module published first). The count lives
// in the published record, so the slot is freed only when no module uses it any more.
SSharedTlsSlot g_kernelSlot = {0, 0, 0};
SSharedTlsSlot* g_kernelSlotHeld = nullptr;
std::atomic<bool> g_kernelSlotReady{false};
// Guards the slot records and the main-thread context across set-up and shutdown.
CCriticalSection& SlotLock()
{
    static CCriticalSection lock;
    return lock;
}
std::atomic<CTaskScheduler*> g_currentScheduler{nullptr};
// The main thread's context of the running kernel, remembered process-wide.
CTaskKernel* g_mainContext = nullptr;

void SetThreadKernel(CTaskKernel* context)
{
    if (g_kernelSlotReady.load(std::memory_order_acquire))
        SetSharedTlsValue(g_kernelSlot, context);
}

// Takes one use of the shared slot, adopting a published record or publishing this module's. Under SlotLock.
bool AcquireKernelSlot()
{
    CSharedRegistry* registry = GetSharedRegistry();
    auto take = [&]() -> bool
    {
        auto* published = registry != nullptr
                              ? static_cast<SSharedTlsSlot*>(registry->FindPointerUnlocked(kTaskKernelSymbol, 0))
                              : nullptr;
        if (published != nullptr && published != &g_kernelSlot && published->valid)
        {
            ++published->useCount;
            g_kernelSlot = {0, published->slot, 1};
            g_kernelSlotHeld = published;
            return true;
        }
        if (!g_kernelSlot.valid)
        {
            u32 slot = 0;
            if (!CSysTls::AllocSlot(&slot))
                return false;
            g_kernelSlot = {0, slot, 1};
            if (registry != nullptr)
                registry->SetPointerUnlocked(kTaskKernelSymbol, 0, &g_kernelSlot);
        }
        ++g_kernelSlot.useCount;
        g_kernelSlotHeld = &g_kernelSlot;
        return true;
    };
    bool taken = false;
    if (registry != nullptr)
    {
        CCriticalSectionScope lock = registry->LockPointerMap();
        taken = take();
    }
    else
        taken = take();
    if (taken)
        g_kernelSlotReady.store(true, std::memory_order_release);
    return taken;
}

// Drops this module's use of the shared slot; the last use of all frees the OS slot and withdraws the record.
// Under SlotLock.
void ReleaseKernelSlot()
{
    SSharedTlsSlot* held = g_kernelSlotHeld;
    if (held == nullptr)
        return;
    CSharedRegistry* registry = GetSharedRegistry();
    auto drop = [&]
    {
        if (held->useCount > 0 && --held->useCount == 0)
        {
            if (registry != nullptr && registry->FindPointerUnlocked(kTaskKernelSymbol, 0) == held)
                registry->SetPointerUnlocked(kTaskKernelSymbol, 0, nullptr);
            CSysTls::FreeSlot(held->slot);
            held->valid = 0;
        }
    };
    if (registry != nullptr)
    {
        CCriticalSectionScope lock = registry->LockPointerMap();
        drop();
    }
    else
        drop();
    // An adopted slot stays with the module that published it; this module forgets it.
    if (held != &g_kernelSlot || !g_kernelSlot.valid)
    {
        g_kernelSlotReady.store(false, std::memory_order_release);
        g_kernelSlot = {0, 0, 0};
    }
    g_kernelSlotHeld = nullptr;
}

// Where an exception that escaped a worker ends: the crash reporter takes its report here, with the routing names
// below, and the process ends at once with exit code 1.
[[noreturn]] void HandleWorkerException(const char* routingName, const char* displayName)
{
    CrashReporter::HandleEscapedException(routingName, displayName);
}

// Spins for a number of pauses that doubles with every empty round up to limit, so that idle threads leave the
// cache lines of busy queues alone; reset to 1 when work turns up.
void BackOff(u32* pauses, u32 limit)
{
    for (u32 i = 0; i < *pauses; ++i)
        CSysThread::Pause();
    if (*pauses < limit)
        *pauses *= 2;
}
} // namespace

i64 DefaultTaskNumcores(u32 processorCount)
{
    return static_cast<i64>(processorCount) - 1;
}

u32 ComputeTaskWorkerCount(u32 processorCount, i64 numcores)
{
    const i64 byProcessors = static_cast<i64>(processorCount) - 2 > 1 ? static_cast<i64>(processorCount) - 2 : 1;
    const i64 bySetting = numcores > 1 ? numcores : 1;
    return static_cast<u32>(byProcessors < bySetting ? byProcessors : bySetting);
}

CTaskScheduler* GetTaskScheduler()
{
    return g_currentScheduler.load(std::memory_order_acquire);
}

void SetTaskScheduler(CTaskScheduler* scheduler)
{
    g_currentScheduler.store(scheduler, std::memory_order_release);
}

CTaskKernel* GetThreadTaskKernel()
{
    if (!g_kernelSlotReady.load(std::memory_order_acquire))
        return nullptr;
    return static_cast<CTaskKernel*>(GetSharedTlsValue(g_kernelSlot));
}

// ---- Gate -------------------------------------------------------------------------------------------------------

void CTaskGate::Init()
{
    m_open.store(1, std::memory_order_seq_cst);
}

u64 CTaskGate::Close()
{
    CCriticalSectionScope lock(m_section);
    m_open.store(0, std::memory_order_seq_cst);
    return m_round;
}

void CTaskGate::Wait(u64 round)
{
    CCriticalSectionScope lock(m_section);
    // Counted under the lock: a wake, which takes the lock too, cannot fall between the count and the wait.
    m_sleepers.fetch_add(1, std::memory_order_release);
    while (m_round == round)
        m_condition.Wait(&m_section, kGateWaitMs);
    m_sleepers.fetch_sub(1, std::memory_order_release);
}

void CTaskGate::Wake()
{
    if (m_open.load(std::memory_order_seq_cst) != 0)
        return;
    bool wake = false;
    {
        CCriticalSectionScope lock(m_section);
        if (m_open.load(std::memory_order_relaxed) == 0)
        {
            m_open.store(1, std::memory_order_seq_cst);
            ++m_round;
            wake = true;
        }
    }
    if (wake)
        m_condition.WakeAll();
}

// ---- Context ----------------------------------------------------------------------------------------------------

int CTaskKernel::Submit(TaskEntryFn entry, void* data, u64 argument, std::atomic<u64>* doneCounter,
                        std::atomic<u64>* waitCounter, i32 workerIndex, u32 workerMask, u32 queueIndex,
                        const char* label, u32 tagWord)
{
    CTaskQueue* target = m_scheduler->ResolveTarget(this, workerIndex, queueIndex, false);
    if (target == nullptr || entry == nullptr)
        return 0;
    const STaskDesc task = {entry, data, argument, workerMask, tagWord, label, waitCounter, doneCounter};
    return m_scheduler->PushTask(target, task);
}

int CTaskKernel::RunOne()
{
    const int ran = RunNext(false);
    ReleaseHeldDone();
    return ran;
}

int CTaskKernel::RunNext(bool holdDone, bool* sawTasks)
{
    CTaskQueue* const* queues = m_serviceList.Data();
    const u64 queueCount = m_serviceList.Count();
    const u32 myBit = 1u << (m_index & 31);
    for (u64 q = 0; q < queueCount; ++q)
    {
        CTaskQueue* queue = queues[q];
        i64 handled = 0;
        STaskDesc task;
        while (queue->Pop(&task))
        {
            m_flags |= kFlagRunning;
            if (task.waitCounter != nullptr && task.waitCounter->load(std::memory_order_acquire) != 0)
            {
                // The parked task may wait for the held counter itself.
                ReleaseHeldDone();
                while (!m_parking->Push(task))
                    CThread::Sleep(kFullQueueRetryMs);
                m_scheduler->WakeGate();
            }
            else if (task.workerMask & myBit)
            {
                if (task.doneCounter != m_heldCounter)
                    ReleaseHeldDone();
                task.entry(this, &task);
                if (task.doneCounter != nullptr)
                {
                    if (holdDone && (m_heldCounter == nullptr || m_heldCounter == task.doneCounter))
                    {
                        m_heldCounter = task.doneCounter;
                        ++m_heldCount;
                    }
                    else
                        task.doneCounter->fetch_sub(1, std::memory_order_acq_rel);
                }
                m_flags &= ~kFlagRunning;
                return 1;
            }
            else
            {
                ReleaseHeldDone();
                // Another context must run it. While this one held it, its queue looked empty to a worker that was
                // about to sleep: the gate is opened again so that such a worker looks once more.
                while (!queue->Push(task))
                    CThread::Sleep(kFullQueueRetryMs);
                m_scheduler->WakeGate();
            }
            m_flags &= ~kFlagRunning;
            if (sawTasks != nullptr)
                *sawTasks = true;
            ++handled;
            const i64 queued = queue->GetCount();
            if (handled > (queued > 0 ? queued : 0))
                break;
        }
    }
    return 0;
}

void CTaskKernel::WaitForCounter(const std::atomic<u64>* counter, const char* label)
{
    (void)label;
    if (counter == nullptr)
        return;
    u32 idle = 0;
    u32 pauses = 1;
    for (;;)
    {
        // Decrements of the awaited counter that this context holds count as done: when they are all that is left,
        // they are given back and the wait ends.
        const u64 held = m_heldCounter == counter ? m_heldCount : 0;
        if (counter->load(std::memory_order_acquire) == held)
            break;
        if (RunNext(true))
        {
            idle = 0;
            pauses = 1;
            continue;
        }
        // Nothing to run: what this context holds goes back, a nested wait elsewhere may be waiting for it.
        ReleaseHeldDone();
        BackOff(&pauses, kWaiterPauseLimit);
        // Where threads outnumber processors, the thread that runs the awaited task may need this one's processor.
        if (++idle >= kIdleRoundsBeforeYield)
        {
            CSysThread::YieldSlice();
            idle = 0;
        }
    }
    // Nothing is held back past the wait: the caller may go on to wait for any counter by other means.
    ReleaseHeldDone();
}

bool CTaskKernel::HasQueuedTasks() const
{
    for (const CTaskQueue* queue : m_serviceList)
        if (queue->GetCount() > 0)
            return true;
    return false;
}

// ---- Worker -----------------------------------------------------------------------------------------------------

const char* CTaskKernelThread::GetName() const
{
    return "Task Kernel";
}

void CTaskKernelThread::Run()
{
    CCrashGuard crashGuard(kCrashRoutingProgrammers, kCrashDisplayProgrammers);
    try
    {
        RunLoop();
    }
    catch (abi::__forced_unwind&)
    {
        throw;
    }
    catch (...)
    {
        HandleWorkerException(kCrashRoutingProgrammers, kCrashDisplayProgrammers);
    }
}

void CTaskKernelThread::RunLoop()
{
    SetThreadKernel(&m_context);
    u32 idle = 0;
    u32 pauses = 1;
    for (;;)
    {
        const bool running = ShouldRun();
        if (!running && m_context.GetLocalQueue()->GetCount() <= 0)
            break;
        // Tasks that this worker took but had to park or put back count as queued work, as any other task would
        // have been run: the look that found nothing also counts what the queues hold, without a second pass over
        // the lines that submitters write.
        bool sawTasks = false;
        if (m_context.RunNext(true, &sawTasks))
        {
            idle = 0;
            pauses = 1;
            continue;
        }
        // Stopping, with nothing this worker can run left in its local queue.
        if (!running)
            break;
        if (sawTasks)
            idle = 0;
        else
            ++idle;
        // Held decrements outlast a few empty looks: a submitter that is still queueing tasks of the same counter
        // is not met by one decrement per task, and a waiter sees them within a few rounds.
        if (idle >= kIdleRoundsBeforeRelease)
            m_context.ReleaseHeldDone();
        if (idle == 0)
            pauses = 1;
        if (m_gate != nullptr && idle > kIdleRoundsBeforeSleep)
        {
            // Closed first and counted again: a task or a stop request that comes before the close is seen here,
            // one that comes after it finds the gate closed and opens it.
            const u64 round = m_gate->Close();
            if (ShouldRun() && !m_context.HasQueuedTasks())
                m_gate->Wait(round);
            idle = 0;
            pauses = 1;
        }
        else if (idle > kWorkerSpinRounds)
            // Past a short spin the worker gives its processor away between looks: where workers outnumber
            // processors, the threads with work (a submitter, a waiter) get it.
            CSysThread::YieldSlice();
        else
            BackOff(&pauses, kWorkerPauseLimit);
    }
    m_context.ReleaseHeldDone();
    SetThreadKernel(nullptr);
}

// ---- Scheduler --------------------------------------------------------------------------------------------------

CTaskScheduler::~CTaskScheduler()
{
    Shutdown();
}

ErrCode CTaskScheduler::Init(u32 globalCapacity, u32 localCapacity, u32 parkingCapacity, u32 syncCounterCount,
                             u32 workerCount, bool gate)
{
    if (GetFlags() & kFlagInitialised)
        return ZYR_RAISE(kCodeError, "The task kernel is already set up");
    if (globalCapacity < 2 || localCapacity < 2 || parkingCapacity < 2 || workerCount == 0)
        return ZYR_RAISE(kCodeError, "Task kernel set-up with global %u, local %u, parking %u slots and %u workers",
                         globalCapacity, localCapacity, parkingCapacity, workerCount);
    const u64 taskCounters = static_cast<u64>(localCapacity) * (static_cast<u64>(workerCount) + 1);
    constexpr u32 kMax = CTaskQueue::kMaxCapacity;
    if (taskCounters > kMax || globalCapacity > kMax || localCapacity > kMax || parkingCapacity > kMax ||
        syncCounterCount > kMax)
        return ZYR_RAISE(kCodeError, "Task kernel set-up past the slot index range");

    CAllocator* current = GetCurrentAllocator();
    const SAllocatorSet* set = GetAllocatorSet();
    CAllocator* system = set != nullptr ? set->allocators[0] : nullptr;
    if (current == nullptr || system == nullptr)
        return ZYR_RAISE(kTaskKernelSetupError, "No allocator for the task kernel");

    // 1. The main thread's context, published in the shared per-thread slot.
    {
        CCriticalSectionScope lock(SlotLock());
        if (g_mainContext != nullptr || GetThreadTaskKernel() != nullptr)
            return ZYR_RAISE(kCodeError, "A task kernel is already running in this process");
        void* memory = system->Allocate(sizeof(CTaskKernel));
        if (memory == nullptr)
            return ZYR_RAISE(kTaskKernelSetupError, "No memory for the main thread's task-kernel context");
        m_mainContext = new (memory) CTaskKernel();
        m_mainAllocator = system;
        if (!AcquireKernelSlot())
        {
            m_mainContext->~CTaskKernel();
            system->Free(memory);
            m_mainContext = nullptr;
            m_mainAllocator = nullptr;
            return ZYR_RAISE(kTaskKernelSetupError, "No thread-local slot for the task kernel");
        }
        SetThreadKernel(m_mainContext);
        g_mainContext = m_mainContext;
    }
    m_allocator = current;

    // 2-7. Queues, counter pools, arrays, gate and workers.
    bool ok = m_parking.Init(parkingCapacity, current) && m_syncCounters.Init(syncCounterCount, kSyncCounterSlotSize) &&
              m_taskCounters.Init(static_cast<u32>(taskCounters), kTaskCounterSlotSize);
    for (CTaskQueue& queue : m_global)
        ok = ok && queue.Init(globalCapacity, current);
    ok = ok && m_contexts.Reserve(workerCount + 1) && m_threads.Reserve(workerCount);
    if (gate)
    {
        m_flags.fetch_or(kFlagGate, std::memory_order_relaxed);
        m_gate.Init();
    }
    for (u32 i = 0; ok && i < workerCount; ++i)
    {
        void* memory = current->Allocate(sizeof(CTaskKernelThread));
        if (memory == nullptr)
        {
            ok = false;
            break;
        }
        CTaskKernelThread* thread = new (memory) CTaskKernelThread(gate ? &m_gate : nullptr);
        m_threads.Add(thread);
        m_contexts.Add(thread->GetContext());
    }
    if (ok)
        m_contexts.Add(m_mainContext);
    // 8. Each context's local queue and service list.
    ok = ok && BuildContexts(localCapacity);
    if (!ok)
    {
        ReleaseAll();
        return ZYR_RAISE(kTaskKernelSetupError, "No memory for the task kernel's queues, counters or workers");
    }

    // 9. Running.
    m_flags.fetch_or(kFlagInitialised, std::memory_order_release);
    for (CTaskKernelThread* thread : m_threads)
    {
        if (!thread->Start(0))
        {
            Shutdown();
            return ZYR_RAISE(kTaskKernelSetupError, "The system refused a task-kernel worker thread");
        }
    }
    return kOk;
}

bool CTaskScheduler::BuildContexts(u32 localCapacity)
{
    const u32 contextCount = static_cast<u32>(m_contexts.Count());
    const u32 workerCount = contextCount - 1;
    for (u32 i = 0; i < contextCount; ++i)
    {
        CTaskKernel* context = m_contexts[i];
        context->m_scheduler = this;
        context->m_flags = context == m_mainContext ? CTaskKernel::kFlagMainThread : 0;
        context->m_index = i;
        context->m_parking = &m_parking;
        if (!context->m_local.Init(localCapacity, m_allocator))
            return false;
    }
    for (u32 i = 0; i < contextCount; ++i)
    {
        CTaskKernel* context = m_contexts[i];
        CArray<CTaskQueue*>& list = context->m_serviceList;
        list.Clear();
        if (!list.Reserve(contextCount + 5))
            return false;
        list.Add(&m_global[0]);
        list.Add(&context->m_local);
        for (u32 k = 1; k < contextCount; ++k)
            list.Add(&m_contexts[(i + k) % contextCount]->m_local);
        list.Add(&m_parking);
        list.Add(&m_global[1]);
        list.Add(&m_global[2]);
        if (i < workerCount)
            list.Add(&m_global[3]);
    }
    return true;
}

void CTaskScheduler::SetSpread(bool spread)
{
    if (spread)
        m_flags.fetch_or(kFlagSpread, std::memory_order_relaxed);
    else
        m_flags.fetch_and(~kFlagSpread, std::memory_order_relaxed);
}

void CTaskScheduler::DrainGlobalQueues()
{
    CTaskKernel* context = GetThreadTaskKernel();
    for (CTaskQueue& queue : m_global)
    {
        while (queue.GetCount() > 0)
        {
            if (context != nullptr && context->GetScheduler() == this)
                context->RunOne();
            CSysThread::YieldSlice();
        }
    }
}

void CTaskScheduler::Shutdown()
{
    if (!(GetFlags() & kFlagInitialised))
        return;
    // 1-2. Every worker is asked to stop at once, so that they all empty their queues together, then joined.
    for (CTaskKernelThread* thread : m_threads)
        thread->RequestStop();
    WakeGate();
    for (CTaskKernelThread* thread : m_threads)
        thread->Stop(true);
    ReleaseAll();
}

void CTaskScheduler::ReleaseAll()
{
    // 3. Local queues and service lists.
    for (CTaskKernel* context : m_contexts)
    {
        context->m_local.Free();
        context->m_serviceList.Free();
    }
    // 4. Worker threads.
    for (CTaskKernelThread* thread : m_threads)
    {
        thread->~CTaskKernelThread();
        m_allocator->Free(thread);
    }
    m_threads.Free();
    m_contexts.Free();
    // 5-6. Global and parking queues, counter pools, gate.
    m_parking.Free();
    for (CTaskQueue& queue : m_global)
        queue.Free();
    m_syncCounters.Free();
    m_taskCounters.Free();
    m_flags.fetch_and(~kFlagGate, std::memory_order_relaxed);
    // 7. The main thread's context and its per-thread slot.
    {
        CCriticalSectionScope lock(SlotLock());
        if (m_mainContext != nullptr)
        {
            if (GetThreadTaskKernel() == m_mainContext)
                SetThreadKernel(nullptr);
            m_mainContext->~CTaskKernel();
            m_mainAllocator->Free(m_mainContext);
            if (g_mainContext == m_mainContext)
                g_mainContext = nullptr;
            m_mainContext = nullptr;
            m_mainAllocator = nullptr;
            ReleaseKernelSlot();
        }
    }
    // 8. Uninitialised.
    m_flags.fetch_and(~kFlagInitialised, std::memory_order_release);
    m_allocator = nullptr;
}

CTaskQueue* CTaskScheduler::ResolveTarget(const CTaskKernel* submitter, i32 workerIndex, u32 queueIndex, bool spread)
{
    const u64 contextCount = m_contexts.Count();
    if (workerIndex != kTaskNoWorker)
    {
        if (workerIndex >= 0 && static_cast<u64>(workerIndex) < contextCount)
            return &m_contexts[static_cast<u32>(workerIndex)]->m_local;
    }
    else if (queueIndex < kTaskGlobalQueueCount && contextCount != 0)
    {
        if (queueIndex == 1 && submitter != nullptr)
            return const_cast<CTaskQueue*>(&submitter->m_local);
        if (queueIndex == 1 && spread)
            // The count fits 32 bits (Init caps the contexts), so the rotation takes a 32-bit division.
            return &m_contexts[m_rotation.fetch_add(1, std::memory_order_relaxed) % static_cast<u32>(contextCount)]
                        ->m_local;
        return &m_global[queueIndex];
    }
    ReportError(ZYR_RAISE(kCodeError, "A task was submitted to worker %d, queue %u of a kernel with %u contexts",
                          workerIndex, queueIndex, static_cast<u32>(contextCount)));
    return nullptr;
}

int CTaskScheduler::PushTask(CTaskQueue* target, const STaskDesc& task)
{
    if (task.doneCounter != nullptr)
        task.doneCounter->fetch_add(1, std::memory_order_acq_rel);
    if (!target->Push(task))
    {
        if (task.doneCounter != nullptr)
            task.doneCounter->fetch_sub(1, std::memory_order_acq_rel);
        return 0;
    }
    WakeGate();
    return 1;
}

int CTaskScheduler::Submit(TaskEntryFn entry, void* data, u64 argument, std::atomic<u64>* doneCounter,
                           std::atomic<u64>* waitCounter, i32 workerIndex, u32 workerMask, u32 queueIndex,
                           const char* label, u32 tagWord)
{
    const u32 flags = GetFlags();
    if (!(flags & kFlagInitialised))
        return 0;
    CTaskQueue* target = ResolveTarget(nullptr, workerIndex, queueIndex, (flags & kFlagSpread) != 0);
    if (target == nullptr || entry == nullptr)
        return 0;
    const STaskDesc task = {entry, data, argument, workerMask, tagWord, label, waitCounter, doneCounter};
    return PushTask(target, task);
}

u32 CTaskScheduler::SubmitBatch(const STaskDesc* tasks, u32 count, i32 workerIndex, u32 queueIndex)
{
    const u32 flags = GetFlags();
    if (!(flags & kFlagInitialised) || tasks == nullptr || count == 0)
        return 0;
    std::atomic<u64>* doneCounter = tasks[0].doneCounter;
    for (u32 i = 0; i < count; ++i)
        if (tasks[i].entry == nullptr || tasks[i].doneCounter != doneCounter)
        {
            ReportError(
                ZYR_RAISE(kCodeError, "Task %u of a batch of %u has no entry or another done counter", i, count));
            return 0;
        }
    const bool spread = (flags & kFlagSpread) != 0 && workerIndex == kTaskNoWorker && queueIndex == 1;
    CTaskQueue* target = spread ? nullptr : ResolveTarget(nullptr, workerIndex, queueIndex, false);
    if (!spread && target == nullptr)
        return 0;
    const u32 contextCount = static_cast<u32>(m_contexts.Count());
    u32 rotation = spread ? m_rotation.fetch_add(count, std::memory_order_relaxed) : 0;
    if (doneCounter != nullptr)
        doneCounter->fetch_add(count, std::memory_order_acq_rel);
    u32 queued = 0;
    while (queued < count)
    {
        CTaskQueue* queue = spread ? &m_contexts[rotation++ % contextCount]->m_local : target;
        if (!queue->Push(tasks[queued]))
            break;
        ++queued;
    }
    if (doneCounter != nullptr && queued < count)
        doneCounter->fetch_sub(count - queued, std::memory_order_acq_rel);
    if (queued != 0)
        WakeGate();
    return queued;
}

STaskCounter* CTaskScheduler::NewTaskCounter()
{
    STaskCounter* counter = static_cast<STaskCounter*>(m_taskCounters.Take());
    if (counter == nullptr)
        return nullptr;
    counter->refCount.store(1, std::memory_order_relaxed);
    counter->state.store(0, std::memory_order_relaxed);
    counter->data = nullptr;
    return counter;
}

u32 CTaskScheduler::NewTaskCounters(STaskCounter** out, u32 count)
{
    const u32 taken = m_taskCounters.TakeBatch(reinterpret_cast<void**>(out), count);
    for (u32 i = 0; i < taken; ++i)
    {
        out[i]->refCount.store(1, std::memory_order_relaxed);
        out[i]->state.store(0, std::memory_order_relaxed);
        out[i]->data = nullptr;
    }
    return taken;
}

void CTaskScheduler::FreeTaskCounter(STaskCounter* counter)
{
    if (counter == nullptr || !m_taskCounters.Contains(counter))
        return;
    if (counter->state.exchange(kTaskCounterReturned, std::memory_order_acq_rel) == kTaskCounterReturned)
        return;
    m_taskCounters.Give(counter);
}

std::atomic<u64>* CTaskScheduler::AllocSyncCounter()
{
    void* record = m_syncCounters.Take();
    if (record == nullptr)
        return nullptr;
    std::atomic<u64>* counter = static_cast<std::atomic<u64>*>(record);
    counter->store(0, std::memory_order_relaxed);
    return counter;
}

void CTaskScheduler::FreeSyncCounter(std::atomic<u64>* counter)
{
    if (counter != nullptr)
        m_syncCounters.Give(counter);
}

STaskCounter* TaskKernelNewTaskCounter(CTaskScheduler* scheduler)
{
    if (scheduler == nullptr)
        scheduler = GetTaskScheduler();
    return scheduler != nullptr ? scheduler->NewTaskCounter() : nullptr;
}

void TaskKernelFreeTaskCounter(CTaskScheduler* scheduler, STaskCounter* counter)
{
    if (scheduler == nullptr)
        scheduler = GetTaskScheduler();
    if (scheduler != nullptr)
        scheduler->FreeTaskCounter(counter);
}
} // namespace NZyrEngine
