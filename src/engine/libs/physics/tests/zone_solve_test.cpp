#include "physics/tests/thread_ring.h"
#include "physics/tests/zone_test_support.h"

#include "physics/event_db.h"
#include "physics/event_records.h"
#include "physics/ph_dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

// A collision pipeline filled by hand: each pair keeps its value until it is resolved (then it needs nothing),
// unless it is stubborn; pairs queued in arrivals join one per run.
class CHandPipeline : public IPhCollisionPipeline
{
public:
    struct SPair
    {
        SPhCollisionCandidate candidate;
        f32 value;
        bool stubborn = false;
        bool resolved = false;
    };
    void Add(std::vector<SPair>* to, u32 a, u32 b, f32 value, bool stubborn = false)
    {
        SPair pair{};
        pair.candidate.bodyA = static_cast<u16>(a);
        pair.candidate.bodyB = static_cast<u16>(b);
        pair.value = value;
        pair.stubborn = stubborn;
        to->push_back(pair);
    }
    void BeginFrame() override {}
    void RestoreCache() override { ++restores; }
    void SaveCache() override { ++saves; }
    void ClearOutput() override {}
    void Run(CPhZone*, const u32 (&)[8]) override
    {
        ++runs;
        if (!arrivals.empty())
        {
            pairs.push_back(arrivals.front());
            arrivals.erase(arrivals.begin());
        }
    }
    u32 GetCandidateCount(bool edge) const override { return edge ? edgePairs : static_cast<u32>(pairs.size()); }
    SPhCollisionCandidate* GetCandidate(u32 ref) override { return ref < pairs.size() ? &pairs[ref].candidate : nullptr; }
    f32 Evaluate(u32 ref, u32) override { return pairs[ref].resolved && !pairs[ref].stubborn ? kInf : pairs[ref].value; }
    void Resolve(u32 ref, u32 word) override
    {
        pairs[ref].resolved = true;
        pairs[ref].candidate.resolvedIteration[0] = word & 0x7FFFFFFFu;
        order.push_back(ref);
    }

    std::vector<SPair> pairs;
    std::vector<SPair> arrivals;
    std::vector<u32> order;
    // Edge candidates counted (for a set's reset alone: they have no candidate and are never evaluated).
    u32 edgePairs = 0;
    u32 runs = 0;
    u32 restores = 0;
    u32 saves = 0;
};

// Records the labels of zone jobs and the texts of phase waits.
struct STrace
{
    std::vector<std::string> lines;
    static void Hook(void* context, const char* text)
    {
        const std::string line = text;
        if (line.rfind("ph|zone|", 0) == 0 || line.rfind("[CPhZone::", 0) == 0)
            static_cast<STrace*>(context)->lines.push_back(line);
    }
    u64 Count(const char* line) const { return static_cast<u64>(std::count(lines.begin(), lines.end(), line)); }
};

// The test's thread with a ring and three workers (or as many as given), installed as the task scheduler until Stop or the scope's end.
class CWorkersScope
{
public:
    explicit CWorkersScope(u32 workers = 3)
    {
        ok = ring.ok && scheduler.Init(1024, 256, 256, 64, workers, true) == kOk;
        m_running = ok;
        if (ok)
            SetTaskScheduler(&scheduler);
    }
    ~CWorkersScope() { Stop(); }
    CWorkersScope(const CWorkersScope&) = delete;
    CWorkersScope& operator=(const CWorkersScope&) = delete;
    // Uninstalls the scheduler and shuts its workers down (the first call only).
    void Stop()
    {
        if (!m_running)
            return;
        m_running = false;
        SetTaskScheduler(nullptr);
        scheduler.Shutdown();
    }

    CThreadRing ring;
    CTaskScheduler scheduler;
    bool ok = false;

private:
    bool m_running = false;
};

class CZoneSolveTest : public CZoneFrameTest
{
protected:
    void TearDown() override
    {
        SetPhTraceHook(nullptr, nullptr);
        if (world != nullptr && Zone() != nullptr)
            Zone()->collisionPipelines[0] = Zone()->collisionPipelines[1] = nullptr;
        CZoneFrameTest::TearDown();
    }
    // One frame under the trace.
    STrace TracedFrame()
    {
        STrace trace;
        SetPhTraceHook(&STrace::Hook, &trace);
        world->Step(40000);
        SetPhTraceHook(nullptr, nullptr);
        return trace;
    }
    u32 Ordinary(const CVector3& at)
    {
        return Drop(at, CPhZone::kFilterCollides | CPhZone::kFilterAcceptsOrdinary | CPhZone::kFilterAcceptsFixed);
    }
    // count ordinary bodies 3 apart in a row, then a fixed one (last): the bodies scattered pairs are drawn from.
    std::vector<u32> RowAndFixedBody(u32 count)
    {
        std::vector<u32> bodies;
        for (u32 i = 0; i < count; ++i)
            bodies.push_back(Ordinary({3.0f * f32(i), 0, 0}));
        bodies.push_back(Drop({0, -5, 0}, CPhBody::kStateFixed));
        return bodies;
    }
    // One wave of the collision set through pipeline: the pairs it selected and the pending list it left.
    void RunWave(IPhCollisionPipeline* pipeline, std::vector<u32>* selected, std::vector<u32>* pending)
    {
        CPhZone* zone = Zone();
        zone->collisionPipelines[0] = pipeline;
        zone->ResetCollisionSet();
        zone->EvaluateCollisionSet();
        zone->SelectIndependentSet();
        selected->assign(zone->collisionSelected.begin(), zone->collisionSelected.end());
        pending->assign(zone->collisionPending.begin(), zone->collisionPending.end());
        zone->ReleaseCollisionSet();
    }
    // Adds count pairs of bodies drawn from `bodies` by a generator seeded with seed, never a body with itself
    // (the last body stands in for a repeat, the first for a repeat of the last). Each takes step × k for k drawn
    // below `values`, +inf (needing nothing) for k below `needNothing`; one pair in `featureOneIn` also claims one
    // of the featureCount features.
    void AddScatteredPairs(const std::vector<u32>& bodies, u32 count, u32 seed, u32 values, u32 needNothing, f32 step,
                           SPhClaim* features, u32 featureCount, u32 featureOneIn)
    {
        const auto next = [&seed](u32 n)
        {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) % n;
        };
        const u32 n = static_cast<u32>(bodies.size());
        for (u32 k = 0; k < count; ++k)
        {
            const u32 a = bodies[next(n)];
            const u32 drawn = bodies[next(n)];
            const u32 b = drawn != a ? drawn : a != bodies.back() ? bodies.back() : bodies.front();
            const u32 v = next(values);
            pipe.Add(&pipe.pairs, a, b, v < needNothing ? kInf : step * f32(v));
            if (next(featureOneIn) == 0)
            {
                pipe.pairs.back().candidate.featureClaims[0] = &features[next(featureCount)];
                pipe.pairs.back().candidate.featureClaimCount = 1;
            }
        }
    }

    CHandPipeline pipe;
};

