/*
 * Attaches a sampled distance field to its stored values and answers distance and direction
 * queries on them. The sizes and sampleCount must be set before AttachSamples, which checks them
 * through RequiredSamples and points samples into the stream's memory. Queries end in Sample,
 * which finds eight corners through SampleIndex and blends them. Gradient differences nearby
 * samples, and Distance uses it once inside the box or repeatedly on a walk from outside. While
 * samples is null, Sample gives +infinity, which Gradient and Distance pass on with a zero
 * direction.
 */
#include "physics/distance_field.h"

#include "containers/error.h"
#include "numerics/vector_axis.h"
#include "physics/item_descriptors.h"

#include <cmath>
#include <limits>

namespace NZyrEngine
{
namespace
{
constexpr f32 kEpsilon = 1.1920929e-7f;
// Measured in the units of the query point, not in lattice cells.
constexpr f32 kStep = 0.001f;
constexpr f32 kInfinity = std::numeric_limits<f32>::infinity();
constexpr u32 kWalkSteps = 6;

} // namespace

u64 SPhDistanceField::RequiredSamples() const
{
    u64 bricks = 1;
    for (i32 n : size)
    {
        if (n < 2)
            return 0;
        // Odd sizes round up to a whole brick: 5 x 4 x 2 takes 3 * 2 * 1 = 6 bricks, so 48
        // samples. Widening before the + 1 keeps the largest i32 from overflowing.
        if (__builtin_mul_overflow(bricks, static_cast<u64>((static_cast<i64>(n) + 1) / 2), &bricks))
            return 0;
    }
    u64 total = 0;
    return __builtin_mul_overflow(bricks, 8ull, &total) ? 0 : total;
}

ErrCode SPhDistanceField::AttachSamples(CPhAssetMapper& in)
{
    const u64 required = RequiredSamples();
    if (required == 0 || sampleCount < required)
        return ZYR_RAISE(kDataError, "Distance field of %d x %d x %d samples needs %llu stored samples, has %u",
                         size[0], size[1], size[2], static_cast<unsigned long long>(required), sampleCount);
    // Maps the full stored count, which may exceed the required one; samples is set only after
    // success.
    void* mapped = nullptr;
    if (const ErrCode code = in.Map(sampleCount, sizeof(f32), alignof(f32), &mapped); code != kOk)
        return code;
    samples = static_cast<const f32*>(mapped);
    return kOk;
}

u64 SPhDistanceField::SampleIndex(u32 x, u32 y, u32 z) const
{
    const u64 bx = static_cast<u64>((static_cast<i64>(size[0]) + 1) / 2);
    const u64 by = static_cast<u64>((static_cast<i64>(size[1]) + 1) / 2);
    // With sizes 5 x 4 x 2, bx is 3 and sample (3, 2, 1) is in brick 1 + 3 * 1 = 4, at index 32 +
    // 4 + 0 + 1 = 37.
    return 8 * (x / 2 + bx * (y / 2 + by * (z / 2))) + 4 * (z % 2) + 2 * (y % 2) + (x % 2);
}

f32 SPhDistanceField::Sample(const CVector3& point) const
{
    if (samples == nullptr)
        return kInfinity;
    u32 cell[3];
    f32 frac[3];
    for (u32 axis = 0; axis < 3; ++axis)
    {
        const f32 last = static_cast<f32>(size[axis] - 1);
        // The + 1 puts boundsMin + offset at lattice coordinate 1, leaving one layer of samples
        // below it.
        f32 u = (VectorAxis(point, axis) - VectorAxis(offset, axis) - VectorAxis(boundsMin, axis)) *
                    VectorAxis(invCell, axis) +
                1.0f;
        // Written so that a NaN lands on 0.
        u = u > 0.0f ? (u < last ? u : last) : 0.0f;
        f32 i = std::floor(u);
        f32 f = u - i;
        // The top sample has no neighbour above it, so the cell before it is used at full weight:
        // for size 5, u = 4 becomes cell 3 with fraction 1, and cell + 1 stays in range.
        if (i >= last)
        {
            i = last - 1.0f;
            f = 1.0f;
        }
        cell[axis] = static_cast<u32>(i);
        frac[axis] = f;
    }
    f32 corner[2][2][2];
    for (u32 dz = 0; dz < 2; ++dz)
        for (u32 dy = 0; dy < 2; ++dy)
            for (u32 dx = 0; dx < 2; ++dx)
                corner[dz][dy][dx] = samples[SampleIndex(cell[0] + dx, cell[1] + dy, cell[2] + dz)];
    f32 alongY[2];
    for (u32 dz = 0; dz < 2; ++dz)
    {
        f32 alongX[2];
        for (u32 dy = 0; dy < 2; ++dy)
            alongX[dy] = corner[dz][dy][0] * (1.0f - frac[0]) + corner[dz][dy][1] * frac[0];
        alongY[dz] = alongX[0] * (1.0f - frac[1]) + alongX[1] * frac[1];
    }
    return alongY[0] * (1.0f - frac[2]) + alongY[1] * frac[2];
}

void SPhDistanceField::Gradient(const CVector3& point, CVector3* direction, f32* distance, bool central) const
{
    const f32 d = Sample(point);
    CVector3 g = {0.0f, 0.0f, 0.0f};
    for (u32 axis = 0; axis < 3; ++axis)
    {
        CVector3 ahead = point;
        SetVectorAxis(&ahead, axis, VectorAxis(point, axis) + kStep);
        f32 difference;
        if (central)
        {
            CVector3 behind = point;
            SetVectorAxis(&behind, axis, VectorAxis(point, axis) - kStep);
            difference = Sample(ahead) - Sample(behind);
        }
        else
            difference = Sample(ahead) - d;
        SetVectorAxis(&g, axis, difference);
    }
    // The differences are not divided by the step, since normalising cancels the scale, but the
    // threshold applies to the raw length. Missing samples give infinity minus infinity, a NaN
    // that fails this test.
    const f32 length = Length(g);
    if (length >= kEpsilon && std::isfinite(length))
    {
        *direction = g * (1.0f / length);
        *distance = d;
        return;
    }
    *direction = {0.0f, 0.0f, 0.0f};
    *distance = kInfinity;
}

f32 SPhDistanceField::Distance(const CVector3& point, CVector3* direction, bool central) const
{
    bool inside = true;
    CVector3 q = point;
    for (u32 axis = 0; axis < 3; ++axis)
    {
        const f32 p = VectorAxis(point, axis);
        const f32 lo = VectorAxis(boundsMin, axis);
        const f32 hi = VectorAxis(boundsMax, axis);
        inside = inside && p >= lo && p < hi;
        SetVectorAxis(&q, axis, p < lo ? lo : (p > hi ? hi : p));
    }
    if (inside)
    {
        f32 distance;
        Gradient(point, direction, &distance, central);
        return distance;
    }
    // Leaving the loop early keeps the q reached so far, at first the point clamped to the box,
    // and the result is still built from it.
    for (u32 step = 0; step < kWalkSteps; ++step)
    {
        CVector3 n;
        f32 d;
        Gradient(q, &n, &d, central);
        // A flat spot gives no direction to follow.
        if (!std::isfinite(d))
            break;
        const CVector3 start = q - n * d;
        const CVector3 span = point - start;
        // Finds the first box plane met between start and point. On one axis with box 0 to 10,
        // start 4 and point 16, the planes give t = -1/3 and 0.5, so q lands on 10. With no
        // crossing, s stays 1 and q becomes point.
        f32 s = 1.0f;
        for (u32 axis = 0; axis < 3; ++axis)
        {
            const f32 v = VectorAxis(span, axis);
            if (v == 0.0f)
                continue;
            for (f32 plane : {VectorAxis(boundsMin, axis), VectorAxis(boundsMax, axis)})
            {
                const f32 t = (plane - VectorAxis(start, axis)) / v;
                if (t >= 0.0f && t < s)
                    s = t;
            }
        }
        q = start + span * s;
    }
    const CVector3 away = point - q;
    const f32 r = Length(away);
    f32 distance = Sample(q) + r;
    CVector3 dir;
    // With q practically on point, away has no usable direction, so the gradient supplies it.
    if (r < kEpsilon)
    {
        f32 unused;
        Gradient(q, &dir, &unused, central);
    }
    else
        dir = away * (1.0f / r);
    // The negated compare also rejects a NaN distance.
    if (Length(dir) <= kEpsilon || !(distance < kInfinity))
    {
        *direction = {0.0f, 0.0f, 0.0f};
        return kInfinity;
    }
    *direction = dir;
    return distance;
}
} // namespace NZyrEngine
