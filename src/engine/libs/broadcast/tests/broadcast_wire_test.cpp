/*
 * Tests the wire helpers, the raw message codec and the channel security through fixed expected
 * values and round trips. The codec tests feed an encoder's output straight into a decoder. The
 * security tests draw key material from SKeys and install it in outbound and inbound objects, and
 * SSecuredPair keeps the protected datagrams so that a test can deliver them late, twice or out of
 * order. An accepted datagram changes the inbound window, so the order of the Accept calls within
 * a test matters.
 */
#include "broadcast/broadcast_wire.h"
#include "broadcast/channel_security.h"
#include "broadcast/message_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
TEST(BroadcastWire, ChecksumFollowsTheWorkedExamples)
{
    const u8 high[] = {0x80};
    EXPECT_EQ(BroadcastPacketChecksum(0, high, 1), 0x780u);
    const u8 pair[] = {0x01, 0x02};
    EXPECT_EQ(BroadcastPacketChecksum(0, pair, 2), 0x201u);
    // The checksum field itself (bits 5-15 of word 3) is not part of the sum; the low 5 bits are.
    EXPECT_EQ(BroadcastPacketChecksum(0xFFE0ull << 48, pair, 2), 0x201u);
    EXPECT_EQ(BroadcastPacketChecksum(0x0001ull << 48, pair, 2), 0x200u);
}

TEST(BroadcastWire, ChecksumSeesThePartIndex)
{
    u8 a[14] = {};
    SDatagramHeader::SetFlags(a, SDatagramHeader::kMultiPart | 7u << 2);
    SDatagramHeader::SetPart(a, 0, 1);
    u8 b[14];
    std::memcpy(b, a, sizeof(a));
    // The two headers differ in the part number alone, so different checksums show that the part
    // field is covered.
    SDatagramHeader::SetPart(b, 1, 1);
    SDatagramHeader::Seal(a, sizeof(a));
    SDatagramHeader::Seal(b, sizeof(b));
    EXPECT_NE(SDatagramHeader::Info(a) >> 5, SDatagramHeader::Info(b) >> 5);
}

TEST(BroadcastWire, SequenceComparisonsWrapAt1023)
{
    struct SCase
    {
        u64 a, b;
        bool after, before, atOrAfter;
    };
    // Half the modulus decides: 511 steps ahead counts as after, 512 as before. 0 follows 1022 at
    // a distance of one.
    const SCase cases[] = {
        {1, 0, true, false, true},     {0, 1022, true, false, true}, {1022, 0, false, true, false},
        {5, 5, false, false, true},    {511, 0, true, false, true},  {512, 0, false, true, false},
        {1023, 0, false, false, true}, // 1023 reduces to 0
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(SeqAfter(c.a, c.b, kSeqModulus), c.after) << c.a << " " << c.b;
        EXPECT_EQ(SeqBefore(c.a, c.b, kSeqModulus), c.before) << c.a << " " << c.b;
        EXPECT_EQ(SeqAtOrAfter(c.a, c.b, kSeqModulus), c.atOrAfter) << c.a << " " << c.b;
    }
    EXPECT_EQ(SeqNext(1022), 0u);
    // 3 is five steps past 14 modulo 16, under half the modulus.
    EXPECT_TRUE(SeqAfter(3, 14, 16)); // the game server's modulus 16
}

TEST(BroadcastWire, FixedStringsAreCutAndZeroFilled)
{
    char buffer[128];
    std::memset(buffer, 'x', sizeof(buffer));
    const std::string longText(300, 'a');
    InitString128(buffer, longText.c_str());
    // 300 characters are cut to 127, leaving the last of the 128 bytes for the terminator.
    EXPECT_EQ(std::strlen(buffer), 127u);
    InitString128(buffer, "ab");
    // The tail must be zeroed too, since the buffer still held the long string's letters.
    for (u64 i = 2; i < sizeof(buffer); ++i)
        ASSERT_EQ(buffer[i], 0) << i;
    // Source and destination are the same buffer here, so the copy must survive full overlap.
    CopyString128(buffer, buffer);
    EXPECT_STREQ(buffer, "ab");
    InitString128(buffer, nullptr);
    EXPECT_EQ(buffer[0], 0);
}

