// The round and phase machine over loopback peers: the phase messages in order, the states of a whole match,
// the start's and the pre-round answer's sender checks, forfeits, the closed lobby and the end of the game.
#include "game/qorvale/server/offline_match.h"
#include "game/qorvale/server/tests/script_host_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr const char* kLoadout = R"({"form": "brawler"})";

// The states a match went through, for the stand-in of the post-match step.
std::vector<i32>* g_states = nullptr;

// The game data the tests' matches read: each slot its own alliance, and the chosen rows of the configuration's
// "match_length" (2, 1 or 5 rounds) and "round_length" (1 s or 100 s) tables.
i64 g_countRow = 0;
i64 g_lengthRow = 0;
i64 TestGameData(CQorServer*, const char* path, i64 def)
{
    CountServerHookCall(EQorServerHook::GameDataInt);
    if (const char* index = std::strstr(path, "slotalliances["); index != nullptr)
        return std::atoi(index + std::strlen("slotalliances["));
    if (std::strstr(path, "roundcountidx") != nullptr)
        return g_countRow;
    if (std::strstr(path, "roundlengthidx") != nullptr)
        return g_lengthRow;
    return def;
}

// Two human peers (lobby slots 0 and 1, guests) and a bot (lobby slot 2) whose players the start makes from the
// lobby, each of its own alliance; before a start the same players are seated directly.
class CMatchFlowTest : public CServerTest
{
protected:
    void Build(const char* phaseKeys, bool offline = false, const char* postmatchKeys = "")
    {
        std::string config = kTestCommonConfig;
        const std::string postmatch = R"("postmatch": {)";
        config.insert(config.find(postmatch) + postmatch.size(), postmatchKeys);
        config.insert(1,
                      std::string(R"("match_length": [[0, 2], [0, 1], [0, 5]], "round_length": [[0, 1], [0, 100]],)") +
                          phaseKeys);
        WriteJson(m_json, "common_config.json", config);
        MakeServer(offline);
        GetServerHooks().gameDataInt = &TestGameData;
        GetServerHooks().hasGameData = [](CQorServer*) { return true; };
        u64 ids[2] = {};
        humans[0] = AddPeer("a", 0, &ids[0]);
        humans[1] = AddPeer("b", 1, &ids[1]);
        for (u32 slot = 0; slot < 2; ++slot)
        {
            lobby.entrants[slot].ints["guest"] = 1;
            server->AddPlayer(slot, slot, ids[slot], false);
            server->match.lobbySlots[slot].words[0] = 2; // guest
        }
        lobby.entrants[2].joined = true;
        lobby.entrants[2].ints["bot"] = 1;
        lobby.entrants[2].strings["bot_lform"] = "{}";
        server->AddPlayer(2, 2, ~0ull, true);
        server->match.lobbySlots[2].words[0] = 3; // bot
        std::strcpy(server->match.loadouts[2].text, "{}");
    }
    // The host's start with the given rows of the round tables.
    void Start(i64 countRow, i64 lengthRow)
    {
        g_countRow = countRow;
        g_lengthRow = lengthRow;
        const u8 start = 0;
        DeliverServerMessage(server, 3, kPeerIdSelf, &start, 1);
        states.push_back(server->matchState);
        g_states = &states;
    }
    // One frame; the clients answer each new pre-round with ready and their choice and loadout.
    void Step()
    {
        Frame();
        for (u32 i = 0; i < 2; ++i)
        {
            const u64 preRounds = humans[i]->Of("SQorPreRound").size();
            if (preRounds > answered[i])
            {
                answered[i] = preRounds;
                humans[i]->SendClientReady();
                humans[i]->SendPreRoundClient(static_cast<u8>(i | 0x80 | (2 << 4)), kLoadout);
            }
        }
        if (states.empty() || states.back() != server->matchState)
            states.push_back(server->matchState);
    }
    // Steps until state (at most frames).
    bool RunUntil(i32 state, int frames)
    {
        for (int i = 0; i < frames && server->matchState != state; ++i)
            Step();
        return server->matchState == state;
    }
    std::vector<std::string> EventOrder(CTestPeer* peer, const std::vector<std::string>& names)
    {
        std::vector<std::string> out;
        for (const CTestPeer::SMessage& m : peer->received)
            for (const std::string& name : names)
                if (m.name == name)
                    out.push_back(name);
        return out;
    }

    CTestPeer* humans[2] = {};
    u64 answered[2] = {};
    std::vector<i32> states;
    // The players' cubes keep their descriptor for as long as the bodies live.
    CCubeMaker cubes;
};

const std::vector<std::string> kPhaseEvents = {
    "SQorPrepareMatch", "SQorLobbyOnStartGame", "SQorPreRound",       "SQorRoundState",  "SQorPreTransition",
    "SQorPreShow",      "SQorPlayRound",        "SQorPostRound",      "SQorAwardsState", "SQorServerEndGame",
    "SQorWinByForfeit", "SQorCreatePlayer",     "SQorPlayersPrepared"};

// The post-match show is built elsewhere; here its step notes the state and goes straight on to the awards.
void AwardsAfterPostMatch(CQorServer* server, f32)
{
    CountServerHookCall(EQorServerHook::StepPostMatch);
    g_states->push_back(server->matchState);
    server->BeginAwards();
}
} // namespace

