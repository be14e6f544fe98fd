// The hosted match server: a game environment that owns the match's entities, physics and players, runs the match
// rules each frame and tells every client what happens through the match broadcaster. It has no thread of its
// own: the game calls its five frame steps on the main thread (network step, update, physics, bot post step and
// the bot sync after the frame's job wait).
//
// Construction loads "gibs.json", "screen_stats.json" and "trophy_config.json"; when one fails to load the error
// is reported, the match state is 11 and nothing else happens (no handlers; every state-driven step is idle).
#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/environment/qor_match_link.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/server/player_record.h"
#include "game/qorvale/server/rules/collision_rules.h"
#include "game/qorvale/server/rules/auto_spawner.h"
#include "game/qorvale/server/rules/compounds.h"
#include "game/qorvale/server/rules/creature_pool.h"
#include "game/qorvale/server/rules/body_query.h"
#include "game/qorvale/server/rules/damage_values.h"
#include "game/qorvale/server/rules/region_rules.h"
#include "game/qorvale/server/rules/score_table.h"
#include "game/qorvale/server/rules/trib_pool.h"
#include "game/qorvale/server/rules/vacuum.h"
#include "game/qorvale/server/server_lobby.h"
#include "game/qorvale/server/update_scheduler.h"
#include "game/qorvale/stat_counters.h"
#include "tcp_broadcast/tcp_broadcaster.h"
#include "json/json.h"

#include <atomic>

namespace NZyrEngine
{
class CBroadcaster;
struct SBroadcastEnvelope;

// Match states.
enum EQorMatchState : i32
{
    kMatchStateIdle = 0,
    kMatchStateLoading = 1,
    kMatchStatePreRound = 2,
    kMatchStatePreTransition = 3,
    kMatchStatePreShow = 4,
    kMatchStatePlaying = 5,
    kMatchStatePostRound = 6,
    kMatchStateMatchEnding = 7,
    kMatchStatePostMatch = 8,
    kMatchStateAwards = 9,
    kMatchStatePaused = 10,
    kMatchStateFailed = 11,
};

// The match group: every peer whose group word has bit 3 (admitted to the match), the server's own included.
constexpr u64 kQorMatchGroup = 0x8000000000000008ull;
constexpr u32 kQorPeerGroupMatch = 0x8;

// The most catch-up (s) a predicted shot gets, and how far from its shooter (units) a predicted cluster may start.
constexpr f32 kQorMaxFireAdvance = 0.25f;
constexpr f32 kQorMaxPredictedShotReach = 16.0f;

// One lobby slot word: bit 0 of the first word marks a bot slot; the alternate name the lobby gave the player.
struct SQorLobbySlot
{
    u64 words[3] = {};
    char alternateName[32] = {};
};

// One loadout block: the packed word (bits 1-8 class, 9-24 level, 25-40 prestige) and the loadout text.
struct SQorLoadout
{
    u64 packed = 0;
    char text[2048] = {};
};

// The per-match data shared with the rules and sent to the clients.
struct SQorMatchBlock
{
    SQorLobbySlot lobbySlots[8];
    SQorLoadout loadouts[8];
    SQorPlayerState playerStates[8];
    u32 allianceScores[8] = {};
    CSymbol64 platform;
    CSymbol64 gameType;
    u64 roundTotal = ~0ull;
    u64 roundNumber = ~0ull;
    f32 roundLength = SQorEntity::kInfinity;
    f32 roundTime = SQorEntity::kInfinity;
    u64 roundFlags = 0;
    // The trib projectiles in flight and the count of loose tribs.
    STribsPool tribsPool;
    // The glob and prey creatures.
    SCreaturePool creaturePool;
};

// Platform tilt state: orientation quaternion and matrix (f64, identity), two vectors.
struct SQorPlatformMotion
{
    f64 orientation[4] = {0.0, 0.0, 0.0, 1.0};
    CVector3 vectorA = {0.0f, 0.0f, 0.0f};
    CVector3 vectorB = {0.0f, 0.0f, 0.0f};
    f64 matrix[9] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
};

// One ball slot of the match: empty is the word 136 and sixteen zero bytes.
struct SQorBallSlot
{
    u32 word = 136;
    u8 bytes[16] = {};
};

struct SQorPlacedAsset;
struct SQorGrabVisitor;

// One award earned at the end of a match: medal and statistic symbols (empty when none), stars and the grants.
struct SQorAward
{
    CSymbol64 medal;
    CSymbol64 statistic;
    i32 stars = 0;
    i64 experience = 0;
    i64 prestigeExperience = 0;
    i64 gold = 0;
};

// Widens *extent to the largest distance from centre to a particle of the entity's bodies whose collision category
// shares a bit with groundMask.
void WidenGroundExtent(const SQorEntity* entity, const CVector3& centre, u32 groundMask, f32* extent);

class CQorServer : public CQorCommon, public CQorServerLink, public IQorMatchLink
{
public:
    // Environment flag of an offline match and of a hosted online one.
    static constexpr u32 kFlagOffline = kQorEnvHosting;
    static constexpr u32 kFlagOnline = kQorEnvStandAlone;

    // Builds the server of a match on broadcaster with lobby (see the header comment).
    CQorServer(CQorvale* engine, CBroadcaster* broadcaster, IQorServerLobby* lobby, bool offline);
    ~CQorServer() override;

    // Between matches: the environment's reset, and the texts are announced again from now on.
    void Reset() override;

    // ---- Accessors of the environment ----
    // The custom-shape stage: contact spheres unless in state 9, the play-only work in state 5; in state 8 the
    // post-match constraint follows.
    void RunCustomShapeJob(const void* record) override;
    // Pulls each post-match player whose body has left the constraint circle around its anchor back onto it,
    // horizontally.
    void ApplyPostMatchConstraint();
    // Alliance of a slot; -1 for slot 8 or more or an empty slot.
    int GetPlayerTeam(u64 slot) override;
    // The ball goes through the ball rules, any other id is destroyed (and announced).
    bool RemoveEntity(u64 id) override;
    SQorEntity* GetEntityA() override;
    SQorEntity* GetEntityB() override;
    SQorEntity* GetPlayerEntity(u64 slot) override;
    SQorEntity* GetActivePlayerEntity(u64 slot) override;
    CPhBody* GetPlayerBody(u64 slot) override;
    // The alternate name of the slot's lobby word (slot 0-7 only).
    void* GetPlayerRecord(u64 slot) override;
    const char* GetPlayerFormText(u64 slot) override;
    u64 GetPlayerClass(u64 slot) override;
    u64 GetPlayerBits9to24(u64 slot) override;
    u64 GetPlayerBits25to40(u64 slot) override;
    void* GetPlayerController(u64 slot) override;
    // The slot's player state record (slot 0-7 only).
    SQorPlayerState* GetPlayerState(u64 slot) override;
    i64 GetPlayerSlotOfEntity(u64 id) override;
    CSymbol64* GetGameType(CSymbol64* out) override;
    int IsTeamGameType() override;

