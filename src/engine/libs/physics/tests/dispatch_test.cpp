#include "physics/ph_dispatch.h"

#include "containers/shared_registry.h"
#include "containers/symbol64.h"
#include "memory/ring_buffer.h"
#include "physics/tests/thread_ring.h"
#include "os/task_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
class CDispatchTest : public ::testing::Test
{
protected:
    void Start(u32 workers)
    {
        Stop();
        m_kernel = std::make_unique<CTaskScheduler>();
        ASSERT_EQ(m_kernel->Init(1024, 256, 256, 64, workers, true), kOk);
        SetTaskScheduler(m_kernel.get());
    }
    void Stop()
    {
        if (m_kernel != nullptr)
        {
            EXPECT_EQ(m_kernel->GetLiveTaskCounters(), 0);
            SetTaskScheduler(nullptr);
            m_kernel->Shutdown();
            m_kernel.reset();
        }
    }
    void SetUp() override { ASSERT_TRUE(m_ring.ok); }
    void TearDown() override { Stop(); }

    // Fences placed in the thread's ring so far: one per spawned job.
    u32 Fences() const { return m_ring.ring.GetNextFenceId(); }

    CThreadRing m_ring;
    std::unique_ptr<CTaskScheduler> m_kernel;
};

// Counts the visits of every item and the threads that ran them.
struct SVisits
{
    explicit SVisits(u32 n) : counts(n) {}
    std::vector<std::atomic<u32>> counts;
    std::atomic<u32> total{0};
    std::atomic<u32> offCaller{0};
    std::thread::id caller = std::this_thread::get_id();

    bool EachOnce() const
    {
        for (const std::atomic<u32>& c : counts)
            if (c.load() != 1)
                return false;
        return true;
    }
};

// A loop body of 8 bytes: a pointer to its visit record.
struct SVisit
{
    SVisits* visits;
    void operator()(u32 i) const
    {
        visits->counts[i].fetch_add(1);
        visits->total.fetch_add(1);
        if (std::this_thread::get_id() != visits->caller)
            visits->offCaller.fetch_add(1);
        // Uneven work, so that several threads take part.
        volatile u32 spin = (i % 7) * 40;
        while (spin != 0)
            spin = spin - 1;
    }
};
} // namespace

TEST_F(CDispatchTest, ZeroCountSpawnsAndRunsNothing)
{
    Start(3);
    SVisits visits(1);
    const u32 fences = Fences();
    ParallelFor(m_kernel.get(), SVisit{&visits}, 0, 1, "ph|zone|test");
    std::atomic<u64> sync{0};
    std::atomic<i32> next{-5};
    ParallelForAsync(m_kernel.get(), SVisit{&visits}, &sync, &next, 0, 1, "ph|zone|test");
    EXPECT_EQ(visits.total.load(), 0u);
    EXPECT_EQ(Fences(), fences);
    EXPECT_EQ(next.load(), -5);
    EXPECT_EQ(sync.load(), 0u);
}

TEST_F(CDispatchTest, JobsAreCappedByChunksAndContexts)
{
    Start(4);
    ASSERT_EQ(m_kernel->GetContextCount(), 5u);
    const struct
    {
        u32 count;
        u32 chunk;
        u32 spawned;
    } cases[] = {{1, 1, 0}, {3, 1, 2}, {9, 4, 2}, {100, 1, 4}, {100, 50, 1}};
    for (const auto& c : cases)
    {
        SVisits visits(c.count);
        const u32 fences = Fences();
        ParallelFor(m_kernel.get(), SVisit{&visits}, c.count, c.chunk, "ph|zone|test");
        EXPECT_EQ(Fences() - fences, c.spawned) << c.count << "/" << c.chunk;
        EXPECT_TRUE(visits.EachOnce()) << c.count << "/" << c.chunk;
        // ParallelForAsync spawns one job more: the caller does not take part.
        std::atomic<u64> sync{0};
        std::atomic<i32> next{0};
        SVisits later(c.count);
        const u32 before = Fences();
        ParallelForAsync(m_kernel.get(), SVisit{&later}, &sync, &next, c.count, c.chunk, "ph|zone|test");
        EXPECT_EQ(Fences() - before, c.spawned + 1);
        WaitForPhaseCounter(&sync, "[test]");
        EXPECT_TRUE(later.EachOnce());
    }
}

