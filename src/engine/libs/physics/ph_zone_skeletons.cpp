// The skeleton steps of the zone frame: each runs one job per skeleton and waits.
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"

namespace NZyrEngine
{
namespace
{
// The live skeletons of the zone that pass filter.
template <class TFilter> void ListSkeletons(CPhZone* zone, CArray<CPhSkeleton*>* list, const TFilter& filter)
{
    list->Clear();
    const u32 used = zone->skeletons.GetUsedCount();
    for (u32 i = 0; i < used; ++i)
    {
        CPhSkeleton* s = zone->skeletons.At(i);
        if (s->self.index != kPhNoIndex && s->IsActive() && filter(*s))
            list->Add(s);
    }
}

template <class TStep> void RunEach(const CArray<CPhSkeleton*>& list, const char* label, const TStep& step)
{
    ParallelFor(
        GetTaskScheduler(), [&](u32 i) { step(*list[i]); }, static_cast<u32>(list.Count()), 1, label);
}
} // namespace

void CPhZone::StartSkeletonFrame()
{
    CArray<CPhSkeleton*> list(32);
    ListSkeletons(this, &list, [](const CPhSkeleton&) { return true; });
    for (CPhSkeleton* s : list)
        s->ClearJointMarks();
    RunEach(list, "ph|zone|skel_startframe", [](CPhSkeleton& s) { s.StartFrame(); });
}

void CPhZone::ProjectSkeletons(u32 k, u32 n)
{
    CArray<CPhSkeleton*> list(32);
    ListSkeletons(this, &list,
                  [k, n](const CPhSkeleton& s)
                  {
                      return (s.skeletonFlags & CPhSkeleton::kFlagAsleep) == 0 &&
                             (s.skeletonFlags & CPhSkeleton::kFlagProjectable) != 0 && s.ProjectsInIteration(k, n);
                  });
    if (list.IsEmpty())
        return;
    const f32 x = 1.0f / static_cast<f32>(n == 0 ? 1 : n);
    RunEach(list, "ph|zone|skeleton", [x](CPhSkeleton& s) { s.ProjectConstraints(x); });
    // Every particle with goal displacements in its contact record moves by their weighted mean.
    ParallelFor(
        GetTaskScheduler(),
        [&](u32 i)
        {
            CPhBody* body = bodies.At(i);
            if (!body->IsActive())
                return;
            f32 largest = body->maxCorrection;
            for (u64 p = 0; p < body->contactRecords.Count() && p < body->positions.Count(); ++p)
            {
                SPhContactRecord& r = body->contactRecords[p];
                if (r.count == 0.0f)
                    continue;
                const CVector3 d = CVector3{r.sum[0], r.sum[1], r.sum[2]} * (1.0f / r.count);
                body->positions[p].Add(d);
                largest = Length(d) > largest ? Length(d) : largest;
                r.sum[0] = r.sum[1] = r.sum[2] = 0.0f;
                r.count = 0.0f;
            }
            body->maxCorrection = largest;
        },
        bodies.GetUsedCount(), 1, "ph|zone|finpartaccum");
    ListSkeletons(this, &list,
                  [](const CPhSkeleton& s)
                  {
                      const u32 f = s.skeletonFlags;
                      return s.GetKind() == CPhSkeleton::kKindSkinned && (f & CPhSkeleton::kFlagAsleep) == 0 &&
                             (f & CPhSkeleton::kFlagProjectable) != 0 && (f & CPhSkeleton::kFlagSimulated) != 0 &&
                             (f & CPhSkeleton::kFlagSoftSkin) != 0 &&
                             (f & (CPhSkeleton::kFlagRigidRequest | CPhSkeleton::kFlagRigidPose)) !=
                                 (CPhSkeleton::kFlagRigidRequest | CPhSkeleton::kFlagRigidPose);
                  });
    RunEach(list, "ph|zone|softskincorr", [](CPhSkeleton& s) { s.SoftSkinCorrection(); });
}

void CPhZone::EndSkeletonFrame()
{
    CArray<CPhSkeleton*> list(32);
    ListSkeletons(this, &list, [](const CPhSkeleton& s) { return (s.skeletonFlags & CPhSkeleton::kFlagAsleep) == 0; });
    RunEach(list, "ph|zone|skel_endframe", [](CPhSkeleton& s) { s.ComputePose(); });
    ListSkeletons(this, &list,
                  [](const CPhSkeleton& s)
                  {
                      return s.GetKind() == CPhSkeleton::kKindSkinned &&
                             (s.skeletonFlags &
                              (CPhSkeleton::kFlagFreeAttachments | CPhSkeleton::kFlagKinematicAttachments)) != 0;
                  });
    RunEach(list, "ph|zone|skel_starteff", [](CPhSkeleton& s) { s.PrepareSkinning(); });
}
} // namespace NZyrEngine
