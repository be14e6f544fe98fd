/*
 * Implements the engine object's state handling: construction and reset, quit requests, output
 * resizing, pausing and frame time queries. Pause state lives in bits of m_stateFlags; Pause and
 * Unpause change them and pass the change on to the canvas and sound player, while the frame clock
 * reads the simulation bit through a callback that finds the engine in a file-level atomic. A quit
 * request can be held by one engine or by the whole process, and either one ends the loop.
 */
#include "engine/engine.h"

#include "audio/sound_player.h"
#include "containers/error.h"
#include "engine/engine_window.h"
#include "memory/allocator_set.h"
#include "os/frame_clock.h"
#include "script/builtin_nodes.h"

namespace NZyrEngine
{
namespace
{
std::atomic<CEngine*> g_application{nullptr};
// Stays set once raised: ResetState clears only the engine's own flag, so an engine created later
// also reports a quit.
std::atomic<i32> g_processQuit{0};
// The engine whose pause state the frame clock asks, while it is initialised.
std::atomic<CEngine*> g_clockEngine{nullptr};

// Only the simulation pause counts here; the second pause alone leaves the clock running, as does
// having no engine installed.
bool IsClockPaused()
{
    const CEngine* engine = g_clockEngine.load(std::memory_order_acquire);
    return engine != nullptr && engine->IsPaused(kPauseSimulation) != 0;
}
} // namespace

void RequestProcessQuit()
{
    // Stored before the application is looked up, so a request made while there is none is kept.
    g_processQuit.store(1, std::memory_order_relaxed);
    if (CEngine* app = g_application.load(std::memory_order_relaxed))
        app->RequestQuit();
}

bool CEngine::IsQuitRequested() const
{
    return m_quit.load(std::memory_order_relaxed) != 0 || g_processQuit.load(std::memory_order_relaxed) != 0;
}

CEngine* GetApplication()
{
    return g_application.load(std::memory_order_relaxed);
}

void SetApplication(CEngine* app)
{
    g_application.store(app, std::memory_order_relaxed);
}

CEngine::CEngine()
{
    // Cleared here because ResetState leaves the state flags alone.
    m_stateFlags = 0;
    ResetState();
}

CEngine::~CEngine()
{
    // Nothing owned is released here (Shutdown does that), but no process-wide hook may keep pointing at this
    // object once it is gone.
    RemoveThreadHooks();
    RemoveClockPauseQuery();
}

// Pointers are overwritten without being released, so whatever they own must be given back before
// this call. The state flags and the frame count are among the members it leaves untouched.
void CEngine::ResetState()
{
    m_soundPlayer = nullptr;
    m_settings = SEngineSettings("engine", nullptr, kEngineModeDefault);
    m_events = nullptr;
    m_ownsEvents = false;
    m_initSteps = 0;
    m_resourceLock = nullptr;
    m_factoryRegistry = nullptr;
    m_pathDatabase = nullptr;
    m_archiveLoader = nullptr;
    m_fileResourceTable = nullptr;
    m_engineArchive = nullptr;
    m_cyclePool = nullptr;
    m_taskScheduler = nullptr;
    m_streamingProcessor = nullptr;
    m_clock = nullptr;
    m_sceneContainer = nullptr;
    m_physicsHeap = nullptr;
    m_physicsFastHeap = nullptr;
    m_ioHeap = nullptr;
    m_jsonHeap = nullptr;
    m_typeHandlers = nullptr;
    m_particleManager = nullptr;
    m_deferredFrees = nullptr;
    m_deferredDeletes = nullptr;
    m_canvas = nullptr;
    m_renderer = nullptr;
    m_graphicsDevice = nullptr;
    m_scene = nullptr;
    m_physicsWorld = nullptr;
    m_enginePhysics = nullptr;
    m_input = nullptr;
    m_vr = nullptr;
    m_debugGui = nullptr;
    m_particles = nullptr;
    m_animation = nullptr;
    m_animationSystem = nullptr;
    m_sprites = nullptr;
    m_window = nullptr;
    // Returns to the system window operations instead of null.
    m_windowOps = GetSysEngineWindow();
    m_uiRoot = nullptr;
    for (CCameraNode*& camera : m_cameras)
        camera = nullptr;
    m_physicsRoot = nullptr;
    m_windowTracking = 1;
    m_windowActive = 1;
    m_frameTimeSetting = 0.033f;
    m_running = 0;
    m_quit.store(0, std::memory_order_relaxed);
    m_recordList = nullptr;
    m_startedExclusive = 0;
    m_altEnterToggle = 0;
    m_quitOnEscape = 0;
    m_windowMode = kWindowModeWindowed;
    m_inFrame = 0;
}

void CEngine::RegisterBuiltInNodes()
{
    RegisterBuiltInScriptNodes();
}

void CEngine::InstallClockPauseQuery()
{
    // The engine is published before the callback is installed, so the callback finds it from its
    // first call.
    g_clockEngine.store(this, std::memory_order_release);
    SetClockPauseQuery(&IsClockPaused);
}

void CEngine::RemoveClockPauseQuery()
{
    // compare_exchange_strong overwrites its expected value on failure, hence the local copy. The
    // exchange fails when another engine has since installed itself, and that engine's query then
    // stays in place.
    CEngine* self = this;
    if (g_clockEngine.compare_exchange_strong(self, nullptr))
        SetClockPauseQuery(nullptr);
}

ErrCode CEngine::ResizeKeepMode(u32 width, u32 height)
{
    // Goes through the virtual Resize, so a derived class's override applies here too.
    return Resize(width, height, m_windowMode);
}

// Without graphics this succeeds and changes nothing, not even the recorded window mode.
ErrCode CEngine::Resize(u32 width, u32 height, u32 windowMode)
{
    if (!HasGraphics())
        return kOk;
    CAllocatorScope allocatorScope(GetStandardAllocator(0));
    if (m_canvas != nullptr)
    {
        // A failure returns before m_windowMode is updated, so the previous mode stays on record.
        if (const ErrCode code = m_canvas->SetOutputSize(width, height, windowMode); code != kOk)
            return code;
        if (m_uiRoot != nullptr)
        {
            u64 outputWidth = 0;
            u64 outputHeight = 0;
            // The UI is laid out with the size the canvas reports, which need not equal the
            // requested one.
            m_canvas->GetOutputSize(&outputWidth, &outputHeight);
            m_uiRoot->SetSizeAndLayout(static_cast<f32>(outputWidth), static_cast<f32>(outputHeight));
        }
    }
    m_windowMode = windowMode;
    return kOk;
}

// Changes the bits only: setting a pause bit this way informs neither the canvas nor the sound
// player, unlike Pause.
void CEngine::SetStateFlags(u32 bits, bool on)
{
    if (on)
        m_stateFlags |= bits;
    else
        m_stateFlags &= ~bits;
}

// Pauses are bits, not counts, so one Unpause ends any number of Pause calls of the same kind. An
// unknown kind changes no bit, yet the sound event is still posted.
void CEngine::Pause(u32 kind, u32 soundId)
{
    if (kind == kPauseBoth)
        m_stateFlags |= kEngineStateSimulationPaused | kEngineStateSecondPause;
    else if (kind == kPauseSimulation)
        m_stateFlags |= kEngineStateSimulationPaused;
    else if (kind == kPauseSecond)
        m_stateFlags |= kEngineStateSecondPause;
    // Tests the resulting bits rather than kind, so adding the second pause during a simulation
    // pause pauses the canvas again.
    if (HasGraphics() && (m_stateFlags & kEngineStateSimulationPaused) != 0 && m_canvas != nullptr)
        m_canvas->SetPaused(true);
    if (m_soundPlayer != nullptr)
        m_soundPlayer->Pause(soundId);
}

void CEngine::Unpause(u32 kind, u32 soundId)
{
    // Taken before the bits change, so the canvas resumes only when the simulation bit really goes
    // from set to clear. With flags 6, kPauseSecond leaves 2 and the canvas stays paused;
    // kPauseBoth leaves 0 and resumes it.
    const bool wasPaused = (m_stateFlags & kEngineStateSimulationPaused) != 0;
    if (kind == kPauseBoth)
        m_stateFlags &= ~(kEngineStateSimulationPaused | kEngineStateSecondPause);
    else if (kind == kPauseSimulation)
        m_stateFlags &= ~kEngineStateSimulationPaused;
    else if (kind == kPauseSecond)
        m_stateFlags &= ~kEngineStateSecondPause;
    const bool paused = (m_stateFlags & kEngineStateSimulationPaused) != 0;
    if (HasGraphics() && wasPaused && !paused && m_canvas != nullptr)
        m_canvas->SetPaused(false);
    if (m_soundPlayer != nullptr)
        m_soundPlayer->Resume(soundId);
}

// With flags 2, kind 0 gives 0 because both bits are required, while kind 1 gives 1. An unknown
// kind gives 0.
int CEngine::IsPaused(u32 kind) const
{
    constexpr u32 both = kEngineStateSimulationPaused | kEngineStateSecondPause;
    if (kind == kPauseBoth)
        return (m_stateFlags & both) == both ? 1 : 0;
    if (kind == kPauseSimulation)
        return (m_stateFlags & kEngineStateSimulationPaused) != 0 ? 1 : 0;
    if (kind == kPauseSecond)
        return (m_stateFlags & kEngineStateSecondPause) != 0 ? 1 : 0;
    return 0;
}

f32 CEngine::GetFrameSeconds() const
{
    // Asks for the process clock rather than m_clock, which is null when the engine uses a clock
    // that already existed.
    const CClock* clock = GetProcessClock();
    return clock != nullptr ? clock->stepSeconds : 0.0f;
}

u64 CEngine::GetFrameMicroseconds() const
{
    const CClock* clock = GetProcessClock();
    return clock != nullptr ? clock->step : 0;
}
} // namespace NZyrEngine