TEST_F(CDispatchTest, EveryItemRunsOnceWithOneToManyWorkers)
{
    const u32 maxWorkers = std::thread::hardware_concurrency() > 4 ? 4 : 2;
    for (u32 workers = 1; workers <= maxWorkers; ++workers)
    {
        Start(workers);
        for (u32 chunk : {1u, 3u, 4u, 64u})
        {
            SVisits visits(5003);
            ParallelFor(m_kernel.get(), SVisit{&visits}, 5003, chunk, "ph|zone|test");
            ASSERT_TRUE(visits.EachOnce()) << workers << " workers, chunk " << chunk;
        }
        // Two loops on one counter are both done after the single wait.
        std::atomic<u64> sync{0};
        std::atomic<i32> nextA{0};
        std::atomic<i32> nextB{0};
        SVisits a(777);
        SVisits b(1500);
        ParallelForAsync(m_kernel.get(), SVisit{&a}, &sync, &nextA, 777, 1, "ph|zone|a");
        ParallelForAsync(m_kernel.get(), SVisit{&b}, &sync, &nextB, 1500, 4, "ph|zone|b");
        WaitForPhaseCounter(&sync, "[test]");
        EXPECT_TRUE(a.EachOnce());
        EXPECT_TRUE(b.EachOnce());
    }
}

TEST_F(CDispatchTest, HomedLoopsRunEveryItemOnceOnNoneToManyWorkers)
{
    // Counts and blocks: one item, fewer blocks than homes, a last block cut short, a block past the count, a
    // zero block (one item a block), many blocks a home.
    const struct
    {
        u32 count;
        u32 block;
    } cases[] = {{1, 1}, {3, 2}, {101, 8}, {50, 64}, {257, 0}, {5003, 3}};
    const u32 maxWorkers = std::thread::hardware_concurrency() > 4 ? 4 : 2;
    for (u32 workers = 0; workers <= maxWorkers; ++workers)
    {
        if (workers != 0)
            Start(workers);
        for (const auto& c : cases)
        {
            SVisits visits(c.count);
            HomedParallelFor(m_kernel.get(), SVisit{&visits}, c.count, c.block, "ph|zone|test");
            EXPECT_TRUE(visits.EachOnce()) << workers << " workers, " << c.count << "/" << c.block;
            if (workers == 0)
            {
                EXPECT_EQ(visits.offCaller.load(), 0u);
            }
            // The same items with homes given per item: all at one home (the others only help), in runs, each
            // item elsewhere, and homes past the last one (taken modulo the homes).
            using THome = u32 (*)(u32, u32);
            const THome homesOf[] = {[](u32, u32) { return 0u; }, [](u32 i, u32 h) { return (i / 7) % h; },
                                     [](u32 i, u32 h) { return h - 1 - i % h; }, [](u32 i, u32) { return i * 7919u; }};
            CArray<u32> lists;
            for (u32 k = 0; k < std::size(homesOf); ++k)
            {
                SVisits listed(c.count);
                ListedHomedParallelFor(m_kernel.get(), SVisit{&listed}, c.count, homesOf[k], c.block, &lists,
                                       "ph|zone|test");
                EXPECT_TRUE(listed.EachOnce()) << workers << " workers, " << c.count << "/" << c.block << ", homes " << k;
                if (workers == 0)
                {
                    EXPECT_EQ(listed.offCaller.load(), 0u);
                }
            }
        }
    }
}

TEST_F(CDispatchTest, DescendingHomedLoopsRunEveryItemOnceEachBlockLastFirst)
{
    // The cases of the ascending loop: one item, fewer blocks than homes, a last block cut short, a block past the
    // count, a zero block, many blocks a home.
    const struct
    {
        u32 count;
        u32 block;
    } cases[] = {{1, 1}, {3, 2}, {101, 8}, {50, 64}, {257, 0}, {5003, 3}};
    // Each thread's items in the order it ran them.
    struct SOrder
    {
        std::mutex* lock;
        std::map<std::thread::id, std::vector<u32>>* runs;
        SVisits* visits;
        void operator()(u32 i) const
        {
            SVisit{visits}(i);
            const std::lock_guard<std::mutex> hold(*lock);
            (*runs)[std::this_thread::get_id()].push_back(i);
        }
    };
    const u32 maxWorkers = std::thread::hardware_concurrency() > 4 ? 4 : 2;
    for (u32 workers = 0; workers <= maxWorkers; ++workers)
    {
        if (workers != 0)
            Start(workers);
        for (const auto& c : cases)
        {
            std::mutex lock;
            std::map<std::thread::id, std::vector<u32>> runs;
            SVisits visits(c.count);
            HomedParallelFor(m_kernel.get(), SOrder{&lock, &runs, &visits}, c.count, c.block, "ph|zone|test",
                             kPhLoopJobColour, true);
            EXPECT_TRUE(visits.EachOnce()) << workers << " workers, " << c.count << "/" << c.block;
            const u32 block = c.block != 0 ? c.block : 1;
            for (const auto& [thread, items] : runs)
                for (u64 k = 1; k < items.size(); ++k)
                {
                    if (items[k - 1] / block == items[k] / block)
                    {
                        EXPECT_EQ(items[k], items[k - 1] - 1) << workers << " workers, " << c.count << "/" << c.block;
                    }
                }
            if (workers == 0)
            {
                // One thread: the whole range from the last item down.
                ASSERT_EQ(runs.size(), 1u);
                const std::vector<u32>& items = runs.begin()->second;
                ASSERT_EQ(items.size(), c.count);
                for (u32 k = 0; k < c.count; ++k)
                    ASSERT_EQ(items[k], c.count - 1 - k) << c.count << "/" << c.block;
            }
        }
    }
}

