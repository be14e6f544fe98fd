/*
 * Turns an encoded image file, from disk or memory, into an immutable shader-resource texture. The
 * header is read first and decides the target size, texture format and sample layout; only then
 * are the pixels decoded, shrunk if the device's feature level demands it, reordered if needed and
 * handed to the device. Format choice runs through two tables: one of formats a texture can hold
 * as they are, and one that sends other formats to a member of the first. The functions share no
 * mutable state, and failures come back as result codes.
 */
#include "gs/image_file_texture.h"

#include "gs/dds_texture.h"
#include "gs/image_decoder.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace NZyrEngine
{
namespace
{
using EPF = EGImagePixelFormat;

// 1 GiB, applied separately to the decoded pixels at source size and to the finished image at
// target size.
constexpr u64 kMaxDecodedBytes = 1ull << 30;

struct SDirectRow
{
    EPF format;
    u32 dxgi;
};
// Formats that need no conversion. Each target in kConversions must also have a row here, or
// SelectImageTextureFormat refuses its sources.
constexpr SDirectRow kDirect[] = {
    {EPF::RgbaFloat128, 2}, {EPF::RgbaHalf64, 10},       {EPF::Rgba64, 11},         {EPF::Rgba32, 28},
    {EPF::Bgra32, 87},      {EPF::Bgr32, 88},            {EPF::Rgba1010102XR_32, 89}, {EPF::Rgba1010102_32, 24},
    {EPF::Bgra5551_16, 86}, {EPF::Bgr565_16, 85},        {EPF::GrayFloat32, 41},    {EPF::GrayHalf16, 54},
    {EPF::Gray16, 56},      {EPF::Gray8, 61},            {EPF::Alpha8, 65},
};

struct SConversionRow
{
    EPF source;
    EPF target;
};
// Each source appears once. Targets keep or widen the channel layout, so three-channel sources get
// a fourth channel: Rgb48 becomes Rgba64.
constexpr SConversionRow kConversions[] = {
    {EPF::BlackWhite, EPF::Gray8},
    {EPF::Indexed1, EPF::Rgba32},
    {EPF::Indexed2, EPF::Rgba32},
    {EPF::Indexed4, EPF::Rgba32},
    {EPF::Indexed8, EPF::Rgba32},
    {EPF::Gray2, EPF::Gray8},
    {EPF::Gray4, EPF::Gray8},
    {EPF::GrayFixedPoint16, EPF::GrayHalf16},
    {EPF::GrayFixedPoint32, EPF::GrayFloat32},
    {EPF::Bgr555_16, EPF::Bgra5551_16},
    {EPF::Bgr101010_32, EPF::Rgba1010102_32},
    {EPF::Bgr24, EPF::Rgba32},
    {EPF::Rgb24, EPF::Rgba32},
    {EPF::Pbgra32, EPF::Rgba32},
    {EPF::Prgba32, EPF::Rgba32},
    {EPF::Rgb48, EPF::Rgba64},
    {EPF::Bgr48, EPF::Rgba64},
    {EPF::Bgra64, EPF::Rgba64},
    {EPF::Prgba64, EPF::Rgba64},
    {EPF::Pbgra64, EPF::Rgba64},
    {EPF::RgbFixedPoint48, EPF::RgbaHalf64},
    {EPF::BgrFixedPoint48, EPF::RgbaHalf64},
    {EPF::RgbaFixedPoint64, EPF::RgbaHalf64},
    {EPF::BgraFixedPoint64, EPF::RgbaHalf64},
    {EPF::RgbFixedPoint64, EPF::RgbaHalf64},
    {EPF::RgbHalf64, EPF::RgbaHalf64},
    {EPF::RgbHalf48, EPF::RgbaHalf64},
    {EPF::PrgbaFloat128, EPF::RgbaFloat128},
    {EPF::RgbFloat128, EPF::RgbaFloat128},
    {EPF::RgbaFixedPoint128, EPF::RgbaFloat128},
    {EPF::RgbFixedPoint128, EPF::RgbaFloat128},
    {EPF::Rgbe32, EPF::RgbaFloat128},
    {EPF::Cmyk32, EPF::Rgba32},
    {EPF::Cmyk64, EPF::Rgba64},
    {EPF::CmykAlpha40, EPF::Rgba64},
    {EPF::CmykAlpha80, EPF::Rgba64},
};

// The pixel format a decoded file is named by.
EPF NameDecodedFormat(const SGImageInfo& info)
{
    // Tested before the bit depth, so a high dynamic range file takes the float path whatever
    // bitsPerChannel says.
    if (info.hdr)
        return EPF::RgbFloat128;
    if (info.bitsPerChannel == 16)
        return info.channels == 1 ? EPF::Gray16 : info.channels == 3 ? EPF::Rgb48 : EPF::Rgba64;
    // Two channels (grey and alpha) fall through to the four-channel format, here as for 16 bits,
    // which keeps the alpha. Bgr24 has no direct texture format and becomes Rgba32 later, while
    // Bgra32 is used directly.
    return info.channels == 1 ? EPF::Gray8 : info.channels == 3 ? EPF::Bgr24 : EPF::Bgra32;
}

// How the decoder produces a wanted pixel format: sample type, channels and whether red and blue are exchanged.
struct SDecodeShape
{
    EGImageSample sample;
    u32 channels;
    bool swapRedBlue;
};
// Covers the formats that NameDecodedFormat leads to after SelectImageTextureFormat, plus the
// Rgba32 fallback. A new name there needs a case here, or loading ends with kGsErrUnexpected.
bool DecodeShapeOf(EPF wanted, SDecodeShape* out)
{
    switch (wanted)
    {
    case EPF::Gray8:
        *out = {EGImageSample::U8, 1, false};
        return true;
    case EPF::Gray16:
        *out = {EGImageSample::U16, 1, false};
        return true;
    case EPF::Rgba32:
        *out = {EGImageSample::U8, 4, false};
        return true;
    case EPF::Bgra32:
        *out = {EGImageSample::U8, 4, true};
        return true;
    case EPF::Rgba64:
        *out = {EGImageSample::U16, 4, false};
        return true;
    case EPF::RgbaFloat128:
        *out = {EGImageSample::F32, 4, false};
        return true;
    default:
        return false;
    }
}

u32 SampleBytes(EGImageSample sample)
{
    return sample == EGImageSample::U8 ? 1 : sample == EGImageSample::U16 ? 2 : 4;
}
} // namespace

// Gives 0 for a format without a direct row; callers take that as "needs conversion" or "not
// supported".
u32 ImageFormatToDxgi(EGImagePixelFormat format)
{
    for (const SDirectRow& row : kDirect)
        if (row.format == format)
            return row.dxgi;
    return 0;
}

u32 GetImageFormatBits(EGImagePixelFormat format)
{
    switch (format)
    {
    case EPF::Unknown:
        return 0;
    case EPF::BlackWhite:
    case EPF::Indexed1:
        return 1;
    case EPF::Indexed2:
    case EPF::Gray2:
        return 2;
    case EPF::Indexed4:
    case EPF::Gray4:
        return 4;
    case EPF::Indexed8:
    case EPF::Gray8:
    case EPF::Alpha8:
        return 8;
    case EPF::Gray16:
    case EPF::GrayFixedPoint16:
    case EPF::GrayHalf16:
    case EPF::Bgr555_16:
    case EPF::Bgr565_16:
    case EPF::Bgra5551_16:
        return 16;
    case EPF::Bgr24:
    case EPF::Rgb24:
        return 24;
    case EPF::CmykAlpha40:
        return 40;
    case EPF::Rgb48:
    case EPF::Bgr48:
    case EPF::RgbFixedPoint48:
    case EPF::BgrFixedPoint48:
    case EPF::RgbHalf48:
        return 48;
    case EPF::Rgba64:
    case EPF::Bgra64:
    case EPF::Prgba64:
    case EPF::Pbgra64:
    case EPF::RgbaFixedPoint64:
    case EPF::BgraFixedPoint64:
    case EPF::RgbFixedPoint64:
    case EPF::RgbHalf64:
    case EPF::RgbaHalf64:
    case EPF::Cmyk64:
        return 64;
    case EPF::CmykAlpha80:
        return 80;
    case EPF::RgbFixedPoint96:
        return 96;
    case EPF::RgbaFloat128:
    case EPF::PrgbaFloat128:
    case EPF::RgbFloat128:
    case EPF::RgbaFixedPoint128:
    case EPF::RgbFixedPoint128:
        return 128;
    // The 32-bit formats, such as Rgba32 and GrayFloat32, are not listed but land here. A new
    // format of another width needs its own case, otherwise its row pitch would be computed
    // wrongly.
    default:
        return 32;
    }
}

// Outputs are complete only on kGsOk: a failure can leave some of them unwritten or already
// changed. For example, Bgr24 has no direct row, converts to Rgba32 and yields texture format 28
// with 32 bits.
GsResult SelectImageTextureFormat(EGImagePixelFormat source, u32* textureFormat, EGImagePixelFormat* wanted,
                                  u32* bits)
{
    if (const u32 direct = ImageFormatToDxgi(source); direct != 0)
    {
        *textureFormat = direct;
        *wanted = source;
    }
    else
    {
        // This format has no row in either table; the early return gives it kGsErrFail instead of
        // the kGsErrNotSupported other unmatched formats get.
        if (source == EPF::RgbFixedPoint96)
            return kGsErrFail;
        const SConversionRow* found = nullptr;
        for (const SConversionRow& row : kConversions)
            if (row.source == source)
                found = &row;
        if (found == nullptr)
            return kGsErrNotSupported;
        *wanted = found->target;
        *textureFormat = ImageFormatToDxgi(found->target);
        if (*textureFormat == 0)
            return kGsErrNotSupported;
    }
    *bits = GetImageFormatBits(*wanted);
    return *bits == 0 ? kGsErrFail : kGsOk;
}

// Fits the size within the feature level's edge limit, keeping the aspect ratio. With a limit of
// 16384, 20000 by 10000 has ratio 0.5 and becomes 16384 by 8192; sizes already within the limit
// are returned unchanged.
void GetImageTargetSize(u32 featureLevel, u32 width, u32 height, u32* targetWidth, u32* targetHeight)
{
    u32 limit = 16384;
    if (featureLevel == kGsFeatureLevel9_1 || featureLevel == kGsFeatureLevel9_2)
        limit = 2048;
    else if (featureLevel == kGsFeatureLevel9_3)
        limit = 4096;
    else if (featureLevel == kGsFeatureLevel10_0 || featureLevel == kGsFeatureLevel10_1)
        limit = 8192;
    *targetWidth = width;
    *targetHeight = height;
    if (width <= limit && height <= limit)
        return;
    const f32 ratio = static_cast<f32>(height) / static_cast<f32>(width);
    // The longer edge is set to the limit and the other follows from the ratio, truncated. At
    // 40000 by 1 the height comes to about 0.41, truncates to 0 and is raised to 1 below.
    if (width > height)
    {
        *targetWidth = limit;
        *targetHeight = static_cast<u32>(static_cast<f32>(limit) * ratio);
    }
    else
    {
        *targetHeight = limit;
        *targetWidth = static_cast<u32>(static_cast<f32>(limit) / ratio);
    }
    // A thin image keeps at least one texel across.
    *targetWidth = *targetWidth != 0 ? *targetWidth : 1;
    *targetHeight = *targetHeight != 0 ? *targetHeight : 1;
}

GsResult LoadTextureFromImageMemory(IGsDevice* device, const void* bytes, u64 size, IGsResource** out)
{
    // Cleared before the checks, so an early failure leaves the caller null instead of a stale
    // pointer.
    if (out != nullptr)
        *out = nullptr;
    if (device == nullptr || bytes == nullptr || out == nullptr)
        return kGsErrInvalidArg;
    SGImageInfo info{};
    if (!ReadImageInfo(bytes, size, &info))
        return kGsErrFail;
    u32 targetWidth = 0, targetHeight = 0;
    GetImageTargetSize(device->GetFeatureLevel(), info.width, info.height, &targetWidth, &targetHeight);

    u32 format = 0, bits = 0;
    EPF wanted = EPF::Unknown;
    if (const GsResult result = SelectImageTextureFormat(NameDecodedFormat(info), &format, &wanted, &bits);
        GsFailed(result))
        return result;
    // Converted before the support query, so the device is asked about the format the texture will
    // really use.
    format = ToSrgbFormat(format);
    u32 support = 0;
    if (GsFailed(device->CheckFormatSupport(format, &support)) || (support & kGsFormatSupportTexture2D) == 0)
    {
        // Format, bits and wanted must change together: the decode shape comes from wanted and the
        // row pitch from bits.
        format = 28;
        bits = 32;
        wanted = EPF::Rgba32;
    }
    SDecodeShape shape{};
    if (!DecodeShapeOf(wanted, &shape))
        return kGsErrUnexpected;

    const u64 pixelBytes = static_cast<u64>(shape.channels) * SampleBytes(shape.sample);
    // Checked before decoding and at source size, because the decoder produces the full image even
    // when the target is smaller. 16384 by 16384 at four bytes a pixel is exactly the limit and
    // passes.
    if (static_cast<u64>(info.width) * info.height * pixelBytes > kMaxDecodedBytes)
        return kGsErrOutOfMemory;
    const u64 rowPitch = (static_cast<u64>(targetWidth) * bits + 7) / 8;
    const u64 imageBytes = rowPitch * targetHeight;
    // The bit table and the decode shape must describe the same pixel size, since the copy below
    // assumes packed rows. A width of 100 in Rgba32 gives 400 bytes both ways.
    if (rowPitch != targetWidth * pixelBytes || imageBytes > kMaxDecodedBytes)
        return kGsErrUnexpected;
    // Allocated before decoding, so running out of memory here leaves no decoded pixels to free.
    std::unique_ptr<u8[]> image(new (std::nothrow) u8[imageBytes]);
    if (image == nullptr)
        return kGsErrOutOfMemory;

    u32 width = 0, height = 0;
    void* decoded = DecodeImage(bytes, size, shape.sample, shape.channels, &width, &height);
    if (decoded == nullptr)
        return kGsErrFail;
    bool filled = false;
    // The copy and the resize read as many pixels as the header promised, so a decode of any other
    // size is rejected.
    if (width == info.width && height == info.height)
    {
        if (targetWidth == width && targetHeight == height)
        {
            std::memcpy(image.get(), decoded, imageBytes);
            filled = true;
        }
        else
            filled = ResizeImageBox(decoded, width, height, image.get(), targetWidth, targetHeight,
                                    static_cast<u32>(rowPitch), shape.sample, shape.channels);
    }
    // Freed before the result is tested, so both outcomes release the decoder's buffer.
    FreeDecodedImage(decoded);
    if (!filled)
        return kGsErrFail;
    // Set only for Bgra32, whose pixels are four single bytes: the decoder puts red first, so
    // bytes 0 and 2 of each pixel trade places.
    if (shape.swapRedBlue)
        for (u64 at = 0; at + 4 <= imageBytes; at += 4)
            std::swap(image[at], image[at + 2]);

    // An immutable texture cannot be written after creation, so its pixels have to be supplied
    // with the description.
    const SGsTextureDesc desc{2, targetWidth, targetHeight, 1, 1, 1, format, 1, kGsUsageImmutable,
                              kGsBindShaderResource, 0, 0};
    const SGsSubresourceData initial{image.get(), static_cast<u32>(rowPitch)};
    return device->CreateTexture(desc, &initial, out);
}

GsResult LoadTextureFromImageFile(IGsDevice* device, const char* path, IGsResource** out)
{
    if (out != nullptr)
        *out = nullptr;
    if (device == nullptr || path == nullptr || out == nullptr)
        return kGsErrInvalidArg;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return kGsErrFail;
    std::vector<u8> bytes;
    u8 chunk[65536];
    // A zero count means either end of file or a read error; ferror below tells them apart, so a
    // partly read file is not decoded.
    for (u64 got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || bytes.empty())
        return kGsErrFail;
    return LoadTextureFromImageMemory(device, bytes.data(), bytes.size(), out);
}
} // namespace NZyrEngine
