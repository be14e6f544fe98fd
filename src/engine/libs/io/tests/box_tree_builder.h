#pragma once

// Writes box trees for the culling tests and benchmarks: nodes of box, first, second (32 bytes), built by
// splitting items at the median of their centres along the widest axis. Independent of the walk it feeds.
#include "io/frustum_cull_box_tree.h"
#include "numerics/geometry.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace NZyrEngine::NBoxTreeBuilder
{
struct SItem
{
    CAabb box;
    u32 index;
};

// Writes a node's 32 bytes: box, then first and second.
inline SBoxTreeNode Node(const CAabb& box, u32 first, u32 second)
{
    SBoxTreeNode node;
    std::memcpy(node.bytes, &box, sizeof(box));
    std::memcpy(node.bytes + 24, &first, 4);
    std::memcpy(node.bytes + 28, &second, 4);
    return node;
}

inline CAabb Union(const CAabb& a, const CAabb& b)
{
    return {{std::min(a.min.x, b.min.x), std::min(a.min.y, b.min.y), std::min(a.min.z, b.min.z)},
            {std::max(a.max.x, b.max.x), std::max(a.max.y, b.max.y), std::max(a.max.z, b.max.z)}};
}

// A median-split tree over items[begin, end), its root at slot (the caller reserved it); children are appended.
inline void BuildInto(std::vector<SBoxTreeNode>* nodes, std::vector<SItem>& items, u64 begin, u64 end, u64 slot)
{
    if (end - begin == 1)
    {
        (*nodes)[slot] = Node(items[begin].box, 0, items[begin].index);
        return;
    }
    CAabb bounds = items[begin].box;
    for (u64 i = begin + 1; i < end; ++i)
        bounds = Union(bounds, items[i].box);
    const f32 extent[3] = {bounds.max.x - bounds.min.x, bounds.max.y - bounds.min.y, bounds.max.z - bounds.min.z};
    const int axis = extent[0] >= extent[1] && extent[0] >= extent[2] ? 0 : extent[1] >= extent[2] ? 1 : 2;
    const u64 mid = (begin + end) / 2;
    std::nth_element(
        items.begin() + static_cast<i64>(begin), items.begin() + static_cast<i64>(mid),
        items.begin() + static_cast<i64>(end),
        [axis](const SItem& a, const SItem& b)
        { return (&a.box.min.x)[axis] + (&a.box.max.x)[axis] < (&b.box.min.x)[axis] + (&b.box.max.x)[axis]; });
    const u64 first = nodes->size();
    nodes->resize(first + 2);
    (*nodes)[slot] = Node(bounds, static_cast<u32>(first), static_cast<u32>(first + 1));
    BuildInto(nodes, items, begin, mid, first);
    BuildInto(nodes, items, mid, end, first + 1);
}

// A seeded tree of count small boxes scattered over [-50, 50]³; the items' boxes by item index in boxes.
inline std::vector<SBoxTreeNode> BuildTree(u32 count, u32 seed, std::vector<CAabb>* boxes)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<f32> position(-50, 50);
    std::uniform_real_distribution<f32> size(0.1f, 3);
    std::vector<SItem> items(count);
    boxes->resize(count);
    for (u32 i = 0; i < count; ++i)
    {
        const CVector3 p = {position(random), position(random), position(random)};
        const f32 s = size(random);
        items[i] = {{p, {p.x + s, p.y + s, p.z + s}}, i};
        (*boxes)[i] = items[i].box;
    }
    std::vector<SBoxTreeNode> nodes(1);
    BuildInto(&nodes, items, 0, count, 0);
    return nodes;
}

// A tree over given boxes (item i is boxes[i]).
inline std::vector<SBoxTreeNode> BuildTreeOf(const std::vector<CAabb>& boxes)
{
    std::vector<SItem> items(boxes.size());
    for (u32 i = 0; i < boxes.size(); ++i)
        items[i] = {boxes[i], i};
    std::vector<SBoxTreeNode> nodes(1);
    BuildInto(&nodes, items, 0, items.size(), 0);
    return nodes;
}
} // namespace NZyrEngine::NBoxTreeBuilder
