#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/object_index.h"

namespace NZyrEngine
{
// Maps the game's u64 game-object ids to CAuGameObject records in 193 buckets. An object unregistered while
// something still holds it leaves the table at once (a new registration of its id makes a new object) and waits in
// the deferred array, still refreshed, until its last holder releases it. Audio thread only (and lookups under the
// engine's global lock).
class CAuGameObjectRegistry
{
public:
    CAuGameObjectRegistry() : m_deferred(32), m_globalNodes(8) {}

    // Empty buckets, the global-data node list; registers game object 0 with mask 255 at the origin. 1 or 52.
    AuResult Init();
    // Unregisters everything, frees the entries and lists.
    void Term();
    // Registers id (an existing one only gets the mask) and returns the object; null when out of memory.
    CAuGameObject* Register(u64 id, u8 listenerMask);
    // The registered object with one more reference, or null.
    CAuGameObject* GetObjectAndAddRef(u64 id);
    // Takes id out of the table; a still-held object moves to the deferred array.
    void Unregister(u64 id);
    // Unregisters every object.
    void UnregisterAll();
    // Per-object messages: 1, or 2 when the object isn't registered (or the listener is above 7).
    AuResult SetActiveListeners(u64 id, u8 mask);
    AuResult SetPositions(u64 id, const AuEmitterPosition* positions, u16 count, u8 type);
    AuResult SetAuxSends(u64 id, const AuAuxSend* sends, u32 count);
    AuResult SetObstructionOcclusion(u64 id, u32 listener, f32 obstruction, f32 occlusion);
    // Sets or replaces a per-object value (2 when the array can't grow); reads one (0 when absent or no object).
    AuResult SetObjectValue(CAuGameObject* object, u32 key, u64 value);
    u64 GetObjectValue(const CAuGameObject* object, u32 key) const;
    // Removes a key from one object, or from every registered object when object is null.
    void RemoveObjectValue(u32 key, CAuGameObject* object);
    // Marks changed every registered and deferred object whose listener mask meets mask.
    void MarkListenersChanged(u32 mask);
    // Refreshes the position data of every held registered object and every deferred object.
    void UpdatePositions();
    // A deferred object is being destroyed: forget it.
    void RemoveDeferred(CAuGameObject* object);
    // Adds a node key to the global-data node list unless it is there; 1, or 52.
    AuResult AddGlobalDataNode(const AuNodeKey& key);
    // The nodes listed as holding run-time values (a node may be gone since: look it up).
    u32 GlobalDataNodeCount() const { return m_globalNodes.Count(); }
    AuNodeKey GlobalDataNode(u32 index) const { return m_globalNodes[index]; }

    u32 Count() const { return m_count; }
    u32 DeferredCount() const { return m_deferred.Count(); }

private:
    struct SEntry
    {
        SEntry* next;
        u64 id;
        CAuGameObject* object;
    };
    SEntry** Find(u64 id);
    void Unlink(SEntry** link);
    template <typename Visit> void ForEachRegistered(Visit visit)
    {
        for (SEntry* bucket : m_buckets)
            for (SEntry* entry = bucket; entry; entry = entry->next)
                visit(entry->object);
    }

    AuPoolId m_pool = kAuNoPool;
    SEntry* m_buckets[kAuIndexBucketCount] = {};
    u32 m_count = 0;
    CAuPtrArray m_deferred;
    CAuArray<AuNodeKey> m_globalNodes;
};

// The one registry; null while the engine is not initialised.
extern CAuGameObjectRegistry* g_auGameObjectRegistry;
} // namespace NZyrEngine
