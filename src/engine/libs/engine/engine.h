#pragma once

#include "base/types.h"
#include "engine/engine_links.h"
#include "engine/engine_services.h"
#include "engine/engine_settings.h"

#include <atomic>

namespace NZyrEngine
{
class CAnimIKCache;
class CArchiveLoader;
class CArchiveResource;
class CArchiveTypeHandlers;
class CClock;
class CEngineAnimationSystem;
class CEngineEvents;
class CEngineGraphicsLayer;
class CEngineDeferredQueue;
class CEnginePhysics;
class CEngineRecordList;
class CEngineWindow;
class CFactoryRegistry;
class CFastAllocator;
class CFileResourceTable;
class CGPUParticleSystemManager;
class CHeapMgrAllocator;
class CInputDeviceSet;
struct SInputDeviceLink;
struct SEngineVrLink;
class CModelFeatureFactory;
class CPathDb;
class CSceneContainer;
class CSoundPlayer;
class CStreamingIOProcessor;
class CTaskScheduler;
struct SResourceLoaderLock;

// Bits of the engine's state flags, named by their values.
constexpr u32 kEngineStateSimulationPaused = 2;
constexpr u32 kEngineStateSecondPause = 4;
constexpr u32 kEngineStateSuspended = 8;
constexpr u32 kEngineStateEventFlag = 16;
constexpr u32 kEngineStateOwnErrorDb = 32;
constexpr u32 kEngineStateOwnLoggingData = 64;

// Pause kinds of CEngine::Pause, Unpause and IsPaused.
constexpr u32 kPauseBoth = 0;
constexpr u32 kPauseSimulation = 1;
constexpr u32 kPauseSecond = 2;

// Number of viewport cameras the engine keeps.
constexpr u32 kEngineCameraCount = 4;
// Smallest frame time in seconds (2^-23) for which the scene's frame phases run.
constexpr f32 kEngineMinFrameSeconds = 1.1920929e-7f;

// The engine's application object, one per process. A host derives its own
// class, calls Init once, runs frames until the quit flag is set, then calls
// Shutdown. Everything runs on the main thread. The constructor creates
// nothing; services are created by Init and released by Shutdown, and the
// frame skips every service that does not exist.
class CEngine
{
public:
    CEngine();
    virtual ~CEngine();
    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;

    // Registers the engine's built-in script nodes and expressions.
    virtual void RegisterBuiltInNodes();
    // Creates the engine's services from a copy of the settings, in their fixed order; sets the running flag on
    // success. Returns 0, or the error of the first step that failed (what was made stays for Shutdown).
    virtual ErrCode Init(const SEngineSettings* settings, u64 nativeWindow);
    // Releases what Init created, broadly in reverse order, and returns the engine to its constructed state.
    // Returns 0, or the error of the first release that failed (the later steps are then skipped).
    virtual ErrCode Shutdown();
    // Applies a new output size in pixels and a window mode; 0 without graphics.
    virtual ErrCode Resize(u32 width, u32 height, u32 windowMode);
    // Resize keeping the current window mode.
    virtual ErrCode ResizeKeepMode(u32 width, u32 height);
    // Per-frame steps in slot order; one frame calls them in the order of RunFrameSteps.
    // The scene's world transforms with the thread's stack allocator (graphics only).
    virtual void UpdateTransforms();
    // Canvas frame begin, then the scene's before-simulation phase and the UI update (graphics only).
    virtual void BeginFrame();
    // Physics step, the scene's simulation phase and the canvas step unless paused; then the GPU particle work.
    virtual void Simulation();
    // The scene's after-simulation phase and the canvas post step unless paused; then the sound update.
    virtual void SimulationAfter();
    // Deferred deletes, debug GUI begin, input, finished streaming reads, texture streaming and the clock tick.
    virtual void UpdateSystems();
    // The debug GUI's update with the frame time in microseconds.
    virtual void UpdateDebugGui();
    // The texture streaming manager's end-of-frame synchronisation (graphics only).
    virtual void UpdateGraphicsDevice();
    // Does nothing in the engine.
    virtual void ReservedStep();
    // Begins the VR frame and marks the engine as inside a frame (graphics only).
    virtual void RenderBefore();
    // Renders and presents, submits to VR, pumps the window and checks the quit keys (graphics only).
    virtual void Render();

