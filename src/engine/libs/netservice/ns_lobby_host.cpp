// The host's side of the lobby protocol: registering, the session and its settings, admitting joiners and added
// entrants, removing, moving and relaying, and closing.
#include "base/byte_order.h"
#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "containers/text_string.h"
#include "json/json_traversal.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_lobby.h"
#include "netservice/platform_lobby.h"
#include "netservice/session_endpoints.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Compares all 16 bytes, so one nonzero byte is enough to make a token count as set.
// JoinRequestCBHost uses this to leave such tokens out of its search for earlier slots.
bool IsNullToken(const u8* token)
{
    static const u8 kZero[16] = {};
    return std::memcmp(token, kZero, 16) == 0;
}

// Stores every leaf of the session settings under the symbol of its path.
class CSettingsTraversal final : public CJsonTraversal
{
public:
    using FStore = void (*)(void* lobby, u64 key, u64 kind, u64 value, const char* text);

    // Keeps the lobby as an untyped pointer next to a plain function pointer, so the store
    // callback can't capture anything and has to cast its first argument back to the lobby.
    CSettingsTraversal(void* lobby, FStore store) : m_lobby(lobby), m_store(store) {}
    void VisitBool(const char*, const char* srcPath) override
    {
        // Kind 3 marks a bool, normalised to exactly 1 or 0 whatever nonzero value the source
        // returns.
        Store(srcPath, 3, m_source->GetBool(srcPath, 0) != 0 ? 1 : 0, nullptr);
    }
    void VisitInteger(const char*, const char* srcPath) override
    {
        Store(srcPath, 1, static_cast<u64>(m_source->GetInt(srcPath, 0)), nullptr);
    }
    void VisitReal(const char*, const char* srcPath) override
    {
        // A real is stored as its raw 32-bit pattern in the low half of the value, not converted
        // to an integer: 1.0 becomes 0x3F800000. A reader must copy the bits back to recover it.
        const f32 value = m_source->GetFloat(srcPath, 0.0f);
        u32 bits;
        std::memcpy(&bits, &value, sizeof(bits));
        Store(srcPath, 2, bits, nullptr);
    }
    void VisitString(const char*, const char* srcPath) override
    {
        // The value stays 0 here because a string has no number yet. The store callback swaps in
        // the index it gets from AddSessionText, so the text pointer only has to last for this
        // call.
        Store(srcPath, 4, 0, m_source->GetString(srcPath, ""));
    }
    // A null leaf stores nothing, so its key is simply absent from the settings.
    void VisitNull(const char*, const char*) override {}

private:
    void Store(const char* path, u64 kind, u64 value, const char* text)
    {
        // Only the hash of the path is kept, so whoever looks a setting up must hash the identical
        // full path.
        m_store(m_lobby, CSymbol64::HashString(path), kind, value, text);
    }

    void* m_lobby;
    FStore m_store;
};

// Turns a JSON value into message text. A value without a root gives empty text and kOk rather
// than an error, which the entrant and owner state senders turn into a tail of zero length.
ErrCode DumpTail(const CJson& json, CString* text)
{
    if (json.root == nullptr)
    {
        text->Clear();
        return kOk;
    }
    return json.Dump(text, 0, 0, 0);
}
} // namespace

// Sets the host state and installs the handlers before any answer can be posted, then waits for
// one. The outcome arrives as a registration success or failure message, handled by the two
// callbacks below, so m_registering is still set when this returns.
void CNSLobby::RegisterHost(CSymbol64 region, CSymbol64 versionKey, u64 playerLimit, const CJson* settings,
                            const SNSSlotAssigner& assigner, bool localMode)
{
    m_playerLimit = playerLimit;
    m_localMode = localMode ? 1 : 0;
    m_assigner = assigner;
    m_isHost = 1;
    m_ownerSlot = -1;
    RegisterHostHandlers();
    m_registering = 1;
    if (m_localMode != 0)
    {
        // Local mode has no matchmaker, so the host sends itself the success message.
        // RegistrationSuccessCBHost reads the first value as the lobby id, which makes the id of a
        // local lobby -1.
        const i64 fixed[2] = {-1, 0};
        SendTo(kMsgLobbyRegistrationSuccess, fixed, sizeof(fixed), nullptr, 0, kPeerIdSelf);
        return;
    }
    if (CNSPlatformLobby* platform = PlatformLobby())
        platform->Register(region, versionKey, settings);
    else
        PostLocalByte(kMsgLobbyRegistrationFailure, "SNSLobbyRegistrationFailure", 1);
}

void CNSLobby::RegistrationSuccessCBHost(const SBroadcastEnvelope& e)
{
    // Registration results are accepted only from this machine; a remote peer sending the same
    // message must not be able to change the lobby id or gain the host group for it.
    if (e.sender != kPeerIdSelf)
        return;
    m_broadcaster->GetPeerGroups(kPeerIdSelf) |= kGroupHost;
    m_lobbyId = static_cast<i64>(LoadU64(e.fixed));
    m_registering = 0;
}

void CNSLobby::RegistrationFailureCBHost(const SBroadcastEnvelope& e)
{
    if (e.sender == kPeerIdSelf)
        StopHosting();
}

