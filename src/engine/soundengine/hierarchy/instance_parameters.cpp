/*
 * Combines what a node and its parents supply with an instance's own offsets and factors into the
 * values it plays with. Compute rebuilds the block on each pass; SetParameterDelta and
 * SetContribution adjust it between passes. Gain and volume are rewritten by UpdateGain from
 * separately kept terms, and IsBelowThreshold and GetAuxSends read the result.
 */
#include "engine/soundengine/hierarchy/instance_parameters.h"

#include "engine/soundengine/core/curve.h"
#include "engine/soundengine/core/game_object.h"
#include "engine/soundengine/core/sound_engine.h"
#include "engine/soundengine/hierarchy/bus.h"

namespace NZyrEngine
{
namespace
{
// The bus a node routes into: its own output bus or the nearest ancestor's.
CAuHierarchyNode* RoutedBus(CAuHierarchyNode* node)
{
    for (; node; node = node->Parent())
        if (node->OutputBus())
            return node->OutputBus();
    return nullptr;
}
} // namespace

void CAuInstanceParameters::Compute(CAuHierarchyNode* node, u32 mask, const AuGameParamKey* key)
{
    // Starting from a fresh block also drops the deltas applied since the last pass, so they are
    // not counted twice.
    m_block = AuParameterBlock{};
    m_contributions.DropTransient();
    const bool first = !m_computedOnce;
    m_offsets.key = key;
    node->GatherParameters(m_block, mask, m_contributions, first, m_offsets, true);
    // The key is only borrowed for the gathering, so no pointer to it outlives the call.
    m_offsets.key = nullptr;
    m_block.pitch += m_offsets.pitch;
    m_baseLowPass = m_offsets.lowPass + m_block.lowPass;
    m_block.lowPass = m_baseLowPass + m_extraLowPass;
    m_baseHighPass = m_offsets.highPass + m_block.highPass;
    m_block.highPass = m_baseHighPass + m_extraHighPass;
    // Taken before UpdateGain, which writes the sum back to the block: a gathered -6 dB with a
    // random offset of 2 keeps -6 here and gives a volume of -4.
    m_volumeOffset = m_block.volume;
    m_computedOnce = true;
    UpdateGain();
    if (auto* bus = static_cast<CAuBus*>(RoutedBus(node)); bus && !bus->RendersOwnMix())
        m_block.outputBusVolume += bus->GetBusVolume(5);
}

f32 CAuInstanceParameters::UpdateGain()
{
    const f32 gain = m_contributions.Product() * m_playStop * m_pause;
    // The comparison also turns a NaN product into 0.
    m_block.gain = gain > 0.0f ? gain : 0.0f;
    m_volume = m_volumeOffset + m_offsets.volume;
    m_block.volume = m_volume;
    return m_volume;
}

bool CAuInstanceParameters::IsBelowThreshold() const
{
    // The dB terms become linear factors, so a gain of 0 makes the level 0 whatever the volumes
    // are.
    const f32 level = AuDbToLin(m_volume) * m_block.gain * AuDbToLin(m_block.outputBusVolume);
    return AU::SoundEngine::GetVolumeThresholdLinear() >= level;
}

void CAuInstanceParameters::SetContribution(const void* owner, u8 kind, f32 gain, bool exclusive)
{
    m_contributions.Set(owner, kind, gain, exclusive);
    UpdateGain();
}

void CAuInstanceParameters::SetParameterDelta(u32 id, f32 value, f32 delta)
{
    (void)value;
    switch (id)
    {
    case 0:
        // Goes to the kept offset, since UpdateGain would overwrite a change made to the block's
        // volume.
        m_volumeOffset += delta;
        UpdateGain();
        break;
    case 2:
        m_block.pitch += delta;
        break;
    case 3:
        // The base takes the change and the sum is formed anew, which leaves the extra part
        // untouched.
        m_baseLowPass += delta;
        m_block.lowPass = m_baseLowPass + m_extraLowPass;
        break;
    case 4:
        m_baseHighPass += delta;
        m_block.highPass = m_baseHighPass + m_extraHighPass;
        break;
    case 5:
    case 60:
        m_block.outputBusVolume += delta;
        break;
    case 19:
        m_block.gameAuxVolume += delta;
        break;
    case 56:
    case 57:
    case 58:
    case 59:
        // Ids 56 to 59 map to slots 0 to 3, so 58 changes slot 2.
        m_block.userAuxVolume[id - 56] += delta;
        break;
    default:
        break;
    }
}

u32 CAuInstanceParameters::GetAuxSends(const CAuGameObject* gameObject, AuSendEntry out[kMaxSends]) const
{
    u32 count = 0;
    const f32 threshold = AU::SoundEngine::GetVolumeThresholdLinear();
    if (m_block.useGameAux && gameObject)
    {
        const f32 sendGain = AuDbToLin(m_block.gameAuxVolume);
        for (u32 i = 0; i < kAuMaxAuxSends; ++i)
        {
            const AuAuxSend& send = gameObject->AuxSend(i);
            // The first entry with bus id 0 ends the game object's list.
            if (send.busId == 0)
                break;
            const f32 gain = sendGain * send.level;
            if (gain > threshold)
                out[count++] = AuSendEntry{send.busId, gain, 1};
        }
    }
    const f32 thresholdDb = AU::SoundEngine::GetVolumeThresholdDb();
    // User sends are compared in dB, so only those above the threshold are converted to a gain.
    for (u32 k = 0; k < 4 && count < kMaxSends; ++k)
        if (m_block.userAuxBus[k] != 0 && m_block.userAuxVolume[k] > thresholdDb)
            out[count++] = AuSendEntry{m_block.userAuxBus[k], AuDbToLin(m_block.userAuxVolume[k]), 2};
    // A full list of 8 has no end entry, so a reader must also stop at the returned count.
    if (count < kMaxSends)
        out[count].busId = 0;
    return count;
}
} // namespace NZyrEngine
