// The bounds of a body's collision particles, edges and triangles.
#include "physics/feature_bounds.h"

#include "physics/particle_moments.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"
#include "physics/sweep_tests.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace NZyrEngine
{
void PhTriangleSpherePortable(const CVector3& a, const CVector3& b, const CVector3& c, CVector3* centre, f32* radius)
{
    *centre = (a + b + c) * 0.33333f;
    f32 r2 = LengthSquared(a - *centre);
    const f32 rb = LengthSquared(b - *centre);
    const f32 rc = LengthSquared(c - *centre);
    r2 = rb > r2 ? rb : r2;
    r2 = rc > r2 ? rc : r2;
    *radius = std::sqrt(r2);
}

void PhTriangleSphere(const CVector3& a, const CVector3& b, const CVector3& c, CVector3* centre, f32* radius)
{
#if defined(__SSE2__)
    // The centre in lanes x, y, z; the corners' squared offsets turned so that lane k holds corner k's x, y and z
    // squares in three registers, summed (x + y) + z as LengthSquared sums them.
    const __m128 pa = PhLoadXyz(a);
    const __m128 pb = PhLoadXyz(b);
    const __m128 pc = PhLoadXyz(c);
    const __m128 m = _mm_mul_ps(_mm_add_ps(_mm_add_ps(pa, pb), pc), _mm_set1_ps(0.33333f));
    const __m128 da = _mm_sub_ps(pa, m);
    const __m128 db = _mm_sub_ps(pb, m);
    const __m128 dc = _mm_sub_ps(pc, m);
    const __m128 sa = _mm_mul_ps(da, da);
    const __m128 sb = _mm_mul_ps(db, db);
    const __m128 sc = _mm_mul_ps(dc, dc);
    const __m128 zero = _mm_setzero_ps();
    const __m128 abLow = _mm_unpacklo_ps(sa, sb);
    const __m128 cLow = _mm_unpacklo_ps(sc, zero);
    const __m128 abHigh = _mm_unpackhi_ps(sa, sb);
    const __m128 cHigh = _mm_unpackhi_ps(sc, zero);
    const __m128 xs = _mm_movelh_ps(abLow, cLow);
    const __m128 ys = _mm_movehl_ps(cLow, abLow);
    const __m128 zs = _mm_movelh_ps(abHigh, cHigh);
    const __m128 r2 = _mm_add_ps(_mm_add_ps(xs, ys), zs);
    // maxss(b, r) is b > r ? b : r, NaN and signed zeros included: the portable path's selections.
    __m128 largest = _mm_max_ss(_mm_shuffle_ps(r2, r2, _MM_SHUFFLE(1, 1, 1, 1)), r2);
    largest = _mm_max_ss(_mm_movehl_ps(r2, r2), largest);
    *radius = _mm_cvtss_f32(_mm_sqrt_ss(largest));
    _mm_storel_pi(reinterpret_cast<__m64*>(&centre->x), m);
    _mm_store_ss(&centre->z, _mm_movehl_ps(m, m));
#else
    PhTriangleSpherePortable(a, b, c, centre, radius);
#endif
}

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

void PhFeatureBoundsPortable(SPhDop18* out, const CVector3* points, u32 count)
{
    SPhDop18 dop;
    for (u32 k = 0; k < count; ++k)
        dop.AddPointPortable(points[k]);
    for (u32 i = 0; i < SPhDop18::kAxes; ++i)
    {
        const f32 w = i < 3 ? kPhFeatureMargin : kPhFeatureDiagonalMargin;
        dop.min[i] -= w;
        dop.max[i] += w;
    }
    *out = dop;
}

namespace
{
// PhFeatureBounds, inlined into the state refreshes so that their point counts are known there.
__attribute__((always_inline)) inline void FeatureBounds(SPhDop18* out, const CVector3* points, u32 count)
{
#if defined(__SSE2__)
    // Lanes 0-2 of group 0 hold x, y, z, of group 1 x+y, x+z, y+z and of group 2 x-y, x-z, y-z (lane 3 unused).
    // Every lane takes AddPoint's minps(value, bound) and maxps(value, bound) in the points' order, signed zeros
    // and NaN included, then the margin's subtraction or addition.
    __m128 low0 = _mm_set1_ps(kPhInfinity);
    __m128 low1 = low0;
    __m128 low2 = low0;
    __m128 high0 = _mm_set1_ps(-kPhInfinity);
    __m128 high1 = high0;
    __m128 high2 = high0;
    for (u32 k = 0; k < count; ++k)
    {
        // A point before the last is read with the next point's x in lane 3; the last without reading past it.
        const __m128 v = k + 1 < count ? _mm_loadu_ps(&points[k].x) : PhLoadXyz(points[k]);
        const __m128 first = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 0, 0));
        const __m128 second = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 2, 2, 1));
        const __m128 sum = _mm_add_ps(first, second);
        const __m128 difference = _mm_sub_ps(first, second);
        low0 = _mm_min_ps(v, low0);
        high0 = _mm_max_ps(v, high0);
        low1 = _mm_min_ps(sum, low1);
        high1 = _mm_max_ps(sum, high1);
        low2 = _mm_min_ps(difference, low2);
        high2 = _mm_max_ps(difference, high2);
    }
    const __m128 margin = _mm_set1_ps(kPhFeatureMargin);
    const __m128 diagonal = _mm_set1_ps(kPhFeatureDiagonalMargin);
    const __m128 low[3] = {_mm_sub_ps(low0, margin), _mm_sub_ps(low1, diagonal), _mm_sub_ps(low2, diagonal)};
    const __m128 high[3] = {_mm_add_ps(high0, margin), _mm_add_ps(high1, diagonal), _mm_add_ps(high2, diagonal)};
    PhStoreDopLanes(out, low, high);
