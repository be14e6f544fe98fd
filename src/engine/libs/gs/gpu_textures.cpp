/*
 * Creates 2-D, 3-D, cube, depth, staging and readback textures on the device held in gContext. The
 * creators that return views build a description from an engine format code, create the texture,
 * make views on it and then drop their own reference, leaving the views to keep it alive. The
 * staging and readback creators hand over the resource itself, which the caller then owns.
 * CreateCubeTexture runs through CreateTexture2D, and a buffer from CreateDepthBuffer goes back
 * through ReleaseDepthBuffer, which has to tell shared views from separate ones.
 */
#include "gs/gpu_textures.h"

#include "gs/engine_formats.h"
#include "gs/graphics_context.h"

#include <algorithm>

namespace NZyrEngine
{
namespace
{
// Per depth code 63-66: the depth format, the typeless creation format, the depth and stencil read formats.
struct SDepthFormats
{
    u32 depth;
    u32 typeless;
    u32 depthRead;
    // Unknown marks a format without stencil; CreateDepthBuffer derives its stencil handling from
    // this.
    u32 stencilRead;
};
// Indexed by depth code minus kEngineFormatFirstDepth, so the rows must stay in code order: code
// 64 selects the second row.
constexpr SDepthFormats kDepthFormats[4] = {
    {GsFormat::D16Unorm, GsFormat::R16Typeless, GsFormat::R16Unorm, GsFormat::Unknown},
    {GsFormat::D24UnormS8Uint, GsFormat::R24G8Typeless, GsFormat::R24UnormX8Typeless, GsFormat::X24TypelessG8Uint},
    {GsFormat::D32Float, GsFormat::R32Typeless, GsFormat::R32Float, GsFormat::Unknown},
    // Code 66 is made in its family's typeless format, from which its depth-stencil and read views can all be made.
    {GsFormat::D32FloatS8X24Uint, GsFormat::R32G8X24Typeless, GsFormat::R32FloatX8X24Typeless,
     GsFormat::X32TypelessG8X24Uint},
};

// Accepts a null object, so creators can pass on a failed result without testing it. The view and
// resource interfaces each have their own SetDebugName, hence the two casts.
void Name(IGsObject* object, const char* name)
{
    if (object == nullptr || name == nullptr || name[0] == '\0')
        return;
    if (auto* view = dynamic_cast<IGsView*>(object))
        view->SetDebugName(name);
    else if (auto* resource = dynamic_cast<IGsResource*>(object))
        resource->SetDebugName(name);
}

// The format's byte count is per pixel, or per 4 × 4 block for compressed codes, where partial
// blocks round up: 10 × 6 at 8 bytes a block is 3 × 2 × 8 = 48. The first factor is 64 bits wide,
// so the product is too.
u64 MipBytes(u32 width, u32 height, u32 formatCode)
{
    const u64 bytes = GetEngineFormatBytes(formatCode);
    if (IsEngineFormatBlockCompressed(formatCode))
        return bytes * ((width + 3) / 4) * ((height + 3) / 4);
    return bytes * width * height;
}
} // namespace

// An index other than 1 or 2 falls back to one sample.
u32 GetSampleCount(u32 sampleIndex)
{
    return sampleIndex == 1 ? 2 : (sampleIndex == 2 ? 4 : 1);
}

// A typeless texture leaves the choice of typed format to its views, which is why CreateTexture2D
// passes GetEngineFormatDevice, not this result, to the view.
u32 GetTextureCreationFormat(u32 formatCode)
{
    if (formatCode == 13)
        return GsFormat::R8G8B8A8Typeless;
    if (formatCode == 15)
        return GsFormat::B8G8R8A8Typeless;
    return GetEngineFormatDevice(formatCode);
}

// The entries point into the caller's block and copy nothing, so the block must outlive the
// texture creation that reads them. Slices form the outer loop because subresources are numbered
// mip first within each slice.
std::vector<SGsSubresourceData> FillSubresourceData(const void* data, u32 width, u32 height, u32 mipCount,
                                                    u32 sliceCount, u32 formatCode)
{
    std::vector<SGsSubresourceData> entries;
    const u8* at = static_cast<const u8*>(data);
    const u32 bytes = GetEngineFormatBytes(formatCode);
    for (u32 slice = 0; slice < sliceCount; ++slice)
        for (u32 mip = 0; mip < std::max(1u, mipCount); ++mip)
        {
            // The clamp keeps small mips at one pixel: width 4 shifted by 3 would be 0.
            const u32 w = std::max(1u, width >> mip);
            const u32 h = std::max(1u, height >> mip);
            // A row of a compressed mip is a row of blocks: width 10 at 8 bytes a block has a
            // pitch of 24.
            const u32 rowPitch = IsEngineFormatBlockCompressed(formatCode) ? bytes * ((w + 3) / 4) : bytes * w;
            entries.push_back(SGsSubresourceData{at, rowPitch});
            at += MipBytes(w, h, formatCode);
        }
    return entries;
}

void CreateTexture2D(IGsView** view, u32 width, u32 height, u64* size, u32 formatCode, u32 mipCount, u8 dynamic,
                     u8 renderTarget, u8 cube, u32 arraySize, u8 unorderedAccess, u8 generateMips, u32 sampleIndex,
                     u8 forceArrayView, const void* initial)
{
    *view = nullptr;
    if (gContext.device == nullptr || arraySize == 0)
        return;
    // A cube takes six slices, so arraySize 2 becomes 12.
    const u32 slices = cube != 0 ? arraySize * 6 : arraySize;
    const u32 samples = GetSampleCount(sampleIndex);
    SGsTextureDesc desc{2, width, height, 1, std::max(1u, mipCount), slices, GetTextureCreationFormat(formatCode),
                        samples, kGsUsageDefault, kGsBindShaderResource, 0, 0};
    // The first match decides the usage: a render target or unordered-access texture stays at
    // default usage even if dynamic is set, and a dynamic one stays writable by the CPU even with
    // initial data. Only a texture with neither and with data becomes immutable, since nothing
    // writes to it later.
    if (renderTarget != 0 || unorderedAccess != 0)
        desc.bindFlags |= (renderTarget != 0 ? kGsBindRenderTarget : 0u) |
                          (unorderedAccess != 0 ? kGsBindUnorderedAccess : 0u);
    else if (dynamic != 0)
    {
        desc.usage = kGsUsageDynamic;
        desc.cpuAccess = kGsCpuAccessWrite;
    }
    else if (initial != nullptr)
        desc.usage = kGsUsageImmutable;
    desc.miscFlags = (cube != 0 ? kGsMiscTextureCube : 0u) | (generateMips != 0 ? kGsMiscGenerateMips : 0u);
    std::vector<SGsSubresourceData> data;
    if (initial != nullptr)
        data = FillSubresourceData(initial, width, height, desc.mipLevels, slices, formatCode);
    IGsResource* texture = nullptr;
    if (GsFailed(gContext.device->CreateTexture(desc, data.empty() ? nullptr : data.data(), &texture)))
        return;
    // The view gets the typed format even where the texture was created typeless, and covers every
    // mip and slice.
    SGsTextureViewDesc viewDesc{GetEngineFormatDevice(formatCode), EGsViewDimension::Texture2D, 0, desc.mipLevels,
                                0, slices, 0};
    // Multisampling is tested first, so it takes precedence over the cube and forced-array
    // choices.
    if (samples > 1)
        viewDesc.dimension = slices > 1 ? EGsViewDimension::Texture2DMultisampleArray
                                        : EGsViewDimension::Texture2DMultisample;
    else if (cube != 0)
    {
        const bool array = slices > 6 || forceArrayView != 0;
        viewDesc.dimension = array ? EGsViewDimension::TextureCubeArray : EGsViewDimension::TextureCube;
        // Cube views count whole cubes, not faces: 12 slices become 2.
        viewDesc.sliceCount = slices / 6;
    }
    else if (slices > 1 || forceArrayView != 0)
        viewDesc.dimension = EGsViewDimension::Texture2DArray;
    if (GsFailed(gContext.device->CreateTextureView(texture, EGsViewKind::ShaderResource, viewDesc, view)))
        *view = nullptr;
    // Released whether or not the view was made. On success the view holds the texture; on failure
    // this was the last reference and the texture goes away.
    texture->Release();
    if (*view == nullptr || size == nullptr)
        return;
    // Sums one slice's mips before multiplying: 4 × 4 at 4 bytes with 3 mips is 64 + 16 + 4 = 84,
    // and a single-sampled cube of that is 504. The size is written only once the view exists.
    u64 bytes = 0;
    for (u32 mip = 0; mip < desc.mipLevels; ++mip)
        bytes += MipBytes(std::max(1u, width >> mip), std::max(1u, height >> mip), formatCode);
    *size = bytes * samples * slices;
}

void CreateTexture3D(IGsView** view, u32 width, u32 height, u32 depth, u64* size, u32 mipCount, u32 formatCode,
                     u8 dynamic, u8 renderTarget, u8 unorderedAccess, u8 generateMips, const void* initial)
{
    *view = nullptr;
    // Block-compressed codes are refused because the row and size arithmetic below counts single
    // pixels.
    if (gContext.device == nullptr || IsEngineFormatBlockCompressed(formatCode))
        return;
    const u32 mips = std::max(1u, mipCount);
    SGsTextureDesc desc{3, width, height, depth, mips, 1, GetEngineFormatDevice(formatCode), 1, kGsUsageImmutable,
                        kGsBindShaderResource, 0, generateMips != 0 ? kGsMiscGenerateMips : 0u};
    // Immutable is only the starting value. GPU-writable textures move to default usage, which
    // again wins over dynamic.
    if (renderTarget != 0 || unorderedAccess != 0)
    {
        desc.usage = kGsUsageDefault;
        desc.bindFlags |= (renderTarget != 0 ? kGsBindRenderTarget : 0u) |
                          (unorderedAccess != 0 ? kGsBindUnorderedAccess : 0u);
    }
    else if (dynamic != 0)
    {
        desc.usage = kGsUsageDynamic;
        desc.cpuAccess = kGsCpuAccessWrite;
    }
    const u32 bytes = GetEngineFormatBytes(formatCode);
    std::vector<SGsSubresourceData> data;
    u64 total = 0;
    const u8* at = static_cast<const u8*>(initial);
    // Runs even without initial data, because the total is needed for the reported size.
    for (u32 mip = 0; mip < mips; ++mip)
    {
        const u64 w = std::max(1u, width >> mip);
        const u64 h = std::max(1u, height >> mip);
        // Depth halves along with width and height, unlike the slices of an array: 4 × 4 × 4 at 4
        // bytes with 2 mips is 256 + 32 = 288 bytes.
        const u64 d = std::max(1u, depth >> mip);
        if (initial != nullptr)
        {
            data.push_back(SGsSubresourceData{at, static_cast<u32>(bytes * w)});
            at += bytes * w * h * d;
        }
        total += bytes * w * h * d;
    }
    IGsResource* texture = nullptr;
    if (GsFailed(gContext.device->CreateTexture(desc, data.empty() ? nullptr : data.data(), &texture)))
        return;
    const SGsTextureViewDesc viewDesc{desc.format, EGsViewDimension::Texture3D, 0, mips, 0, 1, 0};
    if (GsFailed(gContext.device->CreateTextureView(texture, EGsViewKind::ShaderResource, viewDesc, view)))
        *view = nullptr;
    texture->Release();
    if (*view != nullptr && size != nullptr)
        *size = total;
}

void CreateCubeTexture(IGsView** view, u32 edge, u32 formatCode, u32 mipCount, const void* initial, u64* size,
                       u32 cubeCount, u8 forceArrayView)
{
    // Passes zero for dynamic, render target, unordered access, mip generation and sample index,
    // so the cube is immutable when initial data is given and of default usage when it is not.
    CreateTexture2D(view, edge, edge, size, formatCode, mipCount, 0, 0, 1, cubeCount, 0, 0, 0, forceArrayView,
                    initial);
}

void CreateDepthBuffer(IGsView** depthStencilView, u32 width, u32 height, u32 arraySize, IGsView** depthView,
                       IGsView** stencilView, void** unused, IGsView** readOnlyViews, u64* size, u32 depthCode,
                       u8 shaderReadable, u8 sharedReadOnlyViews, u32 sampleIndex, const char* debugName)
{
    *depthStencilView = nullptr;
    if (depthView != nullptr)
        *depthView = nullptr;
    if (stencilView != nullptr)
        *stencilView = nullptr;
    if (unused != nullptr)
        *unused = nullptr;
    // The range test also guards the table lookup below, which subtracts the first depth code from
    // an unsigned value.
    if (gContext.device == nullptr || depthCode < kEngineFormatFirstDepth || depthCode > kEngineFormatLastDepth ||
        arraySize == 0)
        return;
    const SDepthFormats& formats = kDepthFormats[depthCode - kEngineFormatFirstDepth];
    // Typeless storage lets a depth-stencil view and shader read views interpret the same texture
    // in different formats. Asking for shared read-only views turns it on as well, since the main
    // view then serves beside the shader reads.
    const bool typeless = shaderReadable != 0 || sharedReadOnlyViews != 0;
    const bool hasStencil = formats.stencilRead != GsFormat::Unknown;
    const u32 samples = GetSampleCount(sampleIndex);
    const SGsTextureDesc desc{2, width, height, 1, 1, arraySize, typeless ? formats.typeless : formats.depth, samples,
                              kGsUsageDefault, kGsBindDepthStencil | (typeless ? kGsBindShaderResource : 0u), 0, 0};
    IGsResource* texture = nullptr;
    if (GsFailed(gContext.device->CreateTexture(desc, nullptr, &texture)))
        return;
    if (size != nullptr)
        *size = static_cast<u64>(GetEngineFormatBytes(depthCode)) * width * height * arraySize;
    const EGsViewDimension dimension =
        samples > 1 ? (arraySize > 1 ? EGsViewDimension::Texture2DMultisampleArray
                                     : EGsViewDimension::Texture2DMultisample)
                    : (arraySize > 1 ? EGsViewDimension::Texture2DArray : EGsViewDimension::Texture2D);
    // Works on the texture and dimension chosen above, so the views agree in shape and each covers
    // the whole array. A refused view ends up null, which Name ignores, and the remaining views
    // are still attempted.
    auto makeView = [&](EGsViewKind kind, u32 format, u32 flags, IGsView** out) {
        const SGsTextureViewDesc viewDesc{format, dimension, 0, 1, 0, arraySize, flags};
        if (GsFailed(gContext.device->CreateTextureView(texture, kind, viewDesc, out)))
            *out = nullptr;
        Name(*out, debugName);
    };
    makeView(EGsViewKind::DepthStencil, formats.depth, 0, depthStencilView);
    if (readOnlyViews != nullptr)
    {
        // These are plain copies of the pointer with no reference added. ReleaseDepthBuffer
        // recognises them by comparing entry 0 with the main view.
        if (sharedReadOnlyViews != 0)
            std::fill(readOnlyViews, readOnlyViews + 3, *depthStencilView);
        else
        {
            // The order is fixed: entry 0 has both parts read-only, entry 1 depth only, entry 2
            // stencil only. Without stencil, entries 0 and 1 carry the same flags and entry 2 has
            // none.
            const u32 both = kGsDepthViewReadOnlyDepth | (hasStencil ? kGsDepthViewReadOnlyStencil : 0u);
            makeView(EGsViewKind::DepthStencil, formats.depth, both, &readOnlyViews[0]);
            makeView(EGsViewKind::DepthStencil, formats.depth, kGsDepthViewReadOnlyDepth, &readOnlyViews[1]);
            makeView(EGsViewKind::DepthStencil, formats.depth, hasStencil ? kGsDepthViewReadOnlyStencil : 0u,
                     &readOnlyViews[2]);
        }
    }
    // A buffer made in its plain depth format has no shader binding, so its read views keep the
    // null set at the start.
    if (typeless)
    {
        if (depthView != nullptr)
            makeView(EGsViewKind::ShaderResource, formats.depthRead, 0, depthView);
        if (stencilView != nullptr && hasStencil)
            makeView(EGsViewKind::ShaderResource, formats.stencilRead, 0, stencilView);
    }
    Name(texture, debugName);
    // Drops the creation reference; from here the views alone keep the buffer alive.
    texture->Release();
}

void ReleaseDepthBuffer(IGsView** depthStencilView, IGsView** readOnlyViews, u64* size)
{
    if (readOnlyViews != nullptr)
    {
        // Must run before the main view is released, while the pointers can still be compared.
        // Shared entries hold no references of their own, so releasing them would drop the one
        // object several times.
        if (readOnlyViews[0] != *depthStencilView)
            for (u32 i = 0; i < 3; ++i)
                SafeRelease(&readOnlyViews[i]);
        // Clears shared entries too, so none is left pointing at the view released next.
        std::fill(readOnlyViews, readOnlyViews + 3, nullptr);
    }
    SafeRelease(depthStencilView);
    if (size != nullptr)
        *size = 0;
}

void CreateStagingTexture(IGsResource** out, u32 width, u32 height, u32 formatCode)
{
    *out = nullptr;
    if (gContext.device == nullptr)
        return;
    // Staging textures have no bind flags: the CPU fills them and the GPU only copies from them.
    // The creation format matches that of CreateTexture2D, typeless for the same two codes.
    const SGsTextureDesc desc{2, width, height, 1, 1, 1, GetTextureCreationFormat(formatCode), 1, kGsUsageStaging,
                              0, kGsCpuAccessWrite, 0};
    if (GsFailed(gContext.device->CreateTexture(desc, nullptr, out)))
        *out = nullptr;
    Name(*out, "Staging Texture");
}

// The counterpart for reading back; unlike the writable staging texture, it uses the code's device
// format directly.
void CreateReadbackTexture(IGsResource** out, u32 width, u32 height, u32* rowPitch, u32 formatCode)
{
    *out = nullptr;
    if (gContext.device == nullptr)
        return;
    const SGsTextureDesc desc{2, width, height, 1, 1, 1, GetEngineFormatDevice(formatCode), 1, kGsUsageStaging, 0,
                              kGsCpuAccessRead, 0};
    if (GsFailed(gContext.device->CreateTexture(desc, nullptr, out)))
    {
        *out = nullptr;
        return;
    }
    // The pitch is computed for tightly packed rows, not asked of the device: width 10 at 4 bytes
    // gives 40. It is written only when the texture was created.
    if (rowPitch != nullptr)
        *rowPitch = width * GetEngineFormatBytes(formatCode);
}
} // namespace NZyrEngine
