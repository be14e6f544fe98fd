#pragma once

#include "base/types.h"
#include "engine/soundengine/core/transition.h"
#include "engine/soundengine/hierarchy/parameter_block.h"

namespace NZyrEngine
{
class CAuHierarchyNode;

// Run-time values of one node that actions set, for every game object (the global record) or for one: offsets
// added to volume (id 0), pitch (2), low-pass (3), high-pass (4), bus volume (5) and motion-feedback volume (8),
// and the mute ratio (10, neutral 1), with effect bypass bits. An entry exists once something set it; a set with a time fades the entry
// through the transition list (the entry is the transition's user), and a set while it fades retargets the fade.
// Audio thread only.
class CAuLiveValues final : public IAuTransitionUser
{
public:
    static constexpr u8 kMuteId = 10;

    CAuLiveValues(bool perObject, u64 gameObject, u8 bypass)
        : m_perObject(perObject), m_gameObject(gameObject), m_bypass(bypass)
    {
    }
    // Leaves the transitions still fading its entries.
    ~CAuLiveValues();
    CAuLiveValues(const CAuLiveValues&) = delete;
    CAuLiveValues& operator=(const CAuLiveValues&) = delete;

    bool PerObject() const { return m_perObject; }
    // The game object id of a per-object record.
    u64 GameObject() const { return m_gameObject; }
    // The value of an id now (what a fade has reached), or neutral when nothing set it.
    f32 Value(u8 id, f32 neutral) const;
    // Moves id (made at neutral when absent) to target over timeMs with a fade curve; at once for a time of 0 or
    // when the value is already there. relative: a running fade's target grows by delta instead of being replaced.
    void Set(u8 id, f32 neutral, f32 target, f32 delta, bool relative, u32 curve, i32 timeMs);
    // Adds the record's offsets to the gathered sums the mask asks for, and a mute ratio other than 1 as a gain
    // factor of this record.
    void Contribute(AuParameterBlock& block, u32 mask, AuGainContributions& contributions) const;

    void ReceiveValue(u64 word, f32 value, bool done) override;

    // Effect bypass bits (0-3 one slot each, 4 every slot), begun from the node's own: the masked bits are replaced.
    u8 Bypass() const { return m_bypass; }
    void MergeBypass(u8 bits, u8 mask) { m_bypass = static_cast<u8>(((bits & mask) | (m_bypass & ~mask)) & 0x1F); }

private:
    struct SEntry
    {
        u8 id;
        f32 value;
        f32 target; // where the fade ends: the value once it is done, exact whatever the fade's conversions
        CAuTransition* transition;
    };
    static constexpr u32 kCapacity = 8;
    const SEntry* Find(u8 id) const;
    SEntry* FindOrAdd(u8 id, f32 neutral);

    bool m_perObject;
    u64 m_gameObject;
    SEntry m_entries[kCapacity] = {};
    u32 m_count = 0;
    u8 m_bypass;
};
} // namespace NZyrEngine
