#include "bounded_wait.h"
#include "stream_fixture.h"

#include "engine/soundengine/streaming/au_lock.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Whether another thread could take the lock right now (giving it back at once).
bool FreeForAnotherThread(CAuLock& lock)
{
    bool taken = false;
    std::thread([&] {
        taken = lock.try_lock();
        if (taken)
            lock.unlock();
    }).join();
    return taken;
}

TEST(StreamingLock, TheHolderTakesItAgainAndOthersWaitForItsLastUnlock)
{
    CAuLock lock;
    lock.lock();
    EXPECT_TRUE(lock.try_lock());
    lock.lock();
    EXPECT_FALSE(FreeForAnotherThread(lock));
    lock.unlock();
    lock.unlock();
    EXPECT_FALSE(FreeForAnotherThread(lock));
    lock.unlock();
    EXPECT_TRUE(FreeForAnotherThread(lock));
    // Taken and given back whole, it is anyone's again.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(FreeForAnotherThread(lock));
}

TEST(StreamingLock, ThreadsTakingItInTurnLoseNoUpdate)
{
    // Sections short enough that the threads mostly find the lock about to come free (the spin's case), some
    // nested, on a plain counter.
    CAuLock lock;
    u64 counter = 0;
    constexpr u32 kThreads = 4;
    constexpr u32 kRounds = 20000;
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (u32 i = 0; i < kRounds; ++i)
            {
                std::lock_guard hold(lock);
                if ((i + t) % 3 == 0)
                {
                    std::lock_guard again(lock);
                    ++counter;
                }
                else
                {
                    ++counter;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, u64{kThreads} * kRounds);
    EXPECT_TRUE(FreeForAnotherThread(lock));
}

TEST(IOUrgency, LateStreamsFirstThenShorterDeadlines)
{
    const i64 now = 1000;
    const struct
    {
        AuUrgency candidate;
        AuUrgency best;
        bool wins;
        const char* what;
    } cases[] = {
        {{20, 50, 0}, {50, 50, 0}, true, "20 ms of data before 50"},
        {{50, 50, 0}, {20, 50, 0}, false, "50 ms of data after 20"},
        {{20, 50, 0}, {20, 50, 0}, false, "a tie keeps the first"},
        {{20, 50, 100}, {20, 50, 500}, true, "equal deadlines: the older activity"},
        {{20, 50, 500}, {20, 50, 100}, false, "equal deadlines: the newer activity waits"},
        {{20, 10, 100}, {20, 90, 500}, true, "equal deadlines: the older activity whatever the priority"},
        {{30, 50, 100}, {20, 50, 500}, false, "a longer deadline waits however old"},
        {{0, 80, 500}, {0, 50, 0}, true, "starving at 80 before 50"},
        {{0, 50, 0}, {0, 80, 500}, false, "starving at 50 after 80"},
        {{0, 50, 100}, {0, 50, 500}, true, "equal priorities: the older activity"},
        {{0, 50, 500}, {0, 50, 100}, false, "equal priorities: the newer activity waits"},
        {{0, 50, 500}, {0, 50, 500}, false, "same age keeps the first"},
        {{0, 1, 900}, {5, 100, 0}, true, "starving beats any positive deadline"},
        {{5, 100, 0}, {0, 1, 900}, false, "a positive deadline never beats a starving one"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AuMoreUrgent(c.candidate, c.best, now), c.wins) << c.what;
}

class IOMemory : public testing::Test
{
protected:
    void SetUp() override
    {
        AuMemSettings memory{20};
        ASSERT_EQ(AU::MemoryMgr::Init(&memory), kAuSuccess);
        ASSERT_NE(CAuStreamManager::Create(), nullptr);
    }
    void TearDown() override
    {
        CAuStreamManager::Instance()->Destroy();
        AU::MemoryMgr::Term();
    }
};

TEST_F(IOMemory, BlockSizesFollowTheSettings)
{
    EXPECT_EQ(AuIOSmallestBlock(4), 512u);
    EXPECT_EQ(AuIOSmallestBlock(1000), 1024u);
    EXPECT_EQ(AuIOLargestBlock(512, 16384), 16384u);
    EXPECT_EQ(AuIOLargestBlock(512, 48 * 1024), 65536u);

    const struct
    {
        u32 size;
        u32 granularity;
        u32 alignment;
        u32 index;
        u32 smallest;
        u32 largest;
        u32 levels;
        u32 usable;
    } cases[] = {
        {2 << 20, 16384, 4, 128, 512, 16384, 6, 2 << 20},
        {2 << 20, 48 * 1024, 4, 42, 512, 65536, 8, 31 * 65536},
        {1 << 20, 16384, 1000, 64, 1024, 16384, 5, 1 << 20},
    };
    for (const auto& c : cases)
    {
        AuIODeviceSettings settings{};
        AU::StreamMgr::GetDefaultDeviceSettings(&settings);
        settings.ioMemorySize = c.size;
        settings.granularity = c.granularity;
        settings.ioMemoryAlignment = c.alignment;
        settings.poolAttributes = kAuPoolMemoryFromAlloc;
        CAuIOMemory memory;
        ASSERT_EQ(memory.Init(settings, nullptr), kAuSuccess);
        EXPECT_EQ(memory.IndexCapacity(), c.index);
        EXPECT_EQ(memory.Allocator().SmallestBlock(), c.smallest);
        EXPECT_EQ(memory.Allocator().LargestBlock(), c.largest);
        EXPECT_EQ(memory.Allocator().Levels(), c.levels);
        EXPECT_EQ(memory.Allocator().UsableSize(), c.usable);
        memory.Term();
    }
}

TEST_F(IOMemory, EveryPageIsMappedOnceTheMemoryIsSetUp)
{
    // Memory the pool maps or allocates itself is fresh: its pages are only mapped when first written, which
    // would be in the middle of the first transfer into each view.
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    for (const u32 source : {kAuPoolMemoryFromVirtual, kAuPoolMemoryFromAlloc})
    {
        AuIODeviceSettings settings{};
        AU::StreamMgr::GetDefaultDeviceSettings(&settings);
        settings.ioMemorySize = 2 << 20;
        settings.granularity = 16384;
        settings.poolAttributes = source;
        CAuIOMemory memory;
        ASSERT_EQ(memory.Init(settings, nullptr), kAuSuccess);
        const uintptr_t base = reinterpret_cast<uintptr_t>(memory.Allocator().Base());
        const uintptr_t first = base / page * page;
        const size_t length = base + memory.Allocator().UsableSize() - first;
        std::vector<unsigned char> resident((length + page - 1) / page);
        ASSERT_EQ(mincore(reinterpret_cast<void*>(first), length, resident.data()), 0);
        const size_t missing = std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return !(r & 1); });
        EXPECT_EQ(missing, 0u) << "pages not mapped of " << resident.size() << ", source " << source;
        memory.Term();
    }
}

