/*
 * Turns a bank's hierarchy chunk, a count followed by items of type, size and record, into sound
 * engine objects. AuReadHierarchy walks the items and picks a reader by type. The reader first
 * looks the id up and shares an object that is already loaded, else it makes one and lets it read
 * its record. Either way one reference passes to the bank's item list through Record. Records
 * refer to other objects while they are read (events to actions, nodes to output buses), so those
 * must come earlier in the chunk or from a bank already loaded.
 */
#include "engine/soundengine/hierarchy/hierarchy_reader.h"

#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/banks/loaded_bank.h"
#include "engine/soundengine/core/au_new.h"
#include "engine/soundengine/core/audio_manager.h"
#include "engine/soundengine/hierarchy/attenuation.h"
#include "engine/soundengine/hierarchy/bank_action.h"
#include "engine/soundengine/hierarchy/bus.h"
#include "engine/soundengine/hierarchy/dialogue_event.h"
#include "engine/soundengine/hierarchy/feedback_items.h"
#include "engine/soundengine/hierarchy/fx_object.h"
#include "engine/soundengine/hierarchy/layer_container.h"
#include "engine/soundengine/hierarchy/modulator.h"
#include "engine/soundengine/hierarchy/parent_node.h"
#include "engine/soundengine/hierarchy/random_sequence_container.h"
#include "engine/soundengine/hierarchy/sound_node.h"
#include "engine/soundengine/hierarchy/switch_container.h"
#include "engine/soundengine/hierarchy/state_object.h"

