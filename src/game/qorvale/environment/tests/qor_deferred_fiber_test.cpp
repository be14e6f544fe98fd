// The deferred-event fiber: copy-out before each runner, records appended by a runner, heap copies of large
// records, and finishing with records left.
#include "game/qorvale/environment/tests/qorenv_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// What the runners saw: the first argument word of each record, and whether its payload lay in the queue.
struct SLog
{
    // Must be set before the first Append or Record, since both reach the queue through it.
    CTestCommon* common = nullptr;
    std::vector<u64> order;
    bool payloadInQueue = false;
    u64 payloadLength = 0;
    bool payloadIntact = true;
};

// Tag and payload check each other: the tag fills the first 8 argument bytes and its low byte
// fills the payload, so tag 1050 gives bytes of 26 and Record can verify them without a stored
// copy. A failed ASSERT_TRUE leaves only this helper, not the calling test.
void Append(SLog* log, void (*fn)(void*, const u8*, const u8*, u64), u64 tag, u64 payloadLength = 0)
{
    u8 arguments[32] = {};
    std::memcpy(arguments, &tag, 8);
    std::vector<u8> payload(payloadLength, static_cast<u8>(tag));
    ASSERT_TRUE(CQorCommon::AppendDeferredEvent(log->common->GetDeferredEventQueue(), log, {fn, 0}, arguments,
                                                payload.data(), payloadLength));
}

void Record(void* target, const u8* arguments, const u8* payload, u64 length)
{
    SLog* log = static_cast<SLog*>(target);
    u64 tag = 0;
    std::memcpy(&tag, arguments, 8);
    log->order.push_back(tag);
    const CArray<u8>& bytes = log->common->GetDeferredEventQueue()->bytes;
    // Sticky across records, so one check at the end of a test covers them all. An empty payload
    // is left out because its address tells nothing.
    log->payloadInQueue = log->payloadInQueue || (length != 0 && payload >= bytes.Data() && payload < bytes.Data() + bytes.Count());
    // Overwritten by each record, so a test must read it between two PerformNextDeferredEvent
    // calls.
    log->payloadLength = length;
    for (u64 i = 0; i < length; ++i)
        log->payloadIntact = log->payloadIntact && payload[i] == static_cast<u8>(tag);
}

// Records itself, then appends records 10 and 11.
void RecordAndAppend(void* target, const u8* arguments, const u8* payload, u64 length)
{
    // Recording comes first, so the payload is checked before the appends change the queue.
    Record(target, arguments, payload, length);
    SLog* log = static_cast<SLog*>(target);
    Append(log, &Record, 10);
    Append(log, &Record, 11);
}

class CDeferredFiberTest : public CQorEnvTest
{
};
} // namespace

TEST_F(CDeferredFiberTest, AppendedRecordsRunAfterTheRemainingOnes)
{
    CTestCommon common(1, kQorEnvClient);
    SLog log;
    log.common = &common;
    Append(&log, &RecordAndAppend, 1);
    Append(&log, &Record, 2);
    Append(&log, &Record, 3);
    // The call returns false once nothing is left, which ends the loop. Records 10 and 11 join
    // during the first pass, when 2 and 3 are already waiting, and so run last.
    while (common.PerformNextDeferredEvent())
    {
    }
    EXPECT_EQ(log.order, (std::vector<u64>{1, 2, 3, 10, 11}));
    EXPECT_FALSE(common.HasDeferredEvents());
}

TEST_F(CDeferredFiberTest, ALongDrainKeepsOrderWhileTakenBytesAreDroppedAndRecordsKeepArriving)
{
    CTestCommon common(1, kQorEnvClient);
    SLog log;
    log.common = &common;
    std::vector<u64> expected;
    for (u64 i = 0; i < 300; ++i)
    {
        // Payload lengths cycle from 0 to 6 bytes, so records of uneven size, empty ones included,
        // cross each point where taken bytes are dropped.
        Append(&log, &Record, i, i % 7);
        expected.push_back(i);
    }
    const SQorDeferredEventQueue* queue = common.GetDeferredEventQueue();
    u64 taken = 0;
    while (common.PerformNextDeferredEvent())
    {
        // New records join the end while the drain goes on.
        if (++taken % 50 == 0)
        {
            // Happens at 50, 100 and so on up to 300 taken records: six additions with tags 1050
            // to 1300, making 306 records in all.
            Append(&log, &Record, 1000 + taken, 3);
            expected.push_back(1000 + taken);
        }
        EXPECT_LE(queue->readOffset, queue->bytes.Count());
        // Stops a drain that would never end; the expected 306 records stay below the limit.
        if (taken > 400)
            break;
    }
    EXPECT_EQ(log.order, expected);
    EXPECT_TRUE(log.payloadIntact);
    EXPECT_FALSE(common.HasDeferredEvents());
    // A drained queue must be back at its start, with neither taken bytes nor a read offset left
    // over.
    EXPECT_EQ(queue->bytes.Count(), 0u);
    EXPECT_EQ(queue->readOffset, 0u);
}

