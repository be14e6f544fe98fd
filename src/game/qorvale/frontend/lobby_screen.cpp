// The lobby screen's construction and its message handlers.
#include "game/qorvale/frontend/lobby_screen.h"

#include "game/qorvale/frontend/lobby_match.h"
#include "game/qorvale/frontend/platform_preview.h"
#include "game/qorvale/frontend/preview_scene.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/replay_saves.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/replay/replay_recorder.h"
#include "game/qorvale/replay/replay_viewer.h"

#include "base/byte_order.h"
#include "broadcast/broadcast_callback.h"
#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "broadcast/broadcaster_peer.h"
#include "containers/text_string.h"
#include "json/json.h"
#include "json/json_traversal.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_social.h"
#include "netservice/ns_user.h"

#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Samples per second, used when there is no provider module or it reports a rate of 0.
constexpr u32 kDefaultVoipRate = 16000;
} // namespace

// Copies the part of the document below the path into a fresh one and returns that as text. A null
// source, a missing path and a failed dump all give an empty string.
std::string SubtreeText(CJson* source, const char* path)
{
    if (source == nullptr || source->HasPath(path) == 0)
        return "";
    // Makes the copy an empty object before the traversal writes into it.
    CJson copy;
    (void)copy.ParseText("{}", 2);
    CJsonTraversal traversal;
    traversal.Traverse(&copy, source, "", path);
    CString text;
    if (copy.Dump(&text, 0, 0, 0) != kOk)
        return "";
    return text.CStr();
}

// One row of the message table: the message, the length of its fixed part in bytes and the method
// that takes it. Receive uses the minimum both to refuse short payloads and to find where the tail
// begins.
struct CQorLobbyScreen::SHandler
{
    CSymbol64 message;
    u64 minimum;
    void (CQorLobbyScreen::*handler)(const SBroadcastEnvelope&);
};

// The rows' positions serve as handler numbers for RegisterHandlers and Receive, so the table is
// built once and must not change while the program runs.
const std::vector<CQorLobbyScreen::SHandler>& CQorLobbyScreen::Handlers()
{
    // Each minimum has to cover what its handler reads from the fixed part without checking.
    // OnEntrantSlotChanged reads two 8-byte numbers, hence 16; OnLobbyStartGame reads 12 bytes and
    // two 8-byte symbols, hence 28.
    static const std::vector<SHandler> s_handlers = {
        {kMsgLobbyHostConnected, 8, &CQorLobbyScreen::OnHostConnected},
        {kMsgLobbyHostConnectFailed, 1, &CQorLobbyScreen::OnHostConnectFailed},
        {kMsgLobbyHostDisconnected, 1, &CQorLobbyScreen::OnHostDisconnected},
        {kMsgLobbyJoinAccepted, 8, &CQorLobbyScreen::OnJoinAccepted},
        {kMsgLobbyJoinRejected, 1, &CQorLobbyScreen::OnJoinRejected},
        {kMsgLobbyAddEntrantAccepted, 8, &CQorLobbyScreen::OnAddEntrantAccepted},
        {kMsgLobbyRemovingEntrant, 8, &CQorLobbyScreen::OnRemovingEntrant},
        {kMsgLobbyOwnerDataChanged, 1, &CQorLobbyScreen::OnOwnerDataChanged},
        {kMsgLobbyEntrantSlotChanged, 16, &CQorLobbyScreen::OnEntrantSlotChanged},
        {kMsgLobbyVoiceEntry, 8, &CQorLobbyScreen::OnVoiceEntry},
        {ZYR_SYM("SNSChatTalking"), 16, &CQorLobbyScreen::OnChatTalking},
        {ZYR_SYM("SQorServerJoinAccepted"), 1, &CQorLobbyScreen::OnServerJoinAccepted},
        {ZYR_SYM("SQorGameStarting"), 1, &CQorLobbyScreen::OnGameStarting},
        {ZYR_SYM("SQorPrepareMatch"), 472, &CQorLobbyScreen::OnPrepareMatch},
        {ZYR_SYM("SQorPostMatch"), 0, &CQorLobbyScreen::OnPostMatch},
        {ZYR_SYM("SQorLobbyOnStartGame"), 28, &CQorLobbyScreen::OnLobbyStartGame},
    };
    return s_handlers;
}