namespace NZyrEngine
{
namespace
{
// Null until AuSetHierarchyExtensionReader installs a reader. While it is null, items of types not
// handled here are passed over and count as read.
AuHierarchyExtensionReader g_extensionReader = nullptr;

// Takes over the caller's one reference on object and gives it to the bank's item list. The caller
// must not release or use object afterwards: without a slot in the list the reference is dropped
// here, which may destroy an object nothing else holds.
void Record(CAuLoadedBank* bank, CAuIndexable* object)
{
    void** slot = bank->items.AddLast();
    if (slot)
        *slot = object;
    else
        object->Release();
}

// Reads an event record: id, u32 count, count action ids. 14 for an action id of 0, 2 for an action not loaded.
AuResult ReadEventActions(CAuEvent* event, CAuItemCursor& cursor)
{
    cursor.U32();
    const u32 count = cursor.U32();
    // Checked before the loop so that a count too large for the record links nothing. A count of 3
    // needs 12 more bytes, 20 with the id and the count; a 16-byte record is refused. A count of 0
    // passes and gives an event without actions.
    if (!cursor.Fits(count, 4))
        return kAuInvalidFile;
    CAuIndexTable& actions = g_auObjectIndex->Table(EAuIndexKind::Action);
    for (u32 i = 0; i < count; ++i)
    {
        const u32 id = cursor.U32();
        if (id == 0)
            return kAuInvalidId;
        CAuIndexable* action = actions.GetAndAddRef(id);
        if (!action)
            return kAuFail;
        const AuResult result = event->AddAction(static_cast<CAuAction*>(action));
        // Gives back the reference the lookup took, before the result is tested, so the success
        // and failure paths both balance it. From here on the event relies on what AddAction
        // itself keeps.
        action->Release();
        if (result != kAuSuccess)
            return result;
    }
    return kAuSuccess;
}

// An event id that is already loaded keeps the action list of its first record; the later record
// is not parsed.
AuResult ReadEvent(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id)
{
    if (CAuIndexable* existing = g_auObjectIndex->Table(EAuIndexKind::Event).GetAndAddRef(id))
    {
        Record(bank, existing);
        return kAuSuccess;
    }
    auto* event = AuNew<CAuEvent>(id);
    if (!event)
        return kAuFail;
    CCriticalSectionScope hold(AuGlobalLock());
    CAuItemCursor cursor(payload, size);
    const AuResult result = ReadEventActions(event, cursor);
    if (result != kAuSuccess)
    {
        // Never indexed: the event and the actions it linked go at once.
        AuDelete(event);
        return result;
    }
    // Indexed only once all its actions are linked, so a lookup by id never yields an event whose
    // record failed.
    event->AddToIndex();
    Record(bank, event);
    return kAuSuccess;
}

AuResult ReadAction(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id)
{
    // This cursor reads ahead to the type, which Create needs; ReadBankRecord starts again at the
    // record's first byte. Id and type take 6 bytes, and a shorter record is refused even when the
    // action is already loaded.
    CAuItemCursor cursor(payload, size);
    cursor.U32();
    const u16 type = cursor.U16();
    if (cursor.Failed())
        return kAuInvalidFile;
    // One hold of the lock spans the lookup, the creation and the record read. If it were let go
    // in between, another load could add the same id after the lookup missed it, and two actions
    // would share one id.
    CCriticalSectionScope hold(AuGlobalLock());
    if (CAuIndexable* existing = g_auObjectIndex->Table(EAuIndexKind::Action).GetAndAddRef(id))
    {
        auto* action = static_cast<CAuBankAction*>(existing);
        // A play action without its bank id is completed by the next bank that holds it.
        if (action->Type() == kAuActionPlay && !(action->Flags() & kAuActionHasBankId))
        {
            // The shared object is completed in place, so its present holders see the change. If
            // that fails, only the lookup's reference is given back: the action stays with its
            // other holders and this bank does not list it.
            const AuResult result = action->ReadBankRecord(payload, size);
            if (result != kAuSuccess)
            {
                action->Release();
                return result;
            }
        }
        Record(bank, action);
        return kAuSuccess;
    }
    CAuBankAction* action = CAuBankAction::Create(type, id);
    if (!action)
        return kAuFail;
    const AuResult result = action->ReadBankRecord(payload, size);
    if (result != kAuSuccess)
    {
        action->Release();
        return result;
    }
    Record(bank, action);
    return kAuSuccess;
}
// Unlike the other node items, a loaded sound may read a record again. ReadAgain decides this, and
// the third argument of ReadBankRecord tells the repeat (true) from the first read (false).
AuResult ReadSound(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, bool feedback)
{
    CCriticalSectionScope hold(AuGlobalLock());
    if (CAuIndexable* existing = g_auObjectIndex->GetNodeAndAddRef(id, false))
    {
        auto* node = static_cast<CAuHierarchyNode*>(existing);
        // The lookup covers every node that is not a bus, so the id may belong to another
        // category. The cast is made only after the category matches; any other node is shared as
        // it is.
        auto* sound = node->Category() == AuNodeCategory_Sound ? static_cast<CAuSound*>(node) : nullptr;
        if (sound && sound->ReadAgain())
        {
            const AuResult result = sound->ReadBankRecord(payload, size, true, feedback);
            if (result != kAuSuccess)
            {
                sound->Release();
                return result;
            }
        }
        Record(bank, node);
        return kAuSuccess;
    }
    CAuSound* sound = CAuSound::Create(id);
    if (!sound)
        return kAuFail;
    const AuResult result = sound->ReadBankRecord(payload, size, false, feedback);
    if (result != kAuSuccess)
    {
        sound->Release();
        return result;
    }
    Record(bank, sound);
    return kAuSuccess;
}
// A node item that another bank may have loaded: that node (from the bus table with isBus) is shared and its record
// not read again; else make() makes it and it reads its record.
template <typename TMake>
AuResult ReadSharedNode(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, bool isBus, bool feedback,
                        TMake make)
{
    CCriticalSectionScope hold(AuGlobalLock());
    if (CAuIndexable* existing = g_auObjectIndex->GetNodeAndAddRef(id, isBus))
    {
        Record(bank, existing);
        return kAuSuccess;
    }
    // make runs only after the lookup has missed, so no second node arises for an id in use. What
    // it returns must have a ReadBankRecord taking payload, size and feedback; sounds have their
    // own reader because theirs takes one more flag.
    auto* node = make();
    if (!node)
        return kAuFail;
    const AuResult result = node->ReadBankRecord(payload, size, feedback);
    if (result != kAuSuccess)
    {
        node->Release();
        return result;
    }
    Record(bank, node);
    return kAuSuccess;
}
// An actor-mixer item.
AuResult ReadActorMixer(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, bool feedback)
{
    return ReadSharedNode(bank, payload, size, id, false, feedback, [id] { return CAuActorMixer::Create(id); });
}
// A random or sequence container item.
AuResult ReadRandomSequence(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, bool feedback)
{
    return ReadSharedNode(bank, payload, size, id, false, feedback, [id] {
        // Random and sequence containers share one item type, so the mode isn't known yet; each is
        // made as kPlayRandom before its record is read.
        return CAuRandomSequenceContainer::Create(id, CAuRandomSequenceContainer::kPlayRandom);
    });
}
// A switch container item.
AuResult ReadSwitch(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, bool feedback)
{
    return ReadSharedNode(bank, payload, size, id, false, feedback, [id] { return CAuSwitchContainer::Create(id); });
}
// A layer container item with its layers.
AuResult ReadLayer(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, bool feedback)
{
    return ReadSharedNode(bank, payload, size, id, false, feedback, [id] { return CAuLayerContainer::Create(id); });
}
// A feedback bus item: a bus record; the first feedback bus made is the master feedback bus.
AuResult ReadFeedbackBus(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, bool feedback)
{
    // The true argument selects the bus table, so feedback buses share their ids with ordinary and
    // auxiliary buses, not with the other nodes.
    return ReadSharedNode(bank, payload, size, id, true, feedback, [id] { return CAuFeedbackBus::Create(id); });
}
// A feedback node item: device sources, then the node block.
AuResult ReadFeedbackNode(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, bool feedback)
{
    return ReadSharedNode(bank, payload, size, id, false, feedback, [id] { return CAuFeedbackNode::Create(id); });
}
// An LFO or envelope item: shared when another bank loaded it.
AuResult ReadModulator(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, u32 kind)
{
    CCriticalSectionScope hold(AuGlobalLock());
    if (CAuIndexable* existing = g_auObjectIndex->Table(EAuIndexKind::Modulator).GetAndAddRef(id))
    {
        Record(bank, existing);
        return kAuSuccess;
    }
    // LFOs and envelopes live in one table, and kind matters only here: a loaded modulator with
    // this id is shared without comparing its kind.
    CAuModulator* modulator = CAuModulator::Create(id, kind);
    if (!modulator)
        return kAuFail;
    const AuResult result = modulator->ReadBankRecord(payload, size);
    if (result != kAuSuccess)
    {
        modulator->Release();
        return result;
    }
    Record(bank, modulator);
    return kAuSuccess;
}
// A bus or auxiliary bus item. The first bus item since the masters were reset resets them again, so the first
// parentless bus of a bank set becomes the primary master.
AuResult ReadBus(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id, bool auxiliary, bool feedback)
{
    CCriticalSectionScope hold(AuGlobalLock());
    if (CAuIndexable* existing = g_auObjectIndex->GetNodeAndAddRef(id, true))
    {
        Record(bank, existing);
        if (!auxiliary)
            CAuBus::MasterSeen() = true;
        return kAuSuccess;
    }
    // Must come before the bus is made and reads its record, since a later reset would drop a
    // master that this bus had just become. With two new buses in a row, the first resets the
    // masters and sets the flag, and the second finds it set and leaves them alone. Auxiliary
    // buses neither test nor set it.
    if (!auxiliary && !CAuBus::MasterSeen())
        CAuBus::ResetMasters();
    CAuBus* bus = CAuBus::Create(id, auxiliary);
    if (!bus)
        return kAuFail;
    const AuResult result = bus->ReadBankRecord(payload, size, feedback);
    if (result != kAuSuccess)
    {
        bus->Release();
        return result;
    }
    Record(bank, bus);
    // Set only after a successful read: if the first bus fails, the flag stays clear and the next
    // new ordinary bus resets the masters again.
    if (!auxiliary)
        CAuBus::MasterSeen() = true;
    return kAuSuccess;
}
// A shared data item (a state object or an attenuation): one loaded by another bank is shared and its record not
// read again; a record that fails releases the new object.
template <typename TObject> AuResult ReadShared(CAuLoadedBank* bank, const u8* payload, u32 size, u32 id,
                                                EAuIndexKind kind)
{
    CCriticalSectionScope hold(AuGlobalLock());
    // kind must name the table that TObject belongs to. Nothing compares the two, and a wrong kind
    // would miss loaded objects or share one of another type.
    if (CAuIndexable* existing = g_auObjectIndex->Table(kind).GetAndAddRef(id))
    {
        Record(bank, existing);
        return kAuSuccess;
    }
    TObject* object = TObject::Create(id);
    if (!object)
        return kAuFail;
    const AuResult result = object->ReadBankRecord(payload, size);
    if (result != kAuSuccess)
    {
        object->Release();
        return result;
    }
    Record(bank, object);
    return kAuSuccess;
}
} // namespace

// Replaces the reader set before; null goes back to passing over the other item types.
void AuSetHierarchyExtensionReader(AuHierarchyExtensionReader reader) { g_extensionReader = reader; }

// Stops at the first item that fails and returns its code. Items recorded before it stay in the
// bank's list with their references; nothing is rolled back here.
AuResult AuReadHierarchy(CAuLoadedBank* bank, const u8* payload, u32 size, bool feedback)
{
    CAuItemCursor chunk(payload, size);
    const u32 count = chunk.U32();
    // Each item takes at least its 5-byte header.
    if (!chunk.Fits(count, 5))
        return kAuInvalidFile;
    if (count == 0)
        return kAuSuccess;
    // The count is already checked against the chunk, so a damaged one can't ask for a huge list:
    // 1,000 items need at least 5,000 bytes and are refused when 60 are left. Each reader in this
    // file records at most one object per item.
    if (!bank->items.Reserve(bank->items.Count() + count))
        return kAuFail;
    for (u32 i = 0; i < count; ++i)
    {
        const u8 type = chunk.U8();
        const u32 itemSize = chunk.U32();
        // Moves chunk past the whole item, so a reader that leaves part of a record unread does
        // not shift the next header. Null means that the stated size runs beyond the chunk.
        const u8* item = chunk.Bytes(itemSize);
        if (!item)
            return kAuInvalidFile;
        AuResult result = kAuSuccess;
        // Keep this list in step with the branches below. The last branch takes whatever is left
        // as a bus, so a type added here without a branch of its own would be read as a bus
        // record.
        if (type == kAuItemAction || type == kAuItemEvent || type == kAuItemSound || type == kAuItemActorMixer ||
            type == kAuItemBus || type == kAuItemAuxBus || type == kAuItemState || type == kAuItemAttenuation ||
            type == kAuItemDialogueEvent || type == kAuItemRandomSequence || type == kAuItemFxShareSet ||
            type == kAuItemCustomFx || type == kAuItemFeedbackBus || type == kAuItemFeedbackNode ||
            type == kAuItemLfo || type == kAuItemEnvelope || type == kAuItemSwitch ||
            type == kAuItemLayer)
        {
            // A second cursor reads the id, so item still points at the record's start; the
            // readers receive the record with its id and step over it themselves.
            CAuItemCursor header(item, itemSize);
            const u32 id = header.U32();
            if (header.Failed())
                return kAuInvalidFile;
            if (type == kAuItemAction)
                result = ReadAction(bank, item, itemSize, id);
            else if (type == kAuItemEvent)
                result = ReadEvent(bank, item, itemSize, id);
            else if (type == kAuItemSound)
                result = ReadSound(bank, item, itemSize, id, feedback);
            else if (type == kAuItemActorMixer)
                result = ReadActorMixer(bank, item, itemSize, id, feedback);
            else if (type == kAuItemState)
                result = ReadShared<CAuState>(bank, item, itemSize, id, EAuIndexKind::State);
            else if (type == kAuItemAttenuation)
                result = ReadShared<CAuAttenuation>(bank, item, itemSize, id, EAuIndexKind::Attenuation);
            else if (type == kAuItemRandomSequence)
                result = ReadRandomSequence(bank, item, itemSize, id, feedback);
            else if (type == kAuItemLayer)
                result = ReadLayer(bank, item, itemSize, id, feedback);
            else if (type == kAuItemSwitch)
                result = ReadSwitch(bank, item, itemSize, id, feedback);
            else if (type == kAuItemLfo || type == kAuItemEnvelope)
                result = ReadModulator(bank, item, itemSize, id,
                                       type == kAuItemLfo ? CAuModulator::kKindLfo : CAuModulator::kKindEnvelope);
            else if (type == kAuItemFeedbackBus)
                result = ReadFeedbackBus(bank, item, itemSize, id, feedback);
            else if (type == kAuItemFeedbackNode)
                result = ReadFeedbackNode(bank, item, itemSize, id, feedback);
            else if (type == kAuItemFxShareSet)
                result = ReadShared<CAuFxShareSet>(bank, item, itemSize, id, EAuIndexKind::FxShareSet);
            else if (type == kAuItemCustomFx)
                result = ReadShared<CAuFxCustom>(bank, item, itemSize, id, EAuIndexKind::CustomFx);
            else if (type == kAuItemDialogueEvent)
                result = ReadShared<CAuDialogueEvent>(bank, item, itemSize, id, EAuIndexKind::DialogueEvent);
            else
                result = ReadBus(bank, item, itemSize, id, type == kAuItemAuxBus, feedback);
        }
        else if (g_extensionReader)
        {
            // The extension reader gets the whole record with no id read beforehand, so checking
            // even the first bytes is up to it.
            result = g_extensionReader(bank, type, item, itemSize, feedback);
            // Partial success must become plain success here, because the test below ends the
            // whole chunk on any other code.
            if (result == kAuPartialSuccess)
                result = kAuSuccess;
        }
        if (result != kAuSuccess)
            return result;
    }
    return kAuSuccess;
}
} // namespace NZyrEngine
