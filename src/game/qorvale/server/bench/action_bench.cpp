// The player actions' hot paths, each against its baseline in one run:
// - the collectables step (eight players' vacuum queries, the assignment, the attractions) over 2,000 loose tribs
//   at 1, 2, 4 and all workers of the task kernel, against the same two passes over the same items through TBB's
//   parallel_for in an arena of as many threads; ms per step;
// - UpdateTribProjectile over 500 projectiles with eight players around them (no burst), against a plain loop that
//   does the same time, speed and proximity tests on the same bodies; µs per frame; and one 50-trib burst alone;
// - the players' part of a play sub-step (eight per-player steps, the collectables step, the per-entity pass with
//   the cleanup count) over 2,000 loose tribs, against the physics step of the same zone alone; and the cleanup's
//   choice among the 2,000 alone.
#include "game/qorvale/server/players/entity_pass.h"
#include "game/qorvale/server/players/player_step.h"
#include "game/qorvale/server/tests/action_test_support.h"
#include "os/task_kernel.h"
#include "physics/tests/thread_ring.h"
#include "physics/ph_body.h"

#include <benchmark/benchmark.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <thread>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
constexpr f32 kFrame = 1.0f / 60.0f;

constexpr const char* kForm = R"({
    "collectables": {"max_tribs": 1000},
    "fire": {"primary": "pea"},
    "vacuum": {"shape": {"from": {"offset": 0.0, "radius": 3.0, "height": -3.0},
                         "to": {"offset": 14.0, "radius": 6.0, "height": 3.0}},
               "pickup": {"attraction": {"collect": 0.5, "slowdown": 2.0, "vertical": 0.2,
                                         "minaccel": 1.0, "maxaccel": 4.0, "smooth": 0.3}}}
})";

// Runs the test fixture without a test runner: the constructor and destructor call SetUp and
// TearDown themselves, and TestBody is empty because no test is ever run. One harness lives for
// one benchmark run, so every run starts from a fresh server.
class CActionHarness : public CActionTest
{
public:
    explicit CActionHarness(u32 workers)
    {
        // Zero workers means this harness installs no scheduler, as the TBB and single-call
        // benchmarks want. Otherwise the kernel has to be installed before SetUp, so that the
        // fixture is built with it in place.
        if (workers != 0)
        {
            if (!m_ring.ok || m_kernel.Init(4096, 1024, 1024, 256, workers, true) != kOk)
                std::abort();
            SetTaskScheduler(&m_kernel);
        }
        CActionTest::SetUp();
    }
    ~CActionHarness() override
    {
        // The fixture comes down while the scheduler is still installed. The pointer is then
        // cleared before Shutdown, so nobody can fetch a stopped kernel. The comparison also
        // covers a harness of zero workers, whose kernel was never started.
        CActionTest::TearDown();
        if (GetTaskScheduler() == &m_kernel)
        {
            SetTaskScheduler(nullptr);
            m_kernel.Shutdown();
        }
    }
    void TestBody() override {}
    // The plain projectile loop repeats 100.0 and 0.5 by hand, so a change here must be made there
    // too.
    const char* Weapons() const override { return R"({"pea": {"timeout": 100.0, "proximity": 0.5}})"; }
    std::string CommonExtra() const override
    {
        // The fragment ends in a comma, so another member has to follow it where it is inserted.
        // The limit of 100000 is far above the 2,000 tribs of the scenes.
        return R"("tribspool": {"tribs": [[0, "trib"]]},
                  "cleanup": {"limit": 100000, "gib": 1.0, "trib": 1.0, "debris": 2.0, "front": 1.0, "side": 1.5,
                              "back": 2.0},)";
    }

    // Eight players on a ring of radius 12 facing its centre, each vacuuming.
    void SeatRing()
    {
        for (u32 slot = 0; slot < 8; ++slot)
        {
            // An eighth of a turn per slot: slot 0 stands at (12, 0, 0) and slot 2 at about (0, 0,
            // 12).
            const f32 angle = static_cast<f32>(slot) * 0.785398f;
            const CVector3 at = {12.0f * std::cos(angle), 0.0f, 12.0f * std::sin(angle)};
            SQorPlayerRecord* record = Seat(slot, slot, kForm, at);
            record->flags |= SQorPlayerRecord::kVacuuming;
            // Scaling by the ring's radius gives a unit vector, so slot 0 faces (-1, 0, 0). The 12
            // here must follow the radius used for the position.
            record->facing = at * (-1.0f / 12.0f);
            server->playerSpheres[slot].centre = Body(server->FindEntity(record->entityId))->centre;
        }
    }
    // count loose tribs spread over the disc of radius 9.
    void AddTribs(u32 count)
    {
        for (u32 i = 0; i < count; ++i)
        {
            // The square root spreads the tribs evenly by area: of 2,000, number 500 lies at
            // radius 4.5, so a quarter of them fill the inner half of the radius.
            const f32 r = 9.0f * std::sqrt(static_cast<f32>(i) / static_cast<f32>(count));
            // Turning by the golden angle, in radians, keeps successive tribs from lining up in
            // spokes, and the layout is the same on every run.
            const f32 a = static_cast<f32>(i) * 2.39996f;
            SQorEntity* trib = Make("actor|npc|trib", {r * std::cos(a), 0.0f, r * std::sin(a)});
            trib->flags |= SQorEntity::kFlagCollectable;
        }
        // 100 seconds, set once all the tribs exist.
        server->clockMicros = 100000000;
    }
    using CActionTest::OfKind;
    using CActionTest::server;