    // ---- The game's link ----
    void NetworkStep(f32 seconds) override { UpdateNetwork(seconds); }
    void RunFibers(f32 deferredEventBudget) override;
    void Update(f32 seconds) override;
    void StepPhysics(f32 seconds) override;
    void PostBotPlayers(f32 seconds, std::atomic<u64>* frameCounter) override;
    void SyncBotPlayers() override;
    // The server is its own game environment.
    SQorEnvironment* GetEnvironment() override { return this; }
    void Destroy() override;

    // ---- Frame (seconds) ----
    void UpdateNetwork(f32 seconds);
    // The play sub-step of state 5.
    void StepPlay(f32 seconds);
    // Disconnects every human player whose peer is gone or lacks the match group bit.
    void DropGonePlayers();
    // The state the steps act on: the paused-from state while paused.
    i32 EffectiveState() const { return matchState == kMatchStatePaused ? pausedFromState : matchState; }
    bool IsOffline() const { return (flags & kFlagOffline) != 0; }
    bool IsBotSlot(u32 slot) const { return slot < 8 && (match.lobbySlots[slot].words[0] & 1) != 0; }

    // ---- Players ----
    // Makes the record of an empty slot (activity trackers sized from the configuration); null when taken.
    SQorPlayerRecord* AddPlayer(u32 slot, u32 alliance, u64 peer, bool bot);
    // Drops the deferred calls of the server's own queue that have not begun (a call in flight goes on).
    void DropPendingDeferredCalls();
    // Rebuilds a record in place for the same connection, as a new record of its slot and alliance (activity
    // trackers sized), keeping its entity id; out of play when its connection is marked dropped.
    void ResetPlayerRecord(SQorPlayerRecord* record);
    // Frees every player record.
    void ReleasePlayers();
    // Sizes a record's activity trackers from the configuration.
    void ConfigureActivity(SQorPlayerRecord* record);
    // The record of a slot, null for an empty slot or slot 8 or more.
    SQorPlayerRecord* GetPlayer(u64 slot) const { return slot < 8 ? players[slot] : nullptr; }
    // Refreshes the eight player state records from the player records.
    void PackPlayerStates();

    // ---- Messages ----
    void RegisterHandlers();
    // The input handler (payload: u8 slot, then the 152-byte input record).
    void OnPlayerInputUpdate(u64 sender, const u8* payload);
    // Reports a refused message once per sender and message kind.
    void ReportRefused(u64 sender, CSymbol64 message, const char* why);
    // Queues a message with mode 0, no key (unless given), argument 1.0 and the empty extra.
    void SendEvent(CSymbol64 message, const void* fixed, u64 fixedLength, const void* tail, u64 tailLength, u64 target,
                   u64 key = ~0ull);

    // Typed event senders of the rule parts (mode 0, argument 1.0, empty extra).
    void QueueGameStatsEvent(u64 target, const void* fixed4, const void* tail, u64 tailLength);
    void QueueGameStatsUpdate(u64 target, const void* tail, u64 tailLength, u64 key);
    void QueueRevivePlayer(u64 target, const u8 (&record)[16]);
    void QueueChatMsgMailbox(u64 target, const void* fixed32, const void* tail, u64 tailLength, u64 key);
    void QueueChatMsgReliable(u64 target, const void* fixed32, const void* tail, u64 tailLength);
    void QueuePlayerProgressionFromServer(u64 target, u8 fixed, const void* tail, u64 tailLength);
    void QueuePlayerRewardsFromServer(u64 target, u8 fixed, const void* tail, u64 tailLength);
    void QueueRefreshProfileFromServer(u64 target, const void* fixed16, const void* tail, u64 tailLength);
    // Sends to the TCP peer registered under name (the login service), connecting it when needed.
    void QueueUpdateProfileFromServer(CSymbol64 name, const void* fixed16, const void* tail, u64 tailLength);
    // The 16-byte revive record of slot: slot, the entity's teleport counter and whether it exists, and position
    // in 1/10,000 units.
    void PackRevivePlayer(u8 (&out)[16], u32 slot, const CVector3& position);

    // ---- Player filters and trophies ----
    // Filter bits of PlayerMatchesFilter.
    static constexpr u32 kFilterBot = 0x1;
    static constexpr u32 kFilterDemoProvider = 0x2;
    static constexpr u32 kFilterHumanOtherProvider = 0x4;
    static constexpr u32 kFilterOutOfPlay = 0x8;
    static constexpr u32 kFilterInPlay = 0x10;
    static constexpr u32 kFilterHuman = 0x20;
    static constexpr u32 kFilterConnected = 0x40;
    static constexpr u32 kFilterDisconnected = 0x80;
    // True when slot has a player and every set bit's condition holds for it.
    bool PlayerMatchesFilter(u64 slot, u32 filter);
    // Checks trophy against a statistic of the slot's match statistics (plus its stored profile value unless
    // matchOnly); true when it was awarded.
    bool CheckTrophyStat(u64 slot, CSymbol64 trophy, CSymbol64 statistic, bool matchOnly);
    // Awards trophy when value reaches its "|required" (default 0); true when awarded.
    bool CheckTrophyValue(u64 slot, CSymbol64 trophy, f32 value);

    // ---- Entities ----
    // Creates and announces an entity (with limited, under the per-round limit of its asset's category); *outId
    // and the result are the new id, -1 when nothing was made.
    u64 CreateEntity(u64* outId, const char* name, CSymbol64 asset, const char* kind, const CVector3& position,
                     const CVector4& rotation, const CVector3& linearVelocity, const CVector3& angularVelocity,
                     bool groundFilter, bool flagA, bool outOfBounds, i32 ownerSlot, bool limited);
    void CreateClientOnlyEntity(const char* name, CSymbol64 asset, const char* kind, const CVector3& position,
                                const CVector4& rotation);
    // Announces the removal (always) and removes the entity when it exists.
    void DestroyEntity(u64 id);
    // The symbol of text, announced to the clients the first time this match refers to it; empty for "".
    CSymbol64 RegisterString(const char* text);
    // Forgets which texts this match has announced (a new match announces them again).
    void ResetSentStrings();

