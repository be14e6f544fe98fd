/*
 * Builds a depth buffer with its views, rebuilds it at another size and frees it. Creation drops
 * the old resources, stores the request in the object's fields, has the device make the buffer,
 * and takes extra references so that the main and per-slice target views can be released on their
 * own. Resizing replays creation from those stored fields, so a first creation has to supply them.
 */
#include "gs/gpu_textures.h"
#include "gs/render_target.h"
#include "gs/texture_views.h"

#include "containers/error.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
constexpr u64 kDepthMaxEdge = 16384;

// Zero becomes 1 and 20000 becomes 16384, so the later narrowing to u32 loses nothing.
u64 DepthEdge(u64 n)
{
    return std::clamp<u64>(n, 1, kDepthMaxEdge);
}
} // namespace

ErrCode CGDepthBuffer::CreateDepth(u32 depthFormat, u64 newWidth, u64 newHeight, u64 newArraySize, u32 sharedViews,
                                   u16 carriedA, u16 carriedB, u32 sampleLevel, CSymbol64 newName)
{
    ReleaseDepth();
    format = depthFormat;
    width = DepthEdge(newWidth);
    height = DepthEdge(newHeight);
    depth = 1;
    arraySize = std::max<u64>(newArraySize, 1);
    sharedReadOnlyViews = sharedViews;
    carried[0] = carriedA;
    carried[1] = carriedB;
    sampleCountIndex = std::min(sampleLevel, 2u);
    name = newName;
    const char* text = CSymbol64::ToString(name);
    if (arraySize > kMaxSlices)
        return ZYR_RAISE(kCodeError, "Depth buffer %s: %llu slices, at most %u", text,
                         static_cast<unsigned long long>(arraySize), kMaxSlices);

    CreateDepthBuffer(&depthStencilView, static_cast<u32>(width), static_cast<u32>(height), static_cast<u32>(arraySize),
                      &shaderResourceView, &stencilView, nullptr, readOnlyViews, &byteSize, depthFormat, 1,
                      sharedViews != 0 ? 1 : 0, sampleCountIndex, text);
    if (depthStencilView == nullptr || shaderResourceView == nullptr || readOnlyViews[0] == nullptr)
    {
        // Drops whatever views were made before the failure. This also zeroes the size, so the
        // clamped size is put back for the message.
        ReleaseDepth();
        width = DepthEdge(newWidth);
        height = DepthEdge(newHeight);
        return ZYR_RAISE(kCodeError, "Depth buffer %s: the device made no %llux%llu buffer of format %u", text,
                         static_cast<unsigned long long>(width), static_cast<unsigned long long>(height), depthFormat);
    }
    // The target's main view is the depth-stencil view; it holds a reference of its own.
    mainView = depthStencilView;
    mainView->AddRef();

    // Arrays get a depth-stencil and a depth-read view per slice, named by slice.
    if (arraySize > 1)
    {
        CreateSliceDepthViews(depthStencilView, sliceDepthStencilViews, text);
        CreateSliceShaderViews(shaderResourceView, sliceShaderResourceViews, text);
        for (u32 slice = 0; slice < arraySize; ++slice)
        {
            // The generic slice view is a second pointer to the same object and needs its own
            // reference, because ReleaseDepth releases both arrays.
            sliceViews[slice] = sliceDepthStencilViews[slice];
            if (sliceViews[slice] != nullptr)
                sliceViews[slice]->AddRef();
        }
    }
    return kOk;
}

ErrCode CGDepthBuffer::ResizeDepth(u64 newWidth, u64 newHeight, u32 sampleLevel)
{
    // The fields are passed by value, so they survive CreateDepth releasing and rewriting them.
    return CreateDepth(format, newWidth, newHeight, arraySize, sharedReadOnlyViews, carried[0], carried[1], sampleLevel,
                       name);
}

void CGDepthBuffer::ReleaseDepth()
{
    ReleaseDepthBuffer(&depthStencilView, readOnlyViews, &byteSize);
    SafeRelease(&shaderResourceView);
    SafeRelease(&stencilView);
    SafeRelease(&mainView);
    // Walks every slot rather than arraySize, so the result does not depend on what that field
    // holds now.
    for (u32 i = 0; i < kRenderTargetMaxSlices; ++i)
    {
        SafeRelease(&sliceDepthStencilViews[i]);
        SafeRelease(&sliceShaderResourceViews[i]);
        SafeRelease(&sliceViews[i]);
    }
    // Only the size is cleared; format, array size, carried values and name stay for a later
    // ResizeDepth.
    width = 0;
    height = 0;
}
} // namespace NZyrEngine
