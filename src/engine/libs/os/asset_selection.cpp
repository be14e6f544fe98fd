#include "os/asset_selection_slot.h"

namespace NZyrEngine
{
namespace AssetSelectionDetail
{
// Reached through the functions below, which look the slot up on every call, so
// code on a fiber that moved to another thread never keeps the previous
// thread's slot (and by the fiber switch, under the same rule).
constinit thread_local SAssetSelection t_assetSelection;
} // namespace AssetSelectionDetail

using AssetSelectionDetail::t_assetSelection;

CArchive* GetCurrentArchive()
{
    return t_assetSelection.archive;
}

void SetCurrentArchive(CArchive* archive)
{
    t_assetSelection.archive = archive;
}

CResourceTable* GetCurrentResourceTable()
{
    return t_assetSelection.resourceTable;
}

void SetCurrentResourceTable(CResourceTable* table)
{
    t_assetSelection.resourceTable = table;
}

SAssetSelection GetCurrentAssetSelection()
{
    return t_assetSelection;
}

void SetCurrentAssetSelection(const SAssetSelection& selection)
{
    t_assetSelection = selection;
}
} // namespace NZyrEngine
