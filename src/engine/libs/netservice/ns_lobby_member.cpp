// The members' side of the lobby protocol and the handlers host and members share.
#include "base/byte_order.h"
#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "containers/fixed_string.h"
#include "containers/text_string.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "netservice/ns_user.h"
#include "netservice/platform_lobby.h"
#include "os/sys_uuid.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Copies a text field of a message into a field of the entrant, always terminated within the field.
template <u64 N> void CopyField(char (&out)[N], const char* field, u64 fieldSize)
{
    // The scan ends with the field, so the incoming text need not be terminated. Copying a 17-byte
    // field into 17 bytes looks at no more than 16, which leaves room for the terminator.
    const u64 length = strnlen(field, fieldSize < N ? fieldSize : N - 1);
    std::memcpy(out, field, length);
    std::memset(out + length, 0, N - length);
}

SNetAddress MakeAddress(u32 ip, u16 port)
{
    SNetIpPort ipPort;
    ipPort.ip = ip;
    ipPort.port = htons(port);
    return SNetAddress::FromIpPort(ipPort);
}
} // namespace

// Starts a join: stores what the later steps need, opens the host connection and asks for player
// sessions. The request itself leaves from SendJoinRequest once the matchmaker has answered. The
// tokens array must hold n entries.
void CNSLobby::JoinHost(u32 addressA, u32 addressB, u16 port, i64 lobbyId, CSymbol64 provider,
                        const u8 (*tokens)[16], const SNSOnlineId* ids, u64 n, bool crossplay, u64, u64)
{
    RegisterPeerHandlers();
    m_lobbyId = lobbyId;
    m_localEntrants = n;
    m_joinTokens.assign(n, {});
    // A null ids pointer leaves the list empty even when n is not 0; SendJoinRequest takes its
    // count from this list.
    m_joinIds.assign(ids, ids + (ids != nullptr ? n : 0));
    for (u64 i = 0; i < n; ++i)
        std::memcpy(m_joinTokens[i].data(), tokens[i], 16);
    m_playerTokens.assign(n, {});
    if (m_isHost != 0)
    {
        // The host joins its own session without a connection, so it sends itself the notice that
        // ConnectCBPeer posts for a real one.
        m_hostPeer = kPeerIdSelf;
        const u64 self = kPeerIdSelf;
        SendTo(kMsgLobbyHostConnected, &self, sizeof(self), nullptr, 0, kPeerIdSelf);
    }
    else
    {
        const SNetAddress x = MakeAddress(addressA, port);
        const SNetAddress y = MakeAddress(addressB, port);
        // Both addresses are tried at once and ConnectCBPeer keeps the one that connects first.
        // Equal addresses get a single attempt.
        m_hostPeer = m_broadcaster->Connect(y, nullptr, nullptr);
        if (addressA != addressB)
            m_alternateHostPeer = m_broadcaster->Connect(x, nullptr, nullptr);
    }
    // Has to be set before the request below, since the answer's handler reads it to tell a join
    // from an added entrant.
    m_joining = 1;
    // Local mode does without the matchmaker and makes up its own player tokens.
    if (m_localMode != 0)
    {
        PostLocalJoinRequest(n, ids);
        return;
    }
    // The player sessions come from the matchmaker; its answer sends the join request.
    u64 fixed[4] = {static_cast<u64>(lobbyId), provider.Value(), n, crossplay ? 1ull : 0ull};
    SendToMatchmaker(kMsgPlayerSessionsRequest, fixed, sizeof(fixed), ids, n * sizeof(SNSOnlineId));
}

// Builds the payload of a join request with fresh UUIDs as player tokens and the join tokens left
// at zero. For n = 2 the ids start at byte 40, the UUIDs at 72, and the whole is 104 bytes.
void CNSLobby::PostLocalJoinRequest(u64 n, const SNSOnlineId* ids)
{
    std::vector<u8> payload(8 + n * 48, 0);
    std::memcpy(payload.data(), &n, sizeof(n));
    if (n != 0)
        std::memcpy(payload.data() + 8 + n * 16, ids, n * sizeof(SNSOnlineId));
    for (u64 i = 0; i < n; ++i)
    {
        u8 uuid[16];
        const ErrCode created = CSysUuid::Create(uuid);
        if (created != kOk)
        {
            // One failed UUID abandons the whole request, so a partly filled one is not posted.
            ReportError(created, kLogError);
            return;
        }
        std::memcpy(payload.data() + 8 + n * 32 + i * 16, uuid, 16);
    }
    PostLocal(kMsgLobbyJoinRequest, "SNSLobbyJoinRequest", payload.data(), payload.size());
}

