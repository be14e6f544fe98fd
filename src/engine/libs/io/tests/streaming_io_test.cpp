/*
 * Exercises a streaming processor that reads files on its own thread, either raw or decoded from a
 * chunked compressed layout, over four priority lanes. A request pairs a file description with a
 * target whose owner is an SRecord; OnIo runs first on the I/O side and OnMain later, when
 * completions are dispatched, and both write what they saw into that record. A record and its
 * buffers must therefore outlive the request, and a test reads the result after waiting on the
 * lane or dispatching. Destinations the processor allocates come from the fixture's counting
 * allocator and are freed by the test, so the live count must be back at zero at tear-down.
 */
#include "io/streaming_io.h"

#include "containers/error.h"
#include "containers/testing/test_support.h"
#include "io/compression.h"
#include "memory/allocator.h"
#include "memory/testing/test_allocator.h"
#include "os/sys_file.h"
#include "os/task_kernel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
using Bytes = std::vector<u8>;

// A thread-safe allocator over the C heap that counts its live blocks and remembers the last alignment asked for.
class CCountingAllocator final : public CAllocator
{
public:
    // Signed, so one free too many shows up as a negative count instead of wrapping to a huge one.
    std::atomic<i64> live{0};
    std::atomic<u64> lastAlignment{0};

    CCountingAllocator() { m_name = "Streaming Test"; }
    void* Allocate(u64 size) override { return Count(std::malloc(size)); }
    void* Reallocate(void* block, u64 size) override
    {
        // A null block goes through Allocate so that it is counted, and size zero goes through
        // Free so that it is uncounted. Any other call swaps one block for one, so the count stays
        // as it is; if realloc fails, the old block is still live and still counted.
        if (block == nullptr)
            return Allocate(size);
        if (size == 0)
        {
            Free(block);
            return nullptr;
        }
        return std::realloc(block, size);
    }
    void* AllocateZeroed(u64 count, u64 size) override { return Count(std::calloc(count, size)); }
    // Refuses each call and leaves the block alone, which a caller sees as a failed allocation.
    void* ReallocateZeroed(void*, u64, u64) override { return nullptr; }
    void* AllocateAligned(u64 alignment, u64 size) override
    {
        // Stores the alignment as requested, before it is raised below, so a test can compare it
        // with the value it put in its target.
        lastAlignment.store(alignment);
        // The alignment is raised to at least the size of a pointer, and the size is rounded up to
        // a multiple of it, which aligned_alloc may insist on. For alignment 64 and size 900 this
        // gives (900 + 63) / 64 = 15 steps, or 960 bytes.
        const u64 step = alignment < sizeof(void*) ? sizeof(void*) : alignment;
        return Count(std::aligned_alloc(step, (size + step - 1) / step * step));
    }
    void Free(void* block) override { Release(block); }
    // Memory from aligned_alloc is returned with plain free, so both ways of freeing can share
    // Release and one count.
    void FreeAligned(void* block) override { Release(block); }
    u64 GetUsedBytes() override { return 0; }
    u64 GetFreeBytes() override { return 0; }
    const char* GetStats(SAllocatorStats*) override { return m_name; }
    void Validate() override {}

private:
    void* Count(void* block)
    {
        if (block != nullptr)
            live.fetch_add(1);
        return block;
    }
    void Release(void* block)
    {
        // Freeing null is allowed and must not lower the count, since Count did not raise it for a
        // null block.
        if (block == nullptr)
            return;
        live.fetch_sub(1);
        std::free(block);
    }
};

// What the callbacks of one request saw.
struct SRecord
{
    // The counters are atomic because the test thread polls them while the I/O side writes; each
    // is raised last in its callback, so a non-zero count means the other fields are ready.
    std::atomic<int> ioCalls{0};
    std::atomic<int> mainCalls{0};
    std::atomic<u64> ioStatus{0};
    // A plain copy of the target, not atomic: read it only after mainCalls has been seen to rise
    // or the lane has been waited for.
    SStreamingTarget result{};
    // When set, the I/O-side callback frees a destination the processor allocated.
    CAllocator* freeInIoCallback = nullptr;
};

// Stores the status and does any freeing before raising ioCalls, so a thread that sees the count
// change also sees the finished work. Freeing leaves the pointer in the target, so
// freeInIoCallback must not be combined with a later FreeDestination on the same record.
void OnIo(SStreamingTarget* target)
{
    SRecord* record = static_cast<SRecord*>(target->owner);
    record->ioStatus.store(target->status);
    if (record->freeInIoCallback != nullptr && target->destination != nullptr)
        record->freeInIoCallback->FreeAligned(target->destination);
    record->ioCalls.fetch_add(1);
}

// Copies the whole target, including the destination pointer and size, because the test needs them
// after the callback returns; from then on the record is how the test finds the memory to free.
void OnMain(SStreamingTarget* target)
{
    SRecord* record = static_cast<SRecord*>(target->owner);
    record->result = *target;
    record->mainCalls.fetch_add(1);
}

