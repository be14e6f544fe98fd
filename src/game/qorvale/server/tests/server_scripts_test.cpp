// The server's scripts from the game's data tree ("timescaler", "disasters", "penalties") on a real script host,
// with server natives of the tests' own that call the server's operations as the game's natives would.
#include "game/qorvale/server/tests/server_test_support.h"
#include "game/qorvale/server/tests/script_host_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// Runs the server together with its scripts and checks both directions of their exchange. The
// server writes round values into a script or queues a call, RunScripts steps the host, and the
// script answers through natives that act on the server held in CServerScriptHost::Server() and
// record their arguments in Calls(). Nothing a script does is seen until a step has run, so most
// tests go set, update, run, compare. The server pointer is static and has to be cleared whenever
// the server is deleted.
class CServerScriptsTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        // The host has to be installed before MakeServer, because the server loads its disasters
        // and penalties scripts while it is being made.
        m_scripts.Install();
        m_link = m_scripts.link;
        MakeServer();
        CServerScriptHost::Server() = server;
    }
    // The server goes first: deleting it unloads its scripts through the host link, which
    // Uninstall then deletes.
    void TearDown() override
    {
        CServerScriptHost::Server() = nullptr;
        // A test may have deleted the server itself and left null here.
        if (server != nullptr)
            DeleteFromCurrent(server);
        server = nullptr;
        m_scripts.Uninstall();
        CServerTest::TearDown();
    }
    void RunScripts(f32 seconds = 1.0f / 60.0f) { m_scripts.Run(seconds); }
    CSquirrelScript* Script(const char* name) { return m_scripts.Script(name); }
    u64 ScriptErrors() const { return m_scripts.Errors(); }

    CServerScriptHost m_scripts;
    CFileHostLink* m_link = nullptr;
};

TEST_F(CServerScriptsTest, DisastersAndPenaltiesLiveAsLongAsTheServer)
{
    // Exactly two loads, in this order. The timescaler is missing because it is loaded only by
    // StartTimeScaler.
    EXPECT_EQ(m_link->files, (std::vector<std::string>{"server|disasters", "server|penalties"}));
    EXPECT_TRUE(m_link->HasScript("disasters"));
    EXPECT_TRUE(m_link->HasScript("penalties"));
    EXPECT_FALSE(m_link->HasScript("timescaler"));
    RunScripts();
    EXPECT_NE(Script("disasters"), nullptr) << "the disasters script waits for its next step";
    EXPECT_EQ(ScriptErrors(), 0u);
    DeleteFromCurrent(server);
    // Cleared by hand so that TearDown does not delete the server a second time.
    server = nullptr;
    CServerScriptHost::Server() = nullptr;
    EXPECT_FALSE(m_link->HasScript("disasters"));
    EXPECT_FALSE(m_link->HasScript("penalties"));
}

TEST_F(CServerScriptsTest, AFreshTimeScalerLearnsTheRoundOnceAndTheTimeEveryStep)
{
    server->match.roundLength = 60.0f;
    server->match.roundNumber = 0;
    server->match.roundTotal = 2;
    server->match.roundTime = 1.5f;
    // Start loads the script, the update hands it the round's values, and the step lets it act on
    // them.
    server->StartTimeScaler();
    server->UpdateTimeScaler();
    RunScripts();
    CSquirrelScript* scaler = Script("timescaler");
    ASSERT_NE(scaler, nullptr);
    EXPECT_FLOAT_EQ(scaler->GetFloat("length", 0.0f, true), 60.0f);
    EXPECT_EQ(scaler->GetInteger("roundtotal", -1, true), 2);
    // The fallback is true, so a variable that is missing altogether would fail here too.
    EXPECT_FALSE(scaler->GetBool("reset", true, true)) << "the script took the reset";
    ASSERT_FALSE(CServerScriptHost::Calls().scales.empty());
    // At 1.5 of 60 seconds the round is far from its end, so the last scale asked for is normal
    // speed.
    EXPECT_FLOAT_EQ(CServerScriptHost::Calls().scales.back(), 1.0f);

    // A second update in the round changes only the time.
    server->match.roundNumber = 1;
    server->match.roundTime = 2.5f;
    server->UpdateTimeScaler();
    EXPECT_FLOAT_EQ(scaler->GetFloat("time", 0.0f, true), 2.5f);
    EXPECT_EQ(scaler->GetInteger("roundnumber", -1, true), 0);
    EXPECT_EQ(ScriptErrors(), 0u);
}

