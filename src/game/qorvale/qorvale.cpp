#include "game/qorvale/qorvale.h"

#include "containers/logging.h"

namespace NZyrEngine
{
CQorvale::CQorvale() = default;

CQorvale::~CQorvale() = default;

ErrCode CQorvale::Initialize(CQorvale* application, int client, int graphics, int synthetic)
{
    application->m_client = client;
    application->m_graphics = graphics;
    application->m_synthetic = synthetic;
    // The game makes the graphics device itself before Init, so the engine does not.
    static constexpr i32 kWindowRect[4] = {0, 0, 1920, 1080};
    SEngineSettings settings("qorvale", kWindowRect, kEngineModeDefault & ~kEngineModeCreateDevice);
    settings.dataRoot = "_data";
    settings.gravity[0] = 0.0f;
    settings.gravity[1] = 0.0f;
    settings.gravity[2] = 0.0f;
    settings.featureFlags |= kEngineFeaturePhysics;
    if (graphics != 0)
    {
        if (client != 0)
            settings.modeFlags |= kEngineModeSoundEngine;
        settings.featureFlags |= kEngineFeatureAltEnterToggle | kEngineFeatureDebugGui;
    }
    else
    {
        settings.modeFlags &= ~kEngineModeGraphics;
    }
    const ErrCode code = application->Init(&settings, application->m_window);
    if (code == kOk)
        LogLevel(kLogInfo, "Qorvale client started (%s)", synthetic ? "synthetic run" : "graphics");
    return code;
}

void CQorvale::RunFrame(CQorvale* application)
{
    if (!application->IsRunning())
        return;
    application->RunFrameSteps();
}

ErrCode CQorvale::Shutdown()
{
    const bool wasRunning = IsRunning();
    const ErrCode code = CEngine::Shutdown();
    if (wasRunning)
        LogLevel(kLogInfo, "Qorvale client stopped after %llu frames",
                 static_cast<unsigned long long>(GetFrameCount()));
    return code;
}
} // namespace NZyrEngine
