/*
 * Checks how a log message is turned into text and then routed to sinks, the console and the line
 * history. Test sinks write their calls to one mutex-guarded list, which TakeCalls empties, while
 * console output is caught by pointing stdout at a pipe. The fixture attaches the shared logging
 * data on the main thread and releases it after each test. Tests outside the fixture rely on that
 * release, because several of them need the main thread to start without logging data.
 */
#include "containers/logging.h"
#include "containers/shared_registry.h"
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Redirects stdout into a pipe until Finish, which returns what was printed.
class CStdoutCapture
{
public:
    CStdoutCapture()
    {
        // Text buffered before the capture must reach the real stdout, otherwise it would be
        // flushed into the pipe and appear in the result.
        std::fflush(stdout);
        EXPECT_EQ(pipe(m_pipe), 0);
        // The duplicate keeps the original stdout open, because the next call replaces the
        // descriptor.
        m_saved = dup(STDOUT_FILENO);
        dup2(m_pipe[1], STDOUT_FILENO);
    }
    // Restores stdout when a test leaves early, for example through a failed ASSERT. Finish sets
    // m_saved to -1, so a capture that is already finished is not ended twice.
    ~CStdoutCapture()
    {
        if (m_saved >= 0)
            Finish();
    }
    std::string Finish()
    {
        // Printed text may still sit in the stdio buffer and has to enter the pipe before stdout
        // is switched back. Nothing reads the pipe until this point, so a capture must stay small
        // enough for the pipe's own buffer, or the printing thread would block.
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_saved = -1;
        // With stdout restored, this is the last write end held here. Closing it lets the loop
        // below reach end of file; while a write end stays open, read would wait forever.
        close(m_pipe[1]);
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_pipe[0], buffer, sizeof(buffer))) > 0)
            out.append(buffer, static_cast<size_t>(n));
        close(m_pipe[0]);
        return out;
    }

private:
    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
};

// One recorded sink call. SinkA, SinkB and SinkC use the numbers 0, 1 and 2, and the defaulted
// comparison lets tests compare whole call lists. The text is held as a string, so a record does
// not depend on the buffer the sink was given.
struct SSinkCall
{
    int sink;
    u32 level;
    u64 mode;
    std::string text;
    bool operator==(const SSinkCall&) const = default;
};

// Guards g_calls, since sinks run on the thread that logs and tests also log from other threads.
std::mutex g_callsMutex;
std::vector<SSinkCall> g_calls;

void Record(int sink, u32 level, u64 mode, const char* text)
{
    std::lock_guard<std::mutex> lock(g_callsMutex);
    g_calls.push_back({sink, level, mode, text});
}
void SinkA(u32 level, u64 mode, const char* text)
{
    Record(0, level, mode, text);
}
void SinkB(u32 level, u64 mode, const char* text)
{
    Record(1, level, mode, text);
}
void SinkC(u32 level, u64 mode, const char* text)
{
    Record(2, level, mode, text);
}
void NullSink(u32, u64, const char*) {}

std::vector<SSinkCall> TakeCalls()
{
    std::lock_guard<std::mutex> lock(g_callsMutex);
    // Taking the list also empties it, so the next call returns only what was recorded in between.
    return std::exchange(g_calls, {});
}

// Drains the history of data, oldest line first.
std::vector<std::string> DrainHistory(CLoggingData& data)
{
    std::vector<std::string> lines;
    char line[kLogHistoryLineBytes];
    // Reading consumes the history: a second drain returns only lines added since the first.
    while (data.TakeOldestHistoryLine(line))
        lines.emplace_back(line);
    return lines;
}

// Gives the main thread the shared logging data for the test and takes it down afterwards.
class LoggingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(GetLoggingData(), nullptr) << "an earlier test left logging data on the main thread";
        data = AttachLoggingData(1, &CreateLoggingData);
        ASSERT_NE(data, nullptr);
        // Drops calls left over from an earlier test, so that expected lists can be compared
        // exactly.
        TakeCalls();
    }
    void TearDown() override
    {
        ReleaseLoggingData();
        EXPECT_EQ(GetLoggingData(), nullptr);
        TakeCalls();
    }
    CLoggingData* data = nullptr;
};

