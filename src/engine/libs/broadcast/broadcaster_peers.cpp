/*
 * Keeps the table of remote peers and carries each one from connection to removal, alongside
 * message batches, raw pings and the built-in message handlers. Connect makes a peer and queues a
 * connect message; OnConnect marks it connected when the other side's message arrives. Disconnect,
 * AbortPeer and OnDisconnect do not remove a peer but leave state bits or the none address behind.
 * UpdatePeerTimeouts reads those marks and calls DestroyPeer, which posts a leaving event where
 * one is due and then removes the peer, so it has to run regularly.
 */
#include "broadcast/broadcaster.h"

#include "broadcast/broadcast_messages.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u64 kPeerTableNodes = 256;
// Milliseconds, used by SendRawPing when the caller passes ~0u.
constexpr u64 kFixedPeerRawPingTimeout = 5000;
// Microseconds after which an idle peer is sent a ping update, and after which a mailbox ping measurement is
// given up.
constexpr u64 kMailboxPingExpiry = 250000;
// Levels of batches inside batches that are still unpacked.
constexpr u32 kMaxBatchDepth = 8;

// The encoder's allowed codings from five configuration bits in the order rel, prt, xor, sub, mix; the encoder
// keeps them as relative 0x80, partial 0x100, sub 0x200, xor 0x400, mix 0x800.
u32 EncoderOptions(u64 bits)
{
    // Bits 2 and 3 cross over, because xor comes before sub in the configuration but has the
    // higher encoder flag. For bits = 5 the result is 0x80 | 0x400 = 0x480, for bits = 8 it is
    // 0x200.
    return ((bits & 1) != 0 ? 0x80u : 0) | ((bits & 2) != 0 ? 0x100u : 0) | ((bits & 4) != 0 ? 0x400u : 0) |
           ((bits & 8) != 0 ? 0x200u : 0) | ((bits & 16) != 0 ? 0x800u : 0);
}
} // namespace

SBroadcasterPeer::SBroadcasterPeer()
    : queuedKeys(SSymbolHashTableSettings{0, kPeerTableNodes}),
      reliableFragments(SSymbolHashTableSettings{0, kPeerTableNodes}),
      mailboxFragments(SSymbolHashTableSettings{0, kPeerTableNodes}),
      receivedKeys(SSymbolHashTableSettings{0, kPeerTableNodes})
{
    address = PeerAddressNone();
    reportedAddress = PeerAddressNone();
    observedAddress = PeerAddressNone();
    InitString128(name, "[UNKNOWN]");
}

// Class decides before priority, so even an infinite priority does not overtake a higher class.
// The offset breaks ties, which keeps otherwise equal entries in queue order.
bool CSendHeap::Before(const SSendEntry& a, const SSendEntry& b)
{
    if (a.priorityClass != b.priorityClass)
        return a.priorityClass > b.priorityClass;
    if (a.priority != b.priority)
        return a.priority > b.priority;
    return a.offset < b.offset;
}

void CSendHeap::Push(const SSendEntry& entry)
{
    m_entries.push_back(entry);
    u64 i = m_entries.size() - 1;
    // The parent of i is i / 2, which works because index 0 is only a placeholder: an entry added
    // at 5 is compared with 2 and then with 1.
    while (i > 1 && Before(m_entries[i], m_entries[i / 2]))
    {
        std::swap(m_entries[i], m_entries[i / 2]);
        i /= 2;
    }
}

void CSendHeap::Pop()
{
    if (Empty())
        return;
    // The last entry takes the root's place and sinks below whichever child leaves first. A single
    // entry is copied onto itself and popped, which leaves n = 1, so neither child test passes.
    m_entries[1] = m_entries.back();
    m_entries.pop_back();
    const u64 n = m_entries.size();
    u64 i = 1;
    for (;;)
    {
        u64 best = i;
        if (2 * i < n && Before(m_entries[2 * i], m_entries[best]))
            best = 2 * i;
        if (2 * i + 1 < n && Before(m_entries[2 * i + 1], m_entries[best]))
            best = 2 * i + 1;
        if (best == i)
            return;
        std::swap(m_entries[i], m_entries[best]);
        i = best;
    }
}

