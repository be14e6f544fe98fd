// The secondary pass of a deformable body: constraints projected directly on
// the positions after the internal constraints. Each is evaluated on the
// sub-step's interpolated point q = sweepStart (1 - E) + position E and written
// back extrapolated, position = sweepStart (1 - W) + q' W (W E = 1). The zone
// keeps no sub-step blend of its own yet, so W = E = 1 before the sub-step
// position scaling of behaviour flag 0x100.

#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_records.h"
#include "physics/ph_zone.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kEpsilon = 1.1920929e-7f;
constexpr u32 kFeatureTethers = 0x4000;
constexpr u32 kFeatureSkin = 0x400;
constexpr u32 kFeatureKeepTetherSweep = 0x40000;
constexpr u64 kZoneFlagNoSubStepScaling = 0x1000;
constexpr u64 kZoneFlagFixedLikePass = 0x200000;

// The two factors are reciprocal, so WriteBack undoes Interpolate for a point that no constraint
// moved. With both at 1 the point is just the current position.
struct SFactors
{
    f32 w = 1.0f;
    f32 e = 1.0f;
};

// The blend factors of the current sub-step; scaled by its position with behaviour flag 0x100.
SFactors SubStepFactors(const CPhBody& body, bool allowScaling)
{
    SFactors f;
    const CPhZone* zone = body.Zone();
    if (zone == nullptr || !allowScaling || (zone->zoneFlags & kZoneFlagNoSubStepScaling) != 0 ||
        (body.params.behaviourFlags & CPhBody::kBehaviourSubStepScaling) == 0)
        return f;
    const f32 n = static_cast<f32>(zone->subStepCount == 0 ? 1 : zone->subStepCount);
    // Counting from 1 keeps the first sub-step from dividing by zero. For sub-step index 1 of 4, w
    // = 2/4 = 0.5 and e = 4/2 = 2.
    const f32 i1 = static_cast<f32>(zone->subStepIndex + 1);
    f.w = f.w * i1 / n;
    f.e = f.e * n / i1;
    return f;
}

// With e = 2, a sweep start of 0 and a position of 1 give 2: the point is carried on along the
// sweep beyond the position.
CVector3 Interpolate(const CPhBody& b, u64 i, const SFactors& f)
{
    return b.sweepStart[i] * (1.0f - f.e) + b.positions[i] * f.e;
}

// Needs the factors used by Interpolate and an unchanged sweepStart. Continuing the example, w =
// 0.5 turns 2 back into 0 * 0.5 + 2 * 0.5 = 1.
void WriteBack(CPhBody* b, u64 i, const CVector3& q, const SFactors& f)
{
    b->positions[i] = b->sweepStart[i] * (1.0f - f.w) + q * f.w;
}

// Makes the result independent of how a step is divided: s = 0.5 over step 2 gives 1 - 0.25 =
// 0.75, the same as two steps of 0.5. The early 1 also keeps pow from getting a negative base when
// s is above 1.
f32 PerFrameStiffness(f32 s, f32 step)
{
    return s >= 1.0f ? 1.0f : 1.0f - std::pow(1.0f - s, step);
}

// The skinned position of rest point r: the weighted bones over 255; the skinned normal with normal.
CVector3 SkinPoint(const SPhSkinRecord& rec, const CVector3& r, const CArray<CMatrix34>& bones,
                   const CVector3* normalIn, CVector3* normalOut)
{
    CVector3 sum = {0, 0, 0};
    CVector3 n = {0, 0, 0};
    for (int k = 0; k < 4; ++k)
    {
        // The first bone is used even with weight 0; after it, a zero weight ends the list.
        if (k > 0 && rec.weights[k] == 0)
            break;
        if (rec.bones[k] >= bones.Count())
            continue;
        const CMatrix34& m = bones[rec.bones[k]];
        const f32 w = static_cast<f32>(rec.weights[k]);
        CVector3 p = r;
        p.MulMatrix34(m);
        sum.Add(p * w);
        if (normalIn != nullptr)
        {
            CMatrix33 rot;
            for (int e = 0; e < 9; ++e)
                rot.m[e] = m.m[e];
            CVector3 v = *normalIn;
            v.MulMatrix33(rot);
            n.Add(v * w);
        }
    }
    if (normalOut != nullptr)
    {
        // The normal is scaled to unit length, so it needs no division by 255. A sum too short to
        // give a direction becomes the zero vector.
        const f32 len = Length(n);
        *normalOut = len > kEpsilon ? n * (1.0f / len) : CVector3{0, 0, 0};
    }
    // This is 1/255: byte weights of 204 and 51 act as 0.8 and 0.2.
    return sum * 0.003921569f;
}

