/*
 * Turns a DDS image held in memory into a device texture in three steps: the headers are read into
 * a description, the description is walked into a list of subresources, and the device creates the
 * texture from that list. The list points into the caller's image instead of copying pixels, so
 * the image has to stay in memory until the creation call returns. Offsets are summed in 64 bits
 * and compared with the size of the pixel data after each mip. If the device refuses a texture of
 * several mips and the caller set no size limit, the walk is done again with a limit taken from
 * the feature level.
 */
#include "gs/dds_texture.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
constexpr u32 kDdsMagicValue = 0x20534444u; // "DDS "
constexpr u32 kFourCcDx10 = 0x30315844u;    // "DX10"
constexpr u64 kPlainHeaderBytes = 128;
constexpr u64 kExtendedHeaderBytes = 148;
constexpr u32 kDimension2D = 3;
constexpr u32 kMiscCube = 4;
constexpr u32 kMaxMips = 15;
constexpr u32 kMaxSlices = 2048;
constexpr u32 kMaxEdge = 16384;

// Copies the four bytes instead of casting the pointer, so the image may start at any alignment.
u32 ReadU32(const u8* at)
{
    u32 value;
    std::memcpy(&value, at, 4);
    return value;
}

// Bytes of a 4×4 block of the block-compressed formats, 0 for the others.
u32 BlockBytes(u32 format)
{
    if ((format >= 70 && format <= 72) || (format >= 79 && format <= 81))
        return 8;
    if ((format >= 73 && format <= 78) || (format >= 82 && format <= 84) || (format >= 94 && format <= 99))
        return 16;
    return 0;
}

// Halves the longer edge until it reaches 1, so 256×64 gives 9 mips.
u32 FullMipCount(u32 width, u32 height)
{
    u32 edge = std::max(width, height), mips = 1;
    while (edge > 1)
    {
        edge >>= 1;
        ++mips;
    }
    return mips;
}

// The largest edge a device of a feature level takes when the full-size texture was refused.
u32 FeatureLevelLimit(u32 featureLevel, bool cube)
{
    if (featureLevel == kGsFeatureLevel9_1 || featureLevel == kGsFeatureLevel9_2)
        return cube ? 512u : 2048u;
    if (featureLevel == kGsFeatureLevel9_3)
        return 4096;
    return 8192;
}

GsResult CreateFromSubresources(IGsDevice* device, const SGDdsDescription& description,
                                const SGDdsSubresources& subresources, u32 usage, u32 bindFlags, u32 cpuAccess,
                                u32 miscFlags, IGsResource** out)
{
    // Skipped mips are counted on the first slice only. Every slice has the same sizes, so the
    // difference is the mip count of each slice, and the entry list holds that many per slice.
    const u32 mips = description.mipCount - subresources.skippedMips;
    // A chain longer than the edges allow and a cube of faces that are not square are refused as the device
    // would refuse them.
    if (subresources.width == 0 || subresources.height == 0 ||
        (description.cube != 0 && subresources.width != subresources.height) ||
        mips > FullMipCount(subresources.width, subresources.height))
        return kGsErrInvalidArg;
    // The slice count already includes the six faces of each cube, which is how the device counts
    // the array size of a cube texture.
    SGsTextureDesc desc{2, subresources.width, subresources.height, 1, mips, description.sliceCount,
                        description.format, 1, usage, bindFlags, cpuAccess,
                        description.cube != 0 ? (miscFlags | kGsMiscTextureCube) : (miscFlags & ~kGsMiscTextureCube)};
    return device->CreateTexture(desc, subresources.entries.data(), out);
}
} // namespace

SGSurfaceLayout GetSurfaceLayout(u32 width, u32 height, u32 format)
{
    const u64 w = width, h = height;
    if (const u32 block = BlockBytes(format); block != 0)
    {
        // Partly covered blocks are stored whole, so edges round up: 10×6 texels of format 71 are
        // 3×2 blocks of 8 bytes, giving rows of 24 bytes and a surface of 48.
        const u64 wide = w == 0 ? 0 : std::max<u64>(1, (w + 3) / 4);
        const u64 high = h == 0 ? 0 : std::max<u64>(1, (h + 3) / 4);
        return {wide * block * high, wide * block, high};
    }
    switch (format)
    {
    case 68:
    case 69:
    case 107:
        // Two neighbouring texels share 4 bytes, so an odd width is rounded up to a full pair: 5
        // texels take 3 pairs, 12 bytes.
        return {((w + 1) / 2) * 4 * h, ((w + 1) / 2) * 4, h};
    case 108:
    case 109:
        return {((w + 1) / 2) * 8 * h, ((w + 1) / 2) * 8, h};
    case 110:
    {
        // The row is padded to a multiple of 4 bytes and two rows are counted per texel row: 6×4
        // gives 8 rows of 8 bytes, 64 in all.
        const u64 row = (w + 3) / 4 * 4;
        return {row * 2 * h, row, 2 * h};
    }
    case 103:
    case 106:
    case 104:
    case 105:
    {
        const u64 bytes = (format == 103 || format == 106) ? 2 : 4;
        const u64 row = ((w + 1) / 2) * bytes;
        // A full-height plane is followed by one of half the height with the same row size,
        // rounded up for odd heights. For 4×4 in format 103 that is 16 + 8 = 24 bytes in 6 rows.
        return {row * h + (row * h + 1) / 2, row, h + (h + 1) / 2};
    }
    default:
    {
        const u64 row = (w * GetFormatBits(format) + 7) / 8;
        return {row * h, row, h};
    }
    }
}

u32 GetFormatBits(u32 format)
{
    struct SRange
    {
        u32 first, last, bits;
    };
    // The ranges do not overlap, so their order has no meaning. Together they cover 1 to 115; any
    // other format falls through to 0, which ReadDdsDescription refuses.
    static constexpr SRange kRanges[] = {
        {1, 4, 128},   {5, 8, 96},    {9, 22, 64},   {102, 102, 64}, {108, 109, 64}, {23, 47, 32},
        {67, 69, 32},  {87, 93, 32},  {100, 101, 32}, {107, 107, 32}, {104, 105, 24}, {48, 59, 16},
        {85, 86, 16},  {114, 115, 16}, {103, 103, 12}, {106, 106, 12}, {110, 110, 12}, {60, 65, 8},
        {73, 78, 8},   {82, 84, 8},   {94, 99, 8},   {111, 113, 8},  {70, 72, 4},    {79, 81, 4},
        {66, 66, 1},
    };
    for (const SRange& range : kRanges)
        if (format >= range.first && format <= range.last)
            return range.bits;
    return 0;
}

u32 ToSrgbFormat(u32 format)
{
    switch (format)
    {
    case 28:
        return 29;
    case 87:
        return 91;
    case 88:
        return 93;
    case 71:
        return 72;
    case 74:
        return 75;
    case 77:
        return 78;
    case 98:
        return 99;
    default:
        return format;
    }
}

GsResult ReadDdsDescription(const void* image, u64 size, SGDdsDescription* out)
{
    const u8* bytes = static_cast<const u8*>(image);
    // The size test has to stay first: it keeps the header reads after it inside the image.
    if (size < kPlainHeaderBytes || ReadU32(bytes) != kDdsMagicValue || ReadU32(bytes + 4) != 124 ||
        ReadU32(bytes + 76) != 32)
        return kGsErrFail;
    const bool extended = (ReadU32(bytes + 80) & 0x4) != 0 && ReadU32(bytes + 84) == kFourCcDx10;
    if (extended && size < kExtendedHeaderBytes)
        return kGsErrFail;
    // Only the extended 2-D form is made into textures.
    if (!extended)
        return kGsErrNotSupported;
    const u32 format = ReadU32(bytes + 128);
    const u32 dimension = ReadU32(bytes + 132);
    const u32 misc = ReadU32(bytes + 136);
    u32 slices = ReadU32(bytes + 140);
    if (slices == 0)
        return kGsErrInvalidData;
    // Formats 111 to 114 have a bit size in the table, so the zero test alone would let them
    // through.
    if ((format >= 111 && format <= 114) || GetFormatBits(format) == 0 || dimension != kDimension2D)
        return kGsErrNotSupported;
    const u32 cube = (misc & kMiscCube) != 0 ? 1u : 0u;
    const u32 mips = std::max(1u, ReadU32(bytes + 28));
    const u32 width = ReadU32(bytes + 16), height = ReadU32(bytes + 12);
    if (mips > kMaxMips || slices > kMaxSlices || width > kMaxEdge || height > kMaxEdge)
        return kGsErrNotSupported;
    // The slice limit was checked before the faces are counted, so a cube array can reach 2,048 ×
    // 6 = 12,288 slices.
    if (cube != 0)
        slices *= 6;
    *out = SGDdsDescription{width, height, 1, mips, slices, format, cube, bytes + kExtendedHeaderBytes,
                            size - kExtendedHeaderBytes};
    return kGsOk;
}