// Lays the tail out as three blocks, not as records per player: the join tokens, then the ids,
// then the player tokens, each 16 bytes per player. An index means the same player in each block,
// and JoinAcceptedCBPeer relies on that order for its slots.
void CNSLobby::SendJoinRequest()
{
    const u64 n = m_joinIds.size();
    std::vector<u8> tail(n * 48);
    for (u64 i = 0; i < n; ++i)
    {
        std::memcpy(tail.data() + i * 16, m_joinTokens[i].data(), 16);
        std::memcpy(tail.data() + n * 16 + i * 16, &m_joinIds[i], 16);
        std::memcpy(tail.data() + n * 32 + i * 16, m_playerTokens[i].data(), 16);
    }
    SendTo(kMsgLobbyJoinRequest, &n, sizeof(n), tail.data(), tail.size(), m_hostPeer);
    // While the race between the two addresses is undecided, the request goes to both.
    if (m_alternateHostPeer != kPeerIdInvalid)
        SendTo(kMsgLobbyJoinRequest, &n, sizeof(n), tail.data(), tail.size(), m_alternateHostPeer);
}

// Returns the object to the state without a session: handlers first, then connections, then the
// data. It is used for a wanted leave as well as for a rejection or a lost host.
void CNSLobby::LeaveSession()
{
    if ((m_broadcaster->GetPeerGroups(kPeerIdSelf) & kGroupMember) != 0 || m_joining != 0)
    {
        m_broadcaster->GetPeerGroups(kPeerIdSelf) &= ~kGroupMember;
        RemoveHandlers(&m_peerListeners);
    }
    if (m_hostPeer != kPeerIdInvalid)
    {
        // Copied because m_hostPeer is reset below, and sent to this machine before the connection
        // is dropped.
        const u64 left = m_hostPeer;
        SendTo(kMsgLobbyLeft, &left, sizeof(left), nullptr, 0, kPeerIdSelf);
        if (m_hostPeer != kPeerIdSelf)
            Disconnect(m_hostPeer);
        CancelConnect(m_alternateHostPeer);
        m_hostPeer = kPeerIdInvalid;
        m_alternateHostPeer = kPeerIdInvalid;
    }
    m_joining = 0;
    // A host keeps its lobby id, lock and session text, because leaving as a member does not end
    // the lobby it hosts.
    if (m_isHost == 0)
    {
        m_locked = 0;
        m_lobbyId = -1;
        m_sessionIdText[0] = '\0';
    }
    m_localEntrants = 0;
    m_ownerSlot = -1;
    m_ownershipChanged = 0;
    m_ownerData.clear();
    m_settings.clear();
    m_textsAdded = 0;
    m_textsFree = 0;
    m_textOffsets.clear();
    m_textChars.clear();
    ReportError(m_lobbySettings.ParseText("", 0), kLogError);
    m_isOwner = 0;
    m_lobbySettingsChanged = 0;
    // The array and its count go together: handlers test a slot against m_slotCount before they
    // touch m_entrants.
    m_entrants.reset();
    m_slotCount = 0;
}

