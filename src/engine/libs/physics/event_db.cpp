/*
 * Keeps subscribers in per-key chains and brings posted events to them, either at once or through
 * a store that Flush empties. A recorded post goes through Record into Store when the delivery
 * lock is free; otherwise the record waits in the pending queue until a lock holder runs
 * DrainPending. Flush copies stored events out one by one and passes them to Deliver, which
 * immediate posts call directly. The delivery lock guards the store and its index, not the key
 * table or the chains, whose users must be kept apart by the caller. Nodes are linked by array
 * index, with -1 as the end, so growth of the array does not break a chain.
 */
#include "physics/event_db.h"

#include "containers/sort.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "memory/ring_buffer.h"
#include "os/task_kernel.h"
#include "os/thread.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Longest path text read by RaisePath.
constexpr u64 kMaxPathLength = 127;
// Pauses between two looks at the delivery lock before the thread gives its time slice away.
constexpr u32 kSpinsBeforeYield = 64;

// Hands visit every key a post along path reaches: the whole path, each shorter prefix ending before a '|', the root.
template <class TVisit> void ForEachPathKey(const char* path, const TVisit& visit)
{
    u64 n = 0;
    while (n < kMaxPathLength && path[n] != '\0')
        ++n;
    // For "collision|1f|7" this visits "collision|1f|7", "collision|1f" and "collision". An empty
    // path skips the loop and reaches the root alone.
    while (n != 0)
    {
        // The hash covers the first n characters, so a prefix gives the same key as a subscriber's
        // symbol of that text, with no copy or terminator needed.
        visit(CSymbol64(CSymbol64::HashString(path, CSymbol64::kEmpty, 0, n)));
        do
            --n;
        while (n != 0 && path[n] != '|');
    }
    visit(CSymbol64());
}

// Looks at the delivery lock before a raiser hands its record over instead.
constexpr u32 kLockAttempts = 4;
// Rounds of spinning before every further round gives the time slice away.
constexpr u32 kSpinRounds = 4;

// Waits a little before the next attempt: short spins first, then the time slice, so that waiting raisers leave
// the processor to the lock holder.
void Backoff(u32* round)
{
    // The caller starts the count at 0: calls 1 to 4 spin, the fifth and later ones yield.
    if (++*round > kSpinRounds)
    {
        CSysThread::YieldSlice();
        return;
    }
    for (u32 i = 0; i < kSpinsBeforeYield; ++i)
        __builtin_ia32_pause();
}
} // namespace

CEventDBT_::CEventDBT_(u32 payloadBytes) : m_payloadBytes(payloadBytes), m_allocator(GetCurrentAllocator())
{
    m_pending.Reset(kPendingSlots, m_allocator);
    m_subscribers.Reserve(kInitialSubscribers);
    // Sizes here are in bytes and must cover whole records: 24-byte payloads give 2048 * 24 =
    // 49152 bytes.
    m_payloads.expand = u64(kInitialStored) * payloadBytes;
    m_payloads.Reserve(u64(kInitialStored) * payloadBytes);
    m_index.Reserve(kInitialStored);
    CTaskScheduler* scheduler = GetTaskScheduler();
    const u32 contexts = scheduler != nullptr && scheduler->IsInitialised() && scheduler->GetContextCount() != 0
                             ? scheduler->GetContextCount()
                             : 1;
    for (u32 i = 0; i < contexts; ++i)
    {
        CRingBuffer* ring = NewWith<CRingBuffer>(m_allocator);
        // A ring that fails to initialise is still entered, as null, so that positions in m_rings
        // keep matching the kernel context indices ThreadRing looks up.
        if (ring != nullptr && !ring->Init(kRingBytes, 0))
        {
            DeleteWith(m_allocator, ring);
            ring = nullptr;
        }
        m_rings.Add(ring);
    }
}

CEventDBT_::~CEventDBT_()
{
    // Pending records lie in ring memory and hold ring fences, so the queue must be drained before
    // the rings are deleted.
    LockDelivery();
    DrainPending();
    UnlockDelivery();
    for (CRingBuffer* ring : m_rings)
    {
        if (ring != nullptr)
            DeleteWith(m_allocator, ring);
    }
    CAllocatorScope scope(m_allocator);
    m_rings.Free();
    m_pending.Release();
}

// The lock is not recursive: a thread that already holds it would wait here for ever, so no
// subscriber may be called with it held.
void CEventDBT_::LockDelivery()
{
    u32 round = 0;
    while (!TryLockDelivery())
        Backoff(&round);
}

