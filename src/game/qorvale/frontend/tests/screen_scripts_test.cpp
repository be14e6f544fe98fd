// The menu screens as the game runs them: the screen scripts of the repository's data in the game's script host,
// the front end over them, headless. A test chooses on a screen through its "press" value, as a player's pad would,
// and reads what the front end did.
#include "game/qorvale/frontend/front_end_link.h"
#include "game/qorvale/frontend/frontend_payloads.h"
#include "game/qorvale/frontend/frontend_states.h"
#include "game/qorvale/frontend/qor_user.h"
#include "game/qorvale/frontend/screen_scripts.h"
#include "game/qorvale/frontend/tests/test_party.h"

#include "containers/error_db.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/script_host_link.h"
#include "json/json.h"
#include "memory/allocator_set.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Stands in for the outside services with calls that do nothing and connection queries that answer
// false. The tests therefore run without a login service or internet, which decides some of the
// routes they check, such as where the tutorials' back choice leads.
class CScreenServices : public CQorUserServices
{
public:
    void QueueNotice(const char*, const char*, u32, f32) override {}
    void UpdatePresence(const char*) override {}
    bool IsLoginConnected() override { return false; }
    bool IsInternetConnected() override { return false; }
    void DisconnectServices(CNSLobby*) override {}
    void CreateHostedServer(bool) override {}
    void DestroyHostedServer() override {}
};

