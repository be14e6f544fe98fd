// Chat relays and the login service: the documents, the profile answers and the profile updates, against a fake
// service on 127.0.0.1.
#include "game/qorvale/game_state.h"
#include "game/qorvale/server/tests/fake_login_service.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
std::vector<u8> ChatFixed(const SNSOnlineId& addressee, u8 marker)
{
    // Layout: bytes 0-15 hold the marker, 16-23 the addressee's provider and 24-31 its account.
    // The marker lets a test see that the relay passes the fixed part on unchanged.
    std::vector<u8> fixed(32, marker);
    std::memcpy(fixed.data() + 16, &addressee.provider, 8);
    std::memcpy(fixed.data() + 24, &addressee.account, 8);
    return fixed;
}

// Three human peers in slots 0-2 and, on demand, the fake service named by the game's "login_host".
class CLoginServiceTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        MakeServer();
        for (u32 slot = 0; slot < 3; ++slot)
        {
            const char* names[] = {"a", "b", "c"};
            peers[slot] = AddPeer(names[slot], slot, &ids[slot]);
            server->AddPlayer(slot, slot, ids[slot], false);
            // The peers subscribe before any test sends, so that Of can report these messages
            // later.
            for (const char* name : {"SNSChatMsgReliable", "SNSChatMsgMailbox", "SNSPlayerProgressionFromServer",
                                     "SNSPlayerRewardsFromServer", "SNSRefreshProfileFromServer"})
                peers[slot]->Listen(name);
        }
        // The game state is global and outlives the fixture, so its config pointer is kept here
        // and put back in TearDown. Otherwise later tests would follow a pointer to the destroyed
        // m_config.
        m_savedConfig = GetQorGameState().config;
        GetQorGameState().config = &m_config;
    }
    void TearDown() override
    {
        GetQorGameState().config = m_savedConfig;
        CServerTest::TearDown();
        // Released last, so that the fake service is still there while the base class tears down.
        service.reset();
    }
    // Must run before ConnectLoginService, which takes the address from the config at the time of
    // the call. A failing ASSERT leaves only this helper.
    void SetLoginHost(const std::string& text) { ASSERT_EQ(m_config.SetString("login_host", text.c_str()), kOk); }
    // Steps the server's TCP broadcaster and the match broadcasters until done holds (bounded).
    bool Until(const std::function<bool()>& done)
    {
        // The condition is tested before each round, so one that already holds costs nothing. The
        // sleep gives real sockets time to deliver: 2000 rounds of at least 1 ms make the limit
        // two seconds or more. On running out, the final test of done gives false, so callers have
        // to check the result.
        for (int i = 0; i < 2000 && !done(); ++i)
        {
            server->tcpBroadcaster->Update();
            Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    // Starts the fake, names it and connects to it through the progression request; the login peer's id.
    u64 ConnectService()
    {
        // The fake has to exist first, because its port goes into the config text.
        service = std::make_unique<CFakeLoginService>();
        SetLoginHost("127.0.0.1:" + std::to_string(service->port));
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this
        // function returns one.
        EXPECT_TRUE(server->ConnectLoginService());
        const u8 zero = 0;
        server->tcpBroadcaster->SendToNamedPeer(ZYR_SYM("login").Value(),
                                                ZYR_SYM("SNSPlayerProgressionRefresh").Value(), &zero, 1);
        // Waiting for the progression document proves that the request went out and the answer
        // came back, so tests start with a threshold of 100 already held.
        EXPECT_TRUE(Until([&] { return server->progressionData.HasPath("") != 0; }));
        return server->tcpBroadcaster->FindNamedPeer(ZYR_SYM("login").Value()).Value();
    }

    CTestPeer* peers[3] = {};
    u64 ids[3] = {};
    std::unique_ptr<CFakeLoginService> service;
    CJson m_config;
    CJson* m_savedConfig = nullptr;
};
} // namespace

TEST_F(CLoginServiceTest, ChatWithoutAddresseeReachesEveryOtherEntrant)
{
    // Provider 0 with account -1 stands for "no addressee", which makes the chat go to everyone
    // but its sender.
    const std::vector<u8> fixed = ChatFixed(SNSOnlineId{0, -1}, 0x11);
    const char text[] = "hello";
    // sizeof counts the NUL, so 6 bytes of text follow the 32 fixed ones and the received tail can
    // be compared as a C string.
    server->OnChatReliable(ids[0], fixed.data(), reinterpret_cast<const u8*>(text), sizeof(text));
    PumpFor(6);
    EXPECT_TRUE(peers[0]->Of("SNSChatMsgReliable").empty()) << "never back to the sender";
    for (u32 slot : {1u, 2u})
    {
        const auto got = peers[slot]->Of("SNSChatMsgReliable");
        ASSERT_EQ(got.size(), 1u) << slot;
        EXPECT_EQ(got[0].bytes.size(), 32u + sizeof(text));
        EXPECT_EQ(std::memcmp(got[0].bytes.data(), fixed.data(), 32), 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(got[0].bytes.data() + 32), "hello");
    }
}

