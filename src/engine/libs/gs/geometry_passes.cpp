// What the geometry passes (prepass, alternate effects, main) make, bind and draw.
#include "gs/canvas.h"
#include "gs/decal_renderer.h"
#include "gs/draw_list_loops.h"
#include "gs/frame_constants.h"
#include "gs/gpu_particle_manager.h"
#include "gs/graphics_globals.h"
#include "gs/raw_interface.h"
#include "gs/render_param_values.h"
#include "gs/render_passes.h"
#include "gs/render_settings.h"
#include "gs/render_target_pool.h"
#include "gs/renderer.h"
#include "gs/scene_services.h"
#include "gs/ui_renderer.h"
#include "gs/viewport_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// Draw lists of these passes.
constexpr u32 kListPrepassOpaques = 0;
constexpr u32 kListPrepassAlphaTested = 1;
constexpr u32 kListSkydomePrepass = 2;
constexpr u32 kListSkirts = 4;
constexpr u32 kListForwardOpaques = 6;
constexpr u32 kListOpaqueAlphaTested = 7;
constexpr u32 kListSkydome = 15;
constexpr u32 kListVelocity = 16;
constexpr u32 kListPrepassDynamicOpaques = 27;
constexpr u32 kListTransparents = 8;
constexpr u32 kListTransparentsNoDepthTest = 13;
constexpr u32 kListTransparentsTimed = 18;
constexpr u32 kListDynamicTransparents = 29;
constexpr u32 kListDynamicForwardOpaques = 28;
constexpr u32 kListLowresTransparents = 12;
constexpr u32 kListLowresUnculled = 19;
constexpr u32 kListLightShaftsBack = 20;
constexpr u32 kListLightShafts = 21;
constexpr u32 kListAirLightBack = 22;
constexpr u32 kListAirLight = 23;
constexpr u32 kListAirLightNoDepth = 24;
constexpr u32 kListRefraction = 14;
constexpr u32 kListPostResolve = 17;
constexpr u32 kListOutlines = 35;
constexpr u32 kList2DFirst = 40;
constexpr u32 kList2DOpaque = 41;
constexpr u32 kList2DBlended = 42;
constexpr u32 kList2DUnculled = 43;
constexpr u32 kList2DLast = 44;
constexpr u32 kListOutlinesHidden = 36;
constexpr f32 kOutlineThreshold = 4.7683716e-7f; // 2^-21
// Byte offsets of the outline intensity and the fourth values of the four outline colours in the parameters.
constexpr u32 kOutlineIntensityOffset = 552;
// The offsets step by 16 bytes, the size of one four-float colour. The first colour starts at 556,
// right after the 4-byte intensity at 552, so its fourth value sits at 556 + 12 = 568.
constexpr u32 kOutlineColourWOffsets[4] = {568, 584, 600, 616};
// Where a pass's constants hold the view-projection matrices of the two eyes.
constexpr u32 kPassEyeMatrices[2] = {64, 128};
constexpr u32 kAllTargets = 8;

} // namespace

// Stores the pipeline state a draw list will be built for. The three state numbers come from the
// caller and the rest is filled in by the target set, so the set has to be created first; that is
// why the CreateResources methods here call the base version or create their own set before
// setting presets.
void SetListPreset(u32 list, u32 rasterizer, u32 depth, u32 blend, const CGRenderTargetSet& targets)
{
    SGPipelineState state;
    state.rasterizerState = rasterizer;
    state.depthStencilState = depth;
    state.blendState = blend;
    targets.DescribePipeline(state);
    SetPipelineStatePreset(list, state);
}