TEST_F(CDispatchTest, TheSetsHomeBlockIsAPowerOfTwoThatStaysPutWhileTheSetGrowsALittle)
{
    // Chunk counts and a few more: none, fewer chunks than blocks wanted, a share just below and just above a
    // power of two, a large set.
    const struct
    {
        u32 chunks;
        u32 more;
    } cases[] = {{0, 3}, {7, 1}, {600, 20}, {1023, 0}, {4096, 100}, {100000, 5000}};
    for (u32 workers : {0u, 3u, 5u})
    {
        if (workers != 0)
            Start(workers);
        for (const auto& c : cases)
        {
            const u32 block = PhSetHomeBlock(c.chunks);
            const u32 even = PhHomeBlock(c.chunks, kPhSetBlocksPerHome);
            EXPECT_TRUE(std::has_single_bit(block)) << workers << " workers, " << c.chunks;
            EXPECT_LE(block, even) << workers << " workers, " << c.chunks;
            EXPECT_GT(2 * block, even) << workers << " workers, " << c.chunks;
            if (std::bit_floor(PhHomeBlock(c.chunks + c.more, kPhSetBlocksPerHome)) == std::bit_floor(even))
            {
                EXPECT_EQ(PhSetHomeBlock(c.chunks + c.more), block) << workers << " workers, " << c.chunks;
            }
        }
    }
    // A set of 600 chunks that grows by 20 keeps its cut at 4 homes (a plain even share would go from 18 to 19).
    Start(3);
    EXPECT_EQ(PhSetHomeBlock(600), PhSetHomeBlock(620));
}

TEST_F(CDispatchTest, HomeBlocksGiveEveryHomeItsBlocksAndNeverAnEmptyBlock)
{
    // Counts and blocks a home: none, fewer items than blocks wanted, an even cut, a cut with a remainder, no
    // blocks asked for (taken as one).
    const struct
    {
        u32 count;
        u32 perHome;
    } cases[] = {{0, 8}, {5, 8}, {256, 8}, {1001, 8}, {77, 0}, {100000, 3}};
    for (u32 workers : {0u, 3u})
    {
        if (workers != 0)
            Start(workers);
        const u32 homes = workers + 1;
        for (const auto& c : cases)
        {
            const u32 block = PhHomeBlock(c.count, c.perHome);
            const u32 wanted = homes * (c.perHome != 0 ? c.perHome : 1);
            ASSERT_GE(block, 1u) << workers << " workers, " << c.count << "/" << c.perHome;
            const u32 blocks = (c.count + block - 1) / block;
            // Every home gets at least the blocks asked for when there are items enough, and the cut is as
            // coarse as that allows (fewer than twice the blocks asked for).
            EXPECT_GE(blocks, std::min(c.count, wanted)) << workers << " workers, " << c.count << "/" << c.perHome;
            EXPECT_LT(blocks, std::max(2 * wanted, 1u)) << workers << " workers, " << c.count << "/" << c.perHome;
            EXPECT_EQ(PhHomeBlock(c.count, c.perHome), block);
        }
    }
}

