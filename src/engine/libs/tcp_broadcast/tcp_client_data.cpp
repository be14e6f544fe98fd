/*
 * Owns the peers and listeners and moves messages between them. Send writes framed messages into a
 * peer's send buffer or the local queue, and Update completes connections, delivers, receives,
 * releases and flushes in a fixed order. Received messages enter through OnPeerMessage, and
 * Dispatch hands them to the listeners chained under their symbol. Closing a peer and removing a
 * listener only set flags, because handlers may ask for either in the middle of a walk; Update
 * does the actual release and purge. Peer ids pair a slot with a generation, so an id stops
 * resolving once its peer is released.
 */
#include "tcp_broadcast/tcp_client_data.h"

#include "containers/error.h"
#include "containers/logging.h"
#include "os/time_source.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kPoolPage = 32;
constexpr SSymbolHashTableSettings kTableSettings{0, 256};
// Peer events carry this one byte because the broadcaster's adapter ignores empty payloads.
const u8 kZeroByte = 0;

// Wire bytes are payload plus message header: a 100-byte payload with the 16-byte header counts as
// 116. Anything tls or WebSocket adds is not included.
void AddCounts(STcpPeerStats* stats, bool sent, u64 length)
{
    if (sent)
    {
        stats->messagesSent += 1;
        stats->payloadBytesSent += length;
        stats->bytesSent += length + kTcpHeaderBytes;
    }
    else
    {
        stats->messagesReceived += 1;
        stats->payloadBytesReceived += length;
        stats->bytesReceived += length + kTcpHeaderBytes;
    }
}
} // namespace

CTcpClientData::CTcpClientData(CTcpBroadcaster* owningBroadcaster)
    : owner(owningBroadcaster), names(CSymbol64()), namedPeers(kTableSettings), now(&GetTimeMicroseconds),
      m_peers(kPoolPage, 0), m_generations(0), m_listeners(kPoolPage, 0), m_listenerIndex(kTableSettings)
{
    // Both buffers are indexed by peer slot, which is why they are attached to the peer pool.
    m_peers.AttachObserver(&m_generations);
    m_peers.AttachObserver(&names);
}

// Deletes what is left without flushing or posting events; CloseAll does both and has to run
// earlier if they are wanted.
CTcpClientData::~CTcpClientData()
{
    for (u32 slot = m_peers.Next(CPool<CTcpPeer*>::kNone); slot != CPool<CTcpPeer*>::kNone;)
    {
        delete *m_peers.At(slot);
        slot = m_peers.Free(slot);
    }
}

// The gate for ids from callers: null for the special ids, an empty slot or an old generation. If
// an id holds slot 3 and generation 7, ReleasePeer raises the slot to 8 and the id no longer
// matches.
CTcpPeer* CTcpClientData::PeerOf(STcpPeerId id) const
{
    const u32 slot = id.Slot();
    if (id.IsInvalid() || id.IsAllPeers() || id.IsSelf() || !m_peers.IsValid(slot))
        return nullptr;
    if (const_cast<CPoolBuffer<u32>&>(m_generations)[slot] != id.Generation())
        return nullptr;
    return *const_cast<CPool<CTcpPeer*>&>(m_peers).At(slot);
}

bool CTcpClientData::IsValidPeer(STcpPeerId id) const
{
    return PeerOf(id) != nullptr;
}

bool CTcpClientData::IsConnecting(STcpPeerId id) const
{
    const CTcpPeer* peer = PeerOf(id);
    return peer != nullptr && peer->IsConnecting();
}

bool CTcpClientData::IsConnected(STcpPeerId id) const
{
    const CTcpPeer* peer = PeerOf(id);
    // Zero means that neither the connecting nor the closing bit is set.
    return peer != nullptr && peer->state == 0;
}

bool CTcpClientData::IsClosing(STcpPeerId id) const
{
    const CTcpPeer* peer = PeerOf(id);
    return peer != nullptr && peer->IsClosing();
}

SNetAddress CTcpClientData::GetPeerAddress(STcpPeerId id) const
{
    const CTcpPeer* peer = PeerOf(id);
    return peer != nullptr ? peer->address : SNetAddress{};
}

const char* CTcpClientData::GetPeerName(STcpPeerId id) const
{
    const CTcpPeer* peer = PeerOf(id);
    return peer != nullptr ? peer->name : "[DISCONNECTED]";
}

// Returns the first match in pool order, whatever its kind and even if it is closing, so the
// caller must check both. The comparison covers the raw bytes of the address.
STcpPeerId CTcpClientData::FindPeerByAddress(const SNetAddress& address) const
{
    auto& peers = const_cast<CPool<CTcpPeer*>&>(m_peers);
    for (u32 slot = peers.Next(CPool<CTcpPeer*>::kNone); slot != CPool<CTcpPeer*>::kNone; slot = peers.Next(slot))
        if (std::memcmp(&(*peers.At(slot))->address, &address, sizeof(address)) == 0)
            return MakePeerId(slot);
    return STcpPeerId::Invalid();
}

// Reads the slot's current generation, so the id of a peer about to go has to be made before
// ReleasePeer.
STcpPeerId CTcpClientData::MakePeerId(u32 slot) const
{
    if (slot == STcpPeerId::kAllPeersSlot || slot == STcpPeerId::kSelfSlot)
        return STcpPeerId(slot, 0);
    if (!m_peers.IsValid(slot))
        return STcpPeerId::Invalid();
    return STcpPeerId(slot, const_cast<CPoolBuffer<u32>&>(m_generations)[slot]);
}

// Bytes queued on an open peer are kept and still flushed before release. A connecting peer loses
// them, as they would otherwise hold up its release. The connecting bit stays set, so the release
// is announced as a failed connection.
void CTcpClientData::MarkClosing(CTcpPeer* peer)
{
    if (peer->IsConnecting())
        peer->DropUnsent();
    peer->state |= CTcpPeer::kStateClosing;
}

void CTcpClientData::ClosePeer(STcpPeerId id)
{
    // The generation is checked too: a stale id must not close the peer that now holds its slot.
    if (CTcpPeer* peer = PeerOf(id))
        MarkClosing(peer);
}

void CTcpClientData::CloseAllPeers()
{
    for (u32 slot = m_peers.Next(CPool<CTcpPeer*>::kNone); slot != CPool<CTcpPeer*>::kNone;
         slot = m_peers.Next(slot))
        MarkClosing(*m_peers.At(slot));
}

// Posts no event; callers that owe one send it afterwards with an id they saved.
void CTcpClientData::ReleasePeer(u32 slot)
{
    // From here on, ids handed out for this peer stop resolving.
    m_generations[slot] += 1;
    delete *m_peers.At(slot);
    *m_peers.At(slot) = nullptr;
    (void)m_peers.Free(slot);
}

// Gives each peer one last flush, then releases them all, whether or not every byte went out.
void CTcpClientData::CloseAll()
{
    const u64 time = now();
    for (u32 slot = m_peers.Next(CPool<CTcpPeer*>::kNone); slot != CPool<CTcpPeer*>::kNone;
         slot = m_peers.Next(slot))
    {
        u32 status = 0;
        ErrCode err = (*m_peers.At(slot))->Flush(&status, time);
        // The peer is released either way, so the error is dropped without a report.
        ReleaseError(&err);
    }
    for (u32 slot = m_peers.Next(CPool<CTcpPeer*>::kNone); slot != CPool<CTcpPeer*>::kNone;)
    {
        const STcpPeerId id = MakePeerId(slot);
        const bool connecting = (*m_peers.At(slot))->IsConnecting();
        const u32 next = m_peers.Next(slot);
        ReleasePeer(slot);
        // Posted after the release, so handlers already find the id invalid.
        Post(id, connecting ? kTcpPeerConnectFailedEvent : kTcpPeerDisconnectEvent, &kZeroByte, 1);
        slot = next;
    }
}

