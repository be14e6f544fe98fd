/*
 * Turns the records in m_queue into datagrams for each peer. PrepareOutgoing first sorts them into
 * two queues per peer, which hold offsets into m_queue, so SendToPeers must run while the records
 * are still in place. Records without a key become reliable packets, kept in peer->reliableHistory
 * and repeated until acknowledged or given up; keyed ones become mailbox packets, of which no copy
 * is kept. Setting a record's message to kNoSymbol marks it as spent or replaced, and later steps
 * pass over it. Both kinds leave through SendDatagram, which applies the peer's outgoing
 * protection.
 */
#include "broadcast/broadcaster.h"

#include "broadcast/broadcast_messages.h"
#include "containers/error.h"
#include "containers/message_names.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Queue record as read here: u64 target peer at 0, u64 queue time at 8, u64 key at 16, u64 message
// at 24, u32 payload length at 40, f32 weight at 48, an i32 at 52, and the payload from 56.
constexpr u64 kQueueHeader = 56;
// Reliable history record: statistics bytes, record size, message count, us since last send (all ones: never),
// us since first send, then the datagram.
constexpr u64 kHistoryHeader = 20;
// Also the mark that makes SendHistoryFrom treat a record as new, so no elapsed time may ever
// reach this value.
constexpr u32 kNeverSent = 0xFFFFFFFFu;
constexpr u32 kResendInterval = 10000;
constexpr u32 kReliableGiveUp = 15000000;
constexpr u64 kPingUpdateIdle = 500000;
// The largest count that fits the u16 results of FillReliablePacket and FillMailboxPacket.
constexpr u32 kMaxMessagesPerPacket = 65535;

// The sum is formed in 64 bits, so it does not wrap at 32: 4294967290 + 10 is capped at
// 4294967294, one below kNeverSent.
u32 AddSaturated(u32 a, u64 b)
{
    return a + b >= kNeverSent ? kNeverSent - 1 : static_cast<u32>(a + b);
}
} // namespace

// The most one packet can carry when split into the largest allowed number of parts. With a budget
// of 1000, part headers of 12 and 4 parts, for instance, it would be 4 * 988 = 3952. The fill
// methods also take off the encoder's batch overhead.
u64 CBroadcaster::PacketLimit(const SBroadcasterPeer* peer) const
{
    return static_cast<u64>(kMaxPacketParts) * (peer->outgoing.PayloadBudget() - kPartHeaderBytes);
}

void CBroadcaster::PrepareOutgoing()
{
    std::vector<u64> disconnects;
    for (auto& node : m_peers)
    {
        SBroadcasterPeer* peer = node.Value();
        peer->reliableQueue.Clear();
        peer->mailboxQueue.Clear();
        peer->queuedKeys.Clear();
        const bool recovering = (peer->mailboxDecoder->flags & CMessageDecoder::kRecovering) != 0;
        // An owed acknowledgement of a reliable packet goes out even while a ping measurement is outstanding:
        // a lost mailbox datagram keeps the peer from covering the measured one until it expires (250 ms), and
        // the sender would resend its whole window every step meanwhile.
        const bool owed = peer->packetAckDue;
        const bool idle = peer->PingSequence() == kSeqNone &&
                          ((peer->state & kPeerAckDue) != 0 || m_lastSendStep - peer->lastSendTime > kPingUpdateIdle);
        // The update goes by mailbox, where FillMailboxPacket starts a ping measurement on it if
        // none is running. None is queued while the mailbox decoder has failures and is not
        // recovering.
        if ((peer->mailboxDecoder->FailedCount() == 0 || recovering) && (owed || idle))
            Send(kMsgPingUpdate, 0, nullptr, 0, nullptr, 0, peer->id, kMsgPingUpdate, 1.0f, kNoSymbol);
        ReportDecodeFailures(peer, &disconnects);
    }
    // The ids are gathered in the loop above and handled only here, so Disconnect does not run
    // while m_peers is being walked.
    for (u64 id : disconnects)
        Disconnect(id);

    for (u64 offset = 0; offset < m_queue.size();)
    {
        u8* record = m_queue.data() + offset;
        const u64 size = kQueueHeader + LoadU32(record + 40);
        const u64 target = LoadU64(record);
        const u64 here = offset;
        offset += size;
        SBroadcasterPeer* peer = FindPeer(target);
        // A record whose peer is gone is marked spent. One addressed to kPeerIdSelf is left
        // unmarked.
        if (target != kPeerIdSelf && peer == nullptr)
            StoreU64(record + 24, kNoSymbol);
        if (peer == nullptr || LoadU64(record + 24) == kNoSymbol)
            continue;
        f32 weight;
        // Payloads are not padded, so the weight can lie at any alignment; it is copied out
        // instead of being read through a float pointer.
        std::memcpy(&weight, record + 48, sizeof(weight));
        SSendEntry entry{static_cast<u32>(here), weight, static_cast<i32>(LoadU32(record + 52)), 0};
        const u64 key = LoadU64(record + 16);
        // Without a key nothing can replace the record, so each one is queued for reliable
        // sending. Keyed records compete below, and one per key survives.
        if (key == kNoSymbol)
        {
            peer->reliableQueue.Push(entry);
            continue;
        }
        int existed = 0;
        u32* slot = peer->queuedKeys.FindOrAdd(key, &existed);
        if (slot == nullptr)
            continue;
        if (existed)
        {
            // Only the newest value per key is worth sending: the later record survives and keeps the older
            // queue time, so its priority keeps growing with the age of the key's first unsent value.
            u8* earlier = m_queue.data() + *slot;
            StoreU64(earlier + 24, kNoSymbol);
            StoreU64(record + 8, std::min(LoadU64(earlier + 8), LoadU64(record + 8)));
        }
        *slot = static_cast<u32>(here);
        // Urgency is weight times age: weight 2, queued at 3000, gives 4000 at step 5000. Had the
        // record taken over the time 1000 from one it replaced, the result would be 8000. The
        // replaced record keeps its queue entry, which FillMailboxPacket discards.
        entry.priority = weight * static_cast<f32>(m_lastSendStep - LoadU64(record + 8));
        peer->mailboxQueue.Push(entry);
    }
}

