/*
 * Runs CSysFile against real files and folders on disk and checks both the results and the error
 * records that failures leave. The fixture supplies a scratch folder, PathOf turns names into
 * paths inside it, and WriteFile and ReadFile prepare and inspect contents through the same layer
 * that is under test. Handles flow from Open or OpenExisting through reads, writes and seeks to
 * Close, and failed calls are matched by category and message text. Two tests change state of the
 * whole process, the current folder and standard input, and must put it back before an assertion
 * can end them.
 */
#include "os/sys_file.h"

#include "containers/testing/test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace NZyrEngine;

namespace
{
// Googletest builds a new fixture object for each test, so the files made in one test are not seen
// by the next and names such as "x.bin" can be reused freely.
class SysFileTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        // The base set-up goes first. A fatal failure in SetUp makes googletest skip the test
        // body, so no test runs without a usable scratch folder.
        CErrorDbTest::SetUp();
        ASSERT_TRUE(m_folder.IsValid());
    }

    // Joins text and creates nothing. The name may hold separators, and an empty name gives the
    // folder part alone.
    std::string PathOf(const std::string& name) const { return m_folder / name; }

    // Writes text to a new file through the file layer.
    void WriteFile(const std::string& path, const std::string& text)
    {
        // A failing ASSERT here leaves this helper but not the test that called it, so the caller
        // carries on. Since kOpenCreate without kOpenAppend empties an existing file, a second
        // call on the same path replaces the contents.
        FileHandle file = kInvalidFileHandle;
        ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenWrite | kOpenCreate, &file), kOk);
        ASSERT_EQ(CSysFile::Write(file, text.data(), text.size()), kOk);
        ASSERT_EQ(CSysFile::Close(file), kOk);
    }

    // The whole contents of a file read through the file layer.
    std::string ReadFile(const std::string& path)
    {
        // Checks with EXPECT because the fatal ASSERT macros cannot be used in a function that
        // returns a value. After a failed open the remaining calls still run and report their own
        // failures.
        FileHandle file = kInvalidFileHandle;
        EXPECT_EQ(CSysFile::Open(path.c_str(), kOpenRead, &file), kOk);
        u64 size = 0;
        EXPECT_EQ(CSysFile::GetSize(file, &size), kOk);
        std::string text(size, '\0');
        u64 got = 0;
        // A read that asks for bytes at the end of a file fails with kFsHandlePastEof, so an empty
        // file has to skip the read. Then got stays 0 and still equals size.
        if (size != 0)
        {
            EXPECT_EQ(CSysFile::Read(file, text.data(), size, &got), kOk);
        }
        EXPECT_EQ(got, size);
        EXPECT_EQ(CSysFile::Close(file), kOk);
        return text;
    }

    CScratchFolder m_folder;
};

TEST_F(SysFileTest, OpeningAMissingFileForReadingFailsWithPathNotFoundNamingThePath)
{
    const std::string path = PathOf("missing.bin");
    // Starts with an arbitrary number, so that the check below shows that a failing Open
    // overwrites the handle.
    FileHandle file = 1234;
    const ErrCode code = CSysFile::Open(path.c_str(), kOpenRead, &file);
    EXPECT_EQ(file, kInvalidFileHandle);
    // The category is the part that callers compare. The two texts are the details: the path, and
    // the system error number 2 on an indented line of its own.
    EXPECT_TRUE(IsError(code, kFsPathNotFound, ("While operating on file '" + path + "'").c_str(),
                        "\n    Windows Error (2): "));
}

TEST_F(SysFileTest, BackslashPathsReachTheSameFileAndKeepTheirCase)
{
    // The folder Sub does not exist yet, so the create mode has to make it as well as the file.
    const std::string windowsStyle = m_folder.Path() + "\\Sub\\Data.TXT";
    FileHandle file = kInvalidFileHandle;
    ASSERT_EQ(CSysFile::Open(windowsStyle.c_str(), kOpenWrite | kOpenCreate, &file), kOk);
    ASSERT_EQ(CSysFile::Write(file, "xyz", 3), kOk);
    ASSERT_EQ(CSysFile::Close(file), kOk);
    EXPECT_TRUE(CSysFile::Exists(PathOf("Sub/Data.TXT").c_str()));
    // Separators are converted but letters are not, so the lower-case spelling names another file.
    // This relies on a file system that tells upper case from lower case.
    EXPECT_FALSE(CSysFile::Exists(PathOf("sub/data.txt").c_str()));
    EXPECT_EQ(ReadFile(windowsStyle), "xyz");
}

