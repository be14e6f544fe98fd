// Introductions, the introduced side: a third party tells this broadcaster another one's address; it makes a peer
// for it and answers with the peer's id; when the introducer confirms, both sides send their connect message at
// once, so the datagrams cross and open the way through address-translating routers.
#include "broadcast/broadcaster.h"

#include "broadcast/broadcast_messages.h"

namespace NZyrEngine
{
namespace
{
constexpr f32 kFirst = __builtin_inff();
} // namespace

void CBroadcaster::OnIntroduceRequest(void* owner, const SBroadcastEnvelope& envelope)
{
    CBroadcaster* self = static_cast<CBroadcaster*>(owner);
    const u8* fixed = static_cast<const u8*>(envelope.fixed);
    const SNetAddress address = SNetAddress::FromIpPort({LoadU32(fixed), LoadU16(fixed + 4)});
    const u64 pairing = LoadU64(fixed + 8);
    if (!self->m_ownAddress.IsIpv4())
    {
        char text[128];
        self->FormatAddress(address, text);
        self->Log("%s: Introduction request made with INVALID ADDRESS: %s", self->m_name, text);
        self->Send(kMsgIntroduceFail, 0, &pairing, sizeof(pairing), nullptr, 0, envelope.sender, kNoSymbol, kFirst,
                   kNoSymbol);
        return;
    }
    // A peer at that address on its way out is let go first, so the time-out pass removes it.
    for (auto& node : self->m_peers)
    {
        SBroadcasterPeer* peer = node.Value();
        if (!SameAddress(peer->address, address) || (peer->state & (kPeerDisconnecting | kPeerDisconnectReceived)) == 0)
            continue;
        self->PostPeerEvent(kMsgDisconnect, peer->id);
        peer->address = PeerAddressNone();
        peer->state &= ~kPeerConnected;
    }
    SBroadcasterPeer* peer = self->FindPeer(self->CreatePeer(address));
    if (peer == nullptr)
        return;
    peer->state |= kPeerIntroduced;
    self->Log("%s: Introduction request received for %s", self->m_name, peer->name);
    u8 ack[16];
    StoreU64(ack, pairing);
    StoreU64(ack + 8, peer->id);
    self->Send(kMsgIntroduceAck, 0, ack, sizeof(ack), nullptr, 0, envelope.sender, kNoSymbol, kFirst, kNoSymbol);
}

void CBroadcaster::OnIntroduceFinal(void* owner, const SBroadcastEnvelope& envelope)
{
    CBroadcaster* self = static_cast<CBroadcaster*>(owner);
    SBroadcasterPeer* peer = self->FindPeer(LoadU64(envelope.fixed));
    if (peer == nullptr)
        return;
    self->Log("%s: Attempting connection to %s", self->m_name, peer->name);
    peer->state &= ~kPeerIntroduced;
    if ((peer->state & (kPeerConnected | kPeerConnecting)) != 0)
        return;
    self->QueueConnect(peer);
    peer->state |= kPeerConnecting;
}

void CBroadcaster::OnIntroduceFail(void* owner, const SBroadcastEnvelope& envelope)
{
    CBroadcaster* self = static_cast<CBroadcaster*>(owner);
    if (SBroadcasterPeer* peer = self->FindPeer(envelope.sender))
        self->Log("%s: Introduction failed for %s", self->m_name, peer->name);
}
} // namespace NZyrEngine
