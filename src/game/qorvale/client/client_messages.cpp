// The client's server-message table, its listener check and the handlers that are a line or two; the others hand
// their work to the client's workers, at once or through the deferred-event queue while a round is being set up.
#include "game/qorvale/client/client_messages.h"

#include "broadcast/broadcast_callback.h"
#include "broadcast/broadcaster.h"
#include "game/qorvale/client/attachments.h"
#include "game/qorvale/client/awards_state.h"
#include "game/qorvale/client/client_snapshots.h"
#include "game/qorvale/client/client_streams.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/entity_events.h"
#include "game/qorvale/client/round_handlers.h"

#include <atomic>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Routes the server's messages to their handlers through one table. RegisterServerMessages
// subscribes Check once per table entry, with the entry's address as the callback's first handler
// word; when a message arrives, Check recovers the entry, has MakeServerMessageView split the
// payload, counts the call and runs the handler. DeliverClientMessage enters at the same Check, so
// a direct delivery meets the same size rule and is counted too. An entry's position links the
// table, its counter here and the index FindClientMessage returns. The counters are global, so
// several clients would add to the same ones.
std::atomic<u64> g_handlerCalls[kQorClientMessageCount];

// The handlers of the client's later parts, and SQorPause and SQorResume, which take no action (the check counts
// every call).
void NoAction(CQorClient*, const SQorServerMessageView&) {}

// The payload as it arrived: the fixed part followed by the tail.
const u8* PayloadOf(const SQorServerMessageView& view, u64 minimum)
{
    // A view without fixed part has `fixed` on a placeholder byte, so the payload starts at
    // `tail`; otherwise the tail directly follows the fixed part and `fixed` is the start of both.
    return minimum != 0 ? view.fixed : view.tail;
}

// Registered with minimum 0, so the whole payload is the tail and may be empty.
void OnRegisterString(CQorClient* client, const SQorServerMessageView& view)
{
    // The text ends at its first zero or at the payload's end; a text without zero is never read past the payload.
    const char* text = reinterpret_cast<const char*>(view.tail);
    u64 length = 0;
    // The bound is tested before the byte is read; swapped, a text without zero would be read one
    // byte too far.
    while (length < view.tailSize && text[length] != '\0')
        ++length;
    // An empty payload and one that starts with a zero both end here, so the empty text gets no
    // name.
    if (length == 0)
        return;
    char copy[128] = {};
    // At most 127 bytes go into the zeroed 128, which keeps a terminator. The symbol below is
    // hashed from the full length instead: a text of 200 characters is named by its first 127 but
    // keeps the symbol of all 200.
    std::memcpy(copy, text, length < 127 ? length : 127);
    client->SetSymbolName(CSymbol64(CSymbol64::HashString(text, CSymbol64::kEmpty, 0, length)), copy);
}

void OnAwardsServerUpdate(CQorClient* client, const SQorServerMessageView& view)
{
    // The table demands 4 bytes for this message, so the copy stays within the payload.
    std::memcpy(&client->awardsTimer, view.fixed, 4);
}

// Runs the worker at once from phase `after` + 1 on, else queues it.
template <EQorClientWorker Kind, u64 Minimum, u32 After>
void RunAfterPhase(CQorClient* client, const SQorServerMessageView& view)
{
    // The worker gets the two parts separately when run now, but the queue gets the payload in one
    // piece with its split point and total size. A SQorCreateEntity of 80 bytes runs with a tail
    // of 15, or is queued as 65 and 80.
    if (client->phase > After)
        RunClientWorker(client, Kind, view.fixed, view.tail, view.tailSize);
    else
        (void)QueueClientWorker(client, Kind, PayloadOf(view, Minimum), Minimum, Minimum + view.tailSize);
}

// Always queues the worker.
template <EQorClientWorker Kind, u64 Minimum> void Queue(CQorClient* client, const SQorServerMessageView& view)
{
    (void)QueueClientWorker(client, Kind, PayloadOf(view, Minimum), Minimum, Minimum + view.tailSize);
}

// Ignored in phase 0, else queued.
template <EQorClientWorker Kind, u64 Minimum>
void QueueOutsideIdle(CQorClient* client, const SQorServerMessageView& view)
{
    if (client->phase != CQorClient::kPhaseIdle)
        Queue<Kind, Minimum>(client, view);
}

