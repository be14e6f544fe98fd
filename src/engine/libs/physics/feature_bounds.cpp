// The bounds of a body's collision particles, edges and triangles.
#include "physics/feature_bounds.h"

#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/sweep_tests.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The centroid (sum x 0.33333) and radius of three corners.
void Sphere(const CVector3& a, const CVector3& b, const CVector3& c, CVector3* centre, f32* radius)
{
    *centre = (a + b + c) * 0.33333f;
    f32 r2 = LengthSquared(a - *centre);
    const f32 rb = LengthSquared(b - *centre);
    const f32 rc = LengthSquared(c - *centre);
    r2 = rb > r2 ? rb : r2;
    r2 = rc > r2 ? rc : r2;
    *radius = std::sqrt(r2);
}
} // namespace

void PhInflateTriangle(CVector3* p, CVector3* q, CVector3* r, f32 margin)
{
    const CVector3 P = *p, Q = *q, R = *r;
    *p = P + PhRadialOffset(P - R, P - Q, margin) + PhRadialOffset(P - Q, P - R, margin);
    *q = Q + PhRadialOffset(Q - P, Q - R, margin) + PhRadialOffset(Q - R, Q - P, margin);
    *r = R + PhRadialOffset(R - Q, R - P, margin) + PhRadialOffset(R - P, R - Q, margin);
}

CVector3 CPhBody::FeatureVertex(u32 i) const
{
    if ((params.stateFlags & kStateTeleported) == 0 || IsFixed() || zone == nullptr)
        return positions[i];
    const f32 f = PhFrameFraction(*zone);
    return sweepStart[i] * (1.0f - f) + positions[i] * f;
}

namespace
{
// Bounds of the vertices (at, their feature positions), then of their sweep starts when swept, grown by the
// feature margin.
template <u32 N>
void BoundFeatureAt(const CPhBody& body, const u32 (&v)[N], const CVector3 (&at)[N], bool swept, SPhFeatureState* out)
{
    SPhDop18 dop;
    for (u32 k = 0; k < N; ++k)
        dop.AddPoint(at[k]);
    if (swept)
    {
        for (u32 k = 0; k < N; ++k)
            dop.AddPoint(body.sweepStart[v[k]]);
    }
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
    {
        const f32 w = i < 3 ? kPhFeatureMargin : kPhFeatureDiagonalMargin;
        dop.min[i] -= w;
        dop.max[i] += w;
    }
    out->bounds = dop;
}

template <u32 N> void BoundFeature(const CPhBody& body, const u32 (&v)[N], bool swept, SPhFeatureState* out)
{
    CVector3 at[N];
    for (u32 k = 0; k < N; ++k)
        at[k] = body.FeatureVertex(v[k]);
    BoundFeatureAt(body, v, at, swept, out);
}
} // namespace

void CPhBody::UpdateParticleState(u64 index, i32 stamp)
{
    const u32 v[1] = {static_cast<u32>(index)};
    const bool swept = stamp < 0 && !IsFixed();
    BoundFeature(*this, v, swept, &particleStates[index]);
    particleStates[index].stamp = IsFixed() ? cellGridStamp : static_cast<u32>(stamp);
}

void CPhBody::UpdateEdgeState(u64 index, i32 stamp)
{
    const SPhMeshEdge& edge = params.meshDescriptor->edges.data[index];
    const u32 v[2] = {edge.particle[0], edge.particle[1]};
    const bool swept = stamp < 0 && !IsFixed();
    BoundFeature(*this, v, swept, &edgeStates[index]);
    edgeStates[index].stamp = IsFixed() ? cellGridStamp : static_cast<u32>(stamp);
}

void CPhBody::UpdateTriangleState(u64 index, i32 stamp)
{
    const u32* tri = params.meshDescriptor->triangles.data[index].vertex;
    const u32 v[3] = {tri[0], tri[1], tri[2]};
    const bool swept = stamp < 0 && !IsFixed();
    SPhTriangleState& state = triangleStates[index];
    // The feature positions serve the bounds and the end sphere.
    const CVector3 at[3] = {FeatureVertex(v[0]), FeatureVertex(v[1]), FeatureVertex(v[2])};
    SPhFeatureState feature;
    BoundFeatureAt(*this, v, at, swept, &feature);
    state.bounds = feature.bounds;
    // Read without the lock by the mid phase, which then waits for the lock to see the rest of the state.
    std::atomic_ref<u32>(state.stamp).store(IsFixed() ? cellGridStamp : static_cast<u32>(stamp), std::memory_order_relaxed);
    if (!swept)
        return;
    Sphere(sweepStart[v[0]], sweepStart[v[1]], sweepStart[v[2]], &state.startCentre, &state.startRadius);
    Sphere(at[0], at[1], at[2], &state.endCentre, &state.endRadius);
}

void CPhBody::ClearFeatureStates()
{
    if (particleStates.iused != 0)
        std::memset(static_cast<void*>(particleStates.Data()), 0, particleStates.iused * sizeof(SPhFeatureState));
    if (edgeStates.iused != 0)
        std::memset(static_cast<void*>(edgeStates.Data()), 0, edgeStates.iused * sizeof(SPhFeatureState));
    if (triangleStates.iused != 0)
        std::memset(static_cast<void*>(triangleStates.Data()), 0, triangleStates.iused * sizeof(SPhTriangleState));
    cellGridStamp = 0;
}

void PhSeparateSweepStartsFromTriangle(const SPhSeparationQuery& query, CPhBody* other, u16 triangle)
{
    CPhBody* body = query.body;
    CPhZone* zone = body->Zone();
    const SPhMeshDesc* mesh = other->params.meshDescriptor;
    if (zone == nullptr || mesh == nullptr || triangle >= mesh->triangles.count || !zone->CanCollide(body, other, -1))
        return;
    const u32* v = mesh->triangles.data[triangle].vertex;
    const CVector3& p0 = other->positions[v[0]];
    CVector3 n = Cross(other->positions[v[1]] - p0, other->positions[v[2]] - p0);
    const f32 len = Length(n);
    // A degenerate triangle has no plane to separate from.
    if (!(len > 0.0f))
        return;
    n = n * (1.0f / len);
    f32 d = Dot(n, p0);
    if (Dot(n, query.point) - d < 0.0f)
    {
        n = -n;
        d = -d;
    }
    constexpr f32 kClearance = 3e-4f;
    for (u32 i = 0; i < body->sweepStart.iused; ++i)
    {
        const f32 m = Dot(n, body->sweepStart[i]) - d;
        if (m < kClearance)
            body->sweepStart[i] = body->sweepStart[i] + n * (kClearance - m);
    }
}
} // namespace NZyrEngine
