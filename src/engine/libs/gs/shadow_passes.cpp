// The two shadow passes: the local lights' maps once a frame, the cascades per viewport. The shadow system
// chooses the lights, slots and cascade matrices and filters each map; these passes bind, cull and draw.

#include "gs/draw_list_loops.h"
#include "gs/draw_lists.h"
#include "gs/gpu_particle_manager.h"
#include "gs/raw_interface.h"
#include "gs/render_passes.h"
#include "gs/render_target_pool.h"
#include "gs/render_views.h"
#include "gs/renderer.h"
#include "gs/scene_services.h"
#include "gs/shadow_system.h"
#include "numerics/frustum.h"
#include "numerics/geometry.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
// Shared by both passes and replaced as a whole by SetShadowPassHooks; each callback is tested for
// null before it is called.
SGShadowPassHooks g_shadowPassHooks;

// Draw lists of the shadow passes.
constexpr u32 kListShadowGeometry = 37;
constexpr u32 kListShadowInstanced = 38;
constexpr u32 kListShadowDynamics = 39;
// The cascade lists must stay consecutive from 30 to 34, because CreateResources walks them as a
// range. Set 0 draws lists 30 and 31, any other set 33 and 34, and list 32 serves all sets.
constexpr u32 kListCascadeGeometry = 30;
constexpr u32 kListCascadeInstanced = 31;
constexpr u32 kListCascadeDynamics = 32;
constexpr u32 kListCascadeGeometry2 = 33;
constexpr u32 kListCascadeInstanced2 = 34;
// Blend state without colour writes; rasterizers: culling back faces, and the same without depth clipping.
constexpr u32 kBlendNoColour = 16;
constexpr u32 kRasterizerDefault = 0;
constexpr u32 kRasterizerNoDepthClip = 3;
constexpr u32 kDepthWriteLess = 2;
// Where the per-map constants carry the map's matrix, render view and the "shadow map" marker.
constexpr u32 kShadowConstantMatrix = 64;
// Byte offsets into the pass constants: the view takes bytes 16 to 19, the marker 20 to 23, and
// the matrix starts at 64, so the three writes do not overlap.
constexpr u32 kShadowConstantView = 16;
constexpr u32 kShadowConstantMarker = 20;
constexpr u32 kPassCentreEye = 2;

// Reads a float at a byte offset into the light's record. memcpy avoids any alignment demand on
// the offset, and a light without a record yields 0.
f32 RecordF32(const CGLightInstance* light, u64 offset)
{
    f32 value = 0.0f;
    if (light->record != nullptr)
        std::memcpy(&value, light->record + offset, sizeof value);
    return value;
}

// A light draws a map when it was submitted this frame, is not faded out and holds a slot.
bool CastsThisFrame(const CGLightInstance* light)
{
    // The slot is not tested here. Callers check shadowSlot for a negative value themselves before
    // they convert it to an unsigned index.
    return light != nullptr && (light->flags & kLightInstanceSubmitted) != 0 && light->shadowFade > 0.0f;
}

// The binding both passes draw their maps through: the depth map alone, written, cleared to 1, the constants
// uploaded by the pass itself.
ErrCode CreateMapBinding(CGRenderTargetSet* set, const char* depthName, const char* passName)
{
    SGRenderTargetDesc desc;
    const CSymbol64 depth(CSymbol64::HashString(depthName));
    desc.colour[0] = depth;
    desc.depth = depth;
    desc.clearMode = kClearDepth | kClearStencil;
    for (auto& colour : desc.clearColour)
        for (f32& c : colour)
            c = 1.0f;
    desc.clearDepth = 1.0f;
    // RefreshMapConstants writes the matrix and view of each map, so the binding must not upload
    // its own constants.
    desc.flags &= ~(0x1u | 0x2u | kTargetUploadConstants);
    return set->Create(desc, GetCurrentRenderTargetPool(), passName);
}

// With the map cleared to 1, the less comparison together with depth writes leaves the nearest
// caster's depth in each texel.
void CreateMapDepthState(CGDepthStencilState* state)
{
    SGDepthStencilDesc depth;
    depth.depthTest = 1;
    depth.depthWrite = 1;
    depth.depthComparison = kCompareLess;
    depth.stencilMode = kStencilOff;
    state->Create(depth);
}