TEST_F(SysFileTest, LogModeCreatesAMissingFileWithItsFoldersAndAppendsToAnExistingOne)
{
    const std::string path = PathOf("logs/deep/er/run.log");
    // kOpenAppend changes what kOpenCreate does to an existing file: the contents are kept and new
    // text goes behind them, where create alone would truncate.
    constexpr u32 kLogMode = kOpenWrite | kOpenCreate | kOpenAppend;
    for (const char* line : {"first\n", "second\n"})
    {
        // The file is opened and closed in both passes. The first pass has to create three folders
        // and the file, and the second has to find the end of a file that it did not write itself.
        FileHandle file = kInvalidFileHandle;
        ASSERT_EQ(CSysFile::Open(path.c_str(), kLogMode, &file), kOk);
        ASSERT_EQ(CSysFile::Write(file, line, std::string(line).size()), kOk);
        ASSERT_EQ(CSysFile::Close(file), kOk);
    }
    EXPECT_EQ(ReadFile(path), "first\nsecond\n");
}

TEST_F(SysFileTest, CreateTruncatesAndWriteWithoutCreateNeedsAnExistingFile)
{
    const std::string path = PathOf("t.bin");
    // 17 characters are followed by 3. ReadFile asks for the file's full size, so a tail left over
    // from the longer text would show up.
    WriteFile(path, "long old contents");
    WriteFile(path, "new");
    EXPECT_EQ(ReadFile(path), "new");

    FileHandle file = kInvalidFileHandle;
    // Without kOpenCreate a missing file is an error and is not made.
    EXPECT_TRUE(IsError(CSysFile::Open(PathOf("absent.bin").c_str(), kOpenWrite, &file), kFsPathNotFound));
    EXPECT_EQ(file, kInvalidFileHandle);
}

TEST_F(SysFileTest, ExclusiveModesOnAnExistingFile)
{
    const std::string path = PathOf("x.bin");
    WriteFile(path, "keep");
    FileHandle file = kInvalidFileHandle;

    // Append with exclusive refuses an existing file, and does so with the category that system
    // error 183 has in the mapping test below.
    EXPECT_TRUE(IsError(CSysFile::Open(path.c_str(), kOpenAppend | kOpenExclusive, &file), kFsFileAlreadyExists));
    EXPECT_EQ(file, kInvalidFileHandle);

    // Create with exclusive refuses the same file with system error 80, which has no category of
    // its own and ends as kFsUnhandled. Code that waits for kFsFileAlreadyExists does not match
    // this case.
    EXPECT_TRUE(IsError(CSysFile::Open(path.c_str(), kOpenWrite | kOpenCreate | kOpenExclusive, &file), kFsUnhandled,
                        "Windows Error (80)"));
    EXPECT_EQ(file, kInvalidFileHandle);
    // Neither refused open may have truncated the file.
    EXPECT_EQ(ReadFile(path), "keep");

    // Write plus exclusive truncates the existing file and shares it with nobody.
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenWrite | kOpenExclusive, &file), kOk);
    // Starts at 1, so the 0 below has to come from GetSize.
    u64 size = 1;
    EXPECT_EQ(CSysFile::GetSize(file, &size), kOk);
    EXPECT_EQ(size, 0u);
    FileHandle reader = kInvalidFileHandle;
    // The reader is refused while the exclusive handle is open. The same open succeeds after
    // Close, so the claim on the file ends with the handle.
    EXPECT_TRUE(IsError(CSysFile::Open(path.c_str(), kOpenRead, &reader), kFsSharingViolation));
    EXPECT_EQ(reader, kInvalidFileHandle);
    EXPECT_EQ(CSysFile::Close(file), kOk);
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead, &reader), kOk);
    EXPECT_EQ(CSysFile::Close(reader), kOk);
}