namespace
{

// The permutation bits of the MSAA level: 0, 0x200000, 0x400000.
u32 MsaaKeyBits()
{
    // Levels above 2 are clamped, so a level of 3 gives the same key as 2, 0x400000. The effects
    // that use this key register exactly these three values, each combined with 0x8, and a fourth
    // value would ask for a permutation nobody added.
    const u32 level = std::min(GetMsaa(), 2u);
    return level == 0 ? 0u : level == 1 ? 0x200000u : 0x400000u;
}

void SetStates(CGRawInterface* raw, u32 rasterizer, u32 depth, u32 blend)
{
    raw->SetRasterizerState(rasterizer, 0);
    raw->SetDepthStencilState(depth);
    raw->SetBlendState(blend);
}

// Copies the view's view-projection matrices of eyes 0 and 1 into a target set's pass constants.
void CopyViewProjections(CGRenderer* renderer, u32 viewport, CGRenderTargetSet* targets)
{
    // Without a renderer the constants keep what they held before; nothing is zeroed.
    if (renderer == nullptr)
        return;
    // The eyes are handled separately: one without a matrix is skipped and its slot keeps the
    // previous contents, while the other is still written.
    for (u32 eye = 0; eye < 2; ++eye)
        if (const CMatrix44* matrix = renderer->GetViewProjectionMatrix(viewport, eye); matrix != nullptr)
            std::memcpy(targets->GetPassConstants() + kPassEyeMatrices[eye], matrix, sizeof(CMatrix44));
}

// The viewport of the view's render size with a depth range (the sky is drawn with both ends at 1).
void SetViewDepthRange(CGRenderer* renderer, CGRawInterface* raw, u32 viewport, f32 minDepth, f32 maxDepth)
{
    u64 width = 0;
    u64 height = 0;
    if (renderer != nullptr)
        renderer->GetOutputSize(&width, &height);
    // The 64-bit sizes are clamped to 16384 before the cast, so a huge value cannot turn negative
    // as an i32. Without a renderer the size goes in as 0 by 0.
    const SGSize size = GetViewportRenderSize(viewport, {static_cast<i32>(std::min<u64>(width, 16384)),
                                                         static_cast<i32>(std::min<u64>(height, 16384))});
    raw->SetViewport(0, 0, static_cast<u32>(size.width), static_cast<u32>(size.height), minDepth, maxDepth);
}

// A group of lists: the cached pixel views are forgotten first (targets may have changed since), then each list.
void DrawLists(CGRenderer* renderer, CGRawInterface* raw, u32 viewport, std::initializer_list<u32> lists)
{
    // Code that draws one more list while the same targets stay bound calls RenderDrawData
    // directly and skips this step.
    raw->ForgetPixelShaderResources();
    for (u32 list : lists)
        RenderDrawData(renderer, raw, list, viewport);
}

// Begins a target set at the renderer's output size, or 0 by 0 without a renderer. The passes use
// it for the extra sets they switch to inside Render, each closed with End before the next one
// begins.
void BeginSet(CGRenderer* renderer, CGRawInterface* raw, u32 viewport, CGRenderTargetSet* targets)
{
    u64 width = 0;
    u64 height = 0;
    if (renderer != nullptr)
        renderer->GetOutputSize(&width, &height);
    targets->Begin(raw, viewport, width, height);
}

// Guards the Render methods: with no interface, or one that has no device context, they return
// before issuing state changes or draws.
bool CanDraw(const CGRawInterface* raw)
{
    return raw != nullptr && raw->context != nullptr;
}

// A target set of the main pass drawn after the first: no clears, read-only depth over the view's rectangle.
SGRenderTargetDesc LaterMainSet(std::initializer_list<const char*> colours, u32 resolveMask)
{
    // Colour slots are filled in the order the names are given, so {"k_main_pass_map",
    // "k_velocity_map"} puts the scene colour in slot 0 and velocity in slot 1. Callers must not
    // pass more names than the description has colour slots.
    SGRenderTargetDesc description;
    u32 i = 0;
    for (const char* colour : colours)
        description.colour[i++] = CSymbol64(CSymbol64::HashString(colour));
    description.depth = ZYR_SYM("k_default_depth");
    // No clear, because these sets add to what the opaque draws have already written into the same
    // targets.
    description.clearMode = 0;
    description.flags = kTargetDepthReadOnly | kTargetViewRect;
    description.resolveMask = resolveMask;
    return description;
}

// The main pass's opaque depth state: test less and write without the prepass, else test equal (stencil-masked
// with the VR temporal resolve).
u32 MainOpaqueDepthState()
{
    // Depth equality works only if the prepass has laid down the same geometry's depth; without it
    // the main pass has to build the depth itself. The answer is asked for on each Render call.
    return !IsPrepassEnabled() ? 2 : (IsVRTemporalResolve() ? 11 : 5);
}
} // namespace

// Creates the pass's targets, the presets of its four lists and, with the prepass enabled, the set
// and effect that produce the single-sample depth. A failure of the base or of the depth set is
// returned, but a failure of the fill effect is only reported, and Render then skips the fill.
ErrCode CGRenderPassPrepass::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    flags |= kPassUsesAsyncContext;
    SetListPreset(kListPrepassOpaques, 0, 2, 0, binding);
    SetListPreset(kListPrepassAlphaTested, 0, 2, 0, binding);
    SetListPreset(kListPrepassDynamicOpaques, 2, 2, 0, binding);
    SetListPreset(kListSkydomePrepass, 3, 2, 0, binding);
    // The single-sample depth the passes after the prepass test against, filled from the scene depth per view
    // (without the prepass the pool stands a white texture in for it).
    if (!IsPrepassEnabled())
        return kOk;
    SGRenderTargetDesc desc;
    desc.depth = ZYR_SYM("k_non_msaa_depth");
    desc.clearMode = kClearDepth | kClearStencil;
    // Only the depth view bits of the default flags are dropped; the other defaults stay, and the
    // set is limited to the view's rectangle.
    desc.flags = (desc.flags & ~kTargetDepthViewBits) | kTargetViewRect;
    if (const ErrCode code = m_nonMsaaDepth.Create(desc, GetCurrentRenderTargetPool(), "Non-MSAA Depth"); code != kOk)
        return code;
    // These are the two keys Render chooses between. The fill only distinguishes MSAA on from off,
    // so unlike the effects keyed by MsaaKeyBits it has no separate permutation for the higher
    // level.
    for (u32 key : {0x8u, 0x200008u})
        m_fillNonMsaaDepth.AddPermutation(key);
    SFullScreenEffectDesc fill = SFullScreenEffectDesc::Step("Fill Non-MSAA Depth", "fs_filltransparentdepth", "");
    // The effect binds no targets of its own: Render begins m_nonMsaaDepth around it. For the same
    // reason the pipeline takes its target description from that set below, which must already be
    // created.
    fill.ownBinding = 0;
    fill.state.rasterizerState = 2;
    fill.state.depthStencilState = 6;
    fill.state.blendState = 0;
    m_nonMsaaDepth.DescribePipeline(fill.state);
    const ErrCode code = m_fillNonMsaaDepth.Create(fill);
    // Render reads this flag, so a missing fill costs the single-sample depth but not the whole
    // prepass.
    m_fillReady = code == kOk;
    if (code != kOk)
        ReportError(code, kLogError);
    return kOk;
}

ErrCode CGRenderPassPrepass::ReleaseResources()
{
    // The flag goes down first, so Render no longer uses the fill even if one of the releases
    // below fails and returns early.
    m_fillReady = false;
    if (const ErrCode code = m_fillNonMsaaDepth.Release(); code != kOk)
        return code;
    if (const ErrCode code = m_nonMsaaDepth.Release(); code != kOk)
        return code;
    return CGRenderPass::ReleaseResources();
}