TEST_F(IOMemory, BuddyBlocksSplitAndMergeBack)
{
    CAuBuddyAllocator buddy;
    ASSERT_EQ(buddy.Init(4 * 16384, 16384, 512, kAuPoolMemoryFromAlloc, nullptr), kAuSuccess);
    ASSERT_EQ(buddy.FreeBytes(), 4u * 16384);
    // Odd sizes: rounded up to 512, each block aligned to its own size relative to the base.
    const u32 sizes[] = {5000, 512, 16384, 1, 3000, 7000, 12000};
    std::vector<std::pair<u8*, u32>> blocks;
    u8* base = nullptr;
    for (const u32 size : sizes)
    {
        u8* block = buddy.Allocate(size);
        ASSERT_NE(block, nullptr) << size;
        blocks.push_back({block, size});
        if (!base || block < base)
            base = block;
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t j = i + 1; j < blocks.size(); ++j)
        {
            const u32 a = (blocks[i].second + 511) / 512 * 512;
            const u32 b = (blocks[j].second + 511) / 512 * 512;
            EXPECT_TRUE(blocks[i].first + a <= blocks[j].first || blocks[j].first + b <= blocks[i].first)
                << "blocks " << i << " and " << j << " overlap";
        }
    EXPECT_EQ(buddy.Allocate(16385), nullptr) << "above the largest block";
    EXPECT_EQ(buddy.Allocate(0), nullptr);
    for (size_t i = blocks.size(); i-- > 0;)
        buddy.Free(blocks[i].first, blocks[i].second);
    EXPECT_EQ(buddy.FreeBytes(), 4u * 16384);
    EXPECT_EQ(buddy.FreeCount(buddy.Levels() - 1), 4u) << "everything merged back into whole blocks";
    buddy.Term();
}

class IOScheduling : public AuStreamFixture
{
};

TEST_F(IOScheduling, OneAllowedTransferNeverIssuesASecond)
{
    AuIODeviceSettings settings = DeviceSettings(kAuSchedulerDeferred, 4096, 256 * 1024);
    settings.maxConcurrentTransfers = 1;
    ASSERT_EQ(MakeDevice(settings), 0);
    ASSERT_TRUE(m_resolver.AddFile(1, 60000));
    ASSERT_TRUE(m_resolver.AddFile(2, 60000));
    CAuAutomaticStream* a = nullptr;
    CAuAutomaticStream* b = nullptr;
    ASSERT_EQ(m_manager->CreateAutomaticStream(1, nullptr, Heuristics(1000), nullptr, &a, true), kAuSuccess);
    ASSERT_EQ(m_manager->CreateAutomaticStream(2, nullptr, Heuristics(1000), nullptr, &b, true), kAuSuccess);
    a->Start();
    b->Start();
    Drain(a, 1, 60000);
    Drain(b, 2, 60000);
    EXPECT_EQ(m_manager->Device(0)->PeakTransfersInFlight(), 1u);
    {
        std::lock_guard hold(m_deferred.mutex);
        EXPECT_EQ(m_deferred.peakOutstanding, 1u);
    }
    a->Destroy();
    b->Destroy();
}

TEST_F(IOScheduling, ManyTransfersFlyAtOnceWhenAllowed)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerDeferred, 4096, 256 * 1024)), 0);
    ASSERT_TRUE(m_resolver.AddFile(1, 60000));
    m_deferred.Hold(true);
    CAuAutomaticStream* stream = nullptr;
    ASSERT_EQ(m_manager->CreateAutomaticStream(1, nullptr, Heuristics(100), nullptr, &stream, true), kAuSuccess);
    stream->Start();
    // 380 ms at 100 bytes per ms: 38,000 bytes, in up to 8 transfers of 4,096.
    ASSERT_TRUE(m_deferred.WaitQueued(8));
    EXPECT_EQ(stream->InFlightCount(), 8u);
    m_deferred.Hold(false);
    Drain(stream, 1, 60000);
    stream->Destroy();
}

// Waits until the device's thread sleeps in its wait for a slot (or a signal, or memory): false after a minute.
bool WaitParked(const CAuIODevice* device)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!device->Parked())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The fixture for a device of 4 transfers at once (the thread waits, once all 4 fly, until 2 are free) whose hook is
// held with all 4 queued and the thread asleep: one stream of 60,000 bytes that asks for 10 granules of 4,096.
class IOCompletionIssue : public AuStreamFixture
{
protected:
    void SetUp() override
    {
        AuStreamFixture::SetUp();
        AuIODeviceSettings settings = DeviceSettings(kAuSchedulerDeferred, 4096, 256 * 1024);
        settings.maxConcurrentTransfers = 4;
        ASSERT_EQ(MakeDevice(settings), 0);
        ASSERT_TRUE(m_resolver.AddFile(1, 60000));
        m_deferred.Hold(true);
        ASSERT_EQ(m_manager->CreateAutomaticStream(1, nullptr, Heuristics(100), nullptr, &m_stream, true), kAuSuccess);
        m_stream->Start();
        ASSERT_TRUE(m_deferred.WaitQueued(4));
        m_device = m_manager->Device(0);
        ASSERT_TRUE(WaitParked(m_device));
    }
    CAuAutomaticStream* m_stream = nullptr;
    const CAuIODevice* m_device = nullptr;
};

