// Reliable messages through a lossy relay: the broadcaster against ENet. Both sides run at 90 frames a second;
// 10,000 messages of 64 bytes leave at 1,000 a second through a relay that delays each direction by 10 ms and
// loses the given share of datagrams. Reported per loss rate: delivery latency p50 and p99 (ms) and the wire
// bytes per message beyond its 64 (every datagram both ends sent, counted at the relay before loss), for both
// transports and as ratios ours / ENet (below 1 means ahead). A second benchmark measures throughput: a burst of
// 50,000 reliable messages queued at once on plain loopback, both at 90 Hz (ratio above 1 means ahead).
#include "broadcast/broadcast_messages.h"
#include "broadcast/broadcaster.h"
#include "os/time_source.h"
#include "tools/udp_relay/udp_relay.h"

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
// At one message per millisecond the sending alone lasts about 10 seconds per run.
constexpr u32 kMessages = 10000;
constexpr u64 kMessageBytes = 64;
// Frame period in microseconds; the integer division gives 11111.
constexpr u64 kFrame = 1000000 / 90;
// Extra time in microseconds, 20 seconds, that a run gets beyond its sending time for late and
// resent messages to arrive.
constexpr u64 kDrainLimit = 20000000;
constexpr u64 kBenchMessage = ZYR_SYM("SBenchReliable").Value();

// Figures of one run: latencies in milliseconds, overhead in bytes per message. The latencies stay
// 0 when nothing was delivered, so read them together with delivered.
struct SResult
{
    f64 p50 = 0;
    f64 p99 = 0;
    f64 overhead = 0;
    u64 delivered = 0;
};

// Sorts the caller's latencies in place and picks the percentiles by index: with 10,000 samples
// p50 is element 5000 and p99 element 9900. The p99 index is below the size for any non-empty
// list.
SResult Summarise(std::vector<u64>& latencies, const CUdpRelay& relay)
{
    SResult result;
    result.delivered = latencies.size();
    if (!latencies.empty())
    {
        std::sort(latencies.begin(), latencies.end());
        result.p50 = static_cast<f64>(latencies[latencies.size() / 2]) / 1000.0;
        result.p99 = static_cast<f64>(latencies[latencies.size() * 99 / 100]) / 1000.0;
    }
    const f64 wire = static_cast<f64>(relay.OfferedBytes(0) + relay.OfferedBytes(1));
    // Divides by the messages meant to be sent, not by those delivered. For example, 1,000,000
    // bytes on the wire are 100 per message, an overhead of 36. Handshakes, acknowledgements and
    // resends all end up in this figure.
    result.overhead = wire / kMessages - static_cast<f64>(kMessageBytes);
    return result;
}

// Runs frames at 90 Hz, pumping the relay every half millisecond in between, until done() or the drain limit.
template <class TFrame, class TDone> void RunFrames(CUdpRelay& relay, TFrame frame, TDone done)
{
    const u64 start = GetTimeMicroseconds();
    u64 nextFrame = start;
    // The limit is 10,000 * 1000 + 20,000,000 microseconds, so a run that never completes ends
    // after 30 seconds.
    while (!done() && GetTimeMicroseconds() - start < kMessages * 1000ull + kDrainLimit)
    {
        relay.Pump();
        const u64 now = GetTimeMicroseconds();
        if (now >= nextFrame)
        {
            frame(now - start);
            // Steps from the planned time and not from now, so a late frame does not shift the
            // later ones; after a long delay the missed frames run one per pass until the schedule
            // is caught up.
            nextFrame += kFrame;
        }
        SleepMicroseconds(500);
    }
}

// A message: send time, index, then pseudo-random bytes, so that neither transport gains by compressing it.
void FillMessage(u8 (&message)[kMessageBytes], u32 index)
{
    // The state lives on between calls, so each message continues the same sequence. It must not
    // start at 0, because the shifts and exclusive-ors would then give 0 forever.
    static u64 s_random = 0x9E3779B97F4A7C15ull;
    for (u64 at = 0; at < kMessageBytes; at += 8)
    {
        s_random ^= s_random >> 12;
        s_random ^= s_random << 25;
        s_random ^= s_random >> 27;
        const u64 word = s_random * 0x2545F4914F6CDD1Dull;
        std::memcpy(message + at, &word, 8);
    }
    // The stamp is taken after the random bytes are made, so that work is not counted as latency.
    // It overwrites bytes 0 to 7 and the index bytes 8 to 11; bytes 12 to 63 stay random.
    const u64 stamp = GetTimeMicroseconds();
    std::memcpy(message, &stamp, 8);
    std::memcpy(message + 8, &index, 4);
}

