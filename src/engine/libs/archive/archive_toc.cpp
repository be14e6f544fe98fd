/*
 * Reads an archive's tables of contents in two stages: a scanner walks the primary file noting
 * where each array lies, and views are attached to those bytes only after both variants' tables
 * have passed their checks. ReadArchiveTables drives this, and moves the stream positions only
 * once nothing can fail any more. The remaining functions pick a language entry, turn symbols into
 * text for messages, and keep a process-wide list of ignored asset types, whose writers share a
 * spin lock while lookups take none.
 */
#include "archive/archive_toc.h"

#include "base/byte_order.h"
#include "base/spin_word.h"
#include "containers/error.h"
#include "containers/text.h"
#include "io/mem_stream.h"

#include <atomic>

namespace NZyrEngine
{
namespace
{
// Serialises the writers of the list; IsIgnoredAssetType reads without it.
std::atomic<u32> g_ignoredLock{0};
// Entries below this count are the valid ones. It is raised only after the new entry is written,
// so a lookup never takes in a slot that is still unfilled.
std::atomic<u32> g_ignoredCount{0};
u64 g_ignoredTypes[kArchiveMaxIgnoredTypes];

// Where one counted array lies in the primary file.
struct SArrayPlace
{
    // Byte offset from where the scan began, which is the primary stream's position at the call
    // and not necessarily the start of its memory.
    u64 position;
    u32 count;
};

// The positions of one table of contents, found before anything is mapped.
struct STocPlaces
{
    // Needs no count, because the language table has a fixed size.
    u64 languages;
    SArrayPlace dependencies;
    SArrayPlace ranges;
    SArrayPlace entries;
    u32 entryFlags;
    SArrayPlace versions;
    u32 versionFlags;
    SArrayPlace opaque;
    SArrayPlace fixups;
};

// Walks the bytes of an archive's primary file and checks every field against what is left of it.
class CArchiveScanner
{
public:
    // Keeps both pointers without copying, so the bytes and the name must outlive the scanner.
    CArchiveScanner(const u8* data, u64 size, const char* name) : m_data(data), m_size(size), m_name(name) {}

    u64 Position() const { return m_position; }

    // The format must take exactly two %llu values. The raised code is returned, so a check can
    // fail with a single return statement.
    ErrCode Damaged(const char* format, unsigned long long a, unsigned long long b)
    {
        char detail[160];
        FormatString(detail, sizeof(detail), format, a, b);
        return ZYR_RAISE(kDataError, "Archive %s is damaged: %s", m_name, detail);
    }

    ErrCode Skip(u64 bytes, const char* what)
    {
        // Compares with the bytes left instead of adding to the position, so a huge size from the
        // file cannot wrap round. The subtraction cannot underflow, because the position never
        // passes the size. With 100 bytes and position 96, skipping 4 succeeds and skipping 8
        // fails.
        if (bytes > m_size - m_position)
            return Damaged(what, static_cast<unsigned long long>(bytes),
                           static_cast<unsigned long long>(m_size - m_position));
        m_position += bytes;
        return kOk;
    }

    ErrCode ReadU32(u32* out, const char* what)
    {
        // Remembered before Skip moves the position; the load happens only after Skip has shown
        // that the bytes exist.
        const u64 at = m_position;
        if (const ErrCode code = Skip(4, what); code != kOk)
            return code;
        *out = LoadU32(m_data + at);
        return kOk;
    }

    ErrCode ReadU64(u64* out, const char* what)
    {
        const u64 at = m_position;
        if (const ErrCode code = Skip(8, what); code != kOk)
            return code;
        *out = LoadU64(m_data + at);
        return kOk;
    }

    ErrCode ReadArray(SArrayPlace* out, u64 recordBytes, const char* what)
    {
        if (const ErrCode code = ReadU32(&out->count, "a count needs %llu bytes; %llu are left"); code != kOk)
            return code;
        out->position = m_position;
        // The product cannot overflow: the count has 32 bits and the largest record 32 bytes, so
        // it stays below 2^37. A count of 3 at offset 100 with 24-byte records gives position 104
        // and leaves the scan at 176.
        return Skip(recordBytes * out->count, what);
    }

