// The server's scripts from the game's data tree ("timescaler", "disasters", "penalties") on a real script host,
// with server natives of the tests' own that call the server's operations as the game's natives would.
#include "game/qorvale/server/tests/server_test_support.h"
#include "game/qorvale/tests/script_ui_test_support.h"
#include "os/time_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
CQorServer* g_server = nullptr;

struct SDisasterCall
{
    std::string kind;
    f32 warning;
    f32 duration;
};
std::vector<SDisasterCall> g_disasters;
std::vector<f32> g_scales;

SQInteger SetTimeScaleNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    const f32 factor = script->GetFloat("$1", 1.0f, false);
    g_scales.push_back(factor);
    if (g_server != nullptr)
        g_server->SetTimeScaling(factor, factor);
    return 0;
}

SQInteger DisasterBeginNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    const char* kind = script->GetString("$1", "", false);
    const f32 warning = script->GetFloat("$2", -1.0f, false);
    const f32 duration = script->GetFloat("$3", -1.0f, false);
    g_disasters.push_back({kind, warning, duration});
    if (g_server != nullptr)
        g_server->SendDisasterBegin(CSymbol64(CSymbol64::HashString(kind)), warning, duration);
    return 0;
}

SQInteger RecordDisconnectionNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    if (g_server != nullptr)
        g_server->RecordDisconnection(static_cast<u64>(script->GetInteger("$1", -1, false)),
                                      script->GetFloat("$2", 0.0f, false));
    return 0;
}

SQInteger TimeSinceDisconnectNative(HSQUIRRELVM vm)
{
    CSquirrelScript* script = CSquirrelScript::FromVm(vm);
    return script->ReturnFloat(
        g_server != nullptr ? g_server->MinutesSinceDisconnect(static_cast<u64>(script->GetInteger("$1", -1, false)))
                            : SQorEntity::kInfinity);
}

// A host link that loads files, as the game's does.
class CFileHostLink : public CUiTestHostLink
{
public:
    explicit CFileHostLink(CSquirrelHost* host) : CUiTestHostLink(host), m_files(host) {}
    bool LoadScript(const char* name, const char* file, u32 queue) override
    {
        files.push_back(file);
        return m_files->LoadScript(name, file, static_cast<i32>(queue));
    }
    void QueueScript(const char* name) override { (void)m_files->QueueScript(CSymbol64(CSymbol64::HashString(name))); }

    std::vector<std::string> files;

private:
    CSquirrelHost* m_files;
};

class CServerScriptsTest : public CServerTest
{
protected:
    void SetUp() override
    {
        CServerTest::SetUp();
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        const std::string root = std::string(ZYR_SOURCE_DB_DIR) + "/game/squirrel/qorvale";
        m_host = NewWith<CSquirrelHost>(GetCurrentAllocator(), root.c_str(), 0);
        CSquirrelScript* global = m_host->GetGlobalScript();
        ASSERT_NE(global, nullptr);
        ASSERT_TRUE(global->SetNativeFunction("global|server|settimescale", &SetTimeScaleNative));
        ASSERT_TRUE(global->SetNativeFunction("global|server|senddisasterbegin", &DisasterBeginNative));
        ASSERT_TRUE(global->SetNativeFunction("global|server|record_disconnection", &RecordDisconnectionNative));
        ASSERT_TRUE(global->SetNativeFunction("global|server|time_since_disconnect", &TimeSinceDisconnectNative));
        m_link = new CFileHostLink(m_host);
        m_savedLink = CQorvale::GetLinks().scriptHost;
        CQorvale::GetLinks().scriptHost = m_link;
        g_disasters.clear();
        g_scales.clear();
        MakeServer();
        g_server = server;
    }
    void TearDown() override
    {
        g_server = nullptr;
        if (server != nullptr)
            DeleteFromCurrent(server);
        server = nullptr;
        CQorvale::GetLinks().scriptHost = m_savedLink;
        delete m_link;
        DeleteWith(GetCurrentAllocator(), m_host);
        ShutdownSquirrelFastHeap();
        CServerTest::TearDown();
    }
    void RunScripts(f32 seconds = 1.0f / 60.0f)
    {
        bool showUi = false;
        m_link->Update(seconds, &showUi);
    }
    CSquirrelScript* Script(const char* name) { return m_link->FindScript(name); }
    // Errors the scripts reported (the log's data and runtime errors).
    u64 ScriptErrors()
    {
        const CJson& log = m_host->GetMessageLog();
        u64 errors = 0;
        for (u64 i = 0; i < log.GetCount("type"); ++i)
        {
            char path[64];
            std::snprintf(path, sizeof(path), "type[%llu]", static_cast<unsigned long long>(i));
            const i64 type = log.GetInt(path, -1);
            errors += type != CSquirrelScript::kLevelPrint ? 1 : 0;
        }
        return errors;
    }

