#pragma once

#include "base/types.h"
#include "containers/symbol64.h"
#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
class CGTextureResource;

// The in-memory DDS form of texture images. An image is the four bytes "DDS ", a 124-byte DDS header, a 20-byte
// DX10 header (the 148-byte header area), then every slice's mips, largest first; only 2-D textures with the DX10
// header are used. Mip sizes: texel formats have rows of texel bytes × width; block-compressed formats rows of
// block bytes × ⌈width ÷ 4⌉ and ⌈height ÷ 4⌉ rows.
constexpr u64 kDdsMagicBytes = 4;
constexpr u64 kDdsHeaderBytes = 124;
constexpr u64 kDdsDx10HeaderBytes = 20;
constexpr u64 kDdsHeaderAreaBytes = kDdsMagicBytes + kDdsHeaderBytes + kDdsDx10HeaderBytes;
constexpr u32 kDdsMaxMips = 16;
constexpr u32 kDdsMaxEdge = 16384;
constexpr u32 kDdsMaxArraySize = 2048;
// Header flags of a built image: caps, height, width, pixel format, mip count, linear size.
constexpr u32 kDdsImageFlags = 0xA1007;
constexpr u32 kDdsPixelFormatFourCc = 4;
// Caps of a built image: complex, texture, mipmap.
constexpr u32 kDdsImageCaps = 0x401008;
constexpr u32 kDdsDimensionTexture2D = 3;
constexpr u32 kDdsMiscTextureCube = 4;

struct SGDdsPixelFormat
{
    u32 size;
    u32 flags;
    u32 fourCc;
    u32 rgbBitCount;
    u32 masks[4];
};

struct SGDdsHeader
{
    u32 size;
    u32 flags;
    u32 height;
    u32 width;
    u32 linearSize;
    u32 depth;
    u32 mipCount;
    u32 reserved1[11];
    SGDdsPixelFormat pixelFormat;
    u32 caps;
    u32 caps2;
    u32 caps3;
    u32 caps4;
    u32 reserved2;
};
static_assert(sizeof(SGDdsHeader) == kDdsHeaderBytes);

struct SGDdsDx10Header
{
    u32 format;
    u32 dimension;
    u32 miscFlags;
    u32 arraySize;
    u32 miscFlags2;
};
static_assert(sizeof(SGDdsDx10Header) == kDdsDx10HeaderBytes);

// What a DDS image in memory holds, as checked by ReadDdsImage.
struct SGDdsImageInfo
{
    u32 width;
    u32 height;
    u32 mipCount;
    // Slices of the texture: the DX10 array size, times 6 for a cube.
    u32 sliceCount;
    u32 cube;
    // Device (DXGI-numbered) format.
    u32 format;
    // The first texel byte (after the header area) and the bytes all slices' mips take.
    const u8* texels;
    u64 texelBytes;
};

// Reads the header area of a DDS image of size bytes and checks that its mips fit in it: magic, sizes, the DX10
// four-CC, a 2-D dimension, edges 1-16384, 1-16 mips (0 counts as 1) no more than the edges allow, array size
// 1-2048, a known format. False, with why naming the first fault, for anything else.
bool ReadDdsImage(const void* data, u64 size, SGDdsImageInfo* out, const char** why);
// The headers of a 2-D image: size 124, flags 0xA1007, the edges and mip count, linearSize, depth 1, pixel format
// of 32 bytes with four-CC "DX10", caps 0x401008; DX10: format, dimension 3, misc 4 and array size 1 for a cube,
// else misc 0 and arraySize.
void BuildDdsHeaders(u32 width, u32 height, u32 mipCount, u32 linearSize, u32 arraySize, u32 cube, u32 format,
                     SGDdsHeader* dds, SGDdsDx10Header* dx10);

// A texture image under construction: its data address (the first byte after the header area while it is built;
// the image's start once finished), the asset, its headers, the view made from it, and its sizes.
struct SGTextureImage
{
    u8* data = nullptr;
    CSymbol64 asset;
    SGDdsHeader dds{};
    SGDdsDx10Header dx10{};
    IGsView* view = nullptr;
    // Bytes of the image with its header area; ~0 when unknown.
    u64 totalSize = 0;
    u32 width = 0;
    u32 height = 0;
    u32 mipCount = 0;
    u16 arrayView = 0;
    u16 kept = 0;

    // Under one process-wide spin lock, makes the texture (CreateDdsTexture, default usage, shader-resource
    // binding) and its shader-resource view from the DDS image at data (totalSize bytes): a 2-D array view over
    // mipCount mips (0: all) and every slice when arrayView is set, else the shape's own view. The view is stored
    // here; a view the device refuses leaves none and still succeeds. A refused image or texture gives "Error
    // creating a D3D texture from memory" (code error) and leaves view as it was.
    ErrCode CreateGpuTexture();
    // Writes "DDS " and the headers into the 148 bytes before data, steps data back to them, and makes the GPU
    // texture. 0 or the error of CreateGpuTexture.
    ErrCode FinishImage();
    // Gives the image's block back to the GPU memory pool and releases its view.
    void Release();
};

// Adds mips in front of a resource's image: a block of total + 148 bytes whose tail is the resource's image
// block, described in image with the given edges, mip count and linear size (headers from the resource's header
// record). *done := 1. 1, or 0 with nothing changed when the pool cannot give the block.
u32 GrowImage(CGTextureResource* resource, u64 total, u32 width, u32 height, u32 mipCount, u32 linearSize,
              SGTextureImage* image, u32* done);
// Drops the largest mips of a resource's image: a block of the last total + 148 bytes, its header area written and
// its texture made. 1 (*done := 1), or 0 when the pool or the creation fails.
u32 ShrinkImage(CGTextureResource* resource, u64 total, u32 width, u32 height, u32 mipCount, u32 linearSize,
                SGTextureImage* image, u32* done);
} // namespace NZyrEngine