// Asks for one more local entrant. Local mode posts the request with a token made here and does
// not look at user; otherwise the matchmaker is asked for a single session, and its answer sends
// the request to the host.
void CNSLobby::AddEntrant(CNSUser* user)
{
    if (m_localMode != 0)
    {
        u8 uuid[16];
        const ErrCode created = CSysUuid::Create(uuid);
        if (created != kOk)
        {
            ReportError(created, kLogError);
            return;
        }
        std::vector<u8> payload(1 + 16, 0);
        std::memcpy(payload.data() + 1, uuid, 16);
        PostLocal(kMsgLobbyAddEntrantRequest, "SNSLobbyAddEntrantRequest", payload.data(), payload.size());
        return;
    }
    if (user == nullptr)
        return;
    // The same four words JoinHost sends, with a count of 1 and the crossplay word fixed at 1.
    const u64 fixed[4] = {static_cast<u64>(m_lobbyId), ProviderSymbolOfWord(user->GetProviderWord()).Value(), 1, 1};
    const SNSOnlineId id{user->GetProviderWord(), user->GetAccountId()};
    SendToMatchmaker(kMsgPlayerSessionsRequest, fixed, sizeof(fixed), &id, sizeof(id));
}

void CNSLobby::SmiteEntrant(u64 slot)
{
    // A host addresses the request to itself, so both roles go through the same message.
    SendSlot(kMsgLobbySmiteEntrant, slot, m_isHost != 0 ? kPeerIdSelf : m_hostPeer);
}

void CNSLobby::LockEntrants()
{
    // Posts a request without touching m_locked; LockEntrantsCB sets the flag and does the
    // relaying.
    if (m_locked == 0)
        PostLocalByte(kMsgLobbyLockEntrants, "SNSLobbyLockEntrants", 0);
}

void CNSLobby::UnlockEntrants()
{
    // Mirrors LockEntrants, with the flag cleared in UnlockEntrantsCB.
    if (m_locked != 0)
        PostLocalByte(kMsgLobbyUnlockEntrants, "SNSLobbyUnlockEntrants", 0);
}

void CNSLobby::SendVoice(i32 senderSlot, const void* data, u64 size, u32 audienceMask)
{
    // An empty audience mask means no listener, so nothing is sent.
    if (m_hostPeer == kPeerIdInvalid || data == nullptr || size == 0 || audienceMask == 0)
        return;
    u8 fixed[8];
    std::memcpy(fixed, &senderSlot, 4);
    std::memcpy(fixed + 4, &audienceMask, 4);
    SendTo(kMsgLobbyVoiceEntry, fixed, sizeof(fixed), data, size, m_hostPeer);
}

// ---- Host connection ----

void CNSLobby::ConnectCBPeer(const SBroadcastEnvelope& e)
{
    const u64 peer = e.sender;
    // Settles the race JoinHost began: the first address to connect becomes the host and the other
    // attempt is cancelled. A connection that belongs to neither attempt is left alone.
    if (peer == m_alternateHostPeer)
    {
        // The old attempt is cancelled before its id is overwritten on the next line.
        if (m_hostPeer != kPeerIdInvalid)
            CancelConnect(m_hostPeer);
        m_hostPeer = m_alternateHostPeer;
    }
    else if (peer == m_hostPeer)
        CancelConnect(m_alternateHostPeer);
    else
        return;
    // From here on there is one host peer, and SendJoinRequest no longer sends twice.
    m_alternateHostPeer = kPeerIdInvalid;
    m_broadcaster->GetPeerGroups(peer) |= kGroupHost;
    PostLocal(kMsgLobbyHostConnected, "SNSLobbyHostConnected", &peer, sizeof(peer));
}

void CNSLobby::LostHostAttempt(u64 peer, CSymbol64 event)
{
    // Losing one of two attempts is not reported. If the main one fails first, the alternate takes
    // its place below; only when that one is lost too does the front end hear of it, with the
    // event of the last loss.
    if (peer == m_alternateHostPeer)
    {
        m_alternateHostPeer = kPeerIdInvalid;
        return;
    }
    // The check for the invalid id matters while no host is set, when an invalid sender would
    // equal m_hostPeer.
    if (peer != m_hostPeer || peer == kPeerIdInvalid)
        return;
    m_hostPeer = m_alternateHostPeer;
    m_alternateHostPeer = kPeerIdInvalid;
    if (m_hostPeer == kPeerIdInvalid)
        PostLocalByte(event, event == kMsgLobbyHostConnectFailed ? "SNSLobbyHostConnectFailed"
                                                                 : "SNSLobbyHostDisconnected",
                      0);
}

