// The end of a round and of the game: the per-step round-end check with the forfeit, the end of the game that
// sends everyone back to the lobby, and the match reset.
//
// A forfeit is looked for only after a disconnection and only while no early end runs: when the connected
// players left all belong to one alliance it wins, and "earlyout_delay" later the match goes to its end whatever
// round it is in.
#include "broadcast/broadcaster.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Every peer of the lobby (group bit 1) or of the match (group bit 3).
constexpr u64 kLobbyAndMatchGroup = 0x800000000000000aull;
} // namespace

f32 CQorServer::CheckRoundEnd(f32 seconds)
{
    if (disconnectedThisRound && std::isinf(endCountdown))
    {
        u32 alliances = 0;
        for (u32 slot = 0; slot < 8; ++slot)
            if (PlayerMatchesFilter(slot, kFilterConnected))
                alliances |= 1u << players[slot]->Alliance();
        if (alliances != 0 && (alliances & (alliances - 1)) == 0)
        {
            endCountdown = commonConfig.GetCachedFloat(ZYR_SYM("earlyout_delay"), 0.0f);
            InjectEarlyOutSlowdown();
            const i64 winner = __builtin_ctz(alliances);
            SendEvent(ZYR_SYM("SQorWinByForfeit"), &winner, sizeof(winner), nullptr, 0, kQorMatchGroup);
        }
    }
    if (std::isinf(endCountdown))
    {
        f32 progress = match.roundTime / match.roundLength;
        if (std::isnan(progress))
            progress = 0.0f;
        progress = progress < 0.0f ? 0.0f : (progress > 1.0f ? 1.0f : progress);
        if (progress < 1.0f)
            return progress;
    }
    else
    {
        endCountdown = endCountdown > seconds ? endCountdown - seconds : 0.0f;
        if (endCountdown > 0.0f)
            return 0.0f;
    }
    RecordLifeStats();
    match.roundTime = match.roundLength;
    if (match.roundTotal == match.roundNumber + 1 || !std::isinf(endCountdown))
        BeginMatchEnd();
    else
        BeginPostRound();
    return 0.0f;
}

void CQorServer::EndGame()
{
    const u8 payload = 0;
    SendEvent(ZYR_SYM("SQorServerEndGame"), &payload, 1, nullptr, 0, kLobbyAndMatchGroup);
    ResetMatch();
}

void CQorServer::ResetMatch()
{
    FinishMatchScripts();
    ResetDisasters();
    // A level set-up or post-match set-up still queued belongs to the match that ended.
    DropPendingDeferredCalls();
    collisionRules.Reset();
    regionRules.Reset();
    pendingExplosions.Clear();
    ballEndZone = -1;
    ReleasePlayers();
    // Collected first: destroying an entity changes the table being walked.
    CArray<u64> ids{64};
    GetRootEntityTable().ForEach([&](u64 key, SQorEntity&) { ids.Add(key); });
    for (u64 id : ids)
        DestroyEntity(id);
    heldEntities.Clear();
    categoryCounts.Clear();
    compounds.Clear();
    autoSpawner.Restart();
    match.creaturePool.KillPending();
    matchFlags |= 0xF;
    scoreTableA.Clear();
    scoreTableB.Clear();
    ResetRoundSettings();
    clockMicros = 0;
    UnloadTimeScaler();
    timeScale = defaultTimeScale;
    physicsTimeRate = defaultTimeScale > 0.001f ? defaultTimeScale : 0.001f;
    matchState = kMatchStateIdle;
    pausedFromState = 0;
    phaseTimer = 0.0f;
    prevScaledFrameTime = 1.0f;
    scaledFrameTime = 1.0f;
    matchFlags &= ~0x20u;
    endCountdown = SQorEntity::kInfinity;
    disconnectedThisRound = false;
    awardsIdle = false;
    for (CQorStatSet& set : slotStats)
        set.ResetValues();
    for (i64& entry : rankingOrder)
        entry = -1;
    rankingCount = -1;
    ballId = ~0ull;
    ballWaiting = false;
    platformMotion = SQorPlatformMotion();
    for (f32& word : killVolume)
        word = 0.0f;
    killVolume[3] = SQorEntity::kInfinity;
    for (f32& word : tiltParameters)
        word = 0.0f;
    for (u32& score : match.allianceScores)
        score = 0;
}
} // namespace NZyrEngine
