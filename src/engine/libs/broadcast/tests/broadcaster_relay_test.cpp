/*
 * Runs a client and a server through a UDP relay that loses, repeats, reorders and delays
 * datagrams, and checks the delivery rules on the far side. Messages without a key must arrive
 * once and in order, while keyed values may be skipped but must never repeat or go back. One
 * parameterized test repeats this for several loss rates and kinds of channel security. A second
 * test watches the sender's unacknowledged history under loss. Stations and relay share one manual
 * clock, so time moves only when a loop advances it.
 */
#include "broadcast/broadcast_messages.h"
#include "broadcast/broadcaster.h"
#include "broadcast/tests/broadcast_test_support.h"
#include "tools/udp_relay/udp_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

using namespace NZyrEngine;

namespace
{
constexpr u64 kNumbered = ZYR_SYM("STestNumbered").Value();
constexpr u64 kValue = ZYR_SYM("STestValue").Value();
// At 100 messages a step the sending takes 100 steps. The keyed values go out in the first 99 of
// them, so they run from 1 to 99.
constexpr u32 kMessages = 10000;
constexpr u32 kPerStep = 100;
constexpr u32 kKeys = 10;

// CaseName uses these values as indices into its name table, so both lists must keep the same
// order.
enum class ESecurity
{
    None,
    Mac,         // 32-byte HMAC
    MacIterated, // 32-byte PBKDF2 block, one iteration
    Aes,         // AES-128 alone
};

struct SRelayCase
{
    f32 loss;
    ESecurity security;
};

std::string CaseName(const ::testing::TestParamInfo<SRelayCase>& info)
{
    static const char* const kNames[] = {"Plain", "Mac", "MacIterated", "Aes"};
    // Adding 0.5 rounds to the nearest percent before the cast cuts the fraction off: Mac at 0.2
    // gives MacLoss20.
    return std::string(kNames[static_cast<int>(info.param.security)]) + "Loss" +
           std::to_string(static_cast<int>(info.param.loss * 100 + 0.5f));
}

// Key material of one direction.
struct SDirectionKeys
{
    u8 mac[32];
    u8 aes[16];
    u8 iv[32];
    // The pointers in here refer to the arrays of this same object, so a copy would still point
    // into its source.
    SChannelKeys keys{};

    SDirectionKeys(u8 seed, ESecurity security)
    {
        for (u8 i = 0; i < 32; ++i)
        {
            // The seed shifts every array, so the two directions never share a key: seed 1 gives
            // MAC bytes 1 to 32, seed 2 gives 2 to 33.
            mac[i] = static_cast<u8>(seed + i);
            iv[i] = static_cast<u8>(seed * 3 + i);
        }
        for (u8 i = 0; i < 16; ++i)
            aes[i] = static_cast<u8>(seed * 7 + i);
        const bool encryption = security == ESecurity::Aes;
        const bool withMac = security == ESecurity::Mac || security == ESecurity::MacIterated;
        // Both MAC variants use 32 bytes and differ only in the iteration count, 0 or 1. The key
        // sizes are passed even where a part is switched off.
        keys.flags =
            SChannelKeys::MakeFlags(encryption, withMac, withMac ? 32 : 0, security == ESecurity::MacIterated ? 1 : 0,
                                    sizeof(mac), sizeof(aes), sizeof(iv));
        keys.initialSequence = 1000u + seed;
        keys.macKey = mac;
        keys.aesKey = aes;
        keys.ivKey = iv;
    }
};

class BroadcasterRelayTest : public ::testing::TestWithParam<SRelayCase>
{
};

TEST_P(BroadcasterRelayTest, NumberedMessagesArriveOnceInOrderAndKeyedValuesOnlyGrow)
{
    const SRelayCase param = GetParam();
    SManualClock clock;
    const bool secured = param.security != ESecurity::None;
    CTestStation client("client", &clock, false);
    CTestStation server("server", &clock, !secured);
    ASSERT_TRUE(client.opened && server.opened);
    client.Listen(kMsgConnect);
    server.Listen(kMsgConnect);
    server.Listen(kNumbered);
    server.Listen(kValue);

    CUdpRelay relay;
    ASSERT_TRUE(relay.Open(0, server.Address(), 12345));
    // The relay has to read the same clock as the stations, or its delays would not follow the
    // steps.
    relay.SetClock(&SManualClock::Read, &clock);
    SRelayDirection bad;
    bad.loss = param.loss;
    bad.duplicate = 0.05f;
    bad.reorder = 0.3f;
    bad.delay = 5000;
    bad.jitter = 20000;
    // Both directions get the same treatment, so acknowledgements suffer as much as the data. Even
    // the cases with zero loss see duplicates and reordering.
    relay.SetDirection(true, bad);
    relay.SetDirection(false, bad);

    const SDirectionKeys upstream(1, param.security);
    const SDirectionKeys downstream(2, param.security);
    if (secured)
    {
        // The server learns the client's address from the first datagram that passes its inbound keys.
        ASSERT_NE(server.broadcaster->Connect(PeerAddressLearn(), &downstream.keys, &upstream.keys), kPeerIdInvalid);
    }
    // The client connects to the relay's front port, not to the server. Its key order mirrors the
    // server's: what one side sends with, the other receives with.
    const u64 toServer = client.broadcaster->Connect(Loopback(relay.FrontPort()), secured ? &upstream.keys : nullptr,
                                                     secured ? &downstream.keys : nullptr);
    ASSERT_NE(toServer, kPeerIdInvalid);

    // Pumping around each update lets the relay collect what a station just sent and hand on what
    // is due before the next station runs.
    auto step = [&]
    {
        clock.now += 12000;
        relay.Pump();
        client.broadcaster->Update();
        relay.Pump();
        server.broadcaster->Update();
        relay.Pump();
    };
    for (int i = 0; i < 500 && (client.Seen(kMsgConnect).empty() || server.Seen(kMsgConnect).empty()); ++i)
        step();
    ASSERT_FALSE(client.Seen(kMsgConnect).empty());
    ASSERT_FALSE(server.Seen(kMsgConnect).empty());

    u32 next = 0;
    u32 round = 0;
    // Once everything is sent the loop only steps, which gives resends time to fill the gaps;
    // 20000 steps are the limit.
    for (int i = 0; i < 20000 && server.Seen(kNumbered).size() < kMessages; ++i)
    {
        for (u32 n = 0; n < kPerStep && next < kMessages; ++n, ++next)
            client.broadcaster->Send(kNumbered, 0, &next, sizeof(next), nullptr, 0, toServer, kNoSymbol, 1.0f,
                                     kNoSymbol);
        if (next < kMessages)
        {
            ++round;
            for (u32 key = 0; key < kKeys; ++key)
                client.broadcaster->Send(kValue, 0, &round, sizeof(round), nullptr, 0, toServer, 0x1000 + key, 1.0f,
                                         kNoSymbol);
        }
        step();
    }

    const std::vector<SSeenMessage> numbered = server.Seen(kNumbered);
    ASSERT_EQ(numbered.size(), kMessages);
    // With the count already equal, matching each position rules out gaps, repeats and swaps: a
    // second copy of message 4 would sit at position 5 and fail.
    for (u32 i = 0; i < kMessages; ++i)
        ASSERT_EQ(LoadU32(numbered[i].payload.data()), i) << "position " << i;

    std::map<u64, u32> newest;
    for (const SSeenMessage& m : server.Seen(kValue))
    {
        const u32 value = LoadU32(m.payload.data());
        auto it = newest.find(m.key);
        if (it != newest.end())
        {
            // For one key the sequence 3, 7, 8 passes, while 3, 3 or 7, 3 fails.
            ASSERT_GT(value, it->second) << "key " << m.key;
        }
        newest[m.key] = value;
    }
    EXPECT_EQ(newest.size(), kKeys);
    if (param.loss > 0.0f)
    {
        // Loss must leave a trace in the log, which shows that the relay really dropped mailbox
        // traffic and the run was no easy one.
        EXPECT_GT(server.LinesWith("Lost mailbox message"), 0u);
    }
    EXPECT_TRUE(client.broadcaster->IsPeerConnected(toServer));
}

INSTANTIATE_TEST_SUITE_P(Relay, BroadcasterRelayTest,
                         ::testing::Values(SRelayCase{0.0f, ESecurity::None}, SRelayCase{0.05f, ESecurity::None},
                                           SRelayCase{0.2f, ESecurity::None}, SRelayCase{0.0f, ESecurity::Mac},
                                           SRelayCase{0.2f, ESecurity::Mac}, SRelayCase{0.05f, ESecurity::MacIterated},
                                           SRelayCase{0.2f, ESecurity::MacIterated}, SRelayCase{0.0f, ESecurity::Aes},
                                           SRelayCase{0.2f, ESecurity::Aes}),
                         CaseName);
} // namespace

