#pragma once

#include "base/types.h"
#include "broadcast/broadcast_wire.h"
#include "broadcast/channel_security.h"
#include "broadcast/message_codec.h"
#include "containers/symbol_hash_table.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
// Traffic counters of a peer or of the broadcaster: three sections (0 queued, 1 sent, 2 received) of four
// triples (messages, datagram bytes, message bytes, datagrams; each reliable, mailbox, total), then decode
// failures.
struct SBroadcastStats
{
    static constexpr u32 kMessages = 0;
    static constexpr u32 kDatagramBytes = 3;
    static constexpr u32 kMessageBytes = 6;
    static constexpr u32 kDatagrams = 9;
    static constexpr u32 kDecodeFailures = 36;

    u64 counters[37] = {};

    // Adds value to the counter of a section, triple and channel (0 reliable, 1 mailbox) and to its total.
    void Add(u32 section, u32 triple, u32 channel, u64 value)
    {
        counters[section * 12 + triple + channel] += value;
        counters[section * 12 + triple + 2] += value;
    }
    u64 Get(u32 section, u32 triple, u32 channel) const { return counters[section * 12 + triple + channel]; }
};

// One entry of a send heap: the record's offset in the outgoing queue, its priority and class.
struct SSendEntry
{
    u32 offset;
    f32 priority;
    i32 priorityClass;
    u32 zero;
};

// A binary heap of send entries kept from index 1: larger class first, then larger priority, then the earlier
// queue offset.
class CSendHeap
{
public:
    // An empty heap: only the placeholder at index 0.
    CSendHeap() : m_entries(1, SSendEntry{}) {}
    // True when a leaves before b.
    static bool Before(const SSendEntry& a, const SSendEntry& b);
    // Drops every entry.
    void Clear() { m_entries.resize(1); }
    // True when no entry is held.
    bool Empty() const { return m_entries.size() <= 1; }
    // Entries held.
    u64 Count() const { return m_entries.size() - 1; }
    // Inserts an entry at its place.
    void Push(const SSendEntry& entry);
    // The entry that leaves first (the heap must not be empty).
    const SSendEntry& Top() const { return m_entries[1]; }
    // Removes the entry that leaves first.
    void Pop();

private:
    std::vector<SSendEntry> m_entries;
};

// State bits of a peer.
constexpr u32 kPeerIntroduced = 1u << 0;
constexpr u32 kPeerConnecting = 1u << 1;
constexpr u32 kPeerConnected = 1u << 2;
constexpr u32 kPeerDisconnecting = 1u << 3;
constexpr u32 kPeerDisconnectSent = 1u << 4;
constexpr u32 kPeerDisconnectSeqShift = 5;
constexpr u32 kPeerDisconnectAcked = 1u << 15;
constexpr u32 kPeerDisconnectReceived = 1u << 16;
constexpr u32 kPeerPingSeqShift = 17;
constexpr u32 kPeerPingReliable = 1u << 27;
constexpr u32 kPeerAckDue = 1u << 28;
constexpr u32 kPeerCompressionOn = 1u << 29;
// The peer is being removed: its leaving events are running.
constexpr u32 kPeerDestroying = 1u << 30;

// One remote party of a broadcaster: its address and tags, channel sequences, codecs, channel security, send
// queues, reliable history, fragment store and received messages.
struct SBroadcasterPeer
{
    SNetAddress address;
    SNetAddress reportedAddress;
    SNetAddress observedAddress;
    u64 id = kPeerIdInvalid;
    char name[128];
    u64 lastSendTime = 0;
    u64 lastReceiveTime = 0;
    // Reliable send 0-9, reliable receive 10-19, acknowledged reliable 20-29, mailbox send 30-39, mailbox receive
    // 40-49, mailbox receive count 50-53.
    u64 sequence = 1023ull << 20;
    u8 ownTag = 0;
    u8 remoteTag = 0xFF;
    u32 state = (1023u << kPeerDisconnectSeqShift) | (1023u << kPeerPingSeqShift);
    f32 ping = 0.0f;
    u32 groups = 0;
    u64 pingSendTime = ~0ull;
    // A reliable packet from the peer was processed and no datagram carrying its acknowledgement has left yet.
    bool packetAckDue = false;
    // Mailbox failure indices reported by a peer without kPeerCompressionOn, since the dictionary was last cleared.
    u16 failureStrikes = 0;
    std::unique_ptr<CMessageEncoder> reliableEncoder;
    std::unique_ptr<CMessageDecoder> reliableDecoder;
    std::unique_ptr<CMessageEncoder> mailboxEncoder;
    std::unique_ptr<CMessageDecoder> mailboxDecoder;
    SChannelSecurity outgoing;
    SChannelSecurity incoming;
    std::vector<u8> reliableHistory;
    CSendHeap reliableQueue;
    CSendHeap mailboxQueue;
    CSymbolHashTable<u32> queuedKeys;
    std::vector<u8> fragments;
    CSymbolHashTable<u32> reliableFragments;
    CSymbolHashTable<u32> mailboxFragments;
    std::vector<u8> received;
    CSymbolHashTable<u32> receivedKeys;
    SBroadcastStats stats;

    SBroadcasterPeer();

    // The 10-bit field of the sequence word at shift, and its setter.
    u32 Field(u32 shift) const { return static_cast<u32>(sequence >> shift) & 0x3FF; }
    void SetField(u32 shift, u32 value)
    {
        sequence = (sequence & ~(0x3FFull << shift)) | (static_cast<u64>(value & 0x3FF) << shift);
    }
    // The sequence fields by name (see the sequence word above) and the mailbox receive count.
    u32 ReliableSend() const { return Field(0); }
    u32 ReliableReceive() const { return Field(10); }
    u32 ReliableAcked() const { return Field(20); }
    u32 MailboxSend() const { return Field(30); }
    u32 MailboxReceive() const { return Field(40); }
    u32 MailboxCount() const { return static_cast<u32>(sequence >> 50) & 0xF; }
    void SetMailboxCount(u32 count) { sequence = (sequence & ~(0xFull << 50)) | (static_cast<u64>(count & 0xF) << 50); }
    // The sequence of the outstanding ping measurement (1023 none) and of the disconnect packet (1023 none).
    u32 PingSequence() const { return (state >> kPeerPingSeqShift) & 0x3FF; }
    void SetPingSequence(u32 s)
    {
        state = (state & ~(0x3FFu << kPeerPingSeqShift)) | ((s & 0x3FF) << kPeerPingSeqShift);
    }
    u32 DisconnectSequence() const { return (state >> kPeerDisconnectSeqShift) & 0x3FF; }
    void SetDisconnectSequence(u32 s)
    {
        state = (state & ~(0x3FFu << kPeerDisconnectSeqShift)) | ((s & 0x3FF) << kPeerDisconnectSeqShift);
    }
};
} // namespace NZyrEngine
