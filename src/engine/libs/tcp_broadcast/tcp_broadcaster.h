#pragma once

#include "base/types.h"
#include "broadcast/broadcast_callback.h"
#include "network/uri_container.h"
#include "tcp_broadcast/tcp_peer.h"
#include "tcp_broadcast/tcp_peer_id.h"

namespace NZyrEngine
{
class CTcpClientData;

// Carries symbol-typed messages over stream connections (tcp, tls, ws, wss) to peers and to named services that it
// keeps connected or connects on first use, reconnecting every 5 s and reporting a service that fails three times
// in a row. Messages are framed as [u64 symbol][u64 length][payload] with at most 16,384 bytes in all when sent and
// 16,384 payload bytes when received. Everything runs on the thread that calls Update; there is no thread of its
// own. Listener handlers receive (owner, handler, payload, length, key = message symbol, sender = peer id).
class CTcpBroadcaster
{
public:
    CTcpBroadcaster() = default;
    ~CTcpBroadcaster() { Destroy(); }
    CTcpBroadcaster(const CTcpBroadcaster&) = delete;
    CTcpBroadcaster& operator=(const CTcpBroadcaster&) = delete;

    // Replaces any existing state with a new, empty one.
    void Create();
    // Flushes and releases every peer (with their events) and drops all state.
    void Destroy();
    bool IsCreated() const { return m_data != nullptr; }
    // One frame: counts reconnect timers down by the process clock's last frame time, then runs the peers.
    void Update();
    // Registers or replaces a named service; onDemand 0 connects at once and keeps it connected.
    void AddNamedPeer(u64 name, u16 onDemand, const CURIContainer& uri);
    // Forgets a named service and closes its peer.
    void RemoveNamedPeer(u64 name);
    bool HasNamedPeer(u64 name) const;
    // The current peer of a named service; invalid when unknown or unconnected.
    STcpPeerId FindNamedPeer(u64 name) const;
    // Sends to a named service, connecting it first when needed (the message waits for the connection).
    void SendToNamedPeer(u64 name, u64 symbol, const void* payload, u64 length, const void* tail = nullptr,
                         u64 tailLength = 0);
    // Marks a connection to the service as wanted and starts one when it has no peer; its id (possibly connecting
    // or invalid).
    STcpPeerId ResolveNamedPeer(u64 name);
    // Withdraws the wish of ResolveNamedPeer.
    void ClearNamedPeerRequest(u64 name);
    // Opens a connection to a tcp, tls, ws or wss URI; invalid when it cannot be started.
    STcpPeerId CreatePeer(const CURIContainer& uri);
    // Queues a message (payload then tail) to a peer, all peers or the broadcaster itself.
    void Send(STcpPeerId id, u64 symbol, const void* payload, u64 length, const void* tail = nullptr,
              u64 tailLength = 0);
    // Closes a peer, or every peer for AllPeers; nothing for invalid and Self.
    void Disconnect(STcpPeerId id);
    // True for AllPeers and Self, else for a valid peer neither connecting nor closing.
    bool IsPeerConnected(STcpPeerId id) const;
    // True when the id names a peer that exists now (its generation matches its slot's).
    bool IsValidPeer(STcpPeerId id) const;
    // Peers that exist.
    u32 GetPeerCount() const;
    // The peer's address text, or the URI text for WebSocket peers.
    const char* GetPeerName(STcpPeerId id) const;
    // Subscribes a handler to a message symbol, first or last; the listener slot.
    u16 AddListener(u64 symbol, const SBroadcastCallback& callback, bool front = false);
    // Stops every handler of owner (null: every handler but the broadcaster's own); purged at the next update.
    void RemoveListenersOf(const void* owner);
    // Switches the message counters on or off.
    void SetStatistics(bool on);
    // Counters of a peer, of local delivery (Self) or of all peers (AllPeers).
    STcpPeerStats GetPeerStats(STcpPeerId id) const;
    // Replaces the clock of last activity and keep-alive (microseconds); null restores the system clock.
    void SetTimeSource(u64 (*now)());

private:
    STcpPeerId Connect(u64 name, const CURIContainer& uri);
    void FailedAttempt(u64 name);
    void OnPeerEvent(u64 event, STcpPeerId peer);
    void OnNamedPeerEvent(u64 event, STcpPeerId peer, u64 name);
    void Reconnect(u64 name);
    void PostNamed(CSymbol64 event, u64 name);

    CTcpClientData* m_data = nullptr;
};
} // namespace NZyrEngine
