// The load phases over the game's real script host and scripts written by the test into a scratch source tree,
// with a recording debug GUI, a recording front end maker and a recording replay viewer.
#include "game/qorvale/asset_table.h"
#include "game/qorvale/load_phases.h"
#include "game/qorvale/menu_background.h"
#include "game/qorvale/script_host_link.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "numerics/random.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"
#include "json/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

namespace NZyrQorTest
{
namespace
{
namespace fs = std::filesystem;

// Every script the phases may load, by file; each appends its name to the root array "order" when it runs.
const char* const kPhaseScripts[] = {
    "text_data",        "game_data",         "audio_data",    "game_scripts",
    "ui/ui_data",       "ui/ui_data_load",   "ui/ui_fader",   "ui/ui_notificator",
    "ui/ui_master",     "loaders/global_end_splash", "game/synthetic_client",
};

// A debug GUI that records the splash drawing and the script switches.
class CSplashGui : public CFakeDebugGui
{
public:
    explicit CSplashGui(CallLog* log) : CFakeDebugGui(log), m_calls(log) {}
    void EnableScriptUi() override { m_calls->push_back("gui.EnableScriptUi"); }
    bool BeginPanel(const char* name, const f32 (&fractions)[2], const f32 (&size)[2], const f32 (&colour)[4],
                    const char* font) override
    {
        // The arguments are copied into strings and vectors, so a test can compare them after the
        // load phase call has returned. Each call overwrites the last panel's values, while the
        // counters add up over all frames.
        panel = name;
        panelFractions = {fractions[0], fractions[1]};
        panelSize = {size[0], size[1]};
        panelColour = {colour[0], colour[1], colour[2], colour[3]};
        panelFont = font;
        ++panels;
        // Reporting an open panel makes the load phases go on to the image and the close, so a
        // test can compare panels with panelEnds.
        return true;
    }
    void EndPanel() override { ++panelEnds; }
    void DrawImage(void*, const f32 (&)[2], const f32 (&)[2], const f32 (&)[4]) override { ++images; }

    std::string panel;
    std::vector<f32> panelFractions, panelSize, panelColour;
    std::string panelFont;
    u32 panels = 0;
    u32 panelEnds = 0;
    u32 images = 0;

private:
    CallLog* m_calls;
};

// A replay viewer whose loading, clip position and state the test sets.
class CRecordingViewer : public CQorViewerLink
{
public:
    void EndOfFrame() override {}
    void Frame(f32 seconds) override { frameSeconds += seconds; }
    bool IsLoading() override { return loading; }
    // Counts down loadingSteps and ends the loading when it reaches zero. With 3 steps the first
    // two calls return false and the third clears loading and returns true. With 0 steps the calls
    // change nothing and the answer follows the loading flag, which the test then clears itself.
    bool FinishLoading(f32 budget) override
    {
        budgets.push_back(budget);
        if (loadingSteps > 0 && --loadingSteps == 0)
            loading = false;
        return !loading;
    }
    bool IsAtClipStart() override { return atClipStart; }
    i32 GetPlaybackState() override { return state; }
    u32 GetFlags() override { return flags; }
    void SetFlags(u32 value) override { flags = value; }
    void SetFixedCamera(const SQorFixedCameraPose& value) override { camera = value; }
    // Counts the close and leaves the object alive, so tests can still read its records after the
    // game has let go of it. The fixture's TearDown does the delete.
    void Destroy() override { ++*destroyed; }

