/*
 * Carries a lobby's requests to the matchmaker peer over the login broadcaster and turns the
 * answers into local events on the lobby's own broadcaster. The constructor listens for the two
 * answer messages; Register sends the request and returns at once, and OnRegistered later stores
 * the lobby id. SendCommand needs that id, so commands issued before the answer or after
 * Unregister are dropped silently. Both answer handlers check size and sender before they read the
 * payload.
 */
#include "netservice/platform_lobby.h"

#include "base/byte_order.h"
#include "broadcast/broadcaster.h"
#include "containers/error.h"
#include "containers/text_string.h"
#include "json/json.h"
#include "netservice/lobby_messages.h"
#include "netservice/ns_provider.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Commands of SNSServiceLobbyCommand (u64 lobby id, u64 command, u64 argument; tail as the command needs).
constexpr u64 kCommandUnregister = 1;
constexpr u64 kCommandClose = 2;
constexpr u64 kCommandLock = 3;
constexpr u64 kCommandUnlock = 4;
// The one command here that sends a tail: the 16-byte token of the player.
constexpr u64 kCommandRemovePlayer = 5;

// Asked for anew on each use and not stored; callers must handle null.
CTcpBroadcaster* Service()
{
    return CNSProvider::GetLoginBroadcaster();
}

bool FromMatchmaker(u64 sender)
{
    // Equal ids alone do not prove the sender: an invalid id on both sides would also compare
    // equal, so that case is ruled out separately.
    CTcpBroadcaster* service = Service();
    return service != nullptr && sender == service->FindNamedPeer(kMatchmakerPeerName.Value()).Value() &&
           !STcpPeerId(sender).IsInvalid();
}
} // namespace

CNSServiceLobby::CNSServiceLobby(CBroadcaster* broadcaster) : m_broadcaster(broadcaster)
{
    if (CTcpBroadcaster* service = Service())
    {
        SBroadcastCallback registered;
        registered.owner = this;
        registered.handler[0] = 1;
        registered.adapter = &OnRegistered;
        service->AddListener(kMsgServiceLobbyRegistered.Value(), registered);
        // The copy keeps the owner and handler values, so only the adapter differs between the two
        // listeners.
        SBroadcastCallback accepted = registered;
        accepted.adapter = &OnAccepted;
        service->AddListener(kMsgServiceLobbyAccepted.Value(), accepted);
    }
}

CNSServiceLobby::~CNSServiceLobby()
{
    // The listeners hold a raw pointer to this object, so they must go before it does.
    if (CTcpBroadcaster* service = Service())
        service->RemoveListenersOf(this);
}

void CNSServiceLobby::Register(CSymbol64 region, CSymbol64 versionKey, const CJson* settings)
{
    CTcpBroadcaster* service = Service();
    if (service == nullptr || !service->HasNamedPeer(kMatchmakerPeerName.Value()))
    {
        // With no matchmaker to answer, the failure is posted here with code 1, so the caller
        // still gets an event.
        const u8 code = 1;
        m_broadcaster->PostLocalEvent(kMsgLobbyRegistrationFailure.Value(), "SNSLobbyRegistrationFailure", &code, 1);
        return;
    }
    // The port is turned from network to host byte order before it is widened to u64.
    u64 fixed[3] = {region.Value(), versionKey.Value(), ntohs(m_broadcaster->GetOwnAddress().GetPort())};
    CString text;
    // A failed dump is only reported; the request still goes out with whatever text holds. Without
    // settings the text stays empty and the tail is just its terminator.
    if (settings != nullptr && settings->root != nullptr)
        ReportError(settings->Dump(&text, 0, 0, 0), kLogError);
    service->SendToNamedPeer(kMatchmakerPeerName.Value(), kMsgServiceLobbyRegister.Value(), fixed, sizeof(fixed),
                             text.CStr(), text.GetLength() + 1);
}

