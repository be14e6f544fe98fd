// The common part of the internal constraint sets and the distance constraints.
#include "physics/internal_constraints.h"

#include "os/task_kernel.h"
#include "physics/ph_body.h"
#include "physics/ph_dispatch.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTinyLength = 1.1920929e-7f;
// Bytes of one distance record of a mesh descriptor: the two particle indices lead.
constexpr u64 kDistanceRecordBytes = 48;
} // namespace

CVector4* SPhConstraintAccumulators::Layer() const
{
    const CTaskKernel* kernel = GetThreadTaskKernel();
    u32 layer = kernel != nullptr ? kernel->GetIndex() : 0;
    // A thread outside the kernel the layers were sized for writes the first layer.
    if (layer >= layerCount)
        layer = 0;
    CVector4* first = entries + static_cast<u64>(layer) * particleCount;
    if (layerWritten != nullptr && layerWritten[layer] == 0)
    {
        std::memset(static_cast<void*>(first), 0, sizeof(CVector4) * particleCount);
        layerWritten[layer] = 1;
    }
    return first;
}

void CPhInternalConstraints::ClearIdentity()
{
    self.index = kPhNoIndex;
    self.zone = kPhNoIndex;
    parent = kPhNullHandle;
    owner = nullptr;
}

CPhBody* CPhInternalConstraints::SetOwner(const SPhItemHandle& body)
{
    parent = body;
    owner = PhGetBody(body);
    return owner;
}

CPhBody* CPhInternalConstraints::ResolveOwner()
{
    owner = PhGetBody(parent);
    return owner;
}

f32 CPhInternalConstraints::IterationStiffness(f32 strength, f32 stepFraction) const
{
    const f32 k = strength * stiffness;
    if (k >= 1.0f)
        return 1.0f;
    return 1.0f - std::pow(1.0f - k, stepFraction);
}

void CPhDistanceConstraints::Release()
{
    constraints.Free();
    restLengths.Free();
    ClearIdentity();
}

bool CPhDistanceConstraints::Build(const SPhItemHandle& ownerHandle, i32 modeValue)
{
    constraints.Clear();
    restLengths.Clear();
    CPhBody* body = SetOwner(ownerHandle);
    if (body == nullptr || body->params.meshDescriptor == nullptr)
        return false;
    mode = modeValue;
    stretchSlack = body->params.distanceStretchSlack;
    compressionSlack = body->params.distanceCompressionSlack;
    const SPhMeshDesc& mesh = *body->params.meshDescriptor;
    const u32 n = mesh.distanceRecords.count;
    const u32 particles = body->GetParticleCount();
    if (n == 0)
        return true;
    if (mesh.distanceRecords.data == nullptr || !constraints.Reserve(n) || !restLengths.Reserve(n))
        return false;
    for (u32 i = 0; i < n; ++i)
    {
        u32 ab[2];
        std::memcpy(ab, mesh.distanceRecords.data + i * kDistanceRecordBytes, sizeof(ab));
        // A pair outside the body's particles would read and write past its arrays.
        if (ab[0] >= particles || ab[1] >= particles || ab[0] >= mesh.restPositions.count ||
            ab[1] >= mesh.restPositions.count)
        {
            constraints.Clear();
            restLengths.Clear();
            return false;
        }
        const f32 length = Length(mesh.restPositions.data[ab[1]] - mesh.restPositions.data[ab[0]]);
        constraints.Add(SConstraint{ab[0], ab[1], length});
        restLengths.Add(length);
    }
    return true;
}

void CPhDistanceConstraints::ResetRestLengths()
{
    for (u64 i = 0; i < constraints.iused && i < restLengths.iused; ++i)
        restLengths[i] = constraints[i].restLength;
}

void CPhDistanceConstraints::Project(f32 stepFraction, const SPhConstraintAccumulators* accumulators, f32 strength)
{
    const u32 n = static_cast<u32>(constraints.iused);
    if (n == 0)
        return;
    CPhBody* body = ResolveOwner();
    if (body == nullptr)
        return;
    const f32 s = IterationStiffness(strength, stepFraction) * body->constraintStrengthScale;
    // Every batch, the partial last one too, goes out as a job.
    for (u32 first = 0; first < n; first += kBatch)
    {
        const SBatch batch = {this, first, n - first < kBatch ? n - first : kBatch, body->scale, s, accumulators};
        SpawnOrRunTask(batch, &body->jobCounter, "ph|dist_const|project");
    }
}

