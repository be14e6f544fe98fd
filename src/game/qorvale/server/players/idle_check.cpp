// The idle check.
#include "game/qorvale/server/players/idle_check.h"

#include "broadcast/broadcaster.h"
#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"

#include <cstring>

namespace NZyrEngine
{
void CheckPlayerIdle(CQorServer* server, u32 slot, f32 dt)
{
    CountServerHookCall(EQorServerHook::CheckIdle);
    SQorPlayerRecord* record = server->GetPlayer(slot);
    if (record == nullptr || server->IsBotSlot(slot) || record->connection.dropped || record->connection.quit ||
        server->broadcaster == nullptr || !server->broadcaster->IsPeerConnected(record->connection.peerId))
        return;
    const f32 warn = server->commonConfig.GetFloat("activity|send_warning", 0.0f);
    const f32 kick = server->commonConfig.GetFloat("activity|disconnect", 0.0f);
    const SQorInputRecord& input = record->currentInput;
    record->activity[0].Update(input.Axis(0), input.Axis(1), dt);
    record->activity[1].Update(input.Axis(2), input.Axis(3), dt);
    const f32 a = record->activity[0].idleTime;
    const f32 b = record->activity[1].idleTime;
    const f32 idle = a < b ? a : b;
    const f32 previous = record->lastIdleTime;
    record->lastIdleTime = idle;
    const u64 peer = record->connection.peerId;
    // A time that is not positive turns its notice off (a missing setting must not kick everyone at once).
    if (warn > 0.0f && previous >= warn && idle < warn)
    {
        const u64 message = slot;
        server->SendEvent(ZYR_SYM("SQorIdleRecover"), &message, sizeof(message), nullptr, 0, peer);
        return;
    }
    if (warn > 0.0f && previous < warn && idle >= warn)
    {
        u8 message[16];
        const u64 slotWord = slot;
        std::memcpy(message, &slotWord, 8);
        std::memcpy(message + 8, &warn, 4);
        std::memcpy(message + 12, &kick, 4);
        server->SendEvent(ZYR_SYM("SQorIdleWarning"), message, sizeof(message), nullptr, 0, peer);
        return;
    }
    if (!(kick > 0.0f) || idle < kick)
        return;
    // The notice goes out before the kick takes the peer out of the match (and may free the record), so the kicked
    // player hears it too; a peer that has gone is no longer connected and is not kicked again.
    const u32 notice = (slot & 0x7) | (record->Alliance() & 0x7) << 4;
    server->SendEvent(ZYR_SYM("SQorInactivityKick"), &notice, sizeof(notice), nullptr, 0, kQorMatchGroup);
    server->DisconnectPlayer(peer, false);
}
} // namespace NZyrEngine
