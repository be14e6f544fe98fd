/*
 * Tests the TCP broadcaster from outside, against real server processes on the loopback interface
 * that echo or answer its messages. Each test sets up listeners that write into a recorder, causes
 * a connection, message or failure, runs frames until the expected event has been recorded, and
 * then checks counts, senders and payloads. Time for the broadcaster comes from a clock moved by
 * hand, while short real pauses let the servers respond. Where nothing more may happen, a fixed
 * number of further frames is run before the count is checked again.
 */
#include "tcp_broadcast/tcp_broadcaster.h"

#include "containers/testing/test_support.h"
#include "os/frame_clock.h"

#include "../../network/tests/peer_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u64 kTestMessage = ZYR_SYM("STcpTestMessage").Value();
constexpr u64 kLogin = ZYR_SYM("login").Value();

// The broadcaster's clock in the tests: moved by hand, so that idle and retry times pass without waiting.
u64 g_now = 1000000;
// Handed to the broadcaster as its time source, so moving g_now is all it takes to make a peer
// idle.
u64 TestNow()
{
    return g_now;
}

// The payload is a copy, so a test can examine it after the dispatch that delivered it has ended.
struct SReceived
{
    u64 symbol;
    u64 sender;
    std::vector<u8> payload;
};

// Records every message and event its listeners get.
struct SRecorder
{
    std::vector<SReceived> received;
    std::function<void(const SReceived&)> onMessage;

    // The recorder's own address is the owner, which is what RemoveListenersOf matches. The
    // recorder must therefore stay in place while its listeners are subscribed. The adapter makes
    // no use of the handler words.
    SBroadcastCallback Callback()
    {
        SBroadcastCallback callback;
        callback.owner = this;
        callback.handler[0] = 1;
        callback.adapter = [](void* owner, const uintptr_t*, const void* payload, u64 length, u64 symbol, u64 sender)
        {
            auto* self = static_cast<SRecorder*>(owner);
            const u8* bytes = static_cast<const u8*>(payload);
            self->received.push_back({symbol, sender, std::vector<u8>(bytes, bytes + length)});
            // Runs inside the dispatch, after the message was stored. The reference points into
            // received and goes bad if the handler causes another message to be recorded.
            if (self->onMessage)
                self->onMessage(self->received.back());
        };
        return callback;
    }
    size_t Count(u64 symbol) const
    {
        size_t n = 0;
        for (const SReceived& r : received)
            n += r.symbol == symbol ? 1 : 0;
        return n;
    }
    // Searches backwards for the newest entry. The result is null when there is none, and it
    // points into received, so it holds only until the next message is recorded.
    const SReceived* Last(u64 symbol) const
    {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (it->symbol == symbol)
                return &*it;
        return nullptr;
    }
};

CURIContainer Uri(const std::string& text)
{
    CURIContainer uri;
    EXPECT_EQ(uri.Parse(text.c_str()), kOk) << text;
    return uri;
}

