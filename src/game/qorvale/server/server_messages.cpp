// The server's message table, the player input handler, refused-message reports and the event send helper.
#include "game/qorvale/server/server_messages.h"

#include "broadcast/broadcast_callback.h"
#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Takes in the server's broadcast messages and sends out its own. RegisterHandlers gives the
// broadcasters the address of each table row with Adapter as the common entry; Adapter splits a
// payload into fixed part and tail and calls the row's handler, which counts the call and passes
// it to the server. DeliverServerMessage takes the same path without a broadcaster. Payloads that
// are too short, and inputs that fail their checks, are dropped and go to ReportRefused. Outgoing
// events pass through SendEvent, except the profile update, which goes by name over the TCP
// broadcaster.
std::atomic<u64> g_handlerCalls[kQorServerHandlerCount];

template <u32 Index> void CountOnly(CQorServer*, const SBroadcastEnvelope&)
{
    g_handlerCalls[Index].fetch_add(1, std::memory_order_relaxed);
}

void OnStartGame(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    // The literal index must equal the row of this handler in kQorServerHandlers, since
    // GetServerHandlerCalls reads the counters by row. The same holds for every handler below.
    g_handlerCalls[3].fetch_add(1, std::memory_order_relaxed);
    server->OnServerStartGame(envelope.sender);
}

void OnReady(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[5].fetch_add(1, std::memory_order_relaxed);
    server->OnClientReady(envelope.sender);
}

void OnPreRound(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[9].fetch_add(1, std::memory_order_relaxed);
    server->OnPreRoundClient(envelope.sender, static_cast<const u8*>(envelope.fixed), envelope.tail,
                             envelope.tailLength);
}

void OnEntrantSlotChanged(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[0].fetch_add(1, std::memory_order_relaxed);
    u64 slots[2];
    // Copied out because payload bytes need not be aligned for a u64; the row's minimum of 16
    // covers both words.
    std::memcpy(slots, envelope.fixed, sizeof(slots));
    server->OnLobbyEntrantSlotChanged(envelope.sender, slots[0], slots[1]);
}

void OnEntrantAccepted(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[1].fetch_add(1, std::memory_order_relaxed);
    u64 slot;
    std::memcpy(&slot, envelope.fixed, sizeof(slot));
    server->OnLobbyEntrantAccepted(envelope.sender, slot);
}

void OnLockEntrants(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[2].fetch_add(1, std::memory_order_relaxed);
    server->OnLobbyLockEntrants(envelope.sender);
}

void OnPeerGone(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[4].fetch_add(1, std::memory_order_relaxed);
    GetServerHooks().disconnectPlayer(server, envelope.sender, 0);
}

void OnQuit(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[6].fetch_add(1, std::memory_order_relaxed);
    server->OnClientQuit(envelope.sender);
}

void OnFirePredict(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[8].fetch_add(1, std::memory_order_relaxed);
    server->OnTribFirePredict(envelope.sender, static_cast<const u8*>(envelope.fixed), envelope.tail,
                              envelope.tailLength);
}

void OnInput(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[7].fetch_add(1, std::memory_order_relaxed);
    // The tail is not passed on, so bytes after the slot and the input record are ignored.
    server->OnPlayerInputUpdate(envelope.sender, static_cast<const u8*>(envelope.fixed));
}

void OnChatReliable(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[10].fetch_add(1, std::memory_order_relaxed);
    server->OnChatReliable(envelope.sender, static_cast<const u8*>(envelope.fixed), envelope.tail, envelope.tailLength);
}

void OnChatMailbox(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[11].fetch_add(1, std::memory_order_relaxed);
    // The one handler that forwards the envelope's key. A message given through
    // DeliverServerMessage has a key of all ones here.
    server->OnChatMailbox(envelope.sender, envelope.key, static_cast<const u8*>(envelope.fixed), envelope.tail,
                          envelope.tailLength);
}

void OnProgression(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[12].fetch_add(1, std::memory_order_relaxed);
    server->OnPlayerProgression(envelope.sender, static_cast<const u8*>(envelope.fixed), envelope.tail,
                                envelope.tailLength);
}

void OnRewards(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[13].fetch_add(1, std::memory_order_relaxed);
    server->OnPlayerRewards(envelope.sender, static_cast<const u8*>(envelope.fixed), envelope.tail,
                            envelope.tailLength);
}

void OnProfileResult(CQorServer* server, const SBroadcastEnvelope& envelope)
{
    g_handlerCalls[14].fetch_add(1, std::memory_order_relaxed);
    server->OnRefreshProfileResult(envelope.sender, static_cast<const u8*>(envelope.fixed), envelope.tail,
                                   envelope.tailLength);
}

