/*
 * Binds a pass's colour and depth targets, clears them, supplies the pass's constant block and
 * resolves multisampled results afterwards. Create looks the targets up in the pool once and keeps
 * plain pointers; Begin and End then fetch sizes and views from those targets again on each call.
 * Begin, End and DescribePipeline share one gathering step, so binding, resolving and the pipeline
 * description stop at the same colour target. The order is Create, then pairs of Begin and End:
 * Begin does nothing before Create, and End does nothing without a Begin.
 */
#include "gs/render_target_set.h"

#include "containers/error.h"
#include "containers/fixed_string.h"
#include "gs/gpu_textures.h"
#include "gs/raw_interface.h"
#include "gs/render_target.h"
#include "gs/render_target_pool.h"
#include "gs/render_settings.h"
#include "gs/render_views.h"
#include "gs/viewport_layout.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// The view of a target for a slice: the whole target for -1, else that slice's view; null for a slice outside the
// target's slices or one it has no view of.
IGsView* TargetView(const CGRenderTarget* target, i32 slice)
{
    if (slice == -1)
        return target->mainView;
    // The upper bound is the smaller of the target's slice count, taken as at least 1, and the
    // length of the view array, so a texture with more slices than kRenderTargetMaxSlices never
    // indexes past sliceViews.
    if (slice < 0 ||
        static_cast<u64>(slice) >= std::min<u64>(std::max<u64>(target->arraySize, 1), kRenderTargetMaxSlices))
        return nullptr;
    return target->sliceViews[slice];
}
} // namespace

ErrCode CGRenderTargetSet::Create(const SGRenderTargetDesc& description, CGRenderTargetPool* pool, const char* passName)
{
    // Dropping the old state first leaves the set not created if the pool check below fails, so a
    // later Begin does nothing.
    if (const ErrCode code = Release(); code != kOk)
        return code;
    m_description = description;
    SetName(passName);
    if (pool == nullptr)
        return ZYR_RAISE(kCodeError, "Pass %s: no render-target pool to bind from", m_name);
    for (u32 i = 0; i < SGRenderTargetDesc::kMaxColourTargets; ++i)
        m_colour[i] = description.colour[i].IsEmpty() ? nullptr : pool->FindTarget(description.colour[i]);
    m_depth = description.depth.IsEmpty() ? nullptr : pool->FindDepthTarget(description.depth);
    // The static flag is inverted here: with kTargetStaticConstants set the buffer is requested
    // with dynamic 0, otherwise with 1.
    const u8 dynamic = (description.flags & kTargetStaticConstants) != 0 ? 0 : 1;
    m_constantBuffer.CreateConstantBuffer(kPassConstantBytes, dynamic, 0, kPassConstantSlot, m_constants, m_name);
    m_created = 1;
    return kOk;
}

ErrCode CGRenderTargetSet::Release()
{
    m_constantBuffer.Release();
    // The targets are only forgotten, not released, since the set holds no reference of its own.
    // The description, name and constant block keep their contents.
    std::fill(std::begin(m_colour), std::end(m_colour), nullptr);
    m_depth = nullptr;
    m_created = 0;
    m_begun = 0;
    return kOk;
}

void CGRenderTargetSet::SetName(const char* passName)
{
    CopyString64(m_name, passName != nullptr ? passName : "");
}

u64 CGRenderTargetSet::GetWidth() const
{
    // Falling back to 1 instead of 0 keeps the reciprocals that Begin writes into the constants
    // finite.
    return m_colour[0] != nullptr ? m_colour[0]->width : 1;
}

u64 CGRenderTargetSet::GetHeight() const
{
    return m_colour[0] != nullptr ? m_colour[0]->height : 1;
}

u32 CGRenderTargetSet::GetColourCount() const
{
    u32 count = 0;
    // Counts non-null entries without looking at views, so it can exceed what Begin binds when a
    // target lacks the view for the chosen slice.
    while (count < SGRenderTargetDesc::kMaxColourTargets && m_colour[count] != nullptr)
        ++count;
    return count;
}

void CGRenderTargetSet::SetClearColour(SGRenderTargetDesc* description, u32 i, const f32 colour[4])
{
    if (i < SGRenderTargetDesc::kMaxColourTargets)
        std::memcpy(description->clearColour[i], colour, sizeof(description->clearColour[i]));
}

