#include "gs/render_target_binding.h"

#include "containers/error.h"
#include "gs/raw_interface.h"
#include "gs/render_target_pool.h"
#include "gs/viewport_layout.h"

namespace NZyrEngine
{
ErrCode CGRenderTargetBinding::Create(const SGTargetDescription& description, CGRenderTargetPool* pool,
                                      const char* passName)
{
    Release();
    m_description = description;
    if (pool == nullptr)
        return ZYR_RAISE(kCodeError, "Pass %s: no render-target pool to bind from", passName);
    for (u32 i = 0; i < SGTargetDescription::kMaxColourTargets && !description.colourTargets[i].IsEmpty(); ++i)
    {
        CGRenderTarget* target = pool->FindTarget(description.colourTargets[i]);
        if (target == nullptr)
            return ZYR_RAISE(kCodeError, "Pass %s: no render target %s", passName,
                             CSymbol64::ToString(description.colourTargets[i]));
        m_colour[m_colourCount++] = target;
    }
    if (!description.depthTarget.IsEmpty())
    {
        m_depth = pool->FindDepthTarget(description.depthTarget);
        if (m_depth == nullptr)
            return ZYR_RAISE(kCodeError, "Pass %s: no depth target %s", passName,
                             CSymbol64::ToString(description.depthTarget));
    }
    m_created = true;
    return kOk;
}

void CGRenderTargetBinding::Release()
{
    for (CGRenderTarget*& target : m_colour)
        target = nullptr;
    m_depth = nullptr;
    m_colourCount = 0;
    m_created = false;
}

void CGRenderTargetBinding::Bind(CGRawInterface* raw, u32 viewport, u64 outputWidth, u64 outputHeight) const
{
    if (!m_created || raw == nullptr || raw->context == nullptr)
        return;
    IGsView* views[SGTargetDescription::kMaxColourTargets] = {};
    for (u32 i = 0; i < m_colourCount; ++i)
        views[i] = m_colour[i]->mainView;
    const CGDepthBuffer* depth = static_cast<const CGDepthBuffer*>(m_depth);
    const bool readOnly = (m_description.flags & kTargetDepthReadOnly) == kTargetDepthReadOnly;
    IGsView* depthView = depth != nullptr ? depth->GetDepthView(readOnly) : nullptr;
    raw->context->OMSetRenderTargets(m_colourCount, views, depthView);

    const CGRenderTarget* reference = m_colourCount != 0 ? m_colour[0] : m_depth;
    u32 width = reference != nullptr ? static_cast<u32>(reference->width) : static_cast<u32>(outputWidth);
    u32 height = reference != nullptr ? static_cast<u32>(reference->height) : static_cast<u32>(outputHeight);
    if ((m_description.flags & kTargetViewRect) != 0)
    {
        const SGSize size = GetViewportRenderSize(
            viewport, {static_cast<i32>(outputWidth), static_cast<i32>(outputHeight)});
        width = static_cast<u32>(size.width);
        height = static_cast<u32>(size.height);
    }
    raw->SetViewport(0, 0, width, height, 0.0f, 1.0f);

    if ((m_description.clearMask & kClearColour) != 0)
        for (u32 i = 0; i < m_colourCount; ++i)
            if (((m_description.colourClearMask >> i) & 1) != 0 && views[i] != nullptr)
                raw->context->ClearRenderTargetView(views[i], m_description.clearColours[i]);
    const u32 depthClear = ((m_description.clearMask & kClearDepth) != 0 ? kGsClearDepth : 0u) |
                           ((m_description.clearMask & kClearStencil) != 0 ? kGsClearStencil : 0u);
    if (depthClear != 0 && depth != nullptr && depth->depthStencilView != nullptr)
        raw->context->ClearDepthStencilView(depth->depthStencilView, depthClear, m_description.clearDepth,
                                            static_cast<u8>(m_description.clearStencil));
}

void CGRenderTargetBinding::Unbind(CGRawInterface* raw) const
{
    if (!m_created || raw == nullptr || raw->context == nullptr)
        return;
    for (u32 i = 0; i < m_colourCount; ++i)
    {
        if (((m_description.resolveMask >> i) & 1) == 0)
            continue;
        // Only the pool's own textures have resolve companions; an external target (the back buffer) has none.
        const CGRenderTexture* texture = dynamic_cast<const CGRenderTexture*>(m_colour[i]);
        if (texture == nullptr || texture->sampleCountIndex == 0 || texture->resolveView == nullptr ||
            texture->mainView == nullptr)
            continue;
        IGsResource* source = nullptr;
        IGsResource* destination = nullptr;
        texture->mainView->GetResource(&source);
        texture->resolveView->GetResource(&destination);
        if (source != nullptr && destination != nullptr)
            raw->context->ResolveSubresource(destination, 0, source, 0, GetEngineFormatDevice(texture->format));
        SafeRelease(&source);
        SafeRelease(&destination);
    }
    raw->context->OMSetRenderTargets(0, nullptr, nullptr);
}
} // namespace NZyrEngine