TEST_F(CMatchFlowTest, TwoRoundsRunEveryPhaseInOrderAndEndInTheIdleStateWithNoPlayers)
{
    Build(R"("first_preround_time": 2.0, "preround_time": 2.0, "postround_time": 0.1,
             "awards": {"calculation_time": 0.1, "idle_time": 0.1},)");
    GetServerHooks().stepPostMatch = &AwardsAfterPostMatch;
    Start(0, 0);
    ASSERT_EQ(server->matchState, kMatchStateLoading);
    ASSERT_TRUE(RunUntil(kMatchStateIdle, 600));
    PumpFor(10);

    EXPECT_EQ(states, (std::vector<i32>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 7, 8, 9, 0}));
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::SetUpLevel), 2u);
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::SpawnPlayers), 2u);
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::SetUpPostMatch), 1u);
    for (CTestPeer* peer : humans)
    {
        const std::vector<std::string> round = {
            "SQorLobbyOnStartGame", "SQorPreRound",     "SQorRoundState",      "SQorPreTransition", "SQorCreatePlayer",
            "SQorCreatePlayer",     "SQorCreatePlayer", "SQorPlayersPrepared", "SQorPreShow",       "SQorPlayRound"};
        std::vector<std::string> expected = {"SQorPrepareMatch"};
        expected.insert(expected.end(), round.begin(), round.end());
        expected.push_back("SQorPostRound");
        expected.insert(expected.end(), round.begin(), round.end());
        expected.push_back("SQorAwardsState");
        expected.push_back("SQorServerEndGame");
        EXPECT_EQ(EventOrder(peer, kPhaseEvents), expected);

        const auto prepare = peer->Of("SQorPrepareMatch");
        ASSERT_EQ(prepare.size(), 1u);
        ASSERT_EQ(prepare[0].bytes.size(), 472u);
        // Round total 2, three players (3 - 1 in bits 3-5), the round length, the slot words from the lobby: slot 1
        // a guest of alliance 1, slot 2 a bot of alliance 2.
        EXPECT_EQ(ReadAt<u32>(prepare[0].bytes, 16), 2u | (2u << 3));
        EXPECT_EQ(ReadAt<f32>(prepare[0].bytes, 20), 1.0f);
        EXPECT_EQ(ReadAt<u64>(prepare[0].bytes, 24 + 1 * 56), 2u | (1u << 2));
        EXPECT_EQ(ReadAt<u64>(prepare[0].bytes, 24 + 2 * 56), 3u | (2u << 2));
        EXPECT_EQ(ReadAt<u64>(prepare[0].bytes, 24 + 3 * 56), 0x3cu) << "an empty slot";
        const struct
        {
            const char* name;
            u64 size;
        } sizes[] = {{"SQorLobbyOnStartGame", 28}, {"SQorPreRound", 4},       {"SQorPreRoundServer", 12},
                     {"SQorRoundState", 16450},    {"SQorPrePhaseServer", 4}, {"SQorPlayRound", 8},
                     {"SQorPostRound", 4}};
        for (const auto& s : sizes)
        {
            const auto messages = peer->Of(s.name);
            ASSERT_FALSE(messages.empty()) << s.name;
            for (const auto& m : messages)
                EXPECT_EQ(m.bytes.size(), s.size) << s.name;
        }
        // The second round's messages carry round 1 of 2.
        const auto play = peer->Of("SQorPlayRound");
        ASSERT_EQ(play.size(), 2u);
        EXPECT_EQ(ReadAt<u16>(play[1].bytes, 4), 1u);
        EXPECT_EQ(ReadAt<u16>(play[1].bytes, 6), 2u);
        const auto roundState = peer->Of("SQorRoundState");
        // Slot 1's loadout block: packed word bit 0 (loadout present), class 2 in bits 1-3, levels 1, then the text.
        const u64 block1 = 2 + 2056;
        EXPECT_EQ(ReadAt<u64>(roundState[0].bytes, block1), 1u | (2u << 1) | (1u << 9) | (1ull << 25));
        EXPECT_STREQ(reinterpret_cast<const char*>(roundState[0].bytes.data() + block1 + 8), kLoadout);
    }
    EXPECT_EQ(server->GetPlayer(0), nullptr);
    EXPECT_EQ(server->GetPlayer(2), nullptr);
    u64 entities = 0;
    server->GetRootEntityTable().ForEach([&](u64, SQorEntity&) { ++entities; });
    EXPECT_EQ(entities, 0u);
}

