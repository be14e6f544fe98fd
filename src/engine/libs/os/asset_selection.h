#pragma once

namespace NZyrEngine
{
class CArchive;
class CResourceTable;

// The calling thread's choice of where assets come from: the archive searched
// first and the resource table asked for what no archive supplies. Both are
// null on a new thread.
struct SAssetSelection
{
    CArchive* archive = nullptr;
    CResourceTable* resourceTable = nullptr;
};

// The calling thread's current archive, null when none is selected.
CArchive* GetCurrentArchive();
// Makes archive (null for none) the calling thread's current archive.
void SetCurrentArchive(CArchive* archive);
// The calling thread's current resource table, null when none is selected.
CResourceTable* GetCurrentResourceTable();
// Makes table (null for none) the calling thread's current resource table.
void SetCurrentResourceTable(CResourceTable* table);
// The calling thread's current archive and resource table together.
SAssetSelection GetCurrentAssetSelection();
// Installs both members of selection as the calling thread's current archive and resource table.
void SetCurrentAssetSelection(const SAssetSelection& selection);
} // namespace NZyrEngine