    SQorViewerStart start;
    std::string path;
    f32 frameSeconds = 0.0f;
    bool loading = false;
    u32 loadingSteps = 0;
    bool atClipStart = true;
    i32 state = kStatePlaying;
    // Starts with the low sixteen bits set, so the bits that the game clears on a new viewer show
    // up as gaps.
    u32 flags = 0xFFFF;
    SQorFixedCameraPose camera;
    std::vector<f32> budgets;
    // Points at the fixture's shared counter. Destroy writes through it without a null check, so
    // whoever makes a viewer must set it, as MakeViewer does.
    u32* destroyed = nullptr;
};

// Gives each test a scratch source tree with recording scripts and an empty asset table. A test
// sets the client, synthetic and link fields of the global game state, calls StartHost, then calls
// RunLoadPhases once per simulated frame. Scripts that a phase queues run in the next
// UpdateScripts, so RunOrder is read after that call.
class LoadPhases : public CQorvaleTest
{
protected:
    void SetUp() override
    {
        // The base class comes first: the scratch folder and the path table used below are its
        // members.
        CQorvaleTest::SetUp();
        ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
        m_root = m_scratch.Path() + "/sourcedb";
        CopyString512(m_pathDb->roots[kRootLocal], m_scratch.Path().c_str());
        CopyString512(m_pathDb->roots[kRootSourceDb], m_root.c_str());
        fs::create_directories(ScriptFolder() + "/ui");
        fs::create_directories(ScriptFolder() + "/loaders");
        fs::create_directories(ScriptFolder() + "/game");
        // Scripts that a given run must not load are written too, so a wrong load would appear in
        // RunOrder instead of passing as a missing file.
        for (const char* file : kPhaseScripts)
            WriteScript(file);
        // An asset table without entries leaves the scripts under their usual file names. A test
        // that needs a redirection overwrites this file before it starts the host.
        WriteFile(m_scratch.Path() + "/att.json", "{}");
        // The makers are plain static functions without access to the fixture object, so they
        // reach this test's viewer list through a static pointer. Statics outlive a test and have
        // to be set again here; s_destroyed is reset in the MenuBackground fixture, whose tests
        // count closes.
        s_viewers = &m_viewers;
        s_frontEnds = 0;
        // The game's start-up gives the main thread its generator; the menu background draws from it.
        ASSERT_TRUE(SetThreadRandom(&m_random));
        SetApplication(&m_game);
    }
    void TearDown() override
    {
        // The order matters from here on: the watchdog thread ends before the state is taken
        // apart, the script host goes before the Squirrel heap that SetUp created ahead of it, and
        // the base class goes last.
        CQorWatchdogThread::Instance().StopAndWait();
        SQorGameState& state = GetQorGameState();
        // The link is dropped before the viewers are deleted below, so the game state never holds
        // a pointer to a deleted one.
        state.links.viewer = nullptr;
        if (state.links.scriptHost != nullptr)
            state.links.scriptHost->Destroy();
        state.links.scriptHost = nullptr;
        DeleteGameObject(state.engineConfig);
        FreeAssetTable();
        for (CRecordingViewer* viewer : m_viewers)
            delete viewer;
        ShutdownSquirrelFastHeap();
        SetThreadRandom(nullptr);
        SetApplication(nullptr);
        CQorvaleTest::TearDown();
    }

    std::string ScriptFolder() const { return m_root + "/game/squirrel/qorvale"; }
    // A script that records its run under its own name (the file's last component).
    void WriteScript(const std::string& file)
    {
        // "ui/ui_master" records itself as "ui_master", so the expected orders in the tests carry
        // no folder names.
        const std::string name = fs::path(file).filename().string();
        // Whichever script runs first creates the array and the later ones append to it, so no
        // script depends on another having run.
        WriteFile(ScriptFolder() + "/" + file + ".nut",
                  "if (!(\"order\" in global)) global.order <- [];\nglobal.order.append(\"" + name + "\");\n");
    }
    // Makes the game's script host with an "init" that sets "global|init_phase" to phase.
    void StartHost(const std::string& phase, bool graphics)
    {
        // The file has to exist before the host is created below, and it replaces the one of an
        // earlier call.
        WriteFile(ScriptFolder() + "/init.nut", "global.init_phase <- \"" + phase + "\";\n");
        SQorGameState& state = GetQorGameState();
        state.graphics = graphics ? 1 : 0;
        CAllocator* allocator = GetStandardAllocator(0);
        m_host = CreateGameScriptHost(allocator, m_root.c_str(), SQorScriptSettings(), graphics);
        ASSERT_NE(m_host, nullptr);
        state.links.scriptHost = NewGameObject<CQorSquirrelHostLink>(allocator, m_host, false, false);
        state.links.debugGui = &m_gui;
        // One update lets "init" run, so "global|init_phase" already has its text when the test
        // calls RunLoadPhases for the first time.
        CQorvale::UpdateScripts(1.0f / 60.0f);
    }
    // The names the scripts recorded, in the order they ran.
    std::vector<std::string> RunOrder()
    {
        std::vector<std::string> order;
        CSquirrelScript* global = m_host->GetGlobalScript();
        // When no script has run there is no such array; the size is then expected to be 0 and the
        // result is an empty list.
        const u64 count = global->GetSize("global|order");
        for (u64 i = 0; i < count; ++i)
        {
            char path[64];
            std::snprintf(path, sizeof(path), "global|order[%llu]", static_cast<unsigned long long>(i));
            order.emplace_back(global->GetString(path, "", false));
        }
        return order;
    }
    // Scripts are found by the hash of their name. The result is null for a script that was not
    // loaded, which tests use to show that a phase left it out.
    CSquirrelScript* Script(const char* name) { return m_host->FindScript(CSymbol64(CSymbol64::HashString(name)), true); }
    void SetEngineConfig(const std::string& text)
    {
        SQorGameState& state = GetQorGameState();
        // The old configuration is deleted first, so a test may call this several times, as the
        // table of cases in NothingPlaysWithoutGraphicsElementsOrAViewerMaker does. The last one
        // is deleted in TearDown.
        DeleteGameObject(state.engineConfig);
        state.engineConfig = NewGameObject<CJson>();
        ASSERT_EQ(state.engineConfig->ParseText(text.c_str(), text.size()), kOk);
    }
    static CQorFrontEndLink* MakeFrontEnd()
    {
        ++s_frontEnds;
        // A null front end is a valid answer for the load phases: they log it as not available and
        // go on. The counter still shows how often they asked.
        return nullptr;
    }
    static CQorViewerLink* MakeViewer(const SQorViewerStart& start)
    {
        // The fixture owns the viewer through the list and deletes it in TearDown; the game gets a
        // plain pointer and ends its use with Destroy.
        auto* viewer = new CRecordingViewer();
        viewer->start = start;
        // The text gets its own copy, which stays readable after the game's start data is gone.
        viewer->path = start.path;
        viewer->destroyed = &s_destroyed;
        s_viewers->push_back(viewer);
        return viewer;
    }