SRelayDirection Lossy(f32 loss)
{
    SRelayDirection direction;
    direction.loss = loss;
    // In microseconds. Applied to both directions, it puts a floor of 10 ms under each latency and
    // 20 ms under a round trip.
    direction.delay = 10000;
    return direction;
}

// Measures the broadcaster. The order of setup matters: the relay needs the port of the opened
// server, and the client needs the front port of the opened relay.
SResult RunBroadcaster(f32 loss)
{
    struct SReceiver
    {
        std::vector<u64> latencies;
        static void On(void* owner, const SBroadcastEnvelope& envelope)
        {
            // Both ends run in one process and read the same clock, so the difference is a true
            // one-way latency.
            u64 stamp = 0;
            std::memcpy(&stamp, envelope.fixed, 8);
            static_cast<SReceiver*>(owner)->latencies.push_back(GetTimeMicroseconds() - stamp);
        }
    } receiver;
    CBroadcaster* server = CBroadcaster::Create();
    CBroadcaster* client = CBroadcaster::Create();
    const u64 incoming = kBroadcastAllowIncoming;
    const u64 none = 0;
    server->Open("server", 0, &incoming, 0, 0, 0, 0, 0, 0, 0);
    client->Open("client", 0, &none, 0, 0, 0, 0, 0, 0, 0);
    server->AddListener(kBenchMessage, 1, MakeBroadcastCallback<kMessageBytes>(&receiver, &SReceiver::On), 0);
    CUdpRelay relay;
    // RunEnet passes the same last argument and the same directions, which keeps the conditions
    // alike for the two transports.
    relay.Open(0, SNetAddress::FromIpPort({htonl(INADDR_LOOPBACK), htons(server->GetEndpoint().GetPort())}), 99);
    relay.SetDirection(true, Lossy(loss));
    relay.SetDirection(false, Lossy(loss));
    const u64 peer =
        client->Connect(SNetAddress::FromIpPort({htonl(INADDR_LOOPBACK), htons(relay.FrontPort())}), nullptr, nullptr);
    u32 sent = 0;
    u64 sendStart = 0;
    RunFrames(
        relay,
        [&](u64 elapsed)
        {
            // Nothing is queued until the connection stands, and the schedule counts from that
            // frame, so the handshake time does not make a backlog of messages due.
            if (client->IsPeerConnected(peer))
            {
                if (sendStart == 0)
                    sendStart = elapsed;
                // Messages due by now, counting the first at once: 1 at the start, 12 after one
                // frame of 11111 microseconds, and never more than kMessages. They therefore leave
                // in small groups, one group per frame.
                const u64 due = std::min<u64>(kMessages, (elapsed - sendStart) / 1000 + 1);
                for (; sent < due; ++sent)
                {
                    u8 message[kMessageBytes];
                    FillMessage(message, sent);
                    client->Send(kBenchMessage, 0, message, sizeof(message), nullptr, 0, peer, kNoSymbol, 1.0f,
                                 kNoSymbol);
                }
            }
            client->Update();
            server->Update();
        },
        [&] { return receiver.latencies.size() >= kMessages; });
    const SResult result = Summarise(receiver.latencies, relay);
    CBroadcaster::Destroy(&client);
    CBroadcaster::Destroy(&server);
    return result;
}