// Starts the session and then joins the host's own players to it through the normal join path. The
// order matters: JoinRequestCBHost ignores requests while m_slotCount is 0, so the start message
// has to be posted ahead of the join.
void CNSLobby::StartHostedSession(const SNSOnlineId* ids, u64 n, u64 slotCount, const CJson& settings)
{
    PostStartSession(slotCount, settings);
    const u32 ip = m_broadcaster->GetOwnAddress().GetIp();
    // Swaps the two bytes of the port. For 0x1F90 the parts are 0x1F and 0x1F9000, and the cast to
    // 16 bits leaves 0x901F.
    const u16 port = static_cast<u16>((m_broadcaster->GetOwnAddress().GetPort() >> 8) |
                                      (m_broadcaster->GetOwnAddress().GetPort() << 8));
    // The host's own players carry all-zero login tokens, one for each id, which keeps them out of
    // the rejoin check in JoinRequestCBHost.
    std::vector<std::array<u8, 16>> tokens(n, std::array<u8, 16>{});
    JoinHost(ip, ip, port, -1, CSymbol64(), reinterpret_cast<const u8(*)[16]>(tokens.data()), ids, n, false, 0, 0);
}

void CNSLobby::PostStartSession(u64 slotCount, const CJson& settings)
{
    CString text;
    if (ReportError(DumpTail(settings, &text), kLogError) != 0)
        return;
    // The payload is the slot count in 8 bytes, the settings text and a terminator that comes from
    // the zero fill. The text "{}" gives 8 + 2 + 1 = 11 bytes.
    std::vector<u8> payload(8 + text.GetLength() + 1, 0);
    std::memcpy(payload.data(), &slotCount, 8);
    std::memcpy(payload.data() + 8, text.CStr(), text.GetLength());
    PostLocal(kMsgLobbyStartSession, "SNSLobbyStartSession", payload.data(), payload.size());
}

// Validates the request, stores the settings and builds the slot tables. Nothing is allocated
// until both the text and the slot count have passed, and a refusal leaves the lobby instead of
// keeping a half-started session.
void CNSLobby::StartSessionCBHost(const SBroadcastEnvelope& e)
{
    if (e.sender != kPeerIdSelf)
        return;
    const u64 slotCount = LoadU64(e.fixed);
    CJson settings;
    // The terminator added by PostStartSession is not part of the JSON, so it is cut from the
    // length. A tail without one is parsed whole.
    const u64 length = e.tailLength > 0 && e.tail[e.tailLength - 1] == '\0' ? e.tailLength - 1 : e.tailLength;
    const ErrCode parsed = settings.ParseText(reinterpret_cast<const char*>(e.tail), length);
    if (parsed != kOk || slotCount == 0 || slotCount > kMaxLobbySlots)
    {
        if (parsed != kOk)
            ReportError(parsed, kLogError);
        else
            ReportError(ZYR_RAISE(kCodeError, "A lobby session of %llu slots is refused (1 to %llu)",
                                  static_cast<unsigned long long>(slotCount),
                                  static_cast<unsigned long long>(kMaxLobbySlots)),
                        kLogError);
        Leave();
        return;
    }
    CJson scratch;
    // The lambda captures nothing, which is what lets it convert to the plain FStore pointer; the
    // lobby comes in as the first argument. For kind 4 it puts the text in the session's text
    // table first and stores the resulting index as the value.
    CSettingsTraversal traversal(this,
                                 [](void* lobby, u64 key, u64 kind, u64 value, const char* text)
                                 {
                                     CNSLobby* self = static_cast<CNSLobby*>(lobby);
                                     if (kind == 4)
                                         value = static_cast<u64>(self->AddSessionText(text));
                                     self->StoreSetting(key, kind, value);
                                 });
    traversal.Traverse(&scratch, &settings, "", "");
    m_isOwner = 1;
    // m_hostSlots and m_entrants are both sized to slotCount and cleared before m_slotCount is
    // set, because the other handlers take a nonzero m_slotCount as the sign that a session
    // exists.
    m_hostSlots.assign(slotCount, SNSLobbyHostSlot{});
    for (SNSLobbyHostSlot& slot : m_hostSlots)
        slot.Reset();
    m_entrants = std::make_unique<SNSLobbyEntrant[]>(slotCount);
    for (u64 slot = 0; slot < slotCount; ++slot)
        m_entrants[slot].Clear();
    m_slotCount = slotCount;
    PostLocalByte(kMsgLobbySessionStarting, "SNSLobbySessionStarting", 0);
}

void CNSLobby::SessionSuccessCBHost(const SBroadcastEnvelope& e)
{
    // The matchmaker's answer, re-posted here: a peer that learns its address from the first datagram its keys
    // let through, so the joiners the session sends can reach the host.
    if (e.sender != kPeerIdSelf)
        return;
    SNSLobbySessionSuccessFixed fixed;
    std::memcpy(&fixed, e.fixed, sizeof(fixed));
    SChannelKeys outgoing;
    SChannelKeys incoming;
    if (!DecodeSessionEndpoints(fixed, e.tail, e.tailLength, &outgoing, &incoming))
        return;
    (void)m_broadcaster->Connect(PeerAddressLearn(), &outgoing, &incoming);
}

