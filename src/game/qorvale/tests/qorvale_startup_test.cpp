// The game's start-up, frame entries and shutdown in this process, over the
// committed data tree, the stand-in platform modules and fake subsystems.
#include "containers/message_names.h"
#include "engine/core_services.h"
#include "engine/testing/engine_test_capacities.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/tests/qorvale_test_support.h"
#include "game/qorvale/trophy_table.h"
#include "json/json.h"
#include "nodes/node3d.h"
#include "os/sys_os.h"
#include "physics/ph_world.h"
#include "resource/factory_registry.h"
#include "script/particle_effect_node.h"
#include "script/script_registry.h"
#include "script/squirrel_heap.h"
#include "script/squirrel_host.h"
#include "script/squirrel_script.h"
#include "script/squirrel_stack_scope.h"
#include "game/qorvale/script_host_link.h"
#include "game/qorvale/game_state.h"
#include "os/asset_selection.h"
#include "archive/archive.h"
#include "gs/shape_list.h"
#include "io/mem_stream.h"
#include "tools/scene_writer/scene_writer.h"
#include "tools/archive_writer/archive_writer.h"
#include "archive/archive_loader.h"
#include "containers/fixed_string.h"
#include "os/path_db.h"
#include "io/streaming_io.h"
#include "os/task_kernel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace NZyrQorTest
{
namespace
{
namespace fs = std::filesystem;

// A game whose device, window and process end are the test's.
class CTestGame : public CQorvale
{
public:
    // Left empty, CreateDevice reports success; a test assigns a function that raises the failure
    // it wants start-up to handle.
    std::function<ErrCode()> makeDevice;
    // Null by default, so a start with graphics passes the device step and then fails at the
    // window. Tests that call Start without -synthetic_test rely on this.
    void* windowResult = nullptr;
    int deviceCalls = 0;
    int windowCalls = 0;
    // Stays -1 until EndProcess is called, so -1 in a check means that start-up did not try to end
    // the process.
    int exitCode = -1;
    // 99 is neither off nor on, so a check for 1 cannot pass unless the window hook really ran.
    u32 vsyncAtWindow = 99;
    f32 windowRectangle[4] = {};

protected:
    ErrCode CreateDevice() override
    {
        // Counted before makeDevice runs, so an attempt that fails counts too.
        ++deviceCalls;
        return makeDevice ? makeDevice() : kOk;
    }
    void* CreateGameWindowHandle(const f32 (&rectangle)[4]) override
    {
        ++windowCalls;
        // Taken at the moment of the call, because the start may fail right after it and the test
        // wants the value the window would have been made with.
        vsyncAtWindow = GetEngineSettings()->vsync;
        std::copy(rectangle, rectangle + 4, windowRectangle);
        return windowResult;
    }
    // Only notes the code and returns, so start-up carries on to its own return and the test gets
    // the error from Start.
    void EndProcess(int code) override { exitCode = code; }
};

// Makes a fresh, unstarted game for each test and shuts it down afterwards. Many tests shut the
// game down themselves, so a second Shutdown on the same object must also return kOk.
class QorvaleStartup : public CQorGameSuiteTest
{
protected:
    void SetUp() override
    {
        CQorGameSuiteTest::SetUp();
        // The game is made but not started, which leaves the test room to write configuration
        // files and set links before it calls Start.
        m_game = new CTestGame();
    }
    void TearDown() override
    {
        // The game goes first, while the path database, the log capture and the logging that the
        // base TearDown takes away are still in place.
        if (m_game != nullptr)
        {
            EXPECT_EQ(m_game->Shutdown(), kOk);
            delete m_game;
        }
        CQorGameSuiteTest::TearDown();
    }
    // Starts a client with a command line; graphics unless -synthetic_test is on it.
    ErrCode Start(const char* commandLine)
    {
        // The arguments are parsed before IsSet asks about them. The first word, "qorclient",
        // stands where a program name would.
        m_game->GetMainArgs().Parse(commandLine);
        const int synthetic = m_game->GetMainArgs().IsSet("-synthetic_test");
        // With the switch the game gets graphics 0 and a nonzero synthetic flag; without it,
        // graphics 1 and synthetic 0. Plain "qorclient" therefore reaches the device and window
        // hooks.
        return CQorvale::Initialize(m_game, 1, synthetic ? 0 : 1, synthetic);
    }

    // Owned by the fixture. A test that wants a second game deletes this one after its shutdown
    // and stores the new one here, so that TearDown cleans up whichever is current.
    CTestGame* m_game = nullptr;
    // Fakes a test may link in; they outlive the game's shutdown in TearDown.
    CallLog m_log;
    // Holds a pointer to m_log, as m_host does, so both write into one list and the order of calls
    // between the two fakes can be checked.
    CFakeFrontEnd m_user{&m_log};
    CFakeScriptHost m_host{&m_log};
    CFakeSound m_sound;
};

// Follows one run without graphics from start to end: what start-up leaves in place, a scene
// loaded by hand, three frames, and then a shutdown after which the global objects must be gone.
TEST_F(QorvaleStartup, ASyntheticRunMakesNoDeviceNorWindowAndInstallsTheSceneFactory)
{
    ASSERT_EQ(Start("qorclient -synthetic_test"), kOk) << CLogCapture::All(kLogError);
    EXPECT_TRUE(m_game->IsRunning());
    EXPECT_EQ(m_game->deviceCalls, 0);
    EXPECT_EQ(m_game->windowCalls, 0);
    EXPECT_EQ(m_game->GetWindow(), nullptr);
    EXPECT_FALSE(CQorvale::IsGraphicsEnabled());
    EXPECT_FALSE(m_game->HasGraphics()) << "the engine settings lose their graphics bit";
    ASSERT_NE(m_game->GetSceneFactoryInstaller(), nullptr);
    CFactoryRegistry* registry = GetFactoryRegistry();
    ASSERT_NE(registry, nullptr);
    // Asking the registry for the class by its symbols shows that the scene factory is registered,
    // not merely that an installer object exists.
    CPresence* scene = registry->Create(ZYR_SYM("CResource"), ZYR_SYM("CGSceneResource"));
    ASSERT_NE(scene, nullptr);
    EXPECT_TRUE(scene->IsKindOf(ZYR_SYM("CResource"), ZYR_SYM("CGSceneResource")));
    // Without a device the scene data still loads in place: a server reads its locators and shapes.
    std::vector<u8> bytes = WriteScene(SampleScene()).bytes;
    CMemStream streams[kAssetVariantCount];
    // Only the primary variant's stream gets bytes; the others stay unbound, so the load has to
    // manage with the primary data alone.
    streams[kAssetVariantPrimary].Bind(bytes.data(), bytes.size(), true);
    // The downcast rests on the class check just above.
    auto* resource = static_cast<CGSceneResource*>(scene);
    ASSERT_EQ(resource->Load(streams), kOk);
    ASSERT_EQ(resource->GetData().locators.pointlist.list.Count(), 1u);
    EXPECT_EQ(resource->GetData().locators.pointlist.list[0].z, 3.0f);
    EXPECT_NE(CShapeList::GetShape(resource->GetData().GetShapeList(), resource->GetData().boundsshape, kShapeKindBox),
              nullptr);
    // Unloaded and destroyed while the bytes vector is still alive, and before Shutdown takes the
    // factory registry away.
    resource->Unload();
    DestroyPresence(scene);
    EXPECT_TRUE(m_game->GetProviderModule() != nullptr);
    ASSERT_NE(CQorvale::GetTrophies(), nullptr);
    ASSERT_NE(m_game->GetRootNode(), nullptr);
    // The game's script nodes and expressions are registered beside the engine's, and the root is the scene that
    // script effects search for a level.
    ASSERT_NE(GetScriptExecutorRegistry(), nullptr);
    // The totals cover the engine's entries and the game's together, so adding or removing a
    // script node or expression on either side changes these numbers.
    EXPECT_EQ(GetScriptExecutorRegistry()->Count(), 31u);
    EXPECT_EQ(GetScriptExpressionRegistry()->Count(), 13u);
    // The lookups are compared with the fallback functions rather than with null, so a name that
    // only resolves to a fallback fails the check.
    EXPECT_NE(FindScriptNodeExecutor(ZYR_SYM("QorScriptNodeSetFullScreenTint").Value()), &ScriptNodeReturnZero);
    EXPECT_NE(FindScriptExpression(ZYR_SYM("SecondsToTime").Value()), &ScriptEmptyExpression);
    EXPECT_EQ(GetScriptSceneRoot(), m_game->GetRootNode());
    EXPECT_EQ(m_game->GetEngineSettings()->gravity[1], 0.0f);
    EXPECT_STREQ(m_game->GetEngineSettings()->name, "qorvale");
    EXPECT_EQ(m_game->GetEngineSettings()->modeFlags & kEngineModeCreateDevice, 0u);
    EXPECT_NE(m_game->GetEngineSettings()->featureFlags & kEngineFeaturePhysics, 0u);

    // The engine's physics world is current with the game's gravity (none) and is stepped by the frames.
    CPhWorld* world = GetCurrentPhWorld();
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(world->GetGravity().y, 0.0f);
    // In microseconds: 33333 is about one thirtieth of a second (1000000 / 30, rounded down).
    EXPECT_EQ(world->GetMinStepUs(), 33333u);
    for (int i = 0; i < 3; ++i)
        CQorvale::RunFrame(m_game);
    // The frame count must match the three calls exactly, while the world only has to have stepped
    // at least once over them.
    EXPECT_EQ(m_game->GetFrameCount(), 3u);
    EXPECT_GT(world->GetStepCount(), 0u);

    // Called here rather than left to TearDown so that the cleared globals can be inspected;
    // TearDown then calls it again on a game already shut down.
    EXPECT_EQ(m_game->Shutdown(), kOk);
    // The test wrote no such file into its scratch folder, so one found here could only come from
    // the game.
    EXPECT_FALSE(fs::exists(UserFile("usersettings"))) << "a synthetic run never saves the user settings";
    EXPECT_EQ(CQorvale::GetConfig(), nullptr);
    EXPECT_EQ(CQorvale::GetEngineConfig(), nullptr);
    EXPECT_EQ(CQorvale::GetTrophies(), nullptr);
    EXPECT_EQ(m_game->GetRootNode(), nullptr);
    EXPECT_EQ(GetScriptSceneRoot(), nullptr);
    EXPECT_EQ(GetScriptExecutorRegistry(), nullptr);
    // The engine settings are gone after Shutdown, so tests that read them do so before it.
    EXPECT_EQ(m_game->GetEngineSettings(), nullptr);
    EXPECT_EQ(GetFactoryRegistry(), nullptr);
    EXPECT_EQ(CJson::GetHeapMode(), 0u) << "the JSON heap goes with the engine";
    EXPECT_FALSE(m_game->GetProviderModule() != nullptr);
}

// The archive selected where a script runs, as a native of it sees it.
CSymbol64 g_selectedArchive;
// A script native is a plain function pointer and cannot capture, so the result leaves through the
// global above. With no archive selected it stores an empty symbol. Returning 0 tells Squirrel
// that nothing was pushed as a return value.
SQInteger ProbeArchiveNative(HSQUIRRELVM)
{
    g_selectedArchive = GetCurrentArchive() != nullptr ? GetCurrentArchive()->GetTableSymbol() : CSymbol64();
    return 0;
}

// Runs a script on the real script host against a small asset table, then reads the script's
// variables back to see what each archive native returned.
TEST_F(QorvaleStartup, TheStartUpMakesTheScriptHostWhoseArchiveNativesReachTheLoader)
{
    ASSERT_EQ(Start("qorclient -synthetic_test"), kOk) << CLogCapture::All(kLogError);
    // The getter returns the general link type, behind which a fake may also stand. The cast
    // succeeds only for the real host, which start-up makes when the test has linked none.
    auto* link = dynamic_cast<CQorSquirrelHostLink*>(CQorvale::GetSquirrelHost());
    ASSERT_NE(link, nullptr);
    CSquirrelHost* host = link->GetHost();
    ASSERT_NE(host, nullptr);
    ASSERT_NE(GetSquirrelFastHeap(), nullptr);
    // No graphics: the no-user-interface bit; "init" is missing from the data tree, so it is logged and inactive.
    EXPECT_NE(host->GetFlags() & CSquirrelHost::kFlagNoUserInterface, 0u);
    EXPECT_EQ(host->GetFlags() & CSquirrelHost::kFlagUserInterface, 0u);
    CSquirrelScript* init = host->FindScript(ZYR_SYM("init"), true);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->GetState(), CSquirrelScript::kStateFinished);

    // An asset table entry that sends "hero" to an asset of the engine's archive.
    CJson table;
    const char* att = R"({"%s": {"asset": "hero_lod", "archive": "engine_assets", "path": "models|hero"}})";
    char text[256];
    std::snprintf(text, sizeof(text), att, "");
    char key[32];
    // The table is keyed by the symbol's value, written as 16 upper-case hexadecimal digits with
    // leading zeros, and not by the word itself. A value of 0xAB would become 00000000000000AB.
    std::snprintf(key, sizeof(key), "%016llX", static_cast<unsigned long long>(ZYR_SYM("hero").Value()));
    std::snprintf(text, sizeof(text), att, key);
    ASSERT_EQ(table.ParseText(text, std::strlen(text)), kOk);
    // The game state only borrows this pointer to a local, so it is set back to null before the
    // test ends.
    GetQorGameState().assetTable = &table;
    // Starts with no archive selected, so what the probe finds was selected by the script's own
    // calls.
    SetCurrentArchive(nullptr);

    // Each result goes into a new slot that the test can read by name. The contents table and the
    // two-element array exist before the calls because those natives fill what they are given. The
    // probe comes last, after the asset lookups that select an archive.
    const char* script = "loaded <- archive.loaded(\"engine_assets\"); missing <- archive.loaded(\"nothing_here\");"
                         "contents <- {}; archive.contents(contents, \"engine_assets\");"
                         "load <- archive.load(\"engine_assets\"); unload <- archive.unload(\"engine_assets\");"
                         "unload_missing <- archive.unload(\"nothing_here\");"
                         "asset <- archive.attasset(\"hero\"); path <- archive.attpath(\"hero\");"
                         "plain <- archive.attpath(\"villain\"); full <- [0, 0]; archive.attassetfull(\"hero\", full);"
                         "probe_archive();";
    // The global outlives a single test, so an old value is cleared before the script runs.
    g_selectedArchive = CSymbol64();
    // Registered before the script runs, since its last statement calls this name.
    ASSERT_TRUE(host->GetGlobalScript()->SetNativeFunction("global|probe_archive", &ProbeArchiveNative));
    ASSERT_TRUE(host->LoadScriptFromBuffer("archives", script, std::strlen(script), 1));
    ASSERT_TRUE(host->QueueScript(ZYR_SYM("archives")));
    // This one update runs the queued script to its end; the results below can only be read after
    // it.
    host->Update(1.0f / 60.0f);
    CSquirrelScript* archives = host->FindScript(ZYR_SYM("archives"), true);
    ASSERT_NE(archives, nullptr);
    EXPECT_EQ(archives->GetState(), CSquirrelScript::kStateFinished);
    // The second argument is the value returned when the variable is missing. Throughout these
    // tests it is the opposite of what is expected, or at least different from it, so a script
    // that stopped early fails the check.
    EXPECT_TRUE(archives->GetBool("loaded", false, true));
    EXPECT_FALSE(archives->GetBool("missing", true, true));
    EXPECT_GT(archives->GetSize("contents"), 0u);
    EXPECT_TRUE(archives->GetBool("load", false, true));
    EXPECT_TRUE(archives->GetBool("unload", false, true));
    EXPECT_TRUE(archives->GetBool("unload_missing", false, true));
    EXPECT_TRUE(archives->GetBool("loaded", false, true)) << "a load and an unload leave the reference count";
    // Squirrel integers are signed, so a symbol whose top bit is set reads back as a negative
    // number. The comparison uses the signed form for that reason.
    EXPECT_EQ(archives->GetInteger("asset", 0, true), ZYR_SYM("hero_lod").Signed());
    // The script's own thread context selected the asset's archive, so loads that follow in the script find it.
    EXPECT_EQ(g_selectedArchive, ZYR_SYM("engine_assets"));
    EXPECT_STREQ(archives->GetString("path", "", true), "models|hero");
    // A name without an entry in the asset table comes back unchanged as its own path.
    EXPECT_STREQ(archives->GetString("plain", "", true), "villain");
    // The full lookup overwrites both zeros of the array: the asset in element 0 and the archive
    // in element 1.
    EXPECT_EQ(archives->GetInteger("full[0]", 0, true), ZYR_SYM("hero_lod").Signed());
    EXPECT_EQ(archives->GetInteger("full[1]", 0, true), ZYR_SYM("engine_assets").Signed());
    SetCurrentArchive(nullptr);
    GetQorGameState().assetTable = nullptr;

    // Every member of the contents names the archive.
    SSquirrelStackScope members(archives, "contents");
    u64 count = 0;
    while (members.Next())
    {
        char member[64];
        // The path to a nested value joins its parts with a bar. The fixed parts take 17
        // characters and the terminator one, which leaves 46 for the key; a longer key would be
        // cut and the lookup would miss.
        std::snprintf(member, sizeof(member), "contents|%s|archive", members.GetKeyString());
        EXPECT_EQ(archives->GetInteger(member, 0, true), ZYR_SYM("engine_assets").Signed()) << member;
        ++count;
    }
    // Comparing with the table's own size catches a walk that ended early and so left members
    // unchecked.
    EXPECT_EQ(count, archives->GetSize("contents"));
}

// An archive that was never asked for is treated in two ways: asking about its completion logs an
// error and gives false, while unloading it succeeds silently.
TEST_F(QorvaleStartup, ACompletionNeverRequestedIsFalseAndSaysSo)
{
    ASSERT_EQ(Start("qorclient -synthetic_test"), kOk) << CLogCapture::All(kLogError);
    auto* link = dynamic_cast<CQorSquirrelHostLink*>(CQorvale::GetSquirrelHost());
    ASSERT_NE(link, nullptr);
    CSquirrelHost* host = link->GetHost();
    // Loads, queues and runs a script in a single update, then returns it for its variables to be
    // read. It uses EXPECT because an ASSERT cannot stand in a function that returns a value, so
    // callers check the pointer themselves.
    const auto run = [&](const char* name, const char* text) -> CSquirrelScript* {
        EXPECT_TRUE(host->LoadScriptFromBuffer(name, text, std::strlen(text), 1));
        EXPECT_TRUE(host->QueueScript(CSymbol64(CSymbol64::HashString(name))));
        host->Update(1.0f / 60.0f);
        return host->FindScript(CSymbol64(CSymbol64::HashString(name)), true);
    };
    // The capture has been collecting since SetUp, so the check is on the increase: one new line,
    // whatever came before.
    const u64 before = CLogCapture::Count(kLogError, "that has not yet issued a load request.");
    CSquirrelScript* completion = run("completion", "done <- archive.loadcompleted(\"never_asked\");");
    ASSERT_NE(completion, nullptr);
    EXPECT_FALSE(completion->GetBool("done", true, true));
    EXPECT_EQ(CLogCapture::Count(kLogError, "that has not yet issued a load request."), before + 1)
        << CLogCapture::All(kLogError);
    // Takes in lines of every level and is read before the script is even loaded, so loading,
    // queueing and running it must all be silent.
    const u64 lines = CLogCapture::Lines().size();
    CSquirrelScript* unload = run("unload", "gone <- archive.unload(\"never_asked\");");
    ASSERT_NE(unload, nullptr);
    EXPECT_TRUE(unload->GetBool("gone", false, true)) << "an archive never loaded unloads as done";
    EXPECT_EQ(CLogCapture::Lines().size(), lines) << "and prints nothing";
}

// Follows the count through its life: two loads make one request and two references, the first
// unload leaves the archive loaded, and the second lets it go.
TEST_F(QorvaleStartup, EachArchiveLoadTakesAReferenceThatOnlyAnUnloadGivesBack)
{
    ASSERT_EQ(Start("qorclient -synthetic_test"), kOk) << CLogCapture::All(kLogError);
    auto* link = dynamic_cast<CQorSquirrelHostLink*>(CQorvale::GetSquirrelHost());
    ASSERT_NE(link, nullptr);
    CSquirrelHost* host = link->GetHost();
    CArchiveLoader* loader = GetArchiveLoader();
    ASSERT_NE(loader, nullptr);

    // An archive of the test's own (the engine keeps its archive loaded), in a scratch data folder that the
    // archive file types are pointed at.
    const CArchiveWriter writer;
    // Holds one file image for each variant the writer produces; both are written under the
    // scratch folder below.
    std::vector<u8> files[kWriterVariantCount];
    ASSERT_EQ(writer.Build(&files[0], &files[1]), kOk);
    const std::string root = (fs::path(m_scratch.Path()) / "packs").string();
    ASSERT_EQ(WriteArchiveFiles(root, WriterSymbol("test_pack"), files[0], files[1]), kOk);
    for (u32 variant = 0; variant < kAssetVariantCount; ++variant)
    {
        // FindAlias hands out a const alias, and the cast lets the test redirect it in place. This
        // must happen before the first load, which looks for its files through these aliases.
        auto* alias = const_cast<SPathAlias*>(GetPathDb()->FindAlias(CArchiveResource::GetFileTypeOf(variant)));
        ASSERT_NE(alias, nullptr);
        // With root /tmp/t/packs and an alias named abc, the path becomes /tmp/t/packs/win7/abc/
        // and is then normalised.
        FormatString512(alias->path, "%s/win7/%s/", root.c_str(), alias->name);
        NormalizePath(alias->path);
    }

    // A missing script is reported here by name, but the helper cannot stop the test, so each
    // caller asserts on the pointer before using it.
    const auto run = [&](const char* name, const char* text) -> CSquirrelScript* {
        EXPECT_TRUE(host->LoadScriptFromBuffer(name, text, std::strlen(text), 1));
        EXPECT_TRUE(host->QueueScript(CSymbol64(CSymbol64::HashString(name))));
        host->Update(1.0f / 60.0f);
        CSquirrelScript* script = host->FindScript(CSymbol64(CSymbol64::HashString(name)), true);
        EXPECT_NE(script, nullptr) << name;
        return script;
    };
    // The engine's own archive may already account for requests, so the counts in this test are
    // relative to this one.
    const u64 requestsBefore = loader->GetRequestCount();
    CSquirrelScript* load = run("load_twice", "first <- archive.load(\"test_pack\"); second <- archive.load(\"test_pack\");");
    ASSERT_NE(load, nullptr);
    EXPECT_TRUE(load->GetBool("first", false, true)) << CLogCapture::All(kLogError);
    EXPECT_TRUE(load->GetBool("second", false, true));
    EXPECT_EQ(loader->GetRequestCount(), requestsBefore + 1) << "both loads share one request";

    // The files stream in the background and land where the frame would hand them over; completion is polled one
    // step at a time, as a script polls it.
    const CSymbol64 pack(WriterSymbol("test_pack"));
    CArchiveResource* archive = nullptr;
    // Ends as soon as the archive appears. If every step has to sleep, 2000 steps of 5 ms give up
    // after roughly 10 seconds, and the assertion after the loop reports it.
    for (int step = 0; step < 2000 && archive == nullptr; ++step)
    {
        ASSERT_NE(GetStreamingProcessor(), nullptr);
        // Finished reads are handed over first, so the completion call that follows can see them
        // in the same step.
        GetStreamingProcessor()->DispatchCompleted();
        // A result of kOk with a null archive means not ready yet and keeps the loop going; an
        // error code ends the test at once.
        ASSERT_EQ(loader->CompleteArchiveLoad(pack, &archive), kOk) << CLogCapture::All(kLogError);
        // While the archive is not ready, this thread runs one waiting task per step. It sleeps
        // only when there is no kernel or no task to run, so pending work is never held up by the
        // wait.
        CTaskKernel* kernel = GetThreadTaskKernel();
        if (archive == nullptr && (kernel == nullptr || kernel->RunOne() == 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(archive, nullptr) << "the test archive never completed";
    // The loop above has already completed the load, so the script gets its answer in a single
    // update.
    CSquirrelScript* done = run("load_done", "done <- archive.loadcompleted(\"test_pack\");");
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->GetBool("done", false, true));
    // Both references come from the two archive.load calls; polling and archive.loadcompleted add
    // none, or the count would be higher than 2.
    EXPECT_EQ(archive->GetReferenceCount(), 2) << "one reference per load";

    // Both unloads run in one script with a check after each, so the state between them is seen as
    // well.
    CSquirrelScript* unload = run("unload_twice", "once <- archive.unload(\"test_pack\");"
                                                  "after_one <- archive.loaded(\"test_pack\");"
                                                  "twice <- archive.unload(\"test_pack\");"
                                                  "after_two <- archive.loaded(\"test_pack\");");
    ASSERT_NE(unload, nullptr);
    EXPECT_TRUE(unload->GetBool("once", false, true));
    EXPECT_TRUE(unload->GetBool("after_one", false, true)) << "the second load still holds the archive";
    EXPECT_TRUE(unload->GetBool("twice", false, true));
    EXPECT_FALSE(unload->GetBool("after_two", true, true)) << "the last unload lets it go";
    // Unload work can still be pending when the script ends, so the request count is compared only
    // after waiting for it.
    loader->WaitForUnloadTasks();
    EXPECT_EQ(loader->GetRequestCount(), requestsBefore);
}

// One script sets volumes and steps the voice mode, and the test checks them in the fake sound
// player and through the getters. A second script asks the game to quit.
TEST_F(QorvaleStartup, SettingsNativesReachTheSoundPlayerAndTheUserSettings)
{
    CFakeSound& sound = m_sound;
    CQorvale::GetLinks().sound = &sound;
    // Written before Start, which reads it; the script's first look at the voice mode must give
    // this 3.
    WriteFile(UserFile("usersettings"), R"({"options": {"audio": {"voicemode": 3}}})");
    ASSERT_EQ(Start("qorclient -synthetic_test"), kOk);
    auto* link = dynamic_cast<CQorSquirrelHostLink*>(CQorvale::GetSquirrelHost());
    ASSERT_NE(link, nullptr);
    CSquirrelHost* host = link->GetHost();
    // The expected modes fit a remainder by 4. From 3, the next is (3 + 1) % 4 = 0. Setting -6
    // gives -6 % 4 = -2, and the next after that is (-2 + 1) % 4 = -1.
    const char* text = "general.set_master_volume(1.5); general.set_music_volume(0.25); general.set_fx_volume(1);"
                       "music <- general.music_volume(); first <- general.voice_mode(); general.next_voice_mode();"
                       "wrapped <- general.voice_mode(); general.set_voice_mode(-6); negative <- general.voice_mode();"
                       "general.next_voice_mode(); after <- general.voice_mode();";
    ASSERT_TRUE(host->LoadScriptFromBuffer("settings", text, std::strlen(text), 1));
    ASSERT_TRUE(host->QueueScript(ZYR_SYM("settings")));
    host->Update(1.0f / 60.0f);
    CSquirrelScript* script = host->FindScript(ZYR_SYM("settings"), true);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(sound.volumes[CQorSoundLink::kMaster], 1.0f) << "clamped into [0, 1]";
    EXPECT_EQ(sound.volumes[CQorSoundLink::kMusic], 0.25f);
    // In Squirrel, 1 is an integer and 1.0 a float. The script passed 1, so the volume setter
    // takes its default instead of full volume.
    EXPECT_EQ(sound.volumes[CQorSoundLink::kEffects], 0.0f) << "an integer reads as the default 0";
    EXPECT_FLOAT_EQ(script->GetFloat("music", -1.0f, true), 0.25f);
    EXPECT_EQ(script->GetInteger("first", -1, true), 3);
    EXPECT_EQ(script->GetInteger("wrapped", -1, true), 0);
    EXPECT_EQ(script->GetInteger("negative", 0, true), -2) << "the remainder keeps the dividend's sign";
    EXPECT_EQ(script->GetInteger("after", 0, true), -1);

    // Checked before the script runs, so the flag seen afterwards is the script's doing. The
    // native only records the request; the game object stays alive for TearDown.
    EXPECT_FALSE(m_game->IsQuitRequested());
    const char* quit = "general.exitgame();";
    ASSERT_TRUE(host->LoadScriptFromBuffer("quit", quit, std::strlen(quit), 1));
    ASSERT_TRUE(host->QueueScript(ZYR_SYM("quit")));
    host->Update(1.0f / 60.0f);
    EXPECT_TRUE(m_game->IsQuitRequested());
}

TEST_F(QorvaleStartup, DisplayAndGpuOptionsCountFromOne)
{
    // The options count from one and the settings from zero: 2 becomes 1 and 1 becomes 0. An
    // option of 0 stays 0 rather than wrapping round as an unsigned value. The gpu option is
    // accepted with a plus sign as well as a minus.
    const struct
    {
        const char* options;
        u32 display;
        u32 videoCard;
    } cases[] = {
        {"-display 2 -gpu 3", 1, 2},
        {"-display 1 +gpu 0", 0, 0},
        {"-display 0", 0, 0},
    };
    for (const auto& c : cases)
    {
        // The first pass deletes a game that never started, and later passes one that the end of
        // the loop has shut down.
        delete m_game;
        m_game = new CTestGame();
        const std::string line = std::string("qorclient -synthetic_test ") + c.options;
        ASSERT_EQ(Start(line.c_str()), kOk) << c.options;
        EXPECT_EQ(CQorvale::GetGraphicsSettings().display, c.display) << c.options;
        EXPECT_EQ(CQorvale::GetGraphicsSettings().videoCard, c.videoCard) << c.options;
        // The same index must reach the engine settings too, not just the game's own graphics
        // settings.
        EXPECT_EQ(m_game->GetEngineSettings()->displayIndex, c.display) << c.options;
        EXPECT_EQ(m_game->GetEngineSettings()->renderPreset.adapterIndex, c.videoCard);
        EXPECT_EQ(m_game->Shutdown(), kOk);
    }
}

TEST_F(QorvaleStartup, ADisplayValueThatIsNotAnIntegerStopsBeforeAnyGraphicsWork)
{
    // A word, a number with trailing letters, a real number and a missing value must each be
    // refused. None of the lines has -synthetic_test, so a value that slipped through would reach
    // the device hook and be counted.
    for (const char* line :
         {"qorclient -display two", "qorclient -display 2x", "qorclient -gpu 1.5", "qorclient -display"})
    {
        delete m_game;
        // A new game for each line starts the call counters at zero again.
        m_game = new CTestGame();
        ErrCode code = Start(line);
        EXPECT_NE(code, kOk) << line;
        EXPECT_EQ(m_game->deviceCalls, 0) << line;
        EXPECT_EQ(m_game->windowCalls, 0) << line;
        EXPECT_FALSE(m_game->IsRunning()) << line;
        ReleaseError(&code);
        EXPECT_EQ(m_game->Shutdown(), kOk);
    }
}

TEST_F(QorvaleStartup, NoDirect3DDeviceEndsTheProcessWithItsMessage)
{
    // This particular code makes start-up log its message and end the process. The next test
    // raises another code and sees neither exit nor window.
    m_game->makeDevice = [] { return ZYR_RAISE("NoD3D11Device", "No valid DXGI adapters found!"); };
    ErrCode code = Start("qorclient");
    EXPECT_NE(code, kOk);
    // EndProcess returned here instead of ending the process, which is why the checks after the
    // start can run at all.
    EXPECT_EQ(m_game->exitCode, kExitNoGraphicsDevice);
    EXPECT_EQ(CLogCapture::Count(kLogError, "Failed to create a Direct3D 11 device!"), 1u);
    EXPECT_EQ(m_game->windowCalls, 0);
    ReleaseError(&code);
}

TEST_F(QorvaleStartup, AnyOtherDeviceFailureStopsTheStartUpWithItsError)
{
    // A device failure with any other code goes back to the caller: the process is not ended and
    // exitCode keeps its -1.
    m_game->makeDevice = [] { return ZYR_RAISE(kCodeError, "GPU does not support FEATURE_LEVEL_11_0!"); };
    ErrCode code = Start("qorclient");
    ASSERT_NE(code, kOk);
    // The record is looked up by the code, so it has to be read before ReleaseError gives the code
    // back.
    CBaseErr* record = GetThreadErrorDb()->GetRecord(code);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(std::string(record->GetMessage()).find("FEATURE_LEVEL_11_0"), std::string::npos);
    EXPECT_EQ(m_game->exitCode, -1);
    EXPECT_EQ(m_game->windowCalls, 0);
    EXPECT_FALSE(m_game->IsRunning());
    ReleaseError(&code);
}

TEST_F(QorvaleStartup, ANullWindowStopsTheStartUpBeforeTheEngineStarts)
{
    // No device function is set, so the device step succeeds and the null windowResult is the
    // first thing to fail.
    ErrCode code = Start("qorclient");
    ASSERT_NE(code, kOk);
    EXPECT_EQ(m_game->windowCalls, 1);
    EXPECT_FALSE(m_game->IsRunning());
    CBaseErr* record = GetThreadErrorDb()->GetRecord(code);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(std::string(record->GetMessage()).find("window"), std::string::npos);
    // The window gets the engine settings' rectangle.
    EXPECT_EQ(m_game->windowRectangle[2], 1920.0f);
    EXPECT_EQ(m_game->windowRectangle[3], 1080.0f);
    ReleaseError(&code);
}

// Uses two games: one with graphics to see the vsync that reaches the window hook, and a synthetic
// one to see a whole-number core count taken as it is.
TEST_F(QorvaleStartup, ScreenshotModeForcesVsyncAndRealCoreCountsAreIgnored)
{
    // The 3.0 is a real number and is ignored, so the worker cap falls back to the processor count
    // less one.
    WriteFile(UserFile("config"), R"({"screenshot_mode": true, "numcores": 3.0})");
    WriteFile(UserFile("usersettings"), R"({"gfx": {"vsync": 0}})");
    // This start fails at the null window. The settings it had already worked out can still be
    // read until Shutdown, and they are all this part needs.
    ErrCode code = Start("qorclient");
    EXPECT_EQ(m_game->vsyncAtWindow, 1u);
    const u32 processors = CSysOs::GetProcessorCount();
    // With 8 processors the cap is 7; with a single one it is 0.
    EXPECT_EQ(m_game->GetEngineSettings()->workerCap, processors > 1 ? processors - 1 : 0);
    ReleaseError(&code);
    EXPECT_EQ(m_game->Shutdown(), kOk);
    delete m_game;
    m_game = new CTestGame();
    // Replaces the first configuration file, so screenshot mode is gone and the core count is now
    // an integer.
    WriteFile(UserFile("config"), R"({"numcores": 3})");
    ASSERT_EQ(Start("qorclient -synthetic_test"), kOk);
    EXPECT_EQ(m_game->GetEngineSettings()->workerCap, 3u);
}

TEST_F(QorvaleStartup, AudioVolumesAreClampedIntoTheSoundPlayer)
{
    CFakeSound& sound = m_sound;
    CQorvale::GetLinks().sound = &sound;
    // 1.5 comes down to 1, -0.2 goes up to 0 and 0.5 passes unchanged.
    WriteFile(UserFile("usersettings"), R"({"audio": {"volume": {"master": 1.5, "music": -0.2, "fx": 0.5}}})");
    ASSERT_EQ(Start("qorclient -synthetic_test"), kOk);
    EXPECT_EQ(sound.volumes[CQorSoundLink::kMaster], 1.0f);
    EXPECT_EQ(sound.volumes[CQorSoundLink::kMusic], 0.0f);
    EXPECT_EQ(sound.volumes[CQorSoundLink::kEffects], 0.5f);
    // The file gives no voice volume, so this 1 is the default. The fake starts at -1, which shows
    // that start-up did set it.
    EXPECT_EQ(sound.volumes[CQorSoundLink::kVoice], 1.0f);
}

TEST_F(QorvaleStartup, FrameEntriesRunInsideTheirStagesAndAHeldHostStopsTheProcessing)
{
    CallLog& log = m_log;
    CFakeFrontEnd& user = m_user;
    CFakeScriptHost& host = m_host;
    // Links are set before Start, so start-up uses the fakes and makes no script host of its own.
    CQorvale::GetLinks().frontEnd = &user;
    CQorvale::GetLinks().scriptHost = &host;
    ASSERT_EQ(Start("qorclient -synthetic_test"), kOk);
    CQorvale::RunFrame(m_game);
    // Each entry joins the call with the watchdog stage current at that moment, so one search
    // proves both that the call happened and that it came inside its stage.
    EXPECT_NE(std::find(log.begin(), log.end(), "user.Process@CQorvale::Process"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "host.Update@CQorvale::SimulationAfter"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "user.FrameSync"), log.end()) << "only once the game runs";

    log.clear();
    // The host's flags are asked for again in later frames, so the change takes effect without a
    // restart. A held host stops the front end's Process, while its own Update still runs.
    host.flags = CQorScriptHostLink::kFlagHeld;
    CQorvale::RunFrame(m_game);
    EXPECT_EQ(std::find(log.begin(), log.end(), "user.Process@CQorvale::Process"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "host.Update@CQorvale::SimulationAfter"), log.end());

    host.flags = 0;
    // The load phase and the client state are set together, so this shows that the two suffice for
    // FrameSync, not what either does alone.
    GetQorGameState().loadPhase = kQorLoadPhaseRunning;
    user.clientRunning = true;
    user.roundTime = 12;
    log.clear();
    CQorvale::RunFrame(m_game);
    EXPECT_NE(std::find(log.begin(), log.end(), "user.FrameSync"), log.end());
    // One frame records exactly one sample, carrying the round time that the front end reported.
    ASSERT_EQ(user.samples.size(), 1u);
    EXPECT_EQ(user.samples[0].roundTime, 12);
}

TEST_F(QorvaleStartup, ShutdownSavesBeforeClosingRunsTheFarewellAndReleasesTheHost)
{
    CallLog& log = m_log;
    CFakeFrontEnd& user = m_user;
    CFakeScriptHost& host = m_host;
    CQorvale::GetLinks().frontEnd = &user;
    CQorvale::GetLinks().scriptHost = &host;
    ASSERT_EQ(Start("qorclient -synthetic_test"), kOk);
    // The farewell script belongs to a running game, so the phase is set by hand and the start-up
    // entries are cleared from the log.
    GetQorGameState().loadPhase = kQorLoadPhaseRunning;
    log.clear();
    EXPECT_EQ(m_game->Shutdown(), kOk);
    // The whole log is compared, so both the order and the absence of other calls count. The
    // configuration is still open when the front end goes, and the user settings are already
    // closed when the host goes. The farewell's update runs outside any frame stage, hence the
    // unset name.
    const CallLog expected = {
        "user.RemoveListeners", "user.Destroy config=open", "host.Unload(ui_master)",           "host.Load(end,2)",
        "host.Queue(end)",      "host.Update@<not set>",    "host.Destroy usersettings=closed",
    };
    EXPECT_EQ(log, expected);
    EXPECT_EQ(user.removedContext, m_game);
    EXPECT_EQ(CQorvale::GetUser(), nullptr);
    EXPECT_EQ(CQorvale::GetSquirrelHost(), nullptr);
}

TEST_F(QorvaleStartup, AHeldHostSkipsTheFarewellAndIsReleasedOnce)
{
    CallLog& log = m_log;
    CFakeScriptHost& host = m_host;
    host.flags = CQorScriptHostLink::kFlagHeld;
    CQorvale::GetLinks().scriptHost = &host;
    ASSERT_EQ(Start("qorclient -synthetic_test"), kOk);
    GetQorGameState().loadPhase = kQorLoadPhaseRunning;
    log.clear();
    EXPECT_EQ(m_game->Shutdown(), kOk);
    // No load, queue or update of the farewell script appears, and the hold is released before the
    // host is destroyed. No front end was linked, so there are no user entries.
    EXPECT_EQ(log, (CallLog{"host.ReleaseHold", "host.Destroy usersettings=closed"}));
}

TEST_F(QorvaleStartup, AShutdownAfterAFailedStartIsSafe)
{
    // This setting makes start-up ask for the alternative provider module, which the alias below
    // sends to a folder that has none.
    WriteFile(UserFile("config"), R"({"service_demo": true})");
    // The alternative provider is looked for in a folder without modules.
    m_pathDb->ReleaseAlias(ZYR_SYM("CPlugin"));
    m_pathDb->AddAlias(ZYR_SYM("CPlugin"), m_scratch.Path().c_str(), nullptr, ~0ull, kPluginExtension);
    ErrCode code = Start("qorclient -synthetic_test");
    ASSERT_NE(code, kOk);
    CBaseErr* record = GetThreadErrorDb()->GetRecord(code);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(std::string(record->GetMessage()).find("Failed to load net service provider 'netprov_alt'"),
              std::string::npos);
    EXPECT_FALSE(m_game->IsRunning());
    ReleaseError(&code);
    // Start-up stopped part of the way through, so Shutdown has to accept a half-built game and
    // still remove what was made, such as the configuration.
    EXPECT_EQ(m_game->Shutdown(), kOk);
    EXPECT_EQ(CQorvale::GetConfig(), nullptr);
}

// Uses no fixture and starts no game, so the names can only have been registered by static
// initialisation.
TEST(QorvaleMessageNames, TheGameAndLobbyMessagesAreNamedBeforeMain)
{
    // Each name is hashed and looked up by that hash; getting the same text back shows that the
    // message is registered under it.
    for (const char* name : {"SQorGameStarting", "SQorServerEndGame", "SQorServerJoinAccepted", "SQorServerStartGame",
                             "SNSLobbyDirectory", "SNSLobbyTerminateProcess", "SNSLoginResult"})
        EXPECT_STREQ(MessageNameOf(CSymbol64::HashString(name)), name);
}
} // namespace
} // namespace NZyrQorTest