// Checks the payload against the registration's minimum and calls the handler of the table entry in handler[0].
void Adapter(void* owner, const uintptr_t* handler, const void* payload, u64 length, u64 key, u64 sender)
{
    CQorServer* server = static_cast<CQorServer*>(owner);
    // handler[0] holds the address of a table row, as stored by RegisterHandlers and
    // DeliverServerMessage.
    const SQorServerHandler& entry = *reinterpret_cast<const SQorServerHandler*>(handler[0]);
    static const u8 s_zero = 0;
    SBroadcastEnvelope envelope;
    envelope.sender = sender;
    envelope.key = key;
    // For these messages the payload and its length are ignored, whatever arrives, and fixed
    // points at a static zero byte instead of null.
    if (entry.minimum == SQorServerHandler::kEmpty)
    {
        envelope.fixed = &s_zero;
        envelope.tail = nullptr;
        envelope.tailLength = 0;
    }
    else
    {
        // The length is tested before the subtraction below, which would otherwise wrap to a huge
        // tail. With a minimum of 32, a length of 40 leaves a tail of 8 and a length of 31 is
        // refused.
        if (length < entry.minimum || (payload == nullptr && entry.minimum != 0))
        {
            // The handler does not run for a refused payload, so its call count stays as it was.
            server->ReportRefused(sender, entry.message, "payload shorter than its fixed part");
            return;
        }
        envelope.fixed = entry.minimum != 0 ? payload : &s_zero;
        envelope.tail = static_cast<const u8*>(payload) + entry.minimum;
        envelope.tailLength = length - entry.minimum;
    }
    entry.handler(server, envelope);
}
} // namespace

// The row number is also the counter index and the index of DeliverServerMessage, so a row put in
// the middle shifts all three. The second column picks the TCP broadcaster, and the fourth is the
// least number of payload bytes a handler may read as its fixed part. Registration keeps addresses
// of rows, which stay valid because the table is static.
const SQorServerHandler kQorServerHandlers[kQorServerHandlerCount] = {
    {ZYR_SYM("SNSLobbyEntrantSlotChanged"), false, 1, 16, &OnEntrantSlotChanged},
    {ZYR_SYM("SNSLobbyEntrantAccepted"), false, 1, 8, &OnEntrantAccepted},
    {ZYR_SYM("SNSLobbyLockEntrants"), false, 1, 1, &OnLockEntrants},
    {ZYR_SYM("SQorServerStartGame"), false, 1, 1, &OnStartGame},
    {ZYR_SYM("SBroadcasterDisconnectEvent"), false, 1, SQorServerHandler::kEmpty, &OnPeerGone},
    {ZYR_SYM("SQorClientReady"), false, 1, SQorServerHandler::kEmpty, &OnReady},
    {ZYR_SYM("SQorClientQuit"), false, 1, SQorServerHandler::kEmpty, &OnQuit},
    {ZYR_SYM("SQorPlayerInputUpdate"), false, 0, 1 + SQorInputRecord::kBytes, &OnInput},
    {ZYR_SYM("SQorTribFirePredict"), false, 1, 8, &OnFirePredict},
    {ZYR_SYM("SQorPreRoundClient"), false, 0, 1, &OnPreRound},
    {ZYR_SYM("SNSChatMsgReliable"), false, 1, 32, &OnChatReliable},
    {ZYR_SYM("SNSChatMsgMailbox"), false, 0, 32, &OnChatMailbox},
    {ZYR_SYM("SNSPlayerProgression"), true, 0, 8, &OnProgression},
    {ZYR_SYM("SNSPlayerRewards"), true, 0, 8, &OnRewards},
    {ZYR_SYM("SNSRefreshProfileResult"), true, 0, 24, &OnProfileResult},
};

void DeliverServerMessage(CQorServer* server, u32 index, u64 sender, const void* payload, u64 length)
{
    if (index >= kQorServerHandlerCount)
        return;
    // Built like the registered callback, so a message delivered by hand meets the same length
    // check and handler.
    const uintptr_t handler[2] = {reinterpret_cast<uintptr_t>(&kQorServerHandlers[index]), 0};
    Adapter(server, handler, payload, length, ~0ull, sender);
}

u64 GetServerHandlerCalls(u32 index)
{
    return index < kQorServerHandlerCount ? g_handlerCalls[index].load(std::memory_order_relaxed) : 0;
}

void ResetServerHandlerCalls()
{
    for (std::atomic<u64>& calls : g_handlerCalls)
        calls.store(0, std::memory_order_relaxed);
}

