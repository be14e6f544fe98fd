#include "os/fiber.h"

#include "containers/date_time.h"
#include "memory/allocator_set.h"
#include "memory/testing/test_allocator.h"
#include "os/asset_selection.h"
#include "os/time_source.h"

#include <gtest/gtest.h>
#ifdef ZYR_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
// A fiber whose body the test gives.
class CTestFiber : public CFiber
{
public:
    explicit CTestFiber(std::function<void(CTestFiber&)> body) : m_body(std::move(body)) {}
    void Run() override { m_body(*this); }

private:
    std::function<void(CTestFiber&)> m_body;
};

// Stand-ins for an archive and a resource table: only their addresses matter.
alignas(8) char g_archiveA, g_archiveB, g_archiveOwner;
alignas(8) char g_tableA, g_tableB, g_tableOwner;

CArchive* Archive(char& stand)
{
    return reinterpret_cast<CArchive*>(&stand);
}
CResourceTable* Table(char& stand)
{
    return reinterpret_cast<CResourceTable*>(&stand);
}

// Puts the thread's allocator, asset selection and the yield switch back after every test.
class FiberTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_allocator = GetCurrentAllocator();
        m_assets = GetCurrentAssetSelection();
        SetFiberYieldDisabled(0);
    }
    void TearDown() override
    {
        SetCurrentAllocator(m_allocator);
        SetCurrentAssetSelection(m_assets);
        SetFiberYieldDisabled(0);
    }

private:
    CAllocator* m_allocator = nullptr;
    SAssetSelection m_assets;
};

TEST_F(FiberTest, BodyRunsBetweenYieldsUntilItFinishes)
{
    std::vector<int> steps;
    CFiber* seenCurrent = nullptr;
    SOsFiber* seenOsFiber = nullptr;
    CTestFiber fiber(
        [&](CTestFiber&)
        {
            seenCurrent = CFiber::GetCurrent();
            seenOsFiber = CFiber::GetCurrentOsFiber();
            steps.push_back(1);
            CFiber::Yield(true);
            steps.push_back(2);
            CFiber::Yield(false);
            steps.push_back(3);
        });
    ASSERT_EQ(fiber.Create(), 0);
    ASSERT_NE(fiber.GetOsFiber(), nullptr);
    EXPECT_TRUE(steps.empty());

    fiber.Resume();
    EXPECT_EQ(steps, (std::vector<int>{1}));
    EXPECT_EQ(seenCurrent, &fiber);
    EXPECT_EQ(seenOsFiber, fiber.GetOsFiber());
    EXPECT_EQ(CFiber::GetCurrent(), nullptr);
    EXPECT_EQ(CFiber::GetCurrentOsFiber(), nullptr);
    EXPECT_FALSE(fiber.IsFinished());

    // Without a budget a non-forced yield switches out too.
    fiber.Resume();
    EXPECT_EQ(steps, (std::vector<int>{1, 2}));
    fiber.Resume();
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(fiber.IsFinished());

    fiber.Resume();
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
}

TEST_F(FiberTest, ResumeReturnsAtOnceWhenThereIsNothingToRun)
{
    int runs = 0;
    CTestAllocator owner;
    SetCurrentAllocator(&owner);

    CTestFiber neverCreated([&](CTestFiber&) { ++runs; });
    neverCreated.Resume();
    neverCreated.ResumeFor(1.0f);
    EXPECT_EQ(runs, 0);

    CTestFiber finished(
        [&](CTestFiber&)
        {
            ++runs;
            static CTestAllocator bodyAllocator;
            SetCurrentAllocator(&bodyAllocator);
        });
    ASSERT_EQ(finished.Create(), 0);
    finished.Resume();
    ASSERT_TRUE(finished.IsFinished());
    ASSERT_EQ(runs, 1);
    finished.Resume();
    finished.ResumeFor(1.0f);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(GetCurrentAllocator(), &owner);

    CTestFiber ended(
        [&](CTestFiber&)
        {
            ++runs;
            CFiber::Yield(true);
            ++runs;
        });
    ASSERT_EQ(ended.Create(), 0);
    ended.Resume();
    ended.Finish();
    EXPECT_EQ(ended.GetOsFiber(), nullptr);
    ended.Resume();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(GetCurrentAllocator(), &owner);
}

