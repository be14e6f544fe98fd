#pragma once

#include "engine/engine_services.h"
#include "engine/engine_settings.h"

namespace NZyrEngine
{
class CGDisplay;

// Fills the graphics layer's render settings from a host's engine settings: the whole render preset, display
// index, requested display mode, vsync and split-screen layout.
void ApplyEngineRenderSettings(const SEngineSettings& settings);

// The engine's graphics output until the renderer's canvas exists: a display over the window whose frame starts
// from the render settings' clear colour and is presented as it is; and the device's output choice.
class CEngineGraphicsLayer : public CEngineCanvas, public CEngineGraphicsDevice
{
public:
    CEngineGraphicsLayer();
    ~CEngineGraphicsLayer() override;
    CEngineGraphicsLayer(const CEngineGraphicsLayer&) = delete;
    CEngineGraphicsLayer& operator=(const CEngineGraphicsLayer&) = delete;

    // Makes the display for the window at a client size in pixels and a window mode; an error code on failure.
    ErrCode CreateOutput(void* window, u64 width, u64 height, u32 windowMode);
    // Releases the display.
    void ReleaseOutput();
    bool HasOutput() const;

    // CEngineCanvas
    void BeginFrame() override;
    void Simulate(f32) override {}
    void SimulateAfter(f32) override {}
    void SetPaused(bool paused) override { m_paused = paused; }
    bool NeedsRecreate(u64 width, u64 height, u32 windowMode) override;
    ErrCode SetOutputSize(u64 width, u64 height, u32 windowMode) override;
    void GetOutputSize(u64* width, u64* height) override;
    void Render(CEngineUiRoot* uiRoot, CCameraNode* const* cameras) override;
    void Present() override;

    // CEngineGraphicsDevice
    bool SelectOutputContaining(const f32 rectangle[4]) override;
    // Texture streaming is not part of this layer: nothing to update or synchronise.
    void UpdateTextureStreaming() override {}
    void SyncTextureStreaming() override {}

private:
    CGDisplay* m_display = nullptr;
    bool m_paused = false;
};
} // namespace NZyrEngine
