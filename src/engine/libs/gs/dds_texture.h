#pragma once

#include "gs/platform/gs_api.h"

#include <vector>

namespace NZyrEngine
{
// Result codes of the DDS reader beside the device's own.
constexpr GsResult kGsErrInvalidData = static_cast<i32>(0x8007000Du);
constexpr GsResult kGsErrNotSupported = static_cast<i32>(0x80070032u);
constexpr GsResult kGsErrEndOfFile = static_cast<i32>(0x80070026u);
constexpr GsResult kGsErrUnexpected = static_cast<i32>(0x8000FFFFu);

// Bytes of one surface (a mip of one slice) of a device format, the bytes of one of its rows and its row count
// (rows of 4×4 blocks for block-compressed formats). All zero for a 0-wide surface of a block format.
struct SGSurfaceLayout
{
    u64 surfaceBytes;
    u64 rowBytes;
    u64 rowCount;
};
SGSurfaceLayout GetSurfaceLayout(u32 width, u32 height, u32 format);
// Bits of one element of a device format (a block-compressed format's bits per texel); 0 for formats no texture
// is made in (0 and everything past 115).
u32 GetFormatBits(u32 format);
// The sRGB twin of a format (28 → 29, 87 → 91, 88 → 93, BC1/2/3/7 to their sRGB forms), else the format.
u32 ToSrgbFormat(u32 format);

// What a DDS image's headers say, once checked: edges and depth, mips (0 read as 1), slices (cubes × 6), format,
// cube flag, and the pixel data that follow the headers.
struct SGDdsDescription
{
    u32 width;
    u32 height;
    u32 depth;
    u32 mipCount;
    u32 sliceCount;
    u32 format;
    u32 cube;
    const u8* pixels;
    u64 pixelBytes;
};

// Checks the headers of a DDS image of size bytes: E_FAIL below 128 bytes, for a wrong magic, a header size other
// than 124 or a pixel-format size other than 32, and for an extended image below 148 bytes; not supported for an
// image without the DX10 header, a dimension other than 2-D, a palette or unknown format, more than 15 mips, more
// than 2,048 slices or an edge above 16,384; invalid data for array size 0.
GsResult ReadDdsDescription(const void* image, u64 size, SGDdsDescription* out);

// The initial data of a described image: one entry per taken mip of each slice, and the texture's shape.
struct SGDdsSubresources
{
    u32 width = 0;
    u32 height = 0;
    u32 depth = 0;
    u32 skippedMips = 0;
    // Bytes of pixel data all slices' mips take.
    u64 usedBytes = 0;
    std::vector<SGsSubresourceData> entries;
};
// Walks every slice's mips over the pixel data, largest first (64-bit offsets). With sizeLimit > 0 and more than
// one mip, mips with an edge above the limit are skipped; the first taken mip gives the texture's size. End of
// file when a mip runs past the pixel data; E_FAIL when no mip is taken.
GsResult BuildDdsSubresources(const SGDdsDescription& description, u32 sizeLimit, SGDdsSubresources* out);

// Makes a 2-D texture (array, cube) of a DDS image in memory on a device: the headers are checked
// (ReadDdsDescription), the subresources built and the texture created with the given usage and flags (the cube
// flag set for cubes, cleared otherwise). When the device refuses a texture of several mips and no size limit was
// given, the mips above the device's feature-level limit are dropped and the creation tried once more (9.1/9.2:
// 2,048, cubes 512; 9.3: 4,096; others 8,192). E_INVALIDARG without device, image or output.
GsResult CreateDdsTexture(IGsDevice* device, const void* image, u64 size, u32 sizeLimit, u32 usage, u32 bindFlags,
                          u32 cpuAccess, u32 miscFlags, IGsResource** out);
} // namespace NZyrEngine
