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
    m_guide.Term();
    m_sumsValid = false;
}

const u64* CAuWeightedPlaylist::WeightSums() const
{
    const u32 count = m_weights.Count();
    if (count == 0)
        return nullptr;
    if (!m_sumsValid)
    {
        // A 0 ahead of the sums: the running sum before item i is sums[i - 1] for every item, the first included.
        if (!m_sums.Reserve(count + 1))
            return nullptr;
        while (m_sums.Count() < count + 1)
            m_sums.AddLast();
        // After removals the sums of the items gone are dropped: the count of sums is the count of items.
        while (m_sums.Count() > count + 1)
            m_sums.RemoveAt(m_sums.Count() - 1);
        u64 sum = 0;
        m_sums[0] = 0;
        for (u32 i = 0; i < count; ++i)
        {
            sum += m_weights[i];
            m_sums[i + 1] = sum;
        }
        m_sumsValid = true;
        if (!BuildGuide())
            m_guide.Term();
    }
    return &m_sums[1];
}

bool CAuWeightedPlaylist::BuildGuide() const
{
    const u32 count = m_sums.Count() - 1;
    const u64* sums = &m_sums[1];
    const u64 total = sums[count - 1];
    const u32 buckets = count * kGuideBucketsPerItem;
    if (total == 0 || total >= (u64{1} << 32) || !m_guide.Reserve(buckets))
        return false;
    while (m_guide.Count() < buckets)
        m_guide.AddLast();
    while (m_guide.Count() > buckets)
        m_guide.RemoveAt(m_guide.Count() - 1);
    // Rounding the scale down maps a target to its bucket or an earlier one, whose guide entry is no later.
    m_guideScale = (u64{buckets} << 32) / total;
    u32 item = 0;
    for (u32 bucket = 0; bucket < buckets; ++bucket)
    {
        // The smallest target mapped to this bucket or a later one.
        const u64 low = ((u64{bucket} << 32) + m_guideScale - 1) / m_guideScale;
        while (item < count && sums[item] <= low)
            ++item;
        m_guide[bucket] = item;
    }
    return true;
}

u32 CAuWeightedPlaylist::FirstPassing(u64 target) const
{
    // The caller has usually just asked for the sums: valid ones are taken as they are.
    const u64* sums = m_sumsValid ? &m_sums[1] : WeightSums();
    if (!sums)
        return Count();
    const u32 count = m_sums.Count() - 1;
    u32 item = 0;
    const u32 buckets = count * kGuideBucketsPerItem;
    if (m_guide.Count() == buckets)
    {
        const u64 bucket = target < sums[count - 1] ? (target * m_guideScale) >> 32 : buckets - 1;
        item = m_guide[static_cast<u32>(bucket < buckets ? bucket : buckets - 1)];
    }
    // The guide usually lands on the answer or a step before it: one step without a branch, then a walk.
    item += static_cast<u32>(item < count) & static_cast<u32>(sums[item < count ? item : count - 1] <= target);
    while (item < count && sums[item] <= target)
        ++item;
    return item;
}

u32 CAuWeightedPlaylist::TotalWeight() const
{
    u32 total = 0;
    for (u32 i = 0; i < m_weights.Count(); ++i)
        total += m_weights[i];
    return total;
}
} // namespace NZyrEngine