CQorLobbyScreen::CQorLobbyScreen(CQorUser* user, const char* displayName, const char* peerName, IQorLobbyMatch* match)
    : m_user(user), m_broadcaster(user->GetBroadcaster()), m_lobby(user->GetLobby()), m_match(match),
      m_displayName(displayName != nullptr ? displayName : ""), m_peerName(peerName != nullptr ? peerName : "")
{
    // The rate must be settled before the slot records below, which are constructed with it.
    const u64 rate = user->GetProviderModule() != nullptr ? CNSProvider::GetVoipSampleRate(user->GetProviderModule()) : 0;
    m_voiceRate = rate != 0 ? static_cast<u32>(rate) : kDefaultVoipRate;
    // The order starts as the identity: lobby slot i uses record i until a slot change swaps
    // entries.
    for (u64 i = 0; i < kSlotRecords; ++i)
    {
        m_slots.push_back(std::make_unique<SQorLobbySlotRecord>(m_voiceRate));
        m_slotOrder[i] = i;
    }
    // The program's graphics flag decides: a run with graphics shows the lobby (its preview, voice and split
    // screens) unless the spawned offline match skips it.
    SetPresentation(CQorvale::IsGraphicsEnabled() && !IsOfflineWithoutLobby());
    RegisterHandlers();
    SetQorLobbyScreenView(this);
    // The bots' forms: the "loadout" entries of the first provider user's profile.
    if (CNSUser* first = GetNSUser(0))
    {
        CJson& profile = first->GetProfile();
        const u64 count = profile.GetCount("loadout");
        // The longest key has 29 characters, with a 20-digit index, so it fits.
        char key[48];
        for (u64 i = 0; i < count; ++i)
        {
            std::snprintf(key, sizeof(key), "loadout[%llu]", static_cast<unsigned long long>(i));
            m_botLoadouts.push_back(SubtreeText(&first->GetProfile(), key));
        }
    }
    if (CJson* config = user->GetConfig())
        m_replaysFolder = config->GetString("replaysdb_path", "");
}

CQorLobbyScreen::~CQorLobbyScreen()
{
    // Voice, match and preview stop while the listeners are still registered and the user and
    // lobby can still be reached.
    StopAllVoice();
    EndMatch();
    DestroyPreview();
    // The recorder goes after a running save.
    DestroyRecorder();
    // The listeners hold a raw pointer to this screen, so they must be gone before its memory is.
    if (m_broadcaster != nullptr)
        m_broadcaster->RemoveListenersOf(this);
    // Another screen may have become the view since; it must not be cleared then.
    if (GetQorLobbyScreenView() == this)
        SetQorLobbyScreenView(nullptr);
}

void CQorLobbyScreen::RegisterHandlers()
{
    if (m_broadcaster == nullptr)
        return;
    const std::vector<SHandler>& handlers = Handlers();
    for (u64 i = 0; i < handlers.size(); ++i)
    {
        SBroadcastCallback callback;
        callback.owner = this;
        // The row number is stored plus one, so row 0 travels as 1 and a zero word names no row.
        callback.handler[0] = static_cast<uintptr_t>(i + 1);
        callback.adapter = &CQorLobbyScreen::Receive;
        // At the back: the lobby's own listeners fill and clear the entrants first.
        (void)m_broadcaster->AddListener(handlers[i].message.Value(), 1, callback, 0);
    }
}

// The single entry point for the table's messages. It finds the row from the handler word, splits
// the payload into fixed part and tail, and calls the row's method on the owner.
void CQorLobbyScreen::Receive(void* owner, const uintptr_t* handler, const void* payload, u64 length, u64 key,
                              u64 sender)
{
    const std::vector<SHandler>& handlers = Handlers();
    // A word of 0 wraps to the largest number here and fails the range check below.
    const u64 index = static_cast<u64>(handler[0]) - 1;
    if (index >= handlers.size() || length < handlers[index].minimum)
        return;
    // A message without a fixed part still gets a readable address, eight zero bytes, in place of
    // its payload.
    static const u64 s_empty = 0;
    SBroadcastEnvelope e;
    e.sender = sender;
    e.key = key;
    e.fixed = handlers[index].minimum != 0 ? payload : &s_empty;
    e.tail = static_cast<const u8*>(payload) + handlers[index].minimum;
    // For example, a 32-byte message whose minimum is 8 has a tail of 24 bytes.
    e.tailLength = length - handlers[index].minimum;
    CQorLobbyScreen* screen = static_cast<CQorLobbyScreen*>(owner);
    (screen->*handlers[index].handler)(e);
}