    std::string m_root;
    CRandom m_random;
    // Must stay declared above m_gui, which takes its address; members are constructed in the
    // order of their declaration.
    CallLog m_log;
    CSplashGui m_gui{&m_log};
    CSquirrelHost* m_host = nullptr;
    CQorvale m_game;
    std::vector<CRecordingViewer*> m_viewers;
    static inline std::vector<CRecordingViewer*>* s_viewers = nullptr;
    static inline u32 s_frontEnds = 0;
    static inline u32 s_destroyed = 0;
};

TEST_F(LoadPhases, ASyntheticClientGoesFromZeroToThreeAndRunsTheSyntheticScriptLast)
{
    SQorGameState& state = GetQorGameState();
    state.client = 1;
    state.synthetic = 1;
    state.links.makeFrontEnd = &MakeFrontEnd;
    StartHost("$go", false);
    EXPECT_EQ(m_host->GetFlags() & CSquirrelHost::kFlagNoUserInterface, CSquirrelHost::kFlagNoUserInterface);
    // One call passes through phase 1 and stops in phase 2. The front end is not asked for until
    // the second call.
    m_game.RunLoadPhases();
    EXPECT_EQ(state.loadPhase, 2) << "a client waits for the menu background";
    EXPECT_EQ(s_frontEnds, 0u);
    m_game.RunLoadPhases();
    EXPECT_EQ(state.loadPhase, 3) << "without graphics the fade-in is not awaited";
    EXPECT_EQ(s_frontEnds, 1u) << "the front end is made when the game starts running";
    // The phases only queued the scripts; this update runs them, and the recorded order is
    // complete after it.
    CQorvale::UpdateScripts(1.0f / 60.0f);
    const std::vector<std::string> expected = {"text_data",    "game_data",         "audio_data",
                                               "game_scripts", "ui_data",           "ui_master",
                                               "global_end_splash", "synthetic_client"};
    EXPECT_EQ(RunOrder(), expected);
    ASSERT_NE(Script("ui_data"), nullptr);
    // The fallback of true is the opposite of the expected value, so a missing "ui_enabled" fails
    // the check too.
    EXPECT_FALSE(Script("ui_data")->GetBool("ui_enabled", true, false)) << "ui_enabled is the graphics flag";
    EXPECT_EQ(Script("ui_fader"), nullptr) << "the fader comes with graphics only";
    EXPECT_EQ(m_gui.panels, 0u) << "no splash without graphics";
    m_game.RunLoadPhases();
    EXPECT_EQ(s_frontEnds, 1u) << "phase 3 does nothing more";
    EXPECT_EQ(CLogCapture::Count(kLogInfo, "Front end not available"), 1u) << "the maker gave no front end";
}

TEST_F(LoadPhases, ATextWithoutTheDollarKeepsTheGameInPhaseZeroWithTheSplash)
{
    // The text "go" differs from the other tests' "$go" by the dollar alone, so the dollar is what
    // holds the game in phase 0.
    SQorGameState& state = GetQorGameState();
    state.client = 1;
    StartHost("go", true);
    for (int frame = 0; frame < 3; ++frame)
        m_game.RunLoadPhases();
    EXPECT_EQ(state.loadPhase, 0);
    EXPECT_TRUE(RunOrder().empty());
    // One panel per call over three frames, each closed again: an unbalanced pair would show as
    // different counts.
    EXPECT_EQ(m_gui.panels, 3u);
    EXPECT_EQ(m_gui.panelEnds, 3u);
    EXPECT_EQ(m_gui.panel, "init_phase");
    EXPECT_EQ(m_gui.panelFractions, (std::vector<f32>{0.5f, 0.5f}));
    EXPECT_EQ(m_gui.panelSize, (std::vector<f32>{10000.0f, 10000.0f}));
    EXPECT_EQ(m_gui.panelColour, (std::vector<f32>{0.37f, 0.67f, 0.77f, 1.0f}));
    EXPECT_EQ(m_gui.panelFont, "sansbold24");
    EXPECT_EQ(m_gui.images, 0u) << "no \"init_screen\": the panel only";

    // An "init_screen" that names no texture of a loaded splash archive leaves the panel only.
    ASSERT_TRUE(m_host->GetGlobalScript()->SetSymbol("global|init_screen", ZYR_SYM("nothing_here")));
    // The fourth frame adds the fourth panel and still no image, so an unknown texture name does
    // not cost the splash its background.
    m_game.RunLoadPhases();
    EXPECT_EQ(m_gui.panels, 4u);
    EXPECT_EQ(m_gui.images, 0u);
    EXPECT_EQ(FindSplashTexture(ZYR_SYM("nothing_here")), nullptr);
    EXPECT_EQ(FindSplashTexture(CSymbol64()), nullptr);
}

TEST_F(LoadPhases, AHeldHostAdvancesNothingAndDrawsNoSplash)
{
    SQorGameState& state = GetQorGameState();
    state.client = 1;
    StartHost("$go", true);
    // StartHost has already run "init", so the text "$go" is in place and the hold flag is the one
    // thing that stops the phases. It is combined with the other flags, and cleared the same way
    // below, to keep the user interface flags as they were.
    m_host->SetFlags(m_host->GetFlags() | CSquirrelHost::kFlagHold);
    m_game.RunLoadPhases();
    m_game.RunLoadPhases();
    EXPECT_EQ(state.loadPhase, 0);
    EXPECT_EQ(m_gui.panels, 0u);
    m_host->SetFlags(m_host->GetFlags() & ~CSquirrelHost::kFlagHold);
    // The held calls lost nothing: the first call after the release goes from 0 to 2, as it does
    // for a client that was never held.
    m_game.RunLoadPhases();
    EXPECT_EQ(state.loadPhase, 2);
}

TEST_F(LoadPhases, AGraphicsClientLoadsTheUiScriptsAndWaitsForTheBackgroundToFadeIn)
{
    SQorGameState& state = GetQorGameState();
    state.client = 1;
    // The maker and the configuration must be set before the phases run, because entering phase 2
    // already starts the background.
    state.links.makeViewer = &MakeViewer;
    SetEngineConfig(R"({"menu_backgrounds": [{"replayfile": "arena_loop", "loop_beg_time": 2.5}]})");
    // The text after the dollar is not compared: "$anything" works like "$go".
    StartHost("$anything", true);
    EXPECT_EQ(m_host->GetFlags() & CSquirrelHost::kFlagUserInterface, CSquirrelHost::kFlagUserInterface);
    m_game.RunLoadPhases();
    EXPECT_EQ(state.loadPhase, 2);
    ASSERT_NE(Script("ui_data"), nullptr);
    EXPECT_TRUE(Script("ui_data")->GetBool("ui_enabled", false, false));
    ASSERT_NE(Script("ui_fader"), nullptr);
    ASSERT_NE(Script("ui_notificator"), nullptr);
    ASSERT_NE(Script("ui_data_load"), nullptr);
    // The three graphics scripts run in separate queues: the fader in 0, the data loader in 1 and
    // the notificator in 2.
    EXPECT_EQ(Script("ui_fader")->GetQueue(), 0);
    EXPECT_EQ(Script("ui_notificator")->GetQueue(), 2);
    EXPECT_EQ(Script("ui_data_load")->GetQueue(), 1);
    EXPECT_EQ(std::count(m_log.begin(), m_log.end(), "gui.EnableScriptUi"), 1);
    ASSERT_EQ(m_viewers.size(), 1u) << "entering phase 2 starts the background";
    CRecordingViewer& viewer = *m_viewers[0];

    // Still loading: the phases wait, the splash stays.
    viewer.loading = true;
    CQorvale::StepMenuBackground(0.5f);
    m_game.RunLoadPhases();
    EXPECT_EQ(state.loadPhase, 2);
    // Taken after the last waiting frame, so the check below shows that the call that enters phase
    // 3 draws no further panel.
    const u32 panels = m_gui.panels;
    EXPECT_GT(panels, 0u);
    viewer.loading = false;
    // The recording viewer already stands at its clip start and plays by default, so the end of
    // the loading is the last condition missing. The "ui_fader" here is a plain recording script
    // without a table of phases, and the background still counts as faded in.
    CQorvale::StepMenuBackground(0.5f);
    EXPECT_TRUE(state.menuBackgroundFadedIn);
    m_game.RunLoadPhases();
    EXPECT_EQ(state.loadPhase, 3);
    EXPECT_EQ(m_gui.panels, panels) << "no splash once the game runs";
    CQorvale::CloseMenuBackground();
}

TEST_F(LoadPhases, AGraphicsClientWithoutABackgroundStaysInPhaseTwo)
{
    SQorGameState& state = GetQorGameState();
    state.client = 1;
    state.links.makeViewer = &MakeViewer;
    // With an empty list no viewer is made and nothing sets the faded-in flag that a client with
    // graphics waits for. A client without graphics does not wait for it and goes on to phase 3.
    SetEngineConfig(R"({"menu_backgrounds": []})");
    StartHost("$go", true);
    for (int frame = 0; frame < 4; ++frame)
    {
        m_game.RunLoadPhases();
        CQorvale::StepMenuBackground(1.0f / 60.0f);
    }
    EXPECT_EQ(state.loadPhase, 2);
    EXPECT_TRUE(m_viewers.empty());
}

TEST_F(LoadPhases, AServerGoesFromZeroToThreeInOneFrameAndSkipsAScriptThatDoesNotLoad)
{
    SQorGameState& state = GetQorGameState();
    state.client = 0;
    state.synthetic = 1;
    // Two kinds of failure: a file that does not exist and, below, one that does not compile.
    // Neither stops the phases, and the expected order is the usual one without these two names.
    fs::remove(ScriptFolder() + "/audio_data.nut");
    WriteFile(ScriptFolder() + "/game_scripts.nut", "this is not squirrel (");
    StartHost("$go", false);
    m_game.RunLoadPhases();
    EXPECT_EQ(state.loadPhase, 3);
    CQorvale::UpdateScripts(1.0f / 60.0f);
    const std::vector<std::string> expected = {"text_data", "game_data", "ui_data", "ui_master", "global_end_splash"};
    EXPECT_EQ(RunOrder(), expected) << "a server runs no synthetic client script";
}

TEST_F(LoadPhases, TheAssetTableNamesTheFilesOfTheScripts)
{
    SQorGameState& state = GetQorGameState();
    state.client = 0;
    // "ui|ui_master" comes from another file, whose script records the name it was loaded under.
    char key[17];
    // A table key is the 64-bit symbol as sixteen upper-case hexadecimal digits with leading
    // zeros, which with the terminator fills the 17 characters.
    std::snprintf(key, sizeof(key), "%016llX", static_cast<unsigned long long>(ZYR_SYM("ui|ui_master").Value()));
    WriteFile(m_scratch.Path() + "/att.json", std::string("{\"") + key + "\": {\"path\": \"ui|other_master\"}}");
    // This script appends without creating the array, so it relies on an earlier one such as
    // "text_data" having run. The original "ui_master" file is still in the folder and would
    // record its own name if it were loaded.
    WriteFile(ScriptFolder() + "/ui/other_master.nut", "global.order.append(\"other_master\");\n");
    StartHost("$go", false);
    m_game.RunLoadPhases();
    CQorvale::UpdateScripts(1.0f / 60.0f);
    const std::vector<std::string> order = RunOrder();
    EXPECT_NE(std::find(order.begin(), order.end(), "other_master"), order.end());
    EXPECT_EQ(std::find(order.begin(), order.end(), "ui_master"), order.end());
}

// Drives the menu background directly, without the load phases: a test sets a configuration,
// starts the background and steps it frame by frame. The state is that of a client with graphics
// and a viewer maker, so a test removes just what it wants to see missing.
class MenuBackground : public LoadPhases
{
protected:
    void SetUp() override
    {
        LoadPhases::SetUp();
        SQorGameState& state = GetQorGameState();
        state.client = 1;
        state.graphics = 1;
        state.links.makeViewer = &MakeViewer;
        // The counter is static and would otherwise carry over the closes of earlier tests.
        s_destroyed = 0;
    }
    // A fader script with the four phases the game reads.
    void LoadFader()
    {
        StartHost("go", true);
        // The script holds data and no code that moves the fade, so its status changes only when
        // the game or the test writes it. It starts with status 4, the wait phase, and fade 0.0,
        // so a fade-in shows as status 2 and a fade-out as 3.
        const char* fader = "phases <- {ready = 1, fadein = 2, fadeout = 3, wait = 4};"
                            "status <- 4; fadeins <- 1.0; fadeouts <- 1.0; fade <- 0.0; viewportmask <- 0;";
        ASSERT_TRUE(m_host->LoadScriptFromBuffer("ui_fader", fader, std::strlen(fader), 0));
        ASSERT_TRUE(m_host->QueueScript(ZYR_SYM("ui_fader")));
        // The buffer is loaded and queued but has not run yet; this update creates the variables
        // that the game reads.
        CQorvale::UpdateScripts(1.0f / 60.0f);
    }
};

TEST_F(MenuBackground, OneElementIsChosenEveryTimeWithItsKeysAndDefaults)
{
    SetEngineConfig(R"({"menu_backgrounds": [{"replayfile": "arena_loop", "loop_beg_time": 2.5, "time_scale": 2,
                        "camera_position": [1.0, 2.0, 3.0], "camera_rotation": [0.0, 0.0, 0.0, 1.0],
                        "camera_scale": 0.5}]})");
    // The element is drawn at random, so five rounds check that a list of one gives that element
    // each time.
    for (int i = 0; i < 5; ++i)
    {
        CQorvale::StartMenuBackground();
        CQorvale::StartMenuBackground(); // one plays at a time
        ASSERT_EQ(m_viewers.size(), static_cast<u64>(i + 1));
        CQorvale::CloseMenuBackground();
    }
    EXPECT_EQ(s_destroyed, 5u);
    for (CRecordingViewer* viewer : m_viewers)
    {
        EXPECT_EQ(viewer->path, m_root + "/game/replays/arena_loop.qrpl");
        EXPECT_EQ(viewer->start.loopBegin, 2.5f);
        // The element has no key for the end of the loop, and the default is positive infinity.
        EXPECT_TRUE(std::isinf(viewer->start.loopEnd) && viewer->start.loopEnd > 0) << "the replay's end";
        EXPECT_EQ(viewer->start.timeScale, 2.0f) << "a whole number counts as a real";
        // The game clears the bits 0x20, 0x40 and 0x400 and leaves the rest: 0xFFFF becomes
        // 0xFB9F.
        EXPECT_EQ(viewer->flags, 0xFFFFu & ~0x460u);
        EXPECT_EQ(viewer->camera.position[1], 2.0f);
        EXPECT_EQ(viewer->camera.rotation[3], 1.0f);
        EXPECT_EQ(viewer->camera.scale, 0.5f);
    }
}