// A body that counts its passes and yields without force after each one.
struct SCountingBody
{
    u64 passes = 0;
    f32 budgetSeen = 0.0f;
    void operator()(CTestFiber& self)
    {
        for (;;)
        {
            ++passes;
            budgetSeen = self.GetBudget();
            CFiber::Yield(false);
        }
    }
};

TEST_F(FiberTest, BudgetKeepsNonForcedYieldsInUntilItIsSpent)
{
    SCountingBody counter;
    CTestFiber fiber([&](CTestFiber& self) { counter(self); });
    ASSERT_EQ(fiber.Create(), 0);

    const i64 frequency = GetPerformanceFrequency();
    const i64 start = GetPerformanceCounter();
    fiber.ResumeFor(0.005f);
    const i64 ticks = GetPerformanceCounter() - start;
    EXPECT_GE(ticks, frequency * 5 / 1000) << "the fiber switched out before its 5 ms were used";
    EXPECT_EQ(counter.budgetSeen, 0.005f);
    EXPECT_EQ(fiber.GetBudget(), -1.0f);

    // No budget, a zero budget and a negative one: every yield switches out.
    for (f32 budget : {-1.0f, 0.0f, -0.5f})
    {
        const u64 before = counter.passes;
        if (budget == -1.0f)
            fiber.Resume();
        else
            fiber.ResumeFor(budget);
        EXPECT_EQ(counter.passes, before + 1) << "budget " << budget;
    }
}

TEST_F(FiberTest, ForcedYieldSwitchesOutWithinTheBudget)
{
    int passes = 0;
    CTestFiber fiber(
        [&](CTestFiber&)
        {
            for (int i = 0; i < 50; ++i)
            {
                ++passes;
                CFiber::Yield(false);
            }
            CFiber::Yield(true);
            ++passes;
        });
    ASSERT_EQ(fiber.Create(), 0);
    fiber.ResumeFor(3600.0f);
    EXPECT_EQ(passes, 50);
    EXPECT_FALSE(fiber.IsFinished());
    fiber.ResumeFor(3600.0f);
    EXPECT_EQ(passes, 51);
    EXPECT_TRUE(fiber.IsFinished());
}

TEST_F(FiberTest, HoldBlocksEveryYieldButTheFinalOne)
{
    int passes = 0;
    CTestFiber held(
        [&](CTestFiber& self)
        {
            CFiber::Yield(true);
            ++passes;
            CFiber::Yield(false);
            ++passes;
            self.YieldFrom(true);
            ++passes;
        });
    held.SetHold(1);
    ASSERT_EQ(held.Create(), 0);
    held.Resume();
    EXPECT_EQ(passes, 3);
    EXPECT_TRUE(held.IsFinished());

    passes = 0;
    CTestFiber released(
        [&](CTestFiber& self)
        {
            self.SetHold(1);
            CFiber::Yield(true);
            ++passes;
            self.SetHold(0);
            CFiber::Yield(true);
            ++passes;
        });
    ASSERT_EQ(released.Create(), 0);
    released.Resume();
    EXPECT_EQ(passes, 1);
    EXPECT_FALSE(released.IsFinished());
    released.Resume();
    EXPECT_EQ(passes, 2);
}

TEST_F(FiberTest, YieldOutsideAFiberDoesNothing)
{
    CTestFiber unused([](CTestFiber&) {});
    // On a thread that has never made a fiber.
    std::thread fresh(
        [&]
        {
            CFiber::Yield(true);
            unused.YieldFrom(true);
            EXPECT_EQ(CFiber::GetCurrent(), nullptr);
            EXPECT_EQ(CFiber::GetCurrentOsFiber(), nullptr);
        });
    fresh.join();

    // On a converted thread's own fiber.
    ASSERT_EQ(unused.Create(), 0);
    CFiber::Yield(true);
    unused.YieldFrom(true);
    EXPECT_EQ(CFiber::GetCurrent(), nullptr);
}

