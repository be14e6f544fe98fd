/*
 * Packs soft-body particles into grid cells around a predicted pose and unpacks them again, and
 * holds small conversions for entity records. WriteParticleRecord measures how far the particles
 * stray from Predict, sizes a grid to that, then stores one cell index for each.
 * DecodeParticleRecord repeats the prediction and adds the cell's offset. Both sides need the same
 * reference points, particle order, centre and orientation, since the record carries only the
 * scale, the grid and the indices.
 */
#include "game/qorvale/replay/replay_particles.h"

#include "game/qorvale/replay/replay_format.h"
#include "numerics/matrix.h"

#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Largest doubled deviation taken into account; beyond it the grid is meaningless anyway and the cube of three
// such values still fits an f32.
constexpr f32 kMaxSpread = 1.0e12f;
constexpr f64 kMaxCells = 4294967296.0;

CMatrix33 ScaledRotation(const SQorParticleFrame& frame)
{
    CMatrix33 m;
    QuatToMatrix33(&m, frame.orientation);
    for (f32& entry : m.m)
        entry *= frame.scale;
    return m;
}

CVector3 Predict(const CMatrix33& m, const CVector3& centre, const CVector3& reference)
{
    CVector3 p = reference;
    p.MulMatrix33(m);
    return p + centre;
}

f32 Deviation(f32 actual, f32 predicted)
{
    const f32 d = std::fabs(actual - predicted);
    // A non-finite deviation counts as 0, so one such coordinate does not stretch the grid for the
    // whole body.
    return std::isfinite(d) ? d : 0.0f;
}

u32 CellOf(f32 offset, u32 count, f32 cell)
{
    const f32 span = static_cast<f32>(count) * cell;
    f32 f = (offset + span / 2.0f) / span;
    if (!(f >= 0.0f))
        f = 0.0f;
    if (f > 1.0f)
        f = 1.0f;
    const f32 last = static_cast<f32>(count - 1);
    const f32 k = f * last;
    // For a large count, count - 1 can round up as an f32; returning the integer keeps the index
    // inside the grid.
    return k >= last ? count - 1 : static_cast<u32>(k);
}

u32 CountOf(f32 spread, f32 cell)
{
    const f32 n = spread / cell;
    if (!(n >= 1.0f))
        return 1;
    // Any count this large fails the cell-count test, which grows the cell until it fits.
    if (n >= 4294967040.0f)
        return 0xFFFFFFFFu;
    return static_cast<u32>(n);
}
} // namespace

CVector3 PredictParticle(const SQorParticleFrame& frame, const CVector3& reference)
{
    return Predict(ScaledRotation(frame), frame.centre, reference);
}

void WriteParticleRecord(u8* out, const SQorParticleFrame& frame, const CVector3* positions,
                         const CVector3* reference, u64 count)
{
    const CMatrix33 m = ScaledRotation(frame);
    // The 0.01 floor keeps the cell size above 0 when the particles sit exactly on their
    // predictions.
    f32 ex = 0.01f, ey = 0.01f, ez = 0.01f;
    for (u64 i = 0; i < count; ++i)
    {
        const CVector3 q = Predict(m, frame.centre, reference[i]);
        ex = std::fmax(ex, Deviation(positions[i].x, q.x));
        ey = std::fmax(ey, Deviation(positions[i].y, q.y));
        ez = std::fmax(ez, Deviation(positions[i].z, q.z));
    }
    ex = std::fmin(ex * 2.0f, kMaxSpread);
    ey = std::fmin(ey * 2.0f, kMaxSpread);
    ez = std::fmin(ez * 2.0f, kMaxSpread);
    // The cube of the factor is about 2^-32, so the box holds about 2^32 cells of this size.
    f32 cell = std::cbrt(ex * ey * ez) * kReplayCellFactor;
    // The counts are at least 1 (a zero count would leave the decoder nothing to divide by).
    u32 nx = CountOf(ex, cell), ny = CountOf(ey, cell), nz = CountOf(ez, cell);
    // An axis thinner than a cell is rounded up to one cell, which can push the product over the
    // limit. Spreads of 2000, 2000 and 0.02 give about 75450 x 75450 x 1, or 5.7e9 cells; two
    // steps of 10% bring that to about 3.9e9.
    while (static_cast<f64>(nx) * ny * nz >= kMaxCells)
    {
        cell *= 1.1f;
        nx = CountOf(ex, cell);
        ny = CountOf(ey, cell);
        nz = CountOf(ez, cell);
    }
    // An even count leaves 4 bytes after the last index: 4 particles use 36 of 40.
    std::memset(out, 0, 8 * GetParticleRecordUnits(count));
    SQorReplayParticleHeader header = {frame.scale, cell, {nx, ny, nz}};
    std::memcpy(out, &header, sizeof(header));
    for (u64 i = 0; i < count; ++i)
    {
        const CVector3 q = Predict(m, frame.centre, reference[i]);
        const u32 kx = CellOf(positions[i].x - q.x, nx, cell);
        const u32 ky = CellOf(positions[i].y - q.y, ny, cell);
        const u32 kz = CellOf(positions[i].z - q.z, nz, cell);
        const u32 index = (kz * ny + ky) * nx + kx;
        std::memcpy(out + sizeof(header) + 4 * i, &index, 4);
    }
}