// The bone matrices of the body's skeleton when its pose is valid, else null.
const CPhSkeleton* PosedSkeleton(const CPhBody& b)
{
    const CPhSkeleton* s = PhGetSkeleton(b.skeleton);
    return s != nullptr && (s->skeletonFlags & CPhSkeleton::kFlagSkinPrepared) != 0 ? s : nullptr;
}

// The smallest of the skin, particle, rest-layout and target counts, so the skin loops can index
// all of these lists with the same j. It is 0 when the body has no skin records.
u64 SkinnedCount(const CPhBody& b)
{
    const SPhSecondaryDesc* d = b.secondary;
    if (d == nullptr || d->skin == nullptr)
        return 0;
    const u64 n = b.GetParticleCount();
    const SPhVec3Span rest = b.ActiveRestLayout();
    u64 count = d->skinCount < n ? d->skinCount : n;
    count = count < rest.count ? count : rest.count;
    return count < b.skinTargets.Count() ? count : b.skinTargets.Count();
}

// A vector of length 5 with limit 2 is scaled by 0.4. The test for a positive length matters when
// the limit is negative, as a zero vector would then divide by zero.
CVector3 ClampLength(const CVector3& v, f32 limit)
{
    const f32 len = Length(v);
    return len > limit && len > 0.0f ? v * (limit / len) : v;
}
} // namespace

