// Soft-body particles quantised to one u32 each. The writer predicts every particle from the body's reference shape
// (R M + c, M the body's rotation scaled by its scale), takes the largest deviation per axis (at least 0.01),
// doubles it, and lays a grid of nx x ny x nz cells of edge E over that box around the prediction, where
// E = cbrt(ex ey ez) x 0.00061519584 and the cell count stays below 2^32. A particle's index is (kz ny + ky) nx + kx.
// Decoding puts the particle at the centre of its cell around the prediction, so it lands within E/2 per axis.
#pragma once

#include "base/types.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The factor of the cube root that gives the cell size.
constexpr f32 kReplayCellFactor = 0.00061519584f;

// Size of the particle record of a body of particleCount particles, in 8-byte units: (count + 6) / 2.
inline u64 GetParticleRecordUnits(u64 particleCount)
{
    return (particleCount + 6) / 2;
}

// The pose a particle record is written or decoded against: the body's scale, centre and orientation.
struct SQorParticleFrame
{
    f32 scale;
    CVector3 centre;
    CVector4 orientation;
};

// Quantises count particles into out (8 x GetParticleRecordUnits(count) bytes; the padding is zeroed). A particle
// with a non-finite coordinate counts as lying on its prediction.
void WriteParticleRecord(u8* out, const SQorParticleFrame& frame, const CVector3* positions,
                         const CVector3* reference, u64 count);

// Decodes a record of recordBytes bytes into count particles: each moves to weight of the way from where it is to
// its cell's centre around the prediction of frame (the record's own scale is used). False, with nothing changed,
// when the record is shorter than count particles need, when a cell count is 0, or when a cell index lies outside
// the grid.
bool DecodeParticleRecord(const u8* record, u64 recordBytes, const SQorParticleFrame& frame,
                          const CVector3* reference, CVector3* positions, u64 count, f32 weight);

// The rotation vector (axis times angle) of a unit quaternion, precise for small angles as well: the angle comes
// from atan2 of the vector part's length and w, where acos(w) would lose most digits near w = 1.
CVector3 GetReplayRotationVector(const CVector4& q);

// The predicted position of a reference point: reference x rotation(orientation) x scale + centre.
CVector3 PredictParticle(const SQorParticleFrame& frame, const CVector3& reference);
} // namespace NZyrEngine
