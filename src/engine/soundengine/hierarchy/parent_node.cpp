/*
 * Keeps a node's children in one array sorted by id, so that lookup, the duplicate check and
 * insertion share a single binary search. Attaching sets the child's parent pointer and takes a
 * reference on this node, and detaching undoes both, so the two must stay paired. An actor-mixer
 * reads its node block and then its child list from one cursor, in that order.
 */
#include "engine/soundengine/hierarchy/parent_node.h"

#include "engine/soundengine/core/au_array.h"
#include "engine/soundengine/core/memory_mgr.h"

#include <cstring>
#include <new>

namespace NZyrEngine
{
CAuParentNode::~CAuParentNode()
{
    // Children hold references on their parent: none is left when it is destroyed.
    m_children.Term();
}

u32 CAuParentNode::FindChild(u32 id, bool* found) const
{
    // Lower-bound search. With ids 10, 20, 40 and id 30, low goes 0 to 2, high drops to 2, and 2
    // comes back with found false. An id above them all gives Count(), hence the bounds test
    // before the array is read.
    u32 low = 0;
    u32 high = m_children.Count();
    while (low < high)
    {
        const u32 middle = (low + high) / 2;
        if (m_children[middle]->Id() < id)
            low = middle + 1;
        else
            high = middle;
    }
    *found = low < m_children.Count() && m_children[low]->Id() == id;
    return low;
}

AuResult CAuParentNode::AddChild(CAuHierarchyNode* node)
{
    // The caller's reference on node is used up on every path, success or failure: the list itself
    // keeps a plain pointer.
    AuResult result = CanAddChild(node);
    if (result == kAuSuccess)
    {
        bool found = false;
        const u32 place = FindChild(node->Id(), &found);
        if (m_children.AddLast())
        {
            // AddLast has already raised the count, so the old children from place on number
            // Count() - 1 - place. Adding 30 to 10, 20, 40 moves one pointer.
            std::memmove(static_cast<void*>(&m_children[place + 1]), &m_children[place],
                         u64{m_children.Count() - 1 - place} * sizeof(CAuHierarchyNode*));
            m_children[place] = node;
            node->SetParent(this);
            AddRef();
        }
        else
        {
            result = kAuFail;
        }
    }
    node->Release();
    return result;
}

void CAuParentNode::RemoveChild(CAuHierarchyNode* node)
{
    if (node->Parent() != this)
        return;
    node->SetParent(nullptr);
    bool found = false;
    const u32 index = FindChild(node->Id(), &found);
    if (found)
        m_children.RemoveAt(index);
    // Gives back the reference the child held. It comes last because it may destroy this node.
    Release();
}

void CAuParentNode::RemoveChildById(u32 id)
{
    bool found = false;
    const u32 index = FindChild(id, &found);
    if (found)
        RemoveChild(m_children[index]);
}

AuResult CAuParentNode::PrepareData()
{
    for (u32 i = 0; i < m_children.Count(); ++i)
    {
        const AuResult result = m_children[i]->PrepareData();
        if (result == kAuSuccess)
            continue;
        // The child that failed is not unprepared, only those that succeeded before it.
        for (u32 j = 0; j < i; ++j)
            m_children[j]->UnprepareData();
        return result;
    }
    return kAuSuccess;
}

void CAuParentNode::UnprepareData()
{
    for (u32 i = 0; i < m_children.Count(); ++i)
        m_children[i]->UnprepareData();
}

AuResult CAuParentNode::ReadChildren(CAuItemCursor& cursor)
{
    const u32 count = cursor.U32();
    if (cursor.Failed())
        return kAuInvalidFile;
    if (count == 0)
        return kAuSuccess;
    // Checks the count against the data left before it is used to size the array.
    if (!cursor.Fits(count, 4))
        return kAuInvalidFile;
    if (!m_children.Reserve(m_children.Count() + count))
        return kAuInsufficientMemory;
    for (u32 i = 0; i < count; ++i)
    {
        const AuResult result = AddChildById(cursor.U32());
        if (result != kAuSuccess)
            return result;
    }
    return kAuSuccess;
}

CAuActorMixer* CAuActorMixer::Create(u32 id)
{
    void* memory = AU::MemoryMgr::Malloc(AuDefaultPool(), sizeof(CAuActorMixer));
    if (!memory)
        return nullptr;
    auto* mixer = new (memory) CAuActorMixer(id);
    mixer->Register();
    return mixer;
}

AuResult CAuParentNode::CanAddChild(const CAuHierarchyNode* node) const
{
    // Tested first, so kAuAlreadyAChild is left for a parentless node whose id matches that of a
    // child.
    if (node->Parent())
        return kAuChildHasAParent;
    bool found = false;
    FindChild(node->Id(), &found);
    if (found)
        return kAuAlreadyAChild;
    if (node->Id() == Id())
        return kAuCannotAddItself;
    return kAuSuccess;
}

AuResult CAuActorMixer::ReadBankRecord(const u8* record, u32 size, bool feedback)
{
    CAuItemCursor cursor(record, size);
    cursor.U32();
    const AuResult result = ReadNodeBlock(cursor, false, feedback);
    if (result != kAuSuccess)
        return result;
    return ReadChildren(cursor);
}
} // namespace NZyrEngine
