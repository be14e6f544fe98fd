/*
 * Exercises the encoding state two connected stations keep for each other: switching compression
 * on, dropping dictionary pairs after failure reports, resetting a broken history and excluding
 * pairs from it. The fixture connects A to B and steps until the encoding handshake is over; the
 * tests then fill B's mailbox dictionary for A, send reports or set state bits by hand, and step
 * again so the messages can cross. Ids are local to a station, so toB is valid only on A and toA
 * only on B. The results are read from recorded messages, log lines and the peers' encoders and
 * decoders.
 */
#include "broadcast/broadcast_messages.h"
#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "broadcast/tests/broadcast_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kKeyed = ZYR_SYM("STestKeyedValue").Value();

class BroadcasterEncodingTest : public CStationFixture
{
protected:
    // Two connected stations with the encoding messages recorded on both; ids of each other.
    void SetUp() override
    {
        // Listening has to start before the connection, because the encoding messages are
        // exchanged right after it and the tests look for them later.
        for (CTestStation* s : {&a, &b})
            for (u64 m : {kMsgConnect, kMsgEncodingSupport1, kMsgEncodingSupport0, kMsgEnableCompression1,
                          kMsgEnableCompression0, kMsgRequestEncodingReset, kMsgResetEncoding})
                s->Listen(m);
        toB = a.broadcaster->Connect(b.Address(), nullptr, nullptr);
        ASSERT_TRUE(ConnectPair(a, b));
        // B never calls Connect, so it learns its id for A from the sender of the connect message.
        toA = b.Seen(kMsgConnect)[0].sender;
        for (int i = 0; i < 20; ++i)
            Step({&a, &b});
    }

    // B sends keyed messages with keys 0..n-1 to A, so that B's mailbox dictionary for A holds n pairs.
    void FillDictionary(u32 n)
    {
        // Message keys start at 1000, so a fill of 40 ends with key 1039, the pair the failure
        // test looks up.
        for (u32 key = 0; key < n; ++key)
            b.broadcaster->Send(kKeyed, 0, &key, sizeof(key), nullptr, 0, toA, 1000 + key, 1.0f, kNoSymbol);
        for (int i = 0; i < 5; ++i)
            Step({&a, &b});
    }

    // A reports n failed indices to B as A's send step would.
    void Report(u32 n)
    {
        // The tail holds one 8-byte index per failure: 33 reports make 264 bytes, with index 32 at
        // offset 256. The indices start at 0, so they name the oldest pairs first.
        std::vector<u8> tail(n * 8);
        for (u32 i = 0; i < n; ++i)
            StoreU64(tail.data() + i * 8, i);
        a.broadcaster->Send(kMsgEncodingFail, 0, nullptr, 0, tail.data(), tail.size(), toB, kMsgEncodingFail, 1.0f,
                            kNoSymbol);
        for (int i = 0; i < 5; ++i)
            Step({&a, &b});
    }

    CTestStation a{"A", &clock, false};
    CTestStation b{"B", &clock, true};
    u64 toB = kPeerIdInvalid;
    u64 toA = kPeerIdInvalid;
};