    CSquirrelHost* m_host = nullptr;
    CFileHostLink* m_link = nullptr;
    CQorScriptHostLink* m_savedLink = nullptr;
};

TEST_F(CServerScriptsTest, DisastersAndPenaltiesLiveAsLongAsTheServer)
{
    EXPECT_EQ(m_link->files, (std::vector<std::string>{"server|disasters", "server|penalties"}));
    EXPECT_TRUE(m_link->HasScript("disasters"));
    EXPECT_TRUE(m_link->HasScript("penalties"));
    EXPECT_FALSE(m_link->HasScript("timescaler"));
    RunScripts();
    EXPECT_NE(Script("disasters"), nullptr) << "the disasters script waits for its next step";
    EXPECT_EQ(ScriptErrors(), 0u);
    DeleteFromCurrent(server);
    server = nullptr;
    g_server = nullptr;
    EXPECT_FALSE(m_link->HasScript("disasters"));
    EXPECT_FALSE(m_link->HasScript("penalties"));
}

TEST_F(CServerScriptsTest, AFreshTimeScalerLearnsTheRoundOnceAndTheTimeEveryStep)
{
    server->match.roundLength = 60.0f;
    server->match.roundNumber = 0;
    server->match.roundTotal = 2;
    server->match.roundTime = 1.5f;
    server->StartTimeScaler();
    server->UpdateTimeScaler();
    RunScripts();
    CSquirrelScript* scaler = Script("timescaler");
    ASSERT_NE(scaler, nullptr);
    EXPECT_FLOAT_EQ(scaler->GetFloat("length", 0.0f, true), 60.0f);
    EXPECT_EQ(scaler->GetInteger("roundtotal", -1, true), 2);
    EXPECT_FALSE(scaler->GetBool("reset", true, true)) << "the script took the reset";
    ASSERT_FALSE(g_scales.empty());
    EXPECT_FLOAT_EQ(g_scales.back(), 1.0f);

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
    server->match.roundNumber = 1;
    server->match.roundTotal = 2;
    server->match.roundTime = 9.0f;
    server->StartTimeScaler();
    server->UpdateTimeScaler();
    RunScripts();
    EXPECT_LT(server->timeScale, 1.0f);
    EXPECT_GT(server->timeScale, 0.5f);
    EXPECT_FLOAT_EQ(server->physicsTimeRate, server->timeScale);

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
    RunScripts(0.25f);
    EXPECT_NEAR(server->timeScale, 0.625f, 1e-4f);
    RunScripts(0.25f);
    EXPECT_NEAR(server->timeScale, 0.25f, 1e-4f);
    RunScripts(0.25f);
    EXPECT_NEAR(server->timeScale, 0.25f, 1e-4f);

    // The server's own injection reads the configuration.
    server->InjectEarlyOutSlowdown();
    EXPECT_TRUE(scaler->GetBool("inject", false, true));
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
    server->ResetDisasters();
    RunScripts();
    CSquirrelScript* disasters = Script("disasters");
    ASSERT_NE(disasters, nullptr);
    EXPECT_EQ(disasters->GetInteger("platform", 0, true), ZYR_SYM("t_arena").Signed());
    EXPECT_FLOAT_EQ(disasters->GetFloat("roundlength", 0.0f, true), 30.0f);

    server->ScheduleDisasters();
    // Strikes at 10 s and 20 s, each announced 3 s ahead.
    for (const f32 t : {0.0f, 6.9f, 7.0f, 7.5f, 16.9f, 17.0f, 29.0f, 30.0f})
    {
        server->match.roundTime = t;
        server->SetDisastersTime();
        RunScripts();
        const u64 expected = t < 7.0f ? 0 : (t < 17.0f ? 1 : 2);
        ASSERT_EQ(g_disasters.size(), expected) << "at " << t;
    }
    // Round 1 starts at the second kind.
    EXPECT_EQ(g_disasters[0].kind, "gale");
    EXPECT_EQ(g_disasters[1].kind, "meteors");
    EXPECT_FLOAT_EQ(g_disasters[0].warning, 3.0f);
    EXPECT_FLOAT_EQ(g_disasters[0].duration, 5.0f);
    EXPECT_EQ(disasters->GetInteger("executed", -1, true), 2);
    EXPECT_EQ(ScriptErrors(), 0u);

    PumpFor(5);
    const auto begins = peer->Of("SQorDisasterBegin");
    ASSERT_EQ(begins.size(), 2u);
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
    const SCase cases[] = {{"disasters off", CQorServer::kRoundFlagDisastersOff, 30.0f},
                           {"round shorter than warning and duration", 0, 7.0f},
                           {"no round length", 0, 0.0f}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        g_disasters.clear();
        server->match.roundFlags = c.flags;
        server->match.roundLength = c.length;
        server->match.roundTime = 0.0f;
        server->ResetDisasters();
        server->ScheduleDisasters();
        for (f32 t = 0.0f; t <= 31.0f; t += 1.0f)
        {
            server->match.roundTime = t;
            server->SetDisastersTime();
            RunScripts();
        }
        EXPECT_TRUE(g_disasters.empty());
    }
    EXPECT_EQ(ScriptErrors(), 0u);
}