SBroadcasterPeer* CBroadcaster::FindPeer(u64 id)
{
    // Ids with the top bit set stand for groups or special targets, not for one peer, so they are
    // refused before the lookup.
    if (static_cast<i64>(id) < 0)
        return nullptr;
    return m_peers.FindEntry(id);
}

u64 CBroadcaster::CreatePeer(const SNetAddress& address)
{
    const u64 id = m_nextPeerId++;
    const bool learn = SameAddress(address, PeerAddressLearn());
    char name[128];
    if (learn)
        InitString128(name, "UNKNOWN");
    else
        FormatAddress(address, name);

    // Own tags run from 0 to 254, which keeps them apart from the 0xFF that remoteTag starts with.
    // The clock picks the first try, so a peer made again later for the same address tends to get
    // another tag: 62000000 gives 1000, and 1000 % 255 = 235.
    const u32 start = static_cast<u32>((m_clock.Now() / 1000 / 62) % 255);
    u32 tag = start;
    // No two peers may share both address and tag. After a bump the table is walked again, since a
    // peer already passed may hold the new tag.
    for (bool changed = true; changed;)
    {
        changed = false;
        for (auto& node : m_peers)
        {
            const SBroadcasterPeer* other = node.Value();
            if (other->ownTag != tag || !SameAddress(other->address, address))
                continue;
            tag = (tag + 1) % 255;
            // Back at the start means that all 255 tags are taken for this address. The id drawn
            // above is then skipped for good.
            if (tag == start)
                return kPeerIdInvalid;
            changed = true;
        }
    }

    SBroadcasterPeer* peer = m_peers.FindOrAdd(id);
    if (peer == nullptr)
        return kPeerIdInvalid;
    peer->id = id;
    peer->ownTag = static_cast<u8>(tag);
    peer->remoteTag = 0xFF;
    peer->state &= ~(kPeerIntroduced | kPeerConnecting | kPeerConnected | kPeerDisconnecting | kPeerDisconnectSent |
                     kPeerDisconnectReceived);
    // Counts the peer as heard from now. With the default of 0, UpdatePeerTimeouts would take the
    // whole time so far for silence and could time the peer out at once.
    peer->lastReceiveTime = m_receiveTime;
    peer->address = address;
    std::memcpy(peer->name, name, sizeof(name));
    peer->reliableEncoder = std::make_unique<CMessageEncoder>(m_historyGrowth[0]);
    peer->reliableDecoder = std::make_unique<CMessageDecoder>(m_historyGrowth[1]);
    peer->mailboxEncoder = std::make_unique<CMessageEncoder>(m_historyGrowth[2]);
    peer->mailboxDecoder = std::make_unique<CMessageDecoder>(m_historyGrowth[3]);
    // Configuration bits 2 to 6 steer the reliable encoder and bits 7 to 11 the mailbox one. 0xF80
    // covers exactly the five flags EncoderOptions can set, so the other flags keep their values.
    peer->reliableEncoder->flags = (peer->reliableEncoder->flags & ~0xF80u) | EncoderOptions(m_config >> 2);
    peer->mailboxEncoder->flags = (peer->mailboxEncoder->flags & ~0xF80u) | EncoderOptions(m_config >> 7);
    Log("%s: Create Peer %llu %s", m_name, static_cast<unsigned long long>(id), peer->name);
    return id;
}

// A null set leaves that direction alone, and a null peer only asks whether the sets would be
// accepted.
bool CBroadcaster::InstallKeys(SBroadcasterPeer* peer, const SChannelKeys* outgoing, const SChannelKeys* incoming)
{
    // Both sets are checked on spare objects first, so a refused set leaves the peer as it was.
    SChannelSecurity out;
    SChannelSecurity in;
    if (outgoing != nullptr && !out.Install(*outgoing, false))
        return false;
    if (incoming != nullptr && !in.Install(*incoming, true))
        return false;
    if (peer == nullptr)
        return true;
    if (outgoing != nullptr)
        peer->outgoing.Swap(out);
    if (incoming != nullptr)
        peer->incoming.Swap(in);
    return true;
}