// Bytes that compress well but not trivially.
Bytes SampleData(u64 size, u32 seed = 1)
{
    // The phrase has 20 characters, so i % 20 cycles through it without reaching the terminator.
    // Two bits of a generator that steps once per 64 bytes are mixed in, so the text repeats but
    // changes slightly from run to run of 64. The same seed gives the same bytes, which lets tests
    // compare against them.
    Bytes data(size);
    u32 state = seed;
    for (u64 i = 0; i < size; ++i)
    {
        if (i % 64 == 0)
            state = state * 1664525u + 1013904223u;
        data[i] = static_cast<u8>("the quick brown fox "[i % 20] ^ ((state >> 24) & 3));
    }
    return data;
}

// Bytes that do not compress, so every chunk is larger than the block it holds.
Bytes NoiseData(u64 size, u32 seed = 7)
{
    Bytes data(size);
    u32 state = seed;
    for (u64 i = 0; i < size; ++i)
    {
        // The generator steps for every byte and its top eight bits are used, which leaves no
        // repeats for a compressor to exploit. Unsigned overflow wraps by definition, so the
        // sequence is repeatable.
        state = state * 1664525u + 1013904223u;
        data[i] = static_cast<u8>(state >> 24);
    }
    return data;
}

// Compresses data into the chunked layout and returns a copy that outlives the local block. The
// tests index the result by hand: a 24-byte header with the uncompressed size at offset 8, then
// chunks that each begin with an 8-byte output offset and an 8-byte payload size. The first
// chunk's fields are therefore at 24 and 32, and its payload starts at 40.
Bytes Chunked(const Bytes& data)
{
    CMemBlock block;
    EXPECT_EQ(CompressBlock(data.data(), data.size(), &block, ECompressedLayout::kChunked), kOk);
    const u8* bytes = static_cast<const u8*>(block.mem);
    return Bytes(bytes, bytes + block.size);
}

// Writes the value lowest byte first, whatever the host's byte order. The caller must leave eight
// bytes from at onwards, as nothing checks the range.
void StoreU64(Bytes* bytes, u64 at, u64 value)
{
    for (u32 i = 0; i < 8; ++i)
        (*bytes)[at + i] = static_cast<u8>(value >> (8 * i));
}

u64 LoadU64(const Bytes& bytes, u64 at)
{
    u64 value = 0;
    // Each byte is widened to 64 bits before the shift; left as a promoted int, it could not be
    // shifted by 32 or more.
    for (u32 i = 0; i < 8; ++i)
        value |= static_cast<u64>(bytes[at + i]) << (8 * i);
    return value;
}

// Copies the destination without taking it over, so the caller still has to free it. A null
// destination gives an empty vector, which compares unequal to any real data instead of crashing
// the test.
Bytes DestinationBytes(const SStreamingTarget& target)
{
    const u8* bytes = static_cast<const u8*>(target.destination);
    return bytes != nullptr ? Bytes(bytes, bytes + target.destinationSize) : Bytes();
}

// Describes a file by path, with no handle. A size of zero means up to the end of the file for a
// raw read. A failed Init is reported but the info is still returned, so the test goes on with it.
SStreamingFileInfo PathInfo(const std::string& path, u32 mode, u64 offset = 0, u64 size = 0)
{
    SStreamingFileInfo info{};
    EXPECT_EQ(SStreamingFileInfo::Init(&info, path.c_str(), kStreamingNoHandle, mode, offset, size), kOk);
    return info;
}

// Gives each test a running scheduler and processor, a scratch folder and the counting allocator,
// and checks for leaks at the end.
class StreamingIOTest : public CErrorDbTest
{
protected:
    void SetUp() override
    {
        CErrorDbTest::SetUp();
        ASSERT_TRUE(m_folder.IsValid());
        // The scheduler is started first because the processor is given a pointer to it.
        ASSERT_EQ(m_kernel.Init(1024, 256, 256, 16, 2, true), kOk);
        ASSERT_EQ(m_processor.Init(&m_kernel, &m_allocator), kOk);
    }
    void TearDown() override
    {
        // The reverse of the set-up order, since the processor holds a pointer to the scheduler.
        // The count is checked after both have stopped, when the processor should have returned
        // its own memory and the tests theirs.
        m_processor.Shutdown();
        m_kernel.Shutdown();
        EXPECT_EQ(m_allocator.live.load(), 0) << "the processor or a test kept memory";
        CErrorDbTest::TearDown();
    }

