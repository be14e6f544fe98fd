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
// The largest ratio |m_ij| / (d_k - d_j) for which QuatFromMatrix34EigenWarm answers from the basis it is given.
constexpr f64 kEigenWarmRatio = 1e-3;
// QuatFromMatrix34Eigen for a fit whose rotation has changed little since its basis was last solved. With
// m = basis N basis^T, k its largest diagonal entry and g the least of d_k - d_j (j != k): when g > 0 and every
// off-diagonal |m_ij| is at most kEigenWarmRatio g, the answer is basis row k corrected to first order,
// b_k + sum_j m_jk / (d_k - d_j) b_j normalised (within a few kEigenWarmRatio^2 of the exact eigenvector, plus
// single-precision rounding: this branch works in floats), and the basis is left as it is: no orthonormalisation
// and no Jacobi sweep. Otherwise the answer and the basis update are QuatFromMatrix34Eigen's, bit for bit.
// Returns true when it took the first branch. The basis is taken to be orthonormal, as both forms leave it (the
// identity to start with); a basis that is not and still nearly diagonalises N is not caught.
bool QuatFromMatrix34EigenWarm(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis);
// QuatFromMatrix34EigenWarm in the baseline encoding, which it takes on machines with neither AVX-512 nor AVX2 (with
// them, it runs the same operations sixteen or eight lanes at a time): the same answer, basis and result to the bit.
bool QuatFromMatrix34EigenWarmPortable(CVector4* out, const CMatrix34& covariance, CMatrix44d* basis);
// Cyclic Jacobi on a symmetric 4x4 matrix (upper triangle used): diagonalises it and turns the basis rows into its
// eigenvectors. Stops after a bounded number of sweeps, so non-finite input terminates too.
void JacobiEigen4(f64 a[16], CMatrix44d* basis);
// The most lanes JacobiEigen4Lanes takes in one call.
constexpr u32 kEigenLanes = 8;
// JacobiEigen4 on up to kEigenLanes matrices at once, each with its own basis (all distinct): every matrix and basis
// comes out as from a call of its own, to the bit, with the calls' chains of operations interleaved.
void JacobiEigen4Lanes(f64* const a[], CMatrix44d* const basis[], u32 count);
// QuatFromMatrix34Eigen on count fits at once, each with its own basis (all distinct, and none an out or a
// covariance): every answer and basis as from a call of its own, to the bit, their Jacobi sweeps interleaved.
void QuatFromMatrix34EigenLanes(CVector4* const out[], const CMatrix34* const covariance[], CMatrix44d* const basis[],
                                u32 count);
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