TEST(LogLevelName, NamesTheFourLevelsAndNothingElse)
{
    struct SCase
    {
        u32 level;
        const char* name;
    };
    // Each named level is a single bit. Combinations such as 3 (1 and 2) or 12 (4 and 8) have no
    // name of their own, and neither does the next bit, 16.
    for (const SCase& c : {SCase{1, "DEBUG"}, SCase{2, "INFO"}, SCase{4, "WARNING"}, SCase{8, "ERROR"},
                           SCase{0, "UNKNOWN"}, SCase{3, "UNKNOWN"}, SCase{12, "UNKNOWN"}, SCase{16, "UNKNOWN"}})
        EXPECT_STREQ(LogLevelName(c.level), c.name) << c.level;
}

TEST(ConsoleLogSink, PrintsTheLevelPrefixAndLineBreakExceptForContinuations)
{
    struct SCase
    {
        u32 level;
        u64 mode;
        const char* expected;
    };
    // Mode 1000 alone suppresses the prefix and the line break; 1 and 999 print just as 0 does.
    // Level 2 has no prefix although it has a name, and the unnamed levels 0 and 12 print bare
    // text as well.
    const SCase cases[] = {
        {1, 0, "[DEBUG] text\n"},   {2, 0, "text\n"},         {4, 0, "[WARNING] text\n"}, {8, 0, "[ERROR] text\n"},
        {12, 0, "text\n"},          {0, 0, "text\n"},         {8, 1000, "text"},          {2, 1000, "text"},
        {1, 999, "[DEBUG] text\n"}, {8, 1, "[ERROR] text\n"},
    };
    for (const SCase& c : cases)
    {
        CStdoutCapture capture;
        ConsoleLogSink(c.level, c.mode, "text");
        EXPECT_EQ(capture.Finish(), c.expected) << c.level << " " << c.mode;
    }
}

TEST(Logging, WithoutLoggingDataMessagesGoToTheConsoleOnly)
{
    ASSERT_EQ(GetLoggingData(), nullptr);
    CStdoutCapture capture;
    LogLevel(kLogWarning, "value %d", 5);
    Log(kLogInfo, kLogModeContinuation, "more");
    EXPECT_EQ(capture.Finish(), "[WARNING] value 5\nmore");
}

TEST_F(LoggingTest, TheTextIsTheArgumentForPercentSTheFormatWithoutPercentAndFormattedOtherwise)
{
    ASSERT_TRUE(data->AddSink(&SinkA, 0xF));
    // Longer than the formatting limit, which shows which paths copy through a bounded buffer. As
    // the argument of a bare "%s" it arrives whole, and a percent sign in such an argument is not
    // interpreted. With "%s!" the result stops at 2047 characters, losing 953 of the x's and the
    // exclamation mark.
    const std::string longText(3000, 'x');
    Log(kLogInfo, 0, "%s", "100%d kept");
    LogLevel(kLogInfo, "plain text");
    LogLevel(kLogInfo, "%d%%", 50);
    Log(kLogInfo, 0, "%s", longText.c_str());
    LogLevel(kLogInfo, "%s!", longText.c_str());
    const auto calls = TakeCalls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].text, "100%d kept");
    EXPECT_EQ(calls[1].text, "plain text");
    EXPECT_EQ(calls[2].text, "50%");
    EXPECT_EQ(calls[3].text, longText);
    EXPECT_EQ(calls[4].text, std::string(2047, 'x'));
    data->RemoveSink(&SinkA);
}

TEST_F(LoggingTest, SinksReceiveTheLevelsOfTheirMaskAndTheHistoryKeepsEveryLine)
{
    // Mask 14 is 2 + 4 + 8, so SinkA gets everything but debug, while mask 1 gives SinkB debug
    // only. Level 12 shares bits with 14 and is delivered once; level 16 matches neither mask and
    // is found in the history alone.
    ASSERT_TRUE(data->AddSink(&SinkA, 14));
    ASSERT_TRUE(data->AddSink(&SinkB, 1));
    for (u32 level : {1u, 2u, 4u, 8u, 12u, 16u})
        LogLevel(level, "level %u", level);
    const std::vector<SSinkCall> expected = {
        {1, 1, 0, "level 1"}, {0, 2, 0, "level 2"}, {0, 4, 0, "level 4"}, {0, 8, 0, "level 8"}, {0, 12, 0, "level 12"},
    };
    EXPECT_EQ(TakeCalls(), expected);
    const auto history = DrainHistory(*data);
    // The history begins full of empty lines, so its size does not change here and only the last
    // six entries are new.
    ASSERT_EQ(history.size(), kLogHistoryLines);
    const std::vector<std::string> tail(history.end() - 6, history.end());
    const std::vector<std::string> logged = {"level 1", "level 2", "level 4", "level 8", "level 12", "level 16"};
    EXPECT_EQ(tail, logged);
    data->RemoveSink(&SinkA);
    data->RemoveSink(&SinkB);
}

