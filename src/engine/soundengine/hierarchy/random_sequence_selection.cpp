// Choosing the next child of a random or sequence container: step selection, continuous selection, random picks
// with their avoid-repeat history, and sequence steps.
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/random_sequence_container.h"

#include <algorithm>

namespace NZyrEngine
{
u32 CAuRandomSequenceContainer::FindPosition(CAuGameObject* gameObject, bool* found) const
{
    u32 low = 0;
    u32 high = m_positions.Count();
    while (low < high)
    {
        const u32 middle = (low + high) / 2;
        if (m_positions[middle].gameObject < gameObject)
            low = middle + 1;
        else
            high = middle;
    }
    *found = low < m_positions.Count() && m_positions[low].gameObject == gameObject;
    return low;
}

CAuPlaylistState* CAuRandomSequenceContainer::NewState() const
{
    const u32 count = ItemCount();
    if (PlayMode() == kPlaySequence)
        return CAuSequencePosition::Create();
    const u32 total = IsWeighted() ? m_playlist->TotalWeight() : count * kAuDefaultItemWeight;
    return CAuRandomPickState::Create(count, total, m_avoidRepeat);
}

CAuPlaylistState* CAuRandomSequenceContainer::SavedPosition(CAuGameObject* gameObject)
{
    if (IsGlobal())
    {
        if (!m_global)
            m_global = NewState();
        return m_global;
    }
    // A game object usually plays the container several times in a row: its position is at hand.
    if (m_lastState && m_lastObject == gameObject)
        return m_lastState;
    bool found = false;
    const u32 index = FindPosition(gameObject, &found);
    if (found)
    {
        m_lastObject = gameObject;
        m_lastState = m_positions[index].state;
        return m_lastState;
    }
    CAuPlaylistState* state = NewState();
    if (!state)
        return nullptr;
    SObjectPosition* slot = m_positions.InsertAt(index);
    if (!slot)
    {
        state->Destroy();
        return nullptr;
    }
    *slot = {gameObject, state};
    m_lastObject = gameObject;
    m_lastState = state;
    return state;
}

CAuHierarchyNode* CAuRandomSequenceContainer::LookUpChild(u16 index) const
{
    if (index < m_foundChildren.Count())
    {
        if (CAuHierarchyNode* child = m_foundChildren[index])
        {
            child->AddRef();
            return child;
        }
    }
    auto* child = static_cast<CAuHierarchyNode*>(g_auObjectIndex->GetNodeAndAddRef(m_playlist->ChildId(index), false));
    // Only an attached child is kept: its detaching is what forgets it.
    if (!child || child->Parent() != this)
        return child;
    const u32 count = ItemCount();
    if (m_foundChildren.Count() < count && m_foundChildren.Reserve(count))
    {
        while (m_foundChildren.Count() < count)
            *m_foundChildren.AddLast() = nullptr;
    }
    if (index < m_foundChildren.Count())
        m_foundChildren[index] = child;
    return child;
}

void CAuRandomSequenceContainer::ForgetFoundChildren() const
{
    for (CAuHierarchyNode*& child : m_foundChildren)
        child = nullptr;
}

bool CAuRandomSequenceContainer::SequenceStep(CAuSequencePosition& position, AuLoopCounter* loops) const
{
    const i32 count = static_cast<i32>(ItemCount());
    bool passOver = false;
    if (position.forward)
    {
        if (position.index + 1 != count)
        {
            ++position.index;
        }
        else if (IsPingPong())
        {
            position.forward = 0;
            --position.index;
        }
        else
        {
            position.index = 0;
            passOver = true;
        }
    }
    else if (position.index != 0)
    {
        --position.index;
    }
    else
    {
        position.index = 1;
        position.forward = 1;
        passOver = true;
    }
    if (!passOver || !loops)
        return true;
    if (!(loops->flags & AuLoopCounter::kLooping))
        return false;
    if (loops->flags & AuLoopCounter::kInfinite)
        return true;
    return --loops->loops > 0;
}

bool CAuRandomSequenceContainer::Eligible(const CAuRandomPickState& state, u16 index) const
{
    if (RandomMode() == kRandomStandard)
        return m_avoidRepeat == 0 || !state.InHistory(index);
    return !state.Played(index) && !state.InHistory(index);
}

u32 CAuRandomSequenceContainer::ItemWeight(const u64* sums, u16 index) const
{
    // The running sums hold each weight exactly (the sum before item 0 is the 0 ahead of them).
    return sums ? static_cast<u32>(sums[index] - sums[static_cast<i64>(index) - 1]) : m_playlist->Weight(index);
}

AuResult CAuRandomSequenceContainer::HistoryPush(CAuRandomPickState& state, u16 index, const u64* sums) const
{
    if (m_avoidRepeat == 0)
        return kAuSuccess;
    // The window never covers every item: one must stay eligible.
    const u32 window = std::min<u32>(m_avoidRepeat, ItemCount() - 1);
    const u32 count = state.history.Count();
    if (count != 0 && count >= window)
    {
        // A full window: the pick takes the oldest's place in the ring.
        const u16 oldest = state.ReplaceOldestInHistory(index);
        state.SetInHistory(oldest, false);
        state.SetInHistory(index, true);
        state.remainingWeight = state.remainingWeight + ItemWeight(sums, oldest) - ItemWeight(sums, index);
        return kAuSuccess;
    }
    state.UnwrapHistory();
    --state.eligible;
    u16* slot = state.history.AddLast();
    if (!slot)
    {
        state.leftInCycle = 0;
        return kAuFail;
    }
    *slot = index;
    state.SetInHistory(index, true);
    state.remainingWeight -= ItemWeight(sums, index);
    if (state.history.Count() > window)
    {
        const u16 oldest = state.RemoveOldestFromHistory();
        state.SetInHistory(oldest, false);
        state.remainingWeight += ItemWeight(sums, oldest);
        ++state.eligible;
    }
    return kAuSuccess;
}

i32 CAuRandomSequenceContainer::PickBySums(const CAuRandomPickState& state, const u64* sums, u64 draw) const
{
    // The pick is the first eligible item a whose running sum of eligible weights passes the draw: S(a) - X(a) >
    // draw, S being the running sum of all weights and X that of the history items' weights up to the item. A
    // history item e lies before a exactly when the eligible weight before it, S(e - 1) - X(e - 1), does not pass
    // the draw; adding the weights of those items to the draw gives the target whose first passing item in the
    // running sums of all weights is a, which the playlist's guide finds within a step or two. The eligible weight
    // before a history item depends on the history alone, not on the draw: the walk (in item order, over the
    // history bits) tests each item against the draw on its own, so the tests do not wait on one another and only
    // the sum of the weights they let in is a chain.
    const u32 count = ItemCount();
    if (count == 0)
        return -1;
    u64 target = draw;
    // The eligible weight before a history item only grows along the items: past the pick every test fails. Walking
    // them all without a branch on the draw costs less than the mispredicted exit of a walk that stops there.
    if (m_avoidRepeat != 0 && sums)
    {
        // The walk sums the weights of all history items and of those past the pick, whose eligible weight before
        // them passes the draw: a sign bit in place of a condition, which compilers may turn back into a branch.
        // Sums of at most 2^16 weights below 2^32 and draws below 2^32 keep every difference's sign bit exact.
        u64 historyWeight = 0;
        u64 pastPick = 0;
        state.ForEachInHistory(
            [&](u32 item)
            {
                // The sum before item 0 is the 0 ahead of the sums.
                const u64 sumBefore = sums[static_cast<i64>(item) - 1];
                const u64 weight = sums[item] - sumBefore;
                const u64 passes = static_cast<u64>(static_cast<i64>(draw - (sumBefore - historyWeight)) >> 63);
                pastPick += weight & passes;
                historyWeight += weight;
                return true;
            });
        target = draw + (historyWeight - pastPick);
    }
    else if (m_avoidRepeat != 0)
    {
        // Every weight 1: the running sum before item i is i, the history's weight before it its rank.
        u64 rank = 0;
        state.ForEachInHistory(
            [&](u32 item)
            {
                target += static_cast<u64>(item - rank <= draw);
                ++rank;
                return true;
            });
    }
    // Every weight 1: the running sum of item i is i + 1.
    const u32 base = sums ? m_playlist->FirstPassing(target) : static_cast<u32>(std::min<u64>(target, count));
    return base < count ? static_cast<i32>(base) : -1;
}

bool CAuRandomSequenceContainer::RandomPick(CAuRandomPickState& state, AuLoopCounter* loops, u16* index) const
{
    const u32 count = ItemCount();
    const bool shuffle = RandomMode() == kRandomShuffle;
    if (state.leftInCycle == 0)
    {
        if (loops)
        {
            if (!(loops->flags & AuLoopCounter::kLooping))
                return false;
            if (!(loops->flags & AuLoopCounter::kInfinite) && --loops->loops <= 0)
                return false;
        }
        state.leftInCycle = static_cast<u16>(count);
        state.ClearPlayed();
        state.eligible = static_cast<u16>(count);
        if (shuffle)
        {
            state.remainingWeight = state.totalWeight;
            for (u32 i = 0; i < state.history.Count(); ++i)
                state.remainingWeight -= m_playlist->Weight(state.history[i]);
        }
        state.eligible = static_cast<u16>(state.eligible - state.history.Count());
    }
    if (state.eligible == 0)
        return false;

    // Weighted draws walk the weights; unweighted ones, and weighted ones whose eligible items all weigh 0, count
    // the eligible items.
    const bool byWeight = IsWeighted() && state.remainingWeight != 0;
    u32 draw = 0;
    if (byWeight)
        draw = ((static_cast<u32>(AuRand()) << 15) + static_cast<u32>(AuRand())) % state.remainingWeight;
    else
        draw = static_cast<u32>(AuRand()) % state.eligible;
    bool picked = false;
    u16 pick = 0;
    const u64* sums = byWeight ? m_playlist->WeightSums() : nullptr;
    // Outside shuffle only the history is left out: step over it by running sums.
    const i32 found = !shuffle && (sums || !byWeight) ? PickBySums(state, sums, draw) : -2;
    if (found >= 0)
    {
        picked = true;
        pick = static_cast<u16>(found);
    }
    // Otherwise walk the eligible items.
    i64 sum = -1;
    for (u32 i = 0; found == -2 && i < count && !picked; ++i)
    {
        if (!Eligible(state, static_cast<u16>(i)))
            continue;
        if (!byWeight)
            sum += 1;
        else if (sums)
            sum += static_cast<i64>(sums[i] - (i ? sums[i - 1] : 0));
        else
            sum += m_playlist->Weight(static_cast<u16>(i));
        if (sum >= static_cast<i64>(draw))
        {
            picked = true;
            pick = static_cast<u16>(i);
        }
    }
    if (!picked)
        return false;
    *index = pick;

    if (!shuffle)
    {
        if (!state.Played(pick))
        {
            state.SetPlayed(pick, true);
            --state.leftInCycle;
        }
        HistoryPush(state, pick, sums);
        return true;
    }
    state.remainingWeight -= m_playlist->Weight(pick);
    --state.eligible;
    --state.leftInCycle;
    state.SetPlayed(pick, true);
    state.UnwrapHistory();
    u16* slot = state.history.AddLast();
    if (!slot)
    {
        state.leftInCycle = 0;
        return true;
    }
    *slot = pick;
    state.SetInHistory(pick, true);
    // Shuffle keeps at least the last item out of the next pick, across cycles too.
    const u32 window = std::min<u32>(std::max<u32>(m_avoidRepeat, 1), count - 1);
    if (state.history.Count() > window)
    {
        const u16 oldest = state.RemoveOldestFromHistory();
        state.SetInHistory(oldest, false);
        if (!state.Played(oldest))
        {
            state.remainingWeight += m_playlist->Weight(oldest);
            ++state.eligible;
        }
    }
    return true;
}

CAuHierarchyNode* CAuRandomSequenceContainer::SelectChild(CAuGameObject* gameObject, u16* index)
{
    const u32 count = ItemCount();
    *index = 0;
    if (count == 0)
        return nullptr;
    if (count == 1)
        return LookUpChild(0);
    CAuPlaylistState* state = SavedPosition(gameObject);
    if (!state)
        return nullptr;
    const bool sequence = PlayMode() == kPlaySequence;
    bool linear = false;
    u16 at = 0;
    for (u32 attempt = 0; attempt < count; ++attempt)
    {
        bool have = true;
        if (linear)
        {
            auto& pick = static_cast<CAuRandomPickState&>(*state);
            at = static_cast<u16>(at + 1u == count ? 0 : at + 1);
            have = Eligible(pick, at);
            if (have)
                HistoryPush(pick, at, nullptr);
        }
        else if (sequence)
        {
            auto& position = static_cast<CAuSequencePosition&>(*state);
            SequenceStep(position, nullptr);
            at = static_cast<u16>(position.index);
        }
        else
        {
            have = RandomPick(static_cast<CAuRandomPickState&>(*state), nullptr, &at);
        }
        if (have)
        {
            if (CAuHierarchyNode* child = LookUpChild(at))
            {
                *index = at;
                return child;
            }
        }
        // A child that is not loaded: a random container that does not shuffle then tries the items in turn.
        if (!sequence && RandomMode() != kRandomShuffle)
            linear = true;
    }
    return nullptr;
}

CAuHierarchyNode* CAuRandomSequenceContainer::SelectNextForContinuation(CAuGameObject* gameObject, u16* index,
                                                                        u32* childId, CAuPlaylistState** state,
                                                                        AuLoopCounter* loops)
{
    *index = 0;
    *childId = 0;
    const u32 count = ItemCount();
    if (count == 0)
        return nullptr;
    u16 at = 0;
    if (count == 1)
    {
        if (loops->loops <= 0)
            return nullptr;
        if (!(loops->flags & AuLoopCounter::kInfinite))
            --loops->loops;
    }
    else if (PlayMode() == kPlaySequence && !RestartsEachPlay() && !*state)
    {
        // The walk starts from the saved position without moving it.
        CAuPlaylistState* saved = SavedPosition(gameObject);
        CAuPlaylistState* copy = saved ? saved->Clone(count) : nullptr;
        if (!copy)
            return nullptr;
        *state = copy;
        auto& position = static_cast<CAuSequencePosition&>(*copy);
        if (!SequenceStep(position, loops))
            return nullptr;
        at = static_cast<u16>(position.index);
    }
    else if (PlayMode() == kPlayRandom)
    {
        if (!*state)
            *state = NewState();
        if (!*state || !RandomPick(static_cast<CAuRandomPickState&>(**state), loops, &at))
            return nullptr;
    }
    else
    {
        if (!*state)
            *state = CAuSequencePosition::Create();
        if (!*state)
            return nullptr;
        auto& position = static_cast<CAuSequencePosition&>(**state);
        if (!SequenceStep(position, loops))
            return nullptr;
        at = static_cast<u16>(position.index);
        if (!RestartsEachPlay())
        {
            // The saved position trails the walk by one item.
            if (auto* saved = static_cast<CAuSequencePosition*>(SavedPosition(gameObject)))
            {
                saved->forward = position.forward;
                saved->index = static_cast<i16>(position.forward ? position.index - 1 : position.index + 1);
                if (saved->index == static_cast<i32>(count) - 1 && !IsPingPong())
                    saved->index = -1;
                else if (saved->index == 0 && !saved->forward)
                    saved->forward = 1;
            }
        }
    }
    *index = at;
    *childId = m_playlist->ChildId(at);
    return LookUpChild(at);
}
} // namespace NZyrEngine
