// The zlib expander wrapper against a bare zlib uncompress, and the whole-block
// "COMPRESS" decoder over the same data.
#include "io/compression.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

using namespace NZyrEngine;

namespace
{
// Text-like bytes that compress about as well as configuration and asset text.
std::vector<u8> SampleData(size_t size)
{
    std::vector<u8> data(size);
    u32 state = 1;
    for (size_t i = 0; i < size; ++i)
    {
        if (i % 64 == 0)
            state = state * 1664525u + 1013904223u;
        data[i] = static_cast<u8>("the quick brown fox "[i % 20] ^ ((state >> 24) & 3));
    }
    return data;
}

std::vector<u8> ZlibStream(const std::vector<u8>& raw)
{
    uLongf size = compressBound(raw.size());
    std::vector<u8> packed(size);
    compress(packed.data(), &size, raw.data(), raw.size());
    packed.resize(size);
    return packed;
}

void BM_UncompressWrapper(benchmark::State& state)
{
    const std::vector<u8> raw = SampleData(static_cast<size_t>(state.range(0)));
    const std::vector<u8> packed = ZlibStream(raw);
    std::vector<u8> out(raw.size());
    for (auto _ : state)
    {
        u64 length = out.size();
        CSysCompression::Uncompress(out.data(), &length, packed.data(), static_cast<u32>(packed.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_UncompressZlib(benchmark::State& state)
{
    const std::vector<u8> raw = SampleData(static_cast<size_t>(state.range(0)));
    const std::vector<u8> packed = ZlibStream(raw);
    std::vector<u8> out(raw.size());
    for (auto _ : state)
    {
        uLongf length = out.size();
        uncompress(out.data(), &length, packed.data(), packed.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DecompressBlock(benchmark::State& state)
{
    const std::vector<u8> raw = SampleData(static_cast<size_t>(state.range(0)));
    CMemBlock packed;
    CompressBlock(raw.data(), raw.size(), &packed, ECompressedLayout::kWhole);
    CMemBlock out(raw.size());
    for (auto _ : state)
    {
        DecompressBlock(packed, &out);
        benchmark::DoNotOptimize(out.mem);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
} // namespace

BENCHMARK(BM_UncompressWrapper)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_UncompressZlib)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_DecompressBlock)->Arg(64 << 10)->Arg(1 << 20);
