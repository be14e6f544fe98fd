// The stand-ins of the server's hook table and their call counts.
#include "game/qorvale/server/server_hooks.h"

#include "containers/fixed_string.h"
#include "game/qorvale/server/level_sources.h"
#include "game/qorvale/server/players/ball_step.h"
#include "game/qorvale/server/players/entity_pass.h"
#include "game/qorvale/server/players/idle_check.h"
#include "game/qorvale/server/players/interaction_windows.h"
#include "game/qorvale/server/players/player_step.h"
#include "game/qorvale/server/players/trophies_and_stats.h"
#include "game/qorvale/server/qor_server.h"
#include "physics/ph_body.h"
#include "physics/ph_item.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
std::atomic<u64> g_calls[static_cast<u32>(EQorServerHook::Count)];

// In play: a dead player's respawn delay counts down to its revive; a live one's grounded time grows while it
// stands, and it dies beyond the kill radius (horizontally, unless still spawning) or after more than the kill
// time below the kill height without rising (the kill time reached).
void CheckBounds(CQorServer* server, u32 slot, f32 seconds)
{
    // Counted ahead of the early returns, so the number is of calls made, not of checks that ran
    // to the end.
    CountServerHookCall(EQorServerHook::CheckBounds);
    SQorPlayerRecord* record = server->GetPlayer(slot);
    if (record == nullptr || record->connection.dropped || server->matchState != kMatchStatePlaying)
        return;
    // A missing entity is no reason to return yet, because the respawn countdown below has to run
    // without one.
    const SQorEntity* entity = server->FindEntity(record->entityId);
    if ((record->flags & SQorPlayerRecord::kOutOfPlay) != 0)
    {
        // The countdown goes on below zero while there is no entity, and the revive then comes on
        // the first step that finds one. With 0.5 left and steps of 0.2 seconds, the third step
        // reaches about -0.1 and revives.
        record->respawnCountdown -= seconds;
        if (entity != nullptr && record->respawnCountdown <= 0.0f)
            server->RevivePlayer(record, slot);
        return;
    }
    CPhBody* body = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
    if (body == nullptr)
        return;
    // Added ahead of the kill checks, so the step in which a standing player dies still counts as
    // grounded time.
    if ((entity->flags & SQorEntity::kFlagStanding) != 0)
        record->groundedTotal += seconds;
    const CVector3& at = body->centre;
    const f32 radius = server->killVolume[3];
    // Squares are compared to spare the root, and y is left out, so the limit is an upright
    // cylinder around the world origin. With a radius of 50, x 30 and z 40 give 2500, which is not
    // greater and lives; x 31 gives 2561 and dies.
    if ((record->flags & SQorPlayerRecord::kSpawning) == 0 && at.x * at.x + at.z * at.z > radius * radius)
    {
        // Returning here keeps the fall check from killing the same player again in this step.
        server->KillPlayer(record, CQorServer::kDeathOutOfRange);
        return;
    }
    // A centre exactly at the kill height counts as above it, and being above clears the time
    // gathered so far.
    if (at.y >= server->killVolume[1])
    {
        record->belowKillHeight = 0.0f;
        return;
    }
    // Below the kill height only a body that is not rising falls toward its death.
    body->UpdateLinearVelocity();
    // A negative dot product means movement against gravity: direction (0, -1, 0) and velocity (0,
    // 3, 0) give -3. Rising only pauses the timer; it does not clear it.
    if (Dot(body->linearVelocity, server->gravityDir) < 0.0f)
        return;
    record->belowKillHeight += seconds;
    // With a kill time of 2 and steps of 0.5 seconds, the fourth step reaches 2.0 and kills.
    if (record->belowKillHeight >= server->killVolume[2])
    {
        // Cleared before the kill, so the next life does not start with the old fall time.
        record->belowKillHeight = 0.0f;
        server->KillPlayer(record, CQorServer::kDeathFell);
    }
}
void StepAwards(CQorServer*, u32)
{
    CountServerHookCall(EQorServerHook::StepAwards);
}
void BotFrameStep(CQorServer*, u32, f32)
{
    CountServerHookCall(EQorServerHook::BotFrameStep);
}
void BotPostStep(CQorServer*, u32, f32)
{
    CountServerHookCall(EQorServerHook::BotPostStep);
}
void BotPostSync(CQorServer*, u32)
{
    CountServerHookCall(EQorServerHook::BotPostSync);
}
void StepPlatformMotion(CQorServer*, f32)
{
    CountServerHookCall(EQorServerHook::StepPlatformMotion);
}
// The state is the caller's argument and is not read again from matchState here.
void StepPhase(CQorServer* server, i32 state, f32 seconds)
{
    CountServerHookCall(EQorServerHook::StepPhase);
    server->StepMatchPhase(state, seconds);
}
void ProcessCollisionRules(CQorServer* server)
{
    CountServerHookCall(EQorServerHook::ProcessCollisionRules);
    server->collisionRules.Process();
}
void ProcessRegionRules(CQorServer* server)
{
    CountServerHookCall(EQorServerHook::ProcessRegionRules);
    server->regionRules.Process();
}
void DetonateExplosions(CQorServer* server)
{
    CountServerHookCall(EQorServerHook::DetonateExplosions);
    server->DetonateQueuedExplosions();
}
// The pending-attack windows and the collision exceptions are the player mechanics' own.
void UpkeepLists(CQorServer* server)
{
    CountServerHookCall(EQorServerHook::UpkeepLists);
    StepPendingAttacks(*server);
    // This hook carries no seconds, so the exceptions are stepped with the server's own scaled
    // frame time.
    StepCollisionExceptions(*server, server->scaledFrameTime);
}
void StepAutoSpawner(CQorServer* server, f32 seconds)
{
    CountServerHookCall(EQorServerHook::StepAutoSpawner);
    server->autoSpawner.Step(seconds);
}
void StepCreaturePool(CQorServer* server, f32 seconds)
{
    CountServerHookCall(EQorServerHook::StepCreaturePool);
    server->match.creaturePool.Update(seconds);
}
void StepCompounds(CQorServer* server, f32 seconds)
{
    CountServerHookCall(EQorServerHook::StepCompounds);
    server->compounds.StepPending(seconds);
}
// The ball is the player mechanics' own.
void StepBallHook(CQorServer* server, f32 seconds)
{
    CountServerHookCall(EQorServerHook::StepBall);
    StepBall(*server, seconds);
}
// The collectables step is the vacuum's own (rules/vacuum.cpp).
void StepCollectables(CQorServer* server, f32 seconds)
{
    CountServerHookCall(EQorServerHook::StepCollectables);
    server->StepCollectables(seconds);
}
void UpdateTimeScaler(CQorServer* server, f32)
{
    CountServerHookCall(EQorServerHook::UpdateTimeScaler);
    server->UpdateTimeScaler();
}
void CheckRoundEnd(CQorServer* server, f32 seconds)
{
    CountServerHookCall(EQorServerHook::CheckRoundEnd);
    (void)server->CheckRoundEnd(seconds);
}
void ComputeRankings(CQorServer* server)
{
    CountServerHookCall(EQorServerHook::ComputeRankings);
    server->ComputeRankings();
}
// The per-entity pass and the collectables cleanup are the player mechanics' own.
void CleanUpEntities(CQorServer* server)
{
    CountServerHookCall(EQorServerHook::CleanUpEntities);
    RunEntityPass(*server, server->scaledFrameTime);
}