TEST_F(CDispatchTest, AThreadsHomeIsItsContextIndex)
{
    // Without a kernel the calling thread takes the last home; with one, its context's (the calling thread's
    // context is the last one), wrapped to the homes there are.
    EXPECT_EQ(PhThreadHome(1), 0u);
    EXPECT_EQ(PhThreadHome(4), 3u);
    Start(3);
    ASSERT_EQ(m_kernel->GetContextCount(), 4u);
    EXPECT_EQ(PhThreadHome(4), 3u);
    EXPECT_EQ(PhThreadHome(3), 0u);
    EXPECT_EQ(PhThreadHome(1), 0u);
    // On the workers: each thread keeps one home, a home of its own below the caller's.
    std::mutex lock;
    std::map<std::thread::id, std::set<u32>> homes;
    struct SHomes
    {
        std::mutex* lock;
        std::map<std::thread::id, std::set<u32>>* homes;
        void operator()(u32) const
        {
            const u32 home = PhThreadHome(4);
            const std::lock_guard<std::mutex> hold(*lock);
            (*homes)[std::this_thread::get_id()].insert(home);
        }
    };
    for (u32 round = 0; round < 50 && homes.size() < 2; ++round)
        ParallelFor(m_kernel.get(), SHomes{&lock, &homes}, 400, 1, "ph|zone|test");
    std::set<u32> taken;
    for (const auto& [thread, seen] : homes)
    {
        ASSERT_EQ(seen.size(), 1u);
        const u32 home = *seen.begin();
        EXPECT_EQ(home == 3, thread == std::this_thread::get_id());
        EXPECT_TRUE(taken.insert(home).second) << "two threads with home " << home;
    }
}

TEST_F(CDispatchTest, ClosedRingOrNoKernelRunsEverythingOnTheCaller)
{
    Start(3);
    CRingBufferScope scope;
    scope.Open(&m_ring.ring);
    SVisits visits(300);
    ParallelFor(m_kernel.get(), SVisit{&visits}, 300, 1, "ph|zone|test");
    EXPECT_TRUE(visits.EachOnce());
    EXPECT_EQ(visits.offCaller.load(), 0u);
    // A loop that could not spawn a single job runs here rather than being skipped.
    std::atomic<u64> sync{0};
    std::atomic<i32> next{0};
    SVisits async(50);
    ParallelForAsync(m_kernel.get(), SVisit{&async}, &sync, &next, 50, 1, "ph|zone|test");
    EXPECT_TRUE(async.EachOnce());
    EXPECT_EQ(async.offCaller.load(), 0u);
    std::thread::id ranOn;
    struct SRecordThread
    {
        std::thread::id* out;
        void operator()() const { *out = std::this_thread::get_id(); }
    };
    SpawnOrRunTask(SRecordThread{&ranOn}, &sync, "ph|zone|single");
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(sync.load(), 0u);
    scope.Close();

    Stop();
    SVisits alone(40);
    ParallelFor(nullptr, SVisit{&alone}, 40, 3, "ph|zone|test");
    EXPECT_TRUE(alone.EachOnce());
    EXPECT_EQ(alone.offCaller.load(), 0u);
}

TEST_F(CDispatchTest, SingleJobsRunOnceAndAreCountedOnTheirCounter)
{
    Start(2);
    std::atomic<u32> runs{0};
    std::atomic<u64> sync{0};
    struct SCount
    {
        std::atomic<u32>* runs;
        void operator()() const { runs->fetch_add(1); }
    };
    for (int i = 0; i < 200; ++i)
        SpawnOrRunTask(SCount{&runs}, &sync, "ph|zone|single");
    WaitForPhaseCounter(&sync, "[test]");
    EXPECT_EQ(runs.load(), 200u);
    EXPECT_EQ(sync.load(), 0u);
}

TEST_F(CDispatchTest, JobsFromInsideJobsAreWaitedFor)
{
    Start(3);
    // Each item of the outer loop runs an inner loop of its own on the same kernel (the worker joins it).
    struct SInner
    {
        SVisits* visits;
        u32 base;
        void operator()(u32 i) const { visits->counts[base + i].fetch_add(1); }
    };
    struct SOuter
    {
        SVisits* visits;
        CTaskScheduler* kernel;
        void operator()(u32 i) const { ParallelFor(kernel, SInner{visits, i * 20}, 20, 1, "ph|zone|inner"); }
    };
    SVisits visits(40 * 20);
    ParallelFor(m_kernel.get(), SOuter{&visits, m_kernel.get()}, 40, 1, "ph|zone|outer");
    EXPECT_TRUE(visits.EachOnce());
}

TEST_F(CDispatchTest, RangeFanOutSpawnsWholeRangesAndRunsTheLastPartOnTheCaller)
{
    Start(2);
    struct SRange
    {
        SVisits* visits;
        u64 start;
        u64 n;
        void operator()() const
        {
            for (u64 i = start; i < start + n; ++i)
                SVisit{visits}(static_cast<u32>(i));
        }
    };
    for (u32 count : {33u, 32u, 5u, 0u})
    {
        SVisits visits(count == 0 ? 1 : count);
        std::atomic<u64> sync{0};
        const u32 fences = Fences();
        SpawnOrRunRanges(
            count, 16,
            [&](u64 start, u64 n) {
                return SRange{&visits, start, n};
            },
            &sync, "ph|zone|ranges");
        EXPECT_EQ(Fences() - fences, count / 16) << count;
        WaitForPhaseCounter(&sync, "[test]");
        if (count != 0)
        {
            EXPECT_TRUE(visits.EachOnce()) << count;
        }
        // Fewer entries than one range: nothing is spawned, the caller runs them all.
        if (count == 5)
        {
            EXPECT_EQ(visits.offCaller.load(), 0u);
        }
    }
}

