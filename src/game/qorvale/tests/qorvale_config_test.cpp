// The configuration databases, the user settings save, the quick-chat key,
// the HUD layouts and the data paths.
#include "game/qorvale/config_values.h"
#include "game/qorvale/hud_layouts.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/asset_table.h"
#include "game/qorvale/platform_plugins.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "memory/allocator_set.h"
#include "json/json.h"
#include "game/qorvale/script_natives.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <filesystem>

#include <sys/resource.h>

namespace NZyrQorTest
{
namespace
{
namespace fs = std::filesystem;

// Fixture that gives each test its own scratch folder for the game JSON and, in TearDown, releases
// what the test left in the shared game state. The user files live elsewhere, at the paths
// UserFile returns.
class QorvaleConfig : public CQorvaleTest
{
protected:
    void SetUp() override
    {
        // The base fixture comes up first because the lines below build on its scratch folder.
        CQorvaleTest::SetUp();
        // Game JSON files come from a scratch source database.
        m_sourceDb = m_scratch / "sourcedb";
        fs::create_directories(m_sourceDb + "/game/json/qorvale/_demo");
        SetSourceDbRoot(m_sourceDb);
    }
    void TearDown() override
    {
        SQorGameState& state = GetQorGameState();
        // Closing the user databases saves the settings when the client flag is set. Clearing the
        // flag first keeps that save out of teardown, where a CFakeSound that was local to the
        // test body is already destroyed.
        state.client = 0;
        CQorvale::CloseUserDatabases();
        if (CJson* engine = state.engineConfig)
        {
            // The object is destroyed and its memory handed back to the standard allocator in two
            // steps, so plain delete must not replace them. The pointer is then nulled so that the
            // next test doesn't meet a freed config.
            engine->~CJson();
            GetStandardAllocator(0)->Free(engine);
            state.engineConfig = nullptr;
        }
        CQorvaleTest::TearDown();
    }
    // The file name is relative to the game/json/qorvale folder that SetUp created under the
    // scratch source database.
    void WriteGameJson(const std::string& file, const std::string& text)
    {
        WriteFile(m_sourceDb + "/game/json/qorvale/" + file, text);
    }
    void Load() { CQorvale::LoadConfigDatabases(nullptr); }

