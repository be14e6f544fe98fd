#pragma once

#include "gs/platform/gs_api.h"

namespace NZyrEngine
{
// Pixel formats of decoded images, by bits per pixel and channel order (the imaging component's names). A
// decoded file's format is named from its kind, channels and depth: 8-bit grey → Gray8, grey with alpha and
// colour with alpha → Bgra32, colour → Bgr24, 16-bit grey → Gray16, 16-bit colour → Rgb48 or Rgba64, Radiance
// HDR → RgbFloat128.
enum class EGImagePixelFormat : u32
{
    Unknown,
    BlackWhite,
    Indexed1,
    Indexed2,
    Indexed4,
    Indexed8,
    Gray2,
    Gray4,
    Gray8,
    Alpha8,
    Gray16,
    GrayFixedPoint16,
    GrayHalf16,
    Bgr555_16,
    Bgr565_16,
    Bgra5551_16,
    Bgr24,
    Rgb24,
    Bgr32,
    Bgra32,
    Pbgra32,
    Rgba32,
    Prgba32,
    GrayFixedPoint32,
    GrayFloat32,
    Bgr101010_32,
    Rgba1010102_32,
    Rgba1010102XR_32,
    Rgbe32,
    Cmyk32,
    CmykAlpha40,
    Rgb48,
    Bgr48,
    RgbFixedPoint48,
    BgrFixedPoint48,
    RgbHalf48,
    Rgba64,
    Bgra64,
    Prgba64,
    Pbgra64,
    RgbaFixedPoint64,
    BgraFixedPoint64,
    RgbFixedPoint64,
    RgbHalf64,
    RgbaHalf64,
    Cmyk64,
    CmykAlpha80,
    RgbFixedPoint96,
    RgbaFloat128,
    PrgbaFloat128,
    RgbFloat128,
    RgbaFixedPoint128,
    RgbFixedPoint128,
};

// The device format a pixel format is uploaded in without conversion (RgbaFloat128 → 2, RgbaHalf64 → 10, Rgba64
// → 11, Rgba32 → 28, Bgra32 → 87, Bgr32 → 88, Rgba1010102XR_32 → 89, Rgba1010102_32 → 24, Bgra5551_16 → 86,
// Bgr565_16 → 85, GrayFloat32 → 41, GrayHalf16 → 54, Gray16 → 56, Gray8 → 61, Alpha8 → 65); 0 for the others.
u32 ImageFormatToDxgi(EGImagePixelFormat format);
// Bits per pixel of a pixel format; 0 for Unknown.
u32 GetImageFormatBits(EGImagePixelFormat format);

// The texture a decoded pixel format becomes: the device format, the pixel format the pixels are converted to
// and its bits. A directly uploadable format keeps itself; RgbFixedPoint96 gives E_FAIL; a format without a
// conversion gives not supported (0x80070032); the others take the conversion table's target.
GsResult SelectImageTextureFormat(EGImagePixelFormat source, u32* textureFormat, EGImagePixelFormat* wanted,
                                  u32* bits);
// The size an image of width × height is made at on a device of a feature level: edges up to 2,048 (9.1, 9.2),
// 4,096 (9.3), 8,192 (10.x) or 16,384; a larger image keeps its aspect ratio (the other edge truncated).
void GetImageTargetSize(u32 featureLevel, u32 width, u32 height, u32* targetWidth, u32* targetHeight);

// Decodes an image file held in memory (BMP, PNG, JPEG, TGA, GIF, HDR) into an immutable 2-D texture
// of one mip with a shader-resource binding, sRGB forced, scaled down with a box filter when it exceeds the
// device's limit. A format the device cannot make 2-D textures in falls back to R8G8B8A8_UNORM. E_INVALIDARG
// without device, bytes or output; E_FAIL for data that does not decode; E_OUTOFMEMORY for images above 1 GiB
// decoded; otherwise the device's result.
GsResult LoadTextureFromImageMemory(IGsDevice* device, const void* bytes, u64 size, IGsResource** out);
// The same from a file; E_INVALIDARG without a path, E_FAIL for a file that cannot be read.
GsResult LoadTextureFromImageFile(IGsDevice* device, const char* path, IGsResource** out);
} // namespace NZyrEngine
