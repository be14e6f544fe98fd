/*
 * Builds and frees a zone's six grids; Create runs Destroy first, so a repeated call replaces the
 * grids instead of leaking them.
 */
#include "physics/zone_hash_set.h"

#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "physics/spatial_hash.h"

namespace NZyrEngine
{
void SPhZoneHashSet::Create(f32 s)
{
    Destroy();
    CAllocator* allocator = GetCurrentAllocator();
    // With s = 2, slots 0-3 get cells of 2 units and slots 4 and 5 cells of 8.
    for (u32 i = 0; i < kGridCount; ++i)
        grids[i] = NewWith<CPhSpatialHash>(allocator, i < kRegions ? s : 4.0f * s, 0u, kSizeClass);
}

void SPhZoneHashSet::Destroy()
{
    CAllocator* allocator = GetCurrentAllocator();
    for (CPhSpatialHash*& grid : grids)
    {
        if (grid != nullptr)
            DeleteWith(allocator, grid);
        grid = nullptr;
    }
}
} // namespace NZyrEngine