void CNSServiceLobby::SendCommand(CSymbol64 message, u64 argument, const void* tail, u64 tailSize)
{
    CTcpBroadcaster* service = Service();
    if (service == nullptr || m_lobbyId < 0)
        return;
    // The fixed part is two words, 16 bytes: the lobby id, then the command, or the token count
    // for an accept request. Further data travels in the tail.
    const u64 fixed[2] = {static_cast<u64>(m_lobbyId), argument};
    service->SendToNamedPeer(kMatchmakerPeerName.Value(), message.Value(), fixed, sizeof(fixed), tail, tailSize);
}

void CNSServiceLobby::Unregister()
{
    SendCommand(kMsgServiceLobbyCommand, kCommandUnregister, nullptr, 0);
    // Reset only after sending, because SendCommand reads the id; later commands are then dropped
    // until a new registration succeeds.
    m_lobbyId = -1;
}

void CNSServiceLobby::Close()
{
    SendCommand(kMsgServiceLobbyCommand, kCommandClose, nullptr, 0);
}

void CNSServiceLobby::Lock()
{
    SendCommand(kMsgServiceLobbyCommand, kCommandLock, nullptr, 0);
}

void CNSServiceLobby::Unlock()
{
    SendCommand(kMsgServiceLobbyCommand, kCommandUnlock, nullptr, 0);
}

void CNSServiceLobby::AcceptPlayers(u64 count, const u8 (*tokens)[16])
{
    // The count takes the argument word and the tokens follow packed: 3 tokens make a 48-byte
    // tail.
    SendCommand(kMsgServiceLobbyAccept, count, tokens, count * 16);
}

void CNSServiceLobby::RemovePlayer(const u8 (&token)[16])
{
    SendCommand(kMsgServiceLobbyCommand, kCommandRemovePlayer, token, 16);
}

// SNSServiceLobbyRegistered: i64 lobby id (-1: refused, then a u8 code follows).
void CNSServiceLobby::OnRegistered(void* owner, const uintptr_t*, const void* payload, u64 length, u64, u64 sender)
{
    auto* self = static_cast<CNSServiceLobby*>(owner);
    if (length < 8 || !FromMatchmaker(sender))
        return;
    const i64 id = static_cast<i64>(LoadU64(payload));
    if (id < 0)
    {
        // The code is the byte right after the id, so it needs a length of at least 9; a bare
        // 8-byte refusal is posted as code 1.
        const u8 code = length > 8 ? static_cast<const u8*>(payload)[8] : 1;
        self->m_broadcaster->PostLocalEvent(kMsgLobbyRegistrationFailure.Value(), "SNSLobbyRegistrationFailure",
                                            &code, 1);
        return;
    }
    self->m_lobbyId = id;
    const i64 fixed[2] = {id, 0};
    self->m_broadcaster->PostLocalEvent(kMsgLobbyRegistrationSuccess.Value(), "SNSLobbyRegistrationSuccess", fixed,
                                        sizeof(fixed));
}

// SNSServiceLobbyAccepted: u64 code (0 accepted), u64 n, then n tokens: posted as the acceptance or its failure.
void CNSServiceLobby::OnAccepted(void* owner, const uintptr_t*, const void* payload, u64 length, u64, u64 sender)
{
    auto* self = static_cast<CNSServiceLobby*>(owner);
    if (length < 16 || !FromMatchmaker(sender))
        return;
    const u8* bytes = static_cast<const u8*>(payload);
    const u64 code = LoadU64(bytes);
    const u64 n = LoadU64(bytes + 8);
    // Dividing the length avoids the overflow that n * 16 could have with a huge n. The
    // subtraction cannot wrap, as at least 16 bytes were checked above. A length of 48 allows n up
    // to 2.
    if (n > (length - 16) / 16)
        return;
    // Success leaves the code out and starts at the count; failure keeps it. With n = 2 that is 40
    // bytes against 48, and bytes after the last token are not passed on.
    if (code == 0)
        self->m_broadcaster->PostLocalEvent(kMsgLobbyAcceptPlayersSuccess.Value(), "SNSLobbyAcceptPlayersSuccess",
                                            bytes + 8, 8 + n * 16);
    else
        self->m_broadcaster->PostLocalEvent(kMsgLobbyAcceptPlayersFailure.Value(), "SNSLobbyAcceptPlayersFailure",
                                            bytes, 16 + n * 16);
}
} // namespace NZyrEngine