    // The order of the reads is the file's layout, so it must not change. The first failure stops
    // all later reads and leaves the remaining places as they were.
    ErrCode ReadToc(STocPlaces* out)
    {
        out->languages = m_position;
        ErrCode code = Skip(sizeof(SArchiveLanguageTable), "the language table needs %llu bytes; %llu are left");
        if (code == kOk)
            code = ReadArray(&out->dependencies, sizeof(SArchiveSymbolRecord),
                             "the dependencies need %llu bytes; %llu are left");
        if (code == kOk)
            code = ReadArray(&out->ranges, sizeof(SArchiveDataRange), "the data ranges need %llu bytes; %llu are left");
        if (code == kOk)
            code = ReadArray(&out->entries, sizeof(SArchiveAssetEntry),
                             "the asset entries need %llu bytes; %llu are left");
        if (code == kOk)
            code = ReadU32(&out->entryFlags, "the entries' flags need %llu bytes; %llu are left");
        if (code == kOk)
            code = ReadArray(&out->versions, sizeof(SArchiveTypeVersion),
                             "the type versions need %llu bytes; %llu are left");
        if (code == kOk)
            code = ReadU32(&out->versionFlags, "the versions' flags need %llu bytes; %llu are left");
        if (code == kOk)
            code = ReadArray(&out->opaque, sizeof(SArchiveOpaqueRecord),
                             "the skipped records need %llu bytes; %llu are left");
        if (code == kOk)
            code = ReadArray(&out->fixups, sizeof(SArchiveFixup), "the fix-ups need %llu bytes; %llu are left");
        return code;
    }

    template <class T> const T* At(const SArrayPlace& place) const
    {
        // The cast is valid at any offset because the record types are packed. Use it only on
        // places that ReadArray has accepted.
        return reinterpret_cast<const T*>(m_data + place.position);
    }

