/*
 * Runs the stream manager against the fixture's test hooks and resolver: creating it, making and
 * destroying devices, opening streams and pinning files in the cache. The pin tests poll the
 * manager until the wanted share of the pinned bytes is loaded. They then look at the hook's log
 * of reads, or at the device's count of pinned bytes, to see what was really transferred.
 */
#include "stream_fixture.h"

namespace NZyrEngine
{
namespace
{
TEST(StreamManagerStart, NeedsTheMemoryManager)
{
    // This is a plain TEST, since the fixture's SetUp would initialize the memory manager. It also
    // relies on earlier tests having terminated it.
    ASSERT_FALSE(AU::MemoryMgr::IsInitialized());
    EXPECT_EQ(CAuStreamManager::Create(), nullptr);
}

class StreamManager : public AuStreamFixture
{
protected:
    // Waits (without a time limit) until the pinned file holds the given percent of its pinned bytes.
    void WaitPinned(u32 fileId, f32 wanted, f32* percent, bool* full)
    {
        for (;;)
        {
            // A failed ASSERT_EQ leaves only this helper, so the calling test goes on with
            // whatever percent and full hold by then.
            ASSERT_EQ(m_manager->GetBufferStatusForPinnedFile(fileId, percent, full), kAuSuccess);
            if (*percent >= wanted)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST_F(StreamManager, CreatingTwiceGivesTheSameObject)
{
    AuStreamManagerSettings settings{};
    AU::StreamMgr::GetDefaultSettings(&settings);
    EXPECT_EQ(settings.memorySize, 0x10000u);
    // SetUp already created the manager with a 1 << 20 byte pool. Asking again with the default
    // 0x10000 still returns that object.
    EXPECT_EQ(AU::StreamMgr::Create(settings), m_manager);
}

TEST_F(StreamManager, DeviceSettingsAreChecked)
{
    // Rows pair a limit with its neighbour: the deferred scheduler takes 1024 transfers but
    // neither 0 nor 1025, and a granularity of 0 is refused where 0x4000 passes.
    const struct
    {
        u32 scheduler;
        u32 transfers;
        u32 granularity;
        bool made;
    } cases[] = {
        {3, 8, 0x4000, false},    {kAuSchedulerDeferred, 0, 0x4000, false},
        {kAuSchedulerDeferred, 1025, 0x4000, false}, {kAuSchedulerDeferred, 1024, 0x4000, true},
        {kAuSchedulerBlocking, 8, 0, false},  {kAuSchedulerBlocking, 8, 0x4000, true},
    };
    for (const auto& c : cases)
    {
        AuIODeviceSettings settings = DeviceSettings(c.scheduler, c.granularity);
        settings.maxConcurrentTransfers = c.transfers;
        const i32 id = MakeDevice(settings);
        EXPECT_EQ(id >= 0, c.made) << c.scheduler << " " << c.transfers << " " << c.granularity;
        if (id >= 0)
        {
            EXPECT_EQ(AU::StreamMgr::DestroyDevice(static_cast<u32>(id)), kAuSuccess);
        }
    }
}

TEST_F(StreamManager, DestroyedDevicesLeaveTheirEntryForTheNext)
{
    const i32 first = MakeDevice(DeviceSettings(kAuSchedulerBlocking));
    const i32 second = MakeDevice(DeviceSettings(kAuSchedulerBlocking));
    ASSERT_EQ(first, 0);
    ASSERT_EQ(second, 1);
    EXPECT_EQ(AU::StreamMgr::DestroyDevice(0), kAuSuccess);
    EXPECT_EQ(AU::StreamMgr::DestroyDevice(0), kAuInvalidParameter);
    EXPECT_EQ(AU::StreamMgr::DestroyDevice(7), kAuInvalidParameter);
    // Device 1 is still alive here, so index 0 shows that the freed entry is reused, where
    // appending would give 2.
    EXPECT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking)), 0);
}

TEST_F(StreamManager, OpenFailuresComeBackAsTheirCodes)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking)), 0);
    ASSERT_TRUE(m_resolver.AddFile(1, 100));
    ASSERT_TRUE(m_resolver.AddFile(2, 0));
    CAuStandardStream* standard = nullptr;
    EXPECT_EQ(m_manager->CreateStandardStream(99, nullptr, 0, &standard, true), kAuFileNotFound);
    EXPECT_EQ(m_manager->CreateStandardStream(2, nullptr, 0, &standard, true), kAuFail) << "empty file";
    EXPECT_EQ(m_blocking.closes.load(), 1u) << "the empty file was closed again";
    m_resolver.deviceId = 5;
    EXPECT_EQ(m_manager->CreateStandardStream(1, nullptr, 0, &standard, true), kAuFail) << "no such device";
    EXPECT_EQ(standard, nullptr);
    // Device 0 is put back so that the next failures can come only from the heuristics, not from
    // the missing device 5.
    m_resolver.deviceId = 0;
    const u32 opens = m_resolver.opens;
    CAuAutomaticStream* automatic = nullptr;
    // Priority 101 and, below, a throughput of -1 are each refused. The unchanged open count shows
    // that neither call reached the resolver.
    EXPECT_EQ(m_manager->CreateAutomaticStream(1, nullptr, Heuristics(100, 101), nullptr, &automatic, true),
              kAuInvalidParameter);
    EXPECT_EQ(m_manager->CreateAutomaticStream(1, nullptr, Heuristics(-1), nullptr, &automatic, true),
              kAuInvalidParameter);
    EXPECT_EQ(m_resolver.opens, opens) << "checked before the resolver";
    EXPECT_EQ(m_manager->CreateStandardStreamByName(nullptr, nullptr, 0, &standard, true), kAuInvalidParameter);
    AU::StreamMgr::SetFileLocationResolver(nullptr);
    EXPECT_EQ(m_manager->CreateStandardStream(1, nullptr, 0, &standard, true), kAuFail);
}

