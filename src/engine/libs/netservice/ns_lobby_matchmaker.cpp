// The matchmaker client: the "matchmaker" named peer of the provider's login broadcaster, its requests, its
// answers (re-posted locally for the front end), player sessions for joins and added entrants, and latency
// probes of server addresses.
#include "base/byte_order.h"
#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "containers/text_string.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_lobby.h"
#include "netservice/ns_provider.h"
#include "network/uri_container.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
using Handler = void (CNSLobby::*)(const SBroadcastEnvelope&);

// The matchmaker's default port by scheme kind: tcp 9020, tls 443, ws 42148, wss 443, http 80, https 443.
u16 MatchmakerDefaultPort(u16 kind)
{
    // The result goes into the URI that RegisterMatchmaker hands to the broadcaster; a kind not
    // listed gives 0, so the port then stays unset.
    switch (kind)
    {
    case kUriKindTcp: return 9020;
    case kUriKindTls: return 443;
    case kUriKindWs: return 42148;
    case kUriKindWss: return 443;
    case kUriKindHttp: return 80;
    case kUriKindHttps: return 443;
    default: return 0;
    }
}

// Splits a raw message into a fixed part of Minimum bytes and a tail, then calls the member
// function held in the callback words. The size is a template argument because the adapter
// signature has no parameter to carry it.
template <u64 Minimum>
void CallMatchmakerHandler(void* owner, const uintptr_t* words, const void* payload, u64 length, u64 key, u64 sender)
{
    // Handlers read their fixed part without checking its length, so short messages must stop
    // here. This also keeps the tail length below from wrapping: 20 bytes against a Minimum of 16
    // leave a tail of 4.
    if (length < Minimum)
        return;
    // RegisterMatchmakerHandlers stored the member pointer as raw bytes, so it is copied back the
    // same way rather than cast.
    Handler handler;
    std::memcpy(&handler, words, sizeof(handler));
    SBroadcastEnvelope envelope;
    envelope.sender = sender;
    envelope.key = key;
    envelope.fixed = payload;
    envelope.tail = static_cast<const u8*>(payload) + Minimum;
    envelope.tailLength = length - Minimum;
    CNSLobby* lobby = static_cast<CNSLobby*>(owner);
    // Admission comes before the handler runs and may disconnect the sender, so a refused message
    // changes no lobby state here.
    if (!lobby->AdmitMatchmakerMessage(key, sender))
        return;
    (lobby->*handler)(envelope);
}

// Turns the run-time size of a table row into a matching template instance. Sizes without a case
// of their own fall to the 72-byte adapter, so a row with a new fixed size needs a new case here.
SBroadcastCallback::Adapter MatchmakerAdapter(u64 minimum)
{
    switch (minimum)
    {
    case 1: return &CallMatchmakerHandler<1>;
    case 8: return &CallMatchmakerHandler<8>;
    case 16: return &CallMatchmakerHandler<16>;
    case 24: return &CallMatchmakerHandler<24>;
    default: return &CallMatchmakerHandler<72>;
    }
}

// Declared early because StartProbe takes its address before the definition at the end.
void PingCompletion(void* owner, const uintptr_t*, const void* payload, u64 length, u64, u64);
} // namespace

// Each row pairs a message with the size of its fixed part and its handler. The size must agree
// with what the handler reads and, for re-posted messages, with the size given to RepostLocally;
// it must also have a case in MatchmakerAdapter.
const std::vector<CNSLobby::SHandlerRow>& CNSLobby::MatchmakerRows()
{
    static const std::vector<SHandlerRow> kRows = {
        {kMsgLobbyDirectory, 16, &CNSLobby::DirectoryCBMatchmaker},
        {kMsgLobbyPingRequest, 8, &CNSLobby::PingRequestCBMatchmaker},
        {kMsgLobbySessionSuccess, 72, &CNSLobby::SessionSuccessCBMatchmaker},
        {kMsgLobbySessionFailure, 1, &CNSLobby::SessionFailureCBMatchmaker},
        {kMsgPlayerSessionsSuccess, 24, &CNSLobby::PlayerSessionsSuccessCBMatchmaker},
        {kMsgPlayerSessionsFailure, 1, &CNSLobby::PlayerSessionsFailureCBMatchmaker},
    };
    return kRows;
}