GsResult BuildDdsSubresources(const SGDdsDescription& description, u32 sizeLimit, SGDdsSubresources* out)
{
    *out = SGDdsSubresources{};
    out->entries.reserve(static_cast<u64>(description.sliceCount) * description.mipCount);
    u64 offset = 0;
    for (u32 slice = 0; slice < description.sliceCount; ++slice)
    {
        // The pixel data hold one slice after another, each with its whole mip chain, so the sizes
        // start over while the offset runs on.
        u32 w = description.width, h = description.height, d = description.depth;
        for (u32 mip = 0; mip < description.mipCount; ++mip)
        {
            const SGSurfaceLayout layout = GetSurfaceLayout(w, h, description.format);
            const bool taken = description.mipCount <= 1 || sizeLimit == 0 ||
                               (w <= sizeLimit && h <= sizeLimit && d <= sizeLimit);
            if (taken)
            {
                if (out->entries.empty())
                {
                    out->width = w;
                    out->height = h;
                    out->depth = d;
                }
                // Entries point only at bytes checked to lie in the image (below); a later mip past the end
                // fails the whole walk.
                out->entries.push_back({description.pixels + std::min(offset, description.pixelBytes),
                                        static_cast<u32>(layout.rowBytes)});
            }
            else if (slice == 0)
                ++out->skippedMips;
            // Skipped mips move the offset too, because their bytes still lie in the image before
            // the next mip.
            offset += layout.surfaceBytes * d;
            if (offset > description.pixelBytes)
            {
                out->entries.clear();
                return kGsErrEndOfFile;
            }
            // Edges halve separately and stop at 1: 8×2 is followed by 4×1, 2×1 and 1×1.
            w = std::max(1u, w / 2);
            h = std::max(1u, h / 2);
            d = std::max(1u, d / 2);
        }
    }
    out->usedBytes = offset;
    return out->entries.empty() ? kGsErrFail : kGsOk;
}

GsResult CreateDdsTexture(IGsDevice* device, const void* image, u64 size, u32 sizeLimit, u32 usage, u32 bindFlags,
                          u32 cpuAccess, u32 miscFlags, IGsResource** out)
{
    // Cleared before the arguments are checked, so an early return leaves no stale pointer with
    // the caller.
    if (out != nullptr)
        *out = nullptr;
    if (device == nullptr || image == nullptr || out == nullptr)
        return kGsErrInvalidArg;
    SGDdsDescription description{};
    if (const GsResult result = ReadDdsDescription(image, size, &description); GsFailed(result))
        return result;
    SGDdsSubresources subresources;
    GsResult result = BuildDdsSubresources(description, sizeLimit, &subresources);
    if (GsFailed(result))
        return result;
    result = CreateFromSubresources(device, description, subresources, usage, bindFlags, cpuAccess, miscFlags, out);
    if (GsFailed(result) && sizeLimit == 0 && description.mipCount > 1)
    {
        // A 16,384 square image with 15 mips and a limit of 8,192 loses one mip and is tried again
        // as an 8,192 square with 14. The second result replaces the first.
        const u32 limit = FeatureLevelLimit(device->GetFeatureLevel(), description.cube != 0);
        result = BuildDdsSubresources(description, limit, &subresources);
        if (!GsFailed(result))
            result =
                CreateFromSubresources(device, description, subresources, usage, bindFlags, cpuAccess, miscFlags, out);
    }
    return result;
}
} // namespace NZyrEngine
