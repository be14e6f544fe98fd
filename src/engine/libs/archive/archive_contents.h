#pragma once

#include "base/types.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CArchive;
class CArchiveResource;

// Position of an asset in an archive's own entries of a variant: the asset's data range index, or -1. *outPosition
// (when given) is the entry's position, or the position where it would be inserted (0 for an empty table).
i64 FindArchiveAsset(const CArchive& archive, u64 type, u64 asset, u32 variant, u64* outPosition);

// Writes every fix-up's pointer into the archive's blobs: the address of the target's data (found in the archive,
// else in its dependencies in order) plus the fix-up's offset. Fix-ups of the GPU variant are passed over when the
// archive has no GPU blob. A target found nowhere, one whose data is not in memory, or an offset past the target's
// data fails with "ZYR:DATA ERROR"; pointers written before stay written.
ErrCode RelocateArchivePointers(CArchive* archive);
// With the archive current on the thread: relocates its pointers, then makes one resource per asset entry of
// variant 0 whose type has a registered class (assets needing GPU data that was not read get none), each
// preloaded with the archive's reference. The first failure ends the step with its error; resources made before
// stay in their slots.
ErrCode CreateArchiveResources(CArchive* archive);
// Builds the merged resource list (the archive's own slots, then each dependency's) and the merged lookup table
// over the same, sorted by (type, asset) signed. Always 0.
ErrCode BuildArchiveLookupTables(CArchive* archive);
// Destroys the archive's own resources with its allocator current, after forcing their counts to 0, and empties
// the merged lists. Always 0.
ErrCode ReleaseArchiveResources(CArchive* archive);
// Activates (on) or deactivates the archive: with it current on the thread, each registered handler whose type the
// archive holds is called with the symbols of those assets. Nothing when the state is already on; a handler's
// error ends the walk and is returned.
ErrCode SetArchiveActive(CArchiveResource* archive, bool on);
} // namespace NZyrEngine
