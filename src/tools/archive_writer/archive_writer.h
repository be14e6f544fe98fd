#pragma once

#include "base/types.h"
#include "io/compression.h"

#include <string>
#include <vector>

// Writes asset archives and loose asset files byte by byte, little-endian,
// from the file layout alone: a primary file (header, skipped area, primary
// data blob, then the tables of both variants) and a GPU file (the GPU data
// blob). Tests and the archive tool build their data with it, intact or
// deliberately damaged.
namespace NZyrEngine
{
// Variants of an asset: 0 primary, 1 GPU.
constexpr u32 kWriterVariantCount = 2;
// Entries of an archive's language table.
constexpr u32 kWriterLanguageCount = 22;
// The symbol that stands for "none" (all bits set).
constexpr u64 kWriterNoSymbol = ~0ull;
// Data version of the archive class's two asset types.
constexpr u64 kWriterArchiveVersion = 11750561460ull;
// Class name of archives, from which their asset types are made.
inline constexpr const char* kWriterArchiveClass = "CArchiveResource";

// Byte widths of the parts of a primary file.
constexpr u64 kWriterHeaderBytes = 32;
constexpr u64 kWriterLanguageTableBytes = 176;
constexpr u64 kWriterRangeBytes = 8;
constexpr u64 kWriterEntryBytes = 24;
constexpr u64 kWriterVersionBytes = 16;
constexpr u64 kWriterOpaqueBytes = 16;
constexpr u64 kWriterFixupBytes = 32;

// The counted arrays of one table of contents, in file order.
enum EWriterArray : u32
{
    kWriterDependencies = 0,
    kWriterRanges = 1,
    kWriterEntries = 2,
    kWriterVersions = 3,
    kWriterOpaque = 4,
    kWriterFixups = 5,
    kWriterArrayCount = 6,
};

// One data range: offset into the variant's blob and size, in bytes.
struct SWriterRange
{
    u32 offset;
    u32 size;
};

// One asset entry: asset type, asset symbol, data range index.
struct SWriterEntry
{
    u64 type;
    u64 symbol;
    u64 index;
};

// One type version: asset type and its data version.
struct SWriterVersion
{
    u64 type;
    u64 version;
};

// One fix-up as it lies in the file: target offset, patch offset in this variant's blob, target variant,
// a reserved word, target type and target symbol.
struct SWriterFixup
{
    u32 offset;
    u32 patchOffset;
    u32 targetVariant;
    u32 reserved;
    u64 targetType;
    u64 targetSymbol;
};

// The table of contents of one variant, field for field.
struct SWriterToc
{
    u64 languages[kWriterLanguageCount];
    std::vector<u64> dependencies;
    std::vector<SWriterRange> ranges;
    std::vector<SWriterEntry> entries;
    u32 entryFlags = 0;
    std::vector<SWriterVersion> versions;
    u32 versionFlags = 0;
    // Records of kWriterOpaqueBytes bytes each that readers skip.
    std::vector<u8> opaque;
    std::vector<SWriterFixup> fixups;

    SWriterToc();
};

// Everything a primary and a GPU file hold, ready to be written. The declared blob sizes normally equal the
// blobs' lengths; they are separate so that a file can claim what it does not hold.
struct SWriterLayout
{
    u64 declaredSizes[kWriterVariantCount] = {0, 0};
    u64 reserved = 0;
    std::vector<u8> skipped;
    std::vector<u8> blobs[kWriterVariantCount];
    SWriterToc tocs[kWriterVariantCount];
};

// Byte positions in the primary file of what a serialised layout wrote.
struct SWriterFileMap
{
    u64 skippedSize = 0;
    u64 blob = 0;
    u64 tocs[kWriterVariantCount] = {0, 0};
    // Position of each array's u32 count; its records follow directly.
    u64 counts[kWriterVariantCount][kWriterArrayCount] = {};
    // Position of the map flags words of the entries and of the versions.
    u64 entryFlags[kWriterVariantCount] = {0, 0};
    u64 versionFlags[kWriterVariantCount] = {0, 0};
};

// A fix-up named by assets: the pointer lies sourceOffset bytes into the data of (sourceType, sourceSymbol) of
// variant, and it is to point targetOffset bytes into the data of (targetType, targetSymbol) of targetVariant,
// which may lie in another archive.
struct SWriterAssetFixup
{
    u32 variant;
    u64 sourceType;
    u64 sourceSymbol;
    u32 sourceOffset;
    u32 targetVariant;
    u64 targetType;
    u64 targetSymbol;
    u32 targetOffset;
};

// Kinds of damage a written archive can be given.
enum class EWriterDamage : u32
{
    // Keeps the first value bytes of the primary file.
    kTruncatePrimary,
    // Keeps the first value bytes of the GPU file.
    kTruncateGpu,
    // Range index of variant gets offset value.
    kRangeOffset,
    // Range index of variant gets size value.
    kRangeSize,
    // Entry index of variant gets range index value.
    kEntryIndex,
    // Fix-up index of variant gets patch offset value.
    kPatchOffset,
    // Fix-up index of variant gets target variant value.
    kTargetVariant,
    // Entries index and index + 1 of variant trade places.
    kSwapEntries,
    // Version index of variant gets value added to its version.
    kVersionMismatch,
    // The count of array index (EWriterArray) of variant is overwritten with value.
    kCount,
    // The declared blob size of variant becomes value.
    kDeclaredSize,
    // The header's skipped-area length becomes value (the area itself is not changed).
    kSkippedLength,
};

// One damage: its kind and the variant, index and value it uses.
struct SWriterDamage
{
    EWriterDamage kind;
    u32 variant;
    u64 index;
    u64 value;
};

// Collects the assets and tables of one archive and builds its two files.
class CArchiveWriter
{
public:
    CArchiveWriter();

