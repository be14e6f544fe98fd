// Frame preparation: the frame's body lists with wake-up and sleep, distance detail of effect bodies, the
// compound lists and the stuck check of one tracked body.
#include "physics/ph_records.h"
#include "physics/ph_zone_jobs.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u32 kDisturbed = CPhBody::kStateTouched;
constexpr u32 kSphereDynamics = 0x1000u | 0x40000u;
constexpr u32 kThirdNoHostList = 0x800000u;
constexpr u32 kThirdStuckCandidate = 0x2000000u;
constexpr u32 kThirdReducedDetail = 0x80000000u;
// Bodies kept in the zone grids (re-entered by the end-of-frame bounds jobs).
constexpr u32 kVoxelized = 0x80000;
constexpr u64 kStuckCheckGap = 20;
constexpr f32 kStuckTolerance = 1e-4f;
// The detail weight of a body at its lowest detail.
constexpr f32 kLowestDetail = -0.2f;

// Whether the segment p -> q passes within tolerance of triangle (a, b, c): it crosses the triangle's plane (or
// ends within tolerance of it) at a point inside the triangle widened by tolerance.
bool SegmentHitsTriangle(const CVector3& p, const CVector3& q, const CVector3& a, const CVector3& b,
                         const CVector3& c, f32 tolerance)
{
    const CVector3 n = Cross(b - a, c - a);
    const f32 area = Length(n);
    if (!(area > 0.0f))
        return false;
    const CVector3 unit = n * (1.0f / area);
    const f32 dp = Dot(p - a, unit);
    const f32 dq = Dot(q - a, unit);
    if ((dp > tolerance && dq > tolerance) || (dp < -tolerance && dq < -tolerance))
        return false;
    const f32 span = dp - dq;
    const f32 t = std::fabs(span) > 1e-12f ? std::fmin(std::fmax(dp / span, 0.0f), 1.0f) : 0.0f;
    const CVector3 x = p + (q - p) * t;
    // Inside when x lies on the inner side of every edge, widened by tolerance.
    const CVector3 corners[3] = {a, b, c};
    for (u32 e = 0; e < 3; ++e)
    {
        const CVector3& from = corners[e];
        const CVector3& to = corners[(e + 1) % 3];
        const CVector3 edge = to - from;
        const f32 len = Length(edge);
        if (!(len > 0.0f))
            return false;
        const CVector3 inward = Cross(unit, edge) * (1.0f / len);
        if (Dot(x - from, inward) < -tolerance)
            return false;
    }
    return true;
}

// Whether any particle of body sweeps through a collision triangle of other (cluster: one of its clusters, or
// 0xFFFF for all).
bool SweepHitsBody(const CPhBody& body, const CPhBody& other, u32 cluster)
{
    const SPhMeshDesc* mesh = other.params.meshDescriptor;
    if (mesh == nullptr || other.positions.Count() == 0)
        return false;
    u32 first = 0;
    u32 count = mesh->triangles.count;
    if (cluster != CPhBody::kWholeBody && cluster < mesh->clusters.count)
    {
        first = mesh->clusters.data[cluster].firstTriangle;
        count = mesh->clusters.data[cluster].triangleCount;
    }
    const u64 particles = body.positions.Count() < body.sweepStart.Count() ? body.positions.Count()
                                                                            : body.sweepStart.Count();
    for (u32 t = first; t < first + count && t < mesh->triangles.count; ++t)
    {
        const SPhMeshTriangle& tri = mesh->triangles.data[t];
        if (tri.vertex[0] >= other.positions.Count() || tri.vertex[1] >= other.positions.Count() ||
            tri.vertex[2] >= other.positions.Count())
            continue;
        const CVector3& a = other.positions[tri.vertex[0]];
        const CVector3& b = other.positions[tri.vertex[1]];
        const CVector3& c = other.positions[tri.vertex[2]];
        for (u64 i = 0; i < particles; ++i)
        {
            if (SegmentHitsTriangle(body.sweepStart[i], body.positions[i], a, b, c, kStuckTolerance))
                return true;
        }
    }
    return false;
}
} // namespace

