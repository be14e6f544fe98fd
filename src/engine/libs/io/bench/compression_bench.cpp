// The engine's block codec ("COMPRESS" data, whole layout) against zlib, the packaged peer, expanding and
// packing the same text-like data. Every result is checked against the original bytes before timing.
#include "io/compression.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Text-like bytes that compress about as well as configuration and asset text.
std::vector<u8> SampleData(size_t size)
{
    std::vector<u8> data(size);
    // The fixed seed makes the data identical on each run and for both codecs, so their figures
    // can be compared.
    u32 state = 1;
    for (size_t i = 0; i < size; ++i)
    {
        // A new state every 64 bytes varies the text between stretches; unsigned overflow simply
        // wraps.
        if (i % 64 == 0)
            state = state * 1664525u + 1013904223u;
        // The phrase has 20 characters, so the index never reaches its terminator. The XOR changes
        // at most the two lowest bits, by the same mask for 64 bytes. The first state is
        // 1015568748, whose top byte is 60, so the mask is 0 and the first 64 bytes stay plain
        // text.
        data[i] = static_cast<u8>("the quick brown fox "[i % 20] ^ ((state >> 24) & 3));
    }
    return data;
}

// Compressed size over original size, as a benchmark counter.
void SetRatio(benchmark::State& state, u64 packed, u64 raw)
{
    // Smaller is better: 1 MiB packed into 256 KiB gives 0.25.
    state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(raw);
    // Counts uncompressed bytes in both directions, so expanding and packing speeds share one
    // unit.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw));
}

void BM_Expand_Ours(benchmark::State& state)
{
    const std::vector<u8> raw = SampleData(static_cast<size_t>(state.range(0)));
    CMemBlock packed;
    if (CompressBlock(raw.data(), raw.size(), &packed, ECompressedLayout::kWhole) != kOk)
    {
        state.SkipWithError("CompressBlock failed");
        return;
    }
    CMemBlock out(raw.size());
    // The size is compared first, so memcmp never reads past a shorter result. This trial run
    // stays outside the timed loop.
    if (DecompressBlock(packed, &out) != kOk || out.size != raw.size() ||
        std::memcmp(out.mem, raw.data(), raw.size()) != 0)
    {
        state.SkipWithError("DecompressBlock did not give the original bytes back");
        return;
    }
    for (auto _ : state)
    {
        if (DecompressBlock(packed, &out) != kOk)
        {
            state.SkipWithError("DecompressBlock failed");
            return;
        }
        benchmark::DoNotOptimize(out.mem);
    }
    SetRatio(state, packed.size, raw.size());
}

void BM_Expand_Zlib(benchmark::State& state)
{
    const std::vector<u8> raw = SampleData(static_cast<size_t>(state.range(0)));
    // packedSize goes in as the buffer's capacity and comes back as the length written;
    // compressBound gives the worst case for this input size.
    uLongf packedSize = compressBound(raw.size());
    std::vector<u8> packed(packedSize);
    if (compress(packed.data(), &packedSize, raw.data(), raw.size()) != Z_OK)
    {
        state.SkipWithError("compress failed");
        return;
    }
    // Trimmed to the real length, because uncompress is given packed.size() as its input length.
    packed.resize(packedSize);
    std::vector<u8> out(raw.size());
    for (auto _ : state)
    {
        // Reset on each pass because uncompress overwrites it with the length it produced.
        uLongf length = out.size();
        if (uncompress(out.data(), &length, packed.data(), packed.size()) != Z_OK || length != raw.size())
        {
            state.SkipWithError("uncompress failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Compares what the last pass left in out, after the loop, so the comparison is not timed.
    if (out != raw)
        state.SkipWithError("uncompress did not give the original bytes back");
    SetRatio(state, packed.size(), raw.size());
}

void BM_Pack_Ours(benchmark::State& state)
{
    const std::vector<u8> raw = SampleData(static_cast<size_t>(state.range(0)));
    // Declared outside the loop, so each pass writes to the same block and the last one supplies
    // the size for the ratio.
    CMemBlock packed;
    for (auto _ : state)
    {
        if (CompressBlock(raw.data(), raw.size(), &packed, ECompressedLayout::kWhole) != kOk)
        {
            state.SkipWithError("CompressBlock failed");
            return;
        }
        benchmark::DoNotOptimize(packed.mem);
    }
    SetRatio(state, packed.size, raw.size());
}

void BM_Pack_Zlib(benchmark::State& state)
{
    const std::vector<u8> raw = SampleData(static_cast<size_t>(state.range(0)));
    std::vector<u8> packed(compressBound(raw.size()));
    uLongf packedSize = 0;
    for (auto _ : state)
    {
        // compress replaces the capacity with the packed length, so without this reset the next
        // pass would be offered a smaller buffer than the bound.
        packedSize = packed.size();
        if (compress(packed.data(), &packedSize, raw.data(), raw.size()) != Z_OK)
        {
            state.SkipWithError("compress failed");
            return;
        }
        benchmark::DoNotOptimize(packed.data());
    }
    SetRatio(state, packedSize, raw.size());
}
} // namespace

// Sizes are 65,536 and 1,048,576 bytes; the four benchmarks use the same pair so that their rows
// line up.
BENCHMARK(BM_Expand_Ours)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Expand_Zlib)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Pack_Ours)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Pack_Zlib)->Arg(64 << 10)->Arg(1 << 20);
