#include "game/qorvale/asset_table.h"

#include "containers/error.h"
#include "game/qorvale/game_state.h"
#include "game/qorvale/qorvale.h"
#include "json/json.h"
#include "os/sys_file.h"

namespace NZyrEngine
{
void FreeAssetTable()
{
    DeleteGameObject(GetQorGameState().assetTable);
}

void LoadAssetTable()
{
    FreeAssetTable();
    CJson* table = NewGameObject<CJson>();
    if (table == nullptr)
    {
        ReportError(ZYR_RAISE(kCodeError, "Out of memory for the asset table"), kLogError);
        return;
    }
    char path[512];
    MakeLocalPath(path, "att.json");
    // A missing, unreadable or malformed file is reported and leaves the table empty: every asset then resolves
    // to its own name.
    if (!CSysFile::Exists(path))
        ReportError(ZYR_RAISE(kDataError, "Asset table \"%s\" not found: assets resolve to their own names", path),
                    kLogError);
    else
        ReportError(table->LoadFile(path, 1), kLogError);
    ReportError(table->BuildCache(), kLogError);
    GetQorGameState().assetTable = table;
}
} // namespace NZyrEngine