TEST_F(LoggingTest, ContinuationsReachTheSinksButNotTheHistory)
{
    ASSERT_TRUE(data->AddSink(&SinkA, 14));
    LogLevel(kLogInfo, "line");
    Log(kLogInfo, kLogModeContinuation, "continued");
    const std::vector<SSinkCall> expected = {{0, 2, 0, "line"}, {0, 2, 1000, "continued"}};
    EXPECT_EQ(TakeCalls(), expected);
    data->RemoveSink(&SinkA);

    // Without sinks the console shows it and the history still does not keep it.
    CStdoutCapture capture;
    Log(kLogInfo, kLogModeContinuation, " more");
    EXPECT_EQ(capture.Finish(), " more");
    const auto history = DrainHistory(*data);
    ASSERT_EQ(history.size(), kLogHistoryLines);
    EXPECT_EQ(history.back(), "line");
    // An empty line directly before "line" shows that neither continuation was stored, whether it
    // went to a sink or to the console.
    EXPECT_EQ(history[history.size() - 2], "");
}

TEST_F(LoggingTest, WithoutSinksMessagesGoToTheConsoleAndTheHistory)
{
    CStdoutCapture capture;
    LogLevel(kLogError, "failed %s", "here");
    LogLevel(kLogDebug, "detail");
    EXPECT_EQ(capture.Finish(), "[ERROR] failed here\n[DEBUG] detail\n");
    const auto history = DrainHistory(*data);
    ASSERT_EQ(history.size(), kLogHistoryLines);
    EXPECT_EQ(history[history.size() - 2], "failed here");
    EXPECT_EQ(history.back(), "detail");
}

TEST(LoggingHistory, StartsFullOfEmptyLinesAndKeepsTheLastLinesOldestFirst)
{
    auto data = std::make_unique<CLoggingData>();
    EXPECT_EQ(data->GetHistoryCount(), kLogHistoryLines);
    // The ring is already full, so each of these lines pushes out the oldest empty one and the
    // count stays the same.
    for (const char* text : {"one", "two", "three"})
        data->AddHistory(text, kLogInfo);
    EXPECT_EQ(data->GetHistoryCount(), kLogHistoryLines);
    auto history = DrainHistory(*data);
    ASSERT_EQ(history.size(), kLogHistoryLines);
    for (u64 i = 0; i < kLogHistoryLines - 3; ++i)
        ASSERT_EQ(history[i], "") << i;
    EXPECT_EQ(history[kLogHistoryLines - 3], "one");
    EXPECT_EQ(history[kLogHistoryLines - 2], "two");
    EXPECT_EQ(history[kLogHistoryLines - 1], "three");
    EXPECT_EQ(data->GetHistoryCount(), 0u);
    // The old contents show that a failed take still writes an empty string to the buffer.
    char line[kLogHistoryLineBytes] = "stale";
    EXPECT_FALSE(data->TakeOldestHistoryLine(line));
    EXPECT_STREQ(line, "");

    // A drained ring grows again without dropping lines.
    data->AddHistory("after", kLogInfo);
    EXPECT_EQ(DrainHistory(*data), std::vector<std::string>{"after"});

    // One line more than the ring holds: "0" is pushed out, so entry i reads i + 1.
    for (u64 i = 0; i < kLogHistoryLines + 1; ++i)
        data->AddHistory(std::to_string(i).c_str(), kLogInfo);
    history = DrainHistory(*data);
    ASSERT_EQ(history.size(), kLogHistoryLines);
    for (u64 i = 0; i < kLogHistoryLines; ++i)
        ASSERT_EQ(history[i], std::to_string(i + 1)) << i;
}

TEST(LoggingHistory, LinesAreCutTo255Characters)
{
    auto data = std::make_unique<CLoggingData>();
    data->AddHistory(std::string(400, 'h').c_str(), kLogInfo);
    const auto history = DrainHistory(*data);
    EXPECT_EQ(history.back(), std::string(255, 'h'));
}

