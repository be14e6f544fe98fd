// The reliable stream through a relay that drops chosen datagrams: single messages and multi-datagram packets
// must all arrive, in order, whatever parts are lost on the way.
#include "broadcast/broadcast_messages.h"
#include "broadcast/broadcaster.h"
#include "broadcast/tests/broadcast_test_support.h"
#include "containers/error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u64 kSmall = ZYR_SYM("STestSmall").Value();
constexpr u64 kLarge = ZYR_SYM("STestLarge").Value();
constexpr u64 kLargeBytes = 16450;

// A datagram as the relay saw it: its direction and the fields of its (unprotected) header.
struct SRelayed
{
    bool towardServer;
    bool reliable;
    bool multiPart;
    u32 sequence;
    u32 part;
    u32 lastPart;
    u32 transmission; // how often this direction's datagram with this sequence and part went through so far
};

// A relay between a client and a server on loopback that asks a filter how many copies of every datagram to
// forward (0 drops it).
class CFilterRelay
{
public:
    using TFilter = std::function<int(const SRelayed&)>;

    CFilterRelay(const SNetAddress& server, TFilter filter) : m_server(server), m_filter(std::move(filter))
    {
        m_front = CSysNet::CreateUdpSocket(0);
        m_back = CSysNet::CreateUdpSocket(0);
        u16 backPort = 0;
        opened = m_front != kInvalidSocket && m_back != kInvalidSocket && CSysNet::BindUdpSocket(m_front, &port, 0) &&
                 CSysNet::BindUdpSocket(m_back, &backPort, 0);
    }
    ~CFilterRelay()
    {
        CSysNet::CloseSocket(m_front);
        CSysNet::CloseSocket(m_back);
    }
    CFilterRelay(const CFilterRelay&) = delete;
    CFilterRelay& operator=(const CFilterRelay&) = delete;

    // Forwards everything that has arrived and passes the filter.
    void Pump()
    {
        Forward(m_front, true);
        Forward(m_back, false);
    }

    bool opened = false;
    u16 port = 0;
    u64 dropped = 0;

private:
    void Forward(SocketHandle from, bool towardServer)
    {
        for (;;)
        {
            u8 buffer[2048];
            SNetAddress source;
            u32 length = sizeof(buffer);
            u32 status = 0;
            ErrCode code = CSysNet::ReceiveFrom(from, &source, buffer, &length, &status);
            if (code != kOk)
            {
                ReleaseError(&code);
                return;
            }
            if (status != kNetStatusOkay || length == 0)
                return;
            if (towardServer)
            {
                m_client = source;
                m_haveClient = true;
            }
            else if (!m_haveClient)
                continue;
            SRelayed seen{towardServer, false, false, 0, 0, 0, 0};
            if (length >= kDatagramHeaderBytes)
            {
                seen.reliable = SDatagramHeader::IsReliable(buffer);
                seen.multiPart = SDatagramHeader::IsMultiPart(buffer) && length >= kPartHeaderBytes;
                seen.sequence = SDatagramHeader::Sequence(buffer);
                seen.part = seen.multiPart ? SDatagramHeader::PartIndex(buffer) : 0;
                seen.lastPart = seen.multiPart ? SDatagramHeader::LastPart(buffer) : 0;
                const u64 key = (towardServer ? 1ull << 63 : 0) | (seen.reliable ? 1ull << 62 : 0) |
                                static_cast<u64>(seen.sequence) << 16 | seen.part;
                seen.transmission = m_transmissions[key]++;
            }
            const int copies = m_filter(seen);
            dropped += copies == 0 ? 1 : 0;
            for (int i = 0; i < copies; ++i)
            {
                u32 sent = length;
                u32 sendStatus = 0;
                code = CSysNet::SendTo(towardServer ? m_back : m_front, towardServer ? m_server : m_client, buffer,
                                       &sent, &sendStatus);
                if (code != kOk)
                    ReleaseError(&code);
            }
        }
    }

    SocketHandle m_front = kInvalidSocket;
    SocketHandle m_back = kInvalidSocket;
    SNetAddress m_server;
    SNetAddress m_client = {};
    bool m_haveClient = false;
    TFilter m_filter;
    std::map<u64, u32> m_transmissions;
};

std::vector<u8> LargePayload(u32 round)
{
    std::vector<u8> bytes(kLargeBytes);
    u32 x = 0x9E3779B9u ^ (round * 2654435761u);
    for (u8& b : bytes)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<u8>(x);
    }
    std::memcpy(bytes.data(), &round, sizeof(round));
    return bytes;
}

