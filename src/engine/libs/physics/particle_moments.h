#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace NZyrEngine
{
// A read-only strided view of float3 values: element i is at data + i x stride. Empty: {null, 0, 0}.
struct SPhVec3Span
{
    const void* data = nullptr;
    u64 stride = 0;
    u64 count = 0;

    // The view of a packed array of n vectors (the empty view for n = 0).
    static SPhVec3Span Packed(const CVector3* v, u64 n) { return n != 0 ? SPhVec3Span{v, 12, n} : SPhVec3Span{}; }
    // Element i.
    const CVector3& At(u64 i) const
    {
        return *reinterpret_cast<const CVector3*>(static_cast<const u8*>(data) + i * stride);
    }
};

#if defined(__SSE2__)
// x, y, z of v in lanes 0-2 and 0 in lane 3, read without touching the four bytes after v (x and y through the
// may-alias integer vector type, so the read sees the floats stored there).
inline __m128 PhLoadXyz(const CVector3& v)
{
    return _mm_movelh_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&v.x))), _mm_load_ss(&v.z));
}
#endif

// An optional subset of a span. Null indices: every element in order with weight 1 (weights ignored); indices
// without weights: the listed elements with weight 1; indices with weights: the listed elements weighted.
struct SPhIndexWeights
{
    u64 count = 0;
    const u16* indices = nullptr;
    const f32* weights = nullptr;
};

// The sums of a rigid-motion fit: A = sum of w u r^T (row i, column j = w u_i r_j), s = sum of w (u x r).
struct SPhCovarianceAccumulator
{
    CMatrix33 A = {{0, 0, 0, 0, 0, 0, 0, 0, 0}};
    CVector3 s = {0, 0, 0};

    // Adds one pair: r (position about the centre) and u (reference point) with weight w.
    void Add(const CVector3& r, const CVector3& u, f32 w)
    {
        A.AccumulateWeightedOuterProduct(u, r, w);
        s.Add(w * Cross(u, r));
    }
};

// One run of fit pairs: pair j takes r = points[i] - centre for the subset's j-th element i (the j-th point
// without indices), u = scale · references[j] + offset and the weight w · subset.weights[j] (w · 1 for indices
// without weights, w alone without indices); count pairs without indices.
struct SPhFitPairs
{
    SPhVec3Span points;
    SPhVec3Span references;
    SPhIndexWeights subset;
    u64 count = 0;
    CVector3 centre = {0, 0, 0};
    f32 scale = 1.0f;
    CVector3 offset = {0, 0, 0};
    f32 w = 1.0f;
};
// Adds the pairs to acc in order (SPhCovarianceAccumulator::Add each), four floats at a time where the CPU has
// SSE2.
void PhAccumulateFitPairs(SPhCovarianceAccumulator* acc, const SPhFitPairs& pairs);
// PhAccumulateFitPairs one pair at a time: the portable path, equal to the vector one bit for bit.
void PhAccumulateFitPairsPortable(SPhCovarianceAccumulator* acc, const SPhFitPairs& pairs);

// Calls visit(element, weight) for every element of count that the subset selects, in order.
template <class TVisit> void PhForEachWeighted(u64 count, const SPhIndexWeights& subset, TVisit&& visit)
{
    if (subset.indices == nullptr)
    {
        for (u64 i = 0; i < count; ++i)
            visit(i, 1.0f);
        return;
    }
    for (u64 k = 0; k < subset.count; ++k)
        visit(u64(subset.indices[k]), subset.weights != nullptr ? subset.weights[k] : 1.0f);
}

// The inertia tensor about centre of the count points that pointAt(i) gives, under the subset rules: each term
// formed in single precision, summed in double, lower triangle copied from the upper one.
template <class TPointAt>
CMatrix33d* PhInertiaTensorOf(CMatrix33d* out, const CVector3& centre, u64 count, const SPhIndexWeights& subset,
                              TPointAt&& pointAt)
{
    f64 xx = 0.0, yy = 0.0, zz = 0.0, xy = 0.0, xz = 0.0, yz = 0.0;
    PhForEachWeighted(count, subset, [&](u64 i, f32 w) {
        const CVector3 r = pointAt(i) - centre;
        xx += static_cast<f64>(w * (r.y * r.y + r.z * r.z));
        yy += static_cast<f64>(w * (r.z * r.z + r.x * r.x));
        zz += static_cast<f64>(w * (r.y * r.y + r.x * r.x));
        xy += static_cast<f64>(-w * r.x * r.y);
        xz += static_cast<f64>(-w * r.x * r.z);
        yz += static_cast<f64>(-w * r.y * r.z);
    });
    *out = CMatrix33d{{xx, xy, xz, xy, yy, yz, xz, yz, zz}};
    return out;
}

// Every kernel makes one pass in element order (results repeat for a given order), reads through the stride and
// allocates nothing. Single-precision terms; the tensor sums are double because the tensor is inverted.

// The weighted mean of the points into *out (the zero vector for an empty set or a zero weight sum); returns out.
// Four floats at a time where the CPU has SSE2.
CVector3* PhWeightedCentroid(CVector3* out, const SPhVec3Span& points, const SPhIndexWeights& subset);
// PhWeightedCentroid one component at a time: the portable path, equal to the vector one bit for bit.
CVector3* PhWeightedCentroidPortable(CVector3* out, const SPhVec3Span& points, const SPhIndexWeights& subset);
// The inertia tensor of unit (times weight) point masses about centre into *out; returns out.
CMatrix33d* PhInertiaTensor(CMatrix33d* out, const CVector3& centre, const SPhVec3Span& points,
                            const SPhIndexWeights& subset);
// The angular momentum sum of w (x - centre) x v, times the inverse inertia (row vector convention); returns out.
CVector3* PhAngularVelocityFromMomentum(CVector3* out, const CVector3& centre, const CMatrix33d& inverseInertia,
                                        const SPhVec3Span& positions, const SPhVec3Span& velocities,
                                        const SPhIndexWeights& subset);
// The angular velocity (radians per unit of the velocities' time) that best explains the velocities as a rigid
// spin about the centroid; exactly zero when the tensor is singular (one particle, a line, coincident points).
// The subset restricts only the momentum sum; centre and tensor always cover every position.
CVector3* PhFitAngularVelocity(CVector3* out, const SPhVec3Span& positions, const SPhVec3Span& velocities,
                               const SPhIndexWeights& subset);
// Adds the inertia of point mass m at offset p: M += m (|p|^2 E - p p^T), in single precision.
void PhAddPointInertia(CMatrix33* inertia, const CVector3& p, f32 m);
// Adds one particle set to acc: r = position - centre, u = reference point + offset, weight mass (times w_k).
// With indices, matchIndices != 0 reads both arrays at index_k; 0 reads the references in list order.
void PhAccumulateCovariance(const CVector3& centre, const SPhVec3Span& positions, const SPhVec3Span& references,
                            const CVector3& referenceOffset, f32 mass, const SPhIndexWeights& subset, int matchIndices,
                            SPhCovarianceAccumulator* acc);
} // namespace NZyrEngine
