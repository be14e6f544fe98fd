/*
 * Sets up, drives and tears down what a frame is drawn with: the output, the target pool, shadows,
 * the renderer with its passes, and the per-frame geometry. CCanvas keeps the order of these
 * steps, while CCanvasDisplay supplies a window display as the output and decides when a new size
 * or layout needs new targets. CreateResources publishes the parts through global pointers as they
 * become ready, and ReleaseResources withdraws them. In a frame, BeginFrame empties the lists, and
 * Present then builds the scene, uploads, renders and shows the result.
 */
#include "gs/canvas.h"

#include "containers/error.h"
#include "gs/display.h"
#include "gs/graphics_context.h"
#include "gs/graphics_globals.h"
#include "gs/graphics_system.h"
#include "gs/render_passes.h"
#include "gs/render_settings.h"
#include "gs/scene_render_build.h"
#include "gs/viewport_layout.h"
#include "gs/vr_hooks.h"
#include "memory/allocator_set.h"
#include "memory/object_new.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// These three point into the canvas that last ran CreateResources and do not own anything.
// ReleaseResources clears them only if that canvas is still the current one.
CCanvas* g_currentCanvas = nullptr;
SRenderParams* g_currentRenderParams = nullptr;
CGSceneList* g_currentSceneList = nullptr;

// Passes are made and deleted through this one function, since an object must go back to the
// allocator it came from.
CAllocator* PassAllocator()
{
    return GetStandardAllocator(0);
}

// Makes a pass of class T; null when memory runs out.
template <class T> CGRenderPass* MakePass()
{
    return NewWith<T>(PassAllocator());
}

// The preset of a list nothing may draw into: no targets, rasterizer 2, blend 9, every other field 0.
SGPipelineState DisabledPreset()
{
    SGPipelineState state;
    state.rasterizerState = 2;
    state.depthStencilState = 0;
    state.blendState = 9;
    for (u32& format : state.colourFormats)
        format = kEngineFormatNone;
    state.depthFormat = kEngineFormatNone;
    state.mode = 0;
    return state;
}
} // namespace

CCanvas* GetCurrentCanvas()
{
    return g_currentCanvas;
}

SRenderParams* GetCurrentRenderParams()
{
    return g_currentRenderParams;
}

CGSceneList* GetCurrentSceneList()
{
    return g_currentSceneList;
}

void SetCurrentRenderParams(SRenderParams* params)
{
    g_currentRenderParams = params;
}

CCanvas::~CCanvas()
{
    DestroyPasses();
}

ErrCode CCanvas::BuildPassList()
{
    struct SPassMaker
    {
        // A function pointer instead of an object, so that a pass whose switch is off is never
        // made.
        CGRenderPass* (*make)();
        bool when;
    };
    // The row order is the order in which the renderer receives the passes. The decal row shares
    // the prepass switch, which CreateDecalRenderer tests as well.
    const SPassMaker makers[] = {
        {&MakePass<CGRenderComputeBlendShape>, IsBlendShapeComputeEnabled()},
        {&MakePass<CGRenderPassShadows>, true},
        {&MakePass<CGRenderPassPrepass>, IsPrepassEnabled()},
        {&MakePass<CGRenderPassAltFX>, IsAltFXEnabled()},
        {&MakePass<CGRenderPassDecals>, IsPrepassEnabled()},
        {&MakePass<CGRenderPassCascadeShadows>, true},
        {&MakePass<CGRenderPassMain>, true},
        {&MakePass<CGRenderPassLowresTransparents>, true},
        {&MakePass<CGRenderPassTransparents>, true},
        {&MakePass<CGRenderPassOutlines>, IsOutlinePassEnabled()},
        {&MakePass<CGRenderPassFullscreenEffects>, true},
        {&MakePass<CGRenderPassViewport>, true},
        {&MakePass<CGRenderPass2D>, true},
        {&MakePass<CGRenderPassDebug2D>, true},
    };
    for (const SPassMaker& maker : makers)
    {
        if (!maker.when)
            continue;
        CGRenderPass* pass = maker.make();
        // A pass the list could not take is deleted here, because DestroyPasses frees only what is
        // in m_passes.
        if (pass == nullptr || m_passes.Add(pass) == nullptr)
        {
            if (pass != nullptr)
                DeleteWith(PassAllocator(), pass);
            return ZYR_RAISE(kCodeError, "Canvas: out of memory for the render passes");
        }
        m_renderer.AddRenderPass(pass, CSymbol64());
    }
    if (!IsOutlinePassEnabled())
    {
        SetPipelineStatePreset(kDrawListOutlines, DisabledPreset());
        SetPipelineStatePreset(kDrawListOutlinesDepthFail, DisabledPreset());
    }
    return kOk;
}