TEST_F(LoggingTest, SinksAreCalledInOrderOncePerFunctionAndRemovedByFunction)
{
    ASSERT_TRUE(data->AddSink(&SinkA, 0xF));
    ASSERT_TRUE(data->AddSink(&SinkB, 0xF));
    // Adding a function again succeeds but creates no second entry, so the count below is 3. The
    // narrower mask does not replace the first: the info level is bit 2, which 0x1 lacks, yet
    // SinkA still gets both messages.
    ASSERT_TRUE(data->AddSink(&SinkA, 0x1));
    ASSERT_TRUE(data->AddSink(&SinkC, 0xF));
    EXPECT_EQ(data->GetSinkCount(), 3u);
    LogLevel(kLogInfo, "a");
    EXPECT_TRUE(data->RemoveSink(&SinkB));
    EXPECT_FALSE(data->RemoveSink(&SinkB));
    EXPECT_FALSE(data->AddSink(nullptr, 0xF));
    LogLevel(kLogInfo, "b");
    std::vector<int> order;
    for (const SSinkCall& call : TakeCalls())
        order.push_back(call.sink);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 0, 2}));
    data->RemoveSink(&SinkA);
    data->RemoveSink(&SinkC);
    EXPECT_EQ(data->GetSinkCount(), 0u);
}

// Tries to change the sink list from inside a dispatch and records each outcome in the level
// field, 0 meaning refused. It logs again only for an error; since the nested message is a
// warning, the recursion stops after one step.
void LoggingSink(u32 level, u64 mode, const char* text)
{
    Record(0, level, mode, text);
    CLoggingData* data = GetLoggingData();
    Record(1, data->AddSink(&SinkB, 0xF) ? 1 : 0, 0, "add");
    Record(1, data->RemoveSink(&LoggingSink) ? 1 : 0, 0, "remove");
    if (level == kLogError)
        LogLevel(kLogWarning, "nested");
}

TEST_F(LoggingTest, ASinkMayLogButNotChangeTheSinkList)
{
    ASSERT_TRUE(data->AddSink(&LoggingSink, 0xF));
    LogLevel(kLogError, "outer");
    const std::vector<SSinkCall> expected = {{0, 8, 0, "outer"},  {1, 0, 0, "add"}, {1, 0, 0, "remove"},
                                             {0, 4, 0, "nested"}, {1, 0, 0, "add"}, {1, 0, 0, "remove"}};
    EXPECT_EQ(TakeCalls(), expected);
    EXPECT_EQ(data->GetSinkCount(), 1u);
    const auto history = DrainHistory(*data);
    // "outer" comes before "nested", so a line enters the history before its sinks run.
    EXPECT_EQ(history[history.size() - 2], "outer");
    EXPECT_EQ(history.back(), "nested");
    EXPECT_TRUE(data->RemoveSink(&LoggingSink));
}

// True whenever CountingSink is not supposed to be registered; a call that sees it true counts as
// late.
std::atomic<bool> g_sinkGone{true};
std::atomic<u64> g_lateCalls{0};
std::atomic<u64> g_countedCalls{0};

// Counts its calls and, after a pause, whether the sink was removed while it was still running.
void CountingSink(u32, u64, const char*)
{
    if (g_sinkGone.load())
        ++g_lateCalls;
    ++g_countedCalls;
    // The yields stretch the call, so that a removal which did not wait for it would be noticed by
    // the second check.
    for (int i = 0; i < 20; ++i)
        std::this_thread::yield();
    if (g_sinkGone.load())
        ++g_lateCalls;
}