// The clock, pivot, radius and kill height are taken at once; the cloth worker alone may wait in
// the queue.
void OnSetPlatformData(CQorClient* client, const SQorServerMessageView& view)
{
    if (client->phase == CQorClient::kPhaseIdle)
        return;
    // Both clocks take the same value, so GetRoundElapsed starts from 0 here.
    const u32 clock = ReadMessageValue<u32>(view.fixed, 88);
    client->clockMicros = clock;
    client->roundTimestamp = clock;
    // The destination's size decides how much is read, so platformRecord must not outgrow the 100
    // bytes the table guarantees.
    std::memcpy(client->platformRecord, view.fixed, sizeof(client->platformRecord));
    client->platformPivot = {ReadMessageValue<f32>(view.fixed, 4), ReadMessageValue<f32>(view.fixed, 8),
                             ReadMessageValue<f32>(view.fixed, 12)};
    client->platformRadius = ReadMessageValue<f32>(view.fixed, 92);
    client->killHeight = ReadMessageValue<f32>(view.fixed, 96);
    RunAfterPhase<EQorClientWorker::PlatformCloth, 100, CQorClient::kPhaseShow>(client, view);
}

using W = EQorClientWorker;

// Checks the payload against the registration's minimum and calls the handler of the table entry in handler[0].
void Check(void* owner, const uintptr_t* handler, const void* payload, u64 length, u64 key, u64 sender)
{
    // handler[0] must be the address of an element of kQorClientMessages: the counter index below
    // is the distance from the table's start.
    const SQorClientMessage& entry = *reinterpret_cast<const SQorClientMessage*>(handler[0]);
    SQorServerMessageView view;
    // A dropped payload leaves before the count, so the counters show accepted messages.
    if (!MakeServerMessageView(payload, length, entry.minimum, key, sender, &view))
        return;
    // Relaxed order is enough, since no other data is published through the counter.
    g_handlerCalls[&entry - kQorClientMessages].fetch_add(1, std::memory_order_relaxed);
    entry.handler(static_cast<CQorClient*>(owner), view);
}
} // namespace