TEST_F(BroadcasterEncodingTest, PeersSwitchCompressionOnAfterConnecting)
{
    for (CTestStation* s : {&a, &b})
    {
        const std::vector<u64> order = {kMsgEncodingSupport1, kMsgEncodingSupport0};
        std::vector<u64> support, enable;
        for (const SSeenMessage& m : s->seen)
        {
            if (m.message == kMsgEncodingSupport1 || m.message == kMsgEncodingSupport0)
                support.push_back(m.message);
            // Enable messages are mapped to the matching support symbols so that both sequences
            // can be compared with the same expected order, 1 before 0.
            if (m.message == kMsgEnableCompression1 || m.message == kMsgEnableCompression0)
                enable.push_back(m.message == kMsgEnableCompression1 ? kMsgEncodingSupport1 : kMsgEncodingSupport0);
        }
        EXPECT_EQ(support, order);
        EXPECT_EQ(enable, order);
    }
    // Each side must have compression on in both directions and for both channels; an encoder
    // enabled against a disabled decoder would break the stream.
    for (SBroadcasterPeer* peer : {a.broadcaster->FindPeer(toB), b.broadcaster->FindPeer(toA)})
    {
        ASSERT_NE(peer, nullptr);
        EXPECT_NE(peer->state & kPeerCompressionOn, 0u);
        EXPECT_NE(peer->reliableEncoder->flags & CMessageEncoder::kCompressionEnabled, 0u);
        EXPECT_NE(peer->mailboxEncoder->flags & CMessageEncoder::kCompressionEnabled, 0u);
        EXPECT_NE(peer->reliableDecoder->flags & CMessageDecoder::kCompressionEnabled, 0u);
        EXPECT_NE(peer->mailboxDecoder->flags & CMessageDecoder::kCompressionEnabled, 0u);
    }
    // Compressed traffic still arrives whole.
    a.Listen(kKeyed);
    FillDictionary(40);
    EXPECT_EQ(a.Seen(kKeyed).size(), 40u);
}

TEST_F(BroadcasterEncodingTest, FailureReportsDropIndicesOrClearTheDictionary)
{
    FillDictionary(40);
    // The reference stays bound to the live dictionary, so later checks see each removal and
    // refill without another lookup.
    SMessageDictionary& dictionary = b.broadcaster->FindPeer(toA)->mailboxEncoder->dictionary;
    ASSERT_GE(dictionary.Count(), 40u);

    // From a peer with compression state: the 33 indices are removed one by one, each logged.
    Report(33);
    for (u64 index = 0; index < 33; ++index)
        EXPECT_FALSE(dictionary.ContainsIndex(index));
    // The report named indices 0 to 32, so 33 is the first that has to survive.
    EXPECT_TRUE(dictionary.ContainsIndex(33));
    EXPECT_EQ(b.LinesWith("Decompressing"), 33u);

    // Without it, strikes add up: 16 and 16 are removed index by index, the next one clears everything.
    SBroadcasterPeer* peer = b.broadcaster->FindPeer(toA);
    // Clearing the bit on B's record for A is enough to take the strike path, since B is the one
    // that handles the reports.
    peer->state &= ~kPeerCompressionOn;
    FillDictionary(40);
    Report(16);
    // This names the same indices 0 to 15 again and still has to log 16 lines, so the log follows
    // the reports and not the pairs actually dropped.
    Report(16);
    EXPECT_EQ(b.LinesWith("Decompressing"), 33u + 32);
    EXPECT_TRUE(dictionary.Contains(kKeyed, 1039));
    // The total goes from 32 to 33, which clears the dictionary, sets the strikes back to zero and
    // adds no log line.
    Report(1);
    EXPECT_FALSE(dictionary.Contains(kKeyed, 1039));
    EXPECT_EQ(peer->failureStrikes, 0u);
    EXPECT_EQ(b.LinesWith("Decompressing"), 33u + 32);

    // 33 at once clear the dictionary without logging any index.
    FillDictionary(40);
    // Without this check a failed refill would let the expectation after the report pass for the
    // wrong reason.
    ASSERT_TRUE(dictionary.Contains(kKeyed, 1039));
    Report(33);
    EXPECT_FALSE(dictionary.Contains(kKeyed, 1039));
    EXPECT_EQ(b.LinesWith("Decompressing"), 33u + 32);
}

