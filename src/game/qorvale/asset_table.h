#pragma once

namespace NZyrEngine
{
// The asset table: the JSON database of "att.json" in the local folder, keyed by the 16 upper-case hexadecimal
// digits of an asset name's symbol, each entry naming the archive and asset to load instead. Read by the load
// phases once the script "init" lets the game load; main thread only.

// Frees the old table, then reads "att.json" into a new one and freezes it for lookups. A missing file, or one that
// cannot be read or parsed, is reported and leaves the table empty (every asset then resolves to itself).
void LoadAssetTable();
// Frees the table; nothing when there is none.
void FreeAssetTable();
} // namespace NZyrEngine
