/*
 * Exercises the thread wrapper by running small lambdas on real OS threads and checking what they,
 * the start and end hooks and the thread object report. A test hands its lambda to CTestThread,
 * calls Start, and reads the captured results after Stop has joined the thread or WaitUntilStopped
 * has returned. The hooks write to file-wide atomics, which the fixture resets before a test and
 * whose hooks it swaps back afterwards. The last tests use CSysThread directly and need neither
 * the fixture nor a thread object.
 */
#include "os/thread.h"

#include "containers/date_time.h"
#include "containers/testing/test_support.h"
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using namespace NZyrEngine;

namespace
{
// A thread whose body and name the test gives.
class CTestThread : public CThread
{
public:
    explicit CTestThread(std::function<void(CTestThread&)> body, const char* name = nullptr)
        : m_body(std::move(body)), m_name(name)
    {
    }
    // The base destructor does not stop the thread, so it is joined here, while m_body and the
    // override of Run still exist. A thread that stopped itself has already given up its id and
    // makes Stop return at once, so such a test must call WaitUntilStopped before this point.
    ~CTestThread() override { Stop(true); }

    // A null name falls back to the base class name, which lets a test cover the default as well.
    const char* GetName() const override { return m_name != nullptr ? m_name : CThread::GetName(); }
    void Run() override { m_body(*this); }

private:
    std::function<void(CTestThread&)> m_body;
    // Only the pointer is kept, so the text must outlive each Start.
    const char* m_name;
};

// What the per-thread hooks saw, and whether the start hook is to fail.
std::atomic<int> g_startCalls{0};
std::atomic<int> g_endCalls{0};
// The hooks are called with 0, so -1 means that no call has happened yet.
std::atomic<int> g_lastStartArgument{-1};
std::atomic<int> g_lastEndArgument{-1};
std::atomic<bool> g_failStart{false};
// A plain pointer is enough because a test sets it before Start, and creating the thread makes the
// write visible to the hook.
CAllocator* g_hookAllocator = nullptr;

// Runs on the new thread before the body. The allocator is installed even when the hook then
// fails; a return of 0 makes ThreadProc leave without running the body or the end hook.
int RecordingStartHook(int argument)
{
    ++g_startCalls;
    g_lastStartArgument = argument;
    if (g_hookAllocator != nullptr)
        SetCurrentAllocator(g_hookAllocator);
    return g_failStart ? 0 : 1;
}

int RecordingEndHook(int argument)
{
    ++g_endCalls;
    g_lastEndArgument = argument;
    return 1;
}

// Installs the recording hooks for a test and restores the previous ones.
class ThreadTest : public ::testing::Test
{
protected:
    // The previous hooks are read before they are replaced. The counters are reset because they
    // are globals that outlive a single test in the same process.
    void SetUp() override
    {
        m_oldStart = GetThreadStartHook();
        m_oldEnd = GetThreadEndHook();
        SetThreadStartHook(&RecordingStartHook);
        SetThreadEndHook(&RecordingEndHook);
        g_startCalls = 0;
        g_endCalls = 0;
        g_lastStartArgument = -1;
        g_lastEndArgument = -1;
        g_failStart = false;
        g_hookAllocator = nullptr;
    }
    void TearDown() override
    {
        SetThreadStartHook(m_oldStart);
        SetThreadEndHook(m_oldEnd);
        g_failStart = false;
        // The pointer may refer to an allocator local to the finished test, so it must not survive
        // into the next one.
        g_hookAllocator = nullptr;
    }

