/*
 * Turns a path of argument values into one leaf of a flat node array. SetTree copies and validates
 * the data once, so the later walks can follow child indices without checking them again.
 * ResolvePath uses Collect to list the leaves a path reaches, lets BestMatch take the first or
 * PickWeighted draw among them, and then applies the probability. FindSingle and CollectSingle
 * read one-level trees directly, without wildcard fallback or random draws. Init has to run first,
 * since the members have no initial values and SetTree frees whatever nodes points to.
 */
#include "engine/soundengine/core/decision_tree.h"

#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
namespace
{
// A payload of 0x00030001 means three children starting at index 1.
u32 FirstChild(const AuDecisionTreeNode& node) { return node.payload & 0xFFFFu; }
u32 ChildCount(const AuDecisionTreeNode& node) { return node.payload >> 16; }

// Walks the tree breadth first from the root: every inner node's children must lie inside the array and no node
// may be reached twice (so each sits at one level, under one parent, and walks over the tree end).
bool ValidateTree(const AuDecisionTreeNode* nodes, u32 count, u32 depth)
{
    if (count == 0)
        return true;
    // One allocation holds two arrays of count entries: the queue of node indices and, behind it,
    // each node's level.
    auto* queue = static_cast<u32*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{count} * sizeof(u32) * 2));
    if (!queue)
        return false;
    u32* level = queue + count;
    // All ones marks a node that has not been reached yet.
    std::memset(level, 0xFF, u64{count} * sizeof(u32));
    u32 head = 0;
    u32 tail = 0;
    queue[tail++] = 0;
    level[0] = 0;
    bool valid = true;
    while (valid && head < tail)
    {
        const u32 index = queue[head++];
        if (level[index] >= depth)
            continue; // a leaf: its payload is an audio node id
        const u32 first = FirstChild(nodes[index]);
        const u32 children = ChildCount(nodes[index]);
        if (u64{first} + children > count)
        {
            valid = false;
            break;
        }
        for (u32 child = first; child < first + children; ++child)
        {
            // A child that already has a level has a second parent or closes a loop, back to the
            // root included. Rejecting it also means each index is queued at most once, so the
            // queue can't outgrow its count entries.
            if (level[child] != 0xFFFFFFFFu)
            {
                valid = false;
                break;
            }
            level[child] = level[index] + 1;
            queue[tail++] = child;
        }
    }
    AU::MemoryMgr::Free(AuDefaultPool(), queue);
    return valid;
}

// One level of the walk over the leaves a path reaches.
struct SWalkFrame
{
    const AuDecisionTreeNode* node;
    u8 phase; // 0: the exact child is next, 1: the wildcard child, 2: done
};
} // namespace

// Overwrites the node pointer without freeing it, so a tree that holds nodes needs Free first.
void AuDecisionTree::Init()
{
    depth = 0;
    nodes = nullptr;
    nodeCount = 0;
    probability = 100;
    mode = kModeBestMatch;
}

AuResult AuDecisionTree::SetTree(const void* data, u32 size, u32 newDepth)
{
    // With 12-byte nodes, 36 bytes make three nodes and 40 bytes are refused. Size 0 is accepted
    // and leaves an empty tree.
    if (size % sizeof(AuDecisionTreeNode) != 0)
        return kAuInvalidFile;
    const u32 count = size / static_cast<u32>(sizeof(AuDecisionTreeNode));
    AuDecisionTreeNode* copy = nullptr;
    if (count != 0)
    {
        copy = static_cast<AuDecisionTreeNode*>(AU::MemoryMgr::Malloc(AuDefaultPool(), size));
        if (!copy)
            return kAuInsufficientMemory;
        std::memcpy(copy, data, size);
        if (!ValidateTree(copy, count, newDepth))
        {
            AU::MemoryMgr::Free(AuDefaultPool(), copy);
            return kAuInvalidFile;
        }
    }
    // The old nodes are released only after the copy has passed validation, so the failures above
    // leave the tree usable. Mode and probability are not touched.
    Free();
    nodes = copy;
    nodeCount = count;
    depth = newDepth;
    return kAuSuccess;
}