TEST_F(CZoneSolveTest, EachWaveTakesTheSmallestValueOfEveryBody)
{
    const u32 a = Ordinary({0, 0, 0});
    const u32 b = Ordinary({3, 0, 0});
    const u32 c = Ordinary({6, 0, 0});
    const u32 d = Ordinary({9, 0, 0});
    const u32 e = Ordinary({12, 0, 0});
    const u32 fixed = Drop({0, -5, 0}, CPhBody::kStateFixed);
    pipe.Add(&pipe.pairs, a, b, 0.2f);     // 0: shares b with pair 1
    pipe.Add(&pipe.pairs, b, c, 0.1f);     // 1: smallest on b
    pipe.Add(&pipe.pairs, a, c, kInf);     // 2: needs nothing
    pipe.Add(&pipe.pairs, d, e, 0.5f);     // 3: disjoint from the rest
    pipe.Add(&pipe.pairs, d, fixed, 0.7f); // 4: loses d to pair 3
    pipe.Add(&pipe.pairs, e, fixed, 0.5f); // 5: ties with pair 3 on e: the earlier claimant stays
    CPhZone* zone = Zone();
    zone->collisionPipelines[0] = &pipe;
    zone->ResetCollisionSet();
    zone->EvaluateCollisionSet();
    zone->SelectIndependentSet();
    std::vector<u32> selected(zone->collisionSelected.begin(), zone->collisionSelected.end());
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, (std::vector<u32>{1, 3}));
    // The +inf pair and the selected ones left the pending list.
    std::vector<u32> pending(zone->collisionPending.begin(), zone->collisionPending.end());
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(pending, (std::vector<u32>{0, 4, 5}));
    zone->ReleaseCollisionSet();

    // A whole iteration resolves in waves until nothing is left; a fixed body is never claimed.
    EXPECT_TRUE(zone->RunCollisionIteration(true));
    ASSERT_EQ(pipe.order.size(), 5u);
    EXPECT_EQ(std::vector<u32>(pipe.order.begin(), pipe.order.begin() + 2), (std::vector<u32>{1, 3}));
    std::vector<u32> second(pipe.order.begin() + 2, pipe.order.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, (std::vector<u32>{0, 4, 5}));
    EXPECT_NE(zone->iterationWord & 0x80000000u, 0u);
    EXPECT_FALSE(zone->RunCollisionIteration(false));
    EXPECT_EQ(zone->iterationWord & 0x80000000u, 0u);
}

TEST_F(CZoneSolveTest, AnEvictedPairFreesItsOtherClaims)
{
    // Pair 0 claims a and b, then pair 1 (smaller) takes b: a is free again for pair 2 in the same wave.
    const u32 a = Ordinary({0, 0, 0});
    const u32 b = Ordinary({3, 0, 0});
    const u32 c = Ordinary({6, 0, 0});
    const u32 d = Ordinary({9, 0, 0});
    pipe.Add(&pipe.pairs, a, b, 0.5f);
    pipe.Add(&pipe.pairs, b, c, 0.1f);
    pipe.Add(&pipe.pairs, a, d, 0.9f);
    CPhZone* zone = Zone();
    zone->collisionPipelines[0] = &pipe;
    zone->ResetCollisionSet();
    zone->EvaluateCollisionSet();
    zone->SelectIndependentSet();
    std::vector<u32> selected(zone->collisionSelected.begin(), zone->collisionSelected.end());
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, (std::vector<u32>{1, 2}));
    zone->ReleaseCollisionSet();
}

TEST_F(CZoneSolveTest, TheSelectionOnWorkersEqualsTheOneOnTheCallingThread)
{
    // 400 pairs over 30 bodies and a fixed one, some of them also claiming one of 8 shared features, with
    // scattered values (some ties, some needing nothing): several chunks of claims are gathered at once.
    const std::vector<u32> bodies = RowAndFixedBody(30);
    SPhClaim features[8];
    AddScatteredPairs(bodies, 400, 12345, 40, 1, 0.05f, features, 8, 3);
    CPhZone* zone = Zone();
    std::vector<u32> selected, pending;
    RunWave(&pipe, &selected, &pending);
    // The wave is independent: no two selected pairs share an ordinary body or a feature.
    std::vector<const void*> claimed;
    for (u32 ref : selected)
    {
        const SPhCollisionCandidate& c = pipe.pairs[ref].candidate;
        for (u16 body : {c.bodyA, c.bodyB})
            if (body != bodies.back())
                claimed.push_back(zone->bodies.At(body));
        if (c.featureClaimCount != 0)
            claimed.push_back(c.featureClaims[0]);
    }
    std::vector<const void*> distinct = claimed;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct.size(), claimed.size());
    EXPECT_GT(selected.size(), 5u);

    CWorkersScope workers;
    ASSERT_TRUE(workers.ok);
    std::vector<u32> selectedOnWorkers, pendingOnWorkers;
    RunWave(&pipe, &selectedOnWorkers, &pendingOnWorkers);
    workers.Stop();
    // The same pairs in the same order, and the same pending list left behind.
    EXPECT_EQ(selectedOnWorkers, selected);
    EXPECT_EQ(pendingOnWorkers, pending);
}

// The hand pipeline whose first pair (so the first chunk of an evaluation) waits, within a bound, until every
// pair after the first chunk was evaluated: the later chunks are ready before the first one.
class CFirstChunkLastPipeline : public CHandPipeline
{
public:
    f32 Evaluate(u32 ref, u32 word) override
    {
        if (ref >= 64)
            later.fetch_add(1, std::memory_order_acq_rel);
        else if (ref == 0)
            for (u32 k = 0; k < 200000 && later.load(std::memory_order_acquire) + 64 < pairs.size(); ++k)
                std::this_thread::yield();
        return CHandPipeline::Evaluate(ref, word);
    }
    std::atomic<u64> later{0};
};