    // Init's groups of steps, each returning 0 or the error of its first failure.
    // The factory registry, path database, loader lock, archive loader, file resource table, clock, thread hooks,
    // simulation data, task kernel, deferred queues, scene container, IO heap, streaming I/O, archive type handlers,
    // Dyn registry and GPU particle manager.
    ErrCode CreateCoreServices();
    // The device set through the input layer's link, else a bare set whose devices stay unbound; published and
    // polled once. False when it cannot be made (Init then goes on without input).
    bool CreateInputSystem();
    // "SysPaged.Physics Heap" and its fast heap "Physics Heap".
    ErrCode CreatePhysicsHeaps();
    // The sound player made through the factory registry, set up with soundConfig and started, with the language.
    // Without a sound back-end (no factory filed for it) there is no player and the result is 0.
    ErrCode CreateSoundPlayer(u32 soundConfig, u32 languageIndex);
    // The graphics device from the graphics layer's render settings (a host fills them first, Init from its
    // settings); also called by a host before Init. 0 or the start-up's error code.
    ErrCode CreateGraphicsDevice();
    // Loads the "engine_assets" archive, waiting for it, and makes it the current archive of the process and of
    // the calling thread.
    ErrCode SelectEngineArchive();
    // The views of the graphics output for the window.
    ErrCode CreateViews(u64 nativeWindow);
    // "SysPaged.JSON Heap" with the JSON layer's fast heap over it; nothing when the JSON layer has a fast heap
    // already. Also called by a host before Init.
    ErrCode CreateJsonHeap();

    // Shutdown's groups of steps; each tolerates services that were never made.
    // Uninstalls the JSON layer's fast heap and frees the JSON heap that this engine made; also called by a host.
    void ReleaseJsonHeap();
    // The views of the graphics output; failures are reported and do not stop the release. Returns 0.
    ErrCode ReleaseViews();
    // Unlinks the input and destroys the device set through the link, or the bare set this engine made. Returns 0.
    ErrCode ReleaseInputSystem();
    // Gives the engine's archive (and an archive that the settings asked for) back to the archive loader. Returns 0.
    ErrCode ReleaseEngineArchive();
    // The physics heaps. Returns 0.
    ErrCode ReleasePhysicsHeaps();
    // The core services, once the queued work that still refers to them has run; 0 or an error code.
    ErrCode ReleaseCoreServices();

    // Follows the window's client size and Alt+Enter; returns Resize's error code or 0.
    ErrCode CheckWindowSize();
    // Runs one frame's steps in their fixed order; nothing while the engine is not running.
    void RunFrameSteps();
    // Runs count whole frames, yielding the time slice after each; ignores the quit flag; nothing unless running.
    void RunFrames(u32 count);
    // Sets pause bits by kind (0 both, 1 simulation, 2 second), pauses the canvas and posts the sound event.
    void Pause(u32 kind, u32 soundId);
    // Clears pause bits by kind, resumes the canvas when the simulation pause ended and posts the sound event.
    void Unpause(u32 kind, u32 soundId);
    // 1 when the pause of kind is set (kind 0: both), else 0.
    int IsPaused(u32 kind) const;

    // Runs on every thread that the thread layer starts, before its body (isMain 0), and on the main thread from
    // Init (isMain 1): gives the thread its stack allocator, ring buffer, random generator, error database and
    // logging data. Returns 1.
    static int ThreadStartHook(int isMain);
    // Runs after a thread's body (isMain 0) and on the main thread from Shutdown (isMain 1): gives back what the
    // start hook gave. Returns 1.
    static int ThreadEndHook(int isMain);