void CGRenderPassPrepass::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    // The frame's light records, flattened masks and this view's light clusters come before its depth.
    if (CGSceneServices* services = GetCurrentSceneServices(); services != nullptr)
        services->BeginPrepass(raw, viewport);
    // The matrices are written before the base Begin, so the constants already belong to this view
    // when its targets begin. The other passes with a Begin here keep the same order.
    CopyViewProjections(renderer, viewport, &binding);
    CGRenderPass::Begin(renderer, raw, viewport);
}

// Draws the view's depth in stages: static and alpha-tested opaques, dynamic opaques, and the sky
// when ambient occlusion needs it. It then closes the targets, fills the single-sample depth from
// the result, and hands over to the scene services and the shadow system, both of which read the
// finished depth. Moving those last calls earlier would give them an incomplete depth.
void CGRenderPassPrepass::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (!CanDraw(raw))
        return;
    SetStates(raw, 0, 2, 0);
    DrawLists(renderer, raw, viewport, {kListPrepassOpaques, kListPrepassAlphaTested});
    // Only the rasterizer state differs for the dynamic opaques; depth and blend stay as set
    // above, matching the list's preset of 2, 2, 0.
    raw->SetRasterizerState(2, 0);
    RenderDrawData(renderer, raw, kListPrepassDynamicOpaques, viewport);
    if (IsAmbientOcclusionEnabled())
    {
        raw->SetRasterizerState(3, 0);
        raw->SetDepthStencilState(1);
        // With both ends of the range at 1, the sky's pixels land on depth 1 whatever their own z
        // is, so the sky cannot end up in front of scene geometry.
        SetViewDepthRange(renderer, raw, viewport, 1.0f, 1.0f);
        RenderDrawData(renderer, raw, kListSkydomePrepass, viewport);
        // The normal range has to come back, or later draws under this viewport would also be
        // flattened to depth 1.
        SetViewDepthRange(renderer, raw, viewport, 0.0f, 1.0f);
    }
    // The scene depth must stop being a render target before the fill below reads it as its
    // source.
    binding.End(raw);
    if (m_fillReady && m_nonMsaaDepth.IsCreated())
    {
        BeginSet(renderer, raw, viewport, &m_nonMsaaDepth);
        SetStates(raw, 2, 6, 16);
        // The key follows the scene depth's sample count: the source is multisampled with MSAA on,
        // while the target stays single-sampled.
        m_fillNonMsaaDepth.Render(viewport, raw, IsMsaaEnabled() ? 0x200008u : 0x8u);
        m_nonMsaaDepth.End(raw);
    }
    if (!IsDepthOnlyPrepass())
    {
        // The vertex normals are read by later passes: nothing may stay bound as a target.
        SetStates(raw, 2, 0, 16);
        raw->ClearRenderTargets(kAllTargets);
    }
    // The AO volumes read the view's depth and normals.
    if (CGSceneServices* services = GetCurrentSceneServices(); services != nullptr)
        services->EndPrepass(raw, viewport);
    // The scene depth of the view now exists: the cascades' depth reduction reads it.
    if (CGShadowSystem* shadows = GetCurrentShadowSystem(); shadows != nullptr)
        shadows->DispatchDepthReduction(raw, viewport);
}

// Clears the target only when the previous call had something to draw, which saves a clear while
// the list stays empty. For draw counts 3, 0, 0, 5 in successive calls, the second call clears
// away the leftovers of the first, the third skips the clear, and the fourth skips it too because
// the target is still empty.
void CGRenderPassAltFX::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    const u64 drawn = renderer != nullptr ? renderer->GetDrawListCount(kDrawListAlternateFxGeo, viewport) : 0;
    // This tests the flag left by the previous call, so it must come before the flag is updated
    // with the current count. Swapping the two lines would leave old pixels in place when the list
    // becomes empty.
    binding.SetClearMode(m_previousListEmpty == 0 ? kClearColour : 0);
    m_previousListEmpty = drawn == 0 ? 1 : 0;
    CopyViewProjections(renderer, viewport, &binding);
    CGRenderPass::Begin(renderer, raw, viewport);
}

ErrCode CGRenderPassAltFX::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    // The effects are hidden by nearer scene geometry but leave the depth untouched, so they do
    // not occlude one another or later draws. Render binds this state object directly instead of
    // choosing a numbered one.
    SGDepthStencilDesc depth;
    depth.depthTest = 1;
    depth.depthWrite = 0;
    depth.depthComparison = kCompareLess;
    depth.stencilMode = kStencilOff;
    m_depthState.Create(depth);
    SetListPreset(kDrawListAlternateFxGeo, 0, 1, 0, binding);
    return kOk;
}

ErrCode CGRenderPassAltFX::ReleaseResources()
{
    m_depthState.Release();
    return CGRenderPass::ReleaseResources();
}

void CGRenderPassAltFX::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (!CanDraw(raw))
        return;
    m_depthState.Bind(raw);
    raw->SetRasterizerState(0, 0);
    raw->SetBlendState(0);
    DrawLists(renderer, raw, viewport, {kDrawListAlternateFxGeo});
    binding.End(raw);
}

