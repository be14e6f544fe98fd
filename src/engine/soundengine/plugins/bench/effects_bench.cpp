// The effects against libsox's on the same buffers: parametric EQ / "equalizer", compressor / "compand", tremolo /
// "tremolo", flanger / "flanger", RoomReverb / "reverb", harmonizer / "pitch", guitar distortion / "overdrive",
// 1024-frame buffers of stereo and 5.1 at 48 kHz, as samples per second.
#include "engine/soundengine/plugins/compressor.h"
#include "engine/soundengine/plugins/flanger.h"
#include "engine/soundengine/plugins/guitar_distortion.h"
#include "engine/soundengine/plugins/harmonizer.h"
#include "engine/soundengine/plugins/parametric_eq.h"
#include "engine/soundengine/plugins/room_reverb.h"
#include "engine/soundengine/plugins/tremolo.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#if ZYR_HAVE_SOX
#include <sox.h>
#endif

namespace NZyrEngine
{
namespace
{
constexpr u16 kFrames = 1024;

// Stands in for the engine's pools, so both the parameter object and the effect come straight from
// the C heap.
class HeapAllocator : public CAuPluginAllocator
{
public:
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 20 becomes
    // 35 & ~15 = 32, while 16 stays 16.
    void* Malloc(u64 size) override { return std::aligned_alloc(16, (size + 15) & ~u64{15}); }
    void Free(void* pointer) override { std::free(pointer); }
};

using ParamsFactory = CAuPluginParams* (*)(CAuPluginAllocator&);
using EffectFactory = CAuEffectPlugin* (*)(CAuPluginAllocator&);

// Sets up one effect outside the timed loop, then times only the input copy and Process. The
// parameters are initialised and configured before the effect sees them in Init; a null configure
// measures the defaults.
void RunOurs(benchmark::State& state, ParamsFactory makeParams, EffectFactory makeEffect,
             void (*configure)(CAuPluginParams&) = nullptr)
{
    // The benchmark argument is the channel count: 6 selects the mask with six bits set, any other
    // value the two-channel one.
    const AuChannelLayout layout = state.range(0) == 6 ? AuStandardLayout(0x60F) : AuStandardLayout(0x3);
    HeapAllocator allocator;
    CAuPluginParams* params = makeParams(allocator);
    params->Init(allocator, nullptr, 0);
    if (configure)
        configure(*params);
    CAuEffectPlugin* fx = makeEffect(allocator);
    AuPcmFormat format{48000, layout, 0};
    fx->Init(allocator, nullptr, params, &format);
    fx->Reset();
    // The input is made once and copied in each time (a copy costs both sides alike).
    std::vector<f32> source(AuLayoutChannels(layout) * kFrames);
    // The sine peaks at 0.5, repeats about every 203 samples and runs on through the whole block
    // instead of restarting for each channel.
    for (u32 i = 0; i < source.size(); ++i)
        source[i] = 0.5f * std::sin(0.031f * static_cast<f32>(i));
    std::vector<f32> samples(source.size());
    for (auto _ : state)
    {
        // Process works in place, so without this copy each iteration would filter the previous
        // one's output and the level would drift.
        std::memcpy(samples.data(), source.data(), samples.size() * sizeof(f32));
        // Built anew each time, so that state and validFrames start the same whatever the last
        // Process left in them.
        AuPluginBuffer buffer{samples.data(), layout, kAuDataReady, kFrames, kFrames};
        fx->Process(buffer);
        benchmark::DoNotOptimize(samples.data());
    }
    // Counts samples over all channels, 2048 per stereo buffer and 6144 for 5.1, which is also how
    // RunSox counts.
    state.SetItemsProcessed(state.iterations() * static_cast<i64>(samples.size()));
    // The effect was handed params in Init, so it is ended before them.
    fx->Term(allocator);
    params->Term(allocator);
}

// One peaking band at 1 kHz, +6 dB, Q 1, as the peer's single equalizer band; the other two bands off.
void OneBand(CAuPluginParams& params)
{
    // The index is the parameter id, so the order matters: type, gain, frequency, Q, on. The ids
    // step by five per band, which puts the other two switches at 9 and 14.
    const f32 values[5] = {static_cast<f32>(kAuEQPeaking), 6.0f, 1000.0f, 1.0f, 1.0f};
    for (u16 id = 0; id < 5; ++id)
        params.SetParameter(id, &values[id], 4);
    const f32 off = 0.0f;
    params.SetParameter(9, &off, 4);
    params.SetParameter(14, &off, 4);
}
void BM_OursEq(benchmark::State& state)
{
    RunOurs(state, &CreateParametricEQFXParams, &CreateParametricEQFX, &OneBand);
}
void BM_OursCompressor(benchmark::State& state) { RunOurs(state, &CreateCompressorFXParams, &CreateCompressorFX); }
void BM_OursTremolo(benchmark::State& state) { RunOurs(state, &CreateTremoloFXParams, &CreateTremoloFX); }
void BM_OursFlanger(benchmark::State& state) { RunOurs(state, &CreateFlangerFXParams, &CreateFlangerFX); }
// The default room (8 units, reflections on); the harmonizer with one voice up 700 cents over every channel; the
// distortion's overdrive.
void BM_OursRoomReverb(benchmark::State& state) { RunOurs(state, &CreateRoomReverbFXParams, &CreateRoomReverbFX); }
void OneVoiceUp(CAuPluginParams& params)
{
    // The switch is passed as one byte and the pitch as a four-byte float; the size argument has
    // to follow the type. 700 cents is a ratio of about 1.498, the same shift BM_SoxPitch asks
    // for.
    const u8 on = 1;
    const f32 cents = 700.0f;
    params.SetParameter(6, &on, 1);
    params.SetParameter(7, &cents, 4);
}
void BM_OursHarmonizer(benchmark::State& state)
{
    RunOurs(state, &CreateHarmonizerFXParams, &CreateHarmonizerFX, &OneVoiceUp);
}
void Overdrive(CAuPluginParams& params)
{
    // The type is passed as a float although it selects a mode; the other parameters keep their
    // defaults.
    const f32 type = 1.0f;
    params.SetParameter(60, &type, 4);
}
void BM_OursGuitarDistortion(benchmark::State& state)
{
    RunOurs(state, &CreateGuitarDistortionFXParams, &CreateGuitarDistortionFX, &Overdrive);
}
// Arg is the channel count that RunOurs and RunSox read back through state.range(0).
BENCHMARK(BM_OursRoomReverb)->Arg(2)->Arg(6);
BENCHMARK(BM_OursHarmonizer)->Arg(2)->Arg(6);
BENCHMARK(BM_OursGuitarDistortion)->Arg(2)->Arg(6);
BENCHMARK(BM_OursEq)->Arg(2)->Arg(6);
BENCHMARK(BM_OursCompressor)->Arg(2)->Arg(6);
BENCHMARK(BM_OursTremolo)->Arg(2)->Arg(6);
BENCHMARK(BM_OursFlanger)->Arg(2)->Arg(6);

#if ZYR_HAVE_SOX
// One libsox effect over interleaved 32-bit samples; effects without multichannel support get one instance per
// channel, as a sox chain gives them.
void RunSox(benchmark::State& state, std::vector<const char*> args)
{
    // The benchmark library may call this function several times per case, so the static runs
    // sox_init once and keeps its outcome for later calls.
    static const bool initialised = sox_init() == SOX_SUCCESS;
    if (!initialised)
    {
        state.SkipWithError("sox_init failed");
        return;
    }
    const u32 channels = static_cast<u32>(state.range(0));
    const sox_effect_handler_t* handler = sox_find_effect(args[0]);
    const bool multichannel = (handler->flags & SOX_EFF_MCHAN) != 0;
    // For 6 channels this gives either one flow of 6 or six flows of 1, so the samples per
    // iteration are the same both ways.
    const u32 flows = multichannel ? 1 : channels;
    const u32 flowChannels = multichannel ? channels : 1;
    std::vector<sox_effect_t*> effects;
    for (u32 f = 0; f < flows; ++f)
    {
        sox_effect_t* effect = sox_create_effect(handler);
        std::vector<char*> options;
        // Starts at 1 because args[0] is the effect's name, already used for the lookup.
        for (size_t i = 1; i < args.size(); ++i)
            options.push_back(const_cast<char*>(args[i]));
        if (sox_effect_options(effect, static_cast<int>(options.size()), options.data()) != SOX_SUCCESS)
        {
            state.SkipWithError("sox effect options refused");
            return;
        }
        // The signal has to be in place before start, where an effect derives its coefficients and
        // buffers from rate and channels.
        effect->in_signal = {48000.0, flowChannels, 32, SOX_UNKNOWN_LEN, nullptr};
        effect->out_signal = effect->in_signal;
        if (effect->handler.start && effect->handler.start(effect) != SOX_SUCCESS)
        {
            state.SkipWithError("sox effect start failed");
            return;
        }
        effects.push_back(effect);
    }
    std::vector<sox_sample_t> source(kFrames * flowChannels);
    // 1073741824 is 2^30, half of 32-bit full scale, which matches the 0.5 peak of the float input
    // in RunOurs.
    for (u32 i = 0; i < source.size(); ++i)
        source[i] = static_cast<sox_sample_t>(1073741824.0 * std::sin(0.031 * i));
    std::vector<std::vector<sox_sample_t>> in(flows, std::vector<sox_sample_t>(kFrames * flowChannels));
    std::vector<std::vector<sox_sample_t>> out(flows, std::vector<sox_sample_t>(kFrames * flowChannels));
    for (auto _ : state)
    {
        for (u32 f = 0; f < flows; ++f)
        {
            std::memcpy(in[f].data(), source.data(), source.size() * sizeof(sox_sample_t));
            // Both counts are in-out: flow overwrites them with what it consumed and produced, so
            // they are set again before each call.
            size_t isamp = in[f].size();
            size_t osamp = out[f].size();
            effects[f]->handler.flow(effects[f], in[f].data(), out[f].data(), &isamp, &osamp);
            benchmark::DoNotOptimize(out[f].data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<i64>(kFrames) * channels);
    for (sox_effect_t* effect : effects)
    {
        // Stop pairs with the start above and comes before the effect is deleted.
        if (effect->handler.stop)
            effect->handler.stop(effect);
        sox_delete_effect(effect);
    }
}

// Same band as OneBand: 1000 Hz, Q 1, +6 dB.
void BM_SoxEqualizer(benchmark::State& state) { RunSox(state, {"equalizer", "1000", "1q", "6"}); }
void BM_SoxCompand(benchmark::State& state) { RunSox(state, {"compand", "0.01,0.1", "6:-70,-60,-20"}); }
void BM_SoxTremolo(benchmark::State& state) { RunSox(state, {"tremolo", "1", "100"}); }
// The flanger of libsox takes at most 4 channels: 5.1 is not compared.
void BM_SoxFlanger(benchmark::State& state) { RunSox(state, {"flanger"}); }
BENCHMARK(BM_SoxEqualizer)->Arg(2)->Arg(6);
BENCHMARK(BM_SoxCompand)->Arg(2)->Arg(6);
BENCHMARK(BM_SoxTremolo)->Arg(2)->Arg(6);
BENCHMARK(BM_SoxFlanger)->Arg(2);
void BM_SoxReverb(benchmark::State& state) { RunSox(state, {"reverb"}); }
void BM_SoxPitch(benchmark::State& state) { RunSox(state, {"pitch", "700"}); }
void BM_SoxOverdrive(benchmark::State& state) { RunSox(state, {"overdrive"}); }
// The reverb of libsox takes at most 2 channels: 5.1 is not compared.
BENCHMARK(BM_SoxReverb)->Arg(2);
BENCHMARK(BM_SoxPitch)->Arg(2)->Arg(6);
BENCHMARK(BM_SoxOverdrive)->Arg(2)->Arg(6);
#endif
} // namespace
} // namespace NZyrEngine