// A loopback port with nothing listening on it.
u16 FreePort()
{
    // Binding port 0 lets the system choose a port, getsockname reads it back, and the close frees
    // it again. As listen is never called, a connect to it is refused until a test starts a server
    // there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// With port 0 the server picks its own port, which the test then reads through Port(); a fixed
// port is passed when the address had to be known before the server started.
std::vector<std::string> FrameServer(u16 port = 0)
{
    return {ZYR_SYSTEM_PYTHON, std::string(ZYR_TCP_PEERS_DIR) + "/frame_server.py", std::to_string(port)};
}

// Gives each test a new broadcaster with both clocks at one second, and an error database from the
// base class.
class TcpBroadcaster : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        g_now = 1000000;
        m_clock.TickAt(g_now);
        // The process clock is in place before Create and is taken away only after Destroy, so the
        // broadcaster never runs without it.
        SetProcessClock(&m_clock);
        broadcaster.Create();
        broadcaster.SetTimeSource(&TestNow);
    }
    void TearDown() override
    {
        broadcaster.Destroy();
        SetProcessClock(nullptr);
        CErrorDbTest::TearDown();
    }
    // One frame of stepMicroseconds.
    void Step(u64 stepMicroseconds = 1000)
    {
        // Both clocks move by the same amount before Update, so that timers and idle checks in one
        // frame see the same time.
        g_now += stepMicroseconds;
        m_clock.TickAt(g_now);
        broadcaster.Update();
    }
    // Runs frames (with a short real pause each, for the loopback peer) until done() or a bounded count.
    bool StepUntil(const std::function<bool()>& done, u64 stepMicroseconds = 1000, int frames = 4000)
    {
        // The condition is tested before each frame and once more after the last. The defaults
        // give 4000 frames of 1 ms, 4 s on the test clock, which stays well below the 30 s
        // keep-alive time. A condition that is always false runs exactly the given number of
        // frames, and a step of 0 gives the server real time while the clock stands still.
        for (int i = 0; i < frames; ++i)
        {
            if (done())
                return true;
            Step(stepMicroseconds);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    STcpPeerId ConnectTo(u16 port)
    {
        const STcpPeerId id = broadcaster.CreatePeer(Uri("tcp://127.0.0.1:" + std::to_string(port)));
        EXPECT_FALSE(id.IsInvalid());
        // Returns right after the frame in which the connect finished, so idle time is close to
        // zero when the test goes on.
        EXPECT_TRUE(StepUntil([&] { return broadcaster.IsPeerConnected(id); }));
        return id;
    }

    CClock m_clock;
    CTcpBroadcaster broadcaster;
    SRecorder recorder;
};

// The send limit covers header and payload together: 16384 - 16 leaves 16368 payload bytes,
// whether they come from the payload alone or from payload and tail.
TEST_F(TcpBroadcaster, MessagesUpToTheFrameLimitAreSentAndLongerOnesDropped)
{
    CPeerProcess server;
    ASSERT_TRUE(server.Start(FrameServer(), {})) << server.Error();
    broadcaster.AddListener(kTestMessage, recorder.Callback());
    broadcaster.SetStatistics(true);
    const STcpPeerId peer = ConnectTo(server.Port());
    std::vector<u8> payload(kTcpMaxMessageBytes);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<u8>(i * 7);
    const u8 tail[3] = {1, 2, 3};
    struct SCase
    {
        u64 length;
        u64 tailLength;
        bool sent;
    };
    // With the header added, 16368 and 16365 + 3 both come to exactly 16384 and pass, while 16369
    // and 16366 + 3 come to 16385 and are dropped. The last small case shows that a dropped
    // message leaves the stream usable.
    for (const SCase& c : {SCase{0, 0, true}, SCase{16368, 0, true}, SCase{16369, 0, false}, SCase{16365, 3, true},
                           SCase{16366, 3, false}, SCase{5, 3, true}})
        broadcaster.Send(peer, kTestMessage, payload.data(), c.length, tail, c.tailLength);
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTestMessage) >= 4; }));
    // One more frame, so that a message beyond the expected four has a chance to show up before
    // the exact count is checked.
    Step();
    ASSERT_EQ(recorder.received.size(), 4u);
    const u64 lengths[] = {0, 16368, 16368, 8};
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(recorder.received[i].payload.size(), lengths[i]);
        EXPECT_EQ(recorder.received[i].sender, peer.Value());
    }
    EXPECT_EQ(recorder.received[1].payload, std::vector<u8>(payload.begin(), payload.begin() + 16368));
    const std::vector<u8> withTail = {payload[0], payload[1], payload[2], payload[3], payload[4], 1, 2, 3};
    EXPECT_EQ(recorder.received[3].payload, withTail);
    const STcpPeerStats stats = broadcaster.GetPeerStats(peer);
    EXPECT_EQ(stats.messagesSent, 4u);
    // The dropped messages must not be counted: 0 + 16368 + 16368 + 8 = 32744 payload bytes, and
    // four headers of 16 bytes make 32808 bytes in all.
    EXPECT_EQ(stats.payloadBytesSent, 0u + 16368 + 16368 + 8);
    EXPECT_EQ(stats.bytesSent, stats.payloadBytesSent + 4 * 16);
    EXPECT_EQ(stats.messagesReceived, 4u);
    EXPECT_EQ(broadcaster.GetPeerStats(STcpPeerId::AllPeers()).messagesReceived, 4u);
}

