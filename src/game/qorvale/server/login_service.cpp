// Chat relays between the lobby's entrants, and the server's side of the online login service: its address, the
// progression and rewards documents it sends, the profile answers and the profile updates the server sends back.
//
// The documents arrive as u64 uncompressed length + zlib stream. The length is only a claim of the peer: it is
// capped at kServiceDocumentLimit before it sizes anything, and the JSON is parsed over the bytes that inflating
// actually produced. A refusal leaves the held document as it was.
#include "game/qorvale/server/login_service.h"
#include "broadcast/broadcaster.h"
#include "containers/array.h"
#include "containers/error.h"
#include "containers/text_string.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/server/qor_server.h"
#include "io/compression.h"
#include "network/uri_container.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
const SNSOnlineId kNoAddressee{0, -1};
// The login service of the product, used when the configuration names none.
constexpr const char* kDefaultLoginHost = "wss://login.qorvale.net/service";

// An id travels as two 8-byte values, provider then account. They are copied because bytes may lie
// at any alignment inside a message.
SNSOnlineId ReadId(const u8* bytes)
{
    SNSOnlineId id;
    std::memcpy(&id.provider, bytes, 8);
    std::memcpy(&id.account, bytes + 8, 8);
    return id;
}

bool IsEmptyId(const SNSOnlineId& id)
{
    // Only the masked bits of the provider are compared, so other bits set in it do not turn an
    // empty id into an addressee.
    return (id.provider & SNSOnlineId::kProviderMask) == 0 && id.account == kNoAddressee.account;
}

// True when sender is the connected login service peer of tcp.
bool FromLoginService(const CTcpBroadcaster* tcp, u64 sender)
{
    if (tcp == nullptr)
        return false;
    const STcpPeerId login = tcp->FindNamedPeer(ZYR_SYM("login").Value());
    // The invalid id is ruled out first, so that a sender that happens to carry the same value
    // does not pass while no service peer exists.
    return !login.IsInvalid() && login.Value() == sender;
}
} // namespace

// ---- Chat ----

namespace
{
// The lobby slots a chat message from sender goes to: the addressee's alone, or every other occupied one.
template <class TSend> void RelayChat(IQorServerLobby* lobby, u64 sender, const u8* fixed32, TSend send)
{
    if (lobby == nullptr)
        return;
    // The addressee's id is the second half of the 32 fixed bytes. An empty one means the message
    // is for everybody else.
    const SNSOnlineId addressee = ReadId(fixed32 + 16);
    const bool addressed = !IsEmptyId(addressee);
    const u32 count = lobby->GetSlotCount();
    for (u32 slot = 0; slot < count; ++slot)
    {
        if (!lobby->IsSlotOccupied(slot))
            continue;
        const u64 peer = lobby->GetEntrantPeer(slot);
        // The sender's own slots are skipped even when the message is addressed to them. An
        // addressee that no occupied slot holds means that nothing is sent.
        if (peer == sender || (addressed && !(lobby->GetEntrantId(slot) == addressee)))
            continue;
        send(peer);
        if (addressed)
            return;
    }
}
} // namespace

void CQorServer::OnChatMailbox(u64 sender, u64 key, const u8* fixed32, const u8* tail, u64 tailLength)
{
    // The sender goes into the upper half so that equal keys of two senders stay apart: sender 3
    // with key 5 gives 0x300000005. This holds as long as key fits in 32 bits.
    const u64 relayKey = (sender << 32) | key;
    RelayChat(lobby, sender, fixed32,
              [&](u64 peer) { QueueChatMsgMailbox(peer, fixed32, tail, tailLength, relayKey); });
}

void CQorServer::OnChatReliable(u64 sender, const u8* fixed32, const u8* tail, u64 tailLength)
{
    RelayChat(lobby, sender, fixed32, [&](u64 peer) { QueueChatMsgReliable(peer, fixed32, tail, tailLength); });
}

// ---- The service's documents ----