// Puts a new connection on the waiting list until its join request arrives. This object's own
// links to a host and an alternate host are not joiners and are skipped. A locked lobby sends the
// reason before it disconnects, while the peer can still be reached.
void CNSLobby::ConnectCBHost(const SBroadcastEnvelope& e)
{
    const u64 peer = e.sender;
    if (peer == kPeerIdSelf || peer == m_hostPeer || peer == m_alternateHostPeer)
        return;
    if (m_locked != 0)
    {
        SendReason(kMsgLobbyJoinRejectedInternal, kRejectLockedOrFull, peer);
        Disconnect(peer);
        return;
    }
    // A peer gets one entry at most, so a repeated connect message neither duplicates it nor
    // restarts its timeout.
    if (FindPendingPeer(peer) < 0)
        m_pendingPeers.push_back(SPendingPeer{peer, kLobbyStepTimeout});
}

// Frees whatever the lost peer held or was waiting for. RejectPeer checks the connection itself,
// so it sends no rejection to a peer that is already gone.
void CNSLobby::DisconnectCBHost(const SBroadcastEnvelope& e)
{
    if (e.sender != kPeerIdSelf)
        RejectPeer(e.sender, kRejectDropped);
}

i64 CNSLobby::FindPendingPeer(u64 peer) const
{
    for (u64 i = 0; i < m_pendingPeers.size(); ++i)
        if (m_pendingPeers[i].peer == peer)
            return static_cast<i64>(i);
    return -1;
}

// Admits a group of n players from one machine in steps: check the request, take the peer off the
// waiting list, get slots, clear out earlier slots of the same users, then mark the new slots
// join-pending. The group is in only once AcceptPlayersSuccessCBHost confirms its player tokens.
void CNSLobby::JoinRequestCBHost(const SBroadcastEnvelope& e)
{
    const u64 n = LoadU64(e.fixed);
    const u64 sender = e.sender;
    // Each player takes 48 bytes of tail: login token, id and player token, 16 each. Dividing the
    // length instead of multiplying n keeps a huge n from overflowing past the check.
    if (n == 0 || n > e.tailLength / 48 || m_slotCount == 0)
        return;
    const i64 pending = FindPendingPeer(sender);
    // A remote peer must have connected first and be on the waiting list, so a second join request
    // from the same connection is refused. The host's own join needs no entry.
    if (sender != kPeerIdSelf && pending < 0)
    {
        SendReason(kMsgLobbyJoinRejectedInternal, kRejectUnexpected, sender);
        Disconnect(sender);
        return;
    }
    // The index found above is valid only until the list changes, so the entry is erased before
    // anything else can touch the list.
    if (pending >= 0)
        m_pendingPeers.erase(m_pendingPeers.begin() + pending);
    if (m_locked != 0)
    {
        SendReason(kMsgLobbyJoinRejectedInternal, kRejectLockedOrFull, sender);
        Disconnect(sender);
        return;
    }
    std::vector<u64> slots;
    slots.reserve(n);
    const ErrCode assigned = m_assigner.invoke != nullptr ? m_assigner.invoke(m_assigner.object, n, &slots)
                                                          : ZYR_RAISE(kCodeError, "The lobby has no slot assigner");
    // The assigner must return exactly n slots, all within m_hostSlots. Everything is checked
    // before the first slot is written, so a bad answer leaves no partly filled group.
    bool usable = assigned == kOk && slots.size() == n;
    for (u64 i = 0; usable && i < n; ++i)
        usable = slots[i] < m_hostSlots.size();
    if (!usable)
    {
        ReportError(assigned, kLogError);
        Disconnect(sender);
        return;
    }
    // The tail holds three arrays in a row, not one record per player. With n = 2 the login tokens
    // start at byte 0, the ids at 32 and the player tokens at 64, 96 bytes in all.
    const u8* loginTokens = e.tail;
    const u8* ids = e.tail + n * 16;
    const u8* playerTokens = e.tail + n * 32;
    if (m_localMode == 0)
    {
        // The same users joining again over another connection: their old slots go first. The null token is
        // every host-side slot's and matches nobody.
        for (u64 i = 0; i < n; ++i)
        {
            if (IsNullToken(loginTokens + i * 16))
                continue;
            for (u64 slot = 0; slot < m_hostSlots.size(); ++slot)
            {
                if (m_hostSlots[slot].State() == SNSLobbyHostSlot::kFree ||
                    std::memcmp(m_hostSlots[slot].loginToken, loginTokens + i * 16, 16) != 0)
                    continue;
                // The holder is read before the removal, which resets the slot record.
                const u64 holder = m_hostSlots[slot].peer;
                RemoveHostEntrant(slot);
                // A connection is dropped only when its last slot has gone and it isn't the one
                // now joining. Another machine that still has other players in the lobby stays
                // connected.
                if (holder == sender || PeerHoldsAnySlot(holder))
                    continue;
                if (holder == kPeerIdSelf)
                    LeaveSession();
                else
                    DropPeer(holder, kRejectUnexpected);
            }
        }
    }
    for (u64 i = 0; i < n; ++i)
    {
        SNSLobbyHostSlot& record = m_hostSlots[slots[i]];
        record.peer = sender;
        std::memcpy(record.loginToken, loginTokens + i * 16, 16);
        std::memcpy(record.playerToken, playerTokens + i * 16, 16);
        // Replaces the slot's state but keeps its kMoving bit, so a move that is under way into
        // this slot isn't forgotten.
        record.state = (record.state & SNSLobbyHostSlot::kMoving) | SNSLobbyHostSlot::kJoinPending;
        record.secondsLeft = kLobbyStepTimeout;
        if (slots[i] < m_slotCount)
            std::memcpy(&m_entrants[slots[i]].id, ids + i * 16, 16);
    }
    if (m_localMode != 0)
    {
        // Local mode has nobody to confirm the players, so the host posts the confirmation itself
        // in the same layout: the count, then the player tokens. Two players make 8 + 32 = 40
        // bytes.
        std::vector<u8> payload(8 + n * 16);
        std::memcpy(payload.data(), &n, 8);
        std::memcpy(payload.data() + 8, playerTokens, n * 16);
        PostLocal(kMsgLobbyAcceptPlayersSuccess, "SNSLobbyAcceptPlayersSuccess", payload.data(), payload.size());
    }
    else if (CNSPlatformLobby* platform = PlatformLobby())
        platform->AcceptPlayers(n, reinterpret_cast<const u8(*)[16]>(playerTokens));
}

