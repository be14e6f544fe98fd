// Four in-place effects (EQ, tremolo, compressor, flanger) run through a voice's insert-effect slots against the
// same four plug-ins called directly, on 1024-frame stereo buffers at 48 kHz, as samples per second. The slots add
// the bypass and tail bookkeeping and the plug-ins' creation through the registry; the work per buffer should stay
// within a few percent of the direct calls.
#include "engine/soundengine/core/engine_settings.h"
#include "engine/soundengine/core/lower_engine.h"
#include "engine/soundengine/core/memory_mgr.h"
#include "engine/soundengine/core/plugin_registry.h"
#include "engine/soundengine/lowerengine/insert_effect.h"
#include "engine/soundengine/plugins/builtin_plugins.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u16 kFrames = 1024;
// EQ, tremolo, compressor, flanger.
const u32 kKeys[4] = {AuPluginKey(3, 0, 105), AuPluginKey(3, 0, 131), AuPluginKey(3, 0, 108), AuPluginKey(3, 0, 125)};

// The memory manager with the default and lower-engine pools, and the built-in plug-ins in the registry.
void StartOnce()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    AuMemSettings settings{20};
    AU::MemoryMgr::Init(&settings);
    AuEngine().defaultPool = AU::MemoryMgr::CreatePool(nullptr, 1 << 20, 64, kAuPoolMemoryFromAlloc, 0);
    g_auLowerEnginePool = AU::MemoryMgr::CreatePool(nullptr, 4 << 20, 64, kAuPoolMemoryFromAlloc, 0);
    AuSetOutputTiming(48000, kFrames);
    u32 count = 0;
    const AuBuiltinPluginEntry* entries = AuBuiltinPlugins(&count);
    for (u32 i = 0; i < count; ++i)
        if (entries[i].create)
            AuPluginRegistry::RegisterPlugin(entries[i].type, kAuCompanyBuiltin, entries[i].id, entries[i].create,
                                             entries[i].createParams);
}

struct Signal
{
    Signal() : samples(2 * kFrames), original(2 * kFrames)
    {
        for (u32 i = 0; i < samples.size(); ++i)
            original[i] = 0.5f * std::sin(0.031f * static_cast<f32>(i));
        buffer = {samples.data(), AuStandardLayout(0x3), kAuDataReady, kFrames, kFrames};
    }
    // The same input every buffer, so both runs see the same levels.
    void Refill() { std::memcpy(samples.data(), original.data(), samples.size() * sizeof(f32)); }
    std::vector<f32> samples;
    std::vector<f32> original;
    AuPluginBuffer buffer{};
};

void BM_InsertSlots(benchmark::State& state)
{
    StartOnce();
    CAuInsertEffect effects[4];
    for (u32 slot = 0; slot < 4; ++slot)
    {
        AuPcmFormat format{48000, AuStandardLayout(0x3), kAuFormatFloatPlanar};
        if (effects[slot].Init({kKeys[slot], nullptr}, slot, 1, 1, &format) != kAuSuccess)
            state.SkipWithError("effect did not start");
    }
    Signal signal;
    for (auto _ : state)
    {
        signal.Refill();
        AuResult result = kAuDataReady;
        for (CAuInsertEffect& effect : effects)
            result = effect.Process(signal.buffer, result);
        benchmark::DoNotOptimize(signal.samples.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames * 2);
}

void BM_DirectCalls(benchmark::State& state)
{
    StartOnce();
    CAuPluginAllocator& allocator = AuPluginAllocator();
    CAuEffectPlugin* plugins[4]{};
    CAuPluginParams* params[4]{};
    for (u32 slot = 0; slot < 4; ++slot)
    {
        void* made = nullptr;
        AuPluginRegistry::CreatePluginParams(&allocator, kKeys[slot], &made);
        params[slot] = static_cast<CAuPluginParams*>(made);
        params[slot]->Init(allocator, nullptr, 0);
        AuPluginRegistry::CreatePluginInstance(&allocator, kKeys[slot], &made);
        plugins[slot] = static_cast<CAuEffectPlugin*>(made);
        AuPcmFormat format{48000, AuStandardLayout(0x3), kAuFormatFloatPlanar};
        plugins[slot]->Init(allocator, nullptr, params[slot], &format);
        plugins[slot]->Reset();
    }
    Signal signal;
    for (auto _ : state)
    {
        signal.Refill();
        for (CAuEffectPlugin* plugin : plugins)
        {
            signal.buffer.state = kAuDataReady;
            plugin->Process(signal.buffer);
        }
        benchmark::DoNotOptimize(signal.samples.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames * 2);
    for (u32 slot = 0; slot < 4; ++slot)
    {
        plugins[slot]->Term(allocator);
        params[slot]->Term(allocator);
    }
}
BENCHMARK(BM_InsertSlots);
BENCHMARK(BM_DirectCalls);
} // namespace
} // namespace NZyrEngine