// Sorts the tethers into batches that can run at the same time: no batch moves a particle that
// another one moves or reads. Tethers with an index outside the particles are left out of order.
// False means an allocation failed, and the outputs may then be partly filled.
bool PhBuildTetherBatches(const SPhTether* tethers, u64 count, u32 particleCount, CArray<u32>* order,
                          CArray<u32>* batchEnds)
{
    order->Clear();
    batchEnds->Clear();
    if (count == 0 || tethers == nullptr)
        return true;
    // Union-find over the particles: a tether joins its particle with its anchor when some tether moves the
    // anchor.
    CArray<u32> root(32);
    CArray<u8> moved(32);
    if (!root.Reset(particleCount) || !moved.Reset(particleCount))
        return false;
    for (u32 i = 0; i < particleCount; ++i)
    {
        root[i] = i;
        moved[i] = 0;
    }
    auto find = [&](u32 x) {
        while (root[x] != x)
        {
            root[x] = root[root[x]];
            x = root[x];
        }
        return x;
    };
    auto valid = [&](const SPhTether& t) { return t.particle < particleCount && t.anchor < particleCount; };
    // Has to finish before any joining starts, since a later tether may move the anchor of an
    // earlier one.
    for (u64 i = 0; i < count; ++i)
        if (valid(tethers[i]))
            moved[tethers[i].particle] = 1;
    for (u64 i = 0; i < count; ++i)
    {
        const SPhTether& t = tethers[i];
        // An anchor that no tether moves is only read, so sharing it joins nothing. Tethers 5 to 0
        // and 6 to 0 form two groups; a further tether that moves particle 0 joins all three into
        // one.
        if (valid(t) && moved[t.anchor] != 0)
        {
            const u32 a = find(t.particle);
            const u32 b = find(t.anchor);
            if (a != b)
                root[a < b ? b : a] = a < b ? a : b;
        }
    }
    // Groups in order of their first tether; within a group, tether order.
    CArray<u32> groupOf(32);
    CArray<u32> groupSize(32);
    CArray<u32> groupSlot(32);
    if (!groupOf.Reset(count) || !groupSlot.Reset(particleCount))
        return false;
    for (u32 i = 0; i < particleCount; ++i)
        groupSlot[i] = 0xFFFFFFFFu;
    for (u64 i = 0; i < count; ++i)
    {
        groupOf[i] = 0xFFFFFFFFu;
        if (!valid(tethers[i]))
            continue;
        const u32 r = find(tethers[i].particle);
        if (groupSlot[r] == 0xFFFFFFFFu)
        {
            groupSlot[r] = static_cast<u32>(groupSize.Count());
            const u32 zero = 0;
            if (groupSize.Add(zero) == nullptr)
                return false;
        }
        groupOf[i] = groupSlot[r];
        ++groupSize[groupSlot[r]];
    }
    // Stable placement of each group's tethers, groups in first-appearance order.
    CArray<u32> groupStart(32);
    if (!groupStart.Reset(groupSize.Count()) || !order->Reset(0, count))
        return false;
    u32 running = 0;
    for (u64 g = 0; g < groupSize.Count(); ++g)
    {
        // Group sizes 3, 2 and 4 give starts 0, 3 and 5, and running ends at 9, the number of
        // valid tethers.
        groupStart[g] = running;
        running += groupSize[g];
    }
    if (!order->Reset(running))
        return false;
    CArray<u32> fill(32);
    if (!fill.Reset(groupSize.Count()))
        return false;
    for (u64 g = 0; g < groupSize.Count(); ++g)
        fill[g] = groupStart[g];
    for (u64 i = 0; i < count; ++i)
        if (groupOf[i] != 0xFFFFFFFFu)
            (*order)[fill[groupOf[i]]++] = static_cast<u32>(i);
    // Whole groups into batches of at most 128 tethers.
    u32 batchStart = 0;
    for (u64 g = 0; g < groupSize.Count(); ++g)
    {
        const u32 end = groupStart[g] + groupSize[g];
        // Groups are never split, so one above the limit gets a batch of its own. With a limit of
        // 128, groups of 100, 50 and 200 end batches at 100, 150 and 350.
        if (end - batchStart > kPhTetherBatch && groupStart[g] > batchStart)
        {
            if (batchEnds->Add(groupStart[g]) == nullptr)
                return false;
            batchStart = groupStart[g];
        }
        if (end - batchStart >= kPhTetherBatch)
        {
            if (batchEnds->Add(end) == nullptr)
                return false;
            batchStart = end;
        }
    }
    if (batchStart < running && batchEnds->Add(running) == nullptr)
        return false;
    return true;
}

bool CPhBody::SetSecondaryConstraints(const SPhSecondaryDesc* desc)
{
    // Only the pointer is kept, so the descriptor must outlive its use by the body. If building
    // the batches fails it stays set, but with no batches the tether pass does nothing.
    secondary = desc;
    tetherOrder.Clear();
    tetherBatchEnds.Clear();
    if (desc == nullptr)
        return true;
    if (!PhBuildTetherBatches(desc->tethers, desc->tetherCount, GetParticleCount(), &tetherOrder, &tetherBatchEnds))
    {
        tetherOrder.Clear();
        tetherBatchEnds.Clear();
        return false;
    }
    return true;
}

bool CPhBody::HasActiveSkin() const
{
    const CPhSkeleton* s = PhGetSkeleton(skeleton);
    return s != nullptr && s->IsActive() && (params.featureFlags & kFeatureSkin) != 0 && secondary != nullptr &&
           secondary->skinStiffness != 0.0f;
}

