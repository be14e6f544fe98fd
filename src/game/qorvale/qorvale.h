#pragma once

#include "containers/main_args.h"
#include "engine/engine.h"
#include "game/qorvale/frame_pacer.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/platform_plugins.h"
#include "gs/scene_resource.h"
#include "os/time_source.h"
#include "resource/factory_installer.h"

#include <atomic>

namespace NZyrEngine
{
// The game's installer of the scene asset factory in a run without graphics: the scene data loads with flags 0
// (locators, shapes, surface attributes; nothing on a device).
using CQorSceneFactoryInstaller = CFactoryInstaller<CGSceneResource, CFactory>;

class CBroadcaster;
class CJson;
class CNode3D;
class CNSLobby;
class CQorDeviceGraphicsLink;
class CQorScriptMessageListener;
class CNSSocial;
class CSquirrelScript;
class CTcpBroadcaster;
struct SQorEnvironment;

// Exit code of a run that found no Direct3D 11 device.
constexpr int kExitNoGraphicsDevice = 2457;
// Title of the game's window and of its message boxes.
inline constexpr const char* kGameTitle = "Zentaurix";
// Longest simulation step of a client, in microseconds.
constexpr u64 kClientClockStepCap = 66666;
// Flags word of the game's engine settings record before the run mode changes it.
constexpr u32 kGameEngineModeFlags = 405;
// Budget of the hosted server's deferred-event fiber, in seconds.
constexpr f32 kServerDeferredEventBudget = 0.008333334f;

// The game's engine object: brings the game up in a fixed order on top of the
// engine, runs the game's entries in the engine's frame and tears both down
// again. One exists per process; its game-wide state lives in SQorGameState.
class CQorvale : public CEngine
{
public:
    CQorvale();
    // Destroys the own command-line copy, then the engine part.
    ~CQorvale() override;

    // Brings the game up for a client and/or with graphics; 0, or the code of the first step that failed (what
    // earlier steps made stays for Shutdown). The thread's current allocator is restored on every path.
    static ErrCode Initialize(CQorvale* game, int client, int graphics, int synthetic);
    // Runs one frame of the engine's steps with the game's entries; nothing while the engine is not running.
    static void RunFrame(CQorvale* game);
    // Tears the game down, then the engine; always 0 (engine errors are reported).
    ErrCode Shutdown() override;

    // Frame entries, each inside a frame-stage guard named after it.
    // The load phases, the provider updates, the game's processing and the physics step with the frame time.
    void Simulation() override;
    // The viewer's and the front end's end of frame, the script update and the engine's own after-simulation.
    void SimulationAfter() override;
    // The engine's render-before, then the display and window mode in use go into the graphics settings.
    void RenderBefore() override;
    // The engine's render, then the frame statistics sample once the game runs.
    void Render() override;
    // Steps the simulation fidelity by the frame's seconds, then the hosted server's network step.
    virtual void ProcessEarly(f32 seconds);
    // Runs the front end's driver (or the hosted server without one), then the trophy table's step.
    virtual void Process(f32 seconds);
    // Loads "engine_config.json" into a new engine configuration database (read-only cached); a menu background
    // that plays is closed and one of the new list started.
    virtual void LoadEngineConfig();
    // The front end's UDP message broadcaster (the local user's); null without a front end. The game's script
    // functions send and measure peers through it, and CreateServer hands it to the hosted server.
    virtual CBroadcaster* GetClientA();
    // The front end's TCP broadcaster to the online services; null without a front end. The broadcaster script
    // functions send through it when there is no UDP broadcaster and look up the "login" and "matchmaker" peers.
    virtual CTcpBroadcaster* GetClientB();
    // The front end's online lobby; null without a front end or lobby. CreateServer hands it to the hosted server,
    // and the script functions read lobby slots (pings, the matchmaker peer) through it.
    virtual CNSLobby* GetClientC();

    // Game-wide state.
    // The graphics flag of the run.
    static bool IsGraphicsEnabled();
    // True in a run with the "-synthetic_test" option.
    static bool IsSynthetic();
    // The configuration databases; null before they exist and after shutdown.
    static CJson* GetConfig();
    static CJson* GetUsersettings();
    static CJson* GetUsercontrols();
    static CJson* GetEngineConfig();
    // The user's graphics settings.
    static SQorVideoSettings& GetGraphicsSettings();
    // The replays database path (512 characters).
    static const char* GetReplaysDbPath();
    // The loadout name (at most 31 characters).
    static const char* GetLoadout();
    // The front end, client environment, hosted server and replay viewer; null when there is none.
    static CQorFrontEndLink* GetUser();
    static void* GetClientEnvironment();
    static CQorServerLink* GetServer();
    static CQorViewerLink* GetViewer();
    // The trophy table; null outside a client run.
    static CQorTrophyTable* GetTrophies();
    // The script host; null while the scripts are not available.
    static CQorScriptHostLink* GetSquirrelHost();
    // The load phase: 0 at start, 3 once the game runs.
    static i32 GetLoadPhase();
    // The later subsystems' links; set a link before Initialize to make its subsystem available.
    static SQorLinks& GetLinks();