void CPhZone::ReserveBodyLists()
{
    const u32 live = bodies.GetLiveCount();
    CArray<u32>* lists[8] = {&activeBodies,         &earlyBodies,        &softBodies,       &hitBodies,
                             &sphereBodies,         &sphereDynamicsBodies, &hostAttachedBodies, &constrainedBodies};
    for (CArray<u32>* list : lists)
    {
        list->Clear();
        if (live != 0)
            list->Reserve(live);
    }
    // Bodies woken during the last frame's solve were listed then; the lists start empty every frame.
    for (CArray<u32>& list : wakeLists)
        list.Clear();
}

void CPhZone::PrepareBodyLists()
{
    UpdateDistanceDetail();
    CollectDynamicBodies();
    CollectCompounds();
    CollectEffectBodies();
    // A body activated since the last frame has no grid entry yet: the end-of-frame bounds jobs enter every other
    // listed body. It enters its grid now, at its bounds at the step's start, so this step's searches pair it
    // (a partner listed before it looks for it there) before it moves into anything.
    for (const CArray<u32>* list : {&activeBodies, &sphereBodies})
    {
        for (u32 index : *list)
        {
            CPhBody* body = bodies.At(index);
            if (body->gridSlot == CPhBody::kNoGridSlot && (body->params.stateFlags & kVoxelized) != 0)
                body->InsertIntoGrid();
        }
    }
    // Each body's start of frame reads and writes that body alone, and the lists share no body: one loop runs
    // each body's steps in their order (force pass, rest hold, prediction), as the passes over all bodies did.
    // Active and sphere-effect bodies take their force pass; sphere-effect bodies do because their prediction
    // moves them by their velocities. A sphere-effect body resting past its sleep delay takes no contacts of its
    // own (its partners treat it as immovable), so it keeps its place: moved by its prediction it would sink
    // unsupported into what holds it, and its partners would meet it there. A moving partner's touch or a wake
    // brings its timer under the delay.
    const u32 firstActive = static_cast<u32>(earlyBodies.Count() + softBodies.Count());
    const u32 firstSphere = firstActive + static_cast<u32>(activeBodies.Count());
    const CArray<u32>* lists[4] = {&earlyBodies, &softBodies, &activeBodies, &sphereBodies};
    const u32 total = firstSphere + static_cast<u32>(sphereBodies.Count());
    HomedParallelFor(
        GetTaskScheduler(),
        [this, &lists, firstActive, firstSphere](u32 i)
        {
            u32 k = 0;
            u32 at = i;
            while (at >= lists[k]->Count())
                at -= static_cast<u32>(lists[k++]->Count());
            CPhBody* body = bodies.At((*lists[k])[at]);
            if (i >= firstActive && (body->params.stateFlags & kFilterEarlyEffect) == 0)
                body->BeginFrame();
            if (i >= firstSphere && !body->IsFixed() && body->sleepTimer > body->params.sleepDelay)
                for (CVector3& v : body->velocities)
                    v = {0.0f, 0.0f, 0.0f};
            body->DampAndPredict();
        },
        total, PhBodyHomeBlock(total), "ph|zone|idp");
}

