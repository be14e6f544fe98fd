#pragma once

#include "base/types.h"

#include <atomic>
#include <type_traits>

namespace NZyrEngine
{
class CAllocator;
class CTaskKernel;
struct STaskDesc;

// A task function: called on the thread that picked the task, with that thread's context and the task.
using TaskEntryFn = void (*)(CTaskKernel* kernel, STaskDesc* task);

// Worker mask that lets a task run on every context.
constexpr u32 kTaskAnyWorker = 0xFFFFFFFFu;
// Worker index that lets the queue index choose where a task goes.
constexpr i32 kTaskNoWorker = -1;

// One task as it travels through the queues (copied by value, 56 bytes).
struct STaskDesc
{
    TaskEntryFn entry;
    // The task's argument pointer.
    void* data;
    // A value carried for the task.
    u64 argument;
    // The task runs only on contexts whose index (modulo 32) has its bit set.
    u32 workerMask;
    // Carried for the caller, not read by the kernel.
    u32 tagWord;
    // Carried for profiling, not read by the kernel.
    const char* label;
    // While non-null and non-zero, the task is not run.
    std::atomic<u64>* waitCounter;
    // Incremented by the submission, decremented after the task ran; may be null.
    std::atomic<u64>* doneCounter;
};
static_assert(sizeof(STaskDesc) == 56);
static_assert(std::is_trivially_copyable_v<STaskDesc>);

// A bounded multi-producer, multi-consumer FIFO of tasks over fixed 64-byte
// slots taken once and never grown. The slots form a ring: each slot carries a
// sequence number that says whether it is free for the push at a position or
// holds the task for the pop at that position, and producers and consumers
// claim positions with one compare-and-swap each. One slot is kept back, so a
// queue of N slots holds at most N - 1 tasks.
class CTaskQueue
{
public:
    // The largest capacity in slots.
    static constexpr u32 kMaxCapacity = 0xFFFFFFFEu;

    CTaskQueue();
    ~CTaskQueue();
    CTaskQueue(const CTaskQueue&) = delete;
    CTaskQueue& operator=(const CTaskQueue&) = delete;

    // Takes capacity slots (64-byte aligned) from allocator (the current one when null) and empties the queue;
    // false when capacity is 0 or above kMaxCapacity, or when the memory cannot be had.
    bool Init(u32 capacity, CAllocator* allocator = nullptr);
    // Returns the slots to their allocator; the queue then refuses every push.
    void Free();
    // Empties the queue. Only while no other thread uses the queue.
    void Reset();
    // Appends a copy of task; 1 when queued, 0 when every slot is taken.
    int Push(const STaskDesc& task);
    // Takes the oldest task into *outTask; 1 when one was taken, 0 when none was ready.
    int Pop(STaskDesc* outTask);
    // Tasks queued: pushes counted as they start, pops as they claim their task; never negative.
    i64 GetCount() const;
    // True when the oldest task is ready to be taken.
    bool HasTask() const;
    // Capacity in slots.
    u32 GetCapacity() const { return m_capacity; }

private:
    struct SControl
    {
        // Position of the next pop.
        alignas(64) std::atomic<u64> head;
        // Position of the next push.
        alignas(64) std::atomic<u64> tail;
    };
    struct alignas(64) SSlot
    {
        // Position p may be pushed into this slot when this is 2p, and its task is ready when this is 2p + 1.
        std::atomic<u64> sequence;
        STaskDesc task;
    };
    static_assert(sizeof(SSlot) == 64);

    SSlot& SlotAt(u64 position) const { return m_slots[position % m_ringSize]; }

    SControl* m_control;
    alignas(8) u8 m_room[sizeof(SControl) + 64];
    SSlot* m_slots = nullptr;
    // Slots in the ring: the capacity less the slot kept back.
    u64 m_ringSize = 0;
    u32 m_capacity = 0;
    CAllocator* m_allocator = nullptr;
};
} // namespace NZyrEngine