void CBroadcaster::SendToPeers()
{
    const SNetAddress none = PeerAddressNone();
    const SNetAddress learn = PeerAddressLearn();
    for (auto& node : m_peers)
    {
        SBroadcasterPeer* peer = node.Value();
        // Without a usable address nothing is filled or marked spent for this peer.
        if (SameAddress(peer->address, none) || SameAddress(peer->address, learn))
            continue;
        // The count starts afresh for each peer. Mailbox datagrams add to it too, so a large
        // mailbox packet leaves less room for reliable ones.
        m_stepDatagrams = 0;
        // The mailbox goes first, so an enable event that enters a reliable packet now affects
        // mailbox packets only from the next step on.
        const bool mailbox = SendMailboxPacket(peer);
        const bool reliable = SendReliableHistory(peer);
        // Outgoing datagrams carry the current acknowledgements through Refresh, so after sending
        // none is owed. For a peer that is not connected, the send time is renewed even if neither
        // call sent anything.
        if (mailbox || reliable || (peer->state & kPeerConnected) == 0)
        {
            peer->lastSendTime = m_lastSendStep;
            peer->state &= ~kPeerAckDue;
            peer->packetAckDue = false;
        }
    }
}

// Encodes queued messages until the packet is full and returns their number. messageBytes is only
// added to, so the caller must start it at 0. Records taken are marked spent; those that do not
// fit stay queued.
u16 CBroadcaster::FillReliablePacket(SBroadcasterPeer* peer, bool* connect, bool* disconnect, u64* messageBytes)
{
    const u64 start = m_clock.Now();
    CMessageEncoder& encoder = *peer->reliableEncoder;
    encoder.Reset();
    *connect = false;
    *disconnect = false;
    const u64 limit = PacketLimit(peer) - encoder.BatchOverheadBytes();
    u64 used = 0;
    u16 count = 0;
    while (!peer->reliableQueue.Empty() && count < kMaxMessagesPerPacket)
    {
        u8* record = m_queue.data() + peer->reliableQueue.Top().offset;
        const u64 message = LoadU64(record + 24);
        if (message == kNoSymbol)
        {
            peer->reliableQueue.Pop();
            continue;
        }
        const u64 length = LoadU32(record + 40);
        const u64 bytes = encoder.MessageBudgetBytes(length, false);
        // With a limit of 1000 and 900 used, a message of 200 ends the packet and waits for the
        // next one. With count still 0 nothing is used yet, so the message alone is too large.
        if (used + bytes > limit)
        {
            if (count != 0)
                break;
            // A message larger than the largest packet can never leave: it is dropped with an error.
            ReportError(ZYR_RAISE(kDataError, "Broadcaster %s: message %s of %llu bytes exceeds a packet", m_name,
                                  MessageNameOf(message), static_cast<unsigned long long>(length)),
                        kLogWarning);
            StoreU64(record + 24, kNoSymbol);
            peer->reliableQueue.Pop();
            continue;
        }
        if (message == kMsgConnect)
            *connect = true;
        if (message == kMsgDisconnect)
            *disconnect = true;
        // The batch carrying an enable event is still raw; the next ones are compressed.
        if (message == kMsgEnableCompression1)
        {
            peer->mailboxEncoder->flags |= CMessageEncoder::kCompressionEnabled;
            peer->state |= kPeerCompressionOn;
        }
        if (message == kMsgEnableCompression1 || message == kMsgEnableCompression0)
            encoder.flags |= CMessageEncoder::kCompressionEnabled;
        if (!encoder.AddMessage(message, kNoSymbol, record + kQueueHeader, length))
            break; // the compressed batch is full: the rest waits for the next packet
        // used follows the encoder's budget figure, while messageBytes is for statistics and
        // charges 16 bytes on top of each body: 100 bytes count as 116.
        used += bytes;
        *messageBytes += length + 16;
        StoreU64(record + 24, kNoSymbol);
        peer->reliableQueue.Pop();
        ++count;
    }
    encoder.Finish();
    m_times[kEncodeTime] += m_clock.Now() - start;
    return count;
}

