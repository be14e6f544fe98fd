#pragma once

// Graphics assets held in memory and handed to the resource loader, for tests and benchmarks.
#include "gs/graphics_resources.h"
#include "gs/testing/memory_asset_table.h"
#include "tools/gfx_writer/gfx_writer.h"

namespace NZyrEngine
{
inline CSymbol64 AssetSym(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

using CTestAssetTable = CMemoryAssetTable;
} // namespace NZyrEngine
