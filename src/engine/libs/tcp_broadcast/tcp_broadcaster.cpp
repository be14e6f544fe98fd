/*
 * Keeps named services connected on top of the peers held in CTcpClientData, and tells listeners
 * when a service fails, is lost or comes back. Update counts retry timers down, reconnects the
 * names that fell due and then runs the peers. Peer events come back through listeners that
 * AddNamedPeer installs, and OnPeerEvent passes them to each name holding that peer. Handlers run
 * inside these calls and may change the name table, which is why several steps look an entry up
 * again by name. Without state, before Create or after Destroy, public calls do nothing or return
 * a neutral result.
 */
#include "tcp_broadcast/tcp_broadcaster.h"

#include "containers/error.h"
#include "os/frame_clock.h"
#include "os/network/sys_tcp_ip.h"
#include "os/time_source.h"
#include "tcp_broadcast/tcp_client_data.h"

#include <cstring>
#include <limits>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Infinity minus a frame time is still infinity, so an idle timer cannot fall due and Update can
// recognise it by equality.
constexpr f32 kNoReconnect = std::numeric_limits<f32>::infinity();
constexpr f32 kRetrySeconds = 5.0f;
constexpr u64 kFailuresBeforeReport = 3;
} // namespace

void CTcpBroadcaster::Create()
{
    Destroy();
    m_data = new CTcpClientData(this);
}

void CTcpBroadcaster::Destroy()
{
    if (m_data == nullptr)
        return;
    // Closing comes before the listeners are dropped, because the events of the released peers are
    // dispatched from here and still need m_data and its subscriptions.
    m_data->CloseAll();
    m_data->RemoveListenersOf(m_data);
    delete m_data;
    m_data = nullptr;
}

void CTcpBroadcaster::Update()
{
    if (m_data == nullptr)
        return;
    const CClock* clock = GetProcessClock();
    // Without a process clock the timers stand still, though one already at zero still falls due.
    const f32 frameSeconds = clock != nullptr ? clock->realStepSeconds : 0.0f;
    // Reconnects run after the walk: a failed one is reported to listeners, which may add or remove names.
    std::vector<u64> due;
    for (auto& node : m_data->namedPeers)
    {
        STcpNamedPeer* entry = node.Value();
        if (entry->reconnectTimer == kNoReconnect)
            continue;
        entry->reconnectTimer -= frameSeconds;
        if (entry->reconnectTimer <= 0.0f)
            due.push_back(node.key);
    }
    for (u64 name : due)
        Reconnect(name);
    m_data->Update();
}

// Finds or opens the peer for a name. An attempt that cannot start returns an invalid id and posts
// no peer event, so the caller has to pass it to FailedAttempt itself.
STcpPeerId CTcpBroadcaster::Connect(u64 name, const CURIContainer& uri)
{
    SNetAddress address{};
    if (ErrCode err = CSysTcpIp::ResolveAddress(&address, uri.host.CStr(), uri.port))
    {
        ReportError(err);
        return STcpPeerId::Invalid();
    }
    // A peer is shared only with a name of the same scheme (a tls name must never ride a plain connection), and
    // a WebSocket only with the same URI, since its path selects the service.
    STcpPeerId id = m_data->FindPeerByAddress(address);
    if (!id.IsInvalid())
    {
        const CTcpPeer* peer = m_data->PeerAt(id);
        const bool sameKind = peer->kind == uri.kind;
        const bool sameTarget = uri.kind == kUriKindTcp || std::strcmp(peer->name, uri.Format().CStr()) == 0;
        // Send drops messages for a closing peer, so a fresh one is opened beside it.
        if (peer->IsClosing() || !sameKind || !sameTarget)
            id = STcpPeerId::Invalid();
    }
    if (id.IsInvalid())
        id = m_data->CreatePeer(uri);
    // OnPeerEvent skips slots that carry the default name, so this stamp is what lets the peer's
    // events reach the table.
    if (!id.IsInvalid())
        m_data->names[id.Slot()] = CSymbol64(name);
    return id;
}

// Runs the listeners before returning, with the bytes of the name as payload and Self as sender;
// nothing is queued.
void CTcpBroadcaster::PostNamed(CSymbol64 event, u64 name)
{
    m_data->Dispatch(event.Value(), STcpPeerId::Self(), &name, sizeof(name));
}