// The game's scripts of the data tree through a whole match: the time scaler lives only while a round is played
// (and until the post-match set-up that follows the last), the disasters strike twice a round between its play and its end, and the
// match reset hands the disasters a fresh match.
TEST_F(CMatchFlowTest, TheServerScriptsFollowTheRoundsOfAMatch)
{
    CServerScriptHost scripts;
    scripts.Install();
    // The server goes before the host its destructor unloads scripts from.
    struct SCleanUp
    {
        CQorServer** server;
        CServerScriptHost* scripts;
        ~SCleanUp()
        {
            if (*server != nullptr)
                DeleteFromCurrent(*server);
            *server = nullptr;
            scripts->Uninstall();
        }
    } cleanUp{&server, &scripts};
    Build(R"("first_preround_time": 0.5, "preround_time": 0.5, "postround_time": 0.1,
             "awards": {"calculation_time": 0.1, "idle_time": 0.1},)");
    CServerScriptHost::Server() = server;
    GetServerHooks().stepPostMatch = &AwardsAfterPostMatch;
    scripts.Run();
    CSquirrelScript* disasters = scripts.Script("disasters");
    ASSERT_NE(disasters, nullptr);
    // Short disasters that fit the 1 s rounds: announced at 0.233 s and 0.567 s.
    ASSERT_TRUE(disasters->SetFloat("warning", 0.1f));
    ASSERT_TRUE(disasters->SetFloat("duration", 0.1f));

    Start(0, 0);
    bool scalerInPlay = false;
    std::vector<i32> scalerOutsidePlay;
    for (int i = 0; i < 900 && server->matchState != kMatchStateIdle; ++i)
    {
        Step();
        scripts.Run();
        const bool loaded = scripts.link->HasScript("timescaler");
        if (server->matchState == kMatchStatePlaying)
            scalerInPlay |= loaded;
        else if (loaded && server->matchState != kMatchStateMatchEnding)
            scalerOutsidePlay.push_back(server->matchState);
    }
    ASSERT_EQ(server->matchState, kMatchStateIdle);
    PumpFor(10);
    EXPECT_TRUE(scalerInPlay);
    EXPECT_TRUE(scalerOutsidePlay.empty()) << "in state " << scalerOutsidePlay.front();
    EXPECT_FALSE(scripts.link->HasScript("timescaler"));
    EXPECT_FALSE(CServerScriptHost::Calls().scales.empty());
    EXPECT_FLOAT_EQ(server->timeScale, 1.0f);

    ASSERT_EQ(CServerScriptHost::Calls().disasters.size(), 4u);
    EXPECT_EQ(CServerScriptHost::Calls().disasters[0].kind, "quake");
    EXPECT_EQ(CServerScriptHost::Calls().disasters[2].kind, "gale") << "round 1 starts at the next kind";
    const std::vector<std::string> expected = {"SQorPlayRound", "SQorDisasterBegin", "SQorDisasterBegin",
                                               "SQorPostRound", "SQorPlayRound",     "SQorDisasterBegin",
                                               "SQorDisasterBegin", "SQorAwardsState"};
    for (CTestPeer* peer : humans)
        EXPECT_EQ(EventOrder(peer, {"SQorPlayRound", "SQorDisasterBegin", "SQorPostRound", "SQorAwardsState"}),
                  expected);
    scripts.Run();
    EXPECT_EQ(disasters->GetInteger("executed", -1, true), 0) << "the reset starts a fresh match";
    EXPECT_EQ(scripts.Errors(), 0u);
}

// Installs an offline match with settings parsed from JSON text for a scope, and removes it at the end.
class COfflineMatchScope
{
public:
    COfflineMatchScope(const char* settingsText, bool spawned)
    {
        EXPECT_EQ(m_settings.ParseText(settingsText, std::strlen(settingsText)), kOk) << settingsText;
        Install(spawned);
    }
    ~COfflineMatchScope() { SetQorOfflineMatch(nullptr); }
    // Installs the same settings again, spawned offline or not.
    void Install(bool spawned)
    {
        m_match = {spawned, &m_settings};
        SetQorOfflineMatch(&m_match);
    }

private:
    CJson m_settings;
    SQorOfflineMatch m_match;
};

// An offline match the scripts spawned with rounds without end, no tribs and no disasters: the round never ends
// by its time, only the scripts' restart ends it, and the next round keeps the number.
TEST_F(CMatchFlowTest, RoundsWithoutEndLastUntilTheScriptsRestartThem)
{
    const COfflineMatchScope offline(R"({"no_rounds": true, "no_tribs": true, "options": {"disasters": false}})",
                                     true);
    Build(R"("first_preround_time": 0.2, "preround_time": 0.2, "postround_time": 3.0,)", true);
    // The game type has tribs and powers; the offline settings take the tribs away.
    GetServerHooks().gameDataInt = [](CQorServer* server, const char* path, i64 def) -> i64
    {
        if (std::strstr(path, "|tribs") != nullptr || std::strstr(path, "|powers") != nullptr)
            return 1;
        return TestGameData(server, path, def);
    };
    Start(0, 0);
    ASSERT_TRUE(RunUntil(kMatchStatePlaying, 300));
    EXPECT_TRUE(std::isinf(server->match.roundLength));
    EXPECT_EQ(server->match.roundFlags & 7, 1u | CQorServer::kRoundFlagDisastersOff) << "powers stay on";
    for (int i = 0; i < 120; ++i)
        Step();
    EXPECT_EQ(server->matchState, kMatchStatePlaying) << "two seconds into a round of one";

    server->RestartOfflineRound();
    EXPECT_EQ(server->matchState, kMatchStatePostRound);
    EXPECT_FLOAT_EQ(server->phaseTimer, CQorServer::kEndlessPostRoundLength);
    ASSERT_TRUE(RunUntil(kMatchStatePlaying, 300));
    EXPECT_EQ(server->match.roundNumber, 0u) << "the round keeps its number";
    PumpFor(5);
    EXPECT_EQ(humans[0]->Of("SQorPlayRound").size(), 2u);
}

// An offline match spawned without a chooser goes through the pre-transition and the pre-show at once, however
// long the configuration makes them; the same settings on a match not spawned offline keep their lengths.
class CNoChooserTest : public CMatchFlowTest
{
protected:
    // Runs a match to its pre-transition with 30-second transition and show phases; true when it then reaches
    // play within a second of frames.
    bool ReachesPlayAtOnce(bool spawned)
    {
        const COfflineMatchScope offline(R"({"no_chooser": true})", spawned);
        Build(R"("first_preround_time": 0.2, "preround_time": 0.2, "pretransition_time": 30.0,
                 "preshow_time": 30.0,)",
              true);
        Start(0, 0);
        if (!RunUntil(kMatchStatePreTransition, 300))
        {
            ADD_FAILURE() << "no pre-transition";
            return false;
        }
        EXPECT_EQ(server->phaseTimer == 0.0f, spawned) << server->phaseTimer;
        // The queued spawning still runs before the pre-transition leaves: a second of frames is enough for that
        // but not for the configured 30 seconds of either phase.
        return RunUntil(kMatchStatePlaying, 60);
    }
};

