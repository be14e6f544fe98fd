/*
 * Turns a pass's named targets into bound GPU state and back. Create looks the names up in the
 * pool and keeps the target pointers; Bind fetches the current views through them, fills the
 * constant block, clears, uploads and sets the viewport; Unbind performs the resolves, once per
 * Bind, guarded by m_begun. Bind and Unbind are const and change only the mutable constant block
 * and flag. The targets are not owned here, so they must stay alive while the binding points at
 * them.
 */
#include "gs/render_target_binding.h"

#include "containers/error.h"
#include "gs/gpu_textures.h"
#include "gs/raw_interface.h"
#include "gs/render_target_pool.h"
#include "gs/viewport_layout.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
ErrCode CGRenderTargetBinding::Create(const SGTargetDescription& description, CGRenderTargetPool* pool,
                                      const char* passName)
{
    Release();
    m_description = description;
    // The old binding is already released here, so a failed call leaves m_created false and a
    // later Bind does nothing.
    if (pool == nullptr)
        return ZYR_RAISE(kCodeError, "Pass %s: no render-target pool to bind from", passName);
    for (u32 i = 0; i < SGTargetDescription::kMaxColourTargets && !description.colourTargets[i].IsEmpty(); ++i)
    {
        // The lookup covers owned, external and alias names. Stopping at the first miss keeps
        // m_colour without gaps, so index i still matches clear colour i and bit i of the masks.
        CGRenderTarget* target = pool->FindTarget(description.colourTargets[i]);
        if (target == nullptr)
            break;
        m_colour[m_colourCount++] = target;
    }
    if (!description.depthTarget.IsEmpty())
        m_depth = pool->FindDepthTarget(description.depthTarget);
    m_constantBuffer.CreateConstantBuffer(kPassConstantBytes, 1, 0, kPassConstantSlot, m_constants, passName);
    m_created = true;
    return kOk;
}

void CGRenderTargetBinding::Release()
{
    for (CGRenderTarget*& target : m_colour)
        target = nullptr;
    m_depth = nullptr;
    m_colourCount = 0;
    m_constantBuffer.Release();
    m_created = false;
    m_begun = false;
}

