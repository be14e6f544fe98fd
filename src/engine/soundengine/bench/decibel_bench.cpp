// The fast decibel-to-gain conversion against std::pow over -96..+12 dB; the largest relative error of the fast
// form over that range is reported as a counter.
#include "engine/soundengine/core/curve.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace NZyrEngine
{
namespace
{
const std::vector<f32>& Decibels()
{
    // Built on the first call and shared by both benchmarks, so they convert the same inputs.
    static const std::vector<f32> values = [] {
        std::vector<f32> v;
        // The inclusive bound gives 10,801 values, the last being -96 + 108 = 12 dB. Multiplying
        // the index instead of adding 0.01 repeatedly keeps rounding errors from piling up.
        for (int i = 0; i <= 10800; ++i)
            v.push_back(-96.0f + static_cast<f32>(i) * 0.01f);
        return v;
    }();
    return values;
}

void BM_DbToLin_Fast(benchmark::State& state)
{
    const std::vector<f32>& values = Decibels();
    f64 worst = 0;
    // Runs before the timed loop, so the error measurement does not count towards the speed. The
    // reference is computed in double: -20 dB gives 10^-1 = 0.1.
    for (f32 db : values)
    {
        const f64 exact = std::pow(10.0, db / 20.0);
        worst = std::max(worst, std::fabs(AuDbToLin(db) - exact) / exact);
    }
    for (auto _ : state)
    {
        f32 sum = 0;
        for (f32 db : values)
            sum += AuDbToLin(db);
        // Without a use of the sum the compiler could drop the conversions.
        benchmark::DoNotOptimize(sum);
    }
    state.counters["max_rel_error"] = worst;
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * values.size()));
}
BENCHMARK(BM_DbToLin_Fast);

void BM_DbToLin_StdPow(benchmark::State& state)
{
    const std::vector<f32>& values = Decibels();
    for (auto _ : state)
    {
        f32 sum = 0;
        // Float arguments pick the single-precision pow, not the double one used as the reference
        // above.
        for (f32 db : values)
            sum += std::pow(10.0f, db / 20.0f);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations() * values.size()));
}
BENCHMARK(BM_DbToLin_StdPow);
} // namespace
} // namespace NZyrEngine