    // Creates the file or replaces one of the same name, so loops can reuse a name once the
    // previous request has finished. The path is returned even if opening fails; the failure is
    // already recorded by then.
    std::string WriteFile(const std::string& name, const Bytes& bytes)
    {
        const std::string path = m_folder / name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr);
        if (file == nullptr)
            return path;
        if (!bytes.empty())
        {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        }
        std::fclose(file);
        return path;
    }

    // With the default null destination and size zero the processor allocates the destination
    // itself from m_allocator, at the given alignment, and the test must free it. A non-null
    // destination stays the caller's.
    SStreamingTarget Target(SRecord* record, void* destination = nullptr, u64 size = 0, u64 alignment = 16)
    {
        SStreamingTarget target{};
        SStreamingTarget::Init(&target, record, 0, &m_allocator, destination, size, alignment, 0);
        return target;
    }

    // Enqueues one request on lane and waits until it has been dispatched.
    void Run(i32 lane, const SStreamingFileInfo& info, const SStreamingTarget& target)
    {
        // A fatal assertion leaves Run but not the test that called it, so the checks after a
        // failed Run still execute, on a record that may be untouched.
        ASSERT_EQ(m_processor.Enqueue(lane, info, target, &OnMain, &OnIo), kOk);
        ASSERT_EQ(m_processor.WaitForPriority(lane), kOk);
    }

    // Frees a destination the processor allocated for a test.
    void FreeDestination(SRecord* record)
    {
        // Call this only for records whose destination came from m_allocator; a caller's own
        // buffer would be handed to free. Clearing the pointer makes a second call harmless.
        if (record->result.destination != nullptr)
            m_allocator.FreeAligned(record->result.destination);
        record->result.destination = nullptr;
    }

    // Members are destroyed in reverse order, so the allocator and the scheduler declared here
    // outlive the processor that points to them.
    CCountingAllocator m_allocator;
    CScratchFolder m_folder;
    CTaskScheduler m_kernel;
    CStreamingIOProcessor m_processor;
};

TEST_F(StreamingIOTest, ARawReadOfSizeZeroReadsFromTheOffsetToTheEnd)
{
    const Bytes data = NoiseData(1000);
    SRecord record;
    // The file has 1000 bytes and the read starts at 100 with size zero, so 900 bytes are
    // expected, in a destination aligned to 64.
    Run(1, PathInfo(WriteFile("raw.bin", data), kStreamingModeRaw, 100, 0), Target(&record, nullptr, 0, 64));
    EXPECT_EQ(record.ioCalls.load(), 1);
    EXPECT_EQ(record.mainCalls.load(), 1);
    EXPECT_EQ(record.result.status, kStreamingStatusDone);
    EXPECT_EQ(record.result.destinationSize, 900u);
    EXPECT_EQ(m_allocator.lastAlignment.load(), 64u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record.result.destination) % 64, 0u);
    EXPECT_EQ(DestinationBytes(record.result), Bytes(data.begin() + 100, data.end()));
    EXPECT_EQ(m_processor.GetTotalPending(), 0u);
    FreeDestination(&record);
}

TEST_F(StreamingIOTest, ARawReadThroughTheCallersHandleLeavesTheFileOpen)
{
    const Bytes data = SampleData(5000);
    const std::string path = WriteFile("handle.bin", data);
    FileHandle handle = kInvalidFileHandle;
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead, &handle), kOk);
    // The filler differs from the file's text, so bytes the read did not reach would show in the
    // comparison.
    Bytes destination(300, 0xEE);
    SStreamingFileInfo info{};
    ASSERT_EQ(SStreamingFileInfo::Init(&info, nullptr, handle, kStreamingModeRaw, 4000, 300), kOk);
    SRecord record;
    Run(2, info, Target(&record, destination.data(), destination.size()));
    EXPECT_EQ(record.result.status, kStreamingStatusDone);
    EXPECT_EQ(record.result.destination, destination.data());
    EXPECT_EQ(destination, Bytes(data.begin() + 4000, data.begin() + 4300));
    // Asking the handle for its size after the request proves the processor did not close it;
    // closing it remains the test's job.
    u64 size = 0;
    EXPECT_EQ(CSysFile::GetSize(handle, &size), kOk);
    EXPECT_EQ(size, data.size());
    EXPECT_EQ(CSysFile::Close(handle), kOk);
}

TEST_F(StreamingIOTest, FileLevelFailuresEndAsTheirStatuses)
{
    const std::string small = WriteFile("small.bin", SampleData(100));
    Bytes tooSmall(10);
    struct SCase
    {
        const char* name;
        SStreamingFileInfo info;
        void* destination;
        u64 destinationSize;
        u64 status;
    };
    // The small file has 100 bytes. Reading 80 from offset 50 would need 130, offset 101 lies one
    // past the end, and reading the whole file does not fit the 10-byte destination.
    const SCase cases[] = {
        {"missing file", PathInfo(m_folder / "absent.bin", kStreamingModeRaw), nullptr, 0, kStreamingStatusNotFound},
        {"directory", PathInfo(m_folder.Path(), kStreamingModeRaw), nullptr, 0, kStreamingStatusNotFound},
        {"missing compressed file", PathInfo(m_folder / "absent.cmp", kStreamingModeCompressed), nullptr, 0,
         kStreamingStatusNotFound},
        {"read past the end", PathInfo(small, kStreamingModeRaw, 50, 80), nullptr, 0, kStreamingStatusReadFailed},
        {"offset past the end", PathInfo(small, kStreamingModeRaw, 101, 0), nullptr, 0, kStreamingStatusReadFailed},
        {"destination too small", PathInfo(small, kStreamingModeRaw, 0, 0), tooSmall.data(), tooSmall.size(),
         kStreamingStatusReadFailed},
        {"raw file read as compressed", PathInfo(small, kStreamingModeCompressed), nullptr, 0,
         kStreamingStatusDecodeFailed},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.name);
        SRecord record;
        Run(0, test.info, Target(&record, test.destination, test.destinationSize));
        EXPECT_EQ(record.ioCalls.load(), 1);
        EXPECT_EQ(record.mainCalls.load(), 1);
        // The I/O-side status is compared separately from the copied result, so both callbacks
        // must report the same failure.
        EXPECT_EQ(record.ioStatus.load(), test.status);
        EXPECT_EQ(record.result.status, test.status);
        // The tooSmall buffer belongs to the test and must not be passed to the allocator.
        if (test.destination == nullptr)
            FreeDestination(&record);
    }
    // The buffer began as zeros and the file's text has none, so even a partial write would be
    // caught.
    EXPECT_EQ(tooSmall, Bytes(10, 0));
}