void CCanvas::DestroyPasses()
{
    for (CGRenderPass* pass : m_passes)
        if (pass != nullptr)
            DeleteWith(PassAllocator(), pass);
    m_passes.Free();
}

ErrCode CCanvas::CreateResources(const SCanvasSettings& settings)
{
    // Turns a second call into a recreate: what an earlier call made is released before anything
    // new is built.
    if (const ErrCode code = ReleaseResources(); code != kOk)
        return code;
    m_created = true;
    // Set before the first step that can fail, so that ReleaseResources also clears the globals
    // after a set-up that stopped half way.
    g_currentCanvas = this;
    u64 width = 1;
    u64 height = 1;
    if (const ErrCode code = CreateOutput(settings, &width, &height); code != kOk)
        return code;
    // CreateOutput reports the size the output really has, and the pool and services are sized
    // from that and not from the window rectangle.
    m_outputWidth = width;
    m_outputHeight = height;
    if (const ErrCode code = m_pool.CreateTargets(width, height); code != kOk)
        return code;
    // Must be current before the passes create their resources: code such as CGBloomBlur::Create
    // finds its targets by name through it.
    SetCurrentRenderTargetPool(&m_pool);
    if (const ErrCode code = m_shadows.CreateResources(&m_pool); code != kOk)
        return code;
    SetCurrentShadowSystem(&m_shadows);
    m_shadows.SetRenderer(&m_renderer);
    if (IsVREnabled() == 0)
    {
        if (CGRenderTarget* output = GetOutput(); output != nullptr)
            m_pool.RegisterExternalTarget(ZYR_SYM("k_back_buffer"), output);
    }
    else
    {
        // Raised before the call that may fail, so that eye targets made only in part are still
        // released.
        m_vrTargets = true;
        if (const ErrCode code = CreateVREyeTargets(GetOutput()); code != kOk)
            return code;
        if (CGRenderTarget* eye = GetVREyeTarget(); eye != nullptr)
            AddRenderTarget(ZYR_SYM("k_viewport_target"), eye);
    }
    if (const ErrCode code = m_renderer.Create(IsVREnabled() != 0); code != kOk)
        return code;
    SetCurrentRenderer(&m_renderer);
    CreateFrameGeometry();
    m_renderParams.SetDefaults();
    g_currentRenderParams = &m_renderParams;
    g_currentSceneList = &m_sceneList;
    if (const ErrCode code = BuildPassList(); code != kOk)
        return code;
    // Added before CreatePassResources so that they are set up with the built-in passes. They are
    // not put in m_passes, so DestroyPasses leaves them to their owner.
    for (u32 i = 0; i < settings.extraPassCount; ++i)
        m_renderer.AddRenderPass(settings.extraPasses[i].pass, settings.extraPasses[i].anchor);
    if (const ErrCode code = m_renderer.CreatePassResources(); code != kOk)
        return code;
    CreateDecalRenderer();
    // ReleaseResources keeps this object and only empties its resources, so a recreate goes on
    // with the same manager.
    if (m_gpuParticleManager == nullptr)
        m_gpuParticleManager = std::make_unique<CGGPUParticleManager>();
    SetGPUParticleManager(m_gpuParticleManager.get());
    m_services.Create(static_cast<u32>(width), static_cast<u32>(height));
    SetCurrentSceneServices(&m_services);
    return kOk;
}

void CCanvas::CreateDecalRenderer()
{
    if (!IsPrepassEnabled())
        return;
    // m_passes holds base pointers and its length depends on the switches, so the two passes are
    // found by class symbol and not by index.
    const CGRenderPass* decals = nullptr;
    const CGRenderPass* transparents = nullptr;
    for (const CGRenderPass* pass : m_passes)
    {
        if (pass->GetClassSymbol() == ZYR_SYM("CGRenderPassDecals"))
            decals = pass;
        else if (pass->GetClassSymbol() == ZYR_SYM("CGRenderPassTransparents"))
            transparents = pass;
    }
    if (decals == nullptr || transparents == nullptr)
        return;
    // Without the decal material the frame is drawn without decals: reported, not fatal.
    if (const ErrCode code = m_decals.Create(decals->binding, transparents->binding); code != kOk)
    {
        ReportError(code, kLogError);
        // Clears away what a Create that failed part way has already made.
        if (const ErrCode release = m_decals.Release(); release != kOk)
            ReportError(release, kLogError);
        return;
    }
    SetCurrentDecalRenderer(&m_decals);
}

