// The entity-load fiber: its request table, the run loop and finishing it.
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "game/qorvale/environment/qor_entity_hooks.h"
#include "game/qorvale/environment/qor_environment.h"

namespace NZyrEngine
{
// Requests are keyed by entity id, so a second one under the same id overwrites the fields set
// here, flags included, and replaces a pending cancellation or removal. Returns the running
// request number, or all ones when the table gives no slot.
u64 CQorEntityLoadFiber::AddRequest(SQorEnvironment* environment, u64 id, CSymbol64 assetSymbol, const char* name,
                                    const CVector3& position, const CVector4& rotation, u32 requestFlags)
{
    SQorEntityLoadRequest* request = requests.FindOrAdd(id);
    if (request == nullptr)
        return ~0ull;
    request->id = id;
    CopyString64(request->name, name != nullptr ? name : "");
    request->assetSymbol = assetSymbol;
    request->position = position;
    request->rotation = rotation;
    request->requestFlags = requestFlags;
    request->environment = environment;
    return requestCount++;
}

// On return *id no longer holds the entity: it is the new request's number, or all ones when a
// request for that entity was still pending or none could be added.
void CQorEntityLoadFiber::RequestRemoval(u64* id, SQorEnvironment* environment)
{
    if (SQorEntityLoadRequest* pending = requests.Find(*id))
    {
        // A removal already pending stays: cancelling it would keep the entity that was asked to go.
        if ((pending->requestFlags & SQorEntityLoadRequest::kRemoval) == 0)
            pending->requestFlags |= SQorEntityLoadRequest::kCancelled;
        *id = ~0ull;
        return;
    }
    *id = AddRequest(environment, *id, CSymbol64(), "", {0.0f, 0.0f, 0.0f}, kQuatIdentity,
                     SQorEntityLoadRequest::kRemoval);
}

// Handles the request at the table's used head. True means a request was used up, even if it was
// merely dropped; false means the table is empty. The request stays in the table while the entity
// is built, so that RequestRemoval can find it there and mark it cancelled.
bool CQorEntityLoadFiber::RunOne()
{
    const u16 head = requests.UsedHead();
    if (head == CQorPagedTable<SQorEntityLoadRequest>::kNone)
        return false;
    const u64 key = requests.KeyAt(head);
    // Copied, because the build below may yield and the table may change meanwhile. Only the
    // cancelled flag is read again afterwards.
    const SQorEntityLoadRequest request = *requests.LiveValueAt(head);
    CQorEntityTable& table = m_owner->GetRootEntityTable();
    const bool removal = (request.requestFlags & SQorEntityLoadRequest::kRemoval) != 0;
    // Cancelled before its turn came: dropped without touching the entity table.
    if ((request.requestFlags & SQorEntityLoadRequest::kCancelled) != 0)
    {
        requests.Remove(key);
        return true;
    }
    SQorEntity* entity = nullptr;
    if (removal)
        entity = table.Find(request.id);
    else
    {
        int existed = 0;
        entity = table.FindOrAdd(request.id, &existed);
        if (entity != nullptr && existed == 0)
            entity->id = request.id;
    }
    // Either a removal whose entity is already gone or a creation the table had no room for.
    // Neither can succeed later, so the request goes.
    if (entity == nullptr)
    {
        requests.Remove(key);
        return true;
    }
    entity->SetEnvironment(request.environment != nullptr ? request.environment : m_owner);
    entity->flags |= SQorEntity::kFlagBeingCreated;
    if (!removal)
        GetEntityHooks().createFromRequest(entity, &request);
    // A removal, or a creation cancelled while it yielded, takes the entity away again.
    const SQorEntityLoadRequest* now = requests.Find(key);
    // Looked up again by key, since the slot may have changed during the yield. A request that has
    // vanished counts as not cancelled.
    const bool cancelled = removal || (now != nullptr && (now->requestFlags & SQorEntityLoadRequest::kCancelled) != 0);
    if (cancelled)
    {
        // The assets are released while the table still holds the entity; after Remove the pointer
        // must not be used.
        ReportError(entity->ReleaseAssets(false, false), kLogError);
        table.Remove(request.id);
    }
    else
    {
        entity->SetVisible((request.requestFlags & SQorEntityLoadRequest::kHidden) == 0);
        entity->SetBodiesInWorld((request.requestFlags & SQorEntityLoadRequest::kOutOfWorld) == 0);
        entity->flags &= ~SQorEntity::kFlagBeingCreated;
    }
    // Dropped before the archives are unloaded: that yields, and a removal asked for meanwhile
    // must become a request of its own instead of cancelling this finished one.
    requests.Remove(key);
    if ((fiberFlags & kUnloadArchives) != 0)
        UnloadUnusedArchives(request.environment != nullptr ? request.environment : m_owner);
    return true;
}

// Sorts the archives used by the root table's entities into one list, then unloads each loaded
// archive that is not in it.
void CQorEntityLoadFiber::UnloadUnusedArchives(SQorEnvironment* environment)
{
    CArray<u64> used;
    m_owner->GetRootEntityTable().ForEach([&used](u64, SQorEntity& entity) {
        const CSymbol64 archive = SQorArchives::ArchiveOfAsset(entity.assetSymbol);
        if (!archive.IsEmpty())
            QorSortedInsert(&used, archive.Value());
    });
    // Collected first, so that archives.loaded is not being iterated while UnloadArchive and the
    // yield may change it.
    CArray<u64> unused;
    for (const u64 id : environment->archives.loaded)
    {
        bool found = false;
        (void)QorSortedFind(used, id, &found);
        if (!found)
            (void)unused.Add(id);
    }
    for (const u64 id : unused)
    {
        environment->archives.UnloadArchive(CSymbol64(id));
        CFiber::Yield(false);
    }
}

void CQorEntityLoadFiber::Run()
{
    for (;;)
    {
        if (RunOne())
        {
            CFiber::Yield(false);
            continue;
        }
        // Tested only once RunOne finds nothing, so a stop still lets the queue drain.
        if ((fiberFlags & kStop) != 0)
            return;
        CFiber::Yield(true);
    }
}

void CQorEntityLoadFiber::Finish()
{
    fiberFlags |= kStop;
    while (GetOsFiber() != nullptr && !IsFinished())
        Resume();
    // Without an OS fiber (or one that could not run) the requests are run here.
    while (RunOne())
    {
    }
    // Cleared so that a later Run would not leave at its first empty table.
    fiberFlags &= ~kStop;
    CFiber::Finish();
}

// The id is handed out at once, while the entity appears only when RunOne reaches the request.
u64 SQorEnvironment::RequestLevel(u64* outId, CSymbol64 assetSymbol)
{
    *outId = nextEntityId++;
    return entityLoadFiber.AddRequest(this, *outId, assetSymbol, "", {0.0f, 0.0f, 0.0f}, kQuatIdentity,
                                      SQorEntityLoadRequest::kLevel);
}

u64 SQorEnvironment::RequestModel(u64* outId, CSymbol64 assetSymbol, const CVector3& position,
                                  const CVector4& rotation, const char* name, bool visible, bool inWorld)
{
    *outId = nextEntityId++;
    // The request stores the exceptions, so zero means visible and in the world. Hidden but in the
    // world gives kHidden alone.
    const u32 flags = (visible ? 0u : SQorEntityLoadRequest::kHidden) | (inWorld ? 0u : SQorEntityLoadRequest::kOutOfWorld);
    return entityLoadFiber.AddRequest(this, *outId, assetSymbol, name, position, rotation, flags);
}
} // namespace NZyrEngine