void CNSLobby::ConnectFailedCBPeer(const SBroadcastEnvelope& e)
{
    LostHostAttempt(e.sender, kMsgLobbyHostConnectFailed);
}

void CNSLobby::DisconnectCBPeer(const SBroadcastEnvelope& e)
{
    LostHostAttempt(e.sender, kMsgLobbyHostDisconnected);
}

void CNSLobby::HostDisconnectedCBPeer(const SBroadcastEnvelope&)
{
    LeaveSession();
}

// ---- The join batch ----

void CNSLobby::JoinSetupCBPeer(const SBroadcastEnvelope& e)
{
    // A set-up is taken from the chosen host alone, and only while a join is under way; other
    // senders are disconnected.
    if (e.sender != m_hostPeer || m_joining == 0)
    {
        Disconnect(e.sender);
        return;
    }
    // The tail holds the settings at 24 bytes each, a header of three 4-byte words, the text
    // offsets, a character count and the characters. It is read and checked completely before a
    // member field changes.
    const u64 slotCount = LoadU64(e.fixed);
    const u64 settingCount = LoadU64(static_cast<const u8*>(e.fixed) + 8);
    // Refused whole (nothing kept): too many slots, settings past the tail, a text list that does not fit, or
    // text offsets outside the characters.
    if (slotCount == 0 || slotCount > kMaxLobbySlots || settingCount > e.tailLength / 24)
    {
        ReportError(ZYR_RAISE(kCodeError, "Lobby set-up refused: %llu slots, %llu settings in %llu bytes",
                              static_cast<unsigned long long>(slotCount),
                              static_cast<unsigned long long>(settingCount),
                              static_cast<unsigned long long>(e.tailLength)),
                    kLogError);
        return;
    }
    const u8* list = e.tail + settingCount * 24;
    // Cannot wrap, as settingCount was held to tailLength / 24 above. The same holds for the later
    // subtractions, each of which follows its own length check.
    u64 left = e.tailLength - settingCount * 24;
    u32 header[3];
    if (left < sizeof(header))
    {
        ReportError(ZYR_RAISE(kCodeError, "Lobby set-up refused: no session text list"), kLogError);
        return;
    }
    std::memcpy(header, list, sizeof(header));
    list += sizeof(header);
    left -= sizeof(header);
    const u64 offsetCount = header[2];
    if (offsetCount > left / 4)
    {
        ReportError(ZYR_RAISE(kCodeError, "Lobby set-up refused: %llu text offsets past the message",
                              static_cast<unsigned long long>(offsetCount)),
                    kLogError);
        return;
    }
    std::vector<u32> offsets(offsetCount);
    if (offsetCount != 0)
        std::memcpy(offsets.data(), list, offsetCount * 4);
    list += offsetCount * 4;
    left -= offsetCount * 4;
    u32 charCount = 0;
    // The comma expression reads the count only when 4 bytes are left, then compares it with what
    // follows it.
    if (left < 4 || (std::memcpy(&charCount, list, 4), charCount > left - 4))
    {
        ReportError(ZYR_RAISE(kCodeError, "Lobby set-up refused: session texts past the message"), kLogError);
        return;
    }
    std::vector<char> chars(list + 4, list + 4 + charCount);
    // ~0 is let through without a check; another offset must start inside the characters and meet
    // a terminator before their end. In the five bytes a, b, NUL, c, d, offset 0 passes and offset
    // 3 is refused.
    for (u32 offset : offsets)
        if (offset != ~0u && (offset >= chars.size() || std::memchr(chars.data() + offset, '\0',
                                                                    chars.size() - offset) == nullptr))
        {
            ReportError(ZYR_RAISE(kCodeError, "Lobby set-up refused: a text offset outside the texts"), kLogError);
            return;
        }

    // Nothing below refuses the message any more, so the group and the lobby data change together.
    m_broadcaster->GetPeerGroups(kPeerIdSelf) |= kGroupMember;
    m_entrants = std::make_unique<SNSLobbyEntrant[]>(slotCount);
    for (u64 slot = 0; slot < slotCount; ++slot)
        m_entrants[slot].Clear();
    // Set once the new array is in place and cleared, as the count is the bound the handlers use
    // for it.
    m_slotCount = slotCount;
    for (u64 i = 0; i < settingCount; ++i)
        StoreSetting(LoadU64(e.tail + i * 24), LoadU64(e.tail + i * 24 + 8), LoadU64(e.tail + i * 24 + 16));
    m_textsAdded = header[0];
    m_textsFree = header[1];
    m_textOffsets = std::move(offsets);
    m_textChars = std::move(chars);
}