void CBroadcaster::BuildReliablePacket(SBroadcasterPeer* peer)
{
    const u32 s = peer->ReliableSend();
    const u32 acked = peer->ReliableAcked() == kSeqNone ? 0 : peer->ReliableAcked();
    // Sequences are compared on a circle, so once the next number is more than half the circle
    // past the acknowledged one, it seems to lie before it. No packet is built then, and the
    // messages stay queued.
    if (SeqBefore(SeqNext(s), acked, kSeqModulus))
        return;
    bool connect = false;
    bool disconnect = false;
    u64 messageBytes = 0;
    const u16 count = FillReliablePacket(peer, &connect, &disconnect, &messageBytes);
    // Returning before a number is used keeps the reliable sequence free of holes. The receiver
    // advances one number at a time and would wait for a packet that never existed.
    if (count == 0)
        return;
    const CMessageEncoder& encoder = *peer->reliableEncoder;
    const u64 n = encoder.OutputBytes();
    const u64 budget = peer->outgoing.PayloadBudget();
    const bool multi = n + kDatagramHeaderBytes > budget;
    u8 header[8];
    // The 20 bits above the sequence start as all ones, and bytes 4 and 5 as zero. SendHistoryFrom
    // passes the current acknowledgements and tags to Refresh before each sending.
    SDatagramHeader::SetFlags(header, SDatagramHeader::kReliable | (multi ? SDatagramHeader::kMultiPart : 0) | s << 2 |
                                          0xFFFFFu << 12);
    header[4] = 0;
    header[5] = 0;
    SDatagramHeader::SetInfo(header, static_cast<u16>(((encoder.flags & 1) != 0 ? SDatagramHeader::kCompressed : 0) |
                                                      (connect ? SDatagramHeader::kCarriesConnect : 0)));
    peer->SetField(0, SeqNext(s));
    if (disconnect)
    {
        // The number is remembered so that ReceiveDatagram can tell when the disconnect has been
        // acknowledged. kPeerDisconnectSent also stops it from renewing lastReceiveTime.
        peer->SetDisconnectSequence(s);
        peer->state |= kPeerDisconnectSent;
    }
    // Copies one datagram into the history, because the encoder's output is reset for the next
    // packet. Only the first part carries the message count and bytes, so a packet's parts do not
    // count them several times.
    auto append = [&](const u8* payload, u64 length, bool part, u16 index, u16 last, bool first)
    {
        const u64 headerBytes = part ? kPartHeaderBytes : kDatagramHeaderBytes;
        const u64 size = kHistoryHeader + headerBytes + length;
        std::vector<u8>& history = peer->reliableHistory;
        const u64 at = history.size();
        history.resize(at + size);
        u8* record = history.data() + at;
        StoreU32(record, first ? static_cast<u32>(messageBytes) : 0);
        StoreU32(record + 4, static_cast<u32>(size));
        StoreU32(record + 8, first ? count : 0);
        StoreU32(record + 12, kNeverSent);
        StoreU32(record + 16, 0);
        std::memcpy(record + kHistoryHeader, header, sizeof(header));
        if (part)
            SDatagramHeader::SetPart(record + kHistoryHeader, index, last);
        std::memcpy(record + kHistoryHeader + headerBytes, payload, length);
    };
    if (!multi)
    {
        append(encoder.Output(), n, false, 0, 0, true);
        return;
    }
    const u64 partSize = budget - kPartHeaderBytes;
    // Rounds up: 2500 bytes in slices of 1000 give 3499 / 1000 = 3 parts of 1000, 1000 and 500,
    // with indexes 0 to 2.
    const u64 parts = (n + partSize - 1) / partSize;
    for (u64 i = 0; i < parts; ++i)
    {
        const u64 begin = i * partSize;
        append(encoder.Output() + begin, std::min(partSize, n - begin), true, static_cast<u16>(i),
               static_cast<u16>(parts - 1), i == 0);
    }
}