// Sets up three target sets over the same depth: the base binding for lit opaques, one with colour
// and velocity for sky and skirts, and one with velocity alone. Each list's preset is made against
// the set Render draws it into, so moving a list to another set means changing its preset as well.
ErrCode CGRenderPassMain::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    if (const ErrCode code =
            m_colourVelocity.Create(LaterMainSet({"k_main_pass_map", "k_velocity_map"}, 0), pool, "Main Pass Sky");
        code != kOk)
        return code;
    // This is the last set Render uses in the pass, and the only one of the two extra sets that is
    // given a resolve mask.
    if (const ErrCode code = m_velocity.Create(LaterMainSet({"k_velocity_map"}, 0x1), pool, "Main Pass Velocity");
        code != kOk)
        return code;
    // The prepass setting is read once here for the presets, while Render asks for it again on
    // each call. Changing it therefore requires the pass's resources to be created anew, or the
    // presets and the live state would disagree.
    const u32 opaqueDepth = IsPrepassEnabled() ? 5 : 2;
    SetListPreset(kListForwardOpaques, 0, opaqueDepth, 0, binding);
    SetListPreset(kListOpaqueAlphaTested, 0, opaqueDepth, 0, binding);
    SetListPreset(kListSkirts, 0, 1, 10, binding);
    SetListPreset(kListDynamicForwardOpaques, 2, 1, 0, binding);
    SetListPreset(kListSkydome, 3, 1, 0, m_colourVelocity);
    SetListPreset(kListVelocity, 0, 1, 0, m_velocity);
    return kOk;
}

ErrCode CGRenderPassMain::ReleaseResources()
{
    if (const ErrCode code = m_colourVelocity.Release(); code != kOk)
        return code;
    if (const ErrCode code = m_velocity.Release(); code != kOk)
        return code;
    return CGRenderPass::ReleaseResources();
}

// Prepares the clear colour, the light data when no prepass has made it, and the matrices of the
// three target sets before the base Begin.
void CGRenderPassMain::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    const f32* clear = GetRenderSettings().clearColour;
    const SRenderParams* params = GetCurrentRenderParams();
    // The clear colour is scaled by 2 to the power of minus the exposure: an exposure of 2 gives a
    // factor of 0.25, so a channel of 1.0 is cleared to 0.25. Without parameters the exposure
    // counts as 0 and the factor is 1.
    const f32 scale = std::exp2(-(params != nullptr ? params->exposure.exposure : 0.0f));
    // The three colour channels are converted from sRGB to linear before scaling. The fourth value
    // is scaled too, but not converted.
    const f32 colour[4] = {SrgbToLinear(clear[0]) * scale, SrgbToLinear(clear[1]) * scale,
                           SrgbToLinear(clear[2]) * scale, clear[3] * scale};
    binding.SetClearColour(0, colour);
    // Without a prepass the frame's light records, flattened masks and this view's light clusters are made here,
    // before the view's lit draws read them.
    if (CGSceneServices* services = GetCurrentSceneServices(); services != nullptr && !IsPrepassEnabled())
        services->BeginPrepass(raw, viewport);
    CopyViewProjections(renderer, viewport, &binding);
    // The sky and velocity sets begin only later, inside Render, but each has its own constants,
    // so both are given this view's matrices here.
    CopyViewProjections(renderer, viewport, &m_colourVelocity);
    CopyViewProjections(renderer, viewport, &m_velocity);
    CGRenderPass::Begin(renderer, raw, viewport);
}

// Draws the opaques with the full binding, then changes to the two read-only depth sets for sky,
// skirts and velocity. The sky comes after the opaques so that its depth test can reject the
// pixels they cover.
void CGRenderPassMain::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (!CanDraw(raw))
        return;
    // The view's shadow constants (cascade and slot matrices) for the lit materials.
    if (const CGShadowSystem* shadows = GetCurrentShadowSystem(); shadows != nullptr)
        shadows->BindViewConstants(raw, viewport);
    SetStates(raw, 0, MainOpaqueDepthState(), 0);
    DrawLists(renderer, raw, viewport, {kListForwardOpaques, kListOpaqueAlphaTested});
    raw->SetRasterizerState(2, 0);
    RenderDrawData(renderer, raw, kListDynamicForwardOpaques, viewport);
    // The opaque set has to end before the next one begins, since both use the same depth: first
    // for the opaque draws, then read-only.
    binding.End(raw);

    // Sky and skirts into colour and velocity; the depth is only tested from here on.
    const u32 laterDepth = IsVRTemporalResolve() ? 10 : 1;
    BeginSet(renderer, raw, viewport, &m_colourVelocity);
    raw->SetRasterizerState(3, 0);
    raw->SetDepthStencilState(laterDepth);
    // An empty sky list skips both viewport changes. The null test comes first because the count
    // is read through the renderer.
    if (renderer != nullptr && renderer->GetDrawListCount(kListSkydome, viewport) != 0)
    {
        SetViewDepthRange(renderer, raw, viewport, 1.0f, 1.0f);
        DrawLists(renderer, raw, viewport, {kListSkydome});
        // The skirts below use the same viewport and need their real depth back.
        SetViewDepthRange(renderer, raw, viewport, 0.0f, 1.0f);
    }
    SetStates(raw, 0, laterDepth, 10);
    DrawLists(renderer, raw, viewport, {kListSkirts});
    m_colourVelocity.End(raw);

    // Only the velocity target is bound here, so these draws add motion without touching the scene
    // colour.
    BeginSet(renderer, raw, viewport, &m_velocity);
    SetStates(raw, 0, laterDepth, 0);
    DrawLists(renderer, raw, viewport, {kListVelocity});
    m_velocity.End(raw);
    // Without the prepass the main pass writes the scene depth.
    if (CGShadowSystem* shadows = GetCurrentShadowSystem(); shadows != nullptr && !IsPrepassEnabled())
        shadows->DispatchDepthReduction(raw, viewport);
}

void CGRenderPassDecals::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    CopyViewProjections(renderer, viewport, &binding);
    CGRenderPass::Begin(renderer, raw, viewport);
}

// All drawing is left to the decal renderer, and without one the pass draws nothing. The targets
// and matrices come from Begin.
void CGRenderPassDecals::Render(CGRenderer*, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (CGDecalRenderer* decals = GetCurrentDecalRenderer(); decals != nullptr)
        decals->RenderDecals(raw, viewport);
}