void CGRenderTargetBinding::Bind(CGRawInterface* raw, u32 viewport, u64 outputWidth, u64 outputHeight) const
{
    if (!m_created || raw == nullptr || raw->context == nullptr)
        return;
    IGsView* views[SGTargetDescription::kMaxColourTargets] = {};
    u32 samples = 1;
    u32 count = 0;
    // A released target has a null main view. The list is cut there instead of skipping the entry,
    // which would move later targets to a lower output slot.
    for (; count < m_colourCount && m_colour[count]->mainView != nullptr; ++count)
    {
        views[count] = m_colour[count]->mainView;
        samples = std::max(samples, GetSampleCount(m_colour[count]->sampleCountIndex));
    }
    const CGDepthBuffer* depth = static_cast<const CGDepthBuffer*>(m_depth);
    IGsView* depthView = nullptr;
    if (depth != nullptr)
    {
        // The default flags 0x283 give 0x283 & 3 = 3, the view with read-only depth and stencil.
        const u32 mode = m_description.flags & kTargetDepthReadOnly;
        depthView = mode == 3   ? depth->readOnlyViews[0]
                    : mode == 1 ? depth->readOnlyViews[1]
                    : mode == 2 ? depth->readOnlyViews[2]
                                : depth->depthStencilView;
        samples = std::max(samples, GetSampleCount(depth->sampleCountIndex));
    }
    raw->context->OMSetRenderTargets(count, views, depthView);

    // With no colour target the edges are 1, which keeps the reciprocals below finite.
    const u32 width = m_colourCount != 0 ? static_cast<u32>(m_colour[0]->width) : 1;
    const u32 height = m_colourCount != 0 ? static_cast<u32>(m_colour[0]->height) : 1;
    u32 viewportWidth = width;
    u32 viewportHeight = height;
    if ((m_description.flags & kTargetViewRect) != 0)
    {
        // The u64 sizes are capped before the cast so that they fit an i32.
        const SGSize size = GetViewportRenderSize(viewport, {static_cast<i32>(std::min<u64>(outputWidth, 16384)),
                                                             static_cast<i32>(std::min<u64>(outputHeight, 16384))});
        viewportWidth = static_cast<u32>(size.width);
        viewportHeight = static_cast<u32>(size.height);
    }

    const f32 sizes[4] = {static_cast<f32>(width), static_cast<f32>(height), 1.0f / static_cast<f32>(width),
                          1.0f / static_cast<f32>(height)};
    std::memcpy(m_constants, sizes, sizeof sizes);
    std::memcpy(m_constants + 16, &viewport, 4);
    std::memcpy(m_constants + 32, m_description.clearColours[0], 16);
    const u32 sampleCounts[2] = {samples, samples};
    std::memcpy(m_constants + 48, sampleCounts, sizeof sampleCounts);
    const f32 viewportSize[2] = {static_cast<f32>(viewportWidth), static_cast<f32>(viewportHeight)};
    std::memcpy(m_constants + 56, viewportSize, sizeof viewportSize);

    // Bit i of the colour mask picks target i: a mask of 0x5 clears targets 0 and 2 and leaves 1
    // alone.
    if ((m_description.clearMask & kClearColour) != 0)
        for (u32 i = 0; i < count; ++i)
            if (((m_description.colourClearMask >> i) & 1) != 0)
                raw->context->ClearRenderTargetView(views[i], m_description.clearColours[i]);
    const u32 depthClear = ((m_description.clearMask & kClearDepth) != 0 ? kGsClearDepth : 0u) |
                           ((m_description.clearMask & kClearStencil) != 0 ? kGsClearStencil : 0u);
    // The clear goes through the writable view even when a read-only one is bound.
    if (depthClear != 0 && depth != nullptr && depth->depthStencilView != nullptr)
        raw->context->ClearDepthStencilView(depth->depthStencilView, depthClear, m_description.clearDepth,
                                            static_cast<u8>(m_description.clearStencil));
    // A discard map does not keep the buffer's old contents, so the whole block is copied,
    // including what the pass wrote through GetPassConstants.
    if ((m_description.flags & kTargetUploadConstants) != 0)
    {
        if (void* mapped = m_constantBuffer.MapDiscard(); mapped != nullptr)
        {
            std::memcpy(mapped, m_constants, kPassConstantBytes);
            m_constantBuffer.Unmap();
        }
        m_constantBuffer.BindConstantBuffer(raw, kPassConstantStages);
    }
    raw->SetViewport(0, 0, viewportWidth, viewportHeight, 0.0f, 1.0f);
    m_begun = true;
}

void CGRenderTargetBinding::Unbind(CGRawInterface* raw) const
{
    if (!m_begun || raw == nullptr || raw->context == nullptr)
        return;
    // Dropped before the resolves, so a second Unbind without a new Bind does nothing.
    m_begun = false;
    for (u32 i = 0; i < m_colourCount; ++i)
    {
        if (((m_description.resolveMask >> i) & 1) == 0)
            continue;
        // Only the pool's own textures have resolve companions; an external target (the back buffer) has none.
        const CGRenderTexture* texture = dynamic_cast<const CGRenderTexture*>(m_colour[i]);
        if (texture == nullptr || texture->sampleCountIndex == 0 || texture->resolveView == nullptr ||
            texture->mainView == nullptr)
            continue;
        // GetResource adds a reference to each texture, which the two SafeRelease calls give back.
        IGsResource* source = nullptr;
        IGsResource* destination = nullptr;
        texture->mainView->GetResource(&source);
        texture->resolveView->GetResource(&destination);
        if (source != nullptr && destination != nullptr)
            raw->context->ResolveSubresource(destination, 0, source, 0, GetEngineFormatDevice(texture->format));
        SafeRelease(&source);
        SafeRelease(&destination);
    }
}
} // namespace NZyrEngine