TEST_F(FiberTest, DisabledYieldsLetTheBodyRunToTheEnd)
{
    int passes = 0;
    CTestFiber fiber(
        [&](CTestFiber&)
        {
            for (int i = 0; i < 3; ++i)
            {
                ++passes;
                CFiber::Yield(true);
            }
        });
    ASSERT_EQ(fiber.Create(), 0);
    SetFiberYieldDisabled(1);
    EXPECT_EQ(IsFiberYieldDisabled(), 1);
    // The resume comes back once the body has finished, although yields are still disabled.
    fiber.Resume();
    EXPECT_EQ(passes, 3);
    EXPECT_TRUE(fiber.IsFinished());
}

TEST_F(FiberTest, ResumeFromInsideAFiberIsSkippedWhileYieldsAreDisabled)
{
    int innerRuns = 0;
    CTestFiber inner([&](CTestFiber&) { ++innerRuns; });
    CTestFiber outer(
        [&](CTestFiber&)
        {
            SetFiberYieldDisabled(1);
            inner.Resume();
            SetFiberYieldDisabled(0);
            CFiber::Yield(true);
            inner.Resume();
        });
    ASSERT_EQ(inner.Create(), 0);
    ASSERT_EQ(outer.Create(), 0);
    outer.Resume();
    EXPECT_EQ(innerRuns, 0);
    outer.Resume();
    EXPECT_EQ(innerRuns, 1);
    EXPECT_TRUE(inner.IsFinished());
}