    ThreadHookFn m_oldStart = nullptr;
    ThreadHookFn m_oldEnd = nullptr;
};

// Takes the pthread handle, not the kernel thread id, and the thread must not have been joined
// yet. The buffer exceeds the 16 bytes that a Linux thread name needs with its terminator, and a
// failed query leaves the name empty.
std::string NameOfThread(u64 handle)
{
    char name[32] = {};
    pthread_getname_np(static_cast<pthread_t>(handle), name, sizeof(name));
    return name;
}

TEST_F(ThreadTest, AThreadRunsItsBodyBetweenTheHooksWithTheDefaultAllocator)
{
    // The starting values differ from the expected ones, so a body that never ran cannot pass the
    // checks.
    std::atomic<int> startCallsSeen{-1};
    std::atomic<int> endCallsSeen{-1};
    std::atomic<CAllocator*> allocatorSeen{nullptr};
    std::atomic<u64> idSeen{0};
    CTestThread thread(
        [&](CTestThread&)
        {
            startCallsSeen = g_startCalls.load();
            endCallsSeen = g_endCalls.load();
            allocatorSeen = GetCurrentAllocator();
            idSeen = CSysThread::GetCurrentId();
        },
        "Worker");
    EXPECT_TRUE(thread.IsStopped());
    EXPECT_EQ(thread.GetThreadId(), kNoThreadId);
    ASSERT_TRUE(thread.Start());
    EXPECT_NE(thread.GetThreadId(), kNoThreadId);
    thread.Stop(true);
    EXPECT_TRUE(thread.IsStopped());
    EXPECT_EQ(thread.GetThreadId(), kNoThreadId);
    EXPECT_EQ(thread.GetHandle(), 0u);
    EXPECT_FALSE(thread.KeepRunning());

    // Seen from inside the body, the start hook has run once and the end hook not at all; the end
    // count reaches 1 only after Run returns.
    EXPECT_EQ(startCallsSeen, 1);
    EXPECT_EQ(endCallsSeen, 0);
    EXPECT_EQ(g_endCalls, 1);
    EXPECT_EQ(g_lastStartArgument, 0);
    EXPECT_EQ(g_lastEndArgument, 0);
    // The hook installed no allocator here, so ThreadProc falls back to entry 0 of the allocator
    // set.
    EXPECT_EQ(allocatorSeen, GetStandardAllocator(0));
    EXPECT_NE(idSeen, CSysThread::GetCurrentId());
}

TEST_F(ThreadTest, AnAllocatorThatTheStartHookInstallsIsKept)
{
    // Declared before the thread so that it is destroyed after it, as the thread uses it as its
    // current allocator.
    CTestAllocator hookAllocator;
    g_hookAllocator = &hookAllocator;
    std::atomic<CAllocator*> allocatorSeen{nullptr};
    CTestThread thread([&](CTestThread&) { allocatorSeen = GetCurrentAllocator(); });
    ASSERT_TRUE(thread.Start());
    thread.Stop(true);
    EXPECT_EQ(allocatorSeen, &hookAllocator);
}

// The name is read both from inside the thread and through its handle from outside. The 20
// characters of "VR Submission Thread" become "VR Submission T", and the default name of 16
// characters loses its final "d".
TEST_F(ThreadTest, ThreadsCarryTheirNamesCutToFifteenCharacters)
{
    struct SCase
    {
        const char* name;
        const char* shown;
    };
    const SCase cases[] = {
        {"Task Kernel", "Task Kernel"},
        {"VR Submission Thread", "VR Submission T"},
        {nullptr, "CThread: Unnamed"},
    };
    for (const SCase& c : cases)
    {
        std::atomic<bool> release{false};
        std::string seenInside;
        CTestThread thread(
            [&](CTestThread&)
            {
                seenInside = NameOfThread(static_cast<u64>(pthread_self()));
                // Keeps the thread alive until the outside query is done.
                while (!release)
                    CSysThread::YieldSlice();
            },
            c.name);
        ASSERT_TRUE(thread.Start());
        EXPECT_EQ(NameOfThread(thread.GetHandle()), std::string(c.shown).substr(0, kMaxThreadNameLength));
        release = true;
        thread.Stop(true);
        // A plain string can be read here because Stop has joined the thread that wrote it.
        EXPECT_EQ(seenInside, std::string(c.shown).substr(0, kMaxThreadNameLength));
    }
}

TEST_F(ThreadTest, AFailingStartHookMakesStartFailWithoutRunningTheBody)
{
    g_failStart = true;
    std::atomic<int> runs{0};
    CTestThread thread([&](CTestThread&) { ++runs; });
    EXPECT_FALSE(thread.Start());
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(g_startCalls, 1);
    EXPECT_EQ(g_endCalls, 0);
    EXPECT_TRUE(thread.IsStopped());
    EXPECT_FALSE(thread.KeepRunning());
    EXPECT_EQ(thread.GetThreadId(), kNoThreadId);
    EXPECT_EQ(thread.GetHandle(), 0u);
    // Start has already joined the failed thread and set the object back to stopped, so both calls
    // must return at once.
    thread.Stop(true);
    thread.WaitUntilStopped();

    // The next Start clears the failure flag, so the same object can be used again.
    g_failStart = false;
    ASSERT_TRUE(thread.Start());
    thread.Stop(true);
    EXPECT_EQ(runs, 1);
}

TEST_F(ThreadTest, StopEndsABodyThatPollsKeepRunning)
{
    std::atomic<int> loops{0};
    CTestThread thread(
        [&](CTestThread& self)
        {
            while (self.KeepRunning())
            {
                ++loops;
                CThread::Sleep(1);
            }
        });
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.KeepRunning());
    EXPECT_FALSE(thread.IsStopped());
    EXPECT_TRUE(thread.IsStarted());
    // Passing false skips only the extra wait for the stopped flag. The join still happens, which
    // is why the stopped state and the end hook count can be checked right away.
    thread.Stop(false);
    EXPECT_TRUE(thread.IsStopped());
    EXPECT_EQ(g_endCalls, 1);
}

