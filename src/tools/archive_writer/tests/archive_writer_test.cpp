/*
 * Checks the archive writer against byte positions worked out by hand, then its refusals, its
 * deliberate damage, compression, naming and loose files. The main fixture fills one
 * CArchiveWriter with a small archive, and the hand-computed layout test fixes where each field of
 * it lands in the primary file. The damage test reuses those positions, so a change to the
 * fixture's assets or tables moves the numbers in both. The loose-file tests work in a scratch
 * folder and lower the process's file-size limit to make writes fail partway.
 */
#include "tools/archive_writer/archive_writer.h"

#include "containers/error_db.h"
#include "containers/mem_block.h"
#include "containers/symbol64.h"
#include "containers/testing/test_support.h"
#include "io/compression.h"
#include "io/file_stream.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
using Bytes = std::vector<u8>;

// Puts the value together byte by byte, so the result does not depend on the host's byte order.
// The cast comes before the shift because a u8 would otherwise be promoted to int, too narrow for
// shifts up to 56. at() throws when the file is shorter than expected instead of reading past its
// end.
u64 U64At(const Bytes& bytes, u64 at)
{
    u64 value = 0;
    for (u32 i = 0; i < 8; ++i)
        value |= static_cast<u64>(bytes.at(at + i)) << (8 * i);
    return value;
}

u32 U32At(const Bytes& bytes, u64 at)
{
    u32 value = 0;
    for (u32 i = 0; i < 4; ++i)
        value |= static_cast<u32>(bytes.at(at + i)) << (8 * i);
    return value;
}

constexpr u64 kType = 0x10;
constexpr u64 kGpuType = 0x11;
constexpr u64 kSymbolB = 5;
// As an unsigned value this is far above 5, so a writer that compared symbols unsigned would put B
// first and fail the layout test.
constexpr u64 kSymbolA = ~0ull - 2; // -3: sorts before B as a signed value

// Two primary assets (B added first, A second), one GPU asset, a dependency, a language entry, a type version and a
// fix-up from 2 bytes into B to 2 bytes into A.
class CArchiveWriterTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        const u8 b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        // Adding B before A makes the blob order differ from the sorted entry order: B gets range
        // 0 and A range 1, while A's entry comes first.
        ASSERT_EQ(writer.AddAsset(0, kType, kSymbolB, b, sizeof(b)), kOk);
        ASSERT_EQ(writer.AddAsset(0, kType, kSymbolA, "hello", 5), kOk);
        // The symbol may repeat here because an asset is identified by variant, type and symbol
        // together.
        ASSERT_EQ(writer.AddAsset(1, kGpuType, kSymbolB, "gpu", 3), kOk);
        writer.AddDependency(0xD0);
        ASSERT_EQ(writer.SetLanguage(21, 0x77), kOk);
        ASSERT_EQ(writer.AddTypeVersion(0, kType, 7), kOk);
        // The pointer takes 8 bytes, so from offset 2 it ends exactly at the end of B's 10 bytes.
        writer.AddFixup({0, kType, kSymbolB, 2, 0, kType, kSymbolA, 2});
    }

    CArchiveWriter writer;
};

