// The skeleton steps of the zone frame: each runs one job per listed skeleton and waits.
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
namespace
{
// Zone flags that hold the skeleton projections back: the fixed-like pass and the kinematic pass.
constexpr u64 kZoneFlagsNoSkeletonPass = 0x200000 | 0x400000;

// The live, active skeletons of the zone that pass filter.
template <class TFilter> void ListSkeletons(CPhZone* zone, CArray<CPhSkeleton*>* list, const TFilter& filter)
{
    list->Clear();
    // The used count spans the pool's slots, freed ones included, so a slot whose self index is
    // kPhNoIndex must be passed over before anything else on it is read.
    const u32 used = zone->skeletons.GetUsedCount();
    for (u32 i = 0; i < used; ++i)
    {
        CPhSkeleton* s = zone->skeletons.At(i);
        if (s->self.index != kPhNoIndex && s->IsActive() && filter(*s))
            list->Add(s);
    }
}

// Skeletons per kernel context from which a step's loop keeps every worker busy with whole skeletons: then each
// skeleton runs its phases' batches itself, rather than queueing jobs of a few joints each.
constexpr u64 kSkeletonsPerContextForBatchesHere = 2;

// Runs step once per listed skeleton, one skeleton to a job. The jobs share nothing here but the
// list and step, so a skeleton must not be listed twice: two jobs would then write the same
// batchesHere.
template <class TStep> void RunEach(const CArray<CPhSkeleton*>& list, const char* label, const TStep& step)
{
    const CTaskScheduler* scheduler = NPhDispatchDetail::ActiveScheduler();
    const u64 contexts = scheduler != nullptr ? scheduler->GetContextCount() : 1;
    // With 8 contexts the loop needs 16 skeletons before each runs its own batches; without a
    // scheduler the context count is 1 and two are enough.
    const bool here = list.Count() >= kSkeletonsPerContextForBatchesHere * contexts;
    ParallelFor(
        GetTaskScheduler(),
        [&](u32 i)
        {
            CPhSkeleton& s = *list[i];
            // Set only around the step, so a skeleton stepped outside this loop doesn't inherit
            // the choice made for this list's length.
            s.batchesHere = here;
            step(s);
            s.batchesHere = false;
        },
        static_cast<u32>(list.Count()), 1, label);
}

bool Projectable(const CPhSkeleton& s)
{
    return (s.skeletonFlags & CPhSkeleton::kFlagAsleep) == 0 && (s.skeletonFlags & CPhSkeleton::kFlagProjectable) != 0;
}
} // namespace

void CPhZone::StartSkeletonFrame()
{
    CArray<CPhSkeleton*> list(32);
    ListSkeletons(this, &list, [](const CPhSkeleton&) { return true; });
    // Marks are cleared on every active skeleton, sleeping ones too, before MarkFieldJoints runs;
    // clearing later would wipe what it has just set.
    for (CPhSkeleton* s : list)
        s->ClearJointMarks();
    MarkFieldJoints();
    RunEach(list, "ph|zone|skel_startframe", [](CPhSkeleton& s) { s.StartFrame(); });
}

void CPhZone::ProjectSkeletons(bool skinned)
{
    if ((zoneFlags & kZoneFlagsNoSkeletonPass) != 0)
        return;
    // A pass count of 0 is taken as 1, which keeps n - 1 from wrapping and the division below
    // finite. An index past the end is held at the last pass: count 4 with index 6 gives k = 3.
    const u64 n = currentPassCount == 0 ? 1 : currentPassCount;
    const u64 k = currentPassIndex < n ? currentPassIndex : n - 1;
    CArray<CPhSkeleton*> list(32);
    ListSkeletons(this, &list,
                  [&](const CPhSkeleton& s)
                  {
                      return Projectable(s) && (s.GetKind() == CPhSkeleton::kKindSkinned) == skinned &&
                             s.ProjectsInIteration(static_cast<u32>(k), static_cast<u32>(n));
                  });
    // The fraction depends on the pass count alone, 0.25 for four passes, even for a skeleton that
    // sits out some of them.
    const f32 x = 1.0f / static_cast<f32>(n);
    RunEach(list, "ph|zone|skeleton", [x](CPhSkeleton& s) { s.ProjectConstraints(x); });
}

void CPhZone::CorrectSoftSkins()
{
    if ((zoneFlags & kZoneFlagsNoSkeletonPass) != 0)
        return;
    CArray<CPhSkeleton*> list(32);
    ListSkeletons(this, &list,
                  [](const CPhSkeleton& s)
                  {
                      const u32 f = s.skeletonFlags;
                      // Only a skeleton with both rigid bits set is left out; one with just one of
                      // them is still corrected.
                      const u32 rigid = CPhSkeleton::kFlagRigidRequest | CPhSkeleton::kFlagRigidPose;
                      return Projectable(s) && s.GetKind() == CPhSkeleton::kKindSkinned &&
                             (f & CPhSkeleton::kFlagSimulated) != 0 && (f & CPhSkeleton::kFlagSoftSkin) != 0 &&
                             (f & rigid) != rigid;
                  });
    RunEach(list, "ph|zone|softskincorr", [](CPhSkeleton& s) { s.SoftSkinCorrection(); });
}

void CPhZone::ComputeSkeletonPoses()
{
    CArray<CPhSkeleton*> list(32);
    // Being awake is enough here: skeletons without kFlagProjectable get their pose computed too.
    ListSkeletons(this, &list, [](const CPhSkeleton& s) { return (s.skeletonFlags & CPhSkeleton::kFlagAsleep) == 0; });
    RunEach(list, "ph|zone|skel_endframe", [](CPhSkeleton& s) { s.ComputePose(); });
}

void CPhZone::PrepareSkeletonSkinning()
{
    CArray<CPhSkeleton*> list(32);
    ListSkeletons(this, &list,
                  [](const CPhSkeleton& s)
                  {
                      // Either attachment flag is enough, and sleep isn't tested, so a sleeping
                      // skinned skeleton with attachments is still prepared.
                      return s.GetKind() == CPhSkeleton::kKindSkinned &&
                             (s.skeletonFlags &
                              (CPhSkeleton::kFlagFreeAttachments | CPhSkeleton::kFlagKinematicAttachments)) != 0;
                  });
    RunEach(list, "ph|zone|skel_starteff", [](CPhSkeleton& s) { s.PrepareSkinning(); });
}
} // namespace NZyrEngine