// The receive limit covers the payload alone, so 16384 bytes are accepted here although the
// broadcaster itself would not send that many. The text "announce N" makes the server reply with a
// message whose header gives the length N.
TEST_F(TcpBroadcaster, AnIncomingMessageOverTheLimitClosesThePeer)
{
    CPeerProcess server;
    ASSERT_TRUE(server.Start(FrameServer(), {})) << server.Error();
    broadcaster.AddListener(kTestMessage, recorder.Callback());
    broadcaster.AddListener(kTcpPeerDisconnectEvent.Value(), recorder.Callback());
    const STcpPeerId peer = ConnectTo(server.Port());
    const std::string accept = "announce 16384";
    broadcaster.Send(peer, kTestMessage, accept.data(), accept.size());
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTestMessage) == 1; }));
    EXPECT_EQ(recorder.Last(kTestMessage)->payload, std::vector<u8>(16384, 0x5A));
    EXPECT_TRUE(broadcaster.IsPeerConnected(peer));

    // One byte more is refused when the header is read, so no second test message is recorded. By
    // the time the disconnect event has been seen, the id is stale and the peer is gone from the
    // pool.
    const std::string refuse = "announce 16385";
    broadcaster.Send(peer, kTestMessage, refuse.data(), refuse.size());
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpPeerDisconnectEvent.Value()) == 1; }));
    EXPECT_EQ(recorder.Count(kTestMessage), 1u);
    EXPECT_EQ(recorder.Last(kTcpPeerDisconnectEvent.Value())->sender, peer.Value());
    EXPECT_FALSE(broadcaster.IsValidPeer(peer));
    EXPECT_EQ(broadcaster.GetPeerCount(), 0u);
}

TEST_F(TcpBroadcaster, AKeepAliveGoesOutAfterThirtySecondsIdle)
{
    CPeerProcess server;
    ASSERT_TRUE(server.Start(FrameServer(), {})) << server.Error();
    constexpr u64 kKeepAlive = ZYR_SYM("keepalive").Value();
    broadcaster.AddListener(kKeepAlive, recorder.Callback());
    const STcpPeerId peer = ConnectTo(server.Port());
    // 29 s of idle frames send nothing; the server would echo a keep-alive at once.
    for (int i = 0; i < 29; ++i)
        Step(1000000);
    // Fifty frames with the clock held at 29 s idle give a wrongly sent keep-alive time to be
    // echoed and recorded.
    StepUntil([] { return false; }, 0, 50);
    EXPECT_EQ(recorder.Count(kKeepAlive), 0u);
    // Makes 31 s of idle time, just past the limit. Sending counts as activity, so with the clock
    // standing still afterwards no second keep-alive may follow.
    Step(2000000);
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kKeepAlive) == 1; }, 0));
    EXPECT_EQ(recorder.Last(kKeepAlive)->sender, peer.Value());
    EXPECT_TRUE(recorder.Last(kKeepAlive)->payload.empty());
    StepUntil([] { return false; }, 0, 50);
    EXPECT_EQ(recorder.Count(kKeepAlive), 1u);
}

TEST_F(TcpBroadcaster, AStaleIdNamesNoPeerAfterItsSlotIsReused)
{
    CPeerProcess server;
    ASSERT_TRUE(server.Start(FrameServer(), {})) << server.Error();
    broadcaster.AddListener(kTestMessage, recorder.Callback());
    const STcpPeerId first = ConnectTo(server.Port());
    broadcaster.Disconnect(first);
    ASSERT_TRUE(StepUntil([&] { return broadcaster.GetPeerCount() == 0; }));
    const STcpPeerId second = ConnectTo(server.Port());
    // The test means something only if the pool hands out the same slot again; then the generation
    // alone tells the two ids apart.
    ASSERT_EQ(second.Slot(), first.Slot());
    EXPECT_NE(second.Generation(), first.Generation());
    EXPECT_FALSE(broadcaster.IsValidPeer(first));
    EXPECT_FALSE(broadcaster.IsPeerConnected(first));
    // Neither a send nor a close through the stale id reaches the slot's new peer.
    const u8 byte = 9;
    broadcaster.Send(first, kTestMessage, &byte, 1);
    broadcaster.Disconnect(first);
    broadcaster.Send(second, kTestMessage, &byte, 1);
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTestMessage) == 1; }));
    // The valid send arrives first or second, so 30 further frames are needed to rule out that the
    // stale one was delivered as well.
    StepUntil([] { return false; }, 1000, 30);
    EXPECT_EQ(recorder.Count(kTestMessage), 1u);
    EXPECT_TRUE(broadcaster.IsPeerConnected(second));
}

