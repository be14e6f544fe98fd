#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "json/json.h"
#include "netservice/online_id.h"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace NZyrEngine
{
class CBroadcaster;
class CNSPlatformLobby;
class CNSUser;
class CURIContainer;
struct SBroadcastEnvelope;

// Most slots a lobby session may have; a host announcing more is refused.
constexpr u64 kMaxLobbySlots = 32;
// Seconds a connected peer, or a slot on its way to joined, may wait for its next step.
constexpr f32 kLobbyStepTimeout = 15.0f;

// One slot's entrant as every machine of the lobby knows it.
struct SNSLobbyEntrant
{
    static constexpr u8 kLocal = 1;
    static constexpr u8 kChanged = 2;

    SNSOnlineId id;
    char idText[36] = {};
    char name[17] = {};
    char alternateName[17] = {};
    u8 flags = 0;
    u16 ping = 0;
    CJson data;
    // True from the entrant's arrival to its removal. A signed-in player without a platform account has account
    // -1 like an empty slot, so the account cannot tell.
    bool occupied = false;

    // Provider 0, no account, empty texts, alternate name "...", no flags, ping 0, empty data, not occupied.
    void Clear();
};

// The host's record of one slot.
struct SNSLobbyHostSlot
{
    static constexpr u32 kFree = 0;
    static constexpr u32 kJoinPending = 1;
    static constexpr u32 kAddPending = 2;
    static constexpr u32 kAccepted = 3;
    static constexpr u32 kJoined = 4;
    static constexpr u32 kStateMask = 7;
    static constexpr u32 kMoving = 8;

    u64 peer;
    u8 loginToken[16];
    u8 playerToken[16];
    u32 state;
    f32 secondsLeft;

    u32 State() const { return state & kStateMask; }
    // Invalid peer, zero tokens, free, 15 s.
    void Reset();
};

// One session setting: kind 1 integer, 2 real (f32 bits), 3 bool, 4 text (index in the session texts, -1 empty).
struct SNSLobbySetting
{
    u64 kind;
    u64 value;
};

// The host's grant of slots: appends the granted slot indices to slots (room for wanted) and returns 0, or an
// error code.
struct SNSSlotAssigner
{
    void* object = nullptr;
    ErrCode (*invoke)(void* object, u64 wanted, std::vector<u64>* slots) = nullptr;
};

// The lobby of one local user session: slots and entrants, the owner, the
// lobby settings the owner edits, the session settings the host fixed, the
// lock, the connection to the host and, on the hosting machine, the host's
// record of every slot. It speaks the members' side of the lobby protocol
// (the hosting machine joins its own lobby like any member, with itself as
// host peer), the host's side, and the matchmaker client; everything it has to
// tell the program it posts as local events on its broadcaster. Three roles:
// the host runs the lobby, members (group bit 4 on their broadcaster peer)
// joined it, and the owner slot's entrant controls the settings. Every slot
// index read from a message is checked against the slot count (and the
// host-slot count) first. Main thread only: the broadcaster calls the
// handlers during its update.
class CNSLobby
{
public:
    // Group bits of broadcaster peers.
    static constexpr u32 kGroupHost = 2;
    static constexpr u32 kGroupMember = 4;

    // Keeps the broadcaster and registers the handlers shared by host and members.
    explicit CNSLobby(CBroadcaster* broadcaster);
    // Unregisters the matchmaker, leaves and stops hosting, removes every listener.
    ~CNSLobby();
    CNSLobby(const CNSLobby&) = delete;
    CNSLobby& operator=(const CNSLobby&) = delete;

    // Once per frame (seconds): time-outs, pings, ownership, lobby settings and entrant changes.
    void Update(f32 dt);

    // ---- Members (joining and membership) ----

    // Starts joining a host at IPv4 A/B (network byte order, as addresses hold them) and port (host order) with n
    // local users.
    void JoinHost(u32 addressA, u32 addressB, u16 port, i64 lobbyId, CSymbol64 provider, const u8 (*tokens)[16],
                  const SNSOnlineId* ids, u64 n, bool crossplay, u64 securityA, u64 securityB);
    // Leaves the lobby on this machine.
    void LeaveSession();
    // Asks for one more slot for a local user.
    void AddEntrant(CNSUser* user);
    // Asks the host to remove a slot's entrant.
    void SmiteEntrant(u64 slot);
    void LockEntrants();
    void UnlockEntrants();
    // Sends voice of a local sender slot to the host for the slots of the mask.
    void SendVoice(i32 senderSlot, const void* data, u64 size, u32 audienceMask);

    // ---- Host ----

    // Attaches the platform lobby that hosting outside local mode registers with (the lobby owns it).
    void AttachPlatformLobby(std::unique_ptr<CNSPlatformLobby> platformLobby);
    // Becomes host. Local mode: registered at once (lobby id -1). Otherwise the attached platform lobby registers
    // it; without one, hosting is refused: SNSLobbyRegistrationFailure is posted and the host role ends.
    void RegisterHost(CSymbol64 region, CSymbol64 versionKey, u64 playerLimit, const CJson* settings,
                      const SNSSlotAssigner& assigner, bool localMode);
    // Starts the session with slotCount slots and settings, and joins it with the host's users.
    void StartHostedSession(const SNSOnlineId* ids, u64 n, u64 slotCount, const CJson& settings);
    // Moves an entrant from slot f to slot t.
    void MoveEntrant(u64 from, u64 to);
    // Closes the lobby when hosting, and leaves it.
    void Leave();
    // Ends the host role.
    void StopHosting();

    // ---- Matchmaker ----

    // Registers the matchmaker service (connect on demand) on the provider's login broadcaster.
    void RegisterMatchmaker(CURIContainer* uri);
    void UnregisterMatchmaker();
    bool HasMatchmaker() const;
    u64 GetMatchmakerPeer() const;

    // ---- Slots and entrants ----

    u64 GetSlotCount() const { return m_slotCount; }
    bool HasSession() const { return m_slotCount != 0; }
    bool IsSlotOccupied(u64 slot) const;
    bool IsSlotFree(u64 slot) const { return !IsSlotOccupied(slot); }
    u64 CountOccupiedSlots() const;
    bool IsEntrantLocal(u64 slot) const;
    SNSOnlineId GetEntrantId(u64 slot) const;
    i64 GetEntrantAccountId(u64 slot) const { return GetEntrantId(slot).account; }
    u64 GetEntrantProviderWord(u64 slot) const { return GetEntrantId(slot).provider; }
    const char* GetEntrantIdText(u64 slot) const;
    const char* GetEntrantName(u64 slot, bool alternate) const;
    u16 GetEntrantPing(u64 slot) const;
    // The entrant's data (slot below the count).
    CJson& GetEntrantData(u64 slot) { return m_entrants[slot].data; }
    i32 GetEntrantBool(u64 slot, const char* path, i32 def) const;
    i64 GetEntrantInteger(u64 slot, const char* path, i64 def) const;
    const char* GetEntrantString(u64 slot, const char* path, const char* def) const;
    CSymbol64 GetEntrantSymbol(u64 slot, const char* path, CSymbol64 def) const;
    // The first slot whose entrant's id matches, or -1.
    i64 FindEntrant(const SNSOnlineId& id) const;
    // Setters of this machine's entrants: a change marks the entrant to be sent.
    void SetEntrantBool(u64 slot, const char* path, bool value);
    void SetEntrantInteger(u64 slot, const char* path, i64 value);
    void SetEntrantString(u64 slot, const char* path, const char* value);
    // A symbol is kept as a JSON integer; an integer or a string of that symbol already counts as equal.
    void SetEntrantSymbol(u64 slot, const char* path, CSymbol64 value);
    // Copies the source's subtree at sourcePath into the entrant's data at path, when the source has it.
    void SetEntrantJsonAt(u64 slot, CJson* source, const char* path, const char* sourcePath);
    void SetEntrantJson(u64 slot, CJson* source, const char* path) { SetEntrantJsonAt(slot, source, path, path); }
    void SetEntrantName(u64 slot, const char* text);

    // ---- Lobby, host and settings ----

    bool IsHost() const { return m_isHost != 0; }
    bool IsJoining() const { return m_joining != 0; }
    bool AreEntrantsLocked() const { return m_locked != 0; }
    bool IsRegistering() const { return m_registering != 0; }
    bool IsOwner() const { return m_isOwner != 0; }
    bool IsLocalMode() const { return m_localMode != 0; }
    u64 GetHostPeer() const { return m_hostPeer; }
    u64 GetAlternateHostPeer() const { return m_alternateHostPeer; }
    i64 GetLobbyId() const { return m_lobbyId; }
    i64 GetOwnerSlot() const { return m_ownerSlot; }
    const char* GetSessionIdText() const { return m_sessionIdText; }
    u64 GetOwnerData(const u8** bytes) const;
    void SetOwnerData(const void* bytes, u64 count);
    u64 GetOwnerPeer() const;
    u64 GetHostSlotCount() const { return m_hostSlots.size(); }
    u64 GetHostSlotPeer(u64 slot) const { return m_hostSlots[slot].peer; }
    const u8* GetHostSlotSessionToken(u64 slot) const { return m_hostSlots[slot].loginToken; }
    u32 GetHostSlotState(u64 slot) const { return m_hostSlots[slot].state; }
    bool HasNoRemotePeer(u64 slot) const;
    CJson& GetLobbySettings() { return m_lobbySettings; }
    // Marks the lobby settings to be sent by the next update.
    void MarkLobbySettingsChanged() { m_lobbySettingsChanged = 1; }
    // Values of the lobby settings (the owner's).
    const char* ReadSettingText(const char* path, const char* def) const { return m_lobbySettings.GetString(path, def); }
    CSymbol64 ReadSettingSymbol(const char* path, CSymbol64 def) const { return m_lobbySettings.GetSymbol(path, def); }
    // Writes a symbol into the lobby settings unless it is there already (as an integer or a string of it).
    void SetSettingSymbol(const char* path, CSymbol64 value);
    // Session setting answers: kind 3 for bools, kinds 1 and 3 for integers; 0 otherwise.
    i32 GetSettingBool(CSymbol64 path) const;
    i64 GetSettingInteger(CSymbol64 path) const;
    CSymbol64 GetSettingSymbol(CSymbol64 path) const;
    // The text of a kind-4 setting, "" otherwise.
    const char* GetSettingText(CSymbol64 path) const;
    u64 GetSessionSettingCount() const { return m_settings.size(); }

    // ---- Handlers (the broadcaster calls them; public for the fuzz target) ----

    // Hands one message (fixed part and tail as one payload) to this lobby's handlers of that symbol, as the
    // broadcaster would.
    void DispatchForTest(u64 message, u64 sender, const void* payload, u64 length);
    // A raw-ping completion (SRawPingResult) of one of the lobby's probes.
    void DispatchPingResultForTest(const void* payload, u64 length) { PingResult(payload, length); }
    // Hands one matchmaker answer to its handler as an answer the login broadcaster admitted from the matchmaker.
    void DispatchMatchmakerForTest(u64 message, u64 sender, const void* payload, u64 length);
    // The sender check of matchmaker answers: true for the "matchmaker" peer (a player-session success only while
    // a host peer is set, a failure only then too); any other sender's connection is closed.
    bool AdmitMatchmakerMessage(u64 message, u64 sender);

    // ---- Matchmaker requests ----

    void RequestDirectory(CSymbol64 versionKey, CSymbol64 provider, bool crossplay);
    void CreateSession(i64 hostedLobbyId, CSymbol64 versionKey, CSymbol64 provider, const SNSOnlineId* party,
                       u64 partyCount, u64 playerLimit, bool closed, bool crossplay, const CJson& settings);
    void FindSession(CSymbol64 versionKey, CSymbol64 provider, const SNSOnlineId* party, u64 partyCount,
                     u64 playerLimit, bool crossplay, const CJson& settings);
    void JoinSession(i64 lobbyId, CSymbol64 provider, const SNSOnlineId* ids, u64 count, bool crossplay);
    // Abandons a join in progress and tells the matchmaker.
    void CancelPendingSession();
    // Ping targets known so far: (A, B, answers, mean ms).
    u64 GetPingTargetCount() const { return m_pingTargets.size(); }
    u16 GetPingTargetAnswers(u64 i) const { return m_pingTargets[i].answers; }
    i32 GetPingTargetMean(u64 i) const { return m_pingTargets[i].meanMs; }
    // The running probe of a target on address B (or A), -1 when none.
    i64 GetPingTargetProbe(u64 i, bool onB) const { return onB ? m_pingTargets[i].probeB : m_pingTargets[i].probeA; }

private:
    // One handler of a message with its minimum payload.
    struct SHandlerRow
    {
        CSymbol64 message;
        u64 minimum;
        void (CNSLobby::*handler)(const SBroadcastEnvelope&);
        // Placed before the listeners already registered for the message.
        bool ahead = false;
    };
    static const std::vector<SHandlerRow>& MatchmakerRows();
    static const std::vector<SHandlerRow>& OwnerRows();
    static const std::vector<SHandlerRow>& PeerRows();
    static const std::vector<SHandlerRow>& HostRows();
    void RegisterRows(const std::vector<SHandlerRow>& rows, std::vector<u16>* indices);
    struct SPendingPeer
    {
        u64 peer;
        f32 secondsLeft;
    };
    struct SPingTarget
    {
        i64 probeA = -1;
        i64 probeB = -1;
        u32 addressA = 0;
        u32 addressB = 0;
        u16 port = 0;
        u16 probesLeft = 0;
        u16 answers = 0;
        i32 meanMs = 0;
    };

    // Handler sets.
    void RegisterOwnerHandlers();
    void RegisterPeerHandlers();
    void RegisterHostHandlers();
    void RegisterMatchmakerHandlers();
    void RemoveHandlers(std::vector<u16>* indices);

    // Members' handlers.
    void ConnectCBPeer(const SBroadcastEnvelope& e);
    void ConnectFailedCBPeer(const SBroadcastEnvelope& e);
    void DisconnectCBPeer(const SBroadcastEnvelope& e);
    void HostDisconnectedCBPeer(const SBroadcastEnvelope& e);
    void JoinSetupCBPeer(const SBroadcastEnvelope& e);
    void JoinAcceptedCBPeer(const SBroadcastEnvelope& e);
    void JoinRejectedCBPeer(const SBroadcastEnvelope& e);
    void AddEntrantAcceptedCBPeer(const SBroadcastEnvelope& e);
    void EntrantSlotChangedCBPeer(const SBroadcastEnvelope& e);
    void UpdatePingsCBPeer(const SBroadcastEnvelope& e);
    void LostHostAttempt(u64 peer, CSymbol64 event);

    // Shared handlers.
    bool AcceptsOwnerCommand(u64 sender) const;
    void PassOwnershipCB(const SBroadcastEnvelope& e);
    void LockEntrantsCB(const SBroadcastEnvelope& e);
    void UnlockEntrantsCB(const SBroadcastEnvelope& e);
    void OwnerStateCB(const SBroadcastEnvelope& e);
    void EntrantStateCB(const SBroadcastEnvelope& e);
    void EntrantRemovedCB(const SBroadcastEnvelope& e);

    // Host's handlers.
    void RegistrationSuccessCBHost(const SBroadcastEnvelope& e);
    void RegistrationFailureCBHost(const SBroadcastEnvelope& e);
    void StartSessionCBHost(const SBroadcastEnvelope& e);
    void JoinRequestCBHost(const SBroadcastEnvelope& e);
    void AddEntrantRequestCBHost(const SBroadcastEnvelope& e);
    void ConnectCBHost(const SBroadcastEnvelope& e);
    void DisconnectCBHost(const SBroadcastEnvelope& e);
    void SessionSuccessCBHost(const SBroadcastEnvelope& e);
    void AcceptPlayersSuccessCBHost(const SBroadcastEnvelope& e);
    void AcceptPlayersFailureCBHost(const SBroadcastEnvelope& e);
    void EntrantSlotChangeDoneCBHost(const SBroadcastEnvelope& e);
    void SmiteEntrantCBHost(const SBroadcastEnvelope& e);
    void ChatEntryCBHost(const SBroadcastEnvelope& e);
    void VoiceEntryCBHost(const SBroadcastEnvelope& e);

    // Matchmaker handlers.
    void DirectoryCBMatchmaker(const SBroadcastEnvelope& e);
    void PingRequestCBMatchmaker(const SBroadcastEnvelope& e);
    void SessionSuccessCBMatchmaker(const SBroadcastEnvelope& e);
    void SessionFailureCBMatchmaker(const SBroadcastEnvelope& e);
    void PlayerSessionsSuccessCBMatchmaker(const SBroadcastEnvelope& e);
    void PlayerSessionsFailureCBMatchmaker(const SBroadcastEnvelope& e);
    void RepostLocally(CSymbol64 message, const char* name, const SBroadcastEnvelope& e, u64 fixedSize);
    void PingResult(const void* payload, u64 length);
    void StartProbe(SPingTarget* target, bool onB);
    void SendPingResponse();
    void SendToMatchmaker(CSymbol64 message, const void* fixed, u64 fixedSize, const void* tail, u64 tailSize);

    // Host internals.
    void RemoveHostEntrant(u64 slot);
    void RejectPeer(u64 peer, u8 reason);
    void DropPeer(u64 peer, u8 reason);
    bool PeerHoldsAnySlot(u64 peer) const;
    void BatchEntrantState(u64 slot);
    void BatchOwnerState();
    void SendEntrantState(u64 slot, u64 peer);
    void SendOwnerState(u64 peer);
    void PostStartSession(u64 slotCount, const CJson& settings);
    void PostLocalJoinRequest(u64 n, const SNSOnlineId* ids);
    void SendJoinRequest();
    bool IsMember(u64 peer);
    i64 FindPendingPeer(u64 peer) const;
    i64 FindHostSlotByPlayerToken(const u8 (&token)[16], u64 from) const;
    void SetOwnerSlot(i64 slot);
    void MoveEntrantRecord(u64 from, u64 to);

    // Sending helpers.
    void SendTo(CSymbol64 message, const void* fixed, u64 fixedSize, const void* tail, u64 tailSize, u64 target);
    void SendSlot(CSymbol64 message, u64 slot, u64 target);
    void SendReason(CSymbol64 message, u8 reason, u64 target);
    void PostLocal(CSymbol64 message, const char* name, const void* payload, u64 length);
    void PostLocalSlot(CSymbol64 message, const char* name, u64 slot);
    void PostLocalByte(CSymbol64 message, const char* name, u8 value);
    // Sends to every member after self except except.
    void Relay(CSymbol64 message, const SBroadcastEnvelope& e, u64 fixedSize, u64 except);
    void Disconnect(u64 peer);
    void CancelConnect(u64 peer);

    // Settings and texts.
    void StoreSetting(u64 key, u64 kind, u64 value);
    const SNSLobbySetting* FindSetting(u64 key) const;
    i64 AddSessionText(const char* text);

    // Calls of the platform lobby, made only outside local mode and when one is attached.
    CNSPlatformLobby* PlatformLobby() const;

    CBroadcaster* m_broadcaster;
    std::vector<SPingTarget> m_pingTargets;
    std::unique_ptr<CNSPlatformLobby> m_platformLobby;
    u32 m_probeTimeout = 5000;
    SNSSlotAssigner m_assigner;
    std::vector<SPendingPeer> m_pendingPeers;
    std::vector<SNSLobbyHostSlot> m_hostSlots;
    f32 m_pingClock = 0.0f;
    i32 m_localMode = 0;
    i32 m_registering = 0;
    u64 m_playerLimit = 0;
    u64 m_hostPeer;
    u64 m_alternateHostPeer;
    i32 m_joining = 0;
    i32 m_isHost = 0;
    i32 m_locked = 0;
    i64 m_lobbyId = -1;
    char m_sessionIdText[40] = {};
    u64 m_localEntrants = 0;
    i64 m_ownerSlot = -1;
    i32 m_ownershipChanged = 0;
    std::vector<u8> m_ownerData;
    std::vector<std::pair<u64, SNSLobbySetting>> m_settings;
    // The session texts: texts added, free entries, offsets and characters (each text with its NUL).
    u32 m_textsAdded = 0;
    u32 m_textsFree = 0;
    std::vector<u32> m_textOffsets;
    std::vector<char> m_textChars;
    CJson m_lobbySettings;
    i32 m_isOwner = 0;
    i32 m_lobbySettingsChanged = 0;
    std::unique_ptr<SNSLobbyEntrant[]> m_entrants;
    u64 m_slotCount = 0;
    std::vector<std::array<u8, 16>> m_joinTokens;
    std::vector<SNSOnlineId> m_joinIds;
    std::vector<std::array<u8, 16>> m_playerTokens;
    std::vector<u16> m_hostListeners;
    std::vector<u16> m_peerListeners;
    std::vector<u16> m_ownerListeners;
};
} // namespace NZyrEngine
