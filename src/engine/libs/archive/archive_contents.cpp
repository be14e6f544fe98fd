/*
 * Turns an archive's tables into live resources and takes them down again. Pointers inside the
 * blobs are patched first, then each asset with a registered class gets a loaded resource in the
 * slot of its data range, and the slots of the archive and its dependencies are merged into one
 * sorted lookup table. Dependencies have to be in their slots by then, because fix-ups point into
 * their blobs and the merged list copies their resource pointers. Long steps yield the fiber
 * between items, so other fibers can run while an archive is half built.
 */
#include "archive/archive_contents.h"

#include "archive/archive.h"
#include "archive/archive_loader.h"
#include "archive/archive_type_handlers.h"
#include "containers/error.h"
#include "containers/logging.h"
#include "containers/text.h"
#include "io/mem_stream.h"
#include "memory/allocator_set.h"
#include "memory/stack_allocator.h"
#include "os/fiber.h"
#include "os/path_db.h"
#include "resource/factory_registry.h"
#include "resource/resource_loader.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
ErrCode FixupError(const CArchive& archive, u32 variant, u64 index, const SArchiveFixup& fixup, const char* problem)
{
    // Each name has its own buffer, because all three are used in one message.
    char name[kSymbolNameBytes];
    char target[kSymbolNameBytes];
    char type[kSymbolNameBytes];
    return ZYR_RAISE(kDataError, "Archive %s: fix-up %llu of variant %u points to %s of type %s, %s",
                     SymbolDisplayName(archive.symbol, name), static_cast<unsigned long long>(index), variant,
                     SymbolDisplayName(CSymbol64(fixup.targetSymbol), target),
                     SymbolDisplayName(CSymbol64(fixup.targetType), type), problem);
}

// Raises the failure to make the resource of an asset.
ErrCode CreationError(u64 type, u64 asset)
{
    char typeName[kSymbolNameBytes];
    char assetName[kSymbolNameBytes];
    return ZYR_RAISE(kCodeError, "Unable to create resource for %s asset '%s'",
                     SymbolDisplayName(CSymbol64(type), typeName), SymbolDisplayName(CSymbol64(asset), assetName));
}

// The data of range index of a variant as a stream that lends its memory; without the variant's blob (only an
// empty range is bound then) the stream stays empty.
void BindRange(const CArchive& archive, u32 variant, u64 index, CMemStream* stream)
{
    const SArchiveDataRange range = archive.tables.tocs[variant].ranges[index];
    if (archive.tables.blobs[variant] == nullptr)
        return;
    // Offsets count from the start of the blob: offset 256 with size 64 binds bytes 256 to 319.
    // The stream only borrows them, so the blob must outlive its use.
    stream->Bind(archive.tables.blobs[variant] + range.offset, range.size, true);
}

// Loads a resource made for an asset of the archive as a loaded resource is loaded: asset symbol, owning table,
// Load over the two blocks, PostLoad. On failure the resource is destroyed (once) and the error returned.
ErrCode LoadArchiveResource(CArchive* archive, CResource* resource, const SArchiveAssetEntry& entry, i64 gpuIndex)
{
    CMemStream streams[kAssetVariantCount];
    BindRange(*archive, kAssetVariantPrimary, entry.index, &streams[kAssetVariantPrimary]);
    // A negative index means there is no GPU part; that stream then stays empty.
    if (gpuIndex >= 0)
        BindRange(*archive, kAssetVariantGpu, static_cast<u64>(gpuIndex), &streams[kAssetVariantGpu]);
    // Symbol and table are set before Load, so that the resource's Load can already rely on them.
    resource->SetAssetSymbol(CSymbol64(entry.symbol));
    resource->SetTable(archive);
    if (const ErrCode code = resource->Load(streams); code != kOk)
    {
        // Logged here because the caller receives the creation error in place of this code.
        ReportError(code, kLogError);
        // The resource is not in ownResources yet, so destroying it leaves no dangling slot.
        DestroyPresence(resource);
        return CreationError(entry.type, entry.symbol);
    }
    resource->PostLoad();
    return kOk;
}

// The class registered for an asset type; false when none is.
bool FindAssetClass(u64 type, CSymbol64* out)
{
    CPathDb* db = GetPathDb();
    u64 cls = 0;
    // On failure the output is left untouched, so callers must test the result before using it.
    if (db == nullptr || !db->FindLink(CSymbol64(type), &cls))
        return false;
    *out = CSymbol64(cls);
    return true;
}
} // namespace