TEST_F(IOCompletionIssue, ACompletionIssuesTheNextTransferWhileTheThreadSleeps)
{
    // One transfer ends, leaving 3 in flight (above the thread's refill mark): the completing hook thread issues the
    // next granule itself, and the thread sleeps on: the device gives it no notice. (Its sleeps are not counted:
    // a condition variable's wait may end without a notice, and the thread then finds nothing to do.)
    const u64 notices = m_device->Notices();
    m_deferred.Step();
    ASSERT_TRUE(m_deferred.WaitLogged(5));
    {
        std::lock_guard hold(m_deferred.mutex);
        EXPECT_TRUE(m_deferred.IsWorker(m_deferred.issuers[4]));
        EXPECT_EQ(m_deferred.log[4].first, 4u * 4096);
    }
    EXPECT_TRUE(m_device->Parked());
    EXPECT_EQ(m_device->Notices(), notices);
    // Everything still arrives in order, each granule read once.
    m_deferred.Hold(false);
    Drain(m_stream, 1, 60000);
    {
        std::lock_guard hold(m_deferred.mutex);
        EXPECT_EQ(m_deferred.log.size(), (60000u + 4095) / 4096);
    }
    m_stream->Destroy();
}

TEST_F(IOCompletionIssue, ARefusedIssueFromACompletionFailsTheStream)
{
    // The hook refuses the transfer the completing thread issues: the stream fails, the transfers still in flight
    // end, and the device goes down cleanly at tear-down.
    {
        std::lock_guard hold(m_deferred.mutex);
        m_deferred.refuse = true;
    }
    m_deferred.Step();
    AuResult result = kAuDataReady;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (result != kAuFail && std::chrono::steady_clock::now() < until)
    {
        void* data = nullptr;
        u32 size = 0;
        result = m_stream->GetBuffer(&data, &size, false);
        if (size)
            m_stream->ReleaseBuffer();
        std::this_thread::yield();
    }
    EXPECT_EQ(result, kAuFail);
    {
        std::lock_guard hold(m_deferred.mutex);
        ASSERT_EQ(m_deferred.issuers.size(), 5u);
        EXPECT_TRUE(m_deferred.IsWorker(m_deferred.issuers[4]));
    }
    m_deferred.Hold(false);
    m_stream->Destroy();
}

TEST(StreamingWaitEvent, AWaiterIsWokenWhetherItArrivesBeforeOrAfterThePost)
{
    // A setter posts under its own lock and wakes after letting go of it. Each case sets the event with one waiter
    // asleep before the post, or arriving between the post and the wake, or after both; every waiter must return
    // set, and only a sleeper counted by the post asks for the wake.
    enum class EArrives { BeforePost, BetweenPostAndWake, AfterWake };
    for (const EArrives arrives : {EArrives::BeforePost, EArrives::BetweenPostAndWake, EArrives::AfterWake})
    {
        SCOPED_TRACE(static_cast<int>(arrives));
        CAuWaitEvent event;
        std::atomic<int> returned{-1};
        std::thread waiter;
        const auto startWaiter = [&] {
            waiter = std::thread([&] { returned = event.WaitFor(kAuTestWaitLimit) ? 1 : 0; });
        };
        if (arrives == EArrives::BeforePost)
        {
            startWaiter();
            EXPECT_TRUE(AuWaitUntil([&] { return event.Sleepers() == 1; }));
        }
        const bool wake = event.Post();
        EXPECT_EQ(wake, arrives == EArrives::BeforePost);
        if (arrives == EArrives::BetweenPostAndWake)
        {
            // It sees the event set and returns without sleeping, the wake not made yet.
            startWaiter();
            EXPECT_TRUE(AuWaitUntil([&] { return returned.load() >= 0; }));
        }
        if (wake)
            event.WakeSleepers();
        if (arrives == EArrives::AfterWake)
            startWaiter();
        waiter.join();
        EXPECT_EQ(returned.load(), 1);
        EXPECT_EQ(event.Sleepers(), 0u);
    }
}

// A deferred hook whose transfers the test completes by hand, on threads of its choosing. While the gate is shut, a
// transfer issued from inside a completion (or, when asked, one issued elsewhere instead) stops at the hook until the
// gate opens (the issuing thread then sits in the middle of its issue).
class CHandCompletedHook final : public AU::StreamMgr::IAuIOHookDeferred
{
public:
    AuResult CloseFile(AuStreamFileDesc* desc) override
    {
        return close(static_cast<int>(desc->handle)) == 0 ? kAuSuccess : kAuFail;
    }
    u32 GetBlockSize(AuStreamFileDesc*) override { return 1; }
    AuResult ReadAsync(AuStreamFileDesc* desc, const AuTransferHeuristics&, AuTransferInfo* info) override
    {
        std::unique_lock hold(m_mutex);
        m_queue.push_back({desc, info});
        m_issuers.push_back(std::this_thread::get_id());
        if (t_completing != m_gateHoldsOthers && m_gateShut)
        {
            ++m_held;
            m_changed.notify_all();
            m_changed.wait(hold, [&] { return !m_gateShut; });
        }
        m_changed.notify_all();
        return kAuSuccess;
    }
    AuResult WriteAsync(AuStreamFileDesc*, const AuTransferHeuristics&, AuTransferInfo*) override { return kAuFail; }
    void CancelTransfers(AuStreamFileDesc*, AuTransferInfo*, bool*) override {}

