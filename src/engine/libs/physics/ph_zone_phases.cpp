// The constraint, motion and finalize phases of the zone frame and the per-body jobs they run.
#include "base/debug.h"
#include "memory/allocator.h"
#include "physics/event_records.h"
#include "physics/ph_records.h"
#include "physics/ph_zone_jobs.h"
#include "physics/shared_use_scope.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u32 kAlternateParameters = 0x2000000;
constexpr u32 kVoxelized = 0x80000;
constexpr u32 kThirdSkipProjection = 0x8000u | 0x800000u;
} // namespace

bool CPhZone::HasSecondaryPass(const CPhBody* body)
{
    if (body->secondary != nullptr || body->hullList.Count() != 0 ||
        (body->params.behaviourFlags & CPhBody::kBehaviourTargetBlendAll) != 0)
        return true;
    const SPhMeshDesc* mesh = body->params.meshDescriptor;
    if (mesh != nullptr)
        for (u32 g = 0; g < mesh->groups.count; ++g)
            if ((mesh->groups.data[g].flags & SPhParticleGroup::kFlagTargetBlend) != 0)
                return true;
    return false;
}

namespace
{
// Bodies that follow their skin (kinematic without radius, or skin-driven) run the secondary pass inside their
// internal-constraint step; the soft effect passes that step them have no per-body phase after it.
bool RunsSecondaryInline(const CPhBody* body)
{
    return body->IsKinematicWithoutRadius() || (body->params.stateFlags & CPhBody::kStateSkinDriven) != 0;
}

// Whether the voxelization job regrids body in a pass that is (or is not) an effect pass.
bool NeedsRegrid(const CPhBody* body, bool effectPass)
{
    return (body->params.stateFlags & kVoxelized) != 0 && CPhZone::IsEffectBody(body) == effectPass;
}

// A voxelization job: every body of list whose effect test matches the pass leaves its grid and enters the grid
// of its kind again. With marks (one byte per place in list, written by the walk just before from the same
// test) the bodies that need nothing are passed over unread. Copied as bytes into a job record.
struct SBoundsJob
{
    CPhZone* zone;
    const CArray<u32>* list;
    const u8* marks = nullptr;
    void operator()() const
    {
        const bool effectPass = (zone->zoneFlags & CPhZone::kZoneFlagEffectPass) != 0;
        const u64 n = list->Count();
        for (u64 i = 0; i < n; ++i)
        {
            CPhBody* body = zone->bodies.At((*list)[i]);
            const bool regrid = marks != nullptr ? marks[i] != 0 : NeedsRegrid(body, effectPass);
#ifndef NDEBUG
            // A mark stands for the test itself; checked where reading the body costs nothing that matters.
            ZYR_ASSERT(marks == nullptr || regrid == NeedsRegrid(body, effectPass));
#endif
            if (!regrid)
                continue;
            body->RemoveFromGrid();
            body->EnterGrid();
        }
    }
};

} // namespace

void CPhZone::RaiseSolverHook(u32 hook, f32 value)
{
    SPhCustomConstraintEventRecord record;
    RaiseCustomConstraintEvent(&record, hook, self.index, value);
}

bool CPhZone::IsEffectBody(const CPhBody* body)
{
    if ((body->params.stateFlags & kFilterEarlyEffect) != 0 || (body->params.featureFlags & CPhBody::kFeatureOwnCategory) != 0)
        return true;
    return body->IsKinematic() && !body->IsKinematicWithRadius();
}

bool CPhZone::IsBodyInPass(const CPhBody* body) const
{
    const bool kinematicPass = (zoneFlags & kZoneFlagKinematicPass) != 0;
    const bool effectPass = (zoneFlags & kZoneFlagEffectPass) != 0;
    return body->IsKinematic() == kinematicPass && IsEffectBody(body) == effectPass;
}

f32 CPhZone::StepFieldsFactor(u64 passIndex)
{
    const f32 i = static_cast<f32>(passIndex);
    return (i + 2.0f) / (i + 1.0f);
}

bool CPhZone::TakesFieldPass(u64 v, u64 iteration, u64 iterations)
{
    // A value beyond the step's iterations would wrap the unsigned bound: such a body takes every pass.
    return v == 0 || v >= iterations || iteration >= iterations - v;
}