// Goes through Receive with the same handler word a registered listener would carry, so the length
// check applies here too. A message that is not in the table does nothing.
void CQorLobbyScreen::DispatchForTest(u64 message, u64 sender, const void* payload, u64 length)
{
    const std::vector<SHandler>& handlers = Handlers();
    for (u64 i = 0; i < handlers.size(); ++i)
    {
        if (handlers[i].message.Value() != message)
            continue;
        const uintptr_t words[2] = {static_cast<uintptr_t>(i + 1), 0};
        Receive(this, words, payload, length, ~0ull, sender);
        return;
    }
}

// Looks the record up through the slot order, so callers name lobby slots and never record
// positions. The result is null from kSlotRecords upward, and after a slot change the same slot
// gives another record.
SQorLobbySlotRecord* CQorLobbyScreen::GetSlot(u64 lobbySlot)
{
    if (lobbySlot >= kSlotRecords)
        return nullptr;
    return m_slots[m_slotOrder[lobbySlot]].get();
}

// The first local user counts as the primary one; -1 when there are no local users.
i64 CQorLobbyScreen::GetPrimarySlot() const
{
    const std::vector<SQorLocalUser>& locals = m_user->GetLocalUsers();
    return locals.empty() ? -1 : locals[0].lobbySlot;
}

// Without a lobby every slot counts as free, which also lets OnVoiceEntry use this as its null
// check.
bool CQorLobbyScreen::IsLobbySlotFree(u64 slot) const
{
    return m_lobby == nullptr || !m_lobby->IsSlotOccupied(slot);
}

// Occupancy is asked first, so an empty slot is never local, and without a lobby no slot is.
bool CQorLobbyScreen::IsLobbySlotLocal(u64 slot) const
{
    return m_lobby != nullptr && m_lobby->IsSlotOccupied(slot) && m_lobby->IsEntrantLocal(slot);
}

void CQorLobbyScreen::OnHostConnected(const SBroadcastEnvelope&)
{
    // A connection is expected only while connecting; in any other state it ends in
    // kConnectionFailed.
    m_state = m_state == kConnecting ? kJoinPending : kConnectionFailed;
}

void CQorLobbyScreen::OnHostConnectFailed(const SBroadcastEnvelope&)
{
    // Relies on the order of the state values: a state above kFinished is kept, so a later connect
    // failure does not replace it.
    if (m_state <= kFinished)
        m_state = kConnectionFailed;
}

void CQorLobbyScreen::OnHostDisconnected(const SBroadcastEnvelope&)
{
    // What the loss means depends on how far the screen had come: before the join was accepted it
    // is a failed connection, afterwards the host went away. States not named here stay unchanged.
    if (m_state == kConnecting || m_state == kJoinPending)
        m_state = kConnectionFailed;
    else if (m_state == kInLobby)
        m_state = kHostWentAway;
    else if (m_state == kMatchRunning)
    {
        // The running match is only flagged for teardown here, not ended inside the message
        // handler.
        m_flags |= kFlagTeardown;
        m_state = kHostWentAway;
        if (m_lobby != nullptr)
            m_lobby->UnlockEntrants();
    }
}

