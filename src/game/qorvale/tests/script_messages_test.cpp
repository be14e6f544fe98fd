// Script messages between the game's scripts and peers: the broadcaster and math natives over a fake front end
// holding a real UDP broadcaster, a second broadcaster on loopback as the peer, and the listener that queues what
// arrives for the scripts.
#include "broadcast/tests/broadcast_test_support.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_messages.h"
#include "game/qorvale/tests/script_natives_test_support.h"
#include "json/json.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <functional>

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

    CBroadcaster* udp = nullptr;
    CTcpBroadcaster* tcp = nullptr;
};

// A payload as a peer would send it: the key's 8 bytes (little-endian), then the text bytes as given.
std::vector<u8> Payload(u64 key, const std::string& text)
{
    std::vector<u8> out(8);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<u8>(key >> (8 * i));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

class ScriptMessagesTest : public ScriptNativesTest
{
protected:
    void SetUp() override
    {
        ScriptNativesTest::SetUp();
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
        RunText(("r" + std::to_string(m_runs++)).c_str(), text.c_str());
        return m_host->GetGlobalScript()->GetFloat("global|out", -1.0f, true);
    }
    i64 IntegerOf(const std::string& expression)
    {
        const std::string text = "::out <- " + expression + ";";
        RunText(("i" + std::to_string(m_runs++)).c_str(), text.c_str());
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
    EXPECT_EQ(IntegerOf("broadcaster.login_service()"), 4294967295ll);
    EXPECT_EQ(IntegerOf("broadcaster.matchmaker()"), 4294967295ll);
    CTcpBroadcaster tcp; // not created yet: no carrier either
    m_frontEnd.tcp = &tcp;
    EXPECT_EQ(IntegerOf("broadcaster.login_service()"), 4294967295ll);
    tcp.Create();
    EXPECT_EQ(IntegerOf("broadcaster.login_service()"), 4294967295ll) << "no login peer registered";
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
        m_game = std::make_unique<CTestStation>("game", &m_clock, true);
        m_peer = std::make_unique<CTestStation>("peer", &m_clock, true);
        ASSERT_TRUE(m_game->opened && m_peer->opened);
        m_frontEnd.udp = m_game->broadcaster;
        m_peer->Listen(kSqCommandMessage.Value());
        m_peer->Listen(kSqUpdateMessage.Value());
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
        m_frontEnd.udp = nullptr;
        m_game.reset();
        m_peer.reset();
        ScriptMessagesTest::TearDown();
    }
    void Step()
    {
        m_clock.now += 12000;
        m_game->broadcaster->Update();
        m_peer->broadcaster->Update();
    }
    void StepUntil(const std::function<bool()>& done)
    {
        for (int i = 0; i < 200 && !done(); ++i)
            Step();
    }

    SManualClock m_clock;
    std::unique_ptr<CTestStation> m_game;
    std::unique_ptr<CTestStation> m_peer;
    u64 m_peerId = 0;
};

TEST_F(ScriptMessagesLoopbackTest, SendReliableReachesThePeerAsItsKeyAndJsonText)
{
    const std::string call = "broadcaster.send_reliable(" + std::to_string(static_cast<i64>(m_peerId)) +
                             ", \"greeting\", {b = [1, 2], a = \"x\"}); broadcaster.send_reliable(" +
                             std::to_string(static_cast<i64>(m_peerId)) + ", \"plain\", \"text\");";
    RunText("send", call.c_str());
    StepUntil([&] { return m_peer->Seen(kSqCommandMessage.Value()).size() >= 2; });
    const auto seen = m_peer->Seen(kSqCommandMessage.Value());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].key, ~0ull) << "the reliable channel";
    const std::string sorted = "{\n    \"a\": \"x\",\n    \"b\": [\n        1,\n        2\n    ]\n}";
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
    EXPECT_EQ(seen[0].key, CSymbol64::HashString("score"));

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
    listener.Detach();
}

TEST_F(ScriptMessagesTest, MalformedPayloadsAreRefusedAndChangeNothing)
{
    CQorScriptMessageListener listener(Global());
    const u64 key = CSymbol64::HashString("k");
    ASSERT_TRUE(listener.Append(kSqCommandMessage, 5, Payload(key, std::string("[1]") + '\0').data(), 12));
    ASSERT_EQ(QueueSize(), 1u);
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
    EXPECT_EQ(listener.GetRefusedCount(), std::size(cases));
    EXPECT_EQ(Global()->GetInteger("global|broadcaster|q_[0]|data[0]", 0, true), 1) << "the first stays as it was";

    // A queue that a script replaced by something else is left alone.
    ASSERT_TRUE(Global()->SetNull(kScriptMessageQueuePath));
    ASSERT_TRUE(Global()->SetString(kScriptMessageQueuePath, "taken"));
    EXPECT_FALSE(listener.Append(kSqTcpMessage, 5, Payload(key, std::string("{}") + '\0').data(), 11));
    EXPECT_STREQ(Global()->GetString(kScriptMessageQueuePath, "", true), "taken");
}
} // namespace
} // namespace NZyrEngine