void CBroadcaster::QueueConnect(SBroadcasterPeer* peer)
{
    // Bytes 0 to 5 carry this side's own address and bytes 8 to 13 the address it uses for the
    // peer; the gaps stay zero. OnConnect reads the same layout.
    u8 payload[16] = {};
    StoreU32(payload, m_ownAddress.GetIp());
    StoreU16(payload + 4, m_ownAddress.GetPort());
    StoreU32(payload + 8, peer->address.GetIp());
    StoreU16(payload + 12, peer->address.GetPort());
    Send(kMsgConnect, 0, payload, sizeof(payload), nullptr, 0, peer->id, kNoSymbol, __builtin_inff(), kNoSymbol);
}

// If a usable peer already has the address, its keys are replaced and its id is returned without
// another connect message. kPeerIdInvalid means refused keys, an unusable address or no peer
// created.
u64 CBroadcaster::Connect(const SNetAddress& address, const SChannelKeys* outgoing, const SChannelKeys* incoming)
{
    if (FindPeerByAddress(address) == kPeerIdSelf)
        return kPeerIdSelf;
    const bool learn = SameAddress(address, PeerAddressLearn());
    if (!learn)
    {
        for (auto& node : m_peers)
        {
            SBroadcasterPeer* peer = node.Value();
            // A peer whose leaving events are running (a listener may connect again from them) is gone already.
            if (!SameAddress(peer->address, address) || (peer->state & kPeerDestroying) != 0)
                continue;
            if ((peer->state & (kPeerDisconnecting | kPeerDisconnectReceived)) != 0)
            {
                // The leaving peer gives up its address, so the next timeout pass destroys it,
                // while a new peer for the same address is made below.
                peer->address = PeerAddressNone();
                break;
            }
            if (!InstallKeys(peer, outgoing, incoming))
                return kPeerIdInvalid;
            return peer->id;
        }
    }
    // The learn address names no real destination yet, so it is accepted only together with
    // incoming keys; anything else must be IPv4.
    if (!address.IsIpv4() && !(learn && incoming != nullptr))
        return kPeerIdInvalid;
    // Tried without a peer first, so refused keys leave no half-made peer in the table.
    if (!InstallKeys(nullptr, outgoing, incoming))
        return kPeerIdInvalid;
    const u64 id = CreatePeer(address);
    SBroadcasterPeer* peer = FindPeer(id);
    if (peer == nullptr)
        return kPeerIdInvalid;
    InstallKeys(peer, outgoing, incoming);
    // OnConnect tests this bit to tell the answer to our own request from a connection the other
    // side began.
    peer->state |= kPeerConnecting;
    QueueConnect(peer);
    return id;
}

u64 CBroadcaster::FindPeerByAddress(const SNetAddress& address)
{
    // Peers are searched first, so a peer that holds the broadcaster's own address is returned
    // instead of kPeerIdSelf.
    for (auto& node : m_peers)
        if (SameAddress(node.Value()->address, address))
            return node.key;
    if (SameAddress(m_ownAddress, address))
        return kPeerIdSelf;
    return kPeerIdInvalid;
}

bool CBroadcaster::IsPeerConnected(u64 id)
{
    if (id == kPeerIdSelf || id == kPeerIdAllPeers || id == kPeerIdEveryone)
        return true;
    SBroadcasterPeer* peer = FindPeer(id);
    // A peer that is disconnecting still counts as connected, because Disconnect does not clear
    // kPeerConnected.
    return peer != nullptr && (peer->state & kPeerConnected) != 0;
}

// A connected peer is sent a message and leaves later, while one still connecting is dropped
// without a message. A repeated call returns early, so the message is queued once. A peer that is
// merely introduced is left alone.
void CBroadcaster::Disconnect(u64 id)
{
    SBroadcasterPeer* peer = FindPeer(id);
    if (peer == nullptr || (peer->state & kPeerDisconnecting) != 0)
        return;
    if ((peer->state & kPeerConnecting) != 0)
    {
        AbortPeer(id);
        return;
    }
    if ((peer->state & kPeerConnected) == 0)
        return;
    Send(kMsgDisconnect, 0, nullptr, 0, nullptr, 0, id, kNoSymbol, 1.0f, kNoSymbol);
    peer->state |= kPeerDisconnecting;
}