#else
    PhFeatureBoundsPortable(out, points, count);
#endif
}
} // namespace

void PhFeatureBounds(SPhDop18* out, const CVector3* points, u32 count)
{
    FeatureBounds(out, points, count);
}

namespace
{
// Bounds of the vertices (at, their feature positions), then of their sweep starts when swept, grown by the
// feature margin.
template <u32 N>
void BoundFeatureAt(const CPhBody& body, const u32 (&v)[N], const CVector3 (&at)[N], bool swept, SPhDop18* out)
{
    CVector3 points[2 * N];
    for (u32 k = 0; k < N; ++k)
        points[k] = at[k];
    if (swept)
    {
        for (u32 k = 0; k < N; ++k)
            points[N + k] = body.sweepStart[v[k]];
    }
    FeatureBounds(out, points, swept ? 2 * N : N);
}

template <u32 N> void BoundFeature(const CPhBody& body, const u32 (&v)[N], bool swept, SPhDop18* out)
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
    BoundFeature(*this, v, swept, &particleStates[index].bounds);
    // Read without the lock by the narrow phase's refresh (see UpdateTriangleState).
    std::atomic_ref<u32>(particleStates[index].stamp)
        .store(IsFixed() ? cellGridStamp : static_cast<u32>(stamp), std::memory_order_relaxed);
}

void CPhBody::UpdateEdgeState(u64 index, i32 stamp)
{
    const SPhMeshEdge& edge = params.meshDescriptor->edges.data[index];
    const u32 v[2] = {edge.particle[0], edge.particle[1]};
    const bool swept = stamp < 0 && !IsFixed();
    BoundFeature(*this, v, swept, &edgeStates[index].bounds);
    std::atomic_ref<u32>(edgeStates[index].stamp)
        .store(IsFixed() ? cellGridStamp : static_cast<u32>(stamp), std::memory_order_relaxed);
}

void CPhBody::UpdateTriangleState(u64 index, i32 stamp)
{
    const u32* tri = params.meshDescriptor->triangles.data[index].vertex;
    const u32 v[3] = {tri[0], tri[1], tri[2]};
    const bool swept = stamp < 0 && !IsFixed();
    SPhTriangleState& state = triangleStates[index];
    // The feature positions serve the bounds and the end sphere.
    const CVector3 at[3] = {FeatureVertex(v[0]), FeatureVertex(v[1]), FeatureVertex(v[2])};
    BoundFeatureAt(*this, v, at, swept, &state.bounds);
    // Read without the lock by the mid phase, which then waits for the lock to see the rest of the state.
    std::atomic_ref<u32>(state.stamp).store(IsFixed() ? cellGridStamp : static_cast<u32>(stamp), std::memory_order_relaxed);
    if (!swept)
        return;
    PhTriangleSphere(sweepStart[v[0]], sweepStart[v[1]], sweepStart[v[2]], &state.startCentre, &state.startRadius);
    PhTriangleSphere(at[0], at[1], at[2], &state.endCentre, &state.endRadius);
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
