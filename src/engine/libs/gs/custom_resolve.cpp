/*
 * Turns the main pass's colour target into the single resolve map, view by view. Create looks up
 * the pool's targets by name, loads a pixel shader for each MSAA level and variant, and makes the
 * constant buffers. Resolve then either draws a full-screen pass that can blend in the view's
 * previous frame, or falls back to a plain copy or hardware resolve when the setting is off or
 * Create has not succeeded. The size and frame number remembered for each view link one Resolve
 * call to the next.
 */
#include "gs/custom_resolve.h"

#include "gs/engine_formats.h"
#include "gs/predefined_states.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/renderer.h"
#include "gs/viewport_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u8 kResolveConstantSlot = 3;
constexpr u8 kMaskConstantSlot = 4;
constexpr u32 kMaskConstantBytes = 12;
constexpr u32 kTriangleList = 4;
constexpr u32 kResolveInputs = 5;

CGRenderTexture* FindTexture(const CGRenderTargetPool* pool, const char* name)
{
    // A null pool gives null, as the callers test the texture and not the pool.
    return pool != nullptr ? pool->FindRenderTexture(CSymbol64(CSymbol64::HashString(name))) : nullptr;
}

// The caller releases the resource returned; a null view gives null.
IGsResource* ResourceOf(IGsView* view)
{
    IGsResource* resource = nullptr;
    if (view != nullptr)
        view->GetResource(&resource);
    return resource;
}
} // namespace

// Level 1 with variant 1 gives "customresolve_ps_msaa2x_temporal". Values above 2 are treated as
// 2, and a name longer than the capacity is cut off.
void ResolveShaderName(u32 msaaLevel, u32 variant, char* out, u64 capacity)
{
    constexpr const char* kMsaa[kResolveMsaaLevels] = {"", "_msaa2x", "_msaa4x"};
    constexpr const char* kVariant[kResolveVariants] = {"", "_temporal", "_temporal_novelocity_multires"};
    std::snprintf(out, capacity, "customresolve_ps%s%s", kMsaa[std::min(msaaLevel, 2u)],
                  kVariant[std::min(variant, 2u)]);
}

CGCustomResolve::~CGCustomResolve()
{
    // A destructor has no way to return the error, so it is logged.
    if (const ErrCode code = Release(); code != kOk)
        ReportError(code, kLogError);
}