// The host answers with one slot per player, in the order of m_joinIds. Each valid slot becomes a
// local entrant, and then the join ends.
void CNSLobby::JoinAcceptedCBPeer(const SBroadcastEnvelope& e)
{
    if (e.sender != m_hostPeer || m_joining == 0)
    {
        Disconnect(e.sender);
        return;
    }
    const u64 n = LoadU64(e.fixed);
    if (n > e.tailLength / 8)
        return;
    for (u64 i = 0; i < n && i < m_joinIds.size(); ++i)
    {
        const u64 slot = LoadU64(e.tail + i * 8);
        // A slot outside the lobby skips that player alone; the others still get theirs.
        if (slot >= m_slotCount)
            continue;
        SNSLobbyEntrant& entrant = m_entrants[slot];
        entrant.Clear();
        entrant.id = m_joinIds[i];
        entrant.occupied = true;
        // Without a matching user the entrant keeps its id and stays occupied, but its texts
        // remain as Clear left them.
        if (CNSUser* user = FindNSUserByOnlineId(m_joinIds[i]))
        {
            char idText[32];
            user->GetIdText(idText);
            CopyFixedString(entrant.idText, sizeof(entrant.idText), idText);
            const char* name = user->GetOnlineID();
            CopyFixedString(entrant.name, sizeof(entrant.name), name != nullptr ? name : "");
            CopyFixedString(entrant.alternateName, sizeof(entrant.alternateName), entrant.name);
        }
        // EntrantSlotChangedCBPeer and EntrantRemovedCB look at the local flag, to confirm a move
        // and to count local entrants.
        entrant.flags = SNSLobbyEntrant::kLocal | SNSLobbyEntrant::kChanged;
    }
    // With the join over, EntrantStateCB and OwnerStateCB begin to post their change notices.
    m_joining = 0;
}

void CNSLobby::JoinRejectedCBPeer(const SBroadcastEnvelope& e)
{
    if (e.sender != m_hostPeer || m_joining == 0)
    {
        Disconnect(e.sender);
        return;
    }
    // Read before LeaveSession, which disconnects the peer that sent the message.
    const u8 reason = *static_cast<const u8*>(e.fixed);
    LeaveSession();
    m_joining = 0;
    // Posted last, when the session data is already gone and a new join can start from a clean
    // state.
    PostLocalByte(kMsgLobbyJoinRejected, "SNSLobbyJoinRejected", reason);
}