ErrCode CCanvas::ReleaseResources()
{
    // The particle, decal, service and shadow globals are cleared only while they point at this
    // canvas's own members, so another canvas that has taken over keeps its own.
    if (m_gpuParticleManager != nullptr)
    {
        if (GetGPUParticleManager() == m_gpuParticleManager.get())
            SetGPUParticleManager(nullptr);
        (void)m_gpuParticleManager->ReleaseResources();
    }
    if (GetCurrentDecalRenderer() == &m_decals)
        SetCurrentDecalRenderer(nullptr);
    if (GetCurrentSceneServices() == &m_services)
        SetCurrentSceneServices(nullptr);
    // A shader that will not unload is returned at the end; the rest is released all the same.
    const ErrCode services = m_services.Release();
    // An error from the decals or from the pass resources skips the block below, so the passes,
    // targets and output are then kept.
    ErrCode result = m_decals.Release();
    if (result == kOk)
        result = m_renderer.ReleasePassResources();
    if (result == kOk)
    {
        ReleaseFrameGeometry();
        // The pass objects have to live until ReleasePassResources is done with them, which is why
        // they go only now.
        DestroyPasses();
        m_renderer.Release();
        if (GetCurrentShadowSystem() == &m_shadows)
            SetCurrentShadowSystem(nullptr);
        result = m_shadows.ReleaseResources();
        m_pool.DestroyTargets();
        if (m_vrTargets)
        {
            // The submission thread may still read the eye targets.
            WaitVRSubmission();
            ReleaseVREyeTargets();
            m_vrTargets = false;
        }
        result = ReleaseOutput();
    }
    if (g_currentCanvas == this)
    {
        g_currentCanvas = nullptr;
        g_currentRenderParams = nullptr;
        g_currentSceneList = nullptr;
        m_sceneList.ReleaseVolumeTables();
        m_sceneList.ClearScenes();
        SetCurrentRenderer(nullptr);
        SetCurrentRenderTargetPool(nullptr);
    }
    m_created = false;
    // An error from the main release wins; the services' error is returned only when there is no
    // other.
    return result != kOk ? result : services;
}

ErrCode CCanvas::ReleaseSizeDependentResources()
{
    m_pool.ReleaseTargets();
    return kOk;
}

ErrCode CCanvas::SetOutputSize(u64 width, u64 height, u32)
{
    if (const ErrCode code = m_pool.Resize(width, height); code != kOk)
        return code;
    // The new size is stored only once the pool has accepted it. The renderer is told last, when
    // the targets already have that size.
    m_outputWidth = width;
    m_outputHeight = height;
    if (const ErrCode code = m_services.Resize(static_cast<u32>(width), static_cast<u32>(height)); code != kOk)
        return code;
    return m_renderer.NotifyOutputResized();
}

bool CCanvas::NeedsRecreate(u64, u64, u32)
{
    // The base canvas ignores the size and mode; the display canvas compares those before it asks
    // here.
    return m_pool.IsDirty();
}

void CCanvas::BeginFrame()
{
    // Has to run before the frame's recording starts, since draws already in the lists would be
    // lost.
    m_renderer.ClearDrawLists();
    m_shadows.BeginFrame();
    m_vertexRing.BeginFrame();
    m_uiRenderer.ClearLists();
    m_services.BeginFrame();
}

void CCanvas::CreateFrameGeometry()
{
    // The UI programs come with the UI layer's assets; a ring the device refuses leaves sprites undrawn.
    if (m_vertexRing.Create(kFrameVertexRingBytes) != nullptr)
        if (CGSpriteRenderer* sprites = GetSpriteRenderer(); sprites != nullptr)
            sprites->ring = &m_vertexRing;
    m_uiRenderer.CreateBuffers(kRenderMaxViewports);
    SetCurrentUIRenderer(&m_uiRenderer);
}

void CCanvas::ReleaseFrameGeometry()
{
    // Taken away before the ring is released, so that the sprite renderer does not keep a pointer
    // to a dead ring. A ring from another canvas is left in place.
    if (CGSpriteRenderer* sprites = GetSpriteRenderer(); sprites != nullptr && sprites->ring == &m_vertexRing)
        sprites->ring = nullptr;
    m_vertexRing.Release();
    if (GetCurrentUIRenderer() == &m_uiRenderer)
        SetCurrentUIRenderer(nullptr);
    // There is no result to pass the error on with, so it is disposed of here and the tear-down
    // continues.
    if (ErrCode code = m_uiRenderer.Release(); code != kOk)
        ReleaseError(&code);
}

