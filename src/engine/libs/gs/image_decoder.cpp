// The image decoder (stb_image), compiled here so that the sanitizers see it, and an area-averaging scaler.
#include "gs/image_decoder.h"

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wconversion"
#endif
#include <cstdlib>
#define STBI_NO_STDIO
// The portable-anymap reader overflows signed integers on long numbers and the Photoshop reader converts
// out-of-range floats to bytes when it removes a white matte; no such files are read.
#define STBI_NO_PNM
#define STBI_NO_PSD
#define STBI_NO_PIC
#define STBI_MAX_DIMENSIONS (1 << 16)
// The decoder's allocations start zeroed: a scan that selects a Huffman table no segment defined then reads an
// empty table, not whatever the heap held. JpegScansUseDefinedTables refuses such files first where it finds them.
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(pointer, size) std::realloc(pointer, size)
#define STBI_FREE(pointer) std::free(pointer)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace NZyrEngine
{
namespace
{
bool StartsWith(const u8* bytes, u64 size, const char* text)
{
    const u64 length = std::strlen(text);
    return size >= length && std::memcmp(bytes, text, length) == 0;
}

// The decoder copies a Huffman table's symbols into room for 256 and trusts the table's 16 counts, whose sum can
// reach 4,080. Every table of every "define Huffman tables" segment (found wherever its marker bytes occur, so also
// past the segments the decoder reads) must hold at most 256 symbols; bytes past the end read as 0, as the decoder
// reads them.
bool JpegTablesFit(const u8* bytes, u64 size)
{
    auto at = [bytes, size](u64 i) -> u32 { return i < size ? bytes[i] : 0u; };
    for (u64 marker = 0; marker + 1 < size; ++marker)
    {
        if (bytes[marker] != 0xFF || bytes[marker + 1] != 0xC4)
            continue;
        const u64 length = at(marker + 2) << 8 | at(marker + 3);
        const u64 end = marker + 2 + length;
        for (u64 table = marker + 4; length >= 2 && table < end && table < size;)
        {
            u32 symbols = 0;
            for (u64 i = 1; i <= 16; ++i)
                symbols += at(table + i);
            if (symbols > 256)
                return false;
            table += 17 + symbols;
        }
    }
    return true;
}

// The decoder takes any table selector up to 3 in a scan without asking whether a "define Huffman tables" segment
// defined that table. Every scan must select defined tables for what it codes: the DC table for a first DC pass
// (spectral start 0, no refinement), the AC table for a baseline scan or a progressive one of AC coefficients.
// Markers are walked as the decoder walks them: fill bytes before a marker skipped, a segment by its length, a
// scan's entropy-coded data up to the next marker that is neither a stuffed zero nor a restart. A cut file passes
// here and fails in the decoder.
bool JpegScansUseDefinedTables(const u8* bytes, u64 size)
{
    bool defined[2][4] = {};
    bool progressive = false;
    u64 i = 0;
    while (i < size && bytes[i] == 0xFF)
        ++i;
    ++i; // the start-of-image marker
    while (i < size)
    {
        if (bytes[i] != 0xFF)
        {
            ++i;
            continue;
        }
        while (i < size && bytes[i] == 0xFF)
            ++i;
        if (i + 2 >= size)
            break;
        const u8 marker = bytes[i++];
        if (marker == 0xD9)
            break;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue;
        const u64 length = u64{bytes[i]} << 8 | bytes[i + 1];
        const u64 end = std::min(size, i + length);
        if (marker >= 0xC0 && marker <= 0xC2)
            progressive = marker == 0xC2;
        else if (marker == 0xC4)
        {
            for (u64 table = i + 2; table < end;)
            {
                const u32 kind = bytes[table] >> 4, id = bytes[table] & 15u;
                if (kind <= 1 && id <= 3)
                    defined[kind][id] = true;
                u64 symbols = 0;
                for (u64 k = 1; k <= 16 && table + k < end; ++k)
                    symbols += bytes[table + k];
                table += 17 + symbols;
            }
        }
        else if (marker == 0xDA)
        {
            const u64 components = i + 2 < end ? bytes[i + 2] : 0;
            const u64 tail = i + 3 + 2 * components;
            const u32 start = tail < end ? bytes[tail] : 0;
            const u32 stop = tail + 1 < end ? bytes[tail + 1] : 0;
            const u32 refining = tail + 2 < end ? bytes[tail + 2] >> 4 : 0;
            const bool usesDc = start == 0 && refining == 0;
            const bool usesAc = !progressive || stop > 0;
            for (u64 c = 0; c < components && i + 4 + 2 * c < end; ++c)
            {
                const u32 dc = bytes[i + 4 + 2 * c] >> 4, ac = bytes[i + 4 + 2 * c] & 15u;
                if ((usesDc && (dc > 3 || !defined[0][dc])) || (usesAc && (ac > 3 || !defined[1][ac])))
                    return false;
            }
            for (i = std::max(end, i + 2); i + 1 < size; ++i)
                if (bytes[i] == 0xFF && bytes[i + 1] != 0x00 && !(bytes[i + 1] >= 0xD0 && bytes[i + 1] <= 0xD7))
                    break;
            continue;
        }
        i += std::max<u64>(length, 2);
    }
    return true;
}

// The checks a JPEG must pass before the decoder sees it.
bool JpegIsSafeToDecode(const u8* bytes, u64 size)
{
    return JpegTablesFit(bytes, size) && JpegScansUseDefinedTables(bytes, size);
}

EGImageFileKind KindOf(const u8* bytes, u64 size)
{
    if (StartsWith(bytes, size, "BM"))
        return EGImageFileKind::Bmp;
    if (StartsWith(bytes, size, "\x89PNG"))
        return EGImageFileKind::Png;
    // The decoder takes any number of 0xFF fill bytes before the start-of-image marker.
    u64 fill = 0;
    while (fill < size && bytes[fill] == 0xFF)
        ++fill;
    if (fill >= 1 && fill < size && bytes[fill] == 0xD8)
        return EGImageFileKind::Jpeg;
    if (StartsWith(bytes, size, "GIF8"))
        return EGImageFileKind::Gif;
    if (StartsWith(bytes, size, "#?RADIANCE") || StartsWith(bytes, size, "#?RGBE"))
        return EGImageFileKind::Hdr;
    return EGImageFileKind::Other;
}
} // namespace

bool ReadImageInfo(const void* bytes, u64 size, SGImageInfo* out)
{
    if (bytes == nullptr || size == 0 || size > 0x7FFFFFFFull)
        return false;
    if (KindOf(static_cast<const u8*>(bytes), size) == EGImageFileKind::Jpeg &&
        !JpegIsSafeToDecode(static_cast<const u8*>(bytes), size))
        return false;
    const auto* data = static_cast<const stbi_uc*>(bytes);
    const int length = static_cast<int>(size);
    int width = 0, height = 0, channels = 0;
    if (stbi_info_from_memory(data, length, &width, &height, &channels) == 0 || width <= 0 || height <= 0 ||
        channels < 1 || channels > 4)
        return false;
    *out = SGImageInfo{static_cast<u32>(width), static_cast<u32>(height), static_cast<u32>(channels),
                       stbi_is_16_bit_from_memory(data, length) != 0 ? 16u : 8u,
                       stbi_is_hdr_from_memory(data, length) != 0, KindOf(data, size)};
    return true;
}

void* DecodeImage(const void* bytes, u64 size, EGImageSample sample, u32 channels, u32* width, u32* height)
{
    if (bytes == nullptr || size == 0 || size > 0x7FFFFFFFull || channels < 1 || channels > 4)
        return nullptr;
    if (KindOf(static_cast<const u8*>(bytes), size) == EGImageFileKind::Jpeg &&
        !JpegIsSafeToDecode(static_cast<const u8*>(bytes), size))
        return nullptr;
    const auto* data = static_cast<const stbi_uc*>(bytes);
    const int length = static_cast<int>(size);
    const int wanted = static_cast<int>(channels);
    int w = 0, h = 0, found = 0;
    void* pixels = nullptr;
    switch (sample)
    {
    case EGImageSample::U8:
        pixels = stbi_load_from_memory(data, length, &w, &h, &found, wanted);
        break;
    case EGImageSample::U16:
        pixels = stbi_load_16_from_memory(data, length, &w, &h, &found, wanted);
        break;
    case EGImageSample::F32:
        pixels = stbi_loadf_from_memory(data, length, &w, &h, &found, wanted);
        break;
    }
    if (pixels == nullptr)
        return nullptr;
    *width = static_cast<u32>(w);
    *height = static_cast<u32>(h);
    return pixels;
}

void FreeDecodedImage(void* pixels)
{
    stbi_image_free(pixels);
}

namespace
{
// The source span [first, first + count) of target texel t when n source texels shrink to m (m <= n) and the
// weight of each: texel t covers [t·n/m, (t+1)·n/m) of the source, partly covered texels weighted by their part.
struct SSpan
{
    u32 first;
    u32 count;
    std::vector<f32> weights;
};
std::vector<SSpan> AreaSpans(u32 n, u32 m)
{
    std::vector<SSpan> spans(m);
    const f64 scale = static_cast<f64>(n) / m;
    for (u32 t = 0; t < m; ++t)
    {
        const f64 begin = t * scale, end = (t + 1) * scale;
        const u32 first = static_cast<u32>(begin);
        const u32 last = std::min(n, static_cast<u32>(std::ceil(end)));
        SSpan& span = spans[t];
        span.first = first;
        span.count = last - first;
        for (u32 s = first; s < last; ++s)
        {
            const f64 cover = std::min<f64>(s + 1, end) - std::max<f64>(s, begin);
            span.weights.push_back(static_cast<f32>(cover / scale));
        }
    }
    return spans;
}

template <typename T>
T FromSum(f32 sum)
{
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(sum);
    else
    {
        const f32 top = static_cast<f32>(std::numeric_limits<T>::max());
        return static_cast<T>(std::clamp(sum + 0.5f, 0.0f, top));
    }
}

// Shrinks (or keeps) each axis by area averaging: rows first into a float buffer, then columns.
template <typename T>
bool ResizeArea(const T* source, u32 width, u32 height, u8* target, u32 targetWidth, u32 targetHeight,
                u32 targetPitch, u32 channels)
{
    if (targetWidth == 0 || targetHeight == 0 || targetWidth > width || targetHeight > height)
        return false;
    const std::vector<SSpan> columns = AreaSpans(width, targetWidth);
    const std::vector<SSpan> rows = AreaSpans(height, targetHeight);
    std::vector<f32> narrow(static_cast<u64>(targetWidth) * height * channels, 0.0f);
    for (u32 y = 0; y < height; ++y)
    {
        const T* row = source + static_cast<u64>(y) * width * channels;
        f32* out = narrow.data() + static_cast<u64>(y) * targetWidth * channels;
        for (u32 x = 0; x < targetWidth; ++x)
            for (u32 k = 0; k < columns[x].count; ++k)
                for (u32 c = 0; c < channels; ++c)
                    out[x * channels + c] +=
                        columns[x].weights[k] * static_cast<f32>(row[(columns[x].first + k) * channels + c]);
    }
    std::vector<f32> sums(static_cast<u64>(targetWidth) * channels);
    for (u32 y = 0; y < targetHeight; ++y)
    {
        std::fill(sums.begin(), sums.end(), 0.0f);
        for (u32 k = 0; k < rows[y].count; ++k)
        {
            const f32* in = narrow.data() + static_cast<u64>(rows[y].first + k) * targetWidth * channels;
            for (u64 i = 0; i < sums.size(); ++i)
                sums[i] += rows[y].weights[k] * in[i];
        }
        T* out = reinterpret_cast<T*>(target + static_cast<u64>(y) * targetPitch);
        for (u64 i = 0; i < sums.size(); ++i)
            out[i] = FromSum<T>(sums[i]);
    }
    return true;
}
} // namespace

bool ResizeImageBox(const void* source, u32 width, u32 height, void* target, u32 targetWidth, u32 targetHeight,
                    u32 targetPitch, EGImageSample sample, u32 channels)
{
    u8* out = static_cast<u8*>(target);
    switch (sample)
    {
    case EGImageSample::U8:
        return ResizeArea(static_cast<const u8*>(source), width, height, out, targetWidth, targetHeight, targetPitch,
                          channels);
    case EGImageSample::U16:
        return ResizeArea(static_cast<const u16*>(source), width, height, out, targetWidth, targetHeight,
                          targetPitch, channels);
    case EGImageSample::F32:
        return ResizeArea(static_cast<const f32*>(source), width, height, out, targetWidth, targetHeight,
                          targetPitch, channels);
    }
    return false;
}
} // namespace NZyrEngine
