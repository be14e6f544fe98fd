/*
 * Collects assets and their tables in memory and turns them into the two files of an archive, or
 * into loose asset files. CArchiveWriter stores what it is given; BuildLayout places the data,
 * resolves fix-ups and yields an SWriterLayout, which SerializeLayout turns into bytes. The
 * primary file holds the header, its own data and the tables of both variants, while the GPU file
 * is bare data. SerializeDamagedLayout produces deliberately broken files by changing the layout
 * before serializing or the bytes after it, using the positions recorded in SWriterFileMap. The
 * remaining functions derive types and paths and write to disk, removing files that could not be
 * completed.
 */
#include "tools/archive_writer/archive_writer.h"

#include "containers/error.h"
#include "containers/mem_block.h"
#include "containers/symbol64.h"
#include "containers/text.h"
#include "io/file_stream.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace NZyrEngine
{
namespace
{
inline constexpr const char* kWriterError = "ArchiveWriter:";

// Appends little-endian fields to a byte vector.
class CByteSink
{
public:
    explicit CByteSink(std::vector<u8>* out) : m_out(out) {}

    // Equals the file offset only if the vector was empty at the start, which SerializeLayout
    // ensures by clearing it.
    u64 Position() const { return m_out->size(); }
    void U32(u32 value)
    {
        // Shifting makes the result independent of the host's byte order: 0x11223344 is stored as
        // 44 33 22 11.
        for (u32 i = 0; i < 4; ++i)
            m_out->push_back(static_cast<u8>(value >> (8 * i)));
    }
    void U64(u64 value)
    {
        for (u32 i = 0; i < 8; ++i)
            m_out->push_back(static_cast<u8>(value >> (8 * i)));
    }
    void Bytes(const std::vector<u8>& bytes) { m_out->insert(m_out->end(), bytes.begin(), bytes.end()); }

private:
    std::vector<u8>* m_out;
};

// Overwrites bytes that already exist and does not grow the vector, so position + 4 must not pass
// its end.
void PutU32At(std::vector<u8>* bytes, u64 position, u32 value)
{
    for (u32 i = 0; i < 4; ++i)
        (*bytes)[position + i] = static_cast<u8>(value >> (8 * i));
}

// The 8-byte counterpart, under the same condition: position + 8 must lie within the vector.
void PutU64At(std::vector<u8>* bytes, u64 position, u64 value)
{
    for (u32 i = 0; i < 8; ++i)
        (*bytes)[position + i] = static_cast<u8>(value >> (8 * i));
}

// Orders by type, then by symbol, both compared as signed numbers: a type of 0x8000000000000000
// sorts before 0. An unsigned comparison would give a different file order.
bool EntryLess(const SWriterEntry& a, const SWriterEntry& b)
{
    const i64 ta = static_cast<i64>(a.type);
    const i64 tb = static_cast<i64>(b.type);
    if (ta != tb)
        return ta < tb;
    return static_cast<i64>(a.symbol) < static_cast<i64>(b.symbol);
}

// Writes one variant's tables in their fixed file order and notes in the map where each count and
// flag word lands. An empty table still writes its count, so with six empty tables the part after
// the languages takes 32 bytes: six counts and two flag words.
void WriteToc(CByteSink* sink, const SWriterToc& toc, SWriterFileMap* map, u32 variant)
{
    map->tocs[variant] = sink->Position();
    for (u64 language : toc.languages)
        sink->U64(language);

    // Recorded before the count is written, so the map gives the offset of the count itself and
    // not of the first row.
    map->counts[variant][kWriterDependencies] = sink->Position();
    sink->U32(static_cast<u32>(toc.dependencies.size()));
    for (u64 dependency : toc.dependencies)
        sink->U64(dependency);

    map->counts[variant][kWriterRanges] = sink->Position();
    sink->U32(static_cast<u32>(toc.ranges.size()));
    for (const SWriterRange& range : toc.ranges)
    {
        sink->U32(range.offset);
        sink->U32(range.size);
    }

    map->counts[variant][kWriterEntries] = sink->Position();
    sink->U32(static_cast<u32>(toc.entries.size()));
    for (const SWriterEntry& entry : toc.entries)
    {
        sink->U64(entry.type);
        sink->U64(entry.symbol);
        sink->U64(entry.index);
    }
    map->entryFlags[variant] = sink->Position();
    sink->U32(toc.entryFlags);

    map->counts[variant][kWriterVersions] = sink->Position();
    sink->U32(static_cast<u32>(toc.versions.size()));
    for (const SWriterVersion& version : toc.versions)
    {
        sink->U64(version.type);
        sink->U64(version.version);
    }
    map->versionFlags[variant] = sink->Position();
    sink->U32(toc.versionFlags);

    map->counts[variant][kWriterOpaque] = sink->Position();
    // The opaque bytes are counted in records: 48 bytes of 16-byte records give a count of 3.
    // SerializeLayout has already checked that they divide evenly.
    sink->U32(static_cast<u32>(toc.opaque.size() / kWriterOpaqueBytes));
    sink->Bytes(toc.opaque);

    map->counts[variant][kWriterFixups] = sink->Position();
    sink->U32(static_cast<u32>(toc.fixups.size()));
    // Each row takes 32 bytes: four 32-bit fields followed by two 64-bit ones.
    for (const SWriterFixup& fixup : toc.fixups)
    {
        sink->U32(fixup.offset);
        sink->U32(fixup.patchOffset);
        sink->U32(fixup.targetVariant);
        sink->U32(fixup.reserved);
        sink->U64(fixup.targetType);
        sink->U64(fixup.targetSymbol);
    }
}

ErrCode BadVariant(u32 variant)
{
    return ZYR_RAISE(kWriterError, "Variant %u does not exist (0 primary, 1 GPU)", variant);
}

ErrCode NoRecord(const char* what, u32 variant, u64 index)
{
    return ZYR_RAISE(kWriterError, "Damage names %s %llu of variant %u, which does not exist", what,
                     static_cast<unsigned long long>(index), variant);
}

// Applies the damages that change the layout's values; the byte-level ones are left to the caller.
ErrCode DamageLayout(SWriterLayout* layout, const SWriterDamage& damage)
{
    // Tested for every kind, including those handled later on the bytes, so SerializeDamagedLayout
    // can index the file map by this variant.
    if (damage.variant >= kWriterVariantCount)
        return BadVariant(damage.variant);
    SWriterToc& toc = layout->tocs[damage.variant];
    switch (damage.kind)
    {
    case EWriterDamage::kRangeOffset:
    case EWriterDamage::kRangeSize:
        if (damage.index >= toc.ranges.size())
            return NoRecord("range", damage.variant, damage.index);
        // Offset and size are 32-bit fields, so only the low half of the damage value is used.
        if (damage.kind == EWriterDamage::kRangeOffset)
            toc.ranges[damage.index].offset = static_cast<u32>(damage.value);
        else
            toc.ranges[damage.index].size = static_cast<u32>(damage.value);
        return kOk;
    case EWriterDamage::kEntryIndex:
        if (damage.index >= toc.entries.size())
            return NoRecord("entry", damage.variant, damage.index);
        toc.entries[damage.index].index = damage.value;
        return kOk;
    case EWriterDamage::kPatchOffset:
    case EWriterDamage::kTargetVariant:
        if (damage.index >= toc.fixups.size())
            return NoRecord("fix-up", damage.variant, damage.index);
        if (damage.kind == EWriterDamage::kPatchOffset)
            toc.fixups[damage.index].patchOffset = static_cast<u32>(damage.value);
        else
            toc.fixups[damage.index].targetVariant = static_cast<u32>(damage.value);
        return kOk;
    case EWriterDamage::kSwapEntries:
        // The index names the first entry of a neighbouring pair: with three entries 0 and 1 are
        // accepted and 2 is refused.
        if (damage.index + 1 >= toc.entries.size())
            return NoRecord("entry pair", damage.variant, damage.index);
        std::swap(toc.entries[damage.index], toc.entries[damage.index + 1]);
        return kOk;
    case EWriterDamage::kVersionMismatch:
        if (damage.index >= toc.versions.size())
            return NoRecord("version", damage.variant, damage.index);
        // The value is added to the version instead of replacing it, so any value but 0 makes it
        // differ.
        toc.versions[damage.index].version += damage.value;
        return kOk;
    case EWriterDamage::kDeclaredSize:
        // Changes only the size stated in the header; the data keeps its real length.
        layout->declaredSizes[damage.variant] = damage.value;
        return kOk;
    // Kinds that act on the finished bytes pass through here with the layout unchanged.
    default:
        return kOk;
    }
}

// Creates missing folders and writes the file in one go. A size of 0 still creates the file,
// without a write call. When writing or closing fails, the file is removed and the error returned.
ErrCode WriteWholeFile(const std::string& path, const void* data, u64 size)
{
    std::error_code failure;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), failure);
    // The error code is tested rather than the call's result, which is also false when the folders
    // already exist.
    if (failure)
        return ZYR_RAISE(kWriterError, "Cannot make the folders of '%s': %s", path.c_str(), failure.message().c_str());
    CFile file(path.c_str());
    const u32 openMode = kOpenWrite | kOpenCreate;
    if (const ErrCode code = file.Open(&openMode); code != kOk)
        return code;
    ErrCode code = size != 0 ? file.Write(size, data) : kOk;
    // Closing happens even after a failed write. Its error becomes the result if the write
    // succeeded; otherwise the write's error is kept and this one is only logged.
    const ErrCode closed = file.Close();
    if (code == kOk)
        code = closed;
    else
        ReportError(closed, kLogWarning);
    // A cut-short file would pass for the asset in the data tree; none is better.
    if (code != kOk)
        std::filesystem::remove(path, failure);
    return code;
}
} // namespace