void CBroadcaster::DisconnectGroup(u32 mask)
{
    for (auto& node : m_peers)
        if (mask == 0 || (node.Value()->groups & mask) != 0)
            Disconnect(node.key);
}

// Only marks the peer: it can still be found by id until UpdatePeerTimeouts sees the none address
// and destroys it.
void CBroadcaster::AbortPeer(u64 id)
{
    if (SBroadcasterPeer* peer = FindPeer(id))
        peer->address = PeerAddressNone();
}

SNetAddress CBroadcaster::GetPeerAddress(u64 id)
{
    if (id == kPeerIdSelf)
        return m_ownAddress;
    SBroadcasterPeer* peer = FindPeer(id);
    return peer != nullptr ? peer->address : PeerAddressNone();
}

// For a peer the pointer leads into its own record, so the text must be copied if it has to
// outlive the peer.
const char* CBroadcaster::GetPeerName(u64 id)
{
    switch (id)
    {
    case kPeerIdInvalid:
        return "[INVALID PEER ID]";
    case kPeerIdEveryone:
        return "[EVERYONE]";
    case kPeerIdAllPeers:
        return "[ALL PEERS]";
    case kPeerIdSelf:
        return m_ownAddressText;
    default:
        break;
    }
    SBroadcasterPeer* peer = FindPeer(id);
    return peer != nullptr ? peer->name : "[DISCONNECTED ID]";
}

// Returns a reference so that callers can change the bits in place. An unknown id yields a scratch
// word, so a write through it reaches no peer.
u32& CBroadcaster::GetPeerGroups(u64 id)
{
    if (id == kPeerIdSelf)
        return m_groups;
    if (SBroadcasterPeer* peer = FindPeer(id))
        return peer->groups;
    return m_scratchGroups;
}

f32 CBroadcaster::GetPeerPing(u64 id)
{
    SBroadcasterPeer* peer = FindPeer(id);
    return peer != nullptr ? peer->ping : 0.0f;
}

f32 CBroadcaster::GetTimeSinceHeard(u64 id)
{
    if (id == kPeerIdSelf)
        return 0.0f;
    SBroadcasterPeer* peer = FindPeer(id);
    if (peer == nullptr)
        return __builtin_inff();
    // The signed cast gives a peer heard after the last step a small negative time, such as -3 to
    // -0.003, where the unsigned difference would be huge.
    return static_cast<f32>(static_cast<i64>(m_lastReceiveStep - peer->lastReceiveTime)) * 0.001f;
}

// Walks the ids one call at a time: kPeerIdInvalid gives kPeerIdSelf, self gives the first table
// entry, and the last entry gives kPeerIdInvalid again. An id that has left the table also leads
// to the first entry, so removing the current peer restarts the table walk.
u64 CBroadcaster::NextPeer(u64 id)
{
    if (id == kPeerIdInvalid)
        return kPeerIdSelf;
    const u16 head = m_peers.UsedHead();
    if (FindPeer(id) == nullptr)
        return head != CSymbolHashTable<SBroadcasterPeer>::kNone ? m_peers.NodeAt(head)->key : kPeerIdInvalid;
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it)
    {
        if ((*it).key != id)
            continue;
        ++it;
        return it != m_peers.end() ? (*it).key : kPeerIdInvalid;
    }
    return kPeerIdInvalid;
}

f32 CBroadcaster::GetPeerDeliveryRatio(u64 id)
{
    const SBroadcastStats* block = FindStats(id);
    if (block == nullptr)
        return 1.0f;
    // Only received mailbox messages count here: 95 decoded and 5 failed give 0.95. Without any
    // traffic the result is 1, which also avoids dividing zero by zero.
    const f64 failures = static_cast<f64>(block->counters[SBroadcastStats::kDecodeFailures]);
    const f64 decoded = static_cast<f64>(block->Get(2, SBroadcastStats::kMessages, 1));
    if (failures + decoded == 0.0)
        return 1.0f;
    return static_cast<f32>(1.0 - failures / (failures + decoded));
}

