/*
 * Ties an archive's tables to the resource system. Load reads the tables, sizes the slot lists,
 * checks type versions and then requests the dependencies and the language archive; Unload gives
 * back just what was requested or completed by then. Asset lookups go through the merged table,
 * which BuildArchiveLookupTables fills and sorts, and find nothing while that table is unsorted.
 * The symbol must be set before Load, because reading the tables and refusing self-references both
 * use it.
 */
#include "archive/archive.h"

#include "archive/archive_loader.h"
#include "containers/error.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"
#include "os/path_db.h"
#include "resource/asset_types.h"
#include "resource/factory_installer.h"
#include "resource/resource_context.h"

#include <new>

namespace NZyrEngine
{
namespace
{
using CArchiveInstaller = CFactoryInstaller<CArchiveResource>;

// Doubles as the installed flag: null means not installed, and both the install and the uninstall
// function test it first.
CArchiveInstaller* g_archiveInstaller = nullptr;
// Remembered because another allocator may be current when the installer is deleted.
CAllocator* g_archiveInstallerAllocator = nullptr;

CResourceLookupTable* ArchiveLookupOf(CArchive* archive)
{
    return archive;
}

// The resource loader reaches a thread's current archive through this conversion from the start.
const bool g_archiveLookupInstalled = (SetArchiveLookup(&ArchiveLookupOf), true);
} // namespace

ZYR_PRESENCE_TYPE_DEFINE(CArchiveResource)

CArchive::CArchive()
    : allocator(GetCurrentAllocator()), ownResources(kArchiveListGrowStep), dependencies(kArchiveListGrowStep),
      mergedLookup(kArchiveListGrowStep), mergedResources(kArchiveListGrowStep)
{
}

CArchive::~CArchive()
{
    // The lists hold plain pointers, so freeing them destroys no resource; ReleaseArchiveResources
    // does that beforehand.
    mergedResources.Free();
    mergedLookup.Free();
    dependencies.Free();
    ownResources.Free();
    tables.Clear();
}

i64 CArchive::FindMerged(u64 type, u64 asset) const
{
    // A bisection over unsorted entries could miss a listed asset, so nothing is reported as found
    // until the sort is done.
    if ((mergedFlags & kArchiveLookupUnsorted) != 0)
        return -1;
    u64 position = 0;
    if (!BisectAssetRecords(mergedLookup.Data(), mergedLookup.Count(), type, asset, &position))
        return -1;
    // The result indexes mergedResources, not the lookup table: an entry sorted to position 0 with
    // index 7 returns 7.
    return static_cast<i64>(mergedLookup[position].index);
}

bool CArchive::Contains(const SResourceKey& key)
{
    // Index 0 is a valid hit; a miss is the negative value.
    return FindMerged(key.first.Value(), key.asset.Value()) >= 0;
}

CResource* CArchive::Find(const SResourceKey& key)
{
    const i64 index = FindMerged(key.first.Value(), key.asset.Value());
    // The sign is tested before the cast, since -1 as an unsigned value would be huge. A listed
    // asset with an empty slot also gives null, so Find can return null where Contains returns
    // true.
    if (index < 0 || static_cast<u64>(index) >= mergedResources.Count())
        return nullptr;
    return mergedResources[static_cast<u64>(index)];
}

ErrCode CArchive::CreateResource(const SResourceKey& key, const SAssetTypes& types, const CPresenceInit* init,
                                 CResource** out)
{
    (void)types;
    (void)init;
    // Cleared first, so that a caller which looks at the pointer despite the error finds null.
    if (out != nullptr)
        *out = nullptr;
    char first[kSymbolNameBytes];
    char asset[kSymbolNameBytes];
    return ZYR_RAISE(kCodeError, "Fatal archive load failure for resource %s/%s", SymbolDisplayName(key.first, first),
                     SymbolDisplayName(key.asset, asset));
}

void CArchive::ReleaseResource(CResource* resource)
{
    // A count already at 0 is left alone, so surplus releases cannot take it below zero.
    if (resource != nullptr && resource->GetReferenceCount() > 0)
        resource->DropReference();
}

CArchiveResource::CArchiveResource(const CPresenceInit& init) : CResource(init) {}

CArchiveResource::~CArchiveResource()
{
    // The embedded archive is still alive here, because members are destroyed after the destructor
    // body. Inside a destructor the virtual call resolves to this class's own Unload.
    Unload();
}

void CArchiveResource::SetAssetSymbol(CSymbol64 asset)
{
    CResource::SetAssetSymbol(asset);
    // Both copies must agree: the archive's own copy names it in errors and serves for the
    // self-reference checks.
    archive.symbol = asset;
}

ErrCode CArchiveResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    ErrCode code =
        ReadArchiveTables(&streams[kAssetVariantPrimary], &streams[kAssetVariantGpu], archive.symbol, &archive.tables);
    if (code != kOk)
        return code;
    // Slots are counted by data ranges, not by entries, because an entry's index selects a range
    // and the resource slot of the same number.
    const u64 ownSlots = archive.tables.tocs[0].ranges.Count();
    const u64 dependencySlots = archive.tables.tocs[0].dependencies.Count();
    if (!archive.ownResources.Reset(ownSlots) || !archive.dependencies.Reset(dependencySlots))
        code = ZYR_RAISE(kCodeError, "Out of memory for the resource lists of an archive of %llu assets",
                         static_cast<unsigned long long>(ownSlots));
    // Null has a meaning in both lists: CreateArchiveResources fills only null slots, and Unload
    // takes a null dependency as not completed.
    for (u64 i = 0; code == kOk && i < ownSlots; ++i)
        archive.ownResources[i] = nullptr;
    for (u64 i = 0; code == kOk && i < dependencySlots; ++i)
        archive.dependencies[i] = nullptr;
    // The versions are checked before any other archive is requested, so that a stale archive takes no reference.
    if (code == kOk)
        code = CheckVersions();
    // If this fails halfway, the requests made so far stay recorded in the archive, and Unload
    // gives them back.
    if (code == kOk)
        code = RequestReferencedArchives();
    return code;
}