TEST_F(SysFileTest, ExclusiveCreateMakesANewFileWhenNoneExists)
{
    const std::string path = PathOf("fresh/new.bin");
    FileHandle file = kInvalidFileHandle;
    // The folder "fresh" is missing too, so exclusive create also makes the folders on the way.
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenWrite | kOpenCreate | kOpenExclusive, &file), kOk);
    EXPECT_EQ(CSysFile::Close(file), kOk);
    EXPECT_TRUE(CSysFile::Exists(path.c_str()));
}

TEST_F(SysFileTest, AnExclusiveWriterDoesNotTruncateAFileThatAReaderHolds)
{
    const std::string path = PathOf("shared.bin");
    WriteFile(path, "precious");
    FileHandle reader = kInvalidFileHandle;
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead, &reader), kOk);
    FileHandle writer = kInvalidFileHandle;
    // The sharing check has to come before the truncation. If Open emptied the file first and
    // looked for other handles afterwards, the call would still fail but "precious" would be gone.
    EXPECT_TRUE(IsError(CSysFile::Open(path.c_str(), kOpenWrite | kOpenExclusive, &writer), kFsSharingViolation));
    EXPECT_EQ(writer, kInvalidFileHandle);
    EXPECT_EQ(CSysFile::Close(reader), kOk);
    EXPECT_EQ(ReadFile(path), "precious");
}

TEST_F(SysFileTest, ReadOnlyHandlesShareTheFileWithReadersAndWriters)
{
    const std::string path = PathOf("s.bin");
    WriteFile(path, "abc");
    FileHandle first = kInvalidFileHandle;
    FileHandle second = kInvalidFileHandle;
    FileHandle writer = kInvalidFileHandle;
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead, &first), kOk);
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead, &second), kOk);
    // Read and write without kOpenExclusive is accepted although two readers hold the file.
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead | kOpenWrite, &writer), kOk);
    // Opening one path twice gives two separate handles, and both have to be closed.
    EXPECT_NE(first, second);
    for (FileHandle handle : {first, second, writer})
        EXPECT_EQ(CSysFile::Close(handle), kOk);
}

TEST_F(SysFileTest, ReadsOfNothingSucceedAndReadsAtTheEndFail)
{
    const std::string path = PathOf("r.bin");
    WriteFile(path, "12345");
    FileHandle file = kInvalidFileHandle;
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead, &file), kOk);
    char buffer[16] = {};
    u64 got = 99;
    // Asking for nothing succeeds and sets got to 0, replacing the 99.
    EXPECT_EQ(CSysFile::Read(file, buffer, 0, &got), kOk);
    EXPECT_EQ(got, 0u);
    // Asking for 16 bytes of a 5-byte file is a success with got at 5. The error comes with the
    // next read, which finds nothing left, so a reading loop must expect kFsHandlePastEof after
    // the last data.
    EXPECT_EQ(CSysFile::Read(file, buffer, sizeof(buffer), &got), kOk);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::string(buffer, got), "12345");
    EXPECT_TRUE(IsError(CSysFile::Read(file, buffer, sizeof(buffer), &got), kFsHandlePastEof));
    EXPECT_EQ(got, 0u);
    // The last byte is at offset 4, so offset 5 is already the end, and a positional read there
    // fails in the same way.
    EXPECT_TRUE(IsError(CSysFile::ReadAt(file, 5, buffer, 1, &got), kFsHandlePastEof));
    EXPECT_EQ(CSysFile::Close(file), kOk);
}

