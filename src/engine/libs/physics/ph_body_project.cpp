// Internal constraint projection of a body: the sets write per-thread accumulator layers, the body averages them.
#include "memory/allocator.h"
#include "memory/stack_allocator.h"
#include "os/task_kernel.h"
#include "physics/particle_moments.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"
#include "physics/ph_records.h"
#include "physics/ph_scratch.h"
#include "physics/ph_zone.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kFinalizeBatch = 256;
// Scratch kept on the call's stack: the layers and written-words of a small body (8 particles at up to 15 layers,
// 120 particles at one), and the batch maxima of a body of up to 16 batches.
constexpr u64 kInlineLayerBytes = 2048;
constexpr u64 kInlineMaximaBytes = 16 * sizeof(f32);
// Owner behaviour flag: only shape set 1 is projected, its members go the full way.
constexpr u32 kBehaviourPrimaryShapeOnly = CPhShapeConstraints::kBehaviourRigidGoals;

// One batch of the accumulator finalisation: particles [first, first + count) of target, largest squared
// correction into *largest.
struct SFinalizeBatch
{
    const SPhConstraintAccumulators* accumulators;
    CVector3* target;
    u32 first;
    u32 count;
    f32* largest;
    void operator()() const
    {
        // The written layers' offsets in layer order, read once: each particle's sum adds exactly the entries of
        // the layers the written-words name, in the same order, from zero.
        constexpr u32 kListed = 16;
        u64 offsets[kListed];
        u32 listed = 0;
        const u64 stride = accumulators->particleCount;
        for (u32 l = 0; l < accumulators->layerCount && listed <= kListed; ++l)
            if (accumulators->IsWritten(l))
            {
                if (listed < kListed)
                    offsets[listed] = l * stride;
                ++listed;
            }
        const CVector4* entries = accumulators->entries;
        if (listed > kListed)
        {
            // More written layers than the list holds: the written-words are read for each particle.
            const u32 layers = accumulators->layerCount;
            *largest = SumAndApply(layers, [&](u32 i, u32 l)
                                   { return accumulators->IsWritten(l) ? &entries[l * stride + i] : nullptr; });
            return;
        }
        *largest = SumAndApply(listed, [&](u32 i, u32 k) { return &entries[offsets[k] + i]; });
    }

    // Adds each particle's entries entry(i, k), k < n (null ones skipped), from zero, moves the particle by their
    // mean and returns the largest squared move. The square is never -0 or below, and a NaN one is passed over, as
    // fmax would.
    template <class TEntry> f32 SumAndApply(u32 n, const TEntry& entry) const
    {
        f32 m = 0.0f;
        for (u32 i = first; i < first + count; ++i)
        {
            CVector4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
            for (u32 k = 0; k < n; ++k)
            {
                const CVector4* e = entry(i, k);
                if (e == nullptr)
                    continue;
                sum = {sum.x + e->x, sum.y + e->y, sum.z + e->z, sum.w + e->w};
            }
            if (!(sum.w > 0.0f))
                continue;
            const CVector3 d = CVector3{sum.x, sum.y, sum.z} * (1.0f / sum.w);
            target[i].Add(d);
            const f32 square = Dot(d, d);
            m = square > m ? square : m;
        }
        return m;
    }
};

// The accumulator layers of the running kernel: one per thread context, one without a kernel.
u32 LayerCount()
{
    const CTaskScheduler* scheduler = GetTaskScheduler();
    return scheduler != nullptr ? scheduler->GetContextCount() : 1;
}
} // namespace

f32 CPhBody::FinalizeConstraintsAccumulators(const SPhConstraintAccumulators& accumulators, int target)
{
    CArray<CVector3>& array = target == 0 ? positions : velocities;
    const u32 n = static_cast<u32>(array.iused < accumulators.particleCount ? array.iused : accumulators.particleCount);
    if (n == 0)
        return 0.0f;
    const u32 head = n % kFinalizeBatch;
    const u32 batches = n / kFinalizeBatch;
    CPhScratch<kInlineMaximaBytes> block(sizeof(f32) * (batches + 1), nullptr);
    f32* maxima = static_cast<f32*>(block.data);
    f32 local[1] = {0.0f};
    if (maxima == nullptr)
    {
        // Without scratch every batch runs here, one after another.
        f32 largest = 0.0f;
        for (u32 first = 0; first < n; first += kFinalizeBatch)
        {
            SFinalizeBatch{&accumulators, array.Data(), first, n - first < kFinalizeBatch ? n - first : kFinalizeBatch,
                           local}();
            largest = std::fmax(largest, local[0]);
        }
        return std::sqrt(largest);
    }
    for (u32 b = 0; b < batches; ++b)
        SpawnOrRunTask(
            SFinalizeBatch{&accumulators, array.Data(), head + b * kFinalizeBatch, kFinalizeBatch, &maxima[b + 1]},
            &jobCounter, "ph|body|icc_finalize");
    SFinalizeBatch{&accumulators, array.Data(), 0, head, &maxima[0]}();
    if (batches != 0)
        WaitForPhaseCounter(&jobCounter, "[CPhBody::FinalizeConstraintsAccumulators]");
    f32 largest = 0.0f;
    for (u32 b = 0; b <= batches; ++b)
        largest = std::fmax(largest, maxima[b]);
    return std::sqrt(largest);
}