i64 FindArchiveAsset(const CArchive& archive, u64 type, u64 asset, u32 variant, u64* outPosition)
{
    // Written on every path, so that a caller can read the position even after an out-of-range
    // variant.
    if (outPosition != nullptr)
        *outPosition = 0;
    // Has to precede the indexing below; for fix-ups the variant comes straight from the archive's
    // data.
    if (variant >= kArchiveVariantCount)
        return -1;
    const CArray<SArchiveAssetEntry>& entries = archive.tables.tocs[variant].entries;
    u64 position = 0;
    const bool found = BisectAssetRecords(entries.Data(), entries.Count(), type, asset, &position);
    if (outPosition != nullptr)
        *outPosition = position;
    // Returns the entry's index, which selects the range and the resource slot, not its place in
    // the sorted entries: the entry at position 2 may well return 9.
    return found ? static_cast<i64>(entries[position].index) : -1;
}

ErrCode RelocateArchivePointers(CArchive* archive)
{
    for (u32 variant = 0; variant < kArchiveVariantCount; ++variant)
    {
        u8* blob = archive->tables.blobs[variant];
        const CArray<SArchiveFixup>& fixups = archive->tables.tocs[variant].fixups;
        // A variant without a blob has nothing to patch, so its fix-ups are skipped.
        if (blob == nullptr)
            continue;
        for (u64 i = 0; i < fixups.Count(); ++i)
        {
            const SArchiveFixup fixup = fixups[i];
            const u32 targetVariant = fixup.targetVariant;
            // Kept in step with index: it names the archive whose ranges and blob that index
            // belongs to.
            const CArchive* holder = archive;
            i64 index = FindArchiveAsset(*archive, fixup.targetType, fixup.targetSymbol, targetVariant, nullptr);
            // The archive's own assets come first, then the dependencies in list order; the first
            // match ends the search.
            for (u64 d = 0; index < 0 && d < archive->dependencies.Count(); ++d)
            {
                const CArchiveResource* dependency = archive->dependencies[d];
                if (dependency == nullptr)
                    continue;
                holder = &dependency->archive;
                index = FindArchiveAsset(*holder, fixup.targetType, fixup.targetSymbol, targetVariant, nullptr);
            }
            if (index < 0)
                return FixupError(*archive, variant, i, fixup, "found neither in the archive nor in its dependencies");
            // The variant is known to be in range here, since FindArchiveAsset returns -1 for any
            // other.
            const u8* targetBlob = holder->tables.blobs[targetVariant];
            if (targetBlob == nullptr)
                return FixupError(*archive, variant, i, fixup, "whose data is not in memory");
            const SArchiveDataRange range = holder->tables.tocs[targetVariant].ranges[static_cast<u64>(index)];
            // An offset equal to the size is allowed and gives a one-past-the-end pointer: with
            // size 64, offset 64 passes and 65 fails.
            if (fixup.offset > range.size)
                return FixupError(*archive, variant, i, fixup, "at an offset past the target's data");
            // A target range at 1024 with fix-up offset 16 gives the blob address plus 1040. The
            // result is an absolute address, so the target's blob must not move or go away while
            // the pointer is in use.
            const u8* value = targetBlob + range.offset + fixup.offset;
            // The patch place counts from the start of the blob, not from a range. Copying bytes
            // means it need not be aligned for a pointer.
            MemCopy(blob + fixup.patchOffset, &value, sizeof(value));
        }
    }
    return kOk;
}