TEST_F(SysFileTest, PositionalReadsLeaveThePositionAndSeeksMoveIt)
{
    const std::string path = PathOf("p.bin");
    WriteFile(path, "0123456789");
    FileHandle file = kInvalidFileHandle;
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead, &file), kOk);
    char buffer[4] = {};
    u64 got = 0;
    ASSERT_EQ(CSysFile::Seek(file, 2, kSeekBegin), kOk);
    // Reads bytes 6 to 9 by offset. The position that the Seek above set to 2 has to survive, so
    // positional and sequential reads can be mixed on one handle.
    ASSERT_EQ(CSysFile::ReadAt(file, 6, buffer, 4, &got), kOk);
    EXPECT_EQ(std::string(buffer, got), "6789");
    u64 position = 0;
    ASSERT_EQ(CSysFile::Tell(file, &position), kOk);
    EXPECT_EQ(position, 2u);

    struct SSeekCase
    {
        i64 distance;
        u32 origin;
        u64 expected;
    };
    // The cases run in order on one handle and the first depends on the position left above: 2 + 3
    // = 5. Then 10 - 1 = 9 counts from the end, and the last goes back to 0.
    for (const SSeekCase& c : {SSeekCase{3, kSeekCurrent, 5}, SSeekCase{-1, kSeekEnd, 9}, SSeekCase{0, kSeekBegin, 0}})
    {
        ASSERT_EQ(CSysFile::Seek(file, c.distance, c.origin), kOk);
        ASSERT_EQ(CSysFile::Tell(file, &position), kOk);
        EXPECT_EQ(position, c.expected) << c.distance << " from " << c.origin;
    }
    // A target before the start has a category of its own, while the origin 7 ends as
    // kFsUnhandled. Both refusals leave the position at the 0 of the last case.
    EXPECT_TRUE(IsError(CSysFile::Seek(file, -1, kSeekBegin), kFsNegativeSeek));
    EXPECT_TRUE(IsError(CSysFile::Seek(file, 0, 7), kFsUnhandled));
    ASSERT_EQ(CSysFile::Tell(file, &position), kOk);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(CSysFile::Close(file), kOk);
}

TEST_F(SysFileTest, SetSizeKeepsThePositionWithinTheFile)
{
    const std::string path = PathOf("z.bin");
    FileHandle file = kInvalidFileHandle;
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead | kOpenWrite | kOpenCreate, &file), kOk);
    ASSERT_EQ(CSysFile::Write(file, "0123456789", 10), kOk);
    u64 position = 0;
    u64 size = 0;

    // The write left the position at 10. Shrinking the file to 4 bytes pulls the position back to
    // the new end.
    ASSERT_EQ(CSysFile::SetSize(file, 4), kOk);
    EXPECT_EQ(CSysFile::Tell(file, &position), kOk);
    EXPECT_EQ(position, 4u);
    EXPECT_EQ(CSysFile::GetSize(file, &size), kOk);
    EXPECT_EQ(size, 4u);

    // Growing the file leaves the position at 4, so the next write would go there and not to the
    // new end.
    ASSERT_EQ(CSysFile::SetSize(file, 100), kOk);
    EXPECT_EQ(CSysFile::Tell(file, &position), kOk);
    EXPECT_EQ(position, 4u);
    EXPECT_EQ(CSysFile::GetSize(file, &size), kOk);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(CSysFile::Flush(file), kOk);
    EXPECT_EQ(CSysFile::Close(file), kOk);
}

TEST_F(SysFileTest, BadHandlesAreRefused)
{
    // Closing the handle 0 counts as a mistake in the calling code and gets kCodeError with a
    // fixed message. Closing kInvalidFileHandle reports the system error 6 instead.
    EXPECT_TRUE(IsError(CSysFile::Close(0), kCodeError));
    EXPECT_STREQ(Record(CSysFile::Close(0))->GetMessage(), "Invalid file for close call.");
    EXPECT_TRUE(IsError(CSysFile::Close(kInvalidFileHandle), kFsInvalidHandle, "Windows Error (6): '"));
    // Starts at 7 to show that a failing GetSize sets its output to 0.
    u64 size = 7;
    EXPECT_TRUE(IsError(CSysFile::GetSize(kInvalidFileHandle, &size), kFsInvalidHandle));
    EXPECT_EQ(size, 0u);
    char byte = 0;
    u64 got = 0;
    // Unlike Close, Read reports the zero handle as kFsInvalidHandle.
    EXPECT_TRUE(IsError(CSysFile::Read(0, &byte, 1, &got), kFsInvalidHandle));
    EXPECT_TRUE(IsError(CSysFile::Write(kInvalidFileHandle, &byte, 1), kFsInvalidHandle));
}