private:
    // Declared before the kernel, so it is constructed first and destroyed last.
    CThreadRing m_ring;
    CTaskScheduler m_kernel;
};

u32 Workers(i64 arg)
{
    // The argument 0 stands for all hardware threads. hardware_concurrency may return 0 when the
    // number is unknown, and a 0 passed on would leave the harness without a kernel, hence the
    // floor of 1.
    return arg > 0 ? static_cast<u32>(arg) : std::max(1u, std::thread::hardware_concurrency());
}

void BM_CollectablesStep(benchmark::State& state)
{
    const u32 workers = Workers(state.range(0));
    CActionHarness harness(workers);
    harness.SeatRing();
    harness.AddTribs(2000);
    CQorServer* server = harness.server;
    for (auto _ : state)
        server->StepCollectables(kFrame);
    // The count left by the last step. Comparing it with the TBB run's counter shows whether both
    // handled the same amount of work.
    state.counters["pairs"] = static_cast<f64>(server->vacuumPairs.Count());
}

void BM_CollectablesStepTbb(benchmark::State& state)
{
    const u32 workers = Workers(state.range(0));
    // No kernel here, so the arena alone sets the number of threads for the two parallel passes.
    CActionHarness harness(0);
    harness.SeatRing();
    harness.AddTribs(2000);
    CQorServer* server = harness.server;
    tbb::task_arena arena(static_cast<int>(workers));
    for (auto _ : state)
    {
        arena.execute(
            [&]
            {
                for (u32 slot = 0; slot < 8; ++slot)
                    server->players[slot]->vacuumCandidates.Clear();
                // One index per player, each with its own visitor. The candidate lists are emptied
                // beforehand, so the claims below come from this iteration alone.
                tbb::parallel_for(0u, 8u, [&](u32 slot) { server->vacuumVisitors[slot].Run(server, slot); });
            });
        // The same assignment as the step's, on the calling thread.
        server->vacuumClaims.Clear();
        for (u32 slot = 0; slot < 8; ++slot)
            for (u64 i = 0; i < server->players[slot]->vacuumCandidates.Count(); ++i)
                server->vacuumClaims.Add({server->players[slot]->vacuumCandidates[i].id,
                                          server->players[slot]->vacuumCandidates[i].distance, slot});
        // Sorting by id and then distance puts the nearest player's claim first among those for
        // one trib: claims on id 7 from slot 2 at 3.0 and slot 5 at 1.5 end up with slot 5 in
        // front.
        std::sort(server->vacuumClaims.Data(), server->vacuumClaims.Data() + server->vacuumClaims.Count(),
                  [](const SQorVacuumClaim& a, const SQorVacuumClaim& b)
                  { return a.id != b.id ? a.id < b.id : a.distance < b.distance; });
        server->vacuumPairs.Clear();
        // Only the first claim of each run of equal ids becomes a pair, so in that example slot 5
        // gets trib 7 and slot 2's claim is dropped. The comparison relies on the sort above.
        for (u64 i = 0; i < server->vacuumClaims.Count(); ++i)
            if (i == 0 || server->vacuumClaims[i].id != server->vacuumClaims[i - 1].id)
                server->vacuumPairs.Add({server->vacuumClaims[i].slot, server->vacuumClaims[i].id});
        arena.execute(
            [&]
            {
                // A range splits only while it holds more than 4 pairs. Each id occurs in one pair
                // at most, so no two tasks attract the same trib.
                tbb::parallel_for(tbb::blocked_range<u32>(0, static_cast<u32>(server->vacuumPairs.Count()), 4),
                                  [&](const tbb::blocked_range<u32>& range)
                                  {
                                      for (u32 i = range.begin(); i != range.end(); ++i)
                                          server->VacuumAttract(server->vacuumPairs[i].slot, server->vacuumPairs[i].id,
                                                                kFrame);
                                  });
            });
    }
    state.counters["pairs"] = static_cast<f64>(server->vacuumPairs.Count());
}

