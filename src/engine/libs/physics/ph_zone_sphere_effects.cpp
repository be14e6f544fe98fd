// The zone's sphere-effect stage: partner filter, colouring of the frame's pairs into independent buckets, and the
// sub-steps that evaluate and project them.
//
// Colouring: bodies are visited in list order and each pair takes the lowest bucket that is free in the masks of
// its moving bodies (a body's mask has bit k once it has a pair in bucket k), so no two pairs of one bucket share a
// moving body; a pair that finds all 64 buckets taken goes to the overflow list. Each body's pairs are then linked
// in bucket order. Every pair of a bucket above 0 has a predecessor (bucket 0 was taken in one of its bodies'
// masks), so projecting bucket 0 in parallel releases the whole graph: a pair runs once both of its predecessors
// have finished, which keeps the per-body corrections (plain floats) single-writer without locks.
#include "physics/ph_records.h"
#include "physics/ph_zone_jobs.h"
#include "physics/shared_use_scope.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr u32 kSearches = CPhBody::kStateActiveSearch;
constexpr u32 kAcceptsFixed = 0x10000;
constexpr u32 kAcceptsOrdinary = 0x20000;
constexpr u32 kAcceptsKinematic = 0x40000;
constexpr u32 kNoSlot = 0xFFFFFFFFu;
// Pairs whose triangles one gathering job lists.
constexpr u32 kGatherBatch = 32;
// Projection repeats of each sub-step.
constexpr u32 kProjectionRepeats = 3;

// A pair's place: its bucket and its index there.
struct SPairRef
{
    u32 bucket;
    u32 index;
};

// The lowest bucket free in mask (64 when all are taken).
u32 LowestFree(u64 mask)
{
    return mask == ~0ull ? SPhSphereEffectStage::kOverflow : static_cast<u32>(__builtin_ctzll(~mask));
}

bool ListsBody(const CArray<u32>& overlaps, u32 index)
{
    for (u32 entry : overlaps)
    {
        if ((entry & 0xFFFFu) == (index & 0xFFFFu))
            return true;
    }
    return false;
}

// The job of one pair's initialisation: lists the triangles of the pair's other body that it may touch.
struct SGatherPair
{
    SPhSphereEffectPair* pair;
    void operator()() const { pair->GatherTriangles(); }
};

// The batch job of pair gathering: hands out one initialisation job per pair of count pending refs (each run at
// once when it cannot be spawned), all counted on the phase's counter.
struct SGatherBatch
{
    SPhSphereEffectStage* stage;
    std::atomic<u64>* sync;
    const SPairRef* refs;
    u32 count;
    void operator()() const
    {
        for (u32 i = 0; i < count; ++i)
            SpawnOrRunTask(SGatherPair{&stage->buckets[refs[i].bucket][refs[i].index]}, sync, "ph|zone|sph_ind_init");
    }
};

// The swept-hull job over bodies [start, start + n) of the sphere-effect list. The body advance has already
// carried each particle along its step (the positions hold the step's end), so the hull spans the step's start
// bounds and the current positions.
struct SSweptHullRange
{
    CPhZone* zone;
    u64 start;
    u64 n;
    void operator()() const
    {
        for (u64 i = start; i < start + n; ++i)
            zone->bodies.At(zone->sphereBodies[i])->UpdateSweptBounds();
    }
};

// The dynamics job over bodies [start, start + n) of the sphere-dynamics list.
struct SDynamicsRange
{
    CPhZone* zone;
    u64 start;
    u64 n;
    void operator()() const
    {
        for (u64 i = start; i < start + n; ++i)
            zone->bodies.At(zone->sphereDynamicsBodies[i])->MarkKinematicContacts();
    }
};
} // namespace