TEST_F(CNoChooserTest, SpawnedOfflineTheTransitionAndTheShowTakeNoTime)
{
    EXPECT_TRUE(ReachesPlayAtOnce(true));
}

TEST_F(CNoChooserTest, NotSpawnedOfflineTheSettingIsNotRead)
{
    EXPECT_FALSE(ReachesPlayAtOnce(false));
    EXPECT_EQ(server->matchState, kMatchStatePreTransition);
}

TEST_F(CMatchFlowTest, TheRestartEndsOnlyAnOfflineMatchOfRoundsWithoutEnd)
{
    // Not spawned offline: the settings are not read and rounds keep their length.
    COfflineMatchScope offline(R"({"no_rounds": true})", false);
    Build(R"("first_preround_time": 0.2, "preround_time": 0.2,)", true);
    Start(1, 1);
    ASSERT_TRUE(RunUntil(kMatchStatePlaying, 300));
    EXPECT_EQ(server->match.roundLength, 100.0f);
    server->RestartOfflineRound();
    EXPECT_EQ(server->matchState, kMatchStatePlaying);
    // Spawned offline but hosted online: the restart does nothing either.
    offline.Install(true);
    server->flags = (server->flags & ~CQorServer::kFlagOffline) | CQorServer::kFlagOnline;
    server->RestartOfflineRound();
    EXPECT_EQ(server->matchState, kMatchStatePlaying);
}

TEST_F(CMatchFlowTest, ZeroPhaseLengthsEndEachPhaseOnItsFirstStepAndASingleRoundEndsTheMatch)
{
    // Offline, so that the bot plays on once the humans, whose answers come too late, leave at the pre-round.
    Build("", true);
    Start(1, 0);
    // The level set-up yields between its stages, so Loading spans a few frames.
    for (int i = 0; i < 10 && server->matchState <= kMatchStateLoading; ++i)
        Step();
    std::vector<i32> perFrame = {server->matchState};
    Step();
    perFrame.push_back(server->matchState);
    // The queued spawning builds each player's class configuration, which yields its fiber between values.
    for (int i = 0; i < 20 && server->matchState == kMatchStatePreTransition; ++i)
        Step();
    for (int i = 0; i < 2; ++i)
    {
        perFrame.push_back(server->matchState);
        Step();
    }
    // Loading leaves once the queued level set-up ran; the pre-round's timer drops below 0 on its first step;
    // the pre-transition leaves once the queued spawning ran; the pre-show on its first step.
    EXPECT_EQ(perFrame[0], kMatchStatePreRound);
    EXPECT_EQ(perFrame[1], kMatchStatePreTransition);
    EXPECT_EQ(perFrame[2], kMatchStatePreShow);
    EXPECT_EQ(perFrame[3], kMatchStatePlaying);
    ASSERT_TRUE(RunUntil(kMatchStateMatchEnding, 10) || server->matchState == kMatchStatePostMatch);
    EXPECT_EQ(std::count(states.begin(), states.end(), kMatchStatePostRound), 0) << "round total 1: 5 goes to 7";
}

// The humans answer ready and chosen at once; the bot has no peer to answer for it, so it is ready and chosen by
// itself and the pre-round ends without waiting for its timer.
TEST_F(CMatchFlowTest, ABotIsReadyAndChosenSoAnsweredHumansStartTheRoundBeforeThePreRoundTimer)
{
    Build(R"("first_preround_time": 30.0, "preround_time": 30.0, "postround_time": 0.1,)");
    Start(0, 0);
    ASSERT_TRUE(RunUntil(kMatchStatePreRound, 60));
    ASSERT_TRUE(RunUntil(kMatchStatePreTransition, 120)) << "the pre-round waited past two seconds of its 30";
    const SQorPlayerRecord* bot = server->GetPlayer(2);
    ASSERT_NE(bot, nullptr);
    EXPECT_TRUE(bot->ready);
    EXPECT_TRUE(bot->chosen);
}

TEST_F(CMatchFlowTest, OnlyTheHostStartsAndOnlyAnIdleMatch)
{
    Build("");
    u64 peerId = broadcaster->NextPeer(kPeerIdSelf);
    const u8 start = 0;
    DeliverServerMessage(server, 3, peerId, &start, 1);
    EXPECT_EQ(server->matchState, kMatchStateIdle);
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::ConfigureMatch), 0u);
    Start(0, 0);
    EXPECT_EQ(server->matchState, kMatchStateLoading);
    server->matchState = kMatchStatePlaying;
    Start(0, 0);
    EXPECT_EQ(server->matchState, kMatchStatePlaying);
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::ConfigureMatch), 1u);
}