// The binding's fresh constants with the map's matrix and render view, uploaded and bound for drawing.
void RefreshMapConstants(CGRenderTargetSet* set, u8* staging, const CGBuffer& buffer, CGRawInterface* raw,
                         const CMatrix44& matrix, i32 view)
{
    // Starts from the binding's own constants and overwrites three fields, so it has to run after
    // Begin and before the draws. Both passes reuse one buffer for all their maps; the discarding
    // map gives each upload new storage, so draws already recorded keep the values they were
    // issued with.
    std::memcpy(staging, set->GetPassConstants(), kPassConstantBytes);
    std::memcpy(staging + kShadowConstantMatrix, matrix.m, sizeof matrix.m);
    const i32 marker = 1;
    std::memcpy(staging + kShadowConstantView, &view, 4);
    std::memcpy(staging + kShadowConstantMarker, &marker, 4);
    if (void* mapped = buffer.MapDiscard(); mapped != nullptr)
    {
        std::memcpy(mapped, staging, kPassConstantBytes);
        buffer.Unmap();
    }
    buffer.BindConstantBuffer(raw, kPassConstantStages);
}

// The translation sits in elements 12 to 14 of the camera matrix. Without a matrix the position
// falls back to the origin.
CVector3 CameraPosition(CGRenderer* renderer, u32 viewport)
{
    const CMatrix44* camera = renderer->GetCameraMatrix(viewport, kPassCentreEye);
    return camera != nullptr ? CVector3{camera->m[12], camera->m[13], camera->m[14]} : CVector3{0.0f, 0.0f, 0.0f};
}

// Sets bit i of the words for every cull record whose box the cascade's frustum holds (the near plane ignored:
// casters in front of the light's near plane still throw shadows, the rasterizer does not clip them).
void TestCascadeVisibility(CGRenderer* renderer, const CMatrix44& viewProjection, CArray<u64>* words)
{
    // One bit per record, rounded up to whole words: 130 records need (130 + 63) / 64 = 3 words.
    // Record 70 is bit 6 of word 1.
    const u64 records = renderer->GetCullRecordCount();
    const u64 wordCount = (records + 63) / 64;
    while (words->Count() < wordCount)
        words->Add(u64{0});
    // The array grows but does not shrink, so all its words are cleared, including those past the
    // current record count. Otherwise bits from the previous cascade would remain set.
    for (u64 w = 0; w < words->Count(); ++w)
        (*words)[w] = 0;
    CFrustum frustum;
    frustum.SetFromMatrix(viewProjection, false);
    const f32* boxes = renderer->GetCullRecords();
    for (u64 i = 0; i < records; ++i)
    {
        // Each record is six consecutive floats, two corners of three.
        const f32* b = boxes + i * 6;
        const CAabb box{{b[0], b[1], b[2]}, {b[3], b[4], b[5]}};
        // The 64-bit literal is needed because the shift goes up to 63.
        if (frustum.TestBoxNoNear(box) != 0)
            (*words)[i / 64] |= 1ull << (i % 64);
    }
}
} // namespace

// Copies the structure, so the caller need not keep it, but whatever the argument pointer refers
// to must stay valid for as long as the hooks are installed.
void SetShadowPassHooks(const SGShadowPassHooks& hooks)
{
    g_shadowPassHooks = hooks;
}

ErrCode CGRenderPassShadows::CreateResources()
{
    // The base class goes first and any failure ends the setup. The list presets come last because
    // they refer to the binding created above them.
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    flags |= kPassUsesAsyncContext;
    if (const ErrCode code = CreateMapBinding(&m_shadowBinding, "k_shadow_depth_map0", name); code != kOk)
        return code;
    m_constants.CreateConstantBuffer(kPassConstantBytes, 1, 0, kPassConstantSlot, m_staging, "Shadow Pass");
    CreateMapDepthState(&m_depthState);
    for (u32 list : {kListShadowGeometry, kListShadowInstanced, kListShadowDynamics})
        SetListPreset(list, kRasterizerDefault, kDepthWriteLess, 0, m_shadowBinding);
    return kOk;
}

// Runs all the releases even if one fails, then reports the binding's error in preference to the
// base class's.
ErrCode CGRenderPassShadows::ReleaseResources()
{
    m_depthState.Release();
    const ErrCode code = m_shadowBinding.Release();
    m_constants.Release();
    const ErrCode base = CGRenderPass::ReleaseResources();
    return code != kOk ? code : base;
}

