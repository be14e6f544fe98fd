/*
 * Lends out staging surfaces and copies render targets into them. AcquireSystemSurface marks a
 * surface in use, CopyToSystemSurface fills the texture passed to it, and GiveBack frees the
 * surface for another request. The pool owns the surfaces throughout, so a borrowed pointer ends
 * with ReleaseAll.
 */
#include "gs/system_surface_pool.h"

#include "gs/render_target.h"
#include "gs/render_target_pool.h"

namespace NZyrEngine
{
CGSystemSurface* CGSystemSurfacePool::AcquireSystemSurface(const CGRenderTargetPool& targets, CSymbol64 target)
{
    const CGRenderTarget* found = targets.FindTarget(target);
    if (found == nullptr)
        return nullptr;
    // Create also turns 0 into 1; without the same step here, a pooled surface would not match
    // such a target again.
    const u32 width = static_cast<u32>(found->width != 0 ? found->width : 1);
    const u32 height = static_cast<u32>(found->height != 0 ? found->height : 1);
    for (SEntry& entry : m_entries)
        if (!entry.inUse && entry.surface->width == width && entry.surface->height == height &&
            entry.surface->format == found->format)
        {
            entry.inUse = true;
            return entry.surface.get();
        }
    auto surface = std::make_unique<CGSystemSurface>();
    if (const ErrCode code = surface->Create(width, height, found->format, 1); code != kOk)
    {
        ReportError(code, kLogError);
        return nullptr;
    }
    m_entries.push_back({std::move(surface), true});
    // The entry holds the surface by pointer, so the address returned stays valid when the vector
    // grows.
    return m_entries.back().surface.get();
}

void CGSystemSurfacePool::GiveBack(CGSystemSurface* surface)
{
    // A pointer that is not in the pool, null included, changes nothing.
    for (SEntry& entry : m_entries)
        if (entry.surface.get() == surface)
            entry.inUse = false;
}

bool CGSystemSurfacePool::CopyToSystemSurface(const CGRenderTargetPool& targets, CGRawInterface* raw,
                                              CSymbol64 target, IGsResource* surfaceTexture)
{
    const CGRenderTarget* found = targets.FindTarget(target);
    if (found == nullptr)
        return false;
    CopyRenderTargetToSurface(surfaceTexture, raw, found);
    return true;
}

void CGSystemSurfacePool::ReleaseAll()
{
    for (SEntry& entry : m_entries)
        [[maybe_unused]] const ErrCode code = entry.surface->Release();
    m_entries.clear();
}
} // namespace NZyrEngine