TEST_F(StreamManager, PinsKeepOneStreamAtTheHighestPriority)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking)), 0);
    ASSERT_TRUE(m_resolver.AddFile(3, 50000));
    AuFileOpenFlags flags{};
    flags.cacheId = 3;
    EXPECT_EQ(m_manager->PinFileInCache(3, &flags, 10), kAuInvalidParameter) << "nothing to pin";
    flags.bytesToPin = 20000;
    ASSERT_EQ(m_manager->PinFileInCache(3, &flags, 10), kAuSuccess);
    ASSERT_EQ(m_manager->PinFileInCache(3, &flags, 50), kAuSuccess);
    EXPECT_EQ(m_manager->PinnedPriority(3), 50);
    EXPECT_EQ(m_resolver.opens.load(), 1u) << "one stream for the file";
    // kAuFail has two meanings in this test. Here the pin at 50 is removed but the one at 10
    // remains, so the file stays pinned. Success comes when the last pin goes, and a further unpin
    // fails because nothing is left to remove.
    EXPECT_EQ(m_manager->UnpinFileInCache(3, 50), kAuFail);
    EXPECT_EQ(m_manager->PinnedPriority(3), 10);
    // The last argument names the priority being replaced. No pin has 77, so nothing changes,
    // while 10 matches the remaining pin and becomes 30.
    EXPECT_EQ(m_manager->UpdateCachingPriority(3, 30, 77), kAuFail);
    EXPECT_EQ(m_manager->UpdateCachingPriority(3, 30, 10), kAuSuccess);
    EXPECT_EQ(m_manager->PinnedPriority(3), 30);
    EXPECT_EQ(m_manager->UnpinFileInCache(3, 30), kAuSuccess);
    EXPECT_EQ(m_manager->PinnedPriority(3), -1);
    EXPECT_EQ(m_manager->UnpinFileInCache(3, 30), kAuFail);
}