TEST_F(ThreadTest, StartOnARunningThreadStopsItAndStartsAFreshOne)
{
    std::atomic<int> runs{0};
    CTestThread thread(
        [&](CTestThread& self)
        {
            ++runs;
            while (self.KeepRunning())
                CSysThread::YieldSlice();
        });
    // Start returns before the new thread reaches its body: wait (bounded) for each body to begin.
    const auto waitForRuns = [&](int expected)
    {
        for (int i = 0; i < 10000 && runs.load() < expected; ++i)
            CThread::Sleep(1);
        return runs.load();
    };
    ASSERT_TRUE(thread.Start());
    EXPECT_EQ(waitForRuns(1), 1);
    ASSERT_TRUE(thread.Start());
    // The second Start clears keep-running and joins the first thread before it creates another,
    // so the first end hook has finished by now.
    EXPECT_EQ(g_endCalls, 1);
    EXPECT_EQ(waitForRuns(2), 2);
    EXPECT_NE(thread.GetThreadId(), kNoThreadId);
    thread.Stop(true);
    EXPECT_EQ(g_endCalls, 2);
}

// Called from the body, Stop detaches the thread and clears its handle and id, since a join or
// wait would be waiting for itself. Start is refused there for the same reason.
TEST_F(ThreadTest, StopFromTheBodyItselfNeitherJoinsNorWaits)
{
    std::atomic<bool> restartRefused{false};
    CTestThread thread(
        [&](CTestThread& self)
        {
            self.Stop(true);
            restartRefused = !self.Start();
        });
    ASSERT_TRUE(thread.Start());
    // The stopped flag is set after the end hook, so this wait also makes the count below final.
    thread.WaitUntilStopped();
    EXPECT_EQ(thread.GetThreadId(), kNoThreadId);
    EXPECT_EQ(thread.GetHandle(), 0u);
    EXPECT_TRUE(restartRefused);
    EXPECT_EQ(g_endCalls, 1);

    ASSERT_TRUE(thread.Start());
    thread.WaitUntilStopped();
    EXPECT_EQ(g_endCalls, 2);
}