TEST_F(MenuBackground, AConfigurationReloadRestartsAPlayingBackgroundFromTheNewList)
{
    fs::create_directories(m_root + "/game/json/qorvale");
    WriteFile(m_root + "/game/json/qorvale/engine_config.json", R"({"menu_backgrounds": [{"replayfile": "first"}]})");
    // This goes through the game's own loader and the file in the source tree, where the other
    // tests put the parsed configuration into the state.
    m_game.LoadEngineConfig();
    EXPECT_TRUE(m_viewers.empty()) << "nothing played, so a reload starts nothing";
    CQorvale::StartMenuBackground();
    ASSERT_EQ(m_viewers.size(), 1u);
    WriteFile(m_root + "/game/json/qorvale/engine_config.json", R"({"menu_backgrounds": [{"replayfile": "second"}]})");
    m_game.LoadEngineConfig();
    // The viewer of the old list is closed and a second one made within the reload, without a step
    // or a new start by the test.
    EXPECT_EQ(s_destroyed, 1u);
    ASSERT_EQ(m_viewers.size(), 2u);
    EXPECT_EQ(m_viewers[1]->path, m_root + "/game/replays/second.qrpl");
    EXPECT_EQ(CQorvale::GetViewer(), m_viewers[1]);
    CQorvale::CloseMenuBackground();
}