void CNSLobby::RegisterMatchmakerHandlers()
{
    CTcpBroadcaster* login = CNSProvider::GetLoginBroadcaster();
    if (login == nullptr)
        return;
    // Dropping this object's earlier listeners first lets registration be repeated without each
    // message being handled twice.
    login->RemoveListenersOf(this);
    for (const SHandlerRow& row : MatchmakerRows())
    {
        SBroadcastCallback callback;
        callback.owner = this;
        std::memcpy(callback.handler, &row.handler, sizeof(row.handler));
        callback.adapter = MatchmakerAdapter(row.minimum);
        login->AddListener(row.message.Value(), callback);
    }
}

// Runs the same rows and length checks as the adapters, but skips AdmitMatchmakerMessage, so the
// sender is not checked and no connection is closed by admission.
void CNSLobby::DispatchMatchmakerForTest(u64 message, u64 sender, const void* payload, u64 length)
{
    for (const SHandlerRow& row : MatchmakerRows())
    {
        if (row.message.Value() != message || length < row.minimum)
            continue;
        SBroadcastEnvelope envelope;
        envelope.sender = sender;
        envelope.key = message;
        envelope.fixed = payload;
        envelope.tail = static_cast<const u8*>(payload) + row.minimum;
        envelope.tailLength = length - row.minimum;
        (this->*row.handler)(envelope);
    }
}

// Completes the caller's URI in place before using it. A URI with an authority but neither kind
// nor port becomes tcp on port 9020.
void CNSLobby::RegisterMatchmaker(CURIContainer* uri)
{
    CTcpBroadcaster* login = CNSProvider::GetLoginBroadcaster();
    if (login == nullptr || uri == nullptr)
        return;
    // The kind has to be settled before the port, since the default port is looked up by kind.
    if (uri->hasAuthority != 0 && uri->kind == kUriKindNone)
        uri->kind = kUriKindTcp;
    if (uri->port == 0)
        uri->port = MatchmakerDefaultPort(uri->kind);
    // Listeners go in before the peer is added, so that an early message from it finds its
    // handler.
    RegisterMatchmakerHandlers();
    login->AddNamedPeer(kMatchmakerPeerName.Value(), 1, *uri);
}

void CNSLobby::UnregisterMatchmaker()
{
    CTcpBroadcaster* login = CNSProvider::GetLoginBroadcaster();
    // Without a matchmaker peer nothing is undone, and that includes the listeners.
    if (login == nullptr || !login->HasNamedPeer(kMatchmakerPeerName.Value()))
        return;
    login->RemoveNamedPeer(kMatchmakerPeerName.Value());
    login->RemoveListenersOf(this);
}

bool CNSLobby::HasMatchmaker() const
{
    CTcpBroadcaster* login = CNSProvider::GetLoginBroadcaster();
    return login != nullptr && login->HasNamedPeer(kMatchmakerPeerName.Value());
}

// Gives the invalid id when there is no login broadcaster, a case AdmitMatchmakerMessage has to
// tell apart from a real match.
u64 CNSLobby::GetMatchmakerPeer() const
{
    CTcpBroadcaster* login = CNSProvider::GetLoginBroadcaster();
    return login != nullptr ? login->FindNamedPeer(kMatchmakerPeerName.Value()).Value()
                            : STcpPeerId::Invalid().Value();
}

void CNSLobby::SendToMatchmaker(CSymbol64 message, const void* fixed, u64 fixedSize, const void* tail, u64 tailSize)
{
    if (CTcpBroadcaster* login = CNSProvider::GetLoginBroadcaster())
        login->SendToNamedPeer(kMatchmakerPeerName.Value(), message.Value(), fixed, fixedSize, tail, tailSize);
}

