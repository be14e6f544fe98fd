/*
 * Checks that ReadArchiveTables turns an archive's bytes into tables that point into those same
 * bytes, and that it refuses damaged input without leaving anything behind. The fixture builds one
 * small layout in SetUp; tests serialize it whole, edited, damaged or cut short, pass the bytes
 * through Read, then look at the tables and the stream positions. Read keeps the bytes in members
 * because the tables are views into them, so a result is good only until the next Read. Further
 * tests cover language selection, symbol display names and the shared list of ignored asset types.
 */
#include "archive/archive_toc.h"

#include "containers/error.h"
#include "containers/testing/test_support.h"
#include "io/mem_stream.h"
#include "io/stream.h"
#include "io/tests/io_test_support.h"
#include "tools/archive_writer/archive_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A copy of a field of a packed record: the test macros take their arguments by reference, and a reference to a
// misaligned field is not allowed.
template <class T> T Copy(T value)
{
    return value;
}

using Bytes = std::vector<u8>;

constexpr u64 kType = 0x100;
constexpr u64 kGpuType = 0x101;
constexpr u64 kArchive = 0xA5C1;

// The shared layout has a 48-byte primary blob: 24 bytes tagged 0xF1, padded to 32, then 16 bytes
// tagged 0xF2. The GPU blob holds 8 bytes. Offsets and error texts expected by the tests are
// worked out from these sizes, so a change to SetUp changes them too.
class CArchiveTocTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        u8 first[24] = {};
        first[0] = 0xF1;
        u8 second[16] = {};
        second[0] = 0xF2;
        // Symbol 2 is added before symbol 1, so the order of the data differs from the sorted
        // order of the entries, and a mix-up of the two shows.
        ASSERT_EQ(writer.AddAsset(0, kType, 2, first, sizeof(first)), kOk);
        ASSERT_EQ(writer.AddAsset(0, kType, 1, second, sizeof(second)), kOk);
        ASSERT_EQ(writer.AddAsset(1, kGpuType, 2, "gpu data", 8), kOk);
        writer.AddDependency(0xDE9);
        ASSERT_EQ(writer.SetLanguage(20, 0x20), kOk);
        ASSERT_EQ(writer.SetLanguage(21, 0x21), kOk);
        ASSERT_EQ(writer.SetLanguage(0, 0x00), kOk);
        ASSERT_EQ(writer.SetLanguage(7, 0x07), kOk);
        ASSERT_EQ(writer.AddTypeVersion(0, kType, 3), kOk);
        // Patches byte 8 of symbol 2 with the address of byte 4 of symbol 1. The place to patch
        // comes first as variant, type, symbol and offset, then the target in the same form.
        writer.AddFixup({0, kType, 2, 8, 0, kType, 1, 4});
        ASSERT_EQ(writer.BuildLayout(&layout), kOk);
    }

    // Reads files as the loader hands them over: each in a block of its own size, mappable in place.
    ErrCode Read(const Bytes& primaryBytes, const Bytes* gpuBytes)
    {
        // Copy first and bind after: the assignment may move the vector's storage, and the stream
        // is bound to a bare pointer into it.
        primaryFile = primaryBytes;
        primary = CMemStream();
        primary.Bind(primaryFile.empty() ? nullptr : primaryFile.data(), primaryFile.size(), true);
        // Reset even when no GPU bytes are given, so that a stream bound by an earlier Read is not
        // seen again.
        gpu = CMemStream();
        if (gpuBytes != nullptr)
        {
            gpuFile = *gpuBytes;
            gpu.Bind(gpuFile.empty() ? nullptr : gpuFile.data(), gpuFile.size(), true);
        }
        return ReadArchiveTables(&primary, &gpu, CSymbol64(kArchive), &tables);
    }

    ErrCode ReadLayout(const SWriterLayout& source, bool withGpu)
    {
        Bytes p;
        Bytes g;
        // EXPECT rather than ASSERT, since gtest's ASSERT macros return void and do not compile in
        // a function that returns a code.
        EXPECT_EQ(SerializeLayout(source, &p, &g), kOk);
        return Read(p, withGpu ? &g : nullptr);
    }

    ErrCode ReadDamaged(const SWriterDamage& damage, bool withGpu = true)
    {
        Bytes p;
        Bytes g;
        // The damage goes into the serialized bytes; the table of cases relies on layout being
        // intact for the next call.
        EXPECT_EQ(SerializeDamagedLayout(layout, damage, &p, &g), kOk);
        return Read(p, withGpu ? &g : nullptr);
    }

    // The state a refused read must leave: null blobs, empty tables and both streams at position
    // 0, so a caller can neither use half-read views nor find a stream part way through.
    void ExpectNothingKept()
    {
        for (u32 variant = 0; variant < kArchiveVariantCount; ++variant)
        {
            EXPECT_EQ(tables.blobs[variant], nullptr);
            EXPECT_EQ(tables.tocs[variant].entries.Count(), 0u);
            EXPECT_EQ(tables.tocs[variant].fixups.Count(), 0u);
            EXPECT_EQ(tables.tocs[variant].languages.entries[0], CSymbol64::kEmpty);
        }
        EXPECT_EQ(primary.position, 0u);
        EXPECT_EQ(gpu.position, 0u);
    }

    CArchiveWriter writer;
    SWriterLayout layout;
    Bytes primaryFile;
    Bytes gpuFile;
    CMemStream primary;
    CMemStream gpu;
    SArchiveTables tables;
};