// Measures ENet with the same message, schedule and relay settings as RunBroadcaster, so that the
// transports are what differs.
SResult RunEnet(f32 loss)
{
    std::vector<u64> latencies;
    ENetAddress any{};
    any.host = ENET_HOST_ANY;
    any.port = 0;
    // Port 0 lets the system choose; the port it chose is read from server->address afterwards.
    // The host has room for 4 peers and 1 channel, and the zeros set no bandwidth limit.
    ENetHost* server = enet_host_create(&any, 4, 1, 0, 0);
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    CUdpRelay relay;
    relay.Open(0, SNetAddress::FromIpPort({htonl(INADDR_LOOPBACK), htons(server->address.port)}), 99);
    relay.SetDirection(true, Lossy(loss));
    relay.SetDirection(false, Lossy(loss));
    ENetAddress target{};
    enet_address_set_host(&target, "127.0.0.1");
    // ENet keeps ports in host byte order, so this one is assigned as it is, while the socket
    // addresses built for the relay need htons.
    target.port = relay.FrontPort();
    // This only begins the handshake; connected turns true when the client's connect event comes
    // out of service.
    ENetPeer* peer = enet_host_connect(client, &target, 1, 0);
    bool connected = false;
    u32 sent = 0;
    u64 sendStart = 0;
    auto service = [&](ENetHost* host)
    {
        ENetEvent event;
        // A timeout of 0 never waits, so the loop empties the pending events and returns to
        // RunFrames, which has to keep pumping the relay.
        while (enet_host_service(host, &event, 0) > 0)
        {
            // The server gets a connect event as well, but only the client sends, so its own event
            // is the one that counts.
            if (event.type == ENET_EVENT_TYPE_CONNECT && host == client)
                connected = true;
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
            {
                u64 stamp = 0;
                std::memcpy(&stamp, event.packet->data, 8);
                latencies.push_back(GetTimeMicroseconds() - stamp);
                // A received packet belongs to the receiver, which must destroy it after reading
                // the stamp.
                enet_packet_destroy(event.packet);
            }
        }
    };
    RunFrames(
        relay,
        [&](u64 elapsed)
        {
            if (connected)
            {
                if (sendStart == 0)
                    sendStart = elapsed;
                const u64 due = std::min<u64>(kMessages, (elapsed - sendStart) / 1000 + 1);
                for (; sent < due; ++sent)
                {
                    u8 message[kMessageBytes];
                    FillMessage(message, sent);
                    // ENet copies the bytes into the packet with these flags, so the local buffer
                    // may go out of scope right after.
                    enet_peer_send(peer, 0, enet_packet_create(message, sizeof(message), ENET_PACKET_FLAG_RELIABLE));
                }
            }
            service(client);
            service(server);
        },
        [&] { return latencies.size() >= kMessages; });
    const SResult result = Summarise(latencies, relay);
    enet_host_destroy(client);
    enet_host_destroy(server);
    return result;
}

void BM_ReliableThroughLossyRelay(benchmark::State& state)
{
    // The argument is a percentage: 5 becomes a loss of 0.05.
    const f32 loss = static_cast<f32>(state.range(0)) / 100.0f;
    SResult ours, enet;
    for (auto _ : state)
    {
        ours = RunBroadcaster(loss);
        enet = RunEnet(loss);
    }
    state.counters["ours_p50_ms"] = ours.p50;
    state.counters["enet_p50_ms"] = enet.p50;
    // The ratios fall back to 0 when ENet has no figure to divide by. A 0 is therefore no sign of
    // a win; the delivered counters tell whether a run was complete.
    state.counters["p50_ratio"] = enet.p50 > 0 ? ours.p50 / enet.p50 : 0;
    state.counters["ours_p99_ms"] = ours.p99;
    state.counters["enet_p99_ms"] = enet.p99;
    state.counters["p99_ratio"] = enet.p99 > 0 ? ours.p99 / enet.p99 : 0;
    state.counters["ours_bytes_per_msg"] = ours.overhead;
    state.counters["enet_bytes_per_msg"] = enet.overhead;
    state.counters["bytes_ratio"] = enet.overhead > 0 ? ours.overhead / enet.overhead : 0;
    state.counters["ours_delivered"] = static_cast<f64>(ours.delivered);
    state.counters["enet_delivered"] = static_cast<f64>(enet.delivered);
}

// One iteration is enough to fix the cost: four loss rates with two transports, each sending for
// about 10 seconds.
BENCHMARK(BM_ReliableThroughLossyRelay)->Arg(0)->Arg(1)->Arg(5)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);

constexpr u32 kBurst = 50000;

// Runs both ends at 90 Hz on plain loopback until done() (at most 60 s); the seconds it took.
template <class TFrame, class TDone> f64 RunLoopback(TFrame frame, TDone done)
{
    const u64 start = GetTimeMicroseconds();
    u64 nextFrame = start;
    // The time limit ends the loop without telling the caller, so the burst functions check their
    // own count afterwards.
    while (!done() && GetTimeMicroseconds() - start < 60000000)
    {
        const u64 now = GetTimeMicroseconds();
        if (now >= nextFrame)
        {
            frame();
            nextFrame += kFrame;
        }
        SleepMicroseconds(200);
    }
    return static_cast<f64>(GetTimeMicroseconds() - start) / 1e6;
}