TEST_F(CServerScriptsTest, TheLastSecondsOfTheLastRoundSlowTheGameAndThePostRoundRestoresIt)
{
    server->match.roundLength = 10.0f;
    // Round numbers count from 0, so 1 of 2 is the last round, and at 9 of 10 seconds one second
    // is left.
    server->match.roundNumber = 1;
    server->match.roundTotal = 2;
    server->match.roundTime = 9.0f;
    server->StartTimeScaler();
    server->UpdateTimeScaler();
    RunScripts();
    EXPECT_LT(server->timeScale, 1.0f);
    EXPECT_GT(server->timeScale, 0.5f);
    // The native hands one factor to SetTimeScaling for both rates, so game and physics slow down
    // together.
    EXPECT_FLOAT_EQ(server->physicsTimeRate, server->timeScale);

    // Unloading the script and restoring the scale are two separate calls.
    server->UnloadTimeScaler();
    server->SetTimeScaling(1.0f, 1.0f);
    EXPECT_FALSE(m_link->HasScript("timescaler"));
    EXPECT_FLOAT_EQ(server->timeScale, 1.0f);
}

TEST_F(CServerScriptsTest, AForfeitEasesTheScaleTowardTheEarlyOutScale)
{
    server->match.roundLength = 60.0f;
    server->match.roundNumber = 0;
    server->match.roundTotal = 3;
    server->match.roundTime = 5.0f;
    server->StartTimeScaler();
    server->UpdateTimeScaler();
    RunScripts();
    CSquirrelScript* scaler = Script("timescaler");
    ASSERT_NE(scaler, nullptr);
    // Injected by hand with known values: 0.25 reached at 1.5 per second.
    ASSERT_TRUE(scaler->SetFloat("inject_tscale", 0.25f));
    ASSERT_TRUE(scaler->SetFloat("inject_smooth", 1.5f));
    ASSERT_TRUE(scaler->SetBool("inject", true));
    // The scale moves in a straight line: 1 - 1.5 * 0.25 = 0.625, then 0.625 - 0.375 = 0.25. The
    // third step would go below the target and is held at 0.25.
    RunScripts(0.25f);
    EXPECT_NEAR(server->timeScale, 0.625f, 1e-4f);
    RunScripts(0.25f);
    EXPECT_NEAR(server->timeScale, 0.25f, 1e-4f);
    RunScripts(0.25f);
    EXPECT_NEAR(server->timeScale, 0.25f, 1e-4f);

    // The server's own injection reads the configuration.
    server->InjectEarlyOutSlowdown();
    EXPECT_TRUE(scaler->GetBool("inject", false, true));
    // The two fallbacks differ, -1 and 0, so a value missing on both sides cannot pass as equal.
    EXPECT_FLOAT_EQ(scaler->GetFloat("inject_tscale", -1.0f, true),
                    server->commonConfig.GetCachedFloat(ZYR_SYM("earlyout_timescale"), 0.0f));
    EXPECT_EQ(ScriptErrors(), 0u);
}

TEST_F(CServerScriptsTest, ScheduledDisastersBeginOnceEachAndAreAnnounced)
{
    CTestPeer* peer = AddPeer("a", 0);
    server->match.platform = ZYR_SYM("t_arena");
    server->match.roundLength = 30.0f;
    server->match.roundTotal = 2;
    server->match.roundNumber = 1;
    server->match.roundTime = 0.0f;
    // The reset hands over platform and round values; the step after it lets the script take them
    // before anything is scheduled.
    server->ResetDisasters();
    RunScripts();
    CSquirrelScript* disasters = Script("disasters");
    ASSERT_NE(disasters, nullptr);
    // Script integers are signed, so the symbol is compared in its signed form.
    EXPECT_EQ(disasters->GetInteger("platform", 0, true), ZYR_SYM("t_arena").Signed());
    EXPECT_FLOAT_EQ(disasters->GetFloat("roundlength", 0.0f, true), 30.0f);

    server->ScheduleDisasters();
    // Strikes at 10 s and 20 s, each announced 3 s ahead.
    for (const f32 t : {0.0f, 6.9f, 7.0f, 7.5f, 16.9f, 17.0f, 29.0f, 30.0f})
    {
        // Each pass sets the time, passes it to the script and runs one step, so a disaster begins
        // in the first step at or after its time.
        server->match.roundTime = t;
        server->SetDisastersTime();
        RunScripts();
        // Begin times are the strikes less the warning: 10 - 3 = 7 and 20 - 3 = 17. Both bounds
        // are inclusive, hence the pairs 6.9 and 7.0, 16.9 and 17.0. The passes at 29 and 30 show
        // that neither begins twice.
        const u64 expected = t < 7.0f ? 0 : (t < 17.0f ? 1 : 2);
        ASSERT_EQ(CServerScriptHost::Calls().disasters.size(), expected) << "at " << t;
    }
    // Round 1 starts at the second kind.
    EXPECT_EQ(CServerScriptHost::Calls().disasters[0].kind, "gale");
    EXPECT_EQ(CServerScriptHost::Calls().disasters[1].kind, "meteors");
    EXPECT_FLOAT_EQ(CServerScriptHost::Calls().disasters[0].warning, 3.0f);
    EXPECT_FLOAT_EQ(CServerScriptHost::Calls().disasters[0].duration, 5.0f);
    EXPECT_EQ(disasters->GetInteger("executed", -1, true), 2);
    EXPECT_EQ(ScriptErrors(), 0u);

    PumpFor(5);
    const auto begins = peer->Of("SQorDisasterBegin");
    ASSERT_EQ(begins.size(), 2u);
    // Sixteen bytes: the kind's symbol in the first eight, then warning and duration as floats.
    ASSERT_EQ(begins[0].bytes.size(), 16u);
    EXPECT_EQ(ReadAt<u64>(begins[0].bytes, 0), ZYR_SYM("gale").Value());
    EXPECT_FLOAT_EQ(ReadAt<f32>(begins[0].bytes, 8), 3.0f);
    EXPECT_FLOAT_EQ(ReadAt<f32>(begins[0].bytes, 12), 5.0f);
}

