#include "bounded_wait.h"
#include "stream_fixture.h"

#include <algorithm>
#include <future>
#include <vector>

namespace NZyrEngine
{
namespace
{
class Streams : public AuStreamFixture
{
protected:
    CAuStandardStream* OpenStandard(u32 fileId)
    {
        CAuStandardStream* stream = nullptr;
        EXPECT_EQ(m_manager->CreateStandardStream(fileId, nullptr, 0, &stream, true), kAuSuccess);
        return stream;
    }
    CAuAutomaticStream* OpenAutomatic(u32 fileId, const AuAutoStreamHeuristics& heuristics, u32 cacheId = kAuNoCacheId)
    {
        AuFileOpenFlags flags{};
        flags.cacheId = cacheId;
        CAuAutomaticStream* stream = nullptr;
        EXPECT_EQ(m_manager->CreateAutomaticStream(fileId, &flags, heuristics, nullptr, &stream, true), kAuSuccess);
        return stream;
    }
};

TEST_F(Streams, AReadPastTheEndStopsThere)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking)), 0);
    ASSERT_TRUE(m_resolver.AddFile(1, 600));
    CAuStandardStream* stream = OpenStandard(1);
    ASSERT_NE(stream, nullptr);
    std::vector<u8> buffer(1000, 0xEE);
    u32 size = 0;
    ASSERT_EQ(stream->Read(buffer.data(), 1000, true, 50, 0, &size), kAuSuccess);
    EXPECT_EQ(size, 600u);
    bool endOfFile = false;
    EXPECT_EQ(stream->GetPosition(&endOfFile), 600u);
    EXPECT_TRUE(endOfFile);
    EXPECT_EQ(stream->GetStatus(), EAuStreamStatus::Completed);
    for (u32 i = 0; i < 600; ++i)
        ASSERT_EQ(buffer[i], StreamByte(1, i)) << i;
    EXPECT_EQ(buffer[600], 0xEE) << "nothing written past the file's bytes";
    // At the end a read completes at once with nothing.
    ASSERT_EQ(stream->Read(buffer.data(), 10, true, 50, 0, &size), kAuSuccess);
    EXPECT_EQ(size, 0u);
    stream->Destroy();
}

TEST_F(Streams, RequestsAreCutIntoTransfersOfTheGranularity)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking, 4096)), 0);
    ASSERT_TRUE(m_resolver.AddFile(2, 20000));
    CAuStandardStream* stream = OpenStandard(2);
    std::vector<u8> buffer(10000);
    u32 size = 0;
    i64 moved = 0;
    ASSERT_EQ(stream->SetPosition(100, 0, &moved), kAuSuccess);
    ASSERT_EQ(stream->Read(buffer.data(), 10000, true, 50, 100, &size), kAuSuccess);
    const std::vector<std::pair<u64, u32>> expected = {{100, 4096}, {4196, 4096}, {8292, 1808}};
    EXPECT_EQ(m_blocking.log, expected);
    EXPECT_EQ(buffer[9999], StreamByte(2, 10099));
    EXPECT_EQ(stream->GetPosition(nullptr), 10100u);
    stream->Destroy();
}

TEST_F(Streams, PositionsAndArguments)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking)), 0);
    m_blocking.blockSize = 16;
    ASSERT_TRUE(m_resolver.AddFile(3, 1000));
    CAuStandardStream* stream = OpenStandard(3);
    u8 buffer[64];
    u32 size = 0;
    i64 moved = 0;
    const struct
    {
        i64 offset;
        u32 origin;
        AuResult result;
        u64 position;
        i64 moved;
    } cases[] = {{37, 0, kAuSuccess, 32, 32}, {20, 1, kAuSuccess, 48, 16}, {-8, 2, kAuSuccess, 992, -8},
                 {-2000, 2, kAuInvalidParameter, 992, -8}, {0, 3, kAuInvalidParameter, 992, -8}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(stream->SetPosition(c.offset, c.origin, &moved), c.result) << c.offset;
        EXPECT_EQ(stream->GetPosition(nullptr), c.position) << c.offset;
        EXPECT_EQ(moved, c.moved) << c.offset;
    }
    EXPECT_EQ(stream->Read(nullptr, 16, true, 50, 0, &size), kAuInvalidParameter);
    EXPECT_EQ(stream->Read(buffer, 16, true, 101, 0, &size), kAuInvalidParameter);
    EXPECT_EQ(stream->Read(buffer, 16, true, 50, -1, &size), kAuInvalidParameter);
    EXPECT_EQ(stream->Read(buffer, 10, true, 50, 0, &size), kAuFail) << "not a multiple of the block size";
    stream->Destroy();
}