void AuDecisionTree::Free()
{
    if (nodes)
        AU::MemoryMgr::Free(AuDefaultPool(), nodes);
    nodes = nullptr;
    nodeCount = 0;
}

const AuDecisionTreeNode* AuDecisionTree::FindChild(const AuDecisionTreeNode* node, u32 key) const
{
    // The binary search relies on siblings being in ascending key order, which the data has to
    // bring: ValidateTree checks ranges and levels, not keys. A node without children gives an
    // empty range and so null.
    const AuDecisionTreeNode* first = nodes + FirstChild(*node);
    const AuDecisionTreeNode* last = first + ChildCount(*node);
    const AuDecisionTreeNode* found =
        std::lower_bound(first, last, key, [](const AuDecisionTreeNode& n, u32 k) { return n.key < k; });
    return found != last && found->key == key ? found : nullptr;
}

// Appends the leaves the path reaches, in order: at each level the exact child's subtree, then (for a value other
// than 0) the wildcard child's. False when memory runs out.
bool AuDecisionTree::Collect(const AuDecisionTreeNode* root, const u32* values, u32 levels,
                             CAuArray<const AuDecisionTreeNode*>& leaves) const
{
    // Validation puts every node at one level, so no walk goes deeper than the node count.
    const u32 frames = std::min(levels, nodeCount);
    // An explicit stack with one frame per level takes the place of recursion; stack[top] is
    // matched against values[top]. Callers pass at least one level and a tree with nodes, so frame
    // 0 exists.
    auto* stack = static_cast<SWalkFrame*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{frames} * sizeof(SWalkFrame)));
    if (!stack)
        return false;
    bool ok = true;
    u32 top = 0;
    stack[0] = {root, 0};
    for (;;)
    {
        SWalkFrame& frame = stack[top];
        const u32 value = values[top];
        const AuDecisionTreeNode* next = nullptr;
        if (frame.phase == 0)
        {
            // The phase advances before the child is visited, so when the walk comes back to this
            // frame it goes on with the next step. For values {5, 7}, with children 0 and 5 under
            // the root, 0 and 7 under 5, and 7 under 0, the leaves come out as 5/7, 5/0, 0/7.
            frame.phase = 1;
            next = FindChild(frame.node, value);
        }
        else if (frame.phase == 1)
        {
            frame.phase = 2;
            // For value 0 the exact search has already found the wildcard child, and taking it
            // again would list its leaves twice. Ascending order puts key 0 first, so one look at
            // the first child is enough.
            if (value != 0 && ChildCount(*frame.node) != 0 && nodes[FirstChild(*frame.node)].key == 0)
                next = &nodes[FirstChild(*frame.node)];
        }
        else
        {
            if (top == 0)
                break;
            --top;
            continue;
        }
        if (!next)
            continue;
        if (top + 1 == levels)
        {
            const AuDecisionTreeNode** slot = leaves.AddLast();
            if (!slot)
            {
                ok = false;
                break;
            }
            *slot = next;
        }
        else if (top + 1 < frames)
        {
            stack[++top] = {next, 0};
        }
    }
    AU::MemoryMgr::Free(AuDefaultPool(), stack);
    return ok;
}

const AuDecisionTreeNode* AuDecisionTree::BestMatch(const AuDecisionTreeNode* node, const u32* values,
                                                    u32 levels) const
{
    // The first leaf of the walk: exact keys before the wildcard at every level, a failed exact branch falling back
    // to the wildcard of its level.
    CAuArray<const AuDecisionTreeNode*> leaves(4);
    const AuDecisionTreeNode* best = nullptr;
    if (Collect(node, values, levels, leaves) && leaves.Count() != 0)
        best = leaves[0];
    // The result points into the tree's nodes, not into the list, so it outlives this call, but
    // not the next SetTree or Free. Running out of memory looks the same as no match.
    leaves.Term();
    return best;
}

