// The zone frame: the fixed order of phases that advances a zone's bodies by one step.
#include "os/task_kernel.h"
#include "physics/ph_body.h"
#include "physics/event_records.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_records.h"
#include "physics/ph_world.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Runs job over every body index of list under label.
template <class TJob> void ForEachListed(CPhZone* zone, const CArray<u32>& list, const char* label, const TJob& job)
{
    const u32 count = static_cast<u32>(list.Count());
    ParallelFor(
        GetTaskScheduler(), [&](u32 i) { job(zone->bodies.At(list[i])); }, count, 1, label);
}

// Raises solver hook 0 "presol", 1 "preext" or 2 "precol" of the zone with value, delivered at once.
void RaiseSolverHook(const CPhZone* zone, u32 hook, f32 value)
{
    SPhCustomConstraintEventRecord record;
    RaiseCustomConstraintEvent(&record, hook, zone->self.index, value);
}
} // namespace

void CPhZone::RunFrame()
{
    // Without a renderer the graphics frame time is 0.
    graphicsFrameUs = 0;
    CAllocatorScope scope(allocator != nullptr ? allocator : GetCurrentAllocator());
    zoneFlags |= kZoneFlagInFrame;
    StartFrame();
    AdvanceBodies();
    zoneFlags |= kZoneFlagSolving;
    RaiseSolverHook(this, 0, 0.0f);
    PrepareBodyLists();
    StartSkeletonFrame();
    RunBodyPhases(activeBodies);
    FinalizeBodies(activeBodies, "ph|zone|fin_earl", "ph|zone|bounds");
    EndSkeletonFrame();
    zoneFlags &= ~kZoneFlagSolving;
    ProcessContactEvents();
    // The game's external solver runs once a frame, after the frame's bodies are final.
    SPhExternalSolverEventRecord external;
    RaiseExternalSolverEvent(&external, self.index);
    RunLateSubsteps();
    zoneFlags &= ~(kZoneFlagSolving | kZoneFlagInFrame);
}

void CPhZone::AdvanceBodies()
{
    const CPhWorld* world = GetCurrentPhWorld();
    const CVector3 worldGravity = world != nullptr ? world->GetGravity() : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3 worldAmbient = world != nullptr ? world->GetAmbientVelocity() : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3& scale = transform.transform.scale;
    const CVector4& rotation = transform.transform.rotation;
    // Row vector v times the zone's inverse matrix (rotation transposed, row i over scale i).
    auto toBodyFrame = [&](const CVector3& v)
    {
        CVector3 out;
        QuatRotateVector(&out, {v.x / scale.x, v.y / scale.y, v.z / scale.z}, rotation);
        return out;
    };
    const CVector3 zoneGravity = gravity + worldGravity;
    const CVector3 ambient = toBodyFrame(worldAmbient) + ambientVelocity;
    ParallelFor(
        GetTaskScheduler(),
        [&](u32 i)
        {
            CPhBody* body = bodies.At(i);
            body->thirdFlags &= ~CPhBody::kThirdStepMark;
            if (!body->IsActive() || body->IsFixed())
                return;
            const CVector3 g = (body->thirdFlags & CPhBody::kThirdOwnGravity) != 0 ? body->ownGravity : zoneGravity;
            body->bodyGravity = toBodyFrame(g) * body->gravityScale;
            body->ambientVelocity = ambient;
        },
        bodies.GetUsedCount(), 1, "ph|zone|advancebody");
}

void CPhZone::PrepareBodyLists()
{
    CArray<u32>* lists[3] = {&activeBodies, &earlyBodies, &softBodies};
    const u32 categories[3] = {kActiveCategory, kEarlyCategory, kSoftCategory};
    for (u32 k = 0; k < 3; ++k)
    {
        CArray<u32>& list = *lists[k];
        list.Clear();
        list.Reserve(bodies.GetUsedCount());
        for (u32 index = categoryHeads[categories[k]]; index != kPhNoIndex;)
        {
            CPhBody* body = bodies.At(index);
            const u32 next = body->categoryNext;
            // A body that falls asleep now, or sleeps undisturbed, takes no part in the frame.
            if (body->IsSimulated() && !body->IsFixed())
            {
                if (!body->IsAsleep())
                    body->PutToSleep(true);
                if (!body->IsAsleep())
                    list.Add(index);
            }
            index = next;
        }
    }
    ForEachListed(this, activeBodies, "ph|zone|idp",
                  [](CPhBody* body)
                  {
                      body->BeginFrame();
                      body->DampAndPredict();
                  });
}