// BuildLayout fills the languages of the primary table alone, so the GPU table is written with
// these defaults.
SWriterToc::SWriterToc()
{
    for (u64& language : languages)
        language = kWriterNoSymbol;
}

// Entries that SetLanguage does not touch are written with this value.
CArchiveWriter::CArchiveWriter()
{
    for (u64& language : m_languages)
        language = kWriterNoSymbol;
}

// Searches linearly and sets *outIndex only when it finds the asset. The index is the order of
// adding, which is also the asset's index in the ranges that BuildLayout makes. The returned
// pointer lasts until the next asset is added to that variant, and the variant must already be
// checked.
const CArchiveWriter::SAsset* CArchiveWriter::FindAsset(u32 variant, u64 type, u64 symbol, u64* outIndex) const
{
    const std::vector<SAsset>& assets = m_assets[variant];
    for (u64 i = 0; i < assets.size(); ++i)
        if (assets[i].type == type && assets[i].symbol == symbol)
        {
            *outIndex = i;
            return &assets[i];
        }
    return nullptr;
}

// Copies the bytes, so the caller's buffer may go away afterwards. A type and symbol pair must be
// unique within its variant but may appear in the other one too. Null data is accepted when the
// size is 0.
ErrCode CArchiveWriter::AddAsset(u32 variant, u64 type, u64 symbol, const void* data, u64 size)
{
    if (variant >= kWriterVariantCount)
        return BadVariant(variant);
    u64 index = 0;
    if (FindAsset(variant, type, symbol, &index) != nullptr)
        return ZYR_RAISE(kWriterError, "Asset %016llx of type %016llx is already in variant %u",
                         static_cast<unsigned long long>(symbol), static_cast<unsigned long long>(type), variant);
    if (size != 0 && data == nullptr)
        return ZYR_RAISE(kWriterError, "Asset %016llx has %llu bytes but no data",
                         static_cast<unsigned long long>(symbol), static_cast<unsigned long long>(size));
    SAsset asset{type, symbol, {}};
    if (size != 0)
        asset.data.assign(static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
    m_assets[variant].push_back(std::move(asset));
    return kOk;
}

void CArchiveWriter::AddDependency(u64 archive)
{
    m_dependencies.push_back(archive);
}

ErrCode CArchiveWriter::SetLanguage(u32 entry, u64 archive)
{
    if (entry >= kWriterLanguageCount)
        return ZYR_RAISE(kWriterError, "Language entry %u is outside 0..21", entry);
    m_languages[entry] = archive;
    return kOk;
}

// Rows are kept in the order added and not checked for duplicates, so callers list each type once
// themselves.
ErrCode CArchiveWriter::AddTypeVersion(u32 variant, u64 type, u64 version)
{
    if (variant >= kWriterVariantCount)
        return BadVariant(variant);
    m_versions[variant].push_back({type, version});
    return kOk;
}

// Nothing is checked here; BuildLayout validates the source once the assets are known.
void CArchiveWriter::AddFixup(const SWriterAssetFixup& fixup)
{
    m_fixups.push_back(fixup);
}

// The array reference fixes the record's length at compile time, which keeps m_opaque a whole
// number of records.
ErrCode CArchiveWriter::AddOpaqueRecord(u32 variant, const u8 (&record)[kWriterOpaqueBytes])
{
    if (variant >= kWriterVariantCount)
        return BadVariant(variant);
    m_opaque[variant].insert(m_opaque[variant].end(), record, record + kWriterOpaqueBytes);
    return kOk;
}

ErrCode CArchiveWriter::SetDataAlignment(u64 alignment)
{
    // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16.
    // The rounding mask in BuildLayout works only for such values.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 65536)
        return ZYR_RAISE(kWriterError, "Data alignment %llu is not a power of two up to 65536",
                         static_cast<unsigned long long>(alignment));
    // Applied when the layout is built, so it also covers assets added before this call.
    m_alignment = alignment;
    return kOk;
}

u64 CArchiveWriter::GetAssetCount(u32 variant) const
{
    return variant < kWriterVariantCount ? m_assets[variant].size() : 0;
}

// Places the assets in the order they were added, then resolves fix-ups against those places. The
// writer itself is not changed, so it can be built again, and *out is assigned only on success.
ErrCode CArchiveWriter::BuildLayout(SWriterLayout* out) const
{
    SWriterLayout layout;
    layout.skipped.assign(m_skipped, 0);
    for (u32 variant = 0; variant < kWriterVariantCount; ++variant)
    {
        std::vector<u8>& blob = layout.blobs[variant];
        SWriterToc& toc = layout.tocs[variant];
        const std::vector<SAsset>& assets = m_assets[variant];
        for (u64 i = 0; i < assets.size(); ++i)
        {
            // Rounds the end of the data up to the alignment: with 20 bytes so far and an
            // alignment of 16, (20 + 15) & ~15 gives 32.
            const u64 offset = (blob.size() + m_alignment - 1) & ~(m_alignment - 1);
            const u64 end = offset + assets[i].data.size();
            // Ranges hold 32-bit offsets and sizes. Checking before the data is appended keeps the
            // casts below from losing bits.
            if (end > 0xFFFFFFFFull)
                return ZYR_RAISE(kWriterError, "Variant %u's data passes 4 GiB at asset %016llx", variant,
                                 static_cast<unsigned long long>(assets[i].symbol));
            // Fills the gap before the asset with zeros.
            blob.resize(offset, 0);
            blob.insert(blob.end(), assets[i].data.begin(), assets[i].data.end());
            toc.ranges.push_back({static_cast<u32>(offset), static_cast<u32>(assets[i].data.size())});
            // The entry remembers its range by index, so entries can be reordered while ranges and
            // data stay in place.
            toc.entries.push_back({assets[i].type, assets[i].symbol, i});
        }
        // Sorting moves entries alone. Three assets may end up with the indices 2, 0, 1, and each
        // still leads to its own range.
        if (m_sortEntries)
            std::stable_sort(toc.entries.begin(), toc.entries.end(), EntryLess);
        toc.versions = m_versions[variant];
        toc.opaque = m_opaque[variant];
        layout.declaredSizes[variant] = blob.size();
    }
    // Languages and dependencies go only into the primary table.
    for (u64 i = 0; i < kWriterLanguageCount; ++i)
        layout.tocs[0].languages[i] = m_languages[i];
    layout.tocs[0].dependencies = m_dependencies;

    // Runs after both variants are placed, because the patch position needs the source asset's
    // final offset.
    for (const SWriterAssetFixup& fixup : m_fixups)
    {
        if (fixup.variant >= kWriterVariantCount)
            return BadVariant(fixup.variant);
        u64 index = 0;
        const SAsset* source = FindAsset(fixup.variant, fixup.sourceType, fixup.sourceSymbol, &index);
        if (source == nullptr)
            return ZYR_RAISE(kWriterError, "Fix-up source %016llx of type %016llx is not in variant %u",
                             static_cast<unsigned long long>(fixup.sourceSymbol),
                             static_cast<unsigned long long>(fixup.sourceType), fixup.variant);
        // The patched pointer takes 8 bytes: in a 24-byte asset offset 16 fits and 17 does not.
        // Widening to 64 bits keeps the sum from wrapping for large offsets.
        if (static_cast<u64>(fixup.sourceOffset) + 8 > source->data.size())
            return ZYR_RAISE(kWriterError, "Fix-up at %u does not fit in the %llu bytes of asset %016llx",
                             fixup.sourceOffset, static_cast<unsigned long long>(source->data.size()),
                             static_cast<unsigned long long>(fixup.sourceSymbol));
        // The patch position counts from the start of the variant's data: an asset placed at 32
        // with a source offset of 8 gives 40. The index from FindAsset fits the ranges because
        // they keep the order of adding.
        const u32 patch = layout.tocs[fixup.variant].ranges[index].offset + fixup.sourceOffset;
        // The row belongs to the variant that holds the pointer, not to the target's. The target
        // is not looked up, since it may lie in a dependency.
        layout.tocs[fixup.variant].fixups.push_back(
            {fixup.targetOffset, patch, fixup.targetVariant, 0, fixup.targetType, fixup.targetSymbol});
    }
    *out = std::move(layout);
    return kOk;
}

// If the layout fails, both output vectors keep their old contents.
ErrCode CArchiveWriter::Build(std::vector<u8>* primary, std::vector<u8>* gpu) const
{
    SWriterLayout layout;
    const ErrCode code = BuildLayout(&layout);
    return code != kOk ? code : SerializeLayout(layout, primary, gpu);
}

// Writes three 64-bit header fields, the length of the skipped bytes at offset 24, those bytes
// from offset 32, then the primary data and both tables. With 10 skipped bytes the data starts at
// 42. The map is optional. On failure the primary vector may hold a partial file and the GPU
// vector is unchanged.
ErrCode SerializeLayout(const SWriterLayout& layout, std::vector<u8>* primary, std::vector<u8>* gpu,
                        SWriterFileMap* map)
{
    SWriterFileMap localMap;
    if (map == nullptr)
        map = &localMap;
    *map = SWriterFileMap{};
    primary->clear();
    CByteSink sink(primary);
    sink.U64(layout.declaredSizes[0]);
    sink.U64(layout.declaredSizes[1]);
    sink.U64(layout.reserved);
    map->skippedSize = sink.Position();
    sink.U64(layout.skipped.size());
    sink.Bytes(layout.skipped);
    map->blob = sink.Position();
    sink.Bytes(layout.blobs[0]);
    for (u32 variant = 0; variant < kWriterVariantCount; ++variant)
    {
        const SWriterToc& toc = layout.tocs[variant];
        // A partial record could not be expressed by the record count that WriteToc stores.
        if (toc.opaque.size() % kWriterOpaqueBytes != 0)
            return ZYR_RAISE(kWriterError, "Variant %u's skipped records are not whole 16-byte records", variant);
        WriteToc(&sink, toc, map, variant);
    }
    *gpu = layout.blobs[1];
    return kOk;
}

// Works in two stages: DamageLayout changes values before serializing, and the switch below
// changes finished bytes at the positions the map recorded. Each kind acts in just one stage.
ErrCode SerializeDamagedLayout(const SWriterLayout& layout, const SWriterDamage& damage, std::vector<u8>* primary,
                               std::vector<u8>* gpu)
{
    // Works on a copy, so the caller's layout can be used again for the next damage.
    SWriterLayout damaged = layout;
    if (const ErrCode code = DamageLayout(&damaged, damage); code != kOk)
        return code;
    SWriterFileMap map;
    if (const ErrCode code = SerializeLayout(damaged, primary, gpu, &map); code != kOk)
        return code;
    switch (damage.kind)
    {
    case EWriterDamage::kTruncatePrimary:
        // Truncation only shortens; a value at or above the current size leaves the file whole.
        if (damage.value < primary->size())
            primary->resize(damage.value);
        return kOk;
    case EWriterDamage::kTruncateGpu:
        if (damage.value < gpu->size())
            gpu->resize(damage.value);
        return kOk;
    case EWriterDamage::kCount:
        if (damage.index >= kWriterArrayCount)
            return NoRecord("count", damage.variant, damage.index);
        // Only the stored count changes; the rows after it stay as they were, so the two can
        // disagree.
        PutU32At(primary, map.counts[damage.variant][damage.index], static_cast<u32>(damage.value));
        return kOk;
    case EWriterDamage::kSkippedLength:
        // Changes the stated length but neither adds nor removes skipped bytes.
        PutU64At(primary, map.skippedSize, damage.value);
        return kOk;
    default:
        return kOk;
    }
}

// Replaces the contents with their compressed form; when compression fails, the bytes stay as they
// were.
ErrCode CompressFileBytes(std::vector<u8>* bytes, ECompressedLayout layout)
{
    CMemBlock packed;
    if (const ErrCode code = CompressBlock(bytes->data(), bytes->size(), &packed, layout); code != kOk)
        return code;
    const u8* begin = static_cast<const u8*>(packed.mem);
    bytes->assign(begin, begin + packed.size);
    return kOk;
}

u64 WriterSymbol(const char* name)
{
    return CSymbol64::HashString(name);
}

// Chains the hashes by passing each result on to the next call, in the order class name, "Win7"
// and, for any variant but 0, "GPU".
u64 WriterAssetType(const char* className, u32 variant)
{
    const u64 withPlatform = CSymbol64::HashString("Win7", CSymbol64::HashString(className));
    return variant == 0 ? withPlatform : CSymbol64::HashString("GPU", withPlatform);
}

u64 WriterArchiveType(u32 variant)
{
    return WriterAssetType(kWriterArchiveClass, variant);
}

std::string LooseAssetPath(const std::string& root, u32 variant, u64 type, u64 version, u64 symbol)
{
    // The longest tail, with a 20-digit version, has 69 characters, so the buffer has room to
    // spare.
    char tail[160];
    FormatString(tail, sizeof(tail), "/win7/%s/%016llx/v%llu/%016llx", variant == 0 ? "primary" : "gpu",
                 static_cast<unsigned long long>(type), static_cast<unsigned long long>(version),
                 static_cast<unsigned long long>(symbol));
    return root + tail;
}

// Writes the bytes exactly as given. The variant is checked first because LooseAssetPath would
// place any value but 0 under gpu.
ErrCode WriteLooseFile(const std::string& root, u32 variant, u64 type, u64 version, u64 symbol, const void* data,
                       u64 size)
{
    if (variant >= kWriterVariantCount)
        return BadVariant(variant);
    return WriteWholeFile(LooseAssetPath(root, variant, type, version, symbol), data, size);
}

// Adds a 4-byte zero field in front of GPU data, so 100 bytes become a 104-byte file and an empty
// asset a 4-byte one. Archive files go through WriteLooseFile directly and do not get this field.
ErrCode WriteLooseAsset(const std::string& root, u32 variant, u64 type, u64 version, u64 symbol, const void* data,
                        u64 size)
{
    // An invalid variant also takes this path, and WriteLooseFile reports it.
    if (variant != 1)
        return WriteLooseFile(root, variant, type, version, symbol, data, size);
    std::vector<u8> withField(4, 0);
    if (size != 0)
        withField.insert(withField.end(), static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
    return WriteLooseFile(root, variant, type, version, symbol, withField.data(), withField.size());
}

ErrCode WriteArchiveFiles(const std::string& root, u64 archive, const std::vector<u8>& primary,
                          const std::vector<u8>& gpu)
{
    if (const ErrCode code = WriteLooseFile(root, 0, WriterArchiveType(0), kWriterArchiveVersion, archive,
                                            primary.data(), primary.size());
        code != kOk)
        return code;
    const ErrCode code =
        WriteLooseFile(root, 1, WriterArchiveType(1), kWriterArchiveVersion, archive, gpu.data(), gpu.size());
    // The two files are one archive: a primary file without its GPU file is taken down with it.
    if (code != kOk)
    {
        // The outcome of the removal is ignored, so the caller gets the error of the GPU write
        // that caused it.
        std::error_code failure;
        std::filesystem::remove(LooseAssetPath(root, 0, WriterArchiveType(0), kWriterArchiveVersion, archive), failure);
    }
    return code;
}
} // namespace NZyrEngine