// Adds one more player for a machine that is already a member. The tail starts with the 16-byte
// player token, and the slot stays add-pending until AcceptPlayersSuccessCBHost confirms that
// token.
void CNSLobby::AddEntrantRequestCBHost(const SBroadcastEnvelope& e)
{
    const u64 sender = e.sender;
    if (e.tailLength < 16 || m_slotCount == 0 || !IsMember(sender))
        return;
    std::vector<u64> slots;
    slots.reserve(1);
    // A locked lobby, a missing or failing assigner and an unusable slot all end in the same
    // rejection. The sender stays connected, since its other players are still in the lobby.
    const bool assigned = m_locked == 0 && m_assigner.invoke != nullptr &&
                          m_assigner.invoke(m_assigner.object, 1, &slots) == kOk && slots.size() == 1 &&
                          slots[0] < m_hostSlots.size();
    if (!assigned)
    {
        SendReason(kMsgLobbyAddEntrantRejected, kRejectLockedOrFull, sender);
        return;
    }
    SNSLobbyHostSlot& record = m_hostSlots[slots[0]];
    record.peer = sender;
    std::memcpy(record.playerToken, e.tail, 16);
    record.state = (record.state & SNSLobbyHostSlot::kMoving) | SNSLobbyHostSlot::kAddPending;
    record.secondsLeft = kLobbyStepTimeout;
    if (m_localMode != 0)
    {
        u8 payload[8 + 16];
        const u64 one = 1;
        std::memcpy(payload, &one, 8);
        std::memcpy(payload + 8, e.tail, 16);
        PostLocal(kMsgLobbyAcceptPlayersSuccess, "SNSLobbyAcceptPlayersSuccess", payload, sizeof(payload));
    }
    else if (CNSPlatformLobby* platform = PlatformLobby())
        platform->AcceptPlayers(1, reinterpret_cast<const u8(*)[16]>(e.tail));
}

// Searches upwards from the given slot, whatever state the slots are in, and returns -1 when none
// matches. A start at or past the end finds nothing.
i64 CNSLobby::FindHostSlotByPlayerToken(const u8 (&token)[16], u64 from) const
{
    for (u64 slot = from; slot < m_hostSlots.size(); ++slot)
        if (std::memcmp(m_hostSlots[slot].playerToken, token, 16) == 0)
            return static_cast<i64>(slot);
    return -1;
}