void CPhZone::UpdateDistanceDetail()
{
    if ((zoneFlags & kZoneFlagDistanceDetail) == 0)
        return;
    const bool fast = graphicsFrameUs < 33000;
    const u32 capacity = fast ? 8 : 32;
    struct SCandidate
    {
        CPhBody* body;
        f32 d2;
    };
    SCandidate kept[33];
    u32 count = 0;
    for (u32 category : {kSoftCategory, kEarlyCategory})
    {
        for (u32 index = categoryHeads[category]; index != kPhNoIndex;)
        {
            CPhBody* body = bodies.At(index);
            index = body->categoryNext;
            f32& w = body->zoneState.detailWeight;
            if (fast && w == 1.0f)
                continue;
            const CVector3 d = body->centre - viewerPosition;
            const f32 d2 = Dot(d, d);
            if (d2 < 25.0f)
            {
                w = std::fmin(w + 0.2f, 1.0f);
                continue;
            }
            if (!fast && w <= -0.2f)
                continue;
            // Nearest first when fast, farthest first when slow; equal distances keep their arrival order.
            u32 at = count;
            while (at > 0 && (fast ? d2 < kept[at - 1].d2 : d2 > kept[at - 1].d2))
                --at;
            if (at >= capacity)
                continue;
            for (u32 k = count < capacity ? count : capacity - 1; k > at; --k)
                kept[k] = kept[k - 1];
            kept[at] = {body, d2};
            if (count < capacity)
                ++count;
        }
    }
    for (u32 k = 0; k < count; ++k)
    {
        CPhBody* body = kept[k].body;
        f32& w = body->zoneState.detailWeight;
        w = fast ? std::fmin(w + 0.1f, 1.0f) : std::fmax(w - 0.1f, -0.2f);
        if (w <= -0.2f)
            body->thirdFlags |= kThirdReducedDetail;
    }
    HideFieldsOfUnseenSkeletons();
}

void CPhZone::HideFieldsOfUnseenSkeletons()
{
    for (u32 i = 0; i < skeletons.GetUsedCount(); ++i)
    {
        CPhSkeleton* skeleton = skeletons.At(i);
        if (skeleton->self.index == kPhNoIndex || skeleton->GetKind() != CPhSkeleton::kKindSkinned ||
            skeleton->forceFields.IsEmpty())
            continue;
        bool weighted = false;
        bool seen = false;
        for (const SPhItemHandle& h : skeleton->bodies)
        {
            const CPhBody* body = bodies.Resolve(h);
            if (body == nullptr || (body->params.featureFlags & CPhBody::kFeatureOwnCategory) != 0)
                continue;
            const bool effect = (body->params.stateFlags & CPhBody::kStateSkinDriven) != 0 ||
                                (body->IsKinematic() && !body->IsKinematicWithRadius());
            if (!effect)
                continue;
            weighted = true;
            if (body->zoneState.detailWeight > kLowestDetail)
            {
                seen = true;
                break;
            }
        }
        if (weighted)
            skeleton->HideForceFields(!seen);
    }
}

void CPhZone::CollectDynamicBodies()
{
    trackedBody = kPhNullHandle;
    u64 best = frameNumber;
    const bool wakeAll = (zoneFlags & kZoneFlagWakeAll) != 0;
    const u32 categories[2] = {kActiveCategory, kEarlyCategory};
    CArray<u32>* lists[2] = {&activeBodies, &earlyBodies};
    for (u32 k = 0; k < 2; ++k)
    {
        for (u32 index = categoryHeads[categories[k]]; index != kPhNoIndex;)
        {
            CPhBody* body = bodies.At(index);
            index = body->categoryNext;
            if (!body->IsSimulated())
                continue;
            const bool disturbed = (body->params.stateFlags & kDisturbed) != 0;
            if (disturbed || wakeAll)
            {
                body->Wake(true, false);
                if (disturbed && body->sleepResetGuard == 0)
                    body->restTimer = body->sleepTimer = 0;
            }
            else
                body->PutToSleep(true);
            body->params.stateFlags &= ~kDisturbed;
            if (body->IsAsleep())
                continue;
            if (CollectBodyOnce(body, lists[k]) && k == 0)
            {
                if ((body->thirdFlags & kThirdNoHostList) == 0 && body->attachments.Count() != 0 &&
                    body->GetAttachmentStrength() != 0.0f)
                    hostAttachedBodies.Add(body->self.index);
                bool constrained = skeletons.Resolve(body->skeleton) != nullptr;
                for (u64 i = 0; i < body->linkedItems.Count() && !constrained; ++i)
                    constrained = pins.Resolve(body->linkedItems[i]) != nullptr ||
                                  skeletons.Resolve(body->linkedItems[i]) != nullptr;
                if (constrained)
                    constrainedBodies.Add(body->self.index);
            }
            const u64 last = body->zoneState.lastStuckCheck;
            if ((body->thirdFlags & kThirdStuckCandidate) != 0 &&
                (body->params.stateFlags & kFilterEarlyEffect) == 0 &&
                (body->params.stateFlags & kFilterCollides) != 0 && frameNumber >= last + kStuckCheckGap &&
                last < best)
            {
                trackedBody = body->self;
                best = last;
            }
            if ((body->params.stateFlags & kSphereDynamics) == kSphereDynamics)
                sphereDynamicsBodies.Add(body->self.index);
        }
    }
}

