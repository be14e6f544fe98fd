#pragma once

// The cell walk of CPhBroadPhase (included by broad_phase.h).
#include "physics/spatial_hash.h"

namespace NZyrEngine
{
template <class THolds, class TVisit>
void CPhBroadPhase::WalkCellsWhere(const CPhSpatialHash& lattice, const SPhDop18& dop,
                                   const CPhSpatialHash* const* grids, u32 gridCount, THolds&& holds, TVisit&& visit)
{
    const f32 size = lattice.GetCellSize();
    if (!(size > 0.0f))
        return;
    const f32 inverse = 1.0f / size;
    const CVector3& o = lattice.GetOrigin();
    const f32 origin[3] = {o.x, o.y, o.z};
    i64 lo[3];
    i64 hi[3];
    f64 cells = 1.0;
    for (u32 a = 0; a < 3; ++a)
    {
        if (!CellIndex(dop.min[a], origin[a], inverse, &lo[a]) || !CellIndex(dop.max[a], origin[a], inverse, &hi[a]) ||
            hi[a] < lo[a])
            return;
        cells *= static_cast<f64>(hi[a] - lo[a] + 1);
    }
    u64 records = 0;
    for (u32 g = 0; g < gridCount; ++g)
        records += grids[g] != nullptr ? grids[g]->GetCellCount() : 0;
    // Every cell of the range overlaps the DOP's box on x, y and z; only diagonals that cut into it need a test,
    // and not even then when the range's extreme cells clear every axis by more than rounding (every cell's test
    // would pass).
    const i32 low[3] = {static_cast<i32>(lo[0]), static_cast<i32>(lo[1]), static_cast<i32>(lo[2])};
    const i32 high[3] = {static_cast<i32>(hi[0]), static_cast<i32>(hi[1]), static_cast<i32>(hi[2])};
    const bool cut = CPhSpatialHash::DiagonalsCut(dop) && !lattice.RangeSurelyMeets(dop, low, high);
    auto passes = [&](i64 x, i64 y, i64 z)
    {
        return !cut ||
               SPhDop18::Overlaps(lattice.CellDop(static_cast<i32>(x), static_cast<i32>(y), static_cast<i32>(z)), dop);
    };
    if (cells <= static_cast<f64>(records))
    {
        for (i64 z = lo[2]; z <= hi[2]; ++z)
            for (i64 y = lo[1]; y <= hi[1]; ++y)
                for (i64 x = lo[0]; x <= hi[0]; ++x)
                {
                    const SPhGridCellKey key{static_cast<i32>(x), static_cast<i32>(y), static_cast<i32>(z), -1};
                    if (holds(key) && passes(x, y, z))
                        visit(key);
                }
        return;
    }
    // More cells than records: only the cells that exist can hold items.
    for (u32 g = 0; g < gridCount; ++g)
    {
        if (grids[g] == nullptr)
            continue;
        for (const SPhGridCell& cell : grids[g]->GetCells())
        {
            const SPhGridCellKey& k = cell.key;
            if (cell.first == CPhSpatialHash::kNone || cell.first == CPhSpatialHash::kFreeRecord || k.x < lo[0] ||
                k.x > hi[0] || k.y < lo[1] || k.y > hi[1] || k.z < lo[2] || k.z > hi[2])
                continue;
            const SPhGridCellKey key{k.x, k.y, k.z, -1};
            if (holds(key) && passes(k.x, k.y, k.z))
                visit(key);
        }
    }
}
} // namespace NZyrEngine