bool CNSLobby::AdmitMatchmakerMessage(u64 message, u64 sender)
{
    CTcpBroadcaster* login = CNSProvider::GetLoginBroadcaster();
    // Player sessions only matter while a host is being joined: a success is then dropped quietly, a failure
    // closes the connection it came on.
    if (m_hostPeer == kPeerIdInvalid && message == kMsgPlayerSessionsSuccess.Value())
        return false;
    // The second test matters when no matchmaker is known: GetMatchmakerPeer can then return the
    // invalid id, and a sender with that same id would otherwise count as the matchmaker.
    const bool fromMatchmaker = sender == GetMatchmakerPeer() && !STcpPeerId(sender).IsInvalid();
    // A player sessions failure without a host falls through to the disconnect even when the
    // matchmaker sent it, as does a message from another sender.
    if (fromMatchmaker && !(m_hostPeer == kPeerIdInvalid && message == kMsgPlayerSessionsFailure.Value()))
        return true;
    if (login != nullptr)
        login->Disconnect(STcpPeerId(sender));
    return false;
}

// Joins the fixed part and the tail into one block again, because PostLocal takes a single
// payload. The size passed must be the row's minimum, or bytes between the two parts would be lost
// or repeated.
void CNSLobby::RepostLocally(CSymbol64 message, const char* name, const SBroadcastEnvelope& e, u64 fixedSize)
{
    std::vector<u8> payload(fixedSize + e.tailLength);
    std::memcpy(payload.data(), e.fixed, fixedSize);
    if (e.tailLength != 0)
        std::memcpy(payload.data() + fixedSize, e.tail, e.tailLength);
    PostLocal(message, name, payload.data(), payload.size());
}

void CNSLobby::DirectoryCBMatchmaker(const SBroadcastEnvelope& e)
{
    RepostLocally(kMsgLobbyDirectory, "SNSLobbyDirectory", e, 16);
}

void CNSLobby::SessionSuccessCBMatchmaker(const SBroadcastEnvelope& e)
{
    RepostLocally(kMsgLobbySessionSuccess, "SNSLobbySessionSuccess", e, 72);
}

void CNSLobby::SessionFailureCBMatchmaker(const SBroadcastEnvelope& e)
{
    RepostLocally(kMsgLobbySessionFailure, "SNSLobbySessionFailure", e, 1);
}

// Serves two requests, told apart by m_joining: the join begun by JoinHost and the single entrant
// asked for by AddEntrant. The fixed part is an 8-byte count and a 16-byte session id; the tail
// holds one 16-byte token per player.
void CNSLobby::PlayerSessionsSuccessCBMatchmaker(const SBroadcastEnvelope& e)
{
    if (m_hostPeer == kPeerIdInvalid)
        return;
    const u64 n = LoadU64(e.fixed);
    // Dividing the tail length avoids an overflow that n * 16 could have: a tail of 40 bytes
    // allows at most 2 tokens. During a join there may not be more tokens than ids waiting for
    // them.
    if (n > e.tailLength / 16 || (m_joining != 0 && n > m_joinIds.size()))
        return;
    const u8* uuid = static_cast<const u8*>(e.fixed) + 8;
    u32 a;
    u16 b;
    u16 c;
    std::memcpy(&a, uuid, 4);
    std::memcpy(&b, uuid + 4, 2);
    std::memcpy(&c, uuid + 6, 2);
    // The first three groups were loaded as integers in the machine's byte order, while the last
    // eight bytes print one by one. On a little-endian machine the leading bytes 01 02 03 04
    // appear as 04030201.
    std::snprintf(m_sessionIdText, sizeof(m_sessionIdText),
                  "%08X-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX", a, b, c, uuid[8], uuid[9],
                  uuid[10], uuid[11], uuid[12], uuid[13], uuid[14], uuid[15]);
    // JoinHost sized m_playerTokens. Outside a join n was not compared with that size, so the
    // second bound keeps the copy inside the array.
    for (u64 i = 0; i < n && i < m_playerTokens.size(); ++i)
        std::memcpy(m_playerTokens[i].data(), e.tail + i * 16, 16);
    // The tokens must be stored by now, since SendJoinRequest reads them from m_playerTokens.
    if (m_joining != 0)
        SendJoinRequest();
    else
        for (u64 i = 0; i < n; ++i)
        {
            // One request per token: a zero byte as the fixed part and the 16-byte token as the
            // tail, the same layout AddEntrant posts in local mode.
            u8 request[1 + 16] = {};
            std::memcpy(request + 1, e.tail + i * 16, 16);
            SendTo(kMsgLobbyAddEntrantRequest, request, 1, request + 1, 16, m_hostPeer);
            SendTo(kMsgLobbyAddEntrantRequest, request, 1, request + 1, 16, m_alternateHostPeer);
        }
    if (CTcpBroadcaster* login = CNSProvider::GetLoginBroadcaster())
        login->ClearNamedPeerRequest(kMatchmakerPeerName.Value());
}