TEST_F(TcpBroadcaster, LocalDeliveryWaitsForTheNextUpdate)
{
    broadcaster.AddListener(kTestMessage, recorder.Callback());
    const u8 bytes[2] = {4, 5};
    // AllPeers means connected peers only: with none in the pool this send reaches nobody, and it
    // is not delivered locally either. Only the Self message below is recorded, one update later
    // and exactly once.
    broadcaster.Send(STcpPeerId::AllPeers(), kTestMessage, bytes, 2);
    broadcaster.Send(STcpPeerId::Self(), kTestMessage, bytes, 2);
    EXPECT_TRUE(recorder.received.empty());
    Step();
    ASSERT_EQ(recorder.received.size(), 1u);
    EXPECT_EQ(recorder.received[0].sender, STcpPeerId::Self().Value());
    EXPECT_EQ(recorder.received[0].payload, std::vector<u8>(bytes, bytes + 2));
    Step();
    EXPECT_EQ(recorder.received.size(), 1u);
}

TEST_F(TcpBroadcaster, AListenerRemovedInsideADispatchIsNotCalledAgain)
{
    SRecorder first;
    SRecorder second;
    // Removes the second listener while the chain is being walked and before its turn has come. It
    // must be skipped in this very dispatch, not merely from the next one on.
    first.onMessage = [&](const SReceived&) { broadcaster.RemoveListenersOf(&second); };
    broadcaster.AddListener(kTestMessage, first.Callback());
    broadcaster.AddListener(kTestMessage, second.Callback());
    // Added at the front, so the call order is recorder, first, second. Two messages give the
    // recorder and first two entries each and second none, which also shows that the removal left
    // the rest of the chain intact.
    broadcaster.AddListener(kTestMessage, recorder.Callback(), true);
    const u8 byte = 1;
    broadcaster.Send(STcpPeerId::Self(), kTestMessage, &byte, 1);
    broadcaster.Send(STcpPeerId::Self(), kTestMessage, &byte, 1);
    Step();
    Step();
    EXPECT_EQ(recorder.received.size(), 2u);
    EXPECT_EQ(first.received.size(), 2u);
    EXPECT_TRUE(second.received.empty());
}

// The URI itself parses; it is the scheme that CreatePeer refuses, and no half-made peer may
// remain in the pool.
TEST_F(TcpBroadcaster, UnknownSchemesGiveTheInvalidId)
{
    EXPECT_TRUE(broadcaster.CreatePeer(Uri("http://127.0.0.1:1/")).IsInvalid());
    EXPECT_EQ(broadcaster.GetPeerCount(), 0u);
}

TEST_F(TcpBroadcaster, AKeptNamedPeerRetriesReportsOnceAndIsRestored)
{
    const u16 port = FreePort();
    for (CSymbol64 event : {kTcpConnectionFailedEvent, kTcpConnectionRestoredEvent, kTcpConnectionLostEvent,
                            kTcpPeerConnectFailedEvent})
        broadcaster.AddListener(event.Value(), recorder.Callback());
    broadcaster.AddNamedPeer(kLogin, 0, Uri("tcp://127.0.0.1:" + std::to_string(port)));
    // Frames of one second: a refused connect fails in the next update, and each retry waits 5 s.
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpPeerConnectFailedEvent.Value()) == 3; }, 1000000, 200));
    EXPECT_EQ(recorder.Count(kTcpConnectionFailedEvent.Value()), 1u);
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpPeerConnectFailedEvent.Value()) == 5; }, 1000000, 200));
    EXPECT_EQ(recorder.Count(kTcpConnectionFailedEvent.Value()), 1u);
    // Events about a name carry its 8-byte symbol as payload and come from the broadcaster itself,
    // since there may be no peer to name as sender.
    const SReceived* failed = recorder.Last(kTcpConnectionFailedEvent.Value());
    ASSERT_EQ(failed->payload.size(), 8u);
    u64 name = 0;
    std::memcpy(&name, failed->payload.data(), 8);
    EXPECT_EQ(name, kLogin);
    EXPECT_EQ(failed->sender, STcpPeerId::Self().Value());

    // The server takes over the port that was refusing connections, so the next retry succeeds. A
    // connection that was never up before counts as restored after a reported failure, and not as
    // lost.
    CPeerProcess server;
    ASSERT_TRUE(server.Start(FrameServer(port), {})) << server.Error();
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpConnectionRestoredEvent.Value()) == 1; }, 1000000, 200));
    EXPECT_TRUE(broadcaster.IsPeerConnected(broadcaster.FindNamedPeer(kLogin)));
    EXPECT_EQ(recorder.Count(kTcpConnectionFailedEvent.Value()), 1u);
    EXPECT_EQ(recorder.Count(kTcpConnectionLostEvent.Value()), 0u);
}

