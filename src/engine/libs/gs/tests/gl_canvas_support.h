#pragma once

// A canvas on the offscreen OpenGL device (EGL surfaceless) for tests that read its targets back.
#include "gs/canvas.h"
#include "gs/display.h"
#include "gs/platform/gl_device.h"

#include <cmath>
#include <vector>

namespace NZyrEngine
{
// The process's offscreen platform with one 64 × 64 mode.
inline CGsGlPlatform* MainPassPlatform()
{
    static CGsGlPlatform* platform = new CGsGlPlatform(
        EGsGlDisplayKind::Surfaceless, std::vector<SGsModeDesc>{{64, 64, 60, 1, kGsFormatR8G8B8A8Unorm, 0, 0}});
    return platform;
}

// A half's value (normal and subnormal halves; no infinities in these reads).
inline f32 HalfValue(u16 half)
{
    const f32 sign = (half & 0x8000u) != 0 ? -1.0f : 1.0f;
    const u32 exponent = (half >> 10) & 0x1Fu;
    const u32 mantissa = half & 0x3FFu;
    if (exponent == 0)
        return sign * std::ldexp(static_cast<f32>(mantissa), -24);
    return sign * std::ldexp(static_cast<f32>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
}

// A canvas over an offscreen display (no window: the device's stand-in back buffer).
class COffscreenCanvas : public CCanvas
{
public:
    ~COffscreenCanvas() override
    {
        if (const ErrCode code = ReleaseResources(); code != kOk)
            ReportError(code);
        if (const ErrCode code = ReleaseOutput(); code != kOk)
            ReportError(code);
    }
    CGRenderTarget* GetOutput() override { return m_made ? &m_display : nullptr; }

protected:
    // The back buffer takes the settings' window size (64 × 64 without one).
    ErrCode CreateOutput(const SCanvasSettings& settings, u64* width, u64* height) override
    {
        if (const ErrCode code = ReleaseOutput(); code != kOk)
            return code;
        const u32 w = settings.windowRect[2] > 0 ? static_cast<u32>(settings.windowRect[2]) : 64;
        const u32 h = settings.windowRect[3] > 0 ? static_cast<u32>(settings.windowRect[3]) : 64;
        if (const ErrCode code = m_display.Create(nullptr, ZYR_SYM("k_back_buffer"), w, h, kDisplayWindowed);
            code != kOk)
            return code;
        m_made = true;
        *width = m_display.width;
        *height = m_display.height;
        return kOk;
    }
    ErrCode ReleaseOutput() override
    {
        if (!m_made)
            return kOk;
        m_made = false;
        return m_display.Release();
    }
    void PresentOutput() override { m_display.Present(0); }
    const SGSwapChain* GetOutputSwapChain() const override { return m_made ? &m_display.GetSwapChain() : nullptr; }

private:
    CGDisplay m_display;
    bool m_made = false;
};
} // namespace NZyrEngine
