/*
 * Carries the role-neutral half of a lobby: it routes broadcaster messages to member functions,
 * does the per-frame work, gives access to entrants and settings, and holds the sending helpers.
 * Incoming messages follow three handler tables, whose rows RegisterRows turns into listeners and
 * CallHandler turns back into member calls, with the payload split into a fixed part and a tail.
 * Outgoing edits wait: the setters raise a changed mark, and Update later sends what is marked to
 * the host peer, or to the machine itself when it hosts. Entrant records are bounded by
 * m_slotCount, while m_hostSlots keeps the host's view of each slot's peer and progress. Listeners
 * hold a plain pointer to the lobby, so they must be removed before it is destroyed.
 */
#include "netservice/ns_lobby.h"

#include "broadcast/broadcast_messages.h"
#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/text_string.h"
#include "json/json_traversal.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_provider.h"
#include "netservice/platform_lobby.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// A broadcaster target naming the peers whose group word shares a bit with mask.
constexpr u64 GroupTarget(u32 mask)
{
    // The upper half is all ones and the lower half holds the group bits: mask 4 gives
    // 0xFFFFFFFF00000004.
    return (~0ull << 32) | mask;
}

using Handler = void (CNSLobby::*)(const SBroadcastEnvelope&);
// A pointer to member function may be wider than an ordinary pointer. It has to fit the two words
// that RegisterRows and DispatchForTest copy it into.
static_assert(sizeof(Handler) <= sizeof(uintptr_t) * 2);

// The broadcaster's adapter: handler words 0-1 hold the member function, the minimum rides in the registration
// as the closure below cannot carry it; payloads shorter than the handler's minimum never reach it.
template <u64 Minimum>
void CallHandler(void* owner, const uintptr_t* words, const void* payload, u64 length, u64 key, u64 sender)
{
    // This test must come before the subtraction below: the lengths are unsigned, so a short
    // payload would wrap to a huge tail length.
    if (length < Minimum)
        return;
    Handler handler;
    // The language has no cast from integers to a member function pointer, so its bytes are copied
    // back just as RegisterRows copied them in.
    std::memcpy(&handler, words, sizeof(handler));
    static const u64 s_empty = 0;
    SBroadcastEnvelope envelope;
    envelope.sender = sender;
    envelope.key = key;
    // A handler without a fixed part gets eight zero bytes to point at, so fixed is readable even
    // when no payload came.
    envelope.fixed = Minimum != 0 ? payload : &s_empty;
    envelope.tail = static_cast<const u8*>(payload) + Minimum;
    // The tail is whatever follows the minimum: with a minimum of 16, a payload of 20 bytes leaves
    // a tail of 4 starting at byte 16.
    envelope.tailLength = length - Minimum;
    (static_cast<CNSLobby*>(owner)->*handler)(envelope);
}

// The minimum is a template argument, so each value used in a handler table needs its own case
// here; any other value yields null instead of an adapter.
SBroadcastCallback::Adapter AdapterFor(u64 minimum)
{
    switch (minimum)
    {
    case 0: return &CallHandler<0>;
    case 1: return &CallHandler<1>;
    case 8: return &CallHandler<8>;
    case 16: return &CallHandler<16>;
    case 24: return &CallHandler<24>;
    case 72: return &CallHandler<72>;
    case 80: return &CallHandler<80>;
    default: return nullptr;
    }
}
} // namespace

void SNSLobbyEntrant::Clear()
{
    id = SNSOnlineId{0, -1};
    std::memset(idText, 0, sizeof(idText));
    std::memset(name, 0, sizeof(name));
    CopyFixedString(alternateName, sizeof(alternateName), "...");
    flags = 0;
    ping = 0;
    occupied = false;
    ReportError(data.ParseText("", 0), kLogError);
}

void SNSLobbyHostSlot::Reset()
{
    peer = kPeerIdInvalid;
    std::memset(loginToken, 0, sizeof(loginToken));
    std::memset(playerToken, 0, sizeof(playerToken));
    state = kFree;
    // Update does not count down free slots, so a slot that is taken later still has its whole
    // waiting time ahead.
    secondsLeft = kLobbyStepTimeout;
}

// Both host peers start as invalid, which SendTo and Disconnect treat as nobody. Only the shared
// handlers are registered here; the peer and host sets have their own register functions.
CNSLobby::CNSLobby(CBroadcaster* broadcaster)
    : m_broadcaster(broadcaster), m_hostPeer(kPeerIdInvalid), m_alternateHostPeer(kPeerIdInvalid)
{
    RegisterOwnerHandlers();
}