    // Adds an asset's data (size bytes) to variant; the asset gets one data range and one entry. A second asset
    // with the same variant, type and symbol fails.
    ErrCode AddAsset(u32 variant, u64 type, u64 symbol, const void* data, u64 size);
    // Appends an archive to variant 0's dependency list.
    void AddDependency(u64 archive);
    // Sets entry (0..21, as stored) of variant 0's language table; -1 names no archive.
    ErrCode SetLanguage(u32 entry, u64 archive);
    // Appends a type version to a variant's version list.
    ErrCode AddTypeVersion(u32 variant, u64 type, u64 version);
    // Appends a fix-up; its assets are looked up when the layout is built.
    void AddFixup(const SWriterAssetFixup& fixup);
    // Appends one 16-byte record that readers skip to a variant.
    ErrCode AddOpaqueRecord(u32 variant, const u8 (&record)[kWriterOpaqueBytes]);
    // Whether entries are sorted by (type, symbol), signed (on by default).
    void SetSortEntries(bool sort) { m_sortEntries = sort; }
    // Alignment in bytes of every asset's data inside its blob (16 by default; 1 packs them).
    ErrCode SetDataAlignment(u64 alignment);
    // Bytes of the skipped area after the header (zero-filled; 0 by default).
    void SetSkippedArea(u64 bytes) { m_skipped = bytes; }

    // Builds the layout of both files; a fix-up whose source asset is missing, or whose pointer does not fit inside
    // the source's data, fails. Targets are written as given: they may lie in a dependency.
    ErrCode BuildLayout(SWriterLayout* out) const;
    // BuildLayout, then the two files' bytes.
    ErrCode Build(std::vector<u8>* primary, std::vector<u8>* gpu) const;

    // Number of assets of a variant.
    u64 GetAssetCount(u32 variant) const;

private:
    struct SAsset
    {
        u64 type;
        u64 symbol;
        std::vector<u8> data;
    };

    const SAsset* FindAsset(u32 variant, u64 type, u64 symbol, u64* outIndex) const;

    std::vector<SAsset> m_assets[kWriterVariantCount];
    std::vector<u64> m_dependencies;
    u64 m_languages[kWriterLanguageCount];
    std::vector<SWriterVersion> m_versions[kWriterVariantCount];
    std::vector<u8> m_opaque[kWriterVariantCount];
    std::vector<SWriterAssetFixup> m_fixups;
    u64 m_alignment = 16;
    u64 m_skipped = 0;
    bool m_sortEntries = true;
};

// Writes a layout as its two files (replacing their contents); map, when given, receives where fields went.
ErrCode SerializeLayout(const SWriterLayout& layout, std::vector<u8>* primary, std::vector<u8>* gpu,
                        SWriterFileMap* map = nullptr);
// Serialises a copy of layout with one damage applied; the damage's indexes must name existing records.
ErrCode SerializeDamagedLayout(const SWriterLayout& layout, const SWriterDamage& damage, std::vector<u8>* primary,
                               std::vector<u8>* gpu);
// Replaces bytes with their "COMPRESS" form in the given layout.
ErrCode CompressFileBytes(std::vector<u8>* bytes, ECompressedLayout layout);

// Symbol of a name, as the engine hashes names.
u64 WriterSymbol(const char* name);
// Asset type of a class for a variant: the symbol of the class name followed by "Win7", and "GPU" for variant 1.
u64 WriterAssetType(const char* className, u32 variant);
// Asset type of the archive class for a variant.
u64 WriterArchiveType(u32 variant);
// Path of a loose file: root/win7/primary|gpu/<type in 16 hex digits>/v<version>/<symbol in 16 hex digits>.
std::string LooseAssetPath(const std::string& root, u32 variant, u64 type, u64 version, u64 symbol);
// Writes size bytes as the loose file of (variant, type, version, symbol) under root, making its folders; a write
// that fails leaves no file behind.
ErrCode WriteLooseFile(const std::string& root, u32 variant, u64 type, u64 version, u64 symbol, const void* data,
                       u64 size);
// Writes a plain asset's loose file: a GPU (variant 1) file gets the 4-byte field that its readers skip first.
ErrCode WriteLooseAsset(const std::string& root, u32 variant, u64 type, u64 version, u64 symbol, const void* data,
                        u64 size);
// Writes an archive's primary and GPU files under root at the archive class's types and version; when either
// fails, neither file is left.
ErrCode WriteArchiveFiles(const std::string& root, u64 archive, const std::vector<u8>& primary,
                          const std::vector<u8>& gpu);
} // namespace NZyrEngine