// Completes the pending slots whose player tokens were confirmed. Added entrants are answered one
// by one inside the loop; a joining group is collected and then gets the lobby's whole state in a
// single batch, followed by the owner slot.
void CNSLobby::AcceptPlayersSuccessCBHost(const SBroadcastEnvelope& e)
{
    if (e.sender != kPeerIdSelf || m_slotCount == 0)
        return;
    const u64 n = LoadU64(e.fixed);
    if (n > e.tailLength / 16)
        return;
    u64 joiner = kPeerIdInvalid;
    std::vector<u64> joined;
    u64 search = 0;
    for (u64 i = 0; i < n; ++i)
    {
        u8 token[16];
        std::memcpy(token, e.tail + i * 16, 16);
        // The search resumes at the last match, so the tokens are expected in ascending slot
        // order. A token whose slot is no longer there is handed back to the platform lobby with
        // RemovePlayer.
        const i64 found = FindHostSlotByPlayerToken(token, search);
        if (found < 0)
        {
            search = m_hostSlots.size();
            if (CNSPlatformLobby* platform = PlatformLobby())
                platform->RemovePlayer(token);
            continue;
        }
        const u64 slot = static_cast<u64>(found);
        search = slot;
        SNSLobbyHostSlot& record = m_hostSlots[slot];
        switch (record.State())
        {
        case SNSLobbyHostSlot::kJoinPending:
            joiner = record.peer;
            joined.push_back(slot);
            record.secondsLeft = kLobbyStepTimeout;
            // The host's own players are finished at once, while a remote player moves to
            // kAccepted with a fresh timeout.
            record.state = (record.state & SNSLobbyHostSlot::kMoving) |
                           (joiner == kPeerIdSelf ? SNSLobbyHostSlot::kJoined : SNSLobbyHostSlot::kAccepted);
            break;
        case SNSLobbyHostSlot::kAddPending:
            SendSlot(kMsgLobbyAddEntrantAccepted, slot, record.peer);
            // The first entrant of a lobby without an owner becomes its owner, by a message the
            // host sends to itself.
            if (m_ownerSlot == -1)
                SendSlot(kMsgLobbyPassOwnership, slot, kPeerIdSelf);
            record.secondsLeft = kLobbyStepTimeout;
            record.state = (record.state & SNSLobbyHostSlot::kMoving) |
                           (record.peer == kPeerIdSelf ? SNSLobbyHostSlot::kJoined : SNSLobbyHostSlot::kAccepted);
            break;
        case SNSLobbyHostSlot::kJoined:
            return;
        default:
            RemoveHostEntrant(slot);
            return;
        }
    }
    // A reply that confirmed only added entrants has no joiner, and their answers have already
    // gone out.
    if (joiner == kPeerIdInvalid || joined.empty())
        return;
    // Membership of this group is what makes the chat, voice and slot change relays reach the
    // peer, and what Leave uses to find the machines to drop.
    m_broadcaster->GetPeerGroups(joiner) |= kGroupMember;
    if (joiner != kPeerIdSelf)
    {
        // The setup tail begins with 24 bytes per setting: key, kind and value. Then come three
        // 32-bit counters, the text offsets, the character count and the characters. Two settings,
        // two offsets and 10 characters take 48 + 12 + 8 + 4 + 10 = 82 bytes.
        std::vector<u8> tail(m_settings.size() * 24);
        for (u64 i = 0; i < m_settings.size(); ++i)
        {
            std::memcpy(tail.data() + i * 24, &m_settings[i].first, 8);
            std::memcpy(tail.data() + i * 24 + 8, &m_settings[i].second.kind, 8);
            std::memcpy(tail.data() + i * 24 + 16, &m_settings[i].second.value, 8);
        }
        const u32 header[3] = {m_textsAdded, m_textsFree, static_cast<u32>(m_textOffsets.size())};
        const u8* headerBytes = reinterpret_cast<const u8*>(header);
        tail.insert(tail.end(), headerBytes, headerBytes + sizeof(header));
        const u8* offsetBytes = reinterpret_cast<const u8*>(m_textOffsets.data());
        tail.insert(tail.end(), offsetBytes, offsetBytes + m_textOffsets.size() * 4);
        const u32 charCount = static_cast<u32>(m_textChars.size());
        const u8* countBytes = reinterpret_cast<const u8*>(&charCount);
        tail.insert(tail.end(), countBytes, countBytes + 4);
        tail.insert(tail.end(), m_textChars.begin(), m_textChars.end());
        // The slot and setting counts travel in the fixed part; the setting count tells the reader
        // where the 24-byte records end and the text table begins.
        const u64 fixed[2] = {m_hostSlots.size(), m_settings.size()};
        m_broadcaster->AddToBatch(kMsgLobbyJoinSetup.Value(), fixed, sizeof(fixed), tail.data(), tail.size());
    }
    // Sends the state of the occupied slots except the joiner's own. These go into the batch after
    // the setup and before the acceptance, so the joiner has the other entrants by the time it
    // reads that it is in.
    for (u64 slot = 0; slot < m_hostSlots.size(); ++slot)
        if (m_hostSlots[slot].peer != kPeerIdInvalid && m_hostSlots[slot].peer != joiner)
            BatchEntrantState(slot);
    BatchOwnerState();
    const u64 count = joined.size();
    m_broadcaster->AddToBatch(kMsgLobbyJoinAccepted.Value(), &count, sizeof(count), joined.data(), count * 8);
    m_broadcaster->SendBatch(joiner, 1.0f, ~0ull);
    // With no owner yet, the first slot of the group takes ownership. Otherwise only the joiner
    // needs telling who the owner is.
    if (m_ownerSlot == -1)
        SendSlot(kMsgLobbyPassOwnership, joined[0], kPeerIdSelf);
    else
    {
        const i64 owner = m_ownerSlot;
        SendTo(kMsgLobbyPassOwnership, &owner, sizeof(owner), nullptr, 0, joiner);
    }
}

