#pragma once

#include "base/byte_order.h"
#include "base/types.h"
#include "os/network/sys_net.h"

namespace NZyrEngine
{
// Peer ids: non-negative ids name peers (numbered per broadcaster from 0, never sent on the wire); the
// negative ids below are special, any other negative id addresses the peers whose group word shares a bit
// with its low 32 bits.
constexpr u64 kPeerIdInvalid = ~0ull;
constexpr u64 kPeerIdEveryone = ~0ull - 1;
constexpr u64 kPeerIdAllPeers = ~0ull - 2;
constexpr u64 kPeerIdSelf = ~0ull - 3;
// The empty symbol: no key, or a cancelled queue record.
constexpr u64 kNoSymbol = ~0ull;

// Transport sequence numbers live modulo 1,023; 1023 means none.
constexpr u32 kSeqModulus = 1023;
constexpr u32 kSeqNone = 1023;

// The largest datagram on the wire, channel protection included.
constexpr u64 kMaxDatagramBytes = 1264;
// Header bytes of a single datagram and of one part of a multi-part packet.
constexpr u64 kDatagramHeaderBytes = 8;
constexpr u64 kPartHeaderBytes = 12;
// The most parts one packet may have; senders never build larger packets and receivers refuse part indexes
// beyond it, so a packet is at most this many datagrams.
constexpr u32 kMaxPacketParts = 36;
// The most datagrams sent to one peer in one send step (oldest reliable records first). Together they fit a
// default socket receive buffer (208 KiB, about 2.3 KiB of it per full datagram), so a burst cannot overflow
// the receiver and lose the same parts of the expected packet on every resend.
constexpr u32 kMaxDatagramsPerStep = 80;
// Bytes of stored datagrams (out of order or incomplete) that one peer may hold; the store makes room by
// evicting the records furthest ahead of the expected sequence.
constexpr u64 kMaxFragmentStoreBytes = 1u << 20;

// The address of no peer (a peer with it is destroyed) and the address still to be learned from the first
// datagram that passes the peer's inbound channel security.
SNetAddress PeerAddressNone();
SNetAddress PeerAddressLearn();
// True when both 128-byte address records are equal.
bool SameAddress(const SNetAddress& a, const SNetAddress& b);

// Circular comparisons of sequence numbers reduced modulo m: a is after b when the forward distance from b to
// a is at most the distance the other way (and a != b).
bool SeqAfter(u64 a, u64 b, u64 m);
bool SeqBefore(u64 a, u64 b, u64 m);
bool SeqAtOrAfter(u64 a, u64 b, u64 m);
// (s + 1) mod 1,023.
inline u32 SeqNext(u32 s)
{
    return s + 1 >= kSeqModulus ? 0 : s + 1;
}

// The 11-bit checksum of a datagram: header words 0-2 and the low 5 bits of word 3 (the first 8 bytes as one
// little-endian u64), XORed with every byte from offset 8 on, sign-extended and shifted left 8 at odd offsets.
u32 BroadcastPacketChecksum(u64 header, const u8* rest, u64 count);

// The datagram header: u32 flags at 0, own tag at 4, the receiver's tag at 5, u16 info at 6 and, for a part of
// a multi-part packet, u16 part index at 8 and u16 last-part index at 10.
struct SDatagramHeader
{
    static constexpr u32 kReliable = 1u << 0;
    static constexpr u32 kMultiPart = 1u << 1;
    static constexpr u16 kCompressed = 1u << 0;
    static constexpr u16 kCarriesConnect = 1u << 1;

    // Field readers and writers of the datagram at d (part fields read 0 for a single datagram).
    static u32 Flags(const u8* d);
    static void SetFlags(u8* d, u32 flags);
    static u32 Sequence(const u8* d) { return (Flags(d) >> 2) & 0x3FF; }
    static u32 ReliableAck(const u8* d) { return (Flags(d) >> 12) & 0x3FF; }
    static u32 MailboxAck(const u8* d) { return (Flags(d) >> 22) & 0x3FF; }
    static bool IsReliable(const u8* d) { return (Flags(d) & kReliable) != 0; }
    static bool IsMultiPart(const u8* d) { return (Flags(d) & kMultiPart) != 0; }
    static u16 Info(const u8* d);
    static void SetInfo(u8* d, u16 info);
    static u16 PartIndex(const u8* d);
    static u16 LastPart(const u8* d);
    static void SetPart(u8* d, u16 index, u16 last);
    // Writes bits 12-31 (acknowledgements), the mailbox receive count into bits 2-4 of the info word, both tags
    // and then the checksum over a datagram of length bytes.
    static void Refresh(u8* d, u64 length, u32 reliableAck, u32 mailboxAck, u32 mailboxCount, u8 ownTag, u8 remoteTag);
    // Computes and stores the checksum of a datagram of length bytes.
    static void Seal(u8* d, u64 length);
};

// Fixed 128-character strings: at most 127 characters, NUL-terminated and zero-filled after the terminator.
// Init copies from text (null gives all zeros); Copy does the same but leaves a buffer copied onto itself alone.
void InitString128(char (&buffer)[128], const char* text);
void CopyString128(char (&buffer)[128], const char* text);

} // namespace NZyrEngine
