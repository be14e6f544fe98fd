#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
class CAuMusicPlaylistNode;
class CAuPlaylistState;
struct AuMusicPlaylistItem;

// Playlist group modes.
enum AuMusicPlaylistMode : u32
{
    AuMusicPlaylist_SequenceContinuous = 0,
    AuMusicPlaylist_SequenceStep = 1,
    AuMusicPlaylist_RandomContinuous = 2,
    AuMusicPlaylist_RandomStep = 3,
};

// Walks a playlist tree to the segment that plays next. A stack holds the groups entered; a continuous group keeps
// its pick state on its level, a step group on the node (it remembers its place between plays and plays one child
// per visit). Random groups pick by weight or uniformly among the children allowed: not in the avoid-repeat
// history, and with shuffle not yet picked in the current cycle. After each pick the post's playlist-select
// callback may replace the index or end the group. Loop counts are drawn per entry of an item.
class CAuMusicPlaylistIterator
{
public:
    CAuMusicPlaylistIterator() = default;
    ~CAuMusicPlaylistIterator() { End(); }
    CAuMusicPlaylistIterator(const CAuMusicPlaylistIterator&) = delete;
    CAuMusicPlaylistIterator& operator=(const CAuMusicPlaylistIterator&) = delete;

    // Walks from the root to the first leaf: 1 when a segment is current, 2 when the playlist plays nothing.
    AuResult Start(CAuMusicPlaylistNode* node, u32 playingId);
    // Moves on after the current segment was scheduled (its loops first).
    void Advance();
    // Places the walk on the item of a playlist item id, as if each group on the way had just picked the child
    // towards it (a random group's cycle begins again with it); a group item is then walked into as by Advance.
    // 1 when a segment is current; 2 when the item is not in the playlist or holds nothing to play.
    AuResult SeekToItem(u32 itemId);
    // Frees the stack and the continuous states.
    void End();

    bool HasNext() const { return m_hasNext; }
    u32 SegmentId() const { return m_segmentId; }
    u32 ItemId() const { return m_itemId; }

    // The loop count an item is entered with: 0 infinite; with modifiers, a draw in [max(1, L + min), L + max]
    // (L itself when that range is empty).
    static u16 PickLoopCount(const AuMusicPlaylistItem& item);

private:
    struct SLevel
    {
        u32 item;
        i16 loopsLeft;
        u8 infinite;
        CAuPlaylistState* state; // continuous groups only
    };
    // Enters a group: false when its state cannot be made.
    bool Push(u32 item);
    void Pop();
    // Picks a child in the top level: its index, or -1 when the group is finished.
    i32 Pick();
    i32 PickSequence(SLevel& level, AuMusicPlaylistItem& group);
    i32 PickRandom(SLevel& level, AuMusicPlaylistItem& group);
    void RecordPick(CAuPlaylistState* state, const AuMusicPlaylistItem& group, u32 index);
    // Whether the level loops again (counting a pass); false when its loops are used up.
    bool LoopAgain(SLevel& level);
    // Picks and descends until a leaf is current: 1, or 2 when the stack empties.
    AuResult Descend();
    // Fills path with the item indices from the root to the item of itemId (depth first in child order): false
    // when it is not below index.
    bool FindPath(u32 index, u32 itemId, CAuArray<u32>& path, u32 depth) const;
    // Sets the top group's state as if it had just picked its child at position.
    void MarkPicked(u32 position);

    CAuMusicPlaylistNode* m_node = nullptr;
    u32 m_playingId = 0;
    CAuArray<SLevel> m_levels{2};
    u32 m_segmentId = 0;
    u32 m_itemId = 0;
    i16 m_loopsLeft = 0;
    bool m_hasNext = false;
};
} // namespace NZyrEngine