// Undoes pending slots whose tokens were refused. A refused join costs the whole machine its
// place, while a refused added entrant only gets a rejection and its machine stays. The refusal
// code is passed on as the reason, cut to one byte.
void CNSLobby::AcceptPlayersFailureCBHost(const SBroadcastEnvelope& e)
{
    if (e.sender != kPeerIdSelf || m_slotCount == 0)
        return;
    const u64 code = LoadU64(e.fixed);
    const u64 n = LoadU64(static_cast<const u8*>(e.fixed) + 8);
    if (n == 0 || n > e.tailLength / 16)
        return;
    u64 search = 0;
    for (u64 i = 0; i < n; ++i)
    {
        u8 token[16];
        std::memcpy(token, e.tail + i * 16, 16);
        const i64 found = FindHostSlotByPlayerToken(token, search);
        if (found < 0)
        {
            search = m_hostSlots.size();
            if (CNSPlatformLobby* platform = PlatformLobby())
                platform->RemovePlayer(token);
            continue;
        }
        search = static_cast<u64>(found);
        SNSLobbyHostSlot& record = m_hostSlots[search];
        const u64 peer = record.peer;
        if (record.State() == SNSLobbyHostSlot::kJoinPending)
        {
            if (peer == kPeerIdSelf)
                LeaveSession();
            else
                DropPeer(peer, static_cast<u8>(code));
        }
        else if (record.State() == SNSLobbyHostSlot::kAddPending)
            SendReason(kMsgLobbyAddEntrantRejected, static_cast<u8>(code), peer);
        m_hostSlots[search].state &= ~SNSLobbyHostSlot::kStateMask;
    }
}

// Free slots carry kPeerIdInvalid, so asking about that id must answer false instead of matching
// them.
bool CNSLobby::PeerHoldsAnySlot(u64 peer) const
{
    for (const SNSLobbyHostSlot& record : m_hostSlots)
        if (record.peer == peer && peer != kPeerIdInvalid)
            return true;
    return false;
}

// Frees one slot, announces the removal to the host itself and passes ownership on if the owner's
// slot went. It never disconnects the peer; callers check PeerHoldsAnySlot and decide that
// themselves.
void CNSLobby::RemoveHostEntrant(u64 slot)
{
    if (slot >= m_hostSlots.size())
        return;
    // The platform lobby is told first because the reset below wipes the player token it needs.
    if (CNSPlatformLobby* platform = PlatformLobby())
        platform->RemovePlayer(m_hostSlots[slot].playerToken);
    m_hostSlots[slot].Reset();
    SendSlot(kMsgLobbyEntrantRemoved, slot, kPeerIdSelf);
    if (m_ownerSlot != static_cast<i64>(slot))
        return;
    // The lowest occupied slot becomes the new owner, or -1 if none is left. If slot 0 owned the
    // lobby and slots 2 and 3 are held, 2 takes over. This runs after the reset so that the
    // removed slot is not a candidate.
    i64 owner = -1;
    for (u64 i = 0; i < m_hostSlots.size() && owner < 0; ++i)
        if (m_hostSlots[i].peer != kPeerIdInvalid)
            owner = static_cast<i64>(i);
    SetOwnerSlot(owner);
    m_ownershipChanged = 1;
}

// Takes everything a peer holds or waits for away from it, without closing its connection. Each
// add-pending slot gets its own rejection, but a joining group gets a single one at the end,
// however many slots it had.
void CNSLobby::RejectPeer(u64 peer, u8 reason)
{
    const i64 pending = FindPendingPeer(peer);
    if (pending >= 0)
        m_pendingPeers.erase(m_pendingPeers.begin() + pending);
    // FindPeer is checked first so that IsPeerConnected is asked only about a peer the broadcaster
    // still knows.
    const bool connected = peer != kPeerIdSelf && m_broadcaster->FindPeer(peer) != nullptr &&
                           m_broadcaster->IsPeerConnected(peer);
    bool joinPending = false;
    for (u64 slot = 0; slot < m_hostSlots.size(); ++slot)
    {
        if (m_hostSlots[slot].peer != peer)
            continue;
        if (m_hostSlots[slot].State() == SNSLobbyHostSlot::kAddPending && connected)
            SendReason(kMsgLobbyAddEntrantRejected, reason, peer);
        // The state has to be noted before RemoveHostEntrant resets the slot.
        joinPending = joinPending || m_hostSlots[slot].State() == SNSLobbyHostSlot::kJoinPending;
        RemoveHostEntrant(slot);
    }
    if (joinPending && connected)
        SendReason(kMsgLobbyJoinRejectedInternal, reason, peer);
}

// The rejection goes out before the disconnect; in the reverse order RejectPeer would find the
// peer unconnected and send no reason.
void CNSLobby::DropPeer(u64 peer, u8 reason)
{
    RejectPeer(peer, reason);
    Disconnect(peer);
}

// Adds the same message that SendEntrantState sends to the batch being built, so it leaves with
// the next SendBatch.
void CNSLobby::BatchEntrantState(u64 slot)
{
    if (slot >= m_slotCount)
        return;
    const SNSLobbyEntrant& entrant = m_entrants[slot];
    SNSLobbyEntrantStateFixed state = {};
    state.slot = slot;
    state.id = entrant.id;
    std::memcpy(state.idText, entrant.idText, sizeof(state.idText));
    std::memcpy(state.name, entrant.name, sizeof(state.name));
    CString text;
    ReportError(DumpTail(entrant.data, &text), kLogError);
    // The terminator is sent only when there is text: "{}" gives a tail of 3 bytes, no data gives
    // 0 and not a lone terminator.
    const u64 tailSize = text.GetLength() != 0 ? text.GetLength() + 1 : 0;
    m_broadcaster->AddToBatch(kMsgLobbyEntrantState.Value(), &state, sizeof(state), text.CStr(), tailSize);
}