void CPhZone::RunBodyPhases(const CArray<u32>& list)
{
    const f32 phaseStep = 1.0f / static_cast<f32>(subStepCount == 0 ? 1 : subStepCount);
    ForEachListed(this, list, "ph|zone|intern",
                  [phaseStep](CPhBody* body)
                  {
                      // A body bound to its skinned skeleton is projected by that skeleton.
                      if (const CPhSkeleton* s = PhGetSkeleton(body->skeleton);
                          s != nullptr && s->GetKind() == CPhSkeleton::kKindSkinned)
                          return;
                      body->IntegratePositions(1.0f);
                      const u32 iterations = body->params.constraintIterations;
                      for (u32 k = 0; k < iterations; ++k)
                          body->ProjectInternalConstraints(phaseStep / static_cast<f32>(iterations));
                      // The secondary pass of a deformable body.
                      if (body->secondary != nullptr || body->hullCount != 0)
                      {
                          body->ProjectHullCollision();
                          body->ProjectSecondaryConstraints(phaseStep);
                      }
                  });
    // The solve of the frame's active bodies hands its stages to the game: after the internal constraints and
    // after the bodies were moved to the step's time.
    const bool solving = &list == &activeBodies;
    if (solving)
    {
        ProjectSkeletons(0, 1);
        RaiseSolverHook(this, 1, phaseStep);
    }
    const f32 fraction = elapsedRatio;
    ForEachListed(this, list, "ph|zone|motion",
                  [fraction](CPhBody* body)
                  {
                      body->UpdateRest();
                      body->InterpolateToFraction(fraction);
                  });
    if (solving)
        RaiseSolverHook(this, 2, phaseStep);
}

void CPhZone::FinalizeBodies(const CArray<u32>& list, const char* label, const char* boundsLabel)
{
    ForEachListed(this, list, label, [](CPhBody* body) { body->FinalizeStep(false); });
    ForEachListed(this, list, "ph|zone|hull", [](CPhBody* body) { body->UpdateSweptBounds(); });
    // Grids have no lock: bodies leave and enter them one at a time.
    const u32 count = static_cast<u32>(list.Count());
    ParallelFor(
        nullptr,
        [&](u32 i)
        {
            CPhBody* body = bodies.At(list[i]);
            body->RemoveFromGrid();
            body->EnterGrid();
        },
        count, count == 0 ? 1 : count, boundsLabel);
}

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
        zoneFlags |= kZoneFlagSolving;
        const bool last = late && k + 1 == n;
        FinalizeLate(last);
        if (k + 1 < n)
        {
            for (CArray<u32>* list : {&earlyBodies, &softBodies})
            {
                ForEachListed(this, *list, "ph|zone|idp",
                              [](CPhBody* body)
                              {
                                  body->BeginFrame();
                                  body->DampAndPredict();
                              });
            }
        }
    }
    requestFlags &= ~kRequestLateSubSteps;
    lateSubStepCount = 0;
}

void CPhZone::FinalizeLate(bool last)
{
    ++lateSubStepsRun;
    if (last)
        lastLateSubStep = lateSubStepsRun;
    RunBodyPhases(earlyBodies);
    RunBodyPhases(softBodies);
    // Early and soft bodies can share a grid: their bounds jobs run one after the other.
    FinalizeBodies(earlyBodies, "ph|zone|fin_late", "ph|zone|early_bounds");
    FinalizeBodies(softBodies, "ph|zone|fin_late", "ph|zone|soft_bounds");
}
} // namespace NZyrEngine