    // Completes the oldest transfer on this thread: false when none is queued.
    bool CompleteOldest()
    {
        SRequest request{};
        {
            std::lock_guard hold(m_mutex);
            if (m_queue.empty())
                return false;
            request = m_queue.front();
            m_queue.pop_front();
        }
        const AuResult result = ReadFile(request.desc, request.info, request.info->buffer, -1);
        t_completing = true;
        request.info->callback(request.info, result);
        t_completing = false;
        return true;
    }
    void ShutGate(bool shut, bool holdsOthers = false)
    {
        {
            std::lock_guard hold(m_mutex);
            m_gateShut = shut;
            m_gateHoldsOthers = holdsOthers;
        }
        m_changed.notify_all();
    }
    // Waits until count issues stopped at the gate in all: false after the wait limit.
    bool WaitHeld(u32 count)
    {
        std::unique_lock hold(m_mutex);
        return m_changed.wait_for(hold, kAuTestWaitLimit, [&] { return m_held >= count; });
    }
    size_t Queued()
    {
        std::lock_guard hold(m_mutex);
        return m_queue.size();
    }
    std::vector<std::thread::id> Issuers()
    {
        std::lock_guard hold(m_mutex);
        return m_issuers;
    }

private:
    struct SRequest
    {
        AuStreamFileDesc* desc;
        AuTransferInfo* info;
    };
    static inline thread_local bool t_completing = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<SRequest> m_queue;
    std::vector<std::thread::id> m_issuers;
    bool m_gateShut = false;
    bool m_gateHoldsOthers = false;
    u32 m_held = 0;
};

class IOCompletionsMeeting : public AuStreamFixture
{
protected:
    void TearDown() override
    {
        // Whatever is still in flight ends, so that the device can go.
        if (m_stream)
            m_stream->Destroy();
        m_hook.ShutGate(false);
        while (m_hook.CompleteOldest())
        {
        }
        AuStreamFixture::TearDown();
    }
    // A deferred device of 4 transfers at once, and a stream over a 60,000-byte file started on it: the device once
    // all 4 fly and its thread sleeps waiting for free slots (null when that does not happen in time).
    const CAuIODevice* StartFourInFlight()
    {
        AuIODeviceSettings settings = DeviceSettings(kAuSchedulerDeferred, 4096, 256 * 1024);
        settings.maxConcurrentTransfers = 4;
        if (AU::StreamMgr::CreateDevice(settings, &m_hook) != 0)
            return nullptr;
        m_resolver.deviceId = 0;
        if (!m_resolver.AddFile(1, 60000) ||
            m_manager->CreateAutomaticStream(1, nullptr, Heuristics(100), nullptr, &m_stream, true) != kAuSuccess)
            return nullptr;
        m_stream->Start();
        const CAuIODevice* device = m_manager->Device(0);
        if (!AuWaitUntil([&] { return m_hook.Queued() == 4; }) || !WaitParked(device))
            return nullptr;
        return device;
    }
    CHandCompletedHook m_hook;
    CAuAutomaticStream* m_stream = nullptr;
};

TEST_F(IOCompletionsMeeting, ACompletionMeetingAnotherOnesIssueLeavesItsSlotToIt)
{
    // 4 transfers at once (the thread waits, once all fly, until 2 are free). Two transfers end at once on two
    // threads: the first issues from its completion and is held at the hook in the middle of it; the second finds
    // it issuing. Once let go, the first issues into the second's slot too: all 4 fly again, and the sleeping thread
    // was not woken for either.
    const CAuIODevice* device = StartFourInFlight();
    ASSERT_NE(device, nullptr);
    const u64 notices = device->Notices();

    m_hook.ShutGate(true);
    std::thread first([&] { m_hook.CompleteOldest(); });
    ASSERT_TRUE(m_hook.WaitHeld(1));
    const std::thread::id firstId = first.get_id();
    ASSERT_TRUE(m_hook.CompleteOldest());
    m_hook.ShutGate(false);
    first.join();

    EXPECT_EQ(m_hook.Queued(), 4u);
    EXPECT_EQ(device->TransfersInFlight(), 4u);
    const std::vector<std::thread::id> issuers = m_hook.Issuers();
    ASSERT_EQ(issuers.size(), 6u);
    EXPECT_EQ(issuers[4], firstId);
    EXPECT_EQ(issuers[5], firstId);
    EXPECT_TRUE(device->Parked());
    EXPECT_EQ(device->Notices(), notices);
}

TEST_F(IOCompletionsMeeting, TransfersEndingWhileACompletionIssuesLeaveTheSleepingThreadAsleep)
{
    // 4 transfers at once (the thread, once all fly, waits until 2 are free). One transfer ends and its thread is
    // held at the hook in the middle of its issue; two more end meanwhile, bringing the count down to 2. Once let
    // go, the issuing thread fills both slots: the I/O thread, asleep, is not woken for slots it would find taken.
    const CAuIODevice* device = StartFourInFlight();
    ASSERT_NE(device, nullptr);
    const u64 notices = device->Notices();

    m_hook.ShutGate(true);
    std::thread first([&] { m_hook.CompleteOldest(); });
    ASSERT_TRUE(m_hook.WaitHeld(1));
    const std::thread::id firstId = first.get_id();
    ASSERT_TRUE(m_hook.CompleteOldest());
    ASSERT_TRUE(m_hook.CompleteOldest());
    EXPECT_EQ(device->TransfersInFlight(), 2u);
    // Time for a wake, had one been made, to reach the thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_hook.ShutGate(false);
    first.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    EXPECT_EQ(device->TransfersInFlight(), 4u);
    EXPECT_EQ(m_hook.Queued(), 4u);
    const std::vector<std::thread::id> issuers = m_hook.Issuers();
    ASSERT_EQ(issuers.size(), 7u);
    for (size_t i = 4; i < issuers.size(); ++i)
    {
        EXPECT_EQ(issuers[i], firstId) << i;
    }
    EXPECT_TRUE(device->Parked());
    EXPECT_EQ(device->Notices(), notices);
}