TEST_F(MenuBackground, NothingPlaysWithoutGraphicsElementsOrAViewerMaker)
{
    // Each case takes away one thing that a start needs, and the result must be no viewer at all.
    // A failure names its case.
    struct SCase
    {
        const char* name;
        const char* config;
        int graphics;
        bool maker;
    };
    const SCase cases[] = {
        {"no graphics", R"({"menu_backgrounds": [{"replayfile": "a"}]})", 0, true},
        {"no array", R"({})", 1, true},
        {"not an array", R"({"menu_backgrounds": "a"})", 1, true},
        {"no maker", R"({"menu_backgrounds": [{"replayfile": "a"}]})", 1, false},
    };
    for (const SCase& c : cases)
    {
        SetEngineConfig(c.config);
        GetQorGameState().graphics = c.graphics;
        GetQorGameState().links.makeViewer = c.maker ? &MakeViewer : nullptr;
        CQorvale::StartMenuBackground();
        EXPECT_EQ(CQorvale::GetViewer(), nullptr) << c.name;
    }
    EXPECT_TRUE(m_viewers.empty());
}

TEST_F(MenuBackground, TheUiFadesInOnceWhenTheViewerPlaysAtItsClipStart)
{
    LoadFader();
    SetEngineConfig(R"({"menu_backgrounds": [{"replayfile": "a"}]})");
    CQorvale::StartMenuBackground();
    ASSERT_EQ(m_viewers.size(), 1u);
    CRecordingViewer& viewer = *m_viewers[0];
    CSquirrelScript* fader = Script("ui_fader");
    ASSERT_NE(fader, nullptr);

    struct SStep
    {
        bool loading;
        bool atClipStart;
        i32 state;
    };
    // Each blocks the fade-in on its own.
    for (const SStep& step : {SStep{true, true, 5}, SStep{false, false, 5}, SStep{false, true, 4}})
    {
        viewer.loading = step.loading;
        viewer.atClipStart = step.atClipStart;
        viewer.state = step.state;
        // Three blocked steps of a quarter second; the fader must keep its wait status of 4
        // through all of them.
        CQorvale::StepMenuBackground(0.25f);
        EXPECT_FALSE(GetQorGameState().menuBackgroundFadedIn);
        EXPECT_EQ(fader->GetInteger("status", 0, false), 4);
    }
    viewer.loading = false;
    viewer.atClipStart = true;
    viewer.state = CQorViewerLink::kStatePlaying;
    CQorvale::StepMenuBackground(0.25f);
    EXPECT_TRUE(GetQorGameState().menuBackgroundFadedIn);
    EXPECT_EQ(fader->GetInteger("status", 0, false), 2) << "fading in";
    EXPECT_EQ(fader->GetFloat("fade", 0.0f, false), 1.0f) << "from the ready phase at 1.0";
    EXPECT_EQ(fader->GetInteger("viewportmask", 0, false), 1);
    // The test's fader script does not define "donotwait", so the game has to write it. The
    // fallback of true makes a missing value fail.
    EXPECT_FALSE(fader->GetBool("donotwait", true, false));
    // Three blocked steps and the one that faded in make 4 × 0.25 s: the viewer gets its frames
    // while the fade-in is still held back.
    EXPECT_EQ(viewer.frameSeconds, 1.0f);

    // Once faded in, later frames leave the fader alone.
    ASSERT_TRUE(fader->SetInteger("status", 4));
    // The viewer still meets all the conditions, so a repeated fade-in would turn the status from
    // 4 back to 2.
    CQorvale::StepMenuBackground(0.25f);
    EXPECT_EQ(fader->GetInteger("status", 0, false), 4);
    CQorvale::CloseMenuBackground();
}

