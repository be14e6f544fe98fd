// Fuzz target for the render settings, the viewport layouts and the render-target pool: the input is a list of
// coded setter calls (opcode byte, index byte, four value bytes read as a real or an integer), so NaN and huge
// reals, viewport indices past 3 and layouts up to 255 all reach the setters. Afterwards every layout function is
// asked for every viewport, and the pool makes and resizes its targets on the recording null device at small
// output sizes. Nothing may crash or reach undefined behaviour.
#include "containers/error.h"
#include "containers/testing/fuzz_error_db.h"
#include "gs/graphics_system.h"
#include "gs/platform/null_device.h"
#include "gs/render_settings.h"
#include "gs/render_target_pool.h"
#include "gs/viewport_layout.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace NZyrEngine;

namespace
{
// The null device, started once for the process.
bool StartGraphics()
{
    static CGsNullPlatform* platform = []
    {
        auto* made = new CGsNullPlatform();
        made->AddAdapter("Fuzz GPU", 0x10DE, 1);
        made->AddMode(0, 0, 64, 64, 60, 1);
        SetGraphicsPlatform(made);
        SetGraphicsMemory(1ull << 20, nullptr, nullptr);
        return made;
    }();
    static const bool started = []
    {
        if (InitGraphicsSystem() != kOk)
            return false;
        // Down again before the leak check at exit, so that the device's objects are given back.
        std::atexit([] { (void)ShutdownGraphicsSystem(); });
        return true;
    }();
    (void)platform;
    return started;
}

void ApplyCall(u8 op, u8 index, const u8 value[4])
{
    f32 real = 0.0f;
    u32 word = 0;
    std::memcpy(&real, value, 4);
    std::memcpy(&word, value, 4);
    switch (op % 24)
    {
    case 0:
        SetResolutionScale(real);
        break;
    case 1:
        SetDynamicResolutionScale(real);
        break;
    case 2:
        SetDynamicResolutionMin(real);
        break;
    case 3:
        SetDynamicResolutionMax(real);
        break;
    case 4:
        SetDynamicResolution(word & 1);
        break;
    case 5:
        SetViewportLayout(word & 0xFF);
        break;
    case 6:
        SetViewportScale(index, real, real * 0.5f);
        break;
    case 7:
        SetViewportSubRect(index, {real, real * 0.25f, real * 0.5f, 1.0f - real});
        break;
    case 8:
        SetViewportFade(index, real);
        break;
    case 9:
        SetMsaa(word % 3);
        break;
    case 10:
        SetShadowResolution(word);
        break;
    case 11:
        SetCascadeResolution(word);
        break;
    case 12:
        SetShadowMsaa(word);
        break;
    case 13:
        SetVSync(word);
        break;
    case 14:
        SetDynamicResolutionTargetFps(word);
        break;
    case 15:
        SetShadowFilterScale(real);
        break;
    case 16:
        SetDepthOfFieldStrengthLimit(real);
        break;
    case 17:
        ApplyDepthOfFieldQuality(word);
        break;
    case 18:
        SetViewportCascadeCount(index, word);
        break;
    case 19:
    {
        // A preset word: prepass, AO, outlines, viewports and the rest, flags kept small.
        SRenderPreset preset = GetRenderSettings().preset;
        u32 words[16];
        std::memcpy(words, &preset, sizeof words);
        words[index % 16] = word;
        std::memcpy(&preset, words, sizeof words);
        ApplyRenderPreset(preset);
        break;
    }
    case 20:
    {
        SRenderPreset preset = GetRenderSettings().preset;
        preset.vrEyeScale = real;
        ApplyVRRenderPreset(preset);
        break;
    }
    case 21:
        GetRenderSettings().preset.vr = 0;
        break;
    case 22:
        SetBloom(word & 1);
        break;
    default:
        SetUpscaleFilter(word & 1);
        break;
    }
}

void AskEveryLayoutFunction(SGSize output)
{
    for (u32 layout = 0; layout < 12; ++layout)
        for (u32 i = 0; i < 5; ++i)
        {
            (void)GetViewportOffset(i, output, layout);
            (void)GetViewportSize(i, output, layout);
        }
    for (u32 i = 0; i < 5; ++i)
    {
        f32 out[4];
        (void)GetViewportRect(i, output);
        GetViewportRectNormalized(i, output, out);
        (void)GetViewportAspect(i, output);
        (void)GetViewportRenderSize(i, output);
        GetViewportUVScale(i, output, out);
        (void)IsViewportRenderSizeReduced(i, output);
        (void)ScaleToTarget({output.width / 2, output.height / 3}, output, output);
    }
    (void)GetMaxViewportRenderSize(output);
    (void)FitAspectRect(2.4f, output);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzThreadErrorDb();
    GetRenderSettings() = SRenderSettings{};
    u64 at = 0;
    for (; at + 6 <= size; at += 6)
        ApplyCall(data[at], data[at + 1], data + at + 2);
    const u8 tail = at < size ? data[at] : 0;
    const SGSize outputs[] = {{1920, 1080}, {1, 1}, {0, 0}, {2147483647, 3}, {-5, 7}};
    for (const SGSize output : outputs)
        AskEveryLayoutFunction(output);
    GetRenderSettings().preset.vr = 0;
    // Render sizes follow the viewport scales: they are held to at most 2 so that the null device's CPU copies of
    // the targets stay small (the pool itself allows up to 16384 texels an edge).
    for (u32 i = 0; i < kRenderMaxViewports; ++i)
    {
        f32 x = 1.0f;
        f32 y = 1.0f;
        GetViewportScale(i, &x, &y);
        SetViewportScale(i, x >= 0.0f && x <= 2.0f ? x : 1.0f, y >= 0.0f && y <= 2.0f ? y : 1.0f);
    }
    // The pool reads the eye size in VR: the fallback headset is large, so VR is off while targets are made.
    if (StartGraphics())
    {
        CGRenderTargetPool pool;
        const u64 width = (tail & 0x3F) + (tail >> 7);
        const u64 height = (tail >> 2) & 0x1F;
        ErrCode code = pool.CreateTargets(width, height);
        ReleaseError(&code);
        code = pool.Resize(height, width);
        ReleaseError(&code);
        pool.SwapLowResDepth();
        pool.DestroyTargets();
    }
    GetRenderSettings() = SRenderSettings{};
    return 0;
}
