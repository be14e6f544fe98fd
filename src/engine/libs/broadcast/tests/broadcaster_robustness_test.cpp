/*
 * Feeds a broadcaster hand-built datagrams over loopback and checks that malformed input, a flood
 * of fragments, withheld acknowledgements and unusable keys leave its peers in the expected state.
 * A plain socket plays the remote side: a test builds the bytes, sends them, and lets the station
 * read them in its next update. Connect comes first in these tests, since it returns the id by
 * which the peer and its counters are looked up afterwards. Time is a manual clock in
 * microseconds, so waiting 15 seconds is just a matter of many steps.
 */
#include "broadcast/broadcast_messages.h"
#include "broadcast/broadcaster.h"
#include "broadcast/tests/broadcast_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace NZyrEngine;

namespace
{
// 12 ms in microseconds, a little more than a ninetieth of a second (about 11.1 ms), so one step
// of this size is long enough for a send step to fall due.
constexpr u64 kStep = 12000;
constexpr u64 kValue = ZYR_SYM("STestValue").Value();

// Writes a datagram the way a remote broadcaster would: flags, tags, info word, part fields, payload.
std::vector<u8> MakeDatagram(bool reliable, u32 sequence, const std::vector<u8>& payload, u32 reliableAck = 0,
                             int part = -1, u32 lastPart = 0)
{
    // A part needs four more bytes than a whole packet, for the two 16-bit fields at offsets 8 and
    // 10.
    const u64 header = part >= 0 ? 12 : 8;
    std::vector<u8> d(header + payload.size(), 0);
    // Bit 0 marks a reliable datagram, bit 1 a part, bits 2 to 11 hold the sequence, bits 12 to 21
    // the reliable acknowledgement, and the top ten bits are all set. Nothing is masked, so a
    // sequence or acknowledgement above 1023 would spill into the next field. A reliable part with
    // sequence 10 and acknowledgement 0 has 1 + 2 + 40 = 43 in its low bits.
    u32 flags = (reliable ? 1u : 0u) | (part >= 0 ? 2u : 0u) | sequence << 2 | reliableAck << 12 | 1023u << 22;
    std::memcpy(d.data(), &flags, 4);
    d[4] = 9;    // the remote side's own tag
    d[5] = 0xFF; // it has not learned ours yet
    if (part >= 0)
    {
        // The last field is an index, not a count: a packet in three parts sends 0, 1 and 2 as
        // index and 2 as last.
        const u16 index = static_cast<u16>(part), last = static_cast<u16>(lastPart);
        std::memcpy(d.data() + 8, &index, 2);
        std::memcpy(d.data() + 10, &last, 2);
    }
    if (!payload.empty())
        std::memcpy(d.data() + header, payload.data(), payload.size());
    return d;
}

// A raw reliable batch of one message.
void AppendRawMessage(std::vector<u8>* batch, u64 message, const std::vector<u8>& body)
{
    const u64 at = batch->size();
    // The body is padded with zeros to a multiple of 8, while the length field keeps the unpadded
    // size: a 4-byte body takes 16 + 8 = 24 bytes here.
    batch->resize(at + 16 + (body.size() + 7) / 8 * 8, 0);
    std::memcpy(batch->data() + at, &message, 8);
    const u64 length = body.size();
    std::memcpy(batch->data() + at + 8, &length, 8);
    if (!body.empty())
        std::memcpy(batch->data() + at + 16, body.data(), body.size());
}

class BroadcasterRobustnessTest : public ::testing::Test
{
protected:
    void SendFrom(CSilentSocket& from, CTestStation& to, const std::vector<u8>& datagram)
    {
        // SendTo takes the length by pointer, hence the local variable. A failed assertion here
        // leaves only this helper; the calling test goes on.
        u32 length = static_cast<u32>(datagram.size()), status = 0;
        ASSERT_EQ(CSysNet::SendTo(from.socket, to.Address(), datagram.data(), &length, &status), 0);
    }
    void Step(CTestStation& station, u64 us = kStep)
    {
        // The clock moves first, so the update handles the datagrams sent before this call at the
        // new time.
        clock.now += us;
        station.broadcaster->Update();
    }
    // Stations keep a pointer to this clock. As a fixture member it outlives the stations, which
    // are locals of the test bodies.
    SManualClock clock;
};

TEST_F(BroadcasterRobustnessTest, MalformedHeadersAreNotAccepted)
{
    CTestStation a("A", &clock, false);
    CSilentSocket remote;
    const u64 id = a.broadcaster->Connect(remote.Address(), nullptr, nullptr);
    const std::vector<u8> payload(16, 1);
    struct SCase
    {
        const char* what;
        std::vector<u8> datagram;
    };
    std::vector<u8> shortPart = MakeDatagram(true, 1, {}, 0, 0, 1);
    // Cuts one byte off the 12-byte part header while the part flag stays set, so the length check
    // has to depend on the flag: 11 bytes would do for a datagram that is not a part.
    shortPart.resize(11);
    // Valid part indexes run from 0 to the last index, so index 3 with last 2 is out of range. A
    // last index of kMaxPacketParts would mean kMaxPacketParts + 1 parts.
    const SCase refused[] = {
        {"7 bytes", std::vector<u8>(7, 0)},
        {"a part shorter than its header", shortPart},
        {"part index beyond the last", MakeDatagram(true, 1, payload, 0, 3, 2)},
        {"more parts than a packet may have", MakeDatagram(true, 1, payload, 0, 0, kMaxPacketParts)},
    };
    for (const SCase& c : refused)
    {
        SendFrom(remote, a, c.datagram);
        Step(a);
        EXPECT_EQ(a.broadcaster->GetStat(2, 8, 2, id), 0u) << c.what;
    }
    SendFrom(remote, a, MakeDatagram(true, 1023, {})); // a header alone is accepted
    Step(a);
    EXPECT_EQ(a.broadcaster->GetStat(2, 8, 2, id), 1u);
}

TEST_F(BroadcasterRobustnessTest, AFullFragmentStoreStillTakesTheExpectedPacket)
{
    CTestStation a("A", &clock, false);
    a.Listen(kMsgConnect);
    CSilentSocket remote;
    const u64 id = a.broadcaster->Connect(remote.Address(), nullptr, nullptr);
    // Flood the store with first parts of packets far ahead that never complete.
    const std::vector<u8> filler(1252, 7);
    // Starting at 10 leaves sequence 0, the one the peer expects next, untouched. Each of these
    // packets lacks part 2, so none can complete and release its space.
    for (u32 sequence = 10; sequence < 500; ++sequence)
    {
        SendFrom(remote, a, MakeDatagram(true, sequence, filler, 0, 0, 2));
        SendFrom(remote, a, MakeDatagram(true, sequence, filler, 0, 1, 2));
        SendFrom(remote, a, MakeDatagram(true, sequence, filler, 0, 1, 2)); // a duplicate changes nothing
        if (sequence % 5 == 0)
        {
            // Updating every fifth sequence reads the socket after at most 15 datagrams, so the
            // flood reaches the store instead of piling up in the socket buffer.
            Step(a, 1000);
            ASSERT_LE(a.broadcaster->FindPeer(id)->fragments.size(), kMaxFragmentStoreBytes);
        }
    }
    Step(a, 1000);
    ASSERT_LE(a.broadcaster->FindPeer(id)->fragments.size(), kMaxFragmentStoreBytes);
    // Proves that the flood really filled the store; otherwise the rest of the test would pass
    // without testing anything.
    ASSERT_GT(a.broadcaster->FindPeer(id)->fragments.size(), kMaxFragmentStoreBytes - 2 * 1284);

    // The expected packet (sequence 0) in three parts: a connect message and a large one behind it.
    std::vector<u8> batch;
    AppendRawMessage(&batch, kMsgConnect, std::vector<u8>(16, 0));
    AppendRawMessage(&batch, kValue, std::vector<u8>(3000, 1));
    const u64 part = 1252;
    // The batch is 32 + 3016 = 3048 bytes, which makes pieces of 1252, 1252 and 544 bytes.
    ASSERT_EQ((batch.size() + part - 1) / part, 3u);
    // The parts go out of order, so the packet is completed by its middle part and not by the last
    // one.
    for (u32 i : {2u, 0u, 1u})
    {
        const u64 begin = i * part;
        const std::vector<u8> piece(batch.begin() + begin, batch.begin() + std::min<u64>(batch.size(), begin + part));
        SendFrom(remote, a, MakeDatagram(true, 0, piece, 0, static_cast<int>(i), 2));
        Step(a, 1000);
        ASSERT_LE(a.broadcaster->FindPeer(id)->fragments.size(), kMaxFragmentStoreBytes);
    }
    ASSERT_EQ(a.Seen(kMsgConnect).size(), 1u);
    EXPECT_TRUE(a.broadcaster->IsPeerConnected(id));
    // The next expected sequence moved from 0 to 1: the packet was taken once, as a whole.
    EXPECT_EQ(a.broadcaster->FindPeer(id)->ReliableReceive(), 1u);
}

TEST_F(BroadcasterRobustnessTest, AReliablePacketNeverAcknowledgedEndsTheConnectionAfter15Seconds)
{
    CTestStation a("A", &clock, false);
    CSilentSocket remote;
    const u64 id = a.broadcaster->Connect(remote.Address(), nullptr, nullptr);
    const u64 start = clock.now;
    // The remote side is heard every frame but never acknowledges the connect packet.
    while (a.broadcaster->FindPeer(id) != nullptr && clock.now - start < 40000000)
    {
        // The acknowledgement field stays 0, which does not cover packet 0, the one with the
        // connect message. Hearing from the remote must not extend the limit on that packet.
        SendFrom(remote, a, MakeDatagram(false, 1023, {}));
        Step(a);
        remote.Drain();
    }
    EXPECT_EQ(a.broadcaster->FindPeer(id), nullptr);
    EXPECT_GE(clock.now - start, 15000000u);
    EXPECT_LT(clock.now - start, 15000000u + 4 * kStep);
    // The peer was heard all along, so the end must not be logged as the timeout of a silent
    // target.
    EXPECT_EQ(a.LinesWith("(connect timeout)"), 0u);
}

TEST_F(BroadcasterRobustnessTest, RefusedKeysCreateNothingAndChangeNothing)
{
    CTestStation a("A", &clock, false);
    CSilentSocket remote;
    u8 key[32] = {1};
    SChannelKeys bad{};
    bad.flags = SChannelKeys::MakeFlags(false, true, 72, 0, sizeof(key), 0, 0); // MAC longer than the digest
    bad.initialSequence = 1;
    bad.macKey = key;
    EXPECT_EQ(a.broadcaster->Connect(remote.Address(), &bad, nullptr), kPeerIdInvalid);
    EXPECT_EQ(a.broadcaster->PeerCount(), 0u);

    SChannelKeys good = bad;
    // Only the MAC length differs from the refused keys, 32 instead of 72, so the refusal above
    // can only come from that field.
    good.flags = SChannelKeys::MakeFlags(false, true, 32, 0, sizeof(key), 0, 0);
    const u64 id = a.broadcaster->Connect(remote.Address(), &good, nullptr);
    ASSERT_NE(id, kPeerIdInvalid);
    const u64 budget = a.broadcaster->FindPeer(id)->outgoing.PayloadBudget();
    // Same address, so this call meets the existing peer. The refusal must leave the working keys
    // in place, which the active state and the unchanged budget show.
    EXPECT_EQ(a.broadcaster->Connect(remote.Address(), &bad, nullptr), kPeerIdInvalid);
    EXPECT_TRUE(a.broadcaster->FindPeer(id)->outgoing.IsActive());
    EXPECT_EQ(a.broadcaster->FindPeer(id)->outgoing.PayloadBudget(), budget);
}

TEST_F(BroadcasterRobustnessTest, AnInboundOnlyPeerLearnsItsAddressOnlyFromProtectedDatagrams)
{
    CTestStation a("A", &clock, false);
    CSilentSocket remote;
    u8 macKey[32];
    for (u8 i = 0; i < 32; ++i)
        macKey[i] = static_cast<u8>(3 * i + 1);
    SChannelKeys keys{};
    keys.flags = SChannelKeys::MakeFlags(false, true, 32, 0, sizeof(macKey), 0, 0);
    keys.initialSequence = 77;
    keys.macKey = macKey;
    // No outgoing keys and no address yet: the peer can send only after a datagram that passes
    // these incoming keys shows where the remote is.
    const u64 id = a.broadcaster->Connect(PeerAddressLearn(), nullptr, &keys);
    ASSERT_NE(id, kPeerIdInvalid);

    // A plain datagram is not taken by the peer: it keeps waiting for its address.
    SendFrom(remote, a, MakeDatagram(false, 1023, {}));
    Step(a);
    EXPECT_TRUE(SameAddress(a.broadcaster->GetPeerAddress(id), PeerAddressLearn()));

    // Two keyed values queued in different steps while nothing can be sent: the newer one must go out.
    const u32 older = 1, newer = 2;
    a.broadcaster->Send(kValue, 0, &older, 4, nullptr, 0, id, 0x42, 1.0f, kNoSymbol);
    Step(a);
    Step(a);
    a.broadcaster->Send(kValue, 0, &newer, 4, nullptr, 0, id, 0x42, 1.0f, kNoSymbol);
    Step(a);

    // The test plays the remote side and protects a datagram with the same keys the peer checks
    // with.
    SChannelSecurity out;
    ASSERT_TRUE(out.Install(keys, false));
    const std::vector<u8> plain = MakeDatagram(false, 1023, {});
    u8 wire[kMaxDatagramBytes];
    u64 wireLength = sizeof(wire);
    ASSERT_TRUE(out.Protect(wire, &wireLength, plain.data(), plain.size()));
    SendFrom(remote, a, std::vector<u8>(wire, wire + wireLength));
    Step(a);
    Step(a);
    EXPECT_TRUE(SameAddress(a.broadcaster->GetPeerAddress(id), remote.Address()) ||
                a.broadcaster->GetPeerAddress(id).GetPort() == remote.Address().GetPort());

    bool sawValue = false;
    for (const std::vector<u8>& d : remote.Drain())
    {
        // The values have a key and travel in the mailbox stream, so reliable datagrams and parts
        // are passed over.
        if (SDatagramHeader::IsReliable(d.data()) || SDatagramHeader::IsMultiPart(d.data()))
            continue;
        // Mailbox raw batch: symbol, key, length, body.
        for (u64 at = 8; at + 24 <= d.size();)
        {
            const u64 message = LoadU64(d.data() + at);
            const u64 length = LoadU64(d.data() + at + 16);
            if (message == kValue)
            {
                EXPECT_EQ(LoadU32(d.data() + at + 24), newer);
                sawValue = true;
            }
            // Records are padded to 8 bytes: a 4-byte value takes 24 + 8 = 32 bytes.
            at += 24 + (length + 7) / 8 * 8;
        }
    }
    // Without this the loop could find no value at all and still pass.
    EXPECT_TRUE(sawValue);
}
} // namespace