    // ---- State streams ----
    void SendSimulation();
    void SendEntityUpdates();
    void SendPlayerStates();
    void SendInteractionStreams();
    // The game state's tick: round time in 1/120 s, rounded; 0x80000000 out of range.
    i32 GameStateTick() const;

    // ---- Statistics and scoring ----
    // Sends the counters listed under list of screen_stats.json: one occupied slot's scoreboard every second
    // call (slots take turns), or with summary every occupied slot's summary.
    void BroadcastStats(const char* list, bool summary);
    void SendGameStatsUpdate(u64 target, u32 slot, const CQorStatSet& set, const CSymbol64* symbols, u64 count);
    void SendGameStatsEvent(u32 slot, u64 target, const CQorStatSet& set, const CSymbol64* symbols, u64 count);
    // Scores event e for slot with weight w (see CQorScoreTable::Score); the points, added to PlayScore.
    i32 AwardScoreEvent(u32 slot, const char* e, f32 w);
    // Scores a prop destroyed (Breakables +1) or hit, by damage kind; the points.
    i32 ScorePropDamage(i64 slot, CSymbol64 kind, i32 destroyed, f32 hitAmount);
    // The value of a counter of a slot's match statistics: average mode value / count (0 for count 0).
    i64 GetStatInt(u32 slot, CSymbol64 name) const;

    // ---- Round and phase machine ----
    // The start of a match, posted by the host's own lobby screen: configures the match, sends SQorPrepareMatch
    // and queues the level set-up (state 1). Refused from any other sender and outside state 0.
    void OnServerStartGame(u64 sender);
    // Leaves Loading once the level is set up: clocks 0, SQorLobbyOnStartGame, then the pre-round.
    void LobbyOnStartGame();
    // State 2: choices cleared (bots have chosen), open-lobby humans without a valid online id kicked, neutral
    // inputs, SQorPreRound and the pre-round timer.
    void BeginPreRound();
    // SQorPreRoundServer to each peer by itself ("preround_server"); match peers only once all their players are
    // ready.
    void SendPreRoundServer();
    // The pre-round's step (s): the round starts when every waiting player is ready and chosen or the timer runs
    // out; loadouts are checked, SQorRoundState sent and the players' spawning queued.
    void UpdatePreRound(f32 seconds);
    void BeginPreTransition();
    // SQorPrePhaseServer with the phase timer ("prephase_server").
    void SendPrePhaseServer();
    // Leaves when its timer is 0 and the deferred-event queue is idle.
    void UpdatePreTransition(f32 seconds);
    void BeginPreShow();
    // Starts play (SQorPlayRound, state 5) once its timer drops below 0.
    void UpdatePreShow(f32 seconds);
    // Rankings, the post-round statistics, SQorPostRound and the post-round timer (state 6); rounds without end
    // skip the standings.
    void BeginPostRound();
    void SendPostRoundServer();
    // Seconds of the post-round: "postround_time", kEndlessPostRoundLength for rounds without end.
    f32 PostRoundLength() const;
    static constexpr f32 kEndlessPostRoundLength = 0.1f;
    // Reloads the level for the next round when the post-round timer runs out; rounds without end keep their
    // number.
    void UpdatePostRound(f32 seconds);
    // Ends the round at once in an offline match of rounds without end (the scripts' restart); nothing otherwise.
    void RestartOfflineRound();
    // State 1 and the level set-up, now or queued.
    void ReloadLevel(bool immediately);
    // State 7 and the queued post-match set-up.
    void BeginMatchEnd();
    // State 9: match trophies, then the end of the game with a closed lobby, else SQorAwardsState.
    void BeginAwards();
    // The awards' two timers ("awards|calculation_time", then "awards|idle_time"), then the end of the game.
    void StepAwardsPhase(f32 seconds);
    // The step of a match state other than 5 (s).
    void StepMatchPhase(i32 state, f32 seconds);
    // A client's readiness (states 1 and 2): its players are ready and their state records start afresh.
    void OnClientReady(u64 sender);
    // A client's class and loadout for its slot in the pre-round; refused from any peer but the slot's own.
    void OnPreRoundClient(u64 sender, const u8* payload, const u8* tail, u64 tailLength);
    // True for a slot whose player is not gone and, unless a bot, whose peer is connected and in the match.
    bool IsWaitingPlayer(u32 slot) const;
    // A common configuration phase length (s), 0 when absent.
    f32 PhaseLength(const char* name) const;

    // ---- Match set-up ----
    // The start's configuration from the lobby: level and game type, round values, a player for every occupied
    // lobby slot, and the lobby's admitted peers (group bit 2) admitted to the match with SQorServerJoinAccepted
    // (every other peer leaves it).
    void ConfigureMatch();
    // A slot's player record, slot word, loadout and statistics from its lobby entrant (a bot's form text is
    // bounded to its block).
    void InitPlayerSlot(u32 slot);

    // ---- Post-match ----
    // Arc radii kept: one per group, for as many groups as slots.
    static constexpr u32 kPostMatchGroups = 8;
    // The deferred post-match set-up: rankings, statistics and SQorPostMatch, the rules wound down and leftover
    // bombs and projectiles removed; with the game's data the ranked players are grouped and hung on their arcs
    // (state 8), without it the awards begin at once.
    void SetUpPostMatch();
    // The post-match show's step (s): a reduced play step, then, with the game's data, the groups drop one after
    // the other from the last to the winners as the phase timer runs out, the final pose, and the awards.
    void UpdatePostMatch(f32 seconds);
    // Seconds the final pose waits for the winners' landing before it begins without it.
    static constexpr f32 kWinnersLandingTimeout = 10.0f;
    // SQorPostMatchServer (keyed "postmatch") to the match: the show's time, the final pose's time left, the
    // players' drop, landing and kick bits, the current group (bit 28 when reportedGroup is it), the arc origin
    // and the current group's arc radius.
    void SendPostMatchState(u32 reportedGroup);
    // Hangs count players (slots, first the best) of group index on its arc above the arc origin.
    void PlacePostMatchGroup(const u32* slots, u32 count, u32 index);
    // A real of the game's data table at path; def without it.
    f32 GameDataReal(const char* path, f32 def);
    // The show's per-player step for current group: players not yet landed or kicked face the camera target,
    // the earlier groups are kicked outward once current has landed, and kicked players settle where their
    // ground circle is clear of everyone else's.
    void StepPostMatchPlayers(u32 current, bool landed, f32 seconds);
    // True when entity id is one of the two entities of a pending attack.
    bool IsInPendingAttack(u64 id) const;