TEST_F(Streams, ASecondReadWhilePendingIsRefused)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerDeferred)), 0);
    ASSERT_TRUE(m_resolver.AddFile(4, 5000));
    CAuStandardStream* stream = OpenStandard(4);
    m_deferred.Hold(true);
    std::vector<u8> first(5000);
    std::vector<u8> second(100);
    u32 size = 0;
    ASSERT_EQ(stream->Read(first.data(), 5000, false, 50, 0, &size), kAuSuccess);
    EXPECT_EQ(stream->Read(second.data(), 100, false, 50, 0, &size), kAuFail);
    EXPECT_EQ(size, 0u);
    ASSERT_TRUE(m_deferred.WaitQueued(1));
    EXPECT_EQ(stream->SetPosition(0, 0, nullptr), kAuFail) << "pending";
    m_deferred.Hold(false);
    u32 ignored = 0;
    ASSERT_TRUE(AuWaitUntil([&] { return stream->GetStatus() != EAuStreamStatus::Pending; }));
    EXPECT_EQ(stream->GetStatus(), EAuStreamStatus::Completed);
    EXPECT_EQ(stream->GetData(&ignored), first.data());
    EXPECT_EQ(first[4999], StreamByte(4, 4999));
    stream->Destroy();
}

TEST_F(Streams, AFailedTransferEndsTheRequestInError)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking, 1024)), 0);
    ASSERT_TRUE(m_resolver.AddFile(5, 5000));
    m_blocking.failAt = 2048;
    CAuStandardStream* stream = OpenStandard(5);
    std::vector<u8> buffer(5000);
    u32 size = 0;
    EXPECT_EQ(stream->Read(buffer.data(), 5000, true, 50, 0, &size), kAuFail);
    EXPECT_EQ(stream->GetStatus(), EAuStreamStatus::Error);
    EXPECT_EQ(stream->Read(buffer.data(), 10, true, 50, 0, &size), kAuFail) << "no request after an error";
    stream->Destroy();
}

TEST_F(Streams, AutomaticStreamsDeliverTheWholeFileInOrder)
{
    for (const u32 scheduler : {kAuSchedulerBlocking, kAuSchedulerDeferred})
    {
        const i32 device = MakeDevice(DeviceSettings(scheduler, 4096, 64 * 1024));
        ASSERT_GE(device, 0);
        ASSERT_TRUE(m_resolver.AddFile(6, 100000));
        CAuAutomaticStream* stream = OpenAutomatic(6, Heuristics(1000));
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->Start(), kAuSuccess);
        Drain(stream, 6, 100000);
        bool endOfFile = false;
        EXPECT_EQ(stream->GetPosition(&endOfFile), 100000u);
        EXPECT_TRUE(endOfFile);
        void* data = nullptr;
        u32 size = 0;
        EXPECT_EQ(stream->GetBuffer(&data, &size, false), kAuNoMoreData);
        EXPECT_EQ(stream->ReleaseBuffer(), kAuFail) << "nothing handed out";
        stream->Destroy();
        EXPECT_EQ(AU::StreamMgr::DestroyDevice(static_cast<u32>(device)), kAuSuccess);
    }
}

