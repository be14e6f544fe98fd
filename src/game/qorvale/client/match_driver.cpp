/*
 * Advances one client and, when there is one, its hosting server stage by stage: in each stage of
 * Frame the server's half runs before the client's. Both post steps count on one atomic counter,
 * and the sync steps run after the wait on it.
 */
#include "game/qorvale/client/match_driver.h"

#include "broadcast/broadcaster.h"
#include "game/qorvale/game_links.h"
#include "physics/ph_dispatch.h"

namespace NZyrEngine
{
CQorMatchDriver::CQorMatchDriver(const SQorClientSetup& setup, CQorServerLink* server)
    : m_server(server), m_broadcaster(setup.broadcaster), m_client(std::make_unique<CQorClient>(setup))
{
}

CQorMatchDriver::~CQorMatchDriver()
{
    WaitForFrameJobs();
    // Reset by hand because members die in reverse order of declaration: the counter would
    // otherwise be gone before the client.
    m_client.reset();
}

void CQorMatchDriver::RunFibers()
{
    // A hosted client's deferred events wait in its server's queue, which the server's fibers drain.
    if (m_server != nullptr)
    {
        m_server->RunFibers(kDeferredBudgetSeconds);
        return;
    }
    CQorClient& client = *m_client;
    client.deferredBudget = kDeferredBudgetSeconds;
    // Each fiber is resumed only while it has work waiting.
    if (client.HasDeferredEvents())
        client.deferredFiber.Resume();
    if (client.entityLoadFiber.PendingCount() != 0)
        client.entityLoadFiber.Resume();
}

void CQorMatchDriver::WaitForFrameJobs()
{
    if (m_frameCounter.load(std::memory_order_acquire) != 0)
        NPhDispatchDetail::WaitForJobs(NPhDispatchDetail::UsableScheduler(GetTaskScheduler()), &m_frameCounter,
                                       "Master Game Sync");
}

void CQorMatchDriver::Frame(f32 dt)
{
    CQorClient& client = *m_client;
    RunFibers();
    if (m_server != nullptr)
        m_server->NetworkStep(dt);
    client.ProcessEarly(dt);
    if (m_broadcaster != nullptr)
        m_broadcaster->Update();
    if (m_server != nullptr)
        m_server->Update(dt);
    client.Process(dt);
    if (m_server != nullptr)
        m_server->StepPhysics(dt);
    client.AdvancePhysics(dt);
    if (m_server != nullptr)
        m_server->PostBotPlayers(dt, &m_frameCounter);
    client.PostClientPlayers(dt, &m_frameCounter);
    // One wait covers the server's and the client's jobs, as both post steps were given the same
    // counter; syncing earlier could meet jobs still running.
    WaitForFrameJobs();
    if (m_server != nullptr)
        m_server->SyncBotPlayers();
    client.PostSync();
    if (client.ShowsGraphics())
        client.Present();
    else
        client.PresentRound(dt);
}
} // namespace NZyrEngine
