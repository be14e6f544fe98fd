// The full-screen effects chain of one 1920 x 1080 view on OpenGL (llvmpipe here) against as many plain
// full-screen copies as the chain draws: the whole chain (bloom by the compute blur, lens flares, depth of field,
// motion blur, tone mapping, FXAA) and each of its full-screen steps alone against one copy. The copy is the
// chain's own "Depth of Field Disabled" step (a full-resolution texture read and write).
#include "gs/canvas.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_system.h"
#include "gs/raw_interface.h"
#include "gs/render_passes.h"
#include "gs/render_settings.h"
#include "gs/tests/asset_table.h"
#include "gs/tests/gl_canvas_support.h"
#include "os/asset_selection.h"
#include "resource/factory_registry.h"
#include "tools/gfx_writer/engine_pass_assets.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <benchmark/benchmark.h>

#include <memory>

using namespace NZyrEngine;

namespace
{
// The started device, the engine's pass assets and a 1920 x 1080 canvas with every effect on.
struct SChainSetup
{
    std::unique_ptr<CFactoryRegistry> registry = std::make_unique<CFactoryRegistry>();
    CTestAssetTable table;
    std::unique_ptr<COffscreenCanvas> canvas;
    CGRenderPassFullscreenEffects* pass = nullptr;
    bool ready = false;

    SChainSetup()
    {
        SetFactoryRegistry(registry.get());
        InstallGraphicsResourceClasses();
        SetCurrentAssetSelection({nullptr, &table});
        AddEnginePassAssets(&table);
        SetGraphicsPlatform(MainPassPlatform());
        SetGraphicsMemory(64ull << 20, nullptr, nullptr);
        if (InitGraphicsSystem() != kOk)
            return;
        GetRenderSettings().lensFlares = 1;
        canvas = std::make_unique<COffscreenCanvas>();
        SCanvasSettings settings;
        settings.windowRect[2] = 1920;
        settings.windowRect[3] = 1080;
        if (canvas->CreateResources(settings) != kOk)
            return;
        for (u32 i = 0; i < canvas->GetRenderer().GetPassCount(); ++i)
            if (canvas->GetRenderer().GetPass(i)->GetClassSymbol() == ZYR_SYM("CGRenderPassFullscreenEffects"))
                pass = static_cast<CGRenderPassFullscreenEffects*>(canvas->GetRenderer().GetPass(i));
        if (pass == nullptr || !pass->IsChainReady())
            return;
        SRenderParams& params = canvas->GetRenderParams();
        params.bloom.value0 |= 1u;
        params.lensFlare.value1 = 1.0f;
        params.dof.strength = 0.8f;
        params.motionBlur.strength = 1.0f;
        // Two frames: the second has a history, so motion blur runs.
        for (int i = 0; i < 2; ++i)
        {
            canvas->BeginFrame();
            canvas->Present();
        }
        ready = true;
    }
};

SChainSetup& Setup()
{
    static SChainSetup* setup = new SChainSetup();
    return *setup;
}

// Full-screen draws of the last chain run.
u32 ChainDraws(const CGFullScreenChain& chain)
{
    u32 draws = 0;
    for (u32 i = 0; i < kFsStepCount; ++i)
        draws += chain.GetLastKeys()[i] != 0 ? 1 : 0;
    return draws;
}

void BM_EffectsChain(benchmark::State& state)
{
    SChainSetup& setup = Setup();
    if (!setup.ready)
    {
        state.SkipWithError("no OpenGL device or engine assets");
        return;
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    for (auto _ : state)
    {
        setup.pass->GetChain().Render(&setup.canvas->GetRenderer(), raw, 0);
        glFinish();
    }
    state.counters["draws"] = ChainDraws(setup.pass->GetChain());
}
BENCHMARK(BM_EffectsChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// As many full-screen copies as the chain's full-screen steps (its compute, flare and depth-of-field draws not
// counted).
void BM_PlainCopies(benchmark::State& state)
{
    SChainSetup& setup = Setup();
    if (!setup.ready)
    {
        state.SkipWithError("no OpenGL device or engine assets");
        return;
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    CGFullScreenEffect& copy = setup.pass->GetChain().GetStep(kFsDofDisabled);
    const u32 draws = static_cast<u32>(state.range(0));
    for (auto _ : state)
    {
        for (u32 i = 0; i < draws; ++i)
            copy.Render(0, raw, 0x8);
        glFinish();
    }
}
BENCHMARK(BM_PlainCopies)->Arg(1)->Arg(14)->Unit(benchmark::kMillisecond)->UseRealTime();

// One step of the chain alone, with the key the chain last used.
void BM_Step(benchmark::State& state)
{
    SChainSetup& setup = Setup();
    if (!setup.ready)
    {
        state.SkipWithError("no OpenGL device or engine assets");
        return;
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    const auto step = static_cast<EGFullScreenStep>(state.range(0));
    CGFullScreenChain& chain = setup.pass->GetChain();
    const u32 key = chain.GetLastKeys()[step];
    if (key == 0)
    {
        state.SkipWithError("the step did not run");
        return;
    }
    for (auto _ : state)
    {
        chain.GetStep(step).Render(0, raw, key);
        glFinish();
    }
    state.SetLabel(chain.GetStep(step).GetName());
}
BENCHMARK(BM_Step)
    ->Arg(kFsVelocityTiles2)
    ->Arg(kFsMotionBlur)
    ->Arg(kFsBloomThreshold)
    ->Arg(kFsFlareThreshold)
    ->Arg(kFsToneMapped)
    ->Arg(kFsFxaa)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace
