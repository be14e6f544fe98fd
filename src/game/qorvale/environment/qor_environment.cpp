// The game environment: construction and destruction, links, entities and per-frame lists.
#include "game/qorvale/environment/qor_environment.h"

#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/presence.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/qor_archives.h"
#include "game/qorvale/environment/qor_hud_context.h"
#include "game/qorvale/environment/qor_script_link.h"
#include "game/qorvale/environment/qor_sound_scene_link.h"
#include "game/qorvale/qorvale.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "nodes/physics_node.h"
#include "physics/ph_item.h"
#include "physics/ph_zone.h"

#include <thread>

namespace NZyrEngine
{
namespace
{
// Entry point for sharing: an environment without a parent or its own node takes this one, and
// GetZone falls back to it. The constructor never stores a node here; only SetDefaultPhysicsNode
// does.
CPhysicsNode* g_defaultPhysicsNode = nullptr;
SQorEnvironment* g_localClient = nullptr;
} // namespace

// Not reentrant: a thread that takes the same word twice spins forever. The acquire on success
// pairs with the destructor's release store, so each holder sees the list as the previous one left
// it.
CQorSpinLock::CQorSpinLock(std::atomic<u32>& word) : m_word(word)
{
    u32 expected = 0;
    while (!m_word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
    {
        // A failed exchange writes the value it saw into expected. Left at 1, the next attempt
        // would match a held lock, swap 1 for 1 and let two holders in.
        expected = 0;
        std::this_thread::yield();
    }
}

SQorEnvironment::SQorEnvironment(CQorvale* engineObject, int ownNode, CSymbol64 environmentName, u32 mask,
                                 SQorEnvironment* parentEnvironment)
    : engine(engineObject), entityLoadFiber(this), viewportMask(mask), name(environmentName),
      parent(parentEnvironment)
{
    archives.engine = engine;
    // The LOD heap and the wake heap are 1-based: element 0 is a placeholder.
    lodHeap.Reserve(32);
    lodHeap.Add(static_cast<SQorEntity*>(nullptr));
    bodyWakeQueue.Reserve(32);
    bodyWakeQueue.Add(SBodyWake{kPhNullHandle, 0});
    if (ErrCode started = entityLoadFiber.Create(); started != kOk)
        ReportError(started, kLogError);
    // The returned index is kept for the destructor, which unregisters only when it is not
    // negative.
    environmentIndex = CQorvale::RegisterEnvironment(this);
    PublishQorScriptEntityView();
    PublishSoundSceneLink();

    if (parent != nullptr)
        physicsNode = parent->physicsNode != nullptr ? parent->physicsNode : g_defaultPhysicsNode;
    else if (ownNode != 0 || g_defaultPhysicsNode == nullptr)
    {
        CPhysicsNode* node = NewPresence<CPhysicsNode>(CPhysicsNode::GetInit());
        if (node == nullptr)
            ReportError(ZYR_RAISE(kCodeError, "Out of memory for an environment's physics node"), kLogError);
        else
        {
            if (engine != nullptr && engine->GetRootNode() != nullptr)
                node->SetParent(engine->GetRootNode());
            // A failed zone is reported but the node stays. The zone lookups below are checked for
            // null, so such an environment is built without solver subscriptions.
            if (const ErrCode made = node->CreateZone(GetCurrentAllocator()); made != kOk)
                ReportError(made, kLogError);
            if (CPhZone* zone = PhGetZone(node->GetZoneHandle()))
                zone->zoneFlags &= ~(kQorZoneStep | kQorZoneEnvironment);
            node->SetEnabled(0);
            physicsNode = node;
            // Ownership decides teardown: the destructor destroys the node only with this set, so
            // shared nodes survive the environments that borrow them.
            ownsPhysicsNode = true;
        }
    }
    else
        physicsNode = g_defaultPhysicsNode;

    // A child uses its parent's zone, so subscribing here as well would run the solver stages
    // twice on one zone.
    if (parent == nullptr && GetZone() != nullptr)
        SubscribeSolverStages();

    ErrCode loaded = LoadConfig();
    // A configuration failure does not stop construction; the error is released here so that it is
    // not left pending.
    ReleaseError(&loaded);
    GetEntityHooks().createInstancedAssets(this);
}

SQorEnvironment::~SQorEnvironment()
{
    // Finish runs every pending request, and those requests create and remove entities, so it must
    // come before the table is cleared and while the zone still exists.
    entityLoadFiber.Finish();
    entities.Clear();
    GetEntityHooks().releaseInstancedAssets(this);
    instanceSlots.Clear();
    // The subscriptions refer to this object and its zone, so they go before the zone is destroyed
    // below.
    UnsubscribeSolverStages();
    if (parent == nullptr && ownsPhysicsNode && physicsNode != nullptr)
    {
        physicsNode->DestroyZone();
        DestroyPresence(physicsNode);
        physicsNode = nullptr;
    }
    DeleteWith(QorDefaultAllocator(), hudContext);
    hudContext = nullptr;
    if (environmentIndex >= 0)
        CQorvale::UnregisterEnvironment(static_cast<u64>(environmentIndex));
    // Clears the global so that GetClient and GetViewEnvironment of a hosting server don't return
    // a destroyed environment.
    if (g_localClient == this)
        g_localClient = nullptr;
}

int SQorEnvironment::IsInChargeCollision(u64)
{
    return 0;
}

int SQorEnvironment::GetPlayerTeam(u64)
{
    return 8;
}

bool SQorEnvironment::RemoveEntity(u64 id)
{
    return GetRootEntityTable().Remove(id);
}

SQorEnvironment* SQorEnvironment::GetRootEnvironment()
{
    SQorEnvironment* environment = this;
    while (environment->parent != nullptr)
        environment = environment->parent;
    return environment;
}

SQorEnvironment* SQorEnvironment::GetLocalClient()
{
    return g_localClient;
}

void SQorEnvironment::SetLocalClient(SQorEnvironment* client)
{
    g_localClient = client;
}

SQorEnvironment* SQorEnvironment::GetViewEnvironment()
{
    // Both bits of each pair must be set. A server that does not host therefore answers itself, as
    // does a hosting server while no local client is set.
    if ((flags & (kQorEnvCommon | kQorEnvHosting)) != (kQorEnvCommon | kQorEnvHosting))
        return this;
    if ((flags & (kQorEnvServer | kQorEnvHosting)) == (kQorEnvServer | kQorEnvHosting))
        return g_localClient != nullptr ? g_localClient : this;
    return this;
}

SQorEnvironment* SQorEnvironment::GetClient()
{
    // The cases are tried in order, so a hosting server answers the local client, possibly null,
    // even if its chooser or client bit is set too.
    if ((flags & (kQorEnvServer | kQorEnvHosting)) == (kQorEnvServer | kQorEnvHosting))
        return g_localClient;
    if ((flags & kQorEnvChooser) != 0)
        return chooserClient;
    if ((flags & kQorEnvClient) != 0)
        return this;
    return nullptr;
}

void SQorEnvironment::LoadArchiveForAsset(CSymbol64 asset)
{
    for (SQorEnvironment* environment = this; environment != nullptr; environment = environment->parent)
        environment->archives.LoadArchiveForAsset(asset);
}

bool SQorEnvironment::BuildsSceneObjects() const
{
    if ((flags & kQorEnvCreatingPlayer) != 0)
        return false;
    if ((flags & kQorEnvServer) != 0 && (flags & kQorEnvHosting) == 0)
        return false;
    return CQorvale::IsGraphicsEnabled();
}

CQorEntityTable& SQorEnvironment::GetRootEntityTable()
{
    return GetRootEnvironment()->entities;
}

SQorEntity* SQorEnvironment::FindEntity(u64 id)
{
    // Resolves the root directly for a root or its immediate child, the common depths, and walks
    // the chain only for deeper nesting.
    CQorEntityTable& table =
        parent == nullptr ? entities : (parent->parent == nullptr ? parent->entities : parent->GetRootEntityTable());
    SQorEntity* entity = table.Find(id);
    if (entity != nullptr && (flags & kQorEnvServer) != 0 && (entity->flags & SQorEntity::kFlagClientOnly) != 0)
        return nullptr;
    return entity;
}

// The entity goes into the root's table, but the id counter and the key table are those of the
// environment called.
SQorEntity* SQorEnvironment::CreateEntity(u64 key, ErrCode* error)
{
    u64 id = nextEntityId;
    u64* keyed = nullptr;
    int keyExisted = 0;
    if (key != ~0ull)
    {
        // This adds the key's slot before any entity exists, so each failure path below removes a
        // newly added key again.
        keyed = entityIdByKey.FindOrAdd(key, &keyExisted);
        if (keyed == nullptr)
        {
            if (error != nullptr)
                *error = ZYR_RAISE(kCodeError, "The entity key table is full");
            return nullptr;
        }
        // If the recorded entity has since been removed, the insertion below makes a new one under
        // the same id.
        if (keyExisted != 0)
            id = *keyed;
    }
    CQorEntityTable& table = GetRootEntityTable();
    int existed = 0;
    SQorEntity* entity = table.FindOrAdd(id, &existed);
    if (entity == nullptr)
    {
        // A key met for the first time keeps no record of an id that was never handed out.
        if (keyed != nullptr && keyExisted == 0)
            (void)entityIdByKey.Remove(key);
        if (error != nullptr)
            *error = ZYR_RAISE(kCodeError, "The entity table is full: %u entities", table.UsedCount());
        return nullptr;
    }
    // The counter moves even when the id turns out to be taken, so a retry tries the next one.
    // With the counter at 5, fresh id 5 moves it to 6, while a recorded id 2 leaves it at 5.
    if (id == nextEntityId)
        ++nextEntityId;
    if (existed != 0)
    {
        // A keyed creation finds its live entity again; a fresh id that is taken is a clash of id ranges, for a
        // new key as for no key.
        if (keyExisted != 0)
            return entity;
        if (keyed != nullptr)
            (void)entityIdByKey.Remove(key);
        if (error != nullptr)
            *error = ZYR_RAISE(kCodeError, "Entity id %llu is taken", static_cast<unsigned long long>(id));
        return nullptr;
    }
    if (keyed != nullptr)
        *keyed = id;
    entity->id = id;
    entity->environment = GetRootEnvironment();
    entity->createdTime = clockMicros;
    return entity;
}

const char* SQorEnvironment::GetSymbolName(CSymbol64 symbol)
{
    if (symbol.IsEmpty())
        return "";
    const SQorSymbolName* text = symbolNames.Find(symbol.Value());
    return text != nullptr ? text->text : "";
}

bool SQorEnvironment::SetSymbolName(CSymbol64 symbol, const char* text)
{
    SQorSymbolName* slot = symbolNames.FindOrAdd(symbol.Value());
    if (slot == nullptr)
        return false;
    // Building the text in a local buffer keeps the copy correct when text points into the slot
    // itself, as a GetSymbolName result can. At most 127 characters are copied, so the last byte
    // stays zero; null text stores an empty string.
    char copy[128] = {};
    for (u32 i = 0; i < 127 && text != nullptr && text[i] != '\0'; ++i)
        copy[i] = text[i];
    for (u32 i = 0; i < 128; ++i)
        slot->text[i] = copy[i];
    return true;
}

CPhZone* SQorEnvironment::GetZone() const
{
    const CPhysicsNode* node = physicsNode != nullptr ? physicsNode : g_defaultPhysicsNode;
    return node != nullptr ? PhGetZone(node->GetZoneHandle()) : nullptr;
}

void SQorEnvironment::SetSimulationActive(bool active)
{
    flags = active ? (flags | kQorEnvSimulationActive) : (flags & ~kQorEnvSimulationActive);
    // The zone may be shared, so a child's call pauses or resumes its parent's zone too, while the
    // flag changes only on this environment.
    if (CPhZone* zone = GetZone())
        zone->zoneFlags = active ? (zone->zoneFlags & ~kQorZonePaused) : (zone->zoneFlags | kQorZonePaused);
}

CPhysicsNode* SQorEnvironment::GetDefaultPhysicsNode()
{
    return g_defaultPhysicsNode;
}

void SQorEnvironment::SetDefaultPhysicsNode(CPhysicsNode* node)
{
    g_defaultPhysicsNode = node;
}

// Keeps the list sorted and free of duplicates by a lower-bound search. With 3, 7, 9, adding 8
// narrows to index 2 and inserts there; adding 7 stops at index 1, finds it present and changes
// nothing.
void SQorEnvironment::AddCustomShapeId(u64 id)
{
    CQorSpinLock lock(customShapeLock);
    u64 lo = 0;
    u64 hi = customShapeIds.Count();
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        if (customShapeIds[mid] < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == customShapeIds.Count() || customShapeIds[lo] != id)
        customShapeIds.InsertAt(lo, id);
}

void SQorEnvironment::AddAttachmentId(u64 id)
{
    CQorSpinLock lock(attachmentLock);
    // Unlike the custom shape list, this one keeps arrival order and duplicates.
    attachmentIds.Add(id);
}

void SQorEnvironment::AddSceneGlobId(u64 id)
{
    CQorSpinLock lock(sceneGlobLock);
    sceneGlobIds.Add(id);
}

void SQorEnvironment::AddSimpleCollisionId(u64 id, bool sphere)
{
    // One lock guards both the sphere and the simple list.
    CQorSpinLock lock(collisionLock);
    (sphere ? sphereCollisionIds : simpleCollisionIds).Add(id);
}

bool SQorEnvironment::QueueBodyWake(const SPhItemHandle& body, u64 key)
{
    // Slot 0 holds no entry; a queue emptied outside a reload gets it back first.
    if (bodyWakeQueue.IsEmpty() && bodyWakeQueue.Add(SBodyWake{kPhNullHandle, 0}) == nullptr)
        return false;
    if (bodyWakeQueue.Add(SBodyWake{body, key}) == nullptr)
        return false;
    // Sift up: the 1-based min-heap keeps the smallest key at index 1.
    for (u64 i = bodyWakeQueue.Count() - 1; i > 1 && bodyWakeQueue[i / 2].key > bodyWakeQueue[i].key; i /= 2)
    {
        // With keys 2, 5 at indices 1 and 2, a new key 1 lands at index 3, whose parent is 3 / 2 =
        // 1. They swap, giving 1, 5, 2. Equal keys don't swap.
        const SBodyWake t = bodyWakeQueue[i];
        bodyWakeQueue[i] = bodyWakeQueue[i / 2];
        bodyWakeQueue[i / 2] = t;
    }
    return true;
}

CSymbol64 AppendDecimalToSymbol(CSymbol64 prefix, u64 n)
{
    // The largest u64 has 20 digits, so the buffer always has room.
    char digits[64];
    FormatString64(digits, "%llu", static_cast<unsigned long long>(n));
    return CSymbol64::Extend(prefix, digits);
}
} // namespace NZyrEngine
