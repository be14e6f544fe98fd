// The front end's object of one lobby visit, online or in a spawned offline match. It follows the lobby's messages
// through its states, fills the "lobby" screen (entrants, readiness, settings), lets the host start a match, makes
// and drives the match client through the front end's frame stages (IQorLobbyMatch), records each match, keeps
// bots, voice and party fields of its eight slot records, and saves the recording for the replay browser.
//
// States: 0 connecting, 1 join pending, 2 in the lobby, 3 match running, 4 leaving, 5 finished (the user object
// deletes the screen), 6 connection failed, 7 join error, 8 invalid lobby, 9 join timed out, 10 lobby full, 11 the
// match could not start, 12 kicked for inactivity, 13 the host went away.
//
// The screen serves lobbies of at most 8 slots: a lobby slot of 8 or more never reaches the slot order (slot
// changes, mutes and voice for it do nothing). Its listeners of the lobby's join and added-entrant answers sit
// behind the lobby's own (which clear the entrant they fill) and act only on what the lobby's host peer sent.
#pragma once

#include "audio/sound_emitter.h"
#include "base/types.h"
#include "containers/presence_tagged.h"
#include "containers/symbol64.h"
#include "engine/input_action_map.h"
#include "game/qorvale/frontend/lobby_screen_view.h"
#include "game/qorvale/frontend/lobby_voice.h"
#include "game/qorvale/replay/replay_viewer_script_control.h"
#include "netservice/online_id.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NZyrEngine
{
class CAudioInputCallbackRegistry;
class CBroadcaster;
class CJson;
class CNSLobby;
class CQorRecorder;
class CQorUser;
class CQorViewer;
class CSoundPlayer;
class IQorLobbyMatch;
struct SBroadcastEnvelope;

// The front end's UI screen of the lobby.
inline constexpr const char* kQorLobbyScreenName = "lobby";

// The subtree of source at path as compact JSON text ("" when absent).
std::string SubtreeText(CJson* source, const char* path);

// One of the screen's eight slot records, addressed through the slot order.
struct SQorLobbySlotRecord
{
    explicit SQorLobbySlotRecord(u32 sampleRate) : samples(sampleRate) {}

    static constexpr u32 kMuted = 1;
    u32 flags = 0;
    // Platform user index of the local user talking on the slot; -1 for a remote slot.
    i32 talker = -1;
    // The entrant the voice set-up belongs to (empty: provider of the empty symbol, account -1).
    SNSOnlineId entrant{CSymbol64::kEmpty, -1};
    // Decoded voice waiting for playback.
    CQorVoiceBuffer samples;
    // The audio input the slot plays through: the playing id of its voice event (-1 none).
    i64 voiceInput = -1;
    // The slot's sound emitter (null none) and the voice event playing on it (null none).
    CSoundEmitter* emitter = nullptr;
    SPresenceHandle emitterHandle;
    SSoundEntry* playing = nullptr;
    // A local talker's push actions, bound from "input|lobby" to the talker's devices.
    CInputActionMap actions;
};

class CQorPlatformPreview;
class CQorPreviewScene;

class CQorLobbyScreen : public IQorLobbyScreenView
{
public:
    // Lobby screen states.
    enum : i32
    {
        kConnecting = 0,
        kJoinPending = 1,
        kInLobby = 2,
        kMatchRunning = 3,
        kLeaving = 4,
        kFinished = 5,
        kConnectionFailed = 6,
        kJoinError = 7,
        kInvalidLobby = 8,
        kJoinTimedOut = 9,
        kLobbyFull = 10,
        kInvalidGameStart = 11,
        kKickedForInactivity = 12,
        kHostWentAway = 13,
    };
    // Flag bits.
    static constexpr u32 kStartPhaseMask = 7;
    static constexpr u32 kFlagTeardown = 1u << 3;
    static constexpr u32 kFlagMatchRunning = 1u << 4;
    static constexpr u32 kSaveStateShift = 5;
    static constexpr u32 kSaveStateMask = 3u << kSaveStateShift;
    static constexpr u32 kMatchCounterShift = 7;
    static constexpr u32 kMatchCounterMask = 0xFFFu << kMatchCounterShift;
    static constexpr u32 kFlagJustJoined = 1u << 20;
    static constexpr u32 kFlagAwardsSeen = 1u << 21;
    static constexpr u32 kFlagPreviewShutdown = 1u << 22;
    static constexpr u32 kFlagPreviewRestart = 1u << 23;
    static constexpr u32 kBotRequestShift = 24;
    static constexpr u32 kBotRequestMask = 3u << kBotRequestShift;
    static constexpr u32 kBotAccepted = 1;
    static constexpr u32 kBotRequested = 2;
    static constexpr u64 kSlotRecords = 8;
    static constexpr u64 kMaxBots = 7;

    // A screen of the user's lobby with the lobby's display name and the peer's name; match null: no client can be
    // made (a start then fails with state 11). Subscribes its listeners on the user's broadcaster.
    CQorLobbyScreen(CQorUser* user, const char* displayName, const char* peerName, IQorLobbyMatch* match);
    // Stops the voice, ends the match, deletes the recorder (after its save) and removes its listeners.
    virtual ~CQorLobbyScreen();
    CQorLobbyScreen(const CQorLobbyScreen&) = delete;
    CQorLobbyScreen& operator=(const CQorLobbyScreen&) = delete;

    i32 GetState() const { return m_state; }
    void SetState(i32 state) { m_state = state; }
    u32 GetFlags() const { return m_flags; }
    u32 GetStartPhase() const { return m_flags & kStartPhaseMask; }
    u32 GetMatchCounter() const { return (m_flags & kMatchCounterMask) >> kMatchCounterShift; }
    u32 GetSaveState() const { return (m_flags & kSaveStateMask) >> kSaveStateShift; }
    const std::string& GetReplayName() const { return m_replayName; }
    const std::string& GetMatchDate() const { return m_matchDate; }
    const std::string& GetMatchTime() const { return m_matchTime; }
    CSymbol64 GetMatchGameType() const { return m_matchGameType; }
    CSymbol64 GetMatchPlatform() const { return m_matchPlatform; }
    const std::string& GetDisplayName() const { return m_displayName; }
    const std::string& GetPeerName() const { return m_peerName; }
    // The slot record of lobby slot i through the slot order; null for i of 8 or more.
    SQorLobbySlotRecord* GetSlot(u64 lobbySlot);
    u64 GetSlotOrder(u64 lobbySlot) const { return m_slotOrder[lobbySlot]; }
    u64 GetBotsAdded() const { return m_botsAdded; }
    u64 GetBotsWanted() const { return m_botsWanted; }
    CQorRecorder* GetRecorder() const { return m_recorder.get(); }
    // True with graphics and a lobby that is shown: set at construction from the program's graphics flag and the
    // offline match's "no_lobby" setting (a synthetic run has none).
    bool HasPresentation() const { return m_presentation; }
    // Overrides the presentation (tests that run without graphics); turning it on gives the slots their voice
    // emitters on the running sound player (when there is one).
    void SetPresentation(bool on);
    // The lobby slot of the first local user; -1 when none.
    i64 GetPrimarySlot() const;

    // ---- Frame stages, in the front end's order (seconds) ----
    void ProcessEarly(f32 dt);
    void Process(f32 dt);
    void ProcessPhysics(f32 dt);
    void ProcessPost(f32 dt);
    void ProcessPostSync();
    void FrameSync();
    // The "lobby" and "main_info" screens, every frame while the state is not 5.
    void UpdateUi();

    // ---- The lobby ----
    // Writes the entrant list into the "lobby" screen (justJoined: also the "inlobby_" names).
    void FillEntrantList(bool justJoined);
    // The lobby's game type, platform and location into the "lobby" screen; an owner's unforced call does nothing.
    void FillLobbySettings(bool forced);
    // True when some slot 0-7 is occupied and every occupied one is ready.
    bool AreAllReady() const;
    // Ready occupied slots among 0-7 x 0.125 (a fraction of eight slots, not of the entrants).
    f32 GetReadyFraction() const;
    // Asks the lobby host to start the match (SQorGameStarting); start phase 4.
    void RequestStart();
    // The party of a local entrant: its "party|id" (the party's id as a symbol) and "party|leader" (the party
    // leader's first local player). Nothing without a party or a lobby.
    void SetPartyFields(u64 slot);
    // Ends the stay: ends the match, stops the voice, state 4 (nothing in states 4 and 5).
    void Leave(bool cancelJoin);
    // The owner chooses the platform and game type of the next match from the game data's "platforms" table
    // (gameData null: the settings stay).
    void ChooseNextPlatform(const CJson* gameData);
    // The game data document whose "platforms" table the owner draws the next platform from at each match's
    // preparation (null: the platform stays).
    void SetPlatformTable(const CJson* gameData) { m_platformTable = gameData; }
    // The main_info text of the current state (null: none).
    const char* GetStatusMessage() const;

    // ---- Bots ----
    // In a closed lobby that this user owns: asks the host for one more entrant (a bot).
    void AddDummy();
    // The entrants panel's "Fill Bots": one add request for every free slot 0-7; returns the requests sent.
    u64 FillBots();
    // The entrants panel's "Remove Bots": removes every bot of slots 0-7; returns the removals asked.
    u64 RemoveBots();

    // ---- Voice ----
    bool IsSlotMuted(i64 lobbySlot) const;
    void SetSlotMuted(i64 lobbySlot, bool muted);
    void ToggleSlotMuted(i64 lobbySlot);
    // The active user's voice mode ("options|audio|voicemode", default the user settings', 0).
    i64 GetVoiceMode() const;
    // True when this side hears no voice: mute-all held, voice off or the voice volume 0.
    bool IsVoiceMuted() const;
    // True when local lobby slot i records (see IsTalkingMode).
    bool IsTalking(u64 lobbySlot) const;
    // The sound engine's feed of a slot's voice: copies up to frames samples; returns the samples copied.
    u64 FeedVoice(u64 lobbySlot, void* out, u64 frames);
    // Sets the voice volume the mute rule reads (0-1) while the slots have no emitters (with them: their sound
    // player's voice volume).
    void SetVoiceVolume(f32 volume) { m_voiceVolume = volume; }
    // The slots whose voice this side hears (bit per slot 0-7).
    u32 GetAudibleMask() const;
    // The sound engine's table of audio inputs that remote slots' voices play through (null: no playback; the
    // running back-end's table when presentation comes on without one).
    void SetVoiceInputRegistry(CAudioInputCallbackRegistry* registry) { m_voiceInputs = registry; }
    // One sound emitter per slot record on player (null: the running one), prepared for every listener, its
    // volume the user setting "audio|volume|voice" (default 1) clamped to [0, 1]. Nothing without a player or when
    // the emitters exist. A remote slot's voice plays as the event "events|lobby|vchat|begin" of the game
    // configuration on its emitter, fed from the slot's samples through the audio input of the event's playing id.
    void CreateVoiceEmitters(CSoundPlayer* player);
    // The audio input id of a slot record while it plays (-1 none).
    i64 GetVoiceInput(u64 lobbySlot);
    // Stops every slot's voice and the provider's recording, and deletes the slots' emitters.
    void StopAllVoice();

    // ---- Replays ----
    // Starts the recorder of a new match (when the match has a recordable client and a lobby): "Game #<counter + 1>",
    // save state 0.
    void StartRecorder();
    // The debug panel's "Save Replay" press: the save starts two frames later.
    void PressSaveReplay();
    // Saves the recording into the replays folder under the active user's folder (the panel's action): the
    // recorder goes to a save job on the task kernel (run here when no kernel runs; deleted unsaved when the kernel
    // refuses the job). False without a recorder or when the job was refused.
    bool SaveReplay();
    // Waits for the save job (running it here when no worker has taken it yet); true unless it failed or was
    // refused. True when there is none.
    bool WaitForSaveJob();
    // The viewer of the last match's recording (null: none): opened when a recorded match ends, closed by the next
    // match, a save, a leave or the screen's end.
    CQorViewer* GetMatchViewer() const { return m_viewer.get(); }
    // The preview of the next platform and its scene (null: none): made with presentation when the lobby is
    // joined, after a match without a recording and when the owner changes the settings; shut down by a match's
    // start, a recorded match's viewer and a leave.
    const CQorPlatformPreview* GetPlatformPreview() const { return m_preview.get(); }
    const CQorPreviewScene* GetPreviewScene() const { return m_previewScene.get(); }
    // Where the last save goes ("" before one).
    const std::string& GetLastSavePath() const { return m_lastSavePath; }
    // The replays folder saves go to (the game's "replaysdb_path").
    void SetReplaysFolder(const char* folder) { m_replaysFolder = folder != nullptr ? folder : ""; }

    // ---- What the lobby natives see ----
    bool IsMuted(u32 lobbySlot) override { return IsSlotMuted(lobbySlot); }
    void SetMuted(u32 lobbySlot, bool muted) override { SetSlotMuted(lobbySlot, muted); }
    i64 GetLocalUserLobbySlot(u64 i) override;
    // Writes the "lobby" screen's game type and platform into the lobby settings (the owner's private match).
    void ApplyPrivateSettings() override;
    // No platform profile cards or invitation dialogs on this platform.
    void ShowProfileCard(u64) override {}
    void OpenInvitations(u32) override {}
    void AddDummyEntrant() override { AddDummy(); }
    // The embedded viewer of the last match's recording while it is open (null otherwise).
    IQorReplayViewerControl* GetViewer() override;

    // Hands a message to the screen as its listener would (tests and the fuzzer).
    void DispatchForTest(u64 message, u64 sender, const void* payload, u64 length);

private:
    struct SHandler;
    struct SSaveJob;
    static const std::vector<SHandler>& Handlers();
    void RegisterHandlers();
    static void Receive(void* owner, const uintptr_t* handler, const void* payload, u64 length, u64 key, u64 sender);

    void OnHostConnected(const SBroadcastEnvelope& e);
    void OnHostConnectFailed(const SBroadcastEnvelope& e);
    void OnHostDisconnected(const SBroadcastEnvelope& e);
    void OnJoinAccepted(const SBroadcastEnvelope& e);
    void OnJoinRejected(const SBroadcastEnvelope& e);
    void OnAddEntrantAccepted(const SBroadcastEnvelope& e);
    void OnRemovingEntrant(const SBroadcastEnvelope& e);
    void OnOwnerDataChanged(const SBroadcastEnvelope& e);
    void OnEntrantSlotChanged(const SBroadcastEnvelope& e);
    void OnVoiceEntry(const SBroadcastEnvelope& e);
    void OnChatTalking(const SBroadcastEnvelope& e);
    void OnServerJoinAccepted(const SBroadcastEnvelope& e);
    void OnGameStarting(const SBroadcastEnvelope& e);
    void OnPrepareMatch(const SBroadcastEnvelope& e);
    void OnPostMatch(const SBroadcastEnvelope& e);
    void OnLobbyStartGame(const SBroadcastEnvelope& e);

    void UpdateLobbyUi();
    void UpdateLeaving();
    void UpdateMessageUi();
    void UpdateSavePanel();
    bool CreateClient();
    bool StartMatch();
    void EndMatch();
    void ReturnToLobby();
    void DestroyRecorder();
    void OpenRecordedMatch();
    void DestroyViewer();
    // Deletes a preview whose shut-down is pending and the viewer; with presentation makes the preview (unless one
    // stands) and shows the "lobby" screen's "platform[0]" in it.
    void StartPreview();
    // Deletes the preview (finishing its load) and clears its pending shut-down.
    void DestroyPreview();
    // The pending shut-down: true once no preview remains.
    bool StepPreviewShutdown();
    void ResetReplayUi(bool busy);
    void UpdateReplayPanel();
    void FillClipInfo();
    void SetInChat(u64 lobbySlot);
    void SendLocalVoice();
    void UpdateVoice();
    void StopVoice(SQorLobbySlotRecord* slot);
    void SetUpPlayback(SQorLobbySlotRecord* slot, const SNSOnlineId& id);
    void SetUpTalker(SQorLobbySlotRecord* slot, u64 lobbySlot, const SNSOnlineId& id);
    // True while a local talker's push action (of the six "input|lobby" actions) is pressed.
    bool IsPushActionHeld(u32 action) const;
    bool IsInGame() const;
    bool IsOfflineWithoutLobby() const;
    u32 NextRandom();
    bool IsLobbySlotFree(u64 slot) const;
    bool IsLobbySlotLocal(u64 slot) const;

    CQorUser* m_user;
    CBroadcaster* m_broadcaster;
    CNSLobby* m_lobby;
    IQorLobbyMatch* m_match;
    CAudioInputCallbackRegistry* m_voiceInputs = nullptr;
    const CJson* m_platformTable = nullptr;
    u32 m_voiceRate = 16000;
    i32 m_state = kConnecting;
    u32 m_roundStatus = 0;
    f32 m_roundTime = 0.0f;
    f32 m_frameTime = 0.0f;
    f32 m_totalTime = 0.0f;
    u64 m_totalMicroseconds = 0;
    u32 m_flags = 0;
    bool m_presentation = false;
    f32 m_voiceVolume = 1.0f;
    std::unique_ptr<CQorRecorder> m_recorder;
    // Shared with nothing: a shared pointer so the job type stays in its source file.
    std::shared_ptr<SSaveJob> m_saveJob;
    std::unique_ptr<CQorViewer> m_viewer;
    // The preview runs its loads in its scene: it goes first.
    std::unique_ptr<CQorPreviewScene> m_previewScene;
    std::unique_ptr<CQorPlatformPreview> m_preview;
    // The scripts' control of m_viewer.
    CQorViewerScriptControl m_viewerControl;
    std::string m_replayName;
    std::string m_matchDate;
    std::string m_matchTime;
    CSymbol64 m_matchGameType;
    CSymbol64 m_matchPlatform;
    std::string m_displayName;
    std::string m_peerName;
    std::string m_replaysFolder;
    std::string m_lastSavePath;
    std::vector<std::unique_ptr<SQorLobbySlotRecord>> m_slots;
    std::array<u64, kSlotRecords> m_slotOrder{};
    std::vector<std::string> m_botLoadouts;
    u64 m_botsAdded = 0;
    u64 m_botsWanted = 0;
    u64 m_randomState = 0x9E3779B97F4A7C15ull;
};
} // namespace NZyrEngine
