// The pitch resampler against libsamplerate's linear converter: 44.1 kHz mono floats to 48 kHz, 1024 output frames
// per call, as frames per second of output.
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/pitch_resampler.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#if ZYR_HAVE_SAMPLERATE
#include <samplerate.h>
#endif

namespace NZyrEngine
{
namespace
{
// One call needs 1024 x 44100 / 48000 = 940.8 input frames, rounded up.
constexpr u32 kInput = 941; // a little over one output buffer's worth at 44.1 kHz

std::vector<f32> Tone()
{
    std::vector<f32> v(kInput);
    // 0.0627 radians a sample is about 440 Hz at 44.1 kHz, as 2 x pi x 440 / 44100 = 0.0627.
    for (u32 i = 0; i < kInput; ++i)
        v[i] = 0.5f * std::sin(0.0627f * static_cast<f32>(i));
    return v;
}

void BM_PitchResamplerLinear(benchmark::State& state)
{
    std::vector<f32> tone = Tone();
    std::vector<f32> out(1024);
    CAuPitchResampler resampler;
    resampler.Init({44100, AuStandardLayout(0x4), 32}, 48000);
    resampler.SetPitch(0.0f, false);
    u64 frames = 0;
    // Each iteration converts the same tone again, so both views are rebuilt and both offsets set
    // back to 0 before Execute; otherwise a call would start from where the last one ended.
    for (auto _ : state)
    {
        AuPluginBuffer in{tone.data(), AuStandardLayout(0x4), kAuDataReady, kInput, kInput};
        AuPluginBuffer buffer{out.data(), AuStandardLayout(0x4), kAuNeedsMore, 1024, 0};
        resampler.ResetInputOffset();
        resampler.SetOutputOffset(0);
        resampler.Execute(in, buffer);
        // Counts what Execute reports in validFrames, which starts at 0, and not the 1024 frames
        // asked for.
        frames += buffer.validFrames;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<f64>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PitchResamplerLinear);

#if ZYR_HAVE_SAMPLERATE
void BM_LibsamplerateLinear(benchmark::State& state)
{
    std::vector<f32> tone = Tone();
    std::vector<f32> out(1024);
    int error = 0;
    // One mono converter serves all iterations, and src_process keeps its history in it, so the
    // calls run on as one stream.
    SRC_STATE* src = src_new(SRC_LINEAR, 1, &error);
    u64 frames = 0;
    for (auto _ : state)
    {
        // Zeroing the struct leaves end_of_input at 0, which tells the library that more input
        // follows.
        SRC_DATA data{};
        data.data_in = tone.data();
        data.input_frames = kInput;
        data.data_out = out.data();
        data.output_frames = 1024;
        // libsamplerate takes the ratio as output over input, here about 1.088.
        data.src_ratio = 48000.0 / 44100.0;
        src_process(src, &data);
        frames += static_cast<u64>(data.output_frames_gen);
        benchmark::DoNotOptimize(out.data());
    }
    src_delete(src);
    state.counters["frames/s"] = benchmark::Counter(static_cast<f64>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibsamplerateLinear);
#endif
} // namespace
} // namespace NZyrEngine