// Gives an extra player on this machine an identity derived from an existing one: the id text gets
// a |number suffix, the name a bracketed number, and the online id is a hash of the new text.
void CNSLobby::AddEntrantAcceptedCBPeer(const SBroadcastEnvelope& e)
{
    if (e.sender != m_hostPeer)
    {
        Disconnect(e.sender);
        return;
    }
    const u64 slot = LoadU64(e.fixed);
    if (slot >= m_slotCount)
        return;
    // The added entrant is named after the primary user; without one (no user signed in), after this machine's
    // first local entrant with an identity, so that every machine sees the slot taken, as the host does.
    char idText[36] = {};
    char name[17] = {};
    if (CNSUser* primary = GetNSUser(0))
    {
        char primaryText[32];
        primary->GetIdText(primaryText);
        CopyFixedString(idText, sizeof(idText), primaryText);
        const char* online = primary->GetOnlineID();
        CopyFixedString(name, sizeof(name), online != nullptr ? online : "");
    }
    else
    {
        const SNSLobbyEntrant* first = nullptr;
        for (u64 i = 0; i < m_slotCount && first == nullptr; ++i)
            if (i != slot && (m_entrants[i].flags & SNSLobbyEntrant::kLocal) != 0 && m_entrants[i].occupied)
                first = &m_entrants[i];
        if (first == nullptr)
        {
            ReportError(ZYR_RAISE(kCodeError, "Added entrant refused: no local user to name it after"), kLogError);
            return;
        }
        // An entrant without an id text gets one built from its provider in hex and its account in
        // 16 hex digits.
        if (first->idText[0] != '\0')
            CopyField(idText, first->idText, sizeof(first->idText));
        else
            std::snprintf(idText, sizeof(idText), "%llx|%016llx", static_cast<unsigned long long>(first->id.provider),
                          static_cast<unsigned long long>(first->id.account));
        CopyField(name, first->name, sizeof(first->name));
    }
    // Cuts the base to 32 characters, so that with the separator and even a 20-digit number it
    // fits the 64-byte text.
    idText[32] = '\0';
    // The number is the count of local entrants before this one. With one already present, the
    // name Player becomes Player [1] and the id text ends in |1.
    const u64 k = m_localEntrants;
    char text[64];
    std::snprintf(text, sizeof(text), "%s|%llu", idText, static_cast<unsigned long long>(k));
    // Twelve characters plus a suffix such as [1] with its leading space make 16, which just fits
    // the 17-byte name buffers used in these handlers.
    if (std::strlen(name) > 12)
        name[12] = '\0';
    char suffixed[32];
    std::snprintf(suffixed, sizeof(suffixed), "%s [%llu]", name, static_cast<unsigned long long>(k));
    m_localEntrants = k + 1;
    SNSLobbyEntrant& entrant = m_entrants[slot];
    entrant.Clear();
    CopyFixedString(entrant.idText, sizeof(entrant.idText), text);
    // Hashes the text as stored in the entrant, after a possible cut to the field's size, so id
    // and idText agree.
    const CSymbol64 symbol(CSymbol64::HashString(entrant.idText));
    entrant.id = SNSOnlineId{ProviderFlagsFromSymbol(symbol), symbol.Signed()};
    entrant.occupied = true;
    CopyFixedString(entrant.name, sizeof(entrant.name), suffixed);
    CopyFixedString(entrant.alternateName, sizeof(entrant.alternateName), suffixed);
    entrant.flags = SNSLobbyEntrant::kLocal | SNSLobbyEntrant::kChanged;
}

void CNSLobby::EntrantSlotChangedCBPeer(const SBroadcastEnvelope& e)
{
    if (e.sender != m_hostPeer)
    {
        Disconnect(e.sender);
        return;
    }
    const u64 from = LoadU64(e.fixed);
    const u64 to = LoadU64(static_cast<const u8*>(e.fixed) + 8);
    if (from >= m_slotCount || to >= m_slotCount || from == to)
        return;
    // Nothing to move: the host's own notice of a move it already made (it posts the same message for the front
    // end) would otherwise move the emptied slot over the entrant.
    if (!m_entrants[from].occupied)
        return;
    MoveEntrantRecord(from, to);
    // Only the machine the entrant belongs to confirms the move; the others have just updated
    // their copy.
    if ((m_entrants[to].flags & SNSLobbyEntrant::kLocal) == 0)
        return;
    const u64 slots[2] = {from, to};
    // The host takes its own confirmation as a local message, while a member sends it over the
    // connection.
    if (m_hostPeer == kPeerIdSelf)
        PostLocal(kMsgLobbyEntrantSlotChangeDone, "SNSLobbyEntrantSlotChangeDone", slots, sizeof(slots));
    else
        SendTo(kMsgLobbyEntrantSlotChangeDone, slots, sizeof(slots), nullptr, 0, m_hostPeer);
}