    // Asks the main loop to end after the current frame; safe from a signal handler.
    void RequestQuit() { m_quit.store(1, std::memory_order_relaxed); }
    // True once something asked the main loop to end, this engine or the whole process.
    bool IsQuitRequested() const;
    // True between a successful Init and Shutdown.
    bool IsRunning() const { return m_running != 0; }
    // True while running and not suspended.
    bool IsActive() const { return m_running != 0 && (m_stateFlags & kEngineStateSuspended) == 0; }
    // True when the settings ask for graphics output (kEngineModeGraphics).
    bool HasGraphics() const { return m_settings.HasMode(kEngineModeGraphics); }
    // Frames run since Init.
    u64 GetFrameCount() const { return m_frameCount; }
    // The camera node of a viewport (0-3); null when there is none.
    CCameraNode* GetCamera(u32 viewport) const { return viewport < kEngineCameraCount ? m_cameras[viewport] : nullptr; }
    // The IK cache that Init made, null before Init and after Shutdown.
    CAnimIKCache* GetIKCache() const { return m_ikCache; }
    // The engine's copy of the settings.
    const SEngineSettings& GetSettings() const { return m_settings; }
    // The state bits (kEngineState...).
    u32 GetStateFlags() const { return m_stateFlags; }
    // Sets or clears state bits given by value.
    void SetStateFlags(u32 bits, bool on);
    // The current window mode: 0 windowed, 1 exclusive full screen, 2 full-screen window.
    u32 GetWindowMode() const { return m_windowMode; }
    // Non-zero while the window-size check may resize the output.
    u32 GetWindowTracking() const { return m_windowTracking; }
    // Turns the size part of the window-size check on (non-zero) or off.
    void SetWindowTracking(u32 value) { m_windowTracking = value; }
    // The window was the active window at the last check.
    bool IsWindowActive() const { return m_windowActive != 0; }
    // True between RenderBefore and the end of Render.
    bool IsInFrame() const { return m_inFrame != 0; }
    // A real that the events interface may set; no step reads it.
    f32 GetFrameTimeSetting() const { return m_frameTimeSetting; }
    void SetFrameTimeSetting(f32 value) { m_frameTimeSetting = value; }
    // Derived switches set by Init.
    bool IsVrEnabled() const { return m_vrEnabled != 0; }
    bool IsPhysicsEnabled() const { return m_physicsEnabled != 0; }
    bool IsAltEnterToggleOn() const { return m_altEnterToggle != 0; }
    bool IsQuitOnEscapeOn() const { return m_quitOnEscape != 0; }
    bool StartedExclusive() const { return m_startedExclusive != 0; }
    u32 GetPhysicsDeactivateMode() const { return m_physicsDeactivateMode; }
    // The events object in use, null before Init and after Shutdown.
    CEngineEvents* GetEvents() const { return m_events; }
    // The record list (made by Init with graphics), or null.
    CEngineRecordList* GetRecordList() const { return m_recordList; }
    // The renderer, or null while it does not exist.
    CEngineRenderer* GetRenderer() const { return m_renderer; }
    // The clock that this engine created, null when it used an existing one.
    CClock* GetOwnClock() const { return m_clock; }
    // The frame time of the current clock in seconds and in microseconds; 0 without a clock.
    f32 GetFrameSeconds() const;
    u64 GetFrameMicroseconds() const;

protected:
    // Bits of m_initSteps: what Init did that Shutdown undoes.
    static constexpr u32 kInitStepSimulationData = 1u << 0;
    static constexpr u32 kInitStepDynRegistry = 1u << 1;
    static constexpr u32 kInitStepCompression = 1u << 2;
    static constexpr u32 kInitStepDatabaseAlias = 1u << 3;
    static constexpr u32 kInitStepSockets = 1u << 4;
    static constexpr u32 kInitStepResourceTypes = 1u << 5;
    static constexpr u32 kInitStepExtraArchive = 1u << 6;
    static constexpr u32 kInitStepModelScenes = 1u << 7;

    // Returns the members that the constructor sets to their constructed values (not the pause, VR and physics
    // switches); frees nothing.
    void ResetState();
    // Installs the thread hooks with this engine as the owner of the main thread's state bits.
    void InstallThreadHooks();
    // Removes the thread hooks when this engine installed them.
    void RemoveThreadHooks();
    // Lets the frame clock ask this engine whether the simulation is paused, until RemoveClockPauseQuery.
    void InstallClockPauseQuery();
    // Withdraws the clock's pause query when it asks this engine.
    void RemoveClockPauseQuery();

    // The canvas's frame entries: the scene's phases and the UI update, gated on the frame time.
    void CanvasSimulateBefore(f32 seconds);
    void CanvasSimulate(f32 seconds);
    void CanvasSimulateAfter(f32 seconds);
    // The steps of one frame, in order, without the running test.
    void RunOneFrame();

    // Renderer front end, renderer, graphics device and the output window.
    CEngineCanvas* m_canvas = nullptr;
    CEngineRenderer* m_renderer = nullptr;
    CEngineGraphicsDevice* m_graphicsDevice = nullptr;
    // The device's output and output choice while this engine's device exists.
    CEngineGraphicsLayer* m_graphicsLayer = nullptr;
    void* m_window = nullptr;
    CEngineWindow* m_windowOps = nullptr;
    // Scene roots.
    CEngineUiRoot* m_uiRoot = nullptr;
    CCameraNode* m_cameras[kEngineCameraCount] = {};
    CEnginePhysicsRoot* m_physicsRoot = nullptr;