ErrCode CreateArchiveResources(CArchive* archive)
{
    // Makes the archive the current one while its resources load; every return below restores the
    // previous one.
    CArchiveSelect select(archive);
    // Must run before any Load, because the resources read the blobs in place and would see
    // unpatched pointers.
    if (const ErrCode code = RelocateArchivePointers(archive); code != kOk)
        return code;
    CFactoryRegistry* registry = GetFactoryRegistry();
    const CArray<SArchiveAssetEntry>& entries = archive->tables.tocs[kAssetVariantPrimary].entries;
    for (u64 i = 0; i < entries.Count(); ++i)
    {
        const SArchiveAssetEntry entry = entries[i];
        // Skips slots that are already filled, as when two entries share an index or an earlier
        // call made the resource.
        if (archive->ownResources[entry.index] != nullptr)
            continue;
        CSymbol64 cls;
        if (!FindAssetClass(entry.type, &cls))
        {
            if (!IsIgnoredAssetType(CSymbol64(entry.type)))
            {
                char name[kSymbolNameBytes];
                char type[kSymbolNameBytes];
                LogLevel(kLogDebug, "Archive %s holds assets of type %s, which no resource class registers\n",
                         SymbolDisplayName(archive->symbol, name), SymbolDisplayName(CSymbol64(entry.type), type));
            }
            // An unregistered type is no failure: the slot stays null, and Find later returns null
            // for the asset.
            continue;
        }
        // Without a registry the result is null as well and ends in the creation error below.
        CPresence* presence = registry != nullptr ? registry->Create(CResource::kTypeSymbol, cls, nullptr) : nullptr;
        // The cast below is valid only for a CResource, so an object of another kind is destroyed
        // and counts as not created.
        if (presence != nullptr && !presence->IsKindOf(CResource::kTypeCategory, CResource::kTypeSymbol))
        {
            DestroyPresence(presence);
            presence = nullptr;
        }
        if (presence == nullptr)
            return CreationError(entry.type, entry.symbol);
        auto* resource = static_cast<CResource*>(presence);

        i64 gpuIndex = -1;
        const CSymbol64 gpuType = resource->GetFileType(kAssetVariantGpu);
        if (!gpuType.IsEmpty())
        {
            // The GPU part is listed under the same symbol but with a type of its own.
            gpuIndex = FindArchiveAsset(*archive, gpuType.Value(), entry.symbol, kAssetVariantGpu, nullptr);
            // Without GPU data only assets whose GPU part is empty are made: an archive whose GPU parts are all
            // empty has no GPU blob at all.
            if (archive->tables.blobs[kAssetVariantGpu] == nullptr &&
                (gpuIndex < 0 || archive->tables.tocs[kAssetVariantGpu].ranges[static_cast<u64>(gpuIndex)].size != 0))
            {
                // Skipped without an error. With no GPU blob, a GPU range of 4096 bytes leads
                // here, while one of size 0 goes on to load with an empty stream.
                DestroyPresence(resource);
                continue;
            }
            // With a GPU blob present, a missing GPU entry is an error in the data and ends the
            // load.
            if (gpuIndex < 0)
            {
                DestroyPresence(resource);
                char asset[kSymbolNameBytes];
                char type[kSymbolNameBytes];
                return ZYR_RAISE(kArchiveLoaderError, "No asset matching '%s' with type '%s'",
                                 SymbolDisplayName(CSymbol64(entry.symbol), asset), SymbolDisplayName(gpuType, type));
            }
        }
        // Resources made before the failure stay in their slots until ReleaseArchiveResources
        // destroys them.
        if (const ErrCode code = LoadArchiveResource(archive, resource, entry, gpuIndex); code != kOk)
            return code;
        resource->SetArchive(archive);
        archive->ownResources[entry.index] = resource;
        resource->SetStateFlags(resource->GetStateFlags() | kResourcePreloaded);
        // This one reference is the archive's own.
        resource->SetReferenceCount(1);
        // Yields only once slot, flags and count are set, so other fibers do not meet a
        // half-prepared resource.
        CFiber::Yield(false);
    }
    return kOk;
}

