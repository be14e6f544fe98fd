// The frame of a match as this program runs it, for a client alone or under a server this program hosts: the
// driver makes the client (the hosting server's child when there is one) and runs one frame in this order: the
// client environment's fibers (the deferred events with a budget of 1/120 s, then the entity loads), the server's
// network step, the client's early step, the broadcaster's update (the server's messages reach their handlers),
// the server's update and the client's process step, both physics steps, both post steps (their jobs counted on
// the driver's frame counter), the "Master Game Sync" wait, then the server's bot sync, the client's post-sync
// step and the round's presentation (options panel, disasters). Main thread only.
#pragma once

#include "base/types.h"
#include "game/qorvale/client/qor_client.h"

#include <atomic>
#include <memory>

namespace NZyrEngine
{
class CQorServerLink;

class CQorMatchDriver
{
public:
    // Seconds of deferred events the fiber may run in one frame.
    static constexpr f32 kDeferredBudgetSeconds = 1.0f / 120.0f;

    // Makes the client from setup; with a server (null: none) the setup must say the match is hosted locally.
    CQorMatchDriver(const SQorClientSetup& setup, CQorServerLink* server);
    // Destroys the client, after the frame's jobs have ended.
    ~CQorMatchDriver();
    CQorMatchDriver(const CQorMatchDriver&) = delete;
    CQorMatchDriver& operator=(const CQorMatchDriver&) = delete;

    // Runs one frame of dt seconds.
    void Frame(f32 dt);

    CQorClient* GetClient() const { return m_client.get(); }
    std::atomic<u64>* GetFrameCounter() { return &m_frameCounter; }

private:
    void RunFibers();
    void WaitForFrameJobs();

    CQorServerLink* m_server;
    CBroadcaster* m_broadcaster;
    std::unique_ptr<CQorClient> m_client;
    std::atomic<u64> m_frameCounter{0};
};
} // namespace NZyrEngine
