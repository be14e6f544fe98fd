#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/lock_free_queue.h"
#include "containers/symbol64.h"

#include <atomic>

namespace NZyrEngine
{
class CRingBuffer;

// A subscriber: called as function(&context, payload); a non-zero result unsubscribes it.
struct SPhEventCallable
{
    void* context = nullptr;
    int (*function)(void** context, const void* payload) = nullptr;
};

// Event delivery modes: 0 delivers at once, 1 records for the next flush.
constexpr u32 kPhEventImmediate = 0;
constexpr u32 kPhEventRecorded = 1;

// The subscription table and event store of one event-record type. Events
// are posted under key symbols; a raise posts its payload under the symbol
// of its '|'-separated path, of each prefix that ends before a '|' (longest
// first) and of the root (the empty symbol), so a subscriber to "collision"
// gets every collision-kind event and one to the root every event.
//
// Recorded posts may come from any thread. They serialise on the delivery
// lock (an atomic word taken with compare-and-swap); a thread that finds it
// held copies its record into its own kernel context's ring buffer and hands
// the record to the lock holder through a lock-free queue of 15 pending
// records, so no raiser blocks on a mutex and no event is lost. A thread
// without a kernel context simply retries the lock. Flush delivers the
// events stored when it starts, each from a copy (a subscriber may record new
// events, which grow the store), and keeps the events recorded meanwhile for
// the next flush. Immediate delivery, Flush, Subscribe, Unsubscribe and Reset
// run on one thread at a time (the one that steps the world, under the
// world's registry lock); a subscriber may not subscribe or unsubscribe
// while it is being called: such calls are refused.
class CEventDBT_
{
public:
    // Sizes reserved at construction: subscribers, stored events, pending records and ring bytes per context.
    static constexpr u32 kInitialSubscribers = 128;
    static constexpr u32 kInitialStored = 2048;
    static constexpr u32 kPendingSlots = 16;
    static constexpr u64 kRingBytes = 1024;
    // Longest payload a database carries.
    static constexpr u32 kMaxPayloadBytes = 256;
    // Bit 0 of the table flags: the key table must be sorted before the next search.
    static constexpr u32 kTableUnsorted = 1;

    // A database of payloadBytes-byte records, its memory from the current allocator, with one ring per kernel
    // context (one when there is no kernel).
    explicit CEventDBT_(u32 payloadBytes);
    virtual ~CEventDBT_();
    CEventDBT_(const CEventDBT_&) = delete;
    CEventDBT_& operator=(const CEventDBT_&) = delete;

    // Removes every subscription (owner null) or those whose context is owner.
    virtual void Reset(const void* owner);
    // Posts payload under one key: recorded (mode 1) or delivered at once (mode 0).
    virtual void Post(CSymbol64 key, const void* payload, u32 mode);
    // Posts payload under every key of path (at most 127 characters are read), then under the root.
    void RaisePath(const char* path, const void* payload, u32 mode);
    // The live subscriptions a post along path reaches (those of every key of path and of the root), without
    // sorting the key table.
    u64 CountPathSubscribers(const char* path) const;
    // Subscribes callable to key; its index, or -1 (nothing changed) while a subscriber is being called.
    i64 Subscribe(CSymbol64 key, const SPhEventCallable& callable);
    // Removes subscriber index; nothing for an index that names no subscription or while subscribers are called.
    void Unsubscribe(i64 index);
    // Delivers every event stored so far to its key's subscribers and drops it; events recorded during the
    // delivery stay for the next flush.
    void Flush();

    // Holds the delivery lock as a recorded post does (raisers meanwhile hand their records over), and gives it back.
    void LockDelivery();
    void UnlockDelivery() { m_deliveryLock.store(0, std::memory_order_release); }

    // Events stored and not yet flushed (pending records are counted once stored).
    u64 GetStoredCount() const { return m_index.Count(); }
    // Keys with at least one subscriber.
    u64 GetKeyCount() const { return m_keys.Count(); }
    // The payload size in bytes.
    u32 GetPayloadBytes() const { return m_payloadBytes; }

private:
    struct SKeyEntry
    {
        i64 key;
        i64 first;
    };
    struct SSubscriber
    {
        u64 key;
        SPhEventCallable callable;
        i64 next;
        // Set when the subscriber returned non-zero; unlinked once the delivery is over.
        u64 dropped;
    };
    struct SStored
    {
        u64 key;
        u64 payload;
    };

    // Reads the word first, so that waiting raisers do not keep taking its cache line from the holder.
    bool TryLockDelivery()
    {
        return m_deliveryLock.load(std::memory_order_relaxed) == 0 &&
               m_deliveryLock.exchange(1, std::memory_order_acquire) == 0;
    }
    // Appends one record; the delivery lock is held.
    void Store(u64 key, const void* payload);
    // Stores every pending record; the delivery lock is held.
    void DrainPending();
    void Record(CSymbol64 key, const void* payload);
    void Deliver(CSymbol64 key, const void* payload);
    // Unlinks the dropped subscribers and erases keys left without any.
    void SweepDropped();
    // The key table's entry of key, or -1; sorts the table first when it must.
    i64 FindKey(u64 key);
    void EraseKey(u64 position);
    void FreeNode(i64 index);
    // The ring of the calling thread's kernel context, null when it has none here.
    CRingBuffer* ThreadRing();
    u64 PendingRecordBytes() const { return (8 + u64(m_payloadBytes) + 7) / 8 * 8 + 8; }

    std::atomic<i32> m_deliveryLock{0};
    CLockFreeQueue m_pending;
    i64 m_freeHead = -1;
    CArray<SKeyEntry> m_keys{32};
    u32 m_tableFlags = 0;
    u32 m_payloadBytes;
    CArray<SSubscriber> m_subscribers{kInitialSubscribers};
    CArray<u8> m_payloads{1};
    CArray<SStored> m_index{kInitialStored};
    CArray<CRingBuffer*> m_rings{8};
    // Above 0 while subscribers are being called.
    u32 m_delivering = 0;
    bool m_dropped = false;
    CAllocator* m_allocator;
};

// The database of one record type.
template <class TRecord> class CEventDBT : public CEventDBT_
{
public:
    CEventDBT() : CEventDBT_(sizeof(TRecord)) { static_assert(sizeof(TRecord) <= kMaxPayloadBytes); }
};
} // namespace NZyrEngine