CRingBuffer* CEventDBT_::ThreadRing()
{
    CTaskKernel* kernel = GetThreadTaskKernel();
    // Context indices mean something only within one scheduler; a kernel of another scheduler
    // could pick a ring that belongs to a different thread.
    if (kernel == nullptr || kernel->GetScheduler() != GetTaskScheduler())
        return nullptr;
    const u32 index = kernel->GetIndex();
    return index < m_rings.Count() ? m_rings[index] : nullptr;
}

void CEventDBT_::Store(u64 key, const void* payload)
{
    // The arrays grow through the allocator that owns them.
    const u64 at = m_payloads.Count();
    // Makes room for one record first; the bytes are filled in by the copy that follows.
    if (!m_payloads.AppendCopies(nullptr, m_payloadBytes))
        return;
    std::memcpy(m_payloads.Data() + at, payload, m_payloadBytes);
    // The index stores a record number, not a byte offset: with 24-byte payloads, offset 72 is
    // record 3. If the entry cannot be added, the payload bytes are taken back so that the byte
    // count stays a multiple of the payload size.
    if (m_index.Add(SStored{key, at / m_payloadBytes}) == nullptr)
        m_payloads.RemoveAt(at, m_payloadBytes);
}

// A pending record is the key in 8 bytes, the payload padded to a multiple of 8, then the fence
// pointer. A 20-byte payload gives 40 bytes: key at 0, payload at 8, fence at 32.
void CEventDBT_::DrainPending()
{
    void* value = nullptr;
    while (m_pending.Pop(&value))
    {
        u8* record = static_cast<u8*>(value);
        u64 key = 0;
        std::memcpy(&key, record, sizeof(key));
        Store(key, record + 8);
        SRingBufferFence* fence = nullptr;
        std::memcpy(&fence, record + PendingRecordBytes() - 8, sizeof(fence));
        // The fence goes last, after Store has copied the payload out, because it keeps the
        // record's ring memory in use.
        ReleaseRingFence(fence);
    }
}

// Tries the lock a few times, then alternates between handing over a ring copy and taking the
// lock, until one of them succeeds. The payload is copied on either route, so the caller's record
// may be gone once this returns.
void CEventDBT_::Record(CSymbol64 key, const void* payload)
{
    // A holder stores briefly: a few short spins usually find the lock free before a record is handed over.
    for (u32 attempt = 0; attempt < kLockAttempts; ++attempt)
    {
        if (TryLockDelivery())
        {
            // The holder's own record is stored before the pending ones, so records of different
            // threads need not be stored in the order they were raised.
            Store(key.Value(), payload);
            DrainPending();
            UnlockDelivery();
            return;
        }
        for (u32 i = 0; i < kSpinsBeforeYield; ++i)
            __builtin_ia32_pause();
    }
    CRingBuffer* ring = ThreadRing();
    u8* pending = nullptr;
    SRingBufferFence* fence = nullptr;
    u32 round = 0;
    for (;;)
    {
        // A copy made in an earlier round is kept, so one call holds at most one ring record.
        // Without a copy, a full ring is tried again next round.
        if (pending == nullptr && ring != nullptr)
        {
            fence = ring->AllocFence();
            if (fence != nullptr)
            {
                pending = static_cast<u8*>(ring->Allocate(PendingRecordBytes(), 16));
                if (pending == nullptr)
                    ReleaseRingFence(fence);
                else
                {
                    const u64 value = key.Value();
                    std::memcpy(pending, &value, sizeof(value));
                    std::memcpy(pending + 8, payload, m_payloadBytes);
                    std::memcpy(pending + PendingRecordBytes() - 8, &fence, sizeof(fence));
                }
            }
        }
        // Handed over: the lock holder stores it (at the latest the next flush drains the queue).
        if (pending != nullptr && m_pending.Push(pending))
            return;
        // Reached when there is no copy or the queue is full. Taking the lock also drains the
        // queue, which makes room for other waiting raisers.
        if (TryLockDelivery())
        {
            // The copy was not queued, so this thread still owns its fence and must release it;
            // the payload is stored from the caller's memory instead.
            if (pending != nullptr)
                ReleaseRingFence(fence);
            Store(key.Value(), payload);
            DrainPending();
            UnlockDelivery();
            return;
        }
        Backoff(&round);
    }
}

void CEventDBT_::Post(CSymbol64 key, const void* payload, u32 mode)
{
    // Any mode other than 1 delivers at once, not just 0.
    if (mode == kPhEventRecorded)
        Record(key, payload);
    else
        Deliver(key, payload);
}