TEST_F(CArchiveTocTest, ReadsBothTablesInPlace)
{
    ASSERT_EQ(ReadLayout(layout, true), kOk);
    ASSERT_EQ(tables.blobSizes[0], 32u + 16u);
    EXPECT_EQ(tables.blobSizes[1], 8u);
    // The primary blob follows the header directly. The GPU file has no header, so its blob begins
    // at the file's first byte; the tables of both variants lie in the primary file.
    EXPECT_EQ(tables.blobs[0], primaryFile.data() + kArchiveHeaderBytes);
    EXPECT_EQ(tables.blobs[1], gpuFile.data());
    EXPECT_EQ(primary.position, primary.size);
    EXPECT_EQ(gpu.position, 8u);

    const SArchiveToc& toc = tables.tocs[0];
    ASSERT_EQ(toc.dependencies.Count(), 1u);
    EXPECT_EQ(Copy(toc.dependencies[0].symbol), 0xDE9u);
    // Ranges keep the order in which assets were added, while entries are sorted by symbol. Entry
    // 0 is therefore symbol 1, and its index 1 leads to the range tagged 0xF2.
    ASSERT_EQ(toc.ranges.Count(), 2u);
    EXPECT_EQ(tables.blobs[0][toc.ranges[0].offset], 0xF1);
    EXPECT_EQ(tables.blobs[0][toc.ranges[1].offset], 0xF2);
    ASSERT_EQ(toc.entries.Count(), 2u);
    EXPECT_EQ(Copy(toc.entries[0].symbol), 1u);
    EXPECT_EQ(Copy(toc.entries[0].index), 1u);
    EXPECT_EQ(Copy(toc.entries[1].symbol), 2u);
    // The views lie in the file's bytes: nothing was copied.
    EXPECT_GE(reinterpret_cast<const u8*>(toc.entries.Data()), primaryFile.data());
    EXPECT_LT(reinterpret_cast<const u8*>(toc.entries.Data()), primaryFile.data() + primaryFile.size());
    ASSERT_EQ(toc.versions.Count(), 1u);
    EXPECT_EQ(Copy(toc.versions[0].version), 3u);
    ASSERT_EQ(toc.fixups.Count(), 1u);
    // patchOffset counts from the start of the blob: symbol 2 lies at 0, so 0 + 8 = 8. The target
    // offset stays relative to its asset, so it is still 4 although symbol 1 lies at 32.
    EXPECT_EQ(Copy(toc.fixups[0].patchOffset), 8u);
    EXPECT_EQ(Copy(toc.fixups[0].offset), 4u);
    EXPECT_EQ(Copy(toc.fixups[0].targetSymbol), 1u);

    EXPECT_EQ(tables.tocs[1].entries.Count(), 1u);
    EXPECT_EQ(Copy(tables.tocs[1].entries[0].type), kGpuType);
    EXPECT_EQ(tables.tocs[1].languages.entries[3], CSymbol64::kEmpty);
}

