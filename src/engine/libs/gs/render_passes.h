#pragma once

#include "gs/custom_resolve.h"
#include "gs/fullscreen_chain.h"
#include "gs/predefined_states.h"
#include "gs/render_pass.h"
#include "numerics/matrix.h"
#include "numerics/vector.h"

namespace NZyrEngine
{
// The fourteen passes of the canvas. Each constructor sets the pass's name, stage and target description from the
// render settings of the moment. The geometry passes (prepass, alternate effects, main) draw their draw lists
// through the lists' draw bindings; the other passes' drawing comes with the component it draws. The two shadow passes
// name the shadow system's maps, which it registers itself: until it exists their bindings find no targets.

// Registers a list's preset: the three state numbers and the formats and sample mode of a target set.
void SetListPreset(u32 list, u32 rasterizer, u32 depth, u32 blend, const CGRenderTargetSet& targets);

class CGRenderComputeBlendShape : public CGRenderPass
{
public:
    CGRenderComputeBlendShape();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderComputeBlendShape"); }
    // Deforms the blend-shape sets whose weights changed (the canvas's blend shapes; nothing without them).
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
};

// What the shadow passes hand to the components that draw per render view (dynamic instances, GPU particles),
// installed by those components; null members are skipped. argument is handed back on every call.
struct SGShadowPassHooks
{
    // Every render view of the frame: its index and view-projection matrix (count of each).
    void (*renderViews)(void* argument, u32 count, const u32* views, const CMatrix44* matrices) = nullptr;
    // The GPU particles' cascade-shadow step for a viewport, with its centre-eye camera position.
    void (*particleCascadeStep)(void* argument, u32 viewport, const CVector3& camera) = nullptr;
    void* argument = nullptr;
};
void SetShadowPassHooks(const SGShadowPassHooks& hooks);

// The local lights' shadow maps, once a frame before the viewports: hands every render view over, then draws and
// filters the map of each submitted, visible light that holds a slot.
class CGRenderPassShadows : public CGRenderPass
{
public:
    CGRenderPassShadows();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassShadows"); }
    // Marks the pass as using the asynchronous context, makes the shadow binding over "k_shadow_depth_map0"
    // (depth cleared to 1, writable), the constant buffer, the depth state and the presets of lists 37-39.
    ErrCode CreateResources() override;
    ErrCode ReleaseResources() override;
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
    u32 GetDrawnCount() const { return m_drawn; }
    const CGRenderTargetSet& GetShadowBinding() const { return m_shadowBinding; }
    // The per-map constants of the last map drawn.
    const u8* GetLastConstants() const { return m_staging; }

private:
    void HandOverRenderViews(CGRenderer* renderer, CGRawInterface* raw);

    CGDepthStencilState m_depthState;
    CGRenderTargetSet m_shadowBinding;
    CGRawInterface* m_async = nullptr;
    u32 m_drawn = 0;
    alignas(16) u8 m_staging[kPassConstantBytes] = {};
    CGBuffer m_constants;
};

class CGRenderPassPrepass : public CGRenderPass
{
public:
    CGRenderPassPrepass();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassPrepass"); }
    // The presets of the prepass lists (0, 1, 27, 2), the single-sample depth binding ("k_non_msaa_depth") and
    // the step that fills it from the scene depth (without its material the pass goes on, reported once here).
    ErrCode CreateResources() override;
    ErrCode ReleaseResources() override;
    // Copies the view's view-projection matrices into the pass constants, then binds.
    void Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport) override;
    // Opaque and alpha-tested depth (lists 0, 1), dynamic opaques without culling (27), with ambient occlusion
    // the sky at the far plane (2); then ends the binding, copies the view's depth into the single-sample depth
    // that later passes test against (decals, the low-resolution depth, the resolve) and, with ambient occlusion,
    // unbinds every target.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
    // Whether the single-sample depth step can run (its material loaded).
    bool CanFillNonMsaaDepth() const { return m_fillReady; }

private:
    CGRenderTargetSet m_nonMsaaDepth;
    CGFullScreenEffect m_fillNonMsaaDepth;
    bool m_fillReady = false;
};

class CGRenderPassAltFX : public CGRenderPass
{
public:
    CGRenderPassAltFX();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassAltFX"); }
    // Clears the alternate-effects target only when the previous Begin (the previous view's, or the last view's of
    // the previous frame) found alternate geometry to draw: an untouched target stays clear.
    void Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport) override;
    // Its own depth state (test less, no write, no stencil) and the preset of list 5.
    ErrCode CreateResources() override;
    ErrCode ReleaseResources() override;
    // The alternate geometry (list 5) with the pass's depth state; then ends the binding.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;

private:
    // 1 when the alternate geometry list was empty at the previous Begin.
    u32 m_previousListEmpty = 0;
    CGDepthStencilState m_depthState;
};

class CGRenderPassDecals : public CGRenderPass
{
public:
    CGRenderPassDecals();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassDecals"); }
    // Copies the view's view-projection matrices into the pass constants, then binds.
    void Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport) override;
    // The current decal renderer's decals of the view (nothing without one).
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
};