void CCanvas::Present()
{
    if (!m_created)
        return;
    // The scene's render build records the frame's draws and chooses its shadow lights (nothing until the engine
    // installs its scene).
    m_services.PrepareFrame(&m_renderer, static_cast<u32>(m_outputWidth), static_cast<u32>(m_outputHeight));
    RunSceneRenderBuild(&m_renderer);
    m_shadows.SetFrameNumber(gContext.framecount);
    m_shadows.FrameTick();
    m_renderer.BeginFrame(m_outputWidth, m_outputHeight);
    // Comes after the scene has recorded its draws and before RenderFrame issues them; vertices
    // added later would miss this frame.
    m_vertexRing.Upload();
    RunGpuParticleFrame();
    m_services.UploadDynamicInstances();
    m_renderer.RenderFrame(GetOutputSwapChain());
    m_renderer.EndFrame();
    m_services.EndFrame();
    // Objects queue their uploads again every frame.
    m_renderer.ClearFrameUpdateObjects();
    // With VR on, the window output is not presented from here.
    if (GetOutput() != nullptr && IsVREnabled() == 0)
        PresentOutput();
    // The particle step in RunGpuParticleFrame is the time between two of these marks.
    MarkGraphicsFrame();
}

void CCanvas::RunGpuParticleFrame()
{
    if (m_gpuParticleManager == nullptr)
        return;
    CGGPUParticleManager& particles = *m_gpuParticleManager;
    bool registered = false;
    for (u32 t = 0; t < kGParticleTypes; ++t)
        registered = registered || !particles.GetType(t).effects.empty();
    // With no effect registered in any type the work ends here, so the particle programs are not
    // created until a first effect exists.
    if (!registered)
        return;
    // Filled without gaps: a viewport without a camera matrix is skipped, so if viewport 0 has
    // none, viewport 1 becomes cameras[0]. An index into this array is therefore not a viewport
    // number.
    SGParticleCamera cameras[CGGPUParticleManager::kMaxViewports];
    u32 count = 0;
    for (u32 v = 0, n = GetViewportCount(); v < n && count < CGGPUParticleManager::kMaxViewports; ++v)
        if (const CMatrix44* m = m_renderer.GetCameraMatrix(v, 2); m != nullptr)
            cameras[count++] = {{m->m[12], m->m[13], m->m[14]}, {m->m[8], m->m[9], m->m[10]}};
    // The frame's step: the time between the last two frame marks, at most a tenth of a second.
    const f32 dt = std::fmin(static_cast<f32>(gContext.frametime) * 1e-6f, 0.1f);
    // The step is in seconds and frametime in microseconds: 16667 gives about 0.0167, while 250000
    // would give 0.25 and is held at 0.1.
    particles.BeginFrame(dt);
    particles.CollectFrameSystems();
    particles.Update(cameras, count);
    if (!particles.HasResources() && !particles.disabled)
        if (ErrCode code = particles.CreateResources(); code != kOk)
        {
            // Without its programs the frame goes on without GPU particles.
            ReportError(code, kLogError);
            // Keeps the failed creation from being tried and reported again in each later frame.
            particles.disabled = true;
        }
    particles.Driver(cameras, count);
}

void CCanvas::AddRenderTarget(CSymbol64 name, CGRenderTarget* target)
{
    m_pool.RegisterExternalTarget(name, target);
}

CGRenderTarget* CCanvas::FindOutputTarget(CSymbol64 name) const
{
    return m_pool.FindTarget(name);
}

u32 CCanvas::GetSyncSetting()
{
    return GetVSync();
}

f32 CCanvas::GetPixelDensity()
{
    return GetVREyeScale();
}

CCanvasDisplay::CCanvasDisplay() = default;

// The release is done here and not left to the base destructor, because virtual calls made there
// no longer reach this class and its display.
CCanvasDisplay::~CCanvasDisplay()
{
    // Errors at teardown are reported and the release goes on.
    if (const ErrCode code = ReleaseResources(); code != kOk)
        ReportError(code);
    // ReleaseResources does not get as far as the output when an earlier step fails, so it is
    // asked for again; without a display the call just returns kOk.
    if (const ErrCode code = ReleaseOutput(); code != kOk)
        ReportError(code);
}

void CCanvasDisplay::RememberLayout()
{
    m_msaa = GetMsaa();
    m_layout = GetViewportLayout();
}