void CNSLobby::BatchOwnerState()
{
    CString text;
    ReportError(DumpTail(m_lobbySettings, &text), kLogError);
    // A joiner is sent nothing when there are no lobby settings. SendOwnerState differs here: it
    // still sends the message, with an empty tail.
    if (text.GetLength() == 0)
        return;
    const u8 reserved = 0;
    m_broadcaster->AddToBatch(kMsgLobbyOwnerState.Value(), &reserved, 1, text.CStr(), text.GetLength() + 1);
}

void CNSLobby::SendEntrantState(u64 slot, u64 peer)
{
    if (slot >= m_slotCount)
        return;
    const SNSLobbyEntrant& entrant = m_entrants[slot];
    SNSLobbyEntrantStateFixed state = {};
    state.slot = slot;
    state.id = entrant.id;
    std::memcpy(state.idText, entrant.idText, sizeof(state.idText));
    std::memcpy(state.name, entrant.name, sizeof(state.name));
    CString text;
    ReportError(DumpTail(entrant.data, &text), kLogError);
    const u64 tailSize = text.GetLength() != 0 ? text.GetLength() + 1 : 0;
    SendTo(kMsgLobbyEntrantState, &state, sizeof(state), text.CStr(), tailSize, peer);
}

void CNSLobby::SendOwnerState(u64 peer)
{
    CString text;
    ReportError(DumpTail(m_lobbySettings, &text), kLogError);
    const u8 reserved = 0;
    SendTo(kMsgLobbyOwnerState, &reserved, 1, text.CStr(), text.GetLength() != 0 ? text.GetLength() + 1 : 0, peer);
}

void CNSLobby::SmiteEntrantCBHost(const SBroadcastEnvelope& e)
{
    const u64 slot = LoadU64(e.fixed);
    if (slot >= m_hostSlots.size())
        return;
    const u64 holder = m_hostSlots[slot].peer;
    // Only the host itself, the owner's machine or the slot's own machine may remove an entrant.
    if (e.sender != kPeerIdSelf && e.sender != holder && !(m_ownerSlot >= 0 && e.sender == GetOwnerPeer()))
        return;
    if (holder == kPeerIdInvalid)
        return;
    RemoveHostEntrant(slot);
    // A machine with other players in the lobby loses just this slot; what follows applies to its
    // last one.
    if (PeerHoldsAnySlot(holder))
        return;
    if (holder == m_hostPeer)
    {
        // The alternate host moves up when the main one leaves, and the disconnect message is
        // posted only if there was no alternate to take over.
        m_hostPeer = m_alternateHostPeer;
        m_alternateHostPeer = kPeerIdInvalid;
        if (m_hostPeer == kPeerIdInvalid)
            PostLocalByte(kMsgLobbyHostDisconnected, "SNSLobbyHostDisconnected", 0);
    }
    if (holder == kPeerIdSelf)
        LeaveSession();
    else
        DropPeer(holder, kRejectDropped);
}

// Starts a move but doesn't finish it: the target slot is reserved with the peer and the kMoving
// bit, and the peer is asked to change. The source keeps its tokens and state until
// EntrantSlotChangeDoneCBHost gets the answer.
void CNSLobby::MoveEntrant(u64 from, u64 to)
{
    if (from >= m_hostSlots.size() || to >= m_hostSlots.size() || from == to ||
        m_hostSlots[to].State() != SNSLobbyHostSlot::kFree)
        return;
    m_hostSlots[to].peer = m_hostSlots[from].peer;
    m_hostSlots[to].state |= SNSLobbyHostSlot::kMoving;
    const u64 slots[2] = {from, to};
    SendTo(kMsgLobbyEntrantSlotChanged, slots, sizeof(slots), nullptr, 0, m_hostSlots[to].peer);
}

void CNSLobby::EntrantSlotChangeDoneCBHost(const SBroadcastEnvelope& e)
{
    const u64 from = LoadU64(e.fixed);
    const u64 to = LoadU64(static_cast<const u8*>(e.fixed) + 8);
    // The kMoving bit proves that MoveEntrant started this move, and the sender must be the
    // machine holding the source slot, so a peer can't move itself or others unasked.
    if (from >= m_hostSlots.size() || to >= m_hostSlots.size() || from == to || to >= m_slotCount ||
        (m_hostSlots[to].state & SNSLobbyHostSlot::kMoving) == 0 || e.sender != m_hostSlots[from].peer)
        return;
    SNSLobbyHostSlot& target = m_hostSlots[to];
    const SNSLobbyHostSlot& source = m_hostSlots[from];
    target.peer = source.peer;
    std::memcpy(target.loginToken, source.loginToken, 16);
    std::memcpy(target.playerToken, source.playerToken, 16);
    // The target takes over the source's state, which also ends its own kMoving mark, unless the
    // source was itself reserved for another move.
    target.state = source.state & (SNSLobbyHostSlot::kStateMask | SNSLobbyHostSlot::kMoving);
    target.secondsLeft = source.secondsLeft;
    m_hostSlots[from].Reset();
    const u64 slots[2] = {from, to};
    // When a remote player moved, the host still has to move its own entrant record and tell its
    // local listeners. When the host's own player moved, it has already received the change
    // message from MoveEntrant.
    if (e.sender != kPeerIdSelf)
    {
        MoveEntrantRecord(from, to);
        PostLocal(kMsgLobbyEntrantSlotChanged, "SNSLobbyEntrantSlotChanged", slots, sizeof(slots));
    }
    // The mover is left out because it was the first to be told.
    for (u64 peer = m_broadcaster->NextPeer(kPeerIdSelf); peer != kPeerIdInvalid; peer = m_broadcaster->NextPeer(peer))
        if (peer != e.sender && (m_broadcaster->GetPeerGroups(peer) & kGroupMember) != 0)
            SendTo(kMsgLobbyEntrantSlotChanged, slots, sizeof(slots), nullptr, 0, peer);
}

