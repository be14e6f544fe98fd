#pragma once

#include "base/types.h"
#include "engine/soundengine/core/au_types.h"

namespace NZyrEngine
{
class CAuLoadedBank;

// Hierarchy item types.
constexpr u8 kAuItemState = 1;
constexpr u8 kAuItemSound = 2;
constexpr u8 kAuItemAction = 3;
constexpr u8 kAuItemEvent = 4;
constexpr u8 kAuItemRandomSequence = 5;
constexpr u8 kAuItemSwitch = 6;
constexpr u8 kAuItemActorMixer = 7;
constexpr u8 kAuItemBus = 8;
constexpr u8 kAuItemLayer = 9;
constexpr u8 kAuItemAttenuation = 14;
constexpr u8 kAuItemDialogueEvent = 15;
constexpr u8 kAuItemFeedbackBus = 16;
constexpr u8 kAuItemFeedbackNode = 17;
constexpr u8 kAuItemFxShareSet = 18;
constexpr u8 kAuItemCustomFx = 19;
constexpr u8 kAuItemAuxBus = 20;
constexpr u8 kAuItemLfo = 21;
constexpr u8 kAuItemEnvelope = 22;

// Reads the items of a hierarchy chunk (its whole payload, in place) into objects: each item's object is looked
// up by id and shared when another bank made it, else created and read under the global lock; the bank holds one
// reference on each in its item list. Every item is read through a cursor bounded by its own payload. The first
// failing item ends the chunk with its result (7 for framing or a record that ends early); what was recorded is
// released by the caller. Item types built by later parts of the engine are passed over by their size.
// feedback: the bank's header declares motion data in its items.
AuResult AuReadHierarchy(CAuLoadedBank* bank, const u8* payload, u32 size, bool feedback);

// A reader for item types the hierarchy reader does not know (the music engine's): 3 when it does not handle the
// type either (the item is then passed over), else its result, which ends the chunk unless it is 1.
using AuHierarchyExtensionReader = AuResult (*)(CAuLoadedBank* bank, u8 type, const u8* payload, u32 size,
                                                bool feedback);
// Installs the reader (null: none).
void AuSetHierarchyExtensionReader(AuHierarchyExtensionReader reader);
} // namespace NZyrEngine