ErrCode CGCustomResolve::Create()
{
    // Releasing first lets Create be called again on a live object, and leaves m_created false
    // until the last step. If a later step fails, Resolve still works through its copy path,
    // because the targets are looked up before anything is loaded.
    if (const ErrCode code = Release(); code != kOk)
        return code;
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    // These pointers are borrowed from the pool and Release leaves them alone. Resolve does
    // nothing without the main and resolve maps; the other targets may be null.
    m_main = FindTexture(pool, "k_main_pass_map");
    m_resolve = FindTexture(pool, "k_resolve_map");
    m_velocity = FindTexture(pool, "k_velocity_map");
    for (u32 v = 0; v < kViews; ++v)
    {
        char name[32];
        std::snprintf(name, sizeof name, "k_prev_frame_map%u", v);
        m_history[v] = FindTexture(pool, name);
        m_lastFrame[v] = -1;
        m_lastSize[v][0] = m_lastSize[v][1] = 0;
    }
    // This is the address of the slot, not the view in it, so Resolve reads whatever view the slot
    // holds at that moment.
    m_exposure = pool != nullptr ? pool->FindBufferSlot(ZYR_SYM("k_exposure_buffer")) : nullptr;
    m_depth = pool != nullptr ? pool->FindDepthTarget(ZYR_SYM("k_non_msaa_depth")) : nullptr;

    const std::pair<CGStandaloneShader*, const char*> vertex[3] = {
        {&m_fullScreenVs, "dof_vs"}, {&m_innerMaskVs, "multiresinnermask_vs"}, {&m_maskVs, "multiresmask_vs"}};
    for (const auto& [shader, name] : vertex)
        if (const ErrCode code = shader->Load(name, EGsStage::Vertex); code != kOk)
            return code;
    for (u32 m = 0; m < kResolveMsaaLevels; ++m)
        for (u32 variant = 0; variant < kResolveVariants; ++variant)
        {
            char name[64];
            ResolveShaderName(m, variant, name, sizeof name);
            if (const ErrCode code = m_pixel[m][variant].Load(name, EGsStage::Pixel); code != kOk)
                return code;
        }
    m_constants.CreateConstantBuffer(sizeof(SGResolveConstants), 1, 0, kResolveConstantSlot, nullptr,
                                     "Resolve Constant Buffer");
    m_maskConstants.CreateConstantBuffer(kMaskConstantBytes, 1, 0, kMaskConstantSlot, nullptr, "Multi-Res Mask CB");
    if (m_constants.buffer == nullptr || m_maskConstants.buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Custom resolve: the constant buffers could not be made");
    m_created = true;
    return kOk;
}

ErrCode CGCustomResolve::Release()
{
    m_created = false;
    ErrCode result = kOk;
    // The first error becomes the result and later ones are only logged, so one failure does not
    // stop the remaining releases.
    const auto keep = [&result](ErrCode code) {
        if (code != kOk && result == kOk)
            result = code;
        else if (code != kOk)
            ReportError(code, kLogError);
    };
    keep(m_fullScreenVs.Release());
    keep(m_innerMaskVs.Release());
    keep(m_maskVs.Release());
    for (auto& level : m_pixel)
        for (CGStandaloneShader& shader : level)
            keep(shader.Release());
    m_constants.Release();
    m_maskConstants.Release();
    return result;
}

void CGCustomResolve::Resolve(CGRenderer* renderer, CGRawInterface* raw, u32 view)
{
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    if (renderer == nullptr || raw == nullptr || raw->context == nullptr || pool == nullptr || view >= kViews ||
        m_main == nullptr || m_resolve == nullptr)
        return;
    // The output size is capped at 16384 before it is narrowed to i32, and the result is raised to
    // at least 1 because the size ratios below divide by it.
    const SGSize size = GetViewportRenderSize(
        view, {static_cast<i32>(std::min<u64>(pool->GetOutputWidth(), 16384)),
               static_cast<i32>(std::min<u64>(pool->GetOutputHeight(), 16384))});
    const u32 width = static_cast<u32>(std::max(size.width, 1));
    const u32 height = static_cast<u32>(std::max(size.height, 1));
    // The test for frame 0 is needed as well: Create stores -1 as the last frame, which is exactly
    // frame - 1 in frame 0 and would pass for a resolve in the frame before.
    const i64 frame = static_cast<i64>(renderer->GetFrameCounter());
    // A view not resolved in the frame before keeps no history scale.
    if (frame == 0 || m_lastFrame[view] != frame - 1)
    {
        // Equal sizes make the ratio sent to the shader 1.
        m_lastSize[view][0] = width;
        m_lastSize[view][1] = height;
    }
    const SRenderSettings& settings = GetRenderSettings();
    if (settings.customResolve != 0 && m_created)
    {
        // A history reset in one view turns temporal blending off for whichever view is being
        // resolved, not just for the view that was reset.
        bool reset = false;
        for (u32 v = 0; v < renderer->GetViewCount(); ++v)
            reset = reset || renderer->GetViewHistoryReset(v);
        const bool temporal = !reset && settings.temporalAA != 0;
        m_lastTemporal = temporal;
        // The sample count index picks the shader built for that MSAA level and is capped at the
        // last one loaded.
        const u32 level = std::min(m_main->sampleCountIndex, kResolveMsaaLevels - 1);
        raw->ClearRenderTargets(2);
        raw->SetVertexShader(m_fullScreenVs.GetVertex());
        raw->SetPixelShader(m_pixel[level][temporal ? kResolveTemporal : kResolvePlain].GetShader());
        raw->ClearInputAssembler();
        raw->SetPrimitiveTopology(kTriangleList);
        raw->SetBlendState(0);
        raw->SetDepthStencilState(0);
        raw->SetRasterizerState(2, 0);
        raw->SetRenderTarget(m_resolve->mainView);
        raw->SetViewport(0, 0, width, height, 0.0f, 1.0f);

        m_values.size[0] = static_cast<f32>(width);
        m_values.size[1] = static_cast<f32>(height);
        // Ratio of the previous size to the current one: a view that grew from 960 to 1920 pixels
        // wide sends 0.5.
        m_values.lastOverCurrent[0] = static_cast<f32>(m_lastSize[view][0]) / static_cast<f32>(width);
        m_values.lastOverCurrent[1] = static_cast<f32>(m_lastSize[view][1]) / static_cast<f32>(height);
        m_values.historyWeight = settings.resolveHistoryWeight;
        m_values.blendMax = settings.resolveBlendMax;
        m_values.historyWeightMax = settings.resolveHistoryWeightMax;
        if (void* mapped = m_constants.MapDiscard(); mapped != nullptr)
        {
            std::memcpy(mapped, &m_values, sizeof m_values);
            m_constants.Unmap();
        }
        // The position in this array is the shader's texture slot, so a missing target leaves a
        // null entry rather than moving the later ones down.
        IGsView* inputs[kResolveInputs] = {m_main->shaderResourceView,
                                           m_history[view] != nullptr ? m_history[view]->shaderResourceView : nullptr,
                                           m_velocity != nullptr ? m_velocity->GetShaderReadableView() : nullptr,
                                           m_depth != nullptr ? m_depth->shaderResourceView : nullptr,
                                           m_exposure != nullptr ? *m_exposure : nullptr};
        raw->SetShaderResourceArray(EGsStage::Pixel, 0, kResolveInputs, inputs);
        raw->SetPixelSamplers(0, gSamplerLinearClamp);
        if (SGViewData* data = renderer->GetViewData(view); data != nullptr)
            data->constantBuffer.BindConstantBuffer(raw, kStageBitPixel);
        m_constants.BindConstantBuffer(raw, kStageBitPixel);
        // Three vertices without any vertex buffer: the input assembler was cleared above, so the
        // vertex shader has to make the positions itself.
        raw->Draw(3);

        // The history map was bound as an input for the draw and is the destination of the copy
        // below, so bindings are dropped first.
        raw->ForgetPixelShaderResources();
        raw->ClearShaderResources(EGsStage::Pixel, 4);
        raw->ClearRenderTargets(1);
        raw->ClearInputAssembler();
        raw->InvalidateStateCache();
        // Tests the setting and not the temporal flag, so a frame drawn without blending after a
        // reset still fills the history for the next one.
        if (settings.temporalAA != 0 && m_history[view] != nullptr)
            raw->CopyViewResource(m_history[view]->mainView, m_resolve->mainView);
    }
    else
    {
        IGsResource* source = ResourceOf(m_main->mainView);
        IGsResource* destination = ResourceOf(m_resolve->mainView);
        if (source != nullptr && destination != nullptr)
        {
            // CopyResource needs equal sample counts on both sides, so a multisampled main map
            // goes through ResolveSubresource instead.
            if (IsMsaaEnabled() && m_main->sampleCountIndex != 0)
                raw->context->ResolveSubresource(destination, 0, source, 0, GetEngineFormatDevice(m_main->format));
            else
                raw->context->CopyResource(destination, source);
        }
        // Gives back the references ResourceOf took, including when only one of the two was found.
        SafeRelease(&source);
        SafeRelease(&destination);
    }
    // Recorded on both paths and after the ratios were computed; storing the size earlier would
    // make each ratio 1.
    m_lastSize[view][0] = width;
    m_lastSize[view][1] = height;
    m_lastFrame[view] = frame;
}
} // namespace NZyrEngine
