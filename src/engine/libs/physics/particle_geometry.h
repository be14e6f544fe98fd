#pragma once

#include "base/types.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"
#include "physics/dop18.h"
#include "physics/particle_moments.h"

namespace NZyrEngine
{
// A particle set between two states: element i is from_i (1 - t) + to_i t, per component in single precision.
// The body code builds it over the sweep starts (from) and the positions (to).
struct SPhLerpSpan
{
    SPhVec3Span from;
    SPhVec3Span to;
    f32 t = 1.0f;

    // Element i.
    CVector3 At(u64 i) const
    {
        const CVector3& a = from.At(i);
        const CVector3& b = to.At(i);
        const f32 s = 1.0f - t;
        return {a.x * s + b.x * t, a.y * s + b.y * t, a.z * s + b.z * t};
    }
};

// A strided list of triangles, each three u32 particle indices at the start of its record.
struct SPhTriangleSpan
{
    const void* data = nullptr;
    u64 stride = 12;
    u64 count = 0;

    // The three corner indices of triangle i.
    const u32* At(u64 i) const { return reinterpret_cast<const u32*>(static_cast<const u8*>(data) + i * stride); }
};

// The inertia tensor of the interpolated points about centre (unit masses times weights).
CMatrix33d* PhInertiaTensorLerp(CMatrix33d* out, const CVector3& centre, const SPhLerpSpan& points,
                                const SPhIndexWeights& subset);
// PhInertiaTensorLerp divided by the total weight (element count, index count or weight sum; zero for none).
CMatrix33d* PhNormalizedInertiaTensorLerp(CMatrix33d* out, const CVector3& centre, const SPhLerpSpan& points,
                                          const SPhIndexWeights& subset);
// PhInertiaTensor divided by the total weight.
CMatrix33d* PhNormalizedInertiaTensor(CMatrix33d* out, const CVector3& centre, const SPhVec3Span& points,
                                      const SPhIndexWeights& subset);
// The total area of the triangles (square units), summed in list order.
f32 PhTriangleArea(const SPhVec3Span& points, const SPhTriangleSpan& triangles);
// The 18-DOP of the points (weights ignored), grown by margin on x, y, z and margin x sqrt 2 on the diagonals;
// an empty set stays empty.
SPhDop18* PhBoundsDop(SPhDop18* out, const SPhVec3Span& points, f32 margin, const SPhIndexWeights& subset);
// The same over interpolated points.
SPhDop18* PhLerpBoundsDop(SPhDop18* out, const SPhLerpSpan& points, f32 margin, const SPhIndexWeights& subset);
// out = a (1 - t) + b t entry by entry; returns out.
CMatrix34* PhLerpMatrix34(CMatrix34* out, const CMatrix34& a, const CMatrix34& b, f32 t);
// The signed volume enclosed by the triangles: (1/6) sum (a - r).((b - r) x (c - r)), r = vertex reference.
f32 PhTriangleMeshVolume(const SPhVec3Span& vertices, const SPhTriangleSpan& triangles, u16 reference);
// out[outIndex] += (weight / 255) matrices[index], entry by entry; weight 0 does nothing.
void AccumulateWeightedMatrix34(CMatrix34* out, u64 outIndex, const CMatrix34* matrices, u64 index, u8 weight);
// v scaled to the given length; the zero vector when |v| <= 2^-23.
CVector3 PhScaleToLength(const CVector3& v, f32 length);
} // namespace NZyrEngine