ErrCode CCanvasDisplay::CreateOutput(const SCanvasSettings& settings, u64* width, u64* height)
{
    // Records the sample count and layout that NeedsRecreate later compares with.
    RememberLayout();
    // Subtracted in 64 bits so that extreme coordinates cannot overflow. A rectangle of 100, 50,
    // 1380, 770 gives 1280 × 720, and an empty or inverted one gives 1 × 1.
    const i64 w = static_cast<i64>(settings.windowRect[2]) - settings.windowRect[0];
    const i64 h = static_cast<i64>(settings.windowRect[3]) - settings.windowRect[1];
    *width = w > 0 ? static_cast<u64>(w) : 1;
    *height = h > 0 ? static_cast<u64>(h) : 1;
    if (settings.window == nullptr)
        return ZYR_RAISE(kCodeError, "Canvas: no window to display in");
    if (const ErrCode code = ReleaseOutput(); code != kOk)
        return code;
    m_display = NewWith<CGDisplay>(GetStandardAllocator(0));
    if (m_display == nullptr)
        return ZYR_RAISE(kCodeError, "Canvas: out of memory for the display");
    // If this fails, m_display stays set, and the next ReleaseOutput deletes it.
    if (const ErrCode code =
            m_display->Create(settings.window, ZYR_SYM("k_back_buffer"), *width, *height, settings.windowMode);
        code != kOk)
        return code;
    *width = m_display->width;
    *height = m_display->height;
    return kOk;
}

ErrCode CCanvasDisplay::ReleaseOutput()
{
    if (m_display == nullptr)
        return kOk;
    DeleteWith(GetStandardAllocator(0), m_display);
    m_display = nullptr;
    return kOk;
}

CGRenderTarget* CCanvasDisplay::GetOutput()
{
    return m_display;
}

const SGSwapChain* CCanvasDisplay::GetOutputSwapChain() const
{
    return m_display != nullptr ? &m_display->GetSwapChain() : nullptr;
}

void CCanvasDisplay::PresentOutput()
{
    // Present calls this only after GetOutput gave a display, so the pointer is not tested again.
    m_display->Present(0);
}

ErrCode CCanvasDisplay::SetOutputSize(u64 width, u64 height, u32 mode)
{
    // The order matters: the old targets go first, then the display settles the final width and
    // height through the pointers, and only then is the pool resized to them.
    if (const ErrCode code = ReleaseSizeDependentResources(); code != kOk)
        return code;
    if (m_display != nullptr)
        if (const ErrCode code = m_display->Resize(&width, &height, mode); code != kOk)
            return code;
    if (const ErrCode code = CCanvas::SetOutputSize(width, height, mode); code != kOk)
        return code;
    // Done only after everything has succeeded, so that after a failure a changed sample count
    // still makes NeedsRecreate answer true.
    RememberLayout();
    // The viewports may have changed size or place, so history from earlier frames no longer
    // matches them.
    for (u32 i = 0; i < GetViewportCount(); ++i)
        GetRenderer().ResetViewHistory(i);
    return kOk;
}

bool CCanvasDisplay::NeedsRecreate(u64 width, u64 height, u32 mode)
{
    // Capped before the cast to 32 bits, which could not hold every 64-bit size; a width of 20000
    // counts as 16384.
    const SGSize m = GetMaxViewportRenderSize(
        {static_cast<i32>(std::min<u64>(width, 16384)), static_cast<i32>(std::min<u64>(height, 16384))});
    const CGRenderTargetPool& pool = GetTargetPool();
    const bool sameSize =
        static_cast<u64>(m.width) == pool.GetRenderWidth() && static_cast<u64>(m.height) == pool.GetRenderHeight();
    // A new layout that leads to the same render size can keep its targets. Only the view history
    // is dropped, and the layout is stored so that the test below does not ask for a recreate.
    if (GetViewportLayout() != m_layout && sameSize)
    {
        m_layout = GetViewportLayout();
        for (u32 i = 0; i < GetViewportCount(); ++i)
            GetRenderer().ResetViewHistory(i);
    }
    const bool display = m_display != nullptr && m_display->NeedsRecreate(width, height, mode) != 0;
    // The layout can differ here only when the render size does too, since the branch above has
    // dealt with the other case.
    if (display || GetViewportLayout() != m_layout || GetMsaa() != m_msaa || !sameSize)
        return true;
    return CCanvas::NeedsRecreate(width, height, mode);
}
} // namespace NZyrEngine
