// The match client running the front end's form chooser over loopback: with the factory installed, the chooser
// phase gives each local player a chooser, the player's button presses choose the second form and mark ready,
// the server takes that loadout and the ready mark, and the round's start removes the chooser; the next round opens
// a new chooser.
#include "game/qorvale/client/input_actions.h"
#include "game/qorvale/client/qor_client.h"
#include "game/qorvale/client/tests/client_test_support.h"
#include "game/qorvale/client/client_frame_hooks.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/frontend/chooser_stage.h"
#include "game/qorvale/frontend/client_chooser.h"
#include "game/qorvale/server/tests/level_test_support.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "json/json.h"
#include "memory/allocator_set.h"
#include "memory/tests/counting_allocator.h"

#include <gtest/gtest.h>
#if defined(ZYR_ASAN)
#include <sanitizer/allocator_interface.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace NZyrQorTest
{
namespace
{
constexpr const char* kOtherLoadout = R"({"form": "brawler", "resource": {"scene": "brawler_scene"}})";
// The user's two loadouts; the second one is told apart by its tag.
constexpr const char* kProfile = R"({"loadout": [{"form": "brawler", "resource": {"scene": "brawler_scene"}},
    {"form": "brawler", "resource": {"scene": "brawler_scene"}, "tag": "second"}]})";

i64 MatchGameData(CQorServer*, const char* path, i64 def)
{
    if (const char* index = std::strstr(path, "slotalliances["); index != nullptr)
        return std::atoi(index + std::strlen("slotalliances["));
    if (std::strstr(path, "roundcountidx") != nullptr || std::strstr(path, "roundlengthidx") != nullptr)
        return 0;
    return def;
}

