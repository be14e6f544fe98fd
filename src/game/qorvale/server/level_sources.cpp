/*
 * Holds the installed level sources in two plain pointers, null until set; nothing here deletes
 * them, so whoever installs a source keeps it alive while in use.
 */
#include "game/qorvale/server/level_sources.h"

namespace NZyrEngine
{
namespace
{
IQorGameData* g_gameData = nullptr;
IQorPlacedAssetSource* g_placedAssets = nullptr;
} // namespace

IQorGameData* GetQorGameData()
{
    return g_gameData;
}

void SetQorGameData(IQorGameData* data)
{
    g_gameData = data;
}

IQorPlacedAssetSource* GetQorPlacedAssetSource()
{
    return g_placedAssets;
}

void SetQorPlacedAssetSource(IQorPlacedAssetSource* source)
{
    g_placedAssets = source;
}
} // namespace NZyrEngine
