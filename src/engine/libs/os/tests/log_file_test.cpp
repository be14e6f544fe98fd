#include "containers/logging.h"
#include "containers/testing/test_support.h"
#include "os/log_file.h"
#include "os/path_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
int g_failures = 0;

class LogFileTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_TRUE(m_folder.IsValid());
        m_db.AddAlias(ZYR_SYM("log"), m_folder.Path().c_str(), "logs", ~0ull, ".log");
        SetPathDb(&m_db);
        g_failures = 0;
        SetLogFileFailureHandler([] { ++g_failures; });
    }
    void TearDown() override
    {
        CloseLogFile();
        SetLogFileFailureHandler(nullptr);
        SetPathDb(nullptr);
        CErrorDbTest::TearDown();
    }

    // The text of the only log file in the log folder.
    std::string LogText(std::string* name = nullptr)
    {
        const std::string folder = m_folder / "logs";
        std::string found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            found = entry.path().string();
        if (name != nullptr)
            *name = std::filesystem::path(found).filename().string();
        std::ifstream in(found);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    CScratchFolder m_folder;
    CPathDb m_db;
};

TEST_F(LogFileTest, LinesCarryTheUtcTimeAndTheLevelName)
{
    ASSERT_EQ(OpenLogFile(), 0);
    ASSERT_NE(GetLogFileHandle(), kInvalidFileHandle);
    FileLogSink(kLogInfo, 0, "hello");
    FileLogSink(kLogInfo, 1000, "continued");
    FileLogSink(kLogError, 0, "bad");
    FileLogSink(kLogDebug, 0, "debug");
    FileLogSink(12, 0, "mixed");
    std::string name;
    const std::string text = LogText(&name);
    const std::regex fileName("qorclient_\\d{8}T\\d{6}Z_" + std::to_string(getpid()) + "\\.log");
    EXPECT_TRUE(std::regex_match(name, fileName)) << name;
    const std::regex lines("(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z \\[(INFO|WARNING|ERROR|DEBUG|UNKNOWN)\\] "
                           "(hello|continued|bad|debug|mixed)\\n){5}");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
    EXPECT_NE(text.find("[UNKNOWN] mixed"), std::string::npos);
    EXPECT_NE(text.find("[INFO] continued"), std::string::npos);
}

// An error report's heading starts with a line break: each of its lines gets the time and level, none is bare.
TEST_F(LogFileTest, EveryLineOfAMultiLineTextCarriesTheTimeAndLevel)
{
    ASSERT_EQ(OpenLogFile(), 0);
    FileLogSink(kLogError, 0, "\nEncountered an error:");
    FileLogSink(kLogWarning, 0, "first\nsecond\n\nthird");
    const std::string text = LogText();
    const std::string stamp = "\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z ";
    const std::regex lines(stamp + "\\[ERROR\\] Encountered an error:\\n" + stamp + "\\[WARNING\\] first\\n" + stamp +
                           "\\[WARNING\\] second\\n" + stamp + "\\[WARNING\\] third\\n");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST_F(LogFileTest, LongMessagesAreCutTo2047Bytes)
{
    ASSERT_EQ(OpenLogFile(), 0);
    const std::string message(3000, 'x');
    FileLogSink(kLogInfo, 0, message.c_str());
    const std::string text = LogText();
    EXPECT_EQ(text.size(), 2047u);
    EXPECT_NE(text.back(), '\n');
}

TEST_F(LogFileTest, ReopeningAppendsAndClosingStopsWriting)
{
    ASSERT_EQ(OpenLogFile(), 0);
    FileLogSink(kLogInfo, 0, "one");
    CloseLogFile();
    EXPECT_EQ(GetLogFileHandle(), kInvalidFileHandle);
    FileLogSink(kLogInfo, 0, "after close");
    EXPECT_EQ(LogText().find("after close"), std::string::npos);
}

// Closing the log file while another thread is writing a text of many lines waits for that text: a line written
// through the closed handle would fail (and close the descriptor again), or land in a file that was opened in the
// meantime and got the same descriptor.
TEST_F(LogFileTest, ClosingWaitsForATextBeingWrittenOnAnotherThread)
{
    ASSERT_EQ(OpenLogFile(), 0);
    std::string text;
    for (int i = 0; i < 64; ++i)
        text += "line of a long report\n";
    std::atomic<bool> stop{false};
    std::atomic<u32> texts{0};
    std::thread writer(
        [&]
        {
            while (!stop.load(std::memory_order_acquire))
            {
                FileLogSink(kLogInfo, 0, text.c_str());
                texts.fetch_add(1, std::memory_order_release);
            }
        });
    const std::string other = m_folder / "other.txt";
    for (int round = 0; round < 200; ++round)
    {
        // Each round closes while the writer is in the middle of its texts.
        const u32 seen = texts.load(std::memory_order_acquire);
        while (texts.load(std::memory_order_acquire) == seen)
            std::this_thread::yield();
        CloseLogFile();
        const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < 20; ++i)
            std::this_thread::yield();
        ::close(fd);
        ASSERT_EQ(OpenLogFile(), 0);
    }
    stop.store(true, std::memory_order_release);
    writer.join();
    EXPECT_EQ(std::filesystem::file_size(other), 0u);
    EXPECT_EQ(g_failures, 0);
    EXPECT_NE(GetLogFileHandle(), kInvalidFileHandle);
}