class CClientChooserTest : public CServerTest
{
protected:
    // withSecond: a second local player of the same program plays slot 2 on its own device; profileText is the
    // user's profile.
    void Build(bool withProfile, bool withSecond = false, const char* profileText = kProfile)
    {
        std::string config = kTestCommonConfig;
        config.insert(1, "\"match_length\": [[0, " + std::to_string(rounds) +
                             "]], \"round_length\": [[0, 1]], \"first_preround_time\": 4.0,"
                             " \"preround_time\": 4.0, \"postround_time\": 0.1,"
                             " \"awards\": {\"calculation_time\": 0.1, \"idle_time\": 0.1},");
        WriteJson(m_json, "common_config.json", config);
        // The preshow lineup stands its friends 3 units behind the focus.
        WriteJson(m_json, "client_config.json",
                  R"({"hud": {"update_lag": 500}, "chooser": {"default": {"preshow": {"frienddist_show": [0, 3, 8, 3]}}}})");
        MakeServer(false);
        GetServerHooks().gameDataInt = &MatchGameData;
        GetServerHooks().hasGameData = [](CQorServer*) { return true; };
        SetQorGameData(&data);
        u64 ids[2] = {};
        peers[0] = AddPeer("guest", 0, &ids[0]);
        peers[1] = AddPeer("other", 1, &ids[1]);
        for (u32 slot = 0; slot < 2; ++slot)
        {
            lobby.entrants[slot].ints["guest"] = 1;
            server->AddPlayer(slot, slot, ids[slot], false);
            server->match.lobbySlots[slot].words[0] = 2;
        }
        if (withSecond)
        {
            lobby.Admit(2, ids[0], broadcaster);
            lobby.entrants[2].ints["guest"] = 1;
            server->AddPlayer(2, 2, ids[0], false);
            server->match.lobbySlots[2].words[0] = 2;
        }
        ASSERT_EQ(profile.ParseText(profileText, std::strlen(profileText)), kOk);
        user.slot = 0;
        user.profile = withProfile ? &profile : nullptr;
        InstallQorClientChoosers();
        if (!withStage)
            SetQorChooserEnvFactory(nullptr);
        SQorClientSetup setup;
        setup.broadcaster = peers[0]->Broadcaster();
        setup.serverPeer = peers[0]->serverPeer;
        setup.userDevices = {&device};
        setup.userEntries = {&user};
        if (withSecond)
        {
            secondUser.slot = 2;
            secondUser.viewport = 1;
            secondUser.profile = &profile;
            setup.userDevices.push_back(&secondDevice);
            setup.userEntries.push_back(&secondUser);
        }
        client = std::make_unique<CQorClient>(setup);
        ASSERT_EQ(client->localPlayers.size(), withSecond ? 2u : 1u);
        for (u64 i = 0; i < client->localPlayers.size(); ++i)
            for (const EQorInputAction action : {EQorInputAction::FaceButton1, EQorInputAction::RightShoulder1})
                client->localPlayers[i]->inputMap.BindDevice(QorInputActionKey(action), i == 0 ? &device : &secondDevice,
                                                             QorInputActionSymbol(static_cast<u32>(action)));
        const u8 start = 0;
        DeliverServerMessage(server, 3, kPeerIdSelf, &start, 1);
    }
    void TearDown() override
    {
        client.reset();
        SetQorChooserFactory(nullptr);
        SetQorChooserEnvFactory(nullptr);
        ResetClientFrameHooks();
        SetQorGameData(nullptr);
        CServerTest::TearDown();
    }
    // One frame of both programs; the other human answers each pre-round with its loadout.
    void Step()
    {
        Frame();
        while (client->PerformNextDeferredEvent())
        {
        }
        client->ProcessEarly(kStep);
        client->Process(kStep);
        client->AdvancePhysics(kStep);
        client->PostClientPlayers(kStep);
        client->PostSync();
        const u64 preRounds = peers[1]->Of("SQorPreRound").size();
        if (preRounds > answered)
        {
            answered = preRounds;
            peers[1]->SendClientReady();
            // Not ready: the pre-round waits for the client's player (or its timer).
            peers[1]->SendPreRoundClient(static_cast<u8>(1 | (2 << 4)), kOtherLoadout);
        }
        if (server->matchState == kMatchStatePreRound)
            if (const SQorPlayerRecord* record = server->GetPlayer(0); record != nullptr)
            {
                serverReady = serverReady || record->chosen;
                serverTookSecond = serverTookSecond || std::strstr(server->match.loadouts[0].text, "second") != nullptr;
            }
    }
    CQorClientChooser* Chooser(u64 player = 0) const
    {
        return dynamic_cast<CQorClientChooser*>(client->localPlayers[player]->GetChooser());
    }
    // Steps until the client's chooser has loaded its forms; false when the chooser phase never came.
    bool RunToLoadedChooser()
    {
        for (int frame = 0; frame < 600; ++frame)
        {
            Step();
            if (client->phase == CQorClient::kPhaseChooser && Chooser() != nullptr && !Chooser()->IsLoading())
                return true;
        }
        return false;
    }
    // Holds a control for one frame, then releases it for a few.
    void Press(const char* control, CTimelineDevice* on = nullptr)
    {
        CTimelineDevice& target = on != nullptr ? *on : device;
        target.Set(control, 1.0f);
        Step();
        target.Set(control, 0.0f);
        for (int frame = 0; frame < 3; ++frame)
            Step();
    }

    static constexpr f32 kStep = 1.0f / 60.0f;
    // The rounds of the match (the game type's round-count row is 0).
    u64 rounds = 1;
    // The forms stand on a chooser stage (InstallQorClientChooserStage); else they are stand-ins.
    bool withStage = false;
    CMapGameData data;
    CTimelineDevice device;
    CTimelineDevice secondDevice;
    CJson profile;
    SQorUserEntry user;
    SQorUserEntry secondUser;
    CTestPeer* peers[2] = {};
    u64 answered = 0;
    std::unique_ptr<CQorClient> client;
    bool serverReady = false;
    bool serverTookSecond = false;
};