// Where a handler is a template, its Minimum must equal the row's: it rebuilds the payload's start
// and size from its own constant, not from the row. Moving a row changes the index of the rows it
// passes.
const SQorClientMessage kQorClientMessages[kQorClientMessageCount] = {
    {ZYR_SYM("SQorRegisterString"), true, 0, &OnRegisterString},
    {ZYR_SYM("SQorPrepareMatch"), true, 472, &OnPrepareMatch},
    {ZYR_SYM("SQorPrepareRound"), true, 64, &OnPrepareRound},
    {ZYR_SYM("SQorPreRound"), true, 4, &OnPreRound},
    {ZYR_SYM("SQorPreTransition"), true, 0, &OnPreTransition},
    {ZYR_SYM("SQorPlayersPrepared"), true, 0, &QueueOutsideIdle<W::PlayersPrepared, 0>},
    {ZYR_SYM("SQorPreShow"), true, 0, &OnPreShow},
    {ZYR_SYM("SQorPlayRound"), true, 8, &OnPlayRound},
    {ZYR_SYM("SQorPostRound"), true, 4, &OnPostRound},
    {ZYR_SYM("SQorPostMatch"), true, 0, &OnPostMatch},
    {ZYR_SYM("SQorWinByForfeit"), true, 8, &OnWinByForfeit},
    {ZYR_SYM("SQorTrophyEvent"), true, 16, &OnTrophyEvent},
    {ZYR_SYM("SQorAwardsState"), true, 0, &OnAwardsState},
    {ZYR_SYM("SQorServerEndGame"), true, 1, &OnServerEndGame},
    {ZYR_SYM("SQorIdleWarning"), true, 16, &OnIdleWarning},
    {ZYR_SYM("SQorIdleRecover"), true, 8, &OnIdleRecover},
    {ZYR_SYM("SQorPlayerDisconnect"), true, 4, &OnPlayerDisconnect},
    {ZYR_SYM("SQorInactivityKick"), true, 4, &OnInactivityKick},
    {ZYR_SYM("SQorKickedToLobby"), true, 0, &OnKickedToLobby},
    {ZYR_SYM("SQorPause"), true, 4, &NoAction},
    {ZYR_SYM("SQorResume"), true, 4, &NoAction},
    {ZYR_SYM("SQorSetPlatformData"), true, 100, &OnSetPlatformData},
    {ZYR_SYM("SQorRoundState"), true, 16450, &OnRoundState},
    {ZYR_SYM("SQorGameStatsEvent"), true, 4, &OnGameStatsEvent},
    {ZYR_SYM("SQorGameStatsUpdate"), false, 0, &OnGameStatsUpdate},
    {ZYR_SYM("SQorPlayerRankingsEvent"), true, 8, &OnPlayerRankingsEvent},
    {ZYR_SYM("SQorPlayerAwardsEvent"), true, 8, &OnPlayerAwardsEvent},
    {ZYR_SYM("SQorCreateEntity"), true, 65, &RunAfterPhase<W::CreateEntity, 65, CQorClient::kPhaseShow>},
    {ZYR_SYM("SQorCreateClientOnlyEntity"), true, 52,
     &RunAfterPhase<W::CreateClientOnlyEntity, 52, CQorClient::kPhaseShow>},
    {ZYR_SYM("SQorBindAttachment"), true, 16, &OnBindAttachment},
    {ZYR_SYM("SQorCreatePlayer"), true, 65, &Queue<W::CreatePlayer, 65>},
    {ZYR_SYM("SQorCreatePlatformComponent"), true, 65, &Queue<W::CreatePlatformComponent, 65>},
    {ZYR_SYM("SQorHideEntity"), true, 20, &OnHideEntity},
    {ZYR_SYM("SQorShowEntity"), true, 8, &OnShowEntity},
    {ZYR_SYM("SQorSetAccel"), true, 20, &OnSetAccel},
    {ZYR_SYM("SQorSelectMeshSet"), true, 16, &NoAction},
    {ZYR_SYM("SQorDestroyEntity"), true, 8, &OnDestroyEntity},
    {ZYR_SYM("SQorDamageCompound"), true, 32, &OnDamageCompound},
    {ZYR_SYM("SQorRevivePlayer"), true, 16, &OnRevivePlayer},
    {ZYR_SYM("SQorTribFire"), true, 8, &OnTribFire},
    {ZYR_SYM("SQorPlayRipple"), true, 28, &OnPlayRipple},
    {ZYR_SYM("SQorTRSAnimationData"), true, 9, &NoAction},
    {ZYR_SYM("SQorDisasterBegin"), true, 16, &OnDisasterBegin},
    {ZYR_SYM("SQorScoreEvent"), true, 17, &OnScoreEvent},
    {ZYR_SYM("SQorGoalEvent"), true, 2, &OnGoalEvent},
    {ZYR_SYM("SQorBallActivate"), true, 0, &OnBallActivate},
    {ZYR_SYM("SQorBallInteract"), true, 24, &OnBallInteract},
    {ZYR_SYM("SQorEntityBounce"), true, 44, &OnEntityBounce},
    {ZYR_SYM("SQorEntityAttach"), true, 40, &OnEntityAttach},
    {ZYR_SYM("SQorEntityKick"), true, 28, &OnEntityKick},
    {ZYR_SYM("SQorUsePower"), true, 16, &OnUsePower},
    {ZYR_SYM("SQorPlayerHit"), true, 38, &OnPlayerHit},
    {ZYR_SYM("SQorTribImpact"), true, 21, &OnTribImpact},
    {ZYR_SYM("SQorHazard"), true, 1, &OnHazard},
    {ZYR_SYM("SQorPlayerDeath"), true, 2, &OnPlayerDeath},
    {ZYR_SYM("SQorPlayerDamage"), true, 32, &OnPlayerDamage},
    {ZYR_SYM("SQorPowerEquipped"), true, 16, &OnPowerEquipped},
    {ZYR_SYM("SQorExplosion"), true, 128, &OnExplosion},
    {ZYR_SYM("SQorPlayerCarryEvent"), true, 22, &OnPlayerCarryEvent},
    {ZYR_SYM("SQorEntityFXEvent"), true, 16, &OnEntityFXEvent},
    {ZYR_SYM("SQorPreRoundServer"), false, 12, &OnPreRoundServer},
    {ZYR_SYM("SQorPostMatchServer"), false, 28, &OnPostMatchServer},
    {ZYR_SYM("SQorAwardsServerUpdate"), false, 4, &OnAwardsServerUpdate},
    {ZYR_SYM("SQorUpdateTimestamp"), false, 4, &OnUpdateTimestamp},
    {ZYR_SYM("SQorUpdateSim"), false, 164, &OnUpdateSim},
    {ZYR_SYM("SQorUpdateEntity"), false, 0, &OnUpdateEntity},
    {ZYR_SYM("SQorUpdatePendingAttacks"), false, 0, &OnUpdatePendingAttacks},
    {ZYR_SYM("SQorUpdateAttachPairs"), false, 0, &OnUpdateAttachPairs},
    {ZYR_SYM("SQorUpdateCarries"), false, 0, &OnUpdateCarries},
    {ZYR_SYM("SQorUpdateExceptions"), false, 0, &OnUpdateExceptions},
    {ZYR_SYM("SQorGameStateUpdate"), false, 4, &OnGameStateUpdate},
    {ZYR_SYM("SQorUpdateGlob"), false, 1, &OnUpdateGlob},
    {ZYR_SYM("SNSPlayerProgressionFromServer"), true, 1, &OnPlayerProgressionFromServer},
    {ZYR_SYM("SNSPlayerRewardsFromServer"), true, 1, &OnPlayerRewardsFromServer},
};