    // Simulation fidelity in [0, 1].
    static f32 GetSimulationFidelity();
    // Sets the fidelity, clamped to [0, 1].
    static void SetSimulationFidelity(f32 fidelity);
    // Pins the fidelity to x until ClearForcedFidelity.
    static void ForceSimulationFidelity(f32 fidelity);
    // Ends a pinned fidelity.
    static void ClearForcedFidelity();
    // Lets the graphics setting "dynamicrestargetfps" be the frame-rate floor again.
    static void ClearLodMinFps();
    // Reads the frame-rate floor of a level-of-detail window from a cached database: "lod|win|<window>|minfps".
    static void SetLodWindow(CJson* config, const char* window);
    // Runs the script host's frame with seconds inside the GUI's script bracket.
    static void UpdateScripts(f32 seconds);
    // Always false.
    static bool GetDebugFlag();
    // The game's colour and the engine's render defaults into the renderer; nothing without graphics.
    static void ResetRenderDefaults();

    // Configuration databases and data paths.
    // Reads "config", "usersettings" and "usercontrols" from the configuration folder.
    static void LoadConfigDatabases(CQorvale* game);
    // Completes "usercontrols" at "input" from "client_config.json", keeping the user's bindings; with reset,
    // the user's "input" object is dropped first.
    static void MergeDefaultControls(CQorvale* game, int reset);
    // Reads the HUD layouts from "client_config.json" and hands them to the debug GUI.
    static void ReadHudLayouts();
    // Writes the current settings into "usersettings" and saves it and "usercontrols"; never in a synthetic run.
    static void SaveUserSettings();
    // Hands the quick-chat script the key bound to "QuickChat".
    static void BindQuickChatKey();
    // Saves the user settings (client runs), then frees "usercontrols", "usersettings" and "config".
    static void CloseUserDatabases();

    // The load phases, Simulation's first step: waits for the script "init" to set "global|init_phase" to a text
    // beginning with '$', loads the data and UI scripts, waits for the menu background (clients with graphics),
    // makes the front end and ends the splash; until then draws the splash panel.
    void RunLoadPhases();
    // Makes the front end (through the program's maker when none is linked) and listens for the peers' script
    // messages on its broadcasters; without a front end it logs that none is available.
    void RegisterScriptListeners();

    // The menu background (a replay viewer behind the menus).
    // Chooses one of "menu_backgrounds" at random and starts its viewer; nothing without graphics, elements, a
    // replay viewer maker, or while one plays.
    static void StartMenuBackground();
    // The background's frame: runs the viewer and fades the UI in once it plays at its clip's start; while a close
    // is requested, lets the viewer finish loading and closes it once the UI has faded out.
    static void StepMenuBackground(f32 seconds);
    // Fades the UI out and closes the background once that is done.
    static void RequestMenuBackgroundClose();
    // Destroys the viewer at once and resets the renderer's defaults (graphics only).
    static void CloseMenuBackground();

    // The environment registry: environments by a game-wide index that only grows.
    // Makes an empty registry (from the default allocator), dropping any earlier one.
    static void CreateEnvironmentRegistry();
    // Frees the registry; the environments in it are not touched.
    static void DestroyEnvironmentRegistry();
    // Stores environment under the next index and returns it; -1 (nothing stored) without a registry or memory.
    static i64 RegisterEnvironment(SQorEnvironment* environment);
    // Removes the entry of index; true when there was one.
    static bool UnregisterEnvironment(u64 index);
    // The environment registered under index, null when none.
    static SQorEnvironment* FindEnvironment(u64 index);
    // The hosted match server: CreateServer destroys any hosted server, then makes one through the program's maker
    // with the mode (kServerModeOnline or kServerModeOffline); nothing without a maker. DestroyServer destroys it.
    static void CreateServer(int mode);
    static void DestroyServer();

    // The environment a script value names: an integer by its index; the text "client", "server" or "viewer" the
    // front end's client, the hosted server's or the replay viewer's environment; no value the newest one
    // registered; null for anything else or when the named one does not exist.
    static SQorEnvironment* EnvironmentFromScript(CSquirrelScript* script, const char* path);