void EndGame(CQorServer* server)
{
    CountServerHookCall(EQorServerHook::EndGame);
    server->EndGame();
}

void DisconnectPlayer(CQorServer* server, u64 peer, u32 flag)
{
    CountServerHookCall(EQorServerHook::DisconnectPlayer);
    // Any non-zero flag becomes true.
    server->DisconnectPlayer(peer, flag != 0);
}

// The server's own creation from the asset, typed and classified by the asset's configuration.
u64 CreateEntityLocal(CQorServer* server, const char* name, CSymbol64 asset, const char* kind, const CVector3& position,
                      const CVector4& rotation)
{
    CountServerHookCall(EQorServerHook::CreateEntityLocal);
    // Starts as all ones, the -1 a caller tests for, so an id that is never written reads as
    // nothing made. Note that the server's method takes asset before name, the reverse of the
    // hook.
    u64 id = ~0ull;
    server->CreateEntityLocal(&id, asset, name, kind, position, rotation, false);
    return id;
}

// The trophy event is the player mechanics' own.
void AwardTrophy(CQorServer* server, u32 slot, CSymbol64 trophy, f32 value)
{
    CountServerHookCall(EQorServerHook::AwardTrophy);
    SendTrophyEvent(*server, slot, trophy, value);
}

void ConfigureMatch(CQorServer* server)
{
    CountServerHookCall(EQorServerHook::ConfigureMatch);
    server->ConfigureMatch();
}
i64 GameDataInt(CQorServer*, const char* path, i64 def)
{
    CountServerHookCall(EQorServerHook::GameDataInt);
    i64 value = def;
    IQorGameData* data = GetQorGameData();
    // The fallback is def itself and not value, so a failed lookup cannot leak something it wrote
    // on the way.
    return data != nullptr && data->GetInt(path, &value) ? value : def;
}
f64 GameDataReal(CQorServer*, const char* path, f64 def)
{
    CountServerHookCall(EQorServerHook::GameDataReal);
    f64 value = def;
    IQorGameData* data = GetQorGameData();
    return data != nullptr && data->GetReal(path, &value) ? value : def;
}
bool HasGameData(CQorServer*)
{
    CountServerHookCall(EQorServerHook::HasGameData);
    return GetQorGameData() != nullptr;
}
void SetUpLevel(CQorServer* server)
{
    CountServerHookCall(EQorServerHook::SetUpLevel);
    server->SetUpLevel();
}
void SpawnPlayers(CQorServer* server, u32 count)
{
    CountServerHookCall(EQorServerHook::SpawnPlayers);
    server->SpawnPlayers(count);
}
void SetUpPostMatch(CQorServer* server)
{
    CountServerHookCall(EQorServerHook::SetUpPostMatch);
    server->SetUpPostMatch();
}
void StepPostMatch(CQorServer* server, f32 seconds)
{
    CountServerHookCall(EQorServerHook::StepPostMatch);
    server->UpdatePostMatch(seconds);
}