// The order matters: the session and the host role end while the broadcaster listeners and the
// platform lobby still exist, then the platform lobby goes. The final call removes by owner
// whatever listeners are left, so no later message can reach the destroyed object.
CNSLobby::~CNSLobby()
{
    UnregisterMatchmaker();
    for (SPingTarget& target : m_pingTargets)
    {
        // An id of -1 means that no probe is running on that address.
        if (target.probeA != -1)
            m_broadcaster->CancelPendingRequest(static_cast<u64>(target.probeA));
        if (target.probeB != -1)
            m_broadcaster->CancelPendingRequest(static_cast<u64>(target.probeB));
    }
    LeaveSession();
    Leave();
    StopHosting();
    m_platformLobby.reset();
    m_broadcaster->RemoveListenersOf(this);
}

void CNSLobby::AttachPlatformLobby(std::unique_ptr<CNSPlatformLobby> platformLobby)
{
    // A platform lobby attached earlier is destroyed by this assignment.
    m_platformLobby = std::move(platformLobby);
}

// Answers null in local mode even when a platform lobby is attached, so callers need to test just
// the one pointer.
CNSPlatformLobby* CNSLobby::PlatformLobby() const
{
    return m_localMode == 0 ? m_platformLobby.get() : nullptr;
}

void CNSLobby::RegisterRows(const std::vector<SHandlerRow>& rows, std::vector<u16>* indices)
{
    // Clearing the old set first makes a repeated registration replace the listeners instead of
    // doubling them, which would run each handler twice.
    RemoveHandlers(indices);
    for (const SHandlerRow& row : rows)
    {
        SBroadcastCallback callback;
        callback.owner = this;
        std::memcpy(callback.handler, &row.handler, sizeof(row.handler));
        callback.adapter = AdapterFor(row.minimum);
        // Ping updates are registered with word 0, every other lobby message with 1.
        const i16 registration = row.message == kMsgLobbyUpdatePings ? 0 : 1;
        // The returned index is the only handle for removing this one listener, so it is kept in
        // the list of its set.
        indices->push_back(m_broadcaster->AddListener(row.message.Value(), registration, callback, row.ahead ? 1 : 0));
    }
}

// Emptying the list makes a second call harmless, and an empty list is also how DispatchForTest
// sees that a set is not registered.
void CNSLobby::RemoveHandlers(std::vector<u16>* indices)
{
    for (u16 index : *indices)
        m_broadcaster->RemoveListener(index);
    indices->clear();
}

// The number in a row is both the smallest accepted payload and the place where the tail begins:
// an entrant state of 100 bytes arrives as 80 fixed bytes and a tail of 20. It must therefore
// match the fixed part its handler reads.
const std::vector<CNSLobby::SHandlerRow>& CNSLobby::OwnerRows()
{
    static const std::vector<SHandlerRow> kRows = {
        {kMsgLobbyPassOwnership, 8, &CNSLobby::PassOwnershipCB},
        {kMsgLobbyLockEntrants, 1, &CNSLobby::LockEntrantsCB},
        {kMsgLobbyUnlockEntrants, 1, &CNSLobby::UnlockEntrantsCB},
        {kMsgLobbyOwnerState, 1, &CNSLobby::OwnerStateCB},
        {kMsgLobbyEntrantState, 80, &CNSLobby::EntrantStateCB},
        {kMsgLobbyEntrantRemoved, 8, &CNSLobby::EntrantRemovedCB},
    };
    return kRows;
}

// Connect and disconnect stand in this table and in the host's. The hosting machine joins its own
// lobby, so while both sets are registered one such event reaches a handler of each.
const std::vector<CNSLobby::SHandlerRow>& CNSLobby::PeerRows()
{
    static const std::vector<SHandlerRow> kRows = {
        {CSymbol64(kMsgConnect), 0, &CNSLobby::ConnectCBPeer},
        {CSymbol64(kMsgConnectFailed), 0, &CNSLobby::ConnectFailedCBPeer},
        {CSymbol64(kMsgDisconnect), 0, &CNSLobby::DisconnectCBPeer},
        {kMsgLobbyHostDisconnected, 1, &CNSLobby::HostDisconnectedCBPeer, true},
        {kMsgLobbyJoinSetup, 16, &CNSLobby::JoinSetupCBPeer},
        {kMsgLobbyJoinAccepted, 8, &CNSLobby::JoinAcceptedCBPeer, true},
        {kMsgLobbyJoinRejectedInternal, 1, &CNSLobby::JoinRejectedCBPeer, true},
        {kMsgLobbyAddEntrantAccepted, 8, &CNSLobby::AddEntrantAcceptedCBPeer, true},
        {kMsgLobbyEntrantSlotChanged, 16, &CNSLobby::EntrantSlotChangedCBPeer, true},
        {kMsgLobbyUpdatePings, 1, &CNSLobby::UpdatePingsCBPeer},
    };
    return kRows;
}

