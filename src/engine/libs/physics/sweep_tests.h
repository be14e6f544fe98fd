#pragma once

#include "base/types.h"
#include "numerics/geometry.h"
#include "numerics/vector.h"

#include <cmath>

namespace NZyrEngine
{
// Continuous tests of points and segments that move linearly over a step: X(t) = X0 + (X1 - X0) t, t in [0, 1].
// A moving point is given as its start and end; a point at time t is formed with the difference and product in
// double precision and the sum rounded to single precision. Contact tolerance: 1e-4 from a plane or between
// segments.

// A point's start and end of the step.
struct SPhMovingPoint
{
    CVector3 start;
    CVector3 end;
};

// The contact tolerance of the continuous tests (units).
inline constexpr f32 kPhContactTolerance = 1e-4f;

// The point at time t. Inline: the sweeps take it a few times per test, and a call costs as much as the sum.
inline CVector3 PhPointAtTime(const SPhMovingPoint& p, f64 t)
{
    return {static_cast<f32>(p.start.x + (f64(p.end.x) - p.start.x) * t),
            static_cast<f32>(p.start.y + (f64(p.end.y) - p.start.y) * t),
            static_cast<f32>(p.start.z + (f64(p.end.z) - p.start.z) * t)};
}
// The coefficients out[0..3] of t^0..t^3 in det(T0(t) - P(t), T1(t) - P(t), T2(t) - P(t)), each difference rounded
// to single precision and the rest in double precision. The SSE2 path (where the build has SSE2) and the AVX path
// (where the CPU has AVX, chosen at run time) work several determinants a register, each lane in the portable
// path's order of operations, so all three give the same bits; each returns false when it cannot run.
void PhCoplanarityCoefficients(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                               const SPhMovingPoint& t2, f64 out[4]);
void PhCoplanarityCoefficientsPortable(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                                       const SPhMovingPoint& t2, f64 out[4]);
bool PhCoplanarityCoefficientsSse2(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                                   const SPhMovingPoint& t2, f64 out[4]);
bool PhCoplanarityCoefficientsAvx(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                                  const SPhMovingPoint& t2, f64 out[4]);
// PhCoplanarityCoefficients of four lanes, lane k for the point (*lanes[k])[0] and the corners (*lanes[k])[1..3],
// into out[k]; lanes at and past count are not read. The AVX path (chosen at run time) holds one coordinate of the
// four lanes a register, each lane doing the portable path's arithmetic in its order (no fused multiply-add), so it
// gives the same bits; PhCoplanarityCoefficients4Avx returns false (out untouched) where AVX cannot run. The
// portable form is a loop over the one-lane function.
void PhCoplanarityCoefficients4(const SPhMovingPoint (*const (&lanes)[4])[4], u32 count, f64 (&out)[4][4]);
void PhCoplanarityCoefficients4Portable(const SPhMovingPoint (*const (&lanes)[4])[4], u32 count, f64 (&out)[4][4]);
bool PhCoplanarityCoefficients4Avx(const SPhMovingPoint (*const (&lanes)[4])[4], u32 count, f64 (&out)[4][4]);
// The times in [0, 1) at which P, T0, T1 and T2 are coplanar, ascending, +infinity where there is none.
void PhCoplanarityRoots(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                        const SPhMovingPoint& t2, f64 out[3]);
// PhCoplanarityRoots from the coefficients PhCoplanarityCoefficients gives.
void PhCoplanarityRootsOf(const f64 (&coefficients)[4], f64 out[3]);
// True when at time t the point lies within 1e-4 of the triangle's plane and projects into the triangle; false
// for a degenerate triangle (|n|^2 <= 2^-23).
bool PhPointTriangleAtTime(f64 t, const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                           const SPhMovingPoint& t2);
// What PhPointTriangleAtTime works out on the way to a touch: the corners and the point at the time, the triangle's
// unit normal (corner order, not turned to a side), its plane's offset along it and the point's foot on the plane.
struct SPhPointOnTriangle
{
    CVector3 corners[3];
    CVector3 point;
    CVector3 normal;
    CVector3 projected;
    f32 offset;
};
// PhPointTriangleAtTime of m[0] against the triangle m[1..3] at time t, its work written to *out on a touch (out is
// left unspecified on a miss). Inline: the contact records' sweeps run it for every candidate past the reject.
inline bool PhPointOnTriangleAtTime(const SPhMovingPoint (&m)[4], f64 t, SPhPointOnTriangle* out)
{
    CVector3 at[3];
    for (u32 k = 0; k < 3; ++k)
        at[k] = PhPointAtTime(m[k + 1], t);
    const CVector3 q = PhPointAtTime(m[0], t);
    CVector3 n = Cross(at[1] - at[0], at[2] - at[0]);
    const f32 n2 = LengthSquared(n);
    // A triangle with |n|^2 at or below 2^-23 is degenerate.
    if (!(n2 > 1.1920929e-7f))
        return false;
    n = n * (1.0f / std::sqrt(n2));
    const f32 offset = Dot(n, at[0]);
    const f32 delta = Dot(n, q) - offset;
    if (!(std::fabs(delta) < kPhContactTolerance))
        return false;
    const CVector3 onPlane = q - n * delta;
    if (!PointInTriangleD(onPlane, at[0], at[1], at[2]))
        return false;
    for (u32 k = 0; k < 3; ++k)
        out->corners[k] = at[k];
    out->point = q;
    out->normal = n;
    out->projected = onPlane;
    out->offset = offset;
    return true;
}
// Four of those tests, lane k testing *lanes[k] at times[k]: bit k of the answer is lane k's touch, out[k] its work
// (unspecified on a miss). Lanes at and past count are not read. The AVX path (chosen at run time) holds one
// coordinate of the four lanes a register, each lane doing the one-lane test's arithmetic in its order (double
// precision four lanes a register, single precision in the lower half; no fused multiply-add), so it gives the same
// bits; PhPointOnTriangleAtTime4Avx returns false (out untouched) where AVX cannot run.
u32 PhPointOnTriangleAtTime4(const SPhMovingPoint (*const (&lanes)[4])[4], const f64 (&times)[4], u32 count,
                             SPhPointOnTriangle (&out)[4]);
u32 PhPointOnTriangleAtTime4Portable(const SPhMovingPoint (*const (&lanes)[4])[4], const f64 (&times)[4], u32 count,
                                     SPhPointOnTriangle (&out)[4]);
bool PhPointOnTriangleAtTime4Avx(const SPhMovingPoint (*const (&lanes)[4])[4], const f64 (&times)[4], u32 count,
                                 SPhPointOnTriangle (&out)[4], u32* mask);
// True when the moving point meets the moving triangle in the step: at a plane crossing (static triangle) or a
// coplanarity time, or at the end of the step.
bool PhSweepPointTriangle(const SPhMovingPoint& p, const SPhMovingPoint& t0, const SPhMovingPoint& t1,
                          const SPhMovingPoint& t2);
// The result of PhSegmentTriangleCrossing: the crossing point, the plane normal on the start's side, the segment
// parameter and the side the segment stays on (0 when it crosses).
struct SPhSegmentCrossing
{
    CVector3 point;
    CVector3 normal;
    f32 t;
    i64 side;
};
// True when segment SE passes the triangle's plane within h at a point inside the triangle (precise: double
// precision inside test); false for a degenerate triangle, a segment on one side moving away, or a crossing
// farther than h from the plane.
bool PhSegmentTriangleCrossing(const CVector3& s, const CVector3& e, f32 h, const CVector3& t0, const CVector3& t1,
                               const CVector3& t2, SPhSegmentCrossing* out, bool precise);
// v stretched along itself so that its distance from the axis line grows by h; zero when |axis|^2 < 2^-23 or
// when v lies within 2^-23 of the axis or is that short.
CVector3 PhRadialOffset(const CVector3& v, const CVector3& axis, f32 h);

// The closest point of segment P0P1 to X and its parameter in [0, 1] (P0 for a NaN projection).
CVector3 PhClosestPointOnSegment(const CVector3& p0, const CVector3& p1, const CVector3& x, f32* u);
// The closest points of lines p1 + s d1 and p2 + t d2 (|d2| > 0); s = 0 for parallel lines.
void PhClosestPointsOfLines(const CVector3& p1, const CVector3& d1, const CVector3& p2, const CVector3& d2,
                            CVector3* point1, CVector3* point2, f32* s, f32* t);
// The closest points of segments A0A1 and B0B1 with s, t clamped to [0, 1]; a segment shorter than 2^-22 is a
// point.
void PhClosestPointsOfSegments(const CVector3& a0, const CVector3& a1, const CVector3& b0, const CVector3& b1,
                               CVector3* pointA, CVector3* pointB, f32* s, f32* t);
// True when edges A and B come within 1e-4 of each other at time x; false when either is shorter than 2^-22.
bool PhEdgesTouchAtTime(f64 x, const SPhMovingPoint& a0, const SPhMovingPoint& a1, const SPhMovingPoint& b0,
                        const SPhMovingPoint& b1);
} // namespace NZyrEngine
