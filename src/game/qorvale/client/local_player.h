// The record through which this program controls one player slot: each local player of a client and each bot slot
// of a hosting server. It owns the player's input action map (the 35 actions keyed by index), a bot slot's input
// device, the look-at camera record, the current and previous input records, the flag word and the visibility
// records; every frame it samples its input and sends the input update to the match server (a server's bot to
// the server itself).
#pragma once

#include "base/types.h"
#include "containers/symbol_hash_table.h"
#include "engine/input_action_map.h"
#include "game/qorvale/client/game_camera.h"
#include "game/qorvale/client/input_actions.h"
#include "game/qorvale/client/look_at_camera.h"
#include "game/qorvale/client/player_chooser.h"
#include "game/qorvale/client/player_input.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
class CBroadcaster;
class CJson;
class CQorBotInputDevice;
class CQorCommon;
struct CPhBody;
struct SPhBodyVisitBuffers;
struct SQorEntity;
struct SQorPlayerState;
struct SQorPlayerStateView;
struct SQorPlayerHud;

// What a client environment answers its local players.
class CQorPlayerHost
{
public:
    virtual ~CQorPlayerHost() = default;
    // The client phase (0 idle ... 5 playing, 6 post-round ... 10 leaving).
    virtual u32 GetClientPhase() const = 0;
    // True while the scripts override the players' input.
    virtual bool IsInputOverridden() const = 0;
    // True while the in-game options panel is shown.
    virtual bool IsOptionsPanelShown() const = 0;
    // True when the offline match sets an option ("no_optionspanel", "no_scoreinfo").
    virtual bool IsMatchOptionSet(const char* name) const = 0;
    // Plays the sound of a presentation event ("events|client|score_info_open").
    virtual void PlayEventSound(const char* event) = 0;
    // Shows a "perfect" feat's notification: the game text of textId on a viewport, scaled and rotated in.
    virtual void ShowPerfectNotification(CSymbol64 textId, u32 viewport) = 0;
    // True when the program shows graphics (presentation draws only then).
    virtual bool ShowsGraphics() const = 0;
    // The slot's player state of the previous game state (null: none; the current one then serves).
    virtual const SQorPlayerState* GetPreviousPlayerState(u64 slot) const
    {
        (void)slot;
        return nullptr;
    }
    // The post-match camera the client shows, null when none.
    virtual const SQorCamera* GetPostMatchCamera() const { return nullptr; }
    // Plays a presentation event on an entity (nothing for null).
    virtual void PlayEntityEvent(SQorEntity* entity, const char* event);
    // Presents a power's activation for slot (its event and squish); nothing by default.
    virtual void PresentPowerActivation(u64 slot, CSymbol64 power)
    {
        (void)slot;
        (void)power;
    }
    // Queues a UI notification: the game text of textId as its one line, its id, background colour (RGBA word)
    // and no duration, on a viewport.
    virtual void QueueNotification(CSymbol64 textId, CSymbol64 id, u32 colour, u32 viewport) = 0;
};

// The front end's entry of a signed-in local user: its profile (the read-only copy is read first, then the
// read-write one; either may be null), its player slot, its input index (0-7) and its viewport.
struct SQorUserEntry
{
    const CJson* readOnlyProfile = nullptr;
    CJson* profile = nullptr;
    u64 slot = 8;
    i32 inputIndex = -1;
    u32 viewport = 0;
    // The user's online name (null or empty: none).
    const char* onlineName = nullptr;

    // A profile option: the read-only profile's value when it has the path, else the read-write one's, else def.
    f32 ReadReal(const char* path, f32 def) const;
    // An option the invert toggles write: the read-write profile's value when it has the path, else the read-only
    // one's, else def (read the other way round, a toggle of an option the read-only copy holds would never show).
    bool ReadToggledBool(const char* path, bool def) const;
};

// Where a player's input update goes: a broadcaster and the peer (the server peer, or self on a server).
struct SQorPlayerLink
{
    CBroadcaster* broadcaster = nullptr;
    u64 target = ~0ull;
};