TEST_F(Streams, GetBufferWithoutWaitingWhileInFlight)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerDeferred, 4096)), 0);
    ASSERT_TRUE(m_resolver.AddFile(7, 3000));
    m_deferred.Hold(true);
    CAuAutomaticStream* stream = OpenAutomatic(7, Heuristics(10));
    ASSERT_EQ(stream->Start(), kAuSuccess);
    ASSERT_TRUE(m_deferred.WaitQueued(1));
    void* data = nullptr;
    u32 size = 0;
    EXPECT_EQ(stream->GetBuffer(&data, &size, false), kAuNoDataReady);
    u32 ready = 1;
    EXPECT_EQ(stream->QueryBufferingStatus(&ready), kAuNoDataReady);
    EXPECT_EQ(ready, 0u);
    m_deferred.Hold(false);
    // The whole file fits one buffer: with it the stream is also at its end.
    EXPECT_EQ(stream->GetBuffer(&data, &size, true), kAuNoMoreData);
    EXPECT_EQ(size, 3000u);
    EXPECT_EQ(static_cast<u8*>(data)[2999], StreamByte(7, 2999));
    EXPECT_EQ(stream->ReleaseBuffer(), kAuSuccess);
    EXPECT_EQ(stream->GetBuffer(&data, &size, false), kAuNoMoreData);
    stream->Destroy();
}

TEST_F(Streams, ALoopWrapsFromItsEndToItsStart)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking, 1024, 64 * 1024)), 0);
    ASSERT_TRUE(m_resolver.AddFile(8, 20000));
    CAuAutomaticStream* stream = OpenAutomatic(8, Heuristics(1000, 50, 1000, 5000));
    ASSERT_EQ(stream->Start(), kAuSuccess);
    // The client reads to the loop end, then moves back to the loop start, twice.
    std::vector<u64> starts;
    for (int pass = 0; pass < 2; ++pass)
    {
        u64 position = pass == 0 ? 0 : 1000;
        while (position < 5000)
        {
            void* data = nullptr;
            u32 size = 0;
            ASSERT_EQ(stream->GetBuffer(&data, &size, true), kAuDataReady);
            starts.push_back(position);
            for (u32 i = 0; i < size && position + i < 5000; ++i)
                ASSERT_EQ(static_cast<u8*>(data)[i], StreamByte(8, position + i)) << position + i;
            position += size;
            ASSERT_EQ(stream->ReleaseBuffer(), kAuSuccess);
        }
        ASSERT_EQ(stream->SetPosition(1000, 0, nullptr), kAuSuccess);
    }
    EXPECT_EQ(starts.front(), 0u);
    {
        std::lock_guard hold(m_blocking.mutex);
        for (const auto& [offset, size] : m_blocking.log)
            EXPECT_LT(offset, 5000u) << "nothing read past the loop end but the last buffer's tail";
    }
    // Reading on past the loop end without moving back ends the loop: the stream reads on linearly.
    void* data = nullptr;
    u32 size = 0;
    u64 position = 1000;
    while (position < 5000)
    {
        ASSERT_EQ(stream->GetBuffer(&data, &size, true), kAuDataReady);
        position += size;
        stream->ReleaseBuffer();
    }
    AuResult result = stream->GetBuffer(&data, &size, true);
    if (result == kAuNoDataReady)
        result = stream->GetBuffer(&data, &size, true);
    ASSERT_EQ(result, kAuDataReady);
    EXPECT_EQ(static_cast<u8*>(data)[0], StreamByte(8, position));
    EXPECT_EQ(stream->LoopEnd(), 0u);
    stream->ReleaseBuffer();
    stream->Destroy();
}

