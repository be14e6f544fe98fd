/*
 * Checks DDS images, builds their headers and turns blocks from the GPU memory pool into textures
 * with a view. A resize first gets a block that keeps the old tail, then describes the image and
 * points data behind the header area. FinishImage moves data back to the start of the block,
 * writes the headers there and creates the texture. ShrinkImage calls it itself, while GrowImage
 * returns before that step, with the new front of the block still to be filled. Texture creation
 * runs under one shared lock.
 */
#include "gs/texture_image.h"

#include "containers/error.h"
#include "gs/dds_texture.h"
#include "gs/engine_formats.h"
#include "gs/gpu_memory_pool.h"
#include "gs/graphics_context.h"
#include "gs/texture_resource.h"
#include "os/sync.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace NZyrEngine
{
namespace
{
constexpr u32 kFourCcDx10 = 0x30315844u; // "DX10"
constexpr u8 kDdsMagic[kDdsMagicBytes] = {'D', 'D', 'S', ' '};

u32 Log2Floor(u32 value)
{
    u32 bits = 0;
    while (value > 1)
    {
        value >>= 1;
        ++bits;
    }
    return bits;
}

// Image creation is serialised across the loading, streaming and main threads.
std::atomic<u32> g_creationWord{0};
CSpinLock& CreationLock()
{
    static CSpinLock lock(&g_creationWord);
    return lock;
}

// Fills image's headers from the resource's header record and the given shape.
void DescribeImage(const CGTextureResource* resource, u32 width, u32 height, u32 mipCount, u32 linearSize,
                   SGTextureImage* image)
{
    const STextureHeaderRecord& header = *resource->GetHeader();
    image->asset = resource->GetAssetSymbol();
    image->width = width;
    image->height = height;
    image->mipCount = mipCount;
    // An old view is overwritten here, not released, so image must not own one when it comes in.
    // The callers set data and totalSize afterwards.
    image->view = nullptr;
    image->arrayView = header.arrayView;
    image->kept = header.kept;
    BuildDdsHeaders(width, height, mipCount, linearSize, header.arraySize, header.cube, header.format, &image->dds,
                    &image->dx10);
}
} // namespace

bool ReadDdsImage(const void* data, u64 size, SGDdsImageInfo* out, const char** why)
{
    // A failure sets the reason and leaves out untouched, since out is written only after the last
    // check.
    auto fail = [why](const char* reason) {
        *why = reason;
        return false;
    };
    SGDdsDescription description{};
    if (data == nullptr || size < kDdsHeaderAreaBytes)
        return fail("the image is shorter than its headers");
    switch (ReadDdsDescription(data, size, &description))
    {
    case kGsOk:
        break;
    case kGsErrInvalidData:
        return fail("the array size is 0");
    case kGsErrNotSupported:
        return fail("the image is not a 2-D texture with a DX10 header in a known format and size");
    default:
        return fail("the magic or a header size is wrong");
    }
    if (description.width == 0 || description.height == 0)
        return fail("an edge is 0");
    // A full chain has one mip more than the floored log2 of the longer edge: 1024 × 512 allows 10
    // + 1 = 11.
    if (description.mipCount > Log2Floor(std::max(description.width, description.height)) + 1)
        return fail("the mip count is too large for the edges");
    if (description.cube != 0 && description.width != description.height)
        return fail("a cube's faces are not square");
    SGDdsSubresources subresources;
    if (BuildDdsSubresources(description, 0, &subresources) != kGsOk)
        return fail("the mips run past the end of the image");
    *out = SGDdsImageInfo{description.width, description.height, description.mipCount, description.sliceCount,
                          description.cube, description.format, description.pixels, subresources.usedBytes};
    return true;
}

void BuildDdsHeaders(u32 width, u32 height, u32 mipCount, u32 linearSize, u32 arraySize, u32 cube, u32 format,
                     SGDdsHeader* dds, SGDdsDx10Header* dx10)
{
    *dds = SGDdsHeader{};
    dds->size = kDdsHeaderBytes;
    dds->flags = kDdsImageFlags;
    dds->height = height;
    dds->width = width;
    dds->linearSize = linearSize;
    dds->depth = 1;
    dds->mipCount = mipCount;
    dds->pixelFormat.size = sizeof(SGDdsPixelFormat);
    dds->pixelFormat.flags = kDdsPixelFormatFourCc;
    dds->pixelFormat.fourCc = kFourCcDx10;
    dds->caps = kDdsImageCaps;
    *dx10 = SGDdsDx10Header{};
    dx10->format = format;
    dx10->dimension = kDdsDimensionTexture2D;
    dx10->miscFlags = cube != 0 ? kDdsMiscTextureCube : 0u;
    // In a DX10 header the array size counts whole cubes, not faces, so a cube is written as 1
    // whatever arraySize was passed.
    dx10->arraySize = cube != 0 ? 1u : arraySize;
}

ErrCode SGTextureImage::CreateGpuTexture()
{
    // Held until the view is stored, also when left by unwinding.
    struct SCreationHold
    {
        SCreationHold() { CreationLock().Lock(); }
        ~SCreationHold() { CreationLock().Unlock(); }
        SCreationHold(const SCreationHold&) = delete;
        SCreationHold& operator=(const SCreationHold&) = delete;
    } hold;
    IGsResource* texture = nullptr;
    // The call takes magic, headers and pixels in one run, so data must point at the start of the
    // block and totalSize must include the header area.
    const GsResult result = CreateDdsTexture(gContext.device, data, totalSize, 0, kGsUsageDefault,
                                             kGsBindShaderResource, 0, 0, &texture);
    if (GsFailed(result))
        return ZYR_RAISE(kCodeError, "Error creating a D3D texture from memory (result %08X, asset %016llx)",
                         static_cast<u32>(result), static_cast<unsigned long long>(asset.Value()));
    SGsTextureDesc desc{};
    texture->GetTextureDesc(&desc);
    // The record's mip count bounds the view; a texture made with fewer mips (a retry) bounds it further.
    const u32 viewMips = mipCount != 0 ? std::min(mipCount, desc.mipLevels) : desc.mipLevels;
    SGsTextureViewDesc viewDesc{desc.format, EGsViewDimension::Texture2D, 0, viewMips, 0, desc.arraySize, 0};
    // An array view keeps the bounded count: with mipCount 10 and 8 levels in the texture it
    // covers 8. The other branches take the texture's own level count.
    if (arrayView != 0)
        viewDesc.dimension = EGsViewDimension::Texture2DArray;
    else if ((desc.miscFlags & kGsMiscTextureCube) != 0)
    {
        viewDesc.mipCount = desc.mipLevels;
        // The texture counts faces: 12 slices are two cubes and need a cube array, 6 are a single
        // cube.
        viewDesc.sliceCount = desc.arraySize / 6;
        viewDesc.dimension =
            viewDesc.sliceCount > 1 ? EGsViewDimension::TextureCubeArray : EGsViewDimension::TextureCube;
    }
    else
    {
        viewDesc.mipCount = desc.mipLevels;
        if (desc.arraySize > 1)
            viewDesc.dimension = EGsViewDimension::Texture2DArray;
    }
    // A refused view is not an error: the record is left without one.
    IGsView* made = nullptr;
    if (GsFailed(gContext.device->CreateTextureView(texture, EGsViewKind::ShaderResource, viewDesc, &made)))
        made = nullptr;
    // Gives back the reference from creation. A view holds its own, so the texture lives on with
    // it and goes away if none was made.
    texture->Release();
    view = made;
    return kOk;
}

ErrCode SGTextureImage::FinishImage()
{
    // Steps from the pixels back to the start of the block. This may run once per resize, as a
    // second call would step out of the block.
    data -= kDdsHeaderAreaBytes;
    std::memcpy(data, kDdsMagic, kDdsMagicBytes);
    std::memcpy(data + kDdsMagicBytes, &dds, sizeof dds);
    std::memcpy(data + kDdsMagicBytes + kDdsHeaderBytes, &dx10, sizeof dx10);
    return CreateGpuTexture();
}

void SGTextureImage::Release()
{
    if (data != nullptr && gContext.memorypool != nullptr)
        gContext.memorypool->Free(data);
    data = nullptr;
    SafeRelease(&view);
}

u32 GrowImage(CGTextureResource* resource, u64 total, u32 width, u32 height, u32 mipCount, u32 linearSize,
              SGTextureImage* image, u32* done)
{
    CGGpuMemoryPool* pool = gContext.memorypool;
    const u64 oldSize = resource->GetImageSize();
    // total counts pixels without headers, so the header area is added before comparing. An equal
    // size passes here and in ShrinkImage.
    if (pool == nullptr || resource->GetImage() == nullptr || oldSize > total + kDdsHeaderAreaBytes)
        return 0;
    // The old bytes end up at the end of the larger block, which leaves room in front for larger
    // mips, as a DDS slice stores its mips from large to small.
    u8* block = static_cast<u8*>(pool->GrowKeepTail(oldSize, resource->GetImage(), total + kDdsHeaderAreaBytes, 16));
    if (block == nullptr)
        return 0;
    DescribeImage(resource, width, height, mipCount, linearSize, image);
    image->data = block + kDdsHeaderAreaBytes;
    image->totalSize = total + kDdsHeaderAreaBytes;
    *done = 1;
    return 1;
}

u32 ShrinkImage(CGTextureResource* resource, u64 total, u32 width, u32 height, u32 mipCount, u32 linearSize,
                SGTextureImage* image, u32* done)
{
    CGGpuMemoryPool* pool = gContext.memorypool;
    const u64 oldSize = resource->GetImageSize();
    if (pool == nullptr || resource->GetImage() == nullptr || oldSize < total + kDdsHeaderAreaBytes)
        return 0;
    u8* block =
        static_cast<u8*>(pool->ShrinkKeepTail(oldSize, resource->GetImage(), total + kDdsHeaderAreaBytes, 16));
    if (block == nullptr)
        return 0;
    DescribeImage(resource, width, height, mipCount, linearSize, image);
    image->data = block + kDdsHeaderAreaBytes;
    image->totalSize = total + kDdsHeaderAreaBytes;
    // No pixels are missing after a shrink, so the headers are written at once, into the area just
    // ahead of the last total bytes.
    if (image->FinishImage() != kOk)
    {
        // FinishImage has moved data to the start of this block, so data is cleared after the
        // free; otherwise a later Release would free the block twice.
        pool->Free(block);
        image->data = nullptr;
        return 0;
    }
    *done = 1;
    return 1;
}
} // namespace NZyrEngine