TEST_F(LoggingTest, ChangingTheSinksWhileOtherThreadsLogIsSafe)
{
    // Stays registered throughout, so the list is never empty and the messages do not fall back to
    // the console between rounds.
    ASSERT_TRUE(data->AddSink(&NullSink, 0xF));
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t)
        loggers.emplace_back(
            [&stop, t]
            {
                u64 n = 0;
                while (!stop.load())
                    LogLevel(kLogInfo, "thread %d message %llu", t, static_cast<unsigned long long>(n++));
            });
    for (int round = 0; round < 300; ++round)
    {
        // Must be cleared before the sink is added, as a logger thread may call it at once and
        // would otherwise count a late call.
        g_sinkGone.store(false);
        const u64 before = g_countedCalls.load();
        ASSERT_TRUE(data->AddSink(&CountingSink, 0xF));
        // Mask 0x10 does not match the info level, so this changes the list under load without
        // SinkC being called; the empty call list at the end confirms it.
        ASSERT_TRUE(data->AddSink(&SinkC, 0x10));
        // Remove the sink only once a dispatch on another thread has reached it.
        while (g_countedCalls.load() == before)
            std::this_thread::yield();
        // Removal may return only after running calls to the sink have ended. The flag is set
        // right afterwards, so a call that is still active would see it.
        ASSERT_TRUE(data->RemoveSink(&CountingSink));
        g_sinkGone.store(true);
        ASSERT_TRUE(data->RemoveSink(&SinkC));
    }
    stop.store(true);
    for (std::thread& logger : loggers)
        logger.join();
    EXPECT_EQ(g_lateCalls.load(), 0u);
    EXPECT_EQ(data->GetSinkCount(), 1u);
    EXPECT_TRUE(TakeCalls().empty());
    u64 kept = 0;
    for (const std::string& line : DrainHistory(*data))
    {
        if (line.empty())
            continue;
        // Finding the prefix at position 0 means the line starts as a logger wrote it, not with a
        // piece of another message.
        ASSERT_EQ(line.rfind("thread ", 0), 0u) << line;
        ++kept;
    }
    // Every round waits for at least one delivered message, so 300 rounds log at least 300 lines.
    EXPECT_GE(kept, 300u);
    data->RemoveSink(&NullSink);
}

int g_factoryCalls = 0;
CLoggingData* CountingFactory()
{
    ++g_factoryCalls;
    return CreateLoggingData();
}

TEST(LoggingLifetime, TheSharedInstanceLivesUntilItsLastUserReleasesIt)
{
    ASSERT_EQ(GetLoggingData(), nullptr);
    CTestAllocator allocator;
    CLoggingData* data = nullptr;
    g_factoryCalls = 0;
    {
        // The scope covers just the attach, so the two live blocks counted below come from
        // creating the shared data.
        CAllocatorScope scope(&allocator);
        data = AttachLoggingData(1, &CountingFactory);
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(g_factoryCalls, 1);
    EXPECT_EQ(allocator.live, 2);
    EXPECT_EQ(GetSharedRegistry()->FindPointer(ZYR_SYM("CLoggingData"), 0), data);
    ASSERT_TRUE(data->AddSink(&SinkA, 0xF));
    // Taken after AddSink so that anything it allocated is part of the baseline for the second
    // thread's attach and release.
    const i64 liveWithSinks = allocator.live;

    CLoggingData* seen = nullptr;
    CLoggingData* attached = nullptr;
    CLoggingData* afterRelease = data;
    // The thread finds the data even before attaching. Its attach returns the same instance
    // without calling the factory, and its release frees nothing because the main thread still
    // holds a use. Joining at once makes the captured locals readable below.
    std::thread(
        [&]
        {
            seen = GetLoggingData();
            attached = AttachLoggingData(1, &CountingFactory);
            LogLevel(kLogInfo, "from thread");
            ReleaseLoggingData();
            afterRelease = GetLoggingData();
        })
        .join();
    EXPECT_EQ(seen, data);
    EXPECT_EQ(attached, data);
    EXPECT_EQ(g_factoryCalls, 1);
    EXPECT_EQ(allocator.live, liveWithSinks);
    EXPECT_EQ(afterRelease, data);
    EXPECT_EQ(TakeCalls(), (std::vector<SSinkCall>{{0, 2, 0, "from thread"}}));

    data->RemoveSink(&SinkA);
    // This ends the last use: every block goes back to the allocator that supplied it, although
    // its scope has ended, and the registry entry disappears too.
    ReleaseLoggingData();
    EXPECT_EQ(allocator.live, 0);
    EXPECT_EQ(GetLoggingData(), nullptr);
    EXPECT_EQ(GetSharedRegistry()->FindPointer(ZYR_SYM("CLoggingData"), 0), nullptr);

    // Logging after the release reaches the console alone.
    CStdoutCapture capture;
    LogLevel(kLogInfo, "late");
    EXPECT_EQ(capture.Finish(), "late\n");
    EXPECT_TRUE(TakeCalls().empty());
}
} // namespace