TEST_F(CZoneSolveTest, ThePickOnWorkersKeepsPendingOrderWhenLaterChunksAreReadyFirst)
{
    // 640 pairs (ten chunks) over 20 bodies, a fixed one and 6 shared features, with many ties; on workers the
    // first chunk is evaluated last. The wave and the pending list left must be those of the calling thread alone.
    const std::vector<u32> bodies = RowAndFixedBody(20);
    SPhClaim features[6];
    AddScatteredPairs(bodies, 640, 4242, 12, 3, 0.1f, features, 6, 4);
    CFirstChunkLastPipeline gated;
    gated.pairs = pipe.pairs;
    std::vector<u32> selected, pending;
    RunWave(&pipe, &selected, &pending);
    ASSERT_GT(selected.size(), 5u);

    CWorkersScope workers;
    ASSERT_TRUE(workers.ok);
    for (u32 round = 0; round < 4; ++round)
    {
        gated.later.store(0);
        std::vector<u32> selectedOnWorkers, pendingOnWorkers;
        RunWave(&gated, &selectedOnWorkers, &pendingOnWorkers);
        EXPECT_EQ(selectedOnWorkers, selected) << "round " << round;
        EXPECT_EQ(pendingOnWorkers, pending) << "round " << round;
    }
    workers.Stop();
    Zone()->collisionPipelines[0] = &pipe;
}

TEST_F(CZoneSolveTest, ALargeWaveInHomeBlocksSelectsAsOnTheCallingThreadAtEveryWorkerCount)
{
    // 12,000 pairs (188 chunks, so home blocks of several chunks) over 24 bodies, a fixed one and 6 features, the
    // first chunk evaluated last: its home's other blocks are taken by the other threads, and every block after
    // the first is ready before it. Selection and pending list must be the calling thread's alone at each count.
    const std::vector<u32> bodies = RowAndFixedBody(24);
    SPhClaim features[6];
    AddScatteredPairs(bodies, 12000, 31337, 16, 5, 0.05f, features, 6, 4);
    CFirstChunkLastPipeline gated;
    gated.pairs = pipe.pairs;
    std::vector<u32> selected, pending;
    RunWave(&pipe, &selected, &pending);
    ASSERT_GT(selected.size(), 5u);
    IPhCollisionPipeline* const pipelines[] = {&pipe, &gated};
    for (const u32 count : {1u, 2u, 4u, 7u})
    {
        CWorkersScope workers(count);
        ASSERT_TRUE(workers.ok);
        for (IPhCollisionPipeline* pipeline : pipelines)
        {
            gated.later.store(0);
            std::vector<u32> selectedOnWorkers, pendingOnWorkers;
            RunWave(pipeline, &selectedOnWorkers, &pendingOnWorkers);
            EXPECT_EQ(selectedOnWorkers, selected) << count << " workers";
            EXPECT_EQ(pendingOnWorkers, pending) << count << " workers";
        }
        workers.Stop();
    }
    Zone()->collisionPipelines[0] = &pipe;
}

TEST_F(CZoneSolveTest, ASetsResetWritesEveryEntryValueAndMarkAsOnTheCallingThreadAtEveryWorkerCount)
{
    // 12,000 plain and 5,000 edge candidates (the edges start inside a chunk) and 151 bodies, one of them fixed
    // (three body items after the chunks). Each reset runs over storage poisoned by hand, so an entry, value or
    // mark that no item writes shows; all must be the calling thread's alone at each count.
    const std::vector<u32> bodies = RowAndFixedBody(150);
    SPhClaim features[1];
    AddScatteredPairs(bodies, 12000, 99, 8, 2, 0.1f, features, 1, 1000000);
    pipe.edgePairs = 5000;
    CPhZone* zone = Zone();
    zone->collisionPipelines[0] = &pipe;
    struct SResetState
    {
        std::vector<u32> pending;
        std::vector<u32> valueBits;
        std::vector<u8> claimable;
    };
    const auto reset = [zone]()
    {
        zone->ResetCollisionSet();
        std::fill(zone->collisionPending.begin(), zone->collisionPending.end(), 0xDEADBEEFu);
        std::fill(zone->collisionValues.begin(), zone->collisionValues.end(), -1.0f);
        std::fill(zone->collisionClaimable.begin(), zone->collisionClaimable.end(), u8(0xAB));
        zone->ResetCollisionSet();
        SResetState state;
        state.pending.assign(zone->collisionPending.begin(), zone->collisionPending.end());
        for (const f32 v : zone->collisionValues)
        {
            u32 bits = 0;
            std::memcpy(&bits, &v, sizeof(bits));
            state.valueBits.push_back(bits);
        }
        state.claimable.assign(zone->collisionClaimable.begin(), zone->collisionClaimable.end());
        zone->ReleaseCollisionSet();
        return state;
    };
    const SResetState alone = reset();
    ASSERT_EQ(alone.pending.size(), 17000u);
    EXPECT_EQ(alone.pending[11999], 11999u);
    EXPECT_EQ(alone.pending[12000], 0u | kPhEdgePairBit);
    EXPECT_EQ(std::count(alone.valueBits.begin(), alone.valueBits.end(), 0x7F800000u), 17000);
    ASSERT_GE(alone.claimable.size(), bodies.size());
    EXPECT_EQ(alone.claimable[bodies.front()], 1u);
    EXPECT_EQ(alone.claimable[bodies.back()], 0u) << "a fixed body takes no claim";
    for (const u32 count : {1u, 2u, 4u, 7u})
    {
        CWorkersScope workers(count);
        ASSERT_TRUE(workers.ok);
        for (u32 round = 0; round < 2; ++round)
        {
            const SResetState onWorkers = reset();
            EXPECT_EQ(onWorkers.pending, alone.pending) << count << " workers";
            EXPECT_EQ(onWorkers.valueBits, alone.valueBits) << count << " workers";
            EXPECT_EQ(onWorkers.claimable, alone.claimable) << count << " workers";
        }
        workers.Stop();
    }
    zone->collisionPipelines[0] = nullptr;
}

