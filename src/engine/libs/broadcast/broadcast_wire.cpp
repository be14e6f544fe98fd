/*
 * Reads and writes the datagram header in place, computes its checksum, and compares sequence
 * numbers and peer addresses. Header fields are loaded and stored at fixed byte offsets, so no
 * structure is laid over the buffer. Refresh fills in what changes between sends and finishes with
 * Seal, because the checksum covers every other header field.
 */
#include "broadcast/broadcast_wire.h"

#include <cstring>

namespace NZyrEngine
{
// The whole record is filled, padding included, because SameAddress compares raw bytes.
SNetAddress PeerAddressNone()
{
    SNetAddress address;
    std::memset(&address, 0, sizeof(address));
    return address;
}

SNetAddress PeerAddressLearn()
{
    SNetAddress address;
    std::memset(&address, 0xFF, sizeof(address));
    return address;
}

bool SameAddress(const SNetAddress& a, const SNetAddress& b)
{
    return std::memcmp(&a, &b, sizeof(SNetAddress)) == 0;
}

// With m = 1023, a = 2 and b = 1020 the forward distance is 5 against 1,018 backward, so 2 is
// after 1020. The value 1023 reduces to 0 here, so callers must test for kSeqNone first.
bool SeqAfter(u64 a, u64 b, u64 m)
{
    a %= m;
    b %= m;
    if (a == b)
        return false;
    const u64 forward = (a + m - b) % m;
    return forward <= m - forward;
}

bool SeqBefore(u64 a, u64 b, u64 m)
{
    a %= m;
    b %= m;
    return a != b && !SeqAfter(a, b, m);
}

bool SeqAtOrAfter(u64 a, u64 b, u64 m)
{
    return a % m == b % m || SeqAfter(a, b, m);
}

u32 BroadcastPacketChecksum(u64 header, const u8* rest, u64 count)
{
    // Word 3 gives only its low 5 bits, since the upper 11 hold the checksum itself.
    u16 x = static_cast<u16>(header) ^ static_cast<u16>(header >> 16) ^ static_cast<u16>(header >> 32) ^
            static_cast<u16>((header >> 48) & 0x1F);
    for (u64 i = 0; i < count; ++i)
    {
        // Sign extension makes a byte of 0x80 at an even offset XOR in 0xFF80, so it also reaches
        // the bits above its own eight.
        const u16 extended = static_cast<u16>(static_cast<i16>(static_cast<i8>(rest[i])));
        x ^= (i & 1) != 0 ? static_cast<u16>(extended << 8) : extended;
    }
    return x & 0x7FF;
}

u32 SDatagramHeader::Flags(const u8* d)
{
    return LoadU32(d);
}
void SDatagramHeader::SetFlags(u8* d, u32 flags)
{
    StoreU32(d, flags);
}
u16 SDatagramHeader::Info(const u8* d)
{
    return LoadU16(d + 6);
}
void SDatagramHeader::SetInfo(u8* d, u16 info)
{
    StoreU16(d + 6, info);
}
u16 SDatagramHeader::PartIndex(const u8* d)
{
    // In a single datagram the payload starts at offset 8, so the flag decides whether these bytes
    // are a part index.
    return IsMultiPart(d) ? LoadU16(d + 8) : 0;
}
u16 SDatagramHeader::LastPart(const u8* d)
{
    return IsMultiPart(d) ? LoadU16(d + 10) : 0;
}

void SDatagramHeader::SetPart(u8* d, u16 index, u16 last)
{
    StoreU16(d + 8, index);
    StoreU16(d + 10, last);
}

void SDatagramHeader::Refresh(u8* d, u64 length, u32 reliableAck, u32 mailboxAck, u32 mailboxCount, u8 ownTag,
                              u8 remoteTag)
{
    // Keeps bits 0-11: the two flags and the sequence.
    u32 flags = Flags(d) & 0xFFF;
    flags |= (reliableAck & 0x3FF) << 12;
    flags |= (mailboxAck & 0x3FF) << 22;
    SetFlags(d, flags);
    u16 info = static_cast<u16>(Info(d) & ~0x1Cu);
    // Stores the count less one, modulo 8: 1 is stored as 0, 8 as 7.
    info = static_cast<u16>(info | (((mailboxCount + 7) & 7) << 2));
    SetInfo(d, info);
    d[4] = ownTag;
    d[5] = remoteTag;
    Seal(d, length);
}

void SDatagramHeader::Seal(u8* d, u64 length)
{
    // The length must be at least 8, or the unsigned subtraction wraps.
    const u32 sum = BroadcastPacketChecksum(LoadU64(d), d + kDatagramHeaderBytes, length - kDatagramHeaderBytes);
    SetInfo(d, static_cast<u16>((Info(d) & 0x1F) | (sum << 5)));
}

void InitString128(char (&buffer)[128], const char* text)
{
    // Building the result in a local copy lets text point into buffer itself.
    char copy[128] = {};
    if (text != nullptr)
    {
        u64 n = 0;
        while (n < 127 && text[n] != '\0')
            ++n;
        std::memcpy(copy, text, n);
    }
    std::memcpy(buffer, copy, sizeof(copy));
}

void CopyString128(char (&buffer)[128], const char* text)
{
    if (text == buffer)
        return;
    InitString128(buffer, text);
}
} // namespace NZyrEngine
