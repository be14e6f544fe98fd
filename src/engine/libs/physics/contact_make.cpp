// Building the contact records of the narrow phase.
#include "physics/contact_records.h"

#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <atomic>
#include <cmath>

namespace NZyrEngine
{
namespace
{
// The raw inverse mass of side X against side Y: X's own when Y is fixed or Y's dominance is at least X's (X
// moves), else 0 (X dominates and stays).
f32 RawInverseMass(const CPhBody* x, const CPhBody* y)
{
    return y->IsFixed() || y->params.dominance >= x->params.dominance ? x->params.inverseMass : 0.0f;
}

SPhContactRecord* Link(CPhBody* body, u32 particle, u32 stamp)
{
    if (body->IsFixedClustered() || particle >= body->contactRecords.iused)
        return nullptr;
    SPhContactRecord* record = &body->contactRecords[particle];
    // Restored contacts are made in parallel blocks that may share a particle: every writer stores the same stamp.
    std::atomic_ref<u32>(record->stamp).store(stamp, std::memory_order_relaxed);
    return record;
}

CVector3 RecordedVelocity(const CPhBody* body, u32 particle)
{
    if (body->IsFixed() || particle >= body->velocities.iused)
        return {0.0f, 0.0f, 0.0f};
    return body->velocities[particle];
}
} // namespace

void PhMakeParticleTriangleContact(SPhParticleTriangleContact* out, CPhZone* zone, CPhBody* P, CPhBody* T, u32 p,
                                   u32 t)
{
    *out = SPhParticleTriangleContact();
    out->zone = zone;
    out->bodyA = P;
    out->bodyB = T;
    const u32* v = T->params.meshDescriptor->triangles.data[t].vertex;
    out->triangleVertices = v;
    out->triangleIndex = t;
    out->particleIndex = p;
    const CVector3& s0 = T->sweepStart[v[0]];
    const CVector3 n = Cross(T->sweepStart[v[1]] - s0, T->sweepStart[v[2]] - s0);
    const f32 len = Length(n);
    // A degenerate triangle has no plane; its distance is 0 and its test never reports an impact.
    out->startDistance = len > 0.0f ? Dot(n * (1.0f / len), P->sweepStart[p] - s0) : 0.0f;
    out->flags = T->IsFixed() ? SPhParticleTriangleContact::kFlagFixedTriangle : 0u;
    out->rawInverseMassA = RawInverseMass(P, T);
    out->rawInverseMassB = RawInverseMass(T, P);
    const u32 stamp = zone->collisionStepStamp & 0x7FFFFFFFu;
    out->accumulators[0] = Link(P, p, stamp);
    out->recordedVelocity[0] = RecordedVelocity(P, p);
    for (u32 k = 0; k < 3; ++k)
    {
        out->accumulators[k + 1] = Link(T, v[k], stamp);
        out->recordedVelocity[k + 1] = RecordedVelocity(T, v[k]);
    }
}

void PhMakeEdgeEdgeContact(SPhEdgeEdgeContact* out, CPhZone* zone, CPhBody* A, CPhBody* B, u32 ea, u32 eb)
{
    *out = SPhEdgeEdgeContact();
    out->zone = zone;
    CPhBody* bodies[2] = {A, B};
    const u32 edges[2] = {ea, eb};
    const SPhMeshEdge** edgeOut[2] = {&out->edgeA, &out->edgeB};
    const SPhMeshTriangle** adjacent[2] = {out->adjacentA, out->adjacentB};
    const u32 stamp = zone->collisionStepStamp & 0x7FFFFFFFu;
    for (u32 side = 0; side < 2; ++side)
    {
        const SPhMeshDesc* mesh = bodies[side]->params.meshDescriptor;
        const SPhMeshEdge* edge = &mesh->edges.data[edges[side]];
        *edgeOut[side] = edge;
        for (u32 k = 0; k < 2; ++k)
        {
            const u32 tri = edge->triangle[k];
            adjacent[side][k] = tri < mesh->triangles.count ? &mesh->triangles.data[tri] : nullptr;
            out->accumulators[side * 2 + k] = Link(bodies[side], edge->particle[k], stamp);
            out->recordedVelocity[side * 2 + k] = RecordedVelocity(bodies[side], edge->particle[k]);
        }
    }
    out->bodyA = A;
    out->bodyB = B;
    out->rawInverseMassA = RawInverseMass(A, B);
    out->rawInverseMassB = RawInverseMass(B, A);
}
} // namespace NZyrEngine