TEST_F(CArchiveWriterTest, WritesTheHandComputedLayout)
{
    Bytes primary;
    Bytes gpu;
    ASSERT_EQ(writer.Build(&primary, &gpu), kOk);

    // Header: P = 21 (B at 0, A at the next 16-byte boundary), G = 3, reserved, N = 0.
    ASSERT_EQ(primary.size(), 621u);
    EXPECT_EQ(U64At(primary, 0), 21u);
    EXPECT_EQ(U64At(primary, 8), 3u);
    EXPECT_EQ(U64At(primary, 16), 0u);
    EXPECT_EQ(U64At(primary, 24), 0u);
    // The blob starts right after the 32-byte header. The fatal size check above keeps these
    // unchecked indexes within the file.
    EXPECT_EQ(primary[32], 1);
    EXPECT_EQ(primary[41], 10);
    EXPECT_EQ(primary[42], 0) << "padding before A";
    EXPECT_EQ(std::memcmp(&primary[48], "hello", 5), 0);

    // Variant 0's table from 53: languages, then the arrays.
    EXPECT_EQ(U64At(primary, 53), ~0ull);
    EXPECT_EQ(U64At(primary, 53 + 168), 0x77u);
    // The 22 language entries of 8 bytes take 176 bytes, so the first count is at 53 + 176 = 229.
    // Each array is a u32 count followed by its records: one 8-byte dependency from 233 puts the
    // range count at 241, and two 8-byte ranges from 245 put the entry count at 261.
    EXPECT_EQ(U32At(primary, 229), 1u);
    EXPECT_EQ(U64At(primary, 233), 0xD0u);
    EXPECT_EQ(U32At(primary, 241), 2u);
    EXPECT_EQ(U32At(primary, 245), 0u);
    EXPECT_EQ(U32At(primary, 249), 10u);
    EXPECT_EQ(U32At(primary, 253), 16u);
    EXPECT_EQ(U32At(primary, 257), 5u);
    EXPECT_EQ(U32At(primary, 261), 2u);
    EXPECT_EQ(U64At(primary, 265), kType);
    EXPECT_EQ(U64At(primary, 273), kSymbolA);
    // Sorting moves entries but not ranges, so A's entry, now first, still names range 1.
    EXPECT_EQ(U64At(primary, 281), 1u);
    EXPECT_EQ(U64At(primary, 289), kType);
    EXPECT_EQ(U64At(primary, 297), kSymbolB);
    EXPECT_EQ(U64At(primary, 305), 0u);
    // The entries and the versions are each followed by a u32 flags word, here at 313 and 337; the
    // other arrays have none.
    EXPECT_EQ(U32At(primary, 313), 0u);
    EXPECT_EQ(U32At(primary, 317), 1u);
    EXPECT_EQ(U64At(primary, 321), kType);
    EXPECT_EQ(U64At(primary, 329), 7u);
    EXPECT_EQ(U32At(primary, 337), 0u);
    EXPECT_EQ(U32At(primary, 341), 0u);
    EXPECT_EQ(U32At(primary, 345), 1u);
    // The target offset is relative to A's own data, while the patch offset at 353 is relative to
    // the blob. Both are 2 here because B starts the blob at 0.
    EXPECT_EQ(U32At(primary, 349), 2u);
    EXPECT_EQ(U32At(primary, 353), 2u);
    EXPECT_EQ(U32At(primary, 357), 0u);
    EXPECT_EQ(U64At(primary, 365), kType);
    EXPECT_EQ(U64At(primary, 373), kSymbolA);

    // Variant 1's table from 381.
    EXPECT_EQ(U64At(primary, 381 + 168), ~0ull);
    // Empty arrays still write their count. With one range and one entry this table runs from 381
    // to 621, the end of the file.
    EXPECT_EQ(U32At(primary, 557), 0u);
    EXPECT_EQ(U32At(primary, 561), 1u);
    EXPECT_EQ(U32At(primary, 565), 0u);
    EXPECT_EQ(U32At(primary, 569), 3u);
    EXPECT_EQ(U32At(primary, 573), 1u);
    EXPECT_EQ(U64At(primary, 577), kGpuType);
    EXPECT_EQ(U64At(primary, 585), kSymbolB);
    EXPECT_EQ(U64At(primary, 593), 0u);
    for (u64 count : {605u, 613u, 617u})
        EXPECT_EQ(U32At(primary, count), 0u) << count;

    EXPECT_EQ(gpu, (Bytes{'g', 'p', 'u'}));
}

TEST_F(CArchiveWriterTest, PacksDataAndSkipsAreaWhenAsked)
{
    ASSERT_EQ(writer.SetDataAlignment(1), kOk);
    writer.SetSkippedArea(3);
    writer.SetSortEntries(false);
    Bytes primary;
    Bytes gpu;
    ASSERT_EQ(writer.Build(&primary, &gpu), kOk);
    // Without padding the blob is 10 + 5 = 15 bytes. The skipped area moves its start from 32 to
    // 35.
    EXPECT_EQ(U64At(primary, 0), 15u);
    EXPECT_EQ(U64At(primary, 24), 3u);
    EXPECT_EQ(std::memcmp(&primary[35 + 10], "hello", 5), 0);
    // Entries stay in the order added: B first.
    const u64 entries = 35 + 15 + 176 + 4 + 8 + 4 + 16 + 4;
    // An entry is 24 bytes with its symbol at offset 8, so the second entry's symbol lies at 24 +
    // 8 = 32.
    EXPECT_EQ(U64At(primary, entries + 8), kSymbolB);
    EXPECT_EQ(U64At(primary, entries + 32), kSymbolA);
}

