// The server's frame: the network step, the update with the play sub-step, the physics step, the bot players'
// job and their sync step.
#include "broadcast/broadcaster.h"
#include "game/qorvale/environment/qor_parallel.h"
#include "game/qorvale/server/qor_server.h"
#include "game/qorvale/server/server_hooks.h"
#include "os/task_kernel.h"
#include "os/time_source.h"
#include "physics/ph_body.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// These two states let the simulation sends, the contact samples and the physics step run; in
// others the entity updates get a time step of 0.
bool IsActiveState(i32 state)
{
    return state == kMatchStatePlaying || state == kMatchStatePostMatch;
}

// One bot slot's post steps, run by the "PostBotPlayers" tasks.
struct SBotPostBody
{
    CQorServer* server;
    f32 seconds;
    void operator()(u32 slot) const
    {
        // Slots without a controller do nothing, so all eight can be handed out unchecked.
        if (server->botControllers[slot] != nullptr)
            GetServerHooks().botPostStep(server, slot, seconds);
    }
};
} // namespace

void CQorServer::RunCustomShapeJob(const void*)
{
    RunCustomShapeStage(matchState != 9, EffectiveState() == kMatchStatePlaying);
    if (matchState == kMatchStatePostMatch)
        ApplyPostMatchConstraint();
}

// Pulls each player back toward its anchor in x and z when it is beyond its limit; height is left
// alone.
void CQorServer::ApplyPostMatchConstraint()
{
    // Being above zero, this also keeps the division by length below sound, since only a length
    // greater than the limit gets there.
    constexpr f32 kMinimumLimit = 0.0001f;
    const f32 radius = commonConfig.GetFloat("postmatch|constraint_radius", 0.0f);
    for (const SQorPlayerRecord* record : players)
    {
        // A kicked player is left free unless it is also held.
        if (record == nullptr || ((record->flags & SQorPlayerRecord::kPostMatchKicked) != 0 &&
                                  (record->flags & SQorPlayerRecord::kPostMatchHeld) == 0))
            continue;
        SQorEntity* entity = GetPlayerEntity(record->Slot());
        CPhBody* root = entity != nullptr ? PhGetBody(entity->GetRootBodyHandle()) : nullptr;
        if (root == nullptr)
            continue;
        // The centre is brought up to date before the distance is measured from it.
        root->UpdateCentre();
        const f32 dx = record->postMatchAnchor.x - root->centre.x;
        const f32 dz = record->postMatchAnchor.z - root->centre.z;
        const f32 length = std::sqrt(dx * dx + dz * dz);
        // Until the player has landed, or when the configured radius is tiny, it is kept
        // practically on the anchor.
        const f32 limit = (record->flags & SQorPlayerRecord::kPostMatchLanded) != 0 && radius >= kMinimumLimit
                              ? radius
                              : kMinimumLimit;
        // Written as a negation so that a NaN length is skipped too.
        if (!(length > limit))
            continue;
        // At 5 units from the anchor with a limit of 2, the scale is 0.6: the player moves 3 units
        // and ends on the circle.
        const f32 scale = (length - limit) / length;
        const CVector3 offset = {dx * scale, 0.0f, dz * scale};
        // Every body gets the same offset, which keeps their positions relative to each other.
        for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
            if (CPhBody* body = it.Body(); body != nullptr)
                body->Displace(offset, false);
    }
}

// The budget is stored before the resume because Resume takes no argument. Each fiber is resumed
// only when it has work waiting.
void CQorServer::RunFibers(f32 deferredEventBudget)
{
    deferredBudget = deferredEventBudget;
    if (HasDeferredEvents())
        deferredFiber.Resume();
    if (entityLoadFiber.PendingCount() != 0)
        entityLoadFiber.Resume();
}

// Hands the disconnect hook each human player whose peer is no longer connected or no longer in
// the match group. With no broadcaster, no peer counts as connected.
void CQorServer::DropGonePlayers()
{
    for (u32 slot = 0; slot < 8; ++slot)
    {
        const SQorPlayerRecord* record = players[slot];
        if (record == nullptr || record->connection.quit || IsBotSlot(slot))
            continue;
        const u64 peer = record->connection.peerId;
        const bool connected = broadcaster != nullptr && broadcaster->IsPeerConnected(peer);
        const bool admitted = connected && (broadcaster->GetPeerGroups(peer) & kQorPeerGroupMatch) != 0;
        // A player already marked dropped is not reported again.
        if (!admitted && !record->connection.dropped)
            GetServerHooks().disconnectPlayer(this, peer, 1);
    }
}