TEST_F(StreamingIOTest, PrioritiesOutsideTheLanesAreRefused)
{
    const SStreamingFileInfo info = PathInfo(m_folder / "any.bin", kStreamingModeRaw);
    SRecord record;
    // The lanes are 0 to 3, so -1 and 4 test the values just outside each end. The file is not
    // created, as a refused request should not get as far as opening it.
    for (const i32 priority : {-1, 4, 1000})
    {
        SCOPED_TRACE(priority);
        EXPECT_TRUE(
            IsError(m_processor.Enqueue(priority, info, Target(&record), &OnMain, &OnIo), kCodeError, "priority"));
        EXPECT_TRUE(IsError(m_processor.WaitForPriority(priority), kCodeError, "priority"));
    }
    EXPECT_EQ(m_processor.GetTotalPending(), 0u);
    // Waiting on a valid lane with nothing pending must return success rather than block.
    EXPECT_EQ(m_processor.WaitForPriority(3), kOk);
    EXPECT_EQ(record.ioCalls.load(), 0);
}

// Kept apart from StreamingIOTest so that no other processor is started and the test can build its
// own with a failing allocator.
class StreamingIOSetUpTest : public CErrorDbTest
{
};

TEST_F(StreamingIOSetUpTest, ASetUpThatRunsOutOfMemoryFailsAndLeavesNothingBehind)
{
    // Every allocation of the set-up happens before the thread starts; failing each one in turn must undo the rest.
    for (i64 failAfter = 0; failAfter < 48; ++failAfter)
    {
        SCOPED_TRACE(failAfter);
        CTestAllocator allocator;
        allocator.failAfter = failAfter;
        CStreamingIOProcessor processor;
        ErrCode code = processor.Init(nullptr, &allocator);
        EXPECT_TRUE(IsError(code, kCodeError));
        ReleaseError(&code);
        EXPECT_FALSE(processor.IsRunning());
        // Checked while the processor still exists, so Init itself must have released the memory;
        // the destructor has not run yet.
        EXPECT_EQ(allocator.live, 0);
    }
}

TEST(StreamingFileInfo, APathThatDoesNotFitIsRefusedAndAShortOneIsZeroFilled)
{
    // This test has no fixture, so it creates the thread's error database itself and releases it
    // at the end, after the error that lives in it.
    CErrorDb* database = CreateThreadErrorDb();
    ASSERT_NE(database, nullptr);
    SStreamingFileInfo info;
    // Fills the struct with a non-zero pattern first. If Init wrote only the text and its
    // terminator, the last byte of the path would still be 0x5A.
    std::memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(SStreamingFileInfo::Init(&info, "a/b.bin", kStreamingNoHandle, kStreamingModeRaw, 3, 4), kOk);
    EXPECT_STREQ(info.path, "a/b.bin");
    EXPECT_EQ(info.path[kStreamingPathCapacity - 1], '\0');
    EXPECT_EQ(info.offset, 3u);
    // A string of exactly the capacity is the shortest that does not fit, because no room is left
    // for the terminator.
    const std::string longPath(kStreamingPathCapacity, 'x');
    ErrCode code = SStreamingFileInfo::Init(&info, longPath.c_str(), 9, kStreamingModeRaw, 3, 4);
    EXPECT_GT(code, 0);
    // The info held a valid path before this call and 9 was passed as the handle; a refused Init
    // must leave neither behind, or the info would still name a file.
    EXPECT_EQ(info.path[0], '\0');
    EXPECT_EQ(info.handle, kStreamingNoHandle);
    ReleaseError(&code);
    ReleaseThreadErrorDb();
}

// Holds the I/O thread inside a request's I/O-side callback until released.
struct SBlocker
{
    SRecord record;
    // The I/O thread sets entered and the test waits for it; the test sets release and the I/O
    // thread waits for it.
    std::atomic<int> entered{0};
    std::atomic<int> release{0};
};
// The callback receives just the target, whose owner is the SRecord that OnIo expects, so the
// blocker is reached through this pointer. It must be set before the request is enqueued and stay
// valid until the callback returns.
SBlocker* g_blocker = nullptr;