ErrCode ReadServiceDocument(const u8* fixed8, const u8* tail, u64 tailLength, CJson* out)
{
    u64 declared;
    std::memcpy(&declared, fixed8, sizeof(declared));
    if (declared > CQorServer::kServiceDocumentLimit)
        return ZYR_RAISE(kDataError, "login service: a document of %llu bytes exceeds the limit of %llu",
                         static_cast<unsigned long long>(declared),
                         static_cast<unsigned long long>(CQorServer::kServiceDocumentLimit));
    // Uncompress takes the length as a u32, so a longer one would be cut short by the cast below
    // without notice.
    if (tailLength > 0xFFFFFFFFull)
        return ZYR_RAISE(kDataError, "login service: a compressed document of %llu bytes is too long",
                         static_cast<unsigned long long>(tailLength));
    CArray<char> text;
    if (declared != 0 && !text.Reserve(declared))
        return ZYR_RAISE(kDataError, "login service: no room for a document of %llu bytes",
                         static_cast<unsigned long long>(declared));
    // Goes in as the room in text and comes back as the number of bytes written, which may be less
    // than declared; the parser gets that number.
    u64 produced = declared;
    if (const ErrCode code = CSysCompression::Uncompress(text.Data(), &produced, tail, static_cast<u32>(tailLength));
        code != kOk)
        return code;
    CJson parsed;
    if (const ErrCode code = parsed.ParseText(text.Data(), produced); code != kOk)
        return code;
    // Parsing can succeed without yielding a value, and a null root must not replace the held
    // document.
    if (parsed.root == nullptr)
        return ZYR_RAISE(kDataError, "login service: a reply without a JSON value");
    // Parsing into a local and swapping the roots at the end means that out changes only on
    // success. The old tree passes to parsed, which goes out of scope here.
    std::swap(out->root, parsed.root);
    return kOk;
}

ErrCode ReadProfileText(const u8* tail, u64 tailLength, CJson* out)
{
    // Parsing length - 1 of an empty tail would read before it; a tail not ending in NUL is not the whole text.
    if (tailLength == 0 || tail[tailLength - 1] != '\0')
        return ZYR_RAISE(kDataError, "login service: a profile answer without its terminating NUL");
    // The text is parsed without its terminating NUL. As in ReadServiceDocument, out is touched
    // only after the parse has succeeded.
    CJson parsed;
    if (const ErrCode code = parsed.ParseText(reinterpret_cast<const char*>(tail), tailLength - 1); code != kOk)
        return code;
    if (parsed.root == nullptr)
        return ZYR_RAISE(kDataError, "login service: a reply without a JSON value");
    std::swap(out->root, parsed.root);
    return kOk;
}

void CQorServer::OnPlayerProgression(u64 sender, const u8* fixed8, const u8* tail, u64 tailLength)
{
    // Messages from any other peer are dropped without a report, and the held progression stays as
    // it is.
    if (!FromLoginService(tcpBroadcaster, sender))
        return;
    if (const ErrCode code = ReadServiceDocument(fixed8, tail, tailLength, &progressionData); code != kOk)
    {
        ReportError(code, kLogError);
        return;
    }
    CString text;
    // The match group gets the text dumped from the document now held, not the bytes that came in,
    // so what the clients read is what the server parsed.
    if (progressionData.Dump(&text, 0, 0, 0) == kOk)
        QueuePlayerProgressionFromServer(kQorMatchGroup, 0, text.CStr(), text.GetLength());
}

void CQorServer::OnPlayerRewards(u64 sender, const u8* fixed8, const u8* tail, u64 tailLength)
{
    if (!FromLoginService(tcpBroadcaster, sender))
        return;
    // Works like the progression above with a document of its own, so a refused rewards message
    // does not affect progressionData.
    if (const ErrCode code = ReadServiceDocument(fixed8, tail, tailLength, &rewardsData); code != kOk)
    {
        ReportError(code, kLogError);
        return;
    }
    CString text;
    if (rewardsData.Dump(&text, 0, 0, 0) == kOk)
        QueuePlayerRewardsFromServer(kQorMatchGroup, 0, text.CStr(), text.GetLength());
}

// ---- Profiles ----

void CQorServer::OnRefreshProfileResult(u64 sender, const u8* fixed24, const u8* tail, u64 tailLength)
{
    if (lobby == nullptr || !FromLoginService(tcpBroadcaster, sender))
        return;
    const SNSOnlineId id = ReadId(fixed24);
    // The answer names a player by id and not by slot, so one who has left in the meantime is not
    // found and the answer is ignored. The upper bound protects the slot arrays, which have eight
    // entries.
    const i64 found = lobby->FindEntrant(id);
    if (found < 0 || found >= 8)
        return;
    const u32 slot = static_cast<u32>(found);
    const u8 status = fixed24[20];
    // Status 3 sends the same request again and changes nothing in the slot.
    if (status == 3)
    {
        u8 connection[16];
        lobby->GetEntrantConnectionId(slot, connection);
        RequestProfileRefresh(connection, id, 0);
        return;
    }
    // From here on only status 9 goes on to the profile. Any other value closes the entrant's
    // connection, and DisconnectPlayer then also removes the other slots played over that peer.
    if (status != 9)
    {
        DisconnectPlayer(lobby->GetEntrantPeer(slot), true);
        return;
    }
    CJson profile;
    if (const ErrCode code = ReadProfileText(tail, tailLength, &profile); code != kOk)
    {
        ReportError(code, kLogError);
        return;
    }
    // The id and both stat sets are written only after the text has parsed, so a bad answer leaves
    // the slot's values as they were. This also fills the id that AcceptEntrant emptied.
    slotIds[slot] = id;
    slotGameStats[slot].ReadJson(&profile, "game_stats");
    slotProfiles[slot].ReadJson(&profile, "profile_stats");
}

