// What the geometry passes (prepass, alternate effects, main) make, bind and draw.
#include "gs/canvas.h"
#include "gs/decal_renderer.h"
#include "gs/draw_list_loops.h"
#include "gs/frame_constants.h"
#include "gs/raw_interface.h"
#include "gs/render_passes.h"
#include "gs/render_settings.h"
#include "gs/render_target_pool.h"
#include "gs/renderer.h"
#include "gs/ui_renderer.h"
#include "gs/viewport_layout.h"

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
// Where a pass's constants hold the view-projection matrices of the two eyes.
constexpr u32 kPassEyeMatrices[2] = {64, 128};
constexpr u32 kAllTargets = 8;

// Registers a list's preset: the three state numbers and the formats and sample mode of a target set.
void SetListPreset(u32 list, u32 rasterizer, u32 depth, u32 blend, const CGRenderTargetSet& targets)
{
    SGPipelineState state;
    state.rasterizerState = rasterizer;
    state.depthStencilState = depth;
    state.blendState = blend;
    targets.DescribePipeline(state);
    SetPipelineStatePreset(list, state);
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
    if (renderer == nullptr)
        return;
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
    const SGSize size = GetViewportRenderSize(viewport, {static_cast<i32>(std::min<u64>(width, 16384)),
                                                         static_cast<i32>(std::min<u64>(height, 16384))});
    raw->SetViewport(0, 0, static_cast<u32>(size.width), static_cast<u32>(size.height), minDepth, maxDepth);
}

// A group of lists: the cached pixel views are forgotten first (targets may have changed since), then each list.
void DrawLists(CGRenderer* renderer, CGRawInterface* raw, u32 viewport, std::initializer_list<u32> lists)
{
    raw->ForgetPixelShaderResources();
    for (u32 list : lists)
        RenderDrawData(renderer, raw, list, viewport);
}

void BeginSet(CGRenderer* renderer, CGRawInterface* raw, u32 viewport, CGRenderTargetSet* targets)
{
    u64 width = 0;
    u64 height = 0;
    if (renderer != nullptr)
        renderer->GetOutputSize(&width, &height);
    targets->Begin(raw, viewport, width, height);
}

bool CanDraw(const CGRawInterface* raw)
{
    return raw != nullptr && raw->context != nullptr;
}

// A target set of the main pass drawn after the first: no clears, read-only depth over the view's rectangle.
SGRenderTargetDesc LaterMainSet(std::initializer_list<const char*> colours, u32 resolveMask)
{
    SGRenderTargetDesc description;
    u32 i = 0;
    for (const char* colour : colours)
        description.colour[i++] = CSymbol64(CSymbol64::HashString(colour));
    description.depth = ZYR_SYM("k_default_depth");
    description.clearMode = 0;
    description.flags = kTargetDepthReadOnly | kTargetViewRect;
    description.resolveMask = resolveMask;
    return description;
}

// The main pass's opaque depth state: test less and write without the prepass, else test equal (stencil-masked
// with the VR temporal resolve).
u32 MainOpaqueDepthState()
{
    return !IsPrepassEnabled() ? 2 : (IsVRTemporalResolve() ? 11 : 5);
}
} // namespace

ErrCode CGRenderPassPrepass::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    flags |= kPassUsesAsyncContext;
    SetListPreset(kListPrepassOpaques, 0, 2, 0, binding);
    SetListPreset(kListPrepassAlphaTested, 0, 2, 0, binding);
    SetListPreset(kListPrepassDynamicOpaques, 2, 2, 0, binding);
    SetListPreset(kListSkydomePrepass, 3, 2, 0, binding);
    return kOk;
}

void CGRenderPassPrepass::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    CopyViewProjections(renderer, viewport, &binding);
    CGRenderPass::Begin(renderer, raw, viewport);
}

void CGRenderPassPrepass::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (!CanDraw(raw))
        return;
    SetStates(raw, 0, 2, 0);
    DrawLists(renderer, raw, viewport, {kListPrepassOpaques, kListPrepassAlphaTested});
    raw->SetRasterizerState(2, 0);
    RenderDrawData(renderer, raw, kListPrepassDynamicOpaques, viewport);
    if (IsAmbientOcclusionEnabled())
    {
        raw->SetRasterizerState(3, 0);
        raw->SetDepthStencilState(1);
        SetViewDepthRange(renderer, raw, viewport, 1.0f, 1.0f);
        RenderDrawData(renderer, raw, kListSkydomePrepass, viewport);
        SetViewDepthRange(renderer, raw, viewport, 0.0f, 1.0f);
    }
    binding.End(raw);
    if (!IsDepthOnlyPrepass())
    {
        // The vertex normals are read by later passes: nothing may stay bound as a target.
        SetStates(raw, 2, 0, 16);
        raw->ClearRenderTargets(kAllTargets);
    }
}

void CGRenderPassAltFX::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    const u64 drawn = renderer != nullptr ? renderer->GetDrawListCount(kDrawListAlternateFxGeo, viewport) : 0;
    binding.SetClearMode(m_previousListEmpty == 0 ? kClearColour : 0);
    m_previousListEmpty = drawn == 0 ? 1 : 0;
    CopyViewProjections(renderer, viewport, &binding);
    CGRenderPass::Begin(renderer, raw, viewport);
}

ErrCode CGRenderPassAltFX::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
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