TEST_F(CServerScriptsTest, ADisconnectionIsJudgedByThePenaltiesScript)
{
    RunScripts();
    server->AddPlayer(0, 0, 77, false);
    ASSERT_TRUE(server->QueueDisconnectPenalty(0));
    EXPECT_EQ(server->pendingPenalties, 1u);
    RunScripts();
    EXPECT_EQ(server->pendingPenalties, 0u) << "the script answered";
    EXPECT_EQ(ScriptErrors(), 0u);
}

TEST_F(CServerScriptsTest, TheMatchResetWaitsForPendingPenaltiesThenGoesOn)
{
    RunScripts();
    server->AddPlayer(0, 0, 77, false);
    ASSERT_TRUE(server->QueueDisconnectPenalty(0));
    ASSERT_TRUE(server->QueueDisconnectPenalty(0));
    EXPECT_EQ(server->pendingPenalties, 2u);
    server->FinishMatchScripts();
    EXPECT_EQ(server->pendingPenalties, 0u) << "script steps ran until both were answered";

    // A count no script call will answer holds the reset only for a bounded time.
    server->AddPendingPenalty();
    server->FinishMatchScripts();
    EXPECT_EQ(server->pendingPenalties, 1u);
}

TEST_F(CServerScriptsTest, WithoutTheScriptsEveryExchangeIsSkipped)
{
    CQorvale::GetLinks().scriptHost = nullptr;
    server->StartTimeScaler();
    server->UpdateTimeScaler();
    server->ResetDisasters();
    server->ScheduleDisasters();
    server->SetDisastersTime();
    server->InjectEarlyOutSlowdown();
    server->AddPlayer(0, 0, 77, false);
    EXPECT_FALSE(server->QueueDisconnectPenalty(0));
    EXPECT_EQ(server->pendingPenalties, 0u);
    server->FinishMatchScripts();
    CQorvale::GetLinks().scriptHost = m_link;
    EXPECT_FALSE(m_link->HasScript("timescaler"));
}
} // namespace
