/*
 * Walks a music playlist's item tree and yields one leaf segment at a time, keeping a stack with
 * one level per entered group. Start pushes the root and descends to the first leaf; Advance uses
 * up the leaf's loops, then those of step groups, and descends again. SeekToItem rebuilds the
 * stack along the path to an item and needs the node an earlier Start stored. Continuous groups
 * keep their pick state in the level, and it dies with it; step groups keep theirs in the node's
 * item, so it outlives the visit and the walk.
 */
#include "engine/soundengine/music/playlist_iterator.h"

#include "engine/soundengine/core/playing_manager.h"
#include "engine/soundengine/hierarchy/child_playlist.h"
#include "engine/soundengine/hierarchy/playlist_state.h"
#include "engine/soundengine/music/music_nodes.h"

#include <algorithm>
#include <cstdlib>

namespace NZyrEngine
{
namespace
{
bool IsStep(u32 mode) { return mode == AuMusicPlaylist_SequenceStep || mode == AuMusicPlaylist_RandomStep; }
bool IsRandom(u32 mode) { return mode == AuMusicPlaylist_RandomContinuous || mode == AuMusicPlaylist_RandomStep; }

u32 ChildrenWeight(const CAuMusicPlaylistNode& node, const AuMusicPlaylistItem& group)
{
    if (!group.usesWeights)
        return group.childCount * kAuDefaultItemWeight;
    u32 total = 0;
    for (u32 k = 0; k < group.childCount; ++k)
        total += node.Item(node.ChildOf(group, k)).weight;
    return total;
}
} // namespace

// A loop count of 0 means endless and is returned as it is. Otherwise the count is drawn from both
// bounds inclusive: 4 loops with a range of -2 to +1 gives lo 2 and hi 5, so 2 + rand() % 4.
u16 CAuMusicPlaylistIterator::PickLoopCount(const AuMusicPlaylistItem& item)
{
    const i32 loops = item.loopCount;
    if (loops == 0)
        return 0;
    if (item.loopMin == 0 && item.loopMax == 0)
        return static_cast<u16>(loops);
    i32 lo = static_cast<i16>(loops + item.loopMin);
    // The lower bound stays at 1 or more, because a drawn 0 would be taken by Advance as an
    // endless segment.
    if (lo < 1)
        lo = 1;
    const i32 hi = static_cast<i16>(loops + item.loopMax);
    // A range that is empty (the upper bound below the lower) draws nothing: the lower bound stands.
    if (hi < lo)
        return static_cast<u16>(lo);
    if (lo == hi)
        return static_cast<u16>(loops);
    return static_cast<u16>(lo + std::rand() % (hi - lo + 1));
}

// On failure m_hasNext is false, but m_node stays set.
AuResult CAuMusicPlaylistIterator::Start(CAuMusicPlaylistNode* node, u32 playingId)
{
    End();
    m_node = node;
    m_playingId = playingId;
    m_hasNext = true;
    m_segmentId = 0;
    if (!node || node->ItemCount() == 0)
    {
        m_hasNext = false;
        return kAuFail;
    }
    const AuMusicPlaylistItem& root = node->Item(0);
    if (root.childCount == 0 || !root.hasSegments || !Push(0))
    {
        m_hasNext = false;
        return kAuFail;
    }
    const AuResult result = Descend();
    if (result != kAuSuccess)
        m_hasNext = false;
    return result;
}

// Levels are popped one by one because Pop destroys the state each may own. m_node is left alone,
// so SeekToItem can call this first and still walk the same node.
void CAuMusicPlaylistIterator::End()
{
    while (m_levels.Count())
        Pop();
    m_levels.Term();
}

// Adds a level for the group at index; the level owns the state created here. False means no
// memory, and the stack is then as it was.
bool CAuMusicPlaylistIterator::Push(u32 index)
{
    AuMusicPlaylistItem& group = m_node->Item(index);
    SLevel level{index, static_cast<i16>(PickLoopCount(group)), 0, nullptr};
    level.infinite = group.loopCount == 0;
    // A step level has no state of its own, and the null sends the pickers to group.stepState. It
    // is marked infinite so that wrapping round its children never ends it; Advance counts its
    // loops through loopsLeft instead.
    if (IsStep(group.groupType))
        level.infinite = 1;
    else if (!IsRandom(group.groupType))
    {
        // Sequence continuous, and group kinds this engine does not know, which play as it.
        if (!(level.state = CAuSequencePosition::Create()))
            return false;
    }
    else
    {
        level.state = CAuRandomPickState::Create(group.childCount, ChildrenWeight(*m_node, group), group.avoidRepeat);
        if (!level.state)
            return false;
    }
    SLevel* slot = m_levels.AddLast();
    if (!slot)
    {
        // The state has no owner yet when the stack cannot grow, so it is destroyed here.
        if (level.state)
            level.state->Destroy();
        return false;
    }
    *slot = level;
    return true;
}

void CAuMusicPlaylistIterator::Pop()
{
    SLevel& level = m_levels[m_levels.Count() - 1];
    if (level.state)
        level.state->Destroy();
    m_levels.RemoveAt(m_levels.Count() - 1);
}

// Called when a pass over the children is complete. loopsLeft includes that pass: 3 goes to 2 and
// 1, which both play again, then to 0, which ends the group after three passes.
bool CAuMusicPlaylistIterator::LoopAgain(SLevel& level)
{
    if (level.infinite)
        return true;
    if (level.loopsLeft > 0)
        --level.loopsLeft;
    return level.loopsLeft > 0;
}

// Moves to the next child, or wraps to the first when LoopAgain grants another pass. With 3
// children and index 2, 2 + 1 is not below 3, so the index returns to 0. -1 means the group is
// finished or its state could not be made.
i32 CAuMusicPlaylistIterator::PickSequence(SLevel& level, AuMusicPlaylistItem& group)
{
    CAuPlaylistState* state = level.state;
    if (!state)
    {
        if (!group.stepState && !(group.stepState = CAuSequencePosition::Create()))
            return -1;
        state = group.stepState;
    }
    auto* position = static_cast<CAuSequencePosition*>(state);
    if (static_cast<u32>(position->index + 1) < group.childCount)
        return ++position->index;
    position->index = 0;
    return LoopAgain(level) ? 0 : -1;
}

// Keeps remainingWeight and eligible equal to the totals over the children PickRandom may still
// choose. With shuffle, a child is barred while it is played in this cycle or in the history;
// without it, only the history bars it, and the played marks merely tell when every child has been
// heard and the cycle ends.
void CAuMusicPlaylistIterator::RecordPick(CAuPlaylistState* state, const AuMusicPlaylistItem& group, u32 index)
{
    auto* random = static_cast<CAuRandomPickState*>(state);
    const u32 weight = group.usesWeights ? m_node->Item(m_node->ChildOf(group, index)).weight : kAuDefaultItemWeight;
    // Played() marks the picks of the current cycle; InHistory() the avoid-repeat history.
    if (group.shuffle)
    {
        random->remainingWeight -= weight;
        --random->eligible;
        --random->leftInCycle;
        random->SetPlayed(index, true);
        random->UnwrapHistory();
        u16* slot = random->history.AddLast();
        if (!slot)
        {
            // With no memory for the history, the cycle is closed, so the next PickRandom recounts
            // weights and eligible children from what the history holds.
            random->leftInCycle = 0;
            return;
        }
        *slot = static_cast<u16>(index);
        random->SetInHistory(index, true);
        // Shuffle remembers at least one pick but never the whole group: with 5 children, an
        // avoidRepeat of 0 keeps 1 and one of 9 keeps 4.
        const u32 keep = std::min<u32>(std::max<u32>(group.avoidRepeat, 1), group.childCount - 1);
        if (random->history.Count() > keep)
        {
            const u16 oldest = random->RemoveOldestFromHistory();
            random->SetInHistory(oldest, false);
            // A child dropping out of the history may date from the previous cycle, and only then
            // is it selectable again now. One already played in this cycle waits for the next.
            if (!random->Played(oldest))
            {
                random->remainingWeight += group.usesWeights ? m_node->Item(m_node->ChildOf(group, oldest)).weight
                                                             : kAuDefaultItemWeight;
                ++random->eligible;
            }
        }
        return;
    }
    // A repeated child does not shorten the cycle; only its first pick counts.
    if (!random->Played(index))
    {
        random->SetPlayed(index, true);
        --random->leftInCycle;
    }
    if (group.avoidRepeat == 0)
        return;
    --random->eligible;
    random->UnwrapHistory();
    u16* slot = random->history.AddLast();
    if (!slot)
    {
        random->leftInCycle = 0;
        return;
    }
    *slot = static_cast<u16>(index);
    random->SetInHistory(index, true);
    random->remainingWeight -= weight;
    // Keeping at most childCount - 1 entries leaves at least one child to pick; a lone child
    // leaves the history at once and can repeat.
    const u32 keep = std::min<u32>(group.avoidRepeat, group.childCount - 1);
    if (random->history.Count() > keep)
    {
        const u16 oldest = random->RemoveOldestFromHistory();
        random->SetInHistory(oldest, false);
        random->remainingWeight +=
            group.usesWeights ? m_node->Item(m_node->ChildOf(group, oldest)).weight : kAuDefaultItemWeight;
        ++random->eligible;
    }
}

i32 CAuMusicPlaylistIterator::PickRandom(SLevel& level, AuMusicPlaylistItem& group)
{
    CAuPlaylistState* state = level.state;
    if (!state)
    {
        if (!group.stepState &&
            !(group.stepState = CAuRandomPickState::Create(group.childCount, ChildrenWeight(*m_node, group),
                                                            group.avoidRepeat)))
            return -1;
        state = group.stepState;
    }
    auto* random = static_cast<CAuRandomPickState*>(state);
    if (random->leftInCycle == 0)
    {
        if (!LoopAgain(level))
            return -1;
        // The history survives into the new cycle, so its first picks still avoid the latest ones.
        // Weight and count start without those entries: 5 children with 2 in the history leave 3
        // eligible.
        random->leftInCycle = static_cast<u16>(group.childCount);
        random->ClearPlayed();
        u32 historyWeight = 0;
        for (u16 entry : random->history)
            historyWeight +=
                group.usesWeights ? m_node->Item(m_node->ChildOf(group, entry)).weight : kAuDefaultItemWeight;
        random->remainingWeight = random->totalWeight - historyWeight;
        random->eligible = static_cast<u16>(group.childCount - random->history.Count());
    }
    auto selectable = [&](u32 k) {
        if (group.shuffle)
            return !random->Played(k) && !random->InHistory(k);
        return group.avoidRepeat == 0 || !random->InHistory(k);
    };
    u32 pick = 0;
    // Children that all weigh nothing are picked uniformly (a draw modulo a weight of 0 would divide by zero).
    if (group.usesWeights && random->remainingWeight != 0)
    {
        // Two draws are combined because rand() is only guaranteed to reach 32,767, which large
        // weights could exceed.
        const u32 r = (static_cast<u32>(std::rand()) * 32768u + static_cast<u32>(std::rand())) % random->remainingWeight;
        // Starting at -1 gives each child exactly its weight in values of r: with weights 2 and 3,
        // the sums are 1 and 4, so r 0 to 1 takes the first and 2 to 4 the second. A child of
        // weight 0 adds no value and is passed by.
        i64 sum = -1;
        for (u32 k = 0; k < group.childCount; ++k)
        {
            if (!selectable(k))
                continue;
            sum += m_node->Item(m_node->ChildOf(group, k)).weight;
            pick = k;
            if (sum >= static_cast<i64>(r))
                break;
        }
    }
    else
    {
        // A draw modulo 0 is avoided: child 0 is returned unrecorded, and the next pick opens a
        // new cycle.
        if (random->eligible == 0)
        {
            random->leftInCycle = 0;
            return 0;
        }
        // r counts down over selectable children only, so barred ones do not skew the draw.
        u32 r = static_cast<u32>(std::rand()) % random->eligible;
        for (u32 k = 0; k < group.childCount; ++k)
        {
            if (!selectable(k))
                continue;
            pick = k;
            if (r-- == 0)
                break;
        }
    }
    RecordPick(random, group, pick);
    return static_cast<i32>(pick);
}

i32 CAuMusicPlaylistIterator::Pick()
{
    SLevel& level = m_levels[m_levels.Count() - 1];
    AuMusicPlaylistItem& group = m_node->Item(level.item);
    // Push chose the state's type by the same IsRandom test, and the casts in both pickers rely on
    // that.
    i32 pick = IsRandom(group.groupType) ? PickRandom(level, group) : PickSequence(level, group);
    if (pick < 0)
        return -1;
    // The game may choose another child, or end the group.
    if (g_auPlayingManager && m_playingId)
    {
        u32 index = static_cast<u32>(pick);
        u32 stop = 0;
        // The group's position or history already holds the iterator's own pick; a changed index
        // alters only the child returned, and one out of range is ignored.
        g_auPlayingManager->NotifyPlaylistSelect(m_playingId, group.itemId, group.childCount, &index, &stop);
        if (stop)
            return -1;
        if (index < group.childCount)
            pick = static_cast<i32>(index);
    }
    return pick;
}

// On success the segment, item and loop members describe the new leaf. Failure leaves m_segmentId
// untouched, so callers clear it themselves; an emptied stack is how the end of the playlist
// shows.
AuResult CAuMusicPlaylistIterator::Descend()
{
    // Each pass picks in the top group; a group child with leaves is entered, one without is passed over, a
    // finished group is left. A walk that goes round without a leaf (groups that never finish and hold nothing
    // playable) gives up after a bounded number of picks.
    for (u32 guard = 0; guard < 4096 && m_levels.Count(); ++guard)
    {
        const i32 pick = Pick();
        if (pick < 0)
        {
            // The next pass picks again in the parent, which then moves to its following child.
            Pop();
            continue;
        }
        const AuMusicPlaylistItem& group = m_node->Item(m_levels[m_levels.Count() - 1].item);
        const u32 childIndex = m_node->ChildOf(group, static_cast<u32>(pick));
        const AuMusicPlaylistItem& child = m_node->Item(childIndex);
        if (child.segmentId != 0)
        {
            m_segmentId = child.segmentId;
            m_itemId = child.itemId;
            m_loopsLeft = static_cast<i16>(PickLoopCount(child));
            m_hasNext = true;
            return kAuSuccess;
        }
        if (child.childCount == 0 || !child.hasSegments)
            continue;
        if (!Push(childIndex))
        {
            End();
            return kAuFail;
        }
    }
    return kAuFail;
}

// Searches depth first and leaves in path the item indices from the root to the first match. A
// branch without it removes its own entry, so a failed search adds nothing.
bool CAuMusicPlaylistIterator::FindPath(u32 index, u32 itemId, CAuArray<u32>& path, u32 depth) const
{
    // The tree is at most as deep as the walk's stack could ever be.
    if (depth > 64)
        return false;
    u32* slot = path.AddLast();
    if (!slot)
        return false;
    *slot = index;
    const AuMusicPlaylistItem& item = m_node->Item(index);
    if (item.itemId == itemId)
        return true;
    for (u32 k = 0; k < item.childCount; ++k)
        if (FindPath(m_node->ChildOf(item, k), itemId, path, depth + 1))
            return true;
    path.RemoveAt(path.Count() - 1);
    return false;
}

// Makes the top group look as if the child at position had just been picked, so the walk continues
// after it. For a step group this changes the state kept in the node, which later visits use too.
void CAuMusicPlaylistIterator::MarkPicked(u32 position)
{
    SLevel& level = m_levels[m_levels.Count() - 1];
    AuMusicPlaylistItem& group = m_node->Item(level.item);
    if (!IsRandom(group.groupType))
    {
        if (!level.state && !group.stepState && !(group.stepState = CAuSequencePosition::Create()))
            return;
        static_cast<CAuSequencePosition*>(level.state ? level.state : group.stepState)->index =
            static_cast<i16>(position);
        return;
    }
    if (!level.state && !group.stepState &&
        !(group.stepState =
              CAuRandomPickState::Create(group.childCount, ChildrenWeight(*m_node, group), group.avoidRepeat)))
        return;
    auto* random = static_cast<CAuRandomPickState*>(level.state ? level.state : group.stepState);
    // The child leaves the history, a new cycle begins, and the pick is recorded as the cycle's first.
    random->UnwrapHistory();
    // The child must be out of the history before the recount below, or its weight would be taken
    // off there and again in RecordPick. h stays put after a removal because another entry now
    // stands at that place.
    for (u32 h = 0; h < random->history.Count();)
    {
        if (random->history[h] == position)
        {
            random->history.RemoveAt(h);
            random->SetInHistory(position, false);
            continue;
        }
        ++h;
    }
    random->ClearPlayed();
    random->leftInCycle = static_cast<u16>(group.childCount);
    u32 historyWeight = 0;
    for (u16 entry : random->history)
        historyWeight += group.usesWeights ? m_node->Item(m_node->ChildOf(group, entry)).weight : kAuDefaultItemWeight;
    random->remainingWeight = random->totalWeight - historyWeight;
    random->eligible = static_cast<u16>(group.childCount - random->history.Count());
    RecordPick(random, group, position);
}

// Makes itemId the current position. For a leaf inside a group under the root, it pushes the root,
// marks the group as picked, pushes the group, marks the leaf and loads its segment. Each pushed
// group draws its loop count afresh.
AuResult CAuMusicPlaylistIterator::SeekToItem(u32 itemId)
{
    End();
    m_segmentId = 0;
    m_hasNext = false;
    if (!m_node || m_node->ItemCount() == 0)
        return kAuFail;
    CAuArray<u32> path{4};
    if (!FindPath(0, itemId, path, 0))
    {
        path.Term();
        return kAuFail;
    }
    AuResult result = kAuFail;
    for (u32 p = 0; p < path.Count(); ++p)
    {
        const AuMusicPlaylistItem& item = m_node->Item(path[p]);
        if (item.segmentId != 0)
        {
            // A leaf: the current segment.
            m_segmentId = item.segmentId;
            m_itemId = item.itemId;
            m_loopsLeft = static_cast<i16>(PickLoopCount(item));
            m_hasNext = true;
            result = kAuSuccess;
            break;
        }
        if (item.childCount == 0 || !item.hasSegments || !Push(path[p]))
            break;
        if (p + 1 == path.Count())
        {
            // The item is a group: its walk picks inside it.
            result = Descend();
            m_hasNext = result == kAuSuccess;
            break;
        }
        // MarkPicked wants the child's place within the group, not its item index, and works on
        // the top level, so the group has to be pushed first.
        for (u32 k = 0; k < item.childCount; ++k)
            if (m_node->ChildOf(item, k) == path[p + 1])
                MarkPicked(k);
    }
    path.Term();
    return result;
}

// Called when the current segment has played once. A count of 3 repeats it at 3 and 2 and moves on
// at 1; 0 repeats it for ever.
void CAuMusicPlaylistIterator::Advance()
{
    if (m_loopsLeft > 1)
    {
        --m_loopsLeft;
        return;
    }
    if (m_loopsLeft == 0 && m_segmentId != 0)
        return;
    // Without a current segment the walk had already run out, and only now does m_hasNext turn
    // false.
    if (m_segmentId == 0)
    {
        m_hasNext = false;
        return;
    }
    m_segmentId = 0;
    m_hasNext = true;
    // A step group plays one child per visit: its level ends once its own loops are counted.
    while (m_levels.Count())
    {
        SLevel& level = m_levels[m_levels.Count() - 1];
        // Continuous groups stop the loop because their passes are counted by LoopAgain during the
        // pick. A step group with 0 loops is endless and stays.
        if (!IsStep(m_node->Item(level.item).groupType) || level.loopsLeft == 0)
            break;
        // A step group with 2 loops plays a child, drops to 1 and plays another, and is then
        // popped. Its parent is examined in the same way.
        if (level.loopsLeft > 1)
        {
            --level.loopsLeft;
            break;
        }
        Pop();
    }
    // At the end m_segmentId is 0 while m_hasNext is still true, so the end first appears as one
    // position without a segment.
    if (Descend() != kAuSuccess)
        m_segmentId = 0;
}
} // namespace NZyrEngine
