/*
 * Owns the table from game ids to objects and forwards per-object calls to them. The table holds
 * one reference to each registered object, the one it was created with. Unlinking gives that
 * reference up, and an object with other holders is then listed in the deferred array, which holds
 * no reference and which the object leaves when it is destroyed. Init has to run before other
 * registrations, since it sets the pool that table entries come from.
 */
#include "engine/soundengine/core/game_object_registry.h"

#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"

namespace NZyrEngine
{
CAuGameObjectRegistry* g_auGameObjectRegistry = nullptr;

AuResult CAuGameObjectRegistry::Init()
{
    m_pool = AuDefaultPool();
    if (!m_globalNodes.Reserve(8))
        return kAuInsufficientMemory;
    CAuGameObject* engineObject = Register(kAuEngineGameObject, 0xFF);
    if (!engineObject)
        return kAuInsufficientMemory;
    // An explicit position at zero is needed, since an object without positions would take the
    // default emitter at (0, 0, 1).
    const AuEmitterPosition origin{};
    return engineObject->SetPositions(&origin, 1, 0);
}

void CAuGameObjectRegistry::Term()
{
    m_deferred.Term();
    if (SEntry** link = Find(kAuEngineGameObject))
        Unlink(link);
    UnregisterAll();
    // Objects still held when they were unregistered above joined a new deferred array; they outlive the
    // registry's bookkeeping, so forget them.
    m_deferred.Term();
    m_pool = kAuNoPool;
    m_globalNodes.Term();
}

// Returns the link that points at the entry, either the bucket head or the previous entry's next,
// so that Unlink can cut the entry out without a second walk. With 193 buckets, id 195 is searched
// in bucket 2.
CAuGameObjectRegistry::SEntry** CAuGameObjectRegistry::Find(u64 id)
{
    SEntry** link = &m_buckets[id % kAuIndexBucketCount];
    while (*link && (*link)->id != id)
        link = &(*link)->next;
    return *link ? link : nullptr;
}

CAuGameObject* CAuGameObjectRegistry::Register(u64 id, u8 listenerMask)
{
    if (SEntry** link = Find(id))
    {
        (*link)->object->SetListenerMask(listenerMask);
        // No reference is added for the caller; GetObjectAndAddRef is the call that does so.
        return (*link)->object;
    }
    CAuGameObject* object = AuNew<CAuGameObject>(id);
    if (!object)
        return nullptr;
    auto* entry = static_cast<SEntry*>(AU::MemoryMgr::Malloc(m_pool, sizeof(SEntry)));
    if (!entry)
    {
        object->Release();
        return nullptr;
    }
    SEntry*& head = m_buckets[id % kAuIndexBucketCount];
    *entry = SEntry{head, id, object};
    head = entry;
    ++m_count;
    object->SetRegistered(true);
    object->SetListenerMask(listenerMask);
    return object;
}

CAuGameObject* CAuGameObjectRegistry::GetObjectAndAddRef(u64 id)
{
    SEntry** link = Find(id);
    if (!link)
        return nullptr;
    (*link)->object->AddRef();
    return (*link)->object;
}

void CAuGameObjectRegistry::Unlink(SEntry** link)
{
    SEntry* entry = *link;
    *link = entry->next;
    --m_count;
    CAuGameObject* object = entry->object;
    AU::MemoryMgr::Free(m_pool, entry);
    // One reference is the table's own, so 2 or more means that someone else still holds the
    // object.
    if (object->RefCount() > 1)
    {
        if (void** slot = m_deferred.AddLast())
            *slot = object;
    }
    // Release may destroy the object, so the flag is cleared first.
    object->SetRegistered(false);
    object->Release();
}

void CAuGameObjectRegistry::Unregister(u64 id)
{
    SEntry** link = Find(id);
    if (!link)
        return;
    Unlink(link);
    // The run-time values nodes keep for the object go with it: a new object of the id starts without them.
    if (!g_auObjectIndex)
        return;
    // The object may be destroyed by now, so the nodes are told the id and not the pointer. The
    // lookup adds a reference to the node, given back after the call.
    for (const AuNodeKey& key : m_globalNodes)
    {
        if (CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(key.id, key.isBus != 0))
        {
            static_cast<CAuHierarchyNode*>(found)->ClearObjectData(id);
            found->Release();
        }
    }
}

void CAuGameObjectRegistry::UnregisterAll()
{
    // Each Unlink stores the next entry in the bucket head, so the loop ends when the chain is
    // used up. The node data that Unregister clears is left alone.
    for (SEntry*& bucket : m_buckets)
        while (bucket)
            Unlink(&bucket);
}

AuResult CAuGameObjectRegistry::SetActiveListeners(u64 id, u8 mask)
{
    SEntry** link = Find(id);
    if (!link)
        return kAuFail;
    CAuGameObject* object = (*link)->object;
    // Called before the mask is stored, so that the lower engine gets both the old and the new
    // one.
    if (const SAuLowerEngineTable* lower = AuLowerEngine(); lower && lower->listenerMaskChanged)
        lower->listenerMaskChanged(object, object->ListenerMask(), mask);
    object->SetListenerMask(mask);
    return kAuSuccess;
}

AuResult CAuGameObjectRegistry::SetPositions(u64 id, const AuEmitterPosition* positions, u16 count, u8 type)
{
    SEntry** link = Find(id);
    if (!link)
        return kAuFail;
    return (*link)->object->SetPositions(positions, count, type);
}

AuResult CAuGameObjectRegistry::SetAuxSends(u64 id, const AuAuxSend* sends, u32 count)
{
    SEntry** link = Find(id);
    if (!link)
        return kAuFail;
    return (*link)->object->SetAuxSends(sends, count);
}

AuResult CAuGameObjectRegistry::SetObstructionOcclusion(u64 id, u32 listener, f32 obstruction, f32 occlusion)
{
    SEntry** link = Find(id);
    if (!link || listener >= kAuListenerCount)
        return kAuFail;
    (*link)->object->SetObstructionOcclusion(listener, obstruction, occlusion);
    return kAuSuccess;
}

AuResult CAuGameObjectRegistry::SetObjectValue(CAuGameObject* object, u32 key, u64 value)
{
    CAuArray<AuObjectValue>& values = object->Values();
    for (AuObjectValue& entry : values)
    {
        if (entry.key == key)
        {
            entry.value = value;
            return kAuSuccess;
        }
    }
    AuObjectValue* slot = values.AddLast();
    if (!slot)
        return kAuFail;
    *slot = AuObjectValue{key, value};
    return kAuSuccess;
}

u64 CAuGameObjectRegistry::GetObjectValue(const CAuGameObject* object, u32 key) const
{
    if (!object)
        return 0;
    for (const AuObjectValue& entry : object->Values())
        if (entry.key == key)
            return entry.value;
    return 0;
}

void CAuGameObjectRegistry::RemoveObjectValue(u32 key, CAuGameObject* object)
{
    auto removeFrom = [key](CAuGameObject* target) {
        CAuArray<AuObjectValue>& values = target->Values();
        for (u32 i = 0; i < values.Count(); ++i)
        {
            // SetObjectValue keeps one entry per key, so the first hit ends the search.
            if (values[i].key == key)
            {
                values.RemoveAt(i);
                return;
            }
        }
    };
    if (object)
        removeFrom(object);
    else
        ForEachRegistered(removeFrom);
}

void CAuGameObjectRegistry::MarkListenersChanged(u32 mask)
{
    auto mark = [mask](CAuGameObject* object) {
        // One shared bit is enough: an object heard by listeners 0 and 2 (mask 5) is marked for
        // mask 4.
        if (object->ListenerMask() & mask)
            object->MarkChanged();
    };
    ForEachRegistered(mark);
    for (void* deferred : m_deferred)
        mark(static_cast<CAuGameObject*>(deferred));
}

void CAuGameObjectRegistry::UpdatePositions()
{
    ForEachRegistered([](CAuGameObject* object) {
        // A count of 1 is the table's own reference alone. Such an object keeps its changed bit,
        // so its rays are computed once something holds it.
        if (object->RefCount() > 1)
            object->UpdatePosition();
    });
    for (void* deferred : m_deferred)
        static_cast<CAuGameObject*>(deferred)->UpdatePosition();
}

void CAuGameObjectRegistry::RemoveDeferred(CAuGameObject* object)
{
    for (u32 i = 0; i < m_deferred.Count(); ++i)
    {
        if (m_deferred[i] == object)
        {
            m_deferred.RemoveSwap(i);
            return;
        }
    }
}

AuResult CAuGameObjectRegistry::AddGlobalDataNode(const AuNodeKey& key)
{
    // A node counts as listed only if both fields agree, since the lookup in Unregister uses both.
    for (const AuNodeKey& listed : m_globalNodes)
        if (listed.id == key.id && listed.isBus == key.isBus)
            return kAuSuccess;
    AuNodeKey* slot = m_globalNodes.AddLast();
    if (!slot)
        return kAuInsufficientMemory;
    *slot = key;
    return kAuSuccess;
}
} // namespace NZyrEngine