    std::string m_sourceDb;
};

// The path of a root followed by '|'-separated names, normalised.
std::string Normalised(const char* root, const char* rest)
{
    char path[512];
    // The join must come first, since NormalizePath rewrites the same buffer in place.
    FormatString512(path, "%s|%s", root, rest);
    NormalizePath(path);
    return path;
}

TEST_F(QorvaleConfig, MissingUserFilesGiveTheDefaults)
{
    Load();
    const SQorGameState& state = GetQorGameState();
    ASSERT_NE(state.config, nullptr);
    ASSERT_NE(state.usersettings, nullptr);
    ASSERT_NE(state.usercontrols, nullptr);
    // No user file was written, so these are the values that apply without any config or settings.
    EXPECT_EQ(state.demo, 0);
    EXPECT_STREQ(state.loadout, "basic");
    EXPECT_EQ(state.fidelity, 1.0f);
    const std::string local = m_pathDb->GetLocalRoot();
    EXPECT_EQ(std::string(CQorvale::GetReplaysDbPath()), local + "|\\[replaysdb]\\");
    EXPECT_EQ(std::string(state.lobbySettingsDbPath), local + "|\\[lobbysettingsdb]\\");
    // Exactly one error is logged in total, and the next check ties it to client_config.json.
    // Missing user files are therefore accepted silently, while missing default controls are
    // reported.
    EXPECT_EQ(CLogCapture::Count(kLogError, "Encountered an error"), 1u) << CLogCapture::All(kLogError);
    EXPECT_EQ(CLogCapture::Count(kLogError, "client_config.json"), 1u) << "only the missing default controls";
}

TEST_F(QorvaleConfig, ConfigKeysAreReadAndLongLoadoutsCut)
{
    WriteFile(UserFile("config"), "{ // user switches\n \"demo\": true, \"loadout\": \"" + std::string(40, 'x') +
                                      "\", \"replaysdb_path\": \"my\\\\replays\\\\\" }");
    Load();
    const SQorGameState& state = GetQorGameState();
    EXPECT_EQ(state.demo, 1);
    // Of the 40 characters given, the first 31 are kept.
    EXPECT_EQ(std::string(state.loadout), std::string(31, 'x'));
    // A relative path from the config is put behind the local root with a '|' and keeps its own
    // backslashes. They only turn into ordinary separators when MakeReplayFilePath builds the full
    // path below.
    EXPECT_EQ(std::string(state.replaysDbPath), std::string(m_pathDb->GetLocalRoot()) + "|my\\replays\\");
    char path[512];
    MakeReplayFilePath(path, "clips", "a.qrpl");
    EXPECT_EQ(std::string(path), Normalised(m_pathDb->GetLocalRoot(), "my|replays|clips|a.qrpl"));
}

TEST_F(QorvaleConfig, DemoGameJsonComesFromTheDemoFolderWithAnUnderscore)
{
    const char* sourceDb = m_pathDb->GetSourceDbRoot();
    char path[512];
    EXPECT_EQ(std::string(MakeGameJsonPath(path, "client_config.json")),
              Normalised(sourceDb, "game|json|qorvale|client_config.json"));
    // The flag is read when a path is built, so no reload is needed. It changes only the game JSON
    // path, which gains the _demo folder and an underscore before the file name; the font and
    // local paths are built as before.
    GetQorGameState().demo = 1;
    EXPECT_EQ(std::string(MakeGameJsonPath(path, "client_config.json")),
              Normalised(sourceDb, "game|json|qorvale|_demo|_client_config.json"));
    EXPECT_EQ(std::string(MakeGuiFontPath(path, "fixed.ttf")),
              Normalised(sourceDb, "game|gui_fonts|qorvale|fixed.ttf"));
    EXPECT_EQ(std::string(MakeLocalPath(path, "att.json")), Normalised(m_pathDb->GetLocalRoot(), "att.json"));
}

TEST_F(QorvaleConfig, SimulationFidelityIsClampedWhateverTheNumberKind)
{
    const struct
    {
        // The text is pasted unquoted after the key, so each case picks its own JSON type: integer
        // 2 is cut to 1, -1 is raised to 0, fraction 0.25 passes through, and the string falls
        // back to the default of 1.
        const char* text;
        f32 expected;
    } cases[] = {{"2", 1.0f}, {"-1", 0.0f}, {"0.25", 0.25f}, {"1.5", 1.0f}, {"\"high\"", 1.0f}};
    for (const auto& c : cases)
    {
        WriteFile(UserFile("usersettings"), std::string("{\"simulation_fidelity\": ") + c.text + "}");
        Load();
        EXPECT_EQ(GetQorGameState().fidelity, c.expected) << c.text;
        // Closing here lets the next pass load the rewritten file from a clean start.
        CQorvale::CloseUserDatabases();
    }
}

TEST_F(QorvaleConfig, TheSystemServiceAnswersThePlatformQueries)
{
    CPlatformService::Initialize();
    void* system = CPlatformService::GetModule();
    ASSERT_NE(system, nullptr);
    // Exports are looked up by name and come back untyped, so the signatures in these casts must
    // match the plugin's functions exactly.
    auto language = reinterpret_cast<const char* (*)()>(FindPluginExport(system, "SystemLanguage"));
    auto uiEnabled = reinterpret_cast<int (*)()>(FindPluginExport(system, "SystemUIEnabled"));
    ASSERT_NE(language, nullptr);
    ASSERT_NE(uiEnabled, nullptr);
    EXPECT_NE(FindPluginExport(system, "OpenURL"), nullptr);
    const char* saved[3] = {std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")};
    // A later setenv or unsetenv may invalidate what getenv returned, so the values are copied
    // now. Afterwards the saved pointers are only compared with null, to tell an unset variable
    // from an empty one.
    const std::string kept[3] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "", saved[2] ? saved[2] : ""};
    ::unsetenv("LC_ALL");
    ::setenv("LC_MESSAGES", "", 1);
    ::setenv("LANG", "pt_BR.UTF-8", 1);
    // With LC_ALL unset and LC_MESSAGES empty, the lookup has to pass over both and reach LANG.
    // This is an EXPECT and not an ASSERT, so a mismatch still runs the restore below.
    EXPECT_STREQ(language(), "pt_BR.UTF-8");
    const char* names[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (u32 i = 0; i < 3; ++i)
        if (saved[i] != nullptr)
            ::setenv(names[i], kept[i].c_str(), 1);
        else
            ::unsetenv(names[i]);
    EXPECT_EQ(uiEnabled(), 1);
    CPlatformService::Shutdown();
}

TEST_F(QorvaleConfig, TheAssetTableComesFromTheLocalFolder)
{
    // The local root is redirected to the scratch folder, which is where LoadAssetTable then looks
    // for att.json.
    CopyString512(m_pathDb->roots[kRootLocal], m_scratch.Path().c_str());
    LoadAssetTable(); // no file: an empty table, reported with the file's path
    ASSERT_NE(GetQorGameState().assetTable, nullptr);
    EXPECT_EQ(CLogCapture::Count(kLogError, "att.json\" not found"), 1u) << CLogCapture::All(kLogError);
    EXPECT_EQ(GetQorGameState().assetTable->GetCount(""), 0u);
    WriteFile(m_scratch / "att.json", R"({"00000000000000AB": {"archive": "levels", "path": "a/b.bin"}})");
    // Loading again without FreeAssetTable is allowed; the new table takes the place of the empty
    // one.
    LoadAssetTable();
    ASSERT_NE(GetQorGameState().assetTable, nullptr);
    EXPECT_STREQ(GetQorGameState().assetTable->GetString("00000000000000AB|path", ""), "a/b.bin");
    // The text stops after the key, so parsing fails.
    WriteFile(m_scratch / "att.json", R"({"00000000000000AB": )");
    LoadAssetTable();
    EXPECT_EQ(CLogCapture::Count(kLogError, "unexpected token near end of file"), 1u) << CLogCapture::All(kLogError);
    ASSERT_NE(GetQorGameState().assetTable, nullptr);
    // The entry from the previous load is gone: a failed parse leaves an empty table, not the old
    // one, and the lookup returns the caller's default.
    EXPECT_STREQ(GetQorGameState().assetTable->GetString("00000000000000AB|path", "none"), "none");
    FreeAssetTable();
    EXPECT_EQ(GetQorGameState().assetTable, nullptr);
}

TEST_F(QorvaleConfig, AFileThatDoesNotParseIsReportedAndLeavesTheDefaults)
{
    // The loadout pair is complete before the text breaks off, yet "heavy" must not be applied,
    // because a file that fails to parse contributes nothing.
    WriteFile(UserFile("config"), "{\"loadout\": \"heavy\",");
    Load();
    EXPECT_EQ(CLogCapture::Count(kLogError, "expected near end of file"), 1u) << CLogCapture::All(kLogError);
    EXPECT_STREQ(GetQorGameState().loadout, "basic");
}

TEST_F(QorvaleConfig, DefaultControlsFillWhatTheUserLacksAndKeepUserBindings)
{
    // The defaults hold two client keys and a pad group, while the user file holds only jump.
    // After loading, the user's J stays, fire is filled in, and the whole pad group is added.
    WriteGameJson("client_config.json",
                  R"({"input": {"client": {"jump": "Space", "fire": "LeftButton"}, "pad": {"jump": "A"}}})");
    WriteFile(UserFile("usercontrols"), R"({"input": {"client": {"jump": "J"}}})");
    Load();
    const CJson* controls = CQorvale::GetUsercontrols();
    ASSERT_NE(controls, nullptr);
    EXPECT_STREQ(controls->GetCachedString(CJson::PathSymbol("input|client|jump"), ""), "J");
    EXPECT_STREQ(controls->GetCachedString(CJson::PathSymbol("input|client|fire"), ""), "LeftButton");
    EXPECT_STREQ(controls->GetCachedString(CJson::PathSymbol("input|pad|jump"), ""), "A");

    // With 1 as the second argument the defaults win over existing bindings, so J becomes Space.
    // The change shows through the pointer fetched earlier, so the merge works on the live
    // database.
    CQorvale::MergeDefaultControls(nullptr, 1);
    EXPECT_STREQ(controls->GetCachedString(CJson::PathSymbol("input|client|jump"), ""), "Space");
}

TEST_F(QorvaleConfig, UserSettingsAreNeverSavedInASyntheticRun)
{
    SQorGameState& state = GetQorGameState();
    // The client flag alone would make both the explicit save and the close write files; the
    // synthetic flag has to suppress both.
    state.client = 1;
    state.synthetic = 1;
    Load();
    CQorvale::SaveUserSettings();
    CQorvale::CloseUserDatabases();
    EXPECT_FALSE(fs::exists(UserFile("usersettings")));
    EXPECT_FALSE(fs::exists(UserFile("usercontrols")));
}

TEST_F(QorvaleConfig, VolumeNativesClampAndReachTheFileOnlyThroughSaveSettings)
{
    SQorGameState& state = GetQorGameState();
    state.client = 1;
    CFakeSound sound;
    state.links.sound = &sound;
    Load();
    // The script heap has to be up before the host is created, and the end of the test takes them
    // down in reverse order.
    ASSERT_TRUE(InitSquirrelFastHeap(5, 11, kSquirrelHeapBlockCounts));
    auto* host = new CSquirrelHost("", 0);
    RegisterGeneralNatives(host);
    // Loads a script under a name, queues it by the hash of that name, and steps the host by one
    // 60 Hz frame so that it runs before the checks.
    const auto run = [&](const char* name, const char* text) {
        EXPECT_TRUE(host->LoadScriptFromBuffer(name, text, std::strlen(text), 1));
        EXPECT_TRUE(host->QueueScript(CSymbol64(CSymbol64::HashString(name))));
        host->Update(1.0f / 60.0f);
    };
    // The first two values lie outside 0 to 1 and are clamped to 0 and 1; the other two lie inside
    // and must come through unchanged.
    run("volumes", "general.set_master_volume(-1.0); general.set_music_volume(1.5); general.set_fx_volume(0.5);"
                   "general.set_voice_volume(0.25);");
    EXPECT_EQ(sound.volumes[CQorSoundLink::kMaster], 0.0f);
    EXPECT_EQ(sound.volumes[CQorSoundLink::kMusic], 1.0f);
    EXPECT_FALSE(fs::exists(UserFile("usersettings"))) << "a volume change alone writes nothing";
    run("save", "general.savesettings();");
    CJson saved;
    const std::string text = ReadFile(UserFile("usersettings"));
    ASSERT_EQ(saved.ParseText(text.c_str(), text.size()), kOk) << text;
    // The fallback of -1 lies outside the volume range, so a missing key can't pass for a saved
    // value.
    EXPECT_EQ(saved.GetFloat("audio|volume|master", -1.0f), 0.0f) << text;
    EXPECT_EQ(saved.GetFloat("audio|volume|music", -1.0f), 1.0f) << text;
    EXPECT_EQ(saved.GetFloat("audio|volume|fx", -1.0f), 0.5f) << text;
    EXPECT_EQ(saved.GetFloat("audio|volume|voice", -1.0f), 0.25f) << text;
    delete host;
    ShutdownSquirrelFastHeap();
    // The close happens while the fake sound is still alive, since the client flag is set and
    // closing saves again.
    CQorvale::CloseUserDatabases();
}

TEST_F(QorvaleConfig, AClientSavesItsSettingsSortedAtClose)
{
    SQorGameState& state = GetQorGameState();
    state.client = 1;
    CFakeSound sound;
    state.links.sound = &sound;
    for (u32 i = 0; i < CQorSoundLink::kVolumeCount; ++i)
        sound.volumes[i] = 0.5f;
    // The config alias is released and added again for a folder that doesn't exist, so the save
    // has to create it.
    fs::remove_all(m_scratch / "cfg");
    m_pathDb->ReleaseAlias(ZYR_SYM("config"));
    const std::string folder = m_scratch / "cfg";
    m_pathDb->AddAlias(ZYR_SYM("config"), folder.c_str(), "", ~0ull, ".json");
    Load();
    // Only the value in memory changes here; the close on the next line writes it out.
    CQorvale::SetSimulationFidelity(0.75f);
    CQorvale::CloseUserDatabases();
    const std::string text = ReadFile(folder + "/usersettings.json");
    ASSERT_FALSE(text.empty()) << "the missing configuration folder is made";
    EXPECT_NE(text.find("\"simulation_fidelity\": 0.75"), std::string::npos) << text;
    EXPECT_NE(text.find("\"gfx\""), std::string::npos) << text;
    EXPECT_LT(text.find("\"audio\""), text.find("\"gfx\"")) << "keys are sorted";
    EXPECT_NE(text.find("    \""), std::string::npos) << "indented by 4";
    EXPECT_TRUE(fs::exists(folder + "/usercontrols.json"));
    // Closing also clears the database pointers, so a caller must not keep one across it.
    EXPECT_EQ(CQorvale::GetUsersettings(), nullptr);
    EXPECT_EQ(CQorvale::GetConfig(), nullptr);
}

TEST_F(QorvaleConfig, AFailedSaveIsTriedTwiceAndOnlyTheLastErrorIsReported)
{
    SQorGameState& state = GetQorGameState();
    state.client = 1;
    Load();
    // A folder in the way of the file makes both attempts fail.
    fs::create_directories(UserFile("usersettings"));
    // The baseline is taken after Load, so only records left by the save count.
    const u32 recordsBefore = GetThreadErrorDb()->GetUsedCount();
    CQorvale::SaveUserSettings();
    EXPECT_EQ(CLogCapture::Count(kLogError, "usersettings"), 1u) << CLogCapture::All(kLogError);
    EXPECT_EQ(GetThreadErrorDb()->GetUsedCount(), recordsBefore) << "no error record is left behind";
}

// A save whose write fails part way (here the file size limit of the process, as a full disk would) leaves the
// settings file that was there untouched, and no other file behind.
TEST_F(QorvaleConfig, AFailedWriteKeepsTheSettingsFileThatWasThere)
{
    SQorGameState& state = GetQorGameState();
    state.client = 1;
    const std::string before = R"({"ui_scale": 1.5})";
    WriteFile(UserFile("usersettings"), before);
    Load();
    ASSERT_NE(state.usersettings, nullptr);
    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // By default SIGXFSZ ends the process when a write passes the size limit. Ignoring it turns
    // that into an ordinary write error that the save can handle.
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = limit;
    // Only the soft limit drops to 64 bytes. The hard limit stays, so the old value can be put
    // back without special rights.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Load has already logged an error for the missing default controls, so the check below
    // compares against this count and not against zero.
    const u32 errorsBefore = CLogCapture::Count(kLogError, "Encountered an error");
    CQorvale::SaveUserSettings();
    // The limit applies to the whole process, so it is restored before the checks and the later
    // save.
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(CLogCapture::Count(kLogError, "Encountered an error"), errorsBefore + 1) << "the failure is reported";
    ASSERT_TRUE(fs::exists(UserFile("usersettings"))) << "the failed save took the settings file away";
    EXPECT_EQ(ReadFile(UserFile("usersettings")), before);
    u32 files = 0;
    // rfind with position 0 matches only at the start of the name, so this counts the settings
    // file and any sibling that begins with the same word.
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(UserFile("usersettings")).parent_path()))
        files += entry.path().filename().string().rfind("usersettings", 0) == 0 ? 1 : 0;
    EXPECT_EQ(files, 1u) << "a partial file was left next to the settings";