void CNSLobby::PlayerSessionsFailureCBMatchmaker(const SBroadcastEnvelope& e)
{
    if (m_hostPeer == kPeerIdInvalid)
        return;
    // A failed join gives up the host connection, while a failed added entrant only has its reason
    // byte posted and the session goes on.
    if (m_joining != 0)
        Disconnect(m_hostPeer);
    else
        PostLocalByte(kMsgLobbyAddEntrantRejected, "SNSLobbyAddEntrantRejected", *static_cast<const u8*>(e.fixed));
    if (CTcpBroadcaster* login = CNSProvider::GetLoginBroadcaster())
        login->ClearNamedPeerRequest(kMatchmakerPeerName.Value());
}

void CNSLobby::PingRequestCBMatchmaker(const SBroadcastEnvelope& e)
{
    u16 n;
    u16 probes;
    u32 timeout;
    std::memcpy(&n, e.fixed, 2);
    std::memcpy(&probes, static_cast<const u8*>(e.fixed) + 2, 2);
    std::memcpy(&timeout, static_cast<const u8*>(e.fixed) + 4, 4);
    // The tail must hold exactly 12 bytes per target: two 4-byte addresses, a 2-byte port and 2
    // bytes that are not read. Three targets need 36 bytes; a different length closes the sender's
    // connection.
    if (e.tailLength != static_cast<u64>(n) * 12)
    {
        if (CTcpBroadcaster* login = CNSProvider::GetLoginBroadcaster())
            login->Disconnect(STcpPeerId(e.sender));
        return;
    }
    // The largest value selects 5000. The timeout is shared by the whole lobby object, so a new
    // request also changes later probes of targets already known.
    m_probeTimeout = timeout == ~0u ? 5000 : timeout;
    for (u64 i = 0; i < n; ++i)
    {
        u32 a;
        u32 b;
        u16 port;
        std::memcpy(&a, e.tail + i * 12, 4);
        std::memcpy(&b, e.tail + i * 12 + 4, 4);
        std::memcpy(&port, e.tail + i * 12 + 8, 2);
        if (port == 0 || (a == 0 && b == 0))
            continue;
        // Targets outlive the request and are matched by address pair, so answers and mean carry
        // over to the next one. The port is not part of the match: the same pair with another port
        // just takes the new port.
        SPingTarget* target = nullptr;
        for (SPingTarget& known : m_pingTargets)
            if (known.addressA == a && known.addressB == b)
                target = &known;
        if (target == nullptr)
        {
            m_pingTargets.push_back(SPingTarget{});
            // Taken after push_back, which may move the elements; the pointer is not kept beyond
            // this turn of the loop.
            target = &m_pingTargets.back();
            target->addressA = a;
            target->addressB = b;
        }
        target->port = port;
        // The probe started below counts as one, so 3 probes leave 2 for PingResult to start.
        // Requests for 0 and for 1 both leave none, yet each still starts a first probe.
        target->probesLeft = probes == 0 ? 0 : static_cast<u16>(probes - 1);
        // A value of -1 means no probe is running on that address, so one in flight is not
        // doubled. Two equal addresses are probed once, as B.
        if (target->probeB == -1 && b != 0)
            StartProbe(target, true);
        if (target->probeA == -1 && a != 0 && a != b)
            StartProbe(target, false);
    }
    // Covers the case where no probe could be started or the list was empty; while probes run, the
    // call returns without sending.
    SendPingResponse();
}