// Seconds to deliver a burst of kBurst reliable 64-byte messages queued at once (after the connection is made).
f64 BurstBroadcaster()
{
    struct SCounter
    {
        u32 count = 0;
        static void On(void* owner, const SBroadcastEnvelope&) { ++static_cast<SCounter*>(owner)->count; }
    } counter;
    CBroadcaster* server = CBroadcaster::Create();
    CBroadcaster* client = CBroadcaster::Create();
    const u64 incoming = kBroadcastAllowIncoming;
    const u64 none = 0;
    server->Open("server", 0, &incoming, 0, 0, 0, 0, 0, 0, 0);
    client->Open("client", 0, &none, 0, 0, 0, 0, 0, 0, 0);
    server->AddListener(kBenchMessage, 1, MakeBroadcastCallback<kMessageBytes>(&counter, &SCounter::On), 0);
    const u64 peer = client->Connect(
        SNetAddress::FromIpPort({htonl(INADDR_LOOPBACK), htons(server->GetEndpoint().GetPort())}), nullptr, nullptr);
    // Connecting has its own loop, and its returned time is dropped, so the handshake stays out of
    // the measurement.
    RunLoopback(
        [&] {
            client->Update();
            server->Update();
        },
        [&] { return client->IsPeerConnected(peer); });
    for (u32 i = 0; i < kBurst; ++i)
    {
        u8 message[kMessageBytes];
        FillMessage(message, i);
        client->Send(kBenchMessage, 0, message, sizeof(message), nullptr, 0, peer, kNoSymbol, 1.0f, kNoSymbol);
    }
    // The clock starts inside this call, after all messages were made and queued, so the result
    // covers the delivery alone.
    const f64 seconds = RunLoopback(
        [&] {
            client->Update();
            server->Update();
        },
        [&] { return counter.count >= kBurst; });
    CBroadcaster::Destroy(&client);
    CBroadcaster::Destroy(&server);
    // 0 marks a burst that was not fully delivered in time; the benchmark turns it into a rate of
    // 0.
    return counter.count >= kBurst ? seconds : 0.0;
}

// The ENet side of the burst: it connects straight to the server's port, queues everything, then
// times the delivery in the same way as BurstBroadcaster.
f64 BurstEnet()
{
    u32 count = 0;
    bool connected = false;
    ENetAddress any{};
    any.host = ENET_HOST_ANY;
    ENetHost* server = enet_host_create(&any, 4, 1, 0, 0);
    ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
    ENetAddress target{};
    enet_address_set_host(&target, "127.0.0.1");
    target.port = server->address.port;
    ENetPeer* peer = enet_host_connect(client, &target, 1, 0);
    auto service = [&](ENetHost* host) {
        ENetEvent event;
        while (enet_host_service(host, &event, 0) > 0)
        {
            if (event.type == ENET_EVENT_TYPE_CONNECT && host == client)
                connected = true;
            if (event.type == ENET_EVENT_TYPE_RECEIVE)
            {
                ++count;
                enet_packet_destroy(event.packet);
            }
        }
    };
    // Both phases, connecting and delivering, use this same frame; the client is serviced first so
    // that what it has queued can go out before the server looks for input.
    auto frame = [&] {
        service(client);
        service(server);
    };
    RunLoopback(frame, [&] { return connected; });
    for (u32 i = 0; i < kBurst; ++i)
    {
        u8 message[kMessageBytes];
        FillMessage(message, i);
        enet_peer_send(peer, 0, enet_packet_create(message, sizeof(message), ENET_PACKET_FLAG_RELIABLE));
    }
    const f64 seconds = RunLoopback(frame, [&] { return count >= kBurst; });
    enet_host_destroy(client);
    enet_host_destroy(server);
    return count >= kBurst ? seconds : 0.0;
}

// Throughput on loopback at 90 Hz: messages per second delivered from a burst queued at once.
void BM_ReliableBurstOnLoopback(benchmark::State& state)
{
    f64 ours = 0, enet = 0;
    for (auto _ : state)
    {
        ours = BurstBroadcaster();
        enet = BurstEnet();
    }
    // A burst delivered in 2 seconds gives 50,000 / 2 = 25,000 messages per second; the test for 0
    // keeps a timed-out run from dividing by zero.
    const f64 oursRate = ours > 0 ? kBurst / ours : 0;
    const f64 enetRate = enet > 0 ? kBurst / enet : 0;
    state.counters["ours_msgs_per_s"] = oursRate;
    state.counters["enet_msgs_per_s"] = enetRate;
    state.counters["rate_ratio"] = enetRate > 0 ? oursRate / enetRate : 0;
}

BENCHMARK(BM_ReliableBurstOnLoopback)->Iterations(1)->Unit(benchmark::kSecond);

// Its one global object sets ENet up before main starts the benchmarks and shuts it down at exit,
// so the runs can create hosts without any setup of their own.
struct SEnetLifetime
{
    SEnetLifetime() { enet_initialize(); }
    ~SEnetLifetime() { enet_deinitialize(); }
} g_enet;
} // namespace