// Prepares the blended lists, the resolve, the sets drawn after the resolve and the low-resolution
// composite. Failures of the resolve and the composite do not fail the pass, whereas a failure of
// the base, refraction or post-resolve set is returned to the caller.
ErrCode CGRenderPassTransparents::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    SetListPreset(kListTransparents, 0, 1, 7, binding);
    for (u32 list : {kListDynamicTransparents, kListTransparentsNoDepthTest, kListTransparentsTimed})
        SetListPreset(list, 2, 1, 7, binding);
    if (const ErrCode code = m_resolve.Create(); code != kOk)
    {
        // The error is reported and whatever the failed creation left behind is released, and
        // setup then continues.
        ReportError(code, kLogError);
        if (const ErrCode release = m_resolve.Release(); release != kOk)
            ReportError(release, kLogError);
    }
    CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    // Both pointers are null without a pool or when the texture is not found; Render checks them
    // before copying.
    m_resolveMap = pool != nullptr ? pool->FindRenderTexture(ZYR_SYM("k_resolve_map")) : nullptr;
    m_refractionMap = pool != nullptr ? pool->FindRenderTexture(ZYR_SYM("k_refraction_map")) : nullptr;
    SGRenderTargetDesc desc;
    desc.colour[0] = ZYR_SYM("k_resolve_map");
    // These sets draw onto the resolved scene, and a depth target must have the same sample count
    // as its colour target, so they use the single-sample depth rather than the scene's own.
    desc.depth = ZYR_SYM("k_non_msaa_depth");
    desc.flags = 0x103;
    if (IsPrepassEnabled())
    {
        if (const ErrCode code = m_refraction.Create(desc, pool, "Refraction"); code != kOk)
            return code;
        SetListPreset(kListRefraction, 0, 1, 0, m_refraction);
    }
    // The same description is reused; the post-resolve set differs from the refraction set only in
    // the added bit 0x4.
    desc.flags = 0x107;
    if (const ErrCode code = m_postResolve.Create(desc, pool, "Post Resolve"); code != kOk)
        return code;
    SetListPreset(kListPostResolve, 0, 1, 0, m_postResolve);
    // The low-resolution composite draws into the pass's own targets; without its material the pass goes on.
    for (u32 msaa : {0u, 0x200000u, 0x400000u})
        m_lowresComposite.AddPermutation(msaa | 0x8);
    SFullScreenEffectDesc composite = SFullScreenEffectDesc::Step("Low-Res Composite", "fs_lowrescomposite", "");
    // The composite is drawn while the pass's binding is already active, so it must not bind
    // targets itself, and its pipeline is described from that binding.
    composite.ownBinding = 0;
    composite.state.blendState = 11;
    binding.DescribePipeline(composite.state);
    m_compositeReady = m_lowresComposite.Create(composite) == kOk;
    return kOk;
}

ErrCode CGRenderPassTransparents::ReleaseResources()
{
    if (const ErrCode code = m_resolve.Release(); code != kOk)
        return code;
    // Cleared before the effect is released, so a failure further down cannot leave Render using a
    // composite that is gone.
    m_compositeReady = false;
    if (const ErrCode code = m_lowresComposite.Release(); code != kOk)
        return code;
    if (const ErrCode code = m_refraction.Release(); code != kOk)
        return code;
    if (const ErrCode code = m_postResolve.Release(); code != kOk)
        return code;
    return CGRenderPass::ReleaseResources();
}

void CGRenderPassTransparents::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    CopyViewProjections(renderer, viewport, &binding);
    CopyViewProjections(renderer, viewport, &m_postResolve);
    CGRenderPass::Begin(renderer, raw, viewport);
}