ErrCode CArchiveResource::CheckVersions() const
{
    const CPathDb* db = GetPathDb();
    const CArray<SArchiveTypeVersion>& versions = archive.tables.tocs[0].versions;
    // Without a path database the loop never runs and the archive is accepted unchecked.
    for (u64 i = 0; db != nullptr && i < versions.Count(); ++i)
    {
        const SArchiveTypeVersion entry = versions[i];
        u64 registered = 0;
        // A type with no registered version passes. With 5 registered and 4 in the archive, the
        // load fails and reports 5 as expected.
        if (!db->GetAliasValue(CSymbol64(entry.type), &registered) || registered == entry.version)
            continue;
        char name[kSymbolNameBytes];
        char type[kSymbolNameBytes];
        return ZYR_RAISE(kDataError,
                         "version mismatch for assets in archive %s, make sure your archive is up to date\n\tAsset "
                         "Type: %s\n\tExpected Version: %llu\n\tArchive Version: %llu",
                         SymbolDisplayName(archive.symbol, name), SymbolDisplayName(CSymbol64(entry.type), type),
                         static_cast<unsigned long long>(registered), static_cast<unsigned long long>(entry.version));
    }
    return kOk;
}

ErrCode CArchiveResource::RequestReferencedArchives()
{
    const CArray<SArchiveSymbolRecord>& symbols = archive.tables.tocs[0].dependencies;
    const u64 language = SelectArchiveLanguage(archive.tables.tocs[0].languages,
                                               GetArchiveLoader() != nullptr ? GetArchiveLoader()->GetLanguage() : 0);
    // The language is selected before this test, so an archive without dependencies still requests
    // its language archive. One that needs neither loads even when no loader runs.
    if (symbols.IsEmpty() && language == CSymbol64::kEmpty)
        return kOk;
    CArchiveLoader* loader = GetArchiveLoader();
    if (loader == nullptr)
    {
        char name[kSymbolNameBytes];
        return ZYR_RAISE(kCodeError, "Archive %s needs other archives, but no archive loader runs",
                         SymbolDisplayName(archive.symbol, name));
    }
    // An archive that names itself would hold a reference on its own request that nothing ever gives back, and
    // would wait for its own completion: such data is refused before anything is requested.
    const CSymbol64 self = archive.symbol;
    for (u64 i = 0; i < symbols.Count(); ++i)
        if (symbols[i].symbol == self.Value())
        {
            char name[kSymbolNameBytes];
            return ZYR_RAISE(kDataError, "Archive %s names itself as dependency %llu", SymbolDisplayName(self, name),
                             static_cast<unsigned long long>(i));
        }
    if (language == self.Value())
    {
        char name[kSymbolNameBytes];
        return ZYR_RAISE(kDataError, "Archive %s names itself as its language archive", SymbolDisplayName(self, name));
    }
    CDefaultResourceTableSelect selectDefault;
    for (u64 i = 0; i < symbols.Count(); ++i)
    {
        if (const ErrCode code = loader->RequestArchive(CSymbol64(symbols[i].symbol), loader->GetAllocator());
            code != kOk)
            return code;
        // Raised only after a request succeeds. If the third of three requests fails, the count
        // stays at 2 and Unload withdraws the first two.
        archive.requestedDependencies = i + 1;
    }
    if (language != CSymbol64::kEmpty)
    {
        if (const ErrCode code = loader->RequestArchive(CSymbol64(language), loader->GetAllocator()); code != kOk)
            return code;
        // Recorded only on success too, so Unload never withdraws a language request that was
        // refused.
        archive.requestedLanguage = CSymbol64(language);
    }
    return kOk;
}