    // ---- Level ----
    // The round flag of a match without powers.
    static constexpr u64 kRoundPowersOff = 0x2;
    // Entities of the last round removed per frame of the level set-up.
    static constexpr u32 kTeardownBatch = 16;
    // Builds the round's level: entities of the last round gone (kTeardownBatch a frame), the platform (the same id
    // each round) and its parts from the game's data, mass, kill volume (radius plus the platform's Ground extent) and
    // tilt settings, SQorPrepareRound, SQorCreatePlatformComponent per part, the scene's placed assets,
    // SQorSetPlatformData and the ball state. Without the game's data it reports so and stops after the reset of the
    // zone and the motion.
    void SetUpLevel();
    // Spawns the assets the level's scene places (a missing or failing scene is reported; the set-up goes on).
    void SpawnSceneAssets();
    // One placed asset: skipped when powers are off and it is a power pick-up, client-only when its asset says
    // so, else made and announced; held still while young when any of its bodies moves.
    void SpawnPlacedAsset(const SQorPlacedAsset& placed);
    // Adds the platform's change of angular velocity from impulse at point (world space); a platform without an
    // inverse inertia does not change.
    void AddPlatformImpulse(const CVector3& point, const CVector3& impulse);

    // ---- Entity classification ----
    // Makes the entity of asset named name, typed from its asset's configuration (default category), at the pose:
    // a level (level set) keeps the id of its asset from round to round, anything else takes a fresh id; *out is
    // the id, -1 when nothing was made.
    void CreateEntityLocal(u64* out, CSymbol64 asset, const char* name, const char* category, const CVector3& position,
                           const CVector4& rotation, bool level);
    // CreateEntityLocal under the per-round limit of the asset's category ("categories|%s", none when absent);
    // *out -1 when the limit is reached.
    void CreateEntityLimited(u64* out, CSymbol64 asset, const char* name, const char* category,
                             const CVector3& position, const CVector4& rotation);

    // ---- Round timing ----
    // Stores the two symbols and the round values of the two table rows (round total, length plus
    // "round_extra_time"; round 0, time 0), empties every slot word, loadout, player state and alliance score and
    // sets the creature pool up afresh from the configuration.
    void ConfigureRounds(CSymbol64 platform, CSymbol64 gameType, u64 countRow, u64 lengthRow);
    // The round values back to their idle values (no symbols, totals -1, lengths +infinity, flags clear) and the
    // trib pool's count of loose tribs to 0.
    void ResetRoundSettings();
    // The game runs at defaultTimeScale x gameFactor and the physics at defaultTimeScale x physicsFactor, never
    // below 0.001.
    void SetTimeScaling(f32 gameFactor, f32 physicsFactor);
    // Gravity on: the simulation runs; off: the simulation stops and the zone wakes every body (its wake-all flag),
    // so that nothing sleeps through the switch back.
    void SetGravityEnabled(bool on);
    // Adds the lives still running at the round's end to "SurvivalStreak" and "LongestLife".
    void RecordLifeStats();

    // ---- The server's scripts ----
    // Bit of match.roundFlags that keeps the disasters from being scheduled.
    static constexpr u64 kRoundFlagDisastersOff = 4;
    // Loads and queues "disasters" and "penalties" (at construction); unloads them (at teardown).
    void StartServerScripts();
    void StopServerScripts();
    // Loads and queues "timescaler" (when play begins); unloads it.
    void StartTimeScaler();
    void UnloadTimeScaler();
    // Gives the time scaler the round time; a fresh one also the round's length, number and total and "reset".
    void UpdateTimeScaler();
    // The forfeit's slowdown handed to the time scaler ("earlyout_timescale", "earlyout_slowdown", "inject").
    void InjectEarlyOutSlowdown();
    // Tells "disasters" the match's platform, round length and total, with "schedule_reset".
    void ResetDisasters();
    // Asks "disasters" to schedule the round (unless the disasters are off).
    void ScheduleDisasters();
    // The disasters' "time" of each play step.
    void SetDisastersTime();
    // SQorDisasterBegin to the match: the disaster's symbol, its warning and its duration (seconds).
    void SendDisasterBegin(CSymbol64 disaster, f32 warning, f32 duration);
    // Unloads the time scaler, scales time by 1 and runs script steps (1/60 s) for at most 1,000 ms while
    // penalty calls are unanswered.
    void FinishMatchScripts();
    // Queues "process_disconnect" of the penalties script with the slot and its "PenaltyLevel" and counts it as
    // pending; false when there is no such script or the call could not be queued.
    bool QueueDisconnectPenalty(u32 slot);

    // ---- Spawning ----
    // The prepared players of a round (count of them) on the spawn ring, their starting tribs and class, each
    // created and announced, then SQorPlayersPrepared.
    void SpawnPlayers(u32 count);
    // The ring of a team: radius and centre ("player_spawn_radius", "player_spawn_height"); true when the team
    // has an offset of its own.
    bool GetPlayerSpawnRing(u32 team, f32* radius, CVector3* centre) const;
    // Creates the slot's player entity from asset at the pose and announces it with SQorCreatePlayer (with the
    // loadout text, unless that is 2,048 characters or more); null when nothing was made.
    SQorEntity* CreatePlayer(CSymbol64 scene, CSymbol64 asset, u32 slot, const CVector3& position,
                             const CVector4& rotation);
    // Puts a revived player on its ring at angle (radians; +infinity: 30 to 60 degrees on from the last revive);
    // the angle used.
    f32 PlaceRevivedPlayer(SQorPlayerRecord* record, u32 slot, f32 angle);
    // Moves a player's entity so that its root body stands at position with rotation (the entity's frame is taken
    // from the root body first, so a body that moved since its last placement lands there too), advances its
    // teleport counter, excepts it from what it then overlaps and stops its bodies.
    void TeleportPlayerEntity(SQorEntity* entity, const CVector3& position, const CVector4& rotation);
    // Brings back a player whose entity and root body exist, on the ring, and sends SQorRevivePlayer.
    void RevivePlayer(SQorPlayerRecord* record, u32 slot);
    // The slot's "spawn|starting_tribs" and "spawn|height_offset" (0 without a configuration).
    i64 StartingTribs(u32 slot) const;
    f32 SpawnHeightOffset(u32 slot) const;

