// The sound engine's file hook: file ids to paths, opens and their failures, the 4-byte prefix, and reads queued
// through a submitter that the test holds in flight.
#include "audio/aural/aural_low_level_io.h"
#include "containers/testing/test_support.h"
#include "resource/asset_types.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Reads the test keeps in flight until it completes them.
struct SHeldRead
{
    // Complete uses this as a POSIX file descriptor, so the file must stay open until the read has
    // been completed.
    u64 handle;
    u64 offset;
    void* destination;
    u32 size;
    void* slot;
};
// A global, because the submitter is a plain function pointer with no context of its own. SetUp
// empties it for each test.
std::vector<SHeldRead> g_held;
// Returning true tells the hook that the read was accepted. Nothing is read here: the destination
// stays untouched until the test calls Complete with the stored record.
bool HoldRead(u64 handle, u64 offset, void* destination, u32 size, void* slot)
{
    g_held.push_back({handle, offset, destination, size, slot});
    return true;
}
// Performs a held read with pread and completes it.
void Complete(const SHeldRead& read, bool fail = false)
{
    // pread takes the offset from the record and leaves the file position alone, so held reads can
    // be completed in any order. A short read counts as a failure, and with fail set the bytes are
    // still read but reported as failed.
    const ssize_t got =
        ::pread(static_cast<int>(read.handle), read.destination, read.size, static_cast<off_t>(read.offset));
    AuralCompleteRead(read.slot, !fail && got == static_cast<ssize_t>(read.size));
}

struct STransferResults
{
    std::vector<AuResult> results;
};
// The transfer carries the address of its STransferResults in userData, which must therefore
// outlive the read. Results are appended in the order of completion, not of submission.
void RecordTransfer(AuTransferInfo* info, AuResult result)
{
    static_cast<STransferResults*>(info->userData)->results.push_back(result);
}

// The path database and the read submitter are global, so the fixture swaps in its own for the
// length of a test and takes them out again before its members are destroyed.
class AuralFileHookTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_TRUE(m_scratch.IsValid());
        std::snprintf(m_db.roots[kRootDataWin7], kPathCapacity, "%s/win7", m_scratch.Path().c_str());
        m_previous = GetPathDb();
        SetPathDb(&m_db);
        // The paths are registered after m_db has become the current database, under whose scratch
        // root WriteFile then creates its files.
        CAuralLowLevelIO::RegisterPaths();
        SetAuralReadSubmitter(&HoldRead);
        g_held.clear();
    }
    void TearDown() override
    {
        SetAuralReadSubmitter(nullptr);
        SetPathDb(m_previous);
        CErrorDbTest::TearDown();
    }
    // Writes the file of an id with its bytes.
    void WriteFile(u32 fileId, const std::string& bytes)
    {
        char path[kPathCapacity];
        ASSERT_TRUE(CAuralLowLevelIO::ResolveFilePath(fileId, path));
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before a test opens it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    AuResult Open(u32 fileId, u32 mode, AuStreamFileDesc* desc)
    {
        AuFileOpenFlags flags{};
        bool synchronous = true;
        return m_hook.OpenById(fileId, mode, &flags, &synchronous, desc);
    }

    CScratchFolder m_scratch;
    CPathDb m_db;
    CPathDb* m_previous = nullptr;
    CAuralLowLevelIO m_hook;
};

TEST_F(AuralFileHookTest, FileIdsNameFilesUnderTheStreamedTypesFolder)
{
    char path[kPathCapacity];
    ASSERT_TRUE(CAuralLowLevelIO::ResolveFilePath(255, path));
    char folder[64];
    // The file name is the id as 16 hexadecimal digits, padded with zeros: 255 ends in ff.
    std::snprintf(folder, sizeof(folder), "primary/%016llx/v1483749133/00000000000000ff",
                  static_cast<unsigned long long>(
                      MakeAssetTypeSymbol(ZYR_SYM("CAuralStreamedFile"), kAssetVariantPrimary).Value()));
    EXPECT_NE(std::string(path).find(folder), std::string::npos) << path;
    EXPECT_EQ(MakeAssetTypeSymbol(ZYR_SYM("CAuralStreamedFile"), kAssetVariantPrimary),
              ZYR_SYM("CAuralStreamedFileWin7"));
    ASSERT_TRUE(CAuralLowLevelIO::ResolveFilePath(0, path));
    EXPECT_NE(std::string(path).find("/0000000000000000"), std::string::npos);
}

