/*
 * Turns a place in the bus hierarchy into the mixing context for one device, making contexts on
 * demand. The walk up the output chain passes over buses that don't render their own mix and falls
 * back to the device's master context at the top. A missing context is created after its parent,
 * then given its node and effects; one that is found is returned unchanged, so effect slots are
 * read here just at creation.
 */
#include "engine/soundengine/lowerengine/bus_chain.h"

#include "engine/soundengine/core/object_index.h"
#include "engine/soundengine/hierarchy/bus.h"
#include "engine/soundengine/hierarchy/fx_object.h"
#include "engine/soundengine/lowerengine/mix_bus.h"

namespace NZyrEngine
{
namespace
{
// The first bus from bus up its output chain that renders its own mix, or null.
const CAuBus* RenderingBus(const CAuHierarchyNode* bus)
{
    for (const CAuHierarchyNode* node = bus; node; node = node->OutputBus())
        if (node->IsBus() && static_cast<const CAuBus*>(node)->RendersOwnMix())
            return static_cast<const CAuBus*>(node);
    return nullptr;
}

CAuMixBus* FindOrCreate(const CAuBus& bus, u64 deviceKey)
{
    if (CAuMixBus* found = CAuMixBus::Find(bus.Id(), deviceKey))
        return found;
    // Recursion makes the parent first because Create needs it. For a chain A, B, C where B
    // doesn't render its own mix, A's context hangs directly under C's. A null from any level ends
    // the whole chain.
    const CAuBus* above = RenderingBus(bus.OutputBus());
    CAuMixBus* parent = above ? FindOrCreate(*above, deviceKey) : CAuMixBus::Master(deviceKey);
    if (!parent)
        return nullptr;
    CAuMixBus* context = CAuMixBus::Create(bus.Id(), deviceKey, parent);
    if (!context)
        return nullptr;
    context->SetNode(&bus);
    AuInsertEffectEntry entries[kAuMaxInsertEffects];
    const u32 count = AuNodeEffectEntries(bus, entries, kAuMaxInsertEffects);
    // Slot numbers are kept: with just slot 2 filled, count is 3 and only SetEffect(2, ...) runs.
    for (u32 slot = 0; slot < count; ++slot)
        if (entries[slot].key != 0xFFFFFFFFu)
            context->SetEffect(slot, entries[slot]);
    return context;
}
} // namespace

u32 AuNodeEffectEntries(const CAuHierarchyNode& node, AuInsertEffectEntry* entries, u32 max)
{
    u32 used = 0;
    for (u32 slot = 0; slot < max && slot < CAuHierarchyNode::kEffectSlots; ++slot)
    {
        // Written before any check, so each early continue leaves a valid empty entry.
        entries[slot] = {0xFFFFFFFFu, nullptr};
        const AuEffectSlot& entry = node.EffectSlot(slot);
        if (entry.effectId == 0 || !g_auObjectIndex)
            continue;
        const EAuIndexKind kind = entry.isShareSet ? EAuIndexKind::FxShareSet : EAuIndexKind::CustomFx;
        CAuIndexable* found = g_auObjectIndex->Table(kind).GetAndAddRef(entry.effectId);
        if (!found)
            continue;
        const auto* fx = static_cast<const CAuFxBase*>(found);
        if (fx->PluginId() != CAuFxBase::kNoPlugin)
        {
            // The effect clones the parameter object when it starts, so the reference need not outlive this call.
            entries[slot] = {fx->PluginId(), static_cast<CAuPluginParams*>(fx->ParameterObject()),
                             const_cast<CAuFxBase*>(fx)};
            used = slot + 1;
        }
        // Balances GetAndAddRef, also for an effect without a plug-in.
        found->Release();
    }
    return used;
}

CAuMixBus* AuOutputBusContext(const CAuHierarchyNode* bus, u64 deviceKey)
{
    const CAuBus* rendering = RenderingBus(bus);
    return rendering ? FindOrCreate(*rendering, deviceKey) : CAuMixBus::Master(deviceKey);
}
} // namespace NZyrEngine
