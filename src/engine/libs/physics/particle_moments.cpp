/*
 * Sums over particle sets for rigid-body work: centroids, inertia tensors, angular velocities and
 * the covariance accumulator of a shape fit. Centroid and fit-pair sums each have a portable
 * version and, where SSE2 is available, a vector version with the same operations in the same
 * order, so a change to one needs the matching change in the other. The angular velocity fit
 * chains the pieces: centroid, tensor about it, determinant test, inverse, then momentum times
 * inverse. No state is kept between calls; results go to the caller's output or are added to the
 * caller's accumulator.
 */
#include "physics/particle_moments.h"

namespace NZyrEngine
{
namespace
{
// The determinant below which a double tensor counts as singular.
constexpr f64 kSingularDeterminant = 2.220446049250313e-16;

} // namespace

// Sums the selected points, then scales by the reciprocal of the weight sum. Weights 1 and 3 at x
// = 0 and x = 4 give sum 12 and total 4, so the mean is 12 · 0.25 = 3. Weights that cancel to a
// total of exactly zero take the same zero-vector result as an empty set.
CVector3* PhWeightedCentroidPortable(CVector3* out, const SPhVec3Span& points, const SPhIndexWeights& subset)
{
    CVector3 sum = {0.0f, 0.0f, 0.0f};
    f32 total = 0.0f;
    if (subset.indices == nullptr)
    {
        for (u64 i = 0; i < points.count; ++i)
            sum.Add(points.At(i));
        total = static_cast<f32>(points.count);
    }
    else if (subset.weights == nullptr)
    {
        for (u64 k = 0; k < subset.count; ++k)
            sum.Add(points.At(subset.indices[k]));
        total = static_cast<f32>(subset.count);
    }
    else
    {
        for (u64 k = 0; k < subset.count; ++k)
        {
            sum.Add(subset.weights[k] * points.At(subset.indices[k]));
            total += subset.weights[k];
        }
    }
    // The mean of nothing is the zero vector rather than a division by zero.
    *out = total != 0.0f ? sum * (1.0f / total) : CVector3{0.0f, 0.0f, 0.0f};
    return out;
}

#if defined(__SSE2__)
CVector3* PhWeightedCentroid(CVector3* out, const SPhVec3Span& points, const SPhIndexWeights& subset)
{
    // Lanes 0-2 take the portable path's sums in its order; lane 3 is never read.
    __m128 sum = _mm_setzero_ps();
    f32 total = 0.0f;
    if (subset.indices == nullptr)
    {
        const u8* p = static_cast<const u8*>(points.data);
        // Shared by both loops below, so the second resumes where the wide loads stop. With 5
        // packed points the last wide load covers bytes 36 to 51 of 60.
        u64 i = 0;
        // With a stride of at least 12 the 16 bytes at a point other than the last end within the next one.
        if (points.stride >= 12)
        {
            // Unrolled: the same additions in the same order, with a quarter of the loop's counting steps.
#pragma GCC unroll 4
            for (; i + 1 < points.count; ++i)
                sum = _mm_add_ps(sum, _mm_loadu_ps(reinterpret_cast<const f32*>(p + i * points.stride)));
        }
        // Takes the last point, or every point when the stride is below 12. PhLoadXyz reads just
        // 12 bytes, so nothing beyond the final element is touched.
        for (; i < points.count; ++i)
            sum = _mm_add_ps(sum, PhLoadXyz(points.At(i)));
        total = static_cast<f32>(points.count);
    }
    else if (subset.weights == nullptr)
    {
        for (u64 k = 0; k < subset.count; ++k)
            sum = _mm_add_ps(sum, PhLoadXyz(points.At(subset.indices[k])));
        total = static_cast<f32>(subset.count);
    }
    else
    {
        for (u64 k = 0; k < subset.count; ++k)
        {
            const f32 w = subset.weights[k];
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w), PhLoadXyz(points.At(subset.indices[k]))));
            total += w;
        }
    }
    // The mean of nothing is the zero vector rather than a division by zero.
    if (total == 0.0f)
    {
        *out = {0.0f, 0.0f, 0.0f};
        return out;
    }
    // x and y in one store, z from the upper half.
    const __m128 mean = _mm_mul_ps(sum, _mm_set1_ps(1.0f / total));
    _mm_storel_pi(reinterpret_cast<__m64*>(&out->x), mean);
    // Writes four bytes only; a full four-lane store would overwrite whatever follows the 12-byte
    // vector.
    _mm_store_ss(&out->z, _mm_movehl_ps(mean, mean));
    return out;
}
#else
CVector3* PhWeightedCentroid(CVector3* out, const SPhVec3Span& points, const SPhIndexWeights& subset)
{
    return PhWeightedCentroidPortable(out, points, subset);
}
#endif

