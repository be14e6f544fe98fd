// Fuzz target for GPU particle effect instances. The first byte picks the form: odd, the rest is the effect's
// primary stream as it stands; even, the rest is up to four emitter records (zero-padded) written into an effect
// whose curve list names two curves the table holds. The effect is loaded into an instance through the resource
// loader on the recording null device, activated and run 60 frames of 1/60 s with two cameras, its emitters
// handed to a GPU particle manager each frame as the canvas would (frame start, collection, per-viewport sort,
// driver). Capacities must stay within their particle type's, emission counts and the manager's tables within
// their bounds; nothing may read outside the input.
#include "containers/testing/fuzz_error_db.h"
#include "gs/fuzz/asset_loads.h"
#include "gs/gpu_particle_effect_instance.h"
#include "gs/gpu_particle_manager.h"
#include "gs/graphics_resource_install.h"
#include "gs/testing/memory_asset_table.h"
#include "os/asset_selection.h"
#include "resource/factory_registry.h"
#include "resource/quantizer_resource.h"
#include "resource/resource_type_install.h"
#include "tools/gfx_writer/particle_effect_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace NZyrEngine;

namespace
{
const CSymbol64 kEffect(0xFE11);
const CSymbol64 kCurveA(0xC0A);
const CSymbol64 kCurveB(0xC0B);

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void CheckManager(const CGGPUParticleManager& manager)
{
    for (u32 t = 0; t < kGParticleTypes; ++t)
    {
        const SGPUParticleSystemTable& table = manager.GetType(t).table;
        Check(table.freeSlots.handedOut <= table.freeSlots.total);
        Check(table.freeEntries.handedOut <= table.freeEntries.total);
        Check(table.activeSystems <= kGMaxActiveSystems);
    }
}

void Run(CGGPUParticleEffectInstance& effect)
{
    CGGPUParticleManager manager;
    SGParticleCamera cameras[2];
    cameras[1].position = {30.0f, 0.0f, 0.0f};
    const CVector3 positions[2] = {cameras[0].position, cameras[1].position};
    CTransformRTS transform;
    for (u32 frame = 0; frame < 60; ++frame)
    {
        transform.translation = {0.1f * static_cast<f32>(frame), 0.0f, 0.0f};
        effect.UpdateFrame(1.0f / 60.0f, transform, positions, 2);
        effect.AttachToSimulation(&manager);
        for (u64 i = 0; i < effect.GetEmitterCount(); ++i)
        {
            const SGPUEmitter& e = effect.GetEmitter(i);
            Check(e.particleType < kGParticleTypes);
            Check(e.capacity <= kGParticleTypeCapacity[e.particleType]);
            Check(e.capacityWithMargin <= kGParticleTypeCapacity[e.particleType] + 32);
            Check(e.meshCount <= kGEmitMaxMeshes);
        }
        manager.BeginFrame(1.0f / 60.0f);
        manager.CollectFrameSystems();
        manager.Update(cameras, 2);
        manager.Driver(cameras, 2);
        CheckManager(manager);
    }
    ErrCode code = effect.Deactivate();
    if (code != kOk)
        ReleaseError(&code);
    for (u32 t = 0; t < kGParticleTypes; ++t)
        Check(manager.GetType(t).effects.empty());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    if (size == 0)
        return 0;
    StartFuzzGraphics();
    // Made after graphics, so destroyed before it.
    struct SClasses
    {
        CFactoryRegistry registry;
        bool ownQuantizers = false;
        SClasses()
        {
            SetFactoryRegistry(&registry);
            InstallGraphicsResourceClasses();
            ownQuantizers = SResourceTypeSlot<CQuantizerResource>::installer == nullptr;
            if (ownQuantizers)
            {
                InstallFactoryOf<CQuantizerResource>();
                RegisterTypesOf<CQuantizerResource>();
            }
        }
        ~SClasses()
        {
            if (ownQuantizers)
            {
                UnregisterTypesOf<CQuantizerResource>();
                UninstallFactoryOf<CQuantizerResource>();
            }
            UninstallGraphicsResourceClasses();
            SetFactoryRegistry(nullptr);
        }
    };
    static SClasses classes;

    std::vector<u8> primary;
    if ((data[0] & 1) != 0)
        primary.assign(data + 1, data + size);
    else
    {
        SGfxParticleEffect effect;
        const std::size_t bytes = size - 1;
        const std::size_t count = std::min<std::size_t>(4, (bytes + kGfxEmitterBytes - 1) / kGfxEmitterBytes);
        for (std::size_t i = 0; i < count; ++i)
        {
            CGfxBytes record(kGfxEmitterBytes, 0);
            const std::size_t at = i * kGfxEmitterBytes;
            std::memcpy(record.data(), data + 1 + at, std::min<std::size_t>(kGfxEmitterBytes, bytes - at));
            effect.emitters.push_back(std::move(record));
        }
        effect.curves = {kCurveA.Value(), kCurveB.Value()};
        primary = WriteParticleEffect(effect);
    }
    CMemoryAssetTable table;
    table.Add(CGPUParticleEffectResource::kTypeSymbol, kEffect, primary);
    table.Add(CQuantizerResource::kTypeSymbol, kCurveA, WriteQuantizerCurve({{0, 0}, {1, 1}}, 1));
    table.Add(CQuantizerResource::kTypeSymbol, kCurveB, WriteQuantizerCurve({{0, 1}, {0.5f, 4}, {1, 0}}, 0));
    const SAssetSelection previous = GetCurrentAssetSelection();
    SetCurrentAssetSelection({nullptr, &table});
    {
        CGGPUParticleEffectInstance effect;
        ErrCode code = effect.LoadAndActivate(kEffect);
        if (code == kOk)
            Run(effect);
        else
            ReleaseError(&code);
        ErrCode end = effect.Unload(0);
        if (end != kOk)
            ReleaseError(&end);
    }
    Check(table.HeldCount() == 0);
    SetCurrentAssetSelection(previous);
    return 0;
}
