// Script messages between the game's scripts and peers: the broadcaster and math natives over a fake front end
// holding a real UDP broadcaster, a second broadcaster on loopback as the peer, and the listener that queues what
// arrives for the scripts.
#include "broadcast/tests/broadcast_test_support.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_messages.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "game/qorvale/tests/script_natives_test_support.h"
#include "json/json.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include "os/frame_clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <cstring>
#include <string>

namespace NZyrEngine
{
namespace
{
// The front end as these natives see it: its UDP broadcaster (may be null) and nothing else.
class CMessageFrontEnd : public CQorFrontEndLink
{
public:
    // The natives under test need the two carriers alone, so the other members do nothing or
    // answer that no client and no round is running.
    void Process(f32) override {}
    void FrameSync() override {}
    void DrawOverlay() override {}
    void RemoveListenersOf(void*) override {}
    bool IsClientRunning() override { return false; }
    i64 GetRoundTimeMilliseconds() override { return -1; }
    void RecordFrameStats(const SQorFrameStatsSample&) override {}
    void Destroy() override {}
    CBroadcaster* GetBroadcaster() override { return udp; }
    CTcpBroadcaster* GetTcpBroadcaster() override { return tcp; }

    // Neither carrier is owned here. A null pointer stands for a front end without that carrier.
    CBroadcaster* udp = nullptr;
    CTcpBroadcaster* tcp = nullptr;
};

// A payload as a peer would send it: the key's 8 bytes (little-endian), then the text bytes as given.
std::vector<u8> Payload(u64 key, const std::string& text)
{
    std::vector<u8> out(8);
    // Shifting writes the low byte first whatever the machine's own order: a key of 0x0102 starts
    // with the bytes 2 and 1.
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<u8>(key >> (8 * i));
    // No terminator is added, so that a test can also build a payload without one.
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

class ScriptMessagesTest : public ScriptNativesTest
{
protected:
    void SetUp() override
    {
        ScriptNativesTest::SetUp();
        // The link is shared by the whole game, so the earlier one is kept for TearDown, which
        // must put it back before m_frontEnd goes away.
        m_saved = CQorvale::GetLinks().frontEnd;
        CQorvale::GetLinks().frontEnd = &m_frontEnd;
    }
    void TearDown() override
    {
        CQorvale::GetLinks().frontEnd = m_saved;
        ScriptNativesTest::TearDown();
    }
    // Runs one statement and returns what it left in "global|out" as a real.
    f32 RealOf(const std::string& expression)
    {
        const std::string text = "::out <- " + expression + ";";
        // The counter gives every run a script name of its own, such as r0 and then i1.
        RunText(("r" + std::to_string(m_runs++)).c_str(), text.c_str());
        return m_host->GetGlobalScript()->GetFloat("global|out", -1.0f, true);
    }
    i64 IntegerOf(const std::string& expression)
    {
        const std::string text = "::out <- " + expression + ";";
        RunText(("i" + std::to_string(m_runs++)).c_str(), text.c_str());
        // The fallback of -99 differs from the invalid peer 4294967295, so a statement that stored
        // nothing is not taken for one that found no peer.
        return m_host->GetGlobalScript()->GetInteger("global|out", -99, true);
    }
    CSquirrelScript* Global() { return m_host->GetGlobalScript(); }
    u64 QueueSize() { return Global()->GetSize(kScriptMessageQueuePath); }

    CMessageFrontEnd m_frontEnd;
    CQorFrontEndLink* m_saved = nullptr;
    u64 m_runs = 0;
};

TEST_F(ScriptMessagesTest, Blend2ExReadsItsArgumentsByPosition)
{
    // The curve is symmetric about 0.5: 0.25 gives 0.0625 and 0.75 gives 1 - 0.0625 = 0.9375.
    const struct
    {
        const char* call;
        f32 want;
    } cases[] = {
        {"math.blend_2ex(0.5, 0, 0.5)", 0.5f},
        {"math.blend_2ex(0.25, 0, 0.5)", 0.0625f},
        {"math.blend_2ex(0.75, 0, 0.5)", 0.9375f},
        {"math.blend_2ex(1, 0, 0.5)", 1.0f},        // an integer x is converted
        {"math.blend_2ex(-2.0, 0, 0.5)", 0.0f},     // clamped first
        {"math.blend_2ex(0.3, 99.0, 0.0)", 0.3f},   // argument 2 has no effect; c = 0 is the identity
        {"math.blend_2ex(\"x\", 0, 0.5)", 0.0f},    // not a number: 0
    };
    for (const auto& c : cases)
        EXPECT_NEAR(RealOf(c.call), c.want, 1e-6f) << c.call;
}

TEST_F(ScriptMessagesTest, WithoutCarriersNothingIsSentAndThePeersAreInvalid)
{
    // The invalid peer is 2^32 - 1. Scripts see it as a positive number and not as -1, because
    // their integers are wider than 32 bits.
    EXPECT_EQ(IntegerOf("broadcaster.login_service()"), 4294967295ll);
    EXPECT_EQ(IntegerOf("broadcaster.matchmaker()"), 4294967295ll);
    // The native is asked in three states: no TCP broadcaster, one not yet created, and one
    // created without a login peer. All three must give the same invalid id.
    CTcpBroadcaster tcp; // not created yet: no carrier either
    m_frontEnd.tcp = &tcp;
    EXPECT_EQ(IntegerOf("broadcaster.login_service()"), 4294967295ll);
    tcp.Create();
    EXPECT_EQ(IntegerOf("broadcaster.login_service()"), 4294967295ll) << "no login peer registered";
    // Sending without a usable carrier or peer is dropped quietly; the script gets no data error
    // for it.
    RunText("s", "broadcaster.send_reliable(0, \"k\", {a = 1}); broadcaster.send_tcp(0, \"k\", {a = 1});");
    EXPECT_TRUE(DataErrors().empty());
}

// Two broadcasters on loopback: the script's message reaches the peer byte for byte, the peer's reply lands in the
// scripts' queue.
class ScriptMessagesLoopbackTest : public ScriptMessagesTest
{
protected:
    void SetUp() override
    {
        ScriptMessagesTest::SetUp();
        // Both stations take their time from one manual clock, so timing follows the steps made
        // here and not the speed of the machine.
        m_game = std::make_unique<CTestStation>("game", &m_clock, true);
        m_peer = std::make_unique<CTestStation>("peer", &m_clock, true);
        ASSERT_TRUE(m_game->opened && m_peer->opened);
        m_frontEnd.udp = m_game->broadcaster;
        // The peer listens for both message kinds before it connects, so that nothing a test sends
        // can arrive unrecorded.
        m_peer->Listen(kSqCommandMessage.Value());
        m_peer->Listen(kSqUpdateMessage.Value());
        // This is the id the game's broadcaster gives the peer. The peer has an id of its own for
        // the game, found by address where a reply is sent.
        m_peerId = m_game->broadcaster->Connect(m_peer->Address(), nullptr, nullptr);
        for (int i = 0; i < 100 && (m_game->Seen(kMsgConnect).empty() || m_peer->Seen(kMsgConnect).empty()); ++i)
            Step();
        m_game->Listen(kMsgConnect);
        m_peer->Listen(kMsgConnect);
        for (int i = 0; i < 100 && (m_game->Seen(kMsgConnect).empty() || m_peer->Seen(kMsgConnect).empty()); ++i)
            Step();
        ASSERT_TRUE(m_game->broadcaster->IsPeerConnected(m_peerId));
    }
    void TearDown() override
    {
        // The front end lets go of the broadcaster before the station that holds it is destroyed.
        m_frontEnd.udp = nullptr;
        m_game.reset();
        m_peer.reset();
        ScriptMessagesTest::TearDown();
    }
    void Step()
    {
        // Time moves before the updates, and the game goes first, so what it sends may be taken up
        // by the peer within the same step.
        m_clock.now += 12000;
        m_game->broadcaster->Update();
        m_peer->broadcaster->Update();
    }
    void StepUntil(const std::function<bool()>& done)
    {
        // The condition is asked before a step is made. Giving up after 200 steps is not reported,
        // so callers must check the result themselves.
        for (int i = 0; i < 200 && !done(); ++i)
            Step();
    }

    SManualClock m_clock;
    std::unique_ptr<CTestStation> m_game;
    std::unique_ptr<CTestStation> m_peer;
    u64 m_peerId = 0;
};

TEST_F(ScriptMessagesLoopbackTest, ConnectionQualityOfAnUnknownPeerIsWholeWithoutPing)
{
    // The id is converted to a signed number because that is how script integers are written.
    const std::string known = std::to_string(static_cast<i64>(m_peerId));
    RunText("quality", ("::unknown <- [0.0, 0.0]; general.connection_quality(" + std::to_string(m_peerId + 977) +
                        ", ::unknown); ::known <- [0.0, 0.0]; general.connection_quality(" + known + ", ::known);")
                           .c_str());
    EXPECT_FLOAT_EQ(Global()->GetFloat("global|unknown[0]", -1.0f, true), 1.0f);
    EXPECT_FLOAT_EQ(Global()->GetFloat("global|unknown[1]", -1.0f, true), 0.0f);
    // The values for a connected peer depend on the traffic so far, so only their range is
    // checked.
    const f32 quality = Global()->GetFloat("global|known[0]", -1.0f, true);
    EXPECT_GE(quality, 0.0f);
    EXPECT_LE(quality, 1.0f);
    EXPECT_GE(Global()->GetFloat("global|known[1]", -1.0f, true), 0.0f);
}

TEST_F(ScriptMessagesLoopbackTest, SendReliableReachesThePeerAsItsKeyAndJsonText)
{
    // The table lists b before a on purpose: the text that arrives must have its keys sorted.
    const std::string call = "broadcaster.send_reliable(" + std::to_string(static_cast<i64>(m_peerId)) +
                             ", \"greeting\", {b = [1, 2], a = \"x\"}); broadcaster.send_reliable(" +
                             std::to_string(static_cast<i64>(m_peerId)) + ", \"plain\", \"text\");";
    RunText("send", call.c_str());
    // The wait is for both messages, since the order and the content of each are compared below.
    StepUntil([&] { return m_peer->Seen(kSqCommandMessage.Value()).size() >= 2; });
    const auto seen = m_peer->Seen(kSqCommandMessage.Value());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].key, ~0ull) << "the reliable channel";
    const std::string sorted = "{\n    \"a\": \"x\",\n    \"b\": [\n        1,\n        2\n    ]\n}";
    // The terminator is part of the payload, and the listener refuses a text without it.
    EXPECT_EQ(seen[0].payload, Payload(CSymbol64::HashString("greeting"), sorted + '\0'));
    EXPECT_EQ(seen[1].payload, Payload(CSymbol64::HashString("plain"), std::string("{}") + '\0'))
        << "a string value is sent as an empty object";
}

TEST_F(ScriptMessagesLoopbackTest, SendUpdateIsKeyedByItsSymbolAndTheReplyIsQueuedForScripts)
{
    const std::string call =
        "broadcaster.send_update(" + std::to_string(static_cast<i64>(m_peerId)) + ", \"score\", [7]);";
    RunText("update", call.c_str());
    StepUntil([&] { return !m_peer->Seen(kSqUpdateMessage.Value()).empty(); });
    const auto seen = m_peer->Seen(kSqUpdateMessage.Value());
    ASSERT_EQ(seen.size(), 1u);
    // An update carries the symbol's hash as its key, where the reliable messages above carry ~0.
    EXPECT_EQ(seen[0].key, CSymbol64::HashString("score"));

    // The listener fills the queue in the global script. It is attached to the UDP side alone, and
    // its append count tells when the reply is in.
    CQorScriptMessageListener listener(Global());
    listener.Attach(m_game->broadcaster, nullptr);
    const u64 gameId = m_peer->broadcaster->FindPeerByAddress(m_game->Address());
    CString reply;
    reply.Assign("{\"ok\": true, \"n\": 3}");
    SendScriptBroadcast(m_peer->broadcaster, gameId, CSymbol64(CSymbol64::HashString("answer")), reply, false);
    StepUntil([&] { return listener.GetAppendedCount() > 0; });
    ASSERT_EQ(QueueSize(), 1u);
    EXPECT_EQ(Global()->GetSymbol("global|broadcaster|q_[0]|message", CSymbol64(), true).Value(),
              CSymbol64::HashString("answer"));
    const i64 sender = Global()->GetInteger("global|broadcaster|q_[0]|sender", -1, true);
    EXPECT_EQ(static_cast<u64>(sender), m_peerId) << "the game's own id of the peer";
    EXPECT_EQ(Global()->GetInteger("global|broadcaster|q_[0]|data|n", 0, true), 3);
    EXPECT_TRUE(Global()->GetBool("global|broadcaster|q_[0]|data|ok", false, true));
    // The listener is local while the broadcaster lives until TearDown, so it must be detached
    // before it goes out of scope.
    listener.Detach();
}

TEST_F(ScriptMessagesTest, MalformedPayloadsAreRefusedAndChangeNothing)
{
    CQorScriptMessageListener listener(Global());
    const u64 key = CSymbol64::HashString("k");
    // One good message goes in first, so that the cases can show the queue keeps its content. Its
    // size is 8 bytes of key, 3 of text and the terminator, 12 in all.
    ASSERT_TRUE(listener.Append(kSqCommandMessage, 5, Payload(key, std::string("[1]") + '\0').data(), 12));
    ASSERT_EQ(QueueSize(), 1u);
    // Seven bytes are one fewer than the key needs. The case with a NUL inside gives its length as
    // 5, since a string built from the literal alone would stop at the first NUL.
    const struct
    {
        const char* why;
        std::vector<u8> payload;
    } cases[] = {
        {"short", std::vector<u8>(7, 0)},
        {"no text", Payload(key, "")},
        {"no NUL", Payload(key, "{}")},
        {"NUL inside", Payload(key, std::string("{}\0{}", 5) + '\0')},
        {"not JSON", Payload(key, std::string("{\"a\":") + '\0')},
        {"a scalar", Payload(key, std::string("5") + '\0')},
        {"too long", Payload(key, std::string(kScriptMessageMaxText + 1, ' '))},
    };
    for (const auto& c : cases)
    {
        EXPECT_FALSE(listener.Append(kSqUpdateMessage, 5, c.payload.data(), c.payload.size())) << c.why;
        EXPECT_EQ(QueueSize(), 1u) << c.why;
    }
    // The good message is not counted, so the count equals the number of cases.
    EXPECT_EQ(listener.GetRefusedCount(), std::size(cases));
    EXPECT_EQ(Global()->GetInteger("global|broadcaster|q_[0]|data[0]", 0, true), 1) << "the first stays as it was";

    // A queue that a script replaced by something else is left alone.
    ASSERT_TRUE(Global()->SetNull(kScriptMessageQueuePath));
    // The array is removed before a string takes its place. The append must then fail and leave
    // the string, as the path now belongs to the script.
    ASSERT_TRUE(Global()->SetString(kScriptMessageQueuePath, "taken"));
    EXPECT_FALSE(listener.Append(kSqTcpMessage, 5, Payload(key, std::string("{}") + '\0').data(), 11));
    EXPECT_STREQ(Global()->GetString(kScriptMessageQueuePath, "", true), "taken");
}

TEST_F(ScriptMessagesTest, AFullQueueDropsLaterMessagesWithOneLinePerFrame)
{
    AttachLoggingData(1, CreateLoggingData);
    // The capture is optional so that it can be ended by hand before the logging data is released;
    // as a plain local it would outlive it.
    std::optional<NZyrQorTest::CLogCapture> log(std::in_place);
    CQorScriptMessageListener listener(Global());
    const std::vector<u8> payload = Payload(CSymbol64::HashString("k"), std::string("{}") + '\0');
    // The queue is filled exactly to its cap, with each append succeeding, so the next one is the
    // first to be dropped.
    for (u64 i = 0; i < kScriptMessageQueueCap; ++i)
        ASSERT_TRUE(listener.Append(kSqCommandMessage, i, payload.data(), payload.size()));
    EXPECT_FALSE(listener.Append(kSqCommandMessage, 5000, payload.data(), payload.size()));
    EXPECT_FALSE(listener.Append(kSqUpdateMessage, 5001, payload.data(), payload.size()));
    EXPECT_EQ(QueueSize(), kScriptMessageQueueCap);
    EXPECT_EQ(listener.GetDroppedCount(), 2u);
    // Two messages were dropped but no frame has passed between them, so there is one warning.
    EXPECT_EQ(NZyrQorTest::CLogCapture::Count(kLogWarning, "Script message queue full"), 1u);
    // Once the scripts empty the queue, messages are taken again.
    ASSERT_TRUE(Global()->SetNull(kScriptMessageQueuePath));
    EXPECT_TRUE(listener.Append(kSqCommandMessage, 5002, payload.data(), payload.size()));
    EXPECT_EQ(QueueSize(), 1u);
    log.reset();
    ReleaseLoggingData();
}
} // namespace
} // namespace NZyrEngine

namespace NZyrEngine
{
namespace
{
// A TCP peer on loopback that reads and writes the broadcaster's frames ([u64 symbol][u64 length][payload]).
class CFramePeer
{
public:
    CFramePeer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, so the system picks a free one. getsockname then reads it back, and it
        // is turned into host order for use in an address text.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener, 1);
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        ::fcntl(m_listener, F_SETFL, O_NONBLOCK);
    }
    ~CFramePeer()
    {
        if (m_connection >= 0)
            ::close(m_connection);
        ::close(m_listener);
    }
    // Takes a waiting connection; true once there is one.
    bool Accept()
    {
        // The listening socket does not block: with nobody waiting, accept gives -1 and the next
        // call tries again. Once there is a connection it is kept, and later calls just answer
        // true.
        if (m_connection < 0)
        {
            m_connection = ::accept(m_listener, nullptr, nullptr);
            if (m_connection >= 0)
                ::fcntl(m_connection, F_SETFL, O_NONBLOCK);
        }
        return m_connection >= 0;
    }
    // Reads what has arrived; true once a whole frame is there (its symbol and payload out).
    bool ReadFrame(u64* symbol, std::vector<u8>* payload)
    {
        u8 chunk[4096];
        // Reading goes on until recv gives 0 or less, which on this non-blocking socket means
        // nothing more for now, or a closed or failed connection. Bytes gathered so far stay in
        // the buffer between calls.
        for (ssize_t n; m_connection >= 0 && (n = ::recv(m_connection, chunk, sizeof(chunk), 0)) > 0;)
            m_buffer.insert(m_buffer.end(), chunk, chunk + n);
        if (m_buffer.size() < 16)
            return false;
        // A whole frame is 16 bytes of header and the payload. The hello message below has 8 bytes
        // of key and 10 of text with its terminator, so 34 bytes must be there. The symbol is
        // written as soon as the header is, even if the answer is still false.
        u64 length = 0;
        std::memcpy(symbol, m_buffer.data(), 8);
        std::memcpy(&length, m_buffer.data() + 8, 8);
        if (m_buffer.size() < 16 + length)
            return false;
        payload->assign(m_buffer.begin() + 16, m_buffer.begin() + 16 + static_cast<std::ptrdiff_t>(length));
        // Only this frame is removed; bytes of a following one stay for the next call.
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + 16 + static_cast<std::ptrdiff_t>(length));
        return true;
    }
    void WriteFrame(u64 symbol, const std::vector<u8>& payload)
    {
        std::vector<u8> frame(16 + payload.size());
        const u64 length = payload.size();
        std::memcpy(frame.data(), &symbol, 8);
        std::memcpy(frame.data() + 8, &length, 8);
        std::memcpy(frame.data() + 16, payload.data(), payload.size());
        // The whole frame has to go out in one send, as there is no loop for the rest; a shorter
        // send fails the test.
        ASSERT_EQ(::send(m_connection, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    }

    u16 port = 0;

private:
    int m_listener = -1;
    // -1 means not connected yet, which Accept, ReadFrame and the destructor all test for.
    int m_connection = -1;
    std::vector<u8> m_buffer;
};

// The login service as a named TCP peer: the natives name it, a script's message reaches it, its reply is queued.
TEST_F(ScriptMessagesTest, TheLoginServiceExchangesScriptMessagesOverTcp)
{
    CClock clock;
    // The clock is set before the broadcaster is created and taken away after it is destroyed,
    // since it is a local of this test.
    SetProcessClock(&clock);
    CFramePeer login;
    CTcpBroadcaster tcp;
    tcp.Create();
    m_frontEnd.tcp = &tcp;
    CURIContainer uri;
    // The peer is already listening once constructed, so its port is known here and can go into
    // the address.
    ASSERT_EQ(uri.Parse(("tcp://127.0.0.1:" + std::to_string(login.port)).c_str()), kOk);
    tcp.AddNamedPeer(ZYR_SYM("login").Value(), 0, uri);
    // Frames until done() answers true (asked once per frame: reading a frame takes it).
    const auto pump = [&](const std::function<bool()>& done) {
        // Real sockets need real time, so a frame sleeps a millisecond. The 3000 frames give at
        // least three seconds before the wait counts as failed.
        for (int i = 0; i < 3000; ++i)
        {
            if (done())
                return true;
            tcp.Update();
            (void)login.Accept();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };
    // Both ends must agree: the broadcaster sees the named peer as connected, and the peer has
    // accepted the connection that frames will use.
    ASSERT_TRUE(pump([&] { return tcp.IsPeerConnected(tcp.FindNamedPeer(ZYR_SYM("login").Value())) && login.Accept(); }));
    const i64 id = IntegerOf("broadcaster.login_service()");
    EXPECT_EQ(id, static_cast<i64>(tcp.FindNamedPeer(ZYR_SYM("login").Value()).Value()));
    EXPECT_EQ(IntegerOf("broadcaster.matchmaker()"), 4294967295ll) << "no lobby";

    CQorScriptMessageListener listener(Global());
    listener.Attach(nullptr, &tcp);
    RunText("tcp", ("broadcaster.send_tcp(" + std::to_string(id) + ", \"hello\", [1]);").c_str());
    u64 symbol = 0;
    std::vector<u8> payload;
    // ReadFrame takes the frame out of the buffer, so it is the pump condition itself and its
    // results are kept for the checks.
    ASSERT_TRUE(pump([&] { return login.ReadFrame(&symbol, &payload); }));
    EXPECT_EQ(symbol, kSqTcpMessage.Value());
    // The payload has the same form as over UDP: key, indented JSON and terminator.
    EXPECT_EQ(payload, Payload(CSymbol64::HashString("hello"), std::string("[\n    1\n]") + '\0'));

    // The reply uses compact JSON, which the listener accepts as readily as the indented form.
    login.WriteFrame(kSqTcpMessage.Value(), Payload(CSymbol64::HashString("welcome"), std::string("{\"n\": 2}") + '\0'));
    ASSERT_TRUE(pump([&] { return listener.GetAppendedCount() > 0; }));
    EXPECT_EQ(Global()->GetInteger("global|broadcaster|q_[0]|data|n", 0, true), 2);
    // The sender is the same id that the login native returned, so a script can answer with it
    // directly.
    EXPECT_EQ(Global()->GetInteger("global|broadcaster|q_[0]|sender", 0, true), id);
    // The listener is detached and the front end's pointer cleared while the broadcaster still
    // exists; destroying it first would leave both with a dead carrier.
    listener.Detach();
    m_frontEnd.tcp = nullptr;
    tcp.Destroy();
    SetProcessClock(nullptr);
}
} // namespace
} // namespace NZyrEngine
