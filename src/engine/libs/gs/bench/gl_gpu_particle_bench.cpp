// The GPU particle simulation on the offscreen OpenGL device (llvmpipe here): one frame's step over a million live
// point sprites (block recycling, force binning, the update with its sprite output and the draw arguments), waited
// for by a read-back of the draw arguments; against the CPU particle systems' simple path over a million particles on
// 1, 2 and 4 threads.
#include "containers/error.h"
#include "containers/testing/test_support.h"
#include "gs/bench/cpu_particle_world.h"
#include "gs/gpu_particle_gpu.h"
#include "gs/gpu_particle_manager.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_system.h"
#include "gs/platform/gl_device.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/testing/memory_asset_table.h"
#include "os/asset_selection.h"
#include "resource/factory_registry.h"
#include "tools/gfx_writer/engine_pass_assets.h"
#include "tools/gfx_writer/particle_effect_writer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kParticles = 1000000;
constexpr f32 kStep = 1.0f / 60.0f;

struct SGpuParticleWorld
{
    CGsGlPlatform platform{EGsGlDisplayKind::Surfaceless,
                           std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}}};
    CFactoryRegistry registry;
    CMemoryAssetTable table;
    CGGPUParticleManager manager;
    CGfxBytes definition = MakeEmitterRecord(0);
    SGPUEmitter emitter;
    SGParticleCamera camera;
    bool ready = false;

    SGpuParticleWorld()
    {
        (void)CreateThreadErrorDb();
        SetFactoryRegistry(&registry);
        InstallGraphicsResourceClasses();
        SetCurrentAssetSelection({nullptr, &table});
        SetGraphicsPlatform(&platform);
        SetGraphicsMemory(8ull << 20, nullptr, nullptr);
        ErrCode code = InitGraphicsSystem();
        if (code != kOk)
        {
            ReleaseError(&code);
            return;
        }
        const auto symbol = [](const char* name) { return CSymbol64::HashString(name); };
        for (const SGfxAssetFiles& asset : WriteEnginePassAssets(symbol))
            if (asset.className == "CGStandaloneShaderResource")
                table.Add(CSymbol64(CSymbol64::HashString(asset.className.c_str())),
                          CSymbol64(CSymbol64::HashString(asset.name.c_str())), asset.primary, asset.gpu);
        if (manager.CreateResources() != kOk)
            std::abort();
        // Particles that live long, thrown at speeds 1-3 in a cone, falling under gravity.
        const u32 flags = 1;
        std::memcpy(definition.data() + kGEmitFlags, &flags, 4);
        SetParticleScalar(definition, kGEmitLifetimeStart - kGfxParameterBlock, 1000.0f, 1000.0f, 0, 0, 0, ~0u);
        SetParticleScalar(definition, 576 + 24, 1.0f, 1.0f, 0, 0, 0, ~0u);
        SetParticleScalar(definition, 648, 30.0f, 30.0f, 0, 0, 0, ~0u);
        SetParticleScalar(definition, 696, 1.0f, 1.0f, 0, 0, 0, ~0u);
        SetParticleScalar(definition, 720, 3.0f, 3.0f, 0, 0, 0, ~0u);
        SetParticleScalar(definition, 264 + 24, -9.8f, -9.8f, 0, 0, 0, ~0u);
        emitter.Init(nullptr, definition.data(), SGParticleCurveList{}, nullptr, 0, 0, nullptr, 1, nullptr);
        emitter.capacity = emitter.capacityWithMargin = kGParticleTypeCapacity[0];
        emitter.remaining = 1000.0f;
        if (!manager.RegisterEffect(&emitter))
            std::abort();
        // A million particles born in one frame.
        emitter.toEmit = kParticles;
        Frame();
        emitter.toEmit = 0;
        ready = true;
    }
    ~SGpuParticleWorld()
    {
        manager.UnregisterEffect(&emitter);
        manager.ReleaseResources();
        table.ReleaseAll();
        ErrCode code = ShutdownGraphicsSystem();
        ReleaseError(&code);
        SetGraphicsPlatform(nullptr);
        SetCurrentAssetSelection({});
        UninstallGraphicsResourceClasses();
        SetFactoryRegistry(nullptr);
    }
    void Frame()
    {
        manager.BeginFrame(kStep);
        manager.CollectFrameSystems();
        manager.Update(&camera, 1);
        manager.Driver(&camera, 1);
    }
    // Waits for the GPU: the draw arguments come back; the sprite count of the emitter's system.
    u32 Wait()
    {
        CGRawInterface* raw = GetDefaultRawInterface();
        const u32 bytes = kGParticleTypeMaxSystems[0] * 16;
        IGsResource* staging = nullptr;
        CreateStagingBuffer(&staging, bytes);
        raw->context->CopyResource(staging, manager.GetGpu()->types[0].drawArgs);
        SGsMapped mapped{};
        u32 count = 0;
        if (!GsFailed(raw->context->Map(staging, 0, kGsMapRead, &mapped)))
        {
            std::memcpy(&count, static_cast<const u8*>(mapped.data) + 16 * static_cast<u32>(emitter.simulationHandle) + 4,
                        4);
            raw->context->Unmap(staging, 0);
        }
        staging->Release();
        return count;
    }
};

void BM_GpuParticleStep_Llvmpipe(benchmark::State& state)
{
    static SGpuParticleWorld world;
    if (!world.ready)
    {
        state.SkipWithError("no offscreen OpenGL 4.5 device");
        return;
    }
    u32 live = 0;
    for (auto _ : state)
    {
        world.Frame();
        live = world.Wait();
    }
    if (live != kParticles)
        state.SkipWithError("the particles did not all live");
    state.SetItemsProcessed(static_cast<i64>(state.iterations()) * kParticles);
}
// The argument is the worker count of the CPU peer it is set beside; the GPU step does not use it.
BENCHMARK(BM_GpuParticleStep_Llvmpipe)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CPU particle systems' simple path over a million particles (500 systems of 2,000) on n threads: the work
// the GPU step takes off the processor.
void BM_GpuParticleStep_CpuSimplePath(benchmark::State& state)
{
    static SCpuParticleWorld world(false);
    for (auto _ : state)
        RunCpuParticleSystems(world, static_cast<u32>(state.range(0)));
    state.SetItemsProcessed(state.iterations() * kCpuParticleSystems * kCpuParticlesPerSystem);
}
BENCHMARK(BM_GpuParticleStep_CpuSimplePath)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace
