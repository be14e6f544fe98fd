#pragma once

#include "base/types.h"
#include "broadcast/broadcast_callback.h"
#include "containers/pool.h"
#include "containers/pool_buffer.h"
#include "containers/symbol64.h"
#include "containers/symbol_hash_table.h"
#include "network/uri_container.h"
#include "tcp_broadcast/tcp_peer.h"
#include "tcp_broadcast/tcp_peer_id.h"

#include <vector>

namespace NZyrEngine
{
class CTcpBroadcaster;

// A named peer: the service it stands for and the state of keeping a connection to it.
struct STcpNamedPeer
{
    static constexpr u16 kLost = 1u << 0;
    static constexpr u16 kReportPending = 1u << 1;
    static constexpr u16 kReported = 1u << 2;

    CURIContainer uri;
    STcpPeerId peer;
    u64 failures = 0;
    // Seconds until the next reconnect; +infinity when none is scheduled.
    f32 reconnectTimer = 0;
    // 1: connect when first used; 0: connect at once and keep connected.
    u16 onDemand = 0;
    u16 flags = 0;
};

// One subscription: a handler for one message symbol, chained with the others of that symbol.
struct STcpBroadcastListener
{
    static constexpr u16 kEnd = 0xFFFF;
    static constexpr u8 kRemoved = 1u << 0;

    u16 next = kEnd;
    u8 flags = 0;
    u64 symbol = 0;
    SBroadcastCallback callback;
};

// The state behind a CTcpBroadcaster: peers in a pool with per-slot generations and names, listeners chained by
// message symbol, named peers, and the queue of messages addressed to the broadcaster itself. Everything runs on
// the thread that calls Update; the pools lock only their own lists.
class CTcpClientData final : private ITcpMessageSink
{
public:
    static constexpr u32 kStatistics = 1u << 0;

    explicit CTcpClientData(CTcpBroadcaster* owner);
    ~CTcpClientData();
    CTcpClientData(const CTcpClientData&) = delete;
    CTcpClientData& operator=(const CTcpClientData&) = delete;

    // Flushes every peer once, then releases every peer with its event.
    void CloseAll();
    // Peers in the pool.
    u32 GetPeerCount() const { return m_peers.GetUsedCount(); }
    // True when the id's slot is in use with the id's generation.
    bool IsValidPeer(STcpPeerId id) const;
    bool IsConnecting(STcpPeerId id) const;
    // A valid peer that is neither connecting nor closing.
    bool IsConnected(STcpPeerId id) const;
    bool IsClosing(STcpPeerId id) const;
    // The peer's socket address; zeros for an unknown id.
    SNetAddress GetPeerAddress(STcpPeerId id) const;
    // The peer's name; "[DISCONNECTED]" for an unknown id.
    const char* GetPeerName(STcpPeerId id) const;
    // The first peer in pool order with this address; invalid when none.
    STcpPeerId FindPeerByAddress(const SNetAddress& address) const;
    // The peer of a valid id, or null.
    const CTcpPeer* PeerAt(STcpPeerId id) const { return PeerOf(id); }
    // True when the pool has ever made the slot (its generation and name exist).
    bool IsSlotEverMade(u32 slot) const { return slot < names.Count(); }
    // The id of a slot with its current generation; the special slots map to themselves, a free slot to invalid.
    STcpPeerId MakePeerId(u32 slot) const;
    // Marks a valid peer closing; a peer still connecting loses its unsent bytes.
    void ClosePeer(STcpPeerId id);
    // ClosePeer for every peer.
    void CloseAllPeers();
    // Makes and opens a peer for a tcp, tls, ws or wss URI; invalid (the error reported) when that fails.
    STcpPeerId CreatePeer(const CURIContainer& uri);
    // Frames a message (payload then tail) for a peer, all peers or the broadcaster itself; dropped silently when
    // the target is unknown or closing or the framed message passes 16,384 bytes.
    void Send(STcpPeerId id, u64 symbol, const void* payload, u64 length, const void* tail, u64 tailLength);
    // One frame of work: connects, local delivery, receives, listener purge, releases, flushes.
    void Update();
    // The counters of a peer, of local delivery (Self) or of all peers (AllPeers); zeros for an unknown id.
    STcpPeerStats GetPeerStats(STcpPeerId id) const;

    // Subscribes a handler to a message symbol, first or last in its chain; the listener slot (kEnd when full).
    u16 AddListener(u64 symbol, const SBroadcastCallback& callback, bool front);
    // Marks removed every listener of owner (null: every listener not owned by this object).
    void RemoveListenersOf(const void* owner);
    // Calls every live listener of symbol in chain order.
    void Dispatch(u64 symbol, STcpPeerId sender, const void* payload, u64 length);

    CTcpBroadcaster* owner;
    // The name of the named peer that last connected through each peer slot.
    CPoolBuffer<CSymbol64> names;
    CSymbolHashTable<STcpNamedPeer> namedPeers;
    u32 flags = 0;
    // Clock of last activity and keep-alive, in microseconds.
    u64 (*now)() = nullptr;

private:
    void OnPeerMessage(u32 slot, u64 symbol, const u8* payload, u64 length) override;
    CTcpPeer* PeerOf(STcpPeerId id) const;
    void ReleasePeer(u32 slot);
    void MarkClosing(CTcpPeer* peer);
    void Post(STcpPeerId sender, CSymbol64 event, const void* payload, u64 length);
    void CountSent(STcpPeerId id, CTcpPeer* peer, u64 length);
    void PurgeListeners();

    CPool<CTcpPeer*> m_peers;
    CPoolBuffer<u32> m_generations;
    CPool<STcpBroadcastListener> m_listeners;
    CSymbolHashTable<u16> m_listenerIndex;
    std::vector<u8> m_localQueue;
    STcpPeerStats m_localStats;
    STcpPeerStats m_allStats;
};
} // namespace NZyrEngine