// A kept name retries after 5 s and is reported on its third failure in a row: if attempts fail at
// once at 0, 5 and 10 s, the report comes at about 10 s. An on-demand name has no timer or count
// and is reported only if ResolveNamedPeer marked it.
void CTcpBroadcaster::FailedAttempt(u64 name)
{
    STcpNamedPeer* entry = m_data->namedPeers.FindEntry(name);
    if (entry == nullptr)
        return;
    if (entry->onDemand == 0)
    {
        entry->failures += 1;
        // Equality raises the mark once per run of failures; the fourth and later ones leave it
        // alone.
        if (entry->failures == kFailuresBeforeReport)
            entry->flags |= STcpNamedPeer::kReportPending;
        entry->reconnectTimer = kRetrySeconds;
    }
    if ((entry->flags & STcpNamedPeer::kReportPending) != 0)
    {
        entry->flags &= ~STcpNamedPeer::kReportPending;
        if ((entry->flags & STcpNamedPeer::kReported) == 0)
        {
            entry->flags |= STcpNamedPeer::kReported;
            // The handlers may remove the name, so entry is not used after this call.
            PostNamed((entry->flags & STcpNamedPeer::kLost) != 0 ? kTcpConnectionLostEvent : kTcpConnectionFailedEvent,
                      name);
        }
    }
}

void CTcpBroadcaster::Reconnect(u64 name)
{
    // A name removed or registered anew since its retry fell due is left alone.
    STcpNamedPeer* entry = m_data->namedPeers.FindEntry(name);
    if (entry == nullptr || entry->reconnectTimer > 0.0f)
        return;
    // The copy keeps the URI usable should the entry move or go while Connect runs.
    const CURIContainer uri = entry->uri;
    entry->reconnectTimer = kNoReconnect;
    const STcpPeerId id = Connect(name, uri);
    entry = m_data->namedPeers.FindEntry(name);
    if (entry == nullptr)
        return;
    entry->peer = id;
    // No event follows an attempt that never started, so it is counted here.
    if (id.IsInvalid())
        FailedAttempt(name);
}

// Reached from the listener adapter set up in AddNamedPeer, for connect, connect-failed and
// disconnect events.
void CTcpBroadcaster::OnPeerEvent(u64 event, STcpPeerId peer)
{
    if (!m_data->IsSlotEverMade(peer.Slot()) || m_data->names[peer.Slot()].Value() == CSymbol64().Value())
        return;
    // Names of one service address share a peer, while the slot's name is only the last one connected through it:
    // every entry holding the peer follows its events, or the others would keep its id after it is released.
    std::vector<u64> names;
    for (auto& node : m_data->namedPeers)
        if (node.Value()->peer == peer)
            names.push_back(node.key);
    for (u64 name : names)
        OnNamedPeerEvent(event, peer, name);
}

void CTcpBroadcaster::OnNamedPeerEvent(u64 event, STcpPeerId peer, u64 name)
{
    // An earlier name's handlers may have changed the table.
    STcpNamedPeer* entry = m_data->namedPeers.FindEntry(name);
    // An entry that has moved on to another peer ignores late events of its old one.
    if (entry == nullptr || !(entry->peer == peer))
        return;
    if (event == kTcpPeerConnectEvent.Value())
    {
        if ((entry->flags & STcpNamedPeer::kReported) != 0)
            PostNamed(kTcpConnectionRestoredEvent, name);
        entry->failures = 0;
        entry->flags &= ~(STcpNamedPeer::kLost | STcpNamedPeer::kReportPending | STcpNamedPeer::kReported);
    }
    else if (event == kTcpPeerConnectFailedEvent.Value())
    {
        entry->peer = STcpPeerId::Invalid();
        FailedAttempt(name);
    }
    else if (event == kTcpPeerDisconnectEvent.Value())
    {
        entry->peer = STcpPeerId::Invalid();
        entry->failures = 0;
        // From now on a failed retry is announced as a lost connection instead of a failed one.
        entry->flags |= STcpNamedPeer::kLost;
        if (entry->onDemand != 0 && (entry->flags & STcpNamedPeer::kReportPending) != 0)
        {
            entry->flags = static_cast<u16>((entry->flags & ~STcpNamedPeer::kReportPending) | STcpNamedPeer::kReported);
            PostNamed(kTcpConnectionLostEvent, name);
        }
        // Zero falls due at the next Update, so the first retry after a loss does not wait the 5
        // s.
        if (entry->onDemand == 0)
            entry->reconnectTimer = 0.0f;
    }
}

