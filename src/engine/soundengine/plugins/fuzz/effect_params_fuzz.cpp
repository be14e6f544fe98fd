// Fuzz target for the effects' and source plug-ins' parameters: the input picks an effect (EQ, tremolo,
// compressor, limiter, flanger, meter, guitar distortion, RoomReverb, harmonizer) and a layout, or a source (silence, sine, tone, audio input) and its loop
// count, gives a bank parameter block, then parameter changes and buffers in turn. Whatever the values, processing
// finite audio must not crash, read out of bounds, or produce NaN; sources never deliver more than a buffer holds.
#include "engine/soundengine/core/global_callbacks.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/plugins/audio_input_source.h"
#include "engine/soundengine/plugins/compressor.h"
#include "engine/soundengine/plugins/flanger.h"
#include "engine/soundengine/plugins/guitar_distortion.h"
#include "engine/soundengine/plugins/harmonizer.h"
#include "engine/soundengine/plugins/meter.h"
#include "engine/soundengine/plugins/parametric_eq.h"
#include "engine/soundengine/plugins/peak_limiter.h"
#include "engine/soundengine/plugins/room_reverb.h"
#include "engine/soundengine/plugins/silence_source.h"
#include "engine/soundengine/plugins/sine_source.h"
#include "engine/soundengine/plugins/tone_source.h"
#include "engine/soundengine/plugins/tremolo.h"
#include "engine/soundengine/streaming/stream_mgr.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
// Plug-in memory from the C heap.
class HeapAllocator : public CAuPluginAllocator
{
public:
    // aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded
    // up: 59 bytes become 64.
    void* Malloc(u64 size) override { return std::aligned_alloc(16, (size + 15) & ~u64{15}); }
    void Free(void* pointer) override { std::free(pointer); }
};

// Picked by the low two bits of an input byte. The masks have 1, 2, 6 and 8 bits set, so mono,
// stereo and two surround layouts are covered.
constexpr AuChannelLayout kLayouts[4] = {AuStandardLayout(0x4), AuStandardLayout(0x3), AuStandardLayout(0x60F),
                                         AuStandardLayout(0x63F)};
constexpr u16 kFrames = 256;

// Hands out the input front to back. Past the end it yields zeros instead of failing, so a short
// input still gives a complete and repeatable run.
struct Reader
{
    const u8* data;
    size_t size;
    size_t at = 0;
    u8 Byte() { return at < size ? data[at++] : 0; }
    f32 Float()
    {
        // The braces fix the order of the four reads from left to right. Any bit pattern can
        // result, including NaN, infinities and denormals, which is how such values reach the
        // parameters.
        u8 b[4] = {Byte(), Byte(), Byte(), Byte()};
        f32 v;
        std::memcpy(&v, b, 4);
        return v;
    }
    bool Done() const { return at >= size; }
};

