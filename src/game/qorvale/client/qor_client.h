// The match client: the environment in which a participant's program mirrors the match a server runs. It listens
// to the server's messages (its table in client_messages.h), keeps the match and round state they carry, owns the
// local players (one per user device) and orders its work by the client phase (0 idle, 1 round prepared,
// 2 chooser, 3 transition, 4 show, 5 playing, 6 post-round, 7 post-match, 8 awards, 9 ended, 10 leaving). At most
// one exists per program; it lives on the main thread. In a match the program hosts for itself the client is the
// hosting server's child and shares its entity table, physics world and deferred-event queue.
#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "game/qorvale/client/contact_parms.h"
#include "game/qorvale/client/entity_events.h"
#include "game/qorvale/client/local_player.h"
#include "game/qorvale/environment/qor_common.h"
#include "game/qorvale/stat_counters.h"
#include "json/json.h"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NZyrEngine
{
class CBroadcaster;
class CInputDevice;
class IQorServerLobby;
class CQorvale;
class IQorRecorderHook;
class IQorHudCanvas;
struct SQorFrameStatsSample;
struct SQorPostMatchView;

// The game state of one update: server time, the 8 player states and the 8 team scores.
struct SQorGameStateBlock
{
    f32 time = 0.0f;
    SQorPlayerState players[8];
    u32 teamScores[8] = {};
};

// How the front end starts a client.
struct SQorClientSetup
{
    CQorvale* engine = nullptr;
    CBroadcaster* broadcaster = nullptr;
    IQorServerLobby* lobby = nullptr;
    // The server's peer on the broadcaster (the lobby's host).
    u64 serverPeer = ~0ull;
    // The local users' input devices, one local player each.
    std::vector<CInputDevice*> userDevices;
    // The local users' entries, by the same index as their devices (missing entries: players without a user).
    std::vector<SQorUserEntry*> userEntries;
    // 1 for one full-screen viewport, -1 otherwise.
    i32 viewportMode = -1;
    // The match is hosted by this program (an offline match): the hosting server becomes the parent.
    bool hostedLocally = false;
    // The offline match's options ("no_secondary", "no_chooser", "no_optionspanel", "no_scoreinfo", ...).
    std::vector<std::string> matchOptions;
};

// The renderer settings the presentation step writes, as the renderer keeps them: the shadow cascade distance
// (units) and how many times it was written.
struct SQorPresentRenderer
{
    f32 shadowCascadeDistance = 0.0f;
    u32 writes = 0;
    void SetShadowCascadeDistance(f32 distance)
    {
        shadowCascadeDistance = distance;
        ++writes;
    }
};

// Bit 63 marks the ids of entities the client makes itself; the server's ids never carry it.
constexpr u64 kQorClientIdBit = 1ull << 63;

class CQorClient : public CQorCommon, public CQorPlayerHost, public IQorClientClock
{
public:
    // Client phases.
    static constexpr u32 kPhaseIdle = 0;
    static constexpr u32 kPhaseRoundPrepared = 1;
    static constexpr u32 kPhaseChooser = 2;
    static constexpr u32 kPhaseTransition = 3;
    static constexpr u32 kPhaseShow = 4;
    static constexpr u32 kPhasePlaying = 5;
    static constexpr u32 kPhasePostRound = 6;
    static constexpr u32 kPhaseEnded = 9;
    static constexpr u32 kPhaseLeaving = 10;
    static constexpr u32 kPhasePostMatch = 7;
    static constexpr u32 kPhaseAwards = 8;
    // Client flags: the initial word and the bits of the frame.
    static constexpr u32 kInitialClientFlags = 0x1F00;
    static constexpr u32 kFlagLagging = 1u << 0;
    static constexpr u32 kFlagRecorderStarted = 1u << 4;
    static constexpr u32 kFlagTimestampTaken = 1u << 5;
    static constexpr u32 kFlagRoundPrepared = 1u << 12;
    static constexpr u32 kFlagEntityUpdateArrived = 1u << 22;
    static constexpr u32 kStatesReceivedShift = 1;
    static constexpr u32 kStatesReceivedMask = 0x7u << kStatesReceivedShift;
    static constexpr u32 kWinningShift = 13;
    // The chunk of the pending entity update job.
    static constexpr u32 kUpdateEntityChunk = 4;
    static constexpr u64 kMatchInfoBytes = 472;
    // The player entries of the match information: where they start, their size and the name inside one.
    static constexpr u64 kMatchEntryOffset = 24;
    static constexpr u64 kMatchEntryBytes = 56;
    static constexpr u64 kMatchEntryNameOffset = 24;
    // The round state: a u16 round index, then one record per slot.
    static constexpr u64 kRoundStateBytes = 16450;
    static constexpr u64 kRoundSlotBytes = 2056;
    // Client flags of the round presentation: the round runs, the chooser screen waits to be shown, the
    // scripts override the input.
    static constexpr u32 kFlagRoundRunning = 1u << 8;
    static constexpr u32 kFlagChooserPending = 1u << 24;
    // The award pages were just written: the prestige page's animation has not started.
    static constexpr u32 kFlagAwardPagesFresh = 1u << 23;
    static constexpr u32 kFlagScriptInputOverride = 1u << 25;
    // The presentation step holds the shadow range raised for a spawning local player.
    static constexpr u32 kFlagShadowRaised = 1u << 21;
    // The front end's lobby screen state of a player kicked for inactivity.
    static constexpr u32 kLobbyKickedForInactivity = 12;

    // Builds the client (see the source for the order); failures inside are reported, never returned.
    explicit CQorClient(const SQorClientSetup& setup);
    // Plays the closing sounds, destroys the local players and removes every listener the client owns.
    ~CQorClient() override;
    CQorClient(const CQorClient&) = delete;
    CQorClient& operator=(const CQorClient&) = delete;

    // Reads the client's own settings; kOk, or the error of loading postmatchtags_config.json (nothing read).
    ErrCode LoadSettings();
    // Adds the listeners of the server-message table to the broadcaster, in table order; once per client (a later
    // call adds nothing, so that no message reaches its handler twice).
    void RegisterServerMessages();
    // Plays a presentation event's sound from the client configuration ("%s|sound").
    void PlayEventSound(const char* event) override;
    // True when the offline match sets that option.
    bool IsMatchOptionSet(const char* name) const override;

    // ---- The frame, in the front end's order (dt: the real frame time in seconds) ----
    // Starts the frame: the clock follows real time in play, post-match and awards; returns the scaled frame time.
    f32 ProcessEarly(f32 dt);
    // After the server's messages: applies the pending entity updates, runs the local players' frames, tests for
    // lag and updates the entities (with no time while lagging or outside play and post-match).
    void Process(f32 dt);
    // Steps physics in play and post-match unless lagging.
    void AdvancePhysics(f32 dt);
    // Phase 5's part of Process: the players' playing steps, every entity's client update, the cosmetics and
    // collectables, then the "UpdatePlayers" job over the 8 slots' materials (waited for).
    void UpdatePlayers();
    // Every entity of the root table gets the client update, oldest first.
    void UpdateAllEntities();
    // The entities' post step (no time while lagging or outside play and post-match), the player entities' zone
    // frame, cleared visibility records, the post-match step; in play with graphics the "PostClientPlayers" jobs
    // over the local players, counted on frameCounter (the engine's frame job counter, waited for at its
    // end-of-frame synchronisation; none without it). Clears the taken-timestamp flag.
    void PostClientPlayers(f32 dt, std::atomic<u64>* frameCounter = nullptr);
    // After the frame's job wait: each local player's pending-shot prediction.
    void PostSync();
    // The frame statistics' entity counts (the root table's entities, twice) and the updates applied since the
    // last call, each capped at 65,535; the applied count starts again from 0.
    void FillRecorderStats(u16 counts[3]);
    // The game's render step in a match: offers the frame to the recorder (see recorder_hook.h).
    void CaptureRecorderFrame(const SQorFrameStatsSample& sample);
    // ---- Snapshots (client_snapshots.cpp) ----
    // Brings the environment clock toward the round timestamp (see the source).
    void ResyncClock();
    // Environment clock minus round timestamp, in microseconds.
    i64 GetRoundElapsed() const;
    // Seconds of the round: the current block's time, the elapsed clock and "round_extra_time".
    f32 GetRoundTime() const;
    // Whole seconds left of a round of roundLength seconds: max(0, ceil(length - round time)).
    u32 GetTimeLeft() const;
    // The winning teams' mask (client flags bits 13-20).
    u32 GetWinningTeams() const { return (clientFlags >> kWinningShift) & 0xFF; }

    // Milliseconds since the server's peer was last heard: 0 for this program, +inf for a peer not known.
    f32 GetServerSilenceMilliseconds() const;
    // True while the last Process found the server silent for longer than "hud|update_lag".
    bool IsLagging() const { return (clientFlags & kFlagLagging) != 0; }

    // ---- What the environment's entities ask (the client clock) ----
    // The round timestamp (the server's clock of the frame's first timestamp).
    u64 GetServerTimestamp() const override { return roundTimestamp; }
    u64 GetClock() const override { return clockMicros; }
    f32 GetScaledFrameTime() const override { return scaledFrameTime; }
    // A stutter-recovery ramp as {x0, y0, x1, y1}.
    void GetCurve(ECurve curve, f32 out[4]) const override;
    bool IsRoundPrepared() const override { return (clientFlags & kFlagRoundPrepared) != 0; }
    bool HasBodyUpdates() const override { return (clientFlags & kFlagEntityUpdateArrived) != 0; }
    f32 GetQuantizationSpring() const override { return quantizationSpring; }
    u32 GetLocalPlayerCount() const override { return static_cast<u32>(localPlayers.size()); }

    // ---- What the local players ask ----
    u32 GetClientPhase() const override { return phase; }
    bool IsInputOverridden() const override { return inputOverride; }
    bool IsOptionsPanelShown() const override { return optionsPanelShown; }
    // The notification layer is not part of the client yet: the feat's text id is kept as the latest shown.
    void ShowPerfectNotification(CSymbol64 textId, u32 viewport) override
    {
        lastPerfectText = textId;
        lastPerfectViewport = viewport;
    }
    bool ShowsGraphics() const override { return showsGraphics; }
    const SQorPlayerState* GetPreviousPlayerState(u64 slot) const override
    {
        return slot < 8 ? &previousState.players[slot] : nullptr;
    }
    void PresentPowerActivation(u64 slot, CSymbol64 power) override { PlayActivatePowerEvents(slot, power); }
    // The post-match view's camera while the post-match shows (post_match_view.cpp).
    const SQorCamera* GetPostMatchCamera() const override;
    // The same for the UI notifications: the latest is kept.
    void QueueNotification(CSymbol64 textId, CSymbol64 id, u32 colour, u32 viewport) override
    {
        lastNotification = {textId, id, colour, viewport};
    }

    // ---- What the game's scripts ask of the local players ----
    // The local player controlling the slot raises its direct rumble levels to at least heavy and light; that
    // player, null when none controls the slot.
    SQorLocalPlayer* RumblePlayerDirect(u64 slot, f32 heavy, f32 light);
    // A trophy's progress for the user of the slot's local player, unlocking it once the progress reaches the
    // trophy's requirement: 1 when it unlocked, 0 otherwise (also without trophies, local player or user).
    i32 SetTrophyProgress(u64 slot, CSymbol64 trophy, f32 progress);
    // Unlocks a trophy for the user of the slot's local player: 1 when the unlock was made or queued, 0 otherwise.
    i32 UnlockTrophy(u64 slot, CSymbol64 trophy);

    // ---- Entity events (entity_events.cpp) ----
    // Plays the named event on entity (nothing for null), recorded in eventLog while recordEvents is set.
    void PlayEntityEvent(SQorEntity* entity, const char* event) override;
    // ---- Player combat events (combat_events.cpp) ----
    // A power's use by slot's player: "events|player|activate_power|<power>" when the power has registered text.
    void PlayActivatePowerEvents(u64 slot, CSymbol64 power);
    // The victim slot's player is out (its live id -1, hidden, its bodies out of the world) and killer and victim
    // are told; slots of 8 or more name no player.
    void OnPlayerKilled(u64 victim, u32 kind, u64 killer);

    // ---- Presentation (client_present.cpp, player_effects.cpp) ----
    // Once a frame with graphics: the round's panels, then by phase the local players' presentation between the
    // start and the join of the effects jobs, the spawn shadow range and the predicted shield.
    void Present();
    // True in play while the match recorder has an open clip and two game states have arrived.
    bool IsRecordingFrames() const;
    // ---- The match HUD (client_hud.cpp) ----
    // Gives each local player without one its HUD, from hud_config.json of the game's data; without the file no
    // HUD is made (reported once).
    void CreateHuds();
    // The presentation step's HUD frame: each local player's HUD updates by the scaled frame time and draws.
    void PresentHuds();
    // The eight per-player effects jobs (graphics only); the join also fires the collision events of pending
    // attacks that began this frame.
    void StartEffectsJobs();
    void FinishEffectsJobs();
    // One player's effect parameters, edge events and deformation animations from its current and previous state.
    void UpdatePlayerEffects(SQorEntity* entity, CPhBody* body, const SQorPlayerState& current,
                             const SQorPlayerState& previous);
    // The pending attacks between players, and between a player and the ball, as 36 bits (see the source).
    u64 BuildContactMask();

    // ---- World events (world_events.cpp) ----
    // After the players' post step: the platform's pose parameters on the level, its pieces (gone ones dropped,
    // fixed ones given the inverse platform frame) and its tilt with the moving and moving-end events.
    void UpdatePlatform();
    // When a round starts playing: the level's ambient and new-round events, every player's first spawn and roll.
    void PlayRoundStartEvents();
    // The collision events of two touching entities (players with each other or with the ball).
    void PlayCollisionEvents(SQorEntity* a, SQorEntity* b);
    // After a body update of entity's body (on the update job's workers, under the entity's own lock): collision
    // events of a collision power above the thresholds, and a collectable's magnet and vacuum state.
    void PlayBodyUpdateEvents(SQorEntity* entity, const CPhBody* body);
    // Per entity and frame in play: contact parameters and the timers of tribs, bombs, compounds and the ball;
    // an effect actor is condemned unless kept.
    void UpdateEntityParms(SQorEntity* entity);
    // Turns the ball's forward toward its direction of motion (up when at rest), at ten times the angle a second.
    void UpdateBallForward();
    // Timer sounds of the HUD: "%s|sound" of the client configuration, and that of "events|timer|<name>".
    void PlayTimerSound(const char* name);
    void PlayTimerEventSound(const char* name);
    // The simple-collision stage: in play the static cloth is kept on its planes by parallel jobs while the
    // environment's own step runs.
    void RunSimpleCollisionJob(const void* record) override;
    // Moves the particles of cloth record index that lie behind their planes onto them.
    void ClothStaticCollide(u32 index);
    // The team of the slot whose player entity is entity (-1: none).
    i32 GetSlotAllianceOf(const SQorEntity* entity) const;

    // ---- Match and round set-up (round_setup.cpp) ----
    // The slot's 32-character player name of the match information; "" for a slot of 8 or more.
    const char* GetSlotName(u64 slot) const;
    // A revive of slot's player at position (world units) with its revive counter (-1: none): the active id comes
    // back, the spawning state bit is set, the entity is shown and, on a new counter, teleported.
    void ApplyRevive(u64 slot, const CVector3& position, i32 counter);
    // Teleports the entity to the pose of its root body's history record (not in a hosted client).
    void TeleportToHistory(u64 id);

    // ---- Round presentation and the chooser (round_presentation.cpp) ----
    // Moves the client phase; a change is kept in the phase trail.
    void SetPhase(u32 next);
    // The phase of change index (0: the first since the client was made); the phase now for an index not yet
    // reached, and for one older than the trail keeps (the last kPhaseTrailLength changes).
    u32 GetPhaseChange(u64 index) const;
    // Ends the chooser: clears the frame-rate floor, sounds the end of the awards (phase 9) or of the chooser,
    // destroys each local player's chooser, then the chooser environment.
    void CloseChooser();
    // Makes the chooser environment (unless one exists or no factory is installed) for the scene the "game_data"
    // screen names at "platforms|#<platform>|chooser" ("default"), with the "chooser" frame-rate floor, and gives
    // each local player its chooser in it (the number of local players and startAtOnce as the chooser's values).
    void CreateChooserEnv(bool startAtOnce);
    // Phase 2: steps each local player's chooser, shows the "chooser" screen once every local chooser has loaded,
    // then updates the chooser environment.
    void UpdateChooserFrame();
    // Phase 3: shows a still pending "chooser" screen at once, then updates the chooser environment.
    void UpdateTransitionFrame();
    // Counts down the disaster of the round (real frame time) and writes its screen values and level events.
    void UpdateDisasters(f32 realSeconds);
    // The options panel of "ingame" (options_panel.cpp): the per-frame step opens it on the first local player's
    // request in play, closes it on the screen's resume command or outside play, and leaves the match (phase 10)
    // on its leave command.
    void UpdateOptionsPanel();
    // The round's part of the frame's presentation: the options panel, then (with graphics) the disaster countdown
    // with the real frame time.
    void PresentRound(f32 realSeconds);
    void OpenOptionsPanel();
    void CloseOptionsPanel();
    // True in play while the scripts override the input or the options panel is shown.
    bool IsInputBlocked() const;

    // Applies the contact parameters named by symbol to entity (see CQorContactParmTable::Apply).
    void ApplyContactParms(SQorEntity* entity, CSymbol64 symbol) const { contactParms.Apply(entity, symbol); }

    // Removes an entity: a client-made id (bit 63) alone at once; an entity of a hosting server that is not
    // client-only through the server; any other with its destroy effect and its children. False when none has id.
    bool RemoveEntity(u64 id) override;
    // Plays the entity's destroy effect, removes its children that are neither being created nor released, then
    // the entity, from the root entity table. False when no entity has id.
    bool RemoveEntityAndChildren(u64 id);
    // Cosmetic debris ("actor|npc|cosmetic") keeps only what lies near the world's origin: each of its bodies
    // farther than "kill_volume_defaults|cosmetic_radius" of common_config.json (0 when absent) from the origin is
    // disabled (out of the zone grid), and an entity with no body within the radius goes from the table at once,
    // without its destroy effect. A client the server hosts culls only its client-only entities.
    void CullCosmetics();
    // After a round: every cosmetic entity goes from the table at once (a hosted client's client-only ones).
    void RemoveCosmetics();

    // ---- The common environment's player accessors ----
    SQorEntity* GetEntityA() override;
    SQorEntity* GetEntityB() override;
    SQorEntity* GetPlayerEntity(u64 slot) override;
    SQorEntity* GetActivePlayerEntity(u64 slot) override;
    CPhBody* GetPlayerBody(u64 slot) override;
    void* GetPlayerRecord(u64 slot) override;
    const char* GetPlayerFormText(u64 slot) override;
    u64 GetPlayerClass(u64 slot) override;
    u64 GetPlayerBits9to24(u64 slot) override;
    u64 GetPlayerBits25to40(u64 slot) override;
    // The local player that controls a slot, null when none.
    void* GetPlayerController(u64 slot) override;
    SQorPlayerState* GetPlayerState(u64 slot) override;
    i64 GetPlayerSlotOfEntity(u64 id) override;
    CSymbol64* GetGameType(CSymbol64* out) override;
    int IsTeamGameType() override;

    // One entity update waiting for the frame's update job: the entity's key and its packed state.
    struct SPendingEntityUpdate
    {
        u64 key;
        u8 size;
        u8 state[80];
    };

    CBroadcaster* broadcaster;
    IQorServerLobby* lobby;
    u64 serverPeer;
    std::vector<SQorLocalPlayer*> localPlayers;
    std::vector<CInputDevice*> userDevices;
    std::vector<std::string> matchOptions;
    u32 phase = kPhaseIdle;
    // The phase changes in order: the last kPhaseTrailLength of them, by change index modulo the length, and how
    // many there were (see SetPhase).
    static constexpr u64 kPhaseTrailLength = 16;
    u32 phaseTrail[kPhaseTrailLength] = {};
    u64 phaseChanges = 0;
    u32 clientFlags = kInitialClientFlags;
    // Environment clock at which the current round's timing started; -1 until set.
    u32 roundTimestamp = ~0u;
    f32 timeScale = 1.0f;
    f32 realFrameTime = 0.0f;
    f32 scaledFrameTime = 0.0f;
    f32 roundTime = 0.0f;
    // The clock's resynchronisation: the clock value and the real time (microseconds) it was taken at.
    u32 clockBase = 0;
    u64 clockBaseTime = 0;
    std::vector<SPendingEntityUpdate> pendingEntityUpdates;
    // Entity creations queued since the deferred queue last drained and not yet run; the entity table keeps as
    // many free nodes.
    u32 queuedCreations = 0;
    // The chooser's own environment while it is shown (null: none); owned from CreateChooserEnv (made through the
    // thread's current allocator) until CloseChooser deletes it.
    SQorEnvironment* chooserEnvironment = nullptr;
    // Seconds of the UI fade-out in the post-round phase (set by the round presentation).
    f32 postRoundFadeTime = 0.0f;
    // The program shows graphics (taken at construction): only then do the players' post jobs run.
    bool showsGraphics = false;
    // The "PostClientPlayers" jobs' shared cursor over the local players.
    std::atomic<i32> postJobCursor{0};
    // Pending updates applied this frame (read by the frame statistics).
    u64 appliedUpdateCount = 0;
    // The stutter-recovery ramps: strength, delay and time, four values each.
    f32 stutterStrength[4] = {};
    f32 stutterDelay[4] = {};
    f32 stutterTime[4] = {};
    f32 quantizationSpring = 0.0f;
    // Seconds of the awards screens (replaced by each awards update).
    f32 awardsTimer = 0.0f;
    CSymbol64 lastPerfectText;
    struct SNotification
    {
        CSymbol64 text;
        CSymbol64 id;
        u32 colour = 0;
        u32 viewport = 0;
    } lastNotification;
    u32 lastPerfectViewport = 0;
    bool inputOverride = false;
    bool optionsPanelShown = false;
    u64 ballId = ~0ull;
    u64 globId = ~0ull;
    u64 playerIds[8];
    u64 activePlayerIds[8];
    // The match information: platform and game-type symbols (-1 until set), then 8 player entries of 56 bytes.
    u8 matchInfo[kMatchInfoBytes] = {};
    SQorGameStateBlock currentState;
    SQorGameStateBlock previousState;
    f32 teamTotals[8] = {};
    // Per slot, from the round state: its word (bit 0: present) and its team (-1 none).
    u64 roundSlotWords[8] = {};
    i32 slotTeams[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    // The match script's values: team scores 0 and 1 and the whole seconds left.
    i64 scriptScores[2] = {};
    u32 scriptTimeLeft = 0;
    // The world frame the server's simulation moves: smoothed quaternion (x, y, z, w) and offset, the exact
    // placement given to the physics zone and the display placement.
    f64 worldRotation[4] = {0.0, 0.0, 0.0, 1.0};
    CVector3 worldOffset = {0.0f, 0.0f, 0.0f};
    CTransformRTS exactTransform;
    CTransformRTS displayTransform;
    f64 disasterMatrix[9] = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    u32 disasterWords[4] = {};
    // The disaster strength of the last simulation (the world frame is smoothed while it is not 0).
    f32 disasterStrength = 0.0f;
    // The level entity the round's preparation names; -1 until then.
    u64 levelEntity = ~0ull;
    // The last SQorPostMatchServer as the server sent it (the post-match wave state; wave index 15: none yet).
    u8 postMatchWave[28] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F};
    CVector3 disasterVectors[2] = {};
    // Per slot: the match statistics, the profile statistics from the player's data and the copy the award
    // pages compare them with.
    CQorStatSet matchStats[8];
    CQorStatSet profileStats[8];
    CQorStatSet profileStatsBefore[8];
    CQorContactParmTable contactParms;
    // Round set-up: slots that bots play (bit per slot), the slots' round state, the platform's radius and
    // kill height, the answers sent to the server's round preparations and the teleports revives made.
    u32 botSlotMask = 0;
    // The platform pieces of the round, in creation order.
    std::vector<u64> platformComponents;
    // The platform's 88-byte pivot record of the last SQorSetPlatformData (bytes 4-15: the pivot position).
    u8 platformRecord[88] = {};
    std::vector<u8> roundState = std::vector<u8>(kRoundStateBytes, 0);
    f32 platformRadius = std::numeric_limits<f32>::infinity();
    f32 killHeight = -std::numeric_limits<f32>::infinity();
    u64 readySent = 0;
    // True once the server-message listeners are on the broadcaster.
    bool serverMessagesRegistered = false;
    u64 teleportCount = 0;
    // The 12 bytes of the last SQorPreRoundServer; bytes 4-7 the seconds left on the server's phase timer.
    u8 phaseTimer[12] = {};
    // The round's disaster: its symbol (empty: none), the warning delay, the time left and the duration (s).
    struct SDisaster
    {
        CSymbol64 symbol;
        f32 warning = 0.0f;
        f32 left = 0.0f;
        f32 total = 0.0f;
    } disaster;
    // Chooser timer sounds played, disaster starts and ends seen by the countdown.
    u64 timerSoundCount = 0;
    u64 disasterStarts = 0;
    u64 disasterEnds = 0;
    u8 globState = 0;
    // Low 4 bits: the round index of the last SQorPlayRound.
    u8 presentationByte = 0;
    u64 playStartMicros = 0;
    // The front end's lobby screen state and flags as this client set them (0: untouched).
    u32 lobbyScreenState = 0;
    u32 lobbyScreenFlags = 0;
    // The entity events played, in order, while recordEvents is set (entity id, event name).
    struct SEventRecord
    {
        u64 id;
        std::string event;
    };
    bool recordEvents = false;
    std::vector<SEventRecord> eventLog;
    std::mutex eventLogLock;
    // The remaining fraction the last compound damage gave.
    f32 lastCompoundFraction = 1.0f;
    // Records the last trib volley held.
    u64 lastTribFireRecords = 0;
    // Per slot the awards of the match; the ranking's slots in order (-1: empty) and its length.
    std::vector<SQorAwardRecord> awards[8];
    u64 rankings[8] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
    u32 rankingCount = 0;
    // The match recorder (not owned; null: nothing records) and whether this round's first frame was offered.
    IQorRecorderHook* recorder = nullptr;
    bool recorderInfoWritten = false;
    CJson postMatchTags;
    CJson rewards;
    CJson progression;
    // The static cloth: per record its body and its first plane (4 reals each: normal, offset) and first run
    // (pairs of u16: particles skipped, particles kept on the next planes); the passes that ran its jobs.
    struct SClothRecord
    {
        SPhItemHandle body;
        u32 firstPlane = 0;
        u32 firstRun = 0;
    };
    std::vector<SClothRecord> clothRecords;
    std::vector<f32> clothPlanes;
    std::vector<u16> clothRuns;
    u64 clothPasses = 0;
    // The platform's angular velocity of the last simulation update (radians per second) and the round's length
    // (s) of the match set-up.
    CVector3 platformAngularVelocity = {0.0f, 0.0f, 0.0f};
    f32 roundLength = 0.0f;
    // The presentation's renderer settings, the level's own shadow cascade distance and whether the match
    // recorder has an open clip.
    SQorPresentRenderer renderer;
    f32 levelShadowDistance = 0.0f;
    bool recorderClipOpen = false;
    // The effects jobs' counter, cursor and count, and the contact mask of the last join.
    std::atomic<u64> effectsSync{0};
    std::atomic<i32> effectsNext{0};
    u32 effectsJobs = 0;
    u64 contactMask = 0;
    // The canvas the local players' HUDs draw on (not owned; null: a canvas that draws nothing) and whether the
    // missing HUD configuration was reported.
    IQorHudCanvas* hudCanvas = nullptr;
    bool hudConfigMissingLogged = false;
    // The post-match camera and name tags, from the post-match message (with graphics) to the awards state.
    std::unique_ptr<SQorPostMatchView> postMatchView;
};

// Moves each particle of positions[0, count) that the runs select (per run: skip, then keep that many on the next
// planes) and that lies behind its plane (normal . p < offset) onto the plane.
void QorClothCollide(CVector3* positions, u64 count, const f32* planes, const u16* runs, u64 runCount);
} // namespace NZyrEngine