void CNSLobby::StartProbe(SPingTarget* target, bool onB)
{
    SNetIpPort ipPort;
    ipPort.ip = onB ? target->addressB : target->addressA;
    // Ports are kept in host order in the target and turned to network order here, while addresses
    // pass through unchanged.
    ipPort.port = htons(target->port);
    SBroadcastCallback completion;
    completion.owner = this;
    completion.handler[0] = 1;
    completion.adapter = &PingCompletion;
    // The key ties the later result to this target and address. A key of ~0 means nothing was
    // started and is stored as -1, the idle mark.
    const u64 key = m_broadcaster->SendRawPing(SNetAddress::FromIpPort(ipPort), completion, m_probeTimeout);
    (onB ? target->probeB : target->probeA) = key == ~0ull ? -1 : static_cast<i64>(key);
}

// Takes one finished probe: finds its target by key, updates the mean, starts the next probe if
// some are left, drops the rival address after an answer, and reports once nothing is running.
void CNSLobby::PingResult(const void* payload, u64 length)
{
    if (length < sizeof(SRawPingResult))
        return;
    SRawPingResult result;
    std::memcpy(&result, payload, sizeof(result));
    const i64 key = static_cast<i64>(result.key);
    SPingTarget* target = nullptr;
    bool onB = false;
    for (SPingTarget& known : m_pingTargets)
        if (known.probeA == key || known.probeB == key)
        {
            target = &known;
            onB = known.probeB == key;
        }
    // A result whose key no target holds any more, such as that of a cancelled probe, is ignored.
    if (target == nullptr)
        return;
    (onB ? target->probeB : target->probeA) = -1;
    if (result.result == SRawPingResult::kAnswered)
    {
        // Stopping at 65535 keeps the count from wrapping to 0, which would make the division
        // below fail.
        if (target->answers < 0xFFFF)
            ++target->answers;
        // Running mean in whole milliseconds, with the count raised first so that the divisor is
        // at least 1. Answers of 40 and 60 give 0 + 40 / 1 = 40, then 40 + 20 / 2 = 50.
        target->meanMs += (static_cast<i32>(result.elapsedMilliseconds) - target->meanMs) / target->answers;
    }
    bool restarted = false;
    // A timeout uses up a probe just as an answer does; other results end the probing of this
    // address.
    if ((result.result == SRawPingResult::kAnswered || result.result == SRawPingResult::kTimedOut) &&
        target->probesLeft > 0)
    {
        --target->probesLeft;
        StartProbe(target, onB);
        restarted = (onB ? target->probeB : target->probeA) != -1;
    }
    if (result.result == SRawPingResult::kAnswered)
    {
        // The first answer decides between the two addresses, so the probe still running on the
        // other one is no longer needed.
        i64& other = onB ? target->probeA : target->probeB;
        if (other != -1)
        {
            const u64 cancelled = static_cast<u64>(other);
            // Cleared before the cancel, so that a completion arriving for the cancelled key
            // matches no target.
            other = -1;
            m_broadcaster->CancelPendingRequest(cancelled);
        }
    }
    if (!restarted)
        SendPingResponse();
}

// Can be called after each result, because it returns as long as one target still has a probe
// running. The answer therefore goes out once for the whole set.
void CNSLobby::SendPingResponse()
{
    for (const SPingTarget& target : m_pingTargets)
        if (target.probeA != -1 || target.probeB != -1)
            return;
    if (!HasMatchmaker())
        return;
    std::vector<u8> tail;
    u64 n = 0;
    for (const SPingTarget& target : m_pingTargets)
    {
        // Targets that did not answer are left out, so the count can be lower than the number of
        // targets, down to 0 with an empty tail.
        if (target.answers == 0)
            continue;
        u8 record[12];
        std::memcpy(record, &target.addressA, 4);
        std::memcpy(record + 4, &target.addressB, 4);
        std::memcpy(record + 8, &target.meanMs, 4);
        tail.insert(tail.end(), record, record + 12);
        ++n;
    }
    SendToMatchmaker(kMsgLobbyPingResponse, &n, sizeof(n), tail.data(), tail.size());
}