// The reported size leaves out the 4-byte prefix: a file of 4 bytes opens with size 0, one of 12
// bytes with size 8. A file of 2 bytes cannot hold the prefix and fails.
TEST_F(AuralFileHookTest, OpensHideThePrefixAndRefuseWhatCannotBeRead)
{
    WriteFile(1, "ABCD");
    WriteFile(2, "ABCDpayload!");
    WriteFile(3, "AB");
    AuStreamFileDesc desc{};
    ASSERT_EQ(Open(1, 0, &desc), kAuSuccess);
    EXPECT_EQ(desc.fileSize, 0);
    EXPECT_EQ(m_hook.CloseFile(&desc), kAuSuccess);
    ASSERT_EQ(Open(2, 0, &desc), kAuSuccess);
    EXPECT_EQ(desc.fileSize, 8);
    EXPECT_EQ(m_hook.CloseFile(&desc), kAuSuccess);
    struct Case
    {
        u32 fileId, mode;
        AuResult result;
    } cases[] = {{2, 1, kAuFail},          {2, 2, kAuFail}, {2, 3, kAuFail}, {2, 7, kAuInvalidParameter},
                 {99, 0, kAuFileNotFound}, // no such file
                 {3, 0, kAuFail}};         // shorter than its prefix
    for (const Case& c : cases)
    {
        AuStreamFileDesc d{};
        // A value no failed open would leave by chance, so the check for mode 7 proves that the
        // hook cleared the handle itself.
        d.handle = 1234;
        EXPECT_EQ(Open(c.fileId, c.mode, &d), c.result) << c.fileId << " mode " << c.mode;
        if (c.mode == 7)
        {
            EXPECT_EQ(d.handle, 0u);
        }
    }
    EXPECT_EQ(m_hook.OpenByName(L"x", 0, nullptr, nullptr, &desc), kAuFail);
    EXPECT_EQ(m_hook.WriteAsync(&desc, AuTransferHeuristics{}, nullptr), kAuFail);
    AuIODeviceSettings blocking{};
    blocking.schedulerType = kAuSchedulerBlocking;
    EXPECT_EQ(m_hook.Init(blocking, false), kAuFail);
}

TEST_F(AuralFileHookTest, ReadsSkipThePrefixAndAtMost32AreInFlight)
{
    WriteFile(2, "ABCDpayload!");
    AuStreamFileDesc desc{};
    ASSERT_EQ(Open(2, 0, &desc), kAuSuccess);
    STransferResults results;
    char buffers[33][8] = {};
    AuTransferInfo transfers[33];
    const u32 freeBefore = m_hook.FreeSlots();
    ASSERT_EQ(freeBefore, kAuralReadSlots);
    for (u32 i = 0; i < 33; ++i)
    {
        // Each transfer asks for 7 bytes from position 0, which the hook moves past the prefix.
        // The 8th byte of each buffer is not requested.
        transfers[i] = AuTransferInfo{0, buffers[i], 7, 7, &RecordTransfer, &results};
        // The 33rd request finds no free slot and is refused at once. It never reaches HoldRead,
        // so g_held has 32 entries after the loop.
        EXPECT_EQ(m_hook.ReadAsync(&desc, AuTransferHeuristics{}, &transfers[i]), i < 32 ? kAuSuccess : kAuFail) << i;
    }
    EXPECT_EQ(m_hook.FreeSlots(), 0u);
    // The first read returns the bytes after the prefix; then a slot is free again.
    Complete(g_held[0]);
    EXPECT_EQ(std::string(buffers[0], 7), "payload");
    ASSERT_EQ(results.results.size(), 1u);
    EXPECT_EQ(results.results[0], kAuSuccess);
    // The refused transfer is tried again in the slot just freed and becomes entry 32 of g_held.
    EXPECT_EQ(m_hook.ReadAsync(&desc, AuTransferHeuristics{}, &transfers[32]), kAuSuccess);
    // A failed read is reported to the sound engine too.
    Complete(g_held[1], true);
    EXPECT_EQ(results.results.back(), kAuFail);
    // Entries 0 and 1 are done, so this completes the other 31 and brings the results to 33. With
    // all of them completed, each slot must be free again.
    for (size_t i = 2; i < g_held.size(); ++i)
        Complete(g_held[i]);
    EXPECT_EQ(results.results.size(), 33u);
    EXPECT_EQ(m_hook.FreeSlots(), kAuralReadSlots);
    EXPECT_EQ(m_hook.CloseFile(&desc), kAuSuccess);
}
} // namespace
} // namespace NZyrEngine
