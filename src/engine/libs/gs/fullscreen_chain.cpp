/*
 * Runs a view's post-processing as a fixed sequence of full-screen draws, each reading pool
 * targets that earlier draws wrote. Create binds every step to named targets and registers the
 * permutation keys that Render may later ask for, so a key added in Render needs its counterpart
 * in Create. Render then goes through motion blur, depth of field, exposure, bloom, lens flares,
 * tone mapping and FXAA, skipping parts that the parameters and settings turn off. Since a skipped
 * part leaves its target unwritten, Render rebinds the scene colour input of the later steps on
 * each call. The last-run fields are reset per call and report what was chosen.
 */
#include "gs/fullscreen_chain.h"

#include "gs/canvas.h"
#include "gs/graphics_globals.h"
#include "gs/raw_interface.h"
#include "gs/render_constants.h"
#include "gs/render_settings.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/render_param_values.h"
#include "gs/renderer.h"
#include "gs/scene_services.h"
#include "gs/viewport_layout.h"
#include "io/render_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace NZyrEngine
{
namespace
{
template <typename T> T Param(u32 offset)
{
    return RenderParamAt<T>(offset);
}

template <typename T> T FrameValue(u32 offset)
{
    return FrameConstantAt<T>(offset);
}

// Parameter offsets the chain reads.
constexpr u32 kParamToneMapOperator = 128;
constexpr u32 kParamBloomFlags = 184;
constexpr u32 kParamBloomIntensity = 188;
constexpr u32 kParamBloomPasses = 196;
constexpr u32 kParamBloomSigma = 200;
constexpr u32 kParamFxaaQuality = 496;
constexpr u32 kParamFlareIntensity = 524;
constexpr u32 kParamOutlineIntensity = 552;
constexpr u32 kParamAltBloomIntensity = 840;
constexpr u32 kParamAltFlareFlags = 928;
constexpr u32 kParamAltFlareIntensity = 936;
constexpr u32 kParamDistortion = 1120;
// Frame-constant offsets.
constexpr u32 kFrameMotionBlurStrength = 356;

constexpr f32 kBloomEpsilon = 1.1920929e-7f;  // 2^-23
constexpr f32 kOutlineEpsilon = 4.7683716e-7f; // 2^-21

// Zero for NaN, so a NaN intensity counts as off.
f32 NoNan(f32 value)
{
    // NaN != 0.0f is true, so an unfiltered NaN intensity would switch the flares on.
    return std::isnan(value) ? 0.0f : value;
}

CSymbol64 Name(const char* text)
{
    return CSymbol64(CSymbol64::HashString(text));
}

// One row of the creation table.
struct SStepRow
{
    EGFullScreenStep step;
    const char* name;
    const char* shader;
    const char* target;
    const char* input;
    // Unused entries are zero and Create skips them, so key 0 cannot be registered through this
    // table.
    u32 keys[4];
};

// Rows carry their own step index, so their order here does not have to follow the enum. The
// targets and inputs form the chain: each velocity row reads the target of the row before it, 2 to
// 4 to 8 and so on. A row must list each key Render can build for its step; the flare threshold
// has four because two independent flags are combined with its base key.
constexpr SStepRow kRows[] = {
    {kFsVelocityTiles2, "Velocity Tile Generation", "fs_velocitytiles", "k_velocity_tile_map_2", "k_velocity_map",
     {0x10}},
    {kFsVelocityTiles4, "Velocity Tile Generation", "fs_velocitytiles", "k_velocity_tile_map_4",
     "k_velocity_tile_map_2", {0x8}},
    {kFsVelocityTiles8, "Velocity Tile Generation", "fs_velocitytiles", "k_velocity_tile_map_8",
     "k_velocity_tile_map_4", {0x8}},
    {kFsVelocityTiles16, "Velocity Tile Generation", "fs_velocitytiles", "k_velocity_tile_map_16",
     "k_velocity_tile_map_8", {0x8}},
    {kFsVelocityTiles32, "Velocity Tile Generation", "fs_velocitytiles", "k_velocity_tile_map_32",
     "k_velocity_tile_map_16", {0x8}},
    {kFsVelocityNeighbourMax, "Velocity Neighbor Checking", "fs_velocityneighbormax", "k_velocity_tiles",
     "k_velocity_tile_map_32", {0x8}},
    {kFsMotionBlur, "Motion Blur", "fs_motionblur", "k_motion_blur", nullptr, {0x8, 0x100000}},
    {kFsDofDisabled, "Depth of Field Disabled", "fs_downsample", "k_dof", "k_dof_src", {0x8}},
    {kFsBloomThreshold, "Bloom Threshold", "fs_bloom", "k_bloom_src", "k_dof", {0x8, 0x800008}},
    {kFsBloomDownsample0, "Bloom Downsample", "fs_downsample", "k_bloom_downscale0", "k_bloom_src", {0x8}},
    {kFsBloomDownsample1, "Bloom Downsample", "fs_downsample", "k_bloom_downscale1", "k_bloom_downscale0", {0x8}},
    {kFsBloomBlurH, "Bloom Blur H", "fs_bloomblur", "k_bloom_blur_h", "k_bloom_downscale1", {0x8}},
    {kFsBloomBlurV, "Bloom Blur V", "fs_bloomblur", "k_bloom_blur_v", "k_bloom_blur_h", {0x10}},
    {kFsBloomUpscale0, "Bloom Upscale", "fs_downsample", "k_bloom_upscale0", "k_bloom_blur_v", {0x8}},
    {kFsBloomUpscale1, "Bloom Upscale", "fs_downsample", "k_bloom_map", "k_bloom_upscale0", {0x8}},
    {kFsFlareThreshold, "Flare Threshold", "fs_flaredownscale", "k_flare_threshold_map", "k_dof",
     {0x8, 0x200008, 0x800008, 0xA00008}},
    {kFsFlareDownscale, "Flare Downscale", "fs_downsample", "k_flare_input_map", "k_flare_threshold_map", {0x8008}},
};
} // namespace

// Several operators share a permutation: 1, 2 and 3 all give 0x18, and 6 and 7 both give 0x808. An
// operator of 9 is clamped to 7 and gives 0x808, and -1 gives 0x8. The table has to agree with the
// operator keys in CGFullScreenEffect::AddStandardPermutations, or the tone mapping would be asked
// for a key it never registered.
u32 ToneMappingOperatorKey(i32 op)
{
    constexpr u32 kKeys[8] = {0x8, 0x18, 0x18, 0x18, 0x28, 0x408, 0x808, 0x808};
    return kKeys[std::clamp(op, 0, 7)];
}

// Each quality has its own key, so Create registers all seven by calling this for 0 to 6. A
// quality of 9 is clamped to 6 and gives 0x1000.
u32 FxaaQualityKey(i32 quality)
{
    constexpr u32 kKeys[7] = {0x100000, 0x8, 0x10, 0x20, 0x400, 0x800, 0x1000};
    return kKeys[std::clamp(quality, 0, 6)];
}

ErrCode CGFullScreenChain::Create()
{
    // Releasing first lets Create be called again, for example after the pool or a setting it
    // reads has changed. The key and input lists survive the release, but adding a known key does
    // nothing and setting a known slot replaces its target, so they do not grow.
    if (const ErrCode code = Release(); code != kOk)
        return code;
    for (const SStepRow& row : kRows)
    {
        CGFullScreenEffect& effect = m_steps[row.step];
        for (u32 key : row.keys)
            if (key != 0)
                effect.AddPermutation(key);
        // Motion blur has no input in the table, so no slot is overridden for it here.
        if (row.input != nullptr)
            effect.SetInput(0, Name(row.input));
        SFullScreenEffectDesc desc = SFullScreenEffectDesc::Step(row.name, row.shader, row.target);
        // The flare downscale covers its whole target, not the view's rectangle.
        if (row.step == kFsFlareDownscale)
            desc.targets.flags &= ~kTargetViewRect;
        if (const ErrCode code = effect.Create(desc); code != kOk)
            return code;
    }
    if (const ErrCode code = m_dof.Create(); code != kOk)
        return code;
    // The blur resolution is fixed into the target names here, while RenderBloom asks for the
    // setting again on each frame. Both must see the same answer, so a change of the setting needs
    // a new Create.
    const bool quarter = GetQuarterResBloomBlur();
    if (const ErrCode code = m_bloomBlur.Create(quarter ? "k_bloom_downscale0" : "k_bloom_src", "k_hi_res_bloom_blur",
                                                quarter ? "k_bloom_downscale0" : "k_bloom_map");
        code != kOk)
        return code;
    if (const ErrCode code = m_flares.Create("k_flare_input_map", "k_flare_tmp_map", "k_flare_splat_map", "k_flare_map");
        code != kOk)
        return code;
    // The two tone-mapping steps share shader, keys and inputs and differ in their target alone.
    // Render picks one of them per frame, depending on whether FXAA follows.
    for (EGFullScreenStep step : {kFsToneMapViewport, kFsToneMapped})
    {
        CGFullScreenEffect& effect = m_steps[step];
        effect.AddStandardPermutations();
        effect.SetInput(0, Name("k_bloom_map"));
        effect.SetInput(1, Name("k_flare_map"));
        effect.SetInput(2, Name("k_dof"));
        effect.SetInput(3, Name("k_outline_edge_target"));
        const char* target = step == kFsToneMapViewport ? "k_viewport_target" : "k_tone_mapped";
        if (const ErrCode code = effect.Create(SFullScreenEffectDesc::Step("Tone Mapping", "fs_tonemapping", target));
            code != kOk)
            return code;
    }
    CGFullScreenEffect& fxaa = m_steps[kFsFxaa];
    // Registers what FxaaQualityKey can return, so any quality parameter finds its permutation
    // after clamping.
    for (i32 quality = 0; quality < 7; ++quality)
        fxaa.AddPermutation(FxaaQualityKey(quality));
    fxaa.SetInput(0, Name("k_tone_mapped"));
    if (const ErrCode code = fxaa.Create(SFullScreenEffectDesc::Step("FXAA", "fs_fxaa", "k_viewport_target"));
        code != kOk)
        return code;
    // These pointers are looked up once and belong to the pool that is current now, so they must
    // not outlive it. Without a pool both are null, and Render then passes a null view to the
    // steps that read the scene colour.
    const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
    m_resolve = pool != nullptr ? pool->FindRenderTexture(Name("k_resolve_map")) : nullptr;
    m_dofTexture = pool != nullptr ? pool->FindRenderTexture(Name("k_dof")) : nullptr;
    return kOk;
}

ErrCode CGFullScreenChain::Release()
{
    ErrCode result = kOk;
    for (CGFullScreenEffect& effect : m_steps)
        if (const ErrCode code = effect.Release(); code != kOk)
        {
            // The caller gets the first error; later ones are logged so that they are not lost
            // while the loop carries on.
            if (result == kOk)
                result = code;
            else
                ReportError(code, kLogError);
        }
    m_flares.Release();
    m_bloomBlur.Release();
    m_dof.Release();
    m_resolve = nullptr;
    m_dofTexture = nullptr;
    return result;
}

void CGFullScreenChain::RenderStep(EGFullScreenStep step, CGRawInterface* raw, u32 view, u32 key)
{
    // The key is noted before the draw, so it records what was requested even when the effect
    // itself draws nothing.
    m_lastKeys[step] = key;
    m_steps[step].Render(view, raw, key);
}

// Always draws the motion-blur step, as a copy when blurring is not possible, because the
// depth-of-field stage that follows takes its input from this step's output. Render therefore
// calls it even when depth of field alone is active.
void CGFullScreenChain::RenderMotionBlur(CGRenderer* renderer, CGRawInterface* raw, u32 view)
{
    bool reset = false;
    // A history reset in any view, not just the one being drawn, turns the blur into a copy for
    // this call.
    for (u32 v = 0; v < renderer->GetViewCount(); ++v)
        reset = reset || renderer->GetViewHistoryReset(v);
    // Written as a negated comparison so that a NaN strength also ends in the copy.
    if (!(FrameValue<f32>(kFrameMotionBlurStrength) > 0.0f) || !IsMotionBlurEnabled() || reset)
    {
        RenderStep(kFsMotionBlur, raw, view, kFsKeyCopy);
        return;
    }
    // The first reduction is registered with 0x10 where the later ones have 0x8, hence its
    // different key.
    RenderStep(kFsVelocityTiles2, raw, view, kFsKeyVariant);
    // The order is fixed, as each step reads the target the previous one has just written, and the
    // blur comes after the neighbour step.
    for (EGFullScreenStep step : {kFsVelocityTiles4, kFsVelocityTiles8, kFsVelocityTiles16, kFsVelocityTiles32,
                                  kFsVelocityNeighbourMax})
        RenderStep(step, raw, view, kFsKeyDefault);
    RenderStep(kFsMotionBlur, raw, view, kFsKeyDefault);
}

void CGFullScreenChain::RenderBloom(CGRawInterface* raw, u32 view, bool alt)
{
    // Bloom runs if either intensity exceeds the epsilon: 0 and 0.5 draw it, 0 and 0 do not.
    if ((Param<f32>(kParamBloomIntensity) <= kBloomEpsilon && Param<f32>(kParamAltBloomIntensity) <= kBloomEpsilon) ||
        GetRenderSettings().bloom == 0)
        return;
    RenderStep(kFsBloomThreshold, raw, view, alt ? (kFsKeyAltFx | kFsKeyDefault) : kFsKeyDefault);
    // Clamped while still signed, since a count of -1 cast to unsigned first would become over
    // four billion passes.
    const u32 passes = static_cast<u32>(std::clamp(Param<i32>(kParamBloomPasses), 0, 64));
    if ((Param<u32>(kParamBloomFlags) & 1u) != 0)
    {
        // The compute blur, in place through the temporary target.
        const bool quarter = GetQuarterResBloomBlur();
        // In quarter mode the compute blur reads and writes k_bloom_downscale0, so that target
        // must be filled first.
        if (quarter)
            RenderStep(kFsBloomDownsample0, raw, view, kFsKeyDefault);
        const CGRenderTargetPool* pool = GetCurrentRenderTargetPool();
        const CGRenderTexture* temporary = m_bloomBlur.GetTemporary();
        if (pool != nullptr && temporary != nullptr)
        {
            // The 64-bit pool sizes are limited before they are narrowed to signed 32-bit values.
            const SGSize output{static_cast<i32>(std::min<u64>(pool->GetOutputWidth(), 16384)),
                                static_cast<i32>(std::min<u64>(pool->GetOutputHeight(), 16384))};
            // The blur covers just the part of the temporary target that corresponds to the view's
            // render size within the output. A negative extent is raised to zero below, before the
            // unsigned cast.
            const SGSize area =
                ScaleToTarget({static_cast<i32>(temporary->width), static_cast<i32>(temporary->height)},
                              GetViewportRenderSize(view, output), output);
            m_bloomBlur.Render(raw, passes, Param<f32>(kParamBloomSigma), static_cast<u32>(std::max(area.width, 0)),
                               static_cast<u32>(std::max(area.height, 0)));
            m_lastBlurPasses = passes;
        }
        if (quarter)
            RenderStep(kFsBloomUpscale1, raw, view, kFsKeyDefault);
        return;
    }
    RenderStep(kFsBloomDownsample0, raw, view, kFsKeyDefault);
    RenderStep(kFsBloomDownsample1, raw, view, kFsKeyDefault);
    // Three passes make six draws, alternating horizontal and vertical. With zero passes neither
    // blur step is drawn, but the two upscales below still run.
    for (u32 i = 0; i < passes; ++i)
    {
        RenderStep(kFsBloomBlurH, raw, view, kFsKeyDefault);
        RenderStep(kFsBloomBlurV, raw, view, kFsKeyVariant);
    }
    RenderStep(kFsBloomUpscale0, raw, view, kFsKeyDefault);
    RenderStep(kFsBloomUpscale1, raw, view, kFsKeyDefault);
}

void CGFullScreenChain::Render(CGRenderer* renderer, CGRawInterface* raw, u32 view)
{
    if (renderer == nullptr || raw == nullptr || raw->context == nullptr)
        return;
    // Cleared so that the getters describe this call alone. A call that returned above on a null
    // argument leaves the values of the previous one.
    std::fill(std::begin(m_lastKeys), std::end(m_lastKeys), 0u);
    m_flaresDrawn = false;
    m_lastBlurPasses = 0;
    m_dofDrawn = false;
    raw->SetDepthStencilState(0);
    raw->SetRasterizerState(2, 0);
    raw->SetBlendState(0);

    const bool dofActive = IsDepthOfFieldActive();
    const bool motion = FrameValue<f32>(kFrameMotionBlurStrength) > 0.0f && IsMotionBlurEnabled();
    // With motion blur and depth of field both off, later steps read the resolved scene directly
    // and no copy is drawn. If either is on, the result ends up in k_dof, through the
    // depth-of-field chain or the plain copy step.
    CGRenderTexture* source = m_resolve;
    if (motion || dofActive)
    {
        RenderMotionBlur(renderer, raw, view);
        if (dofActive)
        {
            m_dof.Render(raw, view);
            m_dofDrawn = true;
        }
        else
            RenderStep(kFsDofDisabled, raw, view, kFsKeyDefault);
        source = m_dofTexture;
    }
    // The view's luminance is measured after motion blur and depth of field, before bloom.
    if (CGSceneServices* services = GetCurrentSceneServices(); services != nullptr)
        services->RenderExposure(renderer, raw, view);
    IGsView* const* sourceView = source != nullptr ? &source->shaderResourceView : nullptr;
    const CSymbol64 slot0 = CGFullScreenEffect::GetInputSlotName(0);
    const CSymbol64 slot2 = CGFullScreenEffect::GetInputSlotName(2);
    // Create bound these slots to k_dof, which is not written on frames where the resolved scene
    // is used directly. The override has to be repeated per call because the choice can change
    // from one frame to the next.
    m_steps[kFsBloomThreshold].SetTexture(slot0, sourceView);
    m_steps[kFsToneMapViewport].SetTexture(slot2, sourceView);
    m_steps[kFsToneMapped].SetTexture(slot2, sourceView);
    if (AreLensFlaresEnabled())
        m_steps[kFsFlareThreshold].SetTexture(slot0, sourceView);

    const bool alt = FrameValue<u32>(kFrameAltFxPresent) != 0 && IsAltFXEnabled();
    RenderBloom(raw, view, alt);

    // The alternate intensity counts only when bit 0 of its flags is set: a main intensity of 0
    // with an alternate of 0.8 draws flares with flags 1 and none with flags 0.
    const bool flareWanted =
        NoNan(Param<f32>(kParamFlareIntensity)) != 0.0f ||
        (NoNan(Param<f32>(kParamAltFlareIntensity)) != 0.0f && (Param<u32>(kParamAltFlareFlags) & 1u) != 0);
    const bool flares = AreLensFlaresEnabled() && flareWanted;
    if (flares)
    {
        RenderStep(kFsFlareThreshold, raw, view,
                   kFsKeyDefault | (IsMsaaEnabled() ? kFsKeyMsaaSource : 0) | (alt ? kFsKeyAltFx : 0));
        RenderStep(kFsFlareDownscale, raw, view, 0x8008);
        m_flares.Render(raw);
        // The tone mapping reads the flare map through its mips.
        if (const CGRenderTexture* flareMap = m_flares.GetFlareMap(); flareMap != nullptr && flareMap->shaderResourceView)
            raw->context->GenerateMips(flareMap->shaderResourceView);
        m_flaresDrawn = true;
    }

    u32 key = ToneMappingOperatorKey(Param<i32>(kParamToneMapOperator)) | (IsMsaaEnabled() ? kFsKeyMsaaSource : 0) |
              (alt ? kFsKeyAltFx : 0) | (IsVREnabled() != 0 ? kFsKeyVr : 0);
    // The plain variant is chosen when none of these effects contributes; bloom and motion blur do
    // not take part in the decision. Distortion can be negative, so its magnitude is tested.
    if (!dofActive && !flares && !alt && Param<f32>(kParamOutlineIntensity) <= kOutlineEpsilon &&
        std::fabs(Param<f32>(kParamDistortion)) <= kOutlineEpsilon)
        key |= kFsKeyPlainToneMap;
    // With desktop effects, tone mapping writes k_tone_mapped and FXAA carries it on to
    // k_viewport_target. Otherwise tone mapping writes k_viewport_target itself. On the desktop
    // path FXAA is drawn even at quality 0, with key 0x100000, since nothing else here would fill
    // the viewport target.
    const bool desktop = UseDesktopPostEffects();
    RenderStep(desktop ? kFsToneMapped : kFsToneMapViewport, raw, view, key);
    if (desktop)
        RenderStep(kFsFxaa, raw, view, FxaaQualityKey(Param<i32>(kParamFxaaQuality)));
}
} // namespace NZyrEngine