TEST_F(CZoneSolveTest, OneWaveOverManyChunksPicksAsThePairByPairRule)
{
    // 600 pairs over 20 bodies, a fixed one and 6 shared features, values with many ties and about one in four
    // needing nothing, spread over ten chunks of the claim gathering: the wave must be what the rule gives when it
    // walks the pending pairs one by one in their order (ties keep the earlier claimant).
    const std::vector<u32> bodies = RowAndFixedBody(20);
    const u32 fixed = bodies.back();
    SPhClaim features[6];
    AddScatteredPairs(bodies, 600, 777, 12, 3, 0.1f, features, 6, 4);
    // The rule, pair by pair: a pair that needs something takes its sides (ordinary bodies and its feature) when
    // its value is below every claim on them; each claimant it beats gives up all its sides.
    std::vector<std::vector<u64>> sides(pipe.pairs.size());
    for (u64 i = 0; i < pipe.pairs.size(); ++i)
    {
        const SPhCollisionCandidate& c = pipe.pairs[i].candidate;
        for (u16 body : {c.bodyA, c.bodyB})
            if (body != fixed)
                sides[i].push_back(body);
        if (c.featureClaimCount != 0)
            sides[i].push_back(1000 + static_cast<u64>(c.featureClaims[0] - features));
    }
    std::vector<i64> holder(1006, -1);
    std::vector<bool> taken(pipe.pairs.size(), false);
    for (u64 i = 0; i < pipe.pairs.size(); ++i)
    {
        const f32 v = pipe.pairs[i].value;
        bool wins = v < kInf;
        for (u64 side : sides[i])
            wins = wins && (holder[side] < 0 || v < pipe.pairs[u64(holder[side])].value);
        if (!wins)
            continue;
        for (u64 side : sides[i])
        {
            if (holder[side] < 0)
                continue;
            const u64 beaten = u64(holder[side]);
            taken[beaten] = false;
            for (u64 other : sides[beaten])
                holder[other] = -1;
        }
        for (u64 side : sides[i])
            holder[side] = static_cast<i64>(i);
        taken[i] = true;
    }
    std::vector<u32> expectedSelected, expectedPending;
    for (u32 i = 0; i < pipe.pairs.size(); ++i)
    {
        if (taken[i])
            expectedSelected.push_back(i);
        else if (pipe.pairs[i].value < kInf)
            expectedPending.push_back(i);
    }
    ASSERT_GT(expectedSelected.size(), 5u);

    CPhZone* zone = Zone();
    zone->collisionPipelines[0] = &pipe;
    zone->ResetCollisionSet();
    zone->EvaluateCollisionSet();
    zone->SelectIndependentSet();
    std::vector<u32> selected(zone->collisionSelected.begin(), zone->collisionSelected.end());
    std::vector<u32> pending(zone->collisionPending.begin(), zone->collisionPending.end());
    zone->ReleaseCollisionSet();
    std::sort(selected.begin(), selected.end());
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(selected, expectedSelected);
    EXPECT_EQ(pending, expectedPending);
}

// The pending list a wave leaves, by the plain rule: every entry whose value is +inf or that the wave selected is
// dropped, walking from the last entry down, each dropped one taking the list's last kept-so-far entry.
std::vector<u32> CompactedByTheRule(std::vector<u32> pending, const std::vector<bool>& dropped)
{
    u64 kept = pending.size();
    for (u64 i = pending.size(); i-- > 0;)
    {
        if (!dropped[i])
            continue;
        pending[i] = pending[--kept];
    }
    pending.resize(kept);
    return pending;
}

TEST_F(CZoneSolveTest, ALargeWaveIsResetAndCompactedOnWorkersAsByThePlainRule)
{
    // 20,000 pairs over 30 bodies and a fixed one: the reset fills them in several jobs and the compaction's
    // hundreds of chunks outnumber the workers. About two in five need nothing, so dropped entries sit in runs
    // of every length and a dropped entry is often refilled through a chain of dropped ones.
    const std::vector<u32> bodies = RowAndFixedBody(30);
    SPhClaim features[8];
    AddScatteredPairs(bodies, 20000, 9001, 10, 4, 0.05f, features, 8, 5);
    const auto expected = [this](const std::vector<u32>& selected)
    {
        std::vector<u32> all(pipe.pairs.size());
        std::vector<bool> dropped(pipe.pairs.size());
        for (u32 i = 0; i < all.size(); ++i)
        {
            all[i] = i;
            dropped[i] = !(pipe.pairs[i].value < kInf);
        }
        for (u32 ref : selected)
            dropped[ref] = true;
        return CompactedByTheRule(all, dropped);
    };
    std::vector<u32> selected, pending;
    RunWave(&pipe, &selected, &pending);
    ASSERT_GT(selected.size(), 5u);
    EXPECT_EQ(pending, expected(selected));

    CWorkersScope workers;
    ASSERT_TRUE(workers.ok);
    for (u32 round = 0; round < 3; ++round)
    {
        std::vector<u32> selectedOnWorkers, pendingOnWorkers;
        RunWave(&pipe, &selectedOnWorkers, &pendingOnWorkers);
        EXPECT_EQ(selectedOnWorkers, selected) << "round " << round;
        EXPECT_EQ(pendingOnWorkers, pending) << "round " << round;
    }
}

// A hand pipeline whose resolutions may run on several threads at once: each counts on its own pair.
class CCountingPipeline : public CHandPipeline
{
public:
    explicit CCountingPipeline(const std::vector<SPair>& from) : resolves(new std::atomic<u32>[from.size()])
    {
        pairs = from;
        for (u64 i = 0; i < pairs.size(); ++i)
            resolves[i].store(0, std::memory_order_relaxed);
    }
    void Resolve(u32 ref, u32) override { resolves[ref].fetch_add(1, std::memory_order_relaxed); }
    std::unique_ptr<std::atomic<u32>[]> resolves;
};