// Records itself, then appends the next tag while it is below 5,000: a queue that never runs dry.
void RecordAndAppendNext(void* target, const u8* arguments, const u8* payload, u64 length)
{
    Record(target, arguments, payload, length);
    u64 tag = 0;
    std::memcpy(&tag, arguments, 8);
    // Steps of 8 keep eight chains going, one for each starting tag: 0 leads to 8, then 16. While
    // record i runs, i+1 to i+7 wait and i+8 joins behind them, so the tags run in counting order.
    // The chains end at 4992 to 4999.
    if (tag + 8 < 5000)
        Append(static_cast<SLog*>(target), &RecordAndAppendNext, tag + 8, 5);
}

TEST_F(CDeferredFiberTest, AQueueThatNeverRunsDryReusesTheBytesOfTakenRecords)
{
    CTestCommon common(1, kQorEnvClient);
    SLog log;
    log.common = &common;
    for (u64 i = 0; i < 8; ++i)
        Append(&log, &RecordAndAppendNext, i, 5);
    const SQorDeferredEventQueue* queue = common.GetDeferredEventQueue();
    // Sampled after each record, because a peak in the middle of the drain would not show at the
    // end.
    u64 largest = 0;
    while (common.PerformNextDeferredEvent())
        largest = std::max(largest, queue->bytes.Capacity());
    ASSERT_EQ(log.order.size(), 5000u);
    for (u64 i = 0; i < log.order.size(); ++i)
        ASSERT_EQ(log.order[i], i) << "arrival order across the reclaims";
    EXPECT_TRUE(log.payloadIntact);
    // Eight waiting records of 77 bytes: the buffer stays within a few times that, not 5,000 records' worth.
    EXPECT_LT(largest, 64u * 77u);
}

TEST_F(CDeferredFiberTest, LargeRecordsRunFromACopy)
{
    CTestCommon common(1, kQorEnvClient);
    SLog log;
    log.common = &common;
    // Subtracting the header size makes header and payload together 2,000 bytes. The second record
    // is small, so both sizes are shown to run outside the queue's buffer.
    Append(&log, &Record, 5, 2000 - SQorDeferredEventQueue::kHeaderBytes);
    Append(&log, &Record, 6, 100);
    ASSERT_TRUE(common.PerformNextDeferredEvent());
    EXPECT_EQ(log.payloadLength, 2000 - SQorDeferredEventQueue::kHeaderBytes);
    ASSERT_TRUE(common.PerformNextDeferredEvent());
    EXPECT_EQ(log.payloadLength, 100u);
    EXPECT_FALSE(log.payloadInQueue);
    EXPECT_TRUE(log.payloadIntact);
    EXPECT_FALSE(common.PerformNextDeferredEvent());
}

TEST_F(CDeferredFiberTest, FinishPerformsEveryRecordWithOrWithoutItsFiber)
{
    CTestCommon common(1, kQorEnvClient);
    SLog log;
    log.common = &common;
    for (u64 tag : {1, 2, 3})
        Append(&log, &Record, tag);
    // Finish runs the waiting records before it gives up the fiber, so nothing queued is lost.
    common.deferredFiber.Finish();
    EXPECT_EQ(log.order, (std::vector<u64>{1, 2, 3}));
    EXPECT_EQ(common.deferredFiber.GetOsFiber(), nullptr);
    // The fiber is gone: the records still run, on this thread.
    for (u64 tag : {4, 5, 6})
        Append(&log, &Record, tag);
    common.FlushDeferredEvents();
    // A second Finish, with no fiber and no records, must not run anything again.
    common.deferredFiber.Finish();
    EXPECT_EQ(log.order, (std::vector<u64>{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(common.HasDeferredEvents());
}

TEST_F(CDeferredFiberTest, FlushRunsRecordsOnTheFiber)
{
    CTestCommon common(1, kQorEnvClient);
    SLog log;
    log.common = &common;
    Append(&log, &RecordAndAppend, 1);
    Append(&log, &Record, 2);
    // One flush also covers records that a runner appends meanwhile, hence 10 and 11 in the
    // result. Unlike Finish, it keeps the fiber.
    common.FlushDeferredEvents();
    EXPECT_EQ(log.order, (std::vector<u64>{1, 2, 10, 11}));
    EXPECT_NE(common.deferredFiber.GetOsFiber(), nullptr);
    common.YieldIfDeferred(true); // on the thread's own stack: nothing happens
    EXPECT_FALSE(common.HasDeferredEvents());
}
