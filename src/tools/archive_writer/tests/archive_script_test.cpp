/*
 * Runs small archive scripts against a scratch folder and checks the files and errors that come
 * out. The fixture first writes a few input files; RunArchiveScript then reads them from that
 * folder and writes its results below the folder's data subfolder. The expected archive is not
 * spelled out as bytes: the same commands are given by hand to a CArchiveWriter and the two
 * results are compared. A table of broken scripts checks the line number and wording of the
 * errors.
 */
#include "tools/archive_writer/archive_script.h"

#include "containers/mem_block.h"
#include "containers/testing/test_support.h"
#include "io/file_stream.h"
#include "tools/archive_writer/archive_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
using Bytes = std::vector<u8>;

class CArchiveScriptTest : public CErrorDbTest
{
protected:
    // A fatal failure here keeps the test body from running, so no script runs without a valid
    // folder. The sizes matter to the tests: b.bin has 12 bytes, just enough for a pointer at
    // offset 4.
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_TRUE(folder.IsValid());
        Put("a.bin", "AAAA");
        Put("b.bin", "BBBBBBBBBBBB");
        Put("b.gpu", "GG");
    }

    void Put(const std::string& name, const std::string& text)
    {
        // Binary mode keeps the bytes as given, and the stream closes on return, so the file is
        // complete before a script reads it.
        std::ofstream out(folder / name, std::ios::binary);
        out << text;
    }

    Bytes Load(const std::string& path)
    {
        CMemBlock block;
        // A file that cannot be loaded comes back as empty bytes, so a caller that needs the file
        // to exist must compare with non-empty content.
        if (LoadFileToMemBlock(&block, path.c_str(), 1) != kOk)
            return {};
        const u8* bytes = static_cast<const u8*>(block.mem);
        return block.HasStorage() ? Bytes(bytes, bytes + block.size) : Bytes();
    }

    CScratchFolder folder;
};

TEST_F(CArchiveScriptTest, WritesTheSameArchiveAsTheWriter)
{
    const std::string root = folder / "data";
    // The second archive command also ends the first archive, so one script yields two archives
    // and a loose file. The fix-up's target, a, lies only in base, which engine_assets names as a
    // dependency.
    const std::string script = "# two classes, one with GPU data\n"
                               "class CPlainResource 4\n"
                               "class CBoxResource 9 gpu\n"
                               "archive base\n"
                               "asset CPlainResource a a.bin\n"
                               "archive engine_assets   # the first archive is written here\n"
                               "dependency base\n"
                               "language 2 0x00000000000000ff\n"
                               "asset CBoxResource b b.bin b.gpu\n"
                               "fixup 0 CBoxResource b 4 0 CPlainResource a 1\n"
                               "loose CPlainResource lone a.bin\n";
    std::string summary;
    ASSERT_EQ(RunArchiveScript(script, folder.Path(), root, &summary), kOk);

    CArchiveWriter expected;
    const u64 box0 = WriterAssetType("CBoxResource", 0);
    const u64 box1 = WriterAssetType("CBoxResource", 1);
    const u64 b = WriterSymbol("b");
    expected.AddDependency(WriterSymbol("base"));
    ASSERT_EQ(expected.SetLanguage(2, 0xFF), kOk);
    // A class declared with gpu puts the versions of both its asset types in variant 0's list and
    // only the GPU type's in variant 1's. CPlainResource gets no version here, since this archive
    // only points at it. The comparison is byte for byte, so the order of these calls counts too.
    ASSERT_EQ(expected.AddTypeVersion(0, box0, 9), kOk);
    ASSERT_EQ(expected.AddTypeVersion(0, box1, 9), kOk);
    ASSERT_EQ(expected.AddTypeVersion(1, box1, 9), kOk);
    ASSERT_EQ(expected.AddAsset(0, box0, b, "BBBBBBBBBBBB", 12), kOk);
    ASSERT_EQ(expected.AddAsset(1, box1, b, "GG", 2), kOk);
    // The pointer covers bytes 4 to 11 of the 12-byte b, the last place where it fits.
    expected.AddFixup({0, box0, b, 4, 0, WriterAssetType("CPlainResource", 0), WriterSymbol("a"), 1});
    Bytes primary;
    Bytes gpu;
    ASSERT_EQ(expected.Build(&primary, &gpu), kOk);

    const u64 archive = WriterSymbol("engine_assets");
    EXPECT_EQ(Load(LooseAssetPath(root, 0, WriterArchiveType(0), kWriterArchiveVersion, archive)), primary);
    // The archive's GPU file is the bare blob, without the 4 bytes that WriteLooseAsset puts
    // before a plain asset's GPU data.
    EXPECT_EQ(Load(LooseAssetPath(root, 1, WriterArchiveType(1), kWriterArchiveVersion, archive)), gpu);
    EXPECT_FALSE(
        Load(LooseAssetPath(root, 0, WriterArchiveType(0), kWriterArchiveVersion, WriterSymbol("base"))).empty());
    EXPECT_EQ(Load(LooseAssetPath(root, 0, WriterAssetType("CPlainResource", 0), 4, WriterSymbol("lone"))),
              (Bytes{'A', 'A', 'A', 'A'}));
    EXPECT_NE(summary.find("(archive engine_assets)"), std::string::npos);
}

TEST_F(CArchiveScriptTest, CompressesTheFilesItIsToldTo)
{
    const std::string root = folder / "data";
    ASSERT_EQ(RunArchiveScript("class CPlainResource 1\narchive z\ncompress primary\nasset CPlainResource a a.bin\n",
                               folder.Path(), root, nullptr),
              kOk);
    const u64 z = WriterSymbol("z");
    const Bytes primary = Load(LooseAssetPath(root, 0, WriterArchiveType(0), kWriterArchiveVersion, z));
    // The script compresses the primary file alone, so the magic must show up there and not in the
    // GPU file.
    EXPECT_TRUE(HasCompressedMagic(primary.data(), primary.size()));
    const Bytes gpu = Load(LooseAssetPath(root, 1, WriterArchiveType(1), kWriterArchiveVersion, z));
    EXPECT_FALSE(HasCompressedMagic(gpu.data(), gpu.size()));
}

TEST_F(CArchiveScriptTest, ReportsTheLineOfABadCommand)
{
    struct SCase
    {
        const char* script;
        const char* fragment;
    };
    // Lines count from 1. The fix-up case fails on its source variant, 2, as variants are 0 and 1;
    // the second case leaves out the GPU file that its class asks for.
    const SCase cases[] = {
        {"archive a\nasset CUnknown x a.bin\n", "Line 2: class not declared: CUnknown"},
        {"class CBoxResource 1 gpu\narchive a\nasset CBoxResource x a.bin\n", "Line 3: a GPU file is needed"},
        {"dependency a\n", "Line 1: no archive started for dependency"},
        {"archive a\nfixup 2 A b 0 0 A b 0\n", "Line 2: fixup takes"},
        {"frobnicate\n", "Line 1: unknown command"},
        {"class C x\n", "Line 1: a class version must be a number"},
    };
    for (const SCase& c : cases)
        EXPECT_TRUE(
            IsError(RunArchiveScript(c.script, folder.Path(), folder / "data", nullptr), "ArchiveScript:", c.fragment))
            << c.script;
    // The script itself is well formed here and only its input file is absent, so the test asks
    // for failure without fixing the message.
    EXPECT_NE(
        RunArchiveScript("class C 1\narchive a\nasset C x missing.bin\n", folder.Path(), folder / "data", nullptr),
        kOk);
}
} // namespace
} // namespace NZyrEngine
