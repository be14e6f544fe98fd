/*
 * Serialises music segments, tracks, playlists and switches into hierarchy item payloads, and
 * builds MIDI clip bytes and a state block. Segments, playlists and switches open with MusicBlock,
 * and the last two continue with Rules before their own fields. Tracks order their fields
 * differently and call NodeBlock directly. Optional parts are left out entirely rather than
 * zero-filled, so the flag, mode or count written before them tells whether they are present.
 */
#include "music_writer.h"

#include <cstring>

namespace NZyrEngine::BankWriter
{
namespace
{
// Copies the value's bytes in host order, so the output is little-endian like the other fields
// only on a little-endian host.
void F64(CByteWriter& out, f64 value)
{
    u8 bytes[8];
    std::memcpy(bytes, &value, 8);
    out.Bytes(bytes, 8);
}

// The flags byte sits between the id and the node block, so the block comes from NodeBlock, which
// carries no id, and the id is taken from the music node itself.
void MusicBlock(CByteWriter& out, const SMusicNode& node)
{
    out.U32(node.id);
    out.U8(node.musicFlags);
    out.Bytes(NodeBlock(node.node));
    out.U32(static_cast<u32>(node.children.size()));
    for (u32 child : node.children)
        out.U32(child);
    F64(out, node.meter.gridMs);
    F64(out, node.meter.gridOffsetMs);
    out.F32(node.meter.tempo);
    out.U8(node.meter.beatsPerBar);
    out.U8(node.meter.beatValue);
    out.U8(node.meter.overrides);
    out.U32(static_cast<u32>(node.stingers.size()));
    for (const SMusicStinger& stinger : node.stingers)
    {
        out.U32(stinger.trigger);
        out.U32(stinger.segment);
        out.U32(stinger.syncKind);
        out.U32(stinger.cueFilter);
        out.U32(stinger.dontRepeatMs);
        out.U32(stinger.lookAheadSegments);
    }
}

// Rules vary in length, through their two id lists and the optional segment part, so a rule can
// only be found by walking those before it.
void Rules(CByteWriter& out, const std::vector<SMusicRule>& rules)
{
    out.U32(static_cast<u32>(rules.size()));
    for (const SMusicRule& rule : rules)
    {
        out.U32(static_cast<u32>(rule.sources.size()));
        for (u32 id : rule.sources)
            out.U32(id);
        out.U32(static_cast<u32>(rule.destinations.size()));
        for (u32 id : rule.destinations)
            out.U32(id);
        out.U32(rule.sourceFadeMs);
        out.U32(rule.sourceCurve);
        out.U32(static_cast<u32>(rule.sourceOffsetMs));
        out.U32(rule.syncKind);
        out.U32(rule.sourceCue);
        out.U8(rule.playPostExit);
        out.U32(rule.destinationFadeMs);
        out.U32(rule.destinationCurve);
        out.U32(static_cast<u32>(rule.destinationOffsetMs));
        out.U32(rule.destinationCue);
        out.U32(rule.jumpTo);
        out.U16(rule.entryKind);
        out.U8(rule.playPreEntry);
        out.U8(rule.anyCue);
        // With the flag at 0 the next rule starts right here; with 1, 30 more bytes follow (4 + 24
        // + 2).
        out.U8(rule.hasSegment ? 1 : 0);
        if (rule.hasSegment)
        {
            out.U32(rule.segmentId);
            // Writes 0, 4, 0, 0, 4, 0. A rule supplies only the segment id; the rest of this part
            // is the same for every rule.
            for (u32 i = 0; i < 6; ++i)
                out.U32(i == 1 || i == 4 ? 4 : 0);
            out.U8(0);
            out.U8(0);
        }
    }
}
} // namespace

std::vector<u8> MusicSegmentPayload(const SMusicNode& node, f64 durationMs, const std::vector<SMarker>& markers)
{
    CByteWriter out;
    MusicBlock(out, node);
    F64(out, durationMs);
    out.U32(static_cast<u32>(markers.size()));
    for (const SMarker& marker : markers)
    {
        out.U32(marker.id);
        F64(out, marker.positionMs);
        // The length stands in for a terminator: an empty name is just a zero count.
        out.U32(static_cast<u32>(marker.name.size()));
        out.Bytes(marker.name.data(), marker.name.size());
    }
    return out.Data();
}

std::vector<u8> MusicTrackPayload(const SMusicTrack& track)
{
    CByteWriter out;
    // The node block comes only after the sources, clips and automation, which is why MusicBlock
    // cannot be used for a track.
    out.U32(track.id);
    out.U8(track.trackFlags);
    out.U32(static_cast<u32>(track.sources.size()));
    for (const STrackSource& source : track.sources)
    {
        out.U32(source.pluginId);
        out.U8(source.streamType);
        out.U32(source.sourceId);
        out.U32(source.mediaSize);
        out.U8(source.bits);
    }
    out.U32(static_cast<u32>(track.clips.size()));
    for (const SMusicClip& clip : track.clips)
    {
        out.U32(clip.subTrack);
        out.U32(clip.sourceId);
        F64(out, clip.playAtMs);
        F64(out, clip.beginTrimMs);
        F64(out, clip.endTrimMs);
        F64(out, clip.durationMs);
    }
    // The sub-track count exists only when there are clips. Without them the zero clip count is
    // followed directly by the automation count, and an extra field would shift everything after
    // it.
    if (!track.clips.empty())
        out.U32(track.subTracks);
    out.U32(static_cast<u32>(track.automation.size()));
    for (const SAutomation& automation : track.automation)
    {
        out.U32(automation.clip);
        out.U32(automation.type);
        out.U32(static_cast<u32>(automation.points.size()));
        for (const auto& [x, y, interpolation] : automation.points)
        {
            out.F32(x);
            out.F32(y);
            out.U32(interpolation);
        }
    }
    out.Bytes(NodeBlock(track.node));
    out.U8(track.mode);
    // Only mode 3 carries the switch block; in other modes the look-ahead time follows the mode
    // byte directly.
    if (track.mode == 3)
    {
        const SSwitchTrack& info = track.switchTrack;
        out.U8(info.groupType);
        out.U32(info.group);
        out.U32(info.defaultValue);
        out.U32(static_cast<u32>(info.values.size()));
        for (u32 value : info.values)
            out.U32(value);
        out.U32(info.sourceFadeMs);
        out.U32(info.sourceCurve);
        out.U32(info.sourceOffsetMs);
        out.U32(info.syncKind);
        out.U32(info.cueFilter);
        out.U32(info.destinationFadeMs);
        out.U32(info.destinationCurve);
        out.U32(info.destinationOffsetMs);
    }
    out.U32(track.lookAheadMs);
    return out.Data();
}

std::vector<u8> MusicPlaylistPayload(const SMusicNode& node, const std::vector<SMusicRule>& rules,
                                     const std::vector<SPlaylistItem>& items)
{
    CByteWriter out;
    MusicBlock(out, node);
    Rules(out, rules);
    out.U32(static_cast<u32>(items.size()));
    // Items form a flat list of 30-byte records in the caller's order. childCount is written as
    // given, so the caller must keep it in step with the items that belong to the group.
    for (const SPlaylistItem& item : items)
    {
        out.U32(item.segment);
        out.U32(item.itemId);
        out.U32(item.childCount);
        out.U32(item.groupType);
        out.U16(item.loopCount);
        out.U16(static_cast<u16>(item.loopMin));
        out.U16(static_cast<u16>(item.loopMax));
        out.U32(item.weight);
        out.U16(item.avoidRepeat);
        // A fixed byte that keeps shuffle at its place as the last byte of the record.
        out.U8(0);
        out.U8(item.shuffle);
    }
    return out.Data();
}

std::vector<u8> MusicSwitchPayload(const SMusicNode& node, const std::vector<SMusicRule>& rules,
                                   const SMusicSwitch& container)
{
    CByteWriter out;
    MusicBlock(out, node);
    Rules(out, rules);
    out.U8(container.continueToPlay);
    out.U32(static_cast<u32>(container.groups.size()));
    for (u32 group : container.groups)
        out.U32(group);
    // The types follow all the group ids and have no count of their own, so groupTypes needs
    // exactly one entry per group; otherwise the tree size after them would be read from the wrong
    // place. A dialogue event instead pairs each group with its kind.
    for (u8 type : container.groupTypes)
        out.U8(type);
    out.U32(static_cast<u32>(container.tree.size()));
    out.U8(container.treeMode);
    out.Bytes(container.tree);
    return out.Data();
}

std::vector<u8> MidiClip(u16 ticksPerQuarter, f32 tempo, const std::vector<u8>& events)
{
    CByteWriter out;
    // The high byte goes first, the reverse of CByteWriter::U16: 480 (0x01E0) is written as 01 E0.
    // The tempo after it uses the writer's usual order.
    out.U8(static_cast<u8>(ticksPerQuarter >> 8));
    out.U8(static_cast<u8>(ticksPerQuarter & 0xFF));
    out.F32(tempo);
    out.Bytes(events);
    return out.Data();
}

std::vector<u8> StateSyncBlock(u32 group, u8 syncKind)
{
    CByteWriter out;
    // Same outer shape as the default statesAndCurves of a sound, a 4-byte group count and a final
    // 2-byte curve count, but with one group. That group adds 7 bytes between them: its id, the
    // sync kind and a zero 16-bit field, making 13 bytes in all.
    out.U32(1);
    out.U32(group);
    out.U8(syncKind);
    out.U16(0);
    out.U16(0);
    return out.Data();
}
} // namespace NZyrEngine::BankWriter
