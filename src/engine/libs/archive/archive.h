#pragma once

#include "archive/archive_toc.h"
#include "base/types.h"
#include "containers/array.h"
#include "resource/resource.h"
#include "resource/resource_table.h"

namespace NZyrEngine
{
class CArchiveResource;

// Data version of the archive class's two asset types.
constexpr u64 kArchiveDataVersion = 11750561460ull;
// Growth step of an archive's lists, in elements.
constexpr u64 kArchiveListGrowStep = 32;
// Bit of an archive's merged lookup flags: the table is not sorted yet.
constexpr u32 kArchiveLookupUnsorted = 1u << 0;

// One entry of an archive's merged lookup table: an asset's type and symbol and its index in the merged resource
// list.
struct SArchiveLookupEntry
{
    u64 type;
    u64 symbol;
    u64 index;
};

// The resource table of an archive: the tables read from its files, the
// resources it made for its own assets, the archives it depends on, and the
// merged lookup over its own and its dependencies' resources, through which
// the resource loader finds assets while the archive is a thread's current
// archive. It never makes a resource on request; it keeps its resources until
// the archive unloads.
class CArchive : public CResourceLookupTable
{
public:
    // An empty archive: no tables, no blobs, empty lists from the current allocator, symbol -1.
    CArchive();
    // Frees the lists' storage and drops the tables' views.
    ~CArchive() override;

    // True when the merged lookup lists (key.first as asset type, key.asset), its resource slot filled or not.
    bool Contains(const SResourceKey& key) override;
    // Never makes a resource: raises "Fatal archive load failure for resource %s/%s" and returns its code.
    ErrCode CreateResource(const SResourceKey& key, const SAssetTypes& types, const CPresenceInit* init,
                           CResource** out) override;
    // Gives back the reference without destroying anything: the archive's resources go when it unloads.
    void ReleaseResource(CResource* resource) override;
    // The merged resource of (key.first, key.asset); null when it is not listed or its slot is empty.
    CResource* Find(const SResourceKey& key) override;
    // The archive's symbol.
    CSymbol64 GetTableSymbol() const override { return symbol; }

    // Index in the merged resource list of (type, asset), or -1; -1 while the lookup table is not sorted.
    i64 FindMerged(u64 type, u64 asset) const;

    // The allocator current when the archive was made; current while its resources are released.
    CAllocator* allocator;
    // Blob sizes, blobs and the two tables of contents, as read from the files.
    SArchiveTables tables;
    // One slot per data range of variant 0, null until the completion step makes the asset's resource.
    CArray<CResource*> ownResources;
    // The archive's asset symbol.
    CSymbol64 symbol;
    // One slot per dependency symbol of variant 0, filled by the loader as the dependencies complete.
    CArray<CArchiveResource*> dependencies;
    // How many of the dependency symbols (from the first) hold a reference that this archive requested.
    u64 requestedDependencies = 0;
    // The language archive, null when none is loaded.
    CArchiveResource* languageArchive = nullptr;
    // The language archive this archive requested, -1 when none.
    CSymbol64 requestedLanguage;
    // The merged lookup table and its flags (kArchiveLookupUnsorted).
    CArray<SArchiveLookupEntry> mergedLookup;
    u32 mergedFlags = 0;
    // The archive's own resources followed by those of each dependency.
    CArray<CResource*> mergedResources;
};

// An asset archive as a resource: made by the archive loader once both files
// are in memory, read in place by Load, completed and activated by the loader,
// and destroyed at its last unload.
class CArchiveResource : public CResource
{
    ZYR_PRESENCE_TYPE(CArchiveResource, CResource, false, "CArchiveResource")
    ZYR_RESOURCE_ASSET_TYPES(kArchiveDataVersion, kAssetMaskPrimary | kAssetMaskGpu)

public:
    // An inactive archive resource with an empty archive.
    explicit CArchiveResource(const CPresenceInit& init = GetInit());
    // Runs Unload.
    ~CArchiveResource() override;

    // Gives back the dependencies and the language archive, drops the tables' views and the blobs, and frees the
    // own resource list (whose resources were destroyed before). A second call does nothing further.
    void Unload() override;
    // Reads the archive's files in place from streams (primary, GPU), checks the data versions of its asset types
    // against the registered ones, then requests its dependencies and its language archive from the archive loader.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
    // Stores the symbol in the resource and as its archive's symbol.
    void SetAssetSymbol(CSymbol64 asset) override;

    // The embedded archive table.
    CArchive archive;
    // 1 while the archive is activated, else 0.
    u32 active = 0;

private:
    ErrCode CheckVersions() const;
    ErrCode RequestReferencedArchives();
};

// Makes an archive the calling thread's current archive for the life of the
// scope (a null archive keeps the current one) and restores the previous one.
class CArchiveSelect
{
public:
    // Saves the current archive and installs archive unless it is null.
    explicit CArchiveSelect(CArchive* archive);
    // Restores the saved archive.
    virtual ~CArchiveSelect();
    CArchiveSelect(const CArchiveSelect&) = delete;
    CArchiveSelect& operator=(const CArchiveSelect&) = delete;

private:
    CArchive* m_saved;
};

// Installs the archive class's factory (the installer is made from the current allocator) and registers the folder
// aliases of its two asset types. A second call while installed does nothing.
void InstallArchiveResource();
// Gives back the two asset-type registrations that InstallArchiveResource made and deletes its installer.
void UninstallArchiveResource();
} // namespace NZyrEngine
