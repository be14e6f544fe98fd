/*
 * Checks file access at two levels: the file object with its open, read, seek, attach and delete
 * calls, and the helpers that load or save a whole file in one call. Files live in a scratch
 * folder owned by the fixture, and expected failures are compared with records in the error
 * database. The tests pin down who owns a handle, where the position stands after a call, and what
 * is left behind when something fails part-way.
 */
#include "io/file_stream.h"
#include "io/tests/io_test_support.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

namespace NZyrEngine
{
namespace
{
// Named constants are needed because the open calls take the mode by pointer.
constexpr u32 kRead = kOpenRead;
constexpr u32 kCreate = kOpenWrite | kOpenCreate;

class FileStreamTest : public CErrorDbTest
{
protected:
    // The base class goes first because it sets up the error database; a missing scratch folder
    // then stops the test before its body runs.
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_TRUE(m_folder.IsValid());
    }

    // Writes a file of the given bytes into the scratch folder and returns its path.
    std::string MakeFile(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_folder / name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    CScratchFolder m_folder;
};

TEST_F(FileStreamTest, OpenWithoutAUsablePathFailsAndOpensNothing)
{
    CFile empty;
    EXPECT_TRUE(IsError(empty.Open(&kRead), kIoInvalidFilePath));
    EXPECT_EQ(empty.handle, kInvalidFileHandle);
    // A path too long to keep whole is refused rather than cut to another file's name.
    const std::string tooLong = m_folder / std::string(600, 'a');
    // The constructor cannot report an error, so a path that is too long shows up only when the
    // file is opened.
    CFile longPath(tooLong.c_str());
    EXPECT_TRUE(IsError(longPath.Open(&kCreate), kIoInvalidFilePath));
    CFile file;
    EXPECT_TRUE(IsError(file.OpenPath(tooLong.c_str(), &kCreate), kIoInvalidFilePath));
    EXPECT_EQ(file.handle, kInvalidFileHandle);
}

TEST_F(FileStreamTest, ShortReadsSucceedAndReadingAtTheEndFails)
{
    const std::string path = MakeFile("ten.bin", "0123456789");
    CFile file(path.c_str());
    ASSERT_EQ(file.Open(&kRead), kOk);
    EXPECT_EQ(file.mode, kRead);
    EXPECT_EQ(file.GetSize(), 10u);
    // The offset is unsigned, so -2 is passed as 2^64 - 2 and taken as two bytes back from the
    // end, position 8.
    ASSERT_EQ(file.Seek(kStreamSeekEnd, static_cast<u64>(-2)), kOk);
    char out[10] = {};
    // Ten bytes are asked for and two are left: a read that gets at least one byte succeeds.
    EXPECT_EQ(file.Read(10, out), kOk);
    EXPECT_EQ(std::string(out, 2), "89");
    ASSERT_EQ(file.Seek(kStreamSeekBegin, 8), kOk);
    // In and out: the bytes wanted before the call, the bytes read after it.
    u64 count = 10;
    EXPECT_EQ(file.ReadSome(&count, out), kOk);
    EXPECT_EQ(count, 2u);
    // The position is now 10, the end, so not even one byte can be read and the call fails.
    EXPECT_TRUE(IsError(file.Read(1, out), kFsHandlePastEof));
    // Origin 2 takes the offset as signed: 2^64 - 4 moves back four bytes.
    ASSERT_EQ(file.Seek(kStreamSeekCurrent, ~0ull - 3), kOk);
    EXPECT_EQ(file.Tell(), 6u);
    void* pointer = &file;
    // For a file, Map succeeds but leaves both the pointer and the position as they were.
    EXPECT_EQ(file.Map(&pointer, 2), kOk);
    EXPECT_EQ(pointer, &file);
    EXPECT_EQ(file.Tell(), 6u);
}

TEST_F(FileStreamTest, WriteSetSizeReopenAndDelete)
{
    // The folders sub and dir do not exist yet; opening with the create flag has to make them.
    const std::string path = m_folder / "sub/dir/out.bin";
    CFile file;
    ASSERT_EQ(file.OpenPath(path.c_str(), &kCreate), kOk);
    EXPECT_TRUE(file.Exists());
    ASSERT_EQ(file.Write(6, "abcdef"), kOk);
    ASSERT_EQ(file.Flush(), kOk);
    // Cuts the six bytes written to four, and the position, which was 6, ends at the new end.
    ASSERT_EQ(file.SetSize(4), kOk);
    EXPECT_EQ(file.GetSize(), 4u);
    EXPECT_EQ(file.Tell(), 4u);
    // Reopen uses the mode and path kept in the object, so changing the mode here turns the file
    // read-only, and reading starts at the beginning.
    file.mode = kRead;
    ASSERT_EQ(file.Reopen(), kOk);
    char out[4] = {};
    ASSERT_EQ(file.Read(4, out), kOk);
    EXPECT_EQ(std::string(out, 4), "abcd");
    ASSERT_EQ(file.Close(), kOk);
    // Closing a closed file is not an error.
    EXPECT_EQ(file.Close(), kOk);
    // Close keeps the path of a file that the object opened itself, so Exists and DeleteFile still
    // work.
    EXPECT_TRUE(file.Exists());
    ASSERT_EQ(file.DeleteFile(), kOk);
    EXPECT_FALSE(file.Exists());
}

TEST_F(FileStreamTest, AnAttachedHandleIsForgottenNotClosed)
{
    const std::string path = MakeFile("owned.bin", "xyz");
    // The test owns this descriptor and must close it itself; the file object only borrows it.
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        CFile file;
        ASSERT_EQ(file.Attach(static_cast<FileHandle>(fd), path.c_str()), kOk);
        EXPECT_EQ(file.attached, 1u);
        EXPECT_EQ(file.mode, 0u);
        char out[3] = {};
        ASSERT_EQ(file.Read(3, out), kOk);
        EXPECT_EQ(std::string(out, 3), "xyz");
        // For an attached handle, Close also clears the path and the attached mark, unlike for a
        // file that the object opened.
        ASSERT_EQ(file.Close(), kOk);
        EXPECT_EQ(file.path[0], '\0');
        EXPECT_EQ(file.handle, kInvalidFileHandle);
        EXPECT_EQ(file.attached, 0u);
        ASSERT_EQ(file.Attach(static_cast<FileHandle>(fd), path.c_str()), kOk);
        ASSERT_EQ(file.Detach(), kOk);
        EXPECT_EQ(file.handle, kInvalidFileHandle);
        // Left attached on purpose, so that the destructor runs with a borrowed handle.
        ASSERT_EQ(file.Attach(static_cast<FileHandle>(fd), path.c_str()), kOk);
    }
    // Neither Close, Detach nor the destructor closed the owner's descriptor.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
    CFile file;
    EXPECT_TRUE(
        IsError(file.Attach(kInvalidFileHandle, path.c_str()), kCodeError, "Invalid file handle passed to Attach"));
}

TEST_F(FileStreamTest, SizeAndPositionOfAClosedFileAreZeroWithoutALeftoverRecord)
{
    CFile file;
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_EQ(file.Tell(), 0u);
    // Both calls return a plain number with no error code to release, so a record raised on the
    // way would stay in use.
    EXPECT_EQ(m_db->GetUsedCount(), 0u);
}

TEST_F(FileStreamTest, LoadTextFile)
{
    CString text;
    ASSERT_EQ(LoadTextFile(&text, MakeFile("empty.txt", "").c_str()), kOk);
    EXPECT_STREQ(text.CStr(), "");
    ASSERT_EQ(LoadTextFile(&text, MakeFile("five.txt", "hello").c_str()), kOk);
    // The used count includes the terminator: five characters plus one.
    EXPECT_EQ(text.iused, 6u);
    EXPECT_EQ(text[5], '\0');
    EXPECT_STREQ(text.CStr(), "hello");
    CString missing;
    EXPECT_TRUE(IsError(LoadTextFile(&missing, (m_folder / "none.txt").c_str()), kFsPathNotFound));
    EXPECT_TRUE(IsError(LoadTextFile(&missing, ""), kIoInvalidFilePath));
}

TEST_F(FileStreamTest, SaveTextFileWritesTheTextWithoutItsTerminator)
{
    const std::string path = m_folder / "saved.txt";
    ASSERT_EQ(SaveTextFile(CString("line one\nline two"), path.c_str()), kOk);
    CString back;
    ASSERT_EQ(LoadTextFile(&back, path.c_str()), kOk);
    EXPECT_STREQ(back.CStr(), "line one\nline two");
    // An empty string still creates the file, with no bytes in it.
    ASSERT_EQ(SaveTextFile(CString(), path.c_str()), kOk);
    CFile file(path.c_str());
    ASSERT_EQ(file.Open(&kRead), kOk);
    EXPECT_EQ(file.GetSize(), 0u);
}

TEST_F(FileStreamTest, AFailedSaveLeavesNoFileBehind)
{
    // A file-size limit makes the write fail part-way (EFBIG instead of the signal).
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit saved = {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered, so the process may raise it to the saved value again.
    rlimit small = saved;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string path = m_folder / "toolarge.txt";
    // The limits are restored straight after this call, before the checks, because they apply to
    // the whole process.
    const ErrCode code = SaveTextFile(CString("more than four bytes"), path.c_str());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_GT(code, 0);
    // One record for the failed write; removing the partial file adds no other.
    EXPECT_EQ(m_db->GetUsedCount(), 1u);
    EXPECT_FALSE(CSysFile::Exists(path.c_str()));
}

TEST_F(FileStreamTest, LoadFileToMemBlock)
{
    const std::string path = MakeFile("fifty.bin", std::string(50, 'q'));
    CMemBlock large(100);
    // With 0 as the last argument the block may not be resized: 50 bytes fit into 100, and the
    // block keeps its size.
    ASSERT_EQ(LoadFileToMemBlock(&large, path.c_str(), 0), kOk);
    EXPECT_EQ(large.size, 100u);
    EXPECT_EQ(static_cast<char*>(large.mem)[49], 'q');
    CMemBlock small(20);
    EXPECT_TRUE(IsError(LoadFileToMemBlock(&small, path.c_str(), 0), kCodeError,
                        "Supplied memblock is too small to load file into"));
    CMemBlock exact(20);
    static_cast<char*>(exact.mem)[0] = 'k';
    // With 1 the block is resized to the file, from 20 to 50 bytes, and the old contents are
    // replaced.
    ASSERT_EQ(LoadFileToMemBlock(&exact, path.c_str(), 1), kOk);
    EXPECT_EQ(exact.size, 50u);
    EXPECT_EQ(static_cast<char*>(exact.mem)[0], 'q');
    CMemBlock none;
    ASSERT_EQ(LoadFileToMemBlock(&none, MakeFile("zero.bin", "").c_str(), 1), kOk);
    EXPECT_EQ(none.size, 0u);
    EXPECT_TRUE(IsError(LoadFileToMemBlock(&none, (m_folder / "missing.bin").c_str(), 1), kFsPathNotFound));
}

TEST_F(FileStreamTest, LoadFileToAlignedMemBlock)
{
    const std::string path = MakeFile("aligned.bin", "0123456789abcdefXYZ");
    // Declared outside the inner scope so that it outlives the blocks that free through it and its
    // counters can be read afterwards.
    CTestAllocator allocator;
    {
        CAlignedMemBlock block(&allocator, 16, 4);
        ASSERT_EQ(LoadFileToMemBlock(&block, path.c_str(), 1), kOk);
        EXPECT_EQ(block.size, 19u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data) % 16, 0u);
        EXPECT_EQ(std::string(static_cast<char*>(block.data), 19), "0123456789abcdefXYZ");
        // Growing from 4 to 19 bytes takes a new allocation, and the old one is freed.
        EXPECT_EQ(allocator.alignedFrees, 1u);
        CAlignedMemBlock tooSmall(&allocator, 16, 8);
        EXPECT_TRUE(IsError(LoadFileToMemBlock(&tooSmall, path.c_str(), 0), kCodeError,
                            "Supplied memblock is too small to load file into"));
        // Makes the next allocation fail, so the resize is refused and the block keeps its old 8
        // bytes.
        allocator.failAfter = 0;
        EXPECT_TRUE(IsError(LoadFileToMemBlock(&tooSmall, path.c_str(), 1), kCodeError,
                            "Supplied memblock is too small to load file into"));
        EXPECT_EQ(tooSmall.size, 8u);
    }
    // Checked after the scope has ended, when the destructors of both blocks have run.
    EXPECT_EQ(allocator.alignedAllocations, allocator.alignedFrees + 1u);
}
} // namespace
} // namespace NZyrEngine
