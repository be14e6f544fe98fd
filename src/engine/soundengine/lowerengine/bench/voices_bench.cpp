// Voices rendered per millisecond of one core: N mono 48 kHz (or 44.1 kHz) PCM voices, centred 2-D, mixed into a
// stereo or 5.1 device mix each audio frame of 1024 frames.
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/voice.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace NZyrEngine
{
namespace
{
// A looping second of mono 16-bit PCM in a WAVE file at rate.
std::vector<u8> LoopMedia(u32 rate)
{
    std::vector<u8> file(44 + rate * 2);
    const auto put32 = [&](u32 at, u32 v) { std::memcpy(&file[at], &v, 4); };
    const auto put16 = [&](u32 at, u16 v) { std::memcpy(&file[at], &v, 2); };
    std::memcpy(&file[0], "RIFF", 4);
    put32(4, static_cast<u32>(file.size() - 8));
    std::memcpy(&file[8], "WAVEfmt ", 8);
    put32(16, 24);
    file.resize(file.size() + 8);
    put16(20, 0xFFFE);
    put16(22, 1);
    put32(24, rate);
    put32(28, rate * 2);
    put16(32, 2);
    put16(34, 16);
    put16(36, 6);
    put16(38, 0);
    put32(40, 4);
    std::memcpy(&file[44], "data", 4);
    put32(48, rate * 2);
    for (u32 k = 0; k < rate; ++k)
        put16(52 + 2 * k, static_cast<u16>(static_cast<i16>(8000 * std::sin(0.05 * k))));
    file.resize(52 + rate * 2);
    return file;
}

void BM_Voices(benchmark::State& state)
{
    const u32 count = static_cast<u32>(state.range(0));
    const u32 rate = static_cast<u32>(state.range(1));
    const AuChannelLayout out = state.range(2) ? AuStandardLayout(0x60F) : AuStandardLayout(0x3);
    const f32 cents = state.range(3) ? 165.0f : 0.0f; // pitch 1.1
    AuMemSettings memory{4};
    AU::MemoryMgr::Init(&memory);
    g_auLowerEnginePool = AU::MemoryMgr::CreatePool(nullptr, 64 << 20, 64, kAuPoolMemoryFromAlloc, 16);
    AuSetOutputTiming(48000, 1024);
    const std::vector<u8> media = LoopMedia(rate);
    std::vector<AuSourcePlayback> playbacks(count);
    std::vector<CAuVoice*> voices;
    for (u32 i = 0; i < count; ++i)
    {
        playbacks[i] = AuSourcePlayback{media.data(), static_cast<u32>(media.size()), 0, false, false, false, 0, 0, false, {}, nullptr};
        void* memory2 = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuPcmMemorySource));
        AuResult result = 0;
        CAuVoice* voice = CAuVoice::Create(new (memory2) CAuPcmMemorySource(&playbacks[i]), &playbacks[i], -12.0f,
                                           cents, {0.5f, 1.0f, 0.0f, true}, out, &result);
        if (voice)
            voices.push_back(voice);
    }
    std::vector<f32> mixSamples(AuLayoutChannels(out) * 1024);
    AuPluginBuffer mix{mixSamples.data(), out, kAuNeedsMore, 1024, 0};
    for (auto _ : state)
    {
        std::memset(mixSamples.data(), 0, mixSamples.size() * sizeof(f32));
        mix.validFrames = 0;
        for (CAuVoice* voice : voices)
            voice->RenderFrame(mix);
        benchmark::DoNotOptimize(mixSamples.data());
    }
    state.counters["voices/ms"] = benchmark::Counter(static_cast<f64>(count) * state.iterations() / 1000.0,
                                                     benchmark::Counter::kIsRate);
    for (CAuVoice* voice : voices)
        CAuVoice::Destroy(voice);
    AU::MemoryMgr::DestroyPool(g_auLowerEnginePool);
    g_auLowerEnginePool = kAuNoPool;
    AU::MemoryMgr::Term();
}
// Voices, source rate, 5.1 output, pitch 1.1.
BENCHMARK(BM_Voices)->Args({16, 48000, 0, 0})->Args({256, 48000, 0, 0})->Args({1024, 48000, 0, 0})
    ->Args({256, 48000, 1, 0})->Args({256, 48000, 0, 1})->Args({256, 44100, 0, 0})->Args({1024, 48000, 1, 1})
    ->Unit(benchmark::kMicrosecond);
} // namespace
} // namespace NZyrEngine
