// The match rules' hot paths, each against its baseline in one run:
// - the collision dispatch of 10,000 records of mixed categories through the rule table (pairs of 64-bit symbols in
//   4,096 buckets) against looking each pair up by its two category texts in a std::unordered_map, with the same
//   prefix walk and the same stop rows; ns per record;
// - the blast query of one explosion (radius 5) over 1,000 to 20,000 bodies through the zone's grids against
//   testing every body's 18-DOP in a loop; the query reuses its buffers, so it allocates nothing once warm.
#include "game/qorvale/environment/bench/qorenv_bench_world.h"
#include "game/qorvale/server/rules/body_query.h"
#include "game/qorvale/server/tests/server_test_support.h"
#include "physics/ph_body.h"
#include "physics/ph_zone.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

using namespace NZyrEngine;
using namespace NZyrQorTest;

namespace
{
// The registered pairs, with whether the row stops the dispatch.
struct SPair
{
    const char* a;
    const char* b;
    // Selects the handler: true registers Stop, whose 0 ends the dispatch at this row, and false
    // registers Continue.
    bool stops;
};
// The order within a pair matters: player against trib goes on, while trib against player stops.
// Both dispatch benchmarks register exactly these rows, so a change here affects both alike.
const SPair kPairs[] = {
    {"actor|player", "actor|player", true},
    {"actor|player", "actor|npc", true},
    {"actor|player", "actor|npc|compound", false},
    {"actor|player", "actor|compound", false},
    {"actor|player", "actor|npc|trib", false},
    {"actor|player", "actor|npc|trib|projectile", true},
    {"actor|npc|trib", "actor|player", true},
    {"actor|npc|trib|projectile", "actor|player", true},
    {"actor|npc|trib|projectile", "actor", false},
    {"actor|npc|trib|projectile", "actor|npc|ball", false},
    {"actor|npc|trib|projectile", "actor|npc|compound", false},
    {"actor|npc|trib|projectile", "actor|compound", false},
    {"actor|npc|trib|projectile", "level", false},
    {"actor|npc|trib|projectile", "actor|npc|trib", true},
    {"actor", "level|platform", true},
    {"actor|player", "level|platform", true},
    {"actor|npc|compound", "level|platform", false},
    {"actor|npc", "actor|npc|compound", false},
    {"actor|npc|compound", "actor|compound", false},
    {"actor|npc|compound", "actor|npc|compound", false},
    {"actor|bomb", "actor|player", false},
    {"actor|bomb", "actor|npc", false},
    {"actor|bomb", "actor|compound", false},
    {"actor|bomb", "actor|npc|compound", false},
    {"actor|bomb", "level|platform", false},
    {"actor|bomb", "actor|bomb", false},
    {"actor|npc|ball", "actor|npc", false},
    {"actor|npc|ball", "actor|npc|trib", true},
    {"actor|npc|ball", "actor|compound", false},
    {"actor|npc|ball", "actor|npc|compound", false},
    {"actor|npc|ball", "level|platform", false},
    {"spawning", "level|platform", true},
    {"spawning", "actor", true},
    {"actor|bouncer", "actor", false},
};
// Some of these are longer than any registered category, such as actor|bomb|sticky, so they can
// match only after the prefix walk has shortened them.
const char* const kCategories[] = {"actor|player",       "actor|npc|trib",   "actor|npc|trib|projectile",
                                   "level|platform",     "actor|npc",        "actor|npc|compound",
                                   "actor|bomb|sticky",  "actor|npc|ball",   "actor|compound",
                                   "actor|npc|gib|small", "spawning",        "level|platform|part"};

// Raised by both handlers, so a matched row costs the same work in either dispatcher.
u64 g_calls = 0;
// A nonzero result lets the dispatch go on to the next handler or shorter prefix.
int Continue(const SQorRuleBinding*, void*)
{
    ++g_calls;
    return 1;
}
// Zero ends the whole dispatch for the record, not just the current chain.
int Stop(const SQorRuleBinding*, void*)
{
    ++g_calls;
    return 0;
}

// 10,000 (A, B) category pairs drawn from the mix with a fixed linear congruential sequence.
std::vector<std::pair<const char*, const char*>> Records()
{
    std::vector<std::pair<const char*, const char*>> records;
    // The fixed seed gives both benchmarks the same records in the same order.
    u32 x = 12345;
    const u32 n = sizeof(kCategories) / sizeof(kCategories[0]);
    for (u32 i = 0; i < 10000; ++i)
    {
        // The product wraps modulo 2^32 by unsigned arithmetic. The low bits of such a sequence
        // repeat quickly, hence the shift by 8 before the modulo. The first step gives 87628868,
        // shifted 342300, modulo 12 is 0: actor|player. The second gives 71072467, shifted 277626,
        // modulo 12 is 6: actor|bomb|sticky.
        x = x * 1664525u + 1013904223u;
        const char* a = kCategories[(x >> 8) % n];
        x = x * 1664525u + 1013904223u;
        records.push_back({a, kCategories[(x >> 8) % n]});
    }
    return records;
}

void BM_DispatchRuleTable(benchmark::State& state)
{
    CQorCollisionRules rules;
    for (const SPair& pair : kPairs)
        rules.table.Insert(CSymbol64(CSymbol64::HashString(pair.a)), CSymbol64(CSymbol64::HashString(pair.b)),
                           {&rules, pair.stops ? &Stop : &Continue});
    const auto records = Records();
    SQorCollisionEvent event;
    for (auto _ : state)
        for (const auto& record : records)
            benchmark::DoNotOptimize(rules.Dispatch(record.first, record.second, &event));
    // A rate that is then inverted yields seconds per record, which the console prints with an SI
    // prefix: an iteration of 1 ms shows as 100n.
    state.counters["ns_per_record"] = benchmark::Counter(static_cast<f64>(state.iterations()) * 10000.0,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DispatchTextMap(benchmark::State& state)
{
    std::unordered_map<std::string, std::vector<int (*)(const SQorRuleBinding*, void*)>> map;
    for (const SPair& pair : kPairs)
    {
        // The separator byte occurs in no category, so two different pairs cannot join into the
        // same key.
        auto& chain = map[std::string(pair.a) + '\x1f' + pair.b];
        // Inserting at the front would run the latest handler first. The pairs in kPairs are all
        // distinct, so here each chain holds one handler.
        chain.insert(chain.begin(), pair.stops ? &Stop : &Continue);
    }
    const auto records = Records();
    auto dispatch = [&](const std::string& a, const std::string& b)
    {
        // Starts from the full texts and tries every prefix of b before shortening a, so the most
        // specific pair is met first. The walk relies on ShorterPrefix reaching 0 when nothing
        // shorter is left.
        for (u64 la = a.size(); la > 0; la = CQorRuleTable::ShorterPrefix(a.c_str(), la))
            for (u64 lb = b.size(); lb > 0; lb = CQorRuleTable::ShorterPrefix(b.c_str(), lb))
            {
                // Each probe builds a new key from two substrings; that work is part of what the
                // symbol table is measured against.
                const auto found = map.find(a.substr(0, la) + '\x1f' + b.substr(0, lb));
                if (found == map.end())
                    continue;
                // The handlers ignore their arguments, so null pointers will do.
                for (auto* function : found->second)
                    if (function(nullptr, nullptr) == 0)
                        return 0;
            }
        // Reached when no row matched as well as when every matched row let the walk go on.
        return 1;
    };
    // Converted to strings ahead of the loop; otherwise each call would also time two conversions
    // from const char*.
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& record : records)
        texts.emplace_back(record.first, record.second);
    for (auto _ : state)
        for (const auto& record : texts)
            benchmark::DoNotOptimize(dispatch(record.first, record.second));
    state.counters["ns_per_record"] = benchmark::Counter(static_cast<f64>(state.iterations()) * 10000.0,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The tests' harness outside a test: a server whose zone holds count unit cubes on a square lattice 2 apart.
class CZoneHarness : public CServerTest
{
public:
    explicit CZoneHarness(u32 count)
    {
        CServerTest::SetUp();
        MakeServer();
        // One more than the truncated root, so the square always has room: 1,000 cubes give 31 + 1
        // = 32 per row.
        const u32 side = static_cast<u32>(std::sqrt(static_cast<f64>(count))) + 1;
        for (u32 i = 0; i < count; ++i)
            m_cubes.Make(server->GetZone(), {static_cast<f32>(i % side) * 2.0f, 0.0f, static_cast<f32>(i / side) * 2.0f},
                         true);
        // The lattice spacing is 2, so half the width equals side: with 32 per row x runs from 0
        // to 62 and the centre lies at 32, well inside the cubes.
        centre = {static_cast<f32>(side), 0.5f, static_cast<f32>(side)};
    }
    ~CZoneHarness() override { CServerTest::TearDown(); }
    void TestBody() override {}
    using CServerTest::server;

    CVector3 centre;
    // Destroyed after the destructor's body, so it still exists while TearDown runs.
    CCubeMaker m_cubes;
};

// The context must point to a u64. The grid query calls this as its visitor and the plain loop
// calls it directly, so both count in the same way.
void CountBody(void* context, CPhBody*, u16)
{
    ++*static_cast<u64*>(context);
}

void BM_BlastQueryGrid(benchmark::State& state)
{
    // Declared before the harness, so it is set up first and destroyed last.
    CBenchWorld world(0);
    CZoneHarness harness(static_cast<u32>(state.range(0)));
    CPhZone* zone = harness.server->GetZone();
    // The query volume is the 18-DOP around the sphere, so bodies just outside radius 5 can count
    // too. Both blast benchmarks use the same volume.
    const SPhDop18 query = SPhDop18::FromSphere(harness.centre, 5.0f);
    // Kept outside the loop so that later queries reuse what the first one allocated.
    SQorBodyQueryBuffers buffers;
    u64 found = 0;
    for (auto _ : state)
        QorVisitBodiesInBox(zone, query, kQorQueryAll, 0, 0, &buffers, &CountBody, &found);
    // found adds up over all iterations, hence the division. Comparing this figure with the one
    // from the plain loop shows whether both searches reach the same number of bodies.
    state.counters["bodies_per_query"] = static_cast<f64>(found) / static_cast<f64>(state.iterations());
}

void BM_BlastQueryEveryBody(benchmark::State& state)
{
    CBenchWorld world(0);
    CZoneHarness harness(static_cast<u32>(state.range(0)));
    CPhZone* zone = harness.server->GetZone();
    const SPhDop18 query = SPhDop18::FromSphere(harness.centre, 5.0f);
    u64 found = 0;
    for (auto _ : state)
        for (u32 i = 0; i < zone->bodies.GetUsedCount(); ++i)
        {
            CPhBody* body = zone->bodies.At(i);
            // The index test comes first, so a slot marked kPhNoIndex is skipped before its state
            // or bounds are read.
            if (body->self.index != kPhNoIndex && body->IsSimulated() && SPhDop18::Overlaps(body->bounds, query))
                CountBody(&found, body, 0);
        }
    state.counters["bodies_per_query"] = static_cast<f64>(found) / static_cast<f64>(state.iterations());
}
} // namespace

BENCHMARK(BM_DispatchRuleTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatchTextMap)->Unit(benchmark::kMicrosecond);
// The plain loop below takes the same body counts, so each grid result has a partner of equal
// size.
BENCHMARK(BM_BlastQueryGrid)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlastQueryEveryBody)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond);