// True means that there is nothing more to set up: the server is offline, or the service is
// registered as a named peer. Repeated calls do not register it twice. It does not tell that the
// connection has been made.
bool CQorServer::ConnectLoginService()
{
    if (IsOffline() || LoginServiceKnown())
        return true;
    if (tcpBroadcaster == nullptr)
        return false;
    const CJson* config = GetQorGameState().config;
    // The default host serves both when there is no configuration and when the configuration lacks
    // the key.
    const char* host = config != nullptr ? config->GetString("login_host", kDefaultLoginHost) : kDefaultLoginHost;
    CURIContainer uri;
    if (const ErrCode code = uri.Parse(host); code != kOk)
    {
        ReportError(code, kLogError);
        return false;
    }
    // The address has to be completed before it is handed over with the new peer.
    CompleteServiceUri(&uri);
    tcpBroadcaster->AddNamedPeer(ZYR_SYM("login").Value(), 1, uri);
    return true;
}

void CQorServer::RequestProfileRefresh(const u8 (&connection)[16], const SNSOnlineId& id, u32 value)
{
    if (tcpBroadcaster == nullptr)
        return;
    // The request is the connection id in bytes 0 to 15, provider at 16, account at 24 and value
    // at 32. The last four bytes stay zero from the initializer.
    u8 request[40] = {};
    std::memcpy(request, connection, 16);
    std::memcpy(request + 16, &id.provider, 8);
    std::memcpy(request + 24, &id.account, 8);
    std::memcpy(request + 32, &value, 4);
    tcpBroadcaster->SendToNamedPeer(ZYR_SYM("login").Value(), ZYR_SYM("SNSRefreshProfile").Value(), request,
                                    sizeof(request));
}

void CQorServer::ReportDisconnect(const SNSOnlineId& id)
{
    if (tcpBroadcaster != nullptr)
        tcpBroadcaster->SendToNamedPeer(ZYR_SYM("login").Value(), ZYR_SYM("SNSReportDisconnect").Value(), &id,
                                        sizeof(id));
}

void CQorServer::SendProfileUpdate(const SNSOnlineId& id, const CJson& changes)
{
    CString text;
    // A failed dump or an empty text sends nothing, so the service is not given an update without
    // content.
    if (changes.Dump(&text, 0, 0, 0) == kOk && text.Count() != 0)
        QueueUpdateProfileFromServer(ZYR_SYM("login"), &id, text.Data(), text.Count());
}

void CQorServer::SendProfileToClient(u64 peer, const SNSOnlineId& id, const CJson& profile)
{
    CString text;
    if (profile.Dump(&text, 0, 0, 0) == kOk && text.Count() != 0)
        QueueRefreshProfileFromServer(peer, &id, text.Data(), text.Count());
}

void CQorServer::SendPlayerProfile(u32 slot)
{
    // The same test of the slot word's two low bits as in RecordDisconnection: a slot with either
    // bit set has no profile sent.
    if (slot >= 8 || (match.lobbySlots[slot].words[0] & 3) != 0)
        return;
    // Both sets go into one document under the keys that OnRefreshProfileResult reads, so a key
    // renamed here has to be renamed there too.
    CJson profile;
    (void)slotGameStats[slot].WriteJson(&profile, "game_stats");
    (void)slotProfiles[slot].WriteJson(&profile, "profile_stats");
    // The lobby's id comes first; the one stored in slotIds is used only when there is no lobby.
    const SNSOnlineId id = lobby != nullptr ? lobby->GetEntrantId(slot) : slotIds[slot];
    SendProfileUpdate(id, profile);
    // The service gets the profile even if the player's record is already gone; the client's copy
    // needs the record, because the peer to send to is stored there.
    if (const SQorPlayerRecord* record = players[slot]; record != nullptr)
        SendProfileToClient(record->connection.peerId, id, profile);
}
} // namespace NZyrEngine