void OnIoBlock(SStreamingTarget* target)
{
    OnIo(target);
    g_blocker->entered.store(1);
    while (g_blocker->release.load() == 0)
        std::this_thread::yield();
}

TEST_F(StreamingIOTest, TheTwoHundredFiftySixthEnqueueFailsWhileTheThreadIsBusy)
{
    const std::string path = WriteFile("tiny.bin", SampleData(16));
    SBlocker blocker;
    g_blocker = &blocker;
    ASSERT_EQ(m_processor.Enqueue(3, PathInfo(path, kStreamingModeRaw), Target(&blocker.record), &OnMain, &OnIoBlock),
              kOk);
    // The blocking request must have left the request queue before the queue is filled. Otherwise
    // it could still hold one of the 255 places and the loop below would be refused early.
    while (blocker.entered.load() == 0)
        std::this_thread::yield();

    std::vector<std::unique_ptr<SRecord>> records;
    for (u32 i = 0; i < 255; ++i)
    {
        records.push_back(std::make_unique<SRecord>());
        ASSERT_EQ(m_processor.Enqueue(static_cast<i32>(i % 4), PathInfo(path, kStreamingModeRaw),
                                      Target(records.back().get()), &OnMain, &OnIo),
                  kOk)
            << "enqueue " << i;
    }
    SRecord refused;
    // The 255 queued requests fill the queue, so the next one is refused. The target is never
    // accepted, which is why its record must show no callback at the end.
    EXPECT_TRUE(IsError(m_processor.Enqueue(0, PathInfo(path, kStreamingModeRaw), Target(&refused), &OnMain, &OnIo),
                        kCodeError, "Attempted to enqueue too many streaming requests at once"));
    // The 255 queued requests and the one held in its callback make 256. Lane 0 gets i = 0, 4, ...
    // 252, which is 64 requests; lane 3 gets 3, 7, ... 251, which is 63, plus the blocker.
    EXPECT_EQ(m_processor.GetTotalPending(), 256u);
    EXPECT_EQ(m_processor.GetPending(0), 64u);
    EXPECT_EQ(m_processor.GetPending(3), 64u);

    blocker.release.store(1);
    // Waiting on all four lanes also ends the blocking callback's use of the local blocker, so the
    // global pointer can be cleared afterwards.
    for (i32 lane = 0; lane < 4; ++lane)
        EXPECT_EQ(m_processor.WaitForPriority(lane), kOk);
    g_blocker = nullptr;
    EXPECT_EQ(blocker.record.mainCalls.load(), 1);
    FreeDestination(&blocker.record);
    for (auto& record : records)
    {
        EXPECT_EQ(record->mainCalls.load(), 1);
        EXPECT_EQ(record->result.status, kStreamingStatusDone);
        FreeDestination(record.get());
    }
    EXPECT_EQ(refused.ioCalls.load() + refused.mainCalls.load(), 0);
    EXPECT_EQ(m_processor.GetTotalPending(), 0u);
}

TEST_F(StreamingIOTest, CompletionsBeyondTheCompletionQueueAreAllDelivered)
{
    const Bytes data = SampleData(64);
    const std::string path = WriteFile("many.bin", data);
    constexpr u32 kRequests = 600;
    std::vector<std::unique_ptr<SRecord>> records;
    for (u32 i = 0; i < kRequests; ++i)
    {
        records.push_back(std::make_unique<SRecord>());
        const SStreamingTarget target = Target(records.back().get());
        // The request queue holds 255 at a time; the thread empties it as it goes.
        for (;;)
        {
            // Each request reads one byte at offset i % 64, so request 130 must return data[2] and
            // a mixed-up completion can be noticed.
            ErrCode code = m_processor.Enqueue(static_cast<i32>(i % 4), PathInfo(path, kStreamingModeRaw, i % 64, 1),
                                               target, &OnMain, &OnIo);
            if (code == kOk)
                break;
            // A refusal is expected here, and its error must be released before trying again.
            // Nothing is dispatched in this loop, so it ends only if the I/O thread keeps taking
            // requests while completions pile up.
            ReleaseError(&code);
            std::this_thread::yield();
        }
    }
    // Nothing is dispatched until every request has completed, so most completions find the queue full.
    for (auto& record : records)
        while (record->ioCalls.load() == 0)
            std::this_thread::yield();
    // A request counts as pending until its main callback has been dispatched, not merely until
    // its I/O is done, so the total is still 600.
    EXPECT_EQ(m_processor.GetTotalPending(), kRequests);
    // One dispatch delivers them all: those in the queue and those that found it full.
    m_processor.DispatchCompleted();
    EXPECT_EQ(m_processor.GetTotalPending(), 0u);
    for (i32 lane = 0; lane < 4; ++lane)
        EXPECT_EQ(m_processor.GetPending(lane), 0u);
    for (u32 i = 0; i < kRequests; ++i)
    {
        SRecord& record = *records[i];
        EXPECT_EQ(record.mainCalls.load(), 1) << i;
        EXPECT_EQ(record.result.status, kStreamingStatusDone) << i;
        // Fatal on purpose: the next check reads through the destination, which must hold a byte.
        ASSERT_EQ(record.result.destinationSize, 1u);
        EXPECT_EQ(*static_cast<const u8*>(record.result.destination), data[i % 64]) << i;
        FreeDestination(&record);
    }
}

