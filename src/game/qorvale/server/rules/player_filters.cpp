// Which players a rule or phase addresses, and the trophy checks the rules make after counting a statistic.
#include "broadcast/broadcaster.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Tests a player slot against a set of required conditions, and turns a statistic into a trophy
// award. CheckTrophyStat works out the slot's value for the match, adds the stored profile value
// unless only the match counts, and passes the sum to CheckTrophyValue, which compares it with the
// configured requirement and calls the award hook.
constexpr u64 kDemoProvider = 5;
} // namespace

bool CQorServer::PlayerMatchesFilter(u64 slot, u32 filter)
{
    const SQorPlayerRecord* record = GetPlayer(slot);
    if (record == nullptr)
        return false;
    const u32 s = static_cast<u32>(slot);
    const bool bot = IsBotSlot(s);
    const bool demo =
        lobby != nullptr && (lobby->GetEntrantProviderWord(s) & SNSOnlineId::kProviderMask) == kDemoProvider;
    const bool hasEntity = GetPlayerEntity(slot) != nullptr;
    // A player without an entity counts as out of play even when the flag is clear.
    const bool outOfPlay = (record->flags & SQorPlayerRecord::kOutOfPlay) != 0 || !hasEntity;
    const u64 peer = record->connection.peerId;
    // The hosting program's own player plays from this program itself, which has no peer entry of its own.
    const bool peerAdmitted = broadcaster != nullptr &&
                              (peer == kPeerIdSelf || broadcaster->FindPeer(peer) != nullptr) &&
                              (broadcaster->GetPeerGroups(peer) & kQorPeerGroupMatch) != 0;
    // Bots need no admitted peer, but a dropped connection still counts against them.
    const bool connected = !record->connection.dropped && (bot || peerAdmitted);
    // The position in this array is the filter's bit number, so the order must not change. Each
    // set bit must hold: 0x50 asks for in play (bit 4) and connected (bit 6), 0 accepts any
    // existing player, and 0xC0 accepts nobody.
    const bool conditions[8] = {bot, demo, !demo && !bot, outOfPlay, !outOfPlay, !bot, connected, !connected};
    for (u32 bit = 0; bit < 8; ++bit)
        if ((filter & (1u << bit)) != 0 && !conditions[bit])
            return false;
    return true;
}

bool CQorServer::CheckTrophyStat(u64 slot, CSymbol64 trophy, CSymbol64 statistic, bool matchOnly)
{
    if (GetPlayer(slot) == nullptr)
        return false;
    const u32 s = static_cast<u32>(slot);
    f64 value = static_cast<f64>(GetStatInt(s, statistic));
    // GetStatInt cuts off fractions, so real counters are read again here: 5.0 over 2 samples
    // gives 2.5 instead of 2.
    if (const CQorStatCounter* counter = slotStats[s].Find(statistic);
        counter != nullptr && counter->kind == kStatKindFloat)
        value = counter->mode == kStatModeAverage
                    ? (counter->count != 0 ? counter->GetFloat() / static_cast<f32>(counter->count) : 0.0f)
                    : counter->GetFloat();
    if (!matchOnly)
        if (const CQorStatCounter* stored = slotProfiles[s].Find(statistic); stored != nullptr)
            value += stored->kind == kStatKindFloat ? static_cast<f64>(stored->GetFloat())
                                                    : static_cast<f64>(stored->GetInt());
    return CheckTrophyValue(slot, trophy, static_cast<f32>(value));
}

bool CQorServer::CheckTrophyValue(u64 slot, CSymbol64 trophy, f32 value)
{
    if (GetPlayer(slot) == nullptr)
        return false;
    const f32 required = trophyConfig.GetCachedFloat(CSymbol64::Extend(trophy, "|required"), 0.0f);
    // The negated comparison also turns away NaN.
    if (!(value >= required))
        return false;
    GetServerHooks().awardTrophy(this, static_cast<u32>(slot), trophy, value);
    return true;
}
} // namespace NZyrEngine