const std::vector<CNSLobby::SHandlerRow>& CNSLobby::HostRows()
{
    static const std::vector<SHandlerRow> kRows = {
        {kMsgLobbyRegistrationSuccess, 16, &CNSLobby::RegistrationSuccessCBHost, true},
        {kMsgLobbyRegistrationFailure, 1, &CNSLobby::RegistrationFailureCBHost, true},
        {kMsgLobbyStartSession, 8, &CNSLobby::StartSessionCBHost},
        {kMsgLobbyJoinRequest, 8, &CNSLobby::JoinRequestCBHost},
        {kMsgLobbyAddEntrantRequest, 1, &CNSLobby::AddEntrantRequestCBHost},
        {CSymbol64(kMsgConnect), 0, &CNSLobby::ConnectCBHost},
        {CSymbol64(kMsgDisconnect), 0, &CNSLobby::DisconnectCBHost},
        {kMsgLobbySessionSuccess, 72, &CNSLobby::SessionSuccessCBHost, true},
        {kMsgLobbyAcceptPlayersSuccess, 8, &CNSLobby::AcceptPlayersSuccessCBHost},
        {kMsgLobbyAcceptPlayersFailure, 16, &CNSLobby::AcceptPlayersFailureCBHost},
        {kMsgLobbyEntrantSlotChangeDone, 16, &CNSLobby::EntrantSlotChangeDoneCBHost, true},
        {kMsgLobbySmiteEntrant, 8, &CNSLobby::SmiteEntrantCBHost},
        {kMsgLobbyChatEntry, 8, &CNSLobby::ChatEntryCBHost, true},
        {kMsgLobbyVoiceEntry, 8, &CNSLobby::VoiceEntryCBHost, true},
    };
    return kRows;
}

void CNSLobby::RegisterOwnerHandlers()
{
    RegisterRows(OwnerRows(), &m_ownerListeners);
}

void CNSLobby::RegisterPeerHandlers()
{
    RegisterRows(PeerRows(), &m_peerListeners);
}

void CNSLobby::RegisterHostHandlers()
{
    RegisterRows(HostRows(), &m_hostListeners);
}

// Calls go through the same adapters as real delivery, so a payload below a row's minimum is
// dropped here too. The search goes on after a match, because several sets may handle one message.
void CNSLobby::DispatchForTest(u64 message, u64 sender, const void* payload, u64 length)
{
    // Each set the lobby has registered now, in the broadcaster's order of the sets' registration.
    const std::pair<const std::vector<SHandlerRow>*, bool> sets[] = {
        {&OwnerRows(), true}, {&PeerRows(), !m_peerListeners.empty()}, {&HostRows(), !m_hostListeners.empty()}};
    // The registered marks were taken before the first call, so a handler that adds or removes a
    // set does not change which sets this message visits. The tables themselves are static and
    // stay valid throughout.
    for (const auto& [rows, registered] : sets)
    {
        if (!registered)
            continue;
        for (const SHandlerRow& row : *rows)
        {
            if (row.message.Value() != message)
                continue;
            uintptr_t words[2] = {};
            std::memcpy(words, &row.handler, sizeof(row.handler));
            AdapterFor(row.minimum)(this, words, payload, length, kNoSymbol, sender);
        }
    }
}