    // ---- Round end ----
    // The round progress 0-1 of a play step (s); announces a forfeit when one alliance alone is left connected
    // after a disconnection, and ends the round when its time or the early end's countdown runs out.
    f32 CheckRoundEnd(f32 seconds);
    // SQorServerEndGame to the lobby and the match, then the match reset.
    void EndGame();
    // Back to state 0: no players, no entities, statistics, scores and round values cleared.
    void ResetMatch();

    // ---- Joining and leaving ----
    // Removes the peer's players (cause 0 and the disconnection of each) and takes it out of the match; a peer
    // still connected is disconnected (disconnect) or sent back to the lobby with SQorKickedToLobby.
    void DisconnectPlayer(u64 peer, bool disconnect);
    // The disconnection of one player: marked gone, its alliance's scores cleared when none of it is left
    // connected, reported to the service and the match (open online lobbies only); the record goes unless its
    // form was loaded.
    void ProcessDisconnect(u32 slot);
    // The host's quit ends the game; another client's takes its peer back to the lobby.
    void OnClientQuit(u64 sender);
    // The lobby's entrant events: from the host's own lobby only, slots 0-7 only.
    void OnLobbyEntrantAccepted(u64 sender, u64 slot);
    void OnLobbyEntrantSlotChanged(u64 sender, u64 from, u64 to);
    void OnLobbyLockEntrants(u64 sender);
    // Forgets the slot's profile (online id, profile and match statistics) until the service sends it.
    void AcceptEntrant(u32 slot);
    // Minutes since the older of the slot's two recorded disconnections; +infinity for a slot outside 0-7.
    f32 MinutesSinceDisconnect(u64 slot);
    // The penalties' answer: the older disconnect time becomes now, penalty adds to "PenaltyLevel", and both go
    // to the service. Slots outside 0-7, bots and guests only settle the pending count.
    void RecordDisconnection(u64 slot, f32 penalty);
    // The penalties' award changes on statistics: the penalty never takes the slot's "PenaltyLevel" below 0,
    // xp, prestige xp and gold are rounded and never take their counters below 0.
    void ModifyAwards(u64 slot, CQorStatSet* statistics, f32 penalty, f32 xp, f32 prestigeXp, f32 gold);
    // True when the online login service can be addressed: an offline match, or a "login" peer is registered.
    bool LoginServiceKnown() const;
    // The count of unanswered penalty calls, kept within 0-15.
    void AddPendingPenalty();
    void DropPendingPenalty();

    // ---- Chat and the login service ----
    // Largest uncompressed document (bytes) the login service may announce; a longer one is refused unread.
    static constexpr u64 kServiceDocumentLimit = 16ull << 20;
    // Chat relays from sender: with an addressee (bytes 16-31 of the fixed part) to that lobby entrant only, else
    // to every other occupied lobby slot; the mailbox kind is sent keyed (sender << 32) | key.
    void OnChatMailbox(u64 sender, u64 key, const u8* fixed32, const u8* tail, u64 tailLength);
    void OnChatReliable(u64 sender, const u8* fixed32, const u8* tail, u64 tailLength);
    // The service's documents (u64 uncompressed length, then the zlib stream): from the "login" peer only, they
    // replace the progression (rewards) document and go to the match; a refusal is an error record and keeps the
    // document as it was.
    void OnPlayerProgression(u64 sender, const u8* fixed8, const u8* tail, u64 tailLength);
    void OnPlayerRewards(u64 sender, const u8* fixed8, const u8* tail, u64 tailLength);
    // The service's profile answer for a lobby entrant: status 3 asks again, 9 fills the slot's stored sets from
    // "game_stats" and "profile_stats", anything else disconnects the entrant.
    void OnRefreshProfileResult(u64 sender, const u8* fixed24, const u8* tail, u64 tailLength);
    // True when the service can be addressed: an offline match, a "login" peer known, or "login_host" registered
    // now (completed with tcp and the scheme's default port).
    bool ConnectLoginService();
    // The service requests and reports: SNSRefreshProfile (connection identity, id, value), SNSReportDisconnect,
    // SNSUpdateProfileFromServer (the JSON text with its NUL).
    void RequestProfileRefresh(const u8 (&connection)[16], const SNSOnlineId& id, u32 value);
    void ReportDisconnect(const SNSOnlineId& id);
    void SendProfileUpdate(const SNSOnlineId& id, const CJson& changes);
    // SNSRefreshProfileFromServer to one peer: the id, then the profile's JSON text with its NUL.
    void SendProfileToClient(u64 peer, const SNSOnlineId& id, const CJson& profile);
    // The slot's stored "game_stats" and "profile_stats" to the service and to the player (not for bots or guests).
    void SendPlayerProfile(u32 slot);

    // ---- Awards and profiles ----
    // Yields the end-of-match pass waits for the penalties script's answers before it goes on without them.
    static constexpr u32 kPenaltyAnswerYields = 600;
    // The end-of-match pass: the award lists of the rewards document for every served slot, then its profile
    // update (humans online only).
    void GrantEndOfMatchRewards();
    // Evaluates the award list at path for slot: grants go into changes, SQorPlayerAwardsEvent to the player.
    void EvaluateAwards(u32 slot, CQorStatSet* changes, const char* path, f32 xpMultiplier, f32 goldMultiplier);
    // True when every prerequisite of the object at path holds for the statistics (also when there are none).
    bool CheckAwardPrereqs(const CQorStatSet& statistics, const char* path) const;
    // SQorPlayerAwardsEvent: n and slot, then the six arrays of the awards.
    void SendPlayerAwards(u32 slot, u64 peer, const SQorAward* awards, u64 count);
    // SQorPlayerRankingsEvent: the ranked slots, first place first.
    void SendPlayerRankings(u64 target);
    // Merges one match into the slot's stored profile: changes from the match, the penalties script, levels,
    // prestige, level trophies, and the stored sets to the service.
    void UpdatePlayerProfile(u32 slot, CQorStatSet* changes);
    // The charge auto-target score of a candidate position for slot under profile ("enemy", "ball"): lower is
    // better, +infinity when out of the cone or the profile is off.
    f32 ScoreChargeTarget(u64 slot, const CVector3& candidate, const char* profile);