// Gives each test its own script host, link and front end and puts the last two into the game's
// global links. Those links are shared by the whole process, so TearDown must put the earlier
// pointers back before the objects behind them are destroyed.
class ScreenScriptsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The error database belongs to the thread and may already exist. The flag records whether
        // this fixture made it, so that TearDown releases only its own.
        m_ownsErrorDb = GetThreadErrorDb() == nullptr;
        if (m_ownsErrorDb)
        {
            ASSERT_NE(CreateThreadErrorDb(), nullptr);
        }
        // The heap is set up before the script host is created and shut down only after the link
        // is reset. Keep the two ends mirrored.
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        CAllocator* allocator = GetStandardAllocator(0);
        CSquirrelHost* host = CreateGameScriptHost(allocator, ZYR_SOURCE_DB_DIR, SQorScriptSettings(), false);
        ASSERT_NE(host, nullptr);
        // This is a plain pointer that the fixture never deletes. It is used only while m_link,
        // which receives the same host, is alive; that is why TearDown reads the log first.
        m_host = host;
        m_link = std::make_unique<CQorSquirrelHostLink>(allocator, host, false, false);
        SQorLinks& links = CQorvale::GetLinks();
        m_savedHost = links.scriptHost;
        m_savedFrontEnd = links.frontEnd;
        // The script host is linked before the front end is built and stays linked until the front
        // end is destroyed, so the front end finds this host at any point of its life.
        links.scriptHost = m_link.get();
        m_frontEnd = std::make_unique<CQorFrontEnd>(std::make_unique<CScreenServices>());
        links.frontEnd = m_frontEnd.get();
        m_user = &m_frontEnd->GetUser();
        // The tests step frames by hand with a fixed time step, so nothing has to pace them.
        m_user->SetFrameLimiterEnabled(false);
    }
    void TearDown() override
    {
        // No screen met an error on its way.
        if (!m_expectErrors)
        {
            // This must come before the link is reset, as the check reads the log of the host.
            EXPECT_EQ(ScriptErrors(), std::vector<std::string>());
        }
        SQorLinks& links = CQorvale::GetLinks();
        // The old pointer goes back first and the object is destroyed after it, so the global link
        // does not point at a dead front end. The script host below follows the same order.
        links.frontEnd = m_savedFrontEnd;
        m_frontEnd.reset();
        links.scriptHost = m_savedHost;
        m_link.reset();
        ShutdownSquirrelFastHeap();
        if (m_ownsErrorDb)
            ReleaseThreadErrorDb();
    }

    // One frame of the game: the scripts run, then the front end's menus.
    void Frame()
    {
        // Update needs a place to write this flag; the tests do not use its value.
        bool showUi = false;
        // A list that a test writes between frames is in the script after one frame, and what the
        // script computes from it is back on the screen after the next. Tests that read a script's
        // answer to new input therefore step two frames.
        m_link->Update(1.0f / 60.0f, &showUi);
        m_user->UpdateMenus();
    }
    void Frames(int n)
    {
        for (int i = 0; i < n; ++i)
            Frame();
    }
    // The player chooses what on the screen; the script takes it at its next run.
    void Press(const char* screen, const char* what)
    {
        CJson* values = m_user->GetScreens().Find(screen);
        ASSERT_NE(values, nullptr) << screen;
        ASSERT_EQ(values->SetString("press", what), kOk);
        Frames(2);
    }
    CSquirrelScript* Script(const char* name) { return m_link->FindScript(name); }
    // A screen that does not exist is recorded as a test failure, and a shared empty value is
    // returned so that the caller can still chain a read on it. Tests hold the returned reference
    // over many frames, so it is good only as long as the screen stays.
    CJson& Screen(const char* name)
    {
        CJson* values = m_user->GetScreens().Find(name);
        EXPECT_NE(values, nullptr) << name;
        static CJson empty;
        return values != nullptr ? *values : empty;
    }
    // Adds the local user and its device binding together, so that the two lists stay in step. The
    // account is derived from the index: player 0 gets account 100, player 1 gets 101.
    void AddPlayer(i32 index)
    {
        SQorLocalUser local;
        local.platformIndex = index;
        local.id.provider = 4;
        local.id.account = 100 + index;
        m_user->AddLocalUser(local);
        m_user->GetDeviceBindings().AddUser();
    }
    // The host's log entries of errors (compile, run and data errors).
    std::vector<std::string> ScriptErrors()
    {
        std::vector<std::string> errors;
        // The log keeps parallel arrays: type[2] is the level of the message in out[2]. Prints are
        // skipped and any other level counts as an error.
        const CJson& log = m_host->GetMessageLog();
        const u64 count = log.GetCount("type");
        for (u64 i = 0; i < count; ++i)
        {
            char path[48];
            std::snprintf(path, sizeof(path), "type[%llu]", static_cast<unsigned long long>(i));
            if (log.GetInt(path, 0) == CSquirrelScript::kLevelPrint)
                continue;
            std::snprintf(path, sizeof(path), "out[%llu]", static_cast<unsigned long long>(i));
            errors.emplace_back(log.GetString(path, ""));
        }
        return errors;
    }

    bool m_ownsErrorDb = false;
    // Set by a test that breaks a script on purpose; otherwise TearDown fails the test on any
    // logged error.
    bool m_expectErrors = false;
    CSquirrelHost* m_host = nullptr;
    // Declared before m_frontEnd, so that even without TearDown's explicit resets the front end
    // would be destroyed first and the link after it.
    std::unique_ptr<CQorSquirrelHostLink> m_link;
    CQorScriptHostLink* m_savedHost = nullptr;
    CQorFrontEndLink* m_savedFrontEnd = nullptr;
    std::unique_ptr<CQorFrontEnd> m_frontEnd;
    CQorUser* m_user = nullptr;
};
} // namespace

TEST_F(ScreenScriptsTest, EveryScreenLoadsAndKeepsRunning)
{
    // The first frame's menu step loads the screens and the next two frames run them, which gives
    // the run count of at least 2 expected below.
    Frames(3);
    for (u32 i = 0; i < CQorScreenScripts::kCount; ++i)
    {
        const char* name = CQorScreenScripts::kNames[i];
        SCOPED_TRACE(name);
        EXPECT_TRUE(m_user->GetScreenScripts().IsBound(i));
        EXPECT_TRUE(m_user->GetScreens().Exists(name));
        CSquirrelScript* script = Script(name);
        ASSERT_NE(script, nullptr);
        EXPECT_EQ(script->GetState(), CSquirrelScript::kStateSuspended) << "a screen runs every frame";
        EXPECT_GE(script->GetRunCount(), 2u);
        // The fallback "?" tells a value that never arrived from the empty string the script sets
        // by default.
        EXPECT_EQ(Screen(name).GetString("press", "?"), std::string()) << "the script's defaults reach the front end";
    }
    EXPECT_EQ(ScriptErrors(), std::vector<std::string>());
}

