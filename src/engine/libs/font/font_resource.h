#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence_type.h"
#include "containers/symbol64.h"
#include "resource/resource.h"

namespace NZyrEngine
{
class CStream;

// Framing words of a font file.
constexpr CSymbol64 kFontHeaderSymbol = ZYR_SYM("fontresource_header");
constexpr CSymbol64 kFontFooterSymbol = ZYR_SYM("fontresource_footer");
// Error categories of a font file whose framing words are wrong.
inline constexpr const char* kFontInvalidHeader = "Font: invalid header/corrupt stream";
inline constexpr const char* kFontInvalidFooter = "Font: invalid footer/corrupt stream";
// The texture asset of the built-in font's glyph atlas, also the material it names.
constexpr CSymbol64 kDebugFontTexture = ZYR_SYM("font_default");
// Grow step of the glyph and kerning tables, in records.
constexpr u64 kFontTableGrowStep = 32;

// One glyph of a bitmap font: its rectangle in the atlas (0..1 of the atlas's
// width and height) and its advance in pixels. Stored as it lies in memory.
struct SFontGlyph
{
    u32 code;
    f32 left;
    f32 top;
    f32 right;
    f32 bottom;
    f32 advance;
    u32 reserved[2];
};
static_assert(sizeof(SFontGlyph) == 32);

// One kerning pair of a bitmap font. Stored as it lies in memory.
struct SFontKerning
{
    u32 first;
    u32 second;
    f32 amount;
};
static_assert(sizeof(SFontKerning) == 12);

// A bitmap font: glyph rectangles in a texture atlas, kerning pairs, the
// material to draw with and two scalar settings, read from a small file of
// fixed-width fields framed by a header word and a footer word. The tables
// carry kArrayNeedsSort while records were added out of order.
class CFontResource : public CResource
{
    ZYR_PRESENCE_TYPE(CFontResource, CResource, false, "CFontResource")

public:
    // An empty font: both tables empty, the material the empty symbol.
    explicit CFontResource(const CPresenceInit& init = GetInit());
    // Frees both tables.
    ~CFontResource() override;

    // Nothing: the tables stay until the font is destroyed.
    void Unload() override;
    // Reads the font file from the primary stream. Counts that the bytes left cannot hold, read errors, and wrong
    // framing words ("Font: invalid header/corrupt stream", "Font: invalid footer/corrupt stream") are returned;
    // the tables keep what was read.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;
    // Reads the font file from any stream; what Load does with the primary stream.
    ErrCode Read(CStream& stream);

    // The glyphs, as stored (ascending by code in a well-formed file).
    const CArray<SFontGlyph>& GetGlyphs() const { return m_glyphs; }
    // The kerning pairs, as stored.
    const CArray<SFontKerning>& GetKerning() const { return m_kerning; }
    // The material asset; the empty symbol until loaded.
    CSymbol64 GetMaterial() const { return m_material; }
    // The pixel height of the glyphs (12 for the built-in font).
    f32 GetSize() const { return m_size; }
    // The second setting of the file (126 for the built-in font).
    u32 GetValue() const { return m_value; }

private:
    CSymbol64 m_material;
    CArray<SFontGlyph> m_glyphs{kFontTableGrowStep};
    CArray<SFontKerning> m_kerning{kFontTableGrowStep};
    f32 m_size = 0.0f;
    u32 m_value = 0;
};

// Writes the built-in 96-glyph font (codes 32 to 127 in a 128 x 128-pixel atlas, 12 pixels high, 6 wide) as a font
// file; 3,112 bytes. Stops at the first failed write and returns its code.
ErrCode WriteDebugFontFile(CStream& stream);
// Builds the built-in font as a new CFontResource from the current allocator by writing its file and reading it
// back; *out receives the font (also when a later step fails; null only when it could not be made). 0 or an error.
ErrCode BuildDebugFont(CFontResource** out);
} // namespace NZyrEngine