TEST_F(Streams, HeuristicsAndBufferSizes)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking, 4096)), 0);
    ASSERT_TRUE(m_resolver.AddFile(9, 10000));
    CAuAutomaticStream* stream = OpenAutomatic(9, Heuristics(0.25f, 40));
    AuAutoStreamHeuristics heuristics{};
    stream->GetHeuristics(&heuristics);
    EXPECT_EQ(heuristics.throughput, 1.0f) << "below 1 counts as 1";
    EXPECT_EQ(stream->GetNominalBuffering(), 380u);
    heuristics.priority = 101;
    EXPECT_EQ(stream->SetHeuristics(heuristics), kAuInvalidParameter);
    stream->GetHeuristics(&heuristics);
    EXPECT_EQ(heuristics.priority, 40);
    heuristics.loopEnd = 50000;
    heuristics.loopStart = 100;
    EXPECT_EQ(stream->SetHeuristics(heuristics), kAuSuccess);
    stream->GetHeuristics(&heuristics);
    EXPECT_EQ(heuristics.loopEnd, 10000u) << "held to the file size";
    EXPECT_EQ(stream->SetMinimalBufferSize(2048), kAuSuccess);
    EXPECT_EQ(stream->MinTransferSize(), 2048u);
    EXPECT_EQ(stream->SetMinimalBufferSize(8192), kAuFail) << "larger than a transfer";
    void* data = nullptr;
    u32 size = 0;
    EXPECT_EQ(stream->GetBuffer(&data, &size, false), kAuFail) << "in error";
    EXPECT_EQ(stream->Start(), kAuFail);
    stream->Destroy();
}

TEST_F(Streams, BufferConstraintsAreChecked)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking, 4096)), 0);
    ASSERT_TRUE(m_resolver.AddFile(9, 10000));
    AuFileOpenFlags flags{};
    flags.cacheId = kAuNoCacheId;
    const AuAutoStreamBufferSettings odd{1000, 0, 0};
    const AuAutoStreamBufferSettings large{8192, 0, 0};
    const AuAutoStreamBufferSettings fixed{2048, 0, 0};
    CAuAutomaticStream* other = nullptr;
    m_blocking.blockSize = 512;
    EXPECT_EQ(m_manager->CreateAutomaticStream(9, &flags, Heuristics(), &odd, &other, true), kAuFail);
    EXPECT_EQ(m_manager->CreateAutomaticStream(9, &flags, Heuristics(), &large, &other, true), kAuFail);
    ASSERT_EQ(m_manager->CreateAutomaticStream(9, &flags, Heuristics(), &fixed, &other, true), kAuSuccess);
    EXPECT_EQ(other->TransferSize(), 2048u);
    EXPECT_EQ(m_blocking.closes.load(), 2u) << "refused streams close their files";
    other->Destroy();
}

TEST_F(Streams, AFailedTransferPutsAnAutomaticStreamIntoError)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerDeferred, 4096)), 0);
    ASSERT_TRUE(m_resolver.AddFile(10, 40000));
    m_deferred.failAt = 8192;
    CAuAutomaticStream* stream = OpenAutomatic(10, Heuristics(1000));
    ASSERT_EQ(stream->Start(), kAuSuccess);
    AuResult result = kAuDataReady;
    while (result == kAuDataReady)
    {
        void* data = nullptr;
        u32 size = 0;
        result = stream->GetBuffer(&data, &size, true);
        if (result == kAuDataReady)
            stream->ReleaseBuffer();
    }
    EXPECT_EQ(result, kAuFail);
    u32 bytes = 0;
    EXPECT_EQ(stream->QueryBufferingStatus(&bytes), kAuFail);
    stream->Destroy();
}

TEST_F(Streams, DeferredOpensHappenOnTheIOThread)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking)), 0);
    ASSERT_TRUE(m_resolver.AddFile(11, 3000));
    m_resolver.deferOpens = true;
    CAuStandardStream* stream = nullptr;
    ASSERT_EQ(m_manager->CreateStandardStream(11, nullptr, 0, &stream, false), kAuSuccess);
    std::vector<u8> buffer(4000);
    u32 size = 0;
    // The size isn't known yet: the request covers what was asked, and the read stops at the end.
    ASSERT_EQ(stream->Read(buffer.data(), 4000, true, 50, 0, &size), kAuSuccess);
    EXPECT_EQ(stream->GetPosition(nullptr), 3000u);
    EXPECT_EQ(m_resolver.opens.load(), 2u);
    stream->Destroy();
    CAuStandardStream* missing = nullptr;
    ASSERT_EQ(m_manager->CreateStandardStream(12, nullptr, 0, &missing, false), kAuSuccess);
    EXPECT_EQ(missing->Read(buffer.data(), 10, true, 50, 0, &size), kAuFail) << "the deferred open failed";
    EXPECT_EQ(missing->GetStatus(), EAuStreamStatus::Error);
    missing->Destroy();
}
// The stream manager's default pool of 64 KiB: transfer records run out long before the I/O memory does.
class StreamsInASmallPool : public Streams
{
protected:
    StreamsInASmallPool() { m_poolSize = 64 << 10; }

