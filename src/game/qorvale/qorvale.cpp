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
    const ErrCode code = application->Init(nullptr, application->m_window);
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
