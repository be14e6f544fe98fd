#pragma once

#include "game/qorvale/game_links.h"
#include "game/qorvale/video_settings.h"

namespace NZyrEngine
{
// Hands the renderer video settings the game's options produced to the render settings, through their setters.
void ApplyRendererVideoSettings(const SQorRendererVideoSettings& settings);

// The game's graphics link over the graphics device layer: the render settings the device reads, the clear
// colour, the display in use and the frame time. The renderer's own entries (texture streaming, GPU particle
// systems) come with the renderer; until then a call of one is logged once and changes nothing.
class CQorDeviceGraphicsLink : public CQorGraphicsLink
{
public:
    // Device flag bit that ClearDeviceFrameFlag clears.
    static constexpr u32 kDeviceFrameFlag = 8;

    void SetTextureStreaming(u32 enable, u32 second) override;
    // Applies the preset to the render settings (all of its fields at once).
    void SetRenderPreset(const SRenderPreset& preset) override;
    SQorRendererVideoSettings* GetRendererVideoSettings() override { return &m_videoSettings; }
    void SetViewportScale(u32 viewport, f32 x, f32 y) override;
    void SetStartupSwitches(const u32 (&values)[6]) override;
    // The clear colour every frame starts from; the canvas's render parameters (when it exists) go back to their
    // defaults.
    void ResetRenderDefaults(const f32 (&colour)[4]) override;
    u32 GetDisplayIndexInUse() override;
    void ClearDeviceFrameFlag() override { m_deviceFlags &= ~kDeviceFrameFlag; }
    void ReleaseGpuParticleSystems() override;
    // Microseconds the GPU took for the current renderer's last measured frame (0 until the renderer has one);
    // without a renderer, microseconds between the last two presented frames; saturated to 32 bits.
    u32 GetGraphicsFrameTime() override;

    // The render settings' scale of a viewport (0-3) on an axis (0 x, 1 y).
    f32 GetViewportScale(u32 viewport, u32 axis) const;
    u32 GetStartupSwitch(u32 index) const { return m_startupSwitches[index % 6]; }
    u32 GetDeviceFlags() const { return m_deviceFlags; }

private:
    SQorRendererVideoSettings m_videoSettings;
    u32 m_startupSwitches[6] = {};
    u32 m_deviceFlags = kDeviceFrameFlag;
    bool m_streamingLogged = false;
    bool m_particlesLogged = false;
};
} // namespace NZyrEngine
