/*
 * Decides whether a TrueType file can be handed to the atlas packer, by walking its big-endian
 * structures first with bounds checks. Control passes through stages that rely on one another: the
 * directory fills the table ranges in SFont, the metrics step reads the glyph count and sizes
 * through them, then the character map and the outlines are tested against those numbers.
 * Composite glyphs call back into the glyph check for their components, with a depth limit that
 * ends cycles. One failed test refuses the whole file.
 */
#include "gui/font_file_check.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace NZyrGui
{
namespace
{
using NZyrEngine::f32;
using NZyrEngine::i32;
using NZyrEngine::u32;
using NZyrEngine::u64;
using NZyrEngine::u8;

// Glyphs start at depth 0, so a component at depth 9 is refused; this also stops a composite that
// refers back to itself.
constexpr u32 kMaxCompositeDepth = 8;

struct STable
{
    u64 offset = 0;
    u64 length = 0;
    bool present = false;
};

// The font bytes are borrowed, not copied. The table ranges may be used once ReadDirectory has
// passed, the three numbers once ReadMetrics has.
struct SFont
{
    const u8* data;
    u64 size;
    STable cmap, head, hhea, hmtx, maxp, loca, glyf;
    u32 numGlyphs = 0;
    u32 locaFormat = 0;
    i32 lineHeight = 0;
};

// Font numbers are big-endian: bytes 01 02 give 258. The caller must have checked that both bytes
// exist.
u32 U16(const u8* p)
{
    return static_cast<u32>(p[0]) << 8 | p[1];
}

// The same word as two's complement: FF FE gives -2.
i32 S16(const u8* p)
{
    return static_cast<int16_t>(U16(p));
}

u32 U32(const u8* p)
{
    return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

// True when bytes [offset, offset + length) lie within limit.
bool Within(u64 offset, u64 length, u64 limit)
{
    // Comparing with limit - offset avoids a sum that could overflow: offset 10 and length 5 in
    // limit 12 fail because 5 > 2.
    return offset <= limit && length <= limit - offset;
}

bool ReadDirectory(SFont& f)
{
    if (f.size < 12)
        return false;
    const u32 version = U32(f.data);
    if (version != 0x00010000u && version != 0x74727565u) // 1.0 or "true"
        return false;
    const u32 count = U16(f.data + 4);
    // The directory is a 12-byte header followed by 16 bytes per table record.
    if (!Within(12, 16ull * count, f.size))
        return false;
    for (u32 i = 0; i < count; ++i)
    {
        const u8* entry = f.data + 12 + 16ull * i;
        STable table{U32(entry + 8), U32(entry + 12), true};
        // Unknown tables are tested too, so a bad range in one that is not used here still refuses
        // the file.
        if (!Within(table.offset, table.length, f.size))
            return false;
        struct
        {
            const char* tag;
            STable* slot;
        } known[] = {{"cmap", &f.cmap}, {"head", &f.head}, {"hhea", &f.hhea}, {"hmtx", &f.hmtx},
                     {"maxp", &f.maxp}, {"loca", &f.loca}, {"glyf", &f.glyf}};
        // The first record with a given tag wins; later duplicates are ignored.
        for (auto& k : known)
            if (std::memcmp(entry, k.tag, 4) == 0 && !k.slot->present)
                *k.slot = table;
    }
    // The packer takes a table at offset 0 for a missing one.
    for (const STable* table : {&f.cmap, &f.head, &f.hhea, &f.hmtx, &f.maxp, &f.loca, &f.glyf})
        if (!table->present || table->offset == 0)
            return false;
    return true;
}

bool ReadMetrics(SFont& f)
{
    // These minimum lengths cover the fixed fields read below, such as the word at byte 50 of head
    // and at byte 34 of hhea.
    if (f.head.length < 54 || f.maxp.length < 6 || f.hhea.length < 36)
        return false;
    f.locaFormat = U16(f.data + f.head.offset + 50);
    f.numGlyphs = U16(f.data + f.maxp.offset + 4);
    const i32 ascent = S16(f.data + f.hhea.offset + 4);
    const i32 descent = S16(f.data + f.hhea.offset + 6);
    f.lineHeight = ascent - descent;
    const u32 longMetrics = U16(f.data + f.hhea.offset + 34);
    if (f.locaFormat > 1 || f.numGlyphs == 0 || f.lineHeight <= 0 || longMetrics == 0)
        return false;
    // The first longMetrics glyphs take 4 bytes each and the rest 2: 10 glyphs with 4 long entries
    // need 16 + 12 = 28 bytes.
    u64 metricsBytes = 4ull * longMetrics;
    if (f.numGlyphs > longMetrics)
        metricsBytes += 2ull * (f.numGlyphs - longMetrics);
    // One entry more than there are glyphs, since the end of a glyph is the start of the next.
    const u64 locaBytes = (f.locaFormat == 0 ? 2ull : 4ull) * (f.numGlyphs + 1ull);
    return metricsBytes <= f.hmtx.length && locaBytes <= f.loca.length;
}

// The glyph's data range in glyf; false when loca is out of order or past the table.
bool GlyphRange(const SFont& f, u32 glyph, u64* start, u64* end)
{
    // Needs glyph < numGlyphs; ReadMetrics has then proved that both entries lie in loca. The
    // short format stores half offsets, so 50 means byte 100.
    const u8* loca = f.data + f.loca.offset;
    if (f.locaFormat == 0)
    {
        *start = 2ull * U16(loca + 2ull * glyph);
        *end = 2ull * U16(loca + 2ull * glyph + 2);
    }
    else
    {
        *start = U32(loca + 4ull * glyph);
        *end = U32(loca + 4ull * glyph + 4);
    }
    return *start <= *end && *end <= f.glyf.length;
}

struct SBox
{
    i32 x0, y0, x1, y1;
};

// The box follows the contour count, so the glyph must have at least 10 bytes.
SBox GlyphBox(const u8* glyph)
{
    return {S16(glyph + 2), S16(glyph + 4), S16(glyph + 6), S16(glyph + 8)};
}

// Reads one coordinate delta of a point: a byte (its sign from sameOrPositive) or a word, or none.
bool ReadDelta(const u8* glyph, u64 length, u64* at, bool shortForm, bool sameOrPositive, i32* delta)
{
    if (shortForm)
    {
        if (*at >= length)
            return false;
        *delta = sameOrPositive ? glyph[*at] : -static_cast<i32>(glyph[*at]);
        *at += 1;
        return true;
    }
    // Without the short form the same flag means "unchanged": the delta is 0 and no bytes are
    // consumed.
    if (sameOrPositive)
    {
        *delta = 0;
        return true;
    }
    if (!Within(*at, 2, length))
        return false;
    *delta = S16(glyph + *at);
    *at += 2;
    return true;
}

// A simple glyph: its contours, flags and coordinates lie inside its data, and every point inside its box (the
// rasteriser sizes its bitmap by the box and stops on an edge above it).
bool CheckSimpleGlyph(const u8* glyph, u64 length, u32 contours)
{
    // Skips the contour count and the box. The caller passes at least one contour, so contours - 1
    // below cannot wrap.
    u64 at = 10;
    if (!Within(at, 2ull * contours + 2, length))
        return false;
    // The last contour's end is the highest point index: ends 3 and 7 mean 8 points.
    const u32 points = U16(glyph + at + 2ull * (contours - 1)) + 1;
    at += 2ull * contours;
    // The instructions are skipped unread. This may move past the data, which the first test in
    // the loop catches, as there is at least one point.
    at += 2 + U16(glyph + at);
    std::vector<u8> flags;
    flags.reserve(points);
    while (flags.size() < points)
    {
        if (at >= length)
            return false;
        const u8 flag = glyph[at++];
        u32 repeat = 1;
        // Flag 8 says that a count of extra repeats follows: a count of 3 gives 4 points the same
        // flag.
        if ((flag & 8) != 0)
        {
            if (at >= length)
                return false;
            repeat += glyph[at++];
        }
        flags.insert(flags.end(), repeat, flag);
    }
    // The last repeat run can overshoot the point count; the surplus must go, or coordinates would
    // be read for points that do not exist.
    flags.resize(points);
    const SBox box = GlyphBox(glyph);
    // Coordinates are running sums of deltas from 0. The x deltas of the whole glyph come before
    // the y deltas, so the two loops must keep this order.
    i32 x = 0;
    for (u8 flag : flags)
    {
        i32 delta = 0;
        if (!ReadDelta(glyph, length, &at, (flag & 2) != 0, (flag & 16) != 0, &delta))
            return false;
        x += delta;
        if (x < box.x0 || x > box.x1)
            return false;
    }
    i32 y = 0;
    for (u8 flag : flags)
    {
        i32 delta = 0;
        if (!ReadDelta(glyph, length, &at, (flag & 4) != 0, (flag & 32) != 0, &delta))
            return false;
        y += delta;
        if (y < box.y0 || y > box.y1)
            return false;
    }
    return true;
}

// Declared early because this check and the composite check call each other.
bool CheckGlyph(const SFont& f, u32 glyph, u32 depth);

// The box of a glyph that has data (false for an empty one).
bool DataBox(const SFont& f, u32 glyph, SBox* box)
{
    u64 start = 0;
    u64 end = 0;
    if (!GlyphRange(f, glyph, &start, &end) || end - start < 10)
        return false;
    *box = GlyphBox(f.data + f.glyf.offset + start);
    return true;
}

// A composite glyph: each component names an existing sound glyph, is placed by offsets, and lands inside the
// composite's box as the packer transforms it (matrix rows scaled by their lengths, then the offset).
bool CheckCompositeGlyph(const SFont& f, const u8* data, u64 length, u32 depth)
{
    const SBox own = GlyphBox(data);
    u64 at = 10;
    // Ends at the first component without the "more" flag 0x20. A component takes at least 6
    // bytes, so the data's length bounds the loop.
    for (;;)
    {
        if (!Within(at, 4, length))
            return false;
        const u32 flags = U16(data + at);
        const u32 component = U16(data + at + 2);
        at += 4;
        // The packer places components only by offsets (matching points stop it).
        if ((flags & 2) == 0)
            return false;
        f32 m[6] = {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
        const u64 argBytes = (flags & 1) != 0 ? 4 : 2;
        // Flag 8 gives one scale for both axes, 0x40 one per axis, 0x80 a full 2 x 2 matrix; the
        // first one set in this order wins.
        const u64 scaleBytes = (flags & 8) != 0 ? 2 : ((flags & 0x40) != 0 ? 4 : ((flags & 0x80) != 0 ? 8 : 0));
        if (!Within(at, argBytes + scaleBytes, length))
            return false;
        if ((flags & 1) != 0)
        {
            m[4] = static_cast<f32>(S16(data + at));
            m[5] = static_cast<f32>(S16(data + at + 2));
        }
        else
        {
            m[4] = static_cast<f32>(static_cast<int8_t>(data[at]));
            m[5] = static_cast<f32>(static_cast<int8_t>(data[at + 1]));
        }
        at += argBytes;
        // Scales are fixed point with 14 fraction bits: 0x2000 is 8192 / 16384 = 0.5. The lambda
        // sees at by reference, so it must be called before at moves past the scale bytes.
        auto scale = [&](u64 offset) { return static_cast<f32>(S16(data + at + offset)) / 16384.0f; };
        if ((flags & 8) != 0)
            m[0] = m[3] = scale(0);
        else if ((flags & 0x40) != 0)
        {
            m[0] = scale(0);
            m[3] = scale(2);
        }
        else if ((flags & 0x80) != 0)
        {
            m[0] = scale(0);
            m[1] = scale(2);
            m[2] = scale(4);
            m[3] = scale(6);
        }
        at += scaleBytes;
        // The number is tested first, because GlyphRange indexes loca with it unchecked.
        if (component >= f.numGlyphs || !CheckGlyph(f, component, depth + 1))
            return false;
        SBox box{};
        // A component without data has no box to place and is accepted as it is.
        if (DataBox(f, component, &box))
        {
            // The row length scales the offset as well: with scale 0.5, x 100 and offset 20, the
            // result is 0.5 * (50 + 20) = 35.
            const f32 rowX = std::sqrt(m[0] * m[0] + m[1] * m[1]);
            const f32 rowY = std::sqrt(m[2] * m[2] + m[3] * m[3]);
            // The transform is affine, so if the four corners land inside, so does everything
            // within the component's box. The test below leaves one unit of slack per side.
            for (const i32 cx : {box.x0, box.x1})
                for (const i32 cy : {box.y0, box.y1})
                {
                    const f32 x = rowX * (m[0] * static_cast<f32>(cx) + m[2] * static_cast<f32>(cy) + m[4]);
                    const f32 y = rowY * (m[1] * static_cast<f32>(cx) + m[3] * static_cast<f32>(cy) + m[5]);
                    if (x < static_cast<f32>(own.x0) - 1.0f || x > static_cast<f32>(own.x1) + 1.0f ||
                        y < static_cast<f32>(own.y0) - 1.0f || y > static_cast<f32>(own.y1) + 1.0f)
                        return false;
                }
        }
        if ((flags & 0x20) == 0)
            return true;
    }
}

bool CheckGlyph(const SFont& f, u32 glyph, u32 depth)
{
    if (depth > kMaxCompositeDepth)
        return false;
    u64 start = 0;
    u64 end = 0;
    if (!GlyphRange(f, glyph, &start, &end))
        return false;
    const u64 length = end - start;
    // An empty range is a legal glyph without an outline, such as a space.
    if (length == 0)
        return true;
    if (length < 10)
        return false;
    const u8* data = f.data + f.glyf.offset + start;
    const i32 contours = S16(data);
    const i32 x0 = S16(data + 2);
    const i32 y0 = S16(data + 4);
    const i32 x1 = S16(data + 6);
    const i32 y1 = S16(data + 8);
    // Limits the box as well as its order: with a line height of 1000, a glyph may be at most 4000
    // units wide or high.
    if (x1 < x0 || y1 < y0 || x1 - x0 > 4 * f.lineHeight || y1 - y0 > 4 * f.lineHeight)
        return false;
    if (contours > 0)
        return CheckSimpleGlyph(data, length, static_cast<u32>(contours));
    if (contours < 0)
        return CheckCompositeGlyph(f, data, length, depth);
    // With zero contours the box is all that is tested.
    return true;
}

// Character-map entries checked at most (a real map has far fewer; overlapping segments could ask for more).
constexpr u64 kMostMapEntries = 1u << 18;

bool CheckFormat4(const u8* map, u64 length, u32 numGlyphs)
{
    if (length < 14)
        return false;
    // The file stores twice the segment count. The four arrays take 8 bytes per segment, plus 2
    // bytes of padding between ends and starts.
    const u32 segCount = U16(map + 6) / 2;
    if (segCount == 0 || !Within(14, 8ull * segCount + 2, length))
        return false;
    // The binary search reads from the file's own search fields: they must match the segment count.
    u32 searchRange = 2;
    u32 entrySelector = 0;
    // Finds the largest power of two that fits, doubled: 5 segments give searchRange 8,
    // entrySelector 2 and a remainder of 10 - 8 = 2.
    while (searchRange * 2 <= 2 * segCount)
    {
        searchRange *= 2;
        ++entrySelector;
    }
    if (U16(map + 8) != searchRange || U16(map + 10) != entrySelector || U16(map + 12) != 2 * segCount - searchRange)
        return false;
    const u64 ends = 14;
    const u64 starts = ends + 2ull * segCount + 2;
    const u64 deltas = starts + 2ull * segCount;
    const u64 rangeOffsets = deltas + 2ull * segCount;
    u64 entries = 0;
    for (u32 i = 0; i < segCount; ++i)
    {
        const u32 last = U16(map + ends + 2ull * i);
        const u32 first = U16(map + starts + 2ull * i);
        const u32 offset = U16(map + rangeOffsets + 2ull * i);
        if (first > last)
            continue;
        const u64 codes = last - first + 1ull;
        if (offset == 0)
        {
            // Glyphs (code + delta) mod 65536: a run that wraps reaches 65535.
            const u64 low = (first + U16(map + deltas + 2ull * i)) & 0xFFFFu;
            // Three codes from glyph 65535 give 65538 > 65536, so the run wraps and is refused.
            // One test covers the segment, because its glyphs are consecutive.
            if (low + codes > 65536 || low + codes - 1 >= numGlyphs)
                return false;
            continue;
        }
        // The offset counts from its own word's position: with one segment that word is at byte
        // 22, so offset 2 reads from byte 24.
        const u64 read = rangeOffsets + 2ull * i + offset;
        // Counts just the codes that need a table lookup, over all segments, so overlapping ones
        // cannot multiply the work without limit.
        entries += codes;
        if (!Within(read, 2ull * codes, length) || entries > kMostMapEntries)
            return false;
        for (u64 c = 0; c < codes; ++c)
            if (U16(map + read + 2 * c) >= numGlyphs)
                return false;
    }
    return true;
}

// Every glyph a character map can give lies below numGlyphs (the packer reads its metrics by number).
bool CheckMapGlyphs(const u8* map, u64 rest, u32 numGlyphs)
{
    switch (U16(map))
    {
    case 0:
    {
        // Bytes of the map (header included); the packer reads glyph bytes 6 onwards below it.
        if (!Within(0, 4, rest) || U16(map + 2) > rest)
            return false;
        for (u32 i = 6; i < U16(map + 2); ++i)
            if (map[i] >= numGlyphs)
                return false;
        return true;
    }
    case 4:
        return CheckFormat4(map, rest, numGlyphs);
    case 6:
    {
        // A 10-byte header whose last word is the entry count, then one glyph word per entry.
        if (!Within(0, 10, rest) || !Within(10, 2ull * U16(map + 8), rest))
            return false;
        for (u32 i = 0; i < U16(map + 8); ++i)
            if (U16(map + 10 + 2ull * i) >= numGlyphs)
                return false;
        return true;
    }
    case 12:
    case 13:
    {
        if (!Within(0, 16, rest) || !Within(16, 12ull * U32(map + 12), rest))
            return false;
        for (u64 g = 0; g < U32(map + 12); ++g)
        {
            const u8* group = map + 16 + 12 * g;
            const u64 first = U32(group);
            const u64 last = U32(group + 4);
            const u64 glyph = U32(group + 8);
            if (first > last)
                continue;
            // Format 12 numbers a group's glyphs consecutively, so codes 65 to 90 from glyph 3
            // reach 3 + 25 = 28; format 13 gives the whole group one glyph.
            const u64 highest = U16(map) == 12 ? glyph + (last - first) : glyph;
            if (highest >= numGlyphs)
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

bool CheckCharacterMap(const SFont& f)
{
    const u8* cmap = f.data + f.cmap.offset;
    if (f.cmap.length < 4)
        return false;
    const u32 count = U16(cmap + 2);
    if (!Within(4, 8ull * count, f.cmap.length))
        return false;
    // The packer takes the last Unicode map: platform 3 encoding 1 or 10, or platform 0.
    u64 mapOffset = 0;
    bool found = false;
    for (u32 i = 0; i < count; ++i)
    {
        const u8* record = cmap + 4 + 8ull * i;
        const u32 platform = U16(record);
        const u32 encoding = U16(record + 2);
        if ((platform == 3 && (encoding == 1 || encoding == 10)) || platform == 0)
        {
            mapOffset = f.cmap.offset + U32(record + 4);
            found = true;
        }
    }
    // The map is bounded by the file, not by the cmap table. The sum is 64-bit, so two 32-bit
    // offsets cannot wrap, and 4 bytes cover the format word read next.
    if (!found || !Within(mapOffset, 4, f.size))
        return false;
    return CheckMapGlyphs(f.data + mapOffset, f.size - mapOffset, f.numGlyphs);
}
} // namespace

bool CheckFontFile(const u8* data, u64 size)
{
    if (data == nullptr)
        return false;
    SFont f{data, size, {}, {}, {}, {}, {}, {}, {}};
    // The order matters: the metrics are read through the directory's ranges, and the character
    // map is compared with the glyph count.
    if (!ReadDirectory(f) || !ReadMetrics(f) || !CheckCharacterMap(f))
        return false;
    for (u32 glyph = 0; glyph < f.numGlyphs; ++glyph)
        if (!CheckGlyph(f, glyph, 0))
            return false;
    return true;
}
} // namespace NZyrGui