// Works in two halves around the resolve. First it blends emissive decals, transparents,
// particles, the low-resolution result and the in-world UI into the scene targets; then it
// resolves them and draws refraction and the post-resolve list onto the resolved image. A draw
// moved across the resolve changes both its target and the depth it is tested against.
void CGRenderPassTransparents::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (!CanDraw(raw))
        return;
    raw->ForgetPixelShaderResources();
    BeginSet(renderer, raw, viewport, &binding);
    if (CGDecalRenderer* decals = GetCurrentDecalRenderer(); decals != nullptr)
        decals->RenderEmissiveDecals(raw, viewport);
    // Set after the emissive decals, so the transparents do not depend on the states the decal
    // renderer leaves behind.
    raw->SetRasterizerState(0, 0);
    raw->SetDepthStencilState(IsVRTemporalResolve() ? 10 : 1);
    DrawLists(renderer, raw, viewport, {kListTransparents});
    // The canvas's GPU particles of the view, tested against the scene's depth.
    if (CGGPUParticleManager* particles = GetGPUParticleManager(); particles != nullptr && renderer != nullptr)
    {
        // The false argument asks for the full-resolution share; the low-resolution pass makes the
        // same call with true. The depth state is set again afterwards because the particle
        // manager does its own drawing.
        particles->DrawForPass(*renderer, viewport, false);
        raw->SetDepthStencilState(IsVRTemporalResolve() ? 10 : 1);
    }
    raw->SetRasterizerState(2, 0);
    RenderDrawData(renderer, raw, kListDynamicTransparents, viewport);
    if (renderer != nullptr && renderer->GetDrawListCount(kListTransparentsTimed, viewport) != 0)
        RenderDrawData(renderer, raw, kListTransparentsTimed, viewport);
    // From here on the depth test is off, so this list shows through scene geometry. The states
    // also stay in force up to the composite.
    raw->SetDepthStencilState(IsVRTemporalResolve() ? 8 : 0);
    raw->SetBlendState(11);
    RenderDrawData(renderer, raw, kListTransparentsNoDepthTest, viewport);
    if (m_compositeReady)
        m_lowresComposite.Render(viewport, raw, MsaaKeyBits() | 0x8);
    // The in-world UI: lists 1, 2 and 0 of the view.
    if (CGUIRenderer* ui = GetCurrentUIRenderer(); ui != nullptr)
        for (const u32 list : {1u, 2u, 0u})
            ui->DrawList(raw, viewport, list);
    // The targets must be closed before the resolve reads them.
    binding.End(raw);
    m_resolve.Resolve(renderer, raw, viewport);

    // Refraction reads a copy of the resolved scene.
    m_drewRefraction = false;
    if (IsPrepassEnabled() && renderer != nullptr && renderer->GetDrawListCount(kListRefraction, viewport) != 0 &&
        m_refraction.IsCreated())
    {
        // The refraction set draws into the resolve map, and a texture cannot be read while it is
        // being drawn to, so the shaders read this copy instead. The destination is the first
        // argument. It must run before the set begins.
        if (m_resolveMap != nullptr && m_refractionMap != nullptr)
            raw->CopyViewResource(m_refractionMap->mainView, m_resolveMap->mainView);
        BeginSet(renderer, raw, viewport, &m_refraction);
        SetStates(raw, 0, 1, 0);
        DrawLists(renderer, raw, viewport, {kListRefraction});
        m_refraction.End(raw);
        // Stays false unless the list was really drawn in this call, because it is reset above
        // each time.
        m_drewRefraction = true;
    }
    // Unbinds the shaders and drops the cached state, so the draws that follow set up what they
    // need instead of relying on leftovers from the resolve or refraction.
    raw->SetPrimitiveTopology(4);
    raw->SetVertexShader(nullptr);
    raw->SetPixelShader(nullptr);
    raw->InvalidateStateCache();
    // The transparents drawn after the resolve.
    BeginSet(renderer, raw, viewport, &m_postResolve);
    SetStates(raw, 0, 1, 0);
    DrawLists(renderer, raw, viewport, {kListPostResolve});
    m_postResolve.End(raw);
}

// Sets the presets of the low-resolution lists and creates two depth downscale effects, one for
// each of the two depth textures used in turn. The lists with Back in their name use rasterizer
// state 1 and no depth test, as they do in Render.
ErrCode CGRenderPassLowresTransparents::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    SetListPreset(kListLowresTransparents, 0, 1, 7, binding);
    for (u32 list : {kListLightShafts, kListAirLight})
        SetListPreset(list, 0, 1, 11, binding);
    for (u32 list : {kListLightShaftsBack, kListAirLightBack})
        SetListPreset(list, 1, 0, 11, binding);
    SetListPreset(kListAirLightNoDepth, 2, 0, 11, binding);
    const char* const targets[2] = {"k_lowres_depth0", "k_lowres_depth1"};
    ErrCode code = kOk;
    // The loop stops at the first failure, and readiness is all or nothing: if only the second
    // effect fails, the first is not used either.
    for (u32 i = 0; i < 2 && code == kOk; ++i)
    {
        for (u32 msaa : {0u, 0x200000u, 0x400000u})
            m_depthDownscale[i].AddPermutation(msaa | 0x8);
        SFullScreenEffectDesc desc = SFullScreenEffectDesc::Step("Depth Downscale", "fs_depthdownscale", targets[i]);
        // The output of this step is depth, so the target that was named as colour slot 0 is also
        // given as the depth target. Depth state 6 is the one the prepass's single-sample depth
        // fill uses as well.
        desc.targets.depth = desc.targets.colour[0];
        desc.targets.flags &= ~0x1u;
        desc.state.depthStencilState = 6;
        code = m_depthDownscale[i].Create(desc);
    }
    // Without the downscale's material the low-resolution depth is not refreshed (reported once here).
    m_ready = code == kOk;
    if (code != kOk)
        ReportError(code, kLogError);
    // A failed downscale is not returned, so the pass still draws its lists, only without
    // refreshing the depth first.
    return kOk;
}

ErrCode CGRenderPassLowresTransparents::ReleaseResources()
{
    m_ready = false;
    for (CGFullScreenEffect& effect : m_depthDownscale)
        if (const ErrCode code = effect.Release(); code != kOk)
            return code;
    return CGRenderPass::ReleaseResources();
}

// Refreshes the low-resolution depth, points the binding at it and draws the lists from ordinary
// transparents to light shafts and air light. The transparents pass later blends the outcome over
// the scene with its composite.
void CGRenderPassLowresTransparents::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (!CanDraw(raw))
        return;
    CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    if (m_ready && pool != nullptr)
    {
        SetStates(raw, 2, 6, 16);
        // The pool's toggle picks the texture to write: 0 uses the effect for k_lowres_depth0, any
        // other value the one for k_lowres_depth1. The choice is kept in m_lastDownscale.
        m_lastDownscale = pool->GetLowResDepthToggle() != 0 ? 1 : 0;
        m_depthDownscale[m_lastDownscale].Render(viewport, raw, MsaaKeyBits() | 0x8);
    }
    raw->SetRasterizerState(2, 0);
    // Clear mode and depth target must be in place before the set begins below. The depth is
    // looked up on each call rather than once at creation, since the downscale above alternates
    // between two textures.
    binding.SetClearMode(kClearColour);
    if (pool != nullptr)
        binding.SetDepthTarget(pool->FindDepthTarget(ZYR_SYM("k_lowres_depth")));
    BeginSet(renderer, raw, viewport, &binding);
    SetStates(raw, 0, 1, 7);
    DrawLists(renderer, raw, viewport, {kListLowresTransparents});
    raw->SetRasterizerState(2, 0);
    DrawLists(renderer, raw, viewport, {kListLowresUnculled});
    if (CGGPUParticleManager* particles = GetGPUParticleManager(); particles != nullptr && renderer != nullptr)
        particles->DrawForPass(*renderer, viewport, true);
    // Counts as empty when there is no renderer, so the blocks below need no null test of their
    // own.
    const auto has = [renderer, viewport](u32 list) {
        return renderer != nullptr && renderer->GetDrawListCount(list, viewport) != 0;
    };
    // The light shafts and air light change states only when they draw.
    if (has(kListLightShafts) || has(kListAirLight))
    {
        SetStates(raw, 0, 1, 11);
        DrawLists(renderer, raw, viewport, {kListLightShafts, kListAirLight});
    }
    if (has(kListAirLightNoDepth))
    {
        SetStates(raw, 0, 0, 11);
        DrawLists(renderer, raw, viewport, {kListAirLightNoDepth});
    }
    if (has(kListLightShaftsBack) || has(kListAirLightBack))
    {
        // These lists are drawn last, with the other rasterizer state and without a depth test.
        SetStates(raw, 1, 0, 11);
        DrawLists(renderer, raw, viewport, {kListLightShaftsBack, kListAirLightBack});
    }
    binding.End(raw);
}