TEST_F(FiberTest, NestedFiberYieldsBackToTheThread)
{
    std::vector<int> steps;
    CTestFiber inner(
        [&](CTestFiber&)
        {
            steps.push_back(2);
            CFiber::Yield(true);
            steps.push_back(5);
        });
    CTestFiber outer(
        [&](CTestFiber&)
        {
            steps.push_back(1);
            inner.Resume();
            steps.push_back(3);
            CFiber::Yield(true);
            steps.push_back(4);
        });
    ASSERT_EQ(inner.Create(), 0);
    ASSERT_EQ(outer.Create(), 0);

    // The inner yield returns to the thread's own fiber, leaving the outer body inside its resume.
    outer.Resume();
    EXPECT_EQ(steps, (std::vector<int>{1, 2}));
    outer.Resume();
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
    outer.Resume();
    EXPECT_TRUE(outer.IsFinished());
    inner.Resume();
    EXPECT_TRUE(inner.IsFinished());
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(FiberTest, EachFiberKeepsItsOwnAllocatorAndAssetSelection)
{
    CTestAllocator ownerAllocator, laterOwnerAllocator, allocatorA, allocatorB;
    SetCurrentAllocator(&ownerAllocator);
    SetCurrentAssetSelection({Archive(g_archiveOwner), Table(g_tableOwner)});

    struct SSeen
    {
        CAllocator* allocator;
        SAssetSelection assets;
    };
    // Each body installs its own context, yields, and records what it finds at every later resume.
    auto makeBody = [](std::vector<SSeen>& seen, CAllocator* allocator, CArchive* archive, CResourceTable* table)
    {
        return [&seen, allocator, archive, table](CTestFiber&)
        {
            seen.push_back({GetCurrentAllocator(), GetCurrentAssetSelection()});
            SetCurrentAllocator(allocator);
            SetCurrentArchive(archive);
            SetCurrentResourceTable(table);
            for (int i = 0; i < 3; ++i)
            {
                CFiber::Yield(true);
                seen.push_back({GetCurrentAllocator(), GetCurrentAssetSelection()});
            }
        };
    };
    std::vector<SSeen> seenA, seenB;
    CTestFiber fiberA(makeBody(seenA, &allocatorA, Archive(g_archiveA), Table(g_tableA)));
    CTestFiber fiberB(makeBody(seenB, &allocatorB, Archive(g_archiveB), Table(g_tableB)));
    ASSERT_EQ(fiberA.Create(), 0);
    ASSERT_EQ(fiberB.Create(), 0);

    for (int round = 0; round < 4; ++round)
    {
        if (round == 2)
        {
            SetCurrentAllocator(&laterOwnerAllocator);
            SetCurrentArchive(nullptr);
        }
        fiberA.Resume();
        fiberB.Resume();
        EXPECT_EQ(GetCurrentAllocator(), round < 2 ? &ownerAllocator : &laterOwnerAllocator);
        EXPECT_EQ(GetCurrentArchive(), round < 2 ? Archive(g_archiveOwner) : nullptr);
        EXPECT_EQ(GetCurrentResourceTable(), Table(g_tableOwner));
    }
    ASSERT_TRUE(fiberA.IsFinished());
    ASSERT_TRUE(fiberB.IsFinished());
    ASSERT_EQ(seenA.size(), 4u);
    ASSERT_EQ(seenB.size(), 4u);

    // The first resume hands the owner's context to the body.
    EXPECT_EQ(seenA[0].allocator, &ownerAllocator);
    EXPECT_EQ(seenA[0].assets.archive, Archive(g_archiveOwner));
    EXPECT_EQ(seenA[0].assets.resourceTable, Table(g_tableOwner));
    for (u64 i = 1; i < 4; ++i)
    {
        EXPECT_EQ(seenA[i].allocator, &allocatorA) << i;
        EXPECT_EQ(seenA[i].assets.archive, Archive(g_archiveA)) << i;
        EXPECT_EQ(seenA[i].assets.resourceTable, Table(g_tableA)) << i;
        EXPECT_EQ(seenB[i].allocator, &allocatorB) << i;
        EXPECT_EQ(seenB[i].assets.archive, Archive(g_archiveB)) << i;
        EXPECT_EQ(seenB[i].assets.resourceTable, Table(g_tableB)) << i;
    }
}

// A fiber resumed on another thread takes its own allocator and asset selection along, and each thread gets its
// own back when the fiber yields.
TEST_F(FiberTest, AFiberThatMovesThreadsKeepsItsContextAndLeavesEachThreadItsOwn)
{
    CTestAllocator mainAllocator, otherAllocator, fiberAllocator;
    SetCurrentAllocator(&mainAllocator);
    SetCurrentAssetSelection({Archive(g_archiveOwner), Table(g_tableOwner)});
    std::vector<CAllocator*> seenAllocators;
    std::vector<CArchive*> seenArchives;
    CTestFiber fiber(
        [&](CTestFiber&)
        {
            SetCurrentAllocator(&fiberAllocator);
            SetCurrentArchive(Archive(g_archiveA));
            for (int i = 0; i < 2; ++i)
            {
                CFiber::Yield(true);
                seenAllocators.push_back(GetCurrentAllocator());
                seenArchives.push_back(GetCurrentArchive());
            }
        });
    ASSERT_EQ(fiber.Create(), 0);
    fiber.Resume();
    CAllocator* otherAfter = nullptr;
    CArchive* otherArchiveAfter = nullptr;
    std::thread other(
        [&]
        {
            SetCurrentAllocator(&otherAllocator);
            SetCurrentArchive(Archive(g_archiveB));
            fiber.Resume();
            otherAfter = GetCurrentAllocator();
            otherArchiveAfter = GetCurrentArchive();
        });
    other.join();
    EXPECT_EQ(GetCurrentAllocator(), &mainAllocator);
    EXPECT_EQ(GetCurrentArchive(), Archive(g_archiveOwner));
    fiber.Resume();
    EXPECT_TRUE(fiber.IsFinished());
    EXPECT_EQ(otherAfter, &otherAllocator);
    EXPECT_EQ(otherArchiveAfter, Archive(g_archiveB));
    EXPECT_EQ(GetCurrentAllocator(), &mainAllocator);
    EXPECT_EQ(GetCurrentArchive(), Archive(g_archiveOwner));
    EXPECT_EQ(seenAllocators, (std::vector<CAllocator*>{&fiberAllocator, &fiberAllocator}));
    EXPECT_EQ(seenArchives, (std::vector<CArchive*>{Archive(g_archiveA), Archive(g_archiveA)}));
}

TEST_F(FiberTest, CreateStartsTheBodyAfresh)
{
    int starts = 0;
    int resumed = 0;
    CTestFiber fiber(
        [&](CTestFiber&)
        {
            ++starts;
            CFiber::Yield(true);
            ++resumed;
        });
    ASSERT_EQ(fiber.Create(), 0);
    fiber.Resume();
    // Re-creating a fiber that already has one replaces it.
    ASSERT_EQ(fiber.Create(), 0);
    EXPECT_FALSE(fiber.IsContextSaved());
    fiber.Resume();
    fiber.Finish();
    ASSERT_EQ(fiber.Create(), 0);
    fiber.Resume();
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(resumed, 0);
    fiber.Resume();
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(fiber.IsFinished());
}

TEST_F(FiberTest, FiberContinuesOnTheThreadThatResumesIt)
{
    std::vector<CFiber*> current;
    std::vector<std::thread::id> threads;
    CTestFiber fiber(
        [&](CTestFiber&)
        {
            for (int i = 0; i < 3; ++i)
            {
                current.push_back(CFiber::GetCurrent());
                threads.push_back(std::this_thread::get_id());
                CFiber::Yield(true);
            }
        });
    ASSERT_EQ(fiber.Create(), 0);
    fiber.Resume();
    // A thread that never made a fiber can resume one.
    std::thread other([&] { fiber.Resume(); });
    const std::thread::id otherId = other.get_id();
    other.join();
    fiber.Resume();
    fiber.Resume();

    EXPECT_TRUE(fiber.IsFinished());
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[1], otherId);
    EXPECT_EQ(threads[2], std::this_thread::get_id());
    EXPECT_EQ(current, (std::vector<CFiber*>(3, &fiber)));
}

