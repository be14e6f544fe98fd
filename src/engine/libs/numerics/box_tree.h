#pragma once

#include "base/types.h"
#include "containers/array.h"

namespace NZyrEngine
{
// One node of a prebuilt box tree: 32 bytes whose layout belongs to the scene data and the culling code.
struct SBoxTreeNode
{
    u8 bytes[32];
};

static_assert(sizeof(SBoxTreeNode) == 32);

// The node array of a prebuilt tree of bounding boxes. The tree is never
// built or searched here: its nodes usually point into loaded resource data
// (the array's kArrayExternalView bit), which the tree never frees or
// reallocates; such a tree stays valid only while that data lives.
class CBoxTree
{
public:
    static constexpr u64 kNodeGrowStep = 32;

    // The nodes, with storage from the allocator current at construction.
    CArray<SBoxTreeNode> nodes;

    // An empty tree.
    CBoxTree() : nodes(kNodeGrowStep) {}
    // Frees owned node storage; borrowed nodes are left alone.
    virtual ~CBoxTree() = default;
    CBoxTree(const CBoxTree&) = delete;
    CBoxTree& operator=(const CBoxTree&) = delete;

    // Empties the tree: borrowed nodes are dropped, owned storage is released. Returns 0.
    virtual ErrCode Clear();
    // Forgets the node storage without freeing or touching it (for storage that is not the tree's to free). Returns 0.
    virtual ErrCode Reset();

    // The number of nodes.
    u64 GetNodeCount() const { return nodes.Count(); }
    // Node i (i below the node count).
    const SBoxTreeNode& GetNode(u64 i) const { return nodes[i]; }
    // True when the nodes point into loaded data that the tree does not own.
    bool IsBorrowed() const { return (nodes.flags & kArrayExternalView) != 0; }
};
} // namespace NZyrEngine