void CArchiveResource::Unload()
{
    CArchiveLoader* loader = GetArchiveLoader();
    const CArray<SArchiveSymbolRecord>& symbols = archive.tables.tocs[0].dependencies;
    for (u64 i = 0; i < archive.dependencies.Count(); ++i)
    {
        CArchiveResource* dependency = archive.dependencies[i];
        // The slot is emptied before the loader is called, so the same dependency cannot be
        // unloaded twice through it.
        archive.dependencies[i] = nullptr;
        if (loader == nullptr)
            continue;
        CDefaultResourceTableSelect selectDefault;
        CAllocatorScope scope(loader->GetAllocator());
        // A completed dependency is unloaded and a merely requested one is withdrawn. With three
        // symbols, two requested and only slot 0 filled, slot 0 is unloaded, symbol 1 withdrawn
        // and symbol 2 skipped.
        if (dependency != nullptr)
            ReportError(loader->ArchiveUnload(dependency, false), kLogError);
        else if (i < archive.requestedDependencies && i < symbols.Count())
            loader->WithdrawRequest(CSymbol64(symbols[i].symbol));
    }
    archive.dependencies.Free();
    archive.requestedDependencies = 0;

    CArchiveResource* language = archive.languageArchive;
    archive.languageArchive = nullptr;
    if (loader != nullptr && (language != nullptr || !archive.requestedLanguage.IsEmpty()))
    {
        CDefaultResourceTableSelect selectDefault;
        CAllocatorScope scope(loader->GetAllocator());
        if (language != nullptr)
            ReportError(loader->ArchiveUnload(language, false), kLogError);
        else
            loader->WithdrawRequest(archive.requestedLanguage);
    }
    archive.requestedLanguage = CSymbol64();

    // Must come after the loop above, which reads the dependency symbols through a reference into
    // these tables.
    archive.tables.Clear();
    archive.ownResources.Free();
}

CArchiveSelect::CArchiveSelect(CArchive* archive) : m_saved(GetCurrentArchive())
{
    // With null nothing is installed, yet the saved archive is still put back at the end of the
    // scope.
    if (archive != nullptr)
        SetCurrentArchive(archive);
}

CArchiveSelect::~CArchiveSelect()
{
    SetCurrentArchive(m_saved);
}

void InstallArchiveResource()
{
    CAllocator* allocator = GetCurrentAllocator();
    if (g_archiveInstaller != nullptr || allocator == nullptr)
        return;
    void* memory = allocator->Allocate(sizeof(CArchiveInstaller));
    // The global stays null on failure, so a later call can try again.
    if (memory == nullptr)
        return;
    g_archiveInstaller = new (memory) CArchiveInstaller();
    g_archiveInstallerAllocator = allocator;
    RegisterResourceAssetTypes<CArchiveResource>();
}

void UninstallArchiveResource()
{
    if (g_archiveInstaller == nullptr)
        return;
    // The registrations are given back as they were made: one per asset type of the class.
    UnregisterResourceAssetTypes<CArchiveResource>();
    // Placement new built the installer in allocator memory, so its destructor is called by hand
    // before the memory goes back to the allocator it came from.
    g_archiveInstaller->~CArchiveInstaller();
    g_archiveInstallerAllocator->Free(g_archiveInstaller);
    // Clearing both globals lets a later install start afresh.
    g_archiveInstaller = nullptr;
    g_archiveInstallerAllocator = nullptr;
}
} // namespace NZyrEngine
