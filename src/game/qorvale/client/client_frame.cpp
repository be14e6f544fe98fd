// The client's frame steps, called by the front end's driver on the main thread in this order: ProcessEarly,
// the broadcaster's update (the server's messages), Process, AdvancePhysics, PostClientPlayers, the frame's job
// wait and PostSync. The client phase selects the work of each step; while the server is silent for longer than
// the configured lag, entity time and physics stand still.
#include "game/qorvale/client/qor_client.h"

#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "broadcast/broadcaster_peer.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "os/time_source.h"

#include <limits>

namespace NZyrEngine
{
namespace
{
bool IsLiveWorld(u32 phase)
{
    return phase == CQorClient::kPhasePlaying || phase == CQorClient::kPhasePostMatch;
}
} // namespace

f32 CQorClient::ProcessEarly(f32 dt)
{
    clientFlags &= ~kFlagEntityUpdateArrived;
    if (phase == kPhasePlaying || phase == kPhasePostMatch || phase == kPhaseAwards)
    {
        clockMicros = clockBase + static_cast<u32>(GetTimeMicroseconds() - clockBaseTime);
        roundTime += dt;
    }
    realFrameTime = dt;
    scaledFrameTime = dt * timeScale;
    return scaledFrameTime;
}

void CQorClient::Process(f32 dt)
{
    appliedUpdateCount = pendingEntityUpdates.size();
    if (appliedUpdateCount != 0)
    {
        CQorClient* self = this;
        QorParallelFor(
            GetTaskScheduler(), [self](u32 i) { ApplyPendingEntityUpdate(self, i); },
            static_cast<u32>(appliedUpdateCount), kUpdateEntityChunk, "CQorClient::Process - Update Entity");
    }
    flags = (flags & ~kQorEnvViewCountMask) | (static_cast<u32>(localPlayers.size()) & kQorEnvViewCountMask);
    pendingEntityUpdates.clear();
    for (SQorLocalPlayer* player : localPlayers)
        player->SendInputUpdate(dt);
    realFrameTime = dt;
    scaledFrameTime = dt * timeScale;

    const f32 silence = GetServerSilenceMilliseconds();
    const f32 allowed = static_cast<f32>(clientConfig.GetInt("hud|update_lag", 0));
    clientFlags = silence > allowed ? (clientFlags | kFlagLagging) : (clientFlags & ~kFlagLagging);

    // Entities move only in a live world that hears its server; otherwise they are updated without time.
    UpdateEntities(IsLiveWorld(phase) && !IsLagging() ? realFrameTime : 0.0f);
}

void CQorClient::AdvancePhysics(f32 dt)
{
    if (IsLiveWorld(phase) && !IsLagging())
        SQorEnvironment::AdvancePhysics(dt);
}

void CQorClient::PostClientPlayers(f32 dt)
{
    UpdateEntitiesPost(IsLiveWorld(phase) && !IsLagging() ? dt : 0.0f);
    for (SQorLocalPlayer* player : localPlayers)
        player->ClearVisibility();
    clientFlags &= ~kFlagTimestampTaken;
}

void CQorClient::PostSync() {}

f32 CQorClient::GetServerSilenceMilliseconds() const
{
    if (serverPeer == kPeerIdSelf)
        return 0.0f;
    if (broadcaster == nullptr)
        return std::numeric_limits<f32>::infinity();
    const SBroadcasterPeer* peer = broadcaster->FindPeer(serverPeer);
    if (peer == nullptr)
        return std::numeric_limits<f32>::infinity();
    const u64 now = broadcaster->Now();
    const u64 silent = now > peer->lastReceiveTime ? now - peer->lastReceiveTime : 0;
    return static_cast<f32>(static_cast<f64>(silent) * 0.001);
}
} // namespace NZyrEngine