namespace
{
TEST(BroadcasterRelay, AcknowledgementsKeepFlowingWhenMailboxDatagramsAreLost)
{
    // 11 reliable messages of 64 bytes a frame through 10 ms each way and 5% loss. The receiver's acknowledgements
    // travel in its ping updates; a lost one must not hold the next ones back, or the sender's history of
    // unacknowledged packets grows (and is resent every frame) until a measurement expires.
    SManualClock clock;
    CTestStation client("client", &clock, false);
    CTestStation server("server", &clock, true);
    server.Listen(kNumbered);
    CUdpRelay relay;
    ASSERT_TRUE(relay.Open(0, server.Address(), 99));
    relay.SetClock(&SManualClock::Read, &clock);
    SRelayDirection lossy;
    lossy.loss = 0.05f;
    lossy.delay = 10000;
    relay.SetDirection(true, lossy);
    relay.SetDirection(false, lossy);
    const u64 peer = client.broadcaster->Connect(Loopback(relay.FrontPort()), nullptr, nullptr);
    u32 sent = 0;
    u64 largestHistory = 0;
    u64 nextFrame = clock.now;
    for (int i = 0; i < 40000 && server.Seen(kNumbered).size() < 2000; ++i)
    {
        clock.now += 500;
        // The relay is pumped on every 500 tick, so datagrams are handed on close to their due
        // time and not only once a frame.
        relay.Pump();
        if (clock.now < nextFrame)
            continue;
        // The due time grows by a fixed amount, so late ticks don't add up: frames due at 11111,
        // 22222 and 33333 after the start run at 11500, 22500 and 33500.
        nextFrame += 11111;
        if (client.broadcaster->IsPeerConnected(peer))
            for (int k = 0; k < 11 && sent < 2000; ++k, ++sent)
            {
                u8 message[64] = {};
                std::memcpy(message, &sent, sizeof(sent));
                client.broadcaster->Send(kNumbered, 0, message, sizeof(message), nullptr, 0, peer, kNoSymbol, 1.0f,
                                         kNoSymbol);
            }
        client.broadcaster->Update();
        server.broadcaster->Update();
        // The size is sampled after every frame because the peak matters; at the end the history
        // may have shrunk again.
        if (const SBroadcasterPeer* record = client.broadcaster->FindPeer(peer))
            largestHistory = std::max<u64>(largestHistory, record->reliableHistory.size());
    }
    ASSERT_EQ(server.Seen(kNumbered).size(), 2000u);
    // About a round trip of packets (three frames of some 900 bytes) plus the resends of a loss.
    EXPECT_LT(largestHistory, 12u * 1000u);
}
} // namespace