bool CPhZone::CanPartner(const CPhBody* b, const CPhBody* p, u16 sub)
{
    if (p->self.index == kPhNoIndex || (p->params.behaviourFlags & CPhBody::kBehaviourDisabled) != 0)
        return false;
    if ((zoneFlags & kZoneFlagInFrame) != 0 && !p->IsFixed() && !(p->GetSimulationWeight() > 0.0f))
        return false;
    if (!p->IsActive())
        return false;
    const u32 pf = p->params.stateFlags;
    const u32 bf = b->params.stateFlags;
    if ((pf & kSearches) == 0 || (pf & kAcceptsKinematic) == 0)
        return false;
    const u32 needed = p->IsFixed() ? kAcceptsFixed : (p->IsKinematic() ? kAcceptsKinematic : kAcceptsOrdinary);
    if ((bf & needed) == 0)
        return false;
    if ((b->IsKinematicWithRadius() && (pf & kAcceptsKinematic) == 0) ||
        (p->IsKinematicWithRadius() && (bf & kAcceptsKinematic) == 0))
        return false;
    const SPhItemHandle rootB = RootCompoundOf(b);
    if (rootB.index != kPhNoIndex)
    {
        const SPhItemHandle rootP = RootCompoundOf(p);
        if (rootP.index == rootB.index && rootP.serial == rootB.serial)
            return false;
    }
    if (p->IsFixed() && b->IsKinematicWithoutRadius())
    {
        const CPhCompound* compound = compounds.Resolve(p->compound);
        if (compound != nullptr && p->compoundSlot < compound->children.Count() &&
            std::isfinite(compound->children[p->compoundSlot].damageLimit))
            return false;
    }
    const bool sharedLayer = b->collisionLayer != 0 && b->collisionLayer == p->collisionLayer;
    const bool masks = sharedLayer ? CPhBody::CollisionMasksMatch(b->zoneState.layerCategory, p->zoneState.layerCategory,
                                                                  b->zoneState.layerMask, p->zoneState.layerMask)
                                   : CPhBody::CollisionMasksMatch(b->collisionCategory, p->collisionCategory,
                                                                  b->collisionMask, p->collisionMask);
    if (!masks)
        return false;
    // Both lookups take the sets' locks: other workers may add pairs while the stage runs.
    return !exceptionSet.HasPair(b->self, p->self, sub) && !separationSet.HasPair(b->self, p->self, sub);
}

void CPhZone::RunSphereEffects()
{
    zoneFlags = (zoneFlags & ~kZoneFlagEffectPass) | kZoneFlagKinematicPass;
    currentPassCount = passCounts[3];
    PhForEachListed(this, sphereBodies, "ph|zone|rsb",
                    [](CPhBody* body)
                    { body->sphereEffect.substepOffset = body->sphereEffect.substepRotation = {0.0f, 0.0f, 0.0f}; });
    sphereEffects.ClearBuckets();
    sphereEffects.frameEpoch = sphereEffects.cellEpoch.load(std::memory_order_relaxed);
    PackedSphereEffectsSweptHulls();
    {
        CSharedUseScope shared(allocator);
        PhForEachListed(this, sphereBodies, "ph|zone|sph_query",
                        [](CPhBody* body)
                        {
                            body->RefreshCandidatePartners();
                            body->CollectOverlappingPartners();
                        });
    }
    PackedSphereEffectsDynamics();
    PackedSphereEffectsIndSet();
    const u64 passes = currentPassCount;
    sphereEffects.substepCount = passes;
    for (u64 i = 0; i < passes; ++i)
    {
        currentPassIndex = sphereEffects.substepIndex = i;
        PhForEachListed(this, sphereBodies, "ph|zone|effr_stp", [](CPhBody* body) { body->ApplySubstepMotion(); });
        SphereEffectCollisions();
        SphereEffectContactSolver();
        StepFields();
    }
    sphereEffects.substepIndex = passes;
    PhForEachListed(this, sphereBodies, "ph|zone|effr_stp", [](CPhBody* body) { body->ApplySubstepMotion(); });
    RecordSphereEffectHits();
}

void CPhZone::PackedSphereEffectsSweptHulls()
{
    constexpr u32 kRange = 32;
    const u32 count = static_cast<u32>(sphereBodies.Count());
    const u32 whole = count / kRange;
    for (u32 r = 0; r < whole; ++r)
        SpawnOrRunTask(SSweptHullRange{this, u64(r) * kRange, kRange}, &jobCounters[2], "ph|zone|sph_hulls");
    if (const u32 rest = count - whole * kRange; rest != 0)
    {
        // The last partial range is the same job, run here.
        PhTrace("ph|zone|sph_hulls");
        PhTraceWork("ph|zone|sph_hulls");
        SSweptHullRange{this, u64(whole) * kRange, rest}();
    }
    WaitForPhaseCounter(&jobCounters[2], "[CPhZone::PackedSphereEffectsSweptHulls]");
    // The grids have no lock of their own: the bodies enter the kinematic grid one by one, here.
    for (u32 index : sphereBodies)
    {
        CPhBody* body = bodies.At(index);
        if ((body->params.stateFlags & kSearches) == 0)
            continue;
        body->RemoveFromGrid();
        body->EnterGrid();
    }
}

