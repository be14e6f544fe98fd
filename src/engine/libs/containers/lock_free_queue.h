#pragma once

#include "base/types.h"

#include <atomic>

namespace NZyrEngine
{
class CAllocator;

// A bounded first-in-first-out queue of pointers for any number of producers
// and consumers, over a fixed ring of 64-byte cells taken once at set-up.
// Every cell carries a sequence number: a producer that finds the cell at its
// position free (sequence = position) claims the position with one
// compare-and-swap on the tail, writes the value and publishes it (sequence =
// position + 1, release); a consumer claims the head position the same way
// once the cell holds a value, reads it and frees the cell for the lap after
// (sequence = position + capacity). A queue made for n slots keeps one back,
// as a dummy, and holds n - 1 values. Push fails when the queue is full and
// Pop when it is empty; neither blocks.
class CLockFreeQueue
{
public:
    CLockFreeQueue() = default;
    ~CLockFreeQueue() { Release(); }
    CLockFreeQueue(const CLockFreeQueue&) = delete;
    CLockFreeQueue& operator=(const CLockFreeQueue&) = delete;

    // Takes slots cells (2 or more) aligned to 64 bytes from allocator and links them empty; false when the memory
    // cannot be had.
    bool Reset(u32 slots, CAllocator* allocator);
    // Returns the cells to their allocator; the queue holds nothing afterwards.
    void Release();
    // Appends value; false when the queue is full or was never set up.
    bool Push(void* value);
    // Takes the oldest value into *value; false when the queue is empty.
    bool Pop(void** value);
    // Values the queue can hold.
    u32 GetCapacity() const { return m_capacity; }

private:
    struct alignas(64) SCell
    {
        std::atomic<u64> sequence;
        void* value;
    };

    SCell* m_cells = nullptr;
    u32 m_capacity = 0;
    CAllocator* m_allocator = nullptr;
    alignas(64) std::atomic<u64> m_tail{0};
    alignas(64) std::atomic<u64> m_head{0};
};
} // namespace NZyrEngine