// Meters register with a running engine: one is started (no threads, over the lower engine) for the process.
void StartEngineOnce()
{
    // The fuzzer calls the entry point many times in one process, while the engine is set up on
    // the first call and then kept.
    static bool started = false;
    if (started)
        return;
    started = true;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    AuMemSettings memory{20};
    // Memory comes first: the stream manager is created only once the memory manager is up, and
    // both precede the engine's own Init. A failure here is a broken setup rather than a finding
    // about the input, so it stops the run at once.
    if (AU::MemoryMgr::Init(&memory) != kAuSuccess || !CAuStreamMgr::Create())
        std::abort();
    AuInstallLowerEngine(AuLowerEnginePipeline());
    AuEngineInitSettings settings{};
    AuEnginePlatformSettings platform{};
    AU::SoundEngine::GetDefaultInitSettings(&settings);
    AU::SoundEngine::GetDefaultPlatformInitSettings(&platform);
    settings.bankThread = 0;
    settings.audioThread = 0;
    settings.mainOutputKind = kAuOutputTimer;
    settings.defaultPoolSize = 1 << 20;
    platform.lowerEnginePoolSize = 1 << 20;
    if (AU::SoundEngine::Init(&settings, &platform) != kAuSuccess)
        std::abort();
}
// The game's audio input: the format and the frames it reports come from the input.
AuPcmFormat g_inputFormat{};
// Set by RunSource just before each Produce and reported by InputExecute as the frames delivered.
u16 g_inputFrames = 0;
void InputExecute(u32, AuPluginBuffer* buffer)
{
    // Four bytes is the widest sample RunSource configures. Read as floats, the 0x40 fill is about
    // 3.0 per sample, well above full scale.
    const u32 bytes = AuLayoutChannels(buffer->layout) * buffer->maxFrames * 4;
    std::memset(buffer->data, 0x40, bytes);
    // The count is not limited to maxFrames: RunSource can report 256 frames in a round that
    // offers only 244, and the plug-in has to cope.
    buffer->validFrames = g_inputFrames;
    buffer->state = kAuDataReady;
}
void InputFormat(u32, AuPcmFormat* format) { *format = g_inputFormat; }
f32 InputGain(u32) { return 1.5f; }

class FuzzSourceContext : public CAuSourcePluginContext
{
public:
    // RunSource sets this to 0 to 3, so zero, single and repeated plays are all tried.
    u16 GetLoopCount() const override { return loops; }
    u16 loops = 1;
};