void CQorLobbyScreen::OnJoinAccepted(const SBroadcastEnvelope& e)
{
    // Only the host's answer counts; the lobby's own listener has written the entrants before this one.
    if (m_lobby == nullptr || e.sender != m_lobby->GetHostPeer())
        return;
    // An acceptance that no join was waiting for is an error. The range test leans on the order of
    // the state values.
    if (m_state < kJoinPending || m_state > kFinished)
    {
        m_state = kJoinError;
        return;
    }
    // The fixed part is a count and the tail holds that many 8-byte slot numbers, the i-th for
    // local user i. The check divides the tail instead of multiplying the count, which could
    // overflow. With a count of 3 and a tail of 20 bytes, 20 / 8 = 2, so the message is dropped
    // and the state stays.
    const u64 n = LoadU64(e.fixed);
    // A tail shorter than its count names no slots at all, as the lobby reads it.
    if (n > e.tailLength / 8)
        return;
    const std::vector<SQorLocalUser>& locals = m_user->GetLocalUsers();
    for (u64 i = 0; i < n && i < locals.size(); ++i)
    {
        const u64 slot = LoadU64(e.tail + i * 8);
        // A slot the lobby does not have skips this user only; the others are still placed.
        if (slot >= m_lobby->GetSlotCount())
            continue;
        CNSUser* nsUser = locals[i].user;
        // Refreshed first, so the statistics copied below come from the refreshed profile.
        if (nsUser != nullptr)
            nsUser->RefreshProfile();
        m_lobby->SetEntrantBool(slot, "readytoplay", false);
        if (nsUser != nullptr && nsUser->GetReadOnlyProfile().HasPath("profile_stats") != 0)
            m_lobby->SetEntrantJson(slot, &nsUser->GetReadOnlyProfile(), "profile_stats");
        // Without a provider user the guest bit of the online id decides.
        m_lobby->SetEntrantBool(slot, "guest", nsUser != nullptr ? nsUser->IsGuest() : (locals[i].id.provider & SNSOnlineId::kGuest) != 0);
        // The slot is recorded before SetPartyFields, which compares it with the first local
        // user's slot to find the leader.
        m_user->SetLocalUserLobbySlot(i, static_cast<i64>(slot), i);
        SetPartyFields(slot);
    }
    m_state = kInLobby;
    CQorScreenValues& screens = m_user->GetScreens();
    if (CJson* lobby = screens.Find(kQorLobbyScreenName))
    {
        char key[32];
        for (u64 p = 0; p < kSlotRecords; ++p)
        {
            // -1 marks an entry without a lobby slot; the start handlers skip such entries.
            std::snprintf(key, sizeof(key), "inpid[%llu]", static_cast<unsigned long long>(p));
            (void)lobby->SetInt(key, -1);
        }
    }
    FillLobbySettings(true);
    m_flags |= kFlagJustJoined | kFlagPreviewRestart;
}

// Writes the party id to the slot's entrant, and the leader mark only for the first local user of
// a party leader. With local users in slots 2 and 3, both get the id but only slot 2 is marked
// leader.
void CQorLobbyScreen::SetPartyFields(u64 slot)
{
    CNSSocial* party = m_user->GetParty();
    if (party == nullptr || m_lobby == nullptr || slot >= m_lobby->GetSlotCount())
        return;
    m_lobby->SetEntrantSymbol(slot, "party|id", CSymbol64(party->GetPartyId()));
    const std::vector<SQorLocalUser>& locals = m_user->GetLocalUsers();
    const bool first = !locals.empty() && locals[0].lobbySlot == static_cast<i64>(slot);
    m_lobby->SetEntrantBool(slot, "party|leader", party->IsLeader() && first);
}

void CQorLobbyScreen::OnJoinRejected(const SBroadcastEnvelope& e)
{
    // Once in the lobby or past it, a rejection is a plain join error and its reason is not looked
    // at. Before that, the first byte picks the state. Either way the lobby is left.
    if (m_state >= kInLobby)
        m_state = kJoinError;
    else
    {
        const u8 reason = *static_cast<const u8*>(e.fixed);
        m_state = reason == kRejectClosing        ? kInvalidLobby
                  : reason == kRejectUnexpected   ? kJoinTimedOut
                  : reason == kRejectLockedOrFull ? kLobbyFull
                                                  : kJoinError;
    }
    if (m_lobby != nullptr)
        m_lobby->Leave();
}

void CQorLobbyScreen::OnRemovingEntrant(const SBroadcastEnvelope& e)
{
    const u64 slot = LoadU64(e.fixed);
    // Only the removal of a person playing on this machine ends the stay; remote entrants and bots
    // are ignored.
    if (m_lobby == nullptr || !IsLobbySlotLocal(slot) || m_lobby->GetEntrantBool(slot, "bot", 0) != 0)
        return;
    // With several local players one removal message may follow another, and the teardown must run
    // only once.
    if (m_state == kLeaving || m_state == kFinished)
        return;
    // Unlike the loss of the host, which sets a flag, a removal ends the match at once.
    EndMatch();
    StopAllVoice();
    m_lobby->UnlockEntrants();
    m_state = kLeaving;
}

void CQorLobbyScreen::OnOwnerDataChanged(const SBroadcastEnvelope&)
{
    FillLobbySettings(true);
}

// Swaps the two slots' records so that each player's voice samples move along. From 1 to 2, the
// order 0, 1, 2 becomes 0, 2, 1, and GetSlot(2) now returns the record that slot 1 had.
void CQorLobbyScreen::OnEntrantSlotChanged(const SBroadcastEnvelope& e)
{
    const u64 from = LoadU64(e.fixed);
    const u64 to = LoadU64(static_cast<const u8*>(e.fixed) + 8);
    if (from >= kSlotRecords || to >= kSlotRecords)
        return;
    std::swap(m_slotOrder[from], m_slotOrder[to]);
    // With equal slots the swap changed nothing, so the user's list needs no move either.
    if (from != to)
        m_user->MoveLocalUserLobbySlot(static_cast<i64>(from), static_cast<i64>(to));
}

