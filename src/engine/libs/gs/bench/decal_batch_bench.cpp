// Batching 10,000 decals of one texture through the decal renderer on the recording null device (GPU records
// written into the mapped decal buffer, one instanced draw per 64) against a loop that writes the same GPU
// records into the same buffer, mapped once per 64: the cost of the lists, the batching and the draws over the
// bare record writes.
#include "containers/error_db.h"
#include "gs/decal_renderer.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/render_target_pool.h"
#include "gs/render_target_set.h"
#include "gs/tests/asset_table.h"
#include "os/asset_selection.h"
#include "resource/factory_registry.h"
#include "tools/gfx_writer/engine_pass_assets.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kDecals = 10000;

// The null device with the engine's decal material and a created renderer; the decals to draw.
struct SDecalSetup
{
    std::unique_ptr<CFactoryRegistry> registry = std::make_unique<CFactoryRegistry>();
    CFactoryRegistry* previousRegistry = nullptr;
    SAssetSelection previousSelection;
    CTestAssetTable table;
    CGsNullPlatform platform;
    CGRenderTargetPool pool;
    CGRenderTargetSet decalsPass;
    CGRenderTargetSet transparentsPass;
    std::unique_ptr<CGDecalRenderer> renderer;
    std::vector<SDecal> decals;
    IGsView* texture = reinterpret_cast<IGsView*>(0x1000);
    bool started = false;

    bool Start()
    {
        CreateThreadErrorDb();
        previousRegistry = GetFactoryRegistry();
        SetFactoryRegistry(registry.get());
        InstallGraphicsResourceClasses();
        previousSelection = GetCurrentAssetSelection();
        SetCurrentAssetSelection({nullptr, &table});
        AddEnginePassAssets(&table);
        platform.AddAdapter("GPU", 0x10DE, 1);
        SetGraphicsPlatform(&platform);
        SetGraphicsMemory(4ull << 20, nullptr, nullptr);
        if (const ErrCode code = InitGraphicsSystem(); code != kOk)
        {
            std::fprintf(stderr, "the null device did not start: %lld\n", static_cast<long long>(code));
            return false;
        }
        started = true;
        // The material names its samplers through the pool.
        if (pool.CreateTargets(64, 64) != kOk)
            return false;
        SetCurrentRenderTargetPool(&pool);
        renderer = std::make_unique<CGDecalRenderer>();
        if (const ErrCode code = renderer->Create(decalsPass, transparentsPass); code != kOk)
        {
            CBaseErr* record = GetThreadErrorDb() != nullptr ? GetThreadErrorDb()->GetRecord(code) : nullptr;
            std::fprintf(stderr, "the decal renderer was not made: %s\n",
                         record != nullptr ? record->GetMessage() : "(no error database)");
            return false;
        }
        decals.resize(kDecals);
        for (u32 i = 0; i < kDecals; ++i)
        {
            SDecal& decal = decals[i];
            decal = SDecal{};
            decal.matrix.m[0] = decal.matrix.m[5] = decal.matrix.m[10] = decal.matrix.m[15] = 1.0f;
            decal.matrix.m[12] = static_cast<f32>(i);
            decal.inverse = decal.matrix;
            decal.inverse.m[12] = -static_cast<f32>(i);
            decal.texture = &texture;
            decal.parameter1 = 0.5f;
            decal.parameter2 = static_cast<f32>(i);
            decal.viewportMask = 0xFFFF;
        }
        return true;
    }
    ~SDecalSetup()
    {
        if (renderer != nullptr)
            (void)renderer->Release();
        renderer.reset();
        SetCurrentRenderTargetPool(nullptr);
        pool.DestroyTargets();
        table.ReleaseAll();
        if (started)
            (void)ShutdownGraphicsSystem();
        SetGraphicsPlatform(nullptr);
        SetCurrentAssetSelection(previousSelection);
        UninstallGraphicsResourceClasses();
        SetFactoryRegistry(previousRegistry);
        ReleaseThreadErrorDb();
    }
};

// withAdds: the lists are filled inside the timing too (the copies of 10,000 entries); else only the batching,
// record writes and draws are timed.
void DecalRendererBatches(benchmark::State& state, bool withAdds)
{
    SDecalSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no decal renderer");
        return;
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    for (auto _ : state)
    {
        if (!withAdds)
            state.PauseTiming();
        for (const SDecal& decal : setup.decals)
            setup.renderer->AddScorchDecal(decal);
        if (!withAdds)
            state.ResumeTiming();
        setup.renderer->RenderDecals(raw, 0);
        setup.platform.ClearCalls();
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kDecals);
}
BENCHMARK_CAPTURE(DecalRendererBatches, batching, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(DecalRendererBatches, adds_and_batching, true)->Unit(benchmark::kMicrosecond);

void RecordWriteLoop(benchmark::State& state)
{
    SDecalSetup setup;
    if (!setup.Start())
    {
        state.SkipWithError("no decal renderer");
        return;
    }
    CGBuffer buffer;
    buffer.CreateStructuredBuffer(sizeof(SDecalGpuRecord), kDecalsPerDraw, 1, 0, 0, 0, 0, nullptr, "Decal buffer");
    for (auto _ : state)
    {
        for (u32 first = 0; first < kDecals; first += kDecalsPerDraw)
        {
            auto* records = static_cast<SDecalGpuRecord*>(buffer.MapDiscard());
            const u32 count = std::min(kDecalsPerDraw, kDecals - first);
            for (u32 i = 0; i < count; ++i)
                MakeDecalGpuRecord(setup.decals[first + i], kDecalScorch, records + i);
            buffer.Unmap();
        }
        setup.platform.ClearCalls();
    }
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kDecals);
}
BENCHMARK(RecordWriteLoop)->Unit(benchmark::kMicrosecond);
} // namespace