void CPhZone::RunInternalConstraints(const CArray<u32>& list, const char* label, f32 fraction)
{
    // The first pass of a fused span walks its unnamed bodies through the whole span along the way.
    if (fusedSpanPending && &list == &namedBodies)
    {
        RunFusedSpanWalk(label, fraction);
        return;
    }
    const u64 iteration = collisionIteration;
    PhForEachListed(this, list, label, [this, fraction, iteration](CPhBody* body)
                    { RunBodyInternalConstraints(body, fraction, iteration); }, PassWalksDescending());
}

void CPhZone::RunBodyInternalConstraints(CPhBody* body, f32 fraction, u64 iteration)
{
    if (!IsBodyInPass(body))
        return;
    if ((zoneFlags & kZoneFlagEffectPass) == 0 && skeletons.Resolve(body->skeleton) != nullptr)
        return;
    const u32 n = body->iterationCount;
    body->IntegratePositionsAt(fraction, iteration);
    if ((body->thirdFlags & kThirdSkipProjection) == 0)
        for (u32 k = 0; k < n; ++k)
            body->ProjectInternalConstraints(fraction / static_cast<f32>(n));
    if (RunsSecondaryInline(body) && HasSecondaryPass(body))
    {
        body->ProjectHullCollision();
        body->ProjectSecondaryConstraints(fraction);
    }
}

void CPhZone::RunCollisionFields(const CArray<u32>& list, f32 fraction)
{
    // The secondary pass of deformable bodies: hull collision and stretch limit, then self-collision, skin
    // constraints and tethers.
    PhForEachListed(this, list, "ph|zone|coll_fields",
                    [this, fraction](CPhBody* body)
                    {
                        if (!IsBodyInPass(body) || RunsSecondaryInline(body) || !HasSecondaryPass(body))
                            return;
                        body->ProjectHullCollision();
                        body->ProjectSecondaryConstraints(fraction);
                    },
                    !PassWalksDescending());
}

void CPhZone::MoveToTime(const CArray<u32>& list, f32 fraction, u16 alternateSwitch, u16 otherSwitch)
{
    PhForEachListed(this, list, "ph|zone|movetotime",
                    [this, fraction, alternateSwitch, otherSwitch](CPhBody* body)
                    { MoveBodyToTime(body, fraction, alternateSwitch, otherSwitch); }, PassWalksDescending());
}

void CPhZone::MoveBodyToTime(CPhBody* body, f32 fraction, u16 alternateSwitch, u16 otherSwitch) const
{
    const u16 on = (body->params.stateFlags & kAlternateParameters) != 0 ? alternateSwitch : otherSwitch;
    if (on == 0 || !IsBodyInPass(body))
        return;
    const u64 n =
        body->positions.Count() < body->sweepStart.Count() ? body->positions.Count() : body->sweepStart.Count();
    for (u64 i = 0; i < n; ++i)
    {
        const CVector3& s = body->sweepStart[i];
        CVector3& p = body->positions[i];
        p = {s.x * (1.0f - fraction) + fraction * p.x, s.y * (1.0f - fraction) + fraction * p.y,
             s.z * (1.0f - fraction) + fraction * p.z};
    }
}

void CPhZone::MoveToTimeAndUpdateMass(const CArray<u32>& list, f32 fraction)
{
    // Each body's move reads and writes that body alone, and so does its mass update: one walk running both for
    // each body gives what the move over every body and then the update over every body give, and reads each
    // body's lines once. The update's label still shows in the trace after the move's, and as work wherever its
    // own walk would have had bodies.
    if ((zoneFlags & kZoneFlagNoMassUpdate) != 0 || &list != &CurrentList())
    {
        MoveToTime(list, fraction, 1, 0);
        UpdateMassProperties();
        return;
    }
    if (list.Count() != 0)
        PhTraceWork("ph|zone|mass_props");
    PhForEachListed(this, list, "ph|zone|movetotime",
                    [this, fraction](CPhBody* body)
                    {
                        MoveBodyToTime(body, fraction, 1, 0);
                        UpdateBodyMass(body);
                    },
                    PassWalksDescending());
    PhTrace("ph|zone|mass_props");
}

