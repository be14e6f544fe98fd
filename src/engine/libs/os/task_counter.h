#pragma once

#include "base/types.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;
class CTaskScheduler;

// State of a task counter returned to its pool; the job layer uses 1 claimed, 2 running and 3 finished.
constexpr u32 kTaskCounterReturned = 4;

// A task's state record, taken from the scheduler's task-counter pool. Task
// spawners hand out STaskHandle records that each hold one reference.
struct STaskCounter
{
    // 1 when taken; the release that drops the last reference returns the counter.
    std::atomic<i32> refCount;
    // 0 when taken, kTaskCounterReturned once returned.
    std::atomic<u32> state;
    // The task's data block.
    void* data;
};
static_assert(sizeof(STaskCounter) == 16);

// A lock-free pool of fixed-size slots made once at set-up. Each slot starts
// with a link word and a taken flag; the caller's record follows at offset 16.
class alignas(64) CTaskSlotPool
{
public:
    // Bytes in front of the caller's record in every slot.
    static constexpr u64 kHeaderSize = 16;

    CTaskSlotPool() = default;
    ~CTaskSlotPool() { Free(); }
    CTaskSlotPool(const CTaskSlotPool&) = delete;
    CTaskSlotPool& operator=(const CTaskSlotPool&) = delete;

    // Takes count zeroed slots of slotSize bytes (a multiple of 8, more than 16) from allocator (the current one
    // when null); false when the memory cannot be had or the sizes are out of range.
    bool Init(u32 count, u32 slotSize, CAllocator* allocator = nullptr);
    // Returns the memory to its allocator; the pool is then empty.
    void Free();
    // Takes a slot; its record (zeroed when the pool was made, else as last left), or null when none is free.
    void* Take();
    // Takes up to count slots with one change of the free-list head, writing their records to out in list order;
    // returns how many were taken (fewer when the pool holds fewer, 0 when it is empty).
    u32 TakeBatch(void** out, u32 count);
    // Gives a slot back by its record; false (nothing changes) for a record that is not a taken slot of this pool.
    bool Give(void* record);
    // True when record is the record of one of this pool's slots.
    bool Contains(const void* record) const;
    // Slots taken and not yet given back.
    i32 GetLiveCount() const { return m_live.load(std::memory_order_relaxed); }
    // Slots in the pool.
    u32 GetCount() const { return m_count; }

private:
    struct SHeader
    {
        std::atomic<u64> link;
        std::atomic<u32> taken;
        u32 reserved;
    };
    static_assert(sizeof(SHeader) == kHeaderSize);

    SHeader* HeaderAt(u32 index) const { return reinterpret_cast<SHeader*>(m_slots + u64(index) * m_slotSize); }

    // Read by every take and give, written only by Init and Free.
    u8* m_slots = nullptr;
    u32 m_count = 0;
    u32 m_slotSize = 0;
    CAllocator* m_allocator = nullptr;
    // Written by every take and give: on a line of their own, so that the reads above stay in every reader's cache.
    alignas(64) std::atomic<u64> m_head{~0ull};
    std::atomic<i32> m_live{0};
};

// Takes a task counter from scheduler's pool (the current scheduler's when null): count 1, state 0; null when the
// pool is empty.
STaskCounter* TaskKernelNewTaskCounter(CTaskScheduler* scheduler = nullptr);
// Returns a task counter to scheduler's pool (the current scheduler's when null); null is ignored.
void TaskKernelFreeTaskCounter(CTaskScheduler* scheduler, STaskCounter* counter);
} // namespace NZyrEngine