TEST_F(StreamingIOTest, ACompressedFileDecodesChunkByChunkIntoAnAllocatedDestination)
{
    // 0x50000 bytes: two chunks, the second expanding to 0x10000 bytes at output offset 0x40000.
    const Bytes data = SampleData(0x50000, 3);
    const Bytes file = Chunked(data);
    ASSERT_EQ(LoadU64(file, 24), 0u);
    // The second chunk follows the 24-byte file header, the first chunk's 16-byte header and the
    // first payload, whose size is stored at 32.
    const u64 second = 24 + 16 + LoadU64(file, 32);
    ASSERT_EQ(LoadU64(file, second), 0x40000u);
    SRecord record;
    Run(1, PathInfo(WriteFile("two.cmp", file), kStreamingModeCompressed), Target(&record, nullptr, 0, 128));
    EXPECT_EQ(record.ioCalls.load(), 1);
    EXPECT_EQ(record.result.status, kStreamingStatusDone);
    EXPECT_EQ(record.result.destinationSize, data.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(record.result.destination) % 128, 0u);
    EXPECT_TRUE(DestinationBytes(record.result) == data);
    FreeDestination(&record);
}

TEST_F(StreamingIOTest, CompressedFilesOfManyBlocksDecodeWholeIncludingChunksThatStraddleBlocks)
{
    // Noise makes every chunk larger than a block, so each one straddles the block boundary it starts before.
    Bytes mixed = NoiseData(0x40000 * 3 + 0x1234, 11);
    const Bytes text = SampleData(0x40000 * 2, 5);
    // Putting the text after the first 0x40000 bytes gives one noise block, two text blocks, two
    // more noise blocks and a last one of 0x1234 bytes, so large and small chunks follow each
    // other in one file.
    mixed.insert(mixed.begin() + 0x40000, text.begin(), text.end());
    struct SCase
    {
        const char* name;
        Bytes data;
    };
    const SCase cases[] = {
        {"noise and text", mixed}, {"one byte", Bytes{42}}, {"exactly one block", SampleData(0x40000)}};
    // Guards the premise of the test: if noise ever compressed to less than a block, the
    // straddling case would no longer be covered.
    ASSERT_GT(LoadU64(Chunked(mixed), 32), 0x40000u) << "the first chunk should not fit in one block";
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.name);
        const Bytes file = Chunked(test.data);
        // A caller's destination of exactly the uncompressed size.
        Bytes destination(test.data.size(), 0);
        SRecord given;
        SRecord allocated;
        const std::string path = WriteFile("many.cmp", file);
        // Not waited for here, so this request and the one on lane 2 can be in progress on the
        // same file together.
        ASSERT_EQ(m_processor.Enqueue(0, PathInfo(path, kStreamingModeCompressed),
                                      Target(&given, destination.data(), destination.size()), &OnMain, &OnIo),
                  kOk);
        Run(2, PathInfo(path, kStreamingModeCompressed), Target(&allocated));
        // Run waited for lane 2 alone. Lane 0 must finish as well before its destination is read
        // and goes out of scope.
        ASSERT_EQ(m_processor.WaitForPriority(0), kOk);
        EXPECT_EQ(given.result.status, kStreamingStatusDone);
        EXPECT_TRUE(destination == test.data);
        EXPECT_EQ(allocated.result.status, kStreamingStatusDone);
        EXPECT_TRUE(DestinationBytes(allocated.result) == test.data);
        FreeDestination(&allocated);
    }
}

TEST_F(StreamingIOTest, ACompressedFileIsReadFromTheCallersHandleAtItsPosition)
{
    const Bytes data = SampleData(0x45000, 13);
    // The 100 filler bytes put the compressed data in the middle of a larger file, so decoding
    // from the start of the file instead of the handle's position would fail.
    Bytes contents(100, 0xAB);
    const Bytes file = Chunked(data);
    contents.insert(contents.end(), file.begin(), file.end());
    const std::string path = WriteFile("archive.bin", contents);
    FileHandle handle = kInvalidFileHandle;
    ASSERT_EQ(CSysFile::Open(path.c_str(), kOpenRead, &handle), kOk);
    ASSERT_EQ(CSysFile::Seek(handle, 100, kSeekBegin), kOk);
    SStreamingFileInfo info{};
    // The offset is zero although the data starts at 100: in this mode the position set by Seek
    // decides where reading begins, and the size tells how much belongs to the compressed file.
    ASSERT_EQ(SStreamingFileInfo::Init(&info, nullptr, handle, kStreamingModeCompressed, 0, file.size()), kOk);
    SRecord record;
    Run(1, info, Target(&record));
    EXPECT_EQ(record.result.status, kStreamingStatusDone);
    EXPECT_TRUE(DestinationBytes(record.result) == data);
    FreeDestination(&record);
    u64 position = 0;
    EXPECT_EQ(CSysFile::Tell(handle, &position), kOk);
    // The handle is still open and stands at 100 + file.size(), so the read used exactly the given
    // range.
    EXPECT_EQ(position, contents.size());
    EXPECT_EQ(CSysFile::Close(handle), kOk);
}