TEST_F(SysFileTest, OpenExistingReportsMissingPathsAndDirectoriesAsNotFound)
{
    // Both outputs start with other values, so the checks show that they are written when nothing
    // is found.
    FileHandle file = 5;
    i32 found = 7;
    // A missing file is a normal answer here: the call returns kOk and found tells the result.
    // Callers must look at found before they use the handle.
    EXPECT_EQ(CSysFile::OpenExisting(PathOf("none").c_str(), &file, &found), kOk);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(file, kInvalidFileHandle);
    // A folder counts as not found and gives no error, whereas Open on a folder fails with
    // kFsAccessDenied.
    EXPECT_EQ(CSysFile::OpenExisting(m_folder.Path().c_str(), &file, &found), kOk);
    EXPECT_EQ(found, 0);

    const std::string path = PathOf("e.bin");
    WriteFile(path, "data");
    u64 written = 0;
    u64 expected = 0;
    // The last argument is optional and receives the write time, which has to agree with what
    // GetLastWriteTime gives for the path.
    ASSERT_EQ(CSysFile::OpenExisting(path.c_str(), &file, &found, &written), kOk);
    EXPECT_EQ(found, 1);
    ASSERT_EQ(CSysFile::GetLastWriteTime(path.c_str(), &expected), kOk);
    EXPECT_EQ(written, expected);
    // 100-ns ticks since 1601: any file written today lies after 2020-01-01 (132223104000000000).
    EXPECT_GT(written, 132223104000000000ull);
    char buffer[8] = {};
    u64 got = 0;
    EXPECT_EQ(CSysFile::Read(file, buffer, sizeof(buffer), &got), kOk);
    EXPECT_EQ(std::string(buffer, got), "data");
    EXPECT_EQ(CSysFile::Close(file), kOk);
}