void CEventDBT_::RaisePath(const char* path, const void* payload, u32 mode)
{
    // One record is posted per key: "separated|5|1|0" recorded takes five entries in the store,
    // four for the path and its prefixes and one for the root.
    ForEachPathKey(path, [this, payload, mode](CSymbol64 key) { Post(key, payload, mode); });
}

u64 CEventDBT_::CountPathSubscribers(const char* path) const
{
    // Reads without changing the table, so it may run beside other readers; that rules out
    // FindKey, which may sort, and costs a scan of the keys. Subscribers dropped but not yet swept
    // are left out.
    const auto countKey = [this](CSymbol64 key)
    {
        u64 count = 0;
        for (const SKeyEntry& entry : m_keys)
        {
            if (entry.key != static_cast<i64>(key.Value()))
                continue;
            for (i64 index = entry.first; index != -1; index = m_subscribers[static_cast<u64>(index)].next)
                count += m_subscribers[static_cast<u64>(index)].dropped == 0 ? 1 : 0;
        }
        return count;
    };
    u64 count = 0;
    ForEachPathKey(path, [&count, &countKey](CSymbol64 key) { count += countKey(key); });
    return count;
}

i64 CEventDBT_::FindKey(u64 key)
{
    if (m_keys.IsEmpty())
        return -1;
    if (m_tableFlags & kTableUnsorted)
    {
        // The sort sees the entries through another type, so both must have the same size.
        static_assert(sizeof(SKeyEntry) == sizeof(SKeyValuePair));
        SortKeyValuePairs(reinterpret_cast<SKeyValuePair*>(m_keys.Data()), m_keys.Count());
        m_tableFlags &= ~kTableUnsorted;
    }
    const i64 wanted = static_cast<i64>(key);
    // Finds the first entry not below the wanted key. With keys -5, 3, 9, a search for 3 ends at
    // position 1; a search for 4 ends at position 2, where 9 does not match, and gives -1.
    u64 lo = 0;
    u64 hi = m_keys.Count();
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        if (m_keys[mid].key < wanted)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < m_keys.Count() && m_keys[lo].key == wanted ? static_cast<i64>(lo) : -1;
}

void CEventDBT_::EraseKey(u64 position)
{
    m_keys.RemoveAt(position);
}

// The node must already be out of its chain, because next now links the free list. Its key stays
// behind, which is why Unsubscribe checks the chain as well.
void CEventDBT_::FreeNode(i64 index)
{
    SSubscriber& node = m_subscribers[static_cast<u64>(index)];
    node.callable = {};
    node.dropped = 0;
    node.next = m_freeHead;
    m_freeHead = index;
}

void CEventDBT_::Deliver(CSymbol64 key, const void* payload)
{
    const i64 position = FindKey(key.Value());
    if (position < 0)
        return;
    // Removals wait for the end of the outermost delivery: a subscriber may raise events of this database at once,
    // and the walks above it keep their places in the key table and the chains.
    ++m_delivering;
    for (i64 index = m_keys[static_cast<u64>(position)].first; index != -1;
         index = m_subscribers[static_cast<u64>(index)].next)
    {
        SSubscriber& node = m_subscribers[static_cast<u64>(index)];
        // The subscriber gets the address of its stored context and may change it for later calls.
        // A node dropped by a nested delivery is skipped here.
        if (node.dropped == 0 && node.callable.function != nullptr &&
            node.callable.function(&node.callable.context, payload) != 0)
        {
            m_subscribers[static_cast<u64>(index)].dropped = 1;
            m_dropped = true;
        }
    }
    // Only the outermost delivery sweeps; an inner one would free nodes that outer loops still
    // stand on.
    if (--m_delivering == 0 && m_dropped)
        SweepDropped();
}

void CEventDBT_::SweepDropped()
{
    m_dropped = false;
    // Runs backwards so that erasing entry k moves only entries already visited.
    for (u64 k = m_keys.Count(); k-- > 0;)
    {
        // link points at whichever field leads to the current node, so the first node of a chain
        // is unlinked like any other. After an unlink it already leads to the successor and must
        // not advance.
        i64* link = &m_keys[k].first;
        while (*link != -1)
        {
            const i64 index = *link;
            if (m_subscribers[static_cast<u64>(index)].dropped != 0)
            {
                *link = m_subscribers[static_cast<u64>(index)].next;
                FreeNode(index);
                continue;
            }
            link = &m_subscribers[static_cast<u64>(index)].next;
        }
        if (m_keys[k].first == -1)
            EraseKey(k);
    }
}

