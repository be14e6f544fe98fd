#pragma once

#include "containers/array.h"
#include "gs/decal_renderer.h"
#include "gs/gpu_particle_manager.h"
#include "gs/gpu_particle_renderer.h"
#include "gs/render_target_pool.h"
#include "gs/procedural_vertex_ring.h"
#include "gs/renderer.h"
#include "gs/scene_list.h"
#include "gs/scene_services.h"
#include "gs/shadow_system.h"
#include "gs/ui_renderer.h"
#include "io/render_params.h"
#include <memory>

namespace NZyrEngine
{
class CGDisplay;

// A pass a host adds to the canvas's list, placed behind the first pass of the anchor's class symbol ("RP_Begin":
// first; the empty symbol: last). The canvas neither creates nor destroys it.
struct SCanvasExtraPass
{
    CGRenderPass* pass;
    CSymbol64 anchor;
};

// What the canvas is made from: the window, its rectangle (left, top, right, bottom in pixels), window mode and
// the host's extra passes.
struct SCanvasSettings
{
    void* window = nullptr;
    i32 windowRect[4] = {};
    u32 windowMode = 0;
    const SCanvasExtraPass* extraPasses = nullptr;
    u32 extraPassCount = 0;
};

// The render front end: owns the renderer, the render-target pool and the pass objects, builds the pass list from
// the render settings once the device exists, and drives the frame (begin, present). Creation steps stop at the
// first error and leave what they made for ReleaseResources; ReleaseResources on a canvas never created succeeds.
// Components that come later (shadow system, shared pass resources, decal renderer, lighting, particles, dynamic
// instances) are made at their place in this order when they exist. Main thread only.
class CCanvas
{
public:
    CCanvas() = default;
    virtual ~CCanvas();
    CCanvas(const CCanvas&) = delete;
    CCanvas& operator=(const CCanvas&) = delete;

    // Creates the output for the settings and every component; an error code.
    ErrCode CreateResources(const SCanvasSettings& settings);
    // Releases everything CreateResources made, in reverse; the first error is returned.
    virtual ErrCode ReleaseResources();
    // Releases what depends on the output size (the pool's GPU targets).
    virtual ErrCode ReleaseSizeDependentResources();
    // Resizes the targets to an output of width × height pixels and notifies the passes.
    virtual ErrCode SetOutputSize(u64 width, u64 height, u32 mode);
    // True when the pool has pending changes.
    virtual bool NeedsRecreate(u64 width, u64 height, u32 mode);
    // The output render target (null for the base).
    virtual CGRenderTarget* GetOutput() { return nullptr; }

    // Start of a frame: empties the draw lists.
    void BeginFrame();
    // Renders and presents the frame.
    virtual void Present();

    // The external target of the pool under a name (the VR layer's eye target goes in as "k_viewport_target").
    void AddRenderTarget(CSymbol64 name, CGRenderTarget* target);
    // The pool's target of a name, or null.
    CGRenderTarget* FindOutputTarget(CSymbol64 name) const;
    // The vsync setting.
    static u32 GetSyncSetting();
    // The VR eye scale, clamped to [0, 1].
    static f32 GetPixelDensity();