TEST_F(BroadcasterEncodingTest, UnhealthyDecoderAsksForAnEncodingReset)
{
    CMessageDecoder& decoder = *a.broadcaster->FindPeer(toB)->mailboxDecoder;
    FillDictionary(10);
    const u64 next = b.broadcaster->FindPeer(toA)->mailboxEncoder->dictionary.nextIndex;
    // The damage is planted by hand: the flag marks the decoder as broken and index 3 stands as a
    // failed reference, so the reset has to remove both.
    decoder.flags |= CMessageDecoder::kUnhealthy;
    *decoder.FailedIndices().FindOrAdd(3) = 1;
    for (int i = 0; i < 10; ++i)
        Step({&a, &b});
    EXPECT_EQ(b.Seen(kMsgRequestEncodingReset).size(), 1u);
    const std::vector<SSeenMessage> reset = a.Seen(kMsgResetEncoding);
    ASSERT_EQ(reset.size(), 1u);
    const SMessageDictionary& dictionary = b.broadcaster->FindPeer(toA)->mailboxEncoder->dictionary;
    // Clearing doesn't rewind nextIndex. If it was 12 and three pairs were added after the reset,
    // it must now be 15.
    EXPECT_EQ(dictionary.nextIndex, next + dictionary.Count()); // cleared, then only new pairs
    EXPECT_EQ(decoder.flags & (CMessageDecoder::kUnhealthy | CMessageDecoder::kRecovering), 0u);
    EXPECT_EQ(decoder.FailedCount(), 0u);
}

TEST_F(BroadcasterEncodingTest, RecoveryWithoutResetDisconnects)
{
    CMessageDecoder& decoder = *a.broadcaster->FindPeer(toB)->mailboxDecoder;
    // Only the recovering bit is set, as if a reset had been requested, but no request goes out
    // and so no reply ends the wait.
    decoder.flags |= CMessageDecoder::kRecovering;
    // The text is built now because the peer's name is needed and its record may be gone after the
    // disconnect.
    const std::string expected =
        "A: Disconnect Peer 0 " + std::string(a.broadcaster->FindPeer(toB)->name) + " (decode recovery timeout)";
    for (int i = 0; i < 500 && a.LinesWith("decode recovery timeout") == 0; ++i)
        Step({&a, &b});
    EXPECT_EQ(a.LinesWith(expected), 1u);
}
TEST_F(BroadcasterEncodingTest, ExclusionsFollowTheTargetRules)
{
    SBroadcasterPeer* peer = b.broadcaster->FindPeer(toA);
    // Neither the station itself nor the invalid id stands for a remote peer, so both calls must
    // leave the encoder's table empty.
    b.broadcaster->AddPeerExclusion(kPeerIdSelf, kKeyed, 5);
    b.broadcaster->AddPeerExclusion(kPeerIdInvalid, kKeyed, 5);
    EXPECT_EQ(peer->mailboxEncoder->exclusions.Count(), 0u);
    b.broadcaster->AddPeerExclusion(kPeerIdAllPeers, kKeyed, 5);
    b.broadcaster->AddPeerExclusion(toA, kKeyed, kNoSymbol);
    // The table is indexed by the sum of message symbol and key. kNoSymbol is added like any other
    // key, as the next line shows.
    EXPECT_NE(peer->mailboxEncoder->exclusions.FindEntry(kKeyed + 5), nullptr);
    EXPECT_NE(peer->reliableEncoder->exclusions.FindEntry(kKeyed + kNoSymbol), nullptr);
    // A group id reaches only the peers in its groups.
    b.broadcaster->AddPeerExclusion(~0ull - 0x100 + 0x4, kKeyed, 6);
    EXPECT_EQ(peer->mailboxEncoder->exclusions.FindEntry(kKeyed + 6), nullptr);
    // The group bits are written through the returned reference. The target below carries the same
    // bit 0x4 in its low part, which makes this peer match.
    b.broadcaster->GetPeerGroups(toA) = 0x4;
    b.broadcaster->AddPeerExclusion(static_cast<u64>(-0x10000000ll) | 0x4, kKeyed, 6);
    EXPECT_NE(peer->mailboxEncoder->exclusions.FindEntry(kKeyed + 6), nullptr);

    // An excluded pair is never kept as a reference, so its messages still arrive whole.
    a.Listen(kKeyed);
    for (u32 v = 0; v < 5; ++v)
    {
        // All five values share key 5, and the steps between the sends let each one arrive before
        // the next is sent.
        b.broadcaster->Send(kKeyed, 0, &v, sizeof(v), nullptr, 0, toA, 5, 1.0f, kNoSymbol);
        for (int i = 0; i < 3; ++i)
            Step({&a, &b});
    }
    EXPECT_EQ(a.Seen(kKeyed).size(), 5u);

    b.broadcaster->RemovePeerExclusion(toA, kKeyed, 5);
    EXPECT_EQ(peer->mailboxEncoder->exclusions.FindEntry(kKeyed + 5), nullptr);
    b.broadcaster->ResetPeerExclusions(kPeerIdEveryone);
    EXPECT_EQ(peer->mailboxEncoder->exclusions.Count() + peer->reliableEncoder->exclusions.Count(), 0u);
}
} // namespace