void CNSLobby::UpdatePingsCBPeer(const SBroadcastEnvelope& e)
{
    if (e.sender != m_hostPeer)
    {
        Disconnect(e.sender);
        return;
    }
    // Two bytes are needed per slot; a shorter list is ignored whole, leaving the old pings.
    if (e.tailLength / 2 < m_slotCount)
        return;
    // Pings are read low byte first whatever the machine's order: the bytes 2C 01 give 0x012C, or
    // 300.
    for (u64 slot = 0; slot < m_slotCount; ++slot)
        m_entrants[slot].ping = static_cast<u16>(e.tail[slot * 2] | (e.tail[slot * 2 + 1] << 8));
    const u64 pings = m_slotCount * 2;
    // On the host the ping list covers every host slot, which is the slot count too.
    m_ownerData.assign(e.tail + pings, e.tail + e.tailLength);
}

// ---- Shared handlers ----

bool CNSLobby::AcceptsOwnerCommand(u64 sender) const
{
    // A member obeys its host, which has already judged the command before relaying it. The
    // invalid test keeps a member without a host from accepting an invalid sender.
    if (m_isHost == 0)
        return sender == m_hostPeer && sender != kPeerIdInvalid;
    // With no owner set, a host takes the command from whoever sends it; otherwise it must come
    // from the host itself or the owner's peer.
    return sender == kPeerIdSelf || m_ownerSlot < 0 || sender == GetOwnerPeer();
}

void CNSLobby::PassOwnershipCB(const SBroadcastEnvelope& e)
{
    if (!AcceptsOwnerCommand(e.sender))
        return;
    const i64 slot = static_cast<i64>(LoadU64(e.fixed));
    // A slot of -1 is valid and leaves the lobby without an owner; other negative values and slots
    // past the count are ignored.
    if (slot != -1 && (slot < 0 || static_cast<u64>(slot) >= m_slotCount))
        return;
    SetOwnerSlot(slot);
    if (m_isHost != 0)
        Relay(kMsgLobbyPassOwnership, e, 8, e.sender);
}

void CNSLobby::LockEntrantsCB(const SBroadcastEnvelope& e)
{
    if (!AcceptsOwnerCommand(e.sender))
        return;
    // The platform lobby is told by the host alone, and only when the state really changes. A
    // repeated lock is still relayed.
    if (m_locked == 0 && m_isHost != 0)
        if (CNSPlatformLobby* platform = PlatformLobby())
            platform->Lock();
    m_locked = 1;
    if (m_isHost != 0)
        Relay(kMsgLobbyLockEntrants, e, 1, e.sender);
}

void CNSLobby::UnlockEntrantsCB(const SBroadcastEnvelope& e)
{
    if (!AcceptsOwnerCommand(e.sender))
        return;
    // The counterpart of the lock: the platform hears of it only on a change, while the relay
    // happens each time.
    if (m_locked != 0 && m_isHost != 0)
        if (CNSPlatformLobby* platform = PlatformLobby())
            platform->Unlock();
    m_locked = 0;
    if (m_isHost != 0)
        Relay(kMsgLobbyUnlockEntrants, e, 1, e.sender);
}

void CNSLobby::OwnerStateCB(const SBroadcastEnvelope& e)
{
    // Stricter than AcceptsOwnerCommand: a host takes this from the owner's peer alone, and a
    // wrong sender loses its connection.
    const u64 allowed = m_isHost != 0 ? GetOwnerPeer() : m_hostPeer;
    if (e.sender != allowed || allowed == kPeerIdInvalid)
    {
        Disconnect(e.sender);
        return;
    }
    // State this machine sent itself is not parsed back in; on a host it is only relayed.
    if (e.sender != kPeerIdSelf)
    {
        // The last byte of the tail is the terminator and is not parsed. An empty tail gives
        // length 0 instead of wrapping.
        const u64 length = e.tailLength > 0 ? e.tailLength - 1 : 0;
        ReportError(m_lobbySettings.ParseText(reinterpret_cast<const char*>(e.tail), length), kLogError);
        if (m_joining == 0)
            PostLocalByte(kMsgLobbyOwnerDataChanged, "SNSLobbyOwnerDataChanged", 0);
    }
    if (m_isHost != 0)
        Relay(kMsgLobbyOwnerState, e, 1, e.sender);
}

