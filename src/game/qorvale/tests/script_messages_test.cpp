// Peers' script messages into the scripts' queue "global|broadcaster|q_", over the game's real script host.
#include "broadcast/broadcaster.h"
#include "game/qorvale/script_host_link.h"
#include "game/qorvale/script_messages.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "memory/allocator_set.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"
#include "tcp_broadcast/tcp_broadcaster.h"

#include <cstring>

namespace NZyrQorTest
{
namespace
{
class ScriptMessages : public CQorvaleTest
{
protected:
    void SetUp() override
    {
        CQorvaleTest::SetUp();
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        CAllocator* allocator = GetStandardAllocator(0);
        m_host = CreateGameScriptHost(allocator, ZYR_SCRIPT_SOURCEDB_DIR, SQorScriptSettings(), false);
        ASSERT_NE(m_host, nullptr);
        GetQorGameState().links.scriptHost = NewGameObject<CQorSquirrelHostLink>(allocator, m_host, false, false);
        m_global = m_host->GetGlobalScript();
    }
    void TearDown() override
    {
        if (CQorScriptHostLink* host = GetQorGameState().links.scriptHost)
            host->Destroy();
        GetQorGameState().links.scriptHost = nullptr;
        ShutdownSquirrelFastHeap();
        CQorvaleTest::TearDown();
    }
    i64 Integer(u64 index, const char* member)
    {
        char path[96];
        std::snprintf(path, sizeof(path), "global|broadcaster|q_[%llu]|%s", static_cast<unsigned long long>(index),
                      member);
        return m_global->GetInteger(path, -99, false);
    }
    std::string Text(u64 index, const char* member)
    {
        char path[96];
        std::snprintf(path, sizeof(path), "global|broadcaster|q_[%llu]|%s", static_cast<unsigned long long>(index),
                      member);
        return m_global->GetString(path, "<none>", false);
    }
    u64 QueueSize() { return m_global->GetSize("global|broadcaster|q_"); }

    CSquirrelHost* m_host = nullptr;
    CSquirrelScript* m_global = nullptr;
};

TEST_F(ScriptMessages, AMessageIsAppendedWithItsSymbolSenderAndParsedData)
{
    ASSERT_TRUE(QueueScriptBroadcastMessage(ZYR_SYM("chat").Value(), R"({"text": "hi", "n": [1, 2]})", 42));
    ASSERT_TRUE(QueueScriptBroadcastMessage(7, "[3, 4]", 43));
    ASSERT_EQ(QueueSize(), 2u);
    EXPECT_EQ(Integer(0, "message"), ZYR_SYM("chat").Signed());
    EXPECT_EQ(Integer(0, "sender"), 42);
    EXPECT_EQ(Text(0, "data|text"), "hi");
    EXPECT_EQ(Integer(0, "data|n[1]"), 2);
    EXPECT_EQ(Integer(1, "message"), 7);
    EXPECT_EQ(Integer(1, "data[1]"), 4);

    // A text that is not JSON still queues the message, without data.
    ASSERT_TRUE(QueueScriptBroadcastMessage(8, "{not json", 44));
    EXPECT_EQ(QueueSize(), 3u);
    EXPECT_EQ(Integer(2, "sender"), 44);
    EXPECT_EQ(m_global->GetType("global|broadcaster|q_[2]|data|text"), m_global->GetType("global|nothing"));
}

TEST_F(ScriptMessages, AFullQueueDropsLaterMessagesWithOneLinePerFrame)
{
    for (u64 i = 0; i < kScriptMessageQueueCap; ++i)
        ASSERT_TRUE(QueueScriptBroadcastMessage(i, "{}", 1));
    EXPECT_FALSE(QueueScriptBroadcastMessage(5000, "{}", 1));
    EXPECT_FALSE(QueueScriptBroadcastMessage(5001, "{}", 1));
    EXPECT_EQ(QueueSize(), kScriptMessageQueueCap);
    EXPECT_EQ(CLogCapture::Count(kLogWarning, "Script message queue full"), 1u);
    // The scripts empty the queue: messages are taken again.
    ASSERT_TRUE(m_global->SetNull("global|broadcaster|q_"));
    EXPECT_TRUE(QueueScriptBroadcastMessage(5002, "{}", 1));
    EXPECT_EQ(QueueSize(), 1u);
}

TEST_F(ScriptMessages, ATailWithoutItsTerminatingZeroIsRefused)
{
    const u8 unterminated[] = {'{', '}'};
    DeliverScriptMessage(9, unterminated, sizeof(unterminated), 3);
    DeliverScriptMessage(9, nullptr, 0, 3);
    EXPECT_EQ(QueueSize(), 0u);
    EXPECT_EQ(CLogCapture::Count(kLogWarning, "has no terminated text"), 2u);
    const u8 empty[] = {0};
    DeliverScriptMessage(9, empty, sizeof(empty), 3);
    EXPECT_EQ(QueueSize(), 1u) << "an empty text is a message without data";
}

TEST_F(ScriptMessages, TheListenersTakeSSqCommandAndSSqUpdateFromTheBroadcaster)
{
    CBroadcaster* broadcaster = CBroadcaster::Create();
    ASSERT_NE(broadcaster, nullptr);
    int owner = 0;
    ListenForScriptMessages(&owner, broadcaster, nullptr);
    for (const char* name : {"SSqCommand", "SSqUpdate"})
    {
        u8 payload[8 + 16] = {};
        const u64 key = ZYR_SYM("score").Value();
        std::memcpy(payload, &key, sizeof(key));
        std::memcpy(payload + 8, R"({"v": 5})", 9);
        broadcaster->PostLocalEvent(CSymbol64::HashString(name), name, payload, 8 + 9);
    }
    // A payload shorter than the key never reaches the handler.
    const u8 shortPayload[4] = {};
    broadcaster->PostLocalEvent(ZYR_SYM("SSqCommand").Value(), "SSqCommand", shortPayload, sizeof(shortPayload));
    ASSERT_EQ(QueueSize(), 2u);
    for (u64 i = 0; i < 2; ++i)
    {
        EXPECT_EQ(Integer(i, "message"), ZYR_SYM("score").Signed());
        EXPECT_EQ(Integer(i, "data|v"), 5);
    }
    broadcaster->RemoveListenersOf(&owner);
    CBroadcaster::Destroy(&broadcaster);
}
TEST_F(ScriptMessages, TheTcpListenerTakesSSqTcp)
{
    CTcpBroadcaster tcp;
    tcp.Create();
    int owner = 0;
    ListenForScriptMessages(&owner, nullptr, &tcp);
    const u64 key = ZYR_SYM("login_note").Value();
    const char text[] = R"({"ok": true})";
    tcp.Send(STcpPeerId::Self(), ZYR_SYM("SSqTcp").Value(), &key, sizeof(key), text, sizeof(text));
    for (int frame = 0; frame < 3 && QueueSize() == 0; ++frame)
        tcp.Update();
    ASSERT_EQ(QueueSize(), 1u);
    EXPECT_EQ(Integer(0, "message"), ZYR_SYM("login_note").Signed());
    EXPECT_TRUE(m_global->GetBool("global|broadcaster|q_[0]|data|ok", false, false));
    tcp.RemoveListenersOf(&owner);
}
} // namespace
} // namespace NZyrQorTest
