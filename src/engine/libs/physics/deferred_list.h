#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/lock_free_queue.h"
#include "containers/symbol64.h"
#include "nodes/physics_node_link.h"
#include "physics/ph_field_params.h"

#include <atomic>

namespace NZyrEngine
{
struct SRingBufferFence;

static_assert(sizeof(SPhConstraintNotification) == 88);

// Collects items (the zone's constraint notifications) that any thread may
// push while a zone step runs, and hands them one at a time to a callback
// under a single lock.
//
// A pusher that finds the lock free takes it (0 -> 1), runs the callback on
// its own item, drains the hand-over queue and stores 0. A pusher that finds
// it busy copies its item once into a 96-byte block behind a fresh fence of
// its own thread's ring buffer (item, then the fence pointer) and enqueues the
// block's address: the holder's drain, or the next push that takes the lock,
// runs the callback on the copy and drops the fence, so the ring reclaims the
// block. Only when no copy can be made (no ring, ring closed or full) or the
// 15-value queue is full does a pusher keep trying the lock. The callback
// therefore always runs under the lock, and the item array needs no lock of
// its own. The lock word is taken with acquire and released with a release
// store, so whatever one holder appended is visible to the next.
class CPhDeferredList
{
public:
    using TCallback = void (*)(CPhDeferredList* list, const SPhConstraintNotification& item);

    // Hand-over copies: 96 bytes, the item then the fence pointer.
    static constexpr u32 kCopyBytes = 96;
    // Queue cells taken at construction (one of them is kept back by the queue).
    static constexpr u32 kQueueCells = 16;

    // An unlocked list whose queue cells come from the current allocator; the callback appends to items.
    CPhDeferredList();
    ~CPhDeferredList() { Release(); }
    CPhDeferredList(const CPhDeferredList&) = delete;
    CPhDeferredList& operator=(const CPhDeferredList&) = delete;

    // Adds one item; returns once the item was processed or handed over to the lock holder.
    void Push(const SPhConstraintNotification& item);
    // Runs the callback on every queued copy and drops each copy's fence; the caller holds the lock.
    void Drain();
    // Drops every queued copy's fence without running the callback, frees the queue cells and empties items.
    void Release();
    // The zone's callback: appends a copy of item to items.
    static void Append(CPhDeferredList* list, const SPhConstraintNotification& item);

    // Takes the lock when it is free (no waiting); true when taken.
    bool TryLock()
    {
        return m_lock.load(std::memory_order_relaxed) == 0 && m_lock.exchange(1, std::memory_order_acquire) == 0;
    }
    // Releases the lock taken by TryLock.
    void Unlock() { m_lock.store(0, std::memory_order_release); }

    // Changes the callback (the zone's is Append).
    void SetCallback(TCallback callback) { m_callback = callback; }
    // Values the hand-over queue can hold (0 when its cells could not be had).
    u32 GetQueueCapacity() const { return m_queue.GetCapacity(); }

    // The items the callback collected; touch them only while holding the lock or with no pusher running.
    CArray<SPhConstraintNotification> items{64};

private:
    // Copies item behind a new fence of the calling thread's ring; null (nothing kept) when the ring cannot.
    static u8* MakeCopy(const SPhConstraintNotification& item, SRingBufferFence** fence);
    static SRingBufferFence* FenceOf(const u8* copy);

    std::atomic<u32> m_lock{0};
    CLockFreeQueue m_queue;
    TCallback m_callback = &Append;
};
} // namespace NZyrEngine