// A failure returns an invalid id and posts no event, unlike a connection that starts and fails
// later.
STcpPeerId CTcpClientData::CreatePeer(const CURIContainer& uri)
{
    CTcpPeer* peer = nullptr;
    switch (uri.kind)
    {
    case kUriKindTcp:
        peer = new CTcpSocketPeer();
        break;
    case kUriKindWs:
    case kUriKindWss:
        peer = new CTcpWebSocketPeer();
        break;
    case kUriKindTls:
        peer = new CTcpTlsPeer();
        break;
    default:
        return STcpPeerId::Invalid();
    }
    const u32 slot = m_peers.Allocate();
    if (slot == CPool<CTcpPeer*>::kNone)
    {
        delete peer;
        return STcpPeerId::Invalid();
    }
    *m_peers.At(slot) = peer;
    // The slot and sink are set before Open, so a message from this peer can be matched to its id
    // in OnPeerMessage.
    peer->slot = slot;
    peer->kind = uri.kind;
    peer->sink = this;
    const STcpPeerId id = MakePeerId(slot);
    if (ErrCode err = peer->Open(uri, now()))
    {
        ReportError(err);
        ReleasePeer(slot);
        return STcpPeerId::Invalid();
    }
    return id;
}

// A null peer stands for local delivery, which has its own counters and is left out of the totals
// of all peers.
void CTcpClientData::CountSent(STcpPeerId id, CTcpPeer* peer, u64 length)
{
    if ((flags & kStatistics) == 0)
        return;
    if (peer == nullptr)
    {
        AddCounts(&m_localStats, true, length);
        return;
    }
    AddCounts(&peer->stats, true, length);
    if (!id.IsAllPeers() && !id.IsSelf())
        AddCounts(&m_allStats, true, length);
}

void CTcpClientData::Send(STcpPeerId id, u64 symbol, const void* payload, u64 length, const void* tail,
                          u64 tailLength)
{
    const u64 total = length + tailLength;
    // Each part is checked alone first, so a sum that wrapped around cannot pass. The header
    // counts towards the 16,384 limit: 16,000 bytes with a 400-byte tail make 16,416 and are
    // dropped without a report.
    if (length > kTcpMaxMessageBytes || tailLength > kTcpMaxMessageBytes ||
        kTcpHeaderBytes + total > kTcpMaxMessageBytes)
        return;
    if (id.IsAllPeers())
    {
        // Each peer gets its own copy. Closing peers are skipped by the nested call, and the local
        // queue is not included.
        for (u32 slot = m_peers.Next(CPool<CTcpPeer*>::kNone); slot != CPool<CTcpPeer*>::kNone;
             slot = m_peers.Next(slot))
            Send(MakePeerId(slot), symbol, payload, length, tail, tailLength);
        return;
    }
    u8* out = nullptr;
    CTcpPeer* peer = nullptr;
    if (id.IsSelf())
    {
        const size_t at = m_localQueue.size();
        m_localQueue.resize(at + kTcpHeaderBytes + total);
        // Taken after the resize, which may move the buffer.
        out = m_localQueue.data() + at;
    }
    else
    {
        peer = PeerOf(id);
        // A connecting peer is accepted; its bytes wait in the send buffer.
        if (peer == nullptr || peer->IsClosing())
            return;
        out = peer->ReserveSend(kTcpHeaderBytes + total);
    }
    WriteTcpHeader(out, symbol, total);
    if (length != 0)
        std::memcpy(out + kTcpHeaderBytes, payload, length);
    if (tailLength != 0)
        std::memcpy(out + kTcpHeaderBytes + length, tail, tailLength);
    CountSent(id, peer, total);
}

// Bypasses the local queue: handlers run before this returns.
void CTcpClientData::Post(STcpPeerId sender, CSymbol64 event, const void* payload, u64 length)
{
    Dispatch(event.Value(), sender, payload, length);
}

void CTcpClientData::OnPeerMessage(u32 slot, u64 symbol, const u8* payload, u64 length)
{
    const STcpPeerId sender = MakePeerId(slot);
    // Counted before dispatch, so a handler that reads the statistics sees its own message
    // included.
    if ((flags & kStatistics) != 0)
    {
        AddCounts(&(*m_peers.At(slot))->stats, false, length);
        AddCounts(&m_allStats, false, length);
    }
    Dispatch(symbol, sender, payload, length);
}