// ForEachMatchInOrder against one plain walk: the same items in the same order, every visit on the calling thread,
// with no kernel, one worker or three, wherever the matches fall among the blocks.
TEST_F(CDispatchTest, MatchesAreVisitedOnTheCallerInItemOrderAsByOnePlainWalk)
{
    const struct
    {
        u32 count;
        u32 block;
        u32 first;
        u32 every;
    } cases[] = {
        {0, 16, 0, 1},         // nothing to look at
        {1, 16, 0, 1},         // one item, one partial block
        {4097, 4096, 4096, 1}, // the only match alone in the last partial block
        {4096, 4096, 4095, 1}, // the last item of the one whole block
        {5000, 64, 13, 97},    // scattered over many blocks
        {5000, 64, 0, 1},      // every item
        {5003, 64, 0, 64},     // the first item of every block
        {1000, 0, 2, 3},       // a block of 0 items is taken as 1
        {777, 100, 777, 1},    // none
    };
    for (u32 workers : {0u, 1u, 3u})
    {
        if (workers == 0)
            Stop();
        else
            Start(workers);
        for (const auto& c : cases)
        {
            const auto match = [&c](u64 i) { return i >= c.first && (i - c.first) % c.every == 0; };
            std::vector<u64> expected;
            for (u64 i = 0; i < c.count; ++i)
            {
                if (match(i))
                    expected.push_back(i);
            }
            std::vector<u64> visited;
            bool offCaller = false;
            const std::thread::id caller = std::this_thread::get_id();
            ForEachMatchInOrder(
                c.count, c.block, match,
                [&](u64 i)
                {
                    visited.push_back(i);
                    offCaller = offCaller || std::this_thread::get_id() != caller;
                },
                "ph|test|match");
            EXPECT_EQ(visited, expected) << workers << " workers, " << c.count << " items in blocks of " << c.block;
            EXPECT_FALSE(offCaller) << workers << " workers";
        }
    }
}

namespace
{
// The labels a hook was shown, from any thread.
struct SLabelLog
{
    std::mutex lock;
    std::multiset<std::string> labels;
    static void Hook(void* context, const char* text)
    {
        SLabelLog* log = static_cast<SLabelLog*>(context);
        const std::lock_guard<std::mutex> guard(log->lock);
        log->labels.insert(text);
    }
};
} // namespace

TEST_F(CDispatchTest, TheWorkTraceNamesOnlyDispatchesThatHadWork)
{
    Start(2);
    SLabelLog trace;
    SLabelLog work;
    SetPhTraceHook(&SLabelLog::Hook, &trace);
    SetPhWorkTraceHook(&SLabelLog::Hook, &work);
    SVisits visits(8);
    std::atomic<u64> sync{0};
    std::atomic<i32> next{0};
    ParallelFor(m_kernel.get(), SVisit{&visits}, 0, 1, "empty");
    ParallelForAsync(m_kernel.get(), SVisit{&visits}, &sync, &next, 0, 1, "empty async");
    ParallelFor(m_kernel.get(), SVisit{&visits}, 3, 1, "loop");
    SpawnOrRunTask([&visits]() { SVisit{&visits}(3); }, &sync, "single");
    // One whole range spawned as a single job, and the partial one run here.
    SpawnOrRunRanges(
        5, 4, [&visits](u64 start, u64 n) { return [&visits, start, n]() {
            for (u64 i = start; i < start + n; ++i)
                visits.total.fetch_add(1);
        }; },
        &sync, "ranges");
    WaitForPhaseCounter(&sync, "[wait]");
    SetPhTraceHook(nullptr, nullptr);
    SetPhWorkTraceHook(nullptr, nullptr);
    EXPECT_EQ(trace.labels, (std::multiset<std::string>{"empty", "empty async", "loop", "single", "ranges", "[wait]"}));
    EXPECT_EQ(work.labels, (std::multiset<std::string>{"loop", "single", "ranges", "ranges"}));
    EXPECT_EQ(visits.total.load(), 3u + 1u + 5u);
}
