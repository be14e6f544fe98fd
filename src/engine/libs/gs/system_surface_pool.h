#pragma once

#include "containers/symbol64.h"
#include "gs/system_surface.h"

#include <memory>
#include <vector>

namespace NZyrEngine
{
class CGRenderTargetPool;

// The system surfaces captures are copied into, kept for reuse: a request takes a free surface of its target's
// width, height and format, or a new one made for it. Main thread only.
class CGSystemSurfacePool
{
public:
    CGSystemSurfacePool() = default;
    ~CGSystemSurfacePool() { ReleaseAll(); }
    CGSystemSurfacePool(const CGSystemSurfacePool&) = delete;
    CGSystemSurfacePool& operator=(const CGSystemSurfacePool&) = delete;

    // A surface in use for the named target of a render-target pool: a free pooled one of the same size and
    // format, else a new one (mode 1). Null when the pool has no such target, or when the surface cannot be made
    // (its error printed).
    CGSystemSurface* AcquireSystemSurface(const CGRenderTargetPool& targets, CSymbol64 target);
    // Makes a surface free for the next request.
    void GiveBack(CGSystemSurface* surface);
    // Copies the named target into a surface texture; false when the pool has no such target.
    static bool CopyToSystemSurface(const CGRenderTargetPool& targets, CGRawInterface* raw, CSymbol64 target,
                                    IGsResource* surfaceTexture);
    // Releases and forgets every surface.
    void ReleaseAll();
    u64 GetCount() const { return m_entries.size(); }

private:
    struct SEntry
    {
        std::unique_ptr<CGSystemSurface> surface;
        bool inUse;
    };
    std::vector<SEntry> m_entries;
};
} // namespace NZyrEngine