void CPhZone::PackedSphereEffectsDynamics()
{
    const u32 count = static_cast<u32>(sphereDynamicsBodies.Count());
    if (count == 0)
        return;
    sphereEffects.kinematicReach = KinematicContactReach();
    CSharedUseScope shared(allocator);
    SpawnOrRunRanges(
        count, 8, [this](u64 start, u64 n) { return SDynamicsRange{this, start, n}; }, &jobCounters[2],
        "ph|zone|sph_dyns");
    WaitForPhaseCounter(&jobCounters[2], "[CPhZone::PackedSphereEffectsDynamics]");
}

SPhDop18 CPhZone::KinematicContactReach() const
{
    // The marking of a body queues it with an item of the kinematic grid only where that item is a listed
    // sphere-effect body whose bounds overlap the body's. Every item's body is taken in (bodies freed since only
    // widen the union). The item's bounds go first into each merge: a NaN bound fails the merge's compare and
    // leaves the union as it was, and such a body overlaps nothing (the overlap test's ordered compares fail too).
    SPhDop18 reach;
    const CPhSpatialHash* grid = grids.grids[SPhZoneHashSet::kKinematic];
    if (!sphereEffects.reachTest || grid == nullptr)
    {
        // Every bound infinite: every body with ordered bounds looks into the grid.
        for (u32 k = 0; k < SPhDop18::kAxes; ++k)
        {
            reach.min[k] = -kPhInfinity;
            reach.max[k] = kPhInfinity;
        }
        return reach;
    }
    for (const SPhGridItem& item : grid->GetItems())
    {
        if (item.id >= bodies.GetUsedCount())
            continue;
        const CPhBody* body = bodies.At(item.id);
        if (body->IsKinematicWithRadius() && body->listStamp == frameNumber)
            reach = SPhDop18::Merge(body->bounds, reach);
    }
    return reach;
}

