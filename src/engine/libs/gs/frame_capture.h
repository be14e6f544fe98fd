#pragma once

#include "containers/symbol64.h"
#include "gs/platform/gs_api.h"
#include "gs/system_surface.h"

namespace NZyrEngine
{
class CGRawInterface;
class CGRenderTargetPool;
class CStream;

// Image kinds of a capture are the surface writers' (kCaptureBmp, kCaptureRaw, kCaptureExr, kCaptureTga).
// Requests one frame can hold.
constexpr u32 kMaxCaptureRequests = 16;

// A capture of a render target after a named pass, written into a stream at the end of the frame.
struct SGCaptureRequest
{
    CStream* stream = nullptr;
    CSymbol64 pass;
    CSymbol64 target;
    u32 kind = kCaptureRaw;
    // 1 once this frame's copy is in the surface.
    u32 copied = 0;
    // The CPU-readable copy of the target (null: the target is unknown).
    IGsResource* surface = nullptr;
};

// The frame's capture requests. A request lives for one frame: BeginFrame gives each a CPU-readable surface of
// its target's shape, the copy is made right after its pass has run, EndFrame writes the copied ones and forgets
// every request. A request whose target the pool does not hold, or whose pass does not run, writes nothing.
// Thread of the canvas only.
class CGFrameCaptures
{
public:
    CGFrameCaptures() = default;
    ~CGFrameCaptures() { Clear(); }
    CGFrameCaptures(const CGFrameCaptures&) = delete;
    CGFrameCaptures& operator=(const CGFrameCaptures&) = delete;

    // Stores a request for this frame; with 16 pending the error "Too many capture requests" (nothing stored).
    ErrCode Request(CStream* stream, CSymbol64 pass, CSymbol64 target, u32 kind);
    // A surface for every pending request whose target the pool holds.
    void AcquireSurfaces(const CGRenderTargetPool* pool);
    // Copies the targets of the requests made for the pass of this name symbol.
    void CopyAfterPass(CGRawInterface* raw, const CGRenderTargetPool* pool, CSymbol64 pass);
    // Writes every copied request to its stream (the writer's result is not kept), then forgets all requests.
    void WriteAndClear(const CGRenderTargetPool* pool);
    // Forgets the requests and releases their surfaces.
    void Clear();

    u64 GetCount() const { return m_count; }
    const SGCaptureRequest& GetRequest(u64 i) const { return m_requests[i]; }

private:
    SGCaptureRequest m_requests[kMaxCaptureRequests];
    u64 m_count = 0;
};

// Writes a surface's texels row after row (width × bytes per texel each) to a stream; the code of the first
// failed write, or an error when the surface cannot be read.
ErrCode WriteSurfaceTexels(CStream* stream, IGsResource* surface, u32 width, u32 height, u32 bytesPerTexel);
} // namespace NZyrEngine