TEST_F(CClientChooserTest, TheChooserPhaseChoosesAndReadiesThroughTheServerAndTheRoundRemovesTheChooser)
{
    CScriptHostScope scripts;
    ASSERT_NE(scripts.Load("chooser", "classcards <- 0; activeviewports <- 0;"), nullptr);
    Build(true);
    ASSERT_EQ(client->localPlayers[0]->GetChooser(), nullptr) << "no chooser before its phase";
    ASSERT_TRUE(RunToLoadedChooser());
    CQorClientChooser* chooser = Chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(chooser->GetChooser().GetSlots().size(), 2u) << "one form per loadout of the profile";
    EXPECT_EQ(chooser->GetChooser().GetSelection().GetFormIndex(), 0u);

    Press("RightShoulder1");
    EXPECT_EQ(chooser->GetChooser().GetSelection().GetFormIndex(), 1u);
    EXPECT_EQ(chooser->GetChoicesSent(), 0u) << "moving sends nothing";
    Press("FaceButton1");
    EXPECT_TRUE(chooser->GetChooser().GetSelection().IsChosen());
    EXPECT_FALSE(chooser->GetChooser().GetSelection().IsReady());
    EXPECT_EQ(chooser->GetChoicesSent(), 1u);
    EXPECT_TRUE(serverTookSecond) << "the chosen form's loadout reached the server";
    EXPECT_FALSE(serverReady) << "choosing is not yet ready";
    EXPECT_EQ(client->localPlayers[0]->loadoutIndex, 1u);
    Press("FaceButton1");
    EXPECT_TRUE(serverReady) << "the second press readies the player at the server";
    EXPECT_EQ(client->phase, CQorClient::kPhaseChooser);

    // Before the round: the transition keeps only the chosen form, then the round's players (this one and the
    // other human) line up, each once, and take their places once all are prepared.
    bool sawTransition = false;
    u64 lineup = 0;
    bool laidOut = false;
    for (int frame = 0; frame < 900 && client->phase != CQorClient::kPhasePlaying; ++frame)
    {
        Step();
        if (client->phase == CQorClient::kPhasePlaying)
            break;
        ASSERT_NE(client->localPlayers[0]->GetChooser(), nullptr) << "the chooser lives until the round starts";
        if (client->phase < CQorClient::kPhaseTransition)
            continue;
        sawTransition = true;
        const CQorChooser& shown = Chooser()->GetChooser();
        for (u64 i = 0; i < shown.GetSlots().size(); ++i)
            EXPECT_EQ(shown.GetSlots()[i].entityId == ~0ull, i != 1u) << "slot " << i << " in phase " << client->phase;
        lineup = shown.GetLineup().Records().size();
        for (const SQorChooserSlot& entry : shown.GetLineup().Records())
            laidOut = laidOut || entry.target.x != 0.0f || entry.target.z != 0.0f;
    }
    ASSERT_EQ(client->phase, CQorClient::kPhasePlaying);
    EXPECT_TRUE(sawTransition);
    EXPECT_EQ(lineup, 2u) << "both players of the round joined the lineup";
    EXPECT_TRUE(laidOut) << "the prepared players' lineup has its places";
    EXPECT_EQ(client->localPlayers[0]->GetChooser(), nullptr) << "the round's start removes the chooser";
}

