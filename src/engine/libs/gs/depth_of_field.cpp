/*
 * Renders depth of field as a chain of full-screen passes, with two compute passes for the near
 * mask. Create looks up the shared targets and loads every shader variant up front; Render then
 * picks variants by MSAA level, alternate effects, fog blur, strength and the full-path setting.
 * Each stage starts in BeginStage, which fills one shared constant buffer and binds the outputs,
 * and ends by unbinding its inputs and outputs so that the next stage can read what was written.
 * Stage order matters, because some targets share textures and later results overwrite earlier
 * ones.
 */
#include "gs/depth_of_field.h"

#include "gs/predefined_states.h"
#include "gs/raw_interface.h"
#include "gs/render_param_values.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/renderer.h"
#include "gs/viewport_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace NZyrEngine
{
namespace
{
constexpr u8 kDofConstantSlot = 3;
// Two u32 and two pairs of floats: 2 * 4 + 4 * 4 = 24. BeginStage asserts that its struct matches.
constexpr u32 kDofConstantBytes = 24;
constexpr const char* kTiers[3] = {"hi", "med", "low"};

// Parameter and frame-constant offsets.
constexpr u32 kParamDofStrength = 1032;
constexpr u32 kParamAltDofStrength = 668;
constexpr u32 kParamAltDofFlags = 704;
constexpr u32 kParamFogColourW = 220;
constexpr u32 kParamFogBlur = 284;
constexpr u32 kParamAltFogColourW = 724;
constexpr u32 kParamAltFogBlur = 788;
constexpr u32 kParamAltFogFlags = 824;
constexpr u32 kParamBokehShape = 1104;
constexpr u32 kFrameDofStrength = 60;
constexpr u32 kFrameAltDofStrength = 324;
constexpr u32 kFrameFogBlur = 320;
constexpr u32 kFrameAltFogBlur = 484;

// A failed release is reported and not returned, so one bad shader does not keep the others
// loaded.
void Unload(CGStandaloneShader& shader)
{
    if (const ErrCode code = shader.Release(); code != kOk)
        ReportError(code, kLogError);
}
} // namespace

// The far-only form wins over alt and fogBlur, which it ignores. Level 2 with both flags turns
// "dofdownscale_ps" into "dofdownscale_ps_msaa4x_altfx_fogblur"; level 0 adds no MSAA suffix.
// These strings have to match the names the shaders are stored under.
void DofStageShaderName(const char* base, u32 msaaLevel, bool alt, bool fogBlur, bool farOnly, char* out, u64 capacity)
{
    char msaa[16] = "";
    if (msaaLevel != 0)
        std::snprintf(msaa, sizeof msaa, "_msaa%ux", msaaLevel == 1 ? 2u : 4u);
    if (farOnly)
        std::snprintf(out, capacity, "%s%s_faronly", base, msaa);
    else
        std::snprintf(out, capacity, "%s%s%s%s", base, msaa, alt ? "_altfx" : "", fogBlur ? "_fogblur" : "");
}

// Shape 3, tier 1, far-only gives "dofgather_ps_03_med_faronly". A tier above 2 is read as "low",
// which keeps the table index in range.
void DofGatherShaderName(u32 shape, u32 tier, bool farOnly, char* out, u64 capacity)
{
    std::snprintf(out, capacity, "dofgather_ps_%02u_%s%s", shape, kTiers[std::min(tier, 2u)], farOnly ? "_faronly" : "");
}

// Both comparisons are strict: exactly 0.6f is medium and exactly 0.3f is low.
u32 DofTierOfStrength(f32 strength)
{
    return strength > 0.6f ? kDofTierHigh : strength > 0.3f ? kDofTierMedium : kDofTierLow;
}

bool IsDepthOfFieldActive()
{
    if (GetRenderSettings().dof == 0)
        return false;
    // These tests read the render parameters, while Render takes strengths and fog blur from the
    // frame constants. Each alternate value counts only while bit 0 of its flags word is set.
    return RenderParamAt<f32>(kParamDofStrength) > 0.0f ||
           (RenderParamAt<f32>(kParamAltDofStrength) > 0.0f && (RenderParamAt<u32>(kParamAltDofFlags) & 1u) != 0) ||
           (RenderParamAt<f32>(kParamFogBlur) > 0.0f && RenderParamAt<f32>(kParamFogColourW) > 0.0f) ||
           (RenderParamAt<f32>(kParamAltFogBlur) > 0.0f && RenderParamAt<f32>(kParamAltFogColourW) > 0.0f &&
            (RenderParamAt<u32>(kParamAltFogFlags) & 1u) != 0);
}

CGDepthOfField::~CGDepthOfField()
{
    Release();
}

ErrCode CGDepthOfField::Create()
{
    // Makes a repeated Create start clean. It also clears m_created, which is set again only at
    // the very end, so after any error Render does nothing.
    Release();
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    // A missing pool gives null and is not an error here; Render and BeginStage test the target
    // pointers before using them.
    const auto find = [pool](const char* name) {
        return pool != nullptr ? pool->FindRenderTexture(CSymbol64(CSymbol64::HashString(name))) : nullptr;
    };
    m_source = find("k_dof_src");
    m_depth = pool != nullptr ? pool->FindDepthTarget(ZYR_SYM("k_solid_transparent_depth")) : nullptr;
    // This is the address of a view pointer, not the view itself. Render dereferences it on each
    // call and so picks up the view the slot holds at that time.
    m_altFx = pool != nullptr ? pool->FindTextureSlot(ZYR_SYM("k_alt_fx_map")) : nullptr;
    m_fogRamp = pool != nullptr ? pool->FindTextureSlot(ZYR_SYM("k_fog_ramp")) : nullptr;
    m_downscaleNear = find("k_dof_downscale_near");
    m_downscaleFar = find("k_dof_downscale_far");
    m_nearMask = find("k_dof_near_mask");
    m_nearMaskTemp = find("k_dof_near_mask_temp");
    m_gatherNear = find("k_dof_gather_near");
    m_gatherFar = find("k_dof_gather_far");
    m_floodNear = find("k_dof_flood_fill_near");
    m_floodFar = find("k_dof_flood_fill_far");
    m_output = find("k_dof");

    if (const ErrCode code = m_vertex.Load("dof_vs", EGsStage::Vertex); code != kOk)
        return code;
    // The longest name built here, a composite or downscale with all suffixes, has 36 characters
    // plus the terminator.
    char name[64];
    // The index order [MSAA level][alternate effects][fog blur] must stay the same as in Render
    // and the getters. That makes 12 variants of each shader, plus one far-only variant per MSAA
    // level.
    for (u32 m = 0; m < 3; ++m)
    {
        for (u32 a = 0; a < 2; ++a)
            for (u32 f = 0; f < 2; ++f)
            {
                DofStageShaderName("dofdownscale_ps", m, a != 0, f != 0, false, name, sizeof name);
                if (const ErrCode code = m_downscale[m][a][f].Load(name, EGsStage::Pixel); code != kOk)
                    return code;
                DofStageShaderName("dofcomposite_ps", m, a != 0, f != 0, false, name, sizeof name);
                if (const ErrCode code = m_composite[m][a][f].Load(name, EGsStage::Pixel); code != kOk)
                    return code;
            }
        DofStageShaderName("dofdownscale_ps", m, false, false, true, name, sizeof name);
        if (const ErrCode code = m_farDownscale[m].Load(name, EGsStage::Pixel); code != kOk)
            return code;
        DofStageShaderName("dofcomposite_ps", m, false, false, true, name, sizeof name);
        if (const ErrCode code = m_farComposite[m].Load(name, EGsStage::Pixel); code != kOk)
            return code;
    }
    const std::pair<CGStandaloneShader*, std::pair<const char*, EGsStage>> others[] = {
        {&m_computeNearMask, {"computenearmask_cs", EGsStage::Compute}},
        {&m_dilateNearMask, {"dilatenearmask_cs", EGsStage::Compute}},
        {&m_nearBlurH, {"nearmaskblur_h_ps", EGsStage::Pixel}},
        {&m_nearBlurV, {"nearmaskblur_v_ps", EGsStage::Pixel}},
        {&m_floodFill[0], {"floodfilldof_ps", EGsStage::Pixel}},
        {&m_floodFill[1], {"floodfilldof_ps_faronly", EGsStage::Pixel}}};
    for (const auto& [shader, what] : others)
        if (const ErrCode code = shader->Load(what.first, what.second); code != kOk)
            return code;
    // Loads 8 * 3 * 2 = 48 variants. The last index is 1 for far-only, which Render selects with
    // "full ? 0 : 1".
    for (u32 s = 0; s < kDofShapes; ++s)
        for (u32 q = 0; q < 3; ++q)
            for (u32 r = 0; r < 2; ++r)
            {
                DofGatherShaderName(s, q, r != 0, name, sizeof name);
                if (const ErrCode code = m_gather[s][q][r].Load(name, EGsStage::Pixel); code != kOk)
                    return code;
            }
    m_constants.CreateConstantBuffer(kDofConstantBytes, 1, 0, kDofConstantSlot, nullptr, "Depth of Field Constants");
    if (m_constants.buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Depth of field: the constant buffer could not be made");
    // Set last, since Render relies on it to mean that all shaders and the constant buffer exist.
    m_created = true;
    return kOk;
}

// Also runs at the start of Create and from the destructor, so it has to cope with a partly loaded
// object. The target pointers came from the pool and are not released here.
void CGDepthOfField::Release()
{
    m_created = false;
    Unload(m_vertex);
    for (auto& level : m_downscale)
        for (auto& alt : level)
            for (CGStandaloneShader& shader : alt)
                Unload(shader);
    for (auto& level : m_composite)
        for (auto& alt : level)
            for (CGStandaloneShader& shader : alt)
                Unload(shader);
    for (u32 m = 0; m < 3; ++m)
    {
        Unload(m_farDownscale[m]);
        Unload(m_farComposite[m]);
    }
    for (auto& shape : m_gather)
        for (auto& tier : shape)
            for (CGStandaloneShader& shader : tier)
                Unload(shader);
    for (CGStandaloneShader* shader :
         {&m_floodFill[0], &m_floodFill[1], &m_computeNearMask, &m_dilateNearMask, &m_nearBlurH, &m_nearBlurV})
        Unload(*shader);
    m_constants.Release();
}

// Works out how much of a target the view covers, by scaling the view's render size from output
// size to target size. Without a pool or target the result is 1x1, and neither side is ever below
// 1.
void CGDepthOfField::Area(u32 view, const CGRenderTexture* target, u32* width, u32* height) const
{
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    *width = 1;
    *height = 1;
    if (pool == nullptr || target == nullptr)
        return;
    // Capped as u64 before the cast, so a huge size cannot turn negative in i32.
    const SGSize output{static_cast<i32>(std::min<u64>(pool->GetOutputWidth(), 16384)),
                        static_cast<i32>(std::min<u64>(pool->GetOutputHeight(), 16384))};
    const SGSize area = ScaleToTarget({static_cast<i32>(target->width), static_cast<i32>(target->height)},
                                      GetViewportRenderSize(view, output), output);
    *width = static_cast<u32>(std::max(area.width, 1));
    *height = static_cast<u32>(std::max(area.height, 1));
}

// The area, constants and viewport come from the first target alone, so a second target should
// have the same size. A null first target gives a 1x1 area and an empty target slot.
void CGDepthOfField::BeginStage(CGRawInterface* raw, u32 view, CGRenderTexture* first, CGRenderTexture* second)
{
    u32 width = 1;
    u32 height = 1;
    Area(view, first, &width, &height);
    const f32 targetWidth = first != nullptr ? static_cast<f32>(std::max<u64>(first->width, 1)) : 1.0f;
    const f32 targetHeight = first != nullptr ? static_cast<f32>(std::max<u64>(first->height, 1)) : 1.0f;
    // The limit is the centre of the last covered texel in 0 to 1 target coordinates. For a 960
    // wide area in a 1920 wide target it is 959.5 / 1920, about 0.4997, and the inverse is 1 /
    // 1920. The field order is the layout the shaders receive.
    struct
    {
        u32 width;
        u32 height;
        f32 limit[2];
        f32 inverse[2];
    } values{width, height, {(width - 0.5f) / targetWidth, (height - 0.5f) / targetHeight},
             {1.0f / targetWidth, 1.0f / targetHeight}};
    static_assert(sizeof values == kDofConstantBytes);
    if (void* mapped = m_constants.MapDiscard(); mapped != nullptr)
    {
        std::memcpy(mapped, &values, sizeof values);
        m_constants.Unmap();
    }
    // Bound to the compute stage as well, because the near mask passes use the same constants.
    m_constants.BindConstantBuffer(raw, kStageBitPixel | kStageBitCompute);
    IGsView* targets[2] = {first != nullptr ? first->mainView : nullptr, second != nullptr ? second->mainView : nullptr};
    raw->context->OMSetRenderTargets(second != nullptr ? 2 : 1, targets, nullptr);
    raw->SetViewport(0, 0, width, height, 0.0f, 1.0f);
}

void CGDepthOfField::Render(CGRawInterface* raw, u32 view)
{
    if (!m_created || raw == nullptr || raw->context == nullptr)
        return;
    // These flags select variants on the full path only; the far-only downscale and composite vary
    // by MSAA level alone.
    const bool alt = FrameConstantAt<u32>(kFrameAltFxPresent) != 0;
    const bool fog = FrameConstantAt<f32>(kFrameFogBlur) > 0.0f || FrameConstantAt<f32>(kFrameAltFogBlur) > 0.0f;
    const u32 msaa = std::min(GetMsaa(), 2u);
    const bool full = GetRenderSettings().dofFullPath != 0;
    const auto srv = [](const CGRenderTexture* texture) {
        return texture != nullptr ? texture->shaderResourceView : nullptr;
    };
    IGsView* depth = m_depth != nullptr ? m_depth->shaderResourceView : nullptr;
    IGsView* altFx = m_altFx != nullptr ? *m_altFx : nullptr;
    IGsView* fogRamp = m_fogRamp != nullptr ? *m_fogRamp : nullptr;

    // The passes draw three vertices with no vertex buffer bound, so the vertex shader has to make
    // its positions without one. This state is set once and serves all the draws below.
    raw->ClearInputAssembler();
    raw->SetPrimitiveTopology(4);
    raw->SetBlendState(0);
    raw->SetDepthStencilState(0);
    raw->SetRasterizerState(2, 0);
    raw->ClearRenderTargets(8);
    raw->SetVertexShader(m_vertex.GetVertex());

    // Downscale into the far and near layers.
    m_last.downscale = full ? m_downscale[msaa][alt ? 1 : 0][fog ? 1 : 0].GetShader() : m_farDownscale[msaa].GetShader();
    // Far is output 0 and near is output 1, here and in the gather and flood fill. The input
    // arrays further down list near first.
    BeginStage(raw, view, m_downscaleFar, m_downscaleNear);
    raw->SetPixelShader(m_last.downscale);
    IGsView* downscaleInputs[4] = {srv(m_source), depth, altFx, fogRamp};
    raw->SetShaderResourceArray(EGsStage::Pixel, 0, 4, downscaleInputs);
    raw->SetPixelSamplers(0, gSamplerLinearBorder);
    raw->Draw(3);
    // Inputs and outputs are unbound after each stage because Direct3D 11 does not let a resource
    // be read while it is bound for writing.
    raw->ClearShaderResources(EGsStage::Pixel, 4);
    raw->ClearRenderTargets(2);

    // The near mask: coverage of the near layer, dilated, then blurred both ways.
    m_last.nearMask = full;
    if (full && m_nearMask != nullptr && m_nearMaskTemp != nullptr && m_downscaleNear != nullptr)
    {
        u32 nearWidth = 1, nearHeight = 1, maskWidth = 1, maskHeight = 1;
        Area(view, m_downscaleNear, &nearWidth, &nearHeight);
        Area(view, m_nearMaskTemp, &maskWidth, &maskHeight);
        // Called here for the constants of the mask area. The target it binds is removed at once,
        // since the compute shader writes the same texture through its unordered access view.
        BeginStage(raw, view, m_nearMaskTemp, nullptr);
        raw->ClearRenderTargets(1);
        raw->SetComputeShader(m_computeNearMask.GetShader());
        raw->SetComputeShaderResource(0, srv(m_downscaleNear));
        raw->SetComputeUAV(0, m_nearMaskTemp->unorderedAccessView);
        // Group counts round up so that a partial block at the edge is covered: a width of 960
        // gives 60 groups and 961 gives 61. The dilation below does the same with blocks of 8.
        raw->Dispatch((nearWidth + 15) / 16, (nearHeight + 15) / 16, 1);
        // The temporary mask changes from output to input for the dilation, so its write binding
        // has to go first.
        raw->SetComputeShaderResource(0, nullptr);
        raw->SetComputeUAV(0, nullptr);
        raw->SetComputeShader(m_dilateNearMask.GetShader());
        raw->SetComputeShaderResource(0, srv(m_nearMaskTemp));
        raw->SetComputeUAV(0, m_nearMask->unorderedAccessView);
        raw->Dispatch((maskWidth + 7) / 8, (maskHeight + 7) / 8, 1);
        raw->SetComputeShaderResource(0, nullptr);
        raw->SetComputeUAV(0, nullptr);
        raw->SetComputeShader(nullptr);
        // The horizontal pass reads the dilated mask and writes the temporary one; the vertical
        // pass goes back the other way. The finished mask therefore ends up in m_nearMask, which
        // the gather and composite read.
        for (const auto& [target, shader, input] :
             {std::tuple{m_nearMaskTemp, &m_nearBlurH, m_nearMask}, std::tuple{m_nearMask, &m_nearBlurV, m_nearMaskTemp}})
        {
            BeginStage(raw, view, target, nullptr);
            raw->SetPixelShader(shader->GetShader());
            raw->SetPixelShaderResource(0, srv(input));
            raw->SetPixelSamplers(0, gSamplerLinearClamp);
            raw->Draw(3);
            raw->SetPixelShaderResource(0, nullptr);
            raw->ClearRenderTargets(1);
        }
    }

    // Gather through the bokeh shape at the tier of the strength.
    const f32 strength = std::max(FrameConstantAt<f32>(kFrameDofStrength), FrameConstantAt<f32>(kFrameAltDofStrength));
    // A shape above 7 falls back to 7, the last one loaded.
    const u32 shape = std::min(RenderParamAt<u32>(kParamBokehShape), kDofShapes - 1);
    // The larger of the two strengths sets the tier: 0.2 and 0.45 give 0.45, which is medium.
    m_last.gather = m_gather[shape][DofTierOfStrength(strength)][full ? 0 : 1].GetShader();
    BeginStage(raw, view, m_gatherFar, m_gatherNear);
    raw->SetPixelShader(m_last.gather);
    // The mask view is bound on both paths, although only the full path fills it above.
    IGsView* gatherInputs[3] = {srv(m_downscaleNear), srv(m_downscaleFar), srv(m_nearMask)};
    raw->SetShaderResourceArray(EGsStage::Pixel, 0, 3, gatherInputs);
    raw->SetPixelSamplers(0, gSamplerLinearClamp);
    raw->Draw(3);
    raw->ClearShaderResources(EGsStage::Pixel, 3);
    raw->ClearRenderTargets(2);

    // Flood fill (over the downscale targets).
    BeginStage(raw, view, m_floodFar, m_floodNear);
    // Runs after the gather has finished with the downscale layers, because these targets may
    // overwrite them. Anything later must read the flood fill results instead.
    raw->SetPixelShader(m_floodFill[full ? 0 : 1].GetShader());
    IGsView* floodInputs[2] = {srv(m_gatherNear), srv(m_gatherFar)};
    raw->SetShaderResourceArray(EGsStage::Pixel, 0, 2, floodInputs);
    raw->SetPixelSamplers(0, gSamplerLinearClamp);
    raw->Draw(3);
    raw->ClearShaderResources(EGsStage::Pixel, 2);
    raw->ClearRenderTargets(2);

    // Composite into "k_dof".
    m_last.composite =
        full ? m_composite[msaa][alt ? 1 : 0][fog ? 1 : 0].GetShader() : m_farComposite[msaa].GetShader();
    BeginStage(raw, view, m_output, nullptr);
    raw->SetPixelShader(m_last.composite);
    // The array position is the shader's texture slot, 0 to 6, so the order is fixed by the
    // composite shaders. The unblurred source is bound along with the filled layers.
    IGsView* compositeInputs[7] = {srv(m_floodNear), srv(m_floodFar), srv(m_source), depth, altFx, srv(m_nearMask),
                                   fogRamp};
    raw->SetShaderResourceArray(EGsStage::Pixel, 0, 7, compositeInputs);
    raw->SetPixelSamplers(0, gSamplerLinearClamp);
    raw->Draw(3);
    raw->ClearShaderResources(EGsStage::Pixel, 7);
    raw->ClearRenderTargets(1);

    // BeginStage binds targets directly on the device context and not through raw, so what raw
    // remembers may no longer match the device. The shaders are unbound too, leaving nothing of
    // this chain for the next pass to inherit by accident.
    raw->InvalidateStateCache();
    raw->ClearInputAssembler();
    raw->SetVertexShader(nullptr);
    raw->SetPixelShader(nullptr);
    raw->ForgetPixelShaderResources();
}
} // namespace NZyrEngine