void CQorServer::RegisterHandlers()
{
    for (const SQorServerHandler& entry : kQorServerHandlers)
    {
        SBroadcastCallback callback;
        // A raw pointer, so the server must not be destroyed while a broadcaster can still call
        // it.
        callback.owner = this;
        callback.handler[0] = reinterpret_cast<uintptr_t>(&entry);
        callback.adapter = &Adapter;
        // A row whose broadcaster is not set is passed over silently, so the broadcasters have to
        // be in place before this runs. The row's value goes only to the UDP-side call, not to the
        // TCP one.
        if (!entry.tcp && broadcaster != nullptr)
            broadcaster->AddListener(entry.message.Value(), entry.value, callback, 0);
        else if (entry.tcp && tcpBroadcaster != nullptr)
            tcpBroadcaster->AddListener(entry.message.Value(), callback);
    }
}

void CQorServer::ReportRefused(u64 sender, CSymbol64 message, const char* why)
{
    // One key per message and sender. The multiplier is odd, so for one message no two senders
    // share a key. The reason is not part of it: a second, different reason from the same sender
    // for the same message is not logged.
    const u64 key = message.Value() ^ (sender * 0x9E3779B97F4A7C15ull);
    int existed = 0;
    // A failed insertion also ends here, so no report is made when the set cannot take the key.
    if (m_refusedReports.FindOrAdd(key, &existed) == nullptr || existed != 0)
        return;
    ReportError(ZYR_RAISE(kDataError, "match server: %s from peer %llx refused: %s", CSymbol64::ToString(message),
                          static_cast<unsigned long long>(sender), why),
                kLogWarning);
}

void CQorServer::SendEvent(CSymbol64 message, const void* fixed, u64 fixedLength, const void* tail, u64 tailLength,
                           u64 target, u64 key)
{
    // Without a broadcaster the event is dropped and the caller is not told.
    if (broadcaster != nullptr)
        broadcaster->Send(message.Value(), 0, fixed, fixedLength, tail, tailLength, target, key, 1.0f, ~0ull);
}

void CQorServer::QueueGameStatsEvent(u64 target, const void* fixed4, const void* tail, u64 tailLength)
{
    SendEvent(ZYR_SYM("SQorGameStatsEvent"), fixed4, 4, tail, tailLength, target);
}

void CQorServer::QueueGameStatsUpdate(u64 target, const void* tail, u64 tailLength, u64 key)
{
    SendEvent(ZYR_SYM("SQorGameStatsUpdate"), nullptr, 0, tail, tailLength, target, key);
}

// The array reference makes the compiler hold callers to 16 bytes, the size PackRevivePlayer
// fills.
void CQorServer::QueueRevivePlayer(u64 target, const u8 (&record)[16])
{
    SendEvent(ZYR_SYM("SQorRevivePlayer"), record, sizeof(record), nullptr, 0, target);
}

// Has the same 32-byte head as the reliable chat message, but also carries a key.
void CQorServer::QueueChatMsgMailbox(u64 target, const void* fixed32, const void* tail, u64 tailLength, u64 key)
{
    SendEvent(ZYR_SYM("SNSChatMsgMailbox"), fixed32, 32, tail, tailLength, target, key);
}

void CQorServer::QueueChatMsgReliable(u64 target, const void* fixed32, const void* tail, u64 tailLength)
{
    SendEvent(ZYR_SYM("SNSChatMsgReliable"), fixed32, 32, tail, tailLength, target);
}

void CQorServer::QueuePlayerProgressionFromServer(u64 target, u8 fixed, const void* tail, u64 tailLength)
{
    // The address is that of a by-value parameter, so it is good only until this method returns.
    SendEvent(ZYR_SYM("SNSPlayerProgressionFromServer"), &fixed, 1, tail, tailLength, target);
}

void CQorServer::QueuePlayerRewardsFromServer(u64 target, u8 fixed, const void* tail, u64 tailLength)
{
    SendEvent(ZYR_SYM("SNSPlayerRewardsFromServer"), &fixed, 1, tail, tailLength, target);
}

void CQorServer::QueueRefreshProfileFromServer(u64 target, const void* fixed16, const void* tail, u64 tailLength)
{
    SendEvent(ZYR_SYM("SNSRefreshProfileFromServer"), fixed16, 16, tail, tailLength, target);
}

void CQorServer::QueueUpdateProfileFromServer(CSymbol64 name, const void* fixed16, const void* tail, u64 tailLength)
{
    // Addressed by peer name and not by id, so it cannot use SendEvent and makes its own test for
    // a missing broadcaster.
    if (tcpBroadcaster != nullptr)
        tcpBroadcaster->SendToNamedPeer(name.Value(), ZYR_SYM("SNSUpdateProfileFromServer").Value(), fixed16, 16, tail,
                                        tailLength);
}