TEST(MessageCodec, RawBatchesRoundTripPerChannel)
{
    for (bool reliable : {true, false})
    {
        // The encoder keeps its default flags; the sizes below are those of the raw form.
        CMessageEncoder encoder;
        encoder.Reset();
        const char body[] = "sixteen bytes!!";
        encoder.AddMessage(0x1111, reliable ? kNoSymbol : 0x77, body, 16);
        encoder.AddMessage(0x2222, reliable ? kNoSymbol : 0x78, nullptr, 0);
        encoder.AddMessage(0x3333, reliable ? kNoSymbol : 0x79, "abc", 3);
        ASSERT_TRUE(encoder.Finish());
        // Each record is an 8-byte symbol, an 8-byte length and the body rounded up to 8: 16 + 16,
        // 16 + 0 and 16 + 8. The keyed form adds 8 to each.
        EXPECT_EQ(encoder.OutputBytes(), reliable ? 32u + 16u + 24u : 40u + 24u + 32u);

        CMessageDecoder decoder;
        decoder.Reset();
        decoder.AppendBytes(encoder.Output(), encoder.OutputBytes());
        SEncodedMessage m;
        ASSERT_EQ(decoder.NextMessage(reliable, &m), 1);
        EXPECT_EQ(m.message, 0x1111u);
        EXPECT_EQ(m.key, reliable ? kNoSymbol : 0x77);
        EXPECT_EQ(std::memcmp(m.body, body, 16), 0);
        ASSERT_EQ(decoder.NextMessage(reliable, &m), 1);
        EXPECT_EQ(m.length, 0u);
        ASSERT_EQ(decoder.NextMessage(reliable, &m), 1);
        EXPECT_EQ(std::memcmp(m.body, "abc", 3), 0);
        EXPECT_EQ(decoder.NextMessage(reliable, &m), 0);
        EXPECT_TRUE(decoder.IsBatchDone());
    }
}

TEST(MessageCodec, ABatchEndingInsideARecordLosesTheRest)
{
    CMessageEncoder encoder;
    encoder.Reset();
    encoder.AddMessage(1, kNoSymbol, "12345678", 8);
    encoder.AddMessage(2, kNoSymbol, "1234567812345678", 16);
    CMessageDecoder decoder;
    decoder.Reset();
    EXPECT_FALSE(decoder.IsBatchDone());
    // The records take 24 and 32 bytes, so 48 of 56 are passed on and the second body has 8 of its
    // 16 bytes.
    decoder.AppendBytes(encoder.Output(), encoder.OutputBytes() - 8); // the second body is cut
    SEncodedMessage m;
    EXPECT_EQ(decoder.NextMessage(true, &m), 1);
    EXPECT_EQ(decoder.NextMessage(true, &m), -1);
    // After the failure the rest of the batch is gone, so this is a plain end and not a second
    // error.
    EXPECT_EQ(decoder.NextMessage(true, &m), 0);
    // A length word claiming more than the input holds is refused the same way.
    u64 words[3] = {9, ~0ull, 0};
    decoder.Reset();
    decoder.AppendBytes(reinterpret_cast<const u8*>(words), sizeof(words));
    EXPECT_EQ(decoder.NextMessage(true, &m), -1);
    EXPECT_TRUE(decoder.IsBatchDone());
}

TEST(ChannelSecurity, KeccakOfTheZeroStateMatchesTheKnownLane)
{
    u64 state[25] = {};
    KeccakF1600(state);
    EXPECT_EQ(state[0], 0xF1258F7940E1DDE7ull);
    u64 again[25] = {};
    // One KeccakStep with 0 on a zero state must return the same first lane.
    EXPECT_EQ(KeccakStep(again, 0), 0xF1258F7940E1DDE7ull);
}