void CPhZone::SolveConstraintsAndMotion(f32 fraction)
{
    CArray<u32>& list = CurrentList();
    FullInternalConstraints(fraction);
    RaiseSolverHook(kSolverHookPreExternal, fraction);
    StepCompounds(dt * fraction, 1);
    if (constrainedBodies.Count() != 0)
    {
        ExternalConstraints(fraction);
        PhForEachListed(this, constrainedBodies, "ph|zone|finpartaccum",
                        [](CPhBody* body)
                        {
                            f32 largest = 0.0f;
                            const u64 n = body->positions.Count() < body->contactRecords.Count()
                                              ? body->positions.Count()
                                              : body->contactRecords.Count();
                            for (u64 i = 0; i < n; ++i)
                            {
                                SPhContactRecord& record = body->contactRecords[i];
                                if (record.count != 0.0f)
                                {
                                    const f32 w = 1.0f / record.count;
                                    const CVector3 move = {record.sum[0] * w, record.sum[1] * w, record.sum[2] * w};
                                    body->positions[i].Add(move);
                                    largest = std::fmax(largest, Dot(move, move));
                                }
                                record.sum[0] = record.sum[1] = record.sum[2] = 0.0f;
                                record.count = 0.0f;
                            }
                            body->maxCorrection = std::fmax(body->maxCorrection, std::sqrt(largest));
                        });
    }
    SoftSkinCorrection();
    PullHostAttachedBodies(fraction);
    RunCollisionFields(list, fraction);
    StepFields();
    MoveToTimeAndUpdateMass(list, stepRatio);
    RaiseSolverHook(kSolverHookPreCollision, fraction);
}

void CPhZone::FullInternalConstraints(f32 fraction)
{
    ProjectSkeletons(true);
    RunInternalConstraints(CurrentList(), "ph|zone|internfull", fraction);
    StepCompounds(dt * fraction, 0);
    WaitForPhaseCounter(&jobCounters[1], "[CPhZone::FullInternalConstraints]");
}

void CPhZone::ExternalConstraints(f32 fraction)
{
    ProjectSkeletons(false);
    // Pins only add into their particles' contact records (each under its own lock): they run in parallel.
    ParallelFor(
        GetTaskScheduler(),
        [this, fraction](u32 i)
        {
            CPhPinConstraint* pin = pins.At(i);
            if (pin->self.index != kPhNoIndex && pin->IsActive())
                pin->Solve(fraction);
        },
        pins.GetUsedCount(), 1, "ph|zone|pinconstr");
    WaitForPhaseCounter(&jobCounters[1], "[CPhZone::ExternalConstraints]");
}

void CPhZone::SoftSkinCorrection()
{
    CorrectSoftSkins();
}

void CPhZone::UpdateMassProperties()
{
    if ((zoneFlags & kZoneFlagNoMassUpdate) != 0)
        return;
    PhForEachListed(
        this, CurrentList(), "ph|zone|mass_props", [this](CPhBody* body) { UpdateBodyMass(body); },
        PassWalksDescending());
}

void CPhZone::UpdateBodyMass(CPhBody* body) const
{
    const f32 weight = body->zoneState.massWeight;
    if (IsBodyInPass(body) && weight != 0.0f && !std::isnan(weight) && body->GetShapeStiffness() != 1.0f)
        body->UpdateMassProperties(false, true, false);
}

void CPhZone::StepFields()
{
    if (currentPassIndex + 1 >= currentPassCount || (zoneFlags & kZoneFlagFixedFields) != 0)
        return;
    StepFieldPasses(StepFieldsFactor(currentPassIndex));
}