TEST_F(SysFileTest, CopyOverwritesTheDestinationAndLeavesItWritable)
{
    const std::string source = PathOf("src.bin");
    const std::string destination = PathOf("dst.bin");
    // The destination starts with 30 characters and the source has 15, so a copy that did not cut
    // the old file would leave a visible tail.
    WriteFile(source, "source contents");
    WriteFile(destination, "old destination that is longer");
    // The source is made read-only, so copying its permission bits as they are would leave a
    // destination that its owner cannot write.
    ASSERT_EQ(::chmod(source.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(destination.c_str(), 0644), 0);
    ASSERT_EQ(CSysFile::Copy(source.c_str(), destination.c_str()), kOk);
    EXPECT_EQ(ReadFile(destination), "source contents");
    struct stat st;
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
}

TEST_F(SysFileTest, CopyOntoItselfFailsAndKeepsTheContents)
{
    const std::string path = PathOf("self.bin");
    WriteFile(path, "only copy");
    // Names the same file with another spelling, so comparing the two path texts would not notice
    // it. Emptying the destination would then destroy the source before it was read.
    const std::string samePath = m_folder.Path() + "/./self.bin";
    EXPECT_TRUE(IsError(CSysFile::Copy(path.c_str(), samePath.c_str()), kFsSharingViolation));
    EXPECT_EQ(ReadFile(path), "only copy");
}

TEST_F(SysFileTest, CopyFailuresNameBothPaths)
{
    const std::string source = PathOf("nothing.bin");
    const std::string destination = PathOf("out.bin");
    // The source is missing here, but the message joins both paths with "or" and does not say
    // which of them failed.
    EXPECT_TRUE(IsError(CSysFile::Copy(source.c_str(), destination.c_str()), kFsPathNotFound,
                        ("'" + source + " or " + destination + "'").c_str()));
    // A failed copy must not leave an empty destination behind.
    EXPECT_FALSE(CSysFile::Exists(destination.c_str()));
}

TEST_F(SysFileTest, ExistsAndIsDirectoryTellFilesFromFolders)
{
    WriteFile(PathOf("f.txt"), "x");
    struct SCase
    {
        std::string path;
        bool exists;
        bool isDirectory;
    };
    // Exists answers for files, so a folder gives false there and true from IsDirectory. The empty
    // path counts as a folder, and a path that leads through a file gives false twice.
    const SCase cases[] = {
        {"", false, true},
        {PathOf("f.txt"), true, false},
        {m_folder.Path(), false, true},
        {m_folder.Path() + "/", false, true},
        {PathOf("nope"), false, false},
        {PathOf("f.txt/inner"), false, false},
    };
    for (const SCase& c : cases)
    {
        EXPECT_EQ(CSysFile::Exists(c.path.c_str()), c.exists) << c.path;
        EXPECT_EQ(CSysFile::IsDirectory(c.path.c_str()), c.isDirectory) << c.path;
    }
}

TEST_F(SysFileTest, CreateDirectoryBuildsTheChainAndAcceptsAnExistingDirectory)
{
    // The chain mixes both separators, and none of its four folders exists yet.
    const std::string path = PathOf("a/b\\c/d");
    ASSERT_EQ(CSysFile::CreateDirectory(path.c_str()), kOk);
    EXPECT_TRUE(CSysFile::IsDirectory(PathOf("a/b/c/d").c_str()));
    EXPECT_EQ(CSysFile::CreateDirectory(path.c_str()), kOk);
    // The slash at the end makes "e" a folder of the chain. The name "ab" has no separator, so
    // CreatePath succeeds without making anything.
    EXPECT_EQ(CSysFile::CreatePath(PathOf("a/b/e/").c_str()), kOk);
    EXPECT_TRUE(CSysFile::IsDirectory(PathOf("a/b/e").c_str()));
    EXPECT_EQ(CSysFile::CreatePath("ab"), kOk);
    EXPECT_FALSE(CSysFile::IsDirectory("ab"));
}

TEST_F(SysFileTest, CreateDirectoryOverAFileIsAnError)
{
    WriteFile(PathOf("plain"), "x");
    EXPECT_TRUE(IsError(CSysFile::CreateDirectory(PathOf("plain").c_str()), kFsFileAlreadyExists));
    // The category is left open here; what counts is that a folder below a plain file is refused.
    EXPECT_NE(CSysFile::CreateDirectory(PathOf("plain/below").c_str()), kOk);
    EXPECT_TRUE(CSysFile::Exists(PathOf("plain").c_str()));
}

TEST_F(SysFileTest, GetParentDirectoryCutsTheLastComponent)
{
    struct SCase
    {
        const char* path;
        const char* parent;
    };
    // Backslashes come back as slashes. Separators at the end go before the last component is cut,
    // so "a/b//" is taken as "a/b" and gives "a". A bare name has an empty parent, and "/top"
    // keeps the root slash.
    const SCase cases[] = {
        {"a/b/c", "a/b"}, {"a\\b\\c.txt", "a/b"}, {"a/b//", "a"}, {"name", ""}, {"/top", "/"}, {"", ""},
    };
    for (const SCase& c : cases)
    {
        char out[kSysPathCapacity];
        CSysFile::GetParentDirectory(out, c.path);
        EXPECT_STREQ(out, c.parent) << c.path;
    }
}

TEST_F(SysFileTest, FindInDirectoryListsOneLevelInNameOrder)
{
    // Folders and files are made in reverse name order, so a listing in order of creation would
    // fail the checks below.
    ASSERT_EQ(CSysFile::CreateDirectory(PathOf("a/b/sub2").c_str()), kOk);
    ASSERT_EQ(CSysFile::CreateDirectory(PathOf("a/b/sub1/deeper").c_str()), kOk);
    WriteFile(PathOf("a/b/zeta.txt"), "z");
    WriteFile(PathOf("a/b/alpha.txt"), "a");
    WriteFile(PathOf("a/b/sub1/hidden.txt"), "h");

    CArray<SFixedString512> files;
    CArray<SFixedString512> folders;
    // A bar works as a separator in this call: the folder followed by "|a|b" lists a/b, and the
    // results come back with slashes.
    const std::string listed = m_folder.Path() + "|a|b";
    ASSERT_EQ(CSysFile::FindInDirectory(listed.c_str(), &files, &folders, "*"), kOk);
    ASSERT_EQ(files.Count(), 2u);
    EXPECT_EQ(std::string(files[0].text), PathOf("a/b/alpha.txt"));
    EXPECT_EQ(std::string(files[1].text), PathOf("a/b/zeta.txt"));
    ASSERT_EQ(folders.Count(), 2u);
    EXPECT_EQ(std::string(folders[0].text), PathOf("a/b/sub1"));
    EXPECT_EQ(std::string(folders[1].text), PathOf("a/b/sub2"));

    CArray<SFixedString512> onlyText;
    // A null array means that this kind of entry is not wanted. The slash at the end of the path
    // must not change the result.
    ASSERT_EQ(CSysFile::FindInDirectory(PathOf("a/b/").c_str(), &onlyText, nullptr, "*.txt"), kOk);
    EXPECT_EQ(onlyText.Count(), 2u);
    EXPECT_EQ(CSysFile::FindInDirectory(PathOf("a/b").c_str(), nullptr, nullptr, "*"), kOk);
}

TEST_F(SysFileTest, FindInDirectoryOfTheEmptyPathListsTheCurrentFolderByName)
{
    WriteFile(PathOf("here.txt"), "h");
    // The current folder belongs to the whole process. It is restored before the result is
    // checked, because a failing ASSERT would otherwise leave later tests running in the scratch
    // folder.
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(::chdir(m_folder.Path().c_str()), 0);
    CArray<SFixedString512> files;
    const ErrCode code = CSysFile::FindInDirectory("", &files, nullptr, "*");
    ASSERT_EQ(::chdir(previous), 0);
    ASSERT_EQ(code, kOk);
    ASSERT_EQ(files.Count(), 1u);
    // With an empty path the entry is the bare name, with no "./" or slash in front.
    EXPECT_STREQ(files[0].text, "here.txt");
}

TEST_F(SysFileTest, FindInDirectoryFailsForNoMatchAndMissingFolders)
{
    CArray<SFixedString512> files;
    // A pattern without a match is an error and not an empty success, so callers have to expect
    // kFsPathNotFound from a folder that exists.
    EXPECT_TRUE(
        IsError(CSysFile::FindInDirectory(m_folder.Path().c_str(), &files, nullptr, "*.none"), kFsPathNotFound));
    EXPECT_EQ(files.Count(), 0u);
    const std::string missing = PathOf("gone");
    EXPECT_TRUE(IsError(CSysFile::FindInDirectory(missing.c_str(), &files, nullptr, "*"), kFsPathNotFound,
                        ("Path doesn't exist for " + missing).c_str()));
}

TEST_F(SysFileTest, PathsLongerThanTheBufferAreRefusedInsteadOfCut)
{
    const std::string stem = PathOf("");
    // Pads the path to 600 characters whatever the length of the scratch folder's own path.
    const std::string longPath = stem + std::string(600 - stem.size(), 'n');
    // These 511 characters are what a 512-character buffer would keep. A file with this name would
    // mean that the path had been cut.
    const std::string cutPath = longPath.substr(0, 511);
    FileHandle file = kInvalidFileHandle;
    EXPECT_TRUE(IsError(CSysFile::Open(longPath.c_str(), kOpenWrite | kOpenCreate, &file), kFsUnhandled,
                        "Windows Error (206)"));
    EXPECT_EQ(file, kInvalidFileHandle);
    EXPECT_FALSE(CSysFile::Exists(cutPath.c_str()));
    EXPECT_FALSE(CSysFile::Exists(longPath.c_str()));
    EXPECT_NE(CSysFile::Delete(longPath.c_str()), kOk);
}

TEST_F(SysFileTest, DeleteRemovesFilesButNotFolders)
{
    const std::string path = PathOf("d.bin");
    WriteFile(path, "x");
    ASSERT_EQ(CSysFile::Delete(path.c_str()), kOk);
    EXPECT_FALSE(CSysFile::Exists(path.c_str()));
    EXPECT_TRUE(IsError(CSysFile::Delete(path.c_str()), kFsPathNotFound, path.c_str()));
    // Folders are refused with kFsAccessDenied, while deleting a missing file gives
    // kFsPathNotFound.
    EXPECT_TRUE(IsError(CSysFile::Delete(m_folder.Path().c_str()), kFsAccessDenied));
}

TEST_F(SysFileTest, OpeningAFolderAsAFileIsRefused)
{
    FileHandle file = kInvalidFileHandle;
    EXPECT_TRUE(IsError(CSysFile::Open(m_folder.Path().c_str(), kOpenRead, &file), kFsAccessDenied));
    EXPECT_EQ(file, kInvalidFileHandle);
}

TEST_F(SysFileTest, UnbufferedFilesOpenOnFileSystemsWithoutDirectAccess)
{
    const std::string path = PathOf("u.bin");
    FileHandle file = kInvalidFileHandle;
    // The open has to succeed whether or not the file system of the scratch folder supports direct
    // access.
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead | kOpenWrite | kOpenCreate | kOpenUnbuffered, &file), kOk);
    EXPECT_EQ(CSysFile::Close(file), kOk);
}