// Registers the edge detection for each combination of the four outline colours being used or not,
// 2 x 2 x 2 x 2 = 16 permutations. The bits 0x400, 0x800, 0x1000 and 0x2000 stand for colours 0 to
// 3 and 0x8 is set in each key; Render builds its key from the same bits, so the two places must
// change together.
ErrCode CGRenderPassOutlines::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    for (u32 a = 0; a < 2; ++a)
        for (u32 i = 0; i < 2; ++i)
            for (u32 j = 0; j < 2; ++j)
                for (u32 k = 0; k < 2; ++k)
                    m_edges.AddPermutation((k != 0 ? 0x2000u : 0u) | (a != 0 ? 0x408u : 0x8u) | (i != 0 ? 0x800u : 0u) |
                                           (j != 0 ? 0x1000u : 0u));
    m_edges.SetInput(0, ZYR_SYM("k_outline_target"));
    const ErrCode code =
        m_edges.Create(SFullScreenEffectDesc::Step("Outline Edge Detection", "fs_edgedetect", "k_outline_edge_target"));
    m_ready = code == kOk;
    if (code != kOk)
        ReportError(code, kLogError);
    SetListPreset(kListOutlines, 0, 1, 1, binding);
    SetListPreset(kListOutlinesHidden, 0, 3, 1, binding);
    return kOk;
}

ErrCode CGRenderPassOutlines::ReleaseResources()
{
    m_ready = false;
    if (const ErrCode code = m_edges.Release(); code != kOk)
        return code;
    return CGRenderPass::ReleaseResources();
}

namespace
{
// Begin, Render and End each ask this separately, so the intensity must not change between them
// within one view, or a Begin could go without its End. An intensity of exactly the threshold
// counts as off.
bool OutlinesWanted()
{
    return RenderParamAt<f32>(kOutlineIntensityOffset) > kOutlineThreshold;
}
} // namespace

void CGRenderPassOutlines::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    if (OutlinesWanted())
        CGRenderPass::Begin(renderer, raw, viewport);
}

void CGRenderPassOutlines::End(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    if (OutlinesWanted())
        CGRenderPass::End(renderer, raw, viewport);
}

void CGRenderPassOutlines::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    // A key of 0 after the call means the edge detection did not run, since a real key has at
    // least 0x8 set.
    m_lastKey = 0;
    if (!OutlinesWanted() || !CanDraw(raw))
        return;
    SetStates(raw, 0, 1, 14);
    DrawLists(renderer, raw, viewport, {kListOutlines});
    // The hidden list is drawn twice: first with depth state 3 and the blend state of the visible
    // outlines, then with depth state 1 and blend state 17.
    raw->SetDepthStencilState(3);
    DrawLists(renderer, raw, viewport, {kListOutlinesHidden});
    SetStates(raw, 0, 1, 17);
    DrawLists(renderer, raw, viewport, {kListOutlinesHidden});
    // The edge detection reads k_outline_target as its input, so the drawing into it has to be
    // finished here.
    binding.End(raw);
    if (!m_ready)
        return;
    bool used[4] = {};
    for (u32 i = 0; i < 4; ++i)
        used[i] = RenderParamAt<f32>(kOutlineColourWOffsets[i]) > 0.0f;
    // A colour takes part when its fourth value is above 0. With colours 0 and 2 in use the key is
    // 0x408 + 0x1000 = 0x1408; with none in use it is 0x8.
    m_lastKey = (used[0] ? 0x408u : 0x8u) | (used[1] ? 0x800u : 0u) | (used[2] ? 0x1000u : 0u) | (used[3] ? 0x2000u : 0u);
    SetStates(raw, 2, 0, 0);
    m_edges.Render(viewport, raw, m_lastKey);
}
namespace
{
// An orthographic projection of a width × height area with its origin top left into the pass constants' first
// matrix (the engine's row-vector layout): x to −1..1, y to ±1..∓1 (flipY: top row at +1), z −1..1 to zNear..zFar.
void Put2DProjection(CGRenderTargetSet* targets, u32 width, u32 height, bool flipY, f32 zAtMinus1, f32 zAtPlus1)
{
    // A width or height of 0 counts as 1, which avoids a division by zero.
    const f32 w = static_cast<f32>(std::max(width, 1u));
    const f32 h = static_cast<f32>(std::max(height, 1u));
    // For a height of 1080 with flipY, y = 0 lands on +1 and y = 1080 on -1; without it the two
    // ends swap. In x, a width of 1920 maps 0 to -1, 960 to 0 and 1920 to +1.
    const f32 sy = flipY ? -2.0f / h : 2.0f / h;
    // Scale and offset are chosen so that z = -1 gives zAtMinus1 and z = 1 gives zAtPlus1. The
    // ends 0 and 1 give 0.5 and 0.5; the ends 1 and -1 give -1 and 0, which reverses z.
    const f32 zScale = (zAtPlus1 - zAtMinus1) / 2.0f;
    const f32 zOffset = (zAtPlus1 + zAtMinus1) / 2.0f;
    // Column by column: x, y and z scales, then the offsets.
    const f32 matrix[16] = {2.0f / w, 0.0f, 0.0f,   0.0f,                 //
                            0.0f,     sy,   0.0f,   0.0f,                 //
                            0.0f,     0.0f, zScale, 0.0f,                 //
                            -1.0f,    flipY ? 1.0f : -1.0f, zOffset, 1.0f};
    // Only the first eye's slot is written; the second keeps its contents.
    std::memcpy(targets->GetPassConstants() + kPassEyeMatrices[0], matrix, sizeof matrix);
}

// Takes the canvas size, each side at most 16384 so the cast to 32 bits loses nothing. Without a
// canvas it gives 1 by 1, which keeps the projection and viewport valid.
void Size2D(u32 size[2])
{
    const CCanvas* canvas = GetCurrentCanvas();
    size[0] = canvas != nullptr ? static_cast<u32>(std::min<u64>(canvas->GetOutputWidth(), 16384)) : 1;
    size[1] = canvas != nullptr ? static_cast<u32>(std::min<u64>(canvas->GetOutputHeight(), 16384)) : 1;
}
} // namespace

