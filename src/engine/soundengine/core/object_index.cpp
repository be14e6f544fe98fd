#include "engine/soundengine/core/object_index.h"

#include "engine/soundengine/core/au_new.h"

namespace NZyrEngine
{
CAuObjectIndex* g_auObjectIndex = nullptr;

u32 CAuIndexable::AddRef() { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

u32 CAuIndexable::Release()
{
    const u32 left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0)
        return left;
    // No lookup revives it from here on; an object of the same id may join meanwhile, so this one is unlinked itself.
    g_auObjectIndex->Table(m_kind).Remove(this);
    AuDelete(this);
    return 0;
}

void CAuIndexable::AddToIndex() { g_auObjectIndex->Table(m_kind).Add(this); }

CAuIndexable* CAuIndexTable::GetAndAddRef(u32 id)
{
    CCriticalSectionScope hold(m_lock);
    for (CAuIndexable* item = m_buckets[id % kAuIndexBucketCount]; item; item = item->m_next)
    {
        if (item->m_id != id)
            continue;
        // A count of 0 is an object being destroyed: it is as good as gone, and is never counted up again.
        u32 count = item->m_refCount.load(std::memory_order_relaxed);
        while (count != 0 && !item->m_refCount.compare_exchange_weak(count, count + 1, std::memory_order_acquire))
        {
        }
        if (count != 0)
            return item;
    }
    return nullptr;
}

void CAuIndexTable::Add(CAuIndexable* item)
{
    CCriticalSectionScope hold(m_lock);
    CAuIndexable*& head = m_buckets[item->m_id % kAuIndexBucketCount];
    item->m_next = head;
    head = item;
    ++m_count;
}

void CAuIndexTable::Remove(CAuIndexable* item)
{
    CCriticalSectionScope hold(m_lock);
    CAuIndexable** link = &m_buckets[item->m_id % kAuIndexBucketCount];
    while (*link)
    {
        if (*link == item)
        {
            *link = (*link)->m_next;
            --m_count;
            return;
        }
        link = &(*link)->m_next;
    }
}

AuResult CAuObjectIndex::Init()
{
    // The tables start empty; nothing to do beyond construction.
    return kAuSuccess;
}

void CAuObjectIndex::ReleaseEngineObjects()
{
    for (EAuIndexKind kind : {EAuIndexKind::Node, EAuIndexKind::Bus})
    {
        CAuIndexTable& table = Table(kind);
        CCriticalSectionScope hold(table.Lock());
        for (u32 bucket = 0; bucket < kAuIndexBucketCount; ++bucket)
            table.ForEachIn(bucket, [](CAuIndexable* item) {
                if (item->Id() & kAuEngineMadeIdBit)
                    item->Release();
            });
    }
}

void CAuObjectIndex::ReleaseDynamicSequences()
{
    CAuIndexTable& table = Table(EAuIndexKind::DynamicSequence);
    CCriticalSectionScope hold(table.Lock());
    for (u32 bucket = 0; bucket < kAuIndexBucketCount; ++bucket)
        table.ForEachIn(bucket, [](CAuIndexable* item) { item->Release(); });
}
} // namespace NZyrEngine
