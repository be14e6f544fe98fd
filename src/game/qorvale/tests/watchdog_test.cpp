// The watchdog thread's life and the frame-stage guards.
#include "game/qorvale/watchdog.h"

#include <gtest/gtest.h>

#include <string>

using namespace NZyrEngine;

namespace
{
// Waits (bounded) until the watchdog thread has seen the pending kick; false when it never did.
bool WaitForKickSeen(const CQorWatchdogThread& watchdog)
{
    // Polls every 5 ms for at most 1000 rounds, so a kick that is never cleared costs about 5
    // seconds instead of hanging the test run.
    for (int i = 0; i < 1000 && watchdog.IsKickPending(); ++i)
        CThread::Sleep(5);
    // Read afresh, because the loop ends either on a cleared kick or on the round limit.
    return !watchdog.IsKickPending();
}

TEST(QorWatchdogStage, NestedGuardsRestoreTheOuterStage)
{
    CQorWatchdogThread watchdog;
    EXPECT_STREQ(watchdog.GetStageName(), "<not set>");
    EXPECT_FALSE(watchdog.IsKickPending());
    {
        SQorWatchdogStage outer(watchdog, "CQorvale::Simulation");
        EXPECT_STREQ(watchdog.GetStageName(), "CQorvale::Simulation");
        EXPECT_TRUE(watchdog.IsKickPending());
        {
            SQorWatchdogStage inner(watchdog, "CQorvale::Process");
            EXPECT_STREQ(watchdog.GetStageName(), "CQorvale::Process");
            // The inner guard keeps the name it replaced, which is what gets put back when it goes
            // out of scope.
            EXPECT_STREQ(inner.savedStageName, "CQorvale::Simulation");
        }
        EXPECT_STREQ(watchdog.GetStageName(), "CQorvale::Simulation");
    }
    EXPECT_STREQ(watchdog.GetStageName(), "<not set>");
    // No thread was started here, so nothing clears the kick that the guards raised.
    EXPECT_TRUE(watchdog.IsKickPending());
}

TEST(QorWatchdogStage, NameOnlyGuardUsesTheProcessWatchdog)
{
    CQorWatchdogThread& watchdog = CQorWatchdogThread::Instance();
    EXPECT_EQ(&watchdog, &CQorWatchdogThread::Instance());
    // Copied into a string because the shared instance may already carry a stage; the test asks
    // only that the same name comes back.
    const std::string before = watchdog.GetStageName();
    {
        SQorWatchdogStage stage("CQorvale::Render");
        EXPECT_STREQ(watchdog.GetStageName(), "CQorvale::Render");
    }
    EXPECT_EQ(before, watchdog.GetStageName());
}

TEST(QorWatchdogThread, StopAndWaitOnANeverStartedWatchdogReturns)
{
    CQorWatchdogThread watchdog;
    watchdog.StopAndWait();
    EXPECT_TRUE(watchdog.IsStopped());
    EXPECT_FALSE(watchdog.IsStarted());
}

TEST(QorWatchdogThread, StartsOnceFollowsKicksAndIsNeverRestarted)
{
    CQorWatchdogThread watchdog;
    watchdog.EnsureStarted();
    ASSERT_TRUE(watchdog.IsStarted());
    const u64 threadId = watchdog.GetThreadId();
    watchdog.EnsureStarted();
    // An unchanged thread id shows that the second call did not start another thread.
    EXPECT_EQ(watchdog.GetThreadId(), threadId);

    {
        SQorWatchdogStage stage(watchdog, "CQorUser::ProcessEarly");
    }
    EXPECT_TRUE(WaitForKickSeen(watchdog));
    // The overrun threshold is never exceeded, so nothing is reported and the thread keeps its short period.
    EXPECT_FALSE(watchdog.IsOverrunReported());
    EXPECT_EQ(watchdog.GetWakePeriodMs(), kWatchdogWakePeriodMs);

    watchdog.RequestStop();
    watchdog.StopAndWait();
    EXPECT_TRUE(watchdog.IsStopped());

    // Stopping is final: a later start request leaves the watchdog stopped and without a thread
    // id.
    watchdog.EnsureStarted();
    EXPECT_TRUE(watchdog.IsStopped());
    EXPECT_EQ(watchdog.GetThreadId(), kNoThreadId);

    // Guards still work on a stopped watchdog.
    {
        SQorWatchdogStage stage(watchdog, "CBroadcaster::Update");
        EXPECT_STREQ(watchdog.GetStageName(), "CBroadcaster::Update");
    }
    // With the thread gone, nothing clears the kick.
    EXPECT_TRUE(watchdog.IsKickPending());
}

TEST(QorWatchdogThread, DestroyingARunningWatchdogStopsItsThread)
{
    // Allocated on the heap so that the destructor runs while the thread has been started and not
    // stopped; the test passes once delete returns.
    auto* watchdog = new CQorWatchdogThread;
    watchdog->EnsureStarted();
    ASSERT_TRUE(watchdog->IsStarted());
    delete watchdog;
}
} // namespace