TEST_F(LogFileTest, WithoutTheLogAliasOpeningFails)
{
    SetPathDb(nullptr);
    EXPECT_TRUE(IsError(OpenLogFile(), kCodeError, "qorclient_"));
    EXPECT_EQ(GetLogFileHandle(), kInvalidFileHandle);
}

TEST_F(LogFileTest, AnUncreatableFolderFails)
{
    std::ofstream(m_folder / "blocker") << "file";
    CPathDb blocked;
    blocked.AddAlias(ZYR_SYM("log"), m_folder.Path().c_str(), "blocker/logs", ~0ull, ".log");
    SetPathDb(&blocked);
    const ErrCode code = OpenLogFile();
    EXPECT_GT(code, 0);
    EXPECT_EQ(GetLogFileHandle(), kInvalidFileHandle);
    SetPathDb(&m_db);
}

// A log folder so deep that the file's path does not fit: the path is not cut into the name of another file, which
// the log lines would then be appended to.
TEST_F(LogFileTest, ALogPathThatDoesNotFitIsRefused)
{
    std::string deep = m_folder.Path();
    while (deep.size() < 503)
        deep += "/" + std::string(std::min<size_t>(200, 503 - deep.size()), 'l');
    std::filesystem::create_directories(deep);
    CPathDb deepDb;
    deepDb.AddAlias(ZYR_SYM("log"), deep.c_str(), "", ~0ull, ".log");
    SetPathDb(&deepDb);
    // The first 511 characters of the log file's path.
    const std::string cut = (deep + "/qorclient_").substr(0, kPathCapacity - 1);
    ASSERT_LT(cut.size(), deep.size() + 11);
    std::ofstream(cut) << "someone else's file\n";
    EXPECT_TRUE(IsError(OpenLogFile(), kCodeError, "too long"));
    EXPECT_EQ(GetLogFileHandle(), kInvalidFileHandle);
    FileLogSink(kLogInfo, 0, "a line");
    std::ifstream in(cut);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "someone else's file\n");
    SetPathDb(&m_db);
}

// A full disk: the failed write closes the file, reports, and asks the client to quit once.
// The reports log through the same sink while it is failing; they must neither deadlock nor write.
TEST_F(LogFileTest, AFailedWriteClosesTheFileReportsAndQuits)
{
    ASSERT_EQ(OpenLogFile(), 0);
    FileLogSink(kLogInfo, 0, "before");
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_GE(dup2(full, static_cast<int>(GetLogFileHandle())), 0);
    close(full);

    CLoggingData* logging = AttachLoggingData(1, CreateLoggingData);
    ASSERT_NE(logging, nullptr);
    std::vector<std::string> seen;
    static std::vector<std::string>* s_seen = nullptr;
    s_seen = &seen;
    logging->AddSink([](u32, u64, const char* text) { s_seen->push_back(text); }, kLogError | kLogInfo);
    logging->AddSink(FileLogSink, kLogError | kLogInfo);
    LogLevel(kLogInfo, "this write fails");
    EXPECT_EQ(GetLogFileHandle(), kInvalidFileHandle);
    EXPECT_EQ(g_failures, 1);
    LogLevel(kLogInfo, "after the failure");
    EXPECT_EQ(g_failures, 1);
    logging->RemoveSink(FileLogSink);
    ReleaseLoggingData();

    bool heading = false;
    for (const std::string& line : seen)
        heading = heading || line.find("Encountered an error:") != std::string::npos;
    EXPECT_TRUE(heading);
}
} // namespace
