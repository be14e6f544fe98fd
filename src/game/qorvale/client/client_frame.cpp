// The client's frame steps, called by the front end's driver on the main thread in this order: ProcessEarly,
// the broadcaster's update (the server's messages), Process, AdvancePhysics, PostClientPlayers, the frame's job
// wait and PostSync. The client phase selects the work of each step; while the server is silent for longer than
// the configured lag, entity time and physics stand still.
#include "game/qorvale/client/qor_client.h"

#include "broadcast/broadcast_wire.h"
#include "broadcast/broadcaster.h"
#include "broadcast/broadcaster_peer.h"
#include "game/qorvale/client/client_frame_hooks.h"
#include "game/qorvale/client/client_workers.h"
#include "game/qorvale/environment/qor_entity.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/script_ui.h"
#include "numerics/transform.h"
#include "os/time_source.h"
#include "physics/ph_zone.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace NZyrEngine
{
namespace
{
bool IsLiveWorld(u32 phase)
{
    return phase == CQorClient::kPhasePlaying || phase == CQorClient::kPhasePostMatch;
}

// One slot's materials, run by the "UpdatePlayers" job.
struct SPlayerMaterialsBody
{
    CQorClient* client;
    void operator()(u32 slot) const { GetClientFrameHooks().playerMaterials(client, slot); }
};

// One local player's post job, run by the "PostClientPlayers" jobs.
struct SPlayerPostBody
{
    CQorClient* client;
    f32 seconds;
    void operator()(u32 index) const { GetClientFrameHooks().playerPostJob(client->localPlayers[index], seconds); }
};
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
        player->FrameUpdate(dt);
    realFrameTime = dt;
    scaledFrameTime = dt * timeScale;

    SQorClientFrameHooks& hooks = GetClientFrameHooks();
    switch (phase)
    {
    case kPhaseIdle:
    case kPhaseShow:
        if (chooserEnvironment != nullptr)
            hooks.updateChooserEnvironment(this, scaledFrameTime);
        break;
    case kPhaseChooser:
        hooks.chooserFrame(this);
        break;
    case kPhaseTransition:
        hooks.transitionFrame(this);
        break;
    case kPhasePlaying:
        UpdatePlayers();
        break;
    case kPhasePostRound:
        (void)UiFaderFadeOut(postRoundFadeTime, false, 0);
        break;
    case kPhasePostMatch:
        hooks.postMatchFrame(this);
        break;
    case kPhaseAwards:
        hooks.awardsFrame(this);
        break;
    default:
        break;
    }

    const f32 silence = GetServerSilenceMilliseconds();
    const f32 allowed = static_cast<f32>(clientConfig.GetInt("hud|update_lag", 0));
    clientFlags = silence > allowed ? (clientFlags | kFlagLagging) : (clientFlags & ~kFlagLagging);

    // Entities move only in a live world that hears its server; otherwise they are updated without time, and
    // not at all while a chooser environment is shown.
    if (IsLiveWorld(phase) && !IsLagging())
    {
        hooks.updateDisasters(this, scaledFrameTime);
        UpdateEntities(realFrameTime);
    }
    else if (chooserEnvironment == nullptr)
        UpdateEntities(0.0f);
}

void CQorClient::UpdatePlayers()
{
    SQorClientFrameHooks& hooks = GetClientFrameHooks();
    for (SQorLocalPlayer* player : localPlayers)
        hooks.playerPlayingStep(player, scaledFrameTime);
    UpdateAllEntities();
    UpdateBallForward();
    CullCosmetics();
    hooks.cosmeticsAndCollectables(this);
    const SPlayerMaterialsBody body = {this};
    (void)QorParallelFor(GetTaskScheduler(), body, 8, 1, "UpdatePlayers");
}

void CQorClient::UpdateAllEntities()
{
    // Oldest first: the table keeps its live nodes newest first, so the walk collects them and runs backwards.
    std::vector<SQorEntity*> walk;
    walk.reserve(GetRootEntityTable().UsedCount());
    GetRootEntityTable().ForEach([&walk](u64, SQorEntity& entity) { walk.push_back(&entity); });
    void (*update)(CQorClient*, SQorEntity*) = GetClientFrameHooks().entityClientUpdate;
    for (auto it = walk.rbegin(); it != walk.rend(); ++it)
        update(this, *it);
}

void CQorClient::AdvancePhysics(f32 dt)
{
    if (IsLiveWorld(phase) && !IsLagging())
        SQorEnvironment::AdvancePhysics(dt);
}

void CQorClient::PostClientPlayers(f32 dt, std::atomic<u64>* frameCounter)
{
    SQorClientFrameHooks& hooks = GetClientFrameHooks();
    if (IsLiveWorld(phase) && !IsLagging())
    {
        UpdateEntitiesPost(dt);
        hooks.platformEvents(this, dt);
    }
    else if (chooserEnvironment == nullptr)
        UpdateEntitiesPost(0.0f);

    // Player entities follow the zone's frame.
    CTransformRTS rotation;
    if (const CPhZone* zone = GetZone(); zone != nullptr)
        rotation.rotation = zone->transform.transform.rotation;
    CMatrix34 zoneFrame;
    CTransformRTS::ToMatrix34(rotation, &zoneFrame);
    for (const u64 id : playerIds)
        if (SQorEntity* entity = id != ~0ull ? FindEntity(id) : nullptr; entity != nullptr)
            hooks.playerZoneFrame(entity, zoneFrame);

    for (SQorLocalPlayer* player : localPlayers)
        player->ClearVisibility();
    if (phase == kPhasePostMatch)
        for (SQorLocalPlayer* player : localPlayers)
            hooks.playerPostMatchStep(player);

    // The players' post jobs run while the frame goes on; the engine's end-of-frame wait joins them. Without a
    // worker to take them the players run here.
    if (phase == kPhasePlaying && showsGraphics && frameCounter != nullptr && !localPlayers.empty())
    {
        postJobCursor.store(0, std::memory_order_relaxed);
        const SPlayerPostBody body = {this, dt};
        const u32 count = static_cast<u32>(localPlayers.size());
        if (QorSpawnJobs(GetTaskScheduler(), body, frameCounter, &postJobCursor, count, 1, "PostClientPlayers") == 0)
            for (u32 i = 0; i < count; ++i)
                body(i);
    }
    clientFlags &= ~kFlagTimestampTaken;
}

void CQorClient::PostSync()
{
    for (SQorLocalPlayer* player : localPlayers)
        GetClientFrameHooks().predictPendingShot(player);
}

void CQorClient::FillRecorderStats(u16 counts[3])
{
    const u16 entities = static_cast<u16>(std::min<u64>(GetRootEntityTable().UsedCount(), 65535));
    counts[0] = entities;
    counts[1] = entities;
    counts[2] = static_cast<u16>(std::min<u64>(appliedUpdateCount, 65535));
    appliedUpdateCount = 0;
}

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