void CTcpClientData::Update()
{
    const u64 time = now();
    constexpr u32 kNone = CPool<CTcpPeer*>::kNone;
    // 1. Connection completion and keep-alive.
    for (u32 slot = m_peers.Next(kNone); slot != kNone; slot = m_peers.Next(slot))
    {
        CTcpPeer* peer = *m_peers.At(slot);
        const bool wasConnecting = peer->IsConnecting();
        if (ErrCode err = peer->Update(time))
        {
            LogLevel(kLogError, "Peer %s update", peer->name);
            ReportError(err);
            // With nothing left to send, step 5 of this same update can release the peer.
            peer->DropUnsent();
            peer->state |= CTcpPeer::kStateClosing;
        }
        else if (wasConnecting && !peer->IsConnecting())
            Post(MakePeerId(slot), kTcpPeerConnectEvent, &kZeroByte, 1);
    }
    // 2. Local delivery; handlers may queue more, which waits for the next update.
    std::vector<u8> local;
    // Handlers read payloads out of local, so messages they queue to Self cannot move the bytes
    // under them.
    local.swap(m_localQueue);
    for (size_t at = 0; at + kTcpHeaderBytes <= local.size();)
    {
        u64 symbol = 0;
        u64 length = 0;
        ReadTcpHeader(local.data() + at, &symbol, &length);
        if ((flags & kStatistics) != 0)
            AddCounts(&m_localStats, false, length);
        Dispatch(symbol, STcpPeerId::Self(), local.data() + at + kTcpHeaderBytes, length);
        at += kTcpHeaderBytes + length;
    }
    // 3. Receive.
    for (u32 slot = m_peers.Next(kNone); slot != kNone; slot = m_peers.Next(slot))
    {
        CTcpPeer* peer = *m_peers.At(slot);
        u32 status = 0;
        ErrCode err = peer->Receive(&status, time);
        if (err)
            ReportError(err);
        // A nonzero status closes the peer just as an error does, but without an error report.
        if (err || status != 0)
        {
            peer->DropUnsent();
            peer->state |= CTcpPeer::kStateClosing;
        }
    }
    // 4. Purge removed listeners.
    PurgeListeners();
    // 5. Release closing peers whose bytes are all sent.
    for (u32 slot = m_peers.Next(kNone); slot != kNone;)
    {
        CTcpPeer* peer = *m_peers.At(slot);
        // Fetched before the release empties the slot this walk stands on.
        const u32 next = m_peers.Next(slot);
        // A closing peer with bytes left stays for the flush below and is looked at again in the
        // next update.
        if (peer->IsClosing() && !peer->HasUnsent())
        {
            const STcpPeerId id = MakePeerId(slot);
            const bool connecting = peer->IsConnecting();
            ReleasePeer(slot);
            Post(id, connecting ? kTcpPeerConnectFailedEvent : kTcpPeerDisconnectEvent, &kZeroByte, 1);
        }
        slot = next;
    }
    // 6. Flush.
    for (u32 slot = m_peers.Next(kNone); slot != kNone; slot = m_peers.Next(slot))
    {
        // Flushing last sends what handlers queued during the earlier steps in the same update. A
        // peer that fails here is released in the next one.
        CTcpPeer* peer = *m_peers.At(slot);
        u32 status = 0;
        ErrCode err = peer->Flush(&status, time);
        if (err)
            ReportError(err);
        if (err || status != 0)
        {
            peer->DropUnsent();
            peer->state |= CTcpPeer::kStateClosing;
        }
    }
}

STcpPeerStats CTcpClientData::GetPeerStats(STcpPeerId id) const
{
    if (id.IsSelf())
        return m_localStats;
    if (id.IsAllPeers())
        return m_allStats;
    const CTcpPeer* peer = PeerOf(id);
    // An id that no longer resolves gives zeroed counters.
    return peer != nullptr ? peer->stats : STcpPeerStats{};
}

