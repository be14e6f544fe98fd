/*
 * Drains the endpoint and turns datagrams into message records in each peer's received buffer.
 * ReceiveLoop answers raw pings, then offers every other datagram to the peers and may create a
 * peer for one that none took. ReceiveDatagram checks the header, applies acknowledgements, and
 * decodes the packet or parks it in peer->fragments when it is early or lacks parts. ProcessPacket
 * decodes a complete packet and advances the expected sequence; ProcessFollowUps then decodes
 * parked packets that have become next. Two index tables hold byte offsets into peer->fragments,
 * so moving its records means rebuilding them, as CompactFragments does.
 */
#include "broadcast/broadcaster.h"

#include "broadcast/broadcast_messages.h"

#include <cstring>

namespace NZyrEngine
{
namespace
{
// Fragment record: u32 unused, u32 record size, u64 zero, u32 unused, then the datagram.
constexpr u64 kFragmentHeader = 20;
// Received message record: u64 key, u64 message, u32 sequence (1023: superseded), u32 size, then the payload.
constexpr u64 kReceivedHeader = 24;

// The sequence fills the upper half and the part the lower, so two packets cannot share a key:
// sequence 5, part 2 gives 0x0000000500000002.
u64 FragmentKey(u32 sequence, u32 part)
{
    return static_cast<u64>(sequence) << 32 | part;
}

// Marks a stored datagram consumed: its sequence becomes 1023.
void MarkConsumed(u8* datagram)
{
    // kSeqNone has all ten sequence bits set, so OR-ing it in gives 1023 whatever number was
    // there. The record keeps its place and size until CompactFragments drops it.
    SDatagramHeader::SetFlags(datagram, SDatagramHeader::Flags(datagram) | kSeqNone << 2);
}
} // namespace

// A raw ping is 16 bytes: a marker, then an 8-byte key that the answer echoes. On false,
// ReceiveLoop goes on to offer the same bytes to the peers, which also happens to an
// acknowledgement that matches no pending request.
bool CBroadcaster::AnswerRawPing(const SNetAddress& source, const u8* data, u64 length)
{
    if (length != 16)
        return false;
    const u64 marker = LoadU64(data);
    if (marker == kRawPingRequest)
    {
        u8 answer[16];
        StoreU64(answer, kRawPingAcknowledge);
        std::memcpy(answer + 8, data + 8, 8);
        m_endpoint.SendTo(source, answer, sizeof(answer));
        return true;
    }
    if (marker != kRawPingAcknowledge)
        return false;
    // An answer completes only the request sent to the address it comes from.
    const u64 key = LoadU64(data + 8);
    for (u64 i = 0; i < m_pending.size(); ++i)
    {
        if (m_pending[i].key != key || !SameAddress(m_pending[i].address, source))
            continue;
        // Copied, not referenced, because the erase would invalidate a reference. The request has
        // already left m_pending when CompleteRequest runs.
        SPendingRequest request = m_pending[i];
        m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
        CompleteRequest(request, SRawPingResult::kAnswered);
        return true;
    }
    return false;
}

void CBroadcaster::ReceiveLoop()
{
    const SNetAddress learn = PeerAddressLearn();
    SNetAddress source;
    const u8* data = nullptr;
    u64 length = 0;
    u8 plain[kMaxDatagramBytes];
    u8 unwrapped[kMaxDatagramBytes];
    while (m_endpoint.Receive(&source, &data, &length))
    {
        if (data != nullptr && AnswerRawPing(source, data, length))
            continue;
        bool acceptNew = (m_config & kBroadcastAllowIncoming) != 0;
        const u8* d = data;
        u64 dl = length;
        for (auto& node : m_peers)
        {
            SBroadcasterPeer* peer = node.Value();
            const bool learning = SameAddress(peer->address, learn);
            if (!SameAddress(peer->address, source))
            {
                if (d == nullptr || !learning)
                    continue;
            }
            else if (d == nullptr)
            {
                // Null data brings no payload for this address. The peer loses its address, and
                // SendToPeers skips it from then on.
                peer->address = PeerAddressNone();
                continue;
            }
            // A peer with inbound keys takes only datagrams that pass them.
            if (peer->incoming.IsActive())
            {
                u64 out = sizeof(unwrapped);
                if (!peer->incoming.Unprotect(unwrapped, &out, d, dl))
                    continue;
                // A learning peer takes the source address only after Unprotect has succeeded. One
                // without inbound keys is skipped below and goes on waiting.
                if (learning)
                {
                    peer->address = source;
                    FormatAddress(source, peer->name);
                }
                // If an earlier peer in this loop has unwrapped the datagram, Unprotect is reading
                // from plain. Its output therefore goes to a second buffer and is copied over only
                // afterwards.
                std::memcpy(plain, unwrapped, out);
                d = plain;
                dl = out;
            }
            else if (learning)
                continue;
            if (ReceiveDatagram(peer, d, dl))
                acceptNew = false;
        }
        if (!acceptNew || d == nullptr)
            continue;
        // The peer must exist before the datagram can be judged, because ReceiveDatagram compares
        // tags and updates counters on it. If the datagram is refused, the new peer is removed
        // again.
        const u64 id = CreatePeer(source);
        SBroadcasterPeer* peer = FindPeer(id);
        if (peer == nullptr)
            continue;
        if (!ReceiveDatagram(peer, d, dl))
        {
            RemovePeer(id);
            continue;
        }
        // The earlier value of the bit is saved and put back, not simply cleared, so it stays set
        // if this code runs inside an outer dispatch.
        const u32 dispatching = m_state & kDispatching;
        m_state |= kDispatching;
        DeliverPeerMessages(peer);
        m_state = (m_state & ~kDispatching) | dispatching;
        PurgeRemovedListeners();
    }
    // Consumed records are dropped in one pass per peer once the endpoint is drained.
    // StoreDatagram compacts earlier only when space runs short.
    for (auto& node : m_peers)
        CompactFragments(node.Value());
}

// Tells whether the datagram belongs to this peer, not whether it brought anything new: duplicates
// and bare acknowledgements return true as well. False means a malformed header or a tag that does
// not match, and is decided before any peer state changes.
bool CBroadcaster::ReceiveDatagram(SBroadcasterPeer* peer, const u8* data, u64 length)
{
    if (data == nullptr || length < kDatagramHeaderBytes)
        return false;
    const bool multi = SDatagramHeader::IsMultiPart(data);
    if (multi && (length < kPartHeaderBytes || SDatagramHeader::PartIndex(data) > SDatagramHeader::LastPart(data) ||
                  SDatagramHeader::LastPart(data) >= kMaxPacketParts))
        return false;
    // Byte 5 is matched against our own tag and byte 4 against the peer's, with 0xFF standing for
    // not known yet. Once a 7 in byte 4 has been stored as remoteTag, a later datagram with 9
    // there is refused.
    if (data[5] != 0xFF && data[5] != peer->ownTag)
        return false;
    if (peer->remoteTag != 0xFF && peer->remoteTag != data[4])
        return false;
    if (peer->remoteTag == 0xFF)
        peer->remoteTag = data[4];

    const bool reliable = SDatagramHeader::IsReliable(data);
    const u32 channel = reliable ? 0 : 1;
    if ((peer->state & kPeerDisconnectSent) == 0)
        peer->lastReceiveTime = m_receiveTime;
    Count(peer->id, 2, SBroadcastStats::kDatagrams, channel, 1);
    Count(peer->id, 2, SBroadcastStats::kDatagramBytes, channel, length);

    const u32 reliableAck = SDatagramHeader::ReliableAck(data);
    const u32 mailboxAck = SDatagramHeader::MailboxAck(data);
    const u32 measured = peer->PingSequence();
    if (measured != kSeqNone)
    {
        // A reliable acknowledgement names the next packet wanted, so packet 7 is covered by 8 but
        // not by 7. For the mailbox, an acknowledgement of 7 already completes a measurement of 7.
        const bool done = (peer->state & kPeerPingReliable) != 0
                              ? SeqAfter(reliableAck, measured, kSeqModulus)
                              : mailboxAck != kSeqNone && SeqAtOrAfter(mailboxAck, measured, kSeqModulus);
        if (done)
        {
            const f32 sample = static_cast<f32>(Now() - peer->pingSendTime) * 0.001f;
            // A weighted average of old and new: with a smoothing of 0.1, a ping of 50 and a
            // sample of 100 give 55. The sample's factor 0.001 matches the one SendHistoryFrom
            // applies before it compares with ping.
            peer->ping = m_pingSmoothing * sample + (1.0f - m_pingSmoothing) * peer->ping;
            peer->SetPingSequence(kSeqNone);
        }
    }
    // An acknowledgement counts only up to what was actually sent, so a stray header cannot trim unsent history.
    const bool ackPlausible = reliableAck != kSeqNone && !SeqAfter(reliableAck, peer->ReliableSend(), kSeqModulus);
    const u32 disconnectSequence = peer->DisconnectSequence();
    if (ackPlausible && disconnectSequence != kSeqNone && SeqAfter(reliableAck, disconnectSequence, kSeqModulus))
        peer->state |= kPeerDisconnectAcked;
    // The acknowledged number only moves forward, so a late datagram cannot take it back. In
    // SetField, 0 goes with ReliableSend(), 10 with ReliableReceive(), 20 with ReliableAcked(), 30
    // with MailboxSend() and 40 with MailboxReceive().
    if (ackPlausible &&
        (peer->ReliableAcked() == kSeqNone || SeqAfter(reliableAck, peer->ReliableAcked(), kSeqModulus)))
        peer->SetField(20, reliableAck);

    const u32 sequence = SDatagramHeader::Sequence(data);
    const u64 headerBytes = multi ? kPartHeaderBytes : kDatagramHeaderBytes;
    // Datagrams without payload end here, with their acknowledgements applied. So do those of a
    // disconnecting peer, whose payload is ignored while its acknowledgements still count.
    if (sequence == kSeqNone || length <= headerBytes ||
        (peer->state & (kPeerDisconnecting | kPeerDisconnectReceived)) != 0)
        return true;
    CSymbolHashTable<u32>& index = reliable ? peer->reliableFragments : peer->mailboxFragments;
    const u32 part = SDatagramHeader::PartIndex(data);
    const u32 expected = reliable ? peer->ReliableReceive() : peer->MailboxReceive();
    // Already parked or already passed: with 12 expected, packet 10 is dropped here, and so is a
    // second copy of a parked part.
    if (index.FindEntry(FragmentKey(sequence, part)) != nullptr || SeqBefore(sequence, expected, kSeqModulus))
        return true;
    m_lastSender = peer->id;
    // Bits 14 to 23 of m_state hold the sequence of the datagram in hand, so 5 is stored as 81920.
    // The mask keeps the other bits.
    m_state = (m_state & ~(0x3FFu << 14)) | sequence << 14;

    if (multi)
    {
        // The arriving part counts as present without being stored. With parts 0 and 2 of three
        // parked, part 1 completes the packet, which is decoded at once if it is also the expected
        // one.
        bool complete = true;
        for (u32 i = 0; i <= SDatagramHeader::LastPart(data) && complete; ++i)
            complete = i == part || index.FindEntry(FragmentKey(sequence, i)) != nullptr;
        if (complete && sequence == expected)
        {
            if (ProcessPacket(peer, data, length))
                ProcessFollowUps(peer, reliable);
        }
        else
            StoreDatagram(peer, data, length);
    }
    else if (sequence == expected)
    {
        if (ProcessPacket(peer, data, length))
            ProcessFollowUps(peer, reliable);
    }
    else if (SeqAfter(sequence, expected, kSeqModulus))
        StoreDatagram(peer, data, length);

    if (!reliable)
    {
        // Mailbox packets are not resent, so the wait for a missing one is bounded. With 10
        // expected, 12 still waits, but 13 gives up on 10, makes 11 the expected number and
        // decodes whatever parked packets now follow.
        while (SeqAfter(sequence, (peer->MailboxReceive() + 2) % kSeqModulus, kSeqModulus))
        {
            Log("Lost mailbox message %u", peer->MailboxReceive());
            peer->SetField(40, SeqNext(peer->MailboxReceive()));
            peer->SetMailboxCount(0);
            ProcessFollowUps(peer, false);
        }
    }
    return true;
}

// The data must not lie inside peer->fragments, because compacting and resizing move that store;
// ProcessPacket checks this before calling. A refused reliable datagram can come again, since the
// sender repeats what is not acknowledged.
bool CBroadcaster::StoreDatagram(SBroadcasterPeer* peer, const u8* data, u64 length)
{
    const bool reliable = SDatagramHeader::IsReliable(data);
    const u32 sequence = SDatagramHeader::Sequence(data);
    // Steps ahead of the expected number on the datagram's own channel. It works across the wrap:
    // sequence 1 with kSeqModulus - 1 expected is 2 ahead.
    auto distance = [&](const u8* d)
    {
        const u32 expected = SDatagramHeader::IsReliable(d) ? peer->ReliableReceive() : peer->MailboxReceive();
        return (SDatagramHeader::Sequence(d) + kSeqModulus - expected) % kSeqModulus;
    };
    const u32 own = distance(data);
    const u64 needed = kFragmentHeader + length;
    if (peer->fragments.size() + needed > kMaxFragmentStoreBytes)
        CompactFragments(peer);
    // A full store makes room by evicting the records furthest ahead of their channel; a datagram further ahead
    // than everything stored is the one refused, so the parts of the expected packets always find room.
    while (peer->fragments.size() + needed > kMaxFragmentStoreBytes)
    {
        u8* furthest = nullptr;
        u32 furthestDistance = 0;
        // Records lie back to back, and the size at offset 4 includes the header, so it is never
        // zero and the walk always advances.
        for (u64 offset = 0; offset < peer->fragments.size(); offset += LoadU32(peer->fragments.data() + offset + 4))
        {
            u8* d = peer->fragments.data() + offset + kFragmentHeader;
            if (SDatagramHeader::Sequence(d) == kSeqNone)
                continue;
            const u32 dist = distance(d);
            if (furthest == nullptr || dist > furthestDistance)
            {
                furthest = d;
                furthestDistance = dist;
            }
        }
        // A tie refuses the newcomer: at 5 ahead it cannot push out a record that is also 5 ahead,
        // but at 3 ahead it can.
        if (furthest == nullptr || furthestDistance <= own)
            return false;
        MarkConsumed(furthest);
        CompactFragments(peer);
    }
    const u64 at = peer->fragments.size();
    peer->fragments.resize(at + needed);
    u8* record = peer->fragments.data() + at;
    std::memset(record, 0, kFragmentHeader);
    StoreU32(record + 4, static_cast<u32>(needed));
    std::memcpy(record + kFragmentHeader, data, length);
    CSymbolHashTable<u32>& index = reliable ? peer->reliableFragments : peer->mailboxFragments;
    if (u32* slot = index.FindOrAdd(FragmentKey(sequence, SDatagramHeader::PartIndex(data))))
        *slot = static_cast<u32>(at);
    return true;
}

void CBroadcaster::ProcessFollowUps(SBroadcasterPeer* peer, bool reliable)
{
    // Each decoded packet advances the expected number, so every round looks up a different
    // packet, until one is absent, incomplete or not decodable yet.
    for (;;)
    {
        CSymbolHashTable<u32>& index = reliable ? peer->reliableFragments : peer->mailboxFragments;
        const u32 expected = reliable ? peer->ReliableReceive() : peer->MailboxReceive();
        const u32* first = index.FindEntry(FragmentKey(expected, 0));
        if (first == nullptr)
            return;
        u8* record = peer->fragments.data() + *first;
        const u8* d = record + kFragmentHeader;
        // An index entry outlives its record's consumption until the next compaction, so the
        // lookup can hit a record that has already been decoded.
        if (SDatagramHeader::Sequence(d) == kSeqNone)
            return;
        if (SDatagramHeader::IsMultiPart(d))
            for (u32 i = 1; i <= SDatagramHeader::LastPart(d); ++i)
                if (index.FindEntry(FragmentKey(expected, i)) == nullptr)
                    return;
        const bool compressed = (SDatagramHeader::Info(d) & SDatagramHeader::kCompressed) != 0;
        // A mailbox packet can overtake the reliable one that enables compression. It stays
        // parked, and the expected number does not move.
        if (!reliable && compressed && (peer->mailboxDecoder->flags & CMessageDecoder::kCompressionEnabled) == 0)
            return;
        if (!ProcessPacket(peer, d, LoadU32(record + 4) - kFragmentHeader))
            return;
    }
}

// Needs a complete packet: both callers check that the other parts are parked. On false the
// expected sequence is unchanged, which also ends ProcessFollowUps.
bool CBroadcaster::ProcessPacket(SBroadcasterPeer* peer, const u8* data, u64 length)
{
    const u64 start = m_clock.Now();
    const bool reliable = SDatagramHeader::IsReliable(data);
    CMessageDecoder& decoder = reliable ? *peer->reliableDecoder : *peer->mailboxDecoder;
    const bool compressed = (SDatagramHeader::Info(data) & SDatagramHeader::kCompressed) != 0;
    const bool expectCompressed = (decoder.flags & CMessageDecoder::kCompressionEnabled) != 0;
    const u8* fragmentsBegin = peer->fragments.data();
    // Tells a parked datagram from one still in a receive buffer. A parked one is marked consumed
    // after use and must not be stored a second time.
    const bool stored = data >= fragmentsBegin && data < fragmentsBegin + peer->fragments.size();
    if (!reliable && compressed && !expectCompressed)
    {
        if (!stored)
            StoreDatagram(peer, data, length);
        return false;
    }
    if (compressed != expectCompressed)
    {
        Log("Discarding %s packet because it %s compressed but we were expecting %s messages",
            reliable ? "reliable" : "mailbox", compressed ? "was" : "wasn't",
            expectCompressed ? "compressed" : "uncompressed");
        return false;
    }
    const u32 sequence = SDatagramHeader::Sequence(data);
    const u32 channel = reliable ? 0 : 1;
    decoder.Reset();
    auto feed = [&](const u8* d, u64 n, u64 headerBytes, bool isStored)
    {
        decoder.AppendBytes(d + headerBytes, n - headerBytes);
        if (Counting())
            Count(peer->id, 2, SBroadcastStats::kMessageBytes, channel, headerBytes);
        if (isStored)
            MarkConsumed(const_cast<u8*>(d));
    };
    if (!SDatagramHeader::IsMultiPart(data))
        feed(data, length, kDatagramHeaderBytes, stored);
    else
    {
        CSymbolHashTable<u32>& index = reliable ? peer->reliableFragments : peer->mailboxFragments;
        const u32 own = SDatagramHeader::PartIndex(data);
        const u32 last = SDatagramHeader::LastPart(data);
        // Parts are appended in index order because the sender cut one encoded batch into
        // consecutive slices. The part in hand is taken from data, as it may not be in the index.
        for (u32 i = 0; i <= last; ++i)
        {
            if (i == own)
            {
                feed(data, length, kPartHeaderBytes, stored);
                continue;
            }
            const u32* offset = index.FindEntry(FragmentKey(sequence, i));
            if (offset == nullptr)
                continue;
            u8* record = peer->fragments.data() + *offset;
            feed(record + kFragmentHeader, LoadU32(record + 4) - kFragmentHeader, kPartHeaderBytes, true);
        }
    }

    // Mailbox packets are decoded strictly in sequence, so a held record of the same key comes from an earlier
    // packet unless it lies behind this mark. Comparing sequence numbers instead would fail once delivery has
    // been held for more than half the sequence space.
    const u64 packetStart = peer->received.size();
    SEncodedMessage message;
    for (;;)
    {
        const int result = decoder.NextMessage(reliable, &message);
        if (result == 0)
            break;
        // A failed message is counted and the loop asks for the next one, so a single failure does
        // not end the packet.
        if (result < 0)
        {
            if (Counting())
                CountDecodeFailure(peer->id);
            continue;
        }
        // The peer compresses what it sends after an enable event: both decoders take compressed batches from the
        // next packet on.
        if (message.message == kMsgEnableCompression1 || message.message == kMsgEnableCompression0)
        {
            peer->reliableDecoder->flags |= CMessageDecoder::kCompressionEnabled;
            peer->mailboxDecoder->flags |= CMessageDecoder::kCompressionEnabled;
        }
        const u32 keyChannel = message.key == kNoSymbol ? 0 : 1;
        if (Counting())
        {
            Count(peer->id, 2, SBroadcastStats::kMessages, keyChannel, 1);
            Count(peer->id, 2, SBroadcastStats::kMessageBytes, keyChannel, message.length);
        }
        if (!reliable)
        {
            // Of the messages with one key only the newest packet's survives; within a packet the first.
            if (const u32* newest = peer->receivedKeys.FindEntry(message.key))
            {
                // With packetStart at 200, a held record at 240 belongs to this packet and the new
                // message is skipped. One at 120 is older, so its sequence field at 136 becomes
                // 1023; the record itself stays, which keeps the offsets of later records valid.
                if (*newest >= packetStart)
                    continue;
                StoreU32(peer->received.data() + *newest + 16, kSeqNone);
            }
        }
        const u64 at = peer->received.size();
        peer->received.resize(at + kReceivedHeader + message.length);
        u8* record = peer->received.data() + at;
        StoreU64(record, message.key);
        StoreU64(record + 8, message.message);
        StoreU32(record + 16, sequence);
        StoreU32(record + 20, static_cast<u32>(message.length));
        if (message.length != 0)
            std::memcpy(record + kReceivedHeader, message.body, message.length);
        if (!reliable)
        {
            if (u32* slot = peer->receivedKeys.FindOrAdd(message.key))
                *slot = static_cast<u32>(at);
        }
    }
    m_times[kDecodeTime] += m_clock.Now() - start;
    // The number advances even if no message came out, since the packet itself has arrived. Only
    // reliable packets set packetAckDue, which lets PrepareOutgoing queue an update even during a
    // ping measurement.
    if (reliable)
    {
        peer->SetField(10, SeqNext(peer->ReliableReceive()));
        peer->state |= kPeerAckDue;
        peer->packetAckDue = true;
    }
    else
    {
        peer->SetField(40, SeqNext(peer->MailboxReceive()));
        // Counts mailbox packets decoded since the last one given up, held at 8. Refresh receives
        // it for outgoing headers.
        peer->SetMailboxCount(peer->MailboxCount() < 8 ? peer->MailboxCount() + 1 : 8);
    }
    return true;
}

// Slides the records still wanted to the front, so offsets and pointers taken before the call are
// stale. If the middle one of records of 120, 220 and 120 bytes goes, the third moves from 340 to
// 120 and the store ends at 240.
void CBroadcaster::CompactFragments(SBroadcasterPeer* peer)
{
    if (peer->fragments.empty())
        return;
    peer->reliableFragments.Clear();
    peer->mailboxFragments.Clear();
    std::vector<u8>& store = peer->fragments;
    u64 write = 0;
    for (u64 read = 0; read < store.size();)
    {
        u8* record = store.data() + read;
        // Size and header fields are read before the move, because a record longer than the gap
        // overlaps its target and overwrites its own old header.
        const u64 size = LoadU32(record + 4);
        const u8* d = record + kFragmentHeader;
        const bool reliable = SDatagramHeader::IsReliable(d);
        const u32 sequence = SDatagramHeader::Sequence(d);
        const u32 expected = reliable ? peer->ReliableReceive() : peer->MailboxReceive();
        const u32 part = SDatagramHeader::PartIndex(d);
        if (sequence == kSeqNone || SeqBefore(sequence, expected, kSeqModulus))
        {
            if (SDatagramHeader::IsMultiPart(d))
                Log("Discard %s %u (%u/%u)", reliable ? "reliable" : "mailbox", sequence, part + 1,
                    SDatagramHeader::LastPart(d) + 1u);
            else
                Log("Discard %s %u", reliable ? "reliable" : "mailbox", sequence);
        }
        else
        {
            if (write != read)
                std::memmove(store.data() + write, record, size);
            CSymbolHashTable<u32>& index = reliable ? peer->reliableFragments : peer->mailboxFragments;
            if (u32* slot = index.FindOrAdd(FragmentKey(sequence, part)))
                *slot = static_cast<u32>(write);
            write += size;
        }
        read += size;
    }
    store.resize(write);
}
} // namespace NZyrEngine