void CPhZone::PackedSphereEffectsIndSet()
{
    const u64 n = sphereBodies.Count();
    if (n == 0)
        return;
    SPhSphereEffectStage& stage = sphereEffects;
    CArray<u64> masks{64};
    CArray<u32> tables{64};
    CArray<SPairRef> pending{64};
    const u64 zeroMask = 0;
    const u32 noSlot = kNoSlot;
    if (!masks.AppendCopies(&zeroMask, n) || !tables.AppendCopies(&noSlot, n * SPhSphereEffectStage::kColours))
        return;
    // Places a pair in bucket k and in the tables of its moving bodies (slots of the sphere list, or -1).
    auto place = [&](const SPhSphereEffectPair& pair, i64 slotB, i64 slotO) -> SPairRef
    {
        u64 mask = masks[static_cast<u64>(slotB)];
        if (slotO >= 0)
            mask |= masks[static_cast<u64>(slotO)];
        const u32 k = LowestFree(mask);
        stage.bucketCount = stage.bucketCount > k + 1u ? stage.bucketCount : k + 1u;
        const u32 index = static_cast<u32>(stage.buckets[k].Count());
        if (stage.buckets[k].Add(pair) == nullptr)
            return {SPhSphereEffectStage::kBuckets, 0};
        if (k < SPhSphereEffectStage::kColours)
        {
            masks[static_cast<u64>(slotB)] |= 1ull << k;
            tables[static_cast<u64>(slotB) * SPhSphereEffectStage::kColours + k] = index;
            if (slotO >= 0)
            {
                masks[static_cast<u64>(slotO)] |= 1ull << k;
                tables[static_cast<u64>(slotO) * SPhSphereEffectStage::kColours + k] = index;
            }
        }
        return {k, index};
    };
    for (u64 slot = 0; slot < n; ++slot)
    {
        CPhBody* b = bodies.At(sphereBodies[slot]);
        if ((b->params.stateFlags & kSearches) == 0)
            continue;
        for (u64 h = 0; h < b->hullCount; ++h)
        {
            SPhSphereEffectPair pair;
            pair.InitHullPair(b, &b->hulls[h]);
            place(pair, static_cast<i64>(slot), -1);
        }
        const SPhSphereEffectState& s = b->sphereEffect;
        // The queued contacts (ordinary bodies, which the stage does not move) take their colours first, so that
        // the projection, which runs a body's pairs in colour order, ends on its fixed and effect partners: a
        // falling body pressing on a ball cannot leave it inside the ground under it.
        const u64 queued = s.contactQueue.Count();
        for (u64 e = 0; e < queued + s.overlapList.Count(); ++e)
        {
            const bool listed = e >= queued;
            const u32 index = listed ? (s.overlapList[e - queued] & 0xFFFFu) : s.contactQueue[e];
            const u16 sub = listed ? static_cast<u16>(s.overlapList[e - queued] >> 16) : CPhBody::kWholeBody;
            if (index >= bodies.GetUsedCount() || bodies.At(index)->self.index == kPhNoIndex)
                continue;
            CPhBody* o = bodies.At(index);
            const bool claimable = PhMovesInSphereStage(*o);
            // A pair of two moving effect bodies that both list each other is made once, from the lower index.
            if (claimable && o->self.index < b->self.index && (o->params.stateFlags & kSearches) != 0 &&
                ListsBody(o->sphereEffect.overlapList, b->self.index))
                continue;
            SPhSphereEffectPair pair;
            u32 first = 0;
            u32 end = SPhSphereEffectPair::kAllTriangles;
            if (o->IsFixedClustered() && sub != CPhBody::kWholeBody && sub < o->params.meshDescriptor->clusters.count)
            {
                const SPhMeshCluster& cluster = o->params.meshDescriptor->clusters.data[sub];
                first = cluster.firstTriangle;
                end = u32(cluster.firstTriangle) + cluster.triangleCount;
            }
            pair.InitBodyPair(b, o, first, end);
            const i64 slotO = claimable ? static_cast<i64>(o->listPosition) : -1;
            const SPairRef ref = place(pair, static_cast<i64>(slot), slotO < static_cast<i64>(n) ? slotO : -1);
            if (!o->IsKinematicWithRadius() && ref.bucket < SPhSphereEffectStage::kBuckets)
                pending.Add(ref);
        }
    }
    // Only now, with every bucket at its final size, may pairs be reached by address.
    for (u64 first = 0; first < pending.Count(); first += kGatherBatch)
    {
        const u32 count = static_cast<u32>(std::min<u64>(kGatherBatch, pending.Count() - first));
        SpawnOrRunTask(SGatherBatch{&stage, &jobCounters[2], pending.Data() + first, count}, &jobCounters[2],
                       "ph|zone|sph_ind_init_spawn");
    }
    for (u64 slot = 0; slot < n; ++slot)
    {
        SPhSphereEffectPair* previous = nullptr;
        for (u32 k = 0; k < SPhSphereEffectStage::kColours; ++k)
        {
            const u32 index = tables[slot * SPhSphereEffectStage::kColours + k];
            if (index == kNoSlot)
                continue;
            SPhSphereEffectPair* pair = &stage.buckets[k][index];
            if (previous != nullptr)
                previous->AddSuccessor(pair);
            previous = pair;
        }
    }
    WaitForPhaseCounter(&jobCounters[2], "[CPhZone::PackedSphereEffectsIndSet]");
}