TEST_F(ScreenScriptsTest, ValuesTravelBothWaysAndAChangedMemberIsReplacedWhole)
{
    // One frame loads the screens and the second runs them once, so their defaults are in place
    // before the test writes anything.
    Frames(2);
    CJson& browser = Screen("lobby_browser");
    CSquirrelScript* script = Script("lobby_browser");
    ASSERT_NE(script, nullptr);
    // The front end's list reaches the script; a shorter list replaces it rather than overwriting its head.
    ASSERT_EQ(browser.SetInt("lobbyguids[0]", 7), kOk);
    ASSERT_EQ(browser.SetInt("lobbyguids[1]", 8), kOk);
    Frame();
    EXPECT_EQ(script->GetSize("lobbyguids"), 2u);
    // The list is cleared before the new one is written. Without this, writing index 0 would only
    // replace the 7 by 9 and leave the 8 behind it, and the size would still be 2.
    ASSERT_EQ(browser.SetNull("lobbyguids"), kOk);
    ASSERT_EQ(browser.SetInt("lobbyguids[0]", 9), kOk);
    Frame();
    EXPECT_EQ(script->GetSize("lobbyguids"), 1u);
    EXPECT_EQ(script->GetInteger("lobbyguids[0]", 0, false), 9);
    // What the script computes reaches the front end.
    Frame();
    EXPECT_EQ(browser.GetCount("rows"), 1u);
    // A value the front end wrote after the script's run is not undone by the script's older one.
    ASSERT_EQ(browser.SetInt("selected", 0), kOk);
    ASSERT_EQ(script->SetInteger("command_join", 5), true);
    // The sync is called directly instead of through Frame, so the script does not run in between
    // and cannot recompute either value. Only command_join changed on the script's side, so only
    // it may cross over.
    m_user->SyncScreenScripts();
    EXPECT_EQ(browser.GetInt("command_join", 0), 5) << "the script's change comes over";
    EXPECT_EQ(browser.GetInt("selected", -1), 0);
}

TEST_F(ScreenScriptsTest, AChoiceMadeBeforeTheScriptFirstRanIsKept)
{
    // The first menu step loads the screens; they run from the next frame, when their defaults are made.
    m_user->UpdateMenus();
    // The script has been loaded but not run, so this value is there before the script's own
    // default for it.
    ASSERT_EQ(Screen("press_to_start").SetString("press", "start"), kOk);
    Frames(2);
    // The title is left only if "start" outlived the empty default that the script lays down in
    // its first run.
    EXPECT_EQ(m_user->GetState(), kQorStateStartNetwork);
}

TEST_F(ScreenScriptsTest, ADataTreeWithoutAScreensFileHasNoSuchScreen)
{
    // A data tree of its own that holds the title screen only.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("qorfrontend_screens_" + std::to_string(::getpid()));
    // The process id in the root's name keeps test processes that run at the same time out of each
    // other's trees.
    const std::filesystem::path ui = root / "game" / "squirrel" / "qorvale" / "ui";
    std::filesystem::create_directories(ui);
    std::filesystem::copy_file(std::string(ZYR_SOURCE_DB_DIR) + "/game/squirrel/qorvale/ui/press_to_start.nut",
                               ui / "press_to_start.nut", std::filesystem::copy_options::overwrite_existing);
    // This is a second host beside the fixture's, reading scripts from the small tree instead of
    // the repository's data.
    CSquirrelHost* host = CreateGameScriptHost(GetStandardAllocator(0), root.c_str(), SQorScriptSettings(), false);
    ASSERT_NE(host, nullptr);
    {
        CQorSquirrelHostLink link(GetStandardAllocator(0), host, false, false);
        // The global link points at the second host for the length of this block, so that the user
        // built next works with the small tree.
        CQorvale::GetLinks().scriptHost = &link;
        CQorUser user(nullptr, nullptr, "", std::make_unique<CScreenServices>());
        for (int i = 0; i < 3; ++i)
        {
            bool showUi = false;
            link.Update(1.0f / 60.0f, &showUi);
            user.UpdateMenus();
        }
        EXPECT_TRUE(user.GetScreens().Exists("press_to_start"));
        // The loop starts at 1 because index 0 is the title screen, the only one whose file was
        // copied.
        for (u32 i = 1; i < CQorScreenScripts::kCount; ++i)
            EXPECT_FALSE(user.GetScreens().Exists(CQorScreenScripts::kNames[i])) << CQorScreenScripts::kNames[i];
        const CJson& log = host->GetMessageLog();
        for (u64 i = 0; i < log.GetCount("out"); ++i)
        {
            char path[32];
            std::snprintf(path, sizeof(path), "out[%llu]", static_cast<unsigned long long>(i));
            const std::string text = log.GetString(path, "");
            // A screen without a file must be passed over quietly. The tree has no init.nut
            // either, and that is the one load failure allowed in the log.
            if (text.find("failed to load") != std::string::npos)
            {
                EXPECT_NE(text.find("init.nut"), std::string::npos) << "only the missing init: " << text;
            }
        }
        // The fixture's link goes back while the local one is still alive. At the end of the block
        // the user is destroyed before the link, as it was declared after it.
        CQorvale::GetLinks().scriptHost = m_link.get();
    }
    std::filesystem::remove_all(root);
}