    // ---- Deaths ----
    // Death causes: removed from the match (no statistics), out of the play radius, fallen below the kill height,
    // condemned or in a death region.
    static constexpr u32 kDeathRemoved = 0;
    static constexpr u32 kDeathOutOfRange = 1;
    static constexpr u32 kDeathFell = 2;
    static constexpr u32 kDeathCondemned = 3;
    // Credits damage of kind by dealer slot to victim for a later kill or assist (enemies only, never to a
    // condemned victim; "ignored" only restarts the victim's time since the last hit).
    void CreditDamage(SQorPlayerRecord* victim, u32 dealer, CSymbol64 kind);
    // Kills the player for cause: resets its per-life state, names killer and assister from the damage credit
    // within "killer_reset_time", sends SQorPlayerDeath and updates statistics, score events and trophies.
    // Outside states 5-8 a player whose form exists is only marked dead.
    void KillPlayer(SQorPlayerRecord* record, u32 cause);
    // The match clock in seconds.
    f32 MatchClockSeconds() const { return static_cast<f32>(clockMicros) * 1.0e-6f; }

    // ---- Rankings ----
    // Ranks the players by "PlayScore" overall and within their alliance, and the alliances by their "ModeScore"
    // then "PlayScore" totals; writes "IndividualRank", "RankWithinTeam" and "TeamRank", rankingOrder (alliance
    // by alliance in a team game) and rankingCount. Slots without a player keep their statistics.
    void ComputeRankings();
    // Adds amount to the "ModeScore" of the alliance's lowest slot (by its merge mode) and to the alliance score,
    // kept within 0-255.
    void AddAllianceScore(u32 alliance, i64 amount);
    // AddAllianceScore of amount once for every other alliance that has a player.
    void AddScoreToOtherAlliances(u32 alliance, i64 amount);

    // ---- Damage ----
    // A hit by a source on target from the damage table "<key>|damage|<category>" of database (category by the
    // pair dealer-target: "self", "friend", "foe", "ball", "breakable_static", "breakable_dynamic", "bomb"), its
    // values blended by strength (0-1); push = up x transferred_up + along x transferred + out x transferred_out.
    // The category used, the empty symbol when nothing was applied or the target is a plain object.
    CSymbol64 ApplyDamageTable(CSymbol64 kind, u64 dealerId, const CJson& database, CSymbol64 key, SQorEntity* target,
                               const CVector3& up, const CVector3& along, const CVector3& out, f32 strength,
                               bool mayCondemn);
    // One damage event on a player (only while playing): the victim's modifiers, daze and stun, trib loss and the
    // dealer's reward, cooldowns, the damage total (within 0 and the maximum), the push (a velocity) and the stun
    // spin, the credit, SQorPlayerDamage, score events and condemnation. dealer 8 or more: none.
    void ApplyPlayerDamage(CSymbol64 kind, SQorPlayerRecord* victim, u32 slot, const CVector3& direction,
                           const CVector3& push, const SQorDamageValues& values, u32 dealer, bool setVacuumDelay,
                           bool mayCondemn, bool launchOnCondemn);
    // The damage values of the slot's curve at value: bracketed by the entries' thresholds (player parameters),
    // blended between the two brackets when interpolate, else the lower one (zeros below the first).
    SQorDamageValues LookupDamageCurve(u32 slot, CSymbol64 curve, f32 levelA, f32 levelB, f32 value,
                                       bool interpolate);
    // Condemns a live player (a condemned one is only checked): countdown, links and power end, damage at its
    // maximum, and with launch the last damager's launch.
    void CondemnPlayer(SQorPlayerRecord* record, u32 slot, bool launch);
    // Kills a condemned player (cause 3) once "condemn|mintime" of its countdown has passed.
    void CheckCondemned(SQorPlayerRecord* record, u32 slot);
    // The launch of a condemned victim by launcher from the launcher's parameters under key.
    void LaunchCondemned(CSymbol64 kind, u32 launcher, u32 victim, CSymbol64 key);
    // Lowers the slot's raised shield (its cooldowns, the firing block) and finishes the form's block animation.
    void EndShield(u32 slot);
    // The slot's action, motion and nav cooldowns from the player parameters key + "|action", "|motion", "|nav".
    void ApplyPlayerParamSet(u32 slot, CSymbol64 key);
    // The text of a damage kind (a built-in kind, else the name the environment or the symbol table knows).
    const char* DamageKindName(CSymbol64 kind);
    // Sends SQorEntityFXEvent {entity, event} to the match.
    void SendEntityFx(u64 entityId, CSymbol64 event);
    // The slot's built configuration, null without one.
    const CJson* PlayerConfigOf(u64 slot) const
    {
        return slot < 8 && (playerConfigMask & (1u << slot)) != 0 ? playerConfigs[slot] : nullptr;
    }
    // Adds to a counter of the slot's match statistics (nothing for an unknown name).
    void AddStatCount(u32 slot, const char* name, i64 amount);
    void AddStatAmount(u32 slot, const char* name, f32 amount);
    // The slot's f32 player parameter by path text with its own levels.
    f32 PlayerParam(u32 slot, const char* path);

    // Lowers a live, uncondemned player's damage total by amount, not below 0.
    void HealPlayer(SQorPlayerRecord* record, f32 amount);

    // out = a n + b (v - the part of v along d) - c d, v the body's linear velocity; n is normalised in place
    // (zero when not longer than 2^-23) and the part along d is dropped when |d|^2 < 2^-23.
    static void LaunchVelocity(CVector3* out, const CPhBody* body, f32 a, f32 b, f32 c, const CVector3& d,
                               CVector3* n);
    // A bomb's removal (unless flag): its explosion is queued at its root body's centre, credited to the form of
    // the slot that owns it, keyed by the kind its category names after "actor|bomb|" (empty without that prefix).
    void DetonateBomb(SQorEntity* bomb, bool flag);
    // The removal callback of bomb entities: DetonateBomb on the server that holds the bomb.
    static void DetonateBombOnRemoval(SQorEntity* bomb, u64 flag, u64 unused);