TEST_F(SysFileTest, TheZeroHandleNeverNamesAnOpenFile)
{
    // The system hands out the lowest free descriptor, so with 0 closed a plain open could receive
    // 0. Close treats the handle 0 as invalid, so Open has to return another value.
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    const std::string path = PathOf("zero.bin");
    WriteFile(path, "q");
    FileHandle file = kInvalidFileHandle;
    const ErrCode code = CSysFile::Open(path.c_str(), kOpenRead, &file);
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    // Checked after standard input is back, since a failing ASSERT ends the test at once.
    ASSERT_EQ(code, kOk);
    EXPECT_NE(file, 0u);
    EXPECT_EQ(CSysFile::Close(file), kOk);
}

TEST_F(SysFileTest, SystemErrorsMapToTheirCategories)
{
    struct SCase
    {
        int error;
        const char* category;
    };
    // Several numbers may share a category, as 2 and 3 do. Error 80 and an errno value marked with
    // kSysErrorCustomFlag have no category of their own and become kFsUnhandled.
    const SCase cases[] = {
        {2, kFsPathNotFound},
        {3, kFsPathNotFound},
        {5, kFsAccessDenied},
        {6, kFsInvalidHandle},
        {8, kFsNotEnoughMemory},
        {32, kFsSharingViolation},
        {38, kFsHandlePastEof},
        {109, kFsBrokenPipe},
        {122, kFsInsufficientBuffer},
        {131, kFsNegativeSeek},
        {183, kFsFileAlreadyExists},
        {234, kFsMoreData},
        {995, kFsOperationAborted},
        {997, kFsIoPending},
        {1784, kFsInvalidUserBuffer},
        {80, kFsUnhandled},
        {kSysErrorCustomFlag | EIO, kFsUnhandled},
    };
    for (const SCase& c : cases)
    {
        ErrCode code = CSysFile::MapSystemError(nullptr, c.error);
        // The message keeps the exact number, so an error can still be told apart when its
        // category is shared or kFsUnhandled.
        EXPECT_TRUE(IsError(code, c.category, ("Windows Error (" + std::to_string(c.error) + "): '").c_str()))
            << c.error;
        // Gives the record back, so the loop does not pile up one record for each case.
        ReleaseError(&code);
    }
}