// Appends one record: 8 bytes of message, 4 of length, then both payload parts with no mark
// between them. A fixed part of 4 and a tail of 10 give length 14 and a 26-byte record, the layout
// OnBatch reads.
void CBroadcaster::AddToBatch(u64 message, const void* fixed, u64 fixedLength, const void* tail, u64 tailLength)
{
    const u64 at = m_batch.size();
    m_batch.resize(at + 12 + fixedLength + tailLength);
    StoreU64(m_batch.data() + at, message);
    StoreU32(m_batch.data() + at + 8, static_cast<u32>(fixedLength + tailLength));
    if (fixedLength != 0)
        std::memcpy(m_batch.data() + at + 12, fixed, fixedLength);
    if (tailLength != 0)
        std::memcpy(m_batch.data() + at + 12 + fixedLength, tail, tailLength);
    ++m_batchCount;
}

// Sends everything gathered since the last batch to one target and empties the shared buffer. The
// count travels as the 4-byte fixed part with which OnBatch is registered.
void CBroadcaster::SendBatch(u64 id, f32 weight, u64 extra)
{
    if (m_batchCount == 0)
        return;
    const u32 count = static_cast<u32>(m_batchCount);
    Send(kMsgBatch, 0, &count, sizeof(count), m_batch.data(), m_batch.size(), id, kNoSymbol, weight, extra);
    m_batchCount = 0;
    m_batch.clear();
}

// ---- Lifecycle ----

void CBroadcaster::RemovePeer(u64 id)
{
    // Compaction jobs may hold the peer's codecs until the step's sync.
    SyncCodecCompaction();
    m_peers.Remove(id);
}

void CBroadcaster::PostPeerEvent(u64 message, u64 peerId)
{
    // The one-byte payload marks the event as local. OnDisconnect ignores a message with a tail,
    // so a posted kMsgDisconnect is not taken for one from the other side.
    const u8 marker = 0;
    Dispatch(message, kNoSymbol, peerId, &marker, 1);
}

// The peer is removed only after its event, so listeners can still look it up by id. reason is
// just log text.
void CBroadcaster::DestroyPeer(SBroadcasterPeer* peer, const char* reason)
{
    const u64 id = peer->id;
    Log("%s: Destroy Peer %llu %s%s", m_name, static_cast<unsigned long long>(id), peer->name, reason);
    peer->state |= kPeerDestroying;
    // At most one event is posted. A connected peer whose kMsgDisconnect has arrived gets none,
    // since that message was itself dispatched to listeners.
    if ((peer->state & (kPeerIntroduced | kPeerConnecting)) != 0)
        PostPeerEvent(kMsgConnectFailed, id);
    else if ((peer->state & kPeerConnected) != 0 && (peer->state & kPeerDisconnectReceived) == 0)
        PostPeerEvent(kMsgDisconnect, id);
    RemovePeer(id);
}