void CBroadcaster::TrimAcknowledged(SBroadcasterPeer* peer)
{
    const u32 acked = peer->ReliableAcked();
    if (acked == kSeqNone)
        return;
    std::vector<u8>& history = peer->reliableHistory;
    u64 offset = 0;
    while (offset < history.size())
    {
        const u8* record = history.data() + offset;
        // The history is in sequence order, so the first record not yet covered ends the search.
        // With 8 acknowledged, 5, 6 and 7 go and 8 stays; the parts of one packet share a number
        // and go together.
        if (!SeqBefore(SDatagramHeader::Sequence(record + kHistoryHeader), acked, kSeqModulus))
            break;
        offset += LoadU32(record + 4);
    }
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(offset));
}

bool CBroadcaster::SendReliableHistory(SBroadcasterPeer* peer)
{
    TrimAcknowledged(peer);
    BuildReliablePacket(peer);
    const u64 elapsed = m_sendStepGap;
    bool sent = false;
    std::vector<u8>& history = peer->reliableHistory;
    u64 begin = 0;
    for (;;)
    {
        if (!SendHistoryFrom(peer, begin, elapsed, &sent))
            break;
        // While this step's datagrams leave room for a whole packet, further queued messages make further
        // packets (one packet a step would cap a burst at one packet per frame).
        if (m_stepDatagrams + kMaxPacketParts > kMaxDatagramsPerStep)
            break;
        // Later rounds start at the records just added. Going over the older ones again would add
        // this step's elapsed time to them twice.
        begin = history.size();
        BuildReliablePacket(peer);
        if (history.size() == begin)
            break;
    }
    return sent;
}