void CPhBody::ProjectInternalConstraints(f32 stepFraction)
{
    const u32 n = GetParticleCount();
    CVector3 c0;
    PhWeightedCentroid(&c0, PositionSpan(), {});
    referenceCentre = centre = c0;
    CPhZone* z = Zone();
    maxCorrection = 0.0f;
    if (n == 0 || z == nullptr)
        return;
    const u32 layers = LayerCount();
    // The layers, then one written-word per layer; a layer is cleared by its first writer.
    const u64 layerBytes = sizeof(CVector4) * u64(layers) * n;
    const u64 bytes = layerBytes + sizeof(u32) * layers;
    // A small body's layers stay on the call's stack; a larger one's take the thread's stack allocator, else (none
    // or full) the body's storage allocator.
    CPhScratch<kInlineLayerBytes> block(bytes, storageAllocator);
    void* buffer = block.data;
    if (buffer == nullptr)
        return;
    u32* written = reinterpret_cast<u32*>(static_cast<u8*>(buffer) + layerBytes);
    std::memset(written, 0, sizeof(u32) * layers);
    const SPhConstraintAccumulators acc = {static_cast<CVector4*>(buffer), n, layers, written};
    const bool primaryOnly = (params.behaviourFlags & kBehaviourPrimaryShapeOnly) != 0;
    // The share of the frame a set stands for: every sub-step, or the last `period` sub-steps only.
    auto fraction = [&](u32 period, f32* out)
    {
        if (period == 0)
        {
            *out = stepFraction;
            return true;
        }
        if (z->subStepIndex + period < z->subStepCount)
            return false;
        *out = stepFraction * static_cast<f32>(z->subStepCount / period);
        return true;
    };
    f32 f = 0.0f;
    if (!primaryOnly && pressureSet != kPhNoIndex && z->pressureConstraints.At(pressureSet)->IsActive() &&
        fraction(pressurePeriod, &f))
        z->pressureConstraints.At(pressureSet)->Project(f, &acc, pressureOverride);
    struct SShapeSlot
    {
        u32 slot;
        u32 period;
        f32 strength;
        bool primary;
    };
    const SShapeSlot shapes[5] = {{shapeSet2, shapePeriod, femOverride, false},
                                  {shapeSet1, primaryShapePeriod, shapeOverride, true},
                                  {shapeSet3, shapePeriod, femOverride, false},
                                  {shapeSet4, shapePeriod, femOverride, false},
                                  {shapeSet5, shapePeriod, clusterOverride, false}};
    for (const SShapeSlot& s : shapes)
        if ((s.primary || !primaryOnly) && s.slot != kPhNoIndex && z->shapeConstraints.At(s.slot)->IsActive() &&
            fraction(s.period, &f))
            z->shapeConstraints.At(s.slot)->Project(f, &acc, s.strength);
    for (u32 slot : {distanceSet1, distanceSet2})
        if (!primaryOnly && slot != kPhNoIndex && z->distanceConstraints.At(slot)->IsActive() &&
            fraction(distancePeriod, &f))
            z->distanceConstraints.At(slot)->Project(f, &acc, distanceOverride);
    WaitForPhaseCounter(&jobCounter, "[CPhBody::ProjectInternalConstraints]");
    maxCorrection = FinalizeConstraintsAccumulators(acc, 0);
    CVector3 c1;
    PhWeightedCentroid(&c1, PositionSpan(), {});
    referenceCentre = centre = c1;
    Displace(c0 - c1, false);
}

void CPhBody::ApplyVelocityAccumulators()
{
    const u64 n = contactRecords.iused < velocities.iused ? contactRecords.iused : velocities.iused;
    for (u64 i = 0; i < contactRecords.iused; ++i)
    {
        SPhContactRecord& r = contactRecords[i];
        if (i < n && r.count > 0.0f)
            velocities[i].Add(CVector3{r.sum[0], r.sum[1], r.sum[2]} * (1.0f / r.count));
        r.sum[0] = r.sum[1] = r.sum[2] = 0.0f;
        r.count = 0.0f;
    }
}
} // namespace NZyrEngine
