#pragma once

namespace NZyrEngine
{
// The asset table: the JSON database of "att.json" in the local folder, keyed by the 16 upper-case hexadecimal
// digits of an asset name's symbol, each entry naming the archive and asset to load instead. Read once the
// configuration databases exist and again by the load phases; main thread only.

// Frees the old table, then reads "att.json" into a new one and freezes it for lookups. Without the file the table
// is empty (every asset then resolves to itself); a file that cannot be read or parsed is reported and leaves it
// empty too.
void LoadAssetTable();
// Frees the table; nothing when there is none.
void FreeAssetTable();
} // namespace NZyrEngine
