// A draw through the raw interface on the recording null device against appending the same call record to a
// std::vector: the cost of the wrapper and the recorder over the bare append.
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/raw_interface.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Both sides forget their records every so many draws, so that memory stays the same size.
constexpr u64 kRecordsKept = 1 << 16;

void NullDeviceDraw(benchmark::State& state)
{
    CGsNullPlatform platform;
    platform.AddAdapter("GPU", 0x10DE, 1);
    SetGraphicsPlatform(&platform);
    SetGraphicsMemory(4ull << 20, nullptr, nullptr);
    if (InitGraphicsSystem() != kOk)
    {
        state.SkipWithError("no null device");
        return;
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    u64 n = 0;
    for (auto _ : state)
    {
        raw->Draw(3);
        if (++n == kRecordsKept)
        {
            platform.ClearCalls();
            n = 0;
        }
    }
    benchmark::DoNotOptimize(platform.Calls().data());
    (void)ShutdownGraphicsSystem();
    SetGraphicsPlatform(nullptr);
}
BENCHMARK(NullDeviceDraw);

void VectorAppend(benchmark::State& state)
{
    std::vector<SGsCall> calls;
    u64 n = 0;
    for (auto _ : state)
    {
        SGsCall& call = calls.emplace_back();
        call.name = "Draw";
        call.argCount = 2;
        const u64 args[2] = {3, 0};
        std::copy_n(args, 2, call.args);
        call.label[0] = '\0';
        benchmark::DoNotOptimize(call);
        if (++n == kRecordsKept)
        {
            calls.clear();
            n = 0;
        }
    }
}
BENCHMARK(VectorAppend);
} // namespace
