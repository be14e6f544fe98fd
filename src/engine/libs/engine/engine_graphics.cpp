/*
 * Connects the engine's frame steps to the canvas, its renderer and the graphics globals.
 * CreateOutput builds the canvas and then publishes this layer as scene viewports and level
 * renderer; ReleaseOutput withdraws them and frees the canvas. Within a frame BeginFrame, Render
 * and Present follow each other: Render only lets the cameras set their views, and Present
 * installs the scene's render build and draws. The texture streamer has a lifetime of its own,
 * from InitTextureStreaming to ShutdownTextureStreaming.
 */
#include "engine/engine_graphics.h"

#include "containers/error.h"
#include "containers/symbol64.h"
#include "engine/ui_sprites.h"
#include "gs/display.h"
#include "gs/graphics_globals.h"
#include "gs/frame_capture.h"
#include "gs/graphics_system.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/scene_render_services.h"
#include "gs/viewport_layout.h"
#include "gs/texture_streamer.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"
#include "nodes/scene_container.h"

#include <algorithm>
#include <cmath>

namespace NZyrEngine
{
void ApplyEngineRenderSettings(const SEngineSettings& settings)
{
    // The headset's preset when the preset or the host asks for VR; otherwise the desktop one with the layout.
    if (settings.renderPreset.vr != 0 || settings.HasFeature(kEngineFeatureForceVrRenderSettings))
        ApplyVRRenderPreset(settings.renderPreset);
    else
    {
        ApplyRenderPreset(settings.renderPreset);
        // Set only on the desktop path; with VR the layout from the settings is not applied.
        SetViewportLayout(settings.viewportLayout);
    }
    // From here on the setters run after either preset, so the values from the settings stand
    // whatever the preset chose.
    SetMsaa(settings.msaa);
    SetVSync(settings.vsync);
    SetDisplayMode(SGDisplayMode{settings.displayMode[0], settings.displayMode[1], settings.displayMode[2],
                                 settings.displayMode[3]});
    SetDisplayIndex(settings.displayIndex);
}

CEngineGraphicsLayer::CEngineGraphicsLayer() = default;

CEngineGraphicsLayer::~CEngineGraphicsLayer()
{
    // Frees the output only. The texture streamer is not touched, so ShutdownTextureStreaming has
    // to be called before the layer goes away.
    ReleaseOutput();
}

ErrCode CEngineGraphicsLayer::CreateOutput(void* window, u64 width, u64 height, u32 windowMode)
{
    // A repeated call starts over: the earlier output and its globals are gone before the new
    // canvas is built.
    ReleaseOutput();
    SCanvasSettings settings;
    settings.window = window;
    // Capped to the largest i32, so a width of 3000000000 becomes 2147483647 instead of turning
    // negative in the cast.
    settings.windowRect[2] = static_cast<i32>(std::min<u64>(width, 0x7FFFFFFF));
    settings.windowRect[3] = static_cast<i32>(std::min<u64>(height, 0x7FFFFFFF));
    settings.windowMode = windowMode;
    // Set before the canvas is built, so that after a failed CreateResources a later ReleaseOutput
    // still releases what was made. HasOutput also asks the canvas, so this flag alone does not
    // make the output count as usable.
    m_output = true;
    if (const ErrCode code = m_canvas.CreateResources(settings); code != kOk)
        return code;
    // UI sprite nodes draw through the graphics layer's sprite renderer.
    if (GetUISpriteRenderer() == nullptr)
        SetUISpriteRenderer(GetEngineUISpriteRenderer());
    // Published only after the canvas exists, so a failed creation leaves no global pointing at
    // this layer.
    SetSceneViewports(this);
    SetLevelRenderer(&m_levelRenderer);
    return kOk;
}

void CEngineGraphicsLayer::ReleaseOutput()
{
    // Each of these globals is cleared only while it still holds what this layer installs, so one
    // that has been replaced by someone else survives.
    if (GetSceneViewports() == this)
        SetSceneViewports(nullptr);
    if (GetLevelRenderer() == &m_levelRenderer)
        SetLevelRenderer(nullptr);
    if (GetUISpriteRenderer() == GetEngineUISpriteRenderer())
        SetUISpriteRenderer(nullptr);
    InstallSceneRenderBuild(nullptr);
    if (!m_output)
        return;
    // Cleared before the release, so a second call, such as the one from the destructor, does not
    // release the canvas again.
    m_output = false;
    if (const ErrCode code = m_canvas.ReleaseResources(); code != kOk)
        ReportError(code);
}

bool CEngineGraphicsLayer::HasOutput() const
{
    return m_output && m_canvas.HasResources();
}

void CEngineGraphicsLayer::BeginFrame()
{
    if (HasOutput())
    {
        // Handed over before the canvas begins its frame, so the renderer knows the pause state
        // for the frame that starts.
        m_canvas.GetRenderer().SetSimulationPaused(m_paused);
        m_canvas.BeginFrame();
    }
}

bool CEngineGraphicsLayer::NeedsRecreate(u64 width, u64 height, u32 windowMode)
{
    return HasOutput() && m_canvas.NeedsRecreate(width, height, windowMode);
}

ErrCode CEngineGraphicsLayer::SetOutputSize(u64 width, u64 height, u32 windowMode)
{
    // Having no output is not an error here: there is nothing to resize, and the caller gets kOk.
    if (!HasOutput())
        return kOk;
    return m_canvas.SetOutputSize(width, height, windowMode);
}

void CEngineGraphicsLayer::GetOutputSize(u64* width, u64* height)
{
    // The pointer to const picks the const overload; a plain call with the same arguments would
    // choose this method again and recurse without end.
    const CEngineGraphicsLayer* self = this;
    self->GetOutputSize(width, height);
}

void CEngineGraphicsLayer::GetOutputSize(u64* width, u64* height) const
{
    *width = HasOutput() ? m_canvas.GetOutputWidth() : 0;
    *height = HasOutput() ? m_canvas.GetOutputHeight() : 0;
}

f32 CEngineGraphicsLayer::GetViewportAspect(u32 viewport, u64 width, u64 height) const
{
    // The caps keep the casts to i32 in range: a width of 20000 is passed on as 16384.
    const SGSize output{static_cast<i32>(std::min<u64>(width, 16384)), static_cast<i32>(std::min<u64>(height, 16384))};
    // The qualifier is needed, since inside the class the bare name finds this member and not the
    // free function.
    return NZyrEngine::GetViewportAspect(viewport, output);
}

ErrCode CEngineGraphicsLayer::SetViewportCamera(u32 viewport, const CMatrix44& view, const CMatrix44& projection,
                                                f32 nearPlane, f32 farPlane)
{
    m_canvas.GetRenderer().SetMonoView(viewport, view, projection, nearPlane, farPlane);
    return kOk;
}

// The UI root is not used. The cameras array must have an entry, possibly null, for each viewport
// index below the count computed here.
void CEngineGraphicsLayer::Render(CEngineUiRoot*, CCameraNode* const* cameras)
{
    if (!HasOutput() || cameras == nullptr)
        return;
    // Every camera of a viewport of the layout applies itself to its view.
    const u32 count = std::min(GetViewportCount(), kRenderMaxViewports);
    for (u32 i = 0; i < count; ++i)
        if (cameras[i] != nullptr)
            if (const ErrCode code = cameras[i]->ApplyToViewport(i); code != kOk)
                ReportError(code);
}

void CEngineGraphicsLayer::Present()
{
    if (!HasOutput())
        return;
    // The frame's draws come from the scene's render build over the current scene's tables (none: no build).
    CSceneContainer* container = GetSceneContainer();
    // Repeated for each frame because the current scene may have changed since the last one, and
    // placed before Present, which draws from the installed build.
    InstallSceneRenderBuild(container != nullptr ? container->GetNodeTables() : nullptr);
    m_canvas.Present();
}

void CEngineGraphicsLayer::ForgetFrameSprites()
{
    if (CGSpriteRenderer* sprites = GetSpriteRenderer(); sprites != nullptr)
        sprites->BeginFrame();
}

bool CEngineGraphicsLayer::SelectOutputContaining(const f32 rectangle[4])
{
    // Rounded to the nearest pixel rather than cut: 1919.6 becomes 1920, and -0.5 becomes -1.
    const i32 rect[4] = {static_cast<i32>(std::lround(rectangle[0])), static_cast<i32>(std::lround(rectangle[1])),
                         static_cast<i32>(std::lround(rectangle[2])), static_cast<i32>(std::lround(rectangle[3]))};
    const i32 output = FindDisplayOfRect(rect);
    // A negative index means that no display was found; the display chosen earlier then stays in
    // the render settings.
    if (output < 0)
        return false;
    GetRenderSettings().displayIndex = static_cast<u32>(output);
    return true;
}

void CEngineGraphicsLayer::UpdateTextureStreaming()
{
    if (m_textureStreamer != nullptr)
        m_textureStreamer->Update();
}

void CEngineGraphicsLayer::SyncTextureStreaming()
{
    if (m_textureStreamer != nullptr)
        m_textureStreamer->EndFrame();
}

ErrCode CEngineGraphicsLayer::InitTextureStreaming(CTaskScheduler* scheduler, CStreamingIOProcessor* io)
{
    // A second call keeps the existing streamer and ignores the new arguments.
    if (m_textureStreamer != nullptr)
        return kOk;
    m_textureStreamer = NewWith<CGTextureStreamer>(GetStandardAllocator(0));
    if (m_textureStreamer == nullptr)
        return ZYR_RAISE(kCodeError, "Engine Init: no memory for the texture streamer");
    SetSceneTextureStreamer(m_textureStreamer);
    // If Init fails, the streamer stays allocated and published, so ShutdownTextureStreaming is
    // still needed to remove it.
    return m_textureStreamer->Init(scheduler, io);
}

void CEngineGraphicsLayer::ShutdownTextureStreaming()
{
    if (m_textureStreamer == nullptr)
        return;
    // Withdrawn before it is shut down, so scene code that asks for the streamer cannot get one
    // that is being torn down. A different streamer installed meanwhile is left alone.
    if (GetSceneTextureStreamer() == m_textureStreamer)
        SetSceneTextureStreamer(nullptr);
    m_textureStreamer->Shutdown();
    // Must be the same allocator that InitTextureStreaming created it with.
    DeleteWith(GetStandardAllocator(0), m_textureStreamer);
    m_textureStreamer = nullptr;
}
ErrCode CEngineGraphicsLayer::QueueCapture(CStream* stream, u64, const void* renderTarget)
{
    // The untyped pointer has to point at a CGRenderTarget; nothing here can check that.
    const auto* target = static_cast<const CGRenderTarget*>(renderTarget);
    CGRenderer& renderer = m_canvas.GetRenderer();
    // The pass count is tested too, because the last pass is looked up as count - 1 and with no
    // passes there is no such index.
    if (!m_output || target == nullptr || renderer.GetPassCount() == 0)
        return ZYR_RAISE(kCodeError, "Capture refused: no canvas output or no target");
    const CGRenderPass* last = renderer.GetPass(renderer.GetPassCount() - 1);
    // The request names the last pass of the frame, so the target is taken after the earlier
    // passes have drawn. The pass is identified by the hash of its name, and the context argument
    // is not used.
    return renderer.RequestCapture(stream, CSymbol64(CSymbol64::HashString(last->name)), target->name, kCaptureRaw);
}

void CEngineGraphicsLayer::AppendTargetFormatSuffix(char* path, u64 capacity, const void* renderTarget)
{
    const auto* target = static_cast<const CGRenderTarget*>(renderTarget);
    // Without a pool or a target the path stays as it was, and the result of GetCaptureName is
    // deliberately dropped.
    if (const CGRenderTargetPool* pool = GetCurrentRenderTargetPool(); pool != nullptr && target != nullptr)
        static_cast<void>(pool->GetCaptureName(path, capacity, target->name, false));
}

bool CEngineGraphicsLayer::QueryTarget(const void* renderTarget, u32* width, u32* height, u32* bytesPerPixel,
                                       u32* format)
{
    const auto* target = static_cast<const CGRenderTarget*>(renderTarget);
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    // The null tests come first, so target->name is read only when there is a target; a missing
    // pool or target reads as an unknown one.
    return pool != nullptr && target != nullptr && pool->GetTargetInfo(target->name, width, height, bytesPerPixel, format);
}

void CEngineGraphicsLayer::ResetFrameCounter()
{
    m_canvas.GetRenderer().ResetFrameCounter();
}
} // namespace NZyrEngine