TEST_F(IOCompletionsMeeting, TheSleepingThreadIssuesOnceOnlyTheHeldIssuersTransferIsLeft)
{
    // 4 transfers at once (the thread, once all fly, waits until 2 are free). One transfer ends and its thread is
    // held at the hook in the middle of its issue, as a thread that lost its core would be. The three others end
    // meanwhile: the hook has nothing left to read but the held thread's transfer, and the I/O thread, woken, issues
    // beside it into the slots free of it (the held issue keeps its slot reserved until it returns). Once it is let
    // go, the last slot is filled too (by either thread).
    const CAuIODevice* device = StartFourInFlight();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->StallWakes(), 0u);

    m_hook.ShutGate(true);
    std::thread first([&] { m_hook.CompleteOldest(); });
    ASSERT_TRUE(m_hook.WaitHeld(1));
    const std::thread::id firstId = first.get_id();
    for (u32 i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(m_hook.CompleteOldest()) << i;
    }
    const bool issuedBeside = AuWaitUntil([&] { return m_hook.Queued() == 3; });
    m_hook.ShutGate(false);
    first.join();

    EXPECT_TRUE(issuedBeside);
    EXPECT_EQ(device->StallWakes(), 1u);
    ASSERT_TRUE(AuWaitUntil([&] { return m_hook.Queued() == 4; }));
    EXPECT_EQ(device->TransfersInFlight(), 4u);
    const std::vector<std::thread::id> issuers = m_hook.Issuers();
    ASSERT_EQ(issuers.size(), 8u);
    EXPECT_EQ(issuers[4], firstId);
    EXPECT_EQ(issuers[5], issuers[0]);
    EXPECT_EQ(issuers[6], issuers[0]);
}

TEST_F(IOCompletionsMeeting, CompletionsIssueWhileTheThreadIsHeldInItsOwnIssue)
{
    // 4 transfers at once. The I/O thread's first issue is held at the hook in the middle of the call (its
    // transfer already queued), as a thread that lost its core would be. That transfer ends: the completing thread
    // fills every slot but the one the thread still holds. Let go, the thread issues into that last one.
    // (The gate holds issues made outside completions only.)
    AuIODeviceSettings settings = DeviceSettings(kAuSchedulerDeferred, 4096, 256 * 1024);
    settings.maxConcurrentTransfers = 4;
    ASSERT_EQ(AU::StreamMgr::CreateDevice(settings, &m_hook), 0);
    m_resolver.deviceId = 0;
    ASSERT_TRUE(m_resolver.AddFile(1, 60000));
    m_hook.ShutGate(true, true);
    ASSERT_EQ(m_manager->CreateAutomaticStream(1, nullptr, Heuristics(100), nullptr, &m_stream, true), kAuSuccess);
    m_stream->Start();
    ASSERT_TRUE(m_hook.WaitHeld(1));
    ASSERT_EQ(m_hook.Queued(), 1u);
    const CAuIODevice* device = m_manager->Device(0);

    ASSERT_TRUE(m_hook.CompleteOldest());
    EXPECT_EQ(m_hook.Queued(), 3u);
    std::vector<std::thread::id> issuers = m_hook.Issuers();
    ASSERT_EQ(issuers.size(), 4u);
    for (size_t i = 1; i < issuers.size(); ++i)
    {
        EXPECT_EQ(issuers[i], std::this_thread::get_id()) << i;
    }

    m_hook.ShutGate(false);
    ASSERT_TRUE(AuWaitUntil([&] { return m_hook.Queued() == 4; }));
    EXPECT_EQ(device->TransfersInFlight(), 4u);
    issuers = m_hook.Issuers();
    ASSERT_EQ(issuers.size(), 5u);
    EXPECT_NE(issuers[4], std::this_thread::get_id());
    EXPECT_EQ(issuers[4], issuers[0]);
}

