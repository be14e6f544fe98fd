#pragma once

#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/hierarchy/modulator_instance.h"
#include "engine/soundengine/lowerengine/plugin_interface.h"

namespace NZyrEngine
{
// How a modulator acts on one parameter of what it modulates: parameter x (value x scale + offset).
struct AuModulatorContribution
{
    f32 offset;
    f32 scale;
    u32 parameter;
};

// A control-rate modulator's gain over a frame, and an audio-rate one's per-sample values with their scale.
struct AuModulatorRamp
{
    f32 start;
    f32 end;
};
struct AuModulatorBlock
{
    const f32* values;
    f32 offset;
    f32 scale;
};

// The bit of a parameter in the masks below.
constexpr u64 AuParameterBit(u32 parameter) { return parameter < 64 ? u64{1} << parameter : 0; }
// The volume and the volume make-up: what the voice's modulation gain applies.
constexpr u64 kAuVolumeModulationMask = AuParameterBit(0) | AuParameterBit(36);

// The modulators acting on a playing instance (or a node), each with its contributions per parameter. The list
// holds a reference and a user on each modulator; lists are shared by reference (the last release lets the
// modulators go, each freed at its own last reference). Audio thread only.
class CAuModulatorList
{
public:
    // Made by Create and ended by Release (from the default pool).
    CAuModulatorList() = default;
    ~CAuModulatorList();
    CAuModulatorList(const CAuModulatorList&) = delete;
    CAuModulatorList& operator=(const CAuModulatorList&) = delete;
    // A list with one reference: null without memory.
    static CAuModulatorList* Create();
    void AddRef() { ++m_references; }
    void Release();

    // Adds the modulator (once) and its contributions: 1, or 2 when memory runs out.
    AuResult Add(CAuModulatorInstance* modulator, const AuModulatorContribution* contributions, u32 count);
    // Drops every contribution (the modulators stay).
    void ClearContributions();
    // 1.0 times (value x scale + offset) of every contribution in mask, with each modulator's value now, or with
    // the value it ends this frame at (its pending value when it has one).
    f32 CurrentProduct(u64 mask) const;
    f32 TargetProduct(u64 mask) const;
    // The contributions in mask at audio rate (the modulator runs at audio rate and has a pending block) and at
    // control rate.
    void CountContributions(u64 mask, u32* audioRate, u32* controlRate) const;
    // The contributions in mask as blocks (audio rate) and ramps (control rate), at most the capacities; the counts
    // written are the numbers stored.
    void GatherRamps(u64 mask, AuModulatorBlock* blocks, u32 blockCapacity, u32* blockCount, AuModulatorRamp* ramps,
                     u32 rampCapacity, u32* rampCount) const;
    // One frame done for this list: every modulator counts a step, and one whose steps reached its users latches
    // its pending value (so a modulator shared by several lists advances once, after the last).
    void AdvanceFrame();
    // Takes this frame's step back.
    void UndoStep();
    // The list's play paused (idle) or resumed: its modulators count it among their idle users or no longer.
    void SetIdle(bool idle);
    // Tells every modulator of a note-off at a frame offset.
    void NoteOff(i32 frameOffset);
    u32 Count() const { return m_items.Count(); }

private:
    struct SItem
    {
        AuModulatorUse use; // its instance, and where it steps past frames
        CAuArray<AuModulatorContribution>* contributions;
    };
    CAuArray<SItem> m_items{4};
    u32 m_generation = 0; // the lanes' generation the items' uses kept their places under
    u32 m_references = 1;
    bool m_idle = false;
};

// The voice's modulation gain on its buffer: every channel times each audio-rate volume modulator's
// (value x scale + offset), sample by sample over the whole buffer, and times each control-rate one's gain ramped
// from its start to its end over the valid frames (a constant when both are equal). Nothing without volume
// modulators.
void AuApplyVoiceModulation(const CAuModulatorList& list, AuPluginBuffer& buffer);
} // namespace NZyrEngine
