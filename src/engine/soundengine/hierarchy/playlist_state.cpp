/*
 * Creates, copies and frees the playlist states of sequence and random containers. A random state
 * keeps its played and history bits in one block, beside a ring of recent picks whose head marks
 * the oldest. Removing from the ring needs it unwrapped first, whereas a clone copies it as it
 * stands, head included.
 */
#include "engine/soundengine/hierarchy/playlist_state.h"

#include "engine/soundengine/core/au_new.h"

#include <algorithm>
#include <cstring>

namespace NZyrEngine
{
void CAuPlaylistState::Destroy() { AuDelete(this); }

CAuSequencePosition* CAuSequencePosition::Create() { return AuNew<CAuSequencePosition>(); }

CAuPlaylistState* CAuSequencePosition::Clone(u32 itemCount) const
{
    (void)itemCount;
    CAuSequencePosition* copy = Create();
    if (copy)
    {
        copy->forward = forward;
        copy->index = index;
    }
    return copy;
}

CAuRandomPickState* CAuRandomPickState::Create(u32 itemCount, u32 total, u16 avoidRepeat)
{
    auto* state = AuNew<CAuRandomPickState>();
    if (!state)
        return nullptr;
    // Ten items need 2 bytes per set: bytes 0 and 1 hold the played bits, 2 and 3 the history
    // bits. The extra byte keeps the allocation above zero for an empty playlist.
    state->m_bitBytes = (itemCount + 7) / 8;
    state->m_bits = static_cast<u8*>(AU::MemoryMgr::Malloc(AuDefaultPool(), u64{state->m_bitBytes} * 2 + 1));
    if (!state->m_bits || (avoidRepeat != 0 && !state->history.Reserve(std::min<u32>(avoidRepeat, 4))))
    {
        state->Destroy();
        return nullptr;
    }
    std::memset(state->m_bits, 0, u64{state->m_bitBytes} * 2 + 1);
    state->totalWeight = total;
    state->remainingWeight = total;
    state->eligible = static_cast<u16>(itemCount);
    state->leftInCycle = static_cast<u16>(itemCount);
    return state;
}

CAuRandomPickState::~CAuRandomPickState()
{
    history.Term();
    if (m_bits)
        AU::MemoryMgr::Free(AuDefaultPool(), m_bits);
}

// Clears the first set only; the history bits stay.
void CAuRandomPickState::ClearPlayed() { std::memset(m_bits, 0, m_bitBytes); }

void CAuRandomPickState::UnwrapHistory()
{
    if (m_historyHead == 0)
        return;
    u16* items = &history[0];
    // With the head at 2, the ring 7, 2, 9, 4 becomes 9, 4, 7, 2.
    std::rotate(items, items + m_historyHead, items + history.Count());
    m_historyHead = 0;
}

u16 CAuRandomPickState::RemoveOldestFromHistory()
{
    UnwrapHistory();
    const u16 oldest = history[0];
    history.RemoveAt(0);
    return oldest;
}

CAuPlaylistState* CAuRandomPickState::Clone(u32 itemCount) const
{
    CAuRandomPickState* copy = Create(itemCount, totalWeight, 0);
    if (!copy)
        return nullptr;
    // The bits are copied whole, so itemCount must need as many bytes as this state has.
    if (copy->m_bitBytes != m_bitBytes || !copy->history.Reserve(history.Count()))
    {
        copy->Destroy();
        return nullptr;
    }
    std::memcpy(copy->m_bits, m_bits, u64{m_bitBytes} * 2);
    // Room was reserved above, so AddLast has a slot for each entry.
    for (u32 i = 0; i < history.Count(); ++i)
        *copy->history.AddLast() = history[i];
    copy->m_historyHead = m_historyHead;
    copy->remainingWeight = remainingWeight;
    copy->eligible = eligible;
    copy->leftInCycle = leftInCycle;
    return copy;
}
} // namespace NZyrEngine