TEST_F(CZoneSolveTest, AWavesCompactionSharingTheResolutionsLoopLeavesThePlainRulesListAndResolvesEachPickOnce)
{
    // The wave of the large-wave case, on four threads, as the iteration runs it: the compaction's hundreds of
    // moves and the resolutions of the picked pairs in one loop.
    const std::vector<u32> bodies = RowAndFixedBody(30);
    SPhClaim features[8];
    AddScatteredPairs(bodies, 20000, 9001, 10, 4, 0.05f, features, 8, 5);
    std::vector<u32> selected, pending;
    RunWave(&pipe, &selected, &pending);
    ASSERT_GT(selected.size(), 5u);

    CWorkersScope workers;
    ASSERT_TRUE(workers.ok);
    for (u32 round = 0; round < 3; ++round)
    {
        CCountingPipeline counting(pipe.pairs);
        CPhZone* zone = Zone();
        zone->collisionPipelines[0] = &counting;
        zone->ResetCollisionSet();
        zone->EvaluateCollisionSet();
        zone->PickIndependentSet();
        ASSERT_TRUE(zone->StartCompaction()) << "round " << round << ": the compaction runs on the workers";
        ASSERT_GT(zone->collisionCompactClaims, 3u);
        zone->ResolveSelected(true);
        const std::vector<u32> left(zone->collisionPending.begin(), zone->collisionPending.end());
        EXPECT_EQ(left, pending) << "round " << round;
        EXPECT_EQ(std::vector<u32>(zone->collisionSelected.begin(), zone->collisionSelected.end()), selected)
            << "round " << round;
        std::vector<bool> picked(counting.pairs.size(), false);
        for (u32 ref : selected)
            picked[ref] = true;
        for (u32 i = 0; i < counting.pairs.size(); ++i)
        {
            ASSERT_EQ(counting.resolves[i].load(std::memory_order_relaxed), picked[i] ? 1u : 0u)
                << "round " << round << " pair " << i;
        }
        zone->ReleaseCollisionSet();
        zone->collisionPipelines[0] = nullptr;
    }
}

TEST_F(CZoneSolveTest, WithoutCandidatesTheSolveRerunsThePipelineOnceAndFinishes)
{
    Ordinary({0, 0, 0});
    Zone()->collisionPipelines[0] = &pipe;
    const STrace trace = TracedFrame();
    // The run at pass 2 and one re-run after the first relaxation step found nothing; no iteration evaluated.
    EXPECT_EQ(pipe.runs, 2u);
    EXPECT_EQ(trace.Count("ph|zone|eval_coll_set"), 0u);
    EXPECT_EQ(Zone()->failureDetections, 0u);
    EXPECT_EQ(pipe.restores, 1u);
    EXPECT_EQ(pipe.saves, 1u);
    // Without the contact cache neither restore nor save runs.
    Zone()->zoneFlags |= CPhZone::kZoneFlagNoContactCache;
    world->Step(40000);
    EXPECT_EQ(pipe.restores, 1u);
    EXPECT_EQ(pipe.saves, 1u);
}

TEST_F(CZoneSolveTest, NewCandidatesAfterConvergingLoopAgainUncounted)
{
    const u32 a = Ordinary({0, 0, 0});
    const u32 b = Ordinary({3, 0, 0});
    pipe.Add(&pipe.arrivals, a, b, 0.3f);
    pipe.Add(&pipe.arrivals, a, b, 0.4f);
    Zone()->collisionPipelines[0] = &pipe;
    world->Step(40000);
    // Pass 2 brings the first pair, the first re-run the second (solved in the loop that follows), the last re-run
    // nothing.
    EXPECT_EQ(pipe.runs, 3u);
    EXPECT_EQ(pipe.order, (std::vector<u32>{0, 1}));
    EXPECT_EQ(Zone()->failureDetections, 0u);
}

// A pipeline that turns up a new contact on every run would keep the relaxation looping uncounted for ever: the
// solve stops re-running after its bound, within the most collision iterations a solve can run, and the contacts
// still to come arrive in later frames.
TEST_F(CZoneSolveTest, ContactsThatKeepTurningUpEndTheSolveAtItsReRunBound)
{
    const u32 a = Ordinary({0, 0, 0});
    const u32 b = Ordinary({3, 0, 0});
    constexpr u32 kArrivals = 200;
    for (u32 k = 0; k < kArrivals; ++k)
        pipe.Add(&pipe.arrivals, a, b, 0.1f + 0.001f * f32(k));
    Zone()->collisionPipelines[0] = &pipe;
    const u64 most = MostCollisionIterationsPerSolve(*Zone());
    const u64 before = Zone()->collisionIterationsRun;
    world->Step(40000);
    // The run at pass 2, the re-runs that looped again uncounted, and the one past the bound that ended the solve.
    EXPECT_EQ(pipe.runs, CPhZone::kMaxUncountedReruns + 2);
    EXPECT_LE(Zone()->collisionIterationsRun - before, most);
    EXPECT_EQ(pipe.order.size(), CPhZone::kMaxUncountedReruns + 1);
    world->Step(40000);
    EXPECT_EQ(pipe.runs, 2 * (CPhZone::kMaxUncountedReruns + 2));
    EXPECT_EQ(pipe.arrivals.size(), kArrivals - pipe.runs);
}

TEST_F(CZoneSolveTest, UnresolvedPairsAfterTheFinalStepsAreIgnoredAndReported)
{
    auto* db = GetOrCreateEventDatabase<SPhSeparatedEventRecord>(world);
    ASSERT_NE(db, nullptr);
    struct SCounter
    {
        int calls = 0;
        static int Call(void** context, const void*)
        {
            ++static_cast<SCounter*>(*context)->calls;
            return 0;
        }
    } failures;
    i64 index = -1;
    ASSERT_EQ(SubscribePhysicsEvent(world, SPhSeparatedEventRecord::kTypeSymbol,
                                    CSymbol64(CSymbol64::HashString("collisionfailure")),
                                    SPhEventCallable{&failures, &SCounter::Call}, &index),
              kOk);
    const u32 a = Ordinary({0, 0, 0});
    const u32 b = Ordinary({3, 0, 0});
    const u32 c = Ordinary({6, 3, 0});
    const u32 fixed = Drop({6, 0, 0}, CPhBody::kStateFixed);
    pipe.Add(&pipe.arrivals, a, b, 0.1f, true);
    pipe.Add(&pipe.arrivals, c, fixed, 0.1f, true);
    CPhZone* zone = Zone();
    zone->collisionPipelines[0] = &pipe;
    zone->requestFlags &= ~CPhZone::kRequestLateSubSteps;
    world->Step(40000);
    zone = Zone();
    EXPECT_EQ(zone->failureDetections, 1u);
    CPhBody* bodyA = zone->bodies.At(a);
    CPhBody* bodyB = zone->bodies.At(b);
    EXPECT_TRUE(zone->IsPairIgnored(bodyA->self, bodyB->self));
    EXPECT_FALSE(zone->CanCollide(bodyA, bodyB, -1));
    EXPECT_EQ(failures.calls, 2);
    // Against a fixed body nothing is reported or ignored.
    EXPECT_FALSE(zone->IsPairIgnored(zone->bodies.At(c)->self, zone->bodies.At(fixed)->self));
    // A pair that converges never reaches the failure detection.
    pipe.pairs.clear();
    pipe.Add(&pipe.arrivals, a, c, 0.1f);
    world->Step(40000);
    EXPECT_EQ(Zone()->failureDetections, 1u);
}