    // The failed attempt leaves the database in memory intact, so the same call works once the
    // limit is lifted.
    CQorvale::SaveUserSettings();
    EXPECT_NE(ReadFile(UserFile("usersettings")).find("\"gfx\""), std::string::npos) << "a later save writes";
}

TEST_F(QorvaleConfig, QuickChatTakesTheKeyOfTheFirstExactMatch)
{
    CallLog log;
    CFakeScriptHost host(&log);
    host.scripts.push_back("quickchat");
    GetQorGameState().links.scriptHost = &host;
    // In the first case T wins because it precedes Y. Lower-case "quickchat" isn't a match, so
    // null means that no call to the script host is expected. An entry without a key still matches
    // and sets an empty toggle key.
    const struct
    {
        const char* bindings;
        const char* expected;
    } cases[] = {
        {R"([["Jump", "Space"], ["QuickChat", "T"], ["QuickChat", "Y"]])",
         "host.SetString(quickchat,toggle_key_char,T)"},
        {R"([["quickchat", "T"]])", nullptr},
        {R"([["QuickChat"]])", "host.SetString(quickchat,toggle_key_char,)"},
    };
    for (const auto& c : cases)
    {
        log.clear();
        WriteFile(UserFile("usercontrols"), std::string(R"({"input": {"client": {"keyboard": )") + c.bindings + "}}}");
        Load();
        CQorvale::BindQuickChatKey();
        if (c.expected == nullptr)
            EXPECT_TRUE(log.empty()) << c.bindings;
        else
            EXPECT_EQ(log, CallLog{c.expected}) << c.bindings;
        CQorvale::CloseUserDatabases();
    }
}

TEST_F(QorvaleConfig, EngineConfigIsCachedAndReloadedWithoutLeaks)
{
    WriteGameJson("engine_config.json", R"({"lod": {"duration": 0.5, "win": {"chooser": {"minfps": 24}}}})");
    CQorvale game;
    game.LoadEngineConfig();
    // The second load must cope with a config that is already there; TearDown frees the one that
    // remains.
    game.LoadEngineConfig();
    CJson* engine = CQorvale::GetEngineConfig();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(ReadCachedNumber(engine, "lod|duration", 0.0f), 0.5f);
    // This is the fallback frame rate. "chooser" has its own minfps of 24 and uses it, while
    // "postmatch" has no entry and gets 30.
    GetQorGameState().graphicsSettings.dynamicResTargetFps = 30;
    CQorvale::SetLodWindow(engine, "chooser");
    EXPECT_EQ(GetQorGameState().lodMinFps, 24.0f);
    CQorvale::SetLodWindow(engine, "postmatch");
    EXPECT_EQ(GetQorGameState().lodMinFps, 30.0f);
    CQorvale::ClearLodMinFps();
    EXPECT_EQ(GetQorGameState().lodMinFps, kQorNotSet);
}

TEST(QorHudLayout, MarginsTakeElementTwoOrThePlainNumber)
{
    // The margins cover each form: an array gives its element at index 2, so left is 0.3, a plain
    // fraction or integer is taken as it is, and the absent bottom becomes 0. Scale follows the
    // array rule and gives 0.8.
    const std::string text = R"({"hud": {"two_players_p1": {"margin": {"left": [0.1, 0.2, 0.3], "top": 0.05,
                                 "right": 1}, "scale": [1, 1, 0.8]}}})";
    CJson client;
    ASSERT_EQ(client.ParseText(text.c_str(), text.size()), kOk);
    ASSERT_EQ(client.BuildCache(), kOk);
    // The last two arguments are only stored in the layout. Left stays 0.3 although the margin
    // scale is 0.5, so applying it is left to the user of the layout.
    const SQorHudLayout layout = ReadHudLayout(&client, "two_players_p1", 1.25f, 0.5f);
    EXPECT_FLOAT_EQ(layout.left, 0.3f);
    EXPECT_FLOAT_EQ(layout.top, 0.05f);
    EXPECT_FLOAT_EQ(layout.right, 1.0f);
    EXPECT_FLOAT_EQ(layout.bottom, 0.0f);
    EXPECT_FLOAT_EQ(layout.scale, 0.8f);
    EXPECT_FLOAT_EQ(layout.uiScale, 1.25f);
    EXPECT_FLOAT_EQ(layout.marginScale, 0.5f);
    // A layout name that isn't in the file gives usable values, scale 1 and margin 0, instead of
    // an error.
    const SQorHudLayout absent = ReadHudLayout(&client, "one_player", 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(absent.scale, 1.0f);
    EXPECT_FLOAT_EQ(absent.left, 0.0f);
}
} // namespace
} // namespace NZyrQorTest