// A rumble being played: seconds played and its duration, the two motor levels and the environment curves that
// shape them over the rumble (the entry is free once elapsed passes duration).
struct SQorRumble
{
    f32 elapsed = 0.0f;
    f32 duration = 0.0f;
    f32 heavy = 0.0f;
    f32 light = 0.0f;
    CSymbol64 heavyCurve;
    CSymbol64 lightCurve;
};

// The weights of a bot's target search: the base score of a friend, an enemy and a compound or prey, the weights
// of nearness and of closeness to the view axis, and the cone (the least cosine to the view direction).
struct SQorBotTargetWeights
{
    f32 friendScore = 0.0f;
    f32 enemyScore = 1.0f;
    f32 compoundScore = 1.0f;
    f32 distanceScore = 1.0f;
    f32 centreScore = 1.0f;
    f32 minDot = 0.70710677f;
};

// The box [lo, hi] of the part of the sphere (origin, range) within the cone about unit direction whose cosine
// is at least minDot (the whole sphere's box for a cone of 90 degrees or more, or without a direction): every
// centre a target search can score lies inside.
void QorBotSearchBounds(const CVector3& origin, f32 range, const CVector3& direction, f32 minDot, CVector3* lo,
                        CVector3* hi);

// A visibility record of an entity seen from a player.
struct SQorVisibility
{
    u32 flags;
    f32 distance;
};

struct SQorLocalPlayer
{
    // Bits of flags.
    static constexpr u32 kScoreInfoPanel = 1u << 8;
    static constexpr u32 kLeavePanel = 1u << 9;
    static constexpr u32 kAllianceShift = 10;
    static constexpr u32 kAllianceMask = 0x7u << kAllianceShift;
    static constexpr u32 kFollowedShift = 13;
    static constexpr u32 kFollowedMask = 0xFu << kFollowedShift;
    static constexpr u32 kQuickChatOpen = 1u << 17;
    // The own entity takes part in a pending attack; repeat and buildup fire run; the initial-shot window is
    // open; a shot waits to be predicted; the jump and power windows are open.
    static constexpr u32 kInPendingAttack = 1u << 0;
    static constexpr u32 kRepeatFire = 1u << 1;
    static constexpr u32 kBuildupFire = 1u << 2;
    static constexpr u32 kShotWindow = 1u << 3;
    static constexpr u32 kShotPending = 1u << 4;
    static constexpr u32 kJumpWindow = 1u << 5;
    static constexpr u32 kPowerWindow = 1u << 6;
    static constexpr u32 kInitialFlags = 8u << kFollowedShift;
    // The client phases the player reads.
    static constexpr u32 kPhaseChooser = 2;
    static constexpr u32 kPhasePlaying = 5;
    static constexpr u32 kPhasePostRound = 6;
    static constexpr u32 kPhasePostMatch = 7;

    // Sets up the record of slot in environment (a client's when host is given, a server's otherwise); a server's
    // record gets a bot device with the 35 actions bound to it. userEntry is the front end's user (it outlives the
    // record), null for bots; the look-at camera takes its invert options and sensitivity from the user's profile.
    SQorLocalPlayer(CQorCommon* environment, CQorPlayerHost* host, SQorUserEntry* userEntry, u64 slot,
                    const SQorPlayerLink& link);
    // Tears the record down: the bot device leaves the map before it is freed; the record's listeners go.
    ~SQorLocalPlayer();
    SQorLocalPlayer(const SQorLocalPlayer&) = delete;
    SQorLocalPlayer& operator=(const SQorLocalPlayer&) = delete;

