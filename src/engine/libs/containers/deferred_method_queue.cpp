/*
 * Sets up and gives back the storage of a queue of deferred calls. Init takes slots, future
 * records, an optional argument buffer and a pending list from one allocator, then threads the
 * slots and records into index-linked free lists. Release returns the first three, while the
 * pending list stays until the next Init or the destructor.
 */
#include "containers/deferred_method_queue.h"

#include "memory/allocator_set.h"

#include <limits>
#include <new>

namespace NZyrEngine
{
namespace
{
constexpr u64 kSlotAlignment = 64;
constexpr u64 kBufferAlignment = 64;
constexpr u64 kFuturesPerSlot = 2;
} // namespace

CDeferredMethodQueue::CDeferredMethodQueue()
    : m_pending(kDefaultArrayGrowStep), m_argumentAllocator(GetCurrentAllocator())
{
}

CDeferredMethodQueue::~CDeferredMethodQueue()
{
    Release();
    // Release leaves the pending list alone, so its storage is given back here.
    m_pending.Free();
}

bool CDeferredMethodQueue::Init(u64 slotCount, u64 bufferBytes, CAllocator* allocator)
{
    // This runs before the arguments are checked, so a rejected call also leaves the queue without
    // its earlier storage.
    Release();
    // Slot and record indexes are 32-bit and signed, with -1 for none.
    constexpr u64 kMaxSlots = static_cast<u64>(std::numeric_limits<i32>::max()) / kFuturesPerSlot;
    // With two records per slot the limit is 1073741823 slots, which keeps the highest record
    // index at 2147483645, within an i32.
    if (allocator == nullptr || slotCount == 0 || slotCount > kMaxSlots)
        return false;
    CAllocatorScope scope(allocator);
    const u64 futureCount = slotCount * kFuturesPerSlot;
    auto* slots = static_cast<SDeferredCallSlot*>(
        allocator->AllocateAligned(kSlotAlignment, slotCount * sizeof(SDeferredCallSlot)));
    // Each allocation is tried only after the one before it succeeded, so on a failure the later
    // pointers are null.
    auto* futures = static_cast<SFutureRecord*>(
        slots != nullptr ? allocator->AllocateAligned(alignof(SFutureRecord), futureCount * sizeof(SFutureRecord))
                         : nullptr);
    void* buffer =
        futures != nullptr && bufferBytes != 0 ? allocator->AllocateAligned(kBufferAlignment, bufferBytes) : nullptr;
    bool pendingReady = false;
    // A null buffer is a failure only when bytes were asked for.
    if (futures != nullptr && (bufferBytes == 0 || buffer != nullptr))
    {
        m_pending.Free();
        m_pending.block.allocator = allocator;
        m_pending.expand = 0;
        pendingReady = m_pending.Reset(0, slotCount);
    }
    if (!pendingReady)
    {
        allocator->FreeAligned(buffer);
        allocator->FreeAligned(futures);
        allocator->FreeAligned(slots);
        return false;
    }
    m_pending.expand = 0;

    // The members from here on are written only once every allocation has succeeded; a failure
    // above leaves them as Release set them.
    m_allocator = allocator;
    m_slots = slots;
    m_slotCount = slotCount;
    for (u64 i = 0; i < slotCount; ++i)
    {
        SDeferredCallSlot& slot = *new (&slots[i]) SDeferredCallSlot();
        // With 4 slots the links run 1, 2, 3, -1.
        slot.link = {i + 1 < slotCount ? static_cast<i32>(i + 1) : -1, 0};
    }
    // Slot 0 is the queue's empty entry; the free list runs from slot 1 in order.
    slots[0].link = {-1, 0};
    m_control.head = {0, 0};
    m_control.tail = {0, 0};
    // A single slot is used up by the empty entry, so the free list then starts at -1.
    m_control.freeHead = {slotCount > 1 ? 1 : -1, 0};

    m_futures = futures;
    m_futureCount = futureCount;
    for (u64 i = 0; i < futureCount; ++i)
    {
        SFutureRecord* record = new (&futures[i]) SFutureRecord();
        record->link = {i + 1 < futureCount ? static_cast<i32>(i + 1) : -1, 0};
    }
    // Unlike the slots, no record is set aside: the free list starts at 0.
    m_futureFreeHead = {0, 0};

    m_argumentBuffer = buffer;
    m_argumentBytes = buffer != nullptr ? bufferBytes : 0;
    m_argumentAllocator = allocator;
    m_counters[0] = m_counters[1] = m_counters[2] = 0;
    return true;
}

void CDeferredMethodQueue::Release()
{
    // A null allocator means there is no storage, so a second call does nothing.
    if (m_allocator == nullptr)
        return;
    CAllocatorScope scope(m_allocator);
    m_allocator->FreeAligned(m_slots);
    m_slots = nullptr;
    m_slotCount = 0;
    m_control = {};
    // The future nodes are in no list: their memory goes back without running destructors.
    m_allocator->FreeAligned(m_futures);
    m_futures = nullptr;
    m_futureCount = 0;
    m_futureFreeHead = {-1, 0};
    if (m_argumentBuffer != nullptr && m_argumentAllocator != nullptr)
        m_argumentAllocator->FreeAligned(m_argumentBuffer);
    m_argumentBuffer = nullptr;
    m_argumentBytes = 0;
    // Cleared last, because the frees above go through it.
    m_allocator = nullptr;
}
} // namespace NZyrEngine