// Sends what is due from the given offset onwards and ages the rest. Returns false only when it
// gives the peer up; sent is set to true on success and otherwise left alone.
bool CBroadcaster::SendHistoryFrom(SBroadcasterPeer* peer, u64 begin, u64 elapsed, bool* sent)
{
    std::vector<u8>& history = peer->reliableHistory;
    for (u64 offset = begin; offset < history.size();)
    {
        u8* record = history.data() + offset;
        const u64 size = LoadU32(record + 4);
        offset += size;
        u8* datagram = record + kHistoryHeader;
        const u64 length = size - kHistoryHeader;
        const u32 sinceLast = LoadU32(record + 12);
        const bool first = sinceLast == kNeverSent;
        bool due = true;
        if (!first)
        {
            // Beyond 10 ms a record is due whatever the ping, so the ping term matters only for
            // short ones: a ping of 4 makes it due after 6 ms, while a ping of 50 would ask for 75
            // but the interval decides at 10. The last term acts before the counter could reach
            // the never-sent mark.
            due = sinceLast > kResendInterval || static_cast<f32>(sinceLast) * 0.001f > 1.5f * peer->ping ||
                  sinceLast + elapsed > 4294967294ull;
            // Time since the first sending grows on every step, whether the record is due or not, so that the
            // 15 s limit holds while sends fail too.
            const u32 sinceFirst = AddSaturated(LoadU32(record + 16), elapsed);
            StoreU32(record + 16, sinceFirst);
            if (!due)
                StoreU32(record + 12, AddSaturated(sinceLast, elapsed));
            if (sinceFirst > kReliableGiveUp)
            {
                // Without an address SendToPeers skips this peer from the next step on.
                peer->address = PeerAddressNone();
                return false;
            }
        }
        else
            StoreU32(record + 16, 0);
        // Continues instead of breaking, so that the records after this one still age once the
        // step's datagrams are used up.
        if (!due || m_stepDatagrams >= kMaxDatagramsPerStep)
            continue;
        const u32 sequence = SDatagramHeader::Sequence(datagram);
        if (peer->ReliableAcked() != kSeqNone && SeqBefore(sequence, peer->ReliableAcked(), kSeqModulus))
            return true;
        // The stored datagram is stamped anew before each sending, so a repeat carries today's
        // acknowledgements and not those from when it was built.
        SDatagramHeader::Refresh(datagram, length, peer->ReliableReceive(), peer->MailboxReceive(),
                                 peer->MailboxCount(), peer->ownTag, peer->remoteTag);
        // Timing starts only at a first sending, and a reliable packet may take over from a
        // mailbox measurement in progress. Of a multi-part packet the first part starts the clock,
        // and the others find it running.
        if (first && (peer->PingSequence() == kSeqNone || (peer->state & kPeerPingReliable) == 0))
        {
            peer->SetPingSequence(sequence);
            peer->state |= kPeerPingReliable;
            peer->pingSendTime = Now();
        }
        // After a failure the time since the last sending stays as it was, so a later step can try
        // the record again.
        if (!SendDatagram(peer, datagram, length))
            continue;
        StoreU32(record + 12, 0);
        *sent = true;
        // Each successful sending is counted, repeats included.
        if (Counting())
        {
            Count(peer->id, 1, SBroadcastStats::kMessages, 0, LoadU32(record + 8));
            Count(peer->id, 1, SBroadcastStats::kMessageBytes, 0, LoadU32(record));
            Count(peer->id, 1, SBroadcastStats::kDatagramBytes, 0, length);
            Count(peer->id, 1, SBroadcastStats::kDatagrams, 0, 1);
        }
    }
    return true;
}

u16 CBroadcaster::FillMailboxPacket(SBroadcasterPeer* peer, u64* messageBytes)
{
    const u64 start = m_clock.Now();
    CMessageEncoder& encoder = *peer->mailboxEncoder;
    encoder.Reset();
    // The most urgent records that fit one packet are taken, then encoded in ascending key order.
    struct STaken
    {
        u64 key;
        u32 offset;
    };
    std::vector<STaken> taken;
    const u64 limit = PacketLimit(peer) - encoder.BatchOverheadBytes();
    u64 used = 0;
    // A compressed batch holds at most 256 messages; the packet budget keeps it far below its byte bound.
    const u64 maxTaken = (encoder.flags & CMessageEncoder::kCompressionActive) != 0
                             ? SMessageCodecLimits::kMaxMessages
                             : kMaxMessagesPerPacket;
    while (!peer->mailboxQueue.Empty() && taken.size() < maxTaken)
    {
        const u32 offset = peer->mailboxQueue.Top().offset;
        u8* record = m_queue.data() + offset;
        if (LoadU64(record + 24) == kNoSymbol)
        {
            peer->mailboxQueue.Pop();
            continue;
        }
        const u64 bytes = encoder.MessageBudgetBytes(LoadU32(record + 40), true);
        if (used + bytes > limit)
        {
            // Taking stops at the first record that does not fit: with 800 of 1000 used, one of
            // 300 ends the packet even if a smaller, less urgent one behind it would fit.
            if (!taken.empty())
                break;
            ReportError(ZYR_RAISE(kDataError, "Broadcaster %s: keyed message %s of %llu bytes exceeds a packet", m_name,
                                  MessageNameOf(LoadU64(record + 24)),
                                  static_cast<unsigned long long>(LoadU32(record + 40))),
                        kLogWarning);
            StoreU64(record + 24, kNoSymbol);
            peer->mailboxQueue.Pop();
            continue;
        }
        used += bytes;
        taken.push_back({LoadU64(record + 16), offset});
        peer->mailboxQueue.Pop();
    }
    // The order has no ties, because PrepareOutgoing leaves one live record per key for each peer.
    std::sort(taken.begin(), taken.end(), [](const STaken& a, const STaken& b) { return a.key < b.key; });
    for (const STaken& item : taken)
    {
        u8* record = m_queue.data() + item.offset;
        const u64 message = LoadU64(record + 24);
        const u64 length = LoadU32(record + 40);
        encoder.AddMessage(message, item.key, record + kQueueHeader, length);
        *messageBytes += length + 16;
        StoreU64(record + 24, kNoSymbol);
        // MailboxSend() is still the number this packet will get, since SendMailboxPacket advances
        // it only after filling. Clearing kPeerPingReliable makes ReceiveDatagram wait for a
        // mailbox acknowledgement.
        if (message == kMsgPingUpdate && peer->PingSequence() == kSeqNone)
        {
            peer->SetPingSequence(peer->MailboxSend());
            peer->state &= ~kPeerPingReliable;
            peer->pingSendTime = Now();
        }
    }
    encoder.Finish();
    m_times[kEncodeTime] += m_clock.Now() - start;
    return static_cast<u16>(taken.size());
}