ErrCode CGRenderPass2D::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    SetListPreset(kList2DBlended, 2, 0, 7, binding);
    return kOk;
}

void CGRenderPass2D::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    // The size is stored because Render uses it again for the viewport; projection and viewport
    // have to describe the same area for one unit to stay one pixel.
    Size2D(m_size);
    Put2DProjection(&binding, m_size[0], m_size[1], true, 0.0f, 1.0f);
    CGRenderPass::Begin(renderer, raw, viewport);
}

void CGRenderPass2D::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (!CanDraw(raw))
        return;
    BeginSet(renderer, raw, viewport, &binding);
    raw->ForgetPixelShaderResources();
    // Set after the targets begin, so the UI covers the whole canvas area that the projection was
    // made for.
    raw->SetViewport(0, 0, m_size[0], m_size[1], 0.0f, 1.0f);
    SetStates(raw, 2, 0, 7);
    if (CGUIRenderer* ui = GetCurrentUIRenderer(); ui != nullptr)
    {
        // List 3 belongs to the view being rendered, while list 4 is always taken from view 0. The
        // mips are generated last, once both lists have been drawn.
        ui->DrawList(raw, viewport, 3);
        ui->DrawList(raw, 0, 4);
        ui->GenerateTargetMips(raw);
    }
    binding.End(raw);
}

ErrCode CGRenderPassDebug2D::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    SetListPreset(kList2DFirst, 2, 0, 7, binding);
    SetListPreset(kList2DUnculled, 2, 0, 7, binding);
    // The opaque list is the only one of the five with blend state 0, matching the blend change
    // Render makes around it.
    SetListPreset(kList2DOpaque, 2, 0, 0, binding);
    SetListPreset(kList2DLast, 2, 0, 7, binding);
    SetListPreset(kList2DBlended, 2, 0, 7, binding);
    return kOk;
}

void CGRenderPassDebug2D::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    Size2D(m_size);
    // Unlike the 2D pass, y is not flipped and z runs from 1 down to -1, so the two passes'
    // constants are not interchangeable.
    Put2DProjection(&binding, m_size[0], m_size[1], false, 1.0f, -1.0f);
    CGRenderPass::Begin(renderer, raw, viewport);
}

void CGRenderPassDebug2D::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    // The debug GUI closes and draws its frame whether or not the pass's own lists can draw.
    if (!CanDraw(raw))
    {
        // The interface may be null here or lack a context; it is passed on as it is.
        RunDebug2DDrawer(raw);
        return;
    }
    BeginSet(renderer, raw, viewport, &binding);
    raw->ForgetPixelShaderResources();
    raw->SetViewport(0, 0, m_size[0], m_size[1], 0.0f, 1.0f);
    SetStates(raw, 2, 0, 7);
    // The 2-D lists hold the sprite renderer's draws (text, opaque, blended).
    const CGSpriteRenderer* sprites = GetSpriteRenderer();
    // The lists are fetched for view 0 whichever view is being rendered. A missing sprite
    // renderer, renderer or list simply draws nothing.
    const auto drawSprites = [renderer, raw, sprites](u32 bucket) {
        if (sprites == nullptr || renderer == nullptr)
            return;
        if (const CGDrawList* list = renderer->GetDrawList(bucket, 0); list != nullptr)
            sprites->DrawList(raw, *list);
    };
    // The debug GUI first; the 2-D lists (the GUI's pointer among them) over it.
    RunDebug2DDrawer(raw);
    // The debug GUI has just drawn with its own setup, so the viewport and states set before it
    // are set again for the sprites.
    raw->SetViewport(0, 0, m_size[0], m_size[1], 0.0f, 1.0f);
    SetStates(raw, 2, 0, 7);
    raw->SetRasterizerState(2, 0);
    drawSprites(kList2DUnculled);
    // Blending is off only for the opaque sprites and comes back for the blended ones, which must
    // be drawn last to mix with what is already there.
    raw->SetBlendState(0);
    drawSprites(kList2DOpaque);
    raw->SetBlendState(7);
    drawSprites(kList2DBlended);
}
} // namespace NZyrEngine