    // ---- Explosions ----
    // Queues an explosion for the next sub-step's explosion phase.
    void QueueExplosion(u64 sourceId, const CJson* database, CSymbol64 key, const CVector3& centre, CSymbol64 kind,
                        f32 scale);
    // Detonates at once: the force field, SQorExplosion and blast damage by distance; the foes hit.
    u64 Explode(u64 sourceId, const CJson* database, CSymbol64 key, const CVector3& centre, CSymbol64 kind,
                f32 scale);
    // Detonates every queued request in queue order and empties the queue.
    void DetonateQueuedExplosions();
    // The ball gone: removed, the end zone, defender and shooter cleared, and its respawn countdown from the
    // game type's "respawn|goal" (goal) or "respawn|removed".
    void RemoveBall(bool goal);

    // ---- Player actions: firing ----
    // Fires the slot's shot of weapon at *charge: clusters clamped to the tribs held, projectiles, recoil and
    // SQorTribFire; 1 when a shot was made.
    u32 FireTribs(SQorPlayerRecord* record, u32 slot, const char* weapon, const f32* charge);
    // The handler of a client's predicted shot (fixed part 8 bytes, then 32-byte cluster records).
    void OnTribFirePredict(u64 sender, const u8* fixed, const u8* tail, u64 tailLength);
    // Pushes the shooter back for total tribs fired from meanPosition along the summed velocities.
    void ApplyFireRecoil(u32 slot, const char* weapon, u32 total, const CVector3& meanPosition,
                         const CVector3& velocitySum);
    // The per-frame check of a trib projectile (seconds: the frame's step): time out, too slow, enemy near.
    void UpdateTribProjectile(SQorEntity* entity, f32 seconds);
    // UpdateTribProjectile for every projectile in flight (those a burst makes wait for the next frame).
    void UpdateTribProjectiles(f32 seconds);

    // ---- Player actions: the ball ----
    // A touch of the ball by slot of kind (1 carry, 2 grab, 3 thrown, 4 attack, 5 bump, 6 shoot, 7 hit with a
    // thrown object) with the reporting rule's vector and value: history, defense and saves, SQorBallInteract.
    void BallInteract(u32 slot, u32 kind, const CVector3& vector, f32 value);
    // The goal (0-7) that a ray from the ball along velocity x lookAhead (s) meets first; -1 when none or no ball.
    i32 ProjectBallToGoal(f32 lookAhead, const CVector3& velocity);

    // ---- Player actions: grabbing and throwing ----
    // The best grab target in front of the slot's player (air: the air shapes), null when none; query is the
    // search's record, made fresh by the caller.
    SQorEntity* FindGrabTarget(SQorGrabVisitor* query, u32 slot, bool air);
    // Starts the slot's grab of target (null: a grab that found nothing, which still sets the lockouts and sends
    // the miss) and its carry.
    void BeginGrab(u32 slot, SQorEntity* target, bool air);
    // The throw of thrown by the slot's player at its throw charge level (0-1); 1 when thrown.
    u32 Throw(SQorPlayerRecord* record, u32 slot, f32 chargeLevel, SQorEntity* thrown);

    // ---- Player actions: the vacuum ----
    // The collectables step (seconds: the frame's step): every player's vacuum query as parallel jobs, each
    // collectable to the nearest player that found it, then the attractions as parallel jobs.
    void StepCollectables(f32 seconds);
    // Pulls collectable entityId toward the slot's player for a step of seconds.
    void VacuumAttract(u32 slot, u64 entityId, f32 seconds);

    // ---- Player actions: powers ----
    // The slot's power slot bound to this server and refreshed; null without a player, entity or root body.
    SQorPowerState* BindPower(u32 slot);
    // Replaces the slot's power (the old one ended) by power; the empty symbol or an unknown power only clears it.
    void EquipPower(u32 slot, CSymbol64 power);
    // One frame of seconds: the pick-up collision bit, the active time or the recharge, a requested use.
    void UpdatePower(u32 slot, f32 seconds, bool useRequested);
    // A use of the slot's power now; 1 when used.
    u32 UsePower(u32 slot);
    // The checks of a use without its effects (CanUsePower: those shared with the player state).
    bool CanUsePower(u32 slot);
    bool CanActivatePower(u32 slot);
    // Ends an active power; drops the power when no charges are left. ClearPower drops the charges first.
    void FinishPower(u32 slot);
    void ClearPower(u32 slot);
    // Keeps only the part of the body's velocity along gravity.
    void KeepVerticalMotion(CPhBody* body);
    // Launches the power's object (config under power) from the slot's aim with category and collision mask;
    // null when nothing was made.
    SQorEntity* LaunchProjectile(const CJson& config, CSymbol64 power, u32 slot, u32 categoryMask,
                                 const char* category);
    // Launches the bomb of a bomb power, detonated by its removal.
    SQorEntity* SpawnBomb(CSymbol64 power, u32 slot);
    // The shotgun's cone blast in front of the slot; the foes hit.
    u32 FireShotgunCone(u32 slot);
    // A random point on the upward-facing surfaces of the platform's fixed bodies of collision type typeName that
    // probe may meet, uniform in area, with slopes of at most maxSlopeDegrees; (0, 0, 0) when there is none.
    CVector3 PickSurfacePoint(const CPhBody* probe, const char* typeName, f32 maxSlopeDegrees);

    // ---- What the environment's match physics and the creatures ask of the server (IQorMatchLink) ----
    // The match state; a slot's record (flags, entity id); a hit through the damage table of config under
    // damagePath (scale as the table's strength, condemning when flag is set); a ground point (PickSurfacePoint); a
    // slot's lobby name ("" without a lobby); the match broadcaster.
    i32 GetMatchState() const override;
    bool GetServerPlayer(u64 slot, SQorServerPlayerView* out) const override;
    void ApplyHit(SQorEnvironment* environment, CSymbol64 attackerKind, u64 attackerId, const CJson& config,
                  CSymbol64 damagePath, SQorEntity* victim, const CVector3& up, const CVector3& tangent,
                  const CVector3& radial, f32 scale, u32 flag) override;
    CVector3 PickGroundPoint(const CPhBody* body, const char* typeName, f32 maxSlopeDegrees) override;
    const char* GetEntrantName(u64 slot) const override;
    CBroadcaster* GetBroadcaster() override;
    // The level's spawn height and radius (m): the platform's own in the game data, else the configured ones.
    void GetObjectSpawnArea(f32* height, f32* radius);