    // The player slot: the user's when there is a user entry, else the record's own.
    u64 GetSlot() const { return userEntry != nullptr ? userEntry->slot : slot; }
    // True when the environment is a client's.
    bool IsClient() const { return host != nullptr; }
    // The slot of the followed player (8: none).
    u32 GetFollowedSlot() const { return (flags & kFollowedMask) >> kFollowedShift; }
    // Makes the cameras follow the entity id (see the source for the rules).
    void SetFollowTarget(i64 id);
    // Follows the player's own entity again (after a spawn or a revival).
    void RefreshFollowTarget() { SetFollowTarget(ownEntity); }
    // A player was created (the 65-byte creation record: entity id first, slot in the low 4 bits of byte 64): when
    // it is this player's slot, the entity becomes the own entity and the followed one.
    void OnPlayerEntityCreated(const u8* record);
    // True when the slot is 0-7 and the environment has an active entity for it.
    bool HasActiveEntity() const;
    // Makes the chooser (client records only, and only when none exists) with the player's slot, input index,
    // alliance, loadout and class and the chooser flow's data and two values.
    void CreateChooser(const void* data, u64 value0, u64 value1);
    // Forwards the frame to the chooser, when there is one.
    void UpdateChooser();
    // Destroys the chooser, when there is one.
    void DestroyChooser();
    IQorChooser* GetChooser() const { return chooser.get(); }
    // The presentation of the frame (client records with graphics only): draws the chooser and ends its frame.
    void Present(f32 seconds);
    // The visibility record of an entity, made (flags 0, distance +inf) when new; *existed tells which.
    SQorVisibility* FindOrAddVisibility(u64 id, bool* existed);
    // The visibility record of an entity, null when there is none.
    const SQorVisibility* FindVisibility(u64 id) { return m_visibility.Find(id); }
    // Forgets every visibility record (the visibility pass fills them again).
    void ClearVisibility() { m_visibility.Clear(); }
    // Samples the input, folds it into the current record and sends the input update; seconds is the frame time.
    void SendInputUpdate(f32 seconds);
    // Adds the player's message listeners to its broadcaster (see player_messages.cpp); nothing without one.
    void RegisterMessageHandlers();
    // Resets the record for a new round: default input records, no own or followed entity, cleared state.
    void ResetForRound();
    // Sends the pre-round choice: the slot byte from classIndex, the slot and ready, then the JSON text of
    // "loadout[loadoutIndex]" of source. Nothing when the text is 2,048 bytes or longer or there is no broadcaster.
    void SendPreRoundClient(const CJson& source, bool ready);
    // In the chooser phase: sends the chooser's choice with the user's profile as the loadout source, every frame
    // whether or not the player has chosen, so the server always holds a loadout when the round starts. Nothing
    // without a chooser or a profile.
    void SendPreRoundChoice();
    // The server took jump request number sequence (0-15): an open request of that number is answered.
    void AcknowledgeJump(u32 sequence);
    // The server took power request number sequence (0-15): the power request bit clears.
    void AcknowledgePower(u32 sequence);
    // True while a jump request or a predicted shot still waits for the server's answer.
    bool HasUnansweredRequests() const;
    // Raises the heavy and light direct rumble levels to at least the given ones.
    void AddDirectRumble(f32 heavy, f32 light);
    // ---- Camera feedback (camera_feedback.cpp) ----
    // The field of view follows its target: "camera|fov_shield" while the own followed player shields,
    // "camera|fov_accel" while it charge boosts, else it eases back to "camera|fov_base" (seconds: frame time).
    void UpdateFieldOfView(f32 seconds);
    // Plays this frame's rumbles (phase: the client phase; the post-round phase silences and drops them) into the
    // pads of the input map; the levels sent are kept in vibration.
    void UpdateRumble(f32 seconds, u32 phase);
    // Queues the rumble of that name for the pad's kind, strength and duration scaled; false when dropped (no
    // user, vibration off, no definition).
    bool AddRumble(const char* name, f32 strength, f32 durationScale);
    // Queues the camera shake of that name on the look-at camera; false when dropped (no user, shakes off).
    bool AddCameraShake(const char* name, f32 durationScale, f32 amplitudeScale, f32 frequencyScale);
    // Feeds the look-at camera the followed body and updates it (seconds: frame time); false when there is no
    // followed body.
    bool UpdateLookAtCamera(f32 seconds);
    // The game camera's share of the frame's feedback: its elevation limits follow the level's tilt, its free
    // mode flag, its input (seconds: frame time).
    void UpdateGameCamera(f32 seconds);
    // The per-player camera step: the game camera in its orbit or free mode, else the look-at camera (not in the
    // post-match phase), then the aim frame (seconds: frame time).
    void UpdateCameraAndAim(f32 seconds);
    // The platform's camera data (the fixed part of SQorSetPlatformData): both cameras take the level's near-plane
    // height blend from "game_data"; nothing without the script.
    void OnSetPlatformData(const u8* fixed, u64 length);
    // After a revival at position (zone space): the look-at camera looks from there toward the level's centre.
    void TurnLookAtCamera(const CVector3& position);
    // The pad family of the first gamepad of the input map (EGamepadFamily), 3 without one.
    u32 PadKind() const;
    // ---- Bot steering and perception (bot_actions.cpp); zone-space positions, seconds ----
    // The alliance of the player's slot as the environment knows it, else the record's alliance bits.
    i32 GetOwnAlliance() const;
    // The forward vector of the current input (where the player aims).
    CVector3 GetViewDirection() const;
    // The root body's centre of the active own entity; false without one.
    bool GetActivePosition(CVector3* out) const;
    // Turns the aim toward direction v: the aim sticks deflected by v in the look-at camera's axes × strength,
    // falling to 0 over duration.
    void BotAimDirection(const CVector3& v, f32 strength, f32 duration);
    // Turns the aim toward point p from the camera's eye.
    void BotAimAtPosition(const CVector3& p, f32 strength, f32 duration);
    // Moves along direction v in the own entity's plane: the movement sticks × strength, falling over duration.
    void BotNavDirection(const CVector3& v, f32 strength, f32 duration);
    // Moves toward point p from the active own entity's position.
    void BotNavToPosition(const CVector3& p, f32 strength, f32 duration);
    // Moves toward target round the level's centre (straight when acceptedId names an entity seen at target).
    void BotNavAround(const CVector3& target, f32 strength, f32 duration, i64 acceptedId);
    // The detour direction from position toward target: sideways (along the circle about the level's centre when
    // the straight path leads toward it) plus the straight direction weighted by how much farther out the bot is.
    static CVector3 BotAroundDirection(const CVector3& position, const CVector3& target);
    // True when point x lies within the view cone (cosine ≥ minDot) and the segment from the camera's eye to it
    // meets nothing but the bot's own bodies or the entity acceptedId.
    bool BotPointVisible(const CVector3& x, f32 minDot, i64 acceptedId);
    // BotPointVisible of the entity's root body; false for a missing entity or a cloaked player.
    bool BotEntityVisible(i64 id, f32 minDot);
    // The score of a candidate of base weight at distance d with cosine dot to the view axis: base, plus the
    // distance weight by nearness, plus the centre weight by closeness to the axis; -inf when it is skipped.
    static f32 BotTargetScore(f32 base, f32 d, f32 range, f32 dot, const SQorBotTargetWeights& weights);
    // The best-scored entity within range in the view cone (see bot_actions.cpp), -1 for none or a refused search.
    i64 BotFindTarget(f32 range, const SQorBotTargetWeights& weights);
    // The creature or rampaging rival nearest the own up axis, else the rival healthier than factor × own health
    // nearest it; -1 for none.
    i64 BotNearestThreat(f32 factor);
    // While carried: face button n (1-4, n read unsigned) held for seconds, unless FaceButton1 still ramps.
    void BotStruggle(f32 seconds, i64 n);
    // ---- The control frame (player_abilities.cpp) ----
    // The main-thread step of every frame: a bot samples and sends its input; a local player also marks whether
    // its entity takes part in a pending attack.
    void FrameUpdate(f32 seconds);
    // The per-player job: camera and aim frame, abilities, then (client) visibility.
    void RunPostJob(f32 seconds);
    // The aim frame of currentInput from the look-at camera's eye and orientation (the previous frame shifted).
    void UpdateAimFrame();
    // While the server shows the player shielding, its own body slows down over "nav|deceleration_time" by the
    // client state's spring (not in a hosted match); seconds: the frame time.
    void PredictShieldDeceleration(f32 seconds);
    // Button edges into windows, requests, throws, the predicted jump and the power request (seconds: frame time).
    void UpdateAbilities(f32 seconds);
    // The game phase for the abilities: the client phase, or on a server 5 while playing and 7 in its post-match.
    u32 GetAbilityPhase() const;
    // The player's own entity and its root body (null when either is missing).
    SQorEntity* GetOwnEntity() const;
    // True when an entry of the environment's pending attacks names the entity id.
    bool IsInPendingAttack(u64 id) const;
    // ---- Shot prediction (shot_prediction.cpp) ----
    // After the frame's job wait: predicts a pending shot (flags bit 4) with the own entity and body.
    void PredictPendingShot();
    // Predicts one shot of weapon: client-only tribs, recoil, the predict message, events and request bits.
    void PredictShot(SQorEntity* entity, CPhBody* body, const SQorPlayerState& state, const char* weapon);
    // The server paired predicted tribs with its own (payload: slot, count, timeout, then id pairs).
    void OnTribFireAck(const u8* fixed, const u8* tail, u64 tailLength);
    // A trib the server fired for this player without a prediction: pulled onto the aim ray next frame.
    void QueueShotAlignment(u64 id) { recoveryIds.push_back(id); }
    // Pulls the queued tribs onto the current aim ray (body: the own root body) and empties the queue.
    void AlignServerShots(const CPhBody* body);
    // ---- View visibility (view_visibility.cpp) ----
    // Which main entities are on this player's screen and whether the level hides them (client only).
    void UpdateVisibility();
    // The value of an action of the map.
    f32 ActionValue(EQorInputAction action) const { return inputMap.GetValue(QorInputActionKey(action)); }