TEST_F(CArchiveWriterTest, RefusesWhatCannotBeWritten)
{
    // Other data does not make it another asset: variant, type and symbol alone decide.
    EXPECT_TRUE(IsError(writer.AddAsset(0, kType, kSymbolB, "x", 1), "ArchiveWriter:", "already in variant 0"));
    EXPECT_TRUE(IsError(writer.AddAsset(2, kType, 1, "x", 1), "ArchiveWriter:", "Variant 2"));
    EXPECT_TRUE(IsError(writer.SetLanguage(22, 1), "ArchiveWriter:", "outside 0..21"));
    EXPECT_TRUE(IsError(writer.SetDataAlignment(3), "ArchiveWriter:", "power of two"));

    // AddFixup reports nothing, so a bad fix-up shows up only in BuildLayout. Each one goes into
    // its own copy of the writer, so that the first cannot cause the second error.
    CArchiveWriter missingSource = writer;
    missingSource.AddFixup({0, kType, 99, 0, 0, kType, kSymbolA, 0});
    SWriterLayout layout;
    EXPECT_TRUE(IsError(missingSource.BuildLayout(&layout), "ArchiveWriter:", "is not in variant 0"));
    CArchiveWriter pastEnd = writer;
    // From offset 3 the 8-byte pointer would end at 11, one byte past B's data.
    pastEnd.AddFixup({0, kType, kSymbolB, 3, 0, kType, kSymbolA, 0});
    EXPECT_TRUE(IsError(pastEnd.BuildLayout(&layout), "ArchiveWriter:", "does not fit"));
}

// One damage and the field of the primary file it must change: byte position, value afterwards and
// width in bytes (4 or 8). The expected value can differ from the damage's value, which
// kVersionMismatch adds to the stored one.
struct SDamageCase
{
    SWriterDamage damage;
    u64 position;
    u64 expected;
    u32 width;
};

TEST_F(CArchiveWriterTest, DamageChangesExactlyTheNamedField)
{
    SWriterLayout layout;
    ASSERT_EQ(writer.BuildLayout(&layout), kOk);
    Bytes intact;
    Bytes gpu;
    ASSERT_EQ(SerializeLayout(layout, &intact, &gpu), kOk);
    // Positions follow from the hand-computed layout. Range 1 of variant 0 starts at 245 + 8 =
    // 253; the first entry's range index lies at 265 + 16 = 281; version 7 plus 1 gives 8 at 329.
    const SDamageCase cases[] = {
        {{EWriterDamage::kRangeOffset, 0, 1, 900}, 253, 900, 4},
        {{EWriterDamage::kRangeSize, 1, 0, 77}, 569, 77, 4},
        {{EWriterDamage::kEntryIndex, 0, 0, 5}, 281, 5, 8},
        {{EWriterDamage::kPatchOffset, 0, 0, 19}, 353, 19, 4},
        {{EWriterDamage::kTargetVariant, 0, 0, 2}, 357, 2, 4},
        {{EWriterDamage::kVersionMismatch, 0, 0, 1}, 329, 8, 8},
        {{EWriterDamage::kCount, 0, kWriterEntries, 0xFFFFFFFF}, 261, 0xFFFFFFFF, 4},
        {{EWriterDamage::kCount, 1, kWriterFixups, 3}, 617, 3, 4},
        {{EWriterDamage::kDeclaredSize, 1, 0, 4096}, 8, 4096, 8},
        {{EWriterDamage::kSkippedLength, 0, 0, 1000}, 24, 1000, 8},
    };
    for (const SDamageCase& c : cases)
    {
        Bytes damaged;
        ASSERT_EQ(SerializeDamagedLayout(layout, c.damage, &damaged, &gpu), kOk);
        // An overwritten count or size adds and removes no records, so the length stays the same
        // and the files can be compared byte by byte.
        ASSERT_EQ(damaged.size(), intact.size());
        const u64 value = c.width == 4 ? U32At(damaged, c.position) : U64At(damaged, c.position);
        EXPECT_EQ(value, c.expected) << "damage kind " << static_cast<u32>(c.damage.kind);
        u64 differing = 0;
        for (u64 i = 0; i < intact.size(); ++i)
            differing += intact[i] != damaged[i] ? 1 : 0;
        // The width is only an upper bound, since old and new values can share bytes: 16 turned
        // into 900 (0x384) changes two of four. Together with the value check this shows that
        // nothing outside the field moved.
        EXPECT_LE(differing, c.width) << "damage kind " << static_cast<u32>(c.damage.kind);
    }

    Bytes swapped;
    ASSERT_EQ(SerializeDamagedLayout(layout, {EWriterDamage::kSwapEntries, 0, 0, 0}, &swapped, &gpu), kOk);
    // The intact file has A first, so after the swap B's symbol is at 273 and A's at 297.
    EXPECT_EQ(U64At(swapped, 273), kSymbolB);
    EXPECT_EQ(U64At(swapped, 297), kSymbolA);

    Bytes cut;
    // The cut at 100 falls inside variant 0's language table, which runs from 53 to 229.
    ASSERT_EQ(SerializeDamagedLayout(layout, {EWriterDamage::kTruncatePrimary, 0, 0, 100}, &cut, &gpu), kOk);
    EXPECT_EQ(cut, Bytes(intact.begin(), intact.begin() + 100));
    ASSERT_EQ(SerializeDamagedLayout(layout, {EWriterDamage::kTruncateGpu, 1, 0, 1}, &cut, &gpu), kOk);
    EXPECT_EQ(gpu, Bytes{'g'});

    // Variant 1 has a single entry, so index 4 must be refused rather than written somewhere else.
    EXPECT_TRUE(IsError(SerializeDamagedLayout(layout, {EWriterDamage::kEntryIndex, 1, 4, 0}, &cut, &gpu),
                        "ArchiveWriter:", "entry 4 of variant 1"));
}

