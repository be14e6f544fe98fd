#pragma once

// Graphics assets held in memory and handed to the resource loader, for tests and benchmarks.
#include "gs/graphics_resources.h"
#include "gs/testing/memory_asset_table.h"
#include "tools/gfx_writer/engine_pass_assets.h"
#include "tools/gfx_writer/gfx_writer.h"

namespace NZyrEngine
{
inline CSymbol64 AssetSym(const char* name)
{
    return CSymbol64(CSymbol64::HashString(name));
}

using CTestAssetTable = CMemoryAssetTable;

// Adds the engine's own pass assets, as our tool writes them, to table under their names.
inline void AddEnginePassAssets(CTestAssetTable* table)
{
    const auto symbol = [](const char* name) { return CSymbol64::HashString(name); };
    for (const SGfxAssetFiles& asset : WriteEnginePassAssets(symbol))
        table->Add(AssetSym(asset.className.c_str()), AssetSym(asset.name.c_str()), asset.primary, asset.gpu);
}
} // namespace NZyrEngine
