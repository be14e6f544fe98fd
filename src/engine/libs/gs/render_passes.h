#pragma once

#include "gs/custom_resolve.h"
#include "gs/predefined_states.h"
#include "gs/render_pass.h"

namespace NZyrEngine
{
// The fourteen passes of the canvas. Each constructor sets the pass's name, stage and target description from the
// render settings of the moment. The geometry passes (prepass, alternate effects, main) draw their draw lists
// through the lists' draw bindings; the other passes' drawing comes with the component it draws. The two shadow passes
// name the shadow system's maps, which it registers itself: until it exists their bindings find no targets.

class CGRenderComputeBlendShape : public CGRenderPass
{
public:
    CGRenderComputeBlendShape();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderComputeBlendShape"); }
};

class CGRenderPassShadows : public CGRenderPass
{
public:
    CGRenderPassShadows();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassShadows"); }
};

class CGRenderPassPrepass : public CGRenderPass
{
public:
    CGRenderPassPrepass();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassPrepass"); }
    // The presets of the prepass lists (0, 1, 27, 2).
    ErrCode CreateResources() override;
    // Copies the view's view-projection matrices into the pass constants, then binds.
    void Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport) override;
    // Opaque and alpha-tested depth (lists 0, 1), dynamic opaques without culling (27), with ambient occlusion
    // the sky at the far plane (2); then ends the binding and, with ambient occlusion, unbinds every target.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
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

class CGRenderPassCascadeShadows : public CGRenderPass
{
public:
    CGRenderPassCascadeShadows();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassCascadeShadows"); }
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
    // The canvas's GPU particle system (set by the canvas; null until it exists).
    void* gpuParticles = nullptr;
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

private:
    CGCustomResolve m_resolve;
};

class CGRenderPassOutlines : public CGRenderPass
{
public:
    CGRenderPassOutlines();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassOutlines"); }
};

class CGRenderPassFullscreenEffects : public CGRenderPass
{
public:
    CGRenderPassFullscreenEffects();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassFullscreenEffects"); }
};

class CGRenderPassViewport : public CGRenderPass
{
public:
    CGRenderPassViewport();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassViewport"); }
    // Until the composite of the viewports draws, the output shows the render settings' clear colour.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
};

class CGRenderPass2D : public CGRenderPass
{
public:
    CGRenderPass2D();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPass2D"); }
    // Sprites (the 2-D lists: opaque, transparent, text), UI list 3 of the view and list 4 of view 0, then the mips
    // of the UI's render textures.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
};

// What the 2-D elements pass draws over everything: the debug GUI's output, drawn by the GUI layer that installs
// it (null: nothing). argument is handed back on every call.
using Debug2DDrawFn = void (*)(CGRawInterface* raw, void* argument);
void SetDebug2DDrawer(Debug2DDrawFn draw, void* argument);
Debug2DDrawFn GetDebug2DDrawer();

class CGRenderPassDebug2D : public CGRenderPass
{
public:
    CGRenderPassDebug2D();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassDebug2D"); }
    // Runs the installed debug 2-D drawer, if any.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
};
} // namespace NZyrEngine
