#include "container_writer.h"

namespace NZyrEngine::BankWriter
{
STreeNode Inner(u32 key, u16 firstChild, u16 childCount)
{
    return {key, static_cast<u32>(firstChild) | (static_cast<u32>(childCount) << 16)};
}

STreeNode Leaf(u32 key, u32 audioNodeId, u16 weight, u16 probability)
{
    return {key, audioNodeId, weight, probability};
}

std::vector<u8> TreeBytes(const std::vector<STreeNode>& nodes)
{
    CByteWriter out;
    for (const STreeNode& node : nodes)
    {
        out.U32(node.key);
        out.U32(node.payload);
        out.U16(node.weight);
        out.U16(node.probability);
    }
    return out.Data();
}

std::vector<u8> DialogueEventPayload(u32 id, u8 probability, const std::vector<u32>& argumentGroups, u8 mode,
                                     const std::vector<u8>& tree)
{
    CByteWriter out;
    out.U32(id);
    out.U8(probability);
    out.U32(static_cast<u32>(argumentGroups.size()));
    for (u32 group : argumentGroups)
    {
        out.U32(group);
        out.U8(0);
    }
    out.U32(static_cast<u32>(tree.size()));
    out.U8(mode);
    out.Bytes(tree);
    return out.Data();
}
} // namespace NZyrEngine::BankWriter