ErrCode CGRenderPassMain::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    if (const ErrCode code =
            m_colourVelocity.Create(LaterMainSet({"k_main_pass_map", "k_velocity_map"}, 0), pool, "Main Pass Sky");
        code != kOk)
        return code;
    if (const ErrCode code = m_velocity.Create(LaterMainSet({"k_velocity_map"}, 0x1), pool, "Main Pass Velocity");
        code != kOk)
        return code;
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

void CGRenderPassMain::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    const f32* clear = GetRenderSettings().clearColour;
    const SRenderParams* params = GetCurrentRenderParams();
    const f32 scale = std::exp2(-(params != nullptr ? params->exposure.exposure : 0.0f));
    const f32 colour[4] = {SrgbToLinear(clear[0]) * scale, SrgbToLinear(clear[1]) * scale,
                           SrgbToLinear(clear[2]) * scale, clear[3] * scale};
    binding.SetClearColour(0, colour);
    CopyViewProjections(renderer, viewport, &binding);
    CopyViewProjections(renderer, viewport, &m_colourVelocity);
    CopyViewProjections(renderer, viewport, &m_velocity);
    CGRenderPass::Begin(renderer, raw, viewport);
}

void CGRenderPassMain::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (!CanDraw(raw))
        return;
    SetStates(raw, 0, MainOpaqueDepthState(), 0);
    DrawLists(renderer, raw, viewport, {kListForwardOpaques, kListOpaqueAlphaTested});
    raw->SetRasterizerState(2, 0);
    RenderDrawData(renderer, raw, kListDynamicForwardOpaques, viewport);
    binding.End(raw);

    // Sky and skirts into colour and velocity; the depth is only tested from here on.
    const u32 laterDepth = IsVRTemporalResolve() ? 10 : 1;
    BeginSet(renderer, raw, viewport, &m_colourVelocity);
    raw->SetRasterizerState(3, 0);
    raw->SetDepthStencilState(laterDepth);
    if (renderer != nullptr && renderer->GetDrawListCount(kListSkydome, viewport) != 0)
    {
        SetViewDepthRange(renderer, raw, viewport, 1.0f, 1.0f);
        DrawLists(renderer, raw, viewport, {kListSkydome});
        SetViewDepthRange(renderer, raw, viewport, 0.0f, 1.0f);
    }
    SetStates(raw, 0, laterDepth, 10);
    DrawLists(renderer, raw, viewport, {kListSkirts});
    m_colourVelocity.End(raw);

    BeginSet(renderer, raw, viewport, &m_velocity);
    SetStates(raw, 0, laterDepth, 0);
    DrawLists(renderer, raw, viewport, {kListVelocity});
    m_velocity.End(raw);
}

void CGRenderPassDecals::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    CopyViewProjections(renderer, viewport, &binding);
    CGRenderPass::Begin(renderer, raw, viewport);
}

void CGRenderPassDecals::Render(CGRenderer*, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (CGDecalRenderer* decals = GetCurrentDecalRenderer(); decals != nullptr)
        decals->RenderDecals(raw, viewport);
}

ErrCode CGRenderPassTransparents::CreateResources()
{
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    SetListPreset(kListTransparents, 0, 1, 7, binding);
    for (u32 list : {kListDynamicTransparents, kListTransparentsNoDepthTest, kListTransparentsTimed})
        SetListPreset(list, 2, 1, 7, binding);
    if (const ErrCode code = m_resolve.Create(); code != kOk)
    {
        ReportError(code, kLogError);
        if (const ErrCode release = m_resolve.Release(); release != kOk)
            ReportError(release, kLogError);
    }
    return kOk;
}

ErrCode CGRenderPassTransparents::ReleaseResources()
{
    if (const ErrCode code = m_resolve.Release(); code != kOk)
        return code;
    return CGRenderPass::ReleaseResources();
}

void CGRenderPassTransparents::Begin(CGRenderer* renderer, CGRawInterface* raw, u32 viewport)
{
    CopyViewProjections(renderer, viewport, &binding);
    CGRenderPass::Begin(renderer, raw, viewport);
}

void CGRenderPassTransparents::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface*, u32 viewport)
{
    if (!CanDraw(raw))
        return;
    raw->ForgetPixelShaderResources();
    BeginSet(renderer, raw, viewport, &binding);
    if (CGDecalRenderer* decals = GetCurrentDecalRenderer(); decals != nullptr)
        decals->RenderEmissiveDecals(raw, viewport);
    raw->SetRasterizerState(0, 0);
    raw->SetDepthStencilState(IsVRTemporalResolve() ? 10 : 1);
    DrawLists(renderer, raw, viewport, {kListTransparents});
    raw->SetRasterizerState(2, 0);
    RenderDrawData(renderer, raw, kListDynamicTransparents, viewport);
    if (renderer != nullptr && renderer->GetDrawListCount(kListTransparentsTimed, viewport) != 0)
        RenderDrawData(renderer, raw, kListTransparentsTimed, viewport);
    raw->SetDepthStencilState(IsVRTemporalResolve() ? 8 : 0);
    raw->SetBlendState(11);
    RenderDrawData(renderer, raw, kListTransparentsNoDepthTest, viewport);
    // The in-world UI: lists 1, 2 and 0 of the view.
    if (CGUIRenderer* ui = GetCurrentUIRenderer(); ui != nullptr)
        for (const u32 list : {1u, 2u, 0u})
            ui->DrawList(raw, viewport, list);
    binding.End(raw);
    m_resolve.Resolve(renderer, raw, viewport);
}
} // namespace NZyrEngine