void CPhZone::SolveSoftEffectBodies()
{
    zoneFlags |= kZoneFlagEffectPass | kZoneFlagKinematicPass;
    const u64 passes = passCounts[2];
    currentPassCount = passes;
    const f32 fraction = passes != 0 ? 1.0f / static_cast<f32>(passes) : 1.0f;
    PhForEachListed(this, softBodies, "ph|zone|rsb", [](CPhBody*) {});
    PrepareForceFieldPass(0);
    for (u64 pass = 0; pass < passes; ++pass)
    {
        currentPassIndex = pass;
        collisionIteration = pass;
        RunInternalConstraints(softBodies, "ph|zone|intern", fraction);
        WaitForPhaseCounter(&jobCounters[2], "[CPhZone::EffectBodiesConstraints]");
        StepFields();
    }
    PhForEachListed(this, softBodies, "ph|zone|eff_motion", [](CPhBody* body) { body->UpdateRest(); });
    WaitForPhaseCounter(&jobCounters[2], "[CPhZone::EffectBodiesMotionClip]");
}

void CPhZone::FinalizeEarly()
{
    zoneFlags &= ~(kZoneFlagEffectPass | kZoneFlagKinematicPass);
    // The finalisation reads each body's flags anyway: it marks the bodies the voxelization jobs below regrid, as
    // they would find them (nothing runs in between), so those jobs read no body that needs nothing.
    const u64 active = activeBodies.Count();
    regridMarks.Clear();
    u8* marks = regridMarks.AppendUnwritten(active + sphereBodies.Count());
    PhForEachInLists(this, {&activeBodies, &sphereBodies}, "ph|zone|fin_earl",
                     [marks](CPhBody* body, u32 place)
                     {
                         body->FinalizeStep(false);
                         if (marks != nullptr)
                             marks[place] = NeedsRegrid(body, false) ? 1 : 0;
                     },
                     false, true);
    CSharedUseScope shared(allocator);
    // Active bodies are never kinematic and sphere-effect bodies always are: the two jobs reach different grids.
    if (activeBodies.Count() != 0)
        SpawnOrRunTask(SBoundsJob{this, &activeBodies, marks}, &jobCounters[0], "ph|zone|bounds");
    if (sphereBodies.Count() != 0)
        SpawnOrRunTask(SBoundsJob{this, &sphereBodies, marks != nullptr ? marks + active : nullptr}, &jobCounters[0],
                       "ph|zone|sph_bounds");
    if (activeBodies.Count() != 0 || sphereBodies.Count() != 0)
        WaitForPhaseCounter(&jobCounters[0], "[CPhZone::FinalizeEarly] voxelization");
}

void CPhZone::FinalizeLate(bool last)
{
    ++lateSubStepsRun;
    if (last)
        lastLateSubStep = lateSubStepsRun;
    zoneFlags = (zoneFlags & ~kZoneFlagKinematicPass) | kZoneFlagEffectPass;
    PhForEachInLists(this, {&earlyBodies, &softBodies}, "ph|zone|fin_late",
                     [](CPhBody* body) { body->FinalizeStep(false); });
    CSharedUseScope shared(allocator);
    // Soft bodies live in the kinematic grid; an early body that is kinematic too would share it, and grids have
    // no lock: then the soft bodies wait for the early ones.
    bool shareGrid = false;
    for (u32 index : earlyBodies)
        shareGrid = shareGrid || bodies.At(index)->IsKinematic();
    if (earlyBodies.Count() != 0)
        SpawnOrRunTask(SBoundsJob{this, &earlyBodies}, &jobCounters[0], "ph|zone|early_bounds");
    if (shareGrid && softBodies.Count() != 0)
        WaitForPhaseCounter(&jobCounters[0], "[CPhZone::FinalizeLate] cloth voxelization");
    if (softBodies.Count() != 0)
        SpawnOrRunTask(SBoundsJob{this, &softBodies}, &jobCounters[0], "ph|zone|soft_bounds");
    if (earlyBodies.Count() != 0 || softBodies.Count() != 0)
        WaitForPhaseCounter(&jobCounters[0], "[CPhZone::FinalizeLate] cloth voxelization");
    if (hitBodies.Count() != 0)
    {
        WaitForPhaseCounter(&jobCounters[3], "[CPhZone::FinalizeLate] wait for hit detect bodies to complete");
        SpawnOrRunTask(SBoundsJob{this, &hitBodies}, &jobCounters[0], "ph|zone|hit_bounds");
        WaitForPhaseCounter(&jobCounters[0], "[CPhZone::FinalizeLate] hit detection bodies voxelization");
    }
    CommitFieldStates();
}
} // namespace NZyrEngine