void CBroadcaster::UpdatePeerTimeouts()
{
    const SNetAddress none = PeerAddressNone();
    for (auto it = m_peers.begin(); it != m_peers.end();)
    {
        SBroadcasterPeer* peer = (*it).Value();
        // Advanced first, because DestroyPeer removes the node the iterator stood on.
        ++it;
        // Clamped to 0 when the peer was heard after m_receiveTime; the unsigned difference would
        // wrap and look like a timeout.
        const u64 e = m_receiveTime > peer->lastReceiveTime ? m_receiveTime - peer->lastReceiveTime : 0;
        const u32 state = peer->state;
        // The first test that holds decides. A received disconnect waits while kPeerAckDue is set,
        // so the acknowledgement can leave before the peer is gone. A peer that was sent a
        // disconnect stays until it is acknowledged or has been silent for kDisconnectLinger.
        if (SameAddress(peer->address, none))
            DestroyPeer(peer, "");
        else if ((state & kPeerDisconnectReceived) != 0 && (state & kPeerAckDue) == 0)
            DestroyPeer(peer, " (disconnect received)");
        else if ((state & (kPeerIntroduced | kPeerConnecting | kPeerConnected)) == 0)
            DestroyPeer(peer, " (no connect received)");
        else if ((state & kPeerDisconnectSent) != 0 && ((state & kPeerDisconnectAcked) != 0 || e >= kDisconnectLinger))
            DestroyPeer(peer, " (disconnect)");
        else if ((state & (kPeerIntroduced | kPeerConnecting)) != 0 && e >= kConnectTimeout)
            DestroyPeer(peer, " (connect timeout)");
        else if (peer->mailboxDecoder->RecoveryTime() >= 5.0f)
        {
            Log("%s: Disconnect Peer %llu %s (decode recovery timeout)", m_name,
                static_cast<unsigned long long>(peer->id), peer->name);
            // An orderly disconnect instead of DestroyPeer, so a connected peer is told; a later
            // pass removes it.
            Disconnect(peer->id);
        }
        else if (e >= kCommunicationTimeout)
            DestroyPeer(peer, " (communication timeout)");
        else
        {
            peer->mailboxDecoder->UpdateHealth(Now() / 1000);
            CompactFragments(peer);
            const u32 measured = peer->PingSequence();
            if (measured == kSeqNone)
                continue;
            // While a measurement is outstanding, a silence longer than the estimate shows that
            // the ping is too low, so each pass moves it 30 percent of the way: 0.1 with a silence
            // of 1.1 gives 0.07 + 0.33 = 0.4.
            const f32 silence = static_cast<f32>(e) * 0.001f;
            if (peer->ping < silence)
                peer->ping = 0.7f * peer->ping + 0.3f * silence;
            // Only a mailbox measurement is given up here, either by age or once the wrapping send
            // sequence compares as before the measured one.
            if ((peer->state & kPeerPingReliable) == 0 && (Now() - peer->pingSendTime > kMailboxPingExpiry ||
                                                           SeqBefore(peer->MailboxSend(), measured, kSeqModulus)))
            {
                Log("Ping message expired (was message index %llu, currently on index %llu)",
                    static_cast<unsigned long long>(measured), static_cast<unsigned long long>(peer->MailboxSend()));
                peer->SetPingSequence(kSeqNone);
            }
        }
    }
}

// ---- Raw pings ----

void CBroadcaster::CompleteRequest(const SPendingRequest& request, u32 result)
{
    SRawPingResult record = {};
    record.key = request.key;
    record.address = request.address;
    record.result = result;
    const u64 now = Now();
    record.elapsedMilliseconds = static_cast<u32>((now > request.start ? now - request.start : 0) / 1000);
    if (!request.completion.IsSet())
        return;
    // The earlier bit is restored, not just cleared, since this can run inside an outer dispatch
    // that still needs it set.
    const u32 dispatching = m_state & kDispatching;
    m_state |= kDispatching;
    request.completion.adapter(request.completion.owner, request.completion.handler, &record, sizeof(record),
                               request.key, kPeerIdSelf);
    m_state = (m_state & ~kDispatching) | dispatching;
}

void CBroadcaster::ExpirePendingRequests()
{
    const u64 now = Now();
    for (u64 i = 0; i < m_pending.size();)
    {
        const SPendingRequest& request = m_pending[i];
        if (request.start <= now && request.start + request.timeout > now)
        {
            ++i;
            continue;
        }
        // Copied and erased before the completion runs: the erase leaves request referring to a
        // different element, and the callback may itself send or cancel pings, which changes
        // m_pending. i stays, as the next entry has moved into its place.
        SPendingRequest expired = request;
        m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
        CompleteRequest(expired, SRawPingResult::kTimedOut);
    }
}

// Runs the completion with kCancelled before returning true. False means that no pending request
// has this key, for instance because it has already completed.
bool CBroadcaster::CancelPendingRequest(u64 key)
{
    for (u64 i = 0; i < m_pending.size(); ++i)
    {
        if (m_pending[i].key != key)
            continue;
        SPendingRequest request = m_pending[i];
        m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
        CompleteRequest(request, SRawPingResult::kCancelled);
        return true;
    }
    return false;
}