    // ---- Members ----
    // The match rules on the physics world's collision and region records.
    CQorCollisionRules collisionRules;
    CQorRegionRules regionRules;
    // Explosions requested since the last explosion phase.
    CArray<SQorPendingExplosion> pendingExplosions{32};
    // The level's breakable compounds.
    CQorCompounds compounds;
    // The objects dropped in by "autospawn.json".
    CQorAutoSpawner autoSpawner;
    // The blast query's reused buffers.
    SQorBodyQueryBuffers bodyQuery;
    // The vacuum's per-player queries and the collectables step's claims and pairs.
    SQorVacuumVisitor vacuumVisitors[8];
    CArray<SQorVacuumClaim> vacuumClaims{64};
    CArray<SQorVacuumPair> vacuumPairs{64};
    // The projectile walk's ids.
    CArray<u64> projectileScratch{64};
    // The per-entity pass's lists: loose tribs, trib projectiles and collectables (for the cleanup).
    CArray<u64> entityPassTribs{64};
    CArray<u64> entityPassProjectiles{64};
    CArray<u64> entityPassCollectables{64};
    // Tribs the last damage event took from its victim.
    u32 lastTribsLost = 0;
    // The end zone (0-7) the ball is in, -1 none.
    i32 ballEndZone = -1;
    u32 matchWord = 0;
    u32 matchFlags = 0xF;
    CTcpBroadcaster* tcpBroadcaster = nullptr;
    CBroadcaster* broadcaster;
    IQorServerLobby* lobby;
    CQorScoreTable scoreTableA{this};
    CQorScoreTable scoreTableB{this};
    SQorMatchBlock match;
    CJson gibsConfig;
    CJson screenStatsConfig;
    CJson trophyConfig;
    i32 matchState = kMatchStateIdle;
    i32 pausedFromState = 0;
    f32 timeScale = 1.0f;
    f32 endCountdown = SQorEntity::kInfinity;
    f32 phaseTimer = 0.0f;
    f32 prevScaledFrameTime = 1.0f;
    f32 scaledFrameTime = 1.0f;
    f32 defaultTimeScale = 1.0f;
    // The rate the server's physics runs at (a time factor of the match), at least 0.001.
    f32 physicsTimeRate = 1.0f;
    CArray<u64> heldEntities{32};
    SQorPlayerRecord* players[8] = {};
    void* botControllers[8] = {};
    CQorStatSet slotStats[8];
    // Each slot's online id and stored profile statistics (what the online service knows of the player).
    SNSOnlineId slotIds[8];
    CQorStatSet slotProfiles[8];
    i64 rankingOrder[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    i64 rankingCount = -1;
    u64 ballId = ~0ull;
    // The ball's two player slots (-1 none), its timer, the first respawn delay (s) and the ball slots.
    i32 ballPlayers[2] = {-1, -1};
    f32 ballTimer = 0.0f;
    f32 ballRespawnDelay = SQorEntity::kInfinity;
    // The spawned ball is held out of the world until its respawn delay runs out.
    bool ballWaiting = false;
    SQorBallSlot ballSlots[4];
    // The team whose goal the ball threatens (set by the ball step; -1 none).
    u32 ballThreatenedTeam = ~0u;
    // A player disconnected since the match started (the forfeit check looks only then).
    bool disconnectedThisRound = false;
    // The post-match arc origin and each group's arc radius.
    CVector3 postMatchPoint = {0.0f, 0.0f, 0.0f};
    f32 groupArcRadii[kPostMatchGroups] = {};
    // Seconds the show has waited for the winners' landing.
    f32 postMatchWait = 0.0f;
    // Occupied lobby slots when the match was configured.
    u32 occupiedLobbySlots = 0;
    // Tribs handed out this match, and the angle (radians) of the last revive.
    u64 tribsTotal = 0;
    f32 lastReviveAngle = 0.0f;
    // Penalty calls not answered yet (0-15).
    u8 pendingPenalties = 0;
    // The login service's progression and rewards documents, and each slot's stored game statistics.
    CJson progressionData;
    CJson rewardsData;
    CQorStatSet slotGameStats[8];
    // The awards have switched to their idle timer.
    bool awardsIdle = false;
    // The match clock (microseconds) of the last death.
    u32 lastDeathMicros = 0;
    SQorPlatformMotion platformMotion;
    f32 powerupMassMul = 0.0f;
    f32 powerupAgilityMul = 0.0f;
    f32 powerupSpeedMul = 0.0f;
    // A zeroed value, the kill height, kill time and kill radius.
    f32 killVolume[4] = {0.0f, 0.0f, 0.0f, SQorEntity::kInfinity};
    f32 tiltParameters[4] = {};
    CSymbolHashTable<u64> categoryCounts;
    CQorUpdateScheduler updateScheduler;
    // Per-match set of symbols whose texts were announced.
    CSymbolHashTable<u8> sentStrings;
    // The scoreboard toggle and rotation slot of BroadcastStats.
    u32 statsToggle = 0;
    u32 statsRotation = 0;
    // The bot job's shared slot cursor.
    std::atomic<i32> botCursor{0};

private:
    // Loads the three configuration files and the scheduler; the first error.
    ErrCode LoadServerConfig();
    void AdvanceMatchClock();
    // Sends the 16,450-byte SQorRoundState.
    void SendRoundState();
    // Queues a call of function on the deferred-event queue with argument in its first four argument bytes.
    void QueueDeferredCall(void (*function)(void*, const u8*, const u8*, u64), u32 argument);
    // Refused-message reports already made: (sender, message) pairs.
    CSymbolHashTable<u8> m_refusedReports;
};

// Active time left / duration within [0, 1]; 0 without a power or a positive duration.
f32 QorPowerActiveFraction(const SQorPowerState& state);
// The shotgun's query volume: the near point of the cone's axis and the sphere around the far point that holds
// the cone's far cap (angle: the full opening, radians).
SPhDop18 QorShotgunConeVolume(const CVector3& origin, const CVector3& axis, f32 nearDistance, f32 farDistance,
                              f32 angle);

// The goal index 0-7 of a region named "goal1".."goal8"; -1 for any other name.
i32 QorGoalIndexOfSymbol(CSymbol64 name);

// Makes the environment's server-side entity creation go through the match server (which announces it).
void InstallServerEntityCreation();
// The hosted server of the running game, null when none.
CQorServer* GetHostedServer();
void SetHostedServer(CQorServer* server);
} // namespace NZyrEngine