void CNSLobby::RequestDirectory(CSymbol64 versionKey, CSymbol64 provider, bool crossplay)
{
    const u64 fixed[3] = {versionKey.Value(), provider.Value(), crossplay ? 1ull : 0ull};
    SendToMatchmaker(kMsgLobbyDirectoryRequest, fixed, sizeof(fixed), nullptr, 0);
}

// The fixed part is 48 bytes: five 8-byte words and two 4-byte flags. The tail holds the party's
// ids, 16 bytes each, followed by the settings as text.
void CNSLobby::CreateSession(i64 hostedLobbyId, CSymbol64 versionKey, CSymbol64 provider, const SNSOnlineId* party,
                             u64 partyCount, u64 playerLimit, bool closed, bool crossplay, const CJson& settings)
{
    u8 fixed[48];
    const u64 words[5] = {static_cast<u64>(hostedLobbyId), versionKey.Value(), provider.Value(), partyCount,
                          playerLimit};
    std::memcpy(fixed, words, sizeof(words));
    const u32 flags[2] = {closed ? 1u : 0u, crossplay ? 1u : 0u};
    std::memcpy(fixed + 40, flags, sizeof(flags));
    CString text;
    // A failed dump is reported but does not stop the request, which goes out with whatever the
    // text holds.
    ReportError(settings.Dump(&text, 0, 0, 0), kLogError);
    // The extra byte carries the text's terminator. Two party members and 10 characters of
    // settings make 32 + 10 + 1 = 43 bytes.
    std::vector<u8> tail(partyCount * 16 + text.GetLength() + 1);
    if (partyCount != 0)
        std::memcpy(tail.data(), party, partyCount * 16);
    std::memcpy(tail.data() + partyCount * 16, text.CStr(), text.GetLength() + 1);
    SendToMatchmaker(kMsgLobbyCreateSessionRequest, fixed, sizeof(fixed), tail.data(), tail.size());
}

// Sends the same kind of tail as CreateSession, but the crossplay flag takes a full 8-byte word
// here, giving a fixed part of 40 bytes.
void CNSLobby::FindSession(CSymbol64 versionKey, CSymbol64 provider, const SNSOnlineId* party, u64 partyCount,
                           u64 playerLimit, bool crossplay, const CJson& settings)
{
    const u64 fixed[5] = {versionKey.Value(), provider.Value(), partyCount, playerLimit, crossplay ? 1ull : 0ull};
    CString text;
    ReportError(settings.Dump(&text, 0, 0, 0), kLogError);
    std::vector<u8> tail(partyCount * 16 + text.GetLength() + 1);
    if (partyCount != 0)
        std::memcpy(tail.data(), party, partyCount * 16);
    std::memcpy(tail.data() + partyCount * 16, text.CStr(), text.GetLength() + 1);
    SendToMatchmaker(kMsgLobbyFindSessionRequest, fixed, sizeof(fixed), tail.data(), tail.size());
}

// The ids go out directly as the tail, so count must match the array the caller passes.
void CNSLobby::JoinSession(i64 lobbyId, CSymbol64 provider, const SNSOnlineId* ids, u64 count, bool crossplay)
{
    const u64 fixed[4] = {static_cast<u64>(lobbyId), provider.Value(), count, crossplay ? 1ull : 0ull};
    SendToMatchmaker(kMsgLobbyJoinSessionRequest, fixed, sizeof(fixed), ids, count * 16);
}

void CNSLobby::CancelPendingSession()
{
    // A host is its own peer and has no connection attempt to cancel.
    if (m_hostPeer != kPeerIdSelf)
        CancelConnect(m_hostPeer);
    CancelConnect(m_alternateHostPeer);
    // With no host peer, AdmitMatchmakerMessage turns away player sessions that still arrive for
    // the cancelled join.
    m_hostPeer = kPeerIdInvalid;
    m_alternateHostPeer = kPeerIdInvalid;
    const u8 reserved = 0;
    SendToMatchmaker(kMsgLobbyPendingSessionCancel, &reserved, 1, nullptr, 0);
}

namespace
{
void PingCompletion(void* owner, const uintptr_t*, const void* payload, u64 length, u64, u64)
{
    static_cast<CNSLobby*>(owner)->DispatchPingResultForTest(payload, length);
}
} // namespace
} // namespace NZyrEngine
