#include "engine/soundengine/hierarchy/child_playlist.h"

#include "engine/soundengine/core/au_new.h"

namespace NZyrEngine
{
CAuChildPlaylist* CAuChildPlaylist::Create(bool sequence)
{
    if (sequence)
        return AuNew<CAuOrderedPlaylist>();
    return AuNew<CAuWeightedPlaylist>();
}

void CAuChildPlaylist::Destroy() { AuDelete(this); }

AuResult CAuChildPlaylist::Add(u32 childId, u32 weight)
{
    (void)weight;
    u32* slot = m_ids.AddLast();
    if (!slot)
        return kAuFail;
    *slot = childId;
    return kAuSuccess;
}

void CAuChildPlaylist::Remove(u32 childId)
{
    for (u32 i = m_ids.Count(); i-- > 0;)
        if (m_ids[i] == childId)
            m_ids.RemoveAt(i);
}

bool CAuChildPlaylist::Contains(u32 childId) const
{
    u16 index = 0;
    return IndexOf(childId, &index);
}

bool CAuChildPlaylist::IndexOf(u32 childId, u16* index) const
{
    for (u32 i = 0; i < m_ids.Count(); ++i)
    {
        if (m_ids[i] == childId)
        {
            *index = static_cast<u16>(i);
            return true;
        }
    }
    return false;
}

AuResult CAuWeightedPlaylist::Add(u32 childId, u32 weight)
{
    if (!m_weights.Reserve(m_ids.Count() + 1))
        return kAuFail;
    const AuResult result = CAuChildPlaylist::Add(childId, weight);
    if (result == kAuSuccess)
        *m_weights.AddLast() = weight;
    m_sumsValid = false;
    return result;
}

void CAuWeightedPlaylist::Remove(u32 childId)
{
    for (u32 i = m_ids.Count(); i-- > 0;)
    {
        if (m_ids[i] == childId)
        {
            m_ids.RemoveAt(i);
            m_weights.RemoveAt(i);
        }
    }
    m_sumsValid = false;
}

void CAuWeightedPlaylist::RemoveAll()
{
    m_ids.Term();
    m_weights.Term();
    m_sums.Term();
    m_sumsValid = false;
}

const u64* CAuWeightedPlaylist::WeightSums() const
{
    const u32 count = m_weights.Count();
    if (count == 0)
        return nullptr;
    if (!m_sumsValid)
    {
        if (!m_sums.Reserve(count))
            return nullptr;
        while (m_sums.Count() < count)
            m_sums.AddLast();
        u64 sum = 0;
        for (u32 i = 0; i < count; ++i)
        {
            sum += m_weights[i];
            m_sums[i] = sum;
        }
        m_sumsValid = true;
    }
    return &m_sums[0];
}

u32 CAuWeightedPlaylist::TotalWeight() const
{
    u32 total = 0;
    for (u32 i = 0; i < m_weights.Count(); ++i)
        total += m_weights[i];
    return total;
}
} // namespace NZyrEngine