void CPhZone::CollectCompounds()
{
    for (u32 i = 0; i < compounds.GetUsedCount(); ++i)
    {
        CPhCompound* compound = compounds.At(i);
        if (compound->self.index == kPhNoIndex || (compound->compoundFlags & CPhCompound::kFlagDynamic) == 0 ||
            compounds.Resolve(compound->parentCompound) != nullptr)
            continue;
        // The weld priorities are taken afresh each step. The rest layout (0x400) is kept: it is the placement at
        // set-up, re-taken only when the membership or the leading priority changes.
        compound->compoundFlags &= ~CPhCompound::kFlagWeldPrioritiesValid;
        // A compound that is not resting wakes its whole tree.
        compound->UpdateSleep();
        (((compound->compoundFlags & CPhCompound::kFlagKinematic) != 0) ? compoundsLast : compoundsInMotion)
            .Add(compound->self.index);
    }
}

void CPhZone::CollectEffectBodies()
{
    const bool wakeAll = (zoneFlags & kZoneFlagWakeAll) != 0;
    const u32 categories[3] = {5, kSoftCategory, 8};
    CArray<u32>* lists[3] = {&sphereBodies, &softBodies, &hitBodies};
    for (u32 k = 0; k < 3; ++k)
    {
        for (u32 index = categoryHeads[categories[k]]; index != kPhNoIndex;)
        {
            CPhBody* body = bodies.At(index);
            index = body->categoryNext;
            if (!body->IsSimulated())
                continue;
            if ((body->params.stateFlags & (kDisturbed | CPhBody::kStateNeverSleeps)) != 0 || wakeAll)
            {
                if (body->sleepResetGuard == 0)
                    body->restTimer = body->sleepTimer = 0;
                body->params.stateFlags &= ~kDisturbed;
            }
            if (k == 2 || (!body->IsFixed() && body->restTimer <= body->params.restTimeLimit))
                CollectBodyOnce(body, lists[k]);
        }
    }
}

void CPhZone::RefreshTrackedBody()
{
    CPhBody* body = bodies.Resolve(trackedBody);
    if (body == nullptr)
        return;
    body->zoneState.lastStuckCheck = frameNumber;
    if ((body->params.stateFlags & (CPhBody::kStateFixed | CPhBody::kStateKinematic | kFilterEarlyEffect)) != 0 ||
        body->IsAsleep())
        return;
    bool stuck = false;
    const ErrCode walked = QueryBoxCollect(body->bounds, kQueryStatic | kQueryDynamic | kQuerySleeping | kQueryKinematic,
                                           [&](const SPhGridCellKey&, u32 id, u32 extra)
                                           {
                                               if (stuck || id == body->self.index || id >= bodies.GetUsedCount())
                                                   return;
                                               const CPhBody* other = bodies.At(id);
                                               if (other->self.index == kPhNoIndex ||
                                                   !CanCollide(body, other, static_cast<i32>(extra == 0xFFFF ? -1 : extra)))
                                                   return;
                                               stuck = SweepHitsBody(*body, *other, extra);
                                           });
    if (walked != kOk)
        ReportError(walked, kLogWarning); // bounds the grids refuse: no stuck test, the record released
    else if (stuck)
        body->ResetSweep(true, nullptr);
}
} // namespace NZyrEngine
