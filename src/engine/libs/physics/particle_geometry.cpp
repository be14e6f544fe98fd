/*
 * Computes inertia tensors, bounds, areas and volumes of particle sets and triangle meshes, and
 * blends matrices and vectors. The variants over interpolated points hand an accessor to the
 * shared routines, so each point is blended when it is read and no temporary array is built.
 * Normalized tensors are made in two steps, the plain weighted sum and then a division by the
 * total weight of the same subset. Nothing is kept between calls.
 */
#include "physics/particle_geometry.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
constexpr f32 kTinyLength = 1.1920929e-7f;

// The total weight of a subset over count elements, summed in double.
f64 TotalWeight(u64 count, const SPhIndexWeights& subset)
{
    // Without an index list each element counts as one, and without weights each index does.
    // Indices {4, 7} with weights {0.5, 0.25} total 0.75.
    if (subset.indices == nullptr)
        return static_cast<f64>(count);
    if (subset.weights == nullptr)
        return static_cast<f64>(subset.count);
    f64 sum = 0.0;
    for (u64 k = 0; k < subset.count; ++k)
        sum += subset.weights[k];
    return sum;
}

void Normalize(CMatrix33d* m, f64 total)
{
    // A zero total gives a zero tensor instead of a division by zero.
    const f64 inverse = total != 0.0 ? 1.0 / total : 0.0;
    for (f64& v : m->m)
        v *= inverse;
}

template <class TPointAt>
SPhDop18* BoundsOf(SPhDop18* out, u64 count, f32 margin, const SPhIndexWeights& subset, TPointAt&& pointAt)
{
    *out = SPhDop18();
    PhForEachWeighted(count, subset, [&](u64 i, f32) { out->AddPoint(pointAt(i)); });
    out->Grow(margin);
    return out;
}
} // namespace

CMatrix33d* PhInertiaTensorLerp(CMatrix33d* out, const CVector3& centre, const SPhLerpSpan& points,
                                const SPhIndexWeights& subset)
{
    return PhInertiaTensorOf(out, centre, points.to.count, subset, [&](u64 i) { return points.At(i); });
}

CMatrix33d* PhNormalizedInertiaTensorLerp(CMatrix33d* out, const CVector3& centre, const SPhLerpSpan& points,
                                          const SPhIndexWeights& subset)
{
    PhInertiaTensorLerp(out, centre, points, subset);
    Normalize(out, TotalWeight(points.to.count, subset));
    return out;
}

CMatrix33d* PhNormalizedInertiaTensor(CMatrix33d* out, const CVector3& centre, const SPhVec3Span& points,
                                      const SPhIndexWeights& subset)
{
    PhInertiaTensor(out, centre, points, subset);
    Normalize(out, TotalWeight(points.count, subset));
    return out;
}

f32 PhTriangleArea(const SPhVec3Span& points, const SPhTriangleSpan& triangles)
{
    f32 sum = 0.0f;
    for (u64 i = 0; i < triangles.count; ++i)
    {
        const u32* t = triangles.At(i);
        const CVector3& p0 = points.At(t[0]);
        // The cross product's length is twice the triangle's area, halved once at the end: legs of
        // 3 and 4 at a right angle add 12, for an area of 6.
        sum += Length(Cross(points.At(t[1]) - p0, points.At(t[2]) - p0));
    }
    return sum * 0.5f;
}

SPhDop18* PhBoundsDop(SPhDop18* out, const SPhVec3Span& points, f32 margin, const SPhIndexWeights& subset)
{
    return BoundsOf(out, points.count, margin, subset, [&](u64 i) { return points.At(i); });
}

SPhDop18* PhLerpBoundsDop(SPhDop18* out, const SPhLerpSpan& points, f32 margin, const SPhIndexWeights& subset)
{
    return BoundsOf(out, points.to.count, margin, subset, [&](u64 i) { return points.At(i); });
}

CMatrix34* PhLerpMatrix34(CMatrix34* out, const CMatrix34& a, const CMatrix34& b, f32 t)
{
    // Each entry is read before it is written, so out may be a or b. Blending entries does not in
    // general keep a rotation orthonormal.
    for (u32 i = 0; i < 12; ++i)
        out->m[i] = a.m[i] * (1.0f - t) + b.m[i] * t;
    return out;
}

f32 PhTriangleMeshVolume(const SPhVec3Span& vertices, const SPhTriangleSpan& triangles, u16 reference)
{
    if (reference >= vertices.count)
        return 0.0f;
    const CVector3 r = vertices.At(reference);
    f32 sum = 0.0f;
    for (u64 i = 0; i < triangles.count; ++i)
    {
        const u32* t = triangles.At(i);
        if (t[0] >= vertices.count || t[1] >= vertices.count || t[2] >= vertices.count)
            continue;
        // Each term is six times the signed volume of the tetrahedron from r to the triangle, so
        // reversing the winding flips the sign. Unit corners on x, y and z with r at the origin
        // add 1, giving 1/6.
        sum += Dot(vertices.At(t[0]) - r, Cross(vertices.At(t[1]) - r, vertices.At(t[2]) - r));
    }
    return sum * (1.0f / 6.0f);
}

void AccumulateWeightedMatrix34(CMatrix34* out, u64 outIndex, const CMatrix34* matrices, u64 index, u8 weight)
{
    if (weight == 0)
        return;
    // The sum builds on what out already holds; weights 51 and 204 contribute 0.2 and 0.8.
    const f32 w = static_cast<f32>(weight) / 255.0f;
    for (u32 i = 0; i < 12; ++i)
        out[outIndex].m[i] += w * matrices[index].m[i];
}

CVector3 PhScaleToLength(const CVector3& v, f32 length)
{
    const f32 l = Length(v);
    // Written as a negated comparison so that a NaN length also yields the zero vector.
    if (!(l > kTinyLength))
        return {0.0f, 0.0f, 0.0f};
    return v * (length / l);
}
} // namespace NZyrEngine
