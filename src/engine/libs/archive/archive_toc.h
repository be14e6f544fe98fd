#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/symbol64.h"

namespace NZyrEngine
{
class CMemStream;

// Variants of an archive's data: 0 primary, 1 GPU.
constexpr u32 kArchiveVariantCount = 2;
// Entries of an archive's language table.
constexpr u32 kArchiveLanguageCount = 22;
// Asset types that the ignored-type list can hold.
constexpr u32 kArchiveMaxIgnoredTypes = 32;
// Bytes of a symbol's name as error messages show it, terminator included.
constexpr u64 kSymbolNameBytes = 64;
// Bytes of the primary file's header: P, G, a reserved word and N.
constexpr u64 kArchiveHeaderBytes = 32;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "archive tables are read in place as little-endian");

// The records below are views of the file's bytes, which carry no alignment: each is packed, so that its fields
// are read with unaligned loads.

// One symbol of the dependency list.
struct __attribute__((packed)) SArchiveSymbolRecord
{
    u64 symbol;
};

// Where asset index i's data lies: size bytes at offset from the start of its variant's blob.
struct __attribute__((packed)) SArchiveDataRange
{
    u32 offset;
    u32 size;
};

// One asset of a variant: its type, its symbol and its data range index.
struct __attribute__((packed)) SArchiveAssetEntry
{
    u64 type;
    u64 symbol;
    u64 index;
};

// The data version of one asset type.
struct __attribute__((packed)) SArchiveTypeVersion
{
    u64 type;
    u64 version;
};

// A 16-byte record that the reader passes over.
struct __attribute__((packed)) SArchiveOpaqueRecord
{
    u8 bytes[16];
};

// A pointer to write after loading: at patchOffset in this variant's blob, the address offset bytes into the data
// of (targetType, targetSymbol) of targetVariant.
struct __attribute__((packed)) SArchiveFixup
{
    u32 offset;
    u32 patchOffset;
    u32 targetVariant;
    u32 reserved;
    u64 targetType;
    u64 targetSymbol;
};

static_assert(sizeof(SArchiveDataRange) == 8 && sizeof(SArchiveAssetEntry) == 24 && sizeof(SArchiveTypeVersion) == 16 &&
              sizeof(SArchiveOpaqueRecord) == 16 && sizeof(SArchiveFixup) == 32);

// The 22 archive symbols of the language table; -1 names none.
struct SArchiveLanguageTable
{
    u64 entries[kArchiveLanguageCount];
};

// The table of contents of one variant: the language table copied, every array a view of the primary file's
// bytes, and the two map flags words copied.
struct SArchiveToc
{
    SArchiveLanguageTable languages;
    CArray<SArchiveSymbolRecord> dependencies;
    CArray<SArchiveDataRange> ranges;
    CArray<SArchiveAssetEntry> entries;
    u32 entryFlags = 0;
    CArray<SArchiveTypeVersion> versions;
    u32 versionFlags = 0;
    CArray<SArchiveOpaqueRecord> opaque;
    CArray<SArchiveFixup> fixups;

    // An empty table: no views, every language entry -1.
    SArchiveToc();
    SArchiveToc(const SArchiveToc&) = delete;
    SArchiveToc& operator=(const SArchiveToc&) = delete;

    // Drops the views (nothing is freed: the bytes belong to the file's block) and sets the languages to -1.
    void Clear();
};

// Everything an archive reads from its two files: the blob sizes P and G, the blobs (null when absent) and the two
// tables of contents.
struct SArchiveTables
{
    u64 blobSizes[kArchiveVariantCount] = {0, 0};
    u8* blobs[kArchiveVariantCount] = {nullptr, nullptr};
    SArchiveToc tocs[kArchiveVariantCount];

    // Forgets the blobs and drops both tables' views.
    void Clear();
};

// True when record a sorts before record b by (type, symbol) compared as signed 64-bit integers, type first: the
// order of asset entries and of lookup tables.
template <class TRecord> bool AssetRecordBefore(const TRecord& a, const TRecord& b)
{
    const i64 ta = static_cast<i64>(a.type);
    const i64 tb = static_cast<i64>(b.type);
    return ta < tb || (ta == tb && static_cast<i64>(a.symbol) < static_cast<i64>(b.symbol));
}

// Bisects count records sorted by AssetRecordBefore for (type, symbol): true with the match's position in
// *position, else false with the position where it would be inserted (0 for no records).
template <class TRecord> bool BisectAssetRecords(const TRecord* records, u64 count, u64 type, u64 symbol, u64* position)
{
    const TRecord wanted = {type, symbol, 0};
    u64 lo = 0;
    u64 hi = count;
    while (lo < hi)
    {
        const u64 mid = lo + (hi - lo) / 2;
        if (AssetRecordBefore(records[mid], wanted))
            lo = mid + 1;
        else if (AssetRecordBefore(wanted, records[mid]))
            hi = mid;
        else
        {
            *position = mid;
            return true;
        }
    }
    *position = lo;
    return false;
}

// Reads an archive's primary file and, when gpu holds data, its GPU blob, in place: the blobs and the arrays are
// views of the two streams' memory, which therefore must allow mapping and outlive the tables. Everything is checked
// before anything is kept: the header against the file, every count against the bytes left, data ranges against
// their blob, entry indexes against the range count, entries in ascending (type, symbol) order, fix-up patches
// (8 bytes) inside their blob, target variants 0 or 1, and no fix-up that points into GPU data the archive was read
// without. A damaged archive fails with "ZYR:DATA ERROR" naming archive; out is then left empty and the streams'
// positions unchanged. On success each stream's position lies after what was read.
ErrCode ReadArchiveTables(CMemStream* primary, CMemStream* gpu, CSymbol64 archive, SArchiveTables* out);

// The archive that a language table names for a language index: indexes 0-19 select entries 0-19, 20 selects
// entry 21, 21 selects entry 20, any other index entry 0. -1 means none.
u64 SelectArchiveLanguage(const SArchiveLanguageTable& table, u32 languageIndex);

// Adds a type to the process's list of asset types that archives may hold without a class; false when the list is
// full (32 types). A type already listed is not added again and counts as success.
bool AddIgnoredAssetType(CSymbol64 type);
// True when the type is on the ignored list.
bool IsIgnoredAssetType(CSymbol64 type);
// Empties the ignored list (for a process that starts over, and for tests).
void ClearIgnoredAssetTypes();

// Writes a symbol's name for messages: its registered name, or its value as 16 hex digits; returns out.
const char* SymbolDisplayName(CSymbol64 symbol, char (&out)[kSymbolNameBytes]);
} // namespace NZyrEngine