void CQorLobbyScreen::OnVoiceEntry(const SBroadcastEnvelope& e)
{
    u32 slot = 0;
    std::memcpy(&slot, e.fixed, sizeof(slot));
    // The range check comes first because the later calls take the slot as an index. Local slots
    // are skipped, so players here do not hear their own voice back.
    if (slot >= kSlotRecords || IsVoiceMuted() || IsSlotMuted(slot) || IsLobbySlotFree(slot) || IsLobbySlotLocal(slot))
        return;
    SQorLobbySlotRecord* record = GetSlot(slot);
    void* module = m_user->GetProviderModule();
    u64 kept = 0;
    if (module != nullptr)
    {
        // One second of decoded 16-bit samples at most per entry.
        const u64 rate = CNSProvider::GetVoipSampleRate(module);
        // Two bytes per sample: a rate of 16000 gives a buffer of 32000 bytes.
        std::vector<u8> decoded(2 * (rate != 0 ? rate : kDefaultVoipRate));
        const u64 bytes = CNSProvider::AudioDecode(module, decoded.data(), decoded.size(), e.tail, e.tailLength);
        // The reported size is capped at the buffer's, so Append never reads past its end.
        kept = record->samples.Append(decoded.data(), bytes < decoded.size() ? bytes : decoded.size());
    }
    else
    {
        // Without a provider the entries carry raw samples.
        kept = record->samples.Append(e.tail, e.tailLength);
    }
    // A non-empty entry marks the slot as talking even if no samples were kept.
    if (kept != 0 || e.tailLength != 0)
        SetInChat(slot);
}

void CQorLobbyScreen::OnChatTalking(const SBroadcastEnvelope& e)
{
    SNSOnlineId id;
    std::memcpy(&id, e.fixed, sizeof(id));
    if (m_lobby == nullptr)
        return;
    const i64 slot = m_lobby->FindEntrant(id);
    // A negative slot means the speaker is not an entrant; it is tested before the cast to
    // unsigned.
    if (slot >= 0 && static_cast<u64>(slot) < kSlotRecords)
        SetInChat(static_cast<u64>(slot));
}

void CQorLobbyScreen::OnGameStarting(const SBroadcastEnvelope& e)
{
    // A start only from this program's own lobby screen or the lobby owner's peer.
    if (m_lobby == nullptr || m_broadcaster == nullptr || !m_lobby->IsHost())
        return;
    const u64 owner = m_lobby->GetOwnerPeer();
    // This program's own messages pass. From anyone else the owner must be known, or an invalid
    // sender id would match an invalid owner id.
    if (e.sender != kPeerIdSelf && (owner == kPeerIdInvalid || e.sender != owner))
        return;
    CQorScreenValues& screens = m_user->GetScreens();
    screens.Activate(kQorLobbyScreenName);
    if (CJson* lobby = screens.Find(kQorLobbyScreenName))
    {
        char key[32];
        for (u64 p = 0; p < kSlotRecords; ++p)
        {
            std::snprintf(key, sizeof(key), "inpid[%llu]", static_cast<unsigned long long>(p));
            // The index p is the screen's entry and s the lobby slot it shows. If inpid[0] is 5,
            // inready[0] is cleared and slot 5's entrant loses its ready mark. The number is read
            // before the key buffer is reused.
            const i64 s = lobby->GetInt(key, -1);
            if (s < 0 || s >= static_cast<i64>(kSlotRecords))
                continue;
            std::snprintf(key, sizeof(key), "inready[%llu]", static_cast<unsigned long long>(p));
            (void)lobby->SetBool(key, 0);
            std::snprintf(key, sizeof(key), "inready_[%llu]", static_cast<unsigned long long>(p));
            (void)lobby->SetBool(key, 0);
            // Bots and remote entrants keep their ready marks.
            if (IsLobbySlotLocal(static_cast<u64>(s)) && m_lobby->GetEntrantBool(static_cast<u64>(s), "bot", 0) == 0)
                m_lobby->SetEntrantBool(static_cast<u64>(s), "readytoplay", false);
        }
    }
    const u8 unread = 0;
    m_broadcaster->PostLocalEvent(ZYR_SYM("SQorServerStartGame").Value(), "SQorServerStartGame", &unread, 1);
}

