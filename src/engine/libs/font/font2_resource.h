#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "containers/presence_type.h"
#include "resource/resource.h"

namespace NZyrEngine
{
// Bytes of the font-wide header a second-generation font keeps; bytes 8-9 hold the u16 count of texture pages.
constexpr u64 kFont2HeaderSize = 16;
constexpr u64 kFont2PageCountOffset = 8;
// Grow step of the glyph and extra tables, in records.
constexpr u64 kFont2TableGrowStep = 32;

// One glyph of a second-generation font: its character code and 16 bytes of
// glyph data kept as stored.
struct SFont2Glyph
{
    u32 code;
    u8 data[16];
};
static_assert(sizeof(SFont2Glyph) == 20);

// One record of a second-generation font's optional final block, kept as stored.
struct SFont2Extra
{
    u8 data[24];
};
static_assert(sizeof(SFont2Extra) == 24);

// The second-generation font: a block-structured file of which it keeps the
// font-wide header bytes, the glyph records sorted by code (for lookup by
// bisection) and the records of an optional final block. The font name, the
// texture page names and the descriptive bytes are read and discarded. The
// records are copied, so the font does not depend on the loader's memory.
class CFont2Resource : public CResource
{
    ZYR_PRESENCE_TYPE(CFont2Resource, CResource, false, "CFont2Resource")
    ZYR_RESOURCE_ASSET_TYPES(1473801413ull, kAssetMaskPrimary)

public:
    // An empty font: a zero header and two empty tables from the current allocator.
    explicit CFont2Resource(const CPresenceInit& init = GetInit());
    // Frees both tables.
    ~CFont2Resource() override;

    // Nothing: the tables stay until the font is destroyed.
    void Unload() override;
    // Reads the font from the primary stream and sorts its glyphs by code; the stream's first error is returned
    // (the glyphs appended so far stay, unsorted when the failure came first). Loading twice appends.
    ErrCode Load(CMemStream (&streams)[kAssetVariantCount]) override;

    // The 16 font-wide header bytes as stored.
    const u8* GetHeader() const { return m_header; }
    // The number of texture pages the header names.
    u16 GetPageCount() const;
    // The glyphs, ascending by code after a load.
    const CArray<SFont2Glyph>& GetGlyphs() const { return m_glyphs; }
    // The records of the final block, in file order.
    const CArray<SFont2Extra>& GetExtras() const { return m_extras; }

private:
    u8 m_header[kFont2HeaderSize] = {};
    CArray<SFont2Glyph> m_glyphs{kFont2TableGrowStep};
    CArray<SFont2Extra> m_extras{kFont2TableGrowStep};
};

// Sorts glyphs ascending by code, compared as unsigned 32-bit numbers, in place and without allocating; the
// pending ranges stay few (at most log2 of the count) whatever the input order.
void SortFont2Glyphs(SFont2Glyph* glyphs, u64 count);
} // namespace NZyrEngine
