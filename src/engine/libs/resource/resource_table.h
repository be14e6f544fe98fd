#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "resource/asset_types.h"

namespace NZyrEngine
{
class CArchive;
class CPresenceInit;
class CResource;

// The key of a resource in a table: the class symbol and the asset symbol for the file resource table, the
// primary asset type and the asset symbol for an archive's lookups.
struct SResourceKey
{
    CSymbol64 first;
    CSymbol64 asset;
};

// A store that makes and keeps shared resources by key. Tables lock their own
// storage; every operation may be called from any thread.
class CResourceTable
{
public:
    CResourceTable() = default;
    virtual ~CResourceTable() = default;
    CResourceTable(const CResourceTable&) = delete;
    CResourceTable& operator=(const CResourceTable&) = delete;

    // True when the table holds a resource under key.
    virtual bool Contains(const SResourceKey& key) = 0;
    // The resource of key (the one held, else a new one made from its asset types' data, with init or the
    // class's own type record when null) in *out, with one reference taken for the caller inside the table's
    // lock, so that a resource being released on another thread is never handed out. 0 or an error code (*out
    // null).
    virtual ErrCode CreateResource(const SResourceKey& key, const SAssetTypes& types, const CPresenceInit* init,
                                   CResource** out) = 0;
    // Gives back a reference of a resource that names this table as its owner when it may be the last one; the
    // resource loader calls it only then. The table drops the reference inside its lock and destroys the resource
    // when none is left; a table that keeps its resources until it goes itself only drops the reference.
    virtual void ReleaseResource(CResource* resource) = 0;
};

// A table that also lends the resources it already holds without making any:
// what the resource loader asks of the thread's current archive. The archive
// library's CArchive implements it.
class CResourceLookupTable : public CResourceTable
{
public:
    // The resource held under key; null when key is not listed or its entry is empty.
    virtual CResource* Find(const SResourceKey& key) = 0;
    // The symbol that names the table in messages (an archive's asset symbol).
    virtual CSymbol64 GetTableSymbol() const = 0;
};

// Gives the lookup interface of an archive. The thread's current archive is
// kept as a CArchive*, a class that the archive library defines after this
// one: that library installs the conversion (returning the archive itself) once
// at start-up, e.g. SetArchiveLookup([](CArchive* a) -> CResourceLookupTable* { return a; }).
using ArchiveLookupFn = CResourceLookupTable* (*)(CArchive* archive);

// Installs the conversion from an archive to its lookup interface (null removes it).
void SetArchiveLookup(ArchiveLookupFn lookup);
// The lookup interface of archive through the installed conversion; null for a null archive or without one.
CResourceLookupTable* GetArchiveLookup(CArchive* archive);
} // namespace NZyrEngine