namespace
{
// The kernel of ProjectBatch for one mode: error(stretch, L) gives the length error to remove and whether the pair
// is corrected at all. The mode and slacks are fixed for the batch, so the loop carries no branch on them. The
// corrections of a block of pairs are formed first and added to the layer after: pairs that share a particle then
// wait for each other's additions only, not for each other's square roots and divisions.
template <class TError>
void ProjectDistances(const CPhDistanceConstraints::SConstraint* pairs, const f32* restLengths, u32 first, u32 count,
                      const CVector3* p, f32 scale, f32 h, CVector4* layer, TError&& error)
{
    constexpr f32 kTiny = 1.1920929e-7f;
    constexpr u32 kBlock = 64;
    CVector3 deltas[kBlock];
    for (u32 start = first; start < first + count; start += kBlock)
    {
        const u32 end = first + count - start < kBlock ? first + count : start + kBlock;
        for (u32 c = start; c < end; ++c)
        {
            const CPhDistanceConstraints::SConstraint pair = pairs[c];
            const f32 L = scale * restLengths[c];
            CVector3 d = p[pair.b] - p[pair.a];
            f32 m = Length(d);
            if (m < kTiny)
            {
                m = kTiny;
                d = {0.0f, kTiny, 0.0f};
            }
            f32 e = 0.0f;
            const bool corrects = error(m - L, L, &e);
            deltas[c - start] = corrects ? d * (e * h / m) : CVector3{0.0f, 0.0f, 0.0f};
        }
        for (u32 c = start; c < end; ++c)
        {
            SPhConstraintAccumulators::Add(layer, pairs[c].a, deltas[c - start]);
            SPhConstraintAccumulators::Add(layer, pairs[c].b, deltas[c - start] * -1.0f);
        }
    }
}
} // namespace

void CPhDistanceConstraints::ProjectBatch(const SBatch& batch) const
{
    if (mode == kModeInactive || owner == nullptr)
        return;
    CVector4* layer = batch.accumulators->Layer();
    const CVector3* p = owner->positions.Data();
    const f32 h = 0.5f * batch.stiffness;
    const f32 stretchLimit = stretchSlack;
    const f32 compressionLimit = compressionSlack;
    const SConstraint* pairs = constraints.Data();
    const f32* lengths = restLengths.Data();
    if (mode == kModeTwoSided && stretchLimit == 0.0f && compressionLimit == 0.0f)
        ProjectDistances(pairs, lengths, batch.first, batch.count, p, batch.scale, h, layer,
                         [](f32 stretch, f32, f32* e)
                         {
                             *e = stretch;
                             return true;
                         });
    else if (mode == kModeTwoSided)
        ProjectDistances(pairs, lengths, batch.first, batch.count, p, batch.scale, h, layer,
                         [=](f32 stretch, f32 L, f32* e)
                         {
                             *e = stretch > L * stretchLimit
                                      ? stretch - L * stretchLimit
                                      : (stretch >= -L * compressionLimit ? 0.0f : stretch + L * compressionLimit);
                             return true;
                         });
    else if (mode == kModeCompressionOnly)
        ProjectDistances(pairs, lengths, batch.first, batch.count, p, batch.scale, h, layer,
                         [=](f32 stretch, f32 L, f32* e)
                         {
                             *e = stretch + L * compressionLimit;
                             return stretch < -L * compressionLimit;
                         });
    else
        ProjectDistances(pairs, lengths, batch.first, batch.count, p, batch.scale, h, layer,
                         [=](f32 stretch, f32 L, f32* e)
                         {
                             *e = stretch - L * stretchLimit;
                             return stretch > L * stretchLimit;
                         });
}

void CPhDistanceConstraints::AdaptRestLengths()
{
    const CPhBody* body = ResolveOwner();
    if (body == nullptr)
        return;
    const u64 particles = body->restPositions.iused;
    for (u64 c = 0; c < constraints.iused && c < restLengths.iused; ++c)
    {
        const SConstraint& pair = constraints[c];
        if (pair.a >= particles || pair.b >= particles)
            continue;
        const f32 D = Length(body->restPositions[pair.b] - body->restPositions[pair.a]);
        const f32 L = restLengths[c];
        // Each side is left alone where its divisor would vanish or turn negative.
        if (mode != kModeCompressionOnly && D - L > L * stretchSlack && 1.0f + stretchSlack > kTinyLength)
            restLengths[c] = D / (1.0f + stretchSlack);
        if (mode != kModeStretchOnly && D - L < -L * compressionSlack && compressionSlack + kTinyLength < 1.0f)
            restLengths[c] = D / (1.0f - compressionSlack);
    }
}
} // namespace NZyrEngine
