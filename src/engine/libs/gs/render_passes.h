#pragma once

#include "gs/render_pass.h"

namespace NZyrEngine
{
// The fourteen passes of the canvas. Each constructor sets the pass's name, stage and target description from the
// render settings of the moment; the drawing of each pass comes with the component it draws, so for now Render
// draws nothing. The two shadow passes name the shadow system's maps, which it registers itself: until it exists
// their bindings find no targets.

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
};

class CGRenderPassAltFX : public CGRenderPass
{
public:
    CGRenderPassAltFX();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassAltFX"); }
    // Clears the alternate-effects target only when the previous Begin (the previous view's, or the last view's of
    // the previous frame) found alternate geometry to draw: an untouched target stays clear.
    void Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport) override;

private:
    // 1 when the alternate geometry list was empty at the previous Begin.
    u32 m_previousListEmpty = 0;
};

class CGRenderPassDecals : public CGRenderPass
{
public:
    CGRenderPassDecals();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassDecals"); }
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
    // the VR temporal resolve (equal, stencil-masked), else 5 (equal, no write).
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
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
    // The in-world UI: lists 1, 2 and 0 of the view.
    void Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32 viewport) override;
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

class CGRenderPassDebug2D : public CGRenderPass
{
public:
    CGRenderPassDebug2D();
    CSymbol64 GetClassSymbol() const override { return ZYR_SYM("CGRenderPassDebug2D"); }
};
} // namespace NZyrEngine