u64 CBroadcaster::SendRawPing(const SNetAddress& address, const SBroadcastCallback& completion, u32 timeoutMilliseconds)
{
    // A full list makes room by ending its front entry with kDropped; requests are appended at the
    // back, so the front is the oldest.
    if (m_pending.size() >= kMaxPendingRequests)
    {
        SPendingRequest oldest = m_pending.front();
        m_pending.erase(m_pending.begin());
        CompleteRequest(oldest, SRawPingResult::kDropped);
    }
    SPendingRequest request;
    request.completion = completion;
    request.address = address;
    request.key = m_requestKey++;
    request.start = Now();
    // Now() counts microseconds, so a timeout of 250 is stored as 250000. The 64-bit type keeps
    // the product from overflowing for large inputs.
    const u64 milliseconds = timeoutMilliseconds == ~0u ? kFixedPeerRawPingTimeout : timeoutMilliseconds;
    request.timeout = milliseconds * 1000;
    m_pending.push_back(request);
    // The key travels in the datagram so that a reply can be matched to this request. A ping that
    // gets no answer ends through ExpirePendingRequests.
    u8 datagram[16];
    StoreU64(datagram, kRawPingRequest);
    StoreU64(datagram + 8, request.key);
    m_endpoint.SendTo(address, datagram, sizeof(datagram));
    return request.key;
}

// ---- Internal listeners ----

void CBroadcaster::RegisterInternalListeners()
{
    struct SEntry
    {
        u64 message;
        SBroadcastCallback callback;
    };
    // The template number is the size of the fixed payload part, and what follows reaches the
    // handler as the tail. It has to cover what the handler loads, such as the 14 bytes OnConnect
    // reads of its 16.
    const SEntry entries[] = {
        {kMsgEncodingSupport0, MakeBroadcastCallback<0>(this, &OnEncodingSupport0)},
        {kMsgEncodingSupport1, MakeBroadcastCallback<0>(this, &OnEncodingSupport1)},
        {kMsgEncodingFail, MakeBroadcastCallback<0>(this, &OnEncodingFail)},
        {kMsgRequestEncodingReset, MakeBroadcastCallback<0>(this, &OnRequestEncodingReset)},
        {kMsgResetEncoding, MakeBroadcastCallback<8>(this, &OnResetEncoding)},
        {kMsgIntroduceReq, MakeBroadcastCallback<16>(this, &OnIntroduceRequest)},
        {kMsgIntroduceFin, MakeBroadcastCallback<16>(this, &OnIntroduceFinal)},
        {kMsgIntroduceAck, MakeBroadcastCallback<16>(this, &OnIgnored)},
        {kMsgIntroduceFail, MakeBroadcastCallback<8>(this, &OnIntroduceFail)},
        {kMsgPingUpdate, MakeBroadcastCallback<0>(this, &OnPingUpdate)},
        {kMsgConnect, MakeBroadcastCallback<16>(this, &OnConnect)},
        {kMsgDisconnect, MakeBroadcastCallback<0>(this, &OnDisconnect)},
        {kMsgBatch, MakeBroadcastCallback<4>(this, &OnBatch)},
    };
    for (const SEntry& entry : entries)
        AddListener(entry.message, 1, entry.callback, 0);
}

void CBroadcaster::OnIgnored(void*, const SBroadcastEnvelope&) {}

void CBroadcaster::OnPingUpdate(void* owner, const SBroadcastEnvelope& envelope)
{
    if (SBroadcasterPeer* peer = static_cast<CBroadcaster*>(owner)->FindPeer(envelope.sender))
        peer->state |= kPeerAckDue;
}