// Key material shared by the security tests.
struct SKeys
{
    u8 mac[32];
    u8 aes[16];
    u8 iv[16];
    // The three keys hold different bytes, so one used in place of another would change the
    // result.
    SKeys()
    {
        for (u8 i = 0; i < 32; ++i)
            mac[i] = static_cast<u8>(i + 1);
        for (u8 i = 0; i < 16; ++i)
        {
            aes[i] = static_cast<u8>(0xA0 + i);
            iv[i] = static_cast<u8>(0x30 + i);
        }
    }
    SChannelKeys Make(bool encryption, bool mac, u64 macLength, u64 iterations, u64 initial = 5,
                      u64 ivLength = 16) const
    {
        SChannelKeys keys{};
        // this-> is needed because the bool parameter mac hides the array, and sizeof would
        // otherwise give the size of a bool.
        keys.flags = SChannelKeys::MakeFlags(encryption, mac, macLength, iterations, sizeof(this->mac), 16, ivLength);
        keys.initialSequence = initial;
        // The key set refers to this object's arrays, so SKeys must outlive its use.
        keys.macKey = this->mac;
        keys.aesKey = aes;
        keys.ivKey = iv;
        return keys;
    }
};

TEST(ChannelSecurity, MacMatchesIndependentReferences)
{
    // HMAC-SHA-512 (iterations 0) and the first PBKDF2-HMAC-SHA-512 block (iterations >= 1) over the sequence
    // number and the datagram, computed with openssl dgst and Python's hashlib.
    struct SCase
    {
        u64 iterations;
        u8 expected[32];
    };
    const SCase cases[] = {
        {0, {0xBA, 0x90, 0x6C, 0xE5, 0x30, 0xB7, 0x2B, 0x69, 0x65, 0xC6, 0x85, 0xE1, 0xC0, 0xAF, 0xB3, 0x23,
             0x31, 0xE4, 0x3B, 0x95, 0x09, 0x5F, 0x42, 0xE3, 0x56, 0x63, 0x9C, 0xF0, 0xCA, 0x2D, 0xAB, 0x53}},
        {1, {0x93, 0xFB, 0x85, 0x93, 0x1C, 0x7B, 0x6C, 0x6E, 0x81, 0x42, 0xB9, 0x24, 0xFD, 0xAC, 0x94, 0xDD,
             0x75, 0x6B, 0x89, 0x0A, 0x90, 0x67, 0xDD, 0x68, 0x1D, 0xCF, 0x8F, 0x5C, 0x9A, 0x40, 0x1F, 0xD1}},
        {3, {0xF1, 0x0E, 0x2F, 0x8C, 0xF5, 0x86, 0xCF, 0xBC, 0x84, 0x11, 0x5F, 0x42, 0xCA, 0x89, 0xD1, 0x95,
             0x82, 0x16, 0xF5, 0xD9, 0xE5, 0xFC, 0xC6, 0xB9, 0xB6, 0x87, 0xD5, 0x97, 0xF2, 0xB0, 0xF0, 0xEA}},
    };
    const SKeys material;
    const char datagram[] = "datagram bytes for the MAC test";
    const u64 length = sizeof(datagram) - 1;
    for (const SCase& c : cases)
    {
        SChannelSecurity out;
        ASSERT_TRUE(out.Install(material.Make(false, true, 32, c.iterations), false));
        // Protection costs 32 bytes of MAC and 8 of sequence number, which leaves 1224.
        EXPECT_EQ(out.PayloadBudget(), 1264u - 32u - 8u);
        u8 wire[kMaxDatagramBytes];
        // The length goes in as the buffer's capacity and comes back as the bytes written, so it
        // is set again before each call.
        u64 wireLength = sizeof(wire);
        ASSERT_TRUE(out.Protect(wire, &wireLength, reinterpret_cast<const u8*>(datagram), length));
        ASSERT_EQ(wireLength, 32u + 8u + length);
        EXPECT_EQ(std::memcmp(wire, c.expected, 32), 0) << "iterations " << c.iterations;
        // The sequence number follows the MAC; 5 is the default initial value of Make.
        EXPECT_EQ(LoadU64(wire + 32), 5u);
        EXPECT_EQ(std::memcmp(wire + 40, datagram, length), 0); // readable without encryption

        SChannelSecurity in;
        ASSERT_TRUE(in.Install(material.Make(false, true, 32, c.iterations), true));
        u8 plain[kMaxDatagramBytes];
        u64 plainLength = sizeof(plain);
        ASSERT_TRUE(in.Unprotect(plain, &plainLength, wire, wireLength));
        EXPECT_EQ(plainLength, length);
        wire[45] ^= 1;
        plainLength = sizeof(plain);
        EXPECT_FALSE(in.Unprotect(plain, &plainLength, wire, wireLength));
    }
}