TEST_F(StreamingIOTest, AnEmptyCompressedFileCompletesWithNothingToDecode)
{
    SRecord record;
    Run(0, PathInfo(WriteFile("empty.cmp", Chunked(Bytes())), kStreamingModeCompressed), Target(&record));
    EXPECT_EQ(record.result.status, kStreamingStatusDone);
    EXPECT_EQ(record.result.destinationSize, 0u);
    // Works whether or not the processor allocated something for zero bytes, because a null
    // destination is skipped.
    FreeDestination(&record);
}

// Each case changes one thing in a valid two-chunk file, so a failure points to one check in the
// decoder. The good file decodes to 0x50000 bytes: a block of 0x40000 and one of 0x10000.
TEST_F(StreamingIOTest, DamagedCompressedFilesEndWithTheDecodeFailureStatus)
{
    const Bytes data = SampleData(0x50000, 9);
    const Bytes good = Chunked(data);
    const u64 firstPayload = LoadU64(good, 32);
    const u64 second = 24 + 16 + firstPayload;
    auto cut = [&](u64 size) { return Bytes(good.begin(), good.begin() + static_cast<i64>(size)); };
    // Returns a copy of the good file with one 64-bit field replaced. The offsets used are 8 for
    // the uncompressed size, 24 and 32 for the first chunk's output offset and payload size, and
    // second for the second chunk's output offset.
    auto with = [&](u64 at, u64 value)
    {
        Bytes bytes = good;
        StoreU64(&bytes, at, value);
        return bytes;
    };
    Bytes flipped = good;
    // Payload bytes start at 40, after both headers, so this damages the middle of the first
    // payload and leaves the sizes and offsets intact.
    flipped[40 + firstPayload / 2] ^= 0x55;
    Bytes badMagic = good;
    badMagic[0] = 'X';
    struct SCase
    {
        const char* name;
        Bytes file;
    };
    // The cuts at second + 20 and second + 8 leave 4 payload bytes and half a chunk header. A
    // declared size of 0x90000 needs three blocks where two chunks exist, and 0x48000 leaves
    // 0x8000 for a second chunk that expands to 0x10000. Adding 16 to the first payload size makes
    // it cover the second chunk's header.
    const SCase cases[] = {
        {"shorter than the header", cut(10)},
        {"header only", cut(24)},
        {"cut inside the second chunk", cut(second + 20)},
        {"cut inside the second chunk's header", cut(second + 8)},
        {"bad magic", badMagic},
        {"first chunk at the wrong output offset", with(24, 0x40000)},
        {"second chunk far past the destination", with(second, u64(1) << 40)},
        {"payload size past the block", with(32, u64(1) << 62)},
        {"payload size zero", with(32, 0)},
        {"payload size that swallows the next chunk", with(32, firstPayload + 16)},
        {"more chunks declared than present", with(8, 0x90000)},
        {"second chunk shorter than declared", with(8, 0x48000)},
        {"size beyond what the file can hold", with(8, u64(1) << 60)},
        {"corrupt payload", flipped},
    };
    for (const SCase& test : cases)
    {
        SCOPED_TRACE(test.name);
        SRecord record;
        Run(3, PathInfo(WriteFile("damaged.cmp", test.file), kStreamingModeCompressed), Target(&record));
        EXPECT_EQ(record.ioCalls.load(), 1);
        EXPECT_EQ(record.mainCalls.load(), 1);
        EXPECT_EQ(record.result.status, kStreamingStatusDecodeFailed);
        // A failed request may still carry an allocated destination, for instance when the damage
        // is found after decoding began, and the test has to free it.
        FreeDestination(&record);
    }
    // A caller's destination smaller than the uncompressed size is never written.
    Bytes small(data.size() - 1, 0xCD);
    SRecord record;
    Run(3, PathInfo(WriteFile("good.cmp", good), kStreamingModeCompressed),
        Target(&record, small.data(), small.size()));
    EXPECT_EQ(record.result.status, kStreamingStatusDecodeFailed);
    EXPECT_EQ(small, Bytes(data.size() - 1, 0xCD));
}

