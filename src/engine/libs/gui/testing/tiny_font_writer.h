#pragma once

#include "base/types.h"

#include <string>
#include <vector>

// Writes a small TrueType font for tests: glyph 0 empty, glyph 1 a square drawn as one contour of four points,
// glyph 2 a composite of glyph 1; the character map (format 4) gives 'A' glyph 1 and 'B' glyph 2. The fields a
// test damages are public before Write.
namespace NZyrGui
{
struct STinyFont
{
    NZyrEngine::u32 sfntVersion = 0x00010000u;
    NZyrEngine::i32 ascent = 800;
    NZyrEngine::i32 descent = -200;
    NZyrEngine::u32 locaFormat = 0;
    NZyrEngine::u32 longMetrics = 3;
    NZyrEngine::u32 cmapFormat = 4;
    NZyrEngine::u32 searchRange = 4; // right for 2 segments
    NZyrEngine::u32 compositeGlyph = 1;
    // Component flags: offsets given as x, y bytes, no more components.
    NZyrEngine::u32 compositeFlags = 0x0002;
    NZyrEngine::i32 squareSize = 500;
    NZyrEngine::u32 squarePoints = 4;
    bool cmap = true;
    // Bytes added to glyph 1's end offset in loca.
    NZyrEngine::u32 locaOverrun = 0;
    // Height of glyph 1's box (its points reach squareSize).
    NZyrEngine::i32 squareBoxHeight = 500;
    // The composite's offset of its component, x and y (bytes).
    NZyrEngine::i32 compositeOffset = 0;
    // The glyph the character map gives 'B' ('A' gets the one before; 2: the composite).
    NZyrEngine::u32 mappedGlyph = 2;
    // The glyf table's directory entry gives offset 0 (which the packer reads as no table).
    bool glyfAtZero = false;

    std::vector<NZyrEngine::u8> Write() const
    {
        using NZyrEngine::u32;
        using NZyrEngine::u8;
        struct STableBytes
        {
            std::string tag;
            std::vector<u8> bytes;
        };
        auto u16 = [](std::vector<u8>& b, u32 v)
        {
            b.push_back(static_cast<u8>(v >> 8));
            b.push_back(static_cast<u8>(v));
        };
        auto u32w = [&](std::vector<u8>& b, u32 v)
        {
            u16(b, v >> 16);
            u16(b, v & 0xFFFFu);
        };
        // Glyph 1: one contour, squarePoints on-curve points, word coordinates.
        std::vector<u8> square;
        u16(square, 1);
        u16(square, 0);
        u16(square, 0);
        u16(square, static_cast<u32>(squareSize));
        u16(square, static_cast<u32>(squareBoxHeight == 500 ? squareSize : squareBoxHeight));
        u16(square, squarePoints - 1);
        u16(square, 0); // no instructions
        for (u32 i = 0; i < 4; ++i)
            square.push_back(1); // on curve, word x and y
        const NZyrEngine::i32 xs[4] = {0, squareSize, 0, -squareSize};
        const NZyrEngine::i32 ys[4] = {0, 0, squareSize, 0};
        for (NZyrEngine::i32 x : xs)
            u16(square, static_cast<u32>(x) & 0xFFFFu);
        for (NZyrEngine::i32 y : ys)
            u16(square, static_cast<u32>(y) & 0xFFFFu);
        // Glyph 2: a composite of compositeGlyph with byte offsets.
        std::vector<u8> composite;
        u16(composite, 0xFFFFu);
        for (int i = 0; i < 4; ++i)
            u16(composite, static_cast<u32>(squareSize) * (i >= 2 ? 1u : 0u));
        u16(composite, compositeFlags);
        u16(composite, compositeGlyph);
        composite.push_back(static_cast<u8>(compositeOffset));
        composite.push_back(static_cast<u8>(compositeOffset));
        if (square.size() % 2 != 0)
            square.push_back(0);
        if (composite.size() % 2 != 0)
            composite.push_back(0);

        std::vector<STableBytes> tables;
        std::vector<u8> glyf = square;
        glyf.insert(glyf.end(), composite.begin(), composite.end());
        std::vector<u8> loca;
        const u32 offsets[4] = {0, 0, static_cast<u32>(square.size()) + locaOverrun, static_cast<u32>(glyf.size())};
        for (u32 offset : offsets)
        {
            if (locaFormat == 0)
                u16(loca, offset / 2);
            else
                u32w(loca, offset);
        }
        std::vector<u8> head(54, 0);
        head[50] = 0;
        head[51] = static_cast<u8>(locaFormat);
        head[18] = 0x03; // 1000 units per em
        head[19] = 0xE8;
        std::vector<u8> hhea(36, 0);
        hhea[4] = static_cast<u8>(ascent >> 8);
        hhea[5] = static_cast<u8>(ascent);
        hhea[6] = static_cast<u8>(descent >> 8);
        hhea[7] = static_cast<u8>(descent);
        hhea[34] = static_cast<u8>(longMetrics >> 8);
        hhea[35] = static_cast<u8>(longMetrics);
        std::vector<u8> maxp;
        u32w(maxp, 0x00005000u);
        u16(maxp, 3);
        std::vector<u8> hmtx;
        for (u32 i = 0; i < 3; ++i)
        {
            u16(hmtx, 600);
            u16(hmtx, 0);
        }
        std::vector<u8> map;
        if (cmapFormat == 4)
        {
            u16(map, 4);
            u16(map, 32); // length
            u16(map, 0);
            u16(map, 4); // two segments
            u16(map, searchRange);
            u16(map, 1);
            u16(map, 4 - searchRange);
            u16(map, 'B');
            u16(map, 0xFFFF);
            u16(map, 0);
            u16(map, 'A');
            u16(map, 0xFFFF);
            u16(map, (mappedGlyph - static_cast<u32>('B')) & 0xFFFFu);
            u16(map, 1);
            u16(map, 0);
            u16(map, 0);
        }
        else
        {
            u16(map, cmapFormat);
            u16(map, 6);
            u16(map, 0);
        }
        std::vector<u8> cmapTable;
        u16(cmapTable, 0);
        u16(cmapTable, 1);
        u16(cmapTable, 3);
        u16(cmapTable, 1);
        u32w(cmapTable, 12);
        cmapTable.insert(cmapTable.end(), map.begin(), map.end());
        if (cmap)
            tables.push_back({"cmap", cmapTable});
        tables.push_back({"glyf", glyf});
        tables.push_back({"head", head});
        tables.push_back({"hhea", hhea});
        tables.push_back({"hmtx", hmtx});
        tables.push_back({"loca", loca});
        tables.push_back({"maxp", maxp});

        std::vector<u8> out;
        u32w(out, sfntVersion);
        u16(out, static_cast<u32>(tables.size()));
        u16(out, 0);
        u16(out, 0);
        u16(out, 0);
        u32 offset = 12 + 16 * static_cast<u32>(tables.size());
        for (const STableBytes& table : tables)
        {
            out.insert(out.end(), table.tag.begin(), table.tag.end());
            u32w(out, 0);
            u32w(out, glyfAtZero && table.tag == "glyf" ? 0u : offset);
            u32w(out, static_cast<u32>(table.bytes.size()));
            offset += (static_cast<u32>(table.bytes.size()) + 3u) & ~3u;
        }
        for (const STableBytes& table : tables)
        {
            out.insert(out.end(), table.bytes.begin(), table.bytes.end());
            while (out.size() % 4 != 0)
                out.push_back(0);
        }
        return out;
    }
};
} // namespace NZyrGui
