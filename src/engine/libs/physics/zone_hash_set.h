#pragma once

#include "base/types.h"

namespace NZyrEngine
{
class CPhSpatialHash;

// The six grids of a zone, made and freed together: slots 0-3 are the body
// grids (static, sleeping, dynamic, kinematic) with the zone's cell size,
// slots 4 and 5 the coarse grids (the region grid first) with four times it.
// Every grid has three-component keys and 2^16 buckets. Grids come from and
// go back to the thread's current allocator.
struct SPhZoneHashSet
{
    static constexpr u32 kGridCount = 6;
    static constexpr u32 kStatic = 0;
    static constexpr u32 kSleeping = 1;
    static constexpr u32 kDynamic = 2;
    static constexpr u32 kKinematic = 3;
    static constexpr u32 kRegions = 4;
    static constexpr u32 kCoarse = 5;
    static constexpr u32 kSizeClass = 16;

    CPhSpatialHash* grids[kGridCount] = {};

    // Frees any grids, then makes the six with cell size s (units); a grid that cannot be allocated stays null.
    void Create(f32 s);
    // Frees every grid that is set (also when earlier slots are null); all slots null afterwards.
    void Destroy();
};
} // namespace NZyrEngine
