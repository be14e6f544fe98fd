#pragma once

// Writers of font, second-generation font and UI canvas files for tests and
// for the fuzz corpus. They put every field byte by byte in little-endian
// order, without using the readers' record types, so that a layout mistake
// in the readers shows.

#include "base/types.h"
#include "containers/symbol64.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace NZyrEngine::NFontImages
{
// A growing byte image.
class CBytes
{
public:
    std::vector<u8> bytes;

    CBytes& U8(u32 value) { return Raw(&value, 1); }
    CBytes& U16(u32 value) { return Raw(&value, 2); }
    CBytes& U32(u32 value) { return Raw(&value, 4); }
    CBytes& U64(u64 value) { return Raw(&value, 8); }
    CBytes& F32(f32 value) { return Raw(&value, 4); }
    CBytes& Fill(u64 count, u8 value)
    {
        bytes.insert(bytes.end(), count, value);
        return *this;
    }
    // The text's characters and a NUL byte.
    CBytes& Text(const std::string& text)
    {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return U8(0);
    }
    CBytes& Append(const std::vector<u8>& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }

private:
    // The low size bytes of a little-endian value.
    CBytes& Raw(const void* value, u64 size)
    {
        const u8* p = static_cast<const u8*>(value);
        bytes.insert(bytes.end(), p, p + size);
        return *this;
    }
};

inline std::string AsString(const std::vector<u8>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A glyph of a bitmap font file.
struct SGlyphImage
{
    u32 code;
    f32 left, top, right, bottom, advance;
};

// A bitmap font file; the counts are those of the lists unless given.
struct SFontImage
{
    u64 header = ZYR_SYM("fontresource_header").Value();
    std::vector<SGlyphImage> glyphs;
    std::vector<std::vector<u32>> kerning; // {first, second, amount bits}
    u64 material = ZYR_SYM("font_default").Value();
    f32 size = 12.0f;
    u32 value = 126;
    u64 footer = ZYR_SYM("fontresource_footer").Value();
    std::optional<u32> glyphCount;
    std::optional<u32> kerningCount;
};

inline std::vector<u8> FontFile(const SFontImage& font)
{
    CBytes out;
    out.U64(font.header).U32(font.glyphCount.value_or(static_cast<u32>(font.glyphs.size())));
    for (const SGlyphImage& g : font.glyphs)
        out.U32(g.code).F32(g.left).F32(g.top).F32(g.right).F32(g.bottom).F32(g.advance).U32(0).U32(0);
    out.U32(font.kerningCount.value_or(static_cast<u32>(font.kerning.size())));
    for (const std::vector<u32>& k : font.kerning)
        out.U32(k[0]).U32(k[1]).U32(k[2]);
    out.U64(font.material).F32(font.size).U32(font.value).U64(font.footer);
    return out.bytes;
}

// The built-in debug font's glyphs, computed here from the atlas grid.
inline std::vector<SGlyphImage> DebugFontGlyphs()
{
    std::vector<SGlyphImage> glyphs;
    for (u32 c = 32; c <= 127; ++c)
    {
        const u32 i = c - 32;
        const f32 x0 = static_cast<f32>(4 + 10 * (i % 12));
        const f32 y0 = static_cast<f32>(4 + 16 * (i / 12));
        glyphs.push_back({c, x0 / 128, y0 / 128, (x0 + 6) / 128, (y0 + 12) / 128, 6.0f});
    }
    return glyphs;
}

// The 16 data bytes that a second-generation glyph of a code carries in these images.
inline std::vector<u8> Font2GlyphData(u32 code)
{
    std::vector<u8> data(16);
    for (u32 i = 0; i < 16; ++i)
        data[i] = static_cast<u8>(code * 7 + i);
    return data;
}

// A second-generation font file. Block sizes are those of the content unless given.
struct SFont2Image
{
    std::string name = "Sans";
    std::vector<u8> header = {1, 2, 3, 4, 5, 6, 7, 8, 1, 0, 11, 12, 13, 14, 15, 16};
    // Bytes of the header block after its first 16 (skipped by the reader).
    u32 headerTail = 0;
    std::vector<std::string> pages = {"sans_0.tga"};
    std::vector<u32> codes;
    std::optional<u32> glyphBlockSize;
    // Bytes written after the glyph records inside the glyph block.
    std::vector<u8> glyphTail;
    // The final block: its records' bytes, and its size when it lies.
    std::optional<std::vector<u8>> extras;
    std::optional<u32> extrasBlockSize;
};

inline std::vector<u8> Font2File(const SFont2Image& font)
{
    CBytes out;
    out.U32(0x03464D42).U32(0);
    out.U8(1).U32(static_cast<u32>(14 + font.name.size() + 1)).Fill(14, 0x5A).Text(font.name);
    CBytes header;
    header.bytes = font.header;
    header.Fill(font.headerTail, 0xEE);
    out.U8(2).U32(static_cast<u32>(header.bytes.size())).Append(header.bytes);
    CBytes pages;
    for (const std::string& page : font.pages)
        pages.Text(page);
    out.U8(3).U32(static_cast<u32>(pages.bytes.size())).Append(pages.bytes);
    CBytes glyphs;
    for (u32 code : font.codes)
        glyphs.U32(code).Append(Font2GlyphData(code));
    glyphs.Append(font.glyphTail);
    out.U8(4).U32(font.glyphBlockSize.value_or(static_cast<u32>(glyphs.bytes.size()))).Append(glyphs.bytes);
    if (font.extras)
        out.U8(5).U32(font.extrasBlockSize.value_or(static_cast<u32>(font.extras->size()))).Append(*font.extras);
    return out.bytes;
}

// A UI canvas file. The array headers carry junk where the loader must write its own values.
struct SCanvasImage
{
    u64 name = ZYR_SYM("hud").Value();
    std::vector<u32> types;
    std::vector<u32> indices;
    std::string chars;
    std::optional<u64> primitiveCount;
    std::optional<u64> indexCount;
    u64 expand = 32;
    // Bytes written after the characters.
    u64 trailing = 0;
};

// An engine array header as stored: junk storage fields, the grow step and the element count.
inline void ArrayHeader(CBytes& out, u64 count, u64 expand)
{
    out.U64(0xDEADBEEFDEADBEEFull).U64(0x1234).U64(0xBADC0FFEE0DDF00Dull).U64(expand).U64(0x777).U64(count);
    out.U32(0xFFFFFFFF).U32(0);
}

inline std::vector<u8> CanvasFile(const SCanvasImage& canvas)
{
    CBytes out;
    out.U64(canvas.name).U32(1280).U32(720).U32(1).U32(2).U32(3).U32(0).U32(400).U32(600);
    out.F32(1.0f).F32(0.5f).F32(0.25f).F32(1.0f).F32(0.5f).F32(0.5f);
    ArrayHeader(out, canvas.primitiveCount.value_or(canvas.types.size()), canvas.expand);
    out.U32(static_cast<u32>(canvas.indices.size())).U32(0);
    ArrayHeader(out, canvas.indexCount.value_or(canvas.indices.size()), canvas.expand);
    ArrayHeader(out, canvas.chars.size(), canvas.expand);
    u32 n = 0;
    for (u32 type : canvas.types)
    {
        out.U64(ZYR_SYM("prim").Value() + n).U32(type).U32(0);
        out.F32(0.0f).F32(0.0f).F32(100.0f + n).F32(50.0f).F32(0.5f).F32(0.5f);
        out.Fill(40, static_cast<u8>(0xA0 + n));
        ++n;
    }
    for (u32 index : canvas.indices)
        out.U32(index);
    out.bytes.insert(out.bytes.end(), canvas.chars.begin(), canvas.chars.end());
    out.Fill(canvas.trailing, 0);
    return out.bytes;
}
} // namespace NZyrEngine::NFontImages