void PhAccumulateFitPairsPortable(SPhCovarianceAccumulator* acc, const SPhFitPairs& pairs)
{
    const u64 n = pairs.subset.indices != nullptr ? pairs.subset.count : pairs.count;
    for (u64 j = 0; j < n; ++j)
    {
        // Only the points go through the index list; references are read by pair number. With
        // indices {4, 7}, pair 1 joins points[7] to references[1].
        const u64 i = pairs.subset.indices != nullptr ? pairs.subset.indices[j] : j;
        const f32 w = pairs.subset.indices == nullptr
                          ? pairs.w
                          : pairs.w * (pairs.subset.weights != nullptr ? pairs.subset.weights[j] : 1.0f);
        acc->Add(pairs.points.At(i) - pairs.centre, pairs.scale * pairs.references.At(j) + pairs.offset, w);
    }
}

#if defined(__SSE2__)
void PhAccumulateFitPairs(SPhCovarianceAccumulator* acc, const SPhFitPairs& pairs)
{
    // Each lane takes the portable path's products and sums in its order: row k of A gains (w·u_k)·r, s gains
    // w·((u_yzx·r_zxy) - (u_zxy·r_yzx)); lane 3 is never read.
    const u64 n = pairs.subset.indices != nullptr ? pairs.subset.count : pairs.count;
    // Leaves the accumulator untouched, without a round trip through the registers.
    if (n == 0)
        return;
    f32* m = acc->A.m;
    // The rows start from the accumulator's present values rather than zero, so successive runs
    // add up in one accumulator.
    __m128 row0 = _mm_setr_ps(m[0], m[1], m[2], 0.0f);
    __m128 row1 = _mm_setr_ps(m[3], m[4], m[5], 0.0f);
    __m128 row2 = _mm_setr_ps(m[6], m[7], m[8], 0.0f);
    __m128 s = PhLoadXyz(acc->s);
    const __m128 centre = PhLoadXyz(pairs.centre);
    const __m128 offset = PhLoadXyz(pairs.offset);
    const __m128 scale = _mm_set1_ps(pairs.scale);
    for (u64 j = 0; j < n; ++j)
    {
        const u64 i = pairs.subset.indices != nullptr ? pairs.subset.indices[j] : j;
        const f32 wj = pairs.subset.indices == nullptr
                           ? pairs.w
                           : pairs.w * (pairs.subset.weights != nullptr ? pairs.subset.weights[j] : 1.0f);
        const __m128 r = _mm_sub_ps(PhLoadXyz(pairs.points.At(i)), centre);
        const __m128 u = _mm_add_ps(_mm_mul_ps(scale, PhLoadXyz(pairs.references.At(j))), offset);
        const __m128 w = _mm_set1_ps(wj);
        // The weight is multiplied into u before r. Regrouping the product could round differently
        // and break the exact match with the portable path.
        const __m128 wu = _mm_mul_ps(w, u);
        row0 = _mm_add_ps(row0, _mm_mul_ps(_mm_shuffle_ps(wu, wu, _MM_SHUFFLE(0, 0, 0, 0)), r));
        row1 = _mm_add_ps(row1, _mm_mul_ps(_mm_shuffle_ps(wu, wu, _MM_SHUFFLE(1, 1, 1, 1)), r));
        row2 = _mm_add_ps(row2, _mm_mul_ps(_mm_shuffle_ps(wu, wu, _MM_SHUFFLE(2, 2, 2, 2)), r));
        // These shuffles rotate (x, y, z) to (y, z, x) and (z, x, y). For u = (1, 0, 0) and r =
        // (0, 1, 0) the difference of products is (0, 0, 1), which is u × r.
        const __m128 uYzx = _mm_shuffle_ps(u, u, _MM_SHUFFLE(3, 0, 2, 1));
        const __m128 uZxy = _mm_shuffle_ps(u, u, _MM_SHUFFLE(3, 1, 0, 2));
        const __m128 rYzx = _mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 0, 2, 1));
        const __m128 rZxy = _mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 1, 0, 2));
        const __m128 cross = _mm_sub_ps(_mm_mul_ps(uYzx, rZxy), _mm_mul_ps(uZxy, rYzx));
        // Weights the finished cross product, as Add does; reusing wu here would change the
        // rounding.
        s = _mm_add_ps(s, _mm_mul_ps(w, cross));
    }
    // The matrix rows are three floats apart, so a direct four-lane store would spill into the
    // next row. The aligned buffer lets lane 3 be dropped.
    alignas(16) f32 lanes[4];
    _mm_store_ps(lanes, row0);
    m[0] = lanes[0], m[1] = lanes[1], m[2] = lanes[2];
    _mm_store_ps(lanes, row1);
    m[3] = lanes[0], m[4] = lanes[1], m[5] = lanes[2];
    _mm_store_ps(lanes, row2);
    m[6] = lanes[0], m[7] = lanes[1], m[8] = lanes[2];
    _mm_store_ps(lanes, s);
    acc->s = {lanes[0], lanes[1], lanes[2]};
}
#else
void PhAccumulateFitPairs(SPhCovarianceAccumulator* acc, const SPhFitPairs& pairs)
{
    PhAccumulateFitPairsPortable(acc, pairs);
}
#endif

