#pragma once

#include "tools/gfx_writer/gfx_writer.h"

#include <vector>

// A builder of two-wide ray-query hierarchies (binned surface-area heuristic) and the writer of their stored
// section, written from the stored layout alone. Nodes are 64 bytes apart (identifier 8 × index), leaves hold at
// most four triangles in one four-lane block, and no path passes more than 36 inner nodes: below the level where
// a surface-area split could leave too many triangles for the levels that remain, splits fall back to the median.
namespace NZyrEngine
{
// One triangle: its three vertices (x, y, z) and its two key words.
struct SGfxRayTriangle
{
    f32 p[3][3];
    i32 keyLow;
    i32 keyHigh;
};

struct SGfxRayHierarchy
{
    CGfxBytes triangles;
    CGfxBytes nodes;
    i32 root = static_cast<i32>(0x80000000u);
    // The most inner nodes on any path.
    u32 depth = 0;
};

// Builds the hierarchy of the triangles; spare lanes of a block have a zero normal and keys -1.
SGfxRayHierarchy BuildRayHierarchy(const std::vector<SGfxRayTriangle>& triangles);
// The stored section: u32 triangle bytes, 12 zero bytes, the blocks; u32 node bytes, 12 zero bytes, the nodes;
// i32 root, 12 zero bytes. A section that starts 16-byte aligned keeps both blocks 16-byte aligned.
CGfxBytes WriteRayHierarchySection(const SGfxRayHierarchy& hierarchy);
// One 224-byte block of up to four triangles (lanes past count have a zero normal and keys -1).
void WriteTriangleBlock(const SGfxRayTriangle* triangles, u32 count, CGfxByteWriter& out);
// A 64-byte node: bounds[child][axis] lower and upper, then the two child identifiers.
void WriteRayNode(const f32 lower[2][3], const f32 upper[2][3], i32 child0, i32 child1, CGfxByteWriter& out);
} // namespace NZyrEngine
