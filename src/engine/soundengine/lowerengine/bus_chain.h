#pragma once

#include "engine/soundengine/lowerengine/insert_effect.h"

namespace NZyrEngine
{
class CAuHierarchyNode;
class CAuMixBus;

// The effects in a node's four slots as plug-in keys and parameter objects (share sets and custom effects from the
// object index); an empty slot, or one whose effect is not loaded or has no plug-in, gets the empty key. The
// number of slots up to the last one filled.
u32 AuNodeEffectEntries(const CAuHierarchyNode& node, AuInsertEffectEntry* entries, u32 max);

// The bus context a voice routed into bus (null: none) mixes into on a device: the context of the nearest bus on
// bus's output chain that renders its own mix, made with the contexts of the rendering buses above it (its parent
// the device's master context), with the bus's effect slots; the master context when no bus renders its own mix.
// Null without memory.
CAuMixBus* AuOutputBusContext(const CAuHierarchyNode* bus, u64 deviceKey);
} // namespace NZyrEngine
