/*
 * Reads a bitmap font file into a resource's glyph and kerning tables, and writes the same format
 * for a built-in font. The file is a header word, two counted tables, a material word, two 4-byte
 * settings and a footer word; the writer must put its fields in the order in which the reader
 * takes them. The built-in font makes the full round trip: one write pass finds the size, a second
 * fills a buffer of that size, and the reader loads the buffer. Steps of a sequence share one
 * ErrCode variable, so a failure skips the later steps but still reaches the cleanup.
 */
#include "font/font_resource.h"

#include "containers/error.h"
#include "containers/sort.h"
#include "io/mem_stream.h"
#include "io/size_stream.h"
#include "memory/allocator_set.h"

namespace NZyrEngine
{
ZYR_PRESENCE_TYPE_DEFINE(CFontResource)

namespace
{
// Glyphs of the built-in font: codes 32 to 127 in a 12-column grid of 10 x 16-pixel cells.
constexpr u32 kDebugFirstCode = 32;
constexpr u32 kDebugLastCode = 127;
constexpr u32 kDebugColumns = 12;
constexpr f32 kDebugAtlasPixels = 128.0f;
// The last column's glyphs span pixels 114 to 120 and the last row's 116 to 128, so the grid ends
// exactly at the atlas's lower edge. A larger origin or cell height would push rectangles past
// 1.0.
constexpr u32 kDebugCellOrigin = 4;
constexpr u32 kDebugCellWidth = 10;
constexpr u32 kDebugCellHeight = 16;
constexpr u32 kDebugGlyphWidth = 6;
constexpr u32 kDebugGlyphHeight = 12;
constexpr f32 kDebugAdvance = 6.0f;
constexpr f32 kDebugSize = 12.0f;
constexpr u32 kDebugValue = 126;
// Glyphs with a smaller advance are not added to a table.
constexpr f32 kMinGlyphAdvance = 1.1920929e-7f;

// Bytes between the stream's position and its end.
u64 BytesLeft(CStream& stream)
{
    const u64 size = stream.GetSize();
    const u64 position = stream.Tell();
    // A position at or past the end gives 0. The bare subtraction would wrap to a huge unsigned
    // number there and let nearly any count pass the check in ReadTable.
    return size > position ? size - position : 0;
}

// Reads a u32 count and that many records into table, sized to exactly that many. A count whose records the bytes
// left cannot hold is refused before any storage is asked for.
template <class T> ErrCode ReadTable(CStream& stream, CArray<T>& table, const char* what)
{
    u32 count = 0;
    if (const ErrCode code = stream.Read(sizeof(count), &count); code != kOk)
        return code;
    // The product is taken in 64 bits so that it cannot wrap: even the largest u32 count of
    // 32-byte glyphs stays below 2^37.
    const u64 bytes = static_cast<u64>(count) * sizeof(T);
    const u64 left = BytesLeft(stream);
    if (bytes > left)
        return ZYR_RAISE(kDataError, "Font: %u %s records need %llu bytes, the stream has %llu left", count, what,
                         static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(left));
    if (!table.Reset(count))
        return ZYR_RAISE(kCodeError, "Font: out of memory for %u %s records", count, what);
    return count != 0 ? stream.Read(bytes, table.Data()) : kOk;
}

// Adds a glyph to a table being built, marking it unsorted; glyphs without an advance are skipped.
ErrCode AddGlyph(CArray<SFontGlyph>& table, const SFontGlyph& glyph)
{
    if (glyph.advance < kMinGlyphAdvance)
        return kOk;
    if (table.Add(glyph) == nullptr)
        return ZYR_RAISE(kCodeError, "Font: out of memory for glyph %u", glyph.code);
    table.flags |= kArrayNeedsSort;
    return kOk;
}

// Sorts a table marked unsorted by the signed key that keyOf gives, and clears the mark.
template <class T, class TKeyOf> void SortTable(CArray<T>& table, TKeyOf keyOf)
{
    if ((table.flags & kArrayNeedsSort) == 0)
        return;
    SortRecordsByKey(table.Data(), table.Count(), keyOf);
    table.flags &= ~kArrayNeedsSort;
}

// Writes a table's count and, when not 0, its records.
template <class T> ErrCode WriteTable(CStream& stream, const CArray<T>& table)
{
    const u32 count = static_cast<u32>(table.Count());
    if (const ErrCode code = stream.Write(sizeof(count), &count); code != kOk)
        return code;
    return count != 0 ? stream.Write(count * sizeof(T), table.Data()) : kOk;
}

// Writes the value as it lies in memory, so the argument's type sets the field width: 8 bytes for
// a symbol's value, 4 for the size and the setting. A constant of another width would shift the
// fields that Read takes after it.
template <class T> ErrCode WriteValue(CStream& stream, const T& value)
{
    return stream.Write(sizeof(value), &value);
}
} // namespace

CFontResource::CFontResource(const CPresenceInit& init) : CResource(init) {}

CFontResource::~CFontResource()
{
    m_glyphs.Free();
    m_kerning.Free();
}

void CFontResource::Unload() {}

ErrCode CFontResource::Load(CMemStream (&streams)[kAssetVariantCount])
{
    return Read(streams[kAssetVariantPrimary]);
}

ErrCode CFontResource::Read(CStream& stream)
{
    u64 header = 0;
    ErrCode code = stream.Read(sizeof(header), &header);
    if (code == kOk)
        code = ReadTable(stream, m_glyphs, "glyph");
    if (code == kOk)
        code = ReadTable(stream, m_kerning, "kerning");
    u64 material = 0;
    if (code == kOk)
        code = stream.Read(sizeof(material), &material);
    if (code == kOk)
    {
        m_material = CSymbol64(material);
        code = stream.Read(sizeof(m_size), &m_size);
    }
    if (code == kOk)
        code = stream.Read(sizeof(m_value), &m_value);
    u64 footer = 0;
    if (code == kOk)
        code = stream.Read(sizeof(footer), &footer);
    if (code != kOk)
        return code;
    // The framing words are judged only after the whole file was read, the header first. A file
    // with a wrong header that is also cut short therefore returns the read or count error
    // instead, and by this point the tables and settings are already filled.
    if (header != kFontHeaderSymbol.Value())
        return ZYR_RAISE_BASIC(kFontInvalidHeader);
    if (footer != kFontFooterSymbol.Value())
        return ZYR_RAISE_BASIC(kFontInvalidFooter);
    return kOk;
}

ErrCode WriteDebugFontFile(CStream& stream)
{
    CArray<SFontGlyph> glyphs(kFontTableGrowStep);
    CArray<SFontKerning> kerning(kFontTableGrowStep);
    ErrCode code = kOk;
    for (u32 c = kDebugFirstCode; c <= kDebugLastCode && code == kOk; ++c)
    {
        const u32 i = c - kDebugFirstCode;
        // For code 65, i is 33, so column 9 and row 2: x0 is 94 and y0 is 36, which gives the
        // rectangle 94/128, 36/128 to 100/128, 48/128.
        const u32 x0 = kDebugCellOrigin + kDebugCellWidth * (i % kDebugColumns);
        const u32 y0 = kDebugCellOrigin + kDebugCellHeight * (i / kDebugColumns);
        const SFontGlyph glyph = {c,
                                  static_cast<f32>(x0) / kDebugAtlasPixels,
                                  static_cast<f32>(y0) / kDebugAtlasPixels,
                                  static_cast<f32>(x0 + kDebugGlyphWidth) / kDebugAtlasPixels,
                                  static_cast<f32>(y0 + kDebugGlyphHeight) / kDebugAtlasPixels,
                                  kDebugAdvance,
                                  {0, 0}};
        code = AddGlyph(glyphs, glyph);
    }
    // A u32 widened to i64 is never negative, so the signed sort keeps the codes' unsigned order.
    SortTable(glyphs, [](const SFontGlyph& glyph) { return static_cast<i64>(glyph.code); });
    // Both codes as one unsigned 64-bit key, turned into a signed key of the same order.
    SortTable(kerning,
              [](const SFontKerning& pair)
              {
                  // The first code fills the upper 32 bits, so pairs order by first code, then by
                  // second. Flipping the top bit maps key 0 to the lowest i64 and key 2^63 to 0,
                  // which keeps first codes from 0x80000000 up behind the smaller ones.
                  const u64 key = (static_cast<u64>(pair.first) << 32) | pair.second;
                  return static_cast<i64>(key ^ (1ull << 63));
              });
    if (code == kOk)
        code = WriteValue(stream, kFontHeaderSymbol.Value());
    if (code == kOk)
        code = WriteTable(stream, glyphs);
    if (code == kOk)
        code = WriteTable(stream, kerning);
    if (code == kOk)
        code = WriteValue(stream, kDebugFontTexture.Value());
    if (code == kOk)
        code = WriteValue(stream, kDebugSize);
    if (code == kOk)
        code = WriteValue(stream, kDebugValue);
    if (code == kOk)
        code = WriteValue(stream, kFontFooterSymbol.Value());
    glyphs.Free();
    kerning.Free();
    return code;
}

ErrCode BuildDebugFont(CFontResource** out)
{
    CFontResource* font = NewPresence<CFontResource>();
    *out = font;
    if (font == nullptr)
        return ZYR_RAISE(kCodeError, "Font: out of memory for the built-in font");
    CComputeSizeStream sizer;
    ErrCode code = WriteDebugFontFile(sizer);
    if (code != kOk)
        return code;
    // Both passes must write the same bytes, since the buffer holds just what the first one
    // counted. They do because the writer's output depends on constants alone.
    const u64 bytes = sizer.GetSize();
    CAllocator* allocator = GetCurrentAllocator();
    void* buffer = bytes != 0 ? allocator->Allocate(bytes) : nullptr;
    if (bytes != 0 && buffer == nullptr)
        return ZYR_RAISE(kCodeError, "Font: out of memory for %llu bytes of the built-in font file",
                         static_cast<unsigned long long>(bytes));
    CMemStream streams[kAssetVariantCount];
    streams[kAssetVariantPrimary].Bind(buffer, bytes, false);
    code = WriteDebugFontFile(streams[kAssetVariantPrimary]);
    // Writing left the position at the end of the data, so Load would find nothing to read without
    // this rewind.
    if (code == kOk)
        code = streams[kAssetVariantPrimary].Seek(kStreamSeekBegin, 0);
    if (code == kOk)
        code = font->Load(streams);
    // The records were copied into the font's own tables, so the buffer is no longer needed. A
    // failed write or load comes through here too.
    if (buffer != nullptr)
        allocator->Free(buffer);
    return code;
}
} // namespace NZyrEngine