TEST_F(CArchiveWriterTest, CompressedFilesExpandToTheSameBytes)
{
    Bytes primary;
    Bytes gpu;
    ASSERT_EQ(writer.Build(&primary, &gpu), kOk);
    for (ECompressedLayout layout : {ECompressedLayout::kWhole, ECompressedLayout::kChunked})
    {
        // CompressFileBytes replaces its input, so each layout starts from a new copy and primary
        // stays as the reference.
        Bytes packed = primary;
        ASSERT_EQ(CompressFileBytes(&packed, layout), kOk);
        ASSERT_TRUE(HasCompressedMagic(packed.data(), packed.size()));
        SCompressedHeader header{};
        ASSERT_EQ(ReadCompressedHeader(packed.data(), packed.size(), &header), kOk);
        EXPECT_EQ(header.uncompressedSize, primary.size());
        // Only the whole layout is expanded again through DecompressBlock; for the chunked one the
        // test ends with the magic and the size in the header.
        if (layout == ECompressedLayout::kWhole)
        {
            CMemBlock input(packed.size());
            std::memcpy(input.mem, packed.data(), packed.size());
            CMemBlock output;
            ASSERT_EQ(DecompressBlock(input, &output), kOk);
            ASSERT_EQ(output.size, primary.size());
            EXPECT_EQ(std::memcmp(output.mem, primary.data(), primary.size()), 0);
        }
    }
}

TEST(ArchiveWriterNames, AssetTypesAndPathsFollowTheClassName)
{
    EXPECT_EQ(WriterArchiveType(0), ZYR_SYM("CArchiveResourceWin7").Value());
    EXPECT_EQ(WriterArchiveType(1), ZYR_SYM("CArchiveResourceWin7GPU").Value());
    EXPECT_EQ(WriterAssetType("CFontResource", 1), ZYR_SYM("CFontResourceWin7GPU").Value());
    EXPECT_EQ(WriterSymbol("engine_assets"), ZYR_SYM("engine_assets").Value());
    // Type and symbol are padded to 16 lower-case hex digits, while the version is decimal: 0xAB
    // becomes 00000000000000ab, but 12 stays v12.
    EXPECT_EQ(LooseAssetPath("/d", 1, 0xAB, 12, 0x0123456789ABCDEFull),
              "/d/win7/gpu/00000000000000ab/v12/0123456789abcdef");
}

class CLooseFileTest : public CErrorDbTest
{
protected:
    Bytes Load(const std::string& path)
    {
        CMemBlock block;
        // A failed load counts as a test failure, so a missing file is not mistaken for an empty
        // one.
        EXPECT_EQ(LoadFileToMemBlock(&block, path.c_str(), 1), kOk);
        const u8* bytes = static_cast<const u8*>(block.mem);
        return block.HasStorage() ? Bytes(bytes, bytes + block.size) : Bytes();
    }

    CScratchFolder folder;
};

