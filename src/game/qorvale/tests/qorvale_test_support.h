// Fakes of the subsystems the game reaches through its links, a log sink that
// keeps what was logged, and a fixture that gives the test's thread an error
// database, logging, and a path database whose configuration folder is a
// scratch folder.
#pragma once

#include "containers/error.h"
#include "containers/error_db.h"
#include "containers/fixed_string.h"
#include "containers/logging.h"
#include "containers/testing/test_support.h"
#include "engine/testing/engine_test_capacities.h"
#include "game/qorvale/frame_stats.h"
#include "game/qorvale/game_links.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/hud_layouts.h"
#include "game/qorvale/qorvale.h"
#include "game/qorvale/video_settings.h"
#include "game/qorvale/watchdog.h"
#include "os/path_db.h"
#include "os/sys_os.h"
#include "os/sys_module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace NZyrQorTest
{
using namespace NZyrEngine;
using CallLog = std::vector<std::string>;

// Every line logged while a CLogCapture is installed, with its level.
struct SLoggedLine
{
    u32 level;
    // A null text from the logger is stored as an empty string.
    std::string text;
};

// Installs itself as a log sink while it lives. The lines sit in one static list because the sink
// is a plain function without an object, so captures share it and a new one wipes what an earlier
// one kept.
class CLogCapture
{
public:
    CLogCapture()
    {
        // Cleared before the sink is added, so a test starts without the lines of the one before.
        Lines().clear();
        // Without logging data nothing is captured and nothing is reported, so the logging has to
        // be attached first.
        if (CLoggingData* logging = GetLoggingData())
            logging->AddSink(&Sink, kLogDebug | kLogInfo | kLogWarning | kLogError);
    }
    ~CLogCapture()
    {
        // Asked for again rather than kept, since the logging data may be gone by now.
        if (CLoggingData* logging = GetLoggingData())
            logging->RemoveSink(&Sink);
    }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    // Lines logged at level that contain text.
    static u64 Count(u32 level, const std::string& text)
    {
        u64 count = 0;
        // The level must match exactly: a warning with the same text does not count as an error.
        for (const SLoggedLine& line : Lines())
            if (line.level == level && line.text.find(text) != std::string::npos)
                ++count;
        return count;
    }
    // Every line logged at level, joined.
    static std::string All(u32 level)
    {
        std::string all;
        for (const SLoggedLine& line : Lines())
            if (line.level == level)
                all += line.text + "\n";
        return all;
    }
    static std::vector<SLoggedLine>& Lines()
    {
        static std::vector<SLoggedLine> lines;
        return lines;
    }

private:
    static void Sink(u32 level, u64, const char* text) { Lines().push_back({level, text != nullptr ? text : ""}); }
};

// Logs the calls whose order matters to a test and keeps the last values in public fields.
// Viewport scales and frame flag clears are stored or counted but not logged, so a comparison of
// the log does not see them.
class CFakeGraphics : public CQorGraphicsLink
{
public:
    explicit CFakeGraphics(CallLog* log) : m_log(log) {}
    void SetTextureStreaming(u32 enable, u32 second) override
    {
        m_log->push_back("gfx.SetTextureStreaming(" + std::to_string(enable) + "," + std::to_string(second) + ")");
    }
    void SetRenderPreset(const SRenderPreset& preset) override
    {
        renderPreset = preset;
        m_log->push_back("gfx.SetRenderPreset");
    }
    // Hands out the fake's own member, so whatever the game writes through the pointer can be read
    // from renderer.
    SQorRendererVideoSettings* GetRendererVideoSettings() override { return &renderer; }
    void SetViewportScale(u32 viewport, f32 x, f32 y) override
    {
        // There is room for four viewports; a higher index is dropped silently.
        if (viewport < 4)
            viewportScales[viewport] = {x, y};
    }
    void SetStartupSwitches(const u32 (&values)[6]) override
    {
        for (u32 i = 0; i < 6; ++i)
            switches[i] = values[i];
        m_log->push_back("gfx.SetStartupSwitches");
    }
    void ResetRenderDefaults(const f32 (&colour)[4]) override
    {
        for (u32 i = 0; i < 4; ++i)
            renderColour[i] = colour[i];
        m_log->push_back("gfx.ResetRenderDefaults");
    }
    u32 GetDisplayIndexInUse() override { return displayInUse; }
    void ClearDeviceFrameFlag() override { ++frameFlagClears; }
    void ReleaseGpuParticleSystems() override { m_log->push_back("gfx.ReleaseGpuParticleSystems"); }
    u32 GetGraphicsFrameTime() override { return frameTime; }

    SRenderPreset renderPreset;
    SQorRendererVideoSettings renderer;
    std::pair<f32, f32> viewportScales[4] = {};
    // The nines mark switches that were never set, apart from real values of 0 or 1.
    u32 switches[6] = {9, 9, 9, 9, 9, 9};
    f32 renderColour[4] = {};
    u32 displayInUse = 0;
    u32 frameFlagClears = 0;
    u32 frameTime = 0;

private:
    // Borrowed, not owned: the log must outlive the fake, as in the other fakes that take one.
    CallLog* m_log;
};

class CFakeDebugGui : public CQorDebugGuiLink
{
public:
    explicit CFakeDebugGui(CallLog* log) : m_log(log) {}
    void SetAutoCorrect(bool on) override { autoCorrect = on ? 1 : 0; }
    void SetLayout(u32 viewportCount, u32 slot, const SQorHudLayout& layout) override
    {
        // Stored by viewport count and slot together, so the same slot can differ between
        // split-screen counts. A second store replaces the first, while layoutStores counts both.
        layouts[{viewportCount, slot}] = layout;
        ++layoutStores;
    }
    // Slots 0 to 4 exist. Beyond them the getter gives 0 and the setter does nothing.
    f32 GetMarginScale(u32 slot) override { return slot < 5 ? marginScales[slot] : 0.0f; }
    void SetMarginScale(u32 slot, f32 scale) override
    {
        if (slot < 5)
            marginScales[slot] = scale;
    }
    void ApplyLayout() override { ++layoutApplies; }
    void SetMode(i32 value) override { mode = value; }
    void ResetMode() override { mode = 0; }
    void Setup(void* window, bool cursorEnabled) override
    {
        setupWindow = window;
        cursor = cursorEnabled;
        m_log->push_back("gui.Setup");
    }
    bool IsVisible() override { return visible; }
    void DrawBlockMousePanel() override { ++blockMousePanels; }
    void PushFont(const char* name) override { fonts.push_back(name); }
    // Needs a PushFont before it, since removing from an empty vector is undefined. Balanced calls
    // leave the list empty.
    void PopFont() override { fonts.pop_back(); }
    void EnterScripts(bool pushViewport) override { m_log->push_back(pushViewport ? "gui.Enter+vp" : "gui.Enter"); }
    void LeaveScripts(bool popViewport) override { m_log->push_back(popViewport ? "gui.Leave+vp" : "gui.Leave"); }
    bool GetShowUi() override { return showUi; }
    void SetShowUi(bool show) override { showUi = show; }
    void Shutdown() override { m_log->push_back("gui.Shutdown"); }

    std::map<std::pair<u32, u32>, SQorHudLayout> layouts;
    u32 layoutStores = 0;
    u32 layoutApplies = 0;
    // -1 means that SetAutoCorrect was never called; after a call it is 0 or 1.
    i32 autoCorrect = -1;
    f32 marginScales[5] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    // 99 differs from the 0 that ResetMode stores, so a reset can be told from no call at all.
    i32 mode = 99;
    void* setupWindow = nullptr;
    bool cursor = false;
    bool visible = false;
    bool showUi = false;
    u32 blockMousePanels = 0;
    std::vector<std::string> fonts;

private:
    CallLog* m_log;
};

class CFakeSound : public CQorSoundLink
{
public:
    // Stores the value as it comes, without clamping, so a test sees exactly what the game passed
    // on.
    void SetVolume(EVolume which, f32 volume) override { volumes[which] = volume; }
    f32 GetVolume(EVolume which) override { return volumes[which]; }
    // -1 lies outside the valid range and marks a volume that was never set. The list has four
    // entries, so a fifth volume would start at 0 until it is extended.
    f32 volumes[kVolumeCount] = {-1.0f, -1.0f, -1.0f, -1.0f};
};

class CFakeScriptHost : public CQorScriptHostLink
{
public:
    explicit CFakeScriptHost(CallLog* log) : m_log(log) {}
    u32 GetFlags() override { return flags; }
    bool GetDebuggerSwitch() override { return debugger; }
    void Update(f32, bool* showUi) override
    {
        // Adds the watchdog's current stage name, which lets a test check where in the frame the
        // update ran.
        m_log->push_back(std::string("host.Update@") + CQorWatchdogThread::Instance().GetStageName());
        *showUi = showUiResult;
    }
    // Accepts every script and ignores the second argument. The queue value goes into the log, so
    // a load of "end" with 2 reads host.Load(end,2).
    bool LoadScript(const char* name, const char*, u32 queue) override
    {
        m_log->push_back(std::string("host.Load(") + name + "," + std::to_string(queue) + ")");
        scripts.push_back(name);
        return true;
    }
    void QueueScript(const char* name) override { m_log->push_back(std::string("host.Queue(") + name + ")"); }
    void UnloadScript(const char* name) override { m_log->push_back(std::string("host.Unload(") + name + ")"); }
    // Names are added by LoadScript and not removed by UnloadScript, so this tells whether a
    // script was ever loaded, not whether it still is.
    bool HasScript(const char* name) override
    {
        for (const std::string& script : scripts)
            if (script == name)
                return true;
        return false;
    }
    void SetScriptString(const char* script, const char* path, const char* value) override
    {
        m_log->push_back(std::string("host.SetString(") + script + "," + path + "," + value + ")");
    }
    void ReleaseHold() override { m_log->push_back("host.ReleaseHold"); }
    void Destroy() override
    {
        // Looks at the user settings at this very moment, which records whether they were closed
        // before the host was released.
        m_log->push_back(std::string("host.Destroy usersettings=") +
                         (CQorvale::GetUsersettings() != nullptr ? "open" : "closed"));
    }

    // Returned by GetFlags as it stands, so a test can hold or free the host between two frames.
    u32 flags = 0;
    bool debugger = false;
    bool showUiResult = false;
    std::vector<std::string> scripts;

private:
    CallLog* m_log;
};

class CFakeFrontEnd : public CQorFrontEndLink
{
public:
    explicit CFakeFrontEnd(CallLog* log) : m_log(log) {}
    void Process(f32) override
    {
        m_log->push_back(std::string("user.Process@") + CQorWatchdogThread::Instance().GetStageName());
    }
    void FrameSync() override { m_log->push_back("user.FrameSync"); }
    void DrawOverlay() override { m_log->push_back("user.DrawOverlay"); }
    void RemoveListenersOf(void* context) override
    {
        // Kept so that a test can check whose listeners were removed, which the log entry does not
        // say.
        removedContext = context;
        m_log->push_back("user.RemoveListeners");
    }
    bool IsClientRunning() override { return clientRunning; }
    i64 GetRoundTimeMilliseconds() override { return roundTime; }
    void RecordFrameStats(const SQorFrameStatsSample& sample) override { samples.push_back(sample); }
    void Destroy() override
    {
        // Notes whether the configuration still exists at this point, and so whether the front end
        // went before it.
        m_log->push_back(std::string("user.Destroy config=") + (CQorvale::GetConfig() != nullptr ? "open" : "closed"));
    }

    void* removedContext = nullptr;
    bool clientRunning = false;
    i64 roundTime = 0;
    std::vector<SQorFrameStatsSample> samples;

private:
    CallLog* m_log;
};

// Writes text into a file, replacing it.
inline void WriteFile(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the thread an error database and logging, resets the game state, and publishes a path database whose
// project root is the real one (the committed data tree), whose configuration folder ("config" alias, ".json")
// is a scratch folder, and whose plug-in folder ("CPlugin" alias, ".so") is the test program's.
class CQorvaleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, though TearDown still runs.
        ASSERT_TRUE(m_scratch.IsValid());
        // Asked before the database is created, since afterwards there is one in either case.
        // TearDown then releases only a database that this fixture brought in.
        m_ownsErrorDb = GetThreadErrorDb() == nullptr;
        CreateThreadErrorDb();
        // The logging comes before the capture, whose constructor adds its sink only if logging
        // data exists.
        AttachLoggingData(1, CreateLoggingData);
        m_capture = new CLogCapture();
        GetQorGameState() = SQorGameState();
        // The path database that was current is remembered and put back in TearDown.
        m_savedPathDb = GetPathDb();
        m_pathDb = new CPathDb();
        char data[512] = "_data";
        m_pathDb->InitRoots(data);
        m_pathDb->AddAlias(ZYR_SYM("config"), m_scratch.Path().c_str(), "", ~0ull, ".json");
        char programDir[kSysPathCapacity];
        CSysModule::GetExecutableDirectory(programDir);
        m_pathDb->AddAlias(ZYR_SYM("CPlugin"), programDir, nullptr, ~0ull, kPluginExtension);
        // Published last, when its roots and aliases are complete.
        SetPathDb(m_pathDb);
    }
    void TearDown() override
    {
        // Resets the state so that nothing a test stored there reaches the next one.
        GetQorGameState() = SQorGameState();
        // The old database is made current again before this one is deleted, so the global pointer
        // never refers to freed memory.
        SetPathDb(m_savedPathDb);
        delete m_pathDb;
        // Deleted before the logging is released, so that its destructor can still remove the
        // sink.
        delete m_capture;
        ReleaseLoggingData();
        if (m_ownsErrorDb)
            ReleaseThreadErrorDb();
    }
    // Points the source-database root (the game JSON files' root) at a folder.
    void SetSourceDbRoot(const std::string& folder) { CopyString512(m_pathDb->roots[kRootSourceDb], folder.c_str()); }
    // The path of a user file name (without extension) in the configuration folder.
    std::string UserFile(const std::string& name) const { return m_scratch / (name + ".json"); }

    CScratchFolder m_scratch;
    CPathDb* m_pathDb = nullptr;
    CPathDb* m_savedPathDb = nullptr;
    CLogCapture* m_capture = nullptr;
    bool m_ownsErrorDb = false;
};

// The game fixture for tests that start the game itself: the suite starts the OS layer and gives the engine small
// capacities.
class CQorGameSuiteTest : public CQorvaleTest
{
protected:
    static void SetUpTestSuite()
    {
        CSysOs::Startup();
        // Static because the engine is given its address, which must stay valid after this
        // function returns.
        static const SEngineCapacities sizes = SmallEngineCapacities();
        SetEngineCapacities(&sizes);
    }
    // Takes the pointer away again, so the small capacities apply to this suite alone.
    static void TearDownTestSuite() { SetEngineCapacities(nullptr); }
};
} // namespace NZyrQorTest
