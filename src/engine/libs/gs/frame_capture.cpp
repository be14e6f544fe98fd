/*
 * Copies chosen render targets to the CPU during a frame and writes their texels to streams. A
 * request goes through four steps in order: Request fills a slot, AcquireSurfaces gives it a
 * readable surface, CopyAfterPass copies the target and marks the request, and WriteAndClear
 * writes the marked ones and empties the list. A request that misses a step is dropped at the end
 * without an error.
 */
#include "gs/frame_capture.h"

#include "containers/error.h"
#include "gs/gpu_textures.h"
#include "gs/render_target_pool.h"
#include "gs/texture_views.h"
#include "io/stream.h"

namespace NZyrEngine
{
ErrCode CGFrameCaptures::Request(CStream* stream, CSymbol64 pass, CSymbol64 target, u32 kind)
{
    // Checked before the slot is taken, so a refused request leaves the list unchanged.
    if (m_count >= kMaxCaptureRequests)
        return ZYR_RAISE(kCodeError, "Too many capture requests");
    SGCaptureRequest& request = m_requests[m_count++];
    request.stream = stream;
    request.pass = pass;
    request.target = target;
    request.kind = kind;
    request.copied = 0;
    SafeRelease(&request.surface);
    return kOk;
}

void CGFrameCaptures::AcquireSurfaces(const CGRenderTargetPool* pool)
{
    for (u64 i = 0; i < m_count; ++i)
    {
        SGCaptureRequest& request = m_requests[i];
        u32 width = 0, height = 0, bytes = 0, format = 0;
        // A request that already has a surface is skipped, so calling this twice in a frame does
        // not leak one.
        if (request.surface != nullptr || pool == nullptr ||
            !pool->GetTargetInfo(request.target, &width, &height, &bytes, &format))
            continue;
        CreateReadbackTexture(&request.surface, width, height, nullptr, format);
    }
}

void CGFrameCaptures::CopyAfterPass(CGRawInterface* raw, const CGRenderTargetPool* pool, CSymbol64 pass)
{
    for (u64 i = 0; i < m_count; ++i)
    {
        SGCaptureRequest& request = m_requests[i];
        // The mark is set only when the pool reports a copy; otherwise the surface holds nothing
        // worth writing.
        if (request.pass == pass && request.surface != nullptr && pool != nullptr &&
            pool->CopyTarget(raw, request.target, request.surface))
            request.copied = 1;
    }
}

void CGFrameCaptures::WriteAndClear(const CGRenderTargetPool* pool)
{
    for (u64 i = 0; i < m_count; ++i)
    {
        SGCaptureRequest& request = m_requests[i];
        u32 width = 0, height = 0, bytes = 0, format = 0;
        if (request.copied != 0 && request.stream != nullptr && pool != nullptr &&
            pool->GetTargetInfo(request.target, &width, &height, &bytes, &format))
        {
            // Every kind is written as its raw texels here; the image formats come with their writers.
            ErrCode code = WriteSurfaceTexels(request.stream, request.surface, width, height, bytes);
            // The error is dropped here, so one failing stream does not keep the others from being
            // written.
            ReleaseError(&code);
        }
        request.copied = 0;
    }
    Clear();
}

void CGFrameCaptures::Clear()
{
    // Covers all 16 slots, not just the used ones. The surface is released before the slot is
    // overwritten, since the assignment would lose the pointer.
    for (SGCaptureRequest& request : m_requests)
    {
        SafeRelease(&request.surface);
        request = SGCaptureRequest();
    }
    m_count = 0;
}

ErrCode WriteSurfaceTexels(CStream* stream, IGsResource* surface, u32 width, u32 height, u32 bytesPerTexel)
{
    SGMappedResource holder{surface};
    u32 pitch = 0;
    const auto* texels = static_cast<const u8*>(MapForRead(&holder, &pitch));
    if (texels == nullptr)
        return ZYR_RAISE(kCodeError, "Capture: the copy of the target could not be read");
    const u64 rowBytes = static_cast<u64>(width) * bytesPerTexel;
    ErrCode result = kOk;
    // Rows of a mapped surface may be padded. With 100 texels of 4 bytes and a pitch of 512, row 2
    // is read from byte 1024 but only 400 bytes are written, so the stream holds tightly packed
    // rows.
    for (u32 y = 0; y < height && result == kOk; ++y)
        result = stream->Write(rowBytes, texels + static_cast<u64>(y) * (pitch != 0 ? pitch : rowBytes));
    // Reached after a failed write too, so the surface does not stay mapped.
    UnmapResource(&holder);
    return result;
}
} // namespace NZyrEngine
