// The reference-counted item pair set.
#include "physics/pair_set.h"

#include "containers/error.h"

namespace NZyrEngine
{
namespace
{
bool SameItem(const SPhItemHandle& a, const SPhItemHandle& b)
{
    return a.IsSameItem(b);
}

// Holds a pair set's spin lock for one scope.
class CPairSetLock
{
public:
    explicit CPairSetLock(CPhPairSet* set) : m_set(set) { m_set->Lock(); }
    ~CPairSetLock() { m_set->Unlock(); }
    CPairSetLock(const CPairSetLock&) = delete;
    CPairSetLock& operator=(const CPairSetLock&) = delete;

private:
    CPhPairSet* m_set;
};
} // namespace

// The lock is not recursive: a thread that holds it may call FindPair, but would spin forever in
// AddPair or RemovePair, which take it themselves.
void CPhPairSet::Lock()
{
    i32 expected = 0;
    // A failed exchange writes the value it saw into expected, so expected must go back to 0
    // before the next try; left at 1, it would match a held lock and let a second thread in.
    // Acquire here pairs with the release in Unlock, so the new holder sees what the last one
    // wrote.
    while (!m_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        expected = 0;
}

void CPhPairSet::Unlock()
{
    m_lock.store(0, std::memory_order_release);
}

// The two items enter the hash differently, so a pair must be in stored order or it is looked for
// in the wrong chain. With a.index 3, b.index 70 and kind 2: 64 ^ 70 is 6, shifted to 384, then
// 384 ^ 1 ^ 0 ^ 3 gives bucket 386.
u16 CPhPairSet::Bucket(const SPhItemHandle& a, const SPhItemHandle& b, u16 kind)
{
    // All in 16-bit arithmetic: left shifts are truncated, b >> 6 is taken on the full index.
    const u16 k = kind;
    const u16 bl = static_cast<u16>(b.index);
    const u16 inner = static_cast<u16>(static_cast<u16>(k << 5) ^ bl);
    const u16 shifted = static_cast<u16>(inner << 6);
    return static_cast<u16>(shifted ^ static_cast<u16>(b.index >> 6) ^ static_cast<u16>(k >> 11) ^
                            static_cast<u16>(a.index));
}

void CPhPairSet::Normalise(const SPhItemHandle** a, const SPhItemHandle** b)
{
    if ((*b)->index < (*a)->index)
    {
        const SPhItemHandle* t = *a;
        *a = *b;
        *b = t;
    }
}

u16 CPhPairSet::FindPair(const SPhItemHandle& a, const SPhItemHandle& b, u16 kind) const
{
    // Bucket can return any 16-bit value, so the heads are indexed only once all of them exist.
    if (m_buckets.Count() != kBuckets)
        return kNone;
    for (u16 i = m_buckets[Bucket(a, b, kind)]; i != kNone; i = m_entries[i].next)
    {
        const SPhPairEntry& e = m_entries[i];
        if (e.kind == kind && SameItem(e.itemA, a) && SameItem(e.itemB, b))
            return i;
    }
    return kNone;
}

ErrCode CPhPairSet::AddPair(const SPhItemHandle& a, const SPhItemHandle& b, u16 kind, f32 value)
{
    const SPhItemHandle* first = &a;
    const SPhItemHandle* second = &b;
    Normalise(&first, &second);
    CPairSetLock hold(this);
    if (m_buckets.Count() != kBuckets)
    {
        // A set that was never reset gets its buckets on first use.
        m_buckets.Clear();
        if (!m_buckets.AppendCopies(&kNone, kBuckets))
            return ZYR_RAISE(kCodeError, "Pair set: the %u bucket heads could not be had", kBuckets);
    }
    const u16 found = FindPair(*first, *second, kind);
    if (found != kNone)
    {
        SPhPairEntry& e = m_entries[found];
        // Stopping at 65,535 keeps the count from wrapping to 0 while the pair is still
        // referenced.
        if (e.references != 0xFFFF)
            ++e.references;
        return kOk;
    }
    const u16 bucket = Bucket(*first, *second, kind);
    // The new entry goes to the front of its chain: its next takes the current head, and the head
    // is moved only once the entry has a slot.
    SPhPairEntry entry = {*first, *second, value, m_buckets[bucket], 1, kind};
    if (m_freeHead != kNone)
    {
        // The slot's next holds the rest of the free list, so it is read before the entry
        // overwrites it.
        const u16 slot = m_freeHead;
        m_freeHead = m_entries[slot].next;
        m_entries[slot] = entry;
        --m_freeCount;
        m_buckets[bucket] = slot;
        m_live.fetch_add(1, std::memory_order_release);
        return kOk;
    }
    // Growth is tried only with the free list empty. The highest slot handed out is 65,534, which
    // keeps 0xFFFF free to mean kNone.
    const u64 slot = m_entries.Count();
    if (slot >= kMaxSlots)
        return ZYR_RAISE(kCodeError, "Pair set: a pair beyond the %u live slots was refused", kMaxSlots);
    if (m_entries.Add(entry) == nullptr)
        return ZYR_RAISE(kCodeError, "Pair set: the entry table could not grow past %llu slots",
                         static_cast<unsigned long long>(slot));
    m_buckets[bucket] = static_cast<u16>(slot);
    m_live.fetch_add(1, std::memory_order_release);
    return kOk;
}

void CPhPairSet::RemovePair(const SPhItemHandle& a, const SPhItemHandle& b, u16 kind)
{
    const SPhItemHandle* first = &a;
    const SPhItemHandle* second = &b;
    Normalise(&first, &second);
    CPairSetLock hold(this);
    if (m_buckets.Count() != kBuckets)
        return;
    // link points at whichever field leads to the current entry, the bucket head or the previous
    // entry's next, so unlinking the first entry needs no special case.
    u16* link = &m_buckets[Bucket(*first, *second, kind)];
    while (*link != kNone)
    {
        const u16 i = *link;
        SPhPairEntry& e = m_entries[i];
        if (e.kind != kind || !SameItem(e.itemA, *first) || !SameItem(e.itemB, *second))
        {
            link = &e.next;
            continue;
        }
        if (--e.references != 0)
            return;
        *link = e.next;
        m_live.fetch_sub(1, std::memory_order_release);
        if (i + 1u != m_entries.Count())
        {
            // The chain already bypasses this slot, so next can be reused for the free list. Slots
            // in the middle are never moved, because chains refer to entries by index.
            e.next = m_freeHead;
            m_freeHead = i;
            ++m_freeCount;
        }
        else
            m_entries.RemoveAt(i);
        return;
    }
}

bool CPhPairSet::HasPair(const SPhItemHandle& a, const SPhItemHandle& b, u16 kind)
{
    if (m_live.load(std::memory_order_acquire) == 0)
        return false;
    const SPhItemHandle* first = &a;
    const SPhItemHandle* second = &b;
    Normalise(&first, &second);
    CPairSetLock hold(this);
    return FindPair(*first, *second, kind) != kNone;
}

bool CPhPairSet::Reset()
{
    // The entry storage is kept, so that a set reset every step allocates nothing once it has grown.
    m_entries.Clear();
    // The free list names slots of the table just cleared, so it has to be dropped along with the
    // entries.
    m_freeHead = kNone;
    m_freeCount = 0;
    m_live.store(0, std::memory_order_release);
    m_buckets.Clear();
    return m_buckets.AppendCopies(&kNone, kBuckets);
}

void CPhPairSet::Release()
{
    m_entries.Free();
    m_buckets.Free();
    m_live.store(0, std::memory_order_release);
    m_freeHead = kNone;
    m_freeCount = 0;
}
} // namespace NZyrEngine
