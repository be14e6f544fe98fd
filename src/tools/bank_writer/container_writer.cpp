/*
 * Serialises container and dialogue-event records into byte vectors that serve as hierarchy item
 * payloads. The random/sequence, switch and layer payloads start from the bytes of
 * ActorMixerPayload, so the id and node block have a single layout. Lists keep the caller's order
 * and nothing compares them, so ids in a playlist, switch entry or layer association are written
 * even if they are not among the children.
 */
#include "container_writer.h"

namespace NZyrEngine::BankWriter
{
std::vector<u8> RandomSequencePayload(const SRandomSequence& container)
{
    // The id and node block as an actor-mixer writes them, without its trailing child count.
    std::vector<u8> head = ActorMixerPayload({container.id, container.node, {}});
    // Here the container's own fields stand between the node block and the child list, so the u32
    // count written for the empty child list has to go.
    head.resize(head.size() - 4);
    CByteWriter out;
    out.Bytes(head);
    out.U16(container.loopCount);
    // The cast keeps the bits of a negative bound: -1 is written as 0xFFFF.
    out.U16(static_cast<u16>(container.loopMin));
    out.U16(static_cast<u16>(container.loopMax));
    out.F32(container.transitionMs);
    out.F32(container.transitionMinMs);
    out.F32(container.transitionMaxMs);
    out.U16(container.avoidRepeat);
    out.U8(container.transitionMode);
    out.U8(container.randomMode);
    out.U8(container.playMode);
    out.U8(container.flags);
    out.U32(static_cast<u32>(container.children.size()));
    for (u32 child : container.children)
        out.U32(child);
    // Only 16 bits wide, unlike the child count, so a playlist may hold at most 65535 entries.
    out.U16(static_cast<u16>(container.playlist.size()));
    for (const auto& [child, weight] : container.playlist)
    {
        out.U32(child);
        out.U32(weight);
    }
    return out.Data();
}

std::vector<u8> SwitchPayload(const SSwitchContainer& container)
{
    std::vector<u8> head = ActorMixerPayload({container.id, container.node, {}});
    // Cuts the empty list's count again, because the group fields precede the children.
    head.resize(head.size() - 4);
    CByteWriter out;
    out.Bytes(head);
    out.U8(container.groupKind);
    out.U32(container.group);
    out.U32(container.defaultValue);
    out.U8(container.follow);
    out.U32(static_cast<u32>(container.children.size()));
    for (u32 child : container.children)
        out.U32(child);
    out.U32(static_cast<u32>(container.entries.size()));
    for (const SSwitchEntry& entry : container.entries)
    {
        out.U32(entry.value);
        out.U32(static_cast<u32>(entry.children.size()));
        for (u32 child : entry.children)
            out.U32(child);
    }
    out.U32(static_cast<u32>(container.settings.size()));
    for (const SSwitchChild& child : container.settings)
    {
        out.U32(child.id);
        // Bit 0 is firstOnly and bit 1 continueAcross, so both set give 3.
        out.U8(static_cast<u8>((child.firstOnly ? 1 : 0) | (child.continueAcross ? 2 : 0)));
        out.U8(child.onChange);
        out.U32(child.fadeOutMs);
        out.U32(child.fadeInMs);
    }
    return out.Data();
}

std::vector<u8> LayerPayload(const SLayerContainer& container)
{
    CByteWriter out;
    // The child list directly follows the node block here, so the real children are passed and
    // nothing is cut.
    out.Bytes(ActorMixerPayload({container.id, container.node, container.children}));
    out.U32(static_cast<u32>(container.layers.size()));
    for (const SLayer& layer : container.layers)
    {
        out.U32(layer.id);
        // Taken from the caller, since curves is already encoded; it must match the number of
        // entries in those bytes.
        out.U16(layer.curveCount);
        out.Bytes(layer.curves);
        out.U32(layer.crossfadeParameter);
        out.U8(layer.crossfadeKind);
        out.U32(static_cast<u32>(layer.associations.size()));
        for (const SLayerAssociation& association : layer.associations)
        {
            out.U32(association.child);
            out.U32(static_cast<u32>(association.points.size()));
            for (const auto& [x, y] : association.points)
            {
                out.F32(x);
                out.F32(y);
                out.U32(4); // linear
            }
        }
    }
    return out.Data();
}

STreeNode Inner(u32 key, u16 firstChild, u16 childCount)
{
    // First child in the low half, count in the high half: Inner(key, 1, 2) has payload
    // 0x00020001.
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
        // Each group id is followed at once by its kind byte, 0 for a switch group.
        out.U32(group);
        out.U8(0);
    }
    // A size in bytes, not nodes: three nodes give 36. The mode byte that follows is not counted.
    out.U32(static_cast<u32>(tree.size()));
    out.U8(mode);
    out.Bytes(tree);
    return out.Data();
}
} // namespace NZyrEngine::BankWriter
