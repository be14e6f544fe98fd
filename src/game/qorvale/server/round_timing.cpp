// Round counts and lengths, the time scaling of the game and its physics, and the lives still running when a
// round ends.
//
// The round-count and round-length rows index two tables of pairs in the common configuration ("match_length",
// "round_length"); only each pair's second element is read. Every round lasts "round_extra_time" seconds longer.
#include "containers/fixed_string.h"
#include "game/qorvale/server/offline_match.h"
#include "game/qorvale/server/qor_server.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
void CQorServer::ConfigureRounds(CSymbol64 platform, CSymbol64 gameType, u64 countRow, u64 lengthRow)
{
    match.platform = platform;
    match.gameType = gameType;
    char path[128];
    FormatString128(path, "match_length[%llu][1]", static_cast<unsigned long long>(countRow));
    match.roundTotal = static_cast<u64>(commonConfig.GetInt(path, 0));
    FormatString128(path, "round_length[%llu][1]", static_cast<unsigned long long>(lengthRow));
    match.roundLength = static_cast<f32>(commonConfig.GetInt(path, 0)) +
                        static_cast<f32>(commonConfig.GetCachedInt(ZYR_SYM("round_extra_time"), 0));
    // Rounds without end: only the scripts' restart or an early end finishes them.
    if (IsOfflineNoRounds())
        match.roundLength = SQorEntity::kInfinity;
    match.roundNumber = 0;
    match.roundTime = 0.0f;
    for (u32 slot = 0; slot < 8; ++slot)
    {
        match.lobbySlots[slot] = SQorLobbySlot();
        match.lobbySlots[slot].words[0] = 0x3c;
        match.loadouts[slot] = SQorLoadout();
        match.playerStates[slot].Reset();
        match.allianceScores[slot] = 0;
    }
    match.creaturePool.LoadConfig(commonConfig);
}

void CQorServer::ResetRoundSettings()
{
    match.platform = CSymbol64();
    match.gameType = CSymbol64();
    match.roundTotal = ~0ull;
    match.roundNumber = ~0ull;
    match.roundLength = SQorEntity::kInfinity;
    match.roundTime = SQorEntity::kInfinity;
    match.roundFlags &= ~7ull;
    match.tribsPool.liveTribs = 0;
}

void CQorServer::RestartOfflineRound()
{
    if (!IsOffline() || !IsOfflineNoRounds() || matchState != kMatchStatePlaying)
        return;
    match.roundTime = match.roundLength;
    BeginPostRound();
}

void CQorServer::SetTimeScaling(f32 gameFactor, f32 physicsFactor)
{
    timeScale = defaultTimeScale * gameFactor;
    const f32 rate = defaultTimeScale * physicsFactor;
    // A factor of 0 (or anything not above the floor) would stop the physics for good.
    physicsTimeRate = rate > 0.001f ? rate : 0.001f;
}

void CQorServer::SetGravityEnabled(bool on)
{
    flags = on ? (flags | kQorEnvSimulationActive) : (flags & ~kQorEnvSimulationActive);
    if (CPhZone* zone = GetZone())
    {
        constexpr u64 kWakeAll = CPhZone::kZoneFlagWakeAll;
        zone->zoneFlags = on ? (zone->zoneFlags & ~kWakeAll) : (zone->zoneFlags | kWakeAll);
    }
}

void CQorServer::RecordLifeStats()
{
    for (u32 slot = 0; slot < 8; ++slot)
    {
        const SQorPlayerRecord* record = players[slot];
        if (record == nullptr || record->connection.dropped)
            continue;
        const f32 life = match.roundTime - record->reviveRoundTime;
        for (const CSymbol64 name : {ZYR_SYM("SurvivalStreak"), ZYR_SYM("LongestLife")})
            if (CQorStatCounter* counter = slotStats[slot].Find(name))
                counter->MergeFloat(life);
    }
}
} // namespace NZyrEngine