TEST_F(CMatchFlowTest, APreRoundAnswerSetsOnlyItsOwnSlotWithABoundedLoadout)
{
    Build("");
    const u64 idA = server->GetPlayer(0)->connection.peerId;
    server->matchState = kMatchStatePreRound;
    lobby.entrants[0].ints["profile_stats|PlayerLevel"] = -1;
    lobby.entrants[0].ints["profile_stats|PrestigeRank"] = 7;
    std::vector<u8> payload(1 + 5000, 'x');
    payload[0] = 0x80 | (5 << 4) | 0;
    DeliverServerMessage(server, 9, idA, payload.data(), payload.size());
    const SQorLoadout& loadout = server->match.loadouts[0];
    EXPECT_EQ(std::strlen(loadout.text), 2047u);
    EXPECT_EQ(loadout.packed, (5u << 1) | (0xFFFFull << 9) | (7ull << 25));
    EXPECT_TRUE(server->GetPlayer(0)->chosen);

    struct SCase
    {
        const char* what;
        u8 first;
    };
    const SCase cases[] = {{"another peer's slot", 0x81}, {"slot 8 or more (bit 3)", 0x88}, {"the bot's slot", 0x82}};
    for (const SCase& c : cases)
    {
        const u8 bytes[3] = {c.first, 'y', 0};
        const u32 slot = c.first & 15;
        const SQorLoadout before = slot < 8 ? server->match.loadouts[slot] : SQorLoadout();
        DeliverServerMessage(server, 9, idA, bytes, sizeof(bytes));
        if (slot < 8)
        {
            EXPECT_STREQ(server->match.loadouts[slot].text, before.text) << c.what;
            EXPECT_EQ(server->match.loadouts[slot].packed, before.packed) << c.what;
        }
    }
    EXPECT_FALSE(server->GetPlayer(1)->chosen);
    // Outside the pre-round nothing changes.
    server->matchState = kMatchStatePreShow;
    const u8 late[3] = {0x00, 'z', 0};
    DeliverServerMessage(server, 9, idA, late, sizeof(late));
    EXPECT_EQ(server->match.loadouts[0].text[0], 'x');
}

TEST_F(CMatchFlowTest, TheLastConnectedAllianceWinsByForfeitAndTheMatchEndsWithRoundsLeft)
{
    Build(R"("earlyout_delay": 0.5, "first_preround_time": 2.0,)");
    Start(2, 1);
    ASSERT_TRUE(RunUntil(kMatchStatePlaying, 300));
    // One disconnection leaves two alliances (a human and the bot): nothing starts.
    GetServerHooks().disconnectPlayer(server, server->GetPlayer(1)->connection.peerId, 1);
    Step();
    EXPECT_TRUE(std::isinf(server->endCountdown));
    // The bot goes too: slot 0's alliance is the only one left.
    server->GetPlayer(2)->connection.dropped = true;
    Step();
    EXPECT_FLOAT_EQ(server->endCountdown, 0.5f - 1.0f / 60.0f) << "set and counted down in the same step";
    ASSERT_TRUE(RunUntil(kMatchStatePostMatch, 60));
    PumpFor(5);
    const auto forfeits = humans[0]->Of("SQorWinByForfeit");
    ASSERT_EQ(forfeits.size(), 1u);
    EXPECT_EQ(ReadAt<i64>(forfeits[0].bytes, 0), 0) << "slot 0's alliance";
    EXPECT_EQ(std::count(states.begin(), states.end(), kMatchStatePostRound), 0);
    EXPECT_EQ(server->match.roundNumber, 0u);
}

TEST_F(CMatchFlowTest, AClosedLobbyEndsTheGameAtTheAwards)
{
    Build("");
    lobby.closedLobby = 1;
    server->BeginAwards();
    PumpFor(5);
    EXPECT_EQ(server->matchState, kMatchStateIdle);
    EXPECT_EQ(humans[0]->Of("SQorAwardsState").size(), 0u);
    EXPECT_EQ(humans[0]->Of("SQorServerEndGame").size(), 1u);
    EXPECT_EQ(GetServerHookCalls(EQorServerHook::AwardTrophy), 2u) << "match_complete for each human";
}

TEST_F(CMatchFlowTest, TheEndOfTheGameReachesLobbyMembersOutsideTheMatch)
{
    Build("");
    const u64 idB = server->GetPlayer(1)->connection.peerId;
    broadcaster->GetPeerGroups(idB) = 2;
    server->EndGame();
    PumpFor(5);
    EXPECT_EQ(humans[1]->Of("SQorServerEndGame").size(), 1u);
    EXPECT_EQ(humans[0]->Of("SQorServerEndGame").size(), 1u);
}

TEST_F(CMatchFlowTest, TheStartSeatsTheLobbysEntrantsAndAdmitsOnlyTheLobbysPeers)
{
    Build("");
    // Peer b was never admitted by the lobby (group bit 2 clear) but holds the match bit.
    const u64 idB = server->GetPlayer(1)->connection.peerId;
    broadcaster->GetPeerGroups(idB) = kQorPeerGroupMatch;
    lobby.entrants[2].strings["bot_lform"] = std::string(3000, 'f');
    lobby.entrants[2].ints["bot_class"] = -1;
    Start(0, 0);
    PumpFor(5);
    EXPECT_EQ(humans[0]->Of("SQorServerJoinAccepted").size(), 1u);
    EXPECT_EQ(humans[1]->Of("SQorServerJoinAccepted").size(), 0u);
    EXPECT_EQ(broadcaster->GetPeerGroups(idB) & kQorPeerGroupMatch, 0u);
    ASSERT_NE(server->GetPlayer(2), nullptr);
    EXPECT_EQ(server->GetPlayer(2)->Alliance(), 2u);
    EXPECT_EQ(std::strlen(server->match.loadouts[2].text), 2047u) << "a bot's form text stays within its block";
    EXPECT_EQ((server->match.loadouts[2].packed >> 1) & 0xFF, 255u);
    EXPECT_EQ(server->match.roundTotal, 2u);
    EXPECT_EQ(server->match.roundLength, 1.0f);
    EXPECT_EQ(server->match.roundFlags & 3, 3u) << "no tribs, no powers in the game type";
}