u32 CGRenderTargetSet::GatherColourViews(IGsView** views, u32* sampleMode) const
{
    // Stops at the first gap instead of skipping it, so views[i] and m_colour[i] always refer to
    // the same target. sampleMode is only ever raised, so callers must start it at 0.
    u32 count = 0;
    for (; count < SGRenderTargetDesc::kMaxColourTargets && m_colour[count] != nullptr; ++count)
    {
        // A depth buffer's main view is its depth-stencil view: as a colour target it has no view.
        IGsView* view = dynamic_cast<const CGDepthBuffer*>(m_colour[count]) == nullptr
                            ? TargetView(m_colour[count], m_description.slice)
                            : nullptr;
        if (view == nullptr)
            break;
        views[count] = view;
        *sampleMode = std::max(*sampleMode, m_colour[count]->sampleCountIndex);
    }
    return count;
}

IGsView* CGRenderTargetSet::GetDepthView() const
{
    // The downcast is unchecked: anything handed to SetDepthTarget must really be a CGDepthBuffer.
    const auto* depth = static_cast<const CGDepthBuffer*>(m_depth);
    if (depth == nullptr)
        return nullptr;
    // The read-only views ignore the slice; only the writable case honours it, and it gives null
    // when the slice has no view. The default flags 0x283 have both low bits set and so select
    // readOnlyViews[0].
    switch (m_description.flags & kTargetDepthViewBits)
    {
    case 3:
        return depth->readOnlyViews[0];
    case 1:
        return depth->readOnlyViews[1];
    case 2:
        return depth->readOnlyViews[2];
    default:
        return m_description.slice == -1 ? depth->depthStencilView : TargetView(depth, m_description.slice);
    }
}

void CGRenderTargetSet::Begin(CGRawInterface* raw, u32 viewport, u64 outputWidth, u64 outputHeight)
{
    if (m_created == 0 || raw == nullptr || raw->context == nullptr)
        return;
    const u64 width = GetWidth();
    const u64 height = GetHeight();
    IGsView* views[SGRenderTargetDesc::kMaxColourTargets] = {};
    u32 sampleMode = 0;
    const u32 count = GatherColourViews(views, &sampleMode);
    IGsView* depthView = GetDepthView();
    if (depthView != nullptr)
        sampleMode = std::max(sampleMode, m_depth->sampleCountIndex);

    u32 viewportWidth = static_cast<u32>(width);
    u32 viewportHeight = static_cast<u32>(height);
    if ((m_description.flags & kTargetViewRect) != 0)
    {
        // The 64-bit sizes are limited before narrowing, so a huge value cannot turn negative in
        // the signed size.
        const SGSize output{static_cast<i32>(std::min<u64>(outputWidth, 16384)),
                            static_cast<i32>(std::min<u64>(outputHeight, 16384))};
        SGSize size = GetViewportRenderSize(viewport, output);
        // A target smaller than the views' render size (a half-resolution one) takes the view's rectangle scaled
        // to it; the view's full rectangle would reach past the target and leave most of the view undrawn. A
        // depth-only set is as large as its depth target.
        const SGSize largest = GetMaxViewportRenderSize(output);
        const CGRenderTarget* sized = m_colour[0] != nullptr ? m_colour[0] : m_depth;
        const u64 targetWidth = sized != nullptr ? sized->width : width;
        const u64 targetHeight = sized != nullptr ? sized->height : height;
        const SGSize target{static_cast<i32>(std::min<u64>(targetWidth, 16384)),
                            static_cast<i32>(std::min<u64>(targetHeight, 16384))};
        // One smaller edge is enough to scale. If the largest render size is 1920 × 1080, a 960 ×
        // 540 target takes the scaled rectangle, while a 1920 × 1080 target keeps the view's own
        // size. With VR enabled the size is never scaled.
        if (IsVREnabled() == 0 && (target.width < largest.width || target.height < largest.height))
            size = ScaleToTarget(target, size, output);
        // At least one pixel per edge, because a zero or negative size would otherwise reach the
        // unsigned viewport values.
        viewportWidth = static_cast<u32>(std::max(size.width, 1));
        viewportHeight = static_cast<u32>(std::max(size.height, 1));
    }

    // Begin rewrites bytes 0-19 and 32-63 each time. Data a pass places elsewhere through
    // GetPassConstants survives, and must be written before Begin to be part of this upload.
    const f32 sizes[4] = {static_cast<f32>(width), static_cast<f32>(height), 1.0f / static_cast<f32>(width),
                          1.0f / static_cast<f32>(height)};
    std::memcpy(m_constants, sizes, sizeof sizes);
    const u32 view = GetMainViewIndex(viewport);
    std::memcpy(m_constants + 16, &view, 4);
    std::memcpy(m_constants + 32, m_description.clearColour[0], 16);
    const u32 samples = GetSampleCount(sampleMode);
    const u32 sampleCounts[2] = {samples, samples};
    std::memcpy(m_constants + 48, sampleCounts, sizeof sampleCounts);
    const f32 viewportSize[2] = {static_cast<f32>(viewportWidth), static_cast<f32>(viewportHeight)};
    std::memcpy(m_constants + 56, viewportSize, sizeof viewportSize);

    raw->context->OMSetRenderTargets(count, views, depthView);
    // A target needs both the mode bit and its own bit: with three targets bound and clearBits
    // 0x5, targets 0 and 2 are cleared and target 1 keeps its contents.
    if ((m_description.clearMode & kClearColour) != 0)
        for (u32 i = 0; i < count; ++i)
            if (((m_description.clearBits >> i) & 1) != 0)
                raw->context->ClearRenderTargetView(views[i], m_description.clearColour[i]);
    const u32 depthClear = ((m_description.clearMode & kClearDepth) != 0 ? kGsClearDepth : 0u) |
                           ((m_description.clearMode & kClearStencil) != 0 ? kGsClearStencil : 0u);
    if (depthClear != 0 && depthView != nullptr)
        raw->context->ClearDepthStencilView(depthView, depthClear, m_description.clearDepth,
                                            static_cast<u8>(m_description.clearStencil));
    if ((m_description.flags & kTargetUploadConstants) != 0)
    {
        // If mapping fails the copy is skipped, but the buffer is still bound with whatever it
        // held before.
        if (void* mapped = m_constantBuffer.MapDiscard(); mapped != nullptr)
        {
            std::memcpy(mapped, m_constants, kPassConstantBytes);
            m_constantBuffer.Unmap();
        }
        m_constantBuffer.BindConstantBuffer(raw, kPassConstantStages);
    }
    raw->SetViewport(0, 0, viewportWidth, viewportHeight, 0.0f, 1.0f);
    raw->currentTargetSet = this;
    m_begun = 1;
}