    // Checks the values of one variant's table against the blob sizes.
    ErrCode CheckValues(u32 variant, const STocPlaces& toc, const u64 (&blobSizes)[kArchiveVariantCount],
                        bool hasGpuBlob)
    {
        const u64 blobSize = blobSizes[variant];
        const SArchiveDataRange* ranges = At<SArchiveDataRange>(toc.ranges);
        // The sum is made in 64 bits: offset 0xFFFFFFFF with size 2 would wrap to 1 in 32 bits and
        // pass. A range may end exactly at the blob's end.
        for (u32 i = 0; i < toc.ranges.count; ++i)
            if (static_cast<u64>(ranges[i].offset) + ranges[i].size > blobSize)
                return Damaged("a data range ends at %llu, past its blob's %llu bytes",
                               static_cast<unsigned long long>(static_cast<u64>(ranges[i].offset) + ranges[i].size),
                               static_cast<unsigned long long>(blobSize));
        const SArchiveAssetEntry* entries = At<SArchiveAssetEntry>(toc.entries);
        for (u32 i = 0; i < toc.entries.count; ++i)
        {
            if (entries[i].index >= toc.ranges.count)
                return Damaged("an asset entry names data range %llu of %llu",
                               static_cast<unsigned long long>(entries[i].index),
                               static_cast<unsigned long long>(toc.ranges.count));
            // The order must be strict, so two entries with the same type and symbol are refused
            // too, and a bisection can match one entry at most.
            if (i != 0 && !AssetRecordBefore(entries[i - 1], entries[i]))
                return Damaged("asset entries %llu and %llu are not in ascending order", i - 1ull, i);
        }
        const SArchiveFixup* fixups = At<SArchiveFixup>(toc.fixups);
        for (u32 i = 0; i < toc.fixups.count; ++i)
        {
            // In a blob of 16 bytes, offset 8 is the last one accepted. For the GPU variant the
            // limit is the size in the header, even when no GPU data was given.
            if (static_cast<u64>(fixups[i].patchOffset) + 8 > blobSize)
                return Damaged("a fix-up writes 8 bytes at %llu of a blob of %llu bytes", fixups[i].patchOffset,
                               static_cast<unsigned long long>(blobSize));
            if (fixups[i].targetVariant >= kArchiveVariantCount)
                return Damaged("fix-up %llu targets variant %llu", i, fixups[i].targetVariant);
            // Only the primary table's fix-ups are refused here; the GPU table's own may still
            // target variant 1 when there is no GPU data.
            if (variant == 0 && fixups[i].targetVariant == 1 && !hasGpuBlob)
                return Damaged("fix-up %llu points into GPU data of %llu bytes that were not read", i,
                               static_cast<unsigned long long>(blobSizes[1]));
        }
        return kOk;
    }

private:
    const u8* m_data;
    u64 m_size;
    u64 m_position = 0;
    const char* m_name;
};

template <class T> void AttachView(CArray<T>* view, const u8* data, const SArrayPlace& place)
{
    // The const is cast away only because the array holds a mutable pointer; nothing is written
    // here.
    view->AttachExternal(reinterpret_cast<T*>(const_cast<u8*>(data + place.position)), place.count);
}

void AttachToc(SArchiveToc* toc, const u8* data, const STocPlaces& places)
{
    // Copied, not viewed: this struct is not packed, and the file's bytes may lie at an unaligned
    // address.
    MemCopy(&toc->languages, data + places.languages, sizeof(toc->languages));
    AttachView(&toc->dependencies, data, places.dependencies);
    AttachView(&toc->ranges, data, places.ranges);
    AttachView(&toc->entries, data, places.entries);
    toc->entryFlags = places.entryFlags;
    AttachView(&toc->versions, data, places.versions);
    toc->versionFlags = places.versionFlags;
    AttachView(&toc->opaque, data, places.opaque);
    AttachView(&toc->fixups, data, places.fixups);
}

bool StreamHoldsData(const CMemStream* stream)
{
    // A stream already at its end counts as holding nothing, the same as a null one.
    return stream != nullptr && stream->data != nullptr && stream->position < stream->size;
}
} // namespace

SArchiveToc::SArchiveToc()
{
    for (u64& entry : languages.entries)
        entry = CSymbol64::kEmpty;
}

void SArchiveToc::Clear()
{
    for (u64& entry : languages.entries)
        entry = CSymbol64::kEmpty;
    dependencies.Free();
    ranges.Free();
    entries.Free();
    entryFlags = 0;
    versions.Free();
    versionFlags = 0;
    opaque.Free();
    fixups.Free();
}

void SArchiveTables::Clear()
{
    for (u32 variant = 0; variant < kArchiveVariantCount; ++variant)
    {
        blobSizes[variant] = 0;
        blobs[variant] = nullptr;
        tocs[variant].Clear();
    }
}

ErrCode ReadArchiveTables(CMemStream* primary, CMemStream* gpu, CSymbol64 archive, SArchiveTables* out)
{
    // Cleared before the first check, so every failure below leaves the output empty.
    out->Clear();
    char name[kSymbolNameBytes];
    SymbolDisplayName(archive, name);
    // Also keeps the size subtraction below from underflowing. A position equal to the size passes
    // here and fails at the first header read.
    if (primary == nullptr || primary->data == nullptr || primary->position > primary->size)
        return ZYR_RAISE(kDataError, "Archive %s is damaged: its primary file holds no data", name);
    // The tables will point into the streams' memory, so it has to be persistent. The GPU stream's
    // flag matters only when that stream holds data.
    if ((primary->flags & kStreamPersistent) == 0 || (StreamHoldsData(gpu) && (gpu->flags & kStreamPersistent) == 0))
        return ZYR_RAISE_BASIC(kIoNotPersistent);

    const u8* data = primary->data + primary->position;
    CArchiveScanner scanner(data, primary->size - primary->position, name);
    u64 blobSizes[kArchiveVariantCount] = {0, 0};
    // Read only to move past it; the value is not used.
    u64 reserved = 0;
    u64 skipped = 0;
    ErrCode code = scanner.ReadU64(&blobSizes[0], "the header needs %llu more bytes; %llu are left");
    if (code == kOk)
        code = scanner.ReadU64(&blobSizes[1], "the header needs %llu more bytes; %llu are left");
    if (code == kOk)
        code = scanner.ReadU64(&reserved, "the header needs %llu more bytes; %llu are left");
    if (code == kOk)
        code = scanner.ReadU64(&skipped, "the header needs %llu more bytes; %llu are left");
    if (code == kOk)
        code = scanner.Skip(skipped, "its skipped area of %llu bytes passes the %llu bytes left");
    // Taken after the skipped area and before the blob. With a skipped area of 16 bytes the blob
    // starts at 32 + 16 = 48, and a blob of 100 bytes puts the first table at 148.
    const u64 primaryBlob = scanner.Position();
    if (code == kOk)
        code = scanner.Skip(blobSizes[0], "its primary blob of %llu bytes passes the %llu bytes left");
    // Missing GPU data is not an error in itself: the GPU blob then stays null, while its size is
    // still reported from the header.
    const bool hasGpuBlob = StreamHoldsData(gpu);
    if (code == kOk && hasGpuBlob && blobSizes[1] > gpu->size - gpu->position)
        code = scanner.Damaged("its GPU blob of %llu bytes is larger than the GPU file's %llu bytes", blobSizes[1],
                               gpu->size - gpu->position);
    STocPlaces places[kArchiveVariantCount] = {};
    for (u32 variant = 0; code == kOk && variant < kArchiveVariantCount; ++variant)
        code = scanner.ReadToc(&places[variant]);
    for (u32 variant = 0; code == kOk && variant < kArchiveVariantCount; ++variant)
        code = scanner.CheckValues(variant, places[variant], blobSizes, hasGpuBlob);
    if (code != kOk)
        return code;

    // No step from here on reports an error, so the output and the stream positions change
    // together.
    for (u32 variant = 0; variant < kArchiveVariantCount; ++variant)
    {
        out->blobSizes[variant] = blobSizes[variant];
        AttachToc(&out->tocs[variant], data, places[variant]);
    }
    // Must come before the position is advanced, since the address is worked out from the old one.
    out->blobs[0] = primary->data + primary->position + primaryBlob;
    primary->position += scanner.Position();
    if (hasGpuBlob)
    {
        out->blobs[1] = gpu->data + gpu->position;
        gpu->position += blobSizes[1];
    }
    return kOk;
}

u64 SelectArchiveLanguage(const SArchiveLanguageTable& table, u32 languageIndex)
{
    if (languageIndex < 20)
        return table.entries[languageIndex];
    if (languageIndex == 20)
        return table.entries[21];
    if (languageIndex == 21)
        return table.entries[20];
    return table.entries[0];
}

bool AddIgnoredAssetType(CSymbol64 type)
{
    // Held over both the search and the append, so two threads adding the same type cannot both
    // append it.
    CSpinWordGuard guard(g_ignoredLock);
    const u32 count = g_ignoredCount.load(std::memory_order_relaxed);
    for (u32 i = 0; i < count; ++i)
        if (g_ignoredTypes[i] == type.Value())
            return true;
    // Tested after the search, so a type already listed succeeds even when the list is full.
    if (count == kArchiveMaxIgnoredTypes)
        return false;
    g_ignoredTypes[count] = type.Value();
    // Release order pairs with the acquire load in IsIgnoredAssetType and makes the entry visible
    // before the count that covers it.
    g_ignoredCount.store(count + 1, std::memory_order_release);
    return true;
}

bool IsIgnoredAssetType(CSymbol64 type)
{
    const u32 count = g_ignoredCount.load(std::memory_order_acquire);
    for (u32 i = 0; i < count; ++i)
        if (g_ignoredTypes[i] == type.Value())
            return true;
    return false;
}

void ClearIgnoredAssetTypes()
{
    CSpinWordGuard guard(g_ignoredLock);
    // Only the count is reset; the old values stay in the array, out of reach, until they are
    // overwritten.
    g_ignoredCount.store(0, std::memory_order_release);
}

const char* SymbolDisplayName(CSymbol64 symbol, char (&out)[kSymbolNameBytes])
{
    const char* name = CSymbol64::ToString(symbol);
    // A null or empty name falls back to hex digits, which need 17 bytes with the terminator. The
    // size is that of the whole buffer because out is a reference to an array, not a pointer.
    if (name != nullptr && name[0] != '\0')
        StrCopyN(out, name, sizeof(out));
    else
        FormatString(out, sizeof(out), "%016llx", static_cast<unsigned long long>(symbol.Value()));
    return out;
}
} // namespace NZyrEngine