// Source 0 silence, 1 sine, 2 tone, 3 audio input.
void RunSource(Reader& in, HeapAllocator& allocator, u32 source)
{
    // Registered for whichever source runs, and before the plug-in is created, so the audio input
    // finds its callbacks from Init onwards.
    RegisterAudioInputCallbacks(&InputExecute, &InputFormat, &InputGain);
    const u32 blockBytes = source == 0 ? kAuSilenceBlockBytes : source == 1 ? kAuSineBlockBytes
                           : source == 2 ? kAuToneBlockBytes : 4;
    std::vector<u8> block(blockBytes);
    for (u8& b : block)
        b = in.Byte();
    CAuPluginParams* params = source == 0   ? CreateSilenceSourceParams(allocator)
                              : source == 1 ? CreateSineSourceParams(allocator)
                              : source == 2 ? CreateToneSourceParams(allocator)
                                            : CreateAudioInputSourceParams(allocator);
    CAuSourcePlugin* plugin = source == 0   ? CreateSilenceSource(allocator)
                              : source == 1 ? CreateSineSource(allocator)
                              : source == 2 ? CreateToneSource(allocator)
                                            : CreateAudioInputSource(allocator);
    // An odd byte passes the whole block, an even one a size of zero, which tries Init without any
    // block data.
    params->Init(allocator, block.data(), static_cast<u32>(in.Byte() & 1 ? block.size() : 0));
    FuzzSourceContext context;
    context.loops = in.Byte() & 3;
    // The audio input's game format: mono or stereo, float planar or 8/16/24/32-bit interleaved.
    const u32 bytesPerSample = in.Byte() % 5;
    const u32 channels = 1 + (in.Byte() & 1);
    // The rate is sometimes 0, to try an unusable format. For interleaved samples the frame size
    // in bytes is shifted up by 6: 16-bit stereo gives (2 * 2) << 6 = 256.
    g_inputFormat = {in.Byte() & 1 ? 48000u : 0u, AuMakeLayout(channels, 0, 0),
                     bytesPerSample == 0 ? kAuFormatFloatPlanar : (bytesPerSample * channels) << 6};
    // Passed to Init by pointer, so the plug-in may change it. The buffers below therefore take
    // their layout from this variable after Init.
    AuPcmFormat format{48000, AuStandardLayout(kAuSpeakerCentre), kAuFormatFloatPlanar};
    // A source may refuse any configuration with any error; what is tested then is that both
    // objects can be torn down after a failed start.
    if (plugin->Init(allocator, &context, params, &format) != kAuSuccess)
    {
        plugin->Term(allocator);
        params->Term(allocator);
        return;
    }
    plugin->Reset();
    // Room for 256 frames of up to eight channels, whatever layout Init left in format.
    std::vector<f32> samples(8 * kFrames);
    // Eight rounds bound the time per input; running out of bytes ends the loop earlier.
    for (int round = 0; round < 8 && !in.Done(); ++round)
    {
        for (u32 changes = in.Byte() & 3; changes > 0; --changes)
        {
            const u16 id = in.Byte() % 20;
            const f32 value = in.Float();
            params->SetParameter(id, &value, 4);
        }
        const u8 action = in.Byte();
        // The remainder selects the action: 0 skips time and produces nothing this round, 1 ends
        // looping, 2 seeks, and 3 to 6 go straight on to a buffer.
        if (action % 7 == 0)
        {
            u32 frames = in.Byte() * 64u;
            plugin->SkipTime(&frames);
            continue;
        }
        if (action % 7 == 1)
            plugin->EndLooping();
        if (action % 7 == 2)
            plugin->SeekFrame(in.Byte() * 1000u);
        // Scales a byte to 0..256 frames: 0 gives 0, 128 gives 128 and 255 gives the full 256.
        g_inputFrames = static_cast<u16>(in.Byte() * kFrames / 255);
        // 256, 252, 248 or 244 frames: sizes below the full buffer that stay multiples of 4.
        const u16 maxFrames = static_cast<u16>(kFrames - (in.Byte() & 3) * 4);
        AuPluginBuffer buffer{samples.data(), format.layout, kAuNeedsMore, maxFrames, 0};
        plugin->Produce(buffer);
        if (buffer.validFrames > maxFrames)
            std::abort();
        // NaN is the only value that differs from itself. The audio input is held to the frame
        // count alone.
        if (source != 3)
            for (u32 c = 0; c < buffer.Channels(); ++c)
                for (u32 i = 0; i < buffer.validFrames; ++i)
                    if (buffer.Plane(c)[i] != buffer.Plane(c)[i])
                        std::abort();
        // The result is dropped; the call is there to run the duration code in whatever state the
        // round left.
        plugin->DurationMs();
    }
    // The plug-in was given params in Init, so it is terminated before them.
    plugin->Term(allocator);
    params->Term(allocator);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{data, size};
    HeapAllocator allocator;
    StartEngineOnce();
    // Effect 0 EQ, 1 tremolo, 2 compressor, 3 peak limiter, 4 flanger, 5 meter; 6-9 the sources; 10 guitar
    // distortion, 11 RoomReverb, 12 harmonizer.
    const u32 effect = in.Byte() % 13;
    // Sources branch off before the layout byte is read, so their inputs are laid out differently
    // from the effects' inputs.
    if (effect >= 6 && effect <= 9)
    {
        RunSource(in, allocator, effect - 6);
        return 0;
    }
    const AuChannelLayout layout = kLayouts[in.Byte() & 3];
    // This chain and the two creation chains below must agree on the numbering, or a block would
    // be handed to the wrong parameter type. The last branch of each stands for 12.
    const u32 blockBytes = effect == 0   ? kAuEQBlockBytes
                           : effect == 1 ? kAuTremoloBlockBytes
                           : effect == 2 ? kAuCompressorBlockBytes
                           : effect == 3 ? kAuPeakLimiterBlockBytes
                           : effect == 4 ? kAuFlangerBlockBytes
                           : effect == 5 ? kAuMeterBlockBytes
                           : effect == 10 ? kAuGuitarDistortionBlockBytes
                           : effect == 11 ? kAuRoomReverbBlockBytes
                                          : kAuHarmonizerBlockBytes;
    std::vector<u8> block(blockBytes);
    for (u8& b : block)
        b = in.Byte();
    CAuPluginParams* params = effect == 0   ? CreateParametricEQFXParams(allocator)
                              : effect == 1 ? CreateTremoloFXParams(allocator)
                              : effect == 2 ? CreateCompressorFXParams(allocator)
                              : effect == 3 ? CreatePeakLimiterFXParams(allocator)
                              : effect == 4 ? CreateFlangerFXParams(allocator)
                              : effect == 5 ? CreateMeterFXParams(allocator)
                              : effect == 10 ? CreateGuitarDistortionFXParams(allocator)
                              : effect == 11 ? CreateRoomReverbFXParams(allocator)
                                             : CreateHarmonizerFXParams(allocator);
    CAuEffectPlugin* fx = effect == 0   ? CreateParametricEQFX(allocator)
                          : effect == 1 ? CreateTremoloFX(allocator)
                          : effect == 2 ? CreateCompressorFX(allocator)
                          : effect == 3 ? CreatePeakLimiterFX(allocator)
                          : effect == 4 ? CreateFlangerFX(allocator)
                          : effect == 5 ? CreateMeterFX(allocator)
                          : effect == 10 ? CreateGuitarDistortionFX(allocator)
                          : effect == 11 ? CreateRoomReverbFX(allocator)
                                         : CreateHarmonizerFX(allocator);
    // An even byte declares the block one byte short, which tries the handling of a wrong size
    // while the data behind it stays readable.
    params->Init(allocator, block.data(), static_cast<u32>(in.Byte() & 1 ? block.size() : block.size() - 1));
    AuPcmFormat format{48000, layout, 0};
    // RoomReverb refuses patterns, unit counts and spans it cannot build, the harmonizer windows its FFT cannot
    // use (2); the others always start.
    const AuResult started = fx->Init(allocator, nullptr, params, &format);
    if (started != kAuSuccess)
    {
        // A refusal is accepted only as kAuFail and only from effects 11 and 12; any other error
        // code, or a refusal by another effect, is reported as a crash.
        if (started != kAuFail || (effect != 11 && effect != 12))
            std::abort();
        fx->Term(allocator);
        params->Term(allocator);
        return 0;
    }
    fx->Reset();

    // Sized exactly, with no slack, so that under a memory sanitizer an effect writing past its
    // last channel is caught.
    std::vector<f32> samples(AuLayoutChannels(layout) * kFrames);
    u32 phase = 0;
    for (int round = 0; round < 8 && !in.Done(); ++round)
    {
        // A few parameter changes, then one buffer.
        for (u32 changes = in.Byte() & 3; changes > 0; --changes)
        {
            const u8 pick = in.Byte();
            // The guitar distortion's ids run to 65, RoomReverb's to 110.
            const u16 id = effect == 10 ? pick % 70 : effect == 11 ? pick % 112 : pick % 24;
            const f32 value = in.Float();
            params->SetParameter(id, &value, 4);
        }
        // 0 to 256 valid frames, so empty and partly filled buffers occur along with full ones.
        const u16 valid = static_cast<u16>(in.Byte() * kFrames / 255);
        // All storage is refilled each round, including frames beyond valid, with finite samples
        // of at most 0.5. A NaN found afterwards must therefore come from the effect, not from an
        // earlier round.
        for (u32 i = 0; i < samples.size(); ++i)
            samples[i] = 0.5f * std::sin(0.05f * static_cast<f32>(phase + i));
        phase += kFrames;
        AuPluginBuffer buffer{samples.data(), layout, kAuDataReady, kFrames, valid};
        fx->Process(buffer);
        // Covers the whole storage, not just the valid frames, since an effect ringing out may
        // write beyond them.
        for (f32 v : samples)
            if (v != v)
                std::abort();
    }
    fx->Term(allocator);
    params->Term(allocator);
    // A terminated meter is freed by the registry's next pass.
    AuCallGlobalCallbacks(0);
    return 0;
}