TEST_F(CZoneSolveTest, StepFieldsRunBetweenPassesOnly)
{
    EXPECT_FLOAT_EQ(CPhZone::StepFieldsFactor(0), 2.0f);
    EXPECT_FLOAT_EQ(CPhZone::StepFieldsFactor(1), 1.5f);
    EXPECT_EQ(CPhZone::StepFieldsFactor(2), 1.3333334f);
    Ordinary({0, 0, 0});
    // Main 6, sphere-effect 3, early 8 and soft 3 passes: every pass but the last steps the fields.
    EXPECT_EQ(TracedFrame().Count("ph|zone|step_fields"), 5u + 2u + 7u + 2u);
    Zone()->passCounts[0] = Zone()->passCounts[1] = Zone()->passCounts[2] = Zone()->passCounts[3] = 1;
    EXPECT_EQ(TracedFrame().Count("ph|zone|step_fields"), 0u);
    Zone()->passCounts[0] = 6;
    Zone()->zoneFlags |= CPhZone::kZoneFlagFixedFields;
    EXPECT_EQ(TracedFrame().Count("ph|zone|step_fields"), 0u);
}

TEST_F(CZoneSolveTest, LateFieldIterationsGateTheFieldPass)
{
    struct SCase
    {
        u64 v, iteration, iterations;
        bool takes;
    };
    const SCase cases[] = {
        {0, 0, 6, true},
        {1, 4, 6, false},
        {1, 5, 6, true},
        {2, 4, 6, true},
        // A value beyond the iterations takes every pass rather than none.
        {9, 0, 6, true},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CPhZone::TakesFieldPass(c.v, c.iteration, c.iterations), c.takes) << c.v << " " << c.iteration;
}

TEST_F(CZoneSolveTest, ExternalConstraintsRunOnlyForConstrainedBodies)
{
    const u32 a = Ordinary({0, 0, 0});
    STrace plain = TracedFrame();
    EXPECT_EQ(plain.Count("ph|zone|finpartaccum"), 0u);
    EXPECT_EQ(plain.Count("[CPhZone::ExternalConstraints]"), 0u);
    CPhZone* zone = Zone();
    const u32 skeleton = zone->CreateSkeleton();
    zone->bodies.At(a)->skeleton = zone->skeletons.At(skeleton)->self;
    STrace held = TracedFrame();
    EXPECT_EQ(held.Count("ph|zone|finpartaccum"), 6u);
    EXPECT_EQ(held.Count("[CPhZone::ExternalConstraints]"), 6u);
}

TEST_F(CZoneSolveTest, ParticleAccumulatorsMoveByTheirMeanAndClear)
{
    const u32 a = Ordinary({0, 0, 0});
    CPhZone* zone = Zone();
    CPhBody* body = zone->bodies.At(a);
    const CVector3 p0 = body->positions[0];
    const CVector3 p1 = body->positions[1];
    body->contactRecords[0].sum[0] = 0.2f;
    body->contactRecords[0].count = 2.0f;
    body->contactRecords[1].sum[1] = 5.0f;
    body->contactRecords[1].count = 0.0f;
    zone->constrainedBodies.Clear();
    zone->constrainedBodies.Add(a);
    zone->SolveConstraintsAndMotion(1.0f);
    EXPECT_FLOAT_EQ(body->positions[0].x, p0.x + 0.1f);
    EXPECT_EQ(body->positions[1].y, p1.y);
    EXPECT_EQ(body->contactRecords[0].count, 0.0f);
    EXPECT_EQ(body->contactRecords[1].sum[1], 0.0f);
    EXPECT_FLOAT_EQ(body->maxCorrection, 0.1f);
}

TEST_F(CZoneSolveTest, MoveToTimeBlendsAlternateParameterBodiesOnly)
{
    constexpr u32 kAlternate = 0x2000000;
    const u32 alternate = Drop({0, 0, 0}, kAlternate);
    const u32 other = Drop({3, 0, 0});
    CPhZone* zone = Zone();
    for (u32 index : {alternate, other})
    {
        CPhBody* body = zone->bodies.At(index);
        for (u64 i = 0; i < body->positions.Count(); ++i)
            body->positions[i].Add({0.0f, 1.0f, 0.0f});
    }
    CArray<u32> list{4};
    list.Add(alternate);
    list.Add(other);
    const CVector3 before[2] = {zone->bodies.At(alternate)->positions[0], zone->bodies.At(other)->positions[0]};
    zone->MoveToTime(list, 1.0f, 1, 0);
    EXPECT_EQ(zone->bodies.At(alternate)->positions[0].y, before[0].y);
    zone->MoveToTime(list, 0.0f, 1, 0);
    for (u64 i = 0; i < zone->bodies.At(alternate)->positions.Count(); ++i)
        EXPECT_EQ(zone->bodies.At(alternate)->positions[i].y, zone->bodies.At(alternate)->sweepStart[i].y);
    EXPECT_NE(zone->bodies.At(alternate)->positions[0].y, before[0].y);
    EXPECT_EQ(zone->bodies.At(other)->positions[0].y, before[1].y);
}