TEST_F(StreamingIOTest, EveryCompletionIsDeliveredOnceUnderLoadFromManyThreads)
{
    const Bytes rawData = NoiseData(4096, 21);
    const Bytes textData = SampleData(0x48000, 23);
    const Bytes noiseData = NoiseData(0x41000, 25);
    const std::string rawPath = WriteFile("load.bin", rawData);
    const std::string textPath = WriteFile("text.cmp", Chunked(textData));
    const std::string noisePath = WriteFile("noise.cmp", Chunked(noiseData));
    constexpr u32 kThreads = 3;
    constexpr u32 kPerThread = 120;
    // All records exist before the threads start, so the producers only read the vector and no
    // element moves while a request points to it.
    std::vector<std::unique_ptr<SRecord>> records(kThreads * kPerThread);
    for (auto& record : records)
        record = std::make_unique<SRecord>();
    std::atomic<u32> producersDone{0};
    std::vector<std::thread> producers;
    for (u32 t = 0; t < kThreads; ++t)
        producers.emplace_back(
            [&, t]
            {
                for (u32 i = 0; i < kPerThread; ++i)
                {
                    // Gives each request a number of its own across the threads, 0 to 359. It
                    // selects the file, the lane and the raw offset, and is stored as the target's
                    // index, so the checks below can work out what each request should have
                    // returned.
                    const u32 n = t * kPerThread + i;
                    SStreamingFileInfo info{};
                    ErrCode init = kOk;
                    if (n % 10 == 3)
                        init = SStreamingFileInfo::Init(&info, textPath.c_str(), kStreamingNoHandle,
                                                        kStreamingModeCompressed, 0, 0);
                    else if (n % 10 == 7)
                        init = SStreamingFileInfo::Init(&info, noisePath.c_str(), kStreamingNoHandle,
                                                        kStreamingModeCompressed, 0, 0);
                    else
                        init = SStreamingFileInfo::Init(&info, rawPath.c_str(), kStreamingNoHandle, kStreamingModeRaw,
                                                        n % 4000, 64);
                    EXPECT_EQ(init, kOk);
                    SStreamingTarget target{};
                    SStreamingTarget::Init(&target, records[n].get(), n, &m_allocator, nullptr, 0, 16, 0);
                    // Without an error database here a refusal is -1; any refusal means the queue was full.
                    while (m_processor.Enqueue(static_cast<i32>(n % 4), info, target, &OnMain, &OnIo) != kOk)
                        std::this_thread::yield();
                }
                producersDone.fetch_add(1);
            });
    // Both conditions are needed: the pending count can touch zero between two enqueues while
    // producers are still working. Once all producers are done it can only fall, so zero then
    // means that everything was delivered.
    while (producersDone.load() != kThreads || m_processor.GetTotalPending() != 0)
    {
        m_processor.DispatchCompleted();
        std::this_thread::yield();
    }
    for (std::thread& producer : producers)
        producer.join();
    for (u32 n = 0; n < records.size(); ++n)
    {
        SRecord& record = *records[n];
        ASSERT_EQ(record.ioCalls.load(), 1) << n;
        ASSERT_EQ(record.mainCalls.load(), 1) << n;
        // The index set by the producer must come back unchanged, which shows that the target
        // reached its own record.
        ASSERT_EQ(record.result.index, n);
        ASSERT_EQ(record.result.status, kStreamingStatusDone) << n;
        const Bytes got = DestinationBytes(record.result);
        if (n % 10 == 3)
            EXPECT_TRUE(got == textData) << n;
        else if (n % 10 == 7)
            EXPECT_TRUE(got == noiseData) << n;
        else
            EXPECT_TRUE(got == Bytes(rawData.begin() + n % 4000, rawData.begin() + n % 4000 + 64)) << n;
        FreeDestination(&record);
    }
}

TEST_F(StreamingIOTest, ShutdownWithCompressedFilesInFlightReleasesEverything)
{
    const std::string path = WriteFile("big.cmp", Chunked(NoiseData(0x40000 * 6, 31)));
    std::vector<std::unique_ptr<SRecord>> records;
    for (u32 i = 0; i < 12; ++i)
    {
        records.push_back(std::make_unique<SRecord>());
        // Main callbacks do not run for requests cut off by the shutdown, so the I/O-side callback
        // is where a finished destination can be freed.
        records.back()->freeInIoCallback = &m_allocator;
        ASSERT_EQ(m_processor.Enqueue(static_cast<i32>(i % 4), PathInfo(path, kStreamingModeCompressed),
                                      Target(records.back().get()), &OnMain, &OnIo),
                  kOk);
    }
    // Let the thread get some files under way, then stop it in the middle of its work.
    while (records[0]->ioCalls.load() == 0 && records[1]->ioCalls.load() == 0)
        std::this_thread::yield();
    // TearDown calls Shutdown again, so it must tolerate being called twice. Memory still held by
    // unfinished requests would show there as a live count above zero.
    m_processor.Shutdown();
    EXPECT_FALSE(m_processor.IsRunning());
    for (auto& record : records)
    {
        // Requests the thread had not reached may get no I/O callback at all, so zero and one are
        // both valid, but a second call is not.
        EXPECT_LE(record->ioCalls.load(), 1);
        EXPECT_EQ(record->mainCalls.load(), 0);
    }
}
} // namespace
