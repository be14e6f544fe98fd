// Fuzz target for the effects' parameters: the input picks an effect (EQ, tremolo, compressor, limiter, flanger,
// meter) and a layout, gives a bank parameter block,
// then parameter changes and buffers in turn. Whatever the values, processing finite audio must not crash, read
// out of bounds, or produce NaN.
#include "engine/soundengine/core/global_callbacks.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/lowerengine/lower_engine.h"
#include "engine/soundengine/plugins/compressor.h"
#include "engine/soundengine/plugins/flanger.h"
#include "engine/soundengine/plugins/meter.h"
#include "engine/soundengine/plugins/parametric_eq.h"
#include "engine/soundengine/plugins/peak_limiter.h"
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
    void* Malloc(u64 size) override { return std::aligned_alloc(16, (size + 15) & ~u64{15}); }
    void Free(void* pointer) override { std::free(pointer); }
};

constexpr AuChannelLayout kLayouts[4] = {AuStandardLayout(0x4), AuStandardLayout(0x3), AuStandardLayout(0x60F),
                                         AuStandardLayout(0x63F)};
constexpr u16 kFrames = 256;

struct Reader
{
    const u8* data;
    size_t size;
    size_t at = 0;
    u8 Byte() { return at < size ? data[at++] : 0; }
    f32 Float()
    {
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
    static bool started = false;
    if (started)
        return;
    started = true;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    AuMemSettings memory{20};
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
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader in{data, size};
    HeapAllocator allocator;
    StartEngineOnce();
    // Effect 0 EQ, 1 tremolo, 2 compressor, 3 peak limiter, 4 flanger, 5 meter.
    const u32 effect = in.Byte() % 6;
    const AuChannelLayout layout = kLayouts[in.Byte() & 3];
    const u32 blockBytes = effect == 0   ? kAuEQBlockBytes
                           : effect == 1 ? kAuTremoloBlockBytes
                           : effect == 2 ? kAuCompressorBlockBytes
                           : effect == 3 ? kAuPeakLimiterBlockBytes
                           : effect == 4 ? kAuFlangerBlockBytes
                                         : kAuMeterBlockBytes;
    std::vector<u8> block(blockBytes);
    for (u8& b : block)
        b = in.Byte();
    CAuPluginParams* params = effect == 0   ? CreateParametricEQFXParams(allocator)
                              : effect == 1 ? CreateTremoloFXParams(allocator)
                              : effect == 2 ? CreateCompressorFXParams(allocator)
                              : effect == 3 ? CreatePeakLimiterFXParams(allocator)
                              : effect == 4 ? CreateFlangerFXParams(allocator)
                                            : CreateMeterFXParams(allocator);
    CAuEffectPlugin* fx = effect == 0   ? CreateParametricEQFX(allocator)
                          : effect == 1 ? CreateTremoloFX(allocator)
                          : effect == 2 ? CreateCompressorFX(allocator)
                          : effect == 3 ? CreatePeakLimiterFX(allocator)
                          : effect == 4 ? CreateFlangerFX(allocator)
                                        : CreateMeterFX(allocator);
    params->Init(allocator, block.data(), static_cast<u32>(in.Byte() & 1 ? block.size() : block.size() - 1));
    AuPcmFormat format{48000, layout, 0};
    if (fx->Init(allocator, nullptr, params, &format) != kAuSuccess)
        std::abort();
    fx->Reset();

    std::vector<f32> samples(AuLayoutChannels(layout) * kFrames);
    u32 phase = 0;
    for (int round = 0; round < 8 && !in.Done(); ++round)
    {
        // A few parameter changes, then one buffer.
        for (u32 changes = in.Byte() & 3; changes > 0; --changes)
        {
            const u16 id = in.Byte() % 24;
            const f32 value = in.Float();
            params->SetParameter(id, &value, 4);
        }
        const u16 valid = static_cast<u16>(in.Byte() * kFrames / 255);
        for (u32 i = 0; i < samples.size(); ++i)
            samples[i] = 0.5f * std::sin(0.05f * static_cast<f32>(phase + i));
        phase += kFrames;
        AuPluginBuffer buffer{samples.data(), layout, kAuDataReady, kFrames, valid};
        fx->Process(buffer);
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
