#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/linked_list.h"

namespace NZyrEngine
{
// The base of the records through which a caller waits for the result of a deferred call.
class CFutureBase : public CLinkedNode<CFutureBase>
{
};

// A free-list or queue position: an index (-1 for none) and a tag that changes on reuse.
struct SQueueIndex
{
    i32 index;
    i32 tag;
};

// The head, tail and free list of the call-slot queue, on a cache line of its own.
struct alignas(64) SSlotQueueControl
{
    SQueueIndex head;
    SQueueIndex tail;
    SQueueIndex freeHead;
};

// One 64-byte call slot: its link in the queue or the free list, and room for one recorded call.
struct alignas(64) SDeferredCallSlot
{
    SQueueIndex link;
    u8 call[56];
};
static_assert(sizeof(SDeferredCallSlot) == 64);

// One future record: its free-list link and the future's list node.
struct SFutureRecord
{
    SQueueIndex link;
    CFutureBase future;
};
static_assert(sizeof(SFutureRecord) == 40);

// One pending call: its slot, its future record and where its copied arguments start.
struct SPendingCall
{
    i32 slot;
    i32 future;
    u64 argumentOffset;
};
static_assert(sizeof(SPendingCall) == 16);

// A store for method calls recorded now and run later: a pool of 64-byte call
// slots, a pool of future records (two per slot), a fixed-capacity pending
// list and a byte buffer for copied arguments.
class CDeferredMethodQueue
{
public:
    // A queue without storage: no allocator, no slots, empty pools and buffer.
    CDeferredMethodQueue();
    // Releases whatever storage the queue still holds.
    virtual ~CDeferredMethodQueue();
    CDeferredMethodQueue(const CDeferredMethodQueue&) = delete;
    CDeferredMethodQueue& operator=(const CDeferredMethodQueue&) = delete;

    // Takes storage from allocator for slotCount slots (slot 0 the queue's empty entry, 1..n-1 free), 2 x slotCount
    // future records, slotCount pending entries and a bufferBytes argument buffer, releasing earlier storage
    // first; false, with no storage held, when the counts are out of range or an allocation fails.
    bool Init(u64 slotCount, u64 bufferBytes, CAllocator* allocator);
    // Gives the slots, the future records and the argument buffer back to the allocator; nothing before Init.
    void Release();

    // The allocator that owns the storage, null before Init and after Release.
    CAllocator* GetAllocator() const { return m_allocator; }
    // The queue's head, tail and free list.
    const SSlotQueueControl& GetControl() const { return m_control; }
    // The call slots and their number.
    const SDeferredCallSlot* GetSlots() const { return m_slots; }
    u64 GetSlotCount() const { return m_slotCount; }
    // The future records, their number and the head of their free list.
    const SFutureRecord* GetFutures() const { return m_futures; }
    u64 GetFutureCount() const { return m_futureCount; }
    SQueueIndex GetFutureFreeHead() const { return m_futureFreeHead; }
    // The pending list.
    const CArray<SPendingCall>& GetPending() const { return m_pending; }
    // The argument buffer (null when none) and its size in bytes.
    void* GetArgumentBuffer() const { return m_argumentBuffer; }
    u64 GetArgumentBytes() const { return m_argumentBytes; }

private:
    CAllocator* m_allocator = nullptr;
    SSlotQueueControl m_control = {};
    SDeferredCallSlot* m_slots = nullptr;
    u64 m_slotCount = 0;
    SFutureRecord* m_futures = nullptr;
    u64 m_futureCount = 0;
    SQueueIndex m_futureFreeHead = {-1, 0};
    CArray<SPendingCall> m_pending;
    void* m_argumentBuffer = nullptr;
    u64 m_argumentBytes = 0;
    CAllocator* m_argumentAllocator;
    u64 m_counters[3] = {};
};
} // namespace NZyrEngine