// Works from clocks and changed marks left by handlers and setters, so several edits to one
// entrant within a frame go out as one message. Time-outs come first, so the pings and states sent
// afterwards follow from what is left.
void CNSLobby::Update(f32 dt)
{
    // This tests the member itself and not PlatformLobby(), so an attached platform lobby is
    // updated in local mode as well.
    if (m_platformLobby != nullptr)
        m_platformLobby->Update(dt);
    // Pending peers that sent no join request in time.
    for (u64 i = 0; i < m_pendingPeers.size();)
    {
        m_pendingPeers[i].secondsLeft -= dt;
        if (m_pendingPeers[i].secondsLeft > 0.0f)
        {
            ++i;
            continue;
        }
        // Copied out because both branches remove the entry. The index stays where it is, since
        // the next entry moves into the freed place.
        const u64 peer = m_pendingPeers[i].peer;
        // This machine cannot be disconnected from itself, as Disconnect ignores kPeerIdSelf, so
        // its own time-out ends in leaving the session.
        if (peer == kPeerIdSelf)
        {
            m_pendingPeers.erase(m_pendingPeers.begin() + static_cast<i64>(i));
            LeaveSession();
        }
        else
            DropPeer(peer, kRejectUnexpected); // removes the entry
    }
    // Slots on their way to joined.
    for (u64 slot = 0; slot < m_hostSlots.size(); ++slot)
    {
        SNSLobbyHostSlot& record = m_hostSlots[slot];
        const u32 state = record.State();
        // The test relies on the numeric order of the states: 1 to 3 are timed, while free (0) and
        // joined (4) slots wait without limit. State() strips the moving bit, so a raw value of 11
        // (8 + 3) still counts as accepted.
        if (state < SNSLobbyHostSlot::kJoinPending || state > SNSLobbyHostSlot::kAccepted)
            continue;
        record.secondsLeft -= dt;
        if (record.secondsLeft > 0.0f)
            continue;
        // Read before the removal below, since the record need not hold the peer afterwards.
        const u64 peer = record.peer;
        if (state != SNSLobbyHostSlot::kJoinPending)
        {
            RemoveHostEntrant(slot);
            // Losing one slot does not cost a peer its connection while it holds another: if its
            // added slot 3 times out, it stays for slot 2.
            if (PeerHoldsAnySlot(peer))
                continue;
        }
        if (peer == kPeerIdSelf)
            LeaveSession();
        else
            DropPeer(peer, kRejectUnexpected);
    }
    // Pings, once a second while a slot is joined.
    bool anyJoined = false;
    // Both bounds are needed, because the host's records and the session's slot count are kept
    // separately and may differ.
    for (u64 slot = 0; slot < m_hostSlots.size() && slot < m_slotCount; ++slot)
        anyJoined = anyJoined || m_hostSlots[slot].State() == SNSLobbyHostSlot::kJoined;
    if (m_isHost != 0 && m_slotCount != 0 && anyJoined)
    {
        m_pingClock += dt;
        if (m_pingClock >= 1.0f)
        {
            // Subtracting keeps the remainder, so the average rate stays at one per second: a
            // clock of 1.25 becomes 0.25. After a long frame the surplus is worked off by one send
            // per update.
            m_pingClock -= 1.0f;
            // The tail holds two bytes for each host slot, low byte first, followed by the owner
            // data. With 4 host slots and 10 bytes of owner data it is 18 bytes long and the owner
            // data starts at byte 8.
            std::vector<u8> tail(m_hostSlots.size() * 2 + m_ownerData.size());
            bool anyPeer = false;
            for (u64 slot = 0; slot < m_hostSlots.size(); ++slot)
            {
                u16 ping = 0;
                if (m_hostSlots[slot].peer != kPeerIdInvalid)
                {
                    anyPeer = true;
                    const f32 measured = m_broadcaster->GetPeerPing(m_hostSlots[slot].peer);
                    // Limits the value to 0 through 999 before the narrowing cast: 42.7 becomes 42
                    // and 1500 becomes 999. Negative values and NaN fail both comparisons and
                    // become 0.
                    ping = measured >= 999.0f ? 999 : measured > 0.0f ? static_cast<u16>(measured) : 0;
                }
                tail[slot * 2] = static_cast<u8>(ping);
                tail[slot * 2 + 1] = static_cast<u8>(ping >> 8);
                // The host updates its own entrants directly, and a slot without a peer goes back
                // to 0. The check keeps the write inside m_entrants when there are more host slots
                // than session slots.
                if (slot < m_slotCount)
                    m_entrants[slot].ping = ping;
            }
            if (!m_ownerData.empty())
                std::memcpy(tail.data() + m_hostSlots.size() * 2, m_ownerData.data(), m_ownerData.size());
            if (anyPeer)
            {
                // One fixed byte meets the minimum of 1 that the peer table sets for this message,
                // so the tail starts right after it.
                const u8 fixed = 1;
                m_broadcaster->Send(kMsgLobbyUpdatePings.Value(), 0, &fixed, 1, tail.data(), tail.size(),
                                    GroupTarget(kGroupMember), kPingsKey.Value(), 1.0f, ~0ull);
            }
        }
    }
    if (m_ownershipChanged != 0)
    {
        const i64 owner = m_ownerSlot;
        // The walk starts after self, so this machine gets no message. Connected peers that are
        // not members yet are passed over.
        for (u64 peer = m_broadcaster->NextPeer(kPeerIdSelf); peer != kPeerIdInvalid;
             peer = m_broadcaster->NextPeer(peer))
            if ((m_broadcaster->GetPeerGroups(peer) & kGroupMember) != 0)
                SendTo(kMsgLobbyPassOwnership, &owner, sizeof(owner), nullptr, 0, peer);
        m_ownershipChanged = 0;
    }
    // The host addresses itself, so its own edits take the same message path as those of a member,
    // who sends them to the host.
    const u64 statePeer = m_isHost != 0 ? kPeerIdSelf : m_hostPeer;
    if (m_lobbySettingsChanged != 0)
    {
        SendOwnerState(statePeer);
        m_lobbySettingsChanged = 0;
    }
    for (u64 slot = 0; slot < m_slotCount; ++slot)
        if ((m_entrants[slot].flags & SNSLobbyEntrant::kChanged) != 0)
        {
            SendEntrantState(slot, statePeer);
            // Cleared only after the send; an edit made later raises the mark again and goes out
            // with the next update.
            m_entrants[slot].flags &= static_cast<u8>(~SNSLobbyEntrant::kChanged);
        }
}