// Recurses depth frames deep, touching a kilobyte of stack in each, yields at
// the bottom and throws from there when asked; returns 1 plus the sum of
// (level & 127) over the levels, read back from the frames on the way up.
u64 DeepFrames(int depth, bool throwAtBottom)
{
    volatile char frame[1024];
    for (u64 i = 0; i < sizeof(frame); i += 64)
        frame[i] = static_cast<char>(depth & 127);
    if (depth == 0)
    {
        CFiber::Yield(true);
        if (throwAtBottom)
            throw std::runtime_error("bottom");
        return 1;
    }
    const u64 below = DeepFrames(depth - 1, throwAtBottom);
    return below + static_cast<u64>(frame[depth % 16 * 64]);
}

// Writes across the stack that deep frames used; a frame that an exception
// skipped and that nobody cleaned up would make this write a reported fault.
void SweepStack()
{
    volatile char area[256 * 1024];
    for (u64 i = 0; i < sizeof(area); i += 16)
        area[i] = 0;
}

u64 ExpectedDeepFrames(int depth)
{
    u64 sum = 1;
    for (int level = 1; level <= depth; ++level)
        sum += static_cast<u64>(level & 127);
    return sum;
}

TEST_F(FiberTest, ManySwitchesAndDeepStacksStayClean)
{
    constexpr int kFibers = 4;
    constexpr int kRounds = 40;
    constexpr int kDepth = 400;
    int caught[kFibers] = {};
    u64 sums[kFibers] = {};
    std::vector<CTestFiber*> fibers;
    for (int f = 0; f < kFibers; ++f)
    {
        fibers.push_back(new CTestFiber(
            [&caught, &sums, f](CTestFiber&)
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    try
                    {
                        sums[f] += DeepFrames(kDepth - f * 50, round % 2 == 1);
                    }
                    catch (const std::runtime_error&)
                    {
                        ++caught[f];
                    }
                    SweepStack();
                    CFiber::Yield(true);
                }
            }));
        ASSERT_EQ(fibers.back()->Create(), 0);
    }

    bool running = true;
    while (running)
    {
        running = false;
        for (CTestFiber* fiber : fibers)
        {
            fiber->Resume();
            running = running || !fiber->IsFinished();
        }
    }

    for (int f = 0; f < kFibers; ++f)
    {
        EXPECT_EQ(caught[f], kRounds / 2) << f;
        EXPECT_EQ(sums[f], kRounds / 2 * ExpectedDeepFrames(kDepth - f * 50)) << f;
        delete fibers[f];
    }
}