// 500 projectiles of 3 tribs spread over the ring's middle.
std::vector<SQorEntity*> Projectiles(CActionHarness& harness)
{
    std::vector<SQorEntity*> out;
    for (u32 i = 0; i < 500; ++i)
    {
        const f32 a = static_cast<f32>(i) * 2.39996f;
        // The radius stays below 8 while the players stand at 12, which leaves more than 4 units
        // between them against a proximity of 0.5. No projectile is therefore close enough to a
        // player to burst.
        const f32 r = 8.0f * std::sqrt(static_cast<f32>(i) / 500.0f);
        STribProjectile* record = harness.server->match.tribsPool.CreateProjectile(
            {r * std::cos(a), 2.0f, r * std::sin(a)}, {1, 0, 0}, {0, 0, 0}, 0.0f, 3, i % 8);
        // The benchmarks keep these pointers for their whole run, so their loops must not burst or
        // remove a projectile.
        out.push_back(harness.server->FindEntity(record->entityId));
    }
    return out;
}

// The time step is 1.0e-6 instead of a frame because the same projectiles serve every iteration.
// At 1/60 a timeout of 100 would be used up after about 6,000 passes, and the loop would then
// measure bursts.
void BM_UpdateTribProjectile500(benchmark::State& state)
{
    CActionHarness harness(0);
    harness.SeatRing();
    const std::vector<SQorEntity*> projectiles = Projectiles(harness);
    for (auto _ : state)
        for (SQorEntity* projectile : projectiles)
            harness.server->UpdateTribProjectile(projectile, 1.0e-6f);
}

void BM_PlainProjectileLoop500(benchmark::State& state)
{
    CActionHarness harness(0);
    harness.SeatRing();
    const std::vector<SQorEntity*> projectiles = Projectiles(harness);
    struct SPlain
    {
        CPhBody* body;
        f32 timeLeft;
        f32 minSpeed;
        f32 proximity;
        u32 team;
    };
    std::vector<SPlain> plain;
    // Gathered before timing starts, with the timeout and proximity of the harness's weapon. A
    // minimum speed of 0 never triggers a burst, but the speed is still computed for each
    // projectile.
    for (SQorEntity* projectile : projectiles)
        plain.push_back({PhGetBody(projectile->GetRootBodyHandle()), 100.0f, 0.0f, 0.5f,
                         static_cast<u32>(projectile->ownerSlot)});
    u64 bursts = 0;
    for (auto _ : state)
        for (SPlain& p : plain)
        {
            // Near 100 adjacent f32 values are about 7.6e-6 apart, so subtracting 1.0e-6 rounds
            // back to 100 and the time does not run out, however many iterations are run.
            p.timeLeft -= 1.0e-6f;
            // Written as a negated comparison, so a NaN time counts as expired too.
            if (!(p.timeLeft > 0.0f) || Length(p.body->linearVelocity) < p.minSpeed)
            {
                ++bursts;
                continue;
            }
            for (u32 slot = 0; slot < 8; ++slot)
            {
                const CPhBody* other = harness.server->GetPlayerBody(slot);
                // The owner's slot is skipped, and comparing squares (0.25 for a proximity of 0.5)
                // avoids a square root per player.
                if (slot != p.team && other != nullptr &&
                    LengthSquared(other->centre - p.body->centre) < p.proximity * p.proximity)
                {
                    ++bursts;
                    // One player in range is enough, so a projectile adds at most one burst per
                    // pass.
                    break;
                }
            }
        }
    // Using the count keeps the compiler from dropping the loop's tests as dead work.
    benchmark::DoNotOptimize(bursts);
}