    CGRenderer& GetRenderer() { return m_renderer; }
    // The active render parameters (reset to the defaults by every CreateResources).
    SRenderParams& GetRenderParams() { return m_renderParams; }
    CGRenderTargetPool& GetTargetPool() { return m_pool; }
    // The scenes registered for rendering and their lighting lookups.
    CGSceneList& GetSceneList() { return m_sceneList; }
    CGDecalRenderer& GetDecalRenderer() { return m_decals; }
    // The shadow maps, slots and cascades (current while the canvas's resources exist).
    CGShadowSystem& GetShadowSystem() { return m_shadows; }
    CGGPUParticleRenderer& GetGpuParticleRenderer() { return m_gpuParticles; }
    // The GPU particle manager, made with the canvas's first resources and published while they exist; it makes its
    // GPU objects the first frame an effect has registered. Only valid once CreateResources has succeeded.
    CGGPUParticleManager& GetGpuParticleManager() { return *m_gpuParticleManager; }
    // The lighting manager, masks, blend shapes, exposure and dynamic instances (made with the resources).
    CGSceneServices& GetSceneServices() { return m_services; }
    // The frame's vertex ring (8 MiB) and the UI renderer, made and released with the renderer.
    CGProceduralVertexRing& GetVertexRing() { return m_vertexRing; }
    CGUIRenderer& GetUIRenderer() { return m_uiRenderer; }
    u64 GetOutputWidth() const { return m_outputWidth; }
    u64 GetOutputHeight() const { return m_outputHeight; }
    u32 GetOwnedPassCount() const { return static_cast<u32>(m_passes.Count()); }
    bool HasResources() const { return m_created; }

protected:
    // Makes the output and writes its size; an error code.
    virtual ErrCode CreateOutput(const SCanvasSettings& settings, u64* width, u64* height) = 0;
    virtual ErrCode ReleaseOutput() = 0;
    // Hands the built frame to the output.
    virtual void PresentOutput() {}
    virtual const SGSwapChain* GetOutputSwapChain() const { return nullptr; }

    u64 m_outputWidth = 0;
    u64 m_outputHeight = 0;

private:
    ErrCode BuildPassList();
    void DestroyPasses();
    // With the prepass: the decal renderer over the Decals and Transparents passes' targets, published when made.
    void CreateDecalRenderer();
    // The vertex ring (given to the sprite renderer) and the UI renderer's buffers and lists.
    void CreateFrameGeometry();
    void ReleaseFrameGeometry();
    // The GPU particles' frame: slots aged, systems collected and sorted, then the simulation at render start.
    void RunGpuParticleFrame();

    CGRenderer m_renderer;
    CGRenderTargetPool m_pool;
    SRenderParams m_renderParams;
    CGSceneList m_sceneList;
    CGDecalRenderer m_decals;
    CGShadowSystem m_shadows;
    CGGPUParticleRenderer m_gpuParticles;
    // Made with the resources, not the canvas: its tables take several MiB, which a process that never gets a
    // device (and ends at once) does not need.
    std::unique_ptr<CGGPUParticleManager> m_gpuParticleManager;
    CGSceneServices m_services;
    CArray<CGRenderPass*> m_passes{16};
    CGProceduralVertexRing m_vertexRing;
    CGUIRenderer m_uiRenderer;
    bool m_created = false;
    bool m_vrTargets = false;
};

// The canvas over the window's swap chain: adds the display checks of size, mode, MSAA level and layout.
class CCanvasDisplay : public CCanvas
{
public:
    CCanvasDisplay();
    ~CCanvasDisplay() override;

    ErrCode SetOutputSize(u64 width, u64 height, u32 mode) override;
    // Also true when the display must change, the MSAA level changed, or the layout changed the largest render
    // size; a layout change that keeps it only resets the view histories.
    bool NeedsRecreate(u64 width, u64 height, u32 mode) override;
    CGRenderTarget* GetOutput() override;
    CGDisplay* GetDisplay() { return m_display; }

protected:
    ErrCode CreateOutput(const SCanvasSettings& settings, u64* width, u64* height) override;
    ErrCode ReleaseOutput() override;
    void PresentOutput() override;
    const SGSwapChain* GetOutputSwapChain() const override;

private:
    void RememberLayout();

    CGDisplay* m_display = nullptr;
    u32 m_msaa = 0;
    u32 m_layout = 0;
};

// The canvas while its resources exist (null otherwise).
CCanvas* GetCurrentCanvas();
// The canvas's render parameters while its resources exist (null otherwise).
SRenderParams* GetCurrentRenderParams();
// The canvas's scene list while its resources exist (null otherwise).
CGSceneList* GetCurrentSceneList();
// Replaces the current render parameters (the canvas sets and clears them with its resources).
void SetCurrentRenderParams(SRenderParams* params);
} // namespace NZyrEngine
