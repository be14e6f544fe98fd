/*
 * Drives a UDP endpoint over loopback sockets: choosing a port, simulated delay and loss,
 * unreachable reports and over-long datagrams. A sent datagram goes straight to the socket or
 * waits in the sender's delay queue until that sender is pumped. The receiver's Pump moves it from
 * the socket into a record queue, and Receive only reads that queue, so a test must pump before it
 * looks. The delay tests run on a clock they advance by hand, in microseconds.
 */
#include "broadcast/tests/broadcast_test_support.h"
#include "broadcast/udp_endpoint.h"

#include <gtest/gtest.h>

#include <limits>

#include <cstring>

using namespace NZyrEngine;

namespace
{
// Reads every due record of an endpoint: (length, first byte) pairs; length 0 for unreachable reports.
std::vector<std::pair<u64, u8>> TakeAll(CUdpEndpoint& endpoint)
{
    std::vector<std::pair<u64, u8>> out;
    SNetAddress from;
    const u8* data = nullptr;
    u64 length = 0;
    // Ends on an empty queue or at the first datagram not yet due, which stays queued and holds
    // back the records behind it.
    while (endpoint.Receive(&from, &data, &length))
        out.emplace_back(length, data != nullptr ? data[0] : 0);
    return out;
}

TEST(UdpEndpoint, OpensOnAChosenPortAndRefusesTheClosedMarker)
{
    CUdpEndpoint endpoint;
    EXPECT_FALSE(endpoint.Open(0xFFFF, 0, 0, 0));
    EXPECT_EQ(endpoint.GetPort(), CUdpEndpoint::kPortClosed);
    ASSERT_TRUE(endpoint.Open(0, 0, 0, 0));
    EXPECT_NE(endpoint.GetPort(), 0u);
    // A taken port with retries moves on to a free one.
    CUdpEndpoint second;
    // Each retry takes the next port number: from 50000, 20 retries would try 50000 to 50020.
    ASSERT_TRUE(second.Open(endpoint.GetPort(), 20, 0, 0));
    EXPECT_NE(second.GetPort(), endpoint.GetPort());
    CUdpEndpoint third;
    EXPECT_FALSE(third.Open(endpoint.GetPort(), 0, 0, 0));
}

TEST(UdpEndpoint, DelaysAndLossesAreSimulatedOnTheDrivenClock)
{
    SManualClock clock;
    CUdpEndpoint sender, receiver;
    sender.SetClock(clock.Get());
    receiver.SetClock(clock.Get());
    ASSERT_TRUE(sender.Open(0, 0, 0, 0));
    ASSERT_TRUE(receiver.Open(0, 0, 0, 0));
    const SNetAddress to = Loopback(receiver.GetPort());

    // Stored as whole microseconds, rounded down: 0.010f becomes 9999, so the 10000 step below is
    // enough.
    sender.SetSendDelay(0.010f);
    const u8 first = 1;
    // A delayed datagram reports its full length as soon as it is queued, before the socket sees
    // it.
    EXPECT_EQ(sender.SendTo(to, &first, 1), 1u);
    sender.Pump(0.0f);
    receiver.Pump(0.0f);
    EXPECT_TRUE(TakeAll(receiver).empty()) << "held for 10 ms";
    clock.now += 10000;
    sender.Pump(0.0f);
    receiver.Pump(0.0f);
    EXPECT_EQ(TakeAll(receiver), (std::vector<std::pair<u64, u8>>{{1, 1}}));

    sender.SetSendDelay(0.0f);
    receiver.SetReceiveDelay(0.005f);
    const u8 second = 2;
    sender.SendTo(to, &second, 1);
    // The receive delay counts from this Pump, which stamps the record, not from the send.
    receiver.Pump(0.0f);
    EXPECT_TRUE(TakeAll(receiver).empty()) << "arrived but not yet due";
    // No further Pump is needed: the record is already queued and Receive compares its stamp with
    // the clock.
    clock.now += 5000;
    EXPECT_EQ(TakeAll(receiver), (std::vector<std::pair<u64, u8>>{{1, 2}}));

    receiver.SetReceiveDelay(0.0f);
    receiver.SetReceiveLoss(2.0f); // clamped to 1: everything is lost
    sender.SendTo(to, &second, 1);
    receiver.Pump(0.0f);
    EXPECT_TRUE(TakeAll(receiver).empty());
    sender.SetSendLoss(1.0f);
    EXPECT_EQ(sender.SendTo(to, &second, 1), 0u);
}

// Delays that do not fit the microsecond counter hold a datagram for good; NaN and negative delays are off.
TEST(UdpEndpoint, HugeInfiniteAndNaNDelaysAreSafe)
{
    SManualClock clock;
    CUdpEndpoint sender, receiver;
    sender.SetClock(clock.Get());
    receiver.SetClock(clock.Get());
    ASSERT_TRUE(sender.Open(0, 0, 0, 0));
    ASSERT_TRUE(receiver.Open(0, 0, 0, 0));
    const SNetAddress to = Loopback(receiver.GetPort());
    const f32 inf = std::numeric_limits<f32>::infinity();
    const u8 byte = 7;

    // 1e15 seconds is 1e21 microseconds, past the 2^62 cap, so it is held like infinity.
    for (const f32 held : {inf, 1e15f})
    {
        sender.SetSendDelay(held);
        EXPECT_EQ(sender.SendTo(to, &byte, 1), 1u);
        clock.now += 1000000000000ull; // twelve days later
        sender.Pump(0.0f);
        receiver.Pump(0.0f);
        EXPECT_TRUE(TakeAll(receiver).empty()) << held;
    }

    // Without a delay SendTo bypasses the queue. The sender is not pumped again, as that would
    // release the two held datagrams: the delay is applied when the queue is read.
    sender.SetSendDelay(0.0f);
    receiver.SetReceiveDelay(inf);
    sender.SendTo(to, &byte, 1);
    receiver.Pump(0.0f);
    clock.now += 1000000000000ull;
    EXPECT_TRUE(TakeAll(receiver).empty()) << "an infinite receive delay never comes due";

    receiver.SetReceiveDelay(std::numeric_limits<f32>::quiet_NaN());
    receiver.SetReceiveLoss(std::numeric_limits<f32>::quiet_NaN());
    sender.SendTo(to, &byte, 1);
    receiver.Pump(0.0f);
    const auto taken = TakeAll(receiver);
    ASSERT_FALSE(taken.empty()) << "NaN delay and loss are off";
    // Turning the delay off also releases the datagram held above, so the newest record is
    // checked, not the count.
    EXPECT_EQ(taken.back(), (std::pair<u64, u8>{1, 7}));
}

TEST(UdpEndpoint, AClosedPortBecomesAnUnreachableReport)
{
    CUdpEndpoint endpoint;
    ASSERT_TRUE(endpoint.Open(0, 0, 0, 0));
    u16 closed = 0;
    {
        CSilentSocket gone;
        closed = gone.port;
    }
    const u8 byte = 7;
    bool reported = false;
    // The report may arrive some time after the send that caused it, hence repeated attempts.
    for (int attempt = 0; attempt < 20 && !reported; ++attempt)
    {
        endpoint.SendTo(Loopback(closed), &byte, 1);
        endpoint.Pump(0.0f);
        for (const auto& record : TakeAll(endpoint))
            reported = reported || record.first == 0;
    }
    EXPECT_TRUE(reported);
    // The socket stays usable: a datagram to itself still arrives.
    EXPECT_EQ(endpoint.SendTo(Loopback(endpoint.GetPort()), &byte, 1), 1u);
    endpoint.Pump(0.0f);
    bool arrived = false;
    // Late reports may still sit among the records, so the datagram is searched for.
    for (const auto& record : TakeAll(endpoint))
        arrived = arrived || (record.first == 1 && record.second == 7);
    EXPECT_TRUE(arrived);
}

TEST(UdpEndpoint, OverLongDatagramsInARowCostNothingBehindThem)
{
    // Anyone can send datagrams over the size limit; however many come in a row, each is dropped on its own and
    // the socket with what is queued behind them stays.
    CUdpEndpoint endpoint;
    ASSERT_TRUE(endpoint.Open(0, 0, 0, 0));
    CSilentSocket sender;
    const std::vector<u8> big(2000, 1);
    // 40 is above the 16 consecutive failed reads at which Pump closes the socket, so counting
    // these as failures would lose the small datagram.
    for (int i = 0; i < 40; ++i)
    {
        u32 length = static_cast<u32>(big.size()), status = 0;
        ASSERT_EQ(CSysNet::SendTo(sender.socket, Loopback(endpoint.GetPort()), big.data(), &length, &status), 0);
    }
    const u8 small = 9;
    u32 length = 1, status = 0;
    ASSERT_EQ(CSysNet::SendTo(sender.socket, Loopback(endpoint.GetPort()), &small, &length, &status), 0);
    endpoint.Pump(0.0f);
    endpoint.Pump(0.0f);
    EXPECT_EQ(TakeAll(endpoint), (std::vector<std::pair<u64, u8>>{{1, 9}}));
}
} // namespace
