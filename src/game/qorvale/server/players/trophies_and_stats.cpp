// Trophy events and derived statistics.
#include "game/qorvale/server/players/trophies_and_stats.h"

#include "broadcast/broadcast_wire.h"
#include "game/qorvale/server/qor_server.h"

#include <cstring>

namespace NZyrEngine
{
void SendTrophyEvent(CQorServer& server, u32 slot, CSymbol64 trophy, f32 value)
{
    const SQorPlayerRecord* record = server.GetPlayer(slot);
    if (record == nullptr || (server.IsOffline() && server.match.roundTotal == 0))
        return;
    // The config is consulted only while hosting. A trophy without the "|online_only" entry reads
    // as 0 and goes through.
    if ((server.flags & kQorEnvHosting) != 0 &&
        server.trophyConfig.GetCachedBool(CSymbol64::Extend(trophy, "|online_only"), 0) != 0)
        return;
    // Fixed layout of 16 bytes: slot at 0, value at 4, trophy symbol at 8.
    u8 message[16];
    const u64 symbol = trophy.Value();
    std::memcpy(message, &slot, 4);
    std::memcpy(message + 4, &value, 4);
    std::memcpy(message + 8, &symbol, 8);
    // A player without a valid peer id gets the event through the self id, so it still has a
    // destination.
    const u64 peer = record->connection.peerId != kPeerIdInvalid ? record->connection.peerId : kPeerIdSelf;
    server.SendEvent(ZYR_SYM("SQorTrophyEvent"), message, sizeof(message), nullptr, 0, peer);
}

void FillDerivedStats(CQorServer& server)
{
    f32 played = static_cast<f32>(server.match.roundTotal) * server.match.roundLength;
    // Before the match is configured the round total and length are unset.
    played = played >= 0.0f && played < 3.4e38f ? played : 0.0f;
    // Goes over all eight slots, with or without a player, and gives each the same time played.
    for (u32 slot = 0; slot < 8; ++slot)
    {
        CQorStatSet& stats = server.slotStats[slot];
        const auto stat = [&](const char* name) { return server.GetStatInt(slot, CSymbol64(CSymbol64::HashString(name))); };
        const auto setInt = [&](const char* name, i64 v)
        {
            // A slot whose set lacks the counter is skipped; nothing is created here.
            if (CQorStatCounter* counter = stats.Find(CSymbol64(CSymbol64::HashString(name))))
                counter->SetInt(v);
        };
        const i64 deaths = stat("Deaths");
        // The life in progress counts too, which also keeps the divisor at 1 or more: 2 deaths
        // make 3 lives, so 17 collected tribs give 17 / 3 = 5 per life.
        const i64 lives = deaths > 0 ? deaths + 1 : 1;
        setInt("CollectionPerLifeTribs", stat("CollectionMatchTribs") / lives);
        setInt("CollectionPerLifeDebris", stat("CollectionMatchDebris") / lives);
        setInt("ShieldWasted", stat("ShieldTotal") - stat("ShieldPerfect") - stat("ShieldImperfect"));
        if (CQorStatCounter* counter = stats.Find(ZYR_SYM("TimePlayed")))
            counter->SetFloat(played);
    }
}
} // namespace NZyrEngine
