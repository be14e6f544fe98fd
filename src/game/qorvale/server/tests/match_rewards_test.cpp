// A whole match with the login service: the profiles asked when the entrants are locked, the documents asked at
// the start, and at the post-match the rankings, each player's awards and profile, and the profile updates the
// service receives.
#include "game/qorvale/game_state.h"
#include "game/qorvale/server/rules/profile_update.h"
#include "game/qorvale/server/tests/fake_login_service.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Each slot its own alliance; one round of 1 s.
i64 OneRoundGameData(CQorServer*, const char* path, i64 def)
{
    if (const char* index = std::strstr(path, "slotalliances["); index != nullptr)
        return std::atoi(index + std::strlen("slotalliances["));
    if (std::strstr(path, "roundcountidx") != nullptr || std::strstr(path, "roundlengthidx") != nullptr)
        return 0;
    return def;
}

class CMatchRewardsTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        std::string config = kTestCommonConfig;
        config.insert(1, R"("match_length": [[0, 1]], "round_length": [[0, 1]], "first_preround_time": 1.0,
                            "preround_time": 1.0, "postround_time": 0.1,
                            "awards": {"calculation_time": 0.1, "idle_time": 0.1},)");
        WriteJson(m_json, "common_config.json", config);
        MakeServer();
        GetServerHooks().gameDataInt = &OneRoundGameData;
        GetServerHooks().hasGameData = [](CQorServer*) { return true; };
        // The post-match show is built elsewhere: its step goes straight on to the awards.
        GetServerHooks().stepPostMatch = [](CQorServer* server, f32) { server->BeginAwards(); };
        for (u32 slot = 0; slot < 2; ++slot)
            humans[slot] = AddPeer(slot == 0 ? "a" : "b", slot, &ids[slot]);
        for (CTestPeer* peer : humans)
            for (const char* name : {"SQorPlayerRankingsEvent", "SQorPlayerAwardsEvent", "SNSRefreshProfileFromServer",
                                     "SNSPlayerRewardsFromServer"})
                peer->Listen(name);

        service.rewards = R"({"modifiers": {"player_xp_modifiers": [2.0], "player_gold_modifiers": [1.0]},
            "end_of_match_rewards": {"FFA_REWARDS": [{"content": {"player_xp": 10, "gold": 5, "medal": "m"}}],
                                     "TEAM_REWARDS": [{"content": {"player_xp": 10, "gold": 5, "medal": "m"}}]}})";
        service.progression = R"({"player_level_threshold": [{"threshold": 15, "reward": {"gold": 100}}]})";
        service.profile = R"({"game_stats": {"Kills": 40}, "profile_stats": {"PlayerLevel": 1, "PlayerXP": 10}})";
        m_savedConfig = GetQorGameState().config;
        GetQorGameState().config = &m_config;
        ASSERT_EQ(m_config.SetString("login_host", ("127.0.0.1:" + std::to_string(service.port)).c_str()), kOk);
    }
    void TearDown() override
    {
        SetQorPenaltiesCall(nullptr);
        GetQorGameState().config = m_savedConfig;
        CServerTest::TearDown();
    }
    // Frames until done holds (bounded); the clients answer each pre-round.
    bool Until(const std::function<bool()>& done, int frames)
    {
        for (int i = 0; i < frames && !done(); ++i)
        {
            Frame();
            for (u32 k = 0; k < 2; ++k)
                if (const u64 n = humans[k]->Of("SQorPreRound").size(); n > answered[k])
                {
                    answered[k] = n;
                    humans[k]->SendClientReady();
                    humans[k]->SendPreRoundClient(static_cast<u8>(k | 0x80 | (2 << 4)), R"({"form": "brawler"})");
                }
            ++framesIn[server->matchState];
            if (seen.empty() || seen.back() != server->matchState)
                seen.push_back(server->matchState);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    }

    // Profiles and documents from the service, then a whole match of one round started by the host.
    void PlayToTheEnd()
    {
        ASSERT_TRUE(server->ConnectLoginService());
        // Locking the entrants asks the service for both profiles.
        const u8 lockByte = 0;
        DeliverServerMessage(server, 2, kPeerIdSelf, &lockByte, 1);
        ASSERT_TRUE(Until([&] { return server->slotIds[0].IsValid() && server->slotIds[1].IsValid(); }, 3000));
        EXPECT_EQ(server->slotProfiles[1].Find(ZYR_SYM("PlayerXP"))->GetInt(), 10);

        // The documents are at hand before the match (the start asks for them again).
        const u8 zero = 0;
        for (const CSymbol64 refresh : {ZYR_SYM("SNSPlayerProgressionRefresh"), ZYR_SYM("SNSPlayerRewardsRefresh")})
            server->tcpBroadcaster->SendToNamedPeer(ZYR_SYM("login").Value(), refresh.Value(), &zero, 1);
        ASSERT_TRUE(Until(
            [&] { return server->rewardsData.HasPath("") != 0 && server->progressionData.HasPath("") != 0; }, 3000));

        const u8 start = 0;
        DeliverServerMessage(server, 3, kPeerIdSelf, &start, 1);
        ASSERT_EQ(server->matchState, kMatchStateLoading);
    }

    CFakeLoginService service;
    CTestPeer* humans[2] = {};
    u64 ids[2] = {};
    u64 answered[2] = {};
    std::vector<i32> seen;
    // Frames spent in each match state.
    std::map<i32, u64> framesIn;
    CJson m_config;
    CJson* m_savedConfig = nullptr;
};
} // namespace