TEST_F(CLoginServiceTest, ChatToAGuestMatchesAnyGuestIdOfTheAccount)
{
    // Slots 1 and 2 share account 77, and the addressee equals neither id in full. Only the guest
    // flag together with the account can pick slot 2.
    lobby.entrants[1].id = SNSOnlineId{4, 77};
    lobby.entrants[2].id = SNSOnlineId{SNSOnlineId::kGuest | 2, 77};
    // Another provider's bits, but a guest like slot 2 and the same account.
    const std::vector<u8> fixed = ChatFixed(SNSOnlineId{SNSOnlineId::kGuest | 1, 77}, 0x22);
    server->OnChatMailbox(ids[0], 0x5, fixed.data(), nullptr, 0);
    PumpFor(6);
    EXPECT_TRUE(peers[1]->Of("SNSChatMsgMailbox").empty()) << "same account, not a guest";
    const auto got = peers[2]->Of("SNSChatMsgMailbox");
    ASSERT_EQ(got.size(), 1u);
    // The sender's id sits in the upper 32 bits and the original key in the lower: a sender id of
    // 3 with key 5 would give 0x300000005.
    EXPECT_EQ(got[0].key, (ids[0] << 32) | 0x5) << "the mailbox key names the sender and the key it came with";
}

TEST_F(CLoginServiceTest, ChatArrivingFromAPeerIsRelayedByTheTable)
{
    const std::vector<u8> fixed = ChatFixed(SNSOnlineId{0, -1}, 0x33);
    // Sent through the peer's own broadcaster and not by calling the handler, so this also covers
    // the route from message name to handler. The message travels twice, to the server and on to
    // the others.
    peers[1]->Broadcaster()->Send(ZYR_SYM("SNSChatMsgReliable").Value(), 0, fixed.data(), fixed.size(), nullptr, 0,
                                  peers[1]->serverPeer, ~0ull, 1.0f, ~0ull);
    PumpFor(10);
    EXPECT_EQ(peers[0]->Of("SNSChatMsgReliable").size(), 1u);
    EXPECT_EQ(peers[2]->Of("SNSChatMsgReliable").size(), 1u);
    EXPECT_TRUE(peers[1]->Of("SNSChatMsgReliable").empty());
}

TEST_F(CLoginServiceTest, DocumentsFromTheServiceReplaceTheHeldOnesAndGoToTheMatch)
{
    const u64 login = ConnectService();
    EXPECT_EQ(server->progressionData.GetInt("player_level_threshold[0]|threshold", 0), 100);
    const auto sent = peers[0]->Of("SNSPlayerProgressionFromServer");
    ASSERT_FALSE(sent.empty());
    // One zero byte, then the text without its NUL.
    EXPECT_EQ(std::string(sent.back().bytes.begin(), sent.back().bytes.end()),
              std::string(1, '\0') + R"({"player_level_threshold":[{"threshold":100}]})");

    // From any other peer the same message is ignored.
    const std::vector<u8> other = CFakeLoginService::Document(R"({"player_level_threshold": []})");
    server->OnPlayerProgression(login + 1, other.data(), other.data() + 8, other.size() - 8);
    DeliverServerMessage(server, 12, ids[1], other.data(), other.size());
    EXPECT_EQ(server->progressionData.GetCount("player_level_threshold"), 1u);

    // Set before the request goes out, because the fake answers with the text it holds.
    service->rewards = R"({"modifiers": {"player_xp_modifiers": [1.5]}})";
    const u8 zero = 0;
    server->tcpBroadcaster->SendToNamedPeer(ZYR_SYM("login").Value(), ZYR_SYM("SNSPlayerRewardsRefresh").Value(), &zero,
                                            1);
    ASSERT_TRUE(Until([&] { return server->rewardsData.HasPath("") != 0; }));
    EXPECT_FLOAT_EQ(server->rewardsData.GetFloat("modifiers|player_xp_modifiers[0]", 0.0f), 1.5f);
}