TEST_F(CArchiveTocTest, ReadsWithoutTheGpuFileAndWithEmptySecondTables)
{
    CArchiveWriter plain;
    ASSERT_EQ(plain.AddAsset(0, kType, 9, "abc", 3), kOk);
    SWriterLayout small;
    ASSERT_EQ(plain.BuildLayout(&small), kOk);
    Bytes p;
    Bytes g;
    // The 3-byte blob gets no padding after it. Variant 0's table then takes 240 bytes and variant
    // 1's 208; the 32 bytes between them are the single range and its entry.
    ASSERT_EQ(SerializeLayout(small, &p, &g), kOk);
    // Variant 1: the language table, six counts and two flags words.
    ASSERT_EQ(p.size(), kArchiveHeaderBytes + 3 + (176 + 4 + 4 + 4 + 24 + 4 + 4 + 4 + 4 + 4 + 8) + (176 + 32));
    ASSERT_EQ(Read(p, &g), kOk);
    EXPECT_EQ(tables.blobs[1], nullptr) << "an empty GPU file gives no GPU blob";
    EXPECT_EQ(tables.tocs[1].ranges.Count(), 0u);
    EXPECT_EQ(primary.position, p.size());

    ASSERT_EQ(ReadLayout(layout, false), kOk);
    EXPECT_EQ(tables.blobs[1], nullptr);
    EXPECT_NE(tables.blobs[0], nullptr);
    EXPECT_EQ(tables.tocs[1].entries.Count(), 1u) << "both tables are read without the GPU file";
}

// A table has 22 entries of 8 bytes. Indexes 20 and 21 are looked up crosswise: SetUp stored 0x20
// in entry 20, at byte 160, yet index 20 selects entry 21, at byte 168. Indexes from 22 up fall
// back to entry 0, but an entry inside the table that was not set, such as 3, is returned as
// kEmpty without a fallback.
TEST_F(CArchiveTocTest, SelectsTheLanguageEntry)
{
    ASSERT_EQ(ReadLayout(layout, true), kOk);
    const SArchiveLanguageTable& languages = tables.tocs[0].languages;
    EXPECT_EQ(SelectArchiveLanguage(languages, 7), 0x07u);
    EXPECT_EQ(SelectArchiveLanguage(languages, 20), 0x21u) << "index 20 selects the entry at byte 168";
    EXPECT_EQ(SelectArchiveLanguage(languages, 21), 0x20u) << "index 21 selects the entry at byte 160";
    EXPECT_EQ(SelectArchiveLanguage(languages, 22), 0x00u);
    EXPECT_EQ(SelectArchiveLanguage(languages, 0xFFFFFFFF), 0x00u);
    EXPECT_EQ(SelectArchiveLanguage(languages, 3), CSymbol64::kEmpty);
}

TEST_F(CArchiveTocTest, EveryShortenedPrimaryFileIsRefused)
{
    Bytes p;
    Bytes g;
    ASSERT_EQ(SerializeLayout(layout, &p, &g), kOk);
    // Tries each length from the empty file to one byte short. The GPU file stays whole, so the
    // cut alone must cause the refusal, and the error must name the archive as sixteen hex digits.
    for (u64 length = 0; length < p.size(); ++length)
    {
        ErrCode code = Read(Bytes(p.begin(), p.begin() + length), &g);
        ASSERT_TRUE(IsError(code, kDataError, "000000000000a5c1")) << "length " << length;
        ReleaseError(&code);
        ExpectNothingKept();
    }
}

// fragment is text the error message must contain, so a case cannot pass because some other check
// refused the file. name only labels a failed expectation.
struct SDamageCase
{
    const char* name;
    SWriterDamage damage;
    const char* fragment;
};