// Every render view of the frame with its matrix: the submitted local lights' slots, every cascade of the
// submitted cascade lights in every viewport, every viewport's camera.
void CGRenderPassShadows::HandOverRenderViews(CGRenderer* renderer, CGRawInterface* raw)
{
    CGShadowSystem* shadows = GetCurrentShadowSystem();
    // Parallel arrays: entry i of one belongs to entry i of the other, so each push to views needs
    // its push to matrices. The reserve is just a capacity hint, since slots and matrices that are
    // absent are skipped.
    std::vector<u32> views;
    std::vector<CMatrix44> matrices;
    views.reserve(GetRenderViewCount());
    matrices.reserve(GetRenderViewCount());
    const u32 viewports = GetViewportCount();
    if (shadows != nullptr)
    {
        for (u32 i = 0; i < shadows->GetFrameLocalCount(); ++i)
        {
            const CGLightInstance* light = shadows->GetFrameLocalLight(i);
            if (!CastsThisFrame(light) || light->shadowSlot < 0)
                continue;
            // A local light's render view index is its slot number, the same value that Render
            // passes to the constants and the draw lists.
            views.push_back(static_cast<u32>(light->shadowSlot));
            matrices.push_back(light->viewProjection);
        }
        for (u32 i = 0; i < shadows->GetFrameCascadeCount(); ++i)
        {
            const CGLightInstance* light = shadows->GetFrameCascadeLight(i);
            if (!CastsThisFrame(light) || light->shadowSlot < 0)
                continue;
            // For a cascade light the slot is the set index. GetCascadeViewIndex combines it with
            // viewport and cascade, and the cascade pass uses the same call for its constants, so
            // both name the same view.
            const u32 set = static_cast<u32>(light->shadowSlot);
            for (u32 v = 0; v < viewports; ++v)
                for (u32 c = 0; c < kCascadesPerLight; ++c)
                    if (const CMatrix44* matrix = shadows->GetCascadeMatrix(v, set, c); matrix != nullptr)
                    {
                        views.push_back(GetCascadeViewIndex(v, set, c));
                        matrices.push_back(*matrix);
                    }
        }
    }
    for (u32 v = 0; v < viewports; ++v)
        if (const CMatrix44* matrix = renderer->GetViewProjectionMatrix(v, kPassCentreEye); matrix != nullptr)
        {
            views.push_back(GetViewportMainViewIndex(v));
            matrices.push_back(*matrix);
        }
    // The culling and the hook receive the same list, so it must be complete before either call.
    if (CGSceneServices* services = GetCurrentSceneServices(); services != nullptr)
        services->CullDynamicInstances(raw, static_cast<u32>(views.size()), views.data(), matrices.data());
    const SGShadowPassHooks& hooks = g_shadowPassHooks;
    if (hooks.renderViews != nullptr)
        hooks.renderViews(hooks.argument, static_cast<u32>(views.size()), views.data(), matrices.data());
    // View 0's particle cascade step runs here, before the viewports; the cascade pass runs it for the others.
    if (hooks.particleCascadeStep != nullptr)
        hooks.particleCascadeStep(hooks.argument, 0, CameraPosition(renderer, 0));
}