// ---- Accessors ----

bool CNSLobby::IsSlotOccupied(u64 slot) const
{
    // Without a session the count is 0, so this check also keeps the entrant array from being
    // touched before it exists.
    if (slot >= m_slotCount)
        return false;
    // The host goes by its own records, where only a joined slot counts; one that is merely
    // accepted is still reported as free. Other machines rely on the entrant's occupied mark.
    if (m_isHost != 0)
        return slot < m_hostSlots.size() && m_hostSlots[slot].State() == SNSLobbyHostSlot::kJoined;
    return m_entrants[slot].occupied;
}

u64 CNSLobby::CountOccupiedSlots() const
{
    u64 count = 0;
    for (u64 slot = 0; slot < m_slotCount; ++slot)
        count += IsSlotOccupied(slot) ? 1 : 0;
    return count;
}

bool CNSLobby::IsEntrantLocal(u64 slot) const
{
    return slot < m_slotCount && (m_entrants[slot].flags & SNSLobbyEntrant::kLocal) != 0;
}

// Like the readers below, this answers a slot past the count with the value of an empty one or the
// caller's default, so they may be called without a session.
SNSOnlineId CNSLobby::GetEntrantId(u64 slot) const
{
    return slot < m_slotCount ? m_entrants[slot].id : SNSOnlineId{0, -1};
}

// The text lies inside the entrant's record and changes or vanishes with it, so copy it to keep
// it.
const char* CNSLobby::GetEntrantIdText(u64 slot) const
{
    return slot < m_slotCount ? m_entrants[slot].idText : "";
}

const char* CNSLobby::GetEntrantName(u64 slot, bool alternate) const
{
    if (slot >= m_slotCount)
        return "";
    return alternate ? m_entrants[slot].alternateName : m_entrants[slot].name;
}

u16 CNSLobby::GetEntrantPing(u64 slot) const
{
    return slot < m_slotCount ? m_entrants[slot].ping : 0;
}

i32 CNSLobby::GetEntrantBool(u64 slot, const char* path, i32 def) const
{
    return slot < m_slotCount ? m_entrants[slot].data.GetBool(path, def) : def;
}

i64 CNSLobby::GetEntrantInteger(u64 slot, const char* path, i64 def) const
{
    return slot < m_slotCount ? m_entrants[slot].data.GetInt(path, def) : def;
}

const char* CNSLobby::GetEntrantString(u64 slot, const char* path, const char* def) const
{
    return slot < m_slotCount ? m_entrants[slot].data.GetString(path, def) : def;
}

// Compares ids alone, without asking whether the slot is occupied; with several matches the lowest
// slot wins.
i64 CNSLobby::FindEntrant(const SNSOnlineId& id) const
{
    for (u64 slot = 0; slot < m_slotCount; ++slot)
        if (m_entrants[slot].id.Matches(id))
            return static_cast<i64>(slot);
    return -1;
}

// Unlike the readers, the entrant setters do not check the slot, so callers must pass one below
// the slot count.
void CNSLobby::SetEntrantBool(u64 slot, const char* path, bool value)
{
    CJson& data = m_entrants[slot].data;
    // The type is tested too, so a value of another type that merely reads as equal is still
    // replaced by a real bool. An equal bool returns early and causes no traffic.
    if (data.IsBool(path) != 0 && (data.GetBool(path, 0) != 0) == value)
        return;
    // The old value is taken out first because it may be of another type. The entrant is marked
    // only if the new value was stored.
    ReportError(data.Remove(path), kLogError);
    if (ReportError(data.SetBool(path, value ? 1 : 0), kLogError) == 0)
        m_entrants[slot].flags |= SNSLobbyEntrant::kChanged;
}