    // The streams still open when a test ends, however it ends: the device's thread waits for them to go.
    struct SOpenStreams
    {
        std::vector<CAuAutomaticStream*> streams;
        // Destroys one of them now.
        void Close(CAuAutomaticStream* stream)
        {
            streams.erase(std::find(streams.begin(), streams.end(), stream));
            stream->Destroy();
        }
        ~SOpenStreams()
        {
            for (CAuAutomaticStream* stream : streams)
                stream->Destroy();
        }
    };

    // Runs work (reads with waiting) on another thread; work still blocked after the wait limit fails the test and
    // the stream is killed, which ends its reads.
    template <typename Work> static auto Guarded(CAuAutomaticStream* stream, Work work)
    {
        auto done = std::async(std::launch::async, work);
        if (done.wait_for(kAuTestWaitLimit) != std::future_status::ready)
        {
            ADD_FAILURE() << "a read waits for data that cannot come";
            stream->Kill();
        }
        return done.get();
    }
};

TEST_F(StreamsInASmallPool, AReadThatCannotGetMemoryFailsAndReadsOnOnceMemoryComesBack)
{
    // Buffers of 1 KiB and I/O memory for every file: only the pool can run out.
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking, 1024, 2 << 20)), 0);
    constexpr u32 kFiles = 32;
    constexpr u32 kFileSize = 32 << 10;
    struct Opened
    {
        u32 fileId;
        CAuAutomaticStream* stream;
    };
    std::vector<Opened> opened;
    SOpenStreams open;
    for (u32 i = 0; i < kFiles; ++i)
    {
        const u32 fileId = 100 + i;
        ASSERT_TRUE(m_resolver.AddFile(fileId, kFileSize));
        AuFileOpenFlags flags{};
        flags.cacheId = kAuNoCacheId;
        CAuAutomaticStream* stream = nullptr;
        // Making a stream may itself find the pool empty: that one is refused, which is fine.
        if (m_manager->CreateAutomaticStream(fileId, &flags, Heuristics(1e9f), nullptr, &stream, true) != kAuSuccess)
            break;
        opened.push_back({fileId, stream});
        open.streams.push_back(stream);
    }
    ASSERT_GE(opened.size(), 4u);
    CAuIODevice* device = opened[0].stream->Device();
    // Started one after the other, each buffering the whole file: the first ones take every record, the last ones
    // find none. Each start gives every stream another try, the ones that found no memory before first (they have
    // waited longest): once a try finds no memory for a view, the device serves no automatic stream until memory
    // comes back, so a stream started after that may never be tried (its client learns at once that nothing can
    // come). Which way it goes depends on where the pool runs out, so either counts as the stream being settled.
    for (const Opened& entry : opened)
    {
        ASSERT_EQ(entry.stream->Start(), kAuSuccess);
        ASSERT_TRUE(AuWaitUntil([&] {
            return (entry.stream->Has(kAuStreamEndOfFile) && entry.stream->InFlightCount() == 0) ||
                   entry.stream->Starved() || device->OutOfMemory();
        }));
    }

    // The client reads the streams in turn, keeping each buffer: a stream without data cannot get any while the
    // others hold the memory, and says so at once.
    std::vector<Opened> holding;
    std::vector<Opened> starved;
    for (const Opened& entry : opened)
    {
        void* data = nullptr;
        u32 size = 0;
        const AuResult result = Guarded(entry.stream, [&] { return entry.stream->GetBuffer(&data, &size, true); });
        if (result == kAuDataReady)
        {
            ASSERT_GT(size, 0u);
            EXPECT_EQ(static_cast<const u8*>(data)[size - 1], StreamByte(entry.fileId, size - 1));
            holding.push_back(entry);
            continue;
        }
        ASSERT_EQ(result, kAuInsufficientMemory) << "file " << entry.fileId;
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(entry.stream->InFlightCount(), 0u);
        starved.push_back(entry);
    }
    ASSERT_FALSE(holding.empty());
    ASSERT_FALSE(starved.empty());
    // Nothing changes now: the I/O thread sleeps instead of trying the starved streams over and over.
    const u64 triedBefore = device->PreparationsTried();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(device->PreparationsTried() - triedBefore, 2u);

    // Done with the first files: their memory comes back and every other stream reads its file whole.
    for (const Opened& entry : holding)
    {
        EXPECT_EQ(entry.stream->ReleaseBuffer(), kAuSuccess);
        open.Close(entry.stream);
    }
    for (const Opened& entry : starved)
    {
        EXPECT_EQ(Guarded(entry.stream, [&] { return Drain(entry.stream, entry.fileId, kFileSize); }), kFileSize);
        open.Close(entry.stream);
    }
}