TEST_F(TcpBroadcaster, ReplacingANamedPeerAddsNoFurtherListeners)
{
    // Registering the same service again (a configuration reload does so) must not pile up the broadcaster's own
    // event listeners until no listener record is left for anyone else.
    const CURIContainer uri = Uri("tcp://127.0.0.1:" + std::to_string(FreePort()));
    // Listener slots are 16-bit numbers with 0xFFFF as the end mark. If each registration left
    // three listeners behind, 22000 rounds would need 66000 slots, more than there can be.
    for (int i = 0; i < 22000; ++i)
        broadcaster.AddNamedPeer(kLogin, 1, uri);
    EXPECT_NE(broadcaster.AddListener(kTcpPeerConnectFailedEvent.Value(), recorder.Callback()),
              0xFFFF); // 0xFFFF: no listener record left
    // The named peer still follows its connection: one failed attempt, one event each.
    ASSERT_FALSE(broadcaster.ResolveNamedPeer(kLogin).IsInvalid());
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpPeerConnectFailedEvent.Value()) == 1; }));
    EXPECT_TRUE(broadcaster.FindNamedPeer(kLogin).IsInvalid());
}

TEST_F(TcpBroadcaster, ANameRemovedByAFailureListenerIsNotRetriedInTheSameUpdate)
{
    // Two kept names whose connections cannot even be started fail together every 5 s. The first one reported
    // as failing makes its listener remove the other, whose retry was also due in that update.
    constexpr u64 kFirst = ZYR_SYM("first").Value();
    constexpr u64 kSecond = ZYR_SYM("second").Value();
    struct SRemover
    {
        CTcpBroadcaster* broadcaster;
        u32 reports = 0;
        static void On(void* owner, const uintptr_t*, const void* payload, u64 length, u64, u64)
        {
            SRemover* self = static_cast<SRemover*>(owner);
            u64 name = 0;
            if (length == sizeof(name))
                std::memcpy(&name, payload, sizeof(name));
            ++self->reports;
            // Works for either order of reporting: whichever name is reported first removes the
            // other one.
            self->broadcaster->RemoveNamedPeer(name == kFirst ? kSecond : kFirst);
        }
    } remover{&broadcaster};
    SBroadcastCallback callback;
    callback.owner = &remover;
    callback.handler[0] = 1;
    callback.adapter = &SRemover::On;
    broadcaster.AddListener(kTcpConnectionFailedEvent.Value(), callback);
    // A tcp URI would fail only in a later update. This scheme makes the creation of the peer
    // itself fail, so both names stay in step with each other.
    broadcaster.AddNamedPeer(kFirst, 0, Uri("http://127.0.0.1:1/"));
    broadcaster.AddNamedPeer(kSecond, 0, Uri("http://127.0.0.1:1/"));
    // Twenty seconds hold several retry rounds of 5 s, enough to reach the report and to show that
    // the removed name is not reported afterwards.
    for (int i = 0; i < 20; ++i)
        Step(1000000);
    EXPECT_EQ(remover.reports, 1u);
    // Exactly one name is left. Which one depends on the order in which they are processed, so the
    // test does not fix it.
    EXPECT_NE(broadcaster.HasNamedPeer(kFirst), broadcaster.HasNamedPeer(kSecond));
}

