#pragma once

#include "tools/gfx_writer/gfx_writer.h"

#include <array>
#include <vector>

// Writers of the scene's stored sections and of level visibility, from the stored layouts alone (independent of
// the readers): the record block, the locator section, the graph section and visibility data.
namespace NZyrEngine
{
// The record block: 112-byte records, three u64 lists and three raw blocks.
struct SGfxRecordBlock
{
    u32 records = 0;
    std::vector<u64> lists[3];
    CGfxBytes blocks[3];
    // When not empty, the records as stored (112 bytes each), written in place of the filler and counted.
    CGfxBytes recordBytes;
};
// Record r is 112 bytes of value r + 1 (or the given record bytes); the trailing u64 is junk (readers must not use
// it).
CGfxBytes WriteRecordBlock(const SGfxRecordBlock& block);

// An irradiance volume of a level's volume section: an oriented box with its light slot rule, its type (0-6,
// giving 4, 9, 5, 6, 9, 12 or 12 textures), the index of its first texture in the section's texture list, its
// second texture and its third (all ones: none). Size defaults to twice the half extents.
struct SGfxIrradianceVolume
{
    f32 position[3] = {0.0f, 0.0f, 0.0f};
    f32 orientation[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    f32 halfExtents[3] = {1.0f, 1.0f, 1.0f};
    f32 size[3] = {0.0f, 0.0f, 0.0f};
    u32 type = 1;
    u64 firstTexture = 0;
    i32 slotMode = 0; // 1 slot mask, 2 fixed slot
    u32 slotValue = 0;
    u64 secondTexture = 0;
    u64 thirdTexture = ~0ull;
};
// The volume section of a level: records (112 bytes: first texture index at 24, slot mode at 44, slot value at 48,
// size at 52, type at 64, position at 68, orientation at 80, half extents at 96, the rest zero), the texture list,
// one second and one third texture per volume; the raw blocks empty.
SGfxRecordBlock IrradianceVolumeSection(const std::vector<SGfxIrradianceVolume>& volumes,
                                        const std::vector<u64>& textures);

// A lookup table of (identifier, value) entries and its status word.
struct SGfxLookupTable
{
    std::vector<std::array<u64, 2>> entries;
    u32 status = 0;
};
// One locator list: its two tables and its elements, each element a run of f32 (3, 8, 4 or 10 of them), or for
// splines (degree, form) pairs.
struct SGfxLocatorList
{
    SGfxLookupTable nodeIds;
    SGfxLookupTable names;
    std::vector<std::vector<f32>> elements;
    std::vector<std::array<u32, 2>> splines;
};
// The five lists: points, transforms, spheres, boxes, splines.
CGfxBytes WriteLocatorSection(const SGfxLocatorList (&lists)[5]);
// A lookup table's stored form: u32 count, 16-byte entries, u32 status.
void WriteLookupTable(const SGfxLookupTable& table, CGfxByteWriter& out);

// The graph section's stored form.
struct SGfxGraphSection
{
    std::vector<std::array<u32, 4>> verts;
    std::vector<std::array<u32, 2>> sedges, tedges;
    std::vector<std::array<u32, 2>> sourceLeafs, targetLeafs;
    u32 sourceLeafStatus = 0, targetLeafStatus = 0;
    std::vector<u32> idxRemap;
    std::vector<std::array<u32, 2>> deadList;
    u32 words[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};
    std::vector<u32> roots;
    SGfxLookupTable lookup;
    std::vector<u32> types;
    std::vector<u64> names;
};
CGfxBytes WriteGraphSection(const SGfxGraphSection& section);

// Level visibility: volumes with their grids, and the row and item arrays.
struct SGfxVisibilityVolume
{
    f32 position[3];
    f32 rotation[4];
    f32 half[3];
    u32 cells[3];
};
struct SGfxVisibility
{
    std::vector<SGfxVisibilityVolume> volumes;
    // When set, the grid count written (else one per volume).
    i64 gridCount = -1;
    std::vector<u32> rowsA, rowsB, rowsC;
    u32 items = 0;
    u32 factorRecords = 0;
    u64 firstItemBit = 0;
    u32 wordsPerCell = 0;
    u32 rowFactorC = 0;
    // When given, the listed points written as the factor records (in place of factorRecords zeroed ones).
    std::vector<std::array<f32, 3>> points;
    // When set, the header written as these nine u64 category counts (firstItemBit is then the fourth).
    bool categoryHeader = false;
    std::array<u64, 9> categories{};
};
CGfxBytes WriteVisibility(const SGfxVisibility& visibility);

// A scene's texture streaming data: packfile symbol, texture symbols, one mip table per texture (offsets, stored
// sizes, sizes; 16 each), densities (texture, density), regions (centre, rotation, half extents) and per region a
// list of (texture, level) entries.
struct SGfxStreamingData
{
    // The empty symbol (all bits set) when the set has no packfile.
    u64 packfile = ~0ull;
    std::vector<u64> textures;
    std::vector<std::array<u32, 48>> mipTables;
    std::vector<std::pair<i32, f32>> densities;
    std::vector<std::array<f32, 10>> regions;
    std::vector<std::vector<std::pair<i32, i32>>> regionLists;
};
CGfxBytes WriteStreamingData(const SGfxStreamingData& data);
} // namespace NZyrEngine