// Opens files as the test resolver does, but holds the I/O thread's open of one file (the thread opens a file
// whose stream was made without waiting for it) until let go. Made the manager's resolver for its life.
class CGatedResolver final : public AU::StreamMgr::IAuFileLocationResolver
{
public:
    CGatedResolver(CTestResolver& files, u32 gatedId) : m_files(files), m_gatedId(gatedId)
    {
        AU::StreamMgr::SetFileLocationResolver(this);
    }
    ~CGatedResolver() override
    {
        Open();
        std::unique_lock hold(m_mutex);
        m_changed.wait(hold, [&] { return m_inside == 0; });
        AU::StreamMgr::SetFileLocationResolver(&m_files);
    }
    AuResult OpenById(u32 fileId, u32 openMode, AuFileOpenFlags* flags, bool* synchronous, AuStreamFileDesc* desc) override
    {
        if (fileId == m_gatedId && *synchronous)
        {
            std::unique_lock hold(m_mutex);
            ++m_inside;
            ++m_held;
            m_changed.notify_all();
            m_changed.wait(hold, [&] { return m_open; });
            hold.unlock();
            const AuResult result = m_files.OpenById(fileId, openMode, flags, synchronous, desc);
            hold.lock();
            --m_inside;
            m_changed.notify_all();
            return result;
        }
        return m_files.OpenById(fileId, openMode, flags, synchronous, desc);
    }
    AuResult OpenByName(const wchar_t*, u32, AuFileOpenFlags*, bool*, AuStreamFileDesc*) override { return kAuFail; }
    // Waits until the gated open has begun: false after the wait limit.
    bool WaitHeld()
    {
        std::unique_lock hold(m_mutex);
        return m_changed.wait_for(hold, kAuTestWaitLimit, [&] { return m_held > 0; });
    }
    void Open()
    {
        {
            std::lock_guard hold(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    CTestResolver& m_files;
    const u32 m_gatedId;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    u32 m_held = 0;
    u32 m_inside = 0;
};

TEST_F(IOCompletionsMeeting, CompletionsGoOnIssuingWhileTheThreadOpensAFile)
{
    // 4 transfers at once, all flying for one stream, when a second stream made without waiting for its file
    // starts asking. The next transfer to end leaves its slot to the thread, which opens that file, and the
    // resolver keeps it there. Meanwhile transfers that end are replaced at once by the completing thread, every
    // free slot filled, for the stream already open. Once the file is open, the new stream (starving) is served
    // first.
    AuIODeviceSettings settings = DeviceSettings(kAuSchedulerDeferred, 4096, 256 * 1024);
    settings.maxConcurrentTransfers = 4;
    ASSERT_EQ(AU::StreamMgr::CreateDevice(settings, &m_hook), 0);
    m_resolver.deviceId = 0;
    m_resolver.deferOpens = true;
    ASSERT_TRUE(m_resolver.AddFile(1, 60000));
    ASSERT_TRUE(m_resolver.AddFile(2, 60000));
    CGatedResolver gated(m_resolver, 2);
    ASSERT_EQ(m_manager->CreateAutomaticStream(1, nullptr, Heuristics(100), nullptr, &m_stream, true), kAuSuccess);
    m_stream->Start();
    ASSERT_TRUE(AuWaitUntil([&] { return m_hook.Queued() == 4; }));
    const CAuIODevice* device = m_manager->Device(0);
    ASSERT_TRUE(WaitParked(device));
    CAuAutomaticStream* late = nullptr;
    ASSERT_EQ(m_manager->CreateAutomaticStream(2, nullptr, Heuristics(100), nullptr, &late, false), kAuSuccess);
    // Let go of the open and give the stream up, whatever happens below, before the resolver goes.
    const struct SLetGo
    {
        CGatedResolver& gated;
        CAuAutomaticStream* stream;
        ~SLetGo()
        {
            gated.Open();
            stream->Destroy();
        }
    } letGo{gated, late};
    late->Start();

    ASSERT_TRUE(m_hook.CompleteOldest());
    ASSERT_TRUE(gated.WaitHeld());
    EXPECT_EQ(m_hook.Queued(), 3u);
    ASSERT_TRUE(m_hook.CompleteOldest());
    EXPECT_EQ(m_hook.Queued(), 4u);
    ASSERT_TRUE(m_hook.CompleteOldest());
    EXPECT_EQ(m_hook.Queued(), 4u);
    EXPECT_EQ(device->TransfersInFlight(), 4u);
    const std::vector<std::thread::id> issuers = m_hook.Issuers();
    ASSERT_EQ(issuers.size(), 7u);
    for (size_t i = 4; i < issuers.size(); ++i)
    {
        EXPECT_EQ(issuers[i], std::this_thread::get_id()) << i;
    }
    EXPECT_EQ(late->InFlightCount(), 0u);

    gated.Open();
    ASSERT_TRUE(AuWaitUntil([&] { return device->Parked(); }));
    ASSERT_TRUE(m_hook.CompleteOldest());
    EXPECT_EQ(late->InFlightCount(), 1u);
    EXPECT_EQ(m_hook.Queued(), 4u);
}

TEST_F(IOScheduling, TransfersReadAtOnceBySeveralThreadsCompleteInAnyOrder)
{
    // A hook of 4 readers completes the device's 8 transfers in whatever order its threads finish them, several
    // of one stream among them; every stream still hands its bytes over in order.
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerDeferred, 4096, 512 * 1024), 4), 0);
    constexpr u32 kStreams = 6;
    constexpr u32 kSize = 150000;
    CAuAutomaticStream* streams[kStreams] = {};
    for (u32 i = 0; i < kStreams; ++i)
    {
        ASSERT_TRUE(m_resolver.AddFile(i + 1, kSize));
        ASSERT_EQ(m_manager->CreateAutomaticStream(i + 1, nullptr, Heuristics(10000), nullptr, &streams[i], true),
                  kAuSuccess);
        streams[i]->Start();
    }
    for (u32 i = 0; i < kStreams; ++i)
        Drain(streams[i], i + 1, kSize);
    EXPECT_GT(m_manager->Device(0)->PeakTransfersInFlight(), 1u);
    EXPECT_LE(m_manager->Device(0)->PeakTransfersInFlight(), 8u);
    {
        std::lock_guard hold(m_parallel->mutex);
        EXPECT_EQ(m_parallel->log.size(), kStreams * ((kSize + 4095) / 4096)) << "each granule read once";
    }
    for (CAuAutomaticStream* stream : streams)
        stream->Destroy();
}

TEST_F(IOScheduling, StreamsHoldingEqualDataAreServedInTurn)
{
    // One transfer at a time, each completed on its own. Three streams of one rate start empty and are served in
    // the order they started; then each holds one buffer, and the one whose last transfer is oldest goes first: all
    // three in turn, rather than the newest again while the older ones drain.
    AuIODeviceSettings settings = DeviceSettings(kAuSchedulerDeferred, 4096, 6 * 4096);
    settings.maxConcurrentTransfers = 1;
    ASSERT_EQ(MakeDevice(settings), 0);
    m_deferred.Hold(true);
    CAuAutomaticStream* streams[3] = {};
    for (u32 i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(m_resolver.AddFile(i + 1, 40960));
        ASSERT_EQ(m_manager->CreateAutomaticStream(i + 1, nullptr, Heuristics(1000), nullptr, &streams[i], true),
                  kAuSuccess);
        streams[i]->Start();
    }
    for (size_t done = 0; done < 6; ++done)
    {
        ASSERT_TRUE(m_deferred.WaitLogged(done + 1));
        m_deferred.Step();
    }
    std::vector<u32> served;
    {
        std::lock_guard hold(m_deferred.mutex);
        for (const u64 handle : m_deferred.handles)
            for (u32 i = 0; i < 3; ++i)
                if (streams[i]->Descriptor()->handle == handle)
                    served.push_back(i);
    }
    EXPECT_EQ(served, (std::vector<u32>{0, 1, 2, 0, 1, 2}));
    m_deferred.Hold(false);
    for (CAuAutomaticStream* stream : streams)
        stream->Destroy();
}

