// One texture streaming pass over 10,000 distance requests (each against 256 density entries of a 64-texture set)
// with the requirement tasks on a task kernel of 1 to 4 workers, against the same pass run as one thread's loop
// (no kernel). The set's textures are empty assets, so the pass measures the requirement work alone.
#include "gs/texture_resource.h"
#include "gs/texture_streamer.h"
#include "io/mem_stream.h"
#include "os/task_kernel.h"
#include "tools/gfx_writer/scene_data_writer.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace NZyrEngine;

namespace
{
constexpr u32 kRequests = 10000;

void StreamingPass(benchmark::State& state)
{
    const u32 workers = static_cast<u32>(state.range(0));
    SetTextureStreaming(1, 1);
    SGfxStreamingData stored;
    stored.textures.assign(64, ~0ull);   // empty assets
    stored.mipTables.resize(64);
    for (i32 e = 0; e < 256; ++e)
        stored.densities.push_back({e % 64, 0.25f + static_cast<f32>(e % 7)});
    CGfxBytes bytes = WriteStreamingData(stored);
    CMemStream stream;
    stream.Bind(bytes.data(), bytes.size(), true);
    CGTextureStreamingData data;
    if (data.Read(stream) != kOk)
    {
        state.SkipWithError("the streaming data could not be read");
        return;
    }
    std::unique_ptr<CTaskScheduler> kernel;
    if (workers != 0)
    {
        kernel = std::make_unique<CTaskScheduler>();
        if (kernel->Init(16384, 4096, 1024, 16, workers, true) != kOk)
        {
            state.SkipWithError("no task kernel");
            return;
        }
    }
    CGTextureStreamer streamer;
    if (streamer.Init(kernel.get(), nullptr) != kOk)
    {
        state.SkipWithError("no streamer");
        return;
    }
    i64 row = -1;
    if (const ErrCode code = streamer.RegisterSet(&data, &row); code != kOk)
    {
        state.SkipWithError("the set could not be registered");
        ReportError(code);
        return;
    }
    auto frame = [&] {
        streamer.Update();
        for (u32 k = 0; k < kRequests; ++k)
        {
            const f32 viewer[3] = {0, 0, 0}, sphere[4] = {static_cast<f32>(k % 500), 1, 2, 1};
            streamer.AddRequest(row, 1, viewer, sphere, 0);
        }
        streamer.EndFrame();
    };
    frame();
    for (auto _ : state)
        frame();
    ErrCode code = streamer.UnregisterSet(row);
    ReleaseError(&code);
    if (kernel != nullptr)
        kernel->Shutdown();
    data.Release();
    SetTextureStreaming(0, 1);
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kRequests);
}
} // namespace

// 0 workers: the pass on the calling thread alone.
BENCHMARK(StreamingPass)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
