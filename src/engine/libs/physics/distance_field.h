#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
class CPhAssetMapper;

// A sampled distance field: a 3-D grid of f32 distances around a shape, used
// in place from the loaded asset. Samples are stored in 2 x 2 x 2 bricks: with
// bx = (nx + 1) / 2 and by = (ny + 1) / 2, sample (x, y, z) lies at
// 8 * (x/2 + bx * (y/2 + by * z/2)) + 4 * (z % 2) + 2 * (y % 2) + x % 2, so the
// eight samples of one interpolation sit in at most eight neighbouring bricks.
// The field answers directly inside [boundsMin, boundsMax) and walks towards
// the box from points outside it.
struct SPhDistanceField
{
    i32 size[3];
    u32 reserved;
    const f32* samples;
    u32 sampleCount;
    u32 reserved2;
    CVector3 boundsMin;
    CVector3 boundsMax;
    u8 reserved3[12];
    CVector3 invCell; // samples per unit length
    CVector3 offset;  // shift of the sample lattice
    u32 reserved4;

    // Points samples at the next sampleCount f32 of the stream's memory. 0, the stream's error, or a data error
    // (nothing attached) when a size is below 2 or sampleCount is short of the bricks the sizes need.
    ErrCode AttachSamples(CPhAssetMapper& in);
    // The trilinear distance at point (clamped onto the lattice). +inf for a field without samples.
    f32 Sample(const CVector3& point) const;
    // The normalised gradient at point (central or forward differences of 0.001) and the distance there; a
    // gradient shorter than 1.1920929e-7 gives a zero direction and +inf.
    void Gradient(const CVector3& point, CVector3* direction, f32* distance, bool central) const;
    // The distance and outward direction at point. Outside the box, six steps walk a point of the box towards
    // the surface and back towards point, and the distance there is extended by the way left to point; a flat
    // spot ends the walk early (its infinite distance is never stepped along). A zero direction and +inf where
    // the field gives none.
    f32 Distance(const CVector3& point, CVector3* direction, bool central) const;

    // The index of sample (x, y, z) in the brick layout.
    u64 SampleIndex(u32 x, u32 y, u32 z) const;
    // The number of samples the sizes need (whole bricks); 0 when a size is below 2 or the count overflows.
    u64 RequiredSamples() const;
};
static_assert(sizeof(SPhDistanceField) == 96);
} // namespace NZyrEngine
