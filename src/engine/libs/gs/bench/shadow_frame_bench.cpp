// A whole 1920 x 1080 frame of the shadow frame test's scene (ground, pole, boxes, emissive sphere, fog and a
// scorch decal) on OpenGL (llvmpipe here) with every effect on and shadows (a sun with four cascades and a spot
// light, each map drawn, converted and blurred) against the same scene with the effects and shadows off (the ratio
// of the two is the figure), and each pass of both frames on its own.
#include "gs/canvas.h"
#include "gs/graphics_resource_install.h"
#include "gs/graphics_system.h"
#include "gs/raw_interface.h"
#include "gs/render_passes.h"
#include "gs/render_settings.h"
#include "gs/renderer.h"
#include "gs/shadow_system.h"
#include "gs/testing/shadow_frame_scene.h"
#include "gs/tests/asset_table.h"
#include "gs/tests/gl_canvas_support.h"
#include "os/asset_selection.h"
#include "resource/factory_registry.h"
#include "tools/gfx_writer/engine_pass_assets.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

using namespace NZyrEngine;

namespace
{
struct SFrameSetup
{
    std::unique_ptr<CFactoryRegistry> registry = std::make_unique<CFactoryRegistry>();
    CTestAssetTable table;
    bool started = false;

    SFrameSetup()
    {
        SetFactoryRegistry(registry.get());
        InstallGraphicsResourceClasses();
        SetCurrentAssetSelection({nullptr, &table});
        AddEnginePassAssets(&table);
        CShadowFrameScene::AddAssets(&table);
        SetGraphicsPlatform(MainPassPlatform());
        SetGraphicsMemory(64ull << 20, nullptr, nullptr);
        started = InitGraphicsSystem() == kOk;
    }
};

SFrameSetup& Setup()
{
    static SFrameSetup* setup = new SFrameSetup();
    return *setup;
}

// A canvas with everything on (shadowed) or off and the scene drawn in it.
struct SFrame
{
    static constexpr u32 kWidth = 1920;
    static constexpr u32 kHeight = 1080;
    std::unique_ptr<COffscreenCanvas> canvas = std::make_unique<COffscreenCanvas>();
    CShadowFrameScene scene;
    bool shadowed = false;

    bool Create(bool on)
    {
        shadowed = on;
        SRenderSettings& settings = GetRenderSettings();
        settings = SRenderSettings{};
        settings.lensFlares = on ? 1 : 0;
        settings.bloom = on ? 1 : 0;
        settings.dof = on ? 1 : 0;
        settings.motionBlur = on ? 1 : 0;
        settings.preset.outlines = on ? 1 : 0;
        settings.shadowPass = on ? 1 : 0;
        SCanvasSettings canvasSettings;
        canvasSettings.windowRect[2] = kWidth;
        canvasSettings.windowRect[3] = kHeight;
        if (canvas->CreateResources(canvasSettings) != kOk)
            return false;
        SRenderParams& params = canvas->GetRenderParams();
        if (on)
        {
            params.bloom.value0 |= 1u;
            params.lensFlare.value1 = 1.0f;
            params.dof.strength = 0.8f;
            params.motionBlur.strength = 1.0f;
        }
        CShadowFrameScene::SetFog(canvas.get());
        if (ErrCode code = scene.Create(on); code != kOk)
        {
            ReleaseError(&code);
            return false;
        }
        CShadowFrameScene::SetView(&canvas->GetRenderer(), kWidth, kHeight, 0);
        for (int i = 0; i < 2; ++i)
            if (!Frame())
                return false;
        return true;
    }

    // The frame's start: shadows requested (when on) and the scene's draws listed. false: a draw list is full.
    bool BeginFrame()
    {
        canvas->BeginFrame();
        if (shadowed)
        {
            CGShadowSystem& shadows = canvas->GetShadowSystem();
            shadows.RequestCascadeShadow(&scene.sun);
            shadows.RequestLocalShadow(&scene.spot);
            shadows.CollectShadowLights(&scene.sun, 0);
        }
        return scene.AddDraws(canvas->GetRenderer().AcquireJobRecord(), GetCurrentDecalRenderer(), shadowed);
    }
    bool Frame()
    {
        const bool listed = BeginFrame();
        canvas->Present();
        glFinish();
        return listed;
    }
};

void FullFrame(benchmark::State& state)
{
    if (!Setup().started)
    {
        state.SkipWithError("no OpenGL device");
        return;
    }
    SFrame frame;
    if (!frame.Create(state.range(0) != 0))
    {
        state.SkipWithError("no canvas");
        return;
    }
    for (auto _ : state)
        frame.Frame();
    state.SetLabel(state.range(0) != 0 ? "effects and shadows on" : "effects and shadows off");
}
BENCHMARK(FullFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass (second argument) of the shadowed frame (first argument 1) or of the frame with effects and shadows off
// (0): the pass's Begin, Render and End for viewport 0, after a whole frame has set the constants and shadow views
// up and distributed the scene's draws into the pass lists (the lists are refilled only by the next frame). The
// render settings are global, so every pass of the shadowed frame runs before the other frame is made.
void ShadowedFramePass(benchmark::State& state)
{
    if (!Setup().started)
    {
        state.SkipWithError("no OpenGL device");
        return;
    }
    const bool on = state.range(0) != 0;
    static SFrame* frames[2] = {};
    SFrame*& frame = frames[on ? 1 : 0];
    if (frame == nullptr)
    {
        frame = new SFrame();
        if (!frame->Create(on))
        {
            state.SkipWithError("no canvas");
            return;
        }
    }
    CGRenderer& renderer = frame->canvas->GetRenderer();
    const u32 index = static_cast<u32>(state.range(1));
    CGRenderPass* pass = renderer.GetPass(index);
    if (pass == nullptr)
    {
        state.SkipWithError("no such pass");
        return;
    }
    CGRawInterface* raw = GetDefaultRawInterface();
    if (!frame->Frame())
    {
        state.SkipWithError("draw list full");
        return;
    }
    for (auto _ : state)
    {
        pass->Begin(&renderer, raw, 0);
        pass->Render(&renderer, raw, raw, 0);
        pass->End(&renderer, raw, 0);
        glFinish();
    }
    state.SetLabel(std::string(pass->name) + (on ? "" : " (effects and shadows off)"));
}
BENCHMARK(ShadowedFramePass)
    ->ArgsProduct({{1, 0}, benchmark::CreateDenseRange(0, 13, 1)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace
