#include "engine/soundengine/core/object_index.h"

#include "engine/soundengine/core/au_new.h"

namespace NZyrEngine
{
CAuObjectIndex* g_auObjectIndex = nullptr;

u32 CAuIndexable::AddRef()
{
    CCriticalSectionScope hold(g_auObjectIndex->Table(m_kind).Lock());
    return ++m_refCount;
}

u32 CAuIndexable::Release()
{
    CAuIndexTable& table = g_auObjectIndex->Table(m_kind);
    {
        CCriticalSectionScope hold(table.Lock());
        if (--m_refCount != 0)
            return m_refCount;
        table.Remove(m_id);
    }
    AuDelete(this);
    return 0;
}

void CAuIndexable::AddToIndex() { g_auObjectIndex->Table(m_kind).Add(this); }

CAuIndexable* CAuIndexTable::GetAndAddRef(u32 id)
{
    CCriticalSectionScope hold(m_lock);
    for (CAuIndexable* item = m_buckets[id % kAuIndexBucketCount]; item; item = item->m_next)
    {
        if (item->m_id == id)
        {
            ++item->m_refCount;
            return item;
        }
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

void CAuIndexTable::Remove(u32 id)
{
    CCriticalSectionScope hold(m_lock);
    CAuIndexable** link = &m_buckets[id % kAuIndexBucketCount];
    while (*link)
    {
        if ((*link)->m_id == id)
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