void CGRenderTargetSet::End(CGRawInterface* raw)
{
    if (m_begun == 0 || raw == nullptr || raw->context == nullptr)
        return;
    // Cleared before resolving, so a second End without a new Begin does nothing. The targets
    // themselves stay bound.
    m_begun = 0;
    IGsView* views[SGRenderTargetDesc::kMaxColourTargets] = {};
    u32 sampleMode = 0;
    const u32 count = GatherColourViews(views, &sampleMode);
    for (u32 i = 0; i < count; ++i)
    {
        if (((m_description.resolveMask >> i) & 1) == 0)
            continue;
        // Only the pool's own textures have resolve copies; an external target (the back buffer) has none.
        const auto* texture = dynamic_cast<const CGRenderTexture*>(m_colour[i]);
        if (texture == nullptr || texture->sampleCountIndex == 0 || texture->resolveView == nullptr)
            continue;
        IGsResource* source = nullptr;
        IGsResource* destination = nullptr;
        // GetResource hands back a counted reference, which is why both pointers are released
        // below, even when one of them came back null.
        views[i]->GetResource(&source);
        texture->resolveView->GetResource(&destination);
        // Only subresource 0 is resolved, the top mip of the first slice, which matches the
        // single-slice resolve copy the texture creates.
        if (source != nullptr && destination != nullptr)
            raw->context->ResolveSubresource(destination, 0, source, 0, GetEngineFormatDevice(texture->format));
        SafeRelease(&source);
        SafeRelease(&destination);
    }
    // If another set has begun in the meantime, its record must stay.
    if (raw->currentTargetSet == this)
        raw->currentTargetSet = nullptr;
}

void CGRenderTargetSet::DescribePipeline(SGPipelineState& state) const
{
    IGsView* views[SGRenderTargetDesc::kMaxColourTargets] = {};
    u32 colourMode = 0;
    // Uses the views rather than the pointers, so the formats match what Begin binds: if target 1
    // has no view for the slice, only format 0 is described.
    const u32 count = GatherColourViews(views, &colourMode);
    for (u32 i = 0; i < SGRenderTargetDesc::kMaxColourTargets; ++i)
        state.colourFormats[i] = i < count ? m_colour[i]->format : kEngineFormatNone;
    state.depthFormat = m_depth != nullptr ? m_depth->format : kEngineFormatNone;
    u32 mode = 0;
    bool any = false;
    if (count != 0 && (m_description.flags & kTargetColourSamplesIgnored) == 0)
    {
        mode = colourMode;
        any = true;
    }
    if (m_depth != nullptr)
    {
        mode = std::max(mode, m_depth->sampleCountIndex);
        any = true;
    }
    // The caller's mode is left alone when nothing contributed. With kTargetColourSamplesIgnored,
    // colour mode 2 and depth mode 0 give mode 0.
    if (any)
        state.mode = mode;
}
} // namespace NZyrEngine