void SetUpBotController(CQorServer*, u32)
{
    CountServerHookCall(EQorServerHook::SetUpBotController);
}
void ReleaseBotController(CQorServer* server, u32 slot)
{
    CountServerHookCall(EQorServerHook::ReleaseBotController);
    // The slot indexes the array directly, so the caller must pass one that lies inside it.
    server->botControllers[slot] = nullptr;
}
void MoveBotController(CQorServer*, u32)
{
    CountServerHookCall(EQorServerHook::MoveBotController);
}
void BotPlayerCreated(CQorServer*, u32, const u8*)
{
    CountServerHookCall(EQorServerHook::BotPlayerCreated);
}

// Filled by position, so the order must be that of the members of SQorServerHooks. Neighbours such
// as the collision and region rules share a signature, and swapping them would still compile.
constexpr SQorServerHooks kStandIns = {
    &StepServerPlayer,
    &CheckPlayerIdle,
    &CheckBounds,
    &StepAwards,
    &BotFrameStep,
    &BotPostStep,
    &BotPostSync,
    &StepPlatformMotion,
    &StepPhase,
    &ProcessCollisionRules,
    &ProcessRegionRules,
    &DetonateExplosions,
    &UpkeepLists,
    &StepAutoSpawner,
    &StepCreaturePool,
    &StepCompounds,
    &StepBallHook,
    &StepCollectables,
    &UpdateTimeScaler,
    &CheckRoundEnd,
    &ComputeRankings,
    &CleanUpEntities,
    &EndGame,
    &DisconnectPlayer,
    &CreateEntityLocal,
    &AwardTrophy,
    &ConfigureMatch,
    &GameDataInt,
    &GameDataReal,
    &HasGameData,
    &SetUpLevel,
    &SpawnPlayers,
    &SetUpPostMatch,
    &StepPostMatch,
    &SetUpBotController,
    &ReleaseBotController,
    &MoveBotController,
    &BotPlayerCreated,
};

SQorServerHooks g_hooks = kStandIns;
} // namespace

// The reference is to the live table, so a pointer written through it serves every later call. The
// entries are plain pointers without a lock and must not be written while another thread reads
// them.
SQorServerHooks& GetServerHooks()
{
    return g_hooks;
}

void ResetServerHooks()
{
    g_hooks = kStandIns;
    for (std::atomic<u64>& calls : g_calls)
        calls.store(0, std::memory_order_relaxed);
}

// Count is not a hook kind and would index one past the array. The relaxed load gives a whole
// number but orders no other memory.
u64 GetServerHookCalls(EQorServerHook hook)
{
    return g_calls[static_cast<u32>(hook)].load(std::memory_order_relaxed);
}

void CountServerHookCall(EQorServerHook hook)
{
    g_calls[static_cast<u32>(hook)].fetch_add(1, std::memory_order_relaxed);
}
} // namespace NZyrEngine