TEST_F(ScreenScriptsTest, AScreenWithoutItsScriptGoesAway)
{
    Frames(2);
    ASSERT_TRUE(m_user->GetScreens().Exists("view_profile"));
    // Only the script is removed here. The front end still lists the screen until the menu step of
    // the next frame finds the script gone.
    m_link->UnloadScript("view_profile");
    Frame();
    EXPECT_FALSE(m_user->GetScreens().Exists("view_profile"));
    // The other screens are still there.
    EXPECT_TRUE(m_user->GetScreens().Exists("main_menu"));
}

TEST_F(ScreenScriptsTest, AScreenWhoseScriptFailsIsNoScreen)
{
    Frames(2);
    m_link->UnloadScript("learn");
    // The loop suspends before it reaches the undefined call, so the script loads and its first
    // run succeeds. The error comes when the second run resumes it, which shows that a screen can
    // also be lost after it has started well.
    const char* broken = "while (true) { suspend(); undefined_function(); }";
    // The buffer is loaded under the name of the script just unloaded, so it takes that screen's
    // place.
    ASSERT_TRUE(m_host->LoadScriptFromBuffer("learn", broken, std::strlen(broken), 1));
    m_link->QueueScript("learn");
    Frames(3);
    EXPECT_FALSE(m_user->GetScreens().Exists("learn"));
    EXPECT_FALSE(ScriptErrors().empty()) << "the error is logged";
    // The logged error is wanted, so TearDown must not fail on it.
    m_expectErrors = true;
    // Its menu does nothing without it.
    AddPlayer(0);
    m_user->EnterState(kQorStateLearn);
    Frames(2);
    EXPECT_EQ(m_user->GetState(), kQorStateLearn);
    // Entering the state marks the return to the tutorials even though no screen is there to show
    // them.
    EXPECT_EQ(m_user->GetFlags() & kQorFlagReturnToLearn, kQorFlagReturnToLearn);
}

TEST_F(ScreenScriptsTest, TitleScreenStartsTheNetwork)
{
    Frames(2);
    EXPECT_EQ(m_user->GetScreens().GetActive(), "press_to_start");
    Press("press_to_start", "back");
    EXPECT_EQ(m_user->GetState(), kQorStateTitle) << "only start goes on";
    Press("press_to_start", "start");
    EXPECT_EQ(m_user->GetState(), kQorStateStartNetwork);
    // The fallback is 1, so a value that is not there cannot pass for a cleared one. The command
    // is reset once the front end has acted on it, so it does not fire again in a later frame.
    EXPECT_EQ(Screen("press_to_start").GetBool("command_start", 1), 0) << "taken";
}

TEST_F(ScreenScriptsTest, LoginScreenLogsInWithANameAndAPasswordOrQuits)
{
    m_user->EnterState(kQorStateLoginScreen);
    Frames(2);
    Press("login", "ok");
    EXPECT_EQ(m_user->GetState(), kQorStateLoginScreen) << "no name, no login";
    // The refused login leaves a text key on the screen instead of changing the state.
    EXPECT_STREQ(Screen("login").GetString("error", ""), "login_missing_fields");

    CJson& login = Screen("login");
    ASSERT_EQ(login.SetString("profile", "Ada"), kOk);
    ASSERT_EQ(login.SetString("textpass", "secret"), kOk);
    Press("login", "login");
    EXPECT_EQ(m_user->GetState(), kQorStateLoginPending);
    EXPECT_STREQ(m_user->GetProfileName(), "Ada");
    EXPECT_STREQ(m_user->GetPasswordField(), "secret");
    const SQorCredential& credential = m_user->GetSavedCredential();
    // The length counts the terminator: "secret" has 6 letters, plus 1 makes 7.
    EXPECT_EQ(credential.length, 7u) << "the typed text and its zero";

    m_user->EnterState(kQorStateLoginScreen);
    Press("login", "quit");
    EXPECT_TRUE(m_user->IsQuitRequested());
}