u16 CTcpClientData::AddListener(u64 symbol, const SBroadcastCallback& callback, bool front)
{
    const u32 slot = m_listeners.Allocate();
    // Links are 16 bits wide and kEnd marks the end of a chain, so a slot from kEnd upwards cannot
    // be linked and is given back.
    if (slot == CPool<STcpBroadcastListener>::kNone || slot >= STcpBroadcastListener::kEnd)
    {
        if (slot != CPool<STcpBroadcastListener>::kNone)
            (void)m_listeners.Free(slot);
        return STcpBroadcastListener::kEnd;
    }
    int existed = 0;
    u16* first = m_listenerIndex.FindOrAdd(symbol, &existed);
    if (first == nullptr)
    {
        (void)m_listeners.Free(slot);
        return STcpBroadcastListener::kEnd;
    }
    // A new symbol starts as an empty chain, which the test below relies on.
    if (existed == 0)
        *first = STcpBroadcastListener::kEnd;
    // The slot may have served an earlier listener, so it is reset whole; a leftover kRemoved flag
    // would silence the new one.
    STcpBroadcastListener* listener = m_listeners.At(slot);
    *listener = STcpBroadcastListener{};
    listener->symbol = symbol;
    listener->callback = callback;
    if (front || *first == STcpBroadcastListener::kEnd)
    {
        listener->next = *first;
        *first = static_cast<u16>(slot);
    }
    else
    {
        // Walks to the tail, so handlers added without front run in the order they were added.
        u16 at = *first;
        while (m_listeners.At(at)->next != STcpBroadcastListener::kEnd)
            at = m_listeners.At(at)->next;
        m_listeners.At(at)->next = static_cast<u16>(slot);
    }
    return static_cast<u16>(slot);
}

// Unlinking here could cut the chain a running Dispatch is following, so listeners are only
// flagged. Dispatch skips them at once.
void CTcpClientData::RemoveListenersOf(const void* listenerOwner)
{
    constexpr u32 kNone = CPool<STcpBroadcastListener>::kNone;
    for (u32 slot = m_listeners.Next(kNone); slot != kNone; slot = m_listeners.Next(slot))
    {
        STcpBroadcastListener* listener = m_listeners.At(slot);
        // The broadcaster's own listeners carry this object as owner, so a null request leaves
        // them in place.
        const bool match = listenerOwner != nullptr ? listener->callback.owner == listenerOwner
                                                    : listener->callback.owner != this;
        if (match)
            listener->flags |= STcpBroadcastListener::kRemoved;
    }
}

void CTcpClientData::Dispatch(u64 symbol, STcpPeerId sender, const void* payload, u64 length)
{
    const u16* first = m_listenerIndex.FindEntry(symbol);
    if (first == nullptr)
        return;
    // The next link is read after the handler returns, so a listener it appends to this symbol
    // still gets the current message, while one added in front does not.
    for (u16 at = *first; at != STcpBroadcastListener::kEnd; at = m_listeners.At(at)->next)
    {
        const STcpBroadcastListener* listener = m_listeners.At(at);
        if ((listener->flags & STcpBroadcastListener::kRemoved) != 0 || listener->callback.adapter == nullptr)
            continue;
        listener->callback.adapter(listener->callback.owner, listener->callback.handler, payload, length, symbol,
                                   sender.Value());
    }
}

// Run by Update between its delivery steps, when it is not walking a chain itself.
void CTcpClientData::PurgeListeners()
{
    constexpr u32 kNone = CPool<STcpBroadcastListener>::kNone;
    for (u32 slot = m_listeners.Next(kNone); slot != kNone;)
    {
        STcpBroadcastListener* listener = m_listeners.At(slot);
        if ((listener->flags & STcpBroadcastListener::kRemoved) == 0)
        {
            slot = m_listeners.Next(slot);
            continue;
        }
        // link points at the index entry or at a listener's next field, so one write unlinks at
        // the head and in the middle alike. With the chain 4, 7, 9 and slot 7 removed, it stops at
        // the next field of 4, which then becomes 9.
        u16* link = m_listenerIndex.FindEntry(listener->symbol);
        while (link != nullptr && *link != STcpBroadcastListener::kEnd && *link != slot)
            link = &m_listeners.At(*link)->next;
        if (link != nullptr && *link == slot)
            *link = listener->next;
        // Free returns the slot to go on with, and listener must not be read after it. A chain
        // left empty keeps its index entry at kEnd, which AddListener accepts.
        slot = m_listeners.Free(slot);
    }
}
} // namespace NZyrEngine
