#pragma once

#include "base/types.h"
#include "io/stream.h"
#include "os/asset_selection.h"
#include "resource/resource_table.h"

namespace NZyrEngine
{
// Every thread has a current resource table, asked to make resources that no
// archive supplies, and a current archive, searched first (os/asset_selection.h
// keeps both; they are null on a new thread). The scopes below change them for
// a scope, on the thread that made the scope, and restore them at its end;
// scopes nest in stack order.

// The process's default resource table (the file resource table the engine makes), null until published.
CResourceTable* GetDefaultResourceTable();
// Publishes table as the process's default resource table (null withdraws it).
void SetDefaultResourceTable(CResourceTable* table);

// Saves the calling thread's current resource table and restores it when the
// scope ends.
class CResourceTableSelect
{
public:
    // Saves the current table; changes nothing.
    CResourceTableSelect();
    // Restores the saved table.
    virtual ~CResourceTableSelect();
    CResourceTableSelect(const CResourceTableSelect&) = delete;
    CResourceTableSelect& operator=(const CResourceTableSelect&) = delete;

private:
    CResourceTable* m_saved;
};

// Selects the process's default resource table on the calling thread for the
// scope.
class CDefaultResourceTableSelect : public CResourceTableSelect
{
public:
    // Saves the current table, then makes the default table current.
    CDefaultResourceTableSelect();
};

// A thread's selection of archive and resource table, carried over to work
// that runs later or on another thread. Made with no argument it captures the
// calling thread's pair and changes nothing. Made from a captured context on
// the stack of the thread that runs the work, it selects that pair for its life
// when both members are set (otherwise it changes nothing) and puts the
// thread's previous pair back when it ends.
class CAssetContext : public CEntity
{
public:
    // Captures the calling thread's current archive and table.
    CAssetContext();
    // Selects source's archive and table on the calling thread when both are set; restored by the destructor.
    explicit CAssetContext(const CAssetContext& source);
    // Restores the thread's previous pair when this object selected one; nothing for a captured context.
    ~CAssetContext() override;
    CAssetContext& operator=(const CAssetContext&) = delete;

    // The captured archive, or the saved one while this object selects a pair.
    CArchive* GetArchive() const { return m_archive; }
    // The captured table, or the saved one while this object selects a pair.
    CResourceTable* GetTable() const { return m_table; }

private:
    CArchive* m_archive;
    CResourceTable* m_table;
    bool m_restores = false;
};
} // namespace NZyrEngine