TEST_F(TcpBroadcaster, AKeptNamedPeerReconnectsAfterLosingItsConnection)
{
    CPeerProcess server;
    ASSERT_TRUE(server.Start(FrameServer(), {})) << server.Error();
    broadcaster.AddListener(kTcpPeerConnectEvent.Value(), recorder.Callback());
    broadcaster.AddListener(kTestMessage, recorder.Callback());
    broadcaster.AddNamedPeer(kLogin, 0, Uri("tcp://127.0.0.1:" + std::to_string(server.Port())));
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpPeerConnectEvent.Value()) == 1; }));
    const STcpPeerId first = broadcaster.FindNamedPeer(kLogin);
    // An over-long reply makes the broadcaster close the connection while the server keeps
    // running, so the reconnect has something to connect to.
    const std::string refuse = "announce 16385";
    broadcaster.SendToNamedPeer(kLogin, kTestMessage, refuse.data(), refuse.size());
    // The second connect must come within 4000 frames of 1 ms, 4 s on the test clock and so less
    // than the 5 s between retries of a failed connect.
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpPeerConnectEvent.Value()) == 2; }));
    const STcpPeerId second = broadcaster.FindNamedPeer(kLogin);
    EXPECT_FALSE(second == first);
    const u8 byte = 3;
    broadcaster.SendToNamedPeer(kLogin, kTestMessage, &byte, 1);
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTestMessage) == 1; }));
    // The echo comes from the new peer, so the name was moved to the new connection and does not
    // hold on to the old id.
    EXPECT_EQ(recorder.Last(kTestMessage)->sender, second.Value());
}

// A name that has been connected before is reported as lost, where one that never was is reported
// as failed. The report comes at the third refused reconnect, not when the connection breaks.
TEST_F(TcpBroadcaster, AKeptNamedPeerWhoseServiceGoesAwayReportsItLostNotFailed)
{
    CPeerProcess server;
    ASSERT_TRUE(server.Start(FrameServer(), {})) << server.Error();
    for (CSymbol64 event : {kTcpPeerConnectEvent, kTcpPeerConnectFailedEvent, kTcpConnectionFailedEvent,
                            kTcpConnectionLostEvent})
        broadcaster.AddListener(event.Value(), recorder.Callback());
    broadcaster.AddNamedPeer(kLogin, 0, Uri("tcp://127.0.0.1:" + std::to_string(server.Port())));
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpPeerConnectEvent.Value()) == 1; }));
    server.Stop();
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpConnectionLostEvent.Value()) == 1; }, 1000000, 200));
    EXPECT_EQ(recorder.Count(kTcpPeerConnectFailedEvent.Value()), 3u);
    EXPECT_EQ(recorder.Count(kTcpConnectionFailedEvent.Value()), 0u);
    // Twenty more seconds bring further refused attempts, but the loss is not reported again.
    StepUntil([] { return false; }, 1000000, 20);
    EXPECT_EQ(recorder.Count(kTcpConnectionLostEvent.Value()), 1u);
    EXPECT_GT(recorder.Count(kTcpPeerConnectFailedEvent.Value()), 3u);
}

TEST_F(TcpBroadcaster, AnOnDemandNamedPeerReportsALossOnlyWhileItsConnectionIsWanted)
{
    CPeerProcess first;
    CPeerProcess second;
    ASSERT_TRUE(first.Start(FrameServer(), {})) << first.Error();
    ASSERT_TRUE(second.Start(FrameServer(), {})) << second.Error();
    broadcaster.AddListener(kTcpConnectionLostEvent.Value(), recorder.Callback());
    broadcaster.AddListener(kTcpPeerConnectEvent.Value(), recorder.Callback());
    constexpr u64 kWanted = ZYR_SYM("wanted").Value();
    constexpr u64 kDone = ZYR_SYM("done").Value();
    // Two servers are used because names with the same address and scheme would share one peer,
    // and the two losses could not be told apart.
    broadcaster.AddNamedPeer(kWanted, 1, Uri("tcp://127.0.0.1:" + std::to_string(first.Port())));
    broadcaster.AddNamedPeer(kDone, 1, Uri("tcp://127.0.0.1:" + std::to_string(second.Port())));
    ASSERT_FALSE(broadcaster.ResolveNamedPeer(kWanted).IsInvalid());
    ASSERT_FALSE(broadcaster.ResolveNamedPeer(kDone).IsInvalid());
    // Withdraws the request while the connect is still pending. The connection comes up all the
    // same, as the two connect events show, but its later loss is of no interest to this name.
    broadcaster.ClearNamedPeerRequest(kDone);
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpPeerConnectEvent.Value()) == 2; }));
    // Connecting clears the request; a new one is made the way a send makes it.
    broadcaster.ResolveNamedPeer(kWanted);
    first.Stop();
    second.Stop();
    ASSERT_TRUE(StepUntil([&] { return broadcaster.GetPeerCount() == 0; }));
    // Both peers are already released; ten seconds more leave room for a second loss report, which
    // must not come.
    StepUntil([] { return false; }, 1000000, 10);
    ASSERT_EQ(recorder.Count(kTcpConnectionLostEvent.Value()), 1u);
    u64 name = 0;
    std::memcpy(&name, recorder.Last(kTcpConnectionLostEvent.Value())->payload.data(), 8);
    EXPECT_EQ(name, kWanted);
    // On-demand names do not reconnect by themselves.
    EXPECT_TRUE(broadcaster.FindNamedPeer(kWanted).IsInvalid());
}