// The cascades of the cascade lights, per viewport: places them, then draws and filters each refreshed cascade
// (the casters culled against its frustum into the viewport's visibility bits).
class CGRenderPassCascadeShadows : public CGRenderPass
{
public:
    CGRenderPassCascadeShadows();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassCascadeShadows"); }
    // The visibility bit sets, the cascade binding over "k_cascade_depth_map0", the constant buffer, the depth
    // state and the presets of lists 30-34.
    ErrCode CreateResources() override;
    ErrCode ReleaseResources() override;
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
    // The visibility words of a viewport (the last cascade tested).
    const CArray<u64>* GetVisibility(u32 viewport) const
    {
        return viewport < m_visibility.Count() ? m_visibility[viewport] : nullptr;
    }
    const u8* GetLastConstants() const { return m_staging; }
    // Cascades drawn by the last Render.
    u32 GetDrawnCount() const { return m_drawn; }

private:
    CArray<CArray<u64>*> m_visibility{4};
    CGDepthStencilState m_depthState;
    CGRenderTargetSet m_cascadeBinding;
    CGRawInterface* m_async = nullptr;
    u32 m_drawn = 0;
    alignas(16) u8 m_staging[kPassConstantBytes] = {};
    CGBuffer m_constants;
};

class CGRenderPassMain : public CGRenderPass
{
public:
    CGRenderPassMain();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassMain"); }
    // Clears to the renderer's clear colour decoded from sRGB (alpha as it is), all four channels scaled by
    // 2^−exposure of the current render parameters, then binds.
    void Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport) override;
    // The opaque states: rasterizer 0, blend 0 and depth 2 without the prepass (test less, write), else 11 with
    // the VR temporal resolve (equal, stencil-masked), else 5 (equal, no write). Draws the opaques (lists 6, 7,
    // 28), then through the colour-and-velocity set the sky at the far plane (15) and the skirts (4), then through
    // the velocity set the velocity draws (16).
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
    // The colour-and-velocity and velocity-only target sets and the presets of lists 6, 7, 4, 28, 15 and 16.
    ErrCode CreateResources() override;
    ErrCode ReleaseResources() override;

    const CGRenderTargetSet& GetColourVelocitySet() const { return m_colourVelocity; }
    const CGRenderTargetSet& GetVelocitySet() const { return m_velocity; }

private:
    CGRenderTargetSet m_colourVelocity;
    CGRenderTargetSet m_velocity;
};

class CGRenderPassLowresTransparents : public CGRenderPass
{
public:
    CGRenderPassLowresTransparents();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassLowresTransparents"); }
    // The presets of lists 12 and 19-24 and the two depth downscales (into "k_lowres_depth0" and "1").
    ErrCode CreateResources() override;
    ErrCode ReleaseResources() override;
    // Downscales the depth into the low-resolution depth target the pool's toggle names, binds it with
    // "k_lowres_transparents" and draws lists 12 and 19, then the light shafts and air light (21, 23, 24, 20, 22)
    // that have draws.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
    // The downscale the last Render used (0 or 1; -1 before any).
    i32 GetLastDownscale() const { return m_lastDownscale; }
    const CGFullScreenEffect& GetDepthDownscale(u32 i) const { return m_depthDownscale[i & 1]; }
    // The canvas's GPU particle system (set by the canvas; null until it exists).
    void* gpuParticles = nullptr;

private:
    CGFullScreenEffect m_depthDownscale[2];
    i32 m_lastDownscale = -1;
    bool m_ready = false;
};

class CGRenderPassTransparents : public CGRenderPass
{
public:
    CGRenderPassTransparents();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassTransparents"); }
    // The presets of lists 8 (blend 7) and 29, 13, 18 (rasterizer 2, blend 7) and the custom resolve (without its
    // shaders the view is resolved or copied by the device, reported once at creation).
    ErrCode CreateResources() override;
    ErrCode ReleaseResources() override;
    // Copies the view's view-projection matrices into the pass constants (the pass binds in Render).
    void Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport) override;
    // Binds, draws the emissive decals, the transparents (8), the unculled ones (29, 18 when it has draws) and
    // the ones without depth test (13), ends the binding and resolves the view into "k_resolve_map".
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
    const CGCustomResolve& GetCustomResolve() const { return m_resolve; }
    // Whether the last Render drew the refraction list.
    bool DrewRefraction() const { return m_drewRefraction; }

private:
    CGCustomResolve m_resolve;
    CGFullScreenEffect m_lowresComposite;
    CGRenderTargetSet m_refraction;
    CGRenderTargetSet m_postResolve;
    CGRenderTexture* m_resolveMap = nullptr;
    CGRenderTexture* m_refractionMap = nullptr;
    bool m_compositeReady = false;
    bool m_drewRefraction = false;
};