// Deleting a fiber that stopped deep in its body, and mapping new ones over the same memory, stays clean.
TEST_F(FiberTest, DeletingASuspendedFiberFreesItsStack)
{
    for (int i = 0; i < 20; ++i)
    {
        u64 sum = 0;
        CTestFiber fiber(
            [&](CTestFiber&)
            {
                SweepStack();
                sum = DeepFrames(300, false);
            });
        ASSERT_EQ(fiber.Create(), 0);
        fiber.Resume();
        EXPECT_FALSE(fiber.IsFinished());
    }
}

#ifdef ZYR_ASAN
// The process's mapped address space in KiB, from /proc/self/status.
u64 MappedKiB()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof(line), status) != nullptr)
        if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib;
}
#endif

// Under the address sanitizer with fake stacks (detected use after return), each fiber gets a fake stack of tens
// of MiB of address space; a fiber that ends must give it back, or a process making many fibers runs out.
TEST_F(FiberTest, FinishedFibersGiveBackTheirSanitizersFakeStack)
{
#ifndef ZYR_ASAN
    GTEST_SKIP() << "only the address sanitizer gives fibers fake stacks";
#else
    constexpr int kFibers = 24;
    bool fakeStacks = false;
    u64 sum = 0;
    const auto makeAndFinish = [&]
    {
        CTestFiber fiber(
            [&](CTestFiber&)
            {
                // Its frames' arrays live on the fake stack; it yields once at the bottom.
                sum += DeepFrames(50, false);
                fakeStacks = fakeStacks || __asan_get_current_fake_stack() != nullptr;
            });
        ASSERT_EQ(fiber.Create(), 0);
        fiber.Resume();
        fiber.Resume();
        ASSERT_TRUE(fiber.IsFinished());
    };
    // The first fibers may grow the sanitizer's own tables; measure after them.
    for (int i = 0; i < 4; ++i)
        makeAndFinish();
    const u64 before = MappedKiB();
    for (int i = 0; i < kFibers; ++i)
        makeAndFinish();
    const u64 after = MappedKiB();
    if (!fakeStacks)
        GTEST_SKIP() << "the sanitizer runs without fake stacks";
    EXPECT_EQ(sum, (4 + kFibers) * ExpectedDeepFrames(50));
    // A kept fake stack per fiber would add at least a fiber stack's 2 MiB of address space each.
    EXPECT_LT(after, before + 2048) << "before " << before << " KiB, after " << after << " KiB";
#endif
}

using FiberDeathTest = FiberTest;

TEST_F(FiberDeathTest, ExceptionLeavingTheBodyEndsTheProcess)
{
    EXPECT_DEATH(
        {
            CTestFiber fiber([](CTestFiber&) { throw std::runtime_error("escaped"); });
            if (fiber.Create() == 0)
                fiber.Resume();
        },
        "escaped");
}

#ifdef ZYR_ASAN
// The address sanitizer names the fault; without it the guard page ends the process with SIGSEGV.
constexpr const char* kOverflowReport = "stack-overflow";
#else
constexpr const char* kOverflowReport = "";
#endif

// Never set: keeps the compiler from seeing the recursion below as endless.
volatile bool g_stopRecursion = false;

// Recurses until the stack runs out.
u64 Bottomless(u64 depth)
{
    volatile char frame[4096];
    frame[depth % sizeof(frame)] = 1;
    if (g_stopRecursion)
        return depth;
    return Bottomless(depth + 1) + static_cast<u64>(frame[0]);
}

TEST_F(FiberDeathTest, StackOverflowHitsTheGuardPage)
{
    EXPECT_DEATH(
        {
            CTestFiber fiber([](CTestFiber&) { Bottomless(0); });
            if (fiber.Create() == 0)
                fiber.Resume();
        },
        kOverflowReport);
}
} // namespace
