// Voices rendered per millisecond of one core: N mono 48 kHz (or 44.1 kHz) PCM voices, centred 2-D, mixed into a
// stereo or 5.1 device mix each audio frame of 1024 frames.
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/lowerengine/voice.h"

#include <benchmark/benchmark.h>

#if ZYR_HAVE_OPENAL
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#endif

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
    // The finished file is a 52-byte header and two bytes per sample: the format chunk's body is
    // 24 bytes, from 20 to 43, so the data chunk's id is at 44, its size at 48 and its first
    // sample at 52.
    std::vector<u8> file(44 + rate * 2);
    // memcpy allows a write at any offset without an alignment rule, and stores the value in the
    // machine's byte order, which has to be little-endian for a WAVE file.
    const auto put32 = [&](u32 at, u32 v) { std::memcpy(&file[at], &v, 4); };
    const auto put16 = [&](u32 at, u16 v) { std::memcpy(&file[at], &v, 2); };
    std::memcpy(&file[0], "RIFF", 4);
    put32(4, static_cast<u32>(file.size() - 8));
    std::memcpy(&file[8], "WAVEfmt ", 8);
    put32(16, 24);
    // The first size allowed for a 44-byte header. Without these 8 bytes the last four samples
    // written below would run past the end of the vector.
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
    // The sine is cast to i16 before u16 because converting a negative floating-point value
    // straight to an unsigned type is undefined. Its peak of 8000 is about a quarter of full
    // scale.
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
    // 2^(165 / 1200) is 1.100, the same ratio that the OpenAL run sets directly.
    const f32 cents = state.range(3) ? 165.0f : 0.0f; // pitch 1.1
    // The benchmark library may call this function several times for one set of arguments, so each
    // call brings up the memory manager, then the pool, and takes both down at its end.
    AuMemSettings memory{4};
    AU::MemoryMgr::Init(&memory);
    g_auLowerEnginePool = AU::MemoryMgr::CreatePool(nullptr, 64 << 20, 64, kAuPoolMemoryFromAlloc, 16);
    // Set before a voice is created, and in step with the 1024-frame mix buffer below.
    AuSetOutputTiming(48000, 1024);
    const std::vector<u8> media = LoopMedia(rate);
    // Sized at once and never grown, because the sources and voices are given the addresses of its
    // elements and a reallocation would move them. It and media stay alive until the voices are
    // destroyed.
    std::vector<AuSourcePlayback> playbacks(count);
    std::vector<CAuVoice*> voices;
    for (u32 i = 0; i < count; ++i)
    {
        playbacks[i] = AuSourcePlayback{media.data(), static_cast<u32>(media.size()), 0, false, false, false, 0, 0, false, {}, nullptr};
        // The source is constructed in place in pool memory and handed to Create; no pointer to it
        // is kept here.
        void* memory2 = AU::MemoryMgr::Malloc(g_auLowerEnginePool, sizeof(CAuPcmMemorySource));
        AuResult result = 0;
        CAuVoice* voice = CAuVoice::Create(new (memory2) CAuPcmMemorySource(&playbacks[i]), &playbacks[i], -12.0f,
                                           cents, {0.5f, 1.0f, 0.0f, true}, out, &result);
        // A voice that couldn't be created stays out of the list, so the render and destroy loops
        // need no null test.
        if (voice)
            voices.push_back(voice);
    }
    std::vector<f32> mixSamples(AuLayoutChannels(out) * 1024);
    AuPluginBuffer mix{mixSamples.data(), out, kAuNeedsMore, 1024, 0};
    for (auto _ : state)
    {
        // All voices share this one mix, so it is cleared and its frame count set back before the
        // first voice of each audio frame; otherwise the previous frame's sound would stay in it.
        std::memset(mixSamples.data(), 0, mixSamples.size() * sizeof(f32));
        mix.validFrames = 0;
        for (CAuVoice* voice : voices)
            voice->RenderFrame(mix);
        benchmark::DoNotOptimize(mixSamples.data());
    }
    // kIsRate divides by elapsed seconds and the 1000 turns that into milliseconds. If 256 voices
    // take 100 microseconds a frame, the result is 256 x 10000 / 1000 = 2560.
    state.counters["voices/ms"] = benchmark::Counter(static_cast<f64>(count) * state.iterations() / 1000.0,
                                                     benchmark::Counter::kIsRate);
    // The order matters: voices go while their pool still exists, the pool goes before the
    // manager, and the global handle is set to kAuNoPool so that it doesn't name a destroyed pool.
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
#if ZYR_HAVE_OPENAL
// The same voices in OpenAL Soft: a loopback device rendering float frames of 1024, one looping source per voice
// at the listener (centred), its linear resampler, pitch 1.1 or 1.
void BM_OpenALVoices(benchmark::State& state)
{
    const u32 count = static_cast<u32>(state.range(0));
    const u32 rate = static_cast<u32>(state.range(1));
    const bool surround = state.range(2) != 0;
    const f32 pitch = state.range(3) ? 1.1f : 1.0f;
    // The loopback calls belong to an extension, so they are looked up at run time; if either is
    // absent or no device opens, the benchmark is skipped with an error.
    auto openLoopback = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    ALCdevice* device = openLoopback ? openLoopback(nullptr) : nullptr;
    if (!device || !render)
    {
        state.SkipWithError("no loopback device");
        return;
    }
    // Pairs of key and value ended by a 0. The mono source count is requested to match the voices,
    // up to 1024 of them.
    const ALCint attributes[] = {ALC_FREQUENCY, 48000, ALC_FORMAT_CHANNELS_SOFT,
                                 surround ? ALC_5POINT1_SOFT : ALC_STEREO_SOFT, ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT,
                                 ALC_MONO_SOURCES, static_cast<ALCint>(count), ALC_STEREO_SOURCES, 0, 0};
    ALCcontext* context = alcCreateContext(device, attributes);
    // The al calls below act on the current context, so this comes before the first of them.
    alcMakeContextCurrent(context);
    // The linear resampler, by its name.
    ALint linear = -1;
    auto resamplerName = reinterpret_cast<LPALGETSTRINGISOFT>(alGetProcAddress("alGetStringiSOFT"));
    // Without the name query the count is 0, so the loop below never calls a null pointer.
    const ALint resamplers = resamplerName ? alGetInteger(AL_NUM_RESAMPLERS_SOFT) : 0;
    for (ALint i = 0; i < resamplers; ++i)
        if (std::strstr(resamplerName(AL_RESAMPLER_NAME_SOFT, i), "Linear"))
            linear = i;
    const std::vector<u8> media = LoopMedia(rate);
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    // Samples begin after the 52-byte header that LoopMedia writes; one second of mono 16-bit
    // sound is rate x 2 bytes.
    alBufferData(buffer, AL_FORMAT_MONO16, media.data() + 52, static_cast<ALsizei>(rate * 2), static_cast<ALsizei>(rate));
    std::vector<ALuint> sources(count);
    alGenSources(static_cast<ALsizei>(count), sources.data());
    for (ALuint source : sources)
    {
        alSourcei(source, AL_BUFFER, static_cast<ALint>(buffer));
        alSourcei(source, AL_LOOPING, AL_TRUE);
        // With relative positions, the zero vector below places the source at the listener
        // wherever the listener is.
        alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
        alSource3f(source, AL_POSITION, 0.0f, 0.0f, 0.0f);
        alSourcef(source, AL_PITCH, pitch);
        alSourcef(source, AL_GAIN, 0.25f);
        if (linear >= 0)
            alSourcei(source, AL_SOURCE_RESAMPLER_SOFT, linear);
        alSourcePlay(source);
    }
    // The render call counts sample frames, not floats, so 1024 frames need 6 x 1024 interleaved
    // floats for 5.1.
    std::vector<f32> out((surround ? 6 : 2) * 1024);
    for (auto _ : state)
    {
        render(device, out.data(), 1024);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["voices/ms"] = benchmark::Counter(static_cast<f64>(count) * state.iterations() / 1000.0,
                                                     benchmark::Counter::kIsRate);
    // Sources go first, because OpenAL refuses to delete a buffer still attached to one; the
    // context is released before it is destroyed, and the device closes last.
    alDeleteSources(static_cast<ALsizei>(count), sources.data());
    alDeleteBuffers(1, &buffer);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
}
BENCHMARK(BM_OpenALVoices)->Args({16, 48000, 0, 0})->Args({256, 48000, 0, 0})->Args({1024, 48000, 0, 0})
    ->Args({256, 48000, 1, 0})->Args({256, 48000, 0, 1})->Args({256, 44100, 0, 0})->Args({1024, 48000, 1, 1})
    ->Unit(benchmark::kMicrosecond);
#endif
} // namespace
} // namespace NZyrEngine