// Takes the state of one entrant, adding the entrant if the slot was free. A member accepts it
// from its host; a host accepts it only from the peer that holds the slot, and ignores other
// senders without disconnecting them.
void CNSLobby::EntrantStateCB(const SBroadcastEnvelope& e)
{
    SNSLobbyEntrantStateFixed state;
    std::memcpy(&state, e.fixed, sizeof(state));
    const u64 slot = state.slot;
    if (m_isHost == 0)
    {
        if (e.sender != m_hostPeer || m_hostPeer == kPeerIdInvalid)
        {
            Disconnect(e.sender);
            return;
        }
    }
    else if (slot >= m_hostSlots.size() || e.sender != m_hostSlots[slot].peer)
        return;
    // The host's test above bounds m_hostSlots; this one bounds m_entrants, which has its own
    // count.
    if (slot >= m_slotCount)
        return;
    // Kept from before the slot is filled below, because it later decides between the added and
    // the changed notice.
    const bool occupied = IsSlotOccupied(slot);
    if (m_isHost != 0 && !occupied)
    {
        // The moving bit survives while the rest of the state is replaced by joined, so a slot
        // change in progress is not forgotten.
        m_hostSlots[slot].state = (m_hostSlots[slot].state & SNSLobbyHostSlot::kMoving) | SNSLobbyHostSlot::kJoined;
        PostLocalSlot(kMsgLobbyEntrantAccepted, "SNSLobbyEntrantAccepted", slot);
    }
    if (e.sender != kPeerIdSelf)
    {
        SNSLobbyEntrant& entrant = m_entrants[slot];
        // Identity is taken with the first state only. Later ones can change the name and the
        // data, but not who holds the slot.
        if (!occupied)
        {
            entrant.occupied = true;
            entrant.id = state.id;
            CopyField(entrant.idText, state.idText, sizeof(state.idText));
        }
        char name[17];
        CopyField(name, state.name, sizeof(state.name));
        // Both names are rewritten only when the name differs, so repeated states leave
        // alternateName alone.
        if (std::strncmp(name, entrant.name, sizeof(name)) != 0)
        {
            CopyFixedString(entrant.name, sizeof(entrant.name), name);
            CopyFixedString(entrant.alternateName, sizeof(entrant.alternateName), name);
        }
        const u64 length = e.tailLength > 0 ? e.tailLength - 1 : 0;
        ReportError(entrant.data.ParseText(reinterpret_cast<const char*>(e.tail), length), kLogError);
        // States that arrive during a join fill the slots without a notice for each one.
        if (m_joining == 0)
        {
            if (occupied)
                PostLocalSlot(kMsgLobbyEntrantDataChanged, "SNSLobbyEntrantDataChanged", slot);
            else
                PostLocalSlot(kMsgLobbyEntrantAdded, "SNSLobbyEntrantAdded", slot);
        }
    }
    if (m_isHost != 0)
        Relay(kMsgLobbyEntrantState, e, sizeof(SNSLobbyEntrantStateFixed), e.sender);
}

void CNSLobby::EntrantRemovedCB(const SBroadcastEnvelope& e)
{
    // On a host the removal must come from itself, on a member from its host; other senders are
    // disconnected.
    const u64 allowed = m_isHost != 0 ? kPeerIdSelf : m_hostPeer;
    if (e.sender != allowed || allowed == kPeerIdInvalid)
    {
        Disconnect(e.sender);
        return;
    }
    const u64 slot = LoadU64(e.fixed);
    if (slot >= m_slotCount)
        return;
    PostLocalSlot(kMsgLobbyRemovingEntrant, "SNSLobbyRemovingEntrant", slot);
    // Tested again after the post, since a listener that leaves the session would set m_slotCount
    // to 0 and free the entrants.
    if (m_slotCount != 0 && slot < m_slotCount)
    {
        // The flag must be read before Clear. The test for more than 0 keeps the unsigned count,
        // which also numbers added entrants, from wrapping.
        if ((m_entrants[slot].flags & SNSLobbyEntrant::kLocal) != 0 && m_localEntrants > 0)
            --m_localEntrants;
        m_entrants[slot].Clear();
    }
    if (m_isHost != 0)
        Relay(kMsgLobbyEntrantRemoved, e, 8, e.sender);
}
} // namespace NZyrEngine
