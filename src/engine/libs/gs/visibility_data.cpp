#include "gs/visibility_data.h"

#include "containers/error.h"
#include "io/mem_stream.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// Cells of every volume, or a data error for a grid or volume that cannot be used.
ErrCode CountCells(const SGVisibilityData& data, u64* cells)
{
    if (data.grids.Count() != data.volumes.Count())
        return ZYR_RAISE(kDataError, "Visibility data has %llu grids for %llu volumes",
                         static_cast<unsigned long long>(data.grids.Count()),
                         static_cast<unsigned long long>(data.volumes.Count()));
    u64 total = 0;
    for (u64 v = 0; v < data.volumes.Count(); ++v)
    {
        const CVector3 half = data.volumes[v].HalfExtents();
        for (f32 h : {half.x, half.y, half.z})
            if (!(h > 0.0f) || !std::isfinite(h))
                return ZYR_RAISE(kDataError, "Visibility volume %llu has a half extent of %g",
                                 static_cast<unsigned long long>(v), static_cast<double>(h));
        u64 count = 1;
        for (u32 axis = 0; axis < 3; ++axis)
        {
            const u32 n = data.grids[v].Cells(axis);
            if (n == 0 || __builtin_mul_overflow(count, static_cast<u64>(n), &count))
                return ZYR_RAISE(kDataError, "Visibility volume %llu has a grid of %u cells on axis %u",
                                 static_cast<unsigned long long>(v), n, axis);
        }
        if (__builtin_add_overflow(total, count, &total))
            return ZYR_RAISE(kDataError, "Visibility data has too many cells");
    }
    *cells = total;
    return kOk;
}

// Whether a row array of count words holds a row of stride words for each of cells cells.
bool RowsCover(u64 count, u64 cells, u64 stride)
{
    u64 needed = 0;
    return !__builtin_mul_overflow(cells, stride, &needed) && needed <= count;
}

ErrCode CheckRows(const SGVisibilityData& data)
{
    u64 cells = 0;
    if (const ErrCode code = CountCells(data, &cells); code != kOk)
        return code;
    const u64 w = data.wordsPerCell;
    const struct
    {
        const char* name;
        u64 count;
        u64 factor;
    } rows[] = {{"A", data.rowsA.Count(), 1}, {"B", data.rowsB.Count(), data.factorRecords.Count()},
                {"C", data.rowsC.Count(), data.rowFactorC}};
    for (const auto& r : rows)
    {
        u64 stride = 0;
        if (__builtin_mul_overflow(w, r.factor, &stride) || !RowsCover(r.count, cells, stride))
            return ZYR_RAISE(kDataError, "Visibility rows %s hold %llu words, too few for %llu cells", r.name,
                             static_cast<unsigned long long>(r.count), static_cast<unsigned long long>(cells));
    }
    return kOk;
}

// The cell index along one axis: ⌊(l + h) / 2h × n⌋ clamped to [0, n − 1].
u32 AxisCell(f32 local, f32 half, u32 n)
{
    const f32 f = (local + half) / (2.0f * half) * static_cast<f32>(n);
    if (!(f > 0.0f))
        return 0;
    return f >= static_cast<f32>(n) ? n - 1 : static_cast<u32>(f);
}
} // namespace

ErrCode SGVisibilityData::Read(SGVisibilityData& data, CStream& stream)
{
    Clear(data);
    ErrCode code = AttachCountedArray(stream, data.rowsA);
    if (code == kOk)
        code = AttachCountedArray(stream, data.grids);
    if (code == kOk)
        code = AttachCountedArray(stream, data.volumes);
    if (code == kOk)
        code = AttachCountedArray(stream, data.items);
    if (code == kOk)
        code = AttachCountedArray(stream, data.rowsC);
    if (code == kOk)
        code = AttachCountedArray(stream, data.rowsB);
    if (code == kOk)
        code = AttachCountedArray(stream, data.factorRecords);
    if (code == kOk)
        code = stream.Read(sizeof data.header, data.header);
    if (code == kOk)
        code = stream.Read(sizeof data.wordsPerCell, &data.wordsPerCell);
    if (code == kOk)
        code = stream.Read(sizeof data.rowFactorC, &data.rowFactorC);
    if (code == kOk)
        code = CheckRows(data);
    if (code != kOk)
        Clear(data);
    return code;
}

void SGVisibilityData::Clear(SGVisibilityData& data)
{
    data.rowsA.Free();
    data.grids.Free();
    data.volumes.Free();
    data.items.Free();
    data.rowsC.Free();
    data.rowsB.Free();
    data.factorRecords.Free();
    for (u8& byte : data.header)
        byte = 0;
    data.wordsPerCell = 0;
    data.rowFactorC = 0;
}

bool SGVisibilityData::LocateCell(const SGVisibilityData& data, const CVector3& point, u32* volume, u64* cell)
{
    u64 base = 0;
    const u64 count = data.volumes.Count() < data.grids.Count() ? data.volumes.Count() : data.grids.Count();
    for (u64 v = 0; v < count; ++v)
    {
        const SGVisibilityVolume& box = data.volumes[v];
        const SGVisibilityGrid& grid = data.grids[v];
        const u64 nx = grid.Cells(0), ny = grid.Cells(1), nz = grid.Cells(2);
        const CVector3 p = box.Position();
        CVector3 local;
        QuatRotateVector(&local, CVector3{point.x - p.x, point.y - p.y, point.z - p.z}, QuatConjugate(box.Rotation()));
        const CVector3 h = box.HalfExtents();
        if (std::fabs(local.x) <= h.x && std::fabs(local.y) <= h.y && std::fabs(local.z) <= h.z)
        {
            const u64 x = AxisCell(local.x, h.x, static_cast<u32>(nx));
            const u64 y = AxisCell(local.y, h.y, static_cast<u32>(ny));
            const u64 z = AxisCell(local.z, h.z, static_cast<u32>(nz));
            *volume = static_cast<u32>(v);
            *cell = base + x + nx * (y + ny * z);
            return true;
        }
        base += nx * ny * nz;
    }
    return false;
}

ZYR_PRESENCE_TYPE_DEFINE(CGVisibilityResource)

CGVisibilityResource::~CGVisibilityResource()
{
    SGVisibilityData::Clear(m_data);
}

void CGVisibilityResource::Unload()
{
    SGVisibilityData::Clear(m_data);
}

ErrCode CGVisibilityResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return SGVisibilityData::Read(m_data, streams[kAssetVariantPrimary]);
}
} // namespace NZyrEngine