// Stores the frame's scaled time, which Update and StepPlay read, then publishes the session
// summary and, in active states, the simulation.
void CQorServer::UpdateNetwork(f32 seconds)
{
    DropGonePlayers();
    prevScaledFrameTime = scaledFrameTime;
    scaledFrameTime = seconds * timeScale;

    const i32 s = EffectiveState();
    // Two bits: 0 idle, 2 playing, 3 after a round or match, and 1 for whatever is left.
    u32 phase = 1;
    if (s == kMatchStateIdle)
        phase = 0;
    else if (s == kMatchStatePlaying)
        phase = 2;
    else if (matchState == kMatchStatePostRound || matchState == kMatchStatePostMatch)
        phase = 3;
    // The phase takes bits 0 and 1, the round number bits 2 to 16 and the total bits 17 to 31.
    // Playing round 3 of 5 gives 2 + 12 + 655360 = 655374.
    const u32 word = phase | static_cast<u32>((match.roundNumber & 0x7FFF) << 2) |
                     static_cast<u32>((match.roundTotal & 0x7FFF) << 17);
    // A round that runs past its length reports 0 seconds left, not a negative time.
    f32 left = match.roundLength - match.roundTime;
    left = left > 0.0f ? left : 0.0f;
    u8 blob[8];
    std::memcpy(blob, &word, 4);
    std::memcpy(blob + 4, &left, 4);
    if (lobby != nullptr)
        lobby->SetSessionData(blob, sizeof(blob));

    // The lobby summary above goes out in every state; what follows needs an active match.
    if (!IsActiveState(matchState))
        return;
    SendSimulation();
    for (u32 slot = 0; slot < 8; ++slot)
    {
        GetServerHooks().checkIdle(this, slot, seconds);
        GetServerHooks().checkBounds(this, slot, seconds);
    }
    SendEntityUpdates();
    SendPlayerStates();
    SendInteractionStreams();
}

// Ends an online match that has no human left, then steps play or the current phase, the clock,
// the entities and the bots in that order.
void CQorServer::Update(f32 seconds)
{
    if (matchState == kMatchStatePlaying && !IsOffline())
    {
        // Gone players are dropped first, so the count below sees the updated records.
        DropGonePlayers();
        u32 present = 0;
        for (u32 slot = 0; slot < 8; ++slot)
        {
            const SQorPlayerRecord* record = players[slot];
            if (record == nullptr || IsBotSlot(slot) || record->connection.quit || record->connection.dropped)
                continue;
            const u64 peer = record->connection.peerId;
            if (broadcaster != nullptr && broadcaster->IsPeerConnected(peer) &&
                (broadcaster->GetPeerGroups(peer) & kQorPeerGroupMatch) != 0)
                ++present;
        }
        // Bots are not counted, so a match with only bots left ends here and the rest of the
        // update is skipped.
        if (present == 0)
        {
            GetServerHooks().endGame(this);
            return;
        }
    }
    if (tcpBroadcaster != nullptr)
        tcpBroadcaster->Update();
    // The contact spheres' first samples of the frame, before anything moves the bodies; the contact stage of the
    // physics step takes the second ones.
    if (IsActiveState(matchState))
        SampleContactSpheres(true);

    // StepPlay can change the state, so this remembers that it ran. The clock then advances if
    // play goes on or the match has just ended, but not when a phase step has only now switched to
    // playing.
    bool played = false;
    if (matchState == kMatchStatePlaying)
    {
        StepPlay(seconds);
        played = true;
    }
    else if (matchState != kMatchStateIdle && matchState != 7 && matchState != kMatchStatePaused &&
             matchState != kMatchStateFailed)
        GetServerHooks().stepPhase(this, matchState, seconds);

    if (matchState == kMatchStatePostMatch || (played && matchState == kMatchStatePlaying))
        AdvanceMatchClock();
    // The state is read again after the steps; outside active states entities are still updated,
    // with no time passing.
    const f32 dt = IsActiveState(matchState) ? seconds : 0.0f;
    UpdateEntities(dt);
    for (u32 slot = 0; slot < 8; ++slot)
        if (botControllers[slot] != nullptr)
            GetServerHooks().botFrameStep(this, slot, scaledFrameTime);
}

