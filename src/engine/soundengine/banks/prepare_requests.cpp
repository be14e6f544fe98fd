// Preparation of events on the bank thread: an event's first preparation walks its actions (plays prepare the
// structure of their target's bank when it is not in memory, then the data of their targets; play-event actions walk
// the event they name) and keeps a reference on the event, on every nested event and on every prepared node; later
// preparations only count. The matching unprepare gives back exactly what the first took, once the count is down to
// 0. A failing request undoes what it did before it reports.

#include "engine/soundengine/banks/bank_manager.h"
#include "engine/soundengine/core/action.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/core/state_manager.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"

namespace NZyrEngine
{
namespace
{
// Nested play-event actions walked at most this deep; an event met again on its own walk is a cycle.
constexpr u32 kMaxEventDepth = 16;

struct SEventWalk
{
    const CAuEvent* events[kMaxEventDepth];
    u32 depth = 0;

    bool Enter(const CAuEvent* event)
    {
        if (depth == kMaxEventDepth)
            return false;
        for (u32 i = 0; i < depth; ++i)
            if (events[i] == event)
                return false;
        events[depth++] = event;
        return true;
    }
    void Leave() { --depth; }
};

CAuEvent* FindEvent(u32 id)
{
    return static_cast<CAuEvent*>(g_auObjectIndex->Table(EAuIndexKind::Event).GetAndAddRef(id));
}

void UnprepareActions(CAuEvent* event, u32 count, SEventWalk& walk);

// Prepares the structure of the bank a play's target lives in, as one uncounted preparation of the bank by id:
// when a preparation holds the bank already (one more), or when the target is not in memory (the bank is read from
// its file). A target that a load brought in needs none. True when a preparation was taken (the play remembers it
// for the unprepare); *result is 1 or the bank's failure.
bool PrepareTargetBank(CAuAction& action, AuResult* result)
{
    *result = kAuSuccess;
    const u32 bankId = action.TargetBankId();
    if (bankId == ~0u || !g_auBankManager)
        return false;
    if (!g_auBankManager->IsBankPrepared(bankId))
    {
        CAuIndexable* loaded = g_auObjectIndex->GetNodeAndAddRef(action.TargetId(), false);
        if (loaded)
        {
            loaded->Release();
            return false;
        }
    }
    *result = g_auBankManager->PrepareBankFor(bankId, false, false);
    if (*result != kAuSuccess)
        return false;
    action.CountBankPreparation(true);
    return true;
}

// Gives back one bank preparation a play took.
void ReleaseTargetBank(CAuAction& action)
{
    action.CountBankPreparation(false);
    if (g_auBankManager)
        g_auBankManager->ReleaseBankPreparation(action.TargetBankId());
}

// Prepares what the event's actions need: 1, or the first failure (everything done before it undone).
AuResult PrepareActions(CAuEvent* event, SEventWalk& walk)
{
    if (!walk.Enter(event))
        return kAuFail;
    AuResult result = kAuSuccess;
    u32 done = 0;
    for (; done < event->ActionCount() && result == kAuSuccess; ++done)
    {
        CAuAction* action = event->Action(done);
        if (action->Type() == kAuActionPlay)
        {
            // The structure of the target's bank first: read from its file unless a preparation holds it already
            // or a load brought the target in.
            const bool tookBank = PrepareTargetBank(*action, &result);
            if (result != kAuSuccess)
                break;
            // The prepared data keeps the lookup's reference on the node.
            CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(action->TargetId(), false);
            result = found ? static_cast<CAuHierarchyNode*>(found)->PrepareData() : kAuFail;
            if (result != kAuSuccess)
            {
                if (found)
                    found->Release();
                if (tookBank)
                    ReleaseTargetBank(*action);
                break;
            }
        }
        else if (action->Type() == kAuActionEvent)
        {
            // The preparation holds the nested event too, so that the unprepare finds it even when the bank that
            // loaded it is gone by then.
            CAuEvent* nested = FindEvent(action->TargetId());
            result = nested ? PrepareActions(nested, walk) : kAuFail;
            if (result != kAuSuccess)
            {
                if (nested)
                    nested->Release();
                break;
            }
        }
    }
    walk.Leave();
    if (result != kAuSuccess)
        UnprepareActions(event, done, walk);
    return result;
}

// Gives back what the first count actions of the event prepared.
void UnprepareActions(CAuEvent* event, u32 count, SEventWalk& walk)
{
    if (!walk.Enter(event))
        return;
    for (u32 i = 0; i < count && i < event->ActionCount(); ++i)
    {
        CAuAction* action = event->Action(i);
        if (action->Type() == kAuActionPlay)
        {
            CAuIndexable* found = g_auObjectIndex->GetNodeAndAddRef(action->TargetId(), false);
            if (!found)
            {
                if (action->BankPreparations() != 0)
                    ReleaseTargetBank(*action);
                continue;
            }
            static_cast<CAuHierarchyNode*>(found)->UnprepareData();
            found->Release();
            found->Release(); // the preparation's
            if (action->BankPreparations() != 0)
                ReleaseTargetBank(*action);
        }
        else if (action->Type() == kAuActionEvent)
        {
            if (CAuEvent* nested = FindEvent(action->TargetId()))
            {
                UnprepareActions(nested, nested->ActionCount(), walk);
                nested->Release();
                nested->Release(); // the preparation's
            }
        }
    }
    walk.Leave();
}

// One more preparation of an event: 1; 15 when it is not loaded; else the walk's failure.
AuResult PrepareEvent(u32 id)
{
    CAuEvent* event = FindEvent(id);
    if (!event)
        return kAuIdNotFound;
    CCriticalSectionScope hold(AuGlobalLock());
    if (event->PrepareCount() != 0)
    {
        event->SetPrepareCount(event->PrepareCount() + 1);
        event->Release();
        return kAuSuccess;
    }
    SEventWalk walk;
    const AuResult result = PrepareActions(event, walk);
    if (result == kAuSuccess)
        event->SetPrepareCount(1); // the lookup's reference stays with the preparation
    else
        event->Release();
    return result;
}

// One preparation less; the last gives back what the first took. 15 when the event is not loaded.
AuResult UnprepareEvent(u32 id)
{
    CAuEvent* event = FindEvent(id);
    if (!event)
        return kAuIdNotFound;
    CCriticalSectionScope hold(AuGlobalLock());
    if (event->PrepareCount() != 0)
    {
        event->SetPrepareCount(event->PrepareCount() - 1);
        if (event->PrepareCount() == 0)
        {
            SEventWalk walk;
            UnprepareActions(event, event->ActionCount(), walk);
            event->Release(); // the preparation's
        }
    }
    event->Release();
    return kAuSuccess;
}

const u32* RequestIds(const AuBankRequest& request)
{
    return request.count == 1 ? &request.bankId : static_cast<const u32*>(request.memory);
}
} // namespace

namespace
{
// Queues a request carrying count ids (copied when more than one): as QueueRequest, 31 without ids, 52.
AuResult QueueWithIds(AuBankRequest request, const u32* ids, u32 count)
{
    if (!g_auBankManager || count == 0 || !ids)
        return kAuInvalidParameter;
    request.count = count;
    if (count == 1)
    {
        request.bankId = ids[0];
    }
    else
    {
        // The request owns its copy of the ids until it has run.
        auto* copy = static_cast<u32*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{count} * sizeof(u32)));
        if (!copy)
            return kAuInsufficientMemory;
        for (u32 i = 0; i < count; ++i)
            copy[i] = ids[i];
        request.memory = copy;
    }
    const AuResult result = g_auBankManager->QueueRequest(request);
    if (result != kAuSuccess && count > 1)
        AU::MemoryMgr::Free(AuDefaultPool(), const_cast<void*>(request.memory));
    return result;
}
} // namespace