void CGRenderPassShadows::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async, u32)
{
    m_async = async;
    m_drawn = 0;
    if (renderer == nullptr)
        return;
    // Comes before the checks below, so the views are handed over even when no shadow map can be
    // drawn this frame.
    HandOverRenderViews(renderer, raw);
    CGShadowSystem* shadows = GetCurrentShadowSystem();
    if (shadows == nullptr || raw == nullptr || !m_shadowBinding.IsCreated())
        return;
    u64 outputWidth = 0;
    u64 outputHeight = 0;
    renderer->GetOutputSize(&outputWidth, &outputHeight);
    for (u32 i = 0; i < shadows->GetFrameLocalCount(); ++i)
    {
        CGLightInstance* light = shadows->GetFrameLocalLight(i);
        if (!CastsThisFrame(light) || light->shadowSlot < 0)
            continue;
        const u32 slot = static_cast<u32>(light->shadowSlot);
        // All local lights draw into this one depth map, so each light must finish its draws and
        // its filtering before the next Begin clears it.
        m_shadowBinding.Begin(raw, 0, outputWidth, outputHeight);
        // Set after Begin, because a light may use less of the map than the whole: the viewport is
        // derived from its shadowSize.
        raw->SetViewport(0, 0, ShadowMapViewportSize(m_shadowBinding.GetWidth(), light->shadowSize),
                         ShadowMapViewportSize(m_shadowBinding.GetHeight(), light->shadowSize), 0.0f, 1.0f);
        RefreshMapConstants(&m_shadowBinding, m_staging, m_constants, raw, light->viewProjection,
                            static_cast<i32>(slot));
        raw->SetRasterizerState(kRasterizerDefault, 0);
        m_depthState.Bind(raw);
        raw->SetBlendState(kBlendNoColour);
        raw->ForgetPixelShaderResources();
        for (u32 list : {kListShadowGeometry, kListShadowDynamics, kListShadowInstanced})
            RenderShadowDrawData(renderer, raw, list, slot);
        // Ends the binding before filtering, so the depth map is no longer a render target when
        // the filter reads it.
        m_shadowBinding.End(raw);
        // A light without a record passes 0 for blur width, near and far, since RecordF32 returns
        // 0 there.
        shadows->FilterLocalMap(raw, async, slot, RecordF32(light, kLightShadowBlurWidth), light->shadowSize,
                                RecordF32(light, kLightShadowNear) + RecordF32(light, kLightGpuValues),
                                RecordF32(light, kLightShadowFar));
        ++m_drawn;
    }
}

ErrCode CGRenderPassCascadeShadows::CreateResources()
{
    // One visibility array per possible viewport, owned by this pass. Looping up to the count
    // rather than adding a fixed number means a repeated call adds no duplicates.
    while (m_visibility.Count() < GetMaxViewportCount())
        m_visibility.Add(new CArray<u64>(32));
    if (const ErrCode code = CGRenderPass::CreateResources(); code != kOk)
        return code;
    flags |= kPassUsesAsyncContext;
    if (const ErrCode code = CreateMapBinding(&m_cascadeBinding, "k_cascade_depth_map0", name); code != kOk)
        return code;
    m_constants.CreateConstantBuffer(kPassConstantBytes, 1, 0, kPassConstantSlot, m_staging, "Cascade Shadow Pass");
    CreateMapDepthState(&m_depthState);
    // Unlike the local lists, these draw without depth clipping, so casters in front of the
    // light's near plane still reach the map. TestCascadeVisibility ignores that plane for the
    // same reason, and the two have to stay in step.
    for (u32 list = kListCascadeGeometry; list <= kListCascadeInstanced2; ++list)
        SetListPreset(list, kRasterizerNoDepthClip, kDepthWriteLess, 0, m_cascadeBinding);
    return kOk;
}

ErrCode CGRenderPassCascadeShadows::ReleaseResources()
{
    m_depthState.Release();
    const ErrCode code = m_cascadeBinding.Release();
    m_constants.Release();
    for (CArray<u64>* words : m_visibility)
        delete words;
    // Drops the pointers just deleted, so a later CreateResources allocates new arrays and Render
    // finds no viewport to draw in the meantime.
    m_visibility.Clear();
    const ErrCode base = CGRenderPass::ReleaseResources();
    return code != kOk ? code : base;
}