TEST_F(IOScheduling, TheStreamWhoseDataRunsOutSoonerIsServedFirst)
{
    // One transfer at a time, each completed on its own; the client takes nothing. A reads at 1,000 bytes per ms and
    // B at 100: a granule of 4,096 lasts A 4.096 ms and B 40.96. Both start empty (A first, so A goes first, then B),
    // then A is served until its 10 granules last as long as B's one, where the tie goes to B, whose last transfer
    // is older.
    AuIODeviceSettings settings = DeviceSettings(kAuSchedulerDeferred, 4096, 16 * 4096);
    settings.maxConcurrentTransfers = 1;
    ASSERT_EQ(MakeDevice(settings), 0);
    m_deferred.Hold(true);
    CAuAutomaticStream* streams[2] = {};
    const f32 throughputs[2] = {1000, 100};
    for (u32 i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(m_resolver.AddFile(i + 1, 60000));
        ASSERT_EQ(m_manager->CreateAutomaticStream(i + 1, nullptr, Heuristics(throughputs[i]), nullptr, &streams[i],
                                                   true),
                  kAuSuccess);
        streams[i]->Start();
    }
    for (size_t done = 0; done < 12; ++done)
    {
        ASSERT_TRUE(m_deferred.WaitLogged(done + 1));
        m_deferred.Step();
    }
    std::vector<u32> served;
    {
        std::lock_guard hold(m_deferred.mutex);
        // The first 12 (the 13th may come in meanwhile).
        for (size_t n = 0; n < 12; ++n)
            for (u32 i = 0; i < 2; ++i)
                if (streams[i]->Descriptor()->handle == m_deferred.handles[n])
                    served.push_back(i);
    }
    EXPECT_EQ(served, (std::vector<u32>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    m_deferred.Hold(false);
    for (CAuAutomaticStream* stream : streams)
        stream->Destroy();
}

TEST_F(IOScheduling, StandardReadsGoOnWithoutIOMemory)
{
    // One 4 KiB view of I/O memory: the first automatic stream holds it.
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerBlocking, 4096, 4096)), 0);
    ASSERT_TRUE(m_resolver.AddFile(1, 60000));
    ASSERT_TRUE(m_resolver.AddFile(2, 60000));
    CAuAutomaticStream* holder = nullptr;
    ASSERT_EQ(m_manager->CreateAutomaticStream(1, nullptr, Heuristics(1000), nullptr, &holder, true), kAuSuccess);
    holder->Start();
    void* data = nullptr;
    u32 size = 0;
    ASSERT_EQ(holder->GetBuffer(&data, &size, true), kAuDataReady);
    CAuAutomaticStream* starved = nullptr;
    ASSERT_EQ(m_manager->CreateAutomaticStream(2, nullptr, Heuristics(1000), nullptr, &starved, true), kAuSuccess);
    starved->Start();
    CAuStandardStream* standard = nullptr;
    ASSERT_EQ(m_manager->CreateStandardStream(2, nullptr, 0, &standard, true), kAuSuccess);
    std::vector<u8> buffer(20000);
    u32 got = 0;
    ASSERT_EQ(standard->Read(buffer.data(), 20000, true, 50, 0, &got), kAuSuccess);
    EXPECT_EQ(buffer[19999], StreamByte(2, 19999));
    u32 bytes = 0;
    EXPECT_EQ(starved->QueryBufferingStatus(&bytes), kAuNoMoreData) << "out of I/O memory";
    // Memory given back lets the starved stream go on.
    holder->ReleaseBuffer();
    holder->Destroy();
    EXPECT_EQ(starved->GetBuffer(&data, &size, true), kAuDataReady);
    EXPECT_EQ(static_cast<u8*>(data)[0], StreamByte(2, 0));
    starved->ReleaseBuffer();
    starved->Destroy();
    standard->Destroy();
}

TEST_F(IOScheduling, AClientGivingBackOneBufferAtATimeStillGetsTheNext)
{
    // Two 4 KiB views of I/O memory for streams that want far more, on a device allowing 8 transfers: the I/O thread
    // runs out of memory at every turn and each buffer given back returns a single view. A client that waits for
    // its data, and one that polls for it without waiting, still read the whole file.
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerDeferred, 4096, 8192)), 0);
    ASSERT_TRUE(m_resolver.AddFile(1, 60000));
    ASSERT_TRUE(m_resolver.AddFile(2, 60000));
    CAuAutomaticStream* waiting = nullptr;
    ASSERT_EQ(m_manager->CreateAutomaticStream(1, nullptr, Heuristics(1000), nullptr, &waiting, true), kAuSuccess);
    waiting->Start();
    Drain(waiting, 1, 60000);
    waiting->Destroy();

    CAuAutomaticStream* polling = nullptr;
    ASSERT_EQ(m_manager->CreateAutomaticStream(2, nullptr, Heuristics(1000), nullptr, &polling, true), kAuSuccess);
    polling->Start();
    u64 position = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    AuResult result = kAuNoDataReady;
    while (result != kAuNoMoreData && std::chrono::steady_clock::now() < limit)
    {
        void* data = nullptr;
        u32 size = 0;
        result = polling->GetBuffer(&data, &size, false);
        if (!size)
            continue;
        ASSERT_EQ(static_cast<const u8*>(data)[0], StreamByte(2, position));
        position += size;
        ASSERT_EQ(polling->ReleaseBuffer(), kAuSuccess);
    }
    EXPECT_EQ(position, 60000u) << "the polling client read the whole file";
    polling->Destroy();
}

TEST_F(IOScheduling, StreamsOfOneFileShareCachedViews)
{
    AuIODeviceSettings settings = DeviceSettings(kAuSchedulerDeferred, 4096, 256 * 1024);
    settings.useStreamCache = 1;
    ASSERT_EQ(MakeDevice(settings), 0);
    ASSERT_TRUE(m_resolver.AddFile(1, 12000));
    AuFileOpenFlags flags{};
    flags.cacheId = 77;
    CAuAutomaticStream* first = nullptr;
    ASSERT_EQ(m_manager->CreateAutomaticStream(1, &flags, Heuristics(1000), nullptr, &first, true), kAuSuccess);
    first->Start();
    Drain(first, 1, 12000);
    first->Destroy();
    const size_t reads = m_deferred.log.size();
    CAuAutomaticStream* second = nullptr;
    ASSERT_EQ(m_manager->CreateAutomaticStream(1, &flags, Heuristics(1000), nullptr, &second, true), kAuSuccess);
    second->Start();
    Drain(second, 1, 12000);
    second->Destroy();
    std::lock_guard hold(m_deferred.mutex);
    EXPECT_EQ(m_deferred.log.size(), reads) << "the second stream read nothing";
}

