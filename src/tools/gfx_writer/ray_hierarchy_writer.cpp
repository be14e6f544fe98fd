/*
 * Builds a two-way bounding box tree over a triangle list and serialises it into bytes. The
 * builder permutes an index array in place: each recursive step splits one range of it in two
 * until a range fits a leaf, so a subtree is a contiguous range. Leaves append triangle blocks to
 * one buffer and inner nodes append to another, linked by 32-bit references whose sign bit marks a
 * leaf. The section writer then packs both buffers and the root reference behind 16-byte headers.
 */
#include "tools/gfx_writer/ray_hierarchy_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace NZyrEngine
{
namespace
{
// Equals the lane count of a triangle block; the four-wide arrays in WriteTriangleBlock depend on
// it.
constexpr u32 kLeafTriangles = 4;
constexpr u32 kMaxInnerLevels = 36;
constexpr u32 kBins = 16;
constexpr u64 kNodeBytes = 64;

struct SBox
{
    // Starts inverted so that the first point grown sets both bounds; Area recognises an ungrown
    // box by lo exceeding hi on x.
    f32 lo[3] = {std::numeric_limits<f32>::max(), std::numeric_limits<f32>::max(), std::numeric_limits<f32>::max()};
    f32 hi[3] = {-std::numeric_limits<f32>::max(), -std::numeric_limits<f32>::max(),
                 -std::numeric_limits<f32>::max()};

    void Grow(const f32 p[3])
    {
        for (int a = 0; a < 3; ++a)
        {
            lo[a] = std::min(lo[a], p[a]);
            hi[a] = std::max(hi[a], p[a]);
        }
    }
    void Grow(const SBox& b)
    {
        Grow(b.lo);
        Grow(b.hi);
    }
    f32 Area() const
    {
        if (lo[0] > hi[0])
            return 0.0f;
        const f32 dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
        return 2.0f * (dx * dy + dy * dz + dz * dx);
    }
};

// Triangles an inner node at a level (the root is level 1) can split down to leaves by medians alone.
u64 LevelCapacity(u32 level)
{
    // Capacity doubles with each level towards the root: level 37 gives 4 (one leaf), level 36
    // gives 8, level 1 gives 4 << 36. That exceeds any u32 triangle count, so median splits from
    // the root stay within the level limit.
    if (level > kMaxInnerLevels + 1)
        return 0;
    const u32 shift = kMaxInnerLevels + 1 - level;
    return shift >= 40 ? ~0ull : static_cast<u64>(kLeafTriangles) << shift;
}

class CBuilder
{
public:
    // Keeps a reference, so the triangle vector must outlive the builder. Only m_order is permuted
    // later; boxes and centres stay indexed by original triangle number.
    explicit CBuilder(const std::vector<SGfxRayTriangle>& triangles) : m_triangles(triangles)
    {
        const u64 n = triangles.size();
        m_order.resize(n);
        m_boxes.resize(n);
        m_centres.resize(n);
        for (u64 i = 0; i < n; ++i)
        {
            m_order[i] = static_cast<u32>(i);
            for (int v = 0; v < 3; ++v)
                m_boxes[i].Grow(triangles[i].p[v]);
            for (int a = 0; a < 3; ++a)
                m_centres[i][a] = 0.5f * (m_boxes[i].lo[a] + m_boxes[i].hi[a]);
        }
    }

    // Good for one call, since it moves the buffers out. Empty input leaves the root at its
    // default and both buffers empty.
    SGfxRayHierarchy Build()
    {
        SGfxRayHierarchy out;
        if (!m_triangles.empty())
            out.root = Node(0, static_cast<u32>(m_triangles.size()), 1);
        out.triangles = std::move(m_blocks.bytes);
        out.nodes = std::move(m_nodes.bytes);
        out.depth = m_depth;
        return out;
    }

private:
    SBox Bounds(u32 begin, u32 end) const
    {
        SBox box;
        for (u32 i = begin; i < end; ++i)
            box.Grow(m_boxes[m_order[i]]);
        return box;
    }

    i32 Leaf(u32 begin, u32 end)
    {
        SGfxRayTriangle lanes[kLeafTriangles];
        for (u32 i = begin; i < end; ++i)
            lanes[i - begin] = m_triangles[m_order[i]];
        // A block is 48 floats plus 8 keys, 224 bytes, so the buffer size yields the index of the
        // block about to be written. Read it before writing.
        const u32 first = static_cast<u32>(m_blocks.Size() / 224);
        WriteTriangleBlock(lanes, end - begin, m_blocks);
        // Bit 31 marks a leaf, the block index starts at bit 5, and the low bits hold 1. The third
        // block (index 2) becomes 0x80000041.
        return static_cast<i32>(0x80000000u | first << 5 | 1u);
    }

    // The split position in [begin, end): the binned surface-area choice, or the median when that one leaves a
    // child with more triangles than the levels below it can take, or splits nothing off.
    u32 Split(u32 begin, u32 end, u32 level)
    {
        SBox centres;
        for (u32 i = begin; i < end; ++i)
            centres.Grow(m_centres[m_order[i]].data());
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (centres.hi[a] - centres.lo[a] > centres.hi[axis] - centres.lo[axis])
                axis = a;
        const f32 extent = centres.hi[axis] - centres.lo[axis];
        const u32 n = end - begin;
        // Node passes ranges of at least five, so the median leaves triangles on both sides.
        u32 mid = begin + n / 2;
        if (extent > 0.0f)
        {
            SBox bins[kBins];
            u32 counts[kBins] = {};
            const f32 scale = kBins / extent;
            auto binOf = [&](u32 t) {
                const f32 f = (m_centres[t][axis] - centres.lo[axis]) * scale;
                // The largest centre lands exactly on kBins and must be clamped into the last bin.
                // With extent 8 the scale is 2: offset 3 goes to bin 6, offset 8 computes 16 and
                // becomes 15.
                return std::min(kBins - 1, static_cast<u32>(std::max(0.0f, f)));
            };
            for (u32 i = begin; i < end; ++i)
            {
                const u32 b = binOf(m_order[i]);
                bins[b].Grow(m_boxes[m_order[i]]);
                ++counts[b];
            }
            f32 rightArea[kBins];
            u32 rightCount[kBins];
            SBox right;
            u32 r = 0;
            // Sweeps from the right first, so that entry b describes bins b to 15 when the left
            // sweep below needs it. Entry 0 is neither filled nor read.
            for (u32 b = kBins - 1; b > 0; --b)
            {
                right.Grow(bins[b]);
                r += counts[b];
                rightArea[b] = right.Area();
                rightCount[b] = r;
            }
            SBox left;
            u32 l = 0;
            f32 bestCost = std::numeric_limits<f32>::max();
            // A split at b puts bins 0 to b-1 on the left, so 0 can stand for no choice found.
            u32 bestBin = 0;
            for (u32 b = 1; b < kBins; ++b)
            {
                left.Grow(bins[b - 1]);
                l += counts[b - 1];
                if (l == 0 || rightCount[b] == 0)
                    continue;
                const f32 cost = left.Area() * static_cast<f32>(l) + rightArea[b] * static_cast<f32>(rightCount[b]);
                if (cost < bestCost)
                {
                    bestCost = cost;
                    bestBin = b;
                }
            }
            const u64 cap = LevelCapacity(level + 1);
            if (bestBin != 0)
            {
                // Uses the same binOf as the counting pass, so the sides match the counts that
                // were costed.
                const u32* split = std::partition(m_order.data() + begin, m_order.data() + end,
                                                  [&](u32 t) { return binOf(t) < bestBin; });
                const u32 at = static_cast<u32>(split - m_order.data());
                // For example, 12 triangles at level 35 split 9 and 3 are refused, as level 36 can
                // take only 8; the median gives 6 and 6. A refused partition has merely reordered
                // this range, which the median step can start from.
                if (std::max(at - begin, end - at) <= std::max<u64>(cap, kLeafTriangles))
                    return at;
            }
        }
        // Divides by position, not by value, so identical centres still separate: ten coincident
        // triangles become 5 and 5.
        std::nth_element(m_order.data() + begin, m_order.data() + mid, m_order.data() + end,
                         [&](u32 a, u32 b) { return m_centres[a][axis] < m_centres[b][axis]; });
        return mid;
    }

    i32 Node(u32 begin, u32 end, u32 level)
    {
        if (end - begin <= kLeafTriangles)
            return Leaf(begin, end);
        // Counts inner levels only; a tree that is a single leaf keeps depth 0.
        m_depth = std::max(m_depth, level);
        const u32 mid = Split(begin, end, level);
        const u64 index = m_nodes.Size() / kNodeBytes;
        // Reserves the slot before recursing, which puts a parent ahead of its children and the
        // root node at offset 0. The slot is kept as an index because the recursion can reallocate
        // the buffer.
        m_nodes.Zeros(kNodeBytes);
        const i32 child0 = Node(begin, mid, level + 1);
        const i32 child1 = Node(mid, end, level + 1);
        // The recursion reorders triangles only inside each half, so these ranges still hold the
        // same sets.
        const SBox box0 = Bounds(begin, mid), box1 = Bounds(mid, end);
        const f32 lower[2][3] = {{box0.lo[0], box0.lo[1], box0.lo[2]}, {box1.lo[0], box1.lo[1], box1.lo[2]}};
        const f32 upper[2][3] = {{box0.hi[0], box0.hi[1], box0.hi[2]}, {box1.hi[0], box1.hi[1], box1.hi[2]}};
        CGfxByteWriter node;
        WriteRayNode(lower, upper, child0, child1, node);
        std::memcpy(m_nodes.bytes.data() + index * kNodeBytes, node.bytes.data(), kNodeBytes);
        // References count in 8-byte units, so node 3 returns 24. Inner references must stay
        // non-negative to differ from leaves.
        return static_cast<i32>(index * (kNodeBytes / 8));
    }

    const std::vector<SGfxRayTriangle>& m_triangles;
    std::vector<u32> m_order;
    std::vector<SBox> m_boxes;
    std::vector<std::array<f32, 3>> m_centres;
    CGfxByteWriter m_blocks;
    CGfxByteWriter m_nodes;
    u32 m_depth = 0;
};
} // namespace

// Stores up to four triangles by component, one lane each; count must not exceed 4. Unused lanes
// keep zero geometry and keys of -1.
void WriteTriangleBlock(const SGfxRayTriangle* triangles, u32 count, CGfxByteWriter& out)
{
    f32 rows[12][4] = {};
    i32 keys[2][4] = {{-1, -1, -1, -1}, {-1, -1, -1, -1}};
    for (u32 lane = 0; lane < count; ++lane)
    {
        const SGfxRayTriangle& t = triangles[lane];
        f32 e1[3], e2[3];
        for (int a = 0; a < 3; ++a)
        {
            // The first edge runs from p1 to p0, the second from p0 to p2, which sets the sign of
            // the cross product in rows 9 to 11. Points (0,0,0), (1,0,0), (0,1,0) give edges
            // (-1,0,0) and (0,1,0) and normal (0,0,-1).
            e1[a] = t.p[0][a] - t.p[1][a];
            e2[a] = t.p[2][a] - t.p[0][a];
            rows[a][lane] = t.p[0][a];
            rows[3 + a][lane] = e1[a];
            rows[6 + a][lane] = e2[a];
        }
        rows[9][lane] = e1[1] * e2[2] - e1[2] * e2[1];
        rows[10][lane] = e1[2] * e2[0] - e1[0] * e2[2];
        rows[11][lane] = e1[0] * e2[1] - e1[1] * e2[0];
        keys[0][lane] = t.keyLow;
        keys[1][lane] = t.keyHigh;
    }
    for (auto& row : rows)
        for (f32 value : row)
            out.F32(value);
    for (auto& row : keys)
        for (i32 key : row)
            out.U32(static_cast<u32>(key));
}

void WriteRayNode(const f32 lower[2][3], const f32 upper[2][3], i32 child0, i32 child1, CGfxByteWriter& out)
{
    // Interleaves both children per axis: two lower bounds, then two upper. That is 48 bytes, and
    // the references and padding bring it to the 64 that Node copies.
    for (int a = 0; a < 3; ++a)
        out.F32(lower[0][a]).F32(lower[1][a]).F32(upper[0][a]).F32(upper[1][a]);
    out.U32(static_cast<u32>(child0)).U32(static_cast<u32>(child1)).Zeros(8);
}

SGfxRayHierarchy BuildRayHierarchy(const std::vector<SGfxRayTriangle>& triangles)
{
    return CBuilder(triangles).Build();
}

CGfxBytes WriteRayHierarchySection(const SGfxRayHierarchy& hierarchy)
{
    CGfxByteWriter out;
    // Sizes are in bytes, not element counts. Blocks of 224 and nodes of 64 are multiples of 16,
    // so every part starts 16-byte aligned within the section. One leaf and no nodes total 16 +
    // 224 + 16 + 16 = 272 bytes.
    out.U32(static_cast<u32>(hierarchy.triangles.size())).Zeros(12);
    out.Raw(hierarchy.triangles.data(), hierarchy.triangles.size());
    out.U32(static_cast<u32>(hierarchy.nodes.size())).Zeros(12);
    out.Raw(hierarchy.nodes.data(), hierarchy.nodes.size());
    out.U32(static_cast<u32>(hierarchy.root)).Zeros(12);
    // A member of a local is not moved implicitly on return, so without std::move the bytes would
    // be copied.
    return std::move(out.bytes);
}
} // namespace NZyrEngine