// Every round of a match begins with its chooser: after the first round the chooser opens again with a new chooser
// that has chosen nothing, the server waits for that round's choice, and the round plays only after the player's
// presses chose and readied, the transition and the lineup.
TEST_F(CClientChooserTest, TheChooserOpensAgainBeforeTheSecondRoundAndThatRoundWaitsForItsChoice)
{
    CScriptHostScope scripts;
    ASSERT_NE(scripts.Load("chooser", "classcards <- 0; activeviewports <- 0;"), nullptr);
    rounds = 2;
    Build(true);
    for (u64 round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        ASSERT_TRUE(RunToLoadedChooser());
        CQorClientChooser* chooser = Chooser();
        EXPECT_FALSE(chooser->GetChooser().GetSelection().IsChosen()) << "each round's chooser starts afresh";
        EXPECT_EQ(chooser->GetChoicesSent(), 0u);
        ASSERT_EQ(server->matchState, kMatchStatePreRound);
        ASSERT_NE(server->GetPlayer(0), nullptr);
        EXPECT_FALSE(server->GetPlayer(0)->chosen) << "the server waits for this round's choice";
        // The round waits for the player however long it takes (within the pre-round).
        for (int frame = 0; frame < 60; ++frame)
            Step();
        EXPECT_EQ(client->phase, CQorClient::kPhaseChooser);
        Press("FaceButton1");
        EXPECT_TRUE(chooser->GetChooser().GetSelection().IsChosen());
        Press("FaceButton1");
        EXPECT_TRUE(chooser->GetChooser().GetSelection().IsReady());
        EXPECT_EQ(chooser->GetChoicesSent(), 2u);
        EXPECT_TRUE(server->GetPlayer(0)->chosen) << "the ready mark reached the server";

        bool sawTransition = false;
        u64 lineup = 0;
        for (int frame = 0; frame < 900 && client->phase != CQorClient::kPhasePlaying; ++frame)
        {
            Step();
            if (client->phase == CQorClient::kPhaseTransition || client->phase == CQorClient::kPhaseShow)
            {
                sawTransition = true;
                lineup = Chooser()->GetChooser().GetLineup().Records().size();
            }
        }
        ASSERT_EQ(client->phase, CQorClient::kPhasePlaying);
        EXPECT_TRUE(sawTransition);
        EXPECT_EQ(lineup, 2u) << "both players of the round lined up";
        EXPECT_EQ(client->presentationByte & 0x0Fu, round) << "the round that plays";
        EXPECT_EQ(client->localPlayers[0]->GetChooser(), nullptr) << "the round's start removes the chooser";
    }
}

// The blocks the client's chooser frames take while counting is on: from the calling thread's current allocator
// and, in sanitizer builds, from malloc and operator new on that thread.
std::atomic<u64> g_chooserFrameBlocks{0};
std::atomic<bool> g_countChooserFrames{false};
thread_local bool t_inChooserFrame = false;
void (*g_chooserFrame)(CQorClient*) = nullptr;

#if defined(ZYR_ASAN)
void CountMalloc(const volatile void*, size_t)
{
    if (t_inChooserFrame && g_countChooserFrames.load(std::memory_order_relaxed))
        g_chooserFrameBlocks.fetch_add(1, std::memory_order_relaxed);
}
void IgnoreFree(const volatile void*) {}
#endif

// The client's chooser frame (every local player's chooser, then the stage) with its blocks counted. Whatever the
// frame makes may keep the counting allocator, so it lives as long as the program; it stands in for the thread's
// allocator of the first counted frame.
void CountedChooserFrame(CQorClient* client)
{
    static CBlockCountingAllocator counter(GetCurrentAllocator());
    const bool forwarded = counter.GetInner() != nullptr && GetCurrentAllocator() == counter.GetInner();
    EXPECT_TRUE(forwarded) << "the chooser frame runs on the allocator the counter forwards to";
    std::unique_ptr<CAllocatorScope> scope = forwarded ? std::make_unique<CAllocatorScope>(&counter) : nullptr;
    const bool counting = g_countChooserFrames.load(std::memory_order_relaxed);
    t_inChooserFrame = true;
    counter.counting = counting;
    const u64 before = counter.blocks.load();
    g_chooserFrame(client);
    counter.counting = false;
    t_inChooserFrame = false;
    g_chooserFrameBlocks.fetch_add(counter.blocks.load() - before, std::memory_order_relaxed);
}

// Param: the forms stand on the chooser stage (else they are stand-ins).
class CClientChooserFrameBlocksTest : public CClientChooserTest, public ::testing::WithParamInterface<bool>
{
};