// The pass's one walk that moves each body to time and then refits its centre leaves the bits the move over every
// body and then the refit over every body leave: for the current list (the one walk) and for another list (two
// walks). An alternate body with a mass weight is moved and refitted, one without only moved, a plain body with a
// weight only refitted.
TEST_F(CZoneSolveTest, MovingToTimeAndUpdatingMassInOneWalkLeavesWhatTheTwoWalksLeave)
{
    constexpr u32 kAlternate = 0x2000000;
    const u32 indices[3] = {Drop({0, 0, 0}, kAlternate), Drop({3, 0, 0}, kAlternate), Drop({6, 0, 0})};
    const f32 weights[3] = {1.0f, 0.0f, 0.5f};
    CPhZone* zone = Zone();
    zone->activeBodies.Clear();
    for (u32 k = 0; k < 3; ++k)
    {
        zone->activeBodies.Add(indices[k]);
        CPhBody* body = zone->bodies.At(indices[k]);
        body->SetShapeStiffness(0.5f);
        body->zoneState.massWeight = weights[k];
        // Uneven moves: the refit centre depends on whether it is taken before or after the move.
        for (u64 i = 0; i < body->positions.Count(); ++i)
            body->positions[i].Add({0.1f * f32(i), 1.0f + f32(k), 0.3f * f32(i % 3)});
    }
    struct SState
    {
        std::vector<CVector3> positions;
        CVector3 centre;
        CVector3 referenceCentre;
    };
    auto save = [&]
    {
        std::vector<SState> states;
        for (u32 index : indices)
        {
            const CPhBody* body = zone->bodies.At(index);
            states.push_back({std::vector<CVector3>(body->positions.begin(), body->positions.end()), body->centre,
                              body->referenceCentre});
        }
        return states;
    };
    auto restore = [&](const std::vector<SState>& states)
    {
        for (u32 k = 0; k < 3; ++k)
        {
            CPhBody* body = zone->bodies.At(indices[k]);
            std::copy(states[k].positions.begin(), states[k].positions.end(), body->positions.begin());
            body->centre = states[k].centre;
            body->referenceCentre = states[k].referenceCentre;
        }
    };
    auto same = [](const CVector3& a, const CVector3& b) { return std::memcmp(&a, &b, sizeof(CVector3)) == 0; };
    const std::vector<SState> start = save();
    zone->MoveToTime(zone->activeBodies, 0.25f, 1, 0);
    zone->UpdateMassProperties();
    const std::vector<SState> twoWalks = save();
    // The scene shows the fault it guards against: the moved and weighted body's centre moves, the unweighted
    // one's does not, the plain body keeps its particles.
    EXPECT_FALSE(same(twoWalks[0].referenceCentre, start[0].referenceCentre));
    EXPECT_FALSE(same(twoWalks[0].positions[0], start[0].positions[0]));
    EXPECT_TRUE(same(twoWalks[1].referenceCentre, start[1].referenceCentre));
    EXPECT_TRUE(same(twoWalks[2].positions[1], start[2].positions[1]));
    CArray<u32> copy{4};
    for (u32 index : indices)
        copy.Add(index);
    for (const CArray<u32>* list : {&zone->activeBodies, &copy})
    {
        restore(start);
        zone->MoveToTimeAndUpdateMass(*list, 0.25f);
        const std::vector<SState> walked = save();
        for (u32 k = 0; k < 3; ++k)
        {
            SCOPED_TRACE(k);
            EXPECT_TRUE(same(walked[k].centre, twoWalks[k].centre));
            EXPECT_TRUE(same(walked[k].referenceCentre, twoWalks[k].referenceCentre));
            ASSERT_EQ(walked[k].positions.size(), twoWalks[k].positions.size());
            for (size_t i = 0; i < walked[k].positions.size(); ++i)
                EXPECT_TRUE(same(walked[k].positions[i], twoWalks[k].positions[i]));
        }
    }
}
} // namespace

namespace
{
TEST_F(CZoneSolveTest, InternalIterationCountZeroPreparesWithoutProjecting)
{
    // A dented cube: with projections its shape set pulls the dent back, without them it stays. The removed body's
    // slot is handed out again, so each create must take its own descriptor's count, not the one before.
    desc.params.featureFlags = 0x10;
    desc.params.shapeStiffness1 = 1.0f;
    for (u32 iterations : {0u, 2u, 0u})
    {
        desc.params.constraintIterations = iterations;
        const u32 index = Drop({0, 0, 0});
        CPhZone* zone = Zone();
        CPhBody* body = zone->bodies.At(index);
        body->positions[0].Add({0.0f, 0.3f, 0.0f});
        const CVector3 dented = body->positions[0];
        CArray<u32> list{1};
        list.Add(index);
        // A later pass: preparation leaves the positions alone.
        zone->collisionIteration = 1;
        zone->RunInternalConstraints(list, "ph|zone|intern", 1.0f);
        if (iterations == 0)
        {
            EXPECT_EQ(body->positions[0].y, dented.y);
        }
        else
        {
            EXPECT_LT(body->positions[0].y, dented.y);
        }
        zone->RemoveItemNow(EPhItemKind::Body, index);
    }
}
} // namespace

namespace
{
// The shape stiffness the projections read follows every way the body's own is set: each create in a reused slot
// takes its own descriptor's value, not the one before, and a set clamps into [0, 1].
TEST_F(CZoneSolveTest, TheShapeStiffnessReadFollowsEachCreateAndSet)
{
    struct SSet
    {
        f32 in;
        f32 out;
    };
    constexpr SSet kSets[] = {{-1.0f, 0.0f}, {0.5f, 0.5f}, {2.0f, 1.0f}};
    for (f32 created : {0.25f, 1.0f, 0.25f})
    {
        SCOPED_TRACE(created);
        desc.params.shapeStiffness = created;
        const u32 index = Drop({0, 0, 0});
        CPhBody* body = Zone()->bodies.At(index);
        EXPECT_EQ(body->GetShapeStiffness(), created);
        for (const SSet& set : kSets)
        {
            body->SetShapeStiffness(set.in);
            EXPECT_EQ(body->GetShapeStiffness(), set.out);
            EXPECT_EQ(body->params.shapeStiffness, set.out);
        }
        Zone()->RemoveItemNow(EPhItemKind::Body, index);
    }
}
} // namespace

