#pragma once

#include "engine/engine_services.h"
#include "engine/engine_settings.h"
#include "engine/level_renderer.h"
#include "gs/canvas.h"
#include "nodes/camera_node.h"

namespace NZyrEngine
{
class CGTextureStreamer;
class CStreamingIOProcessor;
class CTaskScheduler;

// Fills the graphics layer's render settings from a host's engine settings: the whole render preset, display
// index, requested display mode, vsync and split-screen layout.
void ApplyEngineRenderSettings(const SEngineSettings& settings);

// The engine's graphics output: the renderer's canvas over the window's display, the viewports the camera nodes
// apply themselves to, and the device's output choice.
class CEngineGraphicsLayer : public CEngineCanvas,
                             public CEngineGraphicsDevice,
                             public CEngineSprites,
                             public ISceneViewports,
                             public CEngineRenderer
{
public:
    CEngineGraphicsLayer();
    ~CEngineGraphicsLayer() override;
    CEngineGraphicsLayer(const CEngineGraphicsLayer&) = delete;
    CEngineGraphicsLayer& operator=(const CEngineGraphicsLayer&) = delete;

    // Makes the canvas (display, targets, renderer, passes) for the window at a client size in pixels and a window
    // mode; an error code on failure (what was made goes with ReleaseOutput).
    ErrCode CreateOutput(void* window, u64 width, u64 height, u32 windowMode);
    // Releases the canvas's resources; an error is reported and the release goes on.
    void ReleaseOutput();
    CCanvasDisplay& GetCanvas() { return m_canvas; }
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

    // CEngineSprites: the sprite renderer's draws of the frame are free again.
    void ForgetFrameSprites() override;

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

    // CEngineRenderer: renderTarget is one of the canvas's targets (a CGRenderTarget); a capture is copied after
    // the frame's last pass and written as the target's raw texels at the end of the frame.
    ErrCode QueueCapture(CStream* stream, u64 context, const void* renderTarget) override;
    void AppendTargetFormatSuffix(char* path, u64 capacity, const void* renderTarget) override;
    bool QueryTarget(const void* renderTarget, u32* width, u32* height, u32* bytesPerPixel, u32* format) override;
    void ResetFrameCounter() override;

    // ISceneViewports
    void GetOutputSize(u64* width, u64* height) const override;
    f32 GetViewportAspect(u32 viewport, u64 width, u64 height) const override;
    ErrCode SetViewportCamera(u32 viewport, const CMatrix44& view, const CMatrix44& projection, f32 nearPlane,
                              f32 farPlane) override;

private:
    CCanvasDisplay m_canvas;
    // Installed for levels while the canvas exists.
    CEngineLevelRenderer m_levelRenderer;
    bool m_output = false;
    CGTextureStreamer* m_textureStreamer = nullptr;
    bool m_paused = false;
};
} // namespace NZyrEngine