// After a short warm-up the chooser's frames take no heap blocks, in the second round's new chooser as in the
// first's.
TEST_P(CClientChooserFrameBlocksTest, ChooserFramesTakeNoHeapBlocksAfterWarmUpInEveryRound)
{
#if defined(ZYR_ASAN)
    // The hooks stay for the program's life (they cannot be removed); they count only inside a counted frame.
    static const int installed = __sanitizer_install_malloc_and_free_hooks(&CountMalloc, &IgnoreFree);
    ASSERT_NE(installed, 0);
#endif
    CScriptHostScope scripts;
    ASSERT_NE(scripts.Load("chooser", "classcards <- 0; activeviewports <- 0;"), nullptr);
    rounds = 2;
    withStage = GetParam();
    if (withStage)
        InstallQorClientChooserStage();
    Build(true);
    g_chooserFrame = GetClientFrameHooks().chooserFrame;
    GetClientFrameHooks().chooserFrame = &CountedChooserFrame;
    for (u64 round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        ASSERT_TRUE(RunToLoadedChooser());
        for (int frame = 0; frame < 30; ++frame)
            Step();
        g_chooserFrameBlocks = 0;
        g_countChooserFrames = true;
        int frames = 0;
        for (; frames < 60 && client->phase == CQorClient::kPhaseChooser; ++frames)
            Step();
        g_countChooserFrames = false;
        EXPECT_EQ(frames, 60) << "the chooser phase lasted";
        EXPECT_EQ(g_chooserFrameBlocks.load(), 0u);
        // The round plays (on the bare stage the forms cannot be chosen: the pre-round's timer starts it).
        Press("FaceButton1");
        Press("FaceButton1");
        for (int frame = 0; frame < 900 && client->phase != CQorClient::kPhasePlaying; ++frame)
            Step();
        ASSERT_EQ(client->phase, CQorClient::kPhasePlaying);
    }
}

INSTANTIATE_TEST_SUITE_P(FormsOnTheStageOrStandIns, CClientChooserFrameBlocksTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? std::string("Stage") : std::string("StandIns"); });

// With the stage installed the chooser phase makes the stage; each loadout's form stands on it (the profile's forms
// name no scene here, so they are bare records), and closing the chooser removes the stage with the choosers.
TEST_F(CClientChooserTest, WithTheStageEachLoadoutsFormStandsOnItUntilTheChooserCloses)
{
    CScriptHostScope scripts;
    ASSERT_NE(scripts.Load("chooser", "classcards <- 0; activeviewports <- 0;"), nullptr);
    withStage = true;
    InstallQorClientChooserStage();
    const char* bare = R"({"loadout": [{"form_name": "first"}, {"form_name": "second"}]})";
    Build(true, false, bare);
    ASSERT_TRUE(RunToLoadedChooser());
    auto* stage = dynamic_cast<CQorChooserEnv*>(client->chooserEnvironment);
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetName(), "chooser|default");
    const std::vector<SQorChooserSlot>& slots = Chooser()->GetChooser().GetSlots();
    ASSERT_EQ(slots.size(), 2u);
    for (u64 i = 0; i < slots.size(); ++i)
    {
        const SQorEntity* form = stage->FindEntity(slots[i].entityId);
        ASSERT_NE(form, nullptr) << i;
        EXPECT_STREQ(form->name, i == 0 ? "first" : "second");
        EXPECT_NE(client->FindEntity(slots[i].entityId), form) << "not an entity of the match";
    }
    // Bare forms have no body to find: the player cannot choose them.
    Press("FaceButton1");
    EXPECT_FALSE(Chooser()->GetChooser().GetSelection().IsChosen());
    // What the round's start does: the choosers go, then the stage.
    client->CloseChooser();
    EXPECT_EQ(client->localPlayers[0]->GetChooser(), nullptr);
    EXPECT_EQ(client->chooserEnvironment, nullptr);
}

TEST_F(CClientChooserTest, EachLocalPlayerGetsItsOwnChooserAndReadiesOnlyItsOwnSlot)
{
    CScriptHostScope scripts;
    ASSERT_NE(scripts.Load("chooser", "classcards <- 0; activeviewports <- 0;"), nullptr);
    Build(true, true);
    for (int frame = 0; frame < 600 && (Chooser(1) == nullptr || Chooser(1)->IsLoading()); ++frame)
        Step();
    ASSERT_NE(Chooser(0), nullptr);
    ASSERT_NE(Chooser(1), nullptr);
    EXPECT_NE(Chooser(0), Chooser(1));
    EXPECT_EQ(Chooser(0)->GetChooser().GetSelection().GetMatchSlot(), 0u);
    EXPECT_EQ(Chooser(1)->GetChooser().GetSelection().GetMatchSlot(), 2u);
    EXPECT_TRUE(Chooser(1)->GetChooser().GetSelection().IsSplitScreen());

    Press("FaceButton1", &secondDevice);
    Press("FaceButton1", &secondDevice);
    EXPECT_TRUE(Chooser(1)->GetChooser().GetSelection().IsReady());
    EXPECT_FALSE(Chooser(0)->GetChooser().GetSelection().IsChosen()) << "the other player's device chose nothing";
    ASSERT_EQ(server->matchState, kMatchStatePreRound);
    ASSERT_NE(server->GetPlayer(2), nullptr);
    EXPECT_TRUE(server->GetPlayer(2)->chosen);
    EXPECT_FALSE(server->GetPlayer(0)->chosen);
}