TEST_F(CMatchRewardsTest, ThePostMatchSendsRankingsAwardsAndProfilesToPlayersAndService)
{
    PlayToTheEnd();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(Until([&] { return server->matchState == kMatchStateAwards; }, 3000))
        << "states " << ::testing::PrintToString(seen);
    ASSERT_TRUE(Until([&] { return service.Of("SNSUpdateProfileFromServer").size() >= 2; }, 3000));
    PumpFor(10);

    for (u32 slot = 0; slot < 2; ++slot)
    {
        CTestPeer* peer = humans[slot];
        const auto rankings = peer->Of("SQorPlayerRankingsEvent");
        ASSERT_FALSE(rankings.empty()) << slot;
        EXPECT_EQ(ReadAt<u64>(rankings.back().bytes, 0), 2u);

        const auto awards = peer->Of("SQorPlayerAwardsEvent");
        ASSERT_EQ(awards.size(), 1u) << slot << ": the shared list; the game type has none";
        EXPECT_EQ(ReadAt<u32>(awards[0].bytes, 0), 1u);
        EXPECT_EQ(ReadAt<u32>(awards[0].bytes, 4), slot);
        EXPECT_EQ(ReadAt<i64>(awards[0].bytes, 8 + 20), 20) << "10 at multiplier 2";

        const auto profiles = peer->Of("SNSRefreshProfileFromServer");
        ASSERT_EQ(profiles.size(), 1u) << slot;
        const std::vector<u8>& bytes = profiles[0].bytes;
        ASSERT_GT(bytes.size(), 17u);
        SNSOnlineId id;
        std::memcpy(&id, bytes.data(), 16);
        EXPECT_TRUE(id == lobby.entrants[slot].id);
        EXPECT_EQ(bytes.back(), 0);
        CJson profile;
        ASSERT_EQ(profile.ParseText(reinterpret_cast<const char*>(bytes.data() + 16), bytes.size() - 17), kOk);
        // 10 stored + 20 earned = 30: one level of 15 reached twice (the last entry repeats), gold 5 + 200.
        EXPECT_EQ(profile.GetInt("profile_stats|PlayerLevel", 0), 3);
        EXPECT_EQ(profile.GetInt("profile_stats|PlayerXP", -1), 0);
        EXPECT_EQ(profile.GetInt("profile_stats|Gold", 0), 205);
        EXPECT_EQ(profile.GetInt("game_stats|Kills", -1), 40) << "no kills this match";
    }
    const auto updates = service.Of("SNSUpdateProfileFromServer");
    for (const auto& update : updates)
    {
        CJson sent;
        ASSERT_EQ(sent.ParseText(reinterpret_cast<const char*>(update.payload.data() + 16), update.payload.size() - 17),
                  kOk);
        EXPECT_NE(sent.GetType("game_stats"), kJsonNone);
        EXPECT_NE(sent.GetType("profile_stats"), kJsonNone);
    }
    // The awards state and then the lobby follow.
    EXPECT_EQ(humans[0]->Of("SQorAwardsState").size(), 1u);
    ASSERT_TRUE(Until([&] { return server->matchState == kMatchStateIdle; }, 600));
    PumpFor(6);
    EXPECT_EQ(humans[1]->Of("SQorServerEndGame").size(), 1u);
}