TEST(ChannelSecurity, BudgetsPerProtection)
{
    const SKeys material;
    SChannelSecurity none;
    EXPECT_EQ(none.PayloadBudget(), 1264u);
    SChannelSecurity aes;
    ASSERT_TRUE(aes.Install(material.Make(true, false, 0, 0), false));
    // 1264 less 8 for the sequence number and 16 set aside for AES padding.
    EXPECT_EQ(aes.PayloadBudget(), 1240u);
    SChannelSecurity both;
    ASSERT_TRUE(both.Install(material.Make(true, true, 32, 1), false));
    EXPECT_EQ(both.PayloadBudget(), 1264u - 32u - 8u - 16u);
    u8 big[1300] = {};
    u8 wire[kMaxDatagramBytes];
    u64 wireLength = sizeof(wire);
    EXPECT_FALSE(both.Protect(wire, &wireLength, big, both.PayloadBudget() + 1));
    wireLength = sizeof(wire);
    // 1208 bytes pad to 1216, and with 40 bytes in front the datagram is 1256 long.
    EXPECT_TRUE(both.Protect(wire, &wireLength, big, both.PayloadBudget()));
    EXPECT_LE(wireLength, kMaxDatagramBytes);
}

TEST(ChannelSecurity, RefusesIncompleteOrUnsafeKeySets)
{
    const SKeys material;
    struct SCase
    {
        const char* what;
        SChannelKeys keys;
    };
    // The flags still announce a 32-byte key; only the pointer is missing.
    SChannelKeys noMacKey = material.Make(false, true, 32, 0);
    noMacKey.macKey = nullptr;
    // SHA-512 yields 64 bytes, so a 72-byte MAC asks for too much. The lengths 20 and 12 are no
    // multiples of 8.
    const SCase cases[] = {
        {"MAC longer than the digest", material.Make(false, true, 72, 0)},
        {"iterated MAC not whole words", material.Make(false, true, 20, 1)},
        {"initial sequence 0 with a MAC", material.Make(false, true, 32, 0, 0)},
        {"IV key not whole words", material.Make(true, false, 0, 0, 5, 12)},
        {"no MAC key", noMacKey},
    };
    for (const SCase& c : cases)
    {
        SChannelSecurity security;
        EXPECT_FALSE(security.Install(c.keys, false)) << c.what;
        EXPECT_FALSE(security.IsActive()) << c.what;
    }
    SChannelSecurity plainMac;
    EXPECT_TRUE(plainMac.Install(material.Make(false, true, 20, 0), false)); // any length up to 64 unless iterated
}

// Protects datagrams numbered from the key set's initial sequence and feeds them to an inbound object.
struct SSecuredPair
{
    SChannelSecurity out;
    SChannelSecurity in;
    std::vector<std::vector<u8>> wire;

