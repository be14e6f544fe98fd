#include "engine/engine.h"

#include "containers/error.h"
#include "engine/engine_events.h"
#include "engine/engine_window.h"
#include "engine/record_list.h"
#include "engine/thread_hooks.h"
#include "memory/allocator_set.h"
#include "os/frame_clock.h"

#include <new>

namespace NZyrEngine
{
namespace
{
std::atomic<CEngine*> g_application{nullptr};
std::atomic<i32> g_processQuit{0};
// The engine whose pause state the frame clock asks, while it is initialised.
std::atomic<CEngine*> g_clockEngine{nullptr};

bool IsClockPaused()
{
    const CEngine* engine = g_clockEngine.load(std::memory_order_acquire);
    return engine != nullptr && engine->IsPaused(kPauseSimulation) != 0;
}

template <class T> T* NewWith(CAllocator* allocator)
{
    void* memory = allocator != nullptr ? allocator->Allocate(sizeof(T)) : nullptr;
    if (memory == nullptr)
        return nullptr;
    CAllocatorScope scope(allocator);
    return new (memory) T();
}

template <class T> void DeleteWith(CAllocator* allocator, T* object)
{
    if (object == nullptr)
        return;
    CAllocatorScope scope(allocator);
    object->~T();
    allocator->Free(object);
}
} // namespace

void RequestProcessQuit()
{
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
    m_stateFlags = 0;
    ResetState();
}

CEngine::~CEngine()
{
    // Nothing owned is released here (Shutdown does that), but no process-wide hook may keep pointing at this
    // object once it is gone.
    RemoveThreadHooks();
    CEngine* self = this;
    if (g_clockEngine.compare_exchange_strong(self, nullptr))
        SetClockPauseQuery(nullptr);
}

void CEngine::ResetState()
{
    m_soundPlayer = nullptr;
    m_settings = SEngineSettings("engine", nullptr, kEngineModeDefault);
    m_events = nullptr;
    m_ownsEvents = false;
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
    m_canvas = nullptr;
    m_renderer = nullptr;
    m_graphicsDevice = nullptr;
    m_scene = nullptr;
    m_physicsWorld = nullptr;
    m_input = nullptr;
    m_vr = nullptr;
    m_debugGui = nullptr;
    m_particles = nullptr;
    m_animation = nullptr;
    m_sprites = nullptr;
    m_window = nullptr;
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

void CEngine::RegisterBuiltInNodes() {}

ErrCode CEngine::Init(const SEngineSettings* settings, u64 nativeWindow)
{
    if (settings == nullptr)
        return ZYR_RAISE(kCodeError, "Engine Init: no settings record");
    if (m_running != 0)
        return ZYR_RAISE(kCodeError, "Engine Init: the engine is initialised already");
    CAllocator* defaultAllocator = GetStandardAllocator(0);
    CAllocatorScope allocatorScope(defaultAllocator);

    m_settings = *settings;
    if (m_settings.events != nullptr)
    {
        m_events = m_settings.events;
        m_ownsEvents = false;
    }
    else
    {
        m_events = NewWith<CEngineEvents>(defaultAllocator);
        if (m_events == nullptr)
            return ZYR_RAISE(kCodeError, "Engine Init: out of memory for the events object");
        m_ownsEvents = true;
    }
    m_events->SetEngine(this);
    m_vrEnabled = static_cast<i16>(m_settings.renderSettings.words[SRenderSettings::kVr] & 0xFFFF);

    if (GetProcessClock() == nullptr)
    {
        m_clock = NewWith<CClock>(defaultAllocator);
        if (m_clock != nullptr)
            SetProcessClock(m_clock);
    }
    if (m_settings.HasMode(kEngineModeThreadHooks))
    {
        InstallThreadHooks();
        if (!IsThreadHooked())
        {
            ThreadStartHook(1);
            m_mainThreadHooked = true;
        }
    }
    if (HasGraphics())
        m_window = reinterpret_cast<void*>(static_cast<uintptr_t>(nativeWindow));

    m_windowMode = m_settings.windowMode;
    m_startedExclusive = m_settings.windowMode == kWindowModeExclusive ? 1 : 0;
    m_windowTracking = HasGraphics() && m_settings.HasFeature(kEngineFeatureWindowTracking) ? 1 : 0;
    m_altEnterToggle = m_settings.HasFeature(kEngineFeatureAltEnterToggle) && m_vrEnabled == 0 ? 1 : 0;
    m_quitOnEscape = m_settings.HasFeature(kEngineFeatureQuitOnEscape) ? 1 : 0;
    m_physicsEnabled = m_settings.HasFeature(kEngineFeaturePhysics) ? 1 : 0;
    m_physicsDeactivateMode = m_settings.HasFeature(kEngineFeaturePhysicsDeactivate) ? 1 : 0;

    if (HasGraphics())
    {
        m_recordList = NewWith<CEngineRecordList>(defaultAllocator);
        if (m_recordList == nullptr)
            return ZYR_RAISE(kCodeError, "Engine Init: out of memory for the record list");
        if (m_settings.HasFeature(kEngineFeatureRecordListFlag))
            m_recordList->SetFlags(kRecordListFeatureFlag);
    }

    g_clockEngine.store(this, std::memory_order_release);
    SetClockPauseQuery(&IsClockPaused);
    m_frameCount = 0;
    m_running = 1;
    return kOk;
}

ErrCode CEngine::Shutdown()
{
    CAllocator* defaultAllocator = GetStandardAllocator(0);
    CAllocatorScope allocatorScope(defaultAllocator);

    if (m_recordList != nullptr)
    {
        m_recordList->Close();
        DeleteWith(defaultAllocator, m_recordList);
        m_recordList = nullptr;
    }
    if (m_mainThreadHooked)
    {
        ThreadEndHook(1);
        m_mainThreadHooked = false;
    }
    RemoveThreadHooks();
    CEngine* self = this;
    if (g_clockEngine.compare_exchange_strong(self, nullptr))
        SetClockPauseQuery(nullptr);
    if (m_clock != nullptr)
    {
        if (GetProcessClock() == m_clock)
            SetProcessClock(nullptr);
        DeleteWith(defaultAllocator, m_clock);
        m_clock = nullptr;
    }
    if (m_ownsEvents)
        DeleteWith(defaultAllocator, m_events);
    m_events = nullptr;
    ResetState();
    return kOk;
}

ErrCode CEngine::ResizeKeepMode(u32 width, u32 height)
{
    return Resize(width, height, m_windowMode);
}

ErrCode CEngine::Resize(u32 width, u32 height, u32 windowMode)
{
    if (!HasGraphics())
        return kOk;
    CAllocatorScope allocatorScope(GetStandardAllocator(0));
    if (m_canvas != nullptr)
    {
        if (const ErrCode code = m_canvas->SetOutputSize(width, height, windowMode); code != kOk)
            return code;
        if (m_uiRoot != nullptr)
        {
            u64 outputWidth = 0;
            u64 outputHeight = 0;
            m_canvas->GetOutputSize(&outputWidth, &outputHeight);
            m_uiRoot->SetSizeAndLayout(static_cast<f32>(outputWidth), static_cast<f32>(outputHeight));
        }
    }
    m_windowMode = windowMode;
    return kOk;
}

void CEngine::SetStateFlags(u32 bits, bool on)
{
    if (on)
        m_stateFlags |= bits;
    else
        m_stateFlags &= ~bits;
}

void CEngine::Pause(u32 kind, u32 soundId)
{
    if (kind == kPauseBoth)
        m_stateFlags |= kEngineStateSimulationPaused | kEngineStateSecondPause;
    else if (kind == kPauseSimulation)
        m_stateFlags |= kEngineStateSimulationPaused;
    else if (kind == kPauseSecond)
        m_stateFlags |= kEngineStateSecondPause;
    if (HasGraphics() && (m_stateFlags & kEngineStateSimulationPaused) != 0 && m_canvas != nullptr)
        m_canvas->SetPaused(true);
    if (m_soundPlayer != nullptr)
        m_soundPlayer->PostPause(soundId);
}

void CEngine::Unpause(u32 kind, u32 soundId)
{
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
        m_soundPlayer->PostResume(soundId);
}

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
    const CClock* clock = GetProcessClock();
    return clock != nullptr ? clock->stepSeconds : 0.0f;
}

u64 CEngine::GetFrameMicroseconds() const
{
    const CClock* clock = GetProcessClock();
    return clock != nullptr ? clock->step : 0;
}
} // namespace NZyrEngine