TEST_F(IOScheduling, WithoutTheCacheReleasedViewsAreGone)
{
    ASSERT_EQ(MakeDevice(DeviceSettings(kAuSchedulerDeferred, 4096, 256 * 1024)), 0);
    ASSERT_TRUE(m_resolver.AddFile(1, 12000));
    AuFileOpenFlags flags{};
    flags.cacheId = 77;
    for (int pass = 0; pass < 2; ++pass)
    {
        CAuAutomaticStream* stream = nullptr;
        ASSERT_EQ(m_manager->CreateAutomaticStream(1, &flags, Heuristics(1000), nullptr, &stream, true), kAuSuccess);
        stream->Start();
        Drain(stream, 1, 12000);
        stream->Destroy();
    }
    std::lock_guard hold(m_deferred.mutex);
    EXPECT_EQ(m_deferred.log.size(), 6u);
    EXPECT_EQ(m_manager->Device(0)->Memory().AllocatedBytes(), 0u);
}

// Holds the thread whose transfer just joined another stream's fill, once the device has let go of its thread lock,
// until that fill has ended: the joining side then goes on with a transfer the fill has already completed.
struct SFillEndsAtTheJoin
{
    static inline CDeferredHook* hook = nullptr;
    static inline CAuIODevice* device = nullptr;
    static inline std::atomic<u32> joins{0};
    static inline std::atomic<bool> ended{false};
    static void OnJoined(const AuStreamTransfer* transfer)
    {
        hook->Step();
        // The fill's completion clears the view's mark under the thread lock, then completes the transfers it serves.
        ended = AuWaitUntil([&] {
            std::lock_guard hold(device->ThreadLock());
            return transfer->view->inTransfer == nullptr;
        });
        joins.fetch_add(1);
    }
    SFillEndsAtTheJoin(CDeferredHook* deferred, CAuIODevice* on)
    {
        hook = deferred;
        device = on;
        joins = 0;
        ended = false;
        CAuIODevice::s_onJoinedFill.store(&OnJoined, std::memory_order_release);
    }
    ~SFillEndsAtTheJoin() { CAuIODevice::s_onJoinedFill.store(nullptr, std::memory_order_release); }
};

// Whether the second stream's transfer joins the fill through its client's look at the cache (else on the I/O
// thread, which prepares it for the started stream).
class IOJoinedFill : public AuStreamFixture, public testing::WithParamInterface<bool>
{
};

TEST_P(IOJoinedFill, ATransferJoiningAFillThatEndsAtOnceIsCompletedOnlyByIt)
{
    // One view of a 4,096-byte file: the first stream's read of it is held at the hook; the second stream finds the
    // view in the cache still being filled and joins that fill, which ends before the joining side goes on. The
    // fill completes the second stream's transfer once: nothing is left counted in flight (a second completion
    // would count one transfer too few), and each stream reads the file whole from the one read.
    const bool byClient = GetParam();
    AuIODeviceSettings settings = DeviceSettings(kAuSchedulerDeferred, 4096, 256 * 1024);
    settings.useStreamCache = 1;
    ASSERT_EQ(MakeDevice(settings), 0);
    CAuIODevice* device = m_manager->Device(0);
    ASSERT_TRUE(m_resolver.AddFile(1, 4096));
    AuFileOpenFlags flags{};
    flags.cacheId = 77;
    m_deferred.Hold(true);
    CAuAutomaticStream* filling = nullptr;
    ASSERT_EQ(m_manager->CreateAutomaticStream(1, &flags, Heuristics(1.0f), nullptr, &filling, true), kAuSuccess);
    filling->Start();
    ASSERT_TRUE(m_deferred.WaitQueued(1));
    ASSERT_TRUE(WaitParked(device));
    const u64 idleWaits = m_deferred.idleWaits.load();

    const SFillEndsAtTheJoin gate(&m_deferred, device);
    CAuAutomaticStream* joining = nullptr;
    ASSERT_EQ(m_manager->CreateAutomaticStream(1, &flags, Heuristics(1.0f), nullptr, &joining, true), kAuSuccess);
    if (byClient)
    {
        void* data = nullptr;
        u32 size = 0;
        const AuResult result = joining->GetBuffer(&data, &size, false);
        EXPECT_TRUE(result == kAuNoDataReady || result == kAuNoMoreData) << result;
        EXPECT_EQ(size, 0u) << "the data come with the fill, not from this look";
    }
    else
    {
        joining->Start();
    }
    ASSERT_TRUE(AuWaitUntil([] { return SFillEndsAtTheJoin::joins.load() == 1; }));
    EXPECT_TRUE(SFillEndsAtTheJoin::ended.load());
    // The hook's worker is done with the fill's completion, and the I/O thread with its issue.
    ASSERT_TRUE(AuWaitUntil([&] { return m_deferred.idleWaits.load() > idleWaits; }));
    ASSERT_TRUE(WaitParked(device));
    EXPECT_EQ(device->TransfersInFlight(), 0u);

    m_deferred.Hold(false);
    EXPECT_EQ(Drain(joining, 1, 4096), 4096u);
    EXPECT_EQ(Drain(filling, 1, 4096), 4096u);
    {
        std::lock_guard hold(m_deferred.mutex);
        EXPECT_EQ(m_deferred.log.size(), 1u);
    }
    joining->Destroy();
    filling->Destroy();
}

INSTANTIATE_TEST_SUITE_P(IOScheduling, IOJoinedFill, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThroughTheClientsLook" : "OnTheIOThread";
                         });
} // namespace
} // namespace NZyrEngine
