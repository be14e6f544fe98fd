/*
 * Turns in-memory descriptions of scene sections, level visibility and texture streaming data into
 * their stored bytes. Each section writer fills a local byte writer in one pass and hands its
 * bytes to the caller, so the order of the statements is the stored layout: moving a line moves
 * the data. Variable-length arrays are preceded by a u32 count. IrradianceVolumeSection comes a
 * step earlier: it packs volumes into records and texture lists, which WriteRecordBlock then
 * stores.
 */
#include "tools/gfx_writer/scene_data_writer.h"

namespace NZyrEngine
{
namespace
{
void WriteU32s(const std::vector<u32>& values, CGfxByteWriter& out)
{
    out.U32(static_cast<u32>(values.size()));
    for (u32 v : values)
        out.U32(v);
}

// The count is of entries, not words: two entries with N = 4 give the word 2 and then eight words.
template <size_t N> void WritePairs(const std::vector<std::array<u32, N>>& values, CGfxByteWriter& out)
{
    out.U32(static_cast<u32>(values.size()));
    for (const auto& v : values)
        for (u32 word : v)
            out.U32(word);
}
} // namespace

CGfxBytes WriteRecordBlock(const SGfxRecordBlock& block)
{
    CGfxByteWriter out;
    // Given record bytes win, and the records field is then not read. Their size must be a
    // multiple of 112, as the count is a whole division while the bytes go out unchanged: 224
    // bytes give a count of 2.
    if (!block.recordBytes.empty())
        out.U32(static_cast<u32>(block.recordBytes.size() / 112)).Raw(block.recordBytes.data(), block.recordBytes.size());
    else
    {
        out.U32(block.records);
        // Starting at 1 keeps record 0 apart from zeroed memory. The value is one byte, so record
        // 255 wraps to 0.
        for (u32 r = 0; r < block.records; ++r)
            for (u32 i = 0; i < 112; ++i)
                out.U8(static_cast<u8>(r + 1));
    }
    // An empty list still writes its zero count, which keeps the parts after it in place.
    for (const auto& list : block.lists)
    {
        out.U32(static_cast<u32>(list.size()));
        for (u64 v : list)
            out.U64(v);
    }
    for (const auto& b : block.blocks)
        out.U32(static_cast<u32>(b.size())).Raw(b.data(), b.size());
    out.U64(0x5A5A5A5A5A5A5A5Aull);
    // The buffer is a member of the local writer, so without the move the return would copy it.
    return std::move(out.bytes);
}

SGfxRecordBlock IrradianceVolumeSection(const std::vector<SGfxIrradianceVolume>& volumes,
                                        const std::vector<u64>& textures)
{
    SGfxRecordBlock block;
    // With no volumes recordBytes stays empty and WriteRecordBlock falls back to this count, which
    // is then 0, so no filler is written.
    block.records = static_cast<u32>(volumes.size());
    block.lists[0] = textures;
    for (const SGfxIrradianceVolume& v : volumes)
    {
        CGfxByteWriter record;
        record.Zeros(24).U64(v.firstTexture).Zeros(12).U32(static_cast<u32>(v.slotMode)).U32(v.slotValue);
        // One non-zero component makes the whole size count: 4, 0, 0 is written as it stands,
        // while an all-zero size with half extents 1, 2, 3 becomes 2, 4, 6.
        const bool sized = v.size[0] != 0.0f || v.size[1] != 0.0f || v.size[2] != 0.0f;
        for (u32 a = 0; a < 3; ++a)
            record.F32(sized ? v.size[a] : 2.0f * v.halfExtents[a]);
        record.U32(v.type);
        record.Raw(v.position, 12).Raw(v.orientation, 16).Raw(v.halfExtents, 12);
        // Pads the record from 108 to its 112 bytes.
        record.Zeros(4);
        block.recordBytes.insert(block.recordBytes.end(), record.bytes.begin(), record.bytes.end());
        // Entry i of both lists belongs to record i, so they grow in the same loop as the records.
        block.lists[1].push_back(v.secondTexture);
        block.lists[2].push_back(v.thirdTexture);
    }
    return block;
}

void WriteLookupTable(const SGfxLookupTable& table, CGfxByteWriter& out)
{
    out.U32(static_cast<u32>(table.entries.size()));
    for (const auto& e : table.entries)
        out.U64(e[0]).U64(e[1]);
    out.U32(table.status);
}

CGfxBytes WriteLocatorSection(const SGfxLocatorList (&lists)[5])
{
    CGfxByteWriter out;
    for (u32 l = 0; l < 5; ++l)
    {
        const SGfxLocatorList& list = lists[l];
        WriteLookupTable(list.nodeIds, out);
        WriteLookupTable(list.names, out);
        // No element length is stored, so the width of an element must be known from the list's
        // position.
        if (l < 4)
        {
            out.U32(static_cast<u32>(list.elements.size()));
            for (const auto& e : list.elements)
                for (f32 f : e)
                    out.F32(f);
            continue;
        }
        // A spline image: four array headers (junk the reader must not follow), then degree and form.
        out.U32(static_cast<u32>(list.splines.size()));
        for (const auto& s : list.splines)
        {
            for (int a = 0; a < 4; ++a)
                out.ArrayHeader(3, 12);
            out.U32(s[0]).U32(s[1]);
        }
    }
    return std::move(out.bytes);
}

CGfxBytes WriteGraphSection(const SGfxGraphSection& s)
{
    CGfxByteWriter out;
    WritePairs(s.verts, out);
    WritePairs(s.sedges, out);
    WritePairs(s.tedges, out);
    WritePairs(s.sourceLeafs, out);
    out.U32(s.sourceLeafStatus);
    WritePairs(s.targetLeafs, out);
    out.U32(s.targetLeafStatus);
    WriteU32s(s.idxRemap, out);
    WritePairs(s.deadList, out);
    for (u32 w : s.words)
        out.U32(w);
    WriteU32s(s.roots, out);
    WriteLookupTable(s.lookup, out);
    WriteU32s(s.types, out);
    out.U32(static_cast<u32>(s.names.size()));
    for (u64 n : s.names)
        out.U64(n);
    return std::move(out.bytes);
}

CGfxBytes WriteVisibility(const SGfxVisibility& v)
{
    CGfxByteWriter out;
    WriteU32s(v.rowsA, out);
    // A negative count means one grid per volume. A set count may differ: three grids for one
    // volume write its cells and then 1, 1, 1 twice.
    const u32 grids = v.gridCount < 0 ? static_cast<u32>(v.volumes.size()) : static_cast<u32>(v.gridCount);
    out.U32(grids);
    for (u32 g = 0; g < grids; ++g)
        for (int a = 0; a < 3; ++a)
            out.U32(g < v.volumes.size() ? v.volumes[g].cells[a] : 1);
    out.U32(static_cast<u32>(v.volumes.size()));
    for (const auto& volume : v.volumes)
    {
        for (f32 f : volume.position)
            out.F32(f);
        for (f32 f : volume.rotation)
            out.F32(f);
        for (f32 f : volume.half)
            out.F32(f);
    }
    out.U32(v.items);
    // The byte values run on across items and wrap at 256: item 1 starts at 40, item 6 starts at
    // 240 and reaches 0 at its 17th byte.
    for (u32 i = 0; i < v.items; ++i)
        for (int b = 0; b < 40; ++b)
            out.U8(static_cast<u8>(i * 40 + b));
    WriteU32s(v.rowsC, out);
    WriteU32s(v.rowsB, out);
    // Points fill the same 12 bytes each as the zeroed records they replace; factorRecords is
    // ignored when there are points.
    if (!v.points.empty())
    {
        out.U32(static_cast<u32>(v.points.size()));
        for (const auto& point : v.points)
            out.F32(point[0]).F32(point[1]).F32(point[2]);
    }
    else
        out.U32(v.factorRecords).Zeros(12ull * v.factorRecords);
    if (v.categoryHeader)
    {
        for (u64 count : v.categories)
            out.U64(count);
        out.U32(v.wordsPerCell).U32(v.rowFactorC);
        return std::move(out.bytes);
    }
    // The header: nine category counts, item 0's bit the fourth, the others small recognisable counts.
    for (u64 k = 0; k < 9; ++k)
        out.U64(k == 3 ? v.firstItemBit : 0xA0 + k);
    out.U32(v.wordsPerCell).U32(v.rowFactorC);
    return std::move(out.bytes);
}

CGfxBytes WriteStreamingData(const SGfxStreamingData& data)
{
    CGfxByteWriter out;
    out.U64(data.packfile);
    out.U32(static_cast<u32>(data.textures.size()));
    for (u64 t : data.textures)
        out.U64(t);
    out.U32(static_cast<u32>(data.mipTables.size()));
    // Each table is a fixed 48 words, so only the number of tables is stored.
    for (const auto& table : data.mipTables)
        for (u32 v : table)
            out.U32(v);
    out.U32(static_cast<u32>(data.densities.size()));
    for (const auto& d : data.densities)
        out.U32(static_cast<u32>(d.first)).F32(d.second);
    out.U32(static_cast<u32>(data.regions.size()));
    for (const auto& r : data.regions)
        for (f32 f : r)
            out.F32(f);
    out.U32(static_cast<u32>(data.regionLists.size()));
    // Two levels of counts: the number of lists above, then each list's own length, so a region
    // with no entries still takes one word.
    for (const auto& list : data.regionLists)
    {
        out.U32(static_cast<u32>(list.size()));
        for (const auto& e : list)
            out.U32(static_cast<u32>(e.first)).U32(static_cast<u32>(e.second));
    }
    return std::move(out.bytes);
}
} // namespace NZyrEngine
