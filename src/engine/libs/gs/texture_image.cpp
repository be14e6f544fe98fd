#include "gs/texture_image.h"

#include "containers/error.h"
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

// Bytes of one 4×4 block of the block-compressed device formats, 0 for the others.
u32 DdsBlockBytes(u32 format)
{
    switch (format)
    {
    case GsFormat::Bc1Unorm:
    case GsFormat::Bc1UnormSrgb:
    case GsFormat::Bc4Unorm:
    case GsFormat::Bc4Snorm:
        return 8;
    case GsFormat::Bc2Unorm:
    case GsFormat::Bc2UnormSrgb:
    case GsFormat::Bc3Unorm:
    case GsFormat::Bc3UnormSrgb:
    case GsFormat::Bc5Unorm:
    case GsFormat::Bc5Snorm:
    case GsFormat::Bc6hUf16:
    case GsFormat::Bc6hSf16:
    case GsFormat::Bc7Unorm:
    case GsFormat::Bc7UnormSrgb:
        return 16;
    default:
        return 0;
    }
}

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
    image->view = nullptr;
    image->arrayView = header.arrayView;
    image->kept = header.kept;
    BuildDdsHeaders(width, height, mipCount, linearSize, header.arraySize, header.cube, header.format, &image->dds,
                    &image->dx10);
}
} // namespace

u64 DdsMipBytes(u32 format, u32 width, u32 height)
{
    if (const u32 block = DdsBlockBytes(format); block != 0)
        return static_cast<u64>((width + 3) / 4) * ((height + 3) / 4) * block;
    return static_cast<u64>(width) * height * GsFormatBytes(format);
}

bool ReadDdsImage(const void* data, u64 size, SGDdsImageInfo* out, const char** why)
{
    const u8* bytes = static_cast<const u8*>(data);
    auto fail = [why](const char* reason) {
        *why = reason;
        return false;
    };
    if (bytes == nullptr || size < kDdsHeaderAreaBytes)
        return fail("the image is shorter than its headers");
    if (std::memcmp(bytes, kDdsMagic, kDdsMagicBytes) != 0)
        return fail("the image does not start with \"DDS \"");
    SGDdsHeader dds;
    SGDdsDx10Header dx10;
    std::memcpy(&dds, bytes + kDdsMagicBytes, sizeof dds);
    std::memcpy(&dx10, bytes + kDdsMagicBytes + kDdsHeaderBytes, sizeof dx10);
    if (dds.size != kDdsHeaderBytes || dds.pixelFormat.size != sizeof(SGDdsPixelFormat))
        return fail("a header size is wrong");
    if ((dds.pixelFormat.flags & kDdsPixelFormatFourCc) == 0 || dds.pixelFormat.fourCc != kFourCcDx10)
        return fail("the image has no DX10 header");
    if (dx10.dimension != kDdsDimensionTexture2D)
        return fail("the image is not a 2-D texture");
    if (dds.width == 0 || dds.height == 0 || dds.width > kDdsMaxEdge || dds.height > kDdsMaxEdge)
        return fail("an edge is 0 or too large");
    const u32 mips = std::max(1u, dds.mipCount);
    if (mips > kDdsMaxMips || mips > Log2Floor(std::max(dds.width, dds.height)) + 1)
        return fail("the mip count is too large for the edges");
    if (dx10.arraySize == 0 || dx10.arraySize > kDdsMaxArraySize)
        return fail("the array size is 0 or too large");
    if (DdsMipBytes(dx10.format, 1, 1) == 0)
        return fail("the format is not one textures are made in");
    const u32 cube = (dx10.miscFlags & kDdsMiscTextureCube) != 0 ? 1u : 0u;
    if (cube != 0 && dds.width != dds.height)
        return fail("a cube's faces are not square");
    u64 sliceBytes = 0;
    for (u32 mip = 0; mip < mips; ++mip)
        sliceBytes += DdsMipBytes(dx10.format, std::max(1u, dds.width >> mip), std::max(1u, dds.height >> mip));
    const u32 slices = dx10.arraySize * (cube != 0 ? 6u : 1u);
    const u64 texelBytes = sliceBytes * slices;
    if (texelBytes > size - kDdsHeaderAreaBytes)
        return fail("the mips run past the end of the image");
    *out = SGDdsImageInfo{dds.width, dds.height, mips, slices, cube, dx10.format, bytes + kDdsHeaderAreaBytes,
                          texelBytes};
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
    dx10->arraySize = cube != 0 ? 1u : arraySize;
}

ErrCode SGTextureImage::CreateGpuTexture()
{
    SGDdsImageInfo info{};
    const char* why = "no graphics device";
    if (gContext.device != nullptr && ReadDdsImage(data, totalSize, &info, &why))
    {
        SGsTextureDesc desc{2, info.width, info.height, 1, info.mipCount, info.sliceCount, info.format, 1,
                            kGsUsageImmutable, kGsBindShaderResource, 0, info.cube != 0 ? kGsMiscTextureCube : 0u};
        std::vector<SGsSubresourceData> initial;
        initial.reserve(static_cast<u64>(info.sliceCount) * info.mipCount);
        const u8* at = info.texels;
        for (u32 slice = 0; slice < info.sliceCount; ++slice)
            for (u32 mip = 0; mip < info.mipCount; ++mip)
            {
                const u32 w = std::max(1u, info.width >> mip);
                const u32 h = std::max(1u, info.height >> mip);
                const u32 rows = DdsBlockBytes(info.format) != 0 ? (h + 3) / 4 : h;
                initial.push_back({at, static_cast<u32>(DdsMipBytes(info.format, w, h) / rows)});
                at += DdsMipBytes(info.format, w, h);
            }
        SGsTextureViewDesc viewDesc{info.format, EGsViewDimension::Texture2D, 0, info.mipCount, 0, info.sliceCount, 0};
        if (arrayView != 0)
            viewDesc.dimension = EGsViewDimension::Texture2DArray;
        else if (info.cube != 0)
        {
            viewDesc.sliceCount = info.sliceCount / 6;
            viewDesc.dimension = viewDesc.sliceCount > 1 ? EGsViewDimension::TextureCubeArray
                                                         : EGsViewDimension::TextureCube;
        }
        else if (info.sliceCount > 1)
            viewDesc.dimension = EGsViewDimension::Texture2DArray;
        CreationLock().Lock();
        IGsResource* texture = nullptr;
        IGsView* made = nullptr;
        why = "the device refused the texture";
        if (!GsFailed(gContext.device->CreateTexture(desc, initial.data(), &texture)))
        {
            if (GsFailed(gContext.device->CreateTextureView(texture, EGsViewKind::ShaderResource, viewDesc, &made)))
                made = nullptr;
            texture->Release();
        }
        CreationLock().Unlock();
        if (made != nullptr)
        {
            view = made;
            return kOk;
        }
    }
    return ZYR_RAISE(kDataError, "Error creating a D3D texture from memory: %s (asset %016llx)", why,
                     static_cast<unsigned long long>(asset.Value()));
}

ErrCode SGTextureImage::FinishImage()
{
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
    if (pool == nullptr || resource->GetImage() == nullptr || oldSize > total + kDdsHeaderAreaBytes)
        return 0;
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
    if (image->FinishImage() != kOk)
    {
        pool->Free(block);
        image->data = nullptr;
        return 0;
    }
    *done = 1;
    return 1;
}
} // namespace NZyrEngine