TEST_F(CServerScriptsTest, DisastersOffOrATooShortRoundScheduleNothing)
{
    struct SCase
    {
        const char* what;
        u64 flags;
        f32 length;
    };
    // A disaster needs 3 seconds of warning and 5 of duration, so a round of 7 seconds cannot hold
    // even one.
    const SCase cases[] = {{"disasters off", CQorServer::kRoundFlagDisastersOff, 30.0f},
                           {"round shorter than warning and duration", 0, 7.0f},
                           {"no round length", 0, 0.0f}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The record of calls is static, so it is emptied for each case.
        CServerScriptHost::Calls().disasters.clear();
        server->match.roundFlags = c.flags;
        server->match.roundLength = c.length;
        server->match.roundTime = 0.0f;
        server->ResetDisasters();
        server->ScheduleDisasters();
        // Goes one second past the longest round tried, so a late start would be caught too.
        for (f32 t = 0.0f; t <= 31.0f; t += 1.0f)
        {
            server->match.roundTime = t;
            server->SetDisastersTime();
            RunScripts();
        }
        EXPECT_TRUE(CServerScriptHost::Calls().disasters.empty());
    }
    EXPECT_EQ(ScriptErrors(), 0u);
}

TEST_F(CServerScriptsTest, ADisconnectionIsJudgedByThePenaltiesScript)
{
    // Gives the freshly loaded scripts a step before a call is queued to them.
    RunScripts();
    server->AddPlayer(0, 0, 77, false);
    ASSERT_TRUE(server->QueueDisconnectPenalty(0));
    // Queuing counts one pending penalty, and the script's answer in the next step takes it off.
    EXPECT_EQ(server->pendingPenalties, 1u);
    RunScripts();
    EXPECT_EQ(server->pendingPenalties, 0u) << "the script answered";
    EXPECT_EQ(ScriptErrors(), 0u);
}

TEST_F(CServerScriptsTest, OnlyAHumansDisconnectionInAnOpenOnlineLobbyGoesToThePenaltiesScript)
{
    CURIContainer uri;
    ASSERT_EQ(uri.Parse("tcp://127.0.0.1:1"), kOk);
    // Registered before any disconnection is processed, for the online part of the rule; nothing
    // here waits for an answer from it.
    server->tcpBroadcaster->AddNamedPeer(ZYR_SYM("login").Value(), 1, uri);
    RunScripts();
    server->AddPlayer(0, 0, 77, false);
    server->AddPlayer(1, 1, 78, false);
    server->AddPlayer(2, 2, ~0ull, true);
    server->match.lobbySlots[2].words[0] = 3; // bot
    server->ProcessDisconnect(2);
    EXPECT_EQ(server->pendingPenalties, 0u) << "a bot is not judged";
    server->ProcessDisconnect(0);
    EXPECT_EQ(server->pendingPenalties, 1u);
    lobby.closedLobby = 1;
    server->ProcessDisconnect(1);
    // The count stays at 1 from slot 0, though slot 1 is human as well.
    EXPECT_EQ(server->pendingPenalties, 1u) << "a closed lobby judges nobody";
    RunScripts();
    EXPECT_EQ(server->pendingPenalties, 0u);
    EXPECT_EQ(ScriptErrors(), 0u);
}