void CNSLobby::SetEntrantInteger(u64 slot, const char* path, i64 value)
{
    CJson& data = m_entrants[slot].data;
    // Writing 5 over a stored integer 5 ends here, so setting the same value each frame sends
    // nothing.
    if (data.IsInteger(path) != 0 && data.GetInt(path, 0) == value)
        return;
    ReportError(data.Remove(path), kLogError);
    if (ReportError(data.SetInt(path, value), kLogError) == 0)
        m_entrants[slot].flags |= SNSLobbyEntrant::kChanged;
}

void CNSLobby::SetEntrantString(u64 slot, const char* path, const char* value)
{
    CJson& data = m_entrants[slot].data;
    // The value must not be null, because strcmp reads it whenever a string is already stored.
    if (data.IsString(path) != 0 && std::strcmp(data.GetString(path, ""), value) == 0)
        return;
    ReportError(data.Remove(path), kLogError);
    if (ReportError(data.SetString(path, value), kLogError) == 0)
        m_entrants[slot].flags |= SNSLobbyEntrant::kChanged;
}

void CNSLobby::SetEntrantJsonAt(u64 slot, CJson* source, const char* path, const char* sourcePath)
{
    // If the source lacks the path, the entrant keeps what it had and is not marked.
    if (source->HasPath(sourcePath) == 0)
        return;
    CJsonTraversal copy;
    copy.Traverse(&m_entrants[slot].data, source, path, sourcePath);
    // Nothing is compared here, so each successful call causes a send, even when the copied
    // subtree is the same as before.
    m_entrants[slot].flags |= SNSLobbyEntrant::kChanged;
}

namespace
{
// True when data holds the symbol at path, as an integer or as a string whose symbol it is.
bool HoldsSymbol(const CJson& data, const char* path, CSymbol64 value)
{
    // JSON integers are signed while symbols are unsigned 64-bit values, so a symbol with its top
    // bit set reads as negative. The cast restores it: -1 becomes 0xFFFFFFFFFFFFFFFF.
    if (data.IsInteger(path) != 0)
        return static_cast<u64>(data.GetInt(path, 0)) == value.Value();
    if (data.IsString(path) != 0)
        return CSymbol64::HashString(data.GetString(path, "")) == value.Value();
    return false;
}
} // namespace

void CNSLobby::SetEntrantSymbol(u64 slot, const char* path, CSymbol64 value)
{
    CJson& data = m_entrants[slot].data;
    if (HoldsSymbol(data, path, value))
        return;
    ReportError(data.Remove(path), kLogError);
    if (ReportError(data.SetSymbol(path, value), kLogError) == 0)
        m_entrants[slot].flags |= SNSLobbyEntrant::kChanged;
}

CSymbol64 CNSLobby::GetEntrantSymbol(u64 slot, const char* path, CSymbol64 def) const
{
    return slot < m_slotCount ? m_entrants[slot].data.GetSymbol(path, def) : def;
}

// Works like SetEntrantSymbol, but a single mark covers the whole settings document, which Update
// then sends through SendOwnerState.
void CNSLobby::SetSettingSymbol(const char* path, CSymbol64 value)
{
    if (HoldsSymbol(m_lobbySettings, path, value))
        return;
    ReportError(m_lobbySettings.Remove(path), kLogError);
    if (ReportError(m_lobbySettings.SetSymbol(path, value), kLogError) == 0)
        m_lobbySettingsChanged = 1;
}

void CNSLobby::SetEntrantName(u64 slot, const char* text)
{
    SNSLobbyEntrant& entrant = m_entrants[slot];
    if (std::strncmp(entrant.name, text, sizeof(entrant.name)) == 0)
        return;
    CopyFixedString(entrant.alternateName, sizeof(entrant.alternateName), text);
    // Copied from the alternate name and not from text, so both fields start from the same,
    // already fitted string.
    CopyFixedString(entrant.name, sizeof(entrant.name), entrant.alternateName);
    entrant.flags |= SNSLobbyEntrant::kChanged;
}

u64 CNSLobby::GetOwnerData(const u8** bytes) const
{
    *bytes = m_ownerData.empty() ? nullptr : m_ownerData.data();
    return m_ownerData.size();
}