TEST_F(StreamsInASmallPool, AWaitingReadOfAStreamTheDeviceHasNoMemoryForEndsAtOnce)
{
    // Four buffers of I/O memory, all taken by one stream that buffers its whole file.
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerDeferred, 1024, 4096)), 0);
    constexpr u32 kFileSize = 32 << 10;
    AuFileOpenFlags flags{};
    flags.cacheId = kAuNoCacheId;
    SOpenStreams open;
    CAuAutomaticStream* holder = nullptr;
    ASSERT_TRUE(m_resolver.AddFile(300, kFileSize));
    ASSERT_EQ(m_manager->CreateAutomaticStream(300, &flags, Heuristics(1e9f), nullptr, &holder, true), kAuSuccess);
    open.streams.push_back(holder);
    ASSERT_EQ(holder->Start(), kAuSuccess);
    CAuIODevice* device = holder->Device();
    ASSERT_TRUE(AuWaitUntil([&] { return device->OutOfMemory() && holder->InFlightCount() == 0; }));
    // Two more streams start, each a new try for every automatic stream: the I/O thread tries the stream that
    // waited longest (the holder asks for more too, or one of the two), finds no memory and serves no automatic
    // stream until memory comes back, so the others may never be tried. A client waiting on either learns at once
    // that no data can come, instead of waiting for the memory it holds in buffers it reads later.
    std::vector<CAuAutomaticStream*> late;
    for (u32 fileId : {301u, 302u})
    {
        ASSERT_TRUE(m_resolver.AddFile(fileId, kFileSize));
        CAuAutomaticStream* stream = nullptr;
        ASSERT_EQ(m_manager->CreateAutomaticStream(fileId, &flags, Heuristics(1e9f), nullptr, &stream, true),
                  kAuSuccess);
        open.streams.push_back(stream);
        ASSERT_EQ(stream->Start(), kAuSuccess);
        late.push_back(stream);
    }
    // Starting cleared the mark: set again, a try since found no memory.
    ASSERT_TRUE(AuWaitUntil([&] { return device->OutOfMemory(); }));
    for (CAuAutomaticStream* stream : late)
    {
        void* data = nullptr;
        u32 size = 0;
        EXPECT_EQ(Guarded(stream, [&] { return stream->GetBuffer(&data, &size, true); }), kAuInsufficientMemory);
        EXPECT_EQ(size, 0u);
    }
    // The holder is done: its memory comes back and both read their files whole. Each of the two clients reads
    // on as the other gives back buffers: read one after the other, the second stream could take every buffer
    // while the first waits for one.
    open.Close(holder);
    const auto drain = [&](u32 i) {
        return Guarded(late[i], [&, i] { return Drain(late[i], 301 + i, kFileSize, kRetryWithoutMemory); });
    };
    auto first = std::async(std::launch::async, drain, 0u);
    EXPECT_EQ(drain(1), kFileSize);
    EXPECT_EQ(first.get(), kFileSize);
}

} // namespace
} // namespace NZyrEngine
