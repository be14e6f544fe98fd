// The engine's truncating float-to-half conversion (FloatToHalf, through PackHalf4) against the processor's own
// conversion (F16C, round to nearest even), on 4,096 values of mixed magnitudes: speed only, the two differ in
// rounding by design.
#include "gs/half_vectors.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <cmath>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Both benchmarks convert the one shared array from Inputs() into a local output array, four
// values at a time, and report items per second, so their rates compare directly.
constexpr u32 kValues = 4096;

const std::vector<f32>& Inputs()
{
    static const std::vector<f32> values = [] {
        std::vector<f32> made(kValues);
        // The mix reaches beyond half's normal range on both sides: i = 0 gives -48 * 2^-20, a
        // half subnormal, and i = 39 gives -9 * 2^19, past the largest finite half of 65504.
        for (u32 i = 0; i < kValues; ++i)
            made[i] = std::ldexp(static_cast<f32>(i % 97) - 48.0f, static_cast<int>(i % 40) - 20);
        return made;
    }();
    return values;
}

void BM_EngineHalf(benchmark::State& state)
{
    const std::vector<f32>& in = Inputs();
    std::vector<u16> out(kValues);
    for (auto _ : state)
    {
        for (u32 i = 0; i < kValues; i += 4)
            PackHalf4(&out[i], in[i], in[i + 1], in[i + 2], in[i + 3]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kValues);
}

// The target attribute enables F16C for this function alone, so the caller must check the
// processor first.
__attribute__((target("f16c"))) void ConvertF16c(const f32* in, u16* out)
{
    for (u32 i = 0; i < kValues; i += 4)
    {
        // Four halves land in the low 64 bits, which is why the store writes only eight bytes.
        const __m128i halves = _mm_cvtps_ph(_mm_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), halves);
    }
}

void BM_F16cHalf(benchmark::State& state)
{
    if (!__builtin_cpu_supports("f16c"))
    {
        state.SkipWithError("no F16C on this processor");
        return;
    }
    const std::vector<f32>& in = Inputs();
    std::vector<u16> out(kValues);
    for (auto _ : state)
    {
        ConvertF16c(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kValues);
}
} // namespace

BENCHMARK(BM_EngineHalf);
BENCHMARK(BM_F16cHalf);