    SSecuredPair(const SChannelKeys& keys, u32 count)
    {
        EXPECT_TRUE(out.Install(keys, false));
        EXPECT_TRUE(in.Install(keys, true));
        for (u32 i = 0; i < count; ++i)
        {
            std::vector<u8> datagram(40, static_cast<u8>(i));
            // The number in the first four bytes lets Accept tell which datagram came out.
            StoreU32(datagram.data(), i);
            u8 buffer[kMaxDatagramBytes];
            u64 length = sizeof(buffer);
            EXPECT_TRUE(out.Protect(buffer, &length, datagram.data(), datagram.size()));
            // Datagram i carries sequence number initialSequence + i.
            wire.emplace_back(buffer, buffer + length);
        }
    }
    // True when datagram i is accepted and unwraps to its own bytes.
    bool Accept(u32 i)
    {
        u8 plain[kMaxDatagramBytes];
        u64 length = sizeof(plain);
        if (!in.Unprotect(plain, &length, wire[i].data(), wire[i].size()))
            return false;
        return length == 40 && LoadU32(plain) == i && plain[39] == static_cast<u8>(i);
    }
};

TEST(ChannelSecurity, ReplayWindowAcceptsLateDatagramsOnce)
{
    const SKeys material;
    for (bool encryption : {false, true})
    {
        SSecuredPair pair(material.Make(encryption, true, 32, 1), 200);
        ASSERT_TRUE(pair.Accept(0));
        EXPECT_FALSE(pair.Accept(0)) << "a replay is refused";
        ASSERT_TRUE(pair.Accept(100)); // a gap: next becomes 106 (initial 5 + 101)
        // Datagram 37 has number 5 + 37 = 42 = 106 - 64, the oldest one the window still takes; 36
        // has 41 and falls out.
        EXPECT_TRUE(pair.Accept(37)) << "next - 64, never seen";
        EXPECT_FALSE(pair.Accept(36)) << "next - 65";
        EXPECT_TRUE(pair.Accept(99));
        EXPECT_FALSE(pair.Accept(99));
        EXPECT_TRUE(pair.Accept(150));
    }
}

TEST(ChannelSecurity, AForgedDatagramWithoutMacChangesNothing)
{
    const SKeys material;
    SSecuredPair pair(material.Make(true, false, 0, 0), 8);
    ASSERT_TRUE(pair.Accept(0));
    const u64 next = pair.in.next;
    // A datagram far ahead whose ciphertext is not whole blocks cannot decrypt: the window, the next number and
    // the IV generator stay where they were, so the genuine datagrams behind it still decrypt.
    std::vector<u8> forged(8 + 17, 0x5A);
    StoreU64(forged.data(), next + 1000); // well past the 64-datagram window
    u8 plain[kMaxDatagramBytes];
    u64 length = sizeof(plain);
    EXPECT_FALSE(pair.in.Unprotect(plain, &length, forged.data(), forged.size()));
    EXPECT_EQ(pair.in.next, next);
    for (u32 i = 1; i < 8; ++i)
        EXPECT_TRUE(pair.Accept(i)) << i;
}

TEST(ChannelSecurity, AesRoundTripsOutOfOrderWithinTheWindow)
{
    const SKeys material;
    SSecuredPair pair(material.Make(true, false, 0, 0), 70);
    EXPECT_EQ(pair.wire[0].size(), 8u + 48u); // 40 bytes pad to 48
    // Number 74 comes first and makes next 75, so the window reaches back to 11, which is datagram
    // 6.
    EXPECT_TRUE(pair.Accept(69));
    // Newest first, so each of these arrives after a later one; 68 down to 6 are all within the
    // window.
    for (u32 i = 68; i >= 6; --i)
        ASSERT_TRUE(pair.Accept(i)) << i;
    EXPECT_FALSE(pair.Accept(5)) << "more than 64 behind";
    // A number that was never in the window has no IV slot.
    EXPECT_EQ(pair.in.IvSlot(~0ull), nullptr);
}
} // namespace