CMatrix33d* PhInertiaTensor(CMatrix33d* out, const CVector3& centre, const SPhVec3Span& points,
                            const SPhIndexWeights& subset)
{
    return PhInertiaTensorOf(out, centre, points.count, subset, [&](u64 i) { return points.At(i); });
}

CVector3* PhAngularVelocityFromMomentum(CVector3* out, const CVector3& centre, const CMatrix33d& inverseInertia,
                                        const SPhVec3Span& positions, const SPhVec3Span& velocities,
                                        const SPhIndexWeights& subset)
{
    CVector3 l = {0.0f, 0.0f, 0.0f};
    PhForEachWeighted(positions.count, subset,
                    [&](u64 i, f32 w) { l.Add(w * Cross(positions.At(i) - centre, velocities.At(i))); });
    // Row vector times matrix: output component k sums l_i · m[3i + k]. The products are formed in
    // double and narrowed once at the end.
    const f64* m = inverseInertia.m;
    const f64 lx = l.x, ly = l.y, lz = l.z;
    *out = {static_cast<f32>(lx * m[0] + ly * m[3] + lz * m[6]), static_cast<f32>(lx * m[1] + ly * m[4] + lz * m[7]),
            static_cast<f32>(lx * m[2] + ly * m[5] + lz * m[8])};
    return out;
}

CVector3* PhFitAngularVelocity(CVector3* out, const SPhVec3Span& positions, const SPhVec3Span& velocities,
                               const SPhIndexWeights& subset)
{
    CVector3 c;
    // The empty subset selects every position, whatever subset the caller gave for the momentum.
    PhWeightedCentroid(&c, positions, {});
    CMatrix33d inertia;
    PhInertiaTensor(&inertia, c, positions, {});
    const f64 det = CMatrix33d::Determinant(inertia);
    // Written as a negated comparison so that a NaN determinant also yields zero. Two points at x
    // = ±1 give a tensor diagonal of 0, 2, 2, hence determinant 0 and no spin.
    if (!(det > kSingularDeterminant || det < -kSingularDeterminant))
    {
        *out = {0.0f, 0.0f, 0.0f};
        return out;
    }
    CMatrix33d inverse;
    CMatrix33d::InverseWithDeterminant(inertia, &inverse, det);
    return PhAngularVelocityFromMomentum(out, c, inverse, positions, velocities, subset);
}

void PhAddPointInertia(CMatrix33* inertia, const CVector3& p, f32 m)
{
    const f32 v[3] = {p.x, p.y, p.z};
    // For p = (1, 2, 3) and m = 2 this is 28; the first diagonal entry then gains 28 - 2 = 26,
    // which is m(y² + z²), and the xy entry gains -4.
    const f32 square = m * LengthSquared(p);
    for (u32 i = 0; i < 3; ++i)
        for (u32 j = 0; j < 3; ++j)
            inertia->m[i * 3 + j] += (i == j ? square : 0.0f) - m * v[i] * v[j];
}

void PhAccumulateCovariance(const CVector3& centre, const SPhVec3Span& positions, const SPhVec3Span& references,
                            const CVector3& referenceOffset, f32 mass, const SPhIndexWeights& subset, int matchIndices,
                            SPhCovarianceAccumulator* acc)
{
    if (subset.indices == nullptr)
    {
        // Without indices both arrays advance together, and neither matchIndices nor the subset's
        // weights have an effect.
        for (u64 k = 0; k < positions.count; ++k)
            acc->Add(positions.At(k) - centre, references.At(k) + referenceOffset, mass);
        return;
    }
    for (u64 k = 0; k < subset.count; ++k)
    {
        const u64 i = subset.indices[k];
        const f32 w = subset.weights != nullptr ? mass * subset.weights[k] : mass;
        // With indices {5, 9}, step k = 1 reads position 9 and either reference 9 (matchIndices
        // nonzero) or reference 1. The reference array must therefore cover the largest index in
        // the first case, but only the list's length in the second.
        acc->Add(positions.At(i) - centre, references.At(matchIndices != 0 ? i : k) + referenceOffset, w);
    }
}
} // namespace NZyrEngine
