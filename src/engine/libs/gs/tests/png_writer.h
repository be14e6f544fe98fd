#pragma once

// Writes RGBA8 images as PNG files for looking at test output: filter 0 rows in stored (uncompressed) deflate
// blocks, with the CRC-32 of every chunk and the Adler-32 of the image data.
#include "base/types.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace NZyrEngine
{
namespace PngWriterDetail
{
inline u32 Crc32(const u8* data, u64 size, u32 crc = 0)
{
    crc = ~crc;
    for (u64 i = 0; i < size; ++i)
    {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void PutBig32(std::vector<u8>& out, u32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<u8>(value >> shift));
}

inline void PutChunk(std::vector<u8>& out, const char type[4], const std::vector<u8>& body)
{
    PutBig32(out, static_cast<u32>(body.size()));
    std::vector<u8> typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    PutBig32(out, Crc32(typed.data(), typed.size()));
}
} // namespace PngWriterDetail

// Writes width × height RGBA8 texels (rows top to bottom) to a PNG file; false when the file cannot be written.
inline bool WriteRgbaPng(const std::string& path, u32 width, u32 height, const std::vector<u8>& texels)
{
    using namespace PngWriterDetail;
    std::vector<u8> raw;
    for (u32 y = 0; y < height; ++y)
    {
        raw.push_back(0);
        raw.insert(raw.end(), texels.begin() + static_cast<i64>(y) * width * 4,
                   texels.begin() + static_cast<i64>(y + 1) * width * 4);
    }
    std::vector<u8> zlib = {0x78, 0x01};
    for (u64 at = 0; at < raw.size() || raw.empty();)
    {
        const u64 length = std::min<u64>(raw.size() - at, 0xFFFF);
        const bool last = at + length >= raw.size();
        zlib.push_back(last ? 1 : 0);
        zlib.push_back(static_cast<u8>(length));
        zlib.push_back(static_cast<u8>(length >> 8));
        zlib.push_back(static_cast<u8>(~length));
        zlib.push_back(static_cast<u8>(~length >> 8));
        zlib.insert(zlib.end(), raw.begin() + static_cast<i64>(at), raw.begin() + static_cast<i64>(at + length));
        at += length;
        if (raw.empty())
            break;
    }
    u32 a = 1;
    u32 b = 0;
    for (const u8 byte : raw)
    {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBig32(zlib, (b << 16) | a);

    std::vector<u8> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<u8> header;
    PutBig32(header, width);
    PutBig32(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});
    PutChunk(file, "IHDR", header);
    PutChunk(file, "IDAT", zlib);
    PutChunk(file, "IEND", {});
    FILE* stream = std::fopen(path.c_str(), "wb");
    if (stream == nullptr)
        return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), stream) == file.size();
    return std::fclose(stream) == 0 && written;
}
} // namespace NZyrEngine