TEST_F(ThreadTest, AnAffinityMaskKeepsTheThreadOnItsProcessors)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // Picks the first processor this process may use. The search ends at 64 because the affinity
    // mask has 64 bits.
    int cpu = 0;
    while (cpu < 64 && !CPU_ISSET(cpu, &allowed))
        ++cpu;
    ASSERT_LT(cpu, 64);
    std::atomic<int> count{-1};
    std::atomic<bool> onlyChosen{false};
    std::atomic<bool> measured{false};
    CTestThread thread(
        [&](CTestThread& self)
        {
            // Start applies the mask after creating the thread, so the body may begin with the old
            // one and has to poll until a single processor remains.
            while (self.KeepRunning() && !measured)
            {
                cpu_set_t mine;
                if (sched_getaffinity(0, sizeof(mine), &mine) == 0 && CPU_COUNT(&mine) == 1)
                {
                    count = CPU_COUNT(&mine);
                    onlyChosen = CPU_ISSET(cpu, &mine);
                    measured = true;
                }
                CSysThread::YieldSlice();
            }
        });
    ASSERT_TRUE(thread.Start(1ull << cpu));
    while (!measured)
        CSysThread::YieldSlice();
    thread.Stop(true);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(onlyChosen);
}

TEST_F(ThreadTest, LowestPriorityRaisesTheThreadsNiceValue)
{
    std::atomic<bool> lowered{false};
    // Lies outside the nice range of -20 to 19, so it cannot be mistaken for a reading.
    std::atomic<int> nice{-100};
    CTestThread thread(
        [&](CTestThread&)
        {
            // The body must not read its priority until SetLowestPriority has returned. On Linux
            // the nice value belongs to the single thread, hence the query by kernel thread id.
            while (!lowered)
                CSysThread::YieldSlice();
            nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        });
    ASSERT_TRUE(thread.Start());
    thread.SetLowestPriority();
    lowered = true;
    thread.Stop(true);
    EXPECT_EQ(nice, 19);
}

TEST_F(ThreadTest, AnExceptionThatEscapesTheBodyEndsTheProcessWithCodeOne)
{
    // The threadsafe style runs the test anew in a fresh child process instead of continuing from
    // a bare fork, which suits a statement that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The crash report and the mail script go to a scratch folder of the test's, not into the repository or the
    // shared temporary folder.
    CDeathTestFolder project;
    ASSERT_TRUE(project.IsValid());
    EXPECT_EXIT(
        {
            CTestThread thread([](CTestThread&) { throw std::runtime_error("escaped"); });
            thread.Start();
            thread.WaitUntilStopped();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

// The exit code 7 goes unused, because Join passes no place to store it.
u32 RecordIdEntry(void* parameter)
{
    static_cast<std::atomic<u64>*>(parameter)->store(CSysThread::GetCurrentId());
    return 7;
}

TEST(SysThreadTest, CreateThreadGivesTheNewThreadsHandleAndId)
{
    std::atomic<u64> idInside{0};
    u64 handle = 0;
    u64 id = 0;
    ASSERT_TRUE(CSysThread::CreateThread(&handle, &id, &RecordIdEntry, &idInside, "Plain Thread", 0));
    EXPECT_NE(handle, 0u);
    CSysThread::Join(&handle);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(idInside, id);
    // Join cleared the slot, so a second call must do nothing.
    CSysThread::Join(&handle);
}

TEST(SysThreadTest, SpinWaitWaitsForTheRequestedTicks)
{
    const i64 frequency = GetPerformanceFrequency();
    const i64 start = GetPerformanceCounter();
    // A 500th of a second is 2 ms. At 1,000,000,000 ticks per second that is 2,000,000 ticks, of
    // which SpinWait yields for about the first 1,900,000 and polls the rest.
    const i64 ticks = frequency / 500;
    CSysThread::SpinWait(start, frequency, ticks);
    EXPECT_GE(GetPerformanceCounter() - start, ticks);
    // Zero ticks have already passed at the first check, so this returns without yielding.
    CSysThread::SpinWait(start, frequency, 0);
}

TEST(SysThreadTest, GetCurrentIdIsTheKernelThreadId)
{
    u64 id = 0;
    EXPECT_EQ(CSysThread::GetCurrentId(&id), static_cast<u64>(gettid()));
    EXPECT_EQ(id, static_cast<u64>(gettid()));
}
} // namespace