// The first call only starts the timer and leaves clockMicros alone; later calls set it from the
// elapsed time plus the offset. The 32-bit value wraps after about 71.6 minutes.
void CQorServer::AdvanceMatchClock()
{
    if (matchWord == 0)
        matchTimer.startMicroseconds = GetTimeMicroseconds();
    else
        clockMicros = static_cast<u32>(matchTimer.ElapsedMicroseconds() + clockOffsetMicros);
    ++matchWord;
}

// Runs one frame of play in a fixed order. The spawner, creatures, compounds and platforms get
// scaled time, while the ball, players, collectables and round clock get the plain step.
void CQorServer::StepPlay(f32 seconds)
{
    SQorServerHooks& hooks = GetServerHooks();
    matchFlags &= ~0x10u;
    hooks.processCollisionRules(this);
    hooks.processRegionRules(this);
    hooks.detonateExplosions(this);
    hooks.upkeepLists(this);
    // Advanced before checkRoundEnd, so that check comes after this frame's time is counted.
    match.roundTime += seconds;
    // Bit 0 of the round flags holds the automatic spawner back.
    if ((match.roundFlags & 1) == 0)
        hooks.stepAutoSpawner(this, scaledFrameTime);
    hooks.stepCreaturePool(this, scaledFrameTime);
    hooks.stepCompounds(this, scaledFrameTime);
    hooks.stepPlatformMotion(this, scaledFrameTime);
    hooks.stepBall(this, seconds);
    for (SQorPlayerRecord* record : players)
        if (record != nullptr)
            hooks.stepPlayer(this, record, seconds);
    hooks.stepCollectables(this, seconds);
    hooks.updateTimeScaler(this, seconds);
    SetDisastersTime();
    hooks.checkRoundEnd(this, seconds);
    // The end check may have left the playing state, and then no rankings or scoreboard are sent.
    // Packing and clean-up below happen either way.
    if (matchState == kMatchStatePlaying)
    {
        hooks.computeRankings(this);
        BroadcastStats("scoreboard", false);
    }
    PackPlayerStates();
    hooks.cleanUpEntities(this);
}

// Steps physics in active states, then keeps recently created held entities still until their
// delay has passed.
void CQorServer::StepPhysics(f32 seconds)
{
    if (IsActiveState(matchState))
        AdvancePhysics(seconds * physicsTimeRate);
    const f32 delay = commonConfig.GetFloat("integration_delay", 0.0f);
    // Walks backwards because removal moves the last entry into the gap, and that entry has
    // already been handled.
    for (u64 i = heldEntities.Count(); i-- > 0;)
    {
        SQorEntity* entity = FindEntity(heldEntities[i]);
        // With a delay of 0.5, an entity 200000 microseconds old counts as 0.2 seconds and stays
        // held.
        if (entity != nullptr && static_cast<f32>(clockMicros - entity->createdTime) * 1e-6f < delay)
        {
            // Motion is stopped after each physics step, so speed gained in that step is not
            // carried into the next.
            for (SQorBodyIterator it = entity->BodiesBegin(); !it.AtEnd(); it.Next())
                if (CPhBody* body = it.Body(); body != nullptr && !body->IsFixed())
                    body->StopMotion();
            continue;
        }
        // Reached when the delay is over or the entity no longer exists.
        heldEntities[i] = heldEntities[heldEntities.Count() - 1];
        heldEntities.RemoveAt(heldEntities.Count() - 1);
    }
}

void CQorServer::PostBotPlayers(f32 seconds, std::atomic<u64>* frameCounter)
{
    // The entities' post update is called before any bot task is spawned.
    UpdateEntitiesPost(IsActiveState(matchState) ? seconds : 0.0f);
    // The tasks add themselves to the frame's job counter, which other jobs of the frame share: it is never
    // reset here. Without a worker to take them the slots run here.
    botCursor.store(0, std::memory_order_relaxed);
    const SBotPostBody body = {this, seconds};
    const u32 spawned = QorSpawnJobs(GetTaskScheduler(), body, frameCounter, &botCursor, 8, 1, "PostBotPlayers");
    if (spawned == 0)
        for (u32 slot = 0; slot < 8; ++slot)
            body(slot);
}

// Runs on the calling thread in slot order, unlike the post steps, which tasks may run side by
// side.
void CQorServer::SyncBotPlayers()
{
    for (u32 slot = 0; slot < 8; ++slot)
        if (botControllers[slot] != nullptr)
            GetServerHooks().botPostSync(this, slot);
}
} // namespace NZyrEngine