TEST_F(ScreenScriptsTest, LoginScreenTypedPasswordReplacesTheRememberedOne)
{
    m_user->EnterState(kQorStateLoginScreen);
    Frames(2);
    CJson& login = Screen("login");
    ASSERT_EQ(login.SetString("profile", "Ada"), kOk);
    // The asterisks stand for a remembered password that the player has not typed; savedpass marks
    // them as such.
    ASSERT_EQ(login.SetString("textpass", "********"), kOk);
    ASSERT_EQ(login.SetBool("savedpass", 1), kOk);
    Frames(2);
    EXPECT_EQ(login.GetBool("savedpass", 0), 1) << "the remembered password stays while shown";
    // Login is allowed although no password was typed, since the remembered one counts.
    EXPECT_EQ(login.GetBool("can_login", 0), 1);
    // Any other text than the one shown means that the player typed, so the script has to drop the
    // savedpass mark by itself.
    ASSERT_EQ(login.SetString("textpass", "other"), kOk);
    Frames(2);
    EXPECT_EQ(login.GetBool("savedpass", 1), 0);
}

TEST_F(ScreenScriptsTest, MainMenuMovesAndChooses)
{
    AddPlayer(0);
    m_user->EnterState(kQorStateMainMenu);
    Frames(2);
    CJson& menu = Screen("main_menu");
    EXPECT_EQ(menu.GetInt("loggedincount", 0), 1) << "written by the front end, kept by the script";
    // Without a party the five items are play, lab, credits, tutorials and logout, at indexes 0 to
    // 4.
    EXPECT_EQ(menu.GetCount("items"), 5u);
    // play, lab, credits, tutorials: up from the top wraps to the last item (logout), so go down three times.
    for (int i = 0; i < 3; ++i)
        Press("main_menu", "down");
    EXPECT_EQ(menu.GetInt("selected", -1), 3);
    Press("main_menu", "ok");
    EXPECT_EQ(m_user->GetState(), kQorStateLearn);
    // The state has already changed; the active screen is read after one more frame.
    Frame();
    EXPECT_EQ(m_user->GetScreens().GetActive(), "learn");

    // A party member who does not lead gets no play item; naming it does nothing.
    CTestParty party;
    // The test party reports a player who is not its leader. The front end keeps the bare pointer,
    // so it is cleared at the end of the test before the local party goes out of scope.
    m_user->SetParty(&party);
    m_user->EnterState(kQorStateMainMenu);
    Frames(2);
    EXPECT_EQ(menu.GetBool("justaslave", 0), 1);
    // Without the play item the rest move up by one, so an index no longer names the same choice.
    // The presses below therefore give the item's name.
    EXPECT_STREQ(menu.GetString("items[0]", ""), "lab");
    Press("main_menu", "play");
    EXPECT_EQ(m_user->GetState(), kQorStateMainMenu);
    Press("main_menu", "credits");
    EXPECT_EQ(m_user->GetState(), kQorStateCredits);
    m_user->SetParty(nullptr);
}

TEST_F(ScreenScriptsTest, MainInfoGoesBackOnlyWhereAllowed)
{
    AddPlayer(0);
    m_user->EnterState(kQorStateLobbyCreateFailed);
    Frames(2);
    EXPECT_STREQ(Screen("main_info").GetString("message", ""), "user_lobby_create_failed");
    EXPECT_EQ(Screen("main_info").GetBool("show_back", 0), 1);
    Press("main_info", "back");
    EXPECT_EQ(m_user->GetState(), kQorStateLobbyFind);

    m_user->EnterState(kQorStateCredits);
    Frames(2);
    Press("main_info", "back");
    EXPECT_EQ(m_user->GetState(), kQorStateCredits) << "no way back from the credits' status";
    // The refused press must not leave a command waiting, or the front end would go back later.
    // The fallback of 1 makes an absent value fail too.
    EXPECT_EQ(Screen("main_info").GetBool("command_back", 1), 0);
}

