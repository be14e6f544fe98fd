/*
 * Loads the shaders, targets and constant buffer of the volume ambient occlusion and runs its
 * compute passes for one viewport. The volume pass writes two low-resolution targets, and the
 * upscale reads them back with full-resolution depth and normals to fill the ambient occlusion
 * target. Without volumes, or without a resource the volume pass needs, a single clear pass writes
 * that target instead. CreateAOResources has to come first, and each frame's records must be added
 * and uploaded before RenderAOVolumes, which relies on the counts left in the viewport lists.
 */
#include "gs/lighting_manager.h"
#include "gs/render_target_pool.h"

#include "containers/error.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u8 kAOConstantSlot = 3;
// Texels along each side that one dispatch group covers: 16 in the volume pass, 8 in the clear and
// upscale passes. The group counts below are right only while the shaders use the same sizes.
constexpr u32 kAOVolumeGroup = 16;
constexpr u32 kAOFullGroup = 8;

// The AO passes' constants (slot 3): volume count, first record, the low-resolution size, and the viewport's
// inverse projection (row vectors) that takes the depth target's texels back into view space.
struct SAOConstants
{
    u32 count;
    u32 first;
    f32 width;
    f32 height;
    CMatrix44 inverseProjection;
};
// Four 4-byte values and a 64-byte matrix; the struct is copied to the GPU as raw bytes, so its
// layout must stay the one the shaders read.
static_assert(sizeof(SAOConstants) == 80);

IGsView* ReadView(const CGRenderTexture* texture)
{
    return texture != nullptr ? texture->GetShaderReadableView() : nullptr;
}
IGsView* ReadView(const CGDepthBuffer* depth)
{
    return depth != nullptr ? depth->shaderResourceView : nullptr;
}
// Rounds up so that a partly filled group at the edge still runs: 1080 rows in groups of 8 need
// 135, and 540 rows in groups of 16 need 34, not 33.
u32 AOGroups(u64 size, u32 group)
{
    return static_cast<u32>((size + group - 1) / group);
}
} // namespace

