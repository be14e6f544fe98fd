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
    return entries + static_cast<u64>(layer) * particleCount;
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

void CPhDistanceConstraints::ProjectBatch(const SBatch& batch) const
{
    if (mode == kModeInactive || owner == nullptr)
        return;
    CVector4* layer = batch.accumulators->Layer();
    const CVector3* p = owner->positions.Data();
    const f32 h = 0.5f * batch.stiffness;
    const bool slack = stretchSlack != 0.0f || compressionSlack != 0.0f;
    for (u32 c = batch.first; c < batch.first + batch.count; ++c)
    {
        const SConstraint& pair = constraints[c];
        const f32 L = batch.scale * restLengths[c];
        CVector3 d = p[pair.b] - p[pair.a];
        f32 m = Length(d);
        if (m < kTinyLength)
        {
            m = kTinyLength;
            d = {0.0f, kTinyLength, 0.0f};
        }
        const f32 stretch = m - L;
        bool corrects = true;
        f32 e = 0.0f;
        if (mode == kModeTwoSided && !slack)
            e = stretch;
        else if (mode == kModeTwoSided)
            e = stretch > L * stretchSlack ? stretch - L * stretchSlack
                                           : (stretch >= -L * compressionSlack ? 0.0f : stretch + L * compressionSlack);
        else if (mode == kModeCompressionOnly)
        {
            corrects = stretch < -L * compressionSlack;
            e = stretch + L * compressionSlack;
        }
        else
        {
            corrects = stretch > L * stretchSlack;
            e = stretch - L * stretchSlack;
        }
        const CVector3 delta = corrects ? d * (e * h / m) : CVector3{0.0f, 0.0f, 0.0f};
        SPhConstraintAccumulators::Add(layer, pair.a, delta);
        SPhConstraintAccumulators::Add(layer, pair.b, delta * -1.0f);
    }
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
