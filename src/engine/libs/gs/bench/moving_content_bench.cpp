// Moving content against plain code doing the same work: the dynamic instance manager's transform writes and
// Upload of 25,000 instances in 30 slots against a memcpy of the same record bytes; CPU particle systems (500
// systems of 2,000 particles, the full and the simple per-particle paths) at 1, 2 and 4 threads against a plain
// single-threaded loop of the same Verlet integration over the same particle records.
#include "containers/error.h"
#include "containers/testing/test_support.h"
#include "gs/bench/cpu_particle_world.h"
#include "gs/dynamic_instance_manager.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_system.h"
#include "gs/particle_system.h"
#include "gs/platform/null_device.h"
#include "gs/testing/memory_asset_table.h"
#include "os/asset_selection.h"
#include "resource/factory_registry.h"
#include "tools/gfx_writer/dyn_instance_shaders.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace NZyrEngine;

namespace
{
constexpr u32 kInstances = 25000;
constexpr u32 kSlots = 30;

// The null device with a manager of 30 slots holding 25,000 instances (the manager's shaders are in a table; the
// slots' mesh assets are absent: their pools and records are what Upload packs).
struct SManagerWorld
{
    CGsNullPlatform platform;
    CFactoryRegistry registry;
    CMemoryAssetTable table;
    CGDynInstanceManager manager;
    std::vector<SDynInstanceHandle> handles;

    SManagerWorld()
    {
        (void)CreateThreadErrorDb();
        platform.AddAdapter("Bench GPU", 0x10DE, 0x2000);
        platform.AddMode(0, 0, 1280, 720, 60, 1);
        SetGraphicsPlatform(&platform);
        SetGraphicsMemory(8ull << 20, nullptr, nullptr);
        (void)InitGraphicsSystem();
        SetFactoryRegistry(&registry);
        InstallGraphicsResourceClasses();
        SetCurrentAssetSelection({nullptr, &table});
        std::vector<SGfxAssetFiles> shaders;
        AddDynInstanceAssets(&shaders);
        for (const SGfxAssetFiles& shader : shaders)
            table.Add(CSymbol64(CSymbol64::HashString("CGStandaloneShaderResource")),
                      CSymbol64(CSymbol64::HashString(shader.name.c_str())), shader.primary, shader.gpu);
        if (manager.Create(kInstances, kSlots, 5) != kOk)
            std::abort();
        for (u32 s = 0; s < kSlots; ++s)
        {
            ErrCode added = manager.AddSlot(CSymbol64(1000 + s), CSymbol64(7), kInstances / kSlots + 1);
            ReleaseError(&added);
        }
        for (u32 i = 0; i < kInstances; ++i)
            handles.push_back(manager.AllocateInstance(CSymbol64(1000 + i % kSlots), CSymbol64(7)));
    }
};

void BM_DynInstanceWriteAndUpload(benchmark::State& state)
{
    static SManagerWorld world;
    // The caller's transforms, one per instance, written as the peer writes its own.
    std::vector<SDynInstanceTransform> transforms(kInstances);
    f32 x = 0.0f;
    for (auto _ : state)
    {
        x += 1.0f;
        for (u32 i = 0; i < kInstances; ++i)
        {
            transforms[i].position[0] = x;
            world.manager.SetInstanceTransform(world.handles[i], transforms[i]);
        }
        world.manager.Upload();
        // The null device records every call as a test aid: its trace is emptied so that it does not grow (and
        // move) over the run.
        world.platform.ClearCalls();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_DynInstanceWriteAndUpload);

void BM_MemcpyInstanceRecords(benchmark::State& state)
{
    // The same transform bytes written, then the packed bytes of both records copied.
    std::vector<SDynInstanceTransform> transforms(kInstances);
    std::vector<u8> source(kInstances * (44 + 28), 1), target(source.size());
    f32 x = 0.0f;
    for (auto _ : state)
    {
        x += 1.0f;
        for (SDynInstanceTransform& t : transforms)
            t.position[0] = x;
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(transforms.data());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
}
BENCHMARK(BM_MemcpyInstanceRecords);

void BM_ParticlesFullPath(benchmark::State& state)
{
    static SCpuParticleWorld world(true);
    for (auto _ : state)
        RunCpuParticleSystems(world, static_cast<u32>(state.range(0)));
    state.SetItemsProcessed(state.iterations() * kCpuParticleSystems * kCpuParticlesPerSystem);
}
BENCHMARK(BM_ParticlesFullPath)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParticlesSimplePath(benchmark::State& state)
{
    static SCpuParticleWorld world(false);
    for (auto _ : state)
        RunCpuParticleSystems(world, static_cast<u32>(state.range(0)));
    state.SetItemsProcessed(state.iterations() * kCpuParticleSystems * kCpuParticlesPerSystem);
}
BENCHMARK(BM_ParticlesSimplePath)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same integration written plainly over the same records (a sim and a previous/current state pair per
// particle, as the renderer reads them): age, the previous state kept, Verlet with retention and gravity, the
// alpha byte.
void BM_PlainVerletLoop(benchmark::State& state)
{
    const u64 n = u64{kCpuParticleSystems} * kCpuParticlesPerSystem;
    std::vector<SParticleSim> sims(n);
    std::vector<SParticleState> states(2 * n);
    for (u64 i = 0; i < n; ++i)
    {
        sims[i] = SParticleSim{};
        sims[i].ageRate = 0.01f;
        sims[i].velocityRetention = 1.0f;
        sims[i].colour[3] = 1.0f;
        states[2 * i] = SParticleState{};
        states[2 * i + 1] = SParticleState{};
        states[2 * i + 1].position[1] = 0.5f;
        states[2 * i + 1].weight = 1.0f;
    }
    const f32 dt = 0.016f, force[3] = {0.0f, -9.8f, 0.0f};
    for (auto _ : state)
    {
        for (u64 i = 0; i < n; ++i)
        {
            SParticleSim& sim = sims[i];
            sim.age += sim.ageRate * dt;
            if (sim.age >= 1.0f)
                sim.age = 0.0f;
            SParticleState& current = states[2 * i + 1];
            f32 anchor[3];
            for (u32 k = 0; k < 3; ++k)
                anchor[k] = states[2 * i].position[k];
            states[2 * i] = current;
            const f32 alpha = std::min(std::max(sim.colour[3], 0.0f), 1.0f) * 255.5f + 0.5f;
            current.colour[3] = alpha < 255.0f ? static_cast<u8>(alpha) : 255;
            current.age = sim.age;
            for (u32 k = 0; k < 3; ++k)
                current.position[k] +=
                    sim.velocityRetention * ((current.position[k] - anchor[k]) + dt * dt * current.weight * force[k]);
        }
        benchmark::DoNotOptimize(states.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlainVerletLoop)->UseRealTime()->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
