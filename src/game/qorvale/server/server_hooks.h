// The match server's calls into parts of the game that are built elsewhere: the player mechanics (per-player
// step, idle and bounds checks, awards step, bot controllers), the platform motion, the round and phase machine,
// the collision and region rules and the level's entity creation. The server calls them only through this one
// table. Until a real operation is installed each entry is a stand-in that counts its calls (kinds below); the
// entries of the match configuration, the rankings, the phase step, the round-end check, the spawning, the bounds check
// (respawn countdown, kill radius and kill height), the disconnection and the end of the game run the server's own
// operations (and count), as do the creature pool's and the compounds' steps; the per-player step, the list upkeep
// (pending-attack windows, exceptions), the ball and the entity pass with the collectables cleanup are the player
// mechanics' own (they count too), and the
// entity creation runs the server's own (from the asset, typed by its configuration). The bot stand-ins run on task
// workers and count atomically.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CQorServer;
struct SQorPlayerRecord;

enum class EQorServerHook : u32
{
    StepPlayer,
    CheckIdle,
    CheckBounds,
    StepAwards,
    BotFrameStep,
    BotPostStep,
    BotPostSync,
    StepPlatformMotion,
    StepPhase,
    ProcessCollisionRules,
    ProcessRegionRules,
    DetonateExplosions,
    UpkeepLists,
    StepAutoSpawner,
    StepCreaturePool,
    StepCompounds,
    StepBall,
    StepCollectables,
    UpdateTimeScaler,
    CheckRoundEnd,
    ComputeRankings,
    CleanUpEntities,
    EndGame,
    DisconnectPlayer,
    CreateEntityLocal,
    AwardTrophy,
    ConfigureMatch,
    GameDataInt,
    GameDataReal,
    HasGameData,
    SetUpLevel,
    SpawnPlayers,
    SetUpPostMatch,
    StepPostMatch,
    SetUpBotController,
    ReleaseBotController,
    MoveBotController,
    BotPlayerCreated,
    Count,
};

struct SQorServerHooks
{
    // Player mechanics.
    void (*stepPlayer)(CQorServer* server, SQorPlayerRecord* record, f32 seconds);
    void (*checkIdle)(CQorServer* server, u32 slot, f32 seconds);
    void (*checkBounds)(CQorServer* server, u32 slot, f32 seconds);
    void (*stepAwards)(CQorServer* server, u32 slot);
    // The bot controller of a slot: its frame step, its two post steps (on a task worker) and its post-sync step.
    void (*botFrameStep)(CQorServer* server, u32 slot, f32 seconds);
    void (*botPostStep)(CQorServer* server, u32 slot, f32 seconds);
    void (*botPostSync)(CQorServer* server, u32 slot);
    // Platform motion with the scaled frame time.
    void (*stepPlatformMotion)(CQorServer* server, f32 seconds);
    // The round and phase machine's step of a match state other than 5.
    void (*stepPhase)(CQorServer* server, i32 state, f32 seconds);
    // The rule steps of the play sub-step, in its order.
    void (*processCollisionRules)(CQorServer* server);
    void (*processRegionRules)(CQorServer* server);
    void (*detonateExplosions)(CQorServer* server);
    void (*upkeepLists)(CQorServer* server);
    void (*stepAutoSpawner)(CQorServer* server, f32 seconds);
    void (*stepCreaturePool)(CQorServer* server, f32 seconds);
    void (*stepCompounds)(CQorServer* server, f32 seconds);
    void (*stepBall)(CQorServer* server, f32 seconds);
    void (*stepCollectables)(CQorServer* server, f32 seconds);
    void (*updateTimeScaler)(CQorServer* server, f32 seconds);
    void (*checkRoundEnd)(CQorServer* server, f32 seconds);
    void (*computeRankings)(CQorServer* server);
    void (*cleanUpEntities)(CQorServer* server);
    // Ends the match early (sends the end and resets the match).
    void (*endGame)(CQorServer* server);
    // Disconnects the player of peer (flag as given).
    void (*disconnectPlayer)(CQorServer* server, u64 peer, u32 flag);
    // Creates an entity of asset with name and kind at the pose; the new id, -1 when nothing was made.
    u64 (*createEntityLocal)(CQorServer* server, const char* name, CSymbol64 asset, const char* kind,
                             const CVector3& position, const CVector4& rotation);
    // Awards a trophy with its value to the slot's player (and tells its peer).
    void (*awardTrophy)(CQorServer* server, u32 slot, CSymbol64 trophy, f32 value);
    // The match configuration from the lobby at the start. The game's data table: an integer (bools as 0 or 1)
    // and a real at path, def when the table or the path is absent, and whether the table exists (the stand-ins:
    // the installed IQorGameData, none by default). The level set-up (the server's own), the spawning of count waiting
    // players (deferred calls), the post-match set-up (a deferred call that leaves state 7) and the post-match show's
    // step.
    void (*configureMatch)(CQorServer* server);
    i64 (*gameDataInt)(CQorServer* server, const char* path, i64 def);
    f64 (*gameDataReal)(CQorServer* server, const char* path, f64 def);
    bool (*hasGameData)(CQorServer* server);
    void (*setUpLevel)(CQorServer* server);
    void (*spawnPlayers)(CQorServer* server, u32 count);
    void (*setUpPostMatch)(CQorServer* server);
    void (*stepPostMatch)(CQorServer* server, f32 seconds);
    // A bot slot's controller: made for the slot at its set-up (replacing the slot's previous one), released
    // (the slot's pointer cleared) and told its new slot after a slot change moved it there. The stand-ins make
    // none and only clear the pointer on release.
    void (*setUpBotController)(CQorServer* server, u32 slot);
    void (*releaseBotController)(CQorServer* server, u32 slot);
    void (*moveBotController)(CQorServer* server, u32 slot);
    // The slot's player was created: its controller gets the 65-byte creation record the clients get.
    void (*botPlayerCreated)(CQorServer* server, u32 slot, const u8* record);
};

// The table in use.
SQorServerHooks& GetServerHooks();
// Puts every stand-in back and clears their counts.
void ResetServerHooks();
// Calls counted for a hook kind.
u64 GetServerHookCalls(EQorServerHook hook);
// Counts a call of a hook kind (stand-ins and the real operations that want to be seen call it).
void CountServerHookCall(EQorServerHook hook);
} // namespace NZyrEngine
