// Contact damping: a touching pair of bodies is pulled toward one shared rigid motion.
//
// The pair's motion is the mass-weighted blend of the sides that dominate
// (an immovable side counts as dominating everything): common centre P,
// linear velocity V and angular velocity w from the per-particle mean
// momentum about P and the mean inertia tensor. Each particle of a side that
// is not fixed gets O ((V + w x (p - P)) - v) added to its contact record;
// pairs that share a body run in parallel, so every record is changed under
// its spin lock, and the last stage averages the sums into the velocities.
#include "physics/particle_moments.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/spin_word.h"

#include <algorithm>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f64 kSingularDeterminant = 2.220446049250313e-16;

u64 MovingParticles(const CPhBody& body)
{
    return std::min(body.positions.iused, body.velocities.iused);
}

SPhVec3Span Positions(const CPhBody& body)
{
    return SPhVec3Span::Packed(body.positions.Data(), MovingParticles(body));
}

SPhVec3Span Velocities(const CPhBody& body)
{
    return SPhVec3Span::Packed(body.velocities.Data(), MovingParticles(body));
}

f32 EffectiveDominance(const CPhBody& body)
{
    return body.IsImmovableForDamping() ? std::numeric_limits<f32>::infinity() : body.params.dominance;
}

// The body's inertia tensor about centre per particle (unit weights).
CMatrix33d MeanInertia(const CPhBody& body, const CVector3& centre)
{
    CMatrix33d tensor;
    PhInertiaTensor(&tensor, centre, Positions(body), {});
    const u64 n = MovingParticles(body);
    if (n != 0)
        for (f64& v : tensor.m)
            v /= static_cast<f64>(n);
    return tensor;
}

// Adds O ((V + w x (p - P)) - v) to every particle record of body.
void AddCorrections(CPhBody* body, const CVector3& P, const CVector3& V, const CVector3& w, f32 O)
{
    const u64 n = std::min(MovingParticles(*body), body->contactRecords.iused);
    for (u64 i = 0; i < n; ++i)
    {
        const CVector3 target = V + Cross(w, body->positions[i] - P);
        const CVector3 dv = (target - body->velocities[i]) * O;
        SPhContactRecord& record = body->contactRecords[i];
        PhSpinLock(&record.lock);
        record.sum[0] += dv.x;
        record.sum[1] += dv.y;
        record.sum[2] += dv.z;
        record.count += 1.0f;
        PhSpinUnlock(&record.lock);
    }
}
} // namespace

bool CPhBody::IsImmovableForDamping() const
{
    return IsFixed() || (IsKinematic() && sleepTimer > params.sleepDelay);
}

void CPhBody::PrepareContactDamping()
{
    PhWeightedCentroid(&centre, Positions(*this), {});
    PhWeightedCentroid(&dampingVelocity, Velocities(*this), {});
}

void CPhBody::DampContactPair(CPhBody* other)
{
    CPhBody* a = this;
    CPhBody* b = other;
    const f32 eA = EffectiveDominance(*a);
    const f32 eB = EffectiveDominance(*b);
    const f32 g = eA >= eB ? a->savedMass : 0.0f;
    const f32 h = eB >= eA ? b->savedMass : 0.0f;
    if (!(g + h > 0.0f))
        return;
    const f32 inv = 1.0f / (g + h);
    const CVector3 P = (a->centre * g + b->centre * h) * inv;
    const CVector3 V = (a->dampingVelocity * g + b->dampingVelocity * h) * inv;
    const CMatrix33d IA = MeanInertia(*a, P);
    const CMatrix33d IB = MeanInertia(*b, P);
    CMatrix33d I;
    for (u32 k = 0; k < 9; ++k)
        I.m[k] = (static_cast<f64>(g) * IA.m[k] + static_cast<f64>(h) * IB.m[k]) / static_cast<f64>(g + h);
    const f64 det = CMatrix33d::Determinant(I);
    if (!(det > kSingularDeterminant || det < -kSingularDeterminant))
        return;
    CMatrix33d inverse;
    CMatrix33d::InverseWithDeterminant(I, &inverse, det);
    CVector3 wA = {0.0f, 0.0f, 0.0f};
    CVector3 wB = {0.0f, 0.0f, 0.0f};
    PhAngularVelocityFromMomentum(&wA, P, inverse, Positions(*a), Velocities(*a), {});
    PhAngularVelocityFromMomentum(&wB, P, inverse, Positions(*b), Velocities(*b), {});
    const u64 nA = MovingParticles(*a);
    const u64 nB = MovingParticles(*b);
    const CVector3 meanA = nA != 0 ? wA * (g / static_cast<f32>(nA)) : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3 meanB = nB != 0 ? wB * (h / static_cast<f32>(nB)) : CVector3{0.0f, 0.0f, 0.0f};
    const CVector3 w = (meanA + meanB) * inv;
    const bool fixedA = a->IsFixed();
    const bool fixedB = b->IsFixed();
    const f32 O = !fixedA && !fixedB ? std::max(a->zoneState.dampingMoving, b->zoneState.dampingMoving)
                                     : (fixedA ? b->zoneState.dampingFixed : a->zoneState.dampingFixed);
    if (!fixedA)
        AddCorrections(a, P, V, w, O);
    if (!fixedB)
        AddCorrections(b, P, V, w, O);
}
} // namespace NZyrEngine
