#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
// The weight an item has when none is given; a weighted container departs from it.
constexpr u32 kAuDefaultItemWeight = 50000;

// The children a random or sequence container chooses among, in insertion order. A weighted playlist (random
// containers) keeps one weight per item and each child at most once; an ordered playlist (sequences) weighs every
// item kDefaultItemWeight and may hold a child twice.
class CAuChildPlaylist
{
public:
    virtual ~CAuChildPlaylist() { m_ids.Term(); }
    // A playlist of the kind a play mode needs (sequence: ordered), or null when memory runs out.
    static CAuChildPlaylist* Create(bool sequence);
    // Frees the playlist and its items.
    void Destroy();
    u32 Count() const { return m_ids.Count(); }
    u32 ChildId(u16 index) const { return m_ids[index]; }
    // Appends an item: 1, or 2 when the array can't grow.
    virtual AuResult Add(u32 childId, u32 weight);
    // Removes every item of that child.
    virtual void Remove(u32 childId);
    virtual void RemoveAll() { m_ids.Term(); }
    bool Contains(u32 childId) const;
    bool IndexOf(u32 childId, u16* index) const;
    virtual u32 Weight(u16 index) const
    {
        (void)index;
        return kAuDefaultItemWeight;
    }
    virtual void SetWeight(u16 index, u32 weight)
    {
        (void)index;
        (void)weight;
    }
    // The sum of all weights (weighted playlists only; 0 otherwise).
    virtual u32 TotalWeight() const { return 0; }
    // The running sums of the weights, item i's including its own weight, with a 0 at index -1 (weighted playlists
    // only); null otherwise or when memory runs out.
    virtual const u64* WeightSums() const { return nullptr; }
    // The first item whose running sum passes target, Count() when none does (weighted playlists only; Count()
    // otherwise).
    virtual u32 FirstPassing(u64 target) const { return (void)target, Count(); }

protected:
    CAuArray<u32> m_ids{1};
};

class CAuOrderedPlaylist final : public CAuChildPlaylist
{
};

class CAuWeightedPlaylist final : public CAuChildPlaylist
{
public:
    AuResult Add(u32 childId, u32 weight) override;
    void Remove(u32 childId) override;
    void RemoveAll() override;
    ~CAuWeightedPlaylist() override
    {
        m_weights.Term();
        m_sums.Term();
        m_guide.Term();
    }
    u32 Weight(u16 index) const override { return m_weights[index]; }
    void SetWeight(u16 index, u32 weight) override
    {
        m_weights[index] = weight;
        m_sumsValid = false;
    }
    u32 TotalWeight() const override;
    // Rebuilt on the first call after a change.
    const u64* WeightSums() const override;
    u32 FirstPassing(u64 target) const override;

private:
    // Rebuilds the guide over valid sums; false (and no guide) when memory runs out or the weights are all 0.
    bool BuildGuide() const;

    CAuArray<u32> m_weights{1};
    mutable CAuArray<u64> m_sums{1};
    // A guide into the running sums: target t falls in bucket (t * m_guideScale) >> 32 of the sums' range, two
    // buckets per item, and m_guide[b] is the first item whose running sum passes the smallest target of bucket b,
    // so the answer for t is at most a few items past it.
    static constexpr u32 kGuideBucketsPerItem = 2;
    mutable CAuArray<u32> m_guide{1};
    mutable u64 m_guideScale = 0;
    mutable bool m_sumsValid = false;
};
} // namespace NZyrEngine