TEST_F(ScreenScriptsTest, LicenceIsReadToItsEndThenAcceptedOrDeclined)
{
    AddPlayer(0);
    m_user->EnterState(kQorStateMainMenu);
    Frames(2);
    const std::string text = "Play fair.";
    // compressBound gives the largest size the output can need, and compress2 then writes the true
    // size back into the same variable.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<u8> payload(sizeof(SQorEulaFixed) + size);
    ASSERT_EQ(compress2(payload.data() + sizeof(SQorEulaFixed), &size, reinterpret_cast<const Bytef*>(text.data()),
                        text.size(), 6),
              Z_OK);
    // The unused tail is cut off, so that the payload ends with the compressed text that follows
    // the fixed part.
    payload.resize(sizeof(SQorEulaFixed) + size);
    SQorEulaFixed fixed{};
    // The licence is addressed to a player by id. The screen turns this into the player's index,
    // which is why user reads 0 below.
    fixed.id = m_user->GetLocalUsers()[0].id;
    fixed.version = 3;
    fixed.scrollLimit = 30.0f;
    // This is the length of the plain text, 10 for "Play fair.", not that of the compressed bytes.
    fixed.textLength = text.size();
    std::memcpy(payload.data(), &fixed, sizeof(fixed));
    m_user->Dispatch(CSymbol64::Const("SNSEula").Value(), payload.data(), payload.size());
    ASSERT_EQ(m_user->GetState(), kQorStateLicence);
    Frames(2);
    CJson& eula = Screen("eula");
    EXPECT_STREQ(eula.GetString("eula_text", ""), "Play fair.");
    EXPECT_EQ(eula.GetInt("user", -1), 0);

    Press("eula", "ok");
    EXPECT_EQ(m_user->GetState(), kQorStateLicence) << "not read to the end";
    Press("eula", "down");
    Press("eula", "down");
    // Two steps down are enough to reach the scroll limit of 30 set above; before that, the ok
    // press was refused.
    EXPECT_EQ(eula.GetBool("can_accept", 0), 1);
    Press("eula", "accept");
    EXPECT_EQ(m_user->GetState(), kQorStateMainMenu);

    // Declining signs the player out: the only player gone, the title comes back.
    m_user->Dispatch(CSymbol64::Const("SNSEula").Value(), payload.data(), payload.size());
    ASSERT_EQ(m_user->GetState(), kQorStateLicence);
    // Declining does not need the text to be read to its end, so no step down comes before it.
    Press("eula", "back");
    EXPECT_TRUE(m_user->GetLocalUsers().empty());
    EXPECT_EQ(m_user->GetState(), kQorStateTitle);
}

TEST_F(ScreenScriptsTest, LicenceWithoutItsScreenIsAHardError)
{
    // The screens must be loaded first, so that there is a licence script to unload.
    Frames(2);
    AddPlayer(0);
    m_user->EnterState(kQorStateMainMenu);
    m_link->UnloadScript("eula");
    Frame();
    SQorEulaFixed fixed{};
    fixed.id = m_user->GetLocalUsers()[0].id;
    m_user->Dispatch(CSymbol64::Const("SNSEula").Value(), &fixed, sizeof(fixed));
    // The tutorials' menu merely stays idle without its screen. A licence that cannot be shown
    // ends in the error state instead, so it is never passed over unseen.
    EXPECT_EQ(m_user->GetState(), kQorStateUnknownError);
}