void CGRenderPassCascadeShadows::Render(CGRenderer* renderer, CGRawInterface* raw, CGRawInterface* async,
                                        u32 viewport)
{
    m_async = async;
    m_drawn = 0;
    if (renderer == nullptr)
        return;
    const SGShadowPassHooks& hooks = g_shadowPassHooks;
    // Viewport 0 is left out because the local shadow pass has already run its step; running it
    // again here would do it twice in a frame.
    if (viewport != 0 && hooks.particleCascadeStep != nullptr)
        hooks.particleCascadeStep(hooks.argument, viewport, CameraPosition(renderer, viewport));
    CGShadowSystem* shadows = GetCurrentShadowSystem();
    if (shadows == nullptr)
        return;
    // The cascades of all lights are set up before the constants are uploaded and before any
    // matrix is fetched below. Both steps precede the drawing checks, so they run even if nothing
    // is drawn.
    for (u32 i = 0; i < shadows->GetFrameCascadeCount(); ++i)
        shadows->SetupCascades(viewport, shadows->GetFrameCascadeLight(i));
    shadows->UploadViewConstants(raw, viewport);
    if (raw == nullptr || !m_cascadeBinding.IsCreated() || viewport >= m_visibility.Count())
        return;
    const u32 cascades = CGShadowSystem::GetCascadeCount(viewport);
    u64 outputWidth = 0;
    u64 outputHeight = 0;
    renderer->GetOutputSize(&outputWidth, &outputHeight);
    // Scratch space refilled for each cascade, so its bits hold just until the next
    // TestCascadeVisibility call.
    CArray<u64>* words = m_visibility[viewport];
    for (u32 i = 0; i < shadows->GetFrameCascadeCount(); ++i)
    {
        const CGLightInstance* light = shadows->GetFrameCascadeLight(i);
        if (light == nullptr || light->shadowSlot < 0)
            continue;
        const u32 set = static_cast<u32>(light->shadowSlot);
        const u32 geometry = set == 0 ? kListCascadeGeometry : kListCascadeGeometry2;
        const u32 instanced = set == 0 ? kListCascadeInstanced : kListCascadeInstanced2;
        for (u32 c = 0; c < cascades; ++c)
        {
            const CMatrix44* matrix = shadows->GetCascadeMatrix(viewport, set, c);
            if (matrix == nullptr)
                continue;
            // The test depends on the cascade index alone, so a kept cascade is skipped for every
            // light. Neither Begin nor the filter runs for it, and it is not counted in m_drawn.
            if (shadows->IsCascadeRefreshed(c) == 0)
            {
                // A cascade kept from an earlier frame is not drawn; the GPU particle casters marked for shadow
                // updates are binned for it again.
                if (CGGPUParticleManager* particles = GetGPUParticleManager(); particles != nullptr)
                    particles->UpdateShadowCasters(*matrix);
                continue;
            }
            // Has to precede the two RenderCascadeDrawData calls, which read these bits; the
            // instanced draw takes set and cascade indexes instead.
            TestCascadeVisibility(renderer, *matrix, words);
            m_cascadeBinding.Begin(raw, viewport, outputWidth, outputHeight);
            raw->SetRasterizerState(kRasterizerNoDepthClip, 0);
            m_depthState.Bind(raw);
            raw->SetBlendState(kBlendNoColour);
            RefreshMapConstants(&m_cascadeBinding, m_staging, m_constants, raw, *matrix,
                                static_cast<i32>(GetCascadeViewIndex(viewport, set, c)));
            raw->ForgetPixelShaderResources();
            RenderCascadeDrawData(renderer, raw, geometry, viewport, words->Data(), words->Count());
            RenderCascadeDrawData(renderer, raw, kListCascadeDynamics, viewport, words->Data(), words->Count());
            RenderCascadeInstances(renderer, raw, instanced, viewport, set, c);
            // The GPU particles that cast shadows and reach the cascade, facing the light, into its viewport.
            if (CGGPUParticleManager* particles = GetGPUParticleManager(); particles != nullptr)
            {
                SGParticleDrawView cascadeView;
                cascadeView.viewProjection = *matrix;
                cascadeView.viewport = viewport;
                const f32 length = Length(light->localDirection);
                // Scales the direction to unit length, so (0, -2, 0) becomes (0, -1, 0). A length
                // near zero would blow up in the division, so straight down stands in for it.
                const CVector3 towards =
                    length > 1e-6f ? light->localDirection * (1.0f / length) : CVector3{0.0f, -1.0f, 0.0f};
                CVector3 forward;
                // The particles use just right and up; forward is there because the function
                // returns a full basis.
                MakeBasisFromDirection(towards, &cascadeView.right, &cascadeView.up, &forward);
                const SGParticleRect boundViewport{};
                particles->RenderShadowCasters(&cascadeView, &boundViewport, 1);
            }
            m_cascadeBinding.End(raw);
            // The cascades share one depth map too, so each is filtered after End and before the
            // next Begin clears it.
            shadows->FilterCascadeMap(raw, async, viewport, c, set, RecordF32(light, kLightShadowBlurWidth), 0);
            ++m_drawn;
        }
    }
}
} // namespace NZyrEngine
