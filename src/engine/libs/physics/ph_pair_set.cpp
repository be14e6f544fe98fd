/*
 * Keeps a reference-counted set of unordered item pairs in a chained hash table. A bucket holds
 * the index of its first entry, and an entry's next field threads its bucket chain or, once freed,
 * the free list. Lookups and adds order the two handles first, so both argument orders reach the
 * same chain. Clear has to succeed before pairs can be added; until then lookups find nothing and
 * adds fail.
 */
#include "physics/ph_pair_set.h"

#include "os/thread.h"

namespace NZyrEngine
{
namespace
{
bool SameItem(const SPhItemHandle& x, const SPhItemHandle& y)
{
    return x.index == y.index && x.serial == y.serial;
}
} // namespace

bool CPhPairSet::Clear()
{
    freeHead = kNone;
    liveCount = 0;
    entries.Clear();
    buckets.Clear();
    // Heads start as kNone rather than zero because 0 is a valid entry index.
    return buckets.AppendCopies(&kNone, kBuckets);
}

void CPhPairSet::Release()
{
    buckets.Free();
    entries.Free();
    freeHead = kNone;
    liveCount = 0;
}

void CPhPairSet::Lock()
{
    for (;;)
    {
        // Reset on every turn: a failed exchange stores the value it saw, and a leftover 1 would
        // let the next try succeed on a held lock.
        u32 expected = 0;
        if (spin.compare_exchange_weak(expected, 1, std::memory_order_acquire))
            return;
        CSysThread::YieldSlice();
    }
}

void CPhPairSet::Order(const SPhItemHandle** a, const SPhItemHandle** b)
{
    if ((*b)->index < (*a)->index)
    {
        const SPhItemHandle* t = *a;
        *a = *b;
        *b = t;
    }
}

u32 CPhPairSet::Bucket(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind)
{
    u32 h = a.index * 0x9E3779B1u;
    h ^= b.index * 0x85EBCA77u + (h << 6) + (h >> 2);
    h ^= static_cast<u32>(kind) * 0xC2B2AE3Du;
    // Folds the high half into the low 16 bits that the mask keeps; the mask works because
    // kBuckets is a power of two.
    return (h ^ (h >> 16)) & (kBuckets - 1);
}

u16 CPhPairSet::FindPair(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind) const
{
    if (buckets.Count() != kBuckets)
        return kNone;
    const SPhItemHandle* first = &a;
    const SPhItemHandle* second = &b;
    Order(&first, &second);
    for (u16 i = buckets[Bucket(*first, *second, kind)]; i != kNone; i = entries[i].next)
    {
        const SPhPairEntry& e = entries[i];
        if (e.kind == kind && SameItem(e.a, *first) && SameItem(e.b, *second))
            return i;
    }
    return kNone;
}

bool CPhPairSet::AddPair(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind, f32 margin)
{
    if (buckets.Count() != kBuckets)
        return false;
    if (const u16 found = FindPair(a, b, kind); found != kNone)
    {
        // The margin of the first add stays; the one passed here is ignored.
        ++entries[found].refCount;
        return true;
    }
    u16 slot = freeHead;
    if (slot != kNone)
        freeHead = entries[slot].next;
    else
    {
        // Slot kNone is the end mark: 65,535 entries at most.
        if (entries.Count() >= kNone)
            return false;
        if (!entries.Add(SPhPairEntry{}))
            return false;
        slot = static_cast<u16>(entries.Count() - 1);
    }
    const SPhItemHandle* first = &a;
    const SPhItemHandle* second = &b;
    Order(&first, &second);
    SPhPairEntry& e = entries[slot];
    e.a = *first;
    e.b = *second;
    e.kind = kind;
    e.refCount = 1;
    e.margin = margin;
    e.live = 1;
    u16& head = buckets[Bucket(*first, *second, kind)];
    e.next = head;
    head = slot;
    ++liveCount;
    return true;
}

void CPhPairSet::RemoveEntry(u16 index)
{
    // Freeing a slot twice would link it into the free list twice and hand it to two pairs.
    if (!IsLive(index))
        return;
    SPhPairEntry& e = entries[index];
    // Walks the links themselves, so the head needs no special case: in 7 -> 3 -> 9, removing 3
    // points entry 7 at 9, and removing 7 rewrites the bucket.
    for (u16* link = &buckets[Bucket(e.a, e.b, e.kind)]; *link != kNone; link = &entries[*link].next)
    {
        if (*link == index)
        {
            *link = e.next;
            break;
        }
    }
    e.live = 0;
    e.refCount = 0;
    // Only after the unlinking above, which still needs the old next.
    e.next = freeHead;
    freeHead = index;
    --liveCount;
}

bool CPhPairSet::RemovePair(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind)
{
    const u16 found = FindPair(a, b, kind);
    if (found == kNone)
        return false;
    if (--entries[found].refCount == 0)
        RemoveEntry(found);
    // True means a reference was dropped; after two adds, the first removal leaves the pair in
    // place.
    return true;
}

// The lock is not recursive, so a caller already holding it would spin here forever.
bool CPhPairSet::ContainsLocked(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind)
{
    Lock();
    const bool found = FindPair(a, b, kind) != kNone;
    Unlock();
    return found;
}

bool CPhPairSet::AddPairLocked(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind, f32 margin)
{
    Lock();
    const bool added = AddPair(a, b, kind, margin);
    Unlock();
    return added;
}

bool CPhPairSet::RemovePairLocked(const SPhItemHandle& a, const SPhItemHandle& b, i32 kind)
{
    Lock();
    const bool removed = RemovePair(a, b, kind);
    Unlock();
    return removed;
}
} // namespace NZyrEngine