i64 CEventDBT_::Subscribe(CSymbol64 key, const SPhEventCallable& callable)
{
    // Adding a node could move the array while Deliver holds a reference into it.
    if (m_delivering != 0)
        return -1;
    CAllocatorScope scope(m_allocator);
    i64 index = m_freeHead;
    const SSubscriber node = {key.Value(), callable, -1, 0};
    if (index != -1)
    {
        m_freeHead = m_subscribers[static_cast<u64>(index)].next;
        m_subscribers[static_cast<u64>(index)] = node;
    }
    else
    {
        if (m_subscribers.Add(node) == nullptr)
            return -1;
        index = static_cast<i64>(m_subscribers.Count() - 1);
    }
    const i64 position = FindKey(key.Value());
    if (position >= 0)
    {
        // New nodes go to the end of the chain, so subscribers of a key are called in the order
        // they subscribed.
        i64* link = &m_keys[static_cast<u64>(position)].first;
        while (*link != -1)
            link = &m_subscribers[static_cast<u64>(*link)].next;
        *link = index;
        return index;
    }
    // Insert at the sorted place (FindKey left the table sorted).
    const i64 signedKey = key.Signed();
    u64 at = 0;
    while (at < m_keys.Count() && m_keys[at].key < signedKey)
        ++at;
    if (!m_keys.InsertAt(at, SKeyEntry{signedKey, index}))
    {
        FreeNode(index);
        return -1;
    }
    return index;
}

// Indices are reused once freed, so a caller must forget an index when its subscription ends, also
// when the subscriber ended it by returning non-zero.
void CEventDBT_::Unsubscribe(i64 index)
{
    if (m_delivering != 0 || index < 0 || static_cast<u64>(index) >= m_subscribers.Count())
        return;
    const i64 position = FindKey(m_subscribers[static_cast<u64>(index)].key);
    if (position < 0)
        return;
    i64* link = &m_keys[static_cast<u64>(position)].first;
    while (*link != -1 && *link != index)
        link = &m_subscribers[static_cast<u64>(*link)].next;
    // A freed node is in no chain, so removing it a second time stops here, unless its slot has
    // been reused.
    if (*link != index)
        return;
    *link = m_subscribers[static_cast<u64>(index)].next;
    if (m_keys[static_cast<u64>(position)].first == -1)
        EraseKey(static_cast<u64>(position));
    FreeNode(index);
}

void CEventDBT_::Reset(const void* owner)
{
    if (m_delivering != 0)
        return;
    if (owner == nullptr)
    {
        // The free list runs through the cleared nodes, so its head must be reset too. Stored
        // events stay and are flushed to whoever has subscribed by then.
        m_keys.Clear();
        m_tableFlags &= ~kTableUnsorted;
        m_subscribers.Clear();
        m_freeHead = -1;
        return;
    }
    for (u64 k = m_keys.Count(); k-- > 0;)
    {
        i64* link = &m_keys[k].first;
        while (*link != -1)
        {
            const i64 index = *link;
            // Compares the context as it is now, which the subscriber may have changed during a
            // call.
            if (m_subscribers[static_cast<u64>(index)].callable.context == owner)
            {
                *link = m_subscribers[static_cast<u64>(index)].next;
                FreeNode(index);
                continue;
            }
            link = &m_subscribers[static_cast<u64>(index)].next;
        }
        if (m_keys[k].first == -1)
            EraseKey(k);
    }
}

void CEventDBT_::Flush()
{
    LockDelivery();
    DrainPending();
    // Fixes the end of this flush, so a subscriber that keeps recording events cannot prolong it.
    const u64 count = m_index.Count();
    UnlockDelivery();
    alignas(16) u8 copy[kMaxPayloadBytes];
    for (u64 i = 0; i < count; ++i)
    {
        // A copy under the lock: other raisers and the subscribers themselves may grow the store meanwhile.
        LockDelivery();
        const SStored stored = m_index[i];
        std::memcpy(copy, m_payloads.Data() + stored.payload * m_payloadBytes, m_payloadBytes);
        UnlockDelivery();
        // Runs without the lock, since a subscriber that records an event has to take it.
        Deliver(CSymbol64(stored.key), copy);
    }
    LockDelivery();
    // Keep what was recorded during the delivery, renumbered from the start of the store.
    m_index.RemoveAt(0, count);
    m_payloads.RemoveAt(0, count * m_payloadBytes);
    // With count 3, an event stored as number 4 during the delivery becomes number 1, matching its
    // payload's new place.
    for (SStored& stored : m_index)
        stored.payload -= count;
    UnlockDelivery();
}
} // namespace NZyrEngine
