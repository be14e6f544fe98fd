#pragma once

#include "engine/engine_services.h"
#include "engine/engine_settings.h"

namespace NZyrEngine
{
class CGDisplay;
class CGTextureStreamer;
class CStreamingIOProcessor;
class CTaskScheduler;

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
    // The texture streamer's pass: started once per frame, ended with the frame.
    void UpdateTextureStreaming() override;
    void SyncTextureStreaming() override;

    // Makes the texture streamer over the engine's task kernel and streaming I/O processor; an error code when it
    // cannot be made.
    ErrCode InitTextureStreaming(CTaskScheduler* scheduler, CStreamingIOProcessor* io);
    // Ends streaming (before the graphics system goes down) and frees the streamer.
    void ShutdownTextureStreaming();
    // The streamer, null before InitTextureStreaming.
    CGTextureStreamer* GetTextureStreamer() const { return m_textureStreamer; }

private:
    CGDisplay* m_display = nullptr;
    CGTextureStreamer* m_textureStreamer = nullptr;
    bool m_paused = false;
};
} // namespace NZyrEngine