TEST_F(SysFileTest, ErrnoValuesBecomeTheMatchingSystemErrors)
{
    struct SCase
    {
        int errnoValue;
        const char* category;
    };
    // Goes from errno to a system error and from there to a category, without making a record.
    // ENOTDIR counts as not found, and EIO has no matching category.
    const SCase cases[] = {
        {ENOENT, kFsPathNotFound}, {ENOTDIR, kFsPathNotFound},     {EACCES, kFsAccessDenied},
        {EPERM, kFsAccessDenied},  {EBADF, kFsInvalidHandle},      {ENOMEM, kFsNotEnoughMemory},
        {EPIPE, kFsBrokenPipe},    {EEXIST, kFsFileAlreadyExists}, {EIO, kFsUnhandled},
    };
    for (const SCase& c : cases)
        EXPECT_STREQ(CSysFile::GetErrorCategory(CSysFile::SystemErrorFromErrno(c.errnoValue)), c.category)
            << c.errnoValue;
}

TEST_F(SysFileTest, NoRecordedErrorGivesAPlainUnknownRecord)
{
    // Error 0 still gives a record and not kOk. Its message is empty, so the text passed in does
    // not appear in it.
    const ErrCode code = CSysFile::MapSystemError("whatever", 0);
    EXPECT_TRUE(IsError(code, kFsUnknown));
    EXPECT_STREQ(Record(code)->GetMessage(), "");
}

TEST_F(SysFileTest, ErrorTextsAreTrimmedAndBounded)
{
    char text[128];
    // System texts can carry spaces or line breaks at their ends. The checks below want them
    // removed, so that the text can be put inside a longer message.
    CSysFile::GetSystemErrorText(kSysErrorFileNotFound, text);
    EXPECT_GT(std::string(text).size(), 0u);
    EXPECT_NE(text[0], ' ');
    const std::string value = text;
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(value.back(), ' ');
    CSysFile::GetSystemErrorText(kSysErrorHandleEof, text);
    EXPECT_STREQ(text, "Reached the end of the file.");
}
} // namespace