// The order matters because each pass works on the positions left by the one before; the tethers
// come last and so act on the result of the others.
void CPhBody::ProjectSecondaryConstraints(f32 phaseStep)
{
    ProjectSelfCollision(phaseStep);
    const bool kinematicWithoutRadius =
        IsKinematic() && (params.kinematicDescriptor == nullptr || params.kinematicDescriptor->particleRadius == 0.0f);
    if ((kinematicWithoutRadius || (params.stateFlags & kStateSkinDriven) != 0) && HasActiveSkin())
        ProjectSkinConstraints(phaseStep);
    BlendToTargetShape(phaseStep);
    ProjectLongRangeDistConstraints();
}

void CPhBody::ProjectLongRangeDistConstraints()
{
    if ((params.featureFlags & kFeatureTethers) == 0 || secondary == nullptr || secondary->tetherStrength == 0.0f ||
        tetherBatchEnds.IsEmpty())
        return;
    const f32 strength = secondary->tetherStrength;
    ParallelFor(
        GetTaskScheduler(),
        [&](u32 b)
        {
            // Batch ends 100, 150 and 350 make batch 1 start at 100 with 50 tethers.
            const u32 first = b == 0 ? 0 : tetherBatchEnds[b - 1];
            ProjectTethersBatch(strength, first, tetherBatchEnds[b] - first);
        },
        static_cast<u32>(tetherBatchEnds.Count()), 1, "ph|body|long_range");
}

void CPhBody::ProjectTethersBatch(f32 strength, u64 first, u64 count)
{
    const SFactors f = SubStepFactors(*this, true);
    for (u64 k = first; k < first + count && k < tetherOrder.Count(); ++k)
    {
        const SPhTether& t = secondary->tethers[tetherOrder[k]];
        // Read afresh for each tether, because an earlier one in the same batch may have moved
        // this anchor.
        const CVector3 a = Interpolate(*this, t.anchor, f);
        CVector3 p = Interpolate(*this, t.particle, f);
        const CVector3 d = a - p;
        const f32 dist = Length(d);
        const f32 slack = t.restLength - secondary->tetherSlack;
        // A rest length of 2 with a slack of 0.5 and a scale of 2 allows a distance of 3. A slack
        // larger than the rest length gives 0, not a negative limit.
        const f32 limit = (slack > 0.0f ? slack : 0.0f) * scale;
        if (dist > limit && dist > 0.0f)
        {
            // At distance 5 with limit 3, strength 1 and stiffness 0.5 the factor is 2/5 * 0.5 =
            // 0.2, which moves the particle 1 unit towards its anchor. The anchor stays, and a
            // particle within the limit is not pushed out.
            p.Add(d * ((dist - limit) / dist * strength * t.stiffness));
            WriteBack(this, t.particle, p, f);
        }
    }
}

void CPhBody::ApplySkinTargets()
{
    const CPhSkeleton* s = PosedSkeleton(*this);
    const u64 n = SkinnedCount(*this);
    if (s == nullptr || n == 0)
        return;
    const SPhVec3Span rest = ActiveRestLayout();
    for (u64 j = 0; j < n; ++j)
    {
        const CVector3 target = SkinPoint(secondary->skin[j], rest.At(j), s->skinOutput, nullptr, nullptr);
        // Setting position and sweep start to the same point leaves no displacement from the jump
        // to the skinned pose.
        skinTargets[j] = positions[j] = sweepStart[j] = target;
        if (j < previousVelocities.Count())
            previousVelocities[j] = {0, 0, 0};
    }
    // Runs after the loop above so that the anchors already stand at their skinned positions.
    if ((params.featureFlags & kFeatureKeepTetherSweep) == 0)
        for (u32 k : tetherOrder)
        {
            const SPhTether& t = secondary->tethers[k];
            sweepStart[t.particle] = positions[t.anchor];
        }
}