void CTcpBroadcaster::AddNamedPeer(u64 name, u16 onDemand, const CURIContainer& uri)
{
    if (m_data == nullptr)
        return;
    // The peer-event listeners exist while any name is registered; replacing the only name keeps them.
    const bool listening = m_data->namedPeers.Count() != 0;
    if (STcpNamedPeer* old = m_data->namedPeers.FindEntry(name))
    {
        const STcpPeerId peer = old->peer;
        (void)m_data->namedPeers.Remove(name);
        // The old peer is marked closing before Connect runs below, so the new entry cannot end up
        // sharing it.
        m_data->ClosePeer(peer);
    }
    if (!listening)
    {
        SBroadcastCallback callback;
        // This owner value is what spares these listeners when RemoveListenersOf is called with
        // null.
        callback.owner = m_data;
        callback.handler[0] = 1;
        callback.adapter = [](void* owner, const uintptr_t*, const void* payload, u64 length, u64 event, u64 sender)
        {
            if (length == 0 || payload == nullptr)
                return;
            static_cast<CTcpClientData*>(owner)->owner->OnPeerEvent(event, STcpPeerId(sender));
        };
        // Placed in front so that the table is already up to date when handlers subscribed earlier
        // hear the same event.
        m_data->AddListener(kTcpPeerConnectEvent.Value(), callback, true);
        m_data->AddListener(kTcpPeerConnectFailedEvent.Value(), callback, true);
        m_data->AddListener(kTcpPeerDisconnectEvent.Value(), callback, true);
    }
    STcpNamedPeer* entry = m_data->namedPeers.FindOrAdd(name);
    if (entry == nullptr)
        return;
    entry->uri = uri;
    entry->peer = STcpPeerId::Invalid();
    entry->failures = 0;
    entry->reconnectTimer = kNoReconnect;
    entry->onDemand = onDemand;
    entry->flags = 0;
    // An on-demand name stays without a peer until ResolveNamedPeer asks for one.
    if (onDemand != 0)
        return;
    entry->peer = Connect(name, uri);
    if (m_data->namedPeers.FindEntry(name) != nullptr && m_data->namedPeers.FindEntry(name)->peer.IsInvalid())
        FailedAttempt(name);
}

void CTcpBroadcaster::RemoveNamedPeer(u64 name)
{
    if (m_data == nullptr)
        return;
    STcpNamedPeer* entry = m_data->namedPeers.FindEntry(name);
    if (entry == nullptr)
        return;
    const STcpPeerId peer = entry->peer;
    (void)m_data->namedPeers.Remove(name);
    // Only marks the peer closing. Other names sharing it get its event once it is released, and
    // the kept ones then retry.
    m_data->ClosePeer(peer);
    if (m_data->namedPeers.Count() == 0)
        m_data->RemoveListenersOf(m_data);
}

bool CTcpBroadcaster::HasNamedPeer(u64 name) const
{
    return m_data != nullptr && m_data->namedPeers.FindEntry(name) != nullptr;
}

STcpPeerId CTcpBroadcaster::FindNamedPeer(u64 name) const
{
    const STcpNamedPeer* entry = m_data != nullptr ? m_data->namedPeers.FindEntry(name) : nullptr;
    return entry != nullptr ? entry->peer : STcpPeerId::Invalid();
}