class CGRenderPassOutlines : public CGRenderPass
{
public:
    CGRenderPassOutlines();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassOutlines"); }
    // The edge detection and the presets of lists 35 and 36.
    ErrCode CreateResources() override;
    ErrCode ReleaseResources() override;
    // Nothing at all while the outline intensity is at most 2^-21.
    void Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport) override;
    void End(CGRenderer* renderer, CGRawInterface* raw, u32 viewport) override;
    // Marks the outlined objects (lists 35, 36), then detects their edges into "k_outline_edge_target" with the
    // key of the outline colours in use.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
    // The edge-detection key of the last Render, 0 when the pass did nothing.
    u32 GetLastKey() const { return m_lastKey; }

private:
    CGFullScreenEffect m_edges;
    u32 m_lastKey = 0;
    bool m_ready = false;
};

class CGRenderPassFullscreenEffects : public CGRenderPass
{
public:
    CGRenderPassFullscreenEffects();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassFullscreenEffects"); }
    // Creates the effects chain (and marks the pass as using the asynchronous context); a chain whose materials
    // are missing is reported and the pass then draws nothing.
    ErrCode CreateResources() override;
    ErrCode ReleaseResources() override;
    // The chain for the view: scene colour into the viewport target.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
    const CGFullScreenChain& GetChain() const { return m_chain; }
    CGFullScreenChain& GetChain() { return m_chain; }
    bool IsChainReady() const { return m_chainReady; }

private:
    CGFullScreenChain m_chain;
    bool m_chainReady = false;
};

class CGRenderPassViewport : public CGRenderPass
{
public:
    CGRenderPassViewport();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassViewport"); }
    // Looks up the viewport target and the back buffer, loads "dof_vs", the final display shader ("_vr" in VR)
    // and "finaldisplay_cubic_ps", makes the constant buffer. Without the shaders (reported) the pass only clears.
    ErrCode CreateResources() override;
    ErrCode ReleaseResources() override;
    // View 0 clears the back buffer to the render settings' clear colour; every view then copies the viewport
    // target into its rectangle of the back buffer (y flipped, the scissor clamped to the back buffer), through
    // the cubic filter when it was rendered at another size and the upscale filter is on.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;

    // The constants of the last composite (10 floats: brightness, VR offset, mirror scale, aspect, fade, UV
    // scale, UV limit) and whether it used the cubic filter.
    const f32* GetLastConstants() const { return m_values; }
    bool LastWasCubic() const { return m_lastCubic; }
    // The scissor rectangle of the last composite (left, top, right, bottom).
    const SGsRect& GetLastScissor() const { return m_lastScissor; }
    IGsShader* GetCubicShader() const { return m_cubic.GetShader(); }
    IGsShader* GetDisplayShader() const { return m_display.GetShader(); }

private:
    CGRenderTexture* m_viewportTarget = nullptr;
    CGRenderTarget* m_backBuffer = nullptr;
    CGStandaloneShader m_vertex;
    CGStandaloneShader m_display;
    CGStandaloneShader m_cubic;
    CGBuffer m_constants;
    f32 m_values[10] = {};
    SGsRect m_lastScissor{};
    bool m_lastCubic = false;
    bool m_ready = false;
};

class CGRenderPass2D : public CGRenderPass
{
public:
    CGRenderPass2D();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPass2D"); }
    // The preset of list 42 (no culling, no depth, blend 7).
    ErrCode CreateResources() override;
    // The output size becomes the 2-D size and its projection (x 0..width to −1..1, y 0..height to 1..−1, origin
    // top left; z −1..1 to 0..1) the binding's first matrix.
    void Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport) override;
    // Binds the back buffer over the whole 2-D size with the 2-D states and draws the sprites (the 2-D lists:
    // opaque, transparent, text), UI list 3 of the view and list 4 of view 0, then the mips of the UI's render
    // textures.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
    u32 GetWidth() const { return m_size[0]; }
    u32 GetHeight() const { return m_size[1]; }

private:
    u32 m_size[2] = {};
};

// What the 2-D elements pass draws over everything: the debug GUI's output, drawn by the GUI layer that installs
// it (null: nothing). argument is handed back on every call.
using Debug2DDrawFn = void (*)(CGRawInterface* raw, void* argument);
void SetDebug2DDrawer(Debug2DDrawFn draw, void* argument);
Debug2DDrawFn GetDebug2DDrawer();
// Runs the installed drawer, if any, on raw.
void RunDebug2DDrawer(CGRawInterface* raw);

class CGRenderPassDebug2D : public CGRenderPass
{
public:
    CGRenderPassDebug2D();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassDebug2D"); }
    // The presets of lists 40-44.
    ErrCode CreateResources() override;
    // The 2-D size and its projection (y 0..height to −1..1, z −1..1 to 1..−1) as the binding's first matrix.
    void Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport) override;
    // Binds the back buffer over the 2-D size, runs the installed debug 2-D drawer (the debug GUI), then draws the
    // 2-D lists over it: 43 (no culling), 41 (opaque), 42 (blended).
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;

private:
    u32 m_size[2] = {};
};
} // namespace NZyrEngine