void CPhZone::SphereEffectCollisions()
{
    SPhSphereEffectStage& stage = sphereEffects;
    const bool direct = (bodyFlags & kBodyFlagNoFrictionRemoval) != 0;
    const u64 colours = std::min<u64>(stage.bucketCount, SPhSphereEffectStage::kColours);
    CSharedUseScope shared(allocator);
    for (u64 i = 0; i < colours; ++i)
    {
        CArray<SPhSphereEffectPair>* bucket = &stage.buckets[i];
        ParallelForAsync(
            GetTaskScheduler(), [bucket](u32 j) { (*bucket)[j].Evaluate(); }, &jobCounters[2], &stage.cursors[i],
            static_cast<u32>(bucket->Count()), 1, "ph|zone|effr_eval");
        // Direct contacts move the particles of the pair's effect body: the next colour waits for them.
        if (direct)
            WaitForPhaseCounter(&jobCounters[2], "[CPhZone::SphereEffectCollisions]");
    }
    if (stage.bucketCount > SPhSphereEffectStage::kOverflow)
    {
        if (direct)
            WaitForPhaseCounter(&jobCounters[2], "[CPhZone::SphereEffectCollisions]");
        for (SPhSphereEffectPair& pair : stage.buckets[SPhSphereEffectStage::kOverflow])
            pair.Evaluate();
    }
    WaitForPhaseCounter(&jobCounters[2], "[CPhZone::SphereEffectCollisions]");
    for (u64 i = 0; i < stage.bucketCount; ++i)
        stage.pairsEvaluated += stage.buckets[i].Count();
}

void CPhZone::SphereEffectContactSolver()
{
    SPhSphereEffectStage& stage = sphereEffects;
    CArray<SPhSphereEffectPair>& roots = stage.buckets[0];
    for (u32 repeat = 0; repeat < kProjectionRepeats; ++repeat)
    {
        ParallelFor(
            GetTaskScheduler(), [&roots](u32 j) { PhProjectSphereEffectPair(&roots[j], true); },
            static_cast<u32>(roots.Count()), 1, "ph|zone|effr_project_spawn");
        WaitForPhaseCounter(&jobCounters[2], "[CPhZone::SphereEffectContactSolver]");
        if (stage.bucketCount > SPhSphereEffectStage::kOverflow)
        {
            for (SPhSphereEffectPair& pair : stage.buckets[SPhSphereEffectStage::kOverflow])
                PhProjectSphereEffectPair(&pair, true);
        }
        for (u64 i = 0; i < stage.bucketCount; ++i)
            stage.pairsProjected += stage.buckets[i].Count();
    }
}

void CPhZone::RecordSphereEffectHits()
{
    SPhSphereEffectStage& stage = sphereEffects;
    stage.hitRecords.Clear();
    for (u64 i = 0; i < stage.bucketCount; ++i)
    {
        for (const SPhSphereEffectPair& pair : stage.buckets[i])
        {
            if (pair.other == nullptr || !(pair.sumWeight > 0.0f))
                continue;
            SPhHitRecord record;
            record.bodyA = pair.bodyA;
            record.bodyB = pair.other;
            record.point = pair.sumPoint;
            record.normal = pair.sumNormal;
            record.velocity = pair.sumRelativeVelocity;
            record.weight = pair.sumWeight;
            record.triangle = pair.lastFeature;
            stage.hitRecords.Add(record);
        }
    }
}

void CPhZone::ObserveHitRecords()
{
    SPhSphereEffectStage& stage = sphereEffects;
    for (const SPhHitRecord& record : stage.hitRecords)
    {
        CPhBody* a = record.bodyA;
        CPhBody* b = record.bodyB;
        if (a == nullptr || b == nullptr || !(record.weight != 0.0f))
            continue;
        // A moving body that touches a sleeping effect body keeps it from falling asleep under it.
        const bool awake = !a->IsFixed() && a->sleepTimer <= a->params.sleepDelay;
        if (b->IsKinematicWithRadius() && awake && b->params.sleepDelay != 0 &&
            (b->IsFixed() || b->sleepTimer > b->params.sleepDelay))
            b->sleepTimer = b->params.sleepDelay - 1u;
        SPhFeatureRef none;
        SPhFeatureRef triangle;
        const SPhMeshDesc* mesh = b->params.meshDescriptor;
        if (record.triangle >= 0 && mesh != nullptr && static_cast<u32>(record.triangle) < mesh->triangles.count)
        {
            triangle.index = static_cast<u32>(record.triangle);
            triangle.kind = SPhFeatureRef::kKindTriangle;
            triangle.t = triangle.w1 = triangle.w2 = 1.0f / 3.0f;
        }
        AddContactObservation(a, b, record.point, record.normal, record.velocity, record.weight, none, triangle);
    }
    stage.hitRecords.Clear();
}
} // namespace NZyrEngine
