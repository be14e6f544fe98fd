/*
 * Collects the mix parameters of a playing instance by walking from its node up the parents and
 * through one output-bus chain. Volumes, pitch and filters add up along the way, while grouped
 * settings come from the nearest node that supplies them, guarded by resolved flags in the block.
 * Gain factors are kept apart in AuGainContributions and multiplied at the end. The caller keeps
 * the random offsets between passes, since they are drawn only when first is set.
 */
#include "engine/soundengine/core/au_random.h"
#include "engine/soundengine/core/game_param_key.h"
#include "engine/soundengine/hierarchy/bus.h"
#include "engine/soundengine/hierarchy/layer_container.h"
#include "engine/soundengine/hierarchy/hierarchy_node.h"

#include <cmath>

namespace NZyrEngine
{
namespace
{
// min + r / 32,767 x (max - min) with r a draw of the random source; min itself when the range is empty.
f32 Draw(const CAuPropertyBundle& ranged, u8 id)
{
    u32 minBits = 0;
    u32 maxBits = 0;
    // Without a range the offset is 0, which changes nothing when added.
    if (!ranged.FindRange(id, &minBits, &maxBits))
        return 0.0f;
    const f32 low = AuFloatFromBits(minBits);
    const f32 high = AuFloatFromBits(maxBits);
    // Returns before the draw, so an empty range doesn't advance the random source.
    if (low == high)
        return low;
    return low + static_cast<f32>(AuRand()) * (1.0f / static_cast<f32>(kAuRandMax)) * (high - low);
}
} // namespace

u32 AuPropertyDefault(u8 id)
{
    switch (id)
    {
    case 6:
        return AuBitsFromFloat(50.0f);
    case 7:
        return AuBitsFromFloat(-10.0f);
    case 10:
    case 28:
    case 54:
        return AuBitsFromFloat(1.0f);
    case 16:
        return AuBitsFromFloat(100.0f);
    case 26:
        return AuBitsFromFloat(96.0f);
    case 27:
        return AuBitsFromFloat(16.0f);
    case 31:
        return AuBitsFromFloat(200.0f);
    case 32:
        return AuBitsFromFloat(12.0f);
    // The defaults from here on are plain integers, not float bits. Read through FloatProperty, a
    // 1 would come out as about 1.4e-45.
    case 40:
    case 41:
    case 43:
    case 58:
        return 1;
    case 44:
        return 7;
    case 45:
        return 60;
    case 46:
        return 1;
    case 50:
    case 52:
        return 127;
    case 53:
        return 0xFFFF;
    case 57:
        return 0xFFFFFFFFu;
    default:
        // Zero bits read as 0 both as an integer and as a float.
        return 0;
    }
}

u32 AuGainContributions::Find(const void* owner, u8 kind) const
{
    for (u32 i = 0; i < count; ++i)
        if (entries[i].owner == owner && entries[i].kind == kind)
            return i;
    return count;
}

void AuGainContributions::Set(const void* owner, u8 kind, f32 ratio, bool exclusive, bool persistent)
{
    kind &= 1;
    if (exclusive)
    {
        const u32 other = Find(owner, static_cast<u8>(kind ^ 1));
        if (other != count)
        {
            if (kind == 1)
                return;
            RemoveAt(other);
        }
    }
    // Looked up after the removal above, which lowers count and may move the last entry into
    // another slot.
    const u32 index = Find(owner, kind);
    if (ratio != 1.0f || (exclusive && kind == 0))
    {
        // An index equal to count means absent. A new factor is stored only while fewer than 16
        // are held; replacing an existing one needs no room.
        if (index != count)
        {
            entries[index].ratio = ratio;
            entries[index].persistent = persistent ? 1 : 0;
        }
        else if (count < kCapacity)
        {
            entries[count++] = SEntry{owner, kind, static_cast<u8>(persistent ? 1 : 0), ratio};
        }
        return;
    }
    if (index != count)
        RemoveAt(index);
}

void AuGainContributions::DropTransient()
{
    // The index stays put after a removal, because the last entry has moved into this slot and
    // still has to be tested.
    for (u32 i = 0; i < count;)
    {
        if (entries[i].persistent)
            ++i;
        else
            RemoveAt(i);
    }
}

f32 AuGainContributions::Product() const
{
    // Starts at 1, so no entries means unchanged gain, and a single factor of 0 silences the
    // product.
    f32 product = 1.0f;
    for (u32 i = 0; i < count; ++i)
        product *= entries[i].ratio;
    return product;
}

f32 CAuHierarchyNode::CurveOutput(u8 property, const AuGameParamKey* key) const
{
    // Gives 0, the neutral value for a sum, when there is no scope or no curve on the property.
    // GetMaxInstances uses the output as a value in itself and so tests the mask first.
    if (!key || !(m_curveMask & (u64{1} << property)))
        return 0.0f;
    return g_auGameParameterManager->GetValueForSubscriber(this, property, *key);
}

f32 CAuHierarchyNode::FloatProperty(u8 id) const
{
    u32 bits = 0;
    if (!m_properties.Find(id, &bits))
        bits = AuPropertyDefault(id);
    return AuFloatFromBits(bits);
}

void CAuHierarchyNode::GatherParameters(AuParameterBlock& block, u32 mask, AuGainContributions& contributions,
                                        bool first, AuParameterOffsets& offsets, bool includeBus)
{
    // Game-parameter curves add their output for the gathering's scope and state values theirs to the properties
    // they drive; the run-time values of actions add theirs below.
    auto curve = [&](u8 property) { return CurveOutput(property, offsets.key) + StateValue(property); };
    // The layers of a layer container above add what they drive and their cross-fade gain.
    for (const CAuContainerLayer* layer : m_layers)
        layer->ContributeParameters(this, block, mask, contributions, offsets.key);
    if (mask & kAuGatherVolume)
    {
        block.volume += FloatProperty(0) + curve(0);
        // The first node with bit 0 of m_dynamics, or else the root, supplies the flag; bit 1 of
        // the block's flags then shuts out the nodes above. An m_dynamics of 3 gives flagsA 3, and
        // 1 gives 2.
        if (!(block.flagsA & 2) && ((m_dynamics & 1) || !m_parent))
            block.flagsA = static_cast<u8>(2 | ((m_dynamics >> 1) & 1));
        block.makeUp += FloatProperty(33);
    }
    if (mask & kAuGatherPitch)
        block.pitch += FloatProperty(2) + curve(2);
    if (mask & kAuGatherLowPass)
        block.lowPass += FloatProperty(3) + curve(3);
    if (mask & kAuGatherHighPass)
        block.highPass += FloatProperty(4) + curve(4);
    if (mask & kAuGatherStateBusVolume)
        block.stateBusVolume += StateValue(5);
    ContributeLiveValues(block, mask, contributions, offsets.key ? offsets.key->gameObject : nullptr);
    // Works like flagsA but with its own override bit, and needs the dynamics bit in the mask. An
    // m_dynamics of 4 gives flagsB 3: resolved, with the supplier's flag set.
    if ((mask & kAuGatherDynamics) && !(block.flagsB & 1) && ((m_settingsFlags & 0x80) || !m_parent))
    {
        block.dynamics = FloatProperty(32);
        block.flagsB = static_cast<u8>(1 | (((m_dynamics >> 2) & 1) << 1));
    }
    // The five draws ignore the mask, so a first pass for volume alone still fixes the pitch and
    // filter offsets that later passes use.
    if (first)
    {
        offsets.volume += Draw(m_ranged, 0);
        offsets.pitch += Draw(m_ranged, 2);
        offsets.lowPass += Draw(m_ranged, 3);
        offsets.highPass += Draw(m_ranged, 4);
        offsets.makeUp += Draw(m_ranged, 33);
    }
    if (!block.userAuxResolved && ((m_settingsFlags & 0x40) || !m_parent))
    {
        // Resolved even if the supplier has its sends turned off, in which case the instance gets
        // none and the parents aren't asked.
        block.userAuxResolved = 1;
        if (m_auxFlags & 8)
        {
            for (u8 k = 0; k < 4; ++k)
            {
                block.userAuxVolume[k] += FloatProperty(static_cast<u8>(18 + k));
                block.userAuxBus[k] = m_auxBus[k];
            }
        }
    }
    if (!block.gameAuxResolved && ((m_settingsFlags & 0x10) || !m_parent))
    {
        block.gameAuxResolved = 1;
        block.gameAuxVolume += FloatProperty(22);
        block.useGameAux = (m_settingsFlags >> 5) & 1;
    }
    // The first node with an output bus settles the routing. Its parents are gathered with
    // includeBus false, so their output buses are ignored; until such a node is found, the flag
    // passes up unchanged.
    if (includeBus && m_outputBus)
    {
        block.outputBusVolume += FloatProperty(23);
        block.outputBusFilter62 += FloatProperty(25);
        block.outputBusFilter61 += FloatProperty(24);
        if (m_parent)
            m_parent->GatherParameters(block, mask, contributions, first, offsets, false);
        m_outputBus->GatherParameters(block, mask, contributions, first, offsets, false);
        return;
    }
    if (m_parent)
        m_parent->GatherParameters(block, mask, contributions, first, offsets, includeBus);
}

void CAuBus::GatherParameters(AuParameterBlock& block, u32 mask, AuGainContributions& contributions, bool first,
                              AuParameterOffsets& offsets, bool)
{
    // A bus adds nothing to the state bus volume, and the bit stays cleared for the buses further
    // along.
    mask &= ~kAuGatherStateBusVolume;
    if (mask & kAuGatherVolume)
        block.volume += FloatProperty(0) + GetDuckSum(0) + CurveOutput(0, offsets.key) + StateValue(0);
    if (mask & kAuGatherPitch)
        block.pitch += FloatProperty(2) + CurveOutput(2, offsets.key) + StateValue(2);
    if (mask & kAuGatherLowPass)
        block.lowPass += FloatProperty(3) + CurveOutput(3, offsets.key) + StateValue(3);
    if (mask & kAuGatherHighPass)
        block.highPass += FloatProperty(4) + CurveOutput(4, offsets.key) + StateValue(4);
    ContributeLiveValues(block, mask, contributions, nullptr);
    // Not persistent, so DropTransient removes the mute before the next pass and it lasts only
    // while the bus still reports it.
    if (ExternallyMuted())
        contributions.Set(this, 1, 0.0f);
    if (CAuHierarchyNode* output = OutputBus())
        output->GatherParameters(block, mask, contributions, first, offsets, false);
}

f32 CAuBus::GetBusVolume(u8 property) const
{
    f32 volume = FloatProperty(property) + GetDuckSum(property) + LiveValue(property, nullptr);
    const auto* output = static_cast<const CAuBus*>(OutputBus());
    // The sum stops before a bus that renders its own mix. A bus at -3 dB feeding one at -2 dB
    // gives -5, or -3 if the second renders its own.
    if (output && !output->RendersOwnMix())
        volume += output->GetBusVolume(property);
    return volume;
}

void CAuHierarchyNode::GetPriority(f32* base, f32* offsetAtMaxDistance) const
{
    const CAuHierarchyNode* node = this;
    // Climbs to the nearest node with bit 0x80, or to the root. Both results come from that node.
    while (node->m_parent && !(node->m_behaviour & 0x80))
        node = node->m_parent;
    const f32 priority = node->FloatProperty(6);
    *base = std::isfinite(priority) ? priority : 50.0f;
    // Without bit 0x40 the offset is 0, not the property's default of -10.
    const f32 offset = (node->m_behaviour & 0x40) ? node->FloatProperty(7) : 0.0f;
    *offsetAtMaxDistance = std::isfinite(offset) ? offset : 0.0f;
}
} // namespace NZyrEngine