TEST_F(ScreenScriptsTest, LearnStartsAnOfflineMatchAndGoesBack)
{
    AddPlayer(0);
    m_user->SetOfflineReason(kQorOfflineNoInternet);
    m_user->EnterState(kQorStateLearn);
    Frames(2);
    Press("learn", "down");
    Press("learn", "ok");
    // One step down from the first entry selects the fighting tutorial, and the script records
    // under started which one it launched.
    EXPECT_STREQ(Screen("learn").GetString("started", ""), "learn_fighting");
    EXPECT_NE(m_user->GetFlags() & kQorFlagSpawnedOffline, 0u) << "a spawned offline lobby";
    EXPECT_NE(m_user->GetFlags() & kQorFlagReturnToLearn, 0u) << "comes back to the tutorials";
    EXPECT_EQ(m_user->GetOfflineMatchSettings().GetCount("dummies"), 1u);
    EXPECT_EQ(m_user->GetOfflineMatchSettings().GetBool("no_lobby", 0), 1);
    EXPECT_NE(m_user->GetState(), kQorStateLearn);

    // The offline lobby from the first half is removed before the tutorials are entered again by
    // hand.
    m_user->DestroyLobbyScreen();
    m_user->EnterState(kQorStateLearn);
    Frames(2);
    Press("learn", "back");
    EXPECT_EQ(m_user->GetState(), kQorStateMainMenu) << "offline without the login service: the main menu";
    // Leaving through back clears the mark that the started match had set, so a later match does
    // not lead back here.
    EXPECT_EQ(m_user->GetFlags() & kQorFlagReturnToLearn, 0u);
}

TEST_F(ScreenScriptsTest, LobbyFindHostsOrMakesAPrivateSession)
{
    AddPlayer(0);
    m_user->EnterState(kQorStateLobbyFind);
    Frames(2);
    CJson& find = Screen("lobby_find");
    EXPECT_EQ(find.GetInt("player_limit", 0), 8);
    Press("lobby_find", "right");
    EXPECT_EQ(find.GetInt("player_limit", 0), 4) << "8 wraps to 4";
    Press("lobby_find", "left");
    Press("lobby_find", "left");
    // The limit went from 8 to 4 with right; the first left wraps back to 8 and the second steps
    // down to 6.
    EXPECT_EQ(find.GetInt("player_limit", 0), 6);
    Press("lobby_find", "private");
    EXPECT_EQ(m_user->GetState(), kQorStateCreatingSession);
    // A private session is a closed lobby that is hosted in the cloud, while the host choice
    // further down clears the cloud setting.
    EXPECT_EQ(find.GetBool("settings|options|closedlobby", 0), 1);
    EXPECT_EQ(find.GetBool("settings|develop|cloud", 0), 1);

    m_user->EnterState(kQorStateLobbyFind);
    Press("lobby_find", "down");
    Press("lobby_find", "down");
    Press("lobby_find", "ok");
    // The private session above left this at 1, so a 0 proves that hosting wrote it anew.
    EXPECT_EQ(find.GetBool("settings|develop|cloud", 1), 0) << "hosting here";
    EXPECT_NE(m_user->GetState(), kQorStateLobbyFind);

    m_user->EnterState(kQorStateLobbyFind);
    Press("lobby_find", "back");
    EXPECT_EQ(m_user->GetState(), kQorStateMainMenu);
}

TEST_F(ScreenScriptsTest, LobbyBrowserJoinsTheSelectedLobby)
{
    AddPlayer(0);
    m_user->EnterState(kQorStateLobbyBrowser);
    Frames(2);
    // The directory is marked as requested before its answer is dispatched, the order in which a
    // real exchange would run.
    m_user->MarkDirectoryRequested();
    // The payload is the fixed head, three entries and 3 more bytes for the text "{}" with its
    // terminator.
    std::vector<u8> payload(sizeof(SQorDirectoryFixed) + 3 * sizeof(SQorDirectoryEntry) + 3, 0);
    const SQorDirectoryFixed fixed{3, 1};
    std::memcpy(payload.data(), &fixed, sizeof(fixed));
    const u64 players[] = {3, 8, 2};
    for (u64 i = 0; i < 3; ++i)
    {
        SQorDirectoryEntry entry{};
        entry.lobbyId = 500 + i;
        entry.addressA = entry.addressB = 0x0100007f;
        entry.port = 9;
        std::snprintf(entry.peerName, sizeof(entry.peerName), "peer%llu", static_cast<unsigned long long>(i));
        entry.playerCount = players[i];
        // The entries are copied in as bytes, since the buffer is a plain byte vector with no
        // promise about the alignment an entry needs.
        std::memcpy(payload.data() + sizeof(fixed) + i * sizeof(entry), &entry, sizeof(entry));
    }
    std::memcpy(payload.data() + payload.size() - 3, "{}", 3);
    m_user->Dispatch(CSymbol64::Const("SNSLobbyDirectory").Value(), payload.data(), payload.size());
    Frames(2);
    CJson& browser = Screen("lobby_browser");
    ASSERT_EQ(browser.GetCount("rows"), 2u) << "the full lobby is not shown";
    // Of lobbies 0, 1 and 2 the middle one, with eight players, is left out, so the second row
    // stands for lobby 2.
    EXPECT_EQ(browser.GetInt("rows[1]", -1), 2);
    Press("lobby_browser", "down");
    Press("lobby_browser", "ok");
    EXPECT_EQ(m_user->GetState(), kQorStateJoiningLobby);
    ASSERT_NE(m_user->GetLobbyScreen(), nullptr);
}