// A null pointer empties the data whatever the count says. The bytes must not lie in the stored
// data itself, as assign may not read from the vector it is replacing. The host's ping message
// carries the data to the members.
void CNSLobby::SetOwnerData(const void* bytes, u64 count)
{
    const u8* begin = static_cast<const u8*>(bytes);
    m_ownerData.assign(begin, begin + (bytes != nullptr ? count : 0));
}

// Needs the host's records: with none, or without a valid owner slot, it answers this machine,
// whoever the owner is.
u64 CNSLobby::GetOwnerPeer() const
{
    if (m_ownerSlot < 0 || static_cast<u64>(m_ownerSlot) >= m_hostSlots.size())
        return kPeerIdSelf;
    return m_hostSlots[static_cast<u64>(m_ownerSlot)].peer;
}

bool CNSLobby::HasNoRemotePeer(u64 slot) const
{
    // False also covers slots past the host's records, so it does not prove that a peer is there.
    return slot < m_hostSlots.size() && m_hostSlots[slot].peer == kPeerIdInvalid;
}

// The pointer leads into the vector and may dangle once StoreSetting adds a key, so use it at
// once.
const SNSLobbySetting* CNSLobby::FindSetting(u64 key) const
{
    for (const auto& [settingKey, setting] : m_settings)
        if (settingKey == key)
            return &setting;
    return nullptr;
}

// Keeps one entry for each key: storing a known key again replaces both its kind and its value.
void CNSLobby::StoreSetting(u64 key, u64 kind, u64 value)
{
    for (auto& [settingKey, setting] : m_settings)
        if (settingKey == key)
        {
            setting = SNSLobbySetting{kind, value};
            return;
        }
    m_settings.emplace_back(key, SNSLobbySetting{kind, value});
}

i32 CNSLobby::GetSettingBool(CSymbol64 path) const
{
    const SNSLobbySetting* setting = FindSetting(path.Value());
    return setting != nullptr && setting->kind == 3 ? static_cast<i32>(setting->value != 0) : 0;
}

// Bools read as integers, but not the other way round: a kind 1 setting of value 1 gives 1 here
// and 0 from GetSettingBool. Reals give 0, as their bits are not a whole number.
i64 CNSLobby::GetSettingInteger(CSymbol64 path) const
{
    const SNSLobbySetting* setting = FindSetting(path.Value());
    return setting != nullptr && (setting->kind == 1 || setting->kind == 3) ? static_cast<i64>(setting->value) : 0;
}

// An integer setting is taken as the symbol's value itself, while a text is hashed into one, so a
// host may supply either form.
CSymbol64 CNSLobby::GetSettingSymbol(CSymbol64 path) const
{
    const SNSLobbySetting* setting = FindSetting(path.Value());
    if (setting == nullptr)
        return CSymbol64();
    if (setting->kind == 1)
        return CSymbol64(setting->value);
    if (setting->kind == 4)
        return CSymbol64(CSymbol64::HashString(GetSettingText(path)));
    return CSymbol64();
}

const char* CNSLobby::GetSettingText(CSymbol64 path) const
{
    const SNSLobbySetting* setting = FindSetting(path.Value());
    // An empty text is stored with index -1, which as an unsigned value is larger than any size
    // and so ends here as "".
    if (setting == nullptr || setting->kind != 4 || setting->value >= m_textOffsets.size())
        return "";
    const u32 offset = m_textOffsets[setting->value];
    // The pointer leads into the shared character buffer, which AddSessionText may move when it
    // grows.
    return offset < m_textChars.size() ? m_textChars.data() + offset : "";
}

// Appends the text with its NUL and returns its index: on an empty store "abc" gets index 0 at
// offset 0, and "de" then gets index 1 at offset 4. Empty or null texts raise the counter but take
// no entry, so m_textsAdded can exceed the number of offsets. The text must not point into the
// buffer being extended.
i64 CNSLobby::AddSessionText(const char* text)
{
    ++m_textsAdded;
    if (text == nullptr || text[0] == '\0')
        return -1;
    const u32 offset = static_cast<u32>(m_textChars.size());
    m_textChars.insert(m_textChars.end(), text, text + std::strlen(text) + 1);
    m_textOffsets.push_back(offset);
    return static_cast<i64>(m_textOffsets.size() - 1);
}

// ---- Sending ----

void CNSLobby::SendTo(CSymbol64 message, const void* fixed, u64 fixedSize, const void* tail, u64 tailSize,
                      u64 target)
{
    // Dropping invalid targets here lets callers pass a host peer that may not be set.
    if (target == kPeerIdInvalid)
        return;
    m_broadcaster->Send(message.Value(), 0, fixed, fixedSize, tail, tailSize, target, ~0ull, 1.0f, ~0ull);
}

