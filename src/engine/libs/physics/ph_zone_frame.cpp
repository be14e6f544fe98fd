// The zone frame: the fixed order of phases that advances a zone's items by one step.
#include "physics/event_records.h"
#include "physics/ph_records.h"
#include "physics/ph_world.h"
#include "physics/ph_zone_jobs.h"

namespace NZyrEngine
{
// Advances the zone by one step, and the order of the calls carries the data. PrepareBodyLists
// fills the body lists and predicts positions, CollideAndSolve works on that prediction, and the
// late sub-steps come last. kZoneFlagInFrame and kZoneFlagSolving tell called code which stage is
// running, so a moved call may run under different flags.
void CPhZone::RunFrame()
{
    // Without a renderer the graphics frame time is 0.
    graphicsFrameUs = 0;
    // Holds until the function returns, so callbacks raised below run under it too; a zone without
    // its own allocator keeps the caller's.
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    zoneFlags |= kZoneFlagInFrame;
    StartFrame();
    if (const u32 fields = forceFields.GetLiveCount(); fields != 0)
    {
        fieldListA.Clear();
        fieldListB.Clear();
        fieldListA.Reserve(fields);
        fieldListB.Reserve(fields);
    }
    UpdateForceFieldLists();
    UpdateBlasts();
    UpdateScripts();
    touchedCompounds.Clear();
    touchedCompounds.Reserve(compounds.GetLiveCount());
    AdvanceBodies();
    DamageTouchedCompounds(dt);
    PrepareContactDamping();
    zoneFlags |= kZoneFlagSolving;
    // Must come before PrepareBodyLists, which only appends: entries left from the last frame
    // would list bodies twice.
    ReserveBodyLists();
    if (const u32 live = compounds.GetLiveCount(); live != 0)
    {
        compoundsInMotion.Clear();
        compoundsLast.Clear();
        compoundsInMotion.Reserve(live);
        compoundsLast.Reserve(live);
    }
    PrepareBodyLists();
    MergeTouchedCompounds();
    StartSkeletons();
    PruneIgnoredPairs();
    for (IPhCollisionPipeline* pipeline : collisionPipelines)
    {
        if (pipeline != nullptr)
            pipeline->BeginFrame();
    }
    CollideAndSolve();
    RunSphereEffects();
    AuditPenetrations();
    FinalizeEarly();
    ComputeSkeletonPoses();
    zoneFlags &= ~kZoneFlagSolving;
    // Tests the body that CollectDynamicBodies picked during PrepareBodyLists, and does nothing if
    // that handle no longer resolves.
    RefreshTrackedBody();
    ProcessContactEvents();
    // The recorded events reach their subscribers between the solve and the late sub-steps.
    zoneFlags = (zoneFlags & ~kZoneFlagInFrame) | kZoneFlagSolving;
    if (CPhWorld* world = GetCurrentPhWorld())
        world->RunAfterStepCallbacks();
    // The game's external solver runs once a frame, after the frame's bodies are final.
    SPhExternalSolverEventRecord external;
    RaiseExternalSolverEvent(&external, self.index);
    zoneFlags |= kZoneFlagInFrame;
    PrepareSkeletonSkinning();
    PhForEachListed(this, hitBodies, "ph|zone|hit_intern",
                    [](CPhBody* body)
                    {
                        body->ApplySkinTargets();
                        SPhDop18 dop;
                        body->ComputeBounds(&dop, -1);
                        // All three boxes become equal, so no motion is left between them for
                        // these bodies, which PrepareBodyLists collects but does not predict.
                        body->bounds = body->stepStartBounds = body->previousBounds = dop;
                        if (CPhZone* z = body->Zone())
                            z->CopyBodyBounds(*body);
                    });
    RunLateSubsteps();
    zoneFlags &= ~kZoneFlagSolving;
}

// Runs one pass at the frame's own step, or on request several at the world's minimum step. A
// minimum of 5000 us gives dt 0.005, rate 200 and ratio 1.
void CPhZone::RunLateSubsteps()
{
    const bool late = (requestFlags & kRequestLateSubSteps) != 0;
    u64 n = 1;
    if (late)
    {
        n = lateSubStepCount != 0 ? lateSubStepCount : 3;
        const CPhWorld* world = GetCurrentPhWorld();
        const f32 step = world != nullptr ? static_cast<f32>(world->GetMinStepUs()) * 1e-6f : dt;
        dt = elapsedSeconds = step;
        stepRate = elapsedRate = step > 0.0f ? 1.0f / step : 0.0f;
        stepRatio = elapsedRatio = 1.0f;
    }
    for (u64 k = 0; k < n; ++k)
    {
        CollideAndSolveEarlyEffects();
        SolveSoftEffectBodies();
        // True only on the last pass of a requested run; the ordinary single pass gives false.
        FinalizeLate(late && k + 1 == n);
        if (k + 1 == n)
            break;
        if (k == 0)
        {
            // Full skeletons in their effect stage leave it after the first late sub-step.
            for (u32 i = 0; i < skeletons.GetUsedCount(); ++i)
            {
                CPhSkeleton* skeleton = skeletons.At(i);
                if (skeleton->self.index != kPhNoIndex && skeleton->GetKind() == CPhSkeleton::kKindSkinned &&
                    (skeleton->skeletonFlags & CPhSkeleton::kFlagEffectStage) != 0)
                    skeleton->skeletonFlags &= ~CPhSkeleton::kFlagEffectHeld;
            }
        }
        // PrepareBodyLists made the first pass's prediction, so only later passes need one: three
        // passes predict twice here.
        PhForEachInLists(this, {&earlyBodies, &softBodies}, "ph|zone|idp",
                         [](CPhBody* body)
                         {
                             body->BeginFrame();
                             body->DampAndPredict();
                         });
        if (collisionPipelines[1] != nullptr)
            collisionPipelines[1]->BeginFrame();
    }
    // The request and its count serve one frame; a later frame must ask again.
    requestFlags &= ~kRequestLateSubSteps;
    lateSubStepCount = 0;
}
} // namespace NZyrEngine