TEST_F(ScreenScriptsTest, LobbyBrowserBackAndEmptyList)
{
    AddPlayer(0);
    m_user->EnterState(kQorStateLobbyBrowser);
    Frames(2);
    Press("lobby_browser", "ok");
    EXPECT_EQ(m_user->GetState(), kQorStateLobbyBrowser) << "nothing to join";
    // The idle value is -1, because 0 would be a valid choice. With no rows, ok must leave it
    // untouched.
    EXPECT_EQ(Screen("lobby_browser").GetInt("command_join", 0), -1);
    Press("lobby_browser", "back");
    EXPECT_EQ(m_user->GetState(), kQorStateLobbyFind);
}

TEST_F(ScreenScriptsTest, ProfileViewNamesTheStatistics)
{
    Frames(2);
    CJson data;
    const char* text = R"({"profile_stats":{"KillsShoot":4,"KillsThrow":4,"TimePlayed":7500,
                           "PlayedAsRanger":3,"PlayerLevel":12}})";
    ASSERT_EQ(data.ParseText(text, std::strlen(text)), kOk);
    m_user->ShowProfileStats(data, "profile_stats");
    Frames(2);
    CJson& view = Screen("view_profile");
    EXPECT_EQ(view.GetBool("visible", 0), 1);
    EXPECT_STREQ(view.GetString("summary|best_at", ""), "shoot") << "a tie keeps the earlier kind";
    // None of the given statistics says how the player died, so the script must deliver an empty
    // text. The "?" fallback would show that it delivered nothing.
    EXPECT_STREQ(view.GetString("summary|vulnerable_to", "?"), "");
    EXPECT_STREQ(view.GetString("summary|fav_class", ""), "ranger");
    // 7500 seconds are 2 hours (7200) and 5 minutes (300).
    EXPECT_STREQ(view.GetString("summary|time_played", ""), "2h 5m");
    EXPECT_EQ(view.GetInt("summary|level", 0), 12);
    Press("view_profile", "back");
    EXPECT_EQ(view.GetBool("visible", 1), 0);
}

TEST_F(ScreenScriptsTest, PartyScreenCountsItsMembers)
{
    Frames(2);
    CJson& party = Screen("party");
    ASSERT_EQ(party.SetString("party|members[0]|name", "Ada"), kOk);
    ASSERT_EQ(party.SetBool("party|members[0]|leader", 0), kOk);
    ASSERT_EQ(party.SetString("party|members[1]|name", "Bo"), kOk);
    ASSERT_EQ(party.SetBool("party|members[1]|leader", 1), kOk);
    // A member with an empty name is an unused place, so three entries give a count of 2.
    ASSERT_EQ(party.SetString("party|members[2]|name", ""), kOk);
    ASSERT_EQ(party.SetInt("party|members[1]|accountid", 200), kOk);
    ASSERT_EQ(party.SetInt("party|members[1]|localid", 1), kOk);
    Frames(2);
    EXPECT_EQ(party.GetInt("count", 0), 2);
    EXPECT_STREQ(party.GetString("leader_name", ""), "Bo");
    // Choosing a member asks for its profile: online by its account.
    Press("party", "down");
    Press("party", "ok");
    // Bo has both an account id (200) and a local id (1); the account id must win.
    EXPECT_EQ(party.GetInt("viewing", 0), 200);
    Press("party", "down");
    // The selection was on index 1, the last named member. The next step goes to 0 and not to the
    // unnamed place at index 2.
    EXPECT_EQ(party.GetInt("selected", -1), 0) << "wraps over the two members";
    EXPECT_EQ(ScriptErrors(), std::vector<std::string>());
}