// Relays a member's chat line to the member peers with no exception for the sender, so a remote
// sender gets its own line back.
void CNSLobby::ChatEntryCBHost(const SBroadcastEnvelope& e)
{
    if (!IsMember(e.sender))
        return;
    for (u64 peer = m_broadcaster->NextPeer(kPeerIdSelf); peer != kPeerIdInvalid; peer = m_broadcaster->NextPeer(peer))
        if ((m_broadcaster->GetPeerGroups(peer) & kGroupMember) != 0)
            SendTo(kMsgLobbyChatEntry, e.fixed, 8, e.tail, e.tailLength, peer);
}

void CNSLobby::VoiceEntryCBHost(const SBroadcastEnvelope& e)
{
    i32 senderSlot;
    u32 mask;
    std::memcpy(&senderSlot, e.fixed, 4);
    std::memcpy(&mask, static_cast<const u8*>(e.fixed) + 4, 4);
    // Only the machine that holds the sender slot may speak for it.
    if (e.tailLength == 0 || senderSlot < 0 || static_cast<u64>(senderSlot) >= m_hostSlots.size() ||
        m_hostSlots[static_cast<u64>(senderSlot)].peer != e.sender)
        return;
    for (u64 peer = m_broadcaster->NextPeer(kPeerIdSelf); peer != kPeerIdInvalid; peer = m_broadcaster->NextPeer(peer))
    {
        if ((m_broadcaster->GetPeerGroups(peer) & kGroupMember) == 0)
            continue;
        // Builds the set of slots this peer holds and keeps those the speaker addressed. A peer in
        // slots 1 and 3 has bits 0xA; with mask 0x6 it receives 0x2, and with mask 0x4 nothing is
        // sent. The modulo keeps the shift below the width of the 32-bit value.
        u32 bits = 0;
        for (u64 slot = 0; slot < m_hostSlots.size(); ++slot)
            if (m_hostSlots[slot].peer == peer)
                bits |= 1u << (slot % 32);
        if ((bits & mask) == 0)
            continue;
        u8 fixed[8];
        const u32 reduced = bits & mask;
        std::memcpy(fixed, &senderSlot, 4);
        std::memcpy(fixed + 4, &reduced, 4);
        SendTo(kMsgLobbyVoiceEntry, fixed, sizeof(fixed), e.tail, e.tailLength, peer);
    }
}

// Closes the session from the inside out: own players, waiting peers, members, then the platform
// lobby. Registration as a host is left alone; StopHosting ends that.
void CNSLobby::Leave()
{
    LeaveSession();
    // The loop ends because each pass removes the front entry: by hand for the host itself, and
    // inside RejectPeer for a remote peer.
    while (!m_pendingPeers.empty())
    {
        const u64 peer = m_pendingPeers.front().peer;
        if (peer == kPeerIdSelf)
        {
            m_pendingPeers.erase(m_pendingPeers.begin());
            LeaveSession();
        }
        else
            DropPeer(peer, kRejectClosing);
    }
    // Members are collected first, since dropping a peer while walking the broadcaster's peers
    // would change the list under the walk.
    std::vector<u64> members;
    for (u64 peer = m_broadcaster->NextPeer(kPeerIdSelf); peer != kPeerIdInvalid; peer = m_broadcaster->NextPeer(peer))
        if ((m_broadcaster->GetPeerGroups(peer) & kGroupMember) != 0)
            members.push_back(peer);
    for (u64 peer : members)
    {
        m_broadcaster->GetPeerGroups(peer) &= ~kGroupMember;
        DropPeer(peer, kRejectDropped);
    }
    if (CNSPlatformLobby* platform = PlatformLobby(); platform != nullptr && m_isHost != 0)
        platform->Close();
    m_locked = 0;
    m_hostSlots.clear();
}

// Undoes RegisterHost and the group granted on success. The m_isHost check makes a second call
// harmless, for instance when a registration failure arrives after hosting has already stopped.
void CNSLobby::StopHosting()
{
    if (m_isHost == 0)
        return;
    m_broadcaster->GetPeerGroups(kPeerIdSelf) &= ~kGroupHost;
    if (CNSPlatformLobby* platform = PlatformLobby())
        platform->Unregister();
    RemoveHandlers(&m_hostListeners);
    m_assigner = SNSSlotAssigner{};
    m_registering = 0;
    m_lobbyId = -1;
    m_sessionIdText[0] = '\0';
    m_isHost = 0;
    m_localMode = 0;
}
} // namespace NZyrEngine
