#include "animation/anim_command_list.h"
#include "memory/stack_allocator.h"

#include <cmath>

namespace NZyrEngine
{
// The optimiser reads the postfix list as a tree: every command but a push is
// a node; a sample is a leaf, a blend or add takes the two entries below it on
// the evaluation stack as children 0 (the pose written) and 1 (the operand), a
// spline blend three, and every other command wraps the top entry. Each node
// carries the channel set its subtree writes: the sample's filter (null for
// every channel), inherited upwards, and a mixed marker where children
// differ. A blend within 0.01 of weight 0 is replaced by child 0 when that
// child writes every channel (or both write the same set), one within 0.01 of
// 1 by child 1 likewise; an add within 0.01 of 0 by child 0; a relative
// transform whose parent is not a solver that reads it is dropped. The pruned
// tree is written back in postfix order with a push of one pose before every
// sample but the first, so the first sample writes the base pose. A list
// that does not reduce to one tree stays as it is. Scratch memory comes from
// the thread's stack allocator.
namespace
{
constexpr u32 kNoNode = ~0u;
// The channel set of a node whose children write different sets.
const SChannelFilter kMixedSet{};
constexpr const SChannelFilter* kMixed = &kMixedSet;

struct SNode
{
    SAnimCommand command;
    u32 parent;
    u32 children[3];
    u32 childCount;
    const SChannelFilter* set;
    bool hasSet;
};

// Merges a child's channel set into its parent's.
void Link(SNode* nodes, u32 parent, u32 child)
{
    SNode& p = nodes[parent];
    SNode& c = nodes[child];
    c.parent = parent;
    p.children[p.childCount++] = child;
    if (!p.hasSet)
    {
        p.set = c.set;
        p.hasSet = true;
    }
    else if (c.set == kMixed || c.set != p.set)
        p.set = kMixed;
}

class COptimizer
{
public:
    COptimizer(SNode* nodes, const CArray<SBlendPayload>& blends) : m_nodes(nodes), m_blends(blends) {}

    // The node that takes n's place after pruning (kNoNode when it is removed); parentKind is the kind of the
    // node above (kNoNode at the root).
    u32 Prune(u32 n, u32 parentKind)
    {
        for (;;)
        {
            const u32 kept = Kept(m_nodes[n], parentKind);
            if (kept == kNoNode)
                break;
            if (kept == kRemoved)
                return kNoNode;
            n = kept;
        }
        SNode& node = m_nodes[n];
        u32 count = 0;
        for (u32 i = 0; i < node.childCount; ++i)
        {
            const u32 child = Prune(node.children[i], node.command.kind);
            if (child != kNoNode)
                node.children[count++] = child;
        }
        node.childCount = count;
        return n;
    }

private:
    static constexpr u32 kRemoved = kNoNode - 1;

    // The child that replaces node, kRemoved when it goes without one, kNoNode when it stays.
    u32 Kept(const SNode& node, u32 parentKind) const
    {
        const u32 kind = node.command.kind;
        if (kind == kAnimRelativeTransform)
        {
            if (parentKind == kAnimRelativeTransform || parentKind == kAnimTwoBoneIK || parentKind == kAnimTargetBlend)
                return kNoNode;
            return node.childCount != 0 ? node.children[0] : kRemoved;
        }
        if ((kind != kAnimBlend && kind != kAnimAdd) || node.childCount != 2 ||
            node.command.payload >= m_blends.Count())
            return kNoNode;
        const f32 w = m_blends[node.command.payload].weight;
        if (kind == kAnimAdd)
            return std::fabs(w) <= 0.01f ? node.children[0] : kNoNode;
        const SChannelFilter* set0 = m_nodes[node.children[0]].set;
        const SChannelFilter* set1 = m_nodes[node.children[1]].set;
        const bool sameSets = set0 == set1 && set0 != kMixed;
        if (std::fabs(w) <= 0.01f && (set0 == nullptr || sameSets))
            return node.children[0];
        if (std::fabs(w - 1.0f) <= 0.01f && (set1 == nullptr || sameSets))
            return node.children[1];
        return kNoNode;
    }

    SNode* m_nodes;
    const CArray<SBlendPayload>& m_blends;
};

// Children a command takes from the evaluation stack.
u32 Operands(u32 kind)
{
    if (kind == kAnimSampleClip)
        return 0;
    if (kind == kAnimBlend || kind == kAnimAdd)
        return 2;
    if (kind == kAnimSplineBlend)
        return 3;
    return 1;
}
} // namespace

void CAnimCommandList::Optimize(CPoseStack& /*stack*/, const SAnimEvaluateRequest& /*request*/)
{
    const u64 count = m_commands.Count();
    if (count == 0)
        return;
    // Nodes, the evaluation stack (marker first) and the rewritten list (at most a push per command).
    CStackBlock nodeBlock(count * sizeof(SNode));
    CStackBlock indexBlock((count + 1) * sizeof(u32));
    CStackBlock outBlock(2 * count * sizeof(SAnimCommand));
    if (nodeBlock.data == nullptr || indexBlock.data == nullptr || outBlock.data == nullptr)
        return;
    auto* nodes = static_cast<SNode*>(nodeBlock.data);
    auto* pending = static_cast<u32*>(indexBlock.data);
    u64 depth = 0;
    pending[depth++] = kNoNode;
    u32 nodeCount = 0;
    for (const SAnimCommand& command : m_commands)
    {
        if (command.kind == kAnimPushPoses)
            continue;
        const u32 i = nodeCount++;
        SNode& node = nodes[i];
        node = SNode{command, kNoNode, {kNoNode, kNoNode, kNoNode}, 0, nullptr, false};
        const u32 operands = Operands(command.kind);
        if (operands == 0)
        {
            node.set = command.payload < m_samples.Count() ? m_samples[command.payload].filter : nullptr;
            node.hasSet = true;
            pending[depth++] = i;
            continue;
        }
        if (operands == 1)
        {
            if (pending[depth - 1] != kNoNode)
                Link(nodes, i, pending[--depth]);
            pending[depth++] = i;
            continue;
        }
        // Not a well-formed program: leave the list as it is.
        if (depth <= operands)
            return;
        for (u64 k = depth - operands; k < depth; ++k)
            Link(nodes, i, pending[k]);
        // The node's own set is its first child's; the mixed marker only comes from a differing child.
        depth -= operands;
        pending[depth++] = i;
    }
    // One result is a tree; a list that leaves more (or none) is not one the rewrite can keep whole.
    if (nodeCount == 0 || depth != 2)
        return;
    COptimizer optimizer(nodes, m_blends);
    const u32 root = optimizer.Prune(nodeCount - 1, kNoNode);

    // Write the pruned tree backwards from the end of the output: a node, then (before it) its children from
    // the last to the first, a push in front of every sample that is not the first.
    auto* out = static_cast<SAnimCommand*>(outBlock.data);
    u64 write = 2 * count;
    depth = 0;
    if (root != kNoNode)
        pending[depth++] = root;
    while (depth != 0)
    {
        const SNode& node = nodes[pending[--depth]];
        out[--write] = node.command;
        if (node.command.kind == kAnimSampleClip && depth != 0)
            out[--write] = SAnimCommand{kAnimPushPoses, 1, -1, 0};
        for (u32 k = 0; k < node.childCount; ++k)
            pending[depth++] = node.children[k];
    }
    m_commands.Clear();
    for (u64 i = write; i < 2 * count; ++i)
        m_commands.Add(out[i]);
}
} // namespace NZyrEngine