void BM_Burst50(benchmark::State& state)
{
    CActionHarness harness(0);
    harness.SeatRing();
    STribsPool& pool = harness.server->match.tribsPool;
    for (auto _ : state)
    {
        // Only the burst itself is timed. Creating the projectile and removing the tribs happen
        // while the clock is paused, and the removal lets the next iteration begin without
        // leftover tribs.
        state.PauseTiming();
        STribProjectile* record = pool.CreateProjectile({0, 2, 0}, {1, 0, 0}, {0, 0, 0}, 0.0f, 50, 0);
        SQorEntity* projectile = harness.server->FindEntity(record->entityId);
        state.ResumeTiming();
        pool.Burst(projectile);
        state.PauseTiming();
        for (SQorEntity* trib : harness.OfKind("actor|npc|trib"))
            harness.server->RemoveEntity(trib->id);
        state.ResumeTiming();
    }
}
// Eight players and 2,000 tribs that stay where they are (no gravity), all in the cleanup's collision type.
void SetUpPlayScene(CActionHarness* harness)
{
    harness->SeatRing();
    harness->AddTribs(2000);
    CQorServer* server = harness->server;
    server->GetZone()->gravity = {0.0f, 0.0f, 0.0f};
    // The bit is added to the category, so those the body already has are kept.
    for (SQorEntity* trib : harness->OfKind("actor|npc|trib"))
        PhGetBody(trib->GetRootBodyHandle())->collisionCategory |= 1u << 31;
}

void BM_PlayerStagesOfASubStep(benchmark::State& state)
{
    CActionHarness harness(Workers(0));
    SetUpPlayScene(&harness);
    CQorServer* server = harness.server;
    for (auto _ : state)
    {
        // The three stages run in this order in every iteration, and no physics step comes between
        // iterations.
        for (SQorPlayerRecord* record : server->players)
            StepServerPlayer(server, record, kFrame);
        server->StepCollectables(kFrame);
        RunEntityPass(*server, kFrame);
    }
    state.counters["collectables"] = static_cast<f64>(server->entityPassCollectables.Count());
}

// Uses the same scene and number of workers as the player stages, so the two times can be set
// against each other.
void BM_ZonePhysicsStepAlone(benchmark::State& state)
{
    CActionHarness harness(Workers(0));
    SetUpPlayScene(&harness);
    CQorServer* server = harness.server;
    for (auto _ : state)
        server->StepPhysics(kFrame);
}

void BM_CleanupChoiceOf2000(benchmark::State& state)
{
    CActionHarness harness(0);
    SetUpPlayScene(&harness);
    CQorServer* server = harness.server;
    CArray<u64> ids{2048};
    for (SQorEntity* trib : harness.OfKind("actor|npc|trib"))
        ids.Add(trib->id);
    // The same six numbers, in the same order, as the cleanup block in CommonExtra.
    const SQorCleanupWeights weights = {1.0f, 1.0f, 2.0f, 1.0f, 1.5f, 2.0f};
    u64 chosen = ~0ull;
    for (auto _ : state)
    {
        chosen = ChooseCleanupVictim(*server, ids, weights);
        benchmark::DoNotOptimize(chosen);
    }
    // The start value doubles as the mark for no choice, so a run that found no victim is reported
    // as an error instead of a time.
    if (chosen == ~0ull)
        state.SkipWithError("no collectable chosen");
}
} // namespace

// Real time is measured because the default CPU time covers the main thread and would miss work
// done on the workers. The last argument, 0, selects all hardware threads.
BENCHMARK(BM_CollectablesStep)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CollectablesStepTbb)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateTribProjectile500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainProjectileLoop500)->Unit(benchmark::kMicrosecond);
// A fixed count, since the paused set-up and removal add to the run without adding to the measured
// time.
BENCHMARK(BM_Burst50)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_PlayerStagesOfASubStep)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ZonePhysicsStepAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CleanupChoiceOf2000)->Unit(benchmark::kMicrosecond);