TEST_F(TcpBroadcaster, AnOnDemandNamedPeerConnectsOnFirstSendAndNamesShareByScheme)
{
    CPeerProcess server;
    ASSERT_TRUE(server.Start(FrameServer(), {})) << server.Error();
    broadcaster.AddListener(kTestMessage, recorder.Callback());
    const std::string address = "127.0.0.1:" + std::to_string(server.Port());
    constexpr u64 kMatchmaker = ZYR_SYM("matchmaker").Value();
    broadcaster.AddNamedPeer(kMatchmaker, 1, Uri("tcp://" + address));
    EXPECT_TRUE(broadcaster.FindNamedPeer(kMatchmaker).IsInvalid());
    EXPECT_EQ(broadcaster.GetPeerCount(), 0u);
    const u8 byte = 7;
    // The first send creates the peer and queues the message on it at once. It leaves when the
    // connect is done, so the caller need not wait for the connection.
    broadcaster.SendToNamedPeer(kMatchmaker, kTestMessage, &byte, 1);
    const STcpPeerId peer = broadcaster.FindNamedPeer(kMatchmaker);
    ASSERT_FALSE(peer.IsInvalid());
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTestMessage) == 1; }));
    EXPECT_EQ(recorder.Last(kTestMessage)->sender, peer.Value());

    // The same address under the same scheme shares the peer; under another scheme it does not.
    constexpr u64 kLobby = ZYR_SYM("lobby").Value();
    broadcaster.AddNamedPeer(kLobby, 1, Uri("tcp://" + address));
    EXPECT_EQ(broadcaster.ResolveNamedPeer(kLobby), peer);
    constexpr u64 kSecure = ZYR_SYM("secure").Value();
    broadcaster.AddNamedPeer(kSecure, 1, Uri("ws://" + address + "/"));
    // Host and port match the open tcp peer, but the scheme differs, and a WebSocket name cannot
    // use a connection without the WebSocket handshake.
    const STcpPeerId other = broadcaster.ResolveNamedPeer(kSecure);
    EXPECT_FALSE(other.IsInvalid());
    EXPECT_FALSE(other == peer);
}

TEST_F(TcpBroadcaster, EveryNameSharingAPeerLetsGoOfItWhenItCloses)
{
    CPeerProcess server;
    ASSERT_TRUE(server.Start(FrameServer(), {})) << server.Error();
    broadcaster.AddListener(kTcpPeerConnectEvent.Value(), recorder.Callback());
    const std::string address = "127.0.0.1:" + std::to_string(server.Port());
    constexpr u64 kMatchmaker = ZYR_SYM("matchmaker").Value();
    constexpr u64 kLobby = ZYR_SYM("lobby").Value();
    broadcaster.AddNamedPeer(kMatchmaker, 1, Uri("tcp://" + address));
    broadcaster.AddNamedPeer(kLobby, 1, Uri("tcp://" + address));
    const STcpPeerId shared = broadcaster.ResolveNamedPeer(kMatchmaker);
    ASSERT_EQ(broadcaster.ResolveNamedPeer(kLobby), shared);
    // One connect event for two names: they share a single connection.
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpPeerConnectEvent.Value()) == 1; }));

    server.Stop();
    ASSERT_TRUE(StepUntil([&] { return broadcaster.GetPeerCount() == 0; }));
    // Neither name may keep the released peer's id: messages to it would be dropped without a new connection.
    for (u64 name : {kMatchmaker, kLobby})
    {
        EXPECT_TRUE(broadcaster.FindNamedPeer(name).IsInvalid());
        const STcpPeerId again = broadcaster.ResolveNamedPeer(name);
        EXPECT_TRUE(broadcaster.IsValidPeer(again));
        // The new peer may get the same slot back, but with another generation, so the ids differ
        // even then.
        EXPECT_FALSE(again == shared);
    }
}