// Deterministic noise for the random-loss cases.
struct SNoise
{
    u64 state;
    f64 Next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<f64>((state * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
    }
};

struct SDropCase
{
    const char* name;
    CFilterRelay::TFilter filter;
    bool drops = true;
};

class BroadcasterReliableLossTest : public ::testing::TestWithParam<SDropCase>
{
};

// The server sends rounds of a small reliable message followed by a 16,450-byte one (many datagrams); the client
// must receive every one of them in order.
TEST_P(BroadcasterReliableLossTest, EveryReliableMessageArrivesInOrder)
{
    SManualClock clock;
    CTestStation client("client", &clock, false);
    CTestStation server("server", &clock, true);
    ASSERT_TRUE(client.opened && server.opened);
    client.Listen(kMsgConnect);
    server.Listen(kMsgConnect);
    client.Listen(kSmall);
    client.Listen(kLarge);
    CFilterRelay relay(server.Address(), GetParam().filter);
    ASSERT_TRUE(relay.opened);
    const u64 toServer = client.broadcaster->Connect(Loopback(relay.port), nullptr, nullptr);
    ASSERT_NE(toServer, kPeerIdInvalid);
    auto step = [&]
    {
        clock.now += 16667;
        relay.Pump();
        client.broadcaster->Update();
        relay.Pump();
        server.broadcaster->Update();
        relay.Pump();
    };
    for (int i = 0; i < 500 && (client.Seen(kMsgConnect).empty() || server.Seen(kMsgConnect).empty()); ++i)
        step();
    ASSERT_FALSE(server.Seen(kMsgConnect).empty());
    ASSERT_FALSE(client.Seen(kMsgConnect).empty());
    const u64 toClient = server.Seen(kMsgConnect)[0].sender;

    constexpr u32 kRounds = 12;
    for (u32 r = 0; r < kRounds; ++r)
    {
        server.broadcaster->Send(kSmall, 0, &r, sizeof(r), nullptr, 0, toClient, kNoSymbol, 1.0f, kNoSymbol);
        const std::vector<u8> big = LargePayload(r);
        server.broadcaster->Send(kLarge, 0, &r, sizeof(r), big.data(), big.size(), toClient, kNoSymbol, 1.0f,
                                 kNoSymbol);
        for (int i = 0; i < 3; ++i)
            step();
    }
    // 20 s of the clock: far more than the resends of any of these losses need, and more than the sender's 15 s
    // limit on an unacknowledged packet.
    for (int i = 0; i < 1200 && client.Seen(kLarge).size() < kRounds; ++i)
        step();

    const std::vector<SSeenMessage> small = client.Seen(kSmall);
    const std::vector<SSeenMessage> large = client.Seen(kLarge);
    ASSERT_EQ(small.size(), kRounds);
    ASSERT_EQ(large.size(), kRounds);
    for (u32 r = 0; r < kRounds; ++r)
    {
        EXPECT_EQ(LoadU32(small[r].payload.data()), r);
        // The fixed part (the round) and then the tail.
        std::vector<u8> expected(sizeof(r));
        std::memcpy(expected.data(), &r, sizeof(r));
        const std::vector<u8> tail = LargePayload(r);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_TRUE(large[r].payload == expected) << "round " << r;
    }
    EXPECT_TRUE(server.broadcaster->IsPeerConnected(toClient));
    EXPECT_EQ(relay.dropped != 0, GetParam().drops);
}

int Pass(const SRelayed&)
{
    return 1;
}

// The second part of the first multi-part reliable packet toward the client, once.
int DropSecondPartOnce(const SRelayed& d)
{
    return (!d.towardServer && d.reliable && d.multiPart && d.part == 1 && d.transmission == 0) ? 0 : 1;
}

// The last part of every multi-part reliable packet, its first three times.
int DropLastPartsThrice(const SRelayed& d)
{
    return (!d.towardServer && d.reliable && d.multiPart && d.part == d.lastPart && d.transmission < 3) ? 0 : 1;
}

// Every first transmission of a reliable datagram toward the client.
int DropEveryFirstSending(const SRelayed& d)
{
    return (!d.towardServer && d.reliable && d.transmission == 0) ? 0 : 1;
}

// A share of the datagrams lost and a share duplicated, both ways, from a fixed seed.
CFilterRelay::TFilter RandomLoss(u64 seed, f64 loss, f64 duplicate = 0.0)
{
    auto noise = std::make_shared<SNoise>(SNoise{seed});
    return [noise, loss, duplicate](const SRelayed&)
    {
        if (noise->Next() < loss)
            return 0;
        return noise->Next() < duplicate ? 2 : 1;
    };
}

INSTANTIATE_TEST_SUITE_P(Drops, BroadcasterReliableLossTest,
                         ::testing::Values(SDropCase{"None", &Pass, false}, SDropCase{"SecondPartOnce", &DropSecondPartOnce},
                                           SDropCase{"LastPartThrice", &DropLastPartsThrice},
                                           SDropCase{"EveryFirstSending", &DropEveryFirstSending},
                                           SDropCase{"Random5Seed1", RandomLoss(1, 0.05)},
                                           SDropCase{"Random5Seed7", RandomLoss(7, 0.05)},
                                           SDropCase{"Random20Seed3", RandomLoss(3, 0.2)},
                                           SDropCase{"Random5Duplicate5Seed54", RandomLoss(54, 0.05, 0.05)}),
                         [](const ::testing::TestParamInfo<SDropCase>& info) { return std::string(info.param.name); });
} // namespace
