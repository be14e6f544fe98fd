#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// Current point positions: the first point, the byte stride between points and the count.
struct SPointArray
{
    const CVector3* points;
    u64 stride;
    u64 count;
};

// Rest offsets from the shape's centre: the first offset and the byte stride; entry i pairs with point i
// (or with the i-th selected point).
struct SRestArray
{
    const CVector3* offsets;
    u64 stride;
};

// Which points take part: with no indices every point, unweighted; with indices the pairs
// (points[indices[i]], rest i), weighted by weights[i] when weights are given.
struct SPointSelection
{
    u64 count;
    const u16* indices;
    const f32* weights;
};

// Adds over every point p − centre paired with rest r: C[a][b] += r_a·p_b in the 3x3 part, k += r × p in the
// translation row.
void AccumulateRotationCovariance(CMatrix34* covariance, const CVector3& centre, const SPointArray& points,
                                  const SRestArray& rest);
// The same sums over a selection, each pair times its weight (1 without weights).
void AccumulateRotationCovarianceSelected(CMatrix34* covariance, const CVector3& centre, const SPointArray& points,
                                          const SRestArray& rest, const SPointSelection& selection);
// The rotation that best carries the rest offsets onto the points; warm-started from and updating basis.
CVector4* BestFitRotation(CVector4* out, const CVector3& centre, const SPointArray& points, const SRestArray& rest,
                          CMatrix44d* basis);
// BestFitRotation over a selection of the points.
CVector4* BestFitRotationSelected(CVector4* out, const CVector3& centre, const SPointArray& points,
                                  const SRestArray& rest, CMatrix44d* basis, const SPointSelection& selection);
// The best-fit rotation of a covariance: the eigenvector of the largest eigenvalue of the symmetric 4x4 quaternion
// matrix, solved in double precision from the previous basis.
CVector4* QuatFromMatrix34Eigen(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis);
// Cyclic Jacobi on a symmetric 4x4 matrix (upper triangle used): diagonalises it and turns the basis rows into its
// eigenvectors. Stops after a bounded number of sweeps, so non-finite input terminates too.
void JacobiEigen4(f64 a[16], CMatrix44d* basis);
// out = V·N for 4x4 double matrices; out may alias either.
void MultiplyMatrix44d(f64 out[16], const f64 v[16], const f64 n[16]);
// Modified Gram-Schmidt over the rows in the order 0, 1, 2, 3.
void OrthonormalizeRows44d(CMatrix44d* basis);
// Adds Apq[a][b] += w·r_a·p_b and Aqq[a][b] += w·r_a·r_b over the selection; returns Σw with weights, else the
// number of pairs.
f32 AccumulateShapeMatchingMatrices(CMatrix33* apq, CMatrix33* aqq, const CVector3& centre, const SPointArray& points,
                                    const SRestArray& rest, const SPointSelection& selection);
// The least-squares linear map A with r·A ≈ p − centre over the selection; the identity when the rest offsets span
// less than three dimensions.
CMatrix33* BestFitLinearTransform(CMatrix33* out, const CVector3& centre, const SPointArray& points,
                                  const SRestArray& rest, const SPointSelection& selection);
} // namespace NZyrEngine