TEST_F(CServerScriptsTest, PenaltyLevelsWithholdAPartOfTheAwardsAndWearOff)
{
    RunScripts();
    server->AddPlayer(0, 0, 77, false);
    // The script gets a bare pointer to this set, so it must live until the step that runs the
    // call is over.
    CQorStatSet changes;
    ASSERT_TRUE(changes.InitProfileStats());
    changes.Find(ZYR_SYM("PlayerXP"))->MergeInt(100);
    changes.Find(ZYR_SYM("PrestigeXP"))->MergeInt(40);
    changes.Find(ZYR_SYM("Gold"))->MergeInt(20);
    CSquirrelScript* penalties = Script("penalties");
    ASSERT_NE(penalties, nullptr);
    // Level 2.5: two whole levels withhold half; the match wears 0.1 off.
    server->slotProfiles[0].Find(ZYR_SYM("PenaltyLevel"))->SetFloat(2.5f);
    // Each argument is pushed and then added, in the order the script expects: slot, changes,
    // penalty level and the three amounts. Queue only stores the call; it runs in the next script
    // step.
    ASSERT_TRUE(penalties->BeginCall("process_awards", true));
    penalties->PushInteger(0);
    penalties->AddCallArgument();
    penalties->PushUserPointer(&changes);
    penalties->AddCallArgument();
    penalties->PushFloat(2.5f);
    penalties->AddCallArgument();
    // The same amounts as were merged into the set above: PlayerXP, PrestigeXP and Gold.
    for (const i64 amount : {100, 40, 20})
    {
        penalties->PushInteger(amount);
        penalties->AddCallArgument();
    }
    ASSERT_TRUE(penalties->Queue());
    // The call was queued by hand and not by the server, so its pending count is added by hand
    // too; the script's answer will take one off.
    server->AddPendingPenalty();
    RunScripts();
    EXPECT_EQ(server->pendingPenalties, 0u);
    EXPECT_EQ(changes.Find(ZYR_SYM("PlayerXP"))->GetInt(), 50);
    EXPECT_EQ(changes.Find(ZYR_SYM("PrestigeXP"))->GetInt(), 20);
    EXPECT_EQ(changes.Find(ZYR_SYM("Gold"))->GetInt(), 10);
    // The set holds changes and not totals, so wearing off appears as -0.1 and not as 2.4.
    EXPECT_NEAR(changes.Find(ZYR_SYM("PenaltyLevel"))->GetFloat(), -0.1f, 1e-5f);
    EXPECT_EQ(ScriptErrors(), 0u);
}

TEST_F(CServerScriptsTest, TheMatchResetWaitsForPendingPenaltiesThenGoesOn)
{
    RunScripts();
    server->AddPlayer(0, 0, 77, false);
    ASSERT_TRUE(server->QueueDisconnectPenalty(0));
    ASSERT_TRUE(server->QueueDisconnectPenalty(0));
    EXPECT_EQ(server->pendingPenalties, 2u);
    // No RunScripts here: FinishMatchScripts steps the scripts itself until the count is 0.
    server->FinishMatchScripts();
    EXPECT_EQ(server->pendingPenalties, 0u) << "script steps ran until both were answered";

    // A count no script call will answer holds the reset only for a bounded time.
    server->AddPendingPenalty();
    server->FinishMatchScripts();
    // It gives up with the count untouched, so a script that never answers cannot hold the server
    // for good.
    EXPECT_EQ(server->pendingPenalties, 1u);
}

TEST_F(CServerScriptsTest, WithoutTheScriptsEveryExchangeIsSkipped)
{
    // With no link, each call below has to return without touching a script.
    CQorvale::GetLinks().scriptHost = nullptr;
    server->StartTimeScaler();
    server->UpdateTimeScaler();
    server->ResetDisasters();
    server->ScheduleDisasters();
    server->SetDisastersTime();
    server->InjectEarlyOutSlowdown();
    server->AddPlayer(0, 0, 77, false);
    // False means nothing was queued, and the pending count must stay 0, or the match reset would
    // wait for an answer that cannot come.
    EXPECT_FALSE(server->QueueDisconnectPenalty(0));
    EXPECT_EQ(server->pendingPenalties, 0u);
    server->FinishMatchScripts();
    // Put back before TearDown, so that deleting the server can unload its scripts through the
    // link.
    CQorvale::GetLinks().scriptHost = m_link;
    EXPECT_FALSE(m_link->HasScript("timescaler"));
}
} // namespace