TEST_F(CMatchFlowTest, WithoutTheGamesDataTheMatchEndGoesStraightToTheAwards)
{
    Build("");
    GetServerHooks().hasGameData = [](CQorServer*) { return false; };
    server->matchState = kMatchStatePlaying;
    server->BeginMatchEnd();
    EXPECT_EQ(server->matchState, kMatchStateMatchEnding);
    Step();
    EXPECT_EQ(server->matchState, kMatchStateAwards) << "no stage for the show: state 7 is left for the awards";
    PumpFor(5);
    EXPECT_EQ(humans[0]->Of("SQorAwardsState").size(), 1u);
}

TEST_F(CMatchFlowTest, PostMatchGroupsHangOnArcsNeighboursSpacingApart)
{
    // The test configuration's arcs: spacing 4, opening 90 degrees.
    Build("");
    for (u32 slot = 0; slot < 3; ++slot)
    {
        server->GetPlayer(slot)->entityId = AddBodyEntity(server, cubes.Make(server->GetZone(), {0, 0, 0}))->id;
    }
    server->postMatchPoint = {3.0f, 0.0f, -2.0f};
    const u32 one[1] = {2};
    server->PlacePostMatchGroup(one, 1, 0);
    EXPECT_EQ(server->GetPlayer(2)->postMatchAnchor.x, 3.0f);
    EXPECT_EQ(server->GetPlayer(2)->postMatchAnchor.z, -2.0f);
    EXPECT_EQ(server->groupArcRadii[0], 0.0f);

    const u32 two[2] = {0, 1};
    server->PlacePostMatchGroup(two, 2, 5);
    const CVector3 a = server->GetPlayer(0)->postMatchAnchor;
    const CVector3 b = server->GetPlayer(1)->postMatchAnchor;
    EXPECT_NEAR(std::hypot(a.x - b.x, a.z - b.z), 4.0f, 1e-4f);
    EXPECT_NEAR(server->groupArcRadii[5], 4.0f / (2.0f * std::sin(kPi / 4.0f)), 1e-4f)
        << "a sixth group keeps its radius";
    EXPECT_EQ((server->GetPlayer(1)->flags >> 41) & 0xF, 5u);
    PumpFor(5);
    EXPECT_EQ(humans[0]->Of("SQorRevivePlayer").size(), 3u);
}

TEST_F(CMatchFlowTest, ThePostMatchStateReportsTheDropsTheCurrentGroupAndItsArc)
{
    Build(R"("assets": {"t_power": {"compound": {"player_power": "speed"}}},)");
    for (u32 slot = 0; slot < 3; ++slot)
    {
        server->GetPlayer(slot)->entityId = AddBodyEntity(server, cubes.Make(server->GetZone(), {0, 0, 0}))->id;
        server->match.lobbySlots[slot].words[0] = (server->match.lobbySlots[slot].words[0] & 3) | (slot << 2);
        server->slotStats[slot].Find(ZYR_SYM("PlayScore"))->SetInt(10 - slot);
        server->slotStats[slot].Find(ZYR_SYM("ModeScore"))->SetInt(10 - slot);
    }
    // Leftovers: a power pick-up lying about goes, one a player holds stays, a plain prop stays.
    auto place = [&](const char* asset, i32 owner)
    {
        SQorEntity* entity = AddBodyEntity(server, cubes.Make(server->GetZone(), {5, 0, 5}));
        std::snprintf(entity->assetName, sizeof(entity->assetName), "%s", asset);
        entity->ownerSlot = owner;
        return entity->id;
    };
    const u64 lying = place("t_power", -1);
    const u64 held = place("t_power", 1);
    const u64 prop = place("t_crate", -1);

    server->matchState = kMatchStateMatchEnding;
    server->SetUpPostMatch();
    ASSERT_EQ(server->matchState, kMatchStatePostMatch);
    EXPECT_EQ(server->FindEntity(lying), nullptr);
    EXPECT_NE(server->FindEntity(held), nullptr);
    EXPECT_NE(server->FindEntity(prop), nullptr);

    // A keyed state replaces the one not yet sent: each goes out before the next.
    PumpFor(3);
    server->postMatchPoint = {1.0f, 2.0f, 3.0f};
    for (int i = 0; i < 3; ++i)
    {
        server->UpdatePostMatch(1.0f);
        PumpFor(3);
    }
    const auto states = humans[0]->Of("SQorPostMatchServer");
    ASSERT_EQ(states.size(), 4u);
    for (const auto& m : states)
    {
        ASSERT_EQ(m.bytes.size(), 28u);
        EXPECT_EQ(m.key, ZYR_SYM("postmatch").Value());
        EXPECT_TRUE(std::isinf(ReadAt<f32>(m.bytes, 4))) << "no final pose yet";
    }
    // The set-up: three groups, none dropped, group 3 current and not the one reported (15).
    EXPECT_EQ(ReadAt<u32>(states[0].bytes, 8), 3u << 24);
    // Each later step drops the next group, from the last; the arc origin goes along.
    EXPECT_EQ(ReadAt<u32>(states[1].bytes, 8) & 0xFF, 1u << 2);
    EXPECT_EQ(ReadAt<u32>(states[2].bytes, 8) & 0xFF, (1u << 2) | (1u << 1));
    EXPECT_EQ((ReadAt<u32>(states[2].bytes, 8) >> 24) & 0xF, 1u);
    EXPECT_EQ(ReadAt<u32>(states[3].bytes, 8) & 0xFF, 7u);
    EXPECT_EQ(ReadAt<f32>(states[3].bytes, 12), 1.0f);
    EXPECT_EQ(ReadAt<f32>(states[3].bytes, 20), 3.0f);
    EXPECT_EQ(ReadAt<f32>(states[3].bytes, 24), server->groupArcRadii[0]);
}

