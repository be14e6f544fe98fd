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
// with a taken flag; the caller's record follows at offset 16. The indices of
// the free slots wait in a ring in the order they were given back: a take
// claims the oldest ones with one compare-and-swap of the ring's head, a give
// appends with one increment of its tail, so takers and givers write lines of
// their own, and a batch take reads its indices from a few adjacent lines.
class alignas(64) CTaskSlotPool
{
public:
    // Bytes in front of the caller's record in every slot.
    static constexpr u64 kHeaderSize = 16;

    CTaskSlotPool() = default;
    ~CTaskSlotPool() { Free(); }
    CTaskSlotPool(const CTaskSlotPool&) = delete;
    CTaskSlotPool& operator=(const CTaskSlotPool&) = delete;

    // Takes count zeroed slots of slotSize bytes (a multiple of 8, more than 16) and their ring from allocator (the
    // current one when null); false when the memory cannot be had or the sizes are out of range.
    bool Init(u32 count, u32 slotSize, CAllocator* allocator = nullptr);
    // Returns the memory to its allocator; the pool is then empty.
    void Free();
    // Takes a slot; its record (zeroed when the pool was made, else as last left), or null when none is free.
    void* Take();
    // Takes up to count slots with one change of the ring's head, writing their records to out in the order they
    // were given back; returns how many were taken (fewer when the pool holds fewer, 0 when it is empty).
    u32 TakeBatch(void** out, u32 count);
    // Gives a slot back by its record; false (nothing changes) for a record that is not a taken slot of this pool.
    bool Give(void* record);
    // True when record is the record of one of this pool's slots.
    bool Contains(const void* record) const;
    // Slots taken and not yet given back (while other threads take and give, a value it passed through).
    i32 GetLiveCount() const;
    // Slots in the pool.
    u32 GetCount() const { return m_count; }

private:
    struct SHeader
    {
        std::atomic<u32> taken;
        u32 reserved[3];
    };
    static_assert(sizeof(SHeader) == kHeaderSize);

    SHeader* HeaderAt(u32 index) const { return reinterpret_cast<SHeader*>(m_slots + u64(index) * m_slotSize); }
    void* RecordAt(u32 index) const { return m_slots + u64(index) * m_slotSize + kHeaderSize; }

    // Read by every take and give, written only by Init and Free. Ring entry p % count holds, for position p of
    // lap p / count, the slot index in its low 32 bits and in its high 32 bits 2 * lap + 1 once given back there,
    // 2 * lap while that position waits for its give.
    u8* m_slots = nullptr;
    std::atomic<u64>* m_ring = nullptr;
    u32 m_count = 0;
    u32 m_slotSize = 0;
    CAllocator* m_allocator = nullptr;
    // Position of the next take, written by takers; and of the next give, written by givers: each on a line of its
    // own, so that the reads above stay in every reader's cache.
    alignas(64) std::atomic<u64> m_head{0};
    alignas(64) std::atomic<u64> m_tail{0};
};

// Takes a task counter from scheduler's pool (the current scheduler's when null): count 1, state 0; null when the
// pool is empty.
STaskCounter* TaskKernelNewTaskCounter(CTaskScheduler* scheduler = nullptr);
// Returns a task counter to scheduler's pool (the current scheduler's when null); null is ignored.
void TaskKernelFreeTaskCounter(CTaskScheduler* scheduler, STaskCounter* counter);
} // namespace NZyrEngine
