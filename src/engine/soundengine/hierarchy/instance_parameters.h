#pragma once

#include "base/types.h"
#include "engine/soundengine/hierarchy/parameter_block.h"

namespace NZyrEngine
{
class CAuGameObject;
class CAuHierarchyNode;

// One auxiliary send of an instance: type 1 from the game object's sends, 2 from the node's user sends.
struct AuSendEntry
{
    u32 busId;
    f32 gain;
    u32 type;
};

// The parameters of one playing instance: the block its node gathers each pass, the random offsets drawn on the
// first pass, the gain contributions, and the instance's own play/stop and pause factors. Volumes are dB, gains
// linear (dB become gains by the fast conversion, 0 below -740 dB).
class CAuInstanceParameters
{
public:
    static constexpr u32 kMaxSends = 8;

    // One pass: resets the block, drops the transient contributions, gathers from node up the node and bus chains
    // (mask: kAuGather bits), adds the offsets and the output bus's volume when that bus does not mix itself, and
    // updates the gain.
    // key: the scope game-parameter curves are evaluated for (null: curves add nothing).
    void Compute(CAuHierarchyNode* node, u32 mask = kAuGatherAll, const AuGameParamKey* key = nullptr);
    // gain := contributions x play/stop x pause (0 when not positive); volume := offset + random offset. The volume.
    f32 UpdateGain();
    // Whether the instance is inaudible: the linear threshold is not below gain(volume) x gain x gain(bus volume).
    bool IsBelowThreshold() const;
    // A gain contribution of an owner (see AuGainContributions), then the gain again.
    void SetContribution(const void* owner, u8 kind, f32 gain, bool exclusive);
    // A parameter change delivered to the instance: value is the new value, delta its change.
    void SetParameterDelta(u32 id, f32 value, f32 delta);
    // The sends to feed: the game object's (when the node uses them) then the node's user sends, at most 8; a
    // shorter list ends with an entry of bus id 0. The number of entries.
    u32 GetAuxSends(const CAuGameObject* gameObject, AuSendEntry out[kMaxSends]) const;

    void SetPlayStopFactor(f32 factor) { m_playStop = factor; }
    void SetPauseFactor(f32 factor) { m_pause = factor; }
    const AuParameterBlock& Block() const { return m_block; }
    const AuParameterOffsets& Offsets() const { return m_offsets; }
    AuGainContributions& Contributions() { return m_contributions; }
    f32 Volume() const { return m_volume; }
    f32 Gain() const { return m_block.gain; }
    bool Computed() const { return m_computedOnce; }

private:
    AuParameterBlock m_block;
    AuParameterOffsets m_offsets;
    AuGainContributions m_contributions;
    f32 m_volumeOffset = 0.0f;
    f32 m_volume = 0.0f;
    f32 m_baseLowPass = 0.0f;
    f32 m_extraLowPass = 0.0f;
    f32 m_baseHighPass = 0.0f;
    f32 m_extraHighPass = 0.0f;
    f32 m_playStop = 1.0f;
    f32 m_pause = 1.0f;
    bool m_computedOnce = false;
};
} // namespace NZyrEngine
