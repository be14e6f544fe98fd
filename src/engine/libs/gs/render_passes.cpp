/*
 * Configures the canvas passes and holds the drawing code for blend shapes, the full-screen chain
 * and the debug 2-D hook. Each constructor fills in a target description through one shared
 * helper, then adjusts flags and clear bits; the targets themselves are looked up by name later,
 * when resources are created. Because the prepass, depth-only and ambient-occlusion settings are
 * read during construction, changing one has no effect on the descriptions of passes that already
 * exist.
 */
#include "gs/render_passes.h"

#include "gs/canvas.h"
#include "gs/frame_constants.h"
#include "gs/graphics_globals.h"
#include "gs/raw_interface.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"
#include "gs/renderer.h"
#include "gs/scene_services.h"
#include "gs/ui_renderer.h"

#include <cmath>
#include <initializer_list>

namespace NZyrEngine
{
namespace
{
CSymbol64 PassTargetName(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

// Sets name, stage, whether Begin binds, the colour targets (up to three), the depth target and the clear mask.
void Describe(CGRenderPass* pass, const char* name, u32 stage, bool bindsInBegin,
              std::initializer_list<const char*> colours, const char* depth, u32 clearMask)
{
    pass->SetName(name);
    pass->phase = stage;
    // Written both ways because the base class starts with this flag set.
    if (bindsInBegin)
        pass->flags |= kPassBindsInBegin;
    else
        pass->flags &= ~kPassBindsInBegin;
    u32 i = 0;
    for (const char* colour : colours)
        pass->targetDescription.colour[i++] = PassTargetName(colour);
    // A null depth leaves the description's existing depth name alone.
    if (depth != nullptr)
        pass->targetDescription.depth = PassTargetName(depth);
    pass->targetDescription.clearMode = clearMask;
}

constexpr u32 kReadOnlyViewRect = kTargetDepthReadOnly | kTargetViewRect;
constexpr u32 kDepthClearOptions = 0x30000;
} // namespace

CGRenderComputeBlendShape::CGRenderComputeBlendShape()
{
    Describe(this, "ComputeBlendShape", kPassPhaseBeforeViews, false, {"k_main_pass_map"}, "k_default_depth", 0);
}

void CGRenderComputeBlendShape::Render(CGRenderer*, CGRawInterface* raw, CGRawInterface*, u32)
{
    if (CGSceneServices* services = GetCurrentSceneServices(); services != nullptr)
        services->ComputeBlendShapes(raw);
}

CGRenderPassShadows::CGRenderPassShadows()
{
    Describe(this, "Shadow Pass", kPassPhaseBeforeViews, false, {"k_shadow_map"}, nullptr, 0);
}

CGRenderPassPrepass::CGRenderPassPrepass()
{
    // Depth-only mode has no colour target, so colour is left out of the clear mask too; otherwise
    // the normals map becomes colour 0 and is cleared along with depth and stencil.
    const bool depthOnly = IsDepthOnlyPrepass();
    Describe(this, "Prepass", kPassPhasePerView, true, {}, "k_default_depth",
             depthOnly ? kClearDepth | kClearStencil : kClearColour | kClearDepth | kClearStencil);
    if (!depthOnly)
        targetDescription.colour[0] = PassTargetName("k_vtx_normals_map");
    // This pass writes the scene depth, so the read-only flag must be off here.
    targetDescription.flags = (targetDescription.flags & ~kTargetDepthReadOnly) | kTargetViewRect;
    targetDescription.clearBits |= kDepthClearOptions;
    targetDescription.clearStencil = 0;
}

CGRenderPassAltFX::CGRenderPassAltFX()
{
    Describe(this, "Alt FX", kPassPhasePerView, true, {"k_alt_fx_map"}, "k_non_msaa_depth", kClearColour);
    targetDescription.flags |= kReadOnlyViewRect;
}

CGRenderPassDecals::CGRenderPassDecals()
{
    Describe(this, "Decals", kPassPhasePerView, true, {"k_damage_map"}, "k_non_msaa_depth", kClearColour);
    targetDescription.flags |= kReadOnlyViewRect;
}

CGRenderPassCascadeShadows::CGRenderPassCascadeShadows()
{
    Describe(this, "Cascade Shadow Pass", kPassPhasePerView, false, {"k_shadow_map_cascade"}, nullptr, 0);
}

CGRenderPassMain::CGRenderPassMain()
{
    const bool prepass = IsPrepassEnabled();
    // With the prepass on, only colour is cleared: clearing depth here would throw away what the
    // prepass wrote.
    Describe(this, "Main Pass", kPassPhasePerView, true, {"k_main_pass_map", "k_velocity_map", "k_normals_map"},
             "k_default_depth", prepass ? kClearColour : kClearColour | kClearDepth | kClearStencil);
    SGRenderTargetDesc& d = targetDescription;
    // With the prepass the depth is already written: bind it read-only.
    d.flags = (prepass ? d.flags | kTargetDepthReadOnly : d.flags & ~kTargetDepthReadOnly) | kTargetViewRect;
    d.clearBits &= ~0x300u;
    // Follows the same choice as the clear mask: the 0x30000 bits are removed with the prepass and
    // set without it.
    d.clearBits = prepass ? d.clearBits & ~kDepthClearOptions : d.clearBits | kDepthClearOptions;
    // Bit 2 (value 4) matches the index of k_normals_map in the colour list above.
    d.resolveMask = 1u << 2;
    if (!IsAmbientOcclusionEnabled())
        flags |= kPassUsesAsyncContext;
}

CGRenderPassLowresTransparents::CGRenderPassLowresTransparents()
{
    Describe(this, "LowresTransparents", kPassPhasePerView, false, {"k_lowres_transparents"}, "k_lowres_depth",
             kClearColour);
    targetDescription.flags |= kReadOnlyViewRect;
}

CGRenderPassTransparents::CGRenderPassTransparents()
{
    Describe(this, "Transparent Pass", kPassPhasePerView, false, {"k_main_pass_map"}, "k_default_depth", 0);
    targetDescription.flags |= kReadOnlyViewRect;
    targetDescription.clearBits &= ~0x1u;
}

CGRenderPassOutlines::CGRenderPassOutlines()
{
    Describe(this, "Outline Pass", kPassPhasePerView, true, {"k_outline_target"}, "k_default_depth", kClearColour);
    targetDescription.flags |= kReadOnlyViewRect;
    targetDescription.resolveMask = 1;
}

CGRenderPassFullscreenEffects::CGRenderPassFullscreenEffects()
{
    Describe(this, "Full Screen Effects Pass", kPassPhasePerView, false, {"k_resolve_map"}, nullptr, 0);
}

ErrCode CGRenderPassFullscreenEffects::CreateResources()
{
    // The base goes first; if its targets fail, the chain is not created and the error goes to the
    // caller. A chain failure, by contrast, is reported and still returns kOk.
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    flags |= kPassUsesAsyncContext;
    // Without its materials the chain draws nothing; the canvas still runs (reported once here).
    if (const ErrCode code = m_chain.Create(); code != kOk)
    {
        ReportError(code, kLogError);
        // Gives back whatever the failed creation had already made, before the chain is marked
        // unusable.
        if (const ErrCode release = m_chain.Release(); release != kOk)
            ReportError(release, kLogError);
        m_chainReady = false;
        return kOk;
    }
    m_chainReady = true;
    return kOk;
}

ErrCode CGRenderPassFullscreenEffects::ReleaseResources()
{
    // Cleared before the release so that Render skips the chain even if releasing it returns an
    // error.
    m_chainReady = false;
    if (const ErrCode code = m_chain.Release(); code != kOk)
        return code;
    return CGRenderPass::ReleaseResources();
}

void CGRenderPassFullscreenEffects::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (m_chainReady)
        m_chain.Render(renderer, raw, viewport);
}

CGRenderPassViewport::CGRenderPassViewport()
{
    Describe(this, "Viewport Composite Pass", kPassPhasePerView, true, {"k_back_buffer"}, nullptr, 0);
    // Removes bits 0 and 8 and leaves the other clear bits as they were.
    targetDescription.clearBits &= ~0x101u;
}

CGRenderPass2D::CGRenderPass2D()
{
    Describe(this, "2D Elements Pass", kPassPhaseAfterViews, false, {"k_back_buffer"}, nullptr, 0);
    targetDescription.clearBits &= ~0x101u;
}

namespace
{
Debug2DDrawFn g_debug2DDraw = nullptr;
void* g_debug2DArgument = nullptr;
} // namespace

void SetDebug2DDrawer(Debug2DDrawFn draw, void* argument)
{
    g_debug2DDraw = draw;
    // Removing the drawer also drops its argument, so no pointer to the former owner's data stays
    // behind.
    g_debug2DArgument = draw != nullptr ? argument : nullptr;
}

Debug2DDrawFn GetDebug2DDrawer()
{
    return g_debug2DDraw;
}

CGRenderPassDebug2D::CGRenderPassDebug2D()
{
    // Carries the same name text as CGRenderPass2D, so only the class symbol tells the two apart.
    Describe(this, "2D Elements Pass", kPassPhaseAfterViews, false, {"k_back_buffer"}, nullptr, 0);
    targetDescription.clearBits &= ~0x1u;
}

void RunDebug2DDrawer(CGRawInterface* raw)
{
    // With no drawer installed this does nothing, so callers need no check of their own.
    if (g_debug2DDraw != nullptr)
        g_debug2DDraw(raw, g_debug2DArgument);
}
} // namespace NZyrEngine
