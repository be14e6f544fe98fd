#include "engine/engine.h"

#include "containers/error.h"

namespace NZyrEngine
{
namespace
{
std::atomic<CEngine*> g_application{nullptr};
std::atomic<i32> g_processQuit{0};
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

CEngine::CEngine() = default;

CEngine::~CEngine() = default;

void CEngine::RegisterBuiltInNodes() {}

ErrCode CEngine::Init(const SEngineSettings*, u64)
{
    m_frameCount = 0;
    m_running = 1;
    return kOk;
}

ErrCode CEngine::Shutdown()
{
    m_running = 0;
    return kOk;
}

ErrCode CEngine::Resize(u32, u32, u32 windowMode)
{
    m_windowMode = windowMode;
    return kOk;
}

ErrCode CEngine::ResizeKeepMode(u32 width, u32 height)
{
    return Resize(width, height, m_windowMode);
}

ErrCode CEngine::CheckWindowSize()
{
    return kOk;
}

void CEngine::UpdateTransforms() {}

void CEngine::BeginFrame() {}

void CEngine::Simulation() {}

void CEngine::SimulationAfter() {}

void CEngine::UpdateSystems() {}

void CEngine::UpdateDebugGui() {}

void CEngine::UpdateGraphicsDevice() {}

void CEngine::ReservedStep() {}

void CEngine::RenderBefore() {}

void CEngine::Render() {}

void CEngine::RunFrameSteps()
{
    if (!m_running)
        return;
    UpdateSystems();
    BeginFrame();
    UpdateDebugGui();
    Simulation();
    UpdateTransforms();
    UpdateGraphicsDevice();
    SimulationAfter();
    ReservedStep();
    ReportError(CheckWindowSize(), kLogError);
    RenderBefore();
    Render();
    ++m_frameCount;
}
} // namespace NZyrEngine