bool MakeServerMessageView(const void* payload, u64 length, u64 minimum, u64 key, u64 sender,
                           SQorServerMessageView* out)
{
    // A null payload passes with length 0 alone, and then only if the minimum is 0 too. On failure
    // `out` is left as it was.
    if (length < minimum || (payload == nullptr && length != 0))
        return false;
    // Static, because the view keeps pointers to it after the return. With it neither pointer of
    // the view is null, even for a null payload.
    static const u8 s_zero[1] = {0};
    const u8* bytes = payload != nullptr ? static_cast<const u8*>(payload) : s_zero;
    *out = {sender, key, minimum != 0 ? bytes : s_zero, bytes + minimum, length - minimum};
    return true;
}

// Linear search; the first matching row wins.
i32 FindClientMessage(CSymbol64 message)
{
    for (u32 i = 0; i < kQorClientMessageCount; ++i)
        if (kQorClientMessages[i].message == message)
            return static_cast<i32>(i);
    return -1;
}

void DeliverClientMessage(CQorClient* client, u32 index, u64 sender, u64 key, const void* payload, u64 length)
{
    // This also catches FindClientMessage's -1, which becomes 4294967295 as a u32.
    if (index >= kQorClientMessageCount)
        return;
    // The same first word RegisterServerMessages stores; Check does not read the second.
    const uintptr_t handler[2] = {reinterpret_cast<uintptr_t>(&kQorClientMessages[index]), 0};
    Check(client, handler, payload, length, key, sender);
}

u64 GetClientHandlerCalls(u32 index)
{
    // An index outside the table reads as 0, just like a handler that has not been called.
    return index < kQorClientMessageCount ? g_handlerCalls[index].load(std::memory_order_relaxed) : 0;
}

void ResetClientHandlerCalls()
{
    // The counters are cleared one by one, so a message arriving meanwhile may be counted before
    // or after its own reset.
    for (std::atomic<u64>& calls : g_handlerCalls)
        calls.store(0, std::memory_order_relaxed);
}

void CQorClient::RegisterServerMessages()
{
    // Without a broadcaster the flag stays clear, so a later call can still register. Once it is
    // set, further calls return, which prevents a second set of listeners and doubled deliveries.
    if (broadcaster == nullptr || serverMessagesRegistered)
        return;
    serverMessagesRegistered = true;
    for (const SQorClientMessage& entry : kQorClientMessages)
    {
        SBroadcastCallback callback;
        callback.owner = this;
        // The table has static storage, so this address stays valid; the client in `owner` must
        // itself outlive the listener's calls.
        callback.handler[0] = reinterpret_cast<uintptr_t>(&entry);
        callback.adapter = &Check;
        broadcaster->AddListener(entry.message.Value(), entry.reliable ? 1 : 0, callback, 0);
    }
}
} // namespace NZyrEngine