TEST_F(CMatchFlowTest, TheShowDropsTheGroupsFromTheLastToTheWinnersAndAMissingLandingTimesOut)
{
    struct SCase
    {
        const char* what;
        bool winnersLand;
        int steps; // one-second steps from the set-up to the awards
    };
    const SCase cases[] = {
        {"the winners land", true, 5},
        {"no landing: the wait times out", false, 4 + static_cast<int>(CQorServer::kWinnersLandingTimeout)}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (server == nullptr)
            Build("");
        for (u32 slot = 0; slot < 3; ++slot)
            server->match.lobbySlots[slot].words[0] &= 3;
        for (u32 slot = 0; slot < 3; ++slot)
        {
            server->GetPlayer(slot)->entityId = AddBodyEntity(server, cubes.Make(server->GetZone(), {0, 0, 0}))->id;
            server->match.lobbySlots[slot].words[0] |= static_cast<u64>(slot) << 2;
            server->slotStats[slot].Find(ZYR_SYM("PlayScore"))->SetInt(10 - slot);
            server->slotStats[slot].Find(ZYR_SYM("ModeScore"))->SetInt(10 - slot);
        }
        server->matchState = kMatchStateMatchEnding;
        server->SetUpPostMatch();
        ASSERT_EQ(server->matchState, kMatchStatePostMatch);
        ASSERT_EQ(server->matchFlags & 0xF, 3u) << "three alliances of ranks 1, 2 and 3: three groups";
        EXPECT_EQ((server->GetPlayer(0)->flags >> 41) & 0xF, 0u) << "the winner is group 0";
        EXPECT_EQ((server->GetPlayer(2)->flags >> 41) & 0xF, 2u);
        int steps = 0;
        std::vector<u32> dropped;
        while (server->matchState == kMatchStatePostMatch && steps < 100)
        {
            server->UpdatePostMatch(1.0f);
            ++steps;
            for (u32 slot = 0; slot < 3; ++slot)
                if ((server->GetPlayer(slot)->flags & SQorPlayerRecord::kPostMatchActivated) != 0 &&
                    std::find(dropped.begin(), dropped.end(), slot) == dropped.end())
                    dropped.push_back(slot);
            if (c.winnersLand && dropped.size() == 3)
                server->GetPlayer(0)->flags |= SQorPlayerRecord::kPostMatchLanded;
        }
        EXPECT_EQ(dropped, (std::vector<u32>{2, 1, 0})) << "the last group first, the winners last";
        EXPECT_EQ(server->matchState, kMatchStateAwards);
        EXPECT_EQ(steps, c.steps);
        // The next case seats the same players again.
        server->EndGame();
        for (u32 slot = 0; slot < 2; ++slot)
            server->AddPlayer(slot, slot, lobby.entrants[slot].peer, false);
        server->AddPlayer(2, 2, ~0ull, true);
    }
}

// The show camera stands so that its target is at x 6, z -1: camera x 6, forward (0, 1) and scale 1.
f64 ShowCamera(CQorServer*, const char* path, f64 def)
{
    return std::strstr(path, "camera|position[0]") != nullptr ? 6.0 : def;
}