// Stops at the first shader that fails to load, before any target is looked up or the buffer is
// made. A target missing from the pool is no error here; RenderAOVolumes tests for the ones it
// writes.
ErrCode CGLightingManager::CreateAOResources()
{
    const struct
    {
        CGStandaloneShader* shader;
        const char* name;
    } shaders[] = {{&m_aoVolumesShader, "aovolumes"},
                   {&m_aoClearShader, "aoclear"},
                   {&m_aoUpscaleShader[0], "aoupscale"},
                   {&m_aoUpscaleShader[1], "aoupscale_msaa2x"},
                   {&m_aoUpscaleShader[2], "aoupscale_msaa4x"}};
    for (const auto& entry : shaders)
        if (const ErrCode code = entry.shader->Load(entry.name, EGsStage::Compute); code != kOk)
            return code;
    if (const CGRenderTargetPool* pool = GetCurrentRenderTargetPool(); pool != nullptr)
    {
        SGAOTargets& t = m_aoTargets;
        // Targets already held are kept, so the pool is asked only for those still null.
        t.lowResAO = t.lowResAO != nullptr ? t.lowResAO : pool->FindRenderTexture(ZYR_SYM("k_low_res_ao"));
        t.ambientOcclusion =
            t.ambientOcclusion != nullptr ? t.ambientOcclusion : pool->FindRenderTexture(ZYR_SYM("k_ambient_occlusion"));
        t.vertexNormals =
            t.vertexNormals != nullptr ? t.vertexNormals : pool->FindRenderTexture(ZYR_SYM("k_vtx_normals_map"));
        t.lowResOpaqueDepth = t.lowResOpaqueDepth != nullptr ? t.lowResOpaqueDepth
                                                             : pool->FindRenderTexture(ZYR_SYM("k_low_res_opaque_depth"));
        t.nonMsaaDepth = t.nonMsaaDepth != nullptr ? t.nonMsaaDepth : pool->FindDepthTarget(ZYR_SYM("k_non_msaa_depth"));
        t.defaultDepth = t.defaultDepth != nullptr ? t.defaultDepth : pool->FindDepthTarget(ZYR_SYM("k_default_depth"));
    }
    m_aoConstants.CreateConstantBuffer(sizeof(SAOConstants), 1, 0, kAOConstantSlot, nullptr, "AO Volume Constants");
    if (m_aoConstants.buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Lighting: the AO constant buffer could not be made");
    return kOk;
}

// Returns which work was recorded: None when nothing was dispatched, Clear for the clear alone,
// Volumes for the volume pass and upscale together.
EAOVolumePass CGLightingManager::RenderAOVolumes(CGRawInterface* raw, u32 slot, u32 msaaLevel)
{
    const SGAOTargets& t = m_aoTargets;
    if (!m_aoSupported || raw == nullptr || raw->context == nullptr || slot >= m_views.size() ||
        t.ambientOcclusion == nullptr || t.ambientOcclusion->unorderedAccessView == nullptr)
        return EAOVolumePass::None;
    raw->ClearRenderTargets(1);
    const bool enabled = AreAOVolumesEnabled();
    // Switched off: one more clear in the first frame after, then nothing.
    if (!enabled && m_aoWasOff)
        return EAOVolumePass::None;
    const SLightingViewLists& lists = m_views[slot];
    const u64 fullWidth = t.ambientOcclusion->width;
    const u64 fullHeight = t.ambientOcclusion->height;
    const bool volumes = enabled && lists.aoVolumeCount > 0 && t.lowResAO != nullptr &&
                         t.lowResAO->unorderedAccessView != nullptr && t.lowResOpaqueDepth != nullptr &&
                         t.lowResOpaqueDepth->unorderedAccessView != nullptr && m_aoVolumeBuffer.srv != nullptr;
    // Reached with volumes switched off, with an empty list, or with a low-resolution target or
    // the record buffer missing. The clear covers the whole target, not just the viewport.
    if (!volumes)
    {
        raw->SetComputeShader(m_aoClearShader.GetShader());
        raw->SetComputeUAV(0, t.ambientOcclusion->unorderedAccessView);
        raw->Dispatch(AOGroups(fullWidth, kAOFullGroup), AOGroups(fullHeight, kAOFullGroup), 1);
        raw->ClearComputeUAVs(1);
        raw->SetComputeShader(nullptr);
        return EAOVolumePass::Clear;
    }

    // The viewport's size at the low resolution.
    const SGLightingView& view = m_cameras[slot];
    // A view size of zero stands for the full size of the ambient occlusion target.
    const u64 viewWidth = view.width != 0 ? view.width : fullWidth;
    const u64 viewHeight = view.height != 0 ? view.height : fullHeight;
    // Scales the viewport by the ratio of the two targets, rounds up and caps at the
    // low-resolution size. A 1281-wide viewport in a 1920-wide target with a 960-wide
    // low-resolution one gives 640.5, so 641.
    const u32 w = static_cast<u32>(std::min<u64>(t.lowResAO->width, (viewWidth * t.lowResAO->width + fullWidth - 1) /
                                                                        std::max<u64>(fullWidth, 1)));
    const u32 h = static_cast<u32>(std::min<u64>(
        t.lowResAO->height, (viewHeight * t.lowResAO->height + fullHeight - 1) / std::max<u64>(fullHeight, 1)));
    // The first record is the start of this slot's fixed block, the same offset at which
    // UploadAOVolumes places the slot's records.
    const SAOConstants constants{static_cast<u32>(lists.aoVolumeCount), kAOVolumesPerViewport * slot,
                                 static_cast<f32>(w), static_cast<f32>(h), view.inverseProjection};
    if (void* mapped = m_aoConstants.MapDiscard(); mapped != nullptr)
    {
        std::memcpy(mapped, &constants, sizeof constants);
        m_aoConstants.Unmap();
    }
    m_aoConstants.BindComputeConstantBuffer(raw);

    raw->SetComputeShader(m_aoVolumesShader.GetShader());
    raw->SetComputeShaderResources(0, ReadView(t.vertexNormals), ReadView(t.nonMsaaDepth), m_aoVolumeBuffer.srv);
    IGsView* outputs[2] = {t.lowResAO->unorderedAccessView, t.lowResOpaqueDepth->unorderedAccessView};
    raw->SetComputeUAVs(0, 2, outputs, false);
    raw->Dispatch(AOGroups(w, kAOVolumeGroup), AOGroups(h, kAOVolumeGroup), 1);
    raw->ClearComputeShaderResources(3);
    // Both outputs are inputs of the upscale, so their write bindings are dropped before they are
    // bound for reading.
    raw->ClearComputeUAVs(2);

    // Level 0 takes the plain shader, 1 the 2x one, and 2 or anything higher the 4x one.
    raw->SetComputeShader(m_aoUpscaleShader[std::min(msaaLevel, 2u)].GetShader());
    raw->SetComputeShaderResources(0, ReadView(t.defaultDepth), ReadView(t.vertexNormals), ReadView(t.lowResOpaqueDepth),
                                   ReadView(t.lowResAO));
    raw->SetComputeUAV(0, t.ambientOcclusion->unorderedAccessView);
    raw->Dispatch(AOGroups(fullWidth, kAOFullGroup), AOGroups(fullHeight, kAOFullGroup), 1);
    raw->ClearComputeShaderResources(4);
    raw->ClearComputeUAVs(1);
    raw->SetComputeShader(nullptr);
    return EAOVolumePass::Volumes;
}
} // namespace NZyrEngine