void CBroadcaster::OnConnect(void* owner, const SBroadcastEnvelope& envelope)
{
    CBroadcaster* self = static_cast<CBroadcaster*>(owner);
    SBroadcasterPeer* peer = self->FindPeer(envelope.sender);
    if (peer == nullptr)
        return;
    self->Log("%s: Connect received from %s", self->m_name, peer->name);
    peer->state |= kPeerConnected;
    // Unless one of them has active incoming security, two peers at one address count as the same
    // party and the other one is let go. Its kPeerConnected is cleared so that DestroyPeer does
    // not post a second kMsgDisconnect.
    for (auto& node : self->m_peers)
    {
        SBroadcasterPeer* other = node.Value();
        if (other == peer || !SameAddress(other->address, peer->address) || peer->incoming.IsActive() ||
            other->incoming.IsActive())
            continue;
        self->PostPeerEvent(kMsgDisconnect, other->id);
        other->address = PeerAddressNone();
        other->state &= ~kPeerConnected;
    }
    // Without kPeerConnecting the other side began, so it is owed a connect message. With the bit
    // set ours was queued already, and answering would keep both sides replying to each other. The
    // bit must therefore be cleared after this test.
    if ((peer->state & kPeerConnecting) == 0)
        self->QueueConnect(peer);
    self->Send(kMsgEncodingSupport1, 0, nullptr, 0, nullptr, 0, peer->id, kNoSymbol, 1.0f, kNoSymbol);
    self->Send(kMsgEncodingSupport0, 0, nullptr, 0, nullptr, 0, peer->id, kNoSymbol, 1.0f, kNoSymbol);
    peer->state &= ~kPeerConnecting;
    const u8* fixed = static_cast<const u8*>(envelope.fixed);
    // The sender wrote its own address first and the one it uses for this broadcaster second, so
    // observedAddress is how the other side sees us.
    peer->reportedAddress = SNetAddress::FromIpPort({LoadU32(fixed), LoadU16(fixed + 4)});
    peer->observedAddress = SNetAddress::FromIpPort({LoadU32(fixed + 8), LoadU16(fixed + 12)});
}

void CBroadcaster::OnDisconnect(void* owner, const SBroadcastEnvelope& envelope)
{
    // Only the message from the remote side (no payload) marks the peer; local events carry one byte.
    if (envelope.tailLength != 0)
        return;
    // Only a mark: UpdatePeerTimeouts removes the peer once no acknowledgement is due.
    if (SBroadcasterPeer* peer = static_cast<CBroadcaster*>(owner)->FindPeer(envelope.sender))
        peer->state |= kPeerDisconnectReceived;
}

void CBroadcaster::OnBatch(void* owner, const SBroadcastEnvelope& envelope)
{
    CBroadcaster* self = static_cast<CBroadcaster*>(owner);
    // A batch record may itself be a batch, but every level keeps a copy of its payload on the way down: a peer
    // nesting thousands of batches in one message would exhaust the stack and the heap. Deeper ones are dropped.
    if (self->m_batchDepth >= kMaxBatchDepth)
    {
        self->Log("%s: Dropping a batch nested more than %u deep from Peer %llu %s", self->m_name, kMaxBatchDepth,
                  static_cast<unsigned long long>(envelope.sender), self->GetPeerName(envelope.sender));
        return;
    }
    // The destructor lowers the depth on every way out, including the early return in the loop.
    // The pre-increment yields the member itself, which the reference has to bind to.
    struct SDepth
    {
        u32& depth;
        ~SDepth() { --depth; }
    } depth{++self->m_batchDepth};
    u32 count = LoadU32(envelope.fixed);
    const u8* at = envelope.tail;
    u64 left = envelope.tailLength;
    // Records are trusted only as far as the tail holds them: the first one that does not fit ends the batch.
    while (count-- > 0 && left >= 12)
    {
        const u64 message = LoadU64(at);
        const u64 length = LoadU32(at + 8);
        // left is at least 12 here, so the subtraction cannot wrap. With left = 26 a length of 14
        // just fits, while 15 ends the batch; records before it have already been dispatched.
        if (length > left - 12)
            return;
        // The batch's sender and key are passed on, so listeners see the record as coming from
        // that peer. A nested kMsgBatch comes back into OnBatch one level deeper.
        self->Dispatch(message, envelope.key, envelope.sender, at + 12, length);
        at += 12 + length;
        left -= 12 + length;
    }
}
} // namespace NZyrEngine