void CPhBody::ProjectSkinConstraints(f32 phaseStep)
{
    const CPhSkeleton* s = PosedSkeleton(*this);
    const u64 n = SkinnedCount(*this);
    if (s == nullptr || n == 0)
        return;
    // A pending reset snaps the particles to their targets once, in place of the projection.
    // Without a valid pose the function has returned already, so the request waits for the next
    // call that has one.
    if ((params.behaviourFlags & kBehaviourSkinResetPending) != 0)
    {
        ApplySkinTargets();
        ComputeBounds(&stepStartBounds, -1);
        params.behaviourFlags &= ~kBehaviourSkinResetPending;
        return;
    }
    const CPhZone* zone = Zone();
    f32 step = phaseStep;
    if (const u32 h = secondary->skinPeriod; h > 0 && zone != nullptr)
    {
        const u32 count = zone->subStepCount == 0 ? 1 : zone->subStepCount;
        // Only the last h sub-steps run: with 8 sub-steps and h = 2 these are indexes 6 and 7. The
        // step is then scaled by 8/2 = 4 when the normal count is also 8, so two runs pull as much
        // as eight would.
        if (zone->subStepIndex + h < count)
            return;
        step = phaseStep * (static_cast<f32>(zone->NormalSubStepCount()) / static_cast<f32>(h));
    }
    const bool scaling = zone == nullptr || (zone->zoneFlags & kZoneFlagFixedLikePass) == 0;
    const SFactors f = SubStepFactors(*this, scaling);
    const f32 c = PerFrameStiffness(secondary->skinStiffness, step);
    const SPhVec3Span rest = ActiveRestLayout();
    f32 largest = 0.0f;
    for (u64 j = 0; j < n; ++j)
    {
        CVector3 nn;
        const CVector3* normal = secondary->restNormals != nullptr ? &secondary->restNormals[j] : nullptr;
        const CVector3 target = SkinPoint(secondary->skin[j], rest.At(j), s->skinOutput, normal, &nn);
        skinTargets[j] = target;
        const CVector3 q = Interpolate(*this, j, f);
        const CVector3 d = q - target;
        const f32 e = Length(d);
        if (e < kEpsilon)
            continue;
        const SPhSkinLimit limit =
            secondary->skinLimits != nullptr ? secondary->skinLimits[j] : SPhSkinLimit{0.0f, 0.0f, 0.0f, 0.0f};
        const f32 F = limit.maxDistance;
        CVector3 r = {0, 0, 0};
        // A particle without room to move is drawn to the target itself; r is the offset from the
        // target that it may keep.
        if (F < kEpsilon)
            r = {0, 0, 0};
        else if ((limit.inner <= 0.0f && limit.outer <= 0.0f) || normal == nullptr)
            r = ClampLength(d, F);
        else
        {
            const CVector3 r0 = ClampLength(d, F);
            const f32 a = Dot(r0, nn);
            const CVector3 t = d - nn * Dot(d, nn);
            // The two planes cut caps off the sphere of radius F along the normal. F = 2 with
            // outer 0.5 and inner 0.25 allows heights from -1.5 to 1.
            const f32 upper = (1.0f - limit.outer) * F;
            const f32 lower = (limit.inner - 1.0f) * F;
            auto tangent = [&](f32 bound) {
                // Radius of the circle in which the plane cuts the sphere: F = 2 and a bound of 1
                // leave sqrt(3), about 1.73. The fmax keeps the root from getting a negative
                // value.
                const f32 room = std::sqrt(std::fmax(F * F - bound * bound, 0.0f));
                const f32 sl = Length(t);
                return sl > kEpsilon && sl > room ? t * (room / sl) : t;
            };
            if (a > upper)
                r = nn * upper + tangent(upper);
            else if (a < lower)
                r = nn * lower + tangent(lower);
            else
                r = r0;
        }
        // Moves the point by the fraction c towards the nearest offset chosen above. When the
        // particle is within its limits r equals d, so the correction vanishes.
        const CVector3 k = (target + r - q) * c;
        largest = std::fmax(largest, LengthSquared(k));
        WriteBack(this, j, q + k, f);
    }
    // Squared lengths are compared in the loop, so one root is enough here. The fmax keeps a
    // larger correction already recorded.
    maxCorrection = std::fmax(maxCorrection, std::sqrt(largest));
}
} // namespace NZyrEngine
