// The bank reader of music items (hierarchy types 10-13), installed by the music engine's Init.

#include "engine/soundengine/banks/loaded_bank.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/music/music_nodes.h"

namespace NZyrEngine
{
namespace
{
// Takes over the caller's reference on object. When the bank's list cannot grow, that reference is
// released instead, and the callers still report success.
void Record(CAuLoadedBank* bank, CAuIndexable* object)
{
    void** slot = bank->items.AddLast();
    if (slot)
        *slot = object;
    else
        object->Release();
}

// The node goes to Record only after a good read, so the bank never lists one whose record failed;
// on failure the reference from Create is released.
template <typename TNode> AuResult ReadNew(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, bool feedback)
{
    TNode* node = TNode::Create(id);
    if (!node)
        return kAuFail;
    const AuResult result = node->ReadBankRecord(payload, size, feedback);
    if (result != kAuSuccess)
    {
        node->Release();
        return result;
    }
    Record(bank, node);
    return kAuSuccess;
}

// A track already in the index may be read again from this bank's record. The reference from the
// lookup, or from Create, ends up with Record or is released on failure.
AuResult ReadTrack(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, bool feedback)
{
    if (CAuIndexable* existing = g_auObjectIndex->GetNodeAndAddRef(id, false))
    {
        auto* node = static_cast<CAuHierarchyNode*>(existing);
        // A track another bank loaded takes this bank's sources and clips, unless it is playing them.
        if (node->Category() == AuNodeCategory_MusicTrack && node->PlayingCount() == 0)
        {
            const AuResult result =
                static_cast<CAuMusicTrackNode*>(node)->ReadBankRecord(payload, size, true, feedback);
            if (result != kAuSuccess)
            {
                // Gives back only the lookup's reference; those held elsewhere keep the track
                // alive.
                node->Release();
                return result;
            }
        }
        Record(bank, node);
        return kAuSuccess;
    }
    CAuMusicTrackNode* track = CAuMusicTrackNode::Create(id);
    if (!track)
        return kAuFail;
    const AuResult result = track->ReadBankRecord(payload, size, false, feedback);
    if (result != kAuSuccess)
    {
        track->Release();
        return result;
    }
    Record(bank, track);
    return kAuSuccess;
}
} // namespace

AuResult AuReadMusicItem(CAuLoadedBank* bank, u8 type, const u8* payload, u32 size, bool feedback)
{
    if (type < kAuItemMusicSegment || type > kAuItemMusicPlaylist)
        return kAuPartialSuccess;
    // Only the id is taken here: ReadBankRecord gets the whole payload again, from its first byte.
    CAuItemCursor header(payload, size);
    const u32 id = header.U32();
    if (header.Failed() || !g_auObjectIndex)
        return kAuInvalidFile;
    // Held from the lookup to the recording, so that no other holder of the lock can add the same
    // id in between.
    CCriticalSectionScope hold(AuGlobalLock());
    // Tracks go first, because the sharing below would skip the refresh of a track already
    // present.
    if (type == kAuItemMusicTrack)
        return ReadTrack(bank, payload, size, id, feedback);
    // A node another bank loaded is shared as it is.
    if (CAuIndexable* existing = g_auObjectIndex->GetNodeAndAddRef(id, false))
    {
        Record(bank, existing);
        return kAuSuccess;
    }
    if (type == kAuItemMusicSegment)
        return ReadNew<CAuMusicSegmentNode>(bank, payload, size, id, feedback);
    if (type == kAuItemMusicSwitch)
        return ReadNew<CAuMusicSwitchNode>(bank, payload, size, id, feedback);
    return ReadNew<CAuMusicPlaylistNode>(bank, payload, size, id, feedback);
}
} // namespace NZyrEngine