TEST_F(CArchiveTocTest, RefusesEachKindOfDamage)
{
    // Each damage gives a kind, a variant, an index and the new value. Moving range 1 to 40 makes
    // it end at 40 + 16 = 56, past the 48-byte blob. The overflow cases catch sums that wrap:
    // 0xFFFFFFFC + 8 is 4 in 32-bit arithmetic and would seem to fit, and the values near ~0ull do
    // the same in 64 bits.
    const SDamageCase cases[] = {
        {"range past blob", {EWriterDamage::kRangeOffset, 0, 1, 40}, "a data range ends at 56"},
        {"range size past blob", {EWriterDamage::kRangeSize, 0, 0, 0xFFFFFFFF}, "past its blob's 48 bytes"},
        {"GPU range past G", {EWriterDamage::kRangeSize, 1, 0, 9}, "past its blob's 8 bytes"},
        {"entry index", {EWriterDamage::kEntryIndex, 0, 1, 2}, "names data range 2 of 2"},
        {"huge entry index", {EWriterDamage::kEntryIndex, 1, 0, ~0ull}, "of 1"},
        {"unsorted", {EWriterDamage::kSwapEntries, 0, 0, 0}, "not in ascending order"},
        {"patch past blob", {EWriterDamage::kPatchOffset, 0, 0, 41}, "writes 8 bytes at 41"},
        {"patch overflow", {EWriterDamage::kPatchOffset, 0, 0, 0xFFFFFFFC}, "writes 8 bytes"},
        {"target variant", {EWriterDamage::kTargetVariant, 0, 0, 2}, "targets variant 2"},
        {"count past end", {EWriterDamage::kCount, 0, kWriterEntries, 0xFFFFFFFF}, "asset entries need"},
        {"fix-up count", {EWriterDamage::kCount, 1, kWriterFixups, 1}, "fix-ups need 32 bytes"},
        {"dependency count", {EWriterDamage::kCount, 0, kWriterDependencies, 0x10000000}, "dependencies need"},
        {"P past file", {EWriterDamage::kDeclaredSize, 0, 0, 1ull << 40}, "primary blob"},
        {"P overflow", {EWriterDamage::kDeclaredSize, 0, 0, ~0ull}, "primary blob"},
        {"G past GPU file", {EWriterDamage::kDeclaredSize, 1, 0, 9}, "larger than the GPU file's 8 bytes"},
        {"N overflow", {EWriterDamage::kSkippedLength, 0, 0, ~0ull - 4}, "skipped area"},
    };
    for (const SDamageCase& c : cases)
    {
        ErrCode code = ReadDamaged(c.damage);
        EXPECT_TRUE(IsError(code, kDataError, "Archive 000000000000a5c1 is damaged", c.fragment)) << c.name;
        ExpectNothingKept();
        ReleaseError(&code);
    }
}

// Pins the boundary from both sides: 40 + 8 = 48 equals the blob's size and is allowed, and 41 is
// the first offset refused. The edits go to a copy, so layout stays as built.
TEST_F(CArchiveTocTest, PatchesMustFitTheirBlobExactly)
{
    SWriterLayout edge = layout;
    edge.tocs[0].fixups[0].patchOffset = 40; // the last 8 bytes of the 48-byte blob
    EXPECT_EQ(ReadLayout(edge, true), kOk);
    edge.tocs[0].fixups[0].patchOffset = 41;
    EXPECT_TRUE(IsError(ReadLayout(edge, true), kDataError, "writes 8 bytes at 41"));
}