// Returns the id even while the connection is still being made. Repeated calls reuse the peer the
// entry holds.
STcpPeerId CTcpBroadcaster::ResolveNamedPeer(u64 name)
{
    STcpNamedPeer* entry = m_data != nullptr ? m_data->namedPeers.FindEntry(name) : nullptr;
    if (entry == nullptr)
        return STcpPeerId::Invalid();
    // Set even when a peer exists, so that a later loss of an on-demand connection is reported
    // too.
    entry->flags |= STcpNamedPeer::kReportPending;
    if (entry->peer.IsInvalid())
    {
        const CURIContainer uri = entry->uri;
        const STcpPeerId id = Connect(name, uri);
        entry = m_data->namedPeers.FindEntry(name);
        if (entry == nullptr)
            return STcpPeerId::Invalid();
        entry->peer = id;
        if (id.IsInvalid())
            FailedAttempt(name);
    }
    // FailedAttempt may have run handlers that removed or reconnected the name, so the answer is
    // read from the table afresh.
    entry = m_data->namedPeers.FindEntry(name);
    return entry != nullptr ? entry->peer : STcpPeerId::Invalid();
}

// Cancels the pending report only; a connection already open or under way goes on.
void CTcpBroadcaster::ClearNamedPeerRequest(u64 name)
{
    if (STcpNamedPeer* entry = m_data != nullptr ? m_data->namedPeers.FindEntry(name) : nullptr)
        entry->flags &= ~STcpNamedPeer::kReportPending;
}

void CTcpBroadcaster::SendToNamedPeer(u64 name, u64 symbol, const void* payload, u64 length, const void* tail,
                                      u64 tailLength)
{
    const STcpPeerId id = ResolveNamedPeer(name);
    // A valid id implies that m_data exists, since ResolveNamedPeer returns an invalid one without
    // it.
    if (!id.IsInvalid())
        m_data->Send(id, symbol, payload, length, tail, tailLength);
}

STcpPeerId CTcpBroadcaster::CreatePeer(const CURIContainer& uri)
{
    return m_data != nullptr ? m_data->CreatePeer(uri) : STcpPeerId::Invalid();
}

void CTcpBroadcaster::Send(STcpPeerId id, u64 symbol, const void* payload, u64 length, const void* tail,
                           u64 tailLength)
{
    if (m_data != nullptr)
        m_data->Send(id, symbol, payload, length, tail, tailLength);
}

void CTcpBroadcaster::Disconnect(STcpPeerId id)
{
    if (m_data == nullptr || id.IsInvalid() || id.IsSelf())
        return;
    // Both branches only mark peers; release and its event follow in a later Update.
    if (id.IsAllPeers())
        m_data->CloseAllPeers();
    else
        m_data->ClosePeer(id);
}

bool CTcpBroadcaster::IsPeerConnected(STcpPeerId id) const
{
    if (m_data == nullptr || id.IsInvalid())
        return false;
    if (id.IsAllPeers() || id.IsSelf())
        return true;
    return m_data->IsConnected(id);
}

bool CTcpBroadcaster::IsValidPeer(STcpPeerId id) const
{
    return m_data != nullptr && m_data->IsValidPeer(id);
}

u32 CTcpBroadcaster::GetPeerCount() const
{
    return m_data != nullptr ? m_data->GetPeerCount() : 0;
}

const char* CTcpBroadcaster::GetPeerName(STcpPeerId id) const
{
    return m_data != nullptr ? m_data->GetPeerName(id) : "[DISCONNECTED]";
}

u16 CTcpBroadcaster::AddListener(u64 symbol, const SBroadcastCallback& callback, bool front)
{
    return m_data != nullptr ? m_data->AddListener(symbol, callback, front) : STcpBroadcastListener::kEnd;
}

void CTcpBroadcaster::RemoveListenersOf(const void* owner)
{
    if (m_data != nullptr)
        m_data->RemoveListenersOf(owner);
}

// Counters keep their values when counting is switched off.
void CTcpBroadcaster::SetStatistics(bool on)
{
    if (m_data != nullptr)
        m_data->flags = on ? (m_data->flags | CTcpClientData::kStatistics) : (m_data->flags & ~CTcpClientData::kStatistics);
}

STcpPeerStats CTcpBroadcaster::GetPeerStats(STcpPeerId id) const
{
    return m_data != nullptr ? m_data->GetPeerStats(id) : STcpPeerStats{};
}

// Reconnect timers are not affected, as they run on the process clock.
void CTcpBroadcaster::SetTimeSource(u64 (*now)())
{
    if (m_data != nullptr)
        m_data->now = now != nullptr ? now : &GetTimeMicroseconds;
}
} // namespace NZyrEngine