TEST_F(CMatchFlowTest, EarlierGroupsAreKickedOutwardOnceTheNextHasLandedAndSettleOnlyClearOfOthers)
{
    struct SCase
    {
        const char* what;
        const char* keys;
        u32 kickedAt; // the current group of the step that kicks the last group
    };
    // Each player is alone in its group, so its arc position is the origin and the kick follows the arc's facing,
    // (0, 0, 1), tilted 30 degrees up.
    const SCase cases[] = {
        {"the group below the kick altitude has landed: the group before it goes",
         R"("kick_altitude": 100.0, "kick_angle": 30.0, "kick_magnitude": 6.0, "kick_contact_delay": 0.25,)", 1},
        {"never landed: only the group two above is kicked",
         R"("kick_altitude": -100.0, "kick_angle": 30.0, "kick_magnitude": 6.0, "kick_contact_delay": 0.25,)", 0}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (server != nullptr)
        {
            // A fresh server and peers for the next configuration.
            TearDown();
            SetUp();
        }
        Build("", false, c.keys);
        GetServerHooks().gameDataReal = &ShowCamera;
        for (u32 slot = 0; slot < 3; ++slot)
        {
            SQorEntity* entity = AddBodyEntity(server, cubes.Make(server->GetZone(), {0, 0, 0}));
            server->GetPlayer(slot)->entityId = entity->id;
            // The ground probe found the floor half a unit below.
            entity->probeNormal = {0.0f, 1.0f, 0.0f};
            entity->probePoint = {0.0f, -0.5f, 0.0f};
            server->match.lobbySlots[slot].words[0] = (server->match.lobbySlots[slot].words[0] & 3) | (slot << 2);
            server->slotStats[slot].Find(ZYR_SYM("PlayScore"))->SetInt(10 - slot);
            server->slotStats[slot].Find(ZYR_SYM("ModeScore"))->SetInt(10 - slot);
        }
        server->matchState = kMatchStateMatchEnding;
        server->SetUpPostMatch();
        ASSERT_EQ(server->matchFlags & 0xF, 3u);
        SQorPlayerRecord* last = server->GetPlayer(2);
        SQorEntity* lastEntity = server->FindEntity(last->entityId);
        CPhBody* lastRoot = PhGetBody(lastEntity->GetRootBodyHandle());

        u32 kickedAt = 99;
        for (int step = 0; step < 4 && kickedAt == 99; ++step)
        {
            const u32 current = server->matchFlags & 0xF;
            server->UpdatePostMatch(0.125f);
            if ((last->flags & SQorPlayerRecord::kPostMatchKicked) != 0)
                kickedAt = current;
        }
        EXPECT_EQ(kickedAt, c.kickedAt);
        EXPECT_EQ(server->GetPlayer(0)->flags & SQorPlayerRecord::kPostMatchKicked, 0u) << "the winners stay";
        lastRoot->UpdateLinearVelocity();
        const f32 kick[3] = {0.0f, 3.0f, 6.0f * std::cos(kPi / 6.0f)};
        EXPECT_NEAR(lastRoot->linearVelocity.x, kick[0], 1e-4f);
        EXPECT_NEAR(lastRoot->linearVelocity.y, kick[1], 1e-4f);
        EXPECT_NEAR(lastRoot->linearVelocity.z, kick[2], 1e-4f);
        EXPECT_NE(server->match.playerStates[2].words[0] & (1u << 27), 0u) << "contact flag while its delay runs";
        EXPECT_EQ(last->kickContactTimer, 0.125f);

        // A player still hanging faces the camera target from its arc position.
        SQorEntity* winner = server->GetPlayerEntity(0);
        CPhBody* winnerRoot = PhGetBody(winner->GetRootBodyHandle());
        EXPECT_EQ(winnerRoot->GetShapeStiffness(), 1.0f);
        winner->ApplyShapingForces();
        winnerRoot->FitOrientation();
        CVector3 forward;
        QuatRotateVector(&forward, CVector3{0.0f, 0.0f, 1.0f}, winnerRoot->orientation);
        EXPECT_NEAR(forward.x, 6.0f / std::sqrt(37.0f), 1e-3f);
        EXPECT_NEAR(forward.z, -1.0f / std::sqrt(37.0f), 1e-3f);

        // Settling: only on the ground, once the contact delay ran out, outside pending attacks and clear of the
        // other players' ground circles.
        lastEntity->flags |= SQorEntity::kFlagStanding;
        server->UpdatePostMatch(0.125f);
        server->UpdatePostMatch(0.125f);
        EXPECT_EQ(lastRoot->GetShapeStiffness(), 0.0f) << "a kicked player no longer holds its pose";
        EXPECT_EQ(server->match.playerStates[2].words[0] & (1u << 27), 0u) << "the contact delay ran out";
        EXPECT_EQ(last->flags & SQorPlayerRecord::kPostMatchHeld, 0u) << "still touching the others";
        EXPECT_NE(last->flags & SQorPlayerRecord::kPostMatchKicked, 0u);
        lastRoot->Displace({10.0f, 0.0f, -3.0f}, false);
        SQorChargeCollision attack{};
        attack.idA = server->GetPlayerEntity(1)->id;
        attack.idB = lastEntity->id;
        server->chargeCollisions.Add(attack);
        server->UpdatePostMatch(0.125f);
        EXPECT_EQ(last->flags & SQorPlayerRecord::kPostMatchHeld, 0u) << "in a pending attack";
        server->chargeCollisions.Clear();
        lastEntity->flags |= SQorEntity::kFlagStanding;
        lastRoot->UpdateCentre();
        const CVector3 settledAt = lastRoot->centre;
        server->UpdatePostMatch(0.125f);
        ASSERT_NE(last->flags & SQorPlayerRecord::kPostMatchHeld, 0u);
        EXPECT_NEAR(last->postMatchAnchor.x, settledAt.x, 0.05f);
        EXPECT_NEAR(last->postMatchAnchor.z, settledAt.z, 0.05f);
    }
}

TEST_F(CMatchFlowTest, TheAwardsCountdownIsUnknownUntilItsIdleTimeRuns)
{
    Build(R"("awards": {"calculation_time": 0.1, "idle_time": 0.3},)");
    humans[0]->Listen("SQorAwardsServerUpdate");
    server->BeginAwards();
    Frame();
    PumpFor(3);
    auto updates = humans[0]->Of("SQorAwardsServerUpdate");
    ASSERT_FALSE(updates.empty());
    ASSERT_EQ(updates.back().bytes.size(), 4u);
    EXPECT_EQ(ReadAt<f32>(updates.back().bytes, 0), std::numeric_limits<f32>::infinity()) << "the first countdown";
    for (int i = 0; i < 9; ++i)
        Frame(0.02f);
    PumpFor(3);
    updates = humans[0]->Of("SQorAwardsServerUpdate");
    const f32 left = ReadAt<f32>(updates.back().bytes, 0);
    EXPECT_GT(left, 0.0f);
    EXPECT_LE(left, 0.3f);
    ASSERT_TRUE(RunUntil(kMatchStateIdle, 100));
}