AuResult AuQueueEventPreparation(bool prepare, const u32* ids, u32 count, AuBankCallback callback, void* cookie)
{
    AuBankRequest request{};
    request.type = prepare ? kAuBankRequestPrepareEvents : kAuBankRequestUnprepareEvents;
    request.callback = callback;
    request.cookie = cookie;
    return QueueWithIds(request, ids, count);
}

AuResult AuQueueGameSyncPreparation(bool prepare, u8 kind, u32 group, const u32* ids, u32 count,
                                    AuBankCallback callback, void* cookie)
{
    AuBankRequest request{};
    request.type = kAuBankRequestGameSyncs;
    request.callback = callback;
    request.cookie = cookie;
    request.group = group;
    request.syncKind = kind;
    request.prepare = prepare ? 1 : 0;
    return QueueWithIds(request, ids, count);
}

AuResult CAuBankManager::PrepareGameSyncs(const AuBankRequest& request)
{
    if (!g_auStateManager)
        return kAuFail;
    const u32* ids = RequestIds(request);
    CCriticalSectionScope hold(AuGlobalLock());
    for (u32 i = 0; i < request.count; ++i)
    {
        const AuResult result = g_auStateManager->PrepareValue(request.syncKind, request.group, ids[i], request.prepare);
        if (result != kAuSuccess && request.prepare)
        {
            for (u32 done = i; done-- > 0;)
                g_auStateManager->PrepareValue(request.syncKind, request.group, ids[done], false);
            return result;
        }
    }
    return kAuSuccess;
}