TEST_F(BroadcasterEncodingTest, KeyedStreamsBothWaysArriveIntactAfterAMailboxHistoryReset)
{
    a.Listen(kKeyed);
    b.Listen(kKeyed);
    // Each round sends every key its round number, both ways; the last value of each key must arrive as sent.
    auto round = [&](u32 value)
    {
        for (u32 key = 0; key < 8; ++key)
        {
            const u32 payload[2] = {key, value};
            a.broadcaster->Send(kKeyed, 0, payload, sizeof(payload), nullptr, 0, toB, 2000 + key, 1.0f, kNoSymbol);
            b.broadcaster->Send(kKeyed, 0, payload, sizeof(payload), nullptr, 0, toA, 2000 + key, 1.0f, kNoSymbol);
        }
        for (int i = 0; i < 6; ++i)
            Step({&a, &b});
    };
    auto lastValues = [](const std::vector<SSeenMessage>& seen)
    {
        // The filler ~0u is no round number, so a key that never arrived shows up in the
        // comparison.
        std::vector<u32> last(8, ~0u);
        for (const SSeenMessage& m : seen)
        {
            EXPECT_EQ(m.payload.size(), 8u);
            // The expectation above doesn't stop the lambda, so a payload of the wrong size has to
            // be skipped before the copy reads 8 bytes.
            if (m.payload.size() != 8)
                continue;
            u32 words[2];
            std::memcpy(words, m.payload.data(), sizeof(words));
            EXPECT_LT(words[0], 8u);
            if (words[0] < 8)
                last[words[0]] = words[1];
        }
        return last;
    };
    for (u32 value = 1; value <= 3; ++value)
        round(value);
    const SMessageDictionary& outgoing = a.broadcaster->FindPeer(toB)->mailboxEncoder->dictionary;
    ASSERT_GE(outgoing.Count(), 8u);
    const u64 next = outgoing.nextIndex;

    // A empties its own outgoing dictionary at once and asks B to do the same for the other
    // direction. That is why B records one request and A one reset message.
    a.broadcaster->ResetMailboxHistory(toB);
    EXPECT_EQ(outgoing.Count(), 0u);
    for (u32 value = 4; value <= 6; ++value)
        round(value);
    EXPECT_EQ(b.Seen(kMsgRequestEncodingReset).size(), 1u);
    EXPECT_EQ(a.Seen(kMsgResetEncoding).size(), 1u);
    // Indices go on from the old value, and eight keys need at least eight new ones.
    EXPECT_GE(outgoing.nextIndex, next + 8) << "new pairs, coded without references";
    EXPECT_EQ(lastValues(a.Seen(kKeyed)), std::vector<u32>(8, 6));
    EXPECT_EQ(lastValues(b.Seen(kKeyed)), std::vector<u32>(8, 6));
    for (SBroadcasterPeer* peer : {a.broadcaster->FindPeer(toB), b.broadcaster->FindPeer(toA)})
        EXPECT_EQ(peer->mailboxDecoder->FailedCount(), 0u);

    // A group target resets every peer of the group; an unknown id none.
    a.broadcaster->ResetMailboxHistory(kPeerIdInvalid);
    EXPECT_EQ(b.Seen(kMsgRequestEncodingReset).size(), 1u);
    // The round that follows delivers whatever these calls sent, so a total of two requests means
    // that only the group target added one.
    a.broadcaster->ResetMailboxHistory(kPeerIdEveryone);
    round(7);
    EXPECT_EQ(b.Seen(kMsgRequestEncodingReset).size(), 2u);
    EXPECT_EQ(lastValues(b.Seen(kKeyed)), std::vector<u32>(8, 7));
}