// Packs a word and three fixed-point coordinates. The word holds the slot in bits 0 to 2, three
// teleport bits of the entity's flags in bits 3 to 5, and in bit 6 whether there is an entity.
// Slot 5 with teleport bits 2 gives 5 + 16 + 64 = 85. Without an entity bits 3 to 6 stay zero.
void CQorServer::PackRevivePlayer(u8 (&out)[16], u32 slot, const CVector3& position)
{
    std::memset(out, 0, sizeof(out));
    u32 word = slot & 7;
    if (const SQorEntity* entity = GetPlayerEntity(slot); entity != nullptr)
        word |= static_cast<u32>((entity->flags >> SQorEntity::kTeleportShift) & 7) << 3 | (1u << 6);
    std::memcpy(out, &word, 4);
    const f32 c[3] = {position.x, position.y, position.z};
    for (u32 i = 0; i < 3; ++i)
    {
        // Rounds to the nearest ten-thousandth: 1.23456 becomes 12345.6, then 12346.1 with the
        // half added, and is stored as 12346.
        const f64 r = std::floor(static_cast<f64>(c[i]) * 10000.0 + 0.5);
        // The range is tested before the cast, because converting a double that does not fit an
        // i32 is undefined. A coordinate such as 300000 is stored as the smallest i32, and so is a
        // NaN, which fails both comparisons.
        const i32 v = r >= -2147483648.0 && r <= 2147483647.0 ? static_cast<i32>(r) : std::numeric_limits<i32>::min();
        std::memcpy(out + 4 + 4 * i, &v, 4);
    }
}

// Makes all its refusals before it touches the record, then merges the input, derives the release
// flags and last applies the blocking. Adapter has already made sure of the slot byte and the
// whole input record.
void CQorServer::OnPlayerInputUpdate(u64 sender, const u8* payload)
{
    constexpr CSymbol64 kMessage = ZYR_SYM("SQorPlayerInputUpdate");
    const u32 slot = payload[0];
    // Inputs for a slot without a player (out of range, or before the player is made at a match start) go
    // quietly: a client sends from its first frame, which may come before the server made its player.
    SQorPlayerRecord* record = GetPlayer(slot);
    if (record == nullptr)
        return;
    // Only the slot's own peer speaks for it; a bot's inputs come from this process.
    const bool own = IsBotSlot(slot) ? sender == kPeerIdSelf : sender == record->connection.peerId;
    if (!own)
    {
        ReportRefused(sender, kMessage, "the sender does not hold the slot");
        return;
    }
    SQorInputRecord input;
    std::memcpy(input.bytes, payload + 1, SQorInputRecord::kBytes);
    // Tested on the local copy, so a NaN or infinity is never stored in the player's record.
    if (!input.IsFinite())
    {
        ReportRefused(sender, kMessage, "axes or vectors are not finite");
        return;
    }
    // An equal stamp means a further input before the server clock moved on. previousInput is then
    // left alone, so it still holds the input of an earlier stamp.
    if (record->inputStamp == clockMicros)
    {
        const u64 old = record->latestInput.Flags();
        // A jump request already held keeps the earlier input whole and drops the new one.
        // Otherwise the old flags are added to the new input, so a press survives a later input
        // that lacks it: flags 1 followed by 4 give 5.
        if ((old & SQorInputRecord::kFlagJumpRequest) == 0)
        {
            input.SetFlags(input.Flags() | old);
            record->latestInput = input;
        }
    }
    else
    {
        // currentInput still holds the last input of the earlier stamp here, so it must be saved
        // before it is overwritten below.
        record->previousInput = record->currentInput;
        record->inputStamp = clockMicros;
        record->latestInput = input;
    }
    // Copied before the blocking, so what that clears from latestInput in this call remains in
    // currentInput.
    record->currentInput = record->latestInput;
    const u64 f = record->latestInput.Flags();
    // Read from the merged flags and ahead of the blocking, so neither a merged press nor a
    // blocked player's cleared actions count as letting go. The released bits are only set here;
    // pressing again does not clear them.
    if ((f & SQorInputRecord::kFlagChargeControl) == 0)
        record->flags |= SQorPlayerRecord::kChargeReleased;
    if ((f & SQorInputRecord::kFlagShootControl) == 0)
        record->flags |= SQorPlayerRecord::kShootReleased;
    const bool blocked = (record->flags & (SQorPlayerRecord::kOutOfPlay | SQorPlayerRecord::kGrabbing)) != 0 ||
                         record->blockTimers[0] > 0.0f || record->blockTimers[1] > 0.0f;
    if (blocked)
    {
        // f was read beforehand, so the flags outside the action bits are written back unchanged.
        // A later input of the same stamp merges with these reduced flags, and the blocked actions
        // do not come back through it.
        std::memset(record->latestInput.bytes, 0, 8);
        record->latestInput.SetFlags(f & ~SQorInputRecord::kActionBits);
    }
}
} // namespace NZyrEngine