void CNSLobby::SendSlot(CSymbol64 message, u64 slot, u64 target)
{
    SendTo(message, &slot, sizeof(slot), nullptr, 0, target);
}

void CNSLobby::SendReason(CSymbol64 message, u8 reason, u64 target)
{
    SendTo(message, &reason, 1, nullptr, 0, target);
}

void CNSLobby::PostLocal(CSymbol64 message, const char* name, const void* payload, u64 length)
{
    m_broadcaster->PostLocalEvent(message.Value(), name, payload, length);
}

// The payload has the same eight-byte form that SendSlot sends, so a handler row with a minimum of
// 8 takes either.
void CNSLobby::PostLocalSlot(CSymbol64 message, const char* name, u64 slot)
{
    PostLocal(message, name, &slot, sizeof(slot));
}

void CNSLobby::PostLocalByte(CSymbol64 message, const char* name, u8 value)
{
    PostLocal(message, name, &value, 1);
}

// The envelope does not record the length of its fixed part, so fixedSize must be the minimum the
// handler was registered with; otherwise the joined message differs from the one received. Passing
// kPeerIdInvalid as except leaves nobody out.
void CNSLobby::Relay(CSymbol64 message, const SBroadcastEnvelope& e, u64 fixedSize, u64 except)
{
    for (u64 peer = m_broadcaster->NextPeer(kPeerIdSelf); peer != kPeerIdInvalid; peer = m_broadcaster->NextPeer(peer))
        if (peer != except && (m_broadcaster->GetPeerGroups(peer) & kGroupMember) != 0)
            SendTo(message, e.fixed, fixedSize, e.tail, e.tailLength, peer);
}

// Self and invalid are ignored, so the host peer can be passed as it stands, even on the hosting
// machine, where it is self.
void CNSLobby::Disconnect(u64 peer)
{
    if (peer != kPeerIdInvalid && peer != kPeerIdSelf)
        m_broadcaster->Disconnect(peer);
}

void CNSLobby::CancelConnect(u64 peer)
{
    Disconnect(peer);
}

bool CNSLobby::IsMember(u64 peer)
{
    // A remote peer is looked up before its groups are read, because the id may belong to a
    // connection that has already gone; self needs no lookup.
    return peer == kPeerIdSelf ? (m_broadcaster->GetPeerGroups(kPeerIdSelf) & kGroupMember) != 0
                               : m_broadcaster->FindPeer(peer) != nullptr &&
                                     (m_broadcaster->GetPeerGroups(peer) & kGroupMember) != 0;
}

// Without a valid owner slot the host acts as owner: slot -1 gives 1 on the host and 0 on a
// member. The local flag is read only at this moment, so it must be set on the entrant before this
// call.
void CNSLobby::SetOwnerSlot(i64 slot)
{
    m_ownerSlot = slot;
    if (slot < 0 || static_cast<u64>(slot) >= m_slotCount)
        m_isOwner = m_isHost;
    else
        m_isOwner = (m_entrants[static_cast<u64>(slot)].flags & SNSLobbyEntrant::kLocal) != 0 ? 1 : 0;
}

// Both slots must be below the slot count and must differ, since the final Clear would otherwise
// wipe the entrant just moved.
void CNSLobby::MoveEntrantRecord(u64 from, u64 to)
{
    SNSLobbyEntrant& source = m_entrants[from];
    SNSLobbyEntrant& target = m_entrants[to];
    target.id = source.id;
    std::memcpy(target.idText, source.idText, sizeof(target.idText));
    std::memcpy(target.name, source.name, sizeof(target.name));
    std::memcpy(target.alternateName, source.alternateName, sizeof(target.alternateName));
    // Only the local and changed bits travel. Taking the changed bit along means that an edit not
    // yet sent still goes out, now under the new slot.
    target.flags = static_cast<u8>((target.flags & ~3u) | (source.flags & 3u));
    target.ping = source.ping;
    target.occupied = source.occupied;
    // Swapping the roots leaves each document with exactly one owner. The target's old data lands
    // in the source, where Clear then empties it.
    std::swap(target.data.root, source.data.root);
    source.Clear();
    // Done after the flags have moved, because SetOwnerSlot reads the local flag from the new slot
    // to decide whether this machine is the owner.
    if (m_ownerSlot == static_cast<i64>(from))
        SetOwnerSlot(static_cast<i64>(to));
}
} // namespace NZyrEngine