void CQorLobbyScreen::OnServerJoinAccepted(const SBroadcastEnvelope& e)
{
    // A match can start only from the lobby; in any other state the start is refused and the
    // teardown is flagged.
    if (m_state != kInLobby)
    {
        m_flags |= kFlagTeardown | kFlagPreviewShutdown;
        m_state = kInvalidGameStart;
        return;
    }
    // Replaces only the start phase bits; the other flags in the word stay.
    m_flags = (m_flags & ~kStartPhaseMask) | 3;
    CQorScreenValues& screens = m_user->GetScreens();
    if (CJson* lobby = screens.Find(kQorLobbyScreenName))
    {
        char key[32];
        for (u64 p = 0; p < kSlotRecords; ++p)
        {
            // The same clearing as in OnGameStarting, needed again because that handler returns
            // early on a program that is not the host.
            std::snprintf(key, sizeof(key), "inpid[%llu]", static_cast<unsigned long long>(p));
            const i64 s = lobby->GetInt(key, -1);
            if (s < 0 || s >= static_cast<i64>(kSlotRecords))
                continue;
            std::snprintf(key, sizeof(key), "inready[%llu]", static_cast<unsigned long long>(p));
            (void)lobby->SetBool(key, 0);
            if (IsLobbySlotLocal(static_cast<u64>(s)) && m_lobby->GetEntrantBool(static_cast<u64>(s), "bot", 0) == 0)
                m_lobby->SetEntrantBool(static_cast<u64>(s), "readytoplay", false);
        }
    }
    screens.Activate("ingame");
    // Both must hold: the setting counts only in a spawned offline match.
    const bool firstOnly =
        (m_user->GetFlags() & kQorFlagSpawnedOffline) != 0 && m_user->GetOfflineMatchSettings().GetBool("no_secondary", 0) != 0;
    // This pass goes by the users' own slots, so it also reaches local users whom no inpid entry
    // names.
    for (const SQorLocalUser& local : m_user->GetLocalUsers())
    {
        if (m_lobby != nullptr && local.lobbySlot >= 0 && static_cast<u64>(local.lobbySlot) < m_lobby->GetSlotCount())
            m_lobby->SetEntrantBool(static_cast<u64>(local.lobbySlot), "readytoplay", false);
        if (firstOnly)
            break;
    }
    // Adds one group bit to the sender's peer and keeps its other groups.
    if (SBroadcasterPeer* peer = m_broadcaster != nullptr ? m_broadcaster->FindPeer(e.sender) : nullptr)
        peer->groups |= 2;
    // A client that already exists is reused. StartMatch runs only when there is a client, and
    // failure of either step ends in the same state.
    const bool made = (m_match != nullptr && m_match->HasClient()) || CreateClient();
    if (!made || !StartMatch())
    {
        m_flags |= kFlagTeardown | kFlagPreviewShutdown;
        m_state = kInvalidGameStart;
    }
}

void CQorLobbyScreen::OnPrepareMatch(const SBroadcastEnvelope&)
{
    // Only with the game's data: without it the lobby's platform stays as it is.
    if (m_lobby != nullptr && m_lobby->IsOwner() && m_platformTable != nullptr)
        ChooseNextPlatform(m_platformTable);
}

void CQorLobbyScreen::OnPostMatch(const SBroadcastEnvelope&)
{
    // The counter has 12 bits and shares the word with the other flags, so 4095 + 1 = 4096 is
    // masked to 0 instead of spilling into its neighbours.
    const u32 counter = (GetMatchCounter() + 1) & 0xFFFu;
    m_flags = (m_flags & ~kMatchCounterMask) | (counter << kMatchCounterShift);
}

void CQorLobbyScreen::OnLobbyStartGame(const SBroadcastEnvelope& e)
{
    // The first 12 bytes are six 16-bit numbers: words 1, 2 and 0 go into the date text, words 3
    // to 5 into the time text.
    u16 date[6];
    std::memcpy(date, e.fixed, sizeof(date));
    m_matchDate = FormatMatchDate(date[1], date[2], date[0]);
    m_matchTime = FormatMatchTime(date[3], date[4], date[5]);
    const u8* bytes = static_cast<const u8*>(e.fixed);
    // The two symbols follow at bytes 12 and 20; the last one ends at 28, the minimum in the
    // table.
    m_matchGameType = CSymbol64(LoadU64(bytes + 12));
    m_matchPlatform = CSymbol64(LoadU64(bytes + 20));
}
} // namespace NZyrEngine
