// Feeds datagrams to a broadcaster's receive loop: from a plain peer, from a peer with a MAC and AES, from an
// unknown address (allow_incoming on) and to a peer that learns its address through its inbound keys.
// Input: records of [u8 source][u16 length][bytes]; each record is received in its own update. Source bit 7 turns
// compressed batches on for every peer's decoders from that record on.
#include "broadcast/broadcaster.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

using namespace NZyrEngine;

namespace
{
struct SClock
{
    u64 now = 1000000;
    static u64 Read(void* context) { return static_cast<SClock*>(context)->now; }
};

SNetAddress Source(u8 which)
{
    // Ports 7001 (plain peer), 7002 (secured peer), 7003 (unknown); 10.1.2.3 is never contacted.
    return SNetAddress::FromIpPort({htonl(0x0A010203), htons(static_cast<u16>(7001 + which % 3))});
}

const u8 kMacKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const u8 kAesKey[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const u8 kIvKey[16] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SClock clock;
    CBroadcaster* broadcaster = CBroadcaster::Create();
    broadcaster->SetClock(SMicrosecondClock{&SClock::Read, &clock});
    const u64 flags = kBroadcastAllowIncoming;
    broadcaster->Open("fuzz", 0, &flags, 0, 0, 0, 0, 0, 0, 0);
    // Nothing leaves the process: without its socket the endpoint sends nothing, and datagrams come only from
    // the input.
    broadcaster->GetEndpoint().Close();
    SChannelKeys keys{};
    keys.flags = SChannelKeys::MakeFlags(true, true, 32, 0, sizeof(kMacKey), sizeof(kAesKey), sizeof(kIvKey));
    keys.initialSequence = 5;
    keys.macKey = kMacKey;
    keys.aesKey = kAesKey;
    keys.ivKey = kIvKey;
    broadcaster->Connect(Source(0), nullptr, nullptr);
    broadcaster->Connect(Source(1), &keys, &keys);
    broadcaster->Connect(PeerAddressLearn(), nullptr, &keys);

    const std::uint8_t* at = data;
    std::size_t left = size;
    while (left >= 3)
    {
        const u8 source = at[0];
        u64 length = static_cast<u64>(at[1]) | static_cast<u64>(at[2]) << 8;
        at += 3;
        left -= 3;
        if (length > left)
            length = left;
        if (length > kMaxDatagramBytes)
            length = kMaxDatagramBytes;
        // Bit 7 of the source switches the peers' decoders to compressed batches.
        if ((source & 0x80) != 0)
            for (u64 id = 0; id < 3; ++id)
                if (SBroadcasterPeer* peer = broadcaster->FindPeer(id))
                {
                    peer->reliableDecoder->flags |= CMessageDecoder::kCompressionEnabled;
                    peer->mailboxDecoder->flags |= CMessageDecoder::kCompressionEnabled;
                }
        broadcaster->GetEndpoint().InjectReceived(Source(source), at, length);
        at += length;
        left -= length;
        clock.now += 2000;
        broadcaster->Update();
    }
    CBroadcaster::Destroy(&broadcaster);
    return 0;
}
