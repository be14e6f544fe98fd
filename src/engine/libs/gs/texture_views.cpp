/*
 * Makes further views of a texture when only one of its views is at hand, and maps subresource 0
 * of a resource for the CPU. A view maker gets the texture and its description from TextureOf,
 * creates through MakeNamedView on gContext.device and then releases the texture. The three
 * per-slice makers share the loop in MakeSliceViews and differ in the description they return for
 * a slice. The map helpers go through MapSubresourceZero on the default raw interface's context,
 * and a map that succeeded is ended with UnmapResource.
 */
#include "gs/texture_views.h"

#include "gs/engine_formats.h"
#include "gs/graphics_context.h"
#include "gs/raw_interface.h"

#include <algorithm>
#include <cstdio>

namespace NZyrEngine
{
namespace
{
// The texture behind a view with its description; null (and nothing to release) without a device or texture.
IGsResource* TextureOf(IGsView* view, SGsTextureDesc* desc)
{
    // The device is tested here for all the view makers, since MakeNamedView uses gContext.device
    // without a check of its own.
    if (view == nullptr || gContext.device == nullptr)
        return nullptr;
    IGsResource* texture = nullptr;
    // The reference taken here passes to the caller, who must Release the texture once its views
    // are made.
    view->GetResource(&texture);
    if (texture == nullptr)
        return nullptr;
    *desc = SGsTextureDesc{};
    texture->GetTextureDesc(desc);
    return texture;
}

void MakeNamedView(IGsResource* texture, EGsViewKind kind, const SGsTextureViewDesc& desc, IGsView** out,
                   const char* name)
{
    // A refused view is forced to null, so the caller can test the slot, and the naming below is
    // skipped.
    if (GsFailed(gContext.device->CreateTextureView(texture, kind, desc, out)))
        *out = nullptr;
    if (*out != nullptr && name != nullptr && name[0] != '\0')
        (*out)->SetDebugName(name);
}

// One view per slice of the texture behind view, slice i described by describe(i), named "<name>_<i>".
template <class TDescribe>
void MakeSliceViews(IGsView* view, EGsViewKind kind, IGsView** out, const char* name, TDescribe describe)
{
    SGsTextureDesc desc{};
    IGsResource* texture = TextureOf(view, &desc);
    // On this path no entry of out is written, so a caller that tests the entries afterwards has
    // to null them first.
    if (texture == nullptr)
        return;
    // The texture decides how many entries are written: with an arraySize of 6, out[0] to out[5]
    // are filled.
    for (u32 slice = 0; slice < desc.arraySize; ++slice)
    {
        // "shadow" and slice 2 give "shadow_2". A name too long for the 128 bytes is cut at its
        // end, so the slice number is lost first.
        char sliceName[128] = {};
        if (name != nullptr)
            std::snprintf(sliceName, sizeof(sliceName), "%s_%u", name, slice);
        MakeNamedView(texture, kind, describe(desc, slice), &out[slice], name != nullptr ? sliceName : nullptr);
    }
    texture->Release();
}

EGsViewDimension ArrayDimension(const SGsTextureDesc& desc)
{
    // The array dimension is used even for a texture of one slice, because the per-slice
    // descriptions pick their slice by a first-slice index.
    return desc.sampleCount > 1 ? EGsViewDimension::Texture2DMultisampleArray : EGsViewDimension::Texture2DArray;
}

void* MapSubresourceZero(SGMappedResource* holder, u32 mapKind, u32* rowPitch)
{
    CGRawInterface* raw = GetDefaultRawInterface();
    // Null means that nothing was mapped, so no unmap is due.
    if (holder == nullptr || holder->resource == nullptr || raw == nullptr || raw->context == nullptr)
        return nullptr;
    SGsMapped mapped{};
    if (GsFailed(raw->context->Map(holder->resource, 0, mapKind, &mapped)))
        return nullptr;
    // The pitch is written only after a successful map; on failure the caller's variable keeps its
    // old value.
    if (rowPitch != nullptr)
        *rowPitch = mapped.rowPitch;
    return mapped.data;
}
} // namespace

void CreateSliceShaderViews(IGsView* view, IGsView** out, const char* name)
{
    SGsTextureViewDesc given{};
    // The format is read from the view, not from the texture's description. Without a view
    // description the function ends before it touches out.
    if (view == nullptr || !view->GetTextureViewDesc(&given))
        return;
    MakeSliceViews(view, EGsViewKind::ShaderResource, out, name,
                   [&](const SGsTextureDesc& desc, u32 slice) {
                       // The mip count is kept at 1 or more. For slice 3 of a texture with 5 mips
                       // this describes mips 0 to 4 of slice 3 alone.
                       return SGsTextureViewDesc{
                           given.format, ArrayDimension(desc), 0, std::max(1u, desc.mipLevels), slice, 1, 0};
                   });
}

void CreateSliceTargetViews(IGsView* view, u32 formatCode, IGsView** out, const char* name)
{
    // The engine code is turned into the device format once, before the loop, as it is the same
    // for every slice.
    const u32 format = GetEngineFormatDevice(formatCode);
    MakeSliceViews(view, EGsViewKind::RenderTarget, out, name,
                   [&](const SGsTextureDesc& desc, u32 slice)
                   { return SGsTextureViewDesc{format, ArrayDimension(desc), 0, 1, slice, 1, 0}; });
}

void CreateSliceDepthViews(IGsView* depthStencilView, IGsView** out, const char* name)
{
    SGsTextureViewDesc given{};
    if (depthStencilView == nullptr || !depthStencilView->GetTextureViewDesc(&given))
        return;
    MakeSliceViews(depthStencilView, EGsViewKind::DepthStencil, out, name,
                   [&](const SGsTextureDesc& desc, u32 slice)
                   { return SGsTextureViewDesc{given.format, ArrayDimension(desc), 0, 1, slice, 1, 0}; });
}

void CreateTargetView(IGsView** out, IGsView* view, u32 formatCode, const char* name)
{
    *out = nullptr;
    SGsTextureDesc desc{};
    IGsResource* texture = TextureOf(view, &desc);
    if (texture == nullptr)
        return;
    // The two tests are independent: 4 samples with 6 slices give Texture2DMultisampleArray, 1
    // sample with 1 slice gives Texture2D.
    const bool array = desc.arraySize > 1;
    const EGsViewDimension dimension =
        desc.sampleCount > 1
            ? (array ? EGsViewDimension::Texture2DMultisampleArray : EGsViewDimension::Texture2DMultisample)
            : (array ? EGsViewDimension::Texture2DArray : EGsViewDimension::Texture2D);
    MakeNamedView(texture, EGsViewKind::RenderTarget,
                  {GetEngineFormatDevice(formatCode), dimension, 0, 1, 0, desc.arraySize, 0}, out, name);
    texture->Release();
}

void CreateViewUAV(IGsView** out, IGsView* view, const char* name)
{
    *out = nullptr;
    SGsTextureDesc desc{};
    IGsResource* texture = TextureOf(view, &desc);
    if (texture == nullptr)
        return;
    // The 3-D test has to come first, since a volume is described with one slice below, whatever
    // its arraySize says.
    const EGsViewDimension dimension = desc.dimensions == 3 ? EGsViewDimension::Texture3D
                                       : desc.arraySize > 1 ? EGsViewDimension::Texture2DArray
                                                            : EGsViewDimension::Texture2D;
    MakeNamedView(texture, EGsViewKind::UnorderedAccess,
                  {desc.format, dimension, 0, 1, 0, desc.dimensions == 3 ? 1 : desc.arraySize, 0}, out, name);
    texture->Release();
}

void* MapForRead(SGMappedResource* holder, u32* rowPitch)
{
    return MapSubresourceZero(holder, kGsMapRead, rowPitch);
}

void* MapForRead(SGMappedResource* holder)
{
    return MapSubresourceZero(holder, kGsMapRead, nullptr);
}

void* MapForWrite(SGMappedResource* holder, u32* rowPitch)
{
    return MapSubresourceZero(holder, kGsMapWrite, rowPitch);
}

void UnmapResource(SGMappedResource* holder)
{
    if (holder != nullptr)
        UnmapResource(holder->resource);
}

void UnmapResource(IGsResource* resource)
{
    CGRawInterface* raw = GetDefaultRawInterface();
    // The interface is looked up again here, so the default one must still be the one that made
    // the map.
    if (resource != nullptr && raw != nullptr && raw->context != nullptr)
        raw->context->Unmap(resource, 0);
}
} // namespace NZyrEngine