    CQorCommon* environment;
    CQorPlayerHost* host;
    SQorUserEntry* userEntry;
    u64 slot;
    SQorPlayerLink link;
    CInputActionMap inputMap;
    CQorBotInputDevice* botDevice = nullptr;
    std::unique_ptr<IQorChooser> chooser;
    // The pre-round server view handed to the chooser's draw.
    u8 chooserView[12] = {};
    u16 loadoutIndex = 0;
    u16 classIndex = 2;
    SQorPlayerInput previousInput;
    SQorPlayerInput currentInput;
    u8 clientState[40] = {};
    u32 flags = kInitialFlags;
    i64 ownEntity = -1;
    i64 followedEntity = -1;
    std::unique_ptr<SQorLookAtCamera> lookAtCamera;
    // The game camera of the player's viewport (client players) and the view the cameras write for it.
    std::unique_ptr<SQorCamera> camera;
    SQorCameraView cameraView;
    f32 jumpWindow = 0.0f;
    f32 shotWindow = 0.0f;
    f32 shotRateTimer = 0.0f;
    f32 powerWindow = 0.0f;
    // The current field of view (radians).
    f32 fovCurrent = 0.0f;
    // The heavy and light direct rumble levels the scripts ask for.
    f32 directRumble[2] = {};
    f32 fovVelocity = 0.0f;
    f32 fovTarget = 0.0f;
    f32 fovTargetVelocity = 0.0f;
    std::vector<SQorRumble> rumbles;
    // The heavy and light levels last sent to the pads.
    f32 vibration[2] = {};
    // The target search's candidate buffers, kept from search to search.
    std::unique_ptr<SPhBodyVisitBuffers> botQuery;
    // Server-announced tribs still to be pulled onto the aim ray.
    std::vector<u64> recoveryIds;
    // A bot's view of its server's match state (set by the server's bot steps).
    i32 serverState = 0;
    // The shots predicted and the ids of client-only tribs still waiting for the server's pairing.
    u64 predictedShots = 0;
    std::vector<u64> predictedTribs;
    // The player's match HUD on a client (made when the match information arrives; null before, on a server or
    // without hud_config.json).
    std::unique_ptr<SQorPlayerHud> hud;

private:
    // Mouse scale of the look axes from the client configuration and sensitivity s.
    void MouseScale(f32 s, f32* mx, f32* my) const;
    // A pressed invert toggle writes the negated option to the user's read-write profile and tells the user.
    void ToggleProfileOption(const char* path, const char* onText, const char* offText, const char* id, u32 colour);
    // The look-at camera's invert flags and sensitivity from the options (all off without a user) and s.
    void ApplyOptions(f32 s);
    u64 ButtonBits() const;
    // Plays an event on entity through the client (recorded there), or on the entity itself on a server.
    void PlayEvent(SQorEntity* entity, const char* event);
    // The jump of the ability update: event, request bits and, outside a hosted match, the body's new velocity.
    void Jump(SQorEntity* entity, CPhBody* body, const SQorPlayerStateView& state, bool onGround, bool postMatch);

    CSymbolHashTable<SQorVisibility> m_visibility;
};
} // namespace NZyrEngine
