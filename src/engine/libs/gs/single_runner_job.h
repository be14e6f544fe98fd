#pragma once

#include "base/types.h"
#include "containers/shared_registry.h"
#include "memory/ring_buffer.h"
#include "os/scoped_handles.h"
#include "os/task_counter.h"
#include "os/task_kernel.h"

#include <atomic>
#include <new>
#include <type_traits>

namespace NZyrEngine
{
// States of a single-runner job's task counter (4, returned, is the counter pool's).
constexpr u32 kSingleRunnerQueued = 0;
constexpr u32 kSingleRunnerClaimed = 1;
constexpr u32 kSingleRunnerRunning = 2;
constexpr u32 kSingleRunnerFinished = 3;

// A job record in the spawning thread's ring: the payload, the job's task counter and the fence that keeps the
// record alive until the runner has copied the payload out.
template <class TPayload> struct alignas(64) SGSingleRunnerRecord
{
    TPayload payload;
    STaskCounter* counter;
    SRingBufferFence* fence;
};

// Drops one reference of a task counter, returning it to the scheduler's pool with the last one.
inline void DropSingleRunnerCounter(CTaskScheduler* scheduler, STaskCounter* counter)
{
    if (counter->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        TaskKernelFreeTaskCounter(scheduler, counter);
}

// The task body: whoever moves the counter from queued to claimed runs the payload (copied out first, then the
// fence released so the ring may reuse the record); a runner that finds the job finished or returned only drops
// its references; one that finds it claimed or running by another runner helps the kernel and tries again.
template <class TPayload, void (*Run)(const TPayload&)> void SingleRunnerBody(CTaskKernel* kernel, STaskDesc* desc)
{
    auto* record = static_cast<SGSingleRunnerRecord<TPayload>*>(desc->data);
    STaskCounter* counter = record->counter;
    SRingBufferFence* fence = record->fence;
    CTaskScheduler* scheduler = kernel != nullptr ? kernel->GetScheduler() : GetTaskScheduler();
    u32 expected = kSingleRunnerQueued;
    while (!counter->state.compare_exchange_strong(expected, kSingleRunnerClaimed, std::memory_order_acq_rel))
    {
        if (expected == kSingleRunnerFinished || expected == kTaskCounterReturned)
        {
            ReleaseRingFence(fence);
            DropSingleRunnerCounter(scheduler, counter);
            return;
        }
        if (kernel != nullptr)
            kernel->RunOne();
        expected = kSingleRunnerQueued;
    }
    const TPayload payload = record->payload;
    ReleaseRingFence(fence);
    counter->state.store(kSingleRunnerRunning, std::memory_order_release);
    Run(payload);
    counter->state.store(kSingleRunnerFinished, std::memory_order_release);
    DropSingleRunnerCounter(scheduler, counter);
}

// Copies the payload into a record in the calling thread's ring and queues the body on scheduler (from a worker
// through its own context), with sync as the done counter (may be null). A handle on the job's counter, or an
// empty handle, nothing queued, when the thread has no ring, the ring is locked or full, the counter pool is empty
// or the queue refused the job.
template <class TPayload, void (*Run)(const TPayload&)>
STaskHandle SpawnSingleRunnerJob(CTaskScheduler* scheduler, const TPayload& payload, std::atomic<u64>* sync,
                                 const char* label, u32 colour)
{
    static_assert(std::is_trivially_copyable_v<TPayload>, "a job payload is copied as bytes");
    using TRecord = SGSingleRunnerRecord<TPayload>;
    CRingBuffer* ring = GetSharedThreadRingBuffer();
    if (ring == nullptr || scheduler == nullptr)
        return {};
    SRingBufferFence* fence = ring->AllocFence();
    if (fence == nullptr)
        return {};
    void* memory = (ring->GetStateFlags() & CRingBuffer::kStateScopeOpen) != 0
                       ? nullptr
                       : ring->Allocate(sizeof(TRecord), alignof(TRecord));
    if (memory == nullptr)
    {
        ReleaseRingFence(fence);
        return {};
    }
    STaskCounter* counter = TaskKernelNewTaskCounter(scheduler);
    if (counter == nullptr)
    {
        ReleaseRingFence(fence);
        return {};
    }
    auto* record = new (memory) TRecord{payload, counter, fence};
    counter->data = record;
    // The counter starts with the body's reference; the handle takes one more.
    counter->refCount.fetch_add(1, std::memory_order_relaxed);
    CTaskKernel* kernel = GetThreadTaskKernel();
    const TaskEntryFn body = &SingleRunnerBody<TPayload, Run>;
    const int queued = kernel != nullptr && !kernel->IsMainThread() && kernel->GetScheduler() == scheduler
                           ? kernel->Submit(body, record, sizeof(TRecord), sync, nullptr, kTaskNoWorker,
                                            kTaskAnyWorker, 0, label, colour)
                           : scheduler->Submit(body, record, sizeof(TRecord), sync, nullptr, kTaskNoWorker,
                                               kTaskAnyWorker, 0, label, colour);
    if (queued != 0)
        return STaskHandle(scheduler, counter);
    // Refused: nobody runs the body, so its reference and the handle's go together.
    counter->refCount.store(1, std::memory_order_relaxed);
    DropSingleRunnerCounter(scheduler, counter);
    ReleaseRingFence(fence);
    return {};
}
} // namespace NZyrEngine