    u32 m_running = 0;
    std::atomic<u32> m_quit{0};
    f32 m_frameTimeSetting = 0.033f;
    u32 m_windowTracking = 1;
    CEngineRecordList* m_recordList = nullptr;
    i16 m_vrEnabled = 0;
    i16 m_startedExclusive = 0;
    u32 m_windowMode = kWindowModeWindowed;
    i16 m_windowActive = 1;
    i16 m_altEnterToggle = 0;
    u32 m_quitOnEscape = 0;
    u32 m_physicsEnabled = 0;
    u32 m_physicsDeactivateMode = 0;

    // Services that Init creates; a factory registry, path database, clock or scene container that already existed
    // stays null.
    SResourceLoaderLock* m_resourceLock = nullptr;
    CFactoryRegistry* m_factoryRegistry = nullptr;
    CPathDb* m_pathDatabase = nullptr;
    CArchiveLoader* m_archiveLoader = nullptr;
    CFileResourceTable* m_fileResourceTable = nullptr;
    CArchiveResource* m_engineArchive = nullptr;
    void* m_cyclePool = nullptr;
    CTaskScheduler* m_taskScheduler = nullptr;
    CStreamingIOProcessor* m_streamingProcessor = nullptr;
    CClock* m_clock = nullptr;
    CSceneContainer* m_sceneContainer = nullptr;
    CHeapMgrAllocator* m_physicsHeap = nullptr;
    CFastAllocator* m_physicsFastHeap = nullptr;
    CHeapMgrAllocator* m_ioHeap = nullptr;
    CHeapMgrAllocator* m_jsonHeap = nullptr;
    CSoundPlayer* m_soundPlayer = nullptr;
    // Process-wide objects that Init made and published, which Shutdown destroys.
    CArchiveTypeHandlers* m_typeHandlers = nullptr;
    CGPUParticleSystemManager* m_particleManager = nullptr;
    CEngineDeferredQueue* m_deferredFrees = nullptr;
    CEngineDeferredQueue* m_deferredDeletes = nullptr;
    CInputDeviceSet* m_inputDevices = nullptr;
    // The input layer's link when it made the device set.
    const SInputDeviceLink* m_inputLink = nullptr;

    // The frame's links to the process-wide services of later subsystems.
    CEngineScene* m_scene = nullptr;
    CEnginePhysicsWorld* m_physicsWorld = nullptr;
    // The engine's own world, which m_physicsWorld names unless a host replaced it.
    CEnginePhysics* m_enginePhysics = nullptr;
    CEngineInput* m_input = nullptr;
    CEngineVr* m_vr = nullptr;
    // The VR layer's link while a headset connection was attempted (shutdown disconnects through it).
    const SEngineVrLink* m_vrLink = nullptr;
    CEngineDebugGui* m_debugGui = nullptr;
    CEngineParticles* m_particles = nullptr;
    CEngineAnimation* m_animation = nullptr;
    // The animation system that Init started, null when the engine was given another or none was made.
    CEngineAnimationSystem* m_animationSystem = nullptr;
    // The engine-wide IK cache, made right after the animation system.
    CAnimIKCache* m_ikCache = nullptr;
    // The model feature factory, installed once the physics world and the animation system exist.
    CModelFeatureFactory* m_featureFactory = nullptr;
    CEngineSprites* m_sprites = nullptr;

    SEngineSettings m_settings;
    CEngineEvents* m_events = nullptr;
    u32 m_stateFlags = 0;
    u32 m_inFrame = 0;

    // The frame's links to the scene container and the GPU particle system manager.
    CEngineSceneLink m_sceneLink;
    CEngineParticlesLink m_particlesLink;

    // Init made the events object (Shutdown deletes it) and ran the main thread's start hook.
    bool m_ownsEvents = false;
    bool m_mainThreadHooked = false;
    // What Init did that Shutdown undoes and no member shows (kInitStep... bits).
    u32 m_initSteps = 0;
    u64 m_frameCount = 0;
};

// The process's game application object, or null (the log file sink sets its quit flag).
CEngine* GetApplication();
// Makes app the process's game application object.
void SetApplication(CEngine* app);
// Asks the process to end as a closed window does; safe from a signal handler, also before the application exists.
void RequestProcessQuit();
} // namespace NZyrEngine
