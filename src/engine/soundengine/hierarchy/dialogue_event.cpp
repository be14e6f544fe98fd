/*
 * Creates dialogue events in the object index and fills their decision tree from a bank record,
 * which is bounds-checked before the tree takes the bytes.
 */
#include "engine/soundengine/hierarchy/dialogue_event.h"

#include "engine/soundengine/banks/bank_reader.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <new>

namespace NZyrEngine
{
CAuDialogueEvent* CAuDialogueEvent::Create(u32 id)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuDialogueEvent));
    if (!memory)
        return nullptr;
    auto* event = new (memory) CAuDialogueEvent(id);
    event->AddToIndex();
    return event;
}

CAuDialogueEvent::~CAuDialogueEvent() { m_tree.Free(); }

AuResult CAuDialogueEvent::ReadBankRecord(const u8* payload, u32 size)
{
    CAuItemCursor cursor(payload, size);
    cursor.U32();
    const u8 probability = cursor.U8();
    const u32 arguments = cursor.U32();
    // The argument groups only matter to the authoring side.
    if (!cursor.Fits(arguments, 5))
        return kAuInvalidFile;
    // Five bytes per argument, so 3 arguments skip 15; the product is widened to 64 bits so a
    // large count can't wrap.
    cursor.Skip(u64{arguments} * 5);
    const u32 treeSize = cursor.U32();
    const u8 mode = cursor.U8();
    const u8* tree = cursor.Bytes(treeSize);
    if (!tree)
        return kAuInvalidFile;
    const AuResult result = m_tree.SetTree(tree, treeSize, arguments);
    if (result != kAuSuccess)
        return result;
    // Written after SetTree has accepted the bytes, so a rejected tree returns before its
    // probability and mode are stored.
    m_tree.probability = probability;
    m_tree.mode = mode;
    return kAuSuccess;
}
} // namespace NZyrEngine
