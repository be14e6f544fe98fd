#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// One 12-byte node of a decision tree as banks lay it out. An inner node's payload packs the index of its first
// child (low 16 bits) and its child count (high 16 bits); a leaf's payload is an audio node id.
struct AuDecisionTreeNode
{
    u32 key; // the argument value this node matches; 0 is the wildcard
    u32 payload;
    u16 weight;      // 0..100 for weighted selection; 100 means "always among the chosen"
    u16 probability; // percent that the leaf plays once chosen
};
static_assert(sizeof(AuDecisionTreeNode) == 12);

// A key and the audio node id its single-argument tree maps it to.
struct AuDecisionPair
{
    u32 key;
    u32 audioNodeId;
};

// Maps a path of argument values (state or switch ids, one per level) to an audio node id. Children of a node lie
// next to each other, in ascending key order, so a wildcard child (key 0) comes first. SetTree validates the whole
// copy before keeping it: every inner node's child range lies inside the array and every node sits at one level
// only, so resolution never leaves the array. Resolution only reads the tree.
struct AuDecisionTree
{
    static constexpr u8 kModeBestMatch = 0;
    static constexpr u8 kModeWeighted = 1;

    // Depth 0, no nodes, probability 100, best match.
    void Init();
    // Replaces the nodes by a copy of size bytes of data for a tree of depth levels: 1; 7 when size is not a whole
    // number of nodes or a child range leaves the array (the old tree is then kept as it was); 52 out of memory.
    AuResult SetTree(const void* data, u32 size, u32 depth);
    // Frees the node copy.
    void Free();
    // The audio node id chosen for values[0..count), or 0 (wrong length, no match, or the probability draw failed).
    u32 ResolvePath(const u32* values, u32 count) const;
    // Single-argument trees: the audio node id of the root's child with that key; 0 otherwise.
    u32 FindSingle(u32 key) const;
    // Single-argument trees: sets or adds (key, audio node id) for every child of the root; false for other trees
    // or when the pairs can't grow.
    bool CollectSingle(CAuArray<AuDecisionPair>& pairs) const;

    u32 depth;
    AuDecisionTreeNode* nodes;
    u32 nodeCount;
    u16 probability; // percent
    u8 mode;

private:
    const AuDecisionTreeNode* BestMatch(const AuDecisionTreeNode* node, const u32* values, u32 levels) const;
    bool Collect(const AuDecisionTreeNode* node, const u32* values, u32 levels,
                 CAuArray<const AuDecisionTreeNode*>& leaves) const;
    const AuDecisionTreeNode* PickWeighted(const u32* values) const;
    const AuDecisionTreeNode* FindChild(const AuDecisionTreeNode* node, u32 key) const;
};
} // namespace NZyrEngine
