#pragma once

#include "base/types.h"
#include "numerics/vector.h"
#include "physics/dop18.h"

namespace NZyrEngine
{
struct CPhBody;

// The bounds margin of a particle, edge or triangle state (units on the axes; the diagonals get it x sqrt(2)).
inline constexpr f32 kPhFeatureMargin = 1e-4f;
inline constexpr f32 kPhFeatureDiagonalMargin = 1.4142135e-4f;
// The margin the cell-grid builder inflates a triangle by.
inline constexpr f32 kPhCellGridInflation = 8.9999994e-5f;

// The bounds of points[0..count) as a particle, edge or triangle state holds them: the points added in order, then
// grown by kPhFeatureMargin on x, y and z and kPhFeatureDiagonalMargin on the diagonals. The three axis groups
// run in vector lanes where SSE2 is there, with the portable path's bits.
void PhFeatureBounds(SPhDop18* out, const CVector3* points, u32 count);
// PhFeatureBounds through SPhDop18::AddPointPortable, one axis at a time: the portable path.
void PhFeatureBoundsPortable(SPhDop18* out, const CVector3* points, u32 count);

// The bounding sphere of a triangle state: the centroid of corners a, b and c, (a + b + c) x 0.33333, and the
// largest distance from it to a corner. In vector lanes where SSE2 is there, with the portable path's bits.
void PhTriangleSphere(const CVector3& a, const CVector3& b, const CVector3& c, CVector3* centre, f32* radius);
// PhTriangleSphere one component at a time: the portable path.
void PhTriangleSpherePortable(const CVector3& a, const CVector3& b, const CVector3& c, CVector3* centre, f32* radius);

// Moves each corner of triangle (P, Q, R) outward in its plane so that each side moves out by about margin: P' =
// P + e(P - R, P - Q) + e(P - Q, P - R), likewise for Q and R, all from the input corners; e is PhRadialOffset.
// A corner on the line of the other two (or a zero side) gets no push.
void PhInflateTriangle(CVector3* p, CVector3* q, CVector3* r, f32 margin);

// A query of PhSeparateSweepStartsFromTriangle: the body whose sweep starts move and a point on the side they go to.
struct SPhSeparationQuery
{
    CPhBody* body;
    CVector3 point;
};

// Moves every sweep start of query.body to at least 3e-4 in front of the plane of other's mesh triangle (at
// other's current positions), on the side of query.point; nothing when the pair filter refuses the two bodies or
// the triangle is degenerate.
void PhSeparateSweepStartsFromTriangle(const SPhSeparationQuery& query, CPhBody* other, u16 triangle);
} // namespace NZyrEngine