// The chooser screen's "press" drives the first local player's chooser only: it is taken once the forms stand, one
// press a frame, and the screen is told that player's choice.
TEST_F(CClientChooserTest, TheScreensPressDrivesTheFirstLocalPlayerAndTheScreenIsToldTheChoice)
{
    CScriptHostScope scripts;
    CSquirrelScript* screen =
        scripts.Load("chooser", "classcards <- 0; activeviewports <- 0; chosen <- false; ready <- false; press <- \"\";");
    ASSERT_NE(screen, nullptr);
    Build(true, true);
    for (int frame = 0; frame < 600 && (Chooser(1) == nullptr || Chooser(0)->IsLoading() || Chooser(1)->IsLoading());
         ++frame)
        Step();
    ASSERT_NE(Chooser(0), nullptr);
    ASSERT_NE(Chooser(1), nullptr);

    const auto pressOnce = [&](const char* press)
    {
        ASSERT_TRUE(screen->SetString("press", press));
        Step();
        EXPECT_STREQ(screen->GetString("press", "?", false), "") << press << " is taken";
    };
    pressOnce("next");
    EXPECT_EQ(Chooser(0)->GetChooser().GetSelection().GetFormIndex(), 1u);
    pressOnce("choose");
    EXPECT_TRUE(Chooser(0)->GetChooser().GetSelection().IsChosen());
    EXPECT_TRUE(screen->GetBool("chosen", false, false));
    EXPECT_FALSE(screen->GetBool("ready", true, false));
    pressOnce("choose");
    EXPECT_TRUE(screen->GetBool("ready", false, false));
    for (int frame = 0; frame < 3; ++frame)
        Step();
    EXPECT_TRUE(server->GetPlayer(0)->chosen) << "the screen's choice reached the server";
    pressOnce("back");
    EXPECT_FALSE(Chooser(0)->GetChooser().GetSelection().IsReady());
    EXPECT_FALSE(screen->GetBool("ready", true, false));
    pressOnce("unknown");
    EXPECT_TRUE(Chooser(0)->GetChooser().GetSelection().IsChosen()) << "an unknown press does nothing";
    EXPECT_FALSE(Chooser(1)->GetChooser().GetSelection().IsChosen()) << "the second player takes no screen press";
    EXPECT_EQ(Chooser(1)->GetChooser().GetSelection().GetFormIndex(), 0u);
}

TEST_F(CClientChooserTest, APlayerWithoutAProfileChoosesOnOneFormButSendsNothing)
{
    CScriptHostScope scripts;
    ASSERT_NE(scripts.Load("chooser", "classcards <- 0; activeviewports <- 0;"), nullptr);
    Build(false);
    ASSERT_TRUE(RunToLoadedChooser());
    CQorClientChooser* chooser = Chooser();
    EXPECT_EQ(chooser->GetChooser().GetSlots().size(), 1u);
    Press("FaceButton1");
    Press("FaceButton1");
    EXPECT_TRUE(chooser->GetChooser().GetSelection().IsReady());
    EXPECT_EQ(chooser->GetChoicesSent(), 0u);
    EXPECT_FALSE(serverReady);
}

TEST_F(CClientChooserTest, WithoutTheChooserScreenPressesChooseNothing)
{
    Build(true);
    ASSERT_TRUE(RunToLoadedChooser());
    Press("FaceButton1");
    EXPECT_FALSE(Chooser()->GetChooser().GetSelection().IsChosen());
    EXPECT_FALSE(serverReady);
}
} // namespace
} // namespace NZyrQorTest