    // The game's own parse of the command line.
    CMainArgs& GetMainArgs() { return m_mainArgs; }
    // The game window; null in a run without graphics.
    void* GetWindow() const { return m_window; }
    // The engine settings record made by the start-up; null before it and after shutdown.
    SEngineSettings* GetEngineSettings() const { return m_engineSettings; }
    // The root of the scene graph; null before the start-up made it and after shutdown.
    CNode3D* GetRootNode() const { return m_rootNode; }
    // The current frame's simulated seconds.
    f32 GetSimulatedSeconds() const { return m_frameSeconds; }
    // Seconds since the start-up began.
    f32 GetRunningSeconds() const { return m_startTime.ElapsedSeconds(); }
    // The counter of the hosted server's per-frame parallel jobs.
    std::atomic<u64>* GetMasterSyncCounter() { return &m_masterSyncCounter; }
    // The scene factory that a run without graphics installs; null otherwise.
    CQorSceneFactoryInstaller* GetSceneFactoryInstaller() const { return m_sceneFactory; }
    // The net-service provider module (CNSProvider's entries take it); null when none is loaded.
    void* GetProviderModule() const { return m_providerModule; }

protected:
    // What the start-up asks of the platform and the graphics layer; a test derives its own.
    // Creates the graphics device and the texture cache: the engine's device creation.
    virtual ErrCode CreateDevice();
    // Creates the game window over a rectangle (left, top, right, bottom in pixels); null on failure.
    virtual void* CreateGameWindowHandle(const f32 (&rectangle)[4]);
    // Ends the process with code after its exit callbacks ran.
    virtual void EndProcess(int code);

private:
    // The steps of the start-up, in their order.
    ErrCode InitializeSteps(int client, int graphics, int synthetic);
    ErrCode LoadProvider();
    void FillEngineSettings();
    ErrCode ReadDisplayOverrides();
    ErrCode StartGraphicsDevice();
    ErrCode CreateGameWindow();
    ErrCode StartProvider();
    void ApplyVideoSettings();
    void CreateRootNode();
    void SeedRandom();
    void SetAudioVolumes();
    // Creates the script host with its natives and first script "init", then runs one script update of 1/60 s.
    void StartScriptHost();
    // Logs once, at start-up, each subsystem that is not available.
    void LogMissingSubsystems() const;

    // Frame helpers.
    void LoadScriptPhase(CQorScriptHostLink* host);
    void DrawSplash();
    void ApplySystemMargins();
    void RecordFrameStats();
    void ProcessHostedServer(f32 seconds);

    // Shutdown helpers.
    void DestroyUser();
    void RunFarewellScripts();
    void ShutdownPlatform();
    void DestroyRootNode();
    void DestroyFactoryRegistry();

    void* m_window = nullptr;
    SEngineSettings* m_engineSettings = nullptr;
    CMainArgs m_mainArgs;
    CNode3D* m_rootNode = nullptr;
    f32 m_frameSeconds = 0.0f;
    std::atomic<u64> m_masterSyncCounter{0};
    STimer m_startTime = {};

    // Services of the game that live as long as the object.
    void* m_providerModule = nullptr;
    CQorPlatformTrophies m_trophyService;
    CNSSocial* m_social = nullptr;
    CQorSceneFactoryInstaller* m_sceneFactory = nullptr;
    CFactoryRegistry* m_ownRegistry = nullptr;
    bool m_socketsStarted = false;
    // The Squirrel Fast Heap was made by this game's start-up (and goes at its shutdown).
    bool m_ownsSquirrelHeap = false;
    // The graphics link that this game made for its graphics run, null when a host linked its own.
    CQorDeviceGraphicsLink* m_ownGraphicsLink = nullptr;
    CQorFramePacer m_framePacer;
    // Peers' script messages into the global script's queue, while the front end's broadcasters exist.
    CQorScriptMessageListener* m_scriptMessages = nullptr;
};

// Path helpers of the game's data and user files; each writes a normalised path into a 512-character buffer
// and returns it.
// A game JSON file: "<sourcedb>|game|json|qorvale|<file>", or the "_demo" folder's "_<file>" in a demo.
char* MakeGameJsonPath(char (&out)[512], const char* file);
// A debug-GUI font file: "<sourcedb>|game|gui_fonts|qorvale|<file>".
char* MakeGuiFontPath(char (&out)[512], const char* file);
// A file in the local folder: "<local root>|<name>".
char* MakeLocalPath(char (&out)[512], const char* name);
// A replay file: the replays database path, the folder, a backslash and the name.
char* MakeReplayFilePath(char (&out)[512], const char* folder, const char* name);
} // namespace NZyrEngine
