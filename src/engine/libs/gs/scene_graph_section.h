#pragma once

#include "base/types.h"
#include "containers/array.h"
#include "gs/scene_section_walk.h"
#include "io/stream.h"

namespace NZyrEngine
{
// A vertex of the directed graph: head of its outgoing (target) and incoming (source) edge lists, user id, flags.
struct SGraphVertex
{
    u32 targethead = 0xFFFFFFFFu;
    u32 sourcehead = 0xFFFFFFFFu;
    u32 id = 0xFFFFFFFFu;
    u32 flags = 0;
};

// An edge: the other vertex's handle and the next edge of the list (0xFFFFFFFF ends it).
struct SGraphEdge
{
    u32 vhandle = 0xFFFFFFFFu;
    u32 nextedge = 0xFFFFFFFFu;
};

// Stored 8-byte entries: leaf tables (identifier, value) and dead pairs (first, second), u32 each.
struct SGraphLeafEntry : SStoredRecord<8>
{
    u32 Identifier() const { return U32(0); }
    u32 Value() const { return U32(4); }
};
struct SGraphPair : SStoredRecord<8>
{
};
// A stored u32 (roots, types, index remap) and a stored name symbol, at any byte position.
using SSceneStoredU32 = SStoredRecord<4>;
using SSceneStoredSymbol = SStoredRecord<8>;

// The body of the scene's directed graph, in stored order.
struct SSceneGraphBody
{
    CArray<SGraphVertex> verts;
    CArray<SGraphEdge> sedges;
    CArray<SGraphEdge> tedges;
    CSortedTable<SGraphLeafEntry> sourceleafs;
    CSortedTable<SGraphLeafEntry> targetleafs;
    CArray<SSceneStoredU32> idxremap;
    CArray<SGraphPair> deadlist;
    u32 unusedsedgeidx = 0xFFFFFFFFu;
    u32 unusedtedgeidx = 0xFFFFFFFFu;
    u32 sedgecount = 0;
    u32 tedgecount = 0;
};

// The scene's graph section. Stored form, without padding: the graph (vertices: u32 count + count × 16 bytes;
// source and target edges: u32 count + count × 8 bytes each; source and target leaf tables: u32 count + count × 8
// bytes + u32 status; index remap: u32 count + count × 4; dead list: u32 count + count × 8; four u32), then roots
// (u32 count + count × 4), the lookup table (u32 count + count × 16 + u32 status), types (u32 count + count × 4)
// and names (u32 count + count × 8). Vertices and edges are copied; every other array borrows the stream's memory.
struct SSceneGraphSection
{
    SSceneGraphBody graph;
    CArray<SSceneStoredU32> roots;
    CSortedTable<SSceneLookupEntry> lookup;
    CArray<SSceneStoredU32> types;
    CArray<SSceneStoredSymbol> names;

    // Reads the section at the stream's position, replacing what an earlier read left; the first stream error
    // ends the read (what was read so far stays).
    static ErrCode Read(SSceneGraphSection& section, CStream& stream);
};
} // namespace NZyrEngine