TEST_F(StreamManager, APinnedFileFillsItsPinnedBytes)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerDeferred)), 0);
    ASSERT_TRUE(m_resolver.AddFile(4, 100000));
    AuFileOpenFlags flags{};
    flags.cacheId = 4;
    flags.bytesToPin = 40000;
    ASSERT_EQ(m_manager->PinFileInCache(4, &flags, 20), kAuSuccess);
    f32 percent = 0;
    // Starts as true so that the false expected below must have been written by the status call.
    bool full = true;
    WaitPinned(4, 100.0f, &percent, &full);
    EXPECT_FALSE(full);
    EXPECT_EQ(m_manager->GetBufferStatusForPinnedFile(5, &percent, &full), kAuFail);
    // Reads stop at the pinned size.
    std::lock_guard hold(m_deferred.mutex);
    // With a granularity of 16384, two full reads end at 32768 and a third would end at 49152. The
    // last one therefore has to be cut short at 40000.
    for (const auto& [offset, size] : m_deferred.log)
        EXPECT_LE(offset + size, 40000u);
}
TEST_F(StreamManager, AStreamHoldingItsTargetIsNotReadWhileAPinnedFileFills)
{
    // A stream of 1 byte per ms wants 380 bytes: its first transfer holds them, and it stops asking. A file pinned
    // after that fills its pinned bytes, and the stream, whose client takes nothing, is not read any further.
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerDeferred)), 0);
    ASSERT_TRUE(m_resolver.AddFile(1, 60000));
    ASSERT_TRUE(m_resolver.AddFile(4, 100000));
    CAuAutomaticStream* stream = nullptr;
    // The default granularity of 16384 bytes covers the 380 wanted in one transfer. The stream's
    // priority of 50 is above the pin's 20, so priority alone would not keep it from being read
    // again.
    ASSERT_EQ(m_manager->CreateAutomaticStream(1, nullptr, Heuristics(1.0f), nullptr, &stream, true), kAuSuccess);
    stream->Start();
    ASSERT_TRUE(m_deferred.WaitLogged(1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // A logged read may still be in flight. The pin has to wait until the transfer has ended,
    // because only then does the stream hold its target. The deadline turns a stuck transfer into
    // a failure instead of a hang.
    while (stream->InFlightCount() != 0)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the first transfer never ended";
        std::this_thread::yield();
    }
    AuFileOpenFlags flags{};
    flags.cacheId = 4;
    flags.bytesToPin = 40000;
    ASSERT_EQ(m_manager->PinFileInCache(4, &flags, 20), kAuSuccess);
    f32 percent = 0;
    bool full = true;
    WaitPinned(4, 100.0f, &percent, &full);
    size_t streamReads = 0;
    {
        // The block releases the hook's mutex before the stream is destroyed.
        std::lock_guard hold(m_deferred.mutex);
        for (const u64 handle : m_deferred.handles)
            streamReads += handle == stream->Descriptor()->handle ? 1 : 0;
    }
    EXPECT_EQ(streamReads, 1u);
    stream->Destroy();
}

TEST_F(StreamManager, AHigherPinTakesTheBudgetFromALowerOne)
{
    AuIODeviceSettings settings = DeviceSettings(kAuSchedulerDeferred, 4096, 256 * 1024);
    // Two pins of 20000 bytes need 40000, which is 10000 more than this budget, so both can't be
    // complete at once.
    settings.maxPinnedBytes = 30000;
    ASSERT_EQ(MakeDevice(settings), 0);
    ASSERT_TRUE(m_resolver.AddFile(1, 50000));
    ASSERT_TRUE(m_resolver.AddFile(2, 50000));
    AuFileOpenFlags flags{};
    flags.bytesToPin = 20000;
    flags.cacheId = 1;
    ASSERT_EQ(m_manager->PinFileInCache(1, &flags, 10), kAuSuccess);
    f32 percent = 0;
    bool full = false;
    // The first pin must be complete before the second is made, or the second could fill from
    // unused budget without taking anything back.
    WaitPinned(1, 100.0f, &percent, &full);
    flags.cacheId = 2;
    ASSERT_EQ(m_manager->PinFileInCache(2, &flags, 50), kAuSuccess);
    WaitPinned(2, 100.0f, &percent, &full);
    // The lower pin gave its bytes back and can't have them again within the budget.
    ASSERT_EQ(m_manager->GetBufferStatusForPinnedFile(1, &percent, &full), kAuSuccess);
    // While file 2 holds its 20000 bytes, at most 10000 of the 30000 are left for file 1, half of
    // what it wants. Unlike in the earlier test, full is true, because the budget is what stops
    // file 1 from filling.
    EXPECT_LT(percent, 100.0f);
    EXPECT_TRUE(full);
    EXPECT_LE(m_manager->Device(0)->PinnedBytesInUse(), 30000u);
}
} // namespace
} // namespace NZyrEngine