namespace
{
TEST_F(CZoneSolveTest, HitActiveBodiesKeepTheirPairsOutOfCollision)
{
    constexpr u32 kHitActive = 0x10000;
    constexpr u32 kHitMarker = 0x1000000;
    const u32 a = Ordinary({0, 0, 0});
    const u32 b = Ordinary({3, 0, 0});
    const u32 c = Ordinary({6, 0, 0});
    pipe.Add(&pipe.pairs, a, b, 0.1f);
    pipe.Add(&pipe.pairs, b, c, 0.1f);
    CPhZone* zone = Zone();
    CPhBody* bodyA = zone->bodies.At(a);
    bodyA->secondFlags |= kHitActive;
    bodyA->zoneState.hitLimit = 1;
    zone->collisionPipelines[0] = &pipe;
    zone->IgnoreHitContacts();
    EXPECT_TRUE(zone->IsPairIgnored(bodyA->self, zone->bodies.At(b)->self));
    EXPECT_FALSE(zone->IsPairIgnored(zone->bodies.At(b)->self, zone->bodies.At(c)->self));
    EXPECT_NE(bodyA->thirdFlags & kHitMarker, 0u);
    // At its hit limit a body is no longer hit-active.
    bodyA->zoneState.hitCounter = 1;
    ASSERT_TRUE(zone->separationSet.Reset());
    zone->IgnoreHitContacts();
    EXPECT_EQ(zone->separationSet.GetEntries().Count(), 0u);
}

TEST_F(CZoneSolveTest, HitContactsAmongThousandsOfCandidatesAreIgnoredOnWorkersAsByTheWalkOverAll)
{
    // 6,000 candidates over 40 bodies, in runs of about a thousand; hit-active bodies meet in a few of them, at a
    // run's first or last candidate among others. One hit-active body meets nothing (no mark), one is fixed (its
    // pairs ignored, no mark).
    constexpr u32 kHitActive = 0x10000;
    constexpr u32 kHitMarker = 0x1000000;
    const std::vector<u32> bodies = RowAndFixedBody(40);
    const u32 fixedBody = bodies.back();
    const std::vector<u32> hit = {bodies[3], bodies[17], bodies[39], fixedBody};
    CPhZone* zone = Zone();
    for (u32 index : hit)
    {
        zone->bodies.At(index)->secondFlags |= kHitActive;
        zone->bodies.At(index)->zoneState.hitLimit = 2;
    }
    const std::vector<u32> plainBodies = {bodies[0], bodies[1],  bodies[2], bodies[5],
                                          bodies[8], bodies[20], bodies[30]};
    // Runs 0 and 2 meet a hit-active body at their last candidate only, run 1 at its first only.
    const std::vector<std::pair<u32, u32>> hitAt = {
        {1023, bodies[17]}, {1024, bodies[3]}, {3071, bodies[17]}, {3500, fixedBody}, {5999, bodies[3]}};
    u32 seed = 77;
    for (u32 ref = 0; ref < 6000; ++ref)
    {
        seed = seed * 1664525u + 1013904223u;
        const u32 a = plainBodies[(seed >> 8) % plainBodies.size()];
        const u32 other = plainBodies[(seed >> 16) % plainBodies.size()];
        const u32 b = other != a ? other : bodies[9];
        u32 withHit = kPhNoIndex;
        for (const auto& [at, body] : hitAt)
        {
            if (at == ref)
                withHit = body;
        }
        pipe.Add(&pipe.pairs, withHit != kPhNoIndex ? withHit : a, b, 0.1f);
    }
    // The walk over every candidate, in order.
    const auto active = [&](u32 index) { return std::find(hit.begin(), hit.end(), index) != hit.end(); };
    std::vector<bool> ignoredByWalk(pipe.pairs.size());
    std::vector<bool> marked(zone->bodies.GetUsedCount(), false);
    for (u32 ref = 0; ref < pipe.pairs.size(); ++ref)
    {
        const SPhCollisionCandidate& c = pipe.pairs[ref].candidate;
        ignoredByWalk[ref] = active(c.bodyA) || active(c.bodyB);
        for (u32 side : {u32(c.bodyA), u32(c.bodyB)})
            marked[side] = marked[side] || (active(side) && side != fixedBody);
    }
    ASSERT_FALSE(marked[bodies[39]]);

    CWorkersScope workers;
    ASSERT_TRUE(workers.ok);
    zone->collisionPipelines[0] = &pipe;
    zone->IgnoreHitContacts();
    workers.Stop();
    for (u32 ref = 0; ref < pipe.pairs.size(); ++ref)
    {
        const SPhCollisionCandidate& c = pipe.pairs[ref].candidate;
        ASSERT_EQ(zone->IsPairIgnored(zone->bodies.At(c.bodyA)->self, zone->bodies.At(c.bodyB)->self),
                  ignoredByWalk[ref])
            << "candidate " << ref;
    }
    for (u32 index = 0; index < marked.size(); ++index)
        EXPECT_EQ((zone->bodies.At(index)->thirdFlags & kHitMarker) != 0, marked[index]) << "body " << index;
}
} // namespace

#include "physics/ph_narrow_pipeline.h"

namespace
{
TEST_F(CZoneSolveTest, TheNarrowPhasePlugsIntoTheSolve)
{
    // A box dropped onto a fixed box: with the narrow phase as the zone's pipeline its contacts are found and
    // resolved, and it ends higher than the box that falls through. (Resting contact is the contact kernels'.)
    constexpr u32 kMeets = CPhZone::kFilterCollides | CPhZone::kFilterAcceptsFixed | CPhZone::kFilterAcceptsOrdinary;
    // Bodies in the zone grids (re-entered by the frame's bounds jobs).
    constexpr u32 kInGrids = 0x80000;
    f32 lowest[2] = {1e9f, 1e9f};
    u32 found = 0;
    for (u32 colliding : {0u, 1u})
    {
        const u32 floor = Drop({0, 0, 0}, kMeets | kInGrids | CPhBody::kStateFixed | CPhBody::kStateTrianglesCollide);
        const u32 box = Drop({0, 1.2f, 0}, kMeets | kInGrids | CPhBody::kStateParticlesCollide);
        Zone()->bodies.At(floor)->RebuildCellGrids(-1);
        Zone()->bodies.At(floor)->InsertIntoGrid();
        CPhNarrowPipeline narrow(Zone()->pipelineA);
        Zone()->collisionPipelines[0] = colliding != 0 ? &narrow : nullptr;
        for (u32 frame = 0; frame < 10; ++frame)
        {
            Frames(1);
            found = std::max(found, narrow.GetCandidateCount(false) + narrow.GetCandidateCount(true));
        }
        CPhZone* zone = Zone();
        for (const CVector3& p : zone->bodies.At(box)->positions)
            lowest[colliding] = std::min(lowest[colliding], p.y);
        zone->collisionPipelines[0] = nullptr;
        zone->RemoveItemNow(EPhItemKind::Body, box);
        zone->RemoveItemNow(EPhItemKind::Body, floor);
    }
    EXPECT_GT(found, 0u);
    EXPECT_LT(lowest[0], 0.5f);
    EXPECT_GT(lowest[1], lowest[0] + 0.2f);
}
} // namespace