// The penalties script's stand-in that never answers.
u32 g_silentCalls = 0;
bool SilentPenalties(CQorServer*, u32, CQorStatSet*, f32, i64, i64, i64)
{
    ++g_silentCalls;
    return true;
}

TEST_F(CMatchRewardsTest, APenaltiesScriptThatNeverAnswersDoesNotHoldTheMatchsEnd)
{
    g_silentCalls = 0;
    SetQorPenaltiesCall(&SilentPenalties);
    PlayToTheEnd();
    // The pass waits for the answers on its fiber, then goes on without them.
    ASSERT_TRUE(Until([&] { return server->matchState == kMatchStateAwards; }, 3 * CQorServer::kPenaltyAnswerYields));
    EXPECT_EQ(g_silentCalls, 2u);
    EXPECT_GE(framesIn[kMatchStateMatchEnding], 2u * CQorServer::kPenaltyAnswerYields) << "each slot waited its bound";
    EXPECT_EQ(server->pendingPenalties, 0u);
    ASSERT_TRUE(Until([&] { return service.Of("SNSUpdateProfileFromServer").size() >= 2; }, 3000));
    EXPECT_EQ(server->slotProfiles[0].Find(ZYR_SYM("PlayerLevel"))->GetInt(), 3) << "the changes as they stood";
}

// The penalties script's stand-in that answers a few frames later, as the script's native would.
struct SLaterAnswer
{
    u32 slot = 8;
    CQorStatSet* changes = nullptr;
};
SLaterAnswer g_later;
bool RememberPenalties(CQorServer*, u32 slot, CQorStatSet* changes, f32, i64, i64, i64)
{
    g_later = {slot, changes};
    return true;
}

TEST_F(CMatchRewardsTest, AnAnswerWithinTheBoundChangesTheProfile)
{
    g_later = SLaterAnswer();
    SetQorPenaltiesCall(&RememberPenalties);
    PlayToTheEnd();
    u32 answered = 0;
    // Each waiting slot's call is answered with 20 experience taken away and 3 gold more.
    ASSERT_TRUE(Until(
        [&]
        {
            if (g_later.changes != nullptr)
            {
                server->ModifyAwards(g_later.slot, g_later.changes, 0.0f, -20.0f, 0.0f, 3.0f);
                g_later = SLaterAnswer();
                ++answered;
            }
            return server->matchState == kMatchStateAwards;
        },
        3000));
    EXPECT_EQ(answered, 2u);
    EXPECT_LT(framesIn[kMatchStateMatchEnding], CQorServer::kPenaltyAnswerYields) << "no slot waited its bound";
    // 10 stored, no experience earned: still level 1; gold 5 + 3.
    EXPECT_EQ(server->slotProfiles[0].Find(ZYR_SYM("PlayerLevel"))->GetInt(), 1);
    EXPECT_EQ(server->slotProfiles[0].Find(ZYR_SYM("PlayerXP"))->GetInt(), 10);
    EXPECT_EQ(server->slotProfiles[0].Find(ZYR_SYM("Gold"))->GetInt(), 8);
}