TEST_F(CArchiveTocTest, GpuFixupsNeedTheGpuBlobOnlyWhenTheyPointIntoIt)
{
    CArchiveWriter gpuFixups;
    u8 data[16] = {};
    ASSERT_EQ(gpuFixups.AddAsset(0, kType, 1, data, sizeof(data)), kOk);
    ASSERT_EQ(gpuFixups.AddAsset(1, kGpuType, 1, data, sizeof(data)), kOk);
    // Writes a primary address into GPU data, so if the GPU blob is absent the fix-up has no place
    // to write and can be passed over.
    gpuFixups.AddFixup({1, kGpuType, 1, 0, 0, kType, 1, 0});
    SWriterLayout patchesGpu;
    ASSERT_EQ(gpuFixups.BuildLayout(&patchesGpu), kOk);
    EXPECT_EQ(ReadLayout(patchesGpu, false), kOk) << "nothing to patch without the GPU blob";

    // Added to the same writer, so intoGpu carries both fix-ups. This one fills the last 8 bytes
    // of the 16-byte primary asset with a GPU address. Without the GPU blob the place to patch
    // exists but the address does not, so the read has to fail.
    gpuFixups.AddFixup({0, kType, 1, 8, 1, kGpuType, 1, 0});
    SWriterLayout intoGpu;
    ASSERT_EQ(gpuFixups.BuildLayout(&intoGpu), kOk);
    EXPECT_EQ(ReadLayout(intoGpu, true), kOk);
    EXPECT_TRUE(IsError(ReadLayout(intoGpu, false), kDataError, "points into GPU data"));
}

TEST_F(CArchiveTocTest, NeedsStreamsThatLendTheirMemory)
{
    Bytes p;
    Bytes g;
    ASSERT_EQ(SerializeLayout(layout, &p, &g), kOk);
    CMemStream stream;
    // The last argument is false here, where Read passes true: the stream will not lend its
    // memory, and tables that are views into the file cannot be made from it. A missing primary
    // stream is a different error, kDataError.
    stream.Bind(p.data(), p.size(), false);
    EXPECT_TRUE(IsError(ReadArchiveTables(&stream, nullptr, CSymbol64(kArchive), &tables), kIoNotPersistent));
    EXPECT_TRUE(IsError(ReadArchiveTables(nullptr, nullptr, CSymbol64(kArchive), &tables), kDataError, "no data"));
}

// A symbol without a registered name is shown as sixteen lower-case hex digits, padded with zeros.
// This is the form the damage tests look for, as kArchive is not registered there.
TEST_F(CArchiveTocTest, NamesTheArchiveByItsRegisteredName)
{
    CSymbolNames names({"engine_assets"});
    char name[kSymbolNameBytes];
    EXPECT_STREQ(SymbolDisplayName(ZYR_SYM("engine_assets"), name), "engine_assets");
    EXPECT_STREQ(SymbolDisplayName(CSymbol64(0xAB), name), "00000000000000ab");
}

// The list is shared state outside any fixture, so the test empties it at both ends to keep other
// tests from seeing its types.
TEST(ArchiveIgnoredTypes, ListsUpToThirtyTwoTypesOnce)
{
    ClearIgnoredAssetTypes();
    EXPECT_FALSE(IsIgnoredAssetType(CSymbol64(1)));
    EXPECT_TRUE(AddIgnoredAssetType(CSymbol64(1)));
    // The repeat must not take a second slot. Type 1 uses one and the loop adds types 2 up to the
    // limit, which fills the list exactly; had the repeat used a slot, the loop's last add would
    // fail.
    EXPECT_TRUE(AddIgnoredAssetType(CSymbol64(1)));
    EXPECT_TRUE(IsIgnoredAssetType(CSymbol64(1)));
    for (u64 type = 2; type <= kArchiveMaxIgnoredTypes; ++type)
        EXPECT_TRUE(AddIgnoredAssetType(CSymbol64(type)));
    EXPECT_FALSE(AddIgnoredAssetType(CSymbol64(100))) << "the list is full";
    EXPECT_FALSE(IsIgnoredAssetType(CSymbol64(100)));
    EXPECT_TRUE(AddIgnoredAssetType(CSymbol64(5))) << "a listed type is still accepted";
    EXPECT_TRUE(IsIgnoredAssetType(CSymbol64(kArchiveMaxIgnoredTypes)));
    ClearIgnoredAssetTypes();
    EXPECT_FALSE(IsIgnoredAssetType(CSymbol64(1)));
}
} // namespace
} // namespace NZyrEngine
