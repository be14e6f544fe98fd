#pragma once

#include "base/types.h"

namespace NZyrEngine
{
// Kinds of image file the decoder recognises by their first bytes (TGA has none: Other).
enum class EGImageFileKind : u32
{
    Other = 0,
    Bmp,
    Png,
    Jpeg,
    Gif,
    Hdr,
};

// What an image file holds before decoding: its size, channels (1 grey, 2 grey and alpha, 3 colour, 4 colour and
// alpha), bits per channel (8 or 16), whether it is high dynamic range, and its kind.
struct SGImageInfo
{
    u32 width;
    u32 height;
    u32 channels;
    u32 bitsPerChannel;
    bool hdr;
    EGImageFileKind kind;
};

// Sample types pixels are decoded into.
enum class EGImageSample : u32
{
    U8 = 0,
    U16 = 1,
    F32 = 2,
};

// Reads an image file's header from memory; false when no decoder knows it (edges above 65,536 included).
bool ReadImageInfo(const void* bytes, u64 size, SGImageInfo* out);
// Decodes an image file into packed rows of channels samples a pixel (missing channels made, alpha opaque);
// null when it does not decode. FreeDecodedImage gives the pixels back.
void* DecodeImage(const void* bytes, u64 size, EGImageSample sample, u32 channels, u32* width, u32* height);
void FreeDecodedImage(void* pixels);
// Shrinks packed pixels to a target of targetPitch bytes a row by area averaging (a box filter whose box is the
// target texel's footprint, partial source texels weighted by their part), in time linear in the pixels. False
// when the target is larger than the source on either axis or empty.
bool ResizeImageBox(const void* source, u32 width, u32 height, void* target, u32 targetWidth, u32 targetHeight,
                    u32 targetPitch, EGImageSample sample, u32 channels);
} // namespace NZyrEngine