TEST_F(CLooseFileTest, WritesArchivePairsAndLooseAssetsAtTheirPaths)
{
    ASSERT_TRUE(folder.IsValid());
    const std::string root = folder.Path();
    ASSERT_EQ(WriteArchiveFiles(root, 0x42, Bytes{1, 2, 3}, Bytes{}), kOk);
    // Room for 16 hex digits and the terminator. The path is built here by hand, so this check
    // does not lean on LooseAssetPath.
    char type[17];
    std::snprintf(type, sizeof(type), "%016llx", static_cast<unsigned long long>(WriterArchiveType(0)));
    EXPECT_EQ(Load(root + "/win7/primary/" + type + "/v11750561460/0000000000000042"), (Bytes{1, 2, 3}));
    // The GPU blob is empty, yet its file must still be written.
    EXPECT_TRUE(CSysFile::Exists(LooseAssetPath(root, 1, WriterArchiveType(1), kWriterArchiveVersion, 0x42).c_str()));

    ASSERT_EQ(WriteLooseAsset(root, 0, 0x5, 3, 0x9, "ab", 2), kOk);
    ASSERT_EQ(WriteLooseAsset(root, 1, 0x6, 3, 0x9, "cd", 2), kOk);
    EXPECT_EQ(Load(LooseAssetPath(root, 0, 0x5, 3, 0x9)), (Bytes{'a', 'b'}));
    // The GPU file starts with four zero bytes before the data; the primary file above has none.
    EXPECT_EQ(Load(LooseAssetPath(root, 1, 0x6, 3, 0x9)), (Bytes{0, 0, 0, 0, 'c', 'd'}));
}

// Lowers this process's file-size limit for the life of the object; writes past it fail (EFBIG) instead of raising
// SIGXFSZ.
class CFileSizeLimit
{
public:
    explicit CFileSizeLimit(rlim_t bytes)
    {
        m_valid = getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        // The signal is ignored before the limit drops, so a write that hits the limit returns an
        // error instead of ending the process.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        // Only the soft limit is lowered. The hard limit stays, which is what lets the destructor
        // raise the soft one again without privileges.
        lowered.rlim_cur = bytes;
        m_valid = m_valid && setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~CFileSizeLimit()
    {
        // The limit goes back up before the old signal handler returns, the reverse of the
        // constructor's order.
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    bool IsValid() const { return m_valid; }

private:
    rlimit m_saved = {};
    void (*m_handler)(int) = SIG_DFL;
    bool m_valid = false;
};

TEST_F(CLooseFileTest, AFileThatCannotBeWrittenWholeIsReportedAndRemoved)
{
    ASSERT_TRUE(folder.IsValid());
    const std::string root = folder.Path();
    const Bytes old(10, 7);
    // Puts a good 10-byte file at the path first, so the failing write has something to replace.
    ASSERT_EQ(WriteLooseAsset(root, 0, 0x5, 3, 0x9, old.data(), old.size()), kOk);
    const std::string path = LooseAssetPath(root, 0, 0x5, 3, 0x9);
    const Bytes big(3 * 4096, 1);
    ErrCode code = kOk;
    {
        // The 12288 bytes pass the 4096-byte limit partway. The inner scope restores the limit
        // before the checks below, and code lives outside it to carry the result out.
        CFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.IsValid());
        code = WriteLooseAsset(root, 0, 0x5, 3, 0x9, big.data(), big.size());
    }
    EXPECT_GT(code, 0);
    ReleaseError(&code);
    // Neither a cut-short file nor the old one is left to pass for the asset.
    EXPECT_FALSE(CSysFile::Exists(path.c_str()));
}

TEST_F(CLooseFileTest, AnArchiveWhoseGpuFileFailsLeavesNeitherFile)
{
    ASSERT_TRUE(folder.IsValid());
    const std::string root = folder.Path();
    // The primary file's 16 bytes fit under the limit and only the GPU file's 12288 do not. The
    // primary file must therefore be gone although nothing was wrong with it, since a lone half
    // could pass for a complete archive.
    const Bytes primary(16, 1);
    const Bytes gpu(3 * 4096, 2);
    ErrCode code = kOk;
    {
        CFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.IsValid());
        code = WriteArchiveFiles(root, 0x42, primary, gpu);
    }
    EXPECT_GT(code, 0);
    ReleaseError(&code);
    for (u32 variant = 0; variant < kWriterVariantCount; ++variant)
        EXPECT_FALSE(CSysFile::Exists(
            LooseAssetPath(root, variant, WriterArchiveType(variant), kWriterArchiveVersion, 0x42).c_str()))
            << variant;
}
} // namespace
} // namespace NZyrEngine