// Returns whether a packet was made, not whether its datagrams got out. Its records are already
// spent by then, so a failed sending is not repeated.
bool CBroadcaster::SendMailboxPacket(SBroadcasterPeer* peer)
{
    const u64 budget = peer->outgoing.PayloadBudget();
    u64 messageBytes = 0;
    const u16 count = FillMailboxPacket(peer, &messageBytes);
    if (count == 0)
        return false;
    const CMessageEncoder& encoder = *peer->mailboxEncoder;
    const u64 n = encoder.OutputBytes();
    const bool multi = n + kDatagramHeaderBytes > budget;
    const u32 sequence = peer->MailboxSend();
    peer->SetField(30, SeqNext(sequence));
    u8 datagram[kMaxDatagramBytes];
    SDatagramHeader::SetFlags(datagram, (multi ? SDatagramHeader::kMultiPart : 0) | sequence << 2);
    SDatagramHeader::SetInfo(datagram, (encoder.flags & 1) != 0 ? SDatagramHeader::kCompressed : 0);
    u64 wire = 0;
    // One buffer serves all parts: each call overwrites the payload of the one before. Refresh
    // comes after the copy because it is given the whole datagram.
    auto send = [&](const u8* payload, u64 length, u64 headerBytes)
    {
        std::memcpy(datagram + headerBytes, payload, length);
        SDatagramHeader::Refresh(datagram, headerBytes + length, peer->ReliableReceive(), peer->MailboxReceive(),
                                 peer->MailboxCount(), peer->ownTag, peer->remoteTag);
        SendDatagram(peer, datagram, headerBytes + length);
        wire += headerBytes + length;
    };
    if (!multi)
        send(encoder.Output(), n, kDatagramHeaderBytes);
    else
    {
        const u64 partSize = budget - kPartHeaderBytes;
        const u64 parts = (n + partSize - 1) / partSize;
        for (u64 i = 0; i < parts; ++i)
        {
            const u64 begin = i * partSize;
            SDatagramHeader::SetPart(datagram, static_cast<u16>(i), static_cast<u16>(parts - 1));
            send(encoder.Output() + begin, std::min(partSize, n - begin), kPartHeaderBytes);
        }
    }
    if (Counting())
    {
        Count(peer->id, 1, SBroadcastStats::kMessages, 1, count);
        Count(peer->id, 1, SBroadcastStats::kMessageBytes, 1, messageBytes);
        Count(peer->id, 1, SBroadcastStats::kDatagramBytes, 1, wire);
        Count(peer->id, 1, SBroadcastStats::kDatagrams, 1, 1);
    }
    return true;
}

// Refuses empty datagrams and those over the payload budget before they count towards the step.
// After that the attempt counts even if protecting or sending fails.
bool CBroadcaster::SendDatagram(SBroadcasterPeer* peer, const u8* bytes, u64 length)
{
    if (length == 0 || length > peer->outgoing.PayloadBudget())
        return false;
    ++m_stepDatagrams;
    if (!peer->outgoing.IsActive())
        return m_endpoint.SendTo(peer->address, bytes, length) != 0;
    // The protected form goes into its own buffer, so a datagram in the reliable history stays
    // plain and can be refreshed and protected again for a repeat. wrappedLength passes in the
    // capacity and comes back as the length to send.
    u8 wrapped[kMaxDatagramBytes];
    u64 wrappedLength = sizeof(wrapped);
    if (!peer->outgoing.Protect(wrapped, &wrappedLength, bytes, length))
        return false;
    return m_endpoint.SendTo(peer->address, wrapped, wrappedLength) != 0;
}
} // namespace NZyrEngine