TEST_F(MenuBackground, ACloseWhileLoadingWaitsForTheLoadingFiberAndTheFadeOut)
{
    LoadFader();
    SetEngineConfig(R"({"menu_backgrounds": [{"replayfile": "a"}]})");
    CQorvale::StartMenuBackground();
    ASSERT_EQ(m_viewers.size(), 1u);
    CRecordingViewer& viewer = *m_viewers[0];
    viewer.loading = true;
    // The viewer ends its loading in the third step after the close request.
    viewer.loadingSteps = 3;
    CQorvale::RequestMenuBackgroundClose();
    CSquirrelScript* fader = Script("ui_fader");
    EXPECT_EQ(fader->GetInteger("status", 0, false), 3) << "fading out";
    CQorvale::StepMenuBackground(0.25f);
    CQorvale::StepMenuBackground(0.25f);
    EXPECT_EQ(s_destroyed, 0u) << "the loading fiber still runs";
    EXPECT_EQ(viewer.frameSeconds, 0.0f) << "a closing viewer runs no frames";
    CQorvale::StepMenuBackground(0.25f);
    EXPECT_EQ(s_destroyed, 0u) << "loaded, but the fader has not finished its fade-out";
    // The test plays the fader's part here: status 4 says that the fade-out is over, and the next
    // step may destroy the viewer.
    ASSERT_TRUE(fader->SetInteger("status", 4));
    CQorvale::StepMenuBackground(0.25f);
    EXPECT_EQ(s_destroyed, 1u);
    EXPECT_EQ(CQorvale::GetViewer(), nullptr);
    EXPECT_FALSE(GetQorGameState().menuBackgroundClosing);
    // One call with a budget of 1/120 s for each of the four steps, including the last, when the
    // loading was already over. Reading the viewer after its Destroy works because the fixture
    // still owns it.
    EXPECT_EQ(viewer.budgets, (std::vector<f32>{1.0f / 120.0f, 1.0f / 120.0f, 1.0f / 120.0f, 1.0f / 120.0f}));

    // A start while a close is pending closes first, then plays a new one.
    CQorvale::StartMenuBackground();
    CQorvale::RequestMenuBackgroundClose();
    CQorvale::StartMenuBackground();
    // No step runs between the request and the new start, so the start closes the pending viewer
    // at once instead of waiting for the fade-out. The third viewer is the new one.
    EXPECT_EQ(s_destroyed, 2u);
    EXPECT_EQ(m_viewers.size(), 3u);
    CQorvale::CloseMenuBackground();
}
} // namespace
} // namespace NZyrQorTest