bool DecodeParticleRecord(const u8* record, u64 recordBytes, const SQorParticleFrame& frame,
                          const CVector3* reference, CVector3* positions, u64 count, f32 weight)
{
    if (recordBytes < 8 * GetParticleRecordUnits(count))
        return false;
    SQorReplayParticleHeader header;
    std::memcpy(&header, record, sizeof(header));
    const u64 nx = header.counts[0], ny = header.counts[1], nz = header.counts[2];
    if (nx == 0 || ny == 0 || nz == 0)
        return false;
    const u64 layer = nx * ny;
    const u64 cells = layer * nz;
    // This separate pass is what leaves positions untouched on failure; checking inside the loop
    // below would move some particles first.
    for (u64 i = 0; i < count; ++i)
    {
        u32 index;
        std::memcpy(&index, record + sizeof(header) + 4 * i, 4);
        if (index >= cells)
            return false;
    }
    SQorParticleFrame decoded = frame;
    decoded.scale = header.scale;
    const CMatrix33 m = ScaledRotation(decoded);
    const f32 e = header.cell;
    const CVector3 half = {static_cast<f32>(nx) * e / 2.0f, static_cast<f32>(ny) * e / 2.0f,
                           static_cast<f32>(nz) * e / 2.0f};
    for (u64 i = 0; i < count; ++i)
    {
        u32 index;
        std::memcpy(&index, record + sizeof(header) + 4 * i, 4);
        // Undoes (kz ny + ky) nx + kx: with nx = 4 and ny = 3, index 17 gives kz = 1, ky = 1 and
        // kx = 1.
        const u64 inLayer = index % layer;
        const f32 kx = static_cast<f32>(inLayer % nx), ky = static_cast<f32>(inLayer / nx),
                  kz = static_cast<f32>(index / layer);
        const CVector3 offset = {(kx + 0.5f) * e - half.x, (ky + 0.5f) * e - half.y, (kz + 0.5f) * e - half.z};
        const CVector3 target = Predict(m, frame.centre, reference[i]) + offset;
        positions[i] = target * weight + positions[i] * (1.0f - weight);
    }
    return true;
}

CVector3 GetReplayRotationVector(const CVector4& q)
{
    const f64 d = std::sqrt(static_cast<f64>(q.x) * q.x + static_cast<f64>(q.y) * q.y + static_cast<f64>(q.z) * q.z);
    // For a tiny vector part the angle over its length tends to 2, so this avoids dividing by d.
    if (!(d > 1e-30))
        return {2.0f * q.x, 2.0f * q.y, 2.0f * q.z};
    const f64 k = 2.0 * std::atan2(d, static_cast<f64>(q.w)) / d;
    return {static_cast<f32>(q.x * k), static_cast<f32>(q.y * k), static_cast<f32>(q.z * k)};
}

u32 GetReplayPlayerShade(u32 level)
{
    // Level 0 gives 256, capped to 255; level 21 gives 170 and level 63 gives 0.
    f32 shade = (1.0f - static_cast<f32>(level) / 63.0f) * 256.0f;
    if (!(shade >= 0.0f))
        shade = 0.0f;
    if (shade > 255.0f)
        shade = 255.0f;
    return static_cast<u32>(shade);
}

u64 GetReplayEntityPrefixBytes(u32 flags)
{
    const u64 parms = (flags & kReplayEntityMaterialMask) >> kReplayEntityMaterialShift;
    // Flags 0x2800 mean a mesh mask and 2 parameters: 32 + 2 x 24 = 80 bytes.
    return ((flags & kReplayEntityMeshMask) != 0 ? kQorReplayMeshMaskBytes : 0) + parms * kQorReplayMaterialParmBytes;
}
} // namespace NZyrEngine