TEST_F(TcpBroadcaster, ATlsPeerExchangesMessagesAfterItsHandshake)
{
    CPeerProcess server;
    const std::string data = ZYR_NETWORK_TEST_DATA_DIR;
    std::vector<std::string> argv = FrameServer();
    argv.insert(argv.end(), {"--tls", data + "/server_certificate.pem", data + "/server_key.pem"});
    ASSERT_TRUE(server.Start(argv, {})) << server.Error();
    broadcaster.AddListener(kTestMessage, recorder.Callback());
    broadcaster.AddListener(kTcpPeerDisconnectEvent.Value(), recorder.Callback());
    broadcaster.AddNamedPeer(kLogin, 0, Uri("tls://127.0.0.1:" + std::to_string(server.Port())));
    // The name is kept connected, so AddNamedPeer already made its peer and the id can be found
    // before any frame has run.
    const STcpPeerId peer = broadcaster.FindNamedPeer(kLogin);
    ASSERT_FALSE(peer.IsInvalid());
    // Queued before the handshake and sent once it is over; together the two messages span two records.
    std::vector<u8> big(16368);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<u8>(i * 13 + 1);
    const u8 small[2] = {8, 9};
    // With headers the queued plaintext is 16 + 2 + 16 + 16368 = 16402 bytes, just over the 16384
    // that one TLS record can carry. The second message is thus split across records and has to be
    // put together again by the framing.
    broadcaster.SendToNamedPeer(kLogin, kTestMessage, small, 2);
    broadcaster.SendToNamedPeer(kLogin, kTestMessage, big.data(), big.size());
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTestMessage) == 2; }));
    EXPECT_EQ(recorder.received[0].payload, std::vector<u8>(small, small + 2));
    EXPECT_EQ(recorder.received[1].payload, big);
    // A record announcing an over-long message closes the peer just as on plain TCP.
    const std::string refuse = "announce 16385";
    broadcaster.SendToNamedPeer(kLogin, kTestMessage, refuse.data(), refuse.size());
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTcpPeerDisconnectEvent.Value()) == 1; }));
    EXPECT_EQ(recorder.Last(kTcpPeerDisconnectEvent.Value())->sender, peer.Value());
}

TEST_F(TcpBroadcaster, AWebSocketNamedPeerExchangesMessages)
{
    CPeerProcess server;
    ASSERT_TRUE(server.Start({ZYR_SYSTEM_PYTHON, std::string(ZYR_NETWORK_PEERS_DIR) + "/websockets_echo_server.py"},
                             {}))
        << server.Error();
    broadcaster.AddListener(kTestMessage, recorder.Callback());
    broadcaster.AddNamedPeer(kLogin, 0, Uri("ws://127.0.0.1:" + std::to_string(server.Port()) + "/echo"));
    const STcpPeerId peer = broadcaster.FindNamedPeer(kLogin);
    ASSERT_FALSE(peer.IsInvalid());
    std::vector<u8> big(9000, 0x33);
    const u8 small[4] = {1, 2, 3, 4};
    // Both messages wait while the connection opens and can leave as one binary message of 20 +
    // 9016 = 9036 bytes. The echo returns them joined, and only the message headers separate them
    // again.
    broadcaster.SendToNamedPeer(kLogin, kTestMessage, small, 4);
    broadcaster.SendToNamedPeer(kLogin, kTestMessage, big.data(), big.size());
    ASSERT_TRUE(StepUntil([&] { return recorder.Count(kTestMessage) == 2; }));
    EXPECT_EQ(recorder.received[0].payload, std::vector<u8>(small, small + 4));
    EXPECT_EQ(recorder.received[1].payload, big);
    EXPECT_EQ(recorder.received[1].sender, peer.Value());
    // A WebSocket peer is named by its URI, not by its resolved address alone as a socket peer is.
    EXPECT_NE(std::string(broadcaster.GetPeerName(peer)).find("ws://127.0.0.1:"), std::string::npos);
}
} // namespace
} // namespace NZyrEngine
