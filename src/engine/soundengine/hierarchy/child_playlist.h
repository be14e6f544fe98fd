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
    // The running sums of the weights, item i's including its own weight (weighted playlists only); null otherwise
    // or when memory runs out.
    virtual const u64* WeightSums() const { return nullptr; }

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

private:
    CAuArray<u32> m_weights{1};
    mutable CAuArray<u64> m_sums{1};
    mutable bool m_sumsValid = false;
};
} // namespace NZyrEngine