ErrCode BuildArchiveLookupTables(CArchive* archive)
{
    // Slots and entries are counted apart, because the merged list has one slot per range and the
    // lookup one record per asset entry.
    u64 slots = archive->ownResources.Count();
    u64 entries = archive->tables.tocs[kAssetVariantPrimary].entries.Count();
    for (const CArchiveResource* dependency : archive->dependencies)
        if (dependency != nullptr)
        {
            slots += dependency->archive.ownResources.Count();
            entries += dependency->archive.tables.tocs[kAssetVariantPrimary].entries.Count();
        }
    archive->mergedResources.Clear();
    archive->mergedLookup.Clear();
    // Room for everything is reserved up front, as the results of the Add calls below are not
    // checked.
    if (!archive->mergedResources.Reserve(slots) || !archive->mergedLookup.Reserve(entries))
        return ZYR_RAISE(kCodeError, "Out of memory for the lookup tables of %llu assets",
                         static_cast<unsigned long long>(entries));

    // Null slots are copied too; leaving them out would shift each index after them.
    for (CResource* resource : archive->ownResources)
        archive->mergedResources.Add(resource);
    CFiber::Yield(false);
    for (const CArchiveResource* dependency : archive->dependencies)
    {
        if (dependency == nullptr)
            continue;
        // Takes the dependency's own list, not its merged one, so the dependencies of a dependency
        // are not visible here.
        for (CResource* resource : dependency->archive.ownResources)
            archive->mergedResources.Add(resource);
        CFiber::Yield(false);
    }

    u64 base = 0;
    const auto appendEntries = [archive, &base](const CArchive& source)
    {
        // Moves each index by the slots merged before it. With 3 own slots, index 1 of the first
        // dependency becomes 4; if that dependency has 2 slots, the next one starts at 5.
        for (const SArchiveAssetEntry& entry : source.tables.tocs[kAssetVariantPrimary].entries)
            archive->mergedLookup.Add(SArchiveLookupEntry{entry.type, entry.symbol, entry.index + base});
        // Advances by slots, not entries, and the sources must come in the same order as in the
        // merged list above.
        base += source.ownResources.Count();
        // Set before the yields below, so a lookup from another fiber finds nothing rather than
        // searching a half-filled table.
        archive->mergedFlags |= kArchiveLookupUnsorted;
    };
    appendEntries(*archive);
    for (const CArchiveResource* dependency : archive->dependencies)
    {
        if (dependency == nullptr)
            continue;
        appendEntries(dependency->archive);
        CFiber::Yield(false);
    }
    if ((archive->mergedFlags & kArchiveLookupUnsorted) != 0)
    {
        std::sort(archive->mergedLookup.begin(), archive->mergedLookup.end(), AssetRecordBefore<SArchiveLookupEntry>);
        // Cleared only after the sort, which is the moment FindMerged starts to answer.
        archive->mergedFlags &= ~kArchiveLookupUnsorted;
        CFiber::Yield(false);
    }
    return kOk;
}

ErrCode ReleaseArchiveResources(CArchive* archive)
{
    // Resources are destroyed with the allocator current that was current when the archive was
    // made.
    CAllocatorScope scope(archive->allocator);
    for (const SArchiveAssetEntry& entry : archive->tables.tocs[kAssetVariantPrimary].entries)
        if (entry.index < archive->ownResources.Count() && archive->ownResources[entry.index] != nullptr)
            archive->ownResources[entry.index]->SetReferenceCount(0);
    // Walks slots rather than entries, so a slot shared by two entries is destroyed once.
    for (u64 i = 0; i < archive->ownResources.Count(); ++i)
    {
        CResource* resource = archive->ownResources[i];
        if (resource == nullptr)
            continue;
        DestroyResource(resource);
        // Emptied before the yield, so no other fiber picks up the destroyed resource from this
        // slot.
        archive->ownResources[i] = nullptr;
        CFiber::Yield(false);
    }
    archive->mergedResources.Free();
    archive->mergedLookup.Free();
    archive->mergedFlags = 0;
    return kOk;
}

ErrCode SetArchiveActive(CArchiveResource* archive, bool on)
{
    const u32 state = on ? 1 : 0;
    // Asking for the present state does nothing, so handlers run once per change.
    if (archive->active == state)
        return kOk;
    // Changed before the handlers run, and it stays changed when there are no handlers or one of
    // them fails.
    archive->active = state;
    CArchiveSelect select(&archive->archive);
    CArchiveTypeHandlers* handlers = GetArchiveTypeHandlers();
    if (handlers == nullptr)
        return kOk;
    const CArray<SArchiveAssetEntry>& entries = archive->archive.tables.tocs[kAssetVariantPrimary].entries;
    CAllocator* scratch = GetThreadStackAllocator();
    // Falls back to the current allocator when the thread has no stack allocator.
    if (scratch == nullptr)
        scratch = GetCurrentAllocator();
    for (const SArchiveTypeHandler& handler : handlers->entries)
    {
        const ArchiveTypeHandlerFn callback = on ? handler.activate : handler.deactivate;
        if (callback == nullptr)
            continue;
        // The list lives for one handler only, so a callback must copy the symbols it wants to
        // keep.
        CArray<u64> assets(SArrayParams{0, kArchiveListGrowStep, scratch});
        for (const SArchiveAssetEntry& entry : entries)
            if (entry.type == handler.type)
            {
                // The entry is packed: copy the symbol out rather than bind a reference to a misaligned field.
                const u64 symbol = entry.symbol;
                assets.Add(symbol);
            }
        // A handler is not called for an archive that holds no asset of its type.
        if (assets.IsEmpty())
            continue;
        // The first failing handler ends the loop; those after it are not called.
        if (const ErrCode code = callback(assets, archive->archive.symbol, handler.userData); code != kOk)
            return code;
    }
    return kOk;
}
} // namespace NZyrEngine
