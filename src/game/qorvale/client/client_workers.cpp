#include "game/qorvale/client/client_workers.h"

#include "game/qorvale/client/entity_create.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/round_handlers.h"
#include "game/qorvale/environment/qor_body_update.h"

#include <atomic>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kWorkerCount = static_cast<u32>(EQorClientWorker::Count);

std::atomic<u64> g_workerCalls[kWorkerCount];

// The entity and level creation, the round presentation's deferred steps (the choosers' lineup among them) and the
// cloth's contacts.
constexpr QorClientWorker kDefaults[kWorkerCount] = {
    &CreateEntityFromMessage, &CreateClientOnlyEntity, &CreatePlayer, &CreatePlatformComponent, &CreateRoundLevel,
    &RunOpenChooser,          &RunPreTransition, &LayOutChoosers, &RunPreShow,            &SetupClothContacts,
};

QorClientWorker g_workers[kWorkerCount] = {
    &CreateEntityFromMessage, &CreateClientOnlyEntity, &CreatePlayer, &CreatePlatformComponent, &CreateRoundLevel,
    &RunOpenChooser,          &RunPreTransition, &LayOutChoosers, &RunPreShow,            &SetupClothContacts,
};

// Counts the run, then runs the worker in use.
void Run(EQorClientWorker kind, CQorClient* client, const u8* fixed, const u8* tail, u64 tailSize)
{
    const u32 index = static_cast<u32>(kind);
    g_workerCalls[index].fetch_add(1, std::memory_order_relaxed);
    g_workers[index](client, fixed, tail, tailSize);
}

// Writes one pending update into the newest state of its body and plays what it tells of the entity; a record the
// body update refuses changes nothing.
void ApplyOwnUpdate(CQorClient* client, u32 index)
{
    const CQorClient::SPendingEntityUpdate& pending = client->pendingEntityUpdates[index];
    SQorEntityBodyUpdate record;
    record.header = pending.key;
    if (!record.SetTail(pending.state, pending.size))
        return;
    if (CPhBody* body = ApplyEntityBodyUpdate(&record, client); body != nullptr)
        client->PlayBodyUpdateEvents(client->FindEntity(pending.key & SQorEntityBodyUpdate::kIdMask), body);
}

QorEntityUpdateApplier g_applier = &ApplyOwnUpdate;

// The queued record's arguments: the worker kind and the size of the fixed part at the front of the payload.
struct SQueuedWorker
{
    u32 kind;
    u32 reserved;
    u64 fixedSize;
    u64 unused[2];
};
static_assert(sizeof(SQueuedWorker) == 32);

// True for the workers that make one entity each.
bool MakesAnEntity(u32 kind)
{
    return kind <= static_cast<u32>(EQorClientWorker::CreatePlatformComponent);
}

void RunQueued(void* target, const u8* arguments, const u8* payload, u64 length)
{
    SQueuedWorker record;
    std::memcpy(&record, arguments, sizeof(record));
    auto* client = static_cast<CQorClient*>(target);
    if (MakesAnEntity(record.kind) && client->queuedCreations > 0)
        --client->queuedCreations;
    if (record.kind >= kWorkerCount || record.fixedSize > length)
        return;
    static const u8 s_zero = 0;
    const u8* fixed = record.fixedSize != 0 ? payload : &s_zero;
    Run(static_cast<EQorClientWorker>(record.kind), client, fixed, payload + record.fixedSize,
        length - record.fixedSize);
}
} // namespace

QorClientWorker GetClientWorker(EQorClientWorker kind)
{
    return g_workers[static_cast<u32>(kind)];
}

void SetClientWorker(EQorClientWorker kind, QorClientWorker worker)
{
    const u32 index = static_cast<u32>(kind);
    g_workers[index] = worker != nullptr ? worker : kDefaults[index];
}

void ResetClientWorkers()
{
    for (u32 i = 0; i < kWorkerCount; ++i)
    {
        g_workers[i] = kDefaults[i];
        g_workerCalls[i].store(0, std::memory_order_relaxed);
    }
    g_applier = &ApplyOwnUpdate;
}

u64 GetClientWorkerCalls(EQorClientWorker kind)
{
    return g_workerCalls[static_cast<u32>(kind)].load(std::memory_order_relaxed);
}

void SetEntityUpdateApplier(QorEntityUpdateApplier applier)
{
    g_applier = applier != nullptr ? applier : &ApplyOwnUpdate;
}

void ApplyPendingEntityUpdate(CQorClient* client, u32 index)
{
    g_applier(client, index);
}

void RunClientWorker(CQorClient* client, EQorClientWorker kind, const u8* fixed, const u8* tail, u64 tailSize)
{
    Run(kind, client, fixed, tail, tailSize);
}

bool QueueClientWorker(CQorClient* client, EQorClientWorker kind, const u8* payload, u64 fixedSize, u64 length)
{
    SQueuedWorker record = {static_cast<u32>(kind), 0, fixedSize, {0, 0}};
    u8 arguments[32];
    std::memcpy(arguments, &record, sizeof(record));
    const SQorBoundCallback callback = {&RunQueued, 0};
    SQorDeferredEventQueue* queue = client->GetDeferredEventQueue();
    // The count restarts whenever the queue has drained, so that records dropped with a cleared queue leave none.
    if (queue->Pending() == 0)
        client->queuedCreations = 0;
    if (!CQorCommon::AppendDeferredEvent(queue, client, callback, arguments, payload, length))
        return false;
    if (MakesAnEntity(record.kind))
    {
        // Nodes for every queued creation are made now, so that the budgeted drain never stops to add a page.
        ++client->queuedCreations;
        (void)client->GetRootEntityTable().Reserve(client->queuedCreations);
    }
    return true;
}
} // namespace NZyrEngine