TEST_F(CLoginServiceTest, BadDocumentsAreRefusedAndKeepNothing)
{
    const u64 login = ConnectService();
    // Calls the handler directly as the login peer, so that a refusal can only come from the bytes
    // and not from the sender.
    const auto feed = [&](const std::vector<u8>& bytes)
    { server->OnPlayerProgression(login, bytes.data(), bytes.data() + 8, bytes.size() - 8); };
    // The default of -1 tells a document that was lost from one that was kept, which reads 100.
    const auto held = [&] { return server->progressionData.GetInt("player_level_threshold[0]|threshold", -1); };

    std::vector<u8> huge = CFakeLoginService::Document(R"({"x": 1})");
    // The stream itself is intact, so the declared length alone must cause the refusal. ~0ull is
    // the largest possible value, where adding one would wrap to 0; the other is the first value
    // over the limit.
    for (const u64 declared : {static_cast<u64>(~0ull), CQorServer::kServiceDocumentLimit + 1})
    {
        std::memcpy(huge.data(), &declared, 8);
        feed(huge);
        EXPECT_EQ(held(), 100) << declared;
    }
    std::vector<u8> badZlib = CFakeLoginService::Document(R"({"player_level_threshold": [{"threshold": 5}]})");
    // Byte 10 is the first one after the 8-byte length and the 2-byte zlib header; the last byte
    // belongs to zlib's closing checksum. Damage is thus done to both the data and its check.
    badZlib[10] ^= 0xFF;
    badZlib.back() ^= 0xFF;
    feed(badZlib);
    EXPECT_EQ(held(), 100);
    feed(CFakeLoginService::Document(""));
    EXPECT_EQ(held(), 100) << "an empty document";
    // This stream inflates without error and only the JSON is cut short, so the held document may
    // be replaced only after the new text has parsed.
    feed(CFakeLoginService::Document(R"({"player_level_threshold": [{"thresh)"));
    EXPECT_EQ(held(), 100) << "truncated JSON";
    // A declared length below what the stream inflates to does not fit: refused.
    std::vector<u8> shortLength = CFakeLoginService::Document(R"({"player_level_threshold": [{"threshold": 6}]})");
    const u64 tooShort = 10;
    std::memcpy(shortLength.data(), &tooShort, 8);
    feed(shortLength);
    EXPECT_EQ(held(), 100);

    // A declared length above what the stream holds: only the produced bytes are parsed.
    std::vector<u8> longer = CFakeLoginService::Document(R"({"player_level_threshold": [{"threshold": 7}]})");
    // Far more than the text needs. This case stands last because it is accepted and replaces the
    // 100 that the checks above rely on.
    const u64 generous = 4096;
    std::memcpy(longer.data(), &generous, 8);
    feed(longer);
    EXPECT_EQ(held(), 7);
}

TEST_F(CLoginServiceTest, ProfileAnswersAskAgainFillTheSlotOrDisconnect)
{
    const u64 login = ConnectService();
    const auto answer = [&](u32 slot, u8 status, const std::string& profile, bool terminate = true)
    {
        // The fixed part is 24 bytes: the id in 0-15, the status in byte 20 and zeros elsewhere.
        // The profile text follows as the tail, whose size includes the NUL unless terminate is
        // false.
        std::vector<u8> payload(24, 0);
        const SNSOnlineId id = lobby.entrants[slot].id;
        std::memcpy(payload.data(), &id, 16);
        payload[20] = status;
        payload.insert(payload.end(), profile.begin(), profile.end());
        if (terminate)
            payload.push_back(0);
        server->OnRefreshProfileResult(login, payload.data(), payload.data() + 24, payload.size() - 24);
    };

    // Status 3 makes the server ask the service again for the same entrant. The request crosses a
    // real socket, so it is waited for with Until; its id stands at bytes 16-31.
    answer(1, 3, "");
    ASSERT_TRUE(Until([&] { return !service->Of("SNSRefreshProfile").empty(); }));
    const auto requests = service->Of("SNSRefreshProfile");
    ASSERT_EQ(requests[0].payload.size(), 40u);
    SNSOnlineId asked;
    std::memcpy(&asked, requests[0].payload.data() + 16, 16);
    EXPECT_TRUE(asked == lobby.entrants[1].id);
    EXPECT_EQ(ReadAt<u32>(requests[0].payload, 32), 0u);

    // Status 9 carries a profile: game_stats goes to slotGameStats, profile_stats to slotProfiles,
    // and the slot takes over the entrant's id.
    answer(1, 9, R"({"game_stats": {"Kills": 12}, "profile_stats": {"PlayerLevel": 4, "Gold": 30}})");
    EXPECT_TRUE(server->slotIds[1] == lobby.entrants[1].id);
    EXPECT_EQ(server->slotGameStats[1].Find(ZYR_SYM("Kills"))->GetInt(), 12);
    EXPECT_EQ(server->slotProfiles[1].Find(ZYR_SYM("PlayerLevel"))->GetInt(), 4);
    EXPECT_EQ(server->slotProfiles[1].Find(ZYR_SYM("Gold"))->GetInt(), 30);

    // A profile without its NUL, or of bad JSON, is refused and changes nothing.
    answer(1, 9, R"({"profile_stats": {"Gold": 99}})", false);
    answer(1, 9, R"({"profile_stats": {"Gold": )");
    answer(1, 9, "");
    EXPECT_EQ(server->slotProfiles[1].Find(ZYR_SYM("Gold"))->GetInt(), 30);
    std::vector<u8> empty(24, 0);
    std::memcpy(empty.data(), &lobby.entrants[1].id, 16);
    empty[20] = 9;
    // With a tail of size 0 there is no last byte to test for a NUL. Looking one byte before the
    // tail would find a zero of the fixed part and take the text as ended, so the size has to be
    // checked first.
    server->OnRefreshProfileResult(login, empty.data(), empty.data() + 24, 0);
    EXPECT_EQ(server->slotProfiles[1].Find(ZYR_SYM("Gold"))->GetInt(), 30) << "an empty tail is refused";

    // From another peer nothing happens; status 5 disconnects the entrant.
    std::vector<u8> five(24, 0);
    std::memcpy(five.data(), &lobby.entrants[2].id, 16);
    five[20] = 5;
    // The sender is checked before the status: the same bytes from login + 1 leave slot 2 in
    // place, and only the login peer's copy removes the player and its match group.
    server->OnRefreshProfileResult(login + 1, five.data(), five.data() + 24, 0);
    EXPECT_NE(server->GetPlayer(2), nullptr);
    server->OnRefreshProfileResult(login, five.data(), five.data() + 24, 0);
    EXPECT_EQ(server->GetPlayer(2), nullptr);
    EXPECT_EQ(broadcaster->GetPeerGroups(ids[2]) & kQorPeerGroupMatch, 0u);
}

TEST_F(CLoginServiceTest, TheProfileGoesToTheServiceAndToThePlayer)
{
    ConnectService();
    server->slotGameStats[0].Find(ZYR_SYM("Kills"))->SetInt(9);
    server->slotProfiles[0].Find(ZYR_SYM("PlayerLevel"))->SetInt(2);
    server->SendPlayerProfile(0);
    ASSERT_TRUE(Until([&] { return !service->Of("SNSUpdateProfileFromServer").empty(); }));
    PumpFor(6);
    const auto update = service->Of("SNSUpdateProfileFromServer")[0].payload;
    // 16 bytes of id and one NUL make 17, so more than that means there is some text. It also
    // keeps size() - 17 below from wrapping around.
    ASSERT_GT(update.size(), 17u);
    SNSOnlineId id;
    std::memcpy(&id, update.data(), 16);
    EXPECT_TRUE(id == lobby.entrants[0].id);
    EXPECT_EQ(update.back(), 0) << "the JSON text goes with its NUL";
    CJson sent;
    ASSERT_EQ(sent.ParseText(reinterpret_cast<const char*>(update.data() + 16), update.size() - 17), kOk);
    EXPECT_EQ(sent.GetInt("game_stats|Kills", 0), 9);
    EXPECT_EQ(sent.GetInt("profile_stats|PlayerLevel", 0), 2);

    const auto mine = peers[0]->Of("SNSRefreshProfileFromServer");
    ASSERT_EQ(mine.size(), 1u);
    // The player receives byte for byte what the service got: id, JSON text and NUL.
    EXPECT_EQ(std::memcmp(mine[0].bytes.data(), update.data(), update.size()), 0);
    EXPECT_TRUE(peers[1]->Of("SNSRefreshProfileFromServer").empty());

    // Bots and guests have no profile to send.
    server->match.lobbySlots[1].words[0] = 2;
    server->SendPlayerProfile(1);
    // A few fixed steps and not Until, because nothing is expected to arrive and waiting for it
    // would run to the limit.
    server->tcpBroadcaster->Update();
    PumpFor(6);
    EXPECT_TRUE(peers[1]->Of("SNSRefreshProfileFromServer").empty());
}

TEST_F(CLoginServiceTest, AnAddressThatDoesNotParseIsReported)
{
    // ConnectService passes a plain host and port, so a scheme may be left out, but this text with
    // spaces in front of "://" must be refused and leave no peer registered.
    SetLoginHost("no scheme://x");
    EXPECT_FALSE(server->ConnectLoginService());
    EXPECT_FALSE(server->tcpBroadcaster->HasNamedPeer(ZYR_SYM("login").Value()));
    SetLoginHost("wss://login.example.net");
    // True means here that the address parsed and the name was registered. Nothing is stepped in
    // between, so it says nothing about a connection being made.
    EXPECT_TRUE(server->ConnectLoginService());
    EXPECT_TRUE(server->tcpBroadcaster->HasNamedPeer(ZYR_SYM("login").Value()));
}
