#include "broadcast/broadcast_messages.h"
#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "broadcast/tests/broadcast_test_support.h"

#include <gtest/gtest.h>

using namespace NZyrEngine;

namespace
{
// The introducer harness: I is connected to A and B and introduces them to each other.
class BroadcasterIntroductionTest : public CStationFixture
{
protected:
    void SetUp() override
    {
        for (CTestStation* s : {&i, &a, &b})
            s->Listen(kMsgConnect);
        i.Listen(kMsgIntroduceAck);
        toA = i.broadcaster->Connect(a.Address(), nullptr, nullptr);
        toB = i.broadcaster->Connect(b.Address(), nullptr, nullptr);
        // Connects arrive in no promised order, so the loop waits for both, for at most 50 steps.
        for (int n = 0; n < 50 && i.Seen(kMsgConnect).size() < 2; ++n)
            Step({&i, &a, &b});
        ASSERT_EQ(i.Seen(kMsgConnect).size(), 2u);
    }

    // Sends the request naming other's address to target with the pairing value.
    void Request(u64 target, CTestStation& other, u64 pairing)
    {
        // The address takes bytes 0 to 3, the port 4 and 5, and the pairing value 8 to 15. Bytes 6
        // and 7 stay zero through the initializer.
        u8 fixed[16] = {};
        const SNetAddress address = other.Address();
        StoreU32(fixed, address.GetIp());
        StoreU16(fixed + 4, address.GetPort());
        StoreU64(fixed + 8, pairing);
        i.broadcaster->Send(kMsgIntroduceReq, 0, fixed, sizeof(fixed), nullptr, 0, target, kNoSymbol, 1.0f,
                            kNoSymbol);
    }

    void Final(u64 target, u64 ownId, u64 otherId)
    {
        u8 fixed[16];
        // The receiver's own id for the new peer comes first, then the id the other side uses.
        // Swapping them would name a wrong or unknown peer.
        StoreU64(fixed, ownId);
        StoreU64(fixed + 8, otherId);
        i.broadcaster->Send(kMsgIntroduceFin, 0, fixed, sizeof(fixed), nullptr, 0, target, kNoSymbol, 1.0f,
                            kNoSymbol);
    }

    // The id the introduced side reported with pairing, or kPeerIdInvalid.
    u64 AckedId(u64 pairing) const
    {
        // The first matching acknowledgement wins, so each request in a test needs its own pairing
        // value.
        for (const SSeenMessage& m : i.Seen(kMsgIntroduceAck))
            if (m.payload.size() == 16 && LoadU64(m.payload.data()) == pairing)
                return LoadU64(m.payload.data() + 8);
        return kPeerIdInvalid;
    }

    CTestStation i{"I", &clock, false};
    CTestStation a{"A", &clock, true};
    CTestStation b{"B", &clock, true};
    u64 toA = kPeerIdInvalid;
    u64 toB = kPeerIdInvalid;
};

TEST_F(BroadcasterIntroductionTest, IntroducedSidesConnectDirectly)
{
    Request(toA, b, 0x77);
    Request(toB, a, 0x78);
    for (int n = 0; n < 10; ++n)
        Step({&i, &a, &b});
    // Each acknowledgement carries the pairing value and the id of the peer made for the other side.
    const u64 aForB = AckedId(0x77);
    const u64 bForA = AckedId(0x78);
    ASSERT_NE(aForB, kPeerIdInvalid);
    ASSERT_NE(bForA, kPeerIdInvalid);
    SBroadcasterPeer* peerOfA = a.broadcaster->FindPeer(aForB);
    ASSERT_NE(peerOfA, nullptr);
    EXPECT_EQ(peerOfA->address.GetPort(), b.Address().GetPort());
    // The peer already exists but stays marked as introduced until the final message or a connect
    // confirms it.
    EXPECT_NE(peerOfA->state & kPeerIntroduced, 0u);
    EXPECT_EQ(a.LinesWith("Introduction request received for"), 1u);

    Final(toA, aForB, bForA);
    // The ids are mirrored here, because the first one has to be B's own.
    Final(toB, bForA, aForB);
    for (int n = 0; n < 30; ++n)
        Step({&i, &a, &b});
    EXPECT_TRUE(a.broadcaster->IsPeerConnected(aForB));
    EXPECT_TRUE(b.broadcaster->IsPeerConnected(bForA));
    EXPECT_EQ(a.broadcaster->FindPeer(aForB)->state & kPeerIntroduced, 0u);
    // The two connect messages crossed; neither side answered with a third.
    const std::string nameOfB = a.broadcaster->FindPeer(aForB)->name;
    const std::string nameOfA = b.broadcaster->FindPeer(bForA)->name;
    EXPECT_EQ(a.LinesWith("Connect received from " + nameOfB), 1u);
    EXPECT_EQ(b.LinesWith("Connect received from " + nameOfA), 1u);
    EXPECT_EQ(a.LinesWith("Attempting connection to " + nameOfB), 1u);
}

TEST_F(BroadcasterIntroductionTest, FinalForAConnectedPeerOnlyClearsTheIntroducedBit)
{
    // Only A is told about the other side; B has no introduced peer and connects by an ordinary
    // call.
    Request(toA, b, 5);
    for (int n = 0; n < 10; ++n)
        Step({&i, &a, &b});
    const u64 aForB = AckedId(5);
    ASSERT_NE(aForB, kPeerIdInvalid);
    // B connects on its own first.
    const u64 bForA = b.broadcaster->Connect(a.Address(), nullptr, nullptr);
    for (int n = 0; n < 20; ++n)
        Step({&i, &a, &b});
    // B's connect has to complete the peer A made for the introduction, under the same id, and not
    // create a second one.
    ASSERT_TRUE(a.broadcaster->IsPeerConnected(aForB));
    // The count is taken before the final message, so any further connect that message caused
    // would show.
    const u64 connectsAtB = b.LinesWith("Connect received from");
    Final(toA, aForB, bForA);
    for (int n = 0; n < 20; ++n)
        Step({&i, &a, &b});
    EXPECT_EQ(a.broadcaster->FindPeer(aForB)->state & kPeerIntroduced, 0u);
    EXPECT_EQ(b.LinesWith("Connect received from"), connectsAtB);
    // A final message naming no peer changes nothing.
    Final(toA, 999, 998);
    for (int n = 0; n < 5; ++n)
        Step({&i, &a, &b});
    // The count spans the whole test, so the final message with the unknown ids 999 and 998 must
    // not have started another attempt.
    EXPECT_EQ(a.LinesWith("Attempting connection to"), 1u);
}

TEST_F(BroadcasterIntroductionTest, UnconfirmedIntroductionTimesOut)
{
    a.Listen(kMsgConnectFailed);
    Request(toA, b, 9);
    // No final message is ever sent, so the only way out is the failure; the loop ends on the
    // first one.
    for (int n = 0; n < 2000 && a.Seen(kMsgConnectFailed).empty(); ++n)
        Step({&i, &a, &b});
    ASSERT_EQ(a.Seen(kMsgConnectFailed).size(), 1u);
    EXPECT_EQ(a.Seen(kMsgConnectFailed)[0].sender, AckedId(9));
}
} // namespace