AuResult AuQueueUnprepareAllEvents(AuBankCallback callback, void* cookie)
{
    if (!g_auBankManager)
        return kAuFail;
    AuBankRequest request{};
    request.type = kAuBankRequestUnprepareAllEvents;
    request.callback = callback;
    request.cookie = cookie;
    return g_auBankManager->QueueRequest(request);
}

AuResult CAuBankManager::PrepareEvents(const AuBankRequest& request)
{
    const u32* ids = RequestIds(request);
    AuResult result = kAuSuccess;
    u32 done = 0;
    for (; done < request.count; ++done)
    {
        result = PrepareEvent(ids[done]);
        if (result != kAuSuccess)
            break;
    }
    if (result != kAuSuccess)
        for (u32 i = done; i-- > 0;)
            UnprepareEvent(ids[i]);
    return result;
}

AuResult CAuBankManager::UnprepareEvents(const AuBankRequest& request)
{
    const u32* ids = RequestIds(request);
    for (u32 i = 0; i < request.count; ++i)
    {
        const AuResult result = UnprepareEvent(ids[i]);
        if (result != kAuSuccess)
            return result;
    }
    return kAuSuccess;
}

void CAuBankManager::UnprepareAllEvents()
{
    if (!g_auObjectIndex)
        return;
    // The prepared events, each held while its preparation is given back outside the table's lock.
    CAuArray<CAuEvent*> prepared{16};
    CAuIndexTable& table = g_auObjectIndex->Table(EAuIndexKind::Event);
    {
        CCriticalSectionScope hold(table.Lock());
        for (u32 bucket = 0; bucket < kAuIndexBucketCount; ++bucket)
        {
            table.ForEachIn(bucket, [&](CAuIndexable* item) {
                auto* event = static_cast<CAuEvent*>(item);
                if (event->PrepareCount() != 0)
                    if (CAuEvent** slot = prepared.AddLast())
                        *slot = event;
            });
        }
    }
    CCriticalSectionScope hold(AuGlobalLock());
    for (CAuEvent* event : prepared)
    {
        event->SetPrepareCount(0);
        SEventWalk walk;
        UnprepareActions(event, event->ActionCount(), walk);
        event->Release(); // the preparation's
    }
    prepared.Term();
}

void CAuBankManager::ExecutePreparation(const AuBankRequest& request)
{
    AuResult result = kAuSuccess;
    if (request.type == kAuBankRequestPrepareEvents)
        result = PrepareEvents(request);
    else if (request.type == kAuBankRequestUnprepareEvents)
        result = UnprepareEvents(request);
    else if (request.type == kAuBankRequestGameSyncs)
        result = PrepareGameSyncs(request);
    else
        UnprepareAllEvents();
    if (request.count > 1)
        AU::MemoryMgr::Free(AuDefaultPool(), const_cast<void*>(request.memory));
    m_lastResult = result;
    const u32 bankId = request.count == 1 ? request.bankId : 0;
    Notify(request.callback, bankId, nullptr, result, kAuNoPool, request.cookie);
}
} // namespace NZyrEngine