const AuDecisionTreeNode* AuDecisionTree::PickWeighted(const u32* values) const
{
    CAuArray<const AuDecisionTreeNode*> leaves(4);
    const AuDecisionTreeNode* chosen = nullptr;
    if (Collect(nodes, values, depth, leaves) && leaves.Count() != 0)
    {
        u32 full = 0;
        u32 total = 0;
        for (u32 i = 0; i < leaves.Count(); ++i)
        {
            full += leaves[i]->weight == 100 ? 1 : 0;
            total += leaves[i]->weight;
        }
        // Leaves of weight 100 shut out the others and are drawn from evenly. pick counts down
        // only on such leaves, because the weight is tested first.
        if (full != 0)
        {
            u32 pick = static_cast<u32>(AuRand()) % full;
            for (u32 i = 0; i < leaves.Count() && !chosen; ++i)
                if (leaves[i]->weight == 100 && pick-- == 0)
                    chosen = leaves[i];
        }
        else if (total != 0)
        {
            // Each leaf owns a stretch of 0..total as long as its weight. With weights 30 and 50,
            // x = 45 passes the first leaf, becomes 15 and falls within the second.
            u32 x = static_cast<u32>(AuRand()) % total;
            for (u32 i = 0; i < leaves.Count() && !chosen; ++i)
            {
                if (x < leaves[i]->weight)
                    chosen = leaves[i];
                else
                    x -= leaves[i]->weight;
            }
        }
        else
        {
            // With every weight 0 there are no stretches to draw from, so all leaves are equally
            // likely.
            chosen = leaves[static_cast<u32>(AuRand()) % leaves.Count()];
        }
    }
    leaves.Term();
    return chosen;
}

u32 AuDecisionTree::ResolvePath(const u32* values, u32 count) const
{
    if (count != depth || nodeCount == 0)
        return 0;
    const AuDecisionTreeNode* chosen = nullptr;
    // In a tree without arguments the root itself is the leaf.
    if (depth == 0)
        chosen = nodes;
    else if (mode == kModeWeighted)
        chosen = PickWeighted(values);
    else
        chosen = BestMatch(nodes, values, depth);
    if (!chosen)
        return 0;
    // When both percentages are full, no random number is drawn.
    if (probability >= 100 && chosen->probability >= 100)
        return chosen->payload;
    const auto draw = static_cast<u16>(static_cast<f32>(AuRand()) * (1.0f / 32767.0f) * 10000.0f);
    // The product of the two percentages is a chance in 10,000: 50 and 80 give 4,000, so the leaf
    // plays for draws below that.
    const auto threshold = static_cast<u16>(u32{chosen->probability} * probability);
    return draw < threshold ? chosen->payload : 0;
}

u32 AuDecisionTree::FindSingle(u32 key) const
{
    if (depth != 1 || nodeCount == 0)
        return 0;
    const AuDecisionTreeNode* child = FindChild(nodes, key);
    return child ? child->payload : 0;
}

bool AuDecisionTree::CollectSingle(CAuArray<AuDecisionPair>& pairs) const
{
    if (depth != 1 || nodeCount == 0)
        return false;
    // Pairs already in the list stay, and a key met again takes this tree's id, so with several
    // trees gathered into one list the last one wins. When the list can't grow, the pairs merged
    // so far remain.
    for (u32 i = 0; i < ChildCount(nodes[0]); ++i)
    {
        const AuDecisionTreeNode& child = nodes[FirstChild(nodes[0]) + i];
        AuDecisionPair* pair = nullptr;
        for (u32 j = 0; j < pairs.Count() && !pair; ++j)
            if (pairs[j].key == child.key)
                pair = &pairs[j];
        if (!pair)
            pair = pairs.AddLast();
        if (!pair)
            return false;
        *pair = {child.key, child.payload};
    }
    return true;
}
} // namespace NZyrEngine
